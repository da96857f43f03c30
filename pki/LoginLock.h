// The lock that makes "read the token's flags, then present a remembered
// PIN" one step for all of this user's plug-in processes, whatever their
// plug-in folder and whether 32-bit or 64-bit: an exclusive flock of this
// user's own file /dev/shm/zvplugin-login-<uid>-<token serial>, one per
// token (every character of the serial other than a letter or a digit is
// written as "_" and two hexadecimal digits).  The kernel gives a flock up
// when its holder dies.
#ifndef PKI_LOGIN_LOCK_H
#define PKI_LOGIN_LOCK_H

#include <string>

class LoginLock {
public:
    static constexpr const char kPrefix[] = "zvplugin-login-";

    // Takes the lock of the token with this serial number, waiting for
    // another process at most what the call's wait budget leaves
    // (WaitBudget).  A lock that cannot be had in that time, or whose file
    // is not this user's own (see ownShmFile: another user may have put
    // something at its name), is not held; the caller then presents
    // nothing.  Never throws but for want of memory.
    explicit LoginLock(const std::string& serial);
    ~LoginLock();
    LoginLock(const LoginLock&) = delete;
    LoginLock& operator=(const LoginLock&) = delete;

    bool held() const { return m_fd >= 0; }

    // The name of the lock's file in /dev/shm for a token serial.
    static std::string fileName(const std::string& serial);

private:
    int m_fd;
};

#endif // PKI_LOGIN_LOCK_H
