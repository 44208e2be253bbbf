/*
 * The QJL unit's kernel tables, one per SIMD level (the Turbo unit's level,
 * orvik_simd.h), and the PolarQuant reconstruction that runs through them.
 * The reconstruction lives here rather than beside the quantiser in
 * polar_q4.c: the kernels read that file's tables, and nothing a kernel
 * reaches calls back into the dispatch.
 */
#include "qjl_internal.h"

/* By level; NULL where this build has no kernels of that level (the level
 * below serves). */
static const struct qjl_kernel_table *const tables[ORVIK_SIMD_LEVELS] = {
    [ORVIK_SIMD_PORTABLE] = &qjl_kernels_portable,
#if ORVIK_SIMD_X86
    [ORVIK_SIMD_AVX2] = &qjl_kernels_avx2,
    [ORVIK_SIMD_AVX512] = &qjl_kernels_avx512,
#endif
#if ORVIK_SIMD_ARM64
    [ORVIK_SIMD_NEON] = &qjl_kernels_neon,
#endif
};

const struct qjl_kernel_table *qjl_kernels_at(int level) {
    if (level < 0 || level >= ORVIK_SIMD_LEVELS) level = ORVIK_SIMD_PORTABLE;
    while (tables[level] == NULL) level = orvik_simd_below(level);
    return tables[level];
}

const struct qjl_kernel_table *qjl_kernels(void) { return qjl_kernels_at(orvik_simd_level()); }

void orvik_polar_dequantize_row(const block_q4_polar *blocks, float *out, int64_t n, int use_qjl) {
    if (n < 1 || n % ORVIK_HEAD_DIM != 0) {
        return;
    }
    float s[ORVIK_HEAD_DIM];
    if (use_qjl) {
        orvik_polar_qjl_signs(s);
    }
    const struct qjl_kernel_table *k = qjl_kernels();
    const int64_t rows = n / ORVIK_HEAD_DIM;
    for (int64_t i = 0; i < rows; i++) {
        k->polar_dequantize(&blocks[i], use_qjl ? s : NULL, out + (size_t)i * ORVIK_HEAD_DIM);
    }
}

void orvik_polar_mul_mv(const block_q4_polar *blocks, const float *q, int32_t n_rows, int use_qjl, float *out) {
    float row[ORVIK_HEAD_DIM];
    for (int32_t r = 0; r < n_rows; r++) {
        /* One full reconstruction per row, sign vector included. */
        orvik_polar_dequantize_row(&blocks[r], row, ORVIK_HEAD_DIM, use_qjl);
        double acc = 0.0;
        for (int j = 0; j < ORVIK_HEAD_DIM; j++) {
            acc += (double)row[j] * (double)q[j];
        }
        out[r] = (float)acc;
    }
}
