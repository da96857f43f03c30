// Token keys over the software token.
#include "SoftTokenFixture.h"

#include <cstring>

#include "pki/PrivateKey.h"

using namespace pkitest;

namespace {

// GOST R 34.10-2001 CryptoPro A parameter set, DER.
const unsigned char kParamsetA[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};

class PrivateKeyTest : public SoftTokenTest {
protected:
    void SetUp() override
    {
        SoftTokenTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        registry().enumerateDevices();
        device_ = registry().device(0, false);
        device_->login(kUserPin);
    }

    PKCS11_token_st* token() { return device_->slot()->token; }

    void generate(const std::string& id, unsigned long flags)
    {
        PKCS11_KEYGEN_ATTR attr;
        std::memset(&attr, 0, sizeof(attr));
        attr.keyType = CKK_GOSTR3410;
        attr.paramset = kParamsetA;
        attr.paramsetLen = sizeof(kParamsetA);
        attr.id = reinterpret_cast<const unsigned char*>(id.data());
        attr.idLen = id.size();
        attr.subject = "marker";
        attr.flags = flags;
        ASSERT_EQ(PKCS11_generate_GOST_key(token(), &attr), 0);
    }

    PKCS11_key_st* find(const std::string& id)
    {
        std::string copy = id;
        return registry().libp11()->find_key_by_id(
            token(), reinterpret_cast<unsigned char*>(&copy[0]), static_cast<int>(copy.size()));
    }

    Pkcs11DeviceBase* device_ = nullptr;
};

TEST_F(PrivateKeyTest, LabelIsStoredWithItsTerminatingZero)
{
    ASSERT_NO_FATAL_FAILURE(generate("\x01\x02", 0));
    PKCS11_key_st* record = find("\x01\x02");
    ASSERT_NE(record, nullptr);
    PrivateKey key(&registry(), record);
    EXPECT_EQ(key.getId(), "01:02");
    EXPECT_EQ(key.getLabel(), "");

    key.setLabel("abc");
    unsigned char value[16] = {0};
    unsigned int length = sizeof(value);
    ASSERT_EQ(registry().libp11()->get_key_attr_value(record, CKA_LABEL, value, &length), 0);
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(std::memcmp(value, "abc", 4), 0);

    // A label is read back up to its first NUL byte: one holding a NUL is
    // refused, and the stored label stays.
    EXPECT_EQ(codeOf([&] { key.setLabel(std::string("ab\0cd", 5)); }), ZV_PC_BAD_PARAMS);
    EXPECT_EQ(key.getLabel(), "abc");

    // The key object the engine signs with.
    EXPECT_NE(key.getEvpPkey(), nullptr);
    EXPECT_EQ(key.pkcs11Key(), record);
}

TEST_F(PrivateKeyTest, NeedVisualizationFollowsTheConfirmationFlag)
{
    // Rows: key flags at generation -> needs confirmation on the device.
    const struct {
        const char* id;
        unsigned long flags;
        bool expected;
    } rows[] = {
        {"\x10", KEYGEN_FLAG_NEED_CONFIRM, true},
        {"\x11", KEYGEN_FLAG_NEED_PIN | KEYGEN_FLAG_NEED_CONFIRM, true},
        {"\x12", 0, false},
        {"\x13", KEYGEN_FLAG_NEED_PIN, false},
    };
    for (const auto& row : rows)
        ASSERT_NO_FATAL_FAILURE(generate(row.id, row.flags));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.flags);
        PKCS11_key_st* record = find(row.id);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(PrivateKey(&registry(), record).needVisualization(), row.expected);
    }
}

TEST_F(PrivateKeyTest, KeyRecordIsRequired)
{
    EXPECT_EQ(codeOf([&] { PrivateKey key(&registry(), nullptr); }), ZV_PC_BAD_PARAMS);
}

// A marker is stored up to its first NUL byte: the key would never be found
// under the marker it was made with.  The device refuses it.
TEST_F(PrivateKeyTest, MarkerHoldingNulIsRefused)
{
    const std::string marker("mark\0er", 7);
    EXPECT_EQ(codeOf([&] {
                  device_->generateKeyPair(std::string("A"), marker, {0x01},
                                           Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, {});
              }),
              ZV_PC_BAD_PARAMS);
    EXPECT_EQ(device_->enumerateKeys(""), std::vector<std::string>());
    EXPECT_EQ(codeOf([&] { device_->enumerateKeys(marker); }), ZV_PC_BAD_PARAMS);
}

TEST_F(PrivateKeyTest, IdSurvivesTheCacheDropButTheRecordDoesNot)
{
    ASSERT_NO_FATAL_FAILURE(generate("\xAB", 0));
    PrivateKey key(&registry(), find("\xAB"));
    device_->logout();  // drops the token library's key cache
    EXPECT_EQ(key.getId(), "ab");
}

}  // namespace
