/*
 * The vendor's extended function list: formatting, extended token
 * information, PIN unblocking, PIN change on the device's keypad, the
 * signing journal and signing without confirmation on the device.
 *
 * The journal is a byte record of the signatures made with keys whose
 * KEY_ATTR_JOURNAL is set; each entry is
 *   0x01, mechanism (4 bytes little-endian), length n (4 bytes LE), the n
 *   bytes that were signed,
 * oldest first; the oldest entries give way once it passes 64 KiB.
 */
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "st_internal.h"

/* Stores the low 32 bits of v least significant byte first, the order of the journal's mechanism
   and length words; 0x1234 becomes 34 12 00 00, and any bits above 32 are dropped. */
static void le32(unsigned char *p, CK_ULONG v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

/* Builds the new journal in a fresh buffer: the kept tail of the old journal, then the 9-byte
   header and the signed bytes. It swaps that buffer in and returns the result of storing the
   token. */
CK_RV st_journal_append_locked(st_token *tok, CK_MECHANISM_TYPE mech,
                               const unsigned char *data, CK_ULONG len)
{
    st_state *st = &tok->state;
    /* entry is the new record's size with its header (1 tag byte, 4 mechanism bytes, 4 length
       bytes). keep counts the old bytes still kept, measured from the end, so the entries that go
       are the oldest. */
    size_t entry = 9 + (size_t)len, keep = st->journal_len;
    unsigned char *grown;
    /* An entry larger than the whole limit is not recorded, and the call still reports success
       with the journal unchanged. */
    if (entry > ST_JOURNAL_MAX)
        return CKR_OK;
    /* drop whole entries from the front until the new one fits */
    while (keep + entry > ST_JOURNAL_MAX && keep > 0) {
        /* off is where the oldest kept entry starts, because the kept bytes are the last keep
           bytes of the journal. */
        size_t off = st->journal_len - keep;
        /* The entry's length word at off+5..off+8 is read back little-endian, so an entry whose
           word holds 100 spans 109 bytes. With a 300-byte journal whose oldest entry is that one,
           keep drops from 300 to 191 and the loop tests again. */
        size_t n = 9 + ((size_t)st->journal[off + 5] | (size_t)st->journal[off + 6] << 8 |
                        (size_t)st->journal[off + 7] << 16 |
                        (size_t)st->journal[off + 8] << 24);
        /* A length word claiming more than what is left empties the kept part, so the unsigned
           count cannot wrap below zero. */
        keep = n >= keep ? 0 : keep - n;
    }
    grown = malloc(keep + entry);
    if (grown == NULL)
        return CKR_HOST_MEMORY;
    if (keep > 0)
        memcpy(grown, st->journal + (st->journal_len - keep), keep);
    /* The new entry goes last, so the journal stays ordered oldest first. */
    grown[keep] = 0x01;
    le32(grown + keep + 1, mech);
    le32(grown + keep + 5, len);
    /* With len 0 nothing is copied, so data may be null for an empty signed message. */
    if (len > 0)
        memcpy(grown + keep + 9, data, len);
    /* The old buffer holds the signed bytes of earlier entries, so it is wiped before it is freed. */
    if (st->journal != NULL)
        OPENSSL_clear_free(st->journal, st->journal_len);
    st->journal = grown;
    st->journal_len = keep + entry;
    /* The in-memory journal is already replaced when the store commit runs, and the commit's
       result becomes the call's result. */
    return st_store_commit_locked(tok);
}

/* Re-creates the token with the admin PIN, user PIN and label from info. admin is the current
   admin PIN, and it is checked only when the token is already initialised. */
static CK_RV format_locked(CK_SLOT_ID slot, const unsigned char *admin, CK_ULONG admin_len,
                           const pkcs11_ext_format_info *info)
{
    st_token *tok;
    /* One byte more than the longest label, so the terminator written below always fits, since
       labelLen was bounded first. */
    char label[ST_LABEL_LEN + 1];
    CK_RV rv = st_token_get_locked(slot, &tok);
    if (rv != CKR_OK)
        return rv;
    /* info->size must equal this build's structure size exactly. admin and label may be null only
       when their lengths are 0, and both new PINs must be given. */
    if (info == NULL || info->size != sizeof(*info) || (admin == NULL && admin_len != 0) ||
        info->adminPin == NULL || info->userPin == NULL || info->labelLen > ST_LABEL_LEN ||
        (info->label == NULL && info->labelLen != 0))
        return CKR_ARGUMENTS_BAD;
    /* A NUL inside the label would cut the stored label short, so such a label is refused. */
    if (info->labelLen > 0 && memchr(info->label, '\0', info->labelLen) != NULL)
        return CKR_ARGUMENTS_BAD;
    if ((rv = st_pin_check_len(info->adminPin, info->adminPinLen)) != CKR_OK ||
        (rv = st_pin_check_len(info->userPin, info->userPinLen)) != CKR_OK)
        return rv;
    /* A token that was never initialised is formatted with no admin PIN; once initialised, the
       current admin PIN must verify before anything changes. */
    if (tok->state.initialized &&
        (rv = st_verify_pin_locked(tok, &tok->state.so, admin, admin_len)) != CKR_OK)
        return rv;
    if (info->labelLen > 0)
        memcpy(label, info->label, info->labelLen);
    /* With labelLen 0 the label is the empty string. */
    label[info->labelLen] = '\0';
    return st_reinit_token_locked(tok, info->adminPin, info->adminPinLen, info->userPin,
                                  info->userPinLen, label);
}

/* Fills the caller's word array with the configured type, word 3 and flags, and the user PIN's
   remaining tries. */
static CK_RV ext_info_locked(CK_SLOT_ID slot, pkcs11_ext_token_info *info)
{
    st_token *tok;
    CK_RV rv = st_slot_get_locked(slot, &tok);
    if (rv != CKR_OK)
        return rv;
    /* The caller states the structure's size in the word at ZV_EXT_INFO_SIZE; any other value is
       refused. These checks sit between the slot lookup and the token lookup, so for a valid slot
       a bad argument is reported before the token lookup runs. */
    if (info == NULL || info->word[ZV_EXT_INFO_SIZE] != ZV_EXT_TOKEN_INFO_SIZE)
        return CKR_ARGUMENTS_BAD;
    if ((rv = st_token_get_locked(slot, &tok)) != CKR_OK)
        return rv;
    /* Clears every word after the first, so words not set below read zero. */
    memset(&info->word[1], 0, sizeof(info->word) - sizeof(info->word[0]));
    info->word[ZV_EXT_INFO_TYPE] = (uint32_t)tok->conf->ext_type;
    info->word[ZV_EXT_INFO_WORD3] = (uint32_t)tok->conf->ext_word3;
    info->word[ZV_EXT_INFO_FLAGS] = (uint32_t)tok->conf->ext_flags;
    info->word[ZV_EXT_INFO_RETRIES_LEFT] = (uint32_t)tok->state.user.retries_left;
    return CKR_OK;
}

/* Gives the user PIN back its full count of tries without changing the PIN itself. */
static CK_RV unblock_locked(CK_SESSION_HANDLE h)
{
    st_session *s;
    st_token *tok;
    CK_RV rv = st_session_get_locked(h, &s, &tok);
    if (rv != CKR_OK)
        return rv;
    /* Only a read-write SO session may unblock the PIN; any other session state is reported as not
       logged in. */
    if (st_session_state(s, tok) != CKS_RW_SO_FUNCTIONS)
        return CKR_USER_NOT_LOGGED_IN;
    /* With no user PIN set there is nothing to unblock. */
    if (!tok->state.user.set)
        return CKR_USER_PIN_NOT_INITIALIZED;
    /* The count comes from the configuration, the same value change_on_device_locked passes to
       st_pin_set. */
    tok->state.user.retries_left = tok->conf->user_retries;
    return st_store_commit_locked(tok);
}

/* The holder types the new PIN on the device; the device itself has checked
 * the old one. */
static CK_RV change_on_device_locked(CK_SLOT_ID slot, CK_ULONG mode)
{
    st_token *tok;
    unsigned char pin[ST_MAX_PIN];
    CK_ULONG len = 0;
    CK_RV rv = st_token_get_locked(slot, &tok);
    if (rv != CKR_OK)
        return rv;
    /* The only mode accepted is ZV_PIN_CHANGE_ON_DEVICE; the PIN arguments of the list entry never
       reach this function. */
    if (mode != ZV_PIN_CHANGE_ON_DEVICE)
        return CKR_ARGUMENTS_BAD;
    if (!tok->state.user.set)
        return CKR_USER_PIN_NOT_INITIALIZED;
    /* A locked PIN cannot be changed this way, even though the device checked the old one. */
    if (tok->state.user.retries_left == 0)
        return CKR_PIN_LOCKED;
    /* The new PIN is the one queued for the keypad. When none is waiting, the change counts as
       cancelled on the device. */
    if (!st_control_take_keypad(pin, &len))
        return CKR_FUNCTION_CANCELED;
    rv = st_pin_set(&tok->state.user, pin, len, tok->conf->user_retries);
    /* The PIN copy is wiped whether or not st_pin_set accepted it. */
    OPENSSL_cleanse(pin, sizeof(pin));
    return rv != CKR_OK ? rv : st_store_commit_locked(tok);
}

static CK_RV journal_locked(CK_SLOT_ID slot, CK_BYTE_PTR buf, CK_ULONG_PTR len)
{
    st_token *tok;
    CK_RV rv = st_token_get_locked(slot, &tok);
    if (rv != CKR_OK)
        return rv;
    if (len == NULL)
        return CKR_ARGUMENTS_BAD;
    /* With a buffer, the caller's length must hold the whole journal; the needed size is returned
       with CKR_BUFFER_TOO_SMALL. A null buffer only asks for the size. */
    if (buf != NULL && *len < tok->state.journal_len) {
        *len = tok->state.journal_len;
        return CKR_BUFFER_TOO_SMALL;
    }
    /* An empty journal copies nothing, so the journal pointer may be null then. */
    if (buf != NULL && tok->state.journal_len > 0)
        memcpy(buf, tok->state.journal, tok->state.journal_len);
    *len = tok->state.journal_len;
    return CKR_OK;
}

static CK_RV format_token(CK_SLOT_ID slot, CK_UTF8CHAR_PTR admin, CK_ULONG len,
                          pkcs11_ext_format_info *info)
{
    /* Each wrapper runs its locked worker through ST_CALL under its list name. The tests' call
       record and injected faults match on that name, so it must stay "formatToken" and so on. The
       following arguments are the slot, session, mechanism and object noted for the call, with
       ST_NONE where the call has none. */
    ST_CALL("formatToken", slot, ST_NONE, ST_NONE, ST_NONE,
            format_locked(slot, admin, len, info));
}

static CK_RV get_token_info_ext(CK_SLOT_ID slot, pkcs11_ext_token_info *info)
{
    ST_CALL("getTokenInfoExt", slot, ST_NONE, ST_NONE, ST_NONE, ext_info_locked(slot, info));
}

static CK_RV unblock_user_pin(CK_SESSION_HANDLE s)
{
    ST_CALL("unblockUserPin", ST_NONE, s, ST_NONE, ST_NONE, unblock_locked(s));
}

static CK_RV change_pin_on_device(CK_SLOT_ID slot, CK_UTF8CHAR_PTR old_pin, CK_ULONG old_len,
                                  CK_UTF8CHAR_PTR new_pin, CK_ULONG new_len, CK_ULONG mode)
{
    (void)old_pin, (void)old_len, (void)new_pin, (void)new_len;
    /* The old and new PINs are ignored, because the PIN comes from the device's keypad. */
    ST_CALL("changePinOnDevice", slot, ST_NONE, ST_NONE, ST_NONE,
            change_on_device_locked(slot, mode));
}

static CK_RV get_journal(CK_SLOT_ID slot, CK_BYTE_PTR buf, CK_ULONG_PTR len)
{
    ST_CALL("getJournal", slot, ST_NONE, ST_NONE, ST_NONE, journal_locked(slot, buf, len));
}

static CK_RV sign_init_no_confirm(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key)
{
    /* The mechanism is noted only when m is non-null, so a null m still reaches st_op_init_locked,
       which decides what to answer. */
    ST_CALL("signInitNoConfirm", ST_NONE, s, m != NULL ? m->mechanism : ST_NONE, key,
            st_op_init_locked(s, ST_OP_SIGN, m, key, 1));
}

static CK_RV sign_no_confirm(CK_SESSION_HANDLE s, CK_BYTE_PTR data, CK_ULONG len,
                             CK_BYTE_PTR sig, CK_ULONG_PTR sig_len)
{
    ST_CALL("signNoConfirm", ST_NONE, s, ST_NONE, ST_NONE,
            st_op_run_locked(s, ST_OP_SIGN, data, len, sig, sig_len));
}

/* The table the module hands out for its vendor functions; the tests reach them through m.ext by
   these member names. */
pkcs11_ext_function_list st_ext_list = {
    .version = 1,
    .formatToken = format_token,
    .getTokenInfoExt = get_token_info_ext,
    .unblockUserPin = unblock_user_pin,
    .changePinOnDevice = change_pin_on_device,
    .getJournal = get_journal,
    .signInitNoConfirm = sign_init_no_confirm,
    .signNoConfirm = sign_no_confirm,
};
