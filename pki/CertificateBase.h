// One X.509 certificate as the PKI layer sees it.
#ifndef PKI_CERTIFICATE_BASE_H
#define PKI_CERTIFICATE_BASE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

// The name entries in the order of the encoding: (long name, UTF-8 value).
typedef std::vector<std::pair<std::string, std::string>> DistinguishedName;

class CertificateBase : private boost::noncopyable {
public:
    typedef std::vector<unsigned char> Bytes;

    // Items of the core's certificate information query.
    enum CertificateInfo { CERT_INFO_SERIAL_NUMBER = 0 };

    // PKCS#11 certificate categories.
    enum Category {
        CERT_CATEGORY_UNSPEC = 0,
        CERT_CATEGORY_USER = 1,
        CERT_CATEGORY_CA = 2,
        CERT_CATEGORY_OTHER = 3
    };

    virtual ~CertificateBase() = default;

    // Owned by the certificate object.
    virtual X509* x509() const = 0;
    // A copy the caller frees.
    virtual X509* x509_dup() = 0;
    // A new reference the caller frees.
    virtual EVP_PKEY* publicKey() const = 0;
    virtual unsigned long category() const = 0;
    // SHA-1 of the DER encoding in colon hex.
    virtual std::string handle() const = 0;
    virtual void setId(const Bytes& id) = 0;
    virtual Bytes getId() const = 0;
    virtual std::string text() const = 0;
    virtual DistinguishedName subject() const = 0;
    virtual DistinguishedName issuer() const = 0;
    virtual std::string serialNumber(bool hex, const std::string& separator) const = 0;
    virtual boost::posix_time::ptime validNotBefore() const = 0;
    virtual boost::posix_time::ptime validNotAfter() const = 0;
    virtual std::uint32_t keyUsage() const = 0;
    virtual std::vector<std::string> extKeyUsage() const = 0;
    virtual std::vector<std::string> policies() const = 0;
    virtual std::string subjectSignTool() const = 0;
};

#endif
