// Runs one body on several threads started together, with a time limit: a
// test of concurrent use fails (and ends its process, as a stuck thread
// cannot be joined) instead of hanging.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zvthreads {

// The time the threads of one test get: a minute under what CTest gives the
// case (ZV_GTEST_TIMEOUT_S, from the build), so that threads stuck for good
// end with this report rather than with CTest's timeout, and slow ones (an
// emulated build on a loaded machine) get every second that can be had.
constexpr std::chrono::seconds kLimit{ZV_GTEST_TIMEOUT_S - 60};

inline void runThreads(int n, std::chrono::seconds limit, const std::function<void(int)> &body)
{
    std::atomic<int> ready{0}, done{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back([&, i] {
            ready++;
            while (!go)
                std::this_thread::yield();
            body(i);
            done++;
        });
    while (ready < n)
        std::this_thread::yield();
    go = true;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (done < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done < n) {
        ADD_FAILURE() << n - done << " of " << n << " threads still running after "
                      << limit.count() << " s";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    for (std::thread &t : threads)
        t.join();
}

}  // namespace zvthreads
