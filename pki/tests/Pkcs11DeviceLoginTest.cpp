// A device's PIN and login state over the software token, with the PIN cache
// holding, refusing or failing.
#include "SoftTokenFixture.h"

#include <functional>
#include <stdexcept>

#include "pki/Pkcs11Device.h"

using namespace pkitest;
using namespace std::string_literals;

namespace {

typedef std::vector<unsigned long> Ids;

const char* const kWrongPin = "00000000";

class DeviceLoginTest : public SoftTokenTest {
protected:
    Pkcs11DeviceBase* device0() { return registry().device(0, false); }
};

TEST_F(DeviceLoginTest, CachedPinLogsInAndStaysLoggedIn)
{
    memoryCache_.pins[serialOfSlot(0)] = kUserPin;
    ASSERT_EQ(registry().enumerateDevices(), (Ids{0, 2}));
    Pkcs11DeviceBase* device = device0();
    EXPECT_TRUE(device->isLoggedIn());
    EXPECT_EQ(storedPin(device), kUserPin);

    // Logout and a core that believes the device logged out change nothing.
    device->logout();
    EXPECT_TRUE(device->isLoggedIn());
    EXPECT_TRUE(registry().device(0, false)->isLoggedIn());
    // Slot 2 has no cached PIN.
    EXPECT_FALSE(registry().device(2, false)->isLoggedIn());

    // Once the PIN leaves the cache, logout works again.
    EXPECT_TRUE(device->removePin());
    EXPECT_EQ(memoryCache_.pins.count(serialOfSlot(0)), 0u);
    EXPECT_FALSE(device->removePin());  // nothing left to remove
    device->logout();
    EXPECT_FALSE(device->isLoggedIn());
}

TEST_F(DeviceLoginTest, WrongCachedPinIsForgotten)
{
    memoryCache_.pins[serialOfSlot(0)] = kWrongPin;
    memoryCache_.pins[serialOfSlot(2)] = kUserPin;
    ASSERT_EQ(registry().enumerateDevices(), (Ids{0, 2}));
    EXPECT_FALSE(device0()->isLoggedIn());
    EXPECT_EQ(storedPin(device0()), "");
    EXPECT_EQ(memoryCache_.pins.count(serialOfSlot(0)), 0u);
    EXPECT_TRUE(registry().device(2, false)->isLoggedIn());
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// The right PIN followed by a NUL byte and more: cut by a C string it would
// log in.  It can never have been saved by a login, so it is forgotten like a
// wrong PIN, without being tried.
TEST_F(DeviceLoginTest, CachedPinHoldingNulIsForgottenUntried)
{
    memoryCache_.pins[serialOfSlot(0)] = kUserPin + "\0junk"s;
    ASSERT_EQ(registry().enumerateDevices(), (Ids{0, 2}));
    EXPECT_FALSE(device0()->isLoggedIn());
    EXPECT_FALSE(device0()->pins().isPinCached);
    EXPECT_EQ(storedPin(device0()), "");
    EXPECT_EQ(memoryCache_.pins.count(serialOfSlot(0)), 0u);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// Callers of the device itself: a PIN holding a NUL byte stops at its
// conversion to the device's PIN type, before any token call.  Cut, each
// would pass: "12345678" and "87654321" are the token's PINs.
TEST_F(DeviceLoginTest, PinsHoldingNulNeverReachTheToken)
{
    registry().enumerateDevices();
    Pkcs11DeviceBase* device = device0();
    const std::string user = kUserPin + "\0junk"s, admin = kSoPin + "\0junk"s;
    const std::string fresh = "1111\0" "2222"s;
    const struct {
        const char* what;
        std::function<void()> call;
    } rows[] = {
        {"login", [&] { device->login(user); }},
        {"changePin, old PIN", [&] { device->changePin(user, "11112222"); }},
        {"changePin, new PIN", [&] { device->changePin(kUserPin, fresh); }},
        {"initPin, administrator PIN", [&] { device->initPin(admin, "11112222"); }},
        {"initPin, user PIN", [&] { device->initPin(kSoPin, fresh); }},
        {"unblockUserPin", [&] { device->unblockUserPin(admin); }},
        {"format, administrator PIN", [&] { device->format(admin, "", "Fresh"); }},
        {"format, user PIN", [&] { device->format(kSoPin, fresh, "Fresh"); }},
        {"setPin", [&] { device->setPin(user); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(codeOf(row.call), ZV_PC_BAD_PARAMS);
        EXPECT_FALSE(device->isLoggedIn());
        EXPECT_EQ(storedPin(device), "");
    }
    // The token kept its PINs and label.
    EXPECT_NE(device->label(), "Fresh");
    device->login(kUserPin);
    device->logout();
    device->unblockUserPin(kSoPin);
}

TEST_F(DeviceLoginTest, CachedLoginRefusedForAnotherReasonKeepsTheTokenAndTheEntry)
{
    // Rows: refusals that say nothing about the PIN itself.
    for (CK_RV rv : {CKR_PIN_LOCKED, CKR_DEVICE_ERROR}) {
        SCOPED_TRACE(rv);
        memoryCache_.pins[serialOfSlot(0)] = kUserPin;
        ASSERT_EQ(failNext_("C_Login", rv, 1), CKR_OK);
        ASSERT_EQ(registry().enumerateDevices(), (Ids{0, 2}));
        Pkcs11DeviceBase* device = device0();
        EXPECT_FALSE(device->isLoggedIn());
        EXPECT_EQ(memoryCache_.pins[serialOfSlot(0)], kUserPin);
        // A login by hand with the PIN that the cache holds makes the cache
        // keep the device logged in again; without it, logout works.
        device->login(kUserPin);
        EXPECT_TRUE(device->isLoggedIn());
        device->logout();
        EXPECT_TRUE(device->isLoggedIn());
        EXPECT_TRUE(device->removePin());
        device->logout();
        EXPECT_FALSE(device->isLoggedIn());
    }
}

TEST_F(DeviceLoginTest, FailingPinCacheHidesNoToken)
{
    memoryCache_.pins[serialOfSlot(0)] = kUserPin;
    memoryCache_.fail = true;
    EXPECT_EQ(registry().enumerateDevices(), (Ids{0, 2}));
    EXPECT_FALSE(device0()->isLoggedIn());
    EXPECT_EQ(codeOf([&] { device0()->savePin(); }), ZV_PC_INTERNAL_ERROR);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(DeviceLoginTest, LostSessionIsReportedThenLoginWorksAgain)
{
    // Rows: a device logged in by the cache, and one logged in by hand.
    for (bool cached : {true, false}) {
        SCOPED_TRACE(cached);
        memoryCache_.pins.clear();
        if (cached)
            memoryCache_.pins[serialOfSlot(0)] = kUserPin;
        registry().enumerateDevices();
        Pkcs11DeviceBase* device = device0();
        if (!cached)
            device->login(kUserPin);
        ASSERT_TRUE(device->isLoggedIn());

        ASSERT_EQ(failNext_("C_GetSessionInfo", CKR_SESSION_HANDLE_INVALID, 1), CKR_OK);
        EXPECT_EQ(codeOf([&] { device->isLoggedIn(); }), ZV_PC_SESSION_INVALID);
        EXPECT_FALSE(device->isLoggedIn());
        device->login(kUserPin);
        EXPECT_TRUE(device->isLoggedIn());

        // The same through the registry's lookup with the stored PIN.
        ASSERT_EQ(failNext_("C_GetSessionInfo", CKR_SESSION_HANDLE_INVALID, 1), CKR_OK);
        EXPECT_EQ(codeOf([&] { device->isLoggedIn(); }), ZV_PC_SESSION_INVALID);
        EXPECT_TRUE(registry().device(0, true)->isLoggedIn());
        // A cached device stays logged in whatever the core believes.
        EXPECT_EQ(registry().device(0, false)->isLoggedIn(), cached);
    }
}

TEST_F(DeviceLoginTest, UpdateStateFollowsTheCore)
{
    registry().enumerateDevices();
    // No PIN known: nothing to log in with, and no error.
    EXPECT_FALSE(registry().device(0, true)->isLoggedIn());

    device0()->setPin(kUserPin);
    EXPECT_TRUE(registry().device(0, true)->isLoggedIn());
    EXPECT_FALSE(registry().device(0, false)->isLoggedIn());

    // The stored PIN no longer works: the PIN was changed elsewhere.
    device0()->setPin(kWrongPin);
    EXPECT_EQ(codeOf([&] { registry().device(0, true); }), ZV_PC_PIN_CHANGED);
    EXPECT_FALSE(device0()->isLoggedIn());
}

TEST_F(DeviceLoginTest, ChangePinRewritesTheCachedPin)
{
    const std::string newPin = "11112222";
    memoryCache_.pins[serialOfSlot(0)] = kUserPin;
    registry().enumerateDevices();
    Pkcs11DeviceBase* device = device0();

    EXPECT_EQ(codeOf([&] { device->changePin(kWrongPin, newPin); }), ZV_PC_PIN_INCORRECT);
    EXPECT_FALSE(device->isLoggedIn());

    device->changePin(kUserPin, newPin);
    EXPECT_TRUE(device->isLoggedIn());
    EXPECT_EQ(storedPin(device), newPin);
    EXPECT_EQ(memoryCache_.pins[serialOfSlot(0)], newPin);
    device->changePin(newPin, kUserPin);
}

TEST_F(DeviceLoginTest, SavePinCachesTheLoggedInPin)
{
    registry().enumerateDevices();
    Pkcs11DeviceBase* device = device0();
    device->login(kUserPin);
    device->savePin();
    EXPECT_EQ(memoryCache_.pins[serialOfSlot(0)], kUserPin);
    device->logout();
    EXPECT_TRUE(device->isLoggedIn());

    // A new device object for the token comes up logged in from the cache.
    registry().enumerateDevices();
    EXPECT_TRUE(device0()->isLoggedIn());
}

TEST_F(DeviceLoginTest, AdministratorOperationsReportTheirOwnError)
{
    registry().enumerateDevices();
    Pkcs11DeviceBase* device = device0();
    EXPECT_EQ(codeOf([&] { device->unblockUserPin(kWrongPin); }), ZV_PC_PIN_INCORRECT);
    // The operation's refusal, not the logout's, is what is reported.
    ASSERT_EQ(failNext_("C_InitPIN", CKR_PIN_LEN_RANGE, 1), CKR_OK);
    ASSERT_EQ(failNext_("C_Logout", CKR_DEVICE_ERROR, 1), CKR_OK);
    EXPECT_EQ(codeOf([&] { device->initPin(kSoPin, "99990000"); }), ZV_PC_PIN_LENGTH_INVALID);
    EXPECT_EQ(ERR_peek_error(), 0u);

    device->initPin(kSoPin, "99990000");
    device->login("99990000");
    EXPECT_TRUE(device->isLoggedIn());
    device->logout();
    device->unblockUserPin(kSoPin);
}

TEST_F(DeviceLoginTest, TypeAndPinChangeOnTheDevice)
{
    registry().enumerateDevices();
    EXPECT_EQ(device0()->type(), Pkcs11DeviceBase::TOKEN_TYPE_UNKNOWN);
    EXPECT_EQ(codeOf([&] { device0()->changePin(); }), ZV_PC_UNSUPPORTED_BY_TOKEN);
}

class DeviceModelTest : public SoftTokenTest {
protected:
    std::string config() const override
    {
        return "slots = 5\n"
               "[slot 0]\nmodel = Zentova QOR\n"
               "[slot 1]\nmodel = Zentova Vix\n"
               "[slot 2]\nmodel = Zentova Keypod 2\n"
               "[slot 3]\nmodel = Zentova QOR SC\n"
               "[slot 4]\nmodel = Zentova QOR2\n";
    }
};

TEST_F(DeviceModelTest, TypeComesFromTheExactModelText)
{
    ASSERT_EQ(registry().enumerateDevices(), (Ids{0, 1, 2, 3, 4}));
    const Pkcs11DeviceBase::DeviceType expected[] = {
        Pkcs11DeviceBase::TOKEN_TYPE_ZENTOVA_QOR, Pkcs11DeviceBase::TOKEN_TYPE_ZENTOVA_VIX,
        Pkcs11DeviceBase::TOKEN_TYPE_ZENTOVA_KEYPOD_2,
        Pkcs11DeviceBase::TOKEN_TYPE_ZENTOVA_QOR_SC, Pkcs11DeviceBase::TOKEN_TYPE_UNKNOWN};
    for (unsigned long id = 0; id < 5; id++)
        EXPECT_EQ(registry().device(id, false)->type(), expected[id]) << id;
}

// Blanks the serial number of the token in slot 2 as the module reports it.
class BlankSerialFacade : public Libp11Implementation {
public:
    int enumerate_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st** slots,
                        unsigned int* count) const override
    {
        int result = Libp11Implementation::enumerate_slots(ctx, slots, count);
        if (result == 0 && *count > 2 && (*slots)[2].token != nullptr) {
            OPENSSL_free((*slots)[2].token->serialNumber);
            (*slots)[2].token->serialNumber = OPENSSL_strdup("");
        }
        return result;
    }
};

class BlankSerialTest : public SoftTokenTest {
protected:
    bool makeRegistryAtStart() const override { return false; }
    BlankSerialFacade facade_;  // outlives the registry
};

TEST_F(BlankSerialTest, TokenWithoutSerialIsListedAndKeepsOutOfTheCache)
{
    ASSERT_NO_FATAL_FAILURE(makeRegistry(&facade_));
    ASSERT_EQ(registry().enumerateDevices(), (Ids{0, 2}));
    EXPECT_EQ(memoryCache_.calls, 1);  // slot 0's lookup only

    Pkcs11DeviceBase* device = registry().device(2, false);
    device->login(kUserPin);
    EXPECT_EQ(codeOf([&] { device->savePin(); }), ZV_PC_CANNOT_SAVE_PIN_IN_CACHE);
    EXPECT_FALSE(device->removePin());
    EXPECT_EQ(memoryCache_.calls, 1);
    EXPECT_THROW(device->serialNumber(), std::runtime_error);
    // Re-enumeration copes with the device it cannot name.
    EXPECT_EQ(registry().enumerateDevices(), (Ids{0, 2}));
}

}  // namespace
