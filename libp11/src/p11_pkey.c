/*
 * Token GOST keys as OpenSSL keys: an EC key of the engine's key type on the
 * key's GOST R 34.10 curve, with the token's public point and the token key
 * data that lets the engine sign and decrypt on the token.
 */
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "gost_lcl.h"
#include "libp11-int.h"
#include "p11_pkey.h"
#include "p11_session.h"

#define PARAMS_MAX    100
#define PUBLIC_MAX    128

/* The GOST R 34.10 parameter sets a token key may name, with the DER
 * encodings of their OIDs (RFC 4357 section 10.2, RFC 7836 appendix A). */
static const struct {
    int nid;
    unsigned char der[11];
    size_t len;
} paramsets[] = {
    /* 1.2.643.2.2.35.0 */
    {NID_id_GostR3410_2001_TestParamSet,
     {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x00}, 9},
    /* 1.2.643.2.2.35.1 */
    {NID_id_GostR3410_2001_CryptoPro_A_ParamSet,
     {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}, 9},
    /* 1.2.643.2.2.35.2 */
    {NID_id_GostR3410_2001_CryptoPro_B_ParamSet,
     {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}, 9},
    /* 1.2.643.2.2.35.3 */
    {NID_id_GostR3410_2001_CryptoPro_C_ParamSet,
     {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}, 9},
    /* 1.2.643.2.2.36.0 (the curve of A) */
    {NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet,
     {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}, 9},
    /* 1.2.643.2.2.36.1 (the curve of C) */
    {NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet,
     {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01}, 9},
    /* 1.2.643.7.1.2.1.2.1 */
    {NID_id_tc26_gost_3410_2012_512_paramSetA,
     {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01}, 11},
    /* 1.2.643.7.1.2.1.2.2 */
    {NID_id_tc26_gost_3410_2012_512_paramSetB,
     {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02}, 11},
};

/* ---- token key data ------------------------------------------------ */

/* The slot's wrapper of its current session, made or replaced when
 * needed; NULL when it cannot be made. */
static zv_ge_p11_session *slot_wrapper(PKCS11_SLOT *slot)
{
    PKCS11_slot_private *spriv = PRIVSLOT(slot);
    zv_ge_p11_session *w = spriv->wrapper;

    if (w != NULL && w->functions == SLOT2FUNCS(slot) && w->session == spriv->session)
        return w;
    w = zv_ge_p11_session_wrap(SLOT2FUNCS(slot), SLOT2EXT(slot), spriv->session);
    if (w == NULL)
        return NULL;
    zv_ge_p11_session_release(spriv->wrapper);
    spriv->wrapper = w;
    return w;
}

zv_ge_key_data *get_zv_ge_key_data(PKCS11_KEY *key)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(KEY2TOKEN(key));
    zv_ge_p11_session *wrapper = slot_wrapper(slot);
    zv_ge_key_data *kd = wrapper != NULL ? OPENSSL_zalloc(sizeof(*kd)) : NULL;

    if (kd == NULL || !zv_ge_p11_session_up_ref(wrapper)) {
        OPENSSL_free(kd);
        PKCS11err(PKCS11_F_PKCS11_GET_KEY, PKCS11_ERR_NO_MEMORY);
        return NULL;
    }
    kd->session = wrapper;
    kd->object = PRIVKEY(key)->object;
    kd->reserved = 0;
    return kd;
}

BIGNUM *getbnfrombuf(const unsigned char *buf, size_t len)
{
    while (len > 0 && *buf == 0) {
        buf++;
        len--;
    }
    return BN_bin2bn(buf, (int)len, NULL);
}

/* ---- GOST keys ----------------------------------------------------- */

/* The cached public key with the private key's id, or NULL. */
static PKCS11_KEY *matching_public_key(PKCS11_KEY *key)
{
    PKCS11_token_private *tpriv = PRIVTOKEN(KEY2TOKEN(key));
    int i;

    for (i = tpriv->nprkeys; i < tpriv->nkeys; i++) {
        PKCS11_KEY *pub = &tpriv->keys[i];

        if (pub->idLen == key->idLen
            && (key->idLen == 0 || memcmp(pub->id, key->id, key->idLen) == 0))
            return pub;
    }
    return NULL;
}

/* The parameter set named by the key's CKA_GOSTR3410_PARAMS, or NID_undef
 * with one entry queued. */
static int key_paramset(PKCS11_KEY *key)
{
    unsigned char params[PARAMS_MAX];
    size_t len = sizeof(params);
    size_t i;

    if (pkcs11_getattr_var(KEY2TOKEN(key), PRIVKEY(key)->object, CKA_GOSTR3410_PARAMS,
                           params, &len) != 0)
        return NID_undef;
    for (i = 0; i < sizeof(paramsets) / sizeof(paramsets[0]); i++)
        if (len == paramsets[i].len && memcmp(params, paramsets[i].der, len) == 0)
            return paramsets[i].nid;
    PKCS11err(PKCS11_F_PKCS11_GET_KEY, PKCS11_NOT_SUPPORTED);
    return NID_undef;
}

/*
 * Sets the public point from the token's value: x then y, each stored in
 * little-endian order.  Reversing all bytes gives y then x big-endian.
 */
static int set_public_point(EC_KEY *ec, unsigned char *value, size_t len)
{
    BIGNUM *x = NULL, *y = NULL;
    size_t half = len / 2, i;
    int ok = 0;

    if (len == 0 || len % 2 != 0)
        return 0;
    for (i = 0; i < half; i++) {
        unsigned char t = value[i];

        value[i] = value[len - 1 - i];
        value[len - 1 - i] = t;
    }
    x = getbnfrombuf(value + half, half);
    y = getbnfrombuf(value, half);
    if (x != NULL && y != NULL)
        ok = EC_KEY_set_public_key_affine_coordinates(ec, x, y);
    BN_free(x);
    BN_free(y);
    return ok;
}

int pkcs11_get_gost3410_private(PKCS11_KEY *key, EVP_PKEY *pkey, int type)
{
    PKCS11_TOKEN *token = KEY2TOKEN(key);
    unsigned char value[PUBLIC_MAX];
    size_t valueLen = sizeof(value);
    zv_ge_key_data *kd = NULL;
    PKCS11_KEY *pub;
    EC_KEY *ec = NULL;
    int nid;

    if (pkcs11_session_on_demand(TOKEN2SLOT(token)) != 0)
        return -1;
    if (type != NID_id_GostR3410_2001 && type != NID_id_GostR3410_2012_256
            && type != NID_id_GostR3410_2012_512) {
        PKCS11err(PKCS11_F_PKCS11_GET_KEY, PKCS11_NOT_SUPPORTED);
        return -1;
    }
    /* The public point is the public key object's: without it (another
     * application deleted it, or a deletion of the pair is cut short or
     * under way) the key has no public key. */
    pub = matching_public_key(key);
    if (pub == NULL) {
        PKCS11err(PKCS11_F_PKCS11_GET_KEY, PKCS11_KEY_NOT_FOUND);
        return -1;
    }
    if (pkcs11_getattr_var(token, PRIVKEY(pub)->object, CKA_VALUE, value, &valueLen) != 0)
        return -1;
    nid = key_paramset(key);
    if (nid == NID_undef)
        return -1;

    /* OpenSSL's own entries give way to the library's one. */
    ERR_set_mark();
    ec = EC_KEY_new();
    if (ec == NULL || !fill_GOST_EC_params(ec, nid)) {
        ERR_pop_to_mark();
        PKCS11err(PKCS11_F_PKCS11_GET_KEY, PKCS11_ERR_NO_MEMORY);
        goto fail;
    }
    if (!set_public_point(ec, value, valueLen)) {
        ERR_pop_to_mark();
        PKCS11err(PKCS11_F_PKCS11_GET_KEY, CKR_ATTRIBUTE_VALUE_INVALID);
        goto fail;
    }
    ERR_clear_last_mark();
    kd = get_zv_ge_key_data(key);
    if (kd == NULL)
        goto fail;
    if (!EC_KEY_set_ex_data(ec, ZV_GE_KEY_DATA_INDEX, kd)
            || !EVP_PKEY_assign(pkey, type, ec)) {
        EC_KEY_set_ex_data(ec, ZV_GE_KEY_DATA_INDEX, NULL);
        PKCS11err(PKCS11_F_PKCS11_GET_KEY, PKCS11_ERR_NO_MEMORY);
        goto fail;
    }
    return 0;

fail:
    zv_ge_key_data_free(kd);
    EC_KEY_free(ec);
    return -1;
}

int pkcs11_get_gost3410_2001_private(PKCS11_KEY *key, EVP_PKEY *pkey)
{
    return pkcs11_get_gost3410_private(key, pkey, NID_id_GostR3410_2001);
}

int pkcs11_get_gost3410_2012_256_private(PKCS11_KEY *key, EVP_PKEY *pkey)
{
    return pkcs11_get_gost3410_private(key, pkey, NID_id_GostR3410_2012_256);
}

int pkcs11_get_gost3410_2012_512_private(PKCS11_KEY *key, EVP_PKEY *pkey)
{
    return pkcs11_get_gost3410_private(key, pkey, NID_id_GostR3410_2012_512);
}

/* The private-part builders already set the public point. */
int pkcs11_get_gost3410_2001_public(PKCS11_KEY *key, EVP_PKEY *pkey)
{
    (void)key;
    (void)pkey;
    return 0;
}

int pkcs11_get_gost3410_2012_256_public(PKCS11_KEY *key, EVP_PKEY *pkey)
{
    return pkcs11_get_gost3410_2001_public(key, pkey);
}

int pkcs11_get_gost3410_2012_512_public(PKCS11_KEY *key, EVP_PKEY *pkey)
{
    return pkcs11_get_gost3410_2001_public(key, pkey);
}
