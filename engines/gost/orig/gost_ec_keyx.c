/*
 * VKO key agreement (RFC 4357 for GOST R 34.10-2001, RFC 7836 for
 * GOST R 34.10-2012) and the GOST key transport of a 32-byte content key
 * (RFC 4490) over the CryptoPro key wrap.
 */
#include <string.h>

#include <openssl/rand.h>

#include "gost_lcl.h"

/*
 * The VKO point K = (d * UKM mod q) * Q written as x then y, each
 * little-endian in coord_len bytes: the value that VKO hashes.  1 or 0.
 */
int VKO_shared_point(unsigned char *out, const EC_POINT *pub_key,
                     const EC_KEY *priv_key, const unsigned char *ukm, int coord_len)
{
    /* The scalar is d * UKM mod q, with UKM read as a little-endian number of GOST_UKM_SIZE bytes,
       and K is that multiple of the peer's point. out must hold 2 * coord_len bytes, and coord_len
       must be at least the byte length of a coordinate, or the padded stores below fail and the
       call returns 0. */
    const EC_GROUP *group = EC_KEY_get0_group(priv_key);
    const BIGNUM *d = EC_KEY_get0_private_key(priv_key);
    BIGNUM *UKM, *p, *X, *Y, *order;
    EC_POINT *pnt = NULL;
    BN_CTX *ctx;
    int ret = 0;

    if (group == NULL || d == NULL || pub_key == NULL)
        return 0;
    /* A secure BN_CTX is used because p, X and Y are derived from the private key. They are also
       cleared before the context ends. */
    ctx = BN_CTX_secure_new();
    if (ctx == NULL) {
        GOSTerr(GOST_F_VKO_COMPUTE_KEY, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    BN_CTX_start(ctx);
    UKM = BN_CTX_get(ctx);
    p = BN_CTX_get(ctx);
    X = BN_CTX_get(ctx);
    Y = BN_CTX_get(ctx);
    order = BN_CTX_get(ctx);
    pnt = EC_POINT_new(group);
    /* BN_CTX_get returns NULL for every call after its first failure, so checking the last one
       (order) covers the four taken before it. */
    if (order == NULL || pnt == NULL) {
        GOSTerr(GOST_F_VKO_COMPUTE_KEY, ERR_R_MALLOC_FAILURE);
        goto err;
    }
    if (BN_lebin2bn(ukm, GOST_UKM_SIZE, UKM) == NULL
            || !EC_GROUP_get_order(group, order, ctx)
            || !BN_mod_mul(p, d, UKM, order, ctx)) {
        GOSTerr(GOST_F_VKO_COMPUTE_KEY, ERR_R_INTERNAL_ERROR);
        goto err;
    }
    if (!gost_ec_mul_point(group, pnt, pub_key, p, ctx)
            || !EC_POINT_get_affine_coordinates(group, pnt, X, Y, ctx)) {
        GOSTerr(GOST_F_VKO_COMPUTE_KEY, GOST_R_ERROR_POINT_MUL);
        goto err;
    }
    /* Each coordinate is zero-padded to coord_len bytes, with x at out[0] and y at out[coord_len];
       for example, coord_len 32 fills 64 bytes. */
    if (BN_bn2lebinpad(X, out, coord_len) != coord_len
            || BN_bn2lebinpad(Y, out + coord_len, coord_len) != coord_len) {
        GOSTerr(GOST_F_VKO_COMPUTE_KEY, ERR_R_INTERNAL_ERROR);
        goto err;
    }
    ret = 1;
 err:
    BN_clear(p);
    BN_clear(X);
    BN_clear(Y);
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    EC_POINT_clear_free(pnt);
    /* On any failure the whole output is wiped, so a caller never hashes a partial point. */
    if (!ret)
        OPENSSL_cleanse(out, (size_t)(2 * coord_len));
    return ret;
}

/* Hashes the 2 * coord_len bytes of the shared point with md into shared_key. Returns the digest
   length, or 0 on any failure. */
int VKO_compute_key_md(unsigned char *shared_key, const EC_POINT *pub_key,
                       const EC_KEY *priv_key, const unsigned char *ukm,
                       const EVP_MD *md, int coord_len)
{
    size_t buf_len = (size_t)(2 * coord_len);
    unsigned char *databuf;
    unsigned int md_len = 0;
    int ret = 0;

    if (md == NULL)
        return 0;
    /* Zeroed secure memory holds the raw point only for the hash and is cleared on free whatever
       the outcome. */
    databuf = OPENSSL_secure_zalloc(buf_len);
    if (databuf == NULL) {
        GOSTerr(GOST_F_VKO_COMPUTE_KEY, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    if (VKO_shared_point(databuf, pub_key, priv_key, ukm, coord_len)) {
        if (EVP_Digest(databuf, buf_len, shared_key, &md_len, md, NULL))
            ret = (int)md_len;
        else
            GOSTerr(GOST_F_VKO_COMPUTE_KEY, ERR_R_INTERNAL_ERROR);
    }
    OPENSSL_secure_clear_free(databuf, buf_len);
    return ret;
}

/* Picks the coordinate width and the hash from the key's default digest nid, then defers to
   VKO_compute_key_md. Returns the key length, or 0. */
int VKO_compute_key(unsigned char *shared_key, const EC_POINT *pub_key,
                    const EC_KEY *priv_key, const unsigned char *ukm,
                    int dgst_nid)
{
    /* A 512-bit key (digest 34.11-2012-512) still hashes with the 256-bit 34.11-2012 digest, but
       over 64-byte coordinates. For example, nid 2012_512 gives md 2012_256 and coord_len 64, so a
       128-byte input yields a 32-byte key. Any other nid is used as the digest itself, with
       32-byte coordinates. */
    int md_nid = dgst_nid == NID_id_GostR3411_2012_512
                 ? NID_id_GostR3411_2012_256 : dgst_nid;
    int coord_len = dgst_nid == NID_id_GostR3411_2012_512 ? 64 : 32;
    const EVP_MD *md = EVP_get_digestbyname(OBJ_nid2sn(md_nid));

    if (md == NULL) {
        GOSTerr(GOST_F_VKO_COMPUTE_KEY, GOST_R_INVALID_DIGEST_TYPE);
        return 0;
    }
    return VKO_compute_key_md(shared_key, pub_key, priv_key, ukm, md, coord_len);
}

/* EVP derive callback. The UKM must be set on the context even for a size query, which reports 32
   bytes. On success *keylen is the digest length and 1 is returned; when the VKO computation
   itself fails, *keylen becomes 0 and 0 is returned. */
int pkey_gost_ec_derive(EVP_PKEY_CTX *ctx, unsigned char *key, size_t *keylen)
{
    EVP_PKEY *my_key = EVP_PKEY_CTX_get0_pkey(ctx);
    EVP_PKEY *peer_key = EVP_PKEY_CTX_get0_peerkey(ctx);
    struct gost_pkey_ctx_data *data = EVP_PKEY_CTX_get_data(ctx);
    EC_KEY *peer_ec;
    int ret;

    if (data == NULL || data->ukm == NULL) {
        GOSTerr(GOST_F_PKEY_GOST_EC_DERIVE, GOST_R_UKM_NOT_SET);
        return 0;
    }
    if (key == NULL) {
        *keylen = 32;
        return 32;
    }
    if (*keylen < 32 || my_key == NULL || peer_key == NULL
            || (peer_ec = EVP_PKEY_get0(peer_key)) == NULL)
        return 0;
    /* The digest comes from our own key's type; the peer key supplies only its public point. */
    ret = VKO_compute_key(key, EC_KEY_get0_public_key(peer_ec),
                          EVP_PKEY_get0(my_key), data->ukm,
                          gost_key_default_digest(EVP_PKEY_base_id(my_key)));
    *keylen = (size_t)ret;
    return ret > 0;
}

/* A fresh key of the recipient's type and curve. */
static EVP_PKEY *make_ephemeral_key(const EVP_PKEY *pubk)
{
    EVP_PKEY *eph = EVP_PKEY_new();
    EC_KEY *ec = EC_KEY_new();

    /* Until EVP_PKEY_assign succeeds, eph does not own ec, so both are freed here. Later failures
       free eph alone, which releases ec with it. */
    if (eph == NULL || ec == NULL
            || !EVP_PKEY_assign(eph, EVP_PKEY_base_id(pubk), ec)) {
        EC_KEY_free(ec);
        EVP_PKEY_free(eph);
        return NULL;
    }
    /* Copying parameters gives ec the recipient's group, which gost_ec_keygen needs before it can
       pick d. */
    if (!EVP_PKEY_copy_parameters(eph, pubk) || !gost_ec_keygen(ec)) {
        EVP_PKEY_free(eph);
        return NULL;
    }
    return eph;
}

/* EVP encrypt callback: wraps the 32-byte content key for the recipient pubk and writes a DER
   GOST_KEY_TRANSPORT. With out NULL it only measures: the UKM and the wrapped key are zeros, and
   the recipient's own key stands where the ephemeral key goes, so the length matches a real call.
   Returns 1 on success, 0 if encoding yields no bytes, and -1 otherwise. */
int pkey_GOST_ECcp_encrypt(EVP_PKEY_CTX *pctx, unsigned char *out,
                           size_t *out_len, const unsigned char *key,
                           size_t key_len)
{
    GOST_KEY_TRANSPORT *gkt = NULL;
    EVP_PKEY *pubk = EVP_PKEY_CTX_get0_pkey(pctx);
    struct gost_pkey_ctx_data *data = EVP_PKEY_CTX_get_data(pctx);
    EVP_PKEY *sec_key = EVP_PKEY_CTX_get0_peerkey(pctx);
    EVP_PKEY *eph = NULL;
    const gost_cipher_list_entry *param;
    unsigned char ukm[GOST_UKM_SIZE], shared_key[32], crypted_key[44];
    gost89_state cctx;
    int pkey_nid, key_is_ephemeral = 0, der_len, ret = -1;

    if (pubk == NULL || data == NULL || out_len == NULL)
        return -1;
    pkey_nid = EVP_PKEY_base_id(pubk);
    /* 2001 keys wrap under the CryptoPro-A 28147-89 parameter set and all others under TC26 Z. The
       chosen set's nid is also written into the structure as its cipher. */
    param = get_encryption_params(OBJ_nid2obj(pkey_nid == NID_id_GostR3410_2001
                                              ? NID_id_Gost28147_89_CryptoPro_A_ParamSet
                                              : NID_id_tc26_gost_28147_param_Z));
    if (param == NULL)
        return -1;
    if (out != NULL && key_len != 32)
        return -1;
    /* The UKM is the context's own if set, otherwise fresh random bytes. A size query without one
       uses zeros, since only the length matters. */
    if (data->ukm != NULL) {
        memcpy(ukm, data->ukm, GOST_UKM_SIZE);
    } else if (out != NULL && RAND_bytes(ukm, GOST_UKM_SIZE) <= 0) {
        GOSTerr(GOST_F_PKEY_GOST_ECCP_ENCRYPT, GOST_R_RNG_ERROR);
        return -1;
    } else if (out == NULL) {
        memset(ukm, 0, sizeof(ukm));
    }
    /* A sender key set as the context's peer must carry a private part for VKO. Otherwise a real
       call makes a one-time key pair on the recipient's curve and marks it for embedding. */
    if (sec_key != NULL) {
        if (gost_get0_priv_key(sec_key) == NULL) {
            GOSTerr(GOST_F_PKEY_GOST_ECCP_ENCRYPT,
                    GOST_R_NO_PRIVATE_PART_OF_NON_EPHEMERAL_KEYPAIR);
            return -1;
        }
    } else if (out != NULL) {
        sec_key = eph = make_ephemeral_key(pubk);
        if (eph == NULL)
            return -1;
        key_is_ephemeral = 1;
    }
    if (out != NULL) {
        if (!VKO_compute_key(shared_key,
                             EC_KEY_get0_public_key(EVP_PKEY_get0(pubk)),
                             EVP_PKEY_get0(sec_key), ukm,
                             gost_key_default_digest(pkey_nid))) {
            GOSTerr(GOST_F_PKEY_GOST_ECCP_ENCRYPT, GOST_R_ERROR_COMPUTING_SHARED_KEY);
            goto err;
        }
        /* The VKO result is the KEK. Of the 44 bytes keyWrapCryptoPro writes, the setters below
           take the 32 encrypted key bytes at offset 8 and the 4-byte imit at offset 40. */
        gost_init(&cctx, param->table);
        keyWrapCryptoPro(&cctx, shared_key, ukm, key, crypted_key);
        gost_destroy(&cctx);
    } else {
        memset(crypted_key, 0, sizeof(crypted_key));
    }
    gkt = GOST_KEY_TRANSPORT_new();
    if (gkt == NULL
            || !ASN1_OCTET_STRING_set(gkt->key_agreement_info->eph_iv, ukm, GOST_UKM_SIZE)
            || !ASN1_OCTET_STRING_set(gkt->key_info->imit, crypted_key + 40, 4)
            || !ASN1_OCTET_STRING_set(gkt->key_info->encrypted_key, crypted_key + 8, 32))
        goto err;
    /* The structure's existing cipher object is freed before it is replaced by the object for the
       parameter set's nid. */
    ASN1_OBJECT_free(gkt->key_agreement_info->cipher);
    gkt->key_agreement_info->cipher = OBJ_nid2obj(param->nid);
    if (key_is_ephemeral || out == NULL) {
        /* A size query encodes the recipient's key: same size. */
        if (!X509_PUBKEY_set(&gkt->key_agreement_info->ephem_key,
                             out != NULL ? eph : pubk)) {
            GOSTerr(GOST_F_PKEY_GOST_ECCP_ENCRYPT, GOST_R_CANNOT_PACK_EPHEMERAL_KEY);
            goto err;
        }
    } else if (EVP_PKEY_CTX_ctrl(pctx, -1, -1, EVP_PKEY_CTRL_PEER_KEY, 3, NULL) <= 0) {
        GOSTerr(GOST_F_PKEY_GOST_ECCP_ENCRYPT, GOST_R_CTRL_CALL_FAILED);
        goto err;
    }
    /* The first encoding only measures. The real one writes after the caller's buffer size has
       been checked, and it advances p past the output. */
    der_len = i2d_GOST_KEY_TRANSPORT(gkt, NULL);
    if (der_len <= 0) {
        ret = 0;
        goto err;
    }
    if (out != NULL) {
        unsigned char *p = out;

        /* The caller's buffer must hold the whole structure. */
        if (*out_len < (size_t)der_len) {
            GOSTerr(GOST_F_PKEY_GOST_ECCP_ENCRYPT, ERR_R_PASSED_INVALID_ARGUMENT);
            goto err;
        }
        der_len = i2d_GOST_KEY_TRANSPORT(gkt, &p);
    }
    *out_len = (size_t)der_len;
    ret = der_len > 0;
 /* The KEK and the wrapped key are wiped on every path; eph is NULL unless it was made here. */
 err:
    OPENSSL_cleanse(shared_key, sizeof(shared_key));
    OPENSSL_cleanse(crypted_key, sizeof(crypted_key));
    EVP_PKEY_free(eph);
    GOST_KEY_TRANSPORT_free(gkt);
    return ret;
}

/* EVP decrypt callback: parses a GOST_KEY_TRANSPORT, obtains the sender's public key, recomputes
   the VKO KEK with our private key and unwraps the 32-byte content key. A NULL key asks for the
   size (32) without parsing. Returns 1 on success, -1 on bad arguments, unparseable input or wrong
   field lengths, and 0 on other failures. */
int pkey_GOST_ECcp_decrypt(EVP_PKEY_CTX *pctx, unsigned char *key,
                           size_t *key_len, const unsigned char *in,
                           size_t in_len)
{
    const unsigned char *p = in;
    EVP_PKEY *priv = EVP_PKEY_CTX_get0_pkey(pctx);
    GOST_KEY_TRANSPORT *gkt = NULL;
    EVP_PKEY *peerkey;
    const gost_cipher_list_entry *param;
    unsigned char wrapped_key[44], shared_key[32];
    gost89_state ctx;
    int ret = 0;

    if (key_len == NULL || priv == NULL)
        return -1;
    if (key == NULL) {
        *key_len = 32;
        return 1;
    }
    if (*key_len < 32)
        return -1;
    gkt = d2i_GOST_KEY_TRANSPORT(NULL, &p, (long)in_len);
    if (gkt == NULL) {
        GOSTerr(GOST_F_PKEY_GOST_ECCP_DECRYPT, GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO);
        return -1;
    }
    /* An embedded ephemeral key becomes the context's peer. Without one, the peer must already be
       set, and the control with argument 3 is sent as in encryption. */
    if (gkt->key_agreement_info->ephem_key != NULL) {
        EVP_PKEY *eph = X509_PUBKEY_get(gkt->key_agreement_info->ephem_key);

        if (eph == NULL || EVP_PKEY_derive_set_peer(pctx, eph) <= 0) {
            EVP_PKEY_free(eph);
            GOSTerr(GOST_F_PKEY_GOST_ECCP_DECRYPT, GOST_R_INCOMPATIBLE_PEER_KEY);
            goto err;
        }
        /* The decoded key is released once set_peer has accepted it, so the context keeps its own
           reference. */
        EVP_PKEY_free(eph);
    } else if (EVP_PKEY_CTX_ctrl(pctx, -1, -1, EVP_PKEY_CTRL_PEER_KEY, 3, NULL) <= 0) {
        GOSTerr(GOST_F_PKEY_GOST_ECCP_DECRYPT, GOST_R_CTRL_CALL_FAILED);
        goto err;
    }
    peerkey = EVP_PKEY_CTX_get0_peerkey(pctx);
    if (peerkey == NULL) {
        GOSTerr(GOST_F_PKEY_GOST_ECCP_DECRYPT, GOST_R_NO_PEER_KEY);
        goto err;
    }
    param = get_encryption_params(gkt->key_agreement_info->cipher);
    if (param == NULL)
        goto err;
    /* The field lengths are checked before the fixed-size copies below, so the copies stay inside
       the 44-byte buffer and read only bytes that are present. */
    if (ASN1_STRING_length(gkt->key_agreement_info->eph_iv) != GOST_UKM_SIZE
            || ASN1_STRING_length(gkt->key_info->encrypted_key) != 32
            || ASN1_STRING_length(gkt->key_info->imit) != 4) {
        GOSTerr(GOST_F_PKEY_GOST_ECCP_DECRYPT, GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO);
        ret = -1;
        goto err;
    }
    /* Rebuilds a 44-byte buffer with the UKM in bytes 0..7, the encrypted key in 8..39 and the
       imit in 40..43. The start of the same buffer also serves as the UKM argument to VKO. */
    memcpy(wrapped_key, gkt->key_agreement_info->eph_iv->data, 8);
    memcpy(wrapped_key + 8, gkt->key_info->encrypted_key->data, 32);
    memcpy(wrapped_key + 40, gkt->key_info->imit->data, 4);
    if (!VKO_compute_key(shared_key,
                         EC_KEY_get0_public_key(EVP_PKEY_get0(peerkey)),
                         EVP_PKEY_get0(priv), wrapped_key,
                         gost_key_default_digest(EVP_PKEY_base_id(priv)))) {
        GOSTerr(GOST_F_PKEY_GOST_ECCP_DECRYPT, GOST_R_ERROR_COMPUTING_SHARED_KEY);
        goto err;
    }
    gost_init(&ctx, param->table);
    /* A zero return from the unwrap counts as failure, and key is then not reported as filled. */
    if (!keyUnwrapCryptoPro(&ctx, shared_key, wrapped_key, key)) {
        GOSTerr(GOST_F_PKEY_GOST_ECCP_DECRYPT, GOST_R_ERROR_COMPUTING_SHARED_KEY);
        gost_destroy(&ctx);
        goto err;
    }
    gost_destroy(&ctx);
    *key_len = 32;
    ret = 1;
 err:
    OPENSSL_cleanse(shared_key, sizeof(shared_key));
    OPENSSL_cleanse(wrapped_key, sizeof(wrapped_key));
    GOST_KEY_TRANSPORT_free(gkt);
    return ret;
}
