/*
 * GOST R 34.10-2001 / 34.10-2012 signatures (RFC 5832, RFC 7091), public
 * point computation and key generation on the engine's curves.
 */
#include <string.h>

#include <openssl/rand.h>

#include "gost_lcl.h"

/* Hash values are little-endian numbers of at most 64 bytes. */
BIGNUM *hashsum2bn(const unsigned char *dgst, size_t len)
{
    /* The caller owns the returned BIGNUM. Digests longer than 64 bytes are refused with NULL. */
    if (len > 64)
        return NULL;
    return BN_lebin2bn(dgst, (int)len, NULL);
}

int store_bignum(const BIGNUM *bn, unsigned char *buf, int len)
{
    /* BN_bn2binpad writes big-endian, left-padded to len, and returns -1 when bn needs more than
       len bytes, so 1 means the whole number fit. */
    return BN_bn2binpad(bn, buf, len) == len;
}

/* 1 when a < b, for len little-endian bytes, in steps independent of a. */
static int ct_less(const unsigned char *a, const unsigned char *b, int len)
{
    /* Subtracts b from a byte by byte, starting at the least significant end; bit 8 of the wrapped
       unsigned difference is the borrow. For example, a = {0x05, 0x01} and b = {0x06, 0x01}: byte
       0 borrows, then 1 - 1 - 1 is negative, so the final borrow is 1 and a < b. */
    unsigned borrow = 0;

    for (int i = 0; i < len; i++)
        borrow = ((unsigned)a[i] - b[i] - borrow) >> 8 & 1;
    return (int)borrow;
}

/* Fills len bytes of k with a little-endian nonce, uniform in [1, q - 1], by rejection sampling; q
   is also little-endian in len bytes. Returns 1, or 0 with k wiped when the RNG fails or 1000
   candidates are all rejected. */
int gost_ec_random_nonce(unsigned char *k, const unsigned char *q, int len)
{
    unsigned char top = 0xff;
    int last = len - 1;

    /* last is the index of q's most significant nonzero byte, and top is the smallest mask of the
       form 2^m - 1 that covers that byte's top bit. For example, q[last] = 0x40 stops at top =
       0x7f, so candidates stay below twice q and about half or more are accepted. */
    while (last > 0 && q[last] == 0)
        last--;
    while (top >> 1 >= q[last])
        top >>= 1;
    /* Candidates below the bit length of q, until one is in [1, q - 1]. */
    for (int tries = 0; tries < 1000; tries++) {
        unsigned char any = 0;
        if (RAND_priv_bytes(k, len) != 1)
            break;
        /* Masking the top byte and zeroing the bytes above it keeps each candidate below 2^(bit
           length of q). */
        k[last] &= top;
        memset(k + last + 1, 0, (size_t)(len - last - 1));
        for (int i = 0; i < len; i++)
            any |= k[i];
        /* The bitwise & evaluates both tests on every candidate, rejecting 0 and any value not
           below q. */
        if ((any != 0) & ct_less(k, q, len))
            return 1;
    }
    OPENSSL_cleanse(k, (size_t)len);
    return 0;
}

/* Draws k in [1, q - 1] through whichever gost_ec_sign_nonce is linked. The order is limited to 64
   bytes, and only the nonce buffer is wiped, since q is public. */
static int pick_k(BIGNUM *k, const BIGNUM *order)
{
    unsigned char kb[64], qb[64];
    int len = BN_num_bytes(order), ok;

    ok = len <= (int)sizeof(qb) && BN_bn2lebinpad(order, qb, len) == len
         && gost_ec_sign_nonce(kb, qb, len) && BN_lebin2bn(kb, len, k) != NULL;
    if (!ok)
        GOSTerr(GOST_F_GOST_EC_SIGN, GOST_R_RNG_ERROR);
    OPENSSL_cleanse(kb, sizeof(kb));
    return ok;
}

/* e = hash mod q, with 0 taken as 1. */
static int hash_to_e(BIGNUM *e, const unsigned char *dgst, int dlen,
                     const BIGNUM *order, BN_CTX *ctx)
{
    BIGNUM *md = hashsum2bn(dgst, (size_t)dlen);
    /* BN_one runs only when the reduced value is zero, so e is never 0 and always has an inverse
       mod the prime q during verification. */
    int ok = md != NULL && BN_mod(e, md, order, ctx)
             && (!BN_is_zero(e) || BN_one(e));

    BN_free(md);
    return ok;
}

/* Signs a 32- or 64-byte digest with the key's private scalar. Returns a new DSA_SIG that the
   caller owns, or NULL. */
DSA_SIG *gost_ec_sign(const unsigned char *dgst, int dlen, EC_KEY *eckey)
{
    DSA_SIG *newsig = NULL, *ret = NULL;
    const EC_GROUP *group;
    const BIGNUM *priv_key;
    BIGNUM *order, *e, *k, *r, *s, *X, *tmp, *tmp2;
    EC_POINT *C = NULL;
    BN_CTX *ctx;

    if (dgst == NULL || (dlen != 32 && dlen != 64) || eckey == NULL)
        return NULL;
    group = EC_KEY_get0_group(eckey);
    priv_key = EC_KEY_get0_private_key(eckey);
    if (group == NULL || priv_key == NULL) {
        GOSTerr(GOST_F_GOST_EC_SIGN, ERR_R_INTERNAL_ERROR);
        return NULL;
    }
    ctx = BN_CTX_secure_new();
    if (ctx == NULL) {
        GOSTerr(GOST_F_GOST_EC_SIGN, ERR_R_MALLOC_FAILURE);
        return NULL;
    }
    BN_CTX_start(ctx);
    order = BN_CTX_get(ctx);
    e = BN_CTX_get(ctx);
    k = BN_CTX_get(ctx);
    X = BN_CTX_get(ctx);
    tmp = BN_CTX_get(ctx);
    tmp2 = BN_CTX_get(ctx);
    r = BN_new();
    s = BN_new();
    newsig = DSA_SIG_new();
    C = EC_POINT_new(group);
    if (tmp2 == NULL || r == NULL || s == NULL || newsig == NULL || C == NULL) {
        GOSTerr(GOST_F_GOST_EC_SIGN, ERR_R_MALLOC_FAILURE);
        goto err;
    }
    /* A fast path may sign on its own: 1 means r and s are filled, 0 is a hard failure, and any
       other value falls through to the generic BIGNUM code below. */
    switch (gost_ec_sign_fast(group, priv_key, dgst, dlen, r, s)) {
    case 1:
        goto done;
    case 0:
        GOSTerr(GOST_F_GOST_EC_SIGN, ERR_R_INTERNAL_ERROR);
        goto err;
    default:
        break;
    }
    if (!EC_GROUP_get_order(group, order, ctx)
            || !hash_to_e(e, dgst, dlen, order, ctx)) {
        GOSTerr(GOST_F_GOST_EC_SIGN, ERR_R_INTERNAL_ERROR);
        goto err;
    }
    /* The outer loop redraws k when s is 0, and the inner loop when r = x(kP) mod q is 0; a
       signature may contain neither zero value. */
    do {
        do {
            if (!pick_k(k, order))
                goto err;
            /* The generator multiplication runs the same steps for every k. */
            if (!gost_ec_mul_generator(group, C, k, ctx)) {
                GOSTerr(GOST_F_GOST_EC_SIGN, ERR_R_EC_LIB);
                goto err;
            }
            if (!EC_POINT_get_affine_coordinates(group, C, X, NULL, ctx)
                    || !BN_nnmod(r, X, order, ctx)) {
                GOSTerr(GOST_F_GOST_EC_SIGN, ERR_R_INTERNAL_ERROR);
                goto err;
            }
        } while (BN_is_zero(r));
        /* s = (r*d + k*e) mod q */
        if (!BN_mod_mul(tmp, priv_key, r, order, ctx)
                || !BN_mod_mul(tmp2, k, e, order, ctx)
                || !BN_mod_add(s, tmp, tmp2, order, ctx)) {
            GOSTerr(GOST_F_GOST_EC_SIGN, ERR_R_INTERNAL_ERROR);
            goto err;
        }
    } while (BN_is_zero(s));
 done:
    /* After set0 the signature owns r and s, so the local pointers are dropped and newsig is
       handed out instead of freed. */
    if (!DSA_SIG_set0(newsig, r, s)) {
        GOSTerr(GOST_F_GOST_EC_SIGN, ERR_R_INTERNAL_ERROR);
        goto err;
    }
    r = s = NULL;
    ret = newsig;
    newsig = NULL;
 err:
    /* k is cleared before the secure context ends. r and s are freed only if they were not handed
       to a signature. */
    BN_clear(k);
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    EC_POINT_free(C);
    BN_free(r);
    BN_free(s);
    DSA_SIG_free(newsig);
    return ret;
}

/* Checks a signature against a 32- or 64-byte digest and the key's public point. Returns 1 only on
   a match; returns 0 for a mismatch, malformed input or errors. */
int gost_ec_verify(const unsigned char *dgst, int dlen, DSA_SIG *sig,
                   EC_KEY *ec)
{
    const EC_GROUP *group = ec != NULL ? EC_KEY_get0_group(ec) : NULL;
    const EC_POINT *pub_key;
    const BIGNUM *sig_r = NULL, *sig_s = NULL;
    BIGNUM *order, *e, *v, *z1, *z2, *X, *R;
    EC_POINT *C = NULL;
    BN_CTX *ctx;
    int ok = 0;

    if (dgst == NULL || sig == NULL || group == NULL
            || (dlen != 32 && dlen != 64))
        return 0;
    /* A plain BN_CTX suffices, since every value here is public. */
    ctx = BN_CTX_new();
    if (ctx == NULL) {
        GOSTerr(GOST_F_GOST_EC_VERIFY, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    BN_CTX_start(ctx);
    order = BN_CTX_get(ctx);
    e = BN_CTX_get(ctx);
    v = BN_CTX_get(ctx);
    z1 = BN_CTX_get(ctx);
    z2 = BN_CTX_get(ctx);
    X = BN_CTX_get(ctx);
    R = BN_CTX_get(ctx);
    if (R == NULL) {
        GOSTerr(GOST_F_GOST_EC_VERIFY, ERR_R_MALLOC_FAILURE);
        goto err;
    }
    pub_key = EC_KEY_get0_public_key(ec);
    if (pub_key == NULL || !EC_GROUP_get_order(group, order, ctx)) {
        GOSTerr(GOST_F_GOST_EC_VERIFY, ERR_R_INTERNAL_ERROR);
        goto err;
    }
    DSA_SIG_get0(sig, &sig_r, &sig_s);
    /* Both halves must lie in [1, q - 1]. */
    if (sig_r == NULL || sig_s == NULL || BN_is_zero(sig_r)
            || BN_is_zero(sig_s) || BN_is_negative(sig_r)
            || BN_is_negative(sig_s) || BN_cmp(sig_r, order) >= 0
            || BN_cmp(sig_s, order) >= 0) {
        GOSTerr(GOST_F_GOST_EC_VERIFY, GOST_R_SIGNATURE_PARTS_GREATER_THAN_Q);
        goto err;
    }
    /* Same fast-path contract as signing: 1 accepts, 0 rejects, and any other value uses the
       generic code. */
    switch (gost_ec_verify_fast(group, pub_key, dgst, dlen, sig_r, sig_s)) {
    case 1:
        ok = 1;
        goto err;
    case 0:
        GOSTerr(GOST_F_GOST_EC_VERIFY, GOST_R_SIGNATURE_MISMATCH);
        goto err;
    default:
        break;
    }
    /* With v = e^-1 mod q, z1 = s v and z2 = -r v mod q. q - r equals -r mod q because r lies in
       [1, q - 1]; for example, q = 7 and r = 3 give 4. These are the scalars of C = z1 P + z2 Q,
       whose x mod q must equal r. */
    if (!hash_to_e(e, dgst, dlen, order, ctx)
            || BN_mod_inverse(v, e, order, ctx) == NULL
            || !BN_mod_mul(z1, sig_s, v, order, ctx)
            || !BN_sub(z2, order, sig_r)
            || !BN_mod_mul(z2, z2, v, order, ctx)) {
        GOSTerr(GOST_F_GOST_EC_VERIFY, ERR_R_INTERNAL_ERROR);
        goto err;
    }
    C = EC_POINT_new(group);
    if (C == NULL) {
        GOSTerr(GOST_F_GOST_EC_VERIFY, ERR_R_MALLOC_FAILURE);
        goto err;
    }
    if (!gost_ec_mul_public(group, C, z1, pub_key, z2, ctx)) {
        GOSTerr(GOST_F_GOST_EC_VERIFY, ERR_R_EC_LIB);
        goto err;
    }
    if (!EC_POINT_get_affine_coordinates(group, C, X, NULL, ctx)
            || !BN_nnmod(R, X, order, ctx)) {
        GOSTerr(GOST_F_GOST_EC_VERIFY, ERR_R_INTERNAL_ERROR);
        goto err;
    }
    if (BN_cmp(R, sig_r) != 0) {
        GOSTerr(GOST_F_GOST_EC_VERIFY, GOST_R_SIGNATURE_MISMATCH);
        goto err;
    }
    ok = 1;
 err:
    EC_POINT_free(C);
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return ok;
}

/* Sets the public point to d * G for the key's private scalar d, replacing any earlier public key.
   Returns 1 on success. */
int gost_ec_compute_public(EC_KEY *ec)
{
    const EC_GROUP *group = ec != NULL ? EC_KEY_get0_group(ec) : NULL;
    const BIGNUM *priv_key;
    EC_POINT *pub_key = NULL;
    BN_CTX *ctx = NULL;
    int ok = 0;

    if (group == NULL) {
        GOSTerr(GOST_F_GOST_EC_COMPUTE_PUBLIC, GOST_R_KEY_IS_NOT_INITIALIZED);
        return 0;
    }
    ctx = BN_CTX_secure_new();
    if (ctx == NULL) {
        GOSTerr(GOST_F_GOST_EC_COMPUTE_PUBLIC, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    priv_key = EC_KEY_get0_private_key(ec);
    if (priv_key == NULL) {
        GOSTerr(GOST_F_GOST_EC_COMPUTE_PUBLIC, ERR_R_EC_LIB);
        goto err;
    }
    pub_key = EC_POINT_new(group);
    if (pub_key == NULL || !gost_ec_mul_generator(group, pub_key, priv_key, ctx)
            || !EC_KEY_set_public_key(ec, pub_key)) {
        GOSTerr(GOST_F_GOST_EC_COMPUTE_PUBLIC, ERR_R_EC_LIB);
        goto err;
    }
    ok = 1;
 err:
    EC_POINT_free(pub_key);
    BN_CTX_free(ctx);
    return ok;
}

/* Draws d uniformly from [1, q - 1], redrawing the 0 that BN_priv_rand_range can yield from [0,
   q). It then stores d and derives the public point. d lives in secure memory and is cleared when
   freed. */
int gost_ec_keygen(EC_KEY *ec)
{
    const EC_GROUP *group = ec != NULL ? EC_KEY_get0_group(ec) : NULL;
    BIGNUM *order = NULL, *d = NULL;
    int ok = 0;

    if (group == NULL) {
        GOSTerr(GOST_F_GOST_EC_KEYGEN, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    order = BN_new();
    d = BN_secure_new();
    if (order == NULL || d == NULL || !EC_GROUP_get_order(group, order, NULL)) {
        GOSTerr(GOST_F_GOST_EC_KEYGEN, ERR_R_INTERNAL_ERROR);
        goto err;
    }
    do {
        if (!BN_priv_rand_range(d, order)) {
            GOSTerr(GOST_F_GOST_EC_KEYGEN, GOST_R_RNG_ERROR);
            goto err;
        }
    } while (BN_is_zero(d));
    if (!EC_KEY_set_private_key(ec, d)) {
        GOSTerr(GOST_F_GOST_EC_KEYGEN, ERR_R_INTERNAL_ERROR);
        goto err;
    }
    ok = gost_ec_compute_public(ec);
 err:
    BN_free(order);
    BN_clear_free(d);
    return ok;
}

/* Signature bytes: s then r, each big-endian in order bytes. */
int pack_sign_cp(DSA_SIG *s, int order, unsigned char *sig, size_t *siglen)
{
    const BIGNUM *sig_r = NULL, *sig_s = NULL;

    DSA_SIG_get0(s, &sig_r, &sig_s);
    *siglen = 2 * (size_t)order;
    memset(sig, 0, *siglen);
    store_bignum(sig_s, sig, order);
    store_bignum(sig_r, sig + order, order);
    DSA_SIG_free(s);
    return 1;
}

DSA_SIG *unpack_cp_signature(const unsigned char *sigbuf, size_t siglen)
{
    DSA_SIG *sig = DSA_SIG_new();
    BIGNUM *r, *s;
    /* Each half is siglen / 2 bytes, s first and then r, both big-endian. With an odd siglen the
       last byte is ignored. */
    int half = (int)(siglen / 2);

    if (sig == NULL) {
        GOSTerr(GOST_F_UNPACK_CP_SIGNATURE, ERR_R_MALLOC_FAILURE);
        return NULL;
    }
    s = BN_bin2bn(sigbuf, half, NULL);
    r = BN_bin2bn(sigbuf + half, half, NULL);
    /* set0 takes r and s only on success, so on failure they are freed here along with the empty
       signature. */
    if (r == NULL || s == NULL || !DSA_SIG_set0(sig, r, s)) {
        GOSTerr(GOST_F_UNPACK_CP_SIGNATURE, ERR_R_MALLOC_FAILURE);
        BN_free(r);
        BN_free(s);
        DSA_SIG_free(sig);
        return NULL;
    }
    return sig;
}
