// Pages in several browser processes on one token, with the PIN cache file
// that they share (the plug-in's folder is theirs), and the other programs a
// person uses on the same token: the tests of the PINs that the plug-in
// presents on its own.
#ifndef PKI_TESTS_REMEMBERED_PINS_FIXTURE_H
#define PKI_TESTS_REMEMBERED_PINS_FIXTURE_H

#include "OtherProcessFixture.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "pki/LoginLock.h"
#include "pki/OwnShmFile.h"
#include "pki/PinCache.h"

namespace coretest {

class RememberedPinsTest : public OtherProcessTest {
protected:
    void SetUp() override
    {
        OtherProcessTest::SetUp();
        if (HasFatalFailure())
            return;
        cache_ = std::make_unique<PinCache>(folder_, locks_->semaphore());
        pinCache_ = cache_.get();
        // Pages on the file cache, none logged in.
        restartRegistry();
    }

    void TearDown() override
    {
        OtherProcessTest::TearDown();
        cache_.reset();
    }

    // The token's serial number (the PIN cache's key).
    virtual std::string serial() const { return pkitest::serialOfSlot(0); }

    bool pinCached() { return static_cast<bool>(cache_->load(serial())); }
    // What the PIN cache holds for the token ("" for nothing).
    std::string cachedPin() { return cache_->load(serial()).value_or(""); }

    // A page's call that needs the token logged in, as the page sees it.
    std::string listKeys(PalisorCore &page) { return answerOf([&] { return joined(page.enumerateKeys(device0(), "")); }); }

    // Another browser process whose page logged in with the PIN and then
    // lists the keys: it stops at the start of that call (before the call's
    // first look at its session) until the test resumes it.
    std::unique_ptr<OtherProcess> startLoggedInPage(const std::string &pin)
    {
        std::unique_ptr<OtherProcess> page =
            startReporting([&] { return listKeys(a()); }, "C_DestroyObject", pin);
        EXPECT_TRUE(page->stopped());
        return page;
    }

    // The answer of such a page, resumed.
    static std::string resumedAnswer(OtherProcess &page)
    {
        page.resume();
        return page.report();
    }

    // A page of a new browser process logs in with the PIN: its answer.
    std::string newPageLogsIn(const std::string &pin)
    {
        return newPageAnswer([&] {
            a().login(device0(), pin);
            return std::string("logged in");
        });
    }

    // Another browser process formats the token with a new user PIN.
    void formatByBrowser(const std::string &newPin)
    {
        const pid_t pid = pkitest::spawn([&] {
            restartRegistry();
            a().formatToken(device0(), {{"adminPin", kSoPin}, {"newUserPin", newPin}});
            return 0;
        });
        ASSERT_EQ(pkitest::waitExit(pid, 60000), 0);
    }

    // Another program (not a browser) logs in as the user with the PIN and
    // out again; the token's answer to the login.
    CK_RV otherProgramLogsIn(const std::string &pin)
    {
        return byTool([&](CK_FUNCTION_LIST_PTR f) {
            CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
            CK_RV rv = f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
            if (rv == CKR_OK)
                rv = f->C_Login(session, CKU_USER,
                                reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin.data())),
                                static_cast<CK_ULONG>(pin.size()));
            if (rv == CKR_OK)
                f->C_Logout(session);
            return rv;
        });
    }

    // Another program initialises the token anew without a user PIN (as
    // pkcs11-tool's --init-token without --init-pin does).
    void initialiseWithoutUserPin(const std::string &label)
    {
        ASSERT_EQ(byTool([&](CK_FUNCTION_LIST_PTR f) {
                      CK_UTF8CHAR padded[32];
                      std::memset(padded, ' ', sizeof(padded));
                      std::memcpy(padded, label.data(), std::min(label.size(), sizeof(padded)));
                      return f->C_InitToken(0, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(kSoPin)), 8,
                                            padded);
                  }),
                  CKR_OK);
    }

    // Runs body with the module's functions in a child, as a program of its
    // own: its result, or CKR_GENERAL_ERROR.
    CK_RV byTool(const std::function<CK_RV(CK_FUNCTION_LIST_PTR)> &body)
    {
        const std::unique_ptr<OtherProcess> tool = pkitest::spawnReporting([&] {
            CK_C_GetFunctionList get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module_, "C_GetFunctionList"));
            CK_FUNCTION_LIST_PTR f = nullptr;
            CK_RV rv = CKR_GENERAL_ERROR;
            if (get != nullptr && get(&f) == CKR_OK && f->C_Initialize(nullptr) == CKR_OK) {
                rv = body(f);
                f->C_Finalize(nullptr);
            }
            return std::to_string(rv);
        });
        const std::string text = tool->report();
        if (tool->result() != 0 || text.empty())
            return CKR_GENERAL_ERROR;
        return static_cast<CK_RV>(std::stoul(text));
    }

    // The C_Login calls this process made since the record was cleared.
    size_t logins() { return countCalls("C_Login"); }

    std::unique_ptr<PinCache> cache_;
};

// A token whose user PIN locks after three wrong tries, or as many as
// tries() says.
class RememberedPinsThreeTriesTest : public RememberedPinsTest {
protected:
    virtual int tries() const { return 3; }
    std::string config() const override
    {
        return "slots = 1\n[slot 0]\nuser_retries = " + std::to_string(tries()) + "\n";
    }
};

// A token of a serial number of its own, which no other test's token and
// none of the user's has: for a test that makes a file named after the
// token's serial in a folder that every process of the user shares (the
// shared memory folder).
class RememberedPinsOwnTokenTest : public RememberedPinsThreeTriesTest {
protected:
    std::string config() const override
    {
        return RememberedPinsThreeTriesTest::config() + "serial = " + serial() + "\n";
    }
    std::string serial() const override
    {
        char text[17];
        std::snprintf(text, sizeof(text), "%08X%08X", static_cast<unsigned>(getpid()),
                      static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)));
        return text;
    }
};

}  // namespace coretest

#endif
