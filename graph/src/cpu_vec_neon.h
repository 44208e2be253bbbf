/*
 * cpu_vec_neon.h - the vector vocabulary of the NEON level (AArch64 Advanced
 * SIMD): four float lanes a register. The kernel bodies of
 * cpu_kernels_body.h are written over these names only; see that file for
 * what each one means.
 */
#ifndef ORVIK_CPU_VEC_NEON_H
#define ORVIK_CPU_VEC_NEON_H

#include <arm_neon.h>
#include <stdint.h>
#include <string.h>

#define CV_INLINE static inline __attribute__((always_inline))

#define CV_LANES 4
typedef float32x4_t cv_f;
typedef int32x4_t cv_i;
typedef uint32x4_t cv_m;

CV_INLINE cv_f cv_set1(float x) { return vdupq_n_f32(x); }
CV_INLINE cv_f cv_zero(void) { return vdupq_n_f32(0.0f); }
CV_INLINE cv_f cv_load(const float * p) { return vld1q_f32(p); }
CV_INLINE void cv_store(float * p, cv_f x) { vst1q_f32(p, x); }
CV_INLINE cv_f cv_load_half(const void * p) {
    float16x4_t h;
    memcpy(&h, p, sizeof h);
    return vcvt_f32_f16(h);
}
CV_INLINE cv_f cv_add(cv_f a, cv_f b) { return vaddq_f32(a, b); }
CV_INLINE cv_f cv_sub(cv_f a, cv_f b) { return vsubq_f32(a, b); }
CV_INLINE cv_f cv_mul(cv_f a, cv_f b) { return vmulq_f32(a, b); }
CV_INLINE cv_f cv_div(cv_f a, cv_f b) { return vdivq_f32(a, b); }
CV_INLINE cv_f cv_fma(cv_f a, cv_f b, cv_f c) { return vfmaq_f32(c, a, b); }
CV_INLINE cv_f cv_abs(cv_f a) { return vabsq_f32(a); }
CV_INLINE cv_m cv_lt(cv_f a, cv_f b) { return vcltq_f32(a, b); }
CV_INLINE cv_m cv_gt(cv_f a, cv_f b) { return vcgtq_f32(a, b); }
CV_INLINE cv_m cv_eq(cv_f a, cv_f b) { return vceqq_f32(a, b); }
CV_INLINE cv_m cv_isnan(cv_f a) { return vmvnq_u32(vceqq_f32(a, a)); }
CV_INLINE cv_f cv_select(cv_m m, cv_f a, cv_f b) { return vbslq_f32(m, a, b); }
CV_INLINE unsigned cv_bits(cv_m m) {
    static const uint32_t w[4] = {1, 2, 4, 8};
    return vaddvq_u32(vandq_u32(m, vld1q_u32(w)));
}
CV_INLINE float cv_lane(cv_f x, int l) { return x[l]; }

CV_INLINE cv_i cv_trunc(cv_f a) { return vcvtq_s32_f32(a); }
CV_INLINE cv_i cv_iset1(int32_t x) { return vdupq_n_s32(x); }
CV_INLINE cv_i cv_iadd(cv_i a, cv_i b) { return vaddq_s32(a, b); }
CV_INLINE cv_m cv_ilt(cv_i a, cv_i b) { return vcltq_s32(a, b); }
CV_INLINE cv_i cv_iand(cv_m m, cv_i a) { return vandq_s32(vreinterpretq_s32_u32(m), a); }
CV_INLINE cv_f cv_pow2(cv_i e) { return vreinterpretq_f32_s32(vshlq_n_s32(e, 23)); }

/* fold1: each group of w lanes halved in place, lane i + lane i + w/2 in
 * its first half. */
CV_INLINE cv_f cv_fold1(cv_f x, int w) {
    if (w == 4) return vaddq_f32(x, vextq_f32(x, x, 2));
    return vaddq_f32(x, vrev64q_f32(x));
}
/* fold2: the groups of w lanes of x and of y halved, x's in the lower half
 * of the result and y's in the upper, each in order (w = 4 or 2). */
CV_INLINE cv_f cv_fold2(cv_f x, cv_f y, int w) {
    if (w == 4)
        return vaddq_f32(vcombine_f32(vget_low_f32(x), vget_low_f32(y)),
                         vcombine_f32(vget_high_f32(x), vget_high_f32(y)));
    return vpaddq_f32(x, y);
}

/* The eight double partial sums, two a register: a block of two registers
 * (eight floats) adds lane l to part[l]. */
#define CV_EXP_BLOCK 8
typedef struct {
    float64x2_t s[4];
} cv_parts;
CV_INLINE cv_parts cv_parts_zero(void) {
    cv_parts p;
    for (int k = 0; k < 4; k++) p.s[k] = vdupq_n_f64(0.0);
    return p;
}
CV_INLINE void cv_parts_add(cv_parts * p, const cv_f * e) {
    p->s[0] = vaddq_f64(p->s[0], vcvt_f64_f32(vget_low_f32(e[0])));
    p->s[1] = vaddq_f64(p->s[1], vcvt_high_f64_f32(e[0]));
    p->s[2] = vaddq_f64(p->s[2], vcvt_f64_f32(vget_low_f32(e[1])));
    p->s[3] = vaddq_f64(p->s[3], vcvt_high_f64_f32(e[1]));
}
CV_INLINE void cv_parts_store(double * part, cv_parts p) {
    for (int k = 0; k < 4; k++) vst1q_f64(part + 2 * k, p.s[k]);
}

#endif
