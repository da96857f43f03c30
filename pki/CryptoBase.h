// The device registry: the one process-wide object through which the PKI
// layer reaches the tokens and the engine.  It is also the registry lock that
// every core operation holds.
#ifndef PKI_CRYPTO_BASE_H
#define PKI_CRYPTO_BASE_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>

#include "pki/PendingPinChanges.h"
#include "pki/Pkcs11DeviceBase.h"

class Libp11Wrapper;
class PinCacheBase;
class Pkcs10RequestBase;

// Device ids under "connected" and "disconnected"; both keys always present.
typedef std::map<std::string, std::vector<unsigned long>> DeviceEventsMap;

class CryptoBase : public boost::mutex, private boost::noncopyable {
public:
    virtual ~CryptoBase() = default;

    virtual const Libp11Wrapper* libp11() const = 0;
    virtual PinCacheBase* pinCache() = 0;
    virtual std::vector<unsigned long> enumerateDevices() = 0;
    virtual DeviceEventsMap updateDevices() = 0;
    // The device, brought into the login state the caller believes in
    // (Pkcs11DeviceBase::updateState); the registry keeps it.  Unknown id:
    // DeviceNotFoundException.
    virtual Pkcs11DeviceBase* device(unsigned long id, bool loggedIn,
                                     Pkcs11DeviceBase::AutoLogin autoLogin) = 0;
    Pkcs11DeviceBase* device(unsigned long id, bool loggedIn)
    {
        return device(id, loggedIn, Pkcs11DeviceBase::AutoLogin::Allowed);
    }
    // A new session for the device whose session the token closed
    // (Pkcs11DeviceBase::renewSession); false for an unknown id.
    virtual bool renewSession(unsigned long id) = 0;
    // A new, empty certificate request owned by the caller.
    virtual std::unique_ptr<Pkcs10RequestBase> pkcs10() const = 0;
    // Hashing on the token (true) or in software for the engine's next
    // operations; the engine control's result.
    virtual int useHardwareHash(bool on) = 0;
    // Hands the engine the device's token session; false when it has none.
    virtual bool useDevice(Pkcs11DeviceBase* device) = 0;
    // How many times the token under a device id has been formatted since
    // the registry was made (0 for an id never formatted); a login made
    // before the last format is no login any more.  formatted() counts one.
    virtual unsigned long formatCount(unsigned long id) const = 0;
    virtual void formatted(unsigned long id) = 0;

    // The wait budget of the operation that holds the registry lock, null
    // when none does.  The operation sets it once it holds the lock and
    // clears it before letting go; only what runs under the lock reads it.
    WaitBudget* waitBudget() const { return m_waitBudget; }
    void setWaitBudget(WaitBudget* budget) { m_waitBudget = budget; }
    // What this process owes the PIN cache (under the registry lock).
    PendingPinChanges& pendingPinChanges() { return m_pendingPinChanges; }

private:
    WaitBudget* m_waitBudget = nullptr;
    PendingPinChanges m_pendingPinChanges;
};

#endif
