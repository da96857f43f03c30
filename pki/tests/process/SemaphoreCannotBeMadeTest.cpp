// Runs in a process of its own, whose sem_open fails as it does when
// /dev/shm is full (which another user can make it) or out of descriptors:
// the PIN cache is made all the same and works on its lock file alone, so
// that a saved PIN can still be found and removed.
#include "pki/PinCache.h"

#include <boost/optional/optional_io.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

int gFailWith = 0; // the error sem_open fails with; 0: it works

} // namespace

// The program's own sem_open comes before the C library's.
extern "C" sem_t* sem_open(const char* name, int flags, ...)
{
    if (gFailWith != 0) {
        errno = gFailWith;
        return SEM_FAILED;
    }
    using Open = sem_t* (*)(const char*, int, ...);
    static const Open next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "sem_open"));
    if ((flags & O_CREAT) == 0)
        return next(name, flags);
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = static_cast<mode_t>(va_arg(rest, unsigned));
    const unsigned value = va_arg(rest, unsigned);
    va_end(rest);
    return next(name, flags, mode, value);
}

TEST(SemaphoreCannotBeMade, TheCacheWorksOnItsLockFile)
{
    char pattern[] = "/tmp/pki-nosem-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string name = "zvpki-nosem-" + std::to_string(getpid());
    for (const int error : {ENOSPC, EMFILE, EACCES}) {
        SCOPED_TRACE(error);
        gFailWith = error;
        std::unique_ptr<PinCache> cache;
        ASSERT_NO_THROW(cache = std::make_unique<PinCache>(folder, name));
        cache->save("0000000001", "1111");
        EXPECT_EQ(cache->load("0000000001"), std::string("1111"));
        EXPECT_TRUE(cache->remove("0000000001"));
        EXPECT_FALSE(cache->load("0000000001"));
    }
    gFailWith = 0;
    std::system(("rm -rf '" + folder + "'").c_str());
}
