// The certificate cache: listing, lookup by digest, storing with category
// and label, and deletion.
#include "softtoken_fixture.h"
#include "template_capture.h"
#include "test_certificate.h"

#include <memory>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

using namespace p11test;

namespace {

// Digests the certificate's DER encoding with SHA-1 into a 20-byte buffer, the size of a SHA-1
// digest. The tests compare the result with a cache record's digest and pass it to the digest
// lookup.
Bytes sha1(X509 *x)
{
    Bytes d(20);
    unsigned int n = 0;
    X509_digest(x, EVP_sha1(), d.data(), &n);
    return d;
}

// Runs on the enumerated software token, logged in, with two distinct certificates made for every
// test. Helpers store through the library, create objects directly through the module behind the
// library's back, or make the library read its certificate cache from the token again.
class CertsTest : public EnumeratedTest {
protected:
    bool loginAtStart() const override { return true; }

    void SetUp() override
    {
        EnumeratedTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        alice_ = makeCert("alice");
        bob_ = makeCert("bob");
        ASSERT_TRUE(alice_ && bob_);
    }

    // The library's private token state. Its ncerts and certs fields are the certificate cache:
    // ncerts -1 marks a cache not yet read from the token, and 0 with a null array marks an
    // emptied one.
    PKCS11_token_private *tpriv() { return PRIVTOKEN(token0()); }

    // Every stored certificate gets the 3-byte id "cid". A non-zero return is recorded as a
    // non-fatal failure and yields nullptr. The returned record lives in the cache array, so a
    // later store can move it; tests therefore take record addresses only after all stores are
    // done.
    PKCS11_CERT *store(X509 *x, const char *label = "Zentova Plugin", unsigned long category = 1)
    {
        PKCS11_CERT *out = nullptr;
        EXPECT_EQ(PKCS11_store_certificate(token0(), x, label,
                                           (const unsigned char *)"cid", 3, category, &out),
                  0);
        return out;
    }

    // A certificate object made directly through the module.
    CK_RV createCert(const Bytes &value, bool withCategory)
    {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        // Objects made here carry category 2 unless withCategory is false, which is how a test
        // gets a record whose category the library reads as -1.
        CK_ULONG category = 2;
        CK_BBOOL yes = CK_TRUE;
        // An empty DER SEQUENCE serves as the subject.
        Bytes subject = {0x30, 0x00};
        std::vector<CK_ATTRIBUTE> t = {
            {CKA_CLASS, &cls, sizeof(cls)},
            {CKA_CERTIFICATE_TYPE, &type, sizeof(type)},
            {CKA_TOKEN, &yes, sizeof(yes)},
            {CKA_SUBJECT, subject.data(), (CK_ULONG)subject.size()},
            {CKA_VALUE, const_cast<unsigned char *>(value.data()), (CK_ULONG)value.size()},
        };
        if (withCategory)
            t.push_back({CKA_CERTIFICATE_CATEGORY, &category, sizeof(category)});
        CK_OBJECT_HANDLE h;
        // The call goes straight to the module on the slot's session, so the library's cache does
        // not learn of the object until it is read again.
        return funcs()->C_CreateObject(PRIVSLOT(slot0())->session, t.data(),
                                       (CK_ULONG)t.size(), &h);
    }

    // Drops the slot's caches and enumerates again, so the cache then mirrors the token's objects,
    // including any made directly through the module. A failing enumeration fails the test.
    void reread()
    {
        pkcs11_drop_caches(slot0());
        PKCS11_CERT *certs;
        unsigned int n;
        ASSERT_EQ(PKCS11_enumerate_certs(token0(), &certs, &n), 0);
    }

    X509Ptr alice_, bob_;
};

// Checks the creation template attribute by attribute and in its exact order. Then checks the
// cached record against what was stored: label, category 2, SHA-1 digest, id bytes, and a
// certificate equal to alice but held as a separate object.
TEST_F(CertsTest, StoringSendsTheTemplateAndCachesTheTokenCopy)
{
    PKCS11_CERT *cert;
    {
        // The capture lives only for this block, so the single captured template belongs to the
        // store.
        TemplateCapture capture(ctx_);
        cert = store(alice_.get(), "Zentova Plugin", 2);
    }
    ASSERT_NE(cert, nullptr);
    ASSERT_EQ(gCaptured.templates.size(), 1u);
    const Template &t = gCaptured.templates[0];
    std::vector<CK_ATTRIBUTE_TYPE> order = {CKA_CLASS, CKA_TOKEN, CKA_TRUSTED,
                                            CKA_CERTIFICATE_TYPE, CKA_CERTIFICATE_CATEGORY,
                                            CKA_SUBJECT, CKA_VALUE, CKA_LABEL, CKA_ID};
    EXPECT_EQ(t.order, order);
    EXPECT_EQ(t.ulong(CKA_CLASS), CKO_CERTIFICATE);
    EXPECT_EQ(t.byte(CKA_TOKEN), 1);
    EXPECT_EQ(t.byte(CKA_TRUSTED), 0);
    EXPECT_EQ(t.ulong(CKA_CERTIFICATE_TYPE), CKC_X_509);
    EXPECT_EQ(t.ulong(CKA_CERTIFICATE_CATEGORY), 2u);
    EXPECT_EQ(t.at(CKA_VALUE), der(alice_.get()));
    EXPECT_EQ(t.at(CKA_LABEL), Bytes({'Z', 'e', 'n', 't', 'o', 'v', 'a', ' ', 'P', 'l', 'u',
                                      'g', 'i', 'n'}));  // without its NUL

    EXPECT_STREQ(cert->label, "Zentova Plugin");
    EXPECT_EQ(cert->category, 2);
    EXPECT_EQ(Bytes(cert->digest, cert->digest + cert->digestLen), sha1(alice_.get()));
    EXPECT_EQ(X509_cmp(cert->x509, alice_.get()), 0);
    EXPECT_NE(cert->x509, alice_.get());  // the token's copy, read back
    EXPECT_EQ(Bytes(cert->id, cert->id + cert->idLen), Bytes({'c', 'i', 'd'}));
    EXPECT_EQ(tpriv()->ncerts, 1);
}

// Storing into an unread cache first reads the token, so ncerts goes from -1 to 2: the alice made
// behind the library lands at index 0 and the stored bob at index 1.
TEST_F(CertsTest, StoringWithoutLabelOrIdLeavesThemOut)
{
    // A certificate already on the token, cache not read yet: storing reads
    // it first, so the cache ends up complete.
    ASSERT_EQ(createCert(der(alice_.get()), true), CKR_OK);
    ASSERT_EQ(tpriv()->ncerts, -1);
    {
        TemplateCapture capture(ctx_);
        // Null label, null id of length 0, category 0 and no output pointer are all accepted.
        ASSERT_EQ(PKCS11_store_certificate(token0(), bob_.get(), nullptr, nullptr, 0, 0,
                                           nullptr),
                  0);
    }
    const Template &t = gCaptured.templates.at(0);
    // A missing label and id are left out of the template rather than sent empty.
    EXPECT_FALSE(t.has(CKA_LABEL));
    EXPECT_FALSE(t.has(CKA_ID));
    ASSERT_EQ(tpriv()->ncerts, 2);
    EXPECT_EQ(X509_cmp(tpriv()->certs[0].x509, alice_.get()), 0);
    EXPECT_EQ(tpriv()->certs[1].idLen, 0u);
    EXPECT_STREQ(tpriv()->certs[1].label, "");  // the token's empty default, read back

    // failNext_ arms one failure of the module's C_CreateObject and returns CKR_OK once it is
    // armed.
    ASSERT_EQ(failNext_("C_CreateObject", CKR_DEVICE_MEMORY, 1), CKR_OK);
    EXPECT_EQ(PKCS11_store_certificate(token0(), bob_.get(), nullptr, nullptr, 0, 0, nullptr),
              -1);
    ErrorEntry e = takeError();
    EXPECT_EQ(e.reason, (int)CKR_DEVICE_MEMORY);
    EXPECT_EQ(e.function, "PKCS11_store_certificate");
    // The failed creation adds no record, so the count stays at the two read and stored above.
    EXPECT_EQ(tpriv()->ncerts, 2);
}

// Bob is found only when at least 20 bytes are given and the first 20 equal his SHA-1. Twenty-one
// bytes beginning with his digest match; a 19-byte prefix, zero bytes, or a difference in byte 19
// do not.
TEST_F(CertsTest, LookupByDigestNeedsTheFullDigest)
{
    store(alice_.get());
    store(bob_.get());
    Bytes digest = sha1(bob_.get());
    Bytes longer = digest;
    longer.push_back(0xEE);
    Bytes other = digest;
    // Flips the lowest bit of the last byte, so for example 0x5A becomes 0x5B.
    other[19] ^= 1;

    // Rows: bytes given and their count; whether bob is found.
    struct Row {
        const char *what;
        Bytes bytes;
        int length;
        bool found;
    } rows[] = {
        {"full SHA-1", digest, 20, true},
        {"first 20 of 21 bytes", longer, 21, true},
        {"19-byte prefix", digest, 19, false},
        {"empty", digest, 0, false},
        {"last byte differs", other, 20, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The count comes from the row, not from the vector's size, which is how the 21-byte and
        // 0-byte cases are made.
        PKCS11_CERT *c = PKCS11_find_cert_by_digest(token0(), row.bytes.data(), row.length);
        if (row.found) {
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(X509_cmp(c->x509, bob_.get()), 0);
            EXPECT_EQ(ERR_peek_error(), 0u);
        } else {
            EXPECT_EQ(c, nullptr);
            // Every miss returns nullptr and queues PKCS11_CERT_NOT_FOUND.
            EXPECT_EQ(takeError().reason, PKCS11_CERT_NOT_FOUND);
        }
    }
}

// Enumeration skips an object whose value does not parse as a certificate and keeps the other two
// in creation order. A missing category reads as -1, and none of this leaves an error entry.
TEST_F(CertsTest, OddObjectsAreSkippedAndMissingCategoryIsMinusOne)
{
    // The SEQUENCE header announces 3 content bytes, but only 2 follow.
    ASSERT_EQ(createCert(Bytes{0x30, 0x03, 0x02, 0x01}, true), CKR_OK);  // not DER
    ASSERT_EQ(createCert(der(alice_.get()), false), CKR_OK);
    ASSERT_EQ(createCert(der(bob_.get()), true), CKR_OK);
    // Clears the queue so the last check sees only what enumeration itself leaves.
    ERR_clear_error();
    reread();
    ASSERT_EQ(tpriv()->ncerts, 2);
    EXPECT_EQ(tpriv()->certs[0].category, -1);
    EXPECT_EQ(tpriv()->certs[1].category, 2);
    EXPECT_EQ(ERR_peek_error(), 0u);  // nothing left behind by absent values
}

// A failing search during enumeration returns -1 with the module's code under PKCS11_enum_certs.
// The cache is left unread rather than partial, and the search is still closed.
TEST_F(CertsTest, EnumerationFailureDropsTheCache)
{
    store(alice_.get());
    pkcs11_drop_caches(slot0());
    ASSERT_EQ(failNext_("C_FindObjects", CKR_DEVICE_ERROR, 1), CKR_OK);
    PKCS11_CERT *certs;
    unsigned int n;
    EXPECT_EQ(PKCS11_enumerate_certs(token0(), &certs, &n), -1);
    ErrorEntry e = takeError();
    EXPECT_EQ(e.reason, (int)CKR_DEVICE_ERROR);
    EXPECT_EQ(e.function, "PKCS11_enum_certs");
    EXPECT_EQ(tpriv()->ncerts, -1);
    EXPECT_EQ(countCalls("C_FindObjectsFinal") >= 1, true);
}

// Of two copies of one certificate, a deletion removes the record it is
// given, the first or the later one, and leaves the other.
TEST_F(CertsTest, DeletionRemovesTheGivenOfEqualCertificates)
{
    // Three records in order: alice, bob, and a second alice, equal to the first, labelled
    // "second".
    store(alice_.get());
    store(bob_.get());
    store(alice_.get(), "second");
    ASSERT_EQ(tpriv()->ncerts, 3);
    const CK_OBJECT_HANDLE second = PRIVCERT(&tpriv()->certs[2])->object;

    // Deleting record 0 shifts the rest down: bob moves to 0 and the second alice to 1, keeping
    // her own handle and label. So the record given was removed, not merely the first equal
    // certificate.
    ASSERT_EQ(PKCS11_delete_cert(&tpriv()->certs[0]), 0);
    ASSERT_EQ(tpriv()->ncerts, 2);
    EXPECT_EQ(X509_cmp(tpriv()->certs[0].x509, bob_.get()), 0);
    EXPECT_EQ(PRIVCERT(&tpriv()->certs[1])->object, second);
    EXPECT_STREQ(tpriv()->certs[1].label, "second");
    reread();  // the token agrees
    ASSERT_EQ(tpriv()->ncerts, 2);
    // After a fresh read from the token the second alice's object is still at index 1, so the
    // token object destroyed was the first one.
    EXPECT_EQ(PRIVCERT(&tpriv()->certs[1])->object, second);

    store(alice_.get(), "third");
    ASSERT_EQ(tpriv()->ncerts, 3);
    // This time the later equal copy, appended at index 2, is deleted, and the second alice stays.
    ASSERT_EQ(PKCS11_delete_cert(&tpriv()->certs[2]), 0);
    reread();
    ASSERT_EQ(tpriv()->ncerts, 2);
    EXPECT_EQ(PRIVCERT(&tpriv()->certs[1])->object, second);

    // Index 1 is deleted before index 0; in the other order, index 1 would no longer exist after
    // the first deletion.
    ASSERT_EQ(PKCS11_delete_cert(&tpriv()->certs[1]), 0);
    ASSERT_EQ(PKCS11_delete_cert(&tpriv()->certs[0]), 0);
    EXPECT_EQ(tpriv()->ncerts, 0);
    // An emptied cache holds count 0 and a null array, not the unread -1.
    EXPECT_EQ(tpriv()->certs, nullptr);
}

// A failed destroy keeps the record. A record outside the cache and a copy of a cached one are
// both refused with PKCS11_CERT_NOT_FOUND. None of these changes the count.
TEST_F(CertsTest, DeletionFailures)
{
    PKCS11_CERT *cert = store(alice_.get());
    ASSERT_NE(cert, nullptr);
    ASSERT_EQ(failNext_("C_DestroyObject", CKR_DEVICE_ERROR, 1), CKR_OK);
    EXPECT_EQ(PKCS11_delete_cert(cert), -1);
    ErrorEntry e = takeError();
    EXPECT_EQ(e.reason, (int)CKR_DEVICE_ERROR);
    EXPECT_EQ(e.function, "27");
    // The token object survived, so its record stays.
    EXPECT_EQ(tpriv()->ncerts, 1);

    // A record whose certificate is not in the cache.
    Bytes digest = sha1(bob_.get());
    PKCS11_cert_private fakePriv{token0(), cert->x509 != nullptr ? 1UL : 0UL};
    PKCS11_CERT fake;
    // The record is zeroed first; afterwards only its digest and private part are filled in.
    std::memset(&fake, 0, sizeof(fake));
    fake.digest = digest.data();
    fake.digestLen = digest.size();
    fake.priv = &fakePriv;
    // The digest is bob's, and bob was never stored.
    EXPECT_EQ(PKCS11_delete_cert(&fake), -1);
    EXPECT_EQ(takeError().reason, PKCS11_CERT_NOT_FOUND);
    EXPECT_EQ(tpriv()->ncerts, 1);
    // Nor is a copy of a cached record: only the cached record names it.
    PKCS11_CERT copy = *cert;
    EXPECT_EQ(PKCS11_delete_cert(&copy), -1);
    EXPECT_EQ(takeError().reason, PKCS11_CERT_NOT_FOUND);
    EXPECT_EQ(tpriv()->ncerts, 1);
}

// The copies of a stored certificate that the token made before it are
// counted on the token, past the cache: copies another application stored
// earlier count, later copies and other certificates do not, and the cache
// is left as it was.
TEST_F(CertsTest, EarlierCopiesAreCountedOnTheToken)
{
    // The cache is read first, so the alice created next sits on the token but outside the cache.
    // The stores below then add only their own records, which the count of 2 confirms.
    reread();
    ASSERT_EQ(createCert(der(alice_.get()), true), CKR_OK);  // behind the cache
    store(bob_.get());
    store(alice_.get());
    // Records move as the cache grows: taken once both are in.
    ASSERT_EQ(tpriv()->ncerts, 2);
    PKCS11_CERT *bob = &tpriv()->certs[0];
    PKCS11_CERT *alice = &tpriv()->certs[1];
    // Alice counts one earlier copy: the object created directly before she was stored.
    EXPECT_EQ(PKCS11_count_earlier_copies(alice), 1);
    EXPECT_EQ(PKCS11_count_earlier_copies(bob), 0);
    ASSERT_EQ(createCert(der(bob_.get()), true), CKR_OK);  // a later copy
    // A bob copy created after his store does not count, and counting adds nothing to the cache.
    EXPECT_EQ(PKCS11_count_earlier_copies(bob), 0);
    EXPECT_EQ(tpriv()->ncerts, 2);
    EXPECT_EQ(ERR_peek_error(), 0u);

    // Rows: the failure, and the one entry it queues.
    struct Row {
        const char *what;
        bool noCertificate;
        const char *failing;
        int reason;
    } rows[] = {
        {"no certificate", true, nullptr, (int)CKR_ARGUMENTS_BAD},
        {"search refused", false, "C_FindObjectsInit", (int)CKR_DEVICE_ERROR},
        {"search broken off", false, "C_FindObjects", (int)CKR_SESSION_HANDLE_INVALID},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        if (row.failing != nullptr) {
            ASSERT_EQ(failNext_(row.failing, (CK_RV)row.reason, 1), CKR_OK);
        }
        // A null certificate is refused with CKR_ARGUMENTS_BAD without any injected failure. Every
        // row queues exactly one entry, and it is filed under PKCS11_enum_certs.
        EXPECT_EQ(PKCS11_count_earlier_copies(row.noCertificate ? nullptr : alice), -1);
        const std::vector<ErrorEntry> errors = takeAllErrors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].reason, row.reason);
        EXPECT_EQ(errors[0].function, "PKCS11_enum_certs");
    }
}

// A certificate another application deleted since the cache was brought up
// to date is gone already when it is deleted here: that counts as deleted.
TEST_F(CertsTest, CertificateDeletedMeanwhileCountsAsDeleted)
{
    store(alice_.get());
    store(bob_.get());
    ASSERT_EQ(tpriv()->ncerts, 2);
    PKCS11_CERT *alice = &tpriv()->certs[0];
    // Destroys alice's token object directly through the module, so her record is still cached
    // when the library deletes it.
    ASSERT_EQ(funcs()->C_DestroyObject(PRIVSLOT(slot0())->session, PRIVCERT(alice)->object), CKR_OK);
    // Deleting a record whose object is already gone returns 0, queues nothing, and removes the
    // record, leaving bob.
    EXPECT_EQ(PKCS11_delete_cert(alice), 0);
    EXPECT_EQ(ERR_peek_error(), 0u);
    ASSERT_EQ(tpriv()->ncerts, 1);
    EXPECT_EQ(sha1(tpriv()->certs[0].x509), sha1(bob_.get()));
}

TEST_F(CertsTest, LookupsByKeyAndBySubject)
{
    store(alice_.get());
    // With a null buffer, X509_NAME_oneline allocates the text, which is freed once copied into
    // the string.
    char *name = X509_NAME_oneline(X509_get_subject_name(alice_.get()), nullptr, 0);
    std::string subject(name);
    OPENSSL_free(name);
    PKCS11_CERT *c = PKCS11_find_cert_by_id_and_subject(
        token0(), (const unsigned char *)"cid", 3, subject.data(), (int)subject.size());
    ASSERT_NE(c, nullptr);
    // The subject text one character short finds nothing, so the whole text must match.
    EXPECT_EQ(PKCS11_find_cert_by_id_and_subject(token0(), (const unsigned char *)"cid", 3,
                                                 subject.data(), (int)subject.size() - 1),
              nullptr);
    EXPECT_EQ(takeError().reason, PKCS11_CERT_NOT_FOUND);

    PKCS11_KEYGEN_ATTR attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.id = (const unsigned char *)"cid";
    attr.idLen = 3;
    ASSERT_EQ(PKCS11_generate_RSA_key(token0(), 512, &attr), 0);
    PKCS11_KEY *key = PKCS11_find_key_by_id(token0(), attr.id, 3);
    ASSERT_NE(key, nullptr);
    // The key and certificate share the id "cid" and lead to each other: each lookup returns the
    // other's cached record.
    EXPECT_EQ(PKCS11_find_certificate(key), c);
    EXPECT_EQ(PKCS11_find_key(c), key);
}

}  // namespace
