/*
 * The byte form of a token's persistent state: all integers little-endian
 * and of fixed width, so that 32-bit and 64-bit builds share one store.
 *   "ZVST", version (4), epoch (8), initialized (1), label length (4) and
 *   bytes, SO and user PIN verifiers, next handle (8), object count (4) and
 *   objects, journal length (4) and bytes.
 * A PIN verifier is: set (1), salt (16), PBKDF2 hash (32), iterations (4),
 * retries left (8).  An object is its handle (8), attribute count (4) and
 * attributes: type (8), CK_ULONG flag (1), length (4), value; values of
 * CK_ULONG attributes are stored as 8 bytes.
 */
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "st_internal.h"

/* Converts a token's state to and from the byte form above, and also wipes a state or builds a new
   one from configuration. Writing appends through put, which sets a sticky failed flag instead of
   returning errors, so a caller checks b->failed once after st_state_serialise. Reading goes
   through take, whose sticky bad flag makes every later read yield NULL or zero, so checks can be
   batched. st_state_deserialise expects a zeroed st and may leave partial allocations on failure,
   which st_state_clear releases. */
#define STORE_MAGIC "ZVST"
#define STORE_VERSION 1

static void put(st_wbuf *b, const void *data, size_t len)
{
    if (b->failed || len == 0)
        return;
    /* Capacity starts at 1024 and doubles until the data fits: with len 1000, cap 1024 and 100
       more bytes, cap becomes 2048. The old buffer is wiped before it is freed, since it can hold
       PIN hashes and attribute values. */
    if (b->len + len > b->cap) {
        size_t cap = b->cap ? b->cap : 1024;
        unsigned char *np;
        while (cap < b->len + len)
            cap *= 2;
        np = malloc(cap);
        if (np == NULL) {
            b->failed = 1;
            return;
        }
        if (b->len)
            memcpy(np, b->p, b->len);
        if (b->p)
            OPENSSL_clear_free(b->p, b->cap);
        b->p = np;
        b->cap = cap;
    }
    memcpy(b->p + b->len, data, len);
    b->len += len;
}

/* Emits only the low size bytes, lowest first: 0x1234 with size 1 writes just 0x34. */
static void put_u(st_wbuf *b, uint64_t v, int size)
{
    unsigned char x[8];
    for (int i = 0; i < size; i++)
        x[i] = (unsigned char)(v >> (8 * i));
    put(b, x, (size_t)size);
}

static void put_pin(st_wbuf *b, const st_pin *pin)
{
    put_u(b, (uint64_t)pin->set, 1);
    put(b, pin->salt, sizeof(pin->salt));
    put(b, pin->hash, sizeof(pin->hash));
    put_u(b, pin->iterations, 4);
    put_u(b, pin->retries_left, 8);
}

static void put_object(st_wbuf *b, const st_object *o)
{
    put_u(b, o->handle, 8);
    put_u(b, o->nattrs, 4);
    for (size_t i = 0; i < o->nattrs; i++) {
        const st_attr *a = &o->attrs[i];
        put_u(b, a->type, 8);
        /* CK_ULONG values always take 8 bytes whatever the build's width, and
           CK_UNAVAILABLE_INFORMATION becomes UINT64_MAX, so 0xFFFFFFFF from a 32-bit build still
           reads back as unavailable on a 64-bit one. */
        if (st_attr_is_ulong(a->type) && a->len == sizeof(CK_ULONG)) {
            CK_ULONG v;
            memcpy(&v, a->value, sizeof(v));
            put_u(b, 1, 1);
            put_u(b, 8, 4);
            put_u(b, v == CK_UNAVAILABLE_INFORMATION ? UINT64_MAX : v, 8);
        } else {
            put_u(b, 0, 1);
            put_u(b, a->len, 4);
            put(b, a->value, a->len);
        }
    }
}

void st_state_serialise(st_wbuf *b, const st_state *st)
{
    size_t label_len = strlen(st->label);
    put(b, STORE_MAGIC, 4);
    put_u(b, STORE_VERSION, 4);
    put_u(b, st->epoch, 8);
    put_u(b, (uint64_t)st->initialized, 1);
    put_u(b, label_len, 4);
    put(b, st->label, label_len);
    put_pin(b, &st->so);
    put_pin(b, &st->user);
    put_u(b, st->next_handle, 8);
    put_u(b, st->nobjects, 4);
    for (size_t i = 0; i < st->nobjects; i++)
        put_object(b, &st->objects[i]);
    put_u(b, st->journal_len, 4);
    put(b, st->journal, st->journal_len);
}

typedef struct rbuf {
    const unsigned char *p;
    size_t len, pos;
    int bad;
} rbuf;

static const unsigned char *take(rbuf *r, size_t n)
{
    const unsigned char *p;
    /* Compares against the bytes left rather than computing pos + n, which cannot overflow; a
       failure stays set for every later call. */
    if (r->bad || r->len - r->pos < n) {
        r->bad = 1;
        return NULL;
    }
    p = r->p + r->pos;
    r->pos += n;
    return p;
}

static uint64_t get_u(rbuf *r, int size)
{
    const unsigned char *p = take(r, (size_t)size);
    uint64_t v = 0;
    /* Rebuilds the little-endian value from its highest byte down; a failed take leaves 0. */
    for (int i = size - 1; p != NULL && i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

static CK_ULONG get_ulong(rbuf *r)
{
    uint64_t v = get_u(r, 8);
    if (v == UINT64_MAX)
        return CK_UNAVAILABLE_INFORMATION;
    /* A value wider than this build's CK_ULONG marks the input bad instead of being truncated. */
    if (v > (uint64_t)(CK_ULONG)-1)
        r->bad = 1;
    return (CK_ULONG)v;
}

static void get_pin(rbuf *r, st_pin *pin)
{
    const unsigned char *p;
    pin->set = get_u(r, 1) != 0;
    if ((p = take(r, sizeof(pin->salt))) != NULL)
        memcpy(pin->salt, p, sizeof(pin->salt));
    if ((p = take(r, sizeof(pin->hash))) != NULL)
        memcpy(pin->hash, p, sizeof(pin->hash));
    pin->iterations = (uint32_t)get_u(r, 4);
    pin->retries_left = get_ulong(r);
    /* A set verifier must have between 1 and 10,000,000 iterations. */
    if (pin->set && (pin->iterations == 0 || pin->iterations > 10000000))
        r->bad = 1;
}

static void get_object(rbuf *r, st_object *o)
{
    uint64_t n;
    /* Every object read back is marked as a token object. */
    o->token = 1;
    o->handle = get_ulong(r);
    n = get_u(r, 4);
    /* Each attribute needs at least 13 bytes (type 8, flag 1, length 4), so a count above the
       bytes left divided by 13 cannot be genuine and is rejected before any attribute is read. */
    if (r->bad || n > (r->len - r->pos) / 13) {
        r->bad = 1;
        return;
    }
    for (uint64_t i = 0; i < n && !r->bad; i++) {
        CK_ULONG type = get_ulong(r);
        int is_ulong = get_u(r, 1) != 0;
        size_t len = (size_t)get_u(r, 4);
        if (is_ulong) {
            CK_ULONG v;
            /* A CK_ULONG attribute must declare exactly 8 bytes, matching how put_object writes
               it. */
            if (len != 8) {
                r->bad = 1;
                return;
            }
            v = get_ulong(r);
            if (!r->bad && st_attr_put(o, type, &v, sizeof(v)) != CKR_OK)
                r->bad = 1;
        } else {
            const unsigned char *p = take(r, len);
            if (p != NULL && st_attr_put(o, type, p, len) != CKR_OK)
                r->bad = 1;
        }
    }
}

int st_state_deserialise(const unsigned char *data, size_t len, st_state *st)
{
    rbuf r = {data, len, 0, 0};
    const unsigned char *p = take(&r, 4);
    uint64_t n;
    if (p == NULL || memcmp(p, STORE_MAGIC, 4) != 0 || get_u(&r, 4) != STORE_VERSION)
        return -1;
    st->epoch = get_u(&r, 8);
    st->initialized = get_u(&r, 1) != 0;
    n = get_u(&r, 4);
    if (n > ST_LABEL_LEN || (p = take(&r, (size_t)n)) == NULL)
        return -1;
    memcpy(st->label, p, (size_t)n);
    st->label[n] = '\0';
    get_pin(&r, &st->so);
    get_pin(&r, &st->user);
    st->next_handle = get_ulong(&r);
    n = get_u(&r, 4);
    /* Each object needs at least 12 bytes (handle 8, count 4), which bounds the allocation below. */
    if (r.bad || n > (len - r.pos) / 12)
        return -1;
    /* Asks for at least one element so that an empty object list still gets a non-NULL array. */
    st->objects = calloc((size_t)n ? (size_t)n : 1, sizeof(st_object));
    if (st->objects == NULL)
        return -1;
    /* nobjects grows for each object begun, so a partly read object is counted and st_state_clear
       frees it. */
    for (; st->nobjects < n && !r.bad; st->nobjects++)
        get_object(&r, &st->objects[st->nobjects]);
    n = get_u(&r, 4);
    /* On a failed take, p keeps an older non-NULL value, but r.bad is then set and rejects the
       input. */
    if (r.bad || n > ST_JOURNAL_MAX || (p = take(&r, (size_t)n)) == NULL)
        return -1;
    if (n > 0) {
        st->journal = malloc((size_t)n);
        if (st->journal == NULL)
            return -1;
        memcpy(st->journal, p, (size_t)n);
        st->journal_len = (size_t)n;
    }
    /* Trailing bytes and a handle counter of zero both make the state invalid. */
    return r.pos == len && st->next_handle != 0 ? 0 : -1;
}

void st_state_clear(st_state *state)
{
    for (size_t i = 0; i < state->nobjects; i++)
        st_object_free(&state->objects[i]);
    free(state->objects);
    if (state->journal != NULL)
        OPENSSL_clear_free(state->journal, state->journal_len);
    /* Leaves the whole struct zeroed, which is what st_state_deserialise expects of its target. */
    OPENSSL_cleanse(state, sizeof(*state));
}

static CK_ULONG initial_left(CK_ULONG configured, CK_ULONG limit)
{
    /* Caps the configured retries at the limit: configured 5 with limit 3 gives 3, and unavailable
       gives the limit. */
    return configured == CK_UNAVAILABLE_INFORMATION || configured > limit ? limit
                                                                          : configured;
}

CK_RV st_state_fresh(st_state *state, const st_token_conf *conf)
{
    CK_RV rv = CKR_OK;
    unsigned char epoch[8];
    memset(state, 0, sizeof(*state));
    /* A new token gets an epoch of its own: a process that knew the state
     * this one replaces (its file deleted) sees a new token, as after a
     * re-initialisation. */
    do {
        /* Draws again until the epoch is non-zero. */
        if (RAND_bytes(epoch, (int)sizeof(epoch)) != 1)
            return ST_RV_INTERNAL;
        for (int i = 7; i >= 0; i--)
            state->epoch = (state->epoch << 8) | epoch[i];
    } while (state->epoch == 0);
    /* Handles start at 1, since st_state_deserialise rejects a counter of zero. */
    state->next_handle = 1;
    strcpy(state->label, conf->label);
    /* With an empty SO PIN the token stays uninitialised; the user PIN is set only if the SO PIN
       step succeeded. */
    if (conf->so_pin[0] != '\0') {
        state->initialized = 1;
        rv = st_pin_set(&state->so, (const unsigned char *)conf->so_pin,
                        strlen(conf->so_pin),
                        initial_left(conf->so_retries_left, conf->so_retries));
    }
    if (rv == CKR_OK && conf->user_pin[0] != '\0')
        rv = st_pin_set(&state->user, (const unsigned char *)conf->user_pin,
                        strlen(conf->user_pin),
                        initial_left(conf->user_retries_left, conf->user_retries));
    return rv;
}
