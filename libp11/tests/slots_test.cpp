// Slot and token records, changed-slot events and token information over
// the software token.
#include "softtoken_fixture.h"

#include <set>

using namespace p11test;

namespace {

class SlotsTest : public SoftTokenTest {
protected:
    std::string config() const override
    {
        // Slot 1 is empty; slot 2 holds a token of the confirming type.
        return "slots = 3\n"
               "[slot 0]\nlabel = First\nserial = 00000000000000A1\n"
               "[slot 1]\npresent = no\n"
               "[slot 2]\ntype = 4\nflags = 0x21\nword3 = 7\nhw_major = 3\n";
    }

    std::vector<unsigned long> changedIds()
    {
        PKCS11_SLOT *changed = nullptr;
        unsigned int n = 0;
        std::vector<unsigned long> ids;
        EXPECT_EQ(PKCS11_enumerate_changed_slots(ctx_, &changed, &n), 0);
        for (unsigned int i = 0; i < n; i++)
            ids.push_back(PKCS11_get_slotid_from_slot(&changed[i]));
        PKCS11_release_all_slots(ctx_, changed, n);
        return ids;
    }
};

TEST_F(SlotsTest, EnumeratesEverySlotWithOrWithoutToken)
{
    enumerate();
    ASSERT_EQ(nslots_, 3u);
    for (unsigned int i = 0; i < nslots_; i++)
        EXPECT_EQ(PKCS11_get_slotid_from_slot(&slots_[i]), i);
    ASSERT_NE(slots_[0].token, nullptr);
    EXPECT_EQ(slots_[1].token, nullptr);
    ASSERT_NE(slots_[2].token, nullptr);

    PKCS11_TOKEN *tok = slots_[0].token;
    EXPECT_STREQ(tok->label, "First");           // blanks cut
    EXPECT_STREQ(tok->serialNumber, "00000000000000A1");
    EXPECT_EQ(tok->initialized, 1);
    EXPECT_EQ(tok->userPinInitialized, 1);
    EXPECT_EQ(tok->loginRequired, 1);
    EXPECT_EQ(PRIVTOKEN(tok)->nkeys, -1);        // caches start unread
    EXPECT_EQ(PRIVTOKEN(tok)->ncerts, -1);
    EXPECT_EQ(PRIVTOKEN(tok)->slot, &slots_[0]);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(SlotsTest, UnrecognisedOrAbsentTokenIsNoError)
{
    // Rows: the two answers of C_GetTokenInfo that mean "no usable token".
    for (CK_RV rv : {CKR_TOKEN_NOT_RECOGNIZED, CKR_TOKEN_NOT_PRESENT}) {
        SCOPED_TRACE(rv);
        ASSERT_EQ(failNext_("C_GetTokenInfo", rv, 1), CKR_OK);
        enumerate();
        EXPECT_EQ(slots_[0].token, nullptr);
        EXPECT_NE(slots_[2].token, nullptr);
        EXPECT_EQ(ERR_peek_error(), 0u);
        PKCS11_release_all_slots(ctx_, slots_, nslots_);
        slots_ = nullptr;
    }
}

TEST_F(SlotsTest, FailedEnumerationLeavesNothingAndReportsTheCode)
{
    // Rows: which call fails, and with what; each must surface as the
    // reason under function code 2, with nothing allocated for the caller.
    struct Row {
        const char *function;
        CK_RV rv;
        int reason;
    } rows[] = {
        {"C_GetSlotList", CKR_DEVICE_ERROR, (int)CKR_DEVICE_ERROR},
        {"C_GetSlotInfo", CKR_SLOT_ID_INVALID, (int)CKR_SLOT_ID_INVALID},
        {"C_GetTokenInfo", CKR_DEVICE_REMOVED, (int)CKR_DEVICE_REMOVED},
        {"C_GetTokenInfo", CKR_ZV_VENDOR_FIRST + 2, 0x411},  // vendor code mapped
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.function);
        ASSERT_EQ(failNext_(row.function, row.rv, 1), CKR_OK);
        PKCS11_SLOT *slots = nullptr;
        unsigned int n = 0;
        EXPECT_EQ(PKCS11_enumerate_slots(ctx_, &slots, &n), -1);
        ErrorEntry e = takeError();
        EXPECT_EQ(e.lib, get_libp11_lib_error_code());
        EXPECT_EQ(e.reason, row.reason);
        failNext_(row.function, 0, 0);
    }
}

TEST_F(SlotsTest, ReleasingASlotWhoseTokenWasPulledClosesNoSessions)
{
    enumerate();
    ASSERT_EQ(PKCS11_open_session(slot0()), 0);
    ASSERT_EQ(remove_(0), CKR_OK);
    clearCalls_();
    PKCS11_release_slot(ctx_, &slots_[0]);
    EXPECT_EQ(countCalls("C_CloseAllSessions"), 0u);
    EXPECT_EQ(slots_[0].token, nullptr);
    EXPECT_EQ(slots_[0].priv, nullptr);

    // A slot whose token is still there closes its sessions.
    ASSERT_EQ(PKCS11_open_session(&slots_[2]), 0);
    clearCalls_();
    PKCS11_release_slot(ctx_, &slots_[2]);
    EXPECT_EQ(countCalls("C_CloseAllSessions"), 1u);
}

// A record that never opened a session (a fresh enumeration's, released
// while an earlier record of the same slot stays) leaves the slot's sessions
// and their login alone.
TEST_F(SlotsTest, ReleasingARecordWithoutASessionKeepsTheSlotsLogin)
{
    enumerate();
    ASSERT_EQ(PKCS11_login(slot0(), 0, kUserPin), 0);
    PKCS11_SLOT *fresh = nullptr;
    unsigned int n = 0;
    ASSERT_EQ(PKCS11_enumerate_slots(ctx_, &fresh, &n), 0);
    clearCalls_();
    PKCS11_release_all_slots(ctx_, fresh, n);
    EXPECT_EQ(countCalls("C_CloseAllSessions"), 0u);
    // Still logged in: the check logs a record out whose session left the
    // user's state.
    EXPECT_EQ(PKCS11_check_session(slot0()), 0);
}

TEST_F(SlotsTest, SwapMovesRecordsAndRepointsTokens)
{
    enumerate();
    PKCS11_TOKEN *t0 = slots_[0].token, *t2 = slots_[2].token;
    PKCS11_swap_slots(&slots_[0], &slots_[2]);
    EXPECT_EQ(PKCS11_get_slotid_from_slot(&slots_[0]), 2u);
    EXPECT_EQ(PKCS11_get_slotid_from_slot(&slots_[2]), 0u);
    EXPECT_EQ(slots_[0].token, t2);
    EXPECT_EQ(slots_[2].token, t0);
    EXPECT_EQ(PRIVTOKEN(t2)->slot, &slots_[0]);
    EXPECT_EQ(PRIVTOKEN(t0)->slot, &slots_[2]);
}

TEST_F(SlotsTest, ChangedSlotsFollowInsertionAndRemoval)
{
    EXPECT_TRUE(changedIds().empty());

    // Rows: a scenario of token changes and the ids reported for it.
    struct Row {
        std::vector<std::pair<bool, CK_SLOT_ID>> changes;  // (insert?, slot)
        std::vector<unsigned long> expected;
    } rows[] = {
        {{{true, 1}}, {1}},
        {{{false, 1}, {true, 1}}, {1}},              // two events, one record
        {{{false, 2}, {false, 0}}, {0, 2}},          // ascending order
    };
    for (const Row &row : rows) {
        for (auto [insert, id] : row.changes)
            ASSERT_EQ(insert ? insert_(id) : remove_(id), CKR_OK);
        EXPECT_EQ(changedIds(), row.expected);
    }

    PKCS11_SLOT *changed = nullptr;
    unsigned int n = 0;
    ASSERT_EQ(insert_(0), CKR_OK);
    ASSERT_EQ(PKCS11_enumerate_changed_slots(ctx_, &changed, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_NE(changed[0].token, nullptr);  // the fresh record sees the token
    PKCS11_release_all_slots(ctx_, changed, n);
}

TEST_F(SlotsTest, FailedRecordFillKeepsTheEventsForTheNextCall)
{
    ASSERT_EQ(insert_(1), CKR_OK);
    ASSERT_EQ(remove_(2), CKR_OK);
    ASSERT_EQ(failNext_("C_GetSlotInfo", CKR_DEVICE_ERROR, 1), CKR_OK);
    PKCS11_SLOT *changed = nullptr;
    unsigned int n = 0;
    EXPECT_EQ(PKCS11_enumerate_changed_slots(ctx_, &changed, &n), -1);
    EXPECT_EQ(takeError().reason, (int)CKR_DEVICE_ERROR);

    // The module's queue is drained, yet both events come back.
    EXPECT_EQ(changedIds(), (std::vector<unsigned long>{1, 2}));
    EXPECT_TRUE(changedIds().empty());
}

TEST_F(SlotsTest, FailedDrainIsReportedAndLosesNothing)
{
    ASSERT_EQ(insert_(1), CKR_OK);
    PKCS11_SLOT *changed = nullptr;
    unsigned int n = 0;
    ASSERT_EQ(failNext_("C_WaitForSlotEvent", CKR_DEVICE_ERROR, 1), CKR_OK);
    EXPECT_EQ(PKCS11_enumerate_changed_slots(ctx_, &changed, &n), -1);
    ErrorEntry e = takeError();
    EXPECT_EQ(e.reason, (int)CKR_DEVICE_ERROR);
    EXPECT_EQ(e.function, "PKCS11_wait_for_slot_event");
    EXPECT_EQ(changedIds(), (std::vector<unsigned long>{1}));

    // Events still held when the context goes are freed with it.
    ASSERT_EQ(remove_(1), CKR_OK);
    ASSERT_EQ(failNext_("C_GetSlotInfo", CKR_DEVICE_ERROR, 1), CKR_OK);
    EXPECT_EQ(PKCS11_enumerate_changed_slots(ctx_, &changed, &n), -1);
    EXPECT_EQ(PRIVCTX(ctx_)->nevents, 1u);
    ERR_clear_error();
}

TEST_F(SlotsTest, ExtendedTokenInformation)
{
    enumerate();
    PKCS11_TOKEN_INFO info;
    ASSERT_EQ(PKCS11_get_token_info(&slots_[2], &info), 0);
    EXPECT_EQ(info.type, 4u);
    EXPECT_EQ(info.flags, 0x21u);
    EXPECT_EQ(info.extWord3, 7u);
    EXPECT_EQ(info.hardwareMajor, 3u);

    EXPECT_EQ(PKCS11_get_token_info(&slots_[2], nullptr), -1);
    EXPECT_EQ(takeError().reason, (int)CKR_ARGUMENTS_BAD);

    ASSERT_EQ(failNext_("getTokenInfoExt", CKR_DEVICE_ERROR, 1), CKR_OK);
    EXPECT_EQ(PKCS11_get_token_info(&slots_[2], &info), -1);
    ErrorEntry e = takeError();
    EXPECT_EQ(e.reason, (int)CKR_DEVICE_ERROR);
    EXPECT_EQ(e.function, "54");
}

// Another application initialises the token under a new label and spends
// a try of its user PIN: the record read again follows, and keeps the texts
// that name the token.  Failures leave the record as it was, with one entry.
TEST_F(SlotsTest, TokenRecordReadAgainFollowsTheToken)
{
    enumerate();
    const char *serial = token0()->serialNumber;
    EXPECT_STREQ(token0()->label, "First");
    EXPECT_EQ(token0()->userPinCountLow, 0);

    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof(label));
    std::memcpy(label, "Relabelled", 10);
    ASSERT_EQ(funcs()->C_InitToken(0, (CK_UTF8CHAR_PTR)kSoPin, 8, label), CKR_OK);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    ASSERT_EQ(funcs()->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(funcs()->C_Login(session, CKU_SO, (CK_UTF8CHAR_PTR)kSoPin, 8), CKR_OK);
    ASSERT_EQ(funcs()->C_InitPIN(session, (CK_UTF8CHAR_PTR)kUserPin, 8), CKR_OK);
    ASSERT_EQ(funcs()->C_Logout(session), CKR_OK);
    EXPECT_EQ(funcs()->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR) "00000000", 8), CKR_PIN_INCORRECT);
    funcs()->C_CloseSession(session);
    EXPECT_STREQ(token0()->label, "First");

    ASSERT_EQ(PKCS11_refresh_token(slot0()), 0);
    EXPECT_STREQ(token0()->label, "Relabelled");
    EXPECT_EQ(token0()->userPinCountLow, 1);
    EXPECT_EQ(token0()->userPinLocked, 0);
    EXPECT_EQ(token0()->serialNumber, serial);
    EXPECT_EQ(ERR_peek_error(), 0u);

    // Rows: the module cannot say, the token is taken out.
    for (const bool takenOut : {false, true}) {
        SCOPED_TRACE(takenOut ? "token taken out" : "module error");
        if (takenOut) {
            ASSERT_EQ(remove_(0), CKR_OK);
        } else {
            ASSERT_EQ(failNext_("C_GetTokenInfo", CKR_DEVICE_ERROR, 1), CKR_OK);
        }
        EXPECT_EQ(PKCS11_refresh_token(slot0()), -1);
        const std::vector<ErrorEntry> errors = takeAllErrors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].reason, takenOut ? (int)CKR_TOKEN_NOT_PRESENT : (int)CKR_DEVICE_ERROR);
        EXPECT_STREQ(token0()->label, "Relabelled");
        EXPECT_EQ(token0()->userPinCountLow, 1);
    }
}

TEST_F(SlotsTest, SupportedMechanismsMatchTheModuleList)
{
    enumerate();
    PKCS11_TOKEN_SUPPORTED_MECHANISMS m;
    std::memset(&m, 0, sizeof(m));
    ASSERT_EQ(PKCS11_get_token_supported_mechanisms(slot0(), &m), 0);

    // Expected masks computed from the module's own answers.
    CK_ULONG n = 0;
    ASSERT_EQ(funcs()->C_GetMechanismList(0, nullptr, &n), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> list(n);
    ASSERT_EQ(funcs()->C_GetMechanismList(0, list.data(), &n), CKR_OK);
    std::set<CK_MECHANISM_TYPE> have(list.begin(), list.end());
    EXPECT_EQ((m.hashes & 16) != 0, have.count(CKM_SHA_1) == 1);
    EXPECT_EQ((m.hashes & 32) != 0, have.count(CKM_SHA256) == 1);
    EXPECT_EQ((m.hashes & 1) != 0, have.count(CKM_GOSTR3411) == 1);
    EXPECT_EQ((m.keyAlgorithms & 1) != 0, have.count(CKM_GOSTR3410) == 1);
    if (have.count(CKM_RSA_PKCS)) {
        CK_MECHANISM_INFO info;
        ASSERT_EQ(funcs()->C_GetMechanismInfo(0, CKM_RSA_PKCS, &info), CKR_OK);
        EXPECT_NE(m.keyAlgorithms & 8, 0u);
        bool sign = (info.flags & CKF_SIGN) != 0;
        bool has2048 = info.ulMinKeySize <= 2048 && info.ulMaxKeySize >= 2048
                       && (2048 - info.ulMinKeySize) % 256 == 0;
        EXPECT_EQ((m.keyAlgorithms & 0x4000) != 0, sign && has2048);
    }

    ASSERT_EQ(failNext_("C_GetMechanismInfo", CKR_DEVICE_ERROR, 1), CKR_OK);
    EXPECT_EQ(PKCS11_get_token_supported_mechanisms(slot0(), &m), -1);
    EXPECT_EQ(takeError().reason, (int)CKR_DEVICE_ERROR);
}

TEST(RsaSizeBits, EachSupportedSizeHasItsBit)
{
    // Sizes 512..2048 in steps of 256 map to 0x100..0x4000; others to 0.
    struct Row {
        unsigned long bits, bit;
    } rows[] = {{512, 0x100},   {768, 0x200},   {1024, 0x400}, {1280, 0x800},
                {1536, 0x1000}, {1792, 0x2000}, {2048, 0x4000}, {256, 0},
                {4096, 0},      {1000, 0}};
    for (const Row &row : rows)
        EXPECT_EQ(get_KeyAlgorithm_from_RSA_modulus(row.bits), row.bit) << row.bits;
}

// A module of 20 slots: events for ids of 16 and more are kept like any other.
class ManySlotsTest : public SoftTokenTest {
protected:
    std::string config() const override { return "slots = 20\n"; }
};

TEST_F(ManySlotsTest, EventsForHighSlotIdsAreReported)
{
    ASSERT_EQ(remove_(17), CKR_OK);
    ASSERT_EQ(remove_(3), CKR_OK);
    ASSERT_EQ(remove_(19), CKR_OK);
    PKCS11_SLOT *changed = nullptr;
    unsigned int n = 0;
    ASSERT_EQ(PKCS11_enumerate_changed_slots(ctx_, &changed, &n), 0);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(PKCS11_get_slotid_from_slot(&changed[0]), 3u);
    EXPECT_EQ(PKCS11_get_slotid_from_slot(&changed[1]), 17u);
    EXPECT_EQ(PKCS11_get_slotid_from_slot(&changed[2]), 19u);
    PKCS11_release_all_slots(ctx_, changed, n);
}

}  // namespace
