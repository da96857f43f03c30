// Child processes for the tests of what spans processes: a body run in a
// child, a bounded wait for its end, a pipe to say "ready" through, and a
// child that stops where it was asked to and reports through a pipe.
#ifndef PKI_TESTS_CHILD_PROCESS_H
#define PKI_TESTS_CHILD_PROCESS_H

#include "pki/NamedMutex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <semaphore.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pkitest {

// A user other than this one ("nobody"), for what another user leaves
// behind; acting as it, or giving it a file, needs root.
constexpr uid_t kOtherUser = 65534;
// Said where a test or a row needs root and is left out.
constexpr const char kNeedsRoot[] = "acting as another user needs root (CI runs the tests as root, so it runs this)";

// Runs body in a child process, which ends with _exit(body's result).
inline pid_t spawn(const std::function<int()>& body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 1;
        try {
            code = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: %s\n", e.what());
        } catch (...) {
        }
        _exit(code);
    }
    return pid;
}

// The child's exit code, or -1 when it did not end within timeoutMs (it is
// then killed).
inline int waitExit(pid_t pid, int timeoutMs)
{
    for (int waited = 0;; waited += 10) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 && errno != EINTR)
            return -2;
        if (waited >= timeoutMs) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10000);
    }
}

inline void killAndReap(pid_t pid)
{
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

struct Pipe {
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void signal() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
    bool wait()
    {
        char c;
        ssize_t n;
        while ((n = read(fds[0], &c, 1)) < 0 && errno == EINTR) {
        }
        return n == 1;
    }
    // wait(), giving up after ms: a child that ended or got stuck before it
    // signalled fails the test instead of hanging it.
    bool waitFor(int ms)
    {
        pollfd readable{fds[0], POLLIN, 0};
        int n;
        while ((n = poll(&readable, 1, ms)) < 0 && errno == EINTR) {
        }
        return n == 1 && wait();
    }
    int fds[2];
};

// Writes all of text to fd; false when a write fails.
inline bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR)
            return false;
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    return true;
}

// Everything that can be read from fd until its end.
inline std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) != 0) {
        if (n < 0 && errno != EINTR)
            break;
        text.append(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    }
    return text;
}

// Another browser process: a child that ends with its page's code, killed
// and reaped when a test leaves it behind.  It may stop (SIGSTOP) where it
// was asked to, and may report what its page answered through a pipe whose
// reading end it is given.  A child that neither stops nor ends within
// kHeldUpMs of a wait is held up (behind another, stopped process that holds
// something it waits for): it is killed, and heldUp() tells so.
class OtherProcess {
public:
    static constexpr int kHeldUpMs = 120000;

    explicit OtherProcess(pid_t pid, int report = -1) : pid_(pid), report_(report) { EXPECT_GT(pid, 0); }
    ~OtherProcess()
    {
        if (pid_ > 0)
            killAndReap(pid_);
        if (report_ >= 0)
            close(report_);
    }
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;

    // Whether it stopped where it was asked to, rather than ended (false
    // once it has ended).
    bool stopped() { return pid_ > 0 && wait(WUNTRACED); }

    void resume()
    {
        if (pid_ > 0)
            kill(pid_, SIGCONT);
    }

    // Its page's code once it ends (-1: it could not be waited for); a
    // stopped process is resumed first.
    int result(bool resume = false)
    {
        if (resume)
            this->resume();
        if (pid_ > 0)
            wait(0);
        return code_;
    }

    // What it reported, once it has ended (resumed at every stop until
    // then); an end with another code than 0 is told after it.
    std::string report()
    {
        while (stopped())
            resume();
        const std::string text = report_ >= 0 ? readAll(report_) : std::string();
        return code_ == 0 ? text : text + " (ended with " + std::to_string(code_) + ")";
    }

    bool heldUp() const { return heldUp_; }

private:
    // Waits for its end (or, with WUNTRACED, a stop): whether it stopped.
    bool wait(int options)
    {
        int status = 0;
        pid_t done = 0;
        for (int waited = 0; done == 0 && waited <= kHeldUpMs; waited += 10) {
            done = waitpid(pid_, &status, options | WNOHANG);
            if (done == 0 || (done < 0 && errno == EINTR)) {
                done = 0;
                usleep(10000);
            }
        }
        if (done == 0) {
            heldUp_ = true;
            ADD_FAILURE() << "child " << pid_ << " neither stopped nor ended: held up";
            kill(pid_, SIGKILL);
            done = waitpid(pid_, &status, 0);
        }
        if (done == pid_ && WIFSTOPPED(status))
            return true;
        code_ = done != pid_ ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return false;
    }

    pid_t pid_;
    int report_;
    int code_ = -1;
    bool heldUp_ = false;
};

// A child that writes what body gives it to the test (OtherProcess::report).
inline std::unique_ptr<OtherProcess> spawnReporting(const std::function<std::string()>& body)
{
    int fds[2] = {-1, -1};
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = spawn([&] {
        close(fds[0]);
        return writeAll(fds[1], body()) ? 0 : 102;
    });
    close(fds[1]);
    return std::make_unique<OtherProcess>(pid, fds[0]);
}

// The value of the PIN cache's semaphore of that name (as PinCache is
// given it), or -1.
inline int semaphoreValue(const std::string& name)
{
    sem_t* s = sem_open(NamedMutex::semaphoreName(name).c_str(), 0);
    if (s == SEM_FAILED)
        return -1;
    int value = -1;
    sem_getvalue(s, &value);
    sem_close(s);
    return value;
}

} // namespace pkitest

#endif // PKI_TESTS_CHILD_PROCESS_H
