/* The fused multiply-add chain. On x86-64 the build compiles this file for
 * the AVX2 level, so that fmaf is the instruction; it is called only where
 * the machine runs that level. */
#include "latency_chains.h"

#include <math.h>

float chain_fma(const float *x, int n, float acc) {
    for (int i = 0; i < n; ++i) acc = fmaf(x[i], x[i], acc);
    return acc;
}
