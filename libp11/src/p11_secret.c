/*
 * GOST 28147-89 secret keys kept on the token: generation, import, lookup
 * by label, deletion, and encryption and decryption on the token, in steps
 * or in one call.  Plain pass-throughs to the module on the slot's session.
 */
#include <string.h>

#include "libp11-int.h"

/* DER of the cipher parameter set every key gets (CryptoPro A). */
static const unsigned char gCryptoProA[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01};

/* These three are static rather than local because every template built here stores pointers to
   them in CK_ATTRIBUTE entries that outlive base_template. They are not const because pValue is a
   non-const pointer. */
static CK_OBJECT_CLASS gSecretClass = CKO_SECRET_KEY;
static CK_KEY_TYPE gGost89 = CKK_GOST28147;
static CK_BBOOL gTrue = CK_TRUE;

/* This is the number of entries base_template writes. Each template array below is sized
   BASE_ATTRS plus whatever attributes its caller appends after them. */
#define BASE_ATTRS 7

/* The attributes of every secret key made here. */
static void base_template(CK_ATTRIBUTE *t)
{
    /* The array is built locally and copied out whole, so the caller's array must hold at least
       BASE_ATTRS entries. The copies still point at the static values and the parameter set above. */
    const CK_ATTRIBUTE base[BASE_ATTRS] = {
        {CKA_CLASS, &gSecretClass, sizeof(gSecretClass)},
        {CKA_KEY_TYPE, &gGost89, sizeof(gGost89)},
        {CKA_TOKEN, &gTrue, sizeof(gTrue)},
        {CKA_ENCRYPT, &gTrue, sizeof(gTrue)},
        {CKA_PRIVATE, &gTrue, sizeof(gTrue)},
        {CKA_DECRYPT, &gTrue, sizeof(gTrue)},
        {CKA_GOST28147_PARAMS, (CK_VOID_PTR)gCryptoProA, sizeof(gCryptoProA)},
    };
    memcpy(t, base, sizeof(base));
}

/* The token's slot with its session open; NULL with an entry when there is
 * no token or the arguments are unusable (ok 0), or the session cannot be
 * opened (the open reported it). */
static PKCS11_SLOT *session_slot(PKCS11_TOKEN *token, int ok, int function)
{
    /* ok carries the caller's own argument check. A NULL output pointer is therefore reported as
       bad arguments under the caller's function code, before any session is touched. */
    if (token == NULL || !ok) {
        PKCS11err(function, CKR_ARGUMENTS_BAD);
        return NULL;
    }
    /* This opens the slot's session if it has none. A nonzero result means there is no usable
       session, and the error has already been recorded. */
    if (pkcs11_session_on_demand(TOKEN2SLOT(token)) != 0)
        return NULL;
    return TOKEN2SLOT(token);
}

/* Reports a failing call under the function code; 0 or -1. */
static int check(CK_RV rv, int function)
{
    /* Every call here ends through this function: it turns the module's return value into 0 or -1
       and records a failure once. */
    if (rv == CKR_OK)
        return 0;
    P11err(function, rv);
    return -1;
}

/* Every call in this file uses the slot's single session, so a search or cipher operation started
   here occupies that session until it is finished. */
#define SESSION(slot) (PRIVSLOT(slot)->session)

/* label is optional; with NULL the key gets only the base attributes. Otherwise the label (by
   strlen, without its terminator) becomes CKA_LABEL, and its first min(length, strlen) bytes
   become CKA_ID. For example, label "work" with length 2 gives ID "wo", length 10 gives "work",
   and length 0 gives an empty ID. */
int PKCS11_generate_gost_symmetric_key(PKCS11_TOKEN *token, char *label, unsigned length,
                                       unsigned long *handle)
{
    CK_MECHANISM mech = {CKM_GOST28147_KEY_GEN, NULL, 0};
    /* Room for the base attributes plus the optional label and ID. */
    CK_ATTRIBUTE tmpl[BASE_ATTRS + 2];
    CK_ULONG n = BASE_ATTRS;
    PKCS11_SLOT *slot = session_slot(token, handle != NULL, PKCS11_F_PKCS11_GENERATE_KEY);

    if (slot == NULL)
        return -1;
    base_template(tmpl);
    if (label != NULL) {
        size_t textLen = strlen(label);
        tmpl[n].type = CKA_LABEL;
        tmpl[n].pValue = label;
        tmpl[n++].ulValueLen = textLen;
        /* the id is the label's first bytes, never more than it has */
        tmpl[n].type = CKA_ID;
        tmpl[n].pValue = label;
        tmpl[n++].ulValueLen = length < textLen ? length : textLen;
    }
    /* On success the module writes the new key's handle into *handle. */
    return check(CRYPTOKI_call(slot, C_GenerateKey(SESSION(slot), &mech, tmpl, n, handle)),
                 PKCS11_F_PKCS11_GENERATE_KEY);
}

int PKCS11_import_symmetric_key(PKCS11_TOKEN *token, unsigned char *value, unsigned length,
                                unsigned long *handle)
{
    CK_ATTRIBUTE tmpl[BASE_ATTRS + 1];
    /* value may be NULL only when length is 0, which gives an empty CKA_VALUE. No length check is
       made here. */
    PKCS11_SLOT *slot = session_slot(token, handle != NULL && (value != NULL || length == 0),
                                     PKCS11_F_PKCS11_IMPORT_SYMMETRIC_KEY);

    if (slot == NULL)
        return -1;
    base_template(tmpl);
    /* The value is appended after the base attributes, so an imported key carries the same class,
       type, flags and parameter set as a generated one. */
    tmpl[BASE_ATTRS].type = CKA_VALUE;
    tmpl[BASE_ATTRS].pValue = value;
    tmpl[BASE_ATTRS].ulValueLen = length;
    return check(CRYPTOKI_call(slot, C_CreateObject(SESSION(slot), tmpl, BASE_ATTRS + 1, handle)),
                 PKCS11_F_PKCS11_IMPORT_SYMMETRIC_KEY);
}

/* Matches secret keys of this type whose CKA_LABEL equals exactly the first length bytes of label;
   length is not taken from strlen. Up to max handles are written into handles, which must hold max
   entries, and *count receives how many were written. */
int PKCS11_find_secret_key_by_label(PKCS11_TOKEN *token, char *label, unsigned length,
                                    unsigned long *handles, unsigned long *count,
                                    unsigned long max)
{
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &gSecretClass, sizeof(gSecretClass)},
                           {CKA_LABEL, label, length},
                           {CKA_KEY_TYPE, &gGost89, sizeof(gGost89)}};
    PKCS11_SLOT *slot = session_slot(token, count != NULL && (label != NULL || length == 0),
                                     PKCS11_F_PKCS11_SYMMETRIC_ENCRYPT);
    CK_RV rv;

    if (slot == NULL)
        return -1;
    /* A failed init leaves no search open, so the function returns without the final call. */
    rv = CRYPTOKI_call(slot, C_FindObjectsInit(SESSION(slot), tmpl, 3));
    if (rv != CKR_OK)
        return check(rv, PKCS11_F_PKCS11_SYMMETRIC_ENCRYPT);
    rv = CRYPTOKI_call(slot, C_FindObjects(SESSION(slot), handles, max, count));
    /* The search is ended whether or not C_FindObjects succeeded, so the shared session is not
       left inside a find operation. The final call's own result is ignored; the C_FindObjects
       result is the one reported. */
    CRYPTOKI_call(slot, C_FindObjectsFinal(SESSION(slot)));
    return check(rv, PKCS11_F_PKCS11_SYMMETRIC_ENCRYPT);
}

/* Only the token is checked here; an invalid handle shows up in the module's return value. */
int PKCS11_delete_symmetric_key(PKCS11_TOKEN *token, unsigned long handle)
{
    PKCS11_SLOT *slot = session_slot(token, 1, PKCS11_F_PKCS11_DELETE_SYMMETRIC_KEY);

    if (slot == NULL)
        return -1;
    return check(CRYPTOKI_call(slot, C_DestroyObject(SESSION(slot), handle)),
                 PKCS11_F_PKCS11_DELETE_SYMMETRIC_KEY);
}

/* ---- encryption and decryption ---------------------------------------- */

static int cipher_init(PKCS11_TOKEN *token, int decrypt, unsigned long key, unsigned char *iv,
                       unsigned long ivLength, PKCS11_SLOT **out)
{
    /* The IV travels as the mechanism parameter. NULL with length 0 passes no parameter. */
    CK_MECHANISM mech = {CKM_GOST28147, iv, ivLength};
    PKCS11_SLOT *slot = session_slot(token, 1, decrypt ? PKCS11_F_PKCS11_SYMMETRIC_DECRYPT
                                                       : PKCS11_F_PKCS11_SYMMETRIC_ENCRYPT);
    CK_RV rv;

    if (slot == NULL)
        return -1;
    /* Starts a decrypt or encrypt operation on the shared session. That operation must be
       finished, by a final step or the one-shot call, before another init of the same kind. */
    rv = decrypt ? CRYPTOKI_call(slot, C_DecryptInit(SESSION(slot), &mech, key))
                 : CRYPTOKI_call(slot, C_EncryptInit(SESSION(slot), &mech, key));
    /* The slot is handed back even when init failed. The one-shot callers test the return value
       before they use it. */
    if (out != NULL)
        *out = slot;
    return check(rv, decrypt ? PKCS11_F_PKCS11_SYMMETRIC_DECRYPT
                             : PKCS11_F_PKCS11_SYMMETRIC_ENCRYPT);
}

/* Starts a multi-step encryption. Follow it with PKCS11_symmetric_encrypt_update calls and one
   PKCS11_symmetric_encrypt_final on the same token. */
int PKCS11_symmetric_encrypt_init(PKCS11_TOKEN *token, unsigned long key, unsigned char *iv,
                                  unsigned long ivLength)
{
    return cipher_init(token, 0, key, iv, ivLength, NULL);
}

/* Starts a multi-step decryption. Follow it with PKCS11_symmetric_decrypt_update calls and one
   PKCS11_symmetric_decrypt_final on the same token. */
int PKCS11_symmetric_decrypt_init(PKCS11_TOKEN *token, unsigned long key, unsigned char *iv,
                                  unsigned long ivLength)
{
    return cipher_init(token, 1, key, iv, ivLength, NULL);
}

/* One step of the operation the init started: more data, or the end. */
static int cipher_step(PKCS11_TOKEN *token, int decrypt, int final, unsigned char *in,
                       unsigned long inLength, unsigned char *out, unsigned long *outLength)
{
    /* There is no key or IV here: the step continues whatever operation the session's last init
       started, so it must follow a matching init. */
    PKCS11_SLOT *slot = session_slot(token, 1, decrypt ? PKCS11_F_PKCS11_SYMMETRIC_DECRYPT
                                                       : PKCS11_F_PKCS11_SYMMETRIC_ENCRYPT);
    CK_RV rv;

    if (slot == NULL)
        return -1;
    /* final selects the closing call, which takes no input and returns any remaining output. */
    if (final)
        rv = decrypt ? CRYPTOKI_call(slot, C_DecryptFinal(SESSION(slot), out, outLength))
                     : CRYPTOKI_call(slot, C_EncryptFinal(SESSION(slot), out, outLength));
    else
        rv = decrypt ? CRYPTOKI_call(slot, C_DecryptUpdate(SESSION(slot), in, inLength, out,
                                                           outLength))
                     : CRYPTOKI_call(slot, C_EncryptUpdate(SESSION(slot), in, inLength, out,
                                                           outLength));
    return check(rv, decrypt ? PKCS11_F_PKCS11_SYMMETRIC_DECRYPT
                             : PKCS11_F_PKCS11_SYMMETRIC_ENCRYPT);
}

int PKCS11_symmetric_encrypt_update(PKCS11_TOKEN *token, unsigned char *in,
                                    unsigned long inLength, unsigned char *out,
                                    unsigned long *outLength)
{
    return cipher_step(token, 0, 0, in, inLength, out, outLength);
}

int PKCS11_symmetric_encrypt_final(PKCS11_TOKEN *token, unsigned char *out,
                                   unsigned long *outLength)
{
    return cipher_step(token, 0, 1, NULL, 0, out, outLength);
}

int PKCS11_symmetric_decrypt_update(PKCS11_TOKEN *token, unsigned char *in,
                                    unsigned long inLength, unsigned char *out,
                                    unsigned long *outLength)
{
    return cipher_step(token, 1, 0, in, inLength, out, outLength);
}

int PKCS11_symmetric_decrypt_final(PKCS11_TOKEN *token, unsigned char *out,
                                   unsigned long *outLength)
{
    return cipher_step(token, 1, 1, NULL, 0, out, outLength);
}

/* Each call starts a fresh operation with key and iv, then encrypts all of in at once. A failed
   init returns -1 before anything is encrypted. */
int PKCS11_symmetric_encrypt(PKCS11_TOKEN *token, unsigned long key, unsigned char *in,
                             unsigned long inLength, unsigned char *out,
                             unsigned long *outLength, unsigned char *iv,
                             unsigned long ivLength)
{
    PKCS11_SLOT *slot = NULL;

    if (cipher_init(token, 0, key, iv, ivLength, &slot) != 0)
        return -1;
    return check(CRYPTOKI_call(slot, C_Encrypt(SESSION(slot), in, inLength, out, outLength)),
                 PKCS11_F_PKCS11_SYMMETRIC_ENCRYPT);
}

/* The decryption counterpart of PKCS11_symmetric_encrypt, with the same order of init followed by
   a single call. */
int PKCS11_symmetric_decrypt(PKCS11_TOKEN *token, unsigned long key, unsigned char *in,
                             unsigned long inLength, unsigned char *out,
                             unsigned long *outLength, unsigned char *iv,
                             unsigned long ivLength)
{
    PKCS11_SLOT *slot = NULL;

    if (cipher_init(token, 1, key, iv, ivLength, &slot) != 0)
        return -1;
    return check(CRYPTOKI_call(slot, C_Decrypt(SESSION(slot), in, inLength, out, outLength)),
                 PKCS11_F_PKCS11_SYMMETRIC_ENCRYPT);
}
