/*
 * Shared pieces of the Turbo codec unit: binary16 conversion, the 128-point
 * Turbo rotation and the 32-point Hadamard transform with its fork signs
 * (portable forms; the vector forms are in the per-level files).
 *
 * Every arithmetic step is one binary32 operation (the unit is built with
 * -ffp-contract=off); the stage order of the butterflies and the placement of
 * the scaling fix every output bit.
 */
#include "turbo_internal.h"

#include <math.h>
#include <string.h>

/* Holds the sign tables and the portable transforms that the quantizers build on. A 128-value row
   is normalised, sign-flipped, mixed by butterflies, scaled and sign-flipped again, and its length
   is returned separately. The 32-value transform leaves its signs to the caller. The tables are
   the only shared state and are constant; the AVX-512 kernels load the two 128-entry ones
   directly, so an edit here changes both paths. */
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

/* The AVX-512 kernels use their own float copy, FORK_F32, so any change must be made in both
   tables. */
const int8_t ORVIK_TBQ_SIGNS_32_FORK[32] = {
    1, -1, 1, 1, -1, 1, -1, -1, 1, 1, -1, 1, -1, -1, 1, -1, -1, 1, 1, -1, 1, -1, -1, 1, 1, -1, 1, -1, -1, 1, -1, 1,
};

uint16_t orvik_fp32_to_fp16(float f) { return turbo_fp32_to_fp16_inline(f); }

float orvik_fp16_to_fp32(uint16_t h) { return turbo_fp16_to_fp32_inline(h); }

/* Works in place. The two sign tables differ, so running it twice does not restore the input; the
   inverse applies SIGNS2, the scaled butterflies, then SIGNS1. */
void turbo_rotate_portable(float *x) {
    const float inv_sqrt128 = 0.088388346f; /* 0x3DB504F3 */
    for (int i = 0; i < 128; ++i) {
        x[i] = x[i] * ORVIK_TURBO_WHT_SIGNS1[i];
    }
    turbo_wht_butterflies(x, 128);
    for (int i = 0; i < 128; ++i) {
        x[i] = x[i] * inv_sqrt128;
    }
    for (int i = 0; i < 128; ++i) {
        x[i] = x[i] * ORVIK_TURBO_WHT_SIGNS2[i];
    }
}

/* The scale is 1/sqrt(32), which makes the transform its own inverse up to rounding. */
void tbq_hadamard32(float *x) {
    turbo_wht_butterflies(x, 32);
    for (int i = 0; i < 32; ++i) {
        x[i] = x[i] * ORVIK_TBQ_HADAMARD32_SCALE; /* 0x3E3504F3 */
    }
}

float turbo_normalize_rotate_portable(const float *src, float *u) {
    const float norm_floor = 1e-10f; /* 0x2EDBE6FF */
    float sum = 0.0f;
    for (int i = 0; i < 128; ++i) {
        sum = sum + src[i] * src[i];
    }
    const float norm = sqrtf(sum);
    /* For a row holding only 3 and 4, sum is 25, norm 5 and inv 0.2. At or below the floor inv is
       0, so a zero row gives zeros instead of dividing by zero, while the true norm is still
       returned. */
    const float inv = norm > norm_floor ? 1.0f / norm : 0.0f;
    for (int i = 0; i < 128; ++i) {
        u[i] = src[i] * inv;
    }
    turbo_rotate_portable(u);
    return norm;
}

/* Gives the factor that stretches centroids of summed squares energy to length norm: norm 10 and
   energy 4 give 5. Near-zero energy returns norm undivided. */
float turbo_length_scale(float norm, float energy) {
    const float r = sqrtf(energy);
    return r > 1e-10f ? norm / r : norm;
}
