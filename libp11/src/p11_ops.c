/*
 * The slot's one shared session: opening and checking it, login and logout,
 * PIN operations, formatting, the signing journal and random bytes.  Every
 * change of session or login state drops the token's key and certificate
 * caches, since what the session may see changes with it.
 */
#include <string.h>

#include <openssl/crypto.h>

#include "libp11-int.h"
#include "p11_session.h"

/* An object handle no module hands out, used to probe a session. */
#define PROBE_OBJECT ((CK_OBJECT_HANDLE)0xFFFFFFFFUL)

void pkcs11_drop_caches(PKCS11_SLOT *slot)
{
    PKCS11_TOKEN *token = slot->token;

    if (token == NULL || token->priv == NULL)
        return;
    pkcs11_destroy_keys(token);
    pkcs11_destroy_certs(token);
    pkcs11_forget_others(token);
}

int PKCS11_open_session(PKCS11_SLOT *slot)
{
    PKCS11_slot_private *spriv = PRIVSLOT(slot);
    CK_RV rv;

    if (spriv->haveSession) {
        pkcs11_drop_caches(slot);
        CRYPTOKI_call(slot, C_CloseSession(spriv->session));
        spriv->haveSession = 0;
    }
    rv = CRYPTOKI_call(slot, C_OpenSession(spriv->id, CKF_RW_SESSION | CKF_SERIAL_SESSION,
                                           NULL, NULL, &spriv->session));
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_OPEN_SESSION, rv);
        return -1;
    }
    spriv->haveSession = 1;
    spriv->sessionLost = 0;
    return 0;
}

int pkcs11_session_on_demand(PKCS11_SLOT *slot)
{
    if (PRIVSLOT(slot)->haveSession)
        return 0;
    return PKCS11_open_session(slot);
}

int PKCS11_check_session(PKCS11_SLOT *slot)
{
    PKCS11_slot_private *spriv = PRIVSLOT(slot);
    CK_SESSION_INFO info;
    CK_RV rv;

    if (!spriv->haveSession) {
        if (!spriv->sessionLost)
            return 0;
        /* The session went with a format: report it like a lost one. */
        spriv->sessionLost = 0;
        P11err(PKCS11_F_PKCS11_GETSESSIONINFO, CKR_SESSION_CLOSED);
        return -1;
    }
    /* Some tokens report a lost session only once it is used. */
    CRYPTOKI_call(slot, C_DestroyObject(spriv->session, PROBE_OBJECT));
    rv = CRYPTOKI_call(slot, C_GetSessionInfo(spriv->session, &info));
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_GETSESSIONINFO, rv);
        return -1;
    }
    if (spriv->loggedIn && info.state != CKS_RW_USER_FUNCTIONS) {
        PKCS11_logout(slot);
        return -1;
    }
    return 0;
}

int PKCS11_login(PKCS11_SLOT *slot, int so, const char *pin)
{
    PKCS11_slot_private *spriv = PRIVSLOT(slot);
    CK_RV rv;

    pkcs11_drop_caches(slot);
    if (spriv->loggedIn && PKCS11_logout(slot) != 0)
        return -1;
    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    rv = CRYPTOKI_call(slot, C_Login(spriv->session, so ? CKU_SO : CKU_USER,
                                     (CK_UTF8CHAR_PTR)pin,
                                     pin != NULL ? (CK_ULONG)strlen(pin) : 0));
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
        P11err(PKCS11_F_PKCS11_LOGIN, rv);
        return -1;
    }
    spriv->loggedIn = 1;
    return 0;
}

int PKCS11_logout(PKCS11_SLOT *slot)
{
    PKCS11_slot_private *spriv = PRIVSLOT(slot);
    CK_RV rv;

    if (!spriv->loggedIn)
        return 0;
    pkcs11_drop_caches(slot);
    if (!spriv->haveSession) {
        PKCS11err(PKCS11_F_PKCS11_LOGOUT, PKCS11_NO_SESSION);
        return -1;
    }
    rv = CRYPTOKI_call(slot, C_Logout(spriv->session));
    if (rv != CKR_OK && rv != CKR_USER_NOT_LOGGED_IN) {
        P11err(PKCS11_F_PKCS11_LOGOUT, rv);
        return -1;
    }
    spriv->loggedIn = 0;
    return 0;
}

/*
 * Reads the token record again after the token changed it.  The change
 * itself stands whatever happens here: 0 when the record was read, 1 when
 * it could not be (the record is then left empty, its caches unread).  The
 * reading's error is taken off the queue again, so that it cannot later pass
 * for the error of an unrelated failure.
 */
static int refresh_token(PKCS11_SLOT *slot)
{
    int rv;

    ERR_set_mark();
    rv = pkcs11_reset_token(slot);
    ERR_pop_to_mark();
    return rv == 0 ? 0 : 1;
}

/* Whether the token now in the slot has the serial number of the token
 * record; one entry queued when it can't be told or it hasn't. */
static int same_token(PKCS11_SLOT *slot)
{
    CK_TOKEN_INFO info;
    CK_RV rv;

    rv = CRYPTOKI_call(slot, C_GetTokenInfo(PRIVSLOT(slot)->id, &info));
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_CHECK_TOKEN, rv);
        return 0;
    }
    if (!pkcs11_same_serial(slot->token, &info)) {
        P11err(PKCS11_F_PKCS11_CHECK_TOKEN, CKR_TOKEN_NOT_RECOGNIZED);
        return 0;
    }
    return 1;
}

int PKCS11_renew_session(PKCS11_SLOT *slot)
{
    PKCS11_slot_private *spriv = PRIVSLOT(slot);
    CK_SESSION_HANDLE session;
    CK_SESSION_INFO info;
    CK_RV rv;

    /* Only a session the module no longer knows is renewed: one that it
     * still has (a failure that only looked like a closed session) stays,
     * with its login. */
    if (spriv->haveSession) {
        rv = CRYPTOKI_call(slot, C_GetSessionInfo(spriv->session, &info));
        if (rv == CKR_OK && info.slotID == spriv->id)
            rv = CKR_SESSION_EXISTS;
        else if (rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED)
            rv = CKR_OK;
        if (rv != CKR_OK) {
            P11err(PKCS11_F_PKCS11_OPEN_SESSION, rv);
            return -1;
        }
    }
    /* A token taken out (and perhaps put back) is the enumeration's to
     * deal with, as a device that went and came. */
    switch (pkcs11_slot_changed(slot)) {
    case 0:
        break;
    case 1:
        P11err(PKCS11_F_PKCS11_OPEN_SESSION, CKR_DEVICE_REMOVED);
        /* fall through */
    default:
        return -1;
    }
    if (!same_token(slot))
        return -1;
    pkcs11_drop_caches(slot);
    spriv->haveSession = 0;
    spriv->sessionLost = 0;
    spriv->loggedIn = 0;
    spriv->session = CK_INVALID_HANDLE;
    rv = CRYPTOKI_call(slot, C_OpenSession(spriv->id, CKF_RW_SESSION | CKF_SERIAL_SESSION,
                                           NULL, NULL, &session));
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_OPEN_SESSION, rv);
        return -1;
    }
    spriv->session = session;
    spriv->haveSession = 1;
    /* A record that can't be read again now is left empty, as after a
     * format; the session stands. */
    (void)refresh_token(slot);
    return 0;
}

static int need_session(PKCS11_SLOT *slot, int function)
{
    if (PRIVSLOT(slot)->haveSession)
        return 0;
    PKCS11err(function, PKCS11_NO_SESSION);
    return -1;
}

int PKCS11_init_pin(PKCS11_TOKEN *token, const char *pin)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    CK_RV rv;

    if (need_session(slot, PKCS11_F_PKCS11_INIT_PIN) != 0)
        return -1;
    rv = CRYPTOKI_call(slot, C_InitPIN(PRIVSLOT(slot)->session, (CK_UTF8CHAR_PTR)pin,
                                       pin != NULL ? (CK_ULONG)strlen(pin) : 0));
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_INIT_PIN, rv);
        return -1;
    }
    return refresh_token(slot);
}

int PKCS11_change_pin(PKCS11_SLOT *slot, const char *oldPin, const char *newPin)
{
    CK_RV rv;

    if (need_session(slot, PKCS11_F_PKCS11_CHANGE_PIN) != 0)
        return -1;
    rv = CRYPTOKI_call(slot, C_SetPIN(PRIVSLOT(slot)->session,
                                      (CK_UTF8CHAR_PTR)oldPin,
                                      oldPin != NULL ? (CK_ULONG)strlen(oldPin) : 0,
                                      (CK_UTF8CHAR_PTR)newPin,
                                      newPin != NULL ? (CK_ULONG)strlen(newPin) : 0));
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_CHANGE_PIN, rv);
        return -1;
    }
    return refresh_token(slot);
}

int PKCS11_unblock_user_pin(PKCS11_SLOT *slot)
{
    CK_RV rv;

    if (need_session(slot, PKCS11_F_PKCS11_UNBLOCK_PIN) != 0)
        return -1;
    rv = SLOT2EXT(slot)->unblockUserPin(PRIVSLOT(slot)->session);
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_UNBLOCK_PIN, rv);
        return -1;
    }
    return refresh_token(slot);
}

int PKCS11_change_pin2(PKCS11_SLOT *slot)
{
    CK_RV rv;

    rv = SLOT2EXT(slot)->changePinOnDevice(PRIVSLOT(slot)->id, NULL, 0, NULL, 0,
                                           ZV_PIN_CHANGE_ON_DEVICE);
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_CHANGE_PIN2, rv);
        return -1;
    }
    return 0;
}

/*
 * Formatting closes every session of the slot at the module, so the slot
 * forgets its session and login and the caches that depended on them, and
 * reads the (new) token record once the format is done.  A session check
 * afterwards still tells the caller once that the session (and with it the
 * login) is gone.
 */
int PKCS11_format_token(PKCS11_SLOT *slot, const char *soPin, unsigned int soPinLen,
                        const char *userPin, unsigned int userPinLen,
                        const char *label, unsigned int labelLen)
{
    PKCS11_slot_private *spriv = PRIVSLOT(slot);
    static const uint32_t params[5] = ZV_FORMAT_PARAMS_INIT;
    pkcs11_ext_format_info rec;
    CK_RV rv;

    rv = CRYPTOKI_call(slot, C_CloseAllSessions(spriv->id));
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_FORMAT_TOKEN, rv);
        return -1;
    }
    pkcs11_drop_caches(slot);
    spriv->sessionLost = spriv->haveSession;
    spriv->haveSession = 0;
    spriv->loggedIn = 0;
    spriv->session = CK_INVALID_HANDLE;

    memset(&rec, 0, sizeof(rec));
    rec.size = (uint32_t)sizeof(rec);
    rec.adminPin = (CK_UTF8CHAR_PTR)soPin;
    rec.adminPinLen = soPinLen;
    rec.userPin = (CK_UTF8CHAR_PTR)userPin;
    rec.userPinLen = userPinLen;
    memcpy(rec.param, params, sizeof(rec.param));
    rec.label = (CK_UTF8CHAR_PTR)label;
    rec.labelLen = labelLen;
    rv = SLOT2EXT(slot)->formatToken(spriv->id, (CK_UTF8CHAR_PTR)soPin, soPinLen, &rec);
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_FORMAT_TOKEN, rv);
        return -1;
    }
    return refresh_token(slot);
}

/* A buffer too small for the journal (it may have grown since its length
 * was asked) fails with the length it needs, so the caller can read again. */
int PKCS11_get_journal(PKCS11_SLOT *slot, unsigned char *buffer, unsigned long *length)
{
    CK_ULONG len = *length;
    CK_RV rv;

    rv = SLOT2EXT(slot)->getJournal(PRIVSLOT(slot)->id, buffer, &len);
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_GET_JOURNAL, rv);
        if (rv == CKR_BUFFER_TOO_SMALL && len > *length)
            *length = len;
        return -1;
    }
    *length = len;
    return 0;
}

int PKCS11_generate_random(PKCS11_SLOT *slot, unsigned char *buffer, unsigned int length)
{
    CK_RV rv;

    if (pkcs11_session_on_demand(slot) != 0) {
        PKCS11err(PKCS11_F_PKCS11_GENERATE_RANDOM, PKCS11_NO_SESSION);
        return -1;
    }
    rv = CRYPTOKI_call(slot, C_GenerateRandom(PRIVSLOT(slot)->session, buffer, length));
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_GENERATE_RANDOM, rv);
        return -1;
    }
    return 0;
}

int PKCS11_seed_random(PKCS11_SLOT *slot, const unsigned char *seed, unsigned int length)
{
    CK_RV rv;

    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    rv = CRYPTOKI_call(slot, C_SeedRandom(PRIVSLOT(slot)->session,
                                          (CK_BYTE_PTR)seed, length));
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_SEED_RANDOM, rv);
        return -1;
    }
    return refresh_token(slot);
}

int PKCS11_init_token(PKCS11_TOKEN *token, const char *soPin, const char *label)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    CK_UTF8CHAR padded[32];
    size_t len;
    CK_RV rv;

    /* The module reads a label of exactly 32 blank-padded bytes. */
    if (label == NULL)
        label = "PKCS#11 Token";
    len = strlen(label);
    if (len > sizeof(padded))
        len = sizeof(padded);
    memset(padded, ' ', sizeof(padded));
    memcpy(padded, label, len);
    rv = CRYPTOKI_call(slot, C_InitToken(PRIVSLOT(slot)->id, (CK_UTF8CHAR_PTR)soPin,
                                         soPin != NULL ? (CK_ULONG)strlen(soPin) : 0,
                                         padded));
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_INIT_TOKEN, rv);
        return -1;
    }
    return 0;
}

zv_ge_session_data *PKCS11_get_zv_ge_session_data(PKCS11_SLOT *slot)
{
    zv_ge_session_data *data = OPENSSL_malloc(sizeof(*data));

    if (data == NULL) {
        PKCS11err(PKCS11_F_PKCS11_OPEN_SESSION, PKCS11_ERR_NO_MEMORY);
        return NULL;
    }
    data->functions = SLOT2FUNCS(slot);
    data->session = PRIVSLOT(slot)->session;
    return data;
}
