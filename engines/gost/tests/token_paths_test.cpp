// The engine's token paths against the software token: signing and
// key-transport decryption with token GOST keys, the confirming token's
// vendor entries, certificate requests signed on the token, and the digests
// that hash on the token session handed to the engine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "err.h"
#include "gost_lcl.h"
#include "gosthash.h"
#include "gosthash2012.h"
#include "p11_pkey.h"
#include "p11_session.h"
#include "token_key_fixture.h"
#include "test_util.h"
#include "token_ops.h"

namespace p11test {
namespace {

// Deleters for the unique_ptr aliases below. A unique_ptr calls its deleter only when it holds a
// non-null pointer, so each free runs just on a live context.
struct CtxFree { void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); } };
struct MdCtxFree { void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); } };
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Returns n bytes from OpenSSL's random generator. The tests use these as hashes to sign, content
// keys to wrap and messages to digest.
Bytes randomBytes(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// Signs a ready-made hash through zvtest::pkeyOp. With capacity 0 the output buffer takes the size
// the size query reports; any other capacity forces that buffer size instead.
int signHash(EVP_PKEY *key, const Bytes &hash, Bytes &sig, size_t capacity = 0)
{
    return zvtest::pkeyOp(key, EVP_PKEY_sign_init, EVP_PKEY_sign, hash, sig, capacity);
}

// Returns -1 when no context can be made or verify init fails. Otherwise it returns
// EVP_PKEY_verify's own result: 1 for a good signature, 0 for a bad one, negative on error.
// Callers compare against 1, so both 0 and negative count as "not verified".
int verifyHash(EVP_PKEY *key, const Bytes &hash, const Bytes &sig)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0)
        return -1;
    return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), hash.data(), hash.size());
}

// Wraps cek for the recipient's public key. Any result of zero or below gives an empty vector,
// which the tests check with ASSERT_FALSE(empty()).
Bytes encryptTo(EVP_PKEY *recipient, const Bytes &cek)
{
    Bytes out;
    return zvtest::pkeyOp(recipient, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, cek, out) > 0
               ? out : Bytes();
}

// Unwraps a key transport with key, returning pkeyOp's result and leaving the recovered content
// key in out.
int decryptWith(EVP_PKEY *key, const Bytes &in, Bytes &out)
{
    return zvtest::pkeyOp(key, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, in, out);
}

// Smallest byte length of the ephemeral point's coordinates in a transport.
int shortestCoordinate(const Bytes &transport)
{
    // d2i_ advances the pointer it is given, so it works on a copy of data() and the vector itself
    // is left alone.
    const unsigned char *p = transport.data();
    GOST_KEY_TRANSPORT *gkt = d2i_GOST_KEY_TRANSPORT(nullptr, &p, (long)transport.size());
    // Stays -1 when the transport has no readable ephemeral key or its point's coordinates cannot
    // be read.
    int shortest = -1;
    if (gkt == nullptr)
        return -1;
    EVP_PKEY *eph = X509_PUBKEY_get(gkt->key_agreement_info->ephem_key);
    if (eph != nullptr) {
        auto *ec = static_cast<const EC_KEY *>(EVP_PKEY_get0(eph));
        BIGNUM *x = BN_new(), *y = BN_new();
        // BN_num_bytes counts no leading zero bytes. On a 256-bit curve, an x coordinate whose top
        // byte is zero therefore gives 31 rather than 32, and that is how a short coordinate shows
        // up here.
        if (EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec),
                                            x, y, nullptr))
            shortest = std::min(BN_num_bytes(x), BN_num_bytes(y));
        BN_free(x);
        BN_free(y);
    }
    EVP_PKEY_free(eph);
    GOST_KEY_TRANSPORT_free(gkt);
    return shortest;
}

// The transport with its cipher parameter set replaced.
Bytes withCipher(const Bytes &transport, int nid)
{
    const unsigned char *p = transport.data();
    GOST_KEY_TRANSPORT *gkt = d2i_GOST_KEY_TRANSPORT(nullptr, &p, (long)transport.size());
    if (gkt == nullptr)
        return Bytes();
    // Frees the decoded cipher OID before putting the new one in its place, so the old object is
    // not leaked when the structure is re-encoded.
    ASN1_OBJECT_free(gkt->key_agreement_info->cipher);
    gkt->key_agreement_info->cipher = OBJ_nid2obj(nid);
    unsigned char *der = nullptr;
    // i2d_ with a null output pointer allocates the DER buffer itself. The buffer is freed with
    // OPENSSL_free once its bytes are copied out.
    int len = i2d_GOST_KEY_TRANSPORT(gkt, &der);
    // A failed encode gives len <= 0. The range then has length 0, so the caller gets an empty
    // vector and sees it as a failure.
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    GOST_KEY_TRANSPORT_free(gkt);
    return out;
}

#ifdef ZV_CERTTOOL
// Runs certtool on a request or on a self-signed certificate (given as its
// own authority) written to dir; its output.
std::string certtool(const std::string &dir, const char *args, X509_REQ *req, X509 *cert)
{
    // The same file is the tool's input and, for a certificate, also its own authority, so a
    // self-signed certificate chains to itself.
    std::string path = dir + "/certtool-input.pem";
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return "";
    if (req != nullptr)
        PEM_write_X509_REQ(f, req);
    else
        PEM_write_X509(f, cert);
    std::fclose(f);
    // stderr is merged into the pipe, so the returned text holds the tool's diagnostics as well.
    // Callers search that text for fixed phrases.
    std::string cmd = std::string(ZV_CERTTOOL) + " " + args + " --infile " + path;
    if (cert != nullptr)
        cmd += " --load-ca-certificate " + path;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    // An empty string means the input file or the pipe could not be opened. Every phrase the
    // callers look for is then missing, and the test fails with the output shown.
    if (p == nullptr)
        return "";
    std::string output;
    char buf[512];
    while (std::fgets(buf, sizeof(buf), p) != nullptr)
        output += buf;
    pclose(p);
    return output;
}
#endif

// Adds key helpers to the TokenKeyTest fixture, which supplies the software token, key generation,
// public copies and the recorded token calls used by every test below.
class TokenPathsTest : public TokenKeyTest {
protected:
    // A new token key pair's OpenSSL key (NULL on failure); its private key
    // record in *record.
    EVP_PKEY *tokenKey(const GostSet &set, const std::string &id, unsigned long flags = 0,
                       PKCS11_KEY **record = nullptr)
    {
        // The record is handed back even when no OpenSSL key came of it. ADD_FAILURE does not stop
        // the test, so the caller's ASSERT_NE on the returned key is what ends it.
        PKCS11_KEY *key = generateGost(set, id, flags);
        EVP_PKEY *pkey = key != nullptr ? PKCS11_get_private_key(key) : nullptr;
        if (pkey == nullptr)
            ADD_FAILURE() << "no token key on " << set.name;
        if (record != nullptr)
            *record = key;
        return pkey;
    }

    // A public copy of pkey that carries the token key's data, as a key
    // OpenSSL copied from a token key does (empty on failure).
    Pkey copyWithKeyData(EVP_PKEY *pkey, PKCS11_KEY *key)
    {
        // Stores the token key's data pointer in the copy's EC_KEY ex data under
        // ZV_GE_KEY_DATA_INDEX. Freeing the copy later therefore goes through the engine's free
        // path for that data, as the free-path tests need.
        Pkey copy = publicCopy(pkey);
        zv_ge_key_data *kd = get_zv_ge_key_data(key);
        if (!copy || kd == nullptr ||
            EC_KEY_set_ex_data(static_cast<EC_KEY *>(EVP_PKEY_get0(copy.get())), ZV_GE_KEY_DATA_INDEX, kd) != 1) {
            ADD_FAILURE() << "no key copy with the token key's data";
            return Pkey();
        }
        return copy;
    }
};

// ---- signing ----------------------------------------------------------------

TEST_F(TokenPathsTest, EveryParameterSetSignsOnTheTokenAndVerifiesInSoftware)
{
    // Counter giving each generated key a distinct id (s0, s1, ...) on the one token.
    int n = 0;
    for (const GostSet &set : gostSets()) {
        SCOPED_TRACE(set.name);
        PKCS11_KEY *key = nullptr;
        EVP_PKEY *pkey = tokenKey(set, "s" + std::to_string(n++), 0, &key);
        ASSERT_NE(pkey, nullptr);
        Pkey pub = publicCopy(pkey);
        ASSERT_TRUE(pub);
        // Signature size by token key type: 64 bytes for CKK_GOSTR3410 and 128 otherwise. The hash
        // is half of that, for example 32 bytes hashed into a 64-byte signature.
        size_t size = set.tokenType == CKK_GOSTR3410 ? 64 : 128;
        Bytes hash = randomBytes(size / 2), sig;

        // Cleared right before signing, so the recorded calls are exactly this signature's: one
        // C_SignInit whose mechanism follows the key type and whose object is the private key's
        // handle.
        clearCalls_();
        ASSERT_EQ(signHash(pkey, hash, sig), 1) << ERR_error_string(ERR_get_error(), nullptr);
        EXPECT_EQ(sig.size(), size);
        auto inits = calls("C_SignInit");
        ASSERT_EQ(inits.size(), 1u);
        EXPECT_EQ(inits[0].mechanism,
                  set.tokenType == CKK_GOSTR3410 ? CKM_GOSTR3410 : CKM_ZV_GOSTR3410_512);
        EXPECT_EQ(inits[0].object, PRIVKEY(key)->object);
        EXPECT_EQ(verifyHash(pub.get(), hash, sig), 1);
        // Flipping one bit of byte 3 must make the software check fail. This shows the check
        // really depends on the token's output.
        Bytes flipped = sig;
        flipped[3] ^= 0x01;
        EXPECT_NE(verifyHash(pub.get(), hash, flipped), 1);
        ERR_clear_error();
    }
}

// Calls zv_ge_sign directly, so each step's result and error come from the engine method itself.
// The call log is cleared before the context exists, which means the count of 0 covers the size
// query as well.
TEST_F(TokenPathsTest, SizeQueryAndShortBufferNeverReachTheToken)
{
    EVP_PKEY *pkey = tokenKey(gostSets()[7], "big");
    ASSERT_NE(pkey, nullptr);
    Bytes hash = randomBytes(64), sig;
    clearCalls_();
    PkeyCtx ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    // With a null output the method only reports the size, 128 bytes for this key, and the token
    // is not called.
    EXPECT_EQ(zv_ge_sign(ctx.get(), nullptr, &len, hash.data(), hash.size()), 1);
    EXPECT_EQ(len, 128u);
    // The token would write 128 bytes into 127.
    sig.assign(127, 0);
    len = sig.size();
    ERR_clear_error();
    // A 127-byte buffer is refused before any token call, with an error entry under the engine's
    // library code.
    EXPECT_EQ(zv_ge_sign(ctx.get(), sig.data(), &len, hash.data(), hash.size()), 0);
    EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), get_ZVGE_lib_error_code());
    EXPECT_EQ(callCount_(), 0u);
    ERR_clear_error();
}

TEST_F(TokenPathsTest, TokenFailureIsReportedWithTheModuleCode)
{
    EVP_PKEY *pkey = tokenKey(gostSets()[1], "fail");
    ASSERT_NE(pkey, nullptr);
    Bytes hash = randomBytes(32), sig;
    // Arranges for C_Sign to return CKR_DEVICE_REMOVED. The test then looks through the whole
    // error queue for the engine's library code paired with that return value mapped by
    // zv_ge_convert_p11_err.
    ASSERT_EQ(failNext_("C_Sign", CKR_DEVICE_REMOVED, 1), CKR_OK);
    ERR_clear_error();
    EXPECT_NE(signHash(pkey, hash, sig), 1);
    bool found = false;
    for (const ErrorEntry &e : takeAllErrors())
        found |= e.lib == get_ZVGE_lib_error_code()
                 && e.reason == zv_ge_convert_p11_err(CKR_DEVICE_REMOVED);
    EXPECT_TRUE(found);
}

// A request signed on the token: OpenSSL checks it, and in 64-bit builds
// GnuTLS's certtool (an independent GOST implementation) checks it too.
TEST_F(TokenPathsTest, CertificateRequestSignedOnTheToken)
{
    // A request is made for each of three of the parameter sets: sets 1, 6 and 7.
    for (size_t i : {size_t(1), size_t(6), size_t(7)}) {
        const GostSet &set = gostSets()[i];
        SCOPED_TRACE(set.name);
        EVP_PKEY *pkey = tokenKey(set, "req" + std::to_string(i));
        ASSERT_NE(pkey, nullptr);
        // Digest by key type: GOST R 34.11-94 for 2001 keys, 2012-256 for 2012-256 keys, and
        // 2012-512 for the rest.
        int mdNid = set.pkeyType == NID_id_GostR3410_2001 ? NID_id_GostR3411_94
                    : set.pkeyType == NID_id_GostR3410_2012_256 ? NID_id_GostR3411_2012_256
                                                                : NID_id_GostR3411_2012_512;
        X509_REQ *req = X509_REQ_new();
        X509_NAME *name = X509_REQ_get_subject_name(req);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("token request"),
                                   -1, -1, 0);
        ASSERT_EQ(X509_REQ_set_pubkey(req, pkey), 1);
        clearCalls_();
        // X509_REQ_sign returns the signature's length, so any positive value is success. Exactly
        // one C_Sign then shows the signature was made on the token.
        ASSERT_GT(X509_REQ_sign(req, pkey, EVP_get_digestbynid(mdNid)), 0)
            << ERR_error_string(ERR_get_error(), nullptr);
        EXPECT_EQ(countCalls("C_Sign"), 1u);
        // The temporary public copy lives to the end of the full expression, so it is still valid
        // while X509_REQ_verify runs.
        EXPECT_EQ(X509_REQ_verify(req, publicCopy(pkey).get()), 1);
#ifdef ZV_CERTTOOL
        // GnuTLS treats GOST R 34.11-94 as broken and refuses the
        // self-signature of every 2001 request, its own included: a 2001
        // request is only parsed, and a certificate signed on the token is
        // verified with that policy lifted.
        bool gost2001 = set.pkeyType == NID_id_GostR3410_2001;
        // For 2001 requests, success is only that the tool parsed and named the algorithm. For the
        // others, the tool must report the self-signature verified.
        std::string out = certtool(dir_, "--crq-info", req, nullptr);
        EXPECT_NE(out.find(gost2001 ? "Signature Algorithm: GOSTR341001"
                                    : "Self signature: verified"), std::string::npos) << out;
        // The self-signed certificate is also signed on the token with the same digest, and the
        // tool is asked to verify it as its own authority.
        Cert cert = selfSigned(pkey, EVP_get_digestbynid(mdNid));
        ASSERT_TRUE(cert);
        out = certtool(dir_, gost2001 ? "--verify --verify-allow-broken" : "--verify",
                       nullptr, cert.get());
        EXPECT_NE(out.find("Chain verification output: Verified"), std::string::npos) << out;
#endif
        X509_REQ_free(req);
    }
}

// A token of type 4 asks the holder for every signature made through
// C_Sign; keys created without confirmation sign through the vendor entries.
class ConfirmingTokenTest : public TokenPathsTest {
protected:
    // One slot whose token is of type 4, which is the confirming kind described above.
    std::string config() const override { return "slots = 1\n[slot 0]\ntype = 4\n"; }
};

TEST_F(ConfirmingTokenTest, KeysWithoutConfirmationUseTheVendorEntries)
{
    // Each row pairs a key's generation flags with the sign init and sign entry points expected to
    // be used for it.
    struct Row {
        const char *id;
        unsigned long flags;
        const char *init;
        const char *sign;
    } rows[] = {
        {"quiet", 0, "signInitNoConfirm", "signNoConfirm"},
        {"asks", KEYGEN_FLAG_NEED_CONFIRM, "C_SignInit", "C_Sign"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.id);
        EVP_PKEY *pkey = tokenKey(gostSets()[1], row.id, row.flags);
        ASSERT_NE(pkey, nullptr);
        Bytes hash = randomBytes(32), sig;
        clearCalls_();
        ASSERT_EQ(signHash(pkey, hash, sig), 1) << ERR_error_string(ERR_get_error(), nullptr);
        // One extended token-info query per signature. This is where the engine learns what kind
        // of token it is dealing with.
        EXPECT_EQ(countCalls("getTokenInfoExt"), 1u);
        EXPECT_EQ(countCalls(row.init), 1u);
        EXPECT_EQ(countCalls(row.sign), 1u);
        // Exactly one of the two init entry points is used, so neither path is tried as a fallback
        // after the other.
        EXPECT_EQ(countCalls("C_SignInit") + countCalls("signInitNoConfirm"), 1u);
        EXPECT_EQ(verifyHash(publicCopy(pkey).get(), hash, sig), 1);
    }
}

// ---- key transport ----------------------------------------------------------

TEST_F(TokenPathsTest, KeyTransportIsUnwrappedOnTheToken)
{
    // Key transport is checked on parameter sets 1, 4, 6 and 7.
    for (size_t i : {size_t(1), size_t(4), size_t(6), size_t(7)}) {
        const GostSet &set = gostSets()[i];
        SCOPED_TRACE(set.name);
        EVP_PKEY *pkey = tokenKey(set, "kt" + std::to_string(i));
        ASSERT_NE(pkey, nullptr);
        Pkey pub = publicCopy(pkey);
        Bytes cek = randomBytes(32), out;
        Bytes wrapped = encryptTo(pub.get(), cek);
        ASSERT_FALSE(wrapped.empty());

        clearCalls_();
        ASSERT_EQ(decryptWith(pkey, wrapped, out), 1) << ERR_error_string(ERR_get_error(), nullptr);
        EXPECT_EQ(out, cek);
        // Exactly one derive, whose mechanism follows the key type: the 2001 derive for 2001 keys
        // and the 2012 derive otherwise. Then exactly one unwrap with the GOST 28147-89 key wrap
        // mechanism.
        auto derives = calls("C_DeriveKey");
        ASSERT_EQ(derives.size(), 1u);
        EXPECT_EQ(derives[0].mechanism, set.pkeyType == NID_id_GostR3410_2001
                                        ? CKM_GOSTR3410_DERIVE : CKM_ZV_GOSTR3410_2012_DERIVE);
        auto unwraps = calls("C_UnwrapKey");
        ASSERT_EQ(unwraps.size(), 1u);
        EXPECT_EQ(unwraps[0].mechanism, CKM_GOST28147_KEY_WRAP);
        // Neither the derived nor the unwrapped key stays on the token.
        EXPECT_EQ(countCalls("C_DestroyObject"), 2u);
        for (const zvst_call &c : calls("C_DestroyObject"))
            EXPECT_EQ(c.rv, CKR_OK);
    }
}

// CMS enveloping to a token key's certificate opens with the token key.
TEST_F(TokenPathsTest, CmsEnvelopeOpensOnTheToken)
{
    for (size_t i : {size_t(1), size_t(6), size_t(7)}) {
        const GostSet &set = gostSets()[i];
        SCOPED_TRACE(set.name);
        EVP_PKEY *pkey = tokenKey(set, "cms" + std::to_string(i));
        ASSERT_NE(pkey, nullptr);
        int mdNid = set.pkeyType == NID_id_GostR3410_2001 ? NID_id_GostR3411_94
                    : set.pkeyType == NID_id_GostR3410_2012_256 ? NID_id_GostR3411_2012_256
                                                                : NID_id_GostR3411_2012_512;
        Cert cert = selfSigned(pkey, EVP_get_digestbynid(mdNid));
        ASSERT_TRUE(cert);
        static const char msg[] = "enveloped for the token";
        BIO *data = BIO_new_mem_buf(msg, sizeof(msg) - 1);
        // The stack holds the certificate without taking a reference of its own. sk_X509_free
        // releases only the stack, and the certificate stays owned by cert.
        STACK_OF(X509) *recipients = sk_X509_new_null();
        sk_X509_push(recipients, cert.get());
        CMS_ContentInfo *cms = CMS_encrypt(recipients, data, EVP_get_cipherbynid(NID_id_Gost28147_89),
                                           CMS_BINARY);
        sk_X509_free(recipients);
        BIO_free(data);
        ASSERT_NE(cms, nullptr) << ERR_error_string(ERR_get_error(), nullptr);
        clearCalls_();
        BIO *out = BIO_new(BIO_s_mem());
        // The certificate picks the recipient entry, and the private key is the token key. The
        // unwrap inside therefore runs on the token, which the single C_UnwrapKey confirms.
        EXPECT_EQ(CMS_decrypt(cms, pkey, cert.get(), nullptr, out, CMS_BINARY), 1)
            << ERR_error_string(ERR_get_error(), nullptr);
        char *plain = nullptr;
        // A memory BIO's data is not NUL-terminated, so the returned length bounds the string,
        // which is compared to msg without its terminator.
        long len = BIO_get_mem_data(out, &plain);
        EXPECT_EQ(std::string(plain, static_cast<size_t>(len)), msg);
        EXPECT_EQ(countCalls("C_UnwrapKey"), 1u);
        BIO_free(out);
        CMS_ContentInfo_free(cms);
    }
}

// About one ephemeral point in 128 has a coordinate with a leading zero
// byte; the token gets it padded to the curve's size.
TEST_F(TokenPathsTest, EphemeralPointsWithShortCoordinates)
{
    for (size_t i : {size_t(1), size_t(7)}) {
        const GostSet &set = gostSets()[i];
        SCOPED_TRACE(set.name);
        // Full coordinate length in bytes: 32 for CKK_GOSTR3410 keys, 64 for the others.
        int full = set.tokenType == CKK_GOSTR3410 ? 32 : 64;
        EVP_PKEY *pkey = tokenKey(set, "short" + std::to_string(i));
        ASSERT_NE(pkey, nullptr);
        Pkey pub = publicCopy(pkey);
        Bytes cek = randomBytes(32), wrapped;
        // A fresh ephemeral key is made on every try until one has a short coordinate. At about
        // one in 128 per try, 4000 tries all miss with a chance near e^-31.
        for (int tries = 0; tries < 4000; tries++) {
            wrapped = encryptTo(pub.get(), cek);
            ASSERT_FALSE(wrapped.empty());
            if (shortestCoordinate(wrapped) < full)
                break;
        }
        // Confirms the loop really found a short coordinate, since the loop can also end by
        // running out of tries.
        ASSERT_LT(shortestCoordinate(wrapped), full);
        Bytes out;
        EXPECT_EQ(decryptWith(pkey, wrapped, out), 1) << ERR_error_string(ERR_get_error(), nullptr);
        EXPECT_EQ(out, cek);
    }
}

TEST_F(TokenPathsTest, RefusedTransports)
{
    EVP_PKEY *pkey = tokenKey(gostSets()[1], "refuse");
    ASSERT_NE(pkey, nullptr);
    Pkey pub = publicCopy(pkey);
    Bytes cek = randomBytes(32), out;
    Bytes wrapped = encryptTo(pub.get(), cek);
    ASSERT_FALSE(wrapped.empty());

    // Undecodable: the GOST library's parse error, nothing on the token.
    clearCalls_();
    // Ten bytes of DER cannot be parsed. The transport is refused before any token call, which is
    // why the whole call count is 0.
    Bytes junk(wrapped.begin(), wrapped.begin() + 10);
    EXPECT_LE(decryptWith(pkey, junk, out), 0);
    EXPECT_EQ(callCount_(), 0u);
    ERR_clear_error();

    // A cipher parameter set the token does not take.
    Bytes other = withCipher(wrapped, NID_id_Gost28147_89_CryptoPro_B_ParamSet);
    ASSERT_FALSE(other.empty());
    clearCalls_();
    EXPECT_LE(decryptWith(pkey, other, out), 0);
    EXPECT_EQ(countCalls("C_DeriveKey"), 0u);
    ERR_clear_error();

    // A damaged MAC fails the unwrap; the derived key is destroyed.
    Bytes bad = wrapped;
    const unsigned char *p = bad.data();
    GOST_KEY_TRANSPORT *gkt = d2i_GOST_KEY_TRANSPORT(nullptr, &p, (long)bad.size());
    ASSERT_NE(gkt, nullptr);
    // Flips the top bit of the MAC's first byte. Derivation still succeeds, so exactly one derive
    // happens, and the unwrap then fails.
    gkt->key_info->imit->data[0] ^= 0x80;
    unsigned char *der = nullptr;
    int len = i2d_GOST_KEY_TRANSPORT(gkt, &der);
    bad.assign(der, der + len);
    OPENSSL_free(der);
    GOST_KEY_TRANSPORT_free(gkt);
    clearCalls_();
    ERR_clear_error();
    EXPECT_LE(decryptWith(pkey, bad, out), 0);
    EXPECT_EQ(countCalls("C_DeriveKey"), 1u);
    // The one destroy removes the derived key after the failed unwrap, and the error on top of the
    // queue carries the engine's library code.
    EXPECT_EQ(countCalls("C_DestroyObject"), 1u);
    EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), get_ZVGE_lib_error_code());
    ERR_clear_error();
}

// A sender's ephemeral key named on another curve is refused before the
// token sees it: the token would take its coordinates as a point of the
// recipient's curve.
TEST_F(TokenPathsTest, EphemeralKeyOnAnotherCurveIsRefused)
{
    EVP_PKEY *pkey = tokenKey(gostSets()[1], "curve");  // CryptoPro A
    ASSERT_NE(pkey, nullptr);
    Bytes cek = randomBytes(32), out;
    Bytes wrapped = encryptTo(publicCopy(pkey).get(), cek);
    ASSERT_FALSE(wrapped.empty());

    EVP_PKEY *other = nullptr;
    // Builds an independent 2001 key on parameter set "B". Its public key becomes the ephemeral
    // key of an otherwise valid transport.
    EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, nullptr);
    ASSERT_NE(kctx, nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
    ASSERT_GT(EVP_PKEY_CTX_ctrl_str(kctx, "paramset", "B"), 0);
    ASSERT_EQ(EVP_PKEY_keygen(kctx, &other), 1);
    EVP_PKEY_CTX_free(kctx);
    Pkey otherKey(other);

    const unsigned char *p = wrapped.data();
    GOST_KEY_TRANSPORT *gkt = d2i_GOST_KEY_TRANSPORT(nullptr, &p, (long)wrapped.size());
    ASSERT_NE(gkt, nullptr);
    // X509_PUBKEY_set replaces the ephemeral key structure in place, so the re-encoded transport
    // names the other curve and keeps everything else.
    ASSERT_EQ(X509_PUBKEY_set(&gkt->key_agreement_info->ephem_key, otherKey.get()), 1);
    unsigned char *der = nullptr;
    int len = i2d_GOST_KEY_TRANSPORT(gkt, &der);
    ASSERT_GT(len, 0);
    Bytes moved(der, der + len);
    OPENSSL_free(der);
    GOST_KEY_TRANSPORT_free(gkt);

    clearCalls_();
    // Refused with no derive call, so the foreign point never reaches the token.
    EXPECT_LE(decryptWith(pkey, moved, out), 0);
    EXPECT_EQ(countCalls("C_DeriveKey"), 0u);
    ERR_clear_error();
    EXPECT_EQ(decryptWith(pkey, wrapped, out), 1);  // the good one still opens
    EXPECT_EQ(out, cek);
}

// Key data still attached when OpenSSL frees a key: the engine frees its
// wrapper and leaves the slot's session open.
TEST_F(TokenPathsTest, EngineFreePathKeepsTheSlotsSession)
{
    PKCS11_KEY *key = nullptr;
    EVP_PKEY *pkey = tokenKey(gostSets()[1], "free", 0, &key);
    ASSERT_NE(pkey, nullptr);
    Pkey copy = copyWithKeyData(pkey, key);
    ASSERT_TRUE(copy);
    clearCalls_();
    // Freeing the copy runs the engine's free path for the key data it carries. The slot's session
    // must survive this: no C_CloseSession is issued, and C_GetSessionInfo still succeeds on its
    // handle.
    copy.reset();
    EXPECT_EQ(countCalls("C_CloseSession"), 0u);
    CK_SESSION_INFO info;
    EXPECT_EQ(funcs()->C_GetSessionInfo(PRIVSLOT(slot0())->session, &info), CKR_OK);
}

// The keys of a slot share one session wrapper: the token library dropping
// its key records releases only their references, and key data still held
// elsewhere keeps signing through the wrapper.
TEST_F(TokenPathsTest, KeyDataOutlivesTheLibrarysKeyRecords)
{
    // A second key on the same slot, so that more than one key record refers to the shared session
    // wrapper when the caches are dropped.
    ASSERT_NE(tokenKey(gostSets()[1], "other"), nullptr);
    PKCS11_KEY *key = nullptr;
    EVP_PKEY *pkey = tokenKey(gostSets()[6], "kept", 0, &key);
    ASSERT_NE(pkey, nullptr);
    Pkey copy = copyWithKeyData(pkey, key);
    ASSERT_TRUE(copy);
    Pkey pub = publicCopy(pkey);
    ASSERT_TRUE(pub);

    // Drops the token library's key records for the slot. The copy's key data must still reach the
    // token afterwards, shown by one C_SignInit and a signature that verifies.
    pkcs11_drop_caches(slot0());
    Bytes hash = randomBytes(32), sig;
    clearCalls_();
    ASSERT_EQ(signHash(copy.get(), hash, sig), 1) << ERR_error_string(ERR_get_error(), nullptr);
    EXPECT_EQ(calls("C_SignInit").size(), 1u);
    EXPECT_EQ(verifyHash(pub.get(), hash, sig), 1);
}

// ---- digests --------------------------------------------------------------

struct DigestRow {
    // Digest NID looked up through EVP_get_digestbynid.
    int nid;
    // Token mechanism expected in the C_DigestInit that the digest issues.
    CK_MECHANISM_TYPE mechanism;
    // Message that is hashed.
    std::string message;
    // Expected digest as lowercase hex, the same form hexOf produces.
    const char *hex;   // software known answer
};

// GOST R 34.11-2012: RFC 6986 section 10.1 (M1); GOST R 34.11-94 with the
// CryptoPro parameters: RFC 5831's companion examples for "abc".
const std::string kM1 = "012345678901234567890123456789012345678901234567890123456789012";
// One row per engine digest. Each row is checked in software, on the token and across copies, so
// the token path must reproduce exactly what the software code gives.
const DigestRow kDigestRows[] = {
    {NID_id_GostR3411_94, CKM_GOSTR3411, "abc",
     "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"},
    {NID_id_GostR3411_2012_256, CKM_ZV_GOSTR3411_2012_256, kM1,
     "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500"},
    {NID_id_GostR3411_2012_512, CKM_ZV_GOSTR3411_2012_512, kM1,
     "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa"
     "00ad30f8767b3a82384c6574f024c311e2a481332b08ef7f41797891c1646f48"},
};

// Two lowercase hex digits per byte, high nibble first. For example, the byte 0x5a becomes "5a".
std::string hexOf(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// A stand-in for the token's digest functions: one session, one digest
// operation at a time, hashing with the engine's software hash code (the
// software token hashes through OpenSSL, which in this process would send
// it straight back to the engine).
struct StandInToken {
    // Mechanism of the current operation. It is also logged with each update and final call.
    CK_MECHANISM_TYPE mechanism = 0;
    // True between a successful C_DigestInit and a C_DigestFinal that returns a result or an
    // injected failure. While it is set, C_DigestInit returns CKR_OPERATION_ACTIVE.
    bool active = false;
    gost94_hash_state h94;
    gost89_state cipher;
    gost2012_hash_state h2012;
    // Every call in order, refused ones included, with the mechanism it carried.
    std::vector<std::pair<std::string, CK_MECHANISM_TYPE>> calls;
    // One-shot failure returned by the next final that has a big enough buffer, after the
    // operation has been ended.
    CK_RV failNextFinal = CKR_OK;
    CK_ULONG shortenNextFinal = 0;  // bytes the next result claims less

    // Number of logged calls with the given function name.
    size_t count(const char *fn) const
    {
        size_t n = 0;
        for (const auto &c : calls)
            n += c.first == fn;
        return n;
    }
};
// The single token state shared by the three digest callbacks. SetUp resets it for each test.
StandInToken gToken;

// The call is logged before any check, so refused inits also count in countCalls.
CK_RV standInDigestInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR m)
{
    gToken.calls.push_back({"C_DigestInit", m->mechanism});
    if (gToken.active)
        return CKR_OPERATION_ACTIVE;
    switch (m->mechanism) {
    case CKM_GOSTR3411:
        // The 94 state is zeroed and pointed at its own cipher state, which gets the CryptoPro
        // hash parameters, before hashing starts.
        std::memset(&gToken.h94, 0, sizeof(gToken.h94));
        gToken.h94.cipher = &gToken.cipher;
        gost_init(&gToken.cipher, &GostR3411_94_CryptoProParamSet);
        start_hash(&gToken.h94);
        break;
    case CKM_ZV_GOSTR3411_2012_256:
    case CKM_ZV_GOSTR3411_2012_512:
        init_gost2012_hash_ctx(&gToken.h2012,
                               m->mechanism == CKM_ZV_GOSTR3411_2012_256 ? 256 : 512);
        break;
    default:
        // An unknown mechanism leaves both the mechanism and the active flag as they were.
        return CKR_MECHANISM_INVALID;
    }
    gToken.mechanism = m->mechanism;
    gToken.active = true;
    return CKR_OK;
}

// Logs the call and feeds the data to the hash the current mechanism selects. Any mechanism other
// than CKM_GOSTR3411 goes to the 2012 state.
CK_RV standInDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR data, CK_ULONG len)
{
    gToken.calls.push_back({"C_DigestUpdate", gToken.mechanism});
    if (!gToken.active)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (gToken.mechanism == CKM_GOSTR3411)
        hash_block(&gToken.h94, data, len);
    else
        gost2012_hash_block(&gToken.h2012, data, len);
    return CKR_OK;
}

CK_RV standInDigestFinal(CK_SESSION_HANDLE, CK_BYTE_PTR out, CK_ULONG_PTR len)
{
    gToken.calls.push_back({"C_DigestFinal", gToken.mechanism});
    if (!gToken.active)
        return CKR_OPERATION_NOT_INITIALIZED;
    // Result length: 64 bytes for 2012-512, and 32 bytes for the 94 hash and for 2012-256.
    CK_ULONG size = gToken.mechanism == CKM_ZV_GOSTR3411_2012_512 ? 64 : 32;
    // A null output is only a size query, and it leaves the operation running.
    if (out == nullptr) {
        *len = size;
        return CKR_OK;
    }
    // Too small a buffer reports the needed size and keeps the operation running, so the caller
    // can retry.
    if (*len < size) {
        *len = size;
        return CKR_BUFFER_TOO_SMALL;
    }
    // The operation ends here, before any injected failure. A failed final therefore also frees
    // the session for the next digest.
    gToken.active = false;
    if (gToken.failNextFinal != CKR_OK) {
        CK_RV rv = gToken.failNextFinal;
        gToken.failNextFinal = CKR_OK;
        return rv;
    }
    if (gToken.mechanism == CKM_GOSTR3411)
        finish_hash(&gToken.h94, out);
    else
        gost2012_finish_hash(&gToken.h2012, out);
    *len = size - gToken.shortenNextFinal;
    // The full digest is written, but the reported length is reduced by shortenNextFinal. For
    // example, 16 on 2012-256 reports 16 of 32 bytes. The reduction then resets to zero.
    gToken.shortenNextFinal = 0;
    return CKR_OK;
}

// Runs the engine's token digests against gToken rather than a real token. The function list has
// only the three digest entries, and the session block uses handle 1.
class TokenDigestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zv_ge_init();
        ERR_clear_error();
        gToken = StandInToken();
        // Zeroing the list leaves every other entry null, so only digest calls are ever made into
        // it.
        std::memset(&functions_, 0, sizeof(functions_));
        functions_.C_DigestInit = standInDigestInit;
        functions_.C_DigestUpdate = standInDigestUpdate;
        functions_.C_DigestFinal = standInDigestFinal;
        engine_ = ENGINE_by_id(ZV_GE_ENGINE_ID);
        ASSERT_NE(engine_, nullptr);
        setSession(zv_ge_session_data_new(&functions_, 1));
        // Token hashing is on by default, and tests that need software hashing turn it off
        // themselves.
        setHashType(1);
    }

    void TearDown() override
    {
        // engine_ stays null when the SetUp assertion fails. In every other case the session and
        // hash type are cleared before the engine is released, so the next test starts from
        // software hashing with no block.
        if (engine_ != nullptr) {
            setSession(nullptr);
            setHashType(0);
            ENGINE_free(engine_);
        }
        ERR_clear_error();
    }

    void setSession(zv_ge_session_data *block)
    {
        ASSERT_EQ(ENGINE_ctrl(engine_, ZV_GE_CMD_SET_SESSION, 0, block, nullptr), 1);
    }
    void setHashType(long type)
    {
        ASSERT_EQ(ENGINE_ctrl(engine_, ZV_GE_CMD_SET_HASH_TYPE, type, nullptr, nullptr), 1);
    }
    void clearCalls_() { gToken.calls.clear(); }
    size_t countCalls(const char *fn) const { return gToken.count(fn); }

    // Returns an empty string on failure, so both failing and succeeding digests can be compared
    // against a string. The 64-byte buffer fits the largest digest.
    static std::string digest(int nid, const std::string &msg)
    {
        unsigned char md[64];
        unsigned len = 0;
        if (!EVP_Digest(msg.data(), msg.size(), md, &len, EVP_get_digestbynid(nid), nullptr))
            return "";
        return hexOf(md, len);
    }

    CK_FUNCTION_LIST functions_;
    ENGINE *engine_ = nullptr;
};

TEST_F(TokenDigestTest, TokenAndSoftwareDigestsAgree)
{
    for (const DigestRow &row : kDigestRows) {
        SCOPED_TRACE(row.nid);
        // First pass in software: it must match the known answer, make no token calls, and provide
        // a reference digest of 100000 bytes.
        setHashType(0);
        clearCalls_();
        EXPECT_EQ(digest(row.nid, row.message), row.hex);
        EXPECT_TRUE(gToken.calls.empty());
        std::string big(100000, 'x');
        std::string soft = digest(row.nid, big);

        // Second pass on the token: the known answer again, one C_DigestInit with the row's
        // mechanism, and the large message matching the software reference.
        setHashType(1);
        clearCalls_();
        EXPECT_EQ(digest(row.nid, row.message), row.hex);
        ASSERT_EQ(countCalls("C_DigestInit"), 1u);
        EXPECT_EQ(gToken.calls[0].second, row.mechanism);
        EXPECT_EQ(digest(row.nid, big), soft);
    }
}

// A copy shares the token's digest: finishing both gives one result and
// one exchange with the token.
TEST_F(TokenDigestTest, CopiedContextsAndRepeatedFinals)
{
    for (const DigestRow &row : kDigestRows) {
        SCOPED_TRACE(row.nid);
        MdCtx a(EVP_MD_CTX_new()), b(EVP_MD_CTX_new()), c(EVP_MD_CTX_new());
        const EVP_MD *md = EVP_get_digestbynid(row.nid);
        unsigned char ma[64], mb[64], mc[64];
        unsigned la = 0, lb = 0, lc = 0;
        size_t half = row.message.size() / 2;
        clearCalls_();
        ASSERT_EQ(EVP_DigestInit_ex(a.get(), md, nullptr), 1);
        ASSERT_EQ(EVP_DigestUpdate(a.get(), row.message.data(), half), 1);
        ASSERT_EQ(EVP_DigestUpdate(a.get(), row.message.data() + half,
                                   row.message.size() - half), 1);
        // b and c are copies of a after all of the data has been fed to it.
        ASSERT_EQ(EVP_MD_CTX_copy_ex(b.get(), a.get()), 1);
        ASSERT_EQ(EVP_MD_CTX_copy_ex(c.get(), a.get()), 1);
        // b is finished first and a second. Between them there is still only one C_DigestFinal, so
        // both results come from one token exchange.
        ASSERT_EQ(EVP_DigestFinal_ex(b.get(), mb, &lb), 1);
        ASSERT_EQ(EVP_DigestFinal_ex(a.get(), ma, &la), 1);
        // Freeing the third sharer after the digest has been finished must not cause another
        // final.
        c.reset();  // the last sharer, already finished
        EXPECT_EQ(hexOf(ma, la), row.hex);
        EXPECT_EQ(hexOf(mb, lb), row.hex);
        EXPECT_EQ(countCalls("C_DigestInit"), 1u);
        EXPECT_EQ(countCalls("C_DigestFinal"), 1u);

        // Copies in software are independent states.
        setHashType(0);
        // With software hashing, c is copied halfway through. Both contexts then receive the
        // second half and finish on their own, and each must give the full known answer.
        ASSERT_EQ(EVP_DigestInit_ex(a.get(), md, nullptr), 1);
        ASSERT_EQ(EVP_DigestUpdate(a.get(), row.message.data(), half), 1);
        c.reset(EVP_MD_CTX_new());
        ASSERT_EQ(EVP_MD_CTX_copy_ex(c.get(), a.get()), 1);
        ASSERT_EQ(EVP_DigestUpdate(a.get(), row.message.data() + half,
                                   row.message.size() - half), 1);
        ASSERT_EQ(EVP_DigestUpdate(c.get(), row.message.data() + half,
                                   row.message.size() - half), 1);
        ASSERT_EQ(EVP_DigestFinal_ex(c.get(), mc, &lc), 1);
        ASSERT_EQ(EVP_DigestFinal_ex(a.get(), ma, &la), 1);
        EXPECT_EQ(hexOf(mc, lc), row.hex);
        EXPECT_EQ(hexOf(ma, la), row.hex);
        setHashType(1);
    }
}

// A context keeps the kind it was started as when the switch changes.
TEST_F(TokenDigestTest, ContextsKeepTheirKindAcrossSwitches)
{
    const DigestRow &row = kDigestRows[1];
    const EVP_MD *md = EVP_get_digestbynid(row.nid);
    // A context is started under one hash type and the type is switched before it is updated. A
    // token-started context still updates on the token: one update when start is 1 and none when
    // start is 0.
    for (long start : {0L, 1L}) {
        SCOPED_TRACE(start);
        MdCtx ctx(EVP_MD_CTX_new());
        unsigned char out[64];
        unsigned len = 0;
        setHashType(start);
        clearCalls_();
        ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), md, nullptr), 1);
        setHashType(1 - start);
        ASSERT_EQ(EVP_DigestUpdate(ctx.get(), row.message.data(), row.message.size()), 1);
        ASSERT_EQ(EVP_DigestFinal_ex(ctx.get(), out, &len), 1);
        EXPECT_EQ(hexOf(out, len), row.hex);
        EXPECT_EQ(countCalls("C_DigestUpdate"), start == 1 ? 1u : 0u);
    }
}

// An unfinished token digest ends its operation, so the session can hash
// again.
TEST_F(TokenDigestTest, UnfinishedDigestIsEndedOnCleanup)
{
    const DigestRow &row = kDigestRows[2];
    const EVP_MD *md = EVP_get_digestbynid(row.nid);
    MdCtx ctx(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), md, nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "abandoned", 9), 1);
    clearCalls_();
    // Freeing the context while a token digest is unfinished must issue one C_DigestFinal to end
    // the operation. Afterwards, a new digest on the same session works.
    ctx.reset();
    EXPECT_EQ(countCalls("C_DigestFinal"), 1u);
    EXPECT_FALSE(gToken.active);
    EXPECT_EQ(digest(row.nid, row.message), row.hex);
}

TEST_F(TokenDigestTest, TokenFailuresAreReported)
{
    const DigestRow &row = kDigestRows[1];
    // The next final fails with CKR_DEVICE_REMOVED. The digest returns empty, and the error queue
    // must hold the engine's library code with that value's mapped reason.
    gToken.failNextFinal = CKR_DEVICE_REMOVED;
    ERR_clear_error();
    EXPECT_EQ(digest(row.nid, row.message), "");
    bool found = false;
    for (const ErrorEntry &e : takeAllErrors())
        found |= e.lib == get_ZVGE_lib_error_code()
                 && e.reason == zv_ge_convert_p11_err(CKR_DEVICE_REMOVED);
    EXPECT_TRUE(found);
    // An operation still running on the session refuses a new digest.
    gToken.active = true;
    EXPECT_EQ(digest(row.nid, row.message), "");
    ERR_clear_error();
}

// A result shorter than the digest, though the token says CKR_OK, would
// leave part of the output unwritten: the digest fails.
TEST_F(TokenDigestTest, ShortResultIsAFailure)
{
    for (const DigestRow &row : kDigestRows) {
        SCOPED_TRACE(row.nid);
        // Short by 1 and by 16 bytes, each with CKR_OK. Both must fail with
        // ZVGE_R_DIGEST_TOO_LONG.
        for (CK_ULONG shorter : {CK_ULONG(1), CK_ULONG(16)}) {
            gToken.shortenNextFinal = shorter;
            ERR_clear_error();
            EXPECT_EQ(digest(row.nid, row.message), "") << shorter;
            bool found = false;
            for (const ErrorEntry &e : takeAllErrors())
                found |= e.lib == get_ZVGE_lib_error_code() && e.reason == ZVGE_R_DIGEST_TOO_LONG;
            EXPECT_TRUE(found) << shorter;
        }
        // The shortening is one-shot and the operation was ended, so a normal digest succeeds
        // afterwards.
        EXPECT_EQ(digest(row.nid, row.message), row.hex);
    }
}

// Handing the engine the block it holds already keeps that block.
TEST_F(TokenDigestTest, SettingTheHeldSessionBlockKeepsIt)
{
    zv_ge_session_data *held = nullptr;
    // GET_SESSION writes the engine's current block into held.
    ASSERT_EQ(ENGINE_ctrl(engine_, ZV_GE_CMD_GET_SESSION, 0, &held, nullptr), 1);
    ASSERT_NE(held, nullptr);
    // The held block is handed back. It must still be the engine's block afterwards and must still
    // hash, with one C_DigestInit.
    setSession(held);
    zv_ge_session_data *now = nullptr;
    ASSERT_EQ(ENGINE_ctrl(engine_, ZV_GE_CMD_GET_SESSION, 0, &now, nullptr), 1);
    EXPECT_EQ(now, held);
    const DigestRow &row = kDigestRows[1];
    clearCalls_();
    EXPECT_EQ(digest(row.nid, row.message), row.hex);
    EXPECT_EQ(countCalls("C_DigestInit"), 1u);
}

// A new session block handed over while a digest is open frees the old
// block; the open digest carries on with the session it started on, and the
// next digest uses the new one.
TEST_F(TokenDigestTest, NewSessionBlockDuringAnOpenDigest)
{
    const DigestRow &row = kDigestRows[1];
    const EVP_MD *md = EVP_get_digestbynid(row.nid);
    // A second copy of the function list. The callbacks and gToken are the same, but the new block
    // is built over a different list and uses handle 2.
    CK_FUNCTION_LIST other = functions_;
    MdCtx ctx(EVP_MD_CTX_new());
    unsigned char out[64];
    unsigned len = 0;
    size_t half = row.message.size() / 2;
    clearCalls_();
    ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), md, nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), row.message.data(), half), 1);
    // The block is replaced between the two halves. The open digest must still finish with one
    // C_DigestFinal and give the known answer.
    setSession(zv_ge_session_data_new(&other, 2));
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), row.message.data() + half,
                               row.message.size() - half), 1);
    ASSERT_EQ(EVP_DigestFinal_ex(ctx.get(), out, &len), 1);
    EXPECT_EQ(hexOf(out, len), row.hex);
    EXPECT_EQ(countCalls("C_DigestFinal"), 1u);

    // Released unfinished after another change of block: still safe.
    ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), md, nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "abandoned", 9), 1);
    // With no block held at all, freeing the unfinished context still ends the operation on the
    // session it started on, which the inactive gToken shows.
    setSession(nullptr);
    ctx.reset();
    EXPECT_FALSE(gToken.active);
    setSession(zv_ge_session_data_new(&other, 3));
    EXPECT_EQ(digest(row.nid, row.message), row.hex);
}

TEST_F(TokenDigestTest, NoSessionBlockFailsInit)
{
    // With no block held, digest init must fail with ZVGE_R_NO_SESSION under the engine's library
    // code.
    setSession(nullptr);
    MdCtx ctx(EVP_MD_CTX_new());
    ERR_clear_error();
    EXPECT_NE(EVP_DigestInit_ex(ctx.get(), EVP_get_digestbynid(NID_id_GostR3411_2012_256), nullptr), 1);
    bool found = false;
    for (const ErrorEntry &e : takeAllErrors())
        found |= e.lib == get_ZVGE_lib_error_code() && e.reason == ZVGE_R_NO_SESSION;
    EXPECT_TRUE(found);
}

TEST_F(TokenDigestTest, MicalgNames)
{
    struct Row {
        int nid;
        const char *name;
    } rows[] = {
        {NID_id_GostR3411_2012_256, "gostr3411-2012-256"},
        {NID_id_GostR3411_2012_512, "gostr3411-2012-512"},
    };
    for (const Row &row : rows) {
        // The ctrl is called with a null context. The name it returns is allocated and freed here
        // with OPENSSL_free.
        auto ctrl = EVP_MD_meth_get_ctrl(EVP_get_digestbynid(row.nid));
        ASSERT_NE(ctrl, nullptr);
        char *name = nullptr;
        EXPECT_EQ(ctrl(nullptr, EVP_MD_CTRL_MICALG, 0, &name), 1);
        EXPECT_STREQ(name, row.name);
        OPENSSL_free(name);
    }
    // The 94 digest has no ctrl, so it offers no micalg name.
    EXPECT_EQ(EVP_MD_meth_get_ctrl(EVP_get_digestbynid(NID_id_GostR3411_94)), nullptr);
}

// With hashing switched to the token, the engine's digests run on the
// software token, and the token's own hashing (its digest mechanisms and the
// hash inside its key agreement) never comes back through the engine.
TEST_F(TokenPathsTest, HashingOnTheSoftwareToken)
{
    ENGINE *engine = ENGINE_by_id(ZV_GE_ENGINE_ID);
    ASSERT_NE(engine, nullptr);
    // The engine gets the block of slot 0's own session, so the engine's digests run on the
    // software token itself.
    ASSERT_EQ(ENGINE_ctrl(engine, ZV_GE_CMD_SET_SESSION, 0,
                          PKCS11_get_zv_ge_session_data(slot0()), nullptr), 1);
    ASSERT_EQ(ENGINE_ctrl(engine, ZV_GE_CMD_SET_HASH_TYPE, 1, nullptr, nullptr), 1);

    for (const DigestRow &row : kDigestRows) {
        SCOPED_TRACE(row.nid);
        unsigned char md[64];
        unsigned len = 0;
        clearCalls_();
        ASSERT_EQ(EVP_Digest(row.message.data(), row.message.size(), md, &len,
                             EVP_get_digestbynid(row.nid), nullptr), 1);
        EXPECT_EQ(hexOf(md, len), row.hex);
        // Each digest issues one C_DigestInit with the row's mechanism and gives the known answer.
        auto inits = calls("C_DigestInit");
        ASSERT_EQ(inits.size(), 1u);
        EXPECT_EQ(inits[0].mechanism, row.mechanism);
    }

    const GostSet &set = gostSets()[6];
    EVP_PKEY *pkey = tokenKey(set, "hashing");
    ASSERT_NE(pkey, nullptr);
    Bytes cek = randomBytes(32), out;
    Bytes wrapped = encryptTo(publicCopy(pkey).get(), cek);
    ASSERT_FALSE(wrapped.empty());
    // A key-transport decryption on set 6 runs while hashing is switched to the token, and it must
    // still recover the content key.
    ASSERT_EQ(decryptWith(pkey, wrapped, out), 1) << ERR_error_string(ERR_get_error(), nullptr);
    EXPECT_EQ(out, cek);

    // Hashing and the session block are reset before the engine is released, so later tests start
    // without them.
    EXPECT_EQ(ENGINE_ctrl(engine, ZV_GE_CMD_SET_HASH_TYPE, 0, nullptr, nullptr), 1);
    EXPECT_EQ(ENGINE_ctrl(engine, ZV_GE_CMD_SET_SESSION, 0, nullptr, nullptr), 1);
    ENGINE_free(engine);
}

}  // namespace
}  // namespace p11test
