// Kuznyechik (GOST R 34.12-2015): key schedule and block known answers from
// RFC 7801, the mode examples of GOST R 34.13-2015 where our mode is the
// standard one, and the properties of the two counter modes of our own.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "e_gost_err.h"
#include "gost_grasshopper_cipher.h"
#include "gost_grasshopper_core.h"
#include "hex_bytes.h"

namespace {

// RFC 7801 section 5 / GOST R 34.13-2015 appendix A.1.
const char kKey[] = "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef";
const char kPlain[] = "1122334455667700ffeeddccbbaa9988"
                      "00112233445566778899aabbcceeff0a"
                      "112233445566778899aabbcceeff0a00"
                      "2233445566778899aabbcceeff0a0011";
// The two-block register of the 34.13 CBC and CFB examples.
const char kIvHigh[] = "1234567890abcef0a1b2c3d4e5f00112";
const char kIvLow[] = "23344556677889901213141516171819";

grasshopper_key_t keyOf(const Bytes &k)
{
    grasshopper_key_t key;
    std::copy(k.begin(), k.end(), key.b);
    return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx newCtx(const EVP_CIPHER *cipher, const Bytes &key, const Bytes &iv, int enc)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EXPECT_NE(nullptr, cipher);
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(),
                                   iv.empty() ? nullptr : iv.data(), enc));
    return ctx;
}

// Runs data through ctx in pieces of the given sizes (cycled; 0 = rest).
Bytes update(EVP_CIPHER_CTX *ctx, const Bytes &in, const std::vector<size_t> &pieces = {0})
{
    Bytes out(in.size() + 32);
    size_t off = 0, done = 0, k = 0;
    while (off < in.size()) {
        size_t n = pieces[k++ % pieces.size()];
        if (n == 0 || n > in.size() - off)
            n = in.size() - off;
        int len = 0;
        EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data() + done, &len, in.data() + off,
                                      static_cast<int>(n)));
        off += n;
        done += static_cast<size_t>(len);
    }
    out.resize(done);
    return out;
}

Bytes crypt(const EVP_CIPHER *cipher, const Bytes &key, const Bytes &iv, const Bytes &in,
            int enc, const std::vector<size_t> &pieces = {0}, bool padding = false)
{
    CipherCtx ctx = newCtx(cipher, key, iv, enc);
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    Bytes out = update(ctx.get(), in, pieces);
    Bytes tail(32);
    int len = 0;
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx.get(), tail.data(), &len));
    out.insert(out.end(), tail.begin(), tail.begin() + len);
    return out;
}

Bytes ecbBlock(const Bytes &key, const Bytes &block)
{
    return crypt(cipher_gost_grasshopper_ecb(), key, {}, block, 1);
}

Bytes slice(const Bytes &b, size_t from, size_t n)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes r;
    for (const Bytes &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

TEST(Kuznyechik, KeyScheduleAndBlockRfc7801)
{
    // RFC 7801 section 5.4 (round keys) and 5.5/5.6 (encryption, decryption).
    const char *roundKeys[10] = {
        "8899aabbccddeeff0011223344556677", "fedcba98765432100123456789abcdef",
        "db31485315694343228d6aef8cc78c44", "3d4553d8e9cfec6815ebadc40a9ffd04",
        "57646468c44a5e28d3e59246f429f1ac", "bd079435165c6432b532e82834da581b",
        "51e640757e8745de705727265a0098b1", "5a7925017b9fdd3ed72a91a22286f984",
        "bb44e25378c73123a5f32f73cdb6e517", "72e9dd7416bcf45b755dbaa88e4a4043",
    };
    grasshopper_key_t key = keyOf(fromHex(kKey));
    grasshopper_round_keys_t enc, dec;
    grasshopper_set_encrypt_key(&enc, &key);
    grasshopper_set_decrypt_key(&dec, &key);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(roundKeys[i], toHex(enc.k[i].b, 16)) << "K" << i + 1;

    grasshopper_w128_t block, out, work;
    Bytes plain = fromHex("1122334455667700ffeeddccbbaa9988");
    std::copy(plain.begin(), plain.end(), block.b);
    grasshopper_encrypt_block(&enc, &block, &out, &work);
    EXPECT_EQ("7f679d90bebc24305a468d42b9d4edcd", toHex(out.b, 16));
    grasshopper_decrypt_block(&dec, &out, &out, &work);
    EXPECT_EQ(toHex(plain), toHex(out.b, 16));
    grasshopper_encrypt_block2(&enc, &block, &out);
    grasshopper_decrypt_block2(&dec, &out, &block);
    EXPECT_EQ(toHex(plain), toHex(block.b, 16));
}

// GOST R 34.13-2015 A.1.  Its CBC and CFB examples use a register of two
// blocks (m = 2n): two interleaved chains, started from the two IV halves.
// Our CBC and CFB take one block of IV, so each chain is checked on its own.
TEST(Kuznyechik, ModeExamplesGostR3413)
{
    struct Row {
        const char *source;
        const EVP_CIPHER *(*cipher)(void);
        bool interleaved;
        const char *expected;
    } rows[] = {
        {"34.13 A.1.1 ECB", cipher_gost_grasshopper_ecb, false,
         "7f679d90bebc24305a468d42b9d4edcd" "b429912c6e0032f9285452d76718d08b"
         "f0ca33549d247ceef3f5a5313bd4b157" "d0b09ccde830b9eb3a02c4c5aa8ada98"},
        {"34.13 A.1.4 CBC", cipher_gost_grasshopper_cbc, true,
         "689972d4a085fa4d90e52e3d6d7dcc27" "2826e661b478eca6af1e8e448d5ea5ac"
         "fe7babf1e91999e85640e8b0f49d90d0" "167688065a895c631a2d9a1560b63970"},
        {"34.13 A.1.5 CFB", cipher_gost_grasshopper_cfb, true,
         "81800a59b1842b24ff1f795e897abd95" "ed5b47a7048cfab48fb521369d9326bf"
         "79f2a8eb5cc68d38842d264e97a238b5" "4ffebecd4e922de6c75bd9dd44fbf4d1"},
    };
    Bytes key = fromHex(kKey), plain = fromHex(kPlain);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.source);
        Bytes want = fromHex(r.expected);
        if (!r.interleaved) {
            EXPECT_EQ(toHex(want), toHex(crypt(r.cipher(), key, {}, plain, 1)));
            EXPECT_EQ(toHex(plain), toHex(crypt(r.cipher(), key, {}, want, 0)));
            continue;
        }
        const char *ivs[2] = {kIvHigh, kIvLow};
        for (size_t chain = 0; chain < 2; chain++) {
            Bytes p = concat({slice(plain, 16 * chain, 16), slice(plain, 16 * chain + 32, 16)});
            Bytes c = concat({slice(want, 16 * chain, 16), slice(want, 16 * chain + 32, 16)});
            Bytes iv = fromHex(ivs[chain]);
            EXPECT_EQ(toHex(c), toHex(crypt(r.cipher(), key, iv, p, 1))) << "chain " << chain;
            EXPECT_EQ(toHex(p), toHex(crypt(r.cipher(), key, iv, c, 0))) << "chain " << chain;
        }
    }
}

// "grasshopper-ctr": counter block = 8-byte IV, then the block counter as
// 8 little-endian bytes; a call ending inside a block drops the rest of
// that block's key stream.
TEST(Kuznyechik, CtrCounterBlocksAndPartialCalls)
{
    Bytes key = fromHex(kKey), iv = fromHex("1234567890abcef0");
    auto gamma = [&](uint64_t counter) {
        Bytes block = iv;
        for (int i = 0; i < 8; i++)
            block.push_back(static_cast<uint8_t>(counter >> (8 * i)));
        return ecbBlock(key, block);
    };
    Bytes zeros(40, 0);

    // One call over 40 bytes: counters 0, 1, 2.
    Bytes once = crypt(cipher_gost_grasshopper_ctr(), key, iv, zeros, 1);
    EXPECT_EQ(toHex(concat({gamma(0), gamma(1), slice(gamma(2), 0, 8)})), toHex(once));

    // 20 + 20: the second call starts on counter 2, so counters 0..3 are used.
    Bytes split = crypt(cipher_gost_grasshopper_ctr(), key, iv, zeros, 1, {20});
    EXPECT_EQ(toHex(concat({gamma(0), slice(gamma(1), 0, 4), gamma(2), slice(gamma(3), 0, 4)})),
              toHex(split));

    // The first block is that of the standard's CTR (counter 0 either way).
    EXPECT_EQ(toHex(gamma(0)), toHex(slice(once, 0, 16)));

    // Whole-block pieces continue the stream; in place equals out of place.
    Bytes data = patternBytes(100, 3);
    Bytes whole = crypt(cipher_gost_grasshopper_ctr(), key, iv, data, 1);
    EXPECT_EQ(toHex(whole), toHex(crypt(cipher_gost_grasshopper_ctr(), key, iv, data, 1, {16, 48})));
    CipherCtx ctx = newCtx(cipher_gost_grasshopper_ctr(), key, iv, 1);
    Bytes inplace = data;
    int len = 0;
    ASSERT_EQ(1, EVP_CipherUpdate(ctx.get(), inplace.data(), &len, inplace.data(), 100));
    EXPECT_EQ(toHex(whole), toHex(inplace));

    // A new init restarts the counter.
    ASSERT_EQ(1, EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv.data(), 1));
    EXPECT_EQ(toHex(slice(whole, 0, 16)), toHex(update(ctx.get(), slice(data, 0, 16))));
}

// "grasshopper-ofb": each key-stream block encrypts the next counter, the
// IV's four little-endian words plus 0x01010101 (mod 2^32) and 0x01010104,
// 0x01010107, 0x01010110 with end-around carry; the IV itself is never
// encrypted.
TEST(Kuznyechik, OfbCounterSteps)
{
    Bytes key = fromHex(kKey);
    Bytes ffIv(16, 0xff);
    // W0 wraps to its constant minus 1; W1..W3 wrap and the carry restores 1.
    Bytes n1 = fromHex("00010101" "04010101" "07010101" "10010101");
    Bytes n2 = fromHex("01020202" "08020202" "0e020202" "20020202");
    Bytes zeros(40, 0);
    Bytes stream = crypt(cipher_gost_grasshopper_ofb(), key, ffIv, zeros, 1);
    EXPECT_EQ(toHex(ecbBlock(key, n1)), toHex(slice(stream, 0, 16)));
    EXPECT_EQ(toHex(ecbBlock(key, n2)), toHex(slice(stream, 16, 16)));

    // From a zero IV no carries occur.
    Bytes zeroIv(16, 0);
    Bytes plainN1 = fromHex("01010101" "04010101" "07010101" "10010101");
    EXPECT_EQ(toHex(ecbBlock(key, plainN1)),
              toHex(crypt(cipher_gost_grasshopper_ofb(), key, zeroIv, Bytes(16, 0), 1)));
}

// Byte-granular modes: any split of the input gives the one-call result, and
// decryption in pieces restores the plain text.
TEST(Kuznyechik, StreamModesSplitAnywhere)
{
    Bytes key = patternBytes(32, 7), iv = patternBytes(16, 8);
    Bytes data = patternBytes(301, 9);
    const std::vector<std::vector<size_t>> splits = {{1}, {5}, {15}, {16}, {17}, {3, 29, 1}};
    for (auto cipher : {cipher_gost_grasshopper_cfb, cipher_gost_grasshopper_ofb}) {
        SCOPED_TRACE(OBJ_nid2sn(EVP_CIPHER_nid(cipher())));
        Bytes whole = crypt(cipher(), key, iv, data, 1);
        EXPECT_NE(toHex(data), toHex(whole));
        for (const auto &s : splits) {
            EXPECT_EQ(toHex(whole), toHex(crypt(cipher(), key, iv, data, 1, s))) << s[0];
            EXPECT_EQ(toHex(data), toHex(crypt(cipher(), key, iv, whole, 0, s))) << s[0];
        }
    }
}

// Every cipher restores its input at lengths around the block size; ECB and
// CBC through OpenSSL's block padding.  CTR is fed in one piece: a call that
// ends inside a block ends that block's key stream.
TEST(Kuznyechik, RoundTripsAllModes)
{
    Bytes key = patternBytes(32, 11);
    struct Row {
        const EVP_CIPHER *(*cipher)(void);
        size_t ivLen;
        bool padding;
        size_t piece;
    } rows[] = {
        {cipher_gost_grasshopper_ecb, 0, true, 7}, {cipher_gost_grasshopper_cbc, 16, true, 7},
        {cipher_gost_grasshopper_ofb, 16, false, 7}, {cipher_gost_grasshopper_cfb, 16, false, 7},
        {cipher_gost_grasshopper_ctr, 8, false, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(OBJ_nid2sn(EVP_CIPHER_nid(r.cipher())));
        EXPECT_EQ(static_cast<int>(r.ivLen), EVP_CIPHER_iv_length(r.cipher()));
        EXPECT_EQ(32, EVP_CIPHER_key_length(r.cipher()));
        Bytes iv = patternBytes(r.ivLen, 12);
        for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 100}) {
            Bytes data = patternBytes(len, static_cast<uint32_t>(len));
            Bytes enc = crypt(r.cipher(), key, iv, data, 1, {r.piece}, r.padding);
            if (r.padding)
                EXPECT_EQ((len / 16 + 1) * 16, enc.size()) << len;
            else
                EXPECT_EQ(len, enc.size()) << len;
            EXPECT_EQ(toHex(data), toHex(crypt(r.cipher(), key, iv, enc, 0,
                                               {r.piece ? r.piece - 2 : 0}, r.padding)))
                << len;
        }
    }
}

TEST(Kuznyechik, InPlaceMatchesOutOfPlace)
{
    Bytes key = patternBytes(32, 13), iv = patternBytes(16, 14), data = patternBytes(64, 15);
    for (auto cipher : {cipher_gost_grasshopper_cbc, cipher_gost_grasshopper_cfb,
                        cipher_gost_grasshopper_ofb}) {
        SCOPED_TRACE(OBJ_nid2sn(EVP_CIPHER_nid(cipher())));
        Bytes enc = crypt(cipher(), key, iv, data, 1);
        for (int dir : {1, 0}) {
            Bytes buf = dir ? data : enc;
            CipherCtx ctx = newCtx(cipher(), key, iv, dir);
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
            int len = 0;
            ASSERT_EQ(1, EVP_CipherUpdate(ctx.get(), buf.data(), &len, buf.data(), 64));
            EXPECT_EQ(toHex(dir ? enc : data), toHex(buf)) << dir;
        }
    }
}

// A new IV restarts a byte-granular stream even in the middle of a block,
// and the block modes refuse a partial block handed to them directly.
TEST(Kuznyechik, RestartAndPartialBlocks)
{
    Bytes key = patternBytes(32, 16), iv = patternBytes(16, 17), data = patternBytes(40, 18);
    for (auto cipher : {cipher_gost_grasshopper_cfb, cipher_gost_grasshopper_ofb}) {
        SCOPED_TRACE(OBJ_nid2sn(EVP_CIPHER_nid(cipher())));
        CipherCtx ctx = newCtx(cipher(), key, iv, 1);
        update(ctx.get(), slice(data, 0, 5));
        ASSERT_EQ(1, EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv.data(), 1));
        EXPECT_EQ(toHex(crypt(cipher(), key, iv, data, 1)), toHex(update(ctx.get(), data)));
    }
    for (auto cipher : {cipher_gost_grasshopper_ecb, cipher_gost_grasshopper_cbc}) {
        CipherCtx ctx = newCtx(cipher(), key, iv, 1);
        unsigned char out[32];
        EXPECT_EQ(0, EVP_Cipher(ctx.get(), out, data.data(), 15));
        EXPECT_EQ(1, EVP_Cipher(ctx.get(), out, data.data(), 32));
    }
}

TEST(Kuznyechik, ControlsAndAsn1Parameters)
{
    CipherCtx ctx = newCtx(cipher_gost_grasshopper_cbc(), Bytes(32, 1), Bytes(16, 2), 1);

    unsigned char key1[32] = {0}, key2[32] = {0};
    EXPECT_EQ(1, EVP_CIPHER_CTX_rand_key(ctx.get(), key1));
    EXPECT_EQ(1, EVP_CIPHER_CTX_rand_key(ctx.get(), key2));
    EXPECT_NE(toHex(key1, 32), toHex(key2, 32));

    ERR_clear_error();
    EXPECT_GE(0, EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_SET_KEY_LENGTH, 16, nullptr));
    unsigned long err = ERR_peek_error(); // OpenSSL adds its own entry after ours
    EXPECT_EQ(ERR_GOST_lib(), ERR_GET_LIB(err));
    EXPECT_EQ(GOST_R_UNSUPPORTED_CIPHER_CTL_COMMAND, ERR_GET_REASON(err));
    ERR_clear_error();

    // Parameters are an empty SEQUENCE; the IV is not carried in them.
    ASN1_TYPE *params = ASN1_TYPE_new();
    ASSERT_EQ(1, EVP_CIPHER_param_to_asn1(ctx.get(), params));
    ASSERT_EQ(V_ASN1_SEQUENCE, ASN1_TYPE_get(params));
    const ASN1_STRING *seq = params->value.sequence;
    EXPECT_EQ("3000", toHex(ASN1_STRING_get0_data(seq), ASN1_STRING_length(seq)));
    EXPECT_EQ(1, gost_grasshopper_get_asn1_parameters(ctx.get(), params));
    ASN1_TYPE_set(params, V_ASN1_NULL, nullptr);
    EXPECT_EQ(-1, gost_grasshopper_get_asn1_parameters(ctx.get(), params));
    ASN1_TYPE_free(params);
}

TEST(Kuznyechik, CipherObjects)
{
    struct Row {
        const EVP_CIPHER *(*cipher)(void);
        int nid, block, mode;
    } rows[] = {
        {cipher_gost_grasshopper_ecb, 1012, 16, EVP_CIPH_ECB_MODE},
        {cipher_gost_grasshopper_ctr, 1013, 1, EVP_CIPH_CTR_MODE},
        {cipher_gost_grasshopper_ofb, 1014, 1, EVP_CIPH_OFB_MODE},
        {cipher_gost_grasshopper_cbc, 1015, 16, EVP_CIPH_CBC_MODE},
        {cipher_gost_grasshopper_cfb, 1016, 1, EVP_CIPH_CFB_MODE},
    };
    for (const Row &r : rows) {
        const EVP_CIPHER *c = r.cipher();
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(c, r.cipher());
        EXPECT_EQ(r.nid, EVP_CIPHER_nid(c));
        EXPECT_EQ(r.block, EVP_CIPHER_block_size(c));
        EXPECT_EQ(static_cast<unsigned long>(r.mode), EVP_CIPHER_mode(c));
    }
    // Freed for the engine's destroy and made again on request.
    cipher_gost_grasshopper_destroy();
    Bytes key = fromHex(kKey);
    EXPECT_EQ("7f679d90bebc24305a468d42b9d4edcd",
              toHex(ecbBlock(key, fromHex("1122334455667700ffeeddccbbaa9988"))));
}

} // namespace
