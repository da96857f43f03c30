/*
 * The module, its slots and their tokens: start and stop, slot and token
 * information, insertion and removal with their slot events, and token
 * (re)initialisation.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "st_internal.h"

st_module st_g;
pthread_mutex_t st_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t st_event_cond = PTHREAD_COND_INITIALIZER;

/* Capacity of the event queue, taken from the array's size. */
#define MAX_EVENTS (sizeof(st_g.events) / sizeof(st_g.events[0]))

/* Fills a fixed PKCS#11 text field with blanks and no NUL, cutting a longer source at size. For
   example, "ab" into 4 bytes gives "ab" followed by two blanks. */
void st_pad(unsigned char *dst, size_t size, const char *src)
{
    size_t n = strlen(src);
    memset(dst, ' ', size);
    memcpy(dst, src, n < size ? n : size);
}

/* Loads the configuration and the store directory first; if either fails, nothing else is reset
   and initialized keeps its old value. Slots at or past nslots are never marked present. */
CK_RV st_module_init_locked(void)
{
    CK_RV rv;
    memset(&st_g.conf, 0, sizeof(st_g.conf));
    rv = st_conf_load(&st_g.conf);
    if (rv == CKR_OK)
        rv = st_store_dir(st_g.dir, sizeof(st_g.dir));
    if (rv != CKR_OK)
        return rv;
    for (size_t i = 0; i < ST_MAX_SLOTS; i++) {
        st_token *tok = &st_g.tokens[i];
        memset(tok, 0, sizeof(*tok));
        tok->slot = i;
        tok->conf = &st_g.conf.tokens[i];
        tok->present = i < st_g.conf.nslots && tok->conf->present;
        /* -1 marks that no lock file is open. */
        tok->lock_fd = -1;
    }
    st_g.sessions = NULL;
    st_g.next_session = 1;
    st_g.nevents = 0;
    st_g.initialized = 1;
    /* Records the pid so that st_live_locked can tell a process created by fork() from the one
       that initialised the module. */
    st_g.pid = getpid();
    return CKR_OK;
}

int st_live_locked(void)
{
    return st_g.initialized && st_g.pid == getpid();
}

/* Closes the sessions of configured slots and the store of every slot. It bumps generation before
   the broadcast, so threads waiting in st_wait_event_locked wake up and report the module as
   uninitialised. */
void st_module_reset_locked(void)
{
    for (size_t i = 0; i < st_g.conf.nslots; i++)
        st_close_slot_sessions_locked(i);
    for (size_t i = 0; i < ST_MAX_SLOTS; i++)
        st_store_close_locked(&st_g.tokens[i]);
    st_g.nevents = 0;
    st_g.initialized = 0;
    st_g.generation++;
    pthread_cond_broadcast(&st_event_cond);
}

/* Any id below nslots is a valid slot, whether or not a token is present. */
CK_RV st_slot_get_locked(CK_SLOT_ID id, st_token **tok)
{
    if (id >= st_g.conf.nslots)
        return CKR_SLOT_ID_INVALID;
    *tok = &st_g.tokens[id];
    return CKR_OK;
}

CK_RV st_token_get_locked(CK_SLOT_ID id, st_token **tok)
{
    CK_RV rv = st_slot_get_locked(id, tok);
    if (rv != CKR_OK)
        return rv;
    if (!(*tok)->present)
        return CKR_TOKEN_NOT_PRESENT;
    /* Besides checking presence, loads the token's state through the store; that call's result
       becomes the result here. */
    return st_store_begin_locked(*tok);
}

/* Follows the PKCS#11 two-call pattern: a NULL list returns only the count, and a count that is
   too small gives CKR_BUFFER_TOO_SMALL with the needed count. When present is set, only slots with
   a token are listed. */
CK_RV st_slot_list_locked(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    CK_ULONG n = 0;
    if (count == NULL)
        return CKR_ARGUMENTS_BAD;
    for (size_t i = 0; i < st_g.conf.nslots; i++)
        if (!present || st_g.tokens[i].present)
            n++;
    if (list == NULL) {
        *count = n;
        return CKR_OK;
    }
    if (*count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    n = 0;
    for (size_t i = 0; i < st_g.conf.nslots; i++)
        if (!present || st_g.tokens[i].present)
            list[n++] = i;
    *count = n;
    return CKR_OK;
}

CK_RV st_slot_info_locked(CK_SLOT_ID id, CK_SLOT_INFO_PTR info)
{
    st_token *tok;
    char desc[64];
    CK_RV rv = st_slot_get_locked(id, &tok);
    if (rv != CKR_OK)
        return rv;
    if (info == NULL)
        return CKR_ARGUMENTS_BAD;
    memset(info, 0, sizeof(*info));
    snprintf(desc, sizeof(desc), "ZV Soft Reader %lu", (unsigned long)id);
    st_pad(info->slotDescription, sizeof(info->slotDescription), desc);
    st_pad(info->manufacturerID, sizeof(info->manufacturerID), "Zentova");
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (tok->present ? CKF_TOKEN_PRESENT : 0);
    info->hardwareVersion.major = 1;
    info->firmwareVersion.major = 1;
    return CKR_OK;
}

/* Maps a retry counter to flags. With a limit of 5, 5 left gives no flags, 3 gives count low, 1
   gives final try plus count low, and 0 gives locked. An unset verifier gives no flags. */
static CK_FLAGS pin_flags(const st_pin *pin, CK_ULONG limit, CK_FLAGS low,
                          CK_FLAGS final, CK_FLAGS locked)
{
    CK_FLAGS f = 0;
    if (!pin->set)
        return 0;
    if (pin->retries_left == 0)
        f |= locked;
    else if (pin->retries_left == 1)
        f |= final | low;
    else if (pin->retries_left < limit)
        f |= low;
    return f;
}

CK_RV st_token_info_locked(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info)
{
    st_token *tok;
    const st_state *st;
    CK_ULONG n = 0, rw = 0;
    CK_RV rv = st_token_get_locked(id, &tok);
    if (rv != CKR_OK)
        return rv;
    if (info == NULL)
        return CKR_ARGUMENTS_BAD;
    st = &tok->state;
    /* Counts all sessions of this slot, and separately its read-write sessions. */
    for (const st_session *s = st_g.sessions; s != NULL; s = s->next) {
        if (s->slot != id)
            continue;
        n++;
        rw += (s->flags & CKF_RW_SESSION) != 0;
    }
    memset(info, 0, sizeof(*info));
    st_pad(info->label, sizeof(info->label), st->label);
    st_pad(info->manufacturerID, sizeof(info->manufacturerID), "Zentova");
    st_pad(info->model, sizeof(info->model), tok->conf->model);
    st_pad(info->serialNumber, sizeof(info->serialNumber), tok->conf->serial);
    info->flags = CKF_RNG | CKF_LOGIN_REQUIRED |
                  (st->initialized ? CKF_TOKEN_INITIALIZED : 0) |
                  (st->user.set ? CKF_USER_PIN_INITIALIZED : 0) |
                  (tok->conf->pinpad ? CKF_PROTECTED_AUTHENTICATION_PATH : 0) |
                  pin_flags(&st->user, tok->conf->user_retries, CKF_USER_PIN_COUNT_LOW,
                            CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED) |
                  pin_flags(&st->so, tok->conf->so_retries, CKF_SO_PIN_COUNT_LOW,
                            CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED);
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulSessionCount = n;
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulRwSessionCount = rw;
    info->ulMaxPinLen = ST_MAX_PIN;
    info->ulMinPinLen = ST_MIN_PIN;
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion.major = (CK_BYTE)tok->conf->hw_major;
    info->firmwareVersion.major = 1;
    /* The UTC time field is filled with blanks. */
    memset(info->utcTime, ' ', sizeof(info->utcTime));
    return CKR_OK;
}

void st_event_push_locked(CK_SLOT_ID slot)
{
    /* When the queue is full, the oldest event is shifted out so the newest one always fits. */
    if (st_g.nevents == MAX_EVENTS) { /* drop the oldest */
        memmove(st_g.events, st_g.events + 1, (MAX_EVENTS - 1) * sizeof(st_g.events[0]));
        st_g.nevents--;
    }
    st_g.events[st_g.nevents++] = slot;
    pthread_cond_broadcast(&st_event_cond);
}

/* Hands out events oldest first, and CKF_DONT_BLOCK gives CKR_NO_EVENT when the queue is empty.
   Otherwise it waits with st_lock released; the generation read at entry detects a C_Finalize even
   if the module was initialised again before the waiter ran. */
CK_RV st_wait_event_locked(CK_FLAGS flags, CK_SLOT_ID_PTR slot)
{
    unsigned gen = st_g.generation;
    if (slot == NULL)
        return CKR_ARGUMENTS_BAD;
    while (st_g.nevents == 0) {
        if (flags & CKF_DONT_BLOCK)
            return CKR_NO_EVENT;
        pthread_cond_wait(&st_event_cond, &st_lock);
        if (!st_g.initialized || st_g.generation != gen)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    *slot = st_g.events[0];
    memmove(st_g.events, st_g.events + 1, (st_g.nevents - 1) * sizeof(st_g.events[0]));
    st_g.nevents--;
    return CKR_OK;
}

/* When the state is unchanged, nothing happens and no event is queued. On removal the sessions and
   store are closed before the flag changes, and in both directions the login is cleared and an
   event is queued. */
CK_RV st_set_present_locked(CK_SLOT_ID slot, int present)
{
    st_token *tok;
    CK_RV rv = st_slot_get_locked(slot, &tok);
    if (rv != CKR_OK)
        return rv;
    present = present != 0;
    if (tok->present == present)
        return CKR_OK;
    if (!present) {
        st_close_slot_sessions_locked(slot);
        st_store_close_locked(tok);
    }
    tok->present = present;
    tok->login = ST_LOGIN_NONE;
    st_event_push_locked(slot);
    return CKR_OK;
}

CK_RV st_reinit_token_locked(st_token *tok, const unsigned char *so_pin,
                             CK_ULONG so_len, const unsigned char *user_pin,
                             CK_ULONG user_len, const char *label)
{
    /* The new state is built in a local copy, so a failing PIN leaves the token as it was. Only
       after both PINs are set are the slot's sessions closed and the old state cleared. */
    st_state fresh;
    CK_RV rv;
    memset(&fresh, 0, sizeof(fresh));
    rv = st_pin_set(&fresh.so, so_pin, so_len, tok->conf->so_retries);
    if (rv == CKR_OK && user_pin != NULL)
        rv = st_pin_set(&fresh.user, user_pin, user_len, tok->conf->user_retries);
    if (rv != CKR_OK) {
        st_state_clear(&fresh);
        return rv;
    }
    /* The epoch grows by one and skips 0 on wrap-around. Sessions still holding the old epoch then
       fail the check in st_session_get_locked. */
    fresh.epoch = tok->state.epoch + 1 != 0 ? tok->state.epoch + 1 : 1;
    fresh.initialized = 1;
    /* next_handle carries over from the old state rather than restarting. */
    fresh.next_handle = tok->state.next_handle;
    snprintf(fresh.label, sizeof(fresh.label), "%s", label);
    st_close_slot_sessions_locked(tok->slot);
    st_state_clear(&tok->state);
    tok->state = fresh;
    tok->login = ST_LOGIN_NONE;
    tok->login_epoch = fresh.epoch;
    return st_store_commit_locked(tok);
}

CK_RV st_init_token_locked(CK_SLOT_ID slot, const unsigned char *pin, CK_ULONG len,
                           const unsigned char *label)
{
    st_token *tok;
    char text[ST_LABEL_LEN + 1];
    size_t n = ST_LABEL_LEN;
    CK_RV rv = st_token_get_locked(slot, &tok);
    if (rv != CKR_OK)
        return rv;
    if (label == NULL || (pin == NULL && len != 0))
        return CKR_ARGUMENTS_BAD;
    /* Refused while any session of the slot is open, including the caller's own. */
    for (const st_session *s = st_g.sessions; s != NULL; s = s->next)
        if (s->slot == slot)
            return CKR_SESSION_EXISTS;
    /* Re-initialising an initialised token needs its current SO PIN, and a wrong one spends a
       retry. A token that was never initialised takes any SO PIN that passes the length check. */
    if (tok->state.initialized) {
        rv = st_verify_pin_locked(tok, &tok->state.so, pin, len);
        if (rv != CKR_OK)
            return rv;
    }
    /* The label is a fixed 32-byte field padded with blanks. Trailing blanks are trimmed, and a
       NUL left within the remaining text is refused. */
    memcpy(text, label, ST_LABEL_LEN);
    while (n > 0 && text[n - 1] == ' ')
        n--;
    text[n] = '\0';
    if (memchr(text, '\0', n) != NULL)
        return CKR_ARGUMENTS_BAD;
    /* The given PIN becomes the new SO PIN, and no user PIN is set. */
    return st_reinit_token_locked(tok, pin, len, NULL, 0, text);
}
