// A bounded wait for the flock of a file that other processes hold.
#ifndef PKI_FILE_LOCK_H
#define PKI_FILE_LOCK_H

#include <string>

// Takes the exclusive flock of fd (the file or folder at path), waiting at
// most waitMs; false with errno set (EWOULDBLOCK: another process holds
// it).  A holder that dies gives the lock up at once.  The wait wakes when
// the file at path is closed, and anyway every few milliseconds.
bool lockWithin(int fd, const std::string& path, long waitMs);

class WaitBudget;
// The same for a call: waits at most what the call's budget allows of
// waitMs, and books the wait in it.
bool lockWithin(int fd, const std::string& path, long waitMs, WaitBudget& budget);

#endif // PKI_FILE_LOCK_H
