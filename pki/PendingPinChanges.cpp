/*
 * Keeps, per token serial, the PIN-cache changes this process still owes, in the order they were
 * added. makeOwed replays them oldest first into the cache and drops the serial's list only once
 * it is empty. seeThrough applies the whole list to an entry so that a read shows the entry as if
 * every change were already made.
 */
#include "pki/PendingPinChanges.h"

#include "pki/Exception.h"

void PendingPinChanges::add(const std::string& serial, const PinChange& change)
{
    m_owed[serial].push_back(change);
}

void PendingPinChanges::drop(const std::string& serial)
{
    m_owed.erase(serial);
}

bool PendingPinChanges::owed(const std::string& serial) const
{
    return m_owed.find(serial) != m_owed.end();
}

void PendingPinChanges::makeOwed(PinCacheBase& cache, const std::string& serial, WaitBudget& budget)
{
    const auto found = m_owed.find(serial);
    if (found == m_owed.end())
        return;
    std::vector<PinChange>& changes = found->second;
    // The front change is erased only after cache.change returns, so a change that fails stays
    // first for the next attempt.
    while (!changes.empty()) {
        try {
            cache.change(serial, changes.front(), budget);
        } catch (const CantLockException&) {
            throw;
        } catch (const std::exception&) {
            return; // the cache cannot be changed now: still owed
        }
        changes.erase(changes.begin());
    }
    m_owed.erase(found);
}

void PendingPinChanges::seeThrough(const std::string& serial, boost::optional<std::string>& entry) const
{
    const auto found = m_owed.find(serial);
    if (found == m_owed.end())
        return;
    for (const PinChange& change : found->second)
        change.applyTo(entry);
}
