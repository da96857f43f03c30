/*
 * Carries calls to the browser's main thread: SyncCall lets a worker wait for a call run there,
 * and AsyncCall hands a call to ScheduleAsyncCall. After shutdown(), an AsyncCall that comes up is
 * dropped, and a waiting SyncCall that has not yet begun is given up. The host also keeps JSAPI
 * objects alive in a retained list.
 */
#include "FB/BrowserHost.h"

#include "FB/JSAPI.h"

#include <algorithm>
#include <chrono>
#include <memory>

namespace FB {

namespace detail {

void SyncCall::run()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Runs at most once; a call its waiter abandoned is skipped.
        if (m_state != State::Pending)
            return;
        m_state = State::Running;
    }
    try {
        call();
    } catch (...) {
        m_error = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state = State::Done;
    }
    m_done.notify_all();
}

void SyncCall::wait(const BrowserHost& host)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_state != State::Done) {
        // A call the main thread has begun is always finished there; one it
        // has not begun is given up when the host shuts down.
        if (m_state == State::Pending && host.isShutDown()) {
            m_state = State::Abandoned;
            throw script_error("Shutting down");
        }
        // The wait is timed, so the shutdown check above repeats about every 10 ms even when no
        // notify comes.
        m_done.wait_for(lock, std::chrono::milliseconds(10));
    }
    if (m_error)
        std::rethrow_exception(m_error);
}

}  // namespace detail

namespace {

struct AsyncCall {
    BrowserHostPtr host;
    boost::shared_ptr<void> keepAlive;
    boost::function<void()> func;

    static void run(void* data)
    {
        // Owns the call from here, so it is deleted on every path, including the shutdown return.
        std::unique_ptr<AsyncCall> call(static_cast<AsyncCall*>(data));
        if (call->host->isShutDown())
            return;
        try {
            call->func();
        } catch (...) {
            // nothing may unwind into the browser
        }
    }
};

}  // namespace

BrowserHost::BrowserHost() : m_mainThread(std::this_thread::get_id()) {}

BrowserHost::~BrowserHost() = default;

bool BrowserHost::ScheduleOnMainThread(const boost::shared_ptr<void>& keepAlive,
                                       const boost::function<void()>& func)
{
    if (isShutDown())
        return false;
    auto call = std::make_unique<AsyncCall>(AsyncCall{shared_from_this(), keepAlive, func});
    // If the browser refuses, the call is still owned here and freed on return.
    if (!ScheduleAsyncCall(&AsyncCall::run, call.get()))
        return false;
    call.release();  // the browser runs it, and AsyncCall::run deletes it
    return true;
}

void BrowserHost::shutdown() { m_isShutDown = true; }

void BrowserHost::runWorkerCall(detail::SyncCall& call)
{
    // Counts worker calls in progress, nested ones too; the count is lowered again even if run()
    // throws.
    struct Running {
        int& count;
        explicit Running(int& c) : count(c) { ++count; }
        ~Running() { --count; }
    } running(m_workerCalls);
    call.run();
}

void BrowserHost::retainJSAPIPtr(const JSAPIPtr& api)
{
    std::lock_guard<std::mutex> lock(m_retainedMutex);
    m_retained.push_back(api);
}

void BrowserHost::releaseJSAPIPtr(const JSAPIPtr& api)
{
    std::lock_guard<std::mutex> lock(m_retainedMutex);
    // Removes one entry only, so an object retained twice needs two releases.
    auto it = std::find(m_retained.begin(), m_retained.end(), api);
    if (it != m_retained.end())
        m_retained.erase(it);
}

void BrowserHost::freeRetainedObjects()
{
    std::vector<JSAPIPtr> released;
    {
        std::lock_guard<std::mutex> lock(m_retainedMutex);
        // The objects die when released leaves scope, after the lock is freed, so a destructor
        // that retains or releases through this host cannot deadlock on this non-recursive mutex.
        released.swap(m_retained);
    }
    // released here, outside the lock
}

}  // namespace FB
