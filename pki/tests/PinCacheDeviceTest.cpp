// Devices over the file PIN cache: a cache file that is damaged, of another
// version or gone never hides a token.
#include "SoftTokenFixture.h"

#include <boost/optional/optional_io.hpp>

#include <fstream>
#include <sstream>

using namespace pkitest;

namespace {

typedef std::vector<unsigned long> Ids;

class PinCacheDeviceTest : public SoftTokenTest {
protected:
    bool makeRegistryAtStart() const override { return false; }

    void SetUp() override
    {
        SoftTokenTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        cache_ = std::make_unique<PinCache>(folder_, locks_->semaphore());
        pinCache_ = cache_.get();
        ASSERT_NO_FATAL_FAILURE(makeRegistry());
    }

    void TearDown() override
    {
        SoftTokenTest::TearDown();
        cache_.reset();
    }

    std::string fileText() const
    {
        std::ifstream file(cache_->path(), std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    void writeFile(const std::string& text) const
    {
        std::ofstream(cache_->path(), std::ios::binary | std::ios::trunc) << text;
    }

    std::unique_ptr<PinCache> cache_;
};

TEST_F(PinCacheDeviceTest, CachedPinFromTheFile)
{
    cache_->save(serialOfSlot(0), kUserPin);
    ASSERT_EQ(registry().enumerateDevices(), (Ids{0, 2}));
    EXPECT_TRUE(registry().device(0, false)->isLoggedIn());

    // A wrong PIN in the file is removed from it.
    cache_->save(serialOfSlot(2), "00000000");
    ASSERT_EQ(registry().enumerateDevices(), (Ids{0, 2}));
    EXPECT_FALSE(registry().device(2, false)->isLoggedIn());
    EXPECT_EQ(cache_->load(serialOfSlot(2)), boost::none);
    EXPECT_EQ(cache_->load(serialOfSlot(0)), std::string(kUserPin));
}

TEST_F(PinCacheDeviceTest, UnusableFileHidesNoToken)
{
    cache_->save(serialOfSlot(0), kUserPin);
    const std::string good = fileText();
    std::string otherVersion = good;
    const std::string version = "<kVersion>1</kVersion>";
    const size_t at = otherVersion.find(version);
    ASSERT_NE(at, std::string::npos);
    otherVersion.replace(at, version.size(), "<kVersion>2</kVersion>");
    std::string longEndTag = good;
    const size_t count = longEndTag.find("</count>");
    ASSERT_NE(count, std::string::npos);
    longEndTag.replace(count, 8, "</count_of_things>");
    const std::string rootEnd = "</boost_serialization>";

    // Rows: what happened to the file since the PIN was saved, and whether a
    // save replaces it (a file of another version is kept).
    const struct {
        const char* what;
        std::string text;  // empty: the file is deleted
        bool replaced;
    } rows[] = {
        {"malformed", "<?xml this is not an archive", true},
        {"truncated", good.substr(0, good.size() / 2), true},
        {"cut inside the root's end tag", good.substr(0, good.rfind(rootEnd) + rootEnd.size() - 3), true},
        {"an end tag longer than its element's", longEndTag, true},
        {"another version", otherVersion, false},
        {"deleted", "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.text.empty())
            std::filesystem::remove(cache_->path());
        else
            writeFile(row.text);
        ASSERT_EQ(registry().enumerateDevices(), (Ids{0, 2}));
        Pkcs11DeviceBase* device = registry().device(0, false);
        EXPECT_FALSE(device->isLoggedIn());
        // The device still works as one without a cached PIN, and its PIN
        // can be saved: the file is then whole again.
        device->login(kUserPin);
        EXPECT_TRUE(device->isLoggedIn());
        try {
            if (row.replaced) {
                device->savePin();
                EXPECT_EQ(cache_->load(serialOfSlot(0)), std::string(kUserPin));
                EXPECT_TRUE(device->removePin());
            } else {
                EXPECT_THROW(device->savePin(), InternalErrorException);
                EXPECT_EQ(fileText(), row.text);
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        device->logout();
        EXPECT_FALSE(device->isLoggedIn());
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
    // A save writes a good file again.
    Pkcs11DeviceBase* device = registry().device(0, false);
    device->login(kUserPin);
    device->savePin();
    registry().enumerateDevices();
    EXPECT_TRUE(registry().device(0, false)->isLoggedIn());
}

}  // namespace
