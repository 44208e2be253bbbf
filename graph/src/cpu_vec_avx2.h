/*
 * cpu_vec_avx2.h - the vector vocabulary of the AVX2 level (AVX2, FMA and
 * F16C): eight float lanes a register. The kernel bodies of
 * cpu_kernels_body.h are written over these names only; see that file for
 * what each one means.
 */
#ifndef ORVIK_CPU_VEC_AVX2_H
#define ORVIK_CPU_VEC_AVX2_H

#include <immintrin.h>
#include <stdint.h>

#define CV_INLINE static inline __attribute__((always_inline))

#define CV_LANES 8
typedef __m256 cv_f;  /* CV_LANES floats            */
typedef __m256i cv_i; /* CV_LANES 32-bit integers   */
typedef __m256 cv_m;  /* a lane mask (all-ones lanes) */

CV_INLINE cv_f cv_set1(float x) { return _mm256_set1_ps(x); }
CV_INLINE cv_f cv_zero(void) { return _mm256_setzero_ps(); }
CV_INLINE cv_f cv_load(const float * p) { return _mm256_loadu_ps(p); }
CV_INLINE void cv_store(float * p, cv_f x) { _mm256_storeu_ps(p, x); }
CV_INLINE cv_f cv_load_half(const void * p) { return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)p)); }
CV_INLINE cv_f cv_add(cv_f a, cv_f b) { return _mm256_add_ps(a, b); }
CV_INLINE cv_f cv_sub(cv_f a, cv_f b) { return _mm256_sub_ps(a, b); }
CV_INLINE cv_f cv_mul(cv_f a, cv_f b) { return _mm256_mul_ps(a, b); }
CV_INLINE cv_f cv_div(cv_f a, cv_f b) { return _mm256_div_ps(a, b); }
CV_INLINE cv_f cv_fma(cv_f a, cv_f b, cv_f c) { return _mm256_fmadd_ps(a, b, c); }
CV_INLINE cv_f cv_abs(cv_f a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
CV_INLINE cv_m cv_lt(cv_f a, cv_f b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
CV_INLINE cv_m cv_gt(cv_f a, cv_f b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
CV_INLINE cv_m cv_eq(cv_f a, cv_f b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
CV_INLINE cv_m cv_isnan(cv_f a) { return _mm256_cmp_ps(a, a, _CMP_UNORD_Q); }
CV_INLINE cv_f cv_select(cv_m m, cv_f a, cv_f b) { return _mm256_blendv_ps(b, a, m); }
CV_INLINE unsigned cv_bits(cv_m m) { return (unsigned)_mm256_movemask_ps(m); }
CV_INLINE float cv_lane(cv_f x, int l) { return x[l]; }

CV_INLINE cv_i cv_trunc(cv_f a) { return _mm256_cvttps_epi32(a); }
CV_INLINE cv_i cv_iset1(int32_t x) { return _mm256_set1_epi32(x); }
CV_INLINE cv_i cv_iadd(cv_i a, cv_i b) { return _mm256_add_epi32(a, b); }
CV_INLINE cv_m cv_ilt(cv_i a, cv_i b) { return _mm256_castsi256_ps(_mm256_cmpgt_epi32(b, a)); }
CV_INLINE cv_i cv_iand(cv_m m, cv_i a) { return _mm256_and_si256(_mm256_castps_si256(m), a); }
CV_INLINE cv_f cv_pow2(cv_i e) { return _mm256_castsi256_ps(_mm256_slli_epi32(e, 23)); }

/* The reduction steps (cpu_kernels_body.h, cv_tree). fold1: each group of w
 * lanes halved in place, lane i + lane i + w/2 in its first half. */
CV_INLINE cv_f cv_fold1(cv_f x, int w) {
    if (w == 8) return _mm256_add_ps(x, _mm256_permute2f128_ps(x, x, 1));
    if (w == 4) return _mm256_add_ps(x, _mm256_permute_ps(x, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm256_add_ps(x, _mm256_permute_ps(x, _MM_SHUFFLE(2, 3, 0, 1)));
}
/* fold2: the groups of w lanes of x and of y halved, x's in the lower half
 * of the result and y's in the upper, each in order. */
CV_INLINE cv_f cv_fold2(cv_f x, cv_f y, int w) {
    const cv_f lo = _mm256_permute2f128_ps(x, y, 0x20), hi = _mm256_permute2f128_ps(x, y, 0x31);
    if (w == 8) return _mm256_add_ps(lo, hi);
    /* w == 4: [x0..3 y0..3] and [x4..7 y4..7], then pairs of each quad. */
    return _mm256_add_ps(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 2, 3, 2)));
}

/* The eight double partial sums of an exponential sum: a block of
 * CV_EXP_BLOCK floats (one register here) adds lane l to part[l % 8]. */
#define CV_EXP_BLOCK 8
typedef struct {
    __m256d lo, hi;
} cv_parts;
CV_INLINE cv_parts cv_parts_zero(void) {
    cv_parts p = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    return p;
}
CV_INLINE void cv_parts_add(cv_parts * p, const cv_f * e) {
    p->lo = _mm256_add_pd(p->lo, _mm256_cvtps_pd(_mm256_castps256_ps128(e[0])));
    p->hi = _mm256_add_pd(p->hi, _mm256_cvtps_pd(_mm256_extractf128_ps(e[0], 1)));
}
CV_INLINE void cv_parts_store(double * part, cv_parts p) {
    _mm256_storeu_pd(part, p.lo);
    _mm256_storeu_pd(part + 4, p.hi);
}

#endif
