// PINs that the plug-in presents to a token on its own, which nobody typed
// for that login, and the whole rule of their life.
//
// A device remembers one user PIN: the one its token last took, from a
// person's login or from the PIN cache.  It is shared with the login marks
// of the pages that logged in with it (PalisorCore), so that it lives as long
// as one of them may need it.  It is wiped when the last of them lets go
// (logout, removePin) and the cache does not keep it, on a format and when
// the device is destroyed; only the registry's re-enumeration hands it on
// (take) to the new device for the same token.  The device presents it on
// its own when a page
// that logged in needs the token logged in again (another page logged it
// out, its session was renewed), and presents the PIN cache's PIN when the
// device is made and whenever a device that the cache keeps logged in must
// log in again.  Another program may have given the token a new PIN; every
// refusal spends one of the user PIN's tries, and the pages of several
// processes would lock it between them.  So:
//
// - One step for all processes.  Under the token's login lock (LoginLock),
//   shared by all of this user's plug-in processes, the token's flags are
//   read and the PIN is presented only while the user PIN is initialised and
//   has seen no failed try since its last successful login
//   (CKF_USER_PIN_COUNT_LOW, _FINAL_TRY and _LOCKED clear); the lock is let
//   go after the token's answer.  Across processes, automatic logins
//   therefore spend one try at most between two successful logins, and never
//   lock the token.
// - The PIN cache is the truth.  An automatic login for a device that the
//   cache keeps logged in presents what the cache holds now; the cache keeps
//   a device logged in (for every page) while it holds a PIN for the token,
//   which IS_PIN_CACHED, a page's logout and a person's own call read
//   again.  So a removePin of any process ends it, and a PIN change of
//   another process (which moves the entry to the new PIN) does not.
// - What ends a remembered login: only the token or the person.  A PIN held
//   back by the flags or refused as a PIN (incorrect, locked, not
//   initialised, expired) ends it: the page's call answers 8 (or the
//   token's code for a refusal other than "incorrect") and its login mark
//   ends; a device that the cache kept logged in goes on logged out.  Only
//   a PIN that the token refused as incorrect leaves the cache, and only
//   while the cache still holds that very PIN (compared and removed under
//   one hold of its lock): another process may have saved the token's new
//   PIN meanwhile.  A PIN held back stays in the cache, and is presented
//   once after the next successful login.  A page whose mark holds another
//   PIN than the device's (another page of the process logged in with a new
//   one since) has lost its login.
// - Waiting ends nothing.  A lock (the login lock, the cache's) that
//   another process holds for longer than the call may wait (WaitBudget)
//   makes the call answer CantLockException (101, try again) with nothing
//   presented, read or ended: no login mark, no keeping by the cache, no
//   saved entry.  A device whose cache could not be read at its start tries
//   again at its next lookup.  Where the token took a change of the
//   plug-in's own call and the cache could not follow in time, the call
//   answers as the token did and the change is owed to the cache
//   (PendingPinChanges): made before the process next uses the entry, and
//   never presented unmade.
// - A person's own calls (login, changePin, unblockUserPin, initPin,
//   formatToken) carry the PINs the person typed.  They go to the token as
//   they are, whatever the flags say; no remembered PIN is presented before
//   them, and they never answer 8 for one.
#ifndef PKI_REMEMBERED_PIN_H
#define PKI_REMEMBERED_PIN_H

#include <memory>
#include <string>

#include <boost/exception/error_info.hpp>
#include <boost/optional.hpp>

#include "pki/Secret.h"

class CryptoBase;
class Exception;
class PinCacheBase;
struct PinChange;
class WaitBudget;
struct PKCS11_slot_st;

// Carried by the token's failure of an automatic login that ended the
// remembered login (a refusal of the PIN other than "incorrect").
struct tag_remembered_login_ended;
using RememberedLoginEnded = boost::error_info<tag_remembered_login_ended, bool>;

class RememberedPin {
public:
    // `handedOver`: the PIN of the device that this one replaces (or null);
    // `keptByCache`: whether the cache kept that device logged in.
    RememberedPin(CryptoBase* registry, PKCS11_slot_st* slot, std::shared_ptr<SecretText> handedOver,
                  bool keptByCache = false);
    ~RememberedPin();
    RememberedPin(const RememberedPin&) = delete;
    RememberedPin& operator=(const RememberedPin&) = delete;

    // ---- automatic logins

    // At the device's start: logs the token in with the PIN cache's PIN for
    // its serial number, if the cache holds one; whether it did.  Nothing
    // thrown: a device always comes up, logged out when the PIN is held
    // back, refused or fails, or when a lock was not had in time (then its
    // next lookup tries again).
    bool logInFromCache();
    // Logs the token in again for a page that holds a login mark (`marked`),
    // or because the cache keeps the device logged in: with the cache's PIN
    // while it holds one, else with the mark's.  False when there is nothing
    // to present (no PIN; the cache no longer holds one and no page needs
    // the login).  Throws PinChangedException when the PIN was held back or
    // refused as incorrect, the token's OpensslException tagged
    // RememberedLoginEnded for another refusal of the PIN, CantLockException
    // when a lock was not had in time (nothing changed), and any other
    // failure as it is (the device is no longer kept by the cache then).
    bool logIn(bool marked);

    // ---- a person's own PINs

    // The token took `pin` from a person's login.  The same PIN stays the
    // one shared with the marks; another one replaces it for the device
    // only, so that the marks holding the old one end (superseded).  The
    // cache keeps the device from now on if it holds that PIN (one read;
    // a cache not read in time leaves that as it was).
    void tookByHand(const SecretText& pin);
    // A person changed the token's PIN from oldPin to newPin: the marks
    // holding oldPin follow it (others end, superseded), and the cache
    // holds newPin where it held oldPin, now or as soon as it can.  Never
    // throws but for want of memory: the token took the change.
    void changedByHand(const SecretText& oldPin, const SecretText& newPin);
    // The plug-in formatted the token and gave it the user PIN `userPin`:
    // the device forgets its PIN, and the cache keeps the token's entry only
    // if it holds `userPin` (now or as soon as it can).
    void formatted(const SecretText& userPin);

    // ---- the PIN cache

    // Whether the cache keeps the device logged in for every page, as last
    // read.
    bool keptByCache() const { return m_keptByCache; }
    // One read of the cache: whether it holds a PIN for the token.  The
    // cache keeps the device from now on only if it did.  Throws
    // CantLockException when the cache was not read in time (nothing
    // changed).
    bool readCache();
    // readCache() for a device that the cache keeps, before anything relies
    // on it (a page's logout, a person's own call).
    void confirmKeptByCache();
    // Saves the device's PIN (savePin): the cache keeps the device from now
    // on.  Throws CannotSavePinInCacheException where it cannot, and
    // CantLockException when its lock was not had in time.
    void save();
    // Removes the token's PIN from the cache (removePin); whether it was
    // there.  The cache keeps the device no more either way.  Throws
    // CantLockException (nothing changed) when its lock was not had in time.
    bool remove();

    // ---- the PIN itself

    std::shared_ptr<SecretText> pin() const { return m_pin; }
    // Stores a PIN without logging in (shared, so the marks follow it).
    void set(const SecretText& pin);
    // Wipes the PIN for every holder and forgets it; the cache no longer
    // keeps the device.
    void forget() noexcept;
    // forget() when the cache does not keep the device and no one else holds
    // the PIN (a login mark that may log the token in again).
    void forgetIfUnused() noexcept;
    // The PIN for the device made next for the same token, not wiped.
    std::shared_ptr<SecretText> take() { return std::move(m_pin); }

    // ---- login marks (PalisorCore)

    // Whether a login mark holding `marked` has lost its login to the
    // device's PIN `current` (the token took another PIN since).  A device
    // that holds none (made anew for a token put back) names none; a mark
    // whose PIN is forgotten has ended anyway (forgotten).
    static bool superseded(const std::shared_ptr<const SecretText>& marked,
                           const std::shared_ptr<SecretText>& current);
    // Whether a login mark's PIN is gone: wiped since (its device was
    // destroyed, or forgot it), so that nothing can log the token in again
    // for the mark.
    static bool forgotten(const std::shared_ptr<const SecretText>& marked);
    // Whether a failure of the device lookup ended the page's remembered
    // login.
    static bool endedLogin(const Exception& failure);

private:
    // The PIN cache, where the token has a place in it (a serial number,
    // its key); else null.
    PinCacheBase* cache() const;
    // Runs use(budget) with the budget of the operation running now, or
    // with a whole one of its own outside an operation.
    template <typename Use>
    auto withBudget(const Use& use) const -> decltype(use(std::declval<WaitBudget&>()));
    // One read of the cache, through what the process owes it.  Nothing
    // when it cannot be read; CantLockException when not in time.
    boost::optional<std::string> cached() const;
    // Makes the change to the cache, after what the process owes it; one
    // that cannot be made now is owed.  Whether it altered the entry
    // (false also when owed).
    enum class Made { Altered, Unaltered, Owed };
    Made changeCache(const PinChange& change) noexcept;
    // Whether the token's flags allow a remembered PIN now.
    bool mayPresent() const;
    // Presents pin (from the cache or not) inside the login lock step.
    bool present(const std::shared_ptr<SecretText>& pin, bool fromCache);

    CryptoBase* m_registry;
    PKCS11_slot_st* m_slot;
    std::shared_ptr<SecretText> m_pin;
    bool m_keptByCache;
};

#endif // PKI_REMEMBERED_PIN_H
