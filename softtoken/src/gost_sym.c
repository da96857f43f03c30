/*
 * GOST 28147-89 secret keys on the token (generated, derived by key
 * agreement, unwrapped), encryption in CFB mode with CryptoPro key meshing,
 * and the GOST R 34.11 digests.
 *
 * Key agreement gives the VKO value itself with derivation function
 * CKD_NULL; with the vendor's function 0xD4321025 the value is then
 * diversified with the UKM (the CryptoPro KEK diversification), and
 * CKM_GOST28147_KEY_WRAP unwraps with the GOST 28147-89 key wrap (ECB of
 * the 32-byte key, 4-byte MAC with the UKM as IV).  The two together are the
 * CryptoPro key unwrap of a GOST key transport.
 */
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "gost_cipher.h"
#include "gost_hash_any.h"
#include "gost_keywrap.h"
#include "st_internal.h"

#define KEY_LEN 32

/* The cipher parameter set of a GOST 28147-89 parameter attribute (DER
 * OID); CryptoPro-A when there is none.  NULL for an unknown set. */
static const gost_cipher_list_entry *paramset_of(const unsigned char *der, CK_ULONG len)
{
    int nid = der == NULL || len == 0 ? NID_id_Gost28147_89_CryptoPro_A_ParamSet
                                      : st_oid_nid(der, len);

    for (const gost_cipher_list_entry *row = gost_cipher_list; row->table != NULL; row++)
        if (nid != NID_undef && row->nid == nid)
            return row;
    return NULL;
}

/* A GOST 28147-89 secret key's parameter set and value. */
static CK_RV secret_of(const st_object *key, const gost_cipher_list_entry **set,
                       const unsigned char **value)
{
    const st_attr *params = st_attr_find(key, CKA_GOST28147_PARAMS);
    const st_attr *v = st_attr_find(key, CKA_VALUE);

    if (st_attr_ulong(key, CKA_CLASS, ST_NONE) != CKO_SECRET_KEY ||
        st_attr_ulong(key, CKA_KEY_TYPE, ST_NONE) != CKK_GOST28147)
        return CKR_KEY_TYPE_INCONSISTENT;
    if (v == NULL || v->len != KEY_LEN)
        return CKR_KEY_SIZE_RANGE;
    *set = paramset_of(params != NULL ? params->value : NULL, params != NULL ? params->len : 0);
    if (*set == NULL)
        return CKR_KEY_HANDLE_INVALID;
    *value = v->value;
    return CKR_OK;
}

/* ---- new secret keys --------------------------------------------------- */

enum { NEW_GENERATED, NEW_DERIVED, NEW_UNWRAPPED };

/* Makes a GOST 28147-89 key object of the template and value.  Derived and
 * unwrapped keys are not extractable unless the template says so; derived
 * keys may unwrap unless it says otherwise. */
static CK_RV new_secret_locked(st_session *s, st_token *tok, CK_ATTRIBUTE_PTR tmpl,
                               CK_ULONG n, int how, CK_MECHANISM_TYPE mech,
                               const unsigned char *value, CK_OBJECT_HANDLE_PTR out)
{
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE kt = CKK_GOST28147;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE, local = how == NEW_GENERATED ? CK_TRUE : CK_FALSE;
    const st_attr *params;
    st_object obj;
    CK_RV rv;

    if (out == NULL || (tmpl == NULL && n != 0))
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < n; i++) {
        CK_ULONG v;
        if (tmpl[i].type != CKA_CLASS && tmpl[i].type != CKA_KEY_TYPE)
            continue;
        if (tmpl[i].pValue == NULL || tmpl[i].ulValueLen != sizeof(v))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        memcpy(&v, tmpl[i].pValue, sizeof(v));
        if (v != (tmpl[i].type == CKA_CLASS ? cls : kt))
            return CKR_TEMPLATE_INCONSISTENT;
    }
    if ((rv = st_template_check(cls, kt, tmpl, n, 1)) != CKR_OK)
        return rv;
    memset(&obj, 0, sizeof(obj));
    rv = st_attr_put(&obj, CKA_CLASS, &cls, sizeof(cls));
    if (rv == CKR_OK)
        rv = st_attr_put(&obj, CKA_KEY_TYPE, &kt, sizeof(kt));
    if (rv == CKR_OK && how != NEW_GENERATED)
        rv = st_attr_put(&obj, CKA_EXTRACTABLE, &no, 1);
    if (rv == CKR_OK && how == NEW_DERIVED)
        rv = st_attr_put(&obj, CKA_UNWRAP, &yes, 1);
    if (rv == CKR_OK)
        rv = st_object_fill(&obj, tmpl, n, 1);
    if (rv == CKR_OK)
        rv = st_attr_put(&obj, CKA_LOCAL, &local, 1);
    if (rv == CKR_OK && how == NEW_GENERATED)
        rv = st_attr_put(&obj, CKA_KEY_GEN_MECHANISM, &mech, sizeof(mech));
    if (rv == CKR_OK)
        rv = st_attr_put(&obj, CKA_VALUE, value, KEY_LEN);
    if (rv == CKR_OK && (params = st_attr_find(&obj, CKA_GOST28147_PARAMS)) != NULL &&
        paramset_of(params->value, params->len) == NULL)
        rv = CKR_ATTRIBUTE_VALUE_INVALID;
    if (rv != CKR_OK) {
        st_object_free(&obj);
        return rv;
    }
    return st_object_store_locked(s, tok, &obj, out);
}

CK_RV st_generate_key_locked(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech,
                             CK_ATTRIBUTE_PTR tmpl, CK_ULONG n, CK_OBJECT_HANDLE_PTR out)
{
    st_session *s;
    st_token *tok;
    unsigned char key[KEY_LEN];
    CK_RV rv = st_session_get_locked(h, &s, &tok);

    if (rv != CKR_OK)
        return rv;
    if (mech == NULL)
        return CKR_ARGUMENTS_BAD;
    if (mech->mechanism != CKM_GOST28147_KEY_GEN)
        return CKR_MECHANISM_INVALID;
    if (mech->pParameter != NULL || mech->ulParameterLen != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    if (RAND_priv_bytes(key, sizeof(key)) != 1)
        return CKR_DEVICE_ERROR;
    rv = new_secret_locked(s, tok, tmpl, n, NEW_GENERATED, mech->mechanism, key, out);
    OPENSSL_cleanse(key, sizeof(key));
    return rv;
}

/* The session's token, with its user logged in, and a key object; ok is
 * whether the caller's other arguments are usable. */
static CK_RV user_key_locked(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE kh, int ok, st_session **s,
                             st_token **tok, st_object **key)
{
    CK_RV rv = st_session_get_locked(h, s, tok);
    if (rv != CKR_OK)
        return rv;
    if (!ok)
        return CKR_ARGUMENTS_BAD;
    if (st_object_lookup_locked(*s, *tok, kh, key) != CKR_OK)
        return CKR_KEY_HANDLE_INVALID;
    return (*tok)->login == ST_LOGIN_USER ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
}

CK_RV st_derive_key_locked(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE base,
                           CK_ATTRIBUTE_PTR tmpl, CK_ULONG n, CK_OBJECT_HANDLE_PTR out)
{
    st_session *s;
    st_token *tok;
    st_object *key;
    unsigned char kek[KEY_LEN];
    const unsigned char *ukm = NULL;
    CK_ULONG kdf = CKD_NULL;
    CK_RV rv;

    if ((rv = user_key_locked(h, base, mech != NULL && out != NULL, &s, &tok, &key)) != CKR_OK)
        return rv;
    if (mech->mechanism != CKM_GOSTR3410_DERIVE &&
        mech->mechanism != CKM_ZV_GOSTR3410_2012_DERIVE)
        return CKR_MECHANISM_INVALID;
    if ((rv = st_gost_vko(mech, key, kek, &ukm, &kdf)) != CKR_OK)
        return rv;
    if (kdf == CKD_ZV_KDF_2012_256) {
        /* the KEK is diversified with the parameter set the new key names */
        const CK_ATTRIBUTE *params = NULL;
        const gost_cipher_list_entry *set;
        gost89_state c;
        unsigned char div[KEY_LEN];
        for (CK_ULONG i = 0; tmpl != NULL && i < n; i++)
            if (tmpl[i].type == CKA_GOST28147_PARAMS)
                params = &tmpl[i];
        set = paramset_of(params != NULL ? params->pValue : NULL,
                          params != NULL ? params->ulValueLen : 0);
        if (set == NULL) {
            OPENSSL_cleanse(kek, sizeof(kek));
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        gost_init(&c, set->table);
        keyDiversifyCryptoPro(&c, kek, ukm, div);
        gost_destroy(&c);
        memcpy(kek, div, sizeof(kek));
        OPENSSL_cleanse(div, sizeof(div));
    }
    rv = new_secret_locked(s, tok, tmpl, n, NEW_DERIVED, ST_NONE, kek, out);
    OPENSSL_cleanse(kek, sizeof(kek));
    return rv;
}

CK_RV st_unwrap_key_locked(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE kh,
                           const unsigned char *wrapped, CK_ULONG len, CK_ATTRIBUTE_PTR tmpl,
                           CK_ULONG n, CK_OBJECT_HANDLE_PTR out)
{
    st_session *s;
    st_token *tok;
    st_object *key;
    const gost_cipher_list_entry *set;
    const unsigned char *kek;
    unsigned char cek[KEY_LEN];
    gost89_state c;
    int authentic;
    CK_RV rv;

    if ((rv = user_key_locked(h, kh, mech != NULL && out != NULL && (wrapped != NULL || len == 0),
                              &s, &tok, &key)) != CKR_OK)
        return rv;
    if (mech->mechanism != CKM_GOST28147_KEY_WRAP)
        return CKR_MECHANISM_INVALID;
    if (mech->pParameter == NULL || mech->ulParameterLen != 8)
        return CKR_MECHANISM_PARAM_INVALID;
    if ((rv = secret_of(key, &set, &kek)) != CKR_OK)
        return rv == CKR_KEY_TYPE_INCONSISTENT ? CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT
                                               : CKR_UNWRAPPING_KEY_HANDLE_INVALID;
    if (!st_attr_bool(key, CKA_UNWRAP, 0))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (len != KEY_LEN + 4)
        return CKR_WRAPPED_KEY_LEN_RANGE;
    gost_init(&c, set->table);
    gost_key(&c, kek);
    authentic = keyUnwrapCheckMac(&c, mech->pParameter, wrapped, wrapped + KEY_LEN, cek);
    gost_destroy(&c);
    if (!authentic)
        rv = CKR_WRAPPED_KEY_INVALID;
    else
        rv = new_secret_locked(s, tok, tmpl, n, NEW_UNWRAPPED, ST_NONE, cek, out);
    OPENSSL_cleanse(cek, sizeof(cek));
    return rv;
}

/* ---- encryption -------------------------------------------------------- */

/* CFB state: the cipher with its key and meshing count, the feedback
 * block, the gamma of the current block and how much of it is used. */
typedef struct st_cfb {
    gost_cipher_state c;
    unsigned char iv[8], gamma[8];
    int num;
    int encrypt;
} st_cfb;

static void cfb_free(void *p)
{
    if (p != NULL)
        OPENSSL_clear_free(p, sizeof(st_cfb));
}

CK_RV st_cfb_start(const CK_MECHANISM *mech, const st_object *key, int kind, void **ctx,
                   void (**ctx_free)(void *))
{
    const gost_cipher_list_entry *set;
    const unsigned char *value;
    st_cfb *k;
    CK_RV rv = secret_of(key, &set, &value);

    if (rv != CKR_OK)
        return rv;
    if ((k = OPENSSL_zalloc(sizeof(*k))) == NULL)
        return CKR_HOST_MEMORY;
    gost_init(&k->c.cipher, set->table);
    gost_key(&k->c.cipher, value);
    k->c.param_nid = set->nid;
    k->c.meshing = set->meshing;
    memcpy(k->iv, mech->pParameter, sizeof(k->iv));
    k->encrypt = kind != ST_OP_DECRYPT;
    *ctx = k;
    *ctx_free = cfb_free;
    return CKR_OK;
}

/* One step of the session's cipher: the whole input goes out at once (a
 * stream mode), so the output is as long as the input.  *done tells whether
 * the step used the data (not a length query or a short buffer). */
CK_RV st_cfb_step(void *ctx, const unsigned char *in, CK_ULONG in_len, unsigned char *out,
                  CK_ULONG_PTR out_len, int *done)
{
    st_cfb *k = ctx;

    *done = 0;
    if ((in == NULL && in_len != 0) || out_len == NULL)
        return CKR_ARGUMENTS_BAD;
    if (out == NULL) {
        *out_len = in_len;
        return CKR_OK;
    }
    if (*out_len < in_len) {
        *out_len = in_len;
        return CKR_BUFFER_TOO_SMALL;
    }
    gost_cfb_crypt(&k->c, k->encrypt, k->iv, k->gamma, &k->num, in, out, in_len);
    *out_len = in_len;
    *done = 1;
    return CKR_OK;
}

/* ---- digests ----------------------------------------------------------- */

static void md_free(void *p)
{
    OPENSSL_clear_free(p, sizeof(gost_hash_ctx));
}

/* The digest of a mechanism: without parameter, or with the DER OID of its
 * hash's parameters. */
CK_RV st_digest_start(const CK_MECHANISM *mech, void **ctx, void (**ctx_free)(void *))
{
    static const unsigned char oid94[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
    static const unsigned char oid256[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07,
                                           0x01, 0x01, 0x02, 0x02};
    static const unsigned char oid512[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07,
                                           0x01, 0x01, 0x02, 0x03};
    const unsigned char *oid;
    size_t oid_len;
    gost_hash_ctx *c;
    int nid;

    switch (mech->mechanism) {
    case CKM_GOSTR3411:
        oid = oid94, oid_len = sizeof(oid94), nid = NID_id_GostR3411_94;
        break;
    case CKM_ZV_GOSTR3411_2012_256:
        oid = oid256, oid_len = sizeof(oid256), nid = NID_id_GostR3411_2012_256;
        break;
    case CKM_ZV_GOSTR3411_2012_512:
        oid = oid512, oid_len = sizeof(oid512), nid = NID_id_GostR3411_2012_512;
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    if ((mech->pParameter == NULL) != (mech->ulParameterLen == 0) ||
        (mech->pParameter != NULL &&
         (mech->ulParameterLen != oid_len || memcmp(mech->pParameter, oid, oid_len) != 0)))
        return CKR_MECHANISM_PARAM_INVALID;
    c = OPENSSL_malloc(sizeof(*c));
    if (c == NULL)
        return CKR_HOST_MEMORY;
    if (!gost_hash_init(c, nid)) {
        md_free(c);
        return CKR_FUNCTION_FAILED;
    }
    *ctx = c;
    *ctx_free = md_free;
    return CKR_OK;
}

CK_RV st_digest_update(void *ctx, const unsigned char *in, CK_ULONG len)
{
    if (in == NULL && len != 0)
        return CKR_ARGUMENTS_BAD;
    gost_hash_update(ctx, in, len);
    return CKR_OK;
}

/* Finishes the digest into out; a length query or a short buffer leaves it
 * running (*done 0). */
CK_RV st_digest_final(void *ctx, unsigned char *out, CK_ULONG_PTR out_len, int *done)
{
    CK_ULONG size = (CK_ULONG)gost_hash_size(ctx);

    *done = 0;
    if (out_len == NULL)
        return CKR_ARGUMENTS_BAD;
    if (out == NULL || *out_len < size) {
        CK_RV rv = out == NULL ? CKR_OK : CKR_BUFFER_TOO_SMALL;
        *out_len = size;
        return rv;
    }
    gost_hash_final(ctx, out);
    *done = 1;
    *out_len = size;
    return CKR_OK;
}
