/*
 * Loads a PKCS#11 module through the token access library and prints its
 * identification, its slots and the tokens in them.
 *
 *   token_list MODULE.so
 *   token_list -h | --help
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/err.h>

#include "libp11.h"

static void usage(FILE *out, const char *program)
{
    fprintf(out, "usage: %s MODULE.so\n"
                 "Loads the PKCS#11 module MODULE.so and lists its slots and tokens.\n",
            program);
}

static void print_text(const char *name, const char *text)
{
    /* A missing string prints as an empty value rather than being passed to printf as null. */
    printf("    %-13s %s\n", name, text != NULL ? text : "");
}

static void print_slot(PKCS11_SLOT *slot)
{
    PKCS11_TOKEN *token = slot->token;

    printf("slot %lu:\n", PKCS11_get_slotid_from_slot(slot));
    print_text("reader", slot->description);
    if (token == NULL) {
        printf("    (no token)\n");
        return;
    }
    print_text("label", token->label);
    print_text("manufacturer", token->manufacturer);
    print_text("model", token->model);
    print_text("serial", token->serialNumber);
    print_text("initialised", token->initialized ? "yes" : "no");
    /* A locked user PIN is reported before whether it is set. */
    print_text("user PIN", token->userPinLocked ? "locked"
                           : token->userPinInitialized ? "set" : "not set");
}

int main(int argc, char **argv)
{
    PKCS11_CTX *ctx;
    PKCS11_SLOT *slots = NULL;
    unsigned int count = 0, i;
    int rc = EXIT_FAILURE;

    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        usage(stdout, argv[0]);
        return EXIT_SUCCESS;
    }
    /* a module path never starts with '-': an unknown option is no module */
    if (argc != 2 || argv[1][0] == '-') {
        usage(stderr, argv[0]);
        return 2;
    }
    ctx = PKCS11_CTX_new();
    if (ctx == NULL || PKCS11_CTX_load(ctx, argv[1]) != 0) {
        ERR_print_errors_fp(stderr);
        PKCS11_CTX_free(ctx);
        return EXIT_FAILURE;
    }
    printf("module: %s — %s\n", ctx->manufacturer, ctx->description);
    if (PKCS11_enumerate_slots(ctx, &slots, &count) == 0) {
        printf("%u slot(s)\n", count);
        for (i = 0; i < count; i++)
            print_slot(&slots[i]);
        /* The slots are released only when enumeration succeeded; the context is freed on both
           paths. */
        PKCS11_release_all_slots(ctx, slots, count);
        rc = EXIT_SUCCESS;
    } else {
        ERR_print_errors_fp(stderr);
    }
    PKCS11_CTX_free(ctx);
    return rc;
}
