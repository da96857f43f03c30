/*
 * Multiplication of a curve's generator by a secret scalar: a fixed-base
 * method with one table of odd multiples per 5-bit window, built once per
 * curve.  The scalar is recoded into odd signed digits, so every window adds
 * one table point: the sequence of operations and the table entries read do
 * not depend on the scalar.
 */
#include <stdint.h>
#include <string.h>

#include <openssl/crypto.h>

#include "gost_lcl.h"

#define BASE_W       5
#define BASE_ENTRIES (1 << (BASE_W - 1))   /* odd multiples 1, 3, ..., 31 */
#define MAX_LEN      64                     /* coordinate bytes, 512-bit curves */
#define MAX_LIMBS    (MAX_LEN / 4 + 2)

typedef struct {
    int nid;
    int len;                 /* coordinate bytes */
    int windows;
    BIGNUM *p;
    BIGNUM *q;
    BN_MONT_CTX *mont;
    BIGNUM *one;             /* 1 in Montgomery form */
    unsigned char pbytes[MAX_LEN];  /* p, little-endian */
    /* windows * BASE_ENTRIES points, x then y, Montgomery form, little-endian */
    unsigned char *table;
} base_table;

static base_table *tables[16];
static CRYPTO_RWLOCK *tables_lock;
static CRYPTO_ONCE tables_once = CRYPTO_ONCE_STATIC_INIT;

static void tables_init(void)
{
    tables_lock = CRYPTO_THREAD_lock_new();
}

static void base_table_free(base_table *t)
{
    if (t == NULL)
        return;
    BN_free(t->p);
    BN_free(t->q);
    BN_free(t->one);
    BN_MONT_CTX_free(t->mont);
    OPENSSL_free(t->table);
    OPENSSL_free(t);
}

/* Stores the affine coordinates of pt, in Montgomery form, at out. */
static int store_entry(const EC_GROUP *group, const EC_POINT *pt,
                       base_table *t, unsigned char *out, BN_CTX *ctx)
{
    BIGNUM *x = BN_CTX_get(ctx), *y = BN_CTX_get(ctx);

    return y != NULL && EC_POINT_get_affine_coordinates(group, pt, x, y, ctx)
           && BN_to_montgomery(x, x, t->mont, ctx)
           && BN_to_montgomery(y, y, t->mont, ctx)
           && BN_bn2lebinpad(x, out, t->len) == t->len
           && BN_bn2lebinpad(y, out + t->len, t->len) == t->len;
}

static base_table *base_table_build(const EC_GROUP *group, int nid)
{
    base_table *t = OPENSSL_zalloc(sizeof(*t));
    EC_POINT *base = NULL, *twice = NULL, *pt = NULL;
    BN_CTX *ctx = BN_CTX_new();
    int ok = 0;

    if (t == NULL || ctx == NULL)
        goto end;
    t->nid = nid;
    t->p = BN_new();
    t->q = BN_dup(EC_GROUP_get0_order(group));
    t->one = BN_new();
    t->mont = BN_MONT_CTX_new();
    if (t->p == NULL || t->q == NULL || t->one == NULL || t->mont == NULL
            || !EC_GROUP_get_curve(group, t->p, NULL, NULL, ctx)
            || !BN_MONT_CTX_set(t->mont, t->p, ctx)
            || !BN_to_montgomery(t->one, BN_value_one(), t->mont, ctx))
        goto end;
    t->len = BN_num_bytes(t->p);
    /* Whole 64-bit words: the 256-bit and 512-bit curves. */
    if (t->len > MAX_LEN || t->len % 8 != 0
            || BN_bn2lebinpad(t->p, t->pbytes, t->len) != t->len)
        goto end;
    /* Scalars up to 2q (one bit more than q), plus the top digit. */
    t->windows = (BN_num_bits(t->q) + 1 + BASE_W - 1) / BASE_W + 1;
    t->table = OPENSSL_malloc((size_t)t->windows * BASE_ENTRIES * 2 * t->len);
    base = EC_POINT_dup(EC_GROUP_get0_generator(group), group);
    twice = EC_POINT_new(group);
    pt = EC_POINT_new(group);
    if (t->table == NULL || base == NULL || twice == NULL || pt == NULL)
        goto end;
    for (int i = 0; i < t->windows; i++) {
        unsigned char *row = t->table + (size_t)i * BASE_ENTRIES * 2 * t->len;

        if (!EC_POINT_copy(pt, base) || !EC_POINT_dbl(group, twice, base, ctx))
            goto end;
        for (int j = 0; j < BASE_ENTRIES; j++) {
            BN_CTX_start(ctx);
            int stored = store_entry(group, pt, t, row + (size_t)j * 2 * t->len, ctx);
            BN_CTX_end(ctx);
            if (!stored || !EC_POINT_add(group, pt, pt, twice, ctx))
                goto end;
        }
        for (int d = 0; d < BASE_W; d++)
            if (!EC_POINT_dbl(group, base, base, ctx))
                goto end;
    }
    ok = 1;
 end:
    EC_POINT_free(base);
    EC_POINT_free(twice);
    EC_POINT_free(pt);
    BN_CTX_free(ctx);
    if (!ok) {
        base_table_free(t);
        return NULL;
    }
    return t;
}

/* The slot holding a curve's table, or the first free slot (lock held). */
static size_t find_slot_locked(int nid)
{
    size_t slot = 0;

    while (slot < sizeof(tables) / sizeof(tables[0]) && tables[slot] != NULL
           && tables[slot]->nid != nid)
        slot++;
    return slot;
}

/* The table of a curve: built on first use, kept for the process. */
static const base_table *base_table_get(const EC_GROUP *group)
{
    int nid = EC_GROUP_get_curve_name(group);
    const size_t count = sizeof(tables) / sizeof(tables[0]);
    const base_table *found = NULL;
    size_t slot;

    if (nid == NID_undef || gost_curve_bits(nid) == 0
            || !CRYPTO_THREAD_run_once(&tables_once, tables_init) || tables_lock == NULL)
        return NULL;
    if (!CRYPTO_THREAD_read_lock(tables_lock))
        return NULL;
    slot = find_slot_locked(nid);
    if (slot < count)
        found = tables[slot];
    CRYPTO_THREAD_unlock(tables_lock);
    if (found != NULL)
        return found;
    if (!CRYPTO_THREAD_write_lock(tables_lock))
        return NULL;
    slot = find_slot_locked(nid);
    if (slot < count) {
        if (tables[slot] == NULL)
            tables[slot] = base_table_build(group, nid);
        found = tables[slot];
    }
    CRYPTO_THREAD_unlock(tables_lock);
    return found;
}

/* All ones when a == b, else zero. */
static uint32_t ct_eq(uint32_t a, uint32_t b)
{
    uint32_t x = a ^ b;

    return (uint32_t)0 - ((((x | (0u - x)) >> 31) & 1) ^ 1);
}

/*
 * Odd signed digits d[0..n-1], |d| < 2^BASE_W, with k = sum d[i] 2^(BASE_W i),
 * for an odd k given as little-endian 32-bit limbs (destroyed).
 */
static void recode(uint32_t *k, int limbs, int n, int *d)
{
    for (int i = 0; i < n - 1; i++) {
        int digit = (int)(k[0] & ((1u << (BASE_W + 1)) - 1)) - (1 << BASE_W);
        /* k = (k - digit) >> BASE_W; digit is small and signed. */
        int64_t carry = -(int64_t)digit;
        for (int j = 0; j < limbs; j++) {
            int64_t v = (int64_t)k[j] + carry;
            k[j] = (uint32_t)v;
            carry = v >> 32;
        }
        for (int j = 0; j < limbs; j++)
            k[j] = (k[j] >> BASE_W) | (j + 1 < limbs ? k[j + 1] << (32 - BASE_W) : 0);
        d[i] = digit;
    }
    d[n - 1] = (int)k[0];
}

static uint64_t load64le(const unsigned char *b)
{
    uint64_t v = 0;

    for (int i = 7; i >= 0; i--)
        v = v << 8 | b[i];
    return v;
}

static void store64le(unsigned char *b, uint64_t v)
{
    for (int i = 0; i < 8; i++, v >>= 8)
        b[i] = (unsigned char)v;
}

/* Reads the table point for digit d of window i into x, y (bytes). */
static void select_entry(const base_table *t, int i, int d, unsigned char *x,
                         unsigned char *y)
{
    const unsigned char *row = t->table + (size_t)i * BASE_ENTRIES * 2 * t->len;
    uint32_t sign = (uint32_t)d >> 31;
    uint32_t mag = ((uint32_t)d ^ (0u - sign)) + sign;
    uint32_t idx = (mag - 1) >> 1;
    uint64_t xs[MAX_LEN / 8] = {0}, ys[MAX_LEN / 8] = {0};
    uint64_t neg = (uint64_t)0 - sign, borrow = 0;
    int words = t->len / 8;

    for (uint32_t j = 0; j < BASE_ENTRIES; j++) {
        uint64_t mask = (uint64_t)0 - (ct_eq(j, idx) & 1);
        const unsigned char *e = row + (size_t)j * 2 * t->len;
        for (int w = 0; w < words; w++) {
            xs[w] |= load64le(e + 8 * w) & mask;
            ys[w] |= load64le(e + t->len + 8 * w) & mask;
        }
    }
    for (int w = 0; w < words; w++) {
        /* -y = p - y, taken when the digit is negative. */
        uint64_t pw = load64le(t->pbytes + 8 * w);
        uint64_t diff = pw - ys[w] - borrow;
        borrow = (uint64_t)((pw < ys[w]) | ((pw == ys[w]) & (uint32_t)borrow));
        store64le(x + 8 * w, xs[w]);
        store64le(y + 8 * w, (diff & neg) | (ys[w] & ~neg));
    }
    OPENSSL_cleanse(xs, sizeof(xs));
    OPENSSL_cleanse(ys, sizeof(ys));
}

/*
 * (X, Y, Z) += (x, y) in Jacobian coordinates, all in Montgomery form
 * (add-2007-bl with Z2 = 1).  Returns 0 on an arithmetic failure; *degenerate
 * is set when the two points share x (doubling or opposite points).
 */
static int madd(BIGNUM *X, BIGNUM *Y, BIGNUM *Z, const BIGNUM *x, const BIGNUM *y,
                const base_table *t, int *degenerate, BN_CTX *ctx)
{
    const BIGNUM *p = t->p;
    BN_MONT_CTX *m = t->mont;
    BIGNUM *z1z1, *u2, *s2, *h, *hh, *i, *j, *r, *v;
    int ok;

    BN_CTX_start(ctx);
    z1z1 = BN_CTX_get(ctx);
    u2 = BN_CTX_get(ctx);
    s2 = BN_CTX_get(ctx);
    h = BN_CTX_get(ctx);
    hh = BN_CTX_get(ctx);
    i = BN_CTX_get(ctx);
    j = BN_CTX_get(ctx);
    r = BN_CTX_get(ctx);
    v = BN_CTX_get(ctx);
    ok = v != NULL
         && BN_mod_mul_montgomery(z1z1, Z, Z, m, ctx)
         && BN_mod_mul_montgomery(u2, x, z1z1, m, ctx)
         && BN_mod_mul_montgomery(s2, y, Z, m, ctx)
         && BN_mod_mul_montgomery(s2, s2, z1z1, m, ctx)
         && BN_mod_sub_quick(h, u2, X, p)
         && BN_mod_mul_montgomery(hh, h, h, m, ctx)
         && BN_mod_lshift_quick(i, hh, 2, p)
         && BN_mod_mul_montgomery(j, h, i, m, ctx)
         && BN_mod_sub_quick(r, s2, Y, p)
         && BN_mod_lshift1_quick(r, r, p)
         && BN_mod_mul_montgomery(v, X, i, m, ctx)
         /* X3 = r^2 - J - 2V */
         && BN_mod_mul_montgomery(X, r, r, m, ctx)
         && BN_mod_sub_quick(X, X, j, p)
         && BN_mod_sub_quick(X, X, v, p)
         && BN_mod_sub_quick(X, X, v, p)
         /* Y3 = r (V - X3) - 2 Y1 J */
         && BN_mod_sub_quick(v, v, X, p)
         && BN_mod_mul_montgomery(v, r, v, m, ctx)
         && BN_mod_mul_montgomery(j, Y, j, m, ctx)
         && BN_mod_lshift1_quick(j, j, p)
         && BN_mod_sub_quick(Y, v, j, p)
         /* Z3 = (Z1 + H)^2 - Z1Z1 - HH */
         && BN_mod_add_quick(Z, Z, h, p)
         && BN_mod_mul_montgomery(Z, Z, Z, m, ctx)
         && BN_mod_sub_quick(Z, Z, z1z1, p)
         && BN_mod_sub_quick(Z, Z, hh, p);
    if (ok && BN_is_zero(h))
        *degenerate = 1;
    BN_CTX_end(ctx);
    return ok;
}

/* k (0 <= k < 2^(32*limbs)) as little-endian limbs. */
static int to_limbs(const BIGNUM *k, uint32_t *limbs, int n)
{
    unsigned char buf[4 * MAX_LIMBS];

    if (BN_bn2lebinpad(k, buf, 4 * n) != 4 * n)
        return 0;
    for (int i = 0; i < n; i++)
        limbs[i] = (uint32_t)buf[4 * i] | (uint32_t)buf[4 * i + 1] << 8
                   | (uint32_t)buf[4 * i + 2] << 16 | (uint32_t)buf[4 * i + 3] << 24;
    OPENSSL_cleanse(buf, sizeof(buf));
    return 1;
}

static int table_mul(const EC_GROUP *group, EC_POINT *r, const BIGNUM *k,
                     const base_table *t, BN_CTX *ctx)
{
    uint32_t k0[MAX_LIMBS], k1[MAX_LIMBS];
    int digits[2 * MAX_LEN + 4];
    unsigned char xb[MAX_LEN], yb[MAX_LEN];
    int limbs = t->len / 4 + 2, degenerate = 0, ok = 0;
    BIGNUM *X, *Y, *Z, *x, *y, *kq, *e;

    if (t->windows > (int)(sizeof(digits) / sizeof(digits[0])))
        return 0;
    BN_CTX_start(ctx);
    X = BN_CTX_get(ctx);
    Y = BN_CTX_get(ctx);
    Z = BN_CTX_get(ctx);
    x = BN_CTX_get(ctx);
    y = BN_CTX_get(ctx);
    kq = BN_CTX_get(ctx);
    e = BN_CTX_get(ctx);
    if (e == NULL || !BN_add(kq, k, t->q)
            || !to_limbs(k, k0, limbs) || !to_limbs(kq, k1, limbs))
        goto end;
    /* The odd one of k and k + q (q is odd). */
    {
        uint32_t mask = 0u - (k0[0] & 1);
        for (int i = 0; i < limbs; i++)
            k0[i] = (k0[i] & mask) | (k1[i] & ~mask);
    }
    recode(k0, limbs, t->windows, digits);

    select_entry(t, 0, digits[0], xb, yb);
    if (BN_lebin2bn(xb, t->len, X) == NULL || BN_lebin2bn(yb, t->len, Y) == NULL
            || BN_copy(Z, t->one) == NULL)
        goto end;
    for (int i = 1; i < t->windows; i++) {
        select_entry(t, i, digits[i], xb, yb);
        if (BN_lebin2bn(xb, t->len, x) == NULL || BN_lebin2bn(yb, t->len, y) == NULL
                || !madd(X, Y, Z, x, y, t, &degenerate, ctx))
            goto end;
    }
    if (degenerate) {
        /* Partial sums met (practically never): the generic method. */
        ok = EC_POINT_mul(group, r, k, NULL, NULL, ctx);
        goto end;
    }
    /*
     * Affine: x = X / Z^2, y = Y / Z^3.  Z is inverted blinded by a random
     * factor b: Z^-1 = (Z b)^-1 b, so the inversion never sees Z itself.
     */
    if (!BN_priv_rand_range(e, t->p) || BN_is_zero(e) || !BN_to_montgomery(e, e, t->mont, ctx)
            || !BN_mod_mul_montgomery(Z, Z, e, t->mont, ctx)
            || !BN_from_montgomery(Z, Z, t->mont, ctx)
            || (BN_set_flags(Z, BN_FLG_CONSTTIME), BN_mod_inverse(Z, Z, t->p, ctx)) == NULL
            || !BN_to_montgomery(Z, Z, t->mont, ctx)
            || !BN_mod_mul_montgomery(Z, Z, e, t->mont, ctx)
            || !BN_mod_mul_montgomery(e, Z, Z, t->mont, ctx)
            || !BN_mod_mul_montgomery(X, X, e, t->mont, ctx)
            || !BN_mod_mul_montgomery(e, e, Z, t->mont, ctx)
            || !BN_mod_mul_montgomery(Y, Y, e, t->mont, ctx)
            || !BN_from_montgomery(X, X, t->mont, ctx)
            || !BN_from_montgomery(Y, Y, t->mont, ctx))
        goto end;
    ok = EC_POINT_set_affine_coordinates(group, r, X, Y, ctx);
 end:
    OPENSSL_cleanse(k0, sizeof(k0));
    OPENSSL_cleanse(k1, sizeof(k1));
    OPENSSL_cleanse(digits, sizeof(digits));
    OPENSSL_cleanse(xb, sizeof(xb));
    OPENSSL_cleanse(yb, sizeof(yb));
    BN_clear(kq);
    BN_CTX_end(ctx);
    return ok;
}

int gost_ec_mul_generator(const EC_GROUP *group, EC_POINT *r, const BIGNUM *k,
                          BN_CTX *ctx)
{
    const base_table *t = base_table_get(group);

    /* Scalars in [1, q) take the table; anything else the generic method. */
    if (t != NULL && !BN_is_zero(k) && !BN_is_negative(k) && BN_cmp(k, t->q) < 0)
        return table_mul(group, r, k, t, ctx);
    return EC_POINT_mul(group, r, k, NULL, NULL, ctx);
}
