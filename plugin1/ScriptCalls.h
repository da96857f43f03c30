// The one road of every script method: a call without both callbacks runs at
// once on the browser thread, a call with both is queued on the instance's
// worker and reports through the callbacks.  Failures become error codes here
// and nowhere else.
#pragma once

#include "FB/JSObject.h"
#include "FB/exceptions.h"
#include "FB/variant.h"

#include <boost/optional.hpp>

#include <exception>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace palisor {

typedef FB::JSObjectPtr Callback;
typedef boost::optional<FB::JSObjectPtr> OptCallback;

// What an error callback receives: (code, message).
struct Failure {
    int code;
    std::string message;
};

// The failure a queued task reports for an exception: an Exception its own
// code and text, FB::bad_variant_cast 2, any other std::exception 1, anything
// else (1, "Unknown error").
Failure taskFailure(const std::exception_ptr& error);

// The failure of a call on the browser thread: an Exception is thrown on as
// FB::script_error with its decimal code; everything else is (1, text), with
// (1, "Unknown error") for what is no std::exception.
Failure callFailure(const std::exception_ptr& error);

// Hands (code, message) to the error callback, if there is one; a failed
// delivery is dropped (nothing can report it).
void sendFailure(const Callback& error, const Failure& failure) noexcept;

// A list of texts as a script array of strings.
template <class T> FB::variant makeFbType(const std::vector<T>& values)
{
    FB::VariantList list;
    list.reserve(values.size());
    for (const T& value : values)
        list.emplace_back(value);
    return FB::variant(std::move(list));
}

namespace detail {
template <class R> FB::variant resultValue(const R& result) { return FB::make_variant(result); }
inline FB::variant resultValue(const std::vector<std::string>& result) { return makeFbType(result); }
}  // namespace detail

// The body of a queued task: runs the operation and passes its result to the
// success callback, or its failure to the error callback.  An empty success
// callback fails with "Invalid Arguments" before the operation runs.
template <class Operation> void runTask(const Callback& success, const Callback& error, Operation operation)
{
    try {
        if (!success)
            throw FB::invalid_arguments();
        using R = decltype(operation());
        FB::VariantList args;
        if constexpr (std::is_void_v<R>)
            operation();
        else
            args.push_back(detail::resultValue(operation()));
        success->InvokeAsync("", args);
    } catch (...) {
        sendFailure(error, taskFailure(std::current_exception()));
    }
}

// One script method call.  lock() gives the instance (it throws when the
// instance is gone); run() performs the operation here; makeTask() builds the
// task to queue.  The at-once value of a queued call, and of a call whose
// failure went to the error callback, is R().
template <class R, class Lock, class Run, class MakeTask>
R guardedCall(Lock lock, const OptCallback& success, const OptCallback& error, Run run, MakeTask makeTask)
{
    try {
        auto plugin = lock();
        if (!success || !error)
            return run();
        plugin->schedule(makeTask());
        return R();
    } catch (...) {
        const Failure failure = callFailure(std::current_exception());
        if (!error || !*error)
            throw FB::script_error("1");
        try {
            (*error)->InvokeAsync("", FB::VariantList{FB::variant(failure.code), FB::variant(failure.message)});
        } catch (...) {
            throw FB::script_error("1");
        }
        return R();
    }
}

}  // namespace palisor
