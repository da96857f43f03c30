// RSA on the token: generation, PKCS#1 v1.5 signing and decryption checked
// with OpenSSL, and the refusals of the mechanism code.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <functional>

#include "softtoken_fixture.h"

namespace zvst_test {
namespace {

class Rsa : public SoftToken {
protected:
    // Every test starts from the session `s`, opened and logged in as the user. An ASSERT failure
    // here stops the test before its body runs.
    void SetUp() override
    {
        SoftToken::SetUp();
        s = open();
        ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    }
    // The public half as an OpenSSL key, from the token's attributes.
    RSA *publicKey(CK_OBJECT_HANDLE pub)
    {
        // `attr` returns the attribute bytes, which `BN_bin2bn` reads as a big-endian number. For
        // a 1024-bit key, `n` is 128 bytes.
        std::vector<CK_BYTE> n = attr(s, pub, CKA_MODULUS), e = attr(s, pub, CKA_PUBLIC_EXPONENT);
        RSA *rsa = RSA_new();
        // Only the modulus and exponent are set, and the private exponent is null, so the key can
        // only check signatures and encrypt. `RSA_set0_key` takes ownership of both BIGNUMs, so
        // the caller's `RSA_free` also frees them.
        RSA_set0_key(rsa, BN_bin2bn(n.data(), (int)n.size(), nullptr),
                     BN_bin2bn(e.data(), (int)e.size(), nullptr), nullptr);
        return rsa;
    }
    // DER DigestInfo of SHA-256("abc") (RFC 8017 section 9.2 note 1 prefix).
    std::vector<CK_BYTE> digestInfo()
    {
        // The 19 prefix bytes plus the 32-byte hash make a 51-byte input. `CKM_RSA_PKCS` pads this
        // input unchanged. `RSA_verify` with `NID_sha256` builds the same structure from the bare
        // hash, so a match proves the token signed exactly these bytes.
        std::vector<CK_BYTE> di = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                   0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        CK_BYTE h[32];
        SHA256(reinterpret_cast<const unsigned char *>("abc"), 3, h);
        di.insert(di.end(), h, h + 32);
        return di;
    }
    // Opened in `SetUp` and shared by every call in a test.
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    // Carries no parameter, and the caller supplies the already hashed DigestInfo.
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
};

TEST_F(Rsa, GeneratedPairCarriesThePublicParts)
{
    CK_OBJECT_HANDLE pub, priv;
    generateRsa(s, 1024, &pub, &priv);
    // 1024 bits make a 128-byte modulus.
    EXPECT_EQ(attr(s, pub, CKA_MODULUS).size(), 128u);
    EXPECT_EQ(attr(s, pub, CKA_PUBLIC_EXPONENT), (std::vector<CK_BYTE>{1, 0, 1}));
    // Both halves of the pair must hold the same modulus.
    EXPECT_EQ(attr(s, priv, CKA_MODULUS), attr(s, pub, CKA_MODULUS));
    // Generated on the token, so `CKA_LOCAL` is true. Compare the imported key below, where it is
    // false.
    EXPECT_EQ(attr(s, priv, CKA_LOCAL), std::vector<CK_BYTE>{CK_TRUE});
    CK_ULONG mech = 0;
    std::vector<CK_BYTE> v = attr(s, priv, CKA_KEY_GEN_MECHANISM);
    // The mechanism comes back as the raw bytes of a `CK_ULONG`. `memcpy` reads them without
    // assuming alignment.
    ASSERT_EQ(v.size(), sizeof(CK_ULONG));
    memcpy(&mech, v.data(), sizeof(mech));
    EXPECT_EQ(mech, CKM_RSA_PKCS_KEY_PAIR_GEN);
    EXPECT_EQ(attr(s, priv, CKA_SENSITIVE), std::vector<CK_BYTE>{CK_TRUE});

    // An exponent of the caller's choice.
    CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 512;
    CK_BYTE three[] = {3};
    // The private template is empty (nullptr, 0), so the 512-bit size and the exponent of 3 come
    // from the public template alone.
    CK_ATTRIBUTE pt[] = {{CKA_MODULUS_BITS, &bits, sizeof(bits)}, {CKA_PUBLIC_EXPONENT, three, 1}};
    ASSERT_EQ(m.f->C_GenerateKeyPair(s, &gen, pt, 2, nullptr, 0, &pub, &priv), CKR_OK);
    EXPECT_EQ(attr(s, pub, CKA_PUBLIC_EXPONENT), std::vector<CK_BYTE>{3});
}

TEST_F(Rsa, GenerationRefusals)
{
    CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 512, tiny = 256;
    // `even` is big-endian and ends in a zero byte, so it is even. `modulus` only needs to be
    // present for the template to conflict with generation.
    CK_BYTE even[] = {1, 0, 0}, modulus[] = {0xC1};
    CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
    CK_OBJECT_HANDLE hp, hk;
    struct Row {
        const char *why;
        std::vector<CK_ATTRIBUTE> pub;
        CK_RV rv;
    } rows[] = {
        {"no size", {}, CKR_TEMPLATE_INCOMPLETE},
        {"size below the mechanism's minimum", {{CKA_MODULUS_BITS, &tiny, sizeof(tiny)}},
         CKR_KEY_SIZE_RANGE},
        {"even exponent",
         {{CKA_MODULUS_BITS, &bits, sizeof(bits)}, {CKA_PUBLIC_EXPONENT, even, 3}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"modulus given", {{CKA_MODULUS_BITS, &bits, sizeof(bits)}, {CKA_MODULUS, modulus, 1}},
         CKR_TEMPLATE_INCONSISTENT},
        {"wrong class", {{CKA_MODULUS_BITS, &bits, sizeof(bits)}, {CKA_CLASS, &priv, sizeof(priv)}},
         CKR_TEMPLATE_INCONSISTENT},
    };
    // Every row is expected to fail, so no objects are created and `hp`/`hk` are only written
    // targets. The "no size" row passes `data()` of an empty vector with a count of zero.
    for (Row &r : rows)
        EXPECT_EQ(m.f->C_GenerateKeyPair(s, &gen, r.pub.data(), r.pub.size(), nullptr, 0, &hp, &hk),
                  r.rv)
            << r.why;
    CK_ATTRIBUTE ok = {CKA_MODULUS_BITS, &bits, sizeof(bits)};
    // A null public-key handle pointer is refused.
    EXPECT_EQ(m.f->C_GenerateKeyPair(s, &gen, &ok, 1, nullptr, 0, nullptr, &hk), CKR_ARGUMENTS_BAD);
    // A null mechanism pointer is refused.
    EXPECT_EQ(m.f->C_GenerateKeyPair(s, nullptr, &ok, 1, nullptr, 0, &hp, &hk), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(m.f->C_Logout(s), CKR_OK);
    EXPECT_EQ(m.f->C_GenerateKeyPair(s, &gen, &ok, 1, nullptr, 0, &hp, &hk),
              CKR_USER_NOT_LOGGED_IN); // the private key is private by default
}

TEST_F(Rsa, SignatureVerifiesWithOpenssl)
{
    CK_OBJECT_HANDLE pub, priv;
    generateRsa(s, 1024, &pub, &priv);
    std::vector<CK_BYTE> di = digestInfo(), sig(128);
    ASSERT_EQ(m.f->C_SignInit(s, &pkcs, priv), CKR_OK);
    // A second init while a signing operation is active is refused.
    EXPECT_EQ(m.f->C_SignInit(s, &pkcs, priv), CKR_OPERATION_ACTIVE);
    CK_ULONG len = 0;
    // A null output buffer only asks for the length: 128 bytes for a 1024-bit key. The operation
    // stays active.
    ASSERT_EQ(m.f->C_Sign(s, di.data(), di.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 128u);
    len = 10;
    // A 10-byte buffer is too small. The token writes the needed 128 into `len` and keeps the
    // operation, so the next call with the same `len` succeeds.
    ASSERT_EQ(m.f->C_Sign(s, di.data(), di.size(), sig.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 128u);
    ASSERT_EQ(m.f->C_Sign(s, di.data(), di.size(), sig.data(), &len), CKR_OK);
    // A successful `C_Sign` ends the operation, so another call without an init is refused.
    EXPECT_EQ(m.f->C_Sign(s, di.data(), di.size(), sig.data(), &len), CKR_OPERATION_NOT_INITIALIZED);

    RSA *rsa = publicKey(pub);
    CK_BYTE hash[32];
    SHA256(reinterpret_cast<const unsigned char *>("abc"), 3, hash);
    // `len` is the length the token wrote, 128 here.
    EXPECT_EQ(RSA_verify(NID_sha256, hash, 32, sig.data(), (unsigned)len, rsa), 1);
    RSA_free(rsa);

    // The token's own verification agrees, and refuses a changed signature.
    ASSERT_EQ(m.f->C_VerifyInit(s, &pkcs, pub), CKR_OK);
    // `C_Verify` ends the operation whatever the result, so each check below starts with a new
    // `C_VerifyInit`.
    EXPECT_EQ(m.f->C_Verify(s, di.data(), di.size(), sig.data(), len), CKR_OK);
    // Flipping one bit of the signature must make the check fail.
    sig[5] ^= 1;
    ASSERT_EQ(m.f->C_VerifyInit(s, &pkcs, pub), CKR_OK);
    EXPECT_EQ(m.f->C_Verify(s, di.data(), di.size(), sig.data(), len), CKR_SIGNATURE_INVALID);
    ASSERT_EQ(m.f->C_VerifyInit(s, &pkcs, pub), CKR_OK);
    // 127 bytes is not the modulus length, so the length is refused before any signature check.
    EXPECT_EQ(m.f->C_Verify(s, di.data(), di.size(), sig.data(), len - 1), CKR_SIGNATURE_LEN_RANGE);
}

TEST_F(Rsa, DecryptsWhatOpensslEncrypted)
{
    CK_OBJECT_HANDLE pub, priv;
    generateRsa(s, 1024, &pub, &priv);
    RSA *rsa = publicKey(pub);
    // The literal holds 32 characters plus a terminating NUL, and only the 32 characters are
    // encrypted.
    const unsigned char secret[] = "a session key of 32 bytes.......";
    std::vector<CK_BYTE> ct(128), pt(128);
    // The ciphertext is always the modulus length, 128 bytes, regardless of the 32-byte input.
    ASSERT_EQ(RSA_public_encrypt(32, secret, ct.data(), rsa, RSA_PKCS1_PADDING), 128);
    RSA_free(rsa);
    CK_ULONG len = pt.size();
    ASSERT_EQ(m.f->C_DecryptInit(s, &pkcs, priv), CKR_OK);
    // `len` starts at the buffer size and comes back as the recovered length, 32.
    ASSERT_EQ(m.f->C_Decrypt(s, ct.data(), ct.size(), pt.data(), &len), CKR_OK);
    EXPECT_EQ(std::vector<CK_BYTE>(pt.begin(), pt.begin() + len),
              std::vector<CK_BYTE>(secret, secret + 32));

    // The token's encryption round-trips; a damaged block is refused.
    CK_ULONG clen = ct.size();
    ASSERT_EQ(m.f->C_EncryptInit(s, &pkcs, pub), CKR_OK);
    // `clen` goes in as 128 and comes back as the ciphertext length.
    ASSERT_EQ(m.f->C_Encrypt(s, (CK_BYTE_PTR)secret, 5, ct.data(), &clen), CKR_OK);
    len = pt.size();
    ASSERT_EQ(m.f->C_DecryptInit(s, &pkcs, priv), CKR_OK);
    ASSERT_EQ(m.f->C_Decrypt(s, ct.data(), clen, pt.data(), &len), CKR_OK);
    // The first 5 bytes of `secret`.
    EXPECT_EQ(std::string((char *)pt.data(), len), "a ses");
    ASSERT_EQ(m.f->C_DecryptInit(s, &pkcs, priv), CKR_OK);
    // A block one byte shorter than the modulus is refused by length.
    EXPECT_EQ(m.f->C_Decrypt(s, ct.data(), clen - 1, pt.data(), &len), CKR_ENCRYPTED_DATA_LEN_RANGE);
}

TEST_F(Rsa, OperationRefusals)
{
    CK_OBJECT_HANDLE pub, priv;
    // A 512-bit key gives k = 64, so signatures are 64 bytes and inputs may be at most 53 bytes.
    generateRsa(s, 512, &pub, &priv);
    CK_BYTE param = 0;
    // `CKM_RSA_PKCS` takes no parameter, so a one-byte parameter is invalid. The key-pair
    // generation mechanism cannot be used for signing.
    CK_MECHANISM withParam = {CKM_RSA_PKCS, &param, 1}, keygen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    struct Row {
        const char *why;
        CK_MECHANISM *mech;
        CK_OBJECT_HANDLE key;
        CK_RV rv;
    } rows[] = {
        {"public key for signing", &pkcs, pub, CKR_KEY_TYPE_INCONSISTENT},
        {"unknown key", &pkcs, 0xFFFF, CKR_KEY_HANDLE_INVALID},
        {"mechanism parameter", &withParam, priv, CKR_MECHANISM_PARAM_INVALID},
        {"generation mechanism", &keygen, priv, CKR_MECHANISM_INVALID},
        {"no mechanism", nullptr, priv, CKR_ARGUMENTS_BAD},
    };
    // Every row fails, so no operation starts, and the next row's init is not blocked as already
    // active.
    for (Row &r : rows)
        EXPECT_EQ(m.f->C_SignInit(s, r.mech, r.key), r.rv) << r.why;

    // 53 bytes is k - 11 for a 512-bit key, the longest input PKCS#1 v1.5 takes.
    std::vector<CK_BYTE> in(54, 1), out(64);
    CK_ULONG len = out.size();
    ASSERT_EQ(m.f->C_SignInit(s, &pkcs, priv), CKR_OK);
    // 54 bytes is one byte over the limit.
    EXPECT_EQ(m.f->C_Sign(s, in.data(), in.size(), out.data(), &len), CKR_DATA_LEN_RANGE);
    len = out.size();
    ASSERT_EQ(m.f->C_SignInit(s, &pkcs, priv), CKR_OK);
    // The same data cut to 53 bytes is accepted, and this successful sign ends the operation.
    EXPECT_EQ(m.f->C_Sign(s, in.data(), 53, out.data(), &len), CKR_OK);

    // A key whose CKA_SIGN is false.
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE noSign = {CKA_SIGN, &no, 1};
    // This key lets the caller clear `CKA_SIGN`, and the following `C_SignInit` checks it.
    ASSERT_EQ(m.f->C_SetAttributeValue(s, priv, &noSign, 1), CKR_OK);
    EXPECT_EQ(m.f->C_SignInit(s, &pkcs, priv), CKR_KEY_FUNCTION_NOT_PERMITTED);

    // Logged out, the private key is out of sight.
    ASSERT_EQ(m.f->C_Logout(s), CKR_OK);
    // After logout the private key is invisible, so its handle is reported as unknown rather than
    // as not permitted.
    EXPECT_EQ(m.f->C_DecryptInit(s, &pkcs, priv), CKR_KEY_HANDLE_INVALID);
}

// A failed update or final call (sign, verify, encrypt, decrypt, digest,
// and the steps this token does not offer) ends the operation it
// continued: the session takes the next operation of that kind at once.
TEST_F(Rsa, RefusedStepEndsTheOperation)
{
    CK_OBJECT_HANDLE pub, priv;
    generateRsa(s, 512, &pub, &priv);
    // A digest mechanism used only to start digest operations for the rows below.
    CK_MECHANISM hash = {CKM_GOSTR3411, nullptr, 0};
    std::vector<CK_BYTE> in(16, 1), out(64);
    CK_ULONG len = out.size();
    // Each row reopens `t`. Every lambda captures `t` by reference, so it calls into the session
    // currently open.
    CK_SESSION_HANDLE t = CK_INVALID_HANDLE;
    using Init = std::function<CK_RV()>;
    // Each init returns `CKR_OPERATION_ACTIVE` if an operation of its kind is still running. That
    // return is what shows whether a refused step ended the operation.
    const Init sign = [&] { return m.f->C_SignInit(t, &pkcs, priv); },
               verify = [&] { return m.f->C_VerifyInit(t, &pkcs, pub); },
               encrypt = [&] { return m.f->C_EncryptInit(t, &pkcs, pub); },
               decrypt = [&] { return m.f->C_DecryptInit(t, &pkcs, priv); },
               digest = [&] { return m.f->C_DigestInit(t, &hash); };
    const struct {
        const char *step;
        // Combined steps such as `C_SignEncryptUpdate` continue two operations, so both are
        // started and both must be free again afterwards.
        std::vector<Init> inits; // the operations the step continues
        std::function<CK_RV()> call;
        // The return the step is expected to give, whether it is unsupported or has bad arguments.
        CK_RV rv;
    } rows[] = {
        {"C_SignUpdate", {sign}, [&] { return m.f->C_SignUpdate(t, in.data(), 16); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_SignFinal", {sign}, [&] { return m.f->C_SignFinal(t, out.data(), &len); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_VerifyUpdate", {verify}, [&] { return m.f->C_VerifyUpdate(t, in.data(), 16); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_VerifyFinal", {verify}, [&] { return m.f->C_VerifyFinal(t, out.data(), 64); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_EncryptUpdate", {encrypt},
         [&] { return m.f->C_EncryptUpdate(t, in.data(), 16, out.data(), &len); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_EncryptFinal", {encrypt}, [&] { return m.f->C_EncryptFinal(t, out.data(), &len); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_DecryptUpdate", {decrypt},
         [&] { return m.f->C_DecryptUpdate(t, in.data(), 16, out.data(), &len); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_DecryptFinal", {decrypt}, [&] { return m.f->C_DecryptFinal(t, out.data(), &len); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_DigestUpdate without data", {digest},
         [&] { return m.f->C_DigestUpdate(t, nullptr, 16); }, CKR_ARGUMENTS_BAD},
        {"C_DigestFinal without length", {digest},
         [&] { return m.f->C_DigestFinal(t, out.data(), nullptr); }, CKR_ARGUMENTS_BAD},
        {"C_DigestKey", {digest}, [&] { return m.f->C_DigestKey(t, pub); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_DigestEncryptUpdate", {digest, encrypt},
         [&] { return m.f->C_DigestEncryptUpdate(t, in.data(), 16, out.data(), &len); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_DecryptDigestUpdate", {decrypt, digest},
         [&] { return m.f->C_DecryptDigestUpdate(t, in.data(), 16, out.data(), &len); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_SignEncryptUpdate", {sign, encrypt},
         [&] { return m.f->C_SignEncryptUpdate(t, in.data(), 16, out.data(), &len); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"C_DecryptVerifyUpdate", {decrypt, verify},
         [&] { return m.f->C_DecryptVerifyUpdate(t, in.data(), 16, out.data(), &len); },
         CKR_FUNCTION_NOT_SUPPORTED},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.step);
        // A fresh session per row, so an operation left active by an earlier row cannot affect
        // this one.
        t = open();
        for (const Init &init : r.inits)
            ASSERT_EQ(init(), CKR_OK);
        // Reset before each row because several steps write the length through `len`.
        len = out.size();
        EXPECT_EQ(r.call(), r.rv);
        // `CKR_OK` from every init proves the refused step ended each operation it continued.
        for (const Init &init : r.inits)
            EXPECT_EQ(init(), CKR_OK) << "the refused step left the operation active";
        EXPECT_EQ(m.f->C_CloseSession(t), CKR_OK);
    }
    // Without an operation there is nothing to continue.
    t = open();
    // A fresh session has no signing or verifying operation, so the update and the final are
    // refused with "not initialized".
    EXPECT_EQ(m.f->C_SignUpdate(t, in.data(), 16), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(m.f->C_VerifyFinal(t, out.data(), 64), CKR_OPERATION_NOT_INITIALIZED);
    // An invalid session handle is reported as such, not as a missing operation.
    EXPECT_EQ(m.f->C_SignUpdate(CK_INVALID_HANDLE, in.data(), 16), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(m.f->C_DigestKey(CK_INVALID_HANDLE, pub), CKR_SESSION_HANDLE_INVALID);
    // The signing key still signs in one call after a refused step.
    ASSERT_EQ(m.f->C_SignInit(t, &pkcs, priv), CKR_OK);
    // The one refused update ends the operation, so the second init succeeds.
    EXPECT_EQ(m.f->C_SignUpdate(t, in.data(), 16), CKR_FUNCTION_NOT_SUPPORTED);
    ASSERT_EQ(m.f->C_SignInit(t, &pkcs, priv), CKR_OK);
    len = out.size();
    EXPECT_EQ(m.f->C_Sign(t, in.data(), 16, out.data(), &len), CKR_OK);
    // A 512-bit key signs into 64 bytes.
    EXPECT_EQ(len, 64u);
}

TEST_F(Rsa, MechanismInformation)
{
    CK_MECHANISM_INFO info;
    // Mechanism information is queried for slot 0.
    ASSERT_EQ(m.f->C_GetMechanismInfo(0, CKM_RSA_PKCS, &info), CKR_OK);
    // Masking with the three flags and comparing to all three requires each flag to be set.
    EXPECT_EQ(info.flags & (CKF_SIGN | CKF_HW | CKF_DECRYPT), CKF_SIGN | CKF_HW | CKF_DECRYPT);
    EXPECT_LE(info.ulMinKeySize, 512u);
    EXPECT_GE(info.ulMaxKeySize, 2048u);
    // Only the raw PKCS#1 v1.5 mechanism is offered here, not the combined hash-and-sign one.
    EXPECT_EQ(m.f->C_GetMechanismInfo(0, CKM_SHA256_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
}

TEST_F(Rsa, ImportedKeyWithoutCrtPartsSigns)
{
    // A key made by OpenSSL, given to the token as modulus and exponents only.
    BIGNUM *f4 = BN_new();
    // `RSA_F4` makes OpenSSL generate the key with the common public exponent.
    BN_set_word(f4, RSA_F4);
    RSA *rsa = RSA_new();
    ASSERT_EQ(RSA_generate_key_ex(rsa, 1024, f4, nullptr), 1);
    BN_free(f4);
    const BIGNUM *n, *e, *d;
    // The three BIGNUMs belong to `rsa`, so their bytes are copied out before `RSA_free`.
    RSA_get0_key(rsa, &n, &e, &d);
    auto bytes = [](const BIGNUM *bn) {
        // `BN_num_bytes` gives the minimal big-endian length, with no leading zero bytes.
        std::vector<CK_BYTE> v(BN_num_bytes(bn));
        BN_bn2bin(bn, v.data());
        return v;
    };
    std::vector<CK_BYTE> nb = bytes(n), eb = bytes(e), db = bytes(d);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE kt = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)},         {CKA_KEY_TYPE, &kt, sizeof(kt)},
                           {CKA_SIGN, &yes, 1},                    {CKA_MODULUS, nb.data(), nb.size()},
                           {CKA_PUBLIC_EXPONENT, eb.data(), eb.size()},
                           {CKA_PRIVATE_EXPONENT, db.data(), db.size()}};
    CK_OBJECT_HANDLE key;
    // A count of 5 drops the private exponent, the template's last entry.
    EXPECT_EQ(m.f->C_CreateObject(s, tmpl, 5, &key), CKR_TEMPLATE_INCOMPLETE); // no d
    ASSERT_EQ(m.f->C_CreateObject(s, tmpl, 6, &key), CKR_OK);
    // Made outside the token, so `CKA_LOCAL` is false, unlike the generated pair.
    EXPECT_EQ(attr(s, key, CKA_LOCAL), std::vector<CK_BYTE>{CK_FALSE});

    std::vector<CK_BYTE> di = digestInfo(), sig(128);
    CK_ULONG len = sig.size();
    ASSERT_EQ(m.f->C_SignInit(s, &pkcs, key), CKR_OK);
    ASSERT_EQ(m.f->C_Sign(s, di.data(), di.size(), sig.data(), &len), CKR_OK);
    CK_BYTE hash[32];
    SHA256(reinterpret_cast<const unsigned char *>("abc"), 3, hash);
    // OpenSSL checks the token's signature with the same key it generated. This shows the token
    // signs with only `n`, `e` and `d`.
    EXPECT_EQ(RSA_verify(NID_sha256, hash, 32, sig.data(), (unsigned)len, rsa), 1);
    RSA_free(rsa);
}

TEST_F(Rsa, RandomBytes)
{
    std::vector<CK_BYTE> a(32), b(32);
    ASSERT_EQ(m.f->C_GenerateRandom(s, a.data(), a.size()), CKR_OK);
    ASSERT_EQ(m.f->C_GenerateRandom(s, b.data(), b.size()), CKR_OK);
    // Two 32-byte draws are not expected to match.
    EXPECT_NE(a, b);
    EXPECT_EQ(m.f->C_GenerateRandom(s, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m.f->C_SeedRandom(s, a.data(), a.size()), CKR_OK);
    // A handle the fixture never opened is refused as an invalid session.
    EXPECT_EQ(m.f->C_GenerateRandom(0xdead, a.data(), 4), CKR_SESSION_HANDLE_INVALID);
}

} // namespace
} // namespace zvst_test
