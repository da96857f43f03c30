// The PIN cache shared by several processes: whole operations exclude each
// other, a process that waited gets the lock before a holder takes it
// again, a holder killed inside an operation neither blocks the others nor
// damages the file, interrupted waits are retried, and one call of a page
// waits for other processes at most its budget in all.
#include "ChildProcess.h"
#include "PinCacheFixture.h"

#include "pki/WaitBudget.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <new>
#include <random>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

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
        WaitBudget budget;
        PinCache::Lock lock(cache, budget);
        ready.signal();
        for (;;)
            pause();
        return 0;
    });
}

// For a child: takes the semaphore of that name alone, as a process of an
// older release does (sem_wait), says so through inside and stays inside
// until release is signalled (or its writing end closed), then posts it.
int holdAsAnOlderRelease(const std::string& name, Pipe& inside, Pipe& release)
{
    sem_t* s = sem_open(name.c_str(), O_CREAT, 0600, 1);
    if (s == SEM_FAILED || sem_wait(s) != 0)
        return 1;
    inside.signal();
    release.wait();
    return sem_post(s) == 0 ? 0 : 1;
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

namespace {

// What a holder that takes the lock over and over and a process that wants
// it once share: the holder's turns, the turns the other one saw once it
// had the lock, and whether it is done.  In memory that both inherit.
struct Turns {
    std::atomic<int> taken{0};
    std::atomic<int> seen{-1};
    std::atomic<bool> done{false};
};

class SharedTurns {
public:
    SharedTurns()
        : m_memory(mmap(nullptr, sizeof(Turns), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))
    {
        if (m_memory == MAP_FAILED)
            throw std::bad_alloc();
        m_turns = new (m_memory) Turns;
    }
    ~SharedTurns()
    {
        m_turns->~Turns();
        munmap(m_memory, sizeof(Turns));
    }
    SharedTurns(const SharedTurns&) = delete;
    SharedTurns& operator=(const SharedTurns&) = delete;
    Turns* operator->() const { return m_turns; }

private:
    void* m_memory;
    Turns* m_turns;
};

// Whether the process sleeps, as in a wait (its state in /proc).
bool asleep(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t name = text.rfind(')'); // the state follows the name
    return name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'S';
}

bool fallsAsleepWithin(pid_t pid, int ms)
{
    for (int waited = 0; waited < ms; ++waited) {
        if (asleep(pid))
            return true;
        usleep(1000);
    }
    return false;
}

} // namespace

TEST_F(PinCacheProcesses, WaiterGetsTheLockBeforeAHolderTakesItAgain)
{
    // A holder takes and lets go of the lock in a tight loop while another
    // process wants it once and waits: that one gets it before the holder's
    // next turn, however late it wakes.  Rows: where the holder works: in
    // this folder (both want the lock file), or in another one (both want
    // the semaphore's flock).
    const std::string elsewhere = newFolder();
    const struct {
        const char* what;
        const std::string* holderFolder;
    } rows[] = {
        {"a holder in this folder", &m_folder},
        {"a holder in another folder", &elsewhere},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SharedTurns turns;
        Pipe inside, go;
        OtherProcess holder(spawn([&] {
            PinCache cache(*row.holderFolder, m_semaphore);
            {
                WaitBudget budget;
                PinCache::Lock lock(cache, budget);
                inside.signal();
                if (!go.wait())
                    return 1;
            }
            while (!turns->done) {
                try {
                    WaitBudget budget;
                    PinCache::Lock lock(cache, budget);
                    if (!turns->done)
                        ++turns->taken;
                } catch (const CantLockException&) {
                }
            }
            return 0;
        }));
        ASSERT_TRUE(inside.waitFor(kChildTimeoutMs));

        Pipe wanting;
        const pid_t waiter = spawn([&] {
            PinCache cache(m_folder, m_semaphore);
            WaitBudget budget;
            int answer = 0;
            wanting.signal();
            try {
                PinCache::Lock lock(cache, budget);
                turns->seen = turns->taken.load();
            } catch (const Exception& e) {
                turns->seen = turns->taken.load();
                answer = e.errorCode();
            }
            turns->done = true;
            return answer;
        });
        ASSERT_GT(waiter, 0);
        // The holder goes on only once the waiter waits (asleep after it
        // said so: a process may sleep before, as an emulator's does when
        // it starts a thread of its own after a fork).
        const bool waits = wanting.waitFor(kChildTimeoutMs) && fallsAsleepWithin(waiter, kChildTimeoutMs);
        go.signal();
        EXPECT_TRUE(waits);
        EXPECT_EQ(waitExit(waiter, kChildTimeoutMs), 0) << "101: not had within the budget";
        turns->done = true;
        EXPECT_EQ(holder.result(), 0);
        EXPECT_EQ(turns->seen, 0) << "the holder's turns before the waiter's";
    }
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
            if (semaphoreOnly)
                return holdAsAnOlderRelease(semaphoreName(), ready, release);
            PinCache cache(m_folder, m_semaphore);
            WaitBudget budget;
        PinCache::Lock lock(cache, budget);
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

    // A read, a save and a removal answer "try again", with nothing read or
    // changed.  In a child, so that a wait for good cannot hang the test.
    const pid_t other = spawn([&] { return answersEach(m_folder, m_semaphore, "101 101 101"); });
    EXPECT_EQ(waitExit(other, kChildTimeoutMs), 0);

    kill(holder, SIGCONT);
    killAndReap(holder);
    EXPECT_EQ(readRaw(), (PinMap{{"0000000001", "1111"}})) << "the file is as it was";
    PinCache cache(m_folder, m_semaphore);
    EXPECT_EQ(cache.load("0000000001"), std::string("1111")) << "the cache works again";
}

namespace {

// What a call behind stopped holders may take beyond its budget and its own
// work (measured in the same run, without waiting): the lateness of its
// last wake.  Half a wait for a lock, far above that lateness and far below
// the whole wait for a lock that any wait outside the budget adds.
const long kLeewayMs = pinCacheSettings::kFileLockWaitMs / 2;

// A folder and a semaphore that nobody else uses: the same operations on
// their cache wait for nobody, whatever the code does with a budget, and so
// measure the operations' own work on this machine at the time.  The
// semaphore is removed with it.
struct IdlePlace {
    IdlePlace(std::string where, const std::string& beside)
        : folder(std::move(where)), semaphore(beside + "-idle")
    {
    }
    ~IdlePlace() { sem_unlink(NamedMutex::semaphoreName(semaphore).c_str()); }
    IdlePlace(const IdlePlace&) = delete;
    IdlePlace& operator=(const IdlePlace&) = delete;

    const std::string folder;
    const std::string semaphore;
};

long msSince(std::chrono::steady_clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// What an operation answered as a page learns it: the PIN found or "none",
// what a change did, or the code it failed with.
std::string answerOf(const std::function<std::string()>& operation)
{
    try {
        return operation();
    } catch (const Exception& e) {
        return std::to_string(e.errorCode());
    }
}

std::string loaded(PinCache& cache, const std::string& serial, WaitBudget& budget)
{
    return cache.load(serial, budget).value_or("none");
}

// One call over five tokens with a budget of budgetMs, as an enumeration
// reads the cache once per token: what each operation answered, and in ms
// how long the call took.
std::string callOverFiveTokens(PinCache& cache, long budgetMs, long& ms)
{
    WaitBudget budget(budgetMs);
    const std::function<std::string()> operations[] = {
        [&] { return loaded(cache, "0000000001", budget); },
        [&] {
            cache.save("0000000002", "2222", budget);
            return std::string("saved");
        },
        [&] { return std::string(cache.remove("0000000003", budget) ? "removed" : "absent"); },
        [&] {
            return std::string(cache.change("0000000004", PinChange(PinChange::Kind::RemoveIfHolds, "4444"), budget)
                                   ? "removed"
                                   : "other");
        },
        [&] {
            return std::string(
                cache.change("0000000005", PinChange(PinChange::Kind::ReplaceIfHolds, "5555", "6666"), budget)
                    ? "replaced"
                    : "other");
        },
    };
    const auto start = std::chrono::steady_clock::now();
    std::string answers;
    for (const auto& operation : operations)
        answers += (answers.empty() ? "" : " ") + answerOf(operation);
    ms = msSince(start);
    return answers;
}

} // namespace

TEST_F(PinCacheProcesses, OneCallWaitsForStoppedHoldersAtMostItsBudgetInAll)
{
    const std::string elsewhere = newFolder();
    // Rows: where a stopped process holds the lock (the lock file is then
    // waited for, or the semaphore's flock), or nobody with the call's
    // budget spent from the start; and what the call answers.  A spent
    // budget still takes a free lock; behind a holder each operation after
    // the first tries once and answers as to a lock that cannot be had.
    const struct {
        const char* what;
        const std::string* holderFolder;
        long budgetMs;
        const char* answers;
    } rows[] = {
        {"nobody, the budget spent", nullptr, 0, "1111 saved removed removed replaced"},
        {"a stopped holder in this folder", &m_folder, WaitBudget::kCallMs, "101 101 101 101 101"},
        {"a stopped holder in another folder", &elsewhere, WaitBudget::kCallMs, "101 101 101 101 101"},
    };
    const PinMap pins{{"0000000001", "1111"}, {"0000000003", "3333"}, {"0000000004", "4444"},
                      {"0000000005", "5555"}};
    const IdlePlace idle(newFolder(), m_semaphore);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        sem_unlink(semaphoreName().c_str());
        writeRaw(pins);
        pid_t holder = -1;
        if (row.holderFolder != nullptr) {
            Pipe ready;
            holder = spawnLockHolder(*row.holderFolder, m_semaphore, ready);
            ASSERT_TRUE(ready.waitFor(kChildTimeoutMs));
            ASSERT_EQ(kill(holder, SIGSTOP), 0);
        }
        // Behind the holder, the call is measured against the same call
        // where nobody holds anything, made first: "(long)" follows a call
        // that took more than its budget beyond that, with leeway for one
        // late wake.
        const std::string answers = spawnReporting([&] {
            PinCache cache(m_folder, m_semaphore);
            long callMs = 0;
            if (row.holderFolder == nullptr)
                return callOverFiveTokens(cache, row.budgetMs, callMs);
            long workMs = 0;
            PinCache idleCache(idle.folder, idle.semaphore);
            callOverFiveTokens(idleCache, row.budgetMs, workMs);
            const std::string text = callOverFiveTokens(cache, row.budgetMs, callMs);
            return callMs - workMs < row.budgetMs + kLeewayMs ? text : text + " (long)";
        })->report();
        EXPECT_EQ(answers, row.answers);
        if (holder > 0) {
            killAndReap(holder);
            EXPECT_EQ(readRaw(), pins) << "the file is as it was";
        }
    }
}

TEST_F(PinCacheProcesses, OneOperationBehindHoldersOfBothLocksWaitsAtMostItsBudget)
{
    // A stopped holder in another folder keeps the semaphore's flock; a
    // process of this folder keeps the lock file a while (as one waiting for
    // that flock would) and lets it go before a whole wait for it ends.  The
    // operation then waits for the flock only what is left of its budget,
    // rather than another whole wait.
    const long lockFileHeldMs = pinCacheSettings::kFileLockWaitMs - 1000;
    PinCache(m_folder, m_semaphore).save("0000000001", "1111");
    Pipe ready;
    const pid_t stopped = spawnLockHolder(newFolder(), m_semaphore, ready);
    ASSERT_TRUE(ready.waitFor(kChildTimeoutMs));
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);
    Pipe locked, release;
    OtherProcess lockFileHolder(spawn([&] {
        const int fd = open((m_folder + "/pcache.lock").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            return 2;
        locked.signal();
        return release.wait() ? 0 : 1;
    }));
    ASSERT_TRUE(locked.waitFor(kChildTimeoutMs));

    // Measured against the same read where nobody holds anything, made
    // first.
    const IdlePlace idle(newFolder(), m_semaphore);
    Pipe waiting;
    const auto call = spawnReporting([&] {
        PinCache cache(m_folder, m_semaphore);
        PinCache idleCache(idle.folder, idle.semaphore);
        const auto controlStart = std::chrono::steady_clock::now();
        WaitBudget unused;
        answerOf([&] { return loaded(idleCache, "0000000001", unused); });
        const long workMs = msSince(controlStart);
        waiting.signal();
        const auto start = std::chrono::steady_clock::now();
        WaitBudget budget;
        const std::string answer = answerOf([&] { return loaded(cache, "0000000001", budget); });
        return msSince(start) - workMs < WaitBudget::kCallMs + kLeewayMs ? answer : answer + " (long)";
    });
    ASSERT_TRUE(waiting.waitFor(kChildTimeoutMs));
    usleep(static_cast<useconds_t>(lockFileHeldMs) * 1000);
    release.signal();
    EXPECT_EQ(call->report(), "101");
    EXPECT_EQ(lockFileHolder.result(), 0);
    killAndReap(stopped);
}

TEST_F(PinCacheProcesses, SemaphoreHeldIsTakenOverOnlyAfterAWaitOfTheWholeTime)
{
    // An older release inside, which takes the semaphore alone and may well
    // be alive.  Rows: the call's budget, what it answers, and whether it
    // took the semaphore over (it then counts 1 once the call has left,
    // with the older release still inside).  A call with less budget than
    // kTakeOverAfterMs waits what it has and answers as to a lock that
    // cannot be had.
    const struct {
        const char* what;
        long budgetMs;
        const char* answers;
        bool takenOver;
    } rows[] = {
        {"less budget than a take-over needs", pinCacheSettings::kTakeOverAfterMs / 2, "101 101", false},
        {"a whole call's budget", WaitBudget::kCallMs, "1111 saved", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        sem_unlink(semaphoreName().c_str());
        writeRaw({{"0000000001", "1111"}});
        Pipe inside, release;
        OtherProcess olderRelease(
            spawn([&] { return holdAsAnOlderRelease(semaphoreName(), inside, release); }));
        ASSERT_TRUE(inside.waitFor(kChildTimeoutMs));

        EXPECT_EQ(spawnReporting([&] {
                      PinCache cache(m_folder, m_semaphore);
                      WaitBudget budget(row.budgetMs);
                      const std::string pin = answerOf([&] { return loaded(cache, "0000000001", budget); });
                      return pin + " " + answerOf([&] {
                                 cache.save("0000000002", "2222", budget);
                                 return std::string("saved");
                             });
                  })->report(),
                  row.answers);
        EXPECT_EQ(semaphoreValue(m_semaphore), row.takenOver ? 1 : 0);
        release.signal();
        EXPECT_EQ(olderRelease.result(), 0);
    }
}

namespace {

// A cache that stops its process (SIGSTOP) each time it is done with one of
// its operations, holding none of its locks, until the test resumes it: a
// change made of several operations stops between them.
class StopsAfterEachOperation : public PinCache {
public:
    using PinCache::PinCache;
    using PinCache::change;
    using PinCache::load;
    using PinCache::remove;
    using PinCache::save;

    void save(const std::string& serial, const std::string& pin, WaitBudget& budget) override
    {
        PinCache::save(serial, pin, budget);
        raise(SIGSTOP);
    }
    boost::optional<std::string> load(const std::string& serial, WaitBudget& budget) override
    {
        boost::optional<std::string> pin = PinCache::load(serial, budget);
        raise(SIGSTOP);
        return pin;
    }
    bool remove(const std::string& serial, WaitBudget& budget) override
    {
        const bool removed = PinCache::remove(serial, budget);
        raise(SIGSTOP);
        return removed;
    }
    bool change(const std::string& serial, const PinChange& change, WaitBudget& budget) override
    {
        const bool changed = PinCache::change(serial, change, budget);
        raise(SIGSTOP);
        return changed;
    }
};

} // namespace

TEST_F(PinCacheProcesses, AChangeComparesAndChangesUnderOneHold)
{
    // The cache holds 1111.  A process makes a change that depends on what
    // the entry holds, and stops the first time it lets go of the cache's
    // locks; there another process saves the PIN that the token takes now.
    // That PIN stays: the change compared and changed the entry under one
    // hold, before the save.  Rows: the change (a refused PIN's removal, a
    // person's PIN change, a format that keeps only its new user PIN) and
    // the PIN saved meanwhile.
    const struct {
        const char* what;
        PinChange::Kind kind;
        const char* pin;
        const char* newPin;
        const char* savedMeanwhile;
    } rows[] = {
        {"1111 refused: removed while it is held", PinChange::Kind::RemoveIfHolds, "1111", "", "2222"},
        {"1111 changed to 3333", PinChange::Kind::ReplaceIfHolds, "1111", "3333", "2222"},
        {"a format gave 2222: any other entry removed", PinChange::Kind::RemoveUnlessHolds, "2222", "", "2222"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        writeRaw({{"0000000001", "1111"}});
        const auto changer = spawnReporting([&] {
            StopsAfterEachOperation cache(m_folder, m_semaphore);
            const PinChange change(row.kind, row.pin, row.newPin);
            return std::string(cache.change("0000000001", change) ? "changed" : "unchanged");
        });
        ASSERT_TRUE(changer->stopped());
        PinCache(m_folder, m_semaphore).save("0000000001", row.savedMeanwhile);
        changer->resume();

        EXPECT_EQ(changer->report(), "changed");
        EXPECT_EQ(readRaw(), (PinMap{{"0000000001", row.savedMeanwhile}}));
        EXPECT_EQ(semaphoreValue(m_semaphore), 1);
    }
}
