/* GOST R 34.11-94 hash (RFC 5831) over the GOST 28147-89 block cipher. */
#ifndef GOSTHASH_H
#define GOSTHASH_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/evp.h>

#include "gost89.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint64_t length;             /* bytes hashed in whole 32-byte blocks */
    gost89_state *cipher;        /* block cipher with the hash's tables */
    int pending_len;             /* bytes in remainder, 0 to 31 */
    unsigned char H[32];         /* chaining value */
    unsigned char sigma[32];     /* checksum: sum of the blocks mod 2^256 */
    unsigned char remainder[32]; /* incomplete last block */
} gost94_hash_state;

/* Zeroes the state and allocates a cipher with the tables; 0 on failure. */
int init_gost_hash_ctx(gost94_hash_state *ctx, const gost_subst_block *b);
/* Wipes and frees the cipher allocated by init_gost_hash_ctx. */
void done_gost_hash_ctx(gost94_hash_state *ctx);
/* Starts a new message; 0 when the state has no cipher. */
int start_hash(gost94_hash_state *ctx);
/* Absorbs data; returns 1. */
int hash_block(gost94_hash_state *ctx, const unsigned char *data, size_t len);
/* Writes the 32-byte hash; the state is left unchanged.  Returns 1. */
int finish_hash(gost94_hash_state *ctx, unsigned char *out);
/* Compression function on one 32-byte block M; H is updated in place. */
void hash_step(gost89_state *c, unsigned char *H, const unsigned char *M);

/*
 * Software EVP_MD for GOST R 34.11-94 with the CryptoPro parameters
 * (NID 809, "md_gost94"), made once; NULL when OpenSSL cannot build it.
 */
const EVP_MD *soft_digest_gost94(void);
void soft_digest_gost94_free(void);

#ifdef __cplusplus
}
#endif

#endif
