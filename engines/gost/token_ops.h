/*
 * The engine's token paths: GOST R 34.11 digests that hash on the token
 * session handed over with "SET_SESSION" when "SET_HASH_TYPE" asks for it,
 * and signing and key-transport decryption with keys that carry token key
 * data.
 */
#ifndef ZV_GE_TOKEN_OPS_H
#define ZV_GE_TOKEN_OPS_H

#include <stddef.h>

#include <openssl/evp.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Digests of NIDs 809, 982 and 983; made once, freed by the destroy calls. */
const EVP_MD *zv_ge_digest_gost(void);
const EVP_MD *zv_ge_digest_gost2012_256(void);
const EVP_MD *zv_ge_digest_gost2012_512(void);
void zv_ge_digest_gost_destroy(void);
void zv_ge_digest_gost2012_256_destroy(void);
void zv_ge_digest_gost2012_512_destroy(void);

/* Sign entry of the GOST R 34.10 public-key methods: 1 or 0. */
int zv_ge_sign(EVP_PKEY_CTX *ctx, unsigned char *sig, size_t *siglen,
               const unsigned char *tbs, size_t tbslen);
/* Decrypt entry (key transport): 1, 0 or -1. */
int zv_ge_vko(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *outlen,
              const unsigned char *in, size_t inlen);

#ifdef __cplusplus
}
#endif

#endif /* ZV_GE_TOKEN_OPS_H */
