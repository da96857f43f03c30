// Speed of the Kuznyechik ciphers (ECB, CBC, CTR) through EVP.
#include <benchmark/benchmark.h>

#include <vector>

#include <openssl/evp.h>

#include "gost_grasshopper_cipher.h"

namespace {

void kuznyechik(benchmark::State &state, const EVP_CIPHER *(*cipher)(void))
{
    std::vector<unsigned char> in(static_cast<size_t>(state.range(0)), 0x5a), out(in.size());
    const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8};
    const unsigned char iv[16] = {9, 10, 11, 12};
    int len = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK_CAPTURE(kuznyechik, ecb, cipher_gost_grasshopper_ecb)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(kuznyechik, cbc, cipher_gost_grasshopper_cbc)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(kuznyechik, ctr, cipher_gost_grasshopper_ctr)->Arg(1 << 10)->Arg(1 << 20);
