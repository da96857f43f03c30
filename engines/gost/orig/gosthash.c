/*
 * GOST R 34.11-94 (RFC 5831): step function, message absorption and
 * finish, and a software EVP_MD with the CryptoPro parameters.
 */
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "gosthash.h"

/* C3 of the key generation, as little-endian bytes; C2 and C4 are zero. */
static const unsigned char C3[32] = {
    0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff,
    0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00,
    0x00, 0xff, 0xff, 0x00, 0xff, 0x00, 0x00, 0xff,
    0xff, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0xff,
};

/* A(Y) for Y = y4 || y3 || y2 || y1: (y1 ^ y2) || y4 || y3 || y2. */
static void transform_a(unsigned char *y)
{
    unsigned char y1[8];

    memcpy(y1, y, 8);
    memmove(y, y + 8, 24);
    for (int i = 0; i < 8; i++)
        y[24 + i] = y1[i] ^ y[i];
}

/* P: byte i + 4k of the result is byte 8i + k of w (i < 4, k < 8). */
static void transform_p(const unsigned char *w, unsigned char *key)
{
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 8; k++)
            key[i + 4 * k] = w[8 * i + k];
}

static void load_words16(uint16_t *out, const unsigned char *in)
{
    for (int i = 0; i < 16; i++)
        out[i] = (uint16_t)(in[2 * i] | (in[2 * i + 1] << 8));
}

/*
 * psi shifts the 16-bit words one down and puts y1^y2^y3^y4^y13^y16 on
 * top: over a buffer, each application appends one word and moves the
 * 16-word window along by one.
 */
static inline uint16_t psi_word(const uint16_t *w)
{
    return (uint16_t)(w[0] ^ w[1] ^ w[2] ^ w[3] ^ w[12] ^ w[15]);
}

void hash_step(gost89_state *c, unsigned char *H, const unsigned char *M)
{
    unsigned char u[32], v[32], keys[4 * 32], s[32];
    uint16_t buf[16 + 74], m16[16], h16[16];
    int i, k;

    /* The four keys first; the four encryptions then run side by side. */
    memcpy(u, H, 32);
    memcpy(v, M, 32);
    for (k = 0; k < 4; k++) {
        unsigned char w[32];

        if (k > 0) {
            transform_a(u);
            if (k == 2)
                for (i = 0; i < 32; i++)
                    u[i] ^= C3[i];
            transform_a(v);
            transform_a(v);
        }
        for (i = 0; i < 32; i++)
            w[i] = u[i] ^ v[i];
        transform_p(w, keys + 32 * k);
    }
    gost_enc_4keys(c, keys, H, s);

    load_words16(buf, s);
    load_words16(m16, M);
    load_words16(h16, H);
    for (k = 0; k < 12; k++)
        buf[16 + k] = psi_word(buf + k);
    for (i = 0; i < 16; i++)
        buf[12 + i] ^= m16[i];
    buf[28] = psi_word(buf + 12);
    for (i = 0; i < 16; i++)
        buf[13 + i] ^= h16[i];
    for (k = 13; k < 74; k++)
        buf[16 + k] = psi_word(buf + k);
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

static EVP_MD *soft_gost94_md = NULL;

const EVP_MD *soft_digest_gost94(void)
{
    EVP_MD *md;

    if (soft_gost94_md != NULL)
        return soft_gost94_md;
    md = EVP_MD_meth_new(NID_id_GostR3411_94, NID_undef);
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
    soft_gost94_md = md;
    return md;
}

void soft_digest_gost94_free(void)
{
    EVP_MD_meth_free(soft_gost94_md);
    soft_gost94_md = NULL;
}
