#include "pki/NamedMutex.h"

#include "pki/FileLock.h"
#include "pki/OwnShmFile.h"
#include "pki/WaitBudget.h"

#include <boost/interprocess/exceptions.hpp>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// What a build for another ABI than the 32-bit x86 one appends to the
// semaphore's name; one per ABI whose sem_t may be laid out otherwise.
std::string abiSuffix()
{
#if defined(__i386__)
    return "";
#elif defined(__x86_64__) && defined(__ILP32__)
    return "-x32";
#elif defined(__x86_64__)
    return "-x86_64";
#elif defined(__aarch64__)
    return "-aarch64";
#elif defined(__arm__)
    return "-arm";
#else
    // Any other: its word size and byte order, which decide the layout.
    const std::uint16_t one = 1;
    const bool little = *reinterpret_cast<const unsigned char*>(&one) == 1;
    return "-w" + std::to_string(8 * sizeof(void*)) + (little ? "le" : "be");
#endif
}

// Every change that another process of this user makes at the semaphore's
// name (a removal, a creation) costs the constructor one more look; past
// this many it gives up and does not use the semaphore.
const int kLooks = 8;

[[noreturn]] void throwSystemError(int error)
{
    throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(error));
}

// Waits for the semaphore at most ms; false when the time ran out.
bool waitWithin(sem_t* semaphore, long ms)
{
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (sem_timedwait(semaphore, &deadline) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == ETIMEDOUT)
            return false;
        throwSystemError(errno);
    }
    return true;
}

// Takes whatever the semaphore still counts, so that it counts 0.
void takeAll(sem_t* semaphore)
{
    for (;;) {
        if (sem_trywait(semaphore) == 0 || errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return;
        throwSystemError(errno);
    }
}

} // namespace

std::string NamedMutex::semaphoreName(const std::string& name)
{
    return "/" + name + abiSuffix();
}

std::string NamedMutex::fileName(const std::string& name)
{
    return "sem." + semaphoreName(name).substr(1);
}

NamedMutex::NamedMutex(const std::string& name)
    : m_name(semaphoreName(name)), m_fileName(fileName(name)), m_semaphore(SEM_FAILED), m_file(-1)
{
    for (int look = 0; look < kLooks; ++look) {
        int fd = -1;
        switch (ownShmFile::open(m_fileName, fd)) {
        case ownShmFile::Found::NotOwn:
            return;
        case ownShmFile::Found::OpenToOthers:
            // Another user may hold a descriptor of it, and through it its
            // flock: only one made anew is used.  One whose flock is held
            // is left as it is.
            if (!ownShmFile::removeOpenToOthers(m_fileName, fd))
                return;
            continue;
        case ownShmFile::Found::Absent: {
            sem_t* made = sem_open(m_name.c_str(), O_CREAT | O_EXCL, 0600, 1);
            if (made != SEM_FAILED)
                sem_close(made); // opened as found, at the next look
            else if (errno != EEXIST)
                return; // no room (another user may have filled /dev/shm): not used
            continue;
        }
        case ownShmFile::Found::Own:
            break;
        }
        m_semaphore = sem_open(m_name.c_str(), 0);
        if (m_semaphore != SEM_FAILED) {
            m_file = fd;
            return;
        }
        const int error = errno;
        ::close(fd);
        if (error != ENOENT) // removed since the look
            return;
    }
}

NamedMutex::~NamedMutex()
{
    if (m_semaphore != SEM_FAILED) {
        sem_close(m_semaphore);
        close(m_file);
    }
}

bool NamedMutex::lock(long holderWaitMs, long takeOverAfterMs, WaitBudget& budget)
{
    if (!used())
        return true;
    // The holder gives the flock up without closing the file: the wait
    // wakes every few milliseconds, or when a waiter lets the gate go.
    if (!lockInTurn(m_file, ownShmFile::path(m_fileName), holderWaitMs, budget))
        return false;
    try {
        // When a wait of the whole time runs out, the holder died inside (or
        // is an older release that stays longer): it is taken over.  A
        // shorter wait tells nothing of the holder.
        const long waitMs = budget.allows(takeOverAfterMs);
        bool taken = false;
        {
            const WaitBudget::Wait wait(budget);
            taken = waitWithin(m_semaphore, waitMs);
        }
        if (taken) {
            takeAll(m_semaphore);
        } else if (waitMs < takeOverAfterMs) {
            flock(m_file, LOCK_UN);
            errno = ETIMEDOUT;
            return false;
        }
    } catch (...) {
        flock(m_file, LOCK_UN);
        throw;
    }
    return true;
}

void NamedMutex::unlock()
{
    if (!used())
        return;
    const int error = sem_post(m_semaphore) == 0 ? 0 : errno;
    flock(m_file, LOCK_UN);
    if (error != 0)
        throwSystemError(error);
}
