/*
 * The AVX2 kernel table (AVX2, FMA and F16C; this file is compiled for
 * them). Each kernel does the portable kernel's operations with eight lanes
 * at a time, across independent outputs only, so the bits are the portable
 * ones (cpu_kernels.h).
 */
#include "cpu_exp.h"
#include "cpu_kernels.h"
#include "cpu_kernels_x86.h"
#include "cpu_tables.h"
#include "orvik_codec_internal.h"

#include <immintrin.h>
#include <math.h>

/* ------------------------------------------------------------------------ */
/* Exponentials                                                              */
/* ------------------------------------------------------------------------ */

/* exp_fixed of eight lanes (cpu_exp.h). Lanes below the cut-off or NaN may
 * hold any n: their power of two is garbage but replaced at the end, and the
 * conversion never traps. */
static inline __m256 exp8(__m256 x) {
    const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    const __m256 tiny = _mm256_cmp_ps(x, _mm256_set1_ps(CPU_EXP_MIN), _CMP_LT_OQ);
    const __m256 t = _mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(CPU_EXP_LOG2E)), _mm256_set1_ps(CPU_EXP_SHIFT));
    const __m256 n = _mm256_sub_ps(t, _mm256_set1_ps(CPU_EXP_SHIFT));
    __m256 r = _mm256_sub_ps(x, _mm256_mul_ps(n, _mm256_set1_ps(CPU_EXP_LN2_HI)));
    r = _mm256_sub_ps(r, _mm256_mul_ps(n, _mm256_set1_ps(CPU_EXP_LN2_LO)));
    const __m256 z = _mm256_mul_ps(r, r);
    __m256 y = _mm256_set1_ps(CPU_EXP_C6);
    y = _mm256_add_ps(_mm256_mul_ps(y, r), _mm256_set1_ps(CPU_EXP_C5));
    y = _mm256_add_ps(_mm256_mul_ps(y, r), _mm256_set1_ps(CPU_EXP_C4));
    y = _mm256_add_ps(_mm256_mul_ps(y, r), _mm256_set1_ps(CPU_EXP_C3));
    y = _mm256_add_ps(_mm256_mul_ps(y, r), _mm256_set1_ps(CPU_EXP_C2));
    y = _mm256_add_ps(_mm256_mul_ps(y, r), _mm256_set1_ps(CPU_EXP_C1));
    y = _mm256_add_ps(_mm256_mul_ps(y, z), r);
    y = _mm256_add_ps(y, _mm256_set1_ps(1.0f));
    const __m256i ni = _mm256_cvttps_epi32(n);
    const __m256i sub = _mm256_cmpgt_epi32(_mm256_set1_epi32(CPU_EXP_SUBNORMAL_N), ni);
    const __m256i e = _mm256_add_epi32(_mm256_add_epi32(ni, _mm256_and_si256(sub, _mm256_set1_epi32(64))),
                                       _mm256_set1_epi32(127));
    const __m256 p2 = _mm256_castsi256_ps(_mm256_slli_epi32(e, 23));
    const __m256 back = _mm256_blendv_ps(_mm256_set1_ps(1.0f), _mm256_set1_ps(CPU_EXP_TWO_M64), _mm256_castsi256_ps(sub));
    __m256 res = _mm256_mul_ps(_mm256_mul_ps(y, p2), back);
    res = _mm256_blendv_ps(res, _mm256_setzero_ps(), tiny);
    return _mm256_blendv_ps(res, x, nan);
}

double cpu_x86_exp_sum_tail(float * r, int64_t i0, int64_t n, float mx, uint8_t * nz, double * part) {
    for (int64_t i = i0; i < n; i++) {
        r[i] = exp_fixed(r[i] - mx);
        part[i & 7] += (double)r[i];
        if (r[i] != 0.0f) nz[i >> 3] = (uint8_t)(nz[i >> 3] | 1u << (i & 7));
    }
    double s = part[0];
    for (int k = 1; k < 8; k++) s += part[k];
    return s;
}

/* Eight lanes a step; lanes 0..3 and 4..7 of the sums in two double
 * accumulators (part[i % 8] in ascending i, as the portable loop). */
static double exp_sum_avx2(float * r, int64_t n, float mx, uint8_t * nz) {
    const __m256 vmx = _mm256_set1_ps(mx);
    __m256d s_lo = _mm256_setzero_pd(), s_hi = s_lo;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(r + i), vmx));
        _mm256_storeu_ps(r + i, e);
        s_lo = _mm256_add_pd(s_lo, _mm256_cvtps_pd(_mm256_castps256_ps128(e)));
        s_hi = _mm256_add_pd(s_hi, _mm256_cvtps_pd(_mm256_extractf128_ps(e, 1)));
        const int bits = ~_mm256_movemask_ps(_mm256_cmp_ps(e, _mm256_setzero_ps(), _CMP_EQ_OQ)) & 0xFF;
        nz[i >> 3] = (uint8_t)(nz[i >> 3] | bits);
    }
    double part[8];
    _mm256_storeu_pd(part, s_lo);
    _mm256_storeu_pd(part + 4, s_hi);
    return cpu_x86_exp_sum_tail(r, i, n, mx, nz, part);
}


/* ------------------------------------------------------------------------ */
/* QJL scores                                                                */
/* ------------------------------------------------------------------------ */

/* The sign words of eight keys, transposed: dw[w] lane l = word w of key l. */
__attribute__((always_inline))
static inline void qjl_words8_avx2(const uint8_t * b, size_t stride, __m256i * dw) {
    __m256i r[8];
    for (int l = 0; l < 8; l++) r[l] = _mm256_loadu_si256((const __m256i *)(const void *)(b + l * stride));
    /* 8 x 8 transpose of 32-bit elements: pairs, quads, then 128-bit halves. */
    __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    dw[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    dw[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    dw[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    dw[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    dw[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    dw[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    dw[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    dw[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

__attribute__((always_inline))
static inline __m256 qjl_norms8_avx2(const uint8_t * b, size_t stride) {
    float nkv[8];
    for (int l = 0; l < 8; l++)
        nkv[l] = orvik_bf16_to_fp32(orvik_load_u16(b + l * stride + 32)) * ORVIK_QJL_SCORE_FACTOR;
    return _mm256_loadu_ps(nkv);
}

/* NB blocks of eight keys (NB = 1..4, words and norms already extracted)
 * for NH heads (1, 2 or 4; NB * NH <= 8): NB * NH independent addition
 * chains, each in the one group order. Each table is loaded into a register
 * once and serves the NB blocks, and each shift of the sign words serves the
 * NH heads. */
__attribute__((always_inline))
static inline void qjl_block_avx2(__m256i (*dw)[8], const __m256 * nk, int NB, int NH, const float * const * tabs,
                                  float * const * outs, int64_t i) {
    __m256 acc[4][4];
#pragma GCC unroll 4
    for (int m = 0; m < NH; m++)
#pragma GCC unroll 4
        for (int k = 0; k < NB; k++) acc[m][k] = _mm256_setzero_ps();
    for (int w = 0; w < 8; w++) {
        __m256i x[4];
#pragma GCC unroll 4
        for (int k = 0; k < NB; k++) x[k] = dw[k][w];
        for (int j = 0; j < 11; j++) {
            const int o = (w * 11 + j) * 8;
#pragma GCC unroll 4
            for (int m = 0; m < NH; m++) {
                __m256 t = _mm256_loadu_ps(tabs[m] + o);
                /* Keeps the table in a register: a permute that reads its
                 * table from memory is far slower on AMD Zen 3. */
                __asm__("" : "+x"(t));
#pragma GCC unroll 4
                for (int k = 0; k < NB; k++) acc[m][k] = _mm256_add_ps(acc[m][k], _mm256_permutevar8x32_ps(t, x[k]));
            }
#pragma GCC unroll 4
            for (int k = 0; k < NB; k++) x[k] = _mm256_srli_epi32(x[k], 3);
        }
    }
#pragma GCC unroll 4
    for (int m = 0; m < NH; m++)
#pragma GCC unroll 4
        for (int k = 0; k < NB; k++) {
            _mm256_storeu_ps(outs[m] + i + 8 * k, _mm256_mul_ps(nk[k], acc[m][k]));
        }
}

/* NB blocks of eight keys starting at key i, for all nh heads. */
__attribute__((always_inline))
static inline void qjl_keys_avx2(const uint8_t * keys, size_t stride, int64_t i, int NB, const float * const * tabs,
                                 float * const * outs, int nh) {
    __m256i dw[4][8];
    __m256 nk[4];
    const uint8_t * b = keys + (size_t)i * stride;
#pragma GCC unroll 4
    for (int k = 0; k < NB; k++) {
        qjl_words8_avx2(b + 8 * (size_t)k * stride, stride, dw[k]);
        nk[k] = qjl_norms8_avx2(b + 8 * (size_t)k * stride, stride);
    }
    int m = 0;
    /* Four heads over two blocks at a time: the eight chains of the two-head
     * form, with half the shifts. */
    for (; m + 4 <= nh; m += 4)
#pragma GCC unroll 2
        for (int k0 = 0; k0 < NB; k0 += 2)
            qjl_block_avx2(dw + k0, nk + k0, NB - k0 >= 2 ? 2 : 1, 4, tabs + m, outs + m, i + 8 * k0);
    for (; m + 2 <= nh; m += 2) qjl_block_avx2(dw, nk, NB, 2, tabs + m, outs + m, i);
    if (m < nh) qjl_block_avx2(dw, nk, NB, 1, tabs + m, outs + m, i);
}

/* Scores of n keys for nq tables, 32 and 8 keys a step, then the portable
 * loop for the last few. */
void cpu_x86_score_qjl(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                       int64_t ld, int64_t D, int use_qjl) {
    float * outs[CPU_MAX_ROWS];
    for (int m = 0; m < nq; m++) outs[m] = out + m * ld;
    int64_t i = 0;
    /* The word loads read 32 bytes of each key: its signs, inside the row. */
    for (; i + 32 <= n; i += 32) qjl_keys_avx2(k, stride, i, 4, qp, outs, nq);
    for (; i + 8 <= n; i += 8) qjl_keys_avx2(k, stride, i, 1, qp, outs, nq);
    cpu_p_score_qjl(k + (size_t)i * stride, stride, n - i, qp, nq, out + i, ld, D, use_qjl);
}

const struct cpu_kernels cpu_kernels_avx2 = {
    .name = "avx2",
    .score = {cpu_p_score_f32, cpu_p_score_f16, cpu_p_score_turbo3, cpu_p_score_turbo4, cpu_p_score_tcq,
              cpu_p_score_polar, cpu_x86_score_qjl},
    .accum = {cpu_p_accum_f32, cpu_p_accum_f16, cpu_p_accum_tbq3, cpu_p_accum_tbq4, cpu_p_accum_polar},
    .logits = cpu_p_logits,
    .exp_sum = exp_sum_avx2,
};
