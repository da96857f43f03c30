// BrowserHost: the plug-in instance's link to the page's main thread.
#pragma once

#include "FB/exceptions.h"
#include "FB/fwd.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace FB {

namespace detail {

// One synchronous call handed to the main thread.  It either runs completely
// on the main thread or, when the host shuts down before it started, never.
class SyncCall {
public:
    virtual ~SyncCall() = default;
    // On the main thread: runs the call unless the waiter gave it up.
    void run();
    // On the calling thread: waits until the call ran (rethrowing what it
    // threw); gives it up with "Shutting down" when the host shuts down first.
    void wait(const BrowserHost& host);

protected:
    virtual void call() = 0;

private:
    enum class State { Pending, Running, Done, Abandoned };
    std::mutex m_mutex;
    std::condition_variable m_done;
    State m_state = State::Pending;
    std::exception_ptr m_error;
};

template <class R> class SyncCallOf : public SyncCall {
public:
    explicit SyncCallOf(boost::function<R()> f) : m_function(std::move(f)) {}
    R result() { return std::move(*m_result); }

private:
    void call() override { m_result = m_function(); }
    boost::function<R()> m_function;
    boost::optional<R> m_result;
};

template <> class SyncCallOf<void> : public SyncCall {
public:
    explicit SyncCallOf(boost::function<void()> f) : m_function(std::move(f)) {}
    void result() {}

private:
    void call() override { m_function(); }
    boost::function<void()> m_function;
};

}  // namespace detail

// The host belongs to one plug-in instance; the thread that constructs it is
// the page's main thread.  The browser side implements ScheduleAsyncCall.
class BrowserHost : public boost::enable_shared_from_this<BrowserHost> {
public:
    BrowserHost();
    virtual ~BrowserHost();

    BrowserHost(const BrowserHost&) = delete;
    BrowserHost& operator=(const BrowserHost&) = delete;

    bool isMainThread() const { return std::this_thread::get_id() == m_mainThread; }

    // Runs func later on the main thread; any thread may call it.  keepAlive
    // is held until then.  Returns false, dropping the call, once the host is
    // shut down or when the browser refuses it; a call still queued when the
    // host shuts down is dropped too.  Whatever func throws is dropped.
    bool ScheduleOnMainThread(const boost::shared_ptr<void>& keepAlive, const boost::function<void()>& func);

    // Runs f on the main thread and returns its result (or rethrows its
    // exception): directly when called there, otherwise by waiting for the
    // main thread.  Fails at once with script_error "Could not marshal to main
    // thread" once the host is shut down; a caller already waiting fails with
    // script_error "Shutting down" (checked every 10 ms).
    template <class F> auto CallOnMainThread(F&& f) -> decltype(f())
    {
        using R = decltype(f());
        if (isMainThread())
            return f();
        auto call = boost::make_shared<detail::SyncCallOf<R>>(boost::function<R()>(std::forward<F>(f)));
        if (isShutDown() || !ScheduleOnMainThread(call, [this, call] { runWorkerCall(*call); }))
            throw script_error("Could not marshal to main thread");
        call->wait(*this);
        return call->result();
    }

    // From now on nothing reaches the page: scheduled calls are dropped and
    // synchronous calls fail.  Main thread.
    virtual void shutdown();
    bool isShutDown() const { return m_isShutDown.load(); }

    // Main thread: whether it is running, right now, a call of
    // CallOnMainThread that another thread waits for.  Whoever would wait
    // for that thread here (an instance waiting for its worker) would wait
    // forever.
    bool isRunningWorkerCall() const { return m_workerCalls > 0; }

    // Objects the host keeps alive for the page until freeRetainedObjects.
    void retainJSAPIPtr(const JSAPIPtr& api);
    void releaseJSAPIPtr(const JSAPIPtr& api);
    void freeRetainedObjects();

protected:
    // Hands func(data) to the browser, which runs it exactly once on the main
    // thread; returns false when the browser refuses (func is then not run).
    virtual bool ScheduleAsyncCall(void (*func)(void*), void* data) = 0;

private:
    void runWorkerCall(detail::SyncCall& call);

    const std::thread::id m_mainThread;
    std::atomic<bool> m_isShutDown{false};
    int m_workerCalls = 0;  // main thread only
    std::mutex m_retainedMutex;
    std::vector<JSAPIPtr> m_retained;
};

}  // namespace FB
