/*
 * Turns the loosely typed script values of the plug-in's methods (variant maps, lists and numbers)
 * into typed requests for the core, and turns the core's results back into script values. Helpers
 * in the anonymous namespace read single options and build lists and maps. The free functions
 * keyPairRequest, pinChange, eventsMode and pkcs10Request check arguments and throw
 * BadParamsException on bad input. Each PalisorImpl method parses its options with these, makes
 * one call on its core and reshapes the answer; the core is its only state.
 */
#include "PalisorImpl.h"

#include "pki/Base64.h"
#include "pki/Exception.h"
#include "pki/Hex.h"

#include <climits>

namespace palisor {

namespace {

typedef Pkcs11DeviceBase D;

std::vector<std::string> textList(const FB::variant& value) { return value.convert_cast<std::vector<std::string>>(); }

// A missing key gives an empty string, so an absent option and an empty one reach the core the
// same way.
std::string optionText(const FB::VariantMap& options, const char* key)
{
    const auto it = options.find(key);
    return it == options.end() ? std::string() : it->second.convert_cast<std::string>();
}

// A missing key gives an empty list; a present value must convert to a list of strings.
std::vector<std::string> optionList(const FB::VariantMap& options, const char* key)
{
    const auto it = options.find(key);
    return it == options.end() ? std::vector<std::string>() : textList(it->second);
}

// Absent gives none, so the core can tell "not given" from a value; a present number goes through
// hashTypeFromInt.
boost::optional<D::HashType> optionHash(const FB::VariantMap& options, const char* key)
{
    const auto it = options.find(key);
    if (it == options.end())
        return boost::none;
    return hashTypeFromInt(it->second.convert_cast<int>());
}

// Each number becomes its own variant element, keeping the order of the input.
FB::VariantList numbers(const std::vector<unsigned long>& values)
{
    FB::VariantList list;
    for (unsigned long v : values)
        list.emplace_back(v);
    return list;
}

// The values of `all` that pass the test, in order.
template <class Test> FB::VariantList pick(const std::vector<unsigned long>& all, Test test)
{
    FB::VariantList list;
    for (unsigned long v : all)
        if (test(v))
            list.emplace_back(v);
    return list;
}

// Builds three groups, each split into software and hardware lists taken from the core's masks.
// Each hash or cipher value supported at all goes into software, even when the hardware does it
// too, while a key algorithm goes into software only when it is not also done in hardware. So a
// value set in both supported and hardware masks appears in both hash lists but only in the sign
// hardware list.
FB::VariantMap mechanismsObject(const D::Mechanisms& m)
{
    auto softHard = [](FB::VariantList software, FB::VariantList hardware) {
        return FB::VariantMap{{"software", FB::variant(std::move(software))},
                              {"hardware", FB::variant(std::move(hardware))}};
    };
    return FB::VariantMap{
        {"hash", softHard(pick(D::hashArray, [&](unsigned long v) { return (m.supportedHashes & v) != 0; }),
                          pick(D::hashArray, [&](unsigned long v) {
                              return (m.supportedHashes & v) && (m.hardwareHashes & v);
                          }))},
        {"sign", softHard(pick(D::publicKeyArray, [&](unsigned long v) {
                              return (m.supportedKeyAlgorithms & v) && !(m.hardwareKeyAlgorithms & v);
                          }),
                          pick(D::publicKeyArray, [&](unsigned long v) {
                              return (m.supportedKeyAlgorithms & v) && (m.hardwareKeyAlgorithms & v);
                          }))},
        {"cipher", softHard(pick(D::cipherArray, [&](unsigned long v) { return (m.supportedCiphers & v) != 0; }),
                            pick(D::cipherArray, [&](unsigned long v) {
                                return (m.supportedCiphers & v) && (m.hardwareCiphers & v);
                            }))}};
}

// Each distinguished-name entry becomes one map with its key and value pairs copied; entries keep
// the list's order.
FB::VariantList dnObjects(const DnList& list)
{
    FB::VariantList out;
    for (const auto& entry : list) {
        FB::VariantMap item;
        for (const auto& kv : entry)
            item[kv.first] = kv.second;
        out.emplace_back(std::move(item));
    }
    return out;
}

// Fixed subject sign tool text, used by pkcs10Request when the options argument is the boolean
// true.
const char kSubjectSignToolText[] = "\xD0\xA1\xD0\x9A\xD0\x97\xD0\x98 \"\xD0\x97\xD0\x95\xD0\x9D\xD0\xA2\xD0\x9E"
                                    "\xD0\x92\xD0\x90 \xD0\xAF\xD0\x9A\xD0\xA0\"";

}  // namespace

// A present value is returned as stored, without conversion; only a missing key is replaced by the
// default.
FB::variant getOption(const FB::VariantMap& options, const std::string& key, const bool& defaultValue)
{
    const auto it = options.find(key);
    return it == options.end() ? FB::variant(defaultValue) : it->second;
}

// Only keys present in options are put in the map, so the core can apply its own defaults for the
// rest. With options {detached: true} and keys detached and addSignTime, the result is {detached:
// true}.
FlagsMap givenFlags(const FB::VariantMap& options, std::initializer_list<const char*> keys)
{
    FlagsMap flags;
    for (const char* key : keys) {
        const auto it = options.find(key);
        if (it != options.end())
            flags[key] = it->second.convert_cast<bool>();
    }
    return flags;
}

// Every key gets an entry, missing ones as false. With the same example as above the result is
// {detached: true, addSignTime: false}.
FlagsMap allFlags(const FB::VariantMap& options, std::initializer_list<const char*> keys)
{
    FlagsMap flags;
    for (const char* key : keys)
        flags[key] = getOption(options, key, false).convert_cast<bool>();
    return flags;
}

// Reads the known keys from options and ignores any others; the checks throw BadParamsException.
KeyPairRequest keyPairRequest(const boost::optional<std::string>& paramset, const FB::VariantMap& options)
{
    KeyPairRequest request;
    bool sizeGiven = false;
    for (const auto& option : options) {
        const std::string& key = option.first;
        const FB::variant& value = option.second;
        if (key == "id") {
            // The id option is taken as hex text and decoded.
            request.keyId = fromHex(value.convert_cast<std::string>());
        } else if (key == "publicKeyAlgorithm") {
            const unsigned long algorithm = value.convert_cast<unsigned long>();
            // Only the four single-bit values 1, 2, 4 and 8 are accepted, the same values
            // getDeviceInfo lists for TOKEN_INFO_ALGORITHMS.
            if (algorithm != 1 && algorithm != 2 && algorithm != 4 && algorithm != 8)
                BOOST_THROW_EXCEPTION(BadParamsException("Wrong public key algorithm"));
            request.algorithm = static_cast<D::PublicKeyAlgorithm>(algorithm);
        } else if (key == "keyType") {
            const unsigned long type = value.convert_cast<unsigned long>();
            // Only 0 or 1; the journal flag is then always set, false for 0 and true for 1.
            if (type > 1)
                BOOST_THROW_EXCEPTION(BadParamsException("Wrong key type"));
            request.flags["journal"] = type == 1;
        } else if (key == "signatureSize") {
            request.signatureSize = value.convert_cast<int>();
            sizeGiven = true;
        } else if (key == "needPin" || key == "needConfirm") {
            request.flags[key] = value.convert_cast<bool>();
        }
    }
    // A size below one would reach the token as a huge unsigned number.
    if (sizeGiven && request.signatureSize <= 0)
        BOOST_THROW_EXCEPTION(BadParamsException("Wrong signature size"));
    // Default size depends on the algorithm the request holds at this point: GOST 2012-512 gives
    // 1024, RSA gives 2048, and any other algorithm gives 512.
    if (!sizeGiven)
        request.signatureSize = request.algorithm == D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512 ? 1024
                                : request.algorithm == D::PUBLIC_KEY_ALGORITHM_RSA              ? 2048
                                                                                                : 512;
    // A paramset argument takes precedence, and then the paramset option is not read at all.
    request.paramset = paramset;
    // Without an argument, a non-RSA key takes the paramset option or "A" by default; an RSA key
    // is left with no paramset.
    if (!paramset && request.algorithm != D::PUBLIC_KEY_ALGORITHM_RSA) {
        const auto it = options.find("paramset");
        request.paramset = it == options.end() ? std::string("A") : it->second.convert_cast<std::string>();
    }
    return request;
}

// Decides among the three PIN operations from which PINs were given and from the useAdminPin
// option.
PinChange pinChange(bool oldGiven, bool newGiven, const FB::VariantMap& options)
{
    bool useAdminPin = false;
    for (const auto& option : options)
        if (option.first == "useAdminPin")
            useAdminPin = option.second.convert_cast<bool>();
    // Both given: Init with useAdminPin, Change without it.
    if (oldGiven && newGiven)
        return useAdminPin ? PinChange::Init : PinChange::Change;
    // Neither given and no admin PIN means the PIN is entered on the device; one PIN alone, or
    // neither PIN with useAdminPin, falls through to the throw.
    if (!oldGiven && !newGiven && !useAdminPin)
        return PinChange::OnDevice;
    BOOST_THROW_EXCEPTION(BadParamsException("Wrong PIN arguments"));
}

// No options or no mode key gives false. Mode 0 or 1 gives false, mode 2 gives true, and anything
// above 2 throws.
bool eventsMode(const boost::optional<FB::variant>& options)
{
    if (!options)
        return false;
    const FB::VariantMap map = options->convert_cast<FB::VariantMap>();
    const auto it = map.find("mode");
    if (it == map.end())
        return false;
    const unsigned long mode = it->second.convert_cast<unsigned long>();
    if (mode > 2)
        BOOST_THROW_EXCEPTION(BadParamsException("Wrong mode"));
    return mode == 2;
}

Pkcs10Request pkcs10Request(const FB::VariantList& subject, const FB::VariantMap& extensions,
                            const FB::variant& options)
{
    Pkcs10Request request;
    // Only these three extension keys are read; an empty list is dropped, and stored lists are
    // marked non-critical.
    for (const char* key : {"keyUsage", "extKeyUsage", "certificatePolicies"}) {
        const auto it = extensions.find(key);
        if (it == extensions.end())
            continue;
        std::vector<std::string> values = textList(it->second);
        if (!values.empty())
            request.extensions[key] = std::make_pair(false, std::move(values));
    }

    // A boolean options value fixes the hash to GOST R 34.11-94; true also adds the fixed sign
    // tool text.
    if (options.is_of_type<bool>()) {
        request.hashType = D::HASH_TYPE_GOST3411_94;
        if (options.cast<bool>())
            request.subjectSignTool = std::make_pair(false, std::string(kSubjectSignToolText));
    } else {
        // The map form needs hashAlgorithm and throws without it; subjectSignTool and
        // customExtensions are optional.
        const FB::VariantMap map = options.convert_cast<FB::VariantMap>();
        auto it = map.find("subjectSignTool");
        if (it != map.end())
            request.subjectSignTool = std::make_pair(false, it->second.convert_cast<std::string>());
        it = map.find("hashAlgorithm");
        if (it == map.end())
            BOOST_THROW_EXCEPTION(BadParamsException("No hashAlgorithm in options"));
        request.hashType = hashTypeFromInt(it->second.convert_cast<int>());
        it = map.find("customExtensions");
        if (it != map.end()) {
            for (const FB::variant& element : it->second.convert_cast<FB::VariantList>()) {
                const FB::VariantMap ext = element.convert_cast<FB::VariantMap>();
                // Each custom extension needs all three keys, otherwise the whole request is
                // rejected.
                const auto oid = ext.find("oid"), value = ext.find("value"), critical = ext.find("criticality");
                if (oid == ext.end() || value == ext.end() || critical == ext.end())
                    BOOST_THROW_EXCEPTION(BadParamsException("Bad custom extension arguments"));
                const std::string oidText = oid->second.convert_cast<std::string>();
                const bool criticality = critical->second.convert_cast<bool>();
                // The value is Base64 text, decoded into the DER bytes of the extension.
                std::vector<unsigned char> der = Base64::decode(value->second.convert_cast<std::string>());
                request.customExtensions.emplace(oidText, std::make_pair(criticality, std::move(der)));
            }
        }
    }

    // Subject entries missing rdn or value are skipped without error; the rest keep their order.
    for (const FB::variant& element : subject) {
        const FB::VariantMap entry = element.convert_cast<FB::VariantMap>();
        const auto rdn = entry.find("rdn"), value = entry.find("value");
        if (rdn == entry.end() || value == entry.end())
            continue;
        request.subject.push_back({{"rdn", rdn->second.convert_cast<std::string>()},
                                   {"value", value->second.convert_cast<std::string>()}});
    }
    return request;
}

// ---------------------------------------------------------------- PalisorImpl

PalisorImpl::PalisorImpl(CryptoBase* crypto) : core(crypto) {}

// Without events mode this returns the current list of device ids.
FB::variant PalisorImpl::enumerateDevices(const boost::optional<FB::variant>& options)
{
    if (!eventsMode(options))
        return numbers(core.enumerateDevices());
    // Reading through operator[] adds any missing key, so the result always has both lists,
    // possibly empty.
    DeviceEventsMap events = core.updateDevices();
    return FB::VariantMap{{"connected", numbers(events["connected"])},
                          {"disconnected", numbers(events["disconnected"])}};
}

// Maps a numeric item to one core query and shapes the answer for the script.
FB::variant PalisorImpl::getDeviceInfo(unsigned long deviceId, unsigned long item)
{
    switch (item) {
    case D::TOKEN_INFO_DEVICE_TYPE:
        return core.getDeviceInfo<D::TOKEN_INFO_DEVICE_TYPE, D::DeviceType>(deviceId);
    case D::TOKEN_INFO_IS_LOGGED_IN:
        return core.getDeviceInfo<D::TOKEN_INFO_IS_LOGGED_IN, bool>(deviceId);
    case D::TOKEN_INFO_LABEL:
        return core.getDeviceInfo<D::TOKEN_INFO_LABEL, std::string>(deviceId);
    case D::TOKEN_INFO_MODEL:
        return core.getDeviceInfo<D::TOKEN_INFO_MODEL, std::string>(deviceId);
    case D::TOKEN_INFO_SERIAL:
        return core.getDeviceInfo<D::TOKEN_INFO_SERIAL, std::string>(deviceId);
    case D::TOKEN_INFO_READER:
        return core.getDeviceInfo<D::TOKEN_INFO_READER, std::string>(deviceId);
    case D::TOKEN_INFO_SPEED:
        return core.getDeviceInfo<D::TOKEN_INFO_SPEED, unsigned long>(deviceId);
    // Bit n of the mask stands for format n, and only formats from PLAIN to SAFETOUCH are checked.
    // With a mask of 5, bits 0 and 2 are set, so formats 0 and 2 are listed when they lie in that
    // range.
    case D::TOKEN_INFO_FORMATS: {
        const unsigned long mask = core.getDeviceInfo<D::TOKEN_INFO_FORMATS, unsigned long>(deviceId);
        FB::VariantList formats;
        for (unsigned long n = DEVICE_DATA_FORMAT_PLAIN; n <= DEVICE_DATA_FORMAT_SAFETOUCH; ++n)
            if (mask & (1UL << n))
                formats.emplace_back(n);
        return formats;
    }
    case D::TOKEN_INFO_FEATURES: {
        const D::Features f = core.getDeviceInfo<D::TOKEN_INFO_FEATURES, D::Features>(deviceId);
        return FB::VariantMap{{"journal", f.journal}, {"pin2", f.pin2},
                              {"visualization", f.visualization}, {"sm", f.sm},
                              {"flashDrive", f.flashDrive}, {"rtc", f.rtc},
                              {"confirmation", f.confirmation}, {"externalAuth", f.externalAuth},
                              {"bio", f.bio}};
    }
    // These three items share one core query; the two scalar items return one field of it.
    case D::TOKEN_INFO_IS_PIN_CACHED:
    case D::TOKEN_INFO_PIN_RETRIES_LEFT:
    case D::TOKEN_INFO_PINS_INFO: {
        const D::Pins p = core.getDeviceInfo<D::TOKEN_INFO_PINS_INFO, D::Pins>(deviceId);
        if (item == D::TOKEN_INFO_IS_PIN_CACHED)
            return p.isPinCached;
        if (item == D::TOKEN_INFO_PIN_RETRIES_LEFT)
            return p.retriesLeft;
        return FB::VariantMap{{"isPinCached", p.isPinCached}, {"isPinDefault", p.isPinDefault},
                              {"isAdminPinDefault", p.isAdminPinDefault},
                              {"canUserChangeUserPin", p.canUserChangeUserPin},
                              {"canAdminChangeUserPin", p.canAdminChangeUserPin},
                              {"retriesLeft", p.retriesLeft}};
    }
    // Both items share one query; ALGORITHMS lists the single-bit key algorithm values present in
    // supportedKeyAlgorithms.
    case D::TOKEN_INFO_ALGORITHMS:
    case D::TOKEN_INFO_SUPPORTED_MECHANISMS: {
        const D::Mechanisms m = core.getDeviceInfo<D::TOKEN_INFO_SUPPORTED_MECHANISMS, D::Mechanisms>(deviceId);
        if (item == D::TOKEN_INFO_ALGORITHMS)
            return pick({1, 2, 4, 8}, [&](unsigned long v) { return (m.supportedKeyAlgorithms & v) != 0; });
        return mechanismsObject(m);
    }
    // Any other item number throws.
    default:
        BOOST_THROW_EXCEPTION(BadParamsException("Wrong device information item"));
    }
}

// Same query as the TOKEN_INFO_LABEL item of getDeviceInfo, returned as a plain string.
std::string PalisorImpl::getDeviceLabel(unsigned long deviceId)
{
    return core.getDeviceInfo<D::TOKEN_INFO_LABEL, std::string>(deviceId);
}

std::string PalisorImpl::getDeviceModel(unsigned long deviceId)
{
    return core.getDeviceInfo<D::TOKEN_INFO_MODEL, std::string>(deviceId);
}

D::DeviceType PalisorImpl::getDeviceType(unsigned long deviceId)
{
    return core.getDeviceInfo<D::TOKEN_INFO_DEVICE_TYPE, D::DeviceType>(deviceId);
}

void PalisorImpl::login(unsigned long deviceId, const std::string& pin) { core.login(deviceId, pin); }

void PalisorImpl::logout(unsigned long deviceId) { core.logout(deviceId); }

void PalisorImpl::changePin(unsigned long deviceId, const boost::optional<std::string>& oldPin,
                            const boost::optional<std::string>& newPin, const FB::VariantMap& options)
{
    // pinChange returns Change or Init only when both PINs are present, so the dereferences below
    // always have values.
    switch (pinChange(oldPin.has_value(), newPin.has_value(), options)) {
    case PinChange::Change:
        core.changePin(deviceId, *oldPin, *newPin);
        break;
    case PinChange::Init:
        core.initPin(deviceId, *oldPin, *newPin);
        break;
    case PinChange::OnDevice:
        core.changePin(deviceId);
        break;
    }
}

void PalisorImpl::unblockUserPin(unsigned long deviceId, const std::string& adminPin)
{
    core.unblockUserPin(deviceId, adminPin);
}

void PalisorImpl::savePin(unsigned long deviceId) { core.savePin(deviceId); }

bool PalisorImpl::removePin(unsigned long deviceId) { return core.removePin(deviceId); }

void PalisorImpl::formatToken(unsigned long deviceId, const FB::VariantMap& options)
{
    // The map holds copies of the PINs: wiped once the core is done.
    struct WipedOptions {
        FormatOptionsMap map;
        ~WipedOptions()
        {
            for (auto& option : map)
                FB::wipe(option.second);
        }
    } format;
    // Only these three keys are passed on; any other option is ignored.
    for (const char* key : {"adminPin", "newUserPin", "label"}) {
        const auto it = options.find(key);
        if (it == options.end())
            continue;
        // The temporary copy is wiped at once; the map copy is wiped by the destructor, which also
        // runs if the core throws.
        std::string text = it->second.convert_cast<std::string>();
        format.map[key] = text;
        FB::wipe(text);
    }
    core.formatToken(deviceId, format.map);
}

std::vector<std::string> PalisorImpl::enumerateKeys(unsigned long deviceId, const std::string& marker)
{
    return core.enumerateKeys(deviceId, marker);
}

std::string PalisorImpl::getKeyLabel(unsigned long deviceId, const std::string& keyId)
{
    return core.getKeyLabel(deviceId, keyId);
}

void PalisorImpl::setKeyLabel(unsigned long deviceId, const std::string& keyId, const std::string& label)
{
    core.setKeyLabel(deviceId, keyId, label);
}

FB::variant PalisorImpl::getKeyInfo(unsigned long deviceId, const std::string& keyId, unsigned long item)
{
    // Only the algorithm item is supported; the enum is returned as an unsigned number for the
    // script.
    if (item != PrivateKeyBase::KEY_INFO_ALGORITHM)
        BOOST_THROW_EXCEPTION(BadParamsException("Wrong key information item"));
    return static_cast<unsigned long>(
        core.getKeyInfo<PrivateKeyBase::KEY_INFO_ALGORITHM, D::PublicKeyAlgorithm>(deviceId, keyId));
}

void PalisorImpl::deleteKeyPair(unsigned long deviceId, const std::string& keyId)
{
    core.deleteKeyPair(deviceId, keyId);
}

std::string PalisorImpl::generateKeyPair(unsigned long deviceId, boost::optional<std::string> paramset,
                                         const std::string& marker, const FB::VariantMap& options)
{
    // Throws before touching the device if the options are bad.
    const KeyPairRequest r = keyPairRequest(paramset, options);
    return core.generateKeyPair(deviceId, r.paramset, marker, r.keyId, r.algorithm, r.signatureSize, r.flags);
}

std::string PalisorImpl::importCertificate(unsigned long deviceId, const std::string& certificate,
                                           unsigned long category)
{
    return core.importCertificate(deviceId, certificate, category);
}

std::vector<std::string> PalisorImpl::enumerateCertificates(unsigned long deviceId, unsigned long category)
{
    return core.enumerateCertificates(deviceId, category);
}

void PalisorImpl::deleteCertificate(unsigned long deviceId, const std::string& handle)
{
    core.deleteCertificate(deviceId, handle);
}

std::string PalisorImpl::getKeyByCertificate(unsigned long deviceId, const std::string& handle)
{
    return core.getKeyByCertificate(deviceId, handle);
}

std::string PalisorImpl::getCertificate(unsigned long deviceId, const std::string& handle)
{
    return core.getCertificate(deviceId, handle);
}

FB::variant PalisorImpl::getCertificateInfo(unsigned long deviceId, const std::string& handle, unsigned long item)
{
    // Only the serial number item is supported; any other number throws.
    if (item != CertificateBase::CERT_INFO_SERIAL_NUMBER)
        BOOST_THROW_EXCEPTION(BadParamsException("Wrong certificate information item"));
    return core.getCertificateInfo<CertificateBase::CERT_INFO_SERIAL_NUMBER, std::string>(deviceId, handle);
}

// Empty fields are left out rather than sent as empty values. The extensions map is added only
// when it has at least one entry, and subjectSignTool uses just the first stored value.
FB::VariantMap PalisorImpl::fillCertFields(const CertFields& fields)
{
    FB::VariantMap out;
    if (!fields.issuer.empty())
        out["issuer"] = dnObjects(fields.issuer);
    if (!fields.subject.empty())
        out["subject"] = dnObjects(fields.subject);
    if (!fields.serialNumber.empty())
        out["serialNumber"] = fields.serialNumber;
    if (!fields.validNotBefore.empty())
        out["validNotBefore"] = fields.validNotBefore;
    if (!fields.validNotAfter.empty())
        out["validNotAfter"] = fields.validNotAfter;
    FB::VariantMap extensions;
    for (const char* key : {"keyUsage", "extKeyUsage", "certificatePolicies"}) {
        const auto it = fields.extensions.find(key);
        if (it != fields.extensions.end())
            extensions[key] = FB::make_variant(it->second);
    }
    const auto tool = fields.extensions.find("subjectSignTool");
    if (tool != fields.extensions.end() && !tool->second.empty())
        extensions["subjectSignTool"] = tool->second.front();
    if (!extensions.empty())
        out["extensions"] = extensions;
    if (!fields.text.empty())
        out["text"] = fields.text;
    return out;
}

FB::VariantMap PalisorImpl::parseCertificate(unsigned long deviceId, const std::string& handle)
{
    return fillCertFields(core.parseCertificate(deviceId, handle));
}

FB::VariantMap PalisorImpl::parseCertificateFromString(const std::string& certificate)
{
    return fillCertFields(core.parseCertificateFromString(certificate));
}

FB::variant PalisorImpl::getJournal(unsigned long deviceId, const std::string& keyId, const FB::VariantMap&)
{
    // An empty journal gives null to the script; otherwise journal and signature are both hex
    // text.
    const Journal j = core.journal(deviceId, keyId);
    if (j.journal.empty())
        return FB::FBNull();
    return FB::VariantMap{{"journal", toHex(j.journal.begin(), j.journal.end())},
                          {"signature", toHex(j.signature.begin(), j.signature.end())}};
}

std::string PalisorImpl::sign(unsigned long deviceId, const std::string& handle, const std::string& data,
                              unsigned long dataFormat, const FB::VariantMap& options)
{
    // Formats above DATA_FORMAT_HASH are rejected before the cast below.
    if (dataFormat > PalisorCore::DATA_FORMAT_HASH)
        BOOST_THROW_EXCEPTION(BadParamsException("Wrong data format"));
    const FlagsMap flags = givenFlags(options, {"detached", "addUserCertificate", "addSignTime", "useHardwareHash"});
    const std::string cms = optionText(options, "CMS");
    const boost::optional<D::HashType> hash = optionHash(options, "rsaHashAlgorithm");
    // No extra certificates are passed; a missing CMS option reaches the core as an empty string.
    return core.sign(deviceId, handle, std::vector<std::string>(), data, cms, hash,
                     static_cast<PalisorCore::DataFormat>(dataFormat), flags);
}

std::string PalisorImpl::authenticate(unsigned long deviceId, const std::string& handle, const std::string& text)
{
    return core.authenticate(deviceId, handle, text);
}

// Missing options become an empty string, empty lists or absent flags; the lists are moved into
// the core call.
bool PalisorImpl::verify(unsigned long deviceId, const std::string& cms, const FB::VariantMap& options)
{
    const std::string data = optionText(options, "data");
    const FlagsMap flags = givenFlags(options, {"base64", "useHardwareHash", "verifyCertificate"});
    std::vector<std::string> certificates = optionList(options, "certificates");
    std::vector<std::string> ca = optionList(options, "CA");
    std::vector<std::string> crl = optionList(options, "CRL");
    return core.verify(deviceId, cms, data, std::move(certificates), std::move(ca), std::move(crl), flags);
}

std::string PalisorImpl::cmsEncrypt(unsigned long deviceId, const std::string& handle,
                                    const FB::variant& recipients, const std::string& data,
                                    const FB::VariantMap& options)
{
    const FlagsMap flags = givenFlags(options, {"base64"});
    boost::optional<D::CipherAlgorithm> cipher;
    const auto it = options.find("cipherAlgorithm");
    if (it != options.end())
        cipher = cipherAlgFromInt(it->second.convert_cast<int>());
    // Recipients may be one string or a list of strings; one string becomes a one-element list.
    const std::vector<std::string> list = recipients.is_of_type<std::string>()
                                              ? std::vector<std::string>{recipients.cast<std::string>()}
                                              : textList(recipients);
    return core.cmsEncrypt(deviceId, handle, list, data, cipher, flags);
}

std::string PalisorImpl::cmsDecrypt(unsigned long deviceId, const std::string& keyId, const std::string& cms,
                                    const FB::VariantMap&)
{
    return core.cmsDecrypt(deviceId, keyId, cms);
}

std::string PalisorImpl::rawSign(unsigned long deviceId, const std::string& keyId, const std::string& data,
                                 const FB::VariantMap& options)
{
    // allFlags is used, so both flags always reach the core, false when absent.
    const FlagsMap flags = allFlags(options, {"computeHash", "useHardwareHash"});
    const boost::optional<D::HashType> hash = optionHash(options, "hashAlgorithm");
    return core.rawSign(deviceId, keyId, data, hash, flags);
}

std::string PalisorImpl::digest(unsigned long deviceId, unsigned long hashType, const std::string& data,
                                const FB::VariantMap& options)
{
    const FlagsMap flags = allFlags(options, {"useHardwareHash", "base64"});
    // The core reads the type as an int; a larger number must not wrap round
    // to a valid one.
    if (hashType > static_cast<unsigned long>(INT_MAX))
        BOOST_THROW_EXCEPTION(BadParamsException("Wrong hash algorithm"));
    return core.digest(deviceId, hashType, data, flags);
}

std::string PalisorImpl::derive(unsigned long deviceId, const std::string& keyId, const std::string& publicKey,
                                const FB::VariantMap& options)
{
    // A fixed default UKM is used unless the ukm option is given.
    std::string ukm = "00:00:00:00:00:00:00:01";
    for (const auto& option : options)
        if (option.first == "ukm")
            ukm = option.second.convert_cast<std::string>();
    return core.derive(deviceId, keyId, publicKey, ukm);
}

std::string PalisorImpl::getPublicKeyValue(unsigned long deviceId, const std::string& keyId, const FB::VariantMap&)
{
    return core.getPublicKeyValue(deviceId, keyId, FlagsMap());
}

std::string PalisorImpl::createPkcs10(unsigned long deviceId, const std::string& keyId,
                                      const FB::VariantList& subject, const FB::VariantMap& extensions,
                                      const FB::variant& options)
{
    // Throws BadParamsException from pkcs10Request before the device is used; no custom attributes
    // are passed.
    const Pkcs10Request r = pkcs10Request(subject, extensions, options);
    return core.createPkcs10(deviceId, keyId, r.subject, r.extensions, r.subjectSignTool, r.hashType,
                             r.customExtensions, CustomAttributesMap());
}

bool PalisorImpl::deviceState(unsigned long deviceId) const { return core.deviceState(deviceId); }

}  // namespace palisor
