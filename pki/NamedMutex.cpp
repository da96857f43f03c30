#include "pki/NamedMutex.h"

#include <boost/interprocess/exceptions.hpp>

#include <cerrno>
#include <ctime>
#include <fcntl.h>

namespace {

[[noreturn]] void throwSystemError(int error)
{
    throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(error));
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
            return;
        // Removed between the two calls: create it again.
        if (errno != ENOENT)
            throwSystemError(errno);
    }
}

NamedMutex::~NamedMutex()
{
    if (m_semaphore != SEM_FAILED)
        sem_close(m_semaphore);
}

void NamedMutex::lock(long takeOverAfterMs)
{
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
    if (sem_post(m_semaphore) != 0)
        throwSystemError(errno);
}
