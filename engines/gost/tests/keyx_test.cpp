// VKO key agreement and GOST key transport.
#include <cstring>

#include "test_util.h"

using namespace zvtest;

namespace {

// RFC 7836 appendix A: two key pairs on id-tc26-gost-3410-12-512-paramSetA
// and the UKM; keys and results little-endian as printed there.
const char *const kUkm = "1d80603c8544c727";
const char *const kPrivA =
    "c990ecd972fce84ec4db022778f50fcac726f46708384b8d458304962d7147f8"
    "c2db41cef22c90b102f2968404f9b9be6d47c79692d81826b32b8daca43cb667";
const char *const kPubAx =
    "aab0eda4abff21208d18799fb9a8556654ba783070eba10cb9abb253ec56dcf5"
    "d3ccba6192e464e6e5bcb6dea137792f2431f6c897eb1b3c0cc14327b1adc0a7";
const char *const kPubAy =
    "914613a3074e363aedb204d38d3563971bd8758e878c9db11403721b48002d38"
    "461f92472d40ea92f9958c0ffa4c93756401b97f89fdbe0b5e46e4a4631cdb5a";
const char *const kPrivB =
    "48c859f7b6f11585887cc05ec6ef1390cfea739b1a18c0d4662293ef63b79e3b"
    "8014070b44918590b4b996acfea4edfbbbcccc8c06edd8bf5bda92a51392d0db";
const char *const kVko256 = "c9a9a77320e2cc559ed72dce6f47e2192ccea95fa648670582c054c0ef36c221";
const char *const kVko512 =
    "79f002a96940ce7bde3259a52e015297adaad84597a0d205b50e3e1719f97bfa"
    "7ee1d2661fa9979a5aa235b558a7e6d9f88f982dd63fc35a8ec0dd5e242d3bdf";

// Reads the hex text as little-endian bytes, so its first byte becomes the lowest byte of the
// scalar. The scalar is passed to keyFromScalar with the 2012 512-bit key type on paramSetA, and
// the Bn frees it after the call.
Pkey leKey(const char *hex)
{
    Bytes le = fromHex(hex);
    Bn d(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
    return keyFromScalar(NID_id_GostR3410_2012_512, NID_id_tc26_gost_3410_2012_512_paramSetA, d.get());
}

// EVP_PKEY_get0 returns the key's internal EC_KEY without taking a reference, so the result must
// not be freed.
const EC_KEY *ec(EVP_PKEY *k) { return static_cast<const EC_KEY *>(EVP_PKEY_get0(k)); }

TEST(Vko, Rfc7836PublicKeyFromPrivateKey)
{
    Pkey a = leKey(kPrivA);
    ASSERT_TRUE(a);
    Bn x(BN_new()), y(BN_new());
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec(a.get())), EC_KEY_get0_public_key(ec(a.get())),
                                    x.get(), y.get(), nullptr);
    // Both coordinates are written as 64-byte little-endian strings, zero-padded at the high end,
    // to match how the RFC prints them.
    Bytes gx(64), gy(64);
    BN_bn2lebinpad(x.get(), gx.data(), 64);
    BN_bn2lebinpad(y.get(), gy.data(), 64);
    EXPECT_EQ(gx, fromHex(kPubAx));
    EXPECT_EQ(gy, fromHex(kPubAy));
}

TEST(Vko, Rfc7836KnownAnswersBothDirections)
{
    Pkey a = leKey(kPrivA), b = leKey(kPrivB);
    ASSERT_TRUE(a && b);
    Bytes ukm = fromHex(kUkm);
    static const struct {
        const char *what;
        const char *md;
        const char *expect;
    } rows[] = {
        {"VKO_GOSTR3410_2012_256 (RFC 7836 A.1)", "md_gost12_256", kVko256},
        {"VKO_GOSTR3410_2012_512 (RFC 7836 A.2)", "md_gost12_512", kVko512},
    };
    // For each digest, ab combines A's private key with B's public key and ba the reverse, both
    // with the same UKM. The buffers are sized 64, enough for either digest, and trimmed to n,
    // which must equal the digest size, 32 or 64.
    for (const auto &row : rows) {
        const EVP_MD *md = EVP_get_digestbyname(row.md);
        Bytes ab(64), ba(64);
        int n = VKO_compute_key_md(ab.data(), EC_KEY_get0_public_key(ec(b.get())), ec(a.get()), ukm.data(), md, 64);
        ASSERT_EQ(n, EVP_MD_size(md)) << row.what;
        ASSERT_EQ(VKO_compute_key_md(ba.data(), EC_KEY_get0_public_key(ec(a.get())), ec(b.get()), ukm.data(), md, 64), n);
        ab.resize(n);
        ba.resize(n);
        EXPECT_EQ(ab, fromHex(row.expect)) << row.what;
        EXPECT_EQ(ba, ab) << row.what;
    }
}

// Runs an OpenSSL derive from own's private key and peer's public key, with the UKM set through
// EVP_PKEY_CTRL_SET_IV. The key type -1 lets the control match any key type. The first derive,
// with a null buffer, only reports the length. Any failing step returns an empty vector, which
// will not equal a real result.
Bytes derive(EVP_PKEY *own, EVP_PKEY *peer, const Bytes &ukm)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0
            || EVP_PKEY_CTX_ctrl(ctx.get(), -1, EVP_PKEY_OP_DERIVE, EVP_PKEY_CTRL_SET_IV,
                                 static_cast<int>(ukm.size()), const_cast<unsigned char *>(ukm.data())) <= 0
            || EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0)
        return Bytes();
    Bytes out(len);
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0)
        return Bytes();
    out.resize(len);
    return out;
}

TEST(Vko, DeriveThroughOpenSslIsSymmetricForEveryKeyType)
{
    static const struct {
        int nid;
        const char *paramset;
    } rows[] = {{NID_id_GostR3410_2001, "A"}, {NID_id_GostR3410_2012_256, "XB"},
                {NID_id_GostR3410_2012_512, "B"}};
    Bytes ukm = fromHex(kUkm);
    // Every key type yields a 32-byte shared key. The result must not depend on which side derives
    // or on repeating the derivation, and flipping the low bit of UKM byte 7 must change it.
    for (const auto &row : rows) {
        Pkey a = generateKey(row.nid, row.paramset), b = generateKey(row.nid, row.paramset);
        Bytes ab = derive(a.get(), b.get(), ukm);
        ASSERT_EQ(ab.size(), 32u) << row.nid;
        EXPECT_EQ(derive(b.get(), a.get(), ukm), ab);
        EXPECT_EQ(derive(a.get(), b.get(), ukm), ab);
        Bytes other = ukm;
        other[7] ^= 1;
        EXPECT_NE(derive(a.get(), b.get(), other), ab);
    }
}

TEST(Vko, UkmMustBeEightBytesAndMayBeReplaced)
{
    Pkey a = generateKey(NID_id_GostR3410_2012_256, "A"), b = generateKey(NID_id_GostR3410_2012_256, "A");
    PkeyCtx ctx(EVP_PKEY_CTX_new(a.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
    // Only the first nine bytes are set and the rest are zero. Each listed length differs from 8,
    // so every control call is refused and no UKM is stored.
    unsigned char ukm[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (int len : {0, 4, 7, 9, 16})
        EXPECT_LE(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, len, ukm), 0) << len;
    size_t n = 32;
    Bytes out(32);
    ERR_clear_error();
    // With no UKM accepted, derive fails, and the last error carries GOST_R_UKM_NOT_SET.
    EXPECT_LE(EVP_PKEY_derive(ctx.get(), out.data(), &n), 0);
    EXPECT_EQ(lastError().second, GOST_R_UKM_NOT_SET);
    // Set twice: the first copy is released (ASan would report it).
    EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, 8, ukm), 1);
    // The second UKM starts one byte further into the array, so it holds different bytes from the
    // first.
    EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, 8, ukm + 1), 1);
    // A duplicated context starts without the UKM.
    PkeyCtx dup(EVP_PKEY_CTX_dup(ctx.get()));
    ASSERT_TRUE(dup);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(dup.get(), b.get()), 1);
    // n is reset because the failed derive above may have changed it.
    n = 32;
    EXPECT_LE(EVP_PKEY_derive(dup.get(), out.data(), &n), 0);
    ERR_clear_error();
}

// ---- key transport ------------------------------------------------------

Bytes encrypt(EVP_PKEY *recipient, const Bytes &key, size_t capacity = 0)
{
    Bytes out;
    // Returns the wrapped key bytes, or an empty vector if the operation fails. A nonzero capacity
    // is passed to pkeyOp as given.
    return pkeyOp(recipient, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, key, out, capacity) > 0
               ? out : Bytes();
}

int decrypt(EVP_PKEY *recipient, const Bytes &in, Bytes &out)
{
    // Returns pkeyOp's result unchanged, so callers can tell an exact 0 from other failures.
    return pkeyOp(recipient, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, in, out);
}

// One key transport case: the recipient key type, the parameter set passed to generateKey, and the
// cipher parameter NID the transport must name.
struct TransportCase {
    int nid;
    const char *paramset;
    int cipherNid;  // RFC 4357 CryptoPro-A for 2001, RFC 7836 TC26 Z for 2012
};

class KeyTransport : public ::testing::TestWithParam<TransportCase> {};

TEST_P(KeyTransport, RoundTripAndStructure)
{
    Pkey r = generateKey(GetParam().nid, GetParam().paramset);
    ASSERT_TRUE(r);
    Bytes cek(32);
    // The content key bytes run from 0xA0 to 0xBF.
    for (size_t i = 0; i < cek.size(); i++)
        cek[i] = static_cast<unsigned char>(0xA0 + i);

    PkeyCtx sizeCtx(EVP_PKEY_CTX_new(r.get(), nullptr));
    size_t sizeQuery = 0;
    ASSERT_EQ(EVP_PKEY_encrypt_init(sizeCtx.get()), 1);
    // A null output buffer only asks for the size. The real encryption must produce exactly that
    // many bytes.
    ASSERT_EQ(EVP_PKEY_encrypt(sizeCtx.get(), nullptr, &sizeQuery, cek.data(), cek.size()), 1);

    Bytes wrapped = encrypt(r.get(), cek);
    ASSERT_FALSE(wrapped.empty());
    EXPECT_EQ(wrapped.size(), sizeQuery);

    const unsigned char *p = wrapped.data();
    // d2i advances p past the parsed DER. The parsed structure exposes the cipher parameter OID,
    // the 8-byte UKM, and the sender's ephemeral key.
    GOST_KEY_TRANSPORT *gkt = d2i_GOST_KEY_TRANSPORT(nullptr, &p, static_cast<long>(wrapped.size()));
    ASSERT_NE(gkt, nullptr);
    EXPECT_EQ(OBJ_obj2nid(gkt->key_agreement_info->cipher), GetParam().cipherNid);
    EXPECT_EQ(ASN1_STRING_length(gkt->key_agreement_info->eph_iv), 8);
    EXPECT_NE(gkt->key_agreement_info->ephem_key, nullptr);
    GOST_KEY_TRANSPORT_free(gkt);

    Bytes out;
    EXPECT_EQ(decrypt(r.get(), wrapped, out), 1);
    EXPECT_EQ(out, cek);

    // Another recipient key of the same kind cannot unwrap it.
    Pkey other = generateKey(GetParam().nid, GetParam().paramset);
    // Unwrapping under a different private key of the same type must fail.
    EXPECT_LE(decrypt(other.get(), wrapped, out), 0);
    ERR_clear_error();
}

TEST_P(KeyTransport, DamagedOrMalformedTransportRefused)
{
    Pkey r = generateKey(GetParam().nid, GetParam().paramset);
    Bytes cek(32, 0x42);
    Bytes wrapped = encrypt(r.get(), cek);
    ASSERT_FALSE(wrapped.empty());
    Bytes out;

    // Changed MAC byte: the imit is the last OCTET STRING of key_info.
    const unsigned char *p = wrapped.data();
    GOST_KEY_TRANSPORT *gkt = d2i_GOST_KEY_TRANSPORT(nullptr, &p, static_cast<long>(wrapped.size()));
    ASSERT_NE(gkt, nullptr);
    // Flips one bit of the MAC and re-encodes. The damaged DER is copied out, then the OpenSSL
    // buffer is freed.
    gkt->key_info->imit->data[0] ^= 1;
    unsigned char *der = nullptr;
    int len = i2d_GOST_KEY_TRANSPORT(gkt, &der);
    Bytes badMac(der, der + len);
    OPENSSL_free(der);
    // A UKM of another length.
    ASN1_OCTET_STRING_set(gkt->key_agreement_info->eph_iv, reinterpret_cast<const unsigned char *>("1234567"), 7);
    gkt->key_info->imit->data[0] ^= 1;
    der = nullptr;
    len = i2d_GOST_KEY_TRANSPORT(gkt, &der);
    Bytes shortUkm(der, der + len);
    OPENSSL_free(der);
    GOST_KEY_TRANSPORT_free(gkt);

    ERR_clear_error();
    // The bad MAC is expected to give exactly 0, with the shared key error as the reason.
    EXPECT_EQ(decrypt(r.get(), badMac, out), 0);
    EXPECT_EQ(lastError().second, GOST_R_ERROR_COMPUTING_SHARED_KEY);
    EXPECT_LE(decrypt(r.get(), shortUkm, out), 0);
    EXPECT_EQ(lastError().second, GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO);
    // Prefixes of 0, 7, 14 bytes and so on, every one shorter than the full encoding, must all be
    // refused.
    for (size_t cut = 0; cut < wrapped.size(); cut += 7) {
        EXPECT_LE(decrypt(r.get(), Bytes(wrapped.begin(), wrapped.begin() + cut), out), 0) << cut;
        ERR_clear_error();
    }
    // The intact transport still decrypts with the same key after all the refusals.
    EXPECT_EQ(decrypt(r.get(), wrapped, out), 1);
}

TEST_P(KeyTransport, OutputBufferTooSmallRefused)
{
    Pkey r = generateKey(GetParam().nid, GetParam().paramset);
    Bytes cek(32, 0x17);
    Bytes sized = encrypt(r.get(), cek);
    ASSERT_FALSE(sized.empty());
    // A capacity one byte short of the size the first call produced must make encryption fail and
    // return empty.
    EXPECT_TRUE(encrypt(r.get(), cek, sized.size() - 1).empty());
    // Decryption writes 32 bytes: a smaller buffer is refused.
    PkeyCtx ctx(EVP_PKEY_CTX_new(r.get(), nullptr));
    Bytes out(31);
    size_t len = out.size();
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    EXPECT_LE(EVP_PKEY_decrypt(ctx.get(), out.data(), &len, sized.data(), sized.size()), 0);
    ERR_clear_error();
}

// Runs each key transport test once per key type, named through KeyCaseName.
INSTANTIATE_TEST_SUITE_P(
    KeyTypes, KeyTransport,
    ::testing::Values(TransportCase{NID_id_GostR3410_2001, "A", NID_id_Gost28147_89_CryptoPro_A_ParamSet},
                      TransportCase{NID_id_GostR3410_2012_256, "B", NID_id_tc26_gost_28147_param_Z},
                      TransportCase{NID_id_GostR3410_2012_512, "A", NID_id_tc26_gost_28147_param_Z}),
    KeyCaseName());

} // namespace
