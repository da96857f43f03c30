/*
 * Kuznyechik ciphers for OpenSSL: "grasshopper-ecb", "-cbc", "-ofb",
 * "-cfb" and "-ctr" (NIDs 1012, 1015, 1014, 1016, 1013).
 */
#ifndef GOST_GRASSHOPPER_CIPHER_H
#define GOST_GRASSHOPPER_CIPHER_H

#include <stdint.h>
#include <openssl/evp.h>
#include "gost_grasshopper_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Values 0 to 4, small enough for the uint8_t mode field of grasshopper_cipher_state. */
enum grasshopper_mode {
    GRASSHOPPER_CIPHER_ECB = 0,
    GRASSHOPPER_CIPHER_CBC = 1,
    GRASSHOPPER_CIPHER_OFB = 2,
    GRASSHOPPER_CIPHER_CFB = 3,
    GRASSHOPPER_CIPHER_CTR = 4
};

/* Per-context state common to the five ciphers: the 32-byte key, ten round keys for
   grasshopper_encrypt_block and ten for grasshopper_decrypt_block, which differ from the
   encryption schedule in K2..K9 (L^-1 applied), so each direction needs its own schedule. */
typedef struct {
    uint8_t mode;
    grasshopper_key_t key;
    grasshopper_round_keys_t encrypt_keys;
    grasshopper_round_keys_t decrypt_keys;
    grasshopper_w128_t work;
} grasshopper_cipher_state;

/* OFB state; the common state is the first member c, so a pointer to this struct converts in C to
   a pointer to grasshopper_cipher_state. */
typedef struct {
    grasshopper_cipher_state c;
    grasshopper_w128_t counter_block;
    uint32_t g, go;
} grasshopper_cipher_state_ofb;

/* CTR state, likewise beginning with the common state c; partial_gamma is one whole 16-byte block. */
typedef struct {
    grasshopper_cipher_state c;
    grasshopper_w128_t ctr_block;       /* IV, then the counter */
    grasshopper_w128_t partial_gamma;
    uint64_t counter;
} grasshopper_cipher_state_ctr;

/* The ciphers, made on first call; NULL when OpenSSL cannot build one. */
const EVP_CIPHER *cipher_gost_grasshopper_ecb(void);
const EVP_CIPHER *cipher_gost_grasshopper_cbc(void);
const EVP_CIPHER *cipher_gost_grasshopper_ofb(void);
const EVP_CIPHER *cipher_gost_grasshopper_cfb(void);
const EVP_CIPHER *cipher_gost_grasshopper_ctr(void);

/* Frees the five ciphers (engine destroy); later calls make them anew. */
void cipher_gost_grasshopper_destroy(void);

/* Cipher slots, shared by the five ciphers. */
int gost_grasshopper_cipher_init_ecb(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                                     const unsigned char *iv, int enc);
/* Each init has the EVP init slot's signature (ctx, key, iv, enc), with enc following the EVP
   convention of nonzero for encryption. */
int gost_grasshopper_cipher_init_cbc(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                                     const unsigned char *iv, int enc);
int gost_grasshopper_cipher_init_ofb(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                                     const unsigned char *iv, int enc);
int gost_grasshopper_cipher_init_cfb(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                                     const unsigned char *iv, int enc);
int gost_grasshopper_cipher_init_ctr(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                                     const unsigned char *iv, int enc);
/* Each do function has the signature of the EVP do_cipher slot, taking inl bytes from in and
   writing to out. */
int gost_grasshopper_cipher_do(EVP_CIPHER_CTX *ctx, unsigned char *out,
                               const unsigned char *in, size_t inl);
int gost_grasshopper_cipher_do_ecb(EVP_CIPHER_CTX *ctx, unsigned char *out,
                                   const unsigned char *in, size_t inl);
int gost_grasshopper_cipher_do_cbc(EVP_CIPHER_CTX *ctx, unsigned char *out,
                                   const unsigned char *in, size_t inl);
int gost_grasshopper_cipher_do_ofb(EVP_CIPHER_CTX *ctx, unsigned char *out,
                                   const unsigned char *in, size_t inl);
int gost_grasshopper_cipher_do_cfb(EVP_CIPHER_CTX *ctx, unsigned char *out,
                                   const unsigned char *in, size_t inl);
int gost_grasshopper_cipher_do_ctr(EVP_CIPHER_CTX *ctx, unsigned char *out,
                                   const unsigned char *in, size_t inl);
/* Matches the EVP cleanup slot, given the same ctx as the other slots. */
int gost_grasshopper_cipher_cleanup(EVP_CIPHER_CTX *ctx);
/* These two have the signatures of EVP's set_asn1_parameters and get_asn1_parameters slots. */
int gost_grasshopper_set_asn1_parameters(EVP_CIPHER_CTX *ctx, ASN1_TYPE *params);
int gost_grasshopper_get_asn1_parameters(EVP_CIPHER_CTX *ctx, ASN1_TYPE *params);
/* EVP ctrl slot: type selects the command, while arg and ptr carry its arguments. */
int gost_grasshopper_cipher_ctl(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr);

#ifdef __cplusplus
}
#endif

#endif /* GOST_GRASSHOPPER_CIPHER_H */
