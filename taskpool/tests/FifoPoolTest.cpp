/*
 * Tests for FifoPool, mostly with one worker, where order and overlap can be checked. Gate holds a
 * task inside the worker so the test can see the pool's state mid-run, before releasing it.
 * Blocking calls run on std::async threads and are timed with wait_for.
 */
#include "taskpool/FifoPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

using taskpool::FifoPool;

// A gate the test opens to let a blocked task finish.
struct Gate {
    std::promise<void> promise;
    std::shared_future<void> future{promise.get_future().share()};
    void open() { promise.set_value(); }
    void pass() const { future.wait(); }
};

TEST(FifoPool, OneWorkerRunsTasksInScheduleOrder)
{
    std::vector<int> order;
    {
        FifoPool pool(1);
        for (int i = 0; i < 200; ++i)
            pool.schedule([&order, i] { order.push_back(i); });
        pool.wait();
        ASSERT_EQ(order.size(), 200u);
    }
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[i], i);
}

TEST(FifoPool, OneWorkerNeverOverlapsTasks)
{
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    FifoPool pool(1);
    for (int i = 0; i < 50; ++i)
        pool.schedule([&] {
            if (++running > 1)
                ++overlaps;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            --running;
        });
    pool.wait();
    EXPECT_EQ(overlaps, 0);
}

TEST(FifoPool, WaitReturnsOnlyWhenQueueEmptyAndWorkerIdle)
{
    Gate started;
    Gate gate;
    std::atomic<int> done{0};
    FifoPool pool(1);
    // The first task holds the worker at the gate, so the other two stay queued: active 1, pending
    // 2.
    pool.schedule([&] { started.open(); gate.pass(); ++done; });
    pool.schedule([&] { ++done; });
    pool.schedule([&] { ++done; });
    started.pass();  // the worker runs the first task and holds it at the gate

    auto waiter = std::async(std::launch::async, [&] { pool.wait(); return done.load(); });
    // However long it is given, the wait cannot return while the gate is shut.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(pool.active(), 1u);
    EXPECT_EQ(pool.pending(), 2u);
    EXPECT_FALSE(pool.empty());

    gate.open();
    EXPECT_EQ(waiter.get(), 3);
    EXPECT_TRUE(pool.empty());
}

TEST(FifoPool, WaitOnIdlePoolReturnsAtOnce)
{
    FifoPool pool(1);
    pool.wait();
    EXPECT_TRUE(pool.empty());
    EXPECT_EQ(pool.size(), 1u);
}

TEST(FifoPool, DestructionRunsEveryQueuedTaskThenJoins)
{
    Gate gate;
    std::vector<int> order;
    auto pool = std::make_unique<FifoPool>(1);
    pool->schedule([&] { gate.pass(); order.push_back(0); });
    for (int i = 1; i <= 3; ++i)
        pool->schedule([&order, i] { order.push_back(i); });

    // The reset runs on another thread because the destructor blocks until the gated task and the
    // three behind it finish.
    auto destroyer = std::async(std::launch::async, [&] { pool.reset(); });
    EXPECT_EQ(destroyer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    gate.open();
    destroyer.get();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(FifoPool, TaskAndItsBoundValuesAreReleasedBeforeWaitReturns)
{
    auto token = std::make_shared<int>(7);
    std::weak_ptr<int> watch = token;
    FifoPool pool(1);
    // After the reset, the queued task's copy of token is the only owner left. wait returns only
    // after the worker has cleared that task, so the weak_ptr must have expired.
    pool.schedule([token] { (void)*token; });
    token.reset();
    pool.wait();
    EXPECT_TRUE(watch.expired());
}

// A task that throws must neither end the worker nor the process; the tasks
// after it still run.
TEST(FifoPool, ThrowingTaskDoesNotStopTheWorker)
{
    std::vector<int> order;
    FifoPool pool(1);
    pool.schedule([] { throw std::runtime_error("task failed"); });
    pool.schedule([] { throw 42; });
    pool.schedule([&] { order.push_back(1); });
    pool.wait();
    EXPECT_EQ(order, std::vector<int>{1});
}

TEST(FifoPool, EmptyTaskIsRefused)
{
    FifoPool pool(1);
    EXPECT_FALSE(pool.schedule(FifoPool::Task()));
    EXPECT_TRUE(pool.empty());
}

TEST(FifoPool, WaitFromOwnWorkerIsRefused)
{
    FifoPool pool(1);
    std::promise<bool> refused;
    pool.schedule([&] {
        try {
            // On a worker, the task itself counts as active, so the wait could never end; it must
            // throw instead.
            pool.wait();
            refused.set_value(false);
        } catch (const std::logic_error&) {
            refused.set_value(true);
        }
    });
    EXPECT_TRUE(refused.get_future().get());
}

TEST(FifoPool, SeveralWorkersRunEveryTask)
{
    std::atomic<int> count{0};
    {
        FifoPool pool(4);
        EXPECT_EQ(pool.size(), 4u);
        for (int i = 0; i < 1000; ++i)
            pool.schedule([&] { ++count; });
    }
    EXPECT_EQ(count, 1000);
}

TEST(FifoPool, ZeroWorkersMeansOne)
{
    FifoPool pool(0);
    EXPECT_EQ(pool.size(), 1u);
}

}  // namespace
