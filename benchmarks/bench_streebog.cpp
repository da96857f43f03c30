// Speed of GOST R 34.11-2012 (Streebog), 256 and 512 bits, through EVP.
#include <benchmark/benchmark.h>

#include <vector>

#include <openssl/evp.h>

#include "gosthash2012.h"

namespace {

void streebog(benchmark::State &state, const EVP_MD *(*md)(void))
{
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5a);
    unsigned char out[64];
    unsigned len = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md(), nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK_CAPTURE(streebog, 256, soft_digest_gost2012_256)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(streebog, 512, soft_digest_gost2012_512)->Arg(1 << 10)->Arg(1 << 20);
