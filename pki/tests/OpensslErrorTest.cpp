/*
 * Tests how OpensslException turns the OpenSSL error queue into the plug-in's error codes. A table
 * of library and reason pairs, each raised alone, must give the code listed, and every
 * construction must leave the queue empty. Further cases check that the oldest of several entries
 * decides both the code and what(), that an empty queue gives the generic code with the text of a
 * zero error value, and that an exception built from a given value also clears the queue and keeps
 * its message when thrown through Boost.
 */
#include "pki/Exception.h"

#include "engines/gost/err.h"
#include "engines/gost/orig/e_gost_err.h"
#include "libp11/src/p11_err.h"

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

TEST(OpensslException, MapsQueuedEntriesByLibraryAndReason)
{
    // The token, ZVGE and GOST libraries only get their numbers at run time, so each row holds a
    // function that is called when raising; fixed wraps a compile-time library in that same form.
    const auto token = [] { return get_libp11_lib_error_code(); };
    const auto zvge = [] { return get_ZVGE_lib_error_code(); };
    const auto gost = [] { return ERR_GOST_lib(); };
    const auto fixed = [](int lib) { return [lib] { return lib; }; };
    const struct {
        const char* name;
        std::function<int()> library;
        int reason;
        int code;
    } cases[] = {
        {"token: key not found", token, 0x40b, 20},
        {"token: cannot load module", token, 0x401, 14},
        {"token: CKR_PIN_INCORRECT", token, 0xa0, 17},
        {"token: CKR_SESSION_HANDLE_INVALID", token, 0xb3, 24},
        {"token: third vendor code", token, 0x411, 167},
        {"token: own reason without a row", token, 0x404, 1},
        {"token: PKCS#11 value without a row", token, 0x150, 1},
        {"ZVGE: user another already logged in", zvge, 0xb3, 154},
        {"ZVGE: pin locked", zvge, 0x9a, 18},
        {"ZVGE: no session", zvge, ZVGE_R_NO_SESSION, 136},
        {"ZVGE: key changed has no row", zvge, 0x80, 1},
        {"GOST: every reason", gost, 100, 1},
        {"PEM: bad base64 decode", fixed(ERR_LIB_PEM), PEM_R_BAD_BASE64_DECODE, 32},
        {"PEM: other reason", fixed(ERR_LIB_PEM), PEM_R_NO_START_LINE, 34},
        {"ASN1: any reason", fixed(ERR_LIB_ASN1), ASN1_R_WRONG_TAG, 33},
        {"X509: key values mismatch", fixed(ERR_LIB_X509), X509_R_KEY_VALUES_MISMATCH, 20},
        {"X509: other reason", fixed(ERR_LIB_X509), X509_R_CERT_ALREADY_IN_HASH_TABLE, 1},
        {"EVP: invalid key length", fixed(ERR_LIB_EVP), EVP_R_INVALID_KEY_LENGTH, 94},
        {"CMS: certificate already present", fixed(ERR_LIB_CMS),
         CMS_R_CERTIFICATE_ALREADY_PRESENT, 91},
        {"system: ENOENT", fixed(ERR_LIB_SYS), ENOENT, 1},
    };
    for (const auto& c : cases) {
        ERR_clear_error();
        // Clearing first means the exception sees only this row's entry, and the assert confirms
        // the raise really queued something.
        ERR_raise(c.library(), c.reason);
        ASSERT_NE(ERR_peek_error(), 0u) << c.name;
        const OpensslException e;
        EXPECT_EQ(e.errorCode(), c.code) << c.name;
        // Construction itself drains the queue.
        EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
    }
}

TEST(OpensslException, TakesTheOldestEntryAndEmptiesTheQueue)
{
    ERR_clear_error();
    ERR_raise(ERR_LIB_PEM, PEM_R_BAD_BASE64_DECODE);
    const unsigned long oldest = ERR_peek_error();
    // The later entries would map to other codes by the table (20 and 33), so getting the PEM code
    // proves that the oldest entry is the one taken.
    ERR_raise(get_libp11_lib_error_code(), 0x40b);
    ERR_raise(ERR_LIB_ASN1, ASN1_R_WRONG_TAG);

    const OpensslException e;
    EXPECT_EQ(e.errorCode(), ZV_PC_BASE64_DECODE_FAILED);
    char text[256];
    ERR_error_string_n(oldest, text, sizeof text);
    EXPECT_STREQ(e.what(), text);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(OpensslException, EmptyQueueGivesTheGenericCode)
{
    ERR_clear_error();
    const OpensslException e;
    EXPECT_EQ(e.errorCode(), ZV_PC_GENERIC_ERROR);
    // With nothing queued the error value is 0, and what() is OpenSSL's string for that zero
    // value.
    EXPECT_STREQ(e.what(), "error:00000000:lib(0)::reason(0)");
}

TEST(OpensslException, GivenValueClearsTheQueueToo)
{
    ERR_raise(ERR_LIB_ASN1, ASN1_R_WRONG_TAG);
    ERR_raise(ERR_LIB_ASN1, ASN1_R_WRONG_TAG);
    // Two entries are queued and only the last is handed over, yet constructing from it still has
    // to empty the whole queue.
    const unsigned long value = ERR_peek_last_error();
    const OpensslException e(value);
    EXPECT_EQ(e.errorCode(), ZV_PC_ASN1_ERROR);
    EXPECT_EQ(ERR_peek_error(), 0u);

    // Caught as the base, with the message through std::exception.
    try {
        // The exception is wrapped and thrown by Boost; catching it as std::exception must still
        // yield the same message.
        BOOST_THROW_EXCEPTION(e);
    } catch (const std::exception& caught) {
        EXPECT_STREQ(caught.what(), e.what());
    }
}
