/*
 * GOST 28147-89 block cipher: substitution tables, key schedule, block and
 * ECB/CFB helpers, CryptoPro key meshing and the GOST 28147-89 MAC steps.
 */
#ifndef GOST89_H
#define GOST89_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Substitution table: eight 16-entry tables of 4-bit values, one value per
 * byte.  k1 substitutes the lowest nibble of the round value, k8 the highest.
 */
typedef struct {
    unsigned char k8[16];
    unsigned char k7[16];
    unsigned char k6[16];
    unsigned char k5[16];
    unsigned char k4[16];
    unsigned char k3[16];
    unsigned char k2[16];
    unsigned char k1[16];
} gost_subst_block;

/*
 * Working context of the block cipher: the eight key words and four
 * 256-entry tables that combine two substitution tables each with the
 * 11-bit rotation of the round function, built by gost_init.
 */
typedef struct {
    uint32_t key[8];
    uint32_t k87[256];
    uint32_t k65[256];
    uint32_t k43[256];
    uint32_t k21[256];
} gost89_state;

/* Published substitution tables (RFC 4357, RFC 7836). */
extern const gost_subst_block Gost28147_TestParamSet;
extern const gost_subst_block Gost28147_CryptoProParamSetA;
extern const gost_subst_block Gost28147_CryptoProParamSetB;
extern const gost_subst_block Gost28147_CryptoProParamSetC;
extern const gost_subst_block Gost28147_CryptoProParamSetD;
extern const gost_subst_block Gost28147_TC26ParamSetZ;
extern const gost_subst_block GostR3411_94_TestParamSet;
extern const gost_subst_block GostR3411_94_CryptoProParamSet;

/* CryptoPro key meshing constant (RFC 4357, 2.3.2). */
extern const unsigned char CryptoProKeyMeshingKey[32];

/* Builds the lookup tables; a NULL table means GostR3411_94_TestParamSet. */
void gost_init(gost89_state *c, const gost_subst_block *b);
/* Loads a 32-byte key: K_i = bytes 4i..4i+3, little-endian. */
void gost_key(gost89_state *c, const unsigned char *key);
/* Writes the loaded key back as 32 bytes. */
void gost_get_key(const gost89_state *c, unsigned char *key);
/* Wipes the key words (the lookup tables stay usable). */
void gost_destroy(gost89_state *c);

/* One 8-byte block. */
void gostcrypt(const gost89_state *c, const unsigned char *in,
               unsigned char *out);
void gostdecrypt(const gost89_state *c, const unsigned char *in,
                 unsigned char *out);
/* n blocks, each on its own (ECB). in and out may be the same buffer. */
void gost_enc(const gost89_state *c, const unsigned char *in,
              unsigned char *out, size_t blocks);
void gost_dec(const gost89_state *c, const unsigned char *in,
              unsigned char *out, size_t blocks);
/*
 * Four blocks (32 bytes) under four keys: block i of in is encrypted with
 * key words keys[8i .. 8i+7].  in and out may be the same buffer.
 */
void gost_enc_4keys(const gost89_state *c, const uint32_t *keys,
                    const unsigned char *in, unsigned char *out);
/* n whole blocks in CFB mode, from a copy of iv; in and out may be equal. */
void gost_enc_cfb(const gost89_state *c, const unsigned char *iv,
                  const unsigned char *in, unsigned char *out, size_t blocks);
void gost_dec_cfb(const gost89_state *c, const unsigned char *iv,
                  const unsigned char *in, unsigned char *out, size_t blocks);
/*
 * n whole blocks in CBC mode; iv is the chaining value and is updated.
 * in and out may be the same buffer.
 */
void gost_enc_cbc(const gost89_state *c, unsigned char *iv,
                  const unsigned char *in, unsigned char *out, size_t blocks);
/* gost_key followed by gostcrypt. */
void gost_enc_with_key(gost89_state *c, const unsigned char *key,
                       const unsigned char *in, unsigned char *out);

/*
 * CryptoPro key meshing: the new key is the ECB decryption of the meshing
 * constant under the current key; iv is then replaced by E_newkey(iv).
 */
void cryptopro_key_meshing(gost89_state *c, unsigned char *iv);

/* One MAC step: mac ^= block, then 16 rounds (K0..K7 twice). */
void mac_block(const gost89_state *c, unsigned char *mac,
               const unsigned char *block);
/* mac_block over n consecutive 8-byte blocks. */
void mac_blocks(const gost89_state *c, unsigned char *mac,
                const unsigned char *data, size_t blocks);
/* Copies the first nbits bits of mac (whole bytes, then a masked byte). */
void get_mac(const unsigned char *mac, int nbits, unsigned char *out);
/*
 * MAC of data without key meshing, nbits long, from a zero start value or
 * from iv.  Returns 1.
 */
int gost_mac(const gost89_state *c, int nbits, const unsigned char *data,
             size_t len, unsigned char *out);
int gost_mac_iv(const gost89_state *c, int nbits, const unsigned char *iv,
                const unsigned char *data, size_t len, unsigned char *out);

#ifdef __cplusplus
}
#endif

#endif
