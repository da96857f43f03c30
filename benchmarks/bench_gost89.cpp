// Speed of the GOST 28147-89 ciphers (CFB, counter, CBC) and its MAC
// through EVP.
#include "bench_evp.h"
#include "gost_cipher.h"

namespace {

// A 32-byte key that benchCipher uses for every cipher and setMacKey passes, with length 32, to
// the MAC's set-key control.
unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const unsigned char iv[8] = {8, 7, 6, 5, 4, 3, 2, 1};

void gost89(benchmark::State &state, const EVP_CIPHER *(*cipher)(void))
{
    benchCipher(state, cipher(), key, iv);
}

void setMacKey(EVP_MD_CTX *ctx)
{
    // Called by benchDigest after each EVP_DigestInit_ex, so every timed message is keyed again
    // before its update.
    EVP_MD_CTX_ctrl(ctx, GOST_MD_CTRL_SET_KEY, 32, key);
}

void gost89_mac(benchmark::State &state)
{
    benchDigest(state, imit_gost_cpa(), setMacKey);
}

} // namespace

// Each mode runs at 1 KiB and 1 MiB; benchCipher turns the iteration count into bytes per second.
BENCHMARK_CAPTURE(gost89, cfb, cipher_gost)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(gost89, cnt, cipher_gost_cpacnt)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(gost89, cbc, cipher_gost_cbc)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(gost89_mac)->Arg(1 << 10)->Arg(1 << 20);
