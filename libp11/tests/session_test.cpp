// The slot's shared session: opening, checking, login, logout, PIN
// operations, formatting, journal, random bytes and the engine's session
// block.
#include "softtoken_fixture.h"

#include "p11_session.h"

#include <functional>

using namespace p11test;

namespace {

class SessionTest : public EnumeratedTest {
protected:
    PKCS11_slot_private *spriv() { return PRIVSLOT(slot0()); }

    // Reads the key cache so that a later drop can be seen.
    void fillCaches()
    {
        PKCS11_KEY *keys;
        PKCS11_CERT *certs;
        unsigned int n;
        ASSERT_EQ(PKCS11_enumerate_keys(token0(), &keys, &n), 0);
        ASSERT_EQ(PKCS11_enumerate_certs(token0(), &certs, &n), 0);
    }
    bool cachesDropped()
    {
        return PRIVTOKEN(token0())->nkeys == -1 && PRIVTOKEN(token0())->ncerts == -1;
    }
};

TEST_F(SessionTest, LoginOpensSessionOnDemandAndLogoutClearsTheFlag)
{
    EXPECT_EQ(spriv()->haveSession, 0);
    login();
    EXPECT_EQ(spriv()->haveSession, 1);
    EXPECT_EQ(spriv()->loggedIn, 1);
    EXPECT_EQ(PKCS11_check_session(slot0()), 0);
    fillCaches();
    EXPECT_EQ(PKCS11_logout(slot0()), 0);
    EXPECT_EQ(spriv()->loggedIn, 0);
    EXPECT_TRUE(cachesDropped());
    EXPECT_EQ(PKCS11_logout(slot0()), 0);  // not logged in: nothing to do
}

TEST_F(SessionTest, LoginWhileLoggedInLogsOutFirst)
{
    login();
    clearCalls_();
    ASSERT_EQ(PKCS11_login(slot0(), 0, kUserPin), 0);
    auto all = calls();
    ASSERT_GE(all.size(), 2u);
    EXPECT_STREQ(all[0].function, "C_Logout");
    EXPECT_STREQ(all[1].function, "C_Login");
}

TEST_F(SessionTest, LoginAnswersTable)
{
    // Rows: the module's answer to C_Login, the result, the flag and the
    // reason on the queue (PKCS#11 return codes; 0x100 counts as success).
    struct Row {
        CK_RV rv;
        int result;
        int loggedIn;
        int reason;
    } rows[] = {
        {CKR_USER_ALREADY_LOGGED_IN, 0, 1, 0},
        {CKR_PIN_INCORRECT, -1, 0, (int)CKR_PIN_INCORRECT},
        {CKR_PIN_LEN_RANGE, -1, 0, (int)CKR_PIN_LEN_RANGE},
        {CKR_PIN_LOCKED, -1, 0, (int)CKR_PIN_LOCKED},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rv);
        ASSERT_EQ(PKCS11_logout(slot0()), 0);
        ASSERT_EQ(failNext_("C_Login", row.rv, 1), CKR_OK);
        EXPECT_EQ(PKCS11_login(slot0(), 0, kUserPin), row.result);
        EXPECT_EQ(spriv()->loggedIn, row.loggedIn);
        ErrorEntry e = takeError();
        EXPECT_EQ(e.reason, row.reason);
        if (row.reason != 0) {
            EXPECT_EQ(e.function, "PKCS11_login");
        }
    }
}

TEST_F(SessionTest, WrongPinsLockThePin)
{
    int rv = 0;
    CK_RV last = 0;
    for (int i = 0; i < 20 && last != CKR_PIN_LOCKED; i++) {
        rv = PKCS11_login(slot0(), 0, "00000000");
        last = (CK_RV)takeError().reason;
        ASSERT_EQ(rv, -1);
        ASSERT_TRUE(last == CKR_PIN_INCORRECT || last == CKR_PIN_LOCKED) << last;
    }
    EXPECT_EQ(last, CKR_PIN_LOCKED);
    // Even the right PIN is refused now; the token record shows the lock.
    EXPECT_EQ(PKCS11_login(slot0(), 0, kUserPin), -1);
    EXPECT_EQ(takeError().reason, (int)CKR_PIN_LOCKED);
    ASSERT_EQ(pkcs11_reset_token(slot0()), 0);
    EXPECT_EQ(token0()->userPinLocked, 1);

    // The administrator unblocks it and the user logs in again.
    login(1);
    ASSERT_EQ(PKCS11_unblock_user_pin(slot0()), 0);
    EXPECT_EQ(token0()->userPinLocked, 0);
    ASSERT_EQ(PKCS11_logout(slot0()), 0);
    login();
}

TEST_F(SessionTest, LogoutAnswersTable)
{
    // Rows: C_Logout's answer; 0x101 clears the flag like success.
    struct Row {
        CK_RV rv;
        int result;
        int loggedIn;
    } rows[] = {
        {CKR_USER_NOT_LOGGED_IN, 0, 0},
        {CKR_DEVICE_ERROR, -1, 1},
        {CKR_OK, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rv);
        if (!spriv()->loggedIn)
            login();
        if (row.rv != CKR_OK) {
            ASSERT_EQ(failNext_("C_Logout", row.rv, 1), CKR_OK);
        }
        EXPECT_EQ(PKCS11_logout(slot0()), row.result);
        EXPECT_EQ(spriv()->loggedIn, row.loggedIn);
        ERR_clear_error();
    }
}

TEST_F(SessionTest, LogoutWithoutSessionKeepsTheFlag)
{
    spriv()->loggedIn = 1;  // as after a session the module lost
    EXPECT_EQ(PKCS11_logout(slot0()), -1);
    ErrorEntry e = takeError();
    EXPECT_EQ(e.reason, PKCS11_NO_SESSION);
    EXPECT_EQ(e.function, "PKCS11_logout");
    EXPECT_EQ(spriv()->loggedIn, 1);
    spriv()->loggedIn = 0;
}

TEST_F(SessionTest, ReopeningDropsCachesAndKeepsTheLoginFlag)
{
    login();
    fillCaches();
    CK_SESSION_HANDLE old = spriv()->session;
    clearCalls_();
    ASSERT_EQ(PKCS11_open_session(slot0()), 0);
    EXPECT_TRUE(cachesDropped());
    EXPECT_EQ(spriv()->loggedIn, 1);
    auto closes = calls("C_CloseSession");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].session, old);
}

TEST_F(SessionTest, SessionCheckProbesAndDetectsLostLogin)
{
    EXPECT_EQ(PKCS11_check_session(slot0()), 0);  // no session: nothing to check
    EXPECT_EQ(countCalls("C_GetSessionInfo"), 0u);

    login();
    clearCalls_();
    EXPECT_EQ(PKCS11_check_session(slot0()), 0);
    auto all = calls();
    ASSERT_GE(all.size(), 2u);
    EXPECT_STREQ(all[0].function, "C_DestroyObject");  // the probe
    EXPECT_EQ(all[0].object, 0xFFFFFFFFu);
    EXPECT_STREQ(all[1].function, "C_GetSessionInfo");

    // The module logged the session out behind the library's back.
    ASSERT_EQ(funcs()->C_Logout(spriv()->session), CKR_OK);
    EXPECT_EQ(PKCS11_check_session(slot0()), -1);
    EXPECT_EQ(spriv()->loggedIn, 0);

    ASSERT_EQ(failNext_("C_GetSessionInfo", CKR_SESSION_HANDLE_INVALID, 1), CKR_OK);
    EXPECT_EQ(PKCS11_check_session(slot0()), -1);
    ErrorEntry e = takeError();
    EXPECT_EQ(e.reason, (int)CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(e.function, "PKCS11_get_session_info");
}

// A session that the module closed behind the library's back (another
// application formatted the token) is renewed on the same token: a new
// session, the login and the caches gone, the token record read again.  A
// session the module still has, and a token taken out (or taken out and
// put back: its event waits for the enumeration of changed slots) are left
// as they are.
TEST_F(SessionTest, RenewalReplacesOnlyASessionTheModuleClosed)
{
    login();
    fillCaches();
    const CK_SESSION_HANDLE open = spriv()->session;
    EXPECT_EQ(PKCS11_renew_session(slot0()), -1);
    EXPECT_EQ(takeError().reason, (int)CKR_SESSION_EXISTS);
    EXPECT_EQ(spriv()->session, open);
    EXPECT_EQ(spriv()->loggedIn, 1);
    EXPECT_FALSE(cachesDropped());

    ASSERT_EQ(funcs()->C_CloseSession(open), CKR_OK);
    ASSERT_EQ(PKCS11_renew_session(slot0()), 0);
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(spriv()->haveSession, 1);
    EXPECT_EQ(spriv()->loggedIn, 0);
    EXPECT_TRUE(cachesDropped());
    ASSERT_NE(token0(), nullptr);
    EXPECT_STREQ(token0()->serialNumber, "000000005A560000");
    CK_SESSION_INFO info;
    ASSERT_EQ(funcs()->C_GetSessionInfo(spriv()->session, &info), CKR_OK);
    EXPECT_EQ(info.state, (CK_STATE)CKS_RW_PUBLIC_SESSION);
    login();

    for (const bool putBack : {false, true}) {
        SCOPED_TRACE(putBack ? "taken out and put back" : "taken out");
        ASSERT_EQ(remove_(0), CKR_OK);
        if (putBack) {
            ASSERT_EQ(insert_(0), CKR_OK);
        }
        const CK_SESSION_HANDLE lost = spriv()->session;
        EXPECT_EQ(PKCS11_renew_session(slot0()), -1);
        EXPECT_EQ(takeError().reason, (int)CKR_DEVICE_REMOVED);
        EXPECT_EQ(spriv()->session, lost);
        EXPECT_EQ(spriv()->loggedIn, 1);
        PKCS11_SLOT *changed = nullptr;
        unsigned int n = 0;
        ASSERT_EQ(PKCS11_enumerate_changed_slots(ctx_, &changed, &n), 0);
        EXPECT_EQ(n, 1u);
        PKCS11_release_all_slots(ctx_, changed, n);
        if (!putBack) {
            ASSERT_EQ(insert_(0), CKR_OK);
        }
    }
}

TEST_F(SessionTest, FormatResetsSessionStateAndTokenRecord)
{
    login();
    fillCaches();
    PKCS11_TOKEN *tok = token0();
    ASSERT_EQ(PKCS11_format_token(slot0(), kSoPin, 8, "11112222", 8, "Formatted", 9), 0);
    EXPECT_EQ(spriv()->haveSession, 0);
    EXPECT_EQ(spriv()->loggedIn, 0);
    EXPECT_TRUE(cachesDropped());
    EXPECT_EQ(token0(), tok);  // same record, read again
    EXPECT_STREQ(tok->label, "Formatted");

    // The session check reports the lost session once, as for any session
    // the module dropped; everything then works without any repair.
    EXPECT_EQ(PKCS11_check_session(slot0()), -1);
    EXPECT_EQ(takeError().function, "PKCS11_get_session_info");
    EXPECT_EQ(PKCS11_check_session(slot0()), 0);
    ASSERT_EQ(PKCS11_login(slot0(), 0, "11112222"), 0);
    EXPECT_EQ(PKCS11_check_session(slot0()), 0);
    PKCS11_KEY *keys;
    unsigned int n = 99;
    ASSERT_EQ(PKCS11_enumerate_keys(tok, &keys, &n), 0);
    EXPECT_EQ(n, 0u);
}

TEST_F(SessionTest, FormatSendsTheInitialisationRecordAfterClosingSessions)
{
    clearCalls_();
    ASSERT_EQ(PKCS11_format_token(slot0(), kSoPin, 8, kUserPin, 8, "L", 1), 0);
    EXPECT_EQ(PKCS11_check_session(slot0()), 0);  // there was no session to lose
    ASSERT_EQ(PKCS11_open_session(slot0()), 0);
    ASSERT_EQ(PKCS11_format_token(slot0(), kSoPin, 8, kUserPin, 8, "L", 1), 0);
    ASSERT_EQ(PKCS11_open_session(slot0()), 0);   // a new session ends the report
    EXPECT_EQ(PKCS11_check_session(slot0()), 0);
    clearCalls_();
    ASSERT_EQ(PKCS11_format_token(slot0(), kSoPin, 8, kUserPin, 8, "L", 1), 0);
    auto all = calls();
    ASSERT_GE(all.size(), 2u);
    EXPECT_STREQ(all[0].function, "C_CloseAllSessions");
    EXPECT_STREQ(all[1].function, "formatToken");

    // A refused format (wrong administrator PIN) reports the code.
    EXPECT_EQ(PKCS11_format_token(slot0(), "00000000", 8, kUserPin, 8, "L", 1), -1);
    ErrorEntry e = takeError();
    EXPECT_EQ(e.function, "PKCS11_format_token");
    EXPECT_NE(e.reason, 0);
}

TEST_F(SessionTest, ChangeWhoseRefreshFailsIsReportedAsDone)
{
    // Rows: operations that change the token and then read its record
    // again; the reading fails, the change stands and is reported as 1.
    struct Row {
        const char *name;
        int loginAs;  // -1 none, 0 user, 1 administrator
        std::function<int(PKCS11_SLOT *)> op;
    } rows[] = {
        {"change PIN", 0, [](PKCS11_SLOT *s) { return PKCS11_change_pin(s, kUserPin, "99990000"); }},
        {"init PIN", 1, [](PKCS11_SLOT *s) { return PKCS11_init_pin(s->token, kUserPin); }},
        {"unblock", 1, [](PKCS11_SLOT *s) { return PKCS11_unblock_user_pin(s); }},
        {"format", -1, [](PKCS11_SLOT *s) {
             return PKCS11_format_token(s, kSoPin, 8, kUserPin, 8, "F", 1);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(PKCS11_logout(slot0()), 0);
        if (row.loginAs >= 0)
            login(row.loginAs);
        ASSERT_EQ(failNext_("C_GetTokenInfo", CKR_DEVICE_ERROR, 1), CKR_OK);
        EXPECT_EQ(row.op(slot0()), 1);
        EXPECT_EQ(ERR_peek_error(), 0u);  // nothing to pass for a later failure
        // The record is empty but safe to read.
        EXPECT_EQ(token0()->label, nullptr);
        EXPECT_EQ(PRIVTOKEN(token0())->nkeys, -1);
        EXPECT_EQ(PRIVTOKEN(token0())->ncerts, -1);
        ASSERT_EQ(pkcs11_reset_token(slot0()), 0);
    }
    // The last PIN set is in force.
    ASSERT_EQ(PKCS11_logout(slot0()), 0);
    login();
}

TEST_F(SessionTest, PinOperationsNeedASession)
{
    // Rows: each operation that needs a held session, and its function name.
    struct Row {
        const char *name;
        int (*op)(PKCS11_SLOT *);
        const char *function;
    } rows[] = {
        {"change", [](PKCS11_SLOT *s) { return PKCS11_change_pin(s, "a", "b"); },
         "PKCS11_change_pin"},
        {"init", [](PKCS11_SLOT *s) { return PKCS11_init_pin(s->token, "12341234"); },
         "PKCS11_init_pin"},
        {"unblock", [](PKCS11_SLOT *s) { return PKCS11_unblock_user_pin(s); }, "58"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.op(slot0()), -1);
        ErrorEntry e = takeError();
        EXPECT_EQ(e.reason, PKCS11_NO_SESSION);
        EXPECT_EQ(e.function, row.function);
    }
}

TEST_F(SessionTest, ChangePinAndInitPinReadTheTokenAgain)
{
    login();
    ASSERT_EQ(PKCS11_change_pin(slot0(), kUserPin, "43214321"), 0);
    EXPECT_NE(token0()->label, nullptr);
    ASSERT_EQ(PKCS11_logout(slot0()), 0);
    login(1);
    ASSERT_EQ(PKCS11_init_pin(token0(), "56785678"), 0);
    ASSERT_EQ(PKCS11_logout(slot0()), 0);
    EXPECT_EQ(PKCS11_login(slot0(), 0, "56785678"), 0);

    EXPECT_EQ(PKCS11_change_pin(slot0(), "wrongpin", "43214321"), -1);
    EXPECT_EQ(takeError().reason, (int)CKR_PIN_INCORRECT);
}

TEST_F(SessionTest, PinChangeOnTheDevice)
{
    ASSERT_EQ(keypad_("24682468"), CKR_OK);  // what the holder types
    clearCalls_();
    ASSERT_EQ(PKCS11_change_pin2(slot0()), 0);
    auto c = calls("changePinOnDevice");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].slot, 0u);
    EXPECT_EQ(countCalls("C_OpenSession"), 0u);  // no session needed
    EXPECT_EQ(countCalls("C_GetTokenInfo"), 0u); // nor a fresh token record
    EXPECT_EQ(PKCS11_login(slot0(), 0, "24682468"), 0);

    // Nothing typed: the device cancels.
    EXPECT_EQ(PKCS11_change_pin2(slot0()), -1);
    ErrorEntry e = takeError();
    EXPECT_EQ(e.reason, (int)CKR_FUNCTION_CANCELED);
    EXPECT_EQ(e.function, "PKCS11_change_pin2");
}

TEST_F(SessionTest, JournalLengthThenContents)
{
    unsigned long len = 0;
    ASSERT_EQ(PKCS11_get_journal(slot0(), nullptr, &len), 0);
    std::vector<unsigned char> buf(len + 1);
    unsigned long cap = buf.size();
    ASSERT_EQ(PKCS11_get_journal(slot0(), buf.data(), &cap), 0);
    EXPECT_EQ(cap, len);

    ASSERT_EQ(failNext_("getJournal", CKR_DEVICE_ERROR, 1), CKR_OK);
    EXPECT_EQ(PKCS11_get_journal(slot0(), nullptr, &len), -1);
    EXPECT_EQ(takeError().function, "PKCS11_get_journal");
}

TEST_F(SessionTest, RandomBytesOpenASessionOnDemand)
{
    unsigned char a[32] = {0}, b[32] = {0};
    ASSERT_EQ(PKCS11_generate_random(slot0(), a, sizeof(a)), 0);
    EXPECT_EQ(spriv()->haveSession, 1);
    ASSERT_EQ(PKCS11_generate_random(slot0(), b, sizeof(b)), 0);
    EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);

    // A failing open reports the module's code, then "No session open".
    ASSERT_EQ(PKCS11_open_session(slot0()), 0);
    spriv()->haveSession = 0;
    funcs()->C_CloseAllSessions(0);
    ASSERT_EQ(failNext_("C_OpenSession", CKR_SESSION_COUNT, 1), CKR_OK);
    EXPECT_EQ(PKCS11_generate_random(slot0(), a, sizeof(a)), -1);
    auto errors = takeAllErrors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].reason, (int)CKR_SESSION_COUNT);
    EXPECT_EQ(errors[1].reason, PKCS11_NO_SESSION);
    EXPECT_EQ(errors[1].function, "21");
}

TEST_F(SessionTest, EngineSessionBlockCarriesTheSlotSession)
{
    ASSERT_EQ(PKCS11_open_session(slot0()), 0);
    zv_ge_session_data *data = PKCS11_get_zv_ge_session_data(slot0());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->functions, funcs());
    EXPECT_EQ(data->session, spriv()->session);
    OPENSSL_free(data);
}

TEST_F(SessionTest, InitTokenPadsTheLabel)
{
    ASSERT_EQ(PKCS11_init_token(token0(), kSoPin, "Short"), 0);
    ASSERT_EQ(pkcs11_reset_token(slot0()), 0);
    EXPECT_STREQ(token0()->label, "Short");
}

// A token with a PIN pad: a NULL PIN is typed on the device.
class PinPadTest : public SessionTest {
protected:
    std::string config() const override { return "slots = 1\n[slot 0]\npinpad = yes\n"; }
};

TEST_F(PinPadTest, LoginWithoutPinUsesTheKeypad)
{
    EXPECT_EQ(token0()->protectedAuthPath, 1);
    ASSERT_EQ(keypad_(kUserPin), CKR_OK);
    ASSERT_EQ(PKCS11_login(slot0(), 0, nullptr), 0);
    EXPECT_EQ(spriv()->loggedIn, 1);
    ASSERT_EQ(PKCS11_logout(slot0()), 0);
    // Nothing typed this time.
    EXPECT_EQ(PKCS11_login(slot0(), 0, nullptr), -1);
    EXPECT_EQ(takeError().function, "PKCS11_login");
}

}  // namespace
