// Helpers shared by the engine's tests.
#ifndef ZVGOST_TEST_UTIL_H
#define ZVGOST_TEST_UTIL_H

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "gost_lcl.h"
#include "zv_gost_engine.h"

namespace zvtest {

struct PkeyFree { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct CtxFree { void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); } };
struct BnFree { void operator()(BIGNUM *p) const { BN_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Bytes = std::vector<unsigned char>;

// The engine is registered once, before any test parses a key.
class EngineEnvironment : public ::testing::Environment {
public:
    void SetUp() override { zv_ge_init(); }
};

inline Bytes fromHex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bn bnFromHex(const char *hex)
{
    BIGNUM *bn = nullptr;
    BN_hex2bn(&bn, hex);
    return Bn(bn);
}

// A fresh key of a key type on a parameter set ("paramset" text).
inline Pkey generateKey(int nid, const char *paramset)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(nid, nullptr));
    EVP_PKEY *key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0
            || EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", paramset) <= 0
            || EVP_PKEY_keygen(ctx.get(), &key) <= 0)
        return Pkey();
    return Pkey(key);
}

// A key of a key type on a curve with a given private scalar.
inline Pkey keyFromScalar(int nid, int curve, const BIGNUM *d)
{
    EC_KEY *ec = EC_KEY_new();
    Pkey pkey(EVP_PKEY_new());
    if (ec == nullptr || !pkey || !fill_GOST_EC_params(ec, curve)
            || !EC_KEY_set_private_key(ec, d) || !gost_ec_compute_public(ec)
            || !EVP_PKEY_assign(pkey.get(), nid, ec)) {
        EC_KEY_free(ec);
        return Pkey();
    }
    return pkey;
}

// One public-key operation (EVP_PKEY_sign, _encrypt or _decrypt with its
// init function) on in: asks for the output size first, then runs with an
// output buffer of that size, or of capacity when one is given.  out holds
// what was written; returns OpenSSL's result, -1 when the size query fails.
using PkeyOpInit = int (*)(EVP_PKEY_CTX *);
using PkeyOp = int (*)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *,
                       size_t);
inline int pkeyOp(EVP_PKEY *key, PkeyOpInit init, PkeyOp op, const Bytes &in, Bytes &out,
                  size_t capacity = 0)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    if (!ctx || init(ctx.get()) <= 0 || op(ctx.get(), nullptr, &len, in.data(), in.size()) <= 0)
        return -1;
    if (capacity != 0)
        len = capacity;
    out.assign(len, 0);
    int ret = op(ctx.get(), out.data(), &len, in.data(), in.size());
    out.resize(len);
    return ret;
}

// The library and reason of the newest error entry, then clears the queue.
inline std::pair<int, int> lastError()
{
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    return {ERR_GET_LIB(e), ERR_GET_REASON(e)};
}

// A parameterised case's name: the key type, then the parameter set
// ("Gost2012_256_XA").
inline std::string keyCaseName(int nid, const char *paramset)
{
    std::string name = nid == NID_id_GostR3410_2001       ? "Gost2001"
                       : nid == NID_id_GostR3410_2012_256 ? "Gost2012_256"
                       : nid == NID_id_GostR3410_2012_512 ? "Gost2012_512"
                                                          : "Nid" + std::to_string(nid);
    if (paramset != nullptr) {
        name += '_';
        for (const char *p = paramset; *p != '\0'; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p)))
                name += *p;
    }
    return name;
}

// Name generator for suites whose parameter has nid and paramset members.
struct KeyCaseName {
    template <class P> std::string operator()(const ::testing::TestParamInfo<P> &info) const
    {
        return keyCaseName(info.param.nid, info.param.paramset);
    }
};

} // namespace zvtest

#endif
