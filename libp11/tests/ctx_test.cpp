// Loading and unloading a module through the library context, and the
// error entries every failure leaves.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <string>

#include <openssl/err.h>

#include "libp11-int.h"

namespace {

struct ErrorEntry {
    int lib;
    int reason;
    std::string function;
};

// Takes the oldest queued entry and clears the rest.
ErrorEntry takeError()
{
    const char *func = nullptr;
    unsigned long e = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
    ErrorEntry entry{ERR_GET_LIB(e), ERR_GET_REASON(e), func != nullptr ? func : ""};
    ERR_clear_error();
    return entry;
}

class CtxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ERR_clear_error();
        // Keep the fake module resident so its counters can be read after
        // the library has closed it.
        fake_ = dlopen(FAKE_MODULE_FULL, RTLD_NOW);
        ASSERT_NE(fake_, nullptr) << dlerror();
        initCalls_ = static_cast<int *>(dlsym(fake_, "fake_initialize_calls"));
        finalizeCalls_ = static_cast<int *>(dlsym(fake_, "fake_finalize_calls"));
        ASSERT_NE(initCalls_, nullptr);
        ASSERT_NE(finalizeCalls_, nullptr);
        ctx_ = PKCS11_CTX_new();
        ASSERT_NE(ctx_, nullptr);
    }

    void TearDown() override
    {
        PKCS11_CTX_free(ctx_);
        dlclose(fake_);
        unsetenv("FAKE_P11_INITIALIZE_RV");
        unsetenv("FAKE_P11_GETINFO_RV");
        unsetenv("FAKE_P11_MANUFACTURER");
    }

    void *fake_ = nullptr;
    int *initCalls_ = nullptr;
    int *finalizeCalls_ = nullptr;
    PKCS11_CTX *ctx_ = nullptr;
};

TEST_F(CtxTest, LoadsReadsIdentificationAndUnloads)
{
    setenv("FAKE_P11_MANUFACTURER", "Zentova  ", 1);
    ASSERT_EQ(PKCS11_CTX_load(ctx_, FAKE_MODULE_FULL), 0);
    EXPECT_STREQ(ctx_->manufacturer, "Zentova");
    EXPECT_STREQ(ctx_->description, "");  // a field of blanks only
    EXPECT_EQ(ERR_peek_error(), 0u);

    EXPECT_EQ(PKCS11_CTX_unload(ctx_), 0);
    EXPECT_EQ(*finalizeCalls_, 1);
    EXPECT_EQ(PKCS11_CTX_unload(ctx_), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(*finalizeCalls_, 1);  // no module call the second time
}

TEST_F(CtxTest, UnloadWithoutLoadDoesNothing)
{
    EXPECT_EQ(PKCS11_CTX_unload(ctx_), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(CtxTest, SecondLoadIsRefusedAndKeepsTheFirstModule)
{
    ASSERT_EQ(PKCS11_CTX_load(ctx_, FAKE_MODULE_FULL), 0);
    EXPECT_EQ(PKCS11_CTX_load(ctx_, FAKE_MODULE_FULL), -1);
    ErrorEntry e = takeError();
    EXPECT_EQ(e.lib, get_libp11_lib_error_code());
    EXPECT_EQ(e.reason, PKCS11_MODULE_LOADED_ERROR);
    EXPECT_EQ(e.function, "PKCS11_CTX_load");
    EXPECT_EQ(*initCalls_, 1);
    EXPECT_STREQ(ctx_->manufacturer, "Fake Manufacturer");
    EXPECT_EQ(PKCS11_CTX_unload(ctx_), 0);
}

TEST_F(CtxTest, ModulesThatCannotBeUsedAreRefused)
{
    const char *paths[] = {
        "/nonexistent/libzvpkcs11qor.so",  // no such file
        FAKE_MODULE_NOEXT,                 // valid PKCS#11, no extended list
        nullptr,                           // no path at all
    };
    for (const char *path : paths) {
        SCOPED_TRACE(path != nullptr ? path : "(null)");
        EXPECT_EQ(PKCS11_CTX_load(ctx_, path), -1);
        ErrorEntry e = takeError();
        EXPECT_EQ(e.lib, get_libp11_lib_error_code());
        EXPECT_EQ(e.reason, PKCS11_LOAD_MODULE_ERROR);
        EXPECT_EQ(PKCS11_CTX_unload(ctx_), CKR_ARGUMENTS_BAD);
    }
}

// One module per process: a second context can't take it over.
TEST_F(CtxTest, SecondContextIsRefusedWhileAModuleIsLoaded)
{
    ASSERT_EQ(PKCS11_CTX_load(ctx_, FAKE_MODULE_FULL), 0);
    PKCS11_CTX *other = PKCS11_CTX_new();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(PKCS11_CTX_load(other, FAKE_MODULE_NOEXT), -1);
    EXPECT_EQ(takeError().reason, PKCS11_MODULE_LOADED_ERROR);
    PKCS11_CTX_free(other);
    EXPECT_EQ(*finalizeCalls_, 0);
    EXPECT_EQ(PKCS11_CTX_unload(ctx_), 0);
}

TEST_F(CtxTest, AlreadyInitialisedModuleLoads)
{
    setenv("FAKE_P11_INITIALIZE_RV", "0x191", 1);
    EXPECT_EQ(PKCS11_CTX_load(ctx_, FAKE_MODULE_FULL), 0);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// A module whose initialisation or identification fails is given back at
// once: nothing stays loaded and the next load starts afresh.
TEST_F(CtxTest, FailedStartLeavesNothingLoaded)
{
    struct Row {
        const char *initRv;  // what C_Initialize answers
        const char *variable;
        const char *rv;
        int reason;
        int finalizes;  // only what the load itself initialised is finalised
    } rows[] = {
        {"0", "FAKE_P11_INITIALIZE_RV", "0x30", CKR_DEVICE_ERROR, 0},
        {"0", "FAKE_P11_INITIALIZE_RV", "0x80000002", PKCS11_VENDOR_REASON_FIRST + 1, 0},
        {"0", "FAKE_P11_GETINFO_RV", "0x5", CKR_GENERAL_ERROR, 1},
        // initialised by someone else in the process: left initialised
        {"0x191", "FAKE_P11_GETINFO_RV", "0x5", CKR_GENERAL_ERROR, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.variable) + "=" + row.rv);
        *finalizeCalls_ = 0;
        setenv("FAKE_P11_INITIALIZE_RV", row.initRv, 1);
        setenv(row.variable, row.rv, 1);
        EXPECT_EQ(PKCS11_CTX_load(ctx_, FAKE_MODULE_FULL), -1);
        ErrorEntry e = takeError();
        EXPECT_EQ(e.lib, get_libp11_lib_error_code());
        EXPECT_EQ(e.reason, row.reason);
        EXPECT_EQ(*finalizeCalls_, row.finalizes);
        EXPECT_EQ(PKCS11_CTX_unload(ctx_), CKR_ARGUMENTS_BAD);

        unsetenv("FAKE_P11_INITIALIZE_RV");
        unsetenv(row.variable);
        EXPECT_EQ(PKCS11_CTX_load(ctx_, FAKE_MODULE_FULL), 0);
        EXPECT_EQ(PKCS11_CTX_unload(ctx_), 0);
    }
}

TEST(CtxHelpers, StrdupCutsTrailingBlanks)
{
    struct Row {
        const char *field;
        size_t width;
        const char *expected;
    } rows[] = {
        {"Token 1         ", 16, "Token 1"},
        {"                ", 16, ""},
        {" lead  trail    ", 16, " lead  trail"},
        {"0123456789ABCDEF", 16, "0123456789ABCDEF"},  // no terminator in the field
        {"abcdef", 3, "abc"},
    };
    for (const Row &row : rows) {
        char *copy = pkcs11_strdup(row.field, row.width);
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, row.expected);
        OPENSSL_free(copy);
    }
}

} // namespace
