// GOST R 34.11-94: known answers (RFC 5831), streaming properties of the
// software digest, and black-box cross-checks against rhash and botan.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

#include <openssl/evp.h>

#include "gosthash.h"
#include "hex_bytes.h"

namespace {

// Copies the characters as bytes with no terminator, so each known-answer hash covers exactly the
// visible text.
Bytes textBytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// Builds n copies of one byte, such as the 1000000 'a' bytes of the longest known answer.
Bytes repeated(char c, size_t n)
{
    return Bytes(n, static_cast<uint8_t>(c));
}

// Hash with the plain functions and a given parameter set, in pieces of
// `chunk` bytes (0: one call).
std::string plainHash(const gost_subst_block *params, const Bytes &msg,
                      size_t chunk = 0)
{
    // Runs the plain functions in order: init with the parameter set, start, feed, finish,
    // release. With chunk 0 there is one hash_block call, even for an empty message. Otherwise the
    // last piece is min(chunk, remaining): 33 bytes in pieces of 7 go in as 7, 7, 7, 7, 5.
    gost94_hash_state h;
    EXPECT_EQ(1, init_gost_hash_ctx(&h, params));
    EXPECT_EQ(1, start_hash(&h));
    if (chunk == 0) {
        hash_block(&h, msg.data(), msg.size());
    } else {
        for (size_t off = 0; off < msg.size(); off += chunk)
            hash_block(&h, msg.data() + off, std::min(chunk, msg.size() - off));
    }
    uint8_t out[32];
    finish_hash(&h, out);
    // Releases what init set up; FinishLeavesTheStateUnchanged shows that afterwards the cipher
    // pointer is null.
    done_gost_hash_ctx(&h);
    return toHex(out, 32);
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Uses EXPECT rather than ASSERT, so a failed setup still returns a context and the callers go on
// to report their own mismatches.
MdCtx newCtx()
{
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_TRUE(ctx);
    EXPECT_NE(nullptr, soft_digest_gost94());
    EXPECT_EQ(1, EVP_DigestInit_ex(ctx.get(), soft_digest_gost94(), nullptr));
    return ctx;
}

// Every GOST R 34.11-94 digest is 32 bytes, so any other reported length is a failure in itself.
std::string finishHex(EVP_MD_CTX *ctx)
{
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EXPECT_EQ(1, EVP_DigestFinal_ex(ctx, out, &len));
    EXPECT_EQ(32u, len);
    return toHex(out, len);
}

std::string evpHash(const Bytes &msg)
{
    auto ctx = newCtx();
    EXPECT_EQ(1, EVP_DigestUpdate(ctx.get(), msg.data(), msg.size()));
    return finishHex(ctx.get());
}

// One known answer; the parameter flag picks the substitution set that plainHash is given.
struct Kat {
    const char *source;
    bool cryptoPro;     // CryptoPro parameters, else the test parameters
    Bytes message;
    const char *hash;   // result bytes in output order
};

// RFC 5831, section 7.3 (test parameters), and the CryptoPro-parameter
// examples published with it (the values rhash and botan also print).
const Kat kats[] = {
    {"RFC 5831 7.3.1", false, textBytes("This is message, length=32 bytes"),
     "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa"},
    {"RFC 5831 7.3.2", false,
     textBytes("Suppose the original message has length = 50 bytes"),
     "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208"},
    {"RFC 5831 7.3, empty", false, Bytes(),
     "ce85b99cc46752fffee35cab9a7b0278abb4c2d2055cff685af4912c49490f8d"},
    {"RFC 5831 7.3, \"a\"", false, textBytes("a"),
     "d42c539e367c66e9c88a801f6649349c21871b4344c6a573f849fdce62f314dd"},
    {"RFC 5831 7.3, \"abc\"", false, textBytes("abc"),
     "f3134348c44fb1b2a277729e2285ebb5cb5e0f29c975bc753b70497c06a4d51d"},
    {"RFC 5831 7.3, \"message digest\"", false, textBytes("message digest"),
     "ad4434ecb18f2c99b60cbe59ec3d2469582b65273f48de72db2fde16a4889a4d"},
    {"RFC 5831 7.3, 128 x U", false, repeated('U', 128),
     "53a3a3ed25180cef0c1d85a074273e551c25660a87062a52d926a9e8fe5733a4"},
    {"RFC 5831 7.3, 1000000 x a", false, repeated('a', 1000000),
     "5c00ccc2734cdd3332d3d4749576e3c1a7dbaf0e7ea74e9fa602413c90a129fa"},
    {"CryptoPro parameters, empty", true, Bytes(),
     "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0"},
    {"CryptoPro parameters, \"a\"", true, textBytes("a"),
     "e74c52dd282183bf37af0079c9f78055715a103f17e3133ceff1aacf2f403011"},
    {"CryptoPro parameters, \"abc\"", true, textBytes("abc"),
     "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"},
    {"CryptoPro parameters, \"message digest\"", true,
     textBytes("message digest"),
     "bc6041dd2aa401ebfa6e9886734174febdb4729aa972d60f549ac39b29721ba0"},
    {"CryptoPro parameters, 32-byte message", true,
     textBytes("This is message, length=32 bytes"),
     "2cefc2f7b7bdc514e18ea57fa74ff357e7fa17d652c75f69cb1be7893ede48eb"},
    {"CryptoPro parameters, 50-byte message", true,
     textBytes("Suppose the original message has length = 50 bytes"),
     "c3730c5cbccacf915ac292676f21e8bd4ef75331d9405e5f1a61dc3130a65011"},
};

// The plain functions are checked under both parameter sets. The EVP digest is checked only
// against the CryptoPro rows, because those are the answers it is expected to reproduce.
TEST(GostHash94, KnownAnswers)
{
    for (const auto &k : kats) {
        const gost_subst_block *params = k.cryptoPro
            ? &GostR3411_94_CryptoProParamSet : &GostR3411_94_TestParamSet;
        EXPECT_EQ(k.hash, plainHash(params, k.message)) << k.source;
        if (k.cryptoPro) {
            EXPECT_EQ(k.hash, evpHash(k.message)) << k.source << " (EVP)";
        }
    }
}

// Any split of the message gives the one-call hash: byte at a time, odd
// pieces that straddle the 32-byte blocks, exact blocks.
TEST(GostHash94, PiecesGiveTheOneCallHash)
{
    // The lengths sit around the 32-byte block: one short of it, exact, one over, and multiples.
    for (size_t len : {0u, 1u, 31u, 32u, 33u, 64u, 95u, 1000u}) {
        Bytes msg = patternBytes(len, static_cast<uint32_t>(len));
        std::string whole = plainHash(&GostR3411_94_CryptoProParamSet, msg);
        for (size_t chunk : {1u, 3u, 7u, 31u, 32u, 33u, 100u})
            EXPECT_EQ(whole, plainHash(&GostR3411_94_CryptoProParamSet, msg, chunk))
                << "length " << len << ", pieces of " << chunk;
    }
}

TEST(GostHash94, FinishLeavesTheStateUnchanged)
{
    gost94_hash_state h;
    ASSERT_EQ(1, init_gost_hash_ctx(&h, &GostR3411_94_CryptoProParamSet));
    start_hash(&h);
    Bytes msg = patternBytes(45, 7);
    hash_block(&h, msg.data(), msg.size());
    uint8_t first[32], second[32];
    // Two finishes in a row must agree, so finish_hash leaves the running state as it was.
    finish_hash(&h, first);
    finish_hash(&h, second);
    EXPECT_EQ(toHex(first, 32), toHex(second, 32));
    // More data after a finish continues the same message.
    hash_block(&h, msg.data(), msg.size());
    finish_hash(&h, second);
    Bytes twice = msg;
    twice.insert(twice.end(), msg.begin(), msg.end());
    EXPECT_EQ(plainHash(&GostR3411_94_CryptoProParamSet, twice), toHex(second, 32));
    done_gost_hash_ctx(&h);
    // After done_gost_hash_ctx the cipher is gone, and start_hash reports 0 instead of starting.
    EXPECT_EQ(nullptr, h.cipher);
    EXPECT_EQ(0, start_hash(&h)) << "a state without cipher cannot start";
}

// A copy taken mid-stream owns its own cipher: both go on independently,
// also after the original is freed.
TEST(GostHash94, CopyMidStream)
{
    Bytes msg = patternBytes(200, 3);
    auto a = newCtx();
    ASSERT_EQ(1, EVP_DigestUpdate(a.get(), msg.data(), 77));
    MdCtx b(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The copy is taken after 77 bytes: two full 32-byte blocks and 13 bytes still waiting in the
    // buffer. Both the buffer and the partial state must carry over.
    ASSERT_EQ(1, EVP_MD_CTX_copy_ex(b.get(), a.get()));
    ASSERT_EQ(1, EVP_DigestUpdate(a.get(), msg.data() + 77, msg.size() - 77));
    std::string fromA = finishHex(a.get());
    // Freeing the original before the copy continues shows that the copy does not rely on the
    // original's cipher.
    a.reset();
    ASSERT_EQ(1, EVP_DigestUpdate(b.get(), msg.data() + 77, msg.size() - 77));
    EXPECT_EQ(fromA, finishHex(b.get()));
    EXPECT_EQ(evpHash(msg), fromA);
}

TEST(GostHash94, DigestObject)
{
    const EVP_MD *md = soft_digest_gost94();
    ASSERT_NE(nullptr, md);
    // Repeated calls must return the same object.
    EXPECT_EQ(md, soft_digest_gost94()) << "made once";
    EXPECT_EQ(NID_id_GostR3411_94, EVP_MD_type(md));
    EXPECT_EQ(32, EVP_MD_size(md));
    EXPECT_EQ(32, EVP_MD_block_size(md));
}

// Runs `tool` over files of many lengths (0 bytes to 1 MiB) and compares
// each printed hash with ours.  A missing tool fails the test.
void crossCheck(const std::string &tool, const std::string &command)
{
    // command -v exits 0 only when the tool is on PATH. The ASSERT ends crossCheck before any
    // files are made.
    ASSERT_EQ(0, std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()))
        << tool << " is not installed: this cross-check needs it "
           "(Debian package " << tool << ", listed in scripts/install-deps.sh)";

    // mkdtemp replaces the XXXXXX in place, so dir then holds the real directory name.
    char dir[] = "/tmp/gosthash94_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::vector<size_t> lengths = {0, 1, 2, 31, 32, 33, 63, 64, 65, 255, 256,
                                   1000, 1023, 1024, 4097, 65536, 100003,
                                   1u << 20};
    // A fixed linear congruential sequence gives 12 extra lengths from 0 to 4999 that are the same
    // on every run.
    uint32_t x = 12345;
    for (int i = 0; i < 12; i++) {
        x = x * 1103515245u + 12345u;
        lengths.push_back(x % 5000);
    }
    std::vector<std::string> files, expected;
    for (size_t i = 0; i < lengths.size(); i++) {
        // The seed i+1 gives each file different content, even when two lengths happen to be
        // equal.
        Bytes data = patternBytes(lengths[i], static_cast<uint32_t>(i + 1));
        std::string path = std::string(dir) + "/m" + std::to_string(i);
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        // An empty message writes nothing. fopen has already created the file, so the 0-byte case
        // is still checked.
        if (!data.empty()) {
            ASSERT_EQ(data.size(), std::fwrite(data.data(), 1, data.size(), f));
        }
        std::fclose(f);
        files.push_back(path);
        expected.push_back(evpHash(data));
    }
    // All paths go into one command, so the output lines come back in argument order; the parse
    // loop matches them by index.
    std::string cmd = command;
    for (const auto &f : files)
        cmd += " " + f;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string output;
    char line[512];
    // A line longer than the buffer arrives in parts, but every part is appended, so output keeps
    // the full text.
    while (std::fgets(line, sizeof(line), p))
        output += line;
    // pclose returns the tool's exit status, so a tool that fails on any file fails here.
    EXPECT_EQ(0, pclose(p)) << cmd;

    std::istringstream lines(output);
    for (size_t i = 0; i < files.size(); i++) {
        std::string hash, name;
        // Each line is read as a hash token and then a name token. The paths contain no spaces, so
        // whitespace splitting is enough.
        ASSERT_TRUE(bool(lines >> hash >> name)) << tool << " gave too few lines";
        // Our hex is lowercase, as the known-answer strings show, so the tool's output is
        // lowercased before comparing.
        for (auto &ch : hash)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(expected[i], hash) << tool << ", length " << lengths[i];
        // Each file is removed once its line has been checked. rmdir then succeeds only if every
        // file was reached.
        std::remove(files[i].c_str());
    }
    rmdir(dir);
}

TEST(GostHash94, MatchesRhash)
{
    // The format string makes rhash print the CryptoPro-parameter hash, a space and the path for
    // each file, as the parser expects.
    crossCheck("rhash", "rhash --gost94-cryptopro -p '%{gost94-cryptopro} %p\\n'");
}

// botan's GOST-34.11 uses the CryptoPro parameters.
TEST(GostHash94, MatchesBotan)
{
    // botan prints one line per file, the hash first and then the name.
    crossCheck("botan", "botan hash --algo=GOST-34.11");
}

}  // namespace
