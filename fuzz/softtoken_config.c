/*
 * Fuzz target: the software token's configuration file reader
 * (ZV_SOFTTOKEN_CONFIG).  Each input is written to a file of its own folder
 * and read as the module reads it at C_Initialize; a configuration that
 * loads must describe usable tokens.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "st_internal.h"

int LLVMFuzzerInitialize(int *argc, char ***argv);
int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static char conf_path[4096];

int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    const char *tmp = getenv("TMPDIR");
    char dir[4000];

    (void)argc;
    (void)argv;
    snprintf(dir, sizeof(dir), "%s/zv-fuzz-config-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (mkdtemp(dir) == NULL)
        abort();
    snprintf(conf_path, sizeof(conf_path), "%s/softtoken.conf", dir);
    if (setenv("ZV_SOFTTOKEN_CONFIG", conf_path, 1) != 0)
        abort();
    return 0;
}

static void remove_folder(void)
{
    char *slash = strrchr(conf_path, '/');
    remove(conf_path);
    if (slash != NULL) {
        *slash = '\0';
        remove(conf_path);
        *slash = '/';
    }
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int cleanup_registered;
    static st_conf conf;
    FILE *f = fopen(conf_path, "wb");

    if (!cleanup_registered) {
        atexit(remove_folder);
        cleanup_registered = 1;
    }
    if (f == NULL || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0)
        abort();
    if (st_conf_load(&conf) == CKR_OK) {
        if (conf.nslots < 1 || conf.nslots > ST_MAX_SLOTS)
            abort();
        for (size_t i = 0; i < conf.nslots; i++) {
            const st_token_conf *t = &conf.tokens[i];
            if (t->serial[0] == '\0' || strlen(t->so_pin) > ST_MAX_PIN
                    || strlen(t->user_pin) > ST_MAX_PIN || strlen(t->label) > ST_LABEL_LEN
                    || strlen(t->model) > ST_MODEL_LEN)
                abort();
        }
    }
    return 0;
}
