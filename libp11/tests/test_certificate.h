// Small self-signed certificates for the certificate cache's tests.
#ifndef P11_TESTS_TEST_CERTIFICATE_H
#define P11_TESTS_TEST_CERTIFICATE_H

#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace p11test {

struct X509Deleter {
    void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// A small self-signed certificate with the given common name.
inline X509Ptr makeCert(const char *cn)
{
    // The key is only needed to sign and is freed on every path; the certificate keeps its own
    // reference to the public key through X509_set_pubkey.
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509Ptr cert(X509_new());
    if (key == nullptr || cert == nullptr) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    // Version value 2 is X.509 v3. Validity runs from now for 3600 seconds, and the issuer equals
    // the subject, so the certificate is self-signed.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    int ok = X509_sign(cert.get(), key, EVP_sha256());
    EVP_PKEY_free(key);
    return ok > 0 ? std::move(cert) : nullptr;
}

inline std::vector<unsigned char> der(X509 *x)
{
    unsigned char *p = nullptr;
    // i2d_X509 allocates the buffer itself when p is null; on failure n is not positive and an
    // empty vector is returned.
    int n = i2d_X509(x, &p);
    std::vector<unsigned char> out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return out;
}

}  // namespace p11test

#endif
