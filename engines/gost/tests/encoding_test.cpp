// Key and parameter encodings: DER and PEM round trips, the RFC 4491
// layout, and refusal of malformed input.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "test_util.h"

using namespace zvtest;

namespace {

struct KeyCase {
    int nid;
    const char *paramset;
};

// Fourteen cases: six parameter-set names each for the 2001 and 2012-256 key types, and two for
// 2012-512.
const KeyCase kAllKeys[] = {
    {NID_id_GostR3410_2001, "0"},       {NID_id_GostR3410_2001, "A"},
    {NID_id_GostR3410_2001, "B"},       {NID_id_GostR3410_2001, "C"},
    {NID_id_GostR3410_2001, "XA"},      {NID_id_GostR3410_2001, "XB"},
    {NID_id_GostR3410_2012_256, "0"},   {NID_id_GostR3410_2012_256, "A"},
    {NID_id_GostR3410_2012_256, "B"},   {NID_id_GostR3410_2012_256, "C"},
    {NID_id_GostR3410_2012_256, "XA"},  {NID_id_GostR3410_2012_256, "XB"},
    {NID_id_GostR3410_2012_512, "A"},   {NID_id_GostR3410_2012_512, "B"},
};

// The private scalar as a BIGNUM, used to compare private keys across encodings.
const BIGNUM *scalar(EVP_PKEY *k) { return gost_get0_priv_key(k); }

Bytes pubDer(EVP_PKEY *k)
{
    // i2d_PUBKEY writes SubjectPublicKeyInfo DER into a buffer it allocates; a failure (len not
    // above 0) gives empty Bytes.
    unsigned char *der = nullptr;
    int len = i2d_PUBKEY(k, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

Bytes privDer(EVP_PKEY *k)
{
    // PKCS#8 DER of the private key; if EVP_PKEY2PKCS8 fails the result is empty, and freeing a
    // null p8 is harmless.
    PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(k);
    unsigned char *der = nullptr;
    int len = p8 != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(p8, &der) : 0;
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return out;
}

Pkey pubFromDer(const Bytes &der)
{
    const unsigned char *p = der.data();
    // A null Pkey means the DER was refused; the size is cast to long, d2i's length type.
    return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

Pkey privFromDer(const Bytes &der)
{
    const unsigned char *p = der.data();
    // The PKCS#8 structure is freed once the key is built, on success and on failure alike.
    PKCS8_PRIV_KEY_INFO *p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    Pkey key(p8 != nullptr ? EVP_PKCS82PKEY(p8) : nullptr);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return key;
}

class KeyEncoding : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyEncoding, PublicAndPrivateKeysRoundTripThroughDerAndPem)
{
    Pkey k = generateKey(GetParam().nid, GetParam().paramset);
    ASSERT_TRUE(k);

    // The public round trip must keep the key type, compare equal to the original, and re-encode
    // to the identical bytes.
    Pkey pub = pubFromDer(pubDer(k.get()));
    ASSERT_TRUE(pub);
    EXPECT_EQ(EVP_PKEY_base_id(pub.get()), GetParam().nid);
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), k.get()), 1);
    EXPECT_EQ(pubDer(pub.get()), pubDer(k.get()));

    Pkey priv = privFromDer(privDer(k.get()));
    ASSERT_TRUE(priv);
    // The private round trip is checked on the scalar itself as well as by key comparison.
    EXPECT_EQ(BN_cmp(scalar(priv.get()), scalar(k.get())), 0);
    EXPECT_EQ(EVP_PKEY_eq(priv.get(), k.get()), 1);

    BIO *bio = BIO_new(BIO_s_mem());
    // Both PEM blocks go into one BIO and are read back in the order they were written, since each
    // read consumes its block.
    ASSERT_EQ(PEM_write_bio_PUBKEY(bio, k.get()), 1);
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio, k.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    Pkey pemPub(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    Pkey pemPriv(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ASSERT_TRUE(pemPub);
    ASSERT_TRUE(pemPriv);
    EXPECT_EQ(EVP_PKEY_eq(pemPub.get(), k.get()), 1);
    EXPECT_EQ(BN_cmp(scalar(pemPriv.get()), scalar(k.get())), 0);
}

TEST_P(KeyEncoding, TruncatedDerRefusedWithAnErrorEntry)
{
    Pkey k = generateKey(GetParam().nid, GetParam().paramset);
    ASSERT_TRUE(k);
    // Both encodings are cut, and each prefix is fed to both decoders, so the private decoder also
    // sees public prefixes and the other way round.
    for (const Bytes &der : {pubDer(k.get()), privDer(k.get())}) {
        for (size_t len = 0; len < der.size(); len++) {
            // Cleared before each length so the peek below sees only the entry left by this
            // attempt; the prefixes run from empty to one byte short of the full encoding.
            ERR_clear_error();
            Bytes cut(der.begin(), der.begin() + len);
            EXPECT_FALSE(pubFromDer(cut)) << len;
            EXPECT_FALSE(privFromDer(cut)) << len;
            EXPECT_NE(ERR_peek_error(), 0u) << len;
        }
    }
    ERR_clear_error();
}

INSTANTIATE_TEST_SUITE_P(AllKeys, KeyEncoding, ::testing::ValuesIn(kAllKeys), KeyCaseName());

// Only GOST R 34.10-2001 keys have a parameter block of their own.  OpenSSL
// 3.0 reads PEM parameters only through its providers, so the PEM armour is
// taken off by hand.
TEST(KeyEncoding, Gost2001ParametersRoundTripThroughDerAndPem)
{
    // A 2001 key with parameter set "B"; its parameter DER is the single object identifier checked
    // below.
    Pkey k = generateKey(NID_id_GostR3410_2001, "B");
    ASSERT_TRUE(k);
    unsigned char *der = nullptr;
    int len = i2d_KeyParams(k.get(), &der);
    ASSERT_GT(len, 0);
    EXPECT_EQ(Bytes(der, der + len), fromHex("06072a850302022302"));  // id-GostR3410-2001-CryptoPro-B-ParamSet
    const unsigned char *p = der;
    // The key type must be given, because the parameter DER does not name it.
    Pkey params(d2i_KeyParams(NID_id_GostR3410_2001, nullptr, &p, len));
    OPENSSL_free(der);
    ASSERT_TRUE(params);
    EXPECT_EQ(EVP_PKEY_parameters_eq(params.get(), k.get()), 1);

    BIO *bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_Parameters(bio, k.get()), 1);
    unsigned char *data = nullptr;
    long dataLen = 0;
    char *name = nullptr;
    // OpenSSL 3.0 cannot read these PEM parameters itself, so the PEM block with this label is
    // unwrapped into raw DER and decoded with d2i_KeyParams.
    ASSERT_EQ(PEM_bytes_read_bio(&data, &dataLen, &name, "GOST2001 PARAMETERS", bio, nullptr, nullptr), 1);
    p = data;
    Pkey pem(d2i_KeyParams(NID_id_GostR3410_2001, nullptr, &p, dataLen));
    OPENSSL_free(data);
    OPENSSL_free(name);
    BIO_free(bio);
    ASSERT_TRUE(pem);
    EXPECT_EQ(EVP_PKEY_parameters_eq(pem.get(), k.get()), 1);
}

// RFC 4491 section 2.3.2 layout with the TC26 hash OIDs for 2012 keys.
TEST(KeyEncoding, AlgorithmParametersName)
{
    static const struct {
        int nid;
        const char *paramset;
        const char *paramsDer;
    } rows[] = {
        // { id-GostR3410-2001-CryptoPro-A-ParamSet, id-GostR3411-94-CryptoProParamSet }
        {NID_id_GostR3410_2001, "A", "301206072a85030202230106072a850302021e01"},
        // { id-GostR3410-2001-CryptoPro-A-ParamSet, id-tc26-gost3411-12-256 }
        {NID_id_GostR3410_2012_256, "A", "301306072a85030202230106082a85030701010202"},
        // { id-tc26-gost-3410-12-512-paramSetB, id-tc26-gost3411-12-512 }
        {NID_id_GostR3410_2012_512, "B", "301506092a8503070102010202" "06082a85030701010203"},
    };
    for (const auto &row : rows) {
        Pkey k = generateKey(row.nid, row.paramset);
        ASSERT_TRUE(k);
        X509_PUBKEY *pub = nullptr;
        // X509_PUBKEY_set encodes the key through the engine, so the algorithm parameters below
        // are the engine's output.
        ASSERT_EQ(X509_PUBKEY_set(&pub, k.get()), 1);
        X509_ALGOR *alg = nullptr;
        X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &alg, pub);
        const void *pval = nullptr;
        int ptype = 0;
        X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
        // The parameters must be a SEQUENCE; its string holds the complete DER compared against
        // the row.
        ASSERT_EQ(ptype, V_ASN1_SEQUENCE);
        auto *str = static_cast<const ASN1_STRING *>(pval);
        Bytes got(ASN1_STRING_get0_data(str), ASN1_STRING_get0_data(str) + ASN1_STRING_length(str));
        EXPECT_EQ(got, fromHex(row.paramsDer)) << row.paramset;
        X509_PUBKEY_free(pub);
    }
}

// The public value inside a key's SubjectPublicKeyInfo (the OCTET STRING's content).
Bytes publicValue(EVP_PKEY *k)
{
    X509_PUBKEY *pub = nullptr;
    // Empty Bytes if encoding fails; the BIT STRING content is itself the DER of an OCTET STRING,
    // which is decoded to reach the raw value.
    if (X509_PUBKEY_set(&pub, k) != 1)
        return Bytes();
    const unsigned char *bits = nullptr;
    int len = 0;
    X509_PUBKEY_get0_param(nullptr, &bits, &len, nullptr, pub);
    ASN1_OCTET_STRING *os = d2i_ASN1_OCTET_STRING(nullptr, &bits, len);
    Bytes value;
    if (os != nullptr)
        value.assign(os->data, os->data + os->length);
    ASN1_OCTET_STRING_free(os);
    X509_PUBKEY_free(pub);
    return value;
}

// The public value is X then Y, each little-endian, inside an OCTET STRING.
TEST(KeyEncoding, PublicValueIsLittleEndianXThenY)
{
    Pkey k = generateKey(NID_id_GostR3410_2012_256, "A");
    ASSERT_TRUE(k);
    Bytes value = publicValue(k.get());
    // 64 bytes for a 256-bit key: 32 for X, then 32 for Y.
    ASSERT_EQ(value.size(), 64u);
    auto *ec = static_cast<EC_KEY *>(EVP_PKEY_get0(k.get()));
    Bn x(BN_new()), y(BN_new());
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x.get(), y.get(), nullptr);
    Bytes expect(64);
    // BN_bn2lebinpad writes each coordinate little-endian and zero-padded to exactly 32 bytes, so
    // the expected value does not depend on leading zeros.
    BN_bn2lebinpad(x.get(), expect.data(), 32);
    BN_bn2lebinpad(y.get(), expect.data() + 32, 32);
    EXPECT_EQ(value, expect);
}

// A SubjectPublicKeyInfo with the given key type, parameter DER and value.
Bytes spki(int nid, const Bytes &params, const Bytes &value)
{
    // The structure is built by hand so that key type, parameters and value length can be combined
    // freely, including combinations the engine's encoder would never produce.
    ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, value.data(), static_cast<int>(value.size()));
    unsigned char *osDer = nullptr;
    int osLen = i2d_ASN1_OCTET_STRING(os, &osDer);
    ASN1_OCTET_STRING_free(os);
    ASN1_STRING *p = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    ASN1_STRING_set(p, params.data(), static_cast<int>(params.size()));
    X509_PUBKEY *pub = X509_PUBKEY_new();
    // set0 hands p and osDer to pub, so neither is freed separately.
    X509_PUBKEY_set0_param(pub, OBJ_nid2obj(nid), V_ASN1_SEQUENCE, p, osDer, osLen);
    unsigned char *der = nullptr;
    int len = i2d_X509_PUBKEY(pub, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    X509_PUBKEY_free(pub);
    return out;
}

TEST(KeyEncoding, MalformedPublicKeysRefused)
{
    Pkey k = generateKey(NID_id_GostR3410_2012_256, "A");
    Bytes value = publicValue(k.get());
    ASSERT_EQ(value.size(), 64u);
    // The parameters the engine writes for a 2012-256 key on parameter set "A", as checked in
    // AlgorithmParametersName.
    const Bytes cpA = fromHex("301306072a85030202230106082a85030701010202");

    static const struct {
        const char *what;
        int nid;
        const char *params;
        int valueLen;
        bool good;
    } rows[] = {
        {"good", NID_id_GostR3410_2012_256, nullptr, 64, true},
        {"value one byte short", NID_id_GostR3410_2012_256, nullptr, 63, false},
        {"value of 512-bit size", NID_id_GostR3410_2012_256, nullptr, 128, false},
        // CryptoPro-A named for a 512-bit key type.
        {"curve of another key type", NID_id_GostR3410_2012_512,
         "301306072a85030202230106082a85030701010203", 64, false},
        // id-tc26-gost-3410-2012-256-paramSetA: not among the engine's curves.
        {"unknown curve", NID_id_GostR3410_2012_256,
         "301506092a8503070102010101" "06082a85030701010202", 64, false},
        {"parameters not a key-parameter sequence", NID_id_GostR3410_2012_256, "0500", 64,
         false},
    };
    for (const auto &row : rows) {
        Bytes v(value);
        // Only the length changes: 63 drops the last byte, and 128 pads the copy with 0x5a bytes;
        // the good row keeps all 64.
        v.resize(row.valueLen, 0x5a);
        ERR_clear_error();
        // Rows with no parameters of their own use cpA, so each row differs from the good one in a
        // single respect.
        Pkey got = pubFromDer(spki(row.nid, row.params ? fromHex(row.params) : cpA, v));
        if (row.good) {
            EXPECT_TRUE(got) << row.what;
            continue;
        }
        EXPECT_FALSE(got) << row.what;
        EXPECT_NE(ERR_peek_error(), 0u) << row.what;
    }
}

// The parameter set must belong to the key type; OpenSSL's public-key
// decoding keeps only its own error entry, so the reason is checked here.
TEST(KeyEncoding, ParameterSetOfAnotherKeyTypeRefused)
{
    static const struct {
        int keyNid;
        int curveNid;
        int reason;
    } rows[] = {
        {NID_id_GostR3410_2012_512, NID_id_GostR3410_2001_CryptoPro_A_ParamSet, GOST_R_INVALID_PARAMSET},
        {NID_id_GostR3410_2001, NID_id_tc26_gost_3410_2012_512_paramSetA, GOST_R_INVALID_PARAMSET},
        {NID_id_GostR3410_2012_256, NID_id_tc26_gost_3410_2012_256_paramSetA, GOST_R_UNSUPPORTED_PARAMETER_SET},
    };
    for (const auto &row : rows) {
        // An empty EVP_PKEY is enough, because decoding must stop at the parameter-set check.
        Pkey k(EVP_PKEY_new());
        ERR_clear_error();
        EXPECT_EQ(gost_decode_nid_params(k.get(), row.keyNid, row.curveNid), 0) << row.curveNid;
        // lastError gives the library and reason codes of the newest entry, which must be the
        // engine's own.
        auto err = lastError();
        EXPECT_EQ(err.first, ERR_GOST_lib());
        EXPECT_EQ(err.second, row.reason) << row.curveNid;
    }
}

// A PKCS#8 structure for a 256-bit key on the test curve with raw private-key octets.
Bytes pkcs8(const Bytes &octets)
{
    // Fixed parameters with key type 2001, so only the private-key octets vary between cases.
    const Bytes params = fromHex("301206072a85030202230006072a850302021e01");
    ASN1_STRING *p = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    ASN1_STRING_set(p, params.data(), static_cast<int>(params.size()));
    PKCS8_PRIV_KEY_INFO *p8 = PKCS8_PRIV_KEY_INFO_new();
    // PKCS8_pkey_set0 takes ownership of the buffer, so a copy is made that p8 frees with itself.
    auto *buf = static_cast<unsigned char *>(OPENSSL_memdup(octets.data(), octets.size()));
    PKCS8_pkey_set0(p8, OBJ_nid2obj(NID_id_GostR3410_2001), 0, V_ASN1_SEQUENCE, p, buf,
                    static_cast<int>(octets.size()));
    unsigned char *der = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return out;
}

// The private-key octets give the scalar expect, or (expect 0) no key and
// an error entry.
void expectPrivateKey(const char *what, const Bytes &octets, long expect)
{
    ERR_clear_error();
    Pkey k = privFromDer(pkcs8(octets));
    // An expect of 0 means the form must be refused and leave an error entry.
    if (expect == 0) {
        EXPECT_FALSE(k) << what;
        EXPECT_NE(ERR_peek_error(), 0u) << what;
    } else {
        ASSERT_TRUE(k) << what;
        // BN_get_word suffices because every accepted case has a small scalar.
        EXPECT_EQ(BN_get_word(scalar(k.get())), static_cast<BN_ULONG>(expect)) << what;
    }
    ERR_clear_error();
}

TEST(KeyEncoding, PrivateKeyForms)
{
    // 32-byte little-endian scalars with the values 7, 3 and 2.
    const Bytes le7 = [] { Bytes b(32, 0); b[0] = 7; return b; }();
    const Bytes le3 = [] { Bytes b(32, 0); b[0] = 3; return b; }();
    const Bytes le2 = [] { Bytes b(32, 0); b[0] = 2; return b; }();
    // Concatenates byte strings in the given order, as in key followed by masks.
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    Bytes octetForm = cat({fromHex("0420"), le7});
    Bytes octet48 = cat({fromHex("0430"), Bytes(48, 1)});

    static const struct {
        const char *what;
        int form;
        long expect;  // 0: refused
    } rows[] = {
        {"raw key", 0, 7}, {"masked with one mask", 1, 21}, {"masked with two masks", 2, 42},
        {"OCTET STRING", 3, 7}, {"INTEGER (big-endian)", 4, 0x0102}, {"OCTET STRING of 48 bytes", 5, 0},
        {"unknown first byte", 6, 0},
        // a scalar outside 1..q-1 is no key: a negative one would be written
        // back as another key, zero has no public key, q and beyond don't fit
        {"negative INTEGER", 7, 0}, {"zero", 8, 0}, {"zero after masking", 9, 0},
        {"raw key beyond q", 10, 0}, {"INTEGER longer than a scalar", 11, 0},
    };
    for (const auto &row : rows) {
        Bytes octets;
        // Each row's form picks its octets; form 6 has no case of its own and takes the default.
        switch (row.form) {
        case 0: octets = le7; break;
        case 1: octets = cat({le7, le3}); break;
        case 2: octets = cat({le7, le3, le2}); break;
        case 3: octets = octetForm; break;
        case 4: octets = fromHex("02020102"); break;
        case 5: octets = octet48; break;
        case 7: octets = fromHex("0202fefe"); break;
        case 8: octets = Bytes(32, 0); break;
        case 9: octets = cat({le7, Bytes(32, 0)}); break;
        // All 32 bytes at 0xff give a scalar above the group order, which must be refused.
        case 10: octets = Bytes(32, 0xff); break;
        case 11: octets = cat({fromHex("022101"), Bytes(32, 0)}); break;
        default: octets = fromHex("05050505"); break;
        }
        expectPrivateKey(row.what, octets, row.expect);
    }
}

// The SEQUENCE form: masked key octets (key then masks, each one scalar
// long) and the public key.  A masked key shorter than one scalar holds no
// key at all.
TEST(KeyEncoding, MaskedSequenceForm)
{
    // Hex strings of 32-byte little-endian scalars: one byte followed by 31 zero bytes.
    const std::string le7 = "07" + std::string(62, '0');
    const std::string le3 = "03" + std::string(62, '0');
    const struct {
        const char *what;
        std::string der;
        long expect;  // 0: refused
    } rows[] = {
        {"one scalar", "3024" "0420" + le7 + "0400", 7},
        {"scalar and one mask", "3044" "0440" + le7 + le3 + "0400", 21},
        {"empty masked key", "3004" "0400" "0400", 0},
        {"16-byte masked key", "3014" "0410" + std::string(32, '1') + "0400", 0},
    };
    // One scalar gives 7 and scalar plus one mask gives 21, matching PrivateKeyForms; an empty or
    // 16-byte masked key is refused.
    for (const auto &row : rows)
        expectPrivateKey(row.what, fromHex(row.der), row.expect);
}

TEST(KeyEncoding, PrintShowsKeyAndParameterSet)
{
    Pkey k = generateKey(NID_id_GostR3410_2012_512, "A");
    BIO *bio = BIO_new(BIO_s_mem());
    // The printed private key must name both key values and the parameter set in readable form.
    ASSERT_EQ(EVP_PKEY_print_private(bio, k.get(), 0, nullptr), 1);
    char *text = nullptr;
    long len = BIO_get_mem_data(bio, &text);
    std::string out(text, static_cast<size_t>(len));
    BIO_free(bio);
    EXPECT_NE(out.find("Private key: "), std::string::npos);
    EXPECT_NE(out.find("Public key:"), std::string::npos);
    EXPECT_NE(out.find("Parameter set: GOST R 34.10-2012 (512 bit) ParamSet A"), std::string::npos);
}

} // namespace
