/*
 * CryptoPro KEK diversification, key wrap and key unwrap (RFC 4357,
 * 6.3 to 6.5) over GOST 28147-89.
 */
#include <string.h>

#include <openssl/crypto.h>

#include "gost_keywrap.h"

void keyDiversifyCryptoPro(gost89_state *c, const unsigned char *kek,
                           const unsigned char *ukm, unsigned char *out)
{
    unsigned char s[8];

    /* Copying first lets out and kek be the same buffer; every round then reads and rewrites out
       in place. */
    memmove(out, kek, 32);
    for (int i = 0; i < 8; i++) {
        uint32_t s1 = 0, s2 = 0;

        /* Each round i splits the eight little-endian 32-bit words of the current key by the bits
           of ukm[i]. Words whose bit is set add into s1, and the rest add into s2, both modulo
           2^32. For ukm[i] = 0x01, word 0 goes to s1 and words 1 to 7 go to s2. */
        for (int j = 0; j < 8; j++) {
            const unsigned char *w = out + 4 * j;
            uint32_t k = (uint32_t)w[0] | (uint32_t)w[1] << 8 |
                         (uint32_t)w[2] << 16 | (uint32_t)w[3] << 24;

            if ((ukm[i] >> j) & 1)
                s1 += k;
            else
                s2 += k;
        }
        for (int j = 0; j < 4; j++) {
            s[j] = (unsigned char)(s1 >> (8 * j));
            s[4 + j] = (unsigned char)(s2 >> (8 * j));
        }
        /* The round's key is loaded before out is overwritten, so the 32 bytes are encrypted in
           CFB under themselves with s1 || s2 as the IV. */
        gost_key(c, out);
        gost_enc_cfb(c, s, out, out, 4);
    }
    OPENSSL_cleanse(s, sizeof(s));
}

int keyWrapCryptoPro(gost89_state *c, const unsigned char *kek,
                     const unsigned char *ukm,
                     const unsigned char *session_key,
                     unsigned char *wrapped)
{
    unsigned char kek_ukm[32];
    unsigned char mac[4];

    keyDiversifyCryptoPro(c, kek, ukm, kek_ukm);
    gost_key(c, kek_ukm);
    OPENSSL_cleanse(kek_ukm, sizeof(kek_ukm));
    /* The MAC covers the plaintext session key with the UKM as IV, and unwrapping recomputes it
       after decryption. */
    gost_mac_iv(c, 32, ukm, session_key, 32, mac);
    memmove(wrapped, ukm, 8);
    /* The 32-byte key is encrypted as four 8-byte blocks right after the UKM, which puts the MAC
       at offset 40. */
    gost_enc(c, session_key, wrapped + 8, 4);
    memcpy(wrapped + 40, mac, 4);
    gost_destroy(c);
    return 1;
}

int keyUnwrapCheckMac(const gost89_state *c, const unsigned char *ukm,
                      const unsigned char *encrypted, const unsigned char *mac,
                      unsigned char *session_key)
{
    unsigned char key[32];
    unsigned char computed[4];
    int ok;

    /* Decryption goes to a local buffer so session_key is written only after the MAC matches.
       CRYPTO_memcmp takes the same time wherever the bytes differ. */
    gost_dec(c, encrypted, key, 4);
    gost_mac_iv(c, 32, ukm, key, 32, computed);
    ok = CRYPTO_memcmp(computed, mac, 4) == 0;
    /* An unauthenticated key never reaches the caller. */
    if (ok)
        memcpy(session_key, key, 32);
    else
        OPENSSL_cleanse(session_key, 32);
    OPENSSL_cleanse(key, sizeof(key));
    return ok;
}

int keyUnwrapCryptoPro(gost89_state *c, const unsigned char *kek,
                       const unsigned char *wrapped,
                       unsigned char *session_key)
{
    unsigned char kek_ukm[32];
    int ok;

    /* The first eight bytes of a wrapped key are its UKM, used both to diversify the KEK and as
       the MAC IV. */
    keyDiversifyCryptoPro(c, kek, wrapped, kek_ukm);
    gost_key(c, kek_ukm);
    OPENSSL_cleanse(kek_ukm, sizeof(kek_ukm));
    ok = keyUnwrapCheckMac(c, wrapped, wrapped + 8, wrapped + 40, session_key);
    gost_destroy(c);
    return ok;
}
