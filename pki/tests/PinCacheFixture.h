// A PIN cache in a fresh temporary folder with a semaphore of its own, and
// direct access to the file as stored.
#ifndef PKI_TESTS_PIN_CACHE_FIXTURE_H
#define PKI_TESTS_PIN_CACHE_FIXTURE_H

#include "pki/Exception.h"
#include "pki/NamedMutex.h"
#include "pki/OwnShmFile.h"
#include "pki/PinCache.h"
#include "pki/PinCacheSettings.h"

#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/optional/optional_io.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <semaphore.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

class PinCacheFixture : public testing::Test {
protected:
    void SetUp() override
    {
        m_folder = newFolder();
        static int counter = 0;
        m_semaphore = "zvpki-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    }

    void TearDown() override
    {
        sem_unlink(semaphoreName().c_str());
        for (const std::string& folder : m_folders)
            std::system(("rm -rf '" + folder + "'").c_str());
    }

    // A fresh temporary folder, removed when the test ends.
    std::string newFolder()
    {
        char pattern[] = "/tmp/pki-pcache-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            ADD_FAILURE() << "cannot make a temporary folder";
            return "/nonexistent";
        }
        m_folders.push_back(pattern);
        return pattern;
    }

    std::string path() const { return m_folder + "/pcache"; }

    // The cache's semaphore, and its file in /dev/shm, as the cache names
    // them.
    std::string semaphoreName() const { return NamedMutex::semaphoreName(m_semaphore); }
    std::string semaphoreFile() const { return ownShmFile::path(NamedMutex::fileName(m_semaphore)); }

    // Makes the cache's semaphore anew, as an older release or another
    // user does: with mode (under a umask of 0), counting value.
    bool makeSemaphore(mode_t mode, unsigned value = 1) const
    {
        sem_unlink(semaphoreName().c_str());
        const mode_t old = umask(0);
        sem_t* s = sem_open(semaphoreName().c_str(), O_CREAT | O_EXCL, mode, value);
        umask(old);
        if (s == SEM_FAILED)
            return false;
        sem_close(s);
        return true;
    }

    // Stored form: each value combined with its serial and the mask.
    static std::string masked(const std::string& serial, std::string value)
    {
        for (std::size_t i = 0; i < value.size(); ++i)
            value[i] = static_cast<char>(value[i] ^ serial[i % serial.size()] ^
                                         pinCacheSettings::kMask[i % 32]);
        return value;
    }

    // The text of a cache file as Boost's own writer makes it (plain PINs
    // are masked here).
    static std::string boostText(const PinMap& plain, int version = 1,
                                 const PinMap& storedAsIs = {})
    {
        PinMap stored = storedAsIs;
        for (const auto& entry : plain)
            stored[entry.first] = masked(entry.first, entry.second);
        std::ostringstream text;
        {
            boost::archive::xml_oarchive archive(text, 0);
            archive << boost::serialization::make_nvp("kVersion", version);
            archive << boost::serialization::make_nvp("pins", stored);
        }
        return text.str();
    }

    // Writes a cache file by hand (plain PINs are masked here).
    void writeRaw(const PinMap& plain, int version = 1, const PinMap& storedAsIs = {}) const
    {
        std::ofstream(path(), std::ios::binary | std::ios::trunc)
            << boostText(plain, version, storedAsIs);
    }

    // Reads the cache file by hand and unmasks it.
    PinMap readRaw() const
    {
        std::ifstream file(path(), std::ios::binary);
        boost::archive::xml_iarchive archive(file, 0);
        int version = 0;
        archive >> boost::serialization::make_nvp("kVersion", version);
        EXPECT_EQ(version, 1);
        PinMap stored;
        archive >> boost::serialization::make_nvp("pins", stored);
        PinMap plain;
        for (const auto& entry : stored)
            plain[entry.first] = masked(entry.first, entry.second);
        return plain;
    }

    // For a child process: 0 when the cache in folder answers a load of
    // 0000000001, a save and a removal as `expected` says ("none 90 90": no
    // PIN, and both changes fail with the cache's code; "101 101 101": each
    // says "try again", as while another process holds the lock for longer
    // than a call waits), naming no path; otherwise 1, with the answers on
    // the standard error stream.
    static int answersEach(const std::string& folder, const std::string& semaphore, const std::string& expected)
    {
        PinCache cache(folder, semaphore);
        std::string answers;
        for (int op = 0; op < 3; ++op) {
            std::string answer;
            try {
                if (op == 0)
                    answer = cache.load("0000000001").value_or("none");
                else if (op == 1)
                    cache.save("0000000002", "2222"), answer = "saved";
                else
                    answer = cache.remove("0000000001") ? "removed" : "absent";
            } catch (const Exception& e) {
                answer = std::to_string(e.errorCode());
                if (boost::diagnostic_information(e).find(folder) != std::string::npos)
                    answer += "(path)";
            } catch (const std::exception& e) {
                answer = e.what();
            }
            answers += (op == 0 ? "" : " ") + answer;
        }
        if (answers == expected)
            return 0;
        std::fprintf(stderr, "answers: %s\n", answers.c_str());
        return 1;
    }

    std::string fileText() const { return fileText(path()); }
    static std::string fileText(const std::string& file)
    {
        std::ifstream stream(file, std::ios::binary);
        std::ostringstream text;
        text << stream.rdbuf();
        return text.str();
    }

    std::string m_folder;
    std::string m_semaphore;

private:
    std::vector<std::string> m_folders;
};

#endif // PKI_TESTS_PIN_CACHE_FIXTURE_H
