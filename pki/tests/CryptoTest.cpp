// The device registry over the software token: set-up of OpenSSL and the
// module, enumeration, slot events and the engine switches.
#include "SoftTokenFixture.h"

#include <cstring>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "pki/ObjectIds.h"
#include "pki/OpensslPtr.h"
#include "pki/Pkcs11Device.h"
#include "zv_gost_engine.h"

using namespace pkitest;

namespace {

// Slot ids as enumerateDevices returns them and as the event map lists them. Tests compare whole
// vectors, so order counts: {0, 2} means slot 0 is listed before slot 2.
typedef std::vector<unsigned long> Ids;

// The process's facade, counting the calls that tests look at and failing
// the login of chosen slots with an exception from outside the family.
class RecordingFacade : public Libp11Implementation {
public:
    // Counts each context creation before the base facade makes it, so a test can show that a
    // refused folder never got as far as making one (ctxNew stays 0).
    PKCS11_ctx_st* CTX_new() const override
    {
        ++ctxNew;
        return Libp11Implementation::CTX_new();
    }
    // Throws a std::runtime_error, not a token library return code, for the one slot named in
    // throwOnLoginOfSlot. Every other slot, and every slot while the field is -1, logs in through
    // the base facade.
    int login(PKCS11_slot_st* slot, int so, const char* pin) const override
    {
        // The -1 check comes first and short-circuits, so the cast to unsigned long never turns -1
        // into a huge slot id that could match.
        if (throwOnLoginOfSlot >= 0
            && get_slotid_from_slot(slot) == static_cast<unsigned long>(throwOnLoginOfSlot))
            throw std::runtime_error("login failed outside the token library");
        return Libp11Implementation::login(slot, so, pin);
    }

    // Mutable because CTX_new is const yet must still count. Tests read it directly.
    mutable int ctxNew = 0;
    // -1 means no login throws. Set it to a slot id, such as 0, to make that slot's login throw.
    long throwOnLoginOfSlot = -1;
};

// Builds its registry at start, so tests can call registry() at once.
class RegistryTest : public SoftTokenTest {};

// Builds no registry at start. Each test builds its own, with or without facade_, or checks that
// building fails.
class RegistryUnbuiltTest : public SoftTokenTest {
protected:
    bool makeRegistryAtStart() const override { return false; }
    RecordingFacade facade_;  // outlives the registry
};

// Checks the objects, the string-table entries and the subjectSignTool extension that building the
// registry adds, and that none of it leaves an error on OpenSSL's queue.
TEST_F(RegistryTest, SetsUpObjectsStringTableAndExtensionAndLeavesTheQueueEmpty)
{
    EXPECT_EQ(ERR_peek_error(), 0u);
    // Every row resolves by OID, and the system's names reach the same NID.
    for (const SystemObject& row : ruOpensslObjects) {
        SCOPED_TRACE(row.oid);
        const int nid = nidOfOid(row.oid);
        ASSERT_NE(nid, NID_undef);
        EXPECT_EQ(objectNid(row.shortName), nid);
        EXPECT_EQ(objectNid(row.longName), nid);
    }
    for (const SystemStringObject& row : ruOpensslStringObjects) {
        SCOPED_TRACE(row.object.oid);
        const int nid = nidOfOid(row.object.oid);
        ASSERT_NE(nid, NID_undef);
        EXPECT_EQ(objectNid(row.object.shortName), nid);
        ASN1_STRING_TABLE* entry = ASN1_STRING_TABLE_get(nid);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->minsize, row.minLength);
        EXPECT_EQ(entry->maxsize, row.maxLength);
        EXPECT_EQ(entry->mask, row.types);
        // Only the STABLE_NO_MASK bit of the entry's flags is compared, so other bits OpenSSL
        // keeps in flags cannot fail a row.
        EXPECT_EQ(entry->flags & STABLE_NO_MASK, row.flags);
    }
    // A null result means no extension handler is registered for subjectSignTool's NID.
    EXPECT_NE(X509V3_EXT_get_nid(OBJ_sn2nid("subjectSignTool")), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(RegistryTest, BuildsAgainInTheSameProcess)
{
    // The engine exists from the first registry on, and the objects too.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(makeRegistry());
        EXPECT_EQ(ERR_peek_error(), 0u);
        EXPECT_EQ(registry().enumerateDevices(), (Ids{0, 2}));
        EXPECT_NE(ASN1_STRING_TABLE_get(nidOfOid("1.2.643.3.141.1.2")), nullptr);
    }
}

TEST_F(RegistryUnbuiltTest, FolderWithoutModuleIsALoadFailure)
{
    // With the module path removed, the build fails with ZV_PC_PKCS11_LOAD_FAILED and registry_
    // stays null.
    std::filesystem::remove(modulePath());
    EXPECT_EQ(codeOf([&] { makeRegistry(); }), ZV_PC_PKCS11_LOAD_FAILED);
    EXPECT_EQ(registry_, nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
    // Nothing of the failed set-up stays in the way of the next one.
    std::filesystem::create_symlink(ZV_SOFTTOKEN_MODULE, modulePath());
    ASSERT_NO_FATAL_FAILURE(makeRegistry());
    EXPECT_EQ(registry().enumerateDevices(), (Ids{0, 2}));
}

TEST_F(RegistryUnbuiltTest, EmptyOrRelativeFolderIsRefusedBeforeAnyLoading)
{
    RecordingFacade& facade = facade_;
    // Each folder is empty or not absolute. Crypto must refuse it with ZV_PC_BAD_PARAMS before it
    // uses the facade, as ctxNew still at 0 shows afterwards.
    for (const char* folder : {"", "relative", "./plugin", "plugin/"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(codeOf([&] { Crypto crypto(&facade, pinCache_, folder); }), ZV_PC_BAD_PARAMS);
    }
    EXPECT_EQ(facade.ctxNew, 0);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(RegistryTest, EnumeratesSlotsWithTokensInSlotOrder)
{
    EXPECT_EQ(registry().enumerateDevices(), (Ids{0, 2}));
    EXPECT_EQ(registry().device(2, false)->serialNumber(), serialOfSlot(2));
    // Slot 1 holds no token, so asking for its device is ZV_PC_DEVICE_NOT_FOUND.
    EXPECT_EQ(codeOf([&] { registry().device(1, false); }), ZV_PC_DEVICE_NOT_FOUND);
    // Enumerating again rebuilds the devices.
    EXPECT_EQ(registry().enumerateDevices(), (Ids{0, 2}));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(RegistryTest, UpdateFollowsTokensComingAndGoing)
{
    // Before any enumeration: one, reported as connected.
    DeviceEventsMap events = registry().updateDevices();
    // No enumeration has run yet, so the registry knows no device and the first update reports
    // both tokens as connected.
    EXPECT_EQ(events["connected"], (Ids{0, 2}));
    EXPECT_EQ(events["disconnected"], Ids{});

    // A second update with nothing changed still returns both keys, each with an empty list.
    events = registry().updateDevices();
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(events["connected"], Ids{});
    EXPECT_EQ(events["disconnected"], Ids{});

    // Removing slot 0's token and inserting one in slot 1 gives exactly one connected id and one
    // disconnected id. Slot 2's device is left as it was.
    ASSERT_EQ(removeToken_(0), CKR_OK);
    ASSERT_EQ(insertToken_(1), CKR_OK);
    events = registry().updateDevices();
    EXPECT_EQ(events["connected"], Ids{1});
    EXPECT_EQ(events["disconnected"], Ids{0});
    EXPECT_EQ(codeOf([&] { registry().device(0, false); }), ZV_PC_DEVICE_NOT_FOUND);
    EXPECT_EQ(registry().device(1, false)->serialNumber(), serialOfSlot(1));
    EXPECT_EQ(registry().device(2, false)->serialNumber(), serialOfSlot(2));

    ASSERT_EQ(insertToken_(0), CKR_OK);
    events = registry().updateDevices();
    EXPECT_EQ(events["connected"], Ids{0});
    EXPECT_EQ(events["disconnected"], Ids{});
    EXPECT_EQ(registry().device(0, false)->serialNumber(), serialOfSlot(0));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(RegistryUnbuiltTest, OneTokenThatCannotBeBuiltDoesNotStopTheUpdate)
{
    RecordingFacade& facade = facade_;
    ASSERT_NO_FATAL_FAILURE(makeRegistry(&facade));
    registry().enumerateDevices();
    // Slot 0's device cannot come up (its cached login throws from outside
    // the token library); slot 2's event must still be applied.
    memoryCache_.pins[serialOfSlot(0)] = kUserPin;
    facade.throwOnLoginOfSlot = 0;
    ASSERT_EQ(removeToken_(0), CKR_OK);
    ASSERT_EQ(insertToken_(0), CKR_OK);
    ASSERT_EQ(removeToken_(2), CKR_OK);

    DeviceEventsMap events = registry().updateDevices();
    EXPECT_EQ(events["connected"], Ids{});
    // Slot 0 is reported as disconnected, not connected: its old device is gone and its new one
    // could not be built.
    EXPECT_EQ(events["disconnected"], (Ids{0, 2}));
    EXPECT_EQ(codeOf([&] { registry().device(0, false); }), ZV_PC_DEVICE_NOT_FOUND);
    EXPECT_EQ(codeOf([&] { registry().device(2, false); }), ZV_PC_DEVICE_NOT_FOUND);

    // With the throw switched off, enumerating builds slot 0 again, and the cached PIN logs it in.
    facade.throwOnLoginOfSlot = -1;
    EXPECT_EQ(registry().enumerateDevices(), Ids{0});
    EXPECT_TRUE(registry().device(0, false)->isLoggedIn());
}

// A re-enumeration keeps what the devices knew, by token serial number: a
// token that was logged in stays so through the slot record that the new
// device takes over, without a PIN presented; a device that was logged out
// hands its PIN on, and the new one logs in with it when asked.
TEST_F(RegistryTest, KeepsALoginAndAPinAcrossEnumerationBySerialNumber)
{
    // Looks up the soft token's call log by symbol name, so the test can count the C_Login calls
    // the module received since clearCalls.
    CK_ULONG (*callCount)(void) = nullptr;
    CK_RV (*getCall)(CK_ULONG, zvst_call*) = nullptr;
    void (*clearCalls)(void) = nullptr;
    resolve(callCount, "zvst_call_count");
    resolve(getCall, "zvst_get_call");
    resolve(clearCalls, "zvst_clear_calls");
    auto logins = [&] {
        int n = 0;
        for (CK_ULONG i = 0; i < callCount(); i++) {
            zvst_call c;
            // Counts only entries that read back with CKR_OK and whose function name is C_Login.
            n += getCall(i, &c) == CKR_OK && std::strcmp(c.function, "C_Login") == 0;
        }
        return n;
    };

    registry().enumerateDevices();
    Pkcs11DeviceBase* device = registry().device(0, false);
    device->login(kUserPin);
    ASSERT_TRUE(device->isLoggedIn());

    clearCalls();
    registry().enumerateDevices();
    device = registry().device(0, true);
    EXPECT_TRUE(device->isLoggedIn());
    EXPECT_EQ(storedPin(device), kUserPin);
    EXPECT_EQ(logins(), 0) << "the login was taken over";
    EXPECT_EQ(storedPin(registry().device(2, true)), "");
    EXPECT_FALSE(registry().device(2, true)->isLoggedIn());

    // Logged out, the PIN known.
    std::shared_ptr<SecretText> held = device->getPin();
    registry().device(0, false);
    ASSERT_FALSE(registry().device(0, false)->isLoggedIn());
    clearCalls();
    registry().enumerateDevices();
    device = registry().device(0, false);
    EXPECT_FALSE(device->isLoggedIn());
    EXPECT_EQ(storedPin(device), kUserPin);
    // device(0, true) logs the new device in with the PIN handed on from the old one. The call log
    // shows exactly one C_Login for this.
    EXPECT_TRUE(registry().device(0, true)->isLoggedIn());
    EXPECT_EQ(logins(), 1);
}

TEST_F(RegistryTest, EngineLosesSessionAndHashSwitchWithTheRegistry)
{
    registry().enumerateDevices();
    Pkcs11DeviceBase* device = registry().device(0, false);
    device->login(kUserPin);
    ASSERT_TRUE(registry().useDevice(device));
    // A nonzero return means the switch was accepted. The engine controls below then report a
    // session and hash type 1.
    EXPECT_NE(registry().useHardwareHash(true), 0);

    ENGINE* engine = ENGINE_by_id(ZV_GE_ENGINE_ID);
    ASSERT_NE(engine, nullptr);
    void* session = nullptr;
    int hashType = -1;
    ASSERT_EQ(ENGINE_ctrl(engine, ZV_GE_CMD_GET_SESSION, 0, &session, nullptr), 1);
    ASSERT_EQ(ENGINE_ctrl(engine, ZV_GE_CMD_GET_HASH_TYPE, 0, &hashType, nullptr), 1);
    EXPECT_NE(session, nullptr);
    EXPECT_EQ(hashType, 1);

    // Destroying the registry must clear both engine settings, which read back as a null session
    // and hash type 0. The engine reference from ENGINE_by_id lives on past the registry and is
    // freed at the end.
    registry_.reset();
    ASSERT_EQ(ENGINE_ctrl(engine, ZV_GE_CMD_GET_SESSION, 0, &session, nullptr), 1);
    ASSERT_EQ(ENGINE_ctrl(engine, ZV_GE_CMD_GET_HASH_TYPE, 0, &hashType, nullptr), 1);
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(hashType, 0);
    ENGINE_free(engine);
}

TEST(ObjectIds, NewOidUnderATakenNameIsRefused)
{
    // Rows: a short name and a long name that OpenSSL already uses.
    const SystemObject rows[] = {
        {"CN", "Some Name Nobody Uses", "1.3.6.1.4.1.99999.1"},
        {"someUnusedShortName", "commonName", "1.3.6.1.4.1.99999.2"},
    };
    // Each row reuses a short or long name that OpenSSL already has. Registration throws, and
    // leaves neither the new OID nor an error on the queue.
    for (const SystemObject& row : rows) {
        SCOPED_TRACE(row.oid);
        EXPECT_THROW(registerSystemObject(row), OpensslException);
        EXPECT_EQ(nidOfOid(row.oid), NID_undef);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
    // A known OID is taken as it is, whatever the row calls it.
    EXPECT_EQ(registerSystemObject({"x", "y", "2.5.4.3"}), NID_commonName);
}

TEST(ObjectIds, SystemNamesOnOutputAndInput)
{
    ERR_clear_error();
    Openssl::Asn1ObjectPtr kc1(OBJ_txt2obj("1.2.643.100.113.1", 1));
    ASSERT_TRUE(kc1);
    // objectShortName gives the system's name for a registered OID, the dotted text for an unknown
    // one, and OpenSSL's own name for a built-in one.
    EXPECT_EQ(objectShortName(kc1.get()), "KC1");
    Openssl::Asn1ObjectPtr unknown(OBJ_txt2obj("1.2.3.4.5", 1));
    EXPECT_EQ(objectShortName(unknown.get()), "1.2.3.4.5");
    Openssl::Asn1ObjectPtr serverAuth(OBJ_nid2obj(NID_server_auth));
    EXPECT_EQ(objectShortName(serverAuth.get()), "serverAuth");

    EXPECT_EQ(objectNid("KC1"), OBJ_txt2nid("1.2.643.100.113.1"));
    EXPECT_EQ(objectNid("KA1"), OBJ_txt2nid("1.2.643.100.113.6"));
    EXPECT_EQ(objectNid("serverAuth"), NID_server_auth);
    EXPECT_EQ(objectNid("2.5.4.3"), NID_commonName);
    // An unknown name gives NID_undef and an empty pointer, and leaves no error on the queue.
    EXPECT_EQ(objectNid("bogus"), NID_undef);
    EXPECT_FALSE(objectOf("bogus"));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(ObjectIds, EveryNameShownIsTakenBackForItsObject)
{
    ERR_clear_error();
    std::vector<std::string> oids = {"2.5.29.32.0", "1.3.6.1.5.5.7.3.4", "1.3.6.1.4.1.99999.4"};
    for (const SystemObject& row : ruOpensslObjects)
        oids.push_back(row.oid);
    for (const SystemStringObject& row : ruOpensslStringObjects)
        oids.push_back(row.object.oid);
    for (const std::string& oid : oids) {
        SCOPED_TRACE(oid);
        // The OID is parsed as digits only (no_name 1). The shown name must then map back through
        // objectOf to the same object.
        Openssl::Asn1ObjectPtr object(OBJ_txt2obj(oid.c_str(), 1));
        ASSERT_TRUE(object);
        const std::string shown = objectShortName(object.get());
        Openssl::Asn1ObjectPtr back = objectOf(shown);
        ASSERT_TRUE(back) << shown;
        EXPECT_EQ(OBJ_cmp(back.get(), object.get()), 0) << shown;
        // OpenSSL's own parsers get a text they know for the same object.
        Openssl::Asn1ObjectPtr parsed(OBJ_txt2obj(opensslText(shown).c_str(), 0));
        ASSERT_TRUE(parsed) << shown;
        EXPECT_EQ(OBJ_cmp(parsed.get(), object.get()), 0) << shown;
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(SubjectSignTool, TextConversions)
{
    ERR_clear_error();
    // Non-ASCII UTF-8 bytes mixed with quotes and digits must come back byte for byte in both
    // directions.
    const char* text = "\xD0\xA1\xD0\x9A\xD0\x97\xD0\x98 \"Tool\" 2.0";
    ASN1_UTF8STRING* value =
        static_cast<ASN1_UTF8STRING*>(Crypto::s2i_ASN1_UTF8STRING(nullptr, nullptr, text));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          ASN1_STRING_length(value)),
              text);
    char* back = Crypto::i2s_ASN1_UTF8STRING(nullptr, value);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back, text);
    OPENSSL_free(back);
    ASN1_UTF8STRING_free(value);

    ASN1_UTF8STRING* empty = ASN1_UTF8STRING_new();
    // Both an empty string and a null one give null on output.
    EXPECT_EQ(Crypto::i2s_ASN1_UTF8STRING(nullptr, empty), nullptr);
    EXPECT_EQ(Crypto::i2s_ASN1_UTF8STRING(nullptr, nullptr), nullptr);
    ASN1_UTF8STRING_free(empty);
    EXPECT_EQ(ERR_peek_error(), 0u);

    // A null input gives null and puts X509V3_R_INVALID_NULL_ARGUMENT from the X509V3 library on
    // the queue. The queue is then cleared so later checks start from an empty one.
    EXPECT_EQ(Crypto::s2i_ASN1_UTF8STRING(nullptr, nullptr, nullptr), nullptr);
    const unsigned long error = ERR_get_error();
    EXPECT_EQ(ERR_GET_LIB(error), ERR_LIB_X509V3);
    EXPECT_EQ(ERR_GET_REASON(error), X509V3_R_INVALID_NULL_ARGUMENT);
    ERR_clear_error();
}

}  // namespace
