/*
 * The token GOST engine "zvgost": initialisation and its control commands.
 */
#ifndef ZV_GOST_ENGINE_H
#define ZV_GOST_ENGINE_H

#include <openssl/engine.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_GE_ENGINE_ID   "zvgost"
#define ZV_GE_ENGINE_NAME "Zentova GOST engine"

/* Control commands of the engine (all take a string form in the table). */
#define ZV_GE_CMD_SET_SESSION   (ENGINE_CMD_BASE + 2)  /* pointer: zv_ge_session_data*, owned from then on */
#define ZV_GE_CMD_GET_SESSION   (ENGINE_CMD_BASE + 3)  /* pointer: zv_ge_session_data** */
#define ZV_GE_CMD_SET_HASH_TYPE (ENGINE_CMD_BASE + 4)  /* number: 0 software, else token */
#define ZV_GE_CMD_GET_HASH_TYPE (ENGINE_CMD_BASE + 5)  /* pointer: int* */

/* Makes the engine once per process, adds it to OpenSSL's list and makes it
 * the default for every kind of method.  1 when made, else 0. */
int zv_ge_init(void);

/* Binds the engine's methods to e; id NULL or "zvgost".  1 or 0. */
int bind_gost(ENGINE *e, const char *id);

#ifdef __cplusplus
}
#endif

#endif /* ZV_GOST_ENGINE_H */
