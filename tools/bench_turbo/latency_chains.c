/* The latency loops of latency_chains.h (C, so that nothing reorders them). */
#include "latency_chains.h"

#include <math.h>

float chain_addss(const float *x, int n, float acc) {
    for (int i = 0; i < n; ++i) acc = acc + x[i];
    return acc;
}

double chain_addsd(const double *p, int n, double acc) {
    for (int i = 0; i < n; ++i) acc = acc + p[i];
    return acc;
}

float chain_sqrt_div(float x, int n) {
    for (int i = 0; i < n; ++i) x = 2.0f / sqrtf(x);
    return x;
}
