// Software GOST R 34.10 keys for checking the token's results: keys made
// with the project's GOST library, and the token's public value form
// (x then y, each little-endian).
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <memory>
#include <vector>

#include "gost_lcl.h"

namespace gosttest {

struct EcKeyFree {
    void operator()(EC_KEY *k) const { EC_KEY_free(k); }
};
using EcKey = std::unique_ptr<EC_KEY, EcKeyFree>;

// A software key pair on a curve.
inline EcKey softKey(int nid)
{
    EcKey k(EC_KEY_new());
    if (!fill_GOST_EC_params(k.get(), nid) || !gost_ec_keygen(k.get()))
        return nullptr;
    return k;
}

// The public key of a value in the token's form; null when it is no point.
inline EcKey publicKey(const std::vector<unsigned char> &xy, int nid)
{
    EcKey k(EC_KEY_new());
    int L = static_cast<int>(xy.size() / 2);
    BIGNUM *x = BN_lebin2bn(xy.data(), L, nullptr), *y = BN_lebin2bn(xy.data() + L, L, nullptr);
    bool ok = fill_GOST_EC_params(k.get(), nid) &&
              EC_KEY_set_public_key_affine_coordinates(k.get(), x, y) == 1;
    BN_free(x);
    BN_free(y);
    return ok ? std::move(k) : nullptr;
}

// A key's public point in the token's form, L bytes per coordinate.
inline std::vector<unsigned char> publicValue(const EC_KEY *k, int L)
{
    std::vector<unsigned char> xy(2 * L);
    BIGNUM *x = BN_new(), *y = BN_new();
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(k), EC_KEY_get0_public_key(k), x, y,
                                    nullptr);
    BN_bn2lebinpad(x, xy.data(), L);
    BN_bn2lebinpad(y, xy.data() + L, L);
    BN_free(x);
    BN_free(y);
    return xy;
}

}  // namespace gosttest
