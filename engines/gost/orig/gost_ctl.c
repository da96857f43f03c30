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

static const char *const gost_envnames[GOST_PARAM_MAX + 1] = {
    "CRYPT_PARAMS", "GOST_PBE_HMAC"
};

/*
 * Every value a parameter has had stays until gost_param_free, each
 * distinct value once: a pointer handed out by get_gost_engine_param stays
 * valid while another thread sets a new value.  One lock guards the
 * current values and the kept ones.
 */
typedef struct kept_value {
    struct kept_value *next;
    char text[];
} kept_value;

static const char *gost_params[GOST_PARAM_MAX + 1];
static kept_value *kept_values;
static CRYPTO_ONCE params_once = CRYPTO_ONCE_STATIC_INIT;
static CRYPTO_RWLOCK *params_lock;   /* lives as long as the process */

static void make_params_lock(void)
{
    params_lock = CRYPTO_THREAD_lock_new();
}

static int lock_params(void)
{
    return CRYPTO_THREAD_run_once(&params_once, make_params_lock) && params_lock != NULL
           && CRYPTO_THREAD_write_lock(params_lock);
}

/* The kept copy of value, added when new; NULL when the copy fails. */
static const char *keep_value_locked(const char *value)
{
    size_t len = strlen(value);
    kept_value *v;

    for (v = kept_values; v != NULL; v = v->next)
        if (strcmp(v->text, value) == 0)
            return v->text;
    v = OPENSSL_malloc(sizeof(*v) + len + 1);
    if (v == NULL)
        return NULL;
    memcpy(v->text, value, len + 1);
    v->next = kept_values;
    kept_values = v;
    return v->text;
}

/* Makes value the parameter's current value; 0 when the copy fails. */
static int store_param_locked(int param, const char *value)
{
    const char *kept = keep_value_locked(value);

    if (kept == NULL)
        return 0;
    gost_params[param] = kept;
    return 1;
}

const char *get_gost_engine_param(int param)
{
    const char *value, *env;

    if (param < 0 || param > GOST_PARAM_MAX || !lock_params())
        return NULL;
    value = gost_params[param];
    if (value == NULL) {
        env = getenv(gost_envnames[param]);
        if (env != NULL && store_param_locked(param, env))
            value = gost_params[param];
    }
    CRYPTO_THREAD_unlock(params_lock);
    return value;
}

int gost_set_default_param(int param, const char *value)
{
    const char *env;
    int ok;

    if (param < 0 || param > GOST_PARAM_MAX)
        return 0;
    /* The environment wins over a value given by control. */
    env = getenv(gost_envnames[param]);
    if (env != NULL)
        value = env;
    if (value == NULL || !lock_params())
        return 0;
    ok = store_param_locked(param, value);
    CRYPTO_THREAD_unlock(params_lock);
    return ok;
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
    kept_value *v;

    if (!lock_params())
        return;
    for (int i = 0; i <= GOST_PARAM_MAX; i++)
        gost_params[i] = NULL;
    v = kept_values;
    kept_values = NULL;
    CRYPTO_THREAD_unlock(params_lock);
    while (v != NULL) {
        kept_value *next = v->next;
        OPENSSL_free(v);
        v = next;
    }
}
