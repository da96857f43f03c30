// The page's main-thread event loop: calls posted from any thread (the
// plug-in's asynchronous calls) and the page's timers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace pagehost {

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;

    // Any thread: queues func(data) for the main thread.  Every posted call
    // runs exactly once, by run() or by drain().
    void post(void (*func)(void*), void* data);

    // Main thread: a timer that fires `milliseconds` from now.
    void addTimer(int id, double milliseconds);

    // Main thread: runs posted calls in order and timers when due until
    // stop() returns true (true) or the deadline passes (false).
    bool run(Clock::time_point deadline, const std::function<void(int)>& fireTimer,
             const std::function<bool()>& stop);

    // Main thread: runs every call posted so far, and those they post; timers
    // are dropped.
    void drain();

private:
    using Call = std::pair<void (*)(void*), void*>;

    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<Call> m_calls;
    std::map<std::pair<Clock::time_point, std::uint64_t>, int> m_timers;  // main thread only
    std::uint64_t m_timerSequence = 0;
};

}  // namespace pagehost
