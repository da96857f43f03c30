// The device's PIN and login state.
#include "pki/Pkcs11Device.h"

#include <openssl/err.h>

#include "pki/CryptoBase.h"
#include "pki/Exception.h"
#include "pki/Libp11Wrapper.h"
#include "pki/PinCache.h"
#include "pki/Util.h"

namespace {

void check(int result)
{
    if (result == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
}

bool isWrongPin(const OpensslException& error)
{
    return error.errorCode() == ZV_PC_PIN_INCORRECT;
}

void saveToCache(PinCacheBase* cache, const std::string& serial, const SecretText& pin)
{
    std::string text(pin.view());
    qz::scopeGuard::detail::ScopeExit wipeText([&] { wipe(text); });
    cache->save(serial, text);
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

Pkcs11Device::Pkcs11Device(CryptoBase* registry, PKCS11_slot_st* slot,
                           std::shared_ptr<SecretText> pin)
    : m_registry(registry), m_slot(slot), m_pin(std::move(pin)), m_loggedIn(false),
      m_pinCached(false), m_listsRefreshed(false)
{
    // The PIN cache never keeps a token from being listed: a token without
    // serial number is not looked up, and a cache that cannot be read (a
    // missing, malformed or foreign file) simply holds no PIN.
    const std::string serial = tokenSerial();
    boost::optional<std::string> text;
    if (!serial.empty() && pinCache() != nullptr) {
        try {
            text = pinCache()->load(serial);
        } catch (const std::exception&) {
            text = boost::none;
        }
    }
    if (!text)
        return;

    qz::scopeGuard::detail::ScopeExit wipeText([&] { wipe(*text); });
    bool refused = false;
    try {
        // A cached PIN holding a NUL byte (no login saved it) is refused
        // here, before the token sees it.
        const SecretText cached(*text);
        if (mayPresentRememberedPin()) {
            login(cached);
            m_pinCached = true;
            return;
        }
        refused = true;
    } catch (const BadParamsException&) {
        refused = true;
    } catch (const OpensslException& error) {
        // A PIN the token rejects is forgotten.  Any other refusal (a locked
        // PIN, a device error) says nothing of the PIN and keeps the entry;
        // the device comes up logged out either way, so that the token can
        // still be unblocked or have its PIN removed.
        refused = isWrongPin(error);
    }
    if (refused)
        dropFromCache(serial, *text);
    m_loggedIn = false;
    forgetPin();
}

Pkcs11Device::~Pkcs11Device()
{
    if (m_loggedIn) {
        try {
            logout();
        } catch (...) {
        }
    }
    forgetPin();
}

const Libp11Wrapper* Pkcs11Device::libp11() const { return m_registry->libp11(); }

PinCacheBase* Pkcs11Device::pinCache() const { return m_registry->pinCache(); }

std::string Pkcs11Device::tokenSerial() const
{
    if (m_slot->token == nullptr || m_slot->token->serialNumber == nullptr)
        return std::string();
    return m_slot->token->serialNumber;
}

std::shared_ptr<SecretText> Pkcs11Device::getPin() const { return m_pin; }

void Pkcs11Device::setPin(const SecretText& pin) { storePin(pin); }

void Pkcs11Device::storePin(const SecretText& pin)
{
    if (m_pin)
        *m_pin = pin;
    else
        m_pin = std::make_shared<SecretText>(pin);
}

void Pkcs11Device::forgetPin() noexcept
{
    if (m_pin)
        m_pin->clear();
    m_pin.reset();
}

void Pkcs11Device::dropPinIfUnused()
{
    // Holders other than this device add to the count only under the
    // registry's lock, which the caller holds; one letting go at the same
    // time at worst leaves the PIN for the next call.
    if (!m_pinCached && m_pin && m_pin.use_count() == 1)
        forgetPin();
}

std::shared_ptr<SecretText> Pkcs11Device::takePin() { return std::move(m_pin); }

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
    // A cached device stays logged in; one whose session was lost logs in
    // again like any other.
    if (m_pinCached && m_loggedIn)
        return;
    m_loggedIn = false;
    check(libp11()->login(m_slot, 0, pin.c_str()));
    m_loggedIn = true;
    // The token took another PIN than the stored one, so the stored one is
    // wrong now (changed, or the token initialised again, elsewhere): the
    // login marks that hold it keep it and end at their next call instead of
    // following this login.
    if (m_pin && m_pin->view() != pin.view())
        m_pin = std::make_shared<SecretText>(pin);
    else
        storePin(pin);
}

void Pkcs11Device::logout()
{
    if (m_pinCached)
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

void Pkcs11Device::updateState(bool loggedIn)
{
    // Each operation of the core starts here: its first use of the lists
    // asks the token what changed since the last one.
    m_listsRefreshed = false;
    if (m_loggedIn) {
        if (!loggedIn && !m_pinCached)
            logout();
        return;
    }
    // A cached PIN keeps the token logged in for every instance, so a
    // cached device whose session closed under it (a format closes them all,
    // even a refused one) logs in again whoever asks.
    if (!(loggedIn || m_pinCached) || !m_pin || m_pin->empty())
        return;
    // Nobody typed this PIN for this login: it is presented only while the
    // token has seen no failed try since its last login, so that the PINs
    // remembered by all the pages of all processes spend one try at most
    // when the token no longer takes them.
    if (!mayPresentRememberedPin()) {
        refusedRememberedPin();
        BOOST_THROW_EXCEPTION(PinChangedException());
    }
    try {
        login(*m_pin);
    } catch (const OpensslException& error) {
        // A cached PIN that fails stops counting as cached: instances
        // without a login of their own do not try it again at every call,
        // and the token stays open to a login or an unblock by hand.
        if (!isWrongPin(error)) {
            m_pinCached = false;
            throw;
        }
        refusedRememberedPin();
        BOOST_THROW_EXCEPTION(PinChangedException());
    }
}

bool Pkcs11Device::refreshTokenRecord() const
{
    ERR_set_mark();
    if (libp11()->refresh_token(m_slot) == -1) {
        ERR_pop_to_mark();
        return false;
    }
    ERR_clear_last_mark();
    return true;
}

bool Pkcs11Device::mayPresentRememberedPin() const
{
    // The token's flags as they are now: other processes log in too.  A
    // token that cannot say is left to answer the login itself.
    if (!refreshTokenRecord())
        return true;
    const PKCS11_token_st* token = m_slot->token;
    return !(token->userPinCountLow || token->userPinFinalTry || token->userPinLocked);
}

void Pkcs11Device::refusedRememberedPin()
{
    if (!m_pinCached)
        return;
    m_pinCached = false;
    dropFromCache(tokenSerial(), m_pin->view());
}

void Pkcs11Device::dropFromCache(const std::string& serial, std::string_view refused)
{
    // Only the refused PIN goes: another process may have saved the token's
    // new PIN under the serial since.
    if (serial.empty() || pinCache() == nullptr)
        return;
    try {
        boost::optional<std::string> stored = pinCache()->load(serial);
        qz::scopeGuard::detail::ScopeExit wipeStored([&] {
            if (stored)
                wipe(*stored);
        });
        if (stored && *stored == refused)
            pinCache()->remove(serial);
    } catch (const std::exception&) {
        // The cache cannot be read or written now: the device has stopped
        // relying on the PIN all the same.
    }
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
    storePin(newPin);
    if (m_pinCached)
        savePin();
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

void Pkcs11Device::savePin()
{
    const std::string serial = tokenSerial();
    if (serial.empty() || pinCache() == nullptr)
        BOOST_THROW_EXCEPTION(CannotSavePinInCacheException());
    static const SecretText none;
    saveToCache(pinCache(), serial, m_pin ? *m_pin : none);
    m_pinCached = true;
}

bool Pkcs11Device::removePin()
{
    const std::string serial = tokenSerial();
    if (serial.empty() || pinCache() == nullptr)
        return false;
    bool removed = pinCache()->remove(serial);
    if (removed)
        m_pinCached = false;
    return removed;
}
