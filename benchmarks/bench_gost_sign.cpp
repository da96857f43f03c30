// GOST R 34.10 signatures, verifications, VKO and key transport through the
// engine's public-key methods.
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "gost_lcl.h"
#include "zv_gost_engine.h"

namespace {

// Runs zv_ge_init once during static initialisation, before any benchmark generates a key through
// the engine.
const bool kEngineReady = [] { zv_ge_init(); return true; }();

// One key per row: its NID, the paramset string for key generation, and the length in bytes of the
// hash that is signed (64 for the 512-bit key).
struct KeyType {
    int nid;
    const char *paramset;
    size_t hashLen;
};
// Indexed by state.range(0); DenseRange(0, 2) runs all three rows, from 0 (2001) to 2 (2012-512).
const KeyType kKeyTypes[] = {
    {NID_id_GostR3410_2001, "A", 32},
    {NID_id_GostR3410_2012_256, "A", 32},
    {NID_id_GostR3410_2012_512, "A", 64},
};

// The caller owns the returned key and frees it with EVP_PKEY_free.
EVP_PKEY *generate(const KeyType &t)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(t.nid, nullptr);
    EVP_PKEY *key = nullptr;
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_ctrl_str(ctx, "paramset", t.paramset);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// Only the signing is timed, because the key and context are made before the loop.
void BM_Sign(benchmark::State &state)
{
    const KeyType &t = kKeyTypes[state.range(0)];
    EVP_PKEY *key = generate(t);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(ctx);
    std::vector<unsigned char> hash(t.hashLen, 0x5a), sig(128);
    for (auto _ : state) {
        // Reset to the buffer's full 128 bytes each time, because EVP_PKEY_sign replaces len with
        // the length of the signature.
        size_t len = sig.size();
        if (EVP_PKEY_sign(ctx, sig.data(), &len, hash.data(), hash.size()) != 1)
            state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(sig.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(OBJ_nid2sn(t.nid));
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
}
BENCHMARK(BM_Sign)->DenseRange(0, 2);

void BM_Verify(benchmark::State &state)
{
    const KeyType &t = kKeyTypes[state.range(0)];
    EVP_PKEY *key = generate(t);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::vector<unsigned char> hash(t.hashLen, 0x5a), sig(128);
    size_t len = sig.size();
    EVP_PKEY_sign_init(ctx);
    // One signature made before timing starts; len keeps its length for every verification.
    EVP_PKEY_sign(ctx, sig.data(), &len, hash.data(), hash.size());
    // The same context is set up again for verifying, so the loop times EVP_PKEY_verify and
    // nothing else.
    EVP_PKEY_verify_init(ctx);
    for (auto _ : state) {
        if (EVP_PKEY_verify(ctx, sig.data(), len, hash.data(), hash.size()) != 1)
            state.SkipWithError("verify failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(OBJ_nid2sn(t.nid));
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
}
BENCHMARK(BM_Verify)->DenseRange(0, 2);

void BM_Vko(benchmark::State &state)
{
    const KeyType &t = kKeyTypes[state.range(0)];
    EVP_PKEY *a = generate(t), *b = generate(t);
    unsigned char ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[32];
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(a, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, b);
    // The 8-byte UKM is passed through the IV control once, before the loop; every derive then
    // runs on the same context.
    EVP_PKEY_CTX_ctrl(ctx, -1, -1, EVP_PKEY_CTRL_SET_IV, 8, ukm);
    for (auto _ : state) {
        size_t len = sizeof(out);
        if (EVP_PKEY_derive(ctx, out, &len) != 1)
            state.SkipWithError("derive failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(OBJ_nid2sn(t.nid));
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
}
BENCHMARK(BM_Vko)->DenseRange(0, 2);

void BM_KeyTransport(benchmark::State &state)
{
    const KeyType &t = kKeyTypes[state.range(0)];
    // ArgsProduct gives six runs; for example {2, 1} decrypts with the 2012-512 key.
    const bool decrypt = state.range(1) != 0;
    EVP_PKEY *key = generate(t);
    unsigned char cek[32] = {7}, out[32];
    std::vector<unsigned char> wrapped(512);
    size_t wlen = wrapped.size();
    EVP_PKEY_CTX *enc = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(enc);
    // The key wrapped here, with its length in wlen, is what every decrypt iteration unwraps.
    EVP_PKEY_encrypt(enc, wrapped.data(), &wlen, cek, sizeof(cek));
    for (auto _ : state) {
        if (decrypt) {
            // Decryption makes and frees its context in each iteration, so that setup is timed,
            // while encryption reuses enc.
            EVP_PKEY_CTX *dec = EVP_PKEY_CTX_new(key, nullptr);
            size_t len = sizeof(out);
            EVP_PKEY_decrypt_init(dec);
            if (EVP_PKEY_decrypt(dec, out, &len, wrapped.data(), wlen) != 1)
                state.SkipWithError("decrypt failed");
            EVP_PKEY_CTX_free(dec);
        } else {
            size_t len = wrapped.size();
            if (EVP_PKEY_encrypt(enc, wrapped.data(), &len, cek, sizeof(cek)) != 1)
                state.SkipWithError("encrypt failed");
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::string(OBJ_nid2sn(t.nid)) + (decrypt ? " decrypt" : " encrypt"));
    EVP_PKEY_CTX_free(enc);
    EVP_PKEY_free(key);
}
BENCHMARK(BM_KeyTransport)->ArgsProduct({{0, 1, 2}, {0, 1}});

} // namespace
