// Speed of the Kuznyechik ciphers (ECB, CBC, CTR) through EVP.
#include "bench_evp.h"
#include "gost_grasshopper_cipher.h"

namespace {

// The static arrays keep the same key and IV for every run of every mode.
void kuznyechik(benchmark::State &state, const EVP_CIPHER *(*cipher)(void))
{
    static const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    // Only eight of the sixteen bytes are given, so the other eight are zero.
    static const unsigned char iv[16] = {9, 10, 11, 12, 13, 14, 15, 16};
    benchCipher(state, cipher(), key, iv);
}

} // namespace

// Three modes, each at 1 KiB and at 1 MiB buffers, each keyed once per run by benchCipher.
BENCHMARK_CAPTURE(kuznyechik, ecb, cipher_gost_grasshopper_ecb)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(kuznyechik, cbc, cipher_gost_grasshopper_cbc)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(kuznyechik, ctr, cipher_gost_grasshopper_ctr)->Arg(1 << 10)->Arg(1 << 20);
