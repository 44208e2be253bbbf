/* Plain scalar versions of the Turbo3, Turbo4, TBQ3 and TBQ4 codecs, written
 * straight from the format description for the benchmark's comparison, and the
 * tiny dependent-chain loops that measure the latency floors. Not exported. */
#ifndef BENCH_PLAIN_TURBO_H
#define BENCH_PLAIN_TURBO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void plain_quantize_turbo3(const float *x, uint8_t *blk56);
void plain_dequantize_turbo3(const uint8_t *blk56, float *out);
float plain_dot_turbo3(const float *q, const uint8_t *blk56);
void plain_quantize_turbo4(const float *x, uint8_t *blk72);
void plain_dequantize_turbo4(const uint8_t *blk72, float *out);
float plain_dot_turbo4(const float *q, const uint8_t *blk72);
void plain_quantize_tbq3(const float *x, uint8_t *blk14);
void plain_decode_tbq3(const uint8_t *blk14, float *out);
void plain_quantize_tbq4(const float *x, uint8_t *blk18);
void plain_decode_tbq4(const uint8_t *blk18, float *out);

/* Dependent chains of n operations starting from acc (latency, not throughput). */
float chain_addss(const float *x, int n, float acc);  /* acc = acc + x[i]          */
float chain_fma(const float *x, int n, float acc);    /* acc = fmaf(x[i], x[i], acc) */
double chain_addsd(const double *p, int n, double acc); /* acc = acc + p[i]        */
float chain_sqrt_div(float x, int n);                 /* x = c / sqrtf(x), n times  */

#ifdef __cplusplus
}
#endif

#endif
