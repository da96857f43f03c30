/*
 * Tests Base64::decode: line feeds anywhere in the text are accepted, while blanks, carriage
 * returns and stray characters make it throw Base64DecodeException with
 * ZV_PC_BASE64_DECODE_FAILED. Long text decodes whole, both as bytes and as a string, and no case
 * leaves an error on OpenSSL's queue.
 */
#include "pki/Base64.h"
#include "pki/Exception.h"

#include <openssl/err.h>

#include <gtest/gtest.h>

TEST(Base64, DecodesAfterRemovingLineFeeds)
{
    const struct {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"QUJD\nRA==", "ABCD"},
        {"QUJDRA==", "ABCD"},
        {"\n\n\n", ""},
        {"\nQU\nJDRA==\n", "ABCD"},
        {"AA==", std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        const std::vector<unsigned char> bytes = Base64::decode(c.text);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes) << c.text;
        // Checked after every case, successes included, so a decode that succeeds but leaves an
        // OpenSSL error queued still fails.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST(Base64, TextThatDecodesToNothingThrows)
{
    const char* cases[] = {
        "!!!!",
        "QUJD RA==",     // a blank: the text is not one Base64 line
        "QUJD\r\nRA==",  // carriage returns stay
        "QUJDRA==!!!!",
    };
    for (const char* text : cases) {
        try {
            Base64::decode(text);
            ADD_FAILURE() << "accepted \"" << text << "\"";
        } catch (const Base64DecodeException& e) {
            EXPECT_EQ(e.errorCode(), ZV_PC_BASE64_DECODE_FAILED);
        }
        // Nothing is left for a later OpensslException to report.
        EXPECT_EQ(ERR_peek_error(), 0u) << text;
    }
}

TEST(Base64, DecodesLongTextWhole)
{
    // 1400 characters, more than one 512-byte read.
    std::string text;
    std::string expected;
    // 350 groups of four characters give 1400 characters of text, and three bytes per group give
    // 1050 bytes.
    for (int i = 0; i < 350; ++i) {
        text += "QUJD";
        expected += "ABC";
    }
    const std::vector<unsigned char> bytes = Base64::decode(text);
    EXPECT_EQ(bytes.size(), 1050u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);

    EXPECT_EQ(Base64::decode<std::string>(text), expected);
}
