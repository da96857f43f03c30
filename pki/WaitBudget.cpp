#include "pki/WaitBudget.h"

#include <algorithm>
#include <atomic>

namespace {

// The innermost budget of the operation running now.  The registry lock
// lets one operation run at a time in a process, from start to end on one
// thread.  (Not thread_local: the plug-in is a library that browsers load
// and unload, and its thread-local storage would outlive it in their
// threads.)
std::atomic<WaitBudget*> gCurrent{nullptr};

timespec now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

timespec after(timespec t, long ms)
{
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

bool earlier(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

} // namespace

WaitBudget::WaitBudget(long ms, Start start)
    : m_ms(std::max(ms, 0L)), m_started(false), m_deadline(), m_outer(gCurrent.load())
{
    if (start == Start::Now)
        startNow();
    gCurrent.store(this);
}

WaitBudget::~WaitBudget()
{
    gCurrent.store(m_outer);
}

void WaitBudget::startNow()
{
    m_deadline = after(now(), m_ms);
    m_started = true;
    if (m_outer == nullptr)
        return;
    if (!m_outer->m_started)
        m_outer->startNow();
    if (earlier(m_outer->m_deadline, m_deadline))
        m_deadline = m_outer->m_deadline;
}

long WaitBudget::left(long ms)
{
    const WaitBudget* current = gCurrent.load();
    if (current == nullptr || !current->m_started)
        return ms;
    const timespec t = now();
    if (!earlier(t, current->m_deadline))
        return 0;
    const long leftMs = static_cast<long>(current->m_deadline.tv_sec - t.tv_sec) * 1000L +
                        (current->m_deadline.tv_nsec - t.tv_nsec) / 1000000L;
    return std::min(std::max(leftMs, 0L), ms);
}
