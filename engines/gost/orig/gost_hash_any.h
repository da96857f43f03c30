/*
 * A GOST R 34.11 hash chosen by its NID (GOST R 34.11-94 with the CryptoPro
 * parameters, GOST R 34.11-2012 256 or 512 bits), computed straight through
 * the hash functions, never through EVP, and without allocations of its
 * own.  The engine's software digests and the software token hash with it.
 */
#ifndef GOST_HASH_ANY_H
#define GOST_HASH_ANY_H

#include <stddef.h>

#include "gosthash.h"
#include "gosthash2012.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gost_hash_ctx {
    int nid;
    union {
        struct {
            gost94_hash_state h;
            gost89_state cipher;    /* h.cipher points here */
        } g94;
        gost2012_hash_state g2012;
    } u;
} gost_hash_ctx;

/* Starts a hash; 0 for a NID that is none of the three. */
int gost_hash_init(gost_hash_ctx *c, int nid);
/* The result's size in bytes. */
size_t gost_hash_size(const gost_hash_ctx *c);
int gost_hash_update(gost_hash_ctx *c, const void *data, size_t len);
/* Writes gost_hash_size bytes; start again before reusing the context. */
int gost_hash_final(gost_hash_ctx *c, unsigned char *md);
/* Makes dst a copy of src (the copy keeps its own cipher). */
void gost_hash_copy(gost_hash_ctx *dst, const gost_hash_ctx *src);

#ifdef __cplusplus
}
#endif

#endif /* GOST_HASH_ANY_H */
