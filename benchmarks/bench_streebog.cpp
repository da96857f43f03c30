// Speed of GOST R 34.11-2012 (Streebog), 256 and 512 bits, through EVP.
#include "bench_evp.h"
#include "gosthash2012.h"

namespace {

void streebog(benchmark::State &state, const EVP_MD *(*md)(void))
{
    benchDigest(state, md());
}

} // namespace

BENCHMARK_CAPTURE(streebog, 256, soft_digest_gost2012_256)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(streebog, 512, soft_digest_gost2012_512)->Arg(1 << 10)->Arg(1 << 20);
