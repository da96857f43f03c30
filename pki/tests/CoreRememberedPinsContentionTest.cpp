// Remembered logins under contention: a page's login ends only when the
// token or the person ends it.  Not being able to wait (another process
// holds a lock longer than a call may wait), the time a call spends on its
// own work, another page of the process calling at the same moment, another
// process moving the saved PIN, or the plug-in making its devices again
// ends nothing.
#include "RememberedPinsFixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/optional.hpp>

using namespace coretest;

namespace {

// A token whose information call or PIN change, once armed, keeps its
// caller inside the token: until released (held), or for a while (slow).
// The page that asks holds the registry lock meanwhile.
class HeldFacade : public Libp11Implementation {
public:
    enum class Call { Info, ChangePin };

    int get_token_info(PKCS11_slot_st *slot, PKCS11_token_info_st *info) const override
    {
        stayInside(Call::Info);
        return Libp11Implementation::get_token_info(slot, info);
    }
    int change_pin(PKCS11_slot_st *slot, const char *oldPin, const char *newPin) const override
    {
        stayInside(Call::ChangePin);
        return Libp11Implementation::change_pin(slot, oldPin, newPin);
    }

    // The next such call is held until release(), or takes slowMs.
    void arm(Call call, long slowMs = 0)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = call;
        m_released = false;
        m_slowMs = slowMs;
    }
    void waitInside()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_inside; });
    }
    void waitOut()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_inside && !m_armed; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    void stayInside(Call call) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_armed != call)
            return;
        m_armed.reset();
        m_inside = true;
        m_changed.notify_all();
        if (m_slowMs > 0)
            m_changed.wait_for(lock, std::chrono::milliseconds(m_slowMs));
        else
            m_changed.wait(lock, [&] { return m_released; });
        m_inside = false;
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable boost::optional<Call> m_armed;
    mutable bool m_inside = false;
    mutable bool m_released = false;
    long m_slowMs = 0;
};

class ContentionTest : public RememberedPinsOwnTokenTest {
protected:
    // Another process holds the PIN cache's lock file (as one stopped or
    // slow inside a cache operation does) until release() or its end.
    class CacheHolder {
    public:
        explicit CacheHolder(const std::string &folder)
        {
            pkitest::Pipe held;
            m_process = std::make_unique<OtherProcess>(pkitest::spawn([&] {
                close(m_release.fds[1]); // the test's end alone: its end ends the wait too
                const int fd = open((folder + "/pcache.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
                if (fd < 0 || flock(fd, LOCK_EX) != 0)
                    return 2;
                held.signal();
                return m_release.wait() ? 0 : 1;
            }));
            EXPECT_TRUE(held.waitFor(60000));
        }
        void release() { m_release.signal(); }
        int result() { return m_process->result(); }

    private:
        pkitest::Pipe m_release;
        std::unique_ptr<OtherProcess> m_process;
    };

    // Outlives the registry, which the fixture ends after the test.
    HeldFacade facade_;

    std::string pinCachedIn(PalisorCore &page)
    {
        return answerOf([&] { return std::to_string(pins(page).isPinCached); });
    }
    std::string loggedInAnswer(PalisorCore &page)
    {
        return answerOf([&] { return std::to_string(loggedIn(page)); });
    }
};

// Two pages of one process call at the same moment: page b is inside the
// token when page a starts generateKeyPair, which is two operations under
// the registry lock, and both go on calling.  Each call's waits for other
// processes are its own: later calls still wait for a lock that another
// process lets go after a while, and the process does not crash.
TEST_F(ContentionTest, TwoPagesOfOneProcessCallingAtOnceKeepTheirWaits)
{
    restartRegistry(&facade_);
    const unsigned long id = device0();
    a().login(id, kUserPin);
    a().savePin(id);

    facade_.arm(HeldFacade::Call::Info);
    std::thread pageB([&] {
        b().getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_SPEED, unsigned long>(id);
        for (int i = 0; i < 20; ++i)
            b().getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_LABEL, std::string>(id);
    });
    facade_.waitInside();
    std::string generated;
    std::thread pageA([&] {
        generated = answerOf([&] {
            const std::string key = generate(2, 512, std::string("A"));
            a().deleteKeyPair(id, key);
            return std::string("generated and deleted");
        });
    });
    // Page a makes its call while b is inside.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    facade_.release();
    pageA.join();
    pageB.join();
    EXPECT_EQ(generated, "generated and deleted");

    for (PalisorCore *page : {&a(), &b()}) {
        CacheHolder holder(folder_);
        std::string answer;
        std::thread call([&] { answer = pinCachedIn(*page); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.release();
        call.join();
        EXPECT_EQ(answer, "1") << "the call waited for the cache";
        EXPECT_EQ(holder.result(), 0);
    }
}

// A call's own time is no wait: the token takes longer than a whole wait to
// answer IS_PIN_CACHED's first step, and another process lets the cache's
// lock go only half a second after that.  The call waits that half second
// and answers from the cache.
TEST_F(ContentionTest, ACallsOwnTimeInsideTheTokenIsNoWait)
{
    restartRegistry(&facade_);
    const unsigned long id = device0();
    a().login(id, kUserPin);
    a().savePin(id);

    CacheHolder holder(folder_);
    facade_.arm(HeldFacade::Call::Info, WaitBudget::kCallMs + 500);
    std::string answer;
    std::thread call([&] { answer = pinCachedIn(b()); });
    facade_.waitInside();
    facade_.waitOut();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    holder.release();
    call.join();
    EXPECT_EQ(answer, "1");
    EXPECT_EQ(holder.result(), 0);
}

// Another process holds the cache's lock longer than a call may wait.  A
// page that started logged in through the saved PIN asks IS_PIN_CACHED: the
// call answers "try again" (101), and nothing ends: once the lock is let
// go, the PIN is cached and the page is logged in, with no PIN presented.
TEST_F(ContentionTest, ACacheReadNotHadInTimeEndsNothing)
{
    const unsigned long id = device0();
    a().login(id, kUserPin);
    a().savePin(id);
    restartRegistry(); // a new process, logged in through the saved PIN
    ASSERT_TRUE(loggedIn(a()));

    CacheHolder holder(folder_);
    clearCalls_();
    EXPECT_EQ(pinCachedIn(a()), "code 101");
    holder.release();
    EXPECT_EQ(holder.result(), 0);
    EXPECT_EQ(pinCachedIn(a()), "1");
    EXPECT_EQ(loggedInAnswer(a()), "1");
    EXPECT_EQ(listKeys(a()), "[]");
    EXPECT_EQ(logins(), 0u);
    EXPECT_EQ(cachedPin(), kUserPin);
}

// The same for a page's logout, which reads the cache to learn whether the
// token stays logged in: answered "try again", it has not logged the page
// out.  Once the saved PIN is removed elsewhere, the page is still logged
// in by its own login.
TEST_F(ContentionTest, ALogoutWhoseCacheReadWasNotHadInTimeLogsNothingOut)
{
    const unsigned long id = device0();
    a().login(id, kUserPin);
    a().savePin(id);

    CacheHolder holder(folder_);
    EXPECT_EQ(answerOf([&] {
                  a().logout(id);
                  return std::string("logged out");
              }),
              "code 101");
    holder.release();
    EXPECT_EQ(holder.result(), 0);
    ASSERT_TRUE(cache_->remove(serial()));
    EXPECT_EQ(pinCachedIn(a()), "0");
    EXPECT_EQ(loggedInAnswer(a()), "1");
    EXPECT_EQ(listKeys(a()), "[]");
}

// A process stopped inside its automatic login holds the token's login lock
// longer than a call may wait.  Page a here needs an automatic login (page
// b logged the token out): it answers "try again" (101) with nothing
// presented, and its login stays: once the other process has gone on, a's
// next call logs in again and works.
TEST_F(ContentionTest, ALoginLockNotHadInTimeEndsNothing)
{
    const unsigned long id = device0();
    std::unique_ptr<OtherProcess> inside = startReporting(
        [&] {
            loggedIn(b());
            return listKeys(a());
        },
        "C_Login");
    ASSERT_TRUE(inside->stopped());

    a().login(id, kUserPin);
    EXPECT_EQ(loggedInAnswer(b()), "0");
    clearCalls_();
    EXPECT_EQ(listKeys(a()), "code 101");
    EXPECT_EQ(logins(), 0u);

    EXPECT_EQ(resumedAnswer(*inside), "[]");
    EXPECT_EQ(listKeys(a()), "[]");
    EXPECT_EQ(logins(), 1u);
    EXPECT_EQ(userPinTriesLeft(), 3u);
}

// The token takes a page's PIN change; meanwhile another process took the
// cache's lock, and holds it longer than the call may wait.  The call
// answers success (the person must not type the old PIN again), the cache
// follows once it can, and a new process then logs in with the new PIN.
TEST_F(ContentionTest, APinChangeTheTokenTookSucceedsAndTheCacheFollows)
{
    restartRegistry(&facade_);
    const unsigned long id = device0();
    a().login(id, kUserPin);
    a().savePin(id);

    facade_.arm(HeldFacade::Call::ChangePin);
    std::string answer;
    std::thread call([&] {
        answer = answerOf([&] {
            a().changePin(id, kUserPin, "22223333");
            return std::string("changed");
        });
    });
    facade_.waitInside();
    CacheHolder holder(folder_);
    facade_.release();
    call.join();
    EXPECT_EQ(answer, "changed");
    holder.release();
    EXPECT_EQ(holder.result(), 0);

    EXPECT_EQ(pinCachedIn(a()), "1");
    EXPECT_EQ(cachedPin(), "22223333");
    EXPECT_EQ(newPageAnswer([&] { return std::to_string(loggedIn(a())); }), "1");
    EXPECT_EQ(userPinTriesLeft(), 3u);
}

// Process A (here) logs in, saves its PIN and changes it: the cache's entry
// moves to the new PIN.  In process B a page started logged in through the
// saved PIN; another page of B then reads IS_PIN_CACHED, or logs out.  B's
// page stays logged in: only a removed entry ends what the cache keeps.
TEST_F(ContentionTest, ADeviceKeptByTheCacheFollowsAMovedEntry)
{
    const unsigned long id = device0();
    const struct {
        const char *what;
        std::function<std::string()> otherPage;
        const char *answers;
    } rows[] = {
        {"IS_PIN_CACHED", [this] { return pinCachedIn(b()); }, "1 1 1 []"},
        {"logout",
         [this] {
             return answerOf([&] {
                 b().logout(0);
                 return std::string("logged out");
             });
         },
         "1 logged out 1 []"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        initialiseByTool(kUserPin);
        cache_->remove(serial());
        restartRegistry();
        a().login(id, kUserPin);
        a().savePin(id);

        pkitest::Pipe started, changed;
        std::unique_ptr<OtherProcess> processB = pkitest::spawnReporting([&] {
            restartRegistry();
            std::string answers = loggedInAnswer(a());
            started.signal();
            if (!changed.wait())
                return std::string("no change");
            answers += " " + row.otherPage();
            return answers + " " + loggedInAnswer(a()) + " " + listKeys(a());
        });
        ASSERT_TRUE(started.waitFor(60000));
        a().changePin(id, kUserPin, "22223333");
        ASSERT_EQ(cachedPin(), "22223333");
        changed.signal();
        EXPECT_EQ(processB->report(), row.answers);
        EXPECT_EQ(userPinTriesLeft(), 3u);
    }
}

// The process is logged in to the token; a device made again for it (a
// page's enumerateDevices, as a new page makes) takes the login over and
// presents nothing: the pages logged in go on, and no try is spent.  Rows:
// why presenting a remembered PIN would go wrong, and the PIN the person
// logged in with.
TEST_F(ContentionTest, ADeviceMadeAgainTakesTheLoginOver)
{
    const unsigned long id = device0();
    const struct {
        const char *what;
        std::function<std::string()> setUp;
        unsigned triesLeft;
    } rows[] = {
        {"a wrong PIN typed into another program since",
         [&] {
             a().login(id, kUserPin);
             EXPECT_EQ(otherProgramLogsIn("00000000"), CKR_PIN_INCORRECT);
             return std::string(kUserPin);
         },
         2},
        {"the same with the PIN saved",
         [&] {
             a().login(id, kUserPin);
             a().savePin(id);
             EXPECT_EQ(otherProgramLogsIn("00000000"), CKR_PIN_INCORRECT);
             return std::string(kUserPin);
         },
         2},
        {"a stale saved PIN: another program gave the token a new one, which the person typed here",
         [&] {
             a().login(id, kUserPin);
             a().savePin(id);
             initialiseByTool("22223333");
             EXPECT_EQ(codeOf([&] { a().login(id, "22223333"); }), 0);
             return std::string("22223333");
         },
         3},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        initialiseByTool(kUserPin);
        cache_->remove(serial());
        restartRegistry();
        row.setUp();
        clearCalls_();
        EXPECT_EQ(b().enumerateDevices(), std::vector<unsigned long>{id});
        EXPECT_EQ(listKeys(a()), "[]");
        EXPECT_EQ(loggedInAnswer(a()), "1");
        EXPECT_EQ(logins(), 0u) << "a remembered PIN was presented";
        EXPECT_EQ(userPinTriesLeft(), row.triesLeft);
        // A new page of the process finds the same.
        PalisorCore newPage(registry_.get());
        EXPECT_EQ(newPage.enumerateDevices(), std::vector<unsigned long>{id});
        EXPECT_EQ(listKeys(a()), "[]");
        EXPECT_EQ(logins(), 0u);
    }
}

// A cache that can be read but not changed (its folder is not writable,
// say): what the process owes it stays owed, and the process sees the
// cache through it.  After a PIN change, a device made anew for the token
// (it was taken out and put back) presents the new PIN, never the old one
// that the cache still holds.
TEST_F(ContentionTest, AnEntryTheCacheCouldNotChangeIsNeverPresented)
{
    struct ReadOnlyPinCache : pkitest::MemoryPinCache {
        using pkitest::MemoryPinCache::change;
        bool change(const std::string &, const PinChange &, WaitBudget &) override
        {
            BOOST_THROW_EXCEPTION(CannotSavePinInCacheException());
        }
    } readOnly;
    pinCache_ = &readOnly;
    restartRegistry();
    const unsigned long id = device0();
    a().login(id, kUserPin);
    a().savePin(id);
    a().changePin(id, kUserPin, "22223333");
    ASSERT_EQ(readOnly.pins[serial()], kUserPin);

    ASSERT_EQ(removeToken_(0), CKR_OK);
    ASSERT_EQ(insertToken_(0), CKR_OK);
    clearCalls_();
    EXPECT_EQ(b().updateDevices()["connected"], std::vector<unsigned long>{id});
    EXPECT_EQ(loggedInAnswer(b()), "1");
    EXPECT_EQ(pinCachedIn(b()), "1");
    EXPECT_EQ(logins(), 1u);
    EXPECT_EQ(userPinTriesLeft(), 3u);
    EXPECT_EQ(readOnly.pins[serial()], kUserPin);
    restartRegistry(); // before readOnly goes
    pinCache_ = cache_.get();
}

// Another local user who knows the token's serial number makes something
// at the name in the shared memory folder where automatic logins once took
// their lock: the user's automatic logins go on.
TEST_F(ContentionTest, NothingAnotherUserMakesInSharedMemoryStopsAutomaticLogins)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root (CI runs as root)";
    const unsigned long id = device0();
    a().login(id, kUserPin);
    a().savePin(id);
    const std::string taken = "/dev/shm/zvplugin-login-" + std::to_string(geteuid()) + "-" + serial();
    ASSERT_EQ(mkfifo(taken.c_str(), 0600), 0);
    ASSERT_EQ(chown(taken.c_str(), 65534, 65534), 0);
    clearCalls_();
    EXPECT_EQ(newPageAnswer([&] { return loggedInAnswer(a()) + " " + std::to_string(logins()); }), "1 1");
    unlink(taken.c_str());
}

}  // namespace
