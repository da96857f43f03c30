// PINs and other texts holding a NUL byte, and how long a device keeps the
// PIN it logged in with.
#include "CoreFixture.h"

#include <functional>

#include <boost/thread/lock_guard.hpp>

using namespace coretest;
using namespace std::string_literals;

namespace {

class CoreNulTextTest : public LoggedInCoreTest {};

// Each call would be cut at the NUL byte (or carry it into the token or the
// request) and go through: the PIN "12345678" logs in, "abcd" becomes the new
// PIN, a format happens with the administrator PIN "87654321", a label reads
// back as "ab", a CN holds a NUL, a request names a purpose, policy or
// object up to the NUL, a token label reads back as "ab".  Refused instead
// with code 2 before the registry is locked, so the token sees no call at
// all; nothing changes.
TEST_F(CoreNulTextTest, TextsHoldingNulAreRefusedBeforeTheTokenIsTouched)
{
    const unsigned long id = device0();
    const std::string key = generate(2, 512, std::string("A"));
    const Bytes noId;
    const DnList subject = {{{"rdn", "CN"}, {"value", "Holder"}}};
    const auto request = [&](const DnList &names, const boost::optional<std::pair<bool, std::string>> &tool,
                             const ExtensionsMap &extensions = {}, const CustomExtensionsMap &custom = {},
                             const CustomAttributesMap &attributes = {}) {
        a().createPkcs10(id, key, names, extensions, tool, Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256, custom,
                         attributes);
    };
    const auto extension = [&](const char *name, const std::string &text) {
        request(subject, boost::none, {{name, {false, {text}}}});
    };
    const Bytes der = {0x04, 0x00};  // an empty OCTET STRING
    struct Row {
        const char *what;
        std::function<void()> call;
    } rows[] = {
        {"login", [&] { b().login(id, "12345678\0junk"s); }},
        {"changePin, old PIN", [&] { b().changePin(id, "12345678\0junk"s, "11112222"); }},
        {"changePin, new PIN", [&] { b().changePin(id, kUserPin, "abcd\0efgh"s); }},
        {"initPin, administrator PIN", [&] { b().initPin(id, "87654321\0junk"s, "11112222"); }},
        {"initPin, new user PIN", [&] { b().initPin(id, kSoPin, "abcd\0efgh"s); }},
        {"unblockUserPin", [&] { b().unblockUserPin(id, "87654321\0junk"s); }},
        {"formatToken, administrator PIN", [&] { b().formatToken(id, {{"adminPin", "87654321\0junk"s}}); }},
        {"formatToken, new user PIN",
         [&] { b().formatToken(id, {{"adminPin", kSoPin}, {"newUserPin", "abcd\0efgh"s}}); }},
        {"key label", [&] { a().setKeyLabel(id, key, "ab\0cd"s); }},
        {"marker of a new key",
         [&] {
             a().generateKeyPair(id, std::string("A"), "mark\0er"s, noId,
                                 Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, FlagsMap());
         }},
        {"marker of a key search", [&] { a().enumerateKeys(id, "mark\0er"s); }},
        {"subject value", [&] { request({{{"rdn", "CN"}, {"value", "Hol\0der"s}}}, boost::none); }},
        {"subject name", [&] { request({{{"rdn", "CN\0junk"s}, {"value", "Holder"}}}, boost::none); }},
        {"signing tool", [&] { request(subject, std::make_pair(false, "tool\0junk"s)); }},
        {"key usage", [&] { extension("keyUsage", "digitalSignature\0junk"s); }},
        {"extended key usage", [&] { extension("extKeyUsage", "emailProtection\0junk"s); }},
        {"certificate policy", [&] { extension("certificatePolicies", "KC1\0junk"s); }},
        {"custom extension", [&] { request(subject, boost::none, {}, {{"1.2.3.4\0junk"s, {false, der}}}); }},
        {"custom attribute", [&] { request(subject, boost::none, {}, {}, {{"1.2.3.5\0junk"s, {}}}); }},
        {"token label", [&] { b().formatToken(id, {{"adminPin", kSoPin}, {"label", "ab\0cd"s}}); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        clearCalls_();
        EXPECT_EQ(codeOf(row.call), 2);
        EXPECT_EQ(calls().size(), 0u);
    }

    // Nothing changed: the same PIN, the one key without label, A still
    // logged in, and the same texts without the NUL still work.
    EXPECT_EQ(a().enumerateKeys(id, ""), std::vector<std::string>{key});
    EXPECT_EQ(a().getKeyLabel(id, key), "");
    EXPECT_TRUE(loggedIn(a()));
    EXPECT_EQ(pins(b()).retriesLeft, pins(a()).retriesLeft);
    b().login(id, kUserPin);
    a().setKeyLabel(id, key, "ab");
    EXPECT_EQ(a().getKeyLabel(id, key), "ab");
    EXPECT_NO_THROW(request(subject, std::make_pair(false, "tool"s)));
    EXPECT_NO_THROW(extension("certificatePolicies", "KC1"));
}

// How long the device keeps the PIN of a login, seen through a weak pointer
// to it (which keeps nothing alive): as long as an instance that logged in
// with it may need it again, or it is cached.  Then it is wiped: every holder
// finds it empty.
struct PinLifetimeRow {
    const char *what;
    // Steps after instance A logged in and the PIN was observed.
    std::function<void(class CorePinLifetimeTest &)> steps;
    const char *kept;  // the PIN text afterwards; nullptr: wiped
};

void PrintTo(const PinLifetimeRow &row, std::ostream *out) { *out << row.what; }

class CorePinLifetimeTest : public CoreTest, public ::testing::WithParamInterface<PinLifetimeRow> {
public:
    using CoreTest::a;
    using CoreTest::b;
    using CoreTest::device0;
    using CoreTest::loggedIn;
    using CoreTest::codeOf;

    // The PIN that the device stores, without changing its login state.
    std::weak_ptr<SecretText> devicePin(PalisorCore &core)
    {
        boost::lock_guard<boost::mutex> lock(registry());
        return registry().device(device0(), core.deviceState(device0()))->getPin();
    }

    static bool wiped(const std::weak_ptr<SecretText> &pin)
    {
        std::shared_ptr<SecretText> held = pin.lock();
        return !held || held->empty();
    }

    void closeA() { a_.reset(); }
    void exitRegistry() { registry_.reset(); }
    void pullToken() { ASSERT_EQ(removeToken_(0), CKR_OK); }
};

TEST_P(CorePinLifetimeTest, PinIsWipedOnceNoLoginNeedsIt)
{
    const unsigned long id = device0();
    a().login(id, kUserPin);
    const std::weak_ptr<SecretText> pin = devicePin(a());
    ASSERT_FALSE(wiped(pin));
    GetParam().steps(*this);
    if (GetParam().kept == nullptr) {
        EXPECT_TRUE(wiped(pin));
    } else {
        ASSERT_FALSE(wiped(pin));
        EXPECT_EQ(pin.lock()->view(), GetParam().kept);
    }
}

const PinLifetimeRow kPinLifetimeRows[] = {
    {"logout of the only login", [](CorePinLifetimeTest &t) { t.a().logout(t.device0()); }, nullptr},
    {"logout while another instance is logged in",
     [](CorePinLifetimeTest &t) {
         t.b().login(t.device0(), kUserPin);
         t.a().logout(t.device0());
         // A's next lookup logs the token out; B still needs the PIN.
         t.loggedIn(t.a());
     },
     kUserPin},
    {"both instances log out",
     [](CorePinLifetimeTest &t) {
         t.b().login(t.device0(), kUserPin);
         t.a().logout(t.device0());
         t.b().logout(t.device0());
     },
     nullptr},
    {"cached PIN after logout", [](CorePinLifetimeTest &t) {
         t.a().savePin(t.device0());
         t.a().logout(t.device0());
         t.loggedIn(t.b());
     },
     kUserPin},
    {"savePin, removePin, logout and enumerateDevices",
     [](CorePinLifetimeTest &t) {
         t.a().savePin(t.device0());
         t.a().removePin(t.device0());
         t.codeOf([&] { t.a().logout(t.device0()); });
         t.a().enumerateDevices();
         EXPECT_TRUE(CorePinLifetimeTest::wiped(t.devicePin(t.a())));
     },
     nullptr},
    {"enumerateDevices hands the PIN to the new device",
     [](CorePinLifetimeTest &t) {
         const std::weak_ptr<SecretText> before = t.devicePin(t.a());
         t.a().enumerateDevices();
         EXPECT_EQ(t.devicePin(t.a()).lock(), before.lock());
         EXPECT_TRUE(t.loggedIn(t.a()));
     },
     kUserPin},
    {"changePin", [](CorePinLifetimeTest &t) { t.a().changePin(t.device0(), kUserPin, "11112222"); },
     "11112222"},
    {"formatToken", [](CorePinLifetimeTest &t) { t.a().formatToken(t.device0(), {{"adminPin", kSoPin}}); },
     nullptr},
    {"token pulled out", [](CorePinLifetimeTest &t) {
         t.pullToken();
         t.a().updateDevices();
     },
     nullptr},
    {"token gone at re-enumeration", [](CorePinLifetimeTest &t) {
         t.pullToken();
         t.a().enumerateDevices();
     },
     nullptr},
    {"page closed, then another page's lookup", [](CorePinLifetimeTest &t) {
         t.closeA();
         t.loggedIn(t.b());
     },
     nullptr},
    {"registry destroyed", [](CorePinLifetimeTest &t) { t.exitRegistry(); }, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Rows, CorePinLifetimeTest, ::testing::ValuesIn(kPinLifetimeRows),
                         [](const ::testing::TestParamInfo<PinLifetimeRow> &info) {
                             return "Row" + std::to_string(info.index);
                         });

}  // namespace
