/*
 * Shared pieces of the Turbo codec unit: binary16 conversion, the 128-point
 * Turbo rotation and the 32-point Hadamard transform with its fork signs.
 *
 * Every arithmetic step is one binary32 operation (the unit is built with
 * -ffp-contract=off); the stage order of the butterflies and the placement of
 * the scaling fix every output bit.
 */
#include "turbo_internal.h"

#include <math.h>
#include <string.h>

const float ORVIK_TURBO_WHT_SIGNS1[128] = {
    -1.0f, +1.0f, +1.0f, -1.0f, -1.0f, +1.0f, -1.0f, +1.0f, -1.0f, -1.0f, +1.0f, +1.0f, +1.0f, +1.0f, +1.0f, +1.0f,
    +1.0f, -1.0f, +1.0f, -1.0f, +1.0f, -1.0f, -1.0f, +1.0f, +1.0f, +1.0f, -1.0f, +1.0f, +1.0f, -1.0f, -1.0f, -1.0f,
    -1.0f, +1.0f, +1.0f, -1.0f, +1.0f, +1.0f, -1.0f, +1.0f, -1.0f, +1.0f, +1.0f, -1.0f, -1.0f, +1.0f, -1.0f, +1.0f,
    +1.0f, +1.0f, +1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, +1.0f, -1.0f, +1.0f, +1.0f, +1.0f, +1.0f, -1.0f, +1.0f,
    -1.0f, -1.0f, +1.0f, -1.0f, -1.0f, -1.0f, +1.0f, -1.0f, -1.0f, -1.0f, +1.0f, -1.0f, -1.0f, -1.0f, +1.0f, +1.0f,
    +1.0f, -1.0f, -1.0f, +1.0f, +1.0f, +1.0f, -1.0f, -1.0f, +1.0f, +1.0f, -1.0f, +1.0f, +1.0f, -1.0f, +1.0f, -1.0f,
    -1.0f, +1.0f, +1.0f, -1.0f, +1.0f, -1.0f, +1.0f, -1.0f, +1.0f, +1.0f, +1.0f, +1.0f, -1.0f, +1.0f, -1.0f, +1.0f,
    +1.0f, -1.0f, +1.0f, +1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, +1.0f, +1.0f, -1.0f, +1.0f, +1.0f, -1.0f, +1.0f,
};

const float ORVIK_TURBO_WHT_SIGNS2[128] = {
    +1.0f, +1.0f, +1.0f, +1.0f, -1.0f, +1.0f, +1.0f, -1.0f, +1.0f, -1.0f, -1.0f, -1.0f, +1.0f, -1.0f, -1.0f, -1.0f,
    +1.0f, +1.0f, -1.0f, -1.0f, +1.0f, -1.0f, +1.0f, -1.0f, +1.0f, -1.0f, -1.0f, +1.0f, -1.0f, +1.0f, +1.0f, +1.0f,
    +1.0f, +1.0f, -1.0f, -1.0f, -1.0f, +1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, +1.0f, +1.0f, +1.0f, -1.0f,
    +1.0f, -1.0f, +1.0f, +1.0f, +1.0f, -1.0f, -1.0f, +1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, +1.0f, +1.0f,
    +1.0f, -1.0f, +1.0f, -1.0f, -1.0f, -1.0f, -1.0f, +1.0f, -1.0f, +1.0f, -1.0f, +1.0f, -1.0f, -1.0f, +1.0f, +1.0f,
    -1.0f, +1.0f, -1.0f, +1.0f, +1.0f, -1.0f, +1.0f, -1.0f, -1.0f, -1.0f, -1.0f, +1.0f, -1.0f, -1.0f, +1.0f, -1.0f,
    +1.0f, -1.0f, +1.0f, +1.0f, +1.0f, -1.0f, -1.0f, +1.0f, -1.0f, +1.0f, -1.0f, +1.0f, +1.0f, -1.0f, -1.0f, +1.0f,
    -1.0f, +1.0f, -1.0f, +1.0f, +1.0f, -1.0f, +1.0f, -1.0f, +1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, +1.0f, -1.0f,
};

const int8_t ORVIK_TBQ_SIGNS_32_FORK[32] = {
    1, -1, 1, 1, -1, 1, -1, -1, 1, 1, -1, 1, -1, -1, 1, -1, -1, 1, 1, -1, 1, -1, -1, 1, 1, -1, 1, -1, -1, 1, -1, 1,
};

uint16_t orvik_fp32_to_fp16(float f) { return turbo_fp32_to_fp16_inline(f); }

float orvik_fp16_to_fp32(uint16_t h) { return turbo_fp16_to_fp32_inline(h); }

/* In-place unnormalised Sylvester-order butterflies over n = 2^k values. */
static void wht_butterflies(float *x, int n) {
    for (int h = 1; h < n; h <<= 1) {
        for (int i = 0; i < n; i += 2 * h) {
            for (int j = i; j < i + h; ++j) {
                const float a = x[j];
                const float b = x[j + h];
                x[j] = a + b;
                x[j + h] = a - b;
            }
        }
    }
}

void turbo_rotate_scalar(float *x) {
    const float inv_sqrt128 = 0.088388346f; /* 0x3DB504F3 */
    for (int i = 0; i < 128; ++i) {
        x[i] = x[i] * ORVIK_TURBO_WHT_SIGNS1[i];
    }
    wht_butterflies(x, 128);
    for (int i = 0; i < 128; ++i) {
        x[i] = x[i] * inv_sqrt128;
    }
    for (int i = 0; i < 128; ++i) {
        x[i] = x[i] * ORVIK_TURBO_WHT_SIGNS2[i];
    }
}

void tbq_hadamard32(float *x) {
    const float inv_sqrt32 = 0.17677669f; /* 0x3E3504F3 */
    wht_butterflies(x, 32);
    for (int i = 0; i < 32; ++i) {
        x[i] = x[i] * inv_sqrt32;
    }
}

float turbo_normalize_rotate_scalar(const float *src, float *u) {
    const float norm_floor = 1e-10f; /* 0x2EDBE6FF */
    float sum = 0.0f;
    for (int i = 0; i < 128; ++i) {
        sum = sum + src[i] * src[i];
    }
    const float norm = sqrtf(sum);
    const float inv = norm > norm_floor ? 1.0f / norm : 0.0f;
    for (int i = 0; i < 128; ++i) {
        u[i] = src[i] * inv;
    }
    turbo_rotate_scalar(u);
    return norm;
}

void orvik_turbo_rotate_forward(float *x) {
#if ORVIK_TURBO_X86
    switch (turbo_simd_level()) {
    case TURBO_SIMD_AVX512: turbo_rotate_avx512(x); return;
    case TURBO_SIMD_AVX2: turbo_rotate_avx2(x); return;
    default: break;
    }
#endif
    turbo_rotate_scalar(x);
}

float turbo_normalize_rotate(const float *src, float *u) {
#if ORVIK_TURBO_X86
    switch (turbo_simd_level()) {
    case TURBO_SIMD_AVX512: return turbo_normalize_rotate_avx512(src, u);
    case TURBO_SIMD_AVX2: return turbo_normalize_rotate_avx2(src, u);
    default: break;
    }
#endif
    return turbo_normalize_rotate_scalar(src, u);
}

float turbo_length_scale(float norm, float energy) {
    const float r = sqrtf(energy);
    return r > 1e-10f ? norm / r : norm;
}
