/*
 * PIN verifiers: a random salt and PBKDF2-HMAC-SHA256 of the PIN; the PIN
 * itself is never kept.
 */
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "st_internal.h"

#define PIN_ITERATIONS 10000

/* A NULL value with a nonzero length is reported as bad arguments. After that only the length is
   checked, so NULL with length 0 gives CKR_PIN_LEN_RANGE, because ST_MIN_PIN is above 0. */
CK_RV st_pin_check_len(const unsigned char *value, CK_ULONG len)
{
    if (value == NULL && len != 0)
        return CKR_ARGUMENTS_BAD;
    if (len < ST_MIN_PIN || len > ST_MAX_PIN)
        return CKR_PIN_LEN_RANGE;
    return CKR_OK;
}

/* Returns 1 when the 32-byte PBKDF2-HMAC-SHA256 of the value, under the verifier's own salt and
   iteration count, was written to out, and 0 when OpenSSL reports failure. */
static int derive(const st_pin *pin, const unsigned char *value, CK_ULONG len,
                  unsigned char out[32])
{
    return PKCS5_PBKDF2_HMAC((const char *)value, (int)len, pin->salt,
                             (int)sizeof(pin->salt), (int)pin->iterations,
                             EVP_sha256(), 32, out) == 1;
}

CK_RV st_pin_set(st_pin *pin, const unsigned char *value, CK_ULONG len,
                 CK_ULONG retries)
{
    st_pin fresh;
    CK_RV rv = st_pin_check_len(value, len);
    if (rv != CKR_OK)
        return rv;
    /* The verifier is built in a local copy, so *pin is replaced only when both the salt and the
       hash succeed; a failure leaves the old verifier in place. */
    memset(&fresh, 0, sizeof(fresh));
    fresh.iterations = PIN_ITERATIONS;
    if (RAND_bytes(fresh.salt, (int)sizeof(fresh.salt)) != 1 ||
        !derive(&fresh, value, len, fresh.hash))
        rv = ST_RV_INTERNAL;
    if (rv == CKR_OK) {
        fresh.set = 1;
        fresh.retries_left = retries;
        *pin = fresh;
    }
    OPENSSL_cleanse(&fresh, sizeof(fresh));
    return rv;
}

int st_pin_matches(const st_pin *pin, const unsigned char *value, CK_ULONG len)
{
    unsigned char h[32];
    int ok;
    /* An unset verifier, or one with zero iterations, never matches. The length cap keeps the int
       cast in derive in range. */
    if (!pin->set || pin->iterations == 0 || len > ST_MAX_PIN)
        return 0;
    /* CRYPTO_memcmp takes the same time wherever the bytes differ. */
    ok = derive(pin, value, len, h) && CRYPTO_memcmp(h, pin->hash, sizeof(h)) == 0;
    OPENSSL_cleanse(h, sizeof(h));
    return ok;
}
