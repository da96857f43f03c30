// GOST R 34.10 signatures: known answers, sign-then-verify, damaged signatures.
#include "test_util.h"

using namespace zvtest;

namespace {

// RFC 5832 section 7 (the same example is RFC 7091 section A.1), on
// id-GostR3410-2001-TestParamSet.
const char *const kRfcD = "7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28";
// Public key coordinates in hex, to be compared as big numbers with the key built from kRfcD.
const char *const kRfcQx = "7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B";
const char *const kRfcQy = "26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA";
// Expected signature halves r and s, and the fixed k that, with kRfcE as the hash value, must
// reproduce them.
const char *const kRfcE = "2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5";
const char *const kRfcK = "77105C9B20BCD3122823C8CF6FCC7B956DE33814E95B7FE64FED924594DCEAB3";
const char *const kRfcR = "41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493";
const char *const kRfcS = "01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40";
// Used as the group order q to build the r = q and s = q signatures.
const char *const kTestQ = "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3";

// The hash whose little-endian value is e.
Bytes rfcHash()
{
    // BN_bn2lebinpad writes e lowest byte first and zero-fills the top up to 32 bytes.
    Bn e = bnFromHex(kRfcE);
    Bytes h(32);
    BN_bn2lebinpad(e.get(), h.data(), 32);
    return h;
}

// Signature bytes: s then r, each big-endian in half bytes.
Bytes packSig(const char *r, const char *s, int half = 32)
{
    // With half = 32, bytes 0-31 hold s and 32-63 hold r. BN_bn2binpad left-pads each value with
    // zeros to the full half.
    Bytes out(2 * half);
    BN_bn2binpad(bnFromHex(s).get(), out.data(), half);
    BN_bn2binpad(bnFromHex(r).get(), out.data() + half, half);
    return out;
}

int verify(EVP_PKEY *key, const Bytes &hash, const Bytes &sig)
{
    // Returns -1 when the context cannot be set up, otherwise EVP_PKEY_verify's result. The error
    // queue is cleared so a refused signature leaves nothing for a later lastError check.
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0)
        return -1;
    int ok = EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), hash.data(), hash.size());
    ERR_clear_error();
    return ok;
}

Bytes sign(EVP_PKEY *key, const Bytes &hash)
{
    Bytes sig;
    // Returns the signature, or an empty vector if signing fails.
    return pkeyOp(key, EVP_PKEY_sign_init, EVP_PKEY_sign, hash, sig) > 0 ? sig : Bytes();
}

// Damaged forms of a good signature; each must fail to verify.
std::vector<std::pair<std::string, Bytes>> damaged(const Bytes &good, const char *q)
{
    // For a 64-byte signature, half is 32, so the flip at byte 16 falls inside s, and q is written
    // over bytes 32-63 for r and bytes 0-31 for s.
    size_t half = good.size() / 2;
    std::vector<std::pair<std::string, Bytes>> out;
    out.emplace_back("empty", Bytes());
    out.emplace_back("truncated", Bytes(good.begin(), good.end() - 1));
    out.emplace_back("all zero", Bytes(good.size(), 0));
    Bytes flipped = good;
    flipped[half / 2] ^= 0x10;
    out.emplace_back("bit flipped", flipped);
    if (q != nullptr) {
        Bytes rq = good, sq = good;
        BN_bn2binpad(bnFromHex(q).get(), rq.data() + half, static_cast<int>(half));
        BN_bn2binpad(bnFromHex(q).get(), sq.data(), static_cast<int>(half));
        out.emplace_back("r = q", rq);
        out.emplace_back("s = q", sq);
    }
    Bytes zeroS = good;
    // Zeroes the first half, which holds s.
    std::fill(zeroS.begin(), zeroS.begin() + half, 0);
    out.emplace_back("s zero", zeroS);
    // The same s and r in encodings of another length: each half with a
    // leading zero (00 || s || 00 || r), and the good bytes plus one more.
    Bytes padded;
    padded.push_back(0);
    padded.insert(padded.end(), good.begin(), good.begin() + half);
    padded.push_back(0);
    padded.insert(padded.end(), good.begin() + half, good.end());
    // With 32-byte halves, padded is 66 bytes and extended is 65, so the verifier must refuse both
    // by their length.
    out.emplace_back("halves zero-padded", padded);
    Bytes extended = good;
    extended.push_back(0x5a);
    out.emplace_back("extra trailing byte", extended);
    return out;
}

// The parameter is the key type NID. Every key is built from the RFC private key on the 2001 test
// parameter set.
class RfcExample : public ::testing::TestWithParam<int> {
protected:
    Pkey key() { return keyFromScalar(GetParam(), NID_id_GostR3410_2001_TestParamSet, bnFromHex(kRfcD).get()); }
};

TEST_P(RfcExample, PublicKeyFromPrivateKey)
{
    Pkey k = key();
    ASSERT_TRUE(k);
    auto *ec = static_cast<EC_KEY *>(EVP_PKEY_get0(k.get()));
    Bn x(BN_new()), y(BN_new());
    ASSERT_TRUE(EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec),
                                                x.get(), y.get(), nullptr));
    // BN_cmp returns 0 only when the two numbers are equal.
    EXPECT_EQ(BN_cmp(x.get(), bnFromHex(kRfcQx).get()), 0);
    EXPECT_EQ(BN_cmp(y.get(), bnFromHex(kRfcQy).get()), 0);
}

TEST_P(RfcExample, PublishedSignatureVerifiesAndDamagedOnesFail)
{
    Pkey k = key();
    ASSERT_TRUE(k);
    Bytes good = packSig(kRfcR, kRfcS);
    // Each damaged form must give exactly 0, not -1. The last verify shows the good signature
    // still passes after all the refusals.
    EXPECT_EQ(verify(k.get(), rfcHash(), good), 1);
    for (const auto &bad : damaged(good, kTestQ))
        EXPECT_EQ(verify(k.get(), rfcHash(), bad.second), 0) << bad.first;
    EXPECT_EQ(verify(k.get(), rfcHash(), good), 1);
}

TEST_P(RfcExample, SigningWithThePublishedKGivesThePublishedSignature)
{
    Pkey k = key();
    ASSERT_TRUE(k);
    // Fixes the signing nonce to the published k. It is cleared right after signing, before the
    // comparison, so a failing comparison still leaves it cleared.
    gost_ec_sign_set_test_k(bnFromHex(kRfcK).get());
    Bytes sig = sign(k.get(), rfcHash());
    gost_ec_sign_set_test_k(nullptr);
    EXPECT_EQ(sig, packSig(kRfcR, kRfcS));
}

// GOST R 34.10-2001 and GOST R 34.10-2012 (256-bit) share the example.
INSTANTIATE_TEST_SUITE_P(KeyTypes, RfcExample,
                         ::testing::Values(NID_id_GostR3410_2001, NID_id_GostR3410_2012_256),
                         [](const ::testing::TestParamInfo<int> &info) { return keyCaseName(info.param, nullptr); });

TEST(GostSignature, OutOfRangeHalvesRefusedWithReason)
{
    // Passes q as r, with the published s, the published key and the published hash. Verification
    // must return exactly 0, with the error raised by the GOST library and the reason
    // GOST_R_SIGNATURE_PARTS_GREATER_THAN_Q.
    Pkey k = keyFromScalar(NID_id_GostR3410_2001, NID_id_GostR3410_2001_TestParamSet,
                           bnFromHex(kRfcD).get());
    ASSERT_TRUE(k);
    // r = q: in range only by the old "greater than q" test.
    Bytes sig = packSig(kTestQ, kRfcS);
    PkeyCtx ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    ERR_clear_error();
    EXPECT_EQ(EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), rfcHash().data(), 32), 0);
    auto err = lastError();
    EXPECT_EQ(err.first, ERR_GOST_lib());
    EXPECT_EQ(err.second, GOST_R_SIGNATURE_PARTS_GREATER_THAN_Q);
}

// sigSize is twice the size of each half: 64 bytes for the 256-bit key types and 128 for the
// 512-bit one. hashSize is the digest length the key type signs.
struct KeyCase {
    int nid;
    const char *paramset;
    size_t sigSize;
    size_t hashSize;
};

class SignVerify : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SignVerify, SignThenVerifyAndRejectDamaged)
{
    const KeyCase &c = GetParam();
    Pkey k = generateKey(c.nid, c.paramset);
    ASSERT_TRUE(k);
    Bytes hash(c.hashSize);
    // The hash bytes are 1, 8, 15 and so on, fixed so that any failure can be repeated.
    for (size_t i = 0; i < hash.size(); i++)
        hash[i] = static_cast<unsigned char>(i * 7 + 1);
    Bytes sig = sign(k.get(), hash);
    ASSERT_EQ(sig.size(), c.sigSize);
    EXPECT_EQ(verify(k.get(), hash, sig), 1);
    // Damaged forms are built without q here, so the r = q and s = q cases are left out. The
    // changed hash must fail while the original still verifies.
    for (const auto &bad : damaged(sig, nullptr))
        EXPECT_EQ(verify(k.get(), hash, bad.second), 0) << bad.first;
    Bytes other = hash;
    other[0] ^= 1;
    EXPECT_EQ(verify(k.get(), other, sig), 0);
    EXPECT_EQ(verify(k.get(), hash, sig), 1);
    // A 48-byte hash is neither signed nor verified.
    EXPECT_TRUE(sign(k.get(), Bytes(48, 1)).empty());
    EXPECT_EQ(verify(k.get(), Bytes(48, 1), sig), 0);
}

// Every key type on every parameter set it accepts.
INSTANTIATE_TEST_SUITE_P(
    AllParamSets, SignVerify,
    ::testing::Values(KeyCase{NID_id_GostR3410_2001, "0", 64, 32}, KeyCase{NID_id_GostR3410_2001, "A", 64, 32},
                      KeyCase{NID_id_GostR3410_2001, "B", 64, 32}, KeyCase{NID_id_GostR3410_2001, "C", 64, 32},
                      KeyCase{NID_id_GostR3410_2001, "XA", 64, 32}, KeyCase{NID_id_GostR3410_2001, "XB", 64, 32},
                      KeyCase{NID_id_GostR3410_2012_256, "A", 64, 32}, KeyCase{NID_id_GostR3410_2012_256, "B", 64, 32},
                      KeyCase{NID_id_GostR3410_2012_256, "C", 64, 32}, KeyCase{NID_id_GostR3410_2012_256, "xb", 64, 32},
                      KeyCase{NID_id_GostR3410_2012_512, "A", 128, 64}, KeyCase{NID_id_GostR3410_2012_512, "B", 128, 64}),
    KeyCaseName());

TEST(GostSignature, DigestSignThroughTheKeyTypesHash)
{
    static const struct {
        int nid;
        const char *paramset;
        const char *md;
    } rows[] = {{NID_id_GostR3410_2001, "A", "md_gost94"},
                {NID_id_GostR3410_2012_256, "A", "md_gost12_256"},
                {NID_id_GostR3410_2012_512, "B", "md_gost12_512"}};
    // sizeof includes the NUL, and the same length is used for signing and verifying.
    const unsigned char msg[] = "message to sign";
    for (const auto &row : rows) {
        Pkey k = generateKey(row.nid, row.paramset);
        ASSERT_TRUE(k);
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        size_t len = 0;
        ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_get_digestbyname(row.md), nullptr, k.get()), 1) << row.md;
        // The first DigestSign, with a null buffer, only reports the signature length.
        ASSERT_EQ(EVP_DigestSign(md, nullptr, &len, msg, sizeof(msg)), 1);
        Bytes sig(len);
        ASSERT_EQ(EVP_DigestSign(md, sig.data(), &len, msg, sizeof(msg)), 1);
        // Resetting lets the same context be reused for verification.
        EVP_MD_CTX_reset(md);
        ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_get_digestbyname(row.md), nullptr, k.get()), 1);
        EXPECT_EQ(EVP_DigestVerify(md, sig.data(), len, msg, sizeof(msg)), 1) << row.md;
        EVP_MD_CTX_free(md);
    }
}

TEST(GostSignature, DigestOfAnotherKeyTypeRefused)
{
    Pkey k = generateKey(NID_id_GostR3410_2012_512, "A");
    ASSERT_TRUE(k);
    PkeyCtx ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    // Setting the 256-bit digest on a 512-bit key must be refused with GOST_R_INVALID_DIGEST_TYPE
    // from the GOST library.
    EXPECT_LE(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_get_digestbyname("md_gost12_256")), 0);
    auto err = lastError();
    EXPECT_EQ(err.first, ERR_GOST_lib());
    EXPECT_EQ(err.second, GOST_R_INVALID_DIGEST_TYPE);
}

} // namespace

namespace {

// The fixed-base multiplication agrees with OpenSSL's generic one on every
// curve, for scalars at the ends of the range and random ones.
TEST(GeneratorMultiplication, AgreesWithGenericMultiplication)
{
    const int curves[] = {NID_id_GostR3410_2001_TestParamSet, NID_id_GostR3410_2001_CryptoPro_A_ParamSet,
                          NID_id_GostR3410_2001_CryptoPro_B_ParamSet, NID_id_GostR3410_2001_CryptoPro_C_ParamSet,
                          NID_id_tc26_gost_3410_2012_512_paramSetA, NID_id_tc26_gost_3410_2012_512_paramSetB};
    BN_CTX *ctx = BN_CTX_new();
    for (int curve : curves) {
        EC_KEY *ec = EC_KEY_new();
        ASSERT_TRUE(fill_GOST_EC_params(ec, curve));
        const EC_GROUP *g = EC_KEY_get0_group(ec);
        const BIGNUM *q = EC_GROUP_get0_order(g);
        std::vector<Bn> scalars;
        // The comma expression appends a new number and then sets its value, keeping each scalar
        // in a single statement.
        for (unsigned long w : {1ul, 2ul, 15ul, 16ul, 17ul, 0ul})
            scalars.emplace_back(BN_new()), BN_set_word(scalars.back().get(), w);
        // BN_dup copies q before subtracting, so q itself is not changed.
        for (unsigned long w : {1ul, 2ul}) {  // q - 1, q - 2
            scalars.emplace_back(BN_dup(q));
            BN_sub_word(scalars.back().get(), w);
        }
        scalars.emplace_back(BN_dup(q));  // out of range: generic method
        for (int i = 0; i < 8; i++) {
            scalars.emplace_back(BN_new());
            BN_rand_range(scalars.back().get(), q);
        }
        EC_POINT *a = EC_POINT_new(g), *b = EC_POINT_new(g);
        for (const Bn &k : scalars) {
            // Each scalar is multiplied by the generator both ways: by gost_ec_mul_generator and
            // by EC_POINT_mul with only the generator term. The two points must be equal.
            ASSERT_TRUE(gost_ec_mul_generator(g, a, k.get(), ctx)) << curve;
            ASSERT_TRUE(EC_POINT_mul(g, b, k.get(), nullptr, nullptr, ctx));
            EXPECT_EQ(EC_POINT_cmp(g, a, b, ctx), 0) << curve << " k=" << BN_bn2hex(k.get());
        }
        EC_POINT_free(a);
        EC_POINT_free(b);
        EC_KEY_free(ec);
    }
    BN_CTX_free(ctx);
}

} // namespace

namespace {

// The public-scalar multiplication of verification agrees with OpenSSL's,
// including sums that meet (u G + v G with u = v, u = q - v).
TEST(GeneratorMultiplication, PublicSumAgreesWithGenericMultiplication)
{
    const int curves[] = {NID_id_GostR3410_2001_TestParamSet, NID_id_GostR3410_2001_CryptoPro_A_ParamSet,
                          NID_id_GostR3410_2001_CryptoPro_C_ParamSet, NID_id_tc26_gost_3410_2012_512_paramSetB};
    BN_CTX *ctx = BN_CTX_new();
    for (int curve : curves) {
        EC_KEY *ec = EC_KEY_new();
        ASSERT_TRUE(fill_GOST_EC_params(ec, curve));
        ASSERT_TRUE(gost_ec_keygen(ec));
        const EC_GROUP *g = EC_KEY_get0_group(ec);
        const BIGNUM *q = EC_GROUP_get0_order(g);
        const EC_POINT *Q = EC_KEY_get0_public_key(ec);
        EC_POINT *a = EC_POINT_new(g), *b = EC_POINT_new(g);
        Bn u(BN_new()), v(BN_new());
        // EC_POINT_mul(g, b, u, Q, v) computes u G + v Q. The first three iterations force v to 0,
        // 1 and q - 1, and the rest use random values.
        for (int i = 0; i < 12; i++) {
            BN_rand_range(u.get(), q);
            BN_rand_range(v.get(), q);
            if (i == 0)
                BN_zero(v.get());
            if (i == 1)
                BN_one(v.get());
            if (i == 2)
                BN_sub(v.get(), q, BN_value_one());
            ASSERT_TRUE(gost_ec_mul_public(g, a, u.get(), Q, v.get(), ctx)) << curve << " " << i;
            ASSERT_TRUE(EC_POINT_mul(g, b, u.get(), Q, v.get(), ctx));
            EXPECT_EQ(EC_POINT_cmp(g, a, b, ctx), 0) << curve << " " << i;
        }
        // The point is the generator: u G + u G doubles, u G + (q - u) G is infinity.
        const EC_POINT *G = EC_GROUP_get0_generator(g);
        BN_rand_range(u.get(), q);
        ASSERT_TRUE(gost_ec_mul_public(g, a, u.get(), G, u.get(), ctx));
        ASSERT_TRUE(EC_POINT_mul(g, b, u.get(), G, u.get(), ctx));
        EXPECT_EQ(EC_POINT_cmp(g, a, b, ctx), 0) << curve;
        // With v = q - u, the sum u G + v G is q G, which is the point at infinity.
        BN_sub(v.get(), q, u.get());
        ASSERT_TRUE(gost_ec_mul_public(g, a, u.get(), G, v.get(), ctx));
        EXPECT_TRUE(EC_POINT_is_at_infinity(g, a)) << curve;
        EC_POINT_free(a);
        EC_POINT_free(b);
        EC_KEY_free(ec);
    }
    BN_CTX_free(ctx);
}

} // namespace

namespace {

const int kEveryCurve[] = {NID_id_GostR3410_2001_TestParamSet, NID_id_GostR3410_2001_CryptoPro_A_ParamSet,
                           NID_id_GostR3410_2001_CryptoPro_B_ParamSet, NID_id_GostR3410_2001_CryptoPro_C_ParamSet,
                           NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet,
                           NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet,
                           NID_id_tc26_gost_3410_2012_512_paramSetA, NID_id_tc26_gost_3410_2012_512_paramSetB};

// k P for a secret k (VKO) agrees with OpenSSL's multiplication, at the ends
// of the range and for random scalars.
TEST(PointMultiplication, SecretScalarAgreesWithGenericMultiplication)
{
    BN_CTX *ctx = BN_CTX_new();
    for (int curve : kEveryCurve) {
        EC_KEY *ec = EC_KEY_new();
        ASSERT_TRUE(fill_GOST_EC_params(ec, curve));
        const EC_GROUP *g = EC_KEY_get0_group(ec);
        const BIGNUM *q = EC_GROUP_get0_order(g);
        // P = m G for a random m, so the base is a point other than the generator.
        Bn m(BN_new());
        BN_rand_range(m.get(), q);
        EC_POINT *P = EC_POINT_new(g), *a = EC_POINT_new(g), *b = EC_POINT_new(g);
        ASSERT_TRUE(EC_POINT_mul(g, P, m.get(), nullptr, nullptr, ctx));
        std::vector<Bn> scalars;
        for (unsigned long w : {1ul, 2ul, 31ul, 33ul})
            scalars.emplace_back(BN_new()), BN_set_word(scalars.back().get(), w);
        scalars.emplace_back(BN_dup(q)), BN_sub_word(scalars.back().get(), 1);
        for (int i = 0; i < 6; i++)
            scalars.emplace_back(BN_new()), BN_rand_range(scalars.back().get(), q);
        // Each scalar k is multiplied into P both ways. EC_POINT_mul with a null generator scalar
        // computes k P alone, and the two points must be equal.
        for (const Bn &k : scalars) {
            ASSERT_TRUE(gost_ec_mul_point(g, a, P, k.get(), ctx)) << curve;
            ASSERT_TRUE(EC_POINT_mul(g, b, nullptr, P, k.get(), ctx));
            EXPECT_EQ(EC_POINT_cmp(g, a, b, ctx), 0) << curve << " k=" << BN_bn2hex(k.get());
        }
        EC_POINT_free(P);
        EC_POINT_free(a);
        EC_POINT_free(b);
        EC_KEY_free(ec);
    }
    BN_CTX_free(ctx);
}

// Signatures on every curve check out by OpenSSL's own point arithmetic
// (x(s/e G - r/e Q) mod q = r), and the engine's verification accepts them
// and refuses them for another digest.
TEST(GostSignature, SignaturesCheckWithGenericArithmeticOnEveryCurve)
{
    BN_CTX *ctx = BN_CTX_new();
    for (int curve : kEveryCurve) {
        EC_KEY *ec = EC_KEY_new();
        ASSERT_TRUE(fill_GOST_EC_params(ec, curve));
        ASSERT_TRUE(gost_ec_keygen(ec));
        const EC_GROUP *g = EC_KEY_get0_group(ec);
        const BIGNUM *q = EC_GROUP_get0_order(g);
        // Orders longer than 32 bytes use a 64-byte digest. For example, a 512-bit curve has a
        // 64-byte order, so len is 64.
        const int len = BN_num_bytes(q) > 32 ? 64 : 32;
        EC_POINT *C = EC_POINT_new(g);
        Bn e(BN_new()), v(BN_new()), z1(BN_new()), z2(BN_new()), x(BN_new());
        for (int i = 0; i < 6; i++) {
            Bytes dgst(static_cast<size_t>(len));
            for (auto &c : dgst)
                c = static_cast<unsigned char>(rand());
            if (i == 0)
                std::fill(dgst.begin(), dgst.end(), 0);  // e = 0 is taken as 1
            DSA_SIG *sig = gost_ec_sign(dgst.data(), len, ec);
            ASSERT_NE(sig, nullptr) << curve;
            const BIGNUM *r = nullptr, *s = nullptr;
            DSA_SIG_get0(sig, &r, &s);
            // Reads the digest little-endian and reduces it mod q, giving e.
            ASSERT_TRUE(BN_lebin2bn(dgst.data(), len, e.get()));
            ASSERT_TRUE(BN_nnmod(e.get(), e.get(), q, ctx));
            if (BN_is_zero(e.get()))
                BN_one(e.get());
            // v = e^-1 mod q, z1 = s v, and z2 = (q - r) v, which is -r/e mod q. C = z1 G + z2 Q,
            // and the x coordinate of C mod q must equal r.
            ASSERT_TRUE(BN_mod_inverse(v.get(), e.get(), q, ctx));
            ASSERT_TRUE(BN_mod_mul(z1.get(), s, v.get(), q, ctx));
            ASSERT_TRUE(BN_sub(z2.get(), q, r));
            ASSERT_TRUE(BN_mod_mul(z2.get(), z2.get(), v.get(), q, ctx));
            ASSERT_TRUE(EC_POINT_mul(g, C, z1.get(), EC_KEY_get0_public_key(ec), z2.get(), ctx));
            ASSERT_TRUE(EC_POINT_get_affine_coordinates(g, C, x.get(), nullptr, ctx));
            ASSERT_TRUE(BN_nnmod(x.get(), x.get(), q, ctx));
            EXPECT_EQ(BN_cmp(x.get(), r), 0) << curve << " signature " << i;
            // The engine's verify must accept the signature. After one digest byte changes, it
            // must return exactly 0.
            EXPECT_EQ(gost_ec_verify(dgst.data(), len, sig, ec), 1) << curve;
            dgst[static_cast<size_t>(i) + 1] ^= 1;  // (byte 0 of the zero digest would give e = 1 again)
            EXPECT_EQ(gost_ec_verify(dgst.data(), len, sig, ec), 0) << curve;
            ERR_clear_error();
            DSA_SIG_free(sig);
        }
        EC_POINT_free(C);
        EC_KEY_free(ec);
    }
    BN_CTX_free(ctx);
}

} // namespace
