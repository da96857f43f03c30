/*
 * Persistent token state: one file per token (named after its serial) in the
 * store directory, guarded across processes by flock() on a lock file next
 * to it.  Every call that uses a token's state takes the lock and re-reads
 * the file when its bytes changed since this process last saw them; writes
 * go to a temporary file that is synced and renamed over the old one.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "st_internal.h"

#define STORE_MAGIC "ZVST"
#define STORE_VERSION 1
#define MAX_FILE (16u * 1024u * 1024u)

/* ---- serialisation ------------------------------------------------ */

typedef struct wbuf {
    unsigned char *p;
    size_t len, cap;
    int failed;
} wbuf;

static void put(wbuf *b, const void *data, size_t len)
{
    if (b->failed || len == 0)
        return;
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

static void put_u(wbuf *b, uint64_t v, int size)
{
    unsigned char x[8];
    for (int i = 0; i < size; i++)
        x[i] = (unsigned char)(v >> (8 * i));
    put(b, x, (size_t)size);
}

static void put_pin(wbuf *b, const st_pin *pin)
{
    put_u(b, (uint64_t)pin->set, 1);
    put(b, pin->salt, sizeof(pin->salt));
    put(b, pin->hash, sizeof(pin->hash));
    put_u(b, pin->iterations, 4);
    put_u(b, pin->retries_left, 8);
}

static void put_object(wbuf *b, const st_object *o)
{
    put_u(b, o->handle, 8);
    put_u(b, o->nattrs, 4);
    for (size_t i = 0; i < o->nattrs; i++) {
        const st_attr *a = &o->attrs[i];
        put_u(b, a->type, 8);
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

static void serialise(wbuf *b, const st_state *st)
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
    for (int i = size - 1; p != NULL && i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

static CK_ULONG get_ulong(rbuf *r)
{
    uint64_t v = get_u(r, 8);
    if (v == UINT64_MAX)
        return CK_UNAVAILABLE_INFORMATION;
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
    if (pin->set && (pin->iterations == 0 || pin->iterations > 10000000))
        r->bad = 1;
}

static void get_object(rbuf *r, st_object *o)
{
    uint64_t n;
    o->token = 1;
    o->handle = get_ulong(r);
    n = get_u(r, 4);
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

static int deserialise(const unsigned char *data, size_t len, st_state *st)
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
    if (r.bad || n > (len - r.pos) / 12)
        return -1;
    st->objects = calloc((size_t)n ? (size_t)n : 1, sizeof(st_object));
    if (st->objects == NULL)
        return -1;
    for (; st->nobjects < n && !r.bad; st->nobjects++)
        get_object(&r, &st->objects[st->nobjects]);
    n = get_u(&r, 4);
    if (r.bad || n > ST_JOURNAL_MAX || (p = take(&r, (size_t)n)) == NULL)
        return -1;
    if (n > 0) {
        st->journal = malloc((size_t)n);
        if (st->journal == NULL)
            return -1;
        memcpy(st->journal, p, (size_t)n);
        st->journal_len = (size_t)n;
    }
    return r.pos == len && st->next_handle != 0 ? 0 : -1;
}

void st_state_clear(st_state *state)
{
    for (size_t i = 0; i < state->nobjects; i++)
        st_object_free(&state->objects[i]);
    free(state->objects);
    if (state->journal != NULL)
        OPENSSL_clear_free(state->journal, state->journal_len);
    OPENSSL_cleanse(state, sizeof(*state));
}

static CK_ULONG initial_left(CK_ULONG configured, CK_ULONG limit)
{
    return configured == CK_UNAVAILABLE_INFORMATION || configured > limit ? limit
                                                                          : configured;
}

CK_RV st_state_fresh(st_state *state, const st_token_conf *conf)
{
    CK_RV rv = CKR_OK;
    memset(state, 0, sizeof(*state));
    state->epoch = 1;
    state->next_handle = 1;
    strcpy(state->label, conf->label);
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

/* ---- files ---------------------------------------------------------------- */

static int mkdirs(char *path)
{
    for (char *p = path + 1; *p; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        if (mkdir(path, 0700) != 0 && errno != EEXIST) {
            *p = '/';
            return -1;
        }
        *p = '/';
    }
    return mkdir(path, 0700) != 0 && errno != EEXIST ? -1 : 0;
}

CK_RV st_store_dir(char *out, size_t size)
{
    const char *dir = getenv("ZV_SOFTTOKEN_DIR");
    const char *base;
    int n;
    if (dir != NULL && *dir != '\0')
        n = snprintf(out, size, "%s", dir);
    else if ((base = getenv("XDG_DATA_HOME")) != NULL && *base == '/')
        n = snprintf(out, size, "%s/zv-softtoken", base);
    else if ((base = getenv("HOME")) != NULL && *base != '\0')
        n = snprintf(out, size, "%s/.local/share/zv-softtoken", base);
    else
        return ST_RV_INTERNAL;
    if (n < 0 || (size_t)n >= size - 64)
        return ST_RV_INTERNAL;
    return mkdirs(out) == 0 ? CKR_OK : ST_RV_INTERNAL;
}

/* dir/token-<serial as hex>.<suffix>: the serial is configuration text and
 * never reaches the path as it is. */
static int token_path(const st_token *tok, const char *suffix, char *out, size_t size)
{
    char hex[2 * ST_SERIAL_LEN + 1];
    const char *s = tok->conf->serial;
    size_t i;
    for (i = 0; s[i] != '\0' && i < ST_SERIAL_LEN; i++)
        snprintf(hex + 2 * i, 3, "%02x", (unsigned char)s[i]);
    hex[2 * i] = '\0';
    int n = snprintf(out, size, "%s/token-%s.%s", st_g.dir, hex, suffix);
    return n < 0 || (size_t)n >= size ? -1 : 0;
}

static int read_file(const char *path, unsigned char **data, size_t *len)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat sb;
    unsigned char *buf;
    size_t got = 0;
    if (fd < 0)
        return errno == ENOENT ? 1 : -1;
    if (fstat(fd, &sb) != 0 || sb.st_size < 0 || (uint64_t)sb.st_size > MAX_FILE) {
        close(fd);
        return -1;
    }
    buf = malloc((size_t)sb.st_size + 1);
    if (buf == NULL) {
        close(fd);
        return -1;
    }
    while (got < (size_t)sb.st_size) {
        ssize_t n = read(fd, buf + got, (size_t)sb.st_size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    if (got != (size_t)sb.st_size) {
        OPENSSL_clear_free(buf, (size_t)sb.st_size + 1);
        return -1;
    }
    *data = buf;
    *len = got;
    return 0;
}

static void forget_raw(st_token *tok)
{
    if (tok->raw != NULL)
        OPENSSL_clear_free(tok->raw, tok->raw_len);
    tok->raw = NULL;
    tok->raw_len = 0;
}

/* A state that another process re-initialised ends this process's sessions
 * and login on the token. */
static void follow_epoch_locked(st_token *tok)
{
    if (tok->login_epoch == tok->state.epoch)
        return;
    st_close_slot_sessions_locked(tok->slot);
    tok->login = ST_LOGIN_NONE;
    tok->login_epoch = tok->state.epoch;
}

CK_RV st_store_begin_locked(st_token *tok)
{
    char path[4200];
    unsigned char *data = NULL;
    size_t len = 0;
    st_state fresh;
    int r;

    if (tok->lock_held)
        return CKR_OK;
    if (tok->lock_fd < 0) {
        if (token_path(tok, "lock", path, sizeof(path)) != 0)
            return ST_RV_INTERNAL;
        tok->lock_fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (tok->lock_fd < 0)
            return ST_RV_INTERNAL;
    }
    while ((r = flock(tok->lock_fd, LOCK_EX)) != 0 && errno == EINTR)
        ;
    if (r != 0)
        return ST_RV_INTERNAL;
    tok->lock_held = 1;

    if (token_path(tok, "state", path, sizeof(path)) != 0)
        return ST_RV_INTERNAL;
    r = read_file(path, &data, &len);
    if (r < 0)
        return CKR_DEVICE_ERROR;
    if (r > 0) { /* a token seen for the first time */
        CK_RV rv = st_state_fresh(&fresh, tok->conf);
        if (rv != CKR_OK) {
            st_state_clear(&fresh);
            return rv;
        }
        st_state_clear(&tok->state);
        tok->state = fresh;
        tok->loaded = 1;
        tok->login_epoch = tok->state.epoch;
        return st_store_commit_locked(tok);
    }
    if (tok->loaded && tok->raw != NULL && tok->raw_len == len &&
        memcmp(tok->raw, data, len) == 0) {
        OPENSSL_clear_free(data, len);
        return CKR_OK;
    }
    memset(&fresh, 0, sizeof(fresh));
    if (deserialise(data, len, &fresh) != 0) {
        st_state_clear(&fresh);
        OPENSSL_clear_free(data, len);
        return CKR_DEVICE_ERROR;
    }
    st_state_clear(&tok->state);
    tok->state = fresh;
    forget_raw(tok);
    tok->raw = data;
    tok->raw_len = len;
    if (!tok->loaded)
        tok->login_epoch = tok->state.epoch;
    tok->loaded = 1;
    follow_epoch_locked(tok);
    return CKR_OK;
}

static int write_all(int fd, const unsigned char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

CK_RV st_store_commit_locked(st_token *tok)
{
    char path[4200], tmp[4300];
    wbuf b = {NULL, 0, 0, 0};
    int fd, ok;

    if (!tok->lock_held || token_path(tok, "state", path, sizeof(path)) != 0)
        return ST_RV_INTERNAL;
    serialise(&b, &tok->state);
    snprintf(tmp, sizeof(tmp), "%s.tmp%ld", path, (long)getpid());
    ok = !b.failed;
    fd = ok ? open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    ok = fd >= 0 && write_all(fd, b.p, b.len) == 0 && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0)
        ok = 0;
    if (ok && rename(tmp, path) != 0)
        ok = 0;
    if (!ok) {
        unlink(tmp);
        if (b.p != NULL)
            OPENSSL_clear_free(b.p, b.cap);
        forget_raw(tok); /* the next call re-reads what the file holds */
        tok->loaded = 0;
        return ST_RV_INTERNAL;
    }
    fd = open(st_g.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);
        close(fd);
    }
    forget_raw(tok);
    tok->raw = b.p;
    tok->raw_len = b.len;
    return CKR_OK;
}

void st_store_release_locked(void)
{
    for (size_t i = 0; i < ST_MAX_SLOTS; i++) {
        st_token *tok = &st_g.tokens[i];
        if (tok->lock_held) {
            flock(tok->lock_fd, LOCK_UN);
            tok->lock_held = 0;
        }
    }
}

void st_store_close_locked(st_token *tok)
{
    if (tok->lock_fd >= 0) {
        if (tok->lock_held)
            flock(tok->lock_fd, LOCK_UN);
        close(tok->lock_fd);
    }
    tok->lock_fd = -1;
    tok->lock_held = 0;
    forget_raw(tok);
    st_state_clear(&tok->state);
    tok->loaded = 0;
}
