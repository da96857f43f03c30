// Keys, certificates, the journal and certificate parsing.
#include "pki/PalisorCore.h"

#include <memory>

#include <boost/throw_exception.hpp>

#include <openssl/bio.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "pki/CryptoBase.h"
#include "pki/Exception.h"
#include "pki/OpensslPtr.h"
#include "pki/Secret.h"

namespace {

// Rejects an empty id, handle or certificate text with BadParamsException before withDevice is
// entered, so no device is looked up for it.
void requireNotEmpty(const std::string &text)
{
    if (text.empty())
        BOOST_THROW_EXCEPTION(BadParamsException());
}

}  // namespace

std::vector<std::string> PalisorCore::enumerateKeys(unsigned long deviceId, const std::string &marker)
{
    // The marker is checked before withDevice, so a refused marker never reaches a device.
    requireCText(marker);
    // Login::Required here, while enumerateCertificates passes Login::Any: keys are listed only
    // for a logged-in device.
    return withDevice(deviceId, Login::Required,
                      [&](Pkcs11DeviceBase *device) { return device->enumerateKeys(marker); });
}

std::string PalisorCore::getKeyLabel(unsigned long deviceId, const std::string &keyId)
{
    return withDevice(deviceId, Login::Required,
                      [&](Pkcs11DeviceBase *device) { return device->key(keyId)->getLabel(); });
}

void PalisorCore::setKeyLabel(unsigned long deviceId, const std::string &keyId, const std::string &label)
{
    requireCText(label);
    withDevice(deviceId, Login::Required, [&](Pkcs11DeviceBase *device) { device->key(keyId)->setLabel(label); });
}

// One explicit specialization per key-info item; this one answers with the key's own
// needVisualization flag.
template <>
bool PalisorCore::getKeyInfo<PrivateKeyBase::KEY_INFO_NEED_CONFIRM, bool>(unsigned long deviceId,
                                                                        const std::string &keyId)
{
    return withDevice(deviceId, Login::Required,
                      [&](Pkcs11DeviceBase *device) { return device->key(keyId)->needVisualization(); });
}

// Reads the OpenSSL key type inside withDevice, then maps it to a PublicKeyAlgorithm value after
// the lambda returns. The values 1, 2, 4 and 8 are single bits, the same kind generateKeyPair
// tests against supportedKeyAlgorithms.
template <>
Pkcs11DeviceBase::PublicKeyAlgorithm
PalisorCore::getKeyInfo<PrivateKeyBase::KEY_INFO_ALGORITHM, Pkcs11DeviceBase::PublicKeyAlgorithm>(
    unsigned long deviceId, const std::string &keyId)
{
    requireNotEmpty(keyId);
    const int keyType = withDevice(deviceId, Login::Required, [&](Pkcs11DeviceBase *device) {
        boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
        // No key for the id is reported as BadParamsException rather than read through.
        if (!key)
            BOOST_THROW_EXCEPTION(BadParamsException());
        return EVP_PKEY_id(key->getEvpPkey());
    });
    switch (keyType) {
    case NID_rsaEncryption:
        return Pkcs11DeviceBase::PublicKeyAlgorithm(8);
    case NID_id_GostR3410_2001:
        return Pkcs11DeviceBase::PublicKeyAlgorithm(1);
    case NID_id_GostR3410_2012_256:
        return Pkcs11DeviceBase::PublicKeyAlgorithm(2);
    case NID_id_GostR3410_2012_512:
        return Pkcs11DeviceBase::PublicKeyAlgorithm(4);
    // Any key type outside the four cases has no algorithm value and is reported as a bad
    // parameter.
    default:
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
}

void PalisorCore::deleteKeyPair(unsigned long deviceId, const std::string &keyId)
{
    withDevice(deviceId, Login::Required, [&](Pkcs11DeviceBase *device) { device->deleteKeyPair(keyId); });
}

std::string PalisorCore::generateKeyPair(unsigned long deviceId, const boost::optional<std::string> &paramset,
                                         const std::string &marker, const std::vector<unsigned char> &keyId,
                                         Pkcs11DeviceBase::PublicKeyAlgorithm algorithm, int signatureSize,
                                         const FlagsMap &flags)
{
    requireCText(marker);
    // One call of the page: its two operations, each under the lock, wait
    // for other processes within one budget.
    WaitBudget call;
    // The first call passes Login::Any, so a logged-out token still reports its mechanisms, and an
    // unsupported algorithm is refused before any login is required.
    const Pkcs11DeviceBase::Mechanisms mechanisms = withDevice(
        deviceId, Login::Any, [](const Pkcs11DeviceBase *device) { return device->mechanisms(); },
        Pins::Remembered, &call);
    // A bitwise AND with the supported mask: for example, mask 6 with algorithm 8 gives 0 and the
    // call is refused, while algorithm 2 gives 2 and passes.
    if ((mechanisms.supportedKeyAlgorithms & static_cast<unsigned long>(algorithm)) == 0)
        BOOST_THROW_EXCEPTION(UnsupportedByTokenException());

    // Only this second call needs the login, and both calls draw on the same WaitBudget.
    return withDevice(
        deviceId, Login::Required,
        [&](Pkcs11DeviceBase *device) {
            return device->generateKeyPair(paramset, marker, keyId, algorithm, signatureSize, flags);
        },
        Pins::Remembered, &call);
}

std::string PalisorCore::importCertificate(unsigned long deviceId, const std::string &certificate,
                                           unsigned long category)
{
    // The text is parsed into a Certificate inside withDevice, so the parsing, like
    // parseCertificateFromString, happens under the lock that covers OpenSSL's tables.
    return withDevice(deviceId, Login::Required, [&](Pkcs11DeviceBase *device) {
        Certificate parsed(certificate, category);
        return device->importCertificate(parsed);
    });
}

std::vector<std::string> PalisorCore::enumerateCertificates(unsigned long deviceId, unsigned long category)
{
    // Certificates can be listed without a login.
    return withDevice(deviceId, Login::Any,
                      [&](Pkcs11DeviceBase *device) { return device->enumerateCertificates(category); });
}

void PalisorCore::deleteCertificate(unsigned long deviceId, const std::string &certificateHandle)
{
    withDevice(deviceId, Login::Required,
               [&](Pkcs11DeviceBase *device) { device->deleteCertificate(certificateHandle); });
}

std::string PalisorCore::getKeyByCertificate(unsigned long deviceId, const std::string &certificateHandle)
{
    requireNotEmpty(certificateHandle);
    // Finds the certificate by handle, then asks the device for the private key that goes with it,
    // and returns that key's id.
    return withDevice(deviceId, Login::Required, [&](Pkcs11DeviceBase *device) {
        return device->key(device->certificate(certificateHandle))->getId();
    });
}

template <>
std::string PalisorCore::getCertificateInfo<CertificateBase::CERT_INFO_SERIAL_NUMBER, std::string>(
    unsigned long deviceId, const std::string &certificateHandle)
{
    requireNotEmpty(certificateHandle);
    return withDevice(deviceId, Login::Any, [&](Pkcs11DeviceBase *device) {
        // The same serialNumber arguments as parseCertificate, so both give the same text for one
        // certificate.
        return device->certificate(certificateHandle)->serialNumber(true, ":");
    });
}

std::string PalisorCore::getCertificate(unsigned long deviceId, const std::string &certificateHandle)
{
    requireNotEmpty(certificateHandle);
    return withDevice(deviceId, Login::Any, [&](Pkcs11DeviceBase *device) {
        boost::shared_ptr<CertificateBase> certificate = device->certificate(certificateHandle);
        // The certificate is written as PEM into a memory BIO, and BioPtr frees the BIO when the
        // lambda returns.
        Openssl::BioPtr bio(BIO_new(BIO_s_mem()));
        if (!bio || PEM_write_bio_X509(bio.get(), certificate->x509()) != 1)
            BOOST_THROW_EXCEPTION(OpensslException());
        char *data = nullptr;
        // BIO_get_mem_data points data into the BIO's own buffer and returns its length; the
        // string copies the bytes by that length before bio is freed.
        const long length = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<size_t>(length));
    });
}

// Returns the device's journal together with a signature over its hash made by the given key; RSA
// keys are refused.
Journal PalisorCore::journal(unsigned long deviceId, const std::string &keyId)
{
    requireNotEmpty(keyId);
    return withDevice(deviceId, Login::Required, [&](Pkcs11DeviceBase *device) {
        boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
        const int keyType = EVP_PKEY_id(key->getEvpPkey());
        if (keyType == NID_rsaEncryption)
            BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());

        Journal result;
        result.journal = device->journal();
        // An empty journal is returned with no hash and no signature.
        if (result.journal.empty())
            return result;
        int hashType;
        // The hash type follows the key type, using the same table as gostHashType in
        // PalisorCoreRaw; any other type is refused.
        switch (keyType) {
        case NID_id_GostR3410_2001: hashType = 1; break;
        case NID_id_GostR3410_2012_256: hashType = 2; break;
        case NID_id_GostR3410_2012_512: hashType = 4; break;
        default: BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
        }
        const auto type = static_cast<Pkcs11DeviceBase::HashType>(hashType);
        // The final false asks for the journal to be hashed without the hardware-hash option that
        // rawSign can turn on; the result is then signed by signHash.
        const std::vector<unsigned char> hash =
            device->digest(result.journal.data(), result.journal.size(), type, false);
        result.signature = signHash(key.get(), hash, type);
        return result;
    });
}

CertFields PalisorCore::parseCertificate(unsigned long deviceId, const std::string &certificateHandle)
{
    requireNotEmpty(certificateHandle);
    return withDevice(deviceId, Login::Any, [&](Pkcs11DeviceBase *device) {
        return parseCertificate(device->certificate(certificateHandle));
    });
}

// Parses certificate text that no token holds, with category 0. No device is looked up, so only
// the registry lock is taken.
CertFields PalisorCore::parseCertificateFromString(const std::string &certificate)
{
    requireNotEmpty(certificate);
    // The lock also covers OpenSSL's object and string tables.
    RegistryLock lock(crypto, nullptr);
    return parseCertificate(boost::shared_ptr<CertificateBase>(new Certificate(certificate, 0)));
}

// Builds CertFields as follows: issuer and subject become lists of rdn/value pairs in the order
// the certificate gives them, the serial is joined with colons, and validity becomes UTC strings.
// The extensions map gets an entry only for an extension that has something to show.
CertFields PalisorCore::parseCertificate(const boost::shared_ptr<CertificateBase> &certificate)
{
    // Key-usage bits paired with their names, in the order the names appear in the result.
    static const struct {
        int bit;
        const char *name;
    } kKeyUsage[] = {
        {KU_DIGITAL_SIGNATURE, "digitalSignature"}, {KU_NON_REPUDIATION, "nonRepudiation"},
        {KU_KEY_ENCIPHERMENT, "keyEncipherment"},   {KU_DATA_ENCIPHERMENT, "dataEncipherment"},
        {KU_KEY_AGREEMENT, "keyAgreement"},         {KU_KEY_CERT_SIGN, "keyCertSign"},
        {KU_CRL_SIGN, "cRLSign"},                   {KU_ENCIPHER_ONLY, "encipherOnly"},
        {KU_DECIPHER_ONLY, "decipherOnly"},
    };
    // A generic lambda, so it fits whatever pair sequence issuer() and subject() return.
    auto dnList = [](const auto &names) {
        DnList list;
        for (const auto &entry : names)
            list.push_back({{"rdn", entry.first}, {"value", entry.second}});
        return list;
    };

    CertFields fields;
    fields.issuer = dnList(certificate->issuer());
    fields.subject = dnList(certificate->subject());
    fields.serialNumber = certificate->serialNumber(true, ":");
    fields.validNotBefore = PosixTimeToUTCString(certificate->validNotBefore());
    fields.validNotAfter = PosixTimeToUTCString(certificate->validNotAfter());
    // All bits set (-1): the certificate has no key-usage extension.
    const int bits = static_cast<int>(certificate->keyUsage());
    // Requiring bits > 0 skips both an empty usage (0) and a missing extension (-1, which as an
    // int is negative).
    if (bits > 0) {
        std::vector<std::string> names;
        for (const auto &usage : kKeyUsage)
            if (bits & usage.bit)
                names.push_back(usage.name);
        // A value whose set bits are all outside the table adds no keyUsage entry.
        if (!names.empty())
            fields.extensions["keyUsage"] = names;
    }
    std::vector<std::string> extKeyUsage = certificate->extKeyUsage();
    if (!extKeyUsage.empty())
        fields.extensions["extKeyUsage"] = extKeyUsage;
    std::vector<std::string> policies = certificate->policies();
    if (!policies.empty())
        fields.extensions["certificatePolicies"] = policies;
    const std::string signTool = certificate->subjectSignTool();
    // The single sign-tool string is stored as a one-element list, so it has the same shape as the
    // other extensions.
    if (!signTool.empty())
        fields.extensions["subjectSignTool"] = {signTool};
    fields.text = certificate->text();
    return fields;
}
