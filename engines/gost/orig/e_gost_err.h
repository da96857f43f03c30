/*
 * The GOST error library: one OpenSSL error library for the GOST algorithm
 * code, with its function names and reason texts.
 */
#ifndef E_GOST_ERR_H
#define E_GOST_ERR_H

#include <openssl/err.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the reason texts once; later calls return 0. */
int ERR_load_GOST_strings(void);
/* Unregisters the texts when they are loaded. */
int ERR_unload_GOST_strings(void);
/* Library number (taken from OpenSSL on first use). */
int ERR_GOST_lib(void);
/* Pushes one error entry: function is a GOST_F_* code, reason GOST_R_*. */
void ERR_GOST_error(int function, int reason, const char *file, int line);

/* Records the caller's file and line through OPENSSL_FILE and OPENSSL_LINE, so each report points
   at the place that raised it. */
#define GOSTerr(f, r) ERR_GOST_error((f), (r), OPENSSL_FILE, OPENSSL_LINE)

/* Function codes: their names become the entry's function text. */
#define GOST_F_DECODE_GOST_ALGOR_PARAMS       100
/* These codes run without gaps. Each one equals its index in GOST_str_functs plus 100, so a new
   code must be appended together with a name at the matching position, or reports will show the
   wrong function text. */
#define GOST_F_ENCODE_GOST_ALGOR_PARAMS       101
#define GOST_F_FILL_GOST_EC_PARAMS            102
#define GOST_F_GET_ENCRYPTION_PARAMS          103
#define GOST_F_GOST89_GET_ASN1_PARAMETERS     104
#define GOST_F_GOST89_SET_ASN1_PARAMETERS     105
#define GOST_F_GOST_CIPHER_CTL                106
#define GOST_F_GOST_EC_COMPUTE_PUBLIC         107
#define GOST_F_GOST_EC_KEYGEN                 108
#define GOST_F_GOST_EC_SIGN                   109
#define GOST_F_GOST_EC_VERIFY                 110
#define GOST_F_GOST_IMIT_CTRL                 111
#define GOST_F_GOST_IMIT_FINAL                112
#define GOST_F_GOST_IMIT_UPDATE               113
#define GOST_F_PARAM_COPY_GOST_EC             114
#define GOST_F_PKEY_GOST01_PARAMGEN           115
#define GOST_F_PKEY_GOST12_PARAMGEN           116
#define GOST_F_PKEY_GOST_CTRL                 117
#define GOST_F_PKEY_GOST_ECCP_DECRYPT         118
#define GOST_F_PKEY_GOST_ECCP_ENCRYPT         119
#define GOST_F_PKEY_GOST_EC_CTRL_STR_256      120
#define GOST_F_PKEY_GOST_EC_CTRL_STR_512      121
#define GOST_F_PKEY_GOST_EC_DERIVE            122
#define GOST_F_PKEY_GOST_MAC_CTRL             123
#define GOST_F_PKEY_GOST_MAC_CTRL_STR         124
#define GOST_F_PKEY_GOST_MAC_KEYGEN           125
#define GOST_F_PRINT_GOST_EC_PUB              126
#define GOST_F_PRIV_DECODE_GOST               127
#define GOST_F_PUB_DECODE_GOST_EC             128
#define GOST_F_PUB_ENCODE_GOST_EC             129
#define GOST_F_UNPACK_CP_SIGNATURE            130
#define GOST_F_VKO_COMPUTE_KEY                131
/* This is the highest code with a name. ERR_GOST_error gives any code above 132 no function text. */
#define GOST_F_PKEY_GOST_MAC_SIGNCTX_INIT     132

/* Reason codes. */
#define GOST_R_BAD_KEY_PARAMETERS_FORMAT                100
/* Reason codes run from 100 to 130 with no gaps. A code shows text only if GOST_str_reasons has an
   R entry for it, because the table is matched by code and not by position. */
#define GOST_R_BAD_PKEY_PARAMETERS_FORMAT               101
#define GOST_R_CANNOT_PACK_EPHEMERAL_KEY                102
#define GOST_R_CTRL_CALL_FAILED                         103
#define GOST_R_ERROR_COMPUTING_SHARED_KEY               104
#define GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO         105
#define GOST_R_ERROR_POINT_MUL                          106
#define GOST_R_INCOMPATIBLE_ALGORITHMS                  107
#define GOST_R_INCOMPATIBLE_PEER_KEY                    108
#define GOST_R_INVALID_CIPHER_PARAMS                    109
#define GOST_R_INVALID_CIPHER_PARAM_OID                 110
#define GOST_R_INVALID_DIGEST_TYPE                      111
#define GOST_R_INVALID_IV_LENGTH                        112
#define GOST_R_INVALID_MAC_KEY_LENGTH                   113
#define GOST_R_INVALID_PARAMSET                         114
#define GOST_R_KEY_IS_NOT_INITIALIZED                   115
#define GOST_R_KEY_PARAMETERS_MISSING                   116
#define GOST_R_MAC_KEY_NOT_SET                          117
#define GOST_R_NO_PARAMETERS_SET                        118
#define GOST_R_NO_PEER_KEY                              119
#define GOST_R_NO_PRIVATE_PART_OF_NON_EPHEMERAL_KEYPAIR 120
#define GOST_R_PUBLIC_KEY_UNDEFINED                     121
#define GOST_R_RNG_ERROR                                122
#define GOST_R_SIGNATURE_MISMATCH                       123
#define GOST_R_SIGNATURE_PARTS_GREATER_THAN_Q           124
#define GOST_R_UKM_NOT_SET                              125
#define GOST_R_UNSUPPORTED_CIPHER_CTL_COMMAND           126
#define GOST_R_UNSUPPORTED_PARAMETER_SET                127
/* 128 and 129 each carry two meanings; one text per code covers both. */
#define GOST_R_INVALID_MAC_KEY_SIZE                     128
/* This code shares 128 with GOST_R_INVALID_MAC_KEY_SIZE. The error queue cannot tell the two
   apart, and the single registered text names both. */
#define GOST_R_WRONG_KEY_TYPE                           128
#define GOST_R_INVALID_MAC_SIZE                         129
/* This code shares 129 with GOST_R_INVALID_MAC_SIZE, and the registered text covers both meanings
   in the same way. */
#define GOST_R_ERROR_PARSING_CIPHER_NID                 129
/* A new reason must take a value other than 128 or 129 unless it is meant to share that value's
   text. */
#define GOST_R_INVALID_MAC_PARAMS                       130

#ifdef __cplusplus
}
#endif

#endif
