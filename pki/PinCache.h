// The PIN cache: PINs remembered by token serial number, one per process.
#ifndef PKI_PIN_CACHE_H
#define PKI_PIN_CACHE_H

#include "pki/NamedMutex.h"
#include "pki/PinCacheFile.h"

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include <string>

class PinCacheBase : private boost::noncopyable {
public:
    virtual ~PinCacheBase() = default;
    virtual void save(const std::string& serial, const std::string& pin) = 0;
    virtual boost::optional<std::string> load(const std::string& serial) = 0;
    virtual bool remove(const std::string& serial) = 0;
    // Under one hold of the cache's lock: while the entry for serial is
    // `pin`, removes it, or replaces it with `newPin`; whether it did.
    // Another process may have saved another PIN under the serial since
    // `pin` was read, and that one stays.
    virtual bool removeIfHolds(const std::string& serial, const std::string& pin) = 0;
    virtual bool replaceIfHolds(const std::string& serial, const std::string& pin,
                                const std::string& newPin) = 0;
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
    // I/O error, no permission) makes load find nothing and save and remove
    // throw CannotSavePinInCacheException, as does a lock that cannot be
    // had in time (see Lock).  Nothing thrown names a path.
    void save(const std::string& serial, const std::string& pin) override;
    boost::optional<std::string> load(const std::string& serial) override;
    bool remove(const std::string& serial) override;
    // Throw as save does.
    bool removeIfHolds(const std::string& serial, const std::string& pin) override;
    bool replaceIfHolds(const std::string& serial, const std::string& pin,
                        const std::string& newPin) override;

    const std::string& path() const { return m_path; }

    // The cache's lock, held for its lifetime: the lock file "pcache.lock"
    // next to the cache (flock, dropped by the kernel when its holder dies;
    // created 0600, never opened through a link; the folder itself is
    // locked where it cannot be used), then the named semaphore when it is
    // this user's own (see NamedMutex).  Waits at most
    // pinCacheSettings::kFileLockWaitMs for the lock file, and as long for
    // the semaphore's flock, each wait no longer than what is left of the
    // running call's WaitBudget (a call's operations together wait no
    // longer than its budget), and then throws
    // CannotSavePinInCacheException.
    class Lock : private boost::noncopyable {
    public:
        explicit Lock(PinCache& cache);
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
    bool rewrite(const Change& change);
    // removeIfHolds (no newPin) and replaceIfHolds.
    bool exchange(const std::string& serial, const std::string& pin, const std::string* newPin);

    std::string m_folder;
    std::string m_path;
    NamedMutex m_mutex;
};

// Used when the file cache cannot be set up: keeps nothing.
class EmptyPinCache : public PinCacheBase {
public:
    // Throws CannotSavePinInCacheException.
    void save(const std::string& serial, const std::string& pin) override;
    boost::optional<std::string> load(const std::string& serial) override;
    bool remove(const std::string& serial) override;
    bool removeIfHolds(const std::string& serial, const std::string& pin) override;
    bool replaceIfHolds(const std::string& serial, const std::string& pin,
                        const std::string& newPin) override;
};

// The hook every file name passes through before a file is opened; it
// converts nothing on this platform.
std::string utf8Support(std::string path);

#endif // PKI_PIN_CACHE_H
