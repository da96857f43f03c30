// CMS SignedData and EnvelopedData on OpenSSL objects: building, reading
// and writing Base64, verifying with the error decision of the core, and
// encrypting and decrypting.  Nothing here knows devices or the registry;
// the core's operations pick the keys and certificates and call these.
#ifndef PKI_CMS_H
#define PKI_CMS_H

#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/x509.h>

#include "pki/OpensslPtr.h"
#include "pki/Pkcs11DeviceBase.h"

namespace Cms {

typedef std::vector<unsigned char> Bytes;

// A new SignedData, or `cms` (DER, non-empty) with one more signer.  `data`
// is the content, or the precomputed hash when `dataIsHash`; `flags` are
// OpenSSL's CMS flags (CMS_BINARY, CMS_DETACHED, CMS_NOCERTS, and one of
// CMS_NOATTR / CMS_NOSMIMECAP).  `certificates` (may be null) are added as
// well.  Throws BadParamsException, DataLenRangeException,
// NotEnoughMemoryException or OpensslException.
Openssl::CmsPtr sign(X509* signer, EVP_PKEY* key, STACK_OF(X509)* certificates,
                     const Bytes& data, const Bytes& cms, unsigned int flags, const EVP_MD* md,
                     bool dataIsHash);

// DER (i2d_CMS_bio) through OpenSSL's Base64 filter: lines of 64
// characters, each ending in a line feed.
std::string toBase64(CMS_ContentInfo* cms);

// A CMS from Base64 text in lines (OpenSSL's filter in its line mode: the
// text needs line feeds).  OpensslException when nothing can be read.
Openssl::CmsPtr fromBase64(const std::string& text);

// Adds a trusted certificate; an equal one already there is accepted.
void addTrusted(X509_STORE* store, X509* certificate);

// Adds PEM CRLs and, when there is at least one, turns on revocation
// checking of the signer's certificate (X509_V_FLAG_CRL_CHECK).
void addCrls(X509_STORE* store, const std::vector<std::string>& crls);

// CMS_verify with the core's decision: true when it succeeds; false only
// when a signature or content digest does not match; a failure of the token
// or the engine's token paths is OpensslException of its first entry; a
// chain failure throws the exception for its verification error; a missing
// signer certificate is BadParamsException.
bool verify(CMS_ContentInfo* cms, STACK_OF(X509)* certificates, X509_STORE* store, BIO* content,
            unsigned int flags);

// The content cipher for RSA recipients.  BadParamsException for GOST
// 28147-89 and values outside the enumeration.
const EVP_CIPHER* rsaCipher(Pkcs11DeviceBase::CipherAlgorithm cipher);

// EnvelopedData of `data` for the recipients, streamed (BER) and written as
// Base64 lines.
std::string encrypt(STACK_OF(X509)* recipients, const EVP_CIPHER* cipher, const Bytes& data);

// The content of an EnvelopedData, opened with `key`.  BadParamsException
// "Wrong key algorithm" when no key-transport recipient has the key's type;
// OpensslException when there is no key-transport recipient or the key
// opens none.
std::string decrypt(CMS_ContentInfo* cms, EVP_PKEY* key);

} // namespace Cms

#endif // PKI_CMS_H
