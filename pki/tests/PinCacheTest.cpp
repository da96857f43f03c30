#include "PinCacheFixture.h"

#include "pki/Exception.h"

#include <boost/archive/basic_archive.hpp>

#include <sys/stat.h>

#include <fstream>

using PinCacheFile = PinCacheFixture;

TEST_F(PinCacheFile, MissingFileHoldsNoPinsAndSaveCreatesIt)
{
    PinCache cache(m_folder, m_semaphore);
    EXPECT_EQ(cache.path(), m_folder + "/pcache");
    EXPECT_FALSE(cache.load("0000012345"));
    EXPECT_FALSE(cache.remove("0000012345"));
    EXPECT_NE(access(path().c_str(), F_OK), 0) << "load and remove leave no file";

    cache.save("0000012345", "1234");
    EXPECT_EQ(cache.load("0000012345"), std::string("1234"));
    EXPECT_EQ(readRaw(), (PinMap{{"0000012345", "1234"}}));
}

TEST_F(PinCacheFile, EmptyFileHoldsNoPins)
{
    std::ofstream(path()).close();
    PinCache cache(m_folder, m_semaphore);
    EXPECT_FALSE(cache.load("0000012345"));
    cache.save("0000012345", "1234");
    EXPECT_EQ(readRaw(), (PinMap{{"0000012345", "1234"}}));
}

TEST_F(PinCacheFile, FileIsOwnerOnlyWhateverTheUmask)
{
    const mode_t old = umask(0);
    PinCache cache(m_folder, m_semaphore);
    cache.save("0000012345", "1234");
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(PinCacheFile, SaveReplacesAndRemoveErases)
{
    PinCache cache(m_folder, m_semaphore);
    cache.save("0000000001", "1111");
    cache.save("0000000002", "2222");
    cache.save("0000000001", "9999");
    EXPECT_EQ(readRaw(), (PinMap{{"0000000001", "9999"}, {"0000000002", "2222"}}));

    const std::string before = fileText();
    EXPECT_FALSE(cache.remove("0000000003"));
    EXPECT_EQ(fileText(), before) << "an unknown serial leaves the file as it was";

    EXPECT_TRUE(cache.remove("0000000001"));
    EXPECT_FALSE(cache.load("0000000001"));
    EXPECT_EQ(cache.load("0000000002"), std::string("2222"));
}

TEST_F(PinCacheFile, PinsAreStoredMaskedAndAnyBytesRoundTrip)
{
    std::string everyByte;
    for (int b = 0; b < 256; ++b)
        everyByte += static_cast<char>(b);
    const struct {
        std::string serial;
        std::string pin;
    } cases[] = {
        {"0000012345", "PlainPinText"},
        {"7", "a PIN longer than the serial and than the 32-byte mask: 0123456789abcdef"},
        {"0000000099", everyByte},
        {"0000000100", ""},
    };
    PinCache cache(m_folder, m_semaphore);
    for (const auto& c : cases)
        cache.save(c.serial, c.pin);
    for (const auto& c : cases)
        EXPECT_EQ(cache.load(c.serial), c.pin) << c.serial;
    EXPECT_EQ(fileText().find("PlainPinText"), std::string::npos);
    EXPECT_EQ(readRaw().at("7"), cases[1].pin);
}

TEST_F(PinCacheFile, WrittenAsABoostXmlArchiveOfThisBoostRelease)
{
    PinCache cache(m_folder, m_semaphore);
    cache.save("0000012345", "1234");
    const std::string text = fileText();
    const std::string header = "signature=\"serialization::archive\" version=\"" +
                               std::to_string(boost::archive::BOOST_ARCHIVE_VERSION()) + "\"";
    EXPECT_NE(text.find(header), std::string::npos) << text;
    EXPECT_NE(text.find("<kVersion>1</kVersion>"), std::string::npos) << text;
    EXPECT_NE(text.find("<first>0000012345</first>"), std::string::npos) << text;
}

TEST_F(PinCacheFile, HandWrittenFileIsRead)
{
    writeRaw({{"0000000001", "1111"}, {"0000000002", "2222"}});
    PinCache cache(m_folder, m_semaphore);
    EXPECT_EQ(cache.load("0000000002"), std::string("2222"));
}

TEST_F(PinCacheFile, EntryWithAnEmptySerialIsSkipped)
{
    writeRaw({{"0000000001", "1111"}}, 1, {{"", "stray"}});
    PinCache cache(m_folder, m_semaphore);
    EXPECT_EQ(cache.load("0000000001"), std::string("1111"));
    EXPECT_FALSE(cache.load(""));
    cache.save("0000000002", "2222");
    EXPECT_EQ(readRaw(), (PinMap{{"0000000001", "1111"}, {"0000000002", "2222"}}));
}

TEST_F(PinCacheFile, EmptySerialIsNeverStored)
{
    PinCache cache(m_folder, m_semaphore);
    try {
        cache.save("", "1234");
        ADD_FAILURE() << "saved under an empty serial";
    } catch (const CannotSavePinInCacheException&) {
    }
    EXPECT_FALSE(cache.remove(""));
}

TEST_F(PinCacheFile, OtherFormatVersionIsRefused)
{
    writeRaw({{"0000000001", "1111"}}, 2);
    PinCache cache(m_folder, m_semaphore);
    for (int op = 0; op < 3; ++op) {
        try {
            if (op == 0)
                cache.load("0000000001");
            else if (op == 1)
                cache.save("0000000001", "1");
            else
                cache.remove("0000000001");
            ADD_FAILURE() << "operation " << op;
        } catch (const InternalErrorException& e) {
            const std::string* comment = boost::get_error_info<ErrorComment>(e);
            ASSERT_NE(comment, nullptr);
            EXPECT_EQ(*comment, "Unsupported version of cache file");
        }
    }
}

TEST_F(PinCacheFile, MalformedFileIsAnErrorNotAnEmptyCache)
{
    const char* contents[] = {
        "not xml at all",
        "<?xml version=\"1.0\"?>\n<boost_serialization>",
        "\x01\x02\x03",
    };
    for (const char* content : contents) {
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << content;
        PinCache cache(m_folder, m_semaphore);
        EXPECT_THROW(cache.load("0000000001"), std::exception) << content;
        EXPECT_THROW(cache.save("0000000001", "1"), std::exception) << content;
        EXPECT_EQ(fileText(), content) << "a failed save leaves the file alone";
    }
}

TEST_F(PinCacheFile, SaveThatCannotWriteThrowsAndKeepsTheOldFile)
{
    PinCache cache(m_folder, m_semaphore);
    cache.save("0000000001", "1111");
    // Something in the way of the temporary file.
    ASSERT_EQ(mkdir((m_folder + "/pcache.tmp").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((m_folder + "/pcache.tmp/x").c_str(), 0700), 0);
    try {
        cache.save("0000000002", "2222");
        ADD_FAILURE() << "save reported success";
    } catch (const CannotSavePinInCacheException& e) {
        EXPECT_EQ(e.errorCode(), 90);
    }
    EXPECT_EQ(readRaw(), (PinMap{{"0000000001", "1111"}}));
    EXPECT_FALSE(cache.load("0000000002"));
}

TEST_F(PinCacheFile, FolderMustBeAbsolute)
{
    for (const char* folder : {"", "relative/dir", "."}) {
        try {
            PinCache cache(folder, m_semaphore);
            ADD_FAILURE() << "accepted \"" << folder << "\"";
        } catch (const BadParamsException&) {
        }
    }
}

TEST(EmptyPinCache, KeepsNothing)
{
    EmptyPinCache cache;
    try {
        cache.save("0000000001", "1111");
        ADD_FAILURE() << "saved";
    } catch (const CannotSavePinInCacheException& e) {
        EXPECT_EQ(e.errorCode(), 90);
        EXPECT_STREQ(e.what(), "Cannot save pin in cache");
    }
    EXPECT_FALSE(cache.load("0000000001"));
    EXPECT_FALSE(cache.remove("0000000001"));
}
