/*
 * Kuznyechik block functions and key schedule.
 */
#ifndef GOST_GRASSHOPPER_CORE_H
#define GOST_GRASSHOPPER_CORE_H

#include "gost_grasshopper_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Round keys K1..K10 of a 32-byte key. */
void grasshopper_set_encrypt_key(grasshopper_round_keys_t *subkeys,
                                 const grasshopper_key_t *key);

/* Round keys for grasshopper_decrypt_block: K1, L^-1(K2..K9), K10. */
void grasshopper_set_decrypt_key(grasshopper_round_keys_t *subkeys,
                                 const grasshopper_key_t *key);

/* One block; source, target and the scratch block buffer may overlap. */
void grasshopper_encrypt_block(const grasshopper_round_keys_t *subkeys,
                               const grasshopper_w128_t *source,
                               grasshopper_w128_t *target,
                               grasshopper_w128_t *buffer);
void grasshopper_decrypt_block(const grasshopper_round_keys_t *subkeys,
                               const grasshopper_w128_t *source,
                               grasshopper_w128_t *target,
                               grasshopper_w128_t *buffer);

/* The same with scratch of their own. */
void grasshopper_encrypt_block2(const grasshopper_round_keys_t *subkeys,
                                const grasshopper_w128_t *source,
                                grasshopper_w128_t *target);
void grasshopper_decrypt_block2(const grasshopper_round_keys_t *subkeys,
                                const grasshopper_w128_t *source,
                                grasshopper_w128_t *target);

#ifdef __cplusplus
}
#endif

#endif /* GOST_GRASSHOPPER_CORE_H */
