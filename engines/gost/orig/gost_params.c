/*
 * GOST R 34.10 parameter sets (curves): y^2 = x^3 + a*x + b over GF(p) with
 * the generator (x, y) of prime order q.  Constants of RFC 4357 (the 2001
 * sets) and RFC 7836 (the TC26 512-bit sets).
 */
#include <string.h>

#include <openssl/crypto.h>

#include "gost_lcl.h"

/* The CryptoPro A and C curve constants are named so that the A/XchA and C/XchB rows share them.
   Each value is a hex string parsed by BN_hex2bn. */
#define CP_A_P "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97"
#define CP_A_A "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94"
#define CP_A_B "A6"
#define CP_A_Q "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893"
#define CP_A_X "1"
#define CP_A_Y "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14"

#define CP_C_P "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B"
#define CP_C_A "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598"
#define CP_C_B "805A"
#define CP_C_Q "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9"
#define CP_C_X "0"
#define CP_C_Y "41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67"

/* Rows give a, b, p, q, x, y in the order build_group parses them. The NID_undef row ends the
   table and is where find_curve stops. */
const r3410_curve_row R3410_2001_paramset[] = {
    /* id-GostR3410-2001-TestParamSet */
    {NID_id_GostR3410_2001_TestParamSet,
     "7",
     "5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E",
     "8000000000000000000000000000000000000000000000000000000000000431",
     "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3",
     "2",
     "08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8"},
    {NID_id_GostR3410_2001_CryptoPro_A_ParamSet,
     CP_A_A, CP_A_B, CP_A_P, CP_A_Q, CP_A_X, CP_A_Y},
    {NID_id_GostR3410_2001_CryptoPro_B_ParamSet,
     "8000000000000000000000000000000000000000000000000000000000000C96",
     "3E1AF419A269A5F866A7D3C25C3DF80AE979259373FF2B182F49D4CE7E1BBC8B",
     "8000000000000000000000000000000000000000000000000000000000000C99",
     "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F",
     "1",
     "3FA8124359F96680B83D1C3EB2C070E5C545C9858D03ECFB744BF8D717717EFC"},
    {NID_id_GostR3410_2001_CryptoPro_C_ParamSet,
     CP_C_A, CP_C_B, CP_C_P, CP_C_Q, CP_C_X, CP_C_Y},
    /* The exchange sets reuse the curves of A and C. */
    {NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet,
     CP_A_A, CP_A_B, CP_A_P, CP_A_Q, CP_A_X, CP_A_Y},
    {NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet,
     CP_C_A, CP_C_B, CP_C_P, CP_C_Q, CP_C_X, CP_C_Y},
    {NID_undef, NULL, NULL, NULL, NULL, NULL, NULL}
};

/* Each 512-bit value is split into two 64-digit literals that the compiler joins. */
const r3410_curve_row R3410_2012_512_paramset[] = {
    /* id-tc26-gost-3410-2012-512-paramSetA */
    {NID_id_tc26_gost_3410_2012_512_paramSetA,
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC4",
     "E8C2505DEDFC86DDC1BD0B2B6667F1DA34B82574761CB0E879BD081CFD0B6265"
     "EE3CB090F30D27614CB4574010DA90DD862EF9D4EBEE4761503190785A71C760",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "27E69532F48D89116FF22B8D4E0560609B4B38ABFAD2B85DCACDB1411F10B275",
     "3",
     "7503CFE87A836AE3A61B8816E25450E6CE5E1C93ACF1ABC1778064FDCBEFA921"
     "DF1626BE4FD036E93D75E6A50E3A41E98028FE5FC235F5B889A589CB5215F2A4"},
    /* id-tc26-gost-3410-2012-512-paramSetB */
    {NID_id_tc26_gost_3410_2012_512_paramSetB,
     "8000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000006C",
     "687D1B459DC841457E3E06CF6F5E2517B97C7D614AF138BCBF85DC806C4B289F"
     "3E965D2DB1416D217F8B276FAD1AB69C50F78BEE1FA3106EFB8CCBC7C5140116",
     "8000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000006F",
     "8000000000000000000000000000000000000000000000000000000000000001"
     "49A1EC142565A545ACFDB77BD9D40CFA8B996712101BEA0EC6346C54374F25BD",
     "2",
     "1A8F7EDA389B094C2C071E3647A8940F3C123B697578C213BE6DD9E6C8EC7335"
     "DCB228FD1EDF4A39152CBCAAF8C0398828041055F94CEEEC7E21340780FE41BD"},
    {NID_undef, NULL, NULL, NULL, NULL, NULL, NULL}
};

/* Linear search of both tables, the 512-bit one first; returns the row of nid, or NULL. */
static const r3410_curve_row *find_curve(int nid)
{
    const r3410_curve_row *tables[] = {R3410_2012_512_paramset,
                                       R3410_2001_paramset};

    /* NID_undef is the terminator's nid, so it must never match a row. */
    if (nid == NID_undef)
        return NULL;
    for (size_t t = 0; t < sizeof(tables) / sizeof(tables[0]); t++)
        for (const r3410_curve_row *row = tables[t]; row->nid != NID_undef; row++)
            if (row->nid == nid)
                return row;
    return NULL;
}

int gost_curve_bits(int nid)
{
    const r3410_curve_row *row = find_curve(nid);

    if (row == NULL)
        return 0;
    /* Four bits per hex digit of q: the 64 digits of the 2001 sets give 256, and the 128 digits of
       the 512-bit sets give 512. */
    return (int)strlen(row->q) * 4;
}

/* Builds the group of a curve row. */
static EC_GROUP *build_group(const r3410_curve_row *row, BN_CTX *ctx)
{
    EC_GROUP *grp = NULL;
    EC_POINT *P = NULL;
    BIGNUM *p, *a, *b, *x, *y, *q;
    int ok = 0;

    /* Temporaries come from ctx and are released by BN_CTX_end on every path. */
    BN_CTX_start(ctx);
    p = BN_CTX_get(ctx);
    a = BN_CTX_get(ctx);
    b = BN_CTX_get(ctx);
    x = BN_CTX_get(ctx);
    y = BN_CTX_get(ctx);
    q = BN_CTX_get(ctx);
    /* Once BN_CTX_get fails, every later call also returns NULL, so checking the last of the six
       covers all of them. */
    if (q == NULL) {
        GOSTerr(GOST_F_FILL_GOST_EC_PARAMS, ERR_R_MALLOC_FAILURE);
        goto end;
    }
    if (!BN_hex2bn(&p, row->p) || !BN_hex2bn(&a, row->a)
            || !BN_hex2bn(&b, row->b) || !BN_hex2bn(&x, row->x)
            || !BN_hex2bn(&y, row->y) || !BN_hex2bn(&q, row->q)) {
        GOSTerr(GOST_F_FILL_GOST_EC_PARAMS, ERR_R_INTERNAL_ERROR);
        goto end;
    }
    grp = EC_GROUP_new_curve_GFp(p, a, b, ctx);
    if (grp == NULL) {
        GOSTerr(GOST_F_FILL_GOST_EC_PARAMS, ERR_R_INTERNAL_ERROR);
        goto end;
    }
    P = EC_POINT_new(grp);
    if (P == NULL) {
        GOSTerr(GOST_F_FILL_GOST_EC_PARAMS, ERR_R_MALLOC_FAILURE);
        goto end;
    }
    if (!EC_POINT_set_affine_coordinates(grp, P, x, y, ctx)
            || !EC_GROUP_set_generator(grp, P, q, NULL)) {
        GOSTerr(GOST_F_FILL_GOST_EC_PARAMS, ERR_R_INTERNAL_ERROR);
        goto end;
    }
    /* The curve name is the row's own nid, so XchA and A build separate groups with different
       names. pkey_gost_init reads this name back as the parameter set. */
    EC_GROUP_set_curve_name(grp, row->nid);
    ok = 1;
 end:
    /* EC_GROUP_set_generator keeps its own copy of the generator, so the point is freed on every
       path. */
    EC_POINT_free(P);
    if (!ok) {
        EC_GROUP_free(grp);
        grp = NULL;
    }
    BN_CTX_end(ctx);
    return grp;
}

/* Groups are built once per curve and shared (keys hold copies). */
static EC_GROUP *groups[16];
/* Created once; group slots are read under its read lock and filled under its write lock. */
static CRYPTO_RWLOCK *groups_lock;
static CRYPTO_ONCE groups_once = CRYPTO_ONCE_STATIC_INIT;

static void groups_init(void)
{
    groups_lock = CRYPTO_THREAD_lock_new();
}

/* Double-checked fill of a slot. A read-locked look comes first; on a miss, a write-locked recheck
   ensures that threads racing on an empty slot build the group only once. A failed build leaves
   the slot NULL, so the next call tries again. */
static EC_GROUP *cached_group(const r3410_curve_row *row, size_t slot, BN_CTX *ctx)
{
    EC_GROUP *grp;

    /* Rejects slots beyond the 16-entry cache. */
    if (slot >= sizeof(groups) / sizeof(groups[0]))
        return NULL;
    if (!CRYPTO_THREAD_run_once(&groups_once, groups_init) || groups_lock == NULL
            || !CRYPTO_THREAD_read_lock(groups_lock)) {
        GOSTerr(GOST_F_FILL_GOST_EC_PARAMS, ERR_R_INTERNAL_ERROR);
        return NULL;
    }
    grp = groups[slot];
    CRYPTO_THREAD_unlock(groups_lock);
    if (grp != NULL)
        return grp;
    /* The read lock is dropped before the write lock is taken, so another thread may have filled
       the slot meanwhile; hence the recheck below. */
    if (!CRYPTO_THREAD_write_lock(groups_lock)) {
        GOSTerr(GOST_F_FILL_GOST_EC_PARAMS, ERR_R_INTERNAL_ERROR);
        return NULL;
    }
    if (groups[slot] == NULL)
        groups[slot] = build_group(row, ctx);
    grp = groups[slot];
    CRYPTO_THREAD_unlock(groups_lock);
    return grp;
}

/* Gives eckey the cached group of nid's curve; EC_KEY_set_group stores its own copy. Slots are row
   indexes: 2001 rows take 0 to 6 and 512-bit rows 8 and up. For example, CryptoPro C is slot 3 and
   512-bit set B is slot 9. */
int fill_GOST_EC_params(EC_KEY *eckey, int nid)
{
    const r3410_curve_row *row = find_curve(nid);
    const EC_GROUP *grp;
    BN_CTX *ctx;
    size_t slot;
    int ok = 0;

    /* A NULL key and an unknown or NID_undef curve both report an unsupported parameter set. */
    if (eckey == NULL || row == NULL) {
        GOSTerr(GOST_F_FILL_GOST_EC_PARAMS, GOST_R_UNSUPPORTED_PARAMETER_SET);
        return 0;
    }
    /* Slot: position among all rows of both tables. */
    if (row >= R3410_2001_paramset
            && row < R3410_2001_paramset + sizeof(R3410_2001_paramset) / sizeof(R3410_2001_paramset[0]))
        slot = (size_t)(row - R3410_2001_paramset);
    else
        slot = 8 + (size_t)(row - R3410_2012_512_paramset);
    /* The BN_CTX is only needed when the group must be built on first use. */
    ctx = BN_CTX_new();
    if (ctx == NULL) {
        GOSTerr(GOST_F_FILL_GOST_EC_PARAMS, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    grp = cached_group(row, slot, ctx);
    if (grp != NULL) {
        /* Leaves ok at 0 when no group could be obtained. */
        ok = EC_KEY_set_group(eckey, grp);
        if (!ok)
            GOSTerr(GOST_F_FILL_GOST_EC_PARAMS, ERR_R_INTERNAL_ERROR);
    }
    BN_CTX_free(ctx);
    return ok;
}
