#include "pki/RememberedPin.h"

#include <openssl/err.h>

#include <boost/exception/get_error_info.hpp>

#include "pki/CryptoBase.h"
#include "pki/Exception.h"
#include "pki/Libp11Wrapper.h"
#include "pki/LoginLock.h"
#include "pki/PinCache.h"
#include "pki/Util.h"

namespace {

// A plain copy of a PIN (or of none), as the PIN cache takes and gives
// them; wiped when it goes.
class PlainPin {
public:
    explicit PlainPin(boost::optional<std::string> text) : m_text(std::move(text)) {}
    explicit PlainPin(const SecretText& pin) : m_text(std::string(pin.view())) {}
    ~PlainPin()
    {
        if (m_text)
            wipe(*m_text);
    }
    PlainPin(const PlainPin&) = delete;
    PlainPin& operator=(const PlainPin&) = delete;

    explicit operator bool() const { return static_cast<bool>(m_text); }
    const std::string& operator*() const { return *m_text; }

private:
    boost::optional<std::string> m_text;
};

// The token's answers that refuse a PIN as such: the try is spent, or the
// PIN cannot log in as it is.
bool refusedAsPin(unsigned long err)
{
    for (const unsigned long rv : {CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_PIN_EXPIRED,
                                   CKR_PIN_LOCKED, CKR_USER_PIN_NOT_INITIALIZED})
        if (tokenAnswered(err, rv))
            return true;
    return false;
}

} // namespace

RememberedPin::RememberedPin(CryptoBase* registry, PKCS11_slot_st* slot,
                             std::shared_ptr<SecretText> handedOver)
    : m_registry(registry), m_slot(slot), m_pin(std::move(handedOver)), m_keptByCache(false)
{
}

RememberedPin::~RememberedPin()
{
    forget();
}

PinCacheBase* RememberedPin::cache() const
{
    // A token without a serial number has no place in the cache.
    return tokenSerial(m_slot).empty() ? nullptr : m_registry->pinCache();
}

boost::optional<std::string> RememberedPin::cached() const
{
    // A cache that cannot be read (a missing, malformed or foreign file, a
    // lock not had in time) holds no PIN for now.
    PinCacheBase* pins = cache();
    if (pins == nullptr)
        return boost::none;
    try {
        return pins->load(tokenSerial(m_slot));
    } catch (const std::exception&) {
        return boost::none;
    }
}

void RememberedPin::removeFromCacheIfHeld(const std::string& pin) noexcept
{
    PinCacheBase* pins = cache();
    if (pins == nullptr)
        return;
    try {
        pins->removeIfHolds(tokenSerial(m_slot), pin);
    } catch (const std::exception&) {
        // The cache cannot be changed now: the next one refused removes it.
    }
}

// ---- automatic logins ------------------------------------------------------

bool RememberedPin::logInFromCache()
{
    m_keptByCache = true;
    try {
        if (logIn(false))
            return true;
    } catch (const Exception&) {
        // Held back, refused or failed: the device comes up logged out, so
        // that the token can still be logged in or unblocked by hand.  The
        // PIN handed over from an earlier device gives way to the cache's.
        forget();
        return false;
    }
    m_keptByCache = false;
    return false;
}

bool RememberedPin::logIn(bool marked)
{
    // What to present: the cache's PIN while the cache keeps the device,
    // else the one a page logged in with.
    std::shared_ptr<SecretText> pin;
    bool fromCache = false;
    if (m_keptByCache) {
        const PlainPin cachedPin(cached());
        if (cachedPin) {
            try {
                pin = std::make_shared<SecretText>(*cachedPin);
                fromCache = true;
            } catch (const BadParamsException&) {
                // Holds a NUL byte: no login saved it, and no token can
                // take it.
                m_keptByCache = false;
                removeFromCacheIfHeld(*cachedPin);
                BOOST_THROW_EXCEPTION(PinChangedException());
            }
        } else {
            m_keptByCache = false; // removed by some process
        }
    }
    if (!pin) {
        if (!marked || !m_pin || m_pin->empty())
            return false;
        pin = m_pin;
    }
    return present(pin, fromCache);
}

bool RememberedPin::mayPresent() const
{
    // A token that cannot say is left to answer the login itself.
    const Libp11Wrapper* libp11 = m_registry->libp11();
    if (!refreshTokenRecord(libp11, m_slot))
        return true;
    const PKCS11_token_st* token = m_slot->token;
    return token->userPinInitialized && !token->userPinCountLow && !token->userPinFinalTry &&
           !token->userPinLocked;
}

bool RememberedPin::present(const std::shared_ptr<SecretText>& pin, bool fromCache)
{
    // One step for all processes: the flags read and the login under one
    // hold of the token's login lock, so that those who come after see the
    // failed try of the one before.
    const LoginLock lock(tokenSerial(m_slot));
    if (!lock.held() || !mayPresent()) {
        m_keptByCache = false;
        BOOST_THROW_EXCEPTION(PinChangedException());
    }
    if (m_registry->libp11()->login(m_slot, 0, pin->c_str()) == 0) {
        if (fromCache) {
            // The cache is the truth: what it held is the device's PIN now
            // (another process may have saved a new one).
            if (!m_pin || m_pin->view() != pin->view())
                m_pin = pin;
            m_keptByCache = true;
        }
        return true;
    }
    m_keptByCache = false;
    const unsigned long err = ERR_peek_error();
    if (tokenAnswered(err, CKR_PIN_INCORRECT)) {
        ERR_clear_error();
        // Another process may have saved the token's new PIN meanwhile.
        removeFromCacheIfHeld(*PlainPin(*pin));
        BOOST_THROW_EXCEPTION(PinChangedException());
    }
    if (refusedAsPin(err))
        BOOST_THROW_EXCEPTION(OpensslException() << RememberedLoginEnded(true));
    BOOST_THROW_EXCEPTION(OpensslException());
}

// ---- a person's own PINs ---------------------------------------------------

void RememberedPin::tookByHand(const SecretText& pin)
{
    if (m_pin && m_pin->view() != pin.view())
        m_pin = std::make_shared<SecretText>(pin);
    else
        set(pin);
    // The cache keeps the device logged in while it holds this PIN, whoever
    // saved it.
    const PlainPin cachedPin(cached());
    m_keptByCache = cachedPin && *cachedPin == pin.view();
}

void RememberedPin::changedByHand(const SecretText& oldPin, const SecretText& newPin)
{
    // The marks holding the old PIN follow the change; those holding one
    // that the token no longer took (another program changed or formatted
    // it since) have lost their login and end, as after a login with
    // another PIN.
    if (m_pin && m_pin->view() == oldPin.view())
        *m_pin = newPin;
    else
        m_pin = std::make_shared<SecretText>(newPin);
    PinCacheBase* pins = cache();
    const bool kept = m_keptByCache;
    m_keptByCache = false;
    if (pins == nullptr)
        return;
    try {
        const PlainPin oldText(oldPin), newText(newPin);
        m_keptByCache = pins->replaceIfHolds(tokenSerial(m_slot), *oldText, *newText);
    } catch (const std::exception&) {
        // A page that saved its PIN learns that the cache could not follow.
        if (kept)
            throw;
    }
}

// ---- the PIN cache ---------------------------------------------------------

bool RememberedPin::readCache()
{
    const PlainPin cachedPin(cached());
    if (m_keptByCache)
        m_keptByCache = cachedPin && m_pin && *cachedPin == m_pin->view();
    return static_cast<bool>(cachedPin);
}

void RememberedPin::confirmKeptByCache()
{
    if (m_keptByCache)
        readCache();
}

void RememberedPin::save()
{
    PinCacheBase* pins = cache();
    if (pins == nullptr)
        BOOST_THROW_EXCEPTION(CannotSavePinInCacheException());
    static const SecretText none;
    const PlainPin text(m_pin ? *m_pin : none);
    pins->save(tokenSerial(m_slot), *text);
    m_keptByCache = true;
}

bool RememberedPin::remove()
{
    PinCacheBase* pins = cache();
    if (pins == nullptr)
        return false;
    const bool removed = pins->remove(tokenSerial(m_slot));
    m_keptByCache = false;
    return removed;
}

// ---- the PIN itself --------------------------------------------------------

void RememberedPin::set(const SecretText& pin)
{
    if (m_pin)
        *m_pin = pin;
    else
        m_pin = std::make_shared<SecretText>(pin);
}

void RememberedPin::forget() noexcept
{
    if (m_pin)
        m_pin->clear();
    m_pin.reset();
    m_keptByCache = false;
}

void RememberedPin::forgetIfUnused() noexcept
{
    // Holders other than the device add to the count only under the
    // registry's lock, which the caller holds; one letting go at the same
    // time at worst leaves the PIN for the next call.
    if (!m_keptByCache && m_pin && m_pin.use_count() == 1)
        forget();
}

// ---- login marks -----------------------------------------------------------

bool RememberedPin::superseded(const std::shared_ptr<const SecretText>& marked,
                               const std::shared_ptr<SecretText>& current)
{
    return marked && current && !marked->empty() && !current->empty() && marked->view() != current->view();
}

bool RememberedPin::forgotten(const std::shared_ptr<const SecretText>& marked)
{
    return !marked || marked->empty();
}

bool RememberedPin::endedLogin(const Exception& failure)
{
    if (dynamic_cast<const PinChangedException*>(&failure) != nullptr)
        return true;
    const bool* ended = boost::get_error_info<RememberedLoginEnded>(failure);
    return ended != nullptr && *ended;
}
