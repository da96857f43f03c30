// GOST 28147-89: the block cipher (Magma known answers), the four OpenSSL
// ciphers with CryptoPro key meshing, their ASN.1 parameters and controls,
// and the engine parameters CRYPT_PARAMS and PBE_PARAMS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "e_gost_err.h"
#include "gost89.h"
#include "gost_cipher.h"
#include "hex_bytes.h"

namespace {

// RFC 8891 and GOST R 34.12-2015 print keys and blocks as big-endian
// numbers; this cipher reads key words and block halves little-endian.
Bytes magmaKey(const std::string &hex)
{
    // Keeps the order of the 4-byte words but byte-reverses each one: "ffeeddcc" becomes cc dd ee
    // ff.
    Bytes b = fromHex(hex), out;
    for (size_t i = 0; i < b.size(); i += 4)
        out.insert(out.end(), b.rend() - static_cast<long>(i) - 4,
                   b.rend() - static_cast<long>(i));
    return out;
}

// plain and cipher are printed big-endian; fromHexReversed turns them into this cipher's
// little-endian block bytes.
struct BlockKat {
    const char *source;
    const char *plain;
    const char *cipher;
};

// All with the key ffeeddcc...fcfdfeff and the TC26 Z tables.
const BlockKat magmaKats[] = {
    {"RFC 8891 A.1 (GOST R 34.12-2015 A.2)", "fedcba9876543210", "4ee901e5c2d8ca3d"},
    {"GOST R 34.13-2015 A.2.1, block 1", "92def06b3c130a59", "2b073f0494f372a0"},
    {"GOST R 34.13-2015 A.2.1, block 2", "db54c704f8189d20", "de70e715d3556e48"},
    {"GOST R 34.13-2015 A.2.1, block 3", "4a98fb2e67a8024c", "11d8d9e9eacfbc1e"},
    {"GOST R 34.13-2015 A.2.1, block 4", "8912409b17b57e41", "7c68260996c67efb"},
};

TEST(Gost89Block, MagmaKnownAnswers)
{
    gost89_state c;
    gost_init(&c, &Gost28147_TC26ParamSetZ);
    Bytes key = magmaKey("ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    // Every known answer below uses this one key schedule.
    gost_key(&c, key.data());
    for (const auto &k : magmaKats) {
        Bytes p = fromHexReversed(k.plain), ct = fromHexReversed(k.cipher);
        uint8_t out[8];
        gostcrypt(&c, p.data(), out);
        EXPECT_EQ(toHex(ct), toHex(out, 8)) << k.source;
        gostdecrypt(&c, ct.data(), out);
        EXPECT_EQ(toHex(p), toHex(out, 8)) << k.source << " (decrypt)";
    }
    uint8_t back[32];
    // gost_get_key must return the key in the same byte order gost_key took it.
    gost_get_key(&c, back);
    EXPECT_EQ(toHex(key), toHex(back, 32));
    // The check below reads c.key after gost_destroy and expects all 32 bytes to be zero.
    gost_destroy(&c);
    EXPECT_EQ(std::string(64, '0'), toHex(reinterpret_cast<uint8_t *>(c.key), 32));
}

TEST(Gost89Block, EcbAndCfbHelpersRoundTrip)
{
    gost89_state c;
    gost_init(&c, nullptr);
    Bytes key = patternBytes(32, 1), iv = patternBytes(8, 2), msg = patternBytes(64, 3);
    gost_key(&c, key.data());
    Bytes ecb(64), cfb(64), back(64);
    // Count 8 means eight 8-byte blocks, the whole 64-byte message.
    gost_enc(&c, msg.data(), ecb.data(), 8);
    gost_dec(&c, ecb.data(), back.data(), 8);
    EXPECT_EQ(msg, back);
    gost_enc_cfb(&c, iv.data(), msg.data(), cfb.data(), 8);
    gost_dec_cfb(&c, iv.data(), cfb.data(), back.data(), 8);
    EXPECT_EQ(msg, back);
    // CFB: C1 = P1 ^ E(IV), C2 = P2 ^ E(C1).
    uint8_t g[8];
    gostcrypt(&c, iv.data(), g);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(msg[i] ^ g[i], cfb[i]);
    gostcrypt(&c, cfb.data(), g);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(msg[8 + i] ^ g[i], cfb[8 + i]);
    uint8_t one[8];
    // Encrypting one block with the same key must equal the first ECB block.
    gost_enc_with_key(&c, key.data(), msg.data(), one);
    EXPECT_EQ(0, std::memcmp(one, ecb.data(), 8));
}

// ---- OpenSSL ciphers ----------------------------------------------------

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx newCtx()
{
    return CipherCtx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
}

// The engine parameters and their environment variables are process-wide:
// every test that touches them starts and ends with none set.
class Gost89Params : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // gost_param_free drops the stored engine parameters, so the next lookup starts with no value;
    // the error queue is emptied so that later checks find only their own errors.
    static void reset()
    {
        unsetenv("CRYPT_PARAMS");
        unsetenv("GOST_PBE_HMAC");
        gost_param_free();
        ERR_clear_error();
    }
};

// Runs `data` through a context in pieces of `piece` bytes (0: one call).
Bytes runCtx(EVP_CIPHER_CTX *ctx, const Bytes &data, size_t piece = 0)
{
    // Sixteen spare bytes leave room for the padding block that Final may add in CBC.
    Bytes out(data.size() + 16);
    size_t done = 0;
    int len = 0;
    if (piece == 0)
        piece = data.size() ? data.size() : 1;
    for (size_t off = 0; off < data.size(); off += piece) {
        int n = static_cast<int>(std::min(piece, data.size() - off));
        EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data() + done, &len, data.data() + off, n));
        done += static_cast<size_t>(len);
    }
    // Final flushes CBC padding; the stream modes add nothing here.
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + done, &len));
    done += static_cast<size_t>(len);
    out.resize(done);
    return out;
}

// Two-step init: the first call picks the cipher with no key, so that the table control can act
// before any data; the second supplies key and IV.
Bytes crypt(const EVP_CIPHER *cipher, const Bytes &key, const Bytes &iv,
            const Bytes &data, int enc, size_t piece = 0,
            const char *sbox = nullptr)
{
    auto ctx = newCtx();
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, enc));
    if (sbox) {
        EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GOST_SET_SBOX, 0,
                                         const_cast<char *>(sbox)));
    }
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), enc));
    return runCtx(ctx.get(), data, piece);
}

// One row per cipher object, with the values its EVP_CIPHER must report.
struct CipherRow {
    const char *name;
    const EVP_CIPHER *(*get)();
    int nid;
    int blockSize;
    unsigned long mode;
};

// CFB and both counter ciphers work byte by byte (block size 1); only CBC pads to 8. The counter
// ciphers report OFB mode.
const CipherRow ciphers[] = {
    {"gost89", cipher_gost, NID_id_Gost28147_89, 1, EVP_CIPH_CFB_MODE},
    {"gost89-cbc", cipher_gost_cbc, NID_gost89_cbc, 8, EVP_CIPH_CBC_MODE},
    {"gost89-cnt", cipher_gost_cpacnt, NID_gost89_cnt, 1, EVP_CIPH_OFB_MODE},
    {"gost89-cnt-12", cipher_gost_cpcnt_12, NID_gost89_cnt_12, 1, EVP_CIPH_OFB_MODE},
};

TEST_F(Gost89Params, CipherObjects)
{
    for (const auto &row : ciphers) {
        const EVP_CIPHER *c = row.get();
        ASSERT_NE(nullptr, c) << row.name;
        // A second call must return the same pointer.
        EXPECT_EQ(c, row.get()) << row.name << ": made once";
        EXPECT_EQ(row.nid, EVP_CIPHER_nid(c)) << row.name;
        EXPECT_EQ(row.blockSize, EVP_CIPHER_block_size(c)) << row.name;
        EXPECT_EQ(32, EVP_CIPHER_key_length(c)) << row.name;
        EXPECT_EQ(8, EVP_CIPHER_iv_length(c)) << row.name;
        EXPECT_EQ(row.mode, EVP_CIPHER_mode(c)) << row.name;
    }
}

// One call, many small calls (byte at a time, odd splits, the meshing
// period) and decryption all agree, across the 1024-byte meshing boundary.
TEST_F(Gost89Params, PiecesAndRoundTrips)
{
    Bytes key = patternBytes(32, 11), iv = patternBytes(8, 12);
    for (const auto &row : ciphers) {
        // Lengths around the 8-byte block and the 1024-byte meshing boundary, plus one (3001) that
        // crosses it twice.
        for (size_t len : {0u, 1u, 7u, 8u, 9u, 1023u, 1024u, 1025u, 3001u}) {
            Bytes msg = patternBytes(len, static_cast<uint32_t>(len) + 5);
            Bytes whole = crypt(row.get(), key, iv, msg, 1);
            // CBC padding always adds 1..8 bytes: length 0 gives 8, 7 gives 8, 8 gives 16. The
            // other ciphers keep the length.
            size_t expectLen = row.blockSize == 8 ? (len / 8 + 1) * 8 : len;
            EXPECT_EQ(expectLen, whole.size()) << row.name << " " << len;
            // Piece size 1024 makes each Update end exactly on a meshing boundary.
            for (size_t piece : {1u, 5u, 13u, 1024u}) {
                EXPECT_EQ(whole, crypt(row.get(), key, iv, msg, 1, piece))
                    << row.name << ", length " << len << ", pieces of " << piece;
                EXPECT_EQ(msg, crypt(row.get(), key, iv, whole, 0, piece))
                    << row.name << ", length " << len << ", decrypted in pieces of " << piece;
            }
        }
    }
}

// CFB with meshing (RFC 4357, 2.3.2): after 1024 bytes the key becomes
// D_K(meshing constant) and the IV is encrypted once with the new key.
TEST_F(Gost89Params, CfbMeshesAfter1024Bytes)
{
    Bytes key = patternBytes(32, 21), iv = patternBytes(8, 22), msg = patternBytes(2048, 23);
    Bytes ct = crypt(cipher_gost(), key, iv, msg, 1);

    gost89_state c;
    gost_init(&c, &Gost28147_CryptoProParamSetA);
    gost_key(&c, key.data());
    Bytes expect(2048);
    // 128 blocks cover the first 1024 bytes under the original key.
    gost_enc_cfb(&c, iv.data(), msg.data(), expect.data(), 128);
    uint8_t newKey[32], nextIv[8];
    // Four blocks decrypt the 32-byte meshing constant into the new key.
    gost_dec(&c, CryptoProKeyMeshingKey, newKey, 4);
    gost_key(&c, newKey);
    // The CFB feedback after 1024 bytes is the last ciphertext block (offset 1016); it is
    // encrypted once with the new key to form the next IV.
    gostcrypt(&c, expect.data() + 1016, nextIv);
    gost_enc_cfb(&c, nextIv, msg.data() + 1024, expect.data() + 1024, 128);
    EXPECT_EQ(toHex(expect), toHex(ct));

    // The same through cryptopro_key_meshing.
    gost_key(&c, key.data());
    std::memcpy(nextIv, expect.data() + 1016, 8);
    // Starting from the old key and the same block, the library's meshing must arrive at the same
    // new key.
    cryptopro_key_meshing(&c, nextIv);
    uint8_t k2[32];
    gost_get_key(&c, k2);
    EXPECT_EQ(toHex(newKey, 32), toHex(k2, 32));

    // With meshing switched off the whole message is plain CFB.
    auto ctx = newCtx();
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx.get(), cipher_gost(), nullptr, key.data(), iv.data()));
    // After this control the 2048 bytes must equal 256 blocks of plain CFB under one key.
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GOST_SET_MESHING, 0, nullptr));
    gost_key(&c, key.data());
    gost_enc_cfb(&c, iv.data(), msg.data(), expect.data(), 256);
    EXPECT_EQ(toHex(expect), toHex(runCtx(ctx.get(), msg)));
}

// One counter step on a block: low word + 0x01010101 modulo 2^32, high
// word + 0x01010104 modulo 2^32 - 1 (both little-endian).
void counterStep(uint8_t *n)
{
    // Assembles both 32-bit words from little-endian bytes, highest byte first.
    uint32_t lo = 0, hi = 0;
    for (int i = 3; i >= 0; i--) {
        lo = lo << 8 | n[i];
        hi = hi << 8 | n[4 + i];
    }
    lo += 0x01010101u;
    uint32_t sum = hi + 0x01010104u;
    // End-around carry makes the high word modulo 2^32 - 1. For hi = 0xffffffff the sum wraps to
    // 0x01010103, and adding 1 gives 0x01010104, which is (0xffffffff + 0x01010104) mod (2^32 -
    // 1).
    hi = sum < hi ? sum + 1 : sum;
    for (int i = 0; i < 4; i++) {
        n[i] = static_cast<uint8_t>(lo >> (8 * i));
        n[4 + i] = static_cast<uint8_t>(hi >> (8 * i));
    }
}

// Counter mode: N = E(IV), then per block N += (0x01010101, 0x01010104) with
// the high word added modulo 2^32 - 1, gamma = E(N); at 1024 bytes the key
// is meshed and the stored counter block re-encrypted with the new key.
TEST_F(Gost89Params, CounterModeSteps)
{
    Bytes key = patternBytes(32, 31);
    gost89_state c;
    gost_init(&c, &Gost28147_CryptoProParamSetA);
    gost_key(&c, key.data());

    // Pick the IV so that E(IV) has the high word 0xffffffff.
    uint8_t n0[8] = {0x10, 0x20, 0x30, 0x40, 0xff, 0xff, 0xff, 0xff}, iv[8];
    // Decrypting n0 gives an IV with E(IV) = n0.
    gostdecrypt(&c, n0, iv);
    // 1032 zero bytes (129 blocks) make the ciphertext the gamma itself.
    Bytes gamma = crypt(cipher_gost_cpacnt(), key, Bytes(iv, iv + 8), Bytes(1032, 0), 1);

    // n0 after one step: low word 0x40302010 + 0x01010101 = 0x41312111, and the high word wraps to
    // 0x01010104.
    uint8_t n[8] = {0x11, 0x21, 0x31, 0x41, 0x04, 0x01, 0x01, 0x01}, g[8];
    gostcrypt(&c, n, g);
    EXPECT_EQ(toHex(g, 8), toHex(gamma.data(), 8)) << "end-around carry";

    // 127 more steps bring n to the counter of block 128, the last one before the 1024-byte
    // boundary.
    for (int block = 1; block < 128; block++) {
        counterStep(n);
    }
    // The meshing changes the key and re-encrypts the stored counter block n; block 129 then steps
    // from that value.
    cryptopro_key_meshing(&c, n);
    counterStep(n);
    gostcrypt(&c, n, g);
    EXPECT_EQ(toHex(g, 8), toHex(gamma.data() + 1024, 8)) << "first block after meshing";
}

TEST_F(Gost89Params, CounterCiphersUseTheirOwnTables)
{
    Bytes key = patternBytes(32, 41), iv = patternBytes(8, 42), zeros(16, 0);
    // The plain counter cipher uses CryptoPro-A and the "-12" one uses TC26 Z; only the matching
    // table reproduces each gamma.
    for (auto [get, table] : {std::pair{cipher_gost_cpacnt, &Gost28147_CryptoProParamSetA},
                              std::pair{cipher_gost_cpcnt_12, &Gost28147_TC26ParamSetZ}}) {
        gost89_state c;
        gost_init(&c, table);
        gost_key(&c, key.data());
        uint8_t n[8], g[8];
        // First gamma block: N = E(IV), one step, then E(N).
        gostcrypt(&c, iv.data(), n);
        counterStep(n);
        gostcrypt(&c, n, g);
        Bytes gamma = crypt(get(), key, iv, zeros, 1);
        EXPECT_EQ(toHex(g, 8), toHex(gamma.data(), 8));
    }
}

// A context keyed again starts a new message: same output as a fresh one,
// also after it has meshed its key.
TEST_F(Gost89Params, RekeyedContextStartsAfresh)
{
    // 1500 bytes take the first run past the meshing point, so the re-keyed run has to undo a
    // changed key as well.
    Bytes key = patternBytes(32, 51), iv = patternBytes(8, 52), msg = patternBytes(1500, 53);
    for (const auto &row : ciphers) {
        Bytes fresh = crypt(row.get(), key, iv, msg, 1);
        auto ctx = newCtx();
        ASSERT_EQ(1, EVP_EncryptInit_ex(ctx.get(), row.get(), nullptr, key.data(), iv.data()));
        runCtx(ctx.get(), msg);
        // Same context, new key and IV: the second output must equal a fresh context's output.
        ASSERT_EQ(1, EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()));
        EXPECT_EQ(fresh, runCtx(ctx.get(), msg)) << row.name;
    }
}

TEST_F(Gost89Params, CbcWorksInPlace)
{
    Bytes key = patternBytes(32, 61), iv = patternBytes(8, 62), msg = patternBytes(64, 63);
    Bytes expect = crypt(cipher_gost_cbc(), key, iv, msg, 1);
    auto ctx = newCtx();
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx.get(), cipher_gost_cbc(), nullptr, key.data(), iv.data()));
    // Without padding, an Update of 64 bytes writes all 64 at once and holds back no final block.
    ASSERT_EQ(1, EVP_CIPHER_CTX_set_padding(ctx.get(), 0));
    Bytes buf = msg;
    int len = 0;
    ASSERT_EQ(1, EVP_EncryptUpdate(ctx.get(), buf.data(), &len, buf.data(), 64));
    // In-place output must match the first 64 bytes of the padded encryption (72 bytes long).
    EXPECT_EQ(Bytes(expect.begin(), expect.begin() + 64), buf);
    // C1 = E(P1 ^ IV).
    gost89_state c;
    gost_init(&c, &Gost28147_CryptoProParamSetA);
    gost_key(&c, key.data());
    uint8_t x[8], y[8];
    for (int i = 0; i < 8; i++)
        x[i] = msg[i] ^ iv[i];
    gostcrypt(&c, x, y);
    EXPECT_EQ(toHex(y, 8), toHex(expect.data(), 8));
}

// Each parameter set chosen by control 30 gives its own ciphertext, the
// same as the plain block functions with that table.
TEST_F(Gost89Params, SubstitutionTableControl)
{
    // The control accepts set names and also dotted OID text, as the D entry shows.
    struct { const char *name; const gost_subst_block *table; } sets[] = {
        {"id-Gost28147-89-CryptoPro-A-ParamSet", &Gost28147_CryptoProParamSetA},
        {"id-Gost28147-89-CryptoPro-B-ParamSet", &Gost28147_CryptoProParamSetB},
        {"id-Gost28147-89-CryptoPro-C-ParamSet", &Gost28147_CryptoProParamSetC},
        {"1.2.643.2.2.31.4", &Gost28147_CryptoProParamSetD},
        {"id-tc26-gost-28147-param-Z", &Gost28147_TC26ParamSetZ},
        {"id-Gost28147-89-TestParamSet", &Gost28147_TestParamSet},
    };
    Bytes key = patternBytes(32, 71), iv = patternBytes(8, 72), msg = patternBytes(40, 73);
    for (const auto &s : sets) {
        gost89_state c;
        gost_init(&c, s.table);
        gost_key(&c, key.data());
        Bytes expect(40);
        // Five blocks cover the 40-byte message.
        gost_enc_cfb(&c, iv.data(), msg.data(), expect.data(), 5);
        EXPECT_EQ(toHex(expect), toHex(crypt(cipher_gost(), key, iv, msg, 1, 0, s.name))) << s.name;
    }

    auto ctx = newCtx();
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx.get(), cipher_gost(), nullptr, key.data(), iv.data()));
    // An unknown name is refused.
    EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GOST_SET_SBOX, 0,
                                     const_cast<char *>("no-such-set")));
    // A known object that is not a parameter set is refused as well.
    EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GOST_SET_SBOX, 0,
                                     const_cast<char *>("sha256")));
    // After the first byte neither the tables nor meshing may change.
    Bytes first = runCtx(ctx.get(), Bytes(msg.begin(), msg.begin() + 1));
    EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GOST_SET_SBOX, 0,
                                     const_cast<char *>("id-Gost28147-89-CryptoPro-B-ParamSet")));
    EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GOST_SET_MESHING, 0, nullptr));
    Bytes rest = runCtx(ctx.get(), Bytes(msg.begin() + 1, msg.end()));
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(crypt(cipher_gost(), key, iv, msg, 1), first);
}

TEST_F(Gost89Params, OtherControls)
{
    auto ctx = newCtx();
    // Initialised without a key, so rand_key can be called on it.
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx.get(), cipher_gost(), nullptr, nullptr, nullptr));
    uint8_t k1[32] = {0}, k2[32] = {0};
    EXPECT_EQ(1, EVP_CIPHER_CTX_rand_key(ctx.get(), k1));
    EXPECT_EQ(1, EVP_CIPHER_CTX_rand_key(ctx.get(), k2));
    EXPECT_NE(toHex(k1, 32), toHex(k2, 32));

    ERR_clear_error();
    // Unknown control 99 fails and leaves GOST_R_UNSUPPORTED_CIPHER_CTL_COMMAND from the GOST
    // library on the queue; the loop drains the whole queue.
    EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(ctx.get(), 99, 0, nullptr));
    bool found = false;
    for (unsigned long e; (e = ERR_get_error()) != 0;)
        found |= ERR_GET_LIB(e) == ERR_GOST_lib() &&
                 ERR_GET_REASON(e) == GOST_R_UNSUPPORTED_CIPHER_CTL_COMMAND;
    EXPECT_TRUE(found);

    // PBE PRF chosen by PBE_PARAMS (here through its environment variable).
    struct { const char *value; int nid; } prf[] = {
        {nullptr, NID_id_tc26_hmac_gost_3411_2012_512},
        {"md_gost94", NID_id_HMACGostR3411_94},
        {"md_gost12_256", NID_id_tc26_hmac_gost_3411_2012_256},
        {"md_gost12_512", NID_id_tc26_hmac_gost_3411_2012_512},
        {"sha1", NID_id_tc26_hmac_gost_3411_2012_512},
    };
    for (const auto &p : prf) {
        // The stored parameter is dropped first, so each row reads the environment again.
        reset();
        if (p.value)
            setenv("GOST_PBE_HMAC", p.value, 1);
        int nid = 0;
        EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_PBE_PRF_NID, 0, &nid));
        EXPECT_EQ(p.nid, nid) << (p.value ? p.value : "unset");
    }
    // A null result pointer makes the control fail.
    EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_PBE_PRF_NID, 0, nullptr));
}

// ---- ASN.1 parameters and CRYPT_PARAMS --------------------------------------

std::string paramsOid(EVP_CIPHER_CTX *ctx)
{
    ASN1_TYPE *t = ASN1_TYPE_new();
    EXPECT_EQ(1, EVP_CIPHER_param_to_asn1(ctx, t));
    EXPECT_EQ(V_ASN1_SEQUENCE, ASN1_TYPE_get(t));
    // SEQUENCE { OCTET STRING iv, OBJECT IDENTIFIER set }: the OID is last.
    const ASN1_STRING *s = t->value.sequence;
    // Skips the 2-byte SEQUENCE header, the 2-byte OCTET STRING header and the 8-byte IV; this
    // relies on short-form lengths and an 8-byte IV.
    const unsigned char *p = s->data + 2 + 2 + 8;
    ASN1_OBJECT *obj = d2i_ASN1_OBJECT(nullptr, &p, s->length - 12);
    char text[64] = "";
    // The final argument 1 asks for dotted numeric form, never a name.
    OBJ_obj2txt(text, sizeof(text), obj, 1);
    ASN1_OBJECT_free(obj);
    ASN1_TYPE_free(t);
    return text;
}

TEST_F(Gost89Params, CryptParamsChooseTheDefaultSet)
{
    Bytes key = patternBytes(32, 81), iv = patternBytes(8, 82), msg = patternBytes(100, 83);
    auto ctx = newCtx();
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx.get(), cipher_gost(), nullptr, key.data(), iv.data()));
    EXPECT_EQ("1.2.643.2.2.31.1", paramsOid(ctx.get())) << "CryptoPro-A when unset";

    setenv("CRYPT_PARAMS", "id-Gost28147-89-CryptoPro-B-ParamSet", 1);
    ctx = newCtx();
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx.get(), cipher_gost(), nullptr, key.data(), iv.data()));
    EXPECT_EQ("1.2.643.2.2.31.2", paramsOid(ctx.get()));
    EXPECT_EQ(crypt(cipher_gost(), key, iv, msg, 1, 0, "id-Gost28147-89-CryptoPro-B-ParamSet"),
              runCtx(ctx.get(), msg));

    // The environment wins over control command 200.
    EXPECT_EQ(1, gost_control_func(nullptr, GOST_CTRL_CRYPT_PARAMS, 0,
                                   const_cast<char *>("id-Gost28147-89-CryptoPro-C-ParamSet"), nullptr));
    EXPECT_STREQ("id-Gost28147-89-CryptoPro-B-ParamSet", get_gost_engine_param(GOST_PARAM_CRYPT_PARAMS));
    unsetenv("CRYPT_PARAMS");
    EXPECT_EQ(1, gost_control_func(nullptr, GOST_CTRL_CRYPT_PARAMS, 0,
                                   const_cast<char *>("id-Gost28147-89-CryptoPro-C-ParamSet"), nullptr));
    EXPECT_STREQ("id-Gost28147-89-CryptoPro-C-ParamSet", get_gost_engine_param(GOST_PARAM_CRYPT_PARAMS));
    EXPECT_EQ(1, gost_control_func(nullptr, GOST_CTRL_PBE_PARAMS, 0,
                                   const_cast<char *>("md_gost94"), nullptr));
    EXPECT_STREQ("md_gost94", get_gost_engine_param(GOST_PARAM_PBE_PARAMS));
    // An unknown command number gives -1, a null argument gives 0, and parameter index 2 is out of
    // range for both get and set.
    EXPECT_EQ(-1, gost_control_func(nullptr, 202, 0, nullptr, nullptr));
    EXPECT_EQ(0, gost_control_func(nullptr, GOST_CTRL_PBE_PARAMS, 0, nullptr, nullptr));
    EXPECT_EQ(nullptr, get_gost_engine_param(2));
    EXPECT_EQ(0, gost_set_default_param(2, "x"));

    // The command table holds 200 and 201, then an entry with number 0 that ends it.
    EXPECT_STREQ("CRYPT_PARAMS", gost_cmds[0].cmd_name);
    EXPECT_EQ(200u, gost_cmds[0].cmd_num);
    EXPECT_STREQ("PBE_PARAMS", gost_cmds[1].cmd_name);
    EXPECT_EQ(201u, gost_cmds[1].cmd_num);
    EXPECT_EQ(0u, gost_cmds[2].cmd_num);
}

TEST_F(Gost89Params, UnusableCryptParamsFailEveryInit)
{
    // An unknown name and a known non-set object fail with different reasons; each row is tried
    // for CFB and CBC init.
    struct { const char *value; int reason; } bad[] = {
        {"no-such-parameter-set", GOST_R_INVALID_CIPHER_PARAM_OID},
        {"sha256", GOST_R_INVALID_CIPHER_PARAMS},
    };
    for (const auto &b : bad) {
        reset();
        setenv("CRYPT_PARAMS", b.value, 1);
        for (auto get : {cipher_gost, cipher_gost_cbc}) {
            auto ctx = newCtx();
            EXPECT_EQ(0, EVP_EncryptInit_ex(ctx.get(), get(), nullptr, nullptr, nullptr)) << b.value;
            bool found = false;
            for (unsigned long e; (e = ERR_get_error()) != 0;)
                found |= ERR_GET_LIB(e) == ERR_GOST_lib() && ERR_GET_REASON(e) == b.reason;
            EXPECT_TRUE(found) << b.value;
        }
    }
    reset();
    // Lookup by object returns null for a non-set and the matching entry for a set.
    EXPECT_EQ(nullptr, get_encryption_params(OBJ_nid2obj(NID_sha256)));
    EXPECT_EQ(NID_id_tc26_gost_28147_param_Z,
              get_encryption_params(OBJ_nid2obj(NID_id_tc26_gost_28147_param_Z))->nid);
}

// Parameters written by an encrypting context let a fresh context with the
// other default decrypt: the set and the IV come from the parameters.
TEST_F(Gost89Params, Asn1ParametersRoundTrip)
{
    // 2100 bytes cross the meshing point twice (1024 and 2048).
    Bytes key = patternBytes(32, 91), iv = patternBytes(8, 92), msg = patternBytes(2100, 93);
    auto enc = newCtx();
    ASSERT_EQ(1, EVP_EncryptInit_ex(enc.get(), cipher_gost(), nullptr, nullptr, nullptr));
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_GOST_SET_SBOX, 0,
                                     const_cast<char *>("id-tc26-gost-28147-param-Z")));
    ASSERT_EQ(1, EVP_EncryptInit_ex(enc.get(), nullptr, nullptr, key.data(), iv.data()));
    ASN1_TYPE *params = ASN1_TYPE_new();
    ASSERT_EQ(1, EVP_CIPHER_param_to_asn1(enc.get(), params));
    Bytes ct = runCtx(enc.get(), msg);

    auto dec = newCtx();
    ASSERT_EQ(1, EVP_DecryptInit_ex(dec.get(), cipher_gost(), nullptr, nullptr, nullptr));
    // The parameters carry the Z set and the IV, so the init below gives only the key.
    ASSERT_EQ(1, EVP_CIPHER_asn1_to_param(dec.get(), params));
    ASSERT_EQ(1, EVP_DecryptInit_ex(dec.get(), nullptr, nullptr, key.data(), nullptr));
    EXPECT_EQ(msg, runCtx(dec.get(), ct));
    ASN1_TYPE_free(params);
}

// The counter ciphers name the tables they use, and their parameters
// decode in a fresh context.
TEST_F(Gost89Params, CounterCipherParameters)
{
    Bytes key = patternBytes(32, 95), iv = patternBytes(8, 96), msg = patternBytes(1100, 97);
    // Each counter cipher's parameters must name its own table's OID.
    for (auto [get, oid] : {std::pair{cipher_gost_cpacnt, "1.2.643.2.2.31.1"},
                            std::pair{cipher_gost_cpcnt_12, "1.2.643.7.1.2.5.1.1"}}) {
        auto enc = newCtx();
        ASSERT_EQ(1, EVP_EncryptInit_ex(enc.get(), get(), nullptr, key.data(), iv.data()));
        EXPECT_EQ(oid, paramsOid(enc.get()));
        ASN1_TYPE *params = ASN1_TYPE_new();
        ASSERT_EQ(1, EVP_CIPHER_param_to_asn1(enc.get(), params));
        Bytes ct = runCtx(enc.get(), msg);
        auto dec = newCtx();
        ASSERT_EQ(1, EVP_DecryptInit_ex(dec.get(), get(), nullptr, nullptr, nullptr));
        ASSERT_EQ(1, EVP_CIPHER_asn1_to_param(dec.get(), params));
        ASSERT_EQ(1, EVP_DecryptInit_ex(dec.get(), nullptr, nullptr, key.data(), nullptr));
        EXPECT_EQ(msg, runCtx(dec.get(), ct)) << oid;
        ASN1_TYPE_free(params);
    }
}

TEST_F(Gost89Params, Asn1ParametersRefused)
{
    // SEQUENCE { OCTET STRING (n bytes), OID 1.2.643.2.2.31.1 } by hand.
    auto gostParams = [](size_t ivLen) {
        // Length byte = OCTET STRING header (2) + IV + 9-byte OID; it is only right while this
        // stays below 128 (short form).
        Bytes der = {0x30, static_cast<uint8_t>(2 + ivLen + 9), 0x04, static_cast<uint8_t>(ivLen)};
        der.insert(der.end(), ivLen, 0x55);
        Bytes oid = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f, 0x01};
        der.insert(der.end(), oid.begin(), oid.end());
        return der;
    };
    // reason 0 means the parameters are accepted; -1 means a failure with no reason checked; a
    // positive reason must appear on the error queue.
    struct { const char *what; Bytes der; int type; int reason; } rows[] = {
        {"8-byte IV", gostParams(8), V_ASN1_SEQUENCE, 0},
        {"16-byte IV", gostParams(16), V_ASN1_SEQUENCE, GOST_R_INVALID_IV_LENGTH},
        {"not decodable", {0x30, 0x03, 0x02, 0x01, 0x05}, V_ASN1_SEQUENCE, -1},
        {"not a SEQUENCE", {0x04, 0x01, 0x00}, V_ASN1_OCTET_STRING, -1},
    };
    for (const auto &r : rows) {
        ERR_clear_error();
        ASN1_STRING *s = ASN1_STRING_type_new(r.type);
        ASN1_STRING_set(s, r.der.data(), static_cast<int>(r.der.size()));
        ASN1_TYPE *t = ASN1_TYPE_new();
        ASN1_TYPE_set(t, r.type, s);
        auto ctx = newCtx();
        ASSERT_EQ(1, EVP_DecryptInit_ex(ctx.get(), cipher_gost(), nullptr, nullptr, nullptr));
        // Only success or failure is compared, since the call returns a value of 0 or less on
        // failure.
        EXPECT_EQ(r.reason == 0 ? 1 : -1, EVP_CIPHER_asn1_to_param(ctx.get(), t) > 0 ? 1 : -1) << r.what;
        if (r.reason > 0) {
            bool found = false;
            for (unsigned long e; (e = ERR_get_error()) != 0;)
                found |= ERR_GET_LIB(e) == ERR_GOST_lib() && ERR_GET_REASON(e) == r.reason;
            EXPECT_TRUE(found) << r.what;
        }
        ASN1_TYPE_free(t);
    }
}

}  // namespace
