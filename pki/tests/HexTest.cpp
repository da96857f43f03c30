/*
 * Checks toHex and fromHex. toHex writes each byte as two lower-case digits and joins them with
 * colons. fromHex reads either case and throws BadParamsException, with the comment "Cant decode
 * hex string", for anything other than exact colon-separated pairs. Round trips over many lengths,
 * every byte value and several iterator kinds show that the two functions invert each other.
 */
#include "pki/Hex.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using Bytes = std::vector<unsigned char>;

TEST(Hex, ToHexWritesLowerCasePairsJoinedByColons)
{
    // For example, bytes 0x00, 0xab, 0x10 give "00:ab:10", and an empty range gives an empty
    // string.
    const struct {
        Bytes bytes;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{0x7f}, "7f"},
        {{0x00, 0xab, 0x10}, "00:ab:10"},
        {{0xff, 0x0f, 0xf0}, "ff:0f:f0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toHex(c.bytes.begin(), c.bytes.end()), c.text);
}

TEST(Hex, FromHexAcceptsEitherCase)
{
    const struct {
        std::string text;
        Bytes bytes;
    } cases[] = {
        {"", {}},
        {"0A:ff", {0x0a, 0xff}},
        {"7f", {0x7f}},
        {"00:Ab:10", {0x00, 0xab, 0x10}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fromHex(c.text), c.bytes) << c.text;
}

TEST(Hex, FromHexRefusesAnythingButExactPairs)
{
    // Every entry must be refused through BadParamsException; any other exception type escapes the
    // catch and fails the test.
    const char* cases[] = {
        "0a:ff:",  // trailing separator (length 6)
        "0a:f",    // half a pair (length 4)
        "0a-ff",   // wrong separator
        "zz",      // not hexadecimal
        "0a:fg",
        " a",      // a blank inside a pair
        "+a",      // a sign
        "-1",
        "0x",      // a prefix
        "0a:f ",   // last pair with a trailing blank
        "0a:f\n",  // last pair with a trailing line feed
        "a",
        ":",
        "0a::f",
    };
    for (const char* text : cases) {
        try {
            fromHex(text);
            ADD_FAILURE() << "accepted \"" << text << "\"";
        } catch (const BadParamsException& e) {
            const std::string* comment = boost::get_error_info<ErrorComment>(e);
            ASSERT_NE(comment, nullptr);
            EXPECT_EQ(*comment, "Cant decode hex string");
        }
    }
}

TEST(Hex, RoundTripForEveryLengthUpTo64)
{
    // The text for n bytes is n pairs plus n-1 colons, so 3n-1 characters: 1 byte gives 2, 20
    // bytes give 59.
    for (std::size_t n = 0; n <= 64; ++n) {
        Bytes bytes(n);
        for (std::size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<unsigned char>(i * 37 + n * 11 + 0xe5);
        const std::string text = toHex(bytes.begin(), bytes.end());
        EXPECT_EQ(text.size(), n == 0 ? 0 : 3 * n - 1);
        EXPECT_EQ(fromHex(text), bytes) << "length " << n;

        // The other iterator kinds give the same text.
        const Bytes& constBytes = bytes;
        // toHex accepts const iterators, raw pointers and const pointers, and must give the same
        // text from each.
        EXPECT_EQ(toHex(constBytes.cbegin(), constBytes.cend()), text);
        EXPECT_EQ(toHex(bytes.data(), bytes.data() + n), text);
        const unsigned char* constData = bytes.data();
        EXPECT_EQ(toHex(constData, constData + n), text);
    }
}

TEST(Hex, EveryByteValueRoundTrips)
{
    Bytes all(256);
    // Fills the bytes 0 to 255, so every value passes through both directions once.
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(fromHex(toHex(all.begin(), all.end())), all);
}

TEST(Hex, Sha1HandleIs59Characters)
{
    // Twenty bytes, the size of a SHA-1 digest, make 20 pairs and 19 colons.
    const Bytes handle(20, 0x5c);
    EXPECT_EQ(toHex(handle.begin(), handle.end()).size(), 59u);
}
