/*
 * Fuzz target: the software token's state file reader.  A state that loads
 * must write out to bytes that load again and write out the same.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "st_internal.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static void write_state(const st_state *st, st_wbuf *out)
{
    memset(out, 0, sizeof(*out));
    st_state_serialise(out, st);
    if (out->failed)
        abort();
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    st_state st, again;
    st_wbuf first, second;

    memset(&st, 0, sizeof(st));
    if (st_state_deserialise(data, size, &st) == 0) {
        write_state(&st, &first);
        memset(&again, 0, sizeof(again));
        if (st_state_deserialise(first.p, first.len, &again) != 0)
            abort();
        write_state(&again, &second);
        if (first.len != second.len || memcmp(first.p, second.p, first.len) != 0)
            abort();
        OPENSSL_clear_free(first.p, first.cap);
        OPENSSL_clear_free(second.p, second.cap);
        st_state_clear(&again);
    }
    st_state_clear(&st);
    return 0;
}
