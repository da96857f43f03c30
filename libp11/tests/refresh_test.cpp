// Bringing the key and certificate caches up to what the token holds after
// another application (here: calls straight to the module, past the
// library) made and deleted objects: the refreshed caches are what a fresh
// read gives, at the cost of one search and reads of the new objects only.
#include "softtoken_fixture.h"
#include "template_capture.h"
#include "test_certificate.h"

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

using namespace p11test;

namespace {

// DER of 1.2.643.2.2.35.1 (CryptoPro A parameter set, RFC 4357).
const Bytes kParamsetA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
// DER of 1.2.643.7.1.1.2.2 (GOST R 34.11-2012 256-bit, RFC 7836).
const Bytes kHash2012 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
// DER of 1.2.643.7.1.1.2.3: not the hash of a 256-bit key.
const Bytes kHash2012_512 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};

// What the caches hold, in their order.
struct CacheView {
    int nprkeys = -1;
    std::vector<std::pair<int, std::string>> keys;  // private?, id
    int ncerts = -1;
    std::vector<std::pair<std::string, Bytes>> certs;  // id, digest

    bool operator==(const CacheView &o) const
    {
        return nprkeys == o.nprkeys && keys == o.keys && ncerts == o.ncerts && certs == o.certs;
    }
};

std::ostream &operator<<(std::ostream &out, const CacheView &v)
{
    out << "keys(" << v.nprkeys << " private):";
    for (const auto &k : v.keys)
        out << ' ' << (k.first ? "priv:" : "pub:") << k.second;
    out << " certs(" << v.ncerts << "):";
    for (const auto &c : v.certs)
        out << ' ' << c.first;
    return out;
}

class RefreshTest : public EnumeratedTest {
protected:
    bool loginAtStart() const override { return true; }

    PKCS11_token_private *tpriv() { return PRIVTOKEN(token0()); }
    CK_SESSION_HANDLE session() { return PRIVSLOT(slot0())->session; }

    // Another application's writes, straight to the module.
    CK_OBJECT_HANDLE create(std::vector<CK_ATTRIBUTE> attrs)
    {
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        EXPECT_EQ(funcs()->C_CreateObject(session(), attrs.data(), (CK_ULONG)attrs.size(), &h), CKR_OK);
        return h;
    }

    CK_OBJECT_HANDLE createKey(CK_OBJECT_CLASS cls, const std::string &id, const Bytes &hash = kHash2012)
    {
        CK_KEY_TYPE type = CKK_GOSTR3410;
        CK_BBOOL yes = CK_TRUE;
        Bytes value(cls == CKO_PUBLIC_KEY ? 64 : 32, 0x11);
        return create({{CKA_CLASS, &cls, sizeof(cls)},
                       {CKA_KEY_TYPE, &type, sizeof(type)},
                       {CKA_TOKEN, &yes, sizeof(yes)},
                       {CKA_ID, const_cast<char *>(id.data()), (CK_ULONG)id.size()},
                       {CKA_VALUE, value.data(), (CK_ULONG)value.size()},
                       {CKA_GOSTR3410_PARAMS, const_cast<unsigned char *>(kParamsetA.data()),
                        (CK_ULONG)kParamsetA.size()},
                       {CKA_GOSTR3411_PARAMS, const_cast<unsigned char *>(hash.data()), (CK_ULONG)hash.size()}});
    }

    CK_OBJECT_HANDLE createCertificate(const std::string &id, const char *cn)
    {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_ULONG category = 1;
        CK_BBOOL yes = CK_TRUE;
        Bytes subject = {0x30, 0x00};
        X509Ptr certificate = makeCert(cn);
        Bytes value = certificate ? der(certificate.get()) : Bytes();
        EXPECT_FALSE(value.empty());
        return create({{CKA_CLASS, &cls, sizeof(cls)},
                       {CKA_CERTIFICATE_TYPE, &type, sizeof(type)},
                       {CKA_TOKEN, &yes, sizeof(yes)},
                       {CKA_SUBJECT, subject.data(), (CK_ULONG)subject.size()},
                       {CKA_VALUE, value.data(), (CK_ULONG)value.size()},
                       {CKA_ID, const_cast<char *>(id.data()), (CK_ULONG)id.size()},
                       {CKA_CERTIFICATE_CATEGORY, &category, sizeof(category)}});
    }

    // A data object and a GOST 28147-89 secret key: objects of neither cache.
    void createOthers()
    {
        CK_OBJECT_CLASS data = CKO_DATA, secret = CKO_SECRET_KEY;
        CK_KEY_TYPE type = CKK_GOST28147;
        CK_BBOOL yes = CK_TRUE;
        Bytes value(32, 7);
        create({{CKA_CLASS, &data, sizeof(data)}, {CKA_TOKEN, &yes, sizeof(yes)}});
        create({{CKA_CLASS, &secret, sizeof(secret)},
                {CKA_KEY_TYPE, &type, sizeof(type)},
                {CKA_TOKEN, &yes, sizeof(yes)},
                {CKA_VALUE, value.data(), (CK_ULONG)value.size()}});
    }

    void destroy(CK_OBJECT_HANDLE h) { EXPECT_EQ(funcs()->C_DestroyObject(session(), h), CKR_OK); }

    // The token's objects with an id (any class), in the module's order.
    std::vector<CK_OBJECT_HANDLE> objectsWithId(const std::string &id)
    {
        CK_ATTRIBUTE templ = {CKA_ID, const_cast<char *>(id.data()), (CK_ULONG)id.size()};
        std::vector<CK_OBJECT_HANDLE> out;
        EXPECT_EQ(funcs()->C_FindObjectsInit(session(), &templ, 1), CKR_OK);
        CK_OBJECT_HANDLE h;
        CK_ULONG n = 0;
        while (funcs()->C_FindObjects(session(), &h, 1, &n) == CKR_OK && n == 1)
            out.push_back(h);
        funcs()->C_FindObjectsFinal(session());
        return out;
    }

    // Every object off the token, for the next row of a table.
    void clearToken()
    {
        CK_OBJECT_HANDLE h;
        CK_ULONG n = 0;
        std::vector<CK_OBJECT_HANDLE> all;
        ASSERT_EQ(funcs()->C_FindObjectsInit(session(), nullptr, 0), CKR_OK);
        while (funcs()->C_FindObjects(session(), &h, 1, &n) == CKR_OK && n == 1)
            all.push_back(h);
        funcs()->C_FindObjectsFinal(session());
        for (CK_OBJECT_HANDLE object : all)
            destroy(object);
    }

    // Both caches read afresh.
    void readBoth()
    {
        pkcs11_drop_caches(slot0());
        PKCS11_KEY *keys;
        PKCS11_CERT *certs;
        unsigned int n;
        ASSERT_EQ(PKCS11_enumerate_keys(token0(), &keys, &n), 0);
        ASSERT_EQ(PKCS11_enumerate_certs(token0(), &certs, &n), 0);
    }

    CacheView view()
    {
        CacheView v;
        v.nprkeys = tpriv()->nprkeys;
        for (int i = 0; i < tpriv()->nkeys; i++) {
            const PKCS11_KEY &k = tpriv()->keys[i];
            v.keys.push_back({k.isPrivate, std::string(reinterpret_cast<const char *>(k.id), k.idLen)});
        }
        v.ncerts = tpriv()->ncerts;
        for (int i = 0; i < tpriv()->ncerts; i++) {
            const PKCS11_CERT &c = tpriv()->certs[i];
            v.certs.push_back({std::string(reinterpret_cast<const char *>(c.id), c.idLen),
                               Bytes(c.digest, c.digest + c.digestLen)});
        }
        return v;
    }

    // A token holding pairs "a" and "b" and certificates of "a" and of
    // "other", with both caches read.
    void startWithPairsAndCertificates()
    {
        for (const char *id : {"a", "b"}) {
            createKey(CKO_PRIVATE_KEY, id);
            createKey(CKO_PUBLIC_KEY, id);
        }
        createCertificate("a", "a's holder");
        createCertificate("other", "somebody");
        readBoth();
        ASSERT_EQ(tpriv()->nkeys, 4);
        ASSERT_EQ(tpriv()->ncerts, 2);
    }
};

// Whatever another application did, the refreshed caches are what a fresh
// read of the token gives, in the same order.
TEST_F(RefreshTest, CachesBecomeWhatAFreshReadGives)
{
    // Rows: what the other application does.
    struct Row {
        const char *what;
        std::function<void()> act;
    } rows[] = {
        {"nothing", [] {}},
        {"pair deleted", [this] { for (auto h : objectsWithId("a")) destroy(h); }},
        {"public key deleted",
         [this] {
             auto objects = objectsWithId("b");
             ASSERT_EQ(objects.size(), 2u);
             destroy(objects[1]);
         }},
        {"pairs made",
         [this] {
             for (const char *id : {"n1", "n2"}) {
                 createKey(CKO_PRIVATE_KEY, id);
                 createKey(CKO_PUBLIC_KEY, id);
             }
         }},
        {"pair deleted and made again",
         [this] {
             for (auto h : objectsWithId("b"))
                 destroy(h);
             createKey(CKO_PRIVATE_KEY, "b");
             createKey(CKO_PUBLIC_KEY, "b");
         }},
        {"certificate deleted, another stored",
         [this] {
             for (auto h : objectsWithId("other"))
                 destroy(h);
             createCertificate("c", "new holder");
         }},
        {"objects of neither cache made", [this] { createOthers(); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        startWithPairsAndCertificates();
        row.act();
        ASSERT_FALSE(HasFatalFailure());
        clearCalls_();
        ASSERT_EQ(PKCS11_refresh_caches(token0()), 0);
        EXPECT_EQ(countCalls("C_FindObjectsInit"), 1u);
        EXPECT_EQ(ERR_peek_error(), 0u);
        const CacheView refreshed = view();
        readBoth();
        EXPECT_EQ(refreshed, view());
        clearToken();
    }
}

// A refresh costs one search of the token; only objects it has not seen are
// read, each once, objects of neither cache included, and the records of
// objects that stay are kept as they were.  With neither cache read there is
// nothing to bring up to date and the token is not asked.
TEST_F(RefreshTest, OneSearchAndReadsOfNewObjectsOnly)
{
    clearCalls_();
    EXPECT_EQ(PKCS11_refresh_caches(token0()), 0);
    EXPECT_EQ(calls().size(), 0u);

    startWithPairsAndCertificates();
    createOthers();
    ASSERT_EQ(PKCS11_refresh_caches(token0()), 0);  // reads the two others once
    PKCS11_KEY *a = PKCS11_find_key_by_id(token0(), (const unsigned char *)"a", 1);
    ASSERT_NE(a, nullptr);
    const CacheView before = view();
    clearCalls_();
    ASSERT_EQ(PKCS11_refresh_caches(token0()), 0);
    EXPECT_EQ(countCalls("C_FindObjectsInit"), 1u);
    EXPECT_EQ(countCalls("C_GetAttributeValue"), 0u);
    EXPECT_EQ(view(), before);
    EXPECT_EQ(PKCS11_find_key_by_id(token0(), (const unsigned char *)"a", 1), a);

    // A new pair: its two objects are read, nothing else.
    createKey(CKO_PRIVATE_KEY, "n");
    createKey(CKO_PUBLIC_KEY, "n");
    clearCalls_();
    ASSERT_EQ(PKCS11_refresh_caches(token0()), 0);
    std::vector<CK_OBJECT_HANDLE> read;
    for (const zvst_call &c : calls("C_GetAttributeValue"))
        if (read.empty() || read.back() != c.object)
            read.push_back(c.object);
    EXPECT_EQ(read, objectsWithId("n"));
    EXPECT_EQ(tpriv()->nprkeys, 3);
}

// A new object whose class cannot be read just then (the module failing a
// read, or the object deleted again since the search) is neither listed nor
// set aside: the next refresh asks again and reads it in.
TEST_F(RefreshTest, ObjectUnreadableForAMomentIsAskedAgain)
{
    startWithPairsAndCertificates();
    createKey(CKO_PRIVATE_KEY, "n");
    ASSERT_EQ(failNext_("C_GetAttributeValue", CKR_DEVICE_ERROR, 1), CKR_OK);
    ASSERT_EQ(PKCS11_refresh_caches(token0()), 0);
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(tpriv()->nprkeys, 2);
    ASSERT_EQ(PKCS11_refresh_caches(token0()), 0);
    EXPECT_EQ(tpriv()->nprkeys, 3);
    EXPECT_NE(PKCS11_find_key_by_id(token0(), (const unsigned char *)"n", 1), nullptr);
}

// A cache not read yet stays unread: the refresh keeps nothing of its
// objects, and its first use reads them all.
TEST_F(RefreshTest, CacheNotReadStaysUnread)
{
    PKCS11_KEY *keys;
    unsigned int n;
    ASSERT_EQ(PKCS11_enumerate_keys(token0(), &keys, &n), 0);
    createCertificate("c", "holder");
    createKey(CKO_PRIVATE_KEY, "k");
    ASSERT_EQ(PKCS11_refresh_caches(token0()), 0);
    EXPECT_EQ(tpriv()->ncerts, -1);
    EXPECT_EQ(tpriv()->nprkeys, 1);
    PKCS11_CERT *certs;
    ASSERT_EQ(PKCS11_enumerate_certs(token0(), &certs, &n), 0);
    EXPECT_EQ(n, 1u);
    // Deleted after the certificate cache was read: it leaves it.
    for (auto h : objectsWithId("c"))
        destroy(h);
    ASSERT_EQ(PKCS11_refresh_caches(token0()), 0);
    EXPECT_EQ(tpriv()->ncerts, 0);
}

// A refresh that fails queues one entry and drops both caches, so that
// their next use reads the token afresh and fails as a fresh read would.
TEST_F(RefreshTest, FailureDropsTheCaches)
{
    // Rows: what goes wrong, and the reason of the one entry.
    struct Row {
        const char *what;
        std::function<void()> cause;
        int reason;
        bool freshReadFails;
    } rows[] = {
        {"search refused",
         [this] { EXPECT_EQ(failNext_("C_FindObjectsInit", CKR_DEVICE_ERROR, 1), CKR_OK); },
         (int)CKR_DEVICE_ERROR, false},
        {"search broken off",
         [this] { EXPECT_EQ(failNext_("C_FindObjects", CKR_SESSION_HANDLE_INVALID, 1), CKR_OK); },
         (int)CKR_SESSION_HANDLE_INVALID, false},
        {"a key the library cannot place",
         [this] { createKey(CKO_PRIVATE_KEY, "odd", kHash2012_512); }, PKCS11_NOT_SUPPORTED, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        startWithPairsAndCertificates();
        row.cause();
        EXPECT_EQ(PKCS11_refresh_caches(token0()), -1);
        const std::vector<ErrorEntry> errors = takeAllErrors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].reason, row.reason);
        EXPECT_EQ(tpriv()->nkeys, -1);
        EXPECT_EQ(tpriv()->ncerts, -1);
        PKCS11_KEY *keys;
        unsigned int n;
        EXPECT_EQ(PKCS11_enumerate_keys(token0(), &keys, &n), row.freshReadFails ? -1 : 0);
        ERR_clear_error();
        clearToken();
    }
}

}  // namespace
