// A token in one slot of the registry's slot array, reached through the
// token-library facade.  Its login state is the token's, shared by every
// page of the process; the PIN it remembers for logging in again, and when
// it may present it, are RememberedPin's.
#ifndef PKI_PKCS11_DEVICE_H
#define PKI_PKCS11_DEVICE_H

#include "pki/Pkcs11DeviceBase.h"
#include "pki/RememberedPin.h"

class CryptoBase;
class Libp11Wrapper;
class PinCacheBase;

class Pkcs11Device : public Pkcs11DeviceBase {
public:
    // `earlier`: what the device this one replaces handed over (nothing for
    // a token new in its slot).  A device that takes a login over is logged
    // in at once; any other logs in with the PIN cache's PIN, if the cache
    // holds one for the token.
    Pkcs11Device(CryptoBase* registry, PKCS11_slot_st* slot, Handover earlier = Handover());
    ~Pkcs11Device() override;

    boost::shared_ptr<CertificateBase> certificate(const std::string& handle) override;
    void changePin(const SecretText& oldPin, const SecretText& newPin) override;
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
    std::shared_ptr<SecretText> getPin() const override;
    Bytes getRandom(unsigned long count) override;
    std::string importCertificate(Certificate& certificate) override;
    void initPin(const SecretText& adminPin, const SecretText& userPin) override;
    bool isLoggedIn() const override;
    boost::shared_ptr<PrivateKeyBase> key(const std::string& keyId) override;
    boost::shared_ptr<PrivateKeyBase> key(boost::shared_ptr<CertificateBase> certificate) override;
    std::string label() const override;
    void login(const SecretText& pin) override;
    void logout() override;
    std::string model() const override;
    std::string reader() const override;
    void savePin() override;
    std::string serialNumber() const override;
    void setPin(const SecretText& pin) override;
    PKCS11_slot_st* slot() const override;
    bool removePin() override;
    DeviceType type() const override;
    void unblockUserPin(const SecretText& adminPin) override;
    using Pkcs11DeviceBase::updateState;
    void updateState(bool loggedIn, AutoLogin autoLogin) override;
    void format(const SecretText& adminPin, const SecretText& userPin, const std::string& label) override;
    Bytes journal() override;
    unsigned long formats() const override;
    Mechanisms mechanisms() const override;
    unsigned long speed() const override;
    Features features() const override;
    Pins pins() const override;
    void dropPinIfUnused() override;
    bool isPinCached() override;
    Handover handOver() override;
    bool renewSession() override;

    // Whether the token's session is still usable.
    bool checkSession() const;
    // Brings the token library's lists of the token's keys and certificates
    // up to what the token holds now, once per operation: other processes
    // make and delete objects, and a list must never answer for the token
    // as it was.  updateState starts an operation.
    void refreshLists();
    // `count` random bytes from the token that no key of the token has as id.
    Bytes generateUniqueKeyId(size_t count);
    bool isIdUnique(const Bytes& id);

private:
    const Libp11Wrapper* libp11() const;
    // Administrator login, the operation, administrator logout; the
    // operation's error is the one reported.
    template <typename Operation>
    void asAdministrator(const SecretText& adminPin, Operation operation);
    CryptoBase* m_registry;
    PKCS11_slot_st* m_slot;
    // The PIN cache's answer to IS_PIN_CACHED may end the cache's keeping of
    // the device, also from the const information queries.
    mutable RememberedPin m_remembered;
    mutable bool m_loggedIn;
    bool m_listsRefreshed;
};

#endif
