/*
 * Engine parameters of the GOST algorithm code: the default GOST 28147-89
 * parameter set (CRYPT_PARAMS) and the default PBE digest (PBE_PARAMS),
 * set by control command or taken from the environment.
 */
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/engine.h>

#include "gost_cipher.h"

const ENGINE_CMD_DEFN gost_cmds[] = {
    {GOST_CTRL_CRYPT_PARAMS, "CRYPT_PARAMS",
     "OID of default GOST 28147-89 parameters", ENGINE_CMD_FLAG_STRING},
    {GOST_CTRL_PBE_PARAMS, "PBE_PARAMS",
     "Shortname of default digest alg for PBE", ENGINE_CMD_FLAG_STRING},
    {0, NULL, NULL, 0}
};

static char *gost_params[GOST_PARAM_MAX + 1] = {NULL, NULL};
static const char *const gost_envnames[GOST_PARAM_MAX + 1] = {
    "CRYPT_PARAMS", "GOST_PBE_HMAC"
};

/* Replaces the stored copy of a parameter; 0 when the copy fails. */
static int store_param(int param, const char *value)
{
    char *copy = OPENSSL_strdup(value);

    if (copy == NULL)
        return 0;
    OPENSSL_free(gost_params[param]);
    gost_params[param] = copy;
    return 1;
}

const char *get_gost_engine_param(int param)
{
    const char *env;

    if (param < 0 || param > GOST_PARAM_MAX)
        return NULL;
    if (gost_params[param] != NULL)
        return gost_params[param];
    env = getenv(gost_envnames[param]);
    if (env == NULL || !store_param(param, env))
        return NULL;
    return gost_params[param];
}

int gost_set_default_param(int param, const char *value)
{
    const char *env;

    if (param < 0 || param > GOST_PARAM_MAX)
        return 0;
    /* The environment wins over a value given by control. */
    env = getenv(gost_envnames[param]);
    if (env != NULL)
        value = env;
    if (value == NULL)
        return 0;
    return store_param(param, value);
}

int gost_control_func(ENGINE *e, int cmd, long i, void *p, void (*f)(void))
{
    (void)e;
    (void)i;
    (void)f;
    switch (cmd) {
    case GOST_CTRL_CRYPT_PARAMS:
    case GOST_CTRL_PBE_PARAMS:
        return gost_set_default_param(cmd - ENGINE_CMD_BASE, (const char *)p);
    default:
        return -1;
    }
}

void gost_param_free(void)
{
    for (int i = 0; i <= GOST_PARAM_MAX; i++) {
        OPENSSL_free(gost_params[i]);
        gost_params[i] = NULL;
    }
}
