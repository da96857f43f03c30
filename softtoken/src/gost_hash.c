/*
 * GOST R 34.11 hashes computed straight through the project's hash
 * functions.  The token never hashes through OpenSSL's EVP layer: in a
 * process where the token GOST engine is OpenSSL's default, EVP would hand
 * the token's own hashing back to the engine, which may in turn hash on this
 * token while it holds its lock.
 */
#include <openssl/crypto.h>

#include "st_internal.h"
#include "gost89.h"
#include "gosthash.h"
#include "gosthash2012.h"

struct st_hash {
    CK_MECHANISM_TYPE mech;
    union {
        gost94_hash_state h94;
        gost2012_hash_state h12;
    } u;
};

st_hash *st_hash_new(CK_MECHANISM_TYPE mech)
{
    st_hash *h = OPENSSL_zalloc(sizeof(*h));

    if (h == NULL)
        return NULL;
    h->mech = mech;
    switch (mech) {
    case CKM_GOSTR3411:
        if (init_gost_hash_ctx(&h->u.h94, &GostR3411_94_CryptoProParamSet)
            && start_hash(&h->u.h94))
            return h;
        done_gost_hash_ctx(&h->u.h94);
        break;
    case CKM_ZV_GOSTR3411_2012_256:
        init_gost2012_hash_ctx(&h->u.h12, 256);
        return h;
    case CKM_ZV_GOSTR3411_2012_512:
        init_gost2012_hash_ctx(&h->u.h12, 512);
        return h;
    default:
        break;
    }
    OPENSSL_free(h);
    return NULL;
}

size_t st_hash_size(const st_hash *h)
{
    return h->mech == CKM_ZV_GOSTR3411_2012_512 ? 64 : 32;
}

void st_hash_update(st_hash *h, const unsigned char *in, size_t len)
{
    if (len == 0)
        return;
    if (h->mech == CKM_GOSTR3411)
        hash_block(&h->u.h94, in, len);
    else
        gost2012_hash_block(&h->u.h12, in, len);
}

/* Writes st_hash_size(h) bytes; the hash can't be continued afterwards. */
void st_hash_final(st_hash *h, unsigned char *out)
{
    if (h->mech == CKM_GOSTR3411)
        finish_hash(&h->u.h94, out);
    else
        gost2012_finish_hash(&h->u.h12, out);
}

void st_hash_free(st_hash *h)
{
    if (h == NULL)
        return;
    if (h->mech == CKM_GOSTR3411)
        done_gost_hash_ctx(&h->u.h94);
    OPENSSL_clear_free(h, sizeof(*h));
}

int st_hash_oneshot(CK_MECHANISM_TYPE mech, const unsigned char *in, size_t len,
                    unsigned char *out)
{
    st_hash *h = st_hash_new(mech);

    if (h == NULL)
        return 0;
    st_hash_update(h, in, len);
    st_hash_final(h, out);
    st_hash_free(h);
    return 1;
}
