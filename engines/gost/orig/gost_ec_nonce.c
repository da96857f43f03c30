/*
 * The signing nonce of the library: always random.  Test programs link
 * their own gost_ec_sign_nonce instead (tests/fixed_nonce.c), so the means
 * to fix k exists only in them.
 */
#include "gost_lcl.h"

int gost_ec_sign_nonce(unsigned char *k, const unsigned char *q, int len)
{
    return gost_ec_random_nonce(k, q, len);
}
