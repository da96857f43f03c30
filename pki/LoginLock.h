// The lock that makes "read the token's flags, then present a remembered
// PIN" one step for all of this user's plug-in processes, whatever their
// plug-in folder and whether 32-bit or 64-bit: an exclusive flock of the
// file "zvplugin-login-<token serial>" (every character of the serial other
// than a letter or a digit written as "_" and two hexadecimal digits) in
// this user's own folder, where no other user can make or hold a file:
// the runtime folder $XDG_RUNTIME_DIR (owned by the user, writable by no
// one else), or where there is none, "<home>/.cache/zvplugin" (made 0700).
// The kernel gives a flock up when its holder dies.
#ifndef PKI_LOGIN_LOCK_H
#define PKI_LOGIN_LOCK_H

#include <string>

class WaitBudget;

class LoginLock {
public:
    static constexpr const char kPrefix[] = "zvplugin-login-";

    // Takes the lock of the token with this serial number, waiting for
    // another process at most what the call's budget allows (and booking
    // the wait there).  A lock that cannot be had in that time, or that has
    // no place (no folder of this user's, or something else than this
    // user's regular file at its name), is not held; the caller then
    // presents nothing.  Never throws but for want of memory.
    LoginLock(const std::string& serial, WaitBudget& budget);
    ~LoginLock();
    LoginLock(const LoginLock&) = delete;
    LoginLock& operator=(const LoginLock&) = delete;

    bool held() const { return m_fd >= 0; }

    // The lock's file name for a token serial, and its path in the folder
    // (see above; "" when this user has no such folder now).
    static std::string fileName(const std::string& serial);
    static std::string folder();
    static std::string path(const std::string& serial);

private:
    int m_fd;
};

#endif // PKI_LOGIN_LOCK_H
