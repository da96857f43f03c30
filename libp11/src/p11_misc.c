/* Small memory helpers shared by the whole library. */
#include <string.h>

#include <openssl/crypto.h>

#include "libp11-int.h"

void *pkcs11_malloc(size_t size)
{
    return OPENSSL_zalloc(size);
}

/* Copies a fixed-width, blank-padded PKCS#11 text field into a C string. */
char *pkcs11_strdup(const char *text, size_t len)
{
    char *res;

    while (len > 0 && text[len - 1] == ' ')
        len--;
    res = OPENSSL_malloc(len + 1);
    if (res == NULL)
        return NULL;
    memcpy(res, text, len);
    res[len] = '\0';
    return res;
}

void *memdup(const void *data, size_t size)
{
    return OPENSSL_memdup(data, size);
}
