/*
 * Searches of the token: the one road by which the key and certificate
 * caches are read and brought up to date, and by which a write asks the
 * token whether a copy made before its own is there.
 */
#include <limits.h>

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
