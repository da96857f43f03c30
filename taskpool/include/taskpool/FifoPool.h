// A fixed-size pool of worker threads that runs tasks in the order they were
// scheduled.
#pragma once

#include <boost/function.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace taskpool {

// Workers take tasks from the front of one queue, one task at a time each; with
// a single worker the tasks therefore run strictly one after another in
// scheduling order.  An exception thrown by a task is caught and dropped, so it
// never ends a worker thread.  Destruction waits for every queued task to run,
// then stops and joins the workers; it must not run on one of the pool's own
// workers.
class FifoPool {
public:
    using Task = boost::function<void()>;

    // Starts `workers` threads (at least one).  If a thread cannot be started,
    // the ones already running are stopped and joined and the error passes on.
    explicit FifoPool(std::size_t workers = 1);
    ~FifoPool();

    FifoPool(const FifoPool&) = delete;
    FifoPool& operator=(const FifoPool&) = delete;

    // Appends a copy of the task to the queue and wakes a worker; never runs it
    // on the calling thread and never waits for it.  An empty task is ignored
    // (returns false).
    bool schedule(const Task& task);

    // Blocks until the queue is empty and no worker runs a task.  Throws
    // std::logic_error when called from one of the pool's own workers, where it
    // could never return.
    void wait() const;

    std::size_t size() const { return m_workers.size(); }
    std::size_t pending() const;  // tasks queued, not yet started
    std::size_t active() const;   // tasks running now
    bool empty() const;           // nothing queued and nothing running

private:
    void run();
    bool isWorker() const;

    mutable std::mutex m_mutex;
    std::condition_variable m_taskReady;
    mutable std::condition_variable m_idle;
    std::deque<Task> m_queue;
    std::size_t m_active = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};

}  // namespace taskpool
