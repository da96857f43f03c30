/*
 * GF(2^8) of Kuznyechik, polynomial x^8 + x^7 + x^6 + x + 1: exponent and
 * logarithm tables, filled by grasshopper_galois_init.
 */
#include "gost_grasshopper_defines.h"

#define GRASSHOPPER_POLY 0x1c3

uint8_t grasshopper_galois_alpha_to[256];
uint8_t grasshopper_galois_index_of[256];

/* Plain shift-and-add product, used only to build the tables. */
static uint8_t slow_mul(uint8_t a, uint8_t b)
{
    unsigned r = 0, x = a;

    for (; b != 0; b >>= 1) {
        if (b & 1)
            r ^= x;
        x <<= 1;
        if (x & 0x100)
            x ^= GRASSHOPPER_POLY;
    }
    return (uint8_t)r;
}

/* Order of g in the multiplicative group (255 for a generator). */
static int order_of(uint8_t g)
{
    uint8_t x = g;
    int n = 1;

    while (x != 1) {
        x = slow_mul(x, g);
        n++;
    }
    return n;
}

void grasshopper_galois_init(void)
{
    unsigned g = 2;
    uint8_t x = 1;
    int i;

    while (order_of((uint8_t)g) != 255)
        g++;
    for (i = 0; i < 255; i++) {
        grasshopper_galois_alpha_to[i] = x;
        grasshopper_galois_index_of[x] = (uint8_t)i;
        x = slow_mul(x, (uint8_t)g);
    }
    grasshopper_galois_alpha_to[255] = 1;
    grasshopper_galois_index_of[0] = 0; /* log 0 is undefined; never used */
}

uint8_t grasshopper_galois_mul(uint8_t a, uint8_t b)
{
    if (a == 0 || b == 0)
        return 0;
    return grasshopper_galois_alpha_to[(grasshopper_galois_index_of[a]
                                        + grasshopper_galois_index_of[b]) % 255];
}
