/*
 * Arithmetic modulo a curve's prime p, and Jacobian point operations on
 * y^2 = x^3 + a x + b, for the 256-bit and 512-bit GOST curves.  Primes of
 * the form 2^(whole limbs) - c with a small c (CryptoPro-A: 2^256 - 617,
 * TC26-512-A: 2^512 - 569) keep elements as they are and reduce a product
 * by folding its upper half times c; any other odd modulus (other curves, the
 * group orders) uses Montgomery form.  The "Montgomery form" below is the
 * element itself for the special primes (R = 1), so callers need not tell
 * the two apart.  Elements are little-endian limbs, always reduced below p;
 * every operation runs the same steps whatever the values.
 */
#ifndef GOST_EC_FE_H
#define GOST_EC_FE_H

#include <stdint.h>

#include <openssl/bn.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * 64-bit limbs where the compiler has 128-bit products; 32-bit limbs
 * otherwise (the 32-bit x86 build), or on request (GOST_EC_FE_LIMB32, to
 * measure that path on x86_64).
 */
#if defined(__SIZEOF_INT128__) && !defined(GOST_EC_FE_LIMB32)
typedef uint64_t fe_limb;
typedef unsigned __int128 fe_dlimb;
#define FE_LIMB_BITS 64
#else
typedef uint32_t fe_limb;
typedef uint64_t fe_dlimb;
#define FE_LIMB_BITS 32
#endif
#define FE_MAX_LIMBS (512 / FE_LIMB_BITS)

typedef fe_limb fe[FE_MAX_LIMBS];

typedef struct {
    int n;          /* limbs in use */
    int kind;       /* arithmetic variant, FE_KIND_* in gost_ec_fe.c */
    fe_limb c;      /* p = 2^(n FE_LIMB_BITS) - c, for the special primes */
    fe p;
    fe_limb n0;     /* -p^-1 mod 2^FE_LIMB_BITS */
    fe rr;          /* R^2 mod p, R = 2^(n FE_LIMB_BITS) */
    fe one;         /* R mod p: 1 in Montgomery form */
    fe a;           /* the curve's a, Montgomery form */
    int a_is_minus3;
} fe_field;

/* Jacobian point (X / Z^2, Y / Z^3); Z = 0 is the point at infinity. */
typedef struct {
    fe X, Y, Z;
} fe_point;

/*
 * Sets up the field of p (odd, 256 or 512 bits rounded up to whole limbs)
 * and curve a; also serves for arithmetic modulo a group order (a = 0).
 */
int fe_field_init(fe_field *f, const BIGNUM *p, const BIGNUM *a);

void fe_add(const fe_field *f, fe r, const fe a, const fe b);
void fe_sub(const fe_field *f, fe r, const fe a, const fe b);
void fe_mul(const fe_field *f, fe r, const fe a, const fe b);
void fe_sqr(const fe_field *f, fe r, const fe a);
int fe_is_zero(const fe_field *f, const fe a);
/* r = a^(p-2) = a^-1 (0 for 0), by a fixed chain of products. */
void fe_inv(const fe_field *f, fe r, const fe a);
/*
 * r = a^-1 for a public a, plain numbers (not Montgomery form), in
 * variable time; 0 for a = 0.
 */
int fe_inv_public(const fe_field *f, fe r, const fe a);
/* Plain number (little-endian limbs, below 2^(n FE_LIMB_BITS)) to Montgomery form mod p. */
void fe_reduce_to_mont(const fe_field *f, fe r, const fe plain);
/* Montgomery form to the plain number, and to n limbs' worth of little-endian bytes. */
void fe_from_mont(const fe_field *f, fe r, const fe a);
void fe_to_bytes(const fe_field *f, unsigned char *b, const fe plain);

/* BIGNUM (0 <= v < p) to Montgomery form, and back. */
int fe_from_bn(const fe_field *f, fe r, const BIGNUM *v);
int fe_to_bn(const fe_field *f, BIGNUM *r, const fe a);
/* n limbs' worth of little-endian bytes as limbs (no conversion). */
void fe_from_bytes(const fe_field *f, fe r, const unsigned char *b);

/* r = 2 P. */
void fe_point_dbl(const fe_field *f, fe_point *r, const fe_point *p);
/*
 * r = P + Q for any P, Q (infinity and equal points handled); variable
 * time, for public values.
 */
void fe_point_add(const fe_field *f, fe_point *r, const fe_point *p, const fe_point *q);
/*
 * r = P + (x, y) for an affine point, in a fixed sequence of operations;
 * returns 0 (r unusable) when P shares x with the point or is infinity.
 */
int fe_point_madd(const fe_field *f, fe_point *r, const fe_point *p, const fe x, const fe y);

#ifdef __cplusplus
}
#endif

#endif /* GOST_EC_FE_H */
