/*
 * Worker threads started by the constructor loop in run, taking tasks from one shared deque under
 * one mutex. schedule pushes a task and signals m_taskReady. A worker signals m_idle when it finds
 * the queue empty and no task running, which wait and the destructor block on. m_stopping, set
 * only under the mutex, lets a worker return once the queue is empty.
 */
#include "taskpool/FifoPool.h"

#include <algorithm>
#include <stdexcept>

namespace taskpool {

FifoPool::FifoPool(std::size_t workers)
{
    workers = std::max<std::size_t>(workers, 1);
    m_workers.reserve(workers);
    // If starting a thread throws, the threads already started are stopped and joined before
    // rethrowing, because destroying a joinable std::thread calls std::terminate.
    try {
        for (std::size_t i = 0; i < workers; ++i)
            m_workers.emplace_back([this] { run(); });
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_taskReady.notify_all();
        for (auto& t : m_workers)
            t.join();
        throw;
    }
}

FifoPool::~FifoPool()
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The pool drains before stopping, so every queued task still runs.
        m_idle.wait(lock, [this] { return m_queue.empty() && m_active == 0; });
        m_stopping = true;
    }
    m_taskReady.notify_all();
    for (auto& t : m_workers)
        if (t.joinable())
            t.join();
}

bool FifoPool::schedule(const Task& task)
{
    if (task.empty())
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(task);
    }
    m_taskReady.notify_one();
    return true;
}

bool FifoPool::isWorker() const
{
    const auto self = std::this_thread::get_id();
    return std::any_of(m_workers.begin(), m_workers.end(),
                       [self](const std::thread& t) { return t.get_id() == self; });
}

void FifoPool::wait() const
{
    if (isWorker())
        throw std::logic_error("FifoPool::wait called from one of its own workers");
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return m_queue.empty() && m_active == 0; });
}

std::size_t FifoPool::pending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

std::size_t FifoPool::active() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_active;
}

bool FifoPool::empty() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.empty() && m_active == 0;
}

void FifoPool::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_taskReady.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        // The wait predicate means an empty queue here implies m_stopping. A worker that is
        // stopping keeps taking tasks until none remain.
        if (m_queue.empty())
            return;  // stopping, and nothing is left to run
        Task task;
        task.swap(m_queue.front());
        m_queue.pop_front();
        ++m_active;
        // The lock is released while the task runs, so other workers, schedule and the queries can
        // go on in parallel.
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A task reports its own failures; whatever escapes is dropped so
            // that the worker lives on.
        }
        task.clear();  // the task's bound values go before the pool turns idle
        lock.lock();
        --m_active;
        // This is checked under the lock, so a waiter cannot miss the moment the pool becomes
        // idle.
        if (m_queue.empty() && m_active == 0)
            m_idle.notify_all();
    }
}

}  // namespace taskpool
