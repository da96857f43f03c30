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

#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
/*
 * Byte p of the block is bits 8p.. of word p / 8.  The bytes are taken from
 * 32-bit halves held in registers, two per shift; each table entry is one
 * 128-bit load and XOR (SSE2 where the target has it).
 */
typedef uint64_t v128 __attribute__((vector_size(16), may_alias));

#define ENTRY(p, v) (*(const v128 *)&table[p][v])
#define STEP4(p, w) \
    r ^= ENTRY(p, (w) & 0xff) ^ ENTRY((p) + 1, ((w) >> 8) & 0xff); (w) >>= 16; \
    r ^= ENTRY((p) + 2, (w) & 0xff) ^ ENTRY((p) + 3, (w) >> 8)

/* x = the sum over byte positions p of table[p][byte p of x] */
static inline void apply_table(const table_t table, uint64_t *x0, uint64_t *x1)
{
    v128 r = { 0, 0 };
    uint32_t a = (uint32_t)*x0, b = (uint32_t)(*x0 >> 32);
    uint32_t c = (uint32_t)*x1, d = (uint32_t)(*x1 >> 32);

    STEP4(0, a);
    STEP4(4, b);
    STEP4(8, c);
    STEP4(12, d);
    *x0 = r[0];
    *x1 = r[1];
}
#else
static inline void apply_table(const table_t table, uint64_t *x0, uint64_t *x1)
{
    grasshopper_w128_t x, r = { { 0 } };
    int p;

    x.q[0] = *x0;
    x.q[1] = *x1;
    for (p = 0; p < GRASSHOPPER_BLOCK_SIZE; p++) {
        r.q[0] ^= table[p][x.b[p]].q[0];
        r.q[1] ^= table[p][x.b[p]].q[1];
    }
    *x0 = r.q[0];
    *x1 = r.q[1];
}
#endif

#define ENC_TABLE ((const grasshopper_w128_t (*)[256])grasshopper_pil_enc128)
#define L_DEC_TABLE ((const grasshopper_w128_t (*)[256])grasshopper_l_dec128)
#define PIL_DEC_TABLE ((const grasshopper_w128_t (*)[256])grasshopper_pil_dec128)

/*
 * The state stays in registers; buffer, the caller's scratch block, only
 * receives the output before it is copied to target (source, target and
 * buffer may overlap freely).
 */
void grasshopper_encrypt_block(const grasshopper_round_keys_t *subkeys,
                               const grasshopper_w128_t *source,
                               grasshopper_w128_t *target,
                               grasshopper_w128_t *buffer)
{
    uint64_t x0 = source->q[0] ^ subkeys->k[0].q[0];
    uint64_t x1 = source->q[1] ^ subkeys->k[0].q[1];
    int i;

    for (i = 1; i < GRASSHOPPER_ROUND_KEYS_COUNT; i++) {
        apply_table(ENC_TABLE, &x0, &x1);
        x0 ^= subkeys->k[i].q[0];
        x1 ^= subkeys->k[i].q[1];
    }
    buffer->q[0] = x0;
    buffer->q[1] = x1;
    *target = *buffer;
}

/* c ^ K10, L^-1, then (L^-1 S^-1, ^ L^-1 K_r) for r = 9..2, S^-1, ^ K1 */
void grasshopper_decrypt_block(const grasshopper_round_keys_t *subkeys,
                               const grasshopper_w128_t *source,
                               grasshopper_w128_t *target,
                               grasshopper_w128_t *buffer)
{
    uint64_t x0 = source->q[0] ^ subkeys->k[GRASSHOPPER_ROUND_KEYS_COUNT - 1].q[0];
    uint64_t x1 = source->q[1] ^ subkeys->k[GRASSHOPPER_ROUND_KEYS_COUNT - 1].q[1];
    int i;

    apply_table(L_DEC_TABLE, &x0, &x1);
    for (i = GRASSHOPPER_ROUND_KEYS_COUNT - 2; i >= 1; i--) {
        apply_table(PIL_DEC_TABLE, &x0, &x1);
        x0 ^= subkeys->k[i].q[0];
        x1 ^= subkeys->k[i].q[1];
    }
    buffer->q[0] = x0;
    buffer->q[1] = x1;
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
            apply_table(ENC_TABLE, &t.q[0], &t.q[1]);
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
        apply_table(L_DEC_TABLE, &subkeys->k[i].q[0], &subkeys->k[i].q[1]);
}
