// GOST on the token: key pairs on every parameter set, signatures checked
// with the project's software GOST R 34.10, key agreement and key transport
// against the software VKO and key wrap, digests against the software
// GOST R 34.11 hashes, GOST 28147-89 keys against the software cipher, and
// the refusals of each mechanism.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "gost_cipher.h"
#include "gost_keywrap.h"
#include "gost_lcl.h"
#include "gosthash.h"
#include "gosthash2012.h"
#include "gost_soft_keys.h"
#include "softtoken_fixture.h"

namespace zvst_test {
namespace {

using Bytes = std::vector<CK_BYTE>;

// Reads two hex digits per byte and stops at the end of the string, so a trailing odd digit is
// ignored: "0A1" gives {0x0A}.
Bytes hex(const char *h)
{
    Bytes out;
    for (size_t i = 0; h[i] != '\0' && h[i + 1] != '\0'; i += 2)
        out.push_back(static_cast<CK_BYTE>(std::stoi(std::string(h + i, 2), nullptr, 16)));
    return out;
}

Bytes randomBytes(size_t n)
{
    Bytes b(n);
    // A zero-length request makes no call, because data() of an empty vector may be null.
    if (n > 0)
        RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// The parameter sets a token generates keys on (DER of the OIDs of RFC 4357
// and RFC 7836) with OpenSSL's NIDs for them.
struct Curve {
    const char *name;
    // DER of the parameter set's OID, as the token's CKA_GOSTR3410_PARAMS holds it.
    Bytes oid;
    int nid;
    CK_KEY_TYPE keyType;
    CK_MECHANISM_TYPE keygen, sign;
    // A public value is 2 × L bytes (x then y), and a signature is also 2 × L bytes.
    int L; // coordinate size in bytes
};

const std::vector<Curve> &curves()
{
    // Built once. The tests pick entries by position: 0 is the 2001 test set, 1 is CryptoPro A, 4
    // and 5 are the exchange sets, and 6 and 7 are the 512-bit sets.
    static const std::vector<Curve> all = {
        {"2001 test", hex("06072A850302022300"), NID_id_GostR3410_2001_TestParamSet,
         CKK_GOSTR3410, CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410, 32},
        {"CryptoPro A", hex("06072A850302022301"), NID_id_GostR3410_2001_CryptoPro_A_ParamSet,
         CKK_GOSTR3410, CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410, 32},
        {"CryptoPro B", hex("06072A850302022302"), NID_id_GostR3410_2001_CryptoPro_B_ParamSet,
         CKK_GOSTR3410, CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410, 32},
        {"CryptoPro C", hex("06072A850302022303"), NID_id_GostR3410_2001_CryptoPro_C_ParamSet,
         CKK_GOSTR3410, CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410, 32},
        {"CryptoPro XchA", hex("06072A850302022400"),
         NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet, CKK_GOSTR3410,
         CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410, 32},
        {"CryptoPro XchB", hex("06072A850302022401"),
         NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet, CKK_GOSTR3410,
         CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410, 32},
        {"TC26 512 A", hex("06092A8503070102010201"), NID_id_tc26_gost_3410_2012_512_paramSetA,
         CKK_ZV_GOSTR3410_512, CKM_ZV_GOSTR3410_512_KEY_PAIR_GEN, CKM_ZV_GOSTR3410_512, 64},
        {"TC26 512 B", hex("06092A8503070102010202"), NID_id_tc26_gost_3410_2012_512_paramSetB,
         CKK_ZV_GOSTR3410_512, CKM_ZV_GOSTR3410_512_KEY_PAIR_GEN, CKM_ZV_GOSTR3410_512, 64},
    };
    return all;
}

// DER OIDs of the hash parameter sets (RFC 4357, RFC 7836) and the cipher
// parameter sets CryptoPro A and TC26 Z.
const Bytes kHash94 = hex("06072A850302021E01");
const Bytes kHash256 = hex("06082A85030701010202");
const Bytes kHash512 = hex("06082A85030701010203");
const Bytes kCipherA = hex("06072A850302021F01");
const Bytes kCipherZ = hex("06092A8503070102050101");

using gosttest::EcKey;
using gosttest::publicKey;
using gosttest::publicValue;
using gosttest::softKey;

// The software signature check of the engine: s || r, hash little-endian.
bool softVerify(const Bytes &hash, const Bytes &sig, const Bytes &pub, int nid)
{
    // A public value that is no point of the curve gives a null key, so the check fails rather
    // than crashes.
    EcKey k = publicKey(pub, nid);
    DSA_SIG *s = unpack_cp_signature(sig.data(), sig.size());
    bool ok = k && s && gost_ec_verify(hash.data(), static_cast<int>(hash.size()), s, k.get()) == 1;
    DSA_SIG_free(s);
    // Clears the errors a failed check leaves queued, so they do not show up in later OpenSSL
    // calls.
    ERR_clear_error();
    return ok;
}

// The four low bytes of v, least significant first, as the token's 2012 block expects.
Bytes le32(CK_ULONG v)
{
    return {static_cast<CK_BYTE>(v), static_cast<CK_BYTE>(v >> 8), static_cast<CK_BYTE>(v >> 16),
            static_cast<CK_BYTE>(v >> 24)};
}

// The 2012 key-agreement parameter block: function, length, public value,
// UKM length, UKM (4-byte little-endian words).
Bytes block2012(CK_ULONG kdf, const Bytes &pub, const Bytes &ukm)
{
    // For a 32-byte-coordinate key with an 8-byte UKM the block has 4 + 4 + 64 + 4 + 8 = 84 bytes.
    // The length word of the public value starts at offset 4.
    Bytes b = le32(kdf), n = le32(pub.size()), u = le32(ukm.size());
    b.insert(b.end(), n.begin(), n.end());
    b.insert(b.end(), pub.begin(), pub.end());
    b.insert(b.end(), u.begin(), u.end());
    b.insert(b.end(), ukm.begin(), ukm.end());
    return b;
}

class Gost : public SoftToken {
protected:
    void SetUp() override
    {
        // Every GOST test then works in one user session, since private keys need the login.
        SoftToken::SetUp();
        s = open();
        ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    }
    // A session key pair; extra attributes go to the private key.
    CK_RV generate(const Curve &c, CK_OBJECT_HANDLE *pub, CK_OBJECT_HANDLE *priv,
                   std::vector<CK_ATTRIBUTE> extra = {}, const Bytes *oid = nullptr)
    {
        CK_MECHANISM mech = {c.keygen, nullptr, 0};
        // oid replaces the curve's own set in the public template, which lets the refusal tests
        // pair a mechanism with a foreign set.
        const Bytes &params = oid != nullptr ? *oid : c.oid;
        std::vector<CK_ATTRIBUTE> pt = {
            {CKA_TOKEN, &no, 1},
            {CKA_VERIFY, &yes, 1},
            {CKA_GOSTR3410_PARAMS, const_cast<CK_BYTE *>(params.data()), params.size()}};
        std::vector<CK_ATTRIBUTE> kt = {{CKA_TOKEN, &no, 1},
                                        {CKA_PRIVATE, &yes, 1},
                                        {CKA_SIGN, &yes, 1}};
        kt.insert(kt.end(), extra.begin(), extra.end());
        // CKA_DERIVE is added only when extra does not set it, so a test can turn it off without a
        // duplicate attribute.
        if (std::none_of(extra.begin(), extra.end(),
                         [](const CK_ATTRIBUTE &a) { return a.type == CKA_DERIVE; }))
            kt.push_back({CKA_DERIVE, &yes, 1});
        return m.f->C_GenerateKeyPair(s, &mech, pt.data(), pt.size(), kt.data(), kt.size(), pub,
                                      priv);
    }
    Bytes sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes &hash, CK_RV *rv = nullptr)
    {
        CK_MECHANISM mech = {type, nullptr, 0};
        // 128 bytes hold the largest signature, 2 × 64 bytes.
        Bytes sig(128);
        CK_ULONG len = sig.size();
        CK_RV r = m.f->C_SignInit(s, &mech, key);
        if (r == CKR_OK)
            r = m.f->C_Sign(s, const_cast<CK_BYTE *>(hash.data()), hash.size(), sig.data(), &len);
        if (rv != nullptr)
            *rv = r;
        // On failure the result is empty, and the return value reaches the caller only through rv.
        sig.resize(r == CKR_OK ? len : 0);
        return sig;
    }
    // The template is taken by value, so callers may pass temporaries such as
    // secretTemplate(true).
    CK_RV derive(CK_MECHANISM &mech, CK_OBJECT_HANDLE base, std::vector<CK_ATTRIBUTE> tmpl,
                 CK_OBJECT_HANDLE *out)
    {
        return m.f->C_DeriveKey(s, &mech, base, tmpl.data(), tmpl.size(), out);
    }
    std::vector<CK_ATTRIBUTE> secretTemplate(bool extractable)
    {
        // The templates point at the fixture's members, which outlive the template, unlike locals
        // of this function.
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &secretClass, sizeof(secretClass)},
                                       {CKA_KEY_TYPE, &gost89, sizeof(gost89)},
                                       {CKA_TOKEN, &no, 1}};
        // Without CKA_EXTRACTABLE the derived key's value cannot be read back.
        if (extractable)
            t.push_back({CKA_EXTRACTABLE, &yes, 1});
        return t;
    }
    CK_RV readValue(CK_OBJECT_HANDLE o, Bytes &out)
    {
        CK_BYTE buf[64];
        CK_ATTRIBUTE a = {CKA_VALUE, buf, sizeof(buf)};
        CK_RV rv = m.f->C_GetAttributeValue(s, o, &a, 1);
        // The value is empty unless the read succeeded.
        out.assign(buf, buf + (rv == CKR_OK ? a.ulValueLen : 0));
        return rv;
    }
    bool exists(CK_OBJECT_HANDLE o)
    {
        CK_ATTRIBUTE a = {CKA_CLASS, nullptr, 0};
        // A null-pointer size query of CKA_CLASS; any answer but an invalid handle means the
        // object exists.
        return m.f->C_GetAttributeValue(s, o, &a, 1) != CKR_OBJECT_HANDLE_INVALID;
    }

    // Opened in SetUp and used by every helper.
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    // These members give attribute templates stable addresses to point at.
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE gost89 = CKK_GOST28147;
};

TEST_F(Gost, MechanismListAndInformation)
{
    CK_ULONG n = 0;
    // The list's size is asked first, then the list itself is filled.
    ASSERT_EQ(m.f->C_GetMechanismList(0, nullptr, &n), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> list(n);
    ASSERT_EQ(m.f->C_GetMechanismList(0, list.data(), &n), CKR_OK);
    // What each mechanism offers; every one runs in the token (CKF_HW).
    const struct {
        CK_MECHANISM_TYPE type;
        CK_FLAGS flags;
    } rows[] = {
        {CKM_GOSTR3410_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR},
        {CKM_GOSTR3410, CKF_SIGN | CKF_VERIFY},
        {CKM_GOSTR3410_DERIVE, CKF_DERIVE},
        {CKM_ZV_GOSTR3410_512_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR},
        {CKM_ZV_GOSTR3410_512, CKF_SIGN | CKF_VERIFY},
        {CKM_ZV_GOSTR3410_2012_DERIVE, CKF_DERIVE},
        {CKM_ZV_GOSTR3410_2012_RESERVED, 0},
        {CKM_GOSTR3411, CKF_DIGEST},
        {CKM_ZV_GOSTR3411_2012_256, CKF_DIGEST},
        {CKM_ZV_GOSTR3411_2012_512, CKF_DIGEST},
        {CKM_GOST28147_KEY_GEN, CKF_GENERATE},
        {CKM_GOST28147, CKF_ENCRYPT | CKF_DECRYPT},
        {CKM_GOST28147_KEY_WRAP, CKF_UNWRAP},
    };
    for (const auto &r : rows) {
        CK_MECHANISM_INFO info;
        EXPECT_NE(std::find(list.begin(), list.end(), r.type), list.end()) << std::hex << r.type;
        ASSERT_EQ(m.f->C_GetMechanismInfo(0, r.type, &info), CKR_OK) << std::hex << r.type;
        // The flags must match exactly, the row's flags plus CKF_HW and nothing more.
        EXPECT_EQ(info.flags, r.flags | CKF_HW) << std::hex << r.type;
    }
    // The reserved mechanism is only reported.
    CK_MECHANISM reserved = {CKM_ZV_GOSTR3410_2012_RESERVED, nullptr, 0};
    CK_OBJECT_HANDLE pub, priv;
    ASSERT_EQ(generate(curves()[1], &pub, &priv), CKR_OK);
    // The reserved mechanism is listed and described, but signing with it is refused.
    EXPECT_EQ(m.f->C_SignInit(s, &reserved, priv), CKR_MECHANISM_INVALID);
}

TEST_F(Gost, KeyPairsSignOnEveryParameterSet)
{
    for (const Curve &c : curves()) {
        SCOPED_TRACE(c.name);
        CK_OBJECT_HANDLE pub, priv;
        ASSERT_EQ(generate(c, &pub, &priv), CKR_OK);
        Bytes value = attr(s, pub, CKA_VALUE);
        // The public value is x then y, 2 × L bytes; 64 bytes for the 256-bit sets.
        ASSERT_EQ(value.size(), 2u * c.L);
        EXPECT_TRUE(publicKey(value, c.nid)) << "the public value is a point of the curve";
        EXPECT_EQ(attr(s, priv, CKA_GOSTR3410_PARAMS), c.oid);
        // 2001 keys get the GOST R 34.11-94 parameters; 512-bit keys none.
        CK_ATTRIBUTE hashParams = {CKA_GOSTR3411_PARAMS, nullptr, 0};
        if (c.keyType == CKK_GOSTR3410) {
            EXPECT_EQ(attr(s, pub, CKA_GOSTR3411_PARAMS), kHash94);
            EXPECT_EQ(attr(s, priv, CKA_GOSTR3411_PARAMS), kHash94);
        } else {
            // A 512-bit key has no hash parameter attribute at all.
            EXPECT_EQ(m.f->C_GetAttributeValue(s, priv, &hashParams, 1),
                      CKR_ATTRIBUTE_TYPE_INVALID);
        }
        // The private value stays in the token.
        CK_ATTRIBUTE secret = {CKA_VALUE, nullptr, 0};
        // The private value stays in the token.
        EXPECT_EQ(m.f->C_GetAttributeValue(s, priv, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);

        // Signature size query, then the signature; it verifies in software
        // and on the token, and not once a byte changed.
        Bytes hash = randomBytes(c.L);
        CK_MECHANISM mech = {c.sign, nullptr, 0};
        CK_ULONG len = 0;
        ASSERT_EQ(m.f->C_SignInit(s, &mech, priv), CKR_OK);
        // A null buffer asks for the size and leaves the operation open for the next C_Sign.
        ASSERT_EQ(m.f->C_Sign(s, hash.data(), hash.size(), nullptr, &len), CKR_OK);
        EXPECT_EQ(len, 2u * c.L);
        Bytes sig(len);
        ASSERT_EQ(m.f->C_Sign(s, hash.data(), hash.size(), sig.data(), &len), CKR_OK);
        EXPECT_TRUE(softVerify(hash, sig, value, c.nid));
        ASSERT_EQ(m.f->C_VerifyInit(s, &mech, pub), CKR_OK);
        EXPECT_EQ(m.f->C_Verify(s, hash.data(), hash.size(), sig.data(), len), CKR_OK);
        // One changed bit must fail in both checks.
        sig[5] ^= 1;
        EXPECT_FALSE(softVerify(hash, sig, value, c.nid));
        ASSERT_EQ(m.f->C_VerifyInit(s, &mech, pub), CKR_OK);
        EXPECT_EQ(m.f->C_Verify(s, hash.data(), hash.size(), sig.data(), len),
                  CKR_SIGNATURE_INVALID);
    }
}

TEST_F(Gost, JournalRecordsGostSignatures)
{
    // Entry: 0x01, mechanism and length as 4-byte little-endian words, hash.
    const Curve &c = curves()[7];
    CK_BYTE journal = 1;
    CK_OBJECT_HANDLE pub, priv;
    // KEY_ATTR_JOURNAL on the private key makes its signatures go into the journal.
    ASSERT_EQ(generate(c, &pub, &priv, {{KEY_ATTR_JOURNAL, &journal, 1}}), CKR_OK);
    Bytes hash = randomBytes(64);
    CK_RV rv;
    // A 512-bit key signs 64 bytes into a 128-byte signature.
    ASSERT_EQ(sign(c.sign, priv, hash, &rv).size(), 128u);
    CK_ULONG len = 0;
    ASSERT_EQ(m.ext->getJournal(0, nullptr, &len), CKR_OK);
    Bytes got(len);
    ASSERT_EQ(m.ext->getJournal(0, got.data(), &len), CKR_OK);
    // One entry: the tag, the mechanism word, the length word 64, then the hash itself. The
    // journal holds nothing else.
    Bytes want = {0x01, 0x06, 0x10, 0x32, 0xD4, 64, 0, 0, 0};
    want.insert(want.end(), hash.begin(), hash.end());
    EXPECT_EQ(got, want);
}

// RFC 5832 section 7 (RFC 7091 A.1) on the GOST R 34.10-2001 test set: the
// token verifies the example's signature of e (the hash read as a
// little-endian number), and the example's private key, imported in the
// token's form, signs so that the example's public key verifies.
TEST_F(Gost, Rfc5832ExampleKeys)
{
    // The example's values are printed most significant byte first, and the token takes them least
    // significant first, so the bytes are reversed.
    auto le = [](const char *bigEndianHex) {
        Bytes b = hex(bigEndianHex);
        std::reverse(b.begin(), b.end());
        return b;
    };
    const Curve &c = curves()[0];
    Bytes d = le("7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28");
    Bytes q = le("7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B");
    Bytes qy = le("26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA");
    // The token's public value is x followed by y.
    q.insert(q.end(), qy.begin(), qy.end());
    Bytes hash = le("2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5");
    // The signature is passed in the bytes as written, without reversal.
    Bytes sig = hex("01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40"
                    "41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493");
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE kt = CKK_GOSTR3410;
    Bytes oid = c.oid;
    CK_ATTRIBUTE pt[] = {{CKA_CLASS, &pubClass, sizeof(pubClass)},
                         {CKA_KEY_TYPE, &kt, sizeof(kt)},
                         {CKA_VERIFY, &yes, 1},
                         {CKA_GOSTR3410_PARAMS, oid.data(), oid.size()},
                         {CKA_VALUE, q.data(), q.size()}};
    CK_ATTRIBUTE kt_[] = {{CKA_CLASS, &privClass, sizeof(privClass)},
                          {CKA_KEY_TYPE, &kt, sizeof(kt)},
                          {CKA_SIGN, &yes, 1},
                          {CKA_GOSTR3410_PARAMS, oid.data(), oid.size()},
                          {CKA_VALUE, d.data(), d.size()}};
    CK_OBJECT_HANDLE pub, priv;
    ASSERT_EQ(m.f->C_CreateObject(s, pt, 5, &pub), CKR_OK);
    ASSERT_EQ(m.f->C_CreateObject(s, kt_, 5, &priv), CKR_OK);
    CK_MECHANISM mech = {CKM_GOSTR3410, nullptr, 0};
    ASSERT_EQ(m.f->C_VerifyInit(s, &mech, pub), CKR_OK);
    EXPECT_EQ(m.f->C_Verify(s, hash.data(), 32, sig.data(), 64), CKR_OK);
    // Changing the last byte of the signature must make the token refuse it.
    sig[63] ^= 1;
    ASSERT_EQ(m.f->C_VerifyInit(s, &mech, pub), CKR_OK);
    EXPECT_EQ(m.f->C_Verify(s, hash.data(), 32, sig.data(), 64), CKR_SIGNATURE_INVALID);

    CK_RV rv;
    // A fresh signature by the imported private key must verify in software with the example's
    // public key.
    Bytes mine = sign(CKM_GOSTR3410, priv, hash, &rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_TRUE(softVerify(hash, mine, q, c.nid));
}

TEST_F(Gost, SoftwareSignaturesVerifyOnTheToken)
{
    // The other direction: a software key imported as a public key object.
    const Curve &c = curves()[1];
    EcKey k = softKey(c.nid);
    ASSERT_TRUE(k);
    Bytes value = publicValue(k.get(), c.L), hash = randomBytes(32);
    DSA_SIG *sig = gost_ec_sign(hash.data(), 32, k.get());
    ASSERT_NE(sig, nullptr);
    Bytes packed(64);
    size_t len = 0;
    // The software signature is packed into 64 bytes, 32 per value, the form the token verifies.
    ASSERT_EQ(pack_sign_cp(sig, 32, packed.data(), &len), 1);
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE kt = CKK_GOSTR3410;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)},
                           {CKA_KEY_TYPE, &kt, sizeof(kt)},
                           {CKA_VERIFY, &yes, 1},
                           {CKA_GOSTR3410_PARAMS, const_cast<CK_BYTE *>(c.oid.data()),
                            c.oid.size()},
                           {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE pub;
    ASSERT_EQ(m.f->C_CreateObject(s, tmpl, 5, &pub), CKR_OK);
    CK_MECHANISM mech = {CKM_GOSTR3410, nullptr, 0};
    ASSERT_EQ(m.f->C_VerifyInit(s, &mech, pub), CKR_OK);
    EXPECT_EQ(m.f->C_Verify(s, hash.data(), 32, packed.data(), 64), CKR_OK);
}

TEST_F(Gost, KeyPairRefusals)
{
    const Curve &a = curves()[1], &big = curves()[6];
    const Bytes tc26_256 = hex("06092A8503070102010101"); // a set the token does not know
    CK_OBJECT_HANDLE pub, priv;
    // The token does not know this set, so it refuses the value.
    EXPECT_EQ(generate(a, &pub, &priv, {}, &tc26_256), CKR_ATTRIBUTE_VALUE_INVALID);
    // A set's size must match the mechanism: 512-bit sets are refused for 256-bit keys, and the
    // reverse.
    EXPECT_EQ(generate(a, &pub, &priv, {}, &big.oid), CKR_ATTRIBUTE_VALUE_INVALID)
        << "a 512-bit set for a 256-bit key";
    EXPECT_EQ(generate(big, &pub, &priv, {}, &a.oid), CKR_ATTRIBUTE_VALUE_INVALID);
    Bytes other = curves()[2].oid, value(32, 1);
    // The private template names a different set from the public one.
    EXPECT_EQ(generate(a, &pub, &priv,
                       {{CKA_GOSTR3410_PARAMS, other.data(), other.size()}}),
              CKR_TEMPLATE_INCONSISTENT)
        << "the two halves name different sets";
    // A key pair is generated in the token, so a given private value conflicts.
    EXPECT_EQ(generate(a, &pub, &priv, {{CKA_VALUE, value.data(), value.size()}}),
              CKR_TEMPLATE_INCONSISTENT);
    Bytes h256 = kHash256;
    // A 256-bit key may name the 2012 hash, and the public key then carries that choice instead of
    // the 94 one.
    EXPECT_EQ(generate(a, &pub, &priv, {{CKA_GOSTR3411_PARAMS, h256.data(), h256.size()}}), CKR_OK)
        << "a 2012 key names its hash";
    EXPECT_EQ(attr(s, pub, CKA_GOSTR3411_PARAMS), kHash256);

    CK_MECHANISM mech = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE bare[] = {{CKA_TOKEN, &no, 1}};
    // With no parameter set in either template, the pair cannot be generated.
    EXPECT_EQ(m.f->C_GenerateKeyPair(s, &mech, bare, 1, bare, 1, &pub, &priv),
              CKR_TEMPLATE_INCOMPLETE);
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_ATTRIBUTE rsaType[] = {{CKA_KEY_TYPE, &rsa, sizeof(rsa)}};
    // An RSA key type contradicts the GOST generation mechanism.
    EXPECT_EQ(m.f->C_GenerateKeyPair(s, &mech, rsaType, 1, bare, 1, &pub, &priv),
              CKR_TEMPLATE_INCONSISTENT);
}

TEST_F(Gost, SigningRefusals)
{
    const Curve &a = curves()[1], &big = curves()[6];
    CK_OBJECT_HANDLE pub, priv, pub512, priv512;
    ASSERT_EQ(generate(a, &pub, &priv), CKR_OK);
    ASSERT_EQ(generate(big, &pub512, &priv512), CKR_OK);
    CK_RV rv;
    const struct {
        const char *why;
        CK_MECHANISM_TYPE mech;
        CK_OBJECT_HANDLE key;
        size_t hashLen;
        CK_RV rv;
    } rows[] = {
        {"short hash", CKM_GOSTR3410, priv, 31, CKR_DATA_LEN_RANGE},
        {"512-bit hash for a 256-bit key", CKM_GOSTR3410, priv, 64, CKR_DATA_LEN_RANGE},
        {"256-bit hash for a 512-bit key", CKM_ZV_GOSTR3410_512, priv512, 32, CKR_DATA_LEN_RANGE},
        {"512-bit key, 256-bit mechanism", CKM_GOSTR3410, priv512, 32, CKR_KEY_TYPE_INCONSISTENT},
        {"256-bit key, 512-bit mechanism", CKM_ZV_GOSTR3410_512, priv, 64,
         CKR_KEY_TYPE_INCONSISTENT},
        {"public key", CKM_GOSTR3410, pub, 32, CKR_KEY_TYPE_INCONSISTENT},
        {"digest mechanism", CKM_GOSTR3411, priv, 32, CKR_MECHANISM_INVALID},
    };
    for (const auto &r : rows) {
        sign(r.mech, r.key, randomBytes(r.hashLen), &rv);
        EXPECT_EQ(rv, r.rv) << r.why;
    }
    CK_BYTE param[8] = {};
    CK_MECHANISM withParam = {CKM_GOSTR3410, param, sizeof(param)};
    // CKM_GOSTR3410 takes no mechanism parameter.
    EXPECT_EQ(m.f->C_SignInit(s, &withParam, priv), CKR_MECHANISM_PARAM_INVALID);

    // A short buffer keeps the operation for the next try.
    CK_MECHANISM mech = {CKM_GOSTR3410, nullptr, 0};
    Bytes hash = randomBytes(32), sig(64);
    CK_ULONG len = 63;
    ASSERT_EQ(m.f->C_SignInit(s, &mech, priv), CKR_OK);
    // A 63-byte buffer returns the needed 64 and keeps the operation, so the next C_Sign succeeds
    // without a new init.
    EXPECT_EQ(m.f->C_Sign(s, hash.data(), 32, sig.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(m.f->C_Sign(s, hash.data(), 32, sig.data(), &len), CKR_OK);
    EXPECT_TRUE(softVerify(hash, sig, attr(s, pub, CKA_VALUE), a.nid));
    ASSERT_EQ(m.f->C_VerifyInit(s, &mech, pub), CKR_OK);
    // A signature one byte short is refused for its length before any check of its value.
    EXPECT_EQ(m.f->C_Verify(s, hash.data(), 32, sig.data(), 63), CKR_SIGNATURE_LEN_RANGE);
}

// Key agreement on the token against the software VKO of the peer (RFC 4357
// for CKM_GOSTR3410_DERIVE, RFC 7836 with the 256-bit hash for the 2012 one).
TEST_F(Gost, KeyAgreementEqualsTheSoftwareVko)
{
    const struct {
        const char *name;
        const Curve &curve;
        CK_MECHANISM_TYPE mech;
        const EVP_MD *md;
    } rows[] = {
        {"2001, CryptoPro XchA", curves()[4], CKM_GOSTR3410_DERIVE, soft_digest_gost94()},
        {"2012 256-bit, CryptoPro A", curves()[1], CKM_ZV_GOSTR3410_2012_DERIVE,
         soft_digest_gost2012_256()},
        {"2012 512-bit, TC26 B", curves()[7], CKM_ZV_GOSTR3410_2012_DERIVE,
         soft_digest_gost2012_256()},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const Curve &c = r.curve;
        CK_OBJECT_HANDLE pub, priv, derived;
        ASSERT_EQ(generate(c, &pub, &priv), CKR_OK);
        EcKey peer = softKey(c.nid);
        ASSERT_TRUE(peer);
        Bytes peerPub = publicValue(peer.get(), c.L), ukm = randomBytes(8), block;
        // The 2001 mechanism takes the CK_GOSTR3410_DERIVE_PARAMS structure, and the 2012 one
        // takes the flat block built below.
        CK_GOSTR3410_DERIVE_PARAMS dp = {CKD_NULL, peerPub.data(), peerPub.size(), ukm.data(), 8};
        CK_MECHANISM mech = {r.mech, &dp, sizeof(dp)};
        if (r.mech == CKM_ZV_GOSTR3410_2012_DERIVE) {
            block = block2012(CKD_NULL, peerPub, ukm);
            mech = {r.mech, block.data(), block.size()};
        }
        ASSERT_EQ(derive(mech, priv, secretTemplate(true), &derived), CKR_OK);
        Bytes tokenKey;
        ASSERT_EQ(readValue(derived, tokenKey), CKR_OK);

        EcKey tokenPub = publicKey(attr(s, pub, CKA_VALUE), c.nid);
        ASSERT_TRUE(tokenPub);
        Bytes softKeyValue(32);
        // VKO from the token's public key and the peer's private key must give the 32 bytes the
        // token derived from its private key and the peer's public value.
        ASSERT_EQ(VKO_compute_key_md(softKeyValue.data(), EC_KEY_get0_public_key(tokenPub.get()),
                                     peer.get(), ukm.data(), r.md, c.L),
                  32);
        EXPECT_EQ(tokenKey, softKeyValue);
        // A derived key is not local, unlike a generated one.
        EXPECT_EQ(attr(s, derived, CKA_LOCAL), Bytes{CK_FALSE});

        // Not extractable unless the template says so.
        CK_OBJECT_HANDLE hidden;
        ASSERT_EQ(derive(mech, priv, secretTemplate(false), &hidden), CKR_OK);
        // Without CKA_EXTRACTABLE the derived value cannot be read.
        EXPECT_EQ(readValue(hidden, tokenKey), CKR_ATTRIBUTE_SENSITIVE);
    }
}

TEST_F(Gost, KeyAgreementRefusals)
{
    const Curve &a = curves()[1], &big = curves()[6];
    CK_OBJECT_HANDLE pub, priv, pub512, priv512, noDerive, unused, out;
    ASSERT_EQ(generate(a, &pub, &priv), CKR_OK);
    ASSERT_EQ(generate(big, &pub512, &priv512), CKR_OK);
    ASSERT_EQ(generate(a, &unused, &noDerive, {{CKA_DERIVE, &no, 1}}), CKR_OK);
    Bytes peer = publicValue(softKey(a.nid).get(), 32), ukm = randomBytes(8);
    // 64 bytes of 1 are no point of the curve; the 7-byte UKM is one byte short.
    Bytes offCurve(64, 1), ukm7(7, 1);

    Bytes good = block2012(CKD_NULL, peer, ukm);
    Bytes shortBlock(good.begin(), good.end() - 1);
    // 2 stands for a derivation function the token does not accept.
    Bytes badKdf = block2012(2, peer, ukm), badUkm = block2012(CKD_NULL, peer, ukm7);
    Bytes badPoint = block2012(CKD_NULL, offCurve, ukm);
    Bytes badLen = good;
    // Changes the low byte of the public value's length word, so the word says 63 while 64 bytes
    // follow.
    badLen[4] = 63; // public value length word
    CK_GOSTR3410_DERIVE_PARAMS dp = {CKD_NULL, peer.data(), 64, ukm.data(), 8};
    CK_GOSTR3410_DERIVE_PARAMS dpShort = {CKD_NULL, peer.data(), 63, ukm.data(), 8};
    CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY;
    std::vector<CK_ATTRIBUTE> privTemplate = {{CKA_CLASS, &privClass, sizeof(privClass)}};
    const struct {
        const char *why;
        CK_MECHANISM mech;
        CK_OBJECT_HANDLE key;
        std::vector<CK_ATTRIBUTE> tmpl;
        CK_RV rv;
    } rows[] = {
        {"block one byte short",
         {CKM_ZV_GOSTR3410_2012_DERIVE, shortBlock.data(), shortBlock.size()},
         priv, secretTemplate(true), CKR_MECHANISM_PARAM_INVALID},
        {"unknown derivation function",
         {CKM_ZV_GOSTR3410_2012_DERIVE, badKdf.data(), badKdf.size()},
         priv, secretTemplate(true), CKR_MECHANISM_PARAM_INVALID},
        {"7-byte UKM", {CKM_ZV_GOSTR3410_2012_DERIVE, badUkm.data(), badUkm.size()}, priv,
         secretTemplate(true), CKR_MECHANISM_PARAM_INVALID},
        {"length word disagrees", {CKM_ZV_GOSTR3410_2012_DERIVE, badLen.data(), badLen.size()},
         priv, secretTemplate(true), CKR_MECHANISM_PARAM_INVALID},
        {"no point of the curve", {CKM_ZV_GOSTR3410_2012_DERIVE, badPoint.data(), badPoint.size()},
         priv, secretTemplate(true), CKR_MECHANISM_PARAM_INVALID},
        {"64-byte value for a 512-bit key",
         {CKM_ZV_GOSTR3410_2012_DERIVE, good.data(), good.size()},
         priv512, secretTemplate(true), CKR_MECHANISM_PARAM_INVALID},
        {"no parameter", {CKM_GOSTR3410_DERIVE, nullptr, 0}, priv, secretTemplate(true),
         CKR_MECHANISM_PARAM_INVALID},
        {"63-byte public value", {CKM_GOSTR3410_DERIVE, &dpShort, sizeof(dpShort)}, priv,
         secretTemplate(true), CKR_MECHANISM_PARAM_INVALID},
        {"2001 derivation on a 512-bit key", {CKM_GOSTR3410_DERIVE, &dp, sizeof(dp)}, priv512,
         secretTemplate(true), CKR_KEY_TYPE_INCONSISTENT},
        {"public key", {CKM_GOSTR3410_DERIVE, &dp, sizeof(dp)}, pub, secretTemplate(true),
         CKR_KEY_TYPE_INCONSISTENT},
        {"key without CKA_DERIVE", {CKM_GOSTR3410_DERIVE, &dp, sizeof(dp)}, noDerive,
         secretTemplate(true), CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"not a secret key", {CKM_GOSTR3410_DERIVE, &dp, sizeof(dp)}, priv, privTemplate,
         CKR_TEMPLATE_INCONSISTENT},
        {"signing mechanism", {CKM_GOSTR3410, nullptr, 0}, priv, secretTemplate(true),
         CKR_MECHANISM_INVALID},
    };
    for (const auto &r : rows) {
        CK_MECHANISM mech = r.mech;
        EXPECT_EQ(derive(mech, r.key, r.tmpl, &out), r.rv) << r.why;
    }
    CK_MECHANISM mech = {CKM_GOSTR3410_DERIVE, &dp, sizeof(dp)};
    // A null template with a null handle pointer is refused outright.
    EXPECT_EQ(m.f->C_DeriveKey(s, &mech, priv, nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(m.f->C_Logout(s), CKR_OK);
    // After logout the private session key can no longer be found by its handle.
    EXPECT_EQ(derive(mech, priv, secretTemplate(true), &out), CKR_KEY_HANDLE_INVALID);
}

// GOST key transport: derivation with the vendor's function, then the
// GOST 28147-89 unwrap, give the key the software CryptoPro key wrap wrapped.
TEST_F(Gost, KeyTransportUnwrapsTheSoftwareWrap)
{
    const struct {
        const char *name;
        const Curve &curve;
        CK_MECHANISM_TYPE mech;
        const EVP_MD *md;
        const Bytes &cipherParams;
        const gost_subst_block *sbox;
    } rows[] = {
        {"2001, CryptoPro A", curves()[1], CKM_GOSTR3410_DERIVE, soft_digest_gost94(), kCipherA,
         &Gost28147_CryptoProParamSetA},
        {"2012 256-bit, TC26 Z", curves()[5], CKM_ZV_GOSTR3410_2012_DERIVE,
         soft_digest_gost2012_256(), kCipherZ, &Gost28147_TC26ParamSetZ},
        {"2012 512-bit, TC26 Z", curves()[6], CKM_ZV_GOSTR3410_2012_DERIVE,
         soft_digest_gost2012_256(), kCipherZ, &Gost28147_TC26ParamSetZ},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const Curve &c = r.curve;
        CK_OBJECT_HANDLE pub, priv, kek, cek;
        ASSERT_EQ(generate(c, &pub, &priv), CKR_OK);

        // The sender's side in software, with an ephemeral key.
        EcKey eph = softKey(c.nid), recipient = publicKey(attr(s, pub, CKA_VALUE), c.nid);
        ASSERT_TRUE(eph && recipient);
        // The software wrap writes 44 bytes into wrapped.
        Bytes ukm = randomBytes(8), content = randomBytes(32), kekValue(32), wrapped(44);
        ASSERT_EQ(VKO_compute_key_md(kekValue.data(), EC_KEY_get0_public_key(recipient.get()),
                                     eph.get(), ukm.data(), r.md, c.L),
                  32);
        gost89_state g;
        gost_init(&g, r.sbox);
        // The same substitution box the KEK is later tagged with, so that both sides use one
        // cipher.
        ASSERT_EQ(keyWrapCryptoPro(&g, kekValue.data(), ukm.data(), content.data(), wrapped.data()),
                  1);

        // The recipient's side on the token.
        Bytes ephPub = publicValue(eph.get(), c.L);
        // Both forms name the vendor's derivation function, so the token turns the VKO result into
        // the KEK before the unwrap.
        CK_GOSTR3410_DERIVE_PARAMS dp = {CKD_ZV_KDF_2012_256, ephPub.data(), ephPub.size(),
                                         ukm.data(), 8};
        Bytes block = block2012(CKD_ZV_KDF_2012_256, ephPub, ukm);
        CK_MECHANISM mech = r.mech == CKM_GOSTR3410_DERIVE
                                ? CK_MECHANISM{r.mech, &dp, sizeof(dp)}
                                : CK_MECHANISM{r.mech, block.data(), block.size()};
        std::vector<CK_ATTRIBUTE> kekTemplate = secretTemplate(false);
        // The KEK stays unreadable and carries the cipher parameters matching the software wrap's
        // substitution box.
        kekTemplate.push_back({CKA_GOST28147_PARAMS, const_cast<CK_BYTE *>(r.cipherParams.data()),
                               r.cipherParams.size()});
        ASSERT_EQ(derive(mech, priv, kekTemplate, &kek), CKR_OK);
        // The 8-byte UKM goes in the mechanism parameter, so the unwrap below skips the first 8
        // bytes of the wrap and passes the 36 that follow.
        CK_MECHANISM unwrap = {CKM_GOST28147_KEY_WRAP, ukm.data(), 8};
        std::vector<CK_ATTRIBUTE> cekTemplate = secretTemplate(true);
        // An extractable, non-sensitive key lets the unwrapped value be read back and compared.
        cekTemplate.push_back({CKA_SENSITIVE, &no, 1});
        ASSERT_EQ(m.f->C_UnwrapKey(s, &unwrap, kek, wrapped.data() + 8, 36, cekTemplate.data(),
                                   cekTemplate.size(), &cek),
                  CKR_OK);
        Bytes got;
        ASSERT_EQ(readValue(cek, got), CKR_OK);
        EXPECT_EQ(got, content);

        // A changed MAC byte, a short input and a signing key are refused.
        Bytes bad(wrapped.begin() + 8, wrapped.end());
        // Flips a bit in the last byte; the check on the unwrapped key must then fail.
        bad[35] ^= 0x80;
        EXPECT_EQ(m.f->C_UnwrapKey(s, &unwrap, kek, bad.data(), 36, cekTemplate.data(),
                                   cekTemplate.size(), &cek),
                  CKR_WRAPPED_KEY_INVALID);
        // 35 bytes are too few for a wrapped key.
        EXPECT_EQ(m.f->C_UnwrapKey(s, &unwrap, kek, bad.data(), 35, cekTemplate.data(),
                                   cekTemplate.size(), &cek),
                  CKR_WRAPPED_KEY_LEN_RANGE);
        // A GOST private key cannot unwrap.
        EXPECT_EQ(m.f->C_UnwrapKey(s, &unwrap, priv, wrapped.data() + 8, 36, cekTemplate.data(),
                                   cekTemplate.size(), &cek),
                  CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT);
        CK_MECHANISM noUkm = {CKM_GOST28147_KEY_WRAP, nullptr, 0};
        EXPECT_EQ(m.f->C_UnwrapKey(s, &noUkm, kek, wrapped.data() + 8, 36, cekTemplate.data(),
                                   cekTemplate.size(), &cek),
                  CKR_MECHANISM_PARAM_INVALID);
    }
}

// GOST R 34.11 on the token against the software hashes, with and without
// the hash's parameter OID; the GOST R 34.11-2012 example M1 (63 bytes) and
// the empty message have the standard's and RFC 5831's results.
TEST_F(Gost, DigestsEqualTheSoftwareHashes)
{
    // The 63-byte example M1 of GOST R 34.11-2012.
    const std::string m1 = "012345678901234567890123456789012345678901234567890123456789012";
    const struct {
        const char *name;
        CK_MECHANISM_TYPE mech;
        const EVP_MD *md;
        const Bytes &oid;
        std::string kat;
        Bytes katDigest;
    } rows[] = {
        {"GOST R 34.11-94", CKM_GOSTR3411, soft_digest_gost94(), kHash94, "",
         hex("981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0")},
        {"GOST R 34.11-2012 256", CKM_ZV_GOSTR3411_2012_256, soft_digest_gost2012_256(),
         kHash256, m1, hex("9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500")},
        {"GOST R 34.11-2012 512", CKM_ZV_GOSTR3411_2012_512, soft_digest_gost2012_512(),
         kHash512, m1,
         hex("1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa"
             "00ad30f8767b3a82384c6574f024c311e2a481332b08ef7f41797891c1646f48")},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        for (bool withOid : {false, true}) {
            // Each hash works with no parameter and with its own parameter OID.
            CK_MECHANISM mech = {r.mech, withOid ? const_cast<CK_BYTE *>(r.oid.data()) : nullptr,
                                 withOid ? r.oid.size() : 0};
            // The standard's example in one call.
            Bytes out(64);
            CK_ULONG len = out.size();
            Bytes kat(r.kat.begin(), r.kat.end());
            ASSERT_EQ(m.f->C_DigestInit(s, &mech), CKR_OK);
            ASSERT_EQ(m.f->C_Digest(s, kat.data(), kat.size(), out.data(), &len), CKR_OK);
            out.resize(len);
            EXPECT_EQ(out, r.katDigest);
            // Message sizes: 1 byte takes one step, 64 bytes take 37 + 27, and 1000 bytes take 27
            // steps of 37 plus 1.
            for (size_t n : {size_t(1), size_t(64), size_t(1000)}) {
                Bytes data = randomBytes(n), want(EVP_MD_size(r.md));
                unsigned wlen = 0;
                ASSERT_EQ(EVP_Digest(data.data(), n, want.data(), &wlen, r.md, nullptr), 1);
                // In steps of uneven size, with a length query first.
                ASSERT_EQ(m.f->C_DigestInit(s, &mech), CKR_OK);
                for (size_t off = 0; off < n; off += 37)
                    ASSERT_EQ(m.f->C_DigestUpdate(s, data.data() + off,
                                                  std::min<size_t>(37, n - off)),
                              CKR_OK);
                len = 0;
                // A null buffer asks for the size, and the operation stays open for the final
                // call.
                ASSERT_EQ(m.f->C_DigestFinal(s, nullptr, &len), CKR_OK);
                ASSERT_EQ(len, want.size());
                Bytes got(len);
                ASSERT_EQ(m.f->C_DigestFinal(s, got.data(), &len), CKR_OK);
                EXPECT_EQ(got, want) << n << " bytes";
            }
        }
    }
}

TEST_F(Gost, DigestRefusals)
{
    Bytes data = randomBytes(10), out(64);
    CK_ULONG len = 31;
    // The 256-bit hash's OID does not fit the 512-bit mechanism.
    CK_MECHANISM wrongOid = {CKM_ZV_GOSTR3411_2012_512, const_cast<CK_BYTE *>(kHash256.data()),
                             kHash256.size()};
    // A length with a null parameter is refused.
    CK_MECHANISM lengthOnly = {CKM_GOSTR3411, nullptr, 9};
    CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
    EXPECT_EQ(m.f->C_DigestInit(s, &wrongOid), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(m.f->C_DigestInit(s, &lengthOnly), CKR_MECHANISM_PARAM_INVALID);
    // SHA-256 is not one of this token's mechanisms.
    EXPECT_EQ(m.f->C_DigestInit(s, &sha), CKR_MECHANISM_INVALID);
    EXPECT_EQ(m.f->C_DigestInit(s, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m.f->C_DigestUpdate(s, data.data(), 10), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(m.f->C_DigestFinal(s, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);

    CK_MECHANISM mech = {CKM_GOSTR3411, nullptr, 0};
    ASSERT_EQ(m.f->C_DigestInit(s, &mech), CKR_OK);
    EXPECT_EQ(m.f->C_DigestInit(s, &mech), CKR_OPERATION_ACTIVE);
    // A short buffer keeps the hash; the data went in once.
    EXPECT_EQ(m.f->C_Digest(s, data.data(), 10, out.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    ASSERT_EQ(m.f->C_Digest(s, data.data(), 10, out.data(), &len), CKR_OK);
    Bytes want(32);
    unsigned wlen = 0;
    ASSERT_EQ(EVP_Digest(data.data(), 10, want.data(), &wlen, soft_digest_gost94(), nullptr), 1);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), want);
    // The successful C_Digest ended the operation.
    EXPECT_EQ(m.f->C_DigestUpdate(s, data.data(), 10), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Gost, SecretKeysEncryptLikeTheSoftwareCipher)
{
    // Generated with a label: found by it, usable both ways.
    CK_MECHANISM gen = {CKM_GOST28147_KEY_GEN, nullptr, 0};
    const char label[] = "session key";
    std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &secretClass, sizeof(secretClass)},
                                      {CKA_KEY_TYPE, &gost89, sizeof(gost89)},
                                      {CKA_TOKEN, &yes, 1},
                                      {CKA_PRIVATE, &yes, 1},
                                      {CKA_ENCRYPT, &yes, 1},
                                      {CKA_DECRYPT, &yes, 1},
                                      {CKA_GOST28147_PARAMS, const_cast<CK_BYTE *>(kCipherA.data()),
                                       kCipherA.size()},
                                      {CKA_LABEL, const_cast<char *>(label), sizeof(label) - 1}};
    CK_OBJECT_HANDLE key;
    // Generated as a private token key carrying the CryptoPro A cipher parameters and the label.
    ASSERT_EQ(m.f->C_GenerateKey(s, &gen, tmpl.data(), tmpl.size(), &key), CKR_OK);
    EXPECT_EQ(attr(s, key, CKA_VALUE).size(), 32u);
    // A generated key is local, unlike the derived keys above.
    EXPECT_EQ(attr(s, key, CKA_LOCAL), Bytes{CK_TRUE});
    CK_ATTRIBUTE byLabel[] = {{CKA_CLASS, &secretClass, sizeof(secretClass)},
                              {CKA_LABEL, const_cast<char *>(label), sizeof(label) - 1}};
    EXPECT_EQ(find(s, byLabel, 2), std::vector<CK_OBJECT_HANDLE>{key});

    // 2051 bytes cross the key meshing after 1024 bytes twice.
    Bytes plain = randomBytes(2051), iv = randomBytes(8), cipher(plain.size());
    CK_MECHANISM mech = {CKM_GOST28147, iv.data(), 8};
    CK_ULONG len = 0;
    ASSERT_EQ(m.f->C_EncryptInit(s, &mech, key), CKR_OK);
    // With a null buffer the size query gives the plaintext's size, since the output has no
    // padding.
    ASSERT_EQ(m.f->C_Encrypt(s, plain.data(), plain.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, plain.size());
    ASSERT_EQ(m.f->C_Encrypt(s, plain.data(), plain.size(), cipher.data(), &len), CKR_OK);

    // The software cipher "gost89" (CFB, CryptoPro A, key meshing) agrees.
    Bytes value = attr(s, key, CKA_VALUE), soft(plain.size());
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int outl = 0;
    // The software cipher is initialised with the token key's value and the same IV.
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, cipher_gost(), nullptr, value.data(), iv.data()), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, soft.data(), &outl, plain.data(), (int)plain.size()), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(cipher, soft);

    // In steps of uneven size the result is the same, and it decrypts.
    Bytes steps(plain.size()), back(plain.size());
    size_t done = 0;
    ASSERT_EQ(m.f->C_EncryptInit(s, &mech, key), CKR_OK);
    for (size_t off = 0; off < plain.size(); off += 333) {
        // Each step may fill what is left of the output. 2051 bytes make six steps of 333 and one
        // of 53.
        CK_ULONG n = steps.size() - done;
        ASSERT_EQ(m.f->C_EncryptUpdate(s, plain.data() + off,
                                       std::min<size_t>(333, plain.size() - off),
                                       steps.data() + done, &n),
                  CKR_OK);
        done += n;
    }
    len = 0;
    ASSERT_EQ(m.f->C_EncryptFinal(s, steps.data() + done, &len), CKR_OK);
    // Every byte already came out during the steps, so the final call adds nothing.
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(steps, cipher);
    ASSERT_EQ(m.f->C_DecryptInit(s, &mech, key), CKR_OK);
    len = back.size();
    ASSERT_EQ(m.f->C_Decrypt(s, cipher.data(), cipher.size(), back.data(), &len), CKR_OK);
    EXPECT_EQ(back, plain);

    // An imported key with the same value encrypts alike; deleting it leaves
    // the generated one.
    std::vector<CK_ATTRIBUTE> imp(tmpl.begin(), tmpl.end() - 1);
    imp.push_back({CKA_VALUE, value.data(), value.size()});
    CK_OBJECT_HANDLE imported;
    ASSERT_EQ(m.f->C_CreateObject(s, imp.data(), imp.size(), &imported), CKR_OK);
    Bytes again(plain.size());
    ASSERT_EQ(m.f->C_EncryptInit(s, &mech, imported), CKR_OK);
    len = again.size();
    ASSERT_EQ(m.f->C_Encrypt(s, plain.data(), plain.size(), again.data(), &len), CKR_OK);
    EXPECT_EQ(again, cipher);
    // Deleting the imported copy must leave the generated key.
    ASSERT_EQ(m.f->C_DestroyObject(s, imported), CKR_OK);
    EXPECT_FALSE(exists(imported));
    ASSERT_EQ(m.f->C_DestroyObject(s, key), CKR_OK);
    EXPECT_EQ(find(s, byLabel, 2), std::vector<CK_OBJECT_HANDLE>{});
}

TEST_F(Gost, SecretKeyRefusals)
{
    CK_MECHANISM gen = {CKM_GOST28147_KEY_GEN, nullptr, 0};
    CK_BYTE param[8] = {};
    CK_MECHANISM genParam = {CKM_GOST28147_KEY_GEN, param, 8};
    CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY;
    // 32 bytes for the value; unknownSet is a cipher parameter OID the token does not accept.
    Bytes value(32, 7), unknownSet = hex("06072A850302021F09");
    CK_OBJECT_HANDLE key, h;
    const struct {
        const char *why;
        CK_MECHANISM *mech;
        std::vector<CK_ATTRIBUTE> tmpl;
        CK_RV rv;
    } rows[] = {
        {"mechanism parameter", &genParam, {}, CKR_MECHANISM_PARAM_INVALID},
        {"value given", &gen, {{CKA_VALUE, value.data(), 32}}, CKR_TEMPLATE_INCONSISTENT},
        {"private key class", &gen, {{CKA_CLASS, &privClass, sizeof(privClass)}},
         CKR_TEMPLATE_INCONSISTENT},
        {"unknown parameter set", &gen, {{CKA_GOST28147_PARAMS, unknownSet.data(), 9}},
         CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const auto &r : rows) {
        std::vector<CK_ATTRIBUTE> t = r.tmpl;
        EXPECT_EQ(m.f->C_GenerateKey(s, r.mech, t.data(), t.size(), &h), r.rv) << r.why;
    }
    std::vector<CK_ATTRIBUTE> plain = {{CKA_TOKEN, &no, 1}};
    // A session key with the defaults for everything else.
    ASSERT_EQ(m.f->C_GenerateKey(s, &gen, plain.data(), 1, &key), CKR_OK);

    Bytes iv(8, 1), in(16, 2), out(16);
    // The IV must be given and be exactly 8 bytes.
    CK_MECHANISM noIv = {CKM_GOST28147, nullptr, 0}, shortIv = {CKM_GOST28147, iv.data(), 7};
    CK_MECHANISM mech = {CKM_GOST28147, iv.data(), 8};
    EXPECT_EQ(m.f->C_EncryptInit(s, &noIv, key), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(m.f->C_EncryptInit(s, &shortIv, key), CKR_MECHANISM_PARAM_INVALID);
    CK_OBJECT_HANDLE pub, priv;
    ASSERT_EQ(generate(curves()[1], &pub, &priv), CKR_OK);
    // A GOST public key cannot encrypt with GOST 28147-89.
    EXPECT_EQ(m.f->C_EncryptInit(s, &mech, pub), CKR_KEY_TYPE_INCONSISTENT);

    // A 16-byte value is no GOST 28147-89 key.
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE kt = CKK_GOST28147;
    CK_ATTRIBUTE shortKey[] = {{CKA_CLASS, &cls, sizeof(cls)},
                               {CKA_KEY_TYPE, &kt, sizeof(kt)},
                               {CKA_VALUE, value.data(), 16}};
    // A 16-byte value is accepted when the object is created, and refused only when it is used.
    ASSERT_EQ(m.f->C_CreateObject(s, shortKey, 3, &h), CKR_OK);
    EXPECT_EQ(m.f->C_EncryptInit(s, &mech, h), CKR_KEY_SIZE_RANGE);

    // A short buffer keeps the operation; RSA has no steps.
    ASSERT_EQ(m.f->C_EncryptInit(s, &mech, key), CKR_OK);
    CK_ULONG len = 15;
    // The 16-byte result needs 16 bytes; the operation is kept, so the retry succeeds.
    EXPECT_EQ(m.f->C_Encrypt(s, in.data(), 16, out.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(m.f->C_Encrypt(s, in.data(), 16, out.data(), &len), CKR_OK);
    // The single-part C_Encrypt ended the operation.
    EXPECT_EQ(m.f->C_EncryptUpdate(s, in.data(), 16, out.data(), &len),
              CKR_OPERATION_NOT_INITIALIZED);
    CK_OBJECT_HANDLE rpub, rpriv;
    generateRsa(s, 512, &rpub, &rpriv);
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(m.f->C_EncryptInit(s, &pkcs, rpub), CKR_OK);
    // RSA encryption is single-part only, so C_EncryptUpdate is not supported for it.
    EXPECT_EQ(m.f->C_EncryptUpdate(s, in.data(), 16, out.data(), &len), CKR_FUNCTION_NOT_SUPPORTED);
}

} // namespace
} // namespace zvst_test
