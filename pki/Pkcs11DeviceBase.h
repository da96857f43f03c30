// One token in one slot: PINs and login, information, keys, certificates,
// hashing and random numbers on the token, journal and formatting; and the
// enumerations and records that every layer uses to name algorithms, token
// models and information items.
#ifndef PKI_PKCS11_DEVICE_BASE_H
#define PKI_PKCS11_DEVICE_BASE_H

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "pki/Secret.h"

struct PKCS11_slot_st;
class Certificate;
class CertificateBase;
class PrivateKeyBase;

class Pkcs11DeviceBase : private boost::noncopyable {
public:
    typedef std::vector<unsigned char> Bytes;

    enum HashType {
        HASH_TYPE_GOST3411_94 = 1,
        HASH_TYPE_GOST3411_12_256 = 2,
        HASH_TYPE_GOST3411_12_512 = 4,
        HASH_TYPE_MD5 = 8,
        HASH_TYPE_SHA1 = 16,
        HASH_TYPE_SHA256 = 32,
        HASH_TYPE_SHA512 = 64
    };

    enum PublicKeyAlgorithm {
        PUBLIC_KEY_ALGORITHM_GOST3410_2001 = 1,
        PUBLIC_KEY_ALGORITHM_GOST3410_2012_256 = 2,
        PUBLIC_KEY_ALGORITHM_GOST3410_2012_512 = 4,
        PUBLIC_KEY_ALGORITHM_RSA = 8,
        // Key sizes; only in signing masks and publicKeyArray.
        PUBLIC_KEY_ALGORITHM_RSA_512 = 256,
        PUBLIC_KEY_ALGORITHM_RSA_768 = 512,
        PUBLIC_KEY_ALGORITHM_RSA_1024 = 1024,
        PUBLIC_KEY_ALGORITHM_RSA_1280 = 2048,
        PUBLIC_KEY_ALGORITHM_RSA_1536 = 4096,
        PUBLIC_KEY_ALGORITHM_RSA_1792 = 8192,
        PUBLIC_KEY_ALGORITHM_RSA_2048 = 16384
    };

    enum CipherAlgorithm {
        CIPHER_ALGORITHM_DES = 1,
        CIPHER_ALGORITHM_3DES = 2,
        CIPHER_ALGORITHM_AES128 = 4,
        CIPHER_ALGORITHM_AES192 = 8,
        CIPHER_ALGORITHM_AES256 = 16,
        CIPHER_ALGORITHM_GOST28147 = 32
    };

    enum DeviceType {
        TOKEN_TYPE_UNKNOWN = 0,
        TOKEN_TYPE_ZENTOVA_QOR = 1,
        TOKEN_TYPE_ZENTOVA_VIX = 2,
        TOKEN_TYPE_ZENTOVA_KEYPOD_2 = 3,
        TOKEN_TYPE_ZENTOVA_QOR_SC = 4
    };

    enum DeviceInfo {
        TOKEN_INFO_DEVICE_TYPE = 0,
        TOKEN_INFO_IS_LOGGED_IN = 1,
        TOKEN_INFO_IS_PIN_CACHED = 2,
        TOKEN_INFO_LABEL = 3,
        TOKEN_INFO_MODEL = 4,
        TOKEN_INFO_SERIAL = 5,
        TOKEN_INFO_READER = 6,
        TOKEN_INFO_FORMATS = 7,
        TOKEN_INFO_FEATURES = 8,
        TOKEN_INFO_SPEED = 9,
        TOKEN_INFO_ALGORITHMS = 10,
        TOKEN_INFO_SUPPORTED_MECHANISMS = 11,
        TOKEN_INFO_PIN_RETRIES_LEFT = 12,
        TOKEN_INFO_PINS_INFO = 13
    };

    enum BioType { BIO_TYPE_NOT_SUPPORTED = 0, BIO_TYPE_NOT_SPECIFIED = 1 };

    struct Mechanisms {
        unsigned long supportedCiphers;
        unsigned long hardwareCiphers;
        unsigned long supportedHashes;
        unsigned long hardwareHashes;
        unsigned long supportedKeyAlgorithms;
        unsigned long hardwareKeyAlgorithms;
    };

    struct Features {
        bool journal;
        bool pin2;
        bool visualization;
        bool sm;
        bool flashDrive;
        bool rtc;
        bool confirmation;
        bool externalAuth;
        unsigned long bio;
    };

    struct Pins {
        bool isPinCached;
        bool isPinDefault;
        bool isAdminPinDefault;
        bool canUserChangeUserPin;
        bool canAdminChangeUserPin;
        unsigned long retriesLeft;
    };

    // Mask bits in the fixed order the script layer lists them.
    static const std::vector<unsigned long> publicKeyArray;
    static const std::vector<unsigned long> hashArray;
    static const std::vector<unsigned long> cipherArray;

    virtual ~Pkcs11DeviceBase() = default;

    virtual boost::shared_ptr<CertificateBase> certificate(const std::string& handle) = 0;
    // PINs are SecretTexts: made from a text at the caller's side, which
    // refuses a PIN holding a NUL byte before the token is touched.
    virtual void changePin(const SecretText& oldPin, const SecretText& newPin) = 0;
    virtual void changePin() = 0;
    virtual void deleteCertificate(const std::string& handle) = 0;
    virtual void deleteKeyPair(const std::string& keyId) = 0;
    virtual Bytes digest(const void* data, size_t length, HashType hashType,
                         bool hardware) = 0;
    virtual std::vector<std::string> enumerateCertificates(unsigned long category) = 0;
    virtual std::vector<std::string> enumerateKeys(const std::string& marker) = 0;
    virtual std::string generateKeyPair(const boost::optional<std::string>& paramset,
                                        const std::string& marker, const Bytes& keyId,
                                        PublicKeyAlgorithm algorithm, int signatureSize,
                                        const std::map<std::string, bool>& flags) = 0;
    // The stored PIN, shared (null when none is stored).  A login mark keeps
    // a copy of the pointer: the device drops a PIN as unused only when no
    // one else holds it (dropPinIfUnused).
    virtual std::shared_ptr<SecretText> getPin() const = 0;
    virtual Bytes getRandom(unsigned long count) = 0;
    virtual std::string importCertificate(Certificate& certificate) = 0;
    virtual void initPin(const SecretText& adminPin, const SecretText& userPin) = 0;
    virtual bool isLoggedIn() const = 0;
    virtual boost::shared_ptr<PrivateKeyBase> key(const std::string& keyId) = 0;
    virtual boost::shared_ptr<PrivateKeyBase> key(
        boost::shared_ptr<CertificateBase> certificate) = 0;
    virtual std::string label() const = 0;
    virtual void login(const SecretText& pin) = 0;
    virtual void logout() = 0;
    virtual std::string model() const = 0;
    virtual std::string reader() const = 0;
    virtual void savePin() = 0;
    virtual std::string serialNumber() const = 0;
    virtual void setPin(const SecretText& pin) = 0;
    virtual PKCS11_slot_st* slot() const = 0;
    virtual bool removePin() = 0;
    virtual DeviceType type() const = 0;
    virtual void unblockUserPin(const SecretText& adminPin) = 0;
    // Whether bringing the token into the caller's login state may present
    // a remembered PIN (RememberedPin): not before a call that carries the
    // PINs a person typed.
    enum class AutoLogin { Allowed, Withheld };
    // Brings the token into the login state the caller believes in: logged
    // out, or (automatic logins allowed) logged in again with the device's
    // remembered PIN.
    virtual void updateState(bool loggedIn, AutoLogin autoLogin) = 0;
    void updateState(bool loggedIn) { updateState(loggedIn, AutoLogin::Allowed); }
    virtual void format(const SecretText& adminPin, const SecretText& userPin,
                        const std::string& label) = 0;
    virtual Bytes journal() = 0;
    virtual unsigned long formats() const = 0;
    virtual Mechanisms mechanisms() const = 0;
    virtual unsigned long speed() const = 0;
    virtual Features features() const = 0;
    virtual Pins pins() const = 0;
    // Wipes and forgets the stored PIN unless it is cached or someone else
    // holds it (a login mark that may log the token in again).
    virtual void dropPinIfUnused() = 0;
    // One read of the PIN cache: whether it holds a PIN for the token (the
    // PIN cache is the truth: another process may have saved or removed
    // it).  From then on the cache keeps the device logged in for every page
    // only if that PIN is the device's.
    virtual bool isPinCached() = 0;
    // What the device made next for the same token takes over from this
    // one: the stored PIN (forgotten here without being wiped; every other
    // PIN a device holds is wiped when it is destroyed), whether the cache
    // kept the device logged in, and whether the token is logged in.  This
    // device no longer logs the token out: where the token stays in its slot
    // the registry hands its slot record, whose session holds the login, to
    // the new device, which takes the login over without presenting a PIN;
    // anywhere else the record's release ends the login.
    struct Handover {
        std::shared_ptr<SecretText> pin;
        bool keptByCache = false;
        bool loggedIn = false;
    };
    virtual Handover handOver() = 0;
    // The token closed the device's session (another application formatted
    // it, or its state was started again): a new session on the same
    // token, with the user logged out and the lists to be read afresh.
    // False, with nothing changed, when the token in the slot is another
    // one or none.
    virtual bool renewSession() = 0;
};

#endif
