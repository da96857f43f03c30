/*
 * Bringing the token's key and certificate caches up to what the token
 * holds now.  Other applications (a browser in another process, pkcs11-tool)
 * make and delete objects without this process knowing: a cache read once
 * would go on listing what they deleted, miss what they made, and hand out
 * objects that are no longer there.  One search of all the token's objects
 * tells which cached objects are gone and which objects are new; the gone
 * ones leave their caches, only the new ones are read.
 *
 * An object is known by its handle: a module may not give a deleted
 * object's handle to a new one while the application lives (this module
 * never reuses one).  Attribute values another application changes on an
 * object that stays (a label) are not seen here; they are read from the
 * token where they are answered.
 *
 * A new object whose read fails for the moment (pkcs11_failed_for_now) is
 * neither listed nor remembered: the next refresh reads it again.  One the
 * library cannot use is remembered with the objects of neither cache.
 */
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "libp11-int.h"

typedef struct handle_list {
    CK_OBJECT_HANDLE *items;
    size_t n;
    size_t room;
} handle_list;

static int push_handle(handle_list *list, CK_OBJECT_HANDLE handle)
{
    if (list->n == list->room) {
        size_t room = list->room != 0 ? list->room * 2 : 16;
        CK_OBJECT_HANDLE *grown;

        if (room > ((size_t)-1) / sizeof(*grown))
            goto nomem;
        grown = OPENSSL_realloc(list->items, room * sizeof(*grown));
        if (grown == NULL)
            goto nomem;
        list->items = grown;
        list->room = room;
    }
    list->items[list->n++] = handle;
    return 0;

nomem:
    PKCS11err(PKCS11_F_PKCS11_ENUM_KEYS, PKCS11_ERR_NO_MEMORY);
    return -1;
}

static int collect_handle(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, void *arg)
{
    (void)token;
    return push_handle(arg, object);
}

static int compare_handles(const void *a, const void *b)
{
    CK_OBJECT_HANDLE x = *(const CK_OBJECT_HANDLE *)a, y = *(const CK_OBJECT_HANDLE *)b;

    return x < y ? -1 : x > y;
}

static void sort_handles(handle_list *list)
{
    if (list->n > 1)
        qsort(list->items, list->n, sizeof(*list->items), compare_handles);
}

static int among(const CK_OBJECT_HANDLE *sorted, size_t n, CK_OBJECT_HANDLE handle)
{
    return n > 0 && bsearch(&handle, sorted, n, sizeof(handle), compare_handles) != NULL;
}

static int holds(const handle_list *sorted, CK_OBJECT_HANDLE handle)
{
    return among(sorted->items, sorted->n, handle);
}

/* Where the module showed each object, sorted by handle. */
typedef struct placed_handle {
    CK_OBJECT_HANDLE handle;
    size_t place;
} placed_handle;

typedef struct places {
    placed_handle *items;
    size_t n;
} places;

static int compare_placed(const void *a, const void *b)
{
    return compare_handles(&((const placed_handle *)a)->handle,
                           &((const placed_handle *)b)->handle);
}

static int place_shown(const handle_list *shown, places *placed)
{
    size_t i;

    placed->n = 0;
    placed->items = NULL;
    if (shown->n == 0)
        return 0;
    if (shown->n > ((size_t)-1) / sizeof(*placed->items)
        || (placed->items = OPENSSL_malloc(shown->n * sizeof(*placed->items))) == NULL) {
        PKCS11err(PKCS11_F_PKCS11_ENUM_KEYS, PKCS11_ERR_NO_MEMORY);
        return -1;
    }
    for (i = 0; i < shown->n; i++) {
        placed->items[i].handle = shown->items[i];
        placed->items[i].place = i;
    }
    placed->n = shown->n;
    qsort(placed->items, placed->n, sizeof(*placed->items), compare_placed);
    return 0;
}

/* An object's place in the module's order; NULL when it was not shown. */
static const placed_handle *place_of(const places *placed, CK_OBJECT_HANDLE handle)
{
    placed_handle key = {handle, 0};

    if (placed->n == 0)
        return NULL;
    return bsearch(&key, placed->items, placed->n, sizeof(key), compare_placed);
}

void pkcs11_forget_others(PKCS11_TOKEN *token)
{
    PKCS11_token_private *tpriv = PRIVTOKEN(token);

    OPENSSL_free(tpriv->others);
    tpriv->others = NULL;
    tpriv->nothers = 0;
}

void pkcs11_forget_other(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object)
{
    PKCS11_token_private *tpriv = PRIVTOKEN(token);
    CK_OBJECT_HANDLE *found;
    size_t rest;

    if (tpriv->nothers == 0)
        return;
    found = bsearch(&object, tpriv->others, tpriv->nothers, sizeof(object), compare_handles);
    if (found == NULL)
        return;
    rest = tpriv->nothers - (size_t)(found - tpriv->others) - 1;
    memmove(found, found + 1, rest * sizeof(*found));
    tpriv->nothers--;
}

/* Takes the records of objects the token no longer shows out of both
 * caches. */
static void remove_gone(PKCS11_TOKEN *token, const places *shown)
{
    PKCS11_token_private *tpriv = PRIVTOKEN(token);
    int i;

    for (i = tpriv->nkeys - 1; i >= 0; i--)
        if (place_of(shown, PRIVKEY(&tpriv->keys[i])->object) == NULL)
            pkcs11_remove_key(token, i);
    for (i = tpriv->ncerts - 1; i >= 0; i--)
        if (place_of(shown, PRIVCERT(&tpriv->certs[i])->object) == NULL)
            pkcs11_remove_cert(token, i);
}

/* The handles of every object the token library already knows of, sorted. */
static int known_handles(PKCS11_TOKEN *token, handle_list *known)
{
    PKCS11_token_private *tpriv = PRIVTOKEN(token);
    size_t i;
    int k;

    for (k = 0; k < tpriv->nkeys; k++)
        if (push_handle(known, PRIVKEY(&tpriv->keys[k])->object) != 0)
            return -1;
    for (k = 0; k < tpriv->ncerts; k++)
        if (push_handle(known, PRIVCERT(&tpriv->certs[k])->object) != 0)
            return -1;
    for (i = 0; i < tpriv->nothers; i++)
        if (push_handle(known, tpriv->others[i]) != 0)
            return -1;
    sort_handles(known);
    return 0;
}

/* What became of a new object. */
enum { NEW_UNREAD = -2, NEW_FAILED = -1, NEW_OTHER = 0, NEW_CACHED = 1 };

/* Reads a new object into the cache it belongs to: NEW_CACHED, NEW_OTHER
 * (it belongs to neither cache, to one not read yet, or the library cannot
 * use it), NEW_UNREAD (its read failed for now, pkcs11_failed_for_now:
 * nothing queued, and the next refresh asks again) or NEW_FAILED (one entry
 * queued). */
static int read_new(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object)
{
    PKCS11_token_private *tpriv = PRIVTOKEN(token);
    CK_OBJECT_CLASS cls;
    CK_CERTIFICATE_TYPE type = CK_UNAVAILABLE_INFORMATION;
    size_t size = sizeof(type);
    int res = 0;

    ERR_set_mark();
    if (pkcs11_getattr(token, object, CKA_CLASS, &cls, sizeof(cls)) != 0)
        res = -1;
    else if ((cls == CKO_PRIVATE_KEY || cls == CKO_PUBLIC_KEY) && tpriv->nkeys >= 0) {
        res = pkcs11_add_key(token, object, cls);
        if (res > 0 && cls == CKO_PRIVATE_KEY)
            tpriv->nprkeys++;
    } else if (cls == CKO_CERTIFICATE && tpriv->ncerts >= 0) {
        res = pkcs11_getattr_if_present(token, object, CKA_CERTIFICATE_TYPE, &type, &size);
        if (res > 0 && type == CKC_X_509)
            res = pkcs11_add_cert(token, object);
        else if (res > 0)
            res = 0;
    }
    if (res >= 0) {
        ERR_clear_last_mark();
        return res > 0 ? NEW_CACHED : NEW_OTHER;
    }
    return pkcs11_failed_for_now() ? NEW_UNREAD : NEW_FAILED;
}

/* Sorts records of `size` bytes by rank, the ranks going along; the records
 * are nearly in order already. */
static void sort_by_rank(void *records, size_t size, size_t *ranks, size_t n, void *spare)
{
    unsigned char *base = records;
    size_t i, j;

    for (i = 1; i < n; i++) {
        size_t rank = ranks[i];

        memcpy(spare, base + i * size, size);
        for (j = i; j > 0 && ranks[j - 1] > rank; j--) {
            ranks[j] = ranks[j - 1];
            memcpy(base + j * size, base + (j - 1) * size, size);
        }
        ranks[j] = rank;
        memcpy(base + j * size, spare, size);
    }
}

/*
 * Puts the records in the order a fresh read gives: private keys from the
 * last the module shows to the first, then public keys and certificates as
 * the module shows them.  New objects are mostly the token's newest, and
 * each goes where a fresh read puts it as it is added; an older object read
 * late (its read had failed for the moment) is moved to its place here.
 * Every record's object is shown: the gone ones were taken out first.
 */
static int order_as_fresh_read(PKCS11_TOKEN *token, const places *shown)
{
    PKCS11_token_private *tpriv = PRIVTOKEN(token);
    size_t nkeys = tpriv->nkeys > 0 ? (size_t)tpriv->nkeys : 0;
    size_t ncerts = tpriv->ncerts > 0 ? (size_t)tpriv->ncerts : 0;
    size_t n = nkeys > ncerts ? nkeys : ncerts, i;
    size_t *ranks;
    PKCS11_KEY spareKey;
    PKCS11_CERT spareCert;

    if (n == 0)
        return 0;
    if (n > ((size_t)-1) / sizeof(*ranks) || (ranks = OPENSSL_malloc(n * sizeof(*ranks))) == NULL) {
        PKCS11err(PKCS11_F_PKCS11_ENUM_KEYS, PKCS11_ERR_NO_MEMORY);
        return -1;
    }
    for (i = 0; i < nkeys; i++) {
        const placed_handle *at = place_of(shown, PRIVKEY(&tpriv->keys[i])->object);
        size_t place = at != NULL ? at->place : 0;

        ranks[i] = tpriv->keys[i].isPrivate ? shown->n - 1 - place : shown->n + place;
    }
    sort_by_rank(tpriv->keys, sizeof(spareKey), ranks, nkeys, &spareKey);
    for (i = 0; i < ncerts; i++) {
        const placed_handle *at = place_of(shown, PRIVCERT(&tpriv->certs[i])->object);

        ranks[i] = at != NULL ? at->place : 0;
    }
    sort_by_rank(tpriv->certs, sizeof(spareCert), ranks, ncerts, &spareCert);
    OPENSSL_free(ranks);
    return 0;
}

int PKCS11_refresh_caches(PKCS11_TOKEN *token)
{
    PKCS11_token_private *tpriv = PRIVTOKEN(token);
    handle_list shown = {NULL, 0, 0}, known = {NULL, 0, 0}, others = {NULL, 0, 0};
    places placed = {NULL, 0};
    size_t i;
    int res = -1, added = 0;

    if (tpriv->nkeys < 0 && tpriv->ncerts < 0)
        return 0;
    if (pkcs11_search(token, PKCS11_F_PKCS11_ENUM_KEYS, NULL, 0, collect_handle, &shown) != 0)
        goto fail;
    /* The module's order is kept for reading the new objects in, so that
     * the caches list them as a fresh read would. */
    if (place_shown(&shown, &placed) != 0)
        goto fail;

    remove_gone(token, &placed);
    if (known_handles(token, &known) != 0)
        goto fail;
    for (i = 0; i < shown.n; i++) {
        CK_OBJECT_HANDLE object = shown.items[i];
        int fate = NEW_OTHER;

        /* Others the token still shows stay others; new objects are read. */
        if (holds(&known, object)) {
            if (!among(tpriv->others, tpriv->nothers, object))
                continue;
        } else if ((fate = read_new(token, object)) == NEW_FAILED) {
            goto fail;
        } else if (fate == NEW_CACHED) {
            added = 1;
        }
        if (fate == NEW_OTHER && push_handle(&others, object) != 0)
            goto fail;
    }
    if (added && order_as_fresh_read(token, &placed) != 0)
        goto fail;
    sort_handles(&others);
    OPENSSL_free(tpriv->others);
    tpriv->others = others.items;
    tpriv->nothers = others.n;
    others.items = NULL;
    res = 0;
    goto end;

fail:
    pkcs11_destroy_keys(token);
    pkcs11_destroy_certs(token);
    pkcs11_forget_others(token);
end:
    OPENSSL_free(shown.items);
    OPENSSL_free(placed.items);
    OPENSSL_free(known.items);
    OPENSSL_free(others.items);
    return res;
}
