/*
 * cpu_vec_avx512.h - the vector vocabulary of the AVX-512 level (F, BW, DQ
 * and VL on top of AVX2): sixteen float lanes a register, lane masks in mask
 * registers. The kernel bodies of cpu_kernels_body.h are written over these
 * names only; see that file for what each one means.
 */
#ifndef ORVIK_CPU_VEC_AVX512_H
#define ORVIK_CPU_VEC_AVX512_H

#include <immintrin.h>
#include <stdint.h>

#define CV_INLINE static inline __attribute__((always_inline))

#define CV_LANES 16
typedef __m512 cv_f;
typedef __m512i cv_i;
typedef __mmask16 cv_m;

CV_INLINE cv_f cv_set1(float x) { return _mm512_set1_ps(x); }
CV_INLINE cv_f cv_zero(void) { return _mm512_setzero_ps(); }
CV_INLINE cv_f cv_load(const float * p) { return _mm512_loadu_ps(p); }
CV_INLINE void cv_store(float * p, cv_f x) { _mm512_storeu_ps(p, x); }
CV_INLINE cv_f cv_load_half(const void * p) { return _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)p)); }
CV_INLINE cv_f cv_add(cv_f a, cv_f b) { return _mm512_add_ps(a, b); }
CV_INLINE cv_f cv_sub(cv_f a, cv_f b) { return _mm512_sub_ps(a, b); }
CV_INLINE cv_f cv_mul(cv_f a, cv_f b) { return _mm512_mul_ps(a, b); }
CV_INLINE cv_f cv_div(cv_f a, cv_f b) { return _mm512_div_ps(a, b); }
CV_INLINE cv_f cv_fma(cv_f a, cv_f b, cv_f c) { return _mm512_fmadd_ps(a, b, c); }
CV_INLINE cv_f cv_abs(cv_f a) { return _mm512_abs_ps(a); }
CV_INLINE cv_m cv_lt(cv_f a, cv_f b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
CV_INLINE cv_m cv_gt(cv_f a, cv_f b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
CV_INLINE cv_m cv_eq(cv_f a, cv_f b) { return _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ); }
CV_INLINE cv_m cv_isnan(cv_f a) { return _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q); }
CV_INLINE cv_f cv_select(cv_m m, cv_f a, cv_f b) { return _mm512_mask_blend_ps(m, b, a); }
CV_INLINE unsigned cv_bits(cv_m m) { return (unsigned)m; }
CV_INLINE float cv_lane(cv_f x, int l) { return x[l]; }

CV_INLINE cv_i cv_trunc(cv_f a) { return _mm512_cvttps_epi32(a); }
CV_INLINE cv_i cv_iset1(int32_t x) { return _mm512_set1_epi32(x); }
CV_INLINE cv_i cv_iadd(cv_i a, cv_i b) { return _mm512_add_epi32(a, b); }
CV_INLINE cv_m cv_ilt(cv_i a, cv_i b) { return _mm512_cmplt_epi32_mask(a, b); }
CV_INLINE cv_i cv_iand(cv_m m, cv_i a) { return _mm512_maskz_mov_epi32(m, a); }
CV_INLINE cv_f cv_pow2(cv_i e) { return _mm512_castsi512_ps(_mm512_slli_epi32(e, 23)); }

/* fold1: each group of w lanes halved in place, lane i + lane i + w/2 in
 * its first half. */
CV_INLINE cv_f cv_fold1(cv_f x, int w) {
    if (w == 16) return _mm512_add_ps(x, _mm512_shuffle_f32x4(x, x, _MM_SHUFFLE(1, 0, 3, 2)));
    if (w == 8) return _mm512_add_ps(x, _mm512_shuffle_f32x4(x, x, _MM_SHUFFLE(2, 3, 0, 1)));
    if (w == 4) return _mm512_add_ps(x, _mm512_permute_ps(x, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm512_add_ps(x, _mm512_permute_ps(x, _MM_SHUFFLE(2, 3, 0, 1)));
}
/* fold2: the groups of w lanes of x and of y halved, x's in the lower half
 * of the result and y's in the upper, each in order (w = 16 or 8). */
CV_INLINE cv_f cv_fold2(cv_f x, cv_f y, int w) {
    if (w == 16)
        return _mm512_add_ps(_mm512_shuffle_f32x4(x, y, _MM_SHUFFLE(1, 0, 1, 0)),
                             _mm512_shuffle_f32x4(x, y, _MM_SHUFFLE(3, 2, 3, 2)));
    return _mm512_add_ps(_mm512_shuffle_f32x4(x, y, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_f32x4(x, y, _MM_SHUFFLE(3, 1, 3, 1)));
}

/* The eight double partial sums: a register's lanes 0..7, then 8..15. */
#define CV_EXP_BLOCK 16
typedef struct {
    __m512d s;
} cv_parts;
CV_INLINE cv_parts cv_parts_zero(void) {
    cv_parts p = {_mm512_setzero_pd()};
    return p;
}
CV_INLINE void cv_parts_add(cv_parts * p, const cv_f * e) {
    p->s = _mm512_add_pd(p->s, _mm512_cvtps_pd(_mm512_castps512_ps256(e[0])));
    p->s = _mm512_add_pd(p->s, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(e[0]), 1))));
}
CV_INLINE void cv_parts_store(double * part, cv_parts p) { _mm512_storeu_pd(part, p.s); }

#endif
