// Module start and stop, slot and token information, sessions, login and
// the PIN operations.
#include <functional>

#include "softtoken_fixture.h"

namespace zvst_test {
namespace {

using Sessions = SoftToken;

TEST_F(Sessions, InitializeAndFinalizeFollowTheStandard)
{
    // SetUp has already called C_Initialize, so a second call is refused. After C_Finalize every
    // call, including another C_Finalize, reports not initialized until C_Initialize runs again.
    EXPECT_EQ(m.f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
    CK_INFO info;
    EXPECT_EQ(m.f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(m.f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

    // A non-null pReserved is refused with CKR_ARGUMENTS_BAD. Pointing it at args itself only
    // serves to make it non-null.
    CK_C_INITIALIZE_ARGS args = {};
    args.pReserved = &args;
    EXPECT_EQ(m.f->C_Initialize(&args), CKR_ARGUMENTS_BAD);
    args = {};
    // CKF_OS_LOCKING_OK with no mutex callbacks is accepted. The test leaves the library
    // initialised, so TearDown's C_Finalize still has something to end.
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(m.f->C_Initialize(&args), CKR_OK);

    ASSERT_EQ(m.f->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 20);
    // manufacturerID is 32 bytes, padded with spaces and with no NUL, so all 32 bytes are
    // compared: a 7-character name plus 25 spaces.
    EXPECT_EQ(std::string((char *)info.manufacturerID, 32),
              std::string("Zentova") + std::string(25, ' '));
    // find_last_not_of gives the index of the last non-space byte. For the 22-character
    // description that index is 21, which proves the remaining 10 bytes are blank padding.
    EXPECT_EQ(std::string((char *)info.libraryDescription, 32).find_last_not_of(' '),
              std::string("Zentova software token").size() - 1);
    EXPECT_EQ(m.f->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(Sessions, DefaultSlotHoldsAnInitialisedToken)
{
    CK_SLOT_ID ids[2];
    CK_ULONG n = 0;
    // A null list pointer asks only for the count, here restricted to slots with a token present.
    ASSERT_EQ(m.f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    // With n = 0 the buffer is too small, yet the call still writes the needed count, 1, back into
    // n.
    n = 0;
    EXPECT_EQ(m.f->C_GetSlotList(CK_FALSE, ids, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 1u);
    // With room for two IDs, only one is written, n shrinks to 1, and the single slot has ID 0.
    n = 2;
    ASSERT_EQ(m.f->C_GetSlotList(CK_FALSE, ids, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(ids[0], 0u);

    CK_SLOT_INFO si;
    ASSERT_EQ(m.f->C_GetSlotInfo(0, &si), CKR_OK);
    // The mask keeps just the two bits under test, so other slot flags may be set without failing
    // the check.
    EXPECT_EQ(si.flags & (CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE),
              CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE);
    EXPECT_EQ(m.f->C_GetSlotInfo(1, &si), CKR_SLOT_ID_INVALID);

    // The flags are compared exactly, so any extra bit, such as a PIN counter flag left from an
    // earlier try, would fail this.
    CK_TOKEN_INFO ti = tokenInfo();
    const CK_FLAGS want = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED |
                          CKF_TOKEN_INITIALIZED;
    EXPECT_EQ(ti.flags, want);
    EXPECT_EQ(std::string((char *)ti.serialNumber, 16), "000000005A560000");
    // The 13-character label is padded to 32 bytes with 19 spaces.
    EXPECT_EQ(std::string((char *)ti.label, 32), "ZV Soft Token" + std::string(19, ' '));
    EXPECT_EQ(ti.ulMinPinLen, 4u);
    EXPECT_EQ(m.f->C_GetTokenInfo(5, &ti), CKR_SLOT_ID_INVALID);
}

TEST_F(Sessions, OneLoginIsSharedByAllSessionsOfTheToken)
{
    // open() defaults to a read-write serial session. Passing only CKF_SERIAL_SESSION makes the
    // second session read-only.
    CK_SESSION_HANDLE rw = open(), ro = open(0, CKF_SERIAL_SESSION);
    CK_SESSION_INFO info;
    // Leaving out CKF_SERIAL_SESSION is refused with the parallel-session code.
    EXPECT_EQ(m.f->C_OpenSession(0, CKF_RW_SESSION, nullptr, nullptr, &rw),
              CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    ASSERT_EQ(m.f->C_GetSessionInfo(ro, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);

    // Logging in on the read-only session moves both sessions into a user state. Each session's
    // state still follows its own read-write flag.
    ASSERT_EQ(login(ro, CKU_USER, kUserPin), CKR_OK);
    ASSERT_EQ(m.f->C_GetSessionInfo(rw, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
    ASSERT_EQ(m.f->C_GetSessionInfo(ro, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
    // The session count covers both sessions, but only rw counts as read-write.
    EXPECT_EQ(tokenInfo().ulSessionCount, 2u);
    EXPECT_EQ(tokenInfo().ulRwSessionCount, 1u);

    // Logging out through a different session ends the one shared login, so a second logout finds
    // no one logged in.
    ASSERT_EQ(m.f->C_Logout(rw), CKR_OK);
    EXPECT_EQ(m.f->C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(m.f->C_GetSessionInfo(ro, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);

    // SO needs every session read-write; a read-only one refuses him.
    EXPECT_EQ(login(rw, CKU_SO, kSoPin), CKR_SESSION_READ_ONLY_EXISTS);
    // Once the read-only session is closed, SO login succeeds. While the SO is logged in, a new
    // read-only session is refused.
    ASSERT_EQ(m.f->C_CloseSession(ro), CKR_OK);
    ASSERT_EQ(login(rw, CKU_SO, kSoPin), CKR_OK);
    ASSERT_EQ(m.f->C_GetSessionInfo(rw, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_SO_FUNCTIONS);
    EXPECT_EQ(m.f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &ro),
              CKR_SESSION_READ_WRITE_SO_EXISTS);

    // Closing the last session ends the login.
    ASSERT_EQ(m.f->C_CloseSession(rw), CKR_OK);
    // After the last session closes, the old handle is invalid, and a new session starts public,
    // showing the login was not kept.
    EXPECT_EQ(m.f->C_GetSessionInfo(rw, &info), CKR_SESSION_HANDLE_INVALID);
    rw = open();
    ASSERT_EQ(m.f->C_GetSessionInfo(rw, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    // C_CloseAllSessions on slot 0 invalidates every handle opened on that slot.
    EXPECT_EQ(m.f->C_CloseAllSessions(0), CKR_OK);
    EXPECT_EQ(m.f->C_GetSessionInfo(rw, &info), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Sessions, LoginRefusals)
{
    // The rows run in order against one session. The last two fail only because of the successful
    // login just before them.
    CK_SESSION_HANDLE s = open();
    struct Row {
        CK_USER_TYPE who;
        const char *pin; // nullptr: NULL pointer with length 0
        CK_RV rv;
    } rows[] = {
        {CKU_USER, "00000000", CKR_PIN_INCORRECT},
        {CKU_USER, "123", CKR_PIN_LEN_RANGE},            // below ulMinPinLen
        {CKU_USER, nullptr, CKR_ARGUMENTS_BAD},          // no PIN pad on this token
        {7, kUserPin, CKR_USER_TYPE_INVALID},
        {CKU_USER, kUserPin, CKR_OK},
        {CKU_USER, kUserPin, CKR_USER_ALREADY_LOGGED_IN},
        {CKU_SO, kSoPin, CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
    };
    // The user type and the PIN are streamed into the message to identify which row failed.
    for (const Row &r : rows)
        EXPECT_EQ(login(s, r.who, r.pin), r.rv) << r.who << " " << (r.pin ? r.pin : "NULL");
    // A handle that open() never returned is refused as an invalid session.
    EXPECT_EQ(login(0xdead, CKU_USER, kUserPin), CKR_SESSION_HANDLE_INVALID);
}

// NULL where the standard wants a pointer gives CKR_ARGUMENTS_BAD, never a crash.
TEST_F(Sessions, NullPointersAreRefused)
{
    // f is captured by reference into every lambda below.
    CK_FUNCTION_LIST_PTR f = m.f;
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    CK_OBJECT_HANDLE pub, priv;
    // A real 512-bit key pair lets the sign and verify rows get past key lookup. The user login
    // above allows use of the private key, which has CKA_PRIVATE set.
    generateRsa(s, 512, &pub, &priv);
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    // b serves as input and output for several rows. Its contents never matter, because each row
    // should fail on argument checking.
    CK_BYTE b[64] = {0};
    struct Row {
        const char *what;
        // std::function lets a row run its own set-up, such as a SignInit, before the call being
        // checked.
        std::function<CK_RV()> call;
    } rows[] = {
        {"slot list count", [&] { return f->C_GetSlotList(CK_FALSE, nullptr, nullptr); }},
        {"slot info", [&] { return f->C_GetSlotInfo(0, nullptr); }},
        {"token info", [&] { return f->C_GetTokenInfo(0, nullptr); }},
        {"mechanism count", [&] { return f->C_GetMechanismList(0, nullptr, nullptr); }},
        {"mechanism info", [&] { return f->C_GetMechanismInfo(0, CKM_RSA_PKCS, nullptr); }},
        {"session handle", [&] { return f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr); }},
        {"session info", [&] { return f->C_GetSessionInfo(s, nullptr); }},
        {"attribute template", [&] { return f->C_GetAttributeValue(s, pub, nullptr, 2); }},
        {"set template", [&] { return f->C_SetAttributeValue(s, pub, nullptr, 2); }},
        {"search template", [&] { return f->C_FindObjectsInit(s, nullptr, 2); }},
        {"sign mechanism", [&] { return f->C_SignInit(s, nullptr, priv); }},
        {"signature length", [&] {
             // An active sign operation is started first, so the only fault left in C_Sign is the
             // null length pointer.
             EXPECT_EQ(f->C_SignInit(s, &mech, priv), CKR_OK);
             return f->C_Sign(s, b, 20, b, nullptr);
         }},
        {"data to sign", [&] {
             // n gives the output real room, so the null data pointer is the only bad argument.
             CK_ULONG n = sizeof(b);
             EXPECT_EQ(f->C_SignInit(s, &mech, priv), CKR_OK);
             return f->C_Sign(s, nullptr, 20, b, &n);
         }},
        {"signature to verify", [&] {
             EXPECT_EQ(f->C_VerifyInit(s, &mech, pub), CKR_OK);
             // A length of 64 bytes matches a 512-bit modulus (512 / 8), leaving the null
             // signature pointer as the only fault.
             return f->C_Verify(s, b, 20, nullptr, 64);
         }},
        {"random buffer", [&] { return f->C_GenerateRandom(s, nullptr, 8); }},
        {"slot event", [&] { return f->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr); }},
        {"journal length", [&] { return m.ext->getJournal(0, b, nullptr); }},
        {"extended information", [&] { return m.ext->getTokenInfoExt(0, nullptr); }},
        {"format record", [&] { return m.ext->formatToken(0, pin(kSoPin), 8, nullptr); }},
    };
    // Every row expects the same code, and r.what names the row that fails.
    for (const Row &r : rows)
        EXPECT_EQ(r.call(), CKR_ARGUMENTS_BAD) << r.what;
}

// This variant writes a config file that limits the user PIN to three tries.
class ThreeTries : public SoftToken {
    const char *config() const override { return "[slot 0]\nuser_retries = 3\n"; }
};

TEST_F(ThreeTries, RetryCounterSetsFlagsAndLocks)
{
    CK_SESSION_HANDLE s = open();
    pkcs11_ext_token_info ext = {};
    // The rows trace the counter: 3, then a wrong PIN leaves 2, the right PIN resets to 3, logout,
    // then wrong PINs leave 2, 1 and finally 0 (locked), after which even the right PIN is
    // refused.
    struct Row {
        const char *pin;
        CK_RV rv;
        CK_FLAGS flags; // user PIN flags afterwards
        uint32_t left;  // extended information word 13
    } rows[] = {
        {"00000000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW, 2},
        {kUserPin, CKR_OK, 0, 3}, // a good PIN resets the counter
        {"LOGOUT", CKR_OK, 0, 3},
        {"00000000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW, 2},
        {"00000000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, 1},
        {"00000000", CKR_PIN_INCORRECT, CKF_USER_PIN_LOCKED, 0},
        {kUserPin, CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED, 0},
    };
    // The mask keeps only the user-PIN flags, so other token flags do not affect the comparison.
    const CK_FLAGS userFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY |
                               CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED;
    for (const Row &r : rows) {
        // "LOGOUT" is a marker, not a PIN. The logout is needed because the next login would
        // otherwise fail as already logged in.
        if (std::string(r.pin) == "LOGOUT")
            EXPECT_EQ(m.f->C_Logout(s), CKR_OK);
        else
            EXPECT_EQ(login(s, CKU_USER, r.pin), r.rv) << r.pin;
        EXPECT_EQ(tokenInfo().flags & userFlags, r.flags) << r.pin;
        // word[0] is filled with ZV_EXT_TOKEN_INFO_SIZE before every call to the extension.
        ext.word[0] = ZV_EXT_TOKEN_INFO_SIZE;
        ASSERT_EQ(m.ext->getTokenInfoExt(0, &ext), CKR_OK);
        EXPECT_EQ(ext.word[ZV_EXT_INFO_RETRIES_LEFT], r.left) << r.pin;
    }
}

// A login whose try can't be put on the store is refused before the PIN is
// looked at: the right and a wrong PIN get the same answer, so tries that
// are never counted tell nothing.
TEST_F(ThreeTries, TriesThatCannotBeStoredAreRefused)
{
    CK_SESSION_HANDLE s = open();
    // Reads the remaining user tries through the extended token information.
    auto retriesLeft = [&] {
        pkcs11_ext_token_info ext = {};
        ext.word[0] = ZV_EXT_TOKEN_INFO_SIZE;
        EXPECT_EQ(m.ext->getTokenInfoExt(0, &ext), CKR_OK);
        return ext.word[ZV_EXT_INFO_RETRIES_LEFT];
    };
    // The counter is full, so the right PIN has nothing to reset.
    for (const char *p : {"00000000", kUserPin, "00000000", kUserPin}) {
        // Each pass arms one storeWrite failure. Both PINs then get CKR_GENERAL_ERROR, and the
        // count stays at 3.
        ASSERT_EQ(m.fail_next("storeWrite", CKR_DEVICE_ERROR, 1), CKR_OK);
        EXPECT_EQ(login(s, CKU_USER, p), CKR_GENERAL_ERROR) << p;
        EXPECT_EQ(retriesLeft(), 3u) << p;  // no PIN was looked at
    }
    // None of the refused logins took effect, so the session is still public.
    CK_SESSION_INFO si;
    ASSERT_EQ(m.f->C_GetSessionInfo(s, &si), CKR_OK);
    EXPECT_EQ(si.state, CKS_RW_PUBLIC_SESSION);

    // With the store writable again the counter goes on from where the
    // store has it.
    EXPECT_EQ(login(s, CKU_USER, "00000000"), CKR_PIN_INCORRECT);
    // With no failure armed, counting resumes: a wrong PIN takes 3 to 2, and the right PIN brings
    // it back to 3.
    EXPECT_EQ(retriesLeft(), 2u);
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(retriesLeft(), 3u);
}

// The config starts the token with no user tries left, so the user PIN is locked from the start.
class LockedPin : public SoftToken {
    const char *config() const override { return "[slot 0]\nuser_retries_left = 0\n"; }
};

TEST_F(LockedPin, SoUnblocksTheUserPinThroughTheVendorEntry)
{
    CK_SESSION_HANDLE s = open();
    EXPECT_TRUE(tokenInfo().flags & CKF_USER_PIN_LOCKED);
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_PIN_LOCKED);
    // Unblocking needs an SO login on that session. Without one it returns CKR_USER_NOT_LOGGED_IN,
    // and an unknown handle returns CKR_SESSION_HANDLE_INVALID.
    EXPECT_EQ(m.ext->unblockUserPin(s), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(m.ext->unblockUserPin(0xdead), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(login(s, CKU_SO, kSoPin), CKR_OK);
    ASSERT_EQ(m.ext->unblockUserPin(s), CKR_OK);
    EXPECT_FALSE(tokenInfo().flags & CKF_USER_PIN_LOCKED);
    // The SO must log out first, because only one user type can be logged in at a time.
    ASSERT_EQ(m.f->C_Logout(s), CKR_OK);
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
}

TEST_F(Sessions, InitPinAndSetPin)
{
    CK_SESSION_HANDLE s = open();
    const char *newPin = "55556666", *soPin2 = "99990000";
    // C_InitPIN is refused until the SO is logged in.
    EXPECT_EQ(m.f->C_InitPIN(s, pin(newPin), 8), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(login(s, CKU_SO, kSoPin), CKR_OK);
    // A 2-character PIN is below the minimum length of 4.
    EXPECT_EQ(m.f->C_InitPIN(s, pin("12"), 2), CKR_PIN_LEN_RANGE);
    // From here the user PIN is newPin, so the default user PIN fails later in this test.
    ASSERT_EQ(m.f->C_InitPIN(s, pin(newPin), 8), CKR_OK);
    // SO changes his own PIN while logged in
    EXPECT_EQ(m.f->C_SetPIN(s, pin("00000000"), 8, pin(soPin2), 8), CKR_PIN_INCORRECT);
    ASSERT_EQ(m.f->C_SetPIN(s, pin(kSoPin), 8, pin(soPin2), 8), CKR_OK);
    ASSERT_EQ(m.f->C_Logout(s), CKR_OK);
    // After the change, the old SO PIN no longer works.
    EXPECT_EQ(login(s, CKU_SO, kSoPin), CKR_PIN_INCORRECT);
    ASSERT_EQ(login(s, CKU_SO, soPin2), CKR_OK);
    ASSERT_EQ(m.f->C_Logout(s), CKR_OK);

    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_PIN_INCORRECT);
    ASSERT_EQ(login(s, CKU_USER, newPin), CKR_OK);
    const std::string longPin(33, '7'); // above ulMaxPinLen
    struct Row {
        CK_SESSION_HANDLE session;
        const char *oldPin, *newPin;
        CK_RV rv;
    } rows[] = {
        {s, newPin, "1", CKR_PIN_LEN_RANGE},
        {s, newPin, longPin.c_str(), CKR_PIN_LEN_RANGE},
        {s, "00000000", kUserPin, CKR_PIN_INCORRECT},
        {s, newPin, kUserPin, CKR_OK},
    };
    // The first two rows fail on length, the third on the old PIN, and the last restores kUserPin,
    // which the final login relies on.
    for (const Row &r : rows)
        EXPECT_EQ(m.f->C_SetPIN(r.session, pin(r.oldPin), ulen(r.oldPin), pin(r.newPin),
                                ulen(r.newPin)),
                  r.rv)
            << r.newPin;
    // C_SetPIN is refused on a read-only session even while the user is logged in.
    CK_SESSION_HANDLE ro = open(0, CKF_SERIAL_SESSION);
    EXPECT_EQ(m.f->C_SetPIN(ro, pin(kUserPin), 8, pin(newPin), 8), CKR_SESSION_READ_ONLY);
    // A null old PIN with length 0 is a bad argument, matching the NULL login row.
    EXPECT_EQ(m.f->C_SetPIN(s, nullptr, 0, pin(newPin), 8), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(m.f->C_Logout(s), CKR_OK);
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
}

TEST_F(Sessions, InitTokenWipesTheToken)
{
    CK_SESSION_HANDLE s = open();
    // A public token object that C_InitToken must remove.
    createData(s, "gone");
    CK_UTF8CHAR label[32];
    // The label is 32 bytes padded with spaces and has no NUL terminator.
    memset(label, ' ', sizeof(label));
    memcpy(label, "fresh", 5);
    // C_InitToken is refused while any session on the slot is open.
    EXPECT_EQ(m.f->C_InitToken(0, pin(kSoPin), 8, label), CKR_SESSION_EXISTS);
    ASSERT_EQ(m.f->C_CloseAllSessions(0), CKR_OK);
    // This wrong SO PIN uses a try, and the check after the wipe shows the counter was cleared.
    EXPECT_EQ(m.f->C_InitToken(0, pin("00000000"), 8, label), CKR_PIN_INCORRECT);
    EXPECT_EQ(m.f->C_InitToken(0, pin(kSoPin), 8, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(m.f->C_InitToken(0, pin(kSoPin), 8, label), CKR_OK);

    CK_TOKEN_INFO ti = tokenInfo();
    EXPECT_EQ(std::string((char *)ti.label, 32), std::string((char *)label, 32));
    // The wipe leaves the user PIN uninitialised, so user login fails until an SO runs C_InitPIN.
    EXPECT_FALSE(ti.flags & CKF_USER_PIN_INITIALIZED);
    EXPECT_FALSE(ti.flags & CKF_SO_PIN_COUNT_LOW); // the failed try was forgotten
    s = open();
    // An empty template matches every object visible to a public session, so an empty result shows
    // "gone" was removed.
    EXPECT_TRUE(find(s, nullptr, 0).empty());
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_USER_PIN_NOT_INITIALIZED);
}

} // namespace
} // namespace zvst_test
