/* The QJL unit's NEON level (AArch64 Advanced SIMD; the build compiles this
 * file on arm64 only): the projection with its 256 fmaf chains in
 * registers, and the kernel bodies of qjl_internal.h compiled for the
 * level. */
#include "qjl_internal.h"

#include <arm_neon.h>

/* The same fmaf chains as qjl_project_body, vectorised across the 256
 * independent outputs in four passes of 64 (16 registers each). Each output
 * still takes its products in ascending d from +0, one fused multiply-add
 * each (v[d] the first factor, as in the portable loop), so the bits are the
 * portable loop's. */
static void qjl_project_neon(const float *v, const float *proj, float *p) {
    for (int quarter = 0; quarter < 4; quarter++) {
        float32x4_t acc[16];
        for (int r = 0; r < 16; r++) acc[r] = vdupq_n_f32(0.0f);
        const float *col = proj + 64 * quarter;
        for (int d = 0; d < ORVIK_HEAD_DIM; d++) {
            const float32x4_t vd = vdupq_n_f32(v[d]);
            const float *row = col + (size_t)d * ORVIK_QJL_PROJ_DIM;
#pragma GCC unroll 16
            for (int r = 0; r < 16; r++) acc[r] = vfmaq_f32(acc[r], vd, vld1q_f32(row + 4 * r));
        }
        for (int r = 0; r < 16; r++) vst1q_f32(p + 64 * quarter + 4 * r, acc[r]);
    }
}

static void polar_dequantize_neon(const block_q4_polar *b, const float *s, float *out) {
    polar_dequantize_body(b, s, out);
}

static void qjl_weighted_add_neon(const float *v, float p, float *out) { qjl_weighted_add_body(v, p, out); }

const struct qjl_kernel_table qjl_kernels_neon = {
    .name = "neon",
    .project = qjl_project_neon,
    .polar_dequantize = polar_dequantize_neon,
    .weighted_add = qjl_weighted_add_neon,
};
