// The PIN cache is the truth about saved PINs.  A saved PIN leaves it only
// when the token refused that very PIN (or a person removes it): one held
// back because the token reports a failed try stays, and logs pages in
// again once somebody has logged in.  Whether a device relies on the cache
// is what the cache holds: a removePin of any process ends the cached login.
// And a remembered PIN that the token refuses as a PIN (not initialised,
// among others) ends the remembered login like a wrong one.
#include "RememberedPinsFixture.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

using namespace coretest;

namespace {

// Whether a page of a new browser process starts logged in, how many
// C_Login calls that process made at its start, and whether the page then
// finds its PIN cached.
struct Start {
    bool loggedIn;
    size_t logins;
    bool pinCached;
};

// New pages of other browser processes, and how they start.
class SavedPinTest : public RememberedPinsThreeTriesTest {
protected:
    Start newPageStarts()
    {
        const std::string answer = startNewPage([&] {
                                       const bool in = loggedIn(a());
                                       const size_t presented = logins();
                                       return std::to_string(in) + " " + std::to_string(presented) + " " +
                                              std::to_string(pins(a()).isPinCached);
                                   })->report();
        int in = -1, cached = -1;
        Start start{false, 99, false};
        EXPECT_EQ(std::sscanf(answer.c_str(), "%d %zu %d", &in, &start.logins, &cached), 3) << answer;
        start.loggedIn = in == 1;
        start.pinCached = cached == 1;
        return start;
    }
};

// Page a saved the right PIN, and the token reports a failed try since its
// last successful login.  Rows: what failed.  A page starting then presents
// nothing and starts logged out, but the saved PIN stays; once the person
// has logged in, the next page starts logged in with it.
TEST_F(SavedPinTest, ASavedPinHeldBackStaysAndLogsInAfterTheNextLogin)
{
    const unsigned long id = device0();
    const auto saveFactoryPin = [&] {
        a().login(id, kUserPin);
        a().savePin(id);
    };
    const struct {
        const char *what;
        std::function<void()> setUp;
    } rows[] = {
        {"a wrong PIN typed into another program",
         [&] {
             saveFactoryPin();
             EXPECT_EQ(otherProgramLogsIn("00000000"), CKR_PIN_INCORRECT);
         }},
        {"a wrong old PIN typed into changePin of another page",
         [&] {
             saveFactoryPin();
             EXPECT_EQ(codeOf([&] { b().changePin(id, "00000000", "11112222"); }), 17);
         }},
        // The person changes the PIN in page a, which saved it, so the cache
        // follows; a page elsewhere that logged in before, and needs the
        // token logged in again (another page there logged it out), presents
        // the PIN it logged in with.
        {"a page elsewhere presents the PIN it logged in with before the person changed it",
         [&] {
             std::unique_ptr<OtherProcess> stale = startReporting(
                 [&] {
                     loggedIn(b());
                     return listKeys(a());
                 },
                 "C_Logout");
             ASSERT_TRUE(stale->stopped());
             saveFactoryPin();
             a().changePin(id, kUserPin, "11112222");
             ASSERT_EQ(cachedPin(), "11112222");
             EXPECT_EQ(resumedAnswer(*stale), "code 8");
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        initialiseByTool(kUserPin);
        cache_->remove(serial());
        restartRegistry();
        row.setUp();
        const std::string saved = cachedPin();
        ASSERT_FALSE(saved.empty());
        ASSERT_EQ(userPinTriesLeft(), 2u);

        Start start = newPageStarts();
        EXPECT_FALSE(start.loggedIn);
        EXPECT_EQ(start.logins, 0u);
        EXPECT_EQ(userPinTriesLeft(), 2u);
        EXPECT_EQ(cachedPin(), saved);
        EXPECT_TRUE(start.pinCached);

        EXPECT_EQ(newPageLogsIn(saved), "logged in");
        start = newPageStarts();
        EXPECT_TRUE(start.loggedIn);
        EXPECT_EQ(start.logins, 1u);
        EXPECT_EQ(cachedPin(), saved);
    }
}

// A token whose every try is its last (CKF_USER_PIN_FINAL_TRY always set):
// the saved PIN is never presented on its own, and stays saved.
class OneTryTest : public SavedPinTest {
protected:
    int tries() const override { return 1; }
};

TEST_F(OneTryTest, ASavedPinOfATokenOfOneTryIsNeverPresentedAndStays)
{
    const unsigned long id = device0();
    a().login(id, kUserPin);
    a().savePin(id);
    for (int start = 0; start < 2; ++start) {
        const Start page = newPageStarts();
        EXPECT_FALSE(page.loggedIn);
        EXPECT_EQ(page.logins, 0u);
        EXPECT_EQ(cachedPin(), kUserPin);
    }
    EXPECT_EQ(userPinTriesLeft(), 1u);
    EXPECT_EQ(newPageLogsIn(kUserPin), "logged in");
}

// A page of another process presents the saved PIN, which the token no
// longer takes; while it is held at its C_Login, the person logs in here
// with the token's new PIN and saves it.  The refused PIN leaves the cache
// only while the cache holds it: the new one stays.
TEST_F(SavedPinTest, APinSavedWhileAnotherIsRefusedStays)
{
    const unsigned long id = device0();
    a().login(id, kUserPin);
    a().savePin(id);
    initialiseByTool("44332211");
    std::unique_ptr<OtherProcess> refused = startNewPage([&] { return std::to_string(loggedIn(a())); }, "C_Login");
    ASSERT_TRUE(refused->stopped());

    a().login(id, "44332211");
    a().savePin(id);
    ASSERT_EQ(cachedPin(), "44332211");
    EXPECT_EQ(resumedAnswer(*refused), "0");
    EXPECT_EQ(userPinTriesLeft(), 2u);
    EXPECT_EQ(cachedPin(), "44332211");
    EXPECT_EQ(newPageLogsIn("44332211"), "logged in");
    EXPECT_TRUE(newPageStarts().loggedIn);
}

// Page a logged in and saved its PIN; page b never logged in.  A page of
// another process removes the saved PIN.  From then on nothing keeps the
// token logged in for a page that did not log in itself: a reads the cache
// when asked whether its PIN is cached and when it logs out.  Rows: whether
// a asks first.
TEST_F(SavedPinTest, ARemovePinOfAnotherProcessEndsTheCachedLogin)
{
    const unsigned long id = device0();
    for (const bool asksFirst : {true, false}) {
        SCOPED_TRACE(asksFirst ? "a asks whether the PIN is cached" : "a logs out at once");
        restartRegistry();
        a().login(id, kUserPin);
        a().savePin(id);
        ASSERT_TRUE(loggedIn(b(), id));
        EXPECT_EQ(newPageAnswer([&] { return std::to_string(a().removePin(id)); }), "1");

        if (asksFirst) {
            EXPECT_FALSE(pins(a(), id).isPinCached);
        }
        EXPECT_EQ(codeOf([&] { a().logout(id); }), 0);
        EXPECT_FALSE(loggedIn(a(), id));
        EXPECT_FALSE(loggedIn(b(), id));
        EXPECT_EQ(listKeys(b()), "code 19");
        EXPECT_FALSE(pins(b(), id).isPinCached);
        EXPECT_FALSE(a().removePin(id));
        EXPECT_EQ(codeOf([&] { a().login(id, kUserPin); }), 0);
        EXPECT_EQ(listKeys(a()), "[]");
    }
}

// The token refuses a remembered PIN for another reason than a wrong one.
// The page's call answers the token's code once (the one a person's login
// refused so gets) and its login ends: later calls answer as logged out and
// present nothing, until the person logs in.  Rows: the token's answer, for
// a page relying on its own login and on the saved PIN.
TEST_F(SavedPinTest, APinRefusedForAnotherReasonEndsTheLoginOnce)
{
    const unsigned long id = device0();
    const struct {
        const char *what;
        CK_RV answer;
    } rows[] = {
        {"expired", CKR_PIN_EXPIRED},
        {"invalid", CKR_PIN_INVALID},
        {"of a length the token does not take", CKR_PIN_LEN_RANGE},
        {"locked", CKR_PIN_LOCKED},
        {"not initialised", CKR_USER_PIN_NOT_INITIALIZED},
    };
    for (const auto &row : rows) {
        for (const bool saved : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (saved ? ", the saved PIN" : ", the page's own login"));
            cache_->remove(serial());
            restartRegistry();
            a().login(id, kUserPin);
            if (saved)
                a().savePin(id);
            // Another program initialises the token with the same PIN: this
            // process's sessions and login end.
            initialiseByTool(kUserPin);
            ASSERT_EQ(failNext_("C_Login", row.answer, 10), CKR_OK);
            clearCalls_();

            const std::string answer = listKeys(a());
            for (int call = 0; call < 2; ++call) {
                EXPECT_EQ(listKeys(a()), "code 19");
                EXPECT_EQ(answerOf([&] { return std::to_string(loggedIn(a())); }), "0");
            }
            EXPECT_EQ(logins(), 1u) << "the refused PIN was presented again";
            EXPECT_EQ(cachedPin(), saved ? kUserPin : "");
            ASSERT_EQ(failNext_("C_Login", row.answer, 1), CKR_OK);
            EXPECT_EQ(answer, "code " + std::to_string(codeOf([&] { a().login(id, kUserPin); })));
            EXPECT_EQ(codeOf([&] { a().login(id, kUserPin); }), 0);
            EXPECT_EQ(listKeys(a()), "[]");
        }
    }
}

// A device that the saved PIN keeps logged in (no page logged in itself)
// must log in again: another program gave the token a new PIN, which ended
// this process's login, and the person logged in with it in another browser
// process and saved it.  The device presents what the cache holds now, not
// the PIN it logged in with: its pages are logged in at once and no try is
// spent.
TEST_F(SavedPinTest, ADeviceKeptByTheCacheLogsInWithWhatTheCacheHoldsNow)
{
    const unsigned long id = device0();
    a().login(id, kUserPin);
    a().savePin(id);
    restartRegistry();
    ASSERT_TRUE(loggedIn(a()));
    initialiseByTool("44332211");
    ASSERT_EQ(newPageAnswer([&] {
                  a().login(id, "44332211");
                  a().savePin(id);
                  return std::string("saved");
              }),
              "saved");
    ASSERT_EQ(cachedPin(), "44332211");
    ASSERT_EQ(userPinTriesLeft(), 3u);
    clearCalls_();

    EXPECT_EQ(listKeys(b()), "[]");
    EXPECT_TRUE(loggedIn(a()));
    EXPECT_EQ(logins(), 1u);
    EXPECT_EQ(userPinTriesLeft(), 3u);
    EXPECT_EQ(cachedPin(), "44332211");
}

// Another program initialises the token anew without a user PIN.  A page
// relying on a remembered PIN (its own login, or the saved PIN) learns once
// that its login ended, presents nothing, and keeps working: its label,
// information, logout, and a login by hand once the administrator has set a
// user PIN.  Rows: what the page relied on.
TEST_F(SavedPinTest, ATokenWithoutAUserPinEndsTheRememberedLogin)
{
    const unsigned long id = device0();
    for (const bool saved : {false, true}) {
        SCOPED_TRACE(saved ? "the saved PIN" : "the page's own login");
        initialiseByTool(kUserPin);
        cache_->remove(serial());
        restartRegistry();
        a().login(id, kUserPin);
        if (saved) {
            a().savePin(id);
            a().logout(id);
        }
        initialiseWithoutUserPin("Without PIN");
        clearCalls_();

        const auto label = [&] { return a().getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_LABEL, std::string>(id); };
        EXPECT_EQ(answerOf(label), "Without PIN");
        EXPECT_EQ(answerOf([&] { return std::to_string(loggedIn(a(), id)); }), "code 8");
        for (int call = 0; call < 2; ++call) {
            EXPECT_EQ(answerOf([&] { return std::to_string(loggedIn(a(), id)); }), "0");
            EXPECT_EQ(answerOf(label), "Without PIN");
            EXPECT_EQ(listKeys(a()), "code 19");
            EXPECT_EQ(codeOf([&] { a().logout(id); }), 19);
            EXPECT_EQ(pins(a(), id).isPinCached, saved);
        }
        EXPECT_EQ(logins(), 0u) << "a remembered PIN was presented";
        EXPECT_NE(codeOf([&] { a().login(id, kUserPin); }), 0);
        a().initPin(id, kSoPin, "44332211");
        EXPECT_EQ(codeOf([&] { a().login(id, "44332211"); }), 0);
        EXPECT_EQ(listKeys(a()), "[]");
    }
}

}  // namespace
