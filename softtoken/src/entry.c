/*
 * The module's PKCS#11 entry points.  Each one only takes the module lock,
 * hands its arguments to the internals and records the call for the test
 * controls; an internal failure that has no PKCS#11 code of its own leaves
 * here as CKR_GENERAL_ERROR.
 */
#include <string.h>

#include <openssl/rand.h>

#include "st_internal.h"

/* Common exit of the entry points. The call is recorded after the internal code is converted, so
   the record holds the same value the caller gets. */
CK_RV st_finish(const char *fn, CK_SLOT_ID slot, CK_SESSION_HANDLE s,
                CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE obj, CK_RV rv)
{
    if (rv == ST_RV_INTERNAL)
        rv = CKR_GENERAL_ERROR;
    st_control_record(fn, slot, s, mech, obj, rv);
    return rv;
}

/* A NULL mechanism pointer is recorded as ST_NONE instead of being dereferenced. The call itself
   still receives the NULL. */
#define MECH_OF(m) ((m) != NULL ? (m)->mechanism : ST_NONE)

/* Recorded with no slot, session, mechanism or object, under the name given. For the recover
   functions that name is a pattern, not a real function name. */
static CK_RV unsupported(const char *fn)
{
    return st_finish(fn, ST_NONE, ST_NONE, ST_NONE, ST_NONE, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_Initialize(CK_VOID_PTR args)
{
    /* C_Initialize checks and records on its own instead of using ST_CALL. A fault armed for it
       returns before args is read. */
    CK_RV rv = st_control_check("C_Initialize");
    if (rv == CKR_OK) {
        const CK_C_INITIALIZE_ARGS *a = args;
        if (a != NULL) {
            /* The caller must give all four mutex functions or none of them. Four functions are
               accepted only together with CKF_OS_LOCKING_OK, since the module locks only with
               pthread mutexes. Giving none is accepted with or without the flag. */
            int nfn = (a->CreateMutex != NULL) + (a->DestroyMutex != NULL) +
                      (a->LockMutex != NULL) + (a->UnlockMutex != NULL);
            if (a->pReserved != NULL || (nfn != 0 && nfn != 4))
                rv = CKR_ARGUMENTS_BAD;
            else if (nfn == 4 && !(a->flags & CKF_OS_LOCKING_OK))
                rv = CKR_CANT_LOCK;
        }
    }
    if (rv == CKR_OK) {
        pthread_mutex_lock(&st_lock);
        /* A child made by fork() starts afresh: its copy of the parent's
         * sessions, logins and store locks is dropped (the parent keeps
         * its own). */
        if (st_g.initialized && !st_live_locked())
            st_module_reset_locked();
        /* A second call in a live process returns CKR_CRYPTOKI_ALREADY_INITIALIZED and leaves the
           state as it is. */
        rv = st_g.initialized ? CKR_CRYPTOKI_ALREADY_INITIALIZED
                              : st_module_init_locked();
        /* Runs whether or not initialisation succeeded. */
        st_store_release_locked();
        pthread_mutex_unlock(&st_lock);
    }
    return st_finish("C_Initialize", ST_NONE, ST_NONE, ST_NONE, ST_NONE, rv);
}

CK_RV C_Finalize(CK_VOID_PTR reserved)
{
    CK_RV rv = st_control_check("C_Finalize");
    if (rv == CKR_OK && reserved != NULL)
        rv = CKR_ARGUMENTS_BAD;
    if (rv == CKR_OK) {
        pthread_mutex_lock(&st_lock);
        /* st_live_locked decides. When it reports the module not live in this process, the call
           fails with CKR_CRYPTOKI_NOT_INITIALIZED and nothing is reset. */
        if (!st_live_locked())
            rv = CKR_CRYPTOKI_NOT_INITIALIZED;
        else
            st_module_reset_locked();
        pthread_mutex_unlock(&st_lock);
    }
    return st_finish("C_Finalize", ST_NONE, ST_NONE, ST_NONE, ST_NONE, rv);
}

static CK_RV get_info(CK_INFO_PTR info)
{
    if (info == NULL)
        return CKR_ARGUMENTS_BAD;
    /* Zeroing first leaves the flags and any unset bytes at 0. st_pad fills the text fields to
       their fixed widths. The version 2.20 matches the one in function_list. */
    memset(info, 0, sizeof(*info));
    info->cryptokiVersion.major = 2;
    info->cryptokiVersion.minor = 20;
    st_pad(info->manufacturerID, sizeof(info->manufacturerID), "Zentova");
    st_pad(info->libraryDescription, sizeof(info->libraryDescription),
           "Zentova software token");
    info->libraryVersion.major = 1;
    info->libraryVersion.minor = 0;
    return CKR_OK;
}

CK_RV C_GetInfo(CK_INFO_PTR info)
{
    ST_CALL("C_GetInfo", ST_NONE, ST_NONE, ST_NONE, ST_NONE, get_info(info));
}

CK_RV C_GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    ST_CALL("C_GetSlotList", ST_NONE, ST_NONE, ST_NONE, ST_NONE,
            st_slot_list_locked(present, list, count));
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info)
{
    ST_CALL("C_GetSlotInfo", slot, ST_NONE, ST_NONE, ST_NONE, st_slot_info_locked(slot, info));
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info)
{
    ST_CALL("C_GetTokenInfo", slot, ST_NONE, ST_NONE, ST_NONE, st_token_info_locked(slot, info));
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved)
{
    /* reserved is checked before any waiting starts. */
    ST_CALL("C_WaitForSlotEvent", ST_NONE, ST_NONE, ST_NONE, ST_NONE,
            reserved != NULL ? CKR_ARGUMENTS_BAD : st_wait_event_locked(flags, slot));
}

/* The mechanisms are the same for every token; the slot must hold one. */
static CK_RV token_there(CK_SLOT_ID slot)
{
    /* Only the return code matters. Mechanism queries on an unknown slot or an empty slot fail
       with whatever st_token_get_locked returns. */
    st_token *tok;
    return st_token_get_locked(slot, &tok);
}

CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
    CK_RV rv;
    ST_CALL("C_GetMechanismList", slot, ST_NONE, ST_NONE, ST_NONE,
            (rv = token_there(slot)) != CKR_OK ? rv : st_mech_list(list, count));
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
    CK_RV rv;
    ST_CALL("C_GetMechanismInfo", slot, ST_NONE, type, ST_NONE,
            (rv = token_there(slot)) != CKR_OK ? rv : st_mech_info(type, info));
}

CK_RV C_InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG len, CK_UTF8CHAR_PTR label)
{
    ST_CALL("C_InitToken", slot, ST_NONE, ST_NONE, ST_NONE,
            st_init_token_locked(slot, pin, len, label));
}

CK_RV C_InitPIN(CK_SESSION_HANDLE s, CK_UTF8CHAR_PTR pin, CK_ULONG len)
{
    ST_CALL("C_InitPIN", ST_NONE, s, ST_NONE, ST_NONE, st_init_pin_locked(s, pin, len));
}

CK_RV C_SetPIN(CK_SESSION_HANDLE s, CK_UTF8CHAR_PTR old_pin, CK_ULONG old_len,
               CK_UTF8CHAR_PTR new_pin, CK_ULONG new_len)
{
    ST_CALL("C_SetPIN", ST_NONE, s, ST_NONE, ST_NONE,
            st_set_pin_locked(s, old_pin, old_len, new_pin, new_len));
}

CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app,
                    CK_NOTIFY notify, CK_SESSION_HANDLE_PTR s)
{
    (void)app;
    (void)notify;
    ST_CALL("C_OpenSession", slot, ST_NONE, ST_NONE, ST_NONE,
            st_open_session_locked(slot, flags, s));
}

CK_RV C_CloseSession(CK_SESSION_HANDLE s)
{
    ST_CALL("C_CloseSession", ST_NONE, s, ST_NONE, ST_NONE, st_close_session_locked(s));
}

static CK_RV close_all(CK_SLOT_ID slot)
{
    st_token *tok;
    /* st_slot_get_locked also returns empty slots, so presence is checked here. With no token
       present the call fails and the slot's sessions are left alone. */
    CK_RV rv = st_slot_get_locked(slot, &tok);
    if (rv == CKR_OK && !tok->present)
        rv = CKR_TOKEN_NOT_PRESENT;
    if (rv == CKR_OK)
        st_close_slot_sessions_locked(slot);
    return rv;
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slot)
{
    ST_CALL("C_CloseAllSessions", slot, ST_NONE, ST_NONE, ST_NONE, close_all(slot));
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE s, CK_SESSION_INFO_PTR info)
{
    ST_CALL("C_GetSessionInfo", ST_NONE, s, ST_NONE, ST_NONE, st_session_info_locked(s, info));
}

CK_RV C_Login(CK_SESSION_HANDLE s, CK_USER_TYPE who, CK_UTF8CHAR_PTR pin, CK_ULONG len)
{
    ST_CALL("C_Login", ST_NONE, s, ST_NONE, ST_NONE, st_login_locked(s, who, pin, len));
}

CK_RV C_Logout(CK_SESSION_HANDLE s)
{
    ST_CALL("C_Logout", ST_NONE, s, ST_NONE, ST_NONE, st_logout_locked(s));
}

CK_RV C_CreateObject(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n,
                     CK_OBJECT_HANDLE_PTR obj)
{
    ST_CALL("C_CreateObject", ST_NONE, s, ST_NONE, ST_NONE,
            st_create_object_locked(s, tmpl, n, obj));
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE obj)
{
    ST_CALL("C_DestroyObject", ST_NONE, s, ST_NONE, obj, st_destroy_object_locked(s, obj));
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE obj,
                          CK_ATTRIBUTE_PTR tmpl, CK_ULONG n)
{
    ST_CALL("C_GetAttributeValue", ST_NONE, s, ST_NONE, obj,
            st_get_attrs_locked(s, obj, tmpl, n));
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE obj,
                          CK_ATTRIBUTE_PTR tmpl, CK_ULONG n)
{
    ST_CALL("C_SetAttributeValue", ST_NONE, s, ST_NONE, obj,
            st_set_attrs_locked(s, obj, tmpl, n));
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n)
{
    ST_CALL("C_FindObjectsInit", ST_NONE, s, ST_NONE, ST_NONE, st_find_init_locked(s, tmpl, n));
}

CK_RV C_FindObjects(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE_PTR out, CK_ULONG max,
                    CK_ULONG_PTR count)
{
    ST_CALL("C_FindObjects", ST_NONE, s, ST_NONE, ST_NONE, st_find_locked(s, out, max, count));
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE s)
{
    ST_CALL("C_FindObjectsFinal", ST_NONE, s, ST_NONE, ST_NONE, st_find_final_locked(s));
}

/* The init functions record the mechanism type and the key handle. The one-shot functions below
   record neither. */
#define OP_INIT(name, kind)                                                  \
    CK_RV C_##name##Init(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) \
    {                                                                        \
        ST_CALL("C_" #name "Init", ST_NONE, s, MECH_OF(m), key,                 \
                st_op_init_locked(s, kind, m, key, 0));                      \
    }
#define OP_RUN(name, kind)                                                   \
    CK_RV C_##name(CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG in_len,     \
                   CK_BYTE_PTR out, CK_ULONG_PTR out_len)                    \
    {                                                                        \
        ST_CALL("C_" #name, ST_NONE, s, ST_NONE, ST_NONE,                             \
                st_op_run_locked(s, kind, in, in_len, out, out_len));        \
    }

/* Sign, decrypt and encrypt get both init and one-shot forms from these macros. Verify gets only
   its init here; its one-shot form is C_Verify below. */
OP_INIT(Sign, ST_OP_SIGN)
OP_RUN(Sign, ST_OP_SIGN)
OP_INIT(Decrypt, ST_OP_DECRYPT)
OP_RUN(Decrypt, ST_OP_DECRYPT)
OP_INIT(Encrypt, ST_OP_ENCRYPT)
OP_RUN(Encrypt, ST_OP_ENCRYPT)
OP_INIT(Verify, ST_OP_VERIFY)

/* C_Verify takes the signature as input, so it has a shape of its own. */
CK_RV C_Verify(CK_SESSION_HANDLE s, CK_BYTE_PTR data, CK_ULONG len,
               CK_BYTE_PTR sig, CK_ULONG sig_len)
{
    /* sig_len is passed by value, so it is copied into l for st_op_run_locked, which takes a
       length pointer; anything written there stays local. A NULL signature is refused before the
       session is looked up. */
    CK_ULONG l = sig_len;
    ST_CALL("C_Verify", ST_NONE, s, ST_NONE, ST_NONE,
            sig == NULL ? CKR_ARGUMENTS_BAD
                        : st_op_run_locked(s, ST_OP_VERIFY, data, len, sig, &l));
}

#define OP_FINAL(name, kind)                                                 \
    CK_RV C_##name##Final(CK_SESSION_HANDLE s, CK_BYTE_PTR out, CK_ULONG_PTR out_len) \
    {                                                                        \
        ST_CALL("C_" #name "Final", ST_NONE, s, ST_NONE, ST_NONE,            \
                st_op_final_locked(s, kind, out, out_len));                  \
    }
#define OP_STEP(name, kind)                                                  \
    CK_RV C_##name##Update(CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG in_len, \
                           CK_BYTE_PTR out, CK_ULONG_PTR out_len)              \
    {                                                                        \
        ST_CALL("C_" #name "Update", ST_NONE, s, ST_NONE, ST_NONE,           \
                st_op_update_locked(s, kind, in, in_len, out, out_len));     \
    }                                                                        \
    OP_FINAL(name, kind)

/* Encrypt and decrypt updates can produce output, so they use the form with an output buffer. */
OP_STEP(Encrypt, ST_OP_ENCRYPT)
OP_STEP(Decrypt, ST_OP_DECRYPT)

/* The steps of operations whose updates only take input (signing,
 * digests).  Signatures and verifications go in one call with every
 * mechanism of this token: their steps answer CKR_FUNCTION_NOT_SUPPORTED and
 * end the operation, as a failed update or final call does. */
#define OP_IN_STEP(name, kind)                                               \
    CK_RV C_##name##Update(CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG in_len) \
    {                                                                        \
        ST_CALL("C_" #name "Update", ST_NONE, s, ST_NONE, ST_NONE,           \
                st_op_update_locked(s, kind, in, in_len, NULL, NULL));       \
    }                                                                        \
    OP_FINAL(name, kind)

OP_IN_STEP(Sign, ST_OP_SIGN)

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG in_len)
{
    /* Written out instead of using OP_IN_STEP, because C_VerifyFinal takes the signature as input
       rather than an output buffer. */
    ST_CALL("C_VerifyUpdate", ST_NONE, s, ST_NONE, ST_NONE,
            st_op_update_locked(s, ST_OP_VERIFY, in, in_len, NULL, NULL));
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE s, CK_BYTE_PTR sig, CK_ULONG sig_len)
{
    CK_ULONG l = sig_len;
    /* The same local copy of the length as in C_Verify. Here a NULL sig is left to
       st_op_final_locked. */
    ST_CALL("C_VerifyFinal", ST_NONE, s, ST_NONE, ST_NONE,
            st_op_final_locked(s, ST_OP_VERIFY, sig, &l));
}

CK_RV C_DigestInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m)
{
    ST_CALL("C_DigestInit", ST_NONE, s, MECH_OF(m), ST_NONE, st_digest_init_locked(s, m));
}

CK_RV C_Digest(CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out,
               CK_ULONG_PTR out_len)
{
    ST_CALL("C_Digest", ST_NONE, s, ST_NONE, ST_NONE,
            st_op_run_locked(s, ST_OP_DIGEST, in, in_len, out, out_len));
}

/* Digest updates only take input, so they share the input-only form with signing. */
OP_IN_STEP(Digest, ST_OP_DIGEST)

/* Steps this token does not offer end the operations they would continue. */
CK_RV C_DigestKey(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key)
{
    /* ST_OP_DIGEST is given as both operation kinds, since only a digest is involved. */
    ST_CALL("C_DigestKey", ST_NONE, s, ST_NONE, key,
            st_op_refuse_locked(s, ST_OP_DIGEST, ST_OP_DIGEST));
}

/* The dual functions never touch data. The two kinds name the operations that the call would have
   continued. */
#define OP_DUAL(name, first, second)                                         \
    CK_RV C_##name(CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG in_len,     \
                   CK_BYTE_PTR out, CK_ULONG_PTR out_len)                    \
    {                                                                        \
        (void)in, (void)in_len, (void)out, (void)out_len;                    \
        ST_CALL("C_" #name, ST_NONE, s, ST_NONE, ST_NONE,                    \
                st_op_refuse_locked(s, first, second));                      \
    }

OP_DUAL(DigestEncryptUpdate, ST_OP_DIGEST, ST_OP_ENCRYPT)
OP_DUAL(DecryptDigestUpdate, ST_OP_DECRYPT, ST_OP_DIGEST)
OP_DUAL(SignEncryptUpdate, ST_OP_SIGN, ST_OP_ENCRYPT)
OP_DUAL(DecryptVerifyUpdate, ST_OP_DECRYPT, ST_OP_VERIFY)

CK_RV C_GenerateKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR tmpl,
                    CK_ULONG n, CK_OBJECT_HANDLE_PTR key)
{
    ST_CALL("C_GenerateKey", ST_NONE, s, MECH_OF(m), ST_NONE,
            st_generate_key_locked(s, m, tmpl, n, key));
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m,
                        CK_ATTRIBUTE_PTR pub, CK_ULONG npub, CK_ATTRIBUTE_PTR priv,
                        CK_ULONG npriv, CK_OBJECT_HANDLE_PTR hpub,
                        CK_OBJECT_HANDLE_PTR hpriv)
{
    ST_CALL("C_GenerateKeyPair", ST_NONE, s, MECH_OF(m), ST_NONE,
            st_generate_key_pair_locked(s, m, pub, npub, priv, npriv, hpub, hpriv));
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE base,
                  CK_ATTRIBUTE_PTR tmpl, CK_ULONG n, CK_OBJECT_HANDLE_PTR key)
{
    ST_CALL("C_DeriveKey", ST_NONE, s, MECH_OF(m), base,
            st_derive_key_locked(s, m, base, tmpl, n, key));
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key,
                  CK_BYTE_PTR wrapped, CK_ULONG len, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n,
                  CK_OBJECT_HANDLE_PTR out)
{
    ST_CALL("C_UnwrapKey", ST_NONE, s, MECH_OF(m), key,
            st_unwrap_key_locked(s, m, key, wrapped, len, tmpl, n, out));
}

static CK_RV random_op(CK_SESSION_HANDLE s, CK_BYTE_PTR buf, CK_ULONG len, int seed)
{
    st_session *sess;
    st_token *tok;
    /* The session is checked first, so a bad handle is reported before bad buffer arguments. */
    CK_RV rv = st_session_get_locked(s, &sess, &tok);
    if (rv != CKR_OK)
        return rv;
    if (buf == NULL && len != 0)
        return CKR_ARGUMENTS_BAD;
    /* RAND_add and RAND_bytes take int lengths, so larger lengths are refused instead of being cut
       short. */
    if (len > (CK_ULONG)0x7FFFFFFF)
        return CKR_ARGUMENTS_BAD;
    if (seed) {
        /* The seed bytes are mixed in with an entropy estimate of half their length, so 64 bytes
           count as 32. */
        RAND_add(buf, (int)len, (double)len / 2);
        return CKR_OK;
    }
    /* A zero length succeeds without calling RAND_bytes, and a RAND_bytes failure becomes
       CKR_DEVICE_ERROR. */
    return len == 0 || RAND_bytes(buf, (int)len) == 1 ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE s, CK_BYTE_PTR seed, CK_ULONG len)
{
    ST_CALL("C_SeedRandom", ST_NONE, s, ST_NONE, ST_NONE, random_op(s, seed, len, 1));
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE s, CK_BYTE_PTR buf, CK_ULONG len)
{
    ST_CALL("C_GenerateRandom", ST_NONE, s, ST_NONE, ST_NONE, random_op(s, buf, len, 0));
}

static CK_RV not_parallel(CK_SESSION_HANDLE s)
{
    st_session *sess;
    st_token *tok;
    CK_RV rv = st_session_get_locked(s, &sess, &tok);
    /* A valid session gets CKR_FUNCTION_NOT_PARALLEL, since no function runs in parallel. An
       invalid session gets the lookup's error. */
    return rv != CKR_OK ? rv : CKR_FUNCTION_NOT_PARALLEL;
}

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE s)
{
    ST_CALL("C_GetFunctionStatus", ST_NONE, s, ST_NONE, ST_NONE, not_parallel(s));
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE s)
{
    ST_CALL("C_CancelFunction", ST_NONE, s, ST_NONE, ST_NONE, not_parallel(s));
}

/* The standard functions this token does not offer. */
static CK_RV no_op_state(CK_SESSION_HANDLE s, CK_BYTE_PTR st, CK_ULONG_PTR len)
{ (void)s, (void)st, (void)len; return unsupported("C_GetOperationState"); }
static CK_RV no_set_op_state(CK_SESSION_HANDLE s, CK_BYTE_PTR st, CK_ULONG len,
                             CK_OBJECT_HANDLE a, CK_OBJECT_HANDLE b)
{ (void)s, (void)st, (void)len, (void)a, (void)b; return unsupported("C_SetOperationState"); }
static CK_RV no_copy(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t,
                     CK_ULONG n, CK_OBJECT_HANDLE_PTR p)
{ (void)s, (void)o, (void)t, (void)n, (void)p; return unsupported("C_CopyObject"); }
static CK_RV no_size(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ULONG_PTR n)
{ (void)s, (void)o, (void)n; return unsupported("C_GetObjectSize"); }
static CK_RV no_recover(CK_SESSION_HANDLE s, CK_BYTE_PTR a, CK_ULONG b, CK_BYTE_PTR c,
                        CK_ULONG_PTR d)
{ (void)s, (void)a, (void)b, (void)c, (void)d; return unsupported("C_*Recover"); }
static CK_RV no_recover_init(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k)
{ (void)s, (void)m, (void)k; return unsupported("C_*RecoverInit"); }
static CK_RV no_wrap(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE a,
                     CK_OBJECT_HANDLE b, CK_BYTE_PTR c, CK_ULONG_PTR d)
{ (void)s, (void)m, (void)a, (void)b, (void)c, (void)d; return unsupported("C_WrapKey"); }

/* The entries are positional and must follow the field order of CK_FUNCTION_LIST exactly, or calls
   go to the wrong function. no_recover_init and no_recover fill both the sign-recover and
   verify-recover places. */
static CK_FUNCTION_LIST function_list = {
    {2, 20},
    C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, C_GetSlotList,
    C_GetSlotInfo, C_GetTokenInfo, C_GetMechanismList, C_GetMechanismInfo,
    C_InitToken, C_InitPIN, C_SetPIN, C_OpenSession, C_CloseSession,
    C_CloseAllSessions, C_GetSessionInfo, no_op_state, no_set_op_state,
    C_Login, C_Logout, C_CreateObject, no_copy, C_DestroyObject, no_size,
    C_GetAttributeValue, C_SetAttributeValue, C_FindObjectsInit, C_FindObjects,
    C_FindObjectsFinal, C_EncryptInit, C_Encrypt, C_EncryptUpdate, C_EncryptFinal,
    C_DecryptInit, C_Decrypt, C_DecryptUpdate, C_DecryptFinal, C_DigestInit, C_Digest,
    C_DigestUpdate, C_DigestKey, C_DigestFinal, C_SignInit, C_Sign,
    C_SignUpdate, C_SignFinal, no_recover_init, no_recover, C_VerifyInit, C_Verify,
    C_VerifyUpdate, C_VerifyFinal, no_recover_init, no_recover, C_DigestEncryptUpdate,
    C_DecryptDigestUpdate, C_SignEncryptUpdate, C_DecryptVerifyUpdate, C_GenerateKey, C_GenerateKeyPair, no_wrap,
    C_UnwrapKey, C_DeriveKey, C_SeedRandom, C_GenerateRandom, C_GetFunctionStatus,
    C_CancelFunction, C_WaitForSlotEvent,
};

/* Hands out a pointer to the single static table. It works before C_Initialize and is not
   recorded. */
ST_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    if (list == NULL)
        return CKR_ARGUMENTS_BAD;
    *list = &function_list;
    return CKR_OK;
}

/* Works like C_GetFunctionList, but hands out st_ext_list. */
ST_EXPORT CK_RV C_EX_GetFunctionListExtended(pkcs11_ext_function_list_ptr *list)
{
    if (list == NULL)
        return CKR_ARGUMENTS_BAD;
    *list = &st_ext_list;
    return CKR_OK;
}
