/*
 * The attribute rules of every object class, as one table: which attributes
 * an object of a class (and key type) has, their kind, whether they may be
 * set later, whether they are sensitive, which are required at creation and
 * which defaults fill the rest.
 */
#include <stdlib.h>
#include <string.h>

#include "st_internal.h"

/* Checks and completes object templates against one rules table. st_template_class reads the class
   and key type from a template, st_template_check validates each entry and the required set, and
   st_object_fill stores a template, fills defaults and sets the flags that only the module writes.
   rule_for returns the first row matching the attribute type, the class bit and the key-type bit,
   so row order decides between rows that share a type. Reading, updating and searching stored
   objects use the same lookup, and F_SENS values of sensitive or unextractable keys are hidden. */
enum kind { K_BOOL, K_ULONG, K_BYTES, K_BYTE };

/* object classes */
#define C_DATA 0x01
#define C_CERT 0x02
#define C_PUB 0x04
#define C_PRIV 0x08
#define C_SECRET 0x10
#define C_KEYS (C_PUB | C_PRIV | C_SECRET)
#define C_ALL (C_DATA | C_CERT | C_KEYS)
/* key types */
#define T_ANY 0x00
/* Key types are bits as well, so one row can cover several, as the GOST 28147 parameters row does
   with T_GOST | T_GOST89. */
#define T_RSA 0x01
#define T_GOST 0x02
#define T_GOST89 0x04
#define T_GENERIC 0x08
/* rule flags */
#define F_SET 0x001        /* C_SetAttributeValue may change it */
#define F_SENS 0x002       /* hidden while the key is sensitive or unextractable */
#define F_MODULE 0x004     /* set by the module only */
#define F_DEFAULT 0x008    /* filled with dflt (bool, ulong) or empty when absent */
#define F_TRUE_ONLY 0x010  /* may only be changed to true */
#define F_FALSE_ONLY 0x020 /* may only be changed to false */
#define F_GEN_ONLY 0x040   /* only in a key generation template */
#define F_NOT_GEN 0x080    /* never in a key generation template */

struct st_attr_rule {
    CK_ATTRIBUTE_TYPE type;
    /* One of enum kind; it decides the accepted value length in check_value and the form of the
       default in put_default. */
    unsigned char kind;
    /* A mask of C_ bits; the row applies only to objects whose class bit is in it. */
    unsigned char classes;
    unsigned char keytypes; /* T_ANY: every key type of the classes */
    unsigned short flags;
    unsigned char required; /* classes that must give it at creation */
    /* Used only with F_DEFAULT: for bools nonzero means CK_TRUE, a ulong stores it as is, a byte
       stores its low byte, and byte strings are filled empty. */
    CK_ULONG dflt;
};

/* Order matters where a type has several rows. For a GOST private key, CKA_VALUE skips the data,
   certificate and GOST public rows and takes the sensitive, required GOST private row; a GOST
   28147 secret key falls through to the last row. */
static const st_attr_rule rules[] = {
    /* common */
    {CKA_CLASS, K_ULONG, C_ALL, T_ANY, 0, C_ALL, 0},
    {CKA_TOKEN, K_BOOL, C_ALL, T_ANY, F_DEFAULT, 0, 0},
    {CKA_PRIVATE, K_BOOL, C_DATA | C_CERT | C_PUB, T_ANY, F_DEFAULT, 0, 0},
    {CKA_PRIVATE, K_BOOL, C_PRIV | C_SECRET, T_ANY, F_DEFAULT, 0, 1},
    {CKA_MODIFIABLE, K_BOOL, C_ALL, T_ANY, F_DEFAULT, 0, 1},
    {CKA_LABEL, K_BYTES, C_ALL, T_ANY, F_SET | F_DEFAULT, 0, 0},
    /* data objects */
    {CKA_APPLICATION, K_BYTES, C_DATA, T_ANY, F_SET | F_DEFAULT, 0, 0},
    {CKA_OBJECT_ID, K_BYTES, C_DATA, T_ANY, F_SET, 0, 0},
    {CKA_VALUE, K_BYTES, C_DATA, T_ANY, F_SET | F_DEFAULT, 0, 0},
    /* certificates (X.509 only) */
    {CKA_CERTIFICATE_TYPE, K_ULONG, C_CERT, T_ANY, 0, C_CERT, 0},
    {CKA_TRUSTED, K_BOOL, C_CERT | C_PUB, T_ANY, F_DEFAULT, 0, 0},
    {CKA_CERTIFICATE_CATEGORY, K_ULONG, C_CERT, T_ANY, 0, 0, 0},
    {CKA_SUBJECT, K_BYTES, C_CERT, T_ANY, 0, C_CERT, 0},
    {CKA_VALUE, K_BYTES, C_CERT, T_ANY, 0, C_CERT, 0},
    {CKA_ISSUER, K_BYTES, C_CERT, T_ANY, F_SET | F_DEFAULT, 0, 0},
    {CKA_SERIAL_NUMBER, K_BYTES, C_CERT, T_ANY, F_SET | F_DEFAULT, 0, 0},
    {CKA_ID, K_BYTES, C_CERT | C_KEYS, T_ANY, F_SET | F_DEFAULT, 0, 0},
    /* keys */
    {CKA_KEY_TYPE, K_ULONG, C_KEYS, T_ANY, 0, C_KEYS, 0},
    {CKA_SUBJECT, K_BYTES, C_PUB | C_PRIV, T_ANY, F_SET | F_DEFAULT, 0, 0},
    {CKA_DERIVE, K_BOOL, C_KEYS, T_ANY, F_SET | F_DEFAULT, 0, 0},
    {CKA_LOCAL, K_BOOL, C_KEYS, T_ANY, F_MODULE, 0, 0},
    {CKA_KEY_GEN_MECHANISM, K_ULONG, C_KEYS, T_ANY, F_MODULE, 0, 0},
    {CKA_ENCRYPT, K_BOOL, C_PUB | C_SECRET, T_ANY, F_SET | F_DEFAULT, 0, 1},
    {CKA_VERIFY, K_BOOL, C_PUB | C_SECRET, T_ANY, F_SET | F_DEFAULT, 0, 1},
    {CKA_VERIFY_RECOVER, K_BOOL, C_PUB, T_ANY, F_SET | F_DEFAULT, 0, 0},
    {CKA_WRAP, K_BOOL, C_PUB | C_SECRET, T_ANY, F_SET | F_DEFAULT, 0, 0},
    {CKA_DECRYPT, K_BOOL, C_PRIV | C_SECRET, T_ANY, F_SET | F_DEFAULT, 0, 1},
    {CKA_SIGN, K_BOOL, C_PRIV | C_SECRET, T_ANY, F_SET | F_DEFAULT, 0, 1},
    {CKA_SIGN_RECOVER, K_BOOL, C_PRIV, T_ANY, F_SET | F_DEFAULT, 0, 0},
    {CKA_UNWRAP, K_BOOL, C_PRIV | C_SECRET, T_ANY, F_SET | F_DEFAULT, 0, 0},
    {CKA_SENSITIVE, K_BOOL, C_PRIV, T_ANY, F_SET | F_DEFAULT | F_TRUE_ONLY, 0, 1},
    {CKA_SENSITIVE, K_BOOL, C_SECRET, T_ANY, F_SET | F_DEFAULT | F_TRUE_ONLY, 0, 0},
    {CKA_EXTRACTABLE, K_BOOL, C_PRIV, T_ANY, F_SET | F_DEFAULT | F_FALSE_ONLY, 0, 0},
    {CKA_EXTRACTABLE, K_BOOL, C_SECRET, T_ANY, F_SET | F_DEFAULT | F_FALSE_ONLY, 0, 1},
    {CKA_ALWAYS_SENSITIVE, K_BOOL, C_PRIV | C_SECRET, T_ANY, F_MODULE, 0, 0},
    {CKA_NEVER_EXTRACTABLE, K_BOOL, C_PRIV | C_SECRET, T_ANY, F_MODULE, 0, 0},
    {CKA_ALWAYS_AUTHENTICATE, K_BOOL, C_PRIV, T_ANY, F_DEFAULT, 0, 0},
    /* vendor key attributes: one byte each */
    {KEY_ATTR_NEED_PIN, K_BYTE, C_PUB | C_PRIV, T_ANY, F_DEFAULT, 0, 0},
    {KEY_ATTR_NEED_CONFIRM, K_BYTE, C_PUB | C_PRIV, T_ANY, F_DEFAULT, 0, 0},
    {KEY_ATTR_JOURNAL, K_BYTE, C_PUB | C_PRIV, T_ANY, F_DEFAULT, 0, 0},
    /* RSA */
    {CKA_MODULUS, K_BYTES, C_PUB | C_PRIV, T_RSA, F_NOT_GEN, C_PUB | C_PRIV, 0},
    {CKA_MODULUS_BITS, K_ULONG, C_PUB, T_RSA, F_GEN_ONLY, 0, 0},
    {CKA_PUBLIC_EXPONENT, K_BYTES, C_PUB, T_RSA, 0, C_PUB, 0},
    {CKA_PUBLIC_EXPONENT, K_BYTES, C_PRIV, T_RSA, F_NOT_GEN, C_PRIV, 0},
    {CKA_PRIVATE_EXPONENT, K_BYTES, C_PRIV, T_RSA, F_SENS | F_NOT_GEN, C_PRIV, 0},
    {CKA_PRIME_1, K_BYTES, C_PRIV, T_RSA, F_SENS | F_NOT_GEN, 0, 0},
    {CKA_PRIME_2, K_BYTES, C_PRIV, T_RSA, F_SENS | F_NOT_GEN, 0, 0},
    {CKA_EXPONENT_1, K_BYTES, C_PRIV, T_RSA, F_SENS | F_NOT_GEN, 0, 0},
    {CKA_EXPONENT_2, K_BYTES, C_PRIV, T_RSA, F_SENS | F_NOT_GEN, 0, 0},
    {CKA_COEFFICIENT, K_BYTES, C_PRIV, T_RSA, F_SENS | F_NOT_GEN, 0, 0},
    /* GOST R 34.10 */
    {CKA_VALUE, K_BYTES, C_PUB, T_GOST, F_NOT_GEN, C_PUB, 0},
    {CKA_VALUE, K_BYTES, C_PRIV, T_GOST, F_SENS | F_NOT_GEN, C_PRIV, 0},
    {CKA_GOSTR3410_PARAMS, K_BYTES, C_PUB | C_PRIV, T_GOST, 0, C_PUB | C_PRIV, 0},
    {CKA_GOSTR3411_PARAMS, K_BYTES, C_PUB | C_PRIV, T_GOST, 0, 0, 0},
    {CKA_GOST28147_PARAMS, K_BYTES, C_PUB | C_PRIV | C_SECRET, T_GOST | T_GOST89, 0, 0, 0},
    /* secret keys */
    {CKA_VALUE, K_BYTES, C_SECRET, T_ANY, F_SENS | F_NOT_GEN, C_SECRET, 0},
};

#define NRULES (sizeof(rules) / sizeof(rules[0]))

/* Unknown classes give 0, which matches no row, so every attribute of such an object has no rule. */
static unsigned class_bit(CK_OBJECT_CLASS cls)
{
    switch (cls) {
    case CKO_DATA: return C_DATA;
    case CKO_CERTIFICATE: return C_CERT;
    case CKO_PUBLIC_KEY: return C_PUB;
    case CKO_PRIVATE_KEY: return C_PRIV;
    case CKO_SECRET_KEY: return C_SECRET;
    default: return 0;
    }
}

/* Both GOST R 34.10 key types share T_GOST. An unknown type gives 0, so rows tied to a key type
   never match while T_ANY rows still do. */
static unsigned keytype_bit(CK_KEY_TYPE kt)
{
    switch (kt) {
    case CKK_RSA: return T_RSA;
    case CKK_GOSTR3410:
    case CKK_ZV_GOSTR3410_512: return T_GOST;
    case CKK_GOST28147: return T_GOST89;
    case CKK_GENERIC_SECRET: return T_GENERIC;
    default: return 0;
    }
}

static const st_attr_rule *rule_for(CK_ATTRIBUTE_TYPE type, CK_OBJECT_CLASS cls,
                                    CK_KEY_TYPE kt)
{
    unsigned c = class_bit(cls), t = keytype_bit(kt);
    for (size_t i = 0; i < NRULES; i++)
        if (rules[i].type == type && (rules[i].classes & c) &&
            (rules[i].keytypes == T_ANY || (rules[i].keytypes & t)))
            return &rules[i];
    return NULL;
}

/* Every row of one type has the same kind in this table, so the first row answers; a type with no
   row gives 0. */
int st_attr_is_ulong(CK_ATTRIBUTE_TYPE type)
{
    for (size_t i = 0; i < NRULES; i++)
        if (rules[i].type == type)
            return rules[i].kind == K_ULONG;
    return 0;
}

static CK_RV check_value(const st_attr_rule *r, const CK_ATTRIBUTE *a)
{
    /* A NULL value passes only with length 0, which then fails every kind except byte strings. */
    if (a->pValue == NULL && a->ulValueLen != 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    switch (r->kind) {
    case K_BOOL:
        /* The length is checked first, so the byte is read only from a one-byte value; values
           other than CK_TRUE and CK_FALSE are refused. */
        if (a->ulValueLen != sizeof(CK_BBOOL) ||
            (*(const CK_BBOOL *)a->pValue != CK_TRUE && *(const CK_BBOOL *)a->pValue != CK_FALSE))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        break;
    case K_ULONG:
        if (a->ulValueLen != sizeof(CK_ULONG))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        break;
    case K_BYTE:
        if (a->ulValueLen != 1)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        break;
    default:
        /* Byte strings are capped at 1 MiB. */
        if (a->ulValueLen > 1024 * 1024)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        break;
    }
    return CKR_OK;
}

static CK_RV ulong_of(const CK_ATTRIBUTE *a, CK_ULONG *v)
{
    if (a->pValue == NULL || a->ulValueLen != sizeof(CK_ULONG))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    /* memcpy reads the value without assuming pValue is aligned for CK_ULONG. */
    memcpy(v, a->pValue, sizeof(*v));
    return CKR_OK;
}

static const CK_ATTRIBUTE *tmpl_find(CK_ATTRIBUTE_PTR tmpl, CK_ULONG n,
                                     CK_ATTRIBUTE_TYPE type)
{
    for (CK_ULONG i = 0; i < n; i++)
        if (tmpl[i].type == type)
            return &tmpl[i];
    return NULL;
}

/* Checks in order: class, certificate type for certificates, then key type for keys. Data objects
   and certificates return with *kt set to CK_UNAVAILABLE_INFORMATION. */
CK_RV st_template_class(CK_ATTRIBUTE_PTR tmpl, CK_ULONG n, CK_OBJECT_CLASS *cls,
                        CK_KEY_TYPE *kt)
{
    const CK_ATTRIBUTE *a;
    CK_ULONG v;
    CK_RV rv;
    unsigned c, t;
    if (tmpl == NULL && n != 0)
        return CKR_ARGUMENTS_BAD;
    if ((a = tmpl_find(tmpl, n, CKA_CLASS)) == NULL)
        return CKR_TEMPLATE_INCOMPLETE;
    if ((rv = ulong_of(a, cls)) != CKR_OK)
        return rv;
    c = class_bit(*cls);
    if (c == 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    *kt = CK_UNAVAILABLE_INFORMATION;
    if (c == C_CERT) {
        if ((a = tmpl_find(tmpl, n, CKA_CERTIFICATE_TYPE)) == NULL)
            return CKR_TEMPLATE_INCOMPLETE;
        if ((rv = ulong_of(a, &v)) != CKR_OK)
            return rv;
        if (v != CKC_X_509)
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (!(c & C_KEYS))
        return CKR_OK;
    if ((a = tmpl_find(tmpl, n, CKA_KEY_TYPE)) == NULL)
        return CKR_TEMPLATE_INCOMPLETE;
    if ((rv = ulong_of(a, kt)) != CKR_OK)
        return rv;
    t = keytype_bit(*kt);
    if (t == 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    /* Secret keys must be GOST 28147 or generic, and public or private keys RSA or GOST R 34.10.
       For example, CKO_SECRET_KEY with CKK_RSA gives true != false, which is inconsistent. */
    if ((c == C_SECRET) != ((t & (T_GOST89 | T_GENERIC)) != 0))
        return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
}

/* Entries are looked up by the given class and key type, not by the template's own CKA_CLASS.
   generated selects the rules for key generation templates. */
CK_RV st_template_check(CK_OBJECT_CLASS cls, CK_KEY_TYPE kt, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG n, int generated)
{
    unsigned c = class_bit(cls), t = keytype_bit(kt);
    if (tmpl == NULL && n != 0)
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < n; i++) {
        const st_attr_rule *r = rule_for(tmpl[i].type, cls, kt);
        CK_RV rv;
        if (r == NULL)
            return CKR_ATTRIBUTE_TYPE_INVALID;
        /* Attributes that only the module writes, such as CKA_LOCAL, are refused in any template. */
        if (r->flags & F_MODULE)
            return CKR_ATTRIBUTE_READ_ONLY;
        if ((generated && (r->flags & F_NOT_GEN)) || (!generated && (r->flags & F_GEN_ONLY)))
            return CKR_TEMPLATE_INCONSISTENT;
        if ((rv = check_value(r, &tmpl[i])) != CKR_OK)
            return rv;
        /* A type may repeat only with byte-equal values: two labels "a" and "a" pass, while "a"
           and "ab" are inconsistent. */
        for (CK_ULONG j = 0; j < i; j++)
            if (tmpl[j].type == tmpl[i].type &&
                (tmpl[j].ulValueLen != tmpl[i].ulValueLen ||
                 (tmpl[i].ulValueLen != 0 &&
                  memcmp(tmpl[j].pValue, tmpl[i].pValue, tmpl[i].ulValueLen) != 0)))
                return CKR_TEMPLATE_INCONSISTENT;
    }
    /* Generation templates skip the required check, so an RSA generation template needs no
       modulus. */
    if (generated)
        return CKR_OK;
    /* A row is required when its required mask holds the class bit. For example, creating an RSA
       public key needs CKA_CLASS, CKA_KEY_TYPE, CKA_MODULUS and CKA_PUBLIC_EXPONENT. */
    for (size_t k = 0; k < NRULES; k++) {
        const st_attr_rule *r = &rules[k];
        if ((r->required & c) && (r->keytypes == T_ANY || (r->keytypes & t)) &&
            tmpl_find(tmpl, n, r->type) == NULL)
            return CKR_TEMPLATE_INCOMPLETE;
    }
    return CKR_OK;
}

static CK_RV put_default(st_object *obj, const st_attr_rule *r)
{
    CK_BBOOL b = r->dflt ? CK_TRUE : CK_FALSE;
    CK_ULONG v = r->dflt;
    switch (r->kind) {
    case K_BOOL: return st_attr_put(obj, r->type, &b, sizeof(b));
    case K_ULONG: return st_attr_put(obj, r->type, &v, sizeof(v));
    /* A byte default takes the raw low byte of dflt, not the bool mapping. */
    case K_BYTE: b = (CK_BBOOL)r->dflt; return st_attr_put(obj, r->type, &b, 1);
    /* Byte strings default to an empty value. */
    default: return st_attr_put(obj, r->type, NULL, 0);
    }
}

/* Stores every template entry, then fills the defaults that apply to the resulting class and key
   type, then writes CKA_LOCAL, CKA_KEY_GEN_MECHANISM and the derived sensitivity flags for keys.
   It stops at the first failing put. */
CK_RV st_object_fill(st_object *obj, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n, int generated)
{
    /* The class is read before the template is stored, in case the object already carries one;
       otherwise it is taken from the stored template below. */
    CK_OBJECT_CLASS cls = st_attr_ulong(obj, CKA_CLASS, CK_UNAVAILABLE_INFORMATION);
    CK_KEY_TYPE kt;
    unsigned c, t;
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; rv == CKR_OK && i < n; i++)
        rv = st_attr_put(obj, tmpl[i].type, tmpl[i].pValue, tmpl[i].ulValueLen);
    if (cls == CK_UNAVAILABLE_INFORMATION)
        cls = st_attr_ulong(obj, CKA_CLASS, CK_UNAVAILABLE_INFORMATION);
    kt = st_attr_ulong(obj, CKA_KEY_TYPE, CK_UNAVAILABLE_INFORMATION);
    c = class_bit(cls);
    t = keytype_bit(kt);
    /* Defaults fill only attributes that are still absent, so template values win. For a private
       RSA key this adds CKA_PRIVATE and CKA_SENSITIVE as true and CKA_EXTRACTABLE as false. */
    for (size_t k = 0; rv == CKR_OK && k < NRULES; k++) {
        const st_attr_rule *r = &rules[k];
        if (!(r->flags & F_DEFAULT) || !(r->classes & c) ||
            (r->keytypes != T_ANY && !(r->keytypes & t)) || st_attr_find(obj, r->type))
            continue;
        rv = put_default(obj, r);
    }
    if (rv == CKR_OK && (c & C_KEYS)) {
        CK_BBOOL local = generated ? CK_TRUE : CK_FALSE;
        CK_ULONG mech = CK_UNAVAILABLE_INFORMATION;
        /* CKA_LOCAL is always rewritten from generated, whatever the object held before. */
        rv = st_attr_put(obj, CKA_LOCAL, &local, 1);
        /* A generation mechanism already stored on the object is kept; otherwise the mechanism is
           marked unavailable. */
        if (rv == CKR_OK && !st_attr_find(obj, CKA_KEY_GEN_MECHANISM))
            rv = st_attr_put(obj, CKA_KEY_GEN_MECHANISM, &mech, sizeof(mech));
    }
    if (rv == CKR_OK && (c & (C_PRIV | C_SECRET))) {
        /* Derived from the final values: with the defaults of a private key (sensitive,
           unextractable), both flags become CK_TRUE. */
        CK_BBOOL always = st_attr_bool(obj, CKA_SENSITIVE, 0) ? CK_TRUE : CK_FALSE;
        CK_BBOOL never = st_attr_bool(obj, CKA_EXTRACTABLE, 1) ? CK_FALSE : CK_TRUE;
        rv = st_attr_put(obj, CKA_ALWAYS_SENSITIVE, &always, 1);
        if (rv == CKR_OK)
            rv = st_attr_put(obj, CKA_NEVER_EXTRACTABLE, &never, 1);
    }
    return rv;
}

static int hidden(const st_object *obj, const st_attr_rule *r)
{
    /* A missing CKA_SENSITIVE counts as sensitive and a missing CKA_EXTRACTABLE as unextractable,
       so a key lacking both still hides its F_SENS values. */
    return (r->flags & F_SENS) &&
           (st_attr_bool(obj, CKA_SENSITIVE, 1) || !st_attr_bool(obj, CKA_EXTRACTABLE, 0));
}

static const st_attr_rule *rule_of(const st_object *obj, CK_ATTRIBUTE_TYPE type)
{
    return rule_for(type, st_attr_ulong(obj, CKA_CLASS, CK_UNAVAILABLE_INFORMATION),
                    st_attr_ulong(obj, CKA_KEY_TYPE, CK_UNAVAILABLE_INFORMATION));
}

/* Handles every entry even after a failure. It returns the first error and marks each failed
   entry's length CK_UNAVAILABLE_INFORMATION. A NULL pValue asks only for the length. */
CK_RV st_object_get_attrs(const st_object *obj, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n)
{
    CK_RV result = CKR_OK;
    if (tmpl == NULL && n != 0)
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < n; i++) {
        const st_attr *a = st_attr_find(obj, tmpl[i].type);
        const st_attr_rule *r = rule_of(obj, tmpl[i].type);
        CK_RV rv = CKR_OK;
        /* Hidden values are refused before the length query, so not even the length of a sensitive
           value is given out. A stored attribute with no rule is returned as is. */
        if (a == NULL)
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        else if (r != NULL && hidden(obj, r))
            rv = CKR_ATTRIBUTE_SENSITIVE;
        else if (tmpl[i].pValue == NULL)
            tmpl[i].ulValueLen = a->len;
        else if (tmpl[i].ulValueLen < a->len)
            rv = CKR_BUFFER_TOO_SMALL;
        else {
            if (a->len)
                memcpy(tmpl[i].pValue, a->value, a->len);
            tmpl[i].ulValueLen = a->len;
        }
        if (rv != CKR_OK) {
            tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            if (result == CKR_OK)
                result = rv;
        }
    }
    return result;
}

CK_RV st_object_set_attrs(st_object *obj, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n)
{
    if (tmpl == NULL && n != 0)
        return CKR_ARGUMENTS_BAD;
    /* An object without CKA_MODIFIABLE counts as modifiable. */
    if (!st_attr_bool(obj, CKA_MODIFIABLE, 1))
        return CKR_ATTRIBUTE_READ_ONLY;
    /* Every entry is validated before anything changes, and the first refusal is returned. */
    for (CK_ULONG i = 0; i < n; i++) {
        const st_attr_rule *r = rule_of(obj, tmpl[i].type);
        CK_RV rv;
        int now, want;
        if (r == NULL)
            return CKR_ATTRIBUTE_TYPE_INVALID;
        if (!(r->flags & F_SET))
            return CKR_ATTRIBUTE_READ_ONLY;
        if ((rv = check_value(r, &tmpl[i])) != CKR_OK)
            return rv;
        /* Only bool attributes have limits on the direction of change. */
        if (r->kind != K_BOOL)
            continue;
        /* A missing attribute counts as false. */
        now = st_attr_bool(obj, r->type, 0);
        want = *(const CK_BBOOL *)tmpl[i].pValue == CK_TRUE;
        /* CKA_SENSITIVE may go from false to true but not back (now 1, want 0 is refused).
           CKA_EXTRACTABLE may only go from true to false. Setting the current value again passes. */
        if (((r->flags & F_TRUE_ONLY) && now && !want) ||
            ((r->flags & F_FALSE_ONLY) && !now && want))
            return CKR_ATTRIBUTE_READ_ONLY;
    }
    /* all checked: apply to a copy so that a failure changes nothing */
    st_object copy = {obj->handle, obj->token, obj->owner, 0, NULL};
    CK_RV rv = CKR_OK;
    /* The copy gets the existing attributes first and then the template entries, so the new values
       replace the old ones. */
    for (size_t i = 0; rv == CKR_OK && i < obj->nattrs; i++)
        rv = st_attr_put(&copy, obj->attrs[i].type, obj->attrs[i].value, obj->attrs[i].len);
    for (CK_ULONG i = 0; rv == CKR_OK && i < n; i++)
        rv = st_attr_put(&copy, tmpl[i].type, tmpl[i].pValue, tmpl[i].ulValueLen);
    /* On failure only the copy is freed; obj keeps its old attributes. */
    if (rv != CKR_OK) {
        st_object_free(&copy);
        return rv;
    }
    /* The old storage is freed and obj takes over the copy's storage, so the copy must not be
       freed again. */
    st_object_free(obj);
    *obj = copy;
    return CKR_OK;
}

/* Returns 1 when every template entry is stored with the same length and bytes; an empty template
   matches any object. */
int st_object_matches(const st_object *obj, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n)
{
    for (CK_ULONG i = 0; i < n; i++) {
        const st_attr *a = st_attr_find(obj, tmpl[i].type);
        const st_attr_rule *r;
        /* Lengths must be equal, so a prefix of a value never matches. */
        if (a == NULL || a->len != tmpl[i].ulValueLen)
            return 0;
        if (a->len != 0 && (tmpl[i].pValue == NULL ||
                            memcmp(a->value, tmpl[i].pValue, a->len) != 0))
            return 0;
        r = rule_of(obj, tmpl[i].type);
        /* A hidden attribute never matches, so a search cannot confirm a sensitive value. */
        if (r != NULL && hidden(obj, r))
            return 0;
    }
    return 1;
}
