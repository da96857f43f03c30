/* The engine's control commands and its engine-wide state. */
#include <string.h>

#include <openssl/engine.h>

#include "engine_int.h"
#include "gost_cipher.h"
#include "p11_session.h"

/*
 * OpenSSL finds a command by number in a table sorted by number, so the
 * GOST parameter commands (200, 201) come first, then the engine's own.
 */
#define ZV_GE_PARAM_CMDS 2

static ENGINE_CMD_DEFN zv_ge_cmds[ZV_GE_PARAM_CMDS + 5] = {
    {0, NULL, NULL, 0},
    {0, NULL, NULL, 0},
    {ZV_GE_CMD_SET_SESSION, "SET_SESSION",
     "Set pkcs11 session for next operation", ENGINE_CMD_FLAG_STRING},
    {ZV_GE_CMD_GET_SESSION, "GET_SESSION",
     "Get pkcs11 session for next operation", ENGINE_CMD_FLAG_STRING},
    {ZV_GE_CMD_SET_HASH_TYPE, "SET_HASH_TYPE",
     "Set hash type(software/hardware) for next operation", ENGINE_CMD_FLAG_STRING},
    {ZV_GE_CMD_GET_HASH_TYPE, "GET_HASH_TYPE",
     "Get hash type(software/hardware) for next operation", ENGINE_CMD_FLAG_STRING},
    {0, NULL, NULL, 0},
};

/*
 * Engine-wide state made once per process: the command table's parameter
 * rows, the two ENGINE ex_data slots (the session block and the hash
 * switch) and the lock every read and change of those slots takes, so
 * "SET_SESSION" never frees a block while another thread copies it.
 */
static CRYPTO_ONCE state_once = CRYPTO_ONCE_STATIC_INIT;
static CRYPTO_RWLOCK *slots_lock;   /* lives as long as the process */
static int session_index = -1;
static int hash_type_index = -1;

static void make_state(void)
{
    memcpy(zv_ge_cmds, gost_cmds, ZV_GE_PARAM_CMDS * sizeof(ENGINE_CMD_DEFN));
    slots_lock = CRYPTO_THREAD_lock_new();
    session_index = ENGINE_get_ex_new_index(0, NULL, NULL, NULL, NULL);
    hash_type_index = ENGINE_get_ex_new_index(0, NULL, NULL, NULL, NULL);
}

static int state_made(void)
{
    return CRYPTO_THREAD_run_once(&state_once, make_state) && slots_lock != NULL
           && session_index >= 0 && hash_type_index >= 0;
}

static int lock_slots(void)
{
    return state_made() && CRYPTO_THREAD_write_lock(slots_lock);
}

const ENGINE_CMD_DEFN *get_engine_cmds(void)
{
    return state_made() ? zv_ge_cmds : NULL;
}

int zv_ge_reserve_slots(void)
{
    return state_made();
}

void zv_ge_release_session(ENGINE *e)
{
    zv_ge_session_data *held;

    if (!lock_slots())
        return;
    held = ENGINE_get_ex_data(e, session_index);
    ENGINE_set_ex_data(e, session_index, NULL);
    CRYPTO_THREAD_unlock(slots_lock);
    zv_ge_session_data_free(held);
}

int zv_ge_copy_session(ENGINE *e, zv_ge_session_data *out)
{
    const zv_ge_session_data *held;

    if (!lock_slots())
        return 0;
    held = ENGINE_get_ex_data(e, session_index);
    if (held != NULL)
        *out = *held;
    CRYPTO_THREAD_unlock(slots_lock);
    return held != NULL;
}

/* "SET_SESSION": the engine owns the new block from now on. */
static int set_session(ENGINE *e, zv_ge_session_data *block)
{
    zv_ge_session_data *held;
    int ok;

    if (!lock_slots())
        return 0;
    held = ENGINE_get_ex_data(e, session_index);
    if (block == held) {
        CRYPTO_THREAD_unlock(slots_lock);
        return 1;  /* the block held already: nothing to free */
    }
    ok = ENGINE_set_ex_data(e, session_index, block);
    CRYPTO_THREAD_unlock(slots_lock);
    if (ok)
        zv_ge_session_data_free(held);
    return ok;
}

/* Reads one of the engine's slots into *read, or (read NULL) sets it to
 * write, under the lock. */
static int slot_value(ENGINE *e, int index, void **read, void *write)
{
    int ok = 1;

    if (!lock_slots())
        return 0;
    if (read != NULL)
        *read = ENGINE_get_ex_data(e, index);
    else
        ok = ENGINE_set_ex_data(e, index, write);
    CRYPTO_THREAD_unlock(slots_lock);
    return ok;
}

int zv_ge_control_func(ENGINE *e, int cmd, long i, void *p, void (*f)(void))
{
    void *value = NULL;

    switch (cmd) {
    case ZV_GE_CMD_SET_SESSION:
        return set_session(e, p);
    case ZV_GE_CMD_GET_SESSION:
        if (p == NULL || !slot_value(e, session_index, &value, NULL))
            return 0;
        *(zv_ge_session_data **)p = value;
        return 1;
    case ZV_GE_CMD_SET_HASH_TYPE:
        /* Kept as a number in the pointer-sized slot. */
        return slot_value(e, hash_type_index, NULL, (void *)(intptr_t)i);
    case ZV_GE_CMD_GET_HASH_TYPE:
        if (p != NULL)
            *(int *)p = slot_value(e, hash_type_index, &value, NULL)
                        ? (int)(intptr_t)value : 0;
        return 1;
    default:
        return gost_control_func(e, cmd, i, p, f);
    }
}
