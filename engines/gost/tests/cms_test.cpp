// Certificates, requests and CMS through the library API: the same
// operations the command-line interoperability test runs, available in the
// 32-bit build too, and certtool-made fixtures read and verified.
#include <algorithm>
#include <fstream>
#include <sstream>

#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "test_util.h"

using namespace zvtest;

namespace {

// Each deleter calls the matching OpenSSL free function, so the unique_ptr aliases below release
// their objects when they leave scope, including on the early return of a failed ASSERT.
struct X509Free { void operator()(X509 *p) const { X509_free(p); } };
struct ReqFree { void operator()(X509_REQ *p) const { X509_REQ_free(p); } };
struct CmsFree { void operator()(CMS_ContentInfo *p) const { CMS_ContentInfo_free(p); } };
struct BioFree { void operator()(BIO *p) const { BIO_free(p); } };
struct StoreFree { void operator()(X509_STORE *p) const { X509_STORE_free(p); } };
using Cert = std::unique_ptr<X509, X509Free>;
using Req = std::unique_ptr<X509_REQ, ReqFree>;
using Cms = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using Store = std::unique_ptr<X509_STORE, StoreFree>;

// The content every signing and encryption case uses; the certtool fixtures must have been made
// over exactly these bytes, which the fixture test checks against data.txt.
const std::string kData = "GOST interoperability test data\n";

// A memory BIO holding its own copy of s.
Bio memBio(const std::string &s)
{
    Bio bio(BIO_new(BIO_s_mem()));
    // The length is narrowed to int because that is BIO_write's length type; the BIO keeps the
    // bytes, so s may be destroyed afterwards.
    BIO_write(bio.get(), s.data(), static_cast<int>(s.size()));
    return bio;
}

std::string readFile(const std::string &name)
{
    // Files come from the ZVGOST_TEST_DATA directory and are read in binary mode, so line endings
    // stay byte-exact; a file that cannot be opened yields an empty string, and the ASSERTs that
    // parse it then fail.
    std::ifstream in(std::string(ZVGOST_TEST_DATA) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const EVP_MD *keyDigest(EVP_PKEY *k)
{
    // The digest is looked up from the NID that gost_key_default_digest gives for the key's type,
    // so each key type signs with the hash the engine pairs with it.
    return EVP_get_digestbynid(gost_key_default_digest(EVP_PKEY_base_id(k)));
}

Cert selfSigned(EVP_PKEY *k)
{
    Cert c(X509_new());
    // Version value 2 is X.509 v3; serial 1 and the fixed CN suffice because each test makes a
    // fresh certificate.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("zvgost"), -1, -1, 0);
    // Issuer equals subject, so the certificate is its own issuer and can serve as its own trust
    // anchor.
    X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
    // The validity window starts a minute in the past and ends an hour ahead, so a check made
    // right after creation falls inside it.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600);
    // Any failure to set the key or sign gives an empty Cert, which SetUp's ASSERT_TRUE catches.
    if (X509_set_pubkey(c.get(), k) != 1 || X509_sign(c.get(), k, keyDigest(k)) <= 0)
        return Cert();
    return c;
}

Store storeWith(X509 *ca)
{
    Store s(X509_STORE_new());
    // The store takes its own reference to ca, so the caller keeps ownership of the certificate.
    X509_STORE_add_cert(s.get(), ca);
    return s;
}

// Verifies a CMS SignedData (detached when content is given).
int cmsVerify(CMS_ContentInfo *cms, X509 *ca, const std::string *content)
{
    Store store = storeWith(ca);
    // A null input BIO makes CMS_verify use the content embedded in the SignedData, which is the
    // attached case.
    Bio in = content != nullptr ? memBio(*content) : Bio();
    Bio out(BIO_new(BIO_s_mem()));
    // CMS_BINARY keeps the content free of text canonicalisation, so the signed bytes and the
    // compared bytes are identical; the recovered content in out is not used.
    int ok = CMS_verify(cms, nullptr, store.get(), in.get(), out.get(), CMS_BINARY);
    // A failed verification leaves entries on the error queue; clearing it here keeps them out of
    // later tests' error checks.
    ERR_clear_error();
    return ok;
}

struct KeyCase {
    int nid;
    const char *paramset;
};

class ThroughApi : public ::testing::TestWithParam<KeyCase> {
protected:
    void SetUp() override
    {
        // Each test gets a fresh key of the parameterised type and a self-signed certificate for
        // it; a failed ASSERT in SetUp skips the test body.
        key = generateKey(GetParam().nid, GetParam().paramset);
        ASSERT_TRUE(key);
        cert = selfSigned(key.get());
        ASSERT_TRUE(cert);
    }
    Pkey key;
    Cert cert;
};

TEST_P(ThroughApi, RequestAndSelfSignedCertificateVerify)
{
    Req req(X509_REQ_new());
    X509_REQ_set_subject_name(req.get(), X509_get_subject_name(cert.get()));
    ASSERT_EQ(X509_REQ_set_pubkey(req.get(), key.get()), 1);
    // The request is signed with the key's default digest and must verify with the same key.
    ASSERT_GT(X509_REQ_sign(req.get(), key.get(), keyDigest(key.get())), 0);
    EXPECT_EQ(X509_REQ_verify(req.get(), key.get()), 1);

    // Through DER, as another party reads it.
    unsigned char *der = nullptr;
    // i2d_X509 allocates der; the certificate is parsed back so the checks below run on what
    // another party would read.
    int len = i2d_X509(cert.get(), &der);
    const unsigned char *p = der;
    Cert parsed(d2i_X509(nullptr, &p, len));
    OPENSSL_free(der);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(X509_verify(parsed.get(), X509_get0_pubkey(parsed.get())), 1);
    Store store = storeWith(parsed.get());
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store.get(), parsed.get(), nullptr);
    // Chain building uses the parsed certificate as both the target and the only trusted root; on
    // failure the verify error string is printed.
    EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);

    // Another key does not verify it.
    Pkey other = generateKey(GetParam().nid, GetParam().paramset);
    // A second key of the same type and parameter set must not verify the signature; the error
    // entries this leaves are cleared next.
    EXPECT_NE(X509_verify(parsed.get(), other.get()), 1);
    ERR_clear_error();
}

TEST_P(ThroughApi, CmsSignedDataAttachedAndDetached)
{
    for (bool detached : {false, true}) {
        Bio in = memBio(kData);
        // Signer certificate and key, no extra certificates; CMS_DETACHED leaves the content out
        // of the structure, so the verifier must supply it.
        Cms cms(CMS_sign(cert.get(), key.get(), nullptr, in.get(), CMS_BINARY | (detached ? CMS_DETACHED : 0)));
        ASSERT_TRUE(cms) << detached;
        unsigned char *der = nullptr;
        // The SignedData is serialised and parsed back before verifying, so the DER encoding of
        // the GOST signature is exercised too.
        int len = i2d_CMS_ContentInfo(cms.get(), &der);
        const unsigned char *p = der;
        Cms parsed(d2i_CMS_ContentInfo(nullptr, &p, len));
        OPENSSL_free(der);
        ASSERT_TRUE(parsed);
        const std::string other = "other data\n";
        // The detached form is verified against kData, the attached form against its embedded
        // content.
        EXPECT_EQ(cmsVerify(parsed.get(), cert.get(), detached ? &kData : nullptr), 1) << detached;
        if (detached) {
            // A detached signature checked against different content must fail.
            EXPECT_NE(cmsVerify(parsed.get(), cert.get(), &other), 1);
        }
    }
}

TEST_P(ThroughApi, CmsEnvelopedDataRoundTrip)
{
    STACK_OF(X509) *recipients = sk_X509_new_null();
    // The stack holds the fixture's certificate without owning it; sk_X509_free below frees only
    // the stack, and the certificate stays with the fixture.
    sk_X509_push(recipients, cert.get());
    Bio in = memBio(kData);
    // The content is encrypted with the cipher named "gost89", looked up by name through OpenSSL's
    // table.
    Cms cms(CMS_encrypt(recipients, in.get(), EVP_get_cipherbyname("gost89"), CMS_BINARY));
    sk_X509_free(recipients);
    ASSERT_TRUE(cms);
    Bio out(BIO_new(BIO_s_mem()));
    // The certificate picks the recipient entry, and the private key unwraps the content key.
    ASSERT_EQ(CMS_decrypt(cms.get(), key.get(), cert.get(), nullptr, out.get(), CMS_BINARY), 1);
    char *data = nullptr;
    long len = BIO_get_mem_data(out.get(), &data);
    EXPECT_EQ(std::string(data, static_cast<size_t>(len)), kData);

    // Another key: OpenSSL then decrypts with a random key (no padding
    // oracle), so the content must not come out.
    Pkey other = generateKey(GetParam().nid, GetParam().paramset);
    Bio out2(BIO_new(BIO_s_mem()));
    // The return value is ignored; the test only checks that the plaintext does not appear in
    // out2.
    CMS_decrypt(cms.get(), other.get(), cert.get(), nullptr, out2.get(), CMS_BINARY);
    len = BIO_get_mem_data(out2.get(), &data);
    EXPECT_NE(std::string(data, static_cast<size_t>(len)), kData);
    ERR_clear_error();
}

// One case per key type; KeyCaseName builds the test names.
INSTANTIATE_TEST_SUITE_P(KeyTypes, ThroughApi,
                         ::testing::Values(KeyCase{NID_id_GostR3410_2001, "A"},
                                           KeyCase{NID_id_GostR3410_2012_256, "XA"},
                                           KeyCase{NID_id_GostR3410_2012_512, "A"}),
                         KeyCaseName());

// Fixtures made by GnuTLS's certtool (tests/data): a key, its self-signed
// certificate and PKCS#7 signatures of data.txt, attached and detached.
class CerttoolFixture : public ::testing::TestWithParam<const char *> {};

TEST_P(CerttoolFixture, KeysCertificatesAndSignaturesReadAndVerified)
{
    // Fixture files are named after the parameter, for example "certtool-gost12-256.key".
    const std::string base = std::string("certtool-") + GetParam();
    Bio keyBio = memBio(readFile(base + ".key")), certBio = memBio(readFile(base + ".crt"));
    Pkey k(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    Cert c(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(k);
    ASSERT_TRUE(c);
    EXPECT_EQ(X509_verify(c.get(), X509_get0_pubkey(c.get())), 1);
    // The private key must match the public key in the certificate.
    EXPECT_EQ(X509_check_private_key(c.get(), k.get()), 1);
    EXPECT_EQ(readFile("data.txt"), kData);

    for (const char *kind : {".p7s", ".det.p7s"}) {
        Bio p7 = memBio(readFile(base + kind));
        unsigned char *der = nullptr;
        char *name = nullptr;
        long len = 0;
        // The files carry the PEM label "PKCS7"; the DER inside is parsed as a CMS ContentInfo.
        ASSERT_EQ(PEM_bytes_read_bio(&der, &len, &name, "PKCS7", p7.get(), nullptr, nullptr), 1) << kind;
        const unsigned char *p = der;
        Cms cms(d2i_CMS_ContentInfo(nullptr, &p, len));
        OPENSSL_free(der);
        OPENSSL_free(name);
        ASSERT_TRUE(cms) << kind;
        // Only the .det.p7s file lacks its content, so only it is verified with kData supplied.
        bool detached = std::string(kind) == ".det.p7s";
        EXPECT_EQ(cmsVerify(cms.get(), c.get(), detached ? &kData : nullptr), 1) << kind;
    }

    // The engine signs with certtool's key.
    Bio in = memBio(kData);
    // A detached signature made by the engine with the fixture's key must verify against the
    // fixture's own certificate.
    Cms mine(CMS_sign(c.get(), k.get(), nullptr, in.get(), CMS_BINARY | CMS_DETACHED));
    ASSERT_TRUE(mine);
    EXPECT_EQ(cmsVerify(mine.get(), c.get(), &kData), 1);
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, CerttoolFixture, ::testing::Values("gost01", "gost12-256", "gost12-512"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             // Test names may contain only letters, digits and underscores, so
                             // hyphens are removed; "gost12-256" becomes "gost12256".
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

} // namespace
