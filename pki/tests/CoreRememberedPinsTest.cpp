// PINs that the plug-in presents on its own, which nobody typed for that
// login: a logged-in page's PIN when the page needs the token logged in
// again, the PIN cache's PIN (when a device is made and when its session is
// renewed).  Another program may have given the token a new PIN; the token
// then refuses them all, and each refusal spends one of the user PIN's
// tries.  A remembered PIN is presented only while the token reports no
// failed try since its last successful login; so, across all processes,
// the remembered PINs spend one try at most between two logins, and nobody's
// pages lock the user's PIN.  And what a page learns of a token (its label,
// its PINs) is what the token says now, as a new page would learn it.
#include "OtherProcessFixture.h"

#include <semaphore.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pki/PinCache.h"

using namespace coretest;

namespace {

// Pages in several browser processes on one token, with the PIN cache file
// that they share (the plug-in's folder is theirs).
class RememberedPinsTest : public OtherProcessTest {
protected:
    void SetUp() override
    {
        OtherProcessTest::SetUp();
        if (HasFatalFailure())
            return;
        static int counter = 0;
        semaphore_ = "zvpki-remembered-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        cache_ = std::make_unique<PinCache>(folder_, semaphore_);
        pinCache_ = cache_.get();
        // Pages on the file cache, none logged in.
        restartRegistry();
    }

    void TearDown() override
    {
        OtherProcessTest::TearDown();
        cache_.reset();
        sem_unlink(NamedMutex::semaphoreName(semaphore_).c_str());
    }

    bool pinCached() { return static_cast<bool>(cache_->load(pkitest::serialOfSlot(0))); }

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

    std::string semaphore_;
    std::unique_ptr<PinCache> cache_;
};

// A token whose user PIN locks after three wrong tries.
class RememberedPinsThreeTriesTest : public RememberedPinsTest {
protected:
    std::string config() const override { return "slots = 1\n[slot 0]\nuser_retries = 3\n"; }
};

// Page a saved its PIN in the PIN cache; page b, in another browser
// process, logged in.  Another program gives the token a new user PIN.  The
// first page to call presents its PIN, which the token refuses (8, one
// try); the other page learns the same without presenting its PIN; the
// cached PIN leaves the cache, so a page opened afterwards presents nothing
// and starts logged out; it logs in with the new PIN at its first try.
// Rows: who gives the new PIN (a tool, which leaves the PIN cache alone, or
// another browser's format), and which page calls first.
TEST_F(RememberedPinsThreeTriesTest, RememberedPinsSpendOneTryAfterTheTokenGotANewPin)
{
    const unsigned long id = device0();
    const struct {
        const char *what;
        bool byTool;
        bool savedPageFirst;
    } rows[] = {
        {"a tool initialises the token; the page with the cached PIN calls first", true, true},
        {"a tool initialises the token; the page of the other process calls first", true, false},
        {"another browser formats the token; the page with the cached PIN calls first", false, true},
        {"another browser formats the token; the page of the other process calls first", false, false},
    };
    std::string pin = kUserPin;
    int round = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string newPin = "4433221" + std::to_string(round++);
        restartRegistry();
        std::unique_ptr<OtherProcess> b = startLoggedInPage(pin);
        a().login(id, pin);
        a().savePin(id);
        ASSERT_EQ(userPinTriesLeft(), 3u);
        if (row.byTool)
            initialiseByTool(newPin);
        else
            formatByBrowser(newPin);

        if (row.savedPageFirst) {
            EXPECT_EQ(listKeys(a()), "code 8");
            EXPECT_EQ(resumedAnswer(*b), "code 8");
        } else {
            EXPECT_EQ(resumedAnswer(*b), "code 8");
            EXPECT_EQ(listKeys(a()), "code 8");
        }
        EXPECT_EQ(userPinTriesLeft(), 2u);
        EXPECT_FALSE(pinCached());
        EXPECT_FALSE(loggedIn(a()));
        EXPECT_FALSE(pins(a(), id).isPinCached);
        EXPECT_EQ(listKeys(a()), "code 19");
        // A page opened afterwards: logged out, and no PIN presented.
        EXPECT_EQ(newPageAnswer([&] { return std::to_string(loggedIn(a())); }), "0");
        EXPECT_EQ(userPinTriesLeft(), 2u);
        EXPECT_EQ(newPageLogsIn(newPin), "logged in");
        EXPECT_EQ(userPinTriesLeft(), 3u);
        pin = newPin;
    }
}

// Between two logins the remembered PINs spend one try at most; after a
// login (of anyone, anywhere) the next remembered PIN is presented again.
TEST_F(RememberedPinsThreeTriesTest, ALoginInBetweenLetsTheNextRememberedPinBePresented)
{
    const unsigned long id = device0();
    std::unique_ptr<OtherProcess> c = startLoggedInPage(kUserPin);
    a().login(id, kUserPin);
    b().login(id, kUserPin);
    initialiseByTool("44332211");

    EXPECT_EQ(listKeys(a()), "code 8");
    EXPECT_EQ(userPinTriesLeft(), 2u);
    EXPECT_EQ(listKeys(b()), "code 8");
    EXPECT_EQ(userPinTriesLeft(), 2u);
    // Page a logs in by hand: the rule never refuses a person's login.
    a().login(id, "44332211");
    EXPECT_EQ(userPinTriesLeft(), 3u);
    EXPECT_EQ(resumedAnswer(*c), "code 8");
    EXPECT_EQ(userPinTriesLeft(), 2u);
    EXPECT_EQ(listKeys(a()), "[]");
}

// Ten logged-in pages on a token with the default ten tries; another
// browser process formats it with a new user PIN.  One try is spent in all,
// and the new PIN logs in at once.
TEST_F(RememberedPinsTest, TenLoggedInPagesSpendOneTryAfterAFormatElsewhere)
{
    const unsigned long id = device0();
    std::vector<std::unique_ptr<PalisorCore>> pages;
    for (int i = 0; i < 10; ++i) {
        pages.push_back(std::make_unique<PalisorCore>(&registry()));
        pages.back()->login(id, kUserPin);
    }
    ASSERT_EQ(userPinTriesLeft(), 10u);
    formatByBrowser("44332211");

    for (const auto &page : pages) {
        EXPECT_EQ(listKeys(*page), "code 8");
        EXPECT_FALSE(loggedIn(*page));
    }
    EXPECT_EQ(userPinTriesLeft(), 9u);
    PalisorCore fresh(&registry());
    EXPECT_EQ(codeOf([&] { fresh.login(id, "44332211"); }), 0);
    EXPECT_EQ(listKeys(fresh), "[]");
}

// In one browser process: page a logged in before another program gave the
// token a new PIN; page b logs in with the new PIN.  The token is logged in
// (the process has one login to it), but not with a's PIN: a learns that its
// PIN changed, as it would in a process of its own, and stays logged out
// until it logs in with the new PIN.  b's login stands.
TEST_F(RememberedPinsTest, ALoginWithTheNewPinKeepsNoPageLoggedInWithTheOldOne)
{
    const unsigned long id = device0();
    a().login(id, kUserPin);
    initialiseByTool("44332211");
    b().login(id, "44332211");

    EXPECT_EQ(listKeys(a()), "code 8");
    EXPECT_FALSE(loggedIn(a()));
    EXPECT_EQ(listKeys(a()), "code 19");
    EXPECT_TRUE(loggedIn(b()));
    EXPECT_EQ(listKeys(b()), "[]");
    EXPECT_EQ(userPinTriesLeft(), 10u);
    a().login(id, "44332211");
    EXPECT_EQ(listKeys(a()), "[]");
}

// What a page learns of the token follows it: after another program
// initialises it under a new label (with the same user PIN) and spends a
// try of the user PIN, a page that never logged in and a logged-in page
// answer the label and the PIN information as a new page does; a format
// without a label keeps the token's label as it is now.  Rows: the page
// asked.
TEST_F(RememberedPinsTest, DeviceInformationIsWhatTheTokenSaysNow)
{
    const unsigned long id = device0();
    typedef std::function<std::string(PalisorCore &)> Item;
    const Item label = [&](PalisorCore &page) {
        return page.getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_LABEL, std::string>(id);
    };
    const Item pinsInfo = [&](PalisorCore &page) {
        const Pkcs11DeviceBase::Pins p = pins(page, id);
        return std::to_string(p.isPinCached) + std::to_string(p.isPinDefault) + std::to_string(p.isAdminPinDefault) +
               std::to_string(p.canUserChangeUserPin) + std::to_string(p.canAdminChangeUserPin) + " " +
               std::to_string(p.retriesLeft);
    };
    for (const bool loggedInPage : {false, true}) {
        SCOPED_TRACE(loggedInPage ? "the page that logged in" : "a page that never logged in");
        const std::string relabelled = loggedInPage ? "Relabelled again" : "Relabelled";
        restartRegistry();
        a().login(id, kUserPin);
        PalisorCore &page = loggedInPage ? a() : b();
        ASSERT_NE(label(page), relabelled);
        initialiseByTool(kUserPin, relabelled);
        // A wrong PIN typed into another program.
        ASSERT_EQ(newPageAnswer([&] {
                      a().login(id, "00000000");
                      return std::string("logged in");
                  }),
                  "code 17");

        EXPECT_EQ(answerOf([&] { return label(page); }), relabelled);
        EXPECT_EQ(answerOf([&] { return label(page); }), newPageAnswer([&] { return label(a()); }));
        EXPECT_EQ(answerOf([&] { return pinsInfo(page); }), newPageAnswer([&] { return pinsInfo(a()); }));
        if (!loggedInPage) {
            EXPECT_FALSE(loggedIn(page));
            // The label is taken as it is when the format asks for it.
            page.formatToken(id, {{"adminPin", kSoPin}, {"newUserPin", kUserPin}});
            EXPECT_EQ(newPageAnswer([&] { return label(a()); }), relabelled);
        }
    }
}

}  // namespace
