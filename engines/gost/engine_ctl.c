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
static int zv_ge_cmds_complete;

/* Reserved ENGINE ex_data slots: the session block and the hash switch. */
static int session_index = -1;
static int hash_type_index = -1;

const ENGINE_CMD_DEFN *get_engine_cmds(void)
{
    if (!zv_ge_cmds_complete) {
        memcpy(zv_ge_cmds, gost_cmds, ZV_GE_PARAM_CMDS * sizeof(ENGINE_CMD_DEFN));
        zv_ge_cmds_complete = 1;
    }
    return zv_ge_cmds;
}

int zv_ge_reserve_slots(void)
{
    if (session_index < 0)
        session_index = ENGINE_get_ex_new_index(0, NULL, NULL, NULL, NULL);
    if (hash_type_index < 0)
        hash_type_index = ENGINE_get_ex_new_index(0, NULL, NULL, NULL, NULL);
    return session_index >= 0 && hash_type_index >= 0;
}

void zv_ge_release_session(ENGINE *e)
{
    if (session_index < 0)
        return;
    zv_ge_session_data_free(ENGINE_get_ex_data(e, session_index));
    ENGINE_set_ex_data(e, session_index, NULL);
}

int zv_ge_control_func(ENGINE *e, int cmd, long i, void *p, void (*f)(void))
{
    switch (cmd) {
    case ZV_GE_CMD_SET_SESSION:
        if (session_index < 0)
            return 0;
        if (p == ENGINE_get_ex_data(e, session_index))
            return 1;  /* the block held already: nothing to free */
        zv_ge_session_data_free(ENGINE_get_ex_data(e, session_index));
        return ENGINE_set_ex_data(e, session_index, p);
    case ZV_GE_CMD_GET_SESSION:
        if (p == NULL || session_index < 0)
            return 0;
        *(zv_ge_session_data **)p = ENGINE_get_ex_data(e, session_index);
        return 1;
    case ZV_GE_CMD_SET_HASH_TYPE:
        if (hash_type_index < 0)
            return 0;
        /* Kept as a number in the pointer-sized slot. */
        return ENGINE_set_ex_data(e, hash_type_index, (void *)(intptr_t)i);
    case ZV_GE_CMD_GET_HASH_TYPE:
        if (p != NULL)
            *(int *)p = hash_type_index < 0 ? 0
                        : (int)(intptr_t)ENGINE_get_ex_data(e, hash_type_index);
        return 1;
    default:
        return gost_control_func(e, cmd, i, p, f);
    }
}
