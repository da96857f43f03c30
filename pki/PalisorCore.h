// The PKI operations of one plug-in instance.  Every operation holds the
// device registry's lock for its whole length, brings the token into this
// instance's login state and hands the work to the device, its keys and
// certificates, or OpenSSL.
#ifndef PKI_PALISOR_CORE_H
#define PKI_PALISOR_CORE_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "pki/Certificate.h"
#include "pki/CryptoBase.h"
#include "pki/Exception.h"
#include "pki/Pkcs10RequestBase.h"
#include "pki/Pkcs11Device.h"
#include "pki/PrivateKey.h"
#include "pki/WaitBudget.h"

// Boolean options of one core operation; an absent key takes the default.
typedef std::map<std::string, bool> FlagsMap;
// "adminPin", "newUserPin" and "label" of formatToken.
typedef std::map<std::string, std::string> FormatOptionsMap;
// One map per distinguished-name entry, with the keys "rdn" and "value".
typedef std::vector<std::map<std::string, std::string>> DnList;

struct CertFields {
    DnList issuer;
    DnList subject;
    std::string serialNumber;
    std::string validNotBefore;
    std::string validNotAfter;
    std::map<std::string, std::vector<std::string>> extensions;
    std::string text;
};

struct Journal {
    std::vector<unsigned char> journal;
    std::vector<unsigned char> signature;  // empty when the journal is empty
};

// Script numbers into the device enumerations; anything else throws
// BadParamsException.
Pkcs11DeviceBase::HashType hashTypeFromInt(int value);
Pkcs11DeviceBase::CipherAlgorithm cipherAlgFromInt(int value);

// "%Y-%m-%dT%H:%M:%SZ" of a UTC time.
std::string PosixTimeToUTCString(const boost::posix_time::ptime &time);

// The OpenSSL digest NID for a key type (EVP_PKEY id) and a hash type;
// BadParamsException for a key type or hash type the table does not allow.
int opensslHashAlgorithm(int keyType, Pkcs11DeviceBase::HashType hashType);

// The decimal text of a token's serial number: the serial read as
// hexadecimal (leading white space skipped, digits up to the first other
// character, none at all 0, beyond 64 bits the largest value), written with
// at least 10 digits.
std::string deviceSerialToDecimal(const std::string &serial);

class PalisorCore {
public:
    enum DataFormat {
        DATA_FORMAT_PLAIN = 0,
        DATA_FORMAT_BASE64 = 1,
        DATA_FORMAT_HASH = 2,
    };

    explicit PalisorCore(CryptoBase *crypto);
    PalisorCore(const PalisorCore &) = delete;
    PalisorCore &operator=(const PalisorCore &) = delete;

    // Devices, login and PINs.
    std::vector<unsigned long> enumerateDevices();
    DeviceEventsMap updateDevices();
    template <Pkcs11DeviceBase::DeviceInfo Item, typename T>
    T getDeviceInfo(unsigned long deviceId);
    void login(unsigned long deviceId, const std::string &pin);
    void logout(unsigned long deviceId);
    void changePin(unsigned long deviceId, const std::string &oldPin, const std::string &newPin);
    void changePin(unsigned long deviceId);
    void initPin(unsigned long deviceId, const std::string &adminPin, const std::string &newUserPin);
    void unblockUserPin(unsigned long deviceId, const std::string &adminPin);
    void savePin(unsigned long deviceId);
    bool removePin(unsigned long deviceId);
    void formatToken(unsigned long deviceId, const FormatOptionsMap &options);

    // Keys and certificates.
    std::vector<std::string> enumerateKeys(unsigned long deviceId, const std::string &marker);
    std::string getKeyLabel(unsigned long deviceId, const std::string &keyId);
    void setKeyLabel(unsigned long deviceId, const std::string &keyId, const std::string &label);
    template <PrivateKeyBase::KeyInfo Item, typename T>
    T getKeyInfo(unsigned long deviceId, const std::string &keyId);
    void deleteKeyPair(unsigned long deviceId, const std::string &keyId);
    std::string generateKeyPair(unsigned long deviceId, const boost::optional<std::string> &paramset,
                                const std::string &marker, const std::vector<unsigned char> &keyId,
                                Pkcs11DeviceBase::PublicKeyAlgorithm algorithm, int signatureSize,
                                const FlagsMap &flags);
    std::string importCertificate(unsigned long deviceId, const std::string &certificate,
                                  unsigned long category);
    std::vector<std::string> enumerateCertificates(unsigned long deviceId, unsigned long category);
    void deleteCertificate(unsigned long deviceId, const std::string &certificateHandle);
    std::string getKeyByCertificate(unsigned long deviceId, const std::string &certificateHandle);
    template <CertificateBase::CertificateInfo Item, typename T>
    T getCertificateInfo(unsigned long deviceId, const std::string &certificateHandle);
    std::string getCertificate(unsigned long deviceId, const std::string &certificateHandle);
    Journal journal(unsigned long deviceId, const std::string &keyId);
    CertFields parseCertificate(unsigned long deviceId, const std::string &certificateHandle);
    CertFields parseCertificateFromString(const std::string &certificate);
    CertFields parseCertificate(const boost::shared_ptr<CertificateBase> &certificate);

    // Raw signatures, hashing, key agreement and public-key values.
    std::string rawSign(unsigned long deviceId, const std::string &keyId, const std::string &data,
                        const boost::optional<Pkcs11DeviceBase::HashType> &hashType,
                        const FlagsMap &options);
    std::vector<unsigned char> signHash(PrivateKeyBase *key, const std::vector<unsigned char> &hash,
                                        const boost::optional<Pkcs11DeviceBase::HashType> &hashType);
    std::string derive(unsigned long deviceId, const std::string &keyId, const std::string &publicKey,
                       const std::string &ukm);
    std::vector<unsigned char> derive(PrivateKeyBase *key, const std::vector<unsigned char> &publicKey,
                                      const std::vector<unsigned char> &ukm);
    std::string digest(unsigned long deviceId, unsigned long hashType, const std::string &data,
                       const FlagsMap &options);
    std::string getPublicKeyValue(unsigned long deviceId, const std::string &keyId,
                                  const FlagsMap &options);
    std::vector<unsigned char> getPublicKeyValueInDer(unsigned long deviceId, const std::string &keyId);

    // CMS signatures, verification, encryption and certificate requests
    // (PalisorCoreCms.cpp).
    std::string sign(unsigned long deviceId, const std::string &certificateHandle,
                     const std::vector<std::string> &certificates, const std::string &data,
                     const std::string &cms, const boost::optional<Pkcs11DeviceBase::HashType> &hashType,
                     DataFormat format, const FlagsMap &options);
    std::string authenticate(unsigned long deviceId, const std::string &certificateHandle,
                             const std::string &text);
    bool verify(unsigned long deviceId, const std::string &cms, const std::string &data,
                std::vector<std::string> certificates, std::vector<std::string> caCertificates,
                std::vector<std::string> crls, const FlagsMap &options);
    std::string cmsEncrypt(unsigned long deviceId, const std::string &certificateHandle,
                           const std::vector<std::string> &recipients, const std::string &data,
                           const boost::optional<Pkcs11DeviceBase::CipherAlgorithm> &cipher,
                           const FlagsMap &options);
    std::string cmsDecrypt(unsigned long deviceId, const std::string &keyId, const std::string &cms);
    std::string createPkcs10(unsigned long deviceId, const std::string &keyId, const DnList &subject,
                             const ExtensionsMap &extensions,
                             const boost::optional<std::pair<bool, std::string>> &subjectSignTool,
                             Pkcs11DeviceBase::HashType hashType,
                             const CustomExtensionsMap &customExtensions,
                             const CustomAttributesMap &customAttributes);

    // Whether this instance holds a login mark for a device made since the
    // token's last format (false without an entry).
    bool deviceState(unsigned long deviceId) const;

private:
    // The registry lock of one operation; the error queue is emptied once
    // it is held, so nothing left by an earlier call becomes this
    // operation's error.  While it is held the registry keeps the budget of
    // the operation's waits for other processes: the call's own (`call`,
    // for an operation made of several), or one of its own.
    class RegistryLock {
    public:
        RegistryLock(CryptoBase *crypto, WaitBudget *call);
        ~RegistryLock();
        RegistryLock(const RegistryLock &) = delete;
        RegistryLock &operator=(const RegistryLock &) = delete;

    private:
        CryptoBase *m_crypto;
        WaitBudget m_own;
    };

    // What an operation asks of the token's login before its work.
    enum class Login {
        Any,       // nothing
        Required,  // the user is logged in (NotLoggedInException otherwise)
        Refused,   // the user is not logged in (AlreadyLoggedInException otherwise)
    };
    // Whose PINs an operation brings.  A call that carries PINs the person
    // typed (login, changePin, unblockUserPin, initPin, formatToken) takes
    // them to the token as they are: no remembered PIN is presented before
    // them, and a login mark that lost its login ends without an answer of
    // its own (RememberedPin).
    enum class Pins { Remembered, Typed };

    // One operation's frame: the registry lock, the device looked up in
    // this instance's login state with the login rule, then work(device).
    //
    // Another application may change the token inside the call: delete a
    // key or certificate that the call found (the token then answers that
    // its handle is invalid), or close this process's session (a format, a
    // token state started again).  The call then catches up with the token
    // once (a new session on the same token; the lookup's fresh read of
    // the lists) and runs again from the lookup, so that it answers as if
    // it had started after the change: it acts on what holds the id or
    // handle now, or finds none.
    //
    // `call`: the wait budget of the page's call when the operation is one
    // of several that make it up (generateKeyPair, authenticate).
    template <typename Work>
    auto withDevice(unsigned long deviceId, Login login, const Work &work, Pins pins = Pins::Remembered,
                    WaitBudget *call = nullptr) -> decltype(work(static_cast<Pkcs11DeviceBase *>(nullptr)))
    {
        RegistryLock lock(crypto, call);
        try {
            return work(lookup(deviceId, login, pins));
        } catch (const Exception &failure) {
            if (!caughtUp(deviceId, failure))
                throw;
        }
        return work(lookup(deviceId, login, pins));
    }
    // Whether the failure says the token changed under the call and the
    // device caught up with it.
    bool caughtUp(unsigned long deviceId, const Exception &failure);

    // sign as one of the operations of a page's call (authenticate).
    std::string sign(unsigned long deviceId, const std::string &certificateHandle,
                     const std::vector<std::string> &certificates, const std::string &data,
                     const std::string &cms, const boost::optional<Pkcs11DeviceBase::HashType> &hashType,
                     DataFormat format, const FlagsMap &options, WaitBudget *call);

    // Called with the lock held.
    Pkcs11DeviceBase *deviceById(unsigned long deviceId, Pins pins = Pins::Remembered);
    void checkLoggedState(const Pkcs11DeviceBase *device) const;
    // deviceById and the login rule.
    Pkcs11DeviceBase *lookup(unsigned long deviceId, Login login, Pins pins);
    // Erases this instance's login mark for a device and lets go of the
    // device's PIN that came with it.
    void forgetLogin(unsigned long deviceId);

    CryptoBase *crypto;
    // This instance's login to a device.
    struct LoginMark {
        // The registry's format count for the device at the login: a mark
        // from before the token's last format has ended.
        unsigned long formatCount;
        // The device's stored PIN: holding it keeps the device from dropping
        // it while this instance may need it to log the token in again.
        std::shared_ptr<const SecretText> pin;
    };
    std::map<unsigned long, LoginMark> loggedInDevices;
};

// The items that getDeviceInfo, getKeyInfo and getCertificateInfo serve.
#define PALISOR_DEVICE_INFO_ITEMS(X)                                                  \
    X(TOKEN_INFO_DEVICE_TYPE, Pkcs11DeviceBase::DeviceType)                           \
    X(TOKEN_INFO_IS_LOGGED_IN, bool)                                                  \
    X(TOKEN_INFO_LABEL, std::string)                                                  \
    X(TOKEN_INFO_MODEL, std::string)                                                  \
    X(TOKEN_INFO_SERIAL, std::string)                                                 \
    X(TOKEN_INFO_READER, std::string)                                                 \
    X(TOKEN_INFO_FORMATS, unsigned long)                                              \
    X(TOKEN_INFO_FEATURES, Pkcs11DeviceBase::Features)                                \
    X(TOKEN_INFO_SPEED, unsigned long)                                                \
    X(TOKEN_INFO_SUPPORTED_MECHANISMS, Pkcs11DeviceBase::Mechanisms)                  \
    X(TOKEN_INFO_PINS_INFO, Pkcs11DeviceBase::Pins)

#define PALISOR_DECLARE_DEVICE_INFO(item, T) \
    template <>                              \
    T PalisorCore::getDeviceInfo<Pkcs11DeviceBase::item, T>(unsigned long deviceId);
PALISOR_DEVICE_INFO_ITEMS(PALISOR_DECLARE_DEVICE_INFO)
#undef PALISOR_DECLARE_DEVICE_INFO

template <>
bool PalisorCore::getKeyInfo<PrivateKeyBase::KEY_INFO_NEED_CONFIRM, bool>(unsigned long deviceId,
                                                                        const std::string &keyId);
template <>
Pkcs11DeviceBase::PublicKeyAlgorithm
PalisorCore::getKeyInfo<PrivateKeyBase::KEY_INFO_ALGORITHM, Pkcs11DeviceBase::PublicKeyAlgorithm>(
    unsigned long deviceId, const std::string &keyId);
template <>
std::string PalisorCore::getCertificateInfo<CertificateBase::CERT_INFO_SERIAL_NUMBER, std::string>(
    unsigned long deviceId, const std::string &certificateHandle);

#endif
