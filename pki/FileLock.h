// Bounded waits for the flock of a file that other processes hold.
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

// The same, in turn with the other processes that want the flock.  A
// process that finds the flock held waits for it holding the file's gate
// (a lock of the file's first byte that belongs to a descriptor of its
// own, which a flock of a local file never meets) and lets the gate go once
// it has the flock; a process that finds the gate held, as another one
// waits, first waits for the gate.  So a holder that lets the flock go and
// wants it again comes after the process that waited, however late that
// one wakes.  A process that finds the flock free and nobody waiting takes
// it at once and never holds the gate.  The gate and the flock are waited
// for within the one waitMs; a holder of the gate that dies lets it go at
// once, like a holder of the flock.  A file that cannot be opened for
// writing, which the gate needs (a folder, a file this user may not write),
// is locked as above, without turns.
bool lockInTurn(int fd, const std::string& path, long waitMs, WaitBudget& budget);

#endif // PKI_FILE_LOCK_H
