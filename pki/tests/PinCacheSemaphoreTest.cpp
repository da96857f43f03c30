// The semaphore that the PIN caches of all of a user's plug-in folders share
// (and that older releases use alone): with nobody inside it counts exactly
// 1, whatever holders in other folders do, and 0 while one is inside.
#include "ChildProcess.h"
#include "PinCacheFixture.h"

#include <fcntl.h>
#include <functional>
#include <semaphore.h>

using namespace pkitest;

namespace {

// Far above what the refused operations take (each waits
// pinCacheSettings::kFileLockWaitMs), also at several times the machine's
// load and under emulation.
const int kChildTimeoutMs = 120000;

// A child that takes the lock of the cache in folder, says so through
// inside and stays inside until release is signalled, then leaves as every
// operation does.
pid_t spawnHolder(const std::string& folder, const std::string& semaphore, Pipe& inside, Pipe& release)
{
    return spawn([&] {
        PinCache cache(folder, semaphore);
        WaitBudget budget;
        PinCache::Lock lock(cache, budget);
        inside.signal();
        return release.wait() ? 0 : 1;
    });
}

// The cache's folder, and another plug-in folder of the same user.
class PinCacheSharedSemaphore : public PinCacheFixture {
protected:
    void SetUp() override
    {
        PinCacheFixture::SetUp();
        m_otherFolder = newFolder();
    }

    std::string m_otherFolder;
};

} // namespace

TEST_F(PinCacheSharedSemaphore, HolderInsideInAnotherFolderIsNotTakenOver)
{
    // Rows: whether one killed inside (in the other folder) left the
    // semaphore taken, so that the holder got in by taking it over; the one
    // that took over is then a holder like any other.
    for (bool afterOneKilledInside : {false, true}) {
        SCOPED_TRACE(afterOneKilledInside ? "the holder took over from one killed inside"
                                          : "the holder got in as usual");
        sem_unlink(semaphoreName().c_str());
        PinCache(m_otherFolder, m_semaphore).save("0000000001", "1111");
        if (afterOneKilledInside) {
            Pipe inside, release;
            OtherProcess killed(spawnHolder(m_otherFolder, m_semaphore, inside, release));
            ASSERT_TRUE(inside.waitFor(kChildTimeoutMs));
            ASSERT_EQ(semaphoreValue(m_semaphore), 0);
        } // killed inside here, as it is left behind

        Pipe inside, release;
        OtherProcess holder(spawnHolder(m_folder, m_semaphore, inside, release));
        ASSERT_TRUE(inside.waitFor(kChildTimeoutMs)) << "the holder got in";
        EXPECT_EQ(semaphoreValue(m_semaphore), 0);

        // While it is inside, the other folder's cache answers as to a lock
        // that cannot be had: try again, nothing read or changed.
        const pid_t other = spawn([&] { return answersEach(m_otherFolder, m_semaphore, "101 101 101"); });
        EXPECT_EQ(waitExit(other, kChildTimeoutMs), 0);

        release.signal();
        EXPECT_EQ(holder.result(), 0);
        EXPECT_EQ(semaphoreValue(m_semaphore), 1) << "nobody is inside";
        EXPECT_EQ(PinCache(m_otherFolder, m_semaphore).load("0000000001"), std::string("1111"));
        EXPECT_EQ(semaphoreValue(m_semaphore), 1) << "nobody is inside";
    }
}

TEST_F(PinCacheSharedSemaphore, SurplusLeftByAnOlderReleaseIsTakenBackByTheNextOperation)
{
    // Rows: the operation, and how many posts too many the semaphore holds
    // (as older releases, which took it over from live holders, left it; the
    // semaphore is this user's own, as this release made it).
    const struct {
        const char* what;
        int surplus;
        std::function<void(PinCache&)> operation;
    } rows[] = {
        {"a save", 1, [](PinCache& cache) { cache.save("0000000002", "2222"); }},
        {"a load", 11,
         [](PinCache& cache) { EXPECT_EQ(cache.load("0000000001"), std::string("1111")); }},
        {"a removal", 2, [](PinCache& cache) { EXPECT_TRUE(cache.remove("0000000001")); }},
        {"a lock held", 3,
         [this](PinCache& cache) {
             WaitBudget budget;
        PinCache::Lock lock(cache, budget);
             EXPECT_EQ(semaphoreValue(m_semaphore), 0) << "an older release cannot get in";
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        writeRaw({{"0000000001", "1111"}});
        ASSERT_TRUE(makeSemaphore(0600, 1 + row.surplus));
        ASSERT_EQ(semaphoreValue(m_semaphore), 1 + row.surplus);

        PinCache cache(m_folder, m_semaphore);
        row.operation(cache);
        EXPECT_EQ(semaphoreValue(m_semaphore), 1);
    }
}

TEST_F(PinCacheSharedSemaphore, EachAbiHasASemaphoreOfItsOwn)
{
    // Rows: the semaphore that the build for an ABI uses: the 32-bit x86
    // build (the plug-in's target) shares older releases' name.  Each is made
    // taken, as a process inside leaves it (and as a count of 1 that the
    // other ABI wrote may read).  This build's own is taken over after
    // kTakeOverAfterMs and then counts 1; another ABI's is left alone.
    const struct {
        const char* what;
        std::string name;
        bool thisBuilds;
    } rows[] = {
#if defined(__i386__)
        {"32-bit x86", "/" + m_semaphore, true},
        {"x86_64", "/" + m_semaphore + "-x86_64", false},
#elif defined(__x86_64__) && !defined(__ILP32__)
        {"32-bit x86", "/" + m_semaphore, false},
        {"x86_64", "/" + m_semaphore + "-x86_64", true},
#else
        {"32-bit x86", "/" + m_semaphore, false},
        {"x86_64", "/" + m_semaphore + "-x86_64", false},
#endif
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        sem_unlink(row.name.c_str());
        sem_unlink(semaphoreName().c_str());
        sem_t* s = sem_open(row.name.c_str(), O_CREAT | O_EXCL, 0600, 0);
        ASSERT_NE(s, SEM_FAILED);
        {
            PinCache cache(m_folder, m_semaphore);
            cache.save("0000000001", "1111");
            EXPECT_EQ(cache.load("0000000001"), std::string("1111"));
        }
        int value = -1;
        sem_getvalue(s, &value);
        sem_close(s);
        EXPECT_EQ(value, row.thisBuilds ? 1 : 0);
        EXPECT_EQ(semaphoreValue(m_semaphore), 1) << "this build's own";
        if (!row.thisBuilds)
            sem_unlink(row.name.c_str());
    }
}
