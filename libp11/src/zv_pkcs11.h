/*
 * The token vendor's PKCS#11 interface: the standard declarations plus the
 * vendor's extended function list, its fixed-layout records and the vendor
 * values (key type, mechanisms, derivation function, attributes, return
 * codes).  Shared by the token access library, the token GOST engine and the
 * software token module.
 *
 * The vendor's ABI was fixed on 32-bit x86, where every entry of the extended
 * list is a 4-byte word.  The list is declared as a struct in which the entry
 * at byte offset N of the 32-bit layout is field N/4, so the same declaration
 * serves both the 32-bit and the 64-bit build.
 */
#ifndef ZV_PKCS11_H
#define ZV_PKCS11_H

#include <stddef.h>
#include <stdint.h>
#include <p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Vendor key type, mechanisms and derivation function. */
#define CKK_ZV_GOSTR3410_512              0xD4321003UL
#define CKM_ZV_GOSTR3410_512_KEY_PAIR_GEN 0xD4321005UL
#define CKM_ZV_GOSTR3410_512              0xD4321006UL
#define CKM_ZV_GOSTR3410_2012_DERIVE      0xD4321007UL
#define CKM_ZV_GOSTR3410_2012_RESERVED    0xD4321008UL /* only reported */
#define CKM_ZV_GOSTR3411_2012_256         0xD4321012UL
#define CKM_ZV_GOSTR3411_2012_512         0xD4321013UL
#define CKD_ZV_KDF_2012_256               0xD4321025UL

/* Vendor boolean key attributes (one byte each). */
#define KEY_ATTR_NEED_PIN     0x80002000UL
#define KEY_ATTR_NEED_CONFIRM 0x80002001UL
#define KEY_ATTR_JOURNAL      0x80002002UL

/* The six vendor return codes; the token library maps them to its reasons
 * 0x40F to 0x414 in this order. */
#define CKR_ZV_VENDOR_FIRST   0x80000001UL
#define CKR_ZV_VENDOR_COUNT   6

/* Token type (word 1 of the extended information) of tokens that ask the
 * holder to confirm every signature on the device. */
#define ZV_TOKEN_TYPE_CONFIRM 4

/* Mode argument of the PIN change on the device's keypad. */
#define ZV_PIN_CHANGE_ON_DEVICE 0x1FUL

/* Standard GOST R 34.10-2001 derive parameters (not in p11-kit's header). */
#ifndef CKD_NULL
#define CKD_NULL 0x00000001UL
#endif
typedef struct CK_GOSTR3410_DERIVE_PARAMS {
    CK_ULONG kdf;
    CK_BYTE_PTR pPublicData;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pUKM;
    CK_ULONG ulUKMLen;
} CK_GOSTR3410_DERIVE_PARAMS;
typedef CK_GOSTR3410_DERIVE_PARAMS *CK_GOSTR3410_DERIVE_PARAMS_PTR;

/*
 * Extended token information: 39 little 32-bit words, word 0 the record's
 * size (156).  Word 1 is the token type, word 3 a vendor word shown to the
 * page, word 5 the vendor flags, word 13 the PIN retries left.
 */
#define ZV_EXT_TOKEN_INFO_SIZE  156
#define ZV_EXT_TOKEN_INFO_WORDS (ZV_EXT_TOKEN_INFO_SIZE / 4)
enum {
    ZV_EXT_INFO_SIZE = 0,
    ZV_EXT_INFO_TYPE = 1,
    ZV_EXT_INFO_WORD3 = 3,
    ZV_EXT_INFO_FLAGS = 5,
    ZV_EXT_INFO_RETRIES_LEFT = 13
};
typedef struct pkcs11_ext_token_info {
    uint32_t word[ZV_EXT_TOKEN_INFO_WORDS];
} pkcs11_ext_token_info;

/*
 * Token (re)initialisation record handed to the format entry: on 32-bit x86
 * fourteen 4-byte words (56 bytes).  Word 0 holds the record's size.
 */
#define ZV_FORMAT_RECORD_SIZE_32 56
typedef struct pkcs11_ext_format_info {
    uint32_t size;              /* sizeof(pkcs11_ext_format_info) */
    uint32_t reserved0;         /* 0 */
    CK_UTF8CHAR_PTR adminPin;
    uint32_t adminPinLen;
    CK_UTF8CHAR_PTR userPin;
    uint32_t userPinLen;
    uint32_t param[5];          /* 2, 6, 6, 10, 10 */
    CK_UTF8CHAR_PTR label;
    uint32_t labelLen;
    uint32_t reserved1;         /* 0 */
} pkcs11_ext_format_info;

#define ZV_FORMAT_PARAMS_INIT {2, 6, 6, 10, 10}

typedef CK_RV (*zv_ext_format_fn)(CK_SLOT_ID slot, CK_UTF8CHAR_PTR adminPin,
                                  CK_ULONG adminPinLen,
                                  pkcs11_ext_format_info *info);
typedef CK_RV (*zv_ext_token_info_fn)(CK_SLOT_ID slot,
                                      pkcs11_ext_token_info *info);
typedef CK_RV (*zv_ext_unblock_fn)(CK_SESSION_HANDLE session);
typedef CK_RV (*zv_ext_change_pin_fn)(CK_SLOT_ID slot, CK_UTF8CHAR_PTR oldPin,
                                      CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                                      CK_ULONG newLen, CK_ULONG mode);
typedef CK_RV (*zv_ext_journal_fn)(CK_SLOT_ID slot, CK_BYTE_PTR journal,
                                   CK_ULONG_PTR journalLen);
typedef CK_RV (*zv_ext_sign_init_fn)(CK_SESSION_HANDLE session,
                                     CK_MECHANISM_PTR mechanism,
                                     CK_OBJECT_HANDLE key);
typedef CK_RV (*zv_ext_sign_fn)(CK_SESSION_HANDLE session, CK_BYTE_PTR data,
                                CK_ULONG dataLen, CK_BYTE_PTR signature,
                                CK_ULONG_PTR signatureLen);

/*
 * The vendor's extended function list.  Field k sits at byte offset 4*k of
 * the 32-bit layout; unused entries are kept as opaque pointers so that the
 * offsets hold.
 */
typedef struct pkcs11_ext_function_list {
    CK_ULONG version;                         /* +0x00 */
    void *reserved01;                         /* +0x04 */
    zv_ext_format_fn formatToken;             /* +0x08 */
    zv_ext_token_info_fn getTokenInfoExt;     /* +0x0C */
    zv_ext_unblock_fn unblockUserPin;         /* +0x10 */
    void *reserved05[8];                      /* +0x14 .. +0x30 */
    zv_ext_change_pin_fn changePinOnDevice;   /* +0x34 */
    void *reserved0E[8];                      /* +0x38 .. +0x54 */
    zv_ext_journal_fn getJournal;             /* +0x58 */
    zv_ext_sign_init_fn signInitNoConfirm;    /* +0x5C */
    zv_ext_sign_fn signNoConfirm;             /* +0x60 */
} pkcs11_ext_function_list;

typedef pkcs11_ext_function_list *pkcs11_ext_function_list_ptr;
typedef CK_RV (*zv_get_function_list_ext_fn)(pkcs11_ext_function_list_ptr *list);

#define ZV_EXT_ENTRY_INDEX(field) \
    (offsetof(pkcs11_ext_function_list, field) / sizeof(void *))

#ifdef __cplusplus
}
#endif

#endif /* ZV_PKCS11_H */
