/*
 * Maps the exceptions that escape a script operation onto error codes: queued tasks turn every
 * kind into a (code, message) pair, while calls on the browser thread rethrow Exception as a
 * script error. sendFailure delivers a pair to the page's error callback.
 */
#include "ScriptCalls.h"

#include "pki/Exception.h"

namespace palisor {

Failure taskFailure(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Exception& e) {
        return {e.errorCode(), e.what()};
    } catch (const FB::bad_variant_cast& e) {
        return {ZV_PC_BAD_PARAMS, e.what()};
    } catch (const std::exception& e) {
        return {ZV_PC_GENERIC_ERROR, e.what()};
    } catch (...) {
        return {ZV_PC_GENERIC_ERROR, "Unknown error"};
    }
}

Failure callFailure(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Exception& e) {
        // Thrown from inside guardedCall's catch handler, so this leaves the call as a script
        // error and the error callback never sees it.
        throw FB::script_error(std::to_string(e.errorCode()));
    } catch (const std::exception& e) {
        return {ZV_PC_GENERIC_ERROR, e.what()};
    } catch (...) {
        return {ZV_PC_GENERIC_ERROR, "Unknown error"};
    }
}

void sendFailure(const Callback& error, const Failure& failure) noexcept
{
    if (!error)
        return;
    try {
        // Any delivery failure is swallowed, because this function is noexcept and runs from a
        // catch handler.
        error->InvokeAsync("", FB::VariantList{FB::variant(failure.code), FB::variant(failure.message)});
    } catch (...) {
    }
}

}  // namespace palisor
