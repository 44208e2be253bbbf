/*
 * The AVX-512 kernel table (AVX-512 F, BW, DQ and VL on top of the AVX2
 * level; this file is compiled for them). Sixteen lanes a step, the portable
 * kernels' operations, so the bits are the portable ones (cpu_kernels.h).
 * Kernels without a wider form run the AVX2 ones.
 */
#include "cpu_exp.h"
#include "cpu_kernels.h"
#include "cpu_kernels_x86.h"
#include "cpu_tables.h"
#include "orvik_codec_internal.h"

#include <immintrin.h>
#include <math.h>

/* exp_fixed of sixteen lanes (cpu_exp.h). */
static inline __m512 exp16(__m512 x) {
    const __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
    const __mmask16 tiny = _mm512_cmp_ps_mask(x, _mm512_set1_ps(CPU_EXP_MIN), _CMP_LT_OQ);
    const __m512 t = _mm512_add_ps(_mm512_mul_ps(x, _mm512_set1_ps(CPU_EXP_LOG2E)), _mm512_set1_ps(CPU_EXP_SHIFT));
    const __m512 n = _mm512_sub_ps(t, _mm512_set1_ps(CPU_EXP_SHIFT));
    __m512 r = _mm512_sub_ps(x, _mm512_mul_ps(n, _mm512_set1_ps(CPU_EXP_LN2_HI)));
    r = _mm512_sub_ps(r, _mm512_mul_ps(n, _mm512_set1_ps(CPU_EXP_LN2_LO)));
    const __m512 z = _mm512_mul_ps(r, r);
    __m512 y = _mm512_set1_ps(CPU_EXP_C6);
    y = _mm512_add_ps(_mm512_mul_ps(y, r), _mm512_set1_ps(CPU_EXP_C5));
    y = _mm512_add_ps(_mm512_mul_ps(y, r), _mm512_set1_ps(CPU_EXP_C4));
    y = _mm512_add_ps(_mm512_mul_ps(y, r), _mm512_set1_ps(CPU_EXP_C3));
    y = _mm512_add_ps(_mm512_mul_ps(y, r), _mm512_set1_ps(CPU_EXP_C2));
    y = _mm512_add_ps(_mm512_mul_ps(y, r), _mm512_set1_ps(CPU_EXP_C1));
    y = _mm512_add_ps(_mm512_mul_ps(y, z), r);
    y = _mm512_add_ps(y, _mm512_set1_ps(1.0f));
    const __m512i ni = _mm512_cvttps_epi32(n);
    const __mmask16 sub = _mm512_cmplt_epi32_mask(ni, _mm512_set1_epi32(CPU_EXP_SUBNORMAL_N));
    const __m512i e = _mm512_mask_add_epi32(_mm512_add_epi32(ni, _mm512_set1_epi32(127)), sub,
                                            _mm512_add_epi32(ni, _mm512_set1_epi32(127)), _mm512_set1_epi32(64));
    const __m512 p2 = _mm512_castsi512_ps(_mm512_slli_epi32(e, 23));
    const __m512 back = _mm512_mask_blend_ps(sub, _mm512_set1_ps(1.0f), _mm512_set1_ps(CPU_EXP_TWO_M64));
    __m512 res = _mm512_mul_ps(_mm512_mul_ps(y, p2), back);
    res = _mm512_mask_mov_ps(res, tiny, _mm512_setzero_ps());
    return _mm512_mask_mov_ps(res, nan, x);
}

/* Sixteen lanes a step; the eight double sums part[0..7] in one register:
 * lanes 0..7 of a step before lanes 8..15 (ascending i). */
static double exp_sum_avx512(float * r, int64_t n, float mx, uint8_t * nz) {
    const __m512 vmx = _mm512_set1_ps(mx);
    __m512d s = _mm512_setzero_pd();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 e = exp16(_mm512_sub_ps(_mm512_loadu_ps(r + i), vmx));
        _mm512_storeu_ps(r + i, e);
        s = _mm512_add_pd(s, _mm512_cvtps_pd(_mm512_castps512_ps256(e)));
        s = _mm512_add_pd(s, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(e), 1))));
        const __mmask16 bits = _mm512_cmp_ps_mask(e, _mm512_setzero_ps(), _CMP_NEQ_UQ);
        nz[i >> 3] = (uint8_t)(nz[i >> 3] | (bits & 0xFF));
        nz[(i >> 3) + 1] = (uint8_t)(nz[(i >> 3) + 1] | (bits >> 8));
    }
    double part[8];
    _mm512_storeu_pd(part, s);
    return cpu_x86_exp_sum_tail(r, i, n, mx, nz, part);
}

const struct cpu_kernels cpu_kernels_avx512 = {
    .name = "avx512",
    .score = {cpu_p_score_f32, cpu_p_score_f16, cpu_p_score_turbo3, cpu_p_score_turbo4, cpu_p_score_tcq,
              cpu_p_score_polar, cpu_x86_score_qjl},
    .accum = {cpu_p_accum_f32, cpu_p_accum_f16, cpu_p_accum_tbq3, cpu_p_accum_tbq4, cpu_p_accum_polar},
    .logits = cpu_p_logits,
    .exp_sum = exp_sum_avx512,
};
