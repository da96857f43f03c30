/*
 * Token access library: plain functions over the vendor's PKCS#11 module.
 * Functions return 0 (or a positive value) for success and -1 or NULL for
 * failure, with the failure on OpenSSL's error queue (p11_err.h).
 */
#ifndef LIBP11_H
#define LIBP11_H

#include "zv_pkcs11.h"
#include "p11_err.h"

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

#ifdef __cplusplus
}
#endif

#endif /* LIBP11_H */
