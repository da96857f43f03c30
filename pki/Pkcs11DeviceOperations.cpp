// The device's information, key, certificate, digest, journal and
// formatting operations.
#include "pki/Pkcs11Device.h"

#include <stdexcept>

#include "pki/Certificate.h"
#include "pki/Exception.h"
#include "pki/Libp11Wrapper.h"
#include "pki/PrivateKey.h"

namespace {

std::string text(const char* value) { return value != nullptr ? value : std::string(); }

// Operations this device does not offer yet.
[[noreturn]] void notAvailable(const char* operation)
{
    BOOST_THROW_EXCEPTION(InternalErrorException() << ErrorComment(operation));
}

}  // namespace

std::string Pkcs11Device::label() const
{
    return m_slot->token != nullptr ? text(m_slot->token->label) : std::string();
}

std::string Pkcs11Device::model() const
{
    return m_slot->token != nullptr ? text(m_slot->token->model) : std::string();
}

std::string Pkcs11Device::reader() const { return text(m_slot->description); }

std::string Pkcs11Device::serialNumber() const
{
    const std::string serial = tokenSerial();
    if (serial.empty())
        throw std::runtime_error("Wrong device serial number");
    return serial;
}

unsigned long Pkcs11Device::formats() const { notAvailable("formats"); }

Pkcs11DeviceBase::Mechanisms Pkcs11Device::mechanisms() const { notAvailable("mechanisms"); }

Pkcs11DeviceBase::Features Pkcs11Device::features() const { notAvailable("features"); }

Pkcs11DeviceBase::Pins Pkcs11Device::pins() const { notAvailable("pins"); }

unsigned long Pkcs11Device::speed() const { notAvailable("speed"); }

bool Pkcs11Device::isIdUnique(const Bytes&) { notAvailable("isIdUnique"); }

Pkcs11DeviceBase::Bytes Pkcs11Device::generateUniqueKeyId(size_t) { notAvailable("generateUniqueKeyId"); }

std::vector<std::string> Pkcs11Device::enumerateKeys(const std::string&)
{
    notAvailable("enumerateKeys");
}

boost::shared_ptr<PrivateKeyBase> Pkcs11Device::key(const std::string&) { notAvailable("key"); }

boost::shared_ptr<PrivateKeyBase> Pkcs11Device::key(boost::shared_ptr<CertificateBase>)
{
    notAvailable("key");
}

std::string Pkcs11Device::generateKeyPair(const boost::optional<std::string>&,
                                          const std::string&, const Bytes&,
                                          PublicKeyAlgorithm, int,
                                          const std::map<std::string, bool>&)
{
    notAvailable("generateKeyPair");
}

void Pkcs11Device::deleteKeyPair(const std::string&) { notAvailable("deleteKeyPair"); }

std::vector<std::string> Pkcs11Device::enumerateCertificates(unsigned long)
{
    notAvailable("enumerateCertificates");
}

boost::shared_ptr<CertificateBase> Pkcs11Device::certificate(const std::string&)
{
    notAvailable("certificate");
}

std::string Pkcs11Device::importCertificate(Certificate&) { notAvailable("importCertificate"); }

void Pkcs11Device::deleteCertificate(const std::string&) { notAvailable("deleteCertificate"); }

Pkcs11DeviceBase::Bytes Pkcs11Device::getRandom(unsigned long) { notAvailable("getRandom"); }

Pkcs11DeviceBase::Bytes Pkcs11Device::digest(const void*, size_t, HashType, bool)
{
    notAvailable("digest");
}

Pkcs11DeviceBase::Bytes Pkcs11Device::journal() { notAvailable("journal"); }

void Pkcs11Device::format(std::string, std::string, const std::string&) { notAvailable("format"); }
