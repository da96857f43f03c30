/*
 * What the engine's fuzz targets share: the engine, registered once as
 * OpenSSL's default, and one fixed key pair per GOST R 34.10 key type, so
 * that an input does the same on every run.
 */
#ifndef ZV_GOST_FUZZ_H
#define ZV_GOST_FUZZ_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "gost_lcl.h"
#include "zv_gost_engine.h"

#define GOST_FUZZ_KEYS 3

/* The key types, their curves and fixed private scalars (big-endian hex). */
static const struct {
    int type, curve;
    const char *scalar;
} gost_fuzz_key_spec[GOST_FUZZ_KEYS] = {
    {NID_id_GostR3410_2001, NID_id_GostR3410_2001_CryptoPro_A_ParamSet,
     "7a929ade789bb9be10ed359dd39a72c11b60961f49397eee1d19ce9891ec3b28"},
    {NID_id_GostR3410_2012_256, NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet,
     "3a3b1f7e4c1c0e6a1ad7c0c93e3c2b79d0f4c0aa6b2d95fd27e0b4a3d4e6c512"},
    {NID_id_GostR3410_2012_512, NID_id_tc26_gost_3410_2012_512_paramSetA,
     "0ba6048aadae241ba40936d47756d7c93091a0e8514669700ee7508e508b1020"
     "72e8123b2200a0563322dad2827e2714a2636b7bfd18aadfc62967821fa18dd4"},
};

static EVP_PKEY *gost_fuzz_keys[GOST_FUZZ_KEYS];

static inline EVP_PKEY *gost_fuzz_make_key(int i)
{
    EC_KEY *ec = EC_KEY_new();
    EVP_PKEY *pkey = EVP_PKEY_new();
    BIGNUM *d = NULL;

    if (ec == NULL || pkey == NULL || !BN_hex2bn(&d, gost_fuzz_key_spec[i].scalar)
            || !fill_GOST_EC_params(ec, gost_fuzz_key_spec[i].curve)
            || !EC_KEY_set_private_key(ec, d) || !gost_ec_compute_public(ec)
            || !EVP_PKEY_assign(pkey, gost_fuzz_key_spec[i].type, ec))
        abort();
    BN_free(d);
    return pkey;
}

/* Registers the engine and makes the keys; aborts when it can't, since
 * every input would then test nothing. */
static inline void gost_fuzz_init(void)
{
    if (!zv_ge_init())
        abort();
    for (int i = 0; i < GOST_FUZZ_KEYS; i++)
        gost_fuzz_keys[i] = gost_fuzz_make_key(i);
}

/* The libFuzzer start-up hook of a target that needs only gost_fuzz_init. */
#define GOST_FUZZ_INITIALIZE                                 \
    int LLVMFuzzerInitialize(int *argc, char ***argv);       \
    int LLVMFuzzerInitialize(int *argc, char ***argv)        \
    {                                                        \
        (void)argc;                                          \
        (void)argv;                                          \
        gost_fuzz_init();                                    \
        return 0;                                            \
    }

static inline int gost_fuzz_is_gost(const EVP_PKEY *pkey)
{
    int t = EVP_PKEY_base_id(pkey);
    return t == NID_id_GostR3410_2001 || t == NID_id_GostR3410_2012_256
           || t == NID_id_GostR3410_2012_512;
}

/* Prints the key's public, private and parameter parts nowhere: the
 * printers read every decoded field. */
static inline void gost_fuzz_print(EVP_PKEY *pkey)
{
    BIO *out = BIO_new(BIO_s_null());
    if (out == NULL)
        return;
    EVP_PKEY_print_public(out, pkey, 0, NULL);
    EVP_PKEY_print_private(out, pkey, 0, NULL);
    EVP_PKEY_print_params(out, pkey, 0, NULL);
    BIO_free(out);
}

#endif /* ZV_GOST_FUZZ_H */
