/*
 * Point multiplication and GOST R 34.10 signing and verification in the
 * project's own field and scalar arithmetic (gost_ec_fe.c), per curve:
 *
 *  - k G for a secret k: a fixed-base method with one table of odd
 *    multiples per 5-bit window, built once per curve.  The scalar is
 *    recoded into odd signed digits, so every window adds one table point
 *    and every table entry of the window is read: the sequence of
 *    operations and of memory reads does not depend on k.
 *  - k P for a secret k and a point P (VKO): the same recoding over a table
 *    of P's odd multiples, five doublings per window.
 *  - u G + v P for public u, v (verification): the fixed-base table read
 *    directly, and a width-5 NAF for P.
 *
 * Affine results come from one inversion by Fermat's little theorem, a fixed
 * chain of products.  Curves the arithmetic cannot hold (no table) and the
 * practically impossible cases where two partial sums meet fall back to
 * OpenSSL's generic methods.
 */
#include <stdint.h>
#include <string.h>

#include <openssl/crypto.h>

#include "gost_ec_fe.h"
#include "gost_lcl.h"

#define BASE_W       5
#define BASE_ENTRIES (1 << (BASE_W - 1))   /* odd multiples 1, 3, ..., 31 */
#define MAX_LEN      64                     /* coordinate bytes, 512-bit curves */
#define MAX_LIMBS    (MAX_LEN / 4 + 2)      /* 32-bit limbs of a scalar plus q */
#define MAX_DIGITS   ((8 * MAX_LEN + 1 + BASE_W - 1) / BASE_W + 1)

typedef struct {
    int nid;
    int len;                 /* coordinate and scalar bytes, whole limbs */
    int windows;
    int cofactor_one;        /* every point of the curve has order q */
    BIGNUM *q;
    fe_field field;          /* modulo p */
    fe_field scalar;         /* modulo q */
    /* windows * BASE_ENTRIES affine points, x then y, Montgomery form */
    fe_limb *table;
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
    BN_free(t->q);
    OPENSSL_free(t->table);
    OPENSSL_free(t);
}

static fe_limb *table_entry(const base_table *t, int window, int j)
{
    return t->table + ((size_t)window * BASE_ENTRIES + (size_t)j) * 2 * (size_t)t->field.n;
}

/* Stores the affine coordinates of pt, in Montgomery form, at out. */
static int store_entry(const EC_GROUP *group, const EC_POINT *pt, const base_table *t,
                       fe_limb *out, BN_CTX *ctx)
{
    BIGNUM *x = BN_CTX_get(ctx), *y = BN_CTX_get(ctx);
    fe fx, fy;

    if (y == NULL || !EC_POINT_get_affine_coordinates(group, pt, x, y, ctx)
            || !fe_from_bn(&t->field, fx, x) || !fe_from_bn(&t->field, fy, y))
        return 0;
    memcpy(out, fx, (size_t)t->field.n * sizeof(fe_limb));
    memcpy(out + t->field.n, fy, (size_t)t->field.n * sizeof(fe_limb));
    return 1;
}

static base_table *base_table_build(const EC_GROUP *group, int nid)
{
    base_table *t = OPENSSL_zalloc(sizeof(*t));
    EC_POINT *base = NULL, *twice = NULL, *pt = NULL;
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *p = BN_new(), *a = BN_new();
    int ok = 0;

    if (t == NULL || ctx == NULL || p == NULL || a == NULL)
        goto end;
    t->nid = nid;
    t->q = BN_dup(EC_GROUP_get0_order(group));
    if (t->q == NULL || !EC_GROUP_get_curve(group, p, a, NULL, ctx)
            || !fe_field_init(&t->field, p, a) || !fe_field_init(&t->scalar, t->q, a))
        goto end;
    t->cofactor_one = BN_is_one(EC_GROUP_get0_cofactor(group));
    t->len = t->field.n * (int)sizeof(fe_limb);
    /* Coordinates and scalars in the same whole limbs: the GOST curves. */
    if (t->len > MAX_LEN || t->scalar.n != t->field.n || BN_num_bytes(p) != t->len)
        goto end;
    /* Scalars up to 2q (one bit more than q), plus the top digit. */
    t->windows = (BN_num_bits(t->q) + 1 + BASE_W - 1) / BASE_W + 1;
    t->table = OPENSSL_malloc((size_t)t->windows * BASE_ENTRIES * 2 * (size_t)t->len);
    base = EC_POINT_dup(EC_GROUP_get0_generator(group), group);
    twice = EC_POINT_new(group);
    pt = EC_POINT_new(group);
    if (t->table == NULL || base == NULL || twice == NULL || pt == NULL)
        goto end;
    for (int i = 0; i < t->windows; i++) {
        if (!EC_POINT_copy(pt, base) || !EC_POINT_dbl(group, twice, base, ctx))
            goto end;
        for (int j = 0; j < BASE_ENTRIES; j++) {
            BN_CTX_start(ctx);
            int stored = store_entry(group, pt, t, table_entry(t, i, j), ctx);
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
    BN_free(p);
    BN_free(a);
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

/* 0 <= k < q as n limbs, from a BIGNUM; 0 when it does not fit. */
static int bn_to_fe(const base_table *t, fe k, const BIGNUM *v)
{
    unsigned char buf[MAX_LEN];
    int ok = !BN_is_negative(v) && BN_bn2lebinpad(v, buf, t->len) == t->len;

    if (ok)
        fe_from_bytes(&t->field, k, buf);
    OPENSSL_cleanse(buf, sizeof(buf));
    return ok;
}

static int fe_to_bn_plain(const base_table *t, BIGNUM *r, const fe v)
{
    unsigned char buf[MAX_LEN];
    int ok;

    fe_to_bytes(&t->field, buf, v);
    ok = BN_lebin2bn(buf, t->len, r) != NULL;
    OPENSSL_cleanse(buf, sizeof(buf));
    return ok;
}

/*
 * Odd signed digits d[0..windows-1], |d| < 2^BASE_W, with
 * k = sum d[i] 2^(BASE_W i), of the odd one of k and k + q (q is odd, and
 * (k + q) P = k P for the points of order q), in steps independent of k.
 */
static void recode(const base_table *t, const fe k, int *d)
{
    uint32_t a[MAX_LIMBS], b[MAX_LIMBS];
    const int limbs = t->len / 4 + 2;
    const fe_limb *q = t->scalar.p;
    fe kq;
    fe_limb carry = 0;

    for (int i = 0; i < t->field.n; i++) {
        fe_dlimb s = (fe_dlimb)k[i] + q[i] + carry;
        kq[i] = (fe_limb)s;
        carry = (fe_limb)(s >> FE_LIMB_BITS);
    }
    for (int i = 0; i < limbs; i++) {
        int limb = i * 32 / FE_LIMB_BITS, shift = i * 32 % FE_LIMB_BITS;
        a[i] = limb < t->field.n ? (uint32_t)(k[limb] >> shift) : 0;
        b[i] = limb < t->field.n ? (uint32_t)(kq[limb] >> shift)
                                  : limb == t->field.n ? (uint32_t)(carry >> shift) : 0;
    }
    {
        uint32_t mask = 0u - (a[0] & 1);
        for (int i = 0; i < limbs; i++)
            a[i] = (a[i] & mask) | (b[i] & ~mask);
    }
    for (int i = 0; i < t->windows - 1; i++) {
        int digit = (int)(a[0] & ((1u << (BASE_W + 1)) - 1)) - (1 << BASE_W);
        /* a = (a - digit) >> BASE_W; digit is small and signed. */
        int64_t c = -(int64_t)digit;
        for (int j = 0; j < limbs; j++) {
            int64_t v = (int64_t)a[j] + c;
            a[j] = (uint32_t)v;
            c = v >> 32;
        }
        for (int j = 0; j < limbs; j++)
            a[j] = (a[j] >> BASE_W) | (j + 1 < limbs ? a[j + 1] << (32 - BASE_W) : 0);
        d[i] = digit;
    }
    d[t->windows - 1] = (int)a[0];
    OPENSSL_cleanse(a, sizeof(a));
    OPENSSL_cleanse(b, sizeof(b));
    OPENSSL_cleanse(kq, sizeof(kq));
}

/*
 * x, y = the point of digit d (odd, |d| < 2^BASE_W) among the odd multiples
 * at entries (stride limbs apart, x then y, then z when with_z).  With
 * secret set every entry is read and the negation is masked in.
 */
static inline __attribute__((always_inline)) void
select_body(const fe_field *f, const fe_limb *entries, size_t stride, int d, int secret,
            fe x, fe y, fe z, const int n)
{
    uint32_t sign = (uint32_t)d >> 31;
    uint32_t mag = ((uint32_t)d ^ (0u - sign)) + sign;
    uint32_t idx = (mag - 1) >> 1;
    fe zero = {0}, neg;

    if (secret) {
        fe_limb sx[FE_MAX_LIMBS] = {0}, sy[FE_MAX_LIMBS] = {0}, sz[FE_MAX_LIMBS] = {0};
        for (uint32_t j = 0; j < BASE_ENTRIES; j++) {
            fe_limb mask = (fe_limb)0 - (fe_limb)(ct_eq(j, idx) & 1);
            const fe_limb *e = entries + j * stride;
            for (int w = 0; w < n; w++) {
                sx[w] |= e[w] & mask;
                sy[w] |= e[n + w] & mask;
                if (z != NULL)
                    sz[w] |= e[2 * n + w] & mask;
            }
        }
        memcpy(x, sx, sizeof(fe));
        memcpy(y, sy, sizeof(fe));
        if (z != NULL)
            memcpy(z, sz, sizeof(fe));
        OPENSSL_cleanse(sx, sizeof(sx));
        OPENSSL_cleanse(sy, sizeof(sy));
        OPENSSL_cleanse(sz, sizeof(sz));
    } else {
        memcpy(x, entries + idx * stride, (size_t)n * sizeof(fe_limb));
        memcpy(y, entries + idx * stride + n, (size_t)n * sizeof(fe_limb));
        if (z != NULL)
            memcpy(z, entries + idx * stride + 2 * n, (size_t)n * sizeof(fe_limb));
    }
    /* -y = p - y, taken when the digit is negative. */
    fe_sub(f, neg, zero, y);
    fe_limb take = (fe_limb)0 - (fe_limb)sign;
    for (int w = 0; w < n; w++)
        y[w] = (neg[w] & take) | (y[w] & ~take);
    OPENSSL_cleanse(neg, sizeof(neg));
}

static void select_point(const fe_field *f, const fe_limb *entries, size_t stride, int d,
                         int secret, fe x, fe y, fe z)
{
    /* The limb count as a constant, so the scan unrolls. */
    if (f->n == FE_MAX_LIMBS / 2)
        select_body(f, entries, stride, d, secret, x, y, z, FE_MAX_LIMBS / 2);
    else
        select_body(f, entries, stride, d, secret, x, y, z, FE_MAX_LIMBS);
}

/*
 * acc = k G with the table, for 0 < k < q (plain limbs); returns 0 when two
 * partial sums met (practically never), leaving the caller another way.
 */
static int table_accumulate(const base_table *t, const fe k, fe_point *acc, int secret)
{
    const fe_field *f = &t->field;
    int digits[MAX_DIGITS];
    int regular = 1;
    fe x, y;

    if (t->windows > MAX_DIGITS)
        return 0;
    recode(t, k, digits);
    select_point(f, table_entry(t, 0, 0), 2 * (size_t)f->n, digits[0], secret, acc->X, acc->Y,
                 NULL);
    memcpy(acc->Z, f->one, sizeof(fe));
    for (int i = 1; i < t->windows; i++) {
        select_point(f, table_entry(t, i, 0), 2 * (size_t)f->n, digits[i], secret, x, y, NULL);
        regular &= fe_point_madd(f, acc, acc, x, y);
    }
    OPENSSL_cleanse(digits, sizeof(digits));
    OPENSSL_cleanse(x, sizeof(x));
    OPENSSL_cleanse(y, sizeof(y));
    return regular;
}

/* Affine x, y (Montgomery form) of a finite Jacobian point, in fixed steps. */
static void to_affine(const fe_field *f, fe x, fe y, const fe_point *pt)
{
    fe zi, zi2;

    fe_inv(f, zi, pt->Z);
    fe_sqr(f, zi2, zi);
    fe_mul(f, x, pt->X, zi2);
    fe_mul(f, zi2, zi2, zi);
    fe_mul(f, y, pt->Y, zi2);
    OPENSSL_cleanse(zi, sizeof(zi));
    OPENSSL_cleanse(zi2, sizeof(zi2));
}

/* Stores a Jacobian point as r. */
static int store_point(const EC_GROUP *group, const base_table *t, EC_POINT *r,
                       const fe_point *pt, BN_CTX *ctx)
{
    const fe_field *f = &t->field;
    fe x, y;
    BIGNUM *bx, *by;
    int ok = 0;

    if (fe_is_zero(f, pt->Z))
        return EC_POINT_set_to_infinity(group, r);
    BN_CTX_start(ctx);
    bx = BN_CTX_get(ctx);
    by = BN_CTX_get(ctx);
    to_affine(f, x, y, pt);
    ok = by != NULL && fe_to_bn(f, bx, x) && fe_to_bn(f, by, y)
         && EC_POINT_set_affine_coordinates(group, r, bx, by, ctx);
    OPENSSL_cleanse(x, sizeof(x));
    OPENSSL_cleanse(y, sizeof(y));
    BN_CTX_end(ctx);
    return ok;
}

/* 0 < k < q, as plain limbs (k is secret: no early exit). */
static int scalar_in_range(const base_table *t, const BIGNUM *k, fe out)
{
    return !BN_is_zero(k) && !BN_is_negative(k) && BN_cmp(k, t->q) < 0 && bn_to_fe(t, out, k);
}

int gost_ec_mul_generator(const EC_GROUP *group, EC_POINT *r, const BIGNUM *k,
                          BN_CTX *ctx)
{
    const base_table *t = base_table_get(group);
    fe_point acc;
    fe kl;
    int ok;

    /* Scalars in [1, q) take the table; anything else the generic method. */
    if (t == NULL || !scalar_in_range(t, k, kl) || !table_accumulate(t, kl, &acc, 1)) {
        OPENSSL_cleanse(kl, sizeof(kl));
        return EC_POINT_mul(group, r, k, NULL, NULL, ctx);
    }
    ok = store_point(group, t, r, &acc, ctx);
    OPENSSL_cleanse(&acc, sizeof(acc));
    OPENSSL_cleanse(kl, sizeof(kl));
    return ok;
}

/*
 * r = P + Q for Jacobian points in a fixed sequence of operations
 * (add-2007-bl); returns 0 (r unusable) when they share x or one is infinity.
 */
static int point_add_regular(const fe_field *f, fe_point *r, const fe_point *p,
                             const fe_point *q)
{
    fe z1z1, z2z2, u1, u2, s1, s2, h, i, j, rr, v, t;
    int ok;

    fe_sqr(f, z1z1, p->Z);
    fe_sqr(f, z2z2, q->Z);
    fe_mul(f, u1, p->X, z2z2);
    fe_mul(f, u2, q->X, z1z1);
    fe_mul(f, s1, p->Y, q->Z);
    fe_mul(f, s1, s1, z2z2);
    fe_mul(f, s2, q->Y, p->Z);
    fe_mul(f, s2, s2, z1z1);
    fe_sub(f, h, u2, u1);
    fe_sub(f, rr, s2, s1);
    /* branch-free: all three must be non-zero */
    ok = (int)!fe_is_zero(f, h) & (int)!fe_is_zero(f, p->Z) & (int)!fe_is_zero(f, q->Z);
    fe_add(f, i, h, h);
    fe_sqr(f, i, i);
    fe_mul(f, j, h, i);
    fe_add(f, rr, rr, rr);
    fe_mul(f, v, u1, i);
    fe_add(f, t, p->Z, q->Z);
    fe_sqr(f, t, t);
    fe_sub(f, t, t, z1z1);
    fe_sub(f, t, t, z2z2);
    fe_mul(f, r->Z, t, h);
    fe_sqr(f, t, rr);
    fe_sub(f, t, t, j);
    fe_sub(f, t, t, v);
    fe_sub(f, t, t, v);
    fe_sub(f, v, v, t);
    fe_mul(f, v, rr, v);
    fe_mul(f, s1, s1, j);
    fe_add(f, s1, s1, s1);
    fe_sub(f, r->Y, v, s1);
    memcpy(r->X, t, sizeof(fe));
    return ok;
}

/*
 * out = k P for a secret k (plain limbs, 0 < k < q) and an affine point P
 * of order q: odd multiples P, 3P, ..., 31P, then per window five
 * doublings and one addition of a table point read in full.  0 when two
 * partial sums met.
 */
static int mul_secret(const base_table *t, const fe px, const fe py, const fe k, fe_point *out)
{
    const fe_field *f = &t->field;
    const size_t stride = 3 * (size_t)f->n;
    fe_limb odd[BASE_ENTRIES * 3 * FE_MAX_LIMBS];
    int digits[MAX_DIGITS];
    fe_point pt, twice, acc, sel;
    int regular = 1;

    if (t->windows > MAX_DIGITS)
        return 0;
    memset(&pt, 0, sizeof(pt));
    memcpy(pt.X, px, sizeof(fe));
    memcpy(pt.Y, py, sizeof(fe));
    memcpy(pt.Z, f->one, sizeof(fe));
    fe_point_dbl(f, &twice, &pt);
    for (int j = 0; j < BASE_ENTRIES; j++) {
        if (j > 0)
            regular &= point_add_regular(f, &pt, &pt, &twice);
        memcpy(odd + j * stride, pt.X, (size_t)f->n * sizeof(fe_limb));
        memcpy(odd + j * stride + f->n, pt.Y, (size_t)f->n * sizeof(fe_limb));
        memcpy(odd + j * stride + 2 * f->n, pt.Z, (size_t)f->n * sizeof(fe_limb));
    }
    recode(t, k, digits);
    memset(&acc, 0, sizeof(acc));
    for (int i = t->windows - 1; i >= 0; i--) {
        select_point(f, odd, stride, digits[i], 1, sel.X, sel.Y, sel.Z);
        if (i == t->windows - 1) {
            acc = sel;
            continue;
        }
        for (int d = 0; d < BASE_W; d++)
            fe_point_dbl(f, &acc, &acc);
        regular &= point_add_regular(f, &acc, &acc, &sel);
    }
    *out = acc;
    OPENSSL_cleanse(odd, sizeof(odd));
    OPENSSL_cleanse(digits, sizeof(digits));
    OPENSSL_cleanse(&acc, sizeof(acc));
    OPENSSL_cleanse(&sel, sizeof(sel));
    return regular;
}

int gost_ec_mul_point(const EC_GROUP *group, EC_POINT *r, const EC_POINT *point,
                      const BIGNUM *k, BN_CTX *ctx)
{
    const base_table *t = base_table_get(group);
    BIGNUM *x, *y;
    fe px, py, kl;
    fe_point acc;
    int ok = -1;

    if (t == NULL || !t->cofactor_one || !scalar_in_range(t, k, kl)
            || EC_POINT_is_at_infinity(group, point))
        goto generic;
    BN_CTX_start(ctx);
    x = BN_CTX_get(ctx);
    y = BN_CTX_get(ctx);
    if (y != NULL && EC_POINT_get_affine_coordinates(group, point, x, y, ctx)
            && fe_from_bn(&t->field, px, x) && fe_from_bn(&t->field, py, y)
            && mul_secret(t, px, py, kl, &acc))
        ok = store_point(group, t, r, &acc, ctx);
    BN_CTX_end(ctx);
    OPENSSL_cleanse(&acc, sizeof(acc));
 generic:
    OPENSSL_cleanse(kl, sizeof(kl));
    if (ok < 0)
        ok = EC_POINT_mul(group, r, NULL, point, k, ctx);
    return ok;
}

/* Width-5 NAF digits of k (public, plain limbs), lowest first; the count. */
static int wnaf(const base_table *t, const fe k, int *d, int max)
{
    uint32_t v[MAX_LIMBS];
    const int limbs = t->len / 4 + 1;
    int n = 0;

    for (int i = 0; i < limbs; i++) {
        int limb = i * 32 / FE_LIMB_BITS;
        v[i] = limb < t->field.n ? (uint32_t)(k[limb] >> (i * 32 % FE_LIMB_BITS)) : 0;
    }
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

/*
 * out = u G + v P for public u, v (plain limbs, 0 < u < q, 0 <= v < q) and
 * an affine P; 0 when the table's partial sums met.
 */
static int mul_public(const base_table *t, const fe u, const fe px, const fe py, const fe v,
                      fe_point *out)
{
    const fe_field *f = &t->field;
    int digits[8 * MAX_LEN + 8];
    fe_point odd[8], twice, sum, neg;
    fe zero = {0};
    int n = wnaf(t, v, digits, (int)(sizeof(digits) / sizeof(digits[0])));

    if (n < 0 || !table_accumulate(t, u, out, 0))
        return 0;
    memcpy(odd[0].X, px, sizeof(fe));
    memcpy(odd[0].Y, py, sizeof(fe));
    memcpy(odd[0].Z, f->one, sizeof(fe));
    /* P, 3P, ..., 15P */
    fe_point_dbl(f, &twice, &odd[0]);
    for (int i = 1; i < 8; i++)
        fe_point_add(f, &odd[i], &odd[i - 1], &twice);
    memset(&sum, 0, sizeof(sum));
    for (int i = n - 1; i >= 0; i--) {
        fe_point_dbl(f, &sum, &sum);
        if (digits[i] > 0) {
            fe_point_add(f, &sum, &sum, &odd[(digits[i] - 1) / 2]);
        } else if (digits[i] < 0) {
            neg = odd[(-digits[i] - 1) / 2];
            fe_sub(f, neg.Y, zero, neg.Y);
            fe_point_add(f, &sum, &sum, &neg);
        }
    }
    fe_point_add(f, out, out, &sum);
    return 1;
}

int gost_ec_mul_public(const EC_GROUP *group, EC_POINT *r, const BIGNUM *g_scalar,
                       const EC_POINT *point, const BIGNUM *p_scalar, BN_CTX *ctx)
{
    const base_table *t = base_table_get(group);
    fe u, v, px, py;
    fe_point acc;
    BIGNUM *x, *y;
    int ok = -1;

    if (t == NULL || !scalar_in_range(t, g_scalar, u) || BN_is_negative(p_scalar)
            || BN_cmp(p_scalar, t->q) >= 0 || !bn_to_fe(t, v, p_scalar))
        return EC_POINT_mul(group, r, g_scalar, point, p_scalar, ctx);
    BN_CTX_start(ctx);
    x = BN_CTX_get(ctx);
    y = BN_CTX_get(ctx);
    /* The point at infinity (no affine coordinates) goes the generic way. */
    if (y != NULL && EC_POINT_get_affine_coordinates(group, point, x, y, ctx)
            && fe_from_bn(&t->field, px, x) && fe_from_bn(&t->field, py, y)
            && mul_public(t, u, px, py, v, &acc))
        ok = store_point(group, t, r, &acc, ctx);
    BN_CTX_end(ctx);
    if (ok < 0)
        ok = EC_POINT_mul(group, r, g_scalar, point, p_scalar, ctx);
    return ok;
}

/* The hash as a little-endian number modulo q, Montgomery form; 0 taken as 1. */
static int hash_to_e(const base_table *t, fe e, const unsigned char *dgst, int dlen)
{
    unsigned char buf[MAX_LEN] = {0};
    fe h;

    if (dlen > t->len)
        return 0;
    memcpy(buf, dgst, (size_t)dlen);
    fe_from_bytes(&t->scalar, h, buf);
    fe_reduce_to_mont(&t->scalar, e, h);
    if (fe_is_zero(&t->scalar, e))
        memcpy(e, t->scalar.one, sizeof(fe));
    return 1;
}

int gost_ec_sign_fast(const EC_GROUP *group, const BIGNUM *priv, const unsigned char *dgst,
                      int dlen, BIGNUM *r, BIGNUM *s)
{
    const base_table *t = base_table_get(group);
    const fe_field *fq;
    unsigned char qb[MAX_LEN], kb[MAX_LEN];
    fe e, d, k, x, y, rm, rp, sm, sp, tmp;
    fe_point acc;
    int ok = 0, tries = 0;

    if (t == NULL || dlen > t->len)
        return -1;
    fq = &t->scalar;
    if (!hash_to_e(t, e, dgst, dlen) || !bn_to_fe(t, d, priv)
            || BN_bn2lebinpad(t->q, qb, t->len) != t->len)
        goto end;
    fe_reduce_to_mont(fq, d, d);
    for (;;) {
        /* A new k for the rare r = 0, s = 0 or met partial sums. */
        if (++tries > 64 || !gost_ec_sign_nonce(kb, qb, t->len)) {
            GOSTerr(GOST_F_GOST_EC_SIGN, GOST_R_RNG_ERROR);
            goto end;
        }
        fe_from_bytes(fq, k, kb);
        /* The generator multiplication runs the same steps for every k. */
        if (!table_accumulate(t, k, &acc, 1))
            continue;
        to_affine(&t->field, x, y, &acc);
        fe_from_mont(&t->field, tmp, x);
        /* r = x mod q; s = (r d + k e) mod q */
        fe_reduce_to_mont(fq, rm, tmp);
        fe_from_mont(fq, rp, rm);
        fe_reduce_to_mont(fq, k, k);
        fe_mul(fq, sm, rm, d);
        fe_mul(fq, tmp, k, e);
        fe_add(fq, sm, sm, tmp);
        fe_from_mont(fq, sp, sm);
        if (!fe_is_zero(fq, rp) && !fe_is_zero(fq, sp))
            break;
    }
    ok = fe_to_bn_plain(t, r, rp) && fe_to_bn_plain(t, s, sp);
 end:
    OPENSSL_cleanse(kb, sizeof(kb));
    OPENSSL_cleanse(d, sizeof(d));
    OPENSSL_cleanse(k, sizeof(k));
    OPENSSL_cleanse(x, sizeof(x));
    OPENSSL_cleanse(y, sizeof(y));
    OPENSSL_cleanse(sm, sizeof(sm));
    OPENSSL_cleanse(tmp, sizeof(tmp));
    OPENSSL_cleanse(&acc, sizeof(acc));
    return ok;
}

int gost_ec_verify_fast(const EC_GROUP *group, const EC_POINT *pub, const unsigned char *dgst,
                        int dlen, const BIGNUM *sig_r, const BIGNUM *sig_s)
{
    const base_table *t = base_table_get(group);
    const fe_field *f, *fq;
    fe e, v, rl, sl, z1, z2, px, py, zz, cand, lhs;
    fe_point acc;
    BIGNUM *x = NULL, *y = NULL;
    int ok = 0;

    if (t == NULL || dlen > t->len)
        return -1;
    f = &t->field;
    fq = &t->scalar;
    if (!hash_to_e(t, e, dgst, dlen) || !bn_to_fe(t, rl, sig_r) || !bn_to_fe(t, sl, sig_s))
        return -1;
    /*
     * z1 = s / e, z2 = -r / e (mod q): a Montgomery-form value times a plain
     * one is the plain product.
     */
    fe_from_mont(fq, e, e);
    if (!fe_inv_public(fq, v, e))
        return -1;
    fe_reduce_to_mont(fq, z1, sl);
    fe_mul(fq, z1, z1, v);
    fe_reduce_to_mont(fq, z2, rl);
    fe_mul(fq, z2, z2, v);
    memset(cand, 0, sizeof(cand));
    fe_sub(fq, z2, cand, z2);
    if (fe_is_zero(fq, z1))
        return -1;

    x = BN_new();
    y = BN_new();
    if (x == NULL || y == NULL || !EC_POINT_get_affine_coordinates(group, pub, x, y, NULL)
            || !fe_from_bn(f, px, x) || !fe_from_bn(f, py, y)) {
        ok = -1;
        goto end;
    }
    if (!mul_public(t, z1, px, py, z2, &acc)) {
        ok = -1;
        goto end;
    }
    if (fe_is_zero(f, acc.Z))
        goto end;
    /* x(C) mod q = r: X = x Z^2 for x = r, r + q, ... below p. */
    fe_sqr(f, zz, acc.Z);
    memcpy(cand, rl, sizeof(fe));
    for (;;) {
        fe_limb borrow = 0, carry = 0;
        for (int i = 0; i < f->n; i++) {
            fe_dlimb dd = (fe_dlimb)cand[i] - f->p[i] - borrow;
            borrow = (fe_limb)(dd >> FE_LIMB_BITS) & 1;
        }
        if (!borrow)
            break;
        fe_reduce_to_mont(f, lhs, cand);
        fe_mul(f, lhs, lhs, zz);
        if (memcmp(lhs, acc.X, (size_t)f->n * sizeof(fe_limb)) == 0) {
            ok = 1;
            break;
        }
        for (int i = 0; i < f->n; i++) {
            fe_dlimb sum = (fe_dlimb)cand[i] + fq->p[i] + carry;
            cand[i] = (fe_limb)sum;
            carry = (fe_limb)(sum >> FE_LIMB_BITS);
        }
        if (carry)
            break;
    }
 end:
    BN_free(x);
    BN_free(y);
    return ok;
}
