/* Reading token object attributes and building attribute templates. */
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "libp11-int.h"
#include "p11_session.h"

/* Longest text attribute kept (label, subject). */
#define TEXT_ATTR_MAX 256
/* Longest big-number attribute read. */
#define BN_ATTR_MAX 1024

/* Reads one attribute of an object into the caller's buffer. *size goes in as the buffer's
   capacity and comes out as the length the module reported. With value NULL only the length is
   asked and the overflow check is skipped. Returns 0, or -1 with exactly one library error queued. */
static int getattr_int(CK_FUNCTION_LIST_PTR funcs, CK_SESSION_HANDLE session,
                       CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                       void *value, size_t *size)
{
    CK_ATTRIBUTE templ;
    CK_RV rv;

    templ.type = type;
    templ.pValue = value;
    /* ulValueLen carries the capacity in and the actual length out, as C_GetAttributeValue defines
       it. */
    templ.ulValueLen = (CK_ULONG)*size;
    rv = funcs->C_GetAttributeValue(session, object, &templ, 1);
    if (rv != CKR_OK) {
        P11err(PKCS11_F_PKCS11_GETATTR, rv);
        return -1;
    }
    /* CK_UNAVAILABLE_INFORMATION comes back with CKR_OK from some modules. */
    if (templ.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        P11err(PKCS11_F_PKCS11_GETATTR, CKR_ATTRIBUTE_TYPE_INVALID);
        return -1;
    }
    /* A module that claims more than the buffer held is not believed. */
    if (value != NULL && templ.ulValueLen > (CK_ULONG)*size) {
        P11err(PKCS11_F_PKCS11_GETATTR, CKR_BUFFER_TOO_SMALL);
        return -1;
    }
    *size = (size_t)templ.ulValueLen;
    return 0;
}

/* Reads through the session currently held by the token's slot. */
int pkcs11_getattr_var(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object,
                       CK_ATTRIBUTE_TYPE type, void *value, size_t *size)
{
    PKCS11_SLOT *slot = TOKEN2SLOT(token);

    return getattr_int(SLOT2FUNCS(slot), PRIVSLOT(slot)->session, object, type,
                       value, size);
}

/* The reported length is dropped here, so a caller cannot tell a value shorter than size from one
   that filled it. */
int pkcs11_getattr(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, void *value, size_t size)
{
    return pkcs11_getattr_var(token, object, type, value, &size);
}

int pkcs11_getattr_s(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object,
                     CK_ATTRIBUTE_TYPE type, char *value, size_t size)
{
    /* The whole buffer is zeroed first, so a shorter string ends in NULs. For example, with size 8
       and value "abc", bytes 3 to 7 stay zero. */
    memset(value, 0, size);
    return pkcs11_getattr(token, object, type, value, size);
}

static int to_bn(const unsigned char *binary, size_t size, BIGNUM **bn)
{
    /* BN_bin2bn reads the bytes as a big-endian unsigned number into *bn when it is set, or into a
       new BIGNUM otherwise. On failure *bn is left untouched. */
    BIGNUM *res = BN_bin2bn(binary, (int)size, *bn);

    if (res == NULL) {
        PKCS11err(PKCS11_F_PKCS11_GETATTR, PKCS11_ERR_NO_MEMORY);
        return -1;
    }
    *bn = res;
    return 0;
}

int pkcs11_getattr_bn(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object,
                      CK_ATTRIBUTE_TYPE type, BIGNUM **bn)
{
    /* A value longer than 1024 bytes fails with an error rather than being cut short. */
    unsigned char binary[BN_ATTR_MAX];
    size_t size = sizeof(binary);

    if (pkcs11_getattr_var(token, object, type, binary, &size) != 0)
        return -1;
    return to_bn(binary, size, bn);
}

int pkcs11_getattr_opt_var(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object,
                           CK_ATTRIBUTE_TYPE type, void *value, size_t *size)
{
    int rv;

    /* Any error the read queues is dropped at the pop, so a failure returns -1 with nothing left
       in the queue. */
    ERR_set_mark();
    rv = pkcs11_getattr_var(token, object, type, value, size);
    ERR_pop_to_mark();
    return rv;
}

/* After a failed read under a mark: whether the module's answer means the
 * object holds no value of the attribute that the library could take (it
 * lacks the attribute or keeps it hidden, or the value is longer than the
 * reader's buffer).  Such a read leaves nothing queued. */
static int no_value_to_take(int tooLong)
{
    /* The newest entry is the one the failed read pushed after the caller's mark. */
    unsigned long e = ERR_peek_last_error();
    int reason = ERR_GET_REASON(e);

    if (ERR_GET_LIB(e) == get_libp11_lib_error_code()
        && (reason == CKR_ATTRIBUTE_TYPE_INVALID || reason == CKR_ATTRIBUTE_SENSITIVE
            || (tooLong && reason == CKR_BUFFER_TOO_SMALL))) {
        /* Popping discards the read's entry; clearing the mark below keeps it queued for the
           caller. */
        ERR_pop_to_mark();
        return 1;
    }
    ERR_clear_last_mark();
    return 0;
}

/* Returns 1 when the value was read. Returns 0 when the attribute is missing, sensitive or too
   long for the buffer, with nothing queued. Returns -1 on any other failure, with its entry kept. */
int pkcs11_getattr_if_present(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object,
                              CK_ATTRIBUTE_TYPE type, void *value, size_t *size)
{
    ERR_set_mark();
    if (pkcs11_getattr_var(token, object, type, value, size) == 0) {
        ERR_clear_last_mark();
        return 1;
    }
    return no_value_to_take(value != NULL) ? 0 : -1;
}

int pkcs11_getattr_text(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                        char **text)
{
    char buffer[TEXT_ATTR_MAX];
    size_t size = sizeof(buffer);
    int res;

    *text = NULL;
    memset(buffer, 0, sizeof(buffer));
    res = pkcs11_getattr_if_present(token, object, type, buffer, &size);
    /* A value that fills all 256 bytes is treated as absent. For example, 255 bytes are kept,
       while 256 leave *text NULL and return 0. */
    if (res <= 0 || size >= sizeof(buffer))
        return res < 0 ? -1 : 0;
    *text = OPENSSL_strndup(buffer, size);
    if (*text == NULL) {
        PKCS11err(PKCS11_F_PKCS11_GETATTR, PKCS11_ERR_NO_MEMORY);
        return -1;
    }
    return 0;
}

int pkcs11_getattr_alloc(PKCS11_TOKEN *token, CK_OBJECT_HANDLE object,
                         CK_ATTRIBUTE_TYPE type, unsigned char **value, size_t *size)
{
    unsigned char *data;
    size_t len = 0;
    int res;

    *value = NULL;
    *size = 0;
    /* A NULL buffer asks only for the length. A length of 0 is reported like an absent attribute:
       NULL, size 0, return 0. */
    res = pkcs11_getattr_if_present(token, object, type, NULL, &len);
    if (res <= 0 || len == 0)
        return res < 0 ? -1 : 0;
    data = OPENSSL_malloc(len);
    if (data == NULL) {
        PKCS11err(PKCS11_F_PKCS11_GETATTR, PKCS11_ERR_NO_MEMORY);
        return -1;
    }
    /* The value may have changed since its length was asked: a longer one
     * fails this read (CKR_BUFFER_TOO_SMALL). */
    if (pkcs11_getattr_var(token, object, type, data, &len) != 0) {
        OPENSSL_free(data);
        return -1;
    }
    *value = data;
    *size = len;
    return 0;
}

int pkcs11_getattr2_var(const zv_ge_key_data *kd, CK_ATTRIBUTE_TYPE type,
                        void *value, size_t *size)
{
    /* Goes through the key data's own session and function list instead of the token's slot
       session. */
    return getattr_int(kd->session->functions, kd->session->session, kd->object,
                       type, value, size);
}

int pkcs11_getattr2(const zv_ge_key_data *kd, CK_ATTRIBUTE_TYPE type,
                    void *value, size_t size)
{
    return pkcs11_getattr2_var(kd, type, value, &size);
}

int pkcs11_getattr2_bn(const zv_ge_key_data *kd, CK_ATTRIBUTE_TYPE type, BIGNUM **bn)
{
    unsigned char binary[BN_ATTR_MAX];
    size_t size = sizeof(binary);

    if (pkcs11_getattr2_var(kd, type, binary, &size) != 0)
        return -1;
    return to_bn(binary, size, bn);
}

/* ---- templates ------------------------------------------------------ */

int pkcs11_addattr(CK_ATTRIBUTE_PTR ap, CK_ATTRIBUTE_TYPE type, const void *data,
                   size_t size)
{
    ap->type = type;
    ap->ulValueLen = (CK_ULONG)size;
    /* With size 0 the entry is a valid empty attribute: NULL value, length 0, nothing to free. */
    ap->pValue = NULL;
    if (size == 0)
        return 0;
    /* The entry owns this copy until pkcs11_zap_attrs frees it. */
    ap->pValue = OPENSSL_memdup(data, size);
    if (ap->pValue == NULL) {
        ap->ulValueLen = 0;
        return -1;
    }
    return 0;
}

int pkcs11_addattr_ulong(CK_ATTRIBUTE_PTR ap, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    /* Stores the value in host byte order, sizeof(CK_ULONG) bytes long, as PKCS#11 expects. */
    return pkcs11_addattr(ap, type, &value, sizeof(value));
}

int pkcs11_addattr_bool(CK_ATTRIBUTE_PTR ap, CK_ATTRIBUTE_TYPE type, int value)
{
    CK_BBOOL b = value ? CK_TRUE : CK_FALSE;

    return pkcs11_addattr(ap, type, &b, sizeof(b));
}

int pkcs11_addattr_s(CK_ATTRIBUTE_PTR ap, CK_ATTRIBUTE_TYPE type, const char *s)
{
    return pkcs11_addattr(ap, type, s, s != NULL ? strlen(s) : 0);
}

int pkcs11_addattr_bn(CK_ATTRIBUTE_PTR ap, CK_ATTRIBUTE_TYPE type, const BIGNUM *bn)
{
    unsigned char *buf;
    int n = BN_num_bytes(bn);
    int rv;

    /* Zero has 0 bytes, so at least 1 byte is allocated. The attribute then comes out empty
       through pkcs11_addattr. */
    buf = OPENSSL_malloc(n > 0 ? (size_t)n : 1);
    if (buf == NULL)
        return -1;
    BN_bn2bin(bn, buf);
    rv = pkcs11_addattr(ap, type, buf, (size_t)n);
    OPENSSL_free(buf);
    return rv;
}

int pkcs11_addattr_obj(CK_ATTRIBUTE_PTR ap, CK_ATTRIBUTE_TYPE type,
                       int (*enc)(void *, unsigned char **), void *obj)
{
    unsigned char *der = NULL;
    int n = enc(obj, &der);
    int rv;

    /* enc follows the i2d convention: given a NULL *der it allocates the encoding and returns its
       length. */
    if (n <= 0 || der == NULL)
        return -1;
    rv = pkcs11_addattr(ap, type, der, (size_t)n);
    OPENSSL_free(der);
    return rv;
}

void pkcs11_zap_attrs(CK_ATTRIBUTE_PTR attrs, unsigned int n)
{
    unsigned int i;

    for (i = 0; i < n; i++) {
        OPENSSL_free(attrs[i].pValue);
        /* Leaving NULL and 0 behind makes a second zap of the same entries free nothing. */
        attrs[i].pValue = NULL;
        attrs[i].ulValueLen = 0;
    }
}

void pkcs11_tmpl_add(pkcs11_template *t, CK_ATTRIBUTE_TYPE type, const void *data,
                     size_t size)
{
    /* Failure is sticky: after one failed add every later add is skipped, so the caller checks
       t->failed once after all adds. */
    if (t->failed)
        return;
    /* Past PKCS11_TEMPLATE_MAX entries the template is marked failed instead of being written past
       its array. */
    if (t->n >= PKCS11_TEMPLATE_MAX || pkcs11_addattr(&t->attrs[t->n], type, data, size) != 0) {
        t->failed = 1;
        return;
    }
    t->n++;
}

void pkcs11_tmpl_ulong(pkcs11_template *t, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    pkcs11_tmpl_add(t, type, &value, sizeof(value));
}

void pkcs11_tmpl_bool(pkcs11_template *t, CK_ATTRIBUTE_TYPE type, int value)
{
    CK_BBOOL b = value ? CK_TRUE : CK_FALSE;

    pkcs11_tmpl_add(t, type, &b, sizeof(b));
}

void pkcs11_tmpl_free(pkcs11_template *t)
{
    /* Only the first n entries are freed. A failed add never raises n, and pkcs11_addattr leaves
       its slot NULL. */
    pkcs11_zap_attrs(t->attrs, t->n);
    t->n = 0;
}
