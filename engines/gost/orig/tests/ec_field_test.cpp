// The curve field arithmetic against OpenSSL's numbers: the special primes
// (2^256 - 617, 2^512 - 569) with their folded reduction and Montgomery form
// for other moduli, on values at the carry edges (limbs all ones, p - 1,
// just below 2^W) and random ones; with 32-bit limbs in the 32-bit build.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <openssl/bn.h>

#include "gost_ec_fe.h"

namespace {

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Wraps the BIGNUM that BN_hex2bn allocates, so that BN_free runs when the handle goes out of
// scope.
Bn hexBn(const std::string &hex)
{
    BIGNUM *b = nullptr;
    BN_hex2bn(&b, hex.c_str());
    return Bn(b, BN_free);
}

// name labels failure messages and, through the generator below, the test names; hex is the
// modulus as BN_hex2bn reads it.
struct Modulus {
    const char *name;
    const char *hex;
};

// Each entry runs both tests below once.
const Modulus kModuli[] = {
    // CryptoPro-A and TC26-512-A fields: special primes.
    {"2^256-617", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97"},
    {"2^512-569", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
                  "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7"},
    // The RFC test curve's p and CryptoPro-A's group order: Montgomery form.
    {"test p", "8000000000000000000000000000000000000000000000000000000000000431"},
    {"CryptoPro-A q", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893"},
};

// Lets googletest print a parameter by its name instead of dumping its bytes.
void PrintTo(const Modulus &m, std::ostream *os)
{
    *os << m.name;
}

class FieldArithmetic : public ::testing::TestWithParam<Modulus> {};

TEST_P(FieldArithmetic, AgreesWithBignumArithmetic)
{
    // fe_field_init receives the modulus and a zero BIGNUM as its second argument.
    Bn p = hexBn(GetParam().hex), zero(BN_new(), BN_free);
    BN_zero(zero.get());
    fe_field f;
    ASSERT_TRUE(fe_field_init(&f, p.get(), zero.get()));
    BN_CTX *ctx = BN_CTX_new();

    // Edge values: 0, 1, 2, p - 1, p - 2, (p - 1) / 2, 2^(W/2), every limb
    // all ones below p, then random values.
    std::vector<Bn> values;
    // Takes ownership of v, so every value is freed with the vector.
    auto add = [&](BIGNUM *v) { values.emplace_back(v, BN_free); };
    for (unsigned long w : {0ul, 1ul, 2ul})
        add(BN_new()), BN_set_word(values.back().get(), w);
    for (unsigned long w : {1ul, 2ul})
        add(BN_dup(p.get())), BN_sub_word(values.back().get(), w);
    // For odd p, shifting right by one gives (p - 1) / 2.
    add(BN_dup(p.get())), BN_rshift1(values.back().get(), values.back().get());
    // One bit at half the modulus width, e.g. 2^128 for a 256-bit p.
    add(BN_new()), BN_set_bit(values.back().get(), BN_num_bits(p.get()) / 2);
    // 2^(bits - 1) - 1: every bit below the top one set, e.g. 2^255 - 1 for 2^256 - 617, which
    // fills the lower limbs with ones.
    add(BN_new()), BN_set_bit(values.back().get(), BN_num_bits(p.get()) - 1),
        BN_sub_word(values.back().get(), 1);
    // Random values drawn from [0, p), giving 32 values in all and 1024 ordered pairs for the
    // inner loop.
    for (int i = 0; i < 24; i++)
        add(BN_new()), BN_rand_range(values.back().get(), p.get());

    Bn expect(BN_new(), BN_free), got(BN_new(), BN_free);
    for (const Bn &a : values) {
        fe fa, fb, fr;
        ASSERT_TRUE(fe_from_bn(&f, fa, a.get()));
        ASSERT_TRUE(fe_to_bn(&f, got.get(), fa));
        EXPECT_EQ(BN_cmp(got.get(), a.get()), 0) << GetParam().name << " round trip";
        // Zero has no inverse; BN_mod_inverse would fail on it.
        if (!BN_is_zero(a.get())) {
            // Fermat's and the binary inversion.
            fe_inv(&f, fr, fa);
            ASSERT_TRUE(BN_mod_inverse(expect.get(), a.get(), p.get(), ctx));
            ASSERT_TRUE(fe_to_bn(&f, got.get(), fr));
            EXPECT_EQ(BN_cmp(got.get(), expect.get()), 0) << GetParam().name << " inverse";
            fe plain, inv;
            // fe_inv_public gets the value after fe_from_mont, and its result goes back through
            // fe_reduce_to_mont, so fe_to_bn reads it in the same form as fr.
            fe_from_mont(&f, plain, fa);
            ASSERT_TRUE(fe_inv_public(&f, inv, plain));
            fe_reduce_to_mont(&f, inv, inv);
            ASSERT_TRUE(fe_to_bn(&f, got.get(), inv));
            EXPECT_EQ(BN_cmp(got.get(), expect.get()), 0) << GetParam().name << " public inverse";
        }
        // Every ordered pair is checked, including a == b and operands at the carry edges on both
        // sides.
        for (const Bn &b : values) {
            ASSERT_TRUE(fe_from_bn(&f, fb, b.get()));
            fe_mul(&f, fr, fa, fb);
            BN_mod_mul(expect.get(), a.get(), b.get(), p.get(), ctx);
            ASSERT_TRUE(fe_to_bn(&f, got.get(), fr));
            EXPECT_EQ(BN_cmp(got.get(), expect.get()), 0) << GetParam().name << " mul";
            fe_add(&f, fr, fa, fb);
            BN_mod_add(expect.get(), a.get(), b.get(), p.get(), ctx);
            ASSERT_TRUE(fe_to_bn(&f, got.get(), fr));
            EXPECT_EQ(BN_cmp(got.get(), expect.get()), 0) << GetParam().name << " add";
            fe_sub(&f, fr, fa, fb);
            BN_mod_sub(expect.get(), a.get(), b.get(), p.get(), ctx);
            ASSERT_TRUE(fe_to_bn(&f, got.get(), fr));
            EXPECT_EQ(BN_cmp(got.get(), expect.get()), 0) << GetParam().name << " sub";
        }
        fe_sqr(&f, fr, fa);
        BN_mod_sqr(expect.get(), a.get(), p.get(), ctx);
        ASSERT_TRUE(fe_to_bn(&f, got.get(), fr));
        EXPECT_EQ(BN_cmp(got.get(), expect.get()), 0) << GetParam().name << " sqr";
    }
    BN_CTX_free(ctx);
}

// A plain number up to 2^W - 1 (a hash, an x coordinate) reduces into the field.
TEST_P(FieldArithmetic, ReducesNumbersBelowTwoToTheWidth)
{
    Bn p = hexBn(GetParam().hex), zero(BN_new(), BN_free);
    BN_zero(zero.get());
    fe_field f;
    ASSERT_TRUE(fe_field_init(&f, p.get(), zero.get()));
    BN_CTX *ctx = BN_CTX_new();
    // The field's full width in bytes: its limb count times the limb size.
    const int bytes = f.n * static_cast<int>(sizeof(fe_limb));
    // Case 0 is all 0xff bytes, i.e. 2^W - 1, the largest input; cases 1..15 are random bytes from
    // rand().
    for (int i = 0; i < 16; i++) {
        std::vector<unsigned char> buf(static_cast<size_t>(bytes), 0xff);
        if (i > 0)
            for (auto &c : buf)
                c = static_cast<unsigned char>(rand());
        fe plain, m;
        // The buffer is read little-endian, the same order BN_lebin2bn uses for the reference
        // value.
        fe_from_bytes(&f, plain, buf.data());
        fe_reduce_to_mont(&f, m, plain);
        Bn v(BN_lebin2bn(buf.data(), bytes, nullptr), BN_free), expect(BN_new(), BN_free),
            got(BN_new(), BN_free);
        // BN_nnmod gives the non-negative residue that the field value must equal.
        BN_nnmod(expect.get(), v.get(), p.get(), ctx);
        ASSERT_TRUE(fe_to_bn(&f, got.get(), m));
        EXPECT_EQ(BN_cmp(got.get(), expect.get()), 0) << GetParam().name << " case " << i;
    }
    BN_CTX_free(ctx);
}

// googletest allows only letters, digits and underscores in parameter names, so "2^256-617"
// becomes "2_256_617".
INSTANTIATE_TEST_SUITE_P(Moduli, FieldArithmetic, ::testing::ValuesIn(kModuli),
                         [](const ::testing::TestParamInfo<Modulus> &info) {
                             std::string n;
                             for (const char *c = info.param.name; *c; c++)
                                 n += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return n;
                         });

} // namespace
