// GOST R 34.11-2012 (Streebog): known answers, streaming properties and a
// black-box cross-check against rhash.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

#include <openssl/evp.h>

#include "gosthash2012.h"
#include "hex_bytes.h"

namespace {

// Any bit count other than 256 selects the 512-bit digest.
const EVP_MD *digestFor(int bits)
{
    return bits == 256 ? soft_digest_gost2012_256() : soft_digest_gost2012_512();
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// A failed allocation or init is reported through EXPECT, so the test goes on and the caller gets
// the context as it is.
MdCtx newCtx(int bits)
{
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_TRUE(ctx);
    EXPECT_EQ(1, EVP_DigestInit_ex(ctx.get(), digestFor(bits), nullptr));
    return ctx;
}

// The buffer is sized for the largest digest EVP knows, then cut to the length Final reports: 32
// bytes for the 256-bit hash, 64 for the 512-bit one.
Bytes finish(EVP_MD_CTX *ctx)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EXPECT_EQ(1, EVP_DigestFinal_ex(ctx, out.data(), &len));
    out.resize(len);
    return out;
}

// Hashes msg through EVP in pieces of the given sizes (cycled; 0 = rest).
Bytes evpHash(int bits, const Bytes &msg, const std::vector<size_t> &pieces = {0})
{
    MdCtx ctx = newCtx(bits);
    size_t off = 0, k = 0;
    // Pieces are taken in turn; 0 or a piece longer than the rest takes the rest, so 10 bytes with
    // {3} go in as 3, 3, 3, 1. An empty message makes no update call at all, and Final runs on a
    // freshly initialised context.
    while (off < msg.size()) {
        size_t n = pieces[k++ % pieces.size()];
        if (n == 0 || n > msg.size() - off)
            n = msg.size() - off;
        EXPECT_EQ(1, EVP_DigestUpdate(ctx.get(), msg.data() + off, n));
        off += n;
    }
    return finish(ctx.get());
}

// Calls the hash functions directly, without EVP, so the known answers check the core and the EVP
// wrapper on their own.
Bytes directHash(int bits, const Bytes &msg)
{
    gost2012_hash_state st;
    init_gost2012_hash_ctx(&st, bits);
    gost2012_hash_block(&st, msg.data(), msg.size());
    Bytes out(bits / 8);
    gost2012_finish_hash(&st, out.data());
    // The test expects no buffered bytes in the state once the hash is finished.
    EXPECT_EQ(0, st.block_len);
    return out;
}

struct Kat {
    const char *source;
    int bits;
    // fromHexReversed turns these into the byte string that is hashed or compared.
    const char *message; // as the RFC prints it (big-endian number)
    const char *digest;  // likewise
};

// 126 hex digits, which is 63 bytes: one byte short of a 64-byte block.
const char M1[] =
    "32313039383736353433323130393837363534333231303938373635343332"
    "313039383736353433323130393837363534333231303938373635343332313"
    "0";
const char M2[] =
    "fbe2e5f0eee3c820fbeafaebef20fffbf0e1e0f0f520e0ed20e8ece0ebe5f0f2"
    "f120fff0eeec20f120faf2fee5e2202ce8f6f3ede220e8e6eee1e8f0f2d1202c"
    "e8f0f2e5e220e5d1";

const Kat kats[] = {
    {"RFC 6986 section 10.1 (M1), 512 bits", 512, M1,
     "486f64c1917879417fef082b3381a4e211c324f074654c38823a7b76f830ad00"
     "fa1fbae42b1285c0352f227524bc9ab16254288dd6863dccd5b9f54a1ad0541b"},
    {"RFC 6986 section 10.1 (M1), 256 bits", 256, M1,
     "00557be5e584fd52a449b16b0251d05d27f94ab76cbaa6da890b59d8ef1e159d"},
    {"RFC 6986 section 10.2 (M2), 512 bits", 512, M2,
     "28fbc9bada033b1460642bdcddb90c3fb3e56c497ccd0f62b8a2ad4935e85f03"
     "7613966de4ee00531ae60f3b5a47f8dae06915d5f2f194996fcabf2622e6881e"},
    {"RFC 6986 section 10.2 (M2), 256 bits", 256, M2,
     "508f7e553c06501d749a66fc28c6cac0b005746d97537fa85d9e40904efed29d"},
};

TEST(Streebog, KnownAnswersRfc6986)
{
    for (const Kat &k : kats) {
        SCOPED_TRACE(k.source);
        Bytes msg = fromHexReversed(k.message);
        Bytes want = fromHexReversed(k.digest);
        EXPECT_EQ(toHex(want), toHex(directHash(k.bits, msg)));
        EXPECT_EQ(toHex(want), toHex(evpHash(k.bits, msg)));
        // {1} feeds the message one byte at a time, so buffering across block edges is exercised.
        EXPECT_EQ(toHex(want), toHex(evpHash(k.bits, msg, {1})));
    }
    // M1 is the ASCII text "0123...012" of 63 bytes.
    Bytes m1 = fromHexReversed(M1);
    // Decoding the reversed hex as text confirms the byte order that fromHexReversed gives.
    EXPECT_EQ(std::string("012345678901234567890123456789012345678901234567890123456789012"),
              std::string(m1.begin(), m1.end()));
}

TEST(Streebog, PiecesOfAnySizeGiveTheOneCallResult)
{
    // Lengths around the 64-byte block; pieces straddle block edges.
    const size_t lengths[] = {0, 1, 63, 64, 65, 127, 128, 129, 200, 1000};
    // Splits are cycled over the whole message, so {13, 64, 1} puts piece edges off the 64-byte
    // block edges all the way through.
    const std::vector<std::vector<size_t>> splits = {
        {1}, {7}, {63}, {64}, {65}, {13, 64, 1}, {3, 128, 61}};
    for (int bits : {256, 512}) {
        for (size_t len : lengths) {
            // Seeding with the length gives each length its own contents.
            Bytes msg = patternBytes(len, static_cast<uint32_t>(len));
            std::string whole = toHex(evpHash(bits, msg));
            EXPECT_EQ(whole, toHex(directHash(bits, msg)));
            for (const auto &s : splits)
                EXPECT_EQ(whole, toHex(evpHash(bits, msg, s)))
                    << bits << " bits, length " << len << ", first piece " << s[0];
        }
    }
}

TEST(Streebog, CopyMidStreamContinuesIndependently)
{
    for (int bits : {256, 512}) {
        Bytes a = patternBytes(150, 1), b = patternBytes(77, 2);
        // Cuts at 0, inside the first block, exactly one block and inside the second block.
        for (size_t cut : {size_t(0), size_t(10), size_t(64), size_t(100)}) {
            MdCtx ctx = newCtx(bits);
            ASSERT_EQ(1, EVP_DigestUpdate(ctx.get(), a.data(), cut));
            MdCtx copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
            // The copy is taken after `cut` bytes of a. The original then gets the rest of a and
            // must equal the hash of a. The copy gets b and must equal the hash of a's first `cut`
            // bytes followed by b. This shows the two states share nothing.
            ASSERT_EQ(1, EVP_MD_CTX_copy_ex(copy.get(), ctx.get()));
            ASSERT_EQ(1, EVP_DigestUpdate(ctx.get(), a.data() + cut, a.size() - cut));
            ASSERT_EQ(1, EVP_DigestUpdate(copy.get(), b.data(), b.size()));

            Bytes ab(a.begin(), a.begin() + static_cast<long>(cut));
            ab.insert(ab.end(), b.begin(), b.end());
            EXPECT_EQ(toHex(evpHash(bits, a)), toHex(finish(ctx.get()))) << cut;
            EXPECT_EQ(toHex(evpHash(bits, ab)), toHex(finish(copy.get()))) << cut;
        }
    }
}

TEST(Streebog, DigestObjectsAndMicalg)
{
    ASSERT_NE(nullptr, soft_digest_gost2012_256());
    ASSERT_NE(nullptr, soft_digest_gost2012_512());
    EXPECT_EQ(982, EVP_MD_type(soft_digest_gost2012_256()));
    EXPECT_EQ(983, EVP_MD_type(soft_digest_gost2012_512()));
    EXPECT_EQ(32, EVP_MD_size(soft_digest_gost2012_256()));
    EXPECT_EQ(64, EVP_MD_size(soft_digest_gost2012_512()));
    EXPECT_EQ(64, EVP_MD_block_size(soft_digest_gost2012_512()));
    EXPECT_EQ(soft_digest_gost2012_256(), soft_digest_gost2012_256());

    MdCtx ctx = newCtx(512);
    char *name = nullptr;
    // MICALG hands back an allocated name, which the caller frees with OPENSSL_free.
    ASSERT_EQ(1, EVP_MD_CTX_ctrl(ctx.get(), EVP_MD_CTRL_MICALG, 0, &name));
    EXPECT_STREQ("gostr3411-2012-512", name);
    OPENSSL_free(name);

    // Freed and made again on the next request.
    soft_digests_gost2012_free();
    ctx.reset();
    ASSERT_NE(nullptr, soft_digest_gost2012_512());
    EXPECT_EQ(toHex(directHash(512, Bytes())), toHex(evpHash(512, Bytes())));
}

TEST(Streebog, Hash256IsNotATruncationOf512)
{
    for (size_t len : {size_t(0), size_t(64), size_t(100)}) {
        Bytes msg = patternBytes(len, 9);
        Bytes h512 = directHash(512, msg);
        // Neither the upper nor the lower 32 bytes of the 512-bit hash may equal the 256-bit hash.
        EXPECT_NE(toHex(Bytes(h512.begin() + 32, h512.end())), toHex(directHash(256, msg)));
        EXPECT_NE(toHex(Bytes(h512.begin(), h512.begin() + 32)), toHex(directHash(256, msg)));
    }
}

// rhash prints the result bytes in output order (unlike the RFC, which prints
// them as one big-endian number).
TEST(Streebog, MatchesRhashOnRandomInputs)
{
    // std::system returns 0 only when the shell finds rhash. Otherwise the ASSERT ends the test
    // with the message below.
    ASSERT_EQ(0, std::system("command -v rhash >/dev/null 2>&1"))
        << "rhash is not installed: this cross-check needs the rhash command "
           "(Debian package rhash, listed in scripts/install-deps.sh)";

    // mkdtemp replaces the X's in place and creates the directory.
    char dir[] = "/tmp/streebog_rhash_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::vector<size_t> lengths = {0, 1, 2, 31, 32, 33, 55, 56, 63, 64, 65,
                                   127, 128, 129, 511, 512, 513, 4095, 4096,
                                   65537, 1 << 20};
    for (uint32_t i = 0; i < 20; i++)
        lengths.push_back(patternBytes(4, 100 + i)[0] * 1031u % (1u << 20));

    // Every file is appended in order, and the format prints one line per file. So line i of the
    // output belongs to inputs[i].
    std::string cmd = "rhash --printf='%{gost12-256} %{gost12-512}\\n'";
    std::vector<Bytes> inputs;
    for (size_t i = 0; i < lengths.size(); i++) {
        inputs.push_back(patternBytes(lengths[i], 1000 + static_cast<uint32_t>(i)));
        std::string path = std::string(dir) + "/m" + std::to_string(i);
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        // An empty input skips fwrite, so nothing is read from its data pointer, and 0 bytes are
        // counted as written.
        size_t written = inputs.back().empty()
            ? 0 : std::fwrite(inputs.back().data(), 1, inputs.back().size(), f);
        std::fclose(f);
        ASSERT_EQ(inputs.back().size(), written);
        cmd += " " + path;
    }

    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string output;
    char buf[512];
    while (std::fgets(buf, sizeof(buf), p) != nullptr)
        output += buf;
    // pclose returns rhash's exit status, which must be 0.
    EXPECT_EQ(0, pclose(p));
    // Files are removed before the comparisons, whose ASSERT can return early from the test.
    for (size_t i = 0; i < inputs.size(); i++)
        unlink((std::string(dir) + "/m" + std::to_string(i)).c_str());
    rmdir(dir);

    std::istringstream lines(output);
    for (size_t i = 0; i < inputs.size(); i++) {
        std::string h256, h512;
        // Reads two whitespace-separated hex strings per file; stopping early means rhash printed
        // fewer lines than there are files.
        ASSERT_TRUE(bool(lines >> h256 >> h512)) << "rhash gave too few lines";
        // The 256-bit hash is fed in 1000-byte pieces and the 512-bit hash in one call, so both
        // paths meet rhash.
        EXPECT_EQ(h256, toHex(evpHash(256, inputs[i], {1000})))
            << "length " << lengths[i];
        EXPECT_EQ(h512, toHex(evpHash(512, inputs[i])))
            << "length " << lengths[i];
    }
}

} // namespace
