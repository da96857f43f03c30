// Speed of GOST R 34.11-94 (CryptoPro parameters) through EVP.
#include "bench_evp.h"
#include "gosthash.h"

namespace {

void gosthash94(benchmark::State &state)
{
    benchDigest(state, soft_digest_gost94());
}

} // namespace

BENCHMARK(gosthash94)->Arg(1 << 10)->Arg(1 << 20);
