/* The QJL unit's AVX2 level (the build compiles this file for AVX2, FMA and
 * F16C): the projection with its 256 fmaf chains in registers, and the kernel
 * bodies of qjl_internal.h compiled for the level. */
#include "qjl_internal.h"

#include <immintrin.h>

/* The same fmaf chains as qjl_project_body, vectorised across the 256
 * independent outputs in two passes of 128 (16 registers each). Each output
 * still takes its products in ascending d from +0, one fused multiply-add
 * each, so the bits are the portable loop's. */
static void qjl_project_avx2(const float *v, const float *proj, float *p) {
    for (int half = 0; half < 2; half++) {
        __m256 acc[16];
        for (int r = 0; r < 16; r++) acc[r] = _mm256_setzero_ps();
        const float *col = proj + 128 * half;
        for (int d = 0; d < ORVIK_HEAD_DIM; d++) {
            const __m256 vd = _mm256_set1_ps(v[d]);
            const float *row = col + (size_t)d * ORVIK_QJL_PROJ_DIM;
#pragma GCC unroll 16
            for (int r = 0; r < 16; r++) acc[r] = _mm256_fmadd_ps(vd, _mm256_loadu_ps(row + 8 * r), acc[r]);
        }
        for (int r = 0; r < 16; r++) _mm256_storeu_ps(p + 128 * half + 8 * r, acc[r]);
    }
}

/* Also the AVX-512 level's: a wider register gains nothing on one 128-value row. */
void polar_dequantize_avx2(const block_q4_polar *b, const float *s, float *out) { polar_dequantize_body(b, s, out); }

void qjl_weighted_add_avx2(const float *v, float p, float *out) { qjl_weighted_add_body(v, p, out); }

const struct qjl_kernel_table qjl_kernels_avx2 = {
    .name = "avx2",
    .project = qjl_project_avx2,
    .polar_dequantize = polar_dequantize_avx2,
    .weighted_add = qjl_weighted_add_avx2,
};
