/*
 * Tables of GOST R 34.11-2012, derived at start-up from the standard's
 * substitution pi, byte transposition tau and linear map A.
 */
#ifndef GOSTHASH2012_TABLES_H
#define GOSTHASH2012_TABLES_H

#include <stdint.h>

/*
 * Ax[k][b]: the linear map A applied to the 64-bit word that holds pi(b) in
 * byte k (little-endian).  One LPS of a 512-bit state costs 64 lookups.
 */
extern uint64_t gost2012_Ax[8][256];

/* Iteration constants C1..C12 as little-endian 64-bit words. */
extern uint64_t gost2012_C[12][8];

/* Fills both tables once; safe to call from any thread at any time. */
void gost2012_init_tables(void);

#endif /* GOSTHASH2012_TABLES_H */
