// Locks of a test program's own.  The plug-in's code takes two kinds of
// lock that every process of the user shares by name: the automatic logins'
// (one file per token serial in the runtime folder, $XDG_RUNTIME_DIR, or
// "<home>/.cache/zvplugin" where there is none) and the PIN cache's
// semaphore (named by the caller of PinCache; the plug-in's start takes the
// name from ZV_PCACHE_SEMAPHORE when it is set).  While an OwnLocks lives,
// both names are its own: a runtime folder "run" (0700) in the folder
// given, and a semaphore name of this process's.  So a test, a fuzz target
// or a benchmark shares no lock with the tests beside it, with another run
// of the suite, or with the user's own plug-in, whatever serial numbers
// its tokens have.  At its end the environment is as it was before and the
// semaphore is removed (it outlives its processes otherwise).
#ifndef PKI_TESTS_OWN_LOCKS_H
#define PKI_TESTS_OWN_LOCKS_H

#include <semaphore.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "pki/NamedMutex.h"
#include "ScopedEnv.h"

namespace pkitest {

class OwnLocks {
public:
    // `folder`: an existing folder of the caller's (removed by the caller).
    explicit OwnLocks(const std::string& folder)
        : m_runtime(makeFolder(folder + "/run")), m_semaphore(newSemaphoreName()),
          m_runtimeVariable("XDG_RUNTIME_DIR", m_runtime), m_semaphoreVariable("ZV_PCACHE_SEMAPHORE", m_semaphore)
    {
    }

    ~OwnLocks() { ::sem_unlink(NamedMutex::semaphoreName(m_semaphore).c_str()); }

    OwnLocks(const OwnLocks&) = delete;
    OwnLocks& operator=(const OwnLocks&) = delete;

    // The folder of the automatic logins' locks, and the name to give the
    // PIN cache for its semaphore.
    const std::string& runtimeFolder() const { return m_runtime; }
    const std::string& semaphore() const { return m_semaphore; }

private:
    static std::string makeFolder(const std::string& path)
    {
        if (::mkdir(path.c_str(), 0700) != 0)
            throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
        return path;
    }

    static std::string newSemaphoreName()
    {
        static int counter = 0;
        return "zvtest-pcache-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    }

    std::string m_runtime;
    std::string m_semaphore;
    ScopedEnv m_runtimeVariable;
    ScopedEnv m_semaphoreVariable;
};

}  // namespace pkitest

#endif
