// From OpenSSL error values to the codes pages receive, and from
// certificate-verification errors to their exceptions.
#include "pki/Exception.h"

#include "engines/gost/err.h"
#include "libp11/src/p11_err.h"

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace {

// The libraries of the table.  The token library and the engine's ZVGE
// library get their numbers from OpenSSL at run time.
enum class Library { Token, Zvge, Evp, Pem, X509, Asn1, Cms };

// One mapping from an OpenSSL error's library and reason to the code a page receives.
struct ErrorRow {
    Library library;
    unsigned long reason; // 0: every reason of the library without a row
    zv_pc_error_code code;
};

// Read only by the constructor, which files each row under its library's run-time number; row
// order matters only when two rows share a library and reason, and then the later one wins. Token
// rows use the module's PKCS#11 return values as reasons, so reason 0xa0 (CKR_PIN_INCORRECT) gives
// ZV_PC_PIN_INCORRECT.
const ErrorRow kOpensslErrors[] = {
    // Token library: its own reasons from 0x401, PKCS#11 return values below
    // 0x400, vendor return codes from 0x40F.
    {Library::Token, 0x401, ZV_PC_PKCS11_LOAD_FAILED},      // unable to load module
    {Library::Token, 0x402, ZV_PC_PKCS11_LOAD_FAILED},      // module already loaded
    {Library::Token, 0x403, ZV_PC_PKCS11_LOAD_FAILED},      // symbol not found
    {Library::Token, 0x405, ZV_PC_PKCS11_LOAD_FAILED},      // no session open
    {Library::Token, 0x408, ZV_PC_NOT_ENOUGH_MEMORY},       // insufficient memory
    {Library::Token, 0x40a, ZV_PC_KEY_ID_NOT_UNIQUE},       // multiple keys with one id
    {Library::Token, 0x40b, ZV_PC_KEY_NOT_FOUND},           // key not found
    {Library::Token, 0x110, ZV_PC_CEK_NOT_AUTHENTIC},       // CKR_WRAPPED_KEY_INVALID
    {Library::Token, 0x40d, ZV_PC_CERTIFICATE_NOT_FOUND},   // certificate not found
    {Library::Token, 0x2, ZV_PC_NOT_ENOUGH_MEMORY},         // CKR_HOST_MEMORY
    {Library::Token, 0x31, ZV_PC_NOT_ENOUGH_MEMORY},        // CKR_DEVICE_MEMORY
    {Library::Token, 0xa2, ZV_PC_PIN_LENGTH_INVALID},       // CKR_PIN_LEN_RANGE
    {Library::Token, 0xa0, ZV_PC_PIN_INCORRECT},            // CKR_PIN_INCORRECT
    {Library::Token, 0xa4, ZV_PC_PIN_LOCKED},               // CKR_PIN_LOCKED
    {Library::Token, 0x101, ZV_PC_USER_NOT_LOGGED_IN},      // CKR_USER_NOT_LOGGED_IN
    {Library::Token, 0x190, ZV_PC_PKCS11_LOAD_FAILED},      // CKR_CRYPTOKI_NOT_INITIALIZED
    {Library::Token, 0xb3, ZV_PC_TOKEN_INVALID},            // CKR_SESSION_HANDLE_INVALID
    {Library::Token, 0x63, ZV_PC_WRONG_KEY_TYPE},           // CKR_KEY_TYPE_INCONSISTENT
    {Library::Token, 0x30, ZV_PC_DEVICE_ERROR},             // CKR_DEVICE_ERROR
    {Library::Token, 0x20, ZV_PC_DATA_INVALID},             // CKR_DATA_INVALID
    {Library::Token, 0xd1, ZV_PC_UNSUPPORTED_BY_TOKEN},     // CKR_TEMPLATE_INCONSISTENT
    {Library::Token, 0x54, ZV_PC_UNSUPPORTED_BY_TOKEN},     // CKR_FUNCTION_NOT_SUPPORTED
    {Library::Token, 0x68, ZV_PC_KEY_FUNCTION_NOT_PERMITTED}, // CKR_KEY_FUNCTION_NOT_PERMITTED
    {Library::Token, 0x200, ZV_PC_FUNCTION_REJECTED},       // CKR_FUNCTION_REJECTED
    {Library::Token, 0x6, ZV_PC_FUNCTION_FAILED},           // CKR_FUNCTION_FAILED
    {Library::Token, 0x10, ZV_PC_ATTRIBUTE_READ_ONLY},      // CKR_ATTRIBUTE_READ_ONLY
    {Library::Token, 0x70, ZV_PC_MECHANISM_INVALID},        // CKR_MECHANISM_INVALID
    {Library::Token, 0x13, ZV_PC_ATTRIBUTE_VALUE_INVALID},  // CKR_ATTRIBUTE_VALUE_INVALID
    {Library::Token, 0xe0, ZV_PC_DEVICE_NOT_FOUND},         // CKR_TOKEN_NOT_PRESENT
    {Library::Token, 0x7, ZV_PC_BAD_PARAMS},                // CKR_ARGUMENTS_BAD
    {Library::Token, 0x411, ZV_PC_DECRYPT_UNSUCCESSFUL},    // third vendor return code
    // The engine's ZVGE library: PKCS#11 failures on the engine's token paths.
    {Library::Zvge, 0x65, ZV_PC_BAD_PARAMS},
    {Library::Zvge, 0x66, ZV_PC_ATTRIBUTE_READ_ONLY},
    {Library::Zvge, 0x67, ZV_PC_ATTRIBUTE_SENSITIVE},
    {Library::Zvge, 0x68, ZV_PC_ATTRIBUTE_TYPE_INVALID},
    {Library::Zvge, 0x69, ZV_PC_ATTRIBUTE_VALUE_INVALID},
    {Library::Zvge, 0x6a, ZV_PC_BUFFER_TOO_SMALL},
    {Library::Zvge, 0x6b, ZV_PC_PKCS11_CANCEL},
    {Library::Zvge, 0x6c, ZV_PC_CANT_LOCK},
    {Library::Zvge, 0x6d, ZV_PC_CRYPTOKI_ALREADY_INITIALIZED},
    {Library::Zvge, 0x6e, ZV_PC_PKCS11_LOAD_FAILED},
    {Library::Zvge, 0x6f, ZV_PC_DATA_INVALID},
    {Library::Zvge, 0x70, ZV_PC_DATA_LEN_RANGE},
    {Library::Zvge, 0x71, ZV_PC_DEVICE_ERROR},
    {Library::Zvge, 0x72, ZV_PC_NOT_ENOUGH_MEMORY},
    {Library::Zvge, 0x73, ZV_PC_DEVICE_REMOVED},
    {Library::Zvge, 0x74, ZV_PC_DOMAIN_PARAMS_INVALID},
    {Library::Zvge, 0x75, ZV_PC_ENCRYPTED_DATA_INVALID},
    {Library::Zvge, 0x76, ZV_PC_ENCRYPTED_DATA_LEN_RANGE},
    {Library::Zvge, 0x78, ZV_PC_FUNCTION_CANCELED},
    {Library::Zvge, 0x79, ZV_PC_FUNCTION_FAILED},
    {Library::Zvge, 0x7a, ZV_PC_FUNCTION_NOT_PARALLEL},
    {Library::Zvge, 0x7b, ZV_PC_UNSUPPORTED_BY_TOKEN},
    {Library::Zvge, 0x7c, ZV_PC_FUNCTION_REJECTED},
    {Library::Zvge, 0x7d, ZV_PC_GENERAL_ERROR},
    {Library::Zvge, 0x7e, ZV_PC_NOT_ENOUGH_MEMORY},
    {Library::Zvge, 0x7f, ZV_PC_INFORMATION_SENSITIVE},
    {Library::Zvge, 0x81, ZV_PC_KEY_FUNCTION_NOT_PERMITTED},
    {Library::Zvge, 0x82, ZV_PC_KEY_HANDLE_INVALID},
    {Library::Zvge, 0x83, ZV_PC_KEY_INDIGESTIBLE},
    {Library::Zvge, 0x84, ZV_PC_KEY_NEEDED},
    {Library::Zvge, 0x85, ZV_PC_KEY_NOT_NEEDED},
    {Library::Zvge, 0x86, ZV_PC_KEY_NOT_WRAPPABLE},
    {Library::Zvge, 0x87, ZV_PC_KEY_SIZE_RANGE},
    {Library::Zvge, 0x88, ZV_PC_WRONG_KEY_TYPE},
    {Library::Zvge, 0x89, ZV_PC_KEY_UNEXTRACTABLE},
    {Library::Zvge, 0x8a, ZV_PC_MECHANISM_INVALID},
    {Library::Zvge, 0x8b, ZV_PC_MECHANISM_PARAM_INVALID},
    {Library::Zvge, 0x8c, ZV_PC_MUTEX_BAD},
    {Library::Zvge, 0x8d, ZV_PC_MUTEX_NOT_LOCKED},
    {Library::Zvge, 0x8e, ZV_PC_NEED_TO_CREATE_THREADS},
    {Library::Zvge, 0x8f, ZV_PC_NEW_PIN_MODE},
    {Library::Zvge, 0x90, ZV_PC_NEXT_OTP},
    {Library::Zvge, 0x91, ZV_PC_NO_EVENT},
    {Library::Zvge, 0x92, ZV_PC_OBJECT_HANDLE_INVALID},
    {Library::Zvge, 0x93, ZV_PC_PKCS11_OK},
    {Library::Zvge, 0x94, ZV_PC_OPERATION_ACTIVE},
    {Library::Zvge, 0x95, ZV_PC_OPERATION_NOT_INITIALIZED},
    {Library::Zvge, 0x96, ZV_PC_PIN_EXPIRED},
    {Library::Zvge, 0x97, ZV_PC_PIN_INCORRECT},
    {Library::Zvge, 0x98, ZV_PC_PIN_INVALID},
    {Library::Zvge, 0x99, ZV_PC_PIN_LENGTH_INVALID},
    {Library::Zvge, 0x9a, ZV_PC_PIN_LOCKED},
    {Library::Zvge, 0x9b, ZV_PC_RANDOM_NO_RNG},
    {Library::Zvge, 0x9c, ZV_PC_RANDOM_SEED_NOT_SUPPORTED},
    {Library::Zvge, 0x9d, ZV_PC_SAVED_STATE_INVALID},
    {Library::Zvge, 0x9e, ZV_PC_SESSION_CLOSED},
    {Library::Zvge, 0x9f, ZV_PC_SESSION_COUNT},
    {Library::Zvge, 0xa0, ZV_PC_SESSION_EXISTS},
    {Library::Zvge, 0xa1, ZV_PC_TOKEN_INVALID},
    {Library::Zvge, 0xa2, ZV_PC_SESSION_PARALLEL_NOT_SUPPORTED},
    {Library::Zvge, 0xa3, ZV_PC_SESSION_READ_ONLY},
    {Library::Zvge, 0xa4, ZV_PC_SESSION_READ_ONLY_EXISTS},
    {Library::Zvge, 0xa5, ZV_PC_SESSION_READ_WRITE_SO_EXISTS},
    {Library::Zvge, 0xa6, ZV_PC_SIGNATURE_INVALID},
    {Library::Zvge, 0xa7, ZV_PC_SIGNATURE_LEN_RANGE},
    {Library::Zvge, 0xa8, ZV_PC_SLOT_ID_INVALID},
    {Library::Zvge, 0xa9, ZV_PC_STATE_UNSAVEBLE},
    {Library::Zvge, 0xaa, ZV_PC_TEMPLATE_INCOMPLETE},
    {Library::Zvge, 0xab, ZV_PC_UNSUPPORTED_BY_TOKEN},
    {Library::Zvge, 0xac, ZV_PC_DEVICE_NOT_FOUND},
    {Library::Zvge, 0xad, ZV_PC_TOKEN_NOT_RECOGNIZED},
    {Library::Zvge, 0xae, ZV_PC_TOKEN_WRITE_PROTECTED},
    {Library::Zvge, 0xaf, ZV_PC_UNWRAPPING_KEY_HANDLE_INVALID},
    {Library::Zvge, 0xb0, ZV_PC_UNWRAPPING_KEY_SIZE_RANGE},
    {Library::Zvge, 0xb1, ZV_PC_UNWRAPPING_KEY_TYPE_INCONSISTENT},
    {Library::Zvge, 0xb2, ZV_PC_ALREADY_LOGGED_IN},
    {Library::Zvge, 0xb3, ZV_PC_USER_ANOTHER_ALREADY_LOGGED_IN},
    {Library::Zvge, 0xb4, ZV_PC_USER_NOT_LOGGED_IN},
    {Library::Zvge, 0xb5, ZV_PC_USER_PIN_NOT_INITIALIZED},
    {Library::Zvge, 0xb6, ZV_PC_USER_TOO_MANY_TYPES},
    {Library::Zvge, 0xb7, ZV_PC_USER_TYPE_INVALID},
    {Library::Zvge, 0xb8, ZV_PC_CEK_NOT_AUTHENTIC},
    {Library::Zvge, 0xb9, ZV_PC_WRAPPED_KEY_LEN_RANGE},
    {Library::Zvge, 0xba, ZV_PC_WRAPPING_KEY_HANDLE_INVALID},
    {Library::Zvge, 0xbb, ZV_PC_WRAPPING_KEY_SIZE_RANGE},
    {Library::Zvge, 0xbc, ZV_PC_WRAPPING_KEY_TYPE_INCONSISTENT},
    {Library::Zvge, ZVGE_R_UNKNOWN_KEY_TYPE, ZV_PC_UNKNOWN_KEY_TYPE},
    {Library::Zvge, ZVGE_R_UNKNOWN_OID, ZV_PC_UNKNOWN_OID},
    {Library::Zvge, ZVGE_R_WRONG_BIG_NUMBER, ZV_PC_WRONG_BIG_NUMBER},
    {Library::Zvge, ZVGE_R_NO_SESSION, ZV_PC_DIDNOT_FIND_SESSION},
    // OpenSSL's own libraries.
    {Library::Asn1, 0, ZV_PC_ASN1_ERROR},
    {Library::Pem, 0, ZV_PC_PEM_ERROR},
    {Library::Pem, PEM_R_BAD_BASE64_DECODE, ZV_PC_BASE64_DECODE_FAILED},
    {Library::Cms, CMS_R_CERTIFICATE_ALREADY_PRESENT, ZV_PC_CMS_CERTIFICATE_ALREADY_PRESENT},
    {Library::X509, X509_R_KEY_VALUES_MISMATCH, ZV_PC_KEY_NOT_FOUND},
    {Library::Evp, EVP_R_INVALID_KEY_LENGTH, ZV_PC_CEK_NOT_AUTHENTIC},
};

// Gives the number ERR_GET_LIB yields for a table library: OpenSSL's fixed constants, and for
// Token and Zvge whatever number their libraries report at the moment of the call.
int libraryNumber(Library library)
{
    switch (library) {
    case Library::Token: return get_libp11_lib_error_code();
    case Library::Zvge: return get_ZVGE_lib_error_code();
    case Library::Evp: return ERR_LIB_EVP;
    case Library::Pem: return ERR_LIB_PEM;
    case Library::X509: return ERR_LIB_X509;
    case Library::Asn1: return ERR_LIB_ASN1;
    case Library::Cms: return ERR_LIB_CMS;
    }
    // Reached only by a value outside the enum, since each enumerator returns above.
    return 0;
}

} // namespace

// Builds the two-level map library, then reason, then code. The Token and Zvge numbers are read
// here once and kept, so the handler must first be built after both libraries have their numbers;
// a later change of those numbers is not seen.
OpensslErrorHandler::OpensslErrorHandler()
{
    // operator[] creates each library's inner map on its first row.
    for (const ErrorRow& row : kOpensslErrors)
        m_errors[libraryNumber(row.library)][row.reason] = row.code;
}

const OpensslErrorHandler& OpensslErrorHandler::instance()
{
    // Built once, on first use; a throwing construction is tried again by
    // the next call.
    static const OpensslErrorHandler handler;
    return handler;
}

// Looks up the exact reason first and falls back to the library's reason-0 row. A PEM error with
// PEM_R_BAD_BASE64_DECODE gives ZV_PC_BASE64_DECODE_FAILED and any other PEM reason gives
// ZV_PC_PEM_ERROR, while an X509 reason other than X509_R_KEY_VALUES_MISMATCH finds neither and
// gives ZV_PC_GENERIC_ERROR, as does a library with no rows.
zv_pc_error_code OpensslErrorHandler::process(unsigned long err) const
{
    // Library and reason as OpenSSL unpacks them (system errors included);
    // the packed layout differs between OpenSSL releases.
    const auto library = m_errors.find(ERR_GET_LIB(err));
    if (library == m_errors.end())
        return ZV_PC_GENERIC_ERROR;
    // Only this library's reasons are searched, so the same reason number under another library
    // never matches.
    const auto& reasons = library->second;
    auto reason = reasons.find(ERR_GET_REASON(err));
    if (reason == reasons.end())
        reason = reasons.find(0);
    return reason == reasons.end() ? ZV_PC_GENERIC_ERROR : reason->second;
}

// True when err is the token's reply rv, queued either by the token library or by the engine. An
// err of 0 matches nothing, and library > 0 keeps an error packed with no library from matching
// when either number call yields 0.
bool tokenAnswered(unsigned long err, unsigned long rv)
{
    // The token library queues a module's return value as the reason; the
    // engine queues it under a reason of its own.
    const int library = ERR_GET_LIB(err);
    const int reason = ERR_GET_REASON(err);
    return err != 0 && library > 0
           && ((library == get_libp11_lib_error_code() && static_cast<unsigned long>(reason) == rv)
               || (library == get_ZVGE_lib_error_code() && reason == zv_ge_convert_p11_err(rv)));
}

// Sorts an error by what the token lost; anything that is not one of the four PKCS#11 replies
// checked here, including err 0, gives None.
TokenChange tokenChangeOf(unsigned long err)
{
    // Both handle kinds count as the object being gone, and each is checked against the token
    // library and the engine alike.
    if (tokenAnswered(err, CKR_OBJECT_HANDLE_INVALID) || tokenAnswered(err, CKR_KEY_HANDLE_INVALID))
        return TokenChange::ObjectGone;
    // A closed session and an invalid session handle are treated alike, as the session being gone.
    if (tokenAnswered(err, CKR_SESSION_HANDLE_INVALID) || tokenAnswered(err, CKR_SESSION_CLOSED))
        return TokenChange::SessionGone;
    return TokenChange::None;
}

// Never returns normally: every path throws, and the verification error picks the exception type,
// so it may be called only once verification has failed.
void processX509Error(int error)
{
    switch (error) {
// Each entry of the ZV_X509_EXCEPTIONS list becomes a case on its verification error that throws
// that entry's exception type; the macro is undefined right after so its name goes no further.
#define ZV_THROW_X509_EXCEPTION(Name, code, verifyError, text) \
    case verifyError:                                          \
        BOOST_THROW_EXCEPTION(Name());
        ZV_X509_EXCEPTIONS(ZV_THROW_X509_EXCEPTION)
#undef ZV_THROW_X509_EXCEPTION
    default:
        // Any error the list does not name becomes the general verification exception.
        BOOST_THROW_EXCEPTION(CertificateVerificationException());
    }
}
