/*
 * RSA with OpenSSL: key-pair generation and the PKCS#1 v1.5 operations.
 * The key parts live as attributes of the key objects; an RSA object is
 * built from them for each operation.  OpenSSL's error queue belongs to the
 * module's caller, so every use here leaves it as it found it.
 */
#include <string.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "st_internal.h"

/* Reads an attribute as a big-endian unsigned number. A missing value, an empty one, or one longer
   than 1024 bytes gives NULL, and so does a failing BN_bin2bn. */
static BIGNUM *attr_bn(const st_object *key, CK_ATTRIBUTE_TYPE type)
{
    const st_attr *a = st_attr_find(key, type);
    if (a == NULL || a->len == 0 || a->len > 1024)
        return NULL;
    return BN_bin2bn(a->value, (int)a->len, NULL);
}

/* Builds an RSA from the key object's attributes for one operation, and the caller frees it. With
   private_part the private exponent is required, but the five CRT values are attached only when
   all are present and accepted. */
static RSA *rsa_of(const st_object *key, int private_part)
{
    RSA *rsa = RSA_new();
    BIGNUM *n = attr_bn(key, CKA_MODULUS), *e = attr_bn(key, CKA_PUBLIC_EXPONENT);
    BIGNUM *d = private_part ? attr_bn(key, CKA_PRIVATE_EXPONENT) : NULL;
    BIGNUM *p = NULL, *q = NULL, *dp = NULL, *dq = NULL, *qi = NULL;
    /* RSA_set0_key takes over n, e and d only when it succeeds, so on any failure here each number
       is freed by this function. d goes through BN_clear_free because it is secret. */
    if (rsa == NULL || n == NULL || e == NULL || (private_part && d == NULL) ||
        RSA_set0_key(rsa, n, e, d) != 1) {
        RSA_free(rsa);
        BN_free(n);
        BN_free(e);
        BN_clear_free(d);
        return NULL;
    }
    if (!private_part)
        return rsa;
    p = attr_bn(key, CKA_PRIME_1);
    q = attr_bn(key, CKA_PRIME_2);
    dp = attr_bn(key, CKA_EXPONENT_1);
    dq = attr_bn(key, CKA_EXPONENT_2);
    qi = attr_bn(key, CKA_COEFFICIENT);
    /* Factors and CRT parameters are handed over in two steps. Each pointer is set to NULL once
       the RSA owns it, so the frees below release only numbers the RSA did not take. */
    if (p && q && dp && dq && qi && RSA_set0_factors(rsa, p, q) == 1) {
        p = q = NULL;
        if (RSA_set0_crt_params(rsa, dp, dq, qi) == 1)
            dp = dq = qi = NULL;
    }
    BN_clear_free(p);
    BN_clear_free(q);
    BN_clear_free(dp);
    BN_clear_free(dq);
    BN_clear_free(qi);
    return rsa;
}

/* Counts the modulus bytes after leading zero bytes are dropped. For example, a 257-byte value
   starting with 0x00 gives 256, and a key with no modulus gives 0. */
CK_ULONG st_rsa_size(const st_object *key)
{
    const st_attr *a = st_attr_find(key, CKA_MODULUS);
    CK_ULONG len = a != NULL ? a->len : 0;
    const unsigned char *p = a != NULL ? a->value : NULL;
    while (len > 0 && *p == 0) {
        p++;
        len--;
    }
    return len;
}

static CK_RV put_bn(st_object *obj, CK_ATTRIBUTE_TYPE type, const BIGNUM *bn)
{
    unsigned char buf[1024];
    int len = BN_num_bytes(bn);
    CK_RV rv;
    /* A zero BIGNUM has no bytes and is reported as an internal failure rather than stored as an
       empty attribute. The upper bound matches the 1024-byte cap in attr_bn. */
    if (len <= 0 || len > (int)sizeof(buf))
        return ST_RV_INTERNAL;
    BN_bn2bin(bn, buf);
    rv = st_attr_put(obj, type, buf, (CK_ULONG)len);
    /* The buffer is wiped because it may have held the private exponent or a prime. */
    OPENSSL_cleanse(buf, sizeof(buf));
    return rv;
}

/* Copies the modulus and public exponent to both objects and every private part to priv. It stops
   at the first put that fails, so some attributes may already be written when an error is
   returned. */
static CK_RV fill_keys(const RSA *rsa, st_object *pub, st_object *priv)
{
    const BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *qi;
    CK_RV rv;
    RSA_get0_key(rsa, &n, &e, &d);
    RSA_get0_factors(rsa, &p, &q);
    RSA_get0_crt_params(rsa, &dp, &dq, &qi);
    if (!n || !e || !d || !p || !q || !dp || !dq || !qi)
        return ST_RV_INTERNAL;
    if ((rv = put_bn(pub, CKA_MODULUS, n)) != CKR_OK ||
        (rv = put_bn(pub, CKA_PUBLIC_EXPONENT, e)) != CKR_OK ||
        (rv = put_bn(priv, CKA_MODULUS, n)) != CKR_OK ||
        (rv = put_bn(priv, CKA_PUBLIC_EXPONENT, e)) != CKR_OK ||
        (rv = put_bn(priv, CKA_PRIVATE_EXPONENT, d)) != CKR_OK ||
        (rv = put_bn(priv, CKA_PRIME_1, p)) != CKR_OK ||
        (rv = put_bn(priv, CKA_PRIME_2, q)) != CKR_OK ||
        (rv = put_bn(priv, CKA_EXPONENT_1, dp)) != CKR_OK ||
        (rv = put_bn(priv, CKA_EXPONENT_2, dq)) != CKR_OK)
        return rv;
    return put_bn(priv, CKA_COEFFICIENT, qi);
}

CK_RV st_rsa_generate(CK_ULONG bits, const unsigned char *e, CK_ULONG elen,
                      st_object *pub, st_object *priv)
{
    static const unsigned char f4[] = {0x01, 0x00, 0x01};
    BIGNUM *exp;
    EVP_PKEY_CTX *ctx = NULL;
    EVP_PKEY *pkey = NULL;
    RSA *rsa;
    CK_RV rv = ST_RV_INTERNAL;

    /* When no exponent is given, the built-in default is used. */
    if (e == NULL) {
        e = f4;
        elen = sizeof(f4);
    }
    /* an odd exponent of at least 3 and at most 64 bits */
    while (elen > 0 && *e == 0) {
        e++;
        elen--;
    }
    /* The check runs after leading zero bytes are dropped. For example, {0x00,0x03} becomes {0x03}
       and passes, {0x02} fails as even, {0x01} fails as below 3, and nine significant bytes fail
       as more than 64 bits. */
    if (elen == 0 || elen > 8 || !(e[elen - 1] & 1) || (elen == 1 && e[0] < 3))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    /* Sets a mark on the error queue so that whatever the OpenSSL calls below push is popped at
       the end, on success and on failure alike. */
    ERR_set_mark();
    exp = BN_bin2bn(e, (int)elen, NULL);
    ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, NULL);
    /* EVP_PKEY_get1_RSA returns a reference of its own, which is freed right after fill_keys. If
       any step in the chain fails, rv stays ST_RV_INTERNAL. */
    if (exp != NULL && ctx != NULL && EVP_PKEY_keygen_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, (int)bits) == 1 &&
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, exp) == 1 &&
        EVP_PKEY_keygen(ctx, &pkey) == 1 && (rsa = EVP_PKEY_get1_RSA(pkey)) != NULL) {
        rv = fill_keys(rsa, pub, priv);
        RSA_free(rsa);
    }
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    BN_free(exp);
    ERR_pop_to_mark();
    return rv;
}

/* With decrypt set, removes PKCS#1 v1.5 encryption padding from a ciphertext of exactly the
   modulus size. Otherwise it signs, padding the input as a v1.5 signature block through
   RSA_private_encrypt. */
CK_RV st_rsa_private(const st_object *key, int decrypt, const unsigned char *in,
                     CK_ULONG in_len, unsigned char *out, CK_ULONG *out_len)
{
    RSA *rsa;
    int k, r;
    CK_RV rv = CKR_OK;
    ERR_set_mark();
    rsa = rsa_of(key, 1);
    /* A key whose attributes cannot form an RSA is reported as an invalid key handle. */
    if (rsa == NULL) {
        ERR_pop_to_mark();
        return CKR_KEY_HANDLE_INVALID;
    }
    /* k is the modulus size in bytes, and the output buffer must hold k bytes. The 11-byte margin
       is the minimum v1.5 padding, so a 256-byte modulus signs at most 245 bytes of input. */
    k = RSA_size(rsa);
    if ((CK_ULONG)k > *out_len)
        rv = ST_RV_INTERNAL;
    else if (decrypt && in_len != (CK_ULONG)k)
        rv = CKR_ENCRYPTED_DATA_LEN_RANGE;
    else if (!decrypt && (k < 11 || in_len > (CK_ULONG)k - 11))
        rv = CKR_DATA_LEN_RANGE;
    if (rv == CKR_OK) {
        r = decrypt ? RSA_private_decrypt((int)in_len, in, out, rsa, RSA_PKCS1_PADDING)
                    : RSA_private_encrypt((int)in_len, in, out, rsa, RSA_PKCS1_PADDING);
        /* A negative result from OpenSSL maps to a mechanism-specific code. On success *out_len
           becomes the byte count the call produced. */
        if (r < 0)
            rv = decrypt ? CKR_ENCRYPTED_DATA_INVALID : CKR_FUNCTION_FAILED;
        else
            *out_len = (CK_ULONG)r;
    }
    RSA_free(rsa);
    ERR_pop_to_mark();
    return rv;
}

CK_RV st_rsa_public(const st_object *key, int encrypt, const unsigned char *in,
                    CK_ULONG in_len, unsigned char *out, CK_ULONG *out_len)
{
    /* The recovered block is kept on the stack, which limits verification to moduli of at most 512
       bytes. */
    unsigned char rec[512];
    RSA *rsa;
    int k, r;
    CK_RV rv = CKR_OK;
    ERR_set_mark();
    rsa = rsa_of(key, 0);
    if (rsa == NULL) {
        ERR_pop_to_mark();
        return CKR_KEY_HANDLE_INVALID;
    }
    k = RSA_size(rsa);
    if (encrypt) { /* in: data, out: ciphertext */
        if ((CK_ULONG)k > *out_len)
            rv = ST_RV_INTERNAL;
        else if (k < 11 || in_len > (CK_ULONG)k - 11)
            rv = CKR_DATA_LEN_RANGE;
        else if ((r = RSA_public_encrypt((int)in_len, in, out, rsa, RSA_PKCS1_PADDING)) < 0)
            rv = CKR_FUNCTION_FAILED;
        else
            *out_len = (CK_ULONG)r;
    } else { /* in: data, out: signature of *out_len bytes */
        /* For verification the signature arrives in out, and *out_len must equal the modulus size
           exactly. The recovered block must then equal in, both in length and byte for byte. */
        if (*out_len != (CK_ULONG)k || k > (int)sizeof(rec))
            rv = CKR_SIGNATURE_LEN_RANGE;
        else if ((r = RSA_public_decrypt(k, out, rec, rsa, RSA_PKCS1_PADDING)) < 0 ||
                 (CK_ULONG)r != in_len || CRYPTO_memcmp(rec, in, in_len) != 0)
            rv = CKR_SIGNATURE_INVALID;
    }
    RSA_free(rsa);
    ERR_pop_to_mark();
    return rv;
}
