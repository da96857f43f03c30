/*
 * Kuznyechik combined tables.  L is linear over GF(2^8), so the image of a
 * byte v at position p is v times the image of 1 at p; each table is that
 * column scaled by pi(v), v, or pi^-1(v).
 */
#include <string.h>

#include "gost_grasshopper_defines.h"

GRASSHOPPER_TABLE_ALIGN grasshopper_w128_t grasshopper_pil_enc128[GRASSHOPPER_BLOCK_SIZE][256];
GRASSHOPPER_TABLE_ALIGN grasshopper_w128_t grasshopper_l_dec128[GRASSHOPPER_BLOCK_SIZE][256];
GRASSHOPPER_TABLE_ALIGN grasshopper_w128_t grasshopper_pil_dec128[GRASSHOPPER_BLOCK_SIZE][256];

/* R: shift towards the least significant end, l(x) becomes byte 0 (a15). */
static void r_step(uint8_t x[GRASSHOPPER_BLOCK_SIZE])
{
    uint8_t acc = 0;
    int i;

    for (i = 0; i < GRASSHOPPER_BLOCK_SIZE; i++)
        acc ^= grasshopper_galois_mul(grasshopper_lvec[i], x[i]);
    memmove(x + 1, x, GRASSHOPPER_BLOCK_SIZE - 1);
    x[0] = acc;
}

/* R^-1: shift towards the most significant end, l of the result feeds byte 15. */
static void r_inv_step(uint8_t x[GRASSHOPPER_BLOCK_SIZE])
{
    uint8_t a15 = x[0];
    uint8_t acc;
    int i;

    memmove(x, x + 1, GRASSHOPPER_BLOCK_SIZE - 1);
    x[GRASSHOPPER_BLOCK_SIZE - 1] = a15;
    acc = 0;
    for (i = 0; i < GRASSHOPPER_BLOCK_SIZE; i++)
        acc ^= grasshopper_galois_mul(grasshopper_lvec[i], x[i]);
    x[GRASSHOPPER_BLOCK_SIZE - 1] = acc;
}

static void unit_image(uint8_t col[GRASSHOPPER_BLOCK_SIZE], int pos, int inverse)
{
    int i;

    memset(col, 0, GRASSHOPPER_BLOCK_SIZE);
    col[pos] = 1;
    for (i = 0; i < 16; i++) {
        if (inverse)
            r_inv_step(col);
        else
            r_step(col);
    }
}

static void scale(grasshopper_w128_t *out, const uint8_t col[GRASSHOPPER_BLOCK_SIZE],
                  uint8_t v)
{
    int i;

    for (i = 0; i < GRASSHOPPER_BLOCK_SIZE; i++)
        out->b[i] = grasshopper_galois_mul(col[i], v);
}

void grasshopper_precompiled_init(void)
{
    uint8_t col[GRASSHOPPER_BLOCK_SIZE], col_inv[GRASSHOPPER_BLOCK_SIZE];
    int pos, v;

    for (pos = 0; pos < GRASSHOPPER_BLOCK_SIZE; pos++) {
        unit_image(col, pos, 0);
        unit_image(col_inv, pos, 1);
        for (v = 0; v < 256; v++) {
            scale(&grasshopper_pil_enc128[pos][v], col, grasshopper_pi[v]);
            scale(&grasshopper_l_dec128[pos][v], col_inv, (uint8_t)v);
            scale(&grasshopper_pil_dec128[pos][v], col_inv, grasshopper_pi_inv[v]);
        }
    }
}
