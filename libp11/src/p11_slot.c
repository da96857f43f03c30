/* Slot and token records, changed-slot events, token information. */
#include <string.h>

#include <openssl/crypto.h>

#include "libp11-int.h"
#include "p11_session.h"

/* ---- token records -------------------------------------------------- */

/* Frees what a token record holds (caches, texts, private part) and zeroes
 * it; the record itself stays. */
static void clear_token(PKCS11_TOKEN *token)
{
    /* The caches are torn down only while the private part exists, since they hang off it. The
       texts are freed either way. */
    if (token->priv != NULL) {
        pkcs11_destroy_keys(token);
        pkcs11_destroy_certs(token);
        pkcs11_forget_others(token);
    }
    OPENSSL_free(token->label);
    OPENSSL_free(token->manufacturer);
    OPENSSL_free(token->model);
    OPENSSL_free(token->serialNumber);
    OPENSSL_free(token->priv);
    /* Zeroing leaves every pointer NULL, so clearing the same record a second time frees nothing. */
    memset(token, 0, sizeof(*token));
}

/* Accepts NULL. The record's own memory remains the caller's to free. */
void pkcs11_destroy_token(PKCS11_TOKEN *token)
{
    if (token != NULL)
        clear_token(token);
}

/* The private part links back to its slot; pkcs11_move_slot keeps that link current when records
   move. */
static PKCS11_token_private *new_token_private(PKCS11_SLOT *slot)
{
    PKCS11_token_private *tpriv = pkcs11_malloc(sizeof(*tpriv));

    if (tpriv == NULL)
        return NULL;
    tpriv->slot = slot;
    /* -1 marks the key, private-key and certificate caches as not yet read, as distinct from read
       and empty. */
    tpriv->nkeys = -1;
    tpriv->nprkeys = -1;
    tpriv->ncerts = -1;
    return tpriv;
}

/* Reduces a flag test to 0 or 1, so the one-byte fields never hold the raw bit. For example, flags
   0x404 tested against bit 0x400 gives 1. */
#define FLAG(flags, bit) ((unsigned char)(((flags) & (bit)) != 0))

/* The token record's flags from the token information. */
static void read_flags(PKCS11_TOKEN *token, const CK_TOKEN_INFO *info)
{
    token->initialized = FLAG(info->flags, CKF_TOKEN_INITIALIZED);
    token->loginRequired = FLAG(info->flags, CKF_LOGIN_REQUIRED);
    token->protectedAuthPath = FLAG(info->flags, CKF_PROTECTED_AUTHENTICATION_PATH);
    token->userPinInitialized = FLAG(info->flags, CKF_USER_PIN_INITIALIZED);
    token->writeProtected = FLAG(info->flags, CKF_WRITE_PROTECTED);
    token->hasRng = FLAG(info->flags, CKF_RNG);
    token->userPinCountLow = FLAG(info->flags, CKF_USER_PIN_COUNT_LOW);
    token->userPinFinalTry = FLAG(info->flags, CKF_USER_PIN_FINAL_TRY);
    token->userPinLocked = FLAG(info->flags, CKF_USER_PIN_LOCKED);
    token->userPinToBeChanged = FLAG(info->flags, CKF_USER_PIN_TO_BE_CHANGED);
    token->soPinCountLow = FLAG(info->flags, CKF_SO_PIN_COUNT_LOW);
    token->soPinFinalTry = FLAG(info->flags, CKF_SO_PIN_FINAL_TRY);
    token->soPinLocked = FLAG(info->flags, CKF_SO_PIN_LOCKED);
    token->soPinToBeChanged = FLAG(info->flags, CKF_SO_PIN_TO_BE_CHANGED);
}

/* Rebuilds the slot's token record from the token information, reusing the existing record or
   allocating one. It returns 0 with slot->token NULL when no token is present or recognised, 0
   with a filled record on success, and -1 on failure. */
int pkcs11_reset_token(PKCS11_SLOT *slot)
{
    PKCS11_TOKEN *token = slot->token;
    CK_TOKEN_INFO info;
    CK_RV rv;

    if (token != NULL) {
        /* The record is cleared in place, so the pointer in slot->token stays valid. */
        clear_token(token);
    } else {
        token = pkcs11_malloc(sizeof(*token));
        if (token == NULL) {
            PKCS11err(PKCS11_F_PKCS11_CHECK_TOKEN, PKCS11_ERR_NO_MEMORY);
            return -1;
        }
        /* The new record is attached at once, so the slot owns it even if a later step fails. */
        slot->token = token;
    }

    /* An empty private part first, so that a failure below leaves a record
     * whose caches read as unread rather than stale. */
    token->priv = new_token_private(slot);
    if (token->priv == NULL) {
        PKCS11err(PKCS11_F_PKCS11_CHECK_TOKEN, PKCS11_ERR_NO_MEMORY);
        return -1;
    }

    /* The token information is queried by slot id, not through a session. */
    rv = CRYPTOKI_call(slot, C_GetTokenInfo(PRIVSLOT(slot)->id, &info));
    /* A missing or unrecognised token is not an error here: the record is freed and the slot reads
       as empty. */
    if (rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_TOKEN_NOT_RECOGNIZED) {
        clear_token(token);
        OPENSSL_free(token);
        slot->token = NULL;
        return 0;
    }
    /* Any other failure keeps the record, with unread caches and NULL texts. */
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_CHECK_TOKEN, rv);
        return -1;
    }

    /* The info fields are fixed-width and not NUL-terminated, so each is copied using its field
       size. */
    token->label = pkcs11_strdup((const char *)info.label, sizeof(info.label));
    token->manufacturer = pkcs11_strdup((const char *)info.manufacturerID,
                                        sizeof(info.manufacturerID));
    token->model = pkcs11_strdup((const char *)info.model, sizeof(info.model));
    token->serialNumber = pkcs11_strdup((const char *)info.serialNumber,
                                        sizeof(info.serialNumber));
    if (token->label == NULL || token->manufacturer == NULL || token->model == NULL
        || token->serialNumber == NULL) {
        PKCS11err(PKCS11_F_PKCS11_CHECK_TOKEN, PKCS11_ERR_NO_MEMORY);
        return -1;
    }
    /* Flags are set only after all four texts have been copied. */
    read_flags(token, &info);
    return 0;
}

/* Returns 1 when the record's serial number equals the one in the token information, whose
   fixed-width field is padded with spaces. For example, a 16-byte field holding "1234" and 12
   spaces gives len 4 and matches a record serial of "1234". A NULL record or NULL serial gives 0. */
int pkcs11_same_serial(const PKCS11_TOKEN *token, const CK_TOKEN_INFO *info)
{
    size_t len = sizeof(info->serialNumber);

    while (len > 0 && info->serialNumber[len - 1] == ' ')
        len--;
    return token != NULL && token->serialNumber != NULL && strlen(token->serialNumber) == len
           && memcmp(token->serialNumber, info->serialNumber, len) == 0;
}

/* Updates an existing record's label and flags in place, keeping its caches. It returns -1 when
   there is no token, the query fails, a different token is in the slot, or memory runs out. */
int PKCS11_refresh_token(PKCS11_SLOT *slot)
{
    PKCS11_TOKEN *token = slot->token;
    CK_TOKEN_INFO info;
    char *label;
    CK_RV rv;

    if (token == NULL) {
        P11err(PKCS11_F_PKCS11_CHECK_TOKEN, CKR_TOKEN_NOT_PRESENT);
        return -1;
    }
    rv = CRYPTOKI_call(slot, C_GetTokenInfo(PRIVSLOT(slot)->id, &info));
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_CHECK_TOKEN, rv);
        return -1;
    }
    /* Another token in the slot is the enumeration's business. */
    if (!pkcs11_same_serial(token, &info)) {
        P11err(PKCS11_F_PKCS11_CHECK_TOKEN, CKR_TOKEN_NOT_RECOGNIZED);
        return -1;
    }
    /* The new label is copied before the old one is freed, so a failed copy leaves the old label
       in place. */
    label = pkcs11_strdup((const char *)info.label, sizeof(info.label));
    if (label == NULL) {
        PKCS11err(PKCS11_F_PKCS11_CHECK_TOKEN, PKCS11_ERR_NO_MEMORY);
        return -1;
    }
    OPENSSL_free(token->label);
    token->label = label;
    read_flags(token, &info);
    return 0;
}

/* ---- slot records ----------------------------------------------------- */

int pkcs11_init_slot(PKCS11_CTX *ctx, PKCS11_SLOT *slot, CK_SLOT_ID id)
{
    /* Sets up one slot record for id in this order: slot information, private part, texts,
       removable flag, then the token record if a token is present. */
    PKCS11_slot_private *spriv;
    CK_SLOT_INFO info;
    CK_RV rv;

    /* The call goes straight to the module's function list, because the slot has no private part
       yet to route a call through. */
    rv = PRIVCTX(ctx)->method->C_GetSlotInfo(id, &info);
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_ENUM_SLOTS, rv);
        return -1;
    }
    spriv = pkcs11_malloc(sizeof(*spriv));
    if (spriv == NULL) {
        PKCS11err(PKCS11_F_PKCS11_ENUM_SLOTS, PKCS11_ERR_NO_MEMORY);
        return -1;
    }
    spriv->ctx = ctx;
    spriv->id = id;
    /* The private part is attached before the texts are copied, so releasing the slot after a
       failure here still frees it. */
    slot->priv = spriv;
    slot->description = pkcs11_strdup((const char *)info.slotDescription,
                                      sizeof(info.slotDescription));
    slot->manufacturer = pkcs11_strdup((const char *)info.manufacturerID,
                                       sizeof(info.manufacturerID));
    if (slot->description == NULL || slot->manufacturer == NULL) {
        PKCS11err(PKCS11_F_PKCS11_ENUM_SLOTS, PKCS11_ERR_NO_MEMORY);
        return -1;
    }
    slot->removable = FLAG(info.flags, CKF_REMOVABLE_DEVICE);
    /* A failing token read fails the whole slot. When no token is present, no token record is
       made. */
    if ((info.flags & CKF_TOKEN_PRESENT) && pkcs11_reset_token(slot) != 0)
        return -1;
    return 0;
}

/* Frees everything a slot record owns and then zeroes it, so releasing the same record again does
   nothing. NULL is ignored. */
void PKCS11_release_slot(PKCS11_CTX *ctx, PKCS11_SLOT *slot)
{
    (void)ctx;
    if (slot == NULL)
        return;
    if (slot->priv != NULL && slot->token != NULL && PRIVSLOT(slot)->haveSession) {
        PKCS11_slot_private *spriv = PRIVSLOT(slot);
        CK_SLOT_INFO info;

        /* Only a token that is still there has sessions to close, and only
         * a record that opened one closes them: a record that never did
         * (a fresh enumeration's, released while an earlier record of the
         * same slot keeps its session and login) leaves them alone. */
        if (CRYPTOKI_call(slot, C_GetSlotInfo(spriv->id, &info)) == CKR_OK
            && (info.flags & CKF_TOKEN_PRESENT))
            CRYPTOKI_call(slot, C_CloseAllSessions(spriv->id));
    }
    /* The token record and its caches are freed before the private part through which module calls
       are made. */
    if (slot->token != NULL) {
        clear_token(slot->token);
        OPENSSL_free(slot->token);
    }
    /* The session wrapper hangs off the private part, so it is released while priv is still valid. */
    if (slot->priv != NULL)
        zv_ge_p11_session_release(PRIVSLOT(slot)->wrapper);
    OPENSSL_free(slot->priv);
    OPENSSL_free(slot->manufacturer);
    OPENSSL_free(slot->description);
    memset(slot, 0, sizeof(*slot));
}

/* Releases count records of an array returned by the enumeration functions, then frees the array
   itself. slots NULL does nothing. */
void PKCS11_release_all_slots(PKCS11_CTX *ctx, PKCS11_SLOT *slots, unsigned int count)
{
    unsigned int i;

    if (slots == NULL)
        return;
    for (i = 0; i < count; i++)
        PKCS11_release_slot(ctx, &slots[i]);
    OPENSSL_free(slots);
}

/* Fills one record per id; on failure releases what was filled (last
 * first) and frees the array. */
static int fill_slots(PKCS11_CTX *ctx, const CK_SLOT_ID *ids, size_t n,
                      PKCS11_SLOT **out)
{
    PKCS11_SLOT *slots;
    size_t i;

    /* n is at least 1 here, because both callers skip this call when there are no ids. */
    slots = pkcs11_malloc(n * sizeof(*slots));
    if (slots == NULL) {
        PKCS11err(PKCS11_F_PKCS11_ENUM_SLOTS, PKCS11_ERR_NO_MEMORY);
        return -1;
    }
    for (i = 0; i < n; i++) {
        if (pkcs11_init_slot(ctx, &slots[i], ids[i]) != 0) {
            /* j starts at i + 1 so that the record that failed, index i, is released too, followed
               by i - 1 down to 0. For example, a failure at i = 2 releases slots 2, 1 and 0. */
            size_t j = i + 1;

            while (j-- > 0)
                PKCS11_release_slot(ctx, &slots[j]);
            OPENSSL_free(slots);
            return -1;
        }
    }
    *out = slots;
    return 0;
}

/* Lists every slot, with or without a token (CK_FALSE), and builds one record per slot. On success
   *slotsp is the array, or NULL with *countp 0 when the module reports no slots. */
int PKCS11_enumerate_slots(PKCS11_CTX *ctx, PKCS11_SLOT **slotsp, unsigned int *countp)
{
    CK_FUNCTION_LIST_PTR funcs = PRIVCTX(ctx)->method;
    CK_SLOT_ID *ids;
    CK_ULONG n = 0;
    CK_RV rv;

    /* The first call asks only for the count. */
    rv = funcs->C_GetSlotList(CK_FALSE, NULL, &n);
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_ENUM_SLOTS, rv);
        return -1;
    }
    /* At least one entry is allocated, so zero slots never requests a zero-size block. */
    ids = OPENSSL_malloc((n > 0 ? n : 1) * sizeof(*ids));
    if (ids == NULL) {
        PKCS11err(PKCS11_F_PKCS11_ENUM_SLOTS, PKCS11_ERR_NO_MEMORY);
        return -1;
    }
    /* The second call fills in the ids and sets n to the number written. */
    rv = funcs->C_GetSlotList(CK_FALSE, ids, &n);
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_ENUM_SLOTS, rv);
        OPENSSL_free(ids);
        return -1;
    }
    *slotsp = NULL;
    /* With no slots, fill_slots is not called and *slotsp stays NULL. */
    if (n > 0 && fill_slots(ctx, ids, n, slotsp) != 0) {
        OPENSSL_free(ids);
        return -1;
    }
    OPENSSL_free(ids);
    *countp = (unsigned int)n;
    return 0;
}

/* ---- changed-slot events ------------------------------------------------ */

/* Adds a slot id to the context's pending events, keeping them sorted and
 * without repeats. */
static int remember_event(PKCS11_ctx_private *cpriv, CK_SLOT_ID id)
{
    CK_SLOT_ID *grown;
    size_t pos = 0;

    /* Finds the first position whose id is not below the new one. For example, events {2, 5} and
       id 3 give pos 1. */
    while (pos < cpriv->nevents && cpriv->events[pos] < id)
        pos++;
    /* An id that is already pending counts as success with no change, so each slot appears once
       however many events the module reported for it. */
    if (pos < cpriv->nevents && cpriv->events[pos] == id)
        return 0;
    /* Grows the array by one entry. On failure the old array and count are left as they were. */
    grown = OPENSSL_realloc(cpriv->events, (cpriv->nevents + 1) * sizeof(*grown));
    if (grown == NULL)
        return -1;
    /* Shifts the entries from pos up by one before writing the id. In the example, 5 moves to
       index 2, giving {2, 3, 5}. */
    memmove(&grown[pos + 1], &grown[pos], (cpriv->nevents - pos) * sizeof(*grown));
    grown[pos] = id;
    cpriv->events = grown;
    cpriv->nevents++;
    return 0;
}

/* Drops all pending events. It is called once records for them have been handed out. */
void pkcs11_forget_slot_events(PKCS11_CTX *ctx)
{
    PKCS11_ctx_private *cpriv = PRIVCTX(ctx);

    OPENSSL_free(cpriv->events);
    cpriv->events = NULL;
    cpriv->nevents = 0;
}

/* Moves the module's pending slot events into the context. */
static int drain_events(PKCS11_CTX *ctx)
{
    PKCS11_ctx_private *cpriv = PRIVCTX(ctx);
    CK_SLOT_ID id;
    CK_RV rv;

    for (;;) {
        /* CKF_DONT_BLOCK makes the call return CKR_NO_EVENT instead of waiting, so the loop ends
           once the module has nothing more queued. */
        rv = cpriv->method->C_WaitForSlotEvent(CKF_DONT_BLOCK, &id, NULL);
        if (rv == CKR_NO_EVENT)
            return 0;
        if (rv != CKR_OK) {
            P11err(PKCS11_F_PKCS11_WAIT_FOR_SLOT_EVENT, rv);
            return -1;
        }
        /* Events remembered before a failure stay pending in the context. */
        if (remember_event(cpriv, id) != 0) {
            PKCS11err(PKCS11_F_PKCS11_WAIT_FOR_SLOT_EVENT, PKCS11_ERR_NO_MEMORY);
            return -1;
        }
    }
}

/* Returns 1 when the slot's id is among the pending events, 0 when it is not, and -1 when draining
   fails. It only looks: the event stays pending for PKCS11_enumerate_changed_slots. */
int pkcs11_slot_changed(PKCS11_SLOT *slot)
{
    PKCS11_ctx_private *cpriv = PRIVCTX(SLOT2CTX(slot));
    size_t i;

    if (drain_events(SLOT2CTX(slot)) != 0)
        return -1;
    for (i = 0; i < cpriv->nevents; i++)
        if (cpriv->events[i] == PRIVSLOT(slot)->id)
            return 1;
    return 0;
}

/*
 * Events drained from the module are kept in the context until records for
 * them have been handed out, so that neither a failing drain nor a failing
 * record fill loses one: the next call reports them again.
 */
int PKCS11_enumerate_changed_slots(PKCS11_CTX *ctx, PKCS11_SLOT **slotsp,
                                   unsigned int *countp)
{
    PKCS11_ctx_private *cpriv = PRIVCTX(ctx);

    if (drain_events(ctx) != 0)
        return -1;

    *slotsp = NULL;
    *countp = 0;
    /* With no pending events the call succeeds with a NULL array and a count of 0. */
    if (cpriv->nevents == 0)
        return 0;
    /* The ids are already sorted and unique, so each changed slot gets one record, in ascending id
       order. */
    if (fill_slots(ctx, cpriv->events, cpriv->nevents, slotsp) != 0)
        return -1;
    *countp = (unsigned int)cpriv->nevents;
    /* Events are forgotten only after their records exist. */
    pkcs11_forget_slot_events(ctx);
    return 0;
}

/* ---- moving records ---------------------------------------------------- */

void pkcs11_move_slot(PKCS11_SLOT *dst, PKCS11_SLOT *src)
{
    *dst = *src;
    /* The token's private part points back at its slot record, so after the bitwise copy it must
       be redirected to dst. */
    if (dst->token != NULL && dst->token->priv != NULL)
        PRIVTOKEN(dst->token)->slot = dst;
    /* Zeroing the source leaves it owning nothing, so releasing it later frees nothing that dst
       now holds. */
    memset(src, 0, sizeof(*src));
}

void PKCS11_swap_slots(PKCS11_SLOT *a, PKCS11_SLOT *b)
{
    PKCS11_SLOT tmp;

    /* Swapping a record with itself would zero it on the first move, so the function returns at
       once. */
    if (a == b)
        return;
    /* Three moves through tmp, each of which points the token's back-pointer at the record it
       lands in. */
    pkcs11_move_slot(&tmp, a);
    pkcs11_move_slot(a, b);
    pkcs11_move_slot(b, &tmp);
}

/* Requires a slot whose private part is set, as records filled by the enumeration functions are. */
unsigned long PKCS11_get_slotid_from_slot(PKCS11_SLOT *slot)
{
    return (unsigned long)PRIVSLOT(slot)->id;
}

/* Takes the first slot that has a token, and replaces it only with a later slot whose initialized,
   userPinInitialized and loginRequired flags are each greater. As the flags are 0 or 1, that
   happens only when the current pick has all three at 0 and the later one has all three at 1.
   Returns NULL when no slot has a token. */
PKCS11_SLOT *PKCS11_find_token(PKCS11_CTX *ctx, PKCS11_SLOT *slots, unsigned int count)
{
    PKCS11_SLOT *best = NULL;
    unsigned int i;

    (void)ctx;
    if (slots == NULL)
        return NULL;
    for (i = 0; i < count; i++) {
        PKCS11_TOKEN *tok = slots[i].token;

        if (tok == NULL)
            continue;
        if (best == NULL
            || (tok->initialized > best->token->initialized
                && tok->userPinInitialized > best->token->userPinInitialized
                && tok->loginRequired > best->token->loginRequired))
            best = &slots[i];
    }
    return best;
}

/* ---- token information ---------------------------------------------- */

int PKCS11_get_token_info(PKCS11_SLOT *slot, PKCS11_TOKEN_INFO *out)
{
    pkcs11_ext_token_info ext;
    CK_TOKEN_INFO info;
    CK_RV rv;

    if (slot == NULL || out == NULL) {
        PKCS11err(PKCS11_F_PKCS11_GET_TOKEN_INFO, CKR_ARGUMENTS_BAD);
        return -1;
    }
    /* The record is zeroed so that words the module leaves unset read as 0. */
    memset(&ext, 0, sizeof(ext));
    /* Word 0 carries the record's size, 156, which the vendor's extended call reads. */
    ext.word[ZV_EXT_INFO_SIZE] = ZV_EXT_TOKEN_INFO_SIZE;
    /* The vendor call runs first. The standard information is fetched only if that call succeeded,
       and either failure is reported under the same code. */
    rv = SLOT2EXT(slot)->getTokenInfoExt(PRIVSLOT(slot)->id, &ext);
    if (rv == CKR_OK)
        rv = CRYPTOKI_call(slot, C_GetTokenInfo(PRIVSLOT(slot)->id, &info));
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_GET_TOKEN_INFO, rv);
        return -1;
    }
    /* The type, flags, retries left and vendor word come from the extended record; the hardware
       major version comes from the standard information. */
    out->type = ext.word[ZV_EXT_INFO_TYPE];
    out->flags = ext.word[ZV_EXT_INFO_FLAGS];
    out->retriesLeft = ext.word[ZV_EXT_INFO_RETRIES_LEFT];
    out->hardwareMajor = info.hardwareVersion.major;
    out->extWord3 = ext.word[ZV_EXT_INFO_WORD3];
    return 0;
}

/* Maps an RSA modulus size in bits to one bit of the key-algorithm mask: the i-th table size gives
   0x100 << i. For example, 512 gives 0x100, 1024 gives 0x400 and 2048 gives 0x4000; any other size
   gives 0. */
unsigned long get_KeyAlgorithm_from_RSA_modulus(unsigned long bits)
{
    static const unsigned long sizes[] = {512, 768, 1024, 1280, 1536, 1792, 2048};
    size_t i;

    for (i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++)
        if (sizes[i] == bits)
            return 0x100UL << i;
    return 0;
}

/* Selects which of the three masks in the supported-mechanisms record a table entry sets. */
enum mech_mask { MASK_CIPHERS, MASK_HASHES, MASK_KEYS };

/* Each known mechanism with the mask and bit it sets. Mechanisms not in this table are ignored by
   the scan below. */
static const struct {
    CK_MECHANISM_TYPE mech;
    enum mech_mask mask;
    unsigned long bit;
} gMechanismBits[] = {
    {CKM_RSA_PKCS, MASK_KEYS, 8},
    {CKM_MD5, MASK_HASHES, 8},
    {CKM_SHA_1, MASK_HASHES, 16},
    {CKM_SHA256, MASK_HASHES, 32},
    {CKM_SHA512, MASK_HASHES, 64},
    {CKM_GOSTR3410, MASK_KEYS, 1},
    {CKM_GOSTR3411, MASK_HASHES, 1},
    {CKM_GOST28147, MASK_CIPHERS, 0x20},
    {CKM_ZV_GOSTR3410_512, MASK_KEYS, 4},
    {CKM_ZV_GOSTR3410_2012_RESERVED, MASK_KEYS, 2},
    {CKM_ZV_GOSTR3411_2012_256, MASK_HASHES, 2},
    {CKM_ZV_GOSTR3411_2012_512, MASK_HASHES, 4},
};

/* Sets bit in the software mask chosen by mask, and also in the matching hardware mask when the
   module flags the mechanism CKF_HW. For RSA PKCS that can sign, it also adds one bit per modulus
   size, from the reported minimum upwards in steps of 256. */
static void add_mechanism(PKCS11_TOKEN_SUPPORTED_MECHANISMS *m, CK_MECHANISM_TYPE mech,
                          const CK_MECHANISM_INFO *info, enum mech_mask mask,
                          unsigned long bit)
{
    unsigned long *soft = mask == MASK_CIPHERS ? &m->ciphers
                        : mask == MASK_HASHES ? &m->hashes : &m->keyAlgorithms;
    unsigned long *hard = mask == MASK_CIPHERS ? &m->hardwareCiphers
                        : mask == MASK_HASHES ? &m->hardwareHashes
                        : &m->hardwareKeyAlgorithms;
    int hw = (info->flags & CKF_HW) != 0;
    unsigned long size;

    *soft |= bit;
    if (hw)
        *hard |= bit;
    /* Only RSA PKCS with signing adds size bits; every other mechanism is done once its own bit is
       set. */
    if (mech != CKM_RSA_PKCS || !(info->flags & CKF_SIGN))
        return;
    /* Sizes above 2048 add nothing; stopping there also keeps the loop
     * finite for a module that reports a huge maximum. */
    for (size = info->ulMinKeySize; size <= info->ulMaxKeySize && size <= 2048;
         size += 256) {
        /* Sizes off the 512..2048 grid map to 0 and add nothing. For example, min 1024 and max
           4096 give 1024, 1280, 1536, 1792 and 2048, adding bits 0x400 to 0x4000, while min 1000
           walks 1000, 1256 and so on and adds none. */
        unsigned long sizeBit = get_KeyAlgorithm_from_RSA_modulus(size);

        m->keyAlgorithms |= sizeBit;
        if (hw)
            m->hardwareKeyAlgorithms |= sizeBit;
    }
}

/* ORs bits into *m for each listed mechanism found in the table. Bits already set in *m are never
   cleared. */
int PKCS11_get_token_supported_mechanisms(PKCS11_SLOT *slot,
                                          PKCS11_TOKEN_SUPPORTED_MECHANISMS *m)
{
    CK_SLOT_ID id = PRIVSLOT(slot)->id;
    CK_MECHANISM_TYPE *list;
    CK_ULONG n = 0, i;
    size_t k;
    CK_RV rv;

    /* As with the slot list, the first call returns the count and the second the list. */
    rv = CRYPTOKI_call(slot, C_GetMechanismList(id, NULL, &n));
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_GET_MECHANISMS, rv);
        return -1;
    }
    /* At least one entry is allocated, so an empty list never requests a zero-size block. */
    list = OPENSSL_malloc((n > 0 ? n : 1) * sizeof(*list));
    if (list == NULL) {
        PKCS11err(PKCS11_F_PKCS11_GET_MECHANISMS, PKCS11_ERR_NO_MEMORY);
        return -1;
    }
    rv = CRYPTOKI_call(slot, C_GetMechanismList(id, list, &n));
    /* The scan stops at the first failure, including a failure of the second list call, so rv at
       the end holds the error to report. */
    for (i = 0; rv == CKR_OK && i < n; i++) {
        for (k = 0; k < sizeof(gMechanismBits) / sizeof(gMechanismBits[0]); k++) {
            CK_MECHANISM_INFO info;

            if (gMechanismBits[k].mech != list[i])
                continue;
            /* Information is requested only for mechanisms the table knows. */
            rv = CRYPTOKI_call(slot, C_GetMechanismInfo(id, list[i], &info));
            /* This break leaves only the inner loop; the outer loop's test on rv then ends the
               scan. */
            if (rv != CKR_OK)
                break;
            add_mechanism(m, list[i], &info, gMechanismBits[k].mask,
                          gMechanismBits[k].bit);
            break;
        }
    }
    /* The list is freed before the result is reported, on both the success and failure paths. */
    OPENSSL_free(list);
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_GET_MECHANISMS, rv);
        return -1;
    }
    return 0;
}
