/*
 * GOST R 34.11-94 (RFC 5831): step function, message absorption and
 * finish, and a software EVP_MD with the CryptoPro parameters.
 */
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "gosthash.h"
#include "gost_lazy.h"

/* C3 of the key generation, as little-endian bytes; C2 and C4 are zero. */
static const unsigned char C3[32] = {
    0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff,
    0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00,
    0x00, 0xff, 0xff, 0x00, 0xff, 0x00, 0x00, 0xff,
    0xff, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0xff,
};

static uint64_t load64(const unsigned char *p)
{
    uint64_t v = 0;

    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

/* A(Y) for Y = y4 || y3 || y2 || y1: (y1 ^ y2) || y4 || y3 || y2. */
static void transform_a(uint64_t *y)
{
    uint64_t t = y[0] ^ y[1];

    y[0] = y[1];
    y[1] = y[2];
    y[2] = y[3];
    y[3] = t;
}

/*
 * P: byte i + 4k of the key is byte k of the 64-bit word w_i (i < 4,
 * k < 8), so key word k gathers byte k of w0..w3.
 */
static void transform_p(const uint64_t *w, uint32_t *key)
{
#if defined(__SSE2__)
    __m128i x = _mm_set_epi64x((long long)w[1], (long long)w[0]);
    __m128i y = _mm_set_epi64x((long long)w[3], (long long)w[2]);
    __m128i a = _mm_unpacklo_epi8(x, _mm_srli_si128(x, 8));
    __m128i b = _mm_unpacklo_epi8(y, _mm_srli_si128(y, 8));

    _mm_storeu_si128((__m128i *)key, _mm_unpacklo_epi16(a, b));
    _mm_storeu_si128((__m128i *)(key + 4), _mm_unpackhi_epi16(a, b));
#else
    for (int k = 0; k < 8; k++)
        key[k] = (uint32_t)((w[0] >> (8 * k)) & 255) |
                 (uint32_t)((w[1] >> (8 * k)) & 255) << 8 |
                 (uint32_t)((w[2] >> (8 * k)) & 255) << 16 |
                 (uint32_t)((w[3] >> (8 * k)) & 255) << 24;
#endif
}

static void load_words16(uint16_t *out, const unsigned char *in)
{
    for (int i = 0; i < 16; i++)
        out[i] = (uint16_t)(in[2 * i] | (in[2 * i + 1] << 8));
}

/*
 * psi shifts the 16-bit words one down and puts y1^y2^y3^y4^y13^y16 on
 * top: over a buffer w, each application appends one word,
 * w[n + 16] = w[n] ^ w[n + 1] ^ w[n + 2] ^ w[n + 3] ^ w[n + 12] ^ w[n + 15],
 * and moves the 16-word window along by one.  count applications from the
 * window at n.
 */
static void psi_run(uint16_t *w, size_t n, size_t count)
{
    size_t singles = count;

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    /*
     * Four words at a time, as 16-bit lanes of a 64-bit word: apart from
     * the w[n + 15] term each new word needs only older words, and that
     * term makes the four a running XOR seeded with the word before them.
     */
    size_t quads = count / 4;

    singles = count % 4;
    if (quads > 0) {
        uint64_t prev;

        memcpy(&prev, w + n + 12, 8);
        for (; quads > 0; quads--, n += 4) {
            uint64_t a, t, seed;

            memcpy(&a, w + n, 8);
            memcpy(&t, w + n + 1, 8);
            a ^= t;
            memcpy(&t, w + n + 2, 8);
            a ^= t;
            memcpy(&t, w + n + 3, 8);
            a ^= t ^ prev;
            a ^= a << 16;
            a ^= a << 32;
            seed = prev >> 48;
            seed |= seed << 16;
            seed |= seed << 32;
            prev = a ^ seed;
            memcpy(w + n + 16, &prev, 8);
        }
    }
#endif
    for (; singles > 0; singles--, n++)
        w[n + 16] = (uint16_t)(w[n] ^ w[n + 1] ^ w[n + 2] ^ w[n + 3] ^
                               w[n + 12] ^ w[n + 15]);
}

void hash_step(gost89_state *c, unsigned char *H, const unsigned char *M)
{
    uint64_t u[4], v[4], w[4];
    uint32_t keys[4 * 8];
    unsigned char s[32];
    uint16_t buf[16 + 74], m16[16], h16[16];
    int i, k;

    /* The four keys first; the four encryptions then run side by side. */
    for (i = 0; i < 4; i++) {
        u[i] = load64(H + 8 * i);
        v[i] = load64(M + 8 * i);
    }
    for (k = 0; k < 4; k++) {
        if (k > 0) {
            transform_a(u);
            if (k == 2)
                for (i = 0; i < 4; i++)
                    u[i] ^= load64(C3 + 8 * i);
            transform_a(v);
            transform_a(v);
        }
        for (i = 0; i < 4; i++)
            w[i] = u[i] ^ v[i];
        transform_p(w, keys + 8 * k);
    }
    gost_enc_4keys(c, keys, H, s);

    load_words16(buf, s);
    load_words16(m16, M);
    load_words16(h16, H);
    psi_run(buf, 0, 12);
    for (i = 0; i < 16; i++)
        buf[12 + i] ^= m16[i];
    psi_run(buf, 12, 1);
    for (i = 0; i < 16; i++)
        buf[13 + i] ^= h16[i];
    psi_run(buf, 13, 61);
    for (i = 0; i < 16; i++) {
        H[2 * i] = (unsigned char)buf[74 + i];
        H[2 * i + 1] = (unsigned char)(buf[74 + i] >> 8);
    }
    OPENSSL_cleanse(keys, sizeof(keys));
}

/* sum += block, both 256-bit little-endian numbers. */
static void add_blocks(unsigned char *sum, const unsigned char *block)
{
    unsigned carry = 0;

    for (int i = 0; i < 32; i++) {
        carry += (unsigned)sum[i] + block[i];
        sum[i] = (unsigned char)carry;
        carry >>= 8;
    }
}

int init_gost_hash_ctx(gost94_hash_state *ctx, const gost_subst_block *b)
{
    memset(ctx, 0, sizeof(*ctx));
    ctx->cipher = OPENSSL_malloc(sizeof(*ctx->cipher));
    if (ctx->cipher == NULL)
        return 0;
    gost_init(ctx->cipher, b);
    return 1;
}

void done_gost_hash_ctx(gost94_hash_state *ctx)
{
    OPENSSL_clear_free(ctx->cipher, sizeof(*ctx->cipher));
    ctx->cipher = NULL;
}

int start_hash(gost94_hash_state *ctx)
{
    if (ctx->cipher == NULL)
        return 0;
    memset(ctx->H, 0, sizeof(ctx->H));
    memset(ctx->sigma, 0, sizeof(ctx->sigma));
    memset(ctx->remainder, 0, sizeof(ctx->remainder));
    ctx->length = 0;
    ctx->pending_len = 0;
    return 1;
}

static void absorb(gost94_hash_state *ctx, const unsigned char *block)
{
    hash_step(ctx->cipher, ctx->H, block);
    add_blocks(ctx->sigma, block);
    ctx->length += 32;
}

int hash_block(gost94_hash_state *ctx, const unsigned char *data, size_t len)
{
    if (ctx->pending_len > 0) {
        size_t take = 32 - (size_t)ctx->pending_len;

        if (take > len)
            take = len;
        memcpy(ctx->remainder + ctx->pending_len, data, take);
        ctx->pending_len += (int)take;
        data += take;
        len -= take;
        if (ctx->pending_len < 32)
            return 1;
        absorb(ctx, ctx->remainder);
        ctx->pending_len = 0;
    }
    for (; len >= 32; data += 32, len -= 32)
        absorb(ctx, data);
    if (len > 0) {
        memcpy(ctx->remainder, data, len);
        ctx->pending_len = (int)len;
    }
    return 1;
}

int finish_hash(gost94_hash_state *ctx, unsigned char *out)
{
    unsigned char H[32], S[32], buf[32];
    uint64_t total = ctx->length;
    uint64_t bits_lo;

    memcpy(H, ctx->H, 32);
    memcpy(S, ctx->sigma, 32);
    if (ctx->pending_len > 0) {
        memset(buf, 0, sizeof(buf));
        memcpy(buf, ctx->remainder, (size_t)ctx->pending_len);
        hash_step(ctx->cipher, H, buf);
        add_blocks(S, buf);
        total += (uint64_t)ctx->pending_len;
    }
    /*
     * The empty message has no message block at all: it is hashed as the
     * zero length block and the zero checksum (RFC 5831 examples).
     */
    memset(buf, 0, sizeof(buf));
    /* The length block: total * 8 as a 256-bit little-endian number. */
    bits_lo = total << 3;
    for (int i = 0; i < 8; i++)
        buf[i] = (unsigned char)(bits_lo >> (8 * i));
    buf[8] = (unsigned char)(total >> 61);
    hash_step(ctx->cipher, H, buf);
    hash_step(ctx->cipher, H, S);
    memcpy(out, H, 32);
    OPENSSL_cleanse(buf, sizeof(buf));
    OPENSSL_cleanse(H, sizeof(H));
    OPENSSL_cleanse(S, sizeof(S));
    return 1;
}

/* ---- software EVP_MD ---------------------------------------------------- */

/* Digest context data: the state and the cipher its pointer refers to. */
typedef struct {
    gost94_hash_state h;
    gost89_state cipher;
} gost94_md_data;

static int soft_gost94_init(EVP_MD_CTX *ctx)
{
    gost94_md_data *d = EVP_MD_CTX_md_data(ctx);

    memset(&d->h, 0, sizeof(d->h));
    d->h.cipher = &d->cipher;
    gost_init(&d->cipher, &GostR3411_94_CryptoProParamSet);
    return start_hash(&d->h);
}

static int soft_gost94_update(EVP_MD_CTX *ctx, const void *data, size_t len)
{
    gost94_md_data *d = EVP_MD_CTX_md_data(ctx);

    return hash_block(&d->h, data, len);
}

static int soft_gost94_final(EVP_MD_CTX *ctx, unsigned char *md)
{
    gost94_md_data *d = EVP_MD_CTX_md_data(ctx);

    return finish_hash(&d->h, md);
}

/* The copied state must point at its own cipher, not at the source's. */
static int soft_gost94_copy(EVP_MD_CTX *to, const EVP_MD_CTX *from)
{
    gost94_md_data *dst = EVP_MD_CTX_md_data(to);
    const gost94_md_data *src = EVP_MD_CTX_md_data(from);

    if (dst == NULL || src == NULL)
        return 1;
    if (dst != src)
        memcpy(dst, src, sizeof(*dst));
    dst->h.cipher = &dst->cipher;
    return 1;
}

static int soft_gost94_cleanup(EVP_MD_CTX *ctx)
{
    void *d = EVP_MD_CTX_md_data(ctx);

    if (d != NULL)
        OPENSSL_cleanse(d, sizeof(gost94_md_data));
    return 1;
}

static void *soft_gost94_md;

static void *make_soft_gost94(void)
{
    EVP_MD *md = EVP_MD_meth_new(NID_id_GostR3411_94, NID_undef);

    if (md == NULL ||
        !EVP_MD_meth_set_result_size(md, 32) ||
        !EVP_MD_meth_set_input_blocksize(md, 32) ||
        !EVP_MD_meth_set_app_datasize(md, sizeof(gost94_md_data)) ||
        !EVP_MD_meth_set_init(md, soft_gost94_init) ||
        !EVP_MD_meth_set_update(md, soft_gost94_update) ||
        !EVP_MD_meth_set_final(md, soft_gost94_final) ||
        !EVP_MD_meth_set_copy(md, soft_gost94_copy) ||
        !EVP_MD_meth_set_cleanup(md, soft_gost94_cleanup)) {
        EVP_MD_meth_free(md);
        return NULL;
    }
    return md;
}

const EVP_MD *soft_digest_gost94(void)
{
    return gost_lazy_get(&soft_gost94_md, make_soft_gost94);
}

static void free_md(void *md)
{
    EVP_MD_meth_free(md);
}

void soft_digest_gost94_free(void)
{
    gost_lazy_clear(&soft_gost94_md, free_md);
}
