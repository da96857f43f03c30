/*
 * Fuzz target: a DER private key (PKCS#8 PrivateKeyInfo) through
 * d2i_PKCS8_PRIV_KEY_INFO and EVP_PKCS82PKEY with the engine loaded.  A GOST
 * key that decodes must re-encode to PKCS#8 and decode to the same key.
 */
#include "gost_fuzz.h"

#include <openssl/x509.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

GOST_FUZZ_INITIALIZE

static void check_round_trip(EVP_PKEY *pkey)
{
    PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(pkey);
    unsigned char *der = NULL;
    const unsigned char *q;
    int len;
    PKCS8_PRIV_KEY_INFO *p8again;
    EVP_PKEY *again;

    if (p8 == NULL || (len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der)) <= 0)
        abort();
    q = der;
    p8again = d2i_PKCS8_PRIV_KEY_INFO(NULL, &q, len);
    again = p8again != NULL ? EVP_PKCS82PKEY(p8again) : NULL;
    if (again == NULL || EVP_PKEY_eq(pkey, again) != 1)
        abort();
    EVP_PKEY_free(again);
    PKCS8_PRIV_KEY_INFO_free(p8again);
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const unsigned char *p = data;
    PKCS8_PRIV_KEY_INFO *p8 = d2i_PKCS8_PRIV_KEY_INFO(NULL, &p, (long)size);
    EVP_PKEY *pkey = p8 != NULL ? EVP_PKCS82PKEY(p8) : NULL;

    if (pkey != NULL && gost_fuzz_is_gost(pkey)) {
        gost_fuzz_print(pkey);
        check_round_trip(pkey);
    }
    EVP_PKEY_free(pkey);
    PKCS8_PRIV_KEY_INFO_free(p8);
    ERR_clear_error();
    return 0;
}
