/*
 * Builds the page's script object: the constructor publishes the version and errorCodes
 * properties, a set of read-only named numbers and one script method per member function of the
 * same name. Each method hands route the matching PalisorImpl member, the optional ok and err
 * callbacks and then its own arguments in their order, and gives back whatever route returns. The
 * instance is kept only weakly, and lockPlugin turns an instance that is gone or whose host has
 * shut down into a script error.
 */
#include "PalisorApi.h"

#include "FB/MethodWrappers.h"

#include <boost/make_shared.hpp>

namespace palisor {

// crypto is null when no setFSPath has built the registry yet; it is passed to m_impl as given.
PalisorApi::PalisorApi(const boost::shared_ptr<Palisor>& plugin, const boost::shared_ptr<FB::BrowserHost>& host,
                       CryptoBase* crypto)
    : FB::JSAPIAuto("<JSAPI-Auto Javascript Object>"),
      m_plugin(plugin),
      m_host(host),
      m_impl(crypto),
      m_errorCodes(boost::make_shared<ErrorCodesApi>(host))
{
    // The getter lambdas capture this, so each read calls this object's version() or errorCodes()
    // again rather than reading a stored value.
    registerProperty("version", FB::PropertyFunctors{[this] { return FB::make_variant(version()); },
                                                     &FB::detail::properties::dummySetter});
    // Each read hands the script a weak reference to the one ErrorCodesApi made in the initializer
    // list, not a new object.
    registerProperty("errorCodes", FB::PropertyFunctors{[this] { return FB::make_variant(errorCodes()); },
                                                        &FB::detail::properties::dummySetter});

    // The third argument marks each constant read-only. The four categories are 0 to 3 and, like
    // CERT_INFO_SERIAL_NUMBER and KEY_INFO_ALGORITHM, are plain int literals, while most constants
    // here are unsigned long.
    registerAttribute("CERT_CATEGORY_UNSPEC", 0, true);
    registerAttribute("CERT_CATEGORY_USER", 1, true);
    registerAttribute("CERT_CATEGORY_CA", 2, true);
    registerAttribute("CERT_CATEGORY_OTHER", 3, true);
    // Shares the value 0 with CERT_CATEGORY_UNSPEC; numbers repeat across groups, so a value alone
    // does not tell which group it belongs to.
    registerAttribute("CERT_INFO_SERIAL_NUMBER", 0, true);
    // The cipher algorithms are the distinct powers of two 1 to 32, one bit each.
    registerAttribute("CIPHER_ALGORITHM_DES", 1UL, true);
    registerAttribute("CIPHER_ALGORITHM_3DES", 2UL, true);
    registerAttribute("CIPHER_ALGORITHM_AES128", 4UL, true);
    registerAttribute("CIPHER_ALGORITHM_AES192", 8UL, true);
    registerAttribute("CIPHER_ALGORITHM_AES256", 16UL, true);
    registerAttribute("CIPHER_ALGORITHM_GOST28147", 32UL, true);
    // The two key types are 0 and 1.
    registerAttribute("KEY_TYPE_COMMON", 0UL, true);
    registerAttribute("KEY_TYPE_JOURNAL", 1UL, true);
    // The token types are taken from Pkcs11DeviceBase's own constants, so the page sees the
    // numbers the device code uses.
    registerAttribute("TOKEN_TYPE_ZENTOVA_QOR", Pkcs11DeviceBase::TOKEN_TYPE_ZENTOVA_QOR, true);
    registerAttribute("TOKEN_TYPE_ZENTOVA_QOR_SC", Pkcs11DeviceBase::TOKEN_TYPE_ZENTOVA_QOR_SC, true);
    registerAttribute("TOKEN_TYPE_ZENTOVA_VIX", Pkcs11DeviceBase::TOKEN_TYPE_ZENTOVA_VIX, true);
    registerAttribute("TOKEN_TYPE_ZENTOVA_KEYPOD_2", Pkcs11DeviceBase::TOKEN_TYPE_ZENTOVA_KEYPOD_2, true);
    registerAttribute("TOKEN_TYPE_UNKNOWN", Pkcs11DeviceBase::TOKEN_TYPE_UNKNOWN, true);
    // The fourteen TOKEN_INFO items are registered out of numeric order; their values cover 0 to
    // 13, each exactly once, so a value of 14 or above keeps a new item distinct.
    registerAttribute("TOKEN_INFO_MODEL", 4UL, true);
    registerAttribute("TOKEN_INFO_READER", 6UL, true);
    registerAttribute("TOKEN_INFO_LABEL", 3UL, true);
    registerAttribute("TOKEN_INFO_DEVICE_TYPE", 0UL, true);
    registerAttribute("TOKEN_INFO_SERIAL", 5UL, true);
    registerAttribute("TOKEN_INFO_IS_PIN_CACHED", 2UL, true);
    registerAttribute("TOKEN_INFO_IS_LOGGED_IN", 1UL, true);
    registerAttribute("TOKEN_INFO_FORMATS", 7UL, true);
    registerAttribute("TOKEN_INFO_ALGORITHMS", 10UL, true);
    registerAttribute("TOKEN_INFO_SUPPORTED_MECHANISMS", 11UL, true);
    registerAttribute("TOKEN_INFO_SPEED", 9UL, true);
    registerAttribute("TOKEN_INFO_FEATURES", 8UL, true);
    registerAttribute("TOKEN_INFO_PIN_RETRIES_LEFT", 12UL, true);
    registerAttribute("TOKEN_INFO_PINS_INFO", 13UL, true);
    // The two BIO types are 0 and 1.
    registerAttribute("BIO_TYPE_NOT_SUPPORTED", 0UL, true);
    registerAttribute("BIO_TYPE_NOT_SPECIFIED", 1UL, true);
    registerAttribute("KEY_INFO_ALGORITHM", 1, true);
    // The data formats come from PalisorCore and the device data formats below from PalisorImpl,
    // so their numbers are set in those classes, not here.
    registerAttribute("DATA_FORMAT_BASE64", PalisorCore::DATA_FORMAT_BASE64, true);
    registerAttribute("DATA_FORMAT_PLAIN", PalisorCore::DATA_FORMAT_PLAIN, true);
    registerAttribute("DATA_FORMAT_HASH", PalisorCore::DATA_FORMAT_HASH, true);
    // The hash types take one bit each, 1 to 64.
    registerAttribute("HASH_TYPE_GOST3411_94", 1UL, true);
    registerAttribute("HASH_TYPE_GOST3411_12_256", 2UL, true);
    registerAttribute("HASH_TYPE_GOST3411_12_512", 4UL, true);
    registerAttribute("HASH_TYPE_MD5", 8UL, true);
    registerAttribute("HASH_TYPE_SHA1", 16UL, true);
    registerAttribute("HASH_TYPE_SHA256", 32UL, true);
    registerAttribute("HASH_TYPE_SHA512", 64UL, true);
    // The first four public-key algorithms take 1, 2, 4 and 8; the RSA sizes take 256 to 16384,
    // bits 8 to 14, leaving 16 to 128 unassigned.
    registerAttribute("PUBLIC_KEY_ALGORITHM_GOST3410_2001", 1UL, true);
    registerAttribute("PUBLIC_KEY_ALGORITHM_GOST3410_2012_256", 2UL, true);
    registerAttribute("PUBLIC_KEY_ALGORITHM_GOST3410_2012_512", 4UL, true);
    registerAttribute("PUBLIC_KEY_ALGORITHM_RSA", 8UL, true);
    registerAttribute("PUBLIC_KEY_ALGORITHM_RSA_512", 256UL, true);
    registerAttribute("PUBLIC_KEY_ALGORITHM_RSA_768", 512UL, true);
    registerAttribute("PUBLIC_KEY_ALGORITHM_RSA_1024", 1024UL, true);
    registerAttribute("PUBLIC_KEY_ALGORITHM_RSA_1280", 2048UL, true);
    registerAttribute("PUBLIC_KEY_ALGORITHM_RSA_1536", 4096UL, true);
    registerAttribute("PUBLIC_KEY_ALGORITHM_RSA_1792", 8192UL, true);
    registerAttribute("PUBLIC_KEY_ALGORITHM_RSA_2048", 16384UL, true);
    registerAttribute("DEVICE_DATA_FORMAT_PLAIN", PalisorImpl::DEVICE_DATA_FORMAT_PLAIN, true);
    registerAttribute("DEVICE_DATA_FORMAT_RAW", PalisorImpl::DEVICE_DATA_FORMAT_RAW, true);
    registerAttribute("DEVICE_DATA_FORMAT_KEYPOD2", PalisorImpl::DEVICE_DATA_FORMAT_KEYPOD2, true);
    registerAttribute("DEVICE_DATA_FORMAT_XML", PalisorImpl::DEVICE_DATA_FORMAT_XML, true);
    registerAttribute("DEVICE_DATA_FORMAT_SAFETOUCH", PalisorImpl::DEVICE_DATA_FORMAT_SAFETOUCH, true);
    // The three enumeration modes are 0, 1 and 2.
    registerAttribute("ENUMERATE_DEVICES_UNDEFINED", 0UL, true);
    registerAttribute("ENUMERATE_DEVICES_LIST", 1UL, true);
    registerAttribute("ENUMERATE_DEVICES_EVENTS", 2UL, true);

    // make_method converts the script's arguments to the member's parameter types; trailing
    // arguments the script leaves out arrive as empty optional values, which is how a call without
    // callbacks reaches the member with ok and err unset.
    registerMethod("authenticate", FB::make_method(this, &PalisorApi::authenticate));
    registerMethod("changePin", FB::make_method(this, &PalisorApi::changePin));
    registerMethod("cmsDecrypt", FB::make_method(this, &PalisorApi::cmsDecrypt));
    registerMethod("cmsEncrypt", FB::make_method(this, &PalisorApi::cmsEncrypt));
    registerMethod("createPkcs10", FB::make_method(this, &PalisorApi::createPkcs10));
    registerMethod("deleteCertificate", FB::make_method(this, &PalisorApi::deleteCertificate));
    registerMethod("deleteKeyPair", FB::make_method(this, &PalisorApi::deleteKeyPair));
    registerMethod("derive", FB::make_method(this, &PalisorApi::derive));
    registerMethod("digest", FB::make_method(this, &PalisorApi::digest));
    registerMethod("enumerateCertificates", FB::make_method(this, &PalisorApi::enumerateCertificates));
    registerMethod("enumerateDevices", FB::make_method(this, &PalisorApi::enumerateDevices));
    registerMethod("enumerateKeys", FB::make_method(this, &PalisorApi::enumerateKeys));
    registerMethod("formatToken", FB::make_method(this, &PalisorApi::formatToken));
    registerMethod("generateKeyPair", FB::make_method(this, &PalisorApi::generateKeyPair));
    registerMethod("getCertificate", FB::make_method(this, &PalisorApi::getCertificate));
    registerMethod("getCertificateInfo", FB::make_method(this, &PalisorApi::getCertificateInfo));
    registerMethod("getDeviceInfo", FB::make_method(this, &PalisorApi::getDeviceInfo));
    registerMethod("getDeviceLabel", FB::make_method(this, &PalisorApi::getDeviceLabel));
    registerMethod("getDeviceModel", FB::make_method(this, &PalisorApi::getDeviceModel));
    registerMethod("getDeviceType", FB::make_method(this, &PalisorApi::getDeviceType));
    registerMethod("getJournal", FB::make_method(this, &PalisorApi::getJournal));
    registerMethod("getKeyByCertificate", FB::make_method(this, &PalisorApi::getKeyByCertificate));
    registerMethod("getKeyLabel", FB::make_method(this, &PalisorApi::getKeyLabel));
    registerMethod("getKeyInfo", FB::make_method(this, &PalisorApi::getKeyInfo));
    registerMethod("getPublicKeyValue", FB::make_method(this, &PalisorApi::getPublicKeyValue));
    registerMethod("importCertificate", FB::make_method(this, &PalisorApi::importCertificate));
    registerMethod("login", FB::make_method(this, &PalisorApi::login));
    registerMethod("logout", FB::make_method(this, &PalisorApi::logout));
    registerMethod("parseCertificate", FB::make_method(this, &PalisorApi::parseCertificate));
    registerMethod("parseCertificateFromString", FB::make_method(this, &PalisorApi::parseCertificateFromString));
    registerMethod("rawSign", FB::make_method(this, &PalisorApi::rawSign));
    registerMethod("removePin", FB::make_method(this, &PalisorApi::removePin));
    registerMethod("savePin", FB::make_method(this, &PalisorApi::savePin));
    registerMethod("setKeyLabel", FB::make_method(this, &PalisorApi::setKeyLabel));
    registerMethod("sign", FB::make_method(this, &PalisorApi::sign));
    registerMethod("unblockUserPin", FB::make_method(this, &PalisorApi::unblockUserPin));
    registerMethod("verify", FB::make_method(this, &PalisorApi::verify));
}

PalisorApi::~PalisorApi() = default;

// The same kVersion text that NP_GetPluginVersion reports to the browser.
std::string PalisorApi::version() { return kVersion; }

boost::weak_ptr<ErrorCodesApi> PalisorApi::errorCodes() { return m_errorCodes; }

PalisorPtr PalisorApi::lockPlugin() const
{
    // The instance is gone from the moment its object left the page, when the
    // framework shuts its host down.  It may be released only later (when the
    // object left inside a read its worker waits for, or while a call under
    // way holds it), and until then it must serve nothing.
    PalisorPtr plugin = m_plugin.lock();
    // A weak pointer that no longer locks and a host already shut down are refused alike;
    // otherwise the returned strong pointer keeps the instance alive for as long as the caller
    // holds it.
    if (!plugin || (m_host && m_host->isShutDown()))
        throw FB::script_error("The plugin is invalid");
    return plugin;
}

// id, handle and text pass to PalisorImpl::authenticate in this order, after ok and err, and the
// text result comes straight back.
std::string PalisorApi::authenticate(unsigned long id, const std::string& handle, const std::string& text,
                                     const OptCallback& ok, const OptCallback& err)
{
    return route(&PalisorImpl::authenticate, ok, err, id, handle, text);
}

// Both PINs are OptText, so either may be missing and reaches PalisorImpl::changePin as an empty
// value; nothing is returned to the script.
void PalisorApi::changePin(unsigned long id, const OptText& oldPin, const OptText& newPin,
                           const FB::VariantMap& options, const OptCallback& ok, const OptCallback& err)
{
    route(&PalisorImpl::changePin, ok, err, id, oldPin, newPin, options);
}

// options arrives already converted to a VariantMap, so a script value that is not an object fails
// before this body runs.
std::string PalisorApi::cmsDecrypt(unsigned long id, const std::string& keyId, const std::string& cms,
                                   const FB::VariantMap& options, const OptCallback& ok, const OptCallback& err)
{
    return route(&PalisorImpl::cmsDecrypt, ok, err, id, keyId, cms, options);
}

// recipients stays an FB::variant, so whatever shape the script gives reaches
// PalisorImpl::cmsEncrypt unconverted.
std::string PalisorApi::cmsEncrypt(unsigned long id, const std::string& handle, const FB::variant& recipients,
                                   const std::string& data, const FB::VariantMap& options, const OptCallback& ok,
                                   const OptCallback& err)
{
    return route(&PalisorImpl::cmsEncrypt, ok, err, id, handle, recipients, data, options);
}

// subject is a script array and extensions a script object; options, unlike in most methods here,
// is a plain variant passed on unconverted.
std::string PalisorApi::createPkcs10(unsigned long id, const std::string& keyId, const FB::VariantList& subject,
                                     const FB::VariantMap& extensions, const FB::variant& options,
                                     const OptCallback& ok, const OptCallback& err)
{
    return route(&PalisorImpl::createPkcs10, ok, err, id, keyId, subject, extensions, options);
}

// The certificate is named by handle; nothing is returned to the script.
void PalisorApi::deleteCertificate(unsigned long id, const std::string& handle, const OptCallback& ok,
                                   const OptCallback& err)
{
    route(&PalisorImpl::deleteCertificate, ok, err, id, handle);
}

// Takes a key id where deleteCertificate takes a handle; this too returns nothing.
void PalisorApi::deleteKeyPair(unsigned long id, const std::string& keyId, const OptCallback& ok,
                               const OptCallback& err)
{
    route(&PalisorImpl::deleteKeyPair, ok, err, id, keyId);
}

// publicKey travels as text beside the key id, and the result comes back as text.
std::string PalisorApi::derive(unsigned long id, const std::string& keyId, const std::string& publicKey,
                               const FB::VariantMap& options, const OptCallback& ok, const OptCallback& err)
{
    return route(&PalisorImpl::derive, ok, err, id, keyId, publicKey, options);
}

// hashType is passed on as given; nothing here checks it against the HASH_TYPE_ values.
std::string PalisorApi::digest(unsigned long id, unsigned long hashType, const std::string& data,
                               const FB::VariantMap& options, const OptCallback& ok, const OptCallback& err)
{
    return route(&PalisorImpl::digest, ok, err, id, hashType, data, options);
}

// category is passed on unchecked, and the list comes back as Texts.
PalisorApi::Texts PalisorApi::enumerateCertificates(unsigned long id, unsigned long category, const OptCallback& ok,
                                                    const OptCallback& err)
{
    return route(&PalisorImpl::enumerateCertificates, ok, err, id, category);
}

// One of the two methods that take no device id; the other is parseCertificateFromString.
FB::variant PalisorApi::enumerateDevices(const boost::optional<FB::variant>& options, const OptCallback& ok,
                                         const OptCallback& err)
{
    // For enumerateDevices(f, g) the script's f lands in options and g in ok with err empty, so f
    // is turned into the success callback and g becomes the error callback.
    if (ok && !err) {
        // enumerateDevices(f, g): the first argument is the success callback,
        // the second the error callback; the options stay the first argument.
        OptCallback success;
        try {
            // With no first argument, success stays a null object pointer; the 1 is the argument
            // position handed to the conversion.
            success = options ? FB::convertArgument<FB::JSObjectPtr>(*options, 1) : FB::JSObjectPtr();
        } catch (const std::exception& e) {
            // A first argument that is not an object goes to the script's second function as
            // failure code 1 with the conversion's message, and the call ends with an empty
            // variant without reaching PalisorImpl.
            sendFailure(*ok, {1, e.what()});
            return FB::variant();
        }
        // options still holds f, so PalisorImpl::enumerateDevices receives the success function as
        // its options as well.
        return route(&PalisorImpl::enumerateDevices, success, ok, options);
    }
    // A call with options and both callbacks, with options alone or with nothing goes through
    // unchanged, so enumerateDevices(f) treats f as the options.
    return route(&PalisorImpl::enumerateDevices, ok, err, options);
}

// marker is passed on as given, and the result is the same Texts list type as
// enumerateCertificates gives.
PalisorApi::Texts PalisorApi::enumerateKeys(unsigned long id, const std::string& marker, const OptCallback& ok,
                                            const OptCallback& err)
{
    return route(&PalisorImpl::enumerateKeys, ok, err, id, marker);
}

// Only the device id and the options go on; nothing is returned to the script.
void PalisorApi::formatToken(unsigned long id, const FB::VariantMap& options, const OptCallback& ok,
                             const OptCallback& err)
{
    route(&PalisorImpl::formatToken, ok, err, id, options);
}

// paramset is optional text and may be missing; marker and options follow it, and the result comes
// back as text.
std::string PalisorApi::generateKeyPair(unsigned long id, const OptText& paramset, const std::string& marker,
                                        const FB::VariantMap& options, const OptCallback& ok, const OptCallback& err)
{
    return route(&PalisorImpl::generateKeyPair, ok, err, id, paramset, marker, options);
}

// The certificate named by handle comes back as text.
std::string PalisorApi::getCertificate(unsigned long id, const std::string& handle, const OptCallback& ok,
                                       const OptCallback& err)
{
    return route(&PalisorImpl::getCertificate, ok, err, id, handle);
}

// item is passed on unchecked, and the result is a variant rather than text.
FB::variant PalisorApi::getCertificateInfo(unsigned long id, const std::string& handle, unsigned long item,
                                           const OptCallback& ok, const OptCallback& err)
{
    return route(&PalisorImpl::getCertificateInfo, ok, err, id, handle, item);
}

// item is passed as given; the TOKEN_INFO_ values published above span 0 to 13, and the result is
// a variant.
FB::variant PalisorApi::getDeviceInfo(unsigned long id, unsigned long item, const OptCallback& ok,
                                      const OptCallback& err)
{
    return route(&PalisorImpl::getDeviceInfo, ok, err, id, item);
}

// Needs only the device id; the label comes back as text.
std::string PalisorApi::getDeviceLabel(unsigned long id, const OptCallback& ok, const OptCallback& err)
{
    return route(&PalisorImpl::getDeviceLabel, ok, err, id);
}

// Needs only the device id; the model comes back as text.
std::string PalisorApi::getDeviceModel(unsigned long id, const OptCallback& ok, const OptCallback& err)
{
    return route(&PalisorImpl::getDeviceModel, ok, err, id);
}

// The result keeps the Pkcs11DeviceBase::DeviceType type, from the class whose TOKEN_TYPE_
// constants are published above.
Pkcs11DeviceBase::DeviceType PalisorApi::getDeviceType(unsigned long id, const OptCallback& ok,
                                                       const OptCallback& err)
{
    return route(&PalisorImpl::getDeviceType, ok, err, id);
}

// keyId and options are passed on as given, and the result comes back as a variant.
FB::variant PalisorApi::getJournal(unsigned long id, const std::string& keyId, const FB::VariantMap& options,
                                   const OptCallback& ok, const OptCallback& err)
{
    return route(&PalisorImpl::getJournal, ok, err, id, keyId, options);
}

// Takes a certificate handle and gives back text; both pass straight through.
std::string PalisorApi::getKeyByCertificate(unsigned long id, const std::string& handle, const OptCallback& ok,
                                            const OptCallback& err)
{
    return route(&PalisorImpl::getKeyByCertificate, ok, err, id, handle);
}

// keyId is passed on as given, and the label comes back as text.
std::string PalisorApi::getKeyLabel(unsigned long id, const std::string& keyId, const OptCallback& ok,
                                    const OptCallback& err)
{
    return route(&PalisorImpl::getKeyLabel, ok, err, id, keyId);
}

// item is passed on unchecked, as in getDeviceInfo, and the result is a variant.
FB::variant PalisorApi::getKeyInfo(unsigned long id, const std::string& keyId, unsigned long item,
                                   const OptCallback& ok, const OptCallback& err)
{
    return route(&PalisorImpl::getKeyInfo, ok, err, id, keyId, item);
}

// keyId and options pass through, and the value comes back as text.
std::string PalisorApi::getPublicKeyValue(unsigned long id, const std::string& keyId, const FB::VariantMap& options,
                                          const OptCallback& ok, const OptCallback& err)
{
    return route(&PalisorImpl::getPublicKeyValue, ok, err, id, keyId, options);
}

// certificate is text and category an unsigned long passed on unchecked; the result is text.
std::string PalisorApi::importCertificate(unsigned long id, const std::string& certificate, unsigned long category,
                                          const OptCallback& ok, const OptCallback& err)
{
    return route(&PalisorImpl::importCertificate, ok, err, id, certificate, category);
}

// pin is required text here, unlike the optional PINs of changePin.
void PalisorApi::login(unsigned long id, const std::string& pin, const OptCallback& ok, const OptCallback& err)
{
    route(&PalisorImpl::login, ok, err, id, pin);
}

// Needs only the device id; nothing is returned to the script.
void PalisorApi::logout(unsigned long id, const OptCallback& ok, const OptCallback& err)
{
    route(&PalisorImpl::logout, ok, err, id);
}

// Gives the same VariantMap result type as parseCertificateFromString, but for a certificate held
// by the device.
FB::VariantMap PalisorApi::parseCertificate(unsigned long id, const std::string& handle, const OptCallback& ok,
                                            const OptCallback& err)
{
    return route(&PalisorImpl::parseCertificate, ok, err, id, handle);
}

// No device id is involved: the certificate comes from the script as text.
FB::VariantMap PalisorApi::parseCertificateFromString(const std::string& certificate, const OptCallback& ok,
                                                      const OptCallback& err)
{
    return route(&PalisorImpl::parseCertificateFromString, ok, err, certificate);
}

// Takes a key id and options, where sign takes a handle and also a data format.
std::string PalisorApi::rawSign(unsigned long id, const std::string& keyId, const std::string& data,
                                const FB::VariantMap& options, const OptCallback& ok, const OptCallback& err)
{
    return route(&PalisorImpl::rawSign, ok, err, id, keyId, data, options);
}

// The bool result from PalisorImpl::removePin comes back through route.
bool PalisorApi::removePin(unsigned long id, const OptCallback& ok, const OptCallback& err)
{
    return route(&PalisorImpl::removePin, ok, err, id);
}

// Needs only the device id; nothing is returned to the script.
void PalisorApi::savePin(unsigned long id, const OptCallback& ok, const OptCallback& err)
{
    route(&PalisorImpl::savePin, ok, err, id);
}

// keyId and label pass on in this order; nothing is returned.
void PalisorApi::setKeyLabel(unsigned long id, const std::string& keyId, const std::string& label,
                             const OptCallback& ok, const OptCallback& err)
{
    route(&PalisorImpl::setKeyLabel, ok, err, id, keyId, label);
}

// dataFormat is passed on as given; the DATA_FORMAT_ values published above come from PalisorCore.
std::string PalisorApi::sign(unsigned long id, const std::string& handle, const std::string& data,
                             unsigned long dataFormat, const FB::VariantMap& options, const OptCallback& ok,
                             const OptCallback& err)
{
    return route(&PalisorImpl::sign, ok, err, id, handle, data, dataFormat, options);
}

// adminPin is required text, passed on with the device id.
void PalisorApi::unblockUserPin(unsigned long id, const std::string& adminPin, const OptCallback& ok,
                                const OptCallback& err)
{
    route(&PalisorImpl::unblockUserPin, ok, err, id, adminPin);
}

// The bool result from PalisorImpl::verify comes back through route; cms and options pass on with
// the device id.
bool PalisorApi::verify(unsigned long id, const std::string& cms, const FB::VariantMap& options,
                        const OptCallback& ok, const OptCallback& err)
{
    return route(&PalisorImpl::verify, ok, err, id, cms, options);
}

}  // namespace palisor
