/* Internals of the token access library. */
#ifndef LIBP11_INT_H
#define LIBP11_INT_H

#include <stddef.h>

#include <openssl/bn.h>

#include "libp11.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PKCS11_ctx_private {
    int loaded;                           /* nonzero while a module is held */
    CK_FUNCTION_LIST_PTR method;          /* standard function list */
    pkcs11_ext_function_list_ptr extMethod; /* vendor's extended list */
    char *initArgs;                       /* kept, never given to the module */
    CK_SLOT_ID *events;                   /* slot events drained, not yet handed out */
    size_t nevents;
} PKCS11_ctx_private;

#define PRIVCTX(ctx) ((PKCS11_ctx_private *)((ctx)->priv))

/* ---- slots and tokens ------------------------------------------------ */

typedef struct PKCS11_slot_private {
    PKCS11_CTX *ctx;
    unsigned char haveSession;
    unsigned char loggedIn;
    CK_SLOT_ID id;
    CK_SESSION_HANDLE session;   /* valid while haveSession is set */
    unsigned char sessionLost;   /* a format closed the session: the next
                                    session check reports it once */
    /* The engine's wrapper of the session, shared (one reference each) by
     * the key data of all the slot's keys, so its lock keeps their
     * operations on the one session apart; made for the session handle it
     * wraps, replaced when the slot's session handle changes. */
    struct zv_ge_p11_session *wrapper;
} PKCS11_slot_private;

typedef struct PKCS11_token_private {
    PKCS11_SLOT *slot;
    int nkeys;                   /* -1: key cache not read */
    int nprkeys;                 /* private keys at the front of keys */
    PKCS11_KEY *keys;
    int ncerts;                  /* -1: certificate cache not read */
    PKCS11_CERT *certs;
    /* Objects the token showed that are in neither cache (other classes,
     * keys the library does not know or cannot use, certificates it cannot
     * decode, objects of a cache not read yet), sorted: a refresh of the
     * caches reads them once, not at every refresh.  An object whose read
     * failed for the moment is not among them. */
    CK_OBJECT_HANDLE *others;
    size_t nothers;
} PKCS11_token_private;

/* Builders of a key type's OpenSSL key. */
typedef struct PKCS11_key_ops {
    int type;                    /* PKCS11_KEY_TYPE_* */
    int (*get_public)(PKCS11_KEY *key, EVP_PKEY *pkey);
    int (*get_private)(PKCS11_KEY *key, EVP_PKEY *pkey);
} PKCS11_KEY_ops;

typedef struct PKCS11_key_private {
    PKCS11_TOKEN *token;
    CK_OBJECT_HANDLE object;
    const PKCS11_KEY_ops *ops;
} PKCS11_key_private;

typedef struct PKCS11_cert_private {
    PKCS11_TOKEN *token;
    CK_OBJECT_HANDLE object;
} PKCS11_cert_private;

#define PRIVSLOT(slot)   ((PKCS11_slot_private *)((slot)->priv))
#define PRIVTOKEN(token) ((PKCS11_token_private *)((token)->priv))
#define PRIVKEY(key)     ((PKCS11_key_private *)((key)->priv))
#define PRIVCERT(cert)   ((PKCS11_cert_private *)((cert)->priv))
#define SLOT2CTX(slot)   (PRIVSLOT(slot)->ctx)
#define TOKEN2SLOT(tok)  (PRIVTOKEN(tok)->slot)
#define KEY2TOKEN(key)   (PRIVKEY(key)->token)
#define CERT2TOKEN(cert) (PRIVCERT(cert)->token)
#define SLOT2FUNCS(slot) (PRIVCTX(SLOT2CTX(slot))->method)
#define SLOT2EXT(slot)   (PRIVCTX(SLOT2CTX(slot))->extMethod)

/* Calls a standard module function through a slot's context. */
#define CRYPTOKI_call(slot, func_and_args) (SLOT2FUNCS(slot)->func_and_args)

/* Key types of the cache; their builders are filled in where the key
 * types' OpenSSL keys are made. */
extern const PKCS11_KEY_ops pkcs11_rsa_ops;
extern const PKCS11_KEY_ops pkcs11_gost2001_ops;
extern const PKCS11_KEY_ops pkcs11_gost2012_256_ops;
extern const PKCS11_KEY_ops pkcs11_gost2012_512_ops;

int pkcs11_init_slot(PKCS11_CTX *ctx, PKCS11_SLOT *slot, CK_SLOT_ID id);
int pkcs11_reset_token(PKCS11_SLOT *slot);
/* Whether the token information names the token of the record (the same
 * serial number). */
int pkcs11_same_serial(const PKCS11_TOKEN *token, const CK_TOKEN_INFO *info);
void pkcs11_destroy_token(PKCS11_TOKEN *token);
void pkcs11_move_slot(PKCS11_SLOT *dst, PKCS11_SLOT *src);
unsigned long get_KeyAlgorithm_from_RSA_modulus(unsigned long bits);
void pkcs11_forget_slot_events(PKCS11_CTX *ctx);
/* Whether the module reported the slot changed (a token taken out or put
 * in) since the changed slots were last enumerated: 1 or 0, -1 with one
 * entry queued.  The events stay for the next enumeration. */
int pkcs11_slot_changed(PKCS11_SLOT *slot);

/* Sessions: opens the slot's session when none is held. */
int pkcs11_session_on_demand(PKCS11_SLOT *slot);
/* Drops the token's key and certificate caches (back to unread) and what
 * the token library knows of its other objects. */
void pkcs11_drop_caches(PKCS11_SLOT *slot);
void pkcs11_forget_others(PKCS11_TOKEN *token);
/* Takes one handle out of the token's other objects, so that the next
 * refresh reads the object. */
void pkcs11_forget_other(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object);

/* ---- attributes ---------------------------------------------------- */

int pkcs11_getattr_var(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object,
                       CK_ATTRIBUTE_TYPE type, void *value, size_t *size);
int pkcs11_getattr(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, void *value, size_t size);
int pkcs11_getattr_s(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object,
                     CK_ATTRIBUTE_TYPE type, char *value, size_t size);
int pkcs11_getattr_bn(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object,
                      CK_ATTRIBUTE_TYPE type, BIGNUM **bn);
/* Reads an attribute the object may simply lack: a failure leaves the
 * error queue as it was. */
int pkcs11_getattr_opt_var(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object,
                           CK_ATTRIBUTE_TYPE type, void *value, size_t *size);
/* Reads an attribute an object may hold no value of for the library: 1 read;
 * 0 when the module answers that the object lacks it or keeps it hidden, or
 * (value given) that the value is longer than *size: nothing queued; -1 when
 * the read fails otherwise, with its one entry queued. */
int pkcs11_getattr_if_present(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object,
                              CK_ATTRIBUTE_TYPE type, void *value, size_t *size);
/* Reads a text attribute (label, subject) into a new string, kept only when
 * it is shorter than 256 bytes: 0 with the string, or NULL when there is
 * none to keep (nothing queued); -1 when the read fails (one entry). */
int pkcs11_getattr_text(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                        char **text);
/* Reads a byte attribute (e.g. CKA_ID) into a new buffer: 0 with (NULL, 0)
 * when the object has none (nothing queued), -1 when it can't be read (one
 * entry). */
int pkcs11_getattr_alloc(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object,
                         CK_ATTRIBUTE_TYPE type, unsigned char **value, size_t *size);

struct zv_ge_key_data;
struct zv_ge_p11_session;
int pkcs11_getattr2_var(const struct zv_ge_key_data *kd, CK_ATTRIBUTE_TYPE type,
                        void *value, size_t *size);
int pkcs11_getattr2(const struct zv_ge_key_data *kd, CK_ATTRIBUTE_TYPE type,
                    void *value, size_t size);
int pkcs11_getattr2_bn(const struct zv_ge_key_data *kd, CK_ATTRIBUTE_TYPE type,
                       BIGNUM **bn);

int pkcs11_addattr(CK_ATTRIBUTE_PTR ap, CK_ATTRIBUTE_TYPE type, const void *data,
                   size_t size);
int pkcs11_addattr_ulong(CK_ATTRIBUTE_PTR ap, CK_ATTRIBUTE_TYPE type, CK_ULONG value);
int pkcs11_addattr_bool(CK_ATTRIBUTE_PTR ap, CK_ATTRIBUTE_TYPE type, int value);
int pkcs11_addattr_s(CK_ATTRIBUTE_PTR ap, CK_ATTRIBUTE_TYPE type, const char *s);
int pkcs11_addattr_bn(CK_ATTRIBUTE_PTR ap, CK_ATTRIBUTE_TYPE type, const BIGNUM *bn);
int pkcs11_addattr_obj(CK_ATTRIBUTE_PTR ap, CK_ATTRIBUTE_TYPE type,
                       int (*enc)(void *, unsigned char **), void *obj);
void pkcs11_zap_attrs(CK_ATTRIBUTE_PTR attrs, unsigned int n);

/* A template under construction: room for PKCS11_TEMPLATE_MAX entries and a
 * sticky failure flag, so that a run of additions is checked once. */
#define PKCS11_TEMPLATE_MAX 32
typedef struct pkcs11_template {
    CK_ATTRIBUTE attrs[PKCS11_TEMPLATE_MAX];
    unsigned int n;
    int failed;
} pkcs11_template;

void pkcs11_tmpl_add(pkcs11_template *t, CK_ATTRIBUTE_TYPE type, const void *data,
                     size_t size);
void pkcs11_tmpl_ulong(pkcs11_template *t, CK_ATTRIBUTE_TYPE type, CK_ULONG value);
void pkcs11_tmpl_bool(pkcs11_template *t, CK_ATTRIBUTE_TYPE type, int value);
void pkcs11_tmpl_free(pkcs11_template *t);

/* ---- keys and certificates ----------------------------------------- */

int pkcs11_load_keys(PKCS11_TOKEN *token);
void pkcs11_destroy_keys(PKCS11_TOKEN *token);
/* Adds one key object to the cache: 1 added; 0 set aside, nothing queued (a
 * key the library does not know or cannot use); -1 when a read fails, with
 * its one entry queued (pkcs11_failed_for_now tells whether that concerns
 * this object only).  The caller counts an added private key in nprkeys. */
int pkcs11_add_key(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_OBJECT_CLASS cls);
/* Takes the record at index out of the key cache (the object stays). */
void pkcs11_remove_key(PKCS11_TOKEN *token, int index);
int pkcs11_get_sig_size(const struct zv_ge_key_data *kd);
void pkcs11_set_keygen_attrs(const PKCS11_KEYGEN_ATTR *attr, pkcs11_template *pub,
                             pkcs11_template *priv);

int pkcs11_load_certs(PKCS11_TOKEN *token);
void pkcs11_destroy_certs(PKCS11_TOKEN *token);
/* Adds one X.509 certificate object to the cache: 1 added; 0 set aside,
 * nothing queued (it holds no certificate the library can decode); -1 when a
 * read fails, with its one entry queued. */
int pkcs11_add_cert(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object);
/* Takes the record at index out of the certificate cache. */
void pkcs11_remove_cert(PKCS11_TOKEN *token, int index);

/* Searches the token (opening the slot's session when none is held, which
 * a cache's records never meet: the caches go with the session) and calls
 * visit for each object found, in the module's order; a visit that fails
 * (-1, with its one entry queued) ends the search.  0, or -1 with one entry:
 * a failing call's under `function`, or the visit's. */
typedef int (*pkcs11_visit_fn)(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, void *arg);
int pkcs11_search(PKCS11_TOKEN *token, int function, CK_ATTRIBUTE *templ, CK_ULONG n,
                  pkcs11_visit_fn visit, void *arg);
/* After a failed read of one object that a search found, begun under a mark
 * (ERR_set_mark): 1 when the failure concerns that object only, for now (it
 * is gone, or could not be read just then): the entries since the mark are
 * dropped; 0 when it fails the whole read (see p11_search.c): the mark is
 * cleared and the one entry stays. */
int pkcs11_failed_for_now(void);
/* Ends the read of one object by a fresh read of a cache, begun under a
 * mark, with `added` the add function's result: 0 when the read of the cache
 * goes on (the object listed, set aside, or left for the next refresh to
 * read), -1 when the whole read fails (the one entry kept). */
int pkcs11_end_fresh_read(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, int added);
/* Searches the token afresh, whatever the caches hold: the number of objects
 * that match the template and that the token made before `mine` (see
 * p11_search.c for how the order is known); -1 with one entry under
 * `function` on failure. */
int pkcs11_count_earlier(PKCS11_TOKEN *token, int function, CK_ATTRIBUTE *templ, CK_ULONG n,
                         CK_OBJECT_HANDLE mine);

/* Module loader (one module per process). */
void *C_LoadModule(const char *path, CK_FUNCTION_LIST_PTR_PTR functions,
                   pkcs11_ext_function_list_ptr *extFunctions);
CK_RV C_UnloadModule(void *module);
void *load_shared_library(const char *path);
void *get_function(void *handle, const char *name);
void free_shared_library(void *handle);

/* Memory helpers. */
void *pkcs11_malloc(size_t size);
char *pkcs11_strdup(const char *text, size_t len);
void *memdup(const void *data, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* LIBP11_INT_H */
