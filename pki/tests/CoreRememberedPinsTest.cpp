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
#include "RememberedPinsFixture.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace coretest;

namespace {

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

// Pages a and b logged in; another browser process changes the PIN, which
// leaves this process's login as it is.  Then the person changes the PIN
// again on page a, typing the one they know now: a stays logged in with the
// new PIN, and b, whose PIN the token no longer takes, learns that its PIN
// changed instead of going on with a's login.
TEST_F(RememberedPinsTest, APinChangeKeepsItsPageAndEndsLoginsWithAnOlderPin)
{
    const unsigned long id = device0();
    a().login(id, kUserPin);
    b().login(id, kUserPin);
    ASSERT_EQ(freshAnswer([&] {
                  a().changePin(id, kUserPin, "22223333");
                  return std::string("changed");
              }),
              "changed");
    EXPECT_EQ(listKeys(b()), "[]");

    a().changePin(id, "22223333", "44445555");
    EXPECT_EQ(listKeys(a()), "[]");
    EXPECT_EQ(listKeys(b()), "code 8");
    EXPECT_FALSE(loggedIn(b()));
    EXPECT_TRUE(loggedIn(a()));
    EXPECT_EQ(userPinTriesLeft(), 10u);
}

// Page a logged in; the token is taken out and put back, which ends its
// logins, and page b logs in.  a does not go on with b's login: its own
// ended with the token.  Rows: whether another program gave the token a
// new PIN while it was out of this process's reach.
TEST_F(RememberedPinsTest, ALoginEndsWithItsTokenTakenOut)
{
    const unsigned long id = device0();
    for (const bool newPin : {false, true}) {
        SCOPED_TRACE(newPin ? "a new PIN" : "the same PIN");
        restartRegistry();
        const std::string pin = newPin ? "44332211" : kUserPin;
        a().login(id, kUserPin);
        ASSERT_EQ(removeToken_(0), CKR_OK);
        ASSERT_EQ(insertToken_(0), CKR_OK);
        EXPECT_EQ(b().updateDevices()["connected"], std::vector<unsigned long>{id});
        if (newPin)
            initialiseByTool(pin);
        b().login(id, pin);

        EXPECT_EQ(listKeys(a()), "code 19");
        EXPECT_FALSE(loggedIn(a()));
        EXPECT_EQ(listKeys(b()), "[]");
        a().login(id, pin);
        EXPECT_EQ(listKeys(a()), "[]");
        initialiseByTool(kUserPin);
    }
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
