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

static uint32_t f32_bits(float f) {
    uint32_t b;
    memcpy(&b, &f, sizeof b);
    return b;
}

static float bits_f32(uint32_t b) {
    float f;
    memcpy(&f, &b, sizeof f);
    return f;
}

uint16_t orvik_fp32_to_fp16(float f) {
    const uint32_t b = f32_bits(f);
    const uint32_t s = (b >> 16) & 0x8000u;
    const uint32_t e = (b >> 23) & 0xFFu;
    const uint32_t m = b & 0x7FFFFFu;

    if (e == 255u) {
        /* Infinity keeps its sign; every NaN becomes the quiet NaN 0x7E00. */
        return (uint16_t)(s | 0x7C00u | (m != 0u ? 0x0200u : 0u));
    }
    if (e >= 143u) {
        return (uint16_t)(s | 0x7C00u); /* |f| >= 65536 */
    }
    if (e >= 113u) {
        /* Normal half: add the first discarded bit (ties away from zero); the
         * carry may run into the exponent and up to infinity. */
        const uint32_t r = (m >> 12) & 1u;
        return (uint16_t)(s | ((((e - 112u) << 10) | (m >> 13)) + r));
    }
    if (e >= 102u) {
        /* Subnormal half; a carry out of the field gives 0x0400. */
        const uint32_t mm = m | 0x800000u;
        return (uint16_t)(s | ((mm >> (126u - e)) + ((mm >> (125u - e)) & 1u)));
    }
    return (uint16_t)s;
}

float orvik_fp16_to_fp32(uint16_t h) {
    const uint32_t s = ((uint32_t)h & 0x8000u) << 16;
    const uint32_t e = ((uint32_t)h >> 10) & 0x1Fu;
    const uint32_t f = (uint32_t)h & 0x3FFu;

    if (e == 31u) {
        return bits_f32(s | 0x7F800000u | (f << 13));
    }
    if (e != 0u) {
        return bits_f32(s | ((e + 112u) << 23) | (f << 13));
    }
    if (f == 0u) {
        return bits_f32(s);
    }
    uint32_t p = 9u;
    while (((f >> p) & 1u) == 0u) {
        --p;
    }
    return bits_f32(s | ((103u + p) << 23) | ((f << (23u - p)) & 0x7FFFFFu));
}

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
