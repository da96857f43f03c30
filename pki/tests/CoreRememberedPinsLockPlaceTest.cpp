// Where the login lock of the automatic logins lives.  Only this user's own
// regular file at its name is locked: anything else there (a link, a pipe,
// a folder, another user's file) is neither followed nor waited for, and
// the automatic login answers "try again" with nothing presented and
// nothing ended.  Its folder is the runtime folder only while that is this
// user's alone, else one in the home folder; and a token's serial number,
// whatever it holds, names a file in that folder.
#include "RememberedPinsFixture.h"
#include "ScopedEnv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "pki/WaitBudget.h"

using namespace coretest;
using pkitest::kNeedsRoot;
using pkitest::kOtherUser;
using pkitest::ScopedEnv;

namespace {

// The names in a folder.
std::set<std::string> entriesOf(const std::string &folder)
{
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

using LoginLockPlaceTest = RememberedPinsTest;

// A browser process: page b logged in; page a logged in and out, and its
// next look logged the token out, so b's next call logs the token in on its
// own, under the lock.  Rows: what stands at the lock's name.  That call
// answers 101 and presents nothing; b's login stands, and once the name is
// free its next call logs in.  The process runs as a child, so that a call
// that waits at the name for ever fails the test instead of hanging it.
TEST_F(LoginLockPlaceTest, OnlyThisUsersOwnFileAtTheLocksNameIsLocked)
{
    const unsigned long id = device0();
    const std::string lock = LoginLock::path(serial());
    ASSERT_EQ(lock.rfind(dir_ + "/run/", 0), 0u) << lock;
    const std::string elsewhere = dir_ + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    const std::string target = elsewhere + "/made-through-a-link";
    const struct {
        const char *what;
        bool needsRoot;
        std::function<int()> make;
    } rows[] = {
        {"a link to a file not made yet", false, [&] { return symlink(target.c_str(), lock.c_str()); }},
        {"a pipe", false, [&] { return mkfifo(lock.c_str(), 0600); }},
        {"a folder", false, [&] { return mkdir(lock.c_str(), 0700); }},
        {"another user's file", true,
         [&] {
             std::ofstream(lock) << "";
             return chown(lock.c_str(), kOtherUser, kOtherUser);
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        if (row.needsRoot && geteuid() != 0) {
            std::printf("%s: left out, %s\n", row.what, kNeedsRoot);
            continue;
        }
        std::filesystem::remove_all(lock);
        std::filesystem::remove(target);
        ASSERT_EQ(row.make(), 0) << std::strerror(errno);

        const std::string answers = pkitest::spawnReporting([&] {
                                        restartRegistry();
                                        b().login(id, kUserPin);
                                        a().login(id, kUserPin);
                                        a().logout(id);
                                        loggedIn(a());
                                        clearCalls_();
                                        // The answer, and the C_Login calls until then.
                                        const auto call = [&] {
                                            const std::string answer = listKeys(b());
                                            return answer + " " + std::to_string(logins());
                                        };
                                        const std::string first = call();
                                        std::filesystem::remove_all(lock);
                                        return first + ", then " + call();
                                    })->report();
        EXPECT_EQ(answers, "code 101 0, then [] 1");
        EXPECT_FALSE(exists(target)) << "a file was made through the link";
        EXPECT_EQ(userPinTriesLeft(), 10u);
    }
}

// The runtime folder holds the lock only while it is this user's alone:
// otherwise the lock is made in the home folder's own place.  Rows: the
// runtime folder's mode and owner.
TEST_F(LoginLockPlaceTest, ARuntimeFolderNotTheUsersOwnIsNotUsed)
{
    const std::string home = dir_ + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    const ScopedEnv homeSet("HOME", home);
    const std::string inHome = home + "/.cache/zvplugin";
    const std::string name = "/zvplugin-login-0123ABCD";
    const struct {
        const char *what;
        mode_t mode;
        bool otherOwner;
        bool used;
    } rows[] = {
        {"this user's, for the user alone", 0700, false, true},
        {"writable by its group", 0770, false, false},
        {"writable by others", 0703, false, false},
        {"writable by all, sticky as /tmp", 01777, false, false},
        {"another user's, for that user alone", 0700, true, false},
    };
    int round = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        if (row.otherOwner && geteuid() != 0) {
            std::printf("%s: left out, %s\n", row.what, kNeedsRoot);
            continue;
        }
        const std::string runtime = dir_ + "/runtime" + std::to_string(++round);
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        ASSERT_EQ(chmod(runtime.c_str(), row.mode), 0);
        if (row.otherOwner) {
            ASSERT_EQ(chown(runtime.c_str(), kOtherUser, kOtherUser), 0);
        }
        const ScopedEnv runtimeSet("XDG_RUNTIME_DIR", runtime);
        std::filesystem::remove_all(home + "/.cache");

        WaitBudget budget;
        EXPECT_TRUE(LoginLock("0123ABCD", budget).held());
        EXPECT_EQ(exists(runtime + name), row.used);
        EXPECT_EQ(exists(inHome + name), !row.used);
    }
}

// A token whose serial number names folders.
class FolderNamingSerialTest : public RememberedPinsTest {
protected:
    std::string config() const override { return "slots = 1\n[slot 0]\nserial = ../AB/../x\n"; }
    std::string serial() const override { return "../AB/../x"; }
};

// A new registry logs the token in with its saved PIN, under the lock: the
// lock is one file in the runtime folder, every character of the serial
// other than a letter or a digit written as "_" and its hexadecimal code,
// and nothing is made beside the folder.
TEST_F(FolderNamingSerialTest, TheLockOfAnySerialIsOneFileInItsFolder)
{
    const unsigned long id = device0();
    a().login(id, kUserPin);
    a().savePin(id);
    const std::set<std::string> around = entriesOf(dir_);

    restartRegistry();
    EXPECT_TRUE(loggedIn(a()));
    EXPECT_EQ(entriesOf(dir_ + "/run"), std::set<std::string>{"zvplugin-login-_2E_2E_2FAB_2F_2E_2E_2Fx"});
    EXPECT_EQ(entriesOf(dir_), around);
}

}  // namespace
