// The operation frame of the core: registry lock, device lookup in this
// instance's login state, login check, enumeration conversions, time text.
#include "pki/PalisorCore.h"

#include <cstdint>
#include <iomanip>
#include <iostream>
#include <limits>
#include <locale>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/throw_exception.hpp>

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "pki/CryptoBase.h"
#include "pki/Exception.h"

PalisorCore::RegistryLock::RegistryLock(CryptoBase *crypto, WaitBudget *call) : m_crypto(crypto)
{
    crypto->lock();
    ERR_clear_error();
    crypto->setWaitBudget(call != nullptr ? call : &m_own);
}

PalisorCore::RegistryLock::~RegistryLock()
{
    m_crypto->setWaitBudget(nullptr);
    m_crypto->unlock();
}

PalisorCore::PalisorCore(CryptoBase *crypto) : crypto(crypto)
{
}

bool PalisorCore::deviceState(unsigned long deviceId) const
{
    auto it = loggedInDevices.find(deviceId);
    return it != loggedInDevices.end() && it->second.formatCount == crypto->formatCount(deviceId);
}

void PalisorCore::forgetLogin(unsigned long deviceId)
{
    loggedInDevices.erase(deviceId);
}

Pkcs11DeviceBase *PalisorCore::deviceById(unsigned long deviceId, Pins pins)
{
    // A login made before the token's last format ended with it, whoever
    // logged in again since; so did one whose PIN the device has forgotten
    // (the token was taken out, or its cached PIN failed when the devices
    // were made again), which nothing can log in again.
    const auto mark = loggedInDevices.find(deviceId);
    if (mark != loggedInDevices.end() && (!deviceState(deviceId) || RememberedPin::forgotten(mark->second.pin)))
        forgetLogin(deviceId);
    const Pkcs11DeviceBase::AutoLogin autoLogin =
        pins == Pins::Typed ? Pkcs11DeviceBase::AutoLogin::Withheld : Pkcs11DeviceBase::AutoLogin::Allowed;
    try {
        Pkcs11DeviceBase *device = crypto->device(deviceId, deviceState(deviceId), autoLogin);
        // The device took another PIN than the one this instance logged in
        // with: the token no longer takes this instance's PIN, even where
        // another instance's login keeps the token logged in.
        const auto marked = loggedInDevices.find(deviceId);
        if (marked != loggedInDevices.end() && RememberedPin::superseded(marked->second.pin, device->getPin())) {
            forgetLogin(deviceId);
            if (pins == Pins::Remembered)
                BOOST_THROW_EXCEPTION(PinChangedException());
            // The person's call goes on as from a page that never logged in.
            device = crypto->device(deviceId, false, autoLogin);
        }
        return device;
    } catch (const InvalidSessionException &) {
        forgetLogin(deviceId);
        throw;
    } catch (const Exception &failure) {
        if (RememberedPin::endedLogin(failure))
            forgetLogin(deviceId);
        throw;
    }
}

void PalisorCore::checkLoggedState(const Pkcs11DeviceBase *device) const
{
    if (!device->isLoggedIn())
        BOOST_THROW_EXCEPTION(NotLoggedInException());
}

Pkcs11DeviceBase *PalisorCore::lookup(unsigned long deviceId, Login login, Pins pins)
{
    Pkcs11DeviceBase *device = deviceById(deviceId, pins);
    switch (login) {
    case Login::Any: break;
    case Login::Required: checkLoggedState(device); break;
    case Login::Refused:
        if (device->isLoggedIn())
            throw AlreadyLoggedInException();
        break;
    }
    return device;
}

bool PalisorCore::caughtUp(unsigned long deviceId, const Exception &failure)
{
    TokenChange change = TokenChange::None;
    if (dynamic_cast<const InvalidSessionException *>(&failure) != nullptr)
        change = TokenChange::SessionGone;
    else if (const auto *openssl = dynamic_cast<const OpensslException *>(&failure))
        change = openssl->tokenChange();
    switch (change) {
    case TokenChange::None:
        return false;
    case TokenChange::ObjectGone:
        // The next lookup starts an operation of the device, whose first
        // use of the lists reads them again.
        break;
    case TokenChange::SessionGone:
        if (!crypto->renewSession(deviceId))
            return false;
        break;
    }
    ERR_clear_error();
    return true;
}

Pkcs11DeviceBase::HashType hashTypeFromInt(int value)
{
    switch (value) {
    case 1: case 2: case 4: case 8: case 16: case 32: case 64:
        return static_cast<Pkcs11DeviceBase::HashType>(value);
    default:
        BOOST_THROW_EXCEPTION(BadParamsException("Wrong hash algorithm"));
    }
}

Pkcs11DeviceBase::CipherAlgorithm cipherAlgFromInt(int value)
{
    switch (value) {
    case 1: case 2: case 4: case 8: case 16: case 32:
        return static_cast<Pkcs11DeviceBase::CipherAlgorithm>(value);
    default:
        BOOST_THROW_EXCEPTION(BadParamsException("Wrong cipher algorithm"));
    }
}

std::string PosixTimeToUTCString(const boost::posix_time::ptime &time)
{
    std::ostringstream out;
    // The locale owns the facet.
    out.imbue(std::locale(std::cout.getloc(),
                          new boost::posix_time::time_facet("%Y-%m-%dT%H:%M:%SZ")));
    out << time;
    return out.str();
}

int opensslHashAlgorithm(int keyType, Pkcs11DeviceBase::HashType hashType)
{
    struct Tables {
        std::map<int, std::vector<int>> allowed;
        std::map<int, int> nids;
    };
    static const Tables tables = {
        {
            {NID_id_GostR3410_2001, {1}},
            {NID_id_GostR3410_2012_256, {2}},
            {NID_id_GostR3410_2012_512, {4}},
            {NID_rsaEncryption, {8, 16, 32, 64}},
        },
        {
            {1, NID_id_GostR3411_94},
            {2, NID_id_GostR3411_2012_256},
            {4, NID_id_GostR3411_2012_512},
            {8, NID_md5},
            {16, NID_sha1},
            {32, NID_sha256},
            {64, NID_sha512},
        },
    };
    auto row = tables.allowed.find(keyType);
    if (row == tables.allowed.end())
        BOOST_THROW_EXCEPTION(BadParamsException("Wrong key type"));
    const int type = static_cast<int>(hashType);
    for (int allowed : row->second)
        if (allowed == type)
            return tables.nids.at(type);
    BOOST_THROW_EXCEPTION(BadParamsException("Wrong hash algorithm"));
}

std::string deviceSerialToDecimal(const std::string &serial)
{
    const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    bool overflow = false;
    std::string::size_type i = 0;
    while (i < serial.size() && std::isspace(serial[i], std::locale::classic()))
        ++i;
    for (; i < serial.size(); ++i) {
        const char c = serial[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        if (value > (kMax >> 4))
            overflow = true;
        else
            value = (value << 4) | digit;
    }
    if (overflow)
        value = kMax;
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::setfill('0') << std::setw(10) << value;
    return out.str();
}
