// One private key of a token.
#ifndef PKI_PRIVATE_KEY_BASE_H
#define PKI_PRIVATE_KEY_BASE_H

#include <string>

#include <boost/noncopyable.hpp>

#include <openssl/evp.h>

struct PKCS11_key_st;

class PrivateKeyBase : private boost::noncopyable {
public:
    // Items of the core's key information query.
    enum KeyInfo { KEY_INFO_NEED_CONFIRM = 0, KEY_INFO_ALGORITHM = 1 };

    virtual ~PrivateKeyBase() = default;

    virtual std::string getLabel() = 0;
    virtual std::string getId() const = 0;
    virtual void setLabel(const std::string& label) = 0;
    // The token library's OpenSSL key for this key; the caller must not free it.
    virtual EVP_PKEY* getEvpPkey() = 0;
    virtual PKCS11_key_st* pkcs11Key() const = 0;
    // Whether the key needs confirmation on the device.
    virtual bool needVisualization() const = 0;
};

#endif
