/*
 * Configuration of the simulated slots and tokens, read at C_Initialize from
 * the file named by ZV_SOFTTOKEN_CONFIG (format in softtoken/README.md).
 */
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "st_internal.h"

#define DEFAULT_USER_PIN "12345678"
#define DEFAULT_SO_PIN "87654321"

/* Fills one slot's token with the built-in settings, which a config file then overrides key by
   key. The serial is sixteen hex digits of a fixed base plus the slot index, so the serials of
   slot 0 and slot 1 differ only in the last digit. */
static void token_default(st_token_conf *t, size_t slot)
{
    memset(t, 0, sizeof(*t));
    t->present = 1;
    strcpy(t->model, "ZV Soft Token");
    snprintf(t->serial, sizeof(t->serial), "%016lX", 0x5A560000UL + (unsigned long)slot);
    strcpy(t->label, "ZV Soft Token");
    t->ext_type = 1;
    t->ext_flags = 0x400;
    t->hw_major = 1;
    strcpy(t->so_pin, DEFAULT_SO_PIN);
    strcpy(t->user_pin, DEFAULT_USER_PIN);
    t->so_retries = t->user_retries = 10;
    /* The retries-left values stay CK_UNAVAILABLE_INFORMATION unless the file sets them. The file
       may set them to 0, because apply checks only the upper limit of 255 for these two keys. */
    t->so_retries_left = t->user_retries_left = CK_UNAVAILABLE_INFORMATION;
}

/* All ST_MAX_SLOTS tokens get defaults, not only the one slot that is enabled. A file that only
   raises "slots" therefore exposes complete default tokens in the extra slots. */
void st_conf_default(st_conf *conf)
{
    memset(conf, 0, sizeof(*conf));
    conf->nslots = 1;
    for (size_t i = 0; i < ST_MAX_SLOTS; i++)
        token_default(&conf->tokens[i], i);
}

/* Trims in place. Leading blanks are skipped by moving the returned pointer, and trailing ones are
   overwritten with NULs, so the result points into the caller's buffer. */
static char *trim(char *s)
{
    char *end;
    while (isspace((unsigned char)*s))
        s++;
    end = s + strlen(s);
    while (end > s && isspace((unsigned char)end[-1]))
        *--end = '\0';
    return s;
}

/* A comment starts with '#' at the start of a line or after a blank and
 * runs to the end of the line; a '#' inside a word belongs to the value. */
static char *strip_comment(char *s)
{
    for (char *p = s; *p != '\0'; p++) {
        /* Example: "label = A#1 # note" keeps "A#1" and cuts the line at the '#' that follows the
           blank. */
        if (*p == '#' && (p == s || *(p - 1) == ' ' || *(p - 1) == '\t')) {
            *p = '\0';
            break;
        }
    }
    return s;
}

static int parse_ulong(const char *v, CK_ULONG max, CK_ULONG *out)
{
    char *end;
    unsigned long long n;
    /* strtoull would accept a leading minus and wrap it to a huge value, so a '-' is refused
       first. An empty string would otherwise parse as 0. */
    if (*v == '\0' || *v == '-')
        return -1;
    errno = 0;
    /* Base 0 accepts decimal, hex with a 0x prefix, or octal with a leading 0. So "0x400" and
       "1024" give the same value, and "08" is refused because '8' ends the octal parse before the
       string ends. */
    n = strtoull(v, &end, 0);
    if (errno != 0 || *end != '\0' || n > max)
        return -1;
    *out = (CK_ULONG)n;
    return 0;
}

static int parse_bool(const char *v, int *out)
{
    if (strcmp(v, "yes") == 0 || strcmp(v, "true") == 0 || strcmp(v, "1") == 0)
        *out = 1;
    else if (strcmp(v, "no") == 0 || strcmp(v, "false") == 0 || strcmp(v, "0") == 0)
        *out = 0;
    else
        return -1;
    return 0;
}

static int parse_text(const char *v, char *out, size_t size)
{
    /* The text must leave room for the terminating NUL, so a field of N bytes takes at most N-1
       characters. */
    if (strlen(v) >= size)
        return -1;
    strcpy(out, v);
    return 0;
}

static int apply(st_conf *conf, st_token_conf *t, const char *key, const char *v)
{
    CK_ULONG n;
    /* "slots" is accepted only before the first section, while t is still NULL, and its value must
       be 1 to ST_MAX_SLOTS. */
    if (strcmp(key, "slots") == 0) {
        if (t != NULL || parse_ulong(v, ST_MAX_SLOTS, &n) != 0 || n == 0)
            return -1;
        conf->nslots = n;
        return 0;
    }
    /* Every other key belongs to a [slot N] section. A token key that comes before any section is
       an error, and so is any unknown key. */
    if (t == NULL)
        return -1;
    if (strcmp(key, "present") == 0)
        return parse_bool(v, &t->present);
    if (strcmp(key, "pinpad") == 0)
        return parse_bool(v, &t->pinpad);
    if (strcmp(key, "model") == 0)
        return parse_text(v, t->model, sizeof(t->model));
    if (strcmp(key, "serial") == 0)
        return parse_text(v, t->serial, sizeof(t->serial));
    if (strcmp(key, "label") == 0)
        return parse_text(v, t->label, sizeof(t->label));
    if (strcmp(key, "so_pin") == 0)
        return parse_text(v, t->so_pin, sizeof(t->so_pin));
    if (strcmp(key, "user_pin") == 0)
        return parse_text(v, t->user_pin, sizeof(t->user_pin));
    if (strcmp(key, "type") == 0)
        return parse_ulong(v, 0xFFFFFFFFUL, &t->ext_type);
    if (strcmp(key, "flags") == 0)
        return parse_ulong(v, 0xFFFFFFFFUL, &t->ext_flags);
    if (strcmp(key, "word3") == 0)
        return parse_ulong(v, 0xFFFFFFFFUL, &t->ext_word3);
    if (strcmp(key, "hw_major") == 0) {
        if (parse_ulong(v, 255, &n) != 0)
            return -1;
        t->hw_major = (unsigned)n;
        return 0;
    }
    if (strcmp(key, "so_retries") == 0)
        return parse_ulong(v, 255, &t->so_retries) != 0 || t->so_retries == 0 ? -1 : 0;
    if (strcmp(key, "user_retries") == 0)
        return parse_ulong(v, 255, &t->user_retries) != 0 || t->user_retries == 0 ? -1 : 0;
    if (strcmp(key, "so_retries_left") == 0)
        return parse_ulong(v, 255, &t->so_retries_left);
    if (strcmp(key, "user_retries_left") == 0)
        return parse_ulong(v, 255, &t->user_retries_left);
    return -1;
}

/* The PINs a token starts with must be usable PINs (or empty for none). */
static int check_token(const st_token_conf *t)
{
    size_t so = strlen(t->so_pin), user = strlen(t->user_pin);
    if (so != 0 && (so < ST_MIN_PIN || so > ST_MAX_PIN))
        return -1;
    if (user != 0 && (user < ST_MIN_PIN || user > ST_MAX_PIN))
        return -1;
    if (so == 0 && user != 0) /* no user PIN on an uninitialised token */
        return -1;
    if (t->serial[0] == '\0')
        return -1;
    return 0;
}

CK_RV st_conf_load(st_conf *conf)
{
    const char *path = getenv("ZV_SOFTTOKEN_CONFIG");
    char line[512];
    st_token_conf *cur = NULL;
    FILE *f;
    int bad = 0;

    /* Defaults are loaded first. An unset or empty variable therefore gives the built-in
       configuration and success, and a file overrides only the keys it names. */
    st_conf_default(conf);
    if (path == NULL || *path == '\0')
        return CKR_OK;
    f = fopen(path, "r");
    if (f == NULL)
        return ST_RV_INTERNAL;
    /* The first bad line ends reading, and the lines after it are not looked at. */
    while (!bad && fgets(line, sizeof(line), f) != NULL) {
        char *s, *eq;
        unsigned long idx;
        /* fgets reads at most sizeof(line)-1 bytes. A chunk without a newline that is not the end
           of the file means the line was longer than that, so it is refused instead of being read
           as two lines. A last line without a newline is accepted. */
        if (strchr(line, '\n') == NULL && !feof(f)) {
            bad = 1; /* line too long */
            break;
        }
        s = trim(strip_comment(line));
        if (*s == '\0')
            continue;
        if (*s == '[') {
            char *end;
            /* The header must be exactly "[slot " followed by a digit. Checking the digit stops
               strtoul from accepting a blank or a sign. */
            if (strncmp(s, "[slot ", 6) != 0 || s[strlen(s) - 1] != ']' ||
                !isdigit((unsigned char)s[6])) {
                bad = 1;
                break;
            }
            idx = strtoul(s + 6, &end, 10);
            /* The ']' must follow the number directly, so "[slot 2]" selects slot 2 and "[slot 2
               ]" is refused. The index is checked against ST_MAX_SLOTS, not against the "slots"
               value. */
            if (*end != ']' || idx >= ST_MAX_SLOTS) {
                bad = 1;
                break;
            }
            cur = &conf->tokens[idx];
            continue;
        }
        eq = strchr(s, '=');
        if (eq == NULL) {
            bad = 1;
            break;
        }
        *eq = '\0';
        /* Key and value are trimmed separately, so blanks around '=' are ignored and "label = A B"
           sets "A B". */
        bad = apply(conf, cur, trim(s), trim(eq + 1)) != 0;
    }
    /* A read error marks the file bad even though the loop ended as if at end of file. */
    if (ferror(f))
        bad = 1;
    fclose(f);
    /* Only the tokens in slots below the final "slots" value are checked, so a section for a slot
       beyond that count is never checked. */
    for (size_t i = 0; !bad && i < conf->nslots; i++)
        bad = check_token(&conf->tokens[i]) != 0;
    return bad ? ST_RV_INTERNAL : CKR_OK;
}
