// Keys, certificates and CRLs for the CMS and request tests: the checked-in
// CAs (made by certtool, see data/README), keys made in software through the
// engine, and certificates the CAs issue at test time.
#ifndef PKI_TESTS_CRYPTO_TEST_DATA_H
#define PKI_TESTS_CRYPTO_TEST_DATA_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "pki/Exception.h"
#include "pki/OpensslPtr.h"
#include "engines/gost/zv_gost_engine.h"

namespace pkitest {

typedef std::vector<unsigned char> Bytes;

// The key types of the tests: (EVP_PKEY id, engine parameter set or "").
struct KeyKind {
    const char* name;
    int type;
    const char* paramset;
};

const KeyKind kGost2001{"gost2001", NID_id_GostR3410_2001, "A"};
const KeyKind kGost2012_256{"gost2012_256", NID_id_GostR3410_2012_256, "A"};
const KeyKind kGost2012_512{"gost2012_512", NID_id_GostR3410_2012_512, "A"};
const KeyKind kRsa{"rsa", EVP_PKEY_RSA, ""};

inline std::string dataPath(const std::string& name)
{
    return (std::filesystem::path(__FILE__).parent_path() / "data" / name).string();
}

inline std::string readData(const std::string& name)
{
    std::ifstream in(dataPath(name), std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The engine as OpenSSL's default; made once per process.
inline void useEngine()
{
    static const bool ready = [] {
        zv_ge_init();
        ERR_clear_error();
        return true;
    }();
    (void)ready;
}

inline Openssl::EvpPkeyPtr generateKey(const KeyKind& kind)
{
    useEngine();
    Openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(kind.type, nullptr));
    EVP_PKEY* key = nullptr;
    bool ok = ctx && EVP_PKEY_keygen_init(ctx.get()) > 0;
    if (ok && kind.type == EVP_PKEY_RSA)
        ok = EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) > 0;
    else if (ok)
        ok = EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", kind.paramset) > 0;
    ok = ok && EVP_PKEY_keygen(ctx.get(), &key) > 0;
    EXPECT_TRUE(ok) << kind.name;
    return Openssl::EvpPkeyPtr(key);
}

// The CA of a key kind: the GOST CA for GOST keys, the RSA CA for RSA.
struct Ca {
    Openssl::X509Ptr certificate;
    Openssl::EvpPkeyPtr key;
};

// Keys and CAs kept for the whole test program (RSA generation is slow
// under emulation); freed when the tests end, before OpenSSL's own exit
// handlers run.
struct SharedObjects : ::testing::Environment {
    std::map<std::pair<int, int>, Openssl::EvpPkeyPtr> keys;
    std::map<int, Ca> cas;
    void TearDown() override
    {
        keys.clear();
        cas.clear();
    }
    static SharedObjects& instance()
    {
        static SharedObjects* objects = [] {
            auto* made = new SharedObjects;
            ::testing::AddGlobalTestEnvironment(made);
            return made;
        }();
        return *objects;
    }
};

inline EVP_PKEY* sharedKey(const KeyKind& kind, int index = 0)
{
    auto& key = SharedObjects::instance().keys[{kind.type, index}];
    if (!key)
        key = generateKey(kind);
    return key.get();
}

inline Openssl::EvpPkeyPtr readKey(const std::string& name)
{
    useEngine();
    const std::string text = readData(name);
    Openssl::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    Openssl::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    EXPECT_TRUE(key) << name;
    return key;
}

inline Openssl::X509Ptr readCertificate(const std::string& name)
{
    useEngine();
    const std::string text = readData(name);
    Openssl::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    Openssl::X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    EXPECT_TRUE(certificate) << name;
    return certificate;
}

inline std::string pemOf(X509* certificate)
{
    Openssl::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate);
    char* text = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &text);
    return std::string(text, static_cast<std::size_t>(length));
}

inline const EVP_MD* defaultDigest(EVP_PKEY* key)
{
    int nid = 0;
    if (EVP_PKEY_get_default_digest_nid(key, &nid) <= 0 || nid == NID_undef)
        nid = NID_sha256;
    return EVP_get_digestbyname(OBJ_nid2sn(nid));
}

inline const Ca& caFor(const KeyKind& kind)
{
    const bool rsa = kind.type == EVP_PKEY_RSA;
    Ca& ca = SharedObjects::instance().cas[rsa ? 1 : 0];
    if (!ca.certificate) {
        ca.certificate = readCertificate(rsa ? "rsa-ca.crt" : "gost-ca.crt");
        ca.key = readKey(rsa ? "rsa-ca.key" : "gost-ca.key");
    }
    return ca;
}

// A signing certificate for `key`, issued by `ca`: serial, validity in
// days from now (notBefore, notAfter).
inline Openssl::X509Ptr issue(const Ca& ca, EVP_PKEY* key, long serial, const std::string& cn,
                              long fromDays = -1, long toDays = 3650)
{
    Openssl::X509Ptr certificate(X509_new());
    X509* c = certificate.get();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(c, X509_get_subject_name(ca.certificate.get()));
    X509_gmtime_adj(X509_getm_notBefore(c), fromDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(c), toDays * 86400L);
    X509_set_pubkey(c, key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, ca.certificate.get(), c, nullptr, nullptr, 0);
    if (X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage,
                                                "critical,digitalSignature,keyEncipherment")) {
        X509_add_ext(c, e, -1);
        X509_EXTENSION_free(e);
    }
    EXPECT_GT(X509_sign(c, ca.key.get(), defaultDigest(ca.key.get())), 0);
    ERR_clear_error();
    return certificate;
}

// The code of the family exception that `call` throws, 0 if none; the
// comment, when there is one, goes to *comment.
inline int codeOf(const std::function<void()>& call, std::string* comment = nullptr)
{
    try {
        call();
    } catch (const Exception& e) {
        if (comment != nullptr) {
            const std::string* text = boost::get_error_info<ErrorComment>(e);
            *comment = text != nullptr ? *text : std::string();
        }
        return e.errorCode();
    }
    return 0;
}

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

} // namespace pkitest

#endif // PKI_TESTS_CRYPTO_TEST_DATA_H
