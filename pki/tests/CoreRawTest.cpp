// Raw signatures, hashing on the token, key agreement, public-key values
// and the journal, checked against OpenSSL's software results.
#include "CoreFixture.h"
#include "OwnSession.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>

#include <boost/thread/lock_guard.hpp>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "pki/Hex.h"
#include "pki/OpensslPtr.h"
#include "pki/PrivateKeyBase.h"
#include "pki/Util.h"

using namespace coretest;

namespace {

std::string hex(const Bytes &bytes)
{
    return toHex(bytes.begin(), bytes.end());
}

Bytes randomBytes(size_t n)
{
    // The vector starts zero-filled, so if RAND_bytes fails the test is marked failed but still
    // gets n zero bytes. EXPECT is used rather than ASSERT because ASSERT cannot be used in a
    // function that returns a value.
    Bytes bytes(n);
    EXPECT_EQ(RAND_bytes(bytes.data(), static_cast<int>(n)), 1);
    return bytes;
}

// Takes its argument by value, so the caller's vector is left untouched.
Bytes reversed(Bytes bytes)
{
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

Openssl::EvpPkeyPtr publicKeyFromDer(const Bytes &der)
{
    // d2i_PUBKEY moves p forward, so it works on a local copy of the pointer. A parse failure
    // gives a null key, which callers check with ASSERT_TRUE.
    const unsigned char *p = der.data();
    return Openssl::EvpPkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// With no md, the key's own scheme checks the signature directly over the given hash, as the GOST
// checks need. With md, PKCS#1 v1.5 padding and the digest are set, so OpenSSL also checks that
// the hash has that digest's length.
bool verifies(EVP_PKEY *key, const Bytes &signature, const Bytes &hash, const EVP_MD *md = nullptr)
{
    Openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0)
        return false;
    if (md != nullptr && (EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0
                          || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0))
        return false;
    const int result = EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), hash.data(), hash.size());
    // A failed verify leaves entries on OpenSSL's per-thread error queue; clearing them keeps them
    // from showing up in later OpenSSL calls of the test.
    ERR_clear_error();
    // Only 1 counts as verified; 0 (bad signature) and negative results (errors) both give false.
    return result == 1;
}

Bytes softwareDigest(int nid, const Bytes &data)
{
    // The buffer is sized for the largest digest and then shrunk to the real length, for example
    // 32 bytes for a 256-bit digest or 64 for a 512-bit one.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_get_digestbynid(nid), nullptr), 1);
    out.resize(length);
    return out;
}

// One row per GOST key type: algorithm and size go to generate, keyNid is the type OpenSSL must
// see in the key's DER, and digestNid hashes messages in software.
struct GostKind {
    int algorithm;  // PublicKeyAlgorithm
    int size;       // signature size in bits
    int keyNid;
    int digestNid;
    // Hash length in bytes; signatures and public-key values are twice this long.
    size_t hashSize;
};

const GostKind kGostKinds[] = {
    {1, 512, NID_id_GostR3410_2001, NID_id_GostR3411_94, 32},
    {2, 512, NID_id_GostR3410_2012_256, NID_id_GostR3411_2012_256, 32},
    {4, 1024, NID_id_GostR3410_2012_512, NID_id_GostR3411_2012_512, 64},
};

class CoreRawTest : public LoggedInCoreTest {
protected:
    Openssl::EvpPkeyPtr publicKeyOf(const std::string &keyId)
    {
        return publicKeyFromDer(a().getPublicKeyValueInDer(device0(), keyId));
    }

    // A software copy of a token RSA key's public part.
    Openssl::EvpPkeyPtr rsaPublicKeyOf(const std::string &keyId)
    {
        unsigned char *der = nullptr;
        // i2d_PUBKEY allocates the DER buffer because der starts as null. The lambda's result, the
        // DER length or a negative error, becomes length.
        const int length = withKey(keyId, [&](PrivateKeyBase *key) { return i2d_PUBKEY(key->getEvpPkey(), &der); });
        EXPECT_GT(length, 0);
        // owner takes the allocated buffer so that it is released when the function returns, after
        // it has been copied into Bytes.
        Openssl::MemoryPtr owner(der);
        return publicKeyFromDer(Bytes(der, der + length));
    }

    std::string sign(const std::string &keyId, const Bytes &hash,
                     boost::optional<Pkcs11DeviceBase::HashType> type = boost::none)
    {
        // Passes the hash as hex with no flags and returns the signature as hex text.
        return a().rawSign(device0(), keyId, hex(hash), type, FlagsMap());
    }

    // A registry anew over the facade, instance a logged in, until the
    // returned guard ends: the registry goes before the facade it uses, also
    // when a check throws.
    auto registryOver(const Libp11Wrapper *facade)
    {
        restartRegistry(facade);
        a().login(device0(), kUserPin);
        // The caller must keep the guard in a named variable, as the tests do with release, or the
        // registry would be reset at once. The facade is a local declared before that variable, so
        // it outlives the reset.
        return qz::scopeGuard::detail::ScopeExit([this] {
            a_.reset();
            b_.reset();
            registry_.reset();
        });
    }

    // A journal key that has signed once: the journal is not empty.
    std::string signedJournalKey()
    {
        // Algorithm 2 with 32-byte hashes, matching the second row of kGostKinds.
        const std::string journalKey = generate(2, 512, std::string("A"), {{"journal", true}});
        sign(journalKey, randomBytes(32));
        return journalKey;
    }
};

TEST_F(CoreRawTest, GostSignaturesVerifyInSoftware)
{
    for (const GostKind &kind : kGostKinds) {
        const std::string keyId = generate(kind.algorithm, kind.size, std::string("A"));
        Openssl::EvpPkeyPtr pub = publicKeyOf(keyId);
        ASSERT_TRUE(pub) << kind.keyNid;
        // The DER must carry the same key type as the row, or the later checks would test the
        // wrong algorithm.
        ASSERT_EQ(EVP_PKEY_id(pub.get()), kind.keyNid);
        const Bytes hash = randomBytes(kind.hashSize);
        const Bytes signature = fromHex(sign(keyId, hash));
        // The signature is 64 bytes for the 256-bit kinds and 128 bytes for the 512-bit one.
        EXPECT_EQ(signature.size(), 2 * kind.hashSize) << kind.keyNid;
        EXPECT_TRUE(verifies(pub.get(), signature, hash)) << kind.keyNid;
        Bytes other = hash;
        // Flipping one bit of the hash must make the check fail, which shows verifies does not
        // accept any input.
        other[0] ^= 1;
        EXPECT_FALSE(verifies(pub.get(), signature, other)) << kind.keyNid;

        // The hash type that belongs to the key may be given.
        const auto type = static_cast<Pkcs11DeviceBase::HashType>(kind.algorithm);
        EXPECT_TRUE(verifies(pub.get(), fromHex(sign(keyId, hash, type)), hash)) << kind.keyNid;

        // The message hashed on the token, in software and in hardware.
        const std::string message = "raw signature of a message";
        // With computeHash the message goes in as plain text, not hex, and the token hashes it.
        // Both modes must sign the digest that OpenSSL computes.
        const Bytes digest = softwareDigest(kind.digestNid, Bytes(message.begin(), message.end()));
        for (bool hardware : {false, true}) {
            const std::string s = a().rawSign(device0(), keyId, message, boost::none,
                                              {{"computeHash", true}, {"useHardwareHash", hardware}});
            EXPECT_TRUE(verifies(pub.get(), fromHex(s), digest)) << kind.keyNid << " hardware " << hardware;
        }
    }
}

TEST_F(CoreRawTest, RawSignArgumentErrors)
{
    const std::string key256 = generate(2, 512, std::string("A"));
    const std::string key512 = generate(4, 1024, std::string("A"));
    // A 64-byte signature gives 191 characters: 64 pairs of hex digits and 63 colons between them.
    EXPECT_EQ(sign(key256, randomBytes(32)).size(), 191u);
    static const struct {
        const std::string *key;
        size_t hashSize;
        int type;  // 0: none
        const char *what;
    } rows[] = {
        {&key256, 32, 1, "another key's hash type"},
        {&key256, 32, 4, "another key's hash type"},
        {&key256, 32, 32, "an RSA hash type"},
        {&key512, 32, 0, "a hash of the wrong size"},
        {&key256, 64, 0, "a hash of the wrong size"},
        {&key256, 31, 2, "a hash of the wrong size"},
    };
    for (const auto &row : rows) {
        // A type of 0 in a row stands for giving no hash type at all.
        const auto type = row.type != 0 ? boost::optional<Pkcs11DeviceBase::HashType>(
                                              static_cast<Pkcs11DeviceBase::HashType>(row.type))
                                        : boost::none;
        // Each row must be refused with code 2, whether the hash type belongs to another key, is
        // an RSA type, or does not match the hash length (for example 31 bytes with type 2).
        EXPECT_EQ(codeOf([&] { sign(*row.key, randomBytes(row.hashSize), type); }), 2) << row.what;
    }
    // An empty hash, an empty key id and text that is not hex are each refused with code 2.
    EXPECT_EQ(codeOf([&] { a().rawSign(device0(), key256, "", boost::none, FlagsMap()); }), 2);
    EXPECT_EQ(codeOf([&] { a().rawSign(device0(), "", "00", boost::none, FlagsMap()); }), 2);
    EXPECT_EQ(codeOf([&] { a().rawSign(device0(), key256, "0g", boost::none, FlagsMap()); }), 2);
    // The same call through b, which this test never logs in, answers 19 instead.
    EXPECT_EQ(codeOf([&] { b().rawSign(device0(), key256, hex(randomBytes(32)), boost::none, FlagsMap()); }), 19);
}

TEST_F(CoreRawTest, RsaSignatureOnlyOverAHashOfTheDigestsLength)
{
    const std::string keyId = generate(8, 2048, boost::none);
    Openssl::EvpPkeyPtr pub = rsaPublicKeyOf(keyId);
    ASSERT_TRUE(pub);
    const auto sha256 = boost::optional<Pkcs11DeviceBase::HashType>(Pkcs11DeviceBase::HASH_TYPE_SHA256);
    const Bytes hash = randomBytes(32);
    const Bytes signature = fromHex(sign(keyId, hash, sha256));
    // A 2048-bit key gives 256-byte signatures.
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_TRUE(verifies(pub.get(), signature, hash, EVP_sha256()));

    // The token would sign any length; OpenSSL rejects such signatures.
    clearCalls_();
    // SHA-256 requires a 32-byte hash; every other length, empty included, is refused. The zero
    // C_Sign count shows the refusal happens before the token is called.
    for (size_t size : {20u, 64u, 0u, 31u, 33u})
        EXPECT_EQ(codeOf([&] { sign(keyId, randomBytes(size), sha256); }), 2) << size;
    EXPECT_EQ(codeOf([&] { sign(keyId, randomBytes(16), Pkcs11DeviceBase::HASH_TYPE_SHA1); }), 2);
    EXPECT_EQ(countCallsStartingWith("C_Sign"), 0u);

    for (auto type : {Pkcs11DeviceBase::HASH_TYPE_MD5, Pkcs11DeviceBase::HASH_TYPE_SHA1,
                      Pkcs11DeviceBase::HASH_TYPE_SHA512}) {
        const EVP_MD *md = EVP_get_digestbynid(opensslHashAlgorithm(EVP_PKEY_RSA, type));
        // The hash length comes from the digest itself: 16 bytes for MD5, 20 for SHA-1 and 64 for
        // SHA-512.
        const Bytes h = randomBytes(static_cast<size_t>(EVP_MD_size(md)));
        EXPECT_TRUE(verifies(pub.get(), fromHex(sign(keyId, h, type)), h, md)) << type;
    }
    // An RSA raw signature needs a hash type; omitting it, or giving a GOST type, is refused with
    // 2, while computeHash is refused with 29.
    EXPECT_EQ(codeOf([&] { sign(keyId, hash); }), 2);
    EXPECT_EQ(codeOf([&] { sign(keyId, hash, Pkcs11DeviceBase::HASH_TYPE_GOST3411_94); }), 2);
    EXPECT_EQ(codeOf([&] {
                  a().rawSign(device0(), keyId, "text", sha256, {{"computeHash", true}});
              }),
              29);
}

TEST_F(CoreRawTest, DeriveEqualsTheEnginesSoftwareAgreement)
{
    const Bytes ukm = {0x1d, 0x80, 0x60, 0x3c, 0x85, 0x44, 0xc7, 0x27};
    for (const GostKind &kind : kGostKinds) {
        const std::string keyId = generate(kind.algorithm, kind.size, std::string("A"));
        Openssl::EvpPkeyPtr tokenPublic = publicKeyOf(keyId);
        ASSERT_TRUE(tokenPublic);

        // The other side: a software key on the same parameter set.
        Openssl::EvpPkeyCtxPtr gen(EVP_PKEY_CTX_new_id(kind.keyNid, nullptr));
        ASSERT_TRUE(gen);
        ASSERT_EQ(EVP_PKEY_keygen_init(gen.get()), 1);
        ASSERT_GT(EVP_PKEY_CTX_ctrl_str(gen.get(), "paramset", "A"), 0);
        EVP_PKEY *raw = nullptr;
        ASSERT_EQ(EVP_PKEY_keygen(gen.get(), &raw), 1);
        Openssl::EvpPkeyPtr peer(raw);

        const EC_KEY *ec = static_cast<const EC_KEY *>(EVP_PKEY_get0(peer.get()));
        Openssl::BignumPtr x(BN_new()), y(BN_new());
        ASSERT_EQ(EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x.get(),
                                                  y.get(), nullptr),
                  1);
        // The token takes the peer's public value as x and then y, each little-endian and
        // zero-padded to hashSize bytes, for example 32 + 32 = 64 bytes for the 256-bit kinds.
        const int half = static_cast<int>(kind.hashSize);
        Bytes peerValue(2 * kind.hashSize);
        BN_bn2lebinpad(x.get(), peerValue.data(), half);
        BN_bn2lebinpad(y.get(), peerValue.data() + half, half);
        const Bytes onToken = fromHex(a().derive(device0(), keyId, hex(peerValue), hex(ukm)));
        // The agreed key is 32 bytes for every kind.
        ASSERT_EQ(onToken.size(), 32u);

        // The software side derives with the peer's private key and the token's public key. The
        // UKM is passed through the IV control, which takes a non-const pointer, hence the
        // const_cast.
        Openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(peer.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), tokenPublic.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, EVP_PKEY_OP_DERIVE, EVP_PKEY_CTRL_SET_IV, 8,
                                    const_cast<unsigned char *>(ukm.data())),
                  1);
        size_t length = 0;
        // The first call only reports the output length; the second writes the key, and the vector
        // is then cut to the length actually written.
        ASSERT_GT(EVP_PKEY_derive(ctx.get(), nullptr, &length), 0);
        Bytes inSoftware(length);
        ASSERT_GT(EVP_PKEY_derive(ctx.get(), inSoftware.data(), &length), 0);
        inSoftware.resize(length);
        EXPECT_EQ(onToken, inSoftware) << kind.keyNid;

        // Size and UKM errors.
        EXPECT_EQ(codeOf([&] { a().derive(device0(), keyId, hex(peerValue), hex(Bytes(7, 1))); }), 2);
        EXPECT_EQ(codeOf([&] { a().derive(device0(), keyId, hex(peerValue), hex(Bytes(8, 0))); }), 2);
        // 96 bytes is neither 64 nor 128, so it fits no kind's public value; the empty peer value
        // is refused as well.
        EXPECT_EQ(codeOf([&] { a().derive(device0(), keyId, hex(Bytes(96, 1)), hex(ukm)); }), 2);
        EXPECT_EQ(codeOf([&] { a().derive(device0(), keyId, "", hex(ukm)); }), 2);
    }
}

TEST_F(CoreRawTest, DeriveRefusedForJournalConfirmationAndRsaKeys)
{
    const Bytes ukm = {1, 2, 3, 4, 5, 6, 7, 8};
    // The peer value is random and need not be a point on the curve, since all three keys are
    // refused with 29 regardless.
    const std::string peer = hex(randomBytes(64));
    for (const char *flag : {"journal", "needConfirm"}) {
        const std::string keyId = generate(2, 512, std::string("A"), {{flag, true}});
        EXPECT_EQ(codeOf([&] { a().derive(device0(), keyId, peer, hex(ukm)); }), 29) << flag;
    }
    const std::string rsa = generate(8, 1024, boost::none);
    EXPECT_EQ(codeOf([&] { a().derive(device0(), rsa, peer, hex(ukm)); }), 29);
}

TEST_F(CoreRawTest, DigestKnownAnswersWithoutLogin)
{
    // RFC 6986 section 10: the examples' messages are printed as numbers,
    // most significant byte first (the byte strings are their reverses);
    // the hash values as the byte strings that the token and rhash give.
    const Bytes m1 = reversed(fromHex(
        "32:31:30:39:38:37:36:35:34:33:32:31:30:39:38:37:36:35:34:33:32:31:30:39:38:37:36:35:34:33:32:31"
        ":30:39:38:37:36:35:34:33:32:31:30:39:38:37:36:35:34:33:32:31:30:39:38:37:36:35:34:33:32:31:30"));
    const Bytes m2 = reversed(fromHex(
        "fb:e2:e5:f0:ee:e3:c8:20:fb:ea:fa:eb:ef:20:ff:fb:f0:e1:e0:f0:f5:20:e0:ed:20:e8:ec:e0:eb:e5:f0:f2"
        ":f1:20:ff:f0:ee:ec:20:f1:20:fa:f2:fe:e5:e2:20:2c:e8:f6:f3:ed:e2:20:e8:e6:ee:e1:e8:f0:f2:d1:20:2c"
        ":e8:f0:f2:e5:e2:20:e5:d1"));
    static const struct {
        const Bytes *message;
        unsigned long type;
        const char *hash;
    } rows[] = {
        {&m1, 2, "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500"},
        {&m1, 4,
         "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa"
         "00ad30f8767b3a82384c6574f024c311e2a481332b08ef7f41797891c1646f48"},
        {&m2, 2, "9dd2fe4e90409e5da87f53976d7405b0c0cac628fc669a741d50063c557e8f50"},
        {&m2, 4,
         "1e88e62226bfca6f9994f1f2d51569e0daf8475a3b0fe61a5300eee46d961376"
         "035fe83549ada2b8620fcd7c496ce5b33f0cb9dddc2b6460143b03dabac9fb28"},
    };
    for (const auto &row : rows) {
        std::string expected;
        // Builds the expected text as colon-separated pairs of hex digits, the form digest
        // returns: "9d151e..." becomes "9d:15:1e...".
        for (size_t i = 0; row.hash[i] != '\0'; i += 2)
            expected += std::string(expected.empty() ? "" : ":") + row.hash[i] + row.hash[i + 1];
        const std::string data(row.message->begin(), row.message->end());
        for (bool hardware : {false, true}) {
            // The call log is cleared on every pass, so the counts below cover one digest call
            // each.
            clearCalls_();
            EXPECT_EQ(b().digest(device0(), row.type, data, {{"useHardwareHash", hardware}}), expected)
                << row.type << " hardware " << hardware;
            // Both go to the token: "software" asks it to hash with the
            // hash's parameters given, as the token library does.
            EXPECT_EQ(countCalls("C_DigestInit"), 1u) << row.type << " hardware " << hardware;
            EXPECT_EQ(countCalls("C_DigestFinal"), 1u) << row.type << " hardware " << hardware;
        }
    }
    const std::string base64 = "MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEy";
    // With the base64 flag the text is decoded before hashing; the test expects it to give the
    // same digest as m1's bytes.
    EXPECT_EQ(b().digest(device0(), 2, base64, {{"base64", true}}),
              b().digest(device0(), 2, std::string(m1.begin(), m1.end()), FlagsMap()));
    // Hash types 32 and 3 are refused with 2, as is empty data; text that is not valid base64
    // answers 32.
    EXPECT_EQ(codeOf([&] { b().digest(device0(), 32, "abc", FlagsMap()); }), 2);
    EXPECT_EQ(codeOf([&] { b().digest(device0(), 3, "abc", FlagsMap()); }), 2);
    EXPECT_EQ(codeOf([&] { b().digest(device0(), 2, "", FlagsMap()); }), 2);
    EXPECT_EQ(codeOf([&] { b().digest(device0(), 2, "!!!!", {{"base64", true}}); }), 32);
}

TEST_F(CoreRawTest, PublicKeyValueIsTheKeyInsideItsDerForm)
{
    for (const GostKind &kind : kGostKinds) {
        const std::string keyId = generate(kind.algorithm, kind.size, std::string("A"));
        const Bytes value = fromHex(a().getPublicKeyValue(device0(), keyId, FlagsMap()));
        const Bytes der = a().getPublicKeyValueInDer(device0(), keyId);
        // The value is x and y, each hashSize bytes long.
        ASSERT_EQ(value.size(), 2 * kind.hashSize);
        ASSERT_GT(der.size(), value.size());
        // The SubjectPublicKeyInfo ends with the OCTET STRING of x then y.
        EXPECT_TRUE(std::equal(value.begin(), value.end(), der.end() - static_cast<long>(value.size())))
            << kind.keyNid;
        // The DER form must also parse in OpenSSL as the row's key type.
        Openssl::EvpPkeyPtr pub = publicKeyFromDer(der);
        ASSERT_TRUE(pub);
        EXPECT_EQ(EVP_PKEY_id(pub.get()), kind.keyNid);
    }
    const std::string rsa = generate(8, 1024, boost::none);
    // Both forms of an RSA key's value are refused with 29; an empty key id gets 2.
    EXPECT_EQ(codeOf([&] { a().getPublicKeyValue(device0(), rsa, FlagsMap()); }), 29);
    EXPECT_EQ(codeOf([&] { a().getPublicKeyValueInDer(device0(), rsa); }), 29);
    EXPECT_EQ(codeOf([&] { a().getPublicKeyValue(device0(), "", FlagsMap()); }), 2);
}

#ifdef PKI_CORE_WITH_CERTTOOL
TEST_F(CoreRawTest, CerttoolReadsThePublicKeyInDer)
{
    const std::string keyId = generate(4, 1024, std::string("A"));
    const Bytes der = a().getPublicKeyValueInDer(device0(), keyId);
    const std::string path = dir_ + "/public.der";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(der.data()),
                                               static_cast<std::streamsize>(der.size()));
    // stderr is sent into the pipe so that certtool's error messages appear in the failure output.
    const std::string command = "certtool --pubkey-info --inder --infile " + path + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
        output += buffer;
    // pclose returns the command's exit status, which must be 0.
    EXPECT_EQ(pclose(pipe), 0) << output;
    EXPECT_NE(output.find("GOST R 34.10-2012-512"), std::string::npos) << output;
    EXPECT_NE(output.find("TC26-512-A"), std::string::npos) << output;
}
#endif

TEST_F(CoreRawTest, JournalIsSignedByTheJournalKey)
{
    const std::string journalKey = generate(2, 512, std::string("A"), {{"journal", true}});
    clearCalls_();
    // Reading a journal that is still empty gives an empty signature and makes no C_Sign call.
    const Journal empty = a().journal(device0(), journalKey);
    EXPECT_TRUE(empty.journal.empty());
    EXPECT_TRUE(empty.signature.empty());
    EXPECT_EQ(countCallsStartingWith("C_Sign"), 0u);

    const Bytes hash = randomBytes(32);
    sign(journalKey, hash);
    const Journal first = a().journal(device0(), journalKey);
    ASSERT_FALSE(first.journal.empty());
    // The record holds the signed hash.
    EXPECT_NE(std::search(first.journal.begin(), first.journal.end(), hash.begin(), hash.end()),
              first.journal.end());
    Openssl::EvpPkeyPtr pub = publicKeyOf(journalKey);
    // The 256-bit journal key signs the GOST 2012-256 digest of the journal bytes.
    EXPECT_TRUE(verifies(pub.get(), first.signature, softwareDigest(NID_id_GostR3411_2012_256, first.journal)));
    // Reading the journal signed it with the journal key: one more record.
    const Journal second = a().journal(device0(), journalKey);
    EXPECT_GT(second.journal.size(), first.journal.size());

    // A 512-bit key on parameter set B signs the journal with the 512-bit digest instead.
    const std::string wide = generate(4, 1024, std::string("B"));
    const Journal byWide = a().journal(device0(), wide);
    EXPECT_TRUE(verifies(publicKeyOf(wide).get(), byWide.signature,
                         softwareDigest(NID_id_GostR3411_2012_512, byWide.journal)));

    const std::string rsa = generate(8, 1024, boost::none);
    EXPECT_EQ(codeOf([&] { a().journal(device0(), rsa); }), 29);
    EXPECT_EQ(codeOf([&] { a().journal(device0(), ""); }), 2);
}

TEST_F(CoreRawTest, JournalHasTheLengthOfTheSecondRead)
{
    // The journal shrinks between the two reads (another process formatted
    // the token or the oldest records were dropped): no stale tail.
    struct ShrinkingJournal : Libp11Implementation {
        // Only the length query (null buffer) reports 16 bytes more than the real length. The test
        // passes only if the device keeps the length from the second, real read, so the journal
        // ends with the signed hash and has no 16-byte tail.
        int get_journal(PKCS11_slot_st *slot, unsigned char *buffer, unsigned long *length) const override
        {
            const int result = Libp11Implementation::get_journal(slot, buffer, length);
            if (buffer == nullptr && result == 0)
                *length += 16;
            return result;
        }
    } facade;
    restartRegistry(&facade);
    a().login(device0(), kUserPin);
    const std::string journalKey = generate(2, 512, std::string("A"), {{"journal", true}});
    const Bytes hash = randomBytes(32);
    sign(journalKey, hash);
    const Journal journal = a().journal(device0(), journalKey);
    ASSERT_GE(journal.journal.size(), hash.size());
    // The record of the signature ends with the signed hash.
    EXPECT_TRUE(std::equal(hash.begin(), hash.end(), journal.journal.end() - static_cast<long>(hash.size())));
    EXPECT_TRUE(verifies(publicKeyOf(journalKey).get(), journal.signature,
                         softwareDigest(NID_id_GostR3411_2012_256, journal.journal)));
    // The registry is reset before the local facade goes out of scope, because the registry uses
    // the facade.
    a_.reset();
    b_.reset();
    registry_.reset();
}

TEST_F(CoreRawTest, JournalThatGrowsBetweenItsTwoReadsIsReadWhole)
{
    // Another program signs with the journal key between the length query
    // and the read: the journal no longer fits the buffer, and the device
    // reads it again at its new length.
    struct GrowingJournal : Libp11Implementation {
        // grow runs once, during the length query, and is then cleared so later reads do not sign
        // again. It is mutable because get_journal is const.
        int get_journal(PKCS11_slot_st *slot, unsigned char *buffer, unsigned long *length) const override
        {
            const int result = Libp11Implementation::get_journal(slot, buffer, length);
            if (buffer == nullptr && result == 0 && grow) {
                grow();
                grow = nullptr;
            }
            return result;
        }
        mutable std::function<void()> grow;
    } facade;
    const auto release = registryOver(&facade);
    const std::string journalKey = signedJournalKey();
    const Bytes late = randomBytes(32);
    facade.grow = [&] {
        // A separate session on the module signs through PKCS#11 directly; it finds the key by the
        // bytes of its hex id.
        pkitest::OwnSession other(module_);
        const std::vector<CK_OBJECT_HANDLE> keys = other.keys(CKO_PRIVATE_KEY, fromHex(journalKey));
        ASSERT_EQ(keys.size(), 1u);
        ASSERT_EQ(other.sign(keys[0], CKM_GOSTR3410, late), CKR_OK);
    };
    const Journal journal = a().journal(device0(), journalKey);
    // An empty grow means it ran, so the journal did grow between the two reads.
    EXPECT_FALSE(facade.grow);  // the journal did grow in between
    ASSERT_GE(journal.journal.size(), late.size());
    // The last record is the other program's signature.
    EXPECT_TRUE(std::equal(late.begin(), late.end(), journal.journal.end() - static_cast<long>(late.size())));
    EXPECT_TRUE(verifies(publicKeyOf(journalKey).get(), journal.signature,
                         softwareDigest(NID_id_GostR3411_2012_256, journal.journal)));
}

TEST_F(CoreRawTest, JournalOfAModuleThatNeverSettlesFailsInsteadOfHanging)
{
    // Every read answers that the journal has outgrown the buffer.
    struct RestlessJournal : Libp11Implementation {
        int get_journal(PKCS11_slot_st *slot, unsigned char *buffer, unsigned long *length) const override
        {
            ++reads;
            // The capacity is saved first because the base call overwrites *length.
            const unsigned long capacity = *length;
            const int result = Libp11Implementation::get_journal(slot, buffer, length);
            // Length queries and failures pass through unchanged; every successful real read
            // claims one byte more than the buffer holds and fails.
            if (buffer == nullptr || result != 0)
                return result;
            *length = capacity + 1;
            return -1;
        }
        mutable int reads = 0;
    } facade;
    const auto release = registryOver(&facade);
    const std::string journalKey = signedJournalKey();
    // The read must give up with code 1: more than two calls (the length query plus at least two
    // reads) but fewer than 100.
    EXPECT_EQ(codeOf([&] { a().journal(device0(), journalKey); }), 1);
    EXPECT_GT(facade.reads, 2);
    EXPECT_LT(facade.reads, 100);
}

}  // namespace
