/*
 * The token's key cache (private keys first, then public keys), key lookup,
 * attributes, deletion in pairs, and key-pair generation.
 */
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include "libp11-int.h"
#include "p11_pkey.h"
#include "p11_session.h"

/* DER encodings of the two GOST R 34.11 parameter OIDs a GOST R 34.10 key
 * may name: 1.2.643.2.2.30.1 and 1.2.643.7.1.1.2.2. */
static const unsigned char gHash94Oid[] = {
    0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
static const unsigned char gHash2012_256Oid[] = {
    0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};

#define HASH_PARAMS_MAX 100

/* Builders of each type's OpenSSL key (p11_rsa.c, p11_pkey.c). */
const PKCS11_KEY_ops pkcs11_rsa_ops = {PKCS11_KEY_TYPE_RSA,
    pkcs11_get_rsa_public, pkcs11_get_rsa_private};
const PKCS11_KEY_ops pkcs11_gost2001_ops = {PKCS11_KEY_TYPE_GOST2001,
    pkcs11_get_gost3410_2001_public, pkcs11_get_gost3410_2001_private};
const PKCS11_KEY_ops pkcs11_gost2012_256_ops = {PKCS11_KEY_TYPE_GOST2012_256,
    pkcs11_get_gost3410_2012_256_public, pkcs11_get_gost3410_2012_256_private};
const PKCS11_KEY_ops pkcs11_gost2012_512_ops = {PKCS11_KEY_TYPE_GOST2012_512,
    pkcs11_get_gost3410_2012_512_public, pkcs11_get_gost3410_2012_512_private};

/* ---- records ---------------------------------------------------------- */

/* Takes the token key data out of a key's OpenSSL key and releases it
 * without closing the slot's session, then frees the key. */
static void free_evp_key(PKCS11_KEY *key)
{
    const PKCS11_KEY_ops *ops = key->priv != NULL ? PRIVKEY(key)->ops : NULL;
    zv_ge_key_data *kd = NULL;

    if (key->evpKey == NULL)
        return;
    if (ops != NULL && ops->type == PKCS11_KEY_TYPE_RSA) {
        RSA *rsa = (RSA *)EVP_PKEY_get0_RSA(key->evpKey);

        if (rsa != NULL) {
            kd = RSA_get_ex_data(rsa, ZV_GE_KEY_DATA_INDEX);
            RSA_set_ex_data(rsa, ZV_GE_KEY_DATA_INDEX, NULL);
        }
    } else if (ops != NULL) {
        EC_KEY *ec = EVP_PKEY_get0(key->evpKey);

        if (ec != NULL) {
            kd = EC_KEY_get_ex_data(ec, ZV_GE_KEY_DATA_INDEX);
            EC_KEY_set_ex_data(ec, ZV_GE_KEY_DATA_INDEX, NULL);
        }
    }
    zv_ge_key_data_free(kd);
    EVP_PKEY_free(key->evpKey);
    key->evpKey = NULL;
}

static void destroy_key(PKCS11_KEY *key)
{
    OPENSSL_free(key->label);
    OPENSSL_free(key->subject);
    free_evp_key(key);
    OPENSSL_free(key->id);
    OPENSSL_free(key->priv);
    memset(key, 0, sizeof(*key));
}

void pkcs11_destroy_keys(PKCS11_TOKEN *token)
{
    PKCS11_token_private *tpriv = PRIVTOKEN(token);

    if (tpriv->keys != NULL) {
        int i = tpriv->nkeys;

        while (i-- > 0)
            destroy_key(&tpriv->keys[i]);
        OPENSSL_free(tpriv->keys);
    }
    tpriv->keys = NULL;
    tpriv->nkeys = -1;
    tpriv->nprkeys = -1;
}

/* Picks the key type of an object: 1 with its builders; 0 for a key the
 * library does not know (its type) or cannot use (a GOST key whose hash
 * parameters are not one of the two it knows, or lacking them), nothing
 * queued; -1 when a read fails (one entry). */
static int key_ops_of(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object,
                      const PKCS11_KEY_ops **ops)
{
    unsigned char params[HASH_PARAMS_MAX];
    size_t len = sizeof(params);
    CK_KEY_TYPE type;
    size_t size = sizeof(type);
    int res;

    *ops = NULL;
    res = pkcs11_getattr_if_present(token, object, CKA_KEY_TYPE, &type, &size);
    if (res <= 0)
        return res;
    switch (type) {
    case CKK_RSA:
        *ops = &pkcs11_rsa_ops;
        return 1;
    case CKK_ZV_GOSTR3410_512:
        *ops = &pkcs11_gost2012_512_ops;
        return 1;
    case CKK_GOSTR3410:
        res = pkcs11_getattr_if_present(token, object, CKA_GOSTR3411_PARAMS, params, &len);
        if (res <= 0)
            return res;
        if (len == sizeof(gHash94Oid) && memcmp(params, gHash94Oid, len) == 0)
            *ops = &pkcs11_gost2001_ops;
        else if (len == sizeof(gHash2012_256Oid)
                 && memcmp(params, gHash2012_256Oid, len) == 0)
            *ops = &pkcs11_gost2012_256_ops;
        return *ops != NULL;
    default:
        return 0;
    }
}

int pkcs11_add_key(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_OBJECT_CLASS cls)
{
    PKCS11_token_private *tpriv = PRIVTOKEN(token);
    const PKCS11_KEY_ops *ops;
    PKCS11_key_private *kpriv;
    PKCS11_KEY key, *grown;
    size_t n = tpriv->nkeys > 0 ? (size_t)tpriv->nkeys : 0;
    int res;

    res = key_ops_of(token, object, &ops);
    if (res <= 0)
        return res;

    memset(&key, 0, sizeof(key));
    kpriv = pkcs11_malloc(sizeof(*kpriv));
    if (kpriv == NULL)
        goto nomem;
    kpriv->token = token;
    kpriv->object = object;
    kpriv->ops = ops;
    key.priv = kpriv;
    key.isPrivate = cls == CKO_PRIVATE_KEY;
    if (pkcs11_getattr_text(token, object, CKA_LABEL, &key.label) != 0
        || pkcs11_getattr_text(token, object, CKA_SUBJECT, &key.subject) != 0
        || pkcs11_getattr_alloc(token, object, CKA_ID, &key.id, &key.idLen) != 0) {
        destroy_key(&key);
        return -1;
    }

    grown = OPENSSL_realloc(tpriv->keys, (n + 1) * sizeof(*grown));
    if (grown == NULL)
        goto nomem;
    tpriv->keys = grown;
    /* Private keys go to the front, so the cache starts with them. */
    if (key.isPrivate && n > 0) {
        memmove(&grown[1], &grown[0], n * sizeof(*grown));
        grown[0] = key;
    } else {
        grown[n] = key;
    }
    tpriv->nkeys = (int)n + 1;
    return 1;

nomem:
    destroy_key(&key);
    PKCS11err(PKCS11_F_PKCS11_ENUM_KEYS, PKCS11_ERR_NO_MEMORY);
    return -1;
}

static int add_key_of_class(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, void *cls)
{
    ERR_set_mark();
    return pkcs11_end_fresh_read(token, object,
                                 pkcs11_add_key(token, object, *(const CK_OBJECT_CLASS *)cls));
}

static int find_keys(PKCS11_TOKEN *token, CK_OBJECT_CLASS cls)
{
    CK_ATTRIBUTE templ = {CKA_CLASS, &cls, sizeof(cls)};

    return pkcs11_search(token, PKCS11_F_PKCS11_ENUM_KEYS, &templ, 1, add_key_of_class, &cls);
}

int pkcs11_load_keys(PKCS11_TOKEN *token)
{
    PKCS11_token_private *tpriv = PRIVTOKEN(token);

    if (tpriv->nkeys >= 0)
        return 0;
    tpriv->nkeys = 0;
    tpriv->nprkeys = 0;
    if (find_keys(token, CKO_PRIVATE_KEY) != 0)
        goto fail;
    tpriv->nprkeys = tpriv->nkeys;
    if (find_keys(token, CKO_PUBLIC_KEY) != 0)
        goto fail;
    return 0;

fail:
    pkcs11_destroy_keys(token);
    return -1;
}

/* ---- lookups ---------------------------------------------------------- */

int PKCS11_enumerate_keys(PKCS11_TOKEN *token, PKCS11_KEY **keys, unsigned int *count)
{
    if (pkcs11_load_keys(token) != 0)
        return -1;
    *keys = PRIVTOKEN(token)->keys;
    *count = (unsigned int)PRIVTOKEN(token)->nprkeys;
    return 0;
}

static int same_id(const unsigned char *a, size_t alen, const unsigned char *b, size_t blen)
{
    return alen == blen && (alen == 0 || memcmp(a, b, alen) == 0);
}

PKCS11_KEY *PKCS11_find_key_by_id(PKCS11_TOKEN *token, const unsigned char *id, int length)
{
    PKCS11_token_private *tpriv;
    PKCS11_KEY *found = NULL;
    int i;

    if (length < 0) {
        PKCS11err(PKCS11_F_PKCS11_FIND_KEY_BY_ID, CKR_ARGUMENTS_BAD);
        return NULL;
    }
    if (pkcs11_load_keys(token) != 0)
        return NULL;
    tpriv = PRIVTOKEN(token);
    for (i = 0; i < tpriv->nprkeys; i++) {
        PKCS11_KEY *key = &tpriv->keys[i];

        if (!same_id(key->id, key->idLen, id, (size_t)length))
            continue;
        if (found != NULL) {
            PKCS11err(PKCS11_F_PKCS11_FIND_KEY_BY_ID, PKCS11_MULTIPLE_KEYS);
            return NULL;
        }
        found = key;
    }
    if (found == NULL)
        PKCS11err(PKCS11_F_PKCS11_FIND_KEY_BY_ID, PKCS11_KEY_NOT_FOUND);
    return found;
}

PKCS11_KEY *PKCS11_find_key(PKCS11_CERT *cert)
{
    PKCS11_TOKEN *token = CERT2TOKEN(cert);
    PKCS11_token_private *tpriv;
    int i;

    if (pkcs11_load_keys(token) != 0)
        return NULL;
    tpriv = PRIVTOKEN(token);
    for (i = 0; i < tpriv->nprkeys; i++)
        if (same_id(tpriv->keys[i].id, tpriv->keys[i].idLen, cert->id, cert->idLen))
            return &tpriv->keys[i];
    PKCS11err(PKCS11_F_PKCS11_GET_KEY, PKCS11_KEY_NOT_FOUND);
    return NULL;
}

EVP_PKEY *PKCS11_get_private_key(PKCS11_KEY *key)
{
    const PKCS11_KEY_ops *ops = PRIVKEY(key)->ops;
    EVP_PKEY *pkey;

    if (key->evpKey != NULL)
        return key->evpKey;
    if (ops->get_private == NULL || ops->get_public == NULL) {
        PKCS11err(PKCS11_F_PKCS11_GET_KEY, PKCS11_NOT_SUPPORTED);
        return NULL;
    }
    pkey = EVP_PKEY_new();
    if (pkey == NULL) {
        PKCS11err(PKCS11_F_PKCS11_GET_KEY, PKCS11_ERR_NO_MEMORY);
        return NULL;
    }
    if (ops->get_private(key, pkey) != 0 || ops->get_public(key, pkey) != 0) {
        EVP_PKEY_free(pkey);
        return NULL;
    }
    key->evpKey = pkey;
    return pkey;
}

EVP_PKEY *PKCS11_get_public_key(PKCS11_KEY *key)
{
    return PKCS11_get_private_key(key);
}

int PKCS11_get_key_type(PKCS11_KEY *key)
{
    return PRIVKEY(key)->ops->type;
}

/* ---- deletion --------------------------------------------------------- */

void pkcs11_remove_key(PKCS11_TOKEN *token, int index)
{
    PKCS11_token_private *tpriv = PRIVTOKEN(token);
    size_t rest = (size_t)(tpriv->nkeys - index - 1);
    const PKCS11_KEY *key = &tpriv->keys[index];
    int i;

    /* A private key's OpenSSL key carries the public point read from its
     * public key: with the public key gone, the private key has none. */
    for (i = 0; !key->isPrivate && i < tpriv->nprkeys; i++)
        if (same_id(tpriv->keys[i].id, tpriv->keys[i].idLen, key->id, key->idLen))
            free_evp_key(&tpriv->keys[i]);
    destroy_key(&tpriv->keys[index]);
    memmove(&tpriv->keys[index], &tpriv->keys[index + 1], rest * sizeof(PKCS11_KEY));
    if (index < tpriv->nprkeys)
        tpriv->nprkeys--;
    tpriv->nkeys--;
    if (tpriv->nkeys == 0) {
        OPENSSL_free(tpriv->keys);
        tpriv->keys = NULL;
    } else {
        /* Shrinking can't lose data: keep the larger block if it fails. */
        PKCS11_KEY *shrunk = OPENSSL_realloc(tpriv->keys,
                                             (size_t)tpriv->nkeys * sizeof(PKCS11_KEY));
        if (shrunk != NULL)
            tpriv->keys = shrunk;
    }
}

/* Destroys a cached key's object and takes its record out.  An object that
 * is already gone (another application deleted it since the cache was
 * brought up to date) counts as deleted. */
static int delete_record(PKCS11_TOKEN *token, int index)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    CK_RV rv;

    if (pkcs11_session_on_demand(slot) != 0) {
        PKCS11err(PKCS11_F_PKCS11_DELETE_KEY, PKCS11_NO_SESSION);
        return -1;
    }
    rv = CRYPTOKI_call(slot, C_DestroyObject(PRIVSLOT(slot)->session,
                                             PRIVKEY(&PRIVTOKEN(token)->keys[index])->object));
    if (rv != CKR_OK && rv != CKR_OBJECT_HANDLE_INVALID) {
        P11err(PKCS11_F_PKCS11_DELETE_KEY, rv);
        return -1;
    }
    pkcs11_remove_key(token, index);
    return 0;
}

/*
 * Deletes the key objects that carry the id: the pair, or the half of it
 * that is left.  The public key goes first: a deletion cut short between
 * the two objects (the process killed, the token pulled) leaves the private
 * key, which is listed, keeps its id from being taken again and is deleted
 * by the next call.  A public key alone (left by the other order, or by
 * another program) is deleted too: nothing lists it, yet it keeps its id
 * from a new pair.  Two public keys with no private key are not told apart
 * and count as no key.
 */
static int delete_pair(PKCS11_TOKEN *token, const unsigned char *keyId, size_t idLen)
{
    PKCS11_token_private *tpriv = PRIVTOKEN(token);
    unsigned char *id = NULL;
    int nprivate = 0, npublic = 0, privIndex = -1, pubIndex = -1, i, res = -1;

    /* The id may be a record's, which the deletion frees. */
    if (idLen > 0 && (id = OPENSSL_memdup(keyId, idLen)) == NULL) {
        PKCS11err(PKCS11_F_PKCS11_DELETE_KEY, PKCS11_ERR_NO_MEMORY);
        return -1;
    }
    for (i = 0; i < tpriv->nkeys; i++) {
        PKCS11_KEY *k = &tpriv->keys[i];

        if (!same_id(k->id, k->idLen, id, idLen))
            continue;
        if (k->isPrivate) {
            nprivate++;
            privIndex = i;
        } else {
            npublic++;
            pubIndex = i;
        }
    }
    if (nprivate > 1 || (nprivate == 1 && npublic > 1)) {
        PKCS11err(PKCS11_F_PKCS11_DELETE_KEY, PKCS11_MULTIPLE_KEYS);
        goto end;
    }
    if (nprivate == 0 && npublic != 1) {
        PKCS11err(PKCS11_F_PKCS11_DELETE_KEY, PKCS11_KEY_NOT_FOUND);
        goto end;
    }
    /* Public keys follow the private ones: removing it moves no private
     * record. */
    if (pubIndex >= 0 && delete_record(token, pubIndex) != 0)
        goto end;
    if (privIndex >= 0 && delete_record(token, privIndex) != 0)
        goto end;
    res = 0;
end:
    OPENSSL_free(id);
    return res;
}

int PKCS11_delete_key(PKCS11_KEY *key)
{
    return delete_pair(KEY2TOKEN(key), key->id, key->idLen);
}

int PKCS11_delete_key_by_id(PKCS11_TOKEN *token, const unsigned char *id, int length)
{
    if (length < 0) {
        PKCS11err(PKCS11_F_PKCS11_DELETE_KEY, CKR_ARGUMENTS_BAD);
        return -1;
    }
    if (pkcs11_load_keys(token) != 0)
        return -1;
    return delete_pair(token, id, (size_t)length);
}

/* ---- attributes ------------------------------------------------------- */

int PKCS11_get_key_attr_value(PKCS11_KEY *key, unsigned long type, void *buffer,
                              unsigned int *length)
{
    size_t size = *length;

    if (pkcs11_getattr_var(KEY2TOKEN(key), PRIVKEY(key)->object, type, buffer, &size) != 0)
        return -1;
    *length = (unsigned int)size;
    return 0;
}

static char *copy_with_nul(const void *value, size_t length)
{
    char *copy = OPENSSL_malloc(length + 1);

    if (copy == NULL)
        return NULL;
    if (length > 0)
        memcpy(copy, value, length);
    copy[length] = '\0';
    return copy;
}

int PKCS11_set_key_attr_value(PKCS11_KEY *key, unsigned long type, const void *value,
                              unsigned int length)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(KEY2TOKEN(key));
    CK_ATTRIBUTE templ;
    char *copy;
    CK_RV rv;

    templ.type = type;
    templ.pValue = (void *)value;
    templ.ulValueLen = length;
    rv = CRYPTOKI_call(slot, C_SetAttributeValue(PRIVSLOT(slot)->session,
                                                 PRIVKEY(key)->object, &templ, 1));
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_SET_ATTRIBUTE, rv);
        return -1;
    }
    if (type != CKA_LABEL && type != CKA_SUBJECT && type != CKA_ID)
        return 0;
    copy = copy_with_nul(value, length);
    if (copy == NULL) {
        PKCS11err(PKCS11_F_PKCS11_SET_ATTRIBUTE, PKCS11_ERR_NO_MEMORY);
        return -1;
    }
    if (type == CKA_LABEL) {
        OPENSSL_free(key->label);
        key->label = copy;
    } else if (type == CKA_SUBJECT) {
        OPENSSL_free(key->subject);
        key->subject = copy;
    } else {
        OPENSSL_free(key->id);
        key->id = (unsigned char *)copy;
        key->idLen = length;
    }
    return 0;
}

int PKCS11_get_GOST_public_key_value(PKCS11_KEY *key, unsigned char *buffer,
                                     unsigned int length)
{
    PKCS11_TOKEN *token = KEY2TOKEN(key);
    PKCS11_token_private *tpriv = PRIVTOKEN(token);
    PKCS11_KEY *pub = NULL;
    CK_KEY_TYPE type;
    size_t need, size = length;
    int i;

    for (i = 0; i < tpriv->nkeys; i++) {
        PKCS11_KEY *k = &tpriv->keys[i];

        if (!k->isPrivate && same_id(k->id, k->idLen, key->id, key->idLen)) {
            pub = k;
            break;
        }
    }
    if (pub == NULL) {
        PKCS11err(PKCS11_F_PKCS11_GET_PUBKEY_VALUE, PKCS11_KEY_NOT_FOUND);
        return 0;
    }
    if (pkcs11_session_on_demand(TOKEN2SLOT(token)) != 0)
        return 0;
    if (pkcs11_getattr(token, PRIVKEY(pub)->object, CKA_KEY_TYPE, &type, sizeof(type)) != 0)
        return 0;
    if (type == CKK_GOSTR3410)
        need = 64;
    else if (type == CKK_ZV_GOSTR3410_512)
        need = 128;
    else {
        PKCS11err(PKCS11_F_PKCS11_GET_PUBKEY_VALUE, PKCS11_NOT_GOST_KEY);
        return 0;
    }
    if (length < need) {
        PKCS11err(PKCS11_F_PKCS11_GET_PUBKEY_VALUE, PKCS11_BUFFER_TOO_SMALL);
        return 0;
    }
    if (pkcs11_getattr_var(token, PRIVKEY(pub)->object, CKA_VALUE, buffer, &size) != 0)
        return 0;
    return 1;
}

int PKCS11_get_key_size(PKCS11_KEY *key)
{
    PKCS11_TOKEN *token = KEY2TOKEN(key);
    CK_OBJECT_HANDLE object = PRIVKEY(key)->object;
    CK_KEY_TYPE type;
    size_t len = 0;

    if (pkcs11_getattr(token, object, CKA_KEY_TYPE, &type, sizeof(type)) != 0)
        return 0;
    if (type == CKK_GOSTR3410)
        return key->isPrivate ? 32 : 64;
    if (pkcs11_getattr_opt_var(token, object, CKA_MODULUS, NULL, &len) != 0)
        return 0;
    return (int)len;
}

int pkcs11_get_sig_size(const zv_ge_key_data *kd)
{
    CK_KEY_TYPE type;
    size_t len = 0;

    if (pkcs11_getattr2(kd, CKA_KEY_TYPE, &type, sizeof(type)) != 0)
        return 0;
    if (type == CKK_GOSTR3410)
        return 64;
    if (type == CKK_ZV_GOSTR3410_512)
        return 128;
    if (pkcs11_getattr2_var(kd, CKA_MODULUS, NULL, &len) != 0)
        return 0;
    return (int)len;
}

/* ---- key-pair generation ------------------------------------------------ */

void pkcs11_set_keygen_attrs(const PKCS11_KEYGEN_ATTR *attr, pkcs11_template *pub,
                             pkcs11_template *priv)
{
    int journal = (attr->flags & KEYGEN_FLAG_JOURNAL) != 0;

    pkcs11_tmpl_ulong(pub, CKA_CLASS, CKO_PUBLIC_KEY);
    pkcs11_tmpl_bool(pub, CKA_TOKEN, 1);
    pkcs11_tmpl_bool(pub, CKA_VERIFY, 1);
    pkcs11_tmpl_bool(pub, CKA_PRIVATE, 0);
    if (attr->label != NULL)
        pkcs11_tmpl_add(pub, CKA_LABEL, attr->label, strlen(attr->label));
    if (attr->subject != NULL)
        pkcs11_tmpl_add(pub, CKA_SUBJECT, attr->subject, strlen(attr->subject));
    if (attr->id != NULL && attr->idLen > 0)
        pkcs11_tmpl_add(pub, CKA_ID, attr->id, attr->idLen);
    pkcs11_tmpl_bool(pub, KEY_ATTR_JOURNAL, journal);

    pkcs11_tmpl_ulong(priv, CKA_CLASS, CKO_PRIVATE_KEY);
    pkcs11_tmpl_bool(priv, CKA_TOKEN, 1);
    pkcs11_tmpl_bool(priv, CKA_SIGN, 1);
    pkcs11_tmpl_bool(priv, CKA_PRIVATE, 1);
    pkcs11_tmpl_bool(priv, KEY_ATTR_NEED_PIN, (attr->flags & KEYGEN_FLAG_NEED_PIN) != 0);
    {
        /* The token takes the flag's own bit value here, not 1. */
        CK_BYTE confirm = (attr->flags & KEYGEN_FLAG_NEED_CONFIRM) ? 2 : 0;

        pkcs11_tmpl_add(priv, KEY_ATTR_NEED_CONFIRM, &confirm, sizeof(confirm));
    }
    if (attr->label != NULL)
        pkcs11_tmpl_add(priv, CKA_LABEL, attr->label, strlen(attr->label));
    if (attr->subject != NULL)
        pkcs11_tmpl_add(priv, CKA_SUBJECT, attr->subject, strlen(attr->subject));
    if (attr->id != NULL && attr->idLen > 0)
        pkcs11_tmpl_add(priv, CKA_ID, attr->id, attr->idLen);
    pkcs11_tmpl_bool(priv, KEY_ATTR_JOURNAL, journal);
}

/*
 * Takes back a pair that was generated but cannot be kept (it could not be
 * read into the cache, or a key made before it carries its id), so that a
 * failed call leaves no pair behind.  Best effort, in the order of a
 * deletion: the private key only once the public one is gone.  A cache that
 * took part of the pair in is dropped and read afresh.
 */
static void discard_new_pair(PKCS11_TOKEN *token, CK_OBJECT_HANDLE hpub,
                             CK_OBJECT_HANDLE hpriv, int cached)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    CK_SESSION_HANDLE session = PRIVSLOT(slot)->session;

    if (cached)
        pkcs11_destroy_keys(token);
    if (CRYPTOKI_call(slot, C_DestroyObject(session, hpub)) == CKR_OK)
        (void)CRYPTOKI_call(slot, C_DestroyObject(session, hpriv));
}

/*
 * The key objects of either class on the token, searched afresh, that carry
 * the id and that the token made before `mine`; -1 on failure.
 */
static int earlier_keys_with_id(PKCS11_TOKEN *token, const unsigned char *id, size_t idLen,
                                CK_OBJECT_HANDLE mine)
{
    const CK_OBJECT_CLASS classes[2] = {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY};
    int total = 0, i;

    for (i = 0; i < 2; i++) {
        CK_OBJECT_CLASS cls = classes[i];
        CK_ATTRIBUTE templ[2] = {
            {CKA_CLASS, &cls, sizeof(cls)},
            {CKA_ID, (void *)id, (CK_ULONG)idLen},
        };
        int n = pkcs11_count_earlier(token, PKCS11_F_PKCS11_GENERATE_KEY, templ, 2, mine);

        if (n < 0)
            return -1;
        total += n;
    }
    return total;
}

/*
 * Runs the generation (freeing both templates) and puts the new pair into
 * the cache, which was read first so that it stays complete.
 *
 * Another application may give the id to a key between the caller's check
 * and the generation; two applications may even generate with one id at the
 * same moment.  So the token is asked again afterwards, and every writer
 * applies the same rule: the pair stays only when no key with the id was
 * made before it.  The first pair stays whatever the interleaving, each
 * later one is taken back, and nothing that was there before is touched.
 */
static int generate_pair(PKCS11_TOKEN *token, const PKCS11_KEYGEN_ATTR *attr,
                         CK_MECHANISM_TYPE mechType, pkcs11_template *pub,
                         pkcs11_template *priv)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    CK_MECHANISM mech = {mechType, NULL, 0};
    CK_OBJECT_HANDLE hpub, hpriv;
    int added, failed = pub->failed || priv->failed;
    CK_RV rv = CKR_OK;

    if (!failed)
        rv = CRYPTOKI_call(slot, C_GenerateKeyPair(PRIVSLOT(slot)->session, &mech,
                                                   pub->attrs, pub->n, priv->attrs,
                                                   priv->n, &hpub, &hpriv));
    pkcs11_tmpl_free(pub);
    pkcs11_tmpl_free(priv);
    if (failed) {
        PKCS11err(PKCS11_F_PKCS11_GENERATE_KEY, PKCS11_ERR_NO_MEMORY);
        return -1;
    }
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_GENERATE_KEY, rv);
        return -1;
    }
    if (attr->id != NULL && attr->idLen > 0) {
        int earlier = earlier_keys_with_id(token, attr->id, attr->idLen,
                                           hpub < hpriv ? hpub : hpriv);

        if (earlier != 0) {
            discard_new_pair(token, hpub, hpriv, 0);
            if (earlier > 0)
                PKCS11err(PKCS11_F_PKCS11_GENERATE_KEY, PKCS11_MULTIPLE_KEYS);
            return -1;
        }
    }
    added = pkcs11_add_key(token, hpriv, CKO_PRIVATE_KEY);
    if (added > 0) {
        PRIVTOKEN(token)->nprkeys++;
        added = pkcs11_add_key(token, hpub, CKO_PUBLIC_KEY);
    }
    if (added <= 0) {
        /* A pair the cache does not take (its hash parameters are none the
         * library knows) could not be used either. */
        if (added == 0)
            PKCS11err(PKCS11_F_PKCS11_GENERATE_KEY, PKCS11_NOT_SUPPORTED);
        discard_new_pair(token, hpub, hpriv, 1);
        return -1;
    }
    return 0;
}

/* Whether a cached key object of either class carries the id. */
static int id_in_use(PKCS11_TOKEN *token, const unsigned char *id, size_t idLen)
{
    PKCS11_token_private *tpriv = PRIVTOKEN(token);
    int i;

    for (i = 0; i < tpriv->nkeys; i++)
        if (same_id(tpriv->keys[i].id, tpriv->keys[i].idLen, id, idLen))
            return 1;
    return 0;
}

/* Opens the session, reads the cache and starts both templates with the
 * attributes common to every key type.  An id that a key object already
 * carries is refused, a lone public key's too: the new private key would be
 * matched with that older public key.  The cache answers for the token as
 * its last refresh found it (PKCS11_refresh_caches); what another
 * application did since is caught after the generation. */
static int prepare_generation(PKCS11_TOKEN *token, const PKCS11_KEYGEN_ATTR *attr,
                              pkcs11_template *pub, pkcs11_template *priv)
{
    if (pkcs11_session_on_demand(TOKEN2SLOT(token)) != 0 || pkcs11_load_keys(token) != 0)
        return -1;
    if (attr->id != NULL && attr->idLen > 0 && id_in_use(token, attr->id, attr->idLen)) {
        PKCS11err(PKCS11_F_PKCS11_GENERATE_KEY, PKCS11_MULTIPLE_KEYS);
        return -1;
    }
    memset(pub, 0, sizeof(*pub));
    memset(priv, 0, sizeof(*priv));
    pkcs11_set_keygen_attrs(attr, pub, priv);
    return 0;
}

int PKCS11_generate_GOST_key(PKCS11_TOKEN *token, const PKCS11_KEYGEN_ATTR *attr)
{
    pkcs11_template pub, priv;
    CK_MECHANISM_TYPE mech;

    if (attr->keyType == CKK_GOSTR3410)
        mech = CKM_GOSTR3410_KEY_PAIR_GEN;
    else if (attr->keyType == CKK_ZV_GOSTR3410_512)
        mech = CKM_ZV_GOSTR3410_512_KEY_PAIR_GEN;
    else {
        PKCS11err(PKCS11_F_PKCS11_GENERATE_KEY, PKCS11_NOT_SUPPORTED);
        return -1;
    }
    if (prepare_generation(token, attr, &pub, &priv) != 0)
        return -1;
    pkcs11_tmpl_ulong(&pub, CKA_KEY_TYPE, attr->keyType);
    pkcs11_tmpl_add(&pub, CKA_GOSTR3410_PARAMS, attr->paramset, attr->paramsetLen);
    if (attr->hashParams != NULL)
        pkcs11_tmpl_add(&pub, CKA_GOSTR3411_PARAMS, attr->hashParams, attr->hashParamsLen);
    pkcs11_tmpl_ulong(&priv, CKA_KEY_TYPE, attr->keyType);
    pkcs11_tmpl_add(&priv, CKA_GOSTR3410_PARAMS, attr->paramset, attr->paramsetLen);
    if (attr->hashParams != NULL)
        pkcs11_tmpl_add(&priv, CKA_GOSTR3411_PARAMS, attr->hashParams, attr->hashParamsLen);
    /* Keys that need confirmation or a journal entry must not be usable
     * for key agreement, which would bypass both. */
    pkcs11_tmpl_bool(&priv, CKA_DERIVE,
                     !(attr->flags & (KEYGEN_FLAG_NEED_CONFIRM | KEYGEN_FLAG_JOURNAL)));

    return generate_pair(token, attr, mech, &pub, &priv);
}

int PKCS11_generate_RSA_key(PKCS11_TOKEN *token, unsigned int bits,
                            const PKCS11_KEYGEN_ATTR *attr)
{
    pkcs11_template pub, priv;

    if (prepare_generation(token, attr, &pub, &priv) != 0)
        return -1;
    pkcs11_tmpl_ulong(&pub, CKA_KEY_TYPE, CKK_RSA);
    pkcs11_tmpl_bool(&pub, CKA_ENCRYPT, 1);
    pkcs11_tmpl_ulong(&pub, CKA_MODULUS_BITS, bits);
    pkcs11_tmpl_ulong(&priv, CKA_KEY_TYPE, CKK_RSA);
    pkcs11_tmpl_bool(&priv, CKA_DECRYPT, 1);

    return generate_pair(token, attr, CKM_RSA_PKCS_KEY_PAIR_GEN, &pub, &priv);
}
