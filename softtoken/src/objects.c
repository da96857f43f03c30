/*
 * Objects: attribute storage, creation, destruction, attribute access and
 * search.  Token objects live in the token's persistent state, session
 * objects in the module until their session ends; both take their handles
 * from the token's one counter, so handle order is creation order.
 */
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "st_internal.h"

/* Holds the attributes of each object as a growing array of owned copies, found by linear scan.
   Token objects live in tok->state.objects and session objects in the global st_g.session_objects,
   tagged with their owner session's handle. Lookup and search see session objects only through an
   owner on the same slot, and private objects only with a user login. Adding assigns handles from
   tok->state.next_handle and commits the store, rolling everything back on failure. Destroying or
   changing an object commits only for token objects, and a search takes a sorted snapshot of
   matching handles at init. */
st_attr *st_attr_find(const st_object *obj, CK_ATTRIBUTE_TYPE type)
{
    for (size_t i = 0; i < obj->nattrs; i++)
        if (obj->attrs[i].type == type)
            return &obj->attrs[i];
    return NULL;
}

CK_RV st_attr_put(st_object *obj, CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG len)
{
    /* The new value is copied before the array may grow, so a failed allocation leaves the old
       value in place. */
    st_attr *a = st_attr_find(obj, type);
    unsigned char *copy = NULL;
    if (len != 0) {
        if (value == NULL)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        copy = malloc(len);
        if (copy == NULL)
            return CKR_HOST_MEMORY;
        memcpy(copy, value, len);
    }
    /* A new type is appended; an existing one has its old value wiped and replaced. A zero length
       stores a NULL value. */
    if (a == NULL) {
        st_attr *grown = realloc(obj->attrs, (obj->nattrs + 1) * sizeof(*grown));
        if (grown == NULL) {
            free(copy);
            return CKR_HOST_MEMORY;
        }
        obj->attrs = grown;
        a = &obj->attrs[obj->nattrs++];
        a->type = type;
    } else if (a->value != NULL) {
        OPENSSL_clear_free(a->value, a->len);
    }
    a->value = copy;
    a->len = len;
    return CKR_OK;
}

CK_ULONG st_attr_ulong(const st_object *obj, CK_ATTRIBUTE_TYPE type, CK_ULONG dflt)
{
    const st_attr *a = st_attr_find(obj, type);
    CK_ULONG v;
    /* The stored length must be exactly sizeof(CK_ULONG); a 4-byte value on a platform with an
       8-byte CK_ULONG yields dflt. */
    if (a == NULL || a->len != sizeof(CK_ULONG))
        return dflt;
    memcpy(&v, a->value, sizeof(v));
    return v;
}

int st_attr_bool(const st_object *obj, CK_ATTRIBUTE_TYPE type, int dflt)
{
    const st_attr *a = st_attr_find(obj, type);
    if (a == NULL || a->len < 1)
        return dflt;
    /* Only the first byte counts, and any nonzero byte is true. */
    return a->value[0] != 0;
}

void st_object_free(st_object *obj)
{
    for (size_t i = 0; i < obj->nattrs; i++)
        if (obj->attrs[i].value != NULL)
            OPENSSL_clear_free(obj->attrs[i].value, obj->attrs[i].len);
    free(obj->attrs);
    /* After zeroing, a second call finds no attributes. */
    memset(obj, 0, sizeof(*obj));
}

int st_object_visible(const st_object *obj, const st_token *tok)
{
    /* Objects without CKA_PRIVATE count as public. */
    return !st_attr_bool(obj, CKA_PRIVATE, 0) || tok->login == ST_LOGIN_USER;
}

static int session_on_slot(CK_SESSION_HANDLE h, CK_SLOT_ID slot)
{
    /* A handle with no open session, for example a closed owner, matches no slot. */
    for (const st_session *s = st_g.sessions; s != NULL; s = s->next)
        if (s->handle == h)
            return s->slot == slot;
    return 0;
}

CK_RV st_object_lookup_locked(st_session *s, st_token *tok, CK_OBJECT_HANDLE h,
                              st_object **obj)
{
    st_object *found = NULL;
    /* Token objects are searched first. Session objects count only when their owner session is on
       the caller's slot. */
    for (size_t i = 0; found == NULL && i < tok->state.nobjects; i++)
        if (tok->state.objects[i].handle == h)
            found = &tok->state.objects[i];
    for (size_t i = 0; found == NULL && i < st_g.nsession_objects; i++)
        if (st_g.session_objects[i].handle == h &&
            session_on_slot(st_g.session_objects[i].owner, s->slot))
            found = &st_g.session_objects[i];
    /* A hidden object gets the same result as an absent one. */
    if (found == NULL || !st_object_visible(found, tok))
        return CKR_OBJECT_HANDLE_INVALID;
    *obj = found;
    return CKR_OK;
}

CK_RV st_check_writable(const st_session *s, const st_token *tok, int token_obj,
                        int private_obj)
{
    /* Token objects need a read-write session, and private objects need a user login. */
    if (token_obj && !(s->flags & CKF_RW_SESSION))
        return CKR_SESSION_READ_ONLY;
    if (private_obj && tok->login != ST_LOGIN_USER)
        return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

static CK_RV append(st_object **arr, size_t *n, st_object *obj)
{
    st_object *grown = realloc(*arr, (*n + 1) * sizeof(*grown));
    if (grown == NULL)
        return CKR_HOST_MEMORY;
    *arr = grown;
    /* The struct is copied, so the list entry and the caller's object share one attribute array;
       only the list entry may be freed afterwards. */
    grown[(*n)++] = *obj;
    return CKR_OK;
}

/* Adds n new objects in one store write, or none of them: a failure
 * leaves neither the objects nor their handles behind, in memory or in the
 * store.  Takes the objects over (also on failure); h[i] gets the handle of
 * objs[i]. */
CK_RV st_objects_add_locked(st_session *s, st_token *tok, st_object *objs, size_t n,
                            CK_OBJECT_HANDLE *h)
{
    /* Saved for rollback. If next_handle is 10, two objects get handles 10 and 11 and the counter
       becomes 12; on failure it goes back to 10. */
    const CK_OBJECT_HANDLE next = tok->state.next_handle;
    const size_t ntoken = tok->state.nobjects, nsession = st_g.nsession_objects;
    CK_RV rv = CKR_OK;
    size_t added = 0;

    for (; added < n; added++) {
        st_object *obj = &objs[added];
        obj->handle = tok->state.next_handle++;
        /* An object's list follows its CKA_TOKEN, and only session objects record an owner. */
        obj->token = st_attr_bool(obj, CKA_TOKEN, 0);
        obj->owner = obj->token ? CK_INVALID_HANDLE : s->handle;
        if (obj->token)
            rv = append(&tok->state.objects, &tok->state.nobjects, obj);
        else
            rv = append(&st_g.session_objects, &st_g.nsession_objects, obj);
        if (rv != CKR_OK)
            break;
    }
    /* the handle counter is part of the state even for session objects */
    if (rv == CKR_OK)
        rv = st_store_commit_locked(tok);
    if (rv == CKR_OK) {
        for (size_t i = 0; i < n; i++)
            h[i] = objs[i].handle;
        return CKR_OK;
    }
    /* the objects added sit at the ends of their lists; the others are
     * still only the caller's */
    while (tok->state.nobjects > ntoken)
        st_object_free(&tok->state.objects[--tok->state.nobjects]);
    while (st_g.nsession_objects > nsession)
        st_object_free(&st_g.session_objects[--st_g.nsession_objects]);
    for (size_t i = added; i < n; i++)
        st_object_free(&objs[i]);
    tok->state.next_handle = next;
    return rv;
}

CK_RV st_object_add_locked(st_session *s, st_token *tok, st_object *obj,
                           CK_OBJECT_HANDLE *h)
{
    return st_objects_add_locked(s, tok, obj, 1, h);
}

CK_RV st_create_object_locked(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n,
                              CK_OBJECT_HANDLE_PTR out)
{
    st_session *s;
    st_token *tok;
    CK_OBJECT_CLASS cls;
    CK_KEY_TYPE kt;
    st_object obj;
    CK_RV rv = st_session_get_locked(h, &s, &tok);
    if (rv != CKR_OK)
        return rv;
    /* Class and key type come from the template and are checked before anything is allocated. */
    if (out == NULL || (tmpl == NULL && n != 0))
        return CKR_ARGUMENTS_BAD;
    rv = st_template_class(tmpl, n, &cls, &kt);
    if (rv == CKR_OK)
        rv = st_template_check(cls, kt, tmpl, n, 0);
    if (rv != CKR_OK)
        return rv;
    memset(&obj, 0, sizeof(obj));
    rv = st_object_fill(&obj, tmpl, n, 0);
    if (rv != CKR_OK) {
        st_object_free(&obj);
        return rv;
    }
    /* The store call takes the object over, also when it refuses it. */
    return st_object_store_locked(s, tok, &obj, out);
}

CK_RV st_object_store_locked(st_session *s, st_token *tok, st_object *obj,
                             CK_OBJECT_HANDLE *h)
{
    CK_RV rv = st_check_writable(s, tok, st_attr_bool(obj, CKA_TOKEN, 0),
                                 st_attr_bool(obj, CKA_PRIVATE, 0));
    if (rv != CKR_OK) {
        /* Ownership passes in on every path: refused objects are freed here and the rest go to
           st_object_add_locked. */
        st_object_free(obj);
        return rv;
    }
    return st_object_add_locked(s, tok, obj, h);
}

static void remove_at(st_object *arr, size_t *n, size_t i)
{
    st_object_free(&arr[i]);
    /* Later entries move down one place, so pointers into the array past i no longer point at the
       same objects. */
    memmove(&arr[i], &arr[i + 1], (*n - i - 1) * sizeof(*arr));
    (*n)--;
}

/* The session, its token and a visible object of it. */
static CK_RV session_object_locked(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh, st_session **s,
                                   st_token **tok, st_object **obj)
{
    CK_RV rv = st_session_get_locked(h, s, tok);
    return rv != CKR_OK ? rv : st_object_lookup_locked(*s, *tok, oh, obj);
}

CK_RV st_destroy_object_locked(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh)
{
    st_session *s;
    st_token *tok;
    st_object *obj;
    CK_RV rv = session_object_locked(h, oh, &s, &tok, &obj);
    /* Deleting a token object needs a read-write session, but deleting a private object does not
       require a login here. */
    if (rv == CKR_OK)
        rv = st_check_writable(s, tok, obj->token, 0);
    if (rv != CKR_OK)
        return rv;
    /* The list is chosen by obj->token, and the index is the object's offset in that list. */
    if (!obj->token) {
        remove_at(st_g.session_objects, &st_g.nsession_objects,
                  (size_t)(obj - st_g.session_objects));
        /* Session objects are never persisted, so no commit is needed. */
        return CKR_OK;
    }
    remove_at(tok->state.objects, &tok->state.nobjects, (size_t)(obj - tok->state.objects));
    return st_store_commit_locked(tok);
}

CK_RV st_get_attrs_locked(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh, CK_ATTRIBUTE_PTR tmpl,
                          CK_ULONG n)
{
    st_session *s;
    st_token *tok;
    st_object *obj;
    CK_RV rv = session_object_locked(h, oh, &s, &tok, &obj);
    return rv != CKR_OK ? rv : st_object_get_attrs(obj, tmpl, n);
}

CK_RV st_set_attrs_locked(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh, CK_ATTRIBUTE_PTR tmpl,
                          CK_ULONG n)
{
    st_session *s;
    st_token *tok;
    st_object *obj;
    CK_RV rv = session_object_locked(h, oh, &s, &tok, &obj);
    if (rv == CKR_OK)
        rv = st_check_writable(s, tok, obj->token, 0);
    if (rv == CKR_OK)
        rv = st_object_set_attrs(obj, tmpl, n);
    /* Only token objects are persisted; a session object is changed in memory alone. */
    if (rv == CKR_OK && obj->token)
        rv = st_store_commit_locked(tok);
    return rv;
}

static int by_handle(const void *a, const void *b)
{
    CK_OBJECT_HANDLE x = *(const CK_OBJECT_HANDLE *)a, y = *(const CK_OBJECT_HANDLE *)b;
    /* Compares instead of subtracting, so large handles cannot overflow. */
    return x < y ? -1 : x > y;
}

CK_RV st_find_init_locked(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n)
{
    st_session *s;
    st_token *tok;
    st_op *op;
    size_t max, k = 0;
    CK_RV rv = st_session_get_locked(h, &s, &tok);
    if (rv != CKR_OK)
        return rv;
    op = &s->ops[ST_OP_FIND];
    if (op->active)
        return CKR_OPERATION_ACTIVE;
    if (tmpl == NULL && n != 0)
        return CKR_ARGUMENTS_BAD;
    /* Allocated for every object at once, at least one, so a match can never overrun the array. */
    max = tok->state.nobjects + st_g.nsession_objects;
    op->found = malloc((max ? max : 1) * sizeof(*op->found));
    if (op->found == NULL)
        return CKR_HOST_MEMORY;
    for (size_t i = 0; i < tok->state.nobjects; i++) {
        const st_object *o = &tok->state.objects[i];
        if (st_object_visible(o, tok) && st_object_matches(o, tmpl, n))
            op->found[k++] = o->handle;
    }
    for (size_t i = 0; i < st_g.nsession_objects; i++) {
        const st_object *o = &st_g.session_objects[i];
        if (session_on_slot(o->owner, s->slot) && st_object_visible(o, tok) &&
            st_object_matches(o, tmpl, n))
            op->found[k++] = o->handle;
    }
    /* Sorting by handle gives creation order. The results are a snapshot, so objects created
       during the search are not seen, and destroyed ones still appear. */
    qsort(op->found, k, sizeof(*op->found), by_handle);
    op->nfound = k;
    op->pos = 0;
    op->active = 1;
    return CKR_OK;
}

CK_RV st_find_locked(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max,
                     CK_ULONG_PTR count)
{
    st_session *s;
    st_token *tok;
    st_op *op;
    CK_ULONG k = 0;
    CK_RV rv = st_session_get_locked(h, &s, &tok);
    if (rv != CKR_OK)
        return rv;
    if (count == NULL || (out == NULL && max != 0))
        return CKR_ARGUMENTS_BAD;
    op = &s->ops[ST_OP_FIND];
    if (!op->active)
        return CKR_OPERATION_NOT_INITIALIZED;
    /* Hands out up to max handles from where the last call stopped; once all are used, count is 0
       and the call still returns CKR_OK. */
    while (k < max && op->pos < op->nfound)
        out[k++] = op->found[op->pos++];
    *count = k;
    return CKR_OK;
}

CK_RV st_find_final_locked(CK_SESSION_HANDLE h)
{
    st_session *s;
    st_token *tok;
    CK_RV rv = st_session_get_locked(h, &s, &tok);
    if (rv != CKR_OK)
        return rv;
    if (!s->ops[ST_OP_FIND].active)
        return CKR_OPERATION_NOT_INITIALIZED;
    /* The search state is released only here. */
    st_op_end(&s->ops[ST_OP_FIND]);
    return CKR_OK;
}

void st_drop_session_objects_locked(CK_SESSION_HANDLE h)
{
    size_t i = 0;
    while (i < st_g.nsession_objects) {
        /* After a removal the next object has moved into slot i, so i does not advance. */
        if (st_g.session_objects[i].owner == h)
            remove_at(st_g.session_objects, &st_g.nsession_objects, i);
        else
            i++;
    }
    /* An empty list releases its array, so the next append starts from NULL. */
    if (st_g.nsession_objects == 0) {
        free(st_g.session_objects);
        st_g.session_objects = NULL;
    }
}
