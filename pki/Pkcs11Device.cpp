// The device's PIN and login state.
#include "pki/Pkcs11Device.h"

#include <openssl/err.h>

#include "pki/CryptoBase.h"
#include "pki/Exception.h"
#include "pki/Libp11Wrapper.h"
#include "pki/Util.h"

namespace {

void check(int result)
{
    if (result == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
}

}  // namespace

const std::vector<unsigned long> Pkcs11DeviceBase::publicKeyArray = {
    PUBLIC_KEY_ALGORITHM_GOST3410_2001,     PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
    PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, PUBLIC_KEY_ALGORITHM_RSA_512,
    PUBLIC_KEY_ALGORITHM_RSA_768,           PUBLIC_KEY_ALGORITHM_RSA_1024,
    PUBLIC_KEY_ALGORITHM_RSA_1280,          PUBLIC_KEY_ALGORITHM_RSA_1536,
    PUBLIC_KEY_ALGORITHM_RSA_1792,          PUBLIC_KEY_ALGORITHM_RSA_2048};
const std::vector<unsigned long> Pkcs11DeviceBase::hashArray = {
    HASH_TYPE_GOST3411_94, HASH_TYPE_GOST3411_12_256, HASH_TYPE_GOST3411_12_512, HASH_TYPE_MD5,
    HASH_TYPE_SHA1,        HASH_TYPE_SHA256,          HASH_TYPE_SHA512};
const std::vector<unsigned long> Pkcs11DeviceBase::cipherArray = {
    CIPHER_ALGORITHM_DES,    CIPHER_ALGORITHM_3DES,   CIPHER_ALGORITHM_AES128,
    CIPHER_ALGORITHM_AES192, CIPHER_ALGORITHM_AES256, CIPHER_ALGORITHM_GOST28147};

Pkcs11Device::Pkcs11Device(CryptoBase* registry, PKCS11_slot_st* slot, Handover earlier)
    : m_registry(registry), m_slot(slot),
      m_remembered(registry, slot, std::move(earlier.pin), earlier.loggedIn && earlier.keptByCache),
      m_loggedIn(earlier.loggedIn), m_listsRefreshed(false)
{
    // The PIN cache never keeps a token from being listed: a device whose
    // cached PIN does not log in comes up logged out.
    if (!m_loggedIn)
        m_loggedIn = m_remembered.logInFromCache();
}

Pkcs11Device::~Pkcs11Device()
{
    if (m_loggedIn) {
        try {
            logout();
        } catch (...) {
        }
    }
}

const Libp11Wrapper* Pkcs11Device::libp11() const { return m_registry->libp11(); }

std::shared_ptr<SecretText> Pkcs11Device::getPin() const { return m_remembered.pin(); }

void Pkcs11Device::setPin(const SecretText& pin) { m_remembered.set(pin); }

void Pkcs11Device::dropPinIfUnused() { m_remembered.forgetIfUnused(); }

Pkcs11DeviceBase::Handover Pkcs11Device::handOver()
{
    Handover handover;
    handover.keptByCache = m_remembered.keptByCache();
    handover.pin = m_remembered.take();
    handover.loggedIn = m_loggedIn;
    m_loggedIn = false;
    return handover;
}

bool Pkcs11Device::isPinCached() { return m_remembered.readCache(); }

PKCS11_slot_st* Pkcs11Device::slot() const { return m_slot; }

Pkcs11DeviceBase::DeviceType Pkcs11Device::type() const
{
    const std::string text = model();
    if (text == "Zentova QOR")
        return TOKEN_TYPE_ZENTOVA_QOR;
    if (text == "Zentova QOR SC")
        return TOKEN_TYPE_ZENTOVA_QOR_SC;
    if (text == "Zentova Vix")
        return TOKEN_TYPE_ZENTOVA_VIX;
    if (text == "Zentova Keypod 2")
        return TOKEN_TYPE_ZENTOVA_KEYPOD_2;
    return TOKEN_TYPE_UNKNOWN;
}

void Pkcs11Device::login(const SecretText& pin)
{
    // A device that the cache keeps logged in stays so; one whose session
    // was lost logs in again like any other.
    if (m_remembered.keptByCache() && m_loggedIn)
        return;
    m_loggedIn = false;
    check(libp11()->login(m_slot, 0, pin.c_str()));
    m_loggedIn = true;
    m_remembered.tookByHand(pin);
}

void Pkcs11Device::logout()
{
    if (m_remembered.keptByCache())
        return;
    check(libp11()->logout(m_slot));
    m_loggedIn = false;
    dropPinIfUnused();
}

bool Pkcs11Device::checkSession() const { return libp11()->check_session(m_slot) != -1; }

bool Pkcs11Device::isLoggedIn() const
{
    if (!m_loggedIn)
        return false;
    if (checkSession())
        return true;
    m_loggedIn = false;
    BOOST_THROW_EXCEPTION(InvalidSessionException());
}

void Pkcs11Device::updateState(bool loggedIn, AutoLogin autoLogin)
{
    // Each operation of the core starts here: its first use of the lists
    // asks the token what changed since the last one.
    m_listsRefreshed = false;
    // A person's own call relies on nothing remembered: whether the cache
    // still keeps the token logged in is read again first.
    if (autoLogin == AutoLogin::Withheld)
        m_remembered.confirmKeptByCache();
    if (m_loggedIn) {
        if (!loggedIn && !m_remembered.keptByCache())
            logout();
        return;
    }
    // A device that the cache keeps logged in does so for every page, so it
    // logs in again (its session closed under it: a format closes them all)
    // whoever asks.
    if (autoLogin == AutoLogin::Allowed && (loggedIn || m_remembered.keptByCache()))
        m_loggedIn = m_remembered.logIn(loggedIn);
}

bool Pkcs11Device::renewSession()
{
    // A failure leaves what the caller met to be reported, not this.
    ERR_set_mark();
    if (libp11()->renew_session(m_slot) == -1) {
        ERR_pop_to_mark();
        return false;
    }
    ERR_clear_last_mark();
    // The next lookup logs the token in again where a login mark or the
    // cached PIN asks for it, and finds out whether the PIN still holds.
    m_loggedIn = false;
    m_listsRefreshed = false;
    return true;
}

void Pkcs11Device::changePin(const SecretText& oldPin, const SecretText& newPin)
{
    m_loggedIn = false;
    check(libp11()->login(m_slot, 0, oldPin.c_str()));
    m_loggedIn = true;
    check(libp11()->change_pin(m_slot, oldPin.c_str(), newPin.c_str()));
    m_remembered.changedByHand(oldPin, newPin);
}

void Pkcs11Device::changePin()
{
    if (type() != TOKEN_TYPE_ZENTOVA_KEYPOD_2)
        BOOST_THROW_EXCEPTION(UnsupportedByTokenException());
    check(libp11()->change_pin2(m_slot));
}

template <typename Operation>
void Pkcs11Device::asAdministrator(const SecretText& adminPin, Operation operation)
{
    check(libp11()->login(m_slot, 1, adminPin.c_str()));
    int result = operation();
    // A failed logout reports the operation's error when there was one: it
    // is the older entry on the queue.
    check(libp11()->logout(m_slot));
    check(result);
}

void Pkcs11Device::initPin(const SecretText& adminPin, const SecretText& userPin)
{
    asAdministrator(adminPin,
                    [&] { return libp11()->init_pin(m_slot->token, userPin.c_str()); });
}

void Pkcs11Device::unblockUserPin(const SecretText& adminPin)
{
    asAdministrator(adminPin, [&] { return libp11()->unblock_user_pin(m_slot); });
}

void Pkcs11Device::savePin() { m_remembered.save(); }

bool Pkcs11Device::removePin() { return m_remembered.remove(); }
