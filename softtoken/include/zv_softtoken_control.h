/*
 * Test controls of the software token module.  Tests and other components
 * reach them with dlsym() on the loaded module; every name starts with zvst_.
 * The controls that change slots need an initialised module; the others work
 * at any time and keep their settings across C_Finalize/C_Initialize until
 * zvst_reset().
 */
#ifndef ZV_SOFTTOKEN_CONTROL_H
#define ZV_SOFTTOKEN_CONTROL_H

#include "zv_pkcs11.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One recorded call of the module's standard or extended functions.  Fields
 * that do not apply to the call hold CK_UNAVAILABLE_INFORMATION. */
typedef struct zvst_call {
    char function[32];
    CK_SLOT_ID slot;
    CK_SESSION_HANDLE session;
    CK_MECHANISM_TYPE mechanism;
    CK_OBJECT_HANDLE object;
    CK_RV rv;
} zvst_call;

/* Confirmation answers of the simulated device (tokens of type 4). */
#define ZVST_CONFIRM_GRANT  1
#define ZVST_CONFIRM_REFUSE 0

/* Put the configured token into the slot, or take it out.  Each change
 * queues one slot event; removal ends the slot's sessions and login.
 * CKR_OK, CKR_SLOT_ID_INVALID or CKR_CRYPTOKI_NOT_INITIALIZED. */
CK_RV zvst_insert_token(CK_SLOT_ID slot);
CK_RV zvst_remove_token(CK_SLOT_ID slot);

/* The next `times` calls of `function` (e.g. "C_Login", or an extended
 * entry by its field name such as "getJournal") return rv without doing
 * anything.  times 0 removes the setting.  At most 16 functions at once.
 * "storeWrite" stands for the writes of a token's state file: with an rv
 * other than CKR_OK each of the next `times` fails as on a full disk. */
CK_RV zvst_fail_next(const char *function, CK_RV rv, unsigned times);

/* The call record (up to 4096 calls; later ones are counted, not kept). */
CK_ULONG zvst_call_count(void);
CK_RV zvst_get_call(CK_ULONG index, zvst_call *out);
void zvst_clear_calls(void);

/* The PIN that the device's keypad delivers next (login with a NULL PIN on
 * a PIN-pad token, PIN change on the device); NULL clears it.  It is used
 * once. */
CK_RV zvst_set_keypad_pin(const char *pin);

/* Whether the holder confirms signatures on the device (default: grant). */
void zvst_set_confirmation(int answer);

/* The n-th write of a token's state file from now stops this process
 * (SIGSTOP) before anything of it reaches the store, so that a test can kill
 * the process at that step, as a browser killed there.  0 disarms. */
void zvst_stop_at_write(unsigned n);

/* The n-th call of `function` (named as for zvst_fail_next) from now stops
 * this process (SIGSTOP) before the call does anything or takes any lock, so
 * that a test can let another process act at that point and then resume
 * this one (SIGCONT).  n 0 disarms.  CKR_OK or CKR_ARGUMENTS_BAD. */
CK_RV zvst_stop_at_call(const char *function, unsigned n);

/* The most names that zvst_stop_at_calls takes. */
#define ZVST_MAX_STOPS 8

/* Stops this process (SIGSTOP) at several calls in turn: before the next
 * call of the first of the comma-separated function names, then, once
 * resumed, before the next call of the second name made after that, and so
 * on, e.g. "C_CreateObject,C_FindObjectsInit,C_DestroyObject".  Each stop is
 * made as by zvst_stop_at_call, which this replaces (and which replaces
 * this); "" disarms.  CKR_OK, or CKR_ARGUMENTS_BAD (NULL, more than
 * ZVST_MAX_STOPS names, a name of 32 characters or more, an empty name, a
 * character other than letters, digits, '_' and the separating commas), which
 * leaves the armed stops as they were. */
CK_RV zvst_stop_at_calls(const char *functions);

/* Forget every fault, the call record, the keypad PIN, the confirmation
 * answer and the stops at a write or at calls; with an initialised module also put every
 * slot back into its configured state and drop pending slot events. */
void zvst_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* ZV_SOFTTOKEN_CONTROL_H */
