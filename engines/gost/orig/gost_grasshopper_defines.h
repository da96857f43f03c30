/*
 * Kuznyechik (GOST R 34.12-2015, RFC 7801): types and tables.
 *
 * Blocks are kept in the byte order of RFC 7801's vectors: byte 0 is the
 * most significant byte a15.  The derived tables are filled once at start-up
 * from the substitution pi, the coefficients of the linear map and the field
 * polynomial (grasshopper_init_tables).
 */
#ifndef GOST_GRASSHOPPER_DEFINES_H
#define GOST_GRASSHOPPER_DEFINES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GRASSHOPPER_BLOCK_SIZE 16
#define GRASSHOPPER_KEY_SIZE 32
#define GRASSHOPPER_ROUND_KEYS_COUNT 10

typedef union {
    uint8_t b[GRASSHOPPER_BLOCK_SIZE];
    uint64_t q[GRASSHOPPER_BLOCK_SIZE / 8];
} grasshopper_w128_t;

typedef union {
    uint8_t b[GRASSHOPPER_KEY_SIZE];
    grasshopper_w128_t k[2];
} grasshopper_key_t;

typedef struct {
    grasshopper_w128_t k[GRASSHOPPER_ROUND_KEYS_COUNT];
} grasshopper_round_keys_t;

/* Substitution pi of the standard and its inverse. */
extern const uint8_t grasshopper_pi[256];
extern uint8_t grasshopper_pi_inv[256];

/* Coefficients of the linear map l (148, 32, ..., 148, 1). */
extern const uint8_t grasshopper_lvec[GRASSHOPPER_BLOCK_SIZE];

/* GF(2^8) with x^8 + x^7 + x^6 + x + 1: powers of x and their logarithms. */
extern uint8_t grasshopper_galois_alpha_to[256];
extern uint8_t grasshopper_galois_index_of[256];

#if defined(__GNUC__)
#define GRASSHOPPER_TABLE_ALIGN __attribute__((aligned(16)))
#else
#define GRASSHOPPER_TABLE_ALIGN
#endif

/*
 * Combined tables, one 256-entry table per byte position (16-byte aligned):
 * L(S(byte at pos)), L^-1(byte at pos) and L^-1(S^-1(byte at pos)).
 */
extern grasshopper_w128_t grasshopper_pil_enc128[GRASSHOPPER_BLOCK_SIZE][256];
extern grasshopper_w128_t grasshopper_l_dec128[GRASSHOPPER_BLOCK_SIZE][256];
extern grasshopper_w128_t grasshopper_pil_dec128[GRASSHOPPER_BLOCK_SIZE][256];

/* Fills every derived table; safe to call from any thread, any number of times. */
void grasshopper_init_tables(void);

/* Internal steps of grasshopper_init_tables. */
void grasshopper_galois_init(void);
void grasshopper_precompiled_init(void);

/* a * b in GF(2^8); needs grasshopper_galois_init. */
uint8_t grasshopper_galois_mul(uint8_t a, uint8_t b);

#ifdef __cplusplus
}
#endif

#endif /* GOST_GRASSHOPPER_DEFINES_H */
