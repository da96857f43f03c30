/*
 * Binding of the "zvgost" engine: key types, public-key methods, ciphers
 * and digests handed to OpenSSL, and the two ways of loading it (linked
 * into the system with zv_ge_init, or as OpenSSL's dynamic engine module).
 */
#define _GNU_SOURCE
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "engine_int.h"
#include "err.h"
#include "gost_grasshopper_cipher.h"
#include "gost_lcl.h"
#include "gosthash.h"
#include "gosthash2012.h"
#include "p11_session.h"
#include "token_ops.h"

#define ZV_EXPORT __attribute__((visibility("default")))

static EVP_PKEY_METHOD *pmeth_GostR3410_2001, *pmeth_GostR3410_2012_256,
    *pmeth_GostR3410_2012_512, *pmeth_Gost28147_MAC, *pmeth_Gost28147_MAC_12;
static EVP_PKEY_ASN1_METHOD *ameth_GostR3410_2001, *ameth_GostR3410_2012_256,
    *ameth_GostR3410_2012_512, *ameth_Gost28147_MAC, *ameth_Gost28147_MAC_12;

/* Key types: ASN.1 and public-key methods, in the selectors' order. */
static const struct {
    int nid;
    EVP_PKEY_METHOD **pmeth;
    EVP_PKEY_ASN1_METHOD **ameth;
    const char *pem_str;
    const char *info;
} key_types[] = {
    {NID_id_GostR3410_2001, &pmeth_GostR3410_2001, &ameth_GostR3410_2001,
     "GOST2001", "GOST R 34.10-2001"},
    {NID_id_Gost28147_89_MAC, &pmeth_Gost28147_MAC, &ameth_Gost28147_MAC,
     "GOST-MAC", "GOST 28147-89 MAC"},
    {NID_id_GostR3410_2012_256, &pmeth_GostR3410_2012_256, &ameth_GostR3410_2012_256,
     "GOST2012_256", "GOST R 34.10-2012 with 256 bit key"},
    {NID_id_GostR3410_2012_512, &pmeth_GostR3410_2012_512, &ameth_GostR3410_2012_512,
     "GOST2012_512", "GOST R 34.10-2012 with 512 bit key"},
    {NID_gost_mac_12, &pmeth_Gost28147_MAC_12, &ameth_Gost28147_MAC_12,
     "GOST-MAC-12", "GOST 28147-89 MAC with 2012 params"},
};
#define KEY_TYPE_COUNT ((int)(sizeof(key_types) / sizeof(key_types[0])))
static const int pkey_nids[KEY_TYPE_COUNT] = {
    NID_id_GostR3410_2001, NID_id_Gost28147_89_MAC, NID_id_GostR3410_2012_256,
    NID_id_GostR3410_2012_512, NID_gost_mac_12
};

static const struct {
    int nid;
    const EVP_CIPHER *(*make)(void);
    const char *alias; /* the name this engine gives Kuznyechik modes */
} cipher_table[] = {
    {NID_id_Gost28147_89, cipher_gost, NULL},
    {NID_gost89_cnt, cipher_gost_cpacnt, NULL},
    {NID_gost89_cnt_12, cipher_gost_cpcnt_12, NULL},
    {NID_gost89_cbc, cipher_gost_cbc, NULL},
    {NID_kuznyechik_ecb, cipher_gost_grasshopper_ecb, "grasshopper-ecb"},
    {NID_kuznyechik_cbc, cipher_gost_grasshopper_cbc, "grasshopper-cbc"},
    {NID_kuznyechik_cfb, cipher_gost_grasshopper_cfb, "grasshopper-cfb"},
    {NID_kuznyechik_ofb, cipher_gost_grasshopper_ofb, "grasshopper-ofb"},
    {NID_kuznyechik_ctr, cipher_gost_grasshopper_ctr, "grasshopper-ctr"},
};
#define CIPHER_COUNT ((int)(sizeof(cipher_table) / sizeof(cipher_table[0])))

/* The GOST R 34.11 digests hash on the token when the hash switch says so. */
static const struct {
    int nid;
    const EVP_MD *(*make)(void);
} digest_table[] = {
    {NID_id_GostR3411_94, zv_ge_digest_gost},
    {NID_id_Gost28147_89_MAC, imit_gost_cpa},
    {NID_id_GostR3411_2012_256, zv_ge_digest_gost2012_256},
    {NID_id_GostR3411_2012_512, zv_ge_digest_gost2012_512},
    {NID_gost_mac_12, imit_gost_cp_12},
};
#define DIGEST_TABLE_SIZE ((int)(sizeof(digest_table) / sizeof(digest_table[0])))

/*
 * Filled while binding, before OpenSSL hands the engine to other threads,
 * and only read after that.  One binding at a time: the first claims the
 * process's one engine (bound), the engine's destruction gives it back.
 * The lock guards the claim only; OpenSSL's engine calls take OpenSSL's own
 * engine lock, under which it also destroys engines, so they never run
 * with this lock held.
 */
static int cipher_nids[CIPHER_COUNT];
static int digest_nids[DIGEST_TABLE_SIZE];
static int digest_nid_count;
static int bound;
static CRYPTO_ONCE bind_once = CRYPTO_ONCE_STATIC_INIT;
static CRYPTO_RWLOCK *bind_lock;   /* lives as long as the process */

static void make_bind_lock(void)
{
    bind_lock = CRYPTO_THREAD_lock_new();
}

/* Sets the claim to value; with value 1 only when it was free.  1 when
 * set. */
static int claim_binding(int value)
{
    int ok;

    if (!CRYPTO_THREAD_run_once(&bind_once, make_bind_lock) || bind_lock == NULL
            || !CRYPTO_THREAD_write_lock(bind_lock))
        return 0;
    ok = value == 0 || !bound;
    if (ok)
        bound = value;
    CRYPTO_THREAD_unlock(bind_lock);
    return ok;
}

static void fill_nid_lists(void)
{
    for (int i = 0; i < CIPHER_COUNT; i++)
        cipher_nids[i] = cipher_table[i].nid;
    digest_nid_count = 0;
    for (int i = 0; i < DIGEST_TABLE_SIZE; i++)
        if (digest_table[i].make() != NULL)
            digest_nids[digest_nid_count++] = digest_table[i].nid;
}

static int gost_digests(ENGINE *e, const EVP_MD **digest, const int **nids, int nid)
{
    (void)e;
    if (digest == NULL) {
        *nids = digest_nids;
        return digest_nid_count;
    }
    for (int i = 0; i < DIGEST_TABLE_SIZE; i++)
        if (digest_table[i].nid == nid) {
            *digest = digest_table[i].make();
            return *digest != NULL;
        }
    *digest = NULL;
    return 0;
}

static int gost_ciphers(ENGINE *e, const EVP_CIPHER **cipher, const int **nids, int nid)
{
    (void)e;
    if (cipher == NULL) {
        *nids = cipher_nids;
        return CIPHER_COUNT;
    }
    for (int i = 0; i < CIPHER_COUNT; i++)
        if (cipher_table[i].nid == nid) {
            *cipher = cipher_table[i].make();
            return *cipher != NULL;
        }
    *cipher = NULL;
    return 0;
}

static int gost_pkey_meths(ENGINE *e, EVP_PKEY_METHOD **pmeth, const int **nids, int nid)
{
    (void)e;
    if (pmeth == NULL) {
        *nids = pkey_nids;
        return KEY_TYPE_COUNT;
    }
    for (int i = 0; i < KEY_TYPE_COUNT; i++)
        if (key_types[i].nid == nid) {
            *pmeth = *key_types[i].pmeth;
            return *pmeth != NULL;
        }
    *pmeth = NULL;
    return 0;
}

static int gost_pkey_asn1_meths(ENGINE *e, EVP_PKEY_ASN1_METHOD **ameth,
                                const int **nids, int nid)
{
    (void)e;
    if (ameth == NULL) {
        *nids = pkey_nids;
        return KEY_TYPE_COUNT;
    }
    for (int i = 0; i < KEY_TYPE_COUNT; i++)
        if (key_types[i].nid == nid) {
            *ameth = *key_types[i].ameth;
            return *ameth != NULL;
        }
    *ameth = NULL;
    return 0;
}

/*
 * Takes the engine's ciphers and digests out of OpenSSL's name table, as
 * add_names put them there, before they are freed: a later look-up by name
 * then finds nothing rather than freed memory.
 */
static void remove_names(void)
{
    for (int i = 0; i < CIPHER_COUNT; i++) {
        OBJ_NAME_remove(OBJ_nid2sn(cipher_table[i].nid), OBJ_NAME_TYPE_CIPHER_METH);
        OBJ_NAME_remove(OBJ_nid2ln(cipher_table[i].nid), OBJ_NAME_TYPE_CIPHER_METH);
        if (cipher_table[i].alias != NULL)
            OBJ_NAME_remove(cipher_table[i].alias, OBJ_NAME_TYPE_CIPHER_METH);
    }
    for (int i = 0; i < DIGEST_TABLE_SIZE; i++) {
        OBJ_NAME_remove(OBJ_nid2sn(digest_table[i].nid), OBJ_NAME_TYPE_MD_METH);
        OBJ_NAME_remove(OBJ_nid2ln(digest_table[i].nid), OBJ_NAME_TYPE_MD_METH);
    }
}

static int gost_engine_destroy(ENGINE *e)
{
    remove_names();
    zv_ge_release_session(e);
    soft_digest_gost94_free();
    zv_ge_digest_gost_destroy();
    zv_ge_digest_gost2012_256_destroy();
    zv_ge_digest_gost2012_512_destroy();
    soft_digests_gost2012_free();
    imit_gost_cpa_destroy();
    imit_gost_cp_12_destroy();
    cipher_gost_destroy();
    cipher_gost_grasshopper_destroy();
    gost_param_free();
    digest_nid_count = 0;
    /* OpenSSL frees an engine's key methods itself before this call. */
    for (int i = 0; i < KEY_TYPE_COUNT; i++) {
        *key_types[i].pmeth = NULL;
        *key_types[i].ameth = NULL;
    }
    claim_binding(0);
    return 1;
}

static int register_methods(void)
{
    /* ASN.1 methods: 2001, 2012-256, 2012-512, then the two MAC types. */
    static const int ameth_order[] = {0, 2, 3, 1, 4};
    /* Public-key methods: 811, 979, 980, 815, 976. */
    static const int pmeth_order[] = {0, 2, 3, 1, 4};

    for (int i = 0; i < KEY_TYPE_COUNT; i++) {
        int k = ameth_order[i];
        if (!register_ameth_gost(key_types[k].nid, key_types[k].ameth,
                                 key_types[k].pem_str, key_types[k].info))
            return 0;
    }
    for (int i = 0; i < KEY_TYPE_COUNT; i++) {
        int k = pmeth_order[i];
        if (!register_pmeth_gost(key_types[k].nid, key_types[k].pmeth, 0))
            return 0;
    }
    /* Signing and key-transport decryption go to the token for keys that
     * carry token key data. */
    for (int i = 0; i < KEY_TYPE_COUNT; i++) {
        if (key_types[i].nid == NID_id_Gost28147_89_MAC || key_types[i].nid == NID_gost_mac_12)
            continue;
        EVP_PKEY_meth_set_sign(*key_types[i].pmeth, NULL, zv_ge_sign);
        EVP_PKEY_meth_set_decrypt(*key_types[i].pmeth, NULL, zv_ge_vko);
    }
    return 1;
}

static int add_names(void)
{
    static const int digest_order[] = {0, 3, 2, 1, 4};

    for (int i = 0; i < CIPHER_COUNT; i++) {
        const EVP_CIPHER *c = cipher_table[i].make();
        if (c == NULL || !EVP_add_cipher(c))
            return 0;
        if (cipher_table[i].alias != NULL
                && !EVP_add_cipher_alias(OBJ_nid2sn(cipher_table[i].nid),
                                         cipher_table[i].alias))
            return 0;
    }
    for (int i = 0; i < DIGEST_TABLE_SIZE; i++) {
        const EVP_MD *md = digest_table[digest_order[i]].make();
        if (md == NULL || !EVP_add_digest(md))
            return 0;
    }
    return 1;
}

/* Binds once the binding is claimed. */
static int bind_claimed(ENGINE *e)
{
    if (!zv_ge_reserve_slots())
        return 0;
    fill_nid_lists();
    gost_set_key_data_free(zv_ge_key_data_free);
    if (!ENGINE_set_id(e, ZV_GE_ENGINE_ID)
            || !ENGINE_set_name(e, ZV_GE_ENGINE_NAME)
            || !ENGINE_set_digests(e, gost_digests)
            || !ENGINE_set_ciphers(e, gost_ciphers)
            || !ENGINE_set_pkey_meths(e, gost_pkey_meths)
            || !ENGINE_set_pkey_asn1_meths(e, gost_pkey_asn1_meths)
            || !ENGINE_set_cmd_defns(e, get_engine_cmds())
            || !ENGINE_set_ctrl_function(e, zv_ge_control_func)
            || !ENGINE_set_destroy_function(e, gost_engine_destroy))
        return 0;
    if (!register_methods())
        return 0;
    if (!ENGINE_register_ciphers(e) || !ENGINE_register_digests(e)
            || !ENGINE_register_pkey_meths(e))
        return 0;
    if (!add_names())
        return 0;
    ENGINE_register_all_complete();
    ERR_load_GOST_strings();
    ERR_load_ZVGE_strings();
    return 1;
}

int bind_gost(ENGINE *e, const char *id)
{
    if (id != NULL && strcmp(id, ZV_GE_ENGINE_ID) != 0)
        return 0;
    if (!claim_binding(1))
        return 0;
    if (bind_claimed(e))
        return 1;
    /* Freeing e destroys what was bound and gives the claim back; without
     * a destroy function yet, nothing was bound. */
    if (ENGINE_get_destroy_function(e) == NULL)
        claim_binding(0);
    return 0;
}

int zv_ge_init(void)
{
    ENGINE *e = ENGINE_new();

    if (e == NULL)
        return 0;
    if (!bind_gost(e, NULL)) {
        ENGINE_free(e);
        return 0;
    }
    if (!ENGINE_add(e) || !ENGINE_set_default(e, ENGINE_METHOD_ALL)) {
        ENGINE_free(e);
        return 0;
    }
    ENGINE_free(e);
    ERR_clear_error();
    return 1;
}

#ifdef ZV_GE_DYNAMIC_MODULE
#include <dlfcn.h>

/* Entry points of OpenSSL's dynamic engine loading. */
ZV_EXPORT unsigned long v_check(unsigned long v);
ZV_EXPORT int bind_engine(ENGINE *e, const char *id, const dynamic_fns *fns);

unsigned long v_check(unsigned long v)
{
    return v >= OSSL_DYNAMIC_OLDEST ? OSSL_DYNAMIC_VERSION : 0;
}

/*
 * OpenSSL's name tables keep pointers into this module until the process
 * ends, so the module stays mapped after the engine is unloaded.
 */
static void keep_module_loaded(void)
{
    Dl_info info;

    if (dladdr((void *)&keep_module_loaded, &info) && info.dli_fname != NULL)
        (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NODELETE | RTLD_NOLOAD);
}

int bind_engine(ENGINE *e, const char *id, const dynamic_fns *fns)
{
    keep_module_loaded();
    if (ENGINE_get_static_state() != fns->static_state) {
        CRYPTO_set_mem_functions(fns->mem_fns.malloc_fn, fns->mem_fns.realloc_fn,
                                 fns->mem_fns.free_fn);
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, NULL);
    }
    return bind_gost(e, id);
}
#endif
