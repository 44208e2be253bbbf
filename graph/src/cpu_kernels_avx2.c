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
#include <stddef.h>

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
    const __m256i e =
        _mm256_add_epi32(_mm256_add_epi32(ni, _mm256_and_si256(sub, _mm256_set1_epi32(64))), _mm256_set1_epi32(127));
    const __m256 p2 = _mm256_castsi256_ps(_mm256_slli_epi32(e, 23));
    const __m256 back =
        _mm256_blendv_ps(_mm256_set1_ps(1.0f), _mm256_set1_ps(CPU_EXP_TWO_M64), _mm256_castsi256_ps(sub));
    __m256 res = _mm256_mul_ps(_mm256_mul_ps(y, p2), back);
    res = _mm256_blendv_ps(res, _mm256_setzero_ps(), tiny);
    return _mm256_blendv_ps(res, x, nan);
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
    return cpu_p_exp_sum_tail(r, i, n, mx, nz, part);
}

/* ------------------------------------------------------------------------ */
/* QJL scores                                                                */
/* ------------------------------------------------------------------------ */

/* NB blocks of eight keys (NB = 1..4, words and norms already extracted)
 * for NH heads (1, 2 or 4; NB * NH <= 8): NB * NH independent addition
 * chains, each in the one group order. Each table is loaded into a register
 * once and serves the NB blocks, and each shift of the sign words serves the
 * NH heads. */
__attribute__((always_inline)) static inline void qjl_block_avx2(__m256i (*dw)[8], const __m256 * nk, int NB, int NH,
                                                                 const float * const * tabs, float * const * outs,
                                                                 int64_t i) {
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
__attribute__((always_inline)) static inline void qjl_keys_avx2(const uint8_t * keys, size_t stride, int64_t i, int NB,
                                                                const float * const * tabs, float * const * outs,
                                                                int nh) {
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

/* ------------------------------------------------------------------------ */
/* Logits                                                                    */
/* ------------------------------------------------------------------------ */

static inline __m256 tanh8(__m256 y) {
    const __m256 neg = _mm256_cmp_ps(y, _mm256_setzero_ps(), _CMP_LT_OQ);
    const __m256 a = _mm256_blendv_ps(y, _mm256_sub_ps(_mm256_setzero_ps(), y), neg);
    const __m256 e = exp8(_mm256_mul_ps(_mm256_set1_ps(-2.0f), a));
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 t = _mm256_div_ps(_mm256_sub_ps(one, e), _mm256_add_ps(one, e));
    return _mm256_blendv_ps(t, _mm256_sub_ps(_mm256_setzero_ps(), t), neg);
}

static float logits_avx2(float * x, int64_t n, const struct cpu_logit_args * a) {
    const __m256 mul = _mm256_set1_ps(a->mul), cap = _mm256_set1_ps(a->cap), slope = _mm256_set1_ps(a->slope);
    const __m256 scale = _mm256_set1_ps(a->scale), lin = _mm256_set1_ps(CPU_SOFTCAP_LINEAR);
    const __m256 ninf = _mm256_set1_ps(-INFINITY), sign = _mm256_set1_ps(-0.0f);
    __m256 mx = ninf;
    int64_t t = 0;
    for (; t + 8 <= n; t += 8) {
        const __m256 xt = _mm256_loadu_ps(x + t);
        __m256 y = _mm256_mul_ps(xt, mul);
        if (a->cap > 0.0f) {
            const __m256 small = _mm256_cmp_ps(_mm256_andnot_ps(sign, y), lin, _CMP_LT_OQ);
            y = _mm256_blendv_ps(_mm256_mul_ps(cap, tanh8(y)), _mm256_mul_ps(xt, scale), small);
        }
        if (a->mask) {
            const __m256 m = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(const void *)(a->mask + t)));
            y = _mm256_blendv_ps(_mm256_add_ps(y, _mm256_mul_ps(slope, m)), ninf, _mm256_cmp_ps(m, ninf, _CMP_EQ_OQ));
        }
        _mm256_storeu_ps(x + t, y);
        mx = _mm256_blendv_ps(mx, y, _mm256_cmp_ps(y, mx, _CMP_GT_OQ));
    }
    float part[8];
    _mm256_storeu_ps(part, mx);
    float m = -INFINITY;
    for (int l = 0; l < 8; l++) m = part[l] > m ? part[l] : m;
    if (t < n) {
        struct cpu_logit_args rest = *a;
        if (rest.mask) rest.mask += t;
        const float mt = cpu_p_logits(x + t, n - t, &rest);
        m = mt > m ? mt : m;
    }
    return m;
}

/* ------------------------------------------------------------------------ */
/* Dot products: sixteen lanes as two registers of eight                     */
/* ------------------------------------------------------------------------ */

/* The lane tree of four rows' 32 lanes (four registers of eight a row,
 * lanes 0-7, 8-15, 16-23, 24-31): r[0..3] get the four dot products. */
static inline void tree4_256(const __m256 (*acc)[4], float * r) {
    __m256 s8[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++)
        s8[j] = _mm256_add_ps(_mm256_add_ps(acc[j][0], acc[j][2]), _mm256_add_ps(acc[j][1], acc[j][3]));
    const __m256 a = s8[0], b = s8[1], c = s8[2], d = s8[3];
    const __m256 ab = _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
    const __m256 cd = _mm256_add_ps(_mm256_permute2f128_ps(c, d, 0x20), _mm256_permute2f128_ps(c, d, 0x31));
    const __m256 ab2 = _mm256_add_ps(ab, _mm256_permute_ps(ab, _MM_SHUFFLE(1, 0, 3, 2)));
    const __m256 cd2 = _mm256_add_ps(cd, _mm256_permute_ps(cd, _MM_SHUFFLE(1, 0, 3, 2)));
    const __m256 ab1 = _mm256_add_ps(ab2, _mm256_permute_ps(ab2, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m256 cd1 = _mm256_add_ps(cd2, _mm256_permute_ps(cd2, _MM_SHUFFLE(2, 3, 0, 1)));
    r[0] = _mm256_cvtss_f32(ab1);
    r[1] = _mm_cvtss_f32(_mm256_extractf128_ps(ab1, 1));
    r[2] = _mm256_cvtss_f32(cd1);
    r[3] = _mm_cvtss_f32(_mm256_extractf128_ps(cd1, 1));
}

/* A sixteen-entry table lookup: two eight-entry permutes, index bit 3
 * choosing between them (bits above it are ignored). */
static inline __m256 lookup16(__m256 lo, __m256 hi, __m256i idx) {
    return _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, idx), _mm256_permutevar8x32_ps(hi, idx),
                            _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28)));
}

/* Values 16 s .. 16 s + 15 of a 128-value key row (the format's working
 * order), block scale applied. */
typedef void (*dec16_fn)(const uint8_t * row, int s, __m256 * lo, __m256 * hi);

static inline __m256i bytes8(const uint8_t * p) {
    uint64_t w;
    memcpy(&w, p, 8);
    return _mm256_cvtepu8_epi32(_mm_cvtsi64_si128((long long)w));
}

static inline void dec16_turbo3(const uint8_t * row, int s, __m256 * lo, __m256 * hi) {
    const block_turbo3_sub * sb = &((const block_turbo3 *)(const void *)row)->sub[s >> 1];
    const int h = s & 1;
    const __m256 cb = _mm256_loadu_ps(ORVIK_TURBO_CENTROIDS_3BIT);
    const __m256 sc = _mm256_set1_ps(cpu_f16[sb->scale]);
    uint32_t l32;
    uint16_t h16;
    memcpy(&l32, sb->qs + 4 * h, 4);
    memcpy(&h16, sb->signs + 2 * h, 2);
    const __m256i lw = _mm256_set1_epi32((int)l32), hw = _mm256_set1_epi32((int)((uint32_t)h16 << 2));
    const __m256i low2 = _mm256_set1_epi32(3), bit2 = _mm256_set1_epi32(4);
    for (int half = 0; half < 2; half++) {
        const __m256i sh2 = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
        const __m256i sh1 = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i l2 = _mm256_srlv_epi32(lw, _mm256_add_epi32(sh2, _mm256_set1_epi32(16 * half)));
        const __m256i h1 = _mm256_srlv_epi32(hw, _mm256_add_epi32(sh1, _mm256_set1_epi32(8 * half)));
        const __m256i idx = _mm256_or_si256(_mm256_and_si256(l2, low2), _mm256_and_si256(h1, bit2));
        const __m256 v = _mm256_mul_ps(_mm256_permutevar8x32_ps(cb, idx), sc);
        if (half) *hi = v;
        else *lo = v;
    }
}

static inline void dec16_turbo4(const uint8_t * row, int s, __m256 * lo, __m256 * hi) {
    const block_turbo4_sub * sb = &((const block_turbo4 *)(const void *)row)->sub[s >> 1];
    const __m256 tl = _mm256_loadu_ps(ORVIK_TURBO_CENTROIDS_4BIT), th = _mm256_loadu_ps(ORVIK_TURBO_CENTROIDS_4BIT + 8);
    const __m256 sc = _mm256_set1_ps(cpu_f16[sb->scale]);
    __m256i a = bytes8(sb->qs), b = bytes8(sb->qs + 8);
    if (s & 1) {
        a = _mm256_srli_epi32(a, 4);
        b = _mm256_srli_epi32(b, 4);
    }
    *lo = _mm256_mul_ps(lookup16(tl, th, a), sc);
    *hi = _mm256_mul_ps(lookup16(tl, th, b), sc);
}

static inline void dec16_tcq(const uint8_t * row, int s, __m256 * lo, __m256 * hi) {
    const block_turbo3_tcq * b = (const block_turbo3_tcq *)(const void *)row;
    const __m256 sc = _mm256_set1_ps(cpu_f16[b->scale]);
    /* By pairs (orvik_tcq_pair_table): values 16 s .. 16 s + 15 are pairs
     * 8 s .. 8 s + 7, whose 12-bit fields lie in the 32 bits from stream
     * byte 6 s (pairs 0..3) and from byte 6 s + 3 (pairs 4..7, at most byte
     * 48): two gathers of four pairs. */
    const float * pairs = orvik_tcq_pair_table();
    const __m256i sh = _mm256_setr_epi32(0, 6, 12, 18, 0, 6, 12, 18), m12 = _mm256_set1_epi32(4095);
    int w0, w1;
    memcpy(&w0, b->qs + 6 * s, 4);
    memcpy(&w1, b->qs + 6 * s + 3, 4);
    const __m256i w = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi32(w0)), _mm_set1_epi32(w1), 1);
    const __m256i idx = _mm256_and_si256(_mm256_srlv_epi32(w, sh), m12);
    const long long * pp = (const long long *)(const void *)pairs;
    *lo = _mm256_mul_ps(_mm256_castsi256_ps(_mm256_i32gather_epi64(pp, _mm256_castsi256_si128(idx), 8)), sc);
    *hi = _mm256_mul_ps(_mm256_castsi256_ps(_mm256_i32gather_epi64(pp, _mm256_extracti128_si256(idx, 1), 8)), sc);
}

/* Polar codes in nibble order (cpu_polar_pos), without the norm. */
static inline void dec16_polar(const uint8_t * row, int s, __m256 * lo, __m256 * hi) {
    const uint8_t * c = ((const block_q4_polar *)(const void *)row)->codes + 16 * (s >> 1);
    const __m256 tl = _mm256_loadu_ps(ORVIK_POLAR_Q4_CENTROIDS), th = _mm256_loadu_ps(ORVIK_POLAR_Q4_CENTROIDS + 8);
    __m256i a = bytes8(c), b = bytes8(c + 8);
    if (s & 1) {
        a = _mm256_srli_epi32(a, 4);
        b = _mm256_srli_epi32(b, 4);
    }
    *lo = lookup16(tl, th, a);
    *hi = lookup16(tl, th, b);
}

static inline void dec16_f16(const uint8_t * row, int s, __m256 * lo, __m256 * hi) {
    *lo = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(const void *)(row + 32 * s)));
    *hi = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(const void *)(row + 32 * s + 16)));
}

static inline void dec16_f32(const uint8_t * row, int s, __m256 * lo, __m256 * hi) {
    *lo = _mm256_loadu_ps((const float *)(const void *)(row + 64 * s));
    *hi = _mm256_loadu_ps((const float *)(const void *)(row + 64 * s + 32));
}

/* The codes of values 16 s .. 16 s + 15 of an int8 or int4 row (blocks of
 * 32: block s / 2, its half s % 2) as floats, int4's less 8. */
static inline void codes16_q8_0(const uint8_t * row, int s, __m256 * lo, __m256 * hi) {
    const int8_t * c = ((const block_q8_0 *)(const void *)row)[s >> 1].qs + 16 * (s & 1);
    uint64_t a, b;
    memcpy(&a, c, 8);
    memcpy(&b, c + 8, 8);
    *lo = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128((long long)a)));
    *hi = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128((long long)b)));
}

static inline void codes16_q4_0(const uint8_t * row, int s, __m256 * lo, __m256 * hi) {
    const uint8_t * c = ((const block_q4_0 *)(const void *)row)[s >> 1].qs;
    __m256i a = bytes8(c), b = bytes8(c + 8);
    if (s & 1) {
        a = _mm256_srli_epi32(a, 4);
        b = _mm256_srli_epi32(b, 4);
    }
    const __m256i m4 = _mm256_set1_epi32(15), e8 = _mm256_set1_epi32(8);
    *lo = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_and_si256(a, m4), e8));
    *hi = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_and_si256(b, m4), e8));
}

/* As keys: code x the block's scale. */
static inline void dec16_q8_0(const uint8_t * row, int s, __m256 * lo, __m256 * hi) {
    const __m256 sc = _mm256_set1_ps(cpu_f16[((const block_q8_0 *)(const void *)row)[s >> 1].d]);
    codes16_q8_0(row, s, lo, hi);
    *lo = _mm256_mul_ps(*lo, sc);
    *hi = _mm256_mul_ps(*hi, sc);
}

static inline void dec16_q4_0(const uint8_t * row, int s, __m256 * lo, __m256 * hi) {
    const __m256 sc = _mm256_set1_ps(cpu_f16[((const block_q4_0 *)(const void *)row)[s >> 1].d]);
    codes16_q4_0(row, s, lo, hi);
    *lo = _mm256_mul_ps(*lo, sc);
    *hi = _mm256_mul_ps(*hi, sc);
}

static const float g_zero_query[CPU_MAX_HEAD_DIM] __attribute__((aligned(32)));

/* Scores of n rows of 16 nsl values (128 for the block formats) for nq
 * queries: a token's row decoded once into a local buffer, then four
 * queries a pass in two pairs (four registers of eight per query: the 32
 * lanes, slice s adding to lanes 16 (s % 2) .. 16 (s % 2) + 15). */
static inline __attribute__((always_inline)) void score_rows_n(const uint8_t * k, size_t stride, int64_t n,
                                                               const float * const * qp, int nq, float * out,
                                                               int64_t ld, dec16_fn dec, int pol, int use_qjl,
                                                               const int nsl) {
    const float * f16 = cpu_f16;
    float dv[CPU_MAX_HEAD_DIM] __attribute__((aligned(32)));
    for (int64_t t = 0; t < n; t++) {
        const uint8_t * row = k + (size_t)t * stride;
#pragma GCC unroll 8
        for (int s = 0; s < nsl; s++) {
            __m256 lo, hi;
            dec(row, s, &lo, &hi);
            _mm256_store_ps(dv + 16 * s, lo);
            _mm256_store_ps(dv + 16 * s + 8, hi);
        }
        for (int m0 = 0; m0 < nq; m0 += 4) {
            const int nr = nq - m0 < 4 ? nq - m0 : 4;
            const float * q[4];
#pragma GCC unroll 4
            for (int j = 0; j < 4; j++) q[j] = j < nr ? qp[m0 + j] : g_zero_query;
            __m256 acc[4][4];
#pragma GCC unroll 2
            for (int p = 0; p < 4; p += 2) {
                __m256 a[2][4];
#pragma GCC unroll 2
                for (int j = 0; j < 2; j++) a[j][0] = a[j][1] = a[j][2] = a[j][3] = _mm256_setzero_ps();
#pragma GCC unroll 8
                for (int s = 0; s < nsl; s++) {
                    const __m256 lo = _mm256_load_ps(dv + 16 * s), hi = _mm256_load_ps(dv + 16 * s + 8);
                    const int e = 2 * (s & 1);
#pragma GCC unroll 2
                    for (int j = 0; j < 2; j++) {
                        a[j][e] = _mm256_fmadd_ps(_mm256_loadu_ps(q[p + j] + 16 * s), lo, a[j][e]);
                        a[j][e + 1] = _mm256_fmadd_ps(_mm256_loadu_ps(q[p + j] + 16 * s + 8), hi, a[j][e + 1]);
                    }
                }
#pragma GCC unroll 2
                for (int j = 0; j < 2; j++)
#pragma GCC unroll 4
                    for (int i = 0; i < 4; i++) acc[p + j][i] = a[j][i];
            }
            float r[4];
            tree4_256((const __m256(*)[4])acc, r);
            if (pol) {
                const block_q4_polar * pb = (const block_q4_polar *)(const void *)row;
                const float res = (pb->residual_sign & 1) ? ORVIK_POLAR_RESIDUAL_STEP : -ORVIK_POLAR_RESIDUAL_STEP;
                const float rho = f16[pb->norm] * ORVIK_POLAR_INV_SCALE;
                for (int j = 0; j < nr; j++) {
                    float dot = r[j];
                    if (use_qjl) dot = fmaf(res, q[j][CPU_POLAR_QP_RESIDUAL], dot);
                    r[j] = rho * dot;
                }
            }
            for (int j = 0; j < nr; j++) out[(m0 + j) * ld + t] = r[j];
        }
    }
}

static inline __attribute__((always_inline)) void score128(const uint8_t * k, size_t stride, int64_t n,
                                                           const float * const * qp, int nq, float * out, int64_t ld,
                                                           dec16_fn dec, int pol, int use_qjl) {
    score_rows_n(k, stride, n, qp, nq, out, ld, dec, pol, use_qjl, 8);
}

#define SCORE128(name, dec, pol)                                                                                       \
  static void name(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,         \
                   int64_t ld, int64_t D, int use_qjl) {                                                               \
    (void)D;                                                                                                           \
    score128(k, stride, n, qp, nq, out, ld, dec, pol, use_qjl);                                                        \
  }
SCORE128(score_turbo3, dec16_turbo3, 0)
static void score_turbo4(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                         int64_t ld, int64_t D, int use_qjl) {
    /* Rows of two sub-blocks: the portable loop. */
    if (D != 128) cpu_p_score_turbo4(k, stride, n, qp, nq, out, ld, D, use_qjl);
    else score128(k, stride, n, qp, nq, out, ld, dec16_turbo4, 0, use_qjl);
}
SCORE128(score_tcq, dec16_tcq, 0)
SCORE128(score_polar, dec16_polar, 1)

static void score_q8_0(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                       int64_t ld, int64_t D, int use_qjl) {
    if (D == 128) score128(k, stride, n, qp, nq, out, ld, dec16_q8_0, 0, use_qjl);
    else if (D % 32 == 0) score_rows_n(k, stride, n, qp, nq, out, ld, dec16_q8_0, 0, use_qjl, (int)(D / 16));
    else cpu_p_score_q8_0(k, stride, n, qp, nq, out, ld, D, use_qjl);
}

static void score_q4_0(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                       int64_t ld, int64_t D, int use_qjl) {
    if (D == 128) score128(k, stride, n, qp, nq, out, ld, dec16_q4_0, 0, use_qjl);
    else if (D % 32 == 0) score_rows_n(k, stride, n, qp, nq, out, ld, dec16_q4_0, 0, use_qjl, (int)(D / 16));
    else cpu_p_score_q4_0(k, stride, n, qp, nq, out, ld, D, use_qjl);
}

static void score_f16(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                      int64_t ld, int64_t D, int use_qjl) {
    if (D == 128) score128(k, stride, n, qp, nq, out, ld, dec16_f16, 0, use_qjl);
    else if (D % 32 == 0) score_rows_n(k, stride, n, qp, nq, out, ld, dec16_f16, 0, use_qjl, (int)(D / 16));
    else cpu_p_score_f16(k, stride, n, qp, nq, out, ld, D, use_qjl);
}

static void score_f32(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                      int64_t ld, int64_t D, int use_qjl) {
    if (D == 128) score128(k, stride, n, qp, nq, out, ld, dec16_f32, 0, use_qjl);
    else if (D % 32 == 0) score_rows_n(k, stride, n, qp, nq, out, ld, dec16_f32, 0, use_qjl, (int)(D / 16));
    else cpu_p_score_f32(k, stride, n, qp, nq, out, ld, D, use_qjl);
}

/* ------------------------------------------------------------------------ */
/* Value sums                                                                */
/* ------------------------------------------------------------------------ */

#define VSTEP 16
#define VROWS 4

/* Values 16 s .. 16 s + 15 of a value row, unscaled (the sum's domain). */
static inline void vdec16_tbq3(const uint8_t * row, int s, __m256 * lo, __m256 * hi) {
    const uint8_t * qs = row + sizeof(block_tbq3) * (size_t)(s >> 1) + offsetof(block_tbq3, qs);
    const __m256 cb = _mm256_loadu_ps(ORVIK_TBQ3_CODEBOOK);
    const __m256i sh0 = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
    const __m256i sh8 = _mm256_setr_epi32(8, 11, 14, 17, 20, 23, 26, 29);
    /* 32-bit windows from bytes 0, 3, 6 and 8 of the indices (values 0, 8,
     * 16, 24 on), all inside the block. */
    uint32_t wa, wb;
    if (s & 1) {
        memcpy(&wa, qs + 6, 4);
        memcpy(&wb, qs + 8, 4);
    } else {
        memcpy(&wa, qs, 4);
        memcpy(&wb, qs + 3, 4);
    }
    *lo = _mm256_permutevar8x32_ps(cb, _mm256_srlv_epi32(_mm256_set1_epi32((int)wa), sh0));
    *hi = _mm256_permutevar8x32_ps(cb, _mm256_srlv_epi32(_mm256_set1_epi32((int)wb), (s & 1) ? sh8 : sh0));
}

static inline void vdec16_tbq4(const uint8_t * row, int s, __m256 * lo, __m256 * hi) {
    const uint8_t * qs = row + sizeof(block_tbq4) * (size_t)(s >> 1) + offsetof(block_tbq4, qs);
    const __m256 tl = _mm256_loadu_ps(ORVIK_TBQ4_CODEBOOK), th = _mm256_loadu_ps(ORVIK_TBQ4_CODEBOOK + 8);
    __m256i a = bytes8(qs), b = bytes8(qs + 8);
    if (s & 1) {
        a = _mm256_srli_epi32(a, 4);
        b = _mm256_srli_epi32(b, 4);
    }
    *lo = lookup16(tl, th, a);
    *hi = lookup16(tl, th, b);
}

/* Slice s (16 values) of the live tokens of one step folded into NR
 * queries' sums held in registers; w holds the rows' weights (VSTEP apart). */
static inline __attribute__((always_inline)) void slice_rows(const uint8_t * v, size_t stride, int64_t t0, uint32_t lv,
                                                             int s, dec16_fn dec, const float * w, float * acc,
                                                             int64_t acc_ld, const int NR) {
    __m256 a0[VROWS], a1[VROWS];
#pragma GCC unroll 4
    for (int r = 0; r < NR; r++) {
        a0[r] = _mm256_loadu_ps(acc + r * acc_ld);
        a1[r] = _mm256_loadu_ps(acc + r * acc_ld + 8);
    }
    for (uint32_t bits = lv; bits; bits &= bits - 1) {
        const int i = __builtin_ctz(bits);
        __m256 lo, hi;
        dec(v + (size_t)(t0 + i) * stride, s, &lo, &hi);
#pragma GCC unroll 4
        for (int r = 0; r < NR; r++) {
            const __m256 p = _mm256_broadcast_ss(&w[r * VSTEP + i]);
            a0[r] = _mm256_fmadd_ps(p, lo, a0[r]);
            a1[r] = _mm256_fmadd_ps(p, hi, a1[r]);
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < NR; r++) {
        _mm256_storeu_ps(acc + r * acc_ld, a0[r]);
        _mm256_storeu_ps(acc + r * acc_ld + 8, a1[r]);
    }
}

/* As the AVX-512 body: per step of VSTEP tokens the scale groups, the
 * weights w * s (0 where w is 0), then each 16-value slice. */
static inline __attribute__((always_inline)) void accum_blocks(const uint8_t * v, size_t stride, int64_t n,
                                                               const float * w, int64_t ldw, const uint8_t * live,
                                                               int nq, float * acc, int64_t acc_ld, dec16_fn dec,
                                                               size_t block_bytes, int nslices, int scales, int polar,
                                                               int use_qjl) {
    const float * f16 = cpu_f16;
    for (int64_t t0 = 0; t0 < n; t0 += VSTEP) {
        const int nt = n - t0 < VSTEP ? (int)(n - t0) : VSTEP;
        uint32_t lv = (uint32_t)live[t0 >> 3] | (nt > 8 ? (uint32_t)live[(t0 >> 3) + 1] << 8 : 0u);
        lv &= (1u << nt) - 1u;
        if (!lv) continue;
        float sc[4][VSTEP] __attribute__((aligned(32)));
        float wb[4][CPU_MAX_ROWS][VSTEP] __attribute__((aligned(32)));
        const int nb = scales ? scales : 1;
        for (int i = 0; i < VSTEP; i++)
            for (int b = 0; b < nb; b++) {
                const uint8_t * row = v + (size_t)(t0 + (i < nt ? i : 0)) * stride;
                sc[b][i] = scales ? f16[orvik_load_u16(row + block_bytes * (size_t)b)] : 1.0f;
            }
        for (int m = 0; m < nq; m++)
            for (int h = 0; h < VSTEP; h += 8) {
                float wt[8];
                for (int i = 0; i < 8; i++) wt[i] = h + i < nt ? w[m * ldw + t0 + h + i] : 0.0f;
                const __m256 wm = _mm256_loadu_ps(wt);
                const __m256 zero = _mm256_cmp_ps(wm, _mm256_setzero_ps(), _CMP_EQ_OQ);
                for (int b = 0; b < nb; b++)
                    _mm256_store_ps(&wb[b][m][h], _mm256_blendv_ps(_mm256_mul_ps(wm, _mm256_load_ps(&sc[b][h])),
                                                                   _mm256_setzero_ps(), zero));
            }
        for (int s = 0; s < 2 * nslices; s++) {
            const int wbi = scales > 1 ? s >> 1 : 0; /* one scale per 32 values */
            for (int m0 = 0; m0 < nq; m0 += VROWS) {
                const int nr = nq - m0 < VROWS ? nq - m0 : VROWS;
                float * a = acc + m0 * acc_ld + 16 * s;
                const float * wr = &wb[wbi][m0][0];
                switch (nr) {
                    case 1: slice_rows(v, stride, t0, lv, s, dec, wr, a, acc_ld, 1); break;
                    case 2: slice_rows(v, stride, t0, lv, s, dec, wr, a, acc_ld, 2); break;
                    case 3: slice_rows(v, stride, t0, lv, s, dec, wr, a, acc_ld, 3); break;
                    default: slice_rows(v, stride, t0, lv, s, dec, wr, a, acc_ld, 4); break;
                }
            }
        }
        if (polar && use_qjl)
            for (uint32_t bits = lv; bits; bits &= bits - 1) {
                const int i = __builtin_ctz(bits);
                const block_q4_polar * pb = (const block_q4_polar *)(const void *)(v + (size_t)(t0 + i) * stride);
                const float r = (pb->residual_sign & 1) ? ORVIK_POLAR_RESIDUAL_STEP : -ORVIK_POLAR_RESIDUAL_STEP;
                for (int m = 0; m < nq; m++)
                    acc[m * acc_ld + CPU_POLAR_RACC] = fmaf(wb[0][m][i], r, acc[m * acc_ld + CPU_POLAR_RACC]);
            }
    }
}

static void accum_tbq3(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw, const uint8_t * live,
                       int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {
    const int nb = (int)(Dv / 32); /* 4 blocks, or 2 for rows of 64 */
    accum_blocks(v, stride, n, w, ldw, live, nq, acc, acc_ld, vdec16_tbq3, sizeof(block_tbq3), nb, nb, 0, use_qjl);
}
static void accum_tbq4(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw, const uint8_t * live,
                       int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {
    const int nb = (int)(Dv / 32); /* 4 blocks, or 2 for rows of 64 */
    accum_blocks(v, stride, n, w, ldw, live, nq, acc, acc_ld, vdec16_tbq4, sizeof(block_tbq4), nb, nb, 0, use_qjl);
}
static void accum_q8_0(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw, const uint8_t * live,
                       int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {
    if (Dv == 64 || Dv == 128)
        accum_blocks(v, stride, n, w, ldw, live, nq, acc, acc_ld, codes16_q8_0, sizeof(block_q8_0), (int)(Dv / 32), (int)(Dv / 32), 0,
                     use_qjl);
    else cpu_p_accum_q8_0(v, stride, n, w, ldw, live, nq, acc, acc_ld, Dv, use_qjl);
}
static void accum_q4_0(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw, const uint8_t * live,
                       int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {
    if (Dv == 64 || Dv == 128)
        accum_blocks(v, stride, n, w, ldw, live, nq, acc, acc_ld, codes16_q4_0, sizeof(block_q4_0), (int)(Dv / 32), (int)(Dv / 32), 0,
                     use_qjl);
    else cpu_p_accum_q4_0(v, stride, n, w, ldw, live, nq, acc, acc_ld, Dv, use_qjl);
}
static void accum_polar(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw, const uint8_t * live,
                        int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {
    (void)Dv;
    accum_blocks(v, stride, n, w, ldw, live, nq, acc, acc_ld, dec16_polar, 0, 4, 1, 1, use_qjl);
}
static void accum_f16(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw, const uint8_t * live,
                      int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {
    if (Dv % 32 == 0 && Dv <= 256)
        accum_blocks(v, stride, n, w, ldw, live, nq, acc, acc_ld, dec16_f16, 0, (int)(Dv / 32), 0, 0, use_qjl);
    else cpu_p_accum_f16(v, stride, n, w, ldw, live, nq, acc, acc_ld, Dv, use_qjl);
}
static void accum_f32(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw, const uint8_t * live,
                      int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {
    if (Dv % 32 == 0 && Dv <= 256)
        accum_blocks(v, stride, n, w, ldw, live, nq, acc, acc_ld, dec16_f32, 0, (int)(Dv / 32), 0, 0, use_qjl);
    else cpu_p_accum_f32(v, stride, n, w, ldw, live, nq, acc, acc_ld, Dv, use_qjl);
}

const struct cpu_kernels cpu_kernels_avx2 = {
    .name = "avx2",
    .score = {score_f32, score_f16, score_turbo3, score_turbo4, score_tcq, score_polar, cpu_x86_score_qjl, score_q8_0,
              score_q4_0},
    .accum = {accum_f32, accum_f16, accum_tbq3, accum_tbq4, accum_polar, accum_q8_0, accum_q4_0},
    .logits = logits_avx2,
    .exp_sum = exp_sum_avx2,
};
