/* The QJL unit's AVX-512 level (the build compiles this file for the AVX-512
 * level of orvik_simd.h): the projection in one pass; the Polar and value
 * kernels are the AVX2 level's. */
#include "qjl_internal.h"

#include <immintrin.h>

/* qjl_project_body's 256 fmaf chains in 16 registers of 16, each output's
 * products in ascending d from +0: the portable loop's bits. */
static void qjl_project_avx512(const float *v, const float *proj, float *p) {
    __m512 acc[16];
    for (int r = 0; r < 16; r++) acc[r] = _mm512_setzero_ps();
    for (int d = 0; d < ORVIK_HEAD_DIM; d++) {
        const __m512 vd = _mm512_set1_ps(v[d]);
        const float *row = proj + (size_t)d * ORVIK_QJL_PROJ_DIM;
#pragma GCC unroll 16
        for (int r = 0; r < 16; r++) acc[r] = _mm512_fmadd_ps(vd, _mm512_loadu_ps(row + 16 * r), acc[r]);
    }
    for (int r = 0; r < 16; r++) _mm512_storeu_ps(p + 16 * r, acc[r]);
}

const struct qjl_kernel_table qjl_kernels_avx512 = {
    .name = "avx512",
    .project = qjl_project_avx512,
    .polar_dequantize = polar_dequantize_avx2,
    .weighted_add = qjl_weighted_add_avx2,
};
