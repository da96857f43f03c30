/*
 * GOST R 34.11-2012 (Streebog) hash, 256-bit and 512-bit results.
 *
 * Blocks are read as little-endian numbers (byte 0 least significant) and
 * the result is written in the same order.  RFC 6986 prints its examples
 * as big-endian numbers, i.e. byte-reversed against these byte strings.
 */
#ifndef GOSTHASH2012_H
#define GOSTHASH2012_H

#include <stddef.h>
#include <openssl/evp.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gost2012_hash_state {
    unsigned char block[64];   /* incomplete block */
    unsigned char result[64];  /* output area of the finish function */
    unsigned char h[64];       /* chaining value */
    unsigned char N[64];       /* bits processed, 512-bit little-endian */
    unsigned char Sigma[64];   /* sum of the message blocks mod 2^512 */
    int block_len;             /* bytes held in block (0..63) */
    int digest_bits;           /* 256 or 512 */
} gost2012_hash_state;

/*
 * Zeroes the state, sets digest_bits and the initial chaining value.
 * digest_bits other than 256 is treated as 512.  Returns 1.
 */
int init_gost2012_hash_ctx(gost2012_hash_state *state, int digest_bits);

/* Absorbs len bytes of data. */
void gost2012_hash_block(gost2012_hash_state *state,
                         const unsigned char *data, size_t len);

/*
 * Writes 32 bytes (256-bit) or 64 bytes (512-bit) to out.  The padding is
 * consumed: the state must be initialised again before reuse.
 */
void gost2012_finish_hash(gost2012_hash_state *state, unsigned char *out);

/*
 * Software-only digests for NID_id_GostR3411_2012_256 (982) and
 * NID_id_GostR3411_2012_512 (983).  Made on first call and kept; NULL when
 * OpenSSL cannot build the method.  soft_digests_gost2012_free releases
 * both (the engine's destroy function calls it).
 */
const EVP_MD *soft_digest_gost2012_256(void);
const EVP_MD *soft_digest_gost2012_512(void);
void soft_digests_gost2012_free(void);

#ifdef __cplusplus
}
#endif

#endif /* GOSTHASH2012_H */
