// Slot events, configuration variants, the test controls themselves and
// use from several threads.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "softtoken_fixture.h"

namespace zvst_test {
namespace {

class TwoSlots : public SoftToken {
    const char *config() const override
    {
        // Slot 1 is configured absent, so only slot 0 holds a token at the start. The leading line
        // checks that a whole comment line is skipped.
        return "# reader 1 starts empty\nslots = 2\n[slot 1]\npresent = no\nserial = 00000000000000B1\n"
               "label = second\n";
    }
};

TEST_F(TwoSlots, InsertionAndRemovalAreEvents)
{
    CK_SLOT_ID slot = 99;
    CK_ULONG n = 0;
    // No event is pending at the start, even though a second slot is configured.
    EXPECT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    // Counting only slots with a token gives 1; counting all slots gives 2.
    ASSERT_EQ(m.f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(m.f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 2u);
    CK_TOKEN_INFO ti;
    EXPECT_EQ(m.f->C_GetTokenInfo(1, &ti), CKR_TOKEN_NOT_PRESENT);

    CK_SESSION_HANDLE s = open(0);
    // This user login is what the removal below must end.
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    ASSERT_EQ(m.insert_token(1), CKR_OK);
    ASSERT_EQ(m.remove_token(0), CKR_OK);
    // Slot 7 lies beyond the two configured slots.
    EXPECT_EQ(m.insert_token(7), CKR_SLOT_ID_INVALID);
    // Events come back one per call, in the order they happened: the insertion into slot 1, then
    // the removal from slot 0.
    ASSERT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 1u);
    ASSERT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 0u);
    EXPECT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    // A null slot pointer is refused even with CKF_DONT_BLOCK.
    EXPECT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);

    // The removal ended the session; the new token answers with its own data.
    CK_SESSION_INFO si;
    EXPECT_EQ(m.f->C_GetSessionInfo(s, &si), CKR_SESSION_HANDLE_INVALID);
    // Slot 0 now has no token, so no session can be opened there.
    EXPECT_EQ(m.f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_TOKEN_NOT_PRESENT);
    CK_SLOT_INFO slotInfo;
    ASSERT_EQ(m.f->C_GetSlotInfo(0, &slotInfo), CKR_OK);
    EXPECT_FALSE(slotInfo.flags & CKF_TOKEN_PRESENT);
    ti = tokenInfo(1);
    // The token now in slot 1 reports the serial and label of its [slot 1] section.
    EXPECT_EQ(std::string((char *)ti.serialNumber, 16), "00000000000000B1");
    EXPECT_EQ(std::string((char *)ti.label, 6), "second");

    // Back in, the token still knows its objects and wants a new login.
    ASSERT_EQ(m.insert_token(0), CKR_OK);
    s = open(0);
    CK_SESSION_INFO info;
    ASSERT_EQ(m.f->C_GetSessionInfo(s, &info), CKR_OK);
    // The new session on the reinserted token is public, so the earlier user login did not survive
    // the removal.
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
}

// A blocking wait that is already inside C_WaitForSlotEvent and has not
// returned after a while; it returns once the event (or C_Finalize) comes,
// and only then.
class BlockedWaiter {
public:
    // Starts the wait on its own thread and returns only after that thread has reached the call
    // and had time to block.
    explicit BlockedWaiter(CK_FUNCTION_LIST_PTR f)
        : f_(f), thread_([this, f] {
              // Set just before the call, so the constructor knows the thread got there, though
              // not that the wait already blocks.
              entered_ = true;
              rv_ = f->C_WaitForSlotEvent(0, &slot_, nullptr);
              returnedAt_ = std::chrono::steady_clock::now();
              returned_ = true;
          })
    {
        while (!entered_)
            std::this_thread::yield();
        // The 100 ms give the wait time to block. returned() still false after them is the test's
        // evidence that it did.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~BlockedWaiter()
    {
        // After joinAfter the thread is joined, and there is nothing left to release.
        if (!thread_.joinable())
            return;
        // Without C_Finalize the wait could stay blocked, and join would hang the test.
        if (!returned_) // a failed check left it waiting: release it
            f_->C_Finalize(nullptr);
        thread_.join();
    }
    bool returned() const { return returned_; }
    // Waits for the return and checks it came after `since`.
    void joinAfter(std::chrono::steady_clock::time_point since)
    {
        thread_.join();
        EXPECT_TRUE(returned_);
        // since is taken before the event is triggered, so a return time at or after it shows the
        // wait did not end early.
        EXPECT_GE(returnedAt_, since);
    }
    CK_RV rv() const { return rv_; }
    CK_SLOT_ID slot() const { return slot_; }

private:
    // These two are written on the waiting thread and read while it runs, so they are atomic.
    std::atomic<bool> entered_{false}, returned_{false};
    // These are placeholder values that a real return overwrites. rv_, slot_ and returnedAt_ are
    // read only after the join, so they need no atomics.
    CK_RV rv_ = CKR_GENERAL_ERROR;
    CK_SLOT_ID slot_ = 99;
    std::chrono::steady_clock::time_point returnedAt_;
    CK_FUNCTION_LIST_PTR f_;
    // Declared last: members are built in declaration order, so the atomics and f_ that the thread
    // uses exist before it starts.
    std::thread thread_;
};

TEST_F(TwoSlots, BlockingWaitWakesOnInsertion)
{
    {
        BlockedWaiter waiter(m.f);
        // If the wait returned already, it never blocked, and the rest of the check would prove
        // nothing.
        ASSERT_FALSE(waiter.returned()) << "the wait did not block";
        auto before = std::chrono::steady_clock::now();
        ASSERT_EQ(m.insert_token(1), CKR_OK);
        waiter.joinAfter(before);
        EXPECT_EQ(waiter.rv(), CKR_OK);
        EXPECT_EQ(waiter.slot(), 1u);
    }
    // C_Finalize releases a thread that still waits.
    {
        BlockedWaiter late(m.f);
        ASSERT_FALSE(late.returned()) << "the wait did not block";
        auto before = std::chrono::steady_clock::now();
        // C_Finalize must release a wait that is still blocked, and the wait reports that the
        // library is no longer initialised.
        ASSERT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
        late.joinAfter(before);
        EXPECT_EQ(late.rv(), CKR_CRYPTOKI_NOT_INITIALIZED);
    }
    // The second block finalised the module, so it is initialised again for the rest of the
    // fixture.
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
}

class PinPad : public SoftToken {
    // A pinpad slot advertises a protected authentication path, and a null PIN then comes from the
    // keypad.
    const char *config() const override { return "[slot 0]\npinpad = yes\n"; }
};

TEST_F(PinPad, NullPinIsTypedOnTheKeypad)
{
    EXPECT_TRUE(tokenInfo().flags & CKF_PROTECTED_AUTHENTICATION_PATH);
    CK_SESSION_HANDLE s = open();
    // With no keypad PIN queued, the login counts as cancelled.
    EXPECT_EQ(login(s, CKU_USER, nullptr), CKR_FUNCTION_CANCELED);
    ASSERT_EQ(m.set_keypad_pin("00000000"), CKR_OK);
    EXPECT_EQ(login(s, CKU_USER, nullptr), CKR_PIN_INCORRECT);
    // The queued PIN was used by the previous login, so nothing is waiting now.
    EXPECT_EQ(login(s, CKU_USER, nullptr), CKR_FUNCTION_CANCELED); // used once
    ASSERT_EQ(m.set_keypad_pin(kUserPin), CKR_OK);
    EXPECT_EQ(login(s, CKU_USER, nullptr), CKR_OK);
}

TEST_F(SoftToken, BadConfigurationFailsInitialisation)
{
    // The fixture's module is initialised, so it is finalised first and each C_Initialize below
    // reads its configuration afresh.
    ASSERT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
    const char *bad[] = {
        "slots = 0\n",                       // no slot at all
        "slots = 33\n",                      // more than the module holds
        "[slot 0]\nuser_pin = 12\n",         // a PIN the token could not take
        "[slot 0]\ncolour = red\n",          // unknown key
        "[slot 0]\nserial = 0123456789ABCDEF0\n", // above 16 characters
        "label = outside a slot\n",
        "[slot x]\n",
    };
    for (const char *text : bad) {
        // Each bad text gets its own store for one C_Initialize, and the store ends with the
        // iteration.
        TempStore store(text);
        EXPECT_EQ(m.f->C_Initialize(nullptr), CKR_GENERAL_ERROR) << text;
    }
    // A configuration path that does not exist fails initialisation as well.
    setenv("ZV_SOFTTOKEN_CONFIG", "/nonexistent/softtoken.conf", 1);
    EXPECT_EQ(m.f->C_Initialize(nullptr), CKR_GENERAL_ERROR);
    // The module is left initialised with a valid configuration, as it was before the test.
    TempStore good("slots = 1\n");
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
}

// The configuration example of the module's README, taken from the README
// itself so that the two cannot drift apart.
std::string readmeExample()
{
    // Reads the whole README and takes the first fenced block after the configuration heading. If
    // the heading or either fence is missing, it returns an empty string, which the caller's first
    // check reports.
    std::ifstream in(ZV_SOFTTOKEN_README);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t section = text.find("\n## Configuration file\n");
    size_t open = text.find("\n```\n", section);
    // Searching from open + 1 skips the opening fence, so the next "\n```\n" is the closing one.
    size_t close = text.find("\n```\n", open + 1);
    if (section == std::string::npos || open == std::string::npos ||
        close == std::string::npos)
        return {};
    // Starts after the 5 characters of the opening fence and keeps the newline before the closing
    // fence. With open 100 and close 150, the result is characters 105 through 150, ending in
    // '\n'.
    return text.substr(open + 5, close - open - 4);
}

TEST_F(SoftToken, ReadmeExampleConfigurationIsTaken)
{
    ASSERT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
    std::string example = readmeExample();
    // These guards fail when the README block is missing or changed beyond this test. A trailing
    // comment is what the block must show.
    ASSERT_NE(example.find("slots = 2"), std::string::npos) << example;
    ASSERT_NE(example.find("  # "), std::string::npos) << "the example shows trailing comments";
    TempStore store(example.c_str());
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(m.f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 2u);
    CK_TOKEN_INFO ti = tokenInfo(0);
    // The model, serial and label come space-padded to their fixed widths of 16, 16 and 32 bytes.
    EXPECT_EQ(std::string((char *)ti.model, 16), "ZV Soft Token   ");
    EXPECT_EQ(std::string((char *)ti.serialNumber, 16), "000000005A560000");
    EXPECT_EQ(std::string((char *)ti.label, 32), "ZV Soft Token                   ");
    EXPECT_FALSE(ti.flags & CKF_PROTECTED_AUTHENTICATION_PATH);
    CK_SESSION_HANDLE s = open();
    // The example's user PIN is the one the tests log in with.
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
}

// Where a comment starts and where a '#' is part of a value.
TEST_F(SoftToken, TrailingCommentsEndAtTheValue)
{
    ASSERT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
    // Each case pairs a configuration with the label the slot 0 token must report.
    const struct {
        const char *text;
        const char *label; // label of the token in slot 0
    } cases[] = {
        {"[slot 0]\nlabel = Token#1\n", "Token#1"},
        {"[slot 0]\nlabel = Token #1\n", "Token"},
        {"[slot 0]   # the first reader\nlabel = one\t# tab before\n", "one"},
        {"  # indented comment line\n[slot 0]\nlabel = two words  #\n", "two words"},
    };
    for (const auto &c : cases) {
        TempStore store(c.text);
        ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK) << c.text;
        CK_TOKEN_INFO ti = tokenInfo(0);
        std::string label((char *)ti.label, 32);
        // Strips the space padding of the 32-byte label. An all-space label gives npos + 1, which
        // is 0, so the result is empty.
        EXPECT_EQ(label.substr(0, label.find_last_not_of(' ') + 1), c.label) << c.text;
        ASSERT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
    }
    // A comment is no value: a number followed by a word still fails.
    TempStore bad("slots = 2 extra # two\n");
    EXPECT_EQ(m.f->C_Initialize(nullptr), CKR_GENERAL_ERROR);
    TempStore good("slots = 1\n");
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
}

TEST_F(SoftToken, InjectedFaultsAndTheCallRecord)
{
    CK_SESSION_HANDLE s = open();
    // Makes the next two C_Login calls return CKR_DEVICE_ERROR; the third runs normally.
    ASSERT_EQ(m.fail_next("C_Login", CKR_DEVICE_ERROR, 2), CKR_OK);
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_DEVICE_ERROR);
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_DEVICE_ERROR);
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    // The injected failures did not reach the PIN check, so no try was counted against the PIN.
    EXPECT_FALSE(tokenInfo().flags & CKF_USER_PIN_COUNT_LOW); // the faults used no try
    ASSERT_EQ(m.fail_next("getJournal", CKR_TOKEN_NOT_PRESENT, 1), CKR_OK);
    CK_ULONG len;
    // With a null buffer this is a size query, and it is the call the one injected fault hits.
    EXPECT_EQ(m.ext->getJournal(0, nullptr, &len), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(m.ext->getJournal(0, nullptr, &len), CKR_OK);
    // A fault needs a function name.
    EXPECT_EQ(m.fail_next(nullptr, CKR_OK, 1), CKR_ARGUMENTS_BAD);

    CK_OBJECT_HANDLE pub, priv;
    generateRsa(s, 512, &pub, &priv);
    // Cleared after the key generation, so only the two C_SignInit calls are counted.
    m.clear_calls();
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(m.f->C_SignInit(s, &mech, priv), CKR_OK);
    // The second init is refused because an operation is active, yet it is still recorded.
    EXPECT_EQ(m.f->C_SignInit(s, &mech, priv), CKR_OPERATION_ACTIVE);
    ASSERT_EQ(m.call_count(), 2u);
    zvst_call c;
    // Records are numbered from 0, so index 1 is the refused second init, with its session,
    // mechanism, key and return value.
    ASSERT_EQ(m.get_call(1, &c), CKR_OK);
    EXPECT_STREQ(c.function, "C_SignInit");
    EXPECT_EQ(c.session, s);
    EXPECT_EQ(c.mechanism, CKM_RSA_PKCS);
    EXPECT_EQ(c.object, priv);
    EXPECT_EQ(c.rv, CKR_OPERATION_ACTIVE);
    // Index 2 lies past the two records.
    EXPECT_EQ(m.get_call(2, &c), CKR_ARGUMENTS_BAD);
    // A call that fails its own argument check is still recorded, as the last entry.
    m.f->C_GetSlotInfo(0, nullptr);
    EXPECT_EQ(calls().back(), "C_GetSlotInfo");
    m.clear_calls();
    EXPECT_EQ(m.call_count(), 0u);
}

// Every list entry reaches the function of its name: the call record names
// what ran.  Functions with the same signature could otherwise be swapped.
TEST_F(SoftToken, FunctionListEntriesReachTheirFunctions)
{
    CK_FUNCTION_LIST_PTR f = m.f;
    // No session has this handle, so every entry fails with CKR_SESSION_HANDLE_INVALID before it
    // does any work.
    const CK_SESSION_HANDLE s = 0xdead;
    CK_BYTE b[4];
    CK_ULONG n = sizeof(b);
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    CK_OBJECT_HANDLE h;
    struct Row {
        const char *name;
        std::function<CK_RV()> call;
    } rows[] = {
        {"C_SignInit", [&] { return f->C_SignInit(s, &mech, 1); }},
        {"C_Sign", [&] { return f->C_Sign(s, b, 1, b, &n); }},
        {"C_VerifyInit", [&] { return f->C_VerifyInit(s, &mech, 1); }},
        {"C_Verify", [&] { return f->C_Verify(s, b, 1, b, 1); }},
        {"C_EncryptInit", [&] { return f->C_EncryptInit(s, &mech, 1); }},
        {"C_Encrypt", [&] { return f->C_Encrypt(s, b, 1, b, &n); }},
        {"C_DecryptInit", [&] { return f->C_DecryptInit(s, &mech, 1); }},
        {"C_Decrypt", [&] { return f->C_Decrypt(s, b, 1, b, &n); }},
        {"C_EncryptUpdate", [&] { return f->C_EncryptUpdate(s, b, 1, b, &n); }},
        {"C_EncryptFinal", [&] { return f->C_EncryptFinal(s, b, &n); }},
        {"C_DecryptUpdate", [&] { return f->C_DecryptUpdate(s, b, 1, b, &n); }},
        {"C_DecryptFinal", [&] { return f->C_DecryptFinal(s, b, &n); }},
        {"C_UnwrapKey", [&] { return f->C_UnwrapKey(s, &mech, 1, b, 1, nullptr, 0, &h); }},
        {"C_DigestInit", [&] { return f->C_DigestInit(s, &mech); }},
        {"C_Digest", [&] { return f->C_Digest(s, b, 1, b, &n); }},
        {"C_DigestUpdate", [&] { return f->C_DigestUpdate(s, b, 1); }},
        {"C_DigestFinal", [&] { return f->C_DigestFinal(s, b, &n); }},
        {"C_SignUpdate", [&] { return f->C_SignUpdate(s, b, 1); }},
        {"C_SignFinal", [&] { return f->C_SignFinal(s, b, &n); }},
        {"C_VerifyUpdate", [&] { return f->C_VerifyUpdate(s, b, 1); }},
        {"C_VerifyFinal", [&] { return f->C_VerifyFinal(s, b, 1); }},
        {"C_DigestKey", [&] { return f->C_DigestKey(s, 1); }},
        {"C_DigestEncryptUpdate", [&] { return f->C_DigestEncryptUpdate(s, b, 1, b, &n); }},
        {"C_DecryptDigestUpdate", [&] { return f->C_DecryptDigestUpdate(s, b, 1, b, &n); }},
        {"C_SignEncryptUpdate", [&] { return f->C_SignEncryptUpdate(s, b, 1, b, &n); }},
        {"C_DecryptVerifyUpdate", [&] { return f->C_DecryptVerifyUpdate(s, b, 1, b, &n); }},
        {"C_Login", [&] { return f->C_Login(s, CKU_USER, b, 4); }},
        {"C_Logout", [&] { return f->C_Logout(s); }},
        {"C_InitPIN", [&] { return f->C_InitPIN(s, b, 4); }},
        {"C_SetPIN", [&] { return f->C_SetPIN(s, b, 4, b, 4); }},
        {"C_CloseSession", [&] { return f->C_CloseSession(s); }},
        {"C_GetSessionInfo", [&] { return f->C_GetSessionInfo(s, nullptr); }},
        {"C_CreateObject", [&] { return f->C_CreateObject(s, nullptr, 0, &h); }},
        {"C_DestroyObject", [&] { return f->C_DestroyObject(s, 1); }},
        {"C_GetAttributeValue", [&] { return f->C_GetAttributeValue(s, 1, nullptr, 0); }},
        {"C_SetAttributeValue", [&] { return f->C_SetAttributeValue(s, 1, nullptr, 0); }},
        {"C_FindObjectsInit", [&] { return f->C_FindObjectsInit(s, nullptr, 0); }},
        {"C_FindObjects", [&] { return f->C_FindObjects(s, &h, 1, &n); }},
        {"C_FindObjectsFinal", [&] { return f->C_FindObjectsFinal(s); }},
        {"C_GenerateKey", [&] { return f->C_GenerateKey(s, &mech, nullptr, 0, &h); }},
        {"C_GenerateKeyPair",
         [&] { return f->C_GenerateKeyPair(s, &mech, nullptr, 0, nullptr, 0, &h, &h); }},
        {"C_DeriveKey", [&] { return f->C_DeriveKey(s, &mech, 1, nullptr, 0, &h); }},
        {"C_SeedRandom", [&] { return f->C_SeedRandom(s, b, 1); }},
        {"C_GenerateRandom", [&] { return f->C_GenerateRandom(s, b, 1); }},
        {"C_GetFunctionStatus", [&] { return f->C_GetFunctionStatus(s); }},
        {"C_CancelFunction", [&] { return f->C_CancelFunction(s); }},
        {"signInitNoConfirm", [&] { return m.ext->signInitNoConfirm(s, &mech, 1); }},
        {"signNoConfirm", [&] { return m.ext->signNoConfirm(s, b, 1, b, &n); }},
        {"unblockUserPin", [&] { return m.ext->unblockUserPin(s); }},
    };
    // Each call must leave exactly one record under its own name. An entry wired to another
    // function of the same signature would record that function's name.
    for (const Row &r : rows) {
        m.clear_calls();
        EXPECT_EQ(r.call(), CKR_SESSION_HANDLE_INVALID) << r.name;
        ASSERT_EQ(m.call_count(), 1u) << r.name;
        EXPECT_EQ(calls()[0], r.name);
    }
    // Only the two list getters and the controls are exported; the rest is
    // reached through the lists.
    EXPECT_EQ(dlsym(m.handle, "C_Login"), nullptr);
    EXPECT_EQ(dlsym(m.handle, "st_g"), nullptr);
    EXPECT_NE(dlsym(m.handle, "C_GetFunctionList"), nullptr);

    // Entries this token does not offer.
    EXPECT_EQ(f->C_SignRecover(s, b, 1, b, &n), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f->C_WrapKey(s, &mech, 1, 1, b, &n), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f->C_CopyObject(s, 1, nullptr, 0, &h), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(SoftToken, ConcurrentThreadsShareTheToken)
{
    constexpr int kThreads = 6, kEach = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            CK_SESSION_HANDLE s;
            // Each thread opens its own read-write session on slot 0, and all of them share the
            // one token.
            if (m.f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) {
                // Failures are counted here and checked once the threads are joined.
                failures++;
                return;
            }
            for (int i = 0; i < kEach; i++) {
                std::string label = std::to_string(t) + "-" + std::to_string(i);
                CK_OBJECT_CLASS cls = CKO_DATA;
                CK_BBOOL yes = CK_TRUE;
                // CKA_TOKEN keeps the objects after their session closes, and the thread and loop
                // numbers give each one a distinct label.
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
    // A fresh session must find all 6 × 10 = 60 objects, none lost to the parallel writes.
    EXPECT_EQ(find(open(), nullptr, 0).size(), size_t(kThreads * kEach));
}

} // namespace
} // namespace zvst_test
