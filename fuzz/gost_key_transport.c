/*
 * Fuzz target: the GOST key-transport structure (GostR3410-KeyTransport,
 * with the sender's ephemeral public key and parameters inside).  The first
 * byte picks the recipient's key type (its fixed key); the rest is decrypted
 * with EVP_PKEY_decrypt.
 */
#include "gost_fuzz.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

GOST_FUZZ_INITIALIZE

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    unsigned char key[64];
    size_t key_len = sizeof(key);
    EVP_PKEY_CTX *ctx;
    int which;

    if (size < 1)
        return 0;
    which = data[0] % GOST_FUZZ_KEYS;
    ctx = EVP_PKEY_CTX_new(gost_fuzz_keys[which], NULL);
    if (ctx == NULL || EVP_PKEY_decrypt_init(ctx) <= 0)
        abort();
    if (EVP_PKEY_decrypt(ctx, key, &key_len, data + 1, size - 1) > 0 && key_len != 32)
        abort();
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    return 0;
}
