// Child processes for the tests of what spans processes: a body run in a
// child, a bounded wait for its end, a pipe to say "ready" through.
#ifndef PKI_TESTS_CHILD_PROCESS_H
#define PKI_TESTS_CHILD_PROCESS_H

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <semaphore.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace pkitest {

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
    int fds[2];
};

// The value of the named semaphore (name without the leading "/"), or -1.
inline int semaphoreValue(const std::string& name)
{
    sem_t* s = sem_open(("/" + name).c_str(), 0);
    if (s == SEM_FAILED)
        return -1;
    int value = -1;
    sem_getvalue(s, &value);
    sem_close(s);
    return value;
}

} // namespace pkitest

#endif // PKI_TESTS_CHILD_PROCESS_H
