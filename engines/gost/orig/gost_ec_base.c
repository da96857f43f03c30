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

#include "gost_ec_fe.h"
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
    fe_field field;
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

    OPENSSL_free(t->table);
    OPENSSL_free(t);
}

/* Stores the affine coordinates of pt, in Montgomery form, at out. */
static int store_entry(const EC_GROUP *group, const EC_POINT *pt,
                       base_table *t, unsigned char *out, BN_CTX *ctx)
{
    BIGNUM *x = BN_CTX_get(ctx), *y = BN_CTX_get(ctx);
    fe fx, fy;

    if (y == NULL || !EC_POINT_get_affine_coordinates(group, pt, x, y, ctx)
            || !fe_from_bn(&t->field, fx, x) || !fe_from_bn(&t->field, fy, y))
        return 0;
    for (int i = 0; i < t->field.n; i++)
        for (size_t k = 0; k < sizeof(fe_limb); k++) {
            out[i * sizeof(fe_limb) + k] = (unsigned char)(fx[i] >> (8 * k));
            out[t->len + i * sizeof(fe_limb) + k] = (unsigned char)(fy[i] >> (8 * k));
        }
    return 1;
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
    if (t->p == NULL || t->q == NULL)
        goto end;
    {
        BIGNUM *a = BN_new();
        int fine = a != NULL && EC_GROUP_get_curve(group, t->p, a, NULL, ctx)
                   && fe_field_init(&t->field, t->p, a);
        BN_free(a);
        if (!fine)
            goto end;
    }
    t->len = BN_num_bytes(t->p);
    /* Whole limbs: the 256-bit and 512-bit curves. */
    if (t->len > MAX_LEN || t->len != t->field.n * (int)sizeof(fe_limb)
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

/*
 * acc = k G with the table, for 0 < k < q; returns 0 when two partial sums
 * met (practically never), leaving the caller to use the generic method.
 */
static int table_accumulate(const base_table *t, const BIGNUM *k, fe_point *acc,
                            BN_CTX *ctx)
{
    uint32_t k0[MAX_LIMBS], k1[MAX_LIMBS];
    int digits[2 * MAX_LEN + 4];
    unsigned char xb[MAX_LEN], yb[MAX_LEN];
    int limbs = t->len / 4 + 2, ok = 0, regular = 1;
    fe x, y;
    BIGNUM *kq;

    if (t->windows > (int)(sizeof(digits) / sizeof(digits[0])))
        return 0;
    BN_CTX_start(ctx);
    kq = BN_CTX_get(ctx);
    if (kq == NULL || !BN_add(kq, k, t->q) || !to_limbs(k, k0, limbs)
            || !to_limbs(kq, k1, limbs))
        goto end;
    /* The odd one of k and k + q (q is odd). */
    {
        uint32_t mask = 0u - (k0[0] & 1);
        for (int i = 0; i < limbs; i++)
            k0[i] = (k0[i] & mask) | (k1[i] & ~mask);
    }
    recode(k0, limbs, t->windows, digits);

    select_entry(t, 0, digits[0], xb, yb);
    fe_from_bytes(&t->field, acc->X, xb);
    fe_from_bytes(&t->field, acc->Y, yb);
    memcpy(acc->Z, t->field.one, sizeof(fe));
    for (int i = 1; i < t->windows; i++) {
        select_entry(t, i, digits[i], xb, yb);
        fe_from_bytes(&t->field, x, xb);
        fe_from_bytes(&t->field, y, yb);
        regular &= fe_point_madd(&t->field, acc, acc, x, y);
    }
    ok = regular;
 end:
    OPENSSL_cleanse(k0, sizeof(k0));
    OPENSSL_cleanse(k1, sizeof(k1));
    OPENSSL_cleanse(digits, sizeof(digits));
    OPENSSL_cleanse(xb, sizeof(xb));
    OPENSSL_cleanse(yb, sizeof(yb));
    OPENSSL_cleanse(x, sizeof(x));
    OPENSSL_cleanse(y, sizeof(y));
    BN_clear(kq);
    BN_CTX_end(ctx);
    return ok;
}

/*
 * Stores a Jacobian point as r.  With blind set, Z is inverted blinded by a
 * random factor b, Z^-1 = (Z b)^-1 b, so the inversion never sees Z itself.
 */
static int store_point(const EC_GROUP *group, const base_table *t, EC_POINT *r,
                       const fe_point *pt, int blind, BN_CTX *ctx)
{
    const fe_field *f = &t->field;
    fe b, zi, zi2;
    BIGNUM *v, *x, *y;
    int ok = 0;

    if (fe_is_zero(f, pt->Z))
        return EC_POINT_set_to_infinity(group, r);
    BN_CTX_start(ctx);
    v = BN_CTX_get(ctx);
    x = BN_CTX_get(ctx);
    y = BN_CTX_get(ctx);
    if (y == NULL)
        goto end;
    memcpy(b, f->one, sizeof(fe));
    if (blind && (!BN_priv_rand_range(v, t->p) || BN_is_zero(v) || !fe_from_bn(f, b, v)))
        goto end;
    fe_mul(f, zi, pt->Z, b);
    if (!fe_to_bn(f, v, zi))
        goto end;
    BN_set_flags(v, BN_FLG_CONSTTIME);
    if (BN_mod_inverse(v, v, t->p, ctx) == NULL || !fe_from_bn(f, zi, v))
        goto end;
    fe_mul(f, zi, zi, b);
    fe_mul(f, zi2, zi, zi);
    fe_mul(f, b, pt->X, zi2);
    if (!fe_to_bn(f, x, b))
        goto end;
    fe_mul(f, zi2, zi2, zi);
    fe_mul(f, b, pt->Y, zi2);
    if (!fe_to_bn(f, y, b))
        goto end;
    ok = EC_POINT_set_affine_coordinates(group, r, x, y, ctx);
 end:
    OPENSSL_cleanse(b, sizeof(b));
    OPENSSL_cleanse(zi, sizeof(zi));
    BN_CTX_end(ctx);
    return ok;
}

int gost_ec_mul_generator(const EC_GROUP *group, EC_POINT *r, const BIGNUM *k,
                          BN_CTX *ctx)
{
    const base_table *t = base_table_get(group);
    fe_point acc;
    int ok;

    /* Scalars in [1, q) take the table; anything else the generic method. */
    if (t == NULL || BN_is_zero(k) || BN_is_negative(k) || BN_cmp(k, t->q) >= 0
            || !table_accumulate(t, k, &acc, ctx))
        return EC_POINT_mul(group, r, k, NULL, NULL, ctx);
    ok = store_point(group, t, r, &acc, 1, ctx);
    OPENSSL_cleanse(&acc, sizeof(acc));
    return ok;
}

/* Width-5 NAF digits of k (public), lowest first; returns the count. */
static int wnaf(const BIGNUM *k, int *d, int max, int limbs)
{
    uint32_t v[MAX_LIMBS];
    int n = 0;

    if (!to_limbs(k, v, limbs))
        return -1;
    for (;;) {
        int nonzero = 0;
        for (int i = 0; i < limbs; i++)
            nonzero |= v[i] != 0;
        if (!nonzero)
            break;
        if (n >= max)
            return -1;
        int digit = 0;
        if (v[0] & 1) {
            digit = (int)(v[0] & 31);
            if (digit > 16)
                digit -= 32;
            /* v -= digit */
            int64_t carry = -(int64_t)digit;
            for (int i = 0; i < limbs; i++) {
                int64_t s = (int64_t)v[i] + carry;
                v[i] = (uint32_t)s;
                carry = s >> 32;
            }
        }
        d[n++] = digit;
        for (int i = 0; i < limbs; i++)
            v[i] = (v[i] >> 1) | (i + 1 < limbs ? v[i + 1] << 31 : 0);
    }
    return n;
}

int gost_ec_mul_public(const EC_GROUP *group, EC_POINT *r, const BIGNUM *g_scalar,
                       const EC_POINT *point, const BIGNUM *p_scalar, BN_CTX *ctx)
{
    const base_table *t = base_table_get(group);
    int digits[8 * MAX_LEN + 8];
    fe_point acc, odd[8], twice, neg;
    BIGNUM *x, *y;
    int n, ok = 0;

    /* OpenSSL's own arithmetic is the faster one for 512-bit curves. */
    if (t == NULL || t->len > 32 || BN_is_zero(g_scalar) || BN_is_negative(g_scalar)
            || BN_cmp(g_scalar, t->q) >= 0 || BN_is_negative(p_scalar)
            || BN_cmp(p_scalar, t->q) >= 0)
        return EC_POINT_mul(group, r, g_scalar, point, p_scalar, ctx);
    const fe_field *f = &t->field;
    n = wnaf(p_scalar, digits, (int)(sizeof(digits) / sizeof(digits[0])), t->len / 4 + 2);
    if (n < 0 || !table_accumulate(t, g_scalar, &acc, ctx))
        return EC_POINT_mul(group, r, g_scalar, point, p_scalar, ctx);

    BN_CTX_start(ctx);
    x = BN_CTX_get(ctx);
    y = BN_CTX_get(ctx);
    if (y == NULL || !EC_POINT_get_affine_coordinates(group, point, x, y, ctx)
            || !fe_from_bn(f, odd[0].X, x) || !fe_from_bn(f, odd[0].Y, y))
        goto end;
    memcpy(odd[0].Z, f->one, sizeof(fe));
    /* Q, 3Q, ..., 15Q */
    fe_point_dbl(f, &twice, &odd[0]);
    for (int i = 1; i < 8; i++)
        fe_point_add(f, &odd[i], &odd[i - 1], &twice);
    {
        fe_point sum;
        memset(&sum, 0, sizeof(sum));
        for (int i = n - 1; i >= 0; i--) {
            fe_point_dbl(f, &sum, &sum);
            if (digits[i] > 0) {
                fe_point_add(f, &sum, &sum, &odd[(digits[i] - 1) / 2]);
            } else if (digits[i] < 0) {
                fe zero = {0};
                neg = odd[(-digits[i] - 1) / 2];
                fe_sub(f, neg.Y, zero, neg.Y);
                fe_point_add(f, &sum, &sum, &neg);
            }
        }
        fe_point_add(f, &acc, &acc, &sum);
    }
    ok = store_point(group, t, r, &acc, 0, ctx);
 end:
    BN_CTX_end(ctx);
    return ok;
}
