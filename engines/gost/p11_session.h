/*
 * Records that carry a token session of the token access library into the
 * engine: the session block handed over with "SET_SESSION", and the token
 * key data attached to every OpenSSL key built from a token key.
 */
#ifndef ZV_GE_P11_SESSION_H
#define ZV_GE_P11_SESSION_H

#include <openssl/crypto.h>

#include "zv_pkcs11.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The token session of the device in use; owned by the engine once handed
 * over with "SET_SESSION", freed with OPENSSL_free. */
typedef struct zv_ge_session_data {
    CK_FUNCTION_LIST_PTR functions;
    CK_SESSION_HANDLE session;
} zv_ge_session_data;

/* A reference-counted, locked wrapper around a slot's session. */
typedef struct zv_ge_p11_session {
    int refcount;
    CRYPTO_RWLOCK *lock;
    CK_FUNCTION_LIST_PTR functions;
    pkcs11_ext_function_list_ptr ext_functions;
    CK_SESSION_HANDLE session;
} zv_ge_p11_session;

/* Token key data, kept in ex_data slot ZV_GE_KEY_DATA_INDEX of the key's
 * EC_KEY (GOST keys) or RSA object. */
typedef struct zv_ge_key_data {
    zv_ge_p11_session *session;
    CK_OBJECT_HANDLE object;
    CK_ULONG reserved;
} zv_ge_key_data;

#define ZV_GE_KEY_DATA_INDEX 0

zv_ge_session_data *zv_ge_session_data_new(CK_FUNCTION_LIST_PTR functions,
                                           CK_SESSION_HANDLE session);
void zv_ge_session_data_free(zv_ge_session_data *data);

zv_ge_p11_session *zv_ge_p11_session_wrap(CK_FUNCTION_LIST_PTR functions,
                                          pkcs11_ext_function_list_ptr ext,
                                          CK_SESSION_HANDLE session);
void zv_ge_p11_session_free(zv_ge_p11_session *wrapper);
/* Drops one reference; the last one frees the wrapper and leaves the
 * wrapped session open (it belongs to the slot). */
void zv_ge_p11_session_release(zv_ge_p11_session *wrapper);
int zv_ge_p11_session_up_ref(zv_ge_p11_session *wrapper);
int zv_ge_p11_session_lock(zv_ge_p11_session *wrapper);
int zv_ge_p11_session_unlock(zv_ge_p11_session *wrapper);

/* Releases key data still attached to a key that is being freed: drops the
 * wrapper reference and frees the wrapper with the last one; the session
 * belongs to the slot and stays open. */
void zv_ge_key_data_free(void *key_data);

#ifdef __cplusplus
}
#endif

#endif /* ZV_GE_P11_SESSION_H */
