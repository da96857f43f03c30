/*
 * Test programs' signing nonce: random, unless a test fixed k with
 * gost_ec_sign_set_test_k (the published signature examples).  Linked into
 * the test programs ahead of the library, whose own gost_ec_sign_nonce it
 * replaces.
 */
#include "gost_lcl.h"

static BIGNUM *test_k;

void gost_ec_sign_set_test_k(const BIGNUM *k)
{
    BN_clear_free(test_k);
    test_k = k != NULL ? BN_dup(k) : NULL;
}

int gost_ec_sign_nonce(unsigned char *k, const unsigned char *q, int len)
{
    if (test_k != NULL)
        return BN_bn2lebinpad(test_k, k, len) == len;
    return gost_ec_random_nonce(k, q, len);
}
