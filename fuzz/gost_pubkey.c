/*
 * Fuzz target: a DER SubjectPublicKeyInfo through d2i_PUBKEY with the
 * engine loaded.  A GOST key that decodes must re-encode to a key that
 * decodes to the same key.
 */
#include "gost_fuzz.h"

#include <openssl/x509.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

GOST_FUZZ_INITIALIZE

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const unsigned char *p = data;
    EVP_PKEY *pkey = d2i_PUBKEY(NULL, &p, (long)size);

    if (pkey != NULL && gost_fuzz_is_gost(pkey)) {
        unsigned char *der = NULL;
        int len = i2d_PUBKEY(pkey, &der);
        const unsigned char *q = der;
        EVP_PKEY *again;

        if (len <= 0)
            abort();
        again = d2i_PUBKEY(NULL, &q, len);
        if (again == NULL || EVP_PKEY_eq(pkey, again) != 1)
            abort();
        gost_fuzz_print(pkey);
        EVP_PKEY_free(again);
        OPENSSL_free(der);
    }
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return 0;
}
