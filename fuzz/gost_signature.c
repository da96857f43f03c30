/*
 * Fuzz target: GOST R 34.10 signature blobs.  The first byte picks the key
 * type (its fixed key); the rest is a signature checked with EVP_PKEY_verify
 * against a fixed digest of the type's size.
 */
#include "gost_fuzz.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

GOST_FUZZ_INITIALIZE

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const unsigned char digest[64] = {
        0x2d, 0xfb, 0xc1, 0xb3, 0x72, 0xd8, 0x9a, 0x11, 0x88, 0xc0, 0x9c, 0x52, 0xe0, 0xee,
        0xc6, 0x1f, 0xce, 0x52, 0x03, 0x2a, 0xb1, 0x02, 0x2e, 0x8e, 0x67, 0xec, 0xe6, 0x67,
        0x2b, 0x04, 0x3e, 0xe5};
    EVP_PKEY_CTX *ctx;
    int which;

    if (size < 1)
        return 0;
    which = data[0] % GOST_FUZZ_KEYS;
    ctx = EVP_PKEY_CTX_new(gost_fuzz_keys[which], NULL);
    if (ctx == NULL || EVP_PKEY_verify_init(ctx) <= 0)
        abort();
    /* a signature over a fixed digest nobody signed verifies only by a fault */
    if (EVP_PKEY_verify(ctx, data + 1, size - 1, digest, which == 2 ? 64 : 32) == 1)
        abort();
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    return 0;
}
