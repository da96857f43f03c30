// The token library's error library: numbers, texts and the mapping of
// PKCS#11 return codes to reasons.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include "libp11.h"

namespace {

// The number is at least ERR_LIB_USER and is the same on every call. Loading the strings returns
// it, also on a second call, and the library's own text is registered under it.
TEST(ErrorLibrary, NumberIsTakenOnceAndTextsRegisterUnderIt)
{
    int number = get_libp11_lib_error_code();
    EXPECT_GE(number, ERR_LIB_USER);
    EXPECT_EQ(get_libp11_lib_error_code(), number);
    EXPECT_EQ(ERR_load_PKCS11_strings(), number);
    EXPECT_EQ(ERR_load_PKCS11_strings(), number);
    EXPECT_STREQ(ERR_lib_error_string(ERR_PACK(number, 0, 0)), "PKCS11 library");
}

// Looks up library reasons, PKCS#11 return codes used directly as reasons, and reasons without a
// text of their own, all under the library's number.
TEST(ErrorLibrary, ReasonTexts)
{
    ERR_load_PKCS11_strings();
    int lib = get_libp11_lib_error_code();
    struct Row {
        int reason;
        const char *text;  // nullptr: no text of its own
    } rows[] = {
        {PKCS11_LOAD_MODULE_ERROR, "Unable to load PKCS#11 module"},
        {PKCS11_MODULE_LOADED_ERROR, "Already loaded module for PKCS11 context"},
        {PKCS11_CERT_NOT_FOUND, "Certificate not found in cache"},
        {CKR_PIN_INCORRECT, "PIN incorrect"},
        {CKR_CANT_LOCK, "Cannott lock"},
        {CKR_MUTEX_NOT_LOCKED, "Mutex not locked"},
        {PKCS11_BUFFER_TOO_SMALL, nullptr},
        {PKCS11_NOT_GOST_KEY, nullptr},
        {PKCS11_VENDOR_REASON_FIRST + 2, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.reason);
        // Packed with function 0, so the text depends only on library and reason.
        const char *text = ERR_reason_error_string(ERR_PACK(lib, 0, row.reason));
        if (row.text == nullptr)
            EXPECT_EQ(text, nullptr);
        else
            EXPECT_STREQ(text, row.text);
    }
}

// The standard codes shown pass through unchanged. Vendor codes 0x80000001 to 0x80000006 map to
// 0x40F to 0x414; for example, 0x80000003 - 0x80000001 + 0x40F = 0x411. Other vendor codes and
// unknown values become CKR_GENERAL_ERROR.
TEST(ErrorLibrary, ReturnCodesMapToReasons)
{
    struct Row {
        CK_RV rv;
        unsigned long reason;
    } rows[] = {
        {CKR_OK, 0},
        {CKR_PIN_INCORRECT, 0xA0},
        {CKR_FUNCTION_REJECTED, 0x200},
        {0x80000001UL, 0x40F},                        // first vendor code
        {0x80000003UL, 0x411},                        // third vendor code
        {0x80000006UL, 0x414},                        // sixth vendor code
        {0x80000007UL, CKR_GENERAL_ERROR},            // beyond the vendor's six
        {CKR_VENDOR_DEFINED, CKR_GENERAL_ERROR},      // can't be a reason
        {0x1000UL, CKR_GENERAL_ERROR},
    };
    for (const Row &row : rows)
        EXPECT_EQ(pkcs11_map_error(row.rv), row.reason) << std::hex << row.rv;
}

// Entries come out in push order, each carrying the library's number. A function code with a name
// reports that name, code 20 reports its digits, and the queue is empty afterwards.
TEST(ErrorLibrary, PushedEntryCarriesLibraryFunctionAndReason)
{
    ERR_clear_error();
    PKCS11err(PKCS11_F_PKCS11_LOGIN, CKR_PIN_LOCKED);
    PKCS11err(20, PKCS11_ERR_NO_MEMORY);  // a code without a name of its own
    const char *func = nullptr;
    unsigned long first = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
    EXPECT_EQ(ERR_GET_LIB(first), get_libp11_lib_error_code());
    EXPECT_EQ(ERR_GET_REASON(first), static_cast<int>(CKR_PIN_LOCKED));
    EXPECT_STREQ(func, "PKCS11_login");
    unsigned long second = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
    EXPECT_EQ(ERR_GET_REASON(second), PKCS11_ERR_NO_MEMORY);
    EXPECT_STREQ(func, "20");
    EXPECT_EQ(ERR_get_error(), 0u);
}

} // namespace
