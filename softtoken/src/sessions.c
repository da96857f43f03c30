/*
 * Sessions and the token login: one login per token, shared by all of its
 * sessions in this process; PIN verification with retry counters; C_InitPIN
 * and C_SetPIN.
 */
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "st_internal.h"

/* Linear search of the global session list; returns NULL when no session has this handle. */
static st_session *find_session(CK_SESSION_HANDLE h)
{
    for (st_session *s = st_g.sessions; s != NULL; s = s->next)
        if (s->handle == h)
            return s;
    return NULL;
}

/* Frees the search results and, when a free function was registered, the multi-part context, then
   zeroes the whole op so active becomes 0. Calling it again on an ended op frees nothing, because
   its pointers are then NULL. */
void st_op_end(st_op *op)
{
    free(op->found);
    if (op->ctx != NULL && op->ctx_free != NULL)
        op->ctx_free(op->ctx);
    memset(op, 0, sizeof(*op));
}

static void end_ops(st_session *s)
{
    for (int k = 0; k < ST_OP_COUNT; k++)
        st_op_end(&s->ops[k]);
}

/* Looks the session up, brings the token's state in, then looks the session up again, because
   st_token_get_locked may end sessions and so free the first pointer. A session whose epoch
   differs from the state's epoch belongs to an earlier initialisation. */
CK_RV st_session_get_locked(CK_SESSION_HANDLE h, st_session **s, st_token **tok)
{
    st_session *sess = find_session(h);
    CK_RV rv;
    if (sess == NULL)
        return CKR_SESSION_HANDLE_INVALID;
    rv = st_token_get_locked(sess->slot, tok);
    if (rv != CKR_OK)
        return rv;
    /* re-reading the store may have ended sessions of a re-initialised token */
    sess = find_session(h);
    if (sess == NULL || sess->epoch != (*tok)->state.epoch)
        return CKR_SESSION_HANDLE_INVALID;
    *s = sess;
    return CKR_OK;
}

/* The login is held per token, so every session of a token reports the same login. SO gives the RW
   SO state whatever the session's flags. */
CK_ULONG st_session_state(const st_session *s, const st_token *tok)
{
    int rw = (s->flags & CKF_RW_SESSION) != 0;
    switch (tok->login) {
    case ST_LOGIN_SO:
        return CKS_RW_SO_FUNCTIONS;
    case ST_LOGIN_USER:
        return rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    default:
        return rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    }
}

CK_RV st_open_session_locked(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE_PTR h)
{
    st_token *tok;
    st_session *s;
    CK_RV rv = st_token_get_locked(slot, &tok);
    if (rv != CKR_OK)
        return rv;
    /* The token checks come first, so a missing token is reported even when the handle pointer is
       NULL. */
    if (h == NULL)
        return CKR_ARGUMENTS_BAD;
    if (!(flags & CKF_SERIAL_SESSION))
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (!(flags & CKF_RW_SESSION) && tok->login == ST_LOGIN_SO)
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    s = calloc(1, sizeof(*s));
    if (s == NULL)
        return CKR_HOST_MEMORY;
    /* A session takes the counter's value before the increment. When the counter reaches either
       reserved value it restarts at 1, so neither value is handed out. */
    s->handle = st_g.next_session++;
    if (st_g.next_session == CK_INVALID_HANDLE || st_g.next_session == CK_UNAVAILABLE_INFORMATION)
        st_g.next_session = 1;
    s->slot = slot;
    /* Only the RW and serial bits are kept; any other bits the caller passes are dropped. */
    s->flags = flags & (CKF_RW_SESSION | CKF_SERIAL_SESSION);
    s->epoch = tok->state.epoch;
    s->next = st_g.sessions;
    st_g.sessions = s;
    *h = s->handle;
    return CKR_OK;
}

/* Destroys the session's own objects and ends its operations before freeing it. The caller must
   already have unlinked it from the list. */
static void free_session_locked(st_session *s)
{
    st_drop_session_objects_locked(s->handle);
    end_ops(s);
    free(s);
}

static int slot_has_sessions(CK_SLOT_ID slot)
{
    for (const st_session *s = st_g.sessions; s != NULL; s = s->next)
        if (s->slot == slot)
            return 1;
    return 0;
}

CK_RV st_close_session_locked(CK_SESSION_HANDLE h)
{
    st_session *s, **pp;
    st_token *tok;
    CK_RV rv = st_session_get_locked(h, &s, &tok);
    if (rv != CKR_OK)
        return rv;
    /* The session came from st_session_get_locked, so this walk finds it before reaching the end
       of the list. */
    for (pp = &st_g.sessions; *pp != s; pp = &(*pp)->next)
        ;
    *pp = s->next;
    free_session_locked(s);
    /* Closing the last session of a token logs the token out. */
    if (!slot_has_sessions(tok->slot))
        tok->login = ST_LOGIN_NONE;
    return CKR_OK;
}

/* Unlinks and frees every session of the slot through a pointer-to-pointer walk. It then clears
   the login only when the slot number indexes the token table. */
void st_close_slot_sessions_locked(CK_SLOT_ID slot)
{
    st_session **pp = &st_g.sessions;
    while (*pp != NULL) {
        st_session *s = *pp;
        if (s->slot == slot) {
            *pp = s->next;
            free_session_locked(s);
        } else {
            pp = &s->next;
        }
    }
    if (slot < ST_MAX_SLOTS)
        st_g.tokens[slot].login = ST_LOGIN_NONE;
}

CK_RV st_session_info_locked(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info)
{
    st_session *s;
    st_token *tok;
    CK_RV rv = st_session_get_locked(h, &s, &tok);
    if (rv != CKR_OK)
        return rv;
    if (info == NULL)
        return CKR_ARGUMENTS_BAD;
    memset(info, 0, sizeof(*info));
    info->slotID = s->slot;
    info->state = st_session_state(s, tok);
    info->flags = s->flags;
    return CKR_OK;
}

CK_RV st_verify_pin_locked(st_token *tok, st_pin *pin, const unsigned char *value,
                           CK_ULONG len)
{
    /* The limit follows which verifier was passed: the SO one gives so_retries, and any other
       gives user_retries. */
    CK_ULONG limit = pin == &tok->state.so ? tok->conf->so_retries
                                           : tok->conf->user_retries;
    CK_RV rv;
    /* An unset verifier gives CKR_USER_PIN_NOT_INITIALIZED, for the SO verifier as well. */
    if (!pin->set)
        return CKR_USER_PIN_NOT_INITIALIZED;
    if (pin->retries_left == 0)
        return CKR_PIN_LOCKED;
    rv = st_pin_check_len(value, len);
    if (rv != CKR_OK)
        return rv;
    /* The try is on the store before the PIN is looked at: a store that
     * can't be written gives no unlimited guesses. */
    pin->retries_left--;
    rv = st_store_commit_locked(tok);
    if (rv != CKR_OK)
        return rv;
    if (!st_pin_matches(pin, value, len))
        return CKR_PIN_INCORRECT;
    /* A match restores the full count, so 3 of 5 left goes back to 5, and that is committed too. */
    pin->retries_left = limit;
    return st_store_commit_locked(tok);
}

/* The PIN of a call, or on a PIN-pad token (NULL PIN) the one typed on the
 * device's keypad. */
static CK_RV pin_source(const st_token *tok, const unsigned char **pin, CK_ULONG *len,
                        unsigned char keypad[ST_MAX_PIN])
{
    /* A non-NULL PIN is used as given. A NULL PIN with length 0 on a PIN-pad token takes the
       keypad entry into the caller's buffer and sets *len to its length. */
    if (*pin != NULL)
        return CKR_OK;
    if (*len != 0 || !tok->conf->pinpad)
        return CKR_ARGUMENTS_BAD;
    if (!st_control_take_keypad(keypad, len))
        return CKR_FUNCTION_CANCELED;
    *pin = keypad;
    return CKR_OK;
}

CK_RV st_login_locked(CK_SESSION_HANDLE h, CK_USER_TYPE who, const unsigned char *pin,
                      CK_ULONG len)
{
    st_session *s;
    st_token *tok;
    unsigned char keypad[ST_MAX_PIN];
    enum st_login as;
    CK_RV rv = st_session_get_locked(h, &s, &tok);
    if (rv != CKR_OK)
        return rv;
    if (who != CKU_SO && who != CKU_USER)
        return CKR_USER_TYPE_INVALID;
    as = who == CKU_SO ? ST_LOGIN_SO : ST_LOGIN_USER;
    /* There is one login per token, so a second login through any session of the token is refused. */
    if (tok->login == as)
        return CKR_USER_ALREADY_LOGGED_IN;
    if (tok->login != ST_LOGIN_NONE)
        return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    /* SO login is refused while any read-only session of the slot is open. st_open_session_locked
       makes the same check the other way round. */
    if (as == ST_LOGIN_SO)
        for (const st_session *o = st_g.sessions; o != NULL; o = o->next)
            if (o->slot == s->slot && !(o->flags & CKF_RW_SESSION))
                return CKR_SESSION_READ_ONLY_EXISTS;
    rv = pin_source(tok, &pin, &len, keypad);
    if (rv == CKR_OK)
        rv = st_verify_pin_locked(tok, as == ST_LOGIN_SO ? &tok->state.so : &tok->state.user,
                                  pin, len);
    /* The keypad buffer is wiped whether or not it was used and whether or not the PIN matched. */
    OPENSSL_cleanse(keypad, sizeof(keypad));
    if (rv == CKR_OK)
        tok->login = as;
    return rv;
}

CK_RV st_logout_locked(CK_SESSION_HANDLE h)
{
    st_session *s;
    st_token *tok;
    CK_RV rv = st_session_get_locked(h, &s, &tok);
    if (rv != CKR_OK)
        return rv;
    if (tok->login == ST_LOGIN_NONE)
        return CKR_USER_NOT_LOGGED_IN;
    tok->login = ST_LOGIN_NONE;
    /* Ends the operations of every session on the slot, not only the caller's, because they all
       shared the login. */
    for (st_session *o = st_g.sessions; o != NULL; o = o->next)
        if (o->slot == s->slot)
            end_ops(o);
    return CKR_OK;
}

CK_RV st_init_pin_locked(CK_SESSION_HANDLE h, const unsigned char *pin, CK_ULONG len)
{
    st_session *s;
    st_token *tok;
    unsigned char keypad[ST_MAX_PIN];
    CK_RV rv = st_session_get_locked(h, &s, &tok);
    if (rv != CKR_OK)
        return rv;
    /* Only a token with an SO login, seen through a read-write session, may set the user PIN. */
    if (st_session_state(s, tok) != CKS_RW_SO_FUNCTIONS)
        return CKR_USER_NOT_LOGGED_IN;
    rv = pin_source(tok, &pin, &len, keypad);
    if (rv == CKR_OK)
        rv = st_pin_set(&tok->state.user, pin, len, tok->conf->user_retries);
    OPENSSL_cleanse(keypad, sizeof(keypad));
    return rv != CKR_OK ? rv : st_store_commit_locked(tok);
}

CK_RV st_set_pin_locked(CK_SESSION_HANDLE h, const unsigned char *old_pin,
                        CK_ULONG old_len, const unsigned char *new_pin,
                        CK_ULONG new_len)
{
    st_session *s;
    st_token *tok;
    st_pin *target;
    CK_ULONG limit;
    CK_RV rv = st_session_get_locked(h, &s, &tok);
    if (rv != CKR_OK)
        return rv;
    if (!(s->flags & CKF_RW_SESSION))
        return CKR_SESSION_READ_ONLY;
    /* NULL PINs are refused here, so this call never reads the keypad. */
    if (old_pin == NULL || new_pin == NULL)
        return CKR_ARGUMENTS_BAD;
    /* With an SO login the SO PIN is changed; with a user login or no login at all, the user PIN
       is changed. */
    if (tok->login == ST_LOGIN_SO) {
        target = &tok->state.so;
        limit = tok->conf->so_retries;
    } else {
        target = &tok->state.user;
        limit = tok->conf->user_retries;
    }
    /* The new PIN's length is checked before the old PIN is verified, so a bad new length costs no
       retry. */
    rv = st_pin_check_len(new_pin, new_len);
    if (rv == CKR_OK)
        rv = st_verify_pin_locked(tok, target, old_pin, old_len);
    if (rv == CKR_OK)
        rv = st_pin_set(target, new_pin, new_len, limit);
    /* st_pin_set only changes memory, so this commit is what writes the new verifier to the store. */
    return rv != CKR_OK ? rv : st_store_commit_locked(tok);
}
