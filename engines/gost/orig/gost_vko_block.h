/*
 * The parameter block of the vendor's GOST R 34.10-2012 key-agreement
 * mechanism, as the token library and the engine hand it to a token.
 */
#ifndef GOST_VKO_BLOCK_H
#define GOST_VKO_BLOCK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The longest block: a 512-bit public value and an 8-byte UKM. */
#define GOST_VKO2012_BLOCK_MAX (4 + 4 + 128 + 4 + 8)

/*
 * Writes the block to out: the derivation function, the public value's
 * length, the public value (x then y, little-endian), the UKM's length and
 * the UKM, the numbers as 4-byte little-endian words.  Returns its length,
 * 12 + pub_len + ukm_len; out must hold that many bytes.
 */
size_t gost_vko2012_block(unsigned char *out, unsigned long kdf, const unsigned char *pub,
                          size_t pub_len, const unsigned char *ukm, size_t ukm_len);

#ifdef __cplusplus
}
#endif

#endif
