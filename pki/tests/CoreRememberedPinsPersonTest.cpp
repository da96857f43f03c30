// A person's own calls carry the PINs the person typed: login, changePin,
// unblockUserPin and initPin (changePin with the administrator PIN) go to
// the token with them, whatever the token's flags say and whatever PIN the
// plug-in remembers.  No remembered PIN is presented before them, they never
// answer 8 for one, and a saved PIN that the token never refused stays in
// the PIN cache.
#include "RememberedPinsFixture.h"

#include <functional>
#include <string>

using namespace coretest;

namespace {

class PersonsCallsTest : public RememberedPinsThreeTriesTest {
protected:
    // A person's call, with the token's user PIN as the person knows it;
    // what the PIN cache holds afterwards, given what it held before.
    struct Call {
        const char *what;
        std::function<void(PalisorCore &, const std::string &)> call;
        std::function<std::string(const std::string &cached, const std::string &tokenPin)> cacheAfter;
    };

    static const std::vector<Call> &calls()
    {
        static const std::vector<Call> table = {
            {"login", [](PalisorCore &page, const std::string &pin) { page.login(0, pin); },
             [](const std::string &cached, const std::string &) { return cached; }},
            // A cached PIN that was the old one follows the change.
            {"changePin", [](PalisorCore &page, const std::string &pin) { page.changePin(0, pin, "76543210"); },
             [](const std::string &cached, const std::string &pin) {
                 return cached == pin ? std::string("76543210") : cached;
             }},
            {"unblockUserPin", [](PalisorCore &page, const std::string &) { page.unblockUserPin(0, kSoPin); },
             [](const std::string &cached, const std::string &) { return cached; }},
            {"changePin with the administrator PIN",
             [](PalisorCore &page, const std::string &) { page.initPin(0, kSoPin, "76543210"); },
             [](const std::string &cached, const std::string &) { return cached; }},
        };
        return table;
    }

    // Each call in a situation made anew from a token with the factory user
    // PIN, three tries left and an empty PIN cache: set up the situation
    // (it returns the token's user PIN as the person knows it), then the
    // call through page a must reach the token at once with the person's
    // PINs (one C_Login, its own) and succeed, leaving three tries and the
    // PIN cache as the row says.
    void expectEachCallReachesTheToken(const std::function<std::string()> &situation)
    {
        for (const Call &row : calls()) {
            SCOPED_TRACE(row.what);
            initialiseByTool(kUserPin);
            cache_->remove(serial());
            restartRegistry();
            const std::string pin = situation();
            const std::string cachedBefore = cachedPin();
            clearCalls_();
            EXPECT_EQ(codeOf([&] { row.call(a(), pin); }), 0);
            EXPECT_EQ(logins(), 1u) << "a remembered PIN was presented before the person's";
            EXPECT_EQ(userPinTriesLeft(), 3u);
            EXPECT_EQ(cachedPin(), row.cacheAfter(cachedBefore, pin));
        }
    }
};

// Page a saved its PIN and logged out; the person typed a wrong old PIN
// into changePin, a failed try.  The saved PIN is still right.
TEST_F(PersonsCallsTest, AfterAWrongPinTheSavedPinStaysAndThePersonsCallsWork)
{
    expectEachCallReachesTheToken([&] {
        a().login(device0(), kUserPin);
        a().savePin(device0());
        a().logout(device0());
        EXPECT_EQ(codeOf([&] { b().changePin(device0(), "00000000", "11112222"); }), 17);
        EXPECT_EQ(userPinTriesLeft(), 2u);
        EXPECT_EQ(cachedPin(), kUserPin);
        return std::string(kUserPin);
    });
}

// Page a saved its PIN; another program initialises the token with a new
// user PIN; a page starting in a third process finds the saved PIN refused
// (a failed try), while a's device here still relies on it.
TEST_F(PersonsCallsTest, AfterARememberedPinWasRefusedElsewhereThePersonsCallsWork)
{
    expectEachCallReachesTheToken([&] {
        a().login(device0(), kUserPin);
        a().savePin(device0());
        initialiseByTool("44332211");
        EXPECT_EQ(newPageAnswer([&] { return std::to_string(loggedIn(a())); }), "0");
        EXPECT_EQ(userPinTriesLeft(), 2u);
        return std::string("44332211");
    });
}

// Page a saved its PIN; another program gives the token a new user PIN and
// nothing has failed since: the flags are clear, and the plug-in would
// present its saved PIN if it were asked to log in on its own.
TEST_F(PersonsCallsTest, WithAStaleSavedPinThePersonsCallsPresentOnlyTheirOwn)
{
    expectEachCallReachesTheToken([&] {
        a().login(device0(), kUserPin);
        a().savePin(device0());
        initialiseByTool("44332211");
        EXPECT_EQ(userPinTriesLeft(), 3u);
        return std::string("44332211");
    });
}

// Page a logged in; another program gave the token a new PIN and page b of
// the same process logged in with it, so a's login has ended.  a's own
// login with the new PIN goes to the token at once.
TEST_F(PersonsCallsTest, APageWhoseLoginAnotherPageReplacedLogsInByHand)
{
    const unsigned long id = device0();
    a().login(id, kUserPin);
    initialiseByTool("44332211");
    b().login(id, "44332211");
    clearCalls_();
    EXPECT_EQ(codeOf([&] { a().login(id, "44332211"); }), 0);
    EXPECT_EQ(logins(), 1u);
    EXPECT_EQ(listKeys(a()), "[]");
    EXPECT_EQ(listKeys(b()), "[]");
    EXPECT_EQ(userPinTriesLeft(), 3u);
}

}  // namespace
