/*
 * Fuzz target: GOST R 34.10 key parameters.  The first byte picks the key
 * type; the rest is the DER of the algorithm's parameters, placed in a
 * SubjectPublicKeyInfo beside that type's fixed public key and decoded with
 * d2i_PUBKEY, and decoded alone with d2i_KeyParams.
 */
#include "gost_fuzz.h"

#include <string.h>

#include <openssl/x509.h>

int LLVMFuzzerInitialize(int *argc, char ***argv);
int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

/* The BIT STRING holding each fixed key's public key, as DER. */
static unsigned char *key_bits[GOST_FUZZ_KEYS];
static size_t key_bits_len[GOST_FUZZ_KEYS];

int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
    gost_fuzz_init();
    for (int i = 0; i < GOST_FUZZ_KEYS; i++) {
        X509_PUBKEY *pub = NULL;
        const unsigned char *bits;
        int bits_len;
        ASN1_BIT_STRING *bs = ASN1_BIT_STRING_new();
        unsigned char *der = NULL;
        int der_len;

        if (!X509_PUBKEY_set(&pub, gost_fuzz_keys[i])
                || !X509_PUBKEY_get0_param(NULL, &bits, &bits_len, NULL, pub) || bs == NULL
                || !ASN1_BIT_STRING_set(bs, (unsigned char *)bits, bits_len))
            abort();
        bs->flags = (bs->flags & ~0x07L) | ASN1_STRING_FLAG_BITS_LEFT;
        if ((der_len = i2d_ASN1_BIT_STRING(bs, &der)) <= 0)
            abort();
        key_bits[i] = der;
        key_bits_len[i] = (size_t)der_len;
        ASN1_BIT_STRING_free(bs);
        X509_PUBKEY_free(pub);
    }
    return 0;
}

/* Writes a DER tag and length; returns the bytes written (at most 6). */
static size_t put_header(unsigned char *out, unsigned char tag, size_t len)
{
    size_t n = 0;
    out[n++] = tag;
    if (len < 0x80) {
        out[n++] = (unsigned char)len;
    } else {
        int bytes = len > 0xFFFFFF ? 4 : len > 0xFFFF ? 3 : len > 0xFF ? 2 : 1;
        out[n++] = (unsigned char)(0x80 | bytes);
        for (int b = bytes - 1; b >= 0; b--)
            out[n++] = (unsigned char)(len >> (8 * b));
    }
    return n;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int which;
    const unsigned char *params, *p;
    size_t params_len, oid_len, alg_len, total, n = 0;
    unsigned char *der, *oid = NULL;
    EVP_PKEY *pkey;
    int oid_der_len;

    if (size < 1 || size > 0xFFFFF)
        return 0;
    which = data[0] % GOST_FUZZ_KEYS;
    params = data + 1;
    params_len = size - 1;

    oid_der_len = i2d_ASN1_OBJECT(OBJ_nid2obj(gost_fuzz_key_spec[which].type), &oid);
    if (oid_der_len <= 0)
        abort();
    oid_len = (size_t)oid_der_len;
    alg_len = oid_len + params_len;
    total = 6 + alg_len + key_bits_len[which];
    der = malloc(6 + total);
    if (der == NULL)
        abort();
    n += put_header(der, 0x30, (alg_len < 0x80 ? 2 : alg_len < 0x100 ? 3 : alg_len < 0x10000 ? 4 : 5)
                                   + alg_len + key_bits_len[which]);
    n += put_header(der + n, 0x30, alg_len);
    memcpy(der + n, oid, oid_len);
    n += oid_len;
    memcpy(der + n, params, params_len);
    n += params_len;
    memcpy(der + n, key_bits[which], key_bits_len[which]);
    n += key_bits_len[which];

    p = der;
    pkey = d2i_PUBKEY(NULL, &p, (long)n);
    if (pkey != NULL)
        gost_fuzz_print(pkey);
    EVP_PKEY_free(pkey);

    p = params;
    pkey = d2i_KeyParams(gost_fuzz_key_spec[which].type, NULL, &p, (long)params_len);
    if (pkey != NULL)
        gost_fuzz_print(pkey);
    EVP_PKEY_free(pkey);

    free(der);
    OPENSSL_free(oid);
    ERR_clear_error();
    return 0;
}
