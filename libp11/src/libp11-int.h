/* Internals of the token access library. */
#ifndef LIBP11_INT_H
#define LIBP11_INT_H

#include <stddef.h>

#include "libp11.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PKCS11_ctx_private {
    int loaded;                           /* nonzero while a module is held */
    CK_FUNCTION_LIST_PTR method;          /* standard function list */
    pkcs11_ext_function_list_ptr extMethod; /* vendor's extended list */
    char *initArgs;                       /* kept, never given to the module */
} PKCS11_ctx_private;

#define PRIVCTX(ctx) ((PKCS11_ctx_private *)((ctx)->priv))

/* Module loader (one module per process). */
void *C_LoadModule(const char *path, CK_FUNCTION_LIST_PTR_PTR functions,
                   pkcs11_ext_function_list_ptr *extFunctions);
CK_RV C_UnloadModule(void *module);
void *load_shared_library(const char *path);
void *get_function(void *handle, const char *name);
void free_shared_library(void *handle);

/* Memory helpers. */
void *pkcs11_malloc(size_t size);
char *pkcs11_strdup(const char *text, size_t len);
void *memdup(const void *data, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* LIBP11_INT_H */
