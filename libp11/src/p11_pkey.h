/*
 * OpenSSL keys built from token keys: the builders of the key cache's key
 * types and the token key data they attach.
 */
#ifndef P11_PKEY_H
#define P11_PKEY_H

#include <stddef.h>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "libp11.h"

#ifdef __cplusplus
extern "C" {
#endif

struct zv_ge_key_data;

/* Builders (0 success, -1 failure); the public-part builders do nothing. */
int pkcs11_get_rsa_private(PKCS11_KEY *key, EVP_PKEY *pkey);
int pkcs11_get_rsa_public(PKCS11_KEY *key, EVP_PKEY *pkey);
int pkcs11_get_gost3410_2001_private(PKCS11_KEY *key, EVP_PKEY *pkey);
int pkcs11_get_gost3410_2012_256_private(PKCS11_KEY *key, EVP_PKEY *pkey);
int pkcs11_get_gost3410_2012_512_private(PKCS11_KEY *key, EVP_PKEY *pkey);
int pkcs11_get_gost3410_2001_public(PKCS11_KEY *key, EVP_PKEY *pkey);
int pkcs11_get_gost3410_2012_256_public(PKCS11_KEY *key, EVP_PKEY *pkey);
int pkcs11_get_gost3410_2012_512_public(PKCS11_KEY *key, EVP_PKEY *pkey);

/* Builds a GOST key of engine key type 811, 979 or 980. */
int pkcs11_get_gost3410_private(PKCS11_KEY *key, EVP_PKEY *pkey, int type);

/* New token key data for a key: a reference to the slot's wrapper of its
 * current session and the key's object handle.  NULL (with an entry) on
 * failure. */
struct zv_ge_key_data *get_zv_ge_key_data(PKCS11_KEY *key);

/* The big-endian number in the bytes (leading zeros skipped); NULL only
 * when it cannot be allocated. */
BIGNUM *getbnfrombuf(const unsigned char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* P11_PKEY_H */
