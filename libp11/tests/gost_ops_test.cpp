// GOST signing, key agreement and hashing on the token, and GOST 28147-89
// secret keys, against the software token: signatures verify with the
// software GOST R 34.10 verification on every parameter set, agreed keys
// equal the software VKO, digests equal the software hashes; the mechanism
// parameters the module receives, the signing route on a confirming token
// and the error entries of failing calls.
#include "softtoken_fixture.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "gost_cipher.h"
#include "gost_lcl.h"
#include "gosthash.h"
#include "gosthash2012.h"
#include "../../softtoken/tests/gost_soft_keys.h"

using namespace p11test;

namespace {

using Bytes = std::vector<unsigned char>;

// Random input for hashes, UKMs, IVs, key values and plaintext, so every run compares token and
// software results on fresh data.
Bytes randomBytes(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// DER OIDs: parameter sets (RFC 4357, RFC 7836) and hash parameters.
const Bytes kSet2001Test = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x00};
const Bytes kSetA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
const Bytes kSetB = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02};
const Bytes kSetC = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03};
const Bytes kSetXchA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00};
const Bytes kSetXchB = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01};
const Bytes kSet512A = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01};
const Bytes kSet512B = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02};
const Bytes kHash94 = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
const Bytes kHash256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const Bytes kHash512 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};

// What the module received through the hooked entries.
struct Seen {
    // Parallel to params: index i of each comes from the same hooked call, whether C_DeriveKey or
    // C_DigestInit.
    std::vector<CK_MECHANISM_TYPE> mechanisms;
    std::vector<Bytes> params;
    std::vector<std::vector<CK_ATTRIBUTE_TYPE>> templates;
    // derived holds handles returned by successful derivations, and destroyed holds every handle
    // passed to C_DestroyObject. The tests expect the two lists to be equal, meaning each derived
    // key was destroyed.
    std::vector<CK_OBJECT_HANDLE> derived, destroyed;
};
// Kept at file scope because the hooks are plain functions that the module's function table calls
// without any context.
Seen gSeen;
// A copy of the module's function list with three entries replaced; installed in the context while
// hooked.
CK_FUNCTION_LIST gHooked;
// The module's real list; the hooks forward to it and unhook puts it back.
CK_FUNCTION_LIST_PTR gReal;

// Copies the parameter bytes because the mechanism's buffer belongs to the caller. A null
// parameter is recorded as an empty vector, which is what a hardware digest sends.
void note(CK_MECHANISM_PTR m)
{
    gSeen.mechanisms.push_back(m->mechanism);
    const unsigned char *p = static_cast<const unsigned char *>(m->pParameter);
    gSeen.params.push_back(p != nullptr ? Bytes(p, p + m->ulParameterLen) : Bytes());
}

// Records the mechanism and the template's attribute types in order, then forwards. Only a
// successful derivation adds its handle, so derived counts the keys that actually reached the
// token.
CK_RV hookedDerive(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE base,
                   CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR out)
{
    note(m);
    std::vector<CK_ATTRIBUTE_TYPE> types;
    for (CK_ULONG i = 0; i < n; i++)
        types.push_back(t[i].type);
    gSeen.templates.push_back(types);
    CK_RV rv = gReal->C_DeriveKey(s, m, base, t, n, out);
    if (rv == CKR_OK)
        gSeen.derived.push_back(*out);
    return rv;
}

CK_RV hookedDigestInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m)
{
    note(m);
    return gReal->C_DigestInit(s, m);
}

CK_RV hookedDestroy(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o)
{
    gSeen.destroyed.push_back(o);
    return gReal->C_DestroyObject(s, o);
}

using gosttest::EcKey;
using gosttest::publicKey;
using gosttest::publicValue;
using gosttest::softKey;

// Signing, agreement and hashing run on a logged-in token. hook() swaps the context's function
// list so chosen module calls are recorded on the way through, and unhook() restores it.
class GostOpsTest : public EnumeratedTest {
public:
    bool loginAtStart() const override { return true; }

    void TearDown() override
    {
        // A failed ASSERT can return between hook() and unhook(). Restoring the real list first
        // keeps the base teardown's module calls off gHooked.
        unhook();
        EnumeratedTest::TearDown();
    }
    void hook()
    {
        // Starts a fresh record, so each hooked operation sees only its own calls.
        gSeen = Seen();
        gReal = PRIVCTX(ctx_)->method;
        // All other entries stay as the module's, so unhooked functions still reach it.
        gHooked = *gReal;
        gHooked.C_DeriveKey = hookedDerive;
        gHooked.C_DigestInit = hookedDigestInit;
        gHooked.C_DestroyObject = hookedDestroy;
        PRIVCTX(ctx_)->method = &gHooked;
    }
    void unhook()
    {
        // Restores only while the hooked list is installed, so a second call, or a call without
        // hook(), leaves the method alone.
        if (ctx_ != nullptr && gReal != nullptr && PRIVCTX(ctx_)->method == &gHooked)
            PRIVCTX(ctx_)->method = gReal;
    }

    // A key pair made through the library; returns its private key record.
    PKCS11_KEY *generate(const char *id, unsigned long keyType, const Bytes &set,
                         const Bytes *hash, unsigned long flags = 0)
    {
        // Zeroed so the fields not set below, such as hash parameters and flags, are 0 or null.
        PKCS11_KEYGEN_ATTR attr;
        std::memset(&attr, 0, sizeof(attr));
        attr.keyType = keyType;
        attr.paramset = set.data();
        attr.paramsetLen = set.size();
        // The 512-bit rows pass no hash parameters.
        if (hash != nullptr) {
            attr.hashParams = hash->data();
            attr.hashParamsLen = hash->size();
        }
        attr.id = reinterpret_cast<const unsigned char *>(id);
        attr.idLen = std::strlen(id);
        attr.flags = flags;
        // A failed generation is recorded but the lookup still runs; it may then return nullptr,
        // which callers assert against.
        EXPECT_EQ(PKCS11_generate_GOST_key(token0(), &attr), 0);
        // Found by id after generating because a generation can move key records.
        return PKCS11_find_key_by_id(token0(), attr.id, static_cast<int>(attr.idLen));
    }
    // Returns len bytes of the key's public value; the tests use 64 for 256-bit keys and 128 for
    // 512-bit ones.
    Bytes publicOf(PKCS11_KEY *key, size_t len)
    {
        Bytes v(len);
        EXPECT_EQ(PKCS11_get_GOST_public_key_value(key, v.data(), static_cast<unsigned>(len)), 1);
        return v;
    }
    CK_SESSION_HANDLE session() { return PRIVSLOT(slot0())->session; }
    bool objectExists(CK_OBJECT_HANDLE o)
    {
        CK_OBJECT_CLASS cls;
        CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof(cls)};
        // Only CKR_OBJECT_HANDLE_INVALID counts as absent; any other answer, even an error, counts
        // as present.
        return funcs()->C_GetAttributeValue(session(), o, &a, 1) != CKR_OBJECT_HANDLE_INVALID;
    }
};

TEST_F(GostOpsTest, TokenReportsItsGostMechanismsAsHardware)
{
    PKCS11_TOKEN_SUPPORTED_MECHANISMS m;
    std::memset(&m, 0, sizeof(m));
    ASSERT_EQ(PKCS11_get_token_supported_mechanisms(slot0(), &m), 0);
    // hashes 1, 2, 4; GOST R 34.10-2001 and 2012 256/512-bit keys; GOST 28147-89
    EXPECT_EQ(m.hardwareHashes & 7u, 7u);
    EXPECT_EQ(m.hardwareKeyAlgorithms & 7u, 7u);
    EXPECT_EQ(m.hardwareCiphers & 0x20u, 0x20u);
}

// One row per parameter set of the token's curve table, with the hash type
// the key signs (1 GOST R 34.11-94, 2 and 4 GOST R 34.11-2012 256/512).
struct SignRow {
    // Each signature is sigLen bytes, 64 for 256-bit keys and 128 for 512-bit ones, and the hash
    // signed is half that: 32 or 64 bytes.
    const char *name;
    unsigned long keyType;
    const Bytes &set;
    const Bytes *hash;
    int nid;
    unsigned long hashType;
    CK_MECHANISM_TYPE mech;
    unsigned sigLen;
};

// Six 256-bit rows using CKM_GOSTR3410 and two 512-bit rows using the vendor mechanism. The two
// rows marked 2012 pass the 256-bit hash parameters and sign with hash type 2.
const SignRow kSignRows[] = {
    {"2001 test set", CKK_GOSTR3410, kSet2001Test, &kHash94, NID_id_GostR3410_2001_TestParamSet,
     1, CKM_GOSTR3410, 64},
    {"CryptoPro A, 2012", CKK_GOSTR3410, kSetA, &kHash256,
     NID_id_GostR3410_2001_CryptoPro_A_ParamSet, 2, CKM_GOSTR3410, 64},
    {"CryptoPro B", CKK_GOSTR3410, kSetB, &kHash94, NID_id_GostR3410_2001_CryptoPro_B_ParamSet, 1,
     CKM_GOSTR3410, 64},
    {"CryptoPro C, 2012", CKK_GOSTR3410, kSetC, &kHash256,
     NID_id_GostR3410_2001_CryptoPro_C_ParamSet, 2, CKM_GOSTR3410, 64},
    {"CryptoPro XchA", CKK_GOSTR3410, kSetXchA, &kHash94,
     NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet, 1, CKM_GOSTR3410, 64},
    {"CryptoPro XchB", CKK_GOSTR3410, kSetXchB, &kHash94,
     NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet, 1, CKM_GOSTR3410, 64},
    {"TC26 512 A", CKK_ZV_GOSTR3410_512, kSet512A, nullptr,
     NID_id_tc26_gost_3410_2012_512_paramSetA, 4, CKM_ZV_GOSTR3410_512, 128},
    {"TC26 512 B", CKK_ZV_GOSTR3410_512, kSet512B, nullptr,
     NID_id_tc26_gost_3410_2012_512_paramSetB, 4, CKM_ZV_GOSTR3410_512, 128},
};

// For each row: generate a key, rebuild its public key in software, and sign a random hash on the
// token. Then check the mechanism and route used, verify in software, and expect a changed hash to
// fail verification.
TEST_F(GostOpsTest, TokenSignaturesVerifyInSoftwareOnEveryParameterSet)
{
    for (const SignRow &r : kSignRows) {
        SCOPED_TRACE(r.name);
        PKCS11_KEY *key = generate(r.name, r.keyType, r.set, r.hash);
        ASSERT_NE(key, nullptr);
        EcKey pub = publicKey(publicOf(key, r.sigLen), r.nid);
        ASSERT_TRUE(pub);
        // A 128-byte signature buffer fits both sizes, and len passes its capacity in.
        Bytes hash = randomBytes(r.sigLen / 2), sig(128);
        unsigned len = static_cast<unsigned>(sig.size());
        clearCalls_();
        ASSERT_EQ(PKCS11_sign_GOST3410(hash.data(), static_cast<unsigned>(hash.size()), sig.data(),
                                       &len, key, r.hashType),
                  0);
        // len comes back as the signature's actual length.
        ASSERT_EQ(len, r.sigLen);
        std::vector<zvst_call> init = calls("C_SignInit");
        ASSERT_EQ(init.size(), 1u);
        EXPECT_EQ(init[0].mechanism, r.mech);
        // This token takes the standard C_SignInit route; the vendor route shows up only on the
        // confirming token below.
        EXPECT_EQ(countCalls("signInitNoConfirm"), 0u);

        // s || r, the hash read as a little-endian number.
        DSA_SIG *s = unpack_cp_signature(sig.data(), len);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(gost_ec_verify(hash.data(), static_cast<int>(hash.size()), s, pub.get()), 1);
        // Changes the least significant byte of the number the hash is read as, so verification
        // must fail.
        hash[0] ^= 1;
        EXPECT_EQ(gost_ec_verify(hash.data(), static_cast<int>(hash.size()), s, pub.get()), 0);
        DSA_SIG_free(s);
        // Clears the error queue before the next row.
        ERR_clear_error();
    }
}

// The journal records each signature of a journal key.  A buffer too small
// for it (the journal grew since its length was asked: another process
// signed) fails with the length the journal needs now, so the caller can
// read again.
TEST_F(GostOpsTest, JournalReadIntoAShortBufferGivesTheLengthItNeeds)
{
    // A key generated with KEYGEN_FLAG_JOURNAL, so each of its signatures adds to the slot's
    // journal.
    PKCS11_KEY *key = generate("j", CKK_GOSTR3410, kSetA, &kHash256, KEYGEN_FLAG_JOURNAL);
    ASSERT_NE(key, nullptr);
    // Signs a 32-byte hash with hash type 2.
    auto sign = [&](const Bytes &hash) {
        Bytes sig(64);
        unsigned len = static_cast<unsigned>(sig.size());
        ASSERT_EQ(PKCS11_sign_GOST3410(hash.data(), 32, sig.data(), &len, key, 2), 0);
    };
    sign(randomBytes(32));
    unsigned long asked = 0;
    // A null buffer asks only for the length.
    ASSERT_EQ(PKCS11_get_journal(slot0(), nullptr, &asked), 0);
    ASSERT_GT(asked, 0u);
    const Bytes last = randomBytes(32);
    // A second signature after the length was asked makes the journal longer than asked.
    sign(last);

    Bytes buffer(asked);
    unsigned long length = asked;
    // The old length is refused, and length is overwritten with what the journal needs now.
    EXPECT_EQ(PKCS11_get_journal(slot0(), buffer.data(), &length), -1);
    ErrorEntry e = takeError();
    EXPECT_EQ(e.reason, (int)CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(e.function, "PKCS11_get_journal");
    ASSERT_GT(length, asked);

    buffer.assign(length, 0);
    const unsigned long needed = length;
    // A buffer of exactly the reported size succeeds, and the reported length does not change.
    ASSERT_EQ(PKCS11_get_journal(slot0(), buffer.data(), &length), 0);
    EXPECT_EQ(length, needed);
    // The journal's last 32 bytes are the most recently signed hash.
    EXPECT_TRUE(std::equal(last.begin(), last.end(), buffer.end() - 32));

    // Other failures leave the length as it was.
    ASSERT_EQ(failNext_("getJournal", CKR_DEVICE_ERROR, 1), CKR_OK);
    // A sentinel value that must survive the failing read unchanged.
    length = 1;
    EXPECT_EQ(PKCS11_get_journal(slot0(), buffer.data(), &length), -1);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(takeError().reason, (int)CKR_DEVICE_ERROR);
}

// Refusals come in two groups. Unusable hash types fail before any module call. Failures coming
// from the module are reported with the module's code under pkey_gost01_cp_sign.
TEST_F(GostOpsTest, SigningRefusals)
{
    PKCS11_KEY *key = generate("k", CKK_GOSTR3410, kSetA, &kHash94);
    ASSERT_NE(key, nullptr);
    Bytes hash = randomBytes(32), sig(128);
    unsigned len;

    // Hash types outside the GOST ones: -1 without a module call, with an
    // entry of their own (hash types 8 to 64 are known, but not for GOST).
    const struct {
        // 16 and 8 are refused as PKCS11_NOT_SUPPORTED; 3 and 0 are refused as CKR_ARGUMENTS_BAD.
        unsigned long type;
        int reason;
    } refused[] = {{16, PKCS11_NOT_SUPPORTED}, {8, PKCS11_NOT_SUPPORTED},
                   {3, CKR_ARGUMENTS_BAD}, {0, CKR_ARGUMENTS_BAD}};
    // len is reset every round because the sign call reads it as the buffer's capacity.
    for (const auto &r : refused) {
        len = 128;
        clearCalls_();
        EXPECT_EQ(PKCS11_sign_GOST3410(hash.data(), 32, sig.data(), &len, key, r.type), -1);
        EXPECT_EQ(callCount_(), 0u) << r.type;
        EXPECT_EQ(takeError().reason, r.reason) << r.type;
    }

    // Failing module calls carry function code 32 and the module's code.
    const struct {
        const char *why;
        const char *failing;
        CK_RV rv;
        unsigned long hashType;
        unsigned capacity;
    } rows[] = {
        {"extended information", "getTokenInfoExt", CKR_DEVICE_REMOVED, 1, 128},
        {"512-bit mechanism for a 256-bit key", nullptr, CKR_KEY_TYPE_INCONSISTENT, 4, 128},
        {"short buffer", nullptr, CKR_BUFFER_TOO_SMALL, 1, 63},
        // last: the injected failure leaves the module's operation open
        {"signing", "C_Sign", CKR_DEVICE_ERROR, 1, 128},
    };
    for (const auto &r : rows) {
        if (r.failing != nullptr)
            failNext_(r.failing, r.rv, 1);
        len = r.capacity;
        EXPECT_EQ(PKCS11_sign_GOST3410(hash.data(), 32, sig.data(), &len, key, r.hashType), -1)
            << r.why;
        ErrorEntry e = takeError();
        EXPECT_EQ(e.reason, static_cast<int>(r.rv)) << r.why;
        EXPECT_EQ(e.function, "pkey_gost01_cp_sign") << r.why;
        if (r.capacity < 64) {
            // The short buffer left the slot able to sign.
            len = 64;
            // A capacity of 64 holds exactly one signature.
            EXPECT_EQ(PKCS11_sign_GOST3410(hash.data(), 32, sig.data(), &len, key, 1), 0);
            EXPECT_EQ(len, 64u);
        }
    }
}

// A token that asks the holder to confirm every signature on the device.
class ConfirmingTokenTest : public GostOpsTest {
public:
    // Differs from the base fixture only in the software token's configuration: one slot, numbered
    // 0, of type 4.
    std::string config() const override { return "slots = 1\n[slot 0]\ntype = 4\n"; }
};

// On this token, a key made without KEYGEN_FLAG_NEED_CONFIRM signs through signInitNoConfirm and
// signNoConfirm, while a confirmed key uses C_SignInit and C_Sign. Each signature reads the
// extended information once and verifies in software.
TEST_F(ConfirmingTokenTest, KeysWithoutConfirmationSignThroughTheVendorEntries)
{
    const struct {
        const char *id;
        unsigned long flags;
        const char *init, *sign, *never;
    } rows[] = {
        {"plain", 0, "signInitNoConfirm", "signNoConfirm", "C_SignInit"},
        {"confirmed", KEYGEN_FLAG_NEED_CONFIRM, "C_SignInit", "C_Sign", "signInitNoConfirm"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.id);
        PKCS11_KEY *key = generate(r.id, CKK_GOSTR3410, kSetA, &kHash94, r.flags);
        ASSERT_NE(key, nullptr);
        EcKey pub = publicKey(publicOf(key, 64), NID_id_GostR3410_2001_CryptoPro_A_ParamSet);
        Bytes hash = randomBytes(32), sig(64);
        unsigned len = 64;
        clearCalls_();
        ASSERT_EQ(PKCS11_sign_GOST3410(hash.data(), 32, sig.data(), &len, key, 1), 0);
        // Each signature reads the token's extended information once.
        EXPECT_EQ(countCalls("getTokenInfoExt"), 1u);
        EXPECT_EQ(countCalls(r.init), 1u);
        EXPECT_EQ(countCalls(r.sign), 1u);
        EXPECT_EQ(countCalls(r.never), 0u);
        DSA_SIG *s = unpack_cp_signature(sig.data(), len);
        EXPECT_EQ(gost_ec_verify(hash.data(), 32, s, pub.get()), 1);
        DSA_SIG_free(s);
    }
    // The confirmation flag cannot be read: the module's code, no signature.
    PKCS11_KEY *key = PKCS11_find_key_by_id(token0(), (const unsigned char *)"plain", 5);
    // Looked up again by its 5-byte id, since both generations may have moved records.
    ASSERT_NE(key, nullptr);
    // Makes reading the key's confirmation flag fail once; the module's code then becomes the
    // entry's reason, and signing never starts.
    failNext_("C_GetAttributeValue", CKR_ATTRIBUTE_TYPE_INVALID, 1);
    Bytes hash = randomBytes(32), sig(64);
    unsigned len = 64;
    clearCalls_();
    EXPECT_EQ(PKCS11_sign_GOST3410(hash.data(), 32, sig.data(), &len, key, 1), -1);
    ErrorEntry e = takeError();
    EXPECT_EQ(e.reason, static_cast<int>(CKR_ATTRIBUTE_TYPE_INVALID));
    EXPECT_EQ(e.function, "pkey_gost01_cp_sign");
    EXPECT_EQ(countCalls("C_SignInit") + countCalls("signInitNoConfirm"), 0u);
}

// Key agreement on the token against the software VKO with the peer's
// private key (RFC 4357 for 2001 keys, RFC 7836 with the 256-bit hash for
// 2012 keys), and the parameters the module receives.
TEST_F(GostOpsTest, AgreedKeysEqualTheSoftwareVko)
{
    const struct {
        const char *name;
        unsigned long keyType;
        const Bytes &set;
        const Bytes *hash;
        int nid;
        unsigned long algorithm;
        CK_MECHANISM_TYPE mech;
        // L is the coordinate length: 32 bytes for 256-bit keys and 64 for 512-bit keys. Public
        // values are 2L bytes, and L is also passed to the software VKO.
        int L;
        const EVP_MD *md;
    } rows[] = {
        {"2001", CKK_GOSTR3410, kSetXchA, &kHash94, NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet,
         1, CKM_GOSTR3410_DERIVE, 32, soft_digest_gost94()},
        {"2012 256-bit", CKK_GOSTR3410, kSetA, &kHash256,
         NID_id_GostR3410_2001_CryptoPro_A_ParamSet, 2, CKM_ZV_GOSTR3410_2012_DERIVE, 32,
         soft_digest_gost2012_256()},
        {"2012 512-bit", CKK_ZV_GOSTR3410_512, kSet512A, nullptr,
         NID_id_tc26_gost_3410_2012_512_paramSetA, 4, CKM_ZV_GOSTR3410_2012_DERIVE, 64,
         soft_digest_gost2012_256()},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        PKCS11_KEY *key = generate(r.name, r.keyType, r.set, r.hash);
        ASSERT_NE(key, nullptr);
        EcKey peer = softKey(r.nid);
        ASSERT_TRUE(peer);
        // The peer's public value is 2L bytes; out has room for 64 bytes, but agreement always
        // yields 32.
        Bytes peerPub = publicValue(peer.get(), r.L), ukm = randomBytes(8), out(64);
        unsigned outLen = static_cast<unsigned>(out.size());
        // Hooks only around the agreement call, so gSeen holds that call's module traffic alone.
        hook();
        clearCalls_();
        ASSERT_EQ(PKCS11_VKO_GOST3410(peerPub.data(), static_cast<unsigned>(peerPub.size()),
                                      ukm.data(), 8, out.data(), &outLen, key, r.algorithm),
                  0);
        unhook();
        ASSERT_EQ(outLen, 32u);
        out.resize(outLen);

        // The token's public value is 2L bytes, for example 64 for the 2001 row.
        EcKey tokenPub = publicKey(publicOf(key, 2 * r.L), r.nid);
        ASSERT_TRUE(tokenPub);
        Bytes soft(32);
        // The software VKO with the token's public key and the peer's private key must yield the
        // same 32 bytes the token produced.
        ASSERT_EQ(VKO_compute_key_md(soft.data(), EC_KEY_get0_public_key(tokenPub.get()),
                                     peer.get(), ukm.data(), r.md, r.L),
                  32);
        EXPECT_EQ(out, soft);

        // The mechanism and its parameters as sent.
        ASSERT_EQ(gSeen.mechanisms.size(), 1u);
        EXPECT_EQ(gSeen.mechanisms[0], r.mech);
        if (r.mech == CKM_ZV_GOSTR3410_2012_DERIVE) {
            // 4-byte little-endian words: function 1, length, value, 8, UKM;
            // 84 bytes for a 64-byte value, 148 for a 128-byte one.
            Bytes want = {1, 0, 0, 0, static_cast<unsigned char>(2 * r.L), 0, 0, 0};
            // The parameter block is 8 bytes of words, the 2L-byte value, a length word 8, then
            // the 8-byte UKM: 8 + 64 + 4 + 8 = 84 for L 32, and 8 + 128 + 4 + 8 = 148 for L 64.
            want.insert(want.end(), peerPub.begin(), peerPub.end());
            want.insert(want.end(), {8, 0, 0, 0});
            want.insert(want.end(), ukm.begin(), ukm.end());
            EXPECT_EQ(gSeen.params[0], want);
            EXPECT_EQ(want.size(), r.L == 32 ? 84u : 148u);
        } else {
            // The 2001 mechanism takes the standard parameter struct, carrying no KDF, 64 bytes of
            // public data and an 8-byte UKM.
            ASSERT_EQ(gSeen.params[0].size(), sizeof(CK_GOSTR3410_DERIVE_PARAMS));
            CK_GOSTR3410_DERIVE_PARAMS dp;
            std::memcpy(&dp, gSeen.params[0].data(), sizeof(dp));
            EXPECT_EQ(dp.kdf, CKD_NULL);
            EXPECT_EQ(dp.ulPublicDataLen, 64u);
            EXPECT_EQ(dp.ulUKMLen, 8u);
        }
        // The derived key's template holds exactly these four attribute types, in this order.
        EXPECT_EQ(gSeen.templates[0], (std::vector<CK_ATTRIBUTE_TYPE>{
                                          CKA_CLASS, CKA_KEY_TYPE, CKA_TOKEN, CKA_EXTRACTABLE}));
        // The derived key is gone from the token.
        ASSERT_EQ(gSeen.derived.size(), 1u);
        // Every derived key is destroyed once its value is read.
        EXPECT_EQ(gSeen.destroyed, gSeen.derived);
        EXPECT_FALSE(objectExists(gSeen.derived[0]));
    }
}

// Agreement refusals come in two groups. Arguments are checked before any derivation. Failures
// coming from the module carry its code, and any key already derived is still destroyed.
TEST_F(GostOpsTest, KeyAgreementRefusals)
{
    generate("k", CKK_GOSTR3410, kSetA, &kHash256);
    generate("j", CKK_GOSTR3410, kSetA, &kHash256, KEYGEN_FLAG_JOURNAL);
    // Looked up once both are made: a generation may move the key records.
    PKCS11_KEY *key = PKCS11_find_key_by_id(token0(), (const unsigned char *)"k", 1);
    // The journal key, used below to show the module refusing derivation with it.
    PKCS11_KEY *journal = PKCS11_find_key_by_id(token0(), (const unsigned char *)"j", 1);
    ASSERT_NE(key, nullptr);
    ASSERT_NE(journal, nullptr);
    // A 64-byte public value of a software key on the same parameter set as the token keys.
    Bytes peer = publicValue(softKey(NID_id_GostR3410_2001_CryptoPro_A_ParamSet).get(), 32);
    Bytes ukm = randomBytes(8), out(64);
    unsigned outLen;

    // Algorithms without GOST agreement, and arguments the parameter block
    // has no place for: -1 with an entry, and no module call.
    const struct {
        // Algorithm 8 is not supported and 3 is not an algorithm. The value must be 64 bytes for
        // algorithm 2 and not 64 for algorithm 4. The UKM must be 8 bytes.
        const char *why;
        unsigned long algorithm;
        unsigned pubLen, ukmLen;
        int reason;
    } refused[] = {
        {"RSA", 8, 64, 8, PKCS11_NOT_SUPPORTED},
        {"no algorithm", 3, 64, 8, CKR_ARGUMENTS_BAD},
        {"63-byte value", 2, 63, 8, CKR_ARGUMENTS_BAD},
        {"64-byte value for a 512-bit key", 4, 64, 8, CKR_ARGUMENTS_BAD},
        {"7-byte UKM", 2, 64, 7, CKR_ARGUMENTS_BAD},
    };
    // Every refusal returns -1 before C_DeriveKey, with the reason from its row.
    for (const auto &r : refused) {
        outLen = 64;
        clearCalls_();
        EXPECT_EQ(PKCS11_VKO_GOST3410(peer.data(), r.pubLen, ukm.data(), r.ukmLen, out.data(),
                                      &outLen, key, r.algorithm),
                  -1)
            << r.why;
        EXPECT_EQ(countCalls("C_DeriveKey"), 0u) << r.why;
        ErrorEntry e = takeError();
        EXPECT_EQ(e.reason, r.reason) << r.why;
        EXPECT_EQ(e.function, "56") << r.why;
    }

    // Failing module calls: function code 56 and the module's code; a key
    // derived before the failure is destroyed all the same.
    const struct {
        // The last two rows fail after derivation, so one key exists and must be destroyed. The
        // first two rows never produce a key.
        const char *why;
        PKCS11_KEY *key;
        const char *failing;
        CK_RV rv;
        unsigned capacity;
        size_t derived;
    } rows[] = {
        {"key made with a journal refuses derivation", journal, nullptr,
         CKR_KEY_FUNCTION_NOT_PERMITTED, 64, 0},
        {"derivation fails", key, "C_DeriveKey", CKR_DEVICE_ERROR, 64, 0},
        {"value cannot be read", key, "C_GetAttributeValue", CKR_DEVICE_ERROR, 64, 1},
        {"buffer too small", key, nullptr, CKR_BUFFER_TOO_SMALL, 16, 1},
    };
    for (const auto &r : rows) {
        if (r.failing != nullptr)
            failNext_(r.failing, r.rv, 1);
        outLen = r.capacity;
        // Hooked per row, which resets gSeen, so derived and destroyed count only that row's keys.
        hook();
        EXPECT_EQ(PKCS11_VKO_GOST3410(peer.data(), 64, ukm.data(), 8, out.data(), &outLen, r.key,
                                      2),
                  -1)
            << r.why;
        unhook();
        ErrorEntry e = takeError();
        EXPECT_EQ(e.reason, static_cast<int>(r.rv)) << r.why;
        EXPECT_EQ(e.function, "56") << r.why;
        EXPECT_EQ(gSeen.derived.size(), r.derived) << r.why;
        // Destroyed equals derived, so even a failing call removes the key it made.
        EXPECT_EQ(gSeen.destroyed, gSeen.derived) << r.why;
        for (CK_OBJECT_HANDLE h : gSeen.derived)
            EXPECT_FALSE(objectExists(h)) << r.why;
    }
}

// Token digests, hardware and software variants, against the software
// GOST R 34.11 hashes.
TEST_F(GostOpsTest, TokenDigestsEqualTheSoftwareHashes)
{
    // Each hash type is tested twice, once through the hardware mechanism and once through the
    // software variant. The same 700 random bytes are fed in steps and the result compared with
    // the software hash.
    const struct {
        unsigned long hashType;
        CK_MECHANISM_TYPE mech;
        const Bytes &oid;
        const EVP_MD *md;
    } rows[] = {
        {1, CKM_GOSTR3411, kHash94, soft_digest_gost94()},
        {2, CKM_ZV_GOSTR3411_2012_256, kHash256, soft_digest_gost2012_256()},
        {4, CKM_ZV_GOSTR3411_2012_512, kHash512, soft_digest_gost2012_512()},
    };
    Bytes data = randomBytes(700);
    for (const auto &r : rows) {
        for (int soft : {0, 1}) {
            SCOPED_TRACE(std::to_string(r.hashType) + (soft ? " soft" : " hardware"));
            hook();
            // The third argument selects the software variant.
            ASSERT_EQ(PKCS11_digest_init(token0(), r.hashType, soft), 0);
            unhook();
            ASSERT_EQ(gSeen.mechanisms, std::vector<CK_MECHANISM_TYPE>{r.mech});
            // The software variant sends the hash's parameter OID; the hardware variant sends no
            // parameter.
            EXPECT_EQ(gSeen.params[0], soft ? r.oid : Bytes());
            // 700 bytes go in as 300, 300 and then min(300, 700 - 600) = 100.
            for (size_t off = 0; off < data.size(); off += 300)
                ASSERT_EQ(PKCS11_digest_update(token0(), data.data() + off,
                                               static_cast<unsigned>(
                                                   std::min<size_t>(300, data.size() - off))),
                          0);
            // 64 bytes fit the largest digest; len comes back as 32 or 64.
            Bytes got(64);
            unsigned long len = got.size();
            ASSERT_EQ(PKCS11_digest_final(token0(), got.data(), &len), 0);
            got.resize(len);
            Bytes want(EVP_MD_size(r.md));
            unsigned wlen = 0;
            ASSERT_EQ(EVP_Digest(data.data(), data.size(), want.data(), &wlen, r.md, nullptr), 1);
            EXPECT_EQ(got, want);
        }
    }
}

TEST_F(GostOpsTest, DigestRefusals)
{
    unsigned char buf[64];
    unsigned long len = sizeof(buf);
    // Refused before any module call, each with its entry.
    clearCalls_();
    // 8 and 64 are refused as PKCS11_NOT_SUPPORTED; 3 and a null token are refused as
    // CKR_ARGUMENTS_BAD. All entries are filed under PKCS11_digest_init.
    const struct {
        PKCS11_TOKEN *token;
        unsigned long type;
        int reason;
    } refused[] = {{token0(), 8, PKCS11_NOT_SUPPORTED}, {token0(), 64, PKCS11_NOT_SUPPORTED},
                   {token0(), 3, CKR_ARGUMENTS_BAD}, {nullptr, 1, CKR_ARGUMENTS_BAD}};
    for (const auto &r : refused) {
        EXPECT_EQ(PKCS11_digest_init(r.token, r.type, 0), -1) << r.type;
        ErrorEntry e = takeError();
        EXPECT_EQ(e.reason, r.reason) << r.type;
        EXPECT_EQ(e.function, "PKCS11_digest_init") << r.type;
    }
    // None of the refusals reached the module.
    EXPECT_EQ(callCount_(), 0u);

    // A failing C_DigestInit passes the module's code on under the same function name.
    failNext_("C_DigestInit", CKR_DEVICE_ERROR, 1);
    EXPECT_EQ(PKCS11_digest_init(token0(), 1, 0), -1);
    ErrorEntry e = takeError();
    EXPECT_EQ(e.reason, static_cast<int>(CKR_DEVICE_ERROR));
    EXPECT_EQ(e.function, "PKCS11_digest_init");

    // A short output buffer is the module's answer.
    ASSERT_EQ(PKCS11_digest_init(token0(), 4, 0), 0);
    // Hash type 4 yields 64 bytes, so a 32-byte buffer is refused by the module with
    // CKR_BUFFER_TOO_SMALL.
    len = 32;
    EXPECT_EQ(PKCS11_digest_final(token0(), buf, &len), -1);
    e = takeError();
    EXPECT_EQ(e.reason, static_cast<int>(CKR_BUFFER_TOO_SMALL));
    EXPECT_EQ(e.function, "PKCS11_digest_final");
}

// A slot whose session is not open yet.
class NoSessionTest : public GostOpsTest {
public:
    // Without a login at start, the slot has no open session.
    bool loginAtStart() const override { return false; }
};

TEST_F(NoSessionTest, HashingNeedsASession)
{
    ASSERT_FALSE(PRIVSLOT(slot0())->haveSession);
    unsigned char buf[64];
    unsigned long len = sizeof(buf);
    // Update and final fail with PKCS11_NO_SESSION instead of opening a session.
    EXPECT_EQ(PKCS11_digest_update(token0(), buf, 1), -1);
    ErrorEntry e = takeError();
    EXPECT_EQ(e.reason, PKCS11_NO_SESSION);
    EXPECT_EQ(e.function, "PKCS11_digest_update");
    EXPECT_EQ(PKCS11_digest_final(token0(), buf, &len), -1);
    e = takeError();
    EXPECT_EQ(e.reason, PKCS11_NO_SESSION);
    EXPECT_EQ(e.function, "PKCS11_digest_final");

    // A session that cannot be opened is one entry of the hash's own.
    failNext_("C_OpenSession", CKR_DEVICE_REMOVED, 1);
    // When opening the session fails, the caller gets PKCS11_NO_SESSION rather than the module's
    // code, and the module's failure adds no second entry.
    EXPECT_EQ(PKCS11_digest_init(token0(), 2, 1), -1);
    std::vector<ErrorEntry> all = takeAllErrors();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].reason, PKCS11_NO_SESSION);
    EXPECT_EQ(all[0].function, "PKCS11_digest_init");

    // Hashing opens the session on demand.
    ASSERT_EQ(PKCS11_digest_init(token0(), 2, 1), 0);
    // Only digest_init opened the session here; a 64-byte buffer then receives the 32-byte hash
    // for type 2.
    EXPECT_TRUE(PRIVSLOT(slot0())->haveSession);
    ASSERT_EQ(PKCS11_digest_final(token0(), buf, &len), 0);
    EXPECT_EQ(len, 32u);
}

// ---- GOST 28147-89 secret keys ------------------------------------------

class SecretKeysTest : public GostOpsTest {
public:
    // Reads one attribute of up to 64 bytes and returns exactly ulValueLen bytes.
    Bytes attrOf(unsigned long h, CK_ATTRIBUTE_TYPE type)
    {
        unsigned char buf[64];
        CK_ATTRIBUTE a = {type, buf, sizeof(buf)};
        EXPECT_EQ(funcs()->C_GetAttributeValue(session(), h, &a, 1), CKR_OK);
        return Bytes(buf, buf + a.ulValueLen);
    }
    // Returns at most 8 handles.
    std::vector<unsigned long> findByLabel(const char *label)
    {
        unsigned long handles[8], count = 0;
        EXPECT_EQ(PKCS11_find_secret_key_by_label(token0(), const_cast<char *>(label),
                                                  static_cast<unsigned>(std::strlen(label)),
                                                  handles, &count, 8),
                  0);
        return std::vector<unsigned long>(handles, handles + count);
    }
};

TEST_F(SecretKeysTest, GeneratedKeysAreFoundByLabelAndEncrypt)
{
    // The id is the label's first `length` bytes, never more than the label.
    const struct {
        // For example, length 1 on "cde" gives id "c", and length 10 on "fg" gives "fg", capped at
        // the label's 2 bytes.
        const char *label;
        unsigned length;
        const char *id;
    } rows[] = {{"ab", 2, "ab"}, {"cde", 1, "c"}, {"fg", 10, "fg"}};
    for (const auto &r : rows) {
        unsigned long h = 0;
        ASSERT_EQ(PKCS11_generate_gost_symmetric_key(token0(), const_cast<char *>(r.label),
                                                     r.length, &h),
                  0);
        EXPECT_EQ(attrOf(h, CKA_LABEL), Bytes(r.label, r.label + std::strlen(r.label)));
        EXPECT_EQ(attrOf(h, CKA_ID), Bytes(r.id, r.id + std::strlen(r.id)));
        // Every generated key carries these same parameter bytes.
        EXPECT_EQ(attrOf(h, CKA_GOST28147_PARAMS),
                  (Bytes{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01}));
        // Each label finds exactly its own key.
        EXPECT_EQ(findByLabel(r.label), std::vector<unsigned long>{h});
    }
    unsigned long h = findByLabel("ab").at(0);

    // One call and steps give the same; decryption gives the data back.
    Bytes iv = randomBytes(8), data = randomBytes(100), once(100), steps(100), back(100);
    // 100 bytes is not a multiple of 8, yet the result is 100 bytes, so no padding is added.
    unsigned long len = once.size();
    ASSERT_EQ(PKCS11_symmetric_encrypt(token0(), h, data.data(), data.size(), once.data(), &len,
                                       iv.data(), 8),
              0);
    EXPECT_EQ(len, 100u);
    // In steps, 40 and then 60 bytes go through the updates. The final call, with capacity 0,
    // succeeds, so the updates produced all 100 bytes.
    ASSERT_EQ(PKCS11_symmetric_encrypt_init(token0(), h, iv.data(), 8), 0);
    len = 40;
    ASSERT_EQ(PKCS11_symmetric_encrypt_update(token0(), data.data(), 40, steps.data(), &len), 0);
    len = 60;
    ASSERT_EQ(PKCS11_symmetric_encrypt_update(token0(), data.data() + 40, 60, steps.data() + 40,
                                              &len),
              0);
    len = 0;
    ASSERT_EQ(PKCS11_symmetric_encrypt_final(token0(), steps.data() + 100, &len), 0);
    EXPECT_EQ(steps, once);
    EXPECT_NE(once, data);
    len = back.size();
    ASSERT_EQ(PKCS11_symmetric_decrypt(token0(), h, once.data(), once.size(), back.data(), &len,
                                       iv.data(), 8),
              0);
    EXPECT_EQ(back, data);
    // Step-wise decryption of all 100 bytes in one update, then a final call that writes nothing.
    ASSERT_EQ(PKCS11_symmetric_decrypt_init(token0(), h, iv.data(), 8), 0);
    len = back.size();
    ASSERT_EQ(PKCS11_symmetric_decrypt_update(token0(), once.data(), once.size(), back.data(),
                                              &len),
              0);
    len = 0;
    ASSERT_EQ(PKCS11_symmetric_decrypt_final(token0(), back.data(), &len), 0);
    EXPECT_EQ(back, data);

    // Secret keys never join the key cache.
    PKCS11_KEY *keys = nullptr;
    // Enumerates the key cache after generating three secret keys; n stays 0.
    unsigned n = 0;
    ASSERT_EQ(PKCS11_enumerate_keys(token0(), &keys, &n), 0);
    EXPECT_EQ(n, 0u);

    ASSERT_EQ(PKCS11_delete_symmetric_key(token0(), h), 0);
    EXPECT_TRUE(findByLabel("ab").empty());
    // A second delete of the same handle fails with the module's CKR_OBJECT_HANDLE_INVALID.
    EXPECT_EQ(PKCS11_delete_symmetric_key(token0(), h), -1);
    ErrorEntry e = takeError();
    EXPECT_EQ(e.reason, static_cast<int>(CKR_OBJECT_HANDLE_INVALID));
    EXPECT_EQ(e.function, "PKCS11_delete_symmetric_key");
}

TEST_F(SecretKeysTest, ImportedKeysEncryptLikeTheSoftwareCipher)
{
    // A random 32-byte value imported as the key, and 1500 bytes of data.
    Bytes value = randomBytes(32), iv = randomBytes(8), data = randomBytes(1500);
    unsigned long h = 0;
    ASSERT_EQ(PKCS11_import_symmetric_key(token0(), value.data(), 32, &h), 0);
    Bytes token(data.size());
    unsigned long len = token.size();
    ASSERT_EQ(PKCS11_symmetric_encrypt(token0(), h, data.data(), data.size(), token.data(), &len,
                                       iv.data(), 8),
              0);
    // "gost89": CFB with CryptoPro A and key meshing, the parameter set the
    // keys are made with.
    Bytes soft(data.size());
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int outl = 0;
    // Same key and IV; one update over all 1500 bytes is compared without a final call.
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, cipher_gost(), nullptr, value.data(), iv.data()), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, soft.data(), &outl, data.data(), (int)data.size()), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(token, soft);

    // Failures carry the module's code under the operation's function code:
    // encryption's (35, no name) also for a one-shot decryption's own step.
    const struct {
        // Each row arms one CKR_DEVICE_ERROR on the named module entry and expects -1 with that
        // code under the row's function name.
        const char *why;
        const char *failing;
        std::function<int()> call;
        const char *function;
    } rows[] = {
        {"encryption", "C_Encrypt",
         [&] {
             len = token.size();
             return PKCS11_symmetric_encrypt(token0(), h, data.data(), 16, token.data(), &len,
                                             iv.data(), 8);
         },
         "35"},
        {"decryption start", "C_DecryptInit",
         [&] {
             len = token.size();
             return PKCS11_symmetric_decrypt(token0(), h, token.data(), 16, data.data(), &len,
                                             iv.data(), 8);
         },
         "PKCS11_symmetric_decrypt"},
        {"decryption", "C_Decrypt",
         [&] {
             len = token.size();
             return PKCS11_symmetric_decrypt(token0(), h, token.data(), 16, data.data(), &len,
                                             iv.data(), 8);
         },
         "35"},
        {"import", "C_CreateObject",
         [&] { return PKCS11_import_symmetric_key(token0(), value.data(), 32, &h); },
         "PKCS11_import_symmetric_key"},
        {"search", "C_FindObjectsInit",
         [&] {
             unsigned long found[2], count = 0;
             return PKCS11_find_secret_key_by_label(token0(), const_cast<char *>("x"), 1, found,
                                                    &count, 2);
         },
         "35"},
        {"generation", "C_GenerateKey",
         [&] { return PKCS11_generate_gost_symmetric_key(token0(), nullptr, 0, &h); },
         "PKCS11_generate_key"},
    };
    // Unusable arguments are refused before the token is asked.
    EXPECT_EQ(PKCS11_import_symmetric_key(nullptr, value.data(), 32, &h), -1);
    // A null token is refused before any module call.
    ErrorEntry refused = takeError();
    EXPECT_EQ(refused.reason, static_cast<int>(CKR_ARGUMENTS_BAD));
    EXPECT_EQ(refused.function, "PKCS11_import_symmetric_key");
    // A null handle output is refused as well.
    EXPECT_EQ(PKCS11_generate_gost_symmetric_key(token0(), nullptr, 0, nullptr), -1);
    EXPECT_EQ(takeError().reason, static_cast<int>(CKR_ARGUMENTS_BAD));

    for (const auto &r : rows) {
        failNext_(r.failing, CKR_DEVICE_ERROR, 1);
        EXPECT_EQ(r.call(), -1) << r.why;
        ErrorEntry e = takeError();
        EXPECT_EQ(e.reason, static_cast<int>(CKR_DEVICE_ERROR)) << r.why;
        EXPECT_EQ(e.function, r.function) << r.why;
    }
}

TEST_F(NoSessionTest, OneShotEncryptionOpensTheSession)
{
    // Secret keys are private: log in, then drop the session.
    login();
    // Importing needs the login done just above.
    unsigned long h = 0;
    Bytes value = randomBytes(32), iv = randomBytes(8), data = randomBytes(16), out(16);
    ASSERT_EQ(PKCS11_import_symmetric_key(token0(), value.data(), 32, &h), 0);
    // A second session of the module keeps the login while the slot's one
    // is closed behind the library's back.
    CK_SESSION_HANDLE other;
    ASSERT_EQ(funcs()->C_OpenSession(PRIVSLOT(slot0())->id, CKF_SERIAL_SESSION, nullptr, nullptr,
                                     &other),
              CKR_OK);
    ASSERT_EQ(funcs()->C_CloseSession(PRIVSLOT(slot0())->session), CKR_OK);
    // Tells the library its session is gone, matching the session just closed.
    PRIVSLOT(slot0())->haveSession = 0;
    unsigned long len = out.size();
    clearCalls_();
    ASSERT_EQ(PKCS11_symmetric_encrypt(token0(), h, data.data(), 16, out.data(), &len, iv.data(),
                                       8),
              0);
    // The one-shot encryption opened exactly one session by itself.
    EXPECT_EQ(countCalls("C_OpenSession"), 1u);
    EXPECT_TRUE(PRIVSLOT(slot0())->haveSession);
    // Closes the extra session so it does not outlast the test.
    EXPECT_EQ(funcs()->C_CloseSession(other), CKR_OK);
}

}  // namespace
