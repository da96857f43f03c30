// The engine module loaded through OpenSSL's dynamic engine and released
// again: its ciphers and digests leave OpenSSL's name table with it.
#include <gtest/gtest.h>

#include <openssl/engine.h>
#include <openssl/evp.h>

namespace {

TEST(DynamicEngine, NamesGoWithTheReleasedEngine)
{
    ENGINE *e = ENGINE_by_id("dynamic");
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(ENGINE_ctrl_cmd_string(e, "SO_PATH", ZVGOST_MODULE, 0), 1);
    ASSERT_EQ(ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0), 1);
    ASSERT_EQ(ENGINE_init(e), 1);
    const char *names[] = {"gost89", "gost89-cnt", "grasshopper-ecb", "md_gost12_256",
                           "md_gost94", "gost-mac"};
    for (const char *name : names)
        EXPECT_TRUE(EVP_get_cipherbyname(name) != nullptr || EVP_get_digestbyname(name) != nullptr)
            << name;
    ENGINE_finish(e);
    ENGINE_free(e);

    // Before, these found the freed methods.
    for (const char *name : names) {
        EXPECT_EQ(EVP_get_cipherbyname(name), nullptr) << name;
        EXPECT_EQ(EVP_get_digestbyname(name), nullptr) << name;
    }
}

} // namespace
