/*
 * Builds, serialises, verifies and opens CMS messages on top of OpenSSL, with local RAII holders
 * and helpers that keep ownership and length limits in one place. Signing starts either from a new
 * SignedData or from parsed DER and then picks one of four ways to produce the signature: raw
 * hash, hash as signed attribute, CMS_final over new content, or a manual digest for a further
 * signer. Verification clears the error queue, runs CMS_verify and turns the queued errors into a
 * boolean or a specific exception. Encryption streams content through a Base64 memory sink, and
 * decryption checks the recipients before calling CMS_decrypt.
 */
#include "pki/Cms.h"

#include <climits>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "engines/gost/err.h"
#include "libp11/src/p11_err.h"
#include "pki/Exception.h"
#include "pki/Util.h"

namespace Cms {

namespace {

// Frees the stack and drops one reference on each certificate, matching the get1 stacks returned
// by CMS_get1_certs.
struct X509StackFree {
    void operator()(STACK_OF(X509)* s) const noexcept { sk_X509_pop_free(s, X509_free); }
};
// Same for CRL stacks from CMS_get1_crls.
struct CrlStackFree {
    void operator()(STACK_OF(X509_CRL)* s) const noexcept { sk_X509_CRL_pop_free(s, X509_CRL_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using CrlStackPtr = std::unique_ptr<STACK_OF(X509_CRL), CrlStackFree>;

// Throws OpensslException from the queue unless ok.
void check(bool ok)
{
    if (!ok)
        BOOST_THROW_EXCEPTION(OpensslException());
}

// Every length handed to OpenSSL as int goes through here, so a buffer above INT_MAX throws
// instead of wrapping to a negative length.
int checkedLength(std::size_t size)
{
    if (size > static_cast<std::size_t>(INT_MAX))
        BOOST_THROW_EXCEPTION(BadParamsException("Data too long"));
    return static_cast<int>(size);
}

// A read-only memory BIO over bytes that outlive it.
Openssl::BioPtr memoryBio(const void* bytes, std::size_t size)
{
    // An empty vector may give a null data pointer; pointing at this byte instead keeps
    // BIO_new_mem_buf from rejecting an empty input.
    static const unsigned char kNothing = 0;
    Openssl::BioPtr bio(BIO_new_mem_buf(size == 0 ? &kNothing : bytes, checkedLength(size)));
    check(bio != nullptr);
    return bio;
}

// A Base64 filter over a writable memory BIO; `memory` is the sink.
Openssl::BioPtr base64Writer(BIO*& memory)
{
    Openssl::BioPtr sink(BIO_new(BIO_s_mem()));
    check(sink != nullptr);
    Openssl::BioPtr filter(BIO_new(BIO_f_base64()));
    check(filter != nullptr);
    memory = sink.get();
    // The sink is released into the filter's chain, so the raw pointer left in `memory` is only
    // usable while the returned filter lives.
    BIO_push(filter.get(), sink.release());
    return filter;
}

std::string memoryContents(BIO* memory)
{
    char* bytes = nullptr;
    const long length = BIO_get_mem_data(memory, &bytes);
    // No data, or a failed query, gives an empty string rather than an exception.
    if (length <= 0 || bytes == nullptr)
        return std::string();
    return std::string(bytes, static_cast<std::size_t>(length));
}

// A buffer for a signature of the key (EVP_PKEY_size bytes, given in size); the
// caller frees it or hands it on.
unsigned char* signatureBuffer(EVP_PKEY* key, std::size_t& size)
{
    // This is the largest signature the key can produce, e.g. 256 for an RSA-2048 key; the signing
    // call then lowers `size` to the actual length.
    const int bytes = EVP_PKEY_size(key);
    if (bytes <= 0)
        BOOST_THROW_EXCEPTION(OpensslException());
    size = static_cast<std::size_t>(bytes);
    auto* signature = static_cast<unsigned char*>(OPENSSL_malloc(size));
    if (signature == nullptr)
        BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
    return signature;
}

// Hands a signature buffer to the signer's signature field.
void setSignature(CMS_SignerInfo* signer, unsigned char* signature, std::size_t length)
{
    // set0 hands the buffer to the signer info, which frees it from then on; the callers'
    // ScopeFail guards free it only if something throws before this.
    ASN1_STRING_set0(CMS_SignerInfo_get0_signature(signer), signature, checkedLength(length));
}

// The signature over a precomputed hash, without signed attributes.
void signHash(CMS_SignerInfo* signer, EVP_PKEY* key, const EVP_MD* md, const Bytes& hash)
{
    // `length` goes in as the buffer size and comes back as the written signature size.
    std::size_t length = 0;
    unsigned char* signature = signatureBuffer(key, length);
    qz::scopeGuard::detail::ScopeFail freeSignature([&] { OPENSSL_free(signature); });
    Openssl::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key, nullptr));
    check(context != nullptr && EVP_PKEY_sign_init(context.get()) > 0
          && EVP_PKEY_CTX_set_signature_md(context.get(), md) > 0
          && EVP_PKEY_sign(context.get(), signature, &length, hash.data(), hash.size()) > 0);
    setSignature(signer, signature, length);
}

// Content type and message digest as signed attributes, then the signature
// over the attributes (which adds the signing time).
void signAttributes(CMS_ContentInfo* cms, CMS_SignerInfo* signer, const unsigned char* digest,
                    std::size_t digestLength)
{
    // With a precomputed hash the hash itself becomes the messageDigest attribute, so the content
    // is never needed; OpenSSL then signs the DER of the attribute set.
    check(CMS_signed_add1_attr_by_NID(signer, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                      CMS_get0_eContentType(cms), -1) > 0
          && CMS_signed_add1_attr_by_NID(signer, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING,
                                         digest, checkedLength(digestLength)) > 0
          && CMS_SignerInfo_sign(signer) > 0);
}

// A further signer of an existing CMS over `content`.
void addSigner(CMS_ContentInfo* cms, CMS_SignerInfo* signer, EVP_PKEY* key, const EVP_MD* md,
               const unsigned char* content, std::size_t length, unsigned int flags)
{
    // The content is hashed here because an existing CMS gets no CMS_final, so nothing else
    // computes the digest for this new signer.
    Openssl::EvpMdCtxPtr digest(EVP_MD_CTX_new());
    check(digest != nullptr && EVP_DigestInit_ex(digest.get(), md, nullptr) > 0
          && EVP_DigestUpdate(digest.get(), content, length) > 0);
    // Without attributes the signature is taken straight over the content digest kept in the
    // context.
    if (flags & CMS_NOATTR) {
        std::size_t size = 0;
        unsigned char* signature = signatureBuffer(key, size);
        qz::scopeGuard::detail::ScopeFail freeSignature([&] { OPENSSL_free(signature); });
        unsigned int signatureLength = 0;
        check(EVP_SignFinal(digest.get(), signature, &signatureLength, key) > 0);
        setSignature(signer, signature, signatureLength);
        return;
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int valueLength = 0;
    check(EVP_DigestFinal_ex(digest.get(), value, &valueLength) > 0);
    signAttributes(cms, signer, value, valueLength);
}

// Whether a certificate equal to `certificate` is stored in the CMS.
bool holdsCertificate(CMS_ContentInfo* cms, X509* certificate)
{
    // Compared by X509_cmp, so a separately loaded copy of the same certificate also counts as
    // held.
    X509StackPtr stored(CMS_get1_certs(cms));
    for (int i = 0; i < sk_X509_num(stored.get()); ++i)
        if (X509_cmp(sk_X509_value(stored.get(), i), certificate) == 0)
            return true;
    return false;
}

// Finds which signer's chain fails and throws its verification error;
// CertificateVerificationException when each passes on its own.
[[noreturn]] void diagnoseChains(CMS_ContentInfo* cms, STACK_OF(X509)* certificates,
                                 X509_STORE* store, unsigned int flags)
{
    // First pass: if any signer lacks its certificate, the given and embedded certificates are
    // matched to signers so each has one to build a chain from.
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    bool allAttached = true;
    for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
        X509* signerCertificate = nullptr;
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, i), nullptr, &signerCertificate,
                                 nullptr, nullptr);
        allAttached = allAttached && signerCertificate != nullptr;
    }
    if (!allAttached)
        CMS_set1_signers_certs(cms, certificates, flags);
    X509StackPtr untrusted(CMS_get1_certs(cms));
    CrlStackPtr crls(CMS_get1_crls(cms));
    // Each signer's chain is built on its own against the store, with the CMS's certificates as
    // untrusted and its CRLs, under the S/MIME signing purpose; the first failure's code goes to
    // processX509Error.
    for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
        X509* signerCertificate = nullptr;
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, i), nullptr, &signerCertificate,
                                 nullptr, nullptr);
        Openssl::X509StoreCtxPtr context(X509_STORE_CTX_new());
        if (!context || !X509_STORE_CTX_init(context.get(), store, signerCertificate, untrusted.get()))
            BOOST_THROW_EXCEPTION(InternalErrorException());
        X509_STORE_CTX_set_default(context.get(), "smime_sign");
        if (crls)
            X509_STORE_CTX_set0_crls(context.get(), crls.get());
        if (X509_verify_cert(context.get()) <= 0) {
            const int error = X509_STORE_CTX_get_error(context.get());
            ERR_clear_error();
            processX509Error(error);
        }
    }
    // Reaching here means every chain passed alone, so only the generic exception can be given.
    ERR_clear_error();
    BOOST_THROW_EXCEPTION(CertificateVerificationException());
}

// A code of zero or below means that library registered no error code; it is skipped so that it
// never matches an entry.
bool isTokenError(unsigned long error)
{
    const int library = ERR_GET_LIB(error);
    const int token = get_libp11_lib_error_code();
    const int engine = get_ZVGE_lib_error_code();
    return (token > 0 && library == token) || (engine > 0 && library == engine);
}

} // namespace

Openssl::CmsPtr sign(X509* signer, EVP_PKEY* key, STACK_OF(X509)* certificates,
                     const Bytes& data, const Bytes& cms, unsigned int flags, const EVP_MD* md,
                     bool dataIsHash)
{
    // With a precomputed hash the size must equal the digest's, e.g. 32 bytes for SHA-256.
    if (dataIsHash && data.size() != static_cast<std::size_t>(EVP_MD_size(md)))
        BOOST_THROW_EXCEPTION(DataLenRangeException());
    Openssl::CmsPtr result;
    const bool existing = !cms.empty();
    if (!existing) {
        result.reset(CMS_ContentInfo_new());
        check(result != nullptr && CMS_SignedData_init(result.get()) > 0);
        // Unless detached is asked for, the content is made embedded in the new SignedData.
        if (!(flags & CMS_DETACHED))
            check(CMS_set_detached(result.get(), 0) > 0);
    } else {
        Openssl::BioPtr der = memoryBio(cms.data(), cms.size());
        result.reset(d2i_CMS_bio(der.get(), nullptr));
        check(result != nullptr);
        const int detached = CMS_is_detached(result.get());
        check(detached >= 0);
        // For an existing CMS non-empty data means detached content; the CMS's state and the
        // CMS_DETACHED flag must both agree, e.g. an attached CMS with empty data and no
        // CMS_DETACHED passes, while a detached CMS with empty data throws.
        const bool wantDetached = !data.empty();
        if ((detached == 1) != wantDetached || ((flags & CMS_DETACHED) != 0) != wantDetached)
            BOOST_THROW_EXCEPTION(
                BadParamsException("Can't add attached signature to detached or vice a versa"));
        // Keeps a second copy of the signer certificate out of the certificate set.
        if (!(flags & CMS_NOCERTS) && holdsCertificate(result.get(), signer))
            flags |= CMS_NOCERTS;
    }

    CMS_SignerInfo* signerInfo = CMS_add1_signer(result.get(), signer, key, md, flags);
    check(signerInfo != nullptr);
    // A null stack adds nothing.
    for (int i = 0; certificates != nullptr && i < sk_X509_num(certificates); ++i)
        check(CMS_add1_cert(result.get(), sk_X509_value(certificates, i)) > 0);

    // Hash mode works for new and existing CMS alike since no content is read.
    if (dataIsHash) {
        if (flags & CMS_NOATTR)
            signHash(signerInfo, key, md, data);
        else
            signAttributes(result.get(), signerInfo, data.data(), data.size());
    } else if (!existing) {
        // For a new CMS, CMS_final reads the content, embeds it unless detached, and signs.
        Openssl::BioPtr content = memoryBio(data.data(), data.size());
        check(CMS_final(result.get(), content.get(), nullptr, flags) > 0);
    } else if (!data.empty()) {
        // An existing detached CMS: the caller supplies the content again.
        addSigner(result.get(), signerInfo, key, md, data.data(), data.size(), flags);
    } else {
        // An existing attached CMS: the new signer is computed over the embedded content.
        ASN1_OCTET_STRING** content = CMS_get0_content(result.get());
        if (content == nullptr || *content == nullptr)
            BOOST_THROW_EXCEPTION(OpensslException());
        addSigner(result.get(), signerInfo, key, md, ASN1_STRING_get0_data(*content),
                  static_cast<std::size_t>(ASN1_STRING_length(*content)), flags);
    }
    return result;
}

std::string toBase64(CMS_ContentInfo* cms)
{
    BIO* memory = nullptr;
    Openssl::BioPtr filter = base64Writer(memory);
    // The flush writes out the last partial Base64 group and line feed; without it the tail would
    // stay in the filter.
    check(i2d_CMS_bio(filter.get(), cms) > 0 && BIO_flush(filter.get()) > 0);
    return memoryContents(memory);
}

Openssl::CmsPtr fromBase64(const std::string& text)
{
    Openssl::BioPtr filter(BIO_new(BIO_f_base64()));
    check(filter != nullptr);
    // Reading through the filter decodes the text held in the memory BIO beneath it.
    BIO_push(filter.get(), memoryBio(text.data(), text.size()).release());
    Openssl::CmsPtr cms(d2i_CMS_bio(filter.get(), nullptr));
    check(cms != nullptr);
    return cms;
}

void addTrusted(X509_STORE* store, X509* certificate)
{
    // The store takes its own reference; an equal certificate already there
    // is no error.
    check(X509_STORE_add_cert(store, certificate) > 0);
}

// Each string is read as one PEM CRL, so only the first CRL in a string is added; any unreadable
// string throws.
void addCrls(X509_STORE* store, const std::vector<std::string>& crls)
{
    for (const std::string& text : crls) {
        Openssl::BioPtr pem = memoryBio(text.data(), text.size());
        Openssl::X509CrlPtr crl(PEM_read_bio_X509_CRL(pem.get(), nullptr, nullptr, nullptr));
        check(crl != nullptr);
        check(X509_STORE_add_crl(store, crl.get()) > 0);
    }
    // With no CRL given the flag stays off, as a CRL check without CRLs would fail every chain.
    if (!crls.empty())
        check(X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK) > 0);
}

bool verify(CMS_ContentInfo* cms, STACK_OF(X509)* certificates, X509_STORE* store, BIO* content,
            unsigned int flags)
{
    // Cleared so the entries collected below come only from this verification.
    ERR_clear_error();
    if (CMS_verify(cms, certificates, store, content, nullptr, flags) > 0) {
        ERR_clear_error();
        return true;
    }
    std::vector<unsigned long> errors;
    for (unsigned long error = ERR_get_error(); error != 0; error = ERR_get_error())
        errors.push_back(error);
    // A token that failed while hashing or signing is that failure, never a
    // mismatch, whatever OpenSSL's CMS queued after it.
    for (unsigned long error : errors)
        if (isTokenError(error))
            BOOST_THROW_EXCEPTION(OpensslException(error));
    // A failure that queued nothing still throws, with code 0.
    if (errors.empty())
        BOOST_THROW_EXCEPTION(OpensslException(0));
    const unsigned long last = errors.back();
    // The last entry is the CMS layer's summary of why verification stopped; anything not matched
    // below is reported by the first entry instead.
    if (ERR_GET_LIB(last) == ERR_LIB_CMS) {
        switch (ERR_GET_REASON(last)) {
        case CMS_R_CONTENT_VERIFY_ERROR:
        case CMS_R_VERIFICATION_FAILURE:
            return false;
        case CMS_R_SIGNER_CERTIFICATE_NOT_FOUND:
            BOOST_THROW_EXCEPTION(BadParamsException("Signer's certificate not found"));
        case CMS_R_CERTIFICATE_VERIFY_ERROR:
            // diagnoseChains does not return, so this case never falls into default.
            diagnoseChains(cms, certificates, store, flags);
        default:
            break;
        }
    }
    BOOST_THROW_EXCEPTION(OpensslException(errors.front()));
}

// Only the listed CBC ciphers map; every other value, GOST included, reaches the default and
// throws.
const EVP_CIPHER* rsaCipher(Pkcs11DeviceBase::CipherAlgorithm cipher)
{
    switch (cipher) {
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_DES:
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_3DES:
        // Both names stand for triple DES: single DES is too weak to offer
        // and OpenSSL 3 no longer provides it by default.
        return EVP_des_ede3_cbc();
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_AES128:
        return EVP_aes_128_cbc();
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_AES192:
        return EVP_aes_192_cbc();
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_AES256:
        return EVP_aes_256_cbc();
    default:
        BOOST_THROW_EXCEPTION(BadParamsException("Wrong cipher algorithm"));
    }
}

std::string encrypt(STACK_OF(X509)* recipients, const EVP_CIPHER* cipher, const Bytes& data)
{
    // CMS_STREAM leaves the content unread in CMS_encrypt; the write below reads it, encrypts it
    // and writes indefinite-length BER, so the content BIO must stay untouched until then.
    const unsigned int flags = CMS_STREAM | CMS_BINARY;
    Openssl::BioPtr content = memoryBio(data.data(), data.size());
    Openssl::CmsPtr cms(CMS_encrypt(recipients, content.get(), cipher, flags));
    check(cms != nullptr);
    BIO* memory = nullptr;
    Openssl::BioPtr filter = base64Writer(memory);
    check(i2d_CMS_bio_stream(filter.get(), cms.get(), content.get(), static_cast<int>(flags)) > 0);
    BIO_flush(filter.get());
    return memoryContents(memory);
}

std::string decrypt(CMS_ContentInfo* cms, EVP_PKEY* key)
{
    STACK_OF(CMS_RecipientInfo)* recipients = CMS_get0_RecipientInfos(cms);
    check(recipients != nullptr);
    const int keyType = EVP_PKEY_id(key);
    bool keyTransport = false;
    bool keyTypeFound = false;
    // Only key-transport recipients count; each is checked whether its key-encryption algorithm's
    // NID equals the key's type, e.g. rsaEncryption against an RSA key.
    for (int i = 0; i < sk_CMS_RecipientInfo_num(recipients); ++i) {
        CMS_RecipientInfo* recipient = sk_CMS_RecipientInfo_value(recipients, i);
        if (CMS_RecipientInfo_type(recipient) != CMS_RECIPINFO_TRANS)
            continue;
        X509_ALGOR* algorithm = nullptr;
        if (CMS_RecipientInfo_ktri_get0_algs(recipient, nullptr, nullptr, &algorithm) <= 0
            || algorithm == nullptr)
            continue;
        keyTransport = true;
        keyTypeFound = keyTypeFound || OBJ_obj2nid(algorithm->algorithm) == keyType;
    }
    if (!keyTransport) {
        // The CMS reason is queued first so the exception built from the queue carries it.
        ERR_raise(ERR_LIB_CMS, CMS_R_NOT_KEY_TRANSPORT);
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    if (!keyTypeFound)
        BOOST_THROW_EXCEPTION(BadParamsException("Wrong key algorithm"));

    Openssl::BioPtr output(BIO_new(BIO_s_mem()));
    check(output != nullptr);
    // Cleared so an exception from the call below carries only its own entries.
    ERR_clear_error();
    // With CMS_DEBUG_DECRYPT a key that opens no recipient fails instead of
    // decrypting under a random key.
    check(CMS_decrypt(cms, key, nullptr, nullptr, output.get(), CMS_DEBUG_DECRYPT) > 0);
    // Recipients of another type tried on the way leave their errors.
    ERR_clear_error();
    // The decrypted content is returned as raw bytes in a string, with nothing appended.
    return memoryContents(output.get());
}

} // namespace Cms
