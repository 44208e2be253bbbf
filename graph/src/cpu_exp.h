/*
 * cpu_exp.h - the CPU backend's exponential and hyperbolic tangent, written
 * once as scalar code; the vector kernels do exactly these operations lane
 * by lane (the constants below are theirs too), so every SIMD level gives the
 * same bits.
 *
 * exp_fixed(x), for x <= 0: x = n ln2 + r with n = round(x log2e) (the
 * 1.5 * 2^23 shift), ln2 in two parts, a degree-6 polynomial p(r), and
 * p * 2^n. Results below the normal range are formed as (p * 2^(n + 64)) *
 * 2^-64, one rounding into the subnormals, as expf has them: the function
 * reaches zero where expf does (near -103.97), not at the end of the normal
 * range. Within 2 ulp of expf; NaN for NaN; 0 below -104.
 */
#ifndef ORVIK_CPU_EXP_H
#define ORVIK_CPU_EXP_H

#include <stdint.h>
#include <string.h>

#define CPU_EXP_SHIFT 12582912.0f /* 1.5 * 2^23                      */
#define CPU_EXP_LOG2E 1.44269504088896341f
#define CPU_EXP_LN2_HI 0.693359375f
#define CPU_EXP_LN2_LO -2.12194440e-4f
#define CPU_EXP_MIN -104.0f      /* below: 0                        */
#define CPU_EXP_SUBNORMAL_N -126 /* n below: scale in two steps     */
#define CPU_EXP_C6 1.9875691500e-4f
#define CPU_EXP_C5 1.3981999507e-3f
#define CPU_EXP_C4 8.3334519073e-3f
#define CPU_EXP_C3 4.1665795894e-2f
#define CPU_EXP_C2 1.6666665459e-1f
#define CPU_EXP_C1 5.0000001201e-1f
#define CPU_EXP_TWO_M64 5.42101086242752217e-20f /* 2^-64                     */

static inline float cpu_bits_to_f32(uint32_t b) {
    float f;
    memcpy(&f, &b, sizeof f);
    return f;
}

static inline float exp_fixed(float x) {
    if (x != x) return x;
    if (x < CPU_EXP_MIN) return 0.0f;
    const float t = x * CPU_EXP_LOG2E + CPU_EXP_SHIFT;
    const float n = t - CPU_EXP_SHIFT;
    float r = x - n * CPU_EXP_LN2_HI;
    r = r - n * CPU_EXP_LN2_LO;
    const float z = r * r;
    float y = CPU_EXP_C6;
    y = y * r + CPU_EXP_C5;
    y = y * r + CPU_EXP_C4;
    y = y * r + CPU_EXP_C3;
    y = y * r + CPU_EXP_C2;
    y = y * r + CPU_EXP_C1;
    y = y * z + r;
    y = y + 1.0f;
    const int32_t ni = (int32_t)n;
    const int32_t k = ni < CPU_EXP_SUBNORMAL_N ? 64 : 0;
    const float p2 = cpu_bits_to_f32((uint32_t)(ni + k + 127) << 23);
    const float back = k ? CPU_EXP_TWO_M64 : 1.0f;
    return (y * p2) * back;
}

/* tanh(y) = sign(y) (1 - e) / (1 + e) with e = exp_fixed(-2 |y|): absolute
 * error about one ulp of 1, which is what a soft-capped logit needs (the cap
 * multiplies it). NaN for NaN, +-1 for +-inf. */
static inline float tanh_fixed(float y) {
    const float a = y < 0.0f ? -y : y;
    const float e = exp_fixed(-2.0f * a);
    const float t = (1.0f - e) / (1.0f + e);
    return y < 0.0f ? -t : t;
}

#endif
