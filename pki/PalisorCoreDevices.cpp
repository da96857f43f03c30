// Devices, device information, login, PINs and formatting.
#include "pki/PalisorCore.h"

#include <boost/throw_exception.hpp>

#include "pki/CryptoBase.h"
#include "pki/Exception.h"

std::vector<unsigned long> PalisorCore::enumerateDevices()
{
    RegistryLock lock(crypto, nullptr);
    return crypto->enumerateDevices();
}

DeviceEventsMap PalisorCore::updateDevices()
{
    RegistryLock lock(crypto, nullptr);
    return crypto->updateDevices();
}

// One instance of getDeviceInfo per item: lock, device in this instance's
// login state, no login check, the device's answer.
#define PALISOR_DEVICE_INFO(item, T, expression)                                          \
    template <>                                                                         \
    T PalisorCore::getDeviceInfo<Pkcs11DeviceBase::item, T>(unsigned long deviceId)     \
    {                                                                                   \
        return withDevice(deviceId, Login::Any,                                         \
                          [&](const Pkcs11DeviceBase *device) { return expression; });  \
    }

PALISOR_DEVICE_INFO(TOKEN_INFO_DEVICE_TYPE, Pkcs11DeviceBase::DeviceType, device->type())
PALISOR_DEVICE_INFO(TOKEN_INFO_IS_LOGGED_IN, bool, device->isLoggedIn())
PALISOR_DEVICE_INFO(TOKEN_INFO_LABEL, std::string, device->label())
PALISOR_DEVICE_INFO(TOKEN_INFO_MODEL, std::string, device->model())
PALISOR_DEVICE_INFO(TOKEN_INFO_SERIAL, std::string, deviceSerialToDecimal(device->serialNumber()))
PALISOR_DEVICE_INFO(TOKEN_INFO_READER, std::string, device->reader())
PALISOR_DEVICE_INFO(TOKEN_INFO_FORMATS, unsigned long, device->formats())
PALISOR_DEVICE_INFO(TOKEN_INFO_FEATURES, Pkcs11DeviceBase::Features, device->features())
PALISOR_DEVICE_INFO(TOKEN_INFO_SPEED, unsigned long, device->speed())
PALISOR_DEVICE_INFO(TOKEN_INFO_SUPPORTED_MECHANISMS, Pkcs11DeviceBase::Mechanisms, device->mechanisms())
PALISOR_DEVICE_INFO(TOKEN_INFO_PINS_INFO, Pkcs11DeviceBase::Pins, device->pins())

#undef PALISOR_DEVICE_INFO

// PINs become SecretTexts before the lock is taken: one holding a NUL byte
// is refused before any token is touched.

void PalisorCore::login(unsigned long deviceId, const std::string &pin)
{
    const SecretText secret(pin);
    withDevice(
        deviceId, Login::Refused,
        [&](Pkcs11DeviceBase *device) {
            device->login(secret);
            loggedInDevices[deviceId] = LoginMark{crypto->formatCount(deviceId), device->getPin()};
        },
        Pins::Typed);
}

void PalisorCore::logout(unsigned long deviceId)
{
    withDevice(deviceId, Login::Any, [&](Pkcs11DeviceBase *device) {
        if (!device->isLoggedIn())
            throw NotLoggedInException();
        // The token itself is logged out by the next lookup of an instance
        // without a login mark, unless the PIN cache (read now: another
        // process may have removed the PIN) keeps it logged in; its PIN goes
        // now unless someone still needs it.  A cache not read in time
        // leaves the login as it was, for the page to try again.
        device->isPinCached();
        forgetLogin(deviceId);
        device->dropPinIfUnused();
    });
}

void PalisorCore::changePin(unsigned long deviceId, const std::string &oldPin, const std::string &newPin)
{
    const SecretText oldSecret(oldPin), newSecret(newPin);
    withDevice(
        deviceId, Login::Any,
        [&](Pkcs11DeviceBase *device) {
            device->changePin(oldSecret, newSecret);
            // This page's login, if it has one, is with the new PIN now: the
            // person typed the old one here.
            auto mark = loggedInDevices.find(deviceId);
            if (mark != loggedInDevices.end())
                mark->second.pin = device->getPin();
        },
        Pins::Typed);
}

void PalisorCore::changePin(unsigned long deviceId)
{
    withDevice(deviceId, Login::Any, [](Pkcs11DeviceBase *device) { device->changePin(); });
}

void PalisorCore::initPin(unsigned long deviceId, const std::string &adminPin, const std::string &newUserPin)
{
    const SecretText admin(adminPin), user(newUserPin);
    withDevice(
        deviceId, Login::Refused, [&](Pkcs11DeviceBase *device) { device->initPin(admin, user); }, Pins::Typed);
}

void PalisorCore::unblockUserPin(unsigned long deviceId, const std::string &adminPin)
{
    const SecretText admin(adminPin);
    withDevice(
        deviceId, Login::Refused, [&](Pkcs11DeviceBase *device) { device->unblockUserPin(admin); }, Pins::Typed);
}

void PalisorCore::savePin(unsigned long deviceId)
{
    withDevice(deviceId, Login::Required, [](Pkcs11DeviceBase *device) { device->savePin(); });
}

bool PalisorCore::removePin(unsigned long deviceId)
{
    return withDevice(deviceId, Login::Any, [&](Pkcs11DeviceBase *device) {
        const bool removed = device->removePin();
        if (removed) {
            forgetLogin(deviceId);
            device->dropPinIfUnused();
        }
        return removed;
    });
}

void PalisorCore::formatToken(unsigned long deviceId, const FormatOptionsMap &options)
{
    auto pin = [&options](const char *key) {
        auto it = options.find(key);
        return it == options.end() ? SecretText() : SecretText(it->second);
    };
    const SecretText adminPin = pin("adminPin");
    const SecretText newUserPin = pin("newUserPin");
    auto label = options.find("label");
    if (label != options.end())
        requireCText(label->second);

    withDevice(
        deviceId, Login::Any,
        [&](Pkcs11DeviceBase *device) {
            device->format(adminPin, newUserPin, label != options.end() ? label->second : device->label());
            // Every instance's login mark for the token ends here.
            crypto->formatted(deviceId);
        },
        Pins::Typed);
}
