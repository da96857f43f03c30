// Changes to the PIN cache that this process owes it: the token took a
// change from one of the plug-in's own calls (a PIN change, a format, a
// refusal of a remembered PIN), but the cache could not follow at once (its
// lock was not had in time, its file could not be written).  The call
// answered as the token did; the cache follows as soon as it can.
//
// They are kept for the whole process, by token serial, so that devices
// made again for the token owe them too, and made in order before this
// process next reads or changes the token's entry.  Until they are made,
// every read of the entry is seen through them: the process never presents
// an entry that one of them changes.
#ifndef PKI_PENDING_PIN_CHANGES_H
#define PKI_PENDING_PIN_CHANGES_H

#include <map>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "pki/PinCache.h"

class PendingPinChanges {
public:
    void add(const std::string& serial, const PinChange& change);
    // Forgets what is owed for serial: the person saved or removed the
    // entry since, which stands.
    void drop(const std::string& serial);
    bool owed(const std::string& serial) const;

    // Makes the changes owed for serial, oldest first, each under one hold
    // of the cache's lock.  A lock not had in time throws
    // CantLockException and leaves what is not made owed; any other failure
    // of the cache leaves it owed too.
    void makeOwed(PinCacheBase& cache, const std::string& serial, WaitBudget& budget);
    // The entry as it is once everything owed is made.
    void seeThrough(const std::string& serial, boost::optional<std::string>& entry) const;

private:
    std::map<std::string, std::vector<PinChange>> m_owed;
};

#endif // PKI_PENDING_PIN_CHANGES_H
