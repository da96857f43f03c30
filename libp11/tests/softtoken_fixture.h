// A token library context over the software token module, with a fresh
// configuration and state directory per test, and the module's test controls
// (call record, injected return codes, token insertion and removal).
#ifndef P11_TESTS_SOFTTOKEN_FIXTURE_H
#define P11_TESTS_SOFTTOKEN_FIXTURE_H

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "libp11-int.h"
#include "zv_softtoken_control.h"

namespace p11test {

// One entry taken from the OpenSSL error queue: its library code, its reason code and the name
// recorded for the raising function, or an empty string when none was recorded.
struct ErrorEntry {
    int lib = 0;
    int reason = 0;
    std::string function;
};

// Takes the oldest queued entry and clears the rest.
inline ErrorEntry takeError()
{
    const char *func = nullptr;
    // ERR_get_error_all removes and returns the oldest entry; on an empty queue it returns 0, so
    // lib and reason both come out 0.
    unsigned long e = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
    ErrorEntry entry{ERR_GET_LIB(e), ERR_GET_REASON(e), func != nullptr ? func : ""};
    // Clearing after the first pop keeps later entries from showing up in the next takeError or
    // ERR_peek_error check.
    ERR_clear_error();
    return entry;
}

// Takes every queued entry, oldest first.
inline std::vector<ErrorEntry> takeAllErrors()
{
    std::vector<ErrorEntry> all;
    const char *func = nullptr;
    unsigned long e;
    // ERR_get_error_all returns 0 once the queue is empty, so the loop ends there and leaves the
    // queue empty.
    while ((e = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr)) != 0)
        all.push_back({ERR_GET_LIB(e), ERR_GET_REASON(e), func != nullptr ? func : ""});
    return all;
}

// User and administrator PINs the tests log in with; each is eight characters, matching the length
// 8 passed beside them.
constexpr const char *kUserPin = "12345678";
constexpr const char *kSoPin = "87654321";

class SoftTokenTest : public ::testing::Test {
protected:
    // The module's configuration for this test; fixtures override it.
    virtual std::string config() const { return "slots = 1\n"; }

    // The directory, configuration file and environment variables are set up before
    // PKCS11_CTX_load, so the module that call loads can see this test's own paths.
    void SetUp() override
    {
        ERR_clear_error();
        char tmpl[] = "/tmp/p11-softtoken-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::string conf = dir_ + "/token.conf";
        std::ofstream(conf) << config();
        std::filesystem::create_directory(dir_ + "/state");
        setenv("ZV_SOFTTOKEN_CONFIG", conf.c_str(), 1);
        setenv("ZV_SOFTTOKEN_DIR", (dir_ + "/state").c_str(), 1);

        ctx_ = PKCS11_CTX_new();
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(PKCS11_CTX_load(ctx_, SOFTTOKEN_MODULE), 0) << "module or configuration refused";
        // RTLD_NOLOAD returns a handle only to the module the context already loaded, so the
        // controls resolved below act on the same instance the library calls; the added reference
        // is dropped by dlclose in TearDown.
        module_ = dlopen(SOFTTOKEN_MODULE, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(module_, nullptr);
        resolve(insert_, "zvst_insert_token");
        resolve(remove_, "zvst_remove_token");
        resolve(failNext_, "zvst_fail_next");
        resolve(callCount_, "zvst_call_count");
        resolve(getCall_, "zvst_get_call");
        resolve(clearCalls_, "zvst_clear_calls");
        resolve(reset_, "zvst_reset");
        resolve(keypad_, "zvst_set_keypad_pin");
        reset_();
    }

    // Slots are released while the context still exists, and the context is freed before dlclose;
    // each step is guarded because a failed SetUp can stop partway.
    void TearDown() override
    {
        if (slots_ != nullptr)
            PKCS11_release_all_slots(ctx_, slots_, nslots_);
        if (reset_ != nullptr)
            reset_();
        if (ctx_ != nullptr)
            PKCS11_CTX_free(ctx_);
        if (module_ != nullptr)
            dlclose(module_);
        unsetenv("ZV_SOFTTOKEN_CONFIG");
        unsetenv("ZV_SOFTTOKEN_DIR");
        // The error_code overload keeps remove_all from throwing when the directory is missing or
        // cannot be fully removed.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        ERR_clear_error();
    }

    template <typename F>
    void resolve(F &fn, const char *name)
    {
        // dlsym returns a void pointer, cast here to the function pointer type of the member being
        // filled.
        fn = reinterpret_cast<F>(dlsym(module_, name));
        ASSERT_NE(fn, nullptr) << name;
    }

    // Enumerates every slot into slots_/nslots_.
    void enumerate()
    {
        ASSERT_EQ(PKCS11_enumerate_slots(ctx_, &slots_, &nslots_), 0);
        ASSERT_GT(nslots_, 0u);
    }

    // These need enumerate() first, since slots_ is null until then; token0 is null for a slot
    // without a token.
    PKCS11_SLOT *slot0() { return &slots_[0]; }
    PKCS11_TOKEN *token0() { return slots_[0].token; }
    CK_FUNCTION_LIST_PTR funcs() { return PRIVCTX(ctx_)->method; }

    // Names of the recorded calls, optionally only those of one function.
    std::vector<zvst_call> calls(const char *function = nullptr)
    {
        std::vector<zvst_call> out;
        // Records are read by index from 0 to the count; an index getCall_ refuses is skipped, not
        // reported.
        CK_ULONG n = callCount_();
        for (CK_ULONG i = 0; i < n; i++) {
            zvst_call c;
            if (getCall_(i, &c) == CKR_OK
                && (function == nullptr || std::strcmp(c.function, function) == 0))
                out.push_back(c);
        }
        return out;
    }
    size_t countCalls(const char *function) { return calls(function).size(); }

    void login(int so = 0)
    {
        // A nonzero so logs in as administrator with kSoPin; zero logs in as user with kUserPin.
        ASSERT_EQ(PKCS11_login(slot0(), so, so ? kSoPin : kUserPin), 0);
    }

    PKCS11_CTX *ctx_ = nullptr;
    PKCS11_SLOT *slots_ = nullptr;
    unsigned int nslots_ = 0;
    std::string dir_;
    void *module_ = nullptr;

    CK_RV (*insert_)(CK_SLOT_ID) = nullptr;
    CK_RV (*remove_)(CK_SLOT_ID) = nullptr;
    CK_RV (*failNext_)(const char *, CK_RV, unsigned) = nullptr;
    CK_ULONG (*callCount_)(void) = nullptr;
    CK_RV (*getCall_)(CK_ULONG, zvst_call *) = nullptr;
    void (*clearCalls_)(void) = nullptr;
    void (*reset_)(void) = nullptr;
    CK_RV (*keypad_)(const char *) = nullptr;
};

// Slots enumerated at the start, and the user logged in where asked.
class EnumeratedTest : public SoftTokenTest {
protected:
    virtual bool loginAtStart() const { return false; }

    void SetUp() override
    {
        SoftTokenTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so this check stops
        // enumerate from running without a loaded context.
        if (IsSkipped() || HasFatalFailure())
            return;
        enumerate();
        if (loginAtStart())
            login();
    }
};

}  // namespace p11test

#endif
