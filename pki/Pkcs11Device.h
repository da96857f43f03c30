// A token in one slot of the registry's slot array, reached through the
// token-library facade.  The device logs itself in with the PIN cache's PIN
// for its serial number when it is made.
//
// The stored PIN (the last one that logged the token in) is shared with the
// login marks of the instances that logged in with it, so that it lives as
// long as one of them may need it to log the token in again.  It is wiped
// when the last of them lets go (logout, removePin), when the PIN changes
// (the old value), on a format and when the device is destroyed; only the
// registry's re-enumeration hands it on (takePin) to the new device for the
// same token.  A login that the token takes with another PIN gives the
// device a new stored PIN: the marks holding the old one keep it, and the
// core ends them (the token no longer takes their PIN).
#ifndef PKI_PKCS11_DEVICE_H
#define PKI_PKCS11_DEVICE_H

#include <string_view>

#include "pki/Pkcs11DeviceBase.h"

class CryptoBase;
class Libp11Wrapper;
class PinCacheBase;

class Pkcs11Device : public Pkcs11DeviceBase {
public:
    // `pin`: the stored PIN of the device this one replaces (or null).
    Pkcs11Device(CryptoBase* registry, PKCS11_slot_st* slot, std::shared_ptr<SecretText> pin);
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
    void updateState(bool loggedIn) override;
    void format(const SecretText& adminPin, const SecretText& userPin, const std::string& label) override;
    Bytes journal() override;
    unsigned long formats() const override;
    Mechanisms mechanisms() const override;
    unsigned long speed() const override;
    Features features() const override;
    Pins pins() const override;
    void dropPinIfUnused() override;
    std::shared_ptr<SecretText> takePin() override;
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
    PinCacheBase* pinCache() const;
    // The token's serial number text, empty when the token has none.
    std::string tokenSerial() const;
    // Administrator login, the operation, administrator logout; the
    // operation's error is the one reported.
    template <typename Operation>
    void asAdministrator(const SecretText& adminPin, Operation operation);
    // Reads the token's label and flags into its record again (other
    // applications change them); false, with nothing queued and the record
    // as it was, when the token cannot say.
    bool refreshTokenRecord() const;
    // Whether a remembered PIN (a login mark's, the cache's) may be presented
    // to the token: only while the token reports no failed user-PIN try
    // since its last successful login.  One C_GetTokenInfo.
    bool mayPresentRememberedPin() const;
    // The token refused the stored PIN (or would have been asked it against
    // the rule above): a cached one stops counting as cached and leaves the
    // cache.
    void refusedRememberedPin();
    // Removes the cache's entry for the serial if it still holds the refused
    // PIN.  Never throws.
    void dropFromCache(const std::string& serial, std::string_view refused);
    // Stores the PIN that logged the token in: into the shared PIN, so that
    // the login marks holding it follow, or a new one.
    void storePin(const SecretText& pin);
    // Wipes the stored PIN (for every holder) and forgets it.
    void forgetPin() noexcept;

    CryptoBase* m_registry;
    PKCS11_slot_st* m_slot;
    std::shared_ptr<SecretText> m_pin;
    mutable bool m_loggedIn;
    bool m_pinCached;
    bool m_listsRefreshed;
};

#endif
