/*
 * ASN.1 methods of the GOST key types: key and parameter encodings
 * (RFC 4491 layout), printing, comparison and the PKCS#7/CMS answers.
 */
#include <string.h>

#include <openssl/cms.h>
#include <openssl/pkcs7.h>

#include "gost_lcl.h"

/* Hook for the data in ex_data slot 0 of a GOST EC key. When it is NULL, that data is detached
   from the key on free but never released. */
static void (*key_data_free)(void *);

/* One process-wide setting; each call replaces the previous hook. */
void gost_set_key_data_free(void (*fn)(void *))
{
    key_data_free = fn;
}

/* Maps a key type to its hash. Any other type gives NID_undef, which pkey_ctrl_gost answers with
   -1 for every control. */
int gost_key_default_digest(int pkey_nid)
{
    switch (pkey_nid) {
    case NID_id_GostR3410_2001:
        return NID_id_GostR3411_94;
    case NID_id_GostR3410_2012_256:
        return NID_id_GostR3411_2012_256;
    case NID_id_GostR3410_2012_512:
        return NID_id_GostR3411_2012_512;
    default:
        return NID_undef;
    }
}

/* Whether a curve belongs to a key type: 256-bit sets for 2001 and
 * 2012-256 keys, 512-bit sets for 2012-512 keys. */
static int paramset_fits(int pkey_nid, int param_nid)
{
    /* A result of 0 from gost_curve_bits fails both checks below, so an unknown curve never fits
       any key type. */
    int bits = gost_curve_bits(param_nid);

    switch (pkey_nid) {
    case NID_id_GostR3410_2001:
    case NID_id_GostR3410_2012_256:
        return bits == 256;
    case NID_id_GostR3410_2012_512:
        return bits == 512;
    default:
        return 0;
    }
}

/* Casts away const. The returned EC_KEY still belongs to the EVP_PKEY, and callers must not free
   it. */
static EC_KEY *gost_ec(const EVP_PKEY *pkey)
{
    return (EC_KEY *)EVP_PKEY_get0((EVP_PKEY *)pkey);
}

/* Returns NULL for non-GOST key types and for keys that have no EC key or no private scalar yet. */
const BIGNUM *gost_get0_priv_key(const EVP_PKEY *pkey)
{
    switch (EVP_PKEY_base_id(pkey)) {
    case NID_id_GostR3410_2001:
    case NID_id_GostR3410_2012_256:
    case NID_id_GostR3410_2012_512: {
        EC_KEY *ec = gost_ec(pkey);
        return ec != NULL ? EC_KEY_get0_private_key(ec) : NULL;
    }
    default:
        return NULL;
    }
}

/* The size comes from the key type alone, not from the curve actually loaded. */
static int pkey_bits_gost(const EVP_PKEY *pk)
{
    if (pk == NULL)
        return -1;
    switch (EVP_PKEY_base_id(pk)) {
    case NID_id_GostR3410_2001:
    case NID_id_GostR3410_2012_256:
        return 256;
    case NID_id_GostR3410_2012_512:
        return 512;
    default:
        return -1;
    }
}

/* Twice the byte length of one value: 256 bits gives 64 and 512 gives 128, enough for two values
   of bits/8 bytes. Unknown types give -1. */
static int pkey_size_gost(const EVP_PKEY *pk)
{
    int bits = pkey_bits_gost(pk);

    return bits > 0 ? bits / 4 : -1;
}

static void pkey_free_gost_ec(EVP_PKEY *key)
{
    EC_KEY *ec = gost_ec(key);
    void *data;

    if (ec == NULL)
        return;
    /* Slot 0 is cleared before the hook runs, so the data is handed to key_data_free only once and
       EC_KEY_free no longer sees it. */
    data = EC_KEY_get_ex_data(ec, 0);
    if (data != NULL) {
        EC_KEY_set_ex_data(ec, 0, NULL);
        if (key_data_free != NULL)
            key_data_free(data);
    }
    EC_KEY_free(ec);
}

/* Other key types are refused without an error entry. If pkey has no EC key yet, one is created
   and handed to pkey. */
int gost_decode_nid_params(EVP_PKEY *pkey, int pkey_nid, int param_nid)
{
    EC_KEY *ec;

    switch (pkey_nid) {
    case NID_id_GostR3410_2001:
    case NID_id_GostR3410_2012_256:
    case NID_id_GostR3410_2012_512:
        break;
    default:
        return 0;
    }
    /* A known curve of the other size does not belong to this key type;
     * an unknown one is reported by fill_GOST_EC_params. */
    if (gost_curve_bits(param_nid) != 0 && !paramset_fits(pkey_nid, param_nid)) {
        GOSTerr(GOST_F_DECODE_GOST_ALGOR_PARAMS, GOST_R_INVALID_PARAMSET);
        return 0;
    }
    ec = gost_ec(pkey);
    if (ec == NULL) {
        ec = EC_KEY_new();
        /* The new key belongs to pkey only after EVP_PKEY_assign succeeds, so it is freed here
           when assign fails. EC_KEY_free also accepts the NULL left by a failed allocation. */
        if (ec == NULL || !EVP_PKEY_assign(pkey, pkey_nid, ec)) {
            EC_KEY_free(ec);
            return 0;
        }
    }
    return fill_GOST_EC_params(ec, param_nid);
}

/* The parameters must be a DER SEQUENCE. Only its key_params OID, naming the curve, is used; the
   hash OID is read and then discarded. */
static int decode_gost_algor_params(EVP_PKEY *pkey, const X509_ALGOR *palg)
{
    const ASN1_OBJECT *palg_obj = NULL;
    int ptype = V_ASN1_UNDEF;
    const void *pval = NULL;
    const ASN1_STRING *pstr;
    const unsigned char *p;
    GOST_KEY_PARAMS *gkp;
    int param_nid, pkey_nid;

    X509_ALGOR_get0(&palg_obj, &ptype, &pval, palg);
    if (ptype != V_ASN1_SEQUENCE) {
        GOSTerr(GOST_F_DECODE_GOST_ALGOR_PARAMS, GOST_R_BAD_KEY_PARAMETERS_FORMAT);
        return 0;
    }
    pstr = pval;
    p = ASN1_STRING_get0_data(pstr);
    pkey_nid = OBJ_obj2nid(palg_obj);
    gkp = d2i_GOST_KEY_PARAMS(NULL, &p, ASN1_STRING_length(pstr));
    if (gkp == NULL) {
        GOSTerr(GOST_F_DECODE_GOST_ALGOR_PARAMS, GOST_R_BAD_PKEY_PARAMETERS_FORMAT);
        return 0;
    }
    /* The nid is taken before gkp is freed, because key_params is owned by gkp. */
    param_nid = OBJ_obj2nid(gkp->key_params);
    GOST_KEY_PARAMS_free(gkp);
    /* Sets pkey to the algorithm's type before the curve is filled in, so gost_decode_nid_params
       sees the right key type. */
    if (!EVP_PKEY_set_type(pkey, pkey_nid)) {
        GOSTerr(GOST_F_DECODE_GOST_ALGOR_PARAMS, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return gost_decode_nid_params(pkey, pkey_nid, param_nid);
}

/* Builds the SEQUENCE of curve OID and hash OID. It fails with INVALID_PARAMSET for non-GOST
   types, a missing EC key or group, and an unnamed curve. */
static ASN1_STRING *encode_gost_algor_params(const EVP_PKEY *key)
{
    ASN1_STRING *params = ASN1_STRING_new();
    GOST_KEY_PARAMS *gkp = GOST_KEY_PARAMS_new();
    int pkey_param_nid = NID_undef;
    EC_KEY *ec = gost_ec(key);
    int md_nid = NID_undef;

    if (params == NULL || gkp == NULL) {
        GOSTerr(GOST_F_ENCODE_GOST_ALGOR_PARAMS, ERR_R_MALLOC_FAILURE);
        goto err;
    }
    switch (EVP_PKEY_base_id(key)) {
    case NID_id_GostR3410_2001:
        /* For 2001 keys the hash field holds the CryptoPro parameter set OID, not the digest nid
           that gost_key_default_digest returns. */
        md_nid = NID_id_GostR3411_94_CryptoProParamSet;
        break;
    case NID_id_GostR3410_2012_256:
        md_nid = NID_id_GostR3411_2012_256;
        break;
    case NID_id_GostR3410_2012_512:
        md_nid = NID_id_GostR3411_2012_512;
        break;
    default:
        break;
    }
    if (md_nid != NID_undef && ec != NULL && EC_KEY_get0_group(ec) != NULL)
        pkey_param_nid = EC_GROUP_get_curve_name(EC_KEY_get0_group(ec));
    if (pkey_param_nid == NID_undef) {
        GOSTerr(GOST_F_ENCODE_GOST_ALGOR_PARAMS, GOST_R_INVALID_PARAMSET);
        goto err;
    }
    gkp->key_params = OBJ_nid2obj(pkey_param_nid);
    gkp->hash_params = OBJ_nid2obj(md_nid);
    /* Passing &params->data makes i2d allocate the DER buffer inside params, so it is freed along
       with params. */
    params->length = i2d_GOST_KEY_PARAMS(gkp, &params->data);
    if (params->length <= 0) {
        GOSTerr(GOST_F_ENCODE_GOST_ALGOR_PARAMS, ERR_R_MALLOC_FAILURE);
        goto err;
    }
    params->type = V_ASN1_SEQUENCE;
    GOST_KEY_PARAMS_free(gkp);
    return params;
 err:
    GOST_KEY_PARAMS_free(gkp);
    ASN1_STRING_free(params);
    return NULL;
}

/* Little-endian scalar of len bytes to a number. */
static BIGNUM *unmask_priv_key(EVP_PKEY *pk, const unsigned char *buf,
                               int len, int num_masks)
{
    /* buf holds num_masks+1 little-endian values of len bytes: the masked key first, then the
       masks. The result is their product mod q. Example: 96 bytes of a 256-bit key give len 32 and
       two masks, at offsets 32 and 64. With no masks, the raw scalar is returned unreduced. */
    EC_KEY *ec = gost_ec(pk);
    const EC_GROUP *group = ec != NULL ? EC_KEY_get0_group(ec) : NULL;
    BIGNUM *pknum = BN_lebin2bn(buf, len, BN_secure_new());
    BIGNUM *q = BN_new(), *mask = BN_secure_new();
    BN_CTX *ctx = BN_CTX_secure_new();
    int ok = pknum != NULL && q != NULL && mask != NULL && ctx != NULL
             && group != NULL && EC_GROUP_get_order(group, q, ctx);

    /* Masks are multiplied from the last one down; the order does not change the product. */
    for (int i = num_masks; ok && i >= 1; i--)
        ok = BN_lebin2bn(buf + i * len, len, mask) != NULL
             && BN_mod_mul(pknum, pknum, mask, q, ctx);
    /* The masks are secret material and are cleared on every path; q is public and simply freed. */
    BN_clear_free(mask);
    BN_free(q);
    BN_CTX_free(ctx);
    if (!ok) {
        BN_clear_free(pknum);
        return NULL;
    }
    return pknum;
}

/* 1 when 0 < d < q of the key's curve. */
static int scalar_in_range(EVP_PKEY *pk, const BIGNUM *d)
{
    /* Also fails when the key has no curve, so a key without parameters never passes. */
    EC_KEY *ec = gost_ec(pk);
    const EC_GROUP *group = ec != NULL ? EC_KEY_get0_group(ec) : NULL;
    const BIGNUM *q = group != NULL ? EC_GROUP_get0_order(group) : NULL;

    return q != NULL && !BN_is_negative(d) && !BN_is_zero(d) && BN_cmp(d, q) < 0;
}

static int priv_decode_gost(EVP_PKEY *pk, const PKCS8_PRIV_KEY_INFO *p8inf)
{
    const unsigned char *pkey_buf = NULL, *p;
    int priv_len = 0, expected;
    BIGNUM *pk_num = NULL;
    const X509_ALGOR *palg = NULL;
    const ASN1_OBJECT *palg_obj = NULL;
    EC_KEY *ec;
    int ok = 0;

    /* The algorithm parameters are decoded first. They set the key type and curve that the length
       and range checks below depend on. */
    if (!PKCS8_pkey_get0(&palg_obj, &pkey_buf, &priv_len, &palg, p8inf))
        return 0;
    if (!decode_gost_algor_params(pk, palg))
        return 0;
    /* Expected is 32 bytes for 256-bit types and 64 for 512-bit ones. */
    expected = pkey_bits_gost(pk) / 8;
    if (expected <= 0 || pkey_buf == NULL || priv_len <= 0) {
        GOSTerr(GOST_F_PRIV_DECODE_GOST, GOST_R_INVALID_PARAMSET);
        return 0;
    }
    p = pkey_buf;
    /* The length test comes first, so a raw buffer whose first byte happens to equal a tag value
       is still read as raw little-endian data. Example: a DER OCTET STRING holding 32 bytes is 34
       long, and 34 % 32 = 2 sends it to the tag tests below. */
    if (priv_len % expected == 0) {
        pk_num = unmask_priv_key(pk, pkey_buf, expected, priv_len / expected - 1);
    } else if (pkey_buf[0] == V_ASN1_OCTET_STRING) {
        ASN1_OCTET_STRING *s = d2i_ASN1_OCTET_STRING(NULL, &p, priv_len);
        /* OCTET STRING content is little-endian, and only a 32- or 64-byte value is taken. */
        if (s != NULL && (s->length == 32 || s->length == 64))
            pk_num = BN_lebin2bn(s->data, s->length, BN_secure_new());
        ASN1_STRING_clear_free(s);
    } else if (pkey_buf[0] == V_ASN1_INTEGER) {
        /* An INTEGER is big-endian DER, so it is converted by ASN1_INTEGER_to_BN rather than by
           BN_lebin2bn. */
        ASN1_INTEGER *ai = d2i_ASN1_INTEGER(NULL, &p, priv_len);
        if (ai != NULL)
            pk_num = ASN1_INTEGER_to_BN(ai, BN_secure_new());
        ASN1_STRING_clear_free(ai);
    } else if (pkey_buf[0] == (V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED)) {
        MASKED_GOST_KEY *mgk = d2i_MASKED_GOST_KEY(NULL, &p, priv_len);
        /* The masked value must be a whole number of key-sized pieces, at least one, to split into
           key and masks. */
        if (mgk != NULL && mgk->masked_priv_key->length >= expected
            && mgk->masked_priv_key->length % expected == 0)
            pk_num = unmask_priv_key(pk, mgk->masked_priv_key->data, expected,
                                     mgk->masked_priv_key->length / expected - 1);
        /* The masked key bytes are wiped before the structure is freed. */
        if (mgk != NULL)
            OPENSSL_cleanse(mgk->masked_priv_key->data,
                            (size_t)mgk->masked_priv_key->length);
        MASKED_GOST_KEY_free(mgk);
    }
    /* A scalar outside 1..q-1 is no key: a negative one would be written
     * back as another key, zero has no public key. */
    if (pk_num == NULL || !scalar_in_range(pk, pk_num)) {
        GOSTerr(GOST_F_PRIV_DECODE_GOST, GOST_R_INVALID_PARAMSET);
        BN_clear_free(pk_num);
        return 0;
    }
    ec = gost_ec(pk);
    /* Sets the private scalar and then derives the public point. ok stays 0 if either step fails. */
    if (ec != NULL && EC_KEY_set_private_key(ec, pk_num))
        ok = gost_ec_compute_public(ec);
    BN_clear_free(pk_num);
    return ok;
}

/* Writes a bare little-endian OCTET STRING: 34 bytes for 256-bit keys and 66 for 512-bit keys.
   priv_decode_gost reads this back through its OCTET STRING path. */
static int priv_encode_gost(PKCS8_PRIV_KEY_INFO *p8, const EVP_PKEY *pk)
{
    ASN1_OBJECT *algobj = OBJ_nid2obj(EVP_PKEY_base_id(pk));
    ASN1_STRING *params = NULL;
    unsigned char *buf = NULL;
    ASN1_OCTET_STRING *octet = NULL;
    unsigned char tmp[64];
    const BIGNUM *d = gost_get0_priv_key(pk);
    int key_len = pkey_bits_gost(pk) / 8, priv_len = 0, ok = 0;

    /* This runs before any allocation, so a key without a private scalar, or one that store_bignum
       cannot write in key_len bytes, returns without cleanup. */
    if (key_len < 1 || d == NULL || !store_bignum(d, tmp, key_len))
        return 0;
    params = encode_gost_algor_params(pk);
    if (params == NULL)
        goto end;
    /* Little-endian inside an OCTET STRING. */
    for (int i = 0; i < key_len / 2; i++) {
        unsigned char c = tmp[i];
        tmp[i] = tmp[key_len - 1 - i];
        tmp[key_len - 1 - i] = c;
    }
    octet = ASN1_OCTET_STRING_new();
    if (octet == NULL || !ASN1_OCTET_STRING_set(octet, tmp, key_len))
        goto end;
    priv_len = i2d_ASN1_OCTET_STRING(octet, &buf);
    if (priv_len <= 0)
        goto end;
    /* On success p8 owns params and buf. They are set to NULL so the cleanup below does not free
       them. */
    if (PKCS8_pkey_set0(p8, algobj, 0, V_ASN1_SEQUENCE, params, buf, priv_len)) {
        params = NULL;
        buf = NULL;
        ok = 1;
    }
 end:
    /* tmp held the private scalar and is wiped on every path. */
    OPENSSL_cleanse(tmp, sizeof(tmp));
    ASN1_STRING_clear_free(octet);
    if (buf != NULL)
        OPENSSL_clear_free(buf, (size_t)priv_len);
    ASN1_STRING_free(params);
    return ok;
}

static int print_gost_priv(BIO *out, const EVP_PKEY *pkey, int indent)
{
    const BIGNUM *key = gost_get0_priv_key(pkey);

    if (!BIO_indent(out, indent, 128) || BIO_printf(out, "Private key: ") <= 0)
        return 0;
    /* A key without a private scalar still prints successfully, as "<undefined>". */
    if (key == NULL)
        return BIO_printf(out, "<undefined>\n") > 0;
    return BN_print(out, key) && BIO_printf(out, "\n") > 0;
}

/* Prints the curve's long name; pctx is unused. */
static int param_print_gost_ec(BIO *out, const EVP_PKEY *pkey, int indent,
                               ASN1_PCTX *pctx)
{
    EC_KEY *ec = gost_ec(pkey);
    int nid;

    (void)pctx;
    if (ec == NULL || EC_KEY_get0_group(ec) == NULL)
        return 0;
    nid = EC_GROUP_get_curve_name(EC_KEY_get0_group(ec));
    return BIO_indent(out, indent, 128)
           && BIO_printf(out, "Parameter set: %s\n", OBJ_nid2ln(nid)) > 0;
}

static int print_gost_ec_pub(BIO *out, const EVP_PKEY *pkey, int indent)
{
    EC_KEY *ec = gost_ec(pkey);
    const EC_GROUP *group = ec != NULL ? EC_KEY_get0_group(ec) : NULL;
    const EC_POINT *pubkey = ec != NULL ? EC_KEY_get0_public_key(ec) : NULL;
    BIGNUM *X = NULL, *Y = NULL;
    int ok = 0;

    if (group == NULL || pubkey == NULL)
        return 0;
    X = BN_new();
    Y = BN_new();
    if (X == NULL || Y == NULL
            || !EC_POINT_get_affine_coordinates(group, pubkey, X, Y, NULL)) {
        GOSTerr(GOST_F_PRINT_GOST_EC_PUB, ERR_R_EC_LIB);
        goto end;
    }
    /* Every step must succeed. The coordinates are printed by BN_print, indented three places past
       the heading. */
    ok = BIO_indent(out, indent, 128) && BIO_printf(out, "Public key:\n") > 0
         && BIO_indent(out, indent + 3, 128) && BIO_printf(out, "X:") > 0
         && BN_print(out, X) && BIO_printf(out, "\n") > 0
         && BIO_indent(out, indent + 3, 128) && BIO_printf(out, "Y:") > 0
         && BN_print(out, Y) && BIO_printf(out, "\n") > 0;
 end:
    BN_free(X);
    BN_free(Y);
    return ok;
}

static int pub_print_gost_ec(BIO *out, const EVP_PKEY *pkey, int indent,
                             ASN1_PCTX *pctx)
{
    /* Printing the public part writes the point and then the parameter set. Private printing below
       writes the scalar first, then all of this. The first failure stops the output. */
    return print_gost_ec_pub(out, pkey, indent)
           && param_print_gost_ec(out, pkey, indent, pctx);
}

static int priv_print_gost_ec(BIO *out, const EVP_PKEY *pkey, int indent,
                              ASN1_PCTX *pctx)
{
    return print_gost_priv(out, pkey, indent)
           && pub_print_gost_ec(out, pkey, indent, pctx);
}

static int param_missing_gost_ec(const EVP_PKEY *pk)
{
    EC_KEY *ec = gost_ec(pk);

    /* Parameters count as missing when there is no EC key or the key has no group. */
    return ec == NULL || EC_KEY_get0_group(ec) == NULL;
}

static int param_copy_gost_ec(EVP_PKEY *to, const EVP_PKEY *from)
{
    EC_KEY *eto = gost_ec(to), *efrom = gost_ec(from);

    /* Parameters are copied only between keys of the same GOST type. */
    if (EVP_PKEY_base_id(from) != EVP_PKEY_base_id(to)) {
        GOSTerr(GOST_F_PARAM_COPY_GOST_EC, GOST_R_INCOMPATIBLE_ALGORITHMS);
        return 0;
    }
    if (efrom == NULL) {
        GOSTerr(GOST_F_PARAM_COPY_GOST_EC, GOST_R_KEY_PARAMETERS_MISSING);
        return 0;
    }
    if (eto == NULL) {
        eto = EC_KEY_new();
        if (eto == NULL) {
            GOSTerr(GOST_F_PARAM_COPY_GOST_EC, ERR_R_MALLOC_FAILURE);
            return 0;
        }
        /* An empty target gets a fresh EC key of the source's type. The key belongs to the target
           only after EVP_PKEY_assign succeeds. */
        if (!EVP_PKEY_assign(to, EVP_PKEY_base_id(from), eto)) {
            GOSTerr(GOST_F_PARAM_COPY_GOST_EC, ERR_R_INTERNAL_ERROR);
            EC_KEY_free(eto);
            return 0;
        }
    }
    if (!EC_KEY_set_group(eto, EC_KEY_get0_group(efrom))) {
        GOSTerr(GOST_F_PARAM_COPY_GOST_EC, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    /* A target that already holds a private scalar gets its public point recomputed on the copied
       group. */
    if (EC_KEY_get0_private_key(eto) != NULL)
        return gost_ec_compute_public(eto);
    return 1;
}

static int param_cmp_gost_ec(const EVP_PKEY *a, const EVP_PKEY *b)
{
    EC_KEY *ea = gost_ec(a), *eb = gost_ec(b);
    const EC_GROUP *ga = ea != NULL ? EC_KEY_get0_group(ea) : NULL;
    const EC_GROUP *gb = eb != NULL ? EC_KEY_get0_group(eb) : NULL;

    /* Keys compare equal by curve name alone; a missing group on either side gives 0. */
    return ga != NULL && gb != NULL
           && EC_GROUP_get_curve_name(ga) == EC_GROUP_get_curve_name(gb);
}

/* Reverses a buffer in place. */
static void reverse_bytes(unsigned char *buf, size_t len)
{
    for (size_t i = 0; i < len / 2; i++) {
        unsigned char c = buf[i];
        buf[i] = buf[len - 1 - i];
        buf[len - 1 - i] = c;
    }
}

static int pub_decode_gost_ec(EVP_PKEY *pk, const X509_PUBKEY *pub)
{
    X509_ALGOR *palg = NULL;
    const unsigned char *pubkey_buf = NULL;
    unsigned char *databuf = NULL;
    ASN1_OBJECT *palgobj = NULL;
    ASN1_OCTET_STRING *octet = NULL;
    BIGNUM *X = NULL, *Y = NULL;
    EC_POINT *pub_key = NULL;
    const EC_GROUP *group;
    EC_KEY *ec;
    int pub_len, len, half, ok = 0;

    /* The algorithm parameters set the type and curve first. After they succeed, pk holds an EC
       key with a group for the code below. */
    if (!X509_PUBKEY_get0_param(&palgobj, &pubkey_buf, &pub_len, &palg, pub))
        return 0;
    if (!decode_gost_algor_params(pk, palg))
        return 0;
    octet = d2i_ASN1_OCTET_STRING(NULL, &pubkey_buf, pub_len);
    if (octet == NULL) {
        GOSTerr(GOST_F_PUB_DECODE_GOST_EC, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    ec = gost_ec(pk);
    group = EC_KEY_get0_group(ec);
    /* The coordinate size comes from the bit length of the curve's order. Example: a 256-bit order
       gives half = 32 and requires 64 bytes. */
    half = (EC_GROUP_order_bits(group) + 7) / 8;
    len = ASN1_STRING_length(octet);
    /* The value must be exactly X and Y of the curve's size. */
    if (len != 2 * half) {
        GOSTerr(GOST_F_PUB_DECODE_GOST_EC, GOST_R_INVALID_PARAMSET);
        goto end;
    }
    databuf = OPENSSL_memdup(ASN1_STRING_get0_data(octet), (size_t)len);
    if (databuf == NULL) {
        GOSTerr(GOST_F_PUB_DECODE_GOST_EC, ERR_R_MALLOC_FAILURE);
        goto end;
    }
    /* The encoding is little-endian X followed by little-endian Y. Reversing the whole buffer
       turns it into big-endian Y followed by big-endian X, which is why Y is read from the first
       half. */
    reverse_bytes(databuf, (size_t)len);
    Y = BN_bin2bn(databuf, half, NULL);
    X = BN_bin2bn(databuf + half, half, NULL);
    pub_key = EC_POINT_new(group);
    if (X == NULL || Y == NULL || pub_key == NULL) {
        GOSTerr(GOST_F_PUB_DECODE_GOST_EC, ERR_R_MALLOC_FAILURE);
        goto end;
    }
    /* The point is built from the coordinates and then copied into the key; pub_key is freed on
       every path. */
    if (!EC_POINT_set_affine_coordinates(group, pub_key, X, Y, NULL)
            || !EC_KEY_set_public_key(ec, pub_key)) {
        GOSTerr(GOST_F_PUB_DECODE_GOST_EC, ERR_R_EC_LIB);
        goto end;
    }
    ok = 1;
 end:
    EC_POINT_free(pub_key);
    BN_free(X);
    BN_free(Y);
    OPENSSL_free(databuf);
    ASN1_OCTET_STRING_free(octet);
    return ok;
}

static int pub_encode_gost_ec(X509_PUBKEY *pub, const EVP_PKEY *pk)
{
    ASN1_OBJECT *algobj = OBJ_nid2obj(EVP_PKEY_base_id(pk));
    ASN1_OCTET_STRING *octet = NULL;
    ASN1_STRING *params = NULL;
    unsigned char *databuf = NULL, *buf = NULL;
    EC_KEY *ec = gost_ec(pk);
    const EC_GROUP *group;
    const EC_POINT *pub_key;
    BIGNUM *X = NULL, *Y = NULL;
    int data_len, ret = -1, ok = 0;

    if (ec == NULL || (group = EC_KEY_get0_group(ec)) == NULL) {
        GOSTerr(GOST_F_PUB_ENCODE_GOST_EC, GOST_R_PUBLIC_KEY_UNDEFINED);
        return 0;
    }
    params = encode_gost_algor_params(pk);
    if (params == NULL)
        return 0;
    pub_key = EC_KEY_get0_public_key(ec);
    if (pub_key == NULL) {
        GOSTerr(GOST_F_PUB_ENCODE_GOST_EC, GOST_R_PUBLIC_KEY_UNDEFINED);
        goto end;
    }
    X = BN_new();
    Y = BN_new();
    if (X == NULL || Y == NULL) {
        GOSTerr(GOST_F_PUB_ENCODE_GOST_EC, ERR_R_MALLOC_FAILURE);
        goto end;
    }
    if (!EC_POINT_get_affine_coordinates(group, pub_key, X, Y, NULL)) {
        GOSTerr(GOST_F_PUB_ENCODE_GOST_EC, ERR_R_INTERNAL_ERROR);
        goto end;
    }
    /* Each coordinate gets one half, sized from the order's bit length as in pub_decode_gost_ec. */
    data_len = 2 * ((EC_GROUP_order_bits(group) + 7) / 8);
    databuf = OPENSSL_zalloc((size_t)data_len);
    octet = ASN1_OCTET_STRING_new();
    if (databuf == NULL || octet == NULL) {
        GOSTerr(GOST_F_PUB_ENCODE_GOST_EC, ERR_R_MALLOC_FAILURE);
        goto end;
    }
    /* Big-endian Y goes first and X second; the reversal below turns this into little-endian X
       followed by little-endian Y. */
    store_bignum(Y, databuf, data_len / 2);
    store_bignum(X, databuf + data_len / 2, data_len / 2);
    reverse_bytes(databuf, (size_t)data_len);
    if (!ASN1_STRING_set(octet, databuf, data_len)) {
        GOSTerr(GOST_F_PUB_ENCODE_GOST_EC, ERR_R_MALLOC_FAILURE);
        goto end;
    }
    ret = i2d_ASN1_OCTET_STRING(octet, &buf);
    if (ret <= 0) {
        GOSTerr(GOST_F_PUB_ENCODE_GOST_EC, ERR_R_MALLOC_FAILURE);
        goto end;
    }
    /* On success pub owns params and buf. They are cleared so the cleanup only frees what was not
       handed over. */
    if (X509_PUBKEY_set0_param(pub, algobj, V_ASN1_SEQUENCE, params, buf, ret)) {
        params = NULL;
        buf = NULL;
        ok = 1;
    }
 end:
    ASN1_STRING_free(params);
    ASN1_OCTET_STRING_free(octet);
    OPENSSL_free(databuf);
    OPENSSL_free(buf);
    BN_free(X);
    BN_free(Y);
    return ok;
}

static int pub_cmp_gost_ec(const EVP_PKEY *a, const EVP_PKEY *b)
{
    EC_KEY *ea = gost_ec(a), *eb = gost_ec(b);
    const EC_POINT *ka, *kb;

    /* A key without a public point never compares equal. The points are compared on a's group. */
    if (ea == NULL || eb == NULL)
        return 0;
    ka = EC_KEY_get0_public_key(ea);
    kb = EC_KEY_get0_public_key(eb);
    if (ka == NULL || kb == NULL || EC_KEY_get0_group(ea) == NULL)
        return 0;
    return EC_POINT_cmp(EC_KEY_get0_group(ea), ka, kb, NULL) == 0;
}

/* The parameter encoding is the curve OID alone. It is registered only for 2001 keys. */
static int gost2001_param_encode(const EVP_PKEY *pkey, unsigned char **pder)
{
    EC_KEY *ec = gost_ec(pkey);

    if (ec == NULL || EC_KEY_get0_group(ec) == NULL)
        return 0;
    return i2d_ASN1_OBJECT(OBJ_nid2obj(EC_GROUP_get_curve_name(EC_KEY_get0_group(ec))),
                           pder);
}

static int gost2001_param_decode(EVP_PKEY *pkey, const unsigned char **pder,
                                 int derlen)
{
    ASN1_OBJECT *obj = NULL;
    int nid;

    if (d2i_ASN1_OBJECT(&obj, pder, derlen) == NULL)
        return 0;
    nid = OBJ_obj2nid(obj);
    ASN1_OBJECT_free(obj);
    /* The decoded curve is always applied as a 2001 key. */
    return gost_decode_nid_params(pkey, NID_id_GostR3410_2001, nid);
}

/* Signer info: digest = the key type's hash, signature = the key type. */
static int set_signer_algs(X509_ALGOR *alg1, X509_ALGOR *alg2, int nid,
                           int md_nid)
{
    /* Both entries get NULL parameters. A NULL pointer skips its entry, and the result is always
       1. */
    if (alg1 != NULL)
        X509_ALGOR_set0(alg1, OBJ_nid2obj(md_nid), V_ASN1_NULL, 0);
    if (alg2 != NULL)
        X509_ALGOR_set0(alg2, OBJ_nid2obj(nid), V_ASN1_NULL, 0);
    return 1;
}

static int set_recipient_alg(X509_ALGOR *alg, const EVP_PKEY *pkey, int nid)
{
    ASN1_STRING *params = encode_gost_algor_params(pkey);

    /* -1 reports an error to the caller. When alg is NULL the encoded parameters are freed instead
       of being stored. */
    if (params == NULL)
        return -1;
    if (alg != NULL)
        X509_ALGOR_set0(alg, OBJ_nid2obj(nid), V_ASN1_SEQUENCE, params);
    else
        ASN1_STRING_free(params);
    return 1;
}

static int pkey_ctrl_gost(EVP_PKEY *pkey, int op, long arg1, void *arg2)
{
    int nid = EVP_PKEY_base_id(pkey);
    int md_nid = gost_key_default_digest(nid);
    X509_ALGOR *alg1 = NULL, *alg2 = NULL;

    /* Non-GOST types get -1 for every operation, including the digest query. */
    if (md_nid == NID_undef)
        return -1;
    switch (op) {
    case ASN1_PKEY_CTRL_PKCS7_SIGN:
        /* Only the setup call, with arg1 equal to 0, fills the algorithm identifiers; any other
           arg1 just reports success. */
        if (arg1 == 0) {
            PKCS7_SIGNER_INFO_get0_algs(arg2, NULL, &alg1, &alg2);
            return set_signer_algs(alg1, alg2, nid, md_nid);
        }
        return 1;
    case ASN1_PKEY_CTRL_CMS_SIGN:
        if (arg1 == 0) {
            CMS_SignerInfo_get0_algs(arg2, NULL, NULL, &alg1, &alg2);
            return set_signer_algs(alg1, alg2, nid, md_nid);
        }
        return 1;
    case ASN1_PKEY_CTRL_PKCS7_ENCRYPT:
        if (arg1 == 0) {
            PKCS7_RECIP_INFO_get0_alg(arg2, &alg1);
            return set_recipient_alg(alg1, pkey, nid);
        }
        return 1;
    case ASN1_PKEY_CTRL_CMS_ENVELOPE:
        if (arg1 == 0) {
            CMS_RecipientInfo_ktri_get0_algs(arg2, NULL, NULL, &alg1);
            return set_recipient_alg(alg1, pkey, nid);
        }
        return 1;
    case ASN1_PKEY_CTRL_DEFAULT_MD_NID:
        *(int *)arg2 = md_nid;
        /* 2 tells OpenSSL that the digest is mandatory for this key type. */
        return 2;
    default:
        /* -2 marks an operation this method does not support. */
        return -2;
    }
}

static void mackey_free_gost(EVP_PKEY *pk)
{
    gost_mac_key_rec *key = EVP_PKEY_get0(pk);

    /* The MAC key record is wiped before it is freed. */
    if (key != NULL)
        OPENSSL_clear_free(key, sizeof(*key));
}

static int mac_ctrl_gost(EVP_PKEY *pkey, int op, long arg1, void *arg2)
{
    (void)pkey;
    (void)arg1;
    /* The MAC key's default digest is the GOST 28147-89 MAC; every other operation is unsupported. */
    if (op == ASN1_PKEY_CTRL_DEFAULT_MD_NID) {
        *(int *)arg2 = NID_id_Gost28147_89_MAC;
        return 2;
    }
    return -2;
}

static int mac_ctrl_gost_12(EVP_PKEY *pkey, int op, long arg1, void *arg2)
{
    (void)pkey;
    (void)arg1;
    /* Same as mac_ctrl_gost, but for the 2012 MAC nid. */
    if (op == ASN1_PKEY_CTRL_DEFAULT_MD_NID) {
        *(int *)arg2 = NID_gost_mac_12;
        return 2;
    }
    return -2;
}

/* On success the caller owns *ameth. An unlisted nid still gets a method with no callbacks, and
   the function returns 1. */
int register_ameth_gost(int nid, EVP_PKEY_ASN1_METHOD **ameth,
                        const char *pemstr, const char *info)
{
    *ameth = EVP_PKEY_asn1_new(nid, ASN1_PKEY_SIGPARAM_NULL, pemstr, info);
    if (*ameth == NULL)
        return 0;
    switch (nid) {
    case NID_id_GostR3410_2001:
    case NID_id_GostR3410_2012_256:
    case NID_id_GostR3410_2012_512:
        EVP_PKEY_asn1_set_free(*ameth, pkey_free_gost_ec);
        EVP_PKEY_asn1_set_private(*ameth, priv_decode_gost, priv_encode_gost,
                                  priv_print_gost_ec);
        /* The separate parameter encoding, decoding and printing exist only for 2001 keys. The
           2012 types keep their parameters only inside the key encodings. */
        EVP_PKEY_asn1_set_param(*ameth,
                                nid == NID_id_GostR3410_2001 ? gost2001_param_decode : NULL,
                                nid == NID_id_GostR3410_2001 ? gost2001_param_encode : NULL,
                                param_missing_gost_ec, param_copy_gost_ec,
                                param_cmp_gost_ec,
                                nid == NID_id_GostR3410_2001 ? param_print_gost_ec : NULL);
        EVP_PKEY_asn1_set_public(*ameth, pub_decode_gost_ec, pub_encode_gost_ec,
                                 pub_cmp_gost_ec, pub_print_gost_ec,
                                 pkey_size_gost, pkey_bits_gost);
        EVP_PKEY_asn1_set_ctrl(*ameth, pkey_ctrl_gost);
        /* The security bits are reported as the key size, 256 or 512. */
        EVP_PKEY_asn1_set_security_bits(*ameth, pkey_bits_gost);
        break;
    case NID_id_Gost28147_89_MAC:
        EVP_PKEY_asn1_set_free(*ameth, mackey_free_gost);
        EVP_PKEY_asn1_set_ctrl(*ameth, mac_ctrl_gost);
        break;
    case NID_gost_mac_12:
        EVP_PKEY_asn1_set_free(*ameth, mackey_free_gost);
        EVP_PKEY_asn1_set_ctrl(*ameth, mac_ctrl_gost_12);
        break;
    default:
        break;
    }
    return 1;
}
