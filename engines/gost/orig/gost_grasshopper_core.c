/*
 * Kuznyechik block functions (GOST R 34.12-2015, RFC 7801).  One round of S
 * and L is sixteen lookups in a combined table, one per input byte.
 */
#include <string.h>
#include <openssl/crypto.h>

#include "gost_grasshopper_core.h"

typedef grasshopper_w128_t table_t[GRASSHOPPER_BLOCK_SIZE][256];

static inline void xor128(grasshopper_w128_t *r, const grasshopper_w128_t *a,
                          const grasshopper_w128_t *b)
{
    r->q[0] = a->q[0] ^ b->q[0];
    r->q[1] = a->q[1] ^ b->q[1];
}

#define LOOKUP(i) t = &table[i][x->b[i]]; r0 ^= t->q[0]; r1 ^= t->q[1]

/* r = the sum over byte positions of table[pos][x[pos]]; r may alias x. */
static inline void apply_table(const table_t table, grasshopper_w128_t *r,
                               const grasshopper_w128_t *x)
{
    const grasshopper_w128_t *t;
    uint64_t r0 = 0, r1 = 0;

    LOOKUP(0); LOOKUP(1); LOOKUP(2); LOOKUP(3);
    LOOKUP(4); LOOKUP(5); LOOKUP(6); LOOKUP(7);
    LOOKUP(8); LOOKUP(9); LOOKUP(10); LOOKUP(11);
    LOOKUP(12); LOOKUP(13); LOOKUP(14); LOOKUP(15);
    r->q[0] = r0;
    r->q[1] = r1;
}

void grasshopper_encrypt_block(const grasshopper_round_keys_t *subkeys,
                               const grasshopper_w128_t *source,
                               grasshopper_w128_t *target,
                               grasshopper_w128_t *buffer)
{
    int i;

    xor128(buffer, source, &subkeys->k[0]);
    for (i = 1; i < GRASSHOPPER_ROUND_KEYS_COUNT; i++) {
        apply_table((const grasshopper_w128_t (*)[256])grasshopper_pil_enc128,
                    buffer, buffer);
        xor128(buffer, buffer, &subkeys->k[i]);
    }
    *target = *buffer;
}

void grasshopper_decrypt_block(const grasshopper_round_keys_t *subkeys,
                               const grasshopper_w128_t *source,
                               grasshopper_w128_t *target,
                               grasshopper_w128_t *buffer)
{
    int i;

    xor128(buffer, source, &subkeys->k[GRASSHOPPER_ROUND_KEYS_COUNT - 1]);
    apply_table((const grasshopper_w128_t (*)[256])grasshopper_l_dec128, buffer, buffer);
    for (i = GRASSHOPPER_ROUND_KEYS_COUNT - 2; i >= 1; i--) {
        apply_table((const grasshopper_w128_t (*)[256])grasshopper_pil_dec128,
                    buffer, buffer);
        xor128(buffer, buffer, &subkeys->k[i]);
    }
    for (i = 0; i < GRASSHOPPER_BLOCK_SIZE; i++)
        buffer->b[i] = grasshopper_pi_inv[buffer->b[i]];
    xor128(target, buffer, &subkeys->k[0]);
}

void grasshopper_encrypt_block2(const grasshopper_round_keys_t *subkeys,
                                const grasshopper_w128_t *source,
                                grasshopper_w128_t *target)
{
    grasshopper_w128_t buffer;

    grasshopper_encrypt_block(subkeys, source, target, &buffer);
    OPENSSL_cleanse(&buffer, sizeof(buffer));
}

void grasshopper_decrypt_block2(const grasshopper_round_keys_t *subkeys,
                                const grasshopper_w128_t *source,
                                grasshopper_w128_t *target)
{
    grasshopper_w128_t buffer;

    grasshopper_decrypt_block(subkeys, source, target, &buffer);
    OPENSSL_cleanse(&buffer, sizeof(buffer));
}

/*
 * K1, K2 are the two halves of the key; each further pair comes from eight
 * Feistel steps (a1, a0) -> (LS(a1 ^ C) ^ a0, a1), C_i = L(i in byte 15).
 */
void grasshopper_set_encrypt_key(grasshopper_round_keys_t *subkeys,
                                 const grasshopper_key_t *key)
{
    grasshopper_w128_t a1, a0, t;
    int i, pair;
    unsigned n = 1;

    grasshopper_init_tables();
    a1 = key->k[0];
    a0 = key->k[1];
    subkeys->k[0] = a1;
    subkeys->k[1] = a0;
    for (pair = 1; pair < GRASSHOPPER_ROUND_KEYS_COUNT / 2; pair++) {
        for (i = 0; i < 8; i++, n++) {
            /* C_n = L(n in byte 15) = the LS entry of pi^-1(n) at byte 15 */
            const grasshopper_w128_t *c = &grasshopper_pil_enc128[15][grasshopper_pi_inv[n]];

            xor128(&t, &a1, c);
            apply_table((const grasshopper_w128_t (*)[256])grasshopper_pil_enc128, &t, &t);
            xor128(&t, &t, &a0);
            a0 = a1;
            a1 = t;
        }
        subkeys->k[2 * pair] = a1;
        subkeys->k[2 * pair + 1] = a0;
    }
    OPENSSL_cleanse(&a1, sizeof(a1));
    OPENSSL_cleanse(&a0, sizeof(a0));
    OPENSSL_cleanse(&t, sizeof(t));
}

void grasshopper_set_decrypt_key(grasshopper_round_keys_t *subkeys,
                                 const grasshopper_key_t *key)
{
    int i;

    grasshopper_set_encrypt_key(subkeys, key);
    for (i = 1; i < GRASSHOPPER_ROUND_KEYS_COUNT - 1; i++)
        apply_table((const grasshopper_w128_t (*)[256])grasshopper_l_dec128,
                    &subkeys->k[i], &subkeys->k[i]);
}
