/*
 * Kuznyechik ciphers for OpenSSL.  ECB, CBC and CFB are the modes of
 * GOST R 34.13-2015; "grasshopper-ofb" and "grasshopper-ctr" are counter
 * modes with key-stream rules of their own, kept for the data that was
 * encrypted with them.
 */
#include <string.h>
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include "e_gost_err.h"
#include "gost_grasshopper_cipher.h"
#include "gost_grasshopper_core.h"
#include "gost_lazy.h"

#define BLOCK GRASSHOPPER_BLOCK_SIZE

static inline grasshopper_cipher_state *state_of(EVP_CIPHER_CTX *ctx)
{
    return EVP_CIPHER_CTX_get_cipher_data(ctx);
}

/* The block goes through a local copy, so in and out may be the same buffer. The state's work area
   serves as scratch for the core. */
static inline void encrypt_bytes(grasshopper_cipher_state *c, const unsigned char *in,
                                 unsigned char *out)
{
    grasshopper_w128_t block;

    memcpy(block.b, in, BLOCK);
    grasshopper_encrypt_block(&c->encrypt_keys, &block, &block, &c->work);
    memcpy(out, block.b, BLOCK);
}

static inline void decrypt_bytes(grasshopper_cipher_state *c, const unsigned char *in,
                                 unsigned char *out)
{
    grasshopper_w128_t block;

    memcpy(block.b, in, BLOCK);
    grasshopper_decrypt_block(&c->decrypt_keys, &block, &block, &c->work);
    memcpy(out, block.b, BLOCK);
}

/* out = in ^ gamma for one block; out may be in */
static inline void xor_block(unsigned char *out, const unsigned char *in,
                             const unsigned char *gamma)
{
    /* memcpy into words gives a word-wide XOR without unaligned access through the byte pointers. */
    uint64_t a[2], g[2];

    memcpy(a, in, BLOCK);
    memcpy(g, gamma, BLOCK);
    a[0] ^= g[0];
    a[1] ^= g[1];
    memcpy(out, a, BLOCK);
}

/* Shared init: records the mode that gost_grasshopper_cipher_do dispatches on, expands both key
   schedules when a key is given and restores the working IV. With EVP_CIPH_ALWAYS_CALL_INIT set,
   EVP calls this even without a key, and a NULL key keeps the old schedules. */
static int init_common(EVP_CIPHER_CTX *ctx, uint8_t mode,
                       const unsigned char *key, const unsigned char *iv)
{
    grasshopper_cipher_state *c = state_of(ctx);
    int iv_len = EVP_CIPHER_CTX_iv_length(ctx);

    c->mode = mode;
    /* The state pointer is stored as app data only when none has been set yet. */
    if (EVP_CIPHER_CTX_get_app_data(ctx) == NULL)
        EVP_CIPHER_CTX_set_app_data(ctx, c);
    if (key != NULL) {
        memcpy(c->key.b, key, GRASSHOPPER_KEY_SIZE);
        grasshopper_set_encrypt_key(&c->encrypt_keys, &c->key);
        grasshopper_set_decrypt_key(&c->decrypt_keys, &c->key);
    }
    /* A new iv replaces the saved original. With iv NULL, the working IV is reset from the saved
       one, restarting the chain or counter. */
    if (iv_len > 0) {
        unsigned char *oiv = (unsigned char *)EVP_CIPHER_CTX_original_iv(ctx);

        if (iv != NULL)
            memcpy(oiv, iv, (size_t)iv_len);
        memcpy(EVP_CIPHER_CTX_iv_noconst(ctx), oiv, (size_t)iv_len);
    }
    /* A restarted stream must not continue the previous key-stream block. */
    EVP_CIPHER_CTX_set_num(ctx, 0);
    /* Clears the core's scratch area left from earlier use. */
    OPENSSL_cleanse(&c->work, sizeof(c->work));
    return 1;
}

int gost_grasshopper_cipher_init_ecb(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                                     const unsigned char *iv, int enc)
{
    (void)enc;
    return init_common(ctx, GRASSHOPPER_CIPHER_ECB, key, iv);
}

int gost_grasshopper_cipher_init_cbc(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                                     const unsigned char *iv, int enc)
{
    (void)enc;
    return init_common(ctx, GRASSHOPPER_CIPHER_CBC, key, iv);
}

int gost_grasshopper_cipher_init_ofb(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                                     const unsigned char *iv, int enc)
{
    grasshopper_cipher_state_ofb *c = EVP_CIPHER_CTX_get_cipher_data(ctx);

    (void)enc;
    /* Drops key-stream bytes that a previous session left in the buffer do_stream reuses. */
    OPENSSL_cleanse(&c->counter_block, sizeof(c->counter_block));
    return init_common(ctx, GRASSHOPPER_CIPHER_OFB, key, iv);
}

int gost_grasshopper_cipher_init_cfb(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                                     const unsigned char *iv, int enc)
{
    (void)enc;
    return init_common(ctx, GRASSHOPPER_CIPHER_CFB, key, iv);
}

int gost_grasshopper_cipher_init_ctr(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                                     const unsigned char *iv, int enc)
{
    grasshopper_cipher_state_ctr *c = EVP_CIPHER_CTX_get_cipher_data(ctx);

    (void)enc;
    /* CTR restarts at counter 0, with no leftover key stream. */
    OPENSSL_cleanse(&c->ctr_block, sizeof(c->ctr_block));
    OPENSSL_cleanse(&c->partial_gamma, sizeof(c->partial_gamma));
    c->counter = 0;
    return init_common(ctx, GRASSHOPPER_CIPHER_CTR, key, iv);
}

int gost_grasshopper_cipher_do_ecb(EVP_CIPHER_CTX *ctx, unsigned char *out,
                                   const unsigned char *in, size_t inl)
{
    grasshopper_cipher_state *c = state_of(ctx);
    int enc = EVP_CIPHER_CTX_encrypting(ctx);

    /* Returns 0 for any length that is not a whole number of blocks. */
    if (inl % BLOCK != 0)
        return 0;
    for (; inl > 0; inl -= BLOCK, in += BLOCK, out += BLOCK) {
        if (enc)
            encrypt_bytes(c, in, out);
        else
            decrypt_bytes(c, in, out);
    }
    return 1;
}

int gost_grasshopper_cipher_do_cbc(EVP_CIPHER_CTX *ctx, unsigned char *out,
                                   const unsigned char *in, size_t inl)
{
    grasshopper_cipher_state *c = state_of(ctx);
    unsigned char *iv = EVP_CIPHER_CTX_iv_noconst(ctx);
    unsigned char block[BLOCK], next_iv[BLOCK];
    int enc = EVP_CIPHER_CTX_encrypting(ctx);

    if (inl % BLOCK != 0)
        return 0;
    /* Encryption chains each ciphertext block into iv. Decryption saves the incoming block before
       decrypting, because out may be in, and that saved ciphertext becomes the next IV. The IV
       thus carries over between calls in the EVP context. */
    for (; inl > 0; inl -= BLOCK, in += BLOCK, out += BLOCK) {
        if (enc) {
            xor_block(block, in, iv);
            encrypt_bytes(c, block, out);
            memcpy(iv, out, BLOCK);
        } else {
            memcpy(next_iv, in, BLOCK);
            decrypt_bytes(c, in, block);
            xor_block(out, block, iv);
            memcpy(iv, next_iv, BLOCK);
        }
    }
    /* block held data derived from the plaintext, so it is wiped. */
    OPENSSL_cleanse(block, sizeof(block));
    return 1;
}

/*
 * XORs n bytes of key stream gamma[from..] into out; for CFB also collects
 * the cipher-text bytes into fb[from..] (the next IV).
 */
static inline void xor_stream(unsigned char *out, const unsigned char *in,
                              const unsigned char *gamma, unsigned char *fb,
                              int enc, size_t from, size_t n)
{
    size_t j;

    /* The input block is saved first because out may equal in: CFB decryption feeds back the
       ciphertext, which the XOR would overwrite. Encryption feeds back its output. */
    if (n == BLOCK) {
        unsigned char cipher_text[BLOCK];

        memcpy(cipher_text, in, BLOCK);
        xor_block(out, in, gamma);
        if (fb != NULL)
            memcpy(fb, enc ? out : cipher_text, BLOCK);
        return;
    }
    /* Each input byte is read before out[j] is written, for the same in-place reason. */
    for (j = 0; j < n; j++) {
        unsigned char x = in[j];
        unsigned char y = x ^ gamma[from + j];

        out[j] = y;
        if (fb != NULL)
            fb[from + j] = enc ? y : x;
    }
}

/*
 * Shared frame of the byte-granular stream modes: leftover key-stream bytes
 * of the previous call first (position kept in OpenSSL's num), then one new
 * key-stream block at a time from next_gamma.
 */
typedef void (*next_gamma_fn)(EVP_CIPHER_CTX *ctx, unsigned char *gamma);

/* gamma holds the current key-stream block between calls, and fb, when not NULL, receives the
   feedback bytes. num records how far into gamma the last call got. */
static int do_stream(EVP_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in,
                     size_t inl, unsigned char *gamma, unsigned char *fb,
                     next_gamma_fn next_gamma)
{
    int enc = EVP_CIPHER_CTX_encrypting(ctx);
    int num = EVP_CIPHER_CTX_num(ctx);
    /* An out-of-range num counts as 0, which means a fresh block. For example, with num = 10 and
       inl = 20, 6 bytes use gamma[10..15], then a new block covers the remaining 14 and num is
       left at 14. */
    size_t pos = num > 0 && num < BLOCK ? (size_t)num : 0;

    if (pos > 0) {
        size_t n = BLOCK - pos < inl ? BLOCK - pos : inl;

        xor_stream(out, in, gamma, fb, enc, pos, n);
        in += n;
        out += n;
        inl -= n;
        pos = (pos + n) % BLOCK;
    }
    /* Each whole block takes a fresh key-stream block, used from offset 0. */
    for (; inl >= BLOCK; inl -= BLOCK, in += BLOCK, out += BLOCK) {
        next_gamma(ctx, gamma);
        xor_stream(out, in, gamma, fb, enc, 0, BLOCK);
    }
    if (inl > 0) {
        next_gamma(ctx, gamma);
        xor_stream(out, in, gamma, fb, enc, 0, inl);
        pos = inl;
    }
    EVP_CIPHER_CTX_set_num(ctx, (int)pos);
    return 1;
}

/* The CFB key stream is the encryption of the current IV, which xor_stream refills with ciphertext
   as the block is consumed. */
static void cfb_next(EVP_CIPHER_CTX *ctx, unsigned char *gamma)
{
    encrypt_bytes(state_of(ctx), EVP_CIPHER_CTX_iv_noconst(ctx), gamma);
}

int gost_grasshopper_cipher_do_cfb(EVP_CIPHER_CTX *ctx, unsigned char *out,
                                   const unsigned char *in, size_t inl)
{
    /* EVP's own buf carries the key stream across calls, and the IV doubles as the feedback
       register. */
    return do_stream(ctx, out, in, inl, EVP_CIPHER_CTX_buf_noconst(ctx),
                     EVP_CIPHER_CTX_iv_noconst(ctx), cfb_next);
}

/*
 * Whole-word loads and stores (a block written byte by byte and then read
 * as words stalls the CPU's store forwarding).
 */
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define LE32(v) __builtin_bswap32(v)
#define LE64(v) __builtin_bswap64(v)
#else
#define LE32(v) (v)
#define LE64(v) (v)
#endif

/* Reads 4 bytes as a little-endian word on any host; LE32 swaps only on big-endian builds. */
static inline uint32_t load32_le(const unsigned char *p)
{
    uint32_t v;

    memcpy(&v, p, 4);
    return LE32(v);
}

static inline void store32_le(unsigned char *p, uint32_t v)
{
    v = LE32(v);
    memcpy(p, &v, 4);
}

/*
 * Next counter of "grasshopper-ofb": the IV as four little-endian words,
 * the first plus 0x01010101 mod 2^32, the others plus their constants with
 * end-around carry.
 */
static void gost_grasshopper_cnt_next(grasshopper_cipher_state_ofb *c, unsigned char *iv)
{
    /* The sum for add[0] simply wraps mod 2^32. For the other words, a sum that overflows (comes
       out smaller than the old word) gets 1 more. For example, 0xFFFFFFFF plus 0x01010104 wraps to
       0x01010103, which is below the old word, so it becomes 0x01010104. */
    static const uint32_t add[4] = { 0x01010101, 0x01010104, 0x01010107, 0x01010110 };
    int i;

    for (i = 0; i < 4; i++) {
        c->g = load32_le(iv + 4 * i);
        c->go = c->g + add[i];
        if (i > 0 && c->go < c->g)
            c->go++;
        store32_le(iv + 4 * i, c->go);
    }
}

/* The counter advances before it is encrypted, so the first key-stream block is E(next(IV)), not
   E(IV). The updated counter stays in the EVP IV for the next call. */
static void ofb_next(EVP_CIPHER_CTX *ctx, unsigned char *gamma)
{
    grasshopper_cipher_state_ofb *c = EVP_CIPHER_CTX_get_cipher_data(ctx);
    unsigned char *iv = EVP_CIPHER_CTX_iv_noconst(ctx);

    gost_grasshopper_cnt_next(c, iv);
    encrypt_bytes(&c->c, iv, gamma);
}

int gost_grasshopper_cipher_do_ofb(EVP_CIPHER_CTX *ctx, unsigned char *out,
                                   const unsigned char *in, size_t inl)
{
    grasshopper_cipher_state_ofb *c = EVP_CIPHER_CTX_get_cipher_data(ctx);

    /* counter_block keeps the unused key-stream bytes between calls; OFB passes no feedback
       buffer. */
    return do_stream(ctx, out, in, inl, c->counter_block.b, NULL, ofb_next);
}

/* Key stream of the current counter; the counter then moves on. */
static void ctr_gamma(grasshopper_cipher_state_ctr *c, const unsigned char *iv,
                      unsigned char *gamma)
{
    /* The counter block is the 8 IV bytes followed by the 64-bit counter in little-endian order.
       For example, the third block after init uses counter 2, since init resets it to 0. */
    uint64_t counter_le = LE64(c->counter);

    memcpy(c->ctr_block.b, iv, 8);
    memcpy(c->ctr_block.b + 8, &counter_le, 8);
    encrypt_bytes(&c->c, c->ctr_block.b, gamma);
    c->counter++;
}

int gost_grasshopper_cipher_do_ctr(EVP_CIPHER_CTX *ctx, unsigned char *out,
                                   const unsigned char *in, size_t inl)
{
    grasshopper_cipher_state_ctr *c = EVP_CIPHER_CTX_get_cipher_data(ctx);
    const unsigned char *iv = EVP_CIPHER_CTX_iv_noconst(ctx);
    unsigned char gamma[BLOCK];

    /* Each whole block takes the next counter value, and the counter carries over in the state
       between calls. */
    for (; inl >= BLOCK; inl -= BLOCK, in += BLOCK, out += BLOCK) {
        ctr_gamma(c, iv, gamma);
        xor_stream(out, in, gamma, NULL, 1, 0, BLOCK);
    }
    /* A tail shorter than a block still uses up a whole counter value, so the next call starts
       from the following counter. */
    if (inl > 0) {
        /* the rest of this block's key stream is dropped */
        ctr_gamma(c, iv, c->partial_gamma.b);
        xor_stream(out, in, c->partial_gamma.b, NULL, 1, 0, inl);
    }
    OPENSSL_cleanse(gamma, sizeof(gamma));
    return 1;
}

/* Every row of the cipher table points here. The mode set by init picks the routine, and an
   unknown mode returns 0. */
int gost_grasshopper_cipher_do(EVP_CIPHER_CTX *ctx, unsigned char *out,
                               const unsigned char *in, size_t inl)
{
    switch (state_of(ctx)->mode) {
    case GRASSHOPPER_CIPHER_ECB:
        return gost_grasshopper_cipher_do_ecb(ctx, out, in, inl);
    case GRASSHOPPER_CIPHER_CBC:
        return gost_grasshopper_cipher_do_cbc(ctx, out, in, inl);
    case GRASSHOPPER_CIPHER_OFB:
        return gost_grasshopper_cipher_do_ofb(ctx, out, in, inl);
    case GRASSHOPPER_CIPHER_CFB:
        return gost_grasshopper_cipher_do_cfb(ctx, out, in, inl);
    case GRASSHOPPER_CIPHER_CTR:
        return gost_grasshopper_cipher_do_ctr(ctx, out, in, inl);
    default:
        return 0;
    }
}

/* Wipes the state, detaches the app data and always reports success. */
int gost_grasshopper_cipher_cleanup(EVP_CIPHER_CTX *ctx)
{
    grasshopper_cipher_state *c = state_of(ctx);

    if (c != NULL) {
        /* every variant's state, key material and key stream */
        OPENSSL_cleanse(c, (size_t)EVP_CIPHER_impl_ctx_size(EVP_CIPHER_CTX_cipher(ctx)));
    }
    EVP_CIPHER_CTX_set_app_data(ctx, NULL);
    return 1;
}

/* Stores a fixed two-byte value as a SEQUENCE in the cipher's ASN.1 parameters; ctx is unused. On
   failure nothing is attached to params. */
int gost_grasshopper_set_asn1_parameters(EVP_CIPHER_CTX *ctx, ASN1_TYPE *params)
{
    ASN1_STRING *seq = ASN1_STRING_new();

    (void)ctx;
    if (seq == NULL || !ASN1_STRING_set(seq, "\x30\x00", 2)) {
        ASN1_STRING_free(seq);
        GOSTerr(GOST_F_GOST89_SET_ASN1_PARAMETERS, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    ASN1_TYPE_set(params, V_ASN1_SEQUENCE, seq);
    return 1;
}

/* Accepts any parameters of type SEQUENCE without reading their content. Returns 1 for that and -1
   for anything else, including NULL. */
int gost_grasshopper_get_asn1_parameters(EVP_CIPHER_CTX *ctx, ASN1_TYPE *params)
{
    (void)ctx;
    if (params != NULL && ASN1_TYPE_get(params) == V_ASN1_SEQUENCE)
        return 1;
    return -1;
}

/* Only EVP_CTRL_RAND_KEY is handled; it writes GRASSHOPPER_KEY_SIZE random bytes to ptr. Every
   other control is an error returning -1. */
int gost_grasshopper_cipher_ctl(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr)
{
    (void)ctx;
    (void)arg;
    if (type == EVP_CTRL_RAND_KEY) {
        if (ptr == NULL || RAND_bytes(ptr, GRASSHOPPER_KEY_SIZE) <= 0) {
            GOSTerr(GOST_F_GOST_CIPHER_CTL, GOST_R_RNG_ERROR);
            return -1;
        }
        return 1;
    }
    GOSTerr(GOST_F_GOST_CIPHER_CTL, GOST_R_UNSUPPORTED_CIPHER_CTL_COMMAND);
    return -1;
}

/* Cipher list */

typedef int (*init_fn)(EVP_CIPHER_CTX *, const unsigned char *, const unsigned char *, int);
typedef int (*do_fn)(EVP_CIPHER_CTX *, unsigned char *, const unsigned char *, size_t);

/* One row per exported cipher: its init and do routines, EVP block size (1 for the stream modes),
   state size, IV length, whether padding applies and the EVP mode flag. */
struct gost_cipher_row {
    int nid;
    init_fn init;
    do_fn do_cipher;
    int (*cleanup)(EVP_CIPHER_CTX *);
    int block_size;
    int ctx_size;
    int iv_size;
    int padding;
    unsigned long mode_flag;
};

/* The row order must match the indices used by make_ecb through make_ctr and the slots of
   gost_grasshopper_ciphers. The CTR IV is 8 bytes because the counter fills the other half of the
   block. */
static const struct gost_cipher_row gost_cipher_params[] = {
    { NID_kuznyechik_ecb, gost_grasshopper_cipher_init_ecb, gost_grasshopper_cipher_do,
      NULL, BLOCK, sizeof(grasshopper_cipher_state), 0, 1, EVP_CIPH_ECB_MODE },
    { NID_kuznyechik_cbc, gost_grasshopper_cipher_init_cbc, gost_grasshopper_cipher_do,
      NULL, BLOCK, sizeof(grasshopper_cipher_state), BLOCK, 1, EVP_CIPH_CBC_MODE },
    { NID_kuznyechik_ofb, gost_grasshopper_cipher_init_ofb, gost_grasshopper_cipher_do,
      NULL, 1, sizeof(grasshopper_cipher_state_ofb), BLOCK, 0, EVP_CIPH_OFB_MODE },
    { NID_kuznyechik_cfb, gost_grasshopper_cipher_init_cfb, gost_grasshopper_cipher_do,
      NULL, 1, sizeof(grasshopper_cipher_state), BLOCK, 0, EVP_CIPH_CFB_MODE },
    { NID_kuznyechik_ctr, gost_grasshopper_cipher_init_ctr, gost_grasshopper_cipher_do,
      NULL, 1, sizeof(grasshopper_cipher_state_ctr), 8, 0, EVP_CIPH_CTR_MODE },
};

enum { CIPHER_COUNT = sizeof(gost_cipher_params) / sizeof(gost_cipher_params[0]) };

/* Made on first use (engine binding makes them all). */
static void *gost_grasshopper_ciphers[CIPHER_COUNT];

static void *make_cipher(int index)
{
    const struct gost_cipher_row *p = &gost_cipher_params[index];
    EVP_CIPHER *cipher;
    /* Every cipher has init called even without a key, and supports random key generation through
       the ctrl routine. */
    unsigned long flags = p->mode_flag | EVP_CIPH_ALWAYS_CALL_INIT | EVP_CIPH_RAND_KEY;

    /* EVP_CIPH_CUSTOM_IV leaves IV handling to init_common, which keeps the original and working
       copies itself. */
    if (p->iv_size != 0)
        flags |= EVP_CIPH_CUSTOM_IV;
    /* The stream modes, whose EVP block size is 1, get EVP_CIPH_NO_PADDING. */
    if (!p->padding)
        flags |= EVP_CIPH_NO_PADDING;
    cipher = EVP_CIPHER_meth_new(p->nid, p->block_size, GRASSHOPPER_KEY_SIZE);
    /* Any setter failure frees the half-built method and returns NULL; a row without its own
       cleanup gets the shared one. */
    if (cipher == NULL
        || !EVP_CIPHER_meth_set_iv_length(cipher, p->iv_size)
        || !EVP_CIPHER_meth_set_flags(cipher, flags)
        || !EVP_CIPHER_meth_set_init(cipher, p->init)
        || !EVP_CIPHER_meth_set_do_cipher(cipher, p->do_cipher)
        || !EVP_CIPHER_meth_set_cleanup(cipher, p->cleanup != NULL
                                        ? p->cleanup : gost_grasshopper_cipher_cleanup)
        || !EVP_CIPHER_meth_set_impl_ctx_size(cipher, p->ctx_size)
        || !EVP_CIPHER_meth_set_set_asn1_params(cipher, gost_grasshopper_set_asn1_parameters)
        || !EVP_CIPHER_meth_set_get_asn1_params(cipher, gost_grasshopper_get_asn1_parameters)
        || !EVP_CIPHER_meth_set_ctrl(cipher, gost_grasshopper_cipher_ctl)) {
        EVP_CIPHER_meth_free(cipher);
        return NULL;
    }
    return cipher;
}

/* Zero-argument constructors for gost_lazy_get, each fixed to its table row. */
static void *make_ecb(void) { return make_cipher(0); }
static void *make_cbc(void) { return make_cipher(1); }
static void *make_ofb(void) { return make_cipher(2); }
static void *make_cfb(void) { return make_cipher(3); }
static void *make_ctr(void) { return make_cipher(4); }

/* Slot i and its constructor must correspond to row i of gost_cipher_params. */
const EVP_CIPHER *cipher_gost_grasshopper_ecb(void)
{
    return gost_lazy_get(&gost_grasshopper_ciphers[0], make_ecb);
}

const EVP_CIPHER *cipher_gost_grasshopper_cbc(void)
{
    return gost_lazy_get(&gost_grasshopper_ciphers[1], make_cbc);
}

const EVP_CIPHER *cipher_gost_grasshopper_ofb(void)
{
    return gost_lazy_get(&gost_grasshopper_ciphers[2], make_ofb);
}

const EVP_CIPHER *cipher_gost_grasshopper_cfb(void)
{
    return gost_lazy_get(&gost_grasshopper_ciphers[3], make_cfb);
}

const EVP_CIPHER *cipher_gost_grasshopper_ctr(void)
{
    return gost_lazy_get(&gost_grasshopper_ciphers[4], make_ctr);
}

static void free_cipher(void *cipher)
{
    EVP_CIPHER_meth_free(cipher);
}

/* Hands every slot to gost_lazy_clear, with EVP_CIPHER_meth_free as the release routine. */
void cipher_gost_grasshopper_destroy(void)
{
    for (int i = 0; i < CIPHER_COUNT; i++)
        gost_lazy_clear(&gost_grasshopper_ciphers[i], free_cipher);
}
