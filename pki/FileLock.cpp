#include "pki/FileLock.h"

#include "pki/WaitBudget.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

long elapsedMs(const timespec& since)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000L + (now.tv_nsec - since.tv_nsec) / 1000000L;
}

// An inotify descriptor that becomes readable when the file at path is
// closed, or -1.
int watchCloses(const std::string& path)
{
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0 && inotify_add_watch(watch, path.c_str(), IN_CLOSE | IN_DONT_FOLLOW) < 0) {
        ::close(watch);
        return -1;
    }
    return watch;
}

// Waits until watch reports a close, at most ms.
void waitForClose(int watch, long ms)
{
    pollfd events{watch, POLLIN, 0};
    if (::poll(&events, 1, static_cast<int>(ms)) > 0) {
        char buffer[4096];
        while (::read(watch, buffer, sizeof buffer) > 0) {
        }
    }
}

// One wait of at most waitMs from its start, for one or more locks of the
// file at path taken one after another: between two tries it sleeps until
// the file is closed (as its holders let go), and anyway every few
// milliseconds.
class Waiting {
public:
    Waiting(const std::string& path, long waitMs) : m_path(path), m_waitMs(waitMs)
    {
        clock_gettime(CLOCK_MONOTONIC, &m_start);
    }
    ~Waiting()
    {
        if (m_watch >= 0) {
            const int error = errno;
            ::close(m_watch);
            errno = error;
        }
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    // Tries until attempt() returns 0 (taken); false with errno set when it
    // fails otherwise than EWOULDBLOCK (held by another process), or the
    // time is up.
    template <typename Attempt>
    bool until(Attempt attempt)
    {
        for (;;) {
            const int error = attempt();
            if (error == 0)
                return true;
            if (error == EINTR)
                continue;
            const long left = m_waitMs - elapsedMs(m_start);
            if (error != EWOULDBLOCK || left <= 0) {
                errno = error;
                return false;
            }
            if (!m_watching) {
                // Tried once more once watched: no release goes unseen.
                m_watch = watchCloses(m_path);
                m_watching = true;
            } else if (m_watch >= 0) {
                waitForClose(m_watch, std::min(left, 20L));
            } else {
                const timespec pause{0, 1000000L}; // 1 ms
                ::nanosleep(&pause, nullptr);
            }
        }
    }

private:
    const std::string& m_path;
    const long m_waitMs;
    timespec m_start{};
    int m_watch = -1;
    bool m_watching = false;
};

int tryFlock(int fd)
{
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

// The gate: the file's first byte, locked for writing through a descriptor
// of the process's own (an open file description lock: one per
// descriptor, given up when it is closed or its process dies).
struct flock gateRange()
{
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    return range;
}

int tryGate(int gate)
{
    struct flock range = gateRange();
    if (::fcntl(gate, F_OFD_SETLK, &range) == 0)
        return 0;
    return errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno;
}

// Whether another process holds the gate (waits in turn), tested through
// any descriptor of the file.
bool gateHeld(int fd)
{
    struct flock range = gateRange();
    return ::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

// A descriptor of the regular file that fd has open, opened anew at path
// for writing (which the gate's lock needs), never through a link; -1 where
// there is none: nothing at path can be opened so, what is there is not
// fd's file, or the system has no such locks.
int openGate(int fd, const std::string& path)
{
    int gate;
    do {
        gate = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (gate < 0 && errno == EINTR);
    if (gate < 0)
        return -1;
    struct stat locked {};
    struct stat opened {};
    struct flock probe = gateRange();
    if (::fstat(fd, &locked) != 0 || ::fstat(gate, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_dev != locked.st_dev || opened.st_ino != locked.st_ino ||
        ::fcntl(gate, F_OFD_GETLK, &probe) != 0) {
        ::close(gate);
        return -1;
    }
    return gate;
}

} // namespace

bool lockWithin(int fd, const std::string& path, long waitMs)
{
    Waiting waiting(path, waitMs);
    return waiting.until([fd] { return tryFlock(fd); });
}

bool lockWithin(int fd, const std::string& path, long waitMs, WaitBudget& budget)
{
    const long allowed = budget.allows(waitMs);
    const WaitBudget::Wait wait(budget);
    return lockWithin(fd, path, allowed);
}

bool lockInTurn(int fd, const std::string& path, long waitMs, WaitBudget& budget)
{
    // Nobody waiting and the flock free: taken at once.  The gate is only
    // looked at here, through fd itself (a test needs no descriptor open for
    // writing), never taken: a process that takes and lets go of a free
    // flock over and over never keeps a waiter from the gate.
    if (!gateHeld(fd) && tryFlock(fd) == 0)
        return true;
    const long allowed = budget.allows(waitMs);
    const WaitBudget::Wait wait(budget);
    const int gate = openGate(fd, path);
    if (gate < 0)
        return lockWithin(fd, path, allowed);
    Waiting waiting(path, allowed);
    const bool locked = waiting.until([gate] { return tryGate(gate); }) &&
                        waiting.until([fd] { return tryFlock(fd); });
    const int error = errno;
    ::close(gate); // lets the gate go and wakes those waiting for it
    errno = error;
    return locked;
}
