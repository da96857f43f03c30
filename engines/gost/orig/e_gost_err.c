/*
 * The GOST error library.  OpenSSL 3.0 keeps no function codes in error
 * values: the function code of a report becomes the entry's function text,
 * and only the reason texts are registered.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "e_gost_err.h"

/* The library number is taken once per process, by the first thread that
 * needs it (the software token raises GOST errors without the engine). */
static int GOST_lib_error_code = 0;
/* ERR_GOST_lib passes this guard to CRYPTO_THREAD_run_once, so take_lib_code runs at most once per
   process and every later caller reads the stored number. */
static CRYPTO_ONCE GOST_lib_once = CRYPTO_ONCE_STATIC_INIT;
/* A value of 1 means the reason texts are not registered. Loading clears it and unloading sets it
   back, so load and unload each act once per cycle. */
static int GOST_error_init = 1;

/* Indexed by function code - 100. */
static const char *const GOST_str_functs[] = {
    "DECODE_GOST_ALGOR_PARAMS",
    "ENCODE_GOST_ALGOR_PARAMS",
    "FILL_GOST_EC_PARAMS",
    "GET_ENCRYPTION_PARAMS",
    "GOST89_GET_ASN1_PARAMETERS",
    "GOST89_SET_ASN1_PARAMETERS",
    "GOST_CIPHER_CTL",
    "GOST_EC_COMPUTE_PUBLIC",
    "GOST_EC_KEYGEN",
    "GOST_EC_SIGN",
    "GOST_EC_VERIFY",
    "GOST_IMIT_CTRL",
    "GOST_IMIT_FINAL",
    "GOST_IMIT_UPDATE",
    "PARAM_COPY_GOST_EC",
    "PKEY_GOST01_PARAMGEN",
    "PKEY_GOST12_PARAMGEN",
    "PKEY_GOST_CTRL",
    "PKEY_GOST_ECCP_DECRYPT",
    "PKEY_GOST_ECCP_ENCRYPT",
    "PKEY_GOST_EC_CTRL_STR_256",
    "PKEY_GOST_EC_CTRL_STR_512",
    "PKEY_GOST_EC_DERIVE",
    "PKEY_GOST_MAC_CTRL",
    "PKEY_GOST_MAC_CTRL_STR",
    "PKEY_GOST_MAC_KEYGEN",
    "PRINT_GOST_EC_PUB",
    "PRIV_DECODE_GOST",
    "PUB_DECODE_GOST_EC",
    "PUB_ENCODE_GOST_EC",
    "UNPACK_CP_SIGNATURE",
    "VKO_COMPUTE_KEY",
    "PKEY_GOST_MAC_SIGNCTX_INIT",
};

/* Packs a reason code with library 0 and function 0. ERR_load_strings fills in the real library
   number when the table is registered. */
#define R(code, text) {ERR_PACK(0, 0, (code)), (text)}

/* The library number is added by ERR_load_strings. */
static ERR_STRING_DATA GOST_str_reasons[] = {
    R(GOST_R_BAD_KEY_PARAMETERS_FORMAT, "bad key parameters format"),
    R(GOST_R_BAD_PKEY_PARAMETERS_FORMAT, "bad pkey parameters format"),
    R(GOST_R_CANNOT_PACK_EPHEMERAL_KEY, "cannot pack ephemeral key"),
    R(GOST_R_CTRL_CALL_FAILED, "ctrl call failed"),
    R(GOST_R_ERROR_COMPUTING_SHARED_KEY, "error computing shared key"),
    R(GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO,
      "error parsing key transport info"),
    R(GOST_R_ERROR_POINT_MUL, "error point mul"),
    R(GOST_R_INCOMPATIBLE_ALGORITHMS, "incompatible algorithms"),
    R(GOST_R_INCOMPATIBLE_PEER_KEY, "incompatible peer key"),
    R(GOST_R_INVALID_CIPHER_PARAMS, "invalid cipher params"),
    R(GOST_R_INVALID_CIPHER_PARAM_OID, "invalid cipher param oid"),
    R(GOST_R_INVALID_DIGEST_TYPE, "invalid digest type"),
    R(GOST_R_INVALID_IV_LENGTH, "invalid iv length"),
    R(GOST_R_INVALID_MAC_KEY_LENGTH, "invalid mac key length"),
    R(GOST_R_INVALID_PARAMSET, "invalid paramset"),
    R(GOST_R_KEY_IS_NOT_INITIALIZED, "key is not initialized"),
    R(GOST_R_KEY_PARAMETERS_MISSING, "key parameters missing"),
    R(GOST_R_MAC_KEY_NOT_SET, "mac key not set"),
    R(GOST_R_NO_PARAMETERS_SET, "no parameters set"),
    R(GOST_R_NO_PEER_KEY, "no peer key"),
    R(GOST_R_NO_PRIVATE_PART_OF_NON_EPHEMERAL_KEYPAIR,
      "no private part of non ephemeral keypair"),
    R(GOST_R_PUBLIC_KEY_UNDEFINED, "public key undefined"),
    R(GOST_R_RNG_ERROR, "rng error"),
    R(GOST_R_SIGNATURE_MISMATCH, "signature mismatch"),
    R(GOST_R_SIGNATURE_PARTS_GREATER_THAN_Q, "signature parts greater than q"),
    R(GOST_R_UKM_NOT_SET, "ukm not set"),
    R(GOST_R_UNSUPPORTED_CIPHER_CTL_COMMAND, "unsupported cipher ctl command"),
    R(GOST_R_UNSUPPORTED_PARAMETER_SET, "unsupported parameter set"),
    /* Each of these two codes is raised with two meanings. */
    R(GOST_R_INVALID_MAC_KEY_SIZE, "invalid mac key size or wrong key type"),
    R(GOST_R_INVALID_MAC_SIZE, "invalid mac size or error parsing cipher nid"),
    R(GOST_R_INVALID_MAC_PARAMS, "invalid mac params"),
    {0, NULL}
};

/* Each call to ERR_get_next_error_library hands out a new number. Running this only through the
   once guard keeps every GOST error under a single library. */
static void take_lib_code(void)
{
    GOST_lib_error_code = ERR_get_next_error_library();
}

/* Returns 0 when the once guard fails; errors are then raised and texts loaded under library 0. */
int ERR_GOST_lib(void)
{
    if (!CRYPTO_THREAD_run_once(&GOST_lib_once, take_lib_code))
        return 0;
    return GOST_lib_error_code;
}

int ERR_load_GOST_strings(void)
{
    /* The library number is taken before the guard test, so even a repeated call, which returns 0,
       leaves the number assigned. */
    int lib = ERR_GOST_lib();

    if (!GOST_error_init)
        return 0;
    GOST_error_init = 0;
    /* The table's null terminator ends registration. The result of ERR_load_strings is not
       checked, so the first call reports 1 either way. */
    ERR_load_strings(lib, GOST_str_reasons);
    return 1;
}

int ERR_unload_GOST_strings(void)
{
    /* Reads the stored number directly rather than through ERR_GOST_lib. By the time the flag is
       0, a load has already set that number. This always returns 1. */
    if (!GOST_error_init) {
        ERR_unload_strings(GOST_lib_error_code, GOST_str_reasons);
        GOST_error_init = 1;
    }
    return 1;
}

void ERR_GOST_error(int function, int reason, const char *file, int line)
{
    int lib = ERR_GOST_lib();
    /* The bound follows the table's length (33 names, codes 100 to 132), so a code outside that
       range leaves the function text NULL instead of reading past the array. */
    int nfuncts = (int)(sizeof(GOST_str_functs) / sizeof(GOST_str_functs[0]));
    const char *func = NULL;

    /* Example: GOST_F_PRIV_DECODE_GOST is 127 and maps to index 27, "PRIV_DECODE_GOST". */
    if (function >= 100 && function < 100 + nfuncts)
        func = GOST_str_functs[function - 100];
    /* ERR_new must open the entry first; ERR_set_debug and ERR_set_error then fill that same entry
       with the call site, function text, library and reason, with no extra data string. */
    ERR_new();
    ERR_set_debug(file, line, func);
    ERR_set_error(lib, reason, NULL);
}
