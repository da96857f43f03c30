// A token key over a key record of the token library's key cache.  The
// record is not owned and stays valid only until the library drops its
// cache (login, logout, PIN operations, key deletion): use a PrivateKey
// within the operation that looked it up.  Its id is copied and survives.
#ifndef PKI_PRIVATE_KEY_H
#define PKI_PRIVATE_KEY_H

#include <vector>

#include "pki/PrivateKeyBase.h"

class CryptoBase;

class PrivateKey : public PrivateKeyBase {
public:
    // Vendor attribute: the key needs confirmation on the device (one byte).
    static constexpr unsigned long kNeedConfirmAttribute = 0x80002001UL;

    // A null key: BadParamsException.
    PrivateKey(const CryptoBase* registry, PKCS11_key_st* key);

    std::string getLabel() override;
    std::string getId() const override;
    void setLabel(const std::string& label) override;
    EVP_PKEY* getEvpPkey() override;
    PKCS11_key_st* pkcs11Key() const override;
    bool needVisualization() const override;

private:
    const CryptoBase* m_registry;
    PKCS11_key_st* m_key;
    std::vector<unsigned char> m_id;
};

#endif
