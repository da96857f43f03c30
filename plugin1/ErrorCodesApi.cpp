/*
 * Publishes each code listed in PALISOR_ERROR_CODES as a read-only script attribute, after
 * checking at compile time that the listed value equals the ZV_PC_ constant of the same name.
 */
#include "ErrorCodesApi.h"

#include "ErrorCodeList.h"

#include "pki/Exception.h"

namespace palisor {

#define PALISOR_CHECK_CODE(name, value) static_assert(ZV_PC_##name == value, #name);
PALISOR_ERROR_CODES(PALISOR_CHECK_CODE)
#undef PALISOR_CHECK_CODE

ErrorCodesApi::ErrorCodesApi(const boost::shared_ptr<FB::BrowserHost>&)
    : FB::JSAPIAuto("<JSAPI-Auto Javascript Object>")
{
#define PALISOR_REGISTER_CODE(name, value) registerAttribute(#name, static_cast<int>(ZV_PC_##name), true);
    PALISOR_ERROR_CODES(PALISOR_REGISTER_CODE)
#undef PALISOR_REGISTER_CODE
}

ErrorCodesApi::~ErrorCodesApi() = default;

}  // namespace palisor
