/*
 * GOST R 34.11-2012 tables, computed once from the defining constants.
 */
#include <openssl/crypto.h>

#include "gosthash2012_tables.h"
#include "gost_grasshopper_defines.h" /* the substitution pi is shared */

/* Filled by gost2012_init_tables; until then they hold zero, as all static storage does. */
uint64_t gost2012_Ax[8][256];
/* Twelve constants of eight 64-bit words, word j holding bytes 8j..8j+7 of the little-endian
   512-bit constant. */
uint64_t gost2012_C[12][8];

/* Rows of the matrix A (row 0 belongs to the most significant input bit). */
static const uint64_t A[64] = {
    0x8e20faa72ba0b470ULL, 0x47107ddd9b505a38ULL, 0xad08b0e0c3282d1cULL, 0xd8045870ef14980eULL,
    0x6c022c38f90a4c07ULL, 0x3601161cf205268dULL, 0x1b8e0b0e798c13c8ULL, 0x83478b07b2468764ULL,
    0xa011d380818e8f40ULL, 0x5086e740ce47c920ULL, 0x2843fd2067adea10ULL, 0x14aff010bdd87508ULL,
    0x0ad97808d06cb404ULL, 0x05e23c0468365a02ULL, 0x8c711e02341b2d01ULL, 0x46b60f011a83988eULL,
    0x90dab52a387ae76fULL, 0x486dd4151c3dfdb9ULL, 0x24b86a840e90f0d2ULL, 0x125c354207487869ULL,
    0x092e94218d243cbaULL, 0x8a174a9ec8121e5dULL, 0x4585254f64090fa0ULL, 0xaccc9ca9328a8950ULL,
    0x9d4df05d5f661451ULL, 0xc0a878a0a1330aa6ULL, 0x60543c50de970553ULL, 0x302a1e286fc58ca7ULL,
    0x18150f14b9ec46ddULL, 0x0c84890ad27623e0ULL, 0x0642ca05693b9f70ULL, 0x0321658cba93c138ULL,
    0x86275df09ce8aaa8ULL, 0x439da0784e745554ULL, 0xafc0503c273aa42aULL, 0xd960281e9d1d5215ULL,
    0xe230140fc0802984ULL, 0x71180a8960409a42ULL, 0xb60c05ca30204d21ULL, 0x5b068c651810a89eULL,
    0x456c34887a3805b9ULL, 0xac361a443d1c8cd2ULL, 0x561b0d22900e4669ULL, 0x2b838811480723baULL,
    0x9bcf4486248d9f5dULL, 0xc3e9224312c8c1a0ULL, 0xeffa11af0964ee50ULL, 0xf97d86d98a327728ULL,
    0xe4fa2054a80b329cULL, 0x727d102a548b194eULL, 0x39b008152acb8227ULL, 0x9258048415eb419dULL,
    0x492c024284fbaec0ULL, 0xaa16012142f35760ULL, 0x550b8e9e21f7a530ULL, 0xa48b474f9ef5dc18ULL,
    0x70a6a56e2440598eULL, 0x3853dc371220a247ULL, 0x1ca76e95091051adULL, 0x0edd37c48a08a6d8ULL,
    0x07e095624504536cULL, 0x8d70c431ac02a736ULL, 0xc83862965601dd1bULL, 0x641c314b2b8ee083ULL,
};

/* C1..C12 as the standard prints them: big-endian hexadecimal. */
static const char *const C_hex[12] = {
    "b1085bda1ecadae9ebcb2f81c0657c1f2f6a76432e45d016714eb88d7585c4fc"
    "4b7ce09192676901a2422a08a460d31505767436cc744d23dd806559f2a64507",
    "6fa3b58aa99d2f1a4fe39d460f70b5d7f3feea720a232b9861d55e0f16b50131"
    "9ab5176b12d699585cb561c2db0aa7ca55dda21bd7cbcd56e679047021b19bb7",
    "f574dcac2bce2fc70a39fc286a3d843506f15e5f529c1f8bf2ea7514b1297b7b"
    "d3e20fe490359eb1c1c93a376062db09c2b6f443867adb31991e96f50aba0ab2",
    "ef1fdfb3e81566d2f948e1a05d71e4dd488e857e335c3c7d9d721cad685e353f"
    "a9d72c82ed03d675d8b71333935203be3453eaa193e837f1220cbebc84e3d12e",
    "4bea6bacad4747999a3f410c6ca923637f151c1f1686104a359e35d7800fffbd"
    "bfcd1747253af5a3dfff00b723271a167a56a27ea9ea63f5601758fd7c6cfe57",
    "ae4faeae1d3ad3d96fa4c33b7a3039c02d66c4f95142a46c187f9ab49af08ec6"
    "cffaa6b71c9ab7b40af21f66c2bec6b6bf71c57236904f35fa68407a46647d6e",
    "f4c70e16eeaac5ec51ac86febf240954399ec6c7e6bf87c9d3473e33197a93c9"
    "0992abc52d822c3706476983284a05043517454ca23c4af38886564d3a14d493",
    "9b1f5b424d93c9a703e7aa020c6e41414eb7f8719c36de1e89b4443b4ddbc49a"
    "f4892bcb929b069069d18d2bd1a5c42f36acc2355951a8d9a47f0dd4bf02e71e",
    "378f5a541631229b944c9ad8ec165fde3a7d3a1b258942243cd955b7e00d0984"
    "800a440bdbb2ceb17b2b8a9aa6079c540e38dc92cb1f2a607261445183235adb",
    "abbedea680056f52382ae548b2e4f3f38941e71cff8a78db1fffe18a1b336103"
    "9fe76702af69334b7a1e6c303b7652f43698fad1153bb6c374b4c7fb98459ced",
    "7bcd9ed0efc889fb3002c6cd635afe94d8fa6bbbebab076120018021148466798"
    "a1d71efea48b9caefbacd1d7d476e98dea2594ac06fd85d6bcaa4cd81f32d1b",
    "378ee767f11631bad21380b00449b17acda43c32bcdf1d77f82012d430219f9b"
    "5d80ef9d1891cc86e71da4aa88e12852faf417d5d9b21b9948bc924af11bd720",
};

/* Maps '0'..'9' to 0..9 and treats every other character as a lowercase letter counted from 'a',
   so 'a'..'f' give 10..15; C_hex uses only lowercase digits. */
static unsigned hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return (unsigned)(c - '0');
    return (unsigned)(c - 'a' + 10);
}

/* The linear map A: XOR of the rows picked by the set bits of w. */
static uint64_t linear_a(uint64_t w)
{
    /* The result starts at zero, so w == 0 maps to 0, as a linear map must. */
    uint64_t r = 0;
    int bit;

    /* Bit i of w (i = 0 least significant) selects row 63 - i, so w = 1 gives A[63] and w = 1 <<
       63 gives A[0], which keeps row 0 for the most significant bit. */
    for (bit = 0; bit < 64; bit++)
        if ((w >> bit) & 1)
            r ^= A[63 - bit];
    return r;
}

static void fill_tables(void)
{
    int k, b, i;

    /* Runs before any read of grasshopper_pi below. */
    grasshopper_init_tables();
    /* Entry [k][b] places pi(b) at bits 8k..8k+7 and applies A, so an LPS step can XOR eight
       lookups per output word instead of running 64 row XORs. */
    for (k = 0; k < 8; k++)
        for (b = 0; b < 256; b++)
            gost2012_Ax[k][b] = linear_a((uint64_t)grasshopper_pi[b] << (8 * k));

    /* Hex text is most significant first; word j holds bytes 8j..8j+7. */
    for (i = 0; i < 12; i++) {
        for (k = 0; k < 64; k++) {
            /* Byte k of the little-endian value is hex pair 63 - k from the start: k = 0 reads the
               last two characters (least significant), k = 63 the first two. */
            const char *p = C_hex[i] + 2 * (63 - k);
            uint64_t byte = (hex_digit(p[0]) << 4) | hex_digit(p[1]);

            /* Each word is cleared on its first byte, so the OR-ing below never depends on what
               the table held before. */
            if (k % 8 == 0)
                gost2012_C[i][k / 8] = 0;
            /* Byte k lands in word k / 8 at shift 8 * (k % 8); k = 9 goes to word 1, bits 8..15.
               byte is 64-bit, so the shift of up to 56 does not overflow. */
            gost2012_C[i][k / 8] |= byte << (8 * (k % 8));
        }
    }
}

/* Shared by every caller of gost2012_init_tables. */
static CRYPTO_ONCE tables_once = CRYPTO_ONCE_STATIC_INIT;

void gost2012_init_tables(void)
{
    /* CRYPTO_THREAD_run_once runs fill_tables at most once per process, and concurrent callers
       wait until it has finished, so the tables are complete once this returns. */
    CRYPTO_THREAD_run_once(&tables_once, fill_tables);
}
