/*
 * Keeps a capped count of milliseconds spent waiting; Wait measures one wait on the monotonic
 * clock and books it into its budget when destroyed.
 */
#include "pki/WaitBudget.h"

#include <algorithm>
#include <ctime>

namespace {

long long monotonicNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

} // namespace

WaitBudget::WaitBudget(long ms) : m_ms(std::max(ms, 0L)), m_spentMs(0)
{
}

long WaitBudget::allows(long ms) const
{
    return std::max(0L, std::min(ms, m_ms - m_spentMs));
}

void WaitBudget::spend(long ms)
{
    m_spentMs = std::min(m_ms, m_spentMs + std::max(ms, 0L));
}

WaitBudget::Wait::Wait(WaitBudget& budget) : m_budget(budget), m_startNs(monotonicNs())
{
}

WaitBudget::Wait::~Wait()
{
    // Rounds to the nearest millisecond: 1,499,999 ns books 1 and 1,500,000 ns books 2.
    m_budget.spend(static_cast<long>((monotonicNs() - m_startNs + 500000LL) / 1000000LL));
}
