// Shared loops of the EVP speed benchmarks: each reports bytes/s over
// buffers of state.range(0) bytes.
#ifndef ZV_BENCH_EVP_H
#define ZV_BENCH_EVP_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <openssl/evp.h>

// One whole message per iteration: init, (afterInit, e.g. a MAC key), update, final.
inline void benchDigest(benchmark::State &state, const EVP_MD *md,
                        void (*afterInit)(EVP_MD_CTX *) = nullptr)
{
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5a);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        if (afterInit != nullptr)
            afterInit(ctx);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Keyed once; every iteration restarts the stream from iv (no new key schedule).
inline void benchCipher(benchmark::State &state, const EVP_CIPHER *cipher,
                        const unsigned char *key, const unsigned char *iv)
{
    std::vector<unsigned char> in(static_cast<size_t>(state.range(0)), 0x5a);
    std::vector<unsigned char> out(in.size() + EVP_MAX_BLOCK_LENGTH);
    int len = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

#endif
