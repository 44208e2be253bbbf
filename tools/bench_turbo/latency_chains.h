/* Tiny dependent-chain loops that measure the latency floors of the codec's
 * serial chains (latency, not throughput): n operations starting from acc. */
#ifndef BENCH_LATENCY_CHAINS_H
#define BENCH_LATENCY_CHAINS_H

#ifdef __cplusplus
extern "C" {
#endif

float chain_addss(const float *x, int n, float acc);    /* acc = acc + x[i]            */
double chain_addsd(const double *p, int n, double acc); /* acc = acc + p[i]            */
float chain_sqrt_div(float x, int n);                   /* x = c / sqrtf(x), n times   */
/* acc = fmaf(x[i], x[i], acc) (latency_fma.c; on x86-64 built for the AVX2 level) */
float chain_fma(const float *x, int n, float acc);

#ifdef __cplusplus
}
#endif

#endif
