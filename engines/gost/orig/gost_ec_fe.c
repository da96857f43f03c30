/*
 * Field and point arithmetic for the GOST curves: Montgomery multiplication
 * over whole limbs (CIOS), Jacobian doubling and addition.
 */
#include <string.h>

#include "gost_ec_fe.h"

#define FE_INLINE static inline __attribute__((always_inline))
#define FE_N256 (256 / FE_LIMB_BITS)
#define FE_N512 (512 / FE_LIMB_BITS)

/*
 * Each operation has one body, instantiated with the limb count as a
 * constant for the 256-bit and the 512-bit curves so loops unroll.
 */
#define FE_DISPATCH(body, f, ...) \
    ((f)->n == FE_N256 ? body(f, __VA_ARGS__, FE_N256) : body(f, __VA_ARGS__, FE_N512))

/* r = t - p when that does not borrow, else t; t has n limbs plus carry. */
FE_INLINE void reduce_once(const fe_field *f, fe r, const fe_limb *t, fe_limb carry,
                           const int n)
{
    fe_limb u[FE_MAX_LIMBS];
    fe_limb borrow = 0;

    for (int i = 0; i < n; i++) {
        fe_dlimb d = (fe_dlimb)t[i] - f->p[i] - borrow;
        u[i] = (fe_limb)d;
        borrow = (fe_limb)(d >> FE_LIMB_BITS) & 1;
    }
    /* Keep t only when t < p, i.e. the subtraction borrowed and no carry. */
    fe_limb keep = (fe_limb)0 - (borrow & (carry ^ 1));
    for (int i = 0; i < n; i++)
        r[i] = (t[i] & keep) | (u[i] & ~keep);
}

FE_INLINE int add_n(const fe_field *f, fe_limb *r, const fe_limb *a, const fe_limb *b,
                    const int n)
{
    fe_limb t[FE_MAX_LIMBS];
    fe_limb carry = 0;

    for (int i = 0; i < n; i++) {
        fe_dlimb s = (fe_dlimb)a[i] + b[i] + carry;
        t[i] = (fe_limb)s;
        carry = (fe_limb)(s >> FE_LIMB_BITS);
    }
    reduce_once(f, r, t, carry, n);
    return 0;
}

void fe_add(const fe_field *f, fe r, const fe a, const fe b)
{
    (void)FE_DISPATCH(add_n, f, r, a, b);
}

FE_INLINE int sub_n(const fe_field *f, fe_limb *r, const fe_limb *a, const fe_limb *b,
                    const int n)
{
    fe_limb borrow = 0, carry = 0;

    for (int i = 0; i < n; i++) {
        fe_dlimb d = (fe_dlimb)a[i] - b[i] - borrow;
        r[i] = (fe_limb)d;
        borrow = (fe_limb)(d >> FE_LIMB_BITS) & 1;
    }
    /* Add p back when a < b. */
    fe_limb mask = (fe_limb)0 - borrow;
    for (int i = 0; i < n; i++) {
        fe_dlimb s = (fe_dlimb)r[i] + (f->p[i] & mask) + carry;
        r[i] = (fe_limb)s;
        carry = (fe_limb)(s >> FE_LIMB_BITS);
    }
    return 0;
}

void fe_sub(const fe_field *f, fe r, const fe a, const fe b)
{
    (void)FE_DISPATCH(sub_n, f, r, a, b);
}

/* Montgomery product, coarsely integrated operand scanning. */
FE_INLINE int mul_n(const fe_field *f, fe_limb *r, const fe_limb *a, const fe_limb *b,
                    const int n)
{
    fe_limb t[FE_MAX_LIMBS + 2];

    for (int i = 0; i < n + 2; i++)
        t[i] = 0;
    for (int i = 0; i < n; i++) {
        fe_limb c = 0;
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
    return 0;
}

void fe_mul(const fe_field *f, fe r, const fe a, const fe b)
{
    (void)FE_DISPATCH(mul_n, f, r, a, b);
}

int fe_is_zero(const fe_field *f, const fe a)
{
    fe_limb acc = 0;

    for (int i = 0; i < f->n; i++)
        acc |= a[i];
    return acc == 0;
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
    fe one = {1}, t;

    fe_mul(f, t, a, one);
    for (int i = 0; i < f->n; i++)
        for (size_t k = 0; k < sizeof(fe_limb); k++)
            buf[i * sizeof(fe_limb) + k] = (unsigned char)(t[i] >> (8 * k));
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
    if (ctx == NULL || r == NULL || f->n > FE_MAX_LIMBS || !BN_is_odd(p)
            || !bn_to_limbs(f, f->p, p))
        goto end;
    /* p^-1 mod 2^FE_LIMB_BITS by Newton's iteration, then negated. */
    for (int i = 0; i < 7; i++)
        inv *= 2 - f->p[0] * inv;
    f->n0 = (fe_limb)0 - inv;
    /* R^2 mod p and R mod p. */
    if (!BN_set_bit(r, 2 * f->n * FE_LIMB_BITS) || !BN_mod(r, r, p, ctx)
            || !bn_to_limbs(f, f->rr, r))
        goto end;
    BN_zero(r);
    if (!BN_set_bit(r, f->n * FE_LIMB_BITS) || !BN_mod(r, r, p, ctx)
            || !bn_to_limbs(f, f->one, r))
        goto end;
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
static void point_dbl_minus3(const fe_field *f, fe_point *r, const fe_point *p)
{
    fe delta, gamma, beta, alpha, t, u;

    fe_mul(f, delta, p->Z, p->Z);
    fe_mul(f, gamma, p->Y, p->Y);
    fe_mul(f, beta, p->X, gamma);
    fe_sub(f, t, p->X, delta);
    fe_add(f, u, p->X, delta);
    fe_mul(f, alpha, t, u);
    fe_add(f, t, alpha, alpha);
    fe_add(f, alpha, alpha, t);         /* alpha = 3 (X - delta)(X + delta) */
    fe_add(f, u, p->Y, p->Z);
    fe_mul(f, u, u, u);
    fe_sub(f, u, u, gamma);
    fe_sub(f, r->Z, u, delta);          /* Z3 = (Y + Z)^2 - gamma - delta */
    fe_add(f, beta, beta, beta);
    fe_add(f, beta, beta, beta);        /* 4 beta */
    fe_mul(f, t, alpha, alpha);
    fe_sub(f, t, t, beta);
    fe_sub(f, t, t, beta);              /* X3 = alpha^2 - 8 beta */
    fe_sub(f, beta, beta, t);
    fe_mul(f, u, alpha, beta);
    fe_mul(f, gamma, gamma, gamma);
    fe_add(f, gamma, gamma, gamma);
    fe_add(f, gamma, gamma, gamma);
    fe_add(f, gamma, gamma, gamma);     /* 8 gamma^2 */
    fe_sub(f, r->Y, u, gamma);
    memcpy(r->X, t, sizeof(fe));
}

void fe_point_dbl(const fe_field *f, fe_point *r, const fe_point *p)
{
    fe xx, yy, yyyy, zz, s, m, t, u;

    if (f->a_is_minus3) {
        point_dbl_minus3(f, r, p);
        return;
    }

    /* dbl-2007-bl */
    fe_mul(f, xx, p->X, p->X);
    fe_mul(f, yy, p->Y, p->Y);
    fe_mul(f, yyyy, yy, yy);
    fe_mul(f, zz, p->Z, p->Z);
    fe_add(f, s, p->X, yy);
    fe_mul(f, s, s, s);
    fe_sub(f, s, s, xx);
    fe_sub(f, s, s, yyyy);
    fe_add(f, s, s, s);                 /* S = 2((X+YY)^2 - XX - YYYY) */
    fe_mul(f, m, zz, zz);
    fe_mul(f, m, m, f->a);
    fe_add(f, m, m, xx);
    fe_add(f, m, m, xx);
    fe_add(f, m, m, xx);                /* M = 3 XX + a ZZ^2 */
    fe_add(f, u, p->Y, p->Z);
    fe_mul(f, u, u, u);
    fe_sub(f, u, u, yy);
    fe_sub(f, r->Z, u, zz);             /* Z3 = (Y+Z)^2 - YY - ZZ */
    fe_mul(f, t, m, m);
    fe_sub(f, t, t, s);
    fe_sub(f, t, t, s);                 /* T = M^2 - 2S */
    fe_sub(f, u, s, t);
    fe_mul(f, u, m, u);
    fe_add(f, yyyy, yyyy, yyyy);
    fe_add(f, yyyy, yyyy, yyyy);
    fe_add(f, yyyy, yyyy, yyyy);        /* 8 YYYY */
    fe_sub(f, r->Y, u, yyyy);
    memcpy(r->X, t, sizeof(fe));
}

void fe_point_add(const fe_field *f, fe_point *r, const fe_point *p, const fe_point *q)
{
    fe z1z1, z2z2, u1, u2, s1, s2, h, i, j, rr, v, t;

    if (fe_is_zero(f, p->Z)) {
        *r = *q;
        return;
    }
    if (fe_is_zero(f, q->Z)) {
        *r = *p;
        return;
    }
    /* add-2007-bl */
    fe_mul(f, z1z1, p->Z, p->Z);
    fe_mul(f, z2z2, q->Z, q->Z);
    fe_mul(f, u1, p->X, z2z2);
    fe_mul(f, u2, q->X, z1z1);
    fe_mul(f, s1, p->Y, q->Z);
    fe_mul(f, s1, s1, z2z2);
    fe_mul(f, s2, q->Y, p->Z);
    fe_mul(f, s2, s2, z1z1);
    fe_sub(f, h, u2, u1);
    fe_sub(f, rr, s2, s1);
    if (fe_is_zero(f, h)) {
        if (fe_is_zero(f, rr)) {
            fe_point_dbl(f, r, p);
        } else {
            memset(r, 0, sizeof(*r));
            memcpy(r->X, f->one, sizeof(fe));
            memcpy(r->Y, f->one, sizeof(fe));
        }
        return;
    }
    fe_add(f, i, h, h);
    fe_mul(f, i, i, i);                 /* I = (2H)^2 */
    fe_mul(f, j, h, i);
    fe_add(f, rr, rr, rr);              /* r = 2 (S2 - S1) */
    fe_mul(f, v, u1, i);
    fe_add(f, t, p->Z, q->Z);
    fe_mul(f, t, t, t);
    fe_sub(f, t, t, z1z1);
    fe_sub(f, t, t, z2z2);
    fe_mul(f, r->Z, t, h);
    fe_mul(f, t, rr, rr);
    fe_sub(f, t, t, j);
    fe_sub(f, t, t, v);
    fe_sub(f, t, t, v);                 /* X3 */
    fe_sub(f, v, v, t);
    fe_mul(f, v, rr, v);
    fe_mul(f, s1, s1, j);
    fe_add(f, s1, s1, s1);
    fe_sub(f, r->Y, v, s1);
    memcpy(r->X, t, sizeof(fe));
}

int fe_point_madd(const fe_field *f, fe_point *r, const fe_point *p, const fe x, const fe y)
{
    fe z1z1, u2, s2, h, hh, i, j, rr, v, t;
    int ok;

    /* add-2007-bl with Z2 = 1 (madd-2007-bl) */
    fe_mul(f, z1z1, p->Z, p->Z);
    fe_mul(f, u2, x, z1z1);
    fe_mul(f, s2, y, p->Z);
    fe_mul(f, s2, s2, z1z1);
    fe_sub(f, h, u2, p->X);
    ok = !fe_is_zero(f, h) && !fe_is_zero(f, p->Z);
    fe_mul(f, hh, h, h);
    fe_add(f, i, hh, hh);
    fe_add(f, i, i, i);                 /* I = 4 HH */
    fe_mul(f, j, h, i);
    fe_sub(f, rr, s2, p->Y);
    fe_add(f, rr, rr, rr);
    fe_mul(f, v, p->X, i);
    fe_add(f, t, p->Z, h);
    fe_mul(f, t, t, t);
    fe_sub(f, t, t, z1z1);
    fe_sub(f, r->Z, t, hh);             /* Z3 = (Z1 + H)^2 - Z1Z1 - HH */
    fe_mul(f, t, rr, rr);
    fe_sub(f, t, t, j);
    fe_sub(f, t, t, v);
    fe_sub(f, t, t, v);                 /* X3 */
    fe_sub(f, v, v, t);
    fe_mul(f, v, rr, v);
    fe_mul(f, j, p->Y, j);
    fe_add(f, j, j, j);
    fe_sub(f, r->Y, v, j);
    memcpy(r->X, t, sizeof(fe));
    return ok;
}
