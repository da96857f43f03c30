/*
 * GOST R 34.10 signing: keys carrying token key data sign on the token
 * (through the vendor's entries when a confirming token may sign without
 * asking), all others in software.
 */
#include <string.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "err.h"
#include "gost_lcl.h"
#include "p11_session.h"
#include "token_ops.h"

/* The signature size of a GOST R 34.10 key type, 0 for another type. */
static size_t signature_size(int type)
{
    switch (type) {
    case NID_id_GostR3410_2001:
    case NID_id_GostR3410_2012_256:
        return 64;
    case NID_id_GostR3410_2012_512:
        return 128;
    default:
        return 0;
    }
}

/* Whether the key may sign through the vendor's entries: on a token that
 * confirms signatures, a key created without confirmation.  Failures
 * reading the token's type go to the queue; *rv then holds the code. */
static int sign_without_confirmation(const zv_ge_key_data *kd, CK_RV *rv)
{
    const zv_ge_p11_session *s = kd->session;
    pkcs11_ext_token_info info;
    CK_SESSION_INFO sinfo;
    CK_BYTE confirm = 1;
    CK_ATTRIBUTE attr = {KEY_ATTR_NEED_CONFIRM, &confirm, sizeof(confirm)};

    *rv = s->functions->C_GetSessionInfo(s->session, &sinfo);
    if (*rv != CKR_OK)
        return 0;
    /* A module without the vendor's list is no confirming token. */
    if (s->ext_functions == NULL || s->ext_functions->getTokenInfoExt == NULL)
        return 0;
    memset(&info, 0, sizeof(info));
    info.word[ZV_EXT_INFO_SIZE] = ZV_EXT_TOKEN_INFO_SIZE;
    *rv = s->ext_functions->getTokenInfoExt(sinfo.slotID, &info);
    if (*rv != CKR_OK)
        return 0;
    if (info.word[ZV_EXT_INFO_TYPE] != ZV_TOKEN_TYPE_CONFIRM)
        return 0;
    (void)s->functions->C_GetAttributeValue(s->session, kd->object, &attr, 1);
    return confirm == 0 && s->ext_functions->signInitNoConfirm != NULL
           && s->ext_functions->signNoConfirm != NULL;
}

static int token_sign(const zv_ge_key_data *kd, const EC_KEY *ec, unsigned char *sig,
                      size_t *siglen, const unsigned char *tbs, size_t tbslen)
{
    const zv_ge_p11_session *s = kd->session;
    CK_MECHANISM mech = {CKM_GOSTR3410, NULL, 0};
    CK_ULONG len = (CK_ULONG)*siglen;
    int vendor, ok;
    CK_RV rv;

    if (BN_num_bits(EC_GROUP_get0_order(EC_KEY_get0_group(ec))) == 512)
        mech.mechanism = CKM_ZV_GOSTR3410_512;
    if (!zv_ge_p11_session_lock(kd->session))
        return 0;
    vendor = sign_without_confirmation(kd, &rv);
    if (rv == CKR_OK) {
        if (vendor) {
            rv = s->ext_functions->signInitNoConfirm(s->session, &mech, kd->object);
            if (rv == CKR_OK)
                rv = s->ext_functions->signNoConfirm(s->session, (CK_BYTE_PTR)tbs,
                                                     (CK_ULONG)tbslen, sig, &len);
        } else {
            rv = s->functions->C_SignInit(s->session, &mech, kd->object);
            if (rv == CKR_OK)
                rv = s->functions->C_Sign(s->session, (CK_BYTE_PTR)tbs,
                                          (CK_ULONG)tbslen, sig, &len);
        }
    }
    ok = zv_ge_p11_session_unlock(kd->session);
    if (rv != CKR_OK) {
        ZVGEerr(ZVGE_F_SIGN, zv_ge_convert_p11_err(rv));
        return 0;
    }
    *siglen = (size_t)len;
    return ok;
}

int zv_ge_sign(EVP_PKEY_CTX *ctx, unsigned char *sig, size_t *siglen,
               const unsigned char *tbs, size_t tbslen)
{
    EVP_PKEY *pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    const zv_ge_key_data *kd;
    EC_KEY *ec;
    size_t size;

    if (siglen == NULL || pkey == NULL)
        return 0;
    size = signature_size(EVP_PKEY_base_id(pkey));
    if (size == 0)
        return 0;
    if (sig == NULL) {
        *siglen = size;
        return 1;
    }
    ec = EVP_PKEY_get0(pkey);
    kd = ec != NULL ? EC_KEY_get_ex_data(ec, ZV_GE_KEY_DATA_INDEX) : NULL;
    if (kd == NULL || kd->session == NULL)
        return pkey_gost_ec_cp_sign(ctx, sig, siglen, tbs, tbslen);
    /* The token writes the whole signature. */
    if (*siglen < size) {
        ZVGEerr(ZVGE_F_SIGN, zv_ge_convert_p11_err(CKR_BUFFER_TOO_SMALL));
        return 0;
    }
    return token_sign(kd, ec, sig, siglen, tbs, tbslen);
}
