/*
 * Token access library: plain functions over the vendor's PKCS#11 module.
 * Functions return 0 (or a positive value) for success and -1 or NULL for
 * failure, with the failure on OpenSSL's error queue (p11_err.h).
 */
#ifndef LIBP11_H
#define LIBP11_H

#include "zv_pkcs11.h"
#include "p11_err.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One loaded PKCS#11 module. */
typedef struct PKCS11_ctx_st {
    char *manufacturer;  /* from C_GetInfo, trailing blanks cut */
    char *description;   /* from C_GetInfo, trailing blanks cut */
    void *priv;          /* PKCS11_ctx_private */
} PKCS11_CTX;

PKCS11_CTX *PKCS11_CTX_new(void);
char *PKCS11_CTX_init_args(PKCS11_CTX *ctx, const char *args);
int PKCS11_CTX_load(PKCS11_CTX *ctx, const char *path);
int PKCS11_CTX_unload(PKCS11_CTX *ctx);
void PKCS11_CTX_free(PKCS11_CTX *ctx);

/* One slot of the module, with or without a token. */
typedef struct PKCS11_slot_st {
    char *manufacturer;          /* slot information, trailing blanks cut */
    char *description;           /* the reader's name */
    unsigned char removable;     /* CKF_REMOVABLE_DEVICE */
    struct PKCS11_token_st *token; /* NULL when no token is present */
    void *priv;                  /* PKCS11_slot_private */
} PKCS11_SLOT;

/* The token in a slot; owned by its slot record. */
typedef struct PKCS11_token_st {
    char *label;
    char *manufacturer;
    char *model;
    char *serialNumber;
    unsigned char initialized;
    unsigned char loginRequired;
    unsigned char protectedAuthPath;
    unsigned char userPinInitialized;
    unsigned char writeProtected;
    unsigned char hasRng;
    unsigned char userPinCountLow;
    unsigned char userPinFinalTry;
    unsigned char userPinLocked;
    unsigned char userPinToBeChanged;
    unsigned char soPinCountLow;
    unsigned char soPinFinalTry;
    unsigned char soPinLocked;
    unsigned char soPinToBeChanged;
    void *priv;                  /* PKCS11_token_private */
} PKCS11_TOKEN;

/* The vendor's extended token information, as the device layer reads it. */
typedef struct PKCS11_token_info_st {
    unsigned long type;          /* word 1 of the extended record */
    unsigned long flags;         /* word 5 */
    unsigned long retriesLeft;   /* word 13 */
    unsigned long hardwareMajor; /* from the standard token information */
    unsigned long extWord3;      /* word 3 */
} PKCS11_TOKEN_INFO;

/* Algorithms a token offers, as bit masks (software and hardware). */
typedef struct PKCS11_token_supported_mechanisms_st {
    unsigned long ciphers;
    unsigned long hardwareCiphers;
    unsigned long hashes;
    unsigned long hardwareHashes;
    unsigned long keyAlgorithms;
    unsigned long hardwareKeyAlgorithms;
} PKCS11_TOKEN_SUPPORTED_MECHANISMS;

/* One key object of a token's key cache; owned by the cache. */
typedef struct PKCS11_key_st {
    char *label;
    char *subject;
    unsigned char *id;
    size_t idLen;
    unsigned char isPrivate;
    unsigned char needLogin;     /* always 0 */
    EVP_PKEY *evpKey;            /* built on first request */
    void *priv;                  /* PKCS11_key_private */
} PKCS11_KEY;

/* One X.509 certificate object of a token's certificate cache. */
typedef struct PKCS11_cert_st {
    char *label;
    unsigned char *id;
    size_t idLen;
    X509 *x509;
    int category;                /* CKA_CERTIFICATE_CATEGORY, -1 when absent */
    unsigned char *digest;       /* SHA-1 of the DER encoding */
    size_t digestLen;
    void *priv;                  /* PKCS11_cert_private */
} PKCS11_CERT;

/* Key-pair generation request. */
#define KEYGEN_FLAG_NEED_PIN     1UL
#define KEYGEN_FLAG_NEED_CONFIRM 2UL
#define KEYGEN_FLAG_JOURNAL      4UL

typedef struct PKCS11_keygen_attr_st {
    unsigned long keyType;       /* CKK_GOSTR3410 or CKK_ZV_GOSTR3410_512 */
    const unsigned char *paramset;   /* DER OID of the GOST R 34.10 set */
    size_t paramsetLen;
    const unsigned char *hashParams; /* DER OID of the GOST R 34.11 set, or NULL */
    size_t hashParamsLen;
    const unsigned char *id;
    size_t idLen;
    const char *label;
    const char *subject;
    unsigned long flags;         /* KEYGEN_FLAG_* */
} PKCS11_KEYGEN_ATTR;

/* Key types of PKCS11_get_key_type. */
#define PKCS11_KEY_TYPE_RSA            6
#define PKCS11_KEY_TYPE_GOST2001       10001
#define PKCS11_KEY_TYPE_GOST2012_256   10002
#define PKCS11_KEY_TYPE_GOST2012_512   10003

struct zv_ge_session_data;

/* Slots and tokens. */
int PKCS11_enumerate_slots(PKCS11_CTX *ctx, PKCS11_SLOT **slots, unsigned int *count);
int PKCS11_enumerate_changed_slots(PKCS11_CTX *ctx, PKCS11_SLOT **slots,
                                   unsigned int *count);
void PKCS11_release_slot(PKCS11_CTX *ctx, PKCS11_SLOT *slot);
void PKCS11_release_all_slots(PKCS11_CTX *ctx, PKCS11_SLOT *slots, unsigned int count);
void PKCS11_swap_slots(PKCS11_SLOT *a, PKCS11_SLOT *b);
unsigned long PKCS11_get_slotid_from_slot(PKCS11_SLOT *slot);
PKCS11_SLOT *PKCS11_find_token(PKCS11_CTX *ctx, PKCS11_SLOT *slots, unsigned int count);
/* Reads the token information into the token record again: its label and
 * its flags (PIN tries spent or restored) change while the token stays in
 * its slot, when another application initialises it or logs in to it.  The
 * texts that name the token (serial number, model, manufacturer) and the
 * caches stay.  0, or -1 with one entry queued and the record as it was: the
 * module cannot say, or the slot holds no token or another one (another
 * serial number), which the enumeration of slots deals with. */
int PKCS11_refresh_token(PKCS11_SLOT *slot);
int PKCS11_get_token_info(PKCS11_SLOT *slot, PKCS11_TOKEN_INFO *info);
int PKCS11_get_token_supported_mechanisms(PKCS11_SLOT *slot,
                                          PKCS11_TOKEN_SUPPORTED_MECHANISMS *mechs);

/*
 * Sessions, login and PINs.  The operations that change a PIN on the token
 * and then read the token record again (init_pin, change_pin,
 * unblock_user_pin, seed_random, format_token) return 1 when the token did
 * the change but the record could not be read again: the change stands and
 * the record is left empty (texts NULL, caches unread) until the slot is
 * enumerated again; the error queue is left as it was.
 */
int PKCS11_open_session(PKCS11_SLOT *slot);
int PKCS11_check_session(PKCS11_SLOT *slot);
/* A new session in place of one the module closed (another application
 * formatted the token, or started its state again), on the token the record
 * was read from (same serial number).  The login and the caches are gone
 * and the token record is read again.  0, or -1 with one entry queued and
 * everything as it was: the module still has the session, the slot holds
 * another token or none, or the module reported the slot changed since its
 * changed slots were last enumerated (a token taken out and put back: the
 * enumeration makes its device anew).  (Should opening the new session
 * itself fail, the slot is left without a session and opens one on
 * demand.) */
int PKCS11_renew_session(PKCS11_SLOT *slot);
int PKCS11_login(PKCS11_SLOT *slot, int so, const char *pin);
int PKCS11_logout(PKCS11_SLOT *slot);
int PKCS11_init_pin(PKCS11_TOKEN *token, const char *pin);
int PKCS11_change_pin(PKCS11_SLOT *slot, const char *oldPin, const char *newPin);
int PKCS11_unblock_user_pin(PKCS11_SLOT *slot);
int PKCS11_change_pin2(PKCS11_SLOT *slot);
int PKCS11_format_token(PKCS11_SLOT *slot, const char *soPin, unsigned int soPinLen,
                        const char *userPin, unsigned int userPinLen,
                        const char *label, unsigned int labelLen);
int PKCS11_get_journal(PKCS11_SLOT *slot, unsigned char *buffer, unsigned long *length);
int PKCS11_generate_random(PKCS11_SLOT *slot, unsigned char *buffer, unsigned int length);
int PKCS11_seed_random(PKCS11_SLOT *slot, const unsigned char *seed, unsigned int length);
int PKCS11_init_token(PKCS11_TOKEN *token, const char *soPin, const char *label);
struct zv_ge_session_data *PKCS11_get_zv_ge_session_data(PKCS11_SLOT *slot);

/* Brings the token's key and certificate caches up to what the token holds
 * now, with one search of its objects: the records of objects that are gone
 * leave the caches, objects that are new are read in, and nothing else is
 * read.  Other applications make and delete objects without this one
 * knowing, so a caller refreshes before it answers from the caches (once per
 * operation is enough).  A cache not read yet stays unread; with neither
 * read, nothing is searched.  0, or -1 with one entry queued and both caches
 * dropped (the next use reads them afresh). */
int PKCS11_refresh_caches(PKCS11_TOKEN *token);

/* Keys. */
int PKCS11_enumerate_keys(PKCS11_TOKEN *token, PKCS11_KEY **keys, unsigned int *count);
PKCS11_KEY *PKCS11_find_key_by_id(PKCS11_TOKEN *token, const unsigned char *id, int length);
PKCS11_KEY *PKCS11_find_key(PKCS11_CERT *cert);
EVP_PKEY *PKCS11_get_private_key(PKCS11_KEY *key);
EVP_PKEY *PKCS11_get_public_key(PKCS11_KEY *key);
int PKCS11_get_key_type(PKCS11_KEY *key);
int PKCS11_delete_key(PKCS11_KEY *key);
/* Deletes the key objects with the id: a pair, a private key alone or a
 * public key alone; reads the cache first when it is unread. */
int PKCS11_delete_key_by_id(PKCS11_TOKEN *token, const unsigned char *id, int length);
int PKCS11_get_key_attr_value(PKCS11_KEY *key, unsigned long type, void *buffer,
                              unsigned int *length);
int PKCS11_set_key_attr_value(PKCS11_KEY *key, unsigned long type, const void *value,
                              unsigned int length);
int PKCS11_get_GOST_public_key_value(PKCS11_KEY *key, unsigned char *buffer,
                                     unsigned int length);
int PKCS11_get_key_size(PKCS11_KEY *key);
int PKCS11_generate_GOST_key(PKCS11_TOKEN *token, const PKCS11_KEYGEN_ATTR *attr);
int PKCS11_generate_RSA_key(PKCS11_TOKEN *token, unsigned int bits,
                            const PKCS11_KEYGEN_ATTR *attr);

/* RSA keys: the token RSA method and the private-key operations on the
 * token (PKCS#1 v1.5 padding only). */
RSA_METHOD *PKCS11_get_rsa_method(void);
int PKCS11_private_encrypt(int flen, const unsigned char *from, unsigned char *to,
                           RSA *rsa, int padding);
int PKCS11_private_decrypt(int flen, const unsigned char *from, unsigned char *to,
                           RSA *rsa, int padding);
int PKCS11_sign(int type, const unsigned char *m, unsigned int mlen, unsigned char *sigret,
                unsigned int *siglen, PKCS11_KEY *key);
int PKCS11_verify(int type, const unsigned char *m, unsigned int mlen,
                  unsigned char *signature, unsigned int siglen, PKCS11_KEY *key);

/* Certificates. */
int PKCS11_enumerate_certs(PKCS11_TOKEN *token, PKCS11_CERT **certs, unsigned int *count);
PKCS11_CERT *PKCS11_find_cert_by_digest(PKCS11_TOKEN *token, const unsigned char *digest,
                                        int length);
PKCS11_CERT *PKCS11_find_cert_by_id_and_subject(PKCS11_TOKEN *token,
                                                const unsigned char *id, int idLen,
                                                const char *subject, int subjectLen);
PKCS11_CERT *PKCS11_find_certificate(PKCS11_KEY *key);
/* The number of X.509 certificate objects on the token, searched afresh past
 * the cache, that hold the cached certificate (its DER encoding) and that
 * the token made before the record's own object; -1 on failure. */
int PKCS11_count_earlier_copies(PKCS11_CERT *cert);
int PKCS11_store_certificate(PKCS11_TOKEN *token, X509 *x509, const char *label,
                             const unsigned char *id, unsigned int idLen,
                             unsigned long category, PKCS11_CERT **out);
/* Deletes the object of the cached record given (not another copy of the
 * same certificate) and takes the record out of the cache. */
int PKCS11_delete_cert(PKCS11_CERT *cert);

/* GOST signing, key agreement and hashing on the token.  Hash types and key
 * algorithms are the device layer's bit values (1, 2, 4, ... / 1, 2, 4, 8). */
int hashTypeFromULong(unsigned long value, unsigned long *out);
int keyAlgorithmFromULong(unsigned long value, unsigned long *out);
int PKCS11_sign_GOST3410(const unsigned char *hash, unsigned hashLen, unsigned char *signature,
                         unsigned *signatureLen, const PKCS11_KEY *key, unsigned long hashType);
int PKCS11_VKO_GOST3410(const unsigned char *pub, unsigned pubLen, const unsigned char *ukm,
                        unsigned ukmLen, unsigned char *out, unsigned *outLen,
                        const PKCS11_KEY *key, unsigned long keyAlgorithm);
int PKCS11_digest_init(PKCS11_TOKEN *token, unsigned long hashType, int soft);
int PKCS11_digest_update(PKCS11_TOKEN *token, unsigned char *data, unsigned length);
int PKCS11_digest_final(PKCS11_TOKEN *token, unsigned char *out, unsigned long *length);

/* GOST 28147-89 secret keys on the token, named by their object handles. */
int PKCS11_generate_gost_symmetric_key(PKCS11_TOKEN *token, char *label, unsigned length,
                                       unsigned long *handle);
int PKCS11_import_symmetric_key(PKCS11_TOKEN *token, unsigned char *value, unsigned length,
                                unsigned long *handle);
int PKCS11_find_secret_key_by_label(PKCS11_TOKEN *token, char *label, unsigned length,
                                    unsigned long *handles, unsigned long *count,
                                    unsigned long max);
int PKCS11_delete_symmetric_key(PKCS11_TOKEN *token, unsigned long handle);
int PKCS11_symmetric_encrypt_init(PKCS11_TOKEN *token, unsigned long key, unsigned char *iv,
                                  unsigned long ivLength);
int PKCS11_symmetric_encrypt_update(PKCS11_TOKEN *token, unsigned char *in,
                                    unsigned long inLength, unsigned char *out,
                                    unsigned long *outLength);
int PKCS11_symmetric_encrypt_final(PKCS11_TOKEN *token, unsigned char *out,
                                   unsigned long *outLength);
int PKCS11_symmetric_decrypt_init(PKCS11_TOKEN *token, unsigned long key, unsigned char *iv,
                                  unsigned long ivLength);
int PKCS11_symmetric_decrypt_update(PKCS11_TOKEN *token, unsigned char *in,
                                    unsigned long inLength, unsigned char *out,
                                    unsigned long *outLength);
int PKCS11_symmetric_decrypt_final(PKCS11_TOKEN *token, unsigned char *out,
                                   unsigned long *outLength);
int PKCS11_symmetric_encrypt(PKCS11_TOKEN *token, unsigned long key, unsigned char *in,
                             unsigned long inLength, unsigned char *out,
                             unsigned long *outLength, unsigned char *iv,
                             unsigned long ivLength);
int PKCS11_symmetric_decrypt(PKCS11_TOKEN *token, unsigned long key, unsigned char *in,
                             unsigned long inLength, unsigned char *out,
                             unsigned long *outLength, unsigned char *iv,
                             unsigned long ivLength);

#ifdef __cplusplus
}
#endif

#endif /* LIBP11_H */
