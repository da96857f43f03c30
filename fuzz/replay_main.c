/*
 * Runs a fuzz target's function once over every file named on the command
 * line, and over every file in every folder named, for builds without
 * libFuzzer: the corpora then replay as ordinary tests.  A fault shows as a
 * crash or a sanitizer report; the run ends with 0 when every input ran.
 */
/* 64-bit file offsets and inode numbers also in 32-bit builds: readdir
 * fails otherwise on file systems with large inode numbers. */
#define _FILE_OFFSET_BITS 64

#include <dirent.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
__attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

static int run_file(const char *path)
{
    FILE *f = fopen(path, "rb");
    unsigned char *data = NULL;
    size_t size = 0, cap = 0, n;

    if (f == NULL) {
        perror(path);
        return -1;
    }
    do {
        if (size == cap) {
            unsigned char *grown;
            cap = cap ? cap * 2 : 4096;
            grown = realloc(data, cap);
            if (grown == NULL) {
                free(data);
                fclose(f);
                return -1;
            }
            data = grown;
        }
        n = fread(data + size, 1, cap - size, f);
        size += n;
    } while (n > 0);
    fclose(f);
    /* the input is exactly size bytes long, as under libFuzzer */
    {
        unsigned char *exact = malloc(size ? size : 1);
        if (exact == NULL) {
            free(data);
            return -1;
        }
        if (size > 0)
            memcpy(exact, data, size);
        free(data);
        LLVMFuzzerTestOneInput(exact, size);
        free(exact);
    }
    return 0;
}

static int run_path(const char *path, size_t *count)
{
    struct stat st;
    DIR *d;
    struct dirent *e;
    int bad = 0;

    if (stat(path, &st) != 0) {
        perror(path);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (run_file(path) != 0)
            return -1;
        ++*count;
        return 0;
    }
    d = opendir(path);
    if (d == NULL) {
        perror(path);
        return -1;
    }
    errno = 0;
    while ((e = readdir(d)) != NULL) {
        char *child;
        size_t len;
        struct stat cst;
        if (e->d_name[0] == '.')
            continue;
        len = strlen(path) + strlen(e->d_name) + 2;
        child = malloc(len);
        if (child == NULL) {
            bad = -1;
            break;
        }
        snprintf(child, len, "%s/%s", path, e->d_name);
        if (stat(child, &cst) == 0 && S_ISREG(cst.st_mode)) {
            if (run_file(child) != 0)
                bad = -1;
            else
                ++*count;
        }
        free(child);
        errno = 0;
    }
    if (errno != 0) {
        perror(path);
        bad = -1;
    }
    closedir(d);
    return bad;
}

int main(int argc, char **argv)
{
    size_t count = 0;
    int bad = 0;

    if (LLVMFuzzerInitialize != NULL)
        LLVMFuzzerInitialize(&argc, &argv);
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '-')
            continue; /* libFuzzer's options mean nothing here */
        if (run_path(argv[i], &count) != 0)
            bad = 1;
    }
    printf("%zu inputs run\n", count);
    return bad || count == 0;
}
