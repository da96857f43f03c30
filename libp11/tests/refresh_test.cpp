// Bringing the key and certificate caches up to what the token holds after
// another application (here: calls straight to the module, past the
// library) made and deleted objects: the refreshed caches are what a fresh
// read gives, at the cost of one search and reads of the new objects only.
#include "softtoken_fixture.h"
#include "template_capture.h"
#include "test_certificate.h"

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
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
    std::vector<std::tuple<int, std::string, std::string>> keys;  // private?, id, subject
    int ncerts = -1;
    std::vector<std::tuple<std::string, Bytes, int>> certs;  // id, digest, category

    bool operator==(const CacheView &o) const
    {
        return nprkeys == o.nprkeys && keys == o.keys && ncerts == o.ncerts && certs == o.certs;
    }
};

std::ostream &operator<<(std::ostream &out, const CacheView &v)
{
    out << "keys(" << v.nprkeys << " private):";
    for (const auto &k : v.keys)
        out << ' ' << (std::get<0>(k) ? "priv:" : "pub:") << std::get<1>(k) << '/' << std::get<2>(k);
    out << " certs(" << v.ncerts << "):";
    for (const auto &c : v.certs)
        out << ' ' << std::get<0>(c) << '/' << std::get<2>(c);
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

    // A GOST key carrying the plug-in's marker as its subject.
    CK_OBJECT_HANDLE createKey(CK_OBJECT_CLASS cls, const std::string &id, const Bytes &hash = kHash2012)
    {
        CK_KEY_TYPE type = CKK_GOSTR3410;
        CK_BBOOL yes = CK_TRUE;
        Bytes value(cls == CKO_PUBLIC_KEY ? 64 : 32, 0x11);
        char marker[] = "marker";
        return create({{CKA_CLASS, &cls, sizeof(cls)},
                       {CKA_KEY_TYPE, &type, sizeof(type)},
                       {CKA_TOKEN, &yes, sizeof(yes)},
                       {CKA_SUBJECT, marker, (CK_ULONG)std::strlen(marker)},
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
            v.keys.emplace_back(k.isPrivate, std::string(reinterpret_cast<const char *>(k.id), k.idLen),
                                k.subject != nullptr ? k.subject : "(none)");
        }
        v.ncerts = tpriv()->ncerts;
        for (int i = 0; i < tpriv()->ncerts; i++) {
            const PKCS11_CERT &c = tpriv()->certs[i];
            v.certs.emplace_back(std::string(reinterpret_cast<const char *>(c.id), c.idLen),
                                 Bytes(c.digest, c.digest + c.digestLen), c.category);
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
        {"session lost at a new object's read",
         [this] {
             createKey(CKO_PRIVATE_KEY, "n");
             EXPECT_EQ(failNext_("C_GetAttributeValue", CKR_SESSION_CLOSED, 1), CKR_OK);
         },
         (int)CKR_SESSION_CLOSED, false},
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

// One read the module fails, at the moment it is made: the first read of an
// attribute of one object, either its length query (no buffer) or its read
// into a buffer.  For CKR_OBJECT_HANDLE_INVALID another application deletes
// the object just before that read instead, and the module answers for
// itself.
struct ReadFault {
    bool armed = false;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_ATTRIBUTE_TYPE type = 0;
    bool intoBuffer = false;
    CK_RV rv = CKR_OK;
};
ReadFault gReadFault;
CK_FUNCTION_LIST_PTR gTokenList;
CK_FUNCTION_LIST gFaultingList;
CK_RV (*gFailNext)(const char *, CK_RV, unsigned);

CK_RV faultingGetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n)
{
    ReadFault &f = gReadFault;
    if (f.armed && o == f.object && n == 1 && t[0].type == f.type
        && (t[0].pValue != nullptr) == f.intoBuffer) {
        f.armed = false;
        if (f.rv == CKR_OBJECT_HANDLE_INVALID)
            EXPECT_EQ(gTokenList->C_DestroyObject(s, o), CKR_OK);
        else
            EXPECT_EQ(gFailNext("C_GetAttributeValue", f.rv, 1), CKR_OK);
    }
    return gTokenList->C_GetAttributeValue(s, o, t, n);
}

// An object whose read fails for the moment, during a refresh or a fresh read
// of its cache, is left out without a word and listed by the next refresh
// just as a fresh read lists it; an object that is gone, or that the library
// cannot use, is left out without a word and not asked again.  A failure of
// the session or of the token fails the read with its one entry.  Whatever
// happened, a refresh after the next one reads nothing.
TEST_F(RefreshTest, OneObjectsFailingReadConcernsThatObjectOnly)
{
    enum Target { KEY, CERTIFICATE, UNUSABLE_KEY };
    enum Outcome { LISTED_LATER, LEFT_OUT, FAILS };
    // Rows: the new object, the read of it that fails (type 0: none) and
    // how, and what becomes of the read.  The object is made before another
    // of its kind ("n2"), so that listing it later moves it to its place.
    struct Row {
        const char *what;
        Target target;
        CK_ATTRIBUTE_TYPE type;
        bool intoBuffer;
        CK_RV rv;
        Outcome outcome;
    } rows[] = {
        {"certificate value's length", CERTIFICATE, CKA_VALUE, false, CKR_DEVICE_ERROR, LISTED_LATER},
        {"certificate value", CERTIFICATE, CKA_VALUE, true, CKR_FUNCTION_FAILED, LISTED_LATER},
        {"certificate category", CERTIFICATE, CKA_CERTIFICATE_CATEGORY, true, CKR_DEVICE_ERROR, LISTED_LATER},
        {"key id's length", KEY, CKA_ID, false, CKR_DEVICE_ERROR, LISTED_LATER},
        {"key id", KEY, CKA_ID, true, CKR_FUNCTION_FAILED, LISTED_LATER},
        {"key subject", KEY, CKA_SUBJECT, true, CKR_DEVICE_ERROR, LISTED_LATER},
        {"key gone before its id is read", KEY, CKA_ID, false, CKR_OBJECT_HANDLE_INVALID, LEFT_OUT},
        {"certificate gone before its value is read", CERTIFICATE, CKA_VALUE, false,
         CKR_OBJECT_HANDLE_INVALID, LEFT_OUT},
        {"key naming an unknown hash", UNUSABLE_KEY, 0, false, CKR_OK, LEFT_OUT},
        {"session closed at a certificate value", CERTIFICATE, CKA_VALUE, true, CKR_SESSION_CLOSED, FAILS},
        {"session lost at a key id", KEY, CKA_ID, true, CKR_SESSION_HANDLE_INVALID, FAILS},
        {"token removed at a key type", KEY, CKA_KEY_TYPE, true, CKR_DEVICE_REMOVED, FAILS},
        {"host memory short at a certificate label", CERTIFICATE, CKA_LABEL, true, CKR_HOST_MEMORY, FAILS},
    };
    gTokenList = PRIVCTX(ctx_)->method;
    gFaultingList = *gTokenList;
    gFaultingList.C_GetAttributeValue = faultingGetAttributeValue;
    gFailNext = failNext_;
    PRIVCTX(ctx_)->method = &gFaultingList;
    struct Restore {
        PKCS11_CTX *ctx;
        ~Restore() { PRIVCTX(ctx)->method = gTokenList; }
    } restore{ctx_};

    auto listed = [this](CK_OBJECT_HANDLE object) {
        for (int i = 0; i < tpriv()->nkeys; i++)
            if (PRIVKEY(&tpriv()->keys[i])->object == object)
                return true;
        for (int i = 0; i < tpriv()->ncerts; i++)
            if (PRIVCERT(&tpriv()->certs[i])->object == object)
                return true;
        return false;
    };
    auto enumerate = [this](bool keys) {
        PKCS11_KEY *k;
        PKCS11_CERT *c;
        unsigned int n;
        return keys ? PKCS11_enumerate_keys(token0(), &k, &n) : PKCS11_enumerate_certs(token0(), &c, &n);
    };
    for (const Row &row : rows) {
        for (bool fresh : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (fresh ? ", fresh read" : ", refresh"));
            startWithPairsAndCertificates();
            ASSERT_FALSE(HasFatalFailure());
            const bool isKey = row.target != CERTIFICATE;
            CK_OBJECT_HANDLE target;
            if (row.target == CERTIFICATE) {
                target = createCertificate("n1", "new holder");
                createCertificate("n2", "newer holder");
            } else {
                target = createKey(CKO_PRIVATE_KEY, "n1", row.target == UNUSABLE_KEY ? kHash2012_512 : kHash2012);
                createKey(CKO_PUBLIC_KEY, "n2");
                createKey(CKO_PRIVATE_KEY, "n2");
            }
            if (fresh) {
                // The other cache is read first and a refresh sets the
                // objects of this one aside as others.
                pkcs11_drop_caches(slot0());
                ASSERT_EQ(enumerate(!isKey), 0);
                ASSERT_EQ(PKCS11_refresh_caches(token0()), 0);
            }
            gReadFault = {row.type != 0, target, row.type, row.intoBuffer, row.rv};
            const int result = fresh ? enumerate(isKey) : PKCS11_refresh_caches(token0());
            EXPECT_FALSE(gReadFault.armed);
            gReadFault.armed = false;
            const std::vector<ErrorEntry> errors = takeAllErrors();
            if (row.outcome == FAILS) {
                EXPECT_EQ(result, -1);
                ASSERT_EQ(errors.size(), 1u);
                EXPECT_EQ(errors[0].reason, (int)row.rv);
                EXPECT_EQ(isKey ? tpriv()->nkeys : tpriv()->ncerts, -1);
                if (!fresh) {
                    EXPECT_EQ(isKey ? tpriv()->ncerts : tpriv()->nkeys, -1);
                }
            } else {
                EXPECT_EQ(result, 0);
                EXPECT_TRUE(errors.empty());
                EXPECT_FALSE(listed(target));
                EXPECT_EQ(isKey ? tpriv()->nprkeys : tpriv()->ncerts, 3);  // "n2" is listed
            }

            ASSERT_EQ(PKCS11_refresh_caches(token0()), 0);
            EXPECT_EQ(ERR_peek_error(), 0u);
            if (row.outcome != FAILS) {
                EXPECT_EQ(listed(target), row.outcome == LISTED_LATER);
            }
            clearCalls_();
            ASSERT_EQ(PKCS11_refresh_caches(token0()), 0);
            EXPECT_EQ(countCalls("C_GetAttributeValue"), 0u);
            if (row.outcome != FAILS) {
                const CacheView refreshed = view();
                readBoth();
                EXPECT_EQ(refreshed, view());
            } else {
                readBoth();
                EXPECT_TRUE(listed(target));
            }
            clearToken();
        }
    }
}

}  // namespace
