// Binding, control commands, the ZVGE error library and the session records.
#include <cstring>

#include <openssl/engine.h>

#include "engine_int.h"
#include "err.h"
#include "p11_session.h"
#include "test_util.h"

using namespace zvtest;

// AddGlobalTestEnvironment takes ownership of the environment, and calling it from a static
// initializer registers it before main runs, so its SetUp runs before any test in the binary.
static ::testing::Environment *const kEngineEnv =
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

namespace {

// Deleter for the unique_ptr alias below, so each reference returned by ENGINE_by_id is dropped
// with ENGINE_free when the holder leaves scope.
struct EngineFree { void operator()(ENGINE *e) const { ENGINE_free(e); } };
using Engine = std::unique_ptr<ENGINE, EngineFree>;

// Each call returns a new structural reference to the engine registered under ZV_GE_ENGINE_ID, or
// an empty holder if no engine has that id.
Engine engine() { return Engine(ENGINE_by_id(ZV_GE_ENGINE_ID)); }

TEST(EngineBinding, InitOncePerProcessAndRegisteredAsDefault)
{
    // zv_ge_init is expected to return 0 here, and the engine must still be found by its id
    // afterwards.
    EXPECT_EQ(zv_ge_init(), 0);
    Engine e = engine();
    ASSERT_TRUE(e);
    EXPECT_STREQ(ENGINE_get_name(e.get()), ZV_GE_ENGINE_NAME);
    // Default for digests and public-key methods.
    ENGINE *d = ENGINE_get_digest_engine(NID_id_GostR3411_2012_256);
    EXPECT_EQ(d, e.get());
    // Releases the reference taken by ENGINE_get_digest_engine, which the unique_ptr does not own.
    ENGINE_free(d);
    ENGINE *p = ENGINE_get_pkey_meth_engine(NID_id_GostR3410_2012_512);
    EXPECT_EQ(p, e.get());
    ENGINE_free(p);
}

// Both calls on a fresh ENGINE are expected to return 0: the first passes an id other than the
// engine's, and the second passes the engine's own id.
TEST(EngineBinding, BindRefusesAnotherIdAndASecondBinding)
{
    Engine fresh(ENGINE_new());
    EXPECT_EQ(bind_gost(fresh.get(), "gost"), 0);
    EXPECT_EQ(bind_gost(fresh.get(), ZV_GE_ENGINE_ID), 0);
}

TEST(EngineBinding, AlgorithmsReachableByName)
{
    // Each name must resolve through OpenSSL's global name tables; streaming the name tags a
    // failure with the algorithm that was missing.
    for (const char *name : {"md_gost94", "md_gost12_256", "md_gost12_512", "gost-mac", "gost-mac-12"})
        EXPECT_NE(EVP_get_digestbyname(name), nullptr) << name;
    for (const char *name : {"gost89", "gost89-cbc", "gost89-cnt", "gost89-cnt-12", "grasshopper-ecb",
                             "grasshopper-cbc", "grasshopper-cfb", "grasshopper-ofb", "grasshopper-ctr",
                             "kuznyechik-ctr"})
        EXPECT_NE(EVP_get_cipherbyname(name), nullptr) << name;
}

TEST(EngineCommands, CommandTableCarriesOwnAndParameterCommands)
{
    // Pairs each control command name with the number the engine's command table must report for
    // it.
    static const struct {
        const char *name;
        int number;
    } rows[] = {{"SET_SESSION", 202}, {"GET_SESSION", 203}, {"SET_HASH_TYPE", 204},
                {"GET_HASH_TYPE", 205}, {"CRYPT_PARAMS", 200}, {"PBE_PARAMS", 201}};
    Engine e = engine();
    // ENGINE_CTRL_GET_CMD_FROM_NAME searches the engine's command table by name and returns the
    // number. The const_cast is needed only because ENGINE_ctrl takes a non-const void pointer.
    for (const auto &row : rows)
        EXPECT_EQ(ENGINE_ctrl(e.get(), ENGINE_CTRL_GET_CMD_FROM_NAME, 0,
                              const_cast<char *>(row.name), nullptr), row.number)
            << row.name;
}

TEST(EngineCommands, SessionBlockReplacedAndHandedBack)
{
    Engine e = engine();
    zv_ge_session_data *got = nullptr;

    // The first block is freed when the second arrives (ASan reports a leak
    // otherwise); the engine frees the last one when it is destroyed.
    ASSERT_EQ(ENGINE_ctrl(e.get(), ZV_GE_CMD_SET_SESSION, 0, zv_ge_session_data_new(nullptr, 1), nullptr), 1);
    zv_ge_session_data *second = zv_ge_session_data_new(nullptr, 2);
    ASSERT_EQ(ENGINE_ctrl(e.get(), ZV_GE_CMD_SET_SESSION, 0, second, nullptr), 1);
    // GET_SESSION writes the stored block's pointer through the void pointer, so got receives the
    // block itself.
    ASSERT_EQ(ENGINE_ctrl(e.get(), ZV_GE_CMD_GET_SESSION, 0, &got, nullptr), 1);
    // The handed-back pointer is the same one passed to the second SET_SESSION, and its session
    // field carries the 2 given to zv_ge_session_data_new.
    EXPECT_EQ(got, second);
    EXPECT_EQ(got->session, 2u);
    // With no place to write the pointer, GET_SESSION returns 0.
    EXPECT_EQ(ENGINE_ctrl(e.get(), ZV_GE_CMD_GET_SESSION, 0, nullptr, nullptr), 0);
}

TEST(EngineCommands, HashTypeStartsAtSoftwareAndKeepsTheNumber)
{
    Engine e = engine();
    int type = -1;

    // The type is read into an int through the void pointer and starts at 0. SET_HASH_TYPE takes
    // the new value in the long argument, so 1 is passed as i.
    ASSERT_EQ(ENGINE_ctrl(e.get(), ZV_GE_CMD_GET_HASH_TYPE, 0, &type, nullptr), 1);
    EXPECT_EQ(type, 0);
    ASSERT_EQ(ENGINE_ctrl(e.get(), ZV_GE_CMD_SET_HASH_TYPE, 1, nullptr, nullptr), 1);
    ASSERT_EQ(ENGINE_ctrl(e.get(), ZV_GE_CMD_GET_HASH_TYPE, 0, &type, nullptr), 1);
    EXPECT_EQ(type, 1);
    // Puts the hash type back to 0, because every ENGINE_by_id call in this binary reaches the
    // same engine and later tests read its state.
    ENGINE_ctrl(e.get(), ZV_GE_CMD_SET_HASH_TYPE, 0, nullptr, nullptr);
}

TEST(EngineCommands, ParameterCommandReachesGostParameters)
{
    Engine e = engine();
    // The string form of the command goes through the engine's command table by name, and the
    // value is then read back through get_gost_engine_param.
    ASSERT_EQ(ENGINE_ctrl_cmd_string(e.get(), "CRYPT_PARAMS", "id-Gost28147-89-CryptoPro-B-ParamSet", 0), 1);
    const char *value = get_gost_engine_param(GOST_PARAM_CRYPT_PARAMS);
    // The stored value is asserted only when the CRYPT_PARAMS environment variable is unset.
    if (getenv("CRYPT_PARAMS") == nullptr) {
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value, "id-Gost28147-89-CryptoPro-B-ParamSet");
    }
    // A number that is not among the table's commands gives a result of 0 or less.
    EXPECT_LE(ENGINE_ctrl(e.get(), 299, 0, nullptr, nullptr), 0);
}

// PKCS#11 return codes as ZVGE reasons.
TEST(ZvgeErrors, ReturnCodesConvertToReasons)
{
    // Pairs each PKCS#11 return value with the ZVGE reason it must convert to and the reason text.
    // Rows with a null text are only converted.
    static const struct {
        CK_RV rv;
        int reason;
        const char *text;
    } rows[] = {
        {CKR_OK, 147, "pkcs11 ok"},
        {CKR_ARGUMENTS_BAD, 101, "pkcs11 arguments bad"},
        {CKR_DEVICE_REMOVED, 115, "pkcs11 device removed"},
        {CKR_PIN_INCORRECT, 151, "pkcs11 pin incorrect"},
        {CKR_SESSION_HANDLE_INVALID, 161, "pkcs11 session handle invalid"},
        {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, 188, "pkcs11 wrapping key type inconsistent"},
        {CKR_FUNCTION_REJECTED, 124, "pkcs11 function rejected"},
        {4, 68, nullptr},                // a gap in the standard's numbering
        {0x80000001UL, 68, nullptr},     // vendor code
        {CKR_PUBLIC_KEY_INVALID, 68, nullptr},  // named later than the table's names
    };
    // For every row, the conversion result is checked. For rows with text, an error is then raised
    // with that reason, its library and reason string are read back, and the queue is cleared so
    // the next row starts empty.
    for (const auto &row : rows) {
        // std::hex prints the failing return value in hexadecimal, the form PKCS#11 codes are
        // written in.
        EXPECT_EQ(zv_ge_convert_p11_err(row.rv), row.reason) << std::hex << row.rv;
        if (row.text != nullptr) {
            ZVGEerr(ZVGE_F_SIGN, row.reason);
            unsigned long e = ERR_peek_last_error();
            EXPECT_EQ(ERR_GET_LIB(e), get_ZVGE_lib_error_code());
            EXPECT_STREQ(ERR_reason_error_string(e), row.text);
            ERR_clear_error();
        }
    }
}

TEST(ZvgeErrors, EntryCarriesFunctionName)
{
    const char *func = nullptr;
    ZVGEerr(ZVGE_F_DERIVE, ZVGE_R_NO_SESSION);
    // ERR_peek_last_error_func also reports the function recorded with the entry, so ZVGE_F_DERIVE
    // must map to the name "derive".
    unsigned long e = ERR_peek_last_error_func(&func);
    EXPECT_EQ(ERR_GET_REASON(e), ZVGE_R_NO_SESSION);
    ASSERT_NE(func, nullptr);
    EXPECT_STREQ(func, "derive");
    EXPECT_STREQ(ERR_reason_error_string(e), "unable to find any session");
    ERR_clear_error();
}

// A module stand-in that counts closed sessions.
int gClosed;
// Matches the C_CloseSession signature, so it can be placed in the function list. It counts each
// call in gClosed and reports success.
CK_RV countClose(CK_SESSION_HANDLE) { ++gClosed; return CKR_OK; }

TEST(SessionWrapper, LastReleaseClosesTheSession)
{
    // The list is zeroed so that C_CloseSession is its only non-null entry.
    CK_FUNCTION_LIST functions;
    std::memset(&functions, 0, sizeof(functions));
    functions.C_CloseSession = countClose;
    gClosed = 0;

    // The wrapper starts with one reference. up_ref raises the count to two, so the first free
    // leaves it open and only the second free closes the session, which raises gClosed to 1.
    zv_ge_p11_session *w = zv_ge_p11_session_wrap(&functions, nullptr, 7);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(zv_ge_p11_session_up_ref(w), 1);
    zv_ge_p11_session_free(w);
    EXPECT_EQ(gClosed, 0);
    // lock and unlock each return 1 while a reference remains.
    EXPECT_EQ(zv_ge_p11_session_lock(w), 1);
    EXPECT_EQ(zv_ge_p11_session_unlock(w), 1);
    zv_ge_p11_session_free(w);
    EXPECT_EQ(gClosed, 1);
    // Freeing a null wrapper must return without touching the module.
    zv_ge_p11_session_free(nullptr);
}

TEST(SessionWrapper, FreeingATokenKeyReleasesItsWrapper)
{
    CK_FUNCTION_LIST functions;
    std::memset(&functions, 0, sizeof(functions));
    functions.C_CloseSession = countClose;
    gClosed = 0;

    Pkey key = generateKey(NID_id_GostR3410_2012_256, "A");
    ASSERT_TRUE(key);
    // The key data is zeroed so all of its fields except session stay null. The wrapper starts at
    // one reference, and the up_ref below raises it to two.
    auto *data = static_cast<zv_ge_key_data *>(OPENSSL_zalloc(sizeof(zv_ge_key_data)));
    data->session = zv_ge_p11_session_wrap(&functions, nullptr, 9);
    zv_ge_p11_session_up_ref(data->session);  // the token library's own reference
    // Attaches the data to the key's EC_KEY under ZV_GE_KEY_DATA_INDEX. Freeing the key then drops
    // one wrapper reference, from 2 to 1, so the session stays open.
    EC_KEY_set_ex_data(static_cast<EC_KEY *>(EVP_PKEY_get0(key.get())), ZV_GE_KEY_DATA_INDEX, data);
    zv_ge_p11_session *wrapper = data->session;
    key.reset();
    EXPECT_EQ(gClosed, 0);  // another reference remains
    // Dropping the last reference, from 1 to 0, closes the session.
    zv_ge_p11_session_free(wrapper);
    EXPECT_EQ(gClosed, 1);
}

} // namespace
