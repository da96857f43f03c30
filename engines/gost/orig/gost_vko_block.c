/* The parameter block of the vendor's 2012 key-agreement mechanism. */
#include <string.h>

#include "gost_vko_block.h"

/* Writes the low 32 bits of v least significant byte first and returns the position just after
   them. For example, 0x0102 becomes 02 01 00 00. */
static unsigned char *put_le32(unsigned char *p, unsigned long v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
    return p + 4;
}

size_t gost_vko2012_block(unsigned char *out, unsigned long kdf, const unsigned char *pub,
                          size_t pub_len, const unsigned char *ukm, size_t ukm_len)
{
    unsigned char *p = put_le32(out, kdf);

    p = put_le32(p, (unsigned long)pub_len);
    memcpy(p, pub, pub_len);
    p = put_le32(p + pub_len, (unsigned long)ukm_len);
    memcpy(p, ukm, ukm_len);
    /* The three 4-byte length and function words give the 12. For example, a 64-byte public value
       and an 8-byte UKM give 12 + 64 + 8 = 84. */
    return 12 + pub_len + ukm_len;
}
