/*
 * CryptoPro key-encryption-key diversification, key wrap and unwrap
 * (RFC 4357, 6.3 to 6.5).  The caller has loaded the substitution tables
 * into the state with gost_init.
 */
#ifndef GOST_KEYWRAP_H
#define GOST_KEYWRAP_H

#include "gost89.h"

#ifdef __cplusplus
extern "C" {
#endif

/* out (32) = kek (32) diversified with ukm (8). out may equal kek. */
void keyDiversifyCryptoPro(gost89_state *c, const unsigned char *kek,
                           const unsigned char *ukm, unsigned char *out);
/* wrapped (44) = ukm (8) || encrypted key (32) || MAC (4).  Returns 1. */
int keyWrapCryptoPro(gost89_state *c, const unsigned char *kek,
                     const unsigned char *ukm,
                     const unsigned char *session_key,
                     unsigned char *wrapped);
/*
 * Decrypts a 32-byte key encrypted (ECB) under the key loaded in c and
 * checks its 4-byte MAC, computed with ukm (8) as IV.  Returns 1 with the
 * key in session_key; otherwise 0 and session_key is cleared.
 */
int keyUnwrapCheckMac(const gost89_state *c, const unsigned char *ukm,
                      const unsigned char *encrypted, const unsigned char *mac,
                      unsigned char *session_key);
/*
 * Unwraps wrapped (44) into session_key (32).  Returns 1 when the MAC
 * matches; otherwise 0 and session_key is cleared.
 */
int keyUnwrapCryptoPro(gost89_state *c, const unsigned char *kek,
                       const unsigned char *wrapped,
                       unsigned char *session_key);

#ifdef __cplusplus
}
#endif

#endif
