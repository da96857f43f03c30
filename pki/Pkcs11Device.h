// A token in one slot of the registry's slot array, reached through the
// token-library facade.  The device logs itself in with the PIN cache's PIN
// for its serial number when it is made.
#ifndef PKI_PKCS11_DEVICE_H
#define PKI_PKCS11_DEVICE_H

#include "pki/Pkcs11DeviceBase.h"

class CryptoBase;
class Libp11Wrapper;
class PinCacheBase;

class Pkcs11Device : public Pkcs11DeviceBase {
public:
    Pkcs11Device(CryptoBase* registry, PKCS11_slot_st* slot,
                 boost::optional<std::string> pin);
    ~Pkcs11Device() override;

    boost::shared_ptr<CertificateBase> certificate(const std::string& handle) override;
    void changePin(const std::string& oldPin, const std::string& newPin) override;
    void changePin() override;
    void deleteCertificate(const std::string& handle) override;
    void deleteKeyPair(const std::string& keyId) override;
    Bytes digest(const void* data, size_t length, HashType hashType, bool hardware) override;
    std::vector<std::string> enumerateCertificates(unsigned long category) override;
    std::vector<std::string> enumerateKeys(const std::string& marker) override;
    std::string generateKeyPair(const boost::optional<std::string>& paramset,
                                const std::string& marker, const Bytes& keyId,
                                PublicKeyAlgorithm algorithm, int signatureSize,
                                const std::map<std::string, bool>& flags) override;
    std::string getPin() const override;
    Bytes getRandom(unsigned long count) override;
    std::string importCertificate(Certificate& certificate) override;
    void initPin(const std::string& adminPin, const std::string& userPin) override;
    bool isLoggedIn() const override;
    boost::shared_ptr<PrivateKeyBase> key(const std::string& keyId) override;
    boost::shared_ptr<PrivateKeyBase> key(boost::shared_ptr<CertificateBase> certificate) override;
    std::string label() const override;
    void login(const std::string& pin) override;
    void logout() override;
    std::string model() const override;
    std::string reader() const override;
    void savePin() override;
    std::string serialNumber() const override;
    void setPin(const std::string& pin) override;
    PKCS11_slot_st* slot() const override;
    bool removePin() override;
    DeviceType type() const override;
    void unblockUserPin(const std::string& adminPin) override;
    void updateState(bool loggedIn) override;
    void format(std::string adminPin, std::string userPin, const std::string& label) override;
    Bytes journal() override;
    unsigned long formats() const override;
    Mechanisms mechanisms() const override;
    unsigned long speed() const override;
    Features features() const override;
    Pins pins() const override;

    // Whether the token's session is still usable.
    bool checkSession() const;
    // `count` random bytes from the token that no key of the token has as id.
    Bytes generateUniqueKeyId(size_t count);
    bool isIdUnique(const Bytes& id);

private:
    const Libp11Wrapper* libp11() const;
    PinCacheBase* pinCache() const;
    // The token's serial number text, empty when the token has none.
    std::string tokenSerial() const;
    // Administrator login, the operation, administrator logout; the
    // operation's error is the one reported.
    template <typename Operation>
    void asAdministrator(const std::string& adminPin, Operation operation);

    CryptoBase* m_registry;
    PKCS11_slot_st* m_slot;
    std::string m_pin;
    mutable bool m_loggedIn;
    bool m_pinCached;
};

#endif
