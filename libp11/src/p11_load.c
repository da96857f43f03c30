/* The library context: loading, initialising and unloading the module. */
#include <string.h>

#include <openssl/crypto.h>

#include "libp11-int.h"

/* One module per process: the loader's handle of the module in use. */
static void *gModuleHandle;

PKCS11_CTX *PKCS11_CTX_new(void)
{
    PKCS11_CTX *ctx;

    ERR_load_PKCS11_strings();
    /* pkcs11_malloc zeroes the block, so a new context starts unloaded with NULL strings; the
       frees in PKCS11_CTX_init_args and PKCS11_CTX_load rely on this. */
    ctx = pkcs11_malloc(sizeof(*ctx));
    if (ctx == NULL)
        return NULL;
    ctx->priv = pkcs11_malloc(sizeof(PKCS11_ctx_private));
    if (ctx->priv == NULL) {
        OPENSSL_free(ctx);
        return NULL;
    }
    return ctx;
}

char *PKCS11_CTX_init_args(PKCS11_CTX *ctx, const char *args)
{
    PKCS11_ctx_private *cpriv = PRIVCTX(ctx);

    /* Replaces any earlier copy. A NULL result for non-NULL args means the copy could not be made. */
    OPENSSL_free(cpriv->initArgs);
    cpriv->initArgs = args != NULL ? OPENSSL_strdup(args) : NULL;
    return cpriv->initArgs;
}

/* Gives the module back after a failed load: nothing stays loaded. */
static void drop_module(PKCS11_ctx_private *cpriv, int initialised)
{
    /* C_Finalize is only called when this load's own C_Initialize succeeded. */
    if (initialised)
        cpriv->method->C_Finalize(NULL);
    C_UnloadModule(gModuleHandle);
    /* Clearing the process-wide handle lets a later load go ahead. */
    gModuleHandle = NULL;
    cpriv->method = NULL;
    cpriv->extMethod = NULL;
}

int PKCS11_CTX_load(PKCS11_CTX *ctx, const char *path)
{
    PKCS11_ctx_private *cpriv = PRIVCTX(ctx);
    CK_C_INITIALIZE_ARGS args;
    CK_INFO info;
    CK_RV rv, initRv;

    /* One module per process: another context's module stays untouched. */
    if (cpriv->loaded || gModuleHandle != NULL) {
        PKCS11err(PKCS11_F_PKCS11_CTX_LOAD, PKCS11_MODULE_LOADED_ERROR);
        return -1;
    }

    gModuleHandle = C_LoadModule(path, &cpriv->method, &cpriv->extMethod);
    if (gModuleHandle == NULL) {
        PKCS11err(PKCS11_F_PKCS11_CTX_LOAD, PKCS11_LOAD_MODULE_ERROR);
        return -1;
    }

    memset(&args, 0, sizeof(args));
    /* All mutex callbacks stay NULL, so the module may use the operating system's own locking. */
    args.flags = CKF_OS_LOCKING_OK;
    /* initRv remembers whether this call did the initialising or the module was already
       initialised. */
    rv = initRv = cpriv->method->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        P11err(PKCS11_F_PKCS11_CTX_LOAD, rv);
        drop_module(cpriv, 0);
        return -1;
    }

    rv = cpriv->method->C_GetInfo(&info);
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_CTX_LOAD, rv);
        /* Only finalise what this load initialised itself. */
        drop_module(cpriv, initRv == CKR_OK);
        return -1;
    }

    /* Frees strings left by an earlier load of this context after an unload. */
    OPENSSL_free(ctx->manufacturer);
    OPENSSL_free(ctx->description);
    /* Trailing blanks are trimmed: a 32-byte field holding "ABC" and 29 blanks becomes "ABC". */
    ctx->manufacturer = pkcs11_strdup((const char *)info.manufacturerID,
                                      sizeof(info.manufacturerID));
    ctx->description = pkcs11_strdup((const char *)info.libraryDescription,
                                     sizeof(info.libraryDescription));
    /* Set only after every step has succeeded, so a failed load leaves the context unloaded. */
    cpriv->loaded = 1;
    return 0;
}

int PKCS11_CTX_unload(PKCS11_CTX *ctx)
{
    PKCS11_ctx_private *cpriv = PRIVCTX(ctx);
    CK_RV rv;

    /* An unloaded context gives a nonzero result and touches nothing, which PKCS11_CTX_free relies
       on. */
    if (!cpriv->loaded)
        return CKR_ARGUMENTS_BAD;
    pkcs11_forget_slot_events(ctx);
    cpriv->method->C_Finalize(NULL);
    rv = C_UnloadModule(gModuleHandle);
    gModuleHandle = NULL;
    cpriv->method = NULL;
    cpriv->extMethod = NULL;
    cpriv->loaded = 0;
    return (int)rv;
}

void PKCS11_CTX_free(PKCS11_CTX *ctx)
{
    if (ctx == NULL)
        return;
    /* Unloading goes first because it reads priv, which is freed below. */
    PKCS11_CTX_unload(ctx);
    OPENSSL_free(ctx->manufacturer);
    OPENSSL_free(ctx->description);
    OPENSSL_free(PRIVCTX(ctx)->initArgs);
    OPENSSL_free(ctx->priv);
    OPENSSL_free(ctx);
}
