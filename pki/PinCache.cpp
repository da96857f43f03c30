#include "pki/PinCache.h"

#include "pki/Exception.h"
#include "pki/FileLock.h"
#include "pki/PinCacheSettings.h"
#include "pki/Secret.h"
#include "pki/WaitBudget.h"

#include <boost/archive/archive_exception.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using pinCacheFile::WipeValues;

namespace {

// Combines a value with its serial number and the mask; applying it twice
// gives the value back.  serial is never empty.
void addMask(const std::string& serial, std::string& value)
{
    const std::size_t maskSize = sizeof pinCacheSettings::kMask;
    for (std::size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<char>(value[i] ^ serial[i % serial.size()] ^
                                     pinCacheSettings::kMask[i % maskSize]);
}

int openRetrying(const std::string& path, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The comment says what failed and why; it never names a path.
[[noreturn]] void throwCannotSave(const char* what, int error)
{
    const std::string comment = std::string(what) + ": " + std::strerror(error);
    BOOST_THROW_EXCEPTION(CannotSavePinInCacheException() << ErrorComment(comment));
}

// A lock that another process held for longer than the call may wait: the
// caller may try again.
[[noreturn]] void throwCannotLock(const char* what, int error)
{
    const std::string comment = std::string(what) + ": " + std::strerror(error);
    BOOST_THROW_EXCEPTION(CantLockException() << ErrorComment(comment));
}

bool isRegularFile(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

enum class FileRead {
    absent,     // no file
    text,       // its text, whole
    notACache,  // a link, a pipe, a device, a folder, or a file too big
    unreadable, // an error (in errno)
};

// The text of the file at path, read without following a link and without
// waiting for a writer, only from a regular file of at most kMaxFileSize.
FileRead readCacheFile(const std::string& path, pinCacheFile::Text& text)
{
    const int fd = openRetrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        switch (errno) {
        case ENOENT:
            return FileRead::absent;
        case ELOOP:     // a link
        case ENXIO:     // a socket
        case EOVERFLOW: // beyond this build's file offsets
            return FileRead::notACache;
        default:
            return FileRead::unreadable;
        }
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return error == EOVERFLOW ? FileRead::notACache : FileRead::unreadable;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > pinCacheSettings::kMaxFileSize) {
        ::close(fd);
        return FileRead::notACache;
    }
    // One byte more than the file holds tells a file that grew while read.
    const std::size_t room = static_cast<std::size_t>(st.st_size) + 1;
    text.resize(room);
    std::size_t done = 0;
    while (done < room) {
        const ssize_t n = ::read(fd, text.data() + done, room - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return FileRead::unreadable;
        }
    }
    ::close(fd);
    if (done == room)
        return FileRead::notACache; // written to while read: not this system's file
    text.resize(done);
    return FileRead::text;
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool syncRetrying(int fd)
{
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

} // namespace

std::string utf8Support(std::string path)
{
    return path;
}

namespace {

const std::string& absoluteFolder(const std::string& folder)
{
    if (folder.empty() || folder[0] != '/')
        BOOST_THROW_EXCEPTION(BadParamsException("PIN cache folder must be an absolute path"));
    return folder;
}

} // namespace

PinCache::PinCache(const std::string& folder, const std::string& name)
    : m_folder(absoluteFolder(folder)),
      m_path(folder + "/" + pinCacheSettings::kFileName),
      m_mutex(name)
{
}

PinCache::Lock::Lock(PinCache& cache, WaitBudget& budget) : m_cache(cache), m_fd(-1)
{
    // Opening for reading is enough for flock.  Where no regular lock file
    // can be opened or created, the folder itself is locked.
    std::string locked = utf8Support(cache.m_folder + "/" + pinCacheSettings::kLockFileName);
    m_fd = openRetrying(locked, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (m_fd >= 0 && !isRegularFile(m_fd)) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_fd < 0) {
        locked = utf8Support(cache.m_folder);
        m_fd = openRetrying(locked, O_RDONLY | O_DIRECTORY);
    }
    if (m_fd < 0)
        throwCannotSave("Cannot open the cache's lock file", errno);
    if (!lockInTurn(m_fd, locked, pinCacheSettings::kFileLockWaitMs, budget)) {
        const int error = errno;
        ::close(m_fd);
        throwCannotLock("Cannot lock the cache's lock file", error);
    }
    // The lock file keeps out this folder's processes; the semaphore, shared
    // by all of the user's folders, those of older releases.
    bool taken = false;
    try {
        taken = m_cache.m_mutex.lock(pinCacheSettings::kFileLockWaitMs,
                                     pinCacheSettings::kTakeOverAfterMs, budget);
    } catch (const std::exception& e) {
        ::close(m_fd);
        BOOST_THROW_EXCEPTION(CannotSavePinInCacheException()
                              << ErrorComment(std::string("Cannot take the semaphore: ") + e.what()));
    }
    if (!taken) {
        const int error = errno;
        ::close(m_fd);
        throwCannotLock("Cannot lock the semaphore", error);
    }
}

PinCache::Lock::~Lock()
{
    try {
        m_cache.m_mutex.unlock();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    ::close(m_fd);
}

bool PinCache::read(PinMap& pins, int& error) const
{
    pinCacheFile::Text text;
    switch (readCacheFile(utf8Support(m_path), text)) {
    case FileRead::absent:
    case FileRead::notACache:
        return true;
    case FileRead::unreadable:
        error = errno;
        return false;
    case FileRead::text:
        break;
    }

    PinMap stored;
    const WipeValues wipeStored(stored);
    switch (pinCacheFile::parse(text.data(), text.size(), stored)) {
    case pinCacheFile::Reading::pins:
        break;
    case pinCacheFile::Reading::malformed:
        return true; // an empty file too: holds no PINs
    case pinCacheFile::Reading::otherVersion:
        BOOST_THROW_EXCEPTION(InternalErrorException()
                              << ErrorComment("Unsupported version of cache file"));
    }
    for (auto& entry : stored) {
        if (entry.first.empty())
            continue; // cannot be unmasked; never written by this system
        addMask(entry.first, entry.second);
        pins[entry.first].swap(entry.second);
    }
    return true;
}

void PinCache::write(PinMap& pins) const
{
    for (auto& entry : pins)
        addMask(entry.first, entry.second);
    pinCacheFile::Text content;
    try {
        pinCacheFile::compose(pins, content);
    } catch (const boost::archive::archive_exception& e) {
        BOOST_THROW_EXCEPTION(CannotSavePinInCacheException()
                              << ErrorComment(std::string("Cannot compose cache file: ") + e.what()));
    }

    // A new file beside the cache, then renamed over it: the cache is either
    // the old one or the new one, whatever happens in between.
    const std::string temp = utf8Support(m_folder + "/" + pinCacheSettings::kTempFileName);
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
        throwCannotSave("Cannot remove old temporary file", errno);
    const int fd = openRetrying(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0)
        throwCannotSave("Cannot create temporary file", errno);
    if (!writeAll(fd, content.data(), content.size()) || !syncRetrying(fd)) {
        const int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        throwCannotSave("Cannot write temporary file", error);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throwCannotSave("Cannot write temporary file", error);
    }
    if (::rename(temp.c_str(), utf8Support(m_path).c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throwCannotSave("Cannot replace cache file", error);
    }
    const int folder = openRetrying(utf8Support(m_folder), O_RDONLY | O_DIRECTORY);
    if (folder >= 0) {
        syncRetrying(folder); // makes the rename durable; best effort
        ::close(folder);
    }
}

template <typename Change>
bool PinCache::rewrite(const Change& change, WaitBudget& budget)
{
    Lock lock(*this, budget);
    PinMap pins;
    const WipeValues wipePins(pins);
    int error = 0;
    if (!read(pins, error))
        throwCannotSave("Cannot read cache file", error);
    if (!change(pins))
        return false;
    write(pins);
    return true;
}

void PinCache::save(const std::string& serial, const std::string& pin, WaitBudget& budget)
{
    if (serial.empty())
        BOOST_THROW_EXCEPTION(CannotSavePinInCacheException()
                              << ErrorComment("Empty serial number"));
    rewrite(
        [&](PinMap& pins) {
            std::string& stored = pins[serial];
            wipe(stored); // its buffer is given back if the new PIN does not fit
            stored.assign(pin);
            return true;
        },
        budget);
}

boost::optional<std::string> PinCache::load(const std::string& serial, WaitBudget& budget)
{
    if (serial.empty())
        return boost::none;
    PinMap pins;
    const WipeValues wipePins(pins);
    try {
        Lock lock(*this, budget);
        int error = 0;
        if (!read(pins, error))
            return boost::none;
    } catch (const CannotSavePinInCacheException&) {
        return boost::none; // no lock file can be had: a cache that cannot be read
    }
    const auto it = pins.find(serial);
    if (it == pins.end())
        return boost::none;
    return it->second;
}

bool PinCache::remove(const std::string& serial, WaitBudget& budget)
{
    if (serial.empty())
        return false;
    return rewrite(
        [&](PinMap& pins) {
            const auto it = pins.find(serial);
            if (it == pins.end())
                return false;
            wipe(it->second);
            pins.erase(it);
            return true;
        },
        budget);
}

bool PinCache::change(const std::string& serial, const PinChange& change, WaitBudget& budget)
{
    if (serial.empty())
        return false;
    return rewrite(
        [&](PinMap& pins) {
            const auto it = pins.find(serial);
            if (it == pins.end() || !change.alters(it->second))
                return false;
            wipe(it->second);
            if (change.kind == PinChange::Kind::ReplaceIfHolds)
                it->second.assign(change.newPin);
            else
                pins.erase(it);
            return true;
        },
        budget);
}

void EmptyPinCache::save(const std::string&, const std::string&, WaitBudget&)
{
    BOOST_THROW_EXCEPTION(CannotSavePinInCacheException());
}

boost::optional<std::string> EmptyPinCache::load(const std::string&, WaitBudget&)
{
    return boost::none;
}

bool EmptyPinCache::remove(const std::string&, WaitBudget&)
{
    return false;
}

bool EmptyPinCache::change(const std::string&, const PinChange&, WaitBudget&)
{
    return false;
}

PinChange::PinChange(Kind kind, std::string_view pin, std::string_view newPin)
    : kind(kind), pin(pin), newPin(newPin)
{
}

PinChange::~PinChange()
{
    wipe(pin);
    wipe(newPin);
}

bool PinChange::alters(std::string_view held) const
{
    switch (kind) {
    case Kind::RemoveIfHolds:
    case Kind::ReplaceIfHolds:
        return held == pin;
    case Kind::RemoveUnlessHolds:
        return held != pin;
    }
    return false;
}

void PinChange::applyTo(boost::optional<std::string>& entry) const
{
    if (!entry || !alters(*entry))
        return;
    wipe(*entry);
    if (kind == Kind::ReplaceIfHolds)
        entry->assign(newPin);
    else
        entry = boost::none;
}

void PinCacheBase::save(const std::string& serial, const std::string& pin)
{
    WaitBudget budget;
    save(serial, pin, budget);
}

boost::optional<std::string> PinCacheBase::load(const std::string& serial)
{
    WaitBudget budget;
    return load(serial, budget);
}

bool PinCacheBase::remove(const std::string& serial)
{
    WaitBudget budget;
    return remove(serial, budget);
}

bool PinCacheBase::change(const std::string& serial, const PinChange& change)
{
    WaitBudget budget;
    return this->change(serial, change, budget);
}
