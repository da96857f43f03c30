// The software token used from several threads at once, and by two
// processes on one store: no failed call, no lost object, no hang.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <openssl/rand.h>

#include "bounded_threads.h"
#include "softtoken_fixture.h"

namespace zvst_test {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 6;
using zvthreads::kLimit;

// DER of 1.2.643.2.2.35.1 (CryptoPro A).
const std::vector<CK_BYTE> kCryptoProA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};

class Threads : public SoftToken {
protected:
    // A GOST token key pair made before the threads start.
    void generateGost(CK_SESSION_HANDLE s, const char *label)
    {
        CK_MECHANISM mech = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1},
                             {CKA_VERIFY, &yes, 1},
                             {CKA_LABEL, const_cast<char *>(label), ulen(label)},
                             {CKA_GOSTR3410_PARAMS, const_cast<CK_BYTE *>(kCryptoProA.data()),
                              kCryptoProA.size()}};
        CK_ATTRIBUTE kt[] = {{CKA_TOKEN, &yes, 1},
                             {CKA_PRIVATE, &yes, 1},
                             {CKA_SIGN, &yes, 1},
                             {CKA_LABEL, const_cast<char *>(label), ulen(label)}};
        CK_OBJECT_HANDLE pub, priv;
        ASSERT_EQ(m.f->C_GenerateKeyPair(s, &mech, pt, 4, kt, 4, &pub, &priv), CKR_OK);
    }

    // The one object of the class with the label, in session s.
    CK_OBJECT_HANDLE byLabel(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const char *label)
    {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                            {CKA_LABEL, const_cast<char *>(label), ulen(label)}};
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        CK_ULONG n = 0;
        if (m.f->C_FindObjectsInit(s, t, 2) != CKR_OK)
            return CK_INVALID_HANDLE;
        CK_RV rv = m.f->C_FindObjects(s, &h, 1, &n);
        m.f->C_FindObjectsFinal(s);
        return rv == CKR_OK && n == 1 ? h : CK_INVALID_HANDLE;
    }

    // One thread's round: its own session, login, a GOST signature checked
    // on the token, a token object of its own; then the session closes.
    void round(int thread, int r)
    {
        CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
        ASSERT_EQ(m.f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
                  CKR_OK);
        CK_RV rv = login(s, CKU_USER, kUserPin);
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
        CK_OBJECT_HANDLE priv = byLabel(s, CKO_PRIVATE_KEY, "shared");
        CK_OBJECT_HANDLE pub = byLabel(s, CKO_PUBLIC_KEY, "shared");
        EXPECT_NE(priv, CK_INVALID_HANDLE);
        EXPECT_NE(pub, CK_INVALID_HANDLE);
        CK_BYTE hash[32], sig[64];
        CK_ULONG len = sizeof(sig);
        RAND_bytes(hash, sizeof(hash));
        CK_MECHANISM mech = {CKM_GOSTR3410, nullptr, 0};
        EXPECT_EQ(m.f->C_SignInit(s, &mech, priv), CKR_OK);
        EXPECT_EQ(m.f->C_Sign(s, hash, sizeof(hash), sig, &len), CKR_OK);
        EXPECT_EQ(m.f->C_VerifyInit(s, &mech, pub), CKR_OK);
        EXPECT_EQ(m.f->C_Verify(s, hash, sizeof(hash), sig, len), CKR_OK);
        std::string label = "t" + std::to_string(thread) + "-" + std::to_string(r);
        createData(s, label.c_str());
        EXPECT_EQ(m.f->C_CloseSession(s), CKR_OK);
    }

    size_t countData(CK_SESSION_HANDLE s)
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof(cls)};
        return find(s, &t, 1).size();
    }
};

TEST_F(Threads, SessionsLoginAndGostSigningAtOnce)
{
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    generateGost(s, "shared");
    ASSERT_EQ(m.f->C_Logout(s), CKR_OK);

    zvthreads::runThreads(kThreads, kLimit, [&](int t) {
        for (int r = 0; r < kRounds; r++)
            round(t, r);
    });

    EXPECT_EQ(countData(s), size_t(kThreads * kRounds));
    for (int t = 0; t < kThreads; t++) {
        std::string label = "t" + std::to_string(t) + "-" + std::to_string(kRounds - 1);
        EXPECT_NE(byLabel(s, CKO_DATA, label.c_str()), CK_INVALID_HANDLE) << label;
    }
}

// Another process writes to the store while this one's threads do: every
// object of both is there afterwards, in this process and in a fresh one.
TEST_F(Threads, TwoProcessesOnOneStore)
{
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    generateGost(s, "shared");
    std::string peer = ZV_SOFTTOKEN_PEER_RUNNER " '" ZV_SOFTTOKEN_PEER "' create peer 30";
    FILE *other = popen(peer.c_str(), "r");
    ASSERT_NE(other, nullptr);

    zvthreads::runThreads(4, kLimit, [&](int t) {
        for (int r = 0; r < kRounds; r++)
            round(t, r);
    });
    int status = pclose(other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(countData(s), size_t(4 * kRounds + 30));
    CK_ATTRIBUTE last = {CKA_LABEL, const_cast<char *>("peer-29"), 7};
    EXPECT_EQ(find(s, &last, 1).size(), 1u);
    // A fresh start reads the same store.
    m.f->C_Finalize(nullptr);
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(countData(open()), size_t(4 * kRounds + 30));
}

}  // namespace
}  // namespace zvst_test
