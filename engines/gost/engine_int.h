/* Internal interfaces between the engine's own files. */
#ifndef ZV_GE_ENGINE_INT_H
#define ZV_GE_ENGINE_INT_H

#include <openssl/engine.h>

#include "zv_gost_engine.h"

const ENGINE_CMD_DEFN *get_engine_cmds(void);
int zv_ge_control_func(ENGINE *e, int cmd, long i, void *p, void (*f)(void));
/* Reserves the engine's ex_data slots once per process. */
int zv_ge_reserve_slots(void);
/* Frees the session block held by the engine. */
void zv_ge_release_session(ENGINE *e);
/* Copies the session block held by the engine, read under the lock that
 * "SET_SESSION" takes; 0 when the engine holds none. */
struct zv_ge_session_data;
int zv_ge_copy_session(ENGINE *e, struct zv_ge_session_data *out);

#endif /* ZV_GE_ENGINE_INT_H */
