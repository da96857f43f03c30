// GOST 28147-89 MAC through OpenSSL's digest-sign interface.
#include <cstring>

#include "test_util.h"

using namespace zvtest;

namespace {

const unsigned char kKey[32] = {
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10,
    0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20};
// sizeof includes the terminating NUL, so 33 bytes are MACed on both paths: the 32 characters and
// the NUL.
const unsigned char kMsg[] = "a message of more than one block";

// A MAC key of a MAC key type made from kKey through the text controls.
Pkey macKey(int nid, const char *size = nullptr)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(nid, nullptr));
    EVP_PKEY *key = nullptr;
    std::string hex;
    // Builds the 64-character hex form of kKey. Each snprintf writes two digits into the
    // three-byte buffer, whose third byte holds the NUL.
    for (unsigned char b : kKey) {
        char buf[3];
        snprintf(buf, sizeof(buf), "%02x", b);
        hex += buf;
    }
    // Sets the key through the "hexkey" text control, and the MAC size through "size" only when
    // one is given. Any failing step returns an empty Pkey.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0
            || EVP_PKEY_CTX_ctrl_str(ctx.get(), "hexkey", hex.c_str()) <= 0
            || (size != nullptr && EVP_PKEY_CTX_ctrl_str(ctx.get(), "size", size) <= 0)
            || EVP_PKEY_keygen(ctx.get(), &key) <= 0)
        return Pkey();
    return Pkey(key);
}

Bytes macViaSign(EVP_PKEY *key)
{
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    size_t len = 0;
    Bytes out;
    // No digest is passed, so signing uses the key's own MAC. The first Final, with a null buffer,
    // reports the MAC length, and a failing second Final empties the result. The context is freed
    // on every path.
    if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) == 1
            && EVP_DigestSignUpdate(md, kMsg, sizeof(kMsg)) == 1
            && EVP_DigestSignFinal(md, nullptr, &len) == 1) {
        out.resize(len);
        if (EVP_DigestSignFinal(md, out.data(), &len) != 1)
            out.clear();
    }
    EVP_MD_CTX_free(md);
    return out;
}

Bytes macViaDigest(const char *name, int macLen)
{
    const EVP_MD *mdType = EVP_get_digestbyname(name);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    // Eight bytes hold the largest MAC size used here. Only the first macLen bytes are kept, so
    // the result has the same length as the MAC from the sign path.
    unsigned char out[8];
    unsigned int len = 0;
    Bytes result;
    // Loads kKey directly into the MAC digest and sets the MAC length, then hashes the same
    // message as macViaSign.
    if (EVP_DigestInit_ex(md, mdType, nullptr) == 1
            && EVP_MD_CTX_ctrl(md, GOST_MD_CTRL_SET_KEY, 32, const_cast<unsigned char *>(kKey)) == 1
            && EVP_MD_CTX_ctrl(md, GOST_MD_CTRL_MAC_LEN, macLen, nullptr) == 1
            && EVP_DigestUpdate(md, kMsg, sizeof(kMsg)) == 1 && EVP_DigestFinal_ex(md, out, &len) == 1)
        result.assign(out, out + macLen);
    EVP_MD_CTX_free(md);
    return result;
}

TEST(GostMac, DigestSignComputesTheMacDigest)
{
    // Without a "size" control the MAC is 4 bytes. Setting "size" to 8 or 6 must give that many
    // bytes. Each row's MAC must equal the one from the MAC digest itself.
    static const struct {
        int nid;
        const char *digest;
        const char *size;
        size_t expectLen;
    } rows[] = {
        {NID_id_Gost28147_89_MAC, "gost-mac", nullptr, 4},
        {NID_id_Gost28147_89_MAC, "gost-mac", "8", 8},
        {NID_gost_mac_12, "gost-mac-12", nullptr, 4},
        {NID_gost_mac_12, "gost-mac-12", "6", 6},
    };
    for (const auto &row : rows) {
        Pkey key = macKey(row.nid, row.size);
        ASSERT_TRUE(key) << row.digest;
        Bytes mac = macViaSign(key.get());
        ASSERT_EQ(mac.size(), row.expectLen) << row.digest;
        EXPECT_EQ(mac, macViaDigest(row.digest, static_cast<int>(row.expectLen))) << row.digest;
    }
}

TEST(GostMac, TextControlsRefuseBadValues)
{
    // Each bad control value paired with the reason it must leave. "9" and "0" are sizes out of
    // range, and "4x" has a non-digit. "too short" and 31 hex bytes are keys of the wrong length.
    // A signature parameter set name is refused for MAC parameters.
    static const struct {
        const char *name;
        const char *value;
        int reason;
    } rows[] = {
        {"size", "9", GOST_R_INVALID_MAC_SIZE},
        {"size", "0", GOST_R_INVALID_MAC_SIZE},
        {"size", "4x", GOST_R_INVALID_MAC_SIZE},
        {"key", "too short", GOST_R_INVALID_MAC_KEY_LENGTH},
        // 31 bytes
        {"hexkey", "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", GOST_R_INVALID_MAC_KEY_LENGTH},
        {"paramset", "id-GostR3410-2001-CryptoPro-A-ParamSet", GOST_R_INVALID_MAC_PARAMS},
    };
    for (const auto &row : rows) {
        // Each row gets a fresh context, so an earlier refusal cannot change the later ones.
        PkeyCtx ctx(EVP_PKEY_CTX_new_id(NID_id_Gost28147_89_MAC, nullptr));
        ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
        ERR_clear_error();
        EXPECT_LE(EVP_PKEY_CTX_ctrl_str(ctx.get(), row.name, row.value), 0) << row.name << " " << row.value;
        EXPECT_EQ(lastError().second, row.reason) << row.name << " " << row.value;
    }
}

TEST(GostMac, KeyGenerationNeedsAKey)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(NID_gost_mac_12, nullptr));
    EVP_PKEY *key = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    ERR_clear_error();
    // Key generation with no key set must fail, leave the output pointer null, and report
    // GOST_R_MAC_KEY_NOT_SET.
    EXPECT_LE(EVP_PKEY_keygen(ctx.get(), &key), 0);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(lastError().second, GOST_R_MAC_KEY_NOT_SET);
}

} // namespace
