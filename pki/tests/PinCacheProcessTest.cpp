// The PIN cache shared by several processes: whole operations exclude each
// other, a holder killed inside an operation neither blocks the others nor
// damages the file, and interrupted waits are retried.
#include "ChildProcess.h"
#include "PinCacheFixture.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <random>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pkitest;

namespace {

std::string serial(int i)
{
    char text[16];
    std::snprintf(text, sizeof text, "%010d", i);
    return text;
}

// A child ending holding the lock, as a crash inside an operation would.
pid_t spawnLockHolder(const std::string& folder, const std::string& semaphore, Pipe& ready)
{
    return spawn([&] {
        PinCache cache(folder, semaphore);
        PinCache::Lock lock(cache);
        ready.signal();
        for (;;)
            pause();
        return 0;
    });
}

const int kChildTimeoutMs = 60000;

} // namespace

using PinCacheProcesses = PinCacheFixture;

TEST_F(PinCacheProcesses, ConcurrentSavesAllLand)
{
    const int kSaves = 200;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = spawn([&, c] {
            PinCache cache(m_folder, m_semaphore);
            for (int i = 0; i < kSaves; ++i)
                cache.save(serial(c * 100000 + i), "pin" + std::to_string(i));
            return 0;
        });
        ASSERT_GT(children[c], 0);
    }
    for (pid_t child : children)
        EXPECT_EQ(waitExit(child, 10 * kChildTimeoutMs), 0);

    const PinMap pins = readRaw();
    EXPECT_EQ(pins.size(), 2u * kSaves);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kSaves; ++i)
            EXPECT_EQ(pins.count(serial(c * 100000 + i)), 1u) << c << " " << i;
    EXPECT_EQ(semaphoreValue(m_semaphore), 1);
}

TEST_F(PinCacheProcesses, HolderKilledInsideAnOperationDoesNotBlockOthers)
{
    Pipe ready;
    const pid_t holder = spawnLockHolder(m_folder, m_semaphore, ready);
    ASSERT_TRUE(ready.wait());
    EXPECT_EQ(semaphoreValue(m_semaphore), 0) << "the holder has the semaphore";
    killAndReap(holder);
    EXPECT_EQ(semaphoreValue(m_semaphore), 0) << "nobody gave it back";

    // In a child, so that a save that waits for good cannot hang the test.
    const pid_t saver = spawn([&] {
        PinCache cache(m_folder, m_semaphore);
        cache.save("0000000001", "1111");
        return 0;
    });
    EXPECT_EQ(waitExit(saver, kChildTimeoutMs), 0);

    EXPECT_EQ(readRaw(), (PinMap{{"0000000001", "1111"}}));
    EXPECT_EQ(semaphoreValue(m_semaphore), 1) << "the semaphore works again";
}

TEST_F(PinCacheProcesses, WriterKilledAtAnyMomentLeavesOldOrNewFile)
{
    const int kEntries = 5000;
    PinMap initial;
    for (int i = 0; i < kEntries; ++i)
        initial[serial(i)] = "old" + std::to_string(i);
    writeRaw(initial);

    std::mt19937 random(20261214);
    std::uniform_int_distribution<int> delayMs(0, 250);
    std::uniform_int_distribution<int> firstEntry(0, kEntries - 1);
    PinCache cache(m_folder, m_semaphore);
    for (int round = 0; round < 30; ++round) {
        const int first = firstEntry(random);
        const pid_t writer = spawn([&] {
            PinCache own(m_folder, m_semaphore);
            for (int i = first;; i = (i + 1) % kEntries)
                own.save(serial(i), "new" + std::to_string(i));
            return 0;
        });
        ASSERT_GT(writer, 0);
        usleep(static_cast<useconds_t>(delayMs(random)) * 1000);
        killAndReap(writer);

        const PinMap pins = readRaw();
        ASSERT_EQ(pins.size(), static_cast<std::size_t>(kEntries)) << "round " << round;
        for (int i = 0; i < kEntries; ++i) {
            const std::string& pin = pins.at(serial(i));
            ASSERT_TRUE(pin == "old" + std::to_string(i) || pin == "new" + std::to_string(i))
                << "round " << round << " entry " << i << ": " << pin;
        }
        EXPECT_EQ(cache.load(serial(first)), pins.at(serial(first))) << "round " << round;
    }
}

namespace {

volatile sig_atomic_t gAlarms = 0;
// The pipe end on which the handler tells the holder to let go, once the
// save has waited through several signals.
volatile sig_atomic_t gRelease = -1;
const int kAlarmsBeforeRelease = 5;

void onAlarm(int)
{
    gAlarms = gAlarms + 1;
    if (gAlarms == kAlarmsBeforeRelease && gRelease >= 0) {
        const int saved = errno;
        (void)!write(gRelease, "x", 1);
        errno = saved;
    }
}

} // namespace

TEST_F(PinCacheProcesses, InterruptedWaitsAreRetried)
{
    // The holder keeps the lock until the save has waited through several
    // signals (however slowly either process runs): once the whole lock (the
    // wait is then on the lock file), once only the semaphore, as a process
    // of an older release would (the wait is then on the semaphore, which
    // is this user's own, as this release makes it).
    for (bool semaphoreOnly : {false, true}) {
        SCOPED_TRACE(semaphoreOnly ? "semaphore only" : "whole lock");
        Pipe ready;
        Pipe release;
        const pid_t holder = spawn([&] {
            close(release.fds[1]); // the parent's end alone: its end ends the wait too
            if (semaphoreOnly) {
                sem_t* s = sem_open(semaphoreName().c_str(), O_CREAT, 0600, 1);
                if (s == SEM_FAILED || sem_wait(s) != 0)
                    return 1;
                ready.signal();
                release.wait();
                return sem_post(s) == 0 ? 0 : 1;
            }
            PinCache cache(m_folder, m_semaphore);
            PinCache::Lock lock(cache);
            ready.signal();
            release.wait();
            return 0;
        });
        ASSERT_TRUE(ready.wait());
        gRelease = release.fds[1];

        struct sigaction action {};
        struct sigaction previous {};
        action.sa_handler = onAlarm;
        action.sa_flags = 0; // no SA_RESTART: blocking calls return EINTR
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
        itimerval timer{};
        timer.it_interval.tv_usec = 20000;
        timer.it_value.tv_usec = 20000;
        ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

        gAlarms = 0;
        bool saved = false;
        try {
            PinCache cache(m_folder, m_semaphore);
            cache.save("0000000001", semaphoreOnly ? "2222" : "1111");
            saved = true;
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        const int alarms = gAlarms;

        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous, nullptr);
        gRelease = -1;
        release.signal(); // had the save failed early, the holder still goes

        EXPECT_TRUE(saved);
        EXPECT_GT(alarms, 0) << "the save waited while signals arrived";
        EXPECT_EQ(waitExit(holder, kChildTimeoutMs), 0);
        EXPECT_EQ(readRaw(), (PinMap{{"0000000001", semaphoreOnly ? "2222" : "1111"}}));
        EXPECT_EQ(semaphoreValue(m_semaphore), 1);
    }
}

TEST_F(PinCacheProcesses, StoppedHolderDelaysOthersOnlyForABoundedTime)
{
    PinCache(m_folder, m_semaphore).save("0000000001", "1111");
    Pipe ready;
    const pid_t holder = spawnLockHolder(m_folder, m_semaphore, ready);
    ASSERT_TRUE(ready.wait());
    ASSERT_EQ(kill(holder, SIGSTOP), 0);

    // A read finds no cached PIN; a save and a removal fail with the cache's
    // code.  In a child, so that a wait for good cannot hang the test.
    const pid_t other = spawn([&] { return refusesChanges(m_folder, m_semaphore); });
    EXPECT_EQ(waitExit(other, kChildTimeoutMs), 0);

    kill(holder, SIGCONT);
    killAndReap(holder);
    EXPECT_EQ(readRaw(), (PinMap{{"0000000001", "1111"}})) << "the file is as it was";
    PinCache cache(m_folder, m_semaphore);
    EXPECT_EQ(cache.load("0000000001"), std::string("1111")) << "the cache works again";
}
