// Between the script methods and the PKI core: reads the page's options and
// values, calls the core and turns its results into script values.  Every
// script value is read before the core is called (a read on the worker waits
// for the browser thread, which may itself wait for the registry's lock).
#pragma once

#include "FB/variant.h"

#include "pki/PalisorCore.h"

#include <boost/optional.hpp>

#include <string>
#include <vector>

namespace palisor {

// A value of the options object, or the default when the key is absent.
FB::variant getOption(const FB::VariantMap& options, const std::string& key, const bool& defaultValue);

// The option readings of the operations, kept apart so they can be checked
// without a token.
struct KeyPairRequest {
    // Filled from the "id" option, read as colon-separated hex pairs: "0a:ff" gives {0x0a, 0xff},
    // an empty text gives no bytes, and "0g" or "0a-ff" is refused.
    std::vector<unsigned char> keyId;
    // Left at this default when "publicKeyAlgorithm" is absent; 2, 4 and 8 select GOST 2012-256,
    // GOST 2012-512 and RSA, while 3 and 16 are refused.
    Pkcs11DeviceBase::PublicKeyAlgorithm algorithm = Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001;
    // Zero only until keyPairRequest fills it: 512 for GOST 2001 and 2012-256, 1024 for 2012-512,
    // 2048 for RSA, unless "signatureSize" is given; a size below one is refused because it would
    // reach the token as a huge unsigned number.
    int signatureSize = 0;
    // The argument wins over the "paramset" option, which wins over "A"; with RSA and no argument
    // it stays empty even when the option is given, while an argument is kept with any algorithm.
    boost::optional<std::string> paramset;
    // "keyType" becomes "journal" (1 true, 0 false, 2 refused); "needPin" and "needConfirm" are
    // copied only when given; other keys are ignored, so no options give an empty map.
    FlagsMap flags;
};
// Refuses bad values with BadParamsException before any token is touched; a "keyType" that is not
// a number fails earlier with FB::bad_variant_cast.
KeyPairRequest keyPairRequest(const boost::optional<std::string>& paramset, const FB::VariantMap& options);

// Change needs both PINs without "useAdminPin", Init needs both with it set, OnDevice needs
// neither PIN and no admin flag; every other combination is refused.
enum class PinChange { Change, Init, OnDevice };
PinChange pinChange(bool oldGiven, bool newGiven, const FB::VariantMap& options);

// false: list mode, true: events mode.
bool eventsMode(const boost::optional<FB::variant>& options);

// The given keys only, each converted to bool.
FlagsMap givenFlags(const FB::VariantMap& options, std::initializer_list<const char*> keys);
// Every key, absent ones false.
FlagsMap allFlags(const FB::VariantMap& options, std::initializer_list<const char*> keys);

// A boolean options value selects GOST 3411-94 and either a fixed sign tool (true) or none
// (false); a map must carry "hashAlgorithm" (1 or 2), or it is refused.
struct Pkcs10Request {
    // Only subject entries that carry a "value" are kept.
    DnList subject;
    // Only known extension names with a non-empty list are kept, each marked not critical.
    ExtensionsMap extensions;
    // The flag is the criticality and the text is the tool name; the "subjectSignTool" option is
    // kept even when it is an empty string.
    boost::optional<std::pair<bool, std::string>> subjectSignTool;
    Pkcs11DeviceBase::HashType hashType = Pkcs11DeviceBase::HASH_TYPE_GOST3411_94;
    // Keyed by OID, so for a repeated OID the first entry wins; each entry needs "oid", "value"
    // (base64) and "criticality".
    CustomExtensionsMap customExtensions;
};
Pkcs10Request pkcs10Request(const FB::VariantList& subject, const FB::VariantMap& extensions,
                            const FB::variant& options);

class PalisorImpl {
public:
    enum DeviceDataFormat {
        DEVICE_DATA_FORMAT_PLAIN = 0,
        DEVICE_DATA_FORMAT_RAW = 1,
        DEVICE_DATA_FORMAT_KEYPOD2 = 2,
        DEVICE_DATA_FORMAT_XML = 3,
        DEVICE_DATA_FORMAT_SAFETOUCH = 4,
    };

    // The registry may be null as long as only checks that refuse input before the core is reached
    // are hit.
    explicit PalisorImpl(CryptoBase* crypto);

    FB::variant enumerateDevices(const boost::optional<FB::variant>& options);
    // An unknown item, such as 14, is refused before the token is asked.
    FB::variant getDeviceInfo(unsigned long deviceId, unsigned long item);
    std::string getDeviceLabel(unsigned long deviceId);
    std::string getDeviceModel(unsigned long deviceId);
    Pkcs11DeviceBase::DeviceType getDeviceType(unsigned long deviceId);
    void login(unsigned long deviceId, const std::string& pin);
    void logout(unsigned long deviceId);
    void changePin(unsigned long deviceId, const boost::optional<std::string>& oldPin,
                   const boost::optional<std::string>& newPin, const FB::VariantMap& options);
    void unblockUserPin(unsigned long deviceId, const std::string& adminPin);
    void savePin(unsigned long deviceId);
    bool removePin(unsigned long deviceId);
    void formatToken(unsigned long deviceId, const FB::VariantMap& options);

    std::vector<std::string> enumerateKeys(unsigned long deviceId, const std::string& marker);
    std::string getKeyLabel(unsigned long deviceId, const std::string& keyId);
    void setKeyLabel(unsigned long deviceId, const std::string& keyId, const std::string& label);
    FB::variant getKeyInfo(unsigned long deviceId, const std::string& keyId, unsigned long item);
    void deleteKeyPair(unsigned long deviceId, const std::string& keyId);
    std::string generateKeyPair(unsigned long deviceId, boost::optional<std::string> paramset,
                                const std::string& marker, const FB::VariantMap& options);
    std::string importCertificate(unsigned long deviceId, const std::string& certificate, unsigned long category);
    std::vector<std::string> enumerateCertificates(unsigned long deviceId, unsigned long category);
    void deleteCertificate(unsigned long deviceId, const std::string& handle);
    std::string getKeyByCertificate(unsigned long deviceId, const std::string& handle);
    std::string getCertificate(unsigned long deviceId, const std::string& handle);
    FB::variant getCertificateInfo(unsigned long deviceId, const std::string& handle, unsigned long item);
    FB::VariantMap parseCertificate(unsigned long deviceId, const std::string& handle);
    FB::VariantMap parseCertificateFromString(const std::string& certificate);
    FB::variant getJournal(unsigned long deviceId, const std::string& keyId, const FB::VariantMap& options);

    // A data format the method does not accept, such as 3, is refused before the token is asked.
    std::string sign(unsigned long deviceId, const std::string& handle, const std::string& data,
                     unsigned long dataFormat, const FB::VariantMap& options);
    std::string authenticate(unsigned long deviceId, const std::string& handle, const std::string& text);
    bool verify(unsigned long deviceId, const std::string& cms, const FB::VariantMap& options);
    std::string cmsEncrypt(unsigned long deviceId, const std::string& handle, const FB::variant& recipients,
                           const std::string& data, const FB::VariantMap& options);
    std::string cmsDecrypt(unsigned long deviceId, const std::string& keyId, const std::string& cms,
                           const FB::VariantMap& options);
    std::string rawSign(unsigned long deviceId, const std::string& keyId, const std::string& data,
                        const FB::VariantMap& options);
    // A hash type above INT_MAX is refused before it is narrowed to int, so 0x100000001 cannot
    // turn into type 1.
    std::string digest(unsigned long deviceId, unsigned long hashType, const std::string& data,
                       const FB::VariantMap& options);
    std::string derive(unsigned long deviceId, const std::string& keyId, const std::string& publicKey,
                       const FB::VariantMap& options);
    std::string getPublicKeyValue(unsigned long deviceId, const std::string& keyId, const FB::VariantMap& options);
    std::string createPkcs10(unsigned long deviceId, const std::string& keyId, const FB::VariantList& subject,
                             const FB::VariantMap& extensions, const FB::variant& options);

    bool deviceState(unsigned long deviceId) const;

    // Only fields that are filled become keys; each extension becomes a list, except
    // "subjectSignTool", which becomes a single string.
    static FB::VariantMap fillCertFields(const CertFields& fields);

private:
    PalisorCore core;
};

}  // namespace palisor
