// The engine used from several threads at once: its objects and parameters
// made on first use, and signing, hashing on the token and key-transport
// decryption with token keys of the software token, while another thread
// keeps handing the engine new session blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "bounded_threads.h"
#include "e_gost_err.h"
#include "gost_cipher.h"
#include "gost_grasshopper_cipher.h"
#include "gost_lcl.h"
#include "gosthash.h"
#include "gosthash2012.h"
#include "p11_session.h"
#include "test_util.h"
#include "token_key_fixture.h"

namespace {

constexpr int kThreads = 8;
using zvthreads::kLimit;

using Bytes = std::vector<unsigned char>;

// Every object the GOST code makes on first use, in a fixed order.
std::vector<const void *> lazyObjects()
{
    return {cipher_gost(), cipher_gost_cbc(), cipher_gost_cpacnt(), cipher_gost_cpcnt_12(),
            imit_gost_cpa(), imit_gost_cp_12(), soft_digest_gost94(),
            soft_digest_gost2012_256(), soft_digest_gost2012_512(),
            cipher_gost_grasshopper_ecb(), cipher_gost_grasshopper_cbc(),
            cipher_gost_grasshopper_ofb(), cipher_gost_grasshopper_cfb(),
            cipher_gost_grasshopper_ctr()};
}

// Threads that all make the objects at once see one object each, and
// readers of the parameter cache see a whole value while others set it.
TEST(EngineGlobals, FirstUseAndParametersFromManyThreads)
{
    static const char *const names[] = {"id-Gost28147-89-CryptoPro-B-ParamSet",
                                        "id-Gost28147-89-CryptoPro-C-ParamSet"};
    unsetenv("CRYPT_PARAMS");
    std::vector<std::vector<const void *>> seen(kThreads);
    std::vector<int> libs(kThreads);
    zvthreads::runThreads(kThreads, kLimit, [&](int t) {
        seen[t] = lazyObjects();
        libs[t] = ERR_GOST_lib();
        for (int r = 0; r < 200; r++) {
            if (t % 2 == 0) {
                EXPECT_EQ(gost_control_func(nullptr, GOST_CTRL_CRYPT_PARAMS, 0,
                                            const_cast<char *>(names[(t / 2 + r) % 2]), nullptr),
                          1);
                continue;
            }
            const char *value = get_gost_engine_param(GOST_PARAM_CRYPT_PARAMS);
            if (value != nullptr) {
                EXPECT_TRUE(std::strcmp(value, names[0]) == 0 || std::strcmp(value, names[1]) == 0)
                    << value;
            }
            EXPECT_NE(get_encryption_params(nullptr), nullptr);
        }
    });
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(seen[t], seen[0]) << t;
        EXPECT_EQ(libs[t], libs[0]) << t;
    }
    for (const void *o : seen[0])
        EXPECT_NE(o, nullptr);
    cipher_gost_destroy();
    imit_gost_cpa_destroy();
    imit_gost_cp_12_destroy();
    soft_digest_gost94_free();
    soft_digests_gost2012_free();
    cipher_gost_grasshopper_destroy();
    gost_param_free();
}

// Starting the engine from several threads at once makes it once.
TEST(EngineGlobals, EngineStartedFromManyThreads)
{
    std::atomic<int> made{0};
    zvthreads::runThreads(kThreads, kLimit, [&](int) { made += zv_ge_init(); });
    EXPECT_EQ(made.load(), 1);
    ENGINE *e = ENGINE_by_id(ZV_GE_ENGINE_ID);
    ASSERT_NE(e, nullptr);
    unsigned char md[32];
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest("abc", 3, md, &len, EVP_get_digestbynid(NID_id_GostR3411_2012_256),
                         nullptr), 1);
    ENGINE_free(e);
}

}  // namespace

namespace p11test {
namespace {

struct CtxFree { void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); } };
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

Bytes randomBytes(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

Bytes softHash(const Bytes &data)
{
    Bytes md(32);
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md.data(), &len, soft_digest_gost2012_256(), nullptr);
    return md;
}

class EngineThreads : public TokenKeyTest {
protected:
    EVP_PKEY *tokenKey(const GostSet &set, const std::string &id)
    {
        PKCS11_KEY *key = generateGost(set, id);
        return key != nullptr ? PKCS11_get_private_key(key) : nullptr;
    }
};

// Four threads sign with two token keys and two decrypt key transports with
// a third, all on the slot's one session, while one hashes on the token
// through the engine's block of that session and one keeps handing the
// engine new blocks of it.
TEST_F(EngineThreads, SignHashAndDecryptAtOnce)
{
    constexpr int kRounds = 6;
    EVP_PKEY *signers[2] = {tokenKey(gostSets()[6], "signer"), tokenKey(gostSets()[7], "big")};
    EVP_PKEY *recipient = tokenKey(gostSets()[1], "recipient");
    ASSERT_NE(signers[0], nullptr);
    ASSERT_NE(signers[1], nullptr);
    ASSERT_NE(recipient, nullptr);
    Pkey signerPubs[2] = {publicCopy(signers[0]), publicCopy(signers[1])};
    Pkey recipientPub = publicCopy(recipient);
    std::vector<Bytes> ceks, transports;
    for (int i = 0; i < 2 * kRounds; i++) {
        ceks.push_back(randomBytes(32));
        Bytes out;
        ASSERT_EQ(zvtest::pkeyOp(recipientPub.get(), EVP_PKEY_encrypt_init, EVP_PKEY_encrypt,
                                 ceks.back(), out), 1);
        transports.push_back(out);
    }
    ENGINE *engine = ENGINE_by_id(ZV_GE_ENGINE_ID);
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(ENGINE_ctrl(engine, ZV_GE_CMD_SET_SESSION, 0,
                          PKCS11_get_zv_ge_session_data(slot0()), nullptr), 1);
    ASSERT_EQ(ENGINE_ctrl(engine, ZV_GE_CMD_SET_HASH_TYPE, 1, nullptr, nullptr), 1);
    const EVP_MD *md = EVP_get_digestbynid(NID_id_GostR3411_2012_256);
    std::atomic<int> signatures{0}, decryptions{0}, digests{0};

    zvthreads::runThreads(kThreads, kLimit, [&](int t) {
        for (int r = 0; r < kRounds; r++) {
            switch (t) {
            case 2:
            case 6: {
                Bytes out;
                int i = (t == 2 ? 0 : kRounds) + r;
                EXPECT_EQ(zvtest::pkeyOp(recipient, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt,
                                         transports[i], out), 1);
                decryptions += out == ceks[i];
                break;
            }
            case 3: {
                Bytes data = randomBytes(1000 + r), got(32);
                unsigned len = 0;
                EXPECT_EQ(EVP_Digest(data.data(), data.size(), got.data(), &len, md, nullptr), 1);
                digests += got == softHash(data);
                break;
            }
            case 7:
                EXPECT_EQ(ENGINE_ctrl(engine, ZV_GE_CMD_SET_SESSION, 0,
                                      PKCS11_get_zv_ge_session_data(slot0()), nullptr), 1);
                break;
            default: {
                int k = t < 4 ? 0 : 1;
                Bytes hash = randomBytes(k == 0 ? 32 : 64), sig;
                EXPECT_EQ(zvtest::pkeyOp(signers[k], EVP_PKEY_sign_init, EVP_PKEY_sign, hash, sig),
                          1);
                PkeyCtx ctx(EVP_PKEY_CTX_new(signerPubs[k].get(), nullptr));
                signatures += ctx && EVP_PKEY_verify_init(ctx.get()) == 1
                              && EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), hash.data(),
                                                 hash.size()) == 1;
            }
            }
        }
    });
    EXPECT_EQ(signatures.load(), 4 * kRounds);
    EXPECT_EQ(decryptions.load(), 2 * kRounds);
    EXPECT_EQ(digests.load(), kRounds);
    EXPECT_EQ(ENGINE_ctrl(engine, ZV_GE_CMD_SET_HASH_TYPE, 0, nullptr, nullptr), 1);
    EXPECT_EQ(ENGINE_ctrl(engine, ZV_GE_CMD_SET_SESSION, 0, nullptr, nullptr), 1);
    ENGINE_free(engine);
    ERR_clear_error();
}

}  // namespace
}  // namespace p11test
