// A PKCS#10 certificate request being assembled for one token key.
#ifndef PKI_PKCS10_REQUEST_BASE_H
#define PKI_PKCS10_REQUEST_BASE_H

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

class PrivateKeyBase;

// "keyUsage", "extKeyUsage", "certificatePolicies" -> (critical, names or
// OIDs); other keys are ignored.
typedef std::map<std::string, std::pair<bool, std::vector<std::string>>> ExtensionsMap;
// Dotted OID -> (critical, the DER bytes of the extension value).
typedef std::map<std::string, std::pair<bool, std::vector<unsigned char>>> CustomExtensionsMap;
// OID or name -> values, each the DER of an OBJECT IDENTIFIER.
typedef std::map<std::string, std::vector<std::vector<unsigned char>>> CustomAttributesMap;

class Pkcs10RequestBase : private boost::noncopyable {
public:
    enum Encoding { PEM = 0 };

    virtual ~Pkcs10RequestBase() = default;

    // One subject entry: an attribute name (short or long name, dotted OID
    // or a registered name) and its UTF-8 text.
    virtual void addSubjectEntry(const std::string& rdn, const std::string& value) = 0;
    virtual void addKeyUsage(const std::vector<std::string>& usages, bool critical) = 0;
    virtual void addExtKeyUsage(const std::vector<std::string>& usages, bool critical) = 0;
    virtual void addCertificatePolicies(const std::vector<std::string>& policies, bool critical) = 0;
    virtual void setSubjectSignTool(const std::string& tool, bool critical) = 0;
    // `value` becomes the extension value as given (DER).
    virtual void addCustomExtension(const std::string& oid, bool critical,
                                    const std::vector<unsigned char>& value) = 0;
    // Each value is the DER of an OBJECT IDENTIFIER.
    virtual void addCustomAttribute(const std::string& oid,
                                    const std::vector<std::vector<unsigned char>>& values) = 0;
    // Sets subject, public key and extensions, and signs with the key.
    virtual void sign(boost::shared_ptr<PrivateKeyBase> key, int digestNid) = 0;
    virtual std::string encode(Encoding encoding) = 0;
};

#endif // PKI_PKCS10_REQUEST_BASE_H
