// The GOST error library on OpenSSL 3.0: one library number, reason texts
// that print, the reporting function's name kept with each entry.
#include <gtest/gtest.h>

#include <string>

#include <openssl/err.h>

#include "e_gost_err.h"

namespace {

TEST(GostErrors, NumberTextsAndFunctionNames)
{
    ERR_clear_error();
    // An error raised before the texts are loaded gets the library number
    // that stays after loading.
    GOSTerr(GOST_F_GOST_IMIT_UPDATE, GOST_R_MAC_KEY_NOT_SET);
    unsigned long early = ERR_get_error();
    int lib = ERR_GOST_lib();
    EXPECT_GT(lib, 0);
    EXPECT_EQ(lib, ERR_GET_LIB(early));

    ERR_load_GOST_strings();
    EXPECT_EQ(0, ERR_load_GOST_strings()) << "texts are registered once";
    EXPECT_EQ(lib, ERR_GOST_lib());

    struct { int function; int reason; const char *func; const char *text; } rows[] = {
        {GOST_F_GOST_IMIT_UPDATE, GOST_R_MAC_KEY_NOT_SET, "GOST_IMIT_UPDATE", "mac key not set"},
        {GOST_F_GOST89_GET_ASN1_PARAMETERS, GOST_R_INVALID_IV_LENGTH,
         "GOST89_GET_ASN1_PARAMETERS", "invalid iv length"},
        {GOST_F_GET_ENCRYPTION_PARAMS, GOST_R_INVALID_CIPHER_PARAM_OID,
         "GET_ENCRYPTION_PARAMS", "invalid cipher param oid"},
        {GOST_F_GOST_CIPHER_CTL, GOST_R_RNG_ERROR, "GOST_CIPHER_CTL", "rng error"},
        {GOST_F_PKEY_GOST_MAC_SIGNCTX_INIT, GOST_R_INVALID_MAC_PARAMS,
         "PKEY_GOST_MAC_SIGNCTX_INIT", "invalid mac params"},
        {GOST_F_DECODE_GOST_ALGOR_PARAMS, GOST_R_BAD_KEY_PARAMETERS_FORMAT,
         "DECODE_GOST_ALGOR_PARAMS", "bad key parameters format"},
        // Two meanings share one code; the text names both.
        {GOST_F_GOST_IMIT_CTRL, GOST_R_INVALID_MAC_KEY_SIZE, "GOST_IMIT_CTRL",
         "invalid mac key size or wrong key type"},
        {GOST_F_GOST_IMIT_CTRL, GOST_R_INVALID_MAC_SIZE, "GOST_IMIT_CTRL",
         "invalid mac size or error parsing cipher nid"},
        // OpenSSL's common reasons keep their own texts.
        {GOST_F_GOST89_SET_ASN1_PARAMETERS, ERR_R_MALLOC_FAILURE,
         "GOST89_SET_ASN1_PARAMETERS", "malloc failure"},
    };
    for (const auto &r : rows) {
        ERR_clear_error();
        GOSTerr(r.function, r.reason);
        const char *file = nullptr, *func = nullptr;
        int line = 0;
        unsigned long e = ERR_get_error_all(&file, &line, &func, nullptr, nullptr);
        EXPECT_EQ(lib, ERR_GET_LIB(e)) << r.text;
        EXPECT_EQ(r.reason & ERR_REASON_MASK, ERR_GET_REASON(e)) << r.text;
        EXPECT_STREQ(r.text, ERR_reason_error_string(e));
        EXPECT_STREQ(r.func, func);
        EXPECT_NE(std::string::npos, std::string(file ? file : "").find("gost_err_test"));
        EXPECT_GT(line, 0);
    }
    // An unknown function code still reports, without a function name.
    ERR_clear_error();
    GOSTerr(9999, GOST_R_NO_PEER_KEY);
    const char *func = nullptr;
    unsigned long e = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
    EXPECT_STREQ("no peer key", ERR_reason_error_string(e));
    EXPECT_STREQ("", func ? func : "");

    // Unloading removes the texts; loading again restores them.
    EXPECT_EQ(1, ERR_unload_GOST_strings());
    EXPECT_EQ(nullptr, ERR_reason_error_string(ERR_PACK(lib, 0, GOST_R_NO_PEER_KEY)));
    EXPECT_EQ(1, ERR_load_GOST_strings());
    EXPECT_STREQ("no peer key", ERR_reason_error_string(ERR_PACK(lib, 0, GOST_R_NO_PEER_KEY)));
}

}  // namespace
