/*
 * Field and point arithmetic for the GOST curves: products reduced by
 * folding for the special primes 2^W - c, Montgomery multiplication over
 * whole limbs (CIOS) for any other odd modulus, Jacobian doubling and
 * addition.
 */
#include <string.h>

#include <openssl/crypto.h>

#include "gost_ec_fe.h"

#define FE_INLINE static inline __attribute__((always_inline))
#define FE_NOINLINE static __attribute__((noinline))
/* The loops below run over a constant limb count: unroll them whole. */
#define FE_UNROLL _Pragma("GCC unroll 32")
#define FE_N256 (256 / FE_LIMB_BITS)
#define FE_N512 (512 / FE_LIMB_BITS)

enum { FE_KIND_MONT = 0, FE_KIND_SPECIAL = 1 };

/*
 * Each operation has one body, instantiated with the kind and the limb
 * count as constants so loops unroll: variant v = 2 kind + (n is 512 bits).
 */
#define FE_VARIANT(f) ((f)->kind * 2 + ((f)->n == FE_N512))
#define FE_V_KIND(v) ((v) >> 1)
#define FE_V_N(v) (((v) & 1) ? FE_N512 : FE_N256)

/*
 * Additions and subtractions with carry: the x86 carry intrinsics where
 * they exist (one adc/sbb each), else double limbs.
 */
#if defined(__x86_64__) && FE_LIMB_BITS == 64
#include <x86intrin.h>
FE_INLINE fe_limb addc(fe_limb a, fe_limb b, unsigned char *carry)
{
    unsigned long long s;

    *carry = _addcarry_u64(*carry, a, b, &s);
    return (fe_limb)s;
}

FE_INLINE fe_limb subb(fe_limb a, fe_limb b, unsigned char *borrow)
{
    unsigned long long d;

    *borrow = _subborrow_u64(*borrow, a, b, &d);
    return (fe_limb)d;
}
#elif (defined(__i386__) || defined(__x86_64__)) && FE_LIMB_BITS == 32
#include <x86intrin.h>
FE_INLINE fe_limb addc(fe_limb a, fe_limb b, unsigned char *carry)
{
    unsigned int s;

    *carry = _addcarry_u32(*carry, a, b, &s);
    return (fe_limb)s;
}

FE_INLINE fe_limb subb(fe_limb a, fe_limb b, unsigned char *borrow)
{
    unsigned int d;

    *borrow = _subborrow_u32(*borrow, a, b, &d);
    return (fe_limb)d;
}
#else
FE_INLINE fe_limb addc(fe_limb a, fe_limb b, unsigned char *carry)
{
    fe_dlimb s = (fe_dlimb)a + b + *carry;

    *carry = (unsigned char)(s >> FE_LIMB_BITS);
    return (fe_limb)s;
}

FE_INLINE fe_limb subb(fe_limb a, fe_limb b, unsigned char *borrow)
{
    fe_dlimb d = (fe_dlimb)a - b - *borrow;

    *borrow = (unsigned char)((d >> FE_LIMB_BITS) & 1);
    return (fe_limb)d;
}
#endif

/* r = t - p when that does not borrow, else t; t has n limbs plus carry. */
FE_INLINE void reduce_once(const fe_field *f, fe_limb *r, const fe_limb *t, fe_limb carry,
                           const int n)
{
    fe_limb u[FE_MAX_LIMBS];
    unsigned char borrow = 0;

    FE_UNROLL
    for (int i = 0; i < n; i++)
        u[i] = subb(t[i], f->p[i], &borrow);
    /* Keep t only when t < p, i.e. the subtraction borrowed and no carry. */
    fe_limb keep = (fe_limb)0 - ((fe_limb)borrow & (carry ^ 1));
    FE_UNROLL
    for (int i = 0; i < n; i++)
        r[i] = (t[i] & keep) | (u[i] & ~keep);
}

/*
 * u (n limbs, below 2^W) reduced below p = 2^W - c: u + c carries out of
 * W bits exactly when u >= p, and is then u - p; likewise when u is t + c
 * for a t that already carried (extra).
 */
FE_INLINE void special_final(const fe_field *f, fe_limb *r, const fe_limb *u, fe_limb extra,
                             const int n)
{
    fe_limb w[FE_MAX_LIMBS];
    unsigned char carry = 0;

    FE_UNROLL
    for (int i = 0; i < n; i++)
        w[i] = addc(u[i], i == 0 ? f->c : 0, &carry);
    fe_limb take = (fe_limb)0 - ((fe_limb)carry | extra);
    FE_UNROLL
    for (int i = 0; i < n; i++)
        r[i] = (w[i] & take) | (u[i] & ~take);
}

FE_INLINE void add_n(const fe_field *f, fe_limb *r, const fe_limb *a, const fe_limb *b,
                     const int kind, const int n)
{
    fe_limb t[FE_MAX_LIMBS];
    unsigned char carry = 0;

    FE_UNROLL
    for (int i = 0; i < n; i++)
        t[i] = addc(a[i], b[i], &carry);
    /*
     * a + b < 2p.  Montgomery: subtract p when that does not borrow.
     * Special: when the sum carried out of W bits, a + b - p is t + c
     * modulo 2^W; otherwise t < 2^W and the usual final step applies.
     */
    if (kind == FE_KIND_MONT)
        reduce_once(f, r, t, carry, n);
    else
        special_final(f, r, t, carry, n);
}

FE_INLINE void sub_n(const fe_field *f, fe_limb *r, const fe_limb *a, const fe_limb *b,
                     const int kind, const int n)
{
    unsigned char borrow = 0, carry = 0;

    FE_UNROLL
    for (int i = 0; i < n; i++)
        r[i] = subb(a[i], b[i], &borrow);
    fe_limb mask = (fe_limb)0 - borrow;
    if (kind == FE_KIND_SPECIAL) {
        /* a - b + 2^W borrowed: a - b + p is that minus c, never below 0. */
        FE_UNROLL
        for (int i = 0; i < n; i++)
            r[i] = subb(r[i], i == 0 ? (f->c & mask) : 0, &carry);
        return;
    }
    /* Add p back when a < b. */
    FE_UNROLL
    for (int i = 0; i < n; i++)
        r[i] = addc(r[i], f->p[i] & mask, &carry);
}

/* Montgomery product, coarsely integrated operand scanning. */
FE_INLINE void mont_mul_n(const fe_field *f, fe_limb *r, const fe_limb *a, const fe_limb *b,
                          const int n)
{
    fe_limb t[FE_MAX_LIMBS + 2];


    FE_UNROLL
    for (int i = 0; i < n + 2; i++)
        t[i] = 0;
    FE_UNROLL
    for (int i = 0; i < n; i++) {
        fe_limb c = 0;
        FE_UNROLL
        for (int j = 0; j < n; j++) {
            fe_dlimb s = (fe_dlimb)a[j] * b[i] + t[j] + c;
            t[j] = (fe_limb)s;
            c = (fe_limb)(s >> FE_LIMB_BITS);
        }
        fe_dlimb s = (fe_dlimb)t[n] + c;
        t[n] = (fe_limb)s;
        t[n + 1] = (fe_limb)(s >> FE_LIMB_BITS);

        fe_limb m = t[0] * f->n0;
        s = (fe_dlimb)m * f->p[0] + t[0];
        c = (fe_limb)(s >> FE_LIMB_BITS);
        FE_UNROLL
        for (int j = 1; j < n; j++) {
            s = (fe_dlimb)m * f->p[j] + t[j] + c;
            t[j - 1] = (fe_limb)s;
            c = (fe_limb)(s >> FE_LIMB_BITS);
        }
        s = (fe_dlimb)t[n] + c;
        t[n - 1] = (fe_limb)s;
        t[n] = t[n + 1] + (fe_limb)(s >> FE_LIMB_BITS);
    }
    reduce_once(f, r, t, t[n], n);
}

/*
 * A 2n-limb product t reduced modulo p = 2^W - c: 2^W = c (mod p), so the
 * upper half folds down times c, twice, then one final subtraction.  c is
 * below 2^(FE_LIMB_BITS/2 - 2), so each fold's carry stays within a limb.
 */
FE_INLINE void special_reduce(const fe_field *f, fe_limb *r, const fe_limb *t, const int n)
{
    const fe_limb c = f->c;
    fe_limb u[FE_MAX_LIMBS], lo[FE_MAX_LIMBS], hi[FE_MAX_LIMBS];
    unsigned char c1 = 0, c2 = 0, c3 = 0;

    FE_UNROLL
    for (int i = 0; i < n; i++) {
        fe_dlimb m = (fe_dlimb)t[n + i] * c;
        lo[i] = (fe_limb)m;
        hi[i] = (fe_limb)(m >> FE_LIMB_BITS);
    }
    u[0] = addc(t[0], lo[0], &c1);
    FE_UNROLL
    for (int i = 1; i < n; i++) {
        u[i] = addc(t[i], lo[i], &c1);
        u[i] = addc(u[i], hi[i - 1], &c2);
    }
    /* What is above 2^W is at most c: fold it once more. */
    fe_limb top = hi[n - 1] + c1 + c2;
    u[0] = addc(u[0], top * c, &c3);
    FE_UNROLL
    for (int i = 1; i < n; i++)
        u[i] = addc(u[i], 0, &c3);
    /* Past 2^W again: what is left is below c^2, so adding c cannot carry. */
    u[0] += ((fe_limb)0 - c3) & c;
    special_final(f, r, u, 0, n);
}

/*
 * Product scanning: column k of the product gathers a[i] b[k - i] in a
 * double limb plus an overflow limb, so each product costs one multiply and
 * three additions with carry.
 */
#define FE_ACC(acc, hi, prod)                                                              \
    do {                                                                                   \
        fe_dlimb p_ = (prod);                                                              \
        (acc) += p_;                                                                       \
        (hi) += (acc) < p_;                                                                \
    } while (0)
#define FE_COLUMN_OUT(t, k, acc, hi)                                                       \
    do {                                                                                   \
        (t)[k] = (fe_limb)(acc);                                                           \
        (acc) = ((acc) >> FE_LIMB_BITS) | ((fe_dlimb)(hi) << FE_LIMB_BITS);                \
        (hi) = 0;                                                                          \
    } while (0)

FE_INLINE void special_mul_n(const fe_field *f, fe_limb *r, const fe_limb *a, const fe_limb *b,
                             const int n)
{
    fe_limb t[2 * FE_MAX_LIMBS];
    fe_dlimb acc = 0;
    fe_limb hi = 0;


    FE_UNROLL
    for (int k = 0; k < 2 * n - 1; k++) {
        int lo = k < n ? 0 : k - n + 1, top = k < n ? k : n - 1;
        FE_UNROLL
        for (int i = lo; i <= top; i++)
            FE_ACC(acc, hi, (fe_dlimb)a[i] * b[k - i]);
        FE_COLUMN_OUT(t, k, acc, hi);
    }
    t[2 * n - 1] = (fe_limb)acc;
    special_reduce(f, r, t, n);
}

/* One non-inlined function per variant and operation. */
#define FE_OPS(name, kind, n)                                                              \
    FE_NOINLINE void add_##name(const fe_field *f, fe_limb *r, const fe_limb *a,            \
                                const fe_limb *b)                                          \
    { add_n(f, r, a, b, kind, n); }                                                        \
    FE_NOINLINE void sub_##name(const fe_field *f, fe_limb *r, const fe_limb *a,            \
                                const fe_limb *b)                                          \
    { sub_n(f, r, a, b, kind, n); }                                                        \
    FE_NOINLINE void mul_##name(const fe_field *f, fe_limb *r, const fe_limb *a,            \
                                const fe_limb *b)                                          \
    {                                                                                      \
        if (kind == FE_KIND_MONT)                                                          \
            mont_mul_n(f, r, a, b, n);                                                     \
        else                                                                               \
            special_mul_n(f, r, a, b, n);                                                  \
    }

FE_OPS(m256, FE_KIND_MONT, FE_N256)
FE_OPS(m512, FE_KIND_MONT, FE_N512)
FE_OPS(s256, FE_KIND_SPECIAL, FE_N256)
FE_OPS(s512, FE_KIND_SPECIAL, FE_N512)

#define FE_SWITCH(v, op, ...)                                                              \
    do {                                                                                   \
        switch (v) {                                                                       \
        case 0: op##_m256(__VA_ARGS__); break;                                             \
        case 1: op##_m512(__VA_ARGS__); break;                                             \
        case 2: op##_s256(__VA_ARGS__); break;                                             \
        default: op##_s512(__VA_ARGS__); break;                                            \
        }                                                                                  \
    } while (0)

/* Operations of variant v, for the bodies below (v a constant there). */
#define ADD(r, a, b) FE_SWITCH(v, add, f, r, a, b)
#define SUB(r, a, b) FE_SWITCH(v, sub, f, r, a, b)
#define MUL(r, a, b) FE_SWITCH(v, mul, f, r, a, b)
#define SQR(r, a) MUL(r, a, a)

/* Instantiates body(f, ..., v) for the field's variant. */
#define FE_DISPATCH(body, f, ...)                                                          \
    do {                                                                                   \
        switch (FE_VARIANT(f)) {                                                           \
        case 0: body(f, __VA_ARGS__, 0); break;                                            \
        case 1: body(f, __VA_ARGS__, 1); break;                                            \
        case 2: body(f, __VA_ARGS__, 2); break;                                            \
        default: body(f, __VA_ARGS__, 3); break;                                           \
        }                                                                                  \
    } while (0)

void fe_add(const fe_field *f, fe r, const fe a, const fe b)
{
    FE_SWITCH(FE_VARIANT(f), add, f, r, a, b);
}

void fe_sub(const fe_field *f, fe r, const fe a, const fe b)
{
    FE_SWITCH(FE_VARIANT(f), sub, f, r, a, b);
}

void fe_mul(const fe_field *f, fe r, const fe a, const fe b)
{
    FE_SWITCH(FE_VARIANT(f), mul, f, r, a, b);
}

void fe_sqr(const fe_field *f, fe r, const fe a)
{
    FE_SWITCH(FE_VARIANT(f), mul, f, r, a, a);
}

int fe_is_zero(const fe_field *f, const fe a)
{
    fe_limb acc = 0;

    for (int i = 0; i < f->n; i++)
        acc |= a[i];
    return acc == 0;
}

/* r = a^(2^k) */
#define SQR_TIMES(r, a, k)                                                                 \
    do {                                                                                   \
        SQR(r, a);                                                                         \
        for (int sq_ = 1; sq_ < (k); sq_++)                                                \
            SQR(r, r);                                                                     \
    } while (0)

/*
 * a^(p-2) for p = 2^W - c: the exponent is W - 16 ones above the 16 bits of
 * 2^16 - c - 2.  x[j] = a^(2^(2^j) - 1) doubles its run of ones with
 * 2^j squarings and one product; the runs make up the ones, then the low
 * bits go one by one.  About W squarings and 20 products.
 */
FE_INLINE void inv_special_body(const fe_field *f, fe_limb *r, const fe_limb *a, const int v)
{
    const int ones = FE_V_N(v) * FE_LIMB_BITS - 16;
    const unsigned low = (unsigned)(65536 - f->c - 2);
    fe x[10], acc;
    int top = 0;

    memcpy(x[0], a, sizeof(fe));
    while ((2 << top) <= ones) {
        SQR_TIMES(x[top + 1], x[top], 1 << top);
        MUL(x[top + 1], x[top + 1], x[top]);
        top++;
    }
    memcpy(acc, x[top], sizeof(fe));
    for (int j = top - 1; j >= 0; j--)
        if (ones & (1 << j)) {
            SQR_TIMES(acc, acc, 1 << j);
            MUL(acc, acc, x[j]);
        }
    for (int bit = 15; bit >= 0; bit--) {
        SQR(acc, acc);
        if (low >> bit & 1)
            MUL(acc, acc, a);
    }
    memcpy(r, acc, sizeof(fe));
    OPENSSL_cleanse(x, sizeof(x));
    OPENSSL_cleanse(acc, sizeof(acc));
}

/* a^(p-2): fixed 4-bit windows of the public exponent, from the top. */
FE_INLINE void inv_body(const fe_field *f, fe_limb *r, const fe_limb *a, const int v)
{
    const int n = FE_V_N(v);
    fe pow[16], acc;
    fe_limb e[FE_MAX_LIMBS], borrow = 2;

    if (FE_V_KIND(v) == FE_KIND_SPECIAL && f->c + 2 < 65536) {
        inv_special_body(f, r, a, v);
        return;
    }
    for (int i = 0; i < n; i++) {
        e[i] = f->p[i] - borrow;
        borrow = f->p[i] < borrow;
    }
    memcpy(pow[0], f->one, sizeof(fe));
    memcpy(pow[1], a, sizeof(fe));
    for (int i = 2; i < 16; i++)
        MUL(pow[i], pow[i - 1], a);
    memcpy(acc, f->one, sizeof(fe));
    for (int i = n * FE_LIMB_BITS / 4 - 1; i >= 0; i--) {
        unsigned w = (unsigned)(e[i * 4 / FE_LIMB_BITS] >> (i * 4 % FE_LIMB_BITS)) & 15;
        SQR(acc, acc);
        SQR(acc, acc);
        SQR(acc, acc);
        SQR(acc, acc);
        MUL(acc, acc, pow[w]);
    }
    memcpy(r, acc, sizeof(fe));
    OPENSSL_cleanse(pow, sizeof(pow));
    OPENSSL_cleanse(acc, sizeof(acc));
}

void fe_inv(const fe_field *f, fe r, const fe a)
{
    FE_DISPATCH(inv_body, f, r, a);
}

/* a / 2 modulo the odd p, a < p. */
static void half_mod(const fe_field *f, fe_limb *a)
{
    fe_limb odd = (fe_limb)0 - (a[0] & 1);
    unsigned char carry = 0;

    for (int i = 0; i < f->n; i++)
        a[i] = addc(a[i], f->p[i] & odd, &carry);
    for (int i = 0; i < f->n; i++)
        a[i] = (a[i] >> 1) | (i + 1 < f->n ? a[i + 1] << (FE_LIMB_BITS - 1) : (fe_limb)carry << (FE_LIMB_BITS - 1));
}

/* a < b, comparing from the top (variable time). */
static int less_vt(int n, const fe_limb *a, const fe_limb *b)
{
    for (int i = n - 1; i >= 0; i--)
        if (a[i] != b[i])
            return a[i] < b[i];
    return 0;
}

static int is_one(int n, const fe_limb *a)
{
    fe_limb acc = a[0] ^ 1;

    for (int i = 1; i < n; i++)
        acc |= a[i];
    return acc == 0;
}

int fe_inv_public(const fe_field *f, fe r, const fe a)
{
    fe u, v, x1 = {1}, x2 = {0};
    const int n = f->n;

    if (fe_is_zero(f, a))
        return 0;
    memcpy(u, a, sizeof(fe));
    memcpy(v, f->p, sizeof(fe));
    /* Binary extended Euclid: x1 a = u, x2 a = v (mod p) throughout. */
    while (!is_one(n, u) && !is_one(n, v)) {
        while ((u[0] & 1) == 0) {
            for (int i = 0; i < n; i++)
                u[i] = (u[i] >> 1) | (i + 1 < n ? u[i + 1] << (FE_LIMB_BITS - 1) : 0);
            half_mod(f, x1);
        }
        while ((v[0] & 1) == 0) {
            for (int i = 0; i < n; i++)
                v[i] = (v[i] >> 1) | (i + 1 < n ? v[i + 1] << (FE_LIMB_BITS - 1) : 0);
            half_mod(f, x2);
        }
        unsigned char borrow = 0;
        if (!less_vt(n, u, v)) {
            for (int i = 0; i < n; i++)
                u[i] = subb(u[i], v[i], &borrow);
            fe_sub(f, x1, x1, x2);
        } else {
            for (int i = 0; i < n; i++)
                v[i] = subb(v[i], u[i], &borrow);
            fe_sub(f, x2, x2, x1);
        }
    }
    memcpy(r, is_one(n, u) ? x1 : x2, sizeof(fe));
    return 1;
}

void fe_reduce_to_mont(const fe_field *f, fe r, const fe plain)
{
    fe_mul(f, r, plain, f->rr);
}

void fe_from_mont(const fe_field *f, fe r, const fe a)
{
    fe one = {1};

    fe_mul(f, r, a, one);
}

void fe_to_bytes(const fe_field *f, unsigned char *b, const fe plain)
{
    for (int i = 0; i < f->n; i++)
        for (size_t k = 0; k < sizeof(fe_limb); k++)
            b[i * sizeof(fe_limb) + k] = (unsigned char)(plain[i] >> (8 * k));
}

static int bn_to_limbs(const fe_field *f, fe r, const BIGNUM *v)
{
    unsigned char buf[FE_MAX_LIMBS * sizeof(fe_limb)];
    int len = f->n * (int)sizeof(fe_limb);

    if (BN_is_negative(v) || BN_bn2lebinpad(v, buf, len) != len)
        return 0;
    fe_from_bytes(f, r, buf);
    return 1;
}

void fe_from_bytes(const fe_field *f, fe r, const unsigned char *b)
{
    for (int i = 0; i < f->n; i++) {
        fe_limb v = 0;
        for (int k = (int)sizeof(fe_limb) - 1; k >= 0; k--)
            v = v << 8 | b[i * sizeof(fe_limb) + (size_t)k];
        r[i] = v;
    }
}

int fe_from_bn(const fe_field *f, fe r, const BIGNUM *v)
{
    fe t;

    if (!bn_to_limbs(f, t, v))
        return 0;
    fe_mul(f, r, t, f->rr);
    return 1;
}

int fe_to_bn(const fe_field *f, BIGNUM *r, const fe a)
{
    unsigned char buf[FE_MAX_LIMBS * sizeof(fe_limb)];
    fe t;

    fe_from_mont(f, t, a);
    fe_to_bytes(f, buf, t);
    return BN_lebin2bn(buf, f->n * (int)sizeof(fe_limb), r) != NULL;
}

int fe_field_init(fe_field *f, const BIGNUM *p, const BIGNUM *a)
{
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *r = BN_new();
    fe_limb inv = 1;
    int ok = 0;

    memset(f, 0, sizeof(*f));
    f->n = (BN_num_bits(p) + FE_LIMB_BITS - 1) / FE_LIMB_BITS;
    if (ctx == NULL || r == NULL || (f->n != FE_N256 && f->n != FE_N512) || !BN_is_odd(p)
            || !bn_to_limbs(f, f->p, p))
        goto end;
    /* p^-1 mod 2^FE_LIMB_BITS by Newton's iteration, then negated. */
    for (int i = 0; i < 7; i++)
        inv *= 2 - f->p[0] * inv;
    f->n0 = (fe_limb)0 - inv;
    /* A special prime: c = 2^W - p small enough for the folds. */
    if (!BN_set_bit(r, f->n * FE_LIMB_BITS) || !BN_sub(r, r, p))
        goto end;
    if (BN_num_bits(r) <= FE_LIMB_BITS / 2 - 2) {
        f->kind = FE_KIND_SPECIAL;
        f->c = (fe_limb)BN_get_word(r);
        f->rr[0] = 1;
        f->one[0] = 1;
    } else {
        f->kind = FE_KIND_MONT;
        /* R^2 mod p and R mod p. */
        BN_zero(r);
        if (!BN_set_bit(r, 2 * f->n * FE_LIMB_BITS) || !BN_mod(r, r, p, ctx)
                || !bn_to_limbs(f, f->rr, r))
            goto end;
        BN_zero(r);
        if (!BN_set_bit(r, f->n * FE_LIMB_BITS) || !BN_mod(r, r, p, ctx)
                || !bn_to_limbs(f, f->one, r))
            goto end;
    }
    if (!BN_mod(r, a, p, ctx) || !fe_from_bn(f, f->a, r))
        goto end;
    /* a = -3 allows a cheaper doubling. */
    if (!BN_add_word(r, 3))
        goto end;
    f->a_is_minus3 = BN_cmp(r, p) == 0;
    ok = 1;
 end:
    BN_free(r);
    BN_CTX_free(ctx);
    return ok;
}

/* dbl-2001-b, for a = -3. */
FE_INLINE void dbl_minus3_body(const fe_field *f, fe_point *r, const fe_point *p, const int v)
{
    fe delta, gamma, beta, alpha, t, u;

    SQR(delta, p->Z);
    SQR(gamma, p->Y);
    MUL(beta, p->X, gamma);
    SUB(t, p->X, delta);
    ADD(u, p->X, delta);
    MUL(alpha, t, u);
    ADD(t, alpha, alpha);
    ADD(alpha, alpha, t);         /* alpha = 3 (X - delta)(X + delta) */
    ADD(u, p->Y, p->Z);
    SQR(u, u);
    SUB(u, u, gamma);
    SUB(r->Z, u, delta);          /* Z3 = (Y + Z)^2 - gamma - delta */
    ADD(beta, beta, beta);
    ADD(beta, beta, beta);        /* 4 beta */
    SQR(t, alpha);
    SUB(t, t, beta);
    SUB(t, t, beta);              /* X3 = alpha^2 - 8 beta */
    SUB(beta, beta, t);
    MUL(u, alpha, beta);
    SQR(gamma, gamma);
    ADD(gamma, gamma, gamma);
    ADD(gamma, gamma, gamma);
    ADD(gamma, gamma, gamma);     /* 8 gamma^2 */
    SUB(r->Y, u, gamma);
    memcpy(r->X, t, sizeof(fe));
}

FE_INLINE void dbl_body(const fe_field *f, fe_point *r, const fe_point *p, const int v)
{
    fe xx, yy, yyyy, zz, s, m, t, u;

    if (f->a_is_minus3) {
        dbl_minus3_body(f, r, p, v);
        return;
    }

    /* dbl-2007-bl */
    SQR(xx, p->X);
    SQR(yy, p->Y);
    SQR(yyyy, yy);
    SQR(zz, p->Z);
    ADD(s, p->X, yy);
    SQR(s, s);
    SUB(s, s, xx);
    SUB(s, s, yyyy);
    ADD(s, s, s);                 /* S = 2((X+YY)^2 - XX - YYYY) */
    SQR(m, zz);
    MUL(m, m, f->a);
    ADD(m, m, xx);
    ADD(m, m, xx);
    ADD(m, m, xx);                /* M = 3 XX + a ZZ^2 */
    ADD(u, p->Y, p->Z);
    SQR(u, u);
    SUB(u, u, yy);
    SUB(r->Z, u, zz);             /* Z3 = (Y+Z)^2 - YY - ZZ */
    SQR(t, m);
    SUB(t, t, s);
    SUB(t, t, s);                 /* T = M^2 - 2S */
    SUB(u, s, t);
    MUL(u, m, u);
    ADD(yyyy, yyyy, yyyy);
    ADD(yyyy, yyyy, yyyy);
    ADD(yyyy, yyyy, yyyy);        /* 8 YYYY */
    SUB(r->Y, u, yyyy);
    memcpy(r->X, t, sizeof(fe));
}

void fe_point_dbl(const fe_field *f, fe_point *r, const fe_point *p)
{
    FE_DISPATCH(dbl_body, f, r, p);
}

FE_INLINE void add_body(const fe_field *f, fe_point *r, const fe_point *p, const fe_point *q,
                        const int v)
{
    fe z1z1, z2z2, u1, u2, s1, s2, h, i, j, rr, w, t;

    if (fe_is_zero(f, p->Z)) {
        *r = *q;
        return;
    }
    if (fe_is_zero(f, q->Z)) {
        *r = *p;
        return;
    }
    /* add-2007-bl */
    SQR(z1z1, p->Z);
    SQR(z2z2, q->Z);
    MUL(u1, p->X, z2z2);
    MUL(u2, q->X, z1z1);
    MUL(s1, p->Y, q->Z);
    MUL(s1, s1, z2z2);
    MUL(s2, q->Y, p->Z);
    MUL(s2, s2, z1z1);
    SUB(h, u2, u1);
    SUB(rr, s2, s1);
    if (fe_is_zero(f, h)) {
        if (fe_is_zero(f, rr)) {
            dbl_body(f, r, p, v);
        } else {
            memset(r, 0, sizeof(*r));
            memcpy(r->X, f->one, sizeof(fe));
            memcpy(r->Y, f->one, sizeof(fe));
        }
        return;
    }
    ADD(i, h, h);
    SQR(i, i);                 /* I = (2H)^2 */
    MUL(j, h, i);
    ADD(rr, rr, rr);              /* r = 2 (S2 - S1) */
    MUL(w, u1, i);
    ADD(t, p->Z, q->Z);
    SQR(t, t);
    SUB(t, t, z1z1);
    SUB(t, t, z2z2);
    MUL(r->Z, t, h);
    SQR(t, rr);
    SUB(t, t, j);
    SUB(t, t, w);
    SUB(t, t, w);                 /* X3 */
    SUB(w, w, t);
    MUL(w, rr, w);
    MUL(s1, s1, j);
    ADD(s1, s1, s1);
    SUB(r->Y, w, s1);
    memcpy(r->X, t, sizeof(fe));
}

void fe_point_add(const fe_field *f, fe_point *r, const fe_point *p, const fe_point *q)
{
    FE_DISPATCH(add_body, f, r, p, q);
}

FE_INLINE int madd_body(const fe_field *f, fe_point *r, const fe_point *p, const fe x,
                        const fe y, const int v)
{
    fe z1z1, u2, s2, h, hh, i, j, rr, w, t;
    int ok;

    /* add-2007-bl with Z2 = 1 (madd-2007-bl) */
    SQR(z1z1, p->Z);
    MUL(u2, x, z1z1);
    MUL(s2, y, p->Z);
    MUL(s2, s2, z1z1);
    SUB(h, u2, p->X);
    ok = !fe_is_zero(f, h) && !fe_is_zero(f, p->Z);
    SQR(hh, h);
    ADD(i, hh, hh);
    ADD(i, i, i);                 /* I = 4 HH */
    MUL(j, h, i);
    SUB(rr, s2, p->Y);
    ADD(rr, rr, rr);
    MUL(w, p->X, i);
    ADD(t, p->Z, h);
    SQR(t, t);
    SUB(t, t, z1z1);
    SUB(r->Z, t, hh);             /* Z3 = (Z1 + H)^2 - Z1Z1 - HH */
    SQR(t, rr);
    SUB(t, t, j);
    SUB(t, t, w);
    SUB(t, t, w);                 /* X3 */
    SUB(w, w, t);
    MUL(w, rr, w);
    MUL(j, p->Y, j);
    ADD(j, j, j);
    SUB(r->Y, w, j);
    memcpy(r->X, t, sizeof(fe));
    return ok;
}

int fe_point_madd(const fe_field *f, fe_point *r, const fe_point *p, const fe x, const fe y)
{
    int ok;

#define MADD_BODY(f, r, p, x, y, v) ok = madd_body(f, r, p, x, y, v)
    FE_DISPATCH(MADD_BODY, f, r, p, x, y);
#undef MADD_BODY
    return ok;
}
