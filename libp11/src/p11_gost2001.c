/*
 * GOST operations the PKI layer asks of the token directly: signing a hash
 * it already has, key agreement (VKO) that returns the agreed key's value,
 * and hashing on the slot's session.
 */
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "gost_vko_block.h"
#include "libp11-int.h"

/* Hash types and key algorithms (bit values of the device layer). */
#define HASH_GOST94        1UL
#define HASH_GOST12_256    2UL
#define HASH_GOST12_512    4UL
#define KEY_GOST2001       1UL
#define KEY_GOST12_256     2UL
#define KEY_GOST12_512     4UL

#define UKM_LEN 8

/* A refusal before the token is touched still leaves its entry, so that the
 * caller's error is this one and not an older one of the queue. */
#define REFUSE(function, reason)           \
    do {                                   \
        PKCS11err((function), (reason));   \
        return -1;                         \
    } while (0)
/* The longest GOST R 34.10 signature (512-bit keys). */
#define MAX_SIG_LEN 128

int hashTypeFromULong(unsigned long value, unsigned long *out)
{
    switch (value) {
    case 1: case 2: case 4: case 8: case 16: case 32: case 64:
        *out = value;
        return 1;
    default:
        return 0;
    }
}

int keyAlgorithmFromULong(unsigned long value, unsigned long *out)
{
    switch (value) {
    case 1: case 2: case 4: case 8:
        *out = value;
        return 1;
    default:
        return 0;
    }
}

/* ---- signing ------------------------------------------------------------- */

/* Whether the key is signed without confirmation on the device: on tokens
 * that confirm signatures, keys created without confirmation.  -1 with an
 * entry when the token cannot tell. */
static int sign_without_confirmation(PKCS11_SLOT *slot, CK_OBJECT_HANDLE object)
{
    pkcs11_ext_token_info info;
    CK_BYTE confirm = 1;
    CK_ATTRIBUTE attr = {KEY_ATTR_NEED_CONFIRM, &confirm, sizeof(confirm)};
    CK_RV rv;

    memset(&info, 0, sizeof(info));
    info.word[ZV_EXT_INFO_SIZE] = ZV_EXT_TOKEN_INFO_SIZE;
    rv = SLOT2EXT(slot)->getTokenInfoExt(PRIVSLOT(slot)->id, &info);
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKEY_GOST01_CP_SIGN, rv);
        return -1;
    }
    if (info.word[ZV_EXT_INFO_TYPE] != ZV_TOKEN_TYPE_CONFIRM)
        return 0;
    rv = CRYPTOKI_call(slot, C_GetAttributeValue(PRIVSLOT(slot)->session, object, &attr, 1));
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKEY_GOST01_CP_SIGN, rv);
        return -1;
    }
    return confirm == 0;
}

int PKCS11_sign_GOST3410(const unsigned char *hash, unsigned hashLen, unsigned char *signature,
                         unsigned *signatureLen, const PKCS11_KEY *key, unsigned long hashType)
{
    PKCS11_SLOT *slot;
    CK_MECHANISM mech = {CKM_GOSTR3410, NULL, 0};
    CK_OBJECT_HANDLE object;
    CK_SESSION_HANDLE session;
    unsigned char buf[MAX_SIG_LEN];
    CK_ULONG len = sizeof(buf);
    unsigned long type;
    int direct;
    CK_RV rv;

    if (key == NULL || hash == NULL || signature == NULL || signatureLen == NULL ||
        !hashTypeFromULong(hashType, &type))
        REFUSE(PKCS11_F_PKEY_GOST01_CP_SIGN, CKR_ARGUMENTS_BAD);
    if (type == HASH_GOST12_512)
        mech.mechanism = CKM_ZV_GOSTR3410_512;
    else if (type != HASH_GOST94 && type != HASH_GOST12_256)
        REFUSE(PKCS11_F_PKEY_GOST01_CP_SIGN, PKCS11_NOT_SUPPORTED);
    slot = TOKEN2SLOT(KEY2TOKEN(key));
    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    object = PRIVKEY(key)->object;
    session = PRIVSLOT(slot)->session;
    if ((direct = sign_without_confirmation(slot, object)) < 0)
        return -1;
    /* The token signs into room for any GOST signature: a short buffer of
     * the caller's would leave the signing operation open on the slot's
     * session and every later signature refused. */
    if (direct) {
        rv = SLOT2EXT(slot)->signInitNoConfirm(session, &mech, object);
        if (rv == CKR_OK)
            rv = SLOT2EXT(slot)->signNoConfirm(session, (CK_BYTE_PTR)hash, hashLen, buf, &len);
    } else {
        rv = CRYPTOKI_call(slot, C_SignInit(session, &mech, object));
        if (rv == CKR_OK)
            rv = CRYPTOKI_call(slot, C_Sign(session, (CK_BYTE_PTR)hash, hashLen, buf, &len));
    }
    if (rv == CKR_OK && len > *signatureLen)
        rv = CKR_BUFFER_TOO_SMALL;
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKEY_GOST01_CP_SIGN, rv);
        return -1;
    }
    memcpy(signature, buf, len);
    *signatureLen = (unsigned)len;
    return 0;
}

/* ---- key agreement -------------------------------------------------------- */

int PKCS11_VKO_GOST3410(const unsigned char *pub, unsigned pubLen, const unsigned char *ukm,
                        unsigned ukmLen, unsigned char *out, unsigned *outLen,
                        const PKCS11_KEY *key, unsigned long keyAlgorithm)
{
    static CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    static CK_KEY_TYPE gost89 = CKK_GOST28147;
    static CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &secretClass, sizeof(secretClass)},
                           {CKA_KEY_TYPE, &gost89, sizeof(gost89)},
                           {CKA_TOKEN, &no, sizeof(no)},
                           {CKA_EXTRACTABLE, &yes, sizeof(yes)}};
    unsigned char block[GOST_VKO2012_BLOCK_MAX];
    CK_GOSTR3410_DERIVE_PARAMS params;
    CK_MECHANISM mech;
    CK_ATTRIBUTE value;
    CK_OBJECT_HANDLE derived;
    PKCS11_SLOT *slot;
    CK_SESSION_HANDLE session;
    unsigned long alg;
    CK_RV rv;

    if (key == NULL || pub == NULL || ukm == NULL || out == NULL || outLen == NULL ||
        !keyAlgorithmFromULong(keyAlgorithm, &alg))
        REFUSE(PKCS11_F_PKCS11_VKO, CKR_ARGUMENTS_BAD);
    if (alg != KEY_GOST2001 && alg != KEY_GOST12_256 && alg != KEY_GOST12_512)
        REFUSE(PKCS11_F_PKCS11_VKO, PKCS11_NOT_SUPPORTED);
    /* the 2012 block has fixed places for the public value and the UKM */
    if (alg != KEY_GOST2001 &&
        (pubLen != (alg == KEY_GOST12_256 ? 64U : 128U) || ukmLen != UKM_LEN))
        REFUSE(PKCS11_F_PKCS11_VKO, CKR_ARGUMENTS_BAD);
    slot = TOKEN2SLOT(KEY2TOKEN(key));
    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    if (alg == KEY_GOST2001) {
        params.kdf = CKD_NULL;
        params.pPublicData = (CK_BYTE_PTR)pub;
        params.ulPublicDataLen = pubLen;
        params.pUKM = (CK_BYTE_PTR)ukm;
        params.ulUKMLen = ukmLen;
        mech.mechanism = CKM_GOSTR3410_DERIVE;
        mech.pParameter = &params;
        mech.ulParameterLen = sizeof(params);
    } else {
        mech.mechanism = CKM_ZV_GOSTR3410_2012_DERIVE;
        mech.pParameter = block;
        mech.ulParameterLen = (CK_ULONG)gost_vko2012_block(block, CKD_NULL, pub, pubLen,
                                                           ukm, UKM_LEN);
    }
    session = PRIVSLOT(slot)->session;
    rv = CRYPTOKI_call(slot, C_DeriveKey(session, &mech, PRIVKEY(key)->object, tmpl,
                                         sizeof(tmpl) / sizeof(tmpl[0]), &derived));
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_VKO, rv);
        return -1;
    }
    value.type = CKA_VALUE;
    value.pValue = out;
    value.ulValueLen = *outLen;
    rv = CRYPTOKI_call(slot, C_GetAttributeValue(session, derived, &value, 1));
    /* the derived key is not kept, whatever the read gave */
    CRYPTOKI_call(slot, C_DestroyObject(session, derived));
    if (rv == CKR_OK && value.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        rv = CKR_ATTRIBUTE_SENSITIVE;
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_VKO, rv);
        return -1;
    }
    *outLen = (unsigned)value.ulValueLen;
    return 0;
}

/* ---- hashing ---------------------------------------------------------------- */

/* DER of the hash parameter OIDs the software variants carry. */
static const unsigned char gOid94[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
static const unsigned char gOid256[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
static const unsigned char gOid512[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};

int PKCS11_digest_init(PKCS11_TOKEN *token, unsigned long hashType, int soft)
{
    CK_MECHANISM mech = {CKM_GOSTR3411, NULL, 0};
    const unsigned char *oid = gOid94;
    size_t oidLen = sizeof(gOid94);
    PKCS11_SLOT *slot;
    unsigned long type;
    CK_RV rv;

    if (token == NULL || !hashTypeFromULong(hashType, &type))
        REFUSE(PKCS11_F_PKCS11_DIGEST_INIT, CKR_ARGUMENTS_BAD);
    if (type == HASH_GOST12_256) {
        mech.mechanism = CKM_ZV_GOSTR3411_2012_256;
        oid = gOid256;
        oidLen = sizeof(gOid256);
    } else if (type == HASH_GOST12_512) {
        mech.mechanism = CKM_ZV_GOSTR3411_2012_512;
        oid = gOid512;
        oidLen = sizeof(gOid512);
    } else if (type != HASH_GOST94) {
        REFUSE(PKCS11_F_PKCS11_DIGEST_INIT, PKCS11_NOT_SUPPORTED);
    }
    slot = TOKEN2SLOT(token);
    ERR_set_mark();
    if (pkcs11_session_on_demand(slot) != 0) {
        /* reported as the hash's failure, in place of the open's entry */
        ERR_pop_to_mark();
        PKCS11err(PKCS11_F_PKCS11_DIGEST_INIT, PKCS11_NO_SESSION);
        return -1;
    }
    ERR_pop_to_mark();
    if (soft) {
        mech.pParameter = (CK_VOID_PTR)oid;
        mech.ulParameterLen = oidLen;
    }
    rv = CRYPTOKI_call(slot, C_DigestInit(PRIVSLOT(slot)->session, &mech));
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_DIGEST_INIT, rv);
        return -1;
    }
    return 0;
}

/* The slot of a token that holds its session; NULL with an entry. */
static PKCS11_SLOT *held_session(PKCS11_TOKEN *token, int function)
{
    if (token == NULL) {
        PKCS11err(function, CKR_ARGUMENTS_BAD);
        return NULL;
    }
    if (!PRIVSLOT(TOKEN2SLOT(token))->haveSession) {
        PKCS11err(function, PKCS11_NO_SESSION);
        return NULL;
    }
    return TOKEN2SLOT(token);
}

int PKCS11_digest_update(PKCS11_TOKEN *token, unsigned char *data, unsigned length)
{
    PKCS11_SLOT *slot = held_session(token, PKCS11_F_PKCS11_DIGEST_UPDATE);
    CK_RV rv;

    if (slot == NULL)
        return -1;
    rv = CRYPTOKI_call(slot, C_DigestUpdate(PRIVSLOT(slot)->session, data, length));
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_DIGEST_UPDATE, rv);
        return -1;
    }
    return 0;
}

int PKCS11_digest_final(PKCS11_TOKEN *token, unsigned char *out, unsigned long *length)
{
    PKCS11_SLOT *slot = held_session(token, PKCS11_F_PKCS11_DIGEST_FINAL);
    CK_ULONG len;
    CK_RV rv;

    if (slot == NULL)
        return -1;
    if (length == NULL)
        REFUSE(PKCS11_F_PKCS11_DIGEST_FINAL, CKR_ARGUMENTS_BAD);
    len = *length;
    rv = CRYPTOKI_call(slot, C_DigestFinal(PRIVSLOT(slot)->session, out, &len));
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_DIGEST_FINAL, rv);
        return -1;
    }
    *length = len;
    return 0;
}
