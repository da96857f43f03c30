/*
 * GOST R 34.11-2012 (Streebog) hash.
 */
#include <string.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "gosthash2012.h"
#include "gosthash2012_tables.h"
#include "gost_lazy.h"

/* A 512-bit number held as eight 64-bit words, with w[0] the least significant, matching the
   little-endian byte order of the 64-byte blocks. */
typedef struct {
    uint64_t w[8];
} u512;

/* memcpy allows an unaligned p. The swap on big-endian hosts makes the value the same on any host. */
static inline uint64_t load64_le(const unsigned char *p)
{
    uint64_t v;

    memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

/* Inverse of load64_le: the least significant byte is stored first on any host. */
static inline void store64_le(unsigned char *p, uint64_t v)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    memcpy(p, &v, 8);
}

/* Bytes 8i to 8i+7 become word i, so byte 0 of the block is the lowest byte of the number. */
static inline void load512(u512 *r, const unsigned char *p)
{
    int i;

    for (i = 0; i < 8; i++)
        r->w[i] = load64_le(p + 8 * i);
}

static inline void store512(unsigned char *p, const u512 *r)
{
    int i;

    for (i = 0; i < 8; i++)
        store64_le(p + 8 * i, r->w[i]);
}

/* a += b modulo 2^512 */
static inline void add512(u512 *a, const u512 *b)
{
    uint64_t carry = 0;
    int i;

    for (i = 0; i < 8; i++) {
        uint64_t s = a->w[i] + b->w[i];
        /* a + b wrapped exactly when the sum is below b. For example, a = 2^64 - 1 and b = 1 give
           s = 0, so c = 1. */
        uint64_t c = s < b->w[i];

        a->w[i] = s + carry;
        /* Adding the incoming carry can wrap only when s was 2^64 - 1, which cannot happen if s
           already wrapped, so the carry stays 0 or 1. The carry out of word 7 is dropped, which
           makes the sum modulo 2^512. */
        carry = c | (a->w[i] < carry);
    }
}

#if defined(__GNUC__)
/* With GCC-compatible compilers this forces lpsx and lpsx2 inline; elsewhere it expands to
   nothing. */
#define ALWAYS_INLINE __attribute__((always_inline))
#else
#define ALWAYS_INLINE
#endif

/*
 * LPS: word k of the input feeds table k; its byte i selects the part of
 * output word i (P transposes the bytes).  ROW(k, v) adds the eight parts
 * of input word v = a[k] ^ b[k] to the eight output words.
 */
#if defined(__GNUC__) && defined(__x86_64__)
#include <emmintrin.h>

/*
 * The bytes of v come two at a time from AL and AH, one shift per pair.
 * Output words 0-3 are summed in general registers with XORs straight from
 * the table, words 4-7 in two SSE registers (MOVQ/MOVHPS, PXOR): sharing
 * the work between the integer and the vector units beats either alone.
 * ROW_FIRST starts the sums with loads instead of XORs.
 */
#define ROWX(k, v, op, vop, S)                                      \
    __asm__("movzbl %%al, %%ecx\n\t"                                \
            op " (%[t],%%rcx,8), %[r0]\n\t"                        \
            "movzbl %%ah, %%ecx\n\t"                                \
            op " (%[t],%%rcx,8), %[r1]\n\t"                        \
            "shrq $16, %%rax\n\t"                                   \
            "movzbl %%al, %%ecx\n\t"                                \
            op " (%[t],%%rcx,8), %[r2]\n\t"                        \
            "movzbl %%ah, %%ecx\n\t"                                \
            op " (%[t],%%rcx,8), %[r3]\n\t"                        \
            "shrq $16, %%rax\n\t"                                   \
            "movzbl %%al, %%ecx\n\t"                                \
            "movq (%[t],%%rcx,8), %[x]\n\t"                        \
            "movzbl %%ah, %%ecx\n\t"                                \
            "movhps (%[t],%%rcx,8), %[x]\n\t"                      \
            vop " %[x], %[v45]\n\t"                                 \
            "shrq $16, %%rax\n\t"                                   \
            "movzbl %%al, %%ecx\n\t"                                \
            "movq (%[t],%%rcx,8), %[y]\n\t"                        \
            "movzbl %%ah, %%ecx\n\t"                                \
            "movhps (%[t],%%rcx,8), %[y]\n\t"                      \
            vop " %[y], %[v67]"                                       \
            : [r0] "+r"(S##r0), [r1] "+r"(S##r1), [r2] "+r"(S##r2),   \
              [r3] "+r"(S##r3), [v45] "+x"(S##v45), [v67] "+x"(S##v67), \
              [x] "=&x"(S##x), [y] "=&x"(S##y),                       \
              "+a"(v)                                                 \
            : [t] "r"(gost2012_Ax[k]), "m"(gost2012_Ax[k])            \
            : "rcx")
/* The asm shifts v in RAX, so v is destroyed. The "m" operand tells the compiler that table k is
   read, and RCX is the index register it clobbers. */
#define ROW(k, v, S) ROWX(k, v, "xorq", "pxor", S)
/* For row 0 the loads and register copies overwrite the accumulators, so their zero start values
   from LPS_DECLARE are not needed. */
#define ROW_FIRST(k, v, S) ROWX(k, v, "movq", "movdqa", S)

/* The prefix S lets two independent sets of accumulators, p_ and q_, live in one function. x and y
   are scratch registers for the paired vector loads. */
#define LPS_DECLARE(S) \
    uint64_t S##r0 = 0, S##r1 = 0, S##r2 = 0, S##r3 = 0; \
    __m128i S##v45 = _mm_setzero_si128(), S##v67 = S##v45, S##x, S##y
/* u512 words are only 8-byte aligned, so the two vector halves use unaligned stores. */
#define LPS_STORE(r, S)                                \
    do {                                               \
        (r)[0] = S##r0;                                \
        (r)[1] = S##r1;                                \
        (r)[2] = S##r2;                                \
        (r)[3] = S##r3;                                \
        _mm_storeu_si128((__m128i *)((r) + 4), S##v45); \
        _mm_storeu_si128((__m128i *)((r) + 6), S##v67); \
    } while (0)
#else
/* 32-bit halves: two bytes per register step, also on i386. */
#define ROW(k, v, S)                                             \
    do {                                                         \
        const uint64_t *t = gost2012_Ax[k];                      \
        uint32_t lo = (uint32_t)(v), hi = (uint32_t)((v) >> 32); \
        S##r0 ^= t[lo & 0xff];                                   \
        S##r1 ^= t[(lo >> 8) & 0xff];                            \
        lo >>= 16;                                               \
        S##r2 ^= t[lo & 0xff];                                   \
        S##r3 ^= t[lo >> 8];                                     \
        S##r4 ^= t[hi & 0xff];                                   \
        S##r5 ^= t[(hi >> 8) & 0xff];                            \
        hi >>= 16;                                               \
        S##r6 ^= t[hi & 0xff];                                   \
        S##r7 ^= t[hi >> 8];                                     \
    } while (0)
/* The accumulators start at zero, so XORing row 0 into them gives the same result as loading it. */
#define ROW_FIRST(k, v, S) ROW(k, v, S)

/* Eight zeroed accumulators, one per output word. */
#define LPS_DECLARE(S)                                           \
    uint64_t S##r0 = 0, S##r1 = 0, S##r2 = 0, S##r3 = 0;         \
    uint64_t S##r4 = 0, S##r5 = 0, S##r6 = 0, S##r7 = 0
#define LPS_STORE(r, S)                                          \
    do {                                                         \
        (r)[0] = S##r0;                                          \
        (r)[1] = S##r1;                                          \
        (r)[2] = S##r2;                                          \
        (r)[3] = S##r3;                                          \
        (r)[4] = S##r4;                                          \
        (r)[5] = S##r5;                                          \
        (r)[6] = S##r6;                                          \
        (r)[7] = S##r7;                                          \
    } while (0)
#endif

/* The input word goes into a fresh local because ROW may consume v. */
#define ROW_OF(k, a, b, S)            \
    do {                              \
        uint64_t v = a[k] ^ b[k];     \
        ROW(k, v, S);                 \
    } while (0)

/* r = LPS(a XOR b); r may alias a or b */
static inline ALWAYS_INLINE void lpsx(uint64_t *r, const uint64_t *a, const uint64_t *b)
{
    LPS_DECLARE(p_);
    uint64_t v0 = a[0] ^ b[0];

    ROW_FIRST(0, v0, p_);
    ROW_OF(1, a, b, p_);
    ROW_OF(2, a, b, p_);
    ROW_OF(3, a, b, p_);
    ROW_OF(4, a, b, p_);
    ROW_OF(5, a, b, p_);
    ROW_OF(6, a, b, p_);
    ROW_OF(7, a, b, p_);
    /* Every input word is read before this store writes r, which is why r may be the same array as
       a or b. */
    LPS_STORE(r, p_);
}

/*
 * r = LPS(a XOR b) and s = LPS(c XOR d), two independent transforms row by
 * row, so that one's table look-ups overlap the other's; the outputs may
 * alias the inputs.
 */
static inline ALWAYS_INLINE void lpsx2(uint64_t *r, const uint64_t *a, const uint64_t *b,
                                       uint64_t *s, const uint64_t *c, const uint64_t *d)
{
    LPS_DECLARE(p_);
    LPS_DECLARE(q_);
    /* Row 0 of each transform takes its input from a local, like ROW_OF does for the other rows. */
    uint64_t v0 = a[0] ^ b[0], w0 = c[0] ^ d[0];

    ROW_FIRST(0, v0, p_);
    ROW_FIRST(0, w0, q_);
    ROW_OF(1, a, b, p_);
    ROW_OF(1, c, d, q_);
    ROW_OF(2, a, b, p_);
    ROW_OF(2, c, d, q_);
    ROW_OF(3, a, b, p_);
    ROW_OF(3, c, d, q_);
    ROW_OF(4, a, b, p_);
    ROW_OF(4, c, d, q_);
    ROW_OF(5, a, b, p_);
    ROW_OF(5, c, d, q_);
    ROW_OF(6, a, b, p_);
    ROW_OF(6, c, d, q_);
    ROW_OF(7, a, b, p_);
    ROW_OF(7, c, d, q_);
    /* Both stores come after all reads. In compress this means the new t is built from the old K
       even though K is overwritten in the same call. */
    LPS_STORE(r, p_);
    LPS_STORE(s, q_);
}

/* Working blocks of the compression; wiped by the caller when done. */
typedef struct {
    /* K is the current round key and t is the block being encrypted. */
    u512 K, t;
} scratch;

/* h = g_N(h, m) */
static void compress(u512 *h, const u512 *N, const u512 *m, scratch *s)
{
    int i;

    /* First round key: K1 = LPS(h ^ N). */
    lpsx(s->K.w, h->w, N->w);
    /* t gets its first round with K1, while K advances to K2 = LPS(K1 ^ C[0]). */
    lpsx2(s->t.w, s->K.w, m->w, s->K.w, s->K.w, gost2012_C[0]);
    /* Round i's t = LPS(t ^ K) and the next key K = LPS(K ^ C) side by side. */
    for (i = 0; i < 11; i++)
        lpsx2(s->t.w, s->t.w, s->K.w, s->K.w, s->K.w, gost2012_C[i + 1]);
    /* After the 11 loop rounds, t has had 12 LPS rounds with keys K1 to K12 and K holds K13 (from
       C[11]). So t ^ K is the encryption of m, and XORing in h and m gives g_N. */
    for (i = 0; i < 8; i++)
        h->w[i] ^= s->t.w[i] ^ s->K.w[i] ^ m->w[i];
}

/* All-zero N, used for the two closing compressions g_0. */
static const u512 buffer0 = { { 0 } };
/* The number 512. N grows by it for each full block, so N counts hashed bits. */
static const u512 buffer512 = { { 512, 0, 0, 0, 0, 0, 0, 0 } };

int init_gost2012_hash_ctx(gost2012_hash_state *state, int digest_bits)
{
    gost2012_init_tables();
    memset(state, 0, sizeof(*state));
    /* Any value other than 256 selects the 512-bit hash. */
    state->digest_bits = digest_bits == 256 ? 256 : 512;
    if (state->digest_bits == 256)
        memset(state->h, 0x01, sizeof(state->h));
    return 1;
}

/* Hashes count whole blocks from data into h, N and Sigma. */
static void hash_blocks(gost2012_hash_state *state, const unsigned char *data,
                        size_t count)
{
    /* The loop works on local copies and writes h, N and Sigma back once, after all count blocks. */
    u512 h, N, Sigma, m;
    scratch s;

    load512(&h, state->h);
    load512(&N, state->N);
    load512(&Sigma, state->Sigma);
    for (; count > 0; count--, data += 64) {
        load512(&m, data);
        compress(&h, &N, &m, &s);
        add512(&N, &buffer512);
        /* Sigma is the sum of all blocks modulo 2^512, later hashed as a final block. */
        add512(&Sigma, &m);
    }
    store512(state->h, &h);
    store512(state->N, &N);
    store512(state->Sigma, &Sigma);
    OPENSSL_cleanse(&m, sizeof(m));
    OPENSSL_cleanse(&h, sizeof(h));
    OPENSSL_cleanse(&Sigma, sizeof(Sigma));
    OPENSSL_cleanse(&s, sizeof(s));
}

void gost2012_hash_block(gost2012_hash_state *state,
                         const unsigned char *data, size_t len)
{
    /* Empty input leaves the state untouched. */
    if (len == 0)
        return;
    if (state->block_len > 0) {
        /* A partial block is filled first. For example, with 10 bytes buffered and len 200, take
           is 54, one block is hashed, and 146 bytes remain. */
        size_t take = 64 - (size_t)state->block_len;

        if (take > len)
            take = len;
        memcpy(state->block + state->block_len, data, take);
        state->block_len += (int)take;
        data += take;
        len -= take;
        if (state->block_len < 64)
            return;
        hash_blocks(state, state->block, 1);
        state->block_len = 0;
    }
    if (len >= 64) {
        /* Whole blocks are hashed straight from data without copying. Continuing the example, 146
           bytes give 2 blocks (128 bytes) and leave 18. */
        hash_blocks(state, data, len / 64);
        data += len - len % 64;
        len %= 64;
    }
    if (len > 0) {
        memcpy(state->block, data, len);
        /* The tail, 0 to 63 bytes, waits in block for more data or for finish. */
        state->block_len = (int)len;
    }
}

void gost2012_finish_hash(gost2012_hash_state *state, unsigned char *out)
{
    u512 h, N, Sigma, m, bits;
    scratch s;

    /* Since block_len is at most 63, the 0x01 always fits. In the little-endian number it sits
       just above the message bits; for an empty message the block is 01 followed by 63 zeros. */
    memset(state->block + state->block_len, 0, 64 - (size_t)state->block_len);
    state->block[state->block_len] = 0x01;

    load512(&h, state->h);
    load512(&N, state->N);
    load512(&Sigma, state->Sigma);
    load512(&m, state->block);
    compress(&h, &N, &m, &s);
    bits = buffer0;
    /* N gets only the bits of this last partial block, because full blocks were counted as 512
       each. For example, 3 bytes add 24. */
    bits.w[0] = (uint64_t)state->block_len * 8;
    add512(&N, &bits);
    add512(&Sigma, &m);
    /* The length and then the checksum are compressed with a zero N. */
    compress(&h, &buffer0, &N, &s);
    compress(&h, &buffer0, &Sigma, &s);
    /* result keeps all 512 bits. The 256-bit hash is bytes 32 to 63, which are the most
       significant words w[4] to w[7]. */
    store512(state->result, &h);
    /* The stored h, N and Sigma keep their values from before finish, so a new message needs
       init_gost2012_hash_ctx again. */
    state->block_len = 0;

    if (state->digest_bits == 256)
        memcpy(out, state->result + 32, 32);
    else
        memcpy(out, state->result, 64);

    OPENSSL_cleanse(&h, sizeof(h));
    OPENSSL_cleanse(&m, sizeof(m));
    OPENSSL_cleanse(&Sigma, sizeof(Sigma));
    OPENSSL_cleanse(&s, sizeof(s));
    OPENSSL_cleanse(state->block, sizeof(state->block));
}

/* Software EVP digests */

static int soft_init(EVP_MD_CTX *ctx)
{
    /* make_digest sets the result size to 32 or 64, and that size chooses the variant. */
    int bits = EVP_MD_CTX_size(ctx) == 32 ? 256 : 512;

    /* The state lives in the context's md_data, which is sized sizeof(gost2012_hash_state) by
       make_digest. */
    return init_gost2012_hash_ctx(EVP_MD_CTX_md_data(ctx), bits);
}

static int soft_update(EVP_MD_CTX *ctx, const void *data, size_t count)
{
    gost2012_hash_block(EVP_MD_CTX_md_data(ctx), data, count);
    return 1;
}

static int soft_final(EVP_MD_CTX *ctx, unsigned char *md)
{
    gost2012_finish_hash(EVP_MD_CTX_md_data(ctx), md);
    return 1;
}

static int soft_cleanup(EVP_MD_CTX *ctx)
{
    /* Only wipes the state; the md_data buffer itself belongs to the EVP context. */
    void *data = EVP_MD_CTX_md_data(ctx);

    if (data != NULL)
        OPENSSL_cleanse(data, sizeof(gost2012_hash_state));
    return 1;
}

/* EVP_MD_CTRL_MICALG: the S/MIME micalg name, allocated for the caller. */
static int soft_ctrl(EVP_MD_CTX *ctx, int cmd, int p1, void *p2)
{
    (void)p1;
    /* Any other command, or a NULL destination, is reported as unsupported with 0. */
    if (cmd != EVP_MD_CTRL_MICALG || p2 == NULL)
        return 0;
    *(char **)p2 = OPENSSL_strdup(EVP_MD_CTX_size(ctx) == 32
                                  ? "gostr3411-2012-256" : "gostr3411-2012-512");
    /* Returns 1 when the copy was allocated and 0 when OPENSSL_strdup failed. */
    return *(char **)p2 != NULL;
}

/* Builds a GOST R 34.11-2012 digest with a 64-byte input block. If any setter fails, the method is
   freed and NULL is returned. No copy callback is set, so a copied context gets a byte copy of the
   state, which holds no pointers. */
static EVP_MD *make_digest(int nid, int size)
{
    EVP_MD *md = EVP_MD_meth_new(nid, NID_undef);

    if (md == NULL)
        return NULL;
    if (!EVP_MD_meth_set_result_size(md, size)
        || !EVP_MD_meth_set_input_blocksize(md, 64)
        || !EVP_MD_meth_set_app_datasize(md, sizeof(gost2012_hash_state))
        || !EVP_MD_meth_set_init(md, soft_init)
        || !EVP_MD_meth_set_update(md, soft_update)
        || !EVP_MD_meth_set_final(md, soft_final)
        || !EVP_MD_meth_set_cleanup(md, soft_cleanup)
        || !EVP_MD_meth_set_ctrl(md, soft_ctrl)) {
        EVP_MD_meth_free(md);
        return NULL;
    }
    return md;
}

/* Made on first use (engine binding makes them). */
static void *soft_md_256, *soft_md_512;

/* Maker for the 256-bit digest with its 32-byte result size. */
static void *make_digest_256(void)
{
    return make_digest(NID_id_GostR3411_2012_256, 32);
}

/* Maker for the 512-bit digest with its 64-byte result size. */
static void *make_digest_512(void)
{
    return make_digest(NID_id_GostR3411_2012_512, 64);
}

const EVP_MD *soft_digest_gost2012_256(void)
{
    /* gost_lazy_get is handed the slot soft_md_256 and its maker make_digest_256. */
    return gost_lazy_get(&soft_md_256, make_digest_256);
}

const EVP_MD *soft_digest_gost2012_512(void)
{
    return gost_lazy_get(&soft_md_512, make_digest_512);
}

/* Adapts EVP_MD_meth_free to the void pointer form that gost_lazy_clear takes. */
static void free_md(void *md)
{
    EVP_MD_meth_free(md);
}

/* Clears both slots, handing each held method to free_md. */
void soft_digests_gost2012_free(void)
{
    gost_lazy_clear(&soft_md_256, free_md);
    gost_lazy_clear(&soft_md_512, free_md);
}
