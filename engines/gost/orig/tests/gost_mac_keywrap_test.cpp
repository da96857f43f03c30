// GOST 28147-89 MAC (plain functions and the "gost-mac" digests) and the
// CryptoPro key diversification, wrap and unwrap.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "e_gost_err.h"
#include "gost_cipher.h"
#include "gost_keywrap.h"
#include "hex_bytes.h"

namespace {

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

MdCtx keyedCtx(const EVP_MD *md, const Bytes &key)
{
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_EQ(1, EVP_DigestInit_ex(ctx.get(), md, nullptr));
    EXPECT_EQ(1, EVP_MD_CTX_ctrl(ctx.get(), GOST_MD_CTRL_SET_KEY, 32,
                                 const_cast<uint8_t *>(key.data())));
    return ctx;
}

Bytes finish(EVP_MD_CTX *ctx, size_t len = 4)
{
    uint8_t out[EVP_MAX_MD_SIZE] = {0};
    unsigned n = 0;
    EXPECT_EQ(1, EVP_DigestFinal_ex(ctx, out, &n));
    return Bytes(out, out + len);
}

// MAC through the digest, the message split into pieces of `piece` bytes.
Bytes digestMac(const EVP_MD *md, const Bytes &key, const Bytes &msg, size_t piece = 0)
{
    auto ctx = keyedCtx(md, key);
    if (piece == 0)
        piece = msg.size() ? msg.size() : 1;
    for (size_t off = 0; off < msg.size(); off += piece)
        EXPECT_EQ(1, EVP_DigestUpdate(ctx.get(), msg.data() + off,
                                      std::min(piece, msg.size() - off)));
    return finish(ctx.get());
}

// The MAC by hand: mac_block over the given 8-byte blocks.
Bytes macOfBlocks(const gost_subst_block *table, const Bytes &key,
                  std::initializer_list<Bytes> blocks)
{
    gost89_state c;
    gost_init(&c, table);
    gost_key(&c, key.data());
    uint8_t mac[8] = {0};
    for (const auto &b : blocks)
        mac_block(&c, mac, b.data());
    return Bytes(mac, mac + 4);
}

bool popGostReason(int reason)
{
    bool found = false;
    for (unsigned long e; (e = ERR_get_error()) != 0;)
        found |= ERR_GET_LIB(e) == ERR_GOST_lib() && ERR_GET_REASON(e) == reason;
    return found;
}

Bytes slice(const Bytes &b, size_t from, size_t n)
{
    Bytes out(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
    out.resize(8, 0);  // zero padding of a last partial block
    return out;
}

TEST(GostMac, ShortMessagesGetAZeroSecondBlock)
{
    Bytes key = patternBytes(32, 1), msg = patternBytes(16, 2), zero(8, 0);
    const Bytes five(msg.begin(), msg.begin() + 5), eight(msg.begin(), msg.begin() + 8);
    struct { const char *what; Bytes message; Bytes expect; } rows[] = {
        {"5 bytes: padded block, then a zero block", five,
         macOfBlocks(&Gost28147_CryptoProParamSetA, key, {slice(msg, 0, 5), zero})},
        {"8 bytes: the block, then a zero block", eight,
         macOfBlocks(&Gost28147_CryptoProParamSetA, key, {slice(msg, 0, 8), zero})},
        {"16 bytes: exactly two blocks", msg,
         macOfBlocks(&Gost28147_CryptoProParamSetA, key, {slice(msg, 0, 8), slice(msg, 8, 8)})},
    };
    gost89_state c;
    gost_init(&c, &Gost28147_CryptoProParamSetA);
    gost_key(&c, key.data());
    for (const auto &r : rows) {
        EXPECT_EQ(toHex(r.expect), toHex(digestMac(imit_gost_cpa(), key, r.message))) << r.what;
        EXPECT_EQ(toHex(r.expect), toHex(digestMac(imit_gost_cpa(), key, r.message, 3))) << r.what;
        uint8_t plain[4];
        gost_mac(&c, 32, r.message.data(), r.message.size(), plain);
        EXPECT_EQ(toHex(r.expect), toHex(plain, 4)) << r.what << " (gost_mac)";
    }
    // 8 bytes arriving as 3 + 5.
    auto ctx = keyedCtx(imit_gost_cpa(), key);
    EVP_DigestUpdate(ctx.get(), eight.data(), 3);
    EVP_DigestUpdate(ctx.get(), eight.data() + 3, 5);
    EXPECT_EQ(toHex(rows[1].expect), toHex(finish(ctx.get())));
    // Empty message: the zero start value.
    EXPECT_EQ("00000000", toHex(digestMac(imit_gost_cpa(), key, Bytes())));
}

// Any split gives the one-call MAC, across the 1024-byte meshing point; up
// to 1024 bytes the digest equals the plain MAC (no meshing), after that it
// differs because the key was meshed before block 129.
TEST(GostMac, PiecesAndMeshing)
{
    Bytes key = patternBytes(32, 3);
    gost89_state c;
    gost_init(&c, &Gost28147_TC26ParamSetZ);
    gost_key(&c, key.data());
    for (size_t len : {1u, 9u, 100u, 1023u, 1024u, 1025u, 1032u, 1033u, 5000u}) {
        Bytes msg = patternBytes(len, static_cast<uint32_t>(len));
        Bytes whole = digestMac(imit_gost_cp_12(), key, msg);
        for (size_t piece : {1u, 7u, 8u, 9u, 1024u})
            EXPECT_EQ(whole, digestMac(imit_gost_cp_12(), key, msg, piece))
                << "length " << len << ", pieces of " << piece;
        uint8_t plain[4];
        gost_mac(&c, 32, msg.data(), msg.size(), plain);
        if (len <= 1024)
            EXPECT_EQ(toHex(plain, 4), toHex(whole)) << len;
        else
            EXPECT_NE(toHex(plain, 4), toHex(whole)) << len;
    }

    // Block 129 is MACed under the meshed key, the MAC value carried over.
    Bytes msg = patternBytes(1040, 9);
    uint8_t mac[8] = {0}, scratch[8] = {0};
    for (size_t off = 0; off < 1024; off += 8)
        mac_block(&c, mac, msg.data() + off);
    cryptopro_key_meshing(&c, scratch);
    mac_block(&c, mac, msg.data() + 1024);
    mac_block(&c, mac, msg.data() + 1032);
    EXPECT_EQ(toHex(mac, 4), toHex(digestMac(imit_gost_cp_12(), key, msg)));
}

TEST(GostMac, Controls)
{
    Bytes key = patternBytes(32, 4), msg = patternBytes(20, 5);
    auto ctx = keyedCtx(imit_gost_cpa(), key);
    int keyLen = 0;
    EXPECT_EQ(1, EVP_MD_CTX_ctrl(ctx.get(), GOST_MD_CTRL_KEY_LEN, 0, &keyLen));
    EXPECT_EQ(32, keyLen);

    // MAC length 8 gives the whole MAC block; 0 and 9 are refused.
    ERR_clear_error();
    EXPECT_EQ(0, EVP_MD_CTX_ctrl(ctx.get(), GOST_MD_CTRL_MAC_LEN, 0, nullptr));
    EXPECT_TRUE(popGostReason(GOST_R_INVALID_MAC_SIZE));
    EXPECT_EQ(0, EVP_MD_CTX_ctrl(ctx.get(), GOST_MD_CTRL_MAC_LEN, 9, nullptr));
    EXPECT_TRUE(popGostReason(GOST_R_INVALID_MAC_SIZE));
    EXPECT_EQ(1, EVP_MD_CTX_ctrl(ctx.get(), GOST_MD_CTRL_MAC_LEN, 8, nullptr));
    EVP_DigestUpdate(ctx.get(), msg.data(), msg.size());
    Bytes full = finish(ctx.get(), 8);
    gost89_state c;
    gost_init(&c, &Gost28147_CryptoProParamSetA);
    gost_key(&c, key.data());
    uint8_t plain[8];
    gost_mac(&c, 64, msg.data(), msg.size(), plain);
    EXPECT_EQ(toHex(plain, 8), toHex(full));
    // get_mac of 13 bits: one byte and the low 5 bits of the next.
    uint8_t part[2];
    get_mac(plain, 13, part);
    EXPECT_EQ(plain[0], part[0]);
    EXPECT_EQ(plain[1] & 0x1f, part[1]);

    // A key of another size is refused.
    MdCtx other(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ASSERT_EQ(1, EVP_DigestInit_ex(other.get(), imit_gost_cpa(), nullptr));
    EXPECT_EQ(0, EVP_MD_CTX_ctrl(other.get(), GOST_MD_CTRL_SET_KEY, 16,
                                 const_cast<uint8_t *>(key.data())));
    EXPECT_TRUE(popGostReason(GOST_R_INVALID_MAC_KEY_SIZE));
    EXPECT_EQ(0, EVP_MD_CTX_ctrl(other.get(), 4242, 0, nullptr));
}

TEST(GostMac, UnkeyedContextFails)
{
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ASSERT_EQ(1, EVP_DigestInit_ex(ctx.get(), imit_gost_cp_12(), nullptr));
    ERR_clear_error();
    uint8_t b = 1, out[8];
    unsigned n;
    EXPECT_EQ(0, EVP_DigestUpdate(ctx.get(), &b, 1));
    EXPECT_TRUE(popGostReason(GOST_R_MAC_KEY_NOT_SET));
    EXPECT_EQ(0, EVP_DigestFinal_ex(ctx.get(), out, &n));
    EXPECT_TRUE(popGostReason(GOST_R_MAC_KEY_NOT_SET));
}

// A key record carries its parameter set: "gost-mac" keyed with a Z record
// computes what "gost-mac-12" does; a set outside the list is refused.
TEST(GostMac, KeyRecord)
{
    Bytes key = patternBytes(32, 6), msg = patternBytes(50, 7);
    gost_mac_key_rec rec{};
    rec.paramset_nid = NID_id_tc26_gost_28147_param_Z;
    std::memcpy(rec.mac_key, key.data(), 32);
    rec.mac_length = 4;
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ASSERT_EQ(1, EVP_DigestInit_ex(ctx.get(), imit_gost_cpa(), nullptr));
    ASSERT_EQ(1, EVP_MD_CTX_ctrl(ctx.get(), GOST_MD_CTRL_SET_KEY, 0, &rec));
    EVP_DigestUpdate(ctx.get(), msg.data(), msg.size());
    EXPECT_EQ(digestMac(imit_gost_cp_12(), key, msg), finish(ctx.get()));

    rec.paramset_nid = NID_sha256;
    ERR_clear_error();
    ASSERT_EQ(1, EVP_DigestInit_ex(ctx.get(), imit_gost_cpa(), nullptr));
    EXPECT_EQ(0, EVP_MD_CTX_ctrl(ctx.get(), GOST_MD_CTRL_SET_KEY, 0, &rec));
    EXPECT_TRUE(popGostReason(GOST_R_INVALID_MAC_PARAMS));
}

TEST(GostMac, CopyMidStream)
{
    Bytes key = patternBytes(32, 8), msg = patternBytes(1500, 9);
    auto a = keyedCtx(imit_gost_cpa(), key);
    EVP_DigestUpdate(a.get(), msg.data(), 1021);
    MdCtx b(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ASSERT_EQ(1, EVP_MD_CTX_copy_ex(b.get(), a.get()));
    EVP_DigestUpdate(a.get(), msg.data() + 1021, msg.size() - 1021);
    EVP_DigestUpdate(b.get(), msg.data() + 1021, msg.size() - 1021);
    Bytes fromA = finish(a.get());
    EXPECT_EQ(fromA, finish(b.get()));
    EXPECT_EQ(digestMac(imit_gost_cpa(), key, msg), fromA);
}

TEST(GostMac, DigestObjects)
{
    for (auto [get, nid] : {std::pair{imit_gost_cpa, NID_id_Gost28147_89_MAC},
                            std::pair{imit_gost_cp_12, NID_gost_mac_12}}) {
        const EVP_MD *md = get();
        ASSERT_NE(nullptr, md);
        EXPECT_EQ(md, get());
        EXPECT_EQ(nid, EVP_MD_type(md));
        EXPECT_EQ(4, EVP_MD_size(md));
        EXPECT_EQ(8, EVP_MD_block_size(md));
    }
}

// ---- key wrap --------------------------------------------------------------

class GostKeyWrap : public ::testing::Test {
protected:
    void SetUp() override { gost_init(&c, &Gost28147_CryptoProParamSetA); }
    gost89_state c;
    Bytes kek = patternBytes(32, 21), ukm = patternBytes(8, 22), cek = patternBytes(32, 23);
};

TEST_F(GostKeyWrap, RoundTripAndLayout)
{
    uint8_t wrapped[44], back[32];
    ASSERT_EQ(1, keyWrapCryptoPro(&c, kek.data(), ukm.data(), cek.data(), wrapped));
    EXPECT_EQ(toHex(ukm), toHex(wrapped, 8));
    ASSERT_EQ(1, keyUnwrapCryptoPro(&c, kek.data(), wrapped, back));
    EXPECT_EQ(toHex(cek), toHex(back, 32));

    // Layout: ukm || ECB(cek) under the diversified KEK || MAC(ukm; cek).
    uint8_t kek2[32], enc[32], mac[4];
    keyDiversifyCryptoPro(&c, kek.data(), ukm.data(), kek2);
    EXPECT_NE(toHex(kek), toHex(kek2, 32));
    gost_key(&c, kek2);
    gost_enc(&c, cek.data(), enc, 4);
    gost_mac_iv(&c, 32, ukm.data(), cek.data(), 32, mac);
    EXPECT_EQ(toHex(enc, 32), toHex(wrapped + 8, 32));
    EXPECT_EQ(toHex(mac, 4), toHex(wrapped + 40, 4));
    // The state does not keep the diversified key.
    keyWrapCryptoPro(&c, kek.data(), ukm.data(), cek.data(), wrapped);
    EXPECT_EQ(std::string(64, '0'), toHex(reinterpret_cast<const uint8_t *>(c.key), 32));
}

// Diversification round i: s1 = sum of the key words whose bit i of the
// UKM byte is set, s2 = the rest; key = CFB(key) with IV s1 || s2.  An
// all-zero UKM puts every word into s2 for all eight rounds.
TEST_F(GostKeyWrap, DiversificationWithZeroUkm)
{
    uint8_t zero[8] = {0}, out[32], k[32];
    keyDiversifyCryptoPro(&c, kek.data(), zero, out);
    std::memcpy(k, kek.data(), 32);
    for (int round = 0; round < 8; round++) {
        uint32_t s2 = 0;
        for (int j = 0; j < 8; j++)
            s2 += uint32_t(k[4 * j]) | uint32_t(k[4 * j + 1]) << 8 |
                  uint32_t(k[4 * j + 2]) << 16 | uint32_t(k[4 * j + 3]) << 24;
        uint8_t iv[8] = {0, 0, 0, 0, uint8_t(s2), uint8_t(s2 >> 8), uint8_t(s2 >> 16),
                         uint8_t(s2 >> 24)};
        gost_key(&c, k);
        gost_enc_cfb(&c, iv, k, k, 4);
    }
    EXPECT_EQ(toHex(k, 32), toHex(out, 32));
}

// A changed byte anywhere (UKM, encrypted key, MAC) or a wrong KEK is
// refused, and the caller's buffer holds no key afterwards.
TEST_F(GostKeyWrap, TamperedOrWrongKekIsRefusedAndCleared)
{
    uint8_t wrapped[44];
    ASSERT_EQ(1, keyWrapCryptoPro(&c, kek.data(), ukm.data(), cek.data(), wrapped));
    for (size_t pos : {0u, 7u, 8u, 20u, 39u, 40u, 43u}) {
        uint8_t bad[44], out[32];
        std::memcpy(bad, wrapped, 44);
        bad[pos] ^= 0x01;
        std::memset(out, 0xAA, sizeof(out));
        EXPECT_EQ(0, keyUnwrapCryptoPro(&c, kek.data(), bad, out)) << "byte " << pos;
        EXPECT_EQ(std::string(64, '0'), toHex(out, 32)) << "byte " << pos;
    }
    Bytes otherKek = kek;
    otherKek[5] ^= 0x80;
    uint8_t out[32];
    EXPECT_EQ(0, keyUnwrapCryptoPro(&c, otherKek.data(), wrapped, out));
    EXPECT_EQ(std::string(64, '0'), toHex(out, 32));
}

}  // namespace
