/*
 * Internals of the software token module: slots, tokens, sessions, objects,
 * the persistent store and the mechanism table.  Everything here runs under
 * the module's one mutex (st_lock); functions whose name ends in _locked
 * expect it held, and every function of this header that touches module
 * state is such a function even where the suffix is left out for brevity of
 * the data helpers (attr_*, buf_*).
 */
#ifndef ST_INTERNAL_H
#define ST_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "zv_pkcs11.h"

#define ST_EXPORT __attribute__((visibility("default")))

#define ST_LABEL_LEN 32
#define ST_MODEL_LEN 16
#define ST_SERIAL_LEN 16
#define ST_MIN_PIN 4
#define ST_MAX_PIN 32
#define ST_MAX_SLOTS 32
#define ST_JOURNAL_MAX 65536

/* An internal failure without a PKCS#11 code of its own (a file that cannot
 * be written, a failing OpenSSL call); the entry points report it as
 * CKR_GENERAL_ERROR. */
#define ST_RV_INTERNAL ((CK_RV)0xFFFFFF00UL)

/* ---- attribute values ---------------------------------------------- */

typedef struct st_attr {
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG len;
    unsigned char *value; /* len bytes, NULL when len is 0 */
} st_attr;

typedef struct st_object {
    CK_OBJECT_HANDLE handle; /* also the creation order */
    int token;               /* CKA_TOKEN: kept in the store */
    CK_SESSION_HANDLE owner; /* session of a session object */
    size_t nattrs;
    st_attr *attrs;
} st_object;

/* ---- persistent token state ------------------------------------------ */

typedef struct st_pin {
    int set;
    unsigned char salt[16];
    unsigned char hash[32];
    uint32_t iterations;
    CK_ULONG retries_left;
} st_pin;

typedef struct st_state {
    uint64_t epoch; /* random for a new token, grows on every re-initialisation; never 0 */
    int initialized;
    char label[ST_LABEL_LEN + 1];
    st_pin so, user;
    CK_OBJECT_HANDLE next_handle;
    size_t nobjects;
    st_object *objects; /* token objects in creation order */
    size_t journal_len;
    unsigned char *journal;
} st_state;

/* ---- configuration ------------------------------------------------- */

typedef struct st_token_conf {
    int present;
    char model[ST_MODEL_LEN + 1];
    char serial[ST_SERIAL_LEN + 1];
    char label[ST_LABEL_LEN + 1];
    CK_ULONG ext_type, ext_flags, ext_word3;
    unsigned hw_major;
    int pinpad;
    char so_pin[ST_MAX_PIN + 1];
    char user_pin[ST_MAX_PIN + 1];
    CK_ULONG so_retries, user_retries;          /* limits */
    CK_ULONG so_retries_left, user_retries_left; /* initial counters */
} st_token_conf;

typedef struct st_conf {
    size_t nslots;
    st_token_conf tokens[ST_MAX_SLOTS];
} st_conf;

/* ---- runtime ------------------------------------------------------------ */

enum st_login { ST_LOGIN_NONE = 0, ST_LOGIN_USER, ST_LOGIN_SO };

typedef struct st_token {
    CK_SLOT_ID slot;
    const st_token_conf *conf;
    int present;
    enum st_login login;
    uint64_t login_epoch; /* the epoch of the state the login and sessions belong to */
    int seen;             /* this process has had a state of the token */
    st_state state;
    int loaded;
    /* the store file's bytes the state was read from or written as */
    unsigned char *raw;
    size_t raw_len;
    int lock_fd;
    int lock_held; /* the store lock is held for the current call */
    uint64_t handle_mark; /* read from the lock file for the current call */
} st_token;

enum st_op_kind { ST_OP_FIND, ST_OP_SIGN, ST_OP_VERIFY, ST_OP_ENCRYPT,
                  ST_OP_DECRYPT, ST_OP_DIGEST, ST_OP_COUNT };

typedef struct st_op {
    int active;
    CK_MECHANISM_TYPE mech;
    CK_OBJECT_HANDLE key;
    int no_confirm;
    /* search results */
    CK_OBJECT_HANDLE *found;
    size_t nfound, pos;
    /* running state of a multi-part operation (cipher, digest) */
    void *ctx;
    void (*ctx_free)(void *ctx);
} st_op;

typedef struct st_session {
    CK_SESSION_HANDLE handle;
    CK_SLOT_ID slot;
    CK_FLAGS flags;
    uint64_t epoch;
    st_op ops[ST_OP_COUNT];
    struct st_session *next;
} st_session;

typedef struct st_module {
    int initialized;
    st_conf conf;
    char dir[4096];
    st_token tokens[ST_MAX_SLOTS];
    st_session *sessions;
    CK_SESSION_HANDLE next_session;
    size_t nsession_objects;
    st_object *session_objects;
    CK_SLOT_ID events[64];
    size_t nevents;
    unsigned generation; /* grows at C_Finalize, wakes blocked waiters */
    pid_t pid;           /* the process that initialised the module */
} st_module;

extern st_module st_g;
extern pthread_mutex_t st_lock;
extern pthread_cond_t st_event_cond;

/* config.c */
void st_conf_default(st_conf *conf);
CK_RV st_conf_load(st_conf *conf);

/* pin.c */
CK_RV st_pin_set(st_pin *pin, const unsigned char *value, CK_ULONG len,
                 CK_ULONG retries);
int st_pin_matches(const st_pin *pin, const unsigned char *value, CK_ULONG len);
CK_RV st_pin_check_len(const unsigned char *value, CK_ULONG len);

/* state.c */
typedef struct st_wbuf {
    unsigned char *p;
    size_t len, cap;
    int failed;
} st_wbuf;
void st_state_serialise(st_wbuf *b, const st_state *st);
int st_state_deserialise(const unsigned char *data, size_t len, st_state *st);

/* store.c */
CK_RV st_store_dir(char *out, size_t size);
CK_RV st_store_begin_locked(st_token *tok);
CK_RV st_store_commit_locked(st_token *tok);
void st_store_release_locked(void);
void st_store_close_locked(st_token *tok);
void st_state_clear(st_state *state);
CK_RV st_state_fresh(st_state *state, const st_token_conf *conf);

/* slots.c */
CK_RV st_slot_get_locked(CK_SLOT_ID id, st_token **tok);
CK_RV st_token_get_locked(CK_SLOT_ID id, st_token **tok);
CK_RV st_slot_list_locked(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
CK_RV st_slot_info_locked(CK_SLOT_ID id, CK_SLOT_INFO_PTR info);
CK_RV st_token_info_locked(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info);
CK_RV st_wait_event_locked(CK_FLAGS flags, CK_SLOT_ID_PTR slot);
void st_event_push_locked(CK_SLOT_ID slot);
CK_RV st_set_present_locked(CK_SLOT_ID slot, int present);
void st_module_reset_locked(void);
CK_RV st_module_init_locked(void);
/* The module is initialised, by this process: a child made by fork() has a
 * copy of its parent's state and must call C_Initialize first. */
int st_live_locked(void);
CK_RV st_init_token_locked(CK_SLOT_ID slot, const unsigned char *pin,
                           CK_ULONG len, const unsigned char *label);
CK_RV st_reinit_token_locked(st_token *tok, const unsigned char *so_pin,
                             CK_ULONG so_len, const unsigned char *user_pin,
                             CK_ULONG user_len, const char *label);
void st_pad(unsigned char *dst, size_t size, const char *src);

/* sessions.c */
CK_RV st_session_get_locked(CK_SESSION_HANDLE h, st_session **s, st_token **tok);
CK_RV st_open_session_locked(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE_PTR h);
CK_RV st_close_session_locked(CK_SESSION_HANDLE h);
void st_close_slot_sessions_locked(CK_SLOT_ID slot);
CK_RV st_session_info_locked(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info);
CK_RV st_login_locked(CK_SESSION_HANDLE h, CK_USER_TYPE who,
                      const unsigned char *pin, CK_ULONG len);
CK_RV st_logout_locked(CK_SESSION_HANDLE h);
CK_RV st_init_pin_locked(CK_SESSION_HANDLE h, const unsigned char *pin, CK_ULONG len);
CK_RV st_set_pin_locked(CK_SESSION_HANDLE h, const unsigned char *old_pin,
                        CK_ULONG old_len, const unsigned char *new_pin,
                        CK_ULONG new_len);
CK_RV st_verify_pin_locked(st_token *tok, st_pin *pin, const unsigned char *value,
                           CK_ULONG len);
void st_op_end(st_op *op);
CK_ULONG st_session_state(const st_session *s, const st_token *tok);

/* attrs.c */
typedef struct st_attr_rule st_attr_rule;
CK_RV st_template_check(CK_OBJECT_CLASS cls, CK_KEY_TYPE kt,
                        CK_ATTRIBUTE_PTR tmpl, CK_ULONG n, int generated);
CK_RV st_object_fill(st_object *obj, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n,
                     int generated);
CK_RV st_object_get_attrs(const st_object *obj, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n);
CK_RV st_object_set_attrs(st_object *obj, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n);
int st_object_matches(const st_object *obj, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n);
int st_attr_is_ulong(CK_ATTRIBUTE_TYPE type);
CK_RV st_template_class(CK_ATTRIBUTE_PTR tmpl, CK_ULONG n, CK_OBJECT_CLASS *cls,
                        CK_KEY_TYPE *kt);

/* objects.c */
st_attr *st_attr_find(const st_object *obj, CK_ATTRIBUTE_TYPE type);
CK_RV st_attr_put(st_object *obj, CK_ATTRIBUTE_TYPE type, const void *value,
                  CK_ULONG len);
CK_ULONG st_attr_ulong(const st_object *obj, CK_ATTRIBUTE_TYPE type, CK_ULONG dflt);
int st_attr_bool(const st_object *obj, CK_ATTRIBUTE_TYPE type, int dflt);
void st_object_free(st_object *obj);
CK_RV st_object_lookup_locked(st_session *s, st_token *tok, CK_OBJECT_HANDLE h,
                              st_object **obj);
CK_RV st_object_add_locked(st_session *s, st_token *tok, st_object *obj,
                           CK_OBJECT_HANDLE *h);
/* Adds n objects in one store write or none; takes them over. */
CK_RV st_objects_add_locked(st_session *s, st_token *tok, st_object *objs, size_t n,
                            CK_OBJECT_HANDLE *h);
/* Adds a new object once the session may write it; takes obj over. */
CK_RV st_object_store_locked(st_session *s, st_token *tok, st_object *obj,
                             CK_OBJECT_HANDLE *h);
CK_RV st_create_object_locked(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl,
                              CK_ULONG n, CK_OBJECT_HANDLE_PTR out);
CK_RV st_destroy_object_locked(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj);
CK_RV st_get_attrs_locked(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj,
                          CK_ATTRIBUTE_PTR tmpl, CK_ULONG n);
CK_RV st_set_attrs_locked(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj,
                          CK_ATTRIBUTE_PTR tmpl, CK_ULONG n);
CK_RV st_find_init_locked(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n);
CK_RV st_find_locked(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max,
                     CK_ULONG_PTR count);
CK_RV st_find_final_locked(CK_SESSION_HANDLE h);
void st_drop_session_objects_locked(CK_SESSION_HANDLE h);
int st_object_visible(const st_object *obj, const st_token *tok);
CK_RV st_check_writable(const st_session *s, const st_token *tok, int token_obj,
                        int private_obj);

/* mech.c */
typedef struct st_mech st_mech;
const st_mech *st_mech_find(CK_MECHANISM_TYPE type);
CK_RV st_mech_list(CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
CK_RV st_mech_info(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
CK_RV st_op_init_locked(CK_SESSION_HANDLE h, enum st_op_kind kind,
                        CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key, int no_confirm);
CK_RV st_op_run_locked(CK_SESSION_HANDLE h, enum st_op_kind kind,
                       const unsigned char *in, CK_ULONG in_len,
                       unsigned char *out, CK_ULONG_PTR out_len);
CK_RV st_generate_key_pair_locked(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech,
                                  CK_ATTRIBUTE_PTR pub, CK_ULONG npub,
                                  CK_ATTRIBUTE_PTR priv, CK_ULONG npriv,
                                  CK_OBJECT_HANDLE_PTR hpub,
                                  CK_OBJECT_HANDLE_PTR hpriv);
CK_RV st_op_update_locked(CK_SESSION_HANDLE h, enum st_op_kind kind,
                          const unsigned char *in, CK_ULONG in_len,
                          unsigned char *out, CK_ULONG_PTR out_len);
CK_RV st_op_final_locked(CK_SESSION_HANDLE h, enum st_op_kind kind,
                         unsigned char *out, CK_ULONG_PTR out_len);
CK_RV st_digest_init_locked(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech);
/* A step this token does not offer (C_DigestKey, the dual-function
 * updates): ends the operations it would continue (first and second may be
 * the same) and answers CKR_FUNCTION_NOT_SUPPORTED. */
CK_RV st_op_refuse_locked(CK_SESSION_HANDLE h, enum st_op_kind first,
                          enum st_op_kind second);

/* gost_ec.c */
/* The NID of a DER object identifier; NID_undef for anything else. */
int st_oid_nid(const unsigned char *der, CK_ULONG len);
CK_ULONG st_gost_sig_size(const st_object *key);
CK_RV st_gost_keypair(const CK_MECHANISM *mech, CK_ATTRIBUTE_PTR pub, CK_ULONG npub,
                      st_object *pubobj, st_object *privobj);
CK_RV st_gost_run(const st_object *key, int kind, const unsigned char *in,
                  CK_ULONG in_len, unsigned char *out, CK_ULONG *out_len);
/* The 32-byte VKO value of a private key and the peer's public value in
 * the mechanism's parameters, with the UKM and derivation function given. */
CK_RV st_gost_vko(const CK_MECHANISM *mech, const st_object *base, unsigned char *kek,
                  const unsigned char **ukm, CK_ULONG *kdf);

/* gost_sym.c */
CK_RV st_generate_key_locked(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech,
                             CK_ATTRIBUTE_PTR tmpl, CK_ULONG n, CK_OBJECT_HANDLE_PTR out);
CK_RV st_derive_key_locked(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech,
                           CK_OBJECT_HANDLE base, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n,
                           CK_OBJECT_HANDLE_PTR out);
CK_RV st_unwrap_key_locked(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech,
                           CK_OBJECT_HANDLE key, const unsigned char *wrapped,
                           CK_ULONG len, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n,
                           CK_OBJECT_HANDLE_PTR out);
CK_RV st_cfb_start(const CK_MECHANISM *mech, const st_object *key, int kind, void **ctx,
                   void (**ctx_free)(void *));
CK_RV st_cfb_step(void *ctx, const unsigned char *in, CK_ULONG in_len, unsigned char *out,
                  CK_ULONG_PTR out_len, int *done);
CK_RV st_digest_start(const CK_MECHANISM *mech, void **ctx, void (**ctx_free)(void *));
CK_RV st_digest_update(void *ctx, const unsigned char *in, CK_ULONG len);
CK_RV st_digest_final(void *ctx, unsigned char *out, CK_ULONG_PTR out_len, int *done);

/* rsa.c */
CK_RV st_rsa_generate(CK_ULONG bits, const unsigned char *e, CK_ULONG elen,
                      st_object *pub, st_object *priv);
CK_RV st_rsa_private(const st_object *key, int decrypt, const unsigned char *in,
                     CK_ULONG in_len, unsigned char *out, CK_ULONG *out_len);
CK_RV st_rsa_public(const st_object *key, int encrypt, const unsigned char *in,
                    CK_ULONG in_len, unsigned char *out, CK_ULONG *out_len);
CK_ULONG st_rsa_size(const st_object *key);

/* vendor.c */
CK_RV st_journal_append_locked(st_token *tok, CK_MECHANISM_TYPE mech,
                              const unsigned char *data, CK_ULONG len);
extern pkcs11_ext_function_list st_ext_list;

/* entry.c: the frame of every entry point.  Runs expr under the module
 * lock once the module is initialised, after giving an injected fault the
 * chance to answer instead, releases the store locks the call took and
 * records the call. */
#define ST_NONE CK_UNAVAILABLE_INFORMATION
CK_RV st_finish(const char *fn, CK_SLOT_ID slot, CK_SESSION_HANDLE s,
                CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE obj, CK_RV rv);
#define ST_CALL(fn, slot, sess, mech, obj, expr)                            \
    do {                                                                    \
        CK_RV rv_ = st_control_check(fn);                                   \
        if (rv_ == CKR_OK) {                                                \
            if (pthread_mutex_lock(&st_lock) != 0) {                        \
                rv_ = CKR_GENERAL_ERROR;                                    \
            } else {                                                        \
                rv_ = st_live_locked() ? (expr) : CKR_CRYPTOKI_NOT_INITIALIZED; \
                st_store_release_locked();                                  \
                pthread_mutex_unlock(&st_lock);                             \
            }                                                               \
        }                                                                   \
        return st_finish(fn, slot, sess, mech, obj, rv_);                   \
    } while (0)

/* control.c */
CK_RV st_control_check(const char *fn);
void st_control_record(const char *fn, CK_SLOT_ID slot, CK_SESSION_HANDLE s,
                       CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE obj, CK_RV rv);
void st_control_before_write(void);
int st_control_take_keypad(unsigned char *pin, CK_ULONG *len);
int st_control_confirm(void);

#endif /* ST_INTERNAL_H */
