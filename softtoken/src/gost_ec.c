/*
 * GOST R 34.10 on the token: key pairs, signatures and key agreement (VKO),
 * computed with the project's GOST library over OpenSSL's EC arithmetic.
 *
 * Key objects hold their values as the token keeps them: the public key's
 * CKA_VALUE is x then y, each little-endian in L bytes (L = 32 for the
 * 256-bit curves, 64 for the 512-bit ones); the private key's CKA_VALUE is
 * the scalar d, little-endian in L bytes.  The curve is named by the DER OID
 * in CKA_GOSTR3410_PARAMS.  Signatures are s then r, each big-endian in L
 * bytes, of the hash read as a little-endian number.
 *
 * OpenSSL's error queue belongs to the module's caller: every use here
 * leaves it as it found it.
 */
#include <string.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "gost_hash_any.h"
#include "gost_lcl.h"
#include "st_internal.h"

/* DER of the hash parameter set a GOST R 34.10-2001 key gets by default. */
static const unsigned char hash94_params[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};

/* The curve row of a parameter-set OID (DER), for a key type; NULL when the
 * token does not know the set or the set does not fit the key type. */
int st_oid_nid(const unsigned char *der, CK_ULONG len)
{
    const unsigned char *p = der;
    ASN1_OBJECT *obj;
    int nid;

    if (der == NULL || len == 0 || len > 64)
        return NID_undef;
    ERR_set_mark();
    obj = d2i_ASN1_OBJECT(NULL, &p, (long)len);
    nid = obj != NULL && p == der + len ? OBJ_obj2nid(obj) : NID_undef;
    ASN1_OBJECT_free(obj);
    ERR_pop_to_mark();
    return nid;
}

static const r3410_curve_row *curve_of(const unsigned char *der, CK_ULONG len, CK_KEY_TYPE kt)
{
    int nid = st_oid_nid(der, len);
    const r3410_curve_row *table = kt == CKK_ZV_GOSTR3410_512 ? R3410_2012_512_paramset
                                                              : R3410_2001_paramset;

    if (nid == NID_undef || (kt != CKK_GOSTR3410 && kt != CKK_ZV_GOSTR3410_512))
        return NULL;
    for (const r3410_curve_row *row = table; row->nid != NID_undef; row++)
        if (row->nid == nid)
            return row;
    return NULL;
}

/* Coordinate size in bytes of a key type's curves. */
static int coord_len(CK_KEY_TYPE kt)
{
    return kt == CKK_ZV_GOSTR3410_512 ? 64 : 32;
}

/* The group of a curve row.  It stays unnamed: named GOST groups make the
 * GOST library keep per-curve tables for the life of the process, which a
 * module that is loaded and unloaded must not leave behind. */
static EC_GROUP *group_of(const r3410_curve_row *row)
{
    BIGNUM *p = NULL, *a = NULL, *b = NULL, *x = NULL, *y = NULL, *q = NULL;
    EC_GROUP *grp = NULL;
    EC_POINT *g = NULL;
    int ok = 0;

    if (BN_hex2bn(&p, row->p) && BN_hex2bn(&a, row->a) && BN_hex2bn(&b, row->b) &&
        BN_hex2bn(&x, row->x) && BN_hex2bn(&y, row->y) && BN_hex2bn(&q, row->q) &&
        (grp = EC_GROUP_new_curve_GFp(p, a, b, NULL)) != NULL &&
        (g = EC_POINT_new(grp)) != NULL &&
        EC_POINT_set_affine_coordinates(grp, g, x, y, NULL) &&
        EC_GROUP_set_generator(grp, g, q, NULL))
        ok = 1;
    EC_POINT_free(g);
    BN_free(p), BN_free(a), BN_free(b), BN_free(x), BN_free(y), BN_free(q);
    if (!ok) {
        EC_GROUP_free(grp);
        grp = NULL;
    }
    return grp;
}

/* A point from x || y, each little-endian in L bytes; NULL when the bytes
 * are no point of the curve. */
static EC_POINT *point_of(const EC_GROUP *grp, const unsigned char *xy, int L)
{
    BIGNUM *x = BN_lebin2bn(xy, L, NULL), *y = BN_lebin2bn(xy + L, L, NULL);
    EC_POINT *pt = EC_POINT_new(grp);

    if (x == NULL || y == NULL || pt == NULL ||
        !EC_POINT_set_affine_coordinates(grp, pt, x, y, NULL) ||
        EC_POINT_is_on_curve(grp, pt, NULL) != 1) {
        EC_POINT_free(pt);
        pt = NULL;
    }
    BN_free(x);
    BN_free(y);
    return pt;
}

/* The EC key of a GOST key object: the private scalar for a private key,
 * the public point for a public key. */
static CK_RV ec_of(const st_object *key, EC_KEY **out)
{
    CK_KEY_TYPE kt = st_attr_ulong(key, CKA_KEY_TYPE, ST_NONE);
    int priv = st_attr_ulong(key, CKA_CLASS, ST_NONE) == CKO_PRIVATE_KEY;
    const st_attr *params = st_attr_find(key, CKA_GOSTR3410_PARAMS);
    const st_attr *value = st_attr_find(key, CKA_VALUE);
    const r3410_curve_row *row;
    EC_GROUP *grp = NULL;
    EC_KEY *ec = NULL;
    int L = coord_len(kt), ok = 0;

    row = params != NULL ? curve_of(params->value, params->len, kt) : NULL;
    if (row == NULL || value == NULL || value->len != (CK_ULONG)(priv ? L : 2 * L))
        return CKR_KEY_HANDLE_INVALID;
    if ((grp = group_of(row)) != NULL && (ec = EC_KEY_new()) != NULL &&
        EC_KEY_set_group(ec, grp)) {
        if (priv) {
            BIGNUM *d = BN_lebin2bn(value->value, L, BN_secure_new());
            ok = d != NULL && !BN_is_zero(d) && EC_KEY_set_private_key(ec, d);
            BN_clear_free(d);
        } else {
            EC_POINT *pt = point_of(grp, value->value, L);
            ok = pt != NULL && EC_KEY_set_public_key(ec, pt);
            EC_POINT_free(pt);
        }
    }
    EC_GROUP_free(grp);
    if (!ok) {
        EC_KEY_free(ec);
        return CKR_KEY_HANDLE_INVALID;
    }
    *out = ec;
    return CKR_OK;
}

CK_ULONG st_gost_sig_size(const st_object *key)
{
    return 2 * (CK_ULONG)coord_len(st_attr_ulong(key, CKA_KEY_TYPE, ST_NONE));
}

/* ---- key pairs --------------------------------------------------------- */

/* Both halves of a pair carry the same value of a parameter attribute: the
 * one either template gave, or dflt. */
static CK_RV share_param(st_object *pub, st_object *priv, CK_ATTRIBUTE_TYPE type,
                         const unsigned char *dflt, CK_ULONG dflt_len)
{
    const st_attr *a = st_attr_find(pub, type), *b = st_attr_find(priv, type);
    CK_RV rv;

    if (a != NULL && b != NULL &&
        (a->len != b->len || (a->len != 0 && memcmp(a->value, b->value, a->len) != 0)))
        return CKR_TEMPLATE_INCONSISTENT;
    if (a == NULL && b == NULL) {
        if (dflt == NULL)
            return CKR_TEMPLATE_INCOMPLETE;
        if ((rv = st_attr_put(pub, type, dflt, dflt_len)) != CKR_OK)
            return rv;
        return st_attr_put(priv, type, dflt, dflt_len);
    }
    if (a == NULL)
        return st_attr_put(pub, type, b->value, b->len);
    if (b == NULL)
        return st_attr_put(priv, type, a->value, a->len);
    return CKR_OK;
}

CK_RV st_gost_keypair(const CK_MECHANISM *mech, CK_ATTRIBUTE_PTR pub, CK_ULONG npub,
                      st_object *pubobj, st_object *privobj)
{
    CK_KEY_TYPE kt = st_attr_ulong(pubobj, CKA_KEY_TYPE, ST_NONE);
    int L = coord_len(kt), ok = 0;
    unsigned char d[64], xy[128];
    const st_attr *params;
    const r3410_curve_row *row;
    EC_GROUP *grp = NULL;
    EC_KEY *ec = NULL;
    BIGNUM *x = NULL, *y = NULL;
    CK_RV rv;

    (void)pub, (void)npub;
    if ((rv = share_param(pubobj, privobj, CKA_GOSTR3410_PARAMS, NULL, 0)) != CKR_OK)
        return rv;
    if (mech->mechanism == CKM_GOSTR3410_KEY_PAIR_GEN)
        rv = share_param(pubobj, privobj, CKA_GOSTR3411_PARAMS, hash94_params,
                         sizeof(hash94_params));
    else if (st_attr_find(pubobj, CKA_GOSTR3411_PARAMS) != NULL ||
             st_attr_find(privobj, CKA_GOSTR3411_PARAMS) != NULL)
        rv = share_param(pubobj, privobj, CKA_GOSTR3411_PARAMS, NULL, 0);
    if (rv != CKR_OK)
        return rv;
    params = st_attr_find(pubobj, CKA_GOSTR3410_PARAMS);
    if ((row = curve_of(params->value, params->len, kt)) == NULL)
        return CKR_ATTRIBUTE_VALUE_INVALID;

    ERR_set_mark();
    if ((grp = group_of(row)) != NULL && (ec = EC_KEY_new()) != NULL &&
        EC_KEY_set_group(ec, grp) && gost_ec_keygen(ec) &&
        (x = BN_new()) != NULL && (y = BN_new()) != NULL &&
        EC_POINT_get_affine_coordinates(grp, EC_KEY_get0_public_key(ec), x, y, NULL) &&
        BN_bn2lebinpad(EC_KEY_get0_private_key(ec), d, L) == L &&
        BN_bn2lebinpad(x, xy, L) == L && BN_bn2lebinpad(y, xy + L, L) == L)
        ok = 1;
    EC_KEY_free(ec);
    EC_GROUP_free(grp);
    BN_free(x);
    BN_free(y);
    ERR_pop_to_mark();
    rv = ok ? st_attr_put(pubobj, CKA_VALUE, xy, 2 * (CK_ULONG)L) : ST_RV_INTERNAL;
    if (rv == CKR_OK)
        rv = st_attr_put(privobj, CKA_VALUE, d, (CK_ULONG)L);
    OPENSSL_cleanse(d, sizeof(d));
    return rv;
}

/* ---- signatures -------------------------------------------------------- */

CK_RV st_gost_run(const st_object *key, int kind, const unsigned char *in, CK_ULONG in_len,
                  unsigned char *out, CK_ULONG *out_len)
{
    CK_ULONG size = st_gost_sig_size(key);
    EC_KEY *ec = NULL;
    DSA_SIG *sig;
    size_t len = 0;
    CK_RV rv;

    /* the hash of the key's size: 32 bytes, or 64 for 512-bit keys */
    if (in_len != size / 2)
        return CKR_DATA_LEN_RANGE;
    if (kind == ST_OP_VERIFY && *out_len != size)
        return CKR_SIGNATURE_LEN_RANGE;
    if (kind == ST_OP_SIGN && *out_len < size)
        return ST_RV_INTERNAL;
    ERR_set_mark();
    if ((rv = ec_of(key, &ec)) == CKR_OK) {
        if (kind == ST_OP_SIGN) {
            sig = gost_ec_sign(in, (int)in_len, ec);
            if (sig != NULL && pack_sign_cp(sig, (int)(size / 2), out, &len))
                *out_len = (CK_ULONG)len;
            else
                rv = CKR_FUNCTION_FAILED;
        } else {
            sig = unpack_cp_signature(out, size);
            if (sig == NULL)
                rv = CKR_HOST_MEMORY;
            else if (gost_ec_verify(in, (int)in_len, sig, ec) != 1)
                rv = CKR_SIGNATURE_INVALID;
            DSA_SIG_free(sig);
        }
    }
    EC_KEY_free(ec);
    ERR_pop_to_mark();
    return rv;
}

/* ---- key agreement ----------------------------------------------------- */

static CK_ULONG le32(const unsigned char *p)
{
    return (CK_ULONG)p[0] | (CK_ULONG)p[1] << 8 | (CK_ULONG)p[2] << 16 | (CK_ULONG)p[3] << 24;
}

/* The derivation function, the peer's public value and the UKM of a key
 * agreement: the standard derive parameters for CKM_GOSTR3410_DERIVE, or the
 * parameter block of the GOST R 34.10-2012 derivation (4-byte little-endian
 * words: function, public value length, public value, UKM length, UKM). */
static CK_RV derive_params(const CK_MECHANISM *mech, int L, CK_ULONG *kdf,
                           const unsigned char **pub, const unsigned char **ukm)
{
    const unsigned char *p = mech->pParameter;
    CK_ULONG n = mech->ulParameterLen, publen;

    if (mech->mechanism == CKM_GOSTR3410_DERIVE) {
        CK_GOSTR3410_DERIVE_PARAMS dp;
        if (p == NULL || n != sizeof(dp))
            return CKR_MECHANISM_PARAM_INVALID;
        memcpy(&dp, p, sizeof(dp));
        if (dp.pPublicData == NULL || dp.ulPublicDataLen != 2 * (CK_ULONG)L ||
            dp.pUKM == NULL || dp.ulUKMLen != GOST_UKM_SIZE)
            return CKR_MECHANISM_PARAM_INVALID;
        *kdf = dp.kdf;
        *pub = dp.pPublicData;
        *ukm = dp.pUKM;
        return CKR_OK;
    }
    if (p == NULL || n < 12)
        return CKR_MECHANISM_PARAM_INVALID;
    publen = le32(p + 4);
    if (publen != 2 * (CK_ULONG)L || n != 12 + publen + GOST_UKM_SIZE ||
        le32(p + 8 + publen) != GOST_UKM_SIZE)
        return CKR_MECHANISM_PARAM_INVALID;
    *kdf = le32(p);
    *pub = p + 8;
    *ukm = p + 12 + publen;
    return CKR_OK;
}

CK_RV st_gost_vko(const CK_MECHANISM *mech, const st_object *base, unsigned char *kek,
                  const unsigned char **ukm, CK_ULONG *kdf)
{
    CK_KEY_TYPE kt = st_attr_ulong(base, CKA_KEY_TYPE, ST_NONE);
    int L = coord_len(kt), ok = 0;
    const unsigned char *pub;
    unsigned char point[128];
    gost_hash_ctx hash;
    EC_KEY *ec = NULL;
    EC_POINT *peer = NULL;
    CK_RV rv;

    if (st_attr_ulong(base, CKA_CLASS, ST_NONE) != CKO_PRIVATE_KEY ||
        (kt != CKK_GOSTR3410 && kt != CKK_ZV_GOSTR3410_512) ||
        (mech->mechanism == CKM_GOSTR3410_DERIVE && kt != CKK_GOSTR3410))
        return CKR_KEY_TYPE_INCONSISTENT;
    if (!st_attr_bool(base, CKA_DERIVE, 0))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if ((rv = derive_params(mech, L, kdf, &pub, ukm)) != CKR_OK)
        return rv;
    if (*kdf != CKD_NULL && *kdf != CKD_ZV_KDF_2012_256)
        return CKR_MECHANISM_PARAM_INVALID;
    ERR_set_mark();
    if ((rv = ec_of(base, &ec)) == CKR_OK) {
        peer = point_of(EC_KEY_get0_group(ec), pub, L);
        if (peer == NULL)
            rv = CKR_MECHANISM_PARAM_INVALID;
        /* VKO GOST R 34.10-2001 hashes with GOST R 34.11-94, the 2012
         * agreement with the 256-bit GOST R 34.11-2012 hash.  Never through
         * EVP: with the token engine as OpenSSL's default, EVP would hand the
         * hash to the engine, which may hash on this token, under its lock. */
        else if (VKO_shared_point(point, peer, ec, *ukm, L)
                 && gost_hash_init(&hash, mech->mechanism == CKM_GOSTR3410_DERIVE
                                              ? NID_id_GostR3411_94
                                              : NID_id_GostR3411_2012_256)
                 && gost_hash_update(&hash, point, (size_t)(2 * L))
                 && gost_hash_final(&hash, kek))
            ok = 1;
        else
            rv = CKR_FUNCTION_FAILED;
        OPENSSL_cleanse(point, sizeof(point));
        OPENSSL_cleanse(&hash, sizeof(hash));
    }
    EC_POINT_free(peer);
    EC_KEY_free(ec);
    ERR_pop_to_mark();
    if (!ok)
        OPENSSL_cleanse(kek, 32);
    return rv;
}
