// The certificate request of the registry: subject entries with the
// system's length limits, key usage, extended key usage, policies, the
// subject's signing tool, raw extensions and attributes; signed with a
// token key (or any OpenSSL key) and written as PEM.
#ifndef PKI_PKCS10_REQUEST_H
#define PKI_PKCS10_REQUEST_H

#include <map>

#include <openssl/x509.h>

#include "pki/OpensslPtr.h"
#include "pki/Pkcs10RequestBase.h"
#include "pki/Util.h"

class CryptoBase;

class Pkcs10Request : public Pkcs10RequestBase {
public:
    // The registry that made the request; not kept.  OpensslException when
    // OpenSSL cannot make the empty request.
    explicit Pkcs10Request(const CryptoBase* registry);
    ~Pkcs10Request() override;

    void addSubjectEntry(const std::string& rdn, const std::string& value) override;
    void addKeyUsage(const std::vector<std::string>& usages, bool critical) override;
    void addExtKeyUsage(const std::vector<std::string>& usages, bool critical) override;
    void addCertificatePolicies(const std::vector<std::string>& policies, bool critical) override;
    void setSubjectSignTool(const std::string& tool, bool critical) override;
    void addCustomExtension(const std::string& oid, bool critical,
                            const std::vector<unsigned char>& value) override;
    void addCustomAttribute(const std::string& oid,
                            const std::vector<std::vector<unsigned char>>& values) override;
    void sign(boost::shared_ptr<PrivateKeyBase> key, int digestNid) override;
    std::string encode(Encoding encoding) override;

    // Maximum value lengths (by NID) that replace OpenSSL's string table for
    // commonName, organizationName and emailAddress.
    static const std::map<int, long> m_specialObjectLengthsMap;

private:
    // Encodes an extension's value with the extension's OpenSSL method and
    // keeps the extension.
    void addEncodedExtension(int nid, bool critical, void* value);

    Openssl::X509ReqPtr m_request;
    Openssl::X509NamePtr m_subject;
    Openssl::Stack<X509_EXTENSION> m_extensions;
    std::vector<std::unique_ptr<X509_ATTRIBUTE, Openssl::Deleter<X509_ATTRIBUTE_free>>> m_attributes;
};

#endif // PKI_PKCS10_REQUEST_H
