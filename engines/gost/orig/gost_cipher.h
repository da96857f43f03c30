/*
 * GOST 28147-89 as OpenSSL sees it: the parameter-set list, the four ciphers
 * "gost89", "gost89-cbc", "gost89-cnt", "gost89-cnt-12", the MAC digests
 * "gost-mac" and "gost-mac-12", and the engine parameters CRYPT_PARAMS and
 * PBE_PARAMS.
 */
#ifndef GOST_CIPHER_H
#define GOST_CIPHER_H

#include <openssl/asn1.h>
#include <openssl/engine.h>
#include <openssl/evp.h>

#include "gost89.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- parameter sets ---------------------------------------------------- */

typedef struct {
    int nid;                        /* NID of the parameter set */
    const gost_subst_block *table;  /* its substitution tables */
    int meshing;                    /* CryptoPro key meshing on (1) or off */
} gost_cipher_list_entry;

/* A, B, C, D, Z, Test; ended by a row with NID 0 and no table. */
extern const gost_cipher_list_entry gost_cipher_list[];

/*
 * The row for an OID, or for CRYPT_PARAMS when oid is NULL (CryptoPro-A
 * when that is unset or empty).  NULL with an error entry when the set is
 * not in the list.
 */
const gost_cipher_list_entry *get_encryption_params(const ASN1_OBJECT *oid);

/* ---- ciphers ----------------------------------------------------------- */

/* Context data of the four ciphers (OpenSSL allocates it zeroed). */
typedef struct {
    int param_nid;            /* parameter set loaded, 0 for the counters */
    unsigned int byte_count;  /* gamma bytes since the last key meshing */
    int meshing;              /* key meshing on (1) or off (0) */
    gost89_state cipher;
} gost_cipher_state;

/*
 * GOST 28147-89 CFB, with CryptoPro key meshing when c->meshing is set,
 * over one stream in pieces of any length; in and out may be the same.  iv
 * is the feedback block (the IV, then the ciphertext; its first *num bytes
 * belong to the block in progress), gamma the current gamma block and *num
 * how many of its bytes are used (0 to 7).  A stream starts with
 * c->byte_count and *num 0 and the key loaded into c->cipher.
 */
void gost_cfb_crypt(gost_cipher_state *c, int encrypt, unsigned char *iv,
                    unsigned char *gamma, int *num, const unsigned char *in,
                    unsigned char *out, size_t inl);

/* Control 30: load the parameter set named (name or OID text) by pointer. */
#define EVP_CTRL_GOST_SET_SBOX   30
/* Control 32: key meshing on (number 1) or off (0). */
#define EVP_CTRL_GOST_SET_MESHING 32

/* Each made once on first request; NULL when OpenSSL cannot build it. */
const EVP_CIPHER *cipher_gost(void);          /* 813 "gost89", CFB */
const EVP_CIPHER *cipher_gost_cbc(void);      /* 1009 "gost89-cbc" */
const EVP_CIPHER *cipher_gost_cpacnt(void);   /* 814 "gost89-cnt" */
const EVP_CIPHER *cipher_gost_cpcnt_12(void); /* 975 "gost89-cnt-12" */
/* Frees the four cipher methods. */
void cipher_gost_destroy(void);

/* ---- MAC digests ------------------------------------------------------- */

/* MAC key record of the MAC key types, owned by their EVP_PKEY. */
#ifndef GOST_MAC_KEY_REC_DEFINED
#define GOST_MAC_KEY_REC_DEFINED
typedef struct gost_mac_key_rec {
    int paramset_nid;           /* GOST 28147-89 parameter set, 0 = default */
    unsigned char mac_key[32];
    short mac_length;           /* MAC length in bytes, 1 to 8 */
} gost_mac_key_rec;
#endif

/* Digest state of "gost-mac" and "gost-mac-12" (allocated zeroed). */
typedef struct {
    gost89_state cipher;
    unsigned char mac_value[8];     /* running MAC block */
    unsigned char pending_block[8]; /* last input block seen so far */
    unsigned int byte_count;        /* bytes MACed since the last meshing */
    int meshing;
    int pending_len;                /* bytes in pending_block, 0 to 8 */
    int key_present;
    int mac_length;                 /* MAC length in bytes, 1 to 8 */
} gost_imit_state;

/* The MAC digests' own controls (above EVP_MD_CTRL_ALG_CTRL = 0x1000). */
#define GOST_MD_CTRL_KEY_LEN (EVP_MD_CTRL_ALG_CTRL + 3) /* 4099 */
#define GOST_MD_CTRL_SET_KEY (EVP_MD_CTRL_ALG_CTRL + 4) /* 4100 */
#define GOST_MD_CTRL_MAC_LEN (EVP_MD_CTRL_ALG_CTRL + 5) /* 4101 */

const EVP_MD *imit_gost_cpa(void);    /* 815 "gost-mac", CryptoPro-A */
const EVP_MD *imit_gost_cp_12(void);  /* 976 "gost-mac-12", TC26 Z */
void imit_gost_cpa_destroy(void);
void imit_gost_cp_12_destroy(void);

/* ---- engine parameters ------------------------------------------------- */

#define GOST_PARAM_CRYPT_PARAMS 0
#define GOST_PARAM_PBE_PARAMS   1
#define GOST_PARAM_MAX          1
#define GOST_CTRL_CRYPT_PARAMS  (ENGINE_CMD_BASE + GOST_PARAM_CRYPT_PARAMS)
#define GOST_CTRL_PBE_PARAMS    (ENGINE_CMD_BASE + GOST_PARAM_PBE_PARAMS)

/* "CRYPT_PARAMS" (200) and "PBE_PARAMS" (201), then an all-zero row. */
extern const ENGINE_CMD_DEFN gost_cmds[];

/*
 * The stored value of a parameter; else the environment variable
 * (CRYPT_PARAMS, GOST_PBE_HMAC), stored when set; else NULL.  The text
 * stays valid until gost_param_free, whatever other threads set meanwhile.
 */
const char *get_gost_engine_param(int param);
/* Stores a copy of the environment variable when set, else of value. */
int gost_set_default_param(int param, const char *value);
/* Commands 200 and 201; any other command: -1. */
int gost_control_func(ENGINE *e, int cmd, long i, void *p, void (*f)(void));
/* Forgets both values and frees every stored text. */
void gost_param_free(void);

#ifdef __cplusplus
}
#endif

#endif
