/*
 * Searches of the token: the one road by which the key and certificate
 * caches are read, and by which a write that must not clash with what
 * another process did since the caches were read asks the token itself.
 */
#include <limits.h>

#include "libp11-int.h"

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
        CK_OBJECT_HANDLE object;
        CK_ULONG found = 0;

        rv = CRYPTOKI_call(slot, C_FindObjects(session, &object, 1, &found));
        if (rv != CKR_OK) {
            P11err(function, rv);
            res = -1;
            break;
        }
        if (found == 0)
            break;
        if (visit(token, object, arg) != 0) {
            res = -1;
            break;
        }
    }
    CRYPTOKI_call(slot, C_FindObjectsFinal(session));
    return res;
}

typedef struct object_count {
    CK_OBJECT_HANDLE own;
    int ownFound;
    int others;
} object_count;

static int count_object(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, void *arg)
{
    object_count *count = arg;

    (void)token;
    if (count->own != CK_INVALID_HANDLE && object == count->own)
        count->ownFound = 1;
    else if (count->others < INT_MAX)
        count->others++;
    return 0;
}

int pkcs11_count_objects(PKCS11_TOKEN *token, int function, CK_ATTRIBUTE *templ,
                         CK_ULONG n, CK_OBJECT_HANDLE own, int *ownFound)
{
    object_count count = {own, 0, 0};

    if (pkcs11_search(token, function, templ, n, count_object, &count) != 0)
        return -1;
    if (ownFound != NULL)
        *ownFound = count.ownFound;
    return count.others;
}
