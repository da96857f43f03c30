#include "pki/FileLock.h"

#include "pki/WaitBudget.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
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

} // namespace

bool lockWithin(int fd, const std::string& path, long waitMs)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    int watch = -1;
    bool watching = false;
    bool locked = false;
    int error = 0;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            locked = true;
            break;
        }
        error = errno;
        if (error == EINTR)
            continue;
        const long left = waitMs - elapsedMs(start);
        if (error != EWOULDBLOCK || left <= 0)
            break;
        if (!watching) {
            // Tried once more once watched: no release goes unseen.
            watch = watchCloses(path);
            watching = true;
        } else if (watch >= 0) {
            waitForClose(watch, std::min(left, 20L));
        } else {
            const timespec pause{0, 1000000L}; // 1 ms
            ::nanosleep(&pause, nullptr);
        }
    }
    if (watch >= 0)
        ::close(watch);
    errno = error;
    return locked;
}

bool lockWithin(int fd, const std::string& path, long waitMs, WaitBudget& budget)
{
    const long allowed = budget.allows(waitMs);
    const WaitBudget::Wait wait(budget);
    return lockWithin(fd, path, allowed);
}
