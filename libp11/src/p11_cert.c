/* The token's certificate cache: listing, lookup, storing and deletion. */
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "libp11-int.h"

/* Length of the stored digest, and the only length that PKCS11_find_cert_by_digest matches. */
#define CERT_DIGEST_LEN 20 /* SHA-1 */

static void destroy_cert(PKCS11_CERT *cert)
{
    X509_free(cert->x509);
    OPENSSL_free(cert->label);
    OPENSSL_free(cert->id);
    OPENSSL_free(cert->digest);
    OPENSSL_free(cert->priv);
    /* Zeroing leaves all pointers NULL, so destroying the same record twice frees nothing more. */
    memset(cert, 0, sizeof(*cert));
}

void pkcs11_destroy_certs(PKCS11_TOKEN *token)
{
    PKCS11_token_private *tpriv = PRIVTOKEN(token);

    if (tpriv->certs != NULL) {
        int i = tpriv->ncerts;

        /* Walks from ncerts-1 down to 0. With ncerts -1 the body never runs. */
        while (i-- > 0)
            destroy_cert(&tpriv->certs[i]);
        OPENSSL_free(tpriv->certs);
    }
    tpriv->certs = NULL;
    /* -1 marks the cache as not loaded, and pkcs11_load_certs then searches again. 0 means loaded
       and empty. */
    tpriv->ncerts = -1;
}

/* Reads one certificate object into a record: 0 read; 1 when the object
 * holds no certificate the library can decode, -1 when a read fails (either
 * with one entry queued, and the record left empty). */
static int read_cert(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, PKCS11_CERT *cert)
{
    PKCS11_cert_private *cpriv;
    unsigned char *der = NULL;
    const unsigned char *p;
    unsigned int dlen = 0;
    size_t len = 0;
    CK_ULONG category;
    int res = -1, ok;

    /* The record is zeroed first so the fail path frees only what was set. */
    memset(cert, 0, sizeof(*cert));
    cpriv = pkcs11_malloc(sizeof(*cpriv));
    if (cpriv == NULL) {
        PKCS11err(PKCS11_F_PKCS11_ENUM_CERTS, PKCS11_ERR_NO_MEMORY);
        return -1;
    }
    cpriv->token = token;
    cpriv->object = object;
    cert->priv = cpriv;
    /* A missing label leaves label NULL. A missing value leaves der NULL, which is then treated as
       undecodable. */
    if (pkcs11_getattr_text(token, object, CKA_LABEL, &cert->label) != 0
        || pkcs11_getattr_alloc(token, object, CKA_VALUE, &der, &len) != 0)
        goto fail;
    /* The decoder's and the digest's own entries give way to the one entry
     * of the library. */
    ERR_set_mark();
    p = der;
    /* d2i_X509 advances p past the encoding, so der is kept separately for freeing. */
    cert->x509 = der != NULL ? d2i_X509(NULL, &p, (long)len) : NULL;
    cert->digest = cert->x509 != NULL ? OPENSSL_malloc(CERT_DIGEST_LEN) : NULL;
    /* Succeeds only when the digest buffer was allocated, X509_digest succeeded and exactly 20
       bytes came out. */
    ok = cert->digest != NULL && X509_digest(cert->x509, EVP_sha1(), cert->digest, &dlen)
         && dlen == CERT_DIGEST_LEN;
    ERR_pop_to_mark();
    if (cert->x509 == NULL) {
        PKCS11err(PKCS11_F_PKCS11_ENUM_CERTS, CKR_ATTRIBUTE_VALUE_INVALID);
        /* res 1 marks an object that holds no usable certificate, so callers can skip it instead
           of failing. */
        res = 1;
        goto fail;
    }
    if (!ok) {
        PKCS11err(PKCS11_F_PKCS11_CERT_DIGEST, PKCS11_ERR_NO_MEMORY);
        goto fail;
    }
    cert->digestLen = CERT_DIGEST_LEN;

    if (pkcs11_getattr_alloc(token, object, CKA_ID, &cert->id, &cert->idLen) != 0)
        goto fail;
    /* -1 means no category; it stays so when the attribute is missing or its length is not that of
       a CK_ULONG. */
    cert->category = -1;
    len = sizeof(category);
    /* pkcs11_getattr_if_present: 1 read, 0 absent (nothing queued), -1 failure. */
    switch (pkcs11_getattr_if_present(token, object, CKA_CERTIFICATE_CATEGORY, &category, &len)) {
    case 1:
        if (len == sizeof(category))
            cert->category = (int)category;
        break;
    case 0:
        break;
    default:
        goto fail;
    }
    OPENSSL_free(der);
    return 0;

fail:
    OPENSSL_free(der);
    destroy_cert(cert);
    return res;
}

/* Appends a record to the cache; its contents then belong to the cache. */
static PKCS11_CERT *append_cert(PKCS11_TOKEN *token, const PKCS11_CERT *cert)
{
    PKCS11_token_private *tpriv = PRIVTOKEN(token);
    /* ncerts may still be -1 here. Example: -1 gives n 0, an array of one record, and ncerts 1. */
    size_t n = tpriv->ncerts > 0 ? (size_t)tpriv->ncerts : 0;
    PKCS11_CERT *grown;

    /* Realloc may move the array, so any PKCS11_CERT pointer taken from the cache before an append
       may no longer be valid after it. */
    grown = OPENSSL_realloc(tpriv->certs, (n + 1) * sizeof(*grown));
    if (grown == NULL) {
        PKCS11err(PKCS11_F_PKCS11_ENUM_CERTS, PKCS11_ERR_NO_MEMORY);
        return NULL;
    }
    tpriv->certs = grown;
    /* A shallow copy: the cache now owns the label, id, digest, X509 and private part, and the
       caller must not destroy its copy. */
    grown[n] = *cert;
    tpriv->ncerts = (int)n + 1;
    return &grown[n];
}

/* Returns 1 when appended, 0 when the object was skipped as holding no usable certificate (its
   entry popped), and -1 on failure with the entries kept. */
int pkcs11_add_cert(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object)
{
    PKCS11_CERT cert;
    int res;

    ERR_set_mark();
    res = read_cert(token, object, &cert);
    if (res > 0) {
        ERR_pop_to_mark();
        return 0;
    }
    ERR_clear_last_mark();
    if (res < 0)
        return -1;
    if (append_cert(token, &cert) == NULL) {
        destroy_cert(&cert);
        return -1;
    }
    return 1;
}

/* Adds a certificate object found by the cache's search (see
 * pkcs11_end_fresh_read). */
static int add_cert(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, void *arg)
{
    (void)arg;
    ERR_set_mark();
    /* The mark set here is left open for pkcs11_end_fresh_read, which also receives the add
       result. */
    return pkcs11_end_fresh_read(token, object, pkcs11_add_cert(token, object));
}

int pkcs11_load_certs(PKCS11_TOKEN *token)
{
    PKCS11_token_private *tpriv = PRIVTOKEN(token);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_ATTRIBUTE templ[2] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_CERTIFICATE_TYPE, &type, sizeof(type)},
    };

    /* Once loaded, the cache is not searched again until pkcs11_destroy_certs resets ncerts to -1. */
    if (tpriv->ncerts >= 0)
        return 0;
    /* Set to 0 before the search so records appended by add_cert grow an empty loaded cache. */
    tpriv->ncerts = 0;
    if (pkcs11_search(token, PKCS11_F_PKCS11_ENUM_CERTS, templ, 2, add_cert, NULL) != 0) {
        /* A failed search drops whatever was appended and resets the cache to not loaded, so the
           next call searches again. */
        pkcs11_destroy_certs(token);
        return -1;
    }
    return 0;
}

int PKCS11_enumerate_certs(PKCS11_TOKEN *token, PKCS11_CERT **certs, unsigned int *count)
{
    if (pkcs11_load_certs(token) != 0)
        return -1;
    *certs = PRIVTOKEN(token)->certs;
    *count = (unsigned int)PRIVTOKEN(token)->ncerts;
    return 0;
}

/*
 * A certificate handle is the full SHA-1 digest: fewer bytes would match
 * any certificate sharing the prefix, so they match none.
 */
PKCS11_CERT *PKCS11_find_cert_by_digest(PKCS11_TOKEN *token, const unsigned char *digest,
                                        int length)
{
    PKCS11_token_private *tpriv;
    int i;

    if (pkcs11_load_certs(token) != 0)
        return NULL;
    tpriv = PRIVTOKEN(token);
    /* A NULL digest never enters the loop and ends as not found. */
    for (i = 0; digest != NULL && i < tpriv->ncerts; i++) {
        PKCS11_CERT *cert = &tpriv->certs[i];

        /* Only the first 20 bytes are compared. A longer digest whose first 20 bytes match is
           still a match, while 19 bytes never match. */
        if (cert->digest != NULL && length >= 0 && (size_t)length >= cert->digestLen
            && memcmp(cert->digest, digest, cert->digestLen) == 0)
            return cert;
    }
    PKCS11err(PKCS11_F_PKCS11_ENUM_CERTS, PKCS11_CERT_NOT_FOUND);
    return NULL;
}

PKCS11_CERT *PKCS11_find_cert_by_id_and_subject(PKCS11_TOKEN *token,
                                                const unsigned char *id, int idLen,
                                                const char *subject, int subjectLen)
{
    PKCS11_token_private *tpriv;
    int i;

    if (idLen < 0 || subjectLen < 0) {
        PKCS11err(PKCS11_F_PKCS11_ENUM_CERTS, CKR_ARGUMENTS_BAD);
        return NULL;
    }
    if (pkcs11_load_certs(token) != 0)
        return NULL;
    tpriv = PRIVTOKEN(token);
    for (i = 0; i < tpriv->ncerts; i++) {
        PKCS11_CERT *cert = &tpriv->certs[i];
        char *name;
        int match;

        /* The id must match in length as well as bytes, so idLen 0 matches only records with no
           id. */
        if (cert->idLen != (size_t)idLen
            || (idLen > 0 && memcmp(cert->id, id, (size_t)idLen) != 0))
            continue;
        /* The subject is compared as the one-line text X509_NAME_oneline produces, byte for byte
           over subjectLen, with no terminating NUL counted. */
        name = X509_NAME_oneline(X509_get_subject_name(cert->x509), NULL, 0);
        if (name == NULL)
            continue;
        match = strlen(name) == (size_t)subjectLen
                && memcmp(name, subject, (size_t)subjectLen) == 0;
        OPENSSL_free(name);
        if (match)
            return cert;
    }
    PKCS11err(PKCS11_F_PKCS11_ENUM_CERTS, PKCS11_CERT_NOT_FOUND);
    return NULL;
}

PKCS11_CERT *PKCS11_find_certificate(PKCS11_KEY *key)
{
    PKCS11_TOKEN *token = KEY2TOKEN(key);
    PKCS11_token_private *tpriv;
    int i;

    if (pkcs11_load_certs(token) != 0)
        return NULL;
    tpriv = PRIVTOKEN(token);
    for (i = 0; i < tpriv->ncerts; i++) {
        PKCS11_CERT *cert = &tpriv->certs[i];

        /* Returns the first cached certificate whose id equals the key's. A key without an id
           matches the first certificate without one. */
        if (cert->idLen == key->idLen
            && (key->idLen == 0 || memcmp(cert->id, key->id, key->idLen) == 0))
            return cert;
    }
    PKCS11err(PKCS11_F_PKCS11_ENUM_CERTS, PKCS11_CERT_NOT_FOUND);
    return NULL;
}

int PKCS11_count_earlier_copies(PKCS11_CERT *cert)
{
    PKCS11_TOKEN *token;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    unsigned char *der = NULL;
    int len, count;

    if (cert == NULL || cert->x509 == NULL) {
        PKCS11err(PKCS11_F_PKCS11_ENUM_CERTS, CKR_ARGUMENTS_BAD);
        return -1;
    }
    token = CERT2TOKEN(cert);
    /* An encoder's failure is reported as the library's one entry. */
    ERR_set_mark();
    /* i2d_X509 allocates der when it is passed as NULL. */
    len = i2d_X509(cert->x509, &der);
    ERR_pop_to_mark();
    if (len <= 0) {
        PKCS11err(PKCS11_F_PKCS11_ENUM_CERTS, PKCS11_ERR_NO_MEMORY);
        return -1;
    }
    {
        CK_ATTRIBUTE templ[3] = {
            {CKA_CLASS, &cls, sizeof(cls)},
            {CKA_CERTIFICATE_TYPE, &type, sizeof(type)},
            {CKA_VALUE, der, (CK_ULONG)len},
        };

        /* The template matches any X.509 certificate object with the same DER value.
           pkcs11_count_earlier is given this record's object handle to count against. */
        count = pkcs11_count_earlier(token, PKCS11_F_PKCS11_ENUM_CERTS, templ, 3,
                                     PRIVCERT(cert)->object);
    }
    OPENSSL_free(der);
    return count;
}

int PKCS11_store_certificate(PKCS11_TOKEN *token, X509 *x509, const char *label,
                             const unsigned char *id, unsigned int idLen,
                             unsigned long category, PKCS11_CERT **out)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    pkcs11_template t;
    CK_OBJECT_HANDLE object;
    PKCS11_CERT cert, *cached;
    unsigned char *der;
    int len;
    CK_RV rv;

    if (x509 == NULL) {
        PKCS11err(PKCS11_F_PKCS11_STORE_CERTIFICATE, CKR_ARGUMENTS_BAD);
        return -1;
    }
    /* The cache is loaded before the object is created. Otherwise an append to an unloaded cache
       would set ncerts to 1 and make it look loaded without the token's other certificates. */
    if (pkcs11_session_on_demand(slot) != 0 || pkcs11_load_certs(token) != 0)
        return -1;

    /* Zeroing sets n and failed to 0, which the tmpl helpers rely on. */
    memset(&t, 0, sizeof(t));
    pkcs11_tmpl_ulong(&t, CKA_CLASS, CKO_CERTIFICATE);
    pkcs11_tmpl_bool(&t, CKA_TOKEN, 1);
    pkcs11_tmpl_bool(&t, CKA_TRUSTED, 0);
    pkcs11_tmpl_ulong(&t, CKA_CERTIFICATE_TYPE, CKC_X_509);
    pkcs11_tmpl_ulong(&t, CKA_CERTIFICATE_CATEGORY, category);
    der = NULL;
    /* The template keeps its own copy, so each DER buffer is freed right after it is added. */
    len = i2d_X509_NAME(X509_get_subject_name(x509), &der);
    if (len > 0)
        pkcs11_tmpl_add(&t, CKA_SUBJECT, der, (size_t)len);
    else
        t.failed = 1;
    OPENSSL_free(der);
    der = NULL;
    len = i2d_X509(x509, &der);
    if (len > 0)
        pkcs11_tmpl_add(&t, CKA_VALUE, der, (size_t)len);
    else
        t.failed = 1;
    OPENSSL_free(der);
    if (label != NULL)
        pkcs11_tmpl_add(&t, CKA_LABEL, label, strlen(label));
    if (id != NULL && idLen > 0)
        pkcs11_tmpl_add(&t, CKA_ID, id, idLen);
    /* One check covers every add and both encodings, thanks to the sticky failed flag. */
    if (t.failed) {
        pkcs11_tmpl_free(&t);
        PKCS11err(PKCS11_F_PKCS11_STORE_CERTIFICATE, PKCS11_ERR_NO_MEMORY);
        return -1;
    }

    rv = CRYPTOKI_call(slot, C_CreateObject(PRIVSLOT(slot)->session, t.attrs, t.n, &object));
    /* The template's copies are freed whatever C_CreateObject returned. */
    pkcs11_tmpl_free(&t);
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_STORE_CERTIFICATE, rv);
        return -1;
    }
    /* The new object is read back from the token, so the cached record holds what the token
       stored. */
    if (read_cert(token, object, &cert) != 0)
        return -1;
    cached = append_cert(token, &cert);
    if (cached == NULL) {
        destroy_cert(&cert);
        return -1;
    }
    if (out != NULL)
        *out = cached;
    return 0;
}

void pkcs11_remove_cert(PKCS11_TOKEN *token, int index)
{
    PKCS11_token_private *tpriv = PRIVTOKEN(token);
    /* Counts the records after index. Example: ncerts 5, index 1 gives 3 records to move; the last
       index gives 0. */
    size_t rest = (size_t)(tpriv->ncerts - index - 1);

    destroy_cert(&tpriv->certs[index]);
    /* Later records shift down by one, so pointers to them now point one record further on. */
    memmove(&tpriv->certs[index], &tpriv->certs[index + 1], rest * sizeof(PKCS11_CERT));
    tpriv->ncerts--;
    if (tpriv->ncerts == 0) {
        OPENSSL_free(tpriv->certs);
        tpriv->certs = NULL;
    } else {
        PKCS11_CERT *shrunk = OPENSSL_realloc(tpriv->certs,
                                              (size_t)tpriv->ncerts * sizeof(PKCS11_CERT));
        /* If shrinking fails, the larger block is kept and still holds every record. */
        if (shrunk != NULL)
            tpriv->certs = shrunk;
    }
}

/*
 * Deletes the object of the cached record given, not another copy of the
 * same certificate: a copy that another application is storing at the same
 * moment is its writer's to keep or take back, and a delete that took it
 * instead would leave the given one on the token.  An object that is
 * already gone (another application deleted it since the cache was brought
 * up to date) counts as deleted.
 */
int PKCS11_delete_cert(PKCS11_CERT *cert)
{
    PKCS11_TOKEN *token = CERT2TOKEN(cert);
    PKCS11_token_private *tpriv = PRIVTOKEN(token);
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    int i, index = -1;
    CK_RV rv;

    /* Matched by address, so cert must point into the current cache array. A copy of a record is
       not found. */
    for (i = 0; i < tpriv->ncerts; i++)
        if (&tpriv->certs[i] == cert)
            index = i;
    if (index < 0) {
        PKCS11err(PKCS11_F_PKCS11_DELETE_CERT, PKCS11_CERT_NOT_FOUND);
        return -1;
    }
    if (pkcs11_session_on_demand(slot) != 0) {
        PKCS11err(PKCS11_F_PKCS11_DELETE_CERT, PKCS11_NO_SESSION);
        return -1;
    }
    rv = CRYPTOKI_call(slot, C_DestroyObject(PRIVSLOT(slot)->session,
                                             PRIVCERT(&tpriv->certs[index])->object));
    /* CKR_OBJECT_HANDLE_INVALID is accepted so that an object already gone still leaves the cache. */
    if (rv != CKR_OK && rv != CKR_OBJECT_HANDLE_INVALID) {
        P11err(PKCS11_F_PKCS11_DELETE_CERT, rv);
        return -1;
    }
    pkcs11_remove_cert(token, index);
    return 0;
}
