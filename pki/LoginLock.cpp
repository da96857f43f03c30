#include "pki/LoginLock.h"

#include "pki/FileLock.h"
#include "pki/OwnShmFile.h"
#include "pki/WaitBudget.h"

#include <cerrno>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Opens this user's own lock file, making it when there is none; -1 when
// the name is taken by anything else.
int openOwnFile(const std::string& name)
{
    // A few rounds: another process may make or replace it at the same time.
    for (int round = 0; round < 4; ++round) {
        int fd = -1;
        switch (ownShmFile::open(name, fd)) {
        case ownShmFile::Found::Own:
            return fd;
        case ownShmFile::Found::Absent:
            fd = ownShmFile::createExclusive(name);
            if (fd >= 0)
                return fd;
            if (errno != EEXIST)
                return -1;
            break;
        case ownShmFile::Found::OpenToOthers:
            if (!ownShmFile::removeOpenToOthers(name, fd))
                return -1;
            break;
        case ownShmFile::Found::NotOwn:
            return -1;
        }
    }
    return -1;
}

} // namespace

std::string LoginLock::fileName(const std::string& serial)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string name = kPrefix + std::to_string(geteuid()) + "-";
    for (const char c : serial) {
        const unsigned char u = static_cast<unsigned char>(c);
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

LoginLock::LoginLock(const std::string& serial) : m_fd(-1)
{
    const std::string name = fileName(serial);
    const int fd = openOwnFile(name);
    if (fd < 0)
        return;
    if (!lockWithin(fd, ownShmFile::path(name), WaitBudget::left(WaitBudget::kCallMs))) {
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
