/* GOST R 34.11 hashes chosen by NID; see gost_hash_any.h. */
#include <string.h>

#include <openssl/obj_mac.h>

#include "gost_hash_any.h"

/* Zeroes the whole context, records nid, then sets up only the matching union member; an unknown
   NID returns 0, leaving the context zeroed apart from nid. */
int gost_hash_init(gost_hash_ctx *c, int nid)
{
    memset(c, 0, sizeof(*c));
    c->nid = nid;
    switch (nid) {
    case NID_id_GostR3411_94:
        /* The 94 hash state holds a pointer into this same context, so it is set before gost_init
           and start_hash; gost_hash_copy has to redo it. */
        c->u.g94.h.cipher = &c->u.g94.cipher;
        gost_init(&c->u.g94.cipher, &GostR3411_94_CryptoProParamSet);
        return start_hash(&c->u.g94.h);
    case NID_id_GostR3411_2012_256:
        return init_gost2012_hash_ctx(&c->u.g2012, 256);
    case NID_id_GostR3411_2012_512:
        return init_gost2012_hash_ctx(&c->u.g2012, 512);
    default:
        return 0;
    }
}

/* 64 only for the 512-bit hash; GOST R 34.11-94, the 256-bit hash and any other NID all give 32. */
size_t gost_hash_size(const gost_hash_ctx *c)
{
    return c->nid == NID_id_GostR3411_2012_512 ? 64 : 32;
}

/* Any nid other than the 94 one goes to the 2012 hash, so this needs a successful gost_hash_init
   first. */
int gost_hash_update(gost_hash_ctx *c, const void *data, size_t len)
{
    /* Empty input returns 1 without touching either hash state. */
    if (len == 0)
        return 1;
    if (c->nid == NID_id_GostR3411_94)
        return hash_block(&c->u.g94.h, data, len);
    gost2012_hash_block(&c->u.g2012, data, len);
    return 1;
}

int gost_hash_final(gost_hash_ctx *c, unsigned char *md)
{
    if (c->nid == NID_id_GostR3411_94)
        return finish_hash(&c->u.g94.h, md);
    gost2012_finish_hash(&c->u.g2012, md);
    return 1;
}

void gost_hash_copy(gost_hash_ctx *dst, const gost_hash_ctx *src)
{
    memcpy(dst, src, sizeof(*dst));
    /* memcpy left h.cipher pointing at src's cipher; pointing it at dst's own keeps the two
       contexts independent. */
    if (dst->nid == NID_id_GostR3411_94)
        dst->u.g94.h.cipher = &dst->u.g94.cipher;
}
