// Single owners of OpenSSL objects: std::unique_ptr with the object's free
// function, e.g. Openssl::BioPtr bio(BIO_new(BIO_s_mem()));
#ifndef PKI_OPENSSL_PTR_H
#define PKI_OPENSSL_PTR_H

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace Openssl {

// Calls the free function Free on a non-null pointer.
template <auto Free>
struct Deleter {
    // Templated on the pointee, so one Deleter<Free> serves whatever type Free accepts; Free is a
    // compile-time value, so the deleter holds no state.
    template <typename T>
    void operator()(T* p) const noexcept
    {
        // std::unique_ptr calls its deleter only for a non-null pointer, so Free never gets null
        // from these owners; for BioPtr, BIO_free_all frees the whole chain pushed onto the BIO.
        Free(p);
    }
};

// Memory that OpenSSL allocated (OPENSSL_malloc, i2d_* output, ...).
struct MemoryDeleter {
    // A separate deleter because OPENSSL_free is a macro, not a function whose address Deleter
    // could take; memory OpenSSL allocated goes back through it, not through free or delete.
    // MemoryPtr's unsigned char pointer converts to void* here.
    void operator()(void* p) const noexcept { OPENSSL_free(p); }
};

using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using Asn1OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;
using Asn1StringPtr = std::unique_ptr<ASN1_STRING, Deleter<ASN1_STRING_free>>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;
using EcKeyPtr = std::unique_ptr<EC_KEY, Deleter<EC_KEY_free>>;
using EnginePtr = std::unique_ptr<ENGINE, Deleter<ENGINE_free>>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using RsaPtr = std::unique_ptr<RSA, Deleter<RSA_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509CrlPtr = std::unique_ptr<X509_CRL, Deleter<X509_CRL_free>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using MemoryPtr = std::unique_ptr<unsigned char, MemoryDeleter>;

} // namespace Openssl

#endif // PKI_OPENSSL_PTR_H
