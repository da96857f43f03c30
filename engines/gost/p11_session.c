/* The session block, the session wrapper and the token key data. */
#include <openssl/crypto.h>

#include "p11_session.h"

zv_ge_session_data *zv_ge_session_data_new(CK_FUNCTION_LIST_PTR functions,
                                           CK_SESSION_HANDLE session)
{
    /* Zeroed allocation leaves every other field zero. NULL is returned if allocation fails. */
    zv_ge_session_data *data = OPENSSL_zalloc(sizeof(*data));

    if (data != NULL) {
        data->functions = functions;
        data->session = session;
    }
    return data;
}

void zv_ge_session_data_free(zv_ge_session_data *data)
{
    OPENSSL_free(data);
}

zv_ge_p11_session *zv_ge_p11_session_wrap(CK_FUNCTION_LIST_PTR functions,
                                          pkcs11_ext_function_list_ptr ext,
                                          CK_SESSION_HANDLE session)
{
    /* The reference count starts at 1, owned by the caller. If the lock cannot be made, the
       wrapper is freed and NULL is returned. */
    zv_ge_p11_session *wrapper = OPENSSL_zalloc(sizeof(*wrapper));

    if (wrapper == NULL)
        return NULL;
    wrapper->lock = CRYPTO_THREAD_lock_new();
    if (wrapper->lock == NULL) {
        OPENSSL_free(wrapper);
        return NULL;
    }
    wrapper->refcount = 1;
    wrapper->functions = functions;
    wrapper->ext_functions = ext;
    wrapper->session = session;
    return wrapper;
}

/* Drops one reference; the last one frees the wrapper, closing the wrapped
 * session first when close_session is set. */
static void release_wrapper(zv_ge_p11_session *wrapper, int close_session)
{
    int count = 0;

    /* CRYPTO_atomic_add reports the new count. The wrapper is left alone if the add fails or
       references remain. */
    if (wrapper == NULL
            || !CRYPTO_atomic_add(&wrapper->refcount, -1, &count, wrapper->lock)
            || count > 0)
        return;
    /* The close result is ignored, and the session is skipped when no function list or
       C_CloseSession is present. */
    if (close_session && wrapper->functions != NULL
            && wrapper->functions->C_CloseSession != NULL)
        (void)wrapper->functions->C_CloseSession(wrapper->session);
    CRYPTO_THREAD_lock_free(wrapper->lock);
    OPENSSL_free(wrapper);
}

void zv_ge_p11_session_free(zv_ge_p11_session *wrapper)
{
    /* This path closes the session, whereas zv_ge_p11_session_release leaves it open. */
    release_wrapper(wrapper, 1);
}

void zv_ge_p11_session_release(zv_ge_p11_session *wrapper)
{
    release_wrapper(wrapper, 0);
}

int zv_ge_p11_session_up_ref(zv_ge_p11_session *wrapper)
{
    int count = 0;

    if (wrapper == NULL
            || !CRYPTO_atomic_add(&wrapper->refcount, 1, &count, wrapper->lock))
        return 0;
    /* Returns 1 only when the new count exceeds one. */
    return count > 1;
}

int zv_ge_p11_session_lock(zv_ge_p11_session *wrapper)
{
    /* A NULL wrapper gives 0, without locking anything. */
    return wrapper != NULL && CRYPTO_THREAD_write_lock(wrapper->lock);
}

int zv_ge_p11_session_unlock(zv_ge_p11_session *wrapper)
{
    return wrapper != NULL && CRYPTO_THREAD_unlock(wrapper->lock);
}

/* The wrapped session belongs to the slot: the last reference frees the
 * wrapper only and leaves the session open. */
void zv_ge_key_data_free(void *key_data)
{
    zv_ge_key_data *data = key_data;

    /* A NULL key is ignored. */
    if (data == NULL)
        return;
    zv_ge_p11_session_release(data->session);
    OPENSSL_free(data);
}
