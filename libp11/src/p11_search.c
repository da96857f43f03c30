/*
 * Searches of the token: the one road by which the key and certificate
 * caches are read and brought up to date, and by which a write asks the
 * token whether a copy made before its own is there.
 */
#include <limits.h>

#include <openssl/err.h>

#include "libp11-int.h"

/* Handles asked of the module per C_FindObjects call. */
#define SEARCH_BATCH 32

int pkcs11_search(PKCS11_TOKEN *token, int function, CK_ATTRIBUTE *templ, CK_ULONG n,
                  pkcs11_visit_fn visit, void *arg)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(token);
    CK_SESSION_HANDLE session;
    int res = 0;
    CK_RV rv;

    if (pkcs11_session_on_demand(slot) != 0)
        return -1;
    session = PRIVSLOT(slot)->session;
    rv = CRYPTOKI_call(slot, C_FindObjectsInit(session, templ, n));
    if (rv != CKR_OK) {
        P11err(function, rv);
        return -1;
    }
    for (;;) {
        CK_OBJECT_HANDLE objects[SEARCH_BATCH];
        CK_ULONG found = 0, i;

        rv = CRYPTOKI_call(slot, C_FindObjects(session, objects, SEARCH_BATCH, &found));
        if (rv != CKR_OK) {
            P11err(function, rv);
            res = -1;
            break;
        }
        /* A module that claims more than it was given room for is not
         * believed beyond the room. */
        if (found > SEARCH_BATCH)
            found = SEARCH_BATCH;
        for (i = 0; i < found && res == 0; i++)
            if (visit(token, objects[i], arg) != 0)
                res = -1;
        if (found == 0 || res != 0)
            break;
    }
    CRYPTOKI_call(slot, C_FindObjectsFinal(session));
    return res;
}

/*
 * What a failed read of one object found by a search means for the read of
 * a cache or its refresh.  Other applications write the token while this one
 * reads it, and a module may fail a read now and then; neither may cost the
 * listing of everything else, nor keep an object out of it for the rest of
 * the session.  So the failure of one object's read is that object's, for
 * now, when the module answers:
 *
 *   CKR_OBJECT_HANDLE_INVALID    another application deleted it since the
 *                                search: it is not there, as for a search a
 *                                moment later;
 *   CKR_DEVICE_ERROR,            the read failed just then;
 *   CKR_FUNCTION_FAILED
 *   CKR_BUFFER_TOO_SMALL,        the value changed between its reads (an
 *   CKR_ATTRIBUTE_TYPE_INVALID,  application wrote it meanwhile);
 *   CKR_ATTRIBUTE_SENSITIVE
 *
 * Such an object is left out without a word and read again by the next
 * refresh.  Every other failure fails the whole read, with its one entry: a
 * session or token that is gone (CKR_SESSION_HANDLE_INVALID,
 * CKR_SESSION_CLOSED, CKR_TOKEN_NOT_PRESENT, CKR_DEVICE_REMOVED), a module
 * not initialized, memory short in the module, on the token or here
 * (CKR_HOST_MEMORY, CKR_DEVICE_MEMORY), CKR_GENERAL_ERROR, and any code not
 * named above: a caller must not take a lost session for a token with fewer
 * objects.  An object the library cannot use (a key type it does not know, a
 * value it cannot decode) is no failure: the add functions set it aside.
 */
int pkcs11_failed_for_now(void)
{
    unsigned long e = ERR_peek_last_error();

    if (ERR_GET_LIB(e) == get_libp11_lib_error_code()) {
        switch (ERR_GET_REASON(e)) {
        case CKR_OBJECT_HANDLE_INVALID:
        case CKR_DEVICE_ERROR:
        case CKR_FUNCTION_FAILED:
        case CKR_BUFFER_TOO_SMALL:
        case CKR_ATTRIBUTE_TYPE_INVALID:
        case CKR_ATTRIBUTE_SENSITIVE:
            ERR_pop_to_mark();
            return 1;
        default:
            break;
        }
    }
    ERR_clear_last_mark();
    return 0;
}

int pkcs11_end_fresh_read(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, int added)
{
    if (added >= 0) {
        ERR_clear_last_mark();
        return 0;
    }
    if (!pkcs11_failed_for_now())
        return -1;
    /* A refresh that ran while this cache was unread set its objects aside
     * as others: this one must be read again. */
    pkcs11_forget_other(token, object);
    return 0;
}

/*
 * The token's order of creation is read from object handles.  This module
 * hands handles out in increasing order and keeps each for its object's
 * life, the same in every application.  PKCS#11 would let a module number
 * objects per application, but nothing else an object carries tells which
 * of two copies was made first, and only that tells a writer whether it must
 * take its own copy back: the writer of the first copy may have found it
 * alone and answered already, and a rule by value (a public key, an id)
 * could then keep the later copy beside it.
 */
typedef struct earlier_count {
    CK_OBJECT_HANDLE mine;
    int earlier;
} earlier_count;

static int count_earlier(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, void *arg)
{
    earlier_count *count = arg;

    (void)token;
    if (object < count->mine && count->earlier < INT_MAX)
        count->earlier++;
    return 0;
}

int pkcs11_count_earlier(PKCS11_TOKEN *token, int function, CK_ATTRIBUTE *templ, CK_ULONG n,
                         CK_OBJECT_HANDLE mine)
{
    earlier_count count = {mine, 0};

    if (pkcs11_search(token, function, templ, n, count_earlier, &count) != 0)
        return -1;
    return count.earlier;
}
