// Slot events, configuration variants, the test controls themselves and
// use from several threads.
#include <atomic>
#include <thread>

#include "softtoken_fixture.h"

namespace zvst_test {
namespace {

class TwoSlots : public SoftToken {
    const char *config() const override
    {
        return "# reader 1 starts empty\nslots = 2\n[slot 1]\npresent = no\nserial = 00000000000000B1\n"
               "label = second\n";
    }
};

TEST_F(TwoSlots, InsertionAndRemovalAreEvents)
{
    CK_SLOT_ID slot = 99;
    CK_ULONG n = 0;
    EXPECT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    ASSERT_EQ(m.f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(m.f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 2u);
    CK_TOKEN_INFO ti;
    EXPECT_EQ(m.f->C_GetTokenInfo(1, &ti), CKR_TOKEN_NOT_PRESENT);

    CK_SESSION_HANDLE s = open(0);
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    ASSERT_EQ(m.insert_token(1), CKR_OK);
    ASSERT_EQ(m.remove_token(0), CKR_OK);
    EXPECT_EQ(m.insert_token(7), CKR_SLOT_ID_INVALID);
    ASSERT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 1u);
    ASSERT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 0u);
    EXPECT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);

    // The removal ended the session; the new token answers with its own data.
    CK_SESSION_INFO si;
    EXPECT_EQ(m.f->C_GetSessionInfo(s, &si), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(m.f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_TOKEN_NOT_PRESENT);
    CK_SLOT_INFO slotInfo;
    ASSERT_EQ(m.f->C_GetSlotInfo(0, &slotInfo), CKR_OK);
    EXPECT_FALSE(slotInfo.flags & CKF_TOKEN_PRESENT);
    ti = tokenInfo(1);
    EXPECT_EQ(std::string((char *)ti.serialNumber, 16), "00000000000000B1");
    EXPECT_EQ(std::string((char *)ti.label, 6), "second");

    // Back in, the token still knows its objects and wants a new login.
    ASSERT_EQ(m.insert_token(0), CKR_OK);
    s = open(0);
    CK_SESSION_INFO info;
    ASSERT_EQ(m.f->C_GetSessionInfo(s, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
}

TEST_F(TwoSlots, BlockingWaitWakesOnInsertion)
{
    CK_SLOT_ID slot = 99;
    CK_RV rv = CKR_GENERAL_ERROR;
    std::thread waiter([&] { rv = m.f->C_WaitForSlotEvent(0, &slot, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(m.insert_token(1), CKR_OK);
    waiter.join();
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_EQ(slot, 1u);

    // C_Finalize releases a thread that still waits.
    std::thread late([&] { rv = m.f->C_WaitForSlotEvent(0, &slot, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
    late.join();
    EXPECT_EQ(rv, CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
}

class PinPad : public SoftToken {
    const char *config() const override { return "[slot 0]\npinpad = yes\n"; }
};

TEST_F(PinPad, NullPinIsTypedOnTheKeypad)
{
    EXPECT_TRUE(tokenInfo().flags & CKF_PROTECTED_AUTHENTICATION_PATH);
    CK_SESSION_HANDLE s = open();
    EXPECT_EQ(login(s, CKU_USER, nullptr), CKR_FUNCTION_CANCELED);
    ASSERT_EQ(m.set_keypad_pin("00000000"), CKR_OK);
    EXPECT_EQ(login(s, CKU_USER, nullptr), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(s, CKU_USER, nullptr), CKR_FUNCTION_CANCELED); // used once
    ASSERT_EQ(m.set_keypad_pin(kUserPin), CKR_OK);
    EXPECT_EQ(login(s, CKU_USER, nullptr), CKR_OK);
}

TEST_F(SoftToken, BadConfigurationFailsInitialisation)
{
    ASSERT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
    const char *bad[] = {
        "slots = 0\n",                       // no slot at all
        "slots = 17\n",                      // more than the module holds
        "[slot 0]\nuser_pin = 12\n",         // a PIN the token could not take
        "[slot 0]\ncolour = red\n",          // unknown key
        "[slot 0]\nserial = 0123456789ABCDEF0\n", // above 16 characters
        "label = outside a slot\n",
        "[slot x]\n",
    };
    for (const char *text : bad) {
        TempStore store(text);
        EXPECT_EQ(m.f->C_Initialize(nullptr), CKR_GENERAL_ERROR) << text;
    }
    setenv("ZV_SOFTTOKEN_CONFIG", "/nonexistent/softtoken.conf", 1);
    EXPECT_EQ(m.f->C_Initialize(nullptr), CKR_GENERAL_ERROR);
    TempStore good("slots = 1\n");
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
}

TEST_F(SoftToken, InjectedFaultsAndTheCallRecord)
{
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(m.fail_next("C_Login", CKR_DEVICE_ERROR, 2), CKR_OK);
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_DEVICE_ERROR);
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_DEVICE_ERROR);
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    EXPECT_FALSE(tokenInfo().flags & CKF_USER_PIN_COUNT_LOW); // the faults used no try
    ASSERT_EQ(m.fail_next("getJournal", CKR_TOKEN_NOT_PRESENT, 1), CKR_OK);
    CK_ULONG len;
    EXPECT_EQ(m.ext->getJournal(0, nullptr, &len), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(m.ext->getJournal(0, nullptr, &len), CKR_OK);
    EXPECT_EQ(m.fail_next(nullptr, CKR_OK, 1), CKR_ARGUMENTS_BAD);

    CK_OBJECT_HANDLE pub, priv;
    generateRsa(s, 512, &pub, &priv);
    m.clear_calls();
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(m.f->C_SignInit(s, &mech, priv), CKR_OK);
    EXPECT_EQ(m.f->C_SignInit(s, &mech, priv), CKR_OPERATION_ACTIVE);
    ASSERT_EQ(m.call_count(), 2u);
    zvst_call c;
    ASSERT_EQ(m.get_call(1, &c), CKR_OK);
    EXPECT_STREQ(c.function, "C_SignInit");
    EXPECT_EQ(c.session, s);
    EXPECT_EQ(c.mechanism, CKM_RSA_PKCS);
    EXPECT_EQ(c.object, priv);
    EXPECT_EQ(c.rv, CKR_OPERATION_ACTIVE);
    EXPECT_EQ(m.get_call(2, &c), CKR_ARGUMENTS_BAD);
    m.f->C_GetSlotInfo(0, nullptr);
    EXPECT_EQ(calls().back(), "C_GetSlotInfo");
    m.clear_calls();
    EXPECT_EQ(m.call_count(), 0u);
}

TEST_F(SoftToken, ConcurrentThreadsShareTheToken)
{
    constexpr int kThreads = 6, kEach = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            CK_SESSION_HANDLE s;
            if (m.f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) {
                failures++;
                return;
            }
            for (int i = 0; i < kEach; i++) {
                std::string label = std::to_string(t) + "-" + std::to_string(i);
                CK_OBJECT_CLASS cls = CKO_DATA;
                CK_BBOOL yes = CK_TRUE;
                CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_TOKEN, &yes, 1},
                                       {CKA_LABEL, &label[0], label.size()}};
                CK_OBJECT_HANDLE h;
                if (m.f->C_CreateObject(s, tmpl, 3, &h) != CKR_OK)
                    failures++;
            }
            m.f->C_CloseSession(s);
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(find(open(), nullptr, 0).size(), size_t(kThreads * kEach));
}

} // namespace
} // namespace zvst_test
