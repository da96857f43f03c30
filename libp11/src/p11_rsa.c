/*
 * Token RSA keys: the OpenSSL key (public n and e, the token RSA method and
 * the token key data), the private-key operations on the token with
 * PKCS#1 v1.5 padding, and raw signing of a hash.
 */
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "libp11-int.h"
#include "p11_pkey.h"
#include "p11_session.h"

/* ---- the token RSA method ------------------------------------------- */

static RSA_METHOD *token_rsa_method;
static CRYPTO_ONCE token_rsa_once = CRYPTO_ONCE_STATIC_INIT;

static int pkcs11_rsa_encrypt(int flen, const unsigned char *from, unsigned char *to,
                              RSA *rsa, int padding)
{
    return PKCS11_private_encrypt(flen, from, to, rsa, padding);
}

static int pkcs11_rsa_decrypt(int flen, const unsigned char *from, unsigned char *to,
                              RSA *rsa, int padding)
{
    return PKCS11_private_decrypt(flen, from, to, rsa, padding);
}

static void make_token_rsa_method(void)
{
    RSA_METHOD *meth = RSA_meth_dup(RSA_get_default_method());

    if (meth == NULL)
        return;
    if (!RSA_meth_set1_name(meth, "libp11 RSA method")
            || !RSA_meth_set_priv_enc(meth, pkcs11_rsa_encrypt)
            || !RSA_meth_set_priv_dec(meth, pkcs11_rsa_decrypt)) {
        RSA_meth_free(meth);
        return;
    }
    token_rsa_method = meth;
}

RSA_METHOD *PKCS11_get_rsa_method(void)
{
    if (!CRYPTO_THREAD_run_once(&token_rsa_once, make_token_rsa_method))
        return NULL;
    return token_rsa_method;
}

/* ---- building the OpenSSL key ---------------------------------------- */

/*
 * OpenSSL 3.0 decides at EVP_PKEY_assign whether an RSA key is handled by
 * its own method or by a foreign one; a key given the token method only
 * afterwards would be taken for a software key with n and e alone.  So the
 * method, the numbers and the key data are all in place before assigning.
 */
int pkcs11_get_rsa_private(PKCS11_KEY *key, EVP_PKEY *pkey)
{
    PKCS11_TOKEN *token = KEY2TOKEN(key);
    CK_OBJECT_HANDLE object = PRIVKEY(key)->object;
    RSA_METHOD *meth = PKCS11_get_rsa_method();
    BIGNUM *n = NULL, *e = NULL;
    zv_ge_key_data *kd = NULL;
    CK_BBOOL flag;
    RSA *rsa;

    if (meth == NULL) {
        PKCS11err(PKCS11_F_PKCS11_GET_KEY, PKCS11_ERR_NO_MEMORY);
        return -1;
    }
    ERR_clear_error();
    rsa = RSA_new();
    if (rsa == NULL) {
        PKCS11err(PKCS11_F_PKCS11_GET_KEY, PKCS11_ERR_NO_MEMORY);
        return -1;
    }
    /* Read only to learn that the object answers; the values are unused. */
    if (pkcs11_getattr(token, object, CKA_SENSITIVE, &flag, sizeof(flag)) != 0
            || pkcs11_getattr(token, object, CKA_EXTRACTABLE, &flag, sizeof(flag)) != 0
            || pkcs11_getattr_bn(token, object, CKA_MODULUS, &n) != 0
            || pkcs11_getattr_bn(token, object, CKA_PUBLIC_EXPONENT, &e) != 0)
        goto fail;
    if (!RSA_set0_key(rsa, n, e, NULL)) {
        PKCS11err(PKCS11_F_PKCS11_GET_KEY, PKCS11_ERR_NO_MEMORY);
        goto fail;
    }
    n = e = NULL;
    kd = get_zv_ge_key_data(key);
    if (kd == NULL)
        goto fail;
    if (!RSA_set_method(rsa, meth) || !RSA_set_ex_data(rsa, ZV_GE_KEY_DATA_INDEX, kd)) {
        PKCS11err(PKCS11_F_PKCS11_GET_KEY, PKCS11_ERR_NO_MEMORY);
        goto fail;
    }
    if (!EVP_PKEY_assign_RSA(pkey, rsa)) {
        RSA_set_ex_data(rsa, ZV_GE_KEY_DATA_INDEX, NULL);
        PKCS11err(PKCS11_F_PKCS11_GET_KEY, PKCS11_ERR_NO_MEMORY);
        goto fail;
    }
    return 0;

fail:
    BN_free(n);
    BN_free(e);
    zv_ge_key_data_free(kd);
    RSA_free(rsa);
    return -1;
}

int pkcs11_get_rsa_public(PKCS11_KEY *key, EVP_PKEY *pkey)
{
    (void)key;
    (void)pkey;
    return 0;
}

/* ---- private-key operations on the token ------------------------------ */

/* The token key data of an RSA object for an operation with the padding;
 * NULL, with the reason on the error queue, when the token can't do it. */
static zv_ge_key_data *rsa_key_data(RSA *rsa, int padding, int flen, int function)
{
    zv_ge_key_data *kd = rsa != NULL ? RSA_get_ex_data(rsa, ZV_GE_KEY_DATA_INDEX) : NULL;

    if (kd == NULL)
        PKCS11err(function, PKCS11_KEY_NOT_FOUND);
    else if (kd->session == NULL)
        PKCS11err(function, PKCS11_NO_SESSION);
    else if (padding != RSA_PKCS1_PADDING)  /* the token does PKCS#1 v1.5 only */
        PKCS11err(function, PKCS11_NOT_SUPPORTED);
    else if (flen < 0)
        PKCS11err(function, CKR_ARGUMENTS_BAD);
    else
        return kd;
    return NULL;
}

int PKCS11_private_encrypt(int flen, const unsigned char *from, unsigned char *to,
                           RSA *rsa, int padding)
{
    zv_ge_key_data *kd = rsa_key_data(rsa, padding, flen, PKCS11_F_PKCS11_RSA_SIGN);
    CK_MECHANISM mech = {CKM_RSA_PKCS, NULL, 0};
    CK_FUNCTION_LIST_PTR f;
    CK_ULONG size;
    int k;
    CK_RV rv;

    if (kd == NULL)
        return -1;
    /* OpenSSL's output buffer holds RSA_size bytes. */
    k = RSA_size(rsa);
    if (flen + 10 >= k) {  /* no room for type-1 padding */
        PKCS11err(PKCS11_F_PKCS11_RSA_SIGN, CKR_DATA_LEN_RANGE);
        return -1;
    }
    f = kd->session->functions;
    size = (CK_ULONG)k;
    rv = f->C_SignInit(kd->session->session, &mech, kd->object);
    if (rv == CKR_OK)
        rv = f->C_Sign(kd->session->session, (CK_BYTE_PTR)from, (CK_ULONG)flen, to, &size);
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_RSA_SIGN, rv);
        return -1;
    }
    if (size != (CK_ULONG)k) {
        PKCS11err(PKCS11_F_PKCS11_RSA_SIGN, CKR_SIGNATURE_LEN_RANGE);
        return -1;
    }
    return k;
}

int PKCS11_private_decrypt(int flen, const unsigned char *from, unsigned char *to,
                           RSA *rsa, int padding)
{
    zv_ge_key_data *kd = rsa_key_data(rsa, padding, flen, PKCS11_F_PKCS11_RSA_DECRYPT);
    CK_MECHANISM mech = {CKM_RSA_PKCS, NULL, 0};
    CK_FUNCTION_LIST_PTR f;
    CK_ULONG size;
    int room;
    CK_RV rv;

    if (kd == NULL)
        return -1;
    /* OpenSSL's output buffer holds RSA_size bytes. */
    room = RSA_size(rsa);
    size = (CK_ULONG)(flen < room ? flen : room);
    f = kd->session->functions;
    rv = f->C_DecryptInit(kd->session->session, &mech, kd->object);
    if (rv == CKR_OK)
        rv = f->C_Decrypt(kd->session->session, (CK_BYTE_PTR)from, (CK_ULONG)flen, to, &size);
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_RSA_DECRYPT, rv);
        /* 0 would read as an empty plaintext. */
        return -1;
    }
    return (int)size;
}

/* ---- raw signing of a hash ------------------------------------------- */

/* DER DigestInfo of a hash: 0 length when the NID has no OID. */
static int encode_digest_info(int nid, const unsigned char *hash, unsigned hashLen,
                              unsigned char **der)
{
    ASN1_OBJECT *oid = OBJ_nid2obj(nid);
    X509_SIG *info;
    X509_ALGOR *alg;
    ASN1_OCTET_STRING *digest;
    int len = 0;

    *der = NULL;
    if (oid == NULL || OBJ_length(oid) == 0)
        return 0;
    info = X509_SIG_new();
    if (info == NULL)
        return 0;
    X509_SIG_getm(info, &alg, &digest);
    if (X509_ALGOR_set0(alg, oid, V_ASN1_NULL, NULL)
            && ASN1_OCTET_STRING_set(digest, hash, (int)hashLen))
        len = i2d_X509_SIG(info, der);
    X509_SIG_free(info);
    return len > 0 ? len : 0;
}

int PKCS11_sign(int type, const unsigned char *m, unsigned int mlen, unsigned char *sigret,
                unsigned int *siglen, PKCS11_KEY *key)
{
    unsigned char *encoded = NULL;
    const unsigned char *input;
    EVP_PKEY *pkey;
    int k, len, res;

    if (key == NULL)
        return 0;
    k = PKCS11_get_key_size(key);
    if (type == NID_md5_sha1) {
        if (mlen != 36 || k <= 46)
            return 0;
        input = m;
        len = 36;
    } else {
        len = encode_digest_info(type, m, mlen, &encoded);
        if (len == 0 || len + 10 >= k) {
            OPENSSL_free(encoded);
            return 0;
        }
        input = encoded;
    }
    pkey = PKCS11_get_private_key(key);
    res = pkey == NULL ? -1
          : PKCS11_private_encrypt(len, input, sigret,
                                   (RSA *)EVP_PKEY_get0_RSA(pkey), RSA_PKCS1_PADDING);
    OPENSSL_free(encoded);
    if (res <= 0)
        return 0;
    *siglen = (unsigned int)res;
    return 1;
}

int PKCS11_verify(int type, const unsigned char *m, unsigned int mlen,
                  unsigned char *signature, unsigned int siglen, PKCS11_KEY *key)
{
    (void)type;
    (void)m;
    (void)mlen;
    (void)signature;
    (void)siglen;
    (void)key;
    PKCS11err(PKCS11_F_PKCS11_RSA_VERIFY, PKCS11_NOT_SUPPORTED);
    return -1;
}
