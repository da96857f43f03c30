// What others may leave at the PIN cache's place: entries that are not files
// (pipes, devices, links, folders), and a file or a semaphore of another
// user.  The cache runs in a child process with a bounded wait, so that a
// cache that blocks or reads for ever fails the test instead of hanging it.
#include "ChildProcess.h"
#include "PinCacheFixture.h"

#include "pki/Exception.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace pkitest;

namespace {

const int kChildTimeoutMs = 60000;

// Limits the address space of this (child) process to what it has now and
// 512 MiB more, so that a read without end ends the child rather than taking
// the machine's memory.
void limitMemoryGrowth()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 7, "VmSize:") != 0)
            continue;
        const rlim_t now = std::stoull(line.substr(7)) * 1024;
        const rlimit limit{now + (512u << 20), now + (512u << 20)};
        setrlimit(RLIMIT_AS, &limit);
        return;
    }
}

// Runs body in a child acting as another user (see kOtherUser).
pid_t spawnAsOtherUser(const std::function<int()>& body)
{
    return spawn([&] {
        if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)
            return 100;
        return body();
    });
}

class PinCacheForeign : public PinCacheFixture {
protected:
    void SetUp() override
    {
        PinCacheFixture::SetUp();
        m_elsewhere = newFolder();
    }

    // Lets another user create the lock file and save the cache here.
    void openFolderToAll() const { ASSERT_EQ(chmod(m_folder.c_str(), 0777), 0); }

    void clearFolder() const
    {
        for (const auto& entry : std::filesystem::directory_iterator(m_folder))
            std::filesystem::remove_all(entry.path());
    }

    std::string m_elsewhere;
};

} // namespace

TEST_F(PinCacheForeign, EntriesThatAreNotFilesAreNeitherFollowedNorWaitedFor)
{
    // A whole cache file elsewhere, which a link must not lend its PIN.
    const std::string wholeFile = m_elsewhere + "/pcache";
    {
        PinCache other(m_elsewhere, m_semaphore);
        other.save("0000000001", "9999");
    }
    const std::string lockTarget = m_elsewhere + "/created-through-a-link";
    const std::string cache = path();
    const std::string lockFile = m_folder + "/pcache.lock";
    const std::string semaphore = semaphoreFile();
    // Laid out as a semaphore that is taken (a sem_t of zero bytes counts
    // 0): a cache that used it through a link would take it over and post.
    const std::string takenSemaphore = m_elsewhere + "/taken-semaphore";
    std::ofstream(takenSemaphore, std::ios::binary) << std::string(sizeof(sem_t), '\0');
    ASSERT_EQ(chmod(takenSemaphore.c_str(), 0600), 0);
    // Rows: what stands at the cache's, the lock file's or the semaphore's
    // place.  Where the semaphore cannot be used the lock file alone
    // serialises.
    const struct {
        const char* what;
        std::function<int()> make;
    } rows[] = {
        {"a pipe at the cache", [&] { return mkfifo(cache.c_str(), 0600); }},
        {"an endless device at the cache",
         [&] { return mknod(cache.c_str(), S_IFCHR | 0600, makedev(1, 5)); }}, // /dev/zero
        {"a link at the cache to an endless device", [&] { return symlink("/dev/zero", cache.c_str()); }},
        {"a link at the cache to a whole cache file",
         [&] { return symlink(wholeFile.c_str(), cache.c_str()); }},
        {"a pipe at the lock file", [&] { return mkfifo(lockFile.c_str(), 0600); }},
        {"a link at the lock file", [&] { return symlink(lockTarget.c_str(), lockFile.c_str()); }},
        {"a pipe at the semaphore", [&] { return mkfifo(semaphore.c_str(), 0600); }},
        {"a folder at the semaphore", [&] { return mkdir(semaphore.c_str(), 0700); }},
        {"a link at the semaphore to a taken one",
         [&] { return symlink(takenSemaphore.c_str(), semaphore.c_str()); }},
    };
    const std::string wholeText = fileText(wholeFile);
    const std::string takenText = fileText(takenSemaphore);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        clearFolder();
        std::filesystem::remove(semaphore);
        const int made = row.make();
        if (made != 0 && errno == EPERM && geteuid() != 0) {
            std::printf("%s: left out, a device needs root to make\n", row.what);
            continue;
        }
        ASSERT_EQ(made, 0) << std::strerror(errno);
        struct stat madeAtSemaphore {};
        const bool atSemaphore = lstat(semaphore.c_str(), &madeAtSemaphore) == 0;

        const pid_t child = spawn([&] {
            limitMemoryGrowth();
            PinCache cache(m_folder, m_semaphore);
            if (cache.load("0000000001"))
                return 2;
            if (cache.remove("0000000001"))
                return 3;
            cache.save("0000000001", "1111");
            return cache.load("0000000001") == std::string("1111") ? 0 : 4;
        });
        EXPECT_EQ(waitExit(child, kChildTimeoutMs), 0);

        struct stat st {};
        const bool saved = lstat(cache.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        EXPECT_TRUE(saved) << "a save puts a file in the entry's place";
        if (saved) {
            EXPECT_EQ(readRaw(), (PinMap{{"0000000001", "1111"}}));
        }
        EXPECT_EQ(fileText(wholeFile), wholeText) << "the linked file is as it was";
        EXPECT_NE(access(lockTarget.c_str(), F_OK), 0) << "nothing is created through a link";
        EXPECT_EQ(fileText(takenSemaphore), takenText) << "the linked semaphore is as it was";
        struct stat left {};
        if (atSemaphore) {
            EXPECT_TRUE(lstat(semaphore.c_str(), &left) == 0 &&
                        (left.st_mode & S_IFMT) == (madeAtSemaphore.st_mode & S_IFMT))
                << "what stands at the semaphore's place is left as it is";
        }
    }
    std::filesystem::remove(semaphore);
}

TEST_F(PinCacheForeign, SemaphoreOfAnotherUserIsNotUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << kNeedsRoot;
    // Rows: who made the semaphore, with which mode, and who uses the cache.
    // Another user's semaphore is made taken, as by one who keeps taking it.
    const struct {
        const char* what;
        mode_t mode;
        bool cacheIsTheOtherUser;
    } rows[] = {
        {"another user's, taken, only its maker may use it", 0600, false},
        {"another user's, taken, anyone may use it", 0666, false},
        {"this user may not open it", 0600, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        clearFolder();
        sem_unlink(semaphoreName().c_str());
        const auto make = [&] {
            return makeSemaphore(row.mode, row.cacheIsTheOtherUser ? 1 : 0) ? 0 : 1;
        };
        const auto useCache = [&] {
            PinCache cache(m_folder, m_semaphore);
            cache.save("0000000001", "1111");
            if (cache.load("0000000001") != std::string("1111"))
                return 2;
            return cache.remove("0000000001") ? 0 : 3;
        };
        if (row.cacheIsTheOtherUser) {
            openFolderToAll();
            ASSERT_EQ(waitExit(spawn(make), kChildTimeoutMs), 0);
            EXPECT_EQ(waitExit(spawnAsOtherUser(useCache), kChildTimeoutMs), 0);
        } else {
            ASSERT_EQ(waitExit(spawnAsOtherUser(make), kChildTimeoutMs), 0);
            EXPECT_EQ(waitExit(spawn(useCache), kChildTimeoutMs), 0);
            EXPECT_EQ(semaphoreValue(m_semaphore), 0) << "not posted: not used";
        }
    }
}

TEST_F(PinCacheForeign, FileThatCannotBeReadFailsChangesWithACodeAndNoPath)
{
    if (geteuid() != 0)
        GTEST_SKIP() << kNeedsRoot;
    PinCache(m_folder, m_semaphore).save("0000000001", "1111");
    const std::string text = fileText();
    openFolderToAll();
    sem_unlink(semaphoreName().c_str()); // the other user makes its own

    const pid_t child = spawnAsOtherUser([&] { return answersEach(m_folder, m_semaphore, "none 90 90"); });
    EXPECT_EQ(waitExit(child, kChildTimeoutMs), 0);
    EXPECT_EQ(fileText(), text);
}

TEST_F(PinCacheForeign, AnotherUserCannotHoldUpTheCacheThroughTheSemaphoresFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << kNeedsRoot;
    // Rows: who made the semaphore, and whether the other user opened its
    // file (and took its flock) before this user's cache first ran.  An
    // older release made it readable by all: whoever opened it then keeps a
    // descriptor of it, whatever its mode becomes.
    const struct {
        const char* what;
        bool madeByAnOlderRelease;
        bool openedBefore;
        bool lockedBefore;
    } rows[] = {
        {"made by the cache", false, false, false},
        {"made by an older release, opened after the cache ran", true, false, false},
        {"made by an older release, opened before the cache ran", true, true, false},
        {"made by an older release, locked before the cache ran", true, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        sem_unlink(semaphoreName().c_str());
        struct stat old {};
        if (row.madeByAnOlderRelease) {
            ASSERT_TRUE(makeSemaphore(0644));
            ASSERT_EQ(stat(semaphoreFile().c_str(), &old), 0);
        }

        // The other user opens the semaphore's file where it can, locks it
        // and keeps it locked while this user's cache works.
        Pipe toOpen, opened, toLock, locked, release;
        OtherProcess other(spawnAsOtherUser([&] {
            if (!toOpen.wait())
                return 1;
            const int fd = open(semaphoreFile().c_str(), O_RDONLY | O_CLOEXEC);
            if (row.lockedBefore && (fd < 0 || flock(fd, LOCK_EX) != 0))
                return 2;
            opened.signal();
            if (!toLock.wait() || (fd >= 0 && flock(fd, LOCK_EX) != 0))
                return 3;
            locked.signal();
            return release.wait() ? 0 : 1;
        }));
        if (row.openedBefore) {
            toOpen.signal();
            ASSERT_TRUE(opened.waitFor(kChildTimeoutMs));
        }
        const mode_t umaskWas = umask(022);
        PinCache(m_folder, m_semaphore).load("0000000001");
        umask(umaskWas);

        struct stat now {};
        ASSERT_EQ(lstat(semaphoreFile().c_str(), &now), 0);
        if (row.lockedBefore) {
            EXPECT_EQ(now.st_ino, old.st_ino) << "left as it was: its flock is held";
            EXPECT_EQ(now.st_mode & 07777, 0644u);
        } else {
            EXPECT_TRUE(S_ISREG(now.st_mode));
            EXPECT_EQ(now.st_uid, geteuid());
            EXPECT_EQ(now.st_mode & 07777, 0600u) << "made for its owner alone from the start";
            if (row.madeByAnOlderRelease) {
                EXPECT_NE(now.st_ino, old.st_ino) << "made anew";
            }
        }
        if (!row.openedBefore) {
            toOpen.signal();
            ASSERT_TRUE(opened.waitFor(kChildTimeoutMs));
        }
        toLock.signal();
        ASSERT_TRUE(locked.waitFor(kChildTimeoutMs));

        // This user's operations do not wait for the other user's flock:
        // their budget books no whole wait for a lock.
        const pid_t user = spawn([&] {
            PinCache cache(m_folder, m_semaphore);
            WaitBudget budget;
            cache.save("0000000001", "1111", budget);
            if (cache.load("0000000001", budget) != std::string("1111"))
                return 2;
            return budget.spentMs() < pinCacheSettings::kFileLockWaitMs ? 0 : 3;
        });
        EXPECT_EQ(waitExit(user, kChildTimeoutMs), 0);
        release.signal();
        EXPECT_EQ(other.result(), 0);
        if (!row.lockedBefore) {
            EXPECT_EQ(semaphoreValue(m_semaphore), 1) << "used, and nobody is inside";
        }
    }
}
