/* The ZVGE error library: its number, texts and reporting function. */
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "err.h"

/* The library number is taken once per process, by the first thread that
 * needs it; the texts are loaded and unloaded while binding and destroying
 * the engine, under the engine's binding lock. */
static int zvge_lib_code;
/* Makes sure take_lib_code runs only once. Each call to ERR_get_next_error_library hands out a new
   number, and texts loaded under one number would not match errors raised under another. */
static CRYPTO_ONCE zvge_lib_once = CRYPTO_ONCE_STATIC_INIT;
/* Stays 1 while the reason texts are not in OpenSSL's table. Loading clears it and unloading sets
   it again, so repeated binds or destroys load and unload the texts at most once each, in turn. */
static int zvge_texts_pending = 1;

/* OpenSSL 3.0 keeps no function codes: the name travels with each entry. */
static const struct {
    /* Matched against the function argument of ERR_ZVGE_error. The error then carries name as its
       function in the debug data. */
    int code;
    const char *name;
} zvge_functions[] = {
    {ZVGE_F_GET_ATTR, "get_attr"},
    {ZVGE_F_GET_PARAMSET_NID, "get_paramset_nid"},
    {ZVGE_F_INIT_KEY, "init_key"},
    {ZVGE_F_SIGN, "sign"},
    {ZVGE_F_DERIVE, "derive"},
    {ZVGE_F_UNWRAP, "unwrap"},
    {ZVGE_F_DIGEST_INIT, "digest_init"},
    {ZVGE_F_DIGEST_UPDATE, "digest_update"},
    {ZVGE_F_DIGEST_FINAL, "digest_final"},
};

/* Each reason number goes straight into ERR_PACK. A text only shows when its number matches the
   reason passed to ERR_ZVGE_error. */
static const struct {
    int reason;
    const char *text;
} zvge_reason_texts[] = {
    {101, "pkcs11 arguments bad"},
    {102, "pkcs11 attribute read only"},
    {103, "pkcs11 attribute sensitive"},
    {104, "pkcs11 attribute type invalid"},
    {105, "pkcs11 attribute value invalid"},
    {106, "pkcs11 buffer too small"},
    {107, "pkcs11 cancel"},
    {108, "pkcs11 cant lock"},
    {109, "pkcs11 cryptoki already initialized"},
    {110, "pkcs11 cryptoki not initialized"},
    {111, "pkcs11 data invalid"},
    {112, "pkcs11 data len range"},
    {113, "pkcs11 device error"},
    {114, "pkcs11 device memory"},
    {115, "pkcs11 device removed"},
    {116, "pkcs11 domain params invalid"},
    {117, "pkcs11 encrypted data invalid"},
    {118, "pkcs11 encrypted data len range"},
    {119, "unknown oid"},
    {120, "pkcs11 function canceled"},
    {121, "pkcs11 function failed"},
    {122, "pkcs11 function not parallel"},
    {123, "pkcs11 function not supported"},
    {124, "pkcs11 function rejected"},
    {125, "pkcs11 general error"},
    {126, "pkcs11 host memory"},
    {127, "pkcs11 information sensitive"},
    {128, "pkcs11 key changed"},
    {129, "pkcs11 key function not permitted"},
    {130, "pkcs11 key handle invalid"},
    {131, "pkcs11 key indigestible"},
    {132, "pkcs11 key needed"},
    {133, "pkcs11 key not needed"},
    {134, "pkcs11 key not wrappable"},
    {135, "pkcs11 key size range"},
    {136, "pkcs11 key type inconsistent"},
    {137, "pkcs11 key unextractable"},
    {138, "pkcs11 mechanism invalid"},
    {139, "pkcs11 mechanism param invalid"},
    {140, "pkcs11 mutex bad"},
    {141, "pkcs11 mutex not locked"},
    {142, "pkcs11 need to create threads"},
    {143, "pkcs11 new pin mode"},
    {144, "pkcs11 next otp"},
    {145, "pkcs11 no event"},
    {146, "pkcs11 object handle invalid"},
    {147, "pkcs11 ok"},
    {148, "pkcs11 operation active"},
    {149, "pkcs11 operation not initialized"},
    {150, "pkcs11 pin expired"},
    {151, "pkcs11 pin incorrect"},
    {152, "pkcs11 pin invalid"},
    {153, "pkcs11 pin len range"},
    {154, "pkcs11 pin locked"},
    {155, "pkcs11 random no rng"},
    {156, "pkcs11 random seed not supported"},
    {157, "pkcs11 saved state invalid"},
    {158, "pkcs11 session closed"},
    {159, "pkcs11 session count"},
    {160, "pkcs11 session exists"},
    {161, "pkcs11 session handle invalid"},
    {162, "pkcs11 session parallel not supported"},
    {163, "pkcs11 session read only"},
    {164, "pkcs11 session read only exists"},
    {165, "pkcs11 session read write so exists"},
    {166, "pkcs11 signature invalid"},
    {167, "pkcs11 signature len range"},
    {168, "pkcs11 slot id invalid"},
    {169, "pkcs11 state unsaveable"},
    {170, "pkcs11 template incomplete"},
    {171, "pkcs11 template inconsistent"},
    {172, "pkcs11 token not present"},
    {173, "pkcs11 token not recognized"},
    {174, "pkcs11 token write protected"},
    {175, "pkcs11 unwrapping key handle invalid"},
    {176, "pkcs11 unwrapping key size range"},
    {177, "pkcs11 unwrapping key type inconsistent"},
    {178, "pkcs11 user already logged in"},
    {179, "pkcs11 user another already logged in"},
    {180, "pkcs11 user not logged in"},
    {181, "pkcs11 user pin not initialized"},
    {182, "pkcs11 user too many types"},
    {183, "pkcs11 user type invalid"},
    {184, "pkcs11 wrapped key invalid"},
    {185, "pkcs11 wrapped key len range"},
    {186, "pkcs11 wrapping key handle invalid"},
    {187, "pkcs11 wrapping key size range"},
    {188, "pkcs11 wrapping key type inconsistent"},
    {189, "wrong big number"},
    {190, "unknown key type"},
    {191, "unable to find any session"},
};

/* Has one entry per reason text plus a closing entry, with error 0 and string NULL, that marks the
   end for ERR_load_strings. It is filled at load time, because the packed codes need the library
   number, which is known only at run time. */
static ERR_STRING_DATA zvge_str_reasons[sizeof(zvge_reason_texts) / sizeof(zvge_reason_texts[0]) + 1];

static void take_lib_code(void)
{
    zvge_lib_code = ERR_get_next_error_library();
}

int get_ZVGE_lib_error_code(void)
{
    /* Returns 0 when the once-call fails, so callers then use 0 as the library number. */
    if (!CRYPTO_THREAD_run_once(&zvge_lib_once, take_lib_code))
        return 0;
    return zvge_lib_code;
}

/* Searches the table in order. An unknown code falls back to "zvgost", so every error raised here
   has a function name in its debug data. */
static const char *zvge_function_name(int function)
{
    for (size_t i = 0; i < sizeof(zvge_functions) / sizeof(zvge_functions[0]); i++)
        if (zvge_functions[i].code == function)
            return zvge_functions[i].name;
    return "zvgost";
}

int ERR_load_ZVGE_strings(void)
{
    /* Taking the number first means the packed codes and the ERR_load_strings call use the same
       library. */
    int lib = get_ZVGE_lib_error_code();

    if (zvge_texts_pending) {
        size_t n = sizeof(zvge_reason_texts) / sizeof(zvge_reason_texts[0]);
        for (size_t i = 0; i < n; i++) {
            /* With function 0, the entry for reason 151 gets the packed code for this library and
               reason 151, matching what ERR_set_error records in ERR_ZVGE_error. */
            zvge_str_reasons[i].error = ERR_PACK(lib, 0, zvge_reason_texts[i].reason);
            zvge_str_reasons[i].string = zvge_reason_texts[i].text;
        }
        /* Closing entry that ends the table for ERR_load_strings. */
        zvge_str_reasons[n].error = 0;
        zvge_str_reasons[n].string = NULL;
        ERR_load_strings(lib, zvge_str_reasons);
        zvge_texts_pending = 0;
    }
    return 1;
}

int ERR_unload_ZVGE_strings(void)
{
    if (!zvge_texts_pending) {
        /* Uses zvge_lib_code directly, since this branch runs only after a load has already set it
           through get_ZVGE_lib_error_code. */
        ERR_unload_strings(zvge_lib_code, zvge_str_reasons);
        zvge_texts_pending = 1;
    }
    return 1;
}

void ERR_ZVGE_error(int function, int reason, const char *file, int line)
{
    int lib = get_ZVGE_lib_error_code();

    /* The order matters: ERR_new opens a new error record, ERR_set_debug attaches the file, line
       and function name, and ERR_set_error then sets the library and reason. The NULL format adds
       no extra text. */
    ERR_new();
    ERR_set_debug(file, line, zvge_function_name(function));
    ERR_set_error(lib, reason, NULL);
}
