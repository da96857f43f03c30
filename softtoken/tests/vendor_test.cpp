// The vendor's extended entries: format, extended information, PIN change
// on the device, journal, and signing with and without confirmation.
#include <openssl/sha.h>

#include "softtoken_fixture.h"

namespace zvst_test {
namespace {

using Vendor = SoftToken;

// Every vendor entry in the extended function list must be filled in; the later tests call them
// through m.ext without checking for null first.
TEST_F(Vendor, ExtendedListHasEveryEntry)
{
    EXPECT_NE(m.ext->formatToken, nullptr);
    EXPECT_NE(m.ext->getTokenInfoExt, nullptr);
    EXPECT_NE(m.ext->unblockUserPin, nullptr);
    EXPECT_NE(m.ext->changePinOnDevice, nullptr);
    EXPECT_NE(m.ext->getJournal, nullptr);
    EXPECT_NE(m.ext->signInitNoConfirm, nullptr);
    EXPECT_NE(m.ext->signNoConfirm, nullptr);
}

// A record that formatToken accepts as it stands, so each rejection row below alters one field.
// The lengths 8, 8 and 9 match the strings "11223344", "55667788" and "formatted". info points
// into this record's own arrays, so a copy of a FormatRecord would still point at the original's
// buffers.
struct FormatRecord {
    char so[16] = "11223344", user[16] = "55667788", label[40] = "formatted";
    pkcs11_ext_format_info info = {sizeof(info), 0, (CK_UTF8CHAR_PTR)so, 8, (CK_UTF8CHAR_PTR)user, 8,
                                   ZV_FORMAT_PARAMS_INIT, (CK_UTF8CHAR_PTR)label, 9, 0};
};

TEST_F(Vendor, FormatReinitialisesTheToken)
{
    CK_SESSION_HANDLE s = open();
    createData(s, "gone");
    // A failed user login before the format; the check on the PIN-count-low flags after the format
    // expects no trace of it.
    ASSERT_EQ(login(s, CKU_USER, "00000000"), CKR_PIN_INCORRECT);

    struct Row {
        const char *why;
        void (*change)(FormatRecord &);
        const char *admin;
        CK_RV rv;
    } rows[] = {
        {"record of another size", [](FormatRecord &r) { r.info.size = 52; }, kSoPin,
         CKR_ARGUMENTS_BAD},
        {"label above 32 bytes", [](FormatRecord &r) { r.info.labelLen = 33; }, kSoPin,
         CKR_ARGUMENTS_BAD},
        {"user PIN too short", [](FormatRecord &r) { r.info.userPinLen = 3; }, kSoPin,
         CKR_PIN_LEN_RANGE},
        {"wrong administrator PIN", [](FormatRecord &) {}, "00000000", CKR_PIN_INCORRECT},
    };
    // Each row starts from a fresh valid record and changes one thing, so the expected code
    // belongs to that one fault. For example, any size other than sizeof(info), such as 52, must
    // give CKR_ARGUMENTS_BAD.
    for (const Row &r : rows) {
        FormatRecord rec;
        r.change(rec);
        EXPECT_EQ(m.ext->formatToken(0, pin(r.admin), ulen(r.admin), &rec.info), r.rv) << r.why;
    }
    EXPECT_EQ(m.ext->formatToken(0, pin(kSoPin), 8, nullptr), CKR_ARGUMENTS_BAD);
    FormatRecord other;
    EXPECT_EQ(m.ext->formatToken(3, pin(kSoPin), 8, &other.info), CKR_SLOT_ID_INVALID);

    FormatRecord rec;
    // The format must close sessions already open, such as s, and must leave no object, not even
    // the one labelled "gone". The old user PIN must stop working, and the PINs from the record
    // must take over.
    ASSERT_EQ(m.ext->formatToken(0, pin(kSoPin), 8, &rec.info), CKR_OK);
    CK_SESSION_INFO si;
    EXPECT_EQ(m.f->C_GetSessionInfo(s, &si), CKR_SESSION_HANDLE_INVALID);
    CK_TOKEN_INFO ti = tokenInfo();
    EXPECT_EQ(std::string((char *)ti.label, 9), "formatted");
    EXPECT_EQ(ti.flags & (CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_COUNT_LOW), 0u);
    s = open();
    EXPECT_TRUE(find(s, nullptr, 0).empty());
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(s, CKU_USER, rec.user), CKR_OK);
    ASSERT_EQ(m.f->C_Logout(s), CKR_OK);
    EXPECT_EQ(login(s, CKU_SO, rec.so), CKR_OK);
}

class ExtInfo : public SoftToken {
    const char *config() const override
    {
        return "[slot 0]\ntype = 3\nword3 = 25\nflags = 0x480\nuser_retries = 7\n"
               "user_retries_left = 5\nhw_major = 54\n";
    }
};

TEST_F(ExtInfo, ExtendedInformationComesFromConfiguration)
{
    pkcs11_ext_token_info info;
    // Filling with 0xEE means word 0 does not hold the expected size, so the first call must be
    // refused before anything is written.
    memset(&info, 0xEE, sizeof(info));
    EXPECT_EQ(m.ext->getTokenInfoExt(0, &info), CKR_ARGUMENTS_BAD); // word 0 is not 156
    EXPECT_EQ(m.ext->getTokenInfoExt(0, nullptr), CKR_ARGUMENTS_BAD);
    info.word[0] = ZV_EXT_TOKEN_INFO_SIZE;
    EXPECT_EQ(m.ext->getTokenInfoExt(9, &info), CKR_SLOT_ID_INVALID);
    // Every checked word comes from the slot 0 configuration above; word 2 is not set there and
    // must read as zero despite the 0xEE fill. The standard token info must reflect the same
    // configuration.
    ASSERT_EQ(m.ext->getTokenInfoExt(0, &info), CKR_OK);
    EXPECT_EQ(info.word[ZV_EXT_INFO_SIZE], 156u);
    EXPECT_EQ(info.word[ZV_EXT_INFO_TYPE], 3u);
    EXPECT_EQ(info.word[ZV_EXT_INFO_WORD3], 25u);
    EXPECT_EQ(info.word[ZV_EXT_INFO_FLAGS], 0x480u);
    EXPECT_EQ(info.word[ZV_EXT_INFO_RETRIES_LEFT], 5u);
    EXPECT_EQ(info.word[2], 0u);
    EXPECT_EQ(tokenInfo().hardwareVersion.major, 54);
    EXPECT_TRUE(tokenInfo().flags & CKF_USER_PIN_COUNT_LOW);
}

TEST_F(Vendor, PinChangeOnTheDevice)
{
    // Without the on-device flag, null PINs are refused. With the flag, the PIN comes from the
    // keypad: nothing typed cancels, "12" is too short, and the 8-digit entry becomes the new user
    // PIN.
    EXPECT_EQ(m.ext->changePinOnDevice(0, nullptr, 0, nullptr, 0, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m.ext->changePinOnDevice(0, nullptr, 0, nullptr, 0, ZV_PIN_CHANGE_ON_DEVICE),
              CKR_FUNCTION_CANCELED); // nobody typed anything
    ASSERT_EQ(m.set_keypad_pin("12"), CKR_OK);
    EXPECT_EQ(m.ext->changePinOnDevice(0, nullptr, 0, nullptr, 0, ZV_PIN_CHANGE_ON_DEVICE),
              CKR_PIN_LEN_RANGE);
    ASSERT_EQ(m.set_keypad_pin("24681357"), CKR_OK);
    ASSERT_EQ(m.ext->changePinOnDevice(0, nullptr, 0, nullptr, 0, ZV_PIN_CHANGE_ON_DEVICE), CKR_OK);
    CK_SESSION_HANDLE s = open();
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(s, CKU_USER, "24681357"), CKR_OK);
}

TEST_F(Vendor, JournalRecordsSignaturesOfJournalKeys)
{
    // The starting value 99 shows that a query on an empty journal overwrites the length with 0.
    CK_ULONG len = 99;
    ASSERT_EQ(m.ext->getJournal(0, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(m.ext->getJournal(0, nullptr, nullptr), CKR_ARGUMENTS_BAD);

    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    CK_OBJECT_HANDLE pub, plain, jpub, journal;
    generateRsa(s, 512, &pub, &plain);
    // Both keys sign the same 3 bytes, but only one record is expected, from the second key. It is
    // 12 bytes: 1, then CKM_RSA_PKCS (1) in 4 bytes, then the length 3 in 4 bytes, then the 3 data
    // bytes.
    generateRsa(s, 512, &jpub, &journal, 0, 1);
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    CK_BYTE data[] = {0xAB, 0xCD, 0xEF}, sig[64];
    for (CK_OBJECT_HANDLE key : {plain, journal}) {
        CK_ULONG sl = sizeof(sig);
        ASSERT_EQ(m.f->C_SignInit(s, &mech, key), CKR_OK);
        ASSERT_EQ(m.f->C_Sign(s, data, sizeof(data), sig, &sl), CKR_OK);
    }
    // 0x01, mechanism and length little-endian, the signed bytes
    const std::vector<CK_BYTE> want = {0x01, 0x01, 0, 0, 0, 3, 0, 0, 0, 0xAB, 0xCD, 0xEF};
    ASSERT_EQ(m.ext->getJournal(0, nullptr, &len), CKR_OK);
    ASSERT_EQ(len, want.size());
    std::vector<CK_BYTE> buf(len + 4, 0);
    // A 5-byte length is below the 12 needed, so the call must fail and report the needed size.
    len = 5;
    EXPECT_EQ(m.ext->getJournal(0, buf.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, want.size());
    len = buf.size();
    // The buffer is 4 bytes larger than needed; resizing to the returned length checks that
    // exactly 12 bytes were written.
    ASSERT_EQ(m.ext->getJournal(0, buf.data(), &len), CKR_OK);
    buf.resize(len);
    EXPECT_EQ(buf, want);
}

class Confirming : public SoftToken {
    const char *config() const override { return "[slot 0]\ntype = 4\n"; }
};

TEST_F(Confirming, SigningWithAndWithoutConfirmation)
{
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    CK_OBJECT_HANDLE pub, free_, cpub, confirmed;
    generateRsa(s, 512, &pub, &free_, 0);
    generateRsa(s, 512, &cpub, &confirmed, 2);
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    CK_BYTE data[20] = {1}, sig[64];
    CK_ULONG sl;
    struct Row {
        const char *why;
        CK_OBJECT_HANDLE key;
        bool vendorEntry;
        int answer;  // what the holder presses on the device
        CK_RV initRv, signRv;
    } rows[] = {
        {"free key through the vendor entries", free_, true, ZVST_CONFIRM_REFUSE, CKR_OK, CKR_OK},
        {"free key through C_Sign", free_, false, ZVST_CONFIRM_REFUSE, CKR_OK, CKR_OK},
        {"confirming key through the vendor entries", confirmed, true, ZVST_CONFIRM_GRANT,
         CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_OK},
        {"confirming key, holder refuses", confirmed, false, ZVST_CONFIRM_REFUSE, CKR_OK,
         CKR_FUNCTION_REJECTED},
        {"confirming key, holder confirms", confirmed, false, ZVST_CONFIRM_GRANT, CKR_OK, CKR_OK},
    };
    // Each row sets the answer the device will give, then starts signing through the vendor entry
    // or the standard one. Starting the vendor entry on a confirming key must fail at init, and
    // that row skips the sign step.
    for (const Row &r : rows) {
        m.set_confirmation(r.answer);
        CK_RV rv = r.vendorEntry ? m.ext->signInitNoConfirm(s, &mech, r.key)
                                 : m.f->C_SignInit(s, &mech, r.key);
        ASSERT_EQ(rv, r.initRv) << r.why;
        if (rv != CKR_OK)
            continue;
        sl = sizeof(sig);
        rv = r.vendorEntry ? m.ext->signNoConfirm(s, data, sizeof(data), sig, &sl)
                           : m.f->C_Sign(s, data, sizeof(data), sig, &sl);
        EXPECT_EQ(rv, r.signRv) << r.why;
        // A finished sign call, whether it succeeded or was rejected by the holder, must end the
        // operation, so a second sign call finds nothing started.
        EXPECT_EQ(m.ext->signNoConfirm(s, data, sizeof(data), sig, &sl),
                  CKR_OPERATION_NOT_INITIALIZED) << r.why;
    }
}

} // namespace
} // namespace zvst_test
