/*
 * The engine's token error library (ZVGE): failures of the token paths,
 * with reasons naming the PKCS#11 return code behind them.
 */
#ifndef ZV_GE_ERR_H
#define ZV_GE_ERR_H

#include "zv_pkcs11.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Function codes (shown as the entry's function name). */
#define ZVGE_F_GET_ATTR             100
#define ZVGE_F_GET_PARAMSET_NID     101
#define ZVGE_F_INIT_KEY             102
#define ZVGE_F_SIGN                 103
#define ZVGE_F_DERIVE               104
#define ZVGE_F_UNWRAP               105
#define ZVGE_F_DIGEST_INIT          106
#define ZVGE_F_DIGEST_UPDATE        107
#define ZVGE_F_DIGEST_FINAL         108
#define ZVGE_F_DIGEST_CLEANUP       109
#define ZVGE_F_DIGEST_COPY          110

/* Reasons beyond the PKCS#11 return codes (101 to 188). */
#define ZVGE_R_UNKNOWN_OID             119
#define ZVGE_R_WRONG_BIG_NUMBER        189
#define ZVGE_R_UNKNOWN_KEY_TYPE        190
#define ZVGE_R_NO_SESSION              191
#define ZVGE_R_NO_DIGEST_STATE         192
#define ZVGE_R_NO_DIGEST_DATA          193
#define ZVGE_R_NO_MEMORY_FOR_STATE     194
#define ZVGE_R_DIGEST_TOO_LONG         195
#define ZVGE_R_BAD_DIGEST_STATE        196
/* A PKCS#11 return code without a name of its own. */
#define ZVGE_R_UNNAMED_P11_CODE        68

int get_ZVGE_lib_error_code(void);
int ERR_load_ZVGE_strings(void);
int ERR_unload_ZVGE_strings(void);
void ERR_ZVGE_error(int function, int reason, const char *file, int line);

/* The ZVGE reason for a PKCS#11 return code. */
int zv_ge_convert_p11_err(CK_RV rv);

#define ZVGEerr(f, r) ERR_ZVGE_error((f), (r), OPENSSL_FILE, OPENSSL_LINE)

#ifdef __cplusplus
}
#endif

#endif /* ZV_GE_ERR_H */
