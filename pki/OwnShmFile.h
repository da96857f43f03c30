// Files of this user in the shared-memory folder /dev/shm, where every user
// may make files: the PIN cache's named semaphore lives there, and the lock
// of the automatic login.  A flock taken through any descriptor of such a
// file keeps out everyone else who takes it, so only a file that no other
// user can hold is used: a regular file that this user owns and that no one
// else may open (no group or other permission), as it was made from the
// start.  Anything else at the name (another user's file, a link, a folder,
// a pipe) is left alone.
#ifndef PKI_OWN_SHM_FILE_H
#define PKI_OWN_SHM_FILE_H

#include <string>

namespace ownShmFile {

// "/dev/shm/" + name.
std::string path(const std::string& name);

enum class Found {
    Own,          // this user's, open to no one else: fd is open (for reading)
    Absent,       // nothing at the name
    OpenToOthers, // this user's regular file that others may open: fd is open
    NotOwn,       // anything else, or unreadable
};

// Opens /dev/shm/<name> for reading, without following a link and without
// waiting (a pipe), and says what it is.  A file of this user that its
// owner may not read and write (a umask made it so at its creation) is made
// 0600: nobody else could ever open it.
Found open(const std::string& name, int& fd);

// Removes a file of this user found open to others, so that it can be made
// anew (exclusively, 0600): another user may hold a descriptor of it.  It
// is removed under its flock and only while it is still the file at the
// name, so that processes replacing it at once remove it once.  False when
// its flock is held (it stays); fd is closed either way.
bool removeOpenToOthers(const std::string& name, int fd);

// Creates /dev/shm/<name> exclusively, empty, mode 0600; its descriptor (for
// reading) or -1 with errno (EEXIST: something is there).
int createExclusive(const std::string& name);

} // namespace ownShmFile

#endif // PKI_OWN_SHM_FILE_H
