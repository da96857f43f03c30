#include "pki/PinCache.h"

#include "pki/Exception.h"
#include "pki/PinCacheSettings.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

[[noreturn]] void throwCannotSave(const char* what, int error)
{
    const std::string comment = std::string(what) + ": " + std::strerror(error);
    BOOST_THROW_EXCEPTION(CannotSavePinInCacheException() << ErrorComment(comment));
}

// The whole file, or false when it does not exist.
bool readFile(const std::string& path, std::string& content)
{
    const int fd = openRetrying(path, O_RDONLY);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        throw boost::archive::archive_exception(
            boost::archive::archive_exception::input_stream_error, path.c_str());
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            throw boost::archive::archive_exception(
                boost::archive::archive_exception::input_stream_error, path.c_str());
        }
    }
    ::close(fd);
    return true;
}

bool writeAll(int fd, const std::string& content)
{
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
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

PinCache::Lock::Lock(PinCache& cache) : m_cache(cache), m_fd(-1)
{
    // Opening for reading is enough for flock.  Where the lock file can be
    // neither opened nor created, the folder itself is locked.
    m_fd = openRetrying(utf8Support(cache.m_folder + "/" + pinCacheSettings::kLockFileName),
                        O_RDONLY | O_CREAT, 0644);
    if (m_fd < 0)
        m_fd = openRetrying(utf8Support(cache.m_folder), O_RDONLY | O_DIRECTORY);
    if (m_fd < 0)
        throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(errno));
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int error = errno;
            ::close(m_fd);
            throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(error));
        }
    }
    try {
        // Holding the file lock, nobody alive holds the semaphore for long:
        // a long wait means its holder died inside an operation.
        m_cache.m_mutex.lock(pinCacheSettings::kTakeOverAfterMs);
    } catch (...) {
        ::close(m_fd);
        throw;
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

PinMap PinCache::read() const
{
    std::string content;
    if (!readFile(utf8Support(m_path), content) || content.empty())
        return PinMap();

    std::istringstream stream(content);
    boost::archive::xml_iarchive archive(stream, 0);
    int version = 0;
    archive >> boost::serialization::make_nvp("kVersion", version);
    if (version != pinCacheSettings::kVersion)
        BOOST_THROW_EXCEPTION(InternalErrorException()
                              << ErrorComment("Unsupported version of cache file"));
    PinMap stored;
    archive >> boost::serialization::make_nvp("pins", stored);

    PinMap pins;
    for (auto& entry : stored) {
        if (entry.first.empty())
            continue; // cannot be unmasked; never written by this system
        addMask(entry.first, entry.second);
        pins.emplace(entry.first, std::move(entry.second));
    }
    return pins;
}

void PinCache::write(PinMap pins) const
{
    for (auto& entry : pins)
        addMask(entry.first, entry.second);
    std::ostringstream stream;
    {
        boost::archive::xml_oarchive archive(stream, 0);
        const int version = pinCacheSettings::kVersion;
        archive << boost::serialization::make_nvp("kVersion", version);
        archive << boost::serialization::make_nvp("pins", pins);
    }
    const std::string content = stream.str();

    // A new file beside the cache, then renamed over it: the cache is either
    // the old one or the new one, whatever happens in between.
    const std::string temp = utf8Support(m_folder + "/" + pinCacheSettings::kTempFileName);
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
        throwCannotSave("Cannot remove old temporary file", errno);
    const int fd = openRetrying(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0)
        throwCannotSave("Cannot create temporary file", errno);
    if (!writeAll(fd, content) || !syncRetrying(fd)) {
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

void PinCache::save(const std::string& serial, const std::string& pin)
{
    if (serial.empty())
        BOOST_THROW_EXCEPTION(CannotSavePinInCacheException()
                              << ErrorComment("Empty serial number"));
    Lock lock(*this);
    PinMap pins = read();
    pins[serial] = pin;
    write(std::move(pins));
}

boost::optional<std::string> PinCache::load(const std::string& serial)
{
    if (serial.empty())
        return boost::none;
    Lock lock(*this);
    const PinMap pins = read();
    const auto it = pins.find(serial);
    if (it == pins.end())
        return boost::none;
    return it->second;
}

bool PinCache::remove(const std::string& serial)
{
    if (serial.empty())
        return false;
    Lock lock(*this);
    PinMap pins = read();
    if (pins.erase(serial) == 0)
        return false;
    write(std::move(pins));
    return true;
}

void EmptyPinCache::save(const std::string&, const std::string&)
{
    BOOST_THROW_EXCEPTION(CannotSavePinInCacheException());
}

boost::optional<std::string> EmptyPinCache::load(const std::string&)
{
    return boost::none;
}

bool EmptyPinCache::remove(const std::string&)
{
    return false;
}
