/*
 * The mechanism table and the operations that run through it: key-pair
 * generation, the sign, verify, encrypt and decrypt calls and digests.  A
 * mechanism is one row: its information for C_GetMechanismInfo, the key
 * type it works with and a handler per operation it offers.  Secret-key
 * generation, derivation and unwrapping have their own entry points
 * (gost_sym.c); their rows are here for the mechanism list and information.
 */
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "st_internal.h"

/* Looks each mechanism up by its type in one fixed table and runs the operations on it. An
   operation is checked against its row and key in st_op_init_locked and kept in the session's op
   slot for its kind. Later calls either finish it in one shot through the row's run handler, or
   feed it in steps through the running state that start or st_digest_start left in that slot.
   Whether a call ends the operation or keeps it follows from its result: length queries and short
   buffers keep it, and other failures end it. Key-pair generation builds both objects, fills them
   through the row's keypair handler and stores them together. */
typedef CK_RV (*st_run_fn)(const st_object *key, int kind, const unsigned char *in,
                           CK_ULONG in_len, unsigned char *out, CK_ULONG *out_len);
typedef CK_RV (*st_keypair_fn)(const CK_MECHANISM *mech, CK_ATTRIBUTE_PTR pub,
                               CK_ULONG npub, st_object *pubobj, st_object *privobj);

struct st_mech {
    CK_MECHANISM_TYPE type;
    CK_MECHANISM_INFO info;
    CK_KEY_TYPE key_type;
    st_keypair_fn keypair;
    st_run_fn run; /* sign, verify, encrypt, decrypt as info.flags allow */
    CK_ULONG (*out_size)(const st_object *key);
    CK_ULONG param_len; /* exact parameter length the operation takes; 0: none */
    /* sets up the running state of an operation in steps (instead of run) */
    CK_RV (*start)(const CK_MECHANISM *mech, const st_object *key, int kind, void **ctx,
                   void (**ctx_free)(void *));
};

/* ---- RSA ------------------------------------------------------------- */

static CK_RV rsa_run(const st_object *key, int kind, const unsigned char *in,
                     CK_ULONG in_len, unsigned char *out, CK_ULONG *out_len)
{
    /* The second argument to the RSA helpers tells the two private uses (sign, decrypt) and the
       two public uses (verify, encrypt) apart; any other kind, in practice verify, takes the
       public non-encrypt path. */
    switch (kind) {
    case ST_OP_SIGN: return st_rsa_private(key, 0, in, in_len, out, out_len);
    case ST_OP_DECRYPT: return st_rsa_private(key, 1, in, in_len, out, out_len);
    case ST_OP_ENCRYPT: return st_rsa_public(key, 1, in, in_len, out, out_len);
    default: return st_rsa_public(key, 0, in, in_len, out, out_len);
    }
}

static CK_RV rsa_keypair(const CK_MECHANISM *mech, CK_ATTRIBUTE_PTR pub, CK_ULONG npub,
                         st_object *pubobj, st_object *privobj)
{
    const CK_ATTRIBUTE *bits = NULL, *e = NULL;
    CK_ULONG n;
    (void)mech;
    for (CK_ULONG i = 0; i < npub; i++) {
        if (pub[i].type == CKA_MODULUS_BITS)
            bits = &pub[i];
        else if (pub[i].type == CKA_PUBLIC_EXPONENT)
            e = &pub[i];
    }
    if (bits == NULL)
        return CKR_TEMPLATE_INCOMPLETE;
    /* CKA_MODULUS_BITS is read as a raw CK_ULONG from the template. */
    memcpy(&n, bits->pValue, sizeof(n));
    /* The same bounds as the RSA rows' info: 2048 passes, 256 or 8192 give CKR_KEY_SIZE_RANGE. */
    if (n < 512 || n > 4096)
        return CKR_KEY_SIZE_RANGE;
    /* Without CKA_PUBLIC_EXPONENT the generator gets a NULL value and length 0. */
    return st_rsa_generate(n, e ? e->pValue : NULL, e ? e->ulValueLen : 0, pubobj, privobj);
}

/* Row order is the order st_mech_list reports, and st_mech_find returns the first row of a type. A
   row offers an operation only if its flags carry the bit and, for one-shot use, run and out_size
   are set. CKM_GOST28147 instead has start, which makes it a stepped cipher. Digest rows have key
   type ST_NONE and no handlers, since digests run through st_digest_*. */
static const struct st_mech mechs[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, {512, 4096, CKF_HW | CKF_GENERATE_KEY_PAIR}, CKK_RSA,
     rsa_keypair, NULL, NULL, 0, NULL},
    {CKM_RSA_PKCS, {512, 4096, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY},
     CKK_RSA, NULL, rsa_run, st_rsa_size, 0, NULL},
    /* GOST R 34.10-2001 and GOST R 34.10-2012 with 256-bit keys */
    {CKM_GOSTR3410_KEY_PAIR_GEN, {256, 256, CKF_HW | CKF_GENERATE_KEY_PAIR}, CKK_GOSTR3410,
     st_gost_keypair, NULL, NULL, 0, NULL},
    {CKM_GOSTR3410, {256, 256, CKF_HW | CKF_SIGN | CKF_VERIFY}, CKK_GOSTR3410, NULL,
     st_gost_run, st_gost_sig_size, 0, NULL},
    {CKM_GOSTR3410_DERIVE, {256, 256, CKF_HW | CKF_DERIVE}, CKK_GOSTR3410, NULL, NULL, NULL,
     0, NULL},
    /* GOST R 34.10-2012 with 512-bit keys, and the 2012 key agreement */
    {CKM_ZV_GOSTR3410_512_KEY_PAIR_GEN, {512, 512, CKF_HW | CKF_GENERATE_KEY_PAIR},
     CKK_ZV_GOSTR3410_512, st_gost_keypair, NULL, NULL, 0, NULL},
    {CKM_ZV_GOSTR3410_512, {512, 512, CKF_HW | CKF_SIGN | CKF_VERIFY}, CKK_ZV_GOSTR3410_512,
     NULL, st_gost_run, st_gost_sig_size, 0, NULL},
    {CKM_ZV_GOSTR3410_2012_DERIVE, {256, 512, CKF_HW | CKF_DERIVE}, CKK_ZV_GOSTR3410_512,
     NULL, NULL, NULL, 0, NULL},
    {CKM_ZV_GOSTR3410_2012_RESERVED, {256, 256, CKF_HW}, CKK_GOSTR3410, NULL, NULL, NULL, 0,
     NULL},
    /* GOST R 34.11 */
    {CKM_GOSTR3411, {0, 0, CKF_HW | CKF_DIGEST}, ST_NONE, NULL, NULL, NULL, 0, NULL},
    {CKM_ZV_GOSTR3411_2012_256, {0, 0, CKF_HW | CKF_DIGEST}, ST_NONE, NULL, NULL, NULL, 0,
     NULL},
    {CKM_ZV_GOSTR3411_2012_512, {0, 0, CKF_HW | CKF_DIGEST}, ST_NONE, NULL, NULL, NULL, 0,
     NULL},
    /* GOST 28147-89 */
    {CKM_GOST28147_KEY_GEN, {32, 32, CKF_HW | CKF_GENERATE}, CKK_GOST28147, NULL, NULL, NULL,
     0, NULL},
    {CKM_GOST28147, {32, 32, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT}, CKK_GOST28147, NULL, NULL,
     NULL, 8, st_cfb_start},
    {CKM_GOST28147_KEY_WRAP, {32, 32, CKF_HW | CKF_UNWRAP}, CKK_GOST28147, NULL, NULL, NULL,
     8, NULL},
};

/* Counts every row, including those that only appear in the list and the info. */
#define NMECHS (sizeof(mechs) / sizeof(mechs[0]))

const st_mech *st_mech_find(CK_MECHANISM_TYPE type)
{
    /* A linear scan; an unknown type gives NULL, which callers turn into CKR_MECHANISM_INVALID. */
    for (size_t i = 0; i < NMECHS; i++)
        if (mechs[i].type == type)
            return &mechs[i];
    return NULL;
}

CK_RV st_mech_list(CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
    if (count == NULL)
        return CKR_ARGUMENTS_BAD;
    /* The usual two-call pattern: a NULL list asks only for the count. With the fifteen rows
       shown, a count of 3 gets CKR_BUFFER_TOO_SMALL and is set to 15. */
    if (list == NULL) {
        *count = NMECHS;
        return CKR_OK;
    }
    if (*count < NMECHS) {
        *count = NMECHS;
        return CKR_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < NMECHS; i++)
        list[i] = mechs[i].type;
    *count = NMECHS;
    return CKR_OK;
}

CK_RV st_mech_info(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
    /* The type is checked before info, so an unknown type with a NULL info pointer reports
       CKR_MECHANISM_INVALID. */
    const st_mech *m = st_mech_find(type);
    if (m == NULL)
        return CKR_MECHANISM_INVALID;
    if (info == NULL)
        return CKR_ARGUMENTS_BAD;
    *info = m->info;
    return CKR_OK;
}

/* What each operation needs of its key. */
static const struct {
    /* The info flag the mechanism must offer for this kind. */
    CK_FLAGS flag;
    /* The class a key must have, unless the mechanism is a secret-key one. */
    CK_OBJECT_CLASS cls;
    /* The boolean key attribute that must be true. */
    CK_ATTRIBUTE_TYPE usage;
} op_rules[ST_OP_COUNT] = {
    [ST_OP_SIGN] = {CKF_SIGN, CKO_PRIVATE_KEY, CKA_SIGN},
    [ST_OP_VERIFY] = {CKF_VERIFY, CKO_PUBLIC_KEY, CKA_VERIFY},
    [ST_OP_ENCRYPT] = {CKF_ENCRYPT, CKO_PUBLIC_KEY, CKA_ENCRYPT},
    [ST_OP_DECRYPT] = {CKF_DECRYPT, CKO_PRIVATE_KEY, CKA_DECRYPT},
};

/* Finds the row, checks that it offers flag, and checks the parameter. A row with param_len 0
   takes no parameter at all: pointer NULL and length 0. Otherwise the pointer must be set and the
   length must be exact. CKM_GOST28147 with a 16-byte parameter fails with
   CKR_MECHANISM_PARAM_INVALID. */
static CK_RV mech_of(const CK_MECHANISM *mech, CK_FLAGS flag, const st_mech **m)
{
    if (mech == NULL)
        return CKR_ARGUMENTS_BAD;
    *m = st_mech_find(mech->mechanism);
    if (*m == NULL || !((*m)->info.flags & flag))
        return CKR_MECHANISM_INVALID;
    if ((*m)->param_len == 0 ? mech->pParameter != NULL || mech->ulParameterLen != 0
                             : mech->pParameter == NULL ||
                                   mech->ulParameterLen != (*m)->param_len)
        return CKR_MECHANISM_PARAM_INVALID;
    return CKR_OK;
}

/* The checks run in this order and each returns before any session state changes. The op is marked
   active only after start succeeds, so a failed init leaves the slot free. Kinds without an
   op_rules entry have flag 0, and mech_of turns them away. */
CK_RV st_op_init_locked(CK_SESSION_HANDLE h, enum st_op_kind kind, CK_MECHANISM_PTR mech,
                        CK_OBJECT_HANDLE key, int no_confirm)
{
    st_session *s;
    st_token *tok;
    const st_mech *m;
    st_object *obj;
    CK_OBJECT_CLASS cls;
    CK_RV rv = st_session_get_locked(h, &s, &tok);
    if (rv != CKR_OK)
        return rv;
    if (s->ops[kind].active)
        return CKR_OPERATION_ACTIVE;
    if ((rv = mech_of(mech, op_rules[kind].flag, &m)) != CKR_OK)
        return rv;
    /* Any lookup failure, including an object hidden from this login, is reported as an invalid
       key handle. */
    if (st_object_lookup_locked(s, tok, key, &obj) != CKR_OK)
        return CKR_KEY_HANDLE_INVALID;
    /* secret-key mechanisms use one key both ways */
    cls = m->key_type == CKK_GOST28147 ? CKO_SECRET_KEY : op_rules[kind].cls;
    if (st_attr_ulong(obj, CKA_CLASS, ST_NONE) != cls ||
        st_attr_ulong(obj, CKA_KEY_TYPE, ST_NONE) != m->key_type)
        return CKR_KEY_TYPE_INCONSISTENT;
    if (!st_attr_bool(obj, op_rules[kind].usage, 0))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    /* Private and secret keys need a user login; public keys work without one. */
    if (cls != CKO_PUBLIC_KEY && tok->login != ST_LOGIN_USER)
        return CKR_USER_NOT_LOGGED_IN;
    /* An init that asks not to be confirmed cannot use a key that needs confirmation. */
    if (no_confirm && st_attr_bool(obj, KEY_ATTR_NEED_CONFIRM, 0))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    /* Only stepped mechanisms set up a context; the session op owns it together with ctx_free. */
    if (m->start != NULL &&
        (rv = m->start(mech, obj, kind, &s->ops[kind].ctx, &s->ops[kind].ctx_free)) != CKR_OK)
        return rv;
    s->ops[kind].active = 1;
    s->ops[kind].mech = m->type;
    s->ops[kind].key = key;
    s->ops[kind].no_confirm = no_confirm;
    return CKR_OK;
}

/* A signature with a key that asks for confirmation on a confirming token
 * waits for the holder's answer on the device. */
static CK_RV confirm_locked(const st_token *tok, const st_op *op, const st_object *key)
{
    /* Asks only on a confirming token type, for a key that needs confirmation. An operation
       started with no_confirm never has such a key, because init refused it. */
    if (tok->conf->ext_type != ZV_TOKEN_TYPE_CONFIRM || op->no_confirm ||
        !st_attr_bool(key, KEY_ATTR_NEED_CONFIRM, 0))
        return CKR_OK;
    return st_control_confirm() ? CKR_OK : CKR_FUNCTION_REJECTED;
}

/* Runs the session's operation of this kind; *keep tells whether it stays
 * active (a length query or a short buffer). */
static CK_RV run_locked(st_session *s, st_token *tok, enum st_op_kind kind,
                        const unsigned char *in, CK_ULONG in_len, unsigned char *out,
                        CK_ULONG_PTR out_len, int *keep)
{
    /* m is NULL only if the stored type left the table; the one-shot path below turns that into an
       invalid key handle. */
    st_op *op = &s->ops[kind];
    const st_mech *m = st_mech_find(op->mech);
    st_object *key;
    unsigned char *buf;
    CK_ULONG size, len;
    CK_RV rv;

    if ((in == NULL && in_len != 0) || out_len == NULL)
        return CKR_ARGUMENTS_BAD;
    /* The digest is sized first with a NULL output. The data is fed only when the caller's buffer
       can take the result, so a length query or a short buffer leaves the state untouched for the
       retry. The retry then feeds the same data exactly once. */
    if (kind == ST_OP_DIGEST) {
        int done = 0;
        /* the data goes in only once the output has room */
        len = *out_len;
        rv = st_digest_final(op->ctx, NULL, &len, &done);
        if (rv == CKR_OK && out != NULL && *out_len >= len)
            rv = st_digest_update(op->ctx, in, in_len);
        if (rv == CKR_OK)
            rv = st_digest_final(op->ctx, out, out_len, &done);
        *keep = rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && !done);
        return rv;
    }
    /* A stepped cipher started through a one-shot call handles the whole input in one step. */
    if (op->ctx != NULL) {
        int done = 0;
        rv = st_cfb_step(op->ctx, in, in_len, out, out_len, &done);
        *keep = rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && !done);
        return rv;
    }
    /* The key is looked up again by handle, because it may have been destroyed or hidden since
       init. */
    if (m == NULL || st_object_lookup_locked(s, tok, op->key, &key) != CKR_OK)
        return CKR_KEY_HANDLE_INVALID;
    /* Verify hands the caller's buffers straight to the handler and never sets keep, so it always
       ends the operation. */
    if (kind == ST_OP_VERIFY)
        return m->run(key, kind, in, in_len, out, out_len);
    /* The result goes to a scratch buffer of the row's size, at least 1 byte, so the caller's
       buffer is checked only against the real length. */
    size = m->out_size(key);
    buf = malloc(size ? size : 1);
    if (buf == NULL)
        return CKR_HOST_MEMORY;
    len = size;
    rv = m->run(key, kind, in, in_len, buf, &len);
    /* A NULL output is a length query that returns CKR_OK; a buffer that is too small returns
       CKR_BUFFER_TOO_SMALL. Both report len and keep the operation, and the next call computes the
       result again. */
    if (rv == CKR_OK && (out == NULL || *out_len < len)) {
        rv = out == NULL ? CKR_OK : CKR_BUFFER_TOO_SMALL;
        *out_len = len;
        *keep = 1;
    } else if (rv == CKR_OK) {
        /* Confirmation is asked only when the signature is about to be handed out, so a length
           query never prompts the holder. */
        if (kind == ST_OP_SIGN)
            rv = confirm_locked(tok, op, key);
        if (rv == CKR_OK) {
            memcpy(out, buf, len);
            *out_len = len;
            /* Keys marked for the journal get the mechanism and the signed input recorded after
               the copy. */
            if (kind == ST_OP_SIGN && st_attr_bool(key, KEY_ATTR_JOURNAL, 0))
                rv = st_journal_append_locked(tok, op->mech, in, in_len);
        }
    }
    /* Wiped before freeing because it holds signatures or decrypted data. */
    OPENSSL_clear_free(buf, size ? size : 1);
    return rv;
}

CK_RV st_op_run_locked(CK_SESSION_HANDLE h, enum st_op_kind kind, const unsigned char *in,
                       CK_ULONG in_len, unsigned char *out, CK_ULONG_PTR out_len)
{
    st_session *s;
    st_token *tok;
    int keep = 0;
    CK_RV rv = st_session_get_locked(h, &s, &tok);
    if (rv != CKR_OK)
        return rv;
    if (!s->ops[kind].active)
        return CKR_OPERATION_NOT_INITIALIZED;
    rv = run_locked(s, tok, kind, in, in_len, out, out_len, &keep);
    /* Anything but a length query or a short buffer ends the operation, including every failure. */
    if (!keep)
        st_op_end(&s->ops[kind]);
    return rv;
}

static CK_RV keypair_template(CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_CLASS cls,
                              CK_KEY_TYPE kt)
{
    /* CKA_CLASS and CKA_KEY_TYPE may appear in the template, but only with the class and type this
       half of the pair gets. A public template that says CKO_PRIVATE_KEY gives
       CKR_TEMPLATE_INCONSISTENT, and a 4-byte value gives CKR_ATTRIBUTE_VALUE_INVALID. */
    if (t == NULL && n != 0)
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < n; i++) {
        CK_ULONG v;
        if (t[i].type != CKA_CLASS && t[i].type != CKA_KEY_TYPE)
            continue;
        if (t[i].pValue == NULL || t[i].ulValueLen != sizeof(CK_ULONG))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        memcpy(&v, t[i].pValue, sizeof(v));
        if (v != (t[i].type == CKA_CLASS ? cls : kt))
            return CKR_TEMPLATE_INCONSISTENT;
    }
    return st_template_check(cls, kt, t, n, 1);
}

/* The class, key type and generating mechanism are written before the template is applied. */
static CK_RV new_key(st_object *obj, CK_OBJECT_CLASS cls, const st_mech *m,
                     CK_ATTRIBUTE_PTR t, CK_ULONG n)
{
    CK_KEY_TYPE kt = m->key_type;
    CK_MECHANISM_TYPE gen = m->type;
    CK_RV rv = st_attr_put(obj, CKA_CLASS, &cls, sizeof(cls));
    if (rv == CKR_OK)
        rv = st_attr_put(obj, CKA_KEY_TYPE, &kt, sizeof(kt));
    if (rv == CKR_OK)
        rv = st_attr_put(obj, CKA_KEY_GEN_MECHANISM, &gen, sizeof(gen));
    if (rv == CKR_OK)
        rv = st_object_fill(obj, t, n, 1);
    return rv;
}

CK_RV st_generate_key_pair_locked(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech,
                                  CK_ATTRIBUTE_PTR pub, CK_ULONG npub,
                                  CK_ATTRIBUTE_PTR priv, CK_ULONG npriv,
                                  CK_OBJECT_HANDLE_PTR hpub, CK_OBJECT_HANDLE_PTR hpriv)
{
    st_session *s;
    st_token *tok;
    const st_mech *m;
    /* pair[0] is the public key and pair[1] the private key, in the order st_objects_add_locked
       returns handles. */
    st_object pair[2], *po = &pair[0], *ko = &pair[1];
    CK_OBJECT_HANDLE handles[2];
    CK_RV rv = st_session_get_locked(h, &s, &tok);
    if (rv != CKR_OK)
        return rv;
    if (hpub == NULL || hpriv == NULL)
        return CKR_ARGUMENTS_BAD;
    if ((rv = mech_of(mech, CKF_GENERATE_KEY_PAIR, &m)) != CKR_OK)
        return rv;
    /* Both templates are checked before anything is allocated. */
    if ((rv = keypair_template(pub, npub, CKO_PUBLIC_KEY, m->key_type)) != CKR_OK ||
        (rv = keypair_template(priv, npriv, CKO_PRIVATE_KEY, m->key_type)) != CKR_OK)
        return rv;
    /* Zeroing lets st_object_free clean up either object at whatever point a later step fails. */
    memset(pair, 0, sizeof(pair));
    rv = new_key(po, CKO_PUBLIC_KEY, m, pub, npub);
    if (rv == CKR_OK)
        rv = new_key(ko, CKO_PRIVATE_KEY, m, priv, npriv);
    /* Each half is checked on its own CKA_TOKEN and CKA_PRIVATE. A read-only session can still
       make a pair of session objects. */
    if (rv == CKR_OK)
        rv = st_check_writable(s, tok, st_attr_bool(po, CKA_TOKEN, 0),
                               st_attr_bool(po, CKA_PRIVATE, 0));
    if (rv == CKR_OK)
        rv = st_check_writable(s, tok, st_attr_bool(ko, CKA_TOKEN, 0),
                               st_attr_bool(ko, CKA_PRIVATE, 0));
    /* Every row offering CKF_GENERATE_KEY_PAIR has a keypair handler, and mech_of has already
       checked the flag. */
    if (rv == CKR_OK)
        rv = m->keypair(mech, pub, npub, po, ko);
    if (rv != CKR_OK) {
        st_object_free(po);
        st_object_free(ko);
        return rv;
    }
    /* both keys in one store write, or neither */
    rv = st_objects_add_locked(s, tok, pair, 2, handles);
    /* On failure st_objects_add_locked has already freed both objects, so nothing is freed here. */
    if (rv == CKR_OK) {
        *hpub = handles[0];
        *hpriv = handles[1];
    }
    return rv;
}

/* ---- operations in steps ------------------------------------------------ */

CK_RV st_digest_init_locked(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech)
{
    st_session *s;
    st_token *tok;
    const st_mech *m;
    st_op *op;
    CK_RV rv = st_session_get_locked(h, &s, &tok);
    if (rv != CKR_OK)
        return rv;
    op = &s->ops[ST_OP_DIGEST];
    if (op->active)
        return CKR_OPERATION_ACTIVE;
    /* Unlike mech_of, no parameter check is made here; the mechanism goes whole to
       st_digest_start. */
    if (mech == NULL)
        return CKR_ARGUMENTS_BAD;
    m = st_mech_find(mech->mechanism);
    if (m == NULL || !(m->info.flags & CKF_DIGEST))
        return CKR_MECHANISM_INVALID;
    if ((rv = st_digest_start(mech, &op->ctx, &op->ctx_free)) != CKR_OK)
        return rv;
    op->active = 1;
    op->mech = m->type;
    /* A digest has no key, so the handle stays invalid. */
    op->key = CK_INVALID_HANDLE;
    return CKR_OK;
}

/* The session's running operation of this kind that goes in steps.  An
 * operation whose mechanism works in one call only (RSA, GOST R 34.10 hash
 * signatures) refuses every step, and, as any failed update or final call,
 * that refusal ends it: the session is ready for the next operation. */
static CK_RV stepped_locked(CK_SESSION_HANDLE h, enum st_op_kind kind, st_op **op)
{
    st_session *s;
    st_token *tok;
    CK_RV rv = st_session_get_locked(h, &s, &tok);
    if (rv != CKR_OK)
        return rv;
    *op = &s->ops[kind];
    if (!(*op)->active)
        return CKR_OPERATION_NOT_INITIALIZED;
    /* One-shot operations have no context, so every step request ends them. */
    if ((*op)->ctx == NULL) {
        st_op_end(*op);
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    return CKR_OK;
}

CK_RV st_op_refuse_locked(CK_SESSION_HANDLE h, enum st_op_kind first,
                          enum st_op_kind second)
{
    st_session *s;
    st_token *tok;
    CK_RV rv = st_session_get_locked(h, &s, &tok);
    if (rv != CKR_OK)
        return rv;
    /* Both operations are ended whatever their state, and the call always fails. */
    st_op_end(&s->ops[first]);
    st_op_end(&s->ops[second]);
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV st_op_update_locked(CK_SESSION_HANDLE h, enum st_op_kind kind, const unsigned char *in,
                          CK_ULONG in_len, unsigned char *out, CK_ULONG_PTR out_len)
{
    st_op *op;
    int done = 1;
    CK_RV rv = stepped_locked(h, kind, &op);
    if (rv != CKR_OK)
        return rv;
    /* A cipher step may return output; the done flag it reports is not used here, since only final
       ends a successful operation. */
    if (kind == ST_OP_DIGEST)
        rv = st_digest_update(op->ctx, in, in_len);
    else
        rv = st_cfb_step(op->ctx, in, in_len, out, out_len, &done);
    /* a failure ends the operation; a length query or short buffer does not */
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL)
        st_op_end(op);
    return rv;
}

CK_RV st_op_final_locked(CK_SESSION_HANDLE h, enum st_op_kind kind, unsigned char *out,
                         CK_ULONG_PTR out_len)
{
    st_op *op;
    int done = 1;
    CK_RV rv = stepped_locked(h, kind, &op);
    if (rv != CKR_OK)
        return rv;
    /* A NULL out_len ends the operation, because it is neither CKR_OK nor a short buffer. */
    if (out_len == NULL)
        rv = CKR_ARGUMENTS_BAD;
    else if (kind == ST_OP_DIGEST)
        rv = st_digest_final(op->ctx, out, out_len, &done);
    else {
        /* the stream cipher has given out everything already */
        *out_len = 0;
        /* With nothing left to return, a NULL output is taken as a length query and keeps the
           operation; a real buffer finishes it. */
        done = out != NULL;
    }
    if (rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && !done))
        return rv;
    st_op_end(op);
    return rv;
}
