/*
 * GOST 28147-89 for OpenSSL: the parameter-set list, the ciphers "gost89"
 * (CFB with CryptoPro key meshing), "gost89-cbc", "gost89-cnt" and
 * "gost89-cnt-12" (CryptoPro counter mode), and the MAC digests "gost-mac"
 * and "gost-mac-12".
 */
#include <string.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include "e_gost_err.h"
#include "gost_cipher.h"
#include "gost_lcl.h"
#include "gost_lazy.h"

/* Implements GOST 28147-89 for OpenSSL as a table of parameter sets, four EVP cipher methods and
   two EVP digest methods that compute the GOST MAC. Each cipher keeps a gost_cipher_state as its
   context data: init picks the substitution tables, loads key and IV, and the do-functions run
   CFB, CryptoPro counter or CBC mode over that state. CFB, counter mode and the MAC re-key by
   CryptoPro key meshing after each 1024 bytes when meshing is on. ASN.1 handlers write and read
   the IV and parameter-set OID, and the controls change tables or meshing only while no counted
   gamma has been made. The MAC digests keep a gost_imit_state and accept data only after the
   SET_KEY control has loaded a key. */
const gost_cipher_list_entry gost_cipher_list[] = {
    {NID_id_Gost28147_89_CryptoPro_A_ParamSet, &Gost28147_CryptoProParamSetA, 1},
    {NID_id_Gost28147_89_CryptoPro_B_ParamSet, &Gost28147_CryptoProParamSetB, 1},
    {NID_id_Gost28147_89_CryptoPro_C_ParamSet, &Gost28147_CryptoProParamSetC, 1},
    {NID_id_Gost28147_89_CryptoPro_D_ParamSet, &Gost28147_CryptoProParamSetD, 1},
    {NID_id_tc26_gost_28147_param_Z, &Gost28147_TC26ParamSetZ, 1},
    {NID_id_Gost28147_89_TestParamSet, &Gost28147_TestParamSet, 1},
    {NID_undef, NULL, 0}
};

/* Linear search that stops at the terminating row, whose table is NULL, so NID_undef never matches
   and an unknown NID yields NULL. */
static const gost_cipher_list_entry *find_params(int nid)
{
    for (const gost_cipher_list_entry *row = gost_cipher_list;
         row->table != NULL; row++) {
        if (row->nid == nid)
            return row;
    }
    return NULL;
}

/* An OID that maps to no NID reaches find_params with NID_undef and fails there with
   INVALID_CIPHER_PARAMS. */
const gost_cipher_list_entry *get_encryption_params(const ASN1_OBJECT *oid)
{
    const gost_cipher_list_entry *row;
    int nid;

    if (oid != NULL) {
        nid = OBJ_obj2nid(oid);
    } else {
        const char *params = get_gost_engine_param(GOST_PARAM_CRYPT_PARAMS);

        /* An unset or empty CRYPT_PARAMS selects CryptoPro-A; the fallback to row 0 names the same
           set, since it is the first row. */
        if (params == NULL || *params == '\0') {
            row = find_params(NID_id_Gost28147_89_CryptoPro_A_ParamSet);
            return row != NULL ? row : &gost_cipher_list[0];
        }
        nid = OBJ_txt2nid(params);
        /* CRYPT_PARAMS may be a short name, long name or dotted OID; text OpenSSL cannot resolve
           is reported as a bad OID rather than an unknown set. */
        if (nid == NID_undef) {
            GOSTerr(GOST_F_GET_ENCRYPTION_PARAMS,
                    GOST_R_INVALID_CIPHER_PARAM_OID);
            return NULL;
        }
    }
    row = find_params(nid);
    if (row == NULL)
        GOSTerr(GOST_F_GET_ENCRYPTION_PARAMS, GOST_R_INVALID_CIPHER_PARAMS);
    return row;
}

/* ---- ciphers ----------------------------------------------------------- */

static void load_params(gost_cipher_state *c, const gost_cipher_list_entry *row)
{
    /* Loading a set restarts the meshing count, so the next gamma block is the first of a
       1024-byte run. */
    c->param_nid = row->nid;
    gost_init(&c->cipher, row->table);
    c->meshing = row->meshing;
    c->byte_count = 0;
}

/* The initial IV, which OpenSSL keeps but lets only the cipher write. */
static unsigned char *original_iv(EVP_CIPHER_CTX *ctx)
{
    return (unsigned char *)EVP_CIPHER_CTX_original_iv(ctx);
}

/* With EVP_CIPH_CUSTOM_IV OpenSSL leaves IV handling to the cipher: a NULL iv keeps the stored
   original IV, and every call restarts the stream from it with num 0. */
static int set_key_iv(EVP_CIPHER_CTX *ctx, gost_cipher_state *c,
                      const unsigned char *key, const unsigned char *iv)
{
    if (key != NULL) {
        gost_key(&c->cipher, key);
        /* A new key starts a new message: meshing counts from its start. */
        c->byte_count = 0;
    }
    if (iv != NULL)
        memcpy(original_iv(ctx), iv, 8);
    /* Copying on every call, even with key and iv NULL, is what lets a bare re-init rewind the
       working IV. */
    memcpy(EVP_CIPHER_CTX_iv_noconst(ctx), original_iv(ctx), 8);
    EVP_CIPHER_CTX_set_num(ctx, 0);
    return 1;
}

/* enc is unused because the do-functions read the direction from the context on each call. */
static int gost_cipher_init(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                            const unsigned char *iv, int enc)
{
    gost_cipher_state *c = EVP_CIPHER_CTX_get_cipher_data(ctx);

    (void)enc;
    /* app_data marks a context whose parameter set is already chosen, so later inits keep a set
       loaded by the SBOX control; cleanup clears the mark. */
    if (EVP_CIPHER_CTX_get_app_data(ctx) == NULL) {
        const gost_cipher_list_entry *row = get_encryption_params(NULL);

        if (row == NULL)
            return 0;
        load_params(c, row);
        EVP_CIPHER_CTX_set_app_data(ctx, c);
    }
    return set_key_iv(ctx, c, key, iv);
}

static int gost_cipher_init_cbc(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                                const unsigned char *iv, int enc)
{
    return gost_cipher_init(ctx, key, iv, enc);
}

/* The counter ciphers keep param_nid 0 and reload fixed tables with meshing on at every init,
   ignoring CRYPT_PARAMS. */
static int gost_cipher_init_cnt(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                                const unsigned char *iv,
                                const gost_subst_block *table)
{
    gost_cipher_state *c = EVP_CIPHER_CTX_get_cipher_data(ctx);

    gost_init(&c->cipher, table);
    c->meshing = 1;
    c->byte_count = 0;
    return set_key_iv(ctx, c, key, iv);
}

static int gost_cipher_init_cpa(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                                const unsigned char *iv, int enc)
{
    (void)enc;
    return gost_cipher_init_cnt(ctx, key, iv, &Gost28147_CryptoProParamSetA);
}

static int gost_cipher_init_cp_12(EVP_CIPHER_CTX *ctx,
                                  const unsigned char *key,
                                  const unsigned char *iv, int enc)
{
    (void)enc;
    return gost_cipher_init_cnt(ctx, key, iv, &Gost28147_TC26ParamSetZ);
}

/* Meshes when due, then gamma = E(iv). */
static void gost_crypt_mesh(gost_cipher_state *c, unsigned char *iv,
                            unsigned char *gamma)
{
    /* byte_count cycles 8, 16, ..., 1024; at 1024 the key is meshed before this block, and the
       modulo turns 1024 into 8, so the count restarts with this block. */
    if (c->meshing && c->byte_count == 1024)
        cryptopro_key_meshing(&c->cipher, iv);
    gostcrypt(&c->cipher, iv, gamma);
    c->byte_count = c->byte_count % 1024 + 8;
}

/* Next counter block into iv (CryptoPro counter mode). */
static void gost_cnt_step(gost_cipher_state *c, unsigned char *iv)
{
    uint32_t lo, hi, sum;

    if (c->meshing && c->byte_count == 1024)
        cryptopro_key_meshing(&c->cipher, iv);
    /* byte_count 0 only before the first block of a stream: the IV is encrypted once to give the
       starting counter value. */
    if (c->byte_count == 0)
        gostcrypt(&c->cipher, iv, iv);
    /* The two halves are little-endian 32-bit words; the low half is added modulo 2^32, the high
       one modulo 2^32 - 1. */
    lo = (uint32_t)iv[0] | (uint32_t)iv[1] << 8 | (uint32_t)iv[2] << 16 |
         (uint32_t)iv[3] << 24;
    hi = (uint32_t)iv[4] | (uint32_t)iv[5] << 8 | (uint32_t)iv[6] << 16 |
         (uint32_t)iv[7] << 24;
    lo += 0x01010101u;
    sum = hi + 0x01010104u;
    /* Example: hi 0xFFFFFFFF gives 0x01010103 after wrapping, below hi, so the carry is added back
       to give 0x01010104. */
    if (sum < hi)
        sum++;      /* end-around carry: addition modulo 2^32 - 1 */
    hi = sum;
    for (int i = 0; i < 4; i++) {
        iv[i] = (unsigned char)(lo >> (8 * i));
        iv[4 + i] = (unsigned char)(hi >> (8 * i));
    }
    c->byte_count = c->byte_count % 1024 + 8;
}

/*
 * Gamma for up to max (1 to 4) blocks; returns how many were made.  The
 * blocks of one batch share a key: a batch ends before a key meshing.
 */
static size_t gost_cnt_gamma(gost_cipher_state *c, unsigned char *iv,
                             unsigned char *gamma, size_t max)
{
    /* Room for 4 counter blocks, which is why callers pass max of at most 4. */
    unsigned char counters[32];
    size_t n = 0;

    while (n < max) {
        /* The first step of a batch may mesh; a later one would need a new key while gost_enc
           encrypts the whole batch with the current key, so the batch stops short. */
        if (n > 0 && c->meshing && c->byte_count == 1024)
            break;
        gost_cnt_step(c, iv);
        memcpy(counters + 8 * n, iv, 8);
        n++;
    }
    gost_enc(&c->cipher, counters, gamma, n);
    return n;
}

void gost_cfb_crypt(gost_cipher_state *c, int encrypt, unsigned char *iv,
                    unsigned char *gamma, int *num_io, const unsigned char *in,
                    unsigned char *out, size_t inl)
{
    /* The first loop uses up the gamma left by the previous call; iv[num] takes the ciphertext
       byte (output when encrypting, input when decrypting) to build the next feedback block. */
    int num = *num_io;
    size_t i = 0;

    if (num > 0 && num < 8) {
        for (; num < 8 && i < inl; num++, i++) {
            unsigned char in_byte = in[i];

            out[i] = in_byte ^ gamma[num];
            iv[num] = encrypt ? out[i] : in_byte;
        }
        /* Input ran out inside the block: the partial state stays in num for the next call. */
        if (num < 8) {
            *num_io = num;
            return;
        }
    }
    /* Reached with no partial block or with one just completed (num 8), so the next block starts
       fresh. */
    num = 0;
    /* Whole blocks in runs that end at the next key meshing. */
    while (inl - i >= 8) {
        size_t n = (inl - i) / 8;
        unsigned int done;
        unsigned char last[8];

        /* A due meshing is done here with the count reset to 0, so done below starts the new
           1024-byte run. */
        if (c->meshing && c->byte_count == 1024) {
            cryptopro_key_meshing(&c->cipher, iv);
            c->byte_count = 0;
        }
        done = c->byte_count % 1024;
        /* Caps the run at the meshing boundary: with byte_count 1000, (1024 - 1000) / 8 = 3
           blocks, after which byte_count is (1000 + 24 - 8) % 1024 + 8 = 1024 and the next pass
           meshes. */
        if (c->meshing && n > (1024 - done) / 8)
            n = (1024 - done) / 8;
        if (encrypt) {
            gost_enc_cfb(&c->cipher, iv, in + i, out + i, n);
            memcpy(last, out + i + 8 * (n - 1), 8);
        } else {
            /* The last ciphertext block is saved before decrypting, since out may overwrite in; it
               becomes the feedback IV. */
            memcpy(last, in + i + 8 * (n - 1), 8);
            gost_dec_cfb(&c->cipher, iv, in + i, out + i, n);
        }
        memcpy(iv, last, 8);
        /* Same cycle as gost_crypt_mesh after n blocks: a fresh run of 128 blocks gives (0 + 1024
           - 8) % 1024 + 8 = 1024. */
        c->byte_count = (unsigned int)((done + 8 * n - 8) % 1024 + 8);
        i += 8 * n;
    }
    /* A tail shorter than 8 bytes gets one gamma block; e.g. 13 bytes from num 0 do one whole
       block, then 5 bytes, leaving num 5 for the next call. */
    if (i < inl) {
        gost_crypt_mesh(c, iv, gamma);
        for (; i < inl; i++, num++) {
            unsigned char in_byte = in[i];

            out[i] = in_byte ^ gamma[num];
            iv[num] = encrypt ? out[i] : in_byte;
        }
    }
    *num_io = num;
}

/* CFB: buf holds the current gamma block, num its used bytes. */
static int gost_cipher_do_cfb(EVP_CIPHER_CTX *ctx, unsigned char *out,
                              const unsigned char *in, size_t inl)
{
    /* The context buffer stores the gamma block between calls; block size 1 lets OpenSSL pass any
       length. */
    int num = EVP_CIPHER_CTX_num(ctx);

    gost_cfb_crypt(EVP_CIPHER_CTX_get_cipher_data(ctx), EVP_CIPHER_CTX_encrypting(ctx),
                   EVP_CIPHER_CTX_iv_noconst(ctx), EVP_CIPHER_CTX_buf_noconst(ctx), &num,
                   in, out, inl);
    EVP_CIPHER_CTX_set_num(ctx, num);
    return 1;
}

/* Counter mode: buf holds the current gamma block, num its used bytes. */
static int gost_cipher_do_cnt(EVP_CIPHER_CTX *ctx, unsigned char *out,
                              const unsigned char *in, size_t inl)
{
    gost_cipher_state *c = EVP_CIPHER_CTX_get_cipher_data(ctx);
    unsigned char *iv = EVP_CIPHER_CTX_iv_noconst(ctx);
    unsigned char *gamma = EVP_CIPHER_CTX_buf_noconst(ctx);
    unsigned char g[32];
    int num = EVP_CIPHER_CTX_num(ctx);
    size_t i = 0;

    /* Counter mode has no feedback, so encryption and decryption are the same XOR with the gamma. */
    if (num > 0 && num < 8) {
        for (; num < 8 && i < inl; num++, i++)
            out[i] = in[i] ^ gamma[num];
        if (num < 8) {
            EVP_CIPHER_CTX_set_num(ctx, num);
            return 1;
        }
    }
    num = 0;
    while (inl - i >= 8) {
        size_t left = (inl - i) / 8;
        /* gost_cnt_gamma may return fewer blocks than asked when a meshing falls inside; e.g. 40
           bytes from a fresh stream give a batch of 4 blocks, then one of 1. */
        size_t n = gost_cnt_gamma(c, iv, g, left < 4 ? left : 4);

        for (size_t j = 0; j < 8 * n; j++)
            out[i + j] = in[i + j] ^ g[j];
        i += 8 * n;
    }
    OPENSSL_cleanse(g, sizeof(g));
    if (i < inl) {
        /* The tail's gamma goes into the context buffer so the next call can use its remaining
           bytes. */
        gost_cnt_gamma(c, iv, gamma, 1);
        for (; i < inl; i++, num++)
            out[i] = in[i] ^ gamma[num];
    }
    EVP_CIPHER_CTX_set_num(ctx, num);
    return 1;
}

/* Plain CBC over whole blocks; in and out may be the same buffer. */
static int gost_cipher_do_cbc(EVP_CIPHER_CTX *ctx, unsigned char *out,
                              const unsigned char *in, size_t inl)
{
    gost_cipher_state *c = EVP_CIPHER_CTX_get_cipher_data(ctx);
    unsigned char *iv = EVP_CIPHER_CTX_iv_noconst(ctx);

    /* Block size 8 makes OpenSSL pass only whole blocks here, so inl / 8 loses nothing. */
    if (EVP_CIPHER_CTX_encrypting(ctx)) {
        gost_enc_cbc(&c->cipher, iv, in, out, inl / 8);
    } else {
        /* Decryption of the blocks is independent: four at a time. */
        for (size_t i = 0; i + 8 <= inl;) {
            /* The ciphertext is copied first because out may alias in and it is still needed as
               the XOR mask of the following block. */
            unsigned char ct[32], pt[32];
            size_t n = (inl - i) / 8;

            if (n > 4)
                n = 4;
            memcpy(ct, in + i, 8 * n);
            gost_dec(&c->cipher, ct, pt, n);
            /* Block 0 of a batch is XORed with the IV, each later block with the ciphertext just
               before it in ct; e.g. plaintext bytes 8 to 15 use ct[0..7]. */
            for (size_t j = 0; j < 8 * n; j++)
                out[i + j] = pt[j] ^ (j < 8 ? iv[j] : ct[j - 8]);
            /* The batch's last ciphertext block chains into the next batch or call. */
            memcpy(iv, ct + 8 * (n - 1), 8);
            OPENSSL_cleanse(pt, sizeof(pt));
            i += 8 * n;
        }
    }
    return 1;
}

/* Wipes key schedule, counters and saved gamma; clearing app_data makes the next init choose the
   parameter set again. */
static int gost_cipher_cleanup(EVP_CIPHER_CTX *ctx)
{
    gost_cipher_state *c = EVP_CIPHER_CTX_get_cipher_data(ctx);

    if (c != NULL)
        OPENSSL_cleanse(c, sizeof(*c));
    OPENSSL_cleanse(EVP_CIPHER_CTX_buf_noconst(ctx), 8);
    EVP_CIPHER_CTX_set_app_data(ctx, NULL);
    return 1;
}

/* The HMAC used as PBE PRF: PBE_PARAMS "md_gost12_256" or "md_gost94" pick those; any other value,
   or none, gives the 2012 512-bit HMAC. */
static int pbe_prf_nid(void)
{
    const char *md = get_gost_engine_param(GOST_PARAM_PBE_PARAMS);

    if (md != NULL) {
        if (strcmp(md, "md_gost12_256") == 0)
            return NID_id_tc26_hmac_gost_3411_2012_256;
        if (strcmp(md, "md_gost94") == 0)
            return NID_id_HMACGostR3411_94;
    }
    return NID_id_tc26_hmac_gost_3411_2012_512;
}

static int gost_cipher_ctl(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr)
{
    gost_cipher_state *c = EVP_CIPHER_CTX_get_cipher_data(ctx);

    switch (type) {
    /* Random keys are 32 bytes, the key length given in make_cipher. */
    case EVP_CTRL_RAND_KEY:
        if (ptr == NULL || RAND_bytes((unsigned char *)ptr, 32) <= 0) {
            GOSTerr(GOST_F_GOST_CIPHER_CTL, GOST_R_RNG_ERROR);
            return -1;
        }
        return 1;
    case EVP_CTRL_PBE_PRF_NID:
        if (ptr == NULL)
            return 0;
        *(int *)ptr = pbe_prf_nid();
        return 1;
    case EVP_CTRL_GOST_SET_SBOX: {
        const gost_cipher_list_entry *row;
        int meshing;

        /* Refused with -1 once any counted gamma has been made since the last key or parameter
           load. */
        if (c == NULL || c->byte_count != 0)
            return -1;
        if (ptr == NULL)
            return 0;
        row = find_params(OBJ_txt2nid((const char *)ptr));
        if (row == NULL)
            return 0;
        /* load_params takes meshing from the row; the setting in force is put back so only the
           tables change. */
        meshing = c->meshing;
        load_params(c, row);
        c->meshing = meshing;
        return 1;
    }
    case EVP_CTRL_GOST_SET_MESHING:
        if (c == NULL || c->byte_count != 0)
            return -1;
        c->meshing = arg;
        return 1;
    default:
        GOSTerr(GOST_F_GOST_CIPHER_CTL, GOST_R_UNSUPPORTED_CIPHER_CTL_COMMAND);
        return -1;
    }
}

/*
 * The parameter set named in the ASN.1 parameters.  The counter ciphers
 * keep no set of their own (param_nid 0) and OpenSSL encodes no empty
 * OID: they name the tables they always use.
 */
static int params_nid(EVP_CIPHER_CTX *ctx, const gost_cipher_state *c)
{
    if (c->param_nid != NID_undef)
        return c->param_nid;
    switch (EVP_CIPHER_CTX_nid(ctx)) {
    case NID_gost89_cnt:
        return NID_id_Gost28147_89_CryptoPro_A_ParamSet;
    case NID_gost89_cnt_12:
        return NID_id_tc26_gost_28147_param_Z;
    default:
        return NID_undef;
    }
}

/* Encodes the current working IV and the parameter-set OID as DER GOST_CIPHER_PARAMS into params
   as a SEQUENCE. */
static int gost89_set_asn1_parameters(EVP_CIPHER_CTX *ctx, ASN1_TYPE *params)
{
    gost_cipher_state *c = EVP_CIPHER_CTX_get_cipher_data(ctx);
    GOST_CIPHER_PARAMS *gcp = GOST_CIPHER_PARAMS_new();
    ASN1_STRING *seq = NULL;
    unsigned char *der = NULL;
    int len;

    if (gcp == NULL ||
        !ASN1_OCTET_STRING_set(gcp->iv, EVP_CIPHER_CTX_iv(ctx), 8))
        goto err;
    /* The OID made by GOST_CIPHER_PARAMS_new is freed before being replaced. */
    ASN1_OBJECT_free(gcp->enc_param_set);
    gcp->enc_param_set = OBJ_nid2obj(params_nid(ctx, c));
    len = i2d_GOST_CIPHER_PARAMS(gcp, &der);
    if (len <= 0 || (seq = ASN1_STRING_new()) == NULL)
        goto err;
    /* seq now owns der; clearing der keeps the error path from freeing it twice, and ASN1_TYPE_set
       then hands seq to params. */
    ASN1_STRING_set0(seq, der, len);
    der = NULL;
    ASN1_TYPE_set(params, V_ASN1_SEQUENCE, seq);
    GOST_CIPHER_PARAMS_free(gcp);
    return 1;

err:
    OPENSSL_free(der);
    GOST_CIPHER_PARAMS_free(gcp);
    GOSTerr(GOST_F_GOST89_SET_ASN1_PARAMETERS, ERR_R_MALLOC_FAILURE);
    return 0;
}

/* Decodes IV and parameter set from params; both must be valid before either is applied. */
static int gost89_get_asn1_parameters(EVP_CIPHER_CTX *ctx, ASN1_TYPE *params)
{
    gost_cipher_state *c = EVP_CIPHER_CTX_get_cipher_data(ctx);
    const gost_cipher_list_entry *row;
    GOST_CIPHER_PARAMS *gcp;
    const unsigned char *p;
    int ret = -1;

    if (ASN1_TYPE_get(params) != V_ASN1_SEQUENCE)
        return -1;
    p = params->value.sequence->data;
    gcp = d2i_GOST_CIPHER_PARAMS(NULL, &p, params->value.sequence->length);
    if (gcp == NULL)
        return -1;
    if (gcp->iv->length != 8) {
        GOSTerr(GOST_F_GOST89_GET_ASN1_PARAMETERS, GOST_R_INVALID_IV_LENGTH);
        goto end;
    }
    if (OBJ_obj2nid(gcp->enc_param_set) == NID_undef) {
        GOSTerr(GOST_F_GOST89_GET_ASN1_PARAMETERS,
                GOST_R_INVALID_CIPHER_PARAM_OID);
        goto end;
    }
    row = get_encryption_params(gcp->enc_param_set);
    if (row == NULL)
        goto end;
    /* Loading the set resets meshing and the count; the IV becomes the original IV, which the next
       init copies into the working IV. */
    load_params(c, row);
    memcpy(original_iv(ctx), gcp->iv->data, 8);
    ret = 1;
end:
    GOST_CIPHER_PARAMS_free(gcp);
    return ret;
}

typedef int (*cipher_init_fn)(EVP_CIPHER_CTX *, const unsigned char *,
                              const unsigned char *, int);
typedef int (*cipher_do_fn)(EVP_CIPHER_CTX *, unsigned char *,
                            const unsigned char *, size_t);

static EVP_CIPHER *make_cipher(int nid, int block_size, unsigned long mode,
                               cipher_init_fn init, cipher_do_fn do_cipher)
{
    /* Every method takes a 32-byte key and an 8-byte IV; on any setter failure the half-built
       method is freed. */
    EVP_CIPHER *m = EVP_CIPHER_meth_new(nid, block_size, 32);

    /* ALWAYS_CALL_INIT makes OpenSSL call init even with key and IV NULL, which set_key_iv needs
       to rewind the stream; RAND_KEY routes key generation to the RAND_KEY control. */
    if (m == NULL ||
        !EVP_CIPHER_meth_set_iv_length(m, 8) ||
        !EVP_CIPHER_meth_set_flags(m, mode | EVP_CIPH_CUSTOM_IV |
                                   EVP_CIPH_ALWAYS_CALL_INIT |
                                   EVP_CIPH_RAND_KEY) ||
        !EVP_CIPHER_meth_set_init(m, init) ||
        !EVP_CIPHER_meth_set_do_cipher(m, do_cipher) ||
        !EVP_CIPHER_meth_set_cleanup(m, gost_cipher_cleanup) ||
        !EVP_CIPHER_meth_set_impl_ctx_size(m, sizeof(gost_cipher_state)) ||
        !EVP_CIPHER_meth_set_set_asn1_params(m, gost89_set_asn1_parameters) ||
        !EVP_CIPHER_meth_set_get_asn1_params(m, gost89_get_asn1_parameters) ||
        !EVP_CIPHER_meth_set_ctrl(m, gost_cipher_ctl)) {
        EVP_CIPHER_meth_free(m);
        return NULL;
    }
    return m;
}

/* Made on first use (engine binding makes them all). */
static void *_hidden_gost89, *_hidden_gost89_cbc, *_hidden_gost89_cnt, *_hidden_gost89_cnt_12;

/* Block size 1 makes CFB a stream mode to OpenSSL; gost_cfb_crypt handles partial blocks. */
static void *make_gost89(void)
{
    return make_cipher(NID_id_Gost28147_89, 1, EVP_CIPH_CFB_MODE,
                       gost_cipher_init, gost_cipher_do_cfb);
}

static void *make_gost89_cbc(void)
{
    return make_cipher(NID_gost89_cbc, 8, EVP_CIPH_CBC_MODE,
                       gost_cipher_init_cbc, gost_cipher_do_cbc);
}

/* The counter ciphers are declared to OpenSSL as OFB, a stream mode with block size 1. */
static void *make_gost89_cnt(void)
{
    return make_cipher(NID_gost89_cnt, 1, EVP_CIPH_OFB_MODE,
                       gost_cipher_init_cpa, gost_cipher_do_cnt);
}

static void *make_gost89_cnt_12(void)
{
    return make_cipher(NID_gost89_cnt_12, 1, EVP_CIPH_OFB_MODE,
                       gost_cipher_init_cp_12, gost_cipher_do_cnt);
}

/* The method is built by make_gost89 through gost_lazy_get and kept in _hidden_gost89. */
const EVP_CIPHER *cipher_gost(void)
{
    return gost_lazy_get(&_hidden_gost89, make_gost89);
}

const EVP_CIPHER *cipher_gost_cbc(void)
{
    return gost_lazy_get(&_hidden_gost89_cbc, make_gost89_cbc);
}

const EVP_CIPHER *cipher_gost_cpacnt(void)
{
    return gost_lazy_get(&_hidden_gost89_cnt, make_gost89_cnt);
}

const EVP_CIPHER *cipher_gost_cpcnt_12(void)
{
    return gost_lazy_get(&_hidden_gost89_cnt_12, make_gost89_cnt_12);
}

static void free_cipher(void *cipher)
{
    EVP_CIPHER_meth_free(cipher);
}

/* Frees all four cipher methods through gost_lazy_clear. */
void cipher_gost_destroy(void)
{
    gost_lazy_clear(&_hidden_gost89, free_cipher);
    gost_lazy_clear(&_hidden_gost89_cbc, free_cipher);
    gost_lazy_clear(&_hidden_gost89_cnt, free_cipher);
    gost_lazy_clear(&_hidden_gost89_cnt_12, free_cipher);
}

/* ---- MAC digests ------------------------------------------------------- */

static int gost_imit_init(EVP_MD_CTX *ctx, const gost_subst_block *table)
{
    /* Resets the running MAC, pending bytes and count, with meshing on and a 4-byte MAC;
       key_present is not touched here. */
    gost_imit_state *c = EVP_MD_CTX_md_data(ctx);

    memset(c->mac_value, 0, sizeof(c->mac_value));
    memset(c->pending_block, 0, sizeof(c->pending_block));
    c->byte_count = 0;
    c->pending_len = 0;
    c->meshing = 1;
    c->mac_length = 4;
    gost_init(&c->cipher, table);
    return 1;
}

static int gost_imit_init_cpa(EVP_MD_CTX *ctx)
{
    return gost_imit_init(ctx, &Gost28147_CryptoProParamSetA);
}

static int gost_imit_init_cp_12(EVP_MD_CTX *ctx)
{
    return gost_imit_init(ctx, &Gost28147_TC26ParamSetZ);
}

/* One MAC block, meshing the key (and nothing else) every 1024 bytes. */
static void mac_block_mesh(gost_imit_state *c, const unsigned char *block)
{
    /* The MAC has no IV to carry through a meshing, so a zero block stands in for it and is wiped
       afterwards. */
    if (c->meshing && c->byte_count == 1024) {
        unsigned char scratch[8] = {0};

        cryptopro_key_meshing(&c->cipher, scratch);
        OPENSSL_cleanse(scratch, sizeof(scratch));
    }
    mac_block(&c->cipher, c->mac_value, block);
    c->byte_count = c->byte_count % 1024 + 8;
}

/*
 * The last block seen so far always stays pending, since the final step
 * must know whether the message was a single block.
 */
static int gost_imit_update(EVP_MD_CTX *ctx, const void *data, size_t count)
{
    /* A key is required before any data; an empty update succeeds without changing state. */
    gost_imit_state *c = EVP_MD_CTX_md_data(ctx);
    const unsigned char *p = data;

    if (!c->key_present) {
        GOSTerr(GOST_F_GOST_IMIT_UPDATE, GOST_R_MAC_KEY_NOT_SET);
        return 0;
    }
    if (count == 0)
        return 1;
    /* When the pending block is filled exactly and no data follows, it stays pending; only further
       data shows that it was not the last block. */
    if (c->pending_len > 0) {
        size_t take = (size_t)(8 - c->pending_len);

        if (take > count)
            take = count;
        memcpy(c->pending_block + c->pending_len, p, take);
        c->pending_len += (int)take;
        p += take;
        count -= take;
        if (count == 0)
            return 1;
        mac_block_mesh(c, c->pending_block);
        c->pending_len = 0;
    }
    /* Whole blocks in runs that end at the next key meshing. */
    while (count > 8) {
        /* count > 8 and n = (count - 1) / 8 always leave 1 to 8 bytes for pending: 16 bytes MAC 1
           block and keep 8, 17 bytes MAC 2 and keep 1. */
        size_t n = (count - 1) / 8;
        unsigned int done;

        /* A block due for meshing goes alone through mac_block_mesh, which meshes first and
           restarts the count at 8. */
        if (c->meshing && c->byte_count == 1024) {
            mac_block_mesh(c, p);
            p += 8;
            count -= 8;
            continue;
        }
        done = c->byte_count % 1024;
        if (c->meshing && n > (1024 - done) / 8)
            n = (1024 - done) / 8;
        mac_blocks(&c->cipher, c->mac_value, p, n);
        c->byte_count = (unsigned int)((done + 8 * n - 8) % 1024 + 8);
        p += 8 * n;
        count -= 8 * n;
    }
    memcpy(c->pending_block, p, count);
    c->pending_len = (int)count;
    return 1;
}

/* Processes any pending bytes zero-padded to 8 and writes mac_length bytes of the MAC; the state
   is not reset. */
static int gost_imit_final(EVP_MD_CTX *ctx, unsigned char *md)
{
    gost_imit_state *c = EVP_MD_CTX_md_data(ctx);

    if (!c->key_present) {
        GOSTerr(GOST_F_GOST_IMIT_FINAL, GOST_R_MAC_KEY_NOT_SET);
        return 0;
    }
    /* byte_count 0 means no block was MACed yet, so the message had at most 8 bytes; the zero
       block passes through update, so the message is MACed zero-padded, then the zero block. An
       empty message MACs no block at all. */
    if (c->byte_count == 0 && c->pending_len > 0) {
        /* A one-block message is MACed with an all-zero second block. */
        static const unsigned char zero[8];

        gost_imit_update(ctx, zero, sizeof(zero));
    }
    if (c->pending_len > 0) {
        memset(c->pending_block + c->pending_len, 0,
               (size_t)(8 - c->pending_len));
        mac_block_mesh(c, c->pending_block);
        c->pending_len = 0;
    }
    get_mac(c->mac_value, c->mac_length * 8, md);
    return 1;
}

/* Copies the whole state, key schedule included, so the copy continues the same MAC. */
static int gost_imit_copy(EVP_MD_CTX *to, const EVP_MD_CTX *from)
{
    void *dst = EVP_MD_CTX_md_data(to);
    const void *src = EVP_MD_CTX_md_data(from);

    if (dst != NULL && src != NULL && dst != src)
        memcpy(dst, src, sizeof(gost_imit_state));
    return 1;
}

static int gost_imit_cleanup(EVP_MD_CTX *ctx)
{
    void *c = EVP_MD_CTX_md_data(ctx);

    if (c != NULL)
        OPENSSL_cleanse(c, sizeof(gost_imit_state));
    return 1;
}

/* Runs the digest's init itself, then sets NO_INIT so a later EVP_DigestInit_ex does not reset the
   state and lose the key. */
static int gost_imit_set_key(EVP_MD_CTX *ctx, int arg, const void *ptr)
{
    const EVP_MD *md = EVP_MD_CTX_md(ctx);
    gost_imit_state *c;

    if (md == NULL || ptr == NULL || !EVP_MD_meth_get_init(md)(ctx))
        return 0;
    EVP_MD_CTX_set_flags(ctx, EVP_MD_CTX_FLAG_NO_INIT);
    c = EVP_MD_CTX_md_data(ctx);
    /* arg 0 takes a gost_mac_key_rec, whose nonzero paramset_nid must be in the list and replaces
       the default tables; its mac_length is not used here. */
    if (arg == 0) {
        const gost_mac_key_rec *key = ptr;

        if (key->paramset_nid != NID_undef) {
            const gost_cipher_list_entry *row = find_params(key->paramset_nid);

            if (row == NULL) {
                GOSTerr(GOST_F_GOST_IMIT_CTRL, GOST_R_INVALID_MAC_PARAMS);
                return 0;
            }
            gost_init(&c->cipher, row->table);
        }
        gost_key(&c->cipher, key->mac_key);
    } else if (arg == 32) {
        /* arg 32 takes a raw 32-byte key with the digest's default tables. */
        gost_key(&c->cipher, ptr);
    } else {
        GOSTerr(GOST_F_GOST_IMIT_CTRL, GOST_R_INVALID_MAC_KEY_SIZE);
        return 0;
    }
    c->key_present = 1;
    return 1;
}

static int gost_imit_ctrl(EVP_MD_CTX *ctx, int type, int arg, void *ptr)
{
    switch (type) {
    /* Reports the 32-byte key length. */
    case GOST_MD_CTRL_KEY_LEN:
        if (ptr == NULL)
            return 0;
        *(int *)ptr = 32;
        return 1;
    case GOST_MD_CTRL_SET_KEY:
        return gost_imit_set_key(ctx, arg, ptr);
    /* Sets the MAC length in bytes, 1 to 8; final writes that many bytes. */
    case GOST_MD_CTRL_MAC_LEN: {
        gost_imit_state *c = EVP_MD_CTX_md_data(ctx);

        if (arg < 1 || arg > 8) {
            GOSTerr(GOST_F_GOST_IMIT_CTRL, GOST_R_INVALID_MAC_SIZE);
            return 0;
        }
        c->mac_length = arg;
        return 1;
    }
    /* Unknown controls return 0 without queuing an error. */
    default:
        return 0;
    }
}

/* Result size 4 matches the default mac_length, and app_datasize makes OpenSSL allocate the state. */
static EVP_MD *make_imit(int nid, int (*init)(EVP_MD_CTX *))
{
    EVP_MD *md = EVP_MD_meth_new(nid, NID_undef);

    if (md == NULL ||
        !EVP_MD_meth_set_result_size(md, 4) ||
        !EVP_MD_meth_set_input_blocksize(md, 8) ||
        !EVP_MD_meth_set_app_datasize(md, sizeof(gost_imit_state)) ||
        !EVP_MD_meth_set_flags(md, 0) ||
        !EVP_MD_meth_set_init(md, init) ||
        !EVP_MD_meth_set_update(md, gost_imit_update) ||
        !EVP_MD_meth_set_final(md, gost_imit_final) ||
        !EVP_MD_meth_set_copy(md, gost_imit_copy) ||
        !EVP_MD_meth_set_cleanup(md, gost_imit_cleanup) ||
        !EVP_MD_meth_set_ctrl(md, gost_imit_ctrl)) {
        EVP_MD_meth_free(md);
        return NULL;
    }
    return md;
}

static void *_hidden_imit_cpa, *_hidden_imit_cp_12;

/* "gost-mac" uses the CryptoPro-A tables; "gost-mac-12" uses the TC26 Z tables. */
static void *make_imit_cpa(void)
{
    return make_imit(NID_id_Gost28147_89_MAC, gost_imit_init_cpa);
}

static void *make_imit_cp_12(void)
{
    return make_imit(NID_gost_mac_12, gost_imit_init_cp_12);
}

/* The digest method is built by make_imit_cpa through gost_lazy_get and kept in _hidden_imit_cpa. */
const EVP_MD *imit_gost_cpa(void)
{
    return gost_lazy_get(&_hidden_imit_cpa, make_imit_cpa);
}

const EVP_MD *imit_gost_cp_12(void)
{
    return gost_lazy_get(&_hidden_imit_cp_12, make_imit_cp_12);
}

static void free_md(void *md)
{
    EVP_MD_meth_free(md);
}

/* Each MAC method has its own destroy function, freeing it through gost_lazy_clear. */
void imit_gost_cpa_destroy(void)
{
    gost_lazy_clear(&_hidden_imit_cpa, free_md);
}

void imit_gost_cp_12_destroy(void)
{
    gost_lazy_clear(&_hidden_imit_cp_12, free_md);
}
