// Conversions of the core and the device information it serves.
#include "CoreFixture.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <openssl/obj_mac.h>

#include "libp11.h"

using namespace coretest;

namespace {

// hashTypeFromInt and cipherAlgFromInt return the enum whose numeric value equals the input, so
// each accepted value round-trips through static_cast<int>; any other number throws
// BadParamsException.
TEST(CoreConversions, HashAndCipherNumbers)
{
    for (int value : {1, 2, 4, 8, 16, 32, 64})
        EXPECT_EQ(static_cast<int>(hashTypeFromInt(value)), value);
    // The rejected hash values cover zero, a negative, 3 (two accepted bits together), 128 (past
    // the highest value, 64) and 65 (64 plus another bit).
    for (int value : {0, -1, 3, 128, 65})
        EXPECT_THROW(hashTypeFromInt(value), BadParamsException) << value;
    for (int value : {1, 2, 4, 8, 16, 32})
        EXPECT_EQ(static_cast<int>(cipherAlgFromInt(value)), value);
    for (int value : {0, -4, 3, 64})
        EXPECT_THROW(cipherAlgFromInt(value), BadParamsException) << value;
}

// PosixTimeToUTCString writes ISO 8601 with a 'T' between date and time and a trailing 'Z',
// seconds included.
TEST(CoreConversions, UtcTimeText)
{
    using boost::posix_time::ptime;
    using boost::posix_time::time_from_string;
    EXPECT_EQ(PosixTimeToUTCString(time_from_string("2020-01-01 00:00:00")), "2020-01-01T00:00:00Z");
    EXPECT_EQ(PosixTimeToUTCString(time_from_string("2019-04-01 09:30:00")), "2019-04-01T09:30:00Z");
    // The last representable second of year 9999 keeps four year digits and no rollover.
    EXPECT_EQ(PosixTimeToUTCString(time_from_string("9999-12-31 23:59:59")), "9999-12-31T23:59:59Z");
}

// deviceSerialToDecimal reads leading hex digits after skipping whitespace and prints them in
// decimal, padded with zeros to at least ten digits.
TEST(CoreConversions, DeviceSerialIsReadAsHexadecimalByHand)
{
    // Example: "000000005A560000" is 0x5A560000 = 1515585536; "1A2b" is 0x1A2B = 6699, padded to
    // "0000006699"; "12zz" stops at 'z' and gives 0x12 = 18.
    static const struct {
        const char *serial;
        const char *decimal;
    } rows[] = {
        {"000000005A560000", "1515585536"},
        {"FFFFFFFF", "4294967295"},
        {" 1a", "0000000026"},
        {"\t\n 7", "0000000007"},
        {"1A2b", "0000006699"},
        {"12zz", "0000000018"},
        // No digit at all, a sign or a "0x" prefix: the digits end there.
        {"zz", "0000000000"},
        {"", "0000000000"},
        {"0x10", "0000000000"},
        {"-1", "0000000000"},
        {"+1", "0000000000"},
        {"FFFFFFFFFFFFFFFF", "18446744073709551615"},
        {"10000000000000000", "18446744073709551615"},
        {"FFFFFFFFFFFFFFFFFF", "18446744073709551615"},
    };
    // The serial is quoted in the failure message so leading whitespace and the empty case stay
    // visible.
    for (const auto &row : rows)
        EXPECT_EQ(deviceSerialToDecimal(row.serial), row.decimal) << '"' << row.serial << '"';
}

// opensslHashAlgorithm maps a key type (an OpenSSL NID) and a hash type to the digest NID; any
// pair not listed as allowed throws.
TEST(CoreConversions, DigestForKeyAndHashType)
{
    static const struct {
        int keyType;
        int hashType;
        int nid;  // 0: refused
    } rows[] = {
        {NID_id_GostR3410_2001, 1, NID_id_GostR3411_94},
        {NID_id_GostR3410_2012_256, 2, NID_id_GostR3411_2012_256},
        {NID_id_GostR3410_2012_512, 4, NID_id_GostR3411_2012_512},
        {NID_rsaEncryption, 8, NID_md5},
        {NID_rsaEncryption, 16, NID_sha1},
        {NID_rsaEncryption, 32, NID_sha256},
        {NID_rsaEncryption, 64, NID_sha512},
        {NID_id_GostR3410_2001, 2, 0},
        {NID_id_GostR3410_2012_512, 2, 0},
        {NID_rsaEncryption, 1, 0},
        {NID_X9_62_id_ecPublicKey, 32, 0},
    };
    for (const auto &row : rows) {
        // The raw number is cast straight to HashType, not passed through hashTypeFromInt, so the
        // refused pairs reach opensslHashAlgorithm itself.
        const auto type = static_cast<Pkcs11DeviceBase::HashType>(row.hashType);
        if (row.nid != 0)
            EXPECT_EQ(opensslHashAlgorithm(row.keyType, type), row.nid) << row.keyType << "/" << row.hashType;
        else
            EXPECT_THROW(opensslHashAlgorithm(row.keyType, type), BadParamsException)
                << row.keyType << "/" << row.hashType;
    }
}

// The same kinds of serial strings as in the conversion table, given to six soft tokens, so the
// token path is checked to yield the same decimal text.
class CoreSerialTest : public CoreTest {
protected:
    std::string config() const override
    {
        return "slots = 6\n"
               "[slot 0]\nserial = 000000005A560000\n"
               "[slot 1]\nserial = FFFFFFFF\n"
               "[slot 2]\nserial = zz\n"
               "[slot 3]\nserial = 0x10\n"
               "[slot 4]\nserial = -1\n"
               "[slot 5]\nserial = FFFFFFFFFFFFFFFF\n";
    }
};

TEST_F(CoreSerialTest, SerialOfEveryToken)
{
    static const char *const expected[] = {"1515585536", "4294967295", "0000000000",
                                           "0000000000", "0000000000", "18446744073709551615"};
    // Devices must be numbered 0 to 5, because expected[] is indexed by device id.
    ASSERT_EQ(devices_, (std::vector<unsigned long>{0, 1, 2, 3, 4, 5}));
    for (unsigned long id : devices_)
        EXPECT_EQ((b().getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_SERIAL, std::string>(id)), expected[id]) << id;
}

// Six tokens whose raw information words differ; each field below is derived by the core from
// these words and the model name.
class CoreDeviceInfoTest : public CoreTest {
protected:
    std::string config() const override
    {
        return "slots = 6\n"
               "[slot 0]\nmodel = Zentova QOR\ntype = 1\nflags = 0x400\nword3 = 0\nhw_major = 1\n"
               "[slot 1]\nmodel = Zentova Keypod 2\ntype = 3\nflags = 0x18F\nword3 = 25\nhw_major = 1\n"
               "user_retries_left = 7\n"
               "[slot 2]\nmodel = Zentova QOR SC\ntype = 4\nflags = 0x80\nword3 = 24\nhw_major = 1\n"
               "[slot 3]\nmodel = Zentova Vix\ntype = 9\nflags = 0x80\nword3 = 23\nhw_major = 54\n"
               "[slot 4]\nmodel = Other Token\ntype = 9\nflags = 0x80\nword3 = 23\nhw_major = 2\n"
               "[slot 5]\nmodel = Zentova QORX\ntype = 7\nflags = 0\nword3 = 0\nhw_major = 2\n";
    }

    // Reads one information item through instance a.
    template <Pkcs11DeviceBase::DeviceInfo Item, typename T>
    T info(unsigned long id)
    {
        return a().getDeviceInfo<Item, T>(id);
    }
};

TEST_F(CoreDeviceInfoTest, RecordsFromTheTokenInformationWords)
{
    typedef Pkcs11DeviceBase D;
    static const struct {
        int type;
        unsigned long speed, formats;
        // journal, pin2, visualization, sm, flashDrive, confirmation, externalAuth
        bool features[7];
        // isPinDefault, isAdminPinDefault, canUserChangeUserPin, canAdminChangeUserPin
        bool pins[4];
        // The retry count is 10 for every slot except slot 1, whose config sets user_retries_left
        // = 7.
        unsigned long retriesLeft;
    } rows[] = {
        {1, 3, 1, {true, false, false, false, false, false, false}, {true, true, false, false}, 10},
        {3, 5, 15, {false, true, true, true, true, true, true}, {false, false, true, true}, 7},
        {4, 2, 1, {false, false, false, false, true, false, false}, {true, true, false, false}, 10},
        {2, 1, 1, {false, false, false, false, true, false, false}, {true, true, false, false}, 10},
        {0, 4, 1, {false, false, false, false, true, false, false}, {true, true, false, false}, 10},
        {0, 0, 1, {false, false, false, false, false, false, false}, {true, true, false, false}, 10},
    };
    // The loop indexes rows by device id, so exactly six devices with ids 0 to 5 are needed.
    ASSERT_EQ(devices_.size(), 6u);
    for (unsigned long id = 0; id < 6; ++id) {
        const auto &row = rows[id];
        EXPECT_EQ((info<D::TOKEN_INFO_DEVICE_TYPE, D::DeviceType>(id)), row.type) << id;
        EXPECT_EQ((info<D::TOKEN_INFO_SPEED, unsigned long>(id)), row.speed) << id;
        EXPECT_EQ((info<D::TOKEN_INFO_FORMATS, unsigned long>(id)), row.formats) << id;
        const D::Features f = info<D::TOKEN_INFO_FEATURES, D::Features>(id);
        const bool features[7] = {f.journal, f.pin2, f.visualization, f.sm, f.flashDrive, f.confirmation,
                                  f.externalAuth};
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(features[i], row.features[i]) << id << " feature " << i;
        // The rtc and bio features are expected unset on every slot whatever its words.
        EXPECT_FALSE(f.rtc);
        EXPECT_EQ(f.bio, 0u);
        const D::Pins p = info<D::TOKEN_INFO_PINS_INFO, D::Pins>(id);
        const bool pins[4] = {p.isPinDefault, p.isAdminPinDefault, p.canUserChangeUserPin, p.canAdminChangeUserPin};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(pins[i], row.pins[i]) << id << " pin flag " << i;
        EXPECT_FALSE(p.isPinCached);
        EXPECT_EQ(p.retriesLeft, row.retriesLeft) << id;
        // Reader names come from the software module and end in the slot number.
        EXPECT_EQ((info<D::TOKEN_INFO_READER, std::string>(id)), "ZV Soft Reader " + std::to_string(id));
    }
    EXPECT_EQ((info<D::TOKEN_INFO_MODEL, std::string>(1)), "Zentova Keypod 2");
}

TEST_F(CoreDeviceInfoTest, SafeTouchReaderAddsItsFormat)
{
    // The software token's reader name is fixed: the slot record is given
    // the outside vendor's reader name for the check.
    static char kReader[] = "SafeTech SafeTouch v2";
    // The slot record's description is swapped for the reader name under test; kReader is static,
    // so the pointer stays valid while the slot holds it.
    PKCS11_slot_st *slot = registry_->device(1, false)->slot();
    char *original = slot->description;
    slot->description = kReader;
    const unsigned long keypad = info<Pkcs11DeviceBase::TOKEN_INFO_FORMATS, unsigned long>(1);
    slot = registry_->device(0, false)->slot();
    char *original0 = slot->description;
    slot->description = kReader;
    const unsigned long plain = info<Pkcs11DeviceBase::TOKEN_INFO_FORMATS, unsigned long>(0);
    // Both descriptions are put back before the checks, so later calls and teardown see the
    // module's own strings.
    slot->description = original0;
    registry_->device(1, false)->slot()->description = original;
    // Each slot gains the value 16 over its usual formats: slot 1 goes from 15 to 15|16 = 31, slot
    // 0 from 1 to 1|16 = 17.
    EXPECT_EQ(keypad, 31u);
    EXPECT_EQ(plain, 17u);
}

TEST_F(CoreDeviceInfoTest, PinChangeOnTheDeviceOnlyWithAKeypad)
{
    // The module is given the PIN its keypad will supply, so changePin(1) needs no PIN argument.
    keypad_("33334444");
    // After the change on slot 1, the old user PIN is refused with code 17 and the keypad PIN is
    // accepted; slot 0 refuses the same call with code 28.
    EXPECT_EQ(codeOf([&] { a().changePin(1); }), 0);
    EXPECT_EQ(codeOf([&] { a().login(1, kUserPin); }), 17);
    EXPECT_EQ(codeOf([&] { a().login(1, "33334444"); }), 0);
    EXPECT_EQ(codeOf([&] { a().changePin(0); }), 28);
}

TEST_F(CoreDeviceInfoTest, MechanismsAddTheSoftwareAlgorithms)
{
    const Pkcs11DeviceBase::Mechanisms m =
        a().getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_SUPPORTED_MECHANISMS, Pkcs11DeviceBase::Mechanisms>(0);
    // All five cipher bits, 1 to 16, the values cipherAlgFromInt accepts, must be reported.
    EXPECT_EQ(m.supportedCiphers & 0x1F, 0x1Fu);
    // 0x78 is 8|16|32|64, the hash types mapped above to MD5, SHA-1, SHA-256 and SHA-512; they are
    // listed as supported but none as hardware hashes, so the core supplies them itself.
    EXPECT_EQ(m.supportedHashes & 0x78, 0x78u);
    EXPECT_EQ(m.hardwareHashes & 0x78, 0u);
    // The software token signs with every GOST key and RSA.
    EXPECT_EQ(m.supportedKeyAlgorithms & 0xF, 0xFu);
}

}  // namespace
