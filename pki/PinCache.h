// The PIN cache: PINs remembered by token serial number, one per process.
#ifndef PKI_PIN_CACHE_H
#define PKI_PIN_CACHE_H

#include "pki/NamedMutex.h"

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include <map>
#include <string>

class PinCacheBase : private boost::noncopyable {
public:
    virtual ~PinCacheBase() = default;
    virtual void save(const std::string& serial, const std::string& pin) = 0;
    virtual boost::optional<std::string> load(const std::string& serial) = 0;
    virtual bool remove(const std::string& serial) = 0;
};

// Token serial number -> PIN.
using PinMap = std::map<std::string, std::string>;

// The file "pcache" in a folder: an XML archive of the masked PINs.  Each
// operation is a read-modify-write under a lock that spans processes.
class PinCache : public PinCacheBase {
public:
    // folder: an absolute path (anything else throws BadParamsException);
    // name: the semaphore's name without the leading "/".
    PinCache(const std::string& folder, const std::string& name);

    // A missing file holds no PINs; save creates it (mode 0600).  Save
    // replaces the file as a whole and throws CannotSavePinInCacheException
    // when it cannot.  A file of another format version throws
    // InternalErrorException; a malformed one Boost's archive exception.
    void save(const std::string& serial, const std::string& pin) override;
    boost::optional<std::string> load(const std::string& serial) override;
    bool remove(const std::string& serial) override;

    const std::string& path() const { return m_path; }

    // The cache's lock, held for its lifetime: the lock file next to the
    // cache (flock, dropped by the kernel when its holder dies), then the
    // named semaphore.
    class Lock : private boost::noncopyable {
    public:
        explicit Lock(PinCache& cache);
        ~Lock();

    private:
        PinCache& m_cache;
        int m_fd;
    };

private:
    PinMap read() const;
    void write(PinMap pins) const;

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
};

// The hook every file name passes through before a file is opened; it
// converts nothing on this platform.
std::string utf8Support(std::string path);

#endif // PKI_PIN_CACHE_H
