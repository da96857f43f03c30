/*
 * Tests a PinCache that keeps PINs keyed by serial in the file "pcache" inside an absolute folder,
 * and an EmptyPinCache that keeps nothing. Each test builds a cache over the fixture's folder and
 * semaphore and checks the file through the fixture's helpers: writeRaw writes a file without the
 * cache, readRaw reads one back, fileText gives its raw text and boostText gives what Boost's own
 * writer makes of a map. The tests cover creating the file and its mode, replacing and removing
 * entries, stored PINs not appearing as plain text, and the exact Boost XML archive text. They
 * also check that damaged, cut or oversized files read as empty and are replaced by the next save,
 * while a file of another format version is refused with an error. Failed saves must throw with
 * error code 90.
 */
#include "PinCacheFixture.h"

#include "pki/Exception.h"

#include <boost/archive/basic_archive.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

using PinCacheFile = PinCacheFixture;

// Only save creates the file: load and remove on a missing file return nothing and leave it
// missing, and path() is the folder plus "/pcache".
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
    // With the umask at 0, nothing masks the modes the cache creates its files with, so the 077
    // check below sees those modes directly. The old mask is put back right after the save so
    // later tests run under it.
    const mode_t old = umask(0);
    PinCache cache(m_folder, m_semaphore);
    cache.save("0000012345", "1234");
    umask(old);
    // Both the data file and pcache.lock are checked; st_mode & 077 keeps the group and other
    // permission bits, which must all be 0.
    for (const std::string& file : {path(), m_folder + "/pcache.lock"}) {
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 077, 0u) << file;
    }
}

TEST_F(PinCacheFile, SaveReplacesAndRemoveErases)
{
    PinCache cache(m_folder, m_semaphore);
    cache.save("0000000001", "1111");
    cache.save("0000000002", "2222");
    // Saving a serial that is already stored replaces its PIN rather than adding a second entry,
    // so the map still has two entries.
    cache.save("0000000001", "9999");
    EXPECT_EQ(readRaw(), (PinMap{{"0000000001", "9999"}, {"0000000002", "2222"}}));

    // The raw text is compared, not the decoded map, so any rewrite of the file is caught even if
    // it would hold the same entries.
    const std::string before = fileText();
    EXPECT_FALSE(cache.remove("0000000003"));
    EXPECT_EQ(fileText(), before) << "an unknown serial leaves the file as it was";

    EXPECT_TRUE(cache.remove("0000000001"));
    EXPECT_FALSE(cache.load("0000000001"));
    EXPECT_EQ(cache.load("0000000002"), std::string("2222"));
}

TEST_F(PinCacheFile, PinsAreStoredMaskedAndAnyBytesRoundTrip)
{
    // everyByte holds the 256 values 0 to 255 in order, including NUL and bytes that XML text
    // cannot carry as they are.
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
    // The plain PIN must not appear in the file's text, yet readRaw gets serial "7"'s PIN back
    // exactly, so readRaw undoes whatever form the cache stores PINs in.
    EXPECT_EQ(fileText().find("PlainPinText"), std::string::npos);
    EXPECT_EQ(readRaw().at("7"), cases[1].pin);
}

TEST_F(PinCacheFile, WrittenAsABoostXmlArchiveOfThisBoostRelease)
{
    PinCache cache(m_folder, m_semaphore);
    cache.save("0000012345", "1234");
    const std::string text = fileText();
    // The expected version comes from the linked Boost, so the header follows whichever Boost
    // release the test is built with.
    const std::string header = "signature=\"serialization::archive\" version=\"" +
                               std::to_string(boost::archive::BOOST_ARCHIVE_VERSION()) + "\"";
    EXPECT_NE(text.find(header), std::string::npos) << text;
    EXPECT_NE(text.find("<kVersion>1</kVersion>"), std::string::npos) << text;
    EXPECT_NE(text.find("<first>0000012345</first>"), std::string::npos) << text;
}

TEST_F(PinCacheFile, HandWrittenFileIsRead)
{
    // The file is written without PinCache, so load must read a file that no cache wrote.
    writeRaw({{"0000000001", "1111"}, {"0000000002", "2222"}});
    PinCache cache(m_folder, m_semaphore);
    EXPECT_EQ(cache.load("0000000002"), std::string("2222"));
}

TEST_F(PinCacheFile, EntryWithAnEmptySerialIsSkipped)
{
    // The third argument adds entries as given, with format version 1 stated explicitly. The
    // empty-serial entry is dropped when read and is not written back by the save below.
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
        // An empty serial is refused with CannotSavePinInCacheException, and remove with an empty
        // serial simply returns false.
        cache.save("", "1234");
        ADD_FAILURE() << "saved under an empty serial";
    } catch (const CannotSavePinInCacheException&) {
    }
    EXPECT_FALSE(cache.remove(""));
}

TEST_F(PinCacheFile, OtherFormatVersionIsRefused)
{
    // Format version 2 makes each of load, save and remove throw InternalErrorException with the
    // comment checked below, unlike damaged files, which read as empty.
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

namespace {

// text with its first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // The EXPECT makes a missing `from` a test failure rather than a silent no-op; the text is
    // then returned unchanged.
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

TEST_F(PinCacheFile, DamagedFileHoldsNoPinsAndTheNextSaveReplacesIt)
{
    // Stored as it is, so that the text holds the escapes.
    writeRaw({}, 1, {{"0000000001", "1<&>'\"1"}});
    const std::string good = fileText();
    const std::string rootEnd = "</boost_serialization>";
    // Rows: a file that is not what a save writes.
    const struct {
        const char* what;
        std::string text;
    } rows[] = {
        {"an end tag longer than its element's", replaced(good, "</count>", "</count_of_things>")},
        {"an end tag of a megabyte", replaced(good, "</count>", "</count" + std::string(1000000, 'x') + ">")},
        {"not XML", "not xml at all"},
        {"control bytes", "\x01\x02\x03"},
        {"a root left open", "<?xml version=\"1.0\"?>\n<boost_serialization>"},
        {"cut inside the root's end tag", good.substr(0, good.rfind(rootEnd) + rootEnd.size() - 3)},
        {"cut before the root's end tag", good.substr(0, good.rfind(rootEnd))},
        {"an end tag of another element", replaced(good, "</first>", "</second>")},
        {"more entries counted than held", replaced(good, "<count>1</count>", "<count>2</count>")},
        {"fewer entries counted than held", replaced(good, "<count>1</count>", "<count>0</count>")},
        {"a count beyond 64 bits", replaced(good, "<count>1</count>", "<count>99999999999999999999</count>")},
        {"an entry without its PIN", replaced(good, "<second>", "<secnd>")},
        {"an escape the writer never writes", replaced(good, "&amp;", "&#38;")},
        {"an escape left open", replaced(good, "&amp;", "&amp")},
        {"another signature", replaced(good, "serialization::archive", "serialization::other")},
        {"no archive version", replaced(good, "archive\" version=", "archive\" versio=")},
        {"a NUL inside a tag", replaced(good, "<kVersion>", std::string("<kVer\0sion>", 11))},
        {"a version that is no number", replaced(good, "<kVersion>1<", "<kVersion>one<")},
    };
    // Each row is written fresh with trunc and read by a new cache. Any exception is a failure: a
    // damaged file must read as holding no pins, remove must leave its text untouched, and the
    // save must replace it with a file holding only the new entry.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << row.text;
        try {
            PinCache cache(m_folder, m_semaphore);
            EXPECT_FALSE(cache.load("0000000001"));
            EXPECT_FALSE(cache.remove("0000000001"));
            EXPECT_EQ(fileText(), row.text) << "nothing to remove: the file stays";
            cache.save("0000000002", "2222");
            EXPECT_EQ(readRaw(), (PinMap{{"0000000002", "2222"}}));
            EXPECT_EQ(cache.load("0000000002"), std::string("2222"));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

TEST_F(PinCacheFile, EveryCutOfAWholeFileHoldsNoPins)
{
    writeRaw({{"0000000001", "1<&>'\"1"}, {"0000000002", "2222"}});
    const std::string good = fileText();
    const std::string rootEnd = "</boost_serialization>";
    // whole is the offset just past the root's end tag, which is 22 characters long: if the tag
    // starts at 300, whole is 322. Prefixes shorter than 322 must read as empty, and longer ones,
    // which add only what follows the root, must read the PIN.
    const std::size_t whole = good.rfind(rootEnd) + rootEnd.size();
    // If rfind found nothing, npos + 22 wraps around to 21, which is not greater than 22, so this
    // assert also proves the tag was found.
    ASSERT_GT(whole, rootEnd.size());
    PinCache cache(m_folder, m_semaphore);
    // Sizes run from 0 through the full length inclusive, so the empty file and the whole text are
    // both among the cuts. One cache is reused, and the expected results differ by size, so each
    // load must read the file again.
    for (std::size_t size = 0; size <= good.size(); ++size) {
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << good.substr(0, size);
        try {
            const boost::optional<std::string> pin = cache.load("0000000002");
            if (size < whole)
                EXPECT_FALSE(pin) << "cut after " << size << " bytes";
            else
                EXPECT_EQ(pin, std::string("2222")) << "cut after " << size << " bytes";
        } catch (const std::exception& e) {
            ADD_FAILURE() << "cut after " << size << " bytes: " << e.what();
        }
    }
}

TEST_F(PinCacheFile, FileBeyondTheSizeLimitHoldsNoPins)
{
    // Whatever follows the root element is not looked at: padding makes a
    // whole file of any size.
    writeRaw({{"0000000001", "1111"}});
    const std::string good = fileText();
    // A file of exactly kMaxFileSize bytes still reads; one byte more reads as empty and is
    // replaced by the next save.
    const std::size_t limit = static_cast<std::size_t>(pinCacheSettings::kMaxFileSize);
    ASSERT_LT(good.size(), limit);
    PinCache cache(m_folder, m_semaphore);
    for (const std::size_t size : {limit, limit + 1}) {
        SCOPED_TRACE(size);
        std::ofstream(path(), std::ios::binary | std::ios::trunc)
            << good << std::string(size - good.size(), ' ');
        if (size <= limit) {
            EXPECT_EQ(cache.load("0000000001"), std::string("1111"));
        } else {
            EXPECT_FALSE(cache.load("0000000001"));
            EXPECT_FALSE(cache.remove("0000000001"));
            cache.save("0000000002", "2222");
            EXPECT_EQ(readRaw(), (PinMap{{"0000000002", "2222"}}));
        }
    }
}

TEST_F(PinCacheFile, WrittenByteForByteAsBoostsOwnWriterWritesIt)
{
    // Rows: one entry; the characters the writer escapes and an empty PIN;
    // every byte; a text of some kilobytes.
    std::string everyByte;
    for (int b = 0; b < 256; ++b)
        everyByte += static_cast<char>(b);
    PinMap many;
    // Serials are "00000001" followed by 10 to 73, so i = 0 gives "0000000110" and i = 63 gives
    // "0000000173"; each PIN also carries the escaped characters.
    for (int i = 0; i < 64; ++i)
        many["00000001" + std::to_string(10 + i)] = "PIN number " + std::to_string(i) + ", <&>'\"";
    const PinMap rows[] = {
        {{"0000012345", "1234"}},
        {{"0000000001", "1<&>'\"1"}, {"0000000002", ""}, {"7", "PIN"}},
        {{"0000000099", everyByte}},
        many,
    };
    for (const PinMap& pins : rows) {
        // &pins - rows is the row's index, 0 to 3, shown in the failure trace.
        SCOPED_TRACE(&pins - rows);
        // The previous row's file is deleted first; ENOENT is accepted for the first row, when no
        // file exists yet.
        ASSERT_TRUE(std::remove(path().c_str()) == 0 || errno == ENOENT);
        PinCache cache(m_folder, m_semaphore);
        for (const auto& entry : pins)
            cache.save(entry.first, entry.second);
        // The cache must write exactly the bytes that Boost's own XML writer produces for the same
        // map, not just an equivalent document.
        EXPECT_EQ(fileText(), boostText(pins));
    }
}

TEST_F(PinCacheFile, FilesOfOtherBoostReleasesAreRead)
{
    writeRaw({{"0000000001", "1111"}});
    const std::string good = fileText();
    const std::string current =
        "archive\" version=\"" + std::to_string(boost::archive::BOOST_ARCHIVE_VERSION()) + "\"";
    // Rows: the archive version in the root element, which Boost's own
    // reader does not hold against a file either.
    for (const unsigned version : {13u, 17u, 99u}) {
        SCOPED_TRACE(version);
        // Only the archive version in the root changes; versions below, at and above the current
        // one must all still load.
        std::ofstream(path(), std::ios::binary | std::ios::trunc)
            << replaced(good, current, "archive\" version=\"" + std::to_string(version) + "\"");
        PinCache cache(m_folder, m_semaphore);
        EXPECT_EQ(cache.load("0000000001"), std::string("1111"));
    }
}

TEST_F(PinCacheFile, SpacingAndAttributeOrderDoNotMatter)
{
    writeRaw({{"0000000001", " 1 1 "}});
    std::string text = fileText();
    // The edits add CR LF and a tab, swap the root's attributes, add spaces around "=" and inside
    // end tags, and put text after the root. The PIN's own spaces must still come back unchanged.
    text = replaced(text, "<boost_serialization signature=\"serialization::archive\" version=",
                    "\r\n <boost_serialization\tversion =");
    text = replaced(text, ">\n<kVersion>", " signature= \"serialization::archive\" >\n\n<kVersion>");
    text = replaced(text, "</kVersion>", "</kVersion \n>");
    text = replaced(text, "<count>1</count>", "<count>1 </count >");
    text = replaced(text, "</boost_serialization>", " </boost_serialization>anything after the end");
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << text;
    PinCache cache(m_folder, m_semaphore);
    EXPECT_EQ(cache.load("0000000001"), std::string(" 1 1 ")) << text;
}

TEST_F(PinCacheFile, ARepeatedSerialKeepsItsFirstPin)
{
    writeRaw({{"0000000001", "1111"}, {"0000000002", "2222"}});
    // The second entry is given the first one's serial, so the file holds 0000000001 twice and
    // load must return the PIN stored first.
    const std::string text =
        replaced(fileText(), "<first>0000000002</first>", "<first>0000000001</first>");
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << text;
    PinCache cache(m_folder, m_semaphore);
    EXPECT_EQ(cache.load("0000000001"), std::string("1111"));
}

TEST_F(PinCacheFile, FolderAtThePlaceOfTheFileFailsSavesWithACodeAndNoPath)
{
    // With a folder where the file belongs, reads find no pins, and save throws code 90 with
    // diagnostics that must not contain the folder's path.
    ASSERT_EQ(mkdir(path().c_str(), 0700), 0);
    PinCache cache(m_folder, m_semaphore);
    EXPECT_FALSE(cache.load("0000000001"));
    EXPECT_FALSE(cache.remove("0000000001"));
    try {
        cache.save("0000000001", "1111");
        ADD_FAILURE() << "saved over a folder";
    } catch (const CannotSavePinInCacheException& e) {
        EXPECT_EQ(e.errorCode(), 90);
        EXPECT_EQ(boost::diagnostic_information(e).find(m_folder), std::string::npos)
            << boost::diagnostic_information(e);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
}

TEST_F(PinCacheFile, SaveThatCannotWriteThrowsAndKeepsTheOldFile)
{
    PinCache cache(m_folder, m_semaphore);
    cache.save("0000000001", "1111");
    // Something in the way of the temporary file.
    ASSERT_EQ(mkdir((m_folder + "/pcache.tmp").c_str(), 0700), 0);
    // A folder stands at the temporary file's place and is not empty either.
    ASSERT_EQ(mkdir((m_folder + "/pcache.tmp/x").c_str(), 0700), 0);
    try {
        cache.save("0000000002", "2222");
        ADD_FAILURE() << "save reported success";
    } catch (const CannotSavePinInCacheException& e) {
        EXPECT_EQ(e.errorCode(), 90);
    }
    // After the failed save the file still holds only its earlier entry, and the unsaved PIN
    // cannot be loaded.
    EXPECT_EQ(readRaw(), (PinMap{{"0000000001", "1111"}}));
    EXPECT_FALSE(cache.load("0000000002"));
}

TEST_F(PinCacheFile, FolderMustBeAbsolute)
{
    // An empty, relative or "." folder is refused with BadParamsException when the cache is
    // constructed.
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
    // Every save throws code 90 with the fixed message, and load and remove find nothing.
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
