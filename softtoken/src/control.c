/*
 * Test controls: injected faults, the call record, the simulated keypad,
 * the simulated confirmation button and stops at a chosen store write or
 * at chosen calls.  Guarded by a lock of their own so that
 * they work before C_Initialize; when both locks are needed the module lock
 * is taken first.
 */
#include <signal.h>
#include <string.h>

#include <openssl/crypto.h>

#include "st_internal.h"
#include "zv_softtoken_control.h"

#define MAX_FAULTS 16
#define MAX_CALLS 4096

/* One armed fault: the next `times` calls of `function` return `rv`. An entry whose times is 0 is
   free. */
struct fault {
    char function[32];
    CK_RV rv;
    unsigned times;
};

static pthread_mutex_t ctl_lock = PTHREAD_MUTEX_INITIALIZER;
static struct fault faults[MAX_FAULTS];
static zvst_call calls[MAX_CALLS];
/* Counts every recorded call, including calls past MAX_CALLS whose details are not kept. */
static CK_ULONG ncalls;
static unsigned char keypad[ST_MAX_PIN];
static CK_ULONG keypad_len;
static int keypad_set;
static int confirm_answer = ZVST_CONFIRM_GRANT;
static unsigned writes_before_stop; /* 0: no stop */
/* The armed stops at calls: the process stops at the calls of
 * stop_functions[next_stop], then of the next name, and so on. */
static char stop_functions[ZVST_MAX_STOPS][32];
static unsigned nstops, next_stop;
static unsigned calls_before_stop; /* of stop_functions[next_stop]; 0: none */

CK_RV st_control_check(const char *fn)
{
    CK_RV rv = CKR_OK;
    int stop;
    pthread_mutex_lock(&ctl_lock);
    /* Example: with "C_Login,C_Sign" armed, calls_before_stop is 1. The first C_Login call drops
       it to 0 and stops, and next_stop moves to C_Sign with a count of 1, so the next C_Sign call
       stops. After that next_stop equals nstops, the count stays 0, and no later call stops. */
    stop = calls_before_stop > 0 && strcmp(stop_functions[next_stop], fn) == 0 &&
           --calls_before_stop == 0;
    /* The next stop counts the calls made from here on. */
    if (stop && ++next_stop < nstops)
        calls_before_stop = 1;
    pthread_mutex_unlock(&ctl_lock);
    /* Before the call takes any lock, so that other processes go on. */
    if (stop)
        raise(SIGSTOP);
    /* Faults are checked after the stop, so a process resumed from a stop still gets the fault
       armed for that call. The first entry with uses left that names fn answers, and it loses one
       use. */
    pthread_mutex_lock(&ctl_lock);
    for (size_t i = 0; i < MAX_FAULTS; i++) {
        if (faults[i].times > 0 && strcmp(faults[i].function, fn) == 0) {
            rv = faults[i].rv;
            faults[i].times--;
            break;
        }
    }
    pthread_mutex_unlock(&ctl_lock);
    return rv;
}

void st_control_record(const char *fn, CK_SLOT_ID slot, CK_SESSION_HANDLE s,
                       CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE obj, CK_RV rv)
{
    pthread_mutex_lock(&ctl_lock);
    /* Past MAX_CALLS the details are dropped but the count still grows. zvst_call_count can
       therefore exceed the number of entries that can be read back. */
    if (ncalls < MAX_CALLS) {
        zvst_call *c = &calls[ncalls];
        /* Zeroing the record before strncpy with size-1 keeps the name NUL-terminated even when fn
           is cut short. */
        memset(c, 0, sizeof(*c));
        strncpy(c->function, fn, sizeof(c->function) - 1);
        c->slot = slot;
        c->session = s;
        c->mechanism = mech;
        c->object = obj;
        c->rv = rv;
    }
    ncalls++;
    pthread_mutex_unlock(&ctl_lock);
}

void st_control_before_write(void)
{
    int stop;
    pthread_mutex_lock(&ctl_lock);
    /* A value n armed by zvst_stop_at_write stops before the nth write from then on, so 1 stops
       before the next write. Once the counter reaches 0 it stays disarmed. */
    stop = writes_before_stop > 0 && --writes_before_stop == 0;
    pthread_mutex_unlock(&ctl_lock);
    if (stop)
        raise(SIGSTOP);
}

/* Hands out the keypad PIN only once: afterwards the buffer is wiped and unset, so a second call
   returns 0 until a test sets a new PIN. The pin buffer must have room for ST_MAX_PIN bytes. */
int st_control_take_keypad(unsigned char *pin, CK_ULONG *len)
{
    int have;
    pthread_mutex_lock(&ctl_lock);
    have = keypad_set;
    if (have) {
        memcpy(pin, keypad, keypad_len);
        *len = keypad_len;
        OPENSSL_cleanse(keypad, sizeof(keypad));
        keypad_set = 0;
    }
    pthread_mutex_unlock(&ctl_lock);
    return have;
}

int st_control_confirm(void)
{
    int answer;
    pthread_mutex_lock(&ctl_lock);
    answer = confirm_answer;
    pthread_mutex_unlock(&ctl_lock);
    /* Any answer other than ZVST_CONFIRM_GRANT counts as a refusal. */
    return answer == ZVST_CONFIRM_GRANT;
}

/* Takes only the module lock and never ctl_lock, so a presence change keeps the lock order. Before
   C_Initialize it fails with CKR_CRYPTOKI_NOT_INITIALIZED. */
static CK_RV set_presence(CK_SLOT_ID slot, int present)
{
    CK_RV rv;
    pthread_mutex_lock(&st_lock);
    rv = st_g.initialized ? st_set_present_locked(slot, present)
                          : CKR_CRYPTOKI_NOT_INITIALIZED;
    pthread_mutex_unlock(&st_lock);
    return rv;
}

ST_EXPORT CK_RV zvst_insert_token(CK_SLOT_ID slot)
{
    return set_presence(slot, 1);
}

ST_EXPORT CK_RV zvst_remove_token(CK_SLOT_ID slot)
{
    return set_presence(slot, 0);
}

ST_EXPORT CK_RV zvst_fail_next(const char *function, CK_RV rv, unsigned times)
{
    CK_RV res = CKR_HOST_MEMORY;
    struct fault *slot = NULL;
    if (function == NULL || strlen(function) >= sizeof(faults[0].function))
        return CKR_ARGUMENTS_BAD;
    pthread_mutex_lock(&ctl_lock);
    /* An entry already armed for the same function is overwritten, even when a free entry comes
       before it; otherwise the first free entry is used. If all MAX_FAULTS entries are busy with
       other functions, the result is CKR_HOST_MEMORY. A times of 0 disarms the function's entry. */
    for (size_t i = 0; i < MAX_FAULTS; i++) {
        if (faults[i].times > 0 && strcmp(faults[i].function, function) == 0) {
            slot = &faults[i];
            break;
        }
        if (slot == NULL && faults[i].times == 0)
            slot = &faults[i];
    }
    if (slot != NULL) {
        strcpy(slot->function, function);
        slot->rv = rv;
        slot->times = times;
        res = CKR_OK;
    }
    pthread_mutex_unlock(&ctl_lock);
    return res;
}

ST_EXPORT CK_ULONG zvst_call_count(void)
{
    CK_ULONG n;
    pthread_mutex_lock(&ctl_lock);
    n = ncalls;
    pthread_mutex_unlock(&ctl_lock);
    return n;
}

ST_EXPORT CK_RV zvst_get_call(CK_ULONG index, zvst_call *out)
{
    CK_RV rv = CKR_ARGUMENTS_BAD;
    if (out == NULL)
        return rv;
    pthread_mutex_lock(&ctl_lock);
    /* After more than MAX_CALLS calls, the indexes from MAX_CALLS up are counted but not stored,
       so both limits are checked. */
    if (index < ncalls && index < MAX_CALLS) {
        *out = calls[index];
        rv = CKR_OK;
    }
    pthread_mutex_unlock(&ctl_lock);
    return rv;
}

ST_EXPORT void zvst_clear_calls(void)
{
    pthread_mutex_lock(&ctl_lock);
    /* Only the count is reset. The old entries stay in the array until new calls overwrite them. */
    ncalls = 0;
    pthread_mutex_unlock(&ctl_lock);
}

ST_EXPORT CK_RV zvst_set_keypad_pin(const char *pin)
{
    /* NULL clears the keypad so that no PIN is offered. "" sets an empty PIN that is still
       offered. A PIN longer than the keypad buffer is refused and leaves the keypad unchanged. */
    size_t len = pin != NULL ? strlen(pin) : 0;
    if (len > sizeof(keypad))
        return CKR_PIN_LEN_RANGE;
    pthread_mutex_lock(&ctl_lock);
    OPENSSL_cleanse(keypad, sizeof(keypad));
    if (pin != NULL)
        memcpy(keypad, pin, len);
    keypad_len = len;
    keypad_set = pin != NULL;
    pthread_mutex_unlock(&ctl_lock);
    return CKR_OK;
}

ST_EXPORT void zvst_set_confirmation(int answer)
{
    pthread_mutex_lock(&ctl_lock);
    confirm_answer = answer;
    pthread_mutex_unlock(&ctl_lock);
}

ST_EXPORT void zvst_stop_at_write(unsigned n)
{
    pthread_mutex_lock(&ctl_lock);
    writes_before_stop = n;
    pthread_mutex_unlock(&ctl_lock);
}

/* Arms the stops at the calls of names[0..n-1] in turn, the first at its
 * calls_before-th call; any stops armed before are dropped. */
static void arm_stops(char names[][sizeof(stop_functions[0])], unsigned n,
                      unsigned calls_before)
{
    pthread_mutex_lock(&ctl_lock);
    memcpy(stop_functions, names, n * sizeof(stop_functions[0]));
    nstops = n;
    next_stop = 0;
    /* Names with a calls_before of 0 leave no stop armed. The callers keep n at most
       ZVST_MAX_STOPS. */
    calls_before_stop = n > 0 ? calls_before : 0;
    pthread_mutex_unlock(&ctl_lock);
}

ST_EXPORT CK_RV zvst_stop_at_call(const char *function, unsigned n)
{
    char name[1][sizeof(stop_functions[0])];
    if (function == NULL || strlen(function) >= sizeof(name[0]))
        return CKR_ARGUMENTS_BAD;
    strcpy(name[0], function);
    /* n counts calls of function from now on: 3 stops at its third call, and 0 disarms every stop. */
    arm_stops(name, 1, n);
    return CKR_OK;
}

static int name_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_';
}

ST_EXPORT CK_RV zvst_stop_at_calls(const char *functions)
{
    char names[ZVST_MAX_STOPS][sizeof(stop_functions[0])];
    unsigned n = 0;
    if (functions == NULL)
        return CKR_ARGUMENTS_BAD;
    /* Names of letters, digits and '_' joined by single commas; the armed
     * stops stay as they are when the list is refused. */
    for (const char *p = functions; *p != '\0'; n++) {
        size_t len = 0;
        while (name_char(p[len]))
            len++;
        /* Example: "C_Login,C_Sign" gives two names. The lists "a,,b", "a," and "a b" are refused,
           as is a name of sizeof(names[0]) characters or more, or more than ZVST_MAX_STOPS names.
           An empty string gives n of 0 and so disarms all stops. */
        if (len == 0 || len >= sizeof(names[0]) || n == ZVST_MAX_STOPS ||
            (p[len] != '\0' && (p[len] != ',' || p[len + 1] == '\0')))
            return CKR_ARGUMENTS_BAD;
        memcpy(names[n], p, len);
        names[n][len] = '\0';
        /* Steps past the name and past its comma, if there is one. */
        p += len + (p[len] == ',');
    }
    arm_stops(names, n, 1);
    return CKR_OK;
}

ST_EXPORT void zvst_reset(void)
{
    /* The module lock is released before ctl_lock is taken, which keeps the lock order. Each slot
       gets back the presence its configuration gives, and pending slot events are dropped. */
    pthread_mutex_lock(&st_lock);
    if (st_g.initialized) {
        for (size_t i = 0; i < st_g.conf.nslots; i++)
            st_set_present_locked(i, st_g.conf.tokens[i].present);
        st_g.nevents = 0;
    }
    pthread_mutex_unlock(&st_lock);
    pthread_mutex_lock(&ctl_lock);
    memset(faults, 0, sizeof(faults));
    ncalls = 0;
    OPENSSL_cleanse(keypad, sizeof(keypad));
    keypad_len = 0;
    keypad_set = 0;
    confirm_answer = ZVST_CONFIRM_GRANT;
    writes_before_stop = 0;
    nstops = 0;
    next_stop = 0;
    calls_before_stop = 0;
    pthread_mutex_unlock(&ctl_lock);
}
