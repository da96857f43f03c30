#include "pki/RememberedPin.h"

#include <openssl/err.h>

#include <boost/exception/get_error_info.hpp>

#include "pki/CryptoBase.h"
#include "pki/Exception.h"
#include "pki/Libp11Wrapper.h"
#include "pki/LoginLock.h"
#include "pki/PendingPinChanges.h"
#include "pki/PinCache.h"
#include "pki/Util.h"
#include "pki/WaitBudget.h"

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
                             std::shared_ptr<SecretText> handedOver, bool keptByCache)
    : m_registry(registry), m_slot(slot), m_pin(std::move(handedOver)), m_keptByCache(keptByCache)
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

template <typename Use>
auto RememberedPin::withBudget(const Use& use) const -> decltype(use(std::declval<WaitBudget&>()))
{
    if (WaitBudget* running = m_registry->waitBudget())
        return use(*running);
    WaitBudget own;
    return use(own);
}

boost::optional<std::string> RememberedPin::cached() const
{
    PinCacheBase* pins = cache();
    if (pins == nullptr)
        return boost::none;
    const std::string serial = tokenSerial(m_slot);
    PendingPinChanges& owed = m_registry->pendingPinChanges();
    return withBudget([&](WaitBudget& budget) {
        owed.makeOwed(*pins, serial, budget);
        boost::optional<std::string> entry;
        try {
            entry = pins->load(serial, budget);
        } catch (const CantLockException&) {
            throw;
        } catch (const std::exception&) {
            // A cache that cannot be read (a malformed or foreign file)
            // holds no PIN for now.
            return entry;
        }
        owed.seeThrough(serial, entry);
        return entry;
    });
}

RememberedPin::Made RememberedPin::changeCache(const PinChange& change) noexcept
{
    PinCacheBase* pins = cache();
    if (pins == nullptr)
        return Made::Unaltered;
    try {
        const std::string serial = tokenSerial(m_slot);
        PendingPinChanges& owed = m_registry->pendingPinChanges();
        try {
            return withBudget([&](WaitBudget& budget) {
                owed.makeOwed(*pins, serial, budget);
                if (owed.owed(serial)) {
                    owed.add(serial, change); // after what is owed before it
                    return Made::Owed;
                }
                return pins->change(serial, change, budget) ? Made::Altered : Made::Unaltered;
            });
        } catch (const std::exception&) {
            // Not had in time, or not writable now: the cache follows later.
            owed.add(serial, change);
            return Made::Owed;
        }
    } catch (...) {
        // Out of memory: the change is lost; the token's refusal or the
        // flags still keep the entry from being presented unchecked.
        return Made::Unaltered;
    }
}

// ---- automatic logins ------------------------------------------------------

bool RememberedPin::logInFromCache()
{
    // Kept by the cache until the cache says otherwise: a cache that cannot
    // be read in time leaves the device to read it again at its next lookup.
    m_keptByCache = true;
    try {
        if (logIn(false))
            return true;
    } catch (const CantLockException&) {
        return false;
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
                changeCache(PinChange(PinChange::Kind::RemoveIfHolds, *cachedPin));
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
    // failed try of the one before.  A lock not had in time ends nothing.
    const LoginLock lock =
        withBudget([&](WaitBudget& budget) { return LoginLock(tokenSerial(m_slot), budget); });
    if (!lock.held())
        BOOST_THROW_EXCEPTION(CantLockException());
    if (!mayPresent()) {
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
        changeCache(PinChange(PinChange::Kind::RemoveIfHolds, pin->view()));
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
    // saved it.  A cache not read in time is asked again later.
    try {
        const PlainPin cachedPin(cached());
        m_keptByCache = cachedPin && *cachedPin == pin.view();
    } catch (const CantLockException&) {
    }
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
    switch (changeCache(PinChange(PinChange::Kind::ReplaceIfHolds, oldPin.view(), newPin.view()))) {
    case Made::Altered:
        m_keptByCache = true;
        break;
    case Made::Unaltered:
        m_keptByCache = false;
        break;
    case Made::Owed:
        // Seen through what is owed, the cache holds the new PIN where it
        // held the old one: a device it kept stays kept.
        break;
    }
}

void RememberedPin::formatted(const SecretText& userPin)
{
    forget();
    changeCache(PinChange(PinChange::Kind::RemoveUnlessHolds, userPin.view()));
}

// ---- the PIN cache ---------------------------------------------------------

bool RememberedPin::readCache()
{
    const PlainPin cachedPin(cached());
    // A device kept by the cache follows whatever PIN the cache holds for
    // the token (another process may have changed it); only a removed entry
    // ends the keeping.
    if (m_keptByCache)
        m_keptByCache = static_cast<bool>(cachedPin);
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
    const std::string serial = tokenSerial(m_slot);
    PendingPinChanges& owed = m_registry->pendingPinChanges();
    withBudget([&](WaitBudget& budget) {
        // What the person saves stands over anything owed from before.
        pins->save(serial, *text, budget);
        owed.drop(serial);
    });
    m_keptByCache = true;
}

bool RememberedPin::remove()
{
    PinCacheBase* pins = cache();
    if (pins == nullptr)
        return false;
    const std::string serial = tokenSerial(m_slot);
    PendingPinChanges& owed = m_registry->pendingPinChanges();
    const bool removed = withBudget([&](WaitBudget& budget) {
        const bool was = pins->remove(serial, budget);
        owed.drop(serial);
        return was;
    });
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
