/*
 * Shared declarations of the GOST R 34.10 key code: ASN.1 structures, key
 * and public-key method helpers, signatures, VKO and key transport.
 */
#ifndef GOST_LCL_H
#define GOST_LCL_H

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "e_gost_err.h"
#include "gost_cipher.h"
#include "gost_keywrap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Engine-specific public-key controls. */
#define GOST_PKEY_CTRL_PARAMSET (EVP_PKEY_ALG_CTRL + 1)
#define GOST_PKEY_CTRL_MAC_LEN  (EVP_PKEY_ALG_CTRL + 5)

/* Context data of the GOST R 34.10 public-key methods. */
struct gost_pkey_ctx_data {
    int paramset_nid;
    const EVP_MD *sign_digest;
    unsigned char *ukm;
    int peer_key_marked;
};

/* Context data of the GOST 28147-89 MAC public-key methods. */
struct gost_mac_ctx_data {
    short key_present;
    short mac_length;
    int paramset_nid;
    const EVP_MD *mac_digest;
    unsigned char mac_key[32];
};

/* Size of the UKM that key agreement and key transport use. */
#define GOST_UKM_SIZE 8

/* ASN.1 structures. */
typedef struct {
    ASN1_OCTET_STRING *encrypted_key;
    ASN1_OCTET_STRING *imit;
} GOST_KEY_INFO;
DECLARE_ASN1_FUNCTIONS(GOST_KEY_INFO)

typedef struct {
    ASN1_OBJECT *cipher;
    X509_PUBKEY *ephem_key;
    ASN1_OCTET_STRING *eph_iv;
} GOST_KEY_AGREEMENT_INFO;
DECLARE_ASN1_FUNCTIONS(GOST_KEY_AGREEMENT_INFO)

typedef struct {
    GOST_KEY_INFO *key_info;
    GOST_KEY_AGREEMENT_INFO *key_agreement_info;
} GOST_KEY_TRANSPORT;
DECLARE_ASN1_FUNCTIONS(GOST_KEY_TRANSPORT)

typedef struct {
    ASN1_OBJECT *key_params;
    ASN1_OBJECT *hash_params;
    ASN1_OBJECT *cipher_params;
} GOST_KEY_PARAMS;
DECLARE_ASN1_FUNCTIONS(GOST_KEY_PARAMS)

typedef struct {
    ASN1_OCTET_STRING *iv;
    ASN1_OBJECT *enc_param_set;
} GOST_CIPHER_PARAMS;
DECLARE_ASN1_FUNCTIONS(GOST_CIPHER_PARAMS)

typedef struct {
    GOST_KEY_TRANSPORT *gkt;
} GOST_CLIENT_KEY_EXCHANGE_PARAMS;
DECLARE_ASN1_FUNCTIONS(GOST_CLIENT_KEY_EXCHANGE_PARAMS)

typedef struct {
    ASN1_OCTET_STRING *masked_priv_key;
    ASN1_OCTET_STRING *public_key;
} MASKED_GOST_KEY;
DECLARE_ASN1_FUNCTIONS(MASKED_GOST_KEY)

/* Parameter sets (curves). */
typedef struct {
    int nid;
    const char *a;
    const char *b;
    const char *p;
    const char *q;
    const char *x;
    const char *y;
} r3410_curve_row;
extern const r3410_curve_row R3410_2001_paramset[];
extern const r3410_curve_row R3410_2012_512_paramset[];

int fill_GOST_EC_params(EC_KEY *eckey, int nid);
/* The key type a curve belongs to: 811/979 for the 256-bit sets (as asked),
 * 980 for the 512-bit sets, 0 for an unknown curve. */
int gost_curve_bits(int nid);

/* Number conversions (hash values and keys are little-endian). */
BIGNUM *hashsum2bn(const unsigned char *dgst, size_t len);
int store_bignum(const BIGNUM *bn, unsigned char *buf, int len);

/* Key methods. */
int register_ameth_gost(int nid, EVP_PKEY_ASN1_METHOD **ameth,
                        const char *pemstr, const char *info);
int register_pmeth_gost(int nid, EVP_PKEY_METHOD **pmeth, int flags);
int gost_decode_nid_params(EVP_PKEY *pkey, int pkey_nid, int param_nid);
const BIGNUM *gost_get0_priv_key(const EVP_PKEY *pkey);
int gost_key_default_digest(int pkey_nid);
/* Frees token key data still attached to a key (set by the engine). */
void gost_set_key_data_free(void (*fn)(void *));

/* Signatures. */
DSA_SIG *gost_ec_sign(const unsigned char *dgst, int dlen, EC_KEY *eckey);
int gost_ec_verify(const unsigned char *dgst, int dlen, DSA_SIG *sig,
                   EC_KEY *ec);
int gost_ec_compute_public(EC_KEY *ec);
/* r = k * generator for a secret k, in steps independent of k. */
int gost_ec_mul_generator(const EC_GROUP *group, EC_POINT *r, const BIGNUM *k,
                          BN_CTX *ctx);
/* r = g_scalar * generator + p_scalar * point, for public scalars. */
int gost_ec_mul_public(const EC_GROUP *group, EC_POINT *r, const BIGNUM *g_scalar,
                       const EC_POINT *point, const BIGNUM *p_scalar, BN_CTX *ctx);
/* r = k * point for a secret k, in steps independent of k. */
int gost_ec_mul_point(const EC_GROUP *group, EC_POINT *r, const EC_POINT *point,
                      const BIGNUM *k, BN_CTX *ctx);
/*
 * Signing and verification on the curves with a table, wholly in the
 * engine's own arithmetic: 1 signed / valid, 0 failed / invalid, -1 for a
 * curve or case the caller computes the generic way.  r and s of a
 * verification are in [1, q - 1].
 */
int gost_ec_sign_fast(const EC_GROUP *group, const BIGNUM *priv, const unsigned char *dgst,
                      int dlen, BIGNUM *r, BIGNUM *s);
int gost_ec_verify_fast(const EC_GROUP *group, const EC_POINT *pub, const unsigned char *dgst,
                        int dlen, const BIGNUM *sig_r, const BIGNUM *sig_s);
/*
 * The signing nonce: 0 < k < q, as len little-endian bytes (q likewise).
 * gost_ec_sign_nonce draws it with gost_ec_random_nonce in the library;
 * test programs link a replacement that can fix it
 * (engines/gost/orig/tests/fixed_nonce.c).
 */
int gost_ec_sign_nonce(unsigned char *k, const unsigned char *q, int len);
int gost_ec_random_nonce(unsigned char *k, const unsigned char *q, int len);
int gost_ec_keygen(EC_KEY *ec);
int pack_sign_cp(DSA_SIG *s, int order, unsigned char *sig, size_t *siglen);
DSA_SIG *unpack_cp_signature(const unsigned char *sig, size_t siglen);
/*
 * Test programs only (fixed_nonce.c, never in the library): fixes k of the
 * next signatures (NULL restores random k).
 */
void gost_ec_sign_set_test_k(const BIGNUM *k);

/* Software public-key operations. */
int pkey_gost_ec_cp_sign(EVP_PKEY_CTX *ctx, unsigned char *sig,
                         size_t *siglen, const unsigned char *tbs,
                         size_t tbs_len);
int VKO_compute_key(unsigned char *shared_key, const EC_POINT *pub_key,
                    const EC_KEY *priv_key, const unsigned char *ukm,
                    int dgst_nid);
/* The VKO point (x || y, little-endian, 2 * coord_len bytes) before it is
 * hashed; 1 or 0. */
int VKO_shared_point(unsigned char *out, const EC_POINT *pub_key,
                     const EC_KEY *priv_key, const unsigned char *ukm, int coord_len);
/* VKO with a given digest; coord_len is the curve's coordinate size.
 * Returns the digest length, 0 on failure. */
int VKO_compute_key_md(unsigned char *shared_key, const EC_POINT *pub_key,
                       const EC_KEY *priv_key, const unsigned char *ukm,
                       const EVP_MD *md, int coord_len);
int pkey_gost_ec_derive(EVP_PKEY_CTX *ctx, unsigned char *key,
                        size_t *keylen);
int pkey_GOST_ECcp_encrypt(EVP_PKEY_CTX *pctx, unsigned char *out,
                           size_t *out_len, const unsigned char *key,
                           size_t key_len);
int pkey_GOST_ECcp_decrypt(EVP_PKEY_CTX *pctx, unsigned char *out,
                           size_t *out_len, const unsigned char *in,
                           size_t in_len);

#ifdef __cplusplus
}
#endif

#endif /* GOST_LCL_H */
