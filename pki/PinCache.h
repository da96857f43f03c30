// The PIN cache: PINs remembered by token serial number, one per process.
#ifndef PKI_PIN_CACHE_H
#define PKI_PIN_CACHE_H

#include "pki/NamedMutex.h"
#include "pki/PinCacheFile.h"
#include "pki/Secret.h"
#include "pki/WaitBudget.h"

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include <string>
#include <string_view>

// A change of a token's entry that depends on what the entry holds, made
// under one hold of the cache's lock: another process may have saved
// another PIN under the serial since the caller last read it, and that one
// is kept or dealt with as the kind says.  Its PINs are wiped with it.
struct PinChange {
    enum class Kind {
        RemoveIfHolds,     // the token refused `pin`: the entry goes while it holds `pin`
        ReplaceIfHolds,    // a PIN change: `pin` becomes `newPin`
        RemoveUnlessHolds, // the token was given `pin` anew: any other entry goes
    };
    PinChange(Kind kind, std::string_view pin, std::string_view newPin = {});
    PinChange(const PinChange&) = default;
    PinChange& operator=(const PinChange&) = default;
    ~PinChange();

    // Whether the change alters an entry that holds `held`.
    bool alters(std::string_view held) const;
    // The entry after the change (none: no entry).
    void applyTo(boost::optional<std::string>& entry) const;

    Kind kind;
    std::string pin;
    std::string newPin;
};

class PinCacheBase : private boost::noncopyable {
public:
    virtual ~PinCacheBase() = default;

    // Each operation waits for other processes at most what `budget` allows
    // and books its waits there.  A lock not had in that time throws
    // CantLockException: nothing was read or changed, and the caller may try
    // again.
    virtual void save(const std::string& serial, const std::string& pin, WaitBudget& budget) = 0;
    virtual boost::optional<std::string> load(const std::string& serial, WaitBudget& budget) = 0;
    virtual bool remove(const std::string& serial, WaitBudget& budget) = 0;
    // Applies the change to the entry for serial, under one hold of the
    // lock; whether it altered the entry.
    virtual bool change(const std::string& serial, const PinChange& change, WaitBudget& budget) = 0;

    // The same, each with a budget of a whole call's waiting of its own.
    void save(const std::string& serial, const std::string& pin);
    boost::optional<std::string> load(const std::string& serial);
    bool remove(const std::string& serial);
    bool change(const std::string& serial, const PinChange& change);
};

// The file "pcache" in a folder: an XML archive of the masked PINs.  Each
// operation is a read-modify-write under a lock that spans processes.
class PinCache : public PinCacheBase {
public:
    // folder: an absolute path (anything else throws BadParamsException);
    // name: the semaphore's name without the leading "/" and the ABI's
    // suffix (see NamedMutex).  Whatever stands at the semaphore's place,
    // the cache is made; one that is not this user's own is not used.
    PinCache(const std::string& folder, const std::string& name);

    // The file is read only when it is a regular file (never through a
    // link) of at most pinCacheSettings::kMaxFileSize bytes.  A missing
    // file, and anything else at its place that is not a whole cache file
    // (a link, a pipe, a device, a bigger file, a file cut short or damaged),
    // holds no PINs: load finds nothing, remove returns false and save
    // replaces it with a whole file (mode 0600), or throws
    // CannotSavePinInCacheException where it cannot (a folder).
    //
    // A file of another format version throws InternalErrorException from
    // every operation and is left as it is.  A file that cannot be read (an
    // I/O error, no permission) makes load find nothing and save, remove
    // and change throw CannotSavePinInCacheException.  A lock that cannot be
    // had in time (see Lock) throws CantLockException from every operation.
    // Nothing thrown names a path.
    using PinCacheBase::change;
    using PinCacheBase::load;
    using PinCacheBase::remove;
    using PinCacheBase::save;
    void save(const std::string& serial, const std::string& pin, WaitBudget& budget) override;
    boost::optional<std::string> load(const std::string& serial, WaitBudget& budget) override;
    bool remove(const std::string& serial, WaitBudget& budget) override;
    // Throws as save does.
    bool change(const std::string& serial, const PinChange& change, WaitBudget& budget) override;

    const std::string& path() const { return m_path; }

    // The cache's lock, held for its lifetime: the lock file "pcache.lock"
    // next to the cache (flock, dropped by the kernel when its holder dies;
    // created 0600, never opened through a link; the folder itself is
    // locked where it cannot be used), then the named semaphore when it is
    // this user's own (see NamedMutex).  Both flocks are taken in turn
    // (lockInTurn): a process that had to wait gets the lock before one
    // that let it go takes it again.  Waits at most
    // pinCacheSettings::kFileLockWaitMs for the lock file, and as long for
    // the semaphore's flock, each wait no longer than what the call's budget
    // allows, and then throws CantLockException; a lock file that cannot be
    // opened throws CannotSavePinInCacheException.
    class Lock : private boost::noncopyable {
    public:
        Lock(PinCache& cache, WaitBudget& budget);
        ~Lock();

    private:
        PinCache& m_cache;
        int m_fd;
    };

private:
    // Fills pins (empty) with what the file holds, unmasked; false when the
    // file cannot be read, with the error number in error.
    bool read(PinMap& pins, int& error) const;
    // Masks pins in place and replaces the file with them.
    void write(PinMap& pins) const;
    // One read, change and write of the file under one hold of the lock:
    // change(pins) alters the file's PINs and says whether it changed any,
    // and only then is the file written.  Throws as save does.
    template <typename Change>
    bool rewrite(const Change& change, WaitBudget& budget);

    std::string m_folder;
    std::string m_path;
    NamedMutex m_mutex;
};

// Used when the file cache cannot be set up: keeps nothing.
class EmptyPinCache : public PinCacheBase {
public:
    using PinCacheBase::change;
    using PinCacheBase::load;
    using PinCacheBase::remove;
    using PinCacheBase::save;
    // Throws CannotSavePinInCacheException.
    void save(const std::string& serial, const std::string& pin, WaitBudget& budget) override;
    boost::optional<std::string> load(const std::string& serial, WaitBudget& budget) override;
    bool remove(const std::string& serial, WaitBudget& budget) override;
    bool change(const std::string& serial, const PinChange& change, WaitBudget& budget) override;
};

// The hook every file name passes through before a file is opened; it
// converts nothing on this platform.
std::string utf8Support(std::string path);

#endif // PKI_PIN_CACHE_H
