/* Internal pieces shared by the QJL, PolarQuant and fused-attention sources,
 * and their per-level kernel tables for the tests and benchmarks that compare
 * the levels (orvik_internal_api.h). */
#ifndef ORVIK_QJL_INTERNAL_H
#define ORVIK_QJL_INTERNAL_H

#include "turbo_internal.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
#  define QJL_RESTRICT __restrict
#else
#  define QJL_RESTRICT restrict
#endif

/* Sum over j = 0..255 of (bit j of signs ? +sketch[j] : -sketch[j]), in float,
 * ascending j from +0, one addition per term. Shared by every QJL scorer so
 * that the score of a key is the same bits wherever it is computed. */
ORVIK_CODEC_INTERNAL float qjl_signed_sum(const uint8_t *signs, const float *sketch);

/* ---- Kernel bodies. Each level's file (qjl_portable.c, qjl_avx2.c,
 * qjl_avx512.c) compiles them for its instruction set; every one runs its
 * independent outputs side by side and keeps each output's own operation
 * order, so every level gives the same bits. */

/* p[j] = sum_d v[d] * P[d][j], one fmaf per step in ascending d. The loop runs
 * d outside and j inside, which keeps each p[j]'s own order and reads the
 * matrix row by row; the 256 chains are independent. */
static inline void qjl_project_body(const float *QJL_RESTRICT v, const float *QJL_RESTRICT proj,
                                    float *QJL_RESTRICT p) {
    float acc[ORVIK_QJL_PROJ_DIM]; /* local, so the compiler sees no aliasing with proj */
    for (int j = 0; j < ORVIK_QJL_PROJ_DIM; j++) {
        acc[j] = 0.0f;
    }
    for (int d = 0; d < ORVIK_HEAD_DIM; d++) {
        const float vd = v[d];
        const float *QJL_RESTRICT row = proj + (size_t)d * ORVIK_QJL_PROJ_DIM;
        for (int j = 0; j < ORVIK_QJL_PROJ_DIM; j++) {
            acc[j] = fmaf(vd, row[j], acc[j]);
        }
    }
    memcpy(p, acc, sizeof acc);
}

/* One PolarQuant row into out[0..127]: centroids (plus the residual step
 * along s when s is not NULL, one fmaf each), the unnormalised transform,
 * then x 2^-7 x the half norm. */
static inline void polar_dequantize_body(const block_q4_polar *QJL_RESTRICT b, const float *QJL_RESTRICT s,
                                         float *QJL_RESTRICT out) {
    const float rho = turbo_fp16_to_fp32_inline(b->norm);
    float y[ORVIK_HEAD_DIM];
    for (unsigned j = 0; j < ORVIK_HEAD_DIM; j++) {
        y[j] = ORVIK_POLAR_Q4_CENTROIDS[orvik_polar_code(b, j)];
    }
    if (s != NULL) {
        const float step = (b->residual_sign & 1u) ? ORVIK_POLAR_RESIDUAL_STEP : -ORVIK_POLAR_RESIDUAL_STEP;
        for (int j = 0; j < ORVIK_HEAD_DIM; j++) {
            y[j] = fmaf(s[j], step, y[j]);
        }
    }
    turbo_wht_butterflies(y, ORVIK_HEAD_DIM);
    for (int j = 0; j < ORVIK_HEAD_DIM; j++) {
        out[j] = (y[j] * ORVIK_POLAR_INV_SCALE) * rho;
    }
}

/* out[i] = fmaf(v[i], p, out[i]) for i = 0..127: one value row folded into a
 * head's output with its weight. */
static inline void qjl_weighted_add_body(const float *QJL_RESTRICT v, float p, float *QJL_RESTRICT out) {
    for (int i = 0; i < ORVIK_HEAD_DIM; i++) {
        out[i] = fmaf(v[i], p, out[i]);
    }
}

/* ---- One kernel table per SIMD level (orvik_simd.h), chosen by the same
 * level as the Turbo unit's (qjl_dispatch.c). */
struct qjl_kernel_table {
    const char *name; /* the level's name */
    void (*project)(const float *v, const float *proj, float *p);
    /* s: the residual sign vector, or NULL without the residual bit */
    void (*polar_dequantize)(const block_q4_polar *b, const float *s, float *out);
    void (*weighted_add)(const float *v, float p, float *out);
};

ORVIK_CODEC_INTERNAL extern const struct qjl_kernel_table qjl_kernels_portable;
#if ORVIK_SIMD_X86
ORVIK_CODEC_INTERNAL extern const struct qjl_kernel_table qjl_kernels_avx2;
ORVIK_CODEC_INTERNAL extern const struct qjl_kernel_table qjl_kernels_avx512;
/* The AVX2 entries the AVX-512 table shares (qjl_avx2.c). */
ORVIK_CODEC_INTERNAL void polar_dequantize_avx2(const block_q4_polar *b, const float *s, float *out);
ORVIK_CODEC_INTERNAL void qjl_weighted_add_avx2(const float *v, float p, float *out);
#endif
#if ORVIK_SIMD_ARM64
ORVIK_CODEC_INTERNAL extern const struct qjl_kernel_table qjl_kernels_neon;
#endif

/* The table of `level`, or of the first level below it that has one. */
ORVIK_CODEC_INTERNAL const struct qjl_kernel_table *qjl_kernels_at(int level);
/* The table of the level in use (orvik_simd_level()). */
ORVIK_CODEC_INTERNAL const struct qjl_kernel_table *qjl_kernels(void);

#ifdef __cplusplus
}
#endif

#endif
