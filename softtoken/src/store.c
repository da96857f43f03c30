/*
 * Persistent token state: one file per token (named after its serial) in the
 * store directory, guarded across processes by flock() on a lock file next
 * to it, which also keeps the token's handle mark.  Every call that uses a
 * token's state takes the lock and re-reads the file when its bytes changed
 * since this process last saw them; writes go to a temporary file that is
 * synced and renamed over the old one.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "st_internal.h"

#define MAX_FILE (16u * 1024u * 1024u)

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

/* A writer whose temporary file is named after it: gone when no process
 * has its id any more.  This process's own temporaries are stale too, since
 * it writes only within one call, under the module lock. */
static int writer_gone(pid_t pid)
{
    return pid == getpid() || (kill(pid, 0) != 0 && errno == ESRCH);
}

/* Removes the temporary state files (token-<hex>.state.tmp<pid>) of writers
 * that died before renaming them; they may hold whole states, key values
 * included.  Runs under the store lock, so no writer of this token is busy;
 * a file whose writer still lives is left to it all the same. */
static void remove_stale_temps_locked(const st_token *tok)
{
    char prefix[4200], path[4300];
    const char *name;
    size_t plen;
    DIR *d;
    struct dirent *e;

    if (token_path(tok, "state.tmp", prefix, sizeof(prefix)) != 0)
        return;
    name = strrchr(prefix, '/') + 1;
    plen = strlen(name);
    d = opendir(st_g.dir);
    if (d == NULL)
        return;
    while ((e = readdir(d)) != NULL) {
        const char *digits = e->d_name + plen;
        char *end;
        long pid;
        if (strncmp(e->d_name, name, plen) != 0 || *digits < '1' || *digits > '9')
            continue;
        errno = 0;
        pid = strtol(digits, &end, 10);
        if (errno != 0 || *end != '\0' || pid <= 0 || (long)(pid_t)pid != pid ||
            !writer_gone((pid_t)pid))
            continue;
        if (snprintf(path, sizeof(path), "%s/%s", st_g.dir, e->d_name) < (int)sizeof(path))
            (void)unlink(path);
    }
    closedir(d);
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

/* A state that another process re-initialised, or made afresh after its
 * file was deleted, ends this process's sessions and login on the token. */
static void follow_epoch_locked(st_token *tok)
{
    if (tok->login_epoch == tok->state.epoch)
        return;
    st_close_slot_sessions_locked(tok->slot);
    tok->login = ST_LOGIN_NONE;
    tok->login_epoch = tok->state.epoch;
}

/* The lock file holds the token's handle mark: the highest handle counter
 * that any state of the token reached, 8 bytes little-endian (an empty lock
 * file has none).  It outlives a deleted state file, so a state made afresh
 * goes on counting from there, and a handle that a living process knew
 * never names a second object.  It needs no sync: only processes alive at
 * the time hold handles. */
static CK_RV read_mark_locked(st_token *tok)
{
    unsigned char b[8];
    uint64_t v = 0;
    ssize_t n;
    while ((n = pread(tok->lock_fd, b, sizeof(b), 0)) < 0 && errno == EINTR)
        ;
    if (n < 0)
        return CKR_DEVICE_ERROR;
    for (int i = 7; n == (ssize_t)sizeof(b) && i >= 0; i--)
        v = (v << 8) | b[i];
    if (v > (uint64_t)(CK_ULONG)-1) /* a counter this build cannot hold */
        return CKR_DEVICE_ERROR;
    tok->handle_mark = v;
    return CKR_OK;
}

/* Raises the mark to the state's handle counter. */
static int raise_mark_locked(st_token *tok)
{
    unsigned char b[8];
    uint64_t v = tok->state.next_handle;
    ssize_t n;
    if (v <= tok->handle_mark)
        return 0;
    for (int i = 0; i < 8; i++)
        b[i] = (unsigned char)(v >> (8 * i));
    while ((n = pwrite(tok->lock_fd, b, sizeof(b), 0)) < 0 && errno == EINTR)
        ;
    if (n != (ssize_t)sizeof(b))
        return -1;
    tok->handle_mark = v;
    return 0;
}

/* The state's handle counter never falls below the mark (a state made
 * afresh, or a file put back from a copy). */
static void take_mark_locked(st_token *tok)
{
    if (tok->state.next_handle < tok->handle_mark)
        tok->state.next_handle = (CK_ULONG)tok->handle_mark;
}

/* ... and the mark follows the counter of every state read. */
static CK_RV follow_mark_locked(st_token *tok)
{
    take_mark_locked(tok);
    return raise_mark_locked(tok) == 0 ? CKR_OK : ST_RV_INTERNAL;
}

CK_RV st_store_begin_locked(st_token *tok)
{
    char path[4200];
    unsigned char *data = NULL;
    size_t len = 0;
    st_state fresh;
    CK_RV rv;
    int r, first = 0;

    if (tok->lock_held)
        return CKR_OK;
    if (tok->lock_fd < 0) {
        if (token_path(tok, "lock", path, sizeof(path)) != 0)
            return ST_RV_INTERNAL;
        tok->lock_fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (tok->lock_fd < 0)
            return ST_RV_INTERNAL;
        first = 1;
    }
    while ((r = flock(tok->lock_fd, LOCK_EX)) != 0 && errno == EINTR)
        ;
    if (r != 0)
        return ST_RV_INTERNAL;
    tok->lock_held = 1;
    /* the first use in this process, and every write, clear away what
     * killed writers left */
    if (first)
        remove_stale_temps_locked(tok);

    if (token_path(tok, "state", path, sizeof(path)) != 0)
        return ST_RV_INTERNAL;
    r = read_file(path, &data, &len);
    if (r < 0)
        return CKR_DEVICE_ERROR;
    if (r > 0) {
        /* A token seen for the first time, or its state deleted: a new
         * token, whose epoch of its own ends the sessions of every process
         * that knew the old state; here they end at once. */
        rv = st_state_fresh(&fresh, tok->conf);
        if (rv != CKR_OK) {
            st_state_clear(&fresh);
            return rv;
        }
        st_close_slot_sessions_locked(tok->slot);
        st_state_clear(&tok->state);
        tok->state = fresh;
        tok->loaded = 1;
        tok->seen = 1;
        tok->login_epoch = tok->state.epoch;
        rv = read_mark_locked(tok);
        if (rv != CKR_OK)
            return rv;
        take_mark_locked(tok);
        return st_store_commit_locked(tok);
    }
    /* The state this process last saw is the newest: the mark, raised
     * when it was read or written, has nothing to add. */
    if (tok->loaded && tok->raw != NULL && tok->raw_len == len &&
        memcmp(tok->raw, data, len) == 0) {
        OPENSSL_clear_free(data, len);
        return CKR_OK;
    }
    memset(&fresh, 0, sizeof(fresh));
    if (st_state_deserialise(data, len, &fresh) != 0) {
        st_state_clear(&fresh);
        OPENSSL_clear_free(data, len);
        return CKR_DEVICE_ERROR;
    }
    st_state_clear(&tok->state);
    tok->state = fresh;
    forget_raw(tok);
    tok->raw = data;
    tok->raw_len = len;
    /* seen, not loaded: a failed write unloads the state, but the sessions
     * and login on it stay and follow the epoch as ever */
    if (!tok->seen)
        tok->login_epoch = tok->state.epoch;
    tok->loaded = 1;
    tok->seen = 1;
    follow_epoch_locked(tok);
    rv = read_mark_locked(tok);
    return rv != CKR_OK ? rv : follow_mark_locked(tok);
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
    st_wbuf b = {NULL, 0, 0, 0};
    int fd, ok;

    if (!tok->lock_held || token_path(tok, "state", path, sizeof(path)) != 0)
        return ST_RV_INTERNAL;
    st_state_serialise(&b, &tok->state);
    if (!b.failed && b.len > MAX_FILE) {
        /* A state the token could never read back: refuse the change
         * (the next call re-reads what the file holds). */
        OPENSSL_clear_free(b.p, b.cap);
        forget_raw(tok);
        tok->loaded = 0;
        return CKR_DEVICE_MEMORY;
    }
    remove_stale_temps_locked(tok);
    st_control_before_write();
    snprintf(tmp, sizeof(tmp), "%s.tmp%ld", path, (long)getpid());
    /* the mark first: a write that fails after it only skips handles */
    ok = !b.failed && st_control_check("storeWrite") == CKR_OK && read_mark_locked(tok) == CKR_OK &&
         raise_mark_locked(tok) == 0;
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
