// The key cache (private keys first), odd key objects, lookups, deletion in
// pairs, attributes, and the templates sent at key-pair generation.
#include "softtoken_fixture.h"
#include "template_capture.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace p11test;

namespace {

// DER of 1.2.643.2.2.30.1 (GOST R 34.11-94 CryptoPro parameters, RFC 4357).
const Bytes kHash94 = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
// DER of 1.2.643.7.1.1.2.2 (GOST R 34.11-2012 256-bit, RFC 7836).
const Bytes kHash2012 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
// DER of 1.2.643.7.1.1.2.3 (GOST R 34.11-2012 512-bit): not a 256-bit key's hash.
const Bytes kHash2012_512 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};
// DER of 1.2.643.2.2.35.1 (CryptoPro A parameter set, RFC 4357).
const Bytes kParamsetA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
// DER of 1.2.643.7.1.2.1.2.1 (TC26 512-bit set A, RFC 7836).
const Bytes kParamset512A = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01};

Bytes idOf(const char *s) { return Bytes(s, s + std::strlen(s)); }

struct Attr {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
};

Attr ulongAttr(CK_ATTRIBUTE_TYPE t, CK_ULONG v)
{
    Bytes b(sizeof(v));
    std::memcpy(b.data(), &v, sizeof(v));
    return {t, b};
}
Attr boolAttr(CK_ATTRIBUTE_TYPE t, bool v) { return {t, Bytes{static_cast<unsigned char>(v)}}; }

class KeysTest : public EnumeratedTest {
public:
    bool loginAtStart() const override { return true; }

    PKCS11_token_private *tpriv() { return PRIVTOKEN(token0()); }

    // Creates a token object directly through the module.
    CK_RV create(const std::vector<Attr> &attrs, CK_OBJECT_HANDLE *out = nullptr)
    {
        std::vector<CK_ATTRIBUTE> t;
        for (const Attr &a : attrs)
            t.push_back({a.type, const_cast<unsigned char *>(a.value.data()),
                         static_cast<CK_ULONG>(a.value.size())});
        CK_OBJECT_HANDLE h;
        CK_RV rv = funcs()->C_CreateObject(PRIVSLOT(slot0())->session, t.data(),
                                           static_cast<CK_ULONG>(t.size()), &h);
        if (out != nullptr)
            *out = h;
        return rv;
    }

    // A GOST R 34.10 key object of the given class with a hash parameter.
    CK_RV createGost(CK_OBJECT_CLASS cls, const char *id, const Bytes &hash,
                     CK_KEY_TYPE type = CKK_GOSTR3410)
    {
        size_t valueLen = cls == CKO_PUBLIC_KEY ? (type == CKK_GOSTR3410 ? 64 : 128)
                                                : (type == CKK_GOSTR3410 ? 32 : 64);
        Bytes value(valueLen);
        for (size_t i = 0; i < value.size(); i++)
            value[i] = static_cast<unsigned char>(i + 1);
        std::vector<Attr> a = {ulongAttr(CKA_CLASS, cls), ulongAttr(CKA_KEY_TYPE, type),
                               boolAttr(CKA_TOKEN, true), {CKA_ID, idOf(id)},
                               {CKA_VALUE, value},
                               {CKA_GOSTR3410_PARAMS,
                                type == CKK_GOSTR3410 ? kParamsetA : kParamset512A}};
        if (!hash.empty())
            a.push_back({CKA_GOSTR3411_PARAMS, hash});
        return create(a);
    }

    void generateRsa(const char *id, unsigned long flags = 0)
    {
        PKCS11_KEYGEN_ATTR attr;
        std::memset(&attr, 0, sizeof(attr));
        attr.id = reinterpret_cast<const unsigned char *>(id);
        attr.idLen = std::strlen(id);
        attr.subject = "marker";
        attr.flags = flags;
        ASSERT_EQ(PKCS11_generate_RSA_key(token0(), 512, &attr), 0);
    }

    // A GOST R 34.10-2012 256-bit pair (unless the hash parameters say
    // otherwise); the library's result.
    int generateGost(const char *id, const Bytes &hash = kHash2012)
    {
        PKCS11_KEYGEN_ATTR attr;
        std::memset(&attr, 0, sizeof(attr));
        attr.keyType = CKK_GOSTR3410;
        attr.paramset = kParamsetA.data();
        attr.paramsetLen = kParamsetA.size();
        attr.hashParams = hash.data();
        attr.hashParamsLen = hash.size();
        attr.id = reinterpret_cast<const unsigned char *>(id);
        attr.idLen = std::strlen(id);
        attr.subject = "marker";
        return PKCS11_generate_GOST_key(token0(), &attr);
    }

    // The key objects on the token with an id, read afresh: private, public.
    std::pair<int, int> objectsWithId(const char *id)
    {
        reread();
        std::pair<int, int> n{0, 0};
        for (int i = 0; i < tpriv()->nkeys; i++) {
            const PKCS11_KEY &k = tpriv()->keys[i];
            if (k.idLen == std::strlen(id) && std::memcmp(k.id, id, k.idLen) == 0)
                (k.isPrivate ? n.first : n.second)++;
        }
        return n;
    }

    // Reads the cache from scratch.
    std::vector<PKCS11_KEY *> reread(int expectedResult = 0)
    {
        pkcs11_drop_caches(slot0());
        PKCS11_KEY *keys = nullptr;
        unsigned int n = 0;
        std::vector<PKCS11_KEY *> out;
        EXPECT_EQ(PKCS11_enumerate_keys(token0(), &keys, &n), expectedResult);
        for (unsigned int i = 0; expectedResult == 0 && i < n; i++)
            out.push_back(&keys[i]);
        return out;
    }

    std::string idText(const PKCS11_KEY *k)
    {
        return std::string(reinterpret_cast<const char *>(k->id), k->idLen);
    }
};

TEST_F(KeysTest, PrivateKeysComeFirstInReverseModuleOrder)
{
    generateRsa("A");
    generateRsa("B");
    auto keys = reread();
    ASSERT_EQ(keys.size(), 2u);  // the caller sees the private keys only
    EXPECT_EQ(idText(keys[0]), "B");
    EXPECT_EQ(idText(keys[1]), "A");
    EXPECT_EQ(tpriv()->nkeys, 4);
    EXPECT_EQ(tpriv()->nprkeys, 2);
    for (int i = 0; i < tpriv()->nkeys; i++)
        EXPECT_EQ(tpriv()->keys[i].isPrivate, i < 2 ? 1 : 0) << i;
    EXPECT_EQ(PKCS11_get_key_type(keys[0]), PKCS11_KEY_TYPE_RSA);
    EXPECT_STREQ(keys[0]->subject, "marker");
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(KeysTest, GenerationBeforeFirstReadKeepsTheCacheComplete)
{
    generateRsa("old");
    pkcs11_drop_caches(slot0());
    generateRsa("new");
    // The cache was read before the new pair joined it: it holds both pairs,
    // private keys first, the new one in front as a fresh read has it.
    ASSERT_EQ(tpriv()->nkeys, 4);
    EXPECT_EQ(tpriv()->nprkeys, 2);
    EXPECT_EQ(idText(&tpriv()->keys[0]), "new");
    EXPECT_EQ(idText(&tpriv()->keys[1]), "old");

    clearCalls_();
    PKCS11_KEY *key = PKCS11_find_key_by_id(token0(), (const unsigned char *)"new", 3);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->isPrivate, 1);
    EXPECT_EQ(countCalls("C_FindObjectsInit"), 0u);  // no search on the token
    PKCS11_KEY *keys;
    unsigned int n;
    ASSERT_EQ(PKCS11_enumerate_keys(token0(), &keys, &n), 0);
    EXPECT_EQ(n, 2u);
}

TEST_F(KeysTest, OddObjectsTable)
{
    // Rows: an object put on the token, and how many entries the key cache
    // then holds.  Keys the library cannot use (a GOST R 34.10-2012 256-bit
    // key naming another hash, or none) are left out like objects of other
    // classes, and the read goes on without a word.
    struct Row {
        const char *what;
        std::function<CK_RV(KeysTest *)> make;
        int nkeys;
    } rows[] = {
        {"GOST 2001 public key", [](KeysTest *t) { return t->createGost(CKO_PUBLIC_KEY, "g", kHash94); }, 1},
        {"GOST 2012-256 public key", [](KeysTest *t) { return t->createGost(CKO_PUBLIC_KEY, "h", kHash2012); }, 2},
        {"GOST 2012-512 public key", [](KeysTest *t) { return t->createGost(CKO_PUBLIC_KEY, "i", {}, CKK_ZV_GOSTR3410_512); }, 3},
        {"secret key", [](KeysTest *t) {
             return t->create({ulongAttr(CKA_CLASS, CKO_SECRET_KEY), ulongAttr(CKA_KEY_TYPE, CKK_GOST28147),
                               boolAttr(CKA_TOKEN, true), {CKA_VALUE, Bytes(32, 7)}});
         }, 3},
        {"GOST key with a 512-bit hash OID", [](KeysTest *t) { return t->createGost(CKO_PUBLIC_KEY, "x", kHash2012_512); }, 3},
        {"GOST key without hash parameters", [](KeysTest *t) { return t->createGost(CKO_PRIVATE_KEY, "y", {}); }, 3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(row.make(this), CKR_OK);
        reread();
        EXPECT_EQ(tpriv()->nkeys, row.nkeys);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

// The module's list with C_GetAttributeValue answering one object's key
// type as an EC key, a type the library does not know.
CK_FUNCTION_LIST gOverrideList;
CK_FUNCTION_LIST_PTR gOverrideReal;
CK_OBJECT_HANDLE gOverrideObject;

CK_RV keyTypeOverride(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n)
{
    CK_RV rv = gOverrideReal->C_GetAttributeValue(s, o, t, n);
    if (rv == CKR_OK && o == gOverrideObject && n == 1 && t[0].type == CKA_KEY_TYPE
        && t[0].pValue != nullptr && t[0].ulValueLen == sizeof(CK_KEY_TYPE)) {
        CK_KEY_TYPE ec = CKK_EC;
        std::memcpy(t[0].pValue, &ec, sizeof(ec));
    }
    return rv;
}

TEST_F(KeysTest, KeyOfUnknownTypeIsLeftOutSilently)
{
    ASSERT_EQ(createGost(CKO_PRIVATE_KEY, "a", kHash94), CKR_OK);
    ASSERT_EQ(create({ulongAttr(CKA_CLASS, CKO_PRIVATE_KEY), ulongAttr(CKA_KEY_TYPE, CKK_GOSTR3410),
                      boolAttr(CKA_TOKEN, true), {CKA_ID, idOf("ec")}, {CKA_VALUE, Bytes(32, 3)},
                      {CKA_GOSTR3410_PARAMS, kParamsetA}, {CKA_GOSTR3411_PARAMS, kHash94}},
                     &gOverrideObject),
              CKR_OK);
    ASSERT_EQ(createGost(CKO_PRIVATE_KEY, "b", kHash94), CKR_OK);
    gOverrideReal = PRIVCTX(ctx_)->method;
    gOverrideList = *gOverrideReal;
    gOverrideList.C_GetAttributeValue = keyTypeOverride;
    PRIVCTX(ctx_)->method = &gOverrideList;
    auto keys = reread();
    PRIVCTX(ctx_)->method = gOverrideReal;
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(idText(keys[0]), "b");
    EXPECT_EQ(idText(keys[1]), "a");
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// Another application may delete a key between the search that found it and
// the reads of its attributes: such a key is not there, as for a search a
// moment later, and the read goes on without it; so does a key whose read
// fails just then.  A failure of the session fails the read of the cache.
TEST_F(KeysTest, KeyDeletedDuringTheReadIsLeftOut)
{
    // Rows: what the first attribute read answers, and the read's result.
    struct Row {
        CK_RV rv;
        int result;
        unsigned int listed;
    } rows[] = {
        {CKR_OBJECT_HANDLE_INVALID, 0, 1},
        {CKR_DEVICE_ERROR, 0, 1},
        {CKR_SESSION_CLOSED, -1, 0},
    };
    ASSERT_EQ(generateGost("a"), 0);
    ASSERT_EQ(generateGost("b"), 0);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rv);
        pkcs11_drop_caches(slot0());
        ASSERT_EQ(failNext_("C_GetAttributeValue", row.rv, 1), CKR_OK);
        PKCS11_KEY *keys = nullptr;
        unsigned int n = 0;
        ASSERT_EQ(PKCS11_enumerate_keys(token0(), &keys, &n), row.result);
        if (row.result == 0) {
            EXPECT_EQ(n, row.listed);
            EXPECT_EQ(ERR_peek_error(), 0u);
        } else {
            const std::vector<ErrorEntry> errors = takeAllErrors();
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].reason, (int)row.rv);
            EXPECT_EQ(tpriv()->nkeys, -1);
        }
    }
}

TEST_F(KeysTest, GostKeyTypesAndSizes)
{
    ASSERT_EQ(createGost(CKO_PRIVATE_KEY, "g", kHash94), CKR_OK);
    ASSERT_EQ(createGost(CKO_PUBLIC_KEY, "g", kHash94), CKR_OK);
    ASSERT_EQ(createGost(CKO_PRIVATE_KEY, "h", kHash2012), CKR_OK);
    ASSERT_EQ(createGost(CKO_PRIVATE_KEY, "w", {}, CKK_ZV_GOSTR3410_512), CKR_OK);
    ASSERT_EQ(createGost(CKO_PUBLIC_KEY, "w", {}, CKK_ZV_GOSTR3410_512), CKR_OK);
    generateRsa("r");
    reread();

    // Rows: key id, expected type code and size in bytes (0 = unknown).
    struct Row {
        const char *id;
        int type;
        int size;
    } rows[] = {
        {"g", PKCS11_KEY_TYPE_GOST2001, 32},
        {"h", PKCS11_KEY_TYPE_GOST2012_256, 32},
        {"w", PKCS11_KEY_TYPE_GOST2012_512, 0},  // no modulus to measure
        {"r", PKCS11_KEY_TYPE_RSA, 64},          // 512-bit modulus
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.id);
        PKCS11_KEY *k = PKCS11_find_key_by_id(token0(), (const unsigned char *)row.id, 1);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(PKCS11_get_key_type(k), row.type);
        EXPECT_EQ(PKCS11_get_key_size(k), row.size);
        EXPECT_EQ(ERR_peek_error(), 0u);  // absent modulus leaves no entry
    }
}

TEST_F(KeysTest, GostPublicValue)
{
    ASSERT_EQ(createGost(CKO_PRIVATE_KEY, "g", kHash94), CKR_OK);
    ASSERT_EQ(createGost(CKO_PUBLIC_KEY, "g", kHash94), CKR_OK);
    ASSERT_EQ(createGost(CKO_PRIVATE_KEY, "lonely", kHash94), CKR_OK);
    generateRsa("r");
    reread();
    PKCS11_KEY *g = PKCS11_find_key_by_id(token0(), (const unsigned char *)"g", 1);
    ASSERT_NE(g, nullptr);
    unsigned char buf[128];
    ASSERT_EQ(PKCS11_get_GOST_public_key_value(g, buf, sizeof(buf)), 1);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(buf[i], i + 1);

    // Rows: key id, buffer size, reason of the refusal.
    struct Row {
        const char *id;
        unsigned int size;
        int reason;
    } rows[] = {
        {"g", 63, PKCS11_BUFFER_TOO_SMALL},
        {"r", 128, PKCS11_NOT_GOST_KEY},
        {"lonely", 128, PKCS11_KEY_NOT_FOUND},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.id);
        PKCS11_KEY *k = PKCS11_find_key_by_id(token0(), (const unsigned char *)row.id,
                                              (int)std::strlen(row.id));
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(PKCS11_get_GOST_public_key_value(k, buf, row.size), 0);
        ErrorEntry e = takeError();
        EXPECT_EQ(e.reason, row.reason);
        EXPECT_EQ(e.function, "47");
    }
}

// Faults on chosen objects and calls: while an ObjectFaults lives, the
// context's function list is a copy whose entries note the handles of every
// generated pair and of every destroyed object, fail each read of the
// generated pair's public or private key, fail the n-th C_DestroyObject, and
// run what another process does just before or just after the token
// generates a pair.
struct FaultPlan {
    enum Role { NONE, PUBLIC, PRIVATE } failReadsOf = NONE;
    int failDestroyCall = 0;  // 1: the first C_DestroyObject; 0: none
    CK_RV rv = CKR_DEVICE_ERROR;
    std::function<void()> beforeGenerate = nullptr;
    std::function<void()> afterGenerate = nullptr;
};
struct FaultState {
    FaultPlan plan;
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, priv = CK_INVALID_HANDLE;
    int destroyCalls = 0;
    std::vector<CK_OBJECT_HANDLE> destroyed;  // in the order of the calls that succeeded
};
FaultState gFaults;
CK_FUNCTION_LIST gFaultyList;
CK_FUNCTION_LIST_PTR gPlainList;

CK_RV faultyGenerate(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pub,
                     CK_ULONG npub, CK_ATTRIBUTE_PTR priv, CK_ULONG npriv,
                     CK_OBJECT_HANDLE_PTR hpub, CK_OBJECT_HANDLE_PTR hpriv)
{
    if (gFaults.plan.beforeGenerate)
        gFaults.plan.beforeGenerate();
    CK_RV rv = gPlainList->C_GenerateKeyPair(s, m, pub, npub, priv, npriv, hpub, hpriv);
    if (rv == CKR_OK) {
        gFaults.pub = *hpub;
        gFaults.priv = *hpriv;
    }
    if (gFaults.plan.afterGenerate)
        gFaults.plan.afterGenerate();
    return rv;
}

CK_RV faultyGetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t,
                              CK_ULONG n)
{
    const FaultPlan &plan = gFaults.plan;
    if ((plan.failReadsOf == FaultPlan::PUBLIC && o == gFaults.pub)
        || (plan.failReadsOf == FaultPlan::PRIVATE && o == gFaults.priv))
        return plan.rv;
    return gPlainList->C_GetAttributeValue(s, o, t, n);
}

CK_RV faultyDestroyObject(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o)
{
    if (++gFaults.destroyCalls == gFaults.plan.failDestroyCall)
        return gFaults.plan.rv;
    CK_RV rv = gPlainList->C_DestroyObject(s, o);
    if (rv == CKR_OK)
        gFaults.destroyed.push_back(o);
    return rv;
}

class ObjectFaults {
public:
    ObjectFaults(PKCS11_CTX *ctx, const FaultPlan &plan) : ctx_(ctx)
    {
        gFaults = FaultState();
        gFaults.plan = plan;
        gPlainList = PRIVCTX(ctx)->method;
        gFaultyList = *gPlainList;
        gFaultyList.C_GenerateKeyPair = faultyGenerate;
        gFaultyList.C_GetAttributeValue = faultyGetAttributeValue;
        gFaultyList.C_DestroyObject = faultyDestroyObject;
        PRIVCTX(ctx)->method = &gFaultyList;
    }
    ~ObjectFaults() { PRIVCTX(ctx_)->method = gPlainList; }
    ObjectFaults(const ObjectFaults &) = delete;
    ObjectFaults &operator=(const ObjectFaults &) = delete;

private:
    PKCS11_CTX *ctx_;
};

// A deletion cut short after its first object (the token pulled, or the
// process killed there) leaves the private key: listed, found by its id and
// deleted by the next call.  The public key goes first.
TEST_F(KeysTest, DeletionCutShortLeavesAPrivateKeyTheNextCallDeletes)
{
    ASSERT_EQ(generateGost("A"), 0);
    ASSERT_EQ(generateGost("B"), 0);
    reread();
    PKCS11_KEY *a = PKCS11_find_key_by_id(token0(), (const unsigned char *)"A", 1);
    ASSERT_NE(a, nullptr);
    const CK_OBJECT_HANDLE aPrivate = PRIVKEY(a)->object;
    {
        ObjectFaults faults(ctx_, {FaultPlan::NONE, 2, CKR_DEVICE_REMOVED});
        EXPECT_EQ(PKCS11_delete_key(a), -1);
        ASSERT_EQ(gFaults.destroyed.size(), 1u);
        EXPECT_NE(gFaults.destroyed[0], aPrivate);
    }
    ErrorEntry e = takeError();
    EXPECT_EQ(e.reason, (int)CKR_DEVICE_REMOVED);
    EXPECT_EQ(e.function, "PKCS11_delete_key");

    EXPECT_EQ(objectsWithId("A"), std::make_pair(1, 0));
    PKCS11_KEY *keys;
    unsigned int n;
    ASSERT_EQ(PKCS11_enumerate_keys(token0(), &keys, &n), 0);
    EXPECT_EQ(n, 2u);  // A's private key is listed
    a = PKCS11_find_key_by_id(token0(), (const unsigned char *)"A", 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(PKCS11_delete_key(a), 0);
    EXPECT_EQ(objectsWithId("A"), std::make_pair(0, 0));
    EXPECT_EQ(objectsWithId("B"), std::make_pair(1, 1));
    EXPECT_EQ(generateGost("A"), 0);
}

// An id that a key object already carries is not free for a new pair: the
// new private key would be matched with an older public key of that id.
TEST_F(KeysTest, GenerationRefusesAnIdAKeyObjectCarries)
{
    ASSERT_EQ(createGost(CKO_PUBLIC_KEY, "lone public", kHash2012), CKR_OK);
    ASSERT_EQ(createGost(CKO_PRIVATE_KEY, "lone private", kHash2012), CKR_OK);
    ASSERT_EQ(generateGost("pair"), 0);
    for (const char *id : {"lone public", "lone private", "pair"}) {
        SCOPED_TRACE(id);
        const std::pair<int, int> before = objectsWithId(id);
        clearCalls_();
        EXPECT_EQ(generateGost(id), -1);
        EXPECT_EQ(countCalls("C_GenerateKeyPair"), 0u);
        ErrorEntry e = takeError();
        EXPECT_EQ(e.reason, PKCS11_MULTIPLE_KEYS);
        EXPECT_EQ(e.function, "PKCS11_generate_key");
        EXPECT_EQ(objectsWithId(id), before);
    }
}

// Another application may give an id to key objects after this one read its
// cache.  Once the cache has been brought up to date the id is refused
// before anything is made; without that, the token asked after the
// generation shows the earlier key and the new pair is taken back.  Either
// way the call fails with one entry and what had the id keeps it.
TEST_F(KeysTest, GenerationRefusesAnIdGivenBehindTheCache)
{
    // Rows: the key objects the other application gave the id, and whether
    // the cache is refreshed before the generation.
    struct Row {
        const char *id;
        std::vector<CK_OBJECT_CLASS> made;
        bool refreshed;
        std::pair<int, int> objects;
    } rows[] = {
        {"a pair", {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}, true, {1, 1}},
        {"a public key", {CKO_PUBLIC_KEY}, true, {0, 1}},
        {"a private key", {CKO_PRIVATE_KEY}, true, {1, 0}},
        {"a pair, unseen", {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}, false, {1, 1}},
        {"a public key, unseen", {CKO_PUBLIC_KEY}, false, {0, 1}},
        {"a private key, unseen", {CKO_PRIVATE_KEY}, false, {1, 0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.id);
        reread();
        for (CK_OBJECT_CLASS cls : row.made)
            ASSERT_EQ(createGost(cls, row.id, kHash2012), CKR_OK);
        if (row.refreshed) {
            ASSERT_EQ(PKCS11_refresh_caches(token0()), 0);
        }
        clearCalls_();
        EXPECT_EQ(generateGost(row.id), -1);
        EXPECT_EQ(countCalls("C_GenerateKeyPair"), row.refreshed ? 0u : 1u);
        const std::vector<ErrorEntry> errors = takeAllErrors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].reason, PKCS11_MULTIPLE_KEYS);
        EXPECT_EQ(errors[0].function, "PKCS11_generate_key");
        EXPECT_EQ(objectsWithId(row.id), row.objects);
    }
}

// Another application may give the id to key objects between the check and
// the generation, or generate with the same id at the same moment: the token
// is asked again afterwards, and the new pair stays only when no key with
// the id was made before it.  A pair that must go is destroyed, public key
// first, and left out of the cache; what had the id keeps it.  A pair made
// first stays, whatever comes after it.  A search that fails takes the pair
// back too.
TEST_F(KeysTest, PairWhoseIdIsTakenDuringTheGenerationIsTakenBack)
{
    // Rows: the key objects given the id just before or just after the
    // generation, whether the search after it fails, the result, the one
    // entry queued (0: none) and what is left with the id (private, public
    // keys).
    struct Row {
        const char *id;
        std::vector<CK_OBJECT_CLASS> meanwhile;
        bool after;
        bool searchFails;
        int result;
        int reason;
        std::pair<int, int> left;
    } rows[] = {
        {"a pair before", {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}, false, false, -1, PKCS11_MULTIPLE_KEYS, {1, 1}},
        {"a public key before", {CKO_PUBLIC_KEY}, false, false, -1, PKCS11_MULTIPLE_KEYS, {0, 1}},
        {"a private key before", {CKO_PRIVATE_KEY}, false, false, -1, PKCS11_MULTIPLE_KEYS, {1, 0}},
        {"search fails", {}, false, true, -1, (int)CKR_DEVICE_ERROR, {0, 0}},
        {"a pair after", {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}, true, false, 0, 0, {2, 2}},
        {"a private key after", {CKO_PRIVATE_KEY}, true, false, 0, 0, {2, 1}},
    };
    ASSERT_EQ(generateGost("other"), 0);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.id);
        auto meanwhile = [&] {
            for (CK_OBJECT_CLASS cls : row.meanwhile) {
                EXPECT_EQ(createGost(cls, row.id, kHash2012), CKR_OK);
            }
            if (row.searchFails) {
                EXPECT_EQ(failNext_("C_FindObjectsInit", CKR_DEVICE_ERROR, 1), CKR_OK);
            }
        };
        FaultPlan plan;
        (row.after ? plan.afterGenerate : plan.beforeGenerate) = meanwhile;
        {
            ObjectFaults faults(ctx_, plan);
            EXPECT_EQ(generateGost(row.id), row.result);
            if (row.result == 0) {
                EXPECT_TRUE(gFaults.destroyed.empty());
            } else {
                EXPECT_EQ(gFaults.destroyed, (std::vector<CK_OBJECT_HANDLE>{gFaults.pub, gFaults.priv}));
            }
        }
        // The cache, read afresh if the take-back dropped it, holds the new
        // pair exactly when it stayed.
        PKCS11_KEY *keys;
        unsigned int n;
        ASSERT_EQ(PKCS11_enumerate_keys(token0(), &keys, &n), 0);
        int cached = 0;
        for (int i = 0; i < tpriv()->nkeys; i++) {
            const CK_OBJECT_HANDLE object = PRIVKEY(&tpriv()->keys[i])->object;
            cached += object == gFaults.pub || object == gFaults.priv;
        }
        EXPECT_EQ(cached, row.result == 0 ? 2 : 0);
        const std::vector<ErrorEntry> errors = takeAllErrors();
        if (row.reason == 0) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].reason, row.reason);
            EXPECT_EQ(errors[0].function, "PKCS11_generate_key");
        }
        EXPECT_EQ(objectsWithId(row.id), row.left);
        EXPECT_EQ(objectsWithId("other"), std::make_pair(1, 1));
    }
}

// Another application deleted half of a pair, or all of it, since the cache
// was brought up to date: what is gone counts as deleted, what is left is
// deleted, and the call succeeds.
TEST_F(KeysTest, DeletionFindsObjectsAlreadyGone)
{
    // Rows: the classes the other application deletes.
    struct Row {
        const char *id;
        std::vector<CK_OBJECT_CLASS> gone;
    } rows[] = {
        {"public gone", {CKO_PUBLIC_KEY}},
        {"private gone", {CKO_PRIVATE_KEY}},
        {"both gone", {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}},
    };
    ASSERT_EQ(generateGost("other"), 0);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.id);
        ASSERT_EQ(generateGost(row.id), 0);
        for (int i = 0; i < tpriv()->nkeys; i++) {
            const PKCS11_KEY &k = tpriv()->keys[i];
            const CK_OBJECT_CLASS cls = k.isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
            if (idText(&k) == row.id
                && std::find(row.gone.begin(), row.gone.end(), cls) != row.gone.end()) {
                ASSERT_EQ(funcs()->C_DestroyObject(PRIVSLOT(slot0())->session, PRIVKEY(&k)->object),
                          CKR_OK);
            }
        }
        EXPECT_EQ(PKCS11_delete_key_by_id(token0(), (const unsigned char *)row.id,
                                          (int)std::strlen(row.id)),
                  0);
        EXPECT_EQ(ERR_peek_error(), 0u);
        EXPECT_EQ(tpriv()->nkeys, 2);
        EXPECT_EQ(tpriv()->nprkeys, 1);
        EXPECT_EQ(objectsWithId(row.id), std::make_pair(0, 0));
        EXPECT_EQ(objectsWithId("other"), std::make_pair(1, 1));
    }
}

// A pair that was generated but cannot be read back is taken off the token
// before the failure is reported: public key first, the private key only
// once the public one is gone.  What the token keeps when that fails too is
// a whole pair or a listed private key, never a lone public key.
TEST_F(KeysTest, PairThatCannotBeReadBackIsDestroyed)
{
    // Rows: whose reads fail, which C_DestroyObject fails, and the private
    // and public keys with the id left on the token.
    struct Row {
        const char *why;
        FaultPlan plan;
        std::pair<int, int> left;
    } rows[] = {
        {"private key unreadable", {FaultPlan::PRIVATE, 0, CKR_DEVICE_ERROR}, {0, 0}},
        {"public key unreadable", {FaultPlan::PUBLIC, 0, CKR_SESSION_HANDLE_INVALID}, {0, 0}},
        {"public key not destroyed", {FaultPlan::PRIVATE, 1, CKR_DEVICE_ERROR}, {1, 1}},
        {"private key not destroyed", {FaultPlan::PUBLIC, 2, CKR_DEVICE_ERROR}, {1, 0}},
    };
    ASSERT_EQ(generateGost("other"), 0);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        {
            ObjectFaults faults(ctx_, row.plan);
            EXPECT_EQ(generateGost("g"), -1);
        }
        // The read's failure is reported, not the clean-up's.
        EXPECT_EQ(takeError().reason, (int)row.plan.rv);
        // The cache holds no record of a destroyed key.
        EXPECT_EQ(PKCS11_find_key_by_id(token0(), (const unsigned char *)"g", 1) != nullptr,
                  row.left.first > 0);
        ERR_clear_error();
        EXPECT_EQ(objectsWithId("g"), row.left);
        EXPECT_EQ(objectsWithId("other"), std::make_pair(1, 1));
        // What is left is listed and deleted, and the id is free again.
        if (row.left.first > 0) {
            PKCS11_KEY *k = PKCS11_find_key_by_id(token0(), (const unsigned char *)"g", 1);
            ASSERT_NE(k, nullptr);
            ASSERT_EQ(PKCS11_delete_key(k), 0);
        }
        ASSERT_EQ(generateGost("g"), 0);
        PKCS11_KEY *k = PKCS11_find_key_by_id(token0(), (const unsigned char *)"g", 1);
        ASSERT_NE(k, nullptr);
        ASSERT_EQ(PKCS11_delete_key(k), 0);
    }
}

// A pair generated with hash parameters the library does not know is one it
// cannot use: the generation fails with one entry and takes the pair back
// rather than leave it on the token, unlisted.
TEST_F(KeysTest, PairTheCacheCannotTakeIsTakenBack)
{
    ASSERT_EQ(generateGost("other"), 0);
    clearCalls_();
    EXPECT_EQ(generateGost("odd", kHash2012_512), -1);
    ASSERT_EQ(countCalls("C_GenerateKeyPair"), 1u);
    const std::vector<ErrorEntry> errors = takeAllErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].reason, PKCS11_NOT_SUPPORTED);
    EXPECT_EQ(errors[0].function, "PKCS11_generate_key");
    EXPECT_EQ(countCalls("C_DestroyObject"), 2u);
    CK_ATTRIBUTE templ = {CKA_ID, const_cast<char *>("odd"), 3};
    CK_SESSION_HANDLE session = PRIVSLOT(slot0())->session;
    CK_OBJECT_HANDLE h;
    CK_ULONG n = 1;
    ASSERT_EQ(funcs()->C_FindObjectsInit(session, &templ, 1), CKR_OK);
    EXPECT_EQ(funcs()->C_FindObjects(session, &h, 1, &n), CKR_OK);
    funcs()->C_FindObjectsFinal(session);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(objectsWithId("other"), std::make_pair(1, 1));
}

// The module's C_GetAttributeValue, except that a successful read of
// gOverclaimed into a buffer answers with a length one byte beyond that
// buffer.
CK_FUNCTION_LIST_PTR gModuleList;
CK_FUNCTION_LIST gOverclaimingList;
CK_ATTRIBUTE_TYPE gOverclaimed;

CK_RV overclaimingGetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                                    CK_ATTRIBUTE_PTR t, CK_ULONG n)
{
    std::vector<CK_ULONG> given;
    for (CK_ULONG i = 0; i < n; i++)
        given.push_back(t[i].ulValueLen);
    CK_RV rv = gModuleList->C_GetAttributeValue(s, o, t, n);
    for (CK_ULONG i = 0; rv == CKR_OK && i < n; i++)
        if (t[i].type == gOverclaimed && t[i].pValue != nullptr)
            t[i].ulValueLen = given[i] + 1;
    return rv;
}

TEST_F(KeysTest, LengthBeyondTheBufferIsRefused)
{
    ASSERT_EQ(createGost(CKO_PRIVATE_KEY, "g", kHash94), CKR_OK);
    ASSERT_EQ(createGost(CKO_PUBLIC_KEY, "g", kHash94), CKR_OK);
    reread();
    PKCS11_KEY *g = PKCS11_find_key_by_id(token0(), (const unsigned char *)"g", 1);
    ASSERT_NE(g, nullptr);
    unsigned char buf[128];

    // Rows: the attribute the module overclaims and the read that meets it.
    struct Row {
        const char *what;
        CK_ATTRIBUTE_TYPE type;
        std::function<bool()> read;  // true: the read succeeded
    } rows[] = {
        {"key attribute", CKA_ID,
         [&] {
             unsigned int len = sizeof(buf);
             return PKCS11_get_key_attr_value(g, CKA_ID, buf, &len) == 0;
         }},
        {"GOST public value", CKA_VALUE,
         [&] { return PKCS11_get_GOST_public_key_value(g, buf, sizeof(buf)) == 1; }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(row.read());
        gModuleList = PRIVCTX(ctx_)->method;
        gOverclaimingList = *gModuleList;
        gOverclaimingList.C_GetAttributeValue = overclaimingGetAttributeValue;
        gOverclaimed = row.type;
        PRIVCTX(ctx_)->method = &gOverclaimingList;
        ERR_clear_error();
        bool ok = row.read();
        PRIVCTX(ctx_)->method = gModuleList;
        EXPECT_FALSE(ok);
        bool found = false;
        for (const ErrorEntry &e : takeAllErrors())
            found |= e.reason == CKR_BUFFER_TOO_SMALL;
        EXPECT_TRUE(found);
        EXPECT_TRUE(row.read());
    }
}

TEST_F(KeysTest, LabelsLongerThanTheBufferAreDropped)
{
    // Rows: label length; 256 bytes no longer fits the 256-byte buffer.
    for (size_t len : {255u, 256u}) {
        SCOPED_TRACE(len);
        std::string id = "L" + std::to_string(len);
        std::vector<Attr> a = {ulongAttr(CKA_CLASS, CKO_PUBLIC_KEY),
                               ulongAttr(CKA_KEY_TYPE, CKK_GOSTR3410),
                               boolAttr(CKA_TOKEN, true), {CKA_ID, idOf(id.c_str())},
                               {CKA_LABEL, Bytes(len, 'x')},
                               {CKA_VALUE, Bytes(64, 1)}, {CKA_GOSTR3410_PARAMS, kParamsetA},
                               {CKA_GOSTR3411_PARAMS, kHash94}};
        ASSERT_EQ(create(a), CKR_OK);
        reread();
        PKCS11_KEY &k = tpriv()->keys[tpriv()->nkeys - 1];
        if (len < 256) {
            ASSERT_NE(k.label, nullptr);
            EXPECT_EQ(std::strlen(k.label), len);
        } else {
            EXPECT_EQ(k.label, nullptr);
        }
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST_F(KeysTest, LookupAndDeletionWithDuplicateOrMissingIds)
{
    ASSERT_EQ(createGost(CKO_PRIVATE_KEY, "d", kHash94), CKR_OK);
    ASSERT_EQ(createGost(CKO_PRIVATE_KEY, "d", kHash94), CKR_OK);
    reread();
    EXPECT_EQ(PKCS11_find_key_by_id(token0(), (const unsigned char *)"d", 1), nullptr);
    ErrorEntry e = takeError();
    EXPECT_EQ(e.reason, PKCS11_MULTIPLE_KEYS);
    EXPECT_EQ(e.function, "PKCS11_find_key_by_id");
    EXPECT_EQ(PKCS11_delete_key(&tpriv()->keys[0]), -1);
    EXPECT_EQ(takeError().reason, PKCS11_MULTIPLE_KEYS);

    EXPECT_EQ(PKCS11_find_key_by_id(token0(), (const unsigned char *)"none", 4), nullptr);
    EXPECT_EQ(takeError().reason, PKCS11_KEY_NOT_FOUND);
    EXPECT_EQ(PKCS11_find_key_by_id(token0(), (const unsigned char *)"dd", 1), nullptr);
    EXPECT_EQ(takeError().reason, PKCS11_MULTIPLE_KEYS);  // length counts, not the text
}

TEST_F(KeysTest, DeletionRemovesThePairOrALonePrivateKey)
{
    generateRsa("A");
    generateRsa("B");
    ASSERT_EQ(createGost(CKO_PRIVATE_KEY, "solo", kHash94), CKR_OK);
    reread();
    ASSERT_EQ(tpriv()->nkeys, 5);

    // Rows: id to delete, then the private and total counts left.
    struct Row {
        const char *id;
        int nprkeys, nkeys;
    } rows[] = {{"A", 2, 3}, {"solo", 1, 2}, {"B", 0, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.id);
        PKCS11_KEY *k = PKCS11_find_key_by_id(token0(), (const unsigned char *)row.id,
                                              (int)std::strlen(row.id));
        ASSERT_NE(k, nullptr);
        ASSERT_EQ(PKCS11_delete_key(k), 0);
        EXPECT_EQ(tpriv()->nprkeys, row.nprkeys);
        EXPECT_EQ(tpriv()->nkeys, row.nkeys);
        reread();  // the token agrees with the cache
        EXPECT_EQ(tpriv()->nkeys, row.nkeys);
    }
    EXPECT_EQ(tpriv()->keys, nullptr);

    ASSERT_EQ(createGost(CKO_PRIVATE_KEY, "f", kHash94), CKR_OK);
    reread();
    ASSERT_EQ(failNext_("C_DestroyObject", CKR_DEVICE_ERROR, 1), CKR_OK);
    EXPECT_EQ(PKCS11_delete_key(&tpriv()->keys[0]), -1);
    ErrorEntry e = takeError();
    EXPECT_EQ(e.reason, (int)CKR_DEVICE_ERROR);
    EXPECT_EQ(e.function, "PKCS11_delete_key");
    EXPECT_EQ(tpriv()->nkeys, 1);
}

// Deletion by id deletes what is left of a pair: both keys, the private key
// alone, or the public key alone that an interrupted deletion (or another
// program) left.  Ids that name no single key change nothing.
TEST_F(KeysTest, DeletionByIdFinishesWhatIsLeftOfAPair)
{
    ASSERT_EQ(generateGost("other"), 0);
    ASSERT_EQ(generateGost("pair"), 0);
    ASSERT_EQ(createGost(CKO_PRIVATE_KEY, "lone private", kHash2012), CKR_OK);
    ASSERT_EQ(createGost(CKO_PUBLIC_KEY, "lone public", kHash2012), CKR_OK);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(createGost(CKO_PUBLIC_KEY, "two public", kHash2012), CKR_OK);
        ASSERT_EQ(createGost(CKO_PRIVATE_KEY, "two private", kHash2012), CKR_OK);
        ASSERT_EQ(createGost(CKO_PUBLIC_KEY, "private, two public", kHash2012), CKR_OK);
    }
    ASSERT_EQ(createGost(CKO_PRIVATE_KEY, "private, two public", kHash2012), CKR_OK);

    // Rows: the id, whether the cache is unread at the call, the result and
    // its reason, and the private and public keys with the id left.
    struct Row {
        const char *id;
        bool unread;
        int result, reason;
        std::pair<int, int> left;
    } rows[] = {
        {"lone public", false, 0, 0, {0, 0}},
        {"pair", true, 0, 0, {0, 0}},
        {"lone private", false, 0, 0, {0, 0}},
        {"absent", false, -1, PKCS11_KEY_NOT_FOUND, {0, 0}},
        {"two public", false, -1, PKCS11_KEY_NOT_FOUND, {0, 2}},
        {"two private", false, -1, PKCS11_MULTIPLE_KEYS, {2, 0}},
        {"private, two public", false, -1, PKCS11_MULTIPLE_KEYS, {1, 2}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.id);
        reread();
        if (row.unread)
            pkcs11_drop_caches(slot0());
        const std::string id = row.id;
        EXPECT_EQ(PKCS11_delete_key_by_id(token0(), (const unsigned char *)id.data(),
                                          (int)id.size()),
                  row.result);
        if (row.reason != 0) {
            ErrorEntry e = takeError();
            EXPECT_EQ(e.reason, row.reason);
            EXPECT_EQ(e.function, "PKCS11_delete_key");
        }
        EXPECT_EQ(ERR_peek_error(), 0u);
        // The cache follows the token: private keys first, then public ones.
        ASSERT_GE(tpriv()->nkeys, 0);
        for (int i = 0; i < tpriv()->nkeys; i++)
            EXPECT_EQ(tpriv()->keys[i].isPrivate != 0, i < tpriv()->nprkeys) << i;
        const int nkeys = tpriv()->nkeys, nprkeys = tpriv()->nprkeys;
        EXPECT_EQ(objectsWithId(row.id), row.left);
        EXPECT_EQ(tpriv()->nkeys, nkeys);
        EXPECT_EQ(tpriv()->nprkeys, nprkeys);
        EXPECT_EQ(objectsWithId("other"), std::make_pair(1, 1));
    }

    // The id may be the record's own, which the deletion frees.
    ASSERT_EQ(createGost(CKO_PUBLIC_KEY, "own", kHash2012), CKR_OK);
    reread();
    PKCS11_KEY *own = &tpriv()->keys[tpriv()->nkeys - 1];
    ASSERT_EQ(own->idLen, 3u);
    EXPECT_EQ(PKCS11_delete_key_by_id(token0(), own->id, (int)own->idLen), 0);
    EXPECT_EQ(objectsWithId("own"), std::make_pair(0, 0));

    // A failed destruction keeps the key, in the cache and on the token.
    ASSERT_EQ(createGost(CKO_PUBLIC_KEY, "kept", kHash2012), CKR_OK);
    reread();
    ASSERT_EQ(failNext_("C_DestroyObject", CKR_DEVICE_ERROR, 1), CKR_OK);
    EXPECT_EQ(PKCS11_delete_key_by_id(token0(), (const unsigned char *)"kept", 4), -1);
    EXPECT_EQ(takeError().reason, (int)CKR_DEVICE_ERROR);
    int cached = 0;
    for (int i = 0; i < tpriv()->nkeys; i++)
        cached += tpriv()->keys[i].idLen == 4 && std::memcmp(tpriv()->keys[i].id, "kept", 4) == 0;
    EXPECT_EQ(cached, 1);
    EXPECT_EQ(objectsWithId("kept"), std::make_pair(0, 1));

    EXPECT_EQ(PKCS11_delete_key_by_id(token0(), (const unsigned char *)"kept", -1), -1);
    EXPECT_EQ(takeError().reason, (int)CKR_ARGUMENTS_BAD);
    EXPECT_EQ(objectsWithId("kept"), std::make_pair(0, 1));

    // The freed ids take new pairs.
    for (const char *id : {"lone public", "pair", "lone private"})
        EXPECT_EQ(generateGost(id), 0) << id;
}

TEST_F(KeysTest, SettingAttributesFollowsInTheRecord)
{
    generateRsa("long-id");
    reread();
    PKCS11_KEY *k = &tpriv()->keys[0];
    ASSERT_EQ(PKCS11_set_key_attr_value(k, CKA_ID, "id", 2), 0);
    EXPECT_EQ(k->idLen, 2u);
    EXPECT_EQ(std::memcmp(k->id, "id", 2), 0);
    // The label as the device layer writes it: with its NUL counted.
    ASSERT_EQ(PKCS11_set_key_attr_value(k, CKA_LABEL, "name", 5), 0);
    EXPECT_STREQ(k->label, "name");
    char buf[16] = {0};
    unsigned int len = sizeof(buf);
    ASSERT_EQ(PKCS11_get_key_attr_value(k, CKA_LABEL, buf, &len), 0);
    EXPECT_EQ(len, 5u);

    EXPECT_EQ(PKCS11_set_key_attr_value(k, CKA_KEY_TYPE, "x", 1), -1);
    ErrorEntry e = takeError();
    EXPECT_EQ(e.function, "24");
    EXPECT_NE(e.reason, 0);
    len = sizeof(buf);
    EXPECT_EQ(PKCS11_get_key_attr_value(k, 0x7FFFFFF0UL, buf, &len), -1);
    EXPECT_EQ(takeError().function, "26");
}

TEST_F(KeysTest, GostGenerationTemplatesTable)
{
    // Rows: request and the mechanism and attribute values it must send
    // (vendor flags: need PIN 1, confirm 2, journal 4).
    struct Row {
        unsigned long keyType;
        bool hash;
        unsigned long flags;
        CK_MECHANISM_TYPE mech;
        int needPin, confirm, journal;
        bool derive;
    } rows[] = {
        {CKK_GOSTR3410, true, 0, CKM_GOSTR3410_KEY_PAIR_GEN, 0, 0, 0, true},
        {CKK_GOSTR3410, false, KEYGEN_FLAG_NEED_CONFIRM, CKM_GOSTR3410_KEY_PAIR_GEN, 0, 2, 0, false},
        {CKK_ZV_GOSTR3410_512, false, KEYGEN_FLAG_NEED_PIN | KEYGEN_FLAG_JOURNAL,
         CKM_ZV_GOSTR3410_512_KEY_PAIR_GEN, 1, 0, 1, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.mech);
        const std::string id = "gid" + std::to_string(&row - rows);  // an id is given once
        const Bytes &paramset = row.keyType == CKK_GOSTR3410 ? kParamsetA : kParamset512A;
        PKCS11_KEYGEN_ATTR attr;
        std::memset(&attr, 0, sizeof(attr));
        attr.keyType = row.keyType;
        attr.paramset = paramset.data();
        attr.paramsetLen = paramset.size();
        if (row.hash) {
            attr.hashParams = kHash94.data();
            attr.hashParamsLen = kHash94.size();
        }
        attr.id = (const unsigned char *)id.c_str();
        attr.idLen = id.size();
        attr.subject = "marker";
        attr.flags = row.flags;
        int nkeys;
        {
            TemplateCapture capture(ctx_);
            int rv = PKCS11_generate_GOST_key(token0(), &attr);
            nkeys = tpriv()->nkeys;
            if (rv != 0) {  // a token without GOST refuses the mechanism
                EXPECT_EQ(takeError().reason, (int)CKR_MECHANISM_INVALID);
            }
        }
        (void)nkeys;
        ASSERT_EQ(gCaptured.calls, 1);
        EXPECT_EQ(gCaptured.mechanism, row.mech);
        const Template &pub = gCaptured.templates[0], &priv = gCaptured.templates[1];
        EXPECT_EQ(pub.ulong(CKA_CLASS), CKO_PUBLIC_KEY);
        EXPECT_EQ(priv.ulong(CKA_CLASS), CKO_PRIVATE_KEY);
        EXPECT_EQ(pub.order.front(), CKA_CLASS);
        for (const Template *t : {&pub, &priv}) {
            EXPECT_EQ(t->ulong(CKA_KEY_TYPE), row.keyType);
            EXPECT_EQ(t->at(CKA_GOSTR3410_PARAMS), paramset);
            EXPECT_EQ(t->has(CKA_GOSTR3411_PARAMS), row.hash);
            EXPECT_EQ(t->byte(CKA_TOKEN), 1);
            EXPECT_EQ(t->at(CKA_ID), idOf(id.c_str()));
            EXPECT_EQ(t->at(CKA_SUBJECT), idOf("marker"));
            EXPECT_FALSE(t->has(CKA_LABEL));
            EXPECT_EQ(t->byte(KEY_ATTR_JOURNAL), row.journal);
        }
        EXPECT_EQ(pub.byte(CKA_PRIVATE), 0);
        EXPECT_EQ(pub.byte(CKA_VERIFY), 1);
        EXPECT_FALSE(pub.has(KEY_ATTR_NEED_PIN));
        EXPECT_EQ(priv.byte(CKA_PRIVATE), 1);
        EXPECT_EQ(priv.byte(CKA_SIGN), 1);
        EXPECT_EQ(priv.byte(KEY_ATTR_NEED_PIN), row.needPin);
        EXPECT_EQ(priv.byte(KEY_ATTR_NEED_CONFIRM), row.confirm);
        EXPECT_EQ(priv.byte(CKA_DERIVE), row.derive ? 1 : 0);
        EXPECT_EQ(priv.order.back(), CKA_DERIVE);
        ERR_clear_error();
    }

    PKCS11_KEYGEN_ATTR bad;
    std::memset(&bad, 0, sizeof(bad));
    bad.keyType = CKK_RSA;
    TemplateCapture capture(ctx_);
    EXPECT_EQ(PKCS11_generate_GOST_key(token0(), &bad), -1);
    EXPECT_EQ(gCaptured.calls, 0);
    EXPECT_EQ(takeError().reason, PKCS11_NOT_SUPPORTED);
}

TEST_F(KeysTest, RsaGenerationSendsItsTemplateAndCachesThePair)
{
    PKCS11_KEYGEN_ATTR attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.id = (const unsigned char *)"rid";
    attr.idLen = 3;
    attr.label = "lbl";
    attr.flags = KEYGEN_FLAG_NEED_CONFIRM;
    {
        TemplateCapture capture(ctx_);
        ASSERT_EQ(PKCS11_generate_RSA_key(token0(), 512, &attr), 0);
    }
    EXPECT_EQ(gCaptured.mechanism, CKM_RSA_PKCS_KEY_PAIR_GEN);
    const Template &pub = gCaptured.templates[0], &priv = gCaptured.templates[1];
    EXPECT_EQ(pub.ulong(CKA_KEY_TYPE), CKK_RSA);
    EXPECT_EQ(pub.byte(CKA_ENCRYPT), 1);
    EXPECT_EQ(pub.ulong(CKA_MODULUS_BITS), 512u);
    EXPECT_FALSE(pub.has(CKA_PUBLIC_EXPONENT));
    EXPECT_EQ(priv.ulong(CKA_KEY_TYPE), CKK_RSA);
    EXPECT_EQ(priv.byte(CKA_DECRYPT), 1);
    EXPECT_EQ(priv.byte(KEY_ATTR_NEED_CONFIRM), 2);
    EXPECT_FALSE(priv.has(CKA_DERIVE));
    EXPECT_EQ(priv.at(CKA_LABEL), idOf("lbl"));

    // The pair is in the cache; the token stored the vendor attributes.
    ASSERT_EQ(tpriv()->nprkeys, 1);
    ASSERT_EQ(tpriv()->nkeys, 2);
    PKCS11_KEY *k = &tpriv()->keys[0];
    unsigned char confirm = 0xFF;
    unsigned int len = 1;
    ASSERT_EQ(PKCS11_get_key_attr_value(k, KEY_ATTR_NEED_CONFIRM, &confirm, &len), 0);
    EXPECT_EQ(confirm, 2);
    EXPECT_STREQ(k->label, "lbl");

    ASSERT_EQ(failNext_("C_GenerateKeyPair", CKR_DEVICE_MEMORY, 1), CKR_OK);
    attr.id = (const unsigned char *)"rid2";
    attr.idLen = 4;
    EXPECT_EQ(PKCS11_generate_RSA_key(token0(), 512, &attr), -1);
    ErrorEntry e = takeError();
    EXPECT_EQ(e.reason, (int)CKR_DEVICE_MEMORY);
    EXPECT_EQ(e.function, "PKCS11_generate_key");
    EXPECT_EQ(tpriv()->nkeys, 2);  // unchanged
}

TEST_F(KeysTest, CachesAreDroppedByEverySessionChange)
{
    generateRsa("A");
    // Rows: operations that change session or login state.
    std::vector<std::pair<const char *, std::function<void()>>> rows = {
        {"open", [this] { ASSERT_EQ(PKCS11_open_session(slot0()), 0); }},
        {"logout", [this] { ASSERT_EQ(PKCS11_logout(slot0()), 0); }},
        {"login", [this] { login(); }},
        {"change pin", [this] { ASSERT_EQ(PKCS11_change_pin(slot0(), kUserPin, kUserPin), 0); }},
    };
    for (auto &[name, op] : rows) {
        SCOPED_TRACE(name);
        PKCS11_KEY *keys;
        unsigned int n;
        ASSERT_EQ(PKCS11_enumerate_keys(token0(), &keys, &n), 0);
        op();
        EXPECT_EQ(tpriv()->nkeys, -1);
    }
}

}  // namespace
