// Token keys as OpenSSL keys: RSA keys that sign and decrypt on the token
// through the token RSA method, GOST keys of every parameter set with the
// token's public point, and the token key data both carry.
#include <gtest/gtest.h>

#include <cstring>

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include "p11_pkey.h"
#include "p11_session.h"
#include "token_key_fixture.h"

namespace p11test {
namespace {

struct BioFree { void operator()(BIO *b) const { BIO_free(b); } };
struct CmsFree { void operator()(CMS_ContentInfo *c) const { CMS_ContentInfo_free(c); } };
using Bio = std::unique_ptr<BIO, BioFree>;
using Cms = std::unique_ptr<CMS_ContentInfo, CmsFree>;

// Each test starts with a fresh 2048-bit RSA key pair with id "rsa" on the token and its EVP_PKEY,
// with the module call record emptied so tests count only their own calls.
class RsaTokenKeyTest : public TokenKeyTest {
protected:
    void SetUp() override
    {
        TokenKeyTest::SetUp();
        // A fatal failure in the base setup leaves no usable token, so key generation is skipped.
        if (HasFatalFailure())
            return;
        key_ = generateRsa(2048, "rsa");
        ASSERT_NE(key_, nullptr);
        pkey_ = PKCS11_get_private_key(key_);
        ASSERT_NE(pkey_, nullptr);
        clearCalls_();
    }

    // EVP_PKEY_get0_RSA returns a const pointer, but the RSA_* calls used on the key take a
    // non-const one.
    RSA *rsa() { return const_cast<RSA *>(EVP_PKEY_get0_RSA(pkey_)); }

    PKCS11_KEY *key_ = nullptr;
    EVP_PKEY *pkey_ = nullptr;
};

TEST_F(RsaTokenKeyTest, KeyCarriesPublicNumbersMethodAndKeyData)
{
    const BIGNUM *n, *e, *d;
    // Only the public numbers are in software: d is null and e is 65537. The key data at
    // ZV_GE_KEY_DATA_INDEX names the token object and the slot's open session.
    RSA_get0_key(rsa(), &n, &e, &d);
    EXPECT_EQ(BN_num_bits(n), 2048);
    EXPECT_TRUE(BN_is_word(e, 65537));
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(RSA_get_method(rsa()), PKCS11_get_rsa_method());
    EXPECT_STREQ(RSA_meth_get0_name(PKCS11_get_rsa_method()), "libp11 RSA method");
    auto *kd = static_cast<zv_ge_key_data *>(RSA_get_ex_data(rsa(), ZV_GE_KEY_DATA_INDEX));
    ASSERT_NE(kd, nullptr);
    EXPECT_EQ(kd->object, PRIVKEY(key_)->object);
    EXPECT_EQ(kd->session->session, PRIVSLOT(slot0())->session);
    EXPECT_EQ(kd->reserved, 0u);
    // Built once per key record.
    EXPECT_EQ(PKCS11_get_private_key(key_), pkey_);
}

// OpenSSL 3.0 takes a key for its own only when the method was not set
// before EVP_PKEY_assign: a CMS signature must reach the token.
TEST_F(RsaTokenKeyTest, CmsSignatureIsMadeOnTheToken)
{
    // Making the certificate signs once on the token; the calls are then cleared so only CMS
    // signing is counted below.
    Cert cert = selfSigned(pkey_, EVP_sha256());
    ASSERT_TRUE(cert);
    EXPECT_EQ(countCalls("C_Sign"), 1u);
    clearCalls_();

    static const char msg[] = "signed on the token";
    Bio data(BIO_new_mem_buf(msg, sizeof(msg) - 1));
    Cms cms(CMS_sign(cert.get(), pkey_, nullptr, data.get(), CMS_BINARY));
    ASSERT_TRUE(cms) << ERR_error_string(ERR_get_error(), nullptr);
    // A single C_SignInit with raw PKCS#1 v1.5 on the token key shows the signature was made by
    // the token, not by a software copy.
    auto signs = calls("C_SignInit");
    ASSERT_EQ(signs.size(), 1u);
    EXPECT_EQ(signs[0].mechanism, CKM_RSA_PKCS);
    EXPECT_EQ(signs[0].object, PRIVKEY(key_)->object);
    EXPECT_EQ(countCalls("C_Sign"), 1u);

    // Verification is software only.
    clearCalls_();
    Bio in(BIO_new_mem_buf(msg, sizeof(msg) - 1));
    STACK_OF(X509) *certs = sk_X509_new_null();
    // The stack only borrows the certificate: sk_X509_free releases the stack, and cert still owns
    // the X509.
    sk_X509_push(certs, cert.get());
    // CMS_NO_SIGNER_CERT_VERIFY skips chain building, which a self-signed certificate without a
    // trust store would fail.
    EXPECT_EQ(CMS_verify(cms.get(), certs, nullptr, in.get(), nullptr,
                         CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY), 1);
    sk_X509_free(certs);
    EXPECT_EQ(callCount_(), 0u);
}

TEST_F(RsaTokenKeyTest, DecryptionRunsOnTheToken)
{
    Cert cert = selfSigned(pkey_, EVP_sha256());
    ASSERT_TRUE(cert);
    clearCalls_();
    static const char msg[] = "for the token's eyes";
    Bio data(BIO_new_mem_buf(msg, sizeof(msg) - 1));
    STACK_OF(X509) *recipients = sk_X509_new_null();
    sk_X509_push(recipients, cert.get());
    // Encryption uses only the certificate's public key, so no module call is expected.
    Cms cms(CMS_encrypt(recipients, data.get(), EVP_aes_128_cbc(), CMS_BINARY));
    sk_X509_free(recipients);
    ASSERT_TRUE(cms);
    EXPECT_EQ(callCount_(), 0u);

    Bio out(BIO_new(BIO_s_mem()));
    // The certificate selects the recipient entry; the session key is unwrapped on the token with
    // one C_DecryptInit and one C_Decrypt.
    ASSERT_EQ(CMS_decrypt(cms.get(), pkey_, cert.get(), nullptr, out.get(), CMS_BINARY), 1)
        << ERR_error_string(ERR_get_error(), nullptr);
    char *plain = nullptr;
    long len = BIO_get_mem_data(out.get(), &plain);
    EXPECT_EQ(std::string(plain, static_cast<size_t>(len)), msg);
    auto inits = calls("C_DecryptInit");
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].mechanism, CKM_RSA_PKCS);
    EXPECT_EQ(countCalls("C_Decrypt"), 1u);
}

// A failure on the token is -1, never 0 (an empty plaintext to OpenSSL).
TEST_F(RsaTokenKeyTest, FailedDecryptionIsMinusOneWithTheModuleCode)
{
    // in holds 1 followed by zeros; its content does not matter because the module call is made to
    // fail.
    unsigned char in[256] = {1}, out[256];
    ASSERT_EQ(failNext_("C_Decrypt", CKR_DEVICE_ERROR, 1), CKR_OK);
    ERR_clear_error();
    // The queued error must carry the libp11 library code and the reason pkcs11_map_error gives
    // for the module's CKR_DEVICE_ERROR.
    EXPECT_EQ(PKCS11_private_decrypt(256, in, out, rsa(), RSA_PKCS1_PADDING), -1);
    ErrorEntry e = takeError();
    EXPECT_EQ(e.lib, get_libp11_lib_error_code());
    EXPECT_EQ(e.reason, (int)pkcs11_map_error(CKR_DEVICE_ERROR));
}

// A refused padding is reported on the error queue (and nowhere else).
TEST_F(RsaTokenKeyTest, OnlyPkcs1PaddingReachesTheToken)
{
    unsigned char in[256] = {0}, out[256];
    ERR_clear_error();
    // Stdout is captured to show that the refusals print nothing; neither call reaches the module.
    testing::internal::CaptureStdout();
    EXPECT_EQ(PKCS11_private_encrypt(32, in, out, rsa(), RSA_NO_PADDING), -1);
    EXPECT_EQ(PKCS11_private_decrypt(256, in, out, rsa(), RSA_PKCS1_OAEP_PADDING), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(callCount_(), 0u);
    std::vector<ErrorEntry> errors = takeAllErrors();
    ASSERT_EQ(errors.size(), 2u);
    for (const ErrorEntry &e : errors) {
        EXPECT_EQ(e.lib, get_libp11_lib_error_code());
        EXPECT_EQ(e.reason, PKCS11_NOT_SUPPORTED);
    }
    // Errors are queued in call order, so the encrypt call's entry, named PKCS11_rsa_sign, comes
    // first.
    EXPECT_EQ(errors[0].function, "PKCS11_rsa_sign");
    EXPECT_EQ(errors[1].function, "PKCS11_rsa_decrypt");
}

// PKCS11_sign wraps the hash in a DigestInfo; with SHA-256 it is h + 21
// bytes long for h >= 128, and a 2048-bit key takes at most 245 (RFC 8017
// section 9.2: k - 11).
TEST_F(RsaTokenKeyTest, RawSigningLimits)
{
    // Each row gives the digest, the hash length, PKCS11_sign's expected result and its expected
    // C_Sign count. k is 256 bytes, so with SHA-256 224 + 21 = 245 fits, and 225 + 21 = 246 is
    // refused before the token is reached.
    struct Row {
        int nid;
        unsigned hashLen;
        int expected;
        size_t signCalls;
    } rows[] = {
        {NID_sha256, 32, 1, 1},
        {NID_sha256, 224, 1, 1},   // DigestInfo of 245 bytes
        {NID_sha256, 225, 0, 0},   // 246 bytes
        {NID_md5_sha1, 36, 1, 1},  // signed as it is
        {NID_md5_sha1, 35, 0, 0},
        {NID_undef, 32, 0, 0},     // no OID
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.nid) + "/" + std::to_string(row.hashLen));
        clearCalls_();
        // The hash is filled with 0x5A, and the buffer is 256 bytes, the size of one signature
        // from a 2048-bit key.
        Bytes hash(row.hashLen, 0x5A), sig(256);
        unsigned sigLen = 0;
        EXPECT_EQ(PKCS11_sign(row.nid, hash.data(), row.hashLen, sig.data(), &sigLen, key_),
                  row.expected);
        EXPECT_EQ(countCalls("C_Sign"), row.signCalls);
        if (row.expected == 1) {
            EXPECT_EQ(sigLen, 256u);
            // The signature opens in software to the padded input.
            Bytes plain(256);
            // Public decryption strips the PKCS#1 padding, leaving the DigestInfo, or the bare 36
            // bytes for NID_md5_sha1, whose last hashLen bytes are the hash. For 224 bytes n is
            // 245 and the comparison starts at offset 21.
            int n = RSA_public_decrypt(256, sig.data(), plain.data(), rsa(), RSA_PKCS1_PADDING);
            ASSERT_GT(n, 0);
            EXPECT_TRUE(std::equal(hash.begin(), hash.end(), plain.begin() + (n - row.hashLen)));
        }
    }
    // With every pointer null, PKCS11_sign returns 0. PKCS11_verify is expected to return -1 and
    // queue PKCS11_NOT_SUPPORTED.
    EXPECT_EQ(PKCS11_sign(NID_sha256, nullptr, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(PKCS11_verify(NID_sha256, nullptr, 0, nullptr, 0, key_), -1);
    ErrorEntry e = takeError();
    EXPECT_EQ(e.reason, PKCS11_NOT_SUPPORTED);
}

// The certificate's key is a provider key, the token key a legacy one.
TEST_F(RsaTokenKeyTest, CertificateKeyMatchesTheTokenKey)
{
    Cert cert = selfSigned(pkey_, EVP_sha256());
    ASSERT_TRUE(cert);
    // The DER round trip decodes the public key afresh, so the checks below match a newly built
    // key against the token key. X509_verify checks the token-made signature with that decoded
    // key.
    Cert read = reparsed(cert.get());
    ASSERT_TRUE(read);
    EXPECT_EQ(EVP_PKEY_cmp(X509_get0_pubkey(read.get()), pkey_), 1);
    EXPECT_EQ(X509_check_private_key(read.get(), pkey_), 1);
    EXPECT_EQ(X509_verify(read.get(), X509_get0_pubkey(read.get())), 1);

    // A key of another size must not match; the mark drops whatever errors the failed check
    // queues.
    PKCS11_KEY *other = generateRsa(1024, "other");
    ASSERT_NE(other, nullptr);
    ERR_set_mark();
    EXPECT_NE(X509_check_private_key(read.get(), PKCS11_get_private_key(other)), 1);
    ERR_pop_to_mark();
}

// ---- GOST keys ------------------------------------------------------------

TEST(GetBnFromBuf, BigEndianWithLeadingZerosSkipped)
{
    // Each row pairs input bytes with the BN_bn2hex text of the result: leading zero bytes drop
    // out, and all-zero or empty input gives zero, printed as "0".
    struct Row {
        Bytes in;
        const char *hex;
    } rows[] = {
        {{0x01, 0x02}, "0102"},
        {{0x00, 0x00, 0xAB}, "AB"},
        {{0x00, 0x00}, "0"},   // all zero
        {{}, "0"},             // empty
    };
    for (const Row &row : rows) {
        BIGNUM *bn = getbnfrombuf(row.in.data(), row.in.size());
        ASSERT_NE(bn, nullptr);
        char *hex = BN_bn2hex(bn);
        EXPECT_STREQ(hex, row.hex);
        OPENSSL_free(hex);
        BN_free(bn);
    }
}

class GostTokenKeyTest : public TokenKeyTest {};

TEST_F(GostTokenKeyTest, EveryParameterSetBuildsWithTheTokensPoint)
{
    // n gives each parameter set its own id, k0 to k8, so PKCS11_find_key_by_id returns the key
    // just made.
    int n = 0;
    for (const GostSet &set : gostSets()) {
        SCOPED_TRACE(set.name);
        PKCS11_KEY *key = generateGost(set, std::string("k") + std::to_string(n++));
        ASSERT_NE(key, nullptr) << "GOST key generation failed on the software token";
        EVP_PKEY *pkey = PKCS11_get_private_key(key);
        ASSERT_NE(pkey, nullptr) << ERR_error_string(ERR_get_error(), nullptr);
        // The EVP key type is the engine's type for the set, and PKCS11_get_key_type maps it to
        // 2001, 2012-256 or 2012-512.
        EXPECT_EQ(EVP_PKEY_base_id(pkey), set.pkeyType);
        EXPECT_EQ(PKCS11_get_key_type(key),
                  set.pkeyType == NID_id_GostR3410_2001 ? PKCS11_KEY_TYPE_GOST2001
                  : set.pkeyType == NID_id_GostR3410_2012_256 ? PKCS11_KEY_TYPE_GOST2012_256
                                                              : PKCS11_KEY_TYPE_GOST2012_512);
        auto *ec = static_cast<EC_KEY *>(EVP_PKEY_get0(pkey));
        ASSERT_NE(ec, nullptr);
        // XchA and XchB are built on the curves of A and C with their own names.
        EXPECT_EQ(EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)), set.nid);
        // The key data ties the EC_KEY to the token object and to the context's extension function
        // list.
        auto *kd = static_cast<zv_ge_key_data *>(EC_KEY_get_ex_data(ec, ZV_GE_KEY_DATA_INDEX));
        ASSERT_NE(kd, nullptr);
        EXPECT_EQ(kd->object, PRIVKEY(key)->object);
        EXPECT_EQ(kd->session->ext_functions, PRIVCTX(ctx_)->extMethod);

        // The token's value is x then y, each little-endian.
        unsigned char value[128];
        ASSERT_EQ(PKCS11_get_GOST_public_key_value(key, value, sizeof(value)), 1);
        // A 256-bit key (CKK_GOSTR3410) has 32-byte coordinates and a 512-bit one 64, so the
        // 128-byte buffer holds the largest value.
        size_t half = set.tokenType == CKK_GOSTR3410 ? 32 : 64;
        BIGNUM *x = BN_new(), *y = BN_new();
        ASSERT_EQ(EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec),
                                                  EC_KEY_get0_public_key(ec), x, y, nullptr), 1);
        // x is read from value[0, half) and y from value[half, 2*half), each as little-endian.
        BIGNUM *tx = BN_lebin2bn(value, static_cast<int>(half), nullptr);
        BIGNUM *ty = BN_lebin2bn(value + half, static_cast<int>(half), nullptr);
        EXPECT_EQ(BN_cmp(x, tx), 0);
        EXPECT_EQ(BN_cmp(y, ty), 0);
        BN_free(x);
        BN_free(y);
        BN_free(tx);
        BN_free(ty);
    }
}

TEST_F(GostTokenKeyTest, PrivateKeyWithoutItsPublicKeyIsNoOpenSslKey)
{
    // Set 1 is CryptoPro A. The records from nprkeys up to nkeys are searched for the 6-byte id
    // "lonely", and that public object is destroyed on the token, leaving the private key alone.
    PKCS11_KEY *key = generateGost(gostSets()[1], "lonely");
    ASSERT_NE(key, nullptr) << "GOST key generation failed on the software token";
    PKCS11_token_private *tp = PRIVTOKEN(token0());
    bool removed = false;
    for (int i = tp->nprkeys; i < tp->nkeys; i++)
        if (tp->keys[i].idLen == 6 && std::memcmp(tp->keys[i].id, "lonely", 6) == 0) {
            ASSERT_EQ(funcs()->C_DestroyObject(PRIVSLOT(slot0())->session,
                                               PRIVKEY(&tp->keys[i])->object), CKR_OK);
            removed = true;
        }
    ASSERT_TRUE(removed);
    // Dropping the caches makes the lookup re-read the token, so the key no longer sees the
    // destroyed object. With no public key, no EVP_PKEY is built.
    pkcs11_drop_caches(slot0());
    key = PKCS11_find_key_by_id(token0(), reinterpret_cast<const unsigned char *>("lonely"), 6);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(PKCS11_get_private_key(key), nullptr);
}

// A private key finds its public key by id whatever the id's length.
TEST_F(GostTokenKeyTest, LongIdsBuildKeys)
{
    for (size_t len : {100u, 101u, 300u}) {
        SCOPED_TRACE(len);
        // The id repeats one letter chosen from the length: 100 % 26 = 22 gives 'w', 101 gives
        // 'x', and 300 % 26 = 14 gives 'o', so every id is distinct.
        std::string id(len, static_cast<char>('a' + len % 26));
        PKCS11_KEY *key = generateGost(gostSets()[1], id);
        ASSERT_NE(key, nullptr) << "GOST key generation failed on the software token";
        ASSERT_EQ(key->idLen, len);
        EXPECT_NE(PKCS11_get_private_key(key), nullptr)
            << ERR_error_string(ERR_get_error(), nullptr);
    }
}

// The parameter set is matched over the whole OID: a prefix of one of the
// table's OIDs, or an OID with a byte more, names no parameter set.
TEST_F(GostTokenKeyTest, ParameterSetOidMustMatchInLength)
{
    const GostSet &set = gostSets()[1];
    PKCS11_KEY *source = generateGost(set, "source");
    ASSERT_NE(source, nullptr) << "GOST key generation failed on the software token";
    // The source key supplies a real 64-byte point for the public objects below.
    Bytes point(64);
    ASSERT_EQ(PKCS11_get_GOST_public_key_value(source, point.data(), 64), 1);
    Bytes longer = set.paramset;
    longer.push_back(0x00);
    struct Row {
        const char *id;
        Bytes params;
        bool builds;
    } rows[] = {
        {"exact", set.paramset, true},
        {"prefix", Bytes(set.paramset.begin(), set.paramset.end() - 1), false},
        {"longer", longer, false},
    };
    // Only the private object's parameter set varies by row. The public object always carries the
    // exact OID and the row's own id, so the private key's set alone decides whether an EVP_PKEY
    // builds.
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_GOSTR3410;
    CK_BBOOL yes = CK_TRUE;
    // The private value is 32 bytes of 0x11, the size of a 256-bit key's scalar.
    Bytes scalar(32, 0x11);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.id);
        CK_ULONG idLen = static_cast<CK_ULONG>(std::strlen(row.id));
        CK_ATTRIBUTE pub[] = {
            {CKA_CLASS, &pubClass, sizeof(pubClass)}, {CKA_KEY_TYPE, &type, sizeof(type)},
            {CKA_TOKEN, &yes, sizeof(yes)}, {CKA_ID, (void *)row.id, idLen},
            {CKA_VALUE, point.data(), 64},
            {CKA_GOSTR3410_PARAMS, (void *)set.paramset.data(), set.paramset.size()},
            {CKA_GOSTR3411_PARAMS, (void *)kHash94.data(), kHash94.size()}};
        CK_ATTRIBUTE priv[] = {
            {CKA_CLASS, &privClass, sizeof(privClass)}, {CKA_KEY_TYPE, &type, sizeof(type)},
            {CKA_TOKEN, &yes, sizeof(yes)}, {CKA_ID, (void *)row.id, idLen},
            {CKA_VALUE, scalar.data(), 32},
            {CKA_GOSTR3410_PARAMS, (void *)row.params.data(), row.params.size()},
            {CKA_GOSTR3411_PARAMS, (void *)kHash94.data(), kHash94.size()}};
        CK_OBJECT_HANDLE h;
        ASSERT_EQ(funcs()->C_CreateObject(PRIVSLOT(slot0())->session, pub, 7, &h), CKR_OK);
        CK_RV rv = funcs()->C_CreateObject(PRIVSLOT(slot0())->session, priv, 7, &h);
        // The token may reject a malformed parameter OID itself; that is accepted only for rows
        // that should not build.
        if (rv != CKR_OK) {
            EXPECT_FALSE(row.builds);  // the token itself refuses the value
            continue;
        }
        pkcs11_drop_caches(slot0());
        PKCS11_KEY *key = PKCS11_find_key_by_id(
            token0(), reinterpret_cast<const unsigned char *>(row.id), static_cast<int>(idLen));
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(PKCS11_get_private_key(key) != nullptr, row.builds);
        // Errors from a refused build are cleared so each row starts with an empty queue.
        ERR_clear_error();
    }
}

// Releasing keys through the token library leaves the slot's session open.
TEST_F(GostTokenKeyTest, DroppingTheCacheKeepsTheSlotsSession)
{
    // Set 7 is TC26 512 A. Both a GOST key and an RSA key are built into EVP_PKEYs, so dropping
    // the caches releases both kinds.
    PKCS11_KEY *key = generateGost(gostSets()[7], "drop");
    ASSERT_NE(key, nullptr) << "GOST key generation failed on the software token";
    ASSERT_NE(PKCS11_get_private_key(key), nullptr);
    PKCS11_KEY *rsa = generateRsa(1024, "drop-rsa");
    ASSERT_NE(rsa, nullptr);
    ASSERT_NE(PKCS11_get_private_key(rsa), nullptr);
    clearCalls_();
    pkcs11_drop_caches(slot0());
    // The slot's session must survive: no C_CloseSession is issued, and the handle still answers
    // C_GetSessionInfo.
    EXPECT_EQ(countCalls("C_CloseSession"), 0u);
    CK_SESSION_INFO info;
    EXPECT_EQ(funcs()->C_GetSessionInfo(PRIVSLOT(slot0())->session, &info), CKR_OK);
}

TEST_F(GostTokenKeyTest, CertificateKeyMatchesTheTokenKey)
{
    // Sets 1, 6 and 7 give one key of each type: GOST 2001, 2012-256 and 2012-512.
    for (size_t i : {size_t(1), size_t(6), size_t(7)}) {
        const GostSet &set = gostSets()[i];
        SCOPED_TRACE(set.name);
        PKCS11_KEY *key = generateGost(set, std::string("c") + std::to_string(i));
        ASSERT_NE(key, nullptr) << "GOST key generation failed on the software token";
        EVP_PKEY *pkey = PKCS11_get_private_key(key);
        ASSERT_NE(pkey, nullptr);
        // The digest follows the key type: GOST R 34.11-94 for 2001 keys, otherwise the 2012
        // digest of the matching size.
        const EVP_MD *md = EVP_get_digestbynid(set.pkeyType == NID_id_GostR3410_2001
                                               ? NID_id_GostR3411_94
                                               : set.pkeyType == NID_id_GostR3410_2012_256
                                               ? NID_id_GostR3411_2012_256
                                               : NID_id_GostR3411_2012_512);
        ASSERT_NE(md, nullptr);
        clearCalls_();
        Cert cert = selfSigned(pkey, md);
        ASSERT_TRUE(cert) << ERR_error_string(ERR_get_error(), nullptr);
        // One C_Sign shows that the certificate was signed on the token.
        EXPECT_EQ(countCalls("C_Sign"), 1u);
        Cert read = reparsed(cert.get());
        ASSERT_TRUE(read);
        EXPECT_EQ(EVP_PKEY_cmp(X509_get0_pubkey(read.get()), pkey), 1);
        EXPECT_EQ(X509_check_private_key(read.get(), pkey), 1);
        EXPECT_EQ(X509_verify(read.get(), X509_get0_pubkey(read.get())), 1);
    }
}

}  // namespace
}  // namespace p11test
