// Token keys on the software token as OpenSSL keys: the GOST R 34.10
// parameter sets a token key may use, key-pair generation on them, software
// copies of public keys and self-signed certificates made on the token.
#ifndef P11_TESTS_TOKEN_KEY_FIXTURE_H
#define P11_TESTS_TOKEN_KEY_FIXTURE_H

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include "softtoken_fixture.h"
#include "zv_gost_engine.h"

namespace p11test {

using Bytes = std::vector<unsigned char>;

struct PkeyFree { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509 *p) const { X509_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// GOST R 34.10 parameter sets with the DER of their OIDs (RFC 4357
// section 10.2, RFC 7836 appendix A) and the key type a token makes on them.
struct GostSet {
    const char *name;
    int nid;                 // curve name of the built key
    CK_KEY_TYPE tokenType;
    int pkeyType;            // engine key type
    Bytes paramset;
    Bytes hashParams;        // empty: the token's default
};

// DER of 1.2.643.2.2.30.1 (GOST R 34.11-94 CryptoPro) and
// 1.2.643.7.1.1.2.2 (GOST R 34.11-2012 256-bit).
inline const Bytes kHash94 = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
inline const Bytes kHash2012 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};

inline Bytes cpSet(unsigned char arc, unsigned char last)
{
    return {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, arc, last};
}
inline Bytes tc26Set512(unsigned char last)
{
    return {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, last};
}

inline const std::vector<GostSet> &gostSets()
{
    static const std::vector<GostSet> sets = {
        {"2001 test", NID_id_GostR3410_2001_TestParamSet, CKK_GOSTR3410,
         NID_id_GostR3410_2001, cpSet(0x23, 0), kHash94},
        {"CryptoPro A", NID_id_GostR3410_2001_CryptoPro_A_ParamSet, CKK_GOSTR3410,
         NID_id_GostR3410_2001, cpSet(0x23, 1), kHash94},
        {"CryptoPro B", NID_id_GostR3410_2001_CryptoPro_B_ParamSet, CKK_GOSTR3410,
         NID_id_GostR3410_2001, cpSet(0x23, 2), kHash94},
        {"CryptoPro C", NID_id_GostR3410_2001_CryptoPro_C_ParamSet, CKK_GOSTR3410,
         NID_id_GostR3410_2001, cpSet(0x23, 3), kHash94},
        {"CryptoPro XchA", NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet, CKK_GOSTR3410,
         NID_id_GostR3410_2001, cpSet(0x24, 0), kHash94},
        {"CryptoPro XchB", NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet, CKK_GOSTR3410,
         NID_id_GostR3410_2001, cpSet(0x24, 1), kHash94},
        {"2012-256 on A", NID_id_GostR3410_2001_CryptoPro_A_ParamSet, CKK_GOSTR3410,
         NID_id_GostR3410_2012_256, cpSet(0x23, 1), kHash2012},
        {"TC26 512 A", NID_id_tc26_gost_3410_2012_512_paramSetA, CKK_ZV_GOSTR3410_512,
         NID_id_GostR3410_2012_512, tc26Set512(1), {}},
        {"TC26 512 B", NID_id_tc26_gost_3410_2012_512_paramSetB, CKK_ZV_GOSTR3410_512,
         NID_id_GostR3410_2012_512, tc26Set512(2), {}},
    };
    return sets;
}

// A logged-in software token with the engine registered.
class TokenKeyTest : public EnumeratedTest {
protected:
    bool loginAtStart() const override { return true; }

    void SetUp() override
    {
        zv_ge_init();
        EnumeratedTest::SetUp();
    }

    // Generates a GOST key pair with the id; the private key record or NULL
    // (a token without the mechanism skips the test).
    PKCS11_KEY *generateGost(const GostSet &set, const std::string &id,
                             unsigned long flags = 0)
    {
        PKCS11_KEYGEN_ATTR attr;
        std::memset(&attr, 0, sizeof(attr));
        attr.keyType = set.tokenType;
        attr.paramset = set.paramset.data();
        attr.paramsetLen = set.paramset.size();
        if (!set.hashParams.empty()) {
            attr.hashParams = set.hashParams.data();
            attr.hashParamsLen = set.hashParams.size();
        }
        attr.id = reinterpret_cast<const unsigned char *>(id.data());
        attr.idLen = id.size();
        attr.flags = flags;
        if (PKCS11_generate_GOST_key(token0(), &attr) != 0) {
            ERR_clear_error();
            return nullptr;
        }
        return PKCS11_find_key_by_id(token0(), attr.id, static_cast<int>(attr.idLen));
    }

    PKCS11_KEY *generateRsa(unsigned bits, const std::string &id)
    {
        PKCS11_KEYGEN_ATTR attr;
        std::memset(&attr, 0, sizeof(attr));
        attr.id = reinterpret_cast<const unsigned char *>(id.data());
        attr.idLen = id.size();
        if (PKCS11_generate_RSA_key(token0(), bits, &attr) != 0)
            return nullptr;
        return PKCS11_find_key_by_id(token0(), attr.id, static_cast<int>(attr.idLen));
    }
};

// A software key holding only the public part of a key.
inline Pkey publicCopy(EVP_PKEY *key)
{
    unsigned char *der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    const unsigned char *p = der;
    EVP_PKEY *copy = len > 0 ? d2i_PUBKEY(nullptr, &p, len) : nullptr;
    OPENSSL_free(der);
    return Pkey(copy);
}

// A self-signed certificate for a key, signed with that key (on the token
// for a token key) with the digest md.
inline Cert selfSigned(EVP_PKEY *key, const EVP_MD *md)
{
    Cert cert(X509_new());
    X509_NAME *name = X509_NAME_new();
    bool ok = cert && name && X509_set_version(cert.get(), 2)
              && ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1)
              && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                            reinterpret_cast<const unsigned char *>("token"),
                                            -1, -1, 0)
              && X509_set_subject_name(cert.get(), name) && X509_set_issuer_name(cert.get(), name)
              && X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0)
              && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400)
              && X509_set_pubkey(cert.get(), key) && X509_sign(cert.get(), key, md) > 0;
    X509_NAME_free(name);
    if (!ok)
        cert.reset();
    return cert;
}

// A certificate read back from DER, as the system reads one from a token:
// its public key is decoded afresh.
inline Cert reparsed(X509 *cert)
{
    unsigned char *der = nullptr;
    int len = i2d_X509(cert, &der);
    const unsigned char *p = der;
    X509 *copy = len > 0 ? d2i_X509(nullptr, &p, len) : nullptr;
    OPENSSL_free(der);
    return Cert(copy);
}

}  // namespace p11test

#endif
