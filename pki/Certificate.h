// A certificate from a page's text (PEM or Base64 of the DER encoding) or
// from a token record; it holds its own copy of the X509.
#ifndef PKI_CERTIFICATE_H
#define PKI_CERTIFICATE_H

#include <array>
#include <memory>

#include "pki/CertificateBase.h"

struct PKCS11_cert_st;

class Certificate : public CertificateBase {
public:
    typedef std::array<unsigned char, 20> HandleType;

    // Throws WrongCertificateCategoryException (category above 3),
    // Base64DecodeException, OpensslException (not a certificate).
    Certificate(std::string text, unsigned long category);
    Certificate(const PKCS11_cert_st* record, unsigned long category);

    // Colon hex of exactly 20 bytes, else BadParamsException.
    static HandleType parseHandle(const std::string& text);
    // An ASN.1 UTCTime or GeneralizedTime as UTC; OpensslException when it
    // is malformed or a field is out of range.
    static boost::posix_time::ptime parseTime(const ASN1_TIME* time);

    void checkCategory(unsigned long category) const;
    DistinguishedName parseDn(X509_NAME* name) const;

    X509* x509() const override;
    X509* x509_dup() override;
    EVP_PKEY* publicKey() const override;
    unsigned long category() const override;
    std::string handle() const override;
    void setId(const Bytes& id) override;
    Bytes getId() const override;
    std::string text() const override;
    DistinguishedName subject() const override;
    DistinguishedName issuer() const override;
    std::string serialNumber(bool hex, const std::string& separator) const override;
    boost::posix_time::ptime validNotBefore() const override;
    boost::posix_time::ptime validNotAfter() const override;
    std::uint32_t keyUsage() const override;
    std::vector<std::string> extKeyUsage() const override;
    std::vector<std::string> policies() const override;
    std::string subjectSignTool() const override;

private:
    std::shared_ptr<X509> m_x509;
    unsigned long m_category;
    Bytes m_id;
    HandleType m_handle;
};

#endif
