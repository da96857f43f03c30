// The exception family of the PKI layer: every failure that reaches a page
// is one of these, with a fixed numeric code and an English message.
#ifndef PKI_EXCEPTION_H
#define PKI_EXCEPTION_H

#include <boost/exception/exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include <exception>
#include <map>
#include <string>

// The codes a page receives.  The values are an interface and never change.
enum zv_pc_error_code : int {
    // The underlying type is fixed to int, so a code crosses to a page as a plain integer. The
    // numbering has gaps at 4, 7, 35, 92 and 95. Below 35, codes 1, 10, 14, 16 to 18, 23 to 27, 30
    // and 34 have no class in either list.
    ZV_PC_GENERIC_ERROR = 1,
    // BadParamsException gives 2; it is one of exactly three classes whose constructor takes a
    // comment, the others being NoCaCertificatesFoundException (12) and
    // CantHardwareVerifyCMSException (166).
    ZV_PC_BAD_PARAMS = 2,
    // Given by DeviceNotFoundException, which CryptoBase::device throws for an id the registry
    // does not know.
    ZV_PC_DEVICE_NOT_FOUND = 3,
    // WrongCertificateCategoryException gives 5 and CertificateExistsException gives 6; neither 4
    // nor 7 has an enumerator.
    ZV_PC_CERTIFICATE_CATEGORY_BAD = 5,
    ZV_PC_CERTIFICATE_EXISTS = 6,
    // Codes 8 and 9 come from PinChangedException and InvalidSessionException. Neither class has a
    // comment constructor, so any detail is added with << ErrorComment after construction.
    ZV_PC_PIN_CHANGED = 8,
    ZV_PC_SESSION_INVALID = 9,
    // Among the classes declared here, only OpensslException can give a code that neither list
    // names, such as this one, because its code is whatever OpensslErrorHandler::process returns
    // for the error value.
    ZV_PC_KEY_LABEL_NOT_UNIQUE = 10,
    // InternalErrorException gives 11. NoCaCertificatesFoundException gives 12 and may carry a
    // comment from its constructor.
    ZV_PC_INTERNAL_ERROR = 11,
    ZV_PC_CA_CERTIFICATES_NOT_FOUND = 12,
    // processX509Error falls back to this code, through CertificateVerificationException, for any
    // verification error value that has no class of its own.
    ZV_PC_CERTIFICATE_VERIFICATION_ERROR = 13,
    ZV_PC_PKCS11_LOAD_FAILED = 14,
    // NotEnoughMemoryException gives 15. Memory exhaustion during certificate verification gives
    // 51 instead, through X509OutOfMemException, so the two paths stay apart.
    ZV_PC_NOT_ENOUGH_MEMORY = 15,
    ZV_PC_PIN_LENGTH_INVALID = 16,
    ZV_PC_PIN_INCORRECT = 17,
    ZV_PC_PIN_LOCKED = 18,
    // NotLoggedInException gives 19. Codes 20 to 22 come from KeyNotFoundException,
    // KeyIdNotUniqueException and CertificateNotFoundException.
    ZV_PC_USER_NOT_LOGGED_IN = 19,
    ZV_PC_KEY_NOT_FOUND = 20,
    ZV_PC_KEY_ID_NOT_UNIQUE = 21,
    ZV_PC_CERTIFICATE_NOT_FOUND = 22,
    ZV_PC_CERTIFICATE_HASH_NOT_UNIQUE = 23,
    ZV_PC_TOKEN_INVALID = 24,
    ZV_PC_WRONG_KEY_TYPE = 25,
    ZV_PC_DEVICE_ERROR = 26,
    ZV_PC_DATA_INVALID = 27,
    // UnsupportedByTokenException gives 28. KeyFunctionNotPermittedException gives 29 and
    // FunctionFailedException gives 31; 30 has no class here.
    ZV_PC_UNSUPPORTED_BY_TOKEN = 28,
    ZV_PC_KEY_FUNCTION_NOT_PERMITTED = 29,
    ZV_PC_FUNCTION_REJECTED = 30,
    ZV_PC_FUNCTION_FAILED = 31,
    // Base64DecodeException gives 32 and Asn1ErrorException gives 33; 34 has no class here and 35
    // is unassigned.
    ZV_PC_BASE64_DECODE_FAILED = 32,
    ZV_PC_ASN1_ERROR = 33,
    ZV_PC_PEM_ERROR = 34,
    // Codes 36 to 88 follow the row order of ZV_X509_EXCEPTIONS, one per verification error. For
    // example, processX509Error(X509_V_ERR_CERT_HAS_EXPIRED) throws X509CertHasExpiredException,
    // whose errorCode() is 45 and whose what() is "certificate has expired".
    ZV_PC_X509_UNABLE_TO_GET_ISSUER_CERT = 36,
    ZV_PC_X509_UNABLE_TO_GET_CRL = 37,
    ZV_PC_X509_UNABLE_TO_DECRYPT_CERT_SIGNATURE = 38,
    ZV_PC_X509_UNABLE_TO_DECRYPT_CRL_SIGNATURE = 39,
    ZV_PC_X509_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY = 40,
    ZV_PC_X509_CERT_SIGNATURE_FAILURE = 41,
    ZV_PC_X509_CRL_SIGNATURE_FAILURE = 42,
    ZV_PC_X509_CERT_NOT_YET_VALID = 43,
    ZV_PC_X509_CRL_NOT_YET_VALID = 44,
    ZV_PC_X509_CERT_HAS_EXPIRED = 45,
    ZV_PC_X509_CRL_HAS_EXPIRED = 46,
    ZV_PC_X509_ERROR_IN_CERT_NOT_BEFORE_FIELD = 47,
    ZV_PC_X509_ERROR_IN_CERT_NOT_AFTER_FIELD = 48,
    ZV_PC_X509_ERROR_IN_CRL_LAST_UPDATE_FIELD = 49,
    ZV_PC_X509_ERROR_IN_CRL_NEXT_UPDATE_FIELD = 50,
    // Verification's own out-of-memory result, carried by X509OutOfMemException and kept apart
    // from ZV_PC_NOT_ENOUGH_MEMORY.
    ZV_PC_X509_OUT_OF_MEM = 51,
    // Code 52 covers a self-signed certificate at depth zero, which is the certificate being
    // verified itself. Code 53 covers a self-signed certificate further up the chain.
    ZV_PC_X509_DEPTH_ZERO_SELF_SIGNED_CERT = 52,
    ZV_PC_X509_SELF_SIGNED_CERT_IN_CHAIN = 53,
    ZV_PC_X509_UNABLE_TO_GET_ISSUER_CERT_LOCALLY = 54,
    ZV_PC_X509_UNABLE_TO_VERIFY_LEAF_SIGNATURE = 55,
    ZV_PC_X509_CERT_CHAIN_TOO_LONG = 56,
    ZV_PC_X509_CERT_REVOKED = 57,
    ZV_PC_X509_INVALID_CA = 58,
    ZV_PC_X509_INVALID_NON_CA = 59,
    ZV_PC_X509_PATH_LENGTH_EXCEEDED = 60,
    ZV_PC_X509_PROXY_PATH_LENGTH_EXCEEDED = 61,
    ZV_PC_X509_PROXY_CERTIFICATES_NOT_ALLOWED = 62,
    ZV_PC_X509_INVALID_PURPOSE = 63,
    ZV_PC_X509_CERT_UNTRUSTED = 64,
    ZV_PC_X509_CERT_REJECTED = 65,
    ZV_PC_X509_APPLICATION_VERIFICATION = 66,
    ZV_PC_X509_SUBJECT_ISSUER_MISMATCH = 67,
    ZV_PC_X509_AKID_SKID_MISMATCH = 68,
    ZV_PC_X509_AKID_ISSUER_SERIAL_MISMATCH = 69,
    ZV_PC_X509_KEYUSAGE_NO_CERTSIGN = 70,
    ZV_PC_X509_UNABLE_TO_GET_CRL_ISSUER = 71,
    ZV_PC_X509_UNHANDLED_CRITICAL_EXTENSION = 72,
    ZV_PC_X509_KEYUSAGE_NO_CRL_SIGN = 73,
    ZV_PC_X509_KEYUSAGE_NO_DIGITAL_SIGNATURE = 74,
    // None of the verification classes takes a comment in its constructor, because their declaring
    // macro always passes 0 for withComment.
    ZV_PC_X509_UNHANDLED_CRITICAL_CRL_EXTENSION = 75,
    ZV_PC_X509_INVALID_EXTENSION = 76,
    ZV_PC_X509_INVALID_POLICY_EXTENSION = 77,
    ZV_PC_X509_NO_EXPLICIT_POLICY = 78,
    ZV_PC_X509_DIFFERENT_CRL_SCOPE = 79,
    ZV_PC_X509_UNSUPPORTED_EXTENSION_FEATURE = 80,
    ZV_PC_X509_UNNESTED_RESOURCE = 81,
    ZV_PC_X509_PERMITTED_VIOLATION = 82,
    ZV_PC_X509_EXCLUDED_VIOLATION = 83,
    ZV_PC_X509_SUBTREE_MINMAX = 84,
    ZV_PC_X509_UNSUPPORTED_CONSTRAINT_TYPE = 85,
    ZV_PC_X509_UNSUPPORTED_CONSTRAINT_SYNTAX = 86,
    ZV_PC_X509_UNSUPPORTED_NAME_SYNTAX = 87,
    // This is the last verification code. A new verification class needs both an enumerator and a
    // row in ZV_X509_EXCEPTIONS, since the row names the enumerator it returns.
    ZV_PC_X509_CRL_PATH_VALIDATION_ERROR = 88,
    ZV_PC_ATTRIBUTE_READ_ONLY = 89,
    // CannotSavePinInCacheException gives 90, the first code from 89 onward that has a class in
    // the plain list.
    ZV_PC_CANNOT_SAVE_PIN_IN_CACHE = 90,
    ZV_PC_CMS_CERTIFICATE_ALREADY_PRESENT = 91,
    // AlreadyLoggedInException gives 93. From 89 to 167, only 90, 93, 101, 103 and 166 have a
    // class in the plain list.
    ZV_PC_ALREADY_LOGGED_IN = 93,
    ZV_PC_CEK_NOT_AUTHENTIC = 94,
    ZV_PC_ATTRIBUTE_SENSITIVE = 96,
    ZV_PC_ATTRIBUTE_TYPE_INVALID = 97,
    ZV_PC_ATTRIBUTE_VALUE_INVALID = 98,
    ZV_PC_BUFFER_TOO_SMALL = 99,
    ZV_PC_PKCS11_CANCEL = 100,
    // CantLockException gives 101; its message asks the caller to try again because another
    // process holds the lock.
    ZV_PC_CANT_LOCK = 101,
    ZV_PC_CRYPTOKI_ALREADY_INITIALIZED = 102,
    // DataLenRangeException gives 103; the next code with a class of its own is 166.
    ZV_PC_DATA_LEN_RANGE = 103,
    // 104 to 111 without a published name: only the engine's errors give them.
    ZV_PC_FUNCTION_NOT_PARALLEL = 104,
    // Like 104 to 111, every code from here through 165 has no class in either list. Among the
    // classes declared here, only OpensslException can give these codes, through its mapped code.
    ZV_PC_GENERAL_ERROR = 105,
    ZV_PC_INFORMATION_SENSITIVE = 106,
    ZV_PC_DEVICE_REMOVED = 107,
    ZV_PC_DOMAIN_PARAMS_INVALID = 108,
    ZV_PC_ENCRYPTED_DATA_INVALID = 109,
    ZV_PC_ENCRYPTED_DATA_LEN_RANGE = 110,
    ZV_PC_FUNCTION_CANCELED = 111,
    ZV_PC_KEY_HANDLE_INVALID = 112,
    ZV_PC_KEY_INDIGESTIBLE = 113,
    ZV_PC_KEY_NEEDED = 114,
    ZV_PC_KEY_NOT_NEEDED = 115,
    ZV_PC_KEY_NOT_WRAPPABLE = 116,
    ZV_PC_KEY_SIZE_RANGE = 117,
    ZV_PC_KEY_UNEXTRACTABLE = 118,
    // This code is distinct from TokenChange::SessionGone. OpensslException takes the code from
    // OpensslErrorHandler::process and the token change from tokenChangeOf, each worked out from
    // the same error value on its own.
    ZV_PC_SESSION_CLOSED = 119,
    ZV_PC_SESSION_COUNT = 120,
    ZV_PC_SESSION_EXISTS = 121,
    ZV_PC_PIN_EXPIRED = 122,
    ZV_PC_PIN_INVALID = 123,
    ZV_PC_RANDOM_NO_RNG = 124,
    ZV_PC_RANDOM_SEED_NOT_SUPPORTED = 125,
    ZV_PC_SAVED_STATE_INVALID = 126,
    ZV_PC_USER_PIN_NOT_INITIALIZED = 127,
    ZV_PC_USER_TOO_MANY_TYPES = 128,
    ZV_PC_USER_TYPE_INVALID = 129,
    ZV_PC_TOKEN_NOT_PRESENT = 130,
    ZV_PC_TOKEN_NOT_RECOGNIZED = 131,
    ZV_PC_TOKEN_WRITE_PROTECTED = 132,
    ZV_PC_UNKNOWN_KEY_TYPE = 133,
    ZV_PC_UNKNOWN_OID = 134,
    ZV_PC_WRONG_BIG_NUMBER = 135,
    ZV_PC_DIDNOT_FIND_SESSION = 136,
    ZV_PC_SESSION_PARALLEL_NOT_SUPPORTED = 137,
    ZV_PC_SESSION_READ_ONLY = 138,
    ZV_PC_SESSION_READ_ONLY_EXISTS = 139,
    ZV_PC_SESSION_READ_WRITE_SO_EXISTS = 140,
    ZV_PC_MUTEX_BAD = 141,
    ZV_PC_MUTEX_NOT_LOCKED = 142,
    ZV_PC_OBJECT_HANDLE_INVALID = 143,
    ZV_PC_PKCS11_OK = 144,
    ZV_PC_OPERATION_ACTIVE = 145,
    ZV_PC_OPERATION_NOT_INITIALIZED = 146,
    ZV_PC_MECHANISM_INVALID = 147,
    ZV_PC_MECHANISM_PARAM_INVALID = 148,
    ZV_PC_SIGNATURE_INVALID = 149,
    ZV_PC_SIGNATURE_LEN_RANGE = 150,
    ZV_PC_SLOT_ID_INVALID = 151,
    ZV_PC_STATE_UNSAVEBLE = 152,
    ZV_PC_TEMPLATE_INCOMPLETE = 153,
    ZV_PC_USER_ANOTHER_ALREADY_LOGGED_IN = 154,
    ZV_PC_UNWRAPPING_KEY_HANDLE_INVALID = 155,
    ZV_PC_UNWRAPPING_KEY_SIZE_RANGE = 156,
    ZV_PC_UNWRAPPING_KEY_TYPE_INCONSISTENT = 157,
    ZV_PC_WRAPPED_KEY_LEN_RANGE = 158,
    ZV_PC_WRAPPING_KEY_HANDLE_INVALID = 159,
    ZV_PC_WRAPPING_KEY_SIZE_RANGE = 160,
    ZV_PC_WRAPPING_KEY_TYPE_INCONSISTENT = 161,
    ZV_PC_NEED_TO_CREATE_THREADS = 162,
    ZV_PC_NEW_PIN_MODE = 163,
    ZV_PC_NEXT_OTP = 164,
    ZV_PC_NO_EVENT = 165,
    // CantHardwareVerifyCMSException gives 166 and is the only class declared above 103; its
    // constructor can take a comment.
    ZV_PC_CANT_HARDWARE_VERIFY_CMS = 166,
    // This is the highest code. The trailing comma lets a new enumerator be appended as a single
    // line.
    ZV_PC_DECRYPT_UNSUCCESSFUL = 167,
};

// Diagnostic details carried in the boost::exception part; never in what().
struct tag_comment;
// Both tags stay incomplete types, because boost::error_info uses a tag only to tell attached
// values apart. ErrorCertHandle attaches a string the same way ErrorComment does, for example e <<
// ErrorCertHandle(handle).
struct tag_cert_handle;
using ErrorComment = boost::error_info<tag_comment, std::string>;
using ErrorCertHandle = boost::error_info<tag_cert_handle, std::string>;

// Base of the family.  Caught as Exception (code and message), as
// std::exception (message) or as boost::exception (diagnostic text).
class Exception : public virtual std::exception, public virtual boost::exception {
public:
    // The virtual bases leave one std::exception and one boost::exception subobject even when a
    // class reaches them along several paths. A default-constructed exception carries no comment.
    Exception() = default;
    // Stores comment as an ErrorComment through operator<<, so it shows in boost's diagnostic text
    // and never in what(). comment must not be null, because it is turned into a std::string.
    explicit Exception(const char* comment);
    ~Exception() override = default;
    // Each class declared in this header returns either a string literal or, for OpensslException,
    // its own buffer, so the pointer stays valid at least as long as the exception object.
    const char* what() const noexcept override = 0;
    // Every class declared here returns a fixed enumerator, except OpensslException, whose code is
    // mapped from the error value at construction.
    virtual zv_pc_error_code errorCode() const noexcept = 0;
};

// The plain classes: (class, code, message, has a comment constructor).
// Thrown with BOOST_THROW_EXCEPTION; a comment may also be added with
// `<< ErrorComment("...")`.
#define ZV_PLAIN_EXCEPTIONS(X)                                                                  \
    X(BadParamsException, ZV_PC_BAD_PARAMS, "Bad parameters", 1)                                \
    X(DeviceNotFoundException, ZV_PC_DEVICE_NOT_FOUND, "No device has been found", 0)           \
    X(WrongCertificateCategoryException, ZV_PC_CERTIFICATE_CATEGORY_BAD,                        \
      "Wrong certificate category", 0)                                                          \
    X(CertificateExistsException, ZV_PC_CERTIFICATE_EXISTS, "Certificate already exists", 0)    \
    X(PinChangedException, ZV_PC_PIN_CHANGED, "PIN has been changed unexpectedly", 0)           \
    X(InvalidSessionException, ZV_PC_SESSION_INVALID,                                           \
      "Session state been changed unexpectedly", 0)                                             \
    X(InternalErrorException, ZV_PC_INTERNAL_ERROR, "Internal error", 0)                        \
    X(NoCaCertificatesFoundException, ZV_PC_CA_CERTIFICATES_NOT_FOUND,                          \
      "No CA certificates found", 1)                                                            \
    X(CertificateVerificationException, ZV_PC_CERTIFICATE_VERIFICATION_ERROR,                   \
      "Certificate verification failed", 0)                                                     \
    X(NotEnoughMemoryException, ZV_PC_NOT_ENOUGH_MEMORY, "Not enough memory", 0)                \
    X(NotLoggedInException, ZV_PC_USER_NOT_LOGGED_IN,                                           \
      "User login required to perform an operation", 0)                                         \
    X(KeyNotFoundException, ZV_PC_KEY_NOT_FOUND, "No key has been found", 0)                    \
    X(KeyIdNotUniqueException, ZV_PC_KEY_ID_NOT_UNIQUE, "Key id is not unique", 0)              \
    X(CertificateNotFoundException, ZV_PC_CERTIFICATE_NOT_FOUND,                                \
      "No certificate has been found", 0)                                                       \
    X(UnsupportedByTokenException, ZV_PC_UNSUPPORTED_BY_TOKEN, "Unsupported by token", 0)       \
    X(KeyFunctionNotPermittedException, ZV_PC_KEY_FUNCTION_NOT_PERMITTED,                       \
      "Key is not permitted to be used in operation", 0)                                        \
    X(FunctionFailedException, ZV_PC_FUNCTION_FAILED, "Function failed", 0)                     \
    X(Base64DecodeException, ZV_PC_BASE64_DECODE_FAILED, "Error while decoding base64", 0)      \
    X(Asn1ErrorException, ZV_PC_ASN1_ERROR,                                                     \
      "Something wrong happened when processing ASN1 structures", 0)                            \
    X(CannotSavePinInCacheException, ZV_PC_CANNOT_SAVE_PIN_IN_CACHE, "Cannot save pin in cache", 0) \
    X(AlreadyLoggedInException, ZV_PC_ALREADY_LOGGED_IN, "Login has already been performed", 0) \
    X(CantLockException, ZV_PC_CANT_LOCK, "Another process holds the lock; try again", 0)        \
    X(DataLenRangeException, ZV_PC_DATA_LEN_RANGE, "pkcs11 data len range", 0)                  \
    X(CantHardwareVerifyCMSException, ZV_PC_CANT_HARDWARE_VERIFY_CMS,                           \
      "Multitple signed CMS with hardware verification is not supported", 1)

// The certificate-verification classes: (class, code, OpenSSL verification
// error, message).  The messages are OpenSSL 1.1.0's texts for the error,
// kept as they were (later OpenSSL releases reworded some of them).
#define ZV_X509_EXCEPTIONS(X)                                                                   \
    X(X509UnableToGetIssuerCertException, ZV_PC_X509_UNABLE_TO_GET_ISSUER_CERT,                 \
      X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, "unable to get issuer certificate")                 \
    X(X509UnableToGetCrlException, ZV_PC_X509_UNABLE_TO_GET_CRL,                                \
      X509_V_ERR_UNABLE_TO_GET_CRL, "unable to get certificate CRL")                            \
    X(X509UnableToDecryptCertSignatureException, ZV_PC_X509_UNABLE_TO_DECRYPT_CERT_SIGNATURE,   \
      X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE, "unable to decrypt certificate's signature") \
    X(X509UnableToDecryptCrlSignatureException, ZV_PC_X509_UNABLE_TO_DECRYPT_CRL_SIGNATURE,     \
      X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE, "unable to decrypt CRL's signature")          \
    X(X509UnableToDecodeIssuerPublicKeyException, ZV_PC_X509_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, \
      X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, "unable to decode issuer public key")      \
    X(X509CertSignatureFailureException, ZV_PC_X509_CERT_SIGNATURE_FAILURE,                     \
      X509_V_ERR_CERT_SIGNATURE_FAILURE, "certificate signature failure")                       \
    X(X509CrlSignatureFailureException, ZV_PC_X509_CRL_SIGNATURE_FAILURE,                       \
      X509_V_ERR_CRL_SIGNATURE_FAILURE, "CRL signature failure")                                \
    X(X509CertNotYetValidException, ZV_PC_X509_CERT_NOT_YET_VALID,                              \
      X509_V_ERR_CERT_NOT_YET_VALID, "certificate is not yet valid")                            \
    X(X509CrlNotYetValidException, ZV_PC_X509_CRL_NOT_YET_VALID,                                \
      X509_V_ERR_CRL_NOT_YET_VALID, "CRL is not yet valid")                                     \
    X(X509CertHasExpiredException, ZV_PC_X509_CERT_HAS_EXPIRED,                                 \
      X509_V_ERR_CERT_HAS_EXPIRED, "certificate has expired")                                   \
    X(X509CrlHasExpiredException, ZV_PC_X509_CRL_HAS_EXPIRED,                                   \
      X509_V_ERR_CRL_HAS_EXPIRED, "CRL has expired")                                            \
    X(X509ErrorInCertNotBeforeFieldException, ZV_PC_X509_ERROR_IN_CERT_NOT_BEFORE_FIELD,        \
      X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, "format error in certificate's notBefore field") \
    X(X509ErrorInCertNotAfterFieldException, ZV_PC_X509_ERROR_IN_CERT_NOT_AFTER_FIELD,          \
      X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, "format error in certificate's notAfter field")  \
    X(X509ErrorInCrlLastUpdateFieldException, ZV_PC_X509_ERROR_IN_CRL_LAST_UPDATE_FIELD,        \
      X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD, "format error in CRL's lastUpdate field")      \
    X(X509ErrorInCrlNextUpdateFieldException, ZV_PC_X509_ERROR_IN_CRL_NEXT_UPDATE_FIELD,        \
      X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD, "format error in CRL's nextUpdate field")      \
    X(X509OutOfMemException, ZV_PC_X509_OUT_OF_MEM, X509_V_ERR_OUT_OF_MEM, "out of memory")      \
    X(X509DepthZeroSelfSignedCertException, ZV_PC_X509_DEPTH_ZERO_SELF_SIGNED_CERT,             \
      X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "self signed certificate")                        \
    X(X509SelfSignedCertInChainException, ZV_PC_X509_SELF_SIGNED_CERT_IN_CHAIN,                 \
      X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, "self signed certificate in certificate chain")     \
    X(X509UnableToGetIssuerCertLocallyException, ZV_PC_X509_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,  \
      X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "unable to get local issuer certificate")   \
    X(X509UnableToVerifyLeafSignatureException, ZV_PC_X509_UNABLE_TO_VERIFY_LEAF_SIGNATURE,     \
      X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, "unable to verify the first certificate")     \
    X(X509CertChainTooLongException, ZV_PC_X509_CERT_CHAIN_TOO_LONG,                            \
      X509_V_ERR_CERT_CHAIN_TOO_LONG, "certificate chain too long")                             \
    X(X509CertRevokedException, ZV_PC_X509_CERT_REVOKED,                                        \
      X509_V_ERR_CERT_REVOKED, "certificate revoked")                                           \
    X(X509InvalidCaException, ZV_PC_X509_INVALID_CA,                                            \
      X509_V_ERR_INVALID_CA, "invalid CA certificate")                                          \
    X(X509InvalidNonCaException, ZV_PC_X509_INVALID_NON_CA,                                     \
      X509_V_ERR_INVALID_NON_CA, "invalid non-CA certificate (has CA markings)")                \
    X(X509PathLengthExceededException, ZV_PC_X509_PATH_LENGTH_EXCEEDED,                         \
      X509_V_ERR_PATH_LENGTH_EXCEEDED, "path length constraint exceeded")                       \
    X(X509ProxyPathLengthExceededException, ZV_PC_X509_PROXY_PATH_LENGTH_EXCEEDED,              \
      X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED, "proxy path length constraint exceeded")           \
    X(X509ProxyCertificatesNotAllowedException, ZV_PC_X509_PROXY_CERTIFICATES_NOT_ALLOWED,      \
      X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED,                                                \
      "proxy certificates not allowed, please set the appropriate flag")                        \
    X(X509InvalidPurposeException, ZV_PC_X509_INVALID_PURPOSE,                                  \
      X509_V_ERR_INVALID_PURPOSE, "unsupported certificate purpose")                            \
    X(X509CertUntrustedException, ZV_PC_X509_CERT_UNTRUSTED,                                    \
      X509_V_ERR_CERT_UNTRUSTED, "certificate not trusted")                                     \
    X(X509CertRejectedException, ZV_PC_X509_CERT_REJECTED,                                      \
      X509_V_ERR_CERT_REJECTED, "certificate rejected")                                         \
    X(X509ApplicationVerificationException, ZV_PC_X509_APPLICATION_VERIFICATION,                \
      X509_V_ERR_APPLICATION_VERIFICATION, "application verification failure")                  \
    X(X509SubjectIssuerMismatchException, ZV_PC_X509_SUBJECT_ISSUER_MISMATCH,                   \
      X509_V_ERR_SUBJECT_ISSUER_MISMATCH, "subject issuer mismatch")                            \
    X(X509AkidSkidMismatchException, ZV_PC_X509_AKID_SKID_MISMATCH,                             \
      X509_V_ERR_AKID_SKID_MISMATCH, "authority and subject key identifier mismatch")           \
    X(X509AkidIssuerSerialMismatchException, ZV_PC_X509_AKID_ISSUER_SERIAL_MISMATCH,            \
      X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH, "authority and issuer serial number mismatch")    \
    X(X509KeyusageNoCertsignException, ZV_PC_X509_KEYUSAGE_NO_CERTSIGN,                         \
      X509_V_ERR_KEYUSAGE_NO_CERTSIGN, "key usage does not include certificate signing")        \
    X(X509UnableToGetCrlIssuerException, ZV_PC_X509_UNABLE_TO_GET_CRL_ISSUER,                   \
      X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER, "unable to get CRL issuer certificate")              \
    X(X509UnhandledCriticalExtensionException, ZV_PC_X509_UNHANDLED_CRITICAL_EXTENSION,         \
      X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, "unhandled critical extension")                  \
    X(X509KeyusageNoCrlSignException, ZV_PC_X509_KEYUSAGE_NO_CRL_SIGN,                          \
      X509_V_ERR_KEYUSAGE_NO_CRL_SIGN, "key usage does not include CRL signing")                \
    X(X509KeyusageNoDigitalSignatureException, ZV_PC_X509_KEYUSAGE_NO_DIGITAL_SIGNATURE,        \
      X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE, "key usage does not include digital signature") \
    X(X509UnhandledCriticalCrlExtensionException, ZV_PC_X509_UNHANDLED_CRITICAL_CRL_EXTENSION,  \
      X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION, "unhandled critical CRL extension")          \
    X(X509InvalidExtensionException, ZV_PC_X509_INVALID_EXTENSION,                              \
      X509_V_ERR_INVALID_EXTENSION, "invalid or inconsistent certificate extension")            \
    X(X509InvalidPolicyExtensionException, ZV_PC_X509_INVALID_POLICY_EXTENSION,                 \
      X509_V_ERR_INVALID_POLICY_EXTENSION, "invalid or inconsistent certificate policy extension") \
    X(X509NoExplicitPolicyException, ZV_PC_X509_NO_EXPLICIT_POLICY,                             \
      X509_V_ERR_NO_EXPLICIT_POLICY, "no explicit policy")                                      \
    X(X509DifferentCrlScopeException, ZV_PC_X509_DIFFERENT_CRL_SCOPE,                           \
      X509_V_ERR_DIFFERENT_CRL_SCOPE, "Different CRL scope")                                    \
    X(X509UnsupportedExtensionFeatureException, ZV_PC_X509_UNSUPPORTED_EXTENSION_FEATURE,       \
      X509_V_ERR_UNSUPPORTED_EXTENSION_FEATURE, "Unsupported extension feature")                \
    X(X509UnnestedResourceException, ZV_PC_X509_UNNESTED_RESOURCE,                              \
      X509_V_ERR_UNNESTED_RESOURCE, "RFC 3779 resource not subset of parent's resources")       \
    X(X509PermittedViolationException, ZV_PC_X509_PERMITTED_VIOLATION,                          \
      X509_V_ERR_PERMITTED_VIOLATION, "permitted subtree violation")                            \
    X(X509ExcludedViolationException, ZV_PC_X509_EXCLUDED_VIOLATION,                            \
      X509_V_ERR_EXCLUDED_VIOLATION, "excluded subtree violation")                              \
    X(X509SubtreeMinmaxException, ZV_PC_X509_SUBTREE_MINMAX,                                    \
      X509_V_ERR_SUBTREE_MINMAX, "name constraints minimum and maximum not supported")          \
    X(X509UnsupportedConstraintTypeException, ZV_PC_X509_UNSUPPORTED_CONSTRAINT_TYPE,           \
      X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE, "unsupported name constraint type")               \
    X(X509UnsupportedConstraintSyntaxException, ZV_PC_X509_UNSUPPORTED_CONSTRAINT_SYNTAX,       \
      X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX, "unsupported or invalid name constraint syntax") \
    X(X509UnsupportedNameSyntaxException, ZV_PC_X509_UNSUPPORTED_NAME_SYNTAX,                   \
      X509_V_ERR_UNSUPPORTED_NAME_SYNTAX, "unsupported or invalid name syntax")                 \
    X(X509CrlPathValidationErrorException, ZV_PC_X509_CRL_PATH_VALIDATION_ERROR,                \
      X509_V_ERR_CRL_PATH_VALIDATION_ERROR, "CRL path validation error")

// Turns one list row into a class. For example, X(BadParamsException, ZV_PC_BAD_PARAMS, "Bad
// parameters", 1) gives a class with a default constructor and an explicit const char*
// constructor, errorCode() 2 and what() "Bad parameters".
#define ZV_DECLARE_PLAIN_EXCEPTION(Name, code, text, withComment)                               \
    class Name : public Exception {                                                             \
    public:                                                                                     \
        Name() = default;                                                                       \
        ZV_EXCEPTION_COMMENT_CTOR_##withComment(Name)                                           \
        const char* what() const noexcept override { return text; }                             \
        zv_pc_error_code errorCode() const noexcept override { return code; }                   \
    };
// Expansion for withComment 0. No extra constructor is added, so a comment can only be attached
// with << after construction.
#define ZV_EXCEPTION_COMMENT_CTOR_0(Name)
// Expansion for withComment 1: the comment is passed on to Exception(const char*). withComment
// must be the literal token 0 or 1, since it is pasted into the macro name, and any other value
// names an undefined macro and fails to compile.
#define ZV_EXCEPTION_COMMENT_CTOR_1(Name) \
    explicit Name(const char* comment) : Exception(comment) {}
// Verification rows reuse the plain declaration with no comment constructor. Because verifyError
// is dropped, this expansion needs none of the X509_V_ERR_* constants. Only the helper macros are
// #undef'd below, so both list macros stay defined for other expansions that use that column.
#define ZV_DECLARE_X509_EXCEPTION(Name, code, verifyError, text) \
    ZV_DECLARE_PLAIN_EXCEPTION(Name, code, text, 0)

// Each row becomes one class. A class name repeated across the two lists would declare the class
// twice and fail to compile.
ZV_PLAIN_EXCEPTIONS(ZV_DECLARE_PLAIN_EXCEPTION)
ZV_X509_EXCEPTIONS(ZV_DECLARE_X509_EXCEPTION)

#undef ZV_DECLARE_X509_EXCEPTION
#undef ZV_DECLARE_PLAIN_EXCEPTION
#undef ZV_EXCEPTION_COMMENT_CTOR_0
#undef ZV_EXCEPTION_COMMENT_CTOR_1

// What the token's answer behind a failure says changed under the call:
// nothing, an object it used (another application deleted it), or the
// session (the token closed it: a format by another application, a token
// state started again).
enum class TokenChange { None, ObjectGone, SessionGone };

// Whether an OpenSSL error value is the token's PKCS#11 return value rv,
// queued by the token library or by the engine.
bool tokenAnswered(unsigned long err, unsigned long rv);
// The change an OpenSSL error value reports.
TokenChange tokenChangeOf(unsigned long err);

// An error that OpenSSL, the token library or the engine left on the
// calling thread's OpenSSL error queue.
class OpensslException : public Exception {
public:
    // Takes the oldest entry of the queue (0 when it is empty) and empties
    // the queue.
    OpensslException();
    // Maps err and empties the queue.
    explicit OpensslException(unsigned long err);

    // Points into m_message. ERR_error_string_n filled this buffer at construction and
    // NUL-terminated it, cutting off any text longer than 255 characters.
    const char* what() const noexcept override { return m_message; }
    // Set once from the same error value as the message. When the constructor found an empty
    // queue, that value is 0.
    zv_pc_error_code errorCode() const noexcept override { return m_code; }
    // Computed by tokenChangeOf from the error value, not from m_code, so the code alone does not
    // tell a caller whether an object or the session went away.
    TokenChange tokenChange() const noexcept { return m_change; }

private:
    // The fields have no initializers. Both constructors set all three, the default one by
    // delegating with the value ERR_get_error() took from the queue.
    zv_pc_error_code m_code;
    TokenChange m_change;
    // 256 bytes, the exact size passed to ERR_error_string_n, so the message can never overrun the
    // buffer.
    char m_message[256];
};

// Maps OpenSSL error values to codes by (library, reason).  One per
// process, built on first use.
class OpensslErrorHandler {
public:
    // Every OpensslException construction calls this, and the first call builds the table.
    // Building it may queue OpenSSL errors, which is why the constructor empties the queue again
    // after process.
    static const OpensslErrorHandler& instance();
    // Looks up the error value's library in m_errors, then its reason under that library; the
    // result becomes OpensslException::errorCode().
    zv_pc_error_code process(unsigned long err) const;

private:
    // Private, so the table is reached through instance(); this constructor fills m_errors.
    OpensslErrorHandler();
    // The outer key is the library number of an error value and the inner key is its reason. When
    // both keys are present, the code for err is m_errors[ERR_GET_LIB(err)][ERR_GET_REASON(err)].
    std::map<int, std::map<unsigned long, zv_pc_error_code>> m_errors;
};

// Throws the verification class for an X509_V_ERR_* value; any value
// without a class of its own gives CertificateVerificationException.
[[noreturn]] void processX509Error(int error);

#endif // PKI_EXCEPTION_H
