/*
 * Public-key methods of the GOST key types: controls, parameter and key
 * generation, verification, and the GOST 28147-89 MAC through the
 * digest-sign interface.
 */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "gost_lcl.h"

/* ---- GOST R 34.10 contexts -------------------------------------------- */

static int pkey_gost_init(EVP_PKEY_CTX *ctx)
{
    /* Zeroed data means no parameter set (NID_undef), no digest and no UKM until controls set
       them. When the context already has a GOST key, its curve name becomes the parameter set. A
       key of another type, or a GOST key without a group, makes init fail and frees the data. */
    struct gost_pkey_ctx_data *data;
    EVP_PKEY *pkey = EVP_PKEY_CTX_get0_pkey(ctx);

    data = OPENSSL_zalloc(sizeof(*data));
    if (data == NULL)
        return 0;
    if (pkey != NULL && EVP_PKEY_get0(pkey) != NULL) {
        EC_KEY *ec = EVP_PKEY_get0(pkey);
        switch (EVP_PKEY_base_id(pkey)) {
        case NID_id_GostR3410_2001:
        case NID_id_GostR3410_2012_256:
        case NID_id_GostR3410_2012_512:
            if (EC_KEY_get0_group(ec) != NULL) {
                data->paramset_nid = EC_GROUP_get_curve_name(EC_KEY_get0_group(ec));
                break;
            }
            /* fall through */
        default:
            OPENSSL_free(data);
            return 0;
        }
    }
    EVP_PKEY_CTX_set_data(ctx, data);
    return 1;
}

static void pkey_gost_cleanup(EVP_PKEY_CTX *ctx)
{
    /* The UKM, when present, was allocated by EVP_PKEY_CTRL_SET_IV with exactly GOST_UKM_SIZE
       bytes, so that is the size cleared. */
    struct gost_pkey_ctx_data *data = EVP_PKEY_CTX_get_data(ctx);

    if (data == NULL)
        return;
    OPENSSL_clear_free(data->ukm, GOST_UKM_SIZE);
    OPENSSL_free(data);
    EVP_PKEY_CTX_set_data(ctx, NULL);
}

static int pkey_gost_copy(EVP_PKEY_CTX *dst, const EVP_PKEY_CTX *src)
{
    struct gost_pkey_ctx_data *dst_data, *src_data;

    /* dst is first initialized from its own key, then the struct copy replaces all of it with
       src's values. Resetting ukm also keeps both cleanups from freeing the same buffer. */
    if (!pkey_gost_init(dst))
        return 0;
    src_data = EVP_PKEY_CTX_get_data((EVP_PKEY_CTX *)src);
    dst_data = EVP_PKEY_CTX_get_data(dst);
    if (src_data == NULL || dst_data == NULL)
        return 0;
    *dst_data = *src_data;
    /* The UKM belongs to one exchange: a copy starts without it. */
    dst_data->ukm = NULL;
    return 1;
}

static int pkey_gost_ctrl(EVP_PKEY_CTX *ctx, int type, int p1, void *p2)
{
    struct gost_pkey_ctx_data *pctx = EVP_PKEY_CTX_get_data(ctx);

    if (pctx == NULL)
        return 0;
    switch (type) {
    case EVP_PKEY_CTRL_MD: {
        EVP_PKEY *key = EVP_PKEY_CTX_get0_pkey(ctx);
        int key_nid = key != NULL ? EVP_PKEY_base_id(key) : NID_undef;

        /* A signing digest is accepted only once a key is present, and only when its NID equals
           what gost_key_default_digest gives for that key's type. */
        if (p2 == NULL || key_nid == NID_undef
                || EVP_MD_type((const EVP_MD *)p2) != gost_key_default_digest(key_nid)) {
            GOSTerr(GOST_F_PKEY_GOST_CTRL, GOST_R_INVALID_DIGEST_TYPE);
            return 0;
        }
        pctx->sign_digest = (const EVP_MD *)p2;
        return 1;
    }
    /* Peer-key control: p1 values 0 and 1 are accepted without storing anything, and 2 reports
       whether 3 has marked the context. Any other p1 falls through to the unsupported-control
       result. */
    case EVP_PKEY_CTRL_PEER_KEY:
        if (p1 == 0 || p1 == 1)
            return 1;
        if (p1 == 2)
            return pctx->peer_key_marked;
        if (p1 == 3) {
            pctx->peer_key_marked = 1;
            return 1;
        }
        break;
    /* Accepted as no-ops so PKCS7, CMS and digest setup proceed on these key types. */
    case EVP_PKEY_CTRL_PKCS7_ENCRYPT:
    case EVP_PKEY_CTRL_PKCS7_DECRYPT:
    case EVP_PKEY_CTRL_PKCS7_SIGN:
    case EVP_PKEY_CTRL_DIGESTINIT:
    case EVP_PKEY_CTRL_CMS_ENCRYPT:
    case EVP_PKEY_CTRL_CMS_DECRYPT:
    case EVP_PKEY_CTRL_CMS_SIGN:
        return 1;
    case EVP_PKEY_CTRL_SET_IV: {
        unsigned char *ukm;

        /* Key agreement reads exactly eight bytes of UKM. */
        if (p2 == NULL || p1 != GOST_UKM_SIZE) {
            GOSTerr(GOST_F_PKEY_GOST_CTRL, GOST_R_INVALID_IV_LENGTH);
            return 0;
        }
        /* The new copy is made before the old UKM is freed, so a failed allocation leaves the
           previous UKM in place; a repeat call replaces it. */
        ukm = OPENSSL_memdup(p2, GOST_UKM_SIZE);
        if (ukm == NULL) {
            GOSTerr(GOST_F_PKEY_GOST_CTRL, ERR_R_MALLOC_FAILURE);
            return 0;
        }
        OPENSSL_clear_free(pctx->ukm, GOST_UKM_SIZE);
        pctx->ukm = ukm;
        return 1;
    }
    /* p2 must point to an EVP_MD pointer; the value is NULL until EVP_PKEY_CTRL_MD has set a
       digest. */
    case EVP_PKEY_CTRL_GET_MD:
        *(const EVP_MD **)p2 = pctx->sign_digest;
        return 1;
    /* Stored unchecked; paramgen checks it later through gost_curve_bits and fill_GOST_EC_params. */
    case GOST_PKEY_CTRL_PARAMSET:
        pctx->paramset_nid = p1;
        return 1;
    default:
        break;
    }
    /* -2 tells the EVP layer the control is unsupported. */
    GOSTerr(GOST_F_PKEY_GOST_CTRL, GOST_R_CTRL_CALL_FAILED);
    return -2;
}

/* "paramset" value of the 256-bit methods. */
static int paramset_nid_256(const char *value)
{
    /* Short letter aliases, matched case-insensitively, so "xa" selects XchA. */
    static const struct {
        const char *name;
        int nid;
    } letters[] = {
        {"A", NID_id_GostR3410_2001_CryptoPro_A_ParamSet},
        {"B", NID_id_GostR3410_2001_CryptoPro_B_ParamSet},
        {"C", NID_id_GostR3410_2001_CryptoPro_C_ParamSet},
        {"0", NID_id_GostR3410_2001_TestParamSet},
        {"XA", NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet},
        {"XB", NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet},
    };
    int nid;

    for (size_t i = 0; i < sizeof(letters) / sizeof(letters[0]); i++)
        if (OPENSSL_strcasecmp(value, letters[i].name) == 0)
            return letters[i].nid;
    /* An unmatched one-letter value, or a two-letter one starting with X (for example "D" or
       "XC"), is rejected without an object lookup or queued error. */
    if (strlen(value) == 1 || (strlen(value) == 2 && toupper((unsigned char)value[0]) == 'X'))
        return NID_undef;
    /* Longer values go through OBJ_txt2nid, so a long name, short name or dotted OID works. An
       unknown name returns NID_undef without queuing an error. */
    nid = OBJ_txt2nid(value);
    if (nid == NID_undef)
        return NID_undef;
    /* A known object is accepted only when its NID lies numerically between TestParamSet and XchB
       inclusive. */
    if (nid < NID_id_GostR3410_2001_TestParamSet
            || nid > NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet) {
        GOSTerr(GOST_F_PKEY_GOST_EC_CTRL_STR_256, GOST_R_INVALID_PARAMSET);
        return NID_undef;
    }
    return nid;
}

/* "paramset" value of the 512-bit method. */
static int paramset_nid_512(const char *value)
{
    int nid;

    /* Besides "A" and "B", only a value of two or more characters is looked up, and it must
       resolve to one of the two 512-bit sets. */
    if (OPENSSL_strcasecmp(value, "A") == 0)
        return NID_id_tc26_gost_3410_2012_512_paramSetA;
    if (OPENSSL_strcasecmp(value, "B") == 0)
        return NID_id_tc26_gost_3410_2012_512_paramSetB;
    if (strlen(value) < 2)
        return NID_undef;
    nid = OBJ_txt2nid(value);
    if (nid == NID_undef)
        return NID_undef;
    if (nid != NID_id_tc26_gost_3410_2012_512_paramSetA
            && nid != NID_id_tc26_gost_3410_2012_512_paramSetB) {
        GOSTerr(GOST_F_PKEY_GOST_EC_CTRL_STR_512, GOST_R_INVALID_PARAMSET);
        return NID_undef;
    }
    return nid;
}

static int ctrl_str_paramset(EVP_PKEY_CTX *ctx, const char *type,
                             const char *value, int (*lookup)(const char *))
{
    int nid;

    /* -2 means the control name is not handled here; 0 reports a missing or unknown value. */
    if (strcmp(type, "paramset") != 0)
        return -2;
    if (value == NULL)
        return 0;
    nid = lookup(value);
    if (nid == NID_undef)
        return 0;
    return pkey_gost_ctrl(ctx, GOST_PKEY_CTRL_PARAMSET, nid, NULL);
}

static int pkey_gost_ec_ctrl_str_256(EVP_PKEY_CTX *ctx, const char *type,
                                     const char *value)
{
    return ctrl_str_paramset(ctx, type, value, paramset_nid_256);
}

static int pkey_gost_ec_ctrl_str_512(EVP_PKEY_CTX *ctx, const char *type,
                                     const char *value)
{
    return ctrl_str_paramset(ctx, type, value, paramset_nid_512);
}

/* ---- parameter and key generation ------------------------------------- */

static int pkey_gost_paramgen_init(EVP_PKEY_CTX *ctx)
{
    (void)ctx;
    return 1;
}

/* Builds the context's parameter set into pkey. The 2001 method keeps its key type but needs a
   256-bit curve. The 2012 path picks the type from the curve, so a 512-bit set gives a 2012-512
   key and a CryptoPro set a 2012-256 key, even through the 2012-512 method. An unknown curve gives
   bits 0 and then fails in fill_GOST_EC_params. */
static int paramgen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey, int key_nid, int func)
{
    struct gost_pkey_ctx_data *data = EVP_PKEY_CTX_get_data(ctx);
    EC_KEY *ec;
    int bits;

    if (data == NULL || data->paramset_nid == NID_undef) {
        GOSTerr(func, GOST_R_NO_PARAMETERS_SET);
        return 0;
    }
    bits = gost_curve_bits(data->paramset_nid);
    if (key_nid != NID_id_GostR3410_2001)
        key_nid = bits == 512 ? NID_id_GostR3410_2012_512 : NID_id_GostR3410_2012_256;
    else if (bits != 256) {
        GOSTerr(func, GOST_R_INVALID_PARAMSET);
        return 0;
    }
    ec = EC_KEY_new();
    if (ec == NULL || !fill_GOST_EC_params(ec, data->paramset_nid)
            || !EVP_PKEY_assign(pkey, key_nid, ec)) {
        EC_KEY_free(ec);
        return 0;
    }
    return 1;
}

static int pkey_gost2001_paramgen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey)
{
    return paramgen(ctx, pkey, NID_id_GostR3410_2001, GOST_F_PKEY_GOST01_PARAMGEN);
}

static int pkey_gost2012_paramgen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey)
{
    return paramgen(ctx, pkey, NID_id_GostR3410_2012_256, GOST_F_PKEY_GOST12_PARAMGEN);
}

static int pkey_gost2001cp_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey)
{
    /* The curve is set first through paramgen; then the private key is generated into the EC_KEY
       just assigned. */
    return pkey_gost2001_paramgen(ctx, pkey) && gost_ec_keygen(EVP_PKEY_get0(pkey));
}

static int pkey_gost2012cp_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey)
{
    return pkey_gost2012_paramgen(ctx, pkey) && gost_ec_keygen(EVP_PKEY_get0(pkey));
}

/* ---- signatures -------------------------------------------------------- */

int pkey_gost_ec_cp_sign(EVP_PKEY_CTX *ctx, unsigned char *sig,
                         size_t *siglen, const unsigned char *tbs,
                         size_t tbs_len)
{
    EVP_PKEY *pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    int size;
    DSA_SIG *s;

    if (siglen == NULL || pkey == NULL)
        return 0;
    /* Only sizes 64 and 128 are signed, and s and r each fill half of it, 32 or 64 bytes. */
    size = EVP_PKEY_size(pkey);
    if (size != 64 && size != 128)
        return 0;
    /* A NULL sig is a size query, answered before anything is signed. */
    if (sig == NULL) {
        *siglen = (size_t)size;
        return 1;
    }
    if (*siglen < (size_t)size)
        return 0;
    s = gost_ec_sign(tbs, (int)tbs_len, EVP_PKEY_get0(pkey));
    if (s == NULL)
        return 0;
    return pack_sign_cp(s, size / 2, sig, siglen);
}

static int pkey_gost_ec_cp_verify(EVP_PKEY_CTX *ctx, const unsigned char *sig,
                                  size_t siglen, const unsigned char *tbs,
                                  size_t tbs_len)
{
    /* Digests longer than 64 bytes are refused before the signature is parsed. */
    EVP_PKEY *pub_key = EVP_PKEY_CTX_get0_pkey(ctx);
    DSA_SIG *s;
    int ok;

    /* A signature is exactly s || r of the key's size: padded or extended
     * encodings of a good one are not accepted. */
    if (sig == NULL || pub_key == NULL || tbs_len > 64
        || siglen != (size_t)EVP_PKEY_size(pub_key))
        return 0;
    s = unpack_cp_signature(sig, siglen);
    if (s == NULL)
        return 0;
    ok = gost_ec_verify(tbs, (int)tbs_len, s, EVP_PKEY_get0(pub_key));
    DSA_SIG_free(s);
    return ok;
}

static int pkey_gost_encrypt_init(EVP_PKEY_CTX *ctx)
{
    (void)ctx;
    return 1;
}

static int pkey_gost_derive_init(EVP_PKEY_CTX *ctx)
{
    (void)ctx;
    return 1;
}

/* ---- GOST 28147-89 MAC ------------------------------------------------- */

static int pkey_gost_mac_init(EVP_PKEY_CTX *ctx)
{
    /* Defaults to a 4-byte MAC. A key already in the context supplies its parameter set and MAC
       length, while its key bytes stay in the key record and are passed at DIGESTINIT. */
    struct gost_mac_ctx_data *data = OPENSSL_zalloc(sizeof(*data));
    EVP_PKEY *pkey = EVP_PKEY_CTX_get0_pkey(ctx);

    if (data == NULL)
        return 0;
    data->mac_length = 4;
    if (pkey != NULL) {
        gost_mac_key_rec *key = EVP_PKEY_get0(pkey);
        if (key != NULL) {
            data->paramset_nid = key->paramset_nid;
            data->mac_length = key->mac_length;
        }
    }
    EVP_PKEY_CTX_set_data(ctx, data);
    return 1;
}

static void pkey_gost_mac_cleanup(EVP_PKEY_CTX *ctx)
{
    struct gost_mac_ctx_data *data = EVP_PKEY_CTX_get_data(ctx);

    /* Clearing the whole struct also wipes the 32-byte MAC key. */
    OPENSSL_clear_free(data, sizeof(*data));
    EVP_PKEY_CTX_set_data(ctx, NULL);
}

static int pkey_gost_mac_copy(EVP_PKEY_CTX *dst, const EVP_PKEY_CTX *src)
{
    struct gost_mac_ctx_data *dst_data, *src_data;

    /* dst's defaults are overwritten by a full copy of src's data, MAC key included. Without src
       data, dst keeps its defaults and the copy still succeeds. */
    if (!pkey_gost_mac_init(dst))
        return 0;
    src_data = EVP_PKEY_CTX_get_data((EVP_PKEY_CTX *)src);
    dst_data = EVP_PKEY_CTX_get_data(dst);
    if (src_data != NULL && dst_data != NULL)
        *dst_data = *src_data;
    return 1;
}

static int pkey_gost_mac_ctrl(EVP_PKEY_CTX *ctx, int type, int p1, void *p2)
{
    struct gost_mac_ctx_data *data = EVP_PKEY_CTX_get_data(ctx);

    if (data == NULL)
        return 0;
    switch (type) {
    case EVP_PKEY_CTRL_MD: {
        int nid = p2 != NULL ? EVP_MD_type((const EVP_MD *)p2) : NID_undef;

        /* Only the two GOST MAC digests are allowed; a NULL p2 maps to NID_undef and fails. */
        if (nid != NID_id_Gost28147_89_MAC && nid != NID_gost_mac_12) {
            GOSTerr(GOST_F_PKEY_GOST_MAC_CTRL, GOST_R_INVALID_DIGEST_TYPE);
            return 0;
        }
        data->mac_digest = (const EVP_MD *)p2;
        return 1;
    }
    case EVP_PKEY_CTRL_PKCS7_ENCRYPT:
    case EVP_PKEY_CTRL_PKCS7_DECRYPT:
    case EVP_PKEY_CTRL_PKCS7_SIGN:
        return 1;
    case EVP_PKEY_CTRL_SET_MAC_KEY:
        /* MAC keys are exactly 32 bytes. Setting key_present makes this key win over the
           EVP_PKEY's key at DIGESTINIT and lets keygen run. */
        if (p1 != 32 || p2 == NULL) {
            GOSTerr(GOST_F_PKEY_GOST_MAC_CTRL, GOST_R_INVALID_MAC_KEY_LENGTH);
            return 0;
        }
        memcpy(data->mac_key, p2, 32);
        data->key_present = 1;
        return 1;
    case EVP_PKEY_CTRL_DIGESTINIT: {
        EVP_MD_CTX *mctx = p2;
        const EVP_MD *md = EVP_MD_CTX_md(mctx);

        if (md == NULL)
            return 0;
        /* The digest gets the key through its own ctrl. When set by EVP_PKEY_CTRL_SET_MAC_KEY, it
           passes the raw 32 bytes; otherwise it passes the context key's record with length 0. */
        if (data->key_present)
            return EVP_MD_meth_get_ctrl(md)(mctx, GOST_MD_CTRL_SET_KEY, 32,
                                            data->mac_key);
        {
            EVP_PKEY *pkey = EVP_PKEY_CTX_get0_pkey(ctx);
            gost_mac_key_rec *key = pkey != NULL ? EVP_PKEY_get0(pkey) : NULL;

            if (key == NULL) {
                GOSTerr(GOST_F_PKEY_GOST_MAC_CTRL, GOST_R_MAC_KEY_NOT_SET);
                return 0;
            }
            return EVP_MD_meth_get_ctrl(md)(mctx, GOST_MD_CTRL_SET_KEY, 0, key);
        }
    }
    case EVP_PKEY_CTRL_GET_MD:
        *(const EVP_MD **)p2 = data->mac_digest;
        return 1;
    case GOST_PKEY_CTRL_PARAMSET: {
        /* Unlike the R 34.10 ctrl, the parameter set arrives as a gost_cipher_list row in p2, and
           only its nid is kept. */
        const gost_cipher_list_entry *row = p2;

        if (row == NULL)
            return 0;
        data->paramset_nid = row->nid;
        return 1;
    }
    case GOST_PKEY_CTRL_MAC_LEN:
        /* MAC lengths run from 1 to 8 bytes. */
        if (p1 < 1 || p1 > 8) {
            GOSTerr(GOST_F_PKEY_GOST_MAC_CTRL, GOST_R_INVALID_MAC_SIZE);
            return 0;
        }
        data->mac_length = (short)p1;
        return 1;
    default:
        return -2;
    }
}

static int pkey_gost_mac_ctrl_str(EVP_PKEY_CTX *ctx, const char *type,
                                  const char *value)
{
    if (value == NULL)
        return 0;
    /* "key" uses the string's own 32 characters as key bytes; "hexkey" takes hex, so 64 hex digits
       make the 32 bytes. */
    if (strcmp(type, "key") == 0) {
        if (strlen(value) != 32) {
            GOSTerr(GOST_F_PKEY_GOST_MAC_CTRL_STR, GOST_R_INVALID_MAC_KEY_LENGTH);
            return 0;
        }
        return pkey_gost_mac_ctrl(ctx, EVP_PKEY_CTRL_SET_MAC_KEY, 32, (void *)value);
    }
    if (strcmp(type, "hexkey") == 0) {
        long keylen = 0;
        unsigned char *keybuf = OPENSSL_hexstr2buf(value, &keylen);
        int ret;

        if (keybuf == NULL || keylen != 32) {
            GOSTerr(GOST_F_PKEY_GOST_MAC_CTRL_STR, GOST_R_INVALID_MAC_KEY_LENGTH);
            /* The decoded buffer is cleared before freeing, on failure too. */
            OPENSSL_clear_free(keybuf, keybuf != NULL ? (size_t)keylen : 0);
            return 0;
        }
        ret = pkey_gost_mac_ctrl(ctx, EVP_PKEY_CTRL_SET_MAC_KEY, 32, keybuf);
        OPENSSL_clear_free(keybuf, 32);
        return ret;
    }
    if (strcmp(type, "size") == 0) {
        char *endptr;
        /* The whole value must be a decimal number from 1 to 8. An empty value parses as 0 with
           endptr at its end and is rejected by the range check. */
        long size = strtol(value, &endptr, 10);

        if (*endptr != '\0' || size < 1 || size > 8) {
            GOSTerr(GOST_F_PKEY_GOST_MAC_CTRL_STR, GOST_R_INVALID_MAC_SIZE);
            return 0;
        }
        return pkey_gost_mac_ctrl(ctx, GOST_PKEY_CTRL_MAC_LEN, (int)size, NULL);
    }
    if (strcmp(type, "paramset") == 0) {
        int nid = OBJ_txt2nid(value);

        /* The name must resolve to a NID listed in gost_cipher_list. An unknown name ends the loop
           at once and reports invalid MAC parameters. */
        for (const gost_cipher_list_entry *row = gost_cipher_list;
             nid != NID_undef && row->nid != NID_undef; row++)
            if (row->nid == nid)
                return pkey_gost_mac_ctrl(ctx, GOST_PKEY_CTRL_PARAMSET, 0, (void *)row);
        GOSTerr(GOST_F_PKEY_GOST_MAC_CTRL_STR, GOST_R_INVALID_MAC_PARAMS);
        return 0;
    }
    /* Unknown control names get -2, reported by the EVP layer as unsupported. */
    return -2;
}

static int mac_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey, int nid)
{
    struct gost_mac_ctx_data *data = EVP_PKEY_CTX_get_data(ctx);
    gost_mac_key_rec *key;

    /* A MAC key is generated only from a key set through the key controls, and the parameter set
       and MAC length come along with it. */
    if (data == NULL || !data->key_present) {
        GOSTerr(GOST_F_PKEY_GOST_MAC_KEYGEN, GOST_R_MAC_KEY_NOT_SET);
        return 0;
    }
    key = OPENSSL_zalloc(sizeof(*key));
    if (key == NULL)
        return 0;
    key->paramset_nid = data->paramset_nid;
    memcpy(key->mac_key, data->mac_key, 32);
    key->mac_length = data->mac_length;
    /* After a successful assign, pkey owns the record; on failure it is cleared and freed here. */
    if (!EVP_PKEY_assign(pkey, nid, key)) {
        OPENSSL_clear_free(key, sizeof(*key));
        return 0;
    }
    return 1;
}

static int pkey_gost_mac_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey)
{
    return mac_keygen(ctx, pkey, NID_id_Gost28147_89_MAC);
}

static int pkey_gost_mac_keygen_12(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey)
{
    return mac_keygen(ctx, pkey, NID_gost_mac_12);
}

static int pkey_gost_mac_signctx_init(EVP_PKEY_CTX *ctx, EVP_MD_CTX *mctx)
{
    (void)mctx;
    /* Creates MAC context data when the context has none yet. */
    if (EVP_PKEY_CTX_get_data(ctx) == NULL && !pkey_gost_mac_init(ctx)) {
        GOSTerr(GOST_F_PKEY_GOST_MAC_SIGNCTX_INIT, GOST_R_MAC_KEY_NOT_SET);
        return 0;
    }
    return 1;
}

static int pkey_gost_mac_signctx(EVP_PKEY_CTX *ctx, unsigned char *sig,
                                 size_t *siglen, EVP_MD_CTX *mctx)
{
    struct gost_mac_ctx_data *data = EVP_PKEY_CTX_get_data(ctx);
    unsigned int tmpsiglen;
    int ret;

    if (siglen == NULL || data == NULL)
        return 0;
    /* A NULL sig asks for the configured MAC length. */
    tmpsiglen = (unsigned int)data->mac_length;
    if (sig == NULL) {
        *siglen = tmpsiglen;
        return 1;
    }
    if (*siglen < tmpsiglen)
        return 0;
    /* The digest is told the MAC length before finishing, and siglen reports that length. */
    EVP_MD_meth_get_ctrl(EVP_MD_CTX_md(mctx))(mctx, GOST_MD_CTRL_MAC_LEN,
                                              data->mac_length, NULL);
    ret = EVP_DigestFinal_ex(mctx, sig, &tmpsiglen);
    *siglen = data->mac_length;
    return ret;
}

/* ---- method tables ----------------------------------------------------- */

int register_pmeth_gost(int id, EVP_PKEY_METHOD **pmeth, int flags)
{
    /* Unknown ids are refused before any method is allocated. */
    switch (id) {
    case NID_id_GostR3410_2001:
    case NID_id_GostR3410_2012_256:
    case NID_id_GostR3410_2012_512:
    case NID_id_Gost28147_89_MAC:
    case NID_gost_mac_12:
        break;
    default:
        return 0;
    }
    *pmeth = EVP_PKEY_meth_new(id, flags);
    if (*pmeth == NULL)
        return 0;
    switch (id) {
    case NID_id_GostR3410_2001:
    case NID_id_GostR3410_2012_256:
    case NID_id_GostR3410_2012_512:
        /* The three R 34.10 types share every callback except ctrl_str, where only 2012-512 takes
           512-bit set names, and paramgen and keygen, where 2001 has its own. Sign, verify and
           decrypt have no init callback. */
        EVP_PKEY_meth_set_init(*pmeth, pkey_gost_init);
        EVP_PKEY_meth_set_cleanup(*pmeth, pkey_gost_cleanup);
        EVP_PKEY_meth_set_copy(*pmeth, pkey_gost_copy);
        EVP_PKEY_meth_set_ctrl(*pmeth, pkey_gost_ctrl,
                               id == NID_id_GostR3410_2012_512
                               ? pkey_gost_ec_ctrl_str_512
                               : pkey_gost_ec_ctrl_str_256);
        EVP_PKEY_meth_set_paramgen(*pmeth, pkey_gost_paramgen_init,
                                   id == NID_id_GostR3410_2001
                                   ? pkey_gost2001_paramgen
                                   : pkey_gost2012_paramgen);
        EVP_PKEY_meth_set_keygen(*pmeth, NULL,
                                 id == NID_id_GostR3410_2001
                                 ? pkey_gost2001cp_keygen
                                 : pkey_gost2012cp_keygen);
        EVP_PKEY_meth_set_sign(*pmeth, NULL, pkey_gost_ec_cp_sign);
        EVP_PKEY_meth_set_verify(*pmeth, NULL, pkey_gost_ec_cp_verify);
        EVP_PKEY_meth_set_encrypt(*pmeth, pkey_gost_encrypt_init,
                                  pkey_GOST_ECcp_encrypt);
        EVP_PKEY_meth_set_decrypt(*pmeth, NULL, pkey_GOST_ECcp_decrypt);
        EVP_PKEY_meth_set_derive(*pmeth, pkey_gost_derive_init,
                                 pkey_gost_ec_derive);
        break;
    default:
        /* The two MAC types differ only in the key type their keygen assigns; MACs are made
           through the digest-sign callbacks. */
        EVP_PKEY_meth_set_init(*pmeth, pkey_gost_mac_init);
        EVP_PKEY_meth_set_cleanup(*pmeth, pkey_gost_mac_cleanup);
        EVP_PKEY_meth_set_copy(*pmeth, pkey_gost_mac_copy);
        EVP_PKEY_meth_set_ctrl(*pmeth, pkey_gost_mac_ctrl, pkey_gost_mac_ctrl_str);
        EVP_PKEY_meth_set_keygen(*pmeth, NULL,
                                 id == NID_id_Gost28147_89_MAC
                                 ? pkey_gost_mac_keygen
                                 : pkey_gost_mac_keygen_12);
        EVP_PKEY_meth_set_signctx(*pmeth, pkey_gost_mac_signctx_init,
                                  pkey_gost_mac_signctx);
        break;
    }
    return 1;
}
