/*
 * The peer side of benchmarks/compare.sh: GOST R 34.10 signatures and
 * verifications and Streebog hashing through GnuTLS's public API, on the
 * same curves and sizes as zv_bench.  Prints one "name value" line per
 * operation: operations per second, or MB/s (10^6 bytes per second) for
 * the hashes.
 *
 *     zv_gnutls_peer [seconds per operation, default 1]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

/* Monotonic seconds as a double, so measured times do not move when the wall clock is changed. */
static double now(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Any GnuTLS error ends the process with status 1, after printing GnuTLS's message for rc. */
static void fail(const char *what, int rc)
{
    fprintf(stderr, "zv_gnutls_peer: %s: %s\n", what, gnutls_strerror(rc));
    exit(1);
}

/* One key per row: the name printed after sign- and verify-, the algorithm and curve, the digest
   to sign with, the signature algorithm to verify with, the hash length and the verify flags. */
struct key_type {
    const char *name;
    gnutls_pk_algorithm_t pk;
    gnutls_ecc_curve_t curve;
    gnutls_digest_algorithm_t dig;
    gnutls_sign_algorithm_t sign;
    unsigned hash_len;
    unsigned verify_flags;
};

/* Of the three rows, only the 2001 one verifies with GNUTLS_VERIFY_ALLOW_BROKEN; the 2012 rows
   pass no flags. */
static const struct key_type key_types[] = {
    {"2001", GNUTLS_PK_GOST_01, GNUTLS_ECC_CURVE_GOST256CPA, GNUTLS_DIG_GOSTR_94,
     GNUTLS_SIGN_GOST_94, 32, GNUTLS_VERIFY_ALLOW_BROKEN},  /* GOST R 34.11-94 */
    {"2012-256", GNUTLS_PK_GOST_12_256, GNUTLS_ECC_CURVE_GOST256CPA, GNUTLS_DIG_STREEBOG_256,
     GNUTLS_SIGN_GOST_256, 32, 0},
    {"2012-512", GNUTLS_PK_GOST_12_512, GNUTLS_ECC_CURVE_GOST512A, GNUTLS_DIG_STREEBOG_512,
     GNUTLS_SIGN_GOST_512, 64, 0},
};

static void bench_key(const struct key_type *t, double seconds)
{
    gnutls_privkey_t priv;
    gnutls_pubkey_t pub;
    unsigned char hash_bytes[64];
    /* hash covers only the first hash_len of the 64 bytes; sig starts out empty, so the first
       gnutls_free in the sign loop is given NULL. */
    gnutls_datum_t hash = {hash_bytes, t->hash_len}, sig = {NULL, 0};
    long n;
    double start, elapsed;
    int rc;

    memset(hash_bytes, 0x5a, sizeof(hash_bytes));
    if ((rc = gnutls_privkey_init(&priv)) < 0 || (rc = gnutls_pubkey_init(&pub)) < 0)
        fail("init", rc);
    rc = gnutls_privkey_generate2(priv, t->pk, GNUTLS_CURVE_TO_BITS(t->curve), 0, NULL, 0);
    if (rc < 0)
        fail("generate", rc);
    if ((rc = gnutls_pubkey_import_privkey(pub, priv, 0, 0)) < 0)
        fail("public key", rc);

    start = now();
    n = 0;
    /* The clock is read once every 16 operations, so n is always a multiple of 16; for example,
       480 signs in 1.2 s prints 400.0. */
    do {
        for (int i = 0; i < 16; i++, n++) {
            /* Frees the previous signature before the next one; the last signature is kept for the
               verify loop. */
            gnutls_free(sig.data);
            if ((rc = gnutls_privkey_sign_hash(priv, t->dig, 0, &hash, &sig)) < 0)
                fail("sign", rc);
        }
        elapsed = now() - start;
    } while (elapsed < seconds);
    printf("sign-%s %.1f\n", t->name, (double)n / elapsed);

    start = now();
    n = 0;
    do {
        /* Each pass verifies the one signature that the sign loop left behind. */
        for (int i = 0; i < 16; i++, n++)
            if ((rc = gnutls_pubkey_verify_hash2(pub, t->sign, t->verify_flags, &hash,
                                                 &sig)) < 0)
                fail("verify", rc);
        elapsed = now() - start;
    } while (elapsed < seconds);
    printf("verify-%s %.1f\n", t->name, (double)n / elapsed);

    gnutls_free(sig.data);
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
}

static void bench_hash(const char *name, gnutls_digest_algorithm_t dig, double seconds)
{
    /* 1 MiB, made static so it is not on the stack. */
    static unsigned char data[1 << 20];
    unsigned char out[64];
    long n = 0;
    double start = now(), elapsed;
    int rc;

    memset(data, 0x5a, sizeof(data));
    do {
        if ((rc = gnutls_hash_fast(dig, data, sizeof(data), out)) < 0)
            fail("hash", rc);
        n++;
        elapsed = now() - start;
    } while (elapsed < seconds);
    /* MB/s in 10^6 bytes per second: 300 hashes of 1048576 bytes in 2 s print 157.3. */
    printf("%s %.1f\n", name, (double)n * (double)sizeof(data) / elapsed / 1e6);
}

int main(int argc, char **argv)
{
    /* atof returns 0 for text that is not a number, and the check below rejects that with status
       2. */
    double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    int rc;

    if (seconds <= 0) {
        fprintf(stderr, "usage: zv_gnutls_peer [seconds per operation]\n");
        return 2;
    }
    if ((rc = gnutls_global_init()) < 0)
        fail("global init", rc);
    /* All key types run first, then the two hashes, each for at least the given number of seconds. */
    for (size_t i = 0; i < sizeof(key_types) / sizeof(key_types[0]); i++)
        bench_key(&key_types[i], seconds);
    bench_hash("streebog-256", GNUTLS_DIG_STREEBOG_256, seconds);
    bench_hash("streebog-512", GNUTLS_DIG_STREEBOG_512, seconds);
    gnutls_global_deinit();
    return 0;
}
