/*
 * Runs a main-thread loop that interleaves calls posted from any thread with timers set on the
 * main thread. Posted calls wait in a mutex-guarded deque and run first in, first out. Timers wait
 * in a map keyed by due time and a sequence number, so two timers due at the same instant fire in
 * the order they were added. run() handles one posted call or one due timer per pass, and
 * otherwise sleeps until a post, the next timer or the deadline.
 */
#include "EventLoop.h"

#include <cmath>

namespace pagehost {

void EventLoop::post(void (*func)(void*), void* data)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.emplace_back(func, data);
    }
    // Notified after the lock is released, so the woken main thread does not block on the mutex
    // again.
    m_posted.notify_one();
}

void EventLoop::addTimer(int id, double milliseconds)
{
    // NaN, infinities and negative delays become zero, and the 1e9 cap keeps milliseconds * 1000
    // inside int64_t; for example 1.5 becomes 1500 microseconds.
    if (!std::isfinite(milliseconds) || milliseconds < 0)
        milliseconds = 0;
    milliseconds = std::min(milliseconds, 1e9);
    const auto due = Clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(milliseconds * 1000));
    m_timers.emplace(std::make_pair(due, m_timerSequence++), id);
}

bool EventLoop::run(Clock::time_point deadline, const std::function<void(int)>& fireTimer,
                    const std::function<bool()>& stop)
{
    while (!stop()) {
        bool ran = false;
        Call call{nullptr, nullptr};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_calls.empty()) {
                call = m_calls.front();
                m_calls.pop_front();
            }
        }
        // A posted call is always taken before a due timer, so a queue that keeps filling holds
        // timers back.
        if (call.first) {
            call.first(call.second);
            ran = true;
        } else if (!m_timers.empty() && m_timers.begin()->first.first <= Clock::now()) {
            const int id = m_timers.begin()->second;
            m_timers.erase(m_timers.begin());
            fireTimer(id);
            ran = true;
        }
        if (ran)
            continue;
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        auto wakeUp = deadline;
        if (!m_timers.empty() && m_timers.begin()->first.first < wakeUp)
            wakeUp = m_timers.begin()->first.first;
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate checks the queue under the lock first, so a call posted after the pop
        // above is seen at once rather than after the wait.
        m_posted.wait_until(lock, wakeUp, [this] { return !m_calls.empty(); });
    }
    return true;
}

void EventLoop::drain()
{
    // Timers are dropped first, and the lock is released around each call, so calls that post
    // further calls extend this loop instead of deadlocking.
    m_timers.clear();
    for (;;) {
        Call call{nullptr, nullptr};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_calls.empty())
                return;
            call = m_calls.front();
            m_calls.pop_front();
        }
        call.first(call.second);
    }
}

}  // namespace pagehost
