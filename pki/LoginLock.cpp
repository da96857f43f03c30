/*
 * Finds this user's own lock folder, builds a file name from the token serial, opens that file
 * without following links and takes its flock within the call's wait budget. The constructor runs
 * path(), openOwnFile and lockWithin in that order. Any failure leaves m_fd at -1, so the lock is
 * not held, and the destructor unlocks and closes only a held descriptor.
 */
#include "pki/LoginLock.h"

#include "pki/FileLock.h"
#include "pki/WaitBudget.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// A folder at path that this user owns and no one else may write to.
bool isOwnFolder(const std::string& path, bool followLink)
{
    struct stat st {};
    // lstat is used when followLink is false, so a link placed at the made folder's name fails the
    // S_ISDIR check instead of being followed.
    const int rc = followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    return rc == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string homeFolder()
{
    const char* home = std::getenv("HOME");
    // HOME is used only when it is an absolute path; otherwise the password database entry for the
    // effective user is consulted.
    if (home != nullptr && home[0] == '/')
        return home;
    // Scratch room for getpwuid_r. An entry too large for 16384 bytes makes the call fail, and ""
    // is returned.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return "";
}

// Opens this user's regular lock file at path, making it (0600) when there
// is none; -1 for anything else at the name (a link, a pipe, a folder, a
// file of another user).
int openOwnFile(const std::string& path)
{
    int fd;
    do {
        // O_NOFOLLOW makes the open fail on a link. O_NONBLOCK keeps a pipe at the name from
        // blocking the open. An interrupted open is retried.
        fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::string LoginLock::fileName(const std::string& serial)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string name = kPrefix;
    for (const char c : serial) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Example: serial "AB-1" gives "zvplugin-login-AB_2D1", since '-' is byte 0x2D. Every byte
        // other than a letter or digit becomes "_" and two hexadecimal digits.
        if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z')) {
            name += c;
        } else {
            name += '_';
            name += kHex[u >> 4];
            name += kHex[u & 0xF];
        }
    }
    return name;
}

std::string LoginLock::folder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' && isOwnFolder(runtime, true))
        return runtime;
    const std::string home = homeFolder();
    if (home.empty())
        return "";
    const std::string cache = home + "/.cache";
    const std::string own = cache + "/zvplugin";
    ::mkdir(cache.c_str(), 0700);
    ::mkdir(own.c_str(), 0700);
    return isOwnFolder(own, false) ? own : "";
}

std::string LoginLock::path(const std::string& serial)
{
    const std::string place = folder();
    return place.empty() ? "" : place + "/" + fileName(serial);
}

LoginLock::LoginLock(const std::string& serial, WaitBudget& budget) : m_fd(-1)
{
    const std::string file = path(serial);
    if (file.empty())
        return;
    const int fd = openOwnFile(file);
    if (fd < 0)
        return;
    // On timeout the descriptor is closed here, so m_fd stays -1 and nothing leaks.
    if (!lockWithin(fd, file, WaitBudget::kCallMs, budget)) {
        ::close(fd);
        return;
    }
    m_fd = fd;
}

LoginLock::~LoginLock()
{
    if (m_fd < 0)
        return;
    // Closing wakes the processes waiting for it at once (FileLock).
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
}
