/*
 * The Turbo unit's kernel tables, one per SIMD level, and the exported
 * functions that run through them. The level is the one of orvik_simd.h
 * (detected once, capped by ORVIK_SIMD); every level gives the same bits, so
 * the choice only changes speed. This file sits above the kernels: nothing
 * it reaches calls back into it.
 */
#include "turbo_internal.h"

const struct turbo_kernel_table turbo_kernels_portable = {
    .name = "portable",
    .rotate = turbo_rotate_portable,
    .normalize_rotate = turbo_normalize_rotate_portable,
    .turbo3_quantize = turbo3_quantize_portable,
    .turbo3_dequantize = turbo3_dequantize_portable,
    .dot_f64 = turbo_dot_f64_portable,
    .turbo4_quantize = turbo4_quantize_portable,
    .turbo4_dequantize = turbo4_dequantize_portable,
    .tbq3_quantize = tbq3_quantize_portable,
    .tbq4_quantize = tbq4_quantize_portable,
    .tbq3_quantize_row = tbq3_quantize_row_portable,
    .tbq4_quantize_row = tbq4_quantize_row_portable,
    .tbq3_decode = tbq3_decode_portable,
    .tbq4_decode = tbq4_decode_portable,
    .tcq_search = tcq_search_portable,
};

/* By level; NULL where this build has no kernels of that level (the level
 * below serves). */
static const struct turbo_kernel_table *const tables[ORVIK_SIMD_LEVELS] = {
    [ORVIK_SIMD_PORTABLE] = &turbo_kernels_portable,
#if ORVIK_SIMD_X86
    [ORVIK_SIMD_AVX2] = &turbo_kernels_avx2,
    [ORVIK_SIMD_AVX512] = &turbo_kernels_avx512,
#endif
#if ORVIK_SIMD_ARM64
    [ORVIK_SIMD_NEON] = &turbo_kernels_neon,
#endif
};

const struct turbo_kernel_table *turbo_kernels_at(int level) {
    if (level < 0 || level >= ORVIK_SIMD_LEVELS) level = ORVIK_SIMD_PORTABLE;
    while (tables[level] == NULL) level = orvik_simd_below(level);
    return tables[level];
}

const struct turbo_kernel_table *turbo_kernels(void) { return turbo_kernels_at(orvik_simd_level()); }

void orvik_turbo_rotate_forward(float *x) { turbo_kernels()->rotate(x); }

void orvik_quantize_turbo3_group(const float *src, block_turbo3 *dst) { turbo_kernels()->turbo3_quantize(src, dst); }

void orvik_dequantize_turbo3_group(const block_turbo3 *src, float *dst) {
    turbo_kernels()->turbo3_dequantize(src, dst);
}

float orvik_dot_q_turbo3(const float *q, const block_turbo3 *b) {
    const struct turbo_kernel_table *k = turbo_kernels();
    float v[128];
    k->turbo3_dequantize(b, v);
    return (float)k->dot_f64(q, v);
}

void orvik_quantize_turbo4_block(const float *src, block_turbo4 *dst) { turbo_kernels()->turbo4_quantize(src, dst); }

void orvik_dequantize_turbo4_block(const block_turbo4 *src, float *dst) {
    turbo_kernels()->turbo4_dequantize(src, dst);
}

float orvik_dot_q_turbo4(const float *q, const block_turbo4 *b) {
    const struct turbo_kernel_table *k = turbo_kernels();
    float v[128];
    k->turbo4_dequantize(b, v);
    return (float)k->dot_f64(q, v);
}

void orvik_quantize_tbq3_block(const float *src, block_tbq3 *dst) { turbo_kernels()->tbq3_quantize(src, dst); }

void orvik_quantize_tbq4_block(const float *src, block_tbq4 *dst) { turbo_kernels()->tbq4_quantize(src, dst); }

void orvik_quantize_tbq3_row(const float *src, block_tbq3 *dst) { turbo_kernels()->tbq3_quantize_row(src, dst); }

void orvik_quantize_tbq4_row(const float *src, block_tbq4 *dst) { turbo_kernels()->tbq4_quantize_row(src, dst); }

void orvik_tbq3_decode_block_uncond(const block_tbq3 *src, float *dst) { turbo_kernels()->tbq3_decode(src, dst); }

void orvik_tbq4_decode_block_uncond(const block_tbq4 *src, float *dst) { turbo_kernels()->tbq4_decode(src, dst); }
