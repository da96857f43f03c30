/*
 * Error reporting of the token access library: one OpenSSL error library of
 * its own, function codes naming the failing operation and reasons that are
 * either the library's own or the PKCS#11 return code of the failing call.
 */
#ifndef P11_ERR_H
#define P11_ERR_H

#include <openssl/err.h>
#include "zv_pkcs11.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Function codes. */
#define PKCS11_F_PKCS11_CTX_LOAD           1
#define PKCS11_F_PKCS11_ENUM_SLOTS         2
#define PKCS11_F_PKCS11_CHECK_TOKEN        3
#define PKCS11_F_PKCS11_OPEN_SESSION       4
#define PKCS11_F_PKCS11_LOGIN              5
#define PKCS11_F_PKCS11_ENUM_KEYS          6
#define PKCS11_F_PKCS11_GET_KEY            7
#define PKCS11_F_PKCS11_RSA_DECRYPT        8
#define PKCS11_F_PKCS11_RSA_ENCRYPT        9
#define PKCS11_F_PKCS11_RSA_SIGN           10
#define PKCS11_F_PKCS11_RSA_VERIFY         11
#define PKCS11_F_PKCS11_ENUM_CERTS         12
#define PKCS11_F_PKCS11_INIT_TOKEN         13
#define PKCS11_F_PKCS11_INIT_PIN           14
#define PKCS11_F_PKCS11_LOGOUT             15
#define PKCS11_F_PKCS11_STORE_PRIVATE_KEY  16
#define PKCS11_F_PKCS11_GENERATE_KEY       17
#define PKCS11_F_PKCS11_STORE_PUBLIC_KEY   18
#define PKCS11_F_PKCS11_STORE_CERTIFICATE  19
#define PKCS11_F_PKCS11_SEED_RANDOM        20
#define PKCS11_F_PKCS11_GENERATE_RANDOM    21
#define PKCS11_F_PKCS11_CHANGE_PIN         22
#define PKCS11_F_PKCS11_GETSESSIONINFO     23
#define PKCS11_F_PKCS11_SET_ATTRIBUTE      24
#define PKCS11_F_PKCS11_DELETE_KEY         25
#define PKCS11_F_PKCS11_GETATTR            26
#define PKCS11_F_PKCS11_DELETE_CERT        27
#define PKCS11_F_PKCS11_CERT_DIGEST        28
#define PKCS11_F_PKEY_GOST01_CP_SIGN       32
#define PKCS11_F_PKCS11_VKO_COMPUTE_KEY    33
#define PKCS11_F_PKCS11_KEY_WRAP           34
#define PKCS11_F_PKCS11_SYMMETRIC_ENCRYPT  35
#define PKCS11_F_PKCS11_KEY_UNWRAP         36
#define PKCS11_F_PKCS11_SYMMETRIC_DECRYPT  39
#define PKCS11_F_PKCS11_DELETE_SYMMETRIC_KEY 42
#define PKCS11_F_PKCS11_IMPORT_SYMMETRIC_KEY 43
#define PKCS11_F_PKCS11_DIGEST_INIT        44
#define PKCS11_F_PKCS11_DIGEST_UPDATE      45
#define PKCS11_F_PKCS11_DIGEST_FINAL       46
#define PKCS11_F_PKCS11_GET_PUBKEY_VALUE   47
#define PKCS11_F_PKCS11_FORMAT_TOKEN       48
#define PKCS11_F_PKCS11_GET_JOURNAL        49
#define PKCS11_F_PKCS11_CHANGE_PIN2        50
#define PKCS11_F_PKCS11_FIND_KEY_BY_ID     51
#define PKCS11_F_PKCS11_GET_TOKEN_INFO     54
#define PKCS11_F_PKCS11_GET_MECHANISMS     55
#define PKCS11_F_PKCS11_VKO                56
#define PKCS11_F_PKCS11_WAIT_FOR_SLOT_EVENT 57
#define PKCS11_F_PKCS11_UNBLOCK_PIN        58

/* The library's own reasons; every other reason is a PKCS#11 return code. */
#define PKCS11_LOAD_MODULE_ERROR       0x401
#define PKCS11_MODULE_LOADED_ERROR     0x402
#define PKCS11_SYMBOL_NOT_FOUND_ERROR  0x403
#define PKCS11_NOT_SUPPORTED           0x404
#define PKCS11_NO_SESSION              0x405
#define PKCS11_BUFFER_TOO_SMALL        0x407
#define PKCS11_ERR_NO_MEMORY           0x408
#define PKCS11_KEYID_ERR               0x409
#define PKCS11_MULTIPLE_KEYS           0x40A
#define PKCS11_KEY_NOT_FOUND           0x40B
#define PKCS11_MULTIPLE_CERTS          0x40C
#define PKCS11_CERT_NOT_FOUND          0x40D
#define PKCS11_NOT_GOST_KEY            0x40E
#define PKCS11_VENDOR_REASON_FIRST     0x40F

/* The library's OpenSSL error-library number, taken once and kept. */
int get_libp11_lib_error_code(void);

/* Registers the library's name and reason texts once; returns the number. */
int ERR_load_PKCS11_strings(void);

/* Pushes one entry under the library's number. */
void ERR_libp11_error(int function, int reason, const char *file, int line);

/* The reason under which a PKCS#11 return code is reported. */
unsigned long pkcs11_map_error(CK_RV rv);

#define PKCS11err(f, r) ERR_libp11_error((f), (int)(r), OPENSSL_FILE, OPENSSL_LINE)
#define P11err(f, rv) PKCS11err((f), pkcs11_map_error(rv))

#ifdef __cplusplus
}
#endif

#endif /* P11_ERR_H */
