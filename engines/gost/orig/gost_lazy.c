/* Objects made on first use, under one process-wide lock. */
#include <openssl/crypto.h>

#include "gost_lazy.h"

static CRYPTO_ONCE lazy_once = CRYPTO_ONCE_STATIC_INIT;
/* Lives as long as the process: slots may be used until it ends. */
static CRYPTO_RWLOCK *lazy_lock;

static void make_lazy_lock(void)
{
    lazy_lock = CRYPTO_THREAD_lock_new();
}

static int lock_slots(void)
{
    return CRYPTO_THREAD_run_once(&lazy_once, make_lazy_lock) && lazy_lock != NULL
           && CRYPTO_THREAD_write_lock(lazy_lock);
}

void *gost_lazy_get(void **slot, void *(*make)(void))
{
    void *object;

    if (!lock_slots())
        return NULL;
    if (*slot == NULL)
        *slot = make();
    object = *slot;
    CRYPTO_THREAD_unlock(lazy_lock);
    return object;
}

void gost_lazy_clear(void **slot, void (*release)(void *))
{
    void *object;

    if (!lock_slots())
        return;
    object = *slot;
    *slot = NULL;
    CRYPTO_THREAD_unlock(lazy_lock);
    if (object != NULL)
        release(object);
}
