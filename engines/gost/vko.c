/*
 * GOST key-transport decryption: with a key carrying token key data the
 * key-encryption key is agreed on the token (VKO, C_DeriveKey) and the
 * content key unwrapped there (C_UnwrapKey); other keys decrypt in
 * software.
 */
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "err.h"
#include "gost_lcl.h"
#include "gost_vko_block.h"
#include "p11_session.h"
#include "token_ops.h"

#define CEK_SIZE        32
#define WRAPPED_SIZE    (32 + 4)     /* encrypted key, then its MAC */
#define MAX_COORD       64

/* DER OIDs of the two cipher parameter sets a transport may name. */
static const unsigned char oid_cryptopro_a[] = {   /* 1.2.643.2.2.31.1 */
    0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01};
static const unsigned char oid_tc26_z[] = {        /* 1.2.643.7.1.2.5.1.1 */
    0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01};

/* A decoded transport with the values the token needs. */
typedef struct {
    GOST_KEY_TRANSPORT *gkt;
    int cipher_nid;
    const unsigned char *ukm;                 /* 8 bytes */
    unsigned char wrapped[WRAPPED_SIZE];
    unsigned char point[2 * MAX_COORD];       /* x then y, little-endian */
    CK_ULONG point_len;
} transport;

/* A big-endian coordinate padded to n bytes and stored little-endian. */
static int put_coordinate_le(unsigned char *out, const BIGNUM *v, int n)
{
    unsigned char be[MAX_COORD];
    int i;

    if (n > MAX_COORD || BN_bn2binpad(v, be, n) != n)
        return 0;
    for (i = 0; i < n; i++)
        out[i] = be[n - 1 - i];
    return 1;
}

/* Decodes the structure: -1 (with an entry) for a malformed one, 1 when
 * decoded. */
static int decode_transport(transport *t, const unsigned char *in, size_t inlen)
{
    const unsigned char *p = in;

    t->gkt = d2i_GOST_KEY_TRANSPORT(NULL, &p, (long)inlen);
    if (t->gkt == NULL) {
        GOSTerr(GOST_F_PKEY_GOST_ECCP_DECRYPT, GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO);
        return -1;
    }
    t->cipher_nid = OBJ_obj2nid(t->gkt->key_agreement_info->cipher);
    if (t->cipher_nid == NID_undef) {
        GOSTerr(GOST_F_PKEY_GOST_ECCP_DECRYPT, GOST_R_ERROR_PARSING_CIPHER_NID);
        return -1;
    }
    if (ASN1_STRING_length(t->gkt->key_agreement_info->eph_iv) != GOST_UKM_SIZE
            || ASN1_STRING_length(t->gkt->key_info->encrypted_key) != 32
            || ASN1_STRING_length(t->gkt->key_info->imit) != 4) {
        GOSTerr(GOST_F_PKEY_GOST_ECCP_DECRYPT, GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO);
        return -1;
    }
    t->ukm = ASN1_STRING_get0_data(t->gkt->key_agreement_info->eph_iv);
    memcpy(t->wrapped, ASN1_STRING_get0_data(t->gkt->key_info->encrypted_key), 32);
    memcpy(t->wrapped + 32, ASN1_STRING_get0_data(t->gkt->key_info->imit), 4);
    return 1;
}

/*
 * The sender's ephemeral point in the token's form: x then y, each padded
 * to the size of the recipient's curve and stored little-endian.  A
 * coordinate is often a byte shorter than the curve; only longer ones are
 * refused.  0 without an entry when the point is missing or too long.
 */
static int ephemeral_point(transport *t, const EC_KEY *priv)
{
    X509_PUBKEY *pub = t->gkt->key_agreement_info->ephem_key;
    int n = (EC_GROUP_get_degree(EC_KEY_get0_group(priv)) + 7) / 8;
    EVP_PKEY *eph = NULL;
    const EC_KEY *ec;
    const EC_POINT *point;
    BIGNUM *x = BN_new(), *y = BN_new();
    int ok = 0;

    ERR_set_mark();
    if (pub == NULL || x == NULL || y == NULL || n <= 0 || n > MAX_COORD)
        goto end;
    eph = X509_PUBKEY_get(pub);
    ec = eph != NULL ? EVP_PKEY_get0(eph) : NULL;
    point = ec != NULL ? EC_KEY_get0_public_key(ec) : NULL;
    /* The point must lie on the recipient's own curve: the token takes the
     * coordinates as a point of that curve, whatever curve the sender named. */
    if (point == NULL
            || EC_GROUP_cmp(EC_KEY_get0_group(ec), EC_KEY_get0_group(priv), NULL) != 0
            || !EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), point, x, y, NULL))
        goto end;
    if (!put_coordinate_le(t->point, x, n) || !put_coordinate_le(t->point + n, y, n))
        goto end;
    t->point_len = (CK_ULONG)(2 * n);
    ok = 1;
end:
    ERR_pop_to_mark();
    EVP_PKEY_free(eph);
    BN_free(x);
    BN_free(y);
    return ok;
}

/* Derives the key-encryption key from the private key and the point. */
static CK_RV derive_kek(const zv_ge_key_data *kd, int key_type, const transport *t,
                        CK_ATTRIBUTE *tmpl, CK_ULONG count, CK_OBJECT_HANDLE *kek)
{
    const zv_ge_p11_session *s = kd->session;
    unsigned char block[GOST_VKO2012_BLOCK_MAX];
    CK_GOSTR3410_DERIVE_PARAMS params;
    CK_MECHANISM mech;

    if (key_type == NID_id_GostR3410_2001) {
        params.kdf = CKD_ZV_KDF_2012_256;
        params.pPublicData = (CK_BYTE_PTR)t->point;
        params.ulPublicDataLen = t->point_len;
        params.pUKM = (CK_BYTE_PTR)t->ukm;
        params.ulUKMLen = GOST_UKM_SIZE;
        mech.mechanism = CKM_GOSTR3410_DERIVE;
        mech.pParameter = &params;
        mech.ulParameterLen = sizeof(params);
    } else {
        mech.mechanism = CKM_ZV_GOSTR3410_2012_DERIVE;
        mech.pParameter = block;
        mech.ulParameterLen = (CK_ULONG)gost_vko2012_block(block, CKD_ZV_KDF_2012_256, t->point,
                                                           t->point_len, t->ukm, GOST_UKM_SIZE);
    }
    return s->functions->C_DeriveKey(s->session, &mech, kd->object, tmpl, count, kek);
}

/* Runs the token's part with the wrapper's lock held: 1 with the content
 * key in out, 0 on failure. */
static int token_unwrap_locked(const zv_ge_key_data *kd, int key_type, const transport *t,
                               unsigned char *out, size_t *outlen)
{
    const zv_ge_p11_session *s = kd->session;
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE ktype = CKK_GOST28147;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_ATTRIBUTE kek_tmpl[4] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_KEY_TYPE, &ktype, sizeof(ktype)},
        {CKA_TOKEN, &no, sizeof(no)},
        {CKA_GOST28147_PARAMS, NULL, 0},
    };
    CK_ATTRIBUTE cek_tmpl[5] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_KEY_TYPE, &ktype, sizeof(ktype)},
        {CKA_TOKEN, &no, sizeof(no)},
        {CKA_SENSITIVE, &no, sizeof(no)},
        {CKA_EXTRACTABLE, &yes, sizeof(yes)},
    };
    CK_MECHANISM wrap = {CKM_GOST28147_KEY_WRAP, (CK_VOID_PTR)t->ukm, GOST_UKM_SIZE};
    CK_ATTRIBUTE value = {CKA_VALUE, out, (CK_ULONG)*outlen};
    CK_OBJECT_HANDLE kek = CK_INVALID_HANDLE, cek = CK_INVALID_HANDLE;
    CK_RV rv;

    if (t->cipher_nid == NID_id_Gost28147_89_CryptoPro_A_ParamSet) {
        kek_tmpl[3].pValue = (CK_VOID_PTR)oid_cryptopro_a;
        kek_tmpl[3].ulValueLen = sizeof(oid_cryptopro_a);
    } else if (t->cipher_nid == NID_id_tc26_gost_28147_param_Z) {
        kek_tmpl[3].pValue = (CK_VOID_PTR)oid_tc26_z;
        kek_tmpl[3].ulValueLen = sizeof(oid_tc26_z);
    } else {
        return 0;
    }
    rv = derive_kek(kd, key_type, t, kek_tmpl, 4, &kek);
    if (rv != CKR_OK) {
        ZVGEerr(ZVGE_F_DERIVE, zv_ge_convert_p11_err(rv));
        return 0;
    }
    rv = s->functions->C_UnwrapKey(s->session, &wrap, kek, (CK_BYTE_PTR)t->wrapped,
                                   WRAPPED_SIZE, cek_tmpl, 5, &cek);
    if (rv == CKR_OK)
        rv = s->functions->C_GetAttributeValue(s->session, cek, &value, 1);
    if (rv != CKR_OK)
        ZVGEerr(ZVGE_F_UNWRAP, zv_ge_convert_p11_err(rv));
    else
        *outlen = (size_t)value.ulValueLen;
    if (cek != CK_INVALID_HANDLE)
        (void)s->functions->C_DestroyObject(s->session, cek);
    (void)s->functions->C_DestroyObject(s->session, kek);
    return rv == CKR_OK;
}

int zv_ge_vko(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *outlen,
              const unsigned char *in, size_t inlen)
{
    EVP_PKEY *pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    EC_KEY *ec = pkey != NULL ? EVP_PKEY_get0(pkey) : NULL;
    const zv_ge_key_data *kd;
    transport t;
    int type, ret;

    kd = ec != NULL ? EC_KEY_get_ex_data(ec, ZV_GE_KEY_DATA_INDEX) : NULL;
    if (kd == NULL || kd->session == NULL || outlen == NULL)
        return pkey_GOST_ECcp_decrypt(ctx, out, outlen, in, inlen);
    type = EVP_PKEY_base_id(pkey);
    if (type != NID_id_GostR3410_2001 && type != NID_id_GostR3410_2012_256
            && type != NID_id_GostR3410_2012_512) {
        GOSTerr(GOST_F_PKEY_GOST_ECCP_DECRYPT, GOST_R_WRONG_KEY_TYPE);
        return -1;
    }
    if (out == NULL) {
        *outlen = CEK_SIZE;
        return 1;
    }
    memset(&t, 0, sizeof(t));
    ret = decode_transport(&t, in, inlen);
    if (ret > 0)
        ret = ephemeral_point(&t, ec);
    if (ret > 0) {
        if (!zv_ge_p11_session_lock(kd->session)) {
            ret = 0;
        } else {
            ret = token_unwrap_locked(kd, type, &t, out, outlen);
            if (!zv_ge_p11_session_unlock(kd->session))
                ret = 0;
        }
    }
    OPENSSL_cleanse(t.wrapped, sizeof(t.wrapped));
    GOST_KEY_TRANSPORT_free(t.gkt);
    return ret;
}
