#include "pki/NamedMutex.h"

#include <boost/interprocess/exceptions.hpp>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void throwSystemError(int error)
{
    throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(error));
}

// Whether the semaphore "/name" belongs to this process's user.  A named
// semaphore is the shared-memory object "sem.name" (sem_overview(7)).
bool ownedByThisUser(const std::string& name)
{
    const int fd = shm_open(("/sem." + name.substr(1)).c_str(), O_RDONLY, 0);
    if (fd < 0)
        return false;
    struct stat st {};
    const bool owned = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
    close(fd);
    return owned;
}

} // namespace

NamedMutex::NamedMutex(const std::string& name) : m_name("/" + name), m_semaphore(SEM_FAILED)
{
    for (;;) {
        m_semaphore = sem_open(m_name.c_str(), O_CREAT | O_EXCL, 0644, 1);
        if (m_semaphore != SEM_FAILED)
            return;
        if (errno != EEXIST)
            throwSystemError(errno);
        m_semaphore = sem_open(m_name.c_str(), 0);
        if (m_semaphore != SEM_FAILED)
            break;
        if (errno == EACCES)
            return; // another user's: not used
        // Removed between the two calls: create it again.
        if (errno != ENOENT)
            throwSystemError(errno);
    }
    // Another user who made it first could hold it for ever: only this
    // user's own semaphore is used.
    if (!ownedByThisUser(m_name)) {
        sem_close(m_semaphore);
        m_semaphore = SEM_FAILED;
    }
}

NamedMutex::~NamedMutex()
{
    if (m_semaphore != SEM_FAILED)
        sem_close(m_semaphore);
}

void NamedMutex::lock(long takeOverAfterMs)
{
    if (!used())
        return;
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += takeOverAfterMs / 1000;
    deadline.tv_nsec += (takeOverAfterMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (sem_timedwait(m_semaphore, &deadline) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == ETIMEDOUT)
            return; // the holder died holding it: take it over
        throwSystemError(errno);
    }
}

void NamedMutex::unlock()
{
    if (!used())
        return;
    if (sem_post(m_semaphore) != 0)
        throwSystemError(errno);
}
