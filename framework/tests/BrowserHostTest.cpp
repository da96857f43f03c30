/*
 * Tests how the browser host marshals calls onto the main thread, using a fake host whose queue
 * the test thread drains with pump. Workers are started with std::async while the test thread
 * pumps until their future is ready, so queued calls run on the thread the tests treat as main.
 * The cases cover direct calls on the main thread, errors carried back to callers, new, waiting
 * and scheduled calls around shutdown, asynchronous callback invocation, and retained JSAPI
 * objects.
 */
#include "FakeObjects.h"

#include "FB/JSAPIAuto.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using fbtest::FakeHost;
using fbtest::FakeObject;

// What a call from another thread ends with: its result or its error text.
std::string outcome(const std::function<int()>& f)
{
    // Turning both results and errors into text lets a single EXPECT_EQ check either.
    try {
        return std::to_string(f());
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Pumps the host's queue on this (the main) thread until the future is ready.
template <class T> T pumpUntil(FakeHost& host, std::future<T>& result)
{
    // Pumping in 1 ms steps keeps the queue moving; without it the worker's call is never served.
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        host.pump();
    return result.get();
}

class Marshalling : public ::testing::Test {
protected:
    boost::shared_ptr<FakeHost> host = boost::make_shared<FakeHost>();
};

TEST_F(Marshalling, OnTheMainThreadTheCallRunsDirectly)
{
    EXPECT_EQ(host->CallOnMainThread([] { return 5; }), 5);
    // A main-thread call leaves nothing in the queue.
    EXPECT_EQ(host->queued(), 0u);
    host->shutdown();
    EXPECT_EQ(host->CallOnMainThread([] { return 6; }), 6) << "the main thread needs no marshalling";
}

TEST_F(Marshalling, FromAWorkerTheCallRunsOnTheMainThread)
{
    const auto mainThread = std::this_thread::get_id();
    auto result = std::async(std::launch::async, [&] {
        return outcome([&] {
            return host->CallOnMainThread([&] { return std::this_thread::get_id() == mainThread ? 1 : 0; });
        });
    });
    EXPECT_EQ(pumpUntil(*host, result), "1");
}

TEST_F(Marshalling, AnErrorOnTheMainThreadReachesTheCaller)
{
    auto result = std::async(std::launch::async, [&] {
        return outcome([&] { return host->CallOnMainThread([]() -> int { throw FB::script_error("no such member"); }); });
    });
    EXPECT_EQ(pumpUntil(*host, result), "no such member");
}

TEST_F(Marshalling, AfterShutdownACallFailsAtOnce)
{
    host->shutdown();
    EXPECT_TRUE(host->isShutDown());
    auto result = std::async(std::launch::async, [&] { return outcome([&] { return host->CallOnMainThread([] { return 1; }); }); });
    EXPECT_EQ(result.get(), "Could not marshal to main thread");
    EXPECT_EQ(host->queued(), 0u);
}

TEST_F(Marshalling, AWaitingCallerFailsWhenTheHostShutsDown)
{
    std::atomic<bool> ran{false};
    auto result = std::async(std::launch::async, [&] {
        return outcome([&] { return host->CallOnMainThread([&] { ran = true; return 1; }); });
    });
    // Waits until the worker's call is queued, so shutdown meets a caller that is already waiting.
    while (host->queued() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    host->shutdown();  // the main thread never serves the call
    EXPECT_EQ(result.get(), "Shutting down");
    // Pumping afterwards shows the abandoned call is discarded, not merely delayed.
    host->pump();
    EXPECT_FALSE(ran) << "a call given up is never run";
}

TEST_F(Marshalling, TheHostKnowsWhenAWorkerWaitsForTheCallItRuns)
{
    EXPECT_FALSE(host->isRunningWorkerCall());
    auto result = std::async(std::launch::async, [&] {
        return outcome([&] { return host->CallOnMainThread([&] { return host->isRunningWorkerCall() ? 1 : 0; }); });
    });
    EXPECT_EQ(pumpUntil(*host, result), "1") << "while it runs a worker's call";
    auto failed = std::async(std::launch::async, [&] {
        return outcome([&] { return host->CallOnMainThread([]() -> int { throw FB::script_error("failed"); }); });
    });
    EXPECT_EQ(pumpUntil(*host, failed), "failed");
    EXPECT_FALSE(host->isRunningWorkerCall()) << "after the calls, the failed one included";

    // Nobody waits for a call made on the main thread itself, or for a
    // scheduled one.
    EXPECT_EQ(host->CallOnMainThread([&] { return host->isRunningWorkerCall() ? 1 : 0; }), 0);
    bool scheduled = true;
    host->ScheduleOnMainThread(boost::shared_ptr<void>(), [&] { scheduled = host->isRunningWorkerCall(); });
    host->pump();
    EXPECT_FALSE(scheduled);
}

TEST_F(Marshalling, ScheduledCallsAreDroppedOnceShutDown)
{
    int runs = 0;
    auto keep = boost::make_shared<int>(1);
    boost::weak_ptr<int> watch = keep;
    EXPECT_TRUE(host->ScheduleOnMainThread(keep, [&] { ++runs; }));
    // After the reset only the queued call keeps the int alive.
    keep.reset();
    host->shutdown();
    EXPECT_FALSE(host->ScheduleOnMainThread(boost::shared_ptr<void>(), [&] { ++runs; }));
    // pump counts the one call queued before shutdown though it does not run it; the call
    // scheduled after shutdown was refused outright.
    EXPECT_EQ(host->pump(), 1);
    EXPECT_EQ(runs, 0) << "queued before shutdown, delivered after: dropped";
    EXPECT_TRUE(watch.expired()) << "what it kept alive is released";
}

TEST_F(Marshalling, AScheduledCallThatThrowsIsContained)
{
    int runs = 0;
    host->ScheduleOnMainThread(boost::shared_ptr<void>(), [] { throw std::runtime_error("callback failed"); });
    host->ScheduleOnMainThread(boost::shared_ptr<void>(), [&] { ++runs; });
    EXPECT_NO_THROW(host->pump());
    EXPECT_EQ(runs, 1);
}

TEST_F(Marshalling, InvokeAsyncDeliversLaterOnTheMainThread)
{
    auto callback = boost::make_shared<FakeObject>(host, FB::JSObject::Kind::Function);
    // Joining the thread before the check shows InvokeAsync only queues the call.
    std::thread([&] { callback->InvokeAsync("", {1, "done"}); }).join();
    EXPECT_TRUE(callback->invocations.empty());
    host->pump();
    ASSERT_EQ(callback->invocations.size(), 1u);
    EXPECT_EQ(callback->invocations[0].first, "");
    EXPECT_EQ(callback->invocations[0].second, (FB::VariantList{1, "done"}));

    callback->InvokeAsync("throw", {});  // the page's error stays on the main thread
    EXPECT_NO_THROW(host->pump());

    host->shutdown();
    callback->InvokeAsync("", {2});
    host->pump();
    // The first delivery and the "throw" one make two; the call after shutdown added none.
    EXPECT_EQ(callback->invocations.size(), 2u) << "silently dropped after shutdown";
}

TEST_F(Marshalling, InvokeAsyncWithoutHostFails)
{
    auto callback = boost::make_shared<FakeObject>(host, FB::JSObject::Kind::Function);
    // The callback is left with a host it can no longer reach, so InvokeAsync must fail.
    host.reset();
    try {
        callback->InvokeAsync("", {});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot invoke asynchronously");
    }
}

TEST_F(Marshalling, RetainedObjectsLiveUntilFreed)
{
    auto api = boost::make_shared<FB::JSAPIAuto>();
    boost::weak_ptr<FB::JSAPIAuto> watch = api;
    // After api.reset the host's retained reference is the only one left.
    host->retainJSAPIPtr(api);
    api.reset();
    EXPECT_FALSE(watch.expired());
    host->freeRetainedObjects();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
