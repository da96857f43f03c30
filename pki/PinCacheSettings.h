// Settings of the PIN cache file: names, the lock's timing and the mask.
#ifndef PKI_PIN_CACHE_SETTINGS_H
#define PKI_PIN_CACHE_SETTINGS_H

namespace pinCacheSettings {

// The cache file, its lock file and the temporary file that a save writes
// before renaming it over the cache, all in the plug-in's folder.
constexpr const char kFileName[] = "pcache";
constexpr const char kLockFileName[] = "pcache.lock";
constexpr const char kTempFileName[] = "pcache.tmp";

// The semaphore that guards the file is named "/" kSemaphorePrefix <uid>
// (and a suffix of the ABI's in other builds than the 32-bit x86 one: see
// NamedMutex::semaphoreName).
constexpr const char kSemaphorePrefix[] = "zvplugin-pcache-";

// Holding the lock file and the semaphore's flock, a wait on the semaphore
// as long as this means its holder died inside an operation (or is an
// older release, which takes the semaphore alone); it is then taken over.
// A call with less of its WaitBudget left waits what is left and then
// answers as to a lock that cannot be had.
constexpr long kTakeOverAfterMs = 1000;

// The longest wait for the lock file, and then for the semaphore's flock,
// which a live process holds (one that dies gives them up at once), the
// wait for its turn among other waiters included; each wait is cut to what
// is left of the call's WaitBudget.  A holder that is stopped, or slower
// than this, makes every operation throw CantLockException.
constexpr long kFileLockWaitMs = 5000;

// A cache file is read only up to this size, far above any real one (a few
// hundred bytes per token); a bigger one holds no PINs.
constexpr long kMaxFileSize = 1024 * 1024;

// The format version written into the file; no other version is read.
constexpr int kVersion = 1;

// The 32-byte mask combined with every stored PIN.  It hides PINs from a
// casual look at the file; it is not encryption: anyone with this value
// can unmask the file, which is why the file is readable by its owner only.
// Changing it makes existing files unreadable.
constexpr unsigned char kMask[32] = {
    0x5a, 0x3c, 0x91, 0x0e, 0xd7, 0x42, 0x68, 0xb5, 0x1f, 0xe3, 0x7c, 0x29, 0x84, 0xc6, 0x0b, 0x57,
    0xa2, 0x6d, 0x38, 0xf1, 0x4e, 0x93, 0xbb, 0x05, 0xc8, 0x71, 0x2a, 0xde, 0x66, 0x19, 0xf4, 0x8f,
};

} // namespace pinCacheSettings

#endif // PKI_PIN_CACHE_SETTINGS_H
