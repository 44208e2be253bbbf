/* Kernels the x86 levels share: the AVX-512 table uses the AVX2 forms where
 * a wider one would give no gain (every AVX-512 machine runs them). */
#ifndef ORVIK_CPU_KERNELS_X86_H
#define ORVIK_CPU_KERNELS_X86_H

#include "cpu_kernels.h"

void cpu_x86_score_qjl(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                       int64_t ld, int64_t D, int use_qjl);
/* The scalar end of the exp_sum kernels: r[i0..n), continuing part[]. */
double cpu_x86_exp_sum_tail(float * r, int64_t i0, int64_t n, float mx, uint8_t * nz, double * part);

#endif
