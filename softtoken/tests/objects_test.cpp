// Objects: creation order, private objects, attribute reads and changes,
// template checks, GOST key objects, session objects.
#include "softtoken_fixture.h"

namespace zvst_test {
namespace {

using Objects = SoftToken;

// Walks through object visibility. A private object can't be made before login. After login,
// searches list every object in creation order. After logout, private objects drop out of searches
// and handle reads. Closing a session removes the objects made as session objects in it.
TEST_F(Objects, SearchReturnsCreationOrderAndHidesPrivateObjects)
{
    CK_SESSION_HANDLE s = open();
    CK_OBJECT_HANDLE a = createData(s, "a");
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE priv[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_PRIVATE, &yes, 1}};
    CK_OBJECT_HANDLE h;
    // Without a login, a template with CKA_PRIVATE true is refused, so a is the only object made
    // at this point.
    EXPECT_EQ(m.f->C_CreateObject(s, priv, 2, &h), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    // b disappears from every search after logout below, so the true third argument makes it the
    // private object.
    CK_OBJECT_HANDLE b = createData(s, "b", true);
    // This is the object that goes away when s closes, so it lives as a session object only.
    CK_OBJECT_HANDLE sessionObj = createData(s, "c", false, false);
    CK_OBJECT_HANDLE d = createData(s, "d");

    // A null template with count 0 matches every visible object, and comparing whole vectors also
    // checks the order a, b, c, d.
    EXPECT_EQ(find(s, nullptr, 0), (std::vector<CK_OBJECT_HANDLE>{a, b, sessionObj, d}));
    // The length 1 covers only the byte 'b', with no terminating zero.
    CK_ATTRIBUTE byLabel = {CKA_LABEL, (void *)"b", 1};
    EXPECT_EQ(find(s, &byLabel, 1), std::vector<CK_OBJECT_HANDLE>{b});

    ASSERT_EQ(m.f->C_Logout(s), CKR_OK);
    // After logout the unfiltered search skips b but still returns the session object.
    EXPECT_EQ(find(s, nullptr, 0), (std::vector<CK_OBJECT_HANDLE>{a, sessionObj, d}));
    EXPECT_TRUE(find(s, &byLabel, 1).empty());
    CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
    // While logged out, a private object's handle reads as invalid, not as a permission error.
    EXPECT_EQ(m.f->C_GetAttributeValue(s, b, &label, 1), CKR_OBJECT_HANDLE_INVALID);

    // Find calls outside a search, and a second search inside one.
    CK_ULONG n;
    // The search state belongs to the session: C_FindObjects without C_FindObjectsInit is refused.
    EXPECT_EQ(m.f->C_FindObjects(s, &h, 1, &n), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(m.f->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    EXPECT_EQ(m.f->C_FindObjectsInit(s, nullptr, 0), CKR_OPERATION_ACTIVE);
    // A null count pointer is refused, and the search stays active, which is why the next Final
    // still succeeds.
    EXPECT_EQ(m.f->C_FindObjects(s, &h, 1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m.f->C_FindObjectsFinal(s), CKR_OK);
    // The first Final ended the search, so this second one has nothing to end.
    EXPECT_EQ(m.f->C_FindObjectsFinal(s), CKR_OPERATION_NOT_INITIALIZED);

    // A session object ends with its session.
    CK_SESSION_HANDLE other = open();
    // Closing s drops the session object made in it, and a and d remain for the other session.
    ASSERT_EQ(m.f->C_CloseSession(s), CKR_OK);
    EXPECT_EQ(find(other, nullptr, 0), (std::vector<CK_OBJECT_HANDLE>{a, d}));
}

// Each row gives one attribute read: its buffer and capacity, the expected return code, and the
// expected ulValueLen afterwards. Failed entries must report CK_UNAVAILABLE_INFORMATION.
TEST_F(Objects, AttributeReadsFollowPkcs11)
{
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    CK_OBJECT_HANDLE pub, priv;
    // A 512-bit key has a 512 / 8 = 64 byte modulus, which fills big exactly in the CKA_MODULUS
    // row.
    generateRsa(s, 512, &pub, &priv);
    CK_OBJECT_HANDLE data = createData(s, "label");

    // small is 2 bytes, less than the 5 of "label", so that read must give CKR_BUFFER_TOO_SMALL.
    CK_BYTE small[2], big[64];
    // cls is the output for both CKA_CLASS and CKA_MODULUS_BITS, which are CK_ULONG sized.
    CK_ULONG cls = 0;
    const CK_ULONG bad = CK_UNAVAILABLE_INFORMATION;
    struct Row {
        CK_OBJECT_HANDLE obj;
        CK_ATTRIBUTE_TYPE type;
        void *buf;
        CK_ULONG cap;
        CK_RV rv;
        CK_ULONG len; // ulValueLen afterwards
    } rows[] = {
        {data, CKA_LABEL, nullptr, 0, CKR_OK, 5},            // length query
        {data, CKA_LABEL, small, sizeof(small), CKR_BUFFER_TOO_SMALL, bad},
        {data, CKA_LABEL, big, sizeof(big), CKR_OK, 5},
        {data, CKA_CLASS, &cls, sizeof(cls), CKR_OK, sizeof(CK_ULONG)},
        {data, CKA_MODULUS, big, sizeof(big), CKR_ATTRIBUTE_TYPE_INVALID, bad},
        {priv, CKA_PRIVATE_EXPONENT, nullptr, 0, CKR_ATTRIBUTE_SENSITIVE, bad},
        {priv, CKA_PRIME_1, big, sizeof(big), CKR_ATTRIBUTE_SENSITIVE, bad},
        {priv, CKA_MODULUS, big, sizeof(big), CKR_OK, 64},
        {pub, CKA_MODULUS_BITS, &cls, sizeof(cls), CKR_OK, sizeof(CK_ULONG)},
        {priv, KEY_ATTR_NEED_CONFIRM, big, sizeof(big), CKR_OK, 1},
    };
    for (const Row &r : rows) {
        // A fresh attribute for each row, because the call overwrites ulValueLen.
        CK_ATTRIBUTE a = {r.type, r.buf, r.cap};
        EXPECT_EQ(m.f->C_GetAttributeValue(s, r.obj, &a, 1), r.rv) << std::hex << r.type;
        EXPECT_EQ(a.ulValueLen, r.len) << std::hex << r.type;
    }

    // One bad entry does not stop the others.
    CK_ATTRIBUTE both[] = {{CKA_PRIVATE_EXPONENT, big, sizeof(big)}, {CKA_LABEL, nullptr, 0}};
    EXPECT_EQ(m.f->C_GetAttributeValue(s, priv, both, 2), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(both[0].ulValueLen, bad);
    EXPECT_EQ(both[1].ulValueLen, 3u);
    EXPECT_EQ(m.f->C_GetAttributeValue(s, data, nullptr, 1), CKR_ARGUMENTS_BAD);
    // An unknown handle fails the whole call, whatever the template holds.
    EXPECT_EQ(m.f->C_GetAttributeValue(s, 0xFFFFFFFF, both, 2), CKR_OBJECT_HANDLE_INVALID);
}

// Each row is a template that C_CreateObject must refuse with the given code, and why names the
// row in a failure. No login is made here.
TEST_F(Objects, CreateObjectChecksTheTemplate)
{
    CK_SESSION_HANDLE s = open();
    // odd is a class value outside the defined classes, for the "unknown class" row.
    CK_OBJECT_CLASS data = CKO_DATA, cert = CKO_CERTIFICATE, pubk = CKO_PUBLIC_KEY,
                    odd = 0x1234;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_KEY_TYPE gost89 = CKK_GOST28147, rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    // Passed with length 4 for CKA_TOKEN, whose CK_BBOOL value is one byte.
    CK_ULONG four = 1;
    CK_BYTE der[] = {0x30, 0x00};
    struct Row {
        const char *why;
        std::vector<CK_ATTRIBUTE> tmpl;
        CK_RV rv;
    } rows[] = {
        {"no class", {{CKA_LABEL, (void *)"x", 1}}, CKR_TEMPLATE_INCOMPLETE},
        {"unknown class", {{CKA_CLASS, &odd, sizeof(odd)}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"class of wrong size", {{CKA_CLASS, &data, 2}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"boolean of 4 bytes", {{CKA_CLASS, &data, sizeof(data)}, {CKA_TOKEN, &four, 4}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"attribute of another class",
         {{CKA_CLASS, &data, sizeof(data)}, {CKA_MODULUS, der, 2}},
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"conflicting duplicates",
         {{CKA_CLASS, &data, sizeof(data)}, {CKA_LABEL, (void *)"a", 1}, {CKA_LABEL, (void *)"b", 1}},
         CKR_TEMPLATE_INCONSISTENT},
        {"key without key type", {{CKA_CLASS, &pubk, sizeof(pubk)}}, CKR_TEMPLATE_INCOMPLETE},
        {"set by the token only",
         {{CKA_CLASS, &pubk, sizeof(pubk)}, {CKA_KEY_TYPE, &rsa, sizeof(rsa)}, {CKA_LOCAL, &yes, 1}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"RSA public key without modulus",
         {{CKA_CLASS, &pubk, sizeof(pubk)}, {CKA_KEY_TYPE, &rsa, sizeof(rsa)}},
         CKR_TEMPLATE_INCOMPLETE},
        {"certificate without value",
         {{CKA_CLASS, &cert, sizeof(cert)}, {CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)},
          {CKA_SUBJECT, der, 2}},
         CKR_TEMPLATE_INCOMPLETE},
        {"secret key type on a public key",
         {{CKA_CLASS, &pubk, sizeof(pubk)}, {CKA_KEY_TYPE, &gost89, sizeof(gost89)}},
         CKR_TEMPLATE_INCONSISTENT},
        {"value pointer missing", {{CKA_CLASS, &data, sizeof(data)}, {CKA_VALUE, nullptr, 3}},
         CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (Row &r : rows) {
        CK_OBJECT_HANDLE h;
        // why is streamed so a failing expectation names its row.
        EXPECT_EQ(m.f->C_CreateObject(s, r.tmpl.data(), r.tmpl.size(), &h), r.rv) << r.why;
    }
    CK_ATTRIBUTE ok = {CKA_CLASS, &data, sizeof(data)};
    CK_OBJECT_HANDLE h;
    // A null template with a nonzero count, and then a null handle pointer, are refused as bad
    // arguments.
    EXPECT_EQ(m.f->C_CreateObject(s, nullptr, 1, &h), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m.f->C_CreateObject(s, &ok, 1, nullptr), CKR_ARGUMENTS_BAD);
    // Without CKF_RW_SESSION the session is read-only.
    CK_SESSION_HANDLE ro = open(0, CKF_SERIAL_SESSION);
    CK_ATTRIBUTE tokenObj[] = {{CKA_CLASS, &data, sizeof(data)}, {CKA_TOKEN, &yes, 1}};
    // A read-only session refuses token objects but still makes session objects.
    EXPECT_EQ(m.f->C_CreateObject(ro, tokenObj, 2, &h), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(m.f->C_CreateObject(ro, &ok, 1, &h), CKR_OK); // a session object
}

// For each of the two GOST key types, a public and a private token key are imported and their
// attributes read back. The private value stays unreadable, and a public key without its parameter
// attributes is refused.
TEST_F(Objects, GostKeyObjectsCanBeCreatedAndRead)
{
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    // DER of 1.2.643.2.2.35.1 and 1.2.643.7.1.1.2.3 (RFC 4357, RFC 7836)
    CK_BYTE params[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
    CK_BYTE hash[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};
    CK_BYTE value[64];
    // The public key takes all 64 bytes of this pattern, and the private key only its first 32.
    memset(value, 0x5A, sizeof(value));
    CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY, pub = CKO_PUBLIC_KEY;
    CK_KEY_TYPE types[] = {CKK_GOSTR3410, CKK_ZV_GOSTR3410_512};
    CK_BYTE confirm = 2;
    CK_BBOOL yes = CK_TRUE;
    for (CK_KEY_TYPE kt : types) {
        // &kt points at the loop copy, so both templates carry the current key type.
        CK_ATTRIBUTE pt[] = {{CKA_CLASS, &pub, sizeof(pub)},   {CKA_KEY_TYPE, &kt, sizeof(kt)},
                             {CKA_TOKEN, &yes, 1},             {CKA_GOSTR3410_PARAMS, params, 9},
                             {CKA_GOSTR3411_PARAMS, hash, 10}, {CKA_VALUE, value, 64}};
        CK_ATTRIBUTE kt_[] = {{CKA_CLASS, &priv, sizeof(priv)}, {CKA_KEY_TYPE, &kt, sizeof(kt)},
                              {CKA_TOKEN, &yes, 1},             {CKA_GOSTR3410_PARAMS, params, 9},
                              {CKA_VALUE, value, 32},           {KEY_ATTR_NEED_CONFIRM, &confirm, 1}};
        CK_OBJECT_HANDLE hp, hk;
        ASSERT_EQ(m.f->C_CreateObject(s, pt, 6, &hp), CKR_OK) << kt;
        ASSERT_EQ(m.f->C_CreateObject(s, kt_, 6, &hk), CKR_OK) << kt;
        EXPECT_EQ(attr(s, hp, CKA_VALUE), std::vector<CK_BYTE>(value, value + 64));
        EXPECT_EQ(attr(s, hp, CKA_GOSTR3411_PARAMS), std::vector<CK_BYTE>(hash, hash + 10));
        EXPECT_EQ(attr(s, hk, CKA_GOSTR3410_PARAMS), std::vector<CK_BYTE>(params, params + 9));
        EXPECT_EQ(attr(s, hk, KEY_ATTR_NEED_CONFIRM), std::vector<CK_BYTE>{2});
        // Absent from the template, this attribute still reads back as one zero byte.
        EXPECT_EQ(attr(s, hk, KEY_ATTR_JOURNAL), std::vector<CK_BYTE>{0});
        CK_ATTRIBUTE secret = {CKA_VALUE, nullptr, 0};
        EXPECT_EQ(m.f->C_GetAttributeValue(s, hk, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);
        // Keeps class, key type and value, and leaves out CKA_TOKEN and both parameter attributes.
        CK_ATTRIBUTE noParams[] = {pt[0], pt[1], pt[5]};
        EXPECT_EQ(m.f->C_CreateObject(s, noParams, 3, &hp), CKR_TEMPLATE_INCOMPLETE);
    }
}

// A secret key imported without CKA_SENSITIVE returns its value. Once it is set sensitive, reads
// fail and a search by that value finds nothing.
TEST_F(Objects, SecretKeyImportKeepsItsValueReadableWhenExtractable)
{
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE kt = CKK_GOST28147;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE params[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01}; // 1.2.643.2.2.31.1
    CK_BYTE value[32];
    memset(value, 0x3C, sizeof(value));
    // Eight entries, matching the count 8 passed to C_CreateObject.
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_KEY_TYPE, &kt, sizeof(kt)},
                           {CKA_TOKEN, &yes, 1},           {CKA_ENCRYPT, &yes, 1},
                           {CKA_PRIVATE, &yes, 1},         {CKA_DECRYPT, &yes, 1},
                           {CKA_GOST28147_PARAMS, params, sizeof(params)},
                           {CKA_VALUE, value, sizeof(value)}};
    CK_OBJECT_HANDLE h;
    ASSERT_EQ(m.f->C_CreateObject(s, tmpl, 8, &h), CKR_OK);
    EXPECT_EQ(attr(s, h, CKA_VALUE), std::vector<CK_BYTE>(value, value + 32));
    // Made sensitive, the value is out of reach for good.
    CK_ATTRIBUTE sens = {CKA_SENSITIVE, &yes, 1};
    // Changing CKA_SENSITIVE to true is allowed; SetAndDestroy shows the change back to false is
    // refused.
    ASSERT_EQ(m.f->C_SetAttributeValue(s, h, &sens, 1), CKR_OK);
    CK_ATTRIBUTE v = {CKA_VALUE, nullptr, 0};
    EXPECT_EQ(m.f->C_GetAttributeValue(s, h, &v, 1), CKR_ATTRIBUTE_SENSITIVE);
    CK_ATTRIBUTE byValue = {CKA_VALUE, value, sizeof(value)};
    EXPECT_TRUE(find(s, &byValue, 1).empty()); // a hidden value cannot be searched for
}

// Single attribute changes are tried with their expected codes, and the accepted ones are read
// back. Then writes through a read-only session and destroys of unknown or already destroyed
// handles are refused.
TEST_F(Objects, SetAndDestroy)
{
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    CK_OBJECT_HANDLE pub, priv;
    generateRsa(s, 512, &pub, &priv);
    CK_OBJECT_HANDLE data = createData(s, "old");

    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    // cls also serves as a raw value: for the read-only class, for a modulus that data objects
    // lack, and, with length 4, as a badly sized boolean for CKA_SIGN.
    CK_ULONG cls = CKO_DATA;
    struct Row {
        CK_OBJECT_HANDLE obj;
        CK_ATTRIBUTE a;
        CK_RV rv;
    } rows[] = {
        {data, {CKA_LABEL, (void *)"new", 3}, CKR_OK},
        {data, {CKA_CLASS, &cls, sizeof(cls)}, CKR_ATTRIBUTE_READ_ONLY},
        {data, {CKA_MODULUS, &cls, sizeof(cls)}, CKR_ATTRIBUTE_TYPE_INVALID},
        {priv, {CKA_SENSITIVE, &no, 1}, CKR_ATTRIBUTE_READ_ONLY},  // only to true
        {priv, {CKA_EXTRACTABLE, &yes, 1}, CKR_ATTRIBUTE_READ_ONLY},  // only to false
        {priv, {CKA_ID, (void *)"\x01\x02", 2}, CKR_OK},
        {priv, {CKA_SIGN, &cls, 4}, CKR_ATTRIBUTE_VALUE_INVALID},
        {0xFFFFFFFF, {CKA_LABEL, (void *)"x", 1}, CKR_OBJECT_HANDLE_INVALID},
    };
    // Rows aren't const because C_SetAttributeValue takes a non-const attribute pointer.
    for (Row &r : rows)
        EXPECT_EQ(m.f->C_SetAttributeValue(s, r.obj, &r.a, 1), r.rv) << std::hex << r.a.type;
    EXPECT_EQ(attr(s, data, CKA_LABEL), (std::vector<CK_BYTE>{'n', 'e', 'w'}));
    EXPECT_EQ(attr(s, priv, CKA_ID), (std::vector<CK_BYTE>{1, 2}));

    CK_SESSION_HANDLE ro = open(0, CKF_SERIAL_SESSION);
    CK_ATTRIBUTE label = {CKA_LABEL, (void *)"ro", 2};
    // A read-only session can neither change nor destroy a token object.
    EXPECT_EQ(m.f->C_SetAttributeValue(ro, data, &label, 1), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(m.f->C_DestroyObject(ro, data), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(m.f->C_DestroyObject(s, 0xFFFFFFFF), CKR_OBJECT_HANDLE_INVALID);
    ASSERT_EQ(m.f->C_DestroyObject(s, data), CKR_OK);
    // The first destroy freed the handle, so a second one is rejected.
    EXPECT_EQ(m.f->C_DestroyObject(s, data), CKR_OBJECT_HANDLE_INVALID);
    // Only the RSA pair is left once the data object is gone.
    EXPECT_EQ(find(s, nullptr, 0), (std::vector<CK_OBJECT_HANDLE>{pub, priv}));
}

} // namespace
} // namespace zvst_test
