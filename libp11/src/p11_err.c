/* Error library of the token access library. */
#include "p11_err.h"

#include <openssl/crypto.h>

/* Library number for every error this library queues, set once per process. */
static int gLibNumber;
static CRYPTO_ONCE gLibOnce = CRYPTO_ONCE_STATIC_INIT;
static CRYPTO_ONCE gStringsOnce = CRYPTO_ONCE_STATIC_INIT;

static void take_lib_number(void)
{
    gLibNumber = ERR_get_next_error_library();
}

int get_libp11_lib_error_code(void)
{
    /* If the one-time setup cannot run, 0 is returned as the library number. */
    if (!CRYPTO_THREAD_run_once(&gLibOnce, take_lib_number))
        return 0;
    return gLibNumber;
}

/*
 * Names of the operations, shown as the function of an error entry.  Codes
 * without a name of their own show as their number.
 */
static const char *const gFunctionNames[] = {
    [1] = "PKCS11_CTX_load",
    [2] = "PKCS11_enum_slots",
    [3] = "PKCS11_check_token",
    [4] = "PKCS11_open_session",
    [5] = "PKCS11_login",
    [6] = "PKCS11_enum_keys",
    [7] = "PKCS11_get_key",
    [8] = "PKCS11_rsa_decrypt",
    [9] = "PKCS11_rsa_encrypt",
    [10] = "PKCS11_rsa_sign",
    [11] = "PKCS11_rsa_verify",
    [12] = "PKCS11_enum_certs",
    [13] = "PKCS11_init_token",
    [14] = "PKCS11_init_pin",
    [15] = "PKCS11_logout",
    [16] = "PKCS11_store_private_key",
    [17] = "PKCS11_generate_key",
    [18] = "PKCS11_store_public_key",
    [19] = "PKCS11_store_certificate",
    [20] = "20", [21] = "21",
    [22] = "PKCS11_change_pin",
    [23] = "PKCS11_get_session_info",
    [24] = "24",
    [25] = "PKCS11_delete_key",
    [26] = "26", [27] = "27", [28] = "28", [29] = "29", [30] = "30", [31] = "31",
    [32] = "pkey_gost01_cp_sign",
    [33] = "PKCS11_VKO_compute_key",
    [34] = "PKCS11_key_wrap",
    [35] = "35",
    [36] = "PKCS11_key_unwrap",
    [37] = "37",
    [38] = "PKCS11_symmetric_encrypt",
    [39] = "PKCS11_symmetric_decrypt",
    [40] = "PKCS11_find_secret_key_by_label",
    [41] = "PKCS11_generate_gost_symmetric_key",
    [42] = "PKCS11_delete_symmetric_key",
    [43] = "PKCS11_import_symmetric_key",
    [44] = "PKCS11_digest_init",
    [45] = "PKCS11_digest_update",
    [46] = "PKCS11_digest_final",
    [47] = "47",
    [48] = "PKCS11_format_token",
    [49] = "PKCS11_get_journal",
    [50] = "PKCS11_change_pin2",
    [51] = "PKCS11_find_key_by_id",
    [52] = "52", [53] = "53", [54] = "54", [55] = "55", [56] = "56",
    [57] = "PKCS11_wait_for_slot_event",
    [58] = "58",
};

static const char *function_name(int function)
{
    /* Codes outside the table, and index 0, which has no entry, all show as "PKCS11". */
    if (function > 0 && (size_t)function < sizeof(gFunctionNames) / sizeof(gFunctionNames[0])
        && gFunctionNames[function] != NULL)
        return gFunctionNames[function];
    return "PKCS11";
}

/* Packs only the reason, with library and function 0. ERR_load_strings fills in the library. */
#define R(reason, text) {ERR_PACK(0, 0, (reason)), (text)}

/* The library's name; its code is the library number alone. */
static ERR_STRING_DATA gLibName[] = {
    {0, "PKCS11 library"},
    {0, NULL}
};

/* Reasons; ERR_load_strings stamps the library number into each code. */
static ERR_STRING_DATA gReasons[] = {
    R(PKCS11_LOAD_MODULE_ERROR, "Unable to load PKCS#11 module"),
    R(PKCS11_MODULE_LOADED_ERROR, "Already loaded module for PKCS11 context"),
    R(PKCS11_SYMBOL_NOT_FOUND_ERROR, "Symbol not found in PKCS#11 module"),
    R(PKCS11_NOT_SUPPORTED, "Not supported"),
    R(PKCS11_NO_SESSION, "No session open"),
    R(PKCS11_ERR_NO_MEMORY, "Insufficient memory"),
    R(PKCS11_KEYID_ERR, "Unable get key ID or key has no ID"),
    R(PKCS11_MULTIPLE_KEYS, "Multiple keys have the same ID"),
    R(PKCS11_KEY_NOT_FOUND, "Key not found in cache"),
    R(PKCS11_MULTIPLE_CERTS, "Multiple certificates have the same hash"),
    R(PKCS11_CERT_NOT_FOUND, "Certificate not found in cache"),
    R(CKR_CANCEL, "Cancel"),
    R(CKR_HOST_MEMORY, "Host memory error"),
    R(CKR_SLOT_ID_INVALID, "Invalid slot ID"),
    R(CKR_GENERAL_ERROR, "General Error"),
    R(CKR_FUNCTION_FAILED, "Function failed"),
    R(CKR_ARGUMENTS_BAD, "Invalid arguments"),
    R(CKR_NO_EVENT, "No event"),
    R(CKR_NEED_TO_CREATE_THREADS, "Need to create threads"),
    R(CKR_CANT_LOCK, "Cannott lock"),
    R(CKR_ATTRIBUTE_READ_ONLY, "Attribute read only"),
    R(CKR_ATTRIBUTE_SENSITIVE, "Attribute sensitive"),
    R(CKR_ATTRIBUTE_TYPE_INVALID, "Attribute type invalid"),
    R(CKR_ATTRIBUTE_VALUE_INVALID, "Attribute value invalid"),
    R(CKR_DATA_INVALID, "Data invalid"),
    R(CKR_DATA_LEN_RANGE, "Data len range"),
    R(CKR_DEVICE_ERROR, "Device error"),
    R(CKR_DEVICE_MEMORY, "Device memory"),
    R(CKR_DEVICE_REMOVED, "Device removed"),
    R(CKR_ENCRYPTED_DATA_INVALID, "Encrypted data invalid"),
    R(CKR_ENCRYPTED_DATA_LEN_RANGE, "Encrypted data len range"),
    R(CKR_FUNCTION_CANCELED, "Function canceled"),
    R(CKR_FUNCTION_NOT_PARALLEL, "Function not parallel"),
    R(CKR_FUNCTION_NOT_SUPPORTED, "Function not supported"),
    R(CKR_KEY_HANDLE_INVALID, "Key handle invalid"),
    R(CKR_KEY_SIZE_RANGE, "Key size range"),
    R(CKR_KEY_TYPE_INCONSISTENT, "Key type inconsistent"),
    R(CKR_KEY_NOT_NEEDED, "Key not needed"),
    R(CKR_KEY_CHANGED, "Key changed"),
    R(CKR_KEY_NEEDED, "Key needed"),
    R(CKR_KEY_INDIGESTIBLE, "Key indigestible"),
    R(CKR_KEY_FUNCTION_NOT_PERMITTED, "Key function not permitted"),
    R(CKR_KEY_NOT_WRAPPABLE, "Key not wrappable"),
    R(CKR_KEY_UNEXTRACTABLE, "Key unextractable"),
    R(CKR_MECHANISM_INVALID, "Mechanism invalid"),
    R(CKR_MECHANISM_PARAM_INVALID, "Mechanism param invalid"),
    R(CKR_OBJECT_HANDLE_INVALID, "Object handle invalid"),
    R(CKR_OPERATION_ACTIVE, "Operation active"),
    R(CKR_OPERATION_NOT_INITIALIZED, "Operation not initialized"),
    R(CKR_PIN_INCORRECT, "PIN incorrect"),
    R(CKR_PIN_INVALID, "PIN invalid"),
    R(CKR_PIN_LEN_RANGE, "Invalid PIN length"),
    R(CKR_PIN_EXPIRED, "PIN expired"),
    R(CKR_PIN_LOCKED, "PIN locked"),
    R(CKR_SESSION_CLOSED, "Session closed"),
    R(CKR_SESSION_COUNT, "Session count"),
    R(CKR_SESSION_HANDLE_INVALID, "Session handle invalid"),
    R(CKR_SESSION_PARALLEL_NOT_SUPPORTED, "Session parallel not supported"),
    R(CKR_SESSION_READ_ONLY, "Session read only"),
    R(CKR_SESSION_EXISTS, "Session exists"),
    R(CKR_SESSION_READ_ONLY_EXISTS, "Read-only session exists"),
    R(CKR_SESSION_READ_WRITE_SO_EXISTS, "Read/write SO session exists"),
    R(CKR_SIGNATURE_INVALID, "Signature invalid"),
    R(CKR_SIGNATURE_LEN_RANGE, "Signature len range"),
    R(CKR_TEMPLATE_INCOMPLETE, "Incomplete template"),
    R(CKR_TEMPLATE_INCONSISTENT, "Inconsistent template"),
    R(CKR_TOKEN_NOT_PRESENT, "No PKCS#11 token present"),
    R(CKR_TOKEN_NOT_RECOGNIZED, "PKCS#11 token not recognized"),
    R(CKR_TOKEN_WRITE_PROTECTED, "Token write protected"),
    R(CKR_UNWRAPPING_KEY_HANDLE_INVALID, "Unwrapping key handle invalid"),
    R(CKR_UNWRAPPING_KEY_SIZE_RANGE, "Unwrapping key size range"),
    R(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, "Unwrapping key type inconsistent"),
    R(CKR_USER_ALREADY_LOGGED_IN, "User already logged in"),
    R(CKR_USER_NOT_LOGGED_IN, "User not logged in"),
    R(CKR_USER_PIN_NOT_INITIALIZED, "User pin not initialized"),
    R(CKR_USER_TYPE_INVALID, "User type invalid"),
    R(CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "User another is already logged in"),
    R(CKR_USER_TOO_MANY_TYPES, "User too many types"),
    R(CKR_WRAPPED_KEY_INVALID, "Wrapped key invalid"),
    R(CKR_WRAPPED_KEY_LEN_RANGE, "Wrapped key len range"),
    R(CKR_WRAPPING_KEY_HANDLE_INVALID, "Wrapping key handle invalid"),
    R(CKR_WRAPPING_KEY_SIZE_RANGE, "Wrapping key size range"),
    R(CKR_WRAPPING_KEY_TYPE_INCONSISTENT, "Wrapping key type inconsistent"),
    R(CKR_RANDOM_SEED_NOT_SUPPORTED, "Random seed not supported"),
    R(CKR_RANDOM_NO_RNG, "Random no rng"),
    R(CKR_DOMAIN_PARAMS_INVALID, "Domain params invalid"),
    R(CKR_BUFFER_TOO_SMALL, "Buffer too small"),
    R(CKR_SAVED_STATE_INVALID, "Saved state invalid"),
    R(CKR_INFORMATION_SENSITIVE, "Information sensitive"),
    R(CKR_STATE_UNSAVEABLE, "State unsaveable"),
    R(CKR_CRYPTOKI_NOT_INITIALIZED, "Cryptoki not initialized"),
    R(CKR_CRYPTOKI_ALREADY_INITIALIZED, "Cryptoki already initialized"),
    R(CKR_MUTEX_BAD, "Mutex bad"),
    R(CKR_MUTEX_NOT_LOCKED, "Mutex not locked"),
    {0, NULL}
};

#undef R

static void load_strings(void)
{
    /* Taking the library number here also runs its one-time setup, when it has not run yet. */
    int lib = get_libp11_lib_error_code();

    ERR_load_strings(lib, gReasons);
    /* The name entry must carry the library number with reason 0, and is loaded under library 0 so
       that code stays unchanged. */
    gLibName[0].error = ERR_PACK(lib, 0, 0);
    ERR_load_strings(0, gLibName);
}

int ERR_load_PKCS11_strings(void)
{
    /* Strings are loaded once per process. Every call returns the library number, or 0 when the
       one-time setup fails. */
    if (!CRYPTO_THREAD_run_once(&gStringsOnce, load_strings))
        return 0;
    return get_libp11_lib_error_code();
}

void ERR_libp11_error(int function, int reason, const char *file, int line)
{
    /* Starts a new entry, records file, line and operation name, then sets library and reason with
       no extra text. */
    ERR_new();
    ERR_set_debug(file, line, function_name(function));
    ERR_set_error(get_libp11_lib_error_code(), reason, NULL);
}

unsigned long pkcs11_map_error(CK_RV rv)
{
    /* OpenSSL keeps reasons in 23 bits; every code the standard defines
     * fits in 12. */
    if (rv <= 0xFFF)
        return (unsigned long)rv;
    /* Vendor codes keep their offset. Example: CKR_ZV_VENDOR_FIRST + 3 becomes
       PKCS11_VENDOR_REASON_FIRST + 3. */
    if (rv >= CKR_ZV_VENDOR_FIRST && rv < CKR_ZV_VENDOR_FIRST + CKR_ZV_VENDOR_COUNT)
        return PKCS11_VENDOR_REASON_FIRST + (unsigned long)(rv - CKR_ZV_VENDOR_FIRST);
    /* Any other code out of range is queued as CKR_GENERAL_ERROR, so its own value is lost. */
    return CKR_GENERAL_ERROR;
}
