// A cross-process lock on a POSIX named semaphore (initial value 1).
#ifndef PKI_NAMED_MUTEX_H
#define PKI_NAMED_MUTEX_H

#include <boost/noncopyable.hpp>

#include <semaphore.h>

#include <string>

class WaitBudget;

class NamedMutex : private boost::noncopyable {
public:
    // The semaphore's name for `name`: "/" + name in the 32-bit x86 build
    // (the plug-in's target, as older releases were), "/" + name + a suffix
    // of its own in a build for any other ABI.  glibc lays a sem_t out
    // differently per ABI (a count of 1 that a 64-bit process wrote reads 0
    // in a 32-bit one), so two ABIs never share a semaphore.
    static std::string semaphoreName(const std::string& name);
    // The semaphore's file in /dev/shm (sem_overview(7)), as ownShmFile
    // names it: "sem." + semaphoreName(name) without its "/".
    static std::string fileName(const std::string& name);

    // Opens the semaphore semaphoreName(name) and its file.  Only this
    // user's own regular file that nobody else may open, made so from the
    // start (0600), is used.  Where nothing is, it is created exclusively
    // (mode 0600, value 1).  One of this user's that others may open (older
    // releases made it 0644: another user may have opened it then, and
    // keep the descriptor and through it the flock) is removed and made
    // anew; while someone holds its flock it is left as it is and not used.
    // Anything else at the name (another user's file, a link, a folder, a
    // pipe, a file this user may not read) is neither followed nor waited
    // for, and not used: lock() and unlock() then do nothing.  Neither is
    // a semaphore that cannot be created or opened (/dev/shm full, which
    // another user can make it): the PIN cache then works on its lock file
    // alone.  Never throws but for want of memory.
    explicit NamedMutex(const std::string& name);
    ~NamedMutex();

    // Takes the semaphore, retrying interrupted waits.  Older releases use
    // the semaphore alone; this one first takes the flock of the
    // semaphore's own file, which the kernel gives up when its holder dies,
    // in turn with the processes of every folder (lockInTurn).
    // Each wait takes at most what the call's budget allows, and is booked
    // in it.  A live holder of that flock, in any folder, is waited for at
    // most holderWaitMs: then false is returned with errno set
    // (EWOULDBLOCK).  Holding the flock, only an older release or a holder
    // that died inside can hold the semaphore: once it has been waited for
    // takeOverAfterMs it is taken over; when the budget allows less, false
    // is returned after waiting that long (ETIMEDOUT).  A count above 1 that
    // older releases left is taken back, so that the semaphore counts 0
    // while the lock is held.  Throws on failure.
    bool lock(long holderWaitMs, long takeOverAfterMs, WaitBudget& budget);
    // Posts the semaphore once (it then counts 1) and gives up the flock.
    // Only after lock() returned true.
    void unlock();

    // semaphoreName of the name given.
    const std::string& name() const { return m_name; }
    // Whether the semaphore is used (see the constructor).
    bool used() const { return m_semaphore != SEM_FAILED; }

private:
    std::string m_name;
    std::string m_fileName;
    sem_t* m_semaphore;
    // The semaphore's file, whose flock lock() takes; open while used.
    int m_file;
};

#endif // PKI_NAMED_MUTEX_H
