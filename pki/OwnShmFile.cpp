/*
 * Opens, checks, removes and creates this user's files under /dev/shm with plain POSIX calls: open
 * classifies what is at a name, a file found open to others goes to removeOpenToOthers, and
 * createExclusive makes its replacement.
 */
#include "pki/OwnShmFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ownShmFile {

namespace {

int openRetrying(const std::string& file, int flags, mode_t mode = 0)
{
    int fd;
    do {
        // O_NOFOLLOW fails on a link, O_NONBLOCK keeps a pipe from blocking the open, and an
        // interrupted open is tried again.
        fd = ::open(file.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

std::string path(const std::string& name)
{
    return "/dev/shm/" + name;
}

Found open(const std::string& name, int& fd)
{
    fd = openRetrying(path(name), O_RDONLY);
    if (fd < 0)
        return errno == ENOENT ? Found::Absent : Found::NotOwn;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        fd = -1;
        return Found::NotOwn;
    }
    if ((st.st_mode & 077) != 0)
        return Found::OpenToOthers;
    if ((st.st_mode & 0600) != 0600 && ::fchmod(fd, 0600) != 0) {
        ::close(fd);
        fd = -1;
        return Found::NotOwn;
    }
    return Found::Own;
}

bool removeOpenToOthers(const std::string& name, int fd)
{
    bool removed = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        struct stat found {}, atName {};
        // Device and inode must match, so the name still means the locked file; a file another
        // process already put in its place stays.
        if (::fstat(fd, &found) == 0 && ::lstat(path(name).c_str(), &atName) == 0 &&
            found.st_dev == atName.st_dev && found.st_ino == atName.st_ino)
            ::unlink(path(name).c_str());
        removed = true; // by this process or by another one before it
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return removed;
}

int createExclusive(const std::string& name)
{
    const int fd = openRetrying(path(name), O_RDONLY | O_CREAT | O_EXCL, 0600);
    // The umask may have cleared bits of 0600 at creation, so the mode is set again.
    if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace ownShmFile
