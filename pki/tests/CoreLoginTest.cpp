// Login state per instance, PINs in the cache, formatting.
#include "CoreFixture.h"

#include <functional>

#include <openssl/objects.h>

using namespace coretest;

namespace {

class CoreLoginTest : public CoreTest {};

TEST_F(CoreLoginTest, EachInstanceSeesItsOwnLoginAndReLoginsRaiseNoError)
{
    enum Who { A, B };
    enum Action { LOGIN, LOGOUT, SAVE_PIN, REMOVE_PIN, NOTHING };
    struct Step {
        Who who;
        Action action;
        int code;       // of the action
        bool loggedInA; // afterwards, asked in the order A, B, A
        bool loggedInB;
    };
    static const Step steps[] = {
        {A, NOTHING, 0, false, false},
        {A, LOGIN, 0, true, false},      // B's question logs the token out; A's logs it in again
        {A, LOGIN, 93, true, false},
        {B, LOGIN, 0, true, true},       // B's lookup logged the token out first
        {A, LOGOUT, 0, false, true},
        {A, LOGOUT, 19, false, true},
        {B, SAVE_PIN, 0, true, true},    // cached: logged in for every instance
        {A, LOGIN, 93, true, true},
        {A, LOGOUT, 0, true, true},      // does nothing while cached
        {B, LOGOUT, 0, true, true},
        {B, REMOVE_PIN, 0, false, false},
        {A, REMOVE_PIN, 0, false, false}, // not cached any more: false, nothing changes
        {B, LOGIN, 0, false, true},
    };
    const unsigned long id = device0();
    int row = 0;
    for (const Step &step : steps) {
        PalisorCore &core = step.who == A ? a() : b();
        const int code = codeOf([&] {
            switch (step.action) {
            case LOGIN: core.login(id, kUserPin); break;
            case LOGOUT: core.logout(id); break;
            case SAVE_PIN: core.savePin(id); break;
            case REMOVE_PIN: core.removePin(id); break;
            case NOTHING: break;
            }
        });
        EXPECT_EQ(code, step.code) << "row " << row;
        EXPECT_EQ(loggedIn(a(), id), step.loggedInA) << "row " << row;
        EXPECT_EQ(loggedIn(b(), id), step.loggedInB) << "row " << row;
        EXPECT_EQ(loggedIn(a(), id), step.loggedInA) << "row " << row;
        ++row;
    }
}

TEST_F(CoreLoginTest, RemovePinAnswersWhetherThePinWasCached)
{
    const unsigned long id = device0();
    EXPECT_FALSE(a().removePin(id));
    EXPECT_EQ(codeOf([&] { a().savePin(id); }), 19);
    a().login(id, kUserPin);
    a().savePin(id);
    EXPECT_TRUE(pins(b(), id).isPinCached);
    EXPECT_TRUE(b().removePin(id));
    EXPECT_FALSE(a().removePin(id));
    // A still holds its own login.
    EXPECT_TRUE(loggedIn(a(), id));
    EXPECT_FALSE(loggedIn(b(), id));
}

TEST_F(CoreLoginTest, CachedPinLogsTheTokenInForANewProcessAndItsKeysAreUsable)
{
    const unsigned long id = device0();
    a().login(id, kUserPin);
    const std::string key = generate(2, 512, std::string("A"));
    a().savePin(id);
    restartRegistry();
    clearCalls_();
    EXPECT_TRUE(loggedIn(b(), id));
    EXPECT_EQ(b().enumerateKeys(id, ""), std::vector<std::string>{key});
    EXPECT_EQ(countCalls("C_Login"), 0u);
}

TEST_F(CoreLoginTest, UnknownDeviceAndMissingLogin)
{
    EXPECT_EQ(codeOf([&] { loggedIn(a(), 7); }), 3);
    EXPECT_EQ(codeOf([&] { a().enumerateKeys(device0(), ""); }), 19);
    EXPECT_EQ(codeOf([&] { a().login(device0(), "00000000"); }), 17);
    EXPECT_FALSE(loggedIn(a(), device0()));
    a().login(device0(), kUserPin);
    EXPECT_EQ(codeOf([&] { a().initPin(device0(), kSoPin, "11112222"); }), 93);
    EXPECT_EQ(codeOf([&] { a().unblockUserPin(device0(), kSoPin); }), 93);
}

TEST_F(CoreLoginTest, AnErrorLeftOnTheQueueIsNotTheNextOperationsError)
{
    const unsigned long id = device0();
    // What a successful lookup of an unknown object name leaves behind.
    ERR_raise(ERR_LIB_OBJ, OBJ_R_UNKNOWN_OBJECT_NAME);
    EXPECT_EQ(codeOf([&] { a().login(id, "00000000"); }), 17);
    ERR_raise(ERR_LIB_OBJ, OBJ_R_UNKNOWN_OBJECT_NAME);
    EXPECT_EQ(codeOf([&] { a().login(id, kUserPin); }), 0);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(CoreLoginTest, PinChangedElsewhereEndsTheLoginOfTheInstance)
{
    const unsigned long id = device0();
    a().login(id, kUserPin);
    EXPECT_FALSE(loggedIn(b(), id));
    // Another process changed the PIN: the token refuses A's remembered one.
    failNext_("C_Login", CKR_PIN_INCORRECT, 1);
    EXPECT_EQ(codeOf([&] { a().enumerateKeys(id, ""); }), 8);
    EXPECT_FALSE(loggedIn(a(), id));
    EXPECT_EQ(codeOf([&] { a().enumerateKeys(id, ""); }), 19);
    EXPECT_EQ(codeOf([&] { a().login(id, kUserPin); }), 0);
}

class CoreFormatTest : public CoreLoginTest {
protected:
    // The token's administrator PIN is the factory default.
    std::string config() const override { return "slots = 1\n[slot 0]\nso_pin = 36091742\n"; }

    const std::string kSerial = "000000005A560000";
};

TEST_F(CoreFormatTest, EmptyOptionsKeepTheLabelAndUseTheFactoryPins)
{
    const unsigned long id = device0();
    const std::string label = a().getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_LABEL, std::string>(id);
    ASSERT_FALSE(label.empty());
    a().formatToken(id, FormatOptionsMap());
    EXPECT_EQ((a().getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_LABEL, std::string>(id)), label);
    EXPECT_EQ(codeOf([&] { a().login(id, kUserPin); }), 17);
    EXPECT_EQ(codeOf([&] { a().login(id, "59302816"); }), 0);

    FormatOptionsMap options = {{"adminPin", "36091742"}, {"newUserPin", "44445555"}, {"label", "Fresh"}};
    b().formatToken(id, options);
    EXPECT_EQ((b().getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_LABEL, std::string>(id)), "Fresh");
    EXPECT_EQ(codeOf([&] { b().login(id, "44445555"); }), 0);
}

// A page's own format gives the token new PINs: no page of the process
// presents the old one, which its device forgets, and the PIN cache keeps
// the token's entry only if it is the new user PIN: a saved PIN that the
// token no longer takes is never presented (no try spent by nobody).
// Rows: the new user PIN.
TEST_F(CoreFormatTest, FormatKeepsTheSavedPinOnlyIfItIsTheNewPin)
{
    const unsigned long id = device0();
    for (const std::string newPin : {"22223333", kUserPin}) {
        SCOPED_TRACE("new user PIN " + newPin);
        restartRegistry();
        const bool same = newPin == kUserPin;
        a().login(id, kUserPin);
        a().savePin(id);
        ASSERT_TRUE(pinCache_->load(kSerial));

        a().formatToken(id, {{"newUserPin", newPin}});
        clearCalls_();
        EXPECT_FALSE(loggedIn(a(), id));
        EXPECT_FALSE(loggedIn(b(), id));
        EXPECT_EQ(codeOf([&] { a().enumerateKeys(id, ""); }), 19);
        EXPECT_EQ(countCalls("C_Login"), 0u);
        EXPECT_EQ(pinCache_->load(kSerial).value_or(""), same ? kUserPin : "");
        EXPECT_EQ(pins(a(), id).isPinCached, same);

        restartRegistry();
        EXPECT_EQ(countCalls("C_Login"), same ? 1u : 0u);
        EXPECT_EQ(loggedIn(a(), id), same);
        const Pkcs11DeviceBase::Pins after = pins(a(), id);
        EXPECT_EQ(after.retriesLeft, 10u);
        EXPECT_EQ(after.isPinCached, same);
        if (!same) {
            EXPECT_EQ(codeOf([&] { a().login(id, newPin); }), 0);
            EXPECT_EQ(pins(a(), id).retriesLeft, 10u);
        }
        EXPECT_EQ(codeOf([&] { a().enumerateKeys(id, ""); }), 0);
        EXPECT_EQ(codeOf([&] { a().formatToken(id, {{"newUserPin", kUserPin}}); }), 0);
        pinCache_->remove(kSerial);
    }
}

TEST_F(CoreFormatTest, FormatByTheSameInstanceLeavesNoStaleLogin)
{
    const unsigned long id = device0();
    a().login(id, kUserPin);
    a().formatToken(id, {{"newUserPin", "22223333"}});
    clearCalls_();
    // A still believes it logged in, but its device holds no PIN now.
    EXPECT_FALSE(loggedIn(a(), id));
    EXPECT_EQ(countCalls("C_Login"), 0u);
    EXPECT_EQ(pins(a(), id).retriesLeft, 10u);
    // A wrong PIN afterwards is reported as such, not as a stale error.
    EXPECT_EQ(codeOf([&] { a().login(id, kUserPin); }), 17);
    EXPECT_EQ(codeOf([&] { a().login(id, "22223333"); }), 0);
}

TEST_F(CoreFormatTest, RefusedAdministratorPinKeepsTheTokenAndTheOtherLogin)
{
    const unsigned long id = device0();
    a().login(id, kUserPin);
    const std::string key = generate(2, 512, std::string("A"));
    EXPECT_EQ(codeOf([&] { b().formatToken(id, {{"adminPin", "00000000"}}); }), 17);
    // The token library closed A's session; A's next operation logs in again.
    EXPECT_EQ(codeOf([&] { EXPECT_EQ(a().enumerateKeys(id, ""), std::vector<std::string>{key}); }), 0);
    EXPECT_TRUE(loggedIn(a(), id));
}

TEST_F(CoreFormatTest, AFormatEndsTheLoginOfEveryInstance)
{
    // A logged in before the format and never learns the new PIN; B logs in
    // with it afterwards.  Rows: who formats and what happens between the
    // format and B's login.
    enum Between { NOTHING, A_ASKS, ENUMERATION, REPLUGGED };
    struct Row {
        const char *name;
        bool aFormats;
        bool aSavedItsPin;
        Between between;
    };
    static const Row rows[] = {
        {"B formats", false, false, NOTHING},
        {"A asks before B logs in", false, false, A_ASKS},
        {"devices enumerated again", false, false, ENUMERATION},
        {"token pulled out and put back", false, false, REPLUGGED},
        {"A formats", true, false, NOTHING},
        {"A had cached its PIN", false, true, NOTHING},
    };
    const unsigned long id = device0();
    std::string pin = kUserPin;
    int round = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string newPin = "2222333" + std::to_string(round++);
        restartRegistry();
        ASSERT_EQ(codeOf([&] { a().login(id, pin); }), 0);
        if (row.aSavedItsPin)
            a().savePin(id);
        (row.aFormats ? a() : b()).formatToken(id, {{"newUserPin", newPin}});
        switch (row.between) {
        case A_ASKS: EXPECT_FALSE(loggedIn(a(), id)); break;
        case ENUMERATION: b().enumerateDevices(); break;
        case REPLUGGED:
            ASSERT_EQ(removeToken_(0), CKR_OK);
            ASSERT_EQ(insertToken_(0), CKR_OK);
            EXPECT_EQ(b().updateDevices()["connected"], std::vector<unsigned long>{id});
            break;
        case NOTHING: break;
        }
        ASSERT_EQ(codeOf([&] { b().login(id, newPin); }), 0);
        pin = newPin;

        EXPECT_FALSE(loggedIn(a(), id));
        EXPECT_EQ(codeOf([&] { a().enumerateKeys(id, ""); }), 19);
        EXPECT_EQ(codeOf([&] { generate(2, 512, std::string("A")); }), 19);
        EXPECT_EQ(codeOf([&] { a().logout(id); }), 19);
        // B's login stands.
        EXPECT_TRUE(loggedIn(b(), id));
        EXPECT_EQ(codeOf([&] { EXPECT_TRUE(b().enumerateKeys(id, "").empty()); }), 0);
        // The new PIN logs A in again.
        EXPECT_EQ(codeOf([&] { a().login(id, newPin); }), 0);
        EXPECT_EQ(codeOf([&] { a().enumerateKeys(id, ""); }), 0);
    }
}

TEST_F(CoreFormatTest, RefusedFormatOfACachedTokenLogsInAgainWithTheCachedPin)
{
    const unsigned long id = device0();
    a().login(id, kUserPin);
    a().savePin(id);
    EXPECT_EQ(codeOf([&] { b().formatToken(id, {{"adminPin", "00000000"}}); }), 17);
    EXPECT_EQ(codeOf([&] { a().enumerateKeys(id, ""); }), 0);
    EXPECT_TRUE(loggedIn(b(), id));
    EXPECT_TRUE(pinCache_->load(kSerial));
}

TEST_F(CoreFormatTest, InstancesThatRelyOnTheCachedPinAfterAClosedSession)
{
    // A saved its PIN and logged out: from then on neither instance holds a
    // login mark.  Rows: refused operations that close the token's session
    // or log it out.  A refused administrator PIN leaves the user PIN's
    // tries alone, so the cached PIN logs the token in again; a wrong user
    // PIN is a failed try, after which the cached PIN is not presented on
    // its own until somebody logs in: the pages answer as to a refused PIN,
    // but the token never refused the saved PIN, which stays in the cache.
    struct Row {
        const char *name;
        std::function<void()> refused;
        bool cachedPinPresented;
    };
    const unsigned long id = device0();
    const Row rows[] = {
        {"format with a wrong administrator PIN", [&] { b().formatToken(id, {{"adminPin", "00000000"}}); }, true},
        {"PIN change with a wrong old PIN", [&] { b().changePin(id, "00000000", "11112222"); }, false},
    };
    a().login(id, kUserPin);
    const std::string key = generate(2, 512, std::string("A"));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        a().savePin(id);
        a().logout(id);
        EXPECT_EQ(codeOf(row.refused), 17);
        clearCalls_();
        if (row.cachedPinPresented) {
            EXPECT_TRUE(loggedIn(a(), id));
            EXPECT_EQ(codeOf([&] { EXPECT_EQ(a().enumerateKeys(id, ""), std::vector<std::string>{key}); }), 0);
            EXPECT_TRUE(loggedIn(b(), id));
            EXPECT_TRUE(pins(b(), id).isPinCached);
            EXPECT_EQ(pinCache_->load(kSerial).value_or(""), kUserPin);
            EXPECT_EQ(countCalls("C_Login"), 1u);
        } else {
            EXPECT_EQ(codeOf([&] { a().enumerateKeys(id, ""); }), 8);
            EXPECT_FALSE(loggedIn(b(), id));
            EXPECT_TRUE(pins(b(), id).isPinCached);
            EXPECT_EQ(pinCache_->load(kSerial).value_or(""), kUserPin);
            EXPECT_EQ(countCalls("C_Login"), 0u);
            EXPECT_EQ(pins(b(), id).retriesLeft, 9u);
            // A login by hand is never refused by the rule.
            a().login(id, kUserPin);
            EXPECT_EQ(pins(b(), id).retriesLeft, 10u);
        }
    }
}

TEST_F(CoreFormatTest, ACachedPinRefusedAfterAClosedSessionIsNotTriedAgain)
{
    // Rows: why the token refuses the cached PIN when the device logs in
    // again after a refused format closed its session.
    enum Refusal { CHANGED_ELSEWHERE, LOCKED };
    struct Row {
        const char *name;
        Refusal refusal;
        int code;               // of the first call after the format
        unsigned long triesUsed;
    };
    static const Row rows[] = {
        {"PIN changed by another process", CHANGED_ELSEWHERE, 8, 1},
        {"PIN locked", LOCKED, 18, 0},
    };
    const unsigned long id = device0();
    std::string pin = kUserPin;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        memoryCache_.pins.clear();
        restartRegistry();
        ASSERT_EQ(codeOf([&] { a().login(id, pin); }), 0);
        a().savePin(id);
        a().logout(id);
        const unsigned long tries = pins(b(), id).retriesLeft;
        if (row.refusal == CHANGED_ELSEWHERE) {
            // Changed on the token's open session, behind the device's back.
            boost::lock_guard<boost::mutex> lock(registry());
            PKCS11_slot_st *slot = registry().device(id, false)->slot();
            ASSERT_EQ(Libp11Wrapper::instance()->change_pin(slot, pin.c_str(), "11112222"), 0);
            pin = "11112222";
        }
        EXPECT_EQ(codeOf([&] { b().formatToken(id, {{"adminPin", "00000000"}}); }), 17);
        if (row.refusal == LOCKED) {
            ASSERT_EQ(failNext_("C_Login", CKR_PIN_LOCKED, 1), CKR_OK);
        }
        clearCalls_();
        // The first call finds the cached PIN refused; no later one tries it,
        // so the token stays open to a login or an unblock by hand.
        EXPECT_EQ(codeOf([&] { a().enumerateKeys(id, ""); }), row.code);
        EXPECT_EQ(codeOf([&] { a().enumerateKeys(id, ""); }), 19);
        EXPECT_FALSE(loggedIn(b(), id));
        const Pkcs11DeviceBase::Pins after = pins(b(), id);
        // Only the PIN that the token refused as incorrect leaves the cache.
        EXPECT_EQ(after.isPinCached, row.refusal == LOCKED);
        EXPECT_EQ(after.retriesLeft, tries - row.triesUsed);
        EXPECT_EQ(countCalls("C_Login"), 1u);
        EXPECT_EQ(codeOf([&] { a().login(id, pin); }), 0);
    }
}

}  // namespace
