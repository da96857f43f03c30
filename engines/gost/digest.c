/*
 * GOST R 34.11-94 and GOST R 34.11-2012 digests that hash either in
 * software or on the token session handed to the engine with
 * "SET_SESSION", as the engine's hash switch says when the digest starts.
 *
 * The context's data is one pointer to a state whose first member tells
 * which kind it is; a context keeps the kind it was started with even if
 * the switch changes while it is open.  A token state is shared by copied
 * contexts and finished on the token at most once.  It keeps its own copy
 * of the session's function list and handle: the engine's session block
 * may be replaced (and freed) by "SET_SESSION" while the digest is open.
 */
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "err.h"
#include "engine_int.h"
#include "gost_hash_any.h"
#include "gost_lazy.h"
#include "p11_session.h"
#include "token_ops.h"
#include "zv_gost_engine.h"

#define TOKEN_DIGEST_MAX 64

enum digest_kind { DIGEST_SOFTWARE = 1, DIGEST_TOKEN = 2 };

typedef struct {
    enum digest_kind kind;          /* DIGEST_TOKEN */
    zv_ge_session_data session;     /* copied at init */
    unsigned refcount;
    int finalized;                  /* 0 open, 1 finished */
    CK_ULONG length;                /* capacity, then the length returned */
    unsigned char digest[TOKEN_DIGEST_MAX];
} token_digest;

typedef struct {
    enum digest_kind kind;          /* DIGEST_SOFTWARE */
    gost_hash_ctx h;
} soft_digest;

static enum digest_kind *state_of(EVP_MD_CTX *ctx)
{
    void **data = EVP_MD_CTX_md_data(ctx);

    return data != NULL ? *data : NULL;
}

static void set_state(EVP_MD_CTX *ctx, void *state)
{
    *(void **)EVP_MD_CTX_md_data(ctx) = state;
}

/* ---- token digests ------------------------------------------------------ */

static CK_MECHANISM_TYPE token_mechanism(int nid, CK_ULONG *length)
{
    switch (nid) {
    case NID_id_GostR3411_94:
        *length = 32;
        return CKM_GOSTR3411;
    case NID_id_GostR3411_2012_256:
        *length = 32;
        return CKM_ZV_GOSTR3411_2012_256;
    case NID_id_GostR3411_2012_512:
        *length = 64;
        return CKM_ZV_GOSTR3411_2012_512;
    default:
        return CK_UNAVAILABLE_INFORMATION;
    }
}

static int token_init(EVP_MD_CTX *ctx, ENGINE *e, int nid)
{
    token_digest *t = OPENSSL_zalloc(sizeof(*t));
    CK_MECHANISM mech = {0, NULL, 0};
    CK_RV rv;

    if (t == NULL) {
        ZVGEerr(ZVGE_F_DIGEST_INIT, ZVGE_R_NO_MEMORY_FOR_STATE);
        return 0;
    }
    if (e == NULL || !zv_ge_copy_session(e, &t->session)
            || t->session.functions == NULL) {
        OPENSSL_free(t);
        ZVGEerr(ZVGE_F_DIGEST_INIT, ZVGE_R_NO_SESSION);
        return 0;
    }
    mech.mechanism = token_mechanism(nid, &t->length);
    if (mech.mechanism == CK_UNAVAILABLE_INFORMATION) {
        OPENSSL_free(t);
        return 0;
    }
    rv = t->session.functions->C_DigestInit(t->session.session, &mech);
    if (rv != CKR_OK) {
        OPENSSL_free(t);
        ZVGEerr(ZVGE_F_DIGEST_INIT, zv_ge_convert_p11_err(rv));
        return 0;
    }
    t->kind = DIGEST_TOKEN;
    t->refcount = 1;
    set_state(ctx, t);
    return 1;
}

static int token_update(token_digest *t, const void *data, size_t len)
{
    CK_RV rv = t->session.functions->C_DigestUpdate(t->session.session,
                                                   (CK_BYTE_PTR)data, (CK_ULONG)len);

    if (rv != CKR_OK) {
        ZVGEerr(ZVGE_F_DIGEST_UPDATE, zv_ge_convert_p11_err(rv));
        return 0;
    }
    return 1;
}

static int token_final(token_digest *t, unsigned char *md)
{
    CK_ULONG length;
    CK_RV rv;

    if (t->finalized == 1) {
        if (t->length > TOKEN_DIGEST_MAX) {
            ZVGEerr(ZVGE_F_DIGEST_FINAL, ZVGE_R_DIGEST_TOO_LONG);
            return 0;
        }
        memcpy(md, t->digest, t->length);
        return 1;
    }
    if (t->finalized != 0) {
        ZVGEerr(ZVGE_F_DIGEST_FINAL, ZVGE_R_BAD_DIGEST_STATE);
        return 0;
    }
    /* Into the kept buffer first: the module must not write past the
     * digest size OpenSSL gave md. */
    length = t->length;
    rv = t->session.functions->C_DigestFinal(t->session.session, t->digest, &length);
    if (rv != CKR_OK) {
        ZVGEerr(ZVGE_F_DIGEST_FINAL, zv_ge_convert_p11_err(rv));
        return 0;
    }
    /* Anything but the digest's own size would leave md partly unwritten
     * or overrun it. */
    if (length != t->length) {
        ZVGEerr(ZVGE_F_DIGEST_FINAL, ZVGE_R_DIGEST_TOO_LONG);
        return 0;
    }
    t->length = length;
    t->finalized = 1;
    memcpy(md, t->digest, length);
    return 1;
}

/* Drops one context's reference; the last one ends an unfinished digest
 * operation on the session, so the session can start the next one. */
static void token_release(token_digest *t)
{
    if (t->refcount > 1) {
        t->refcount--;
        return;
    }
    if (t->finalized == 0) {
        unsigned char scrap[TOKEN_DIGEST_MAX];
        CK_ULONG length = sizeof(scrap);

        (void)t->session.functions->C_DigestFinal(t->session.session, scrap, &length);
        OPENSSL_cleanse(scrap, sizeof(scrap));
    }
    OPENSSL_clear_free(t, sizeof(*t));
}

/* ---- software digests --------------------------------------------------- */

static int soft_init(EVP_MD_CTX *ctx, int nid)
{
    soft_digest *s = OPENSSL_zalloc(sizeof(*s));
    int ok = 0;

    if (s == NULL)
        return 0;
    s->kind = DIGEST_SOFTWARE;
    ok = gost_hash_init(&s->h, nid);
    if (!ok) {
        OPENSSL_clear_free(s, sizeof(*s));
        return 0;
    }
    set_state(ctx, s);
    return 1;
}

static soft_digest *soft_dup(const soft_digest *s)
{
    soft_digest *copy = OPENSSL_malloc(sizeof(*s));

    if (copy != NULL) {
        copy->kind = s->kind;
        gost_hash_copy(&copy->h, &s->h);
    }
    return copy;
}

/* ---- the EVP_MD functions ---------------------------------------------- */

static void release_state(enum digest_kind *state)
{
    if (state == NULL)
        return;
    if (*state == DIGEST_TOKEN)
        token_release((token_digest *)state);
    else
        OPENSSL_clear_free(state, sizeof(soft_digest));
}

/* Asks the engine OpenSSL uses for this digest where to hash (software
 * only on an answer of 0) and keeps a reference to it in *engine. */
static int hash_on_token(int nid, ENGINE **engine)
{
    int type = 1;

    *engine = ENGINE_get_digest_engine(nid);
    if (*engine == NULL
            || ENGINE_ctrl(*engine, ZV_GE_CMD_GET_HASH_TYPE, 0, &type, NULL) <= 0)
        return 1;
    return type != 0;
}

static int zv_ge_digest_init(EVP_MD_CTX *ctx)
{
    int nid = EVP_MD_CTX_type(ctx);
    ENGINE *e = NULL;
    int ok;

    /* A context started again without being finished. */
    release_state(state_of(ctx));
    set_state(ctx, NULL);
    if (hash_on_token(nid, &e))
        ok = token_init(ctx, e, nid);
    else
        ok = soft_init(ctx, nid);
    if (e != NULL)
        ENGINE_finish(e);
    return ok;
}

static int zv_ge_digest_update(EVP_MD_CTX *ctx, const void *data, size_t count)
{
    enum digest_kind *state = state_of(ctx);

    if (state == NULL) {
        ZVGEerr(ZVGE_F_DIGEST_UPDATE, ZVGE_R_NO_DIGEST_STATE);
        return 0;
    }
    if (*state == DIGEST_TOKEN)
        return token_update((token_digest *)state, data, count);
    return gost_hash_update(&((soft_digest *)state)->h, data, count);
}

static int zv_ge_digest_final(EVP_MD_CTX *ctx, unsigned char *md)
{
    enum digest_kind *state = state_of(ctx);

    if (state == NULL) {
        ZVGEerr(ZVGE_F_DIGEST_FINAL, ZVGE_R_NO_DIGEST_STATE);
        return 0;
    }
    if (*state == DIGEST_TOKEN)
        return token_final((token_digest *)state, md);
    return gost_hash_final(&((soft_digest *)state)->h, md);
}

/* OpenSSL has already copied the pointer into the destination. */
static int zv_ge_digest_copy(EVP_MD_CTX *to, const EVP_MD_CTX *from)
{
    void **dst = EVP_MD_CTX_md_data(to);
    void *const *src = EVP_MD_CTX_md_data(from);
    enum digest_kind *state;

    if (dst == NULL || src == NULL) {
        ZVGEerr(ZVGE_F_DIGEST_COPY, ZVGE_R_NO_DIGEST_DATA);
        return 0;
    }
    state = *src;
    if (state == NULL) {
        *dst = NULL;
        return 1;
    }
    if (*state == DIGEST_TOKEN) {
        *dst = state;
        ((token_digest *)state)->refcount++;
        return 1;
    }
    *dst = soft_dup((const soft_digest *)state);
    return *dst != NULL;
}

static int zv_ge_digest_cleanup(EVP_MD_CTX *ctx)
{
    void **data = EVP_MD_CTX_md_data(ctx);

    if (data == NULL)
        return 1;
    release_state(*data);
    *data = NULL;
    return 1;
}

static int micalg(void *p2, const char *name)
{
    if (p2 == NULL)
        return 0;
    *(char **)p2 = OPENSSL_strdup(name);
    return *(char **)p2 != NULL;
}

static int zv_ge_digest_ctrl_256(EVP_MD_CTX *ctx, int cmd, int p1, void *p2)
{
    (void)ctx;
    (void)p1;
    return cmd == EVP_MD_CTRL_MICALG && micalg(p2, "gostr3411-2012-256");
}

static int zv_ge_digest_ctrl_512(EVP_MD_CTX *ctx, int cmd, int p1, void *p2)
{
    (void)ctx;
    (void)p1;
    return cmd == EVP_MD_CTRL_MICALG && micalg(p2, "gostr3411-2012-512");
}

/* ---- the methods ------------------------------------------------------- */

static EVP_MD *make_digest(int nid, int size, int block,
                           int (*ctrl)(EVP_MD_CTX *, int, int, void *))
{
    EVP_MD *md = EVP_MD_meth_new(nid, NID_undef);

    if (md == NULL)
        return NULL;
    if (!EVP_MD_meth_set_result_size(md, size)
            || !EVP_MD_meth_set_input_blocksize(md, block)
            || !EVP_MD_meth_set_app_datasize(md, sizeof(void *))
            || !EVP_MD_meth_set_init(md, zv_ge_digest_init)
            || !EVP_MD_meth_set_update(md, zv_ge_digest_update)
            || !EVP_MD_meth_set_final(md, zv_ge_digest_final)
            || !EVP_MD_meth_set_copy(md, zv_ge_digest_copy)
            || !EVP_MD_meth_set_cleanup(md, zv_ge_digest_cleanup)
            || (ctrl != NULL && !EVP_MD_meth_set_ctrl(md, ctrl))) {
        EVP_MD_meth_free(md);
        return NULL;
    }
    return md;
}

/* Made on first use (engine binding makes them). */
static void *md_gost94, *md_gost2012_256, *md_gost2012_512;

static void *make_gost94(void)
{
    return make_digest(NID_id_GostR3411_94, 32, 32, NULL);
}

static void *make_gost2012_256(void)
{
    return make_digest(NID_id_GostR3411_2012_256, 32, 64, zv_ge_digest_ctrl_256);
}

static void *make_gost2012_512(void)
{
    return make_digest(NID_id_GostR3411_2012_512, 64, 64, zv_ge_digest_ctrl_512);
}

const EVP_MD *zv_ge_digest_gost(void)
{
    return gost_lazy_get(&md_gost94, make_gost94);
}

const EVP_MD *zv_ge_digest_gost2012_256(void)
{
    return gost_lazy_get(&md_gost2012_256, make_gost2012_256);
}

const EVP_MD *zv_ge_digest_gost2012_512(void)
{
    return gost_lazy_get(&md_gost2012_512, make_gost2012_512);
}

static void free_md(void *md)
{
    EVP_MD_meth_free(md);
}

void zv_ge_digest_gost_destroy(void)
{
    gost_lazy_clear(&md_gost94, free_md);
}

void zv_ge_digest_gost2012_256_destroy(void)
{
    gost_lazy_clear(&md_gost2012_256, free_md);
}

void zv_ge_digest_gost2012_512_destroy(void)
{
    gost_lazy_clear(&md_gost2012_512, free_md);
}
