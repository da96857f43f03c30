// A cross-process lock on a POSIX named semaphore (initial value 1).
#ifndef PKI_NAMED_MUTEX_H
#define PKI_NAMED_MUTEX_H

#include <boost/noncopyable.hpp>

#include <semaphore.h>

#include <string>

class NamedMutex : private boost::noncopyable {
public:
    // Opens the semaphore "/" + name, creating it (mode 0644, value 1) when
    // it does not exist.  A semaphore that belongs to another user (or that
    // this user may not open) is not used: lock() and unlock() then do
    // nothing.  Throws boost::interprocess::interprocess_exception.
    explicit NamedMutex(const std::string& name);
    ~NamedMutex();

    // Waits for the semaphore, retrying interrupted waits.  When the wait
    // lasts longer than takeOverAfterMs the holder is taken to be dead (the
    // caller must make sure no live holder can exist, see PinCache) and the
    // lock is taken over; unlock() posts either way.  Throws on failure.
    void lock(long takeOverAfterMs);
    void unlock();

    const std::string& name() const { return m_name; }
    // Whether the semaphore is used (it belongs to this user).
    bool used() const { return m_semaphore != SEM_FAILED; }

private:
    std::string m_name;
    sem_t* m_semaphore;
};

#endif // PKI_NAMED_MUTEX_H
