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
#include <stddef.h>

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
    return cpu_p_exp_sum_tail(r, i, n, mx, nz, part);
}

/* ------------------------------------------------------------------------ */
/* Logits                                                                    */
/* ------------------------------------------------------------------------ */

/* tanh_fixed of sixteen lanes. */
static inline __m512 tanh16(__m512 y) {
    const __mmask16 neg = _mm512_cmp_ps_mask(y, _mm512_setzero_ps(), _CMP_LT_OQ);
    const __m512 a = _mm512_mask_sub_ps(y, neg, _mm512_setzero_ps(), y);
    const __m512 e = exp16(_mm512_mul_ps(_mm512_set1_ps(-2.0f), a));
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 t = _mm512_div_ps(_mm512_sub_ps(one, e), _mm512_add_ps(one, e));
    return _mm512_mask_sub_ps(t, neg, _mm512_setzero_ps(), t);
}

static float logits_avx512(float * x, int64_t n, const struct cpu_logit_args * a) {
    const __m512 mul = _mm512_set1_ps(a->mul), cap = _mm512_set1_ps(a->cap), slope = _mm512_set1_ps(a->slope);
    const __m512 scale = _mm512_set1_ps(a->scale), lin = _mm512_set1_ps(CPU_SOFTCAP_LINEAR);
    const __m512 ninf = _mm512_set1_ps(-INFINITY);
    __m512 mx = ninf;
    int64_t t = 0;
    for (; t + 16 <= n; t += 16) {
        const __m512 xt = _mm512_loadu_ps(x + t);
        __m512 y = _mm512_mul_ps(xt, mul);
        if (a->cap > 0.0f) {
            const __mmask16 small = _mm512_cmp_ps_mask(_mm512_abs_ps(y), lin, _CMP_LT_OQ);
            y = _mm512_mask_mul_ps(_mm512_mul_ps(cap, tanh16(y)), small, xt, scale);
        }
        if (a->mask) {
            const __m512 m = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)(const void *)(a->mask + t)));
            const __mmask16 masked = _mm512_cmp_ps_mask(m, ninf, _CMP_EQ_OQ);
            y = _mm512_mask_mov_ps(_mm512_add_ps(y, _mm512_mul_ps(slope, m)), masked, ninf);
        }
        _mm512_storeu_ps(x + t, y);
        mx = _mm512_mask_mov_ps(mx, _mm512_cmp_ps_mask(y, mx, _CMP_GT_OQ), y);
    }
    float part[16];
    _mm512_storeu_ps(part, mx);
    float m = -INFINITY;
    for (int l = 0; l < 16; l++) m = part[l] > m ? part[l] : m;
    if (t < n) {
        struct cpu_logit_args rest = *a;
        if (rest.mask) rest.mask += t;
        const float mt = cpu_p_logits(x + t, n - t, &rest);
        m = mt > m ? mt : m;
    }
    return m;
}

/* ------------------------------------------------------------------------ */
/* Dot products                                                              */
/* ------------------------------------------------------------------------ */

/* The lane tree of four accumulators at once: the dot products of a, b, c
 * and d land in lanes 0, 4, 8 and 12. */
static inline __m512 tree4(__m512 a, __m512 b, __m512 c, __m512 d) {
    const __m512 ab = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(1, 0, 1, 0)),
                                    _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(3, 2, 3, 2)));
    const __m512 cd = _mm512_add_ps(_mm512_shuffle_f32x4(c, d, _MM_SHUFFLE(1, 0, 1, 0)),
                                    _mm512_shuffle_f32x4(c, d, _MM_SHUFFLE(3, 2, 3, 2)));
    const __m512 s4 = _mm512_add_ps(_mm512_shuffle_f32x4(ab, cd, _MM_SHUFFLE(2, 0, 2, 0)),
                                    _mm512_shuffle_f32x4(ab, cd, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m512 s2 = _mm512_add_ps(s4, _mm512_permute_ps(s4, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm512_add_ps(s2, _mm512_permute_ps(s2, _MM_SHUFFLE(2, 3, 0, 1)));
}

static const float g_zero_query[CPU_MAX_HEAD_DIM] __attribute__((aligned(64)));

/* A 128-value key row decoded into eight vectors of sixteen (the format's
 * working order), block scales applied. */
typedef void (*dec128_fn)(const uint8_t * row, __m512 * v);

/* Writes the four dot products in lanes 0, 4, 8, 12 of r for rows m0..
 * (nr of them valid) of token t, straight from the register. */
static inline void store4(__m512 r, float * out, int64_t ld, int64_t t, int m0, int nr) {
    out[m0 * ld + t] = _mm512_cvtss_f32(r);
    if (nr > 1) out[(m0 + 1) * ld + t] = _mm_cvtss_f32(_mm512_extractf32x4_ps(r, 1));
    if (nr > 2) out[(m0 + 2) * ld + t] = _mm_cvtss_f32(_mm512_extractf32x4_ps(r, 2));
    if (nr > 3) out[(m0 + 3) * ld + t] = _mm_cvtss_f32(_mm512_extractf32x4_ps(r, 3));
}

/* Scores of n 128-value rows for nq queries: a token's row decoded once,
 * then four queries a pass, each with an even and an odd accumulator (the
 * 32 lanes: eight independent FMA chains). After the lane tree, Polar rows
 * add the residual dot and take the norm (pol). */
static inline __attribute__((always_inline)) void score128(const uint8_t * k, size_t stride, int64_t n,
                                                           const float * const * qp, int nq, float * out, int64_t ld,
                                                           dec128_fn dec, int pol, int use_qjl) {
    const float * f16 = cpu_f16;
    for (int64_t t = 0; t < n; t++) {
        const uint8_t * row = k + (size_t)t * stride;
        __m512 v[8];
        dec(row, v);
        for (int m0 = 0; m0 < nq; m0 += 4) {
            const int nr = nq - m0 < 4 ? nq - m0 : 4;
            const float * q[4];
#pragma GCC unroll 4
            for (int j = 0; j < 4; j++) q[j] = j < nr ? qp[m0 + j] : g_zero_query;
            __m512 a[4][2];
#pragma GCC unroll 4
            for (int j = 0; j < 4; j++) a[j][0] = a[j][1] = _mm512_setzero_ps();
#pragma GCC unroll 8
            for (int s = 0; s < 8; s++)
#pragma GCC unroll 4
                for (int j = 0; j < 4; j++)
                    a[j][s & 1] = _mm512_fmadd_ps(_mm512_loadu_ps(q[j] + 16 * s), v[s], a[j][s & 1]);
            __m512 r = tree4(_mm512_add_ps(a[0][0], a[0][1]), _mm512_add_ps(a[1][0], a[1][1]),
                             _mm512_add_ps(a[2][0], a[2][1]), _mm512_add_ps(a[3][0], a[3][1]));
            if (pol) {
                const block_q4_polar * pb = (const block_q4_polar *)(const void *)row;
                if (use_qjl) {
                    const __m512 qr =
                        _mm512_set_ps(0, 0, 0, q[3][CPU_POLAR_QP_RESIDUAL], 0, 0, 0, q[2][CPU_POLAR_QP_RESIDUAL], 0, 0,
                                      0, q[1][CPU_POLAR_QP_RESIDUAL], 0, 0, 0, q[0][CPU_POLAR_QP_RESIDUAL]);
                    const float sr = (pb->residual_sign & 1) ? ORVIK_POLAR_RESIDUAL_STEP : -ORVIK_POLAR_RESIDUAL_STEP;
                    r = _mm512_fmadd_ps(_mm512_set1_ps(sr), qr, r);
                }
                r = _mm512_mul_ps(_mm512_set1_ps(f16[pb->norm] * ORVIK_POLAR_INV_SCALE), r);
            }
            store4(r, out, ld, t, m0, nr);
        }
    }
}

/* The sixteen entries of an eight-entry table, twice: a lane permute then
 * reads the low three index bits whatever bit 3 holds. */
static inline __m512 table8(const float * c) {
    return _mm512_setr_ps(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[0], c[1], c[2], c[3], c[4], c[5], c[6],
                          c[7]);
}

static inline void dec_turbo3(const uint8_t * row, __m512 * v) {
    const float * f16 = cpu_f16;
    const __m512 cb = table8(ORVIK_TURBO_CENTROIDS_3BIT);
    const __m512i sh2 = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i sh1 = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i low2 = _mm512_set1_epi32(3);
    const block_turbo3 * b = (const block_turbo3 *)(const void *)row;
#pragma GCC unroll 8
    for (int sb = 0; sb < 4; sb++) {
        const __m512 s = _mm512_set1_ps(f16[b->sub[sb].scale]);
#pragma GCC unroll 8
        for (int h = 0; h < 2; h++) {
            uint32_t lo;
            uint16_t hi;
            memcpy(&lo, b->sub[sb].qs + 4 * h, 4);
            memcpy(&hi, b->sub[sb].signs + 2 * h, 2);
            /* Two low bits of value l at bit 2l of lo, its high bit at bit l
             * of hi: index bit 2 comes from hi shifted up by two. */
            const __m512i l2 = _mm512_srlv_epi32(_mm512_set1_epi32((int)lo), sh2);
            const __m512i h1 = _mm512_srlv_epi32(_mm512_set1_epi32((int)((uint32_t)hi << 2)), sh1);
            const __m512i idx = _mm512_ternarylogic_epi32(low2, l2, h1, 0xCA); /* low2 ? l2 : h1 */
            v[2 * sb + h] = _mm512_mul_ps(_mm512_permutexvar_ps(idx, cb), s);
        }
    }
}

static inline void dec_turbo4(const uint8_t * row, __m512 * v) {
    const float * f16 = cpu_f16;
    const __m512 cb = _mm512_loadu_ps(ORVIK_TURBO_CENTROIDS_4BIT);
    const block_turbo4 * b = (const block_turbo4 *)(const void *)row;
#pragma GCC unroll 8
    for (int sb = 0; sb < 4; sb++) {
        const __m512 s = _mm512_set1_ps(f16[b->sub[sb].scale]);
        const __m512i x = _mm512_cvtepu8_epi32(_mm_loadu_si128((const __m128i *)(const void *)b->sub[sb].qs));
        v[2 * sb] = _mm512_mul_ps(_mm512_permutexvar_ps(x, cb), s);
        v[2 * sb + 1] = _mm512_mul_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(x, 4), cb), s);
    }
}

/* Byte-window controls of sixteen 3k-bit offsets (k = 0..15) within a
 * broadcast 16-byte window: dword l takes bytes (3l)/8 and the next one;
 * 0x80 bytes read as zero. The second table
 * starts six bytes on (values 16..31 of a TBQ3 block). */
#define W3(l) ((3 * (l)) >> 3)
#define W3_2(l, o) (uint8_t)(W3(l) + (o)), (uint8_t)(W3(l) + (o) + 1), 0x80, 0x80
#define W16(M, ...)                                                                                                    \
  M(0, ##__VA_ARGS__), M(1, ##__VA_ARGS__), M(2, ##__VA_ARGS__), M(3, ##__VA_ARGS__), M(4, ##__VA_ARGS__),             \
      M(5, ##__VA_ARGS__), M(6, ##__VA_ARGS__), M(7, ##__VA_ARGS__), M(8, ##__VA_ARGS__), M(9, ##__VA_ARGS__),         \
      M(10, ##__VA_ARGS__), M(11, ##__VA_ARGS__), M(12, ##__VA_ARGS__), M(13, ##__VA_ARGS__), M(14, ##__VA_ARGS__),    \
      M(15, ##__VA_ARGS__)
static const uint8_t g_win3_lo[64] __attribute__((aligned(64))) = {W16(W3_2, 0)};
static const uint8_t g_win3_hi[64] __attribute__((aligned(64))) = {W16(W3_2, 6)};
/* The shift of each 3k-bit field within its window, (3l) mod 8. */
static const int32_t g_shift3[16] __attribute__((aligned(64))) = {0, 3, 6, 1, 4, 7, 2, 5, 0, 3, 6, 1, 4, 7, 2, 5};

static inline void dec_tcq(const uint8_t * row, __m512 * v) {
    const float * f16 = cpu_f16;
    const block_turbo3_tcq * b = (const block_turbo3_tcq *)(const void *)row;
    const __m512 s = _mm512_set1_ps(f16[b->scale]);
    /* By pairs (orvik_tcq_pair_table): values 16 sl .. 16 sl + 15 are pairs
     * 8 sl .. 8 sl + 7, whose 12-bit fields lie in the 32 bits from stream
     * byte 6 sl (pairs 0..3) and from byte 6 sl + 3 (pairs 4..7): one gather
     * of eight pairs. */
    const float * pairs = orvik_tcq_pair_table();
    const uint8_t * qs = row + offsetof(block_turbo3_tcq, qs);
    const __m256i sh = _mm256_setr_epi32(0, 6, 12, 18, 0, 6, 12, 18), m12 = _mm256_set1_epi32(4095);
#pragma GCC unroll 8
    for (int sl = 0; sl < 8; sl++) {
        int w0, w1;
        memcpy(&w0, qs + 6 * sl, 4);
        memcpy(&w1, qs + 6 * sl + 3, 4);
        const __m256i w = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi32(w0)), _mm_set1_epi32(w1), 1);
        const __m256i idx = _mm256_and_si256(_mm256_srlv_epi32(w, sh), m12);
        v[sl] = _mm512_mul_ps(_mm512_castsi512_ps(_mm512_i32gather_epi64(idx, (const void *)pairs, 8)), s);
    }
}

/* Polar codes in nibble order (cpu_polar_pos), without the norm. */
static inline void dec_polar(const uint8_t * row, __m512 * v) {
    const __m512 cb = _mm512_loadu_ps(ORVIK_POLAR_Q4_CENTROIDS);
    const block_q4_polar * b = (const block_q4_polar *)(const void *)row;
#pragma GCC unroll 8
    for (int g = 0; g < 4; g++) {
        const __m512i x = _mm512_cvtepu8_epi32(_mm_loadu_si128((const __m128i *)(const void *)(b->codes + 16 * g)));
        v[2 * g] = _mm512_permutexvar_ps(x, cb);
        v[2 * g + 1] = _mm512_permutexvar_ps(_mm512_srli_epi32(x, 4), cb);
    }
}

static inline void dec_f16(const uint8_t * row, __m512 * v) {
#pragma GCC unroll 8
    for (int s = 0; s < 8; s++)
        v[s] = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)(const void *)(row + 32 * s)));
}

static inline void dec_f32(const uint8_t * row, __m512 * v) {
#pragma GCC unroll 8
    for (int s = 0; s < 8; s++) v[s] = _mm512_loadu_ps((const float *)(const void *)(row + 64 * s));
}

static void score_turbo3(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                         int64_t ld, int64_t D, int use_qjl) {
    (void)D;
    score128(k, stride, n, qp, nq, out, ld, dec_turbo3, 0, use_qjl);
}
static void score_turbo4(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                         int64_t ld, int64_t D, int use_qjl) {
    if (D != 128) { /* rows of two sub-blocks: the portable loop */
        cpu_p_score_turbo4(k, stride, n, qp, nq, out, ld, D, use_qjl);
        return;
    }
    score128(k, stride, n, qp, nq, out, ld, dec_turbo4, 0, use_qjl);
}
static void score_tcq(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                      int64_t ld, int64_t D, int use_qjl) {
    (void)D;
    score128(k, stride, n, qp, nq, out, ld, dec_tcq, 0, use_qjl);
}
static void score_polar(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                        int64_t ld, int64_t D, int use_qjl) {
    (void)D;
    score128(k, stride, n, qp, nq, out, ld, dec_polar, 1, use_qjl);
}

/* Float and half keys of any length: sixteen values a slice (the last one
 * masked), four queries a pass. */
static inline __attribute__((always_inline)) void score_dense(const uint8_t * k, size_t stride, int64_t n,
                                                              const float * const * qp, int nq, float * out, int64_t ld,
                                                              int64_t D, int half) {
    const int64_t ns = (D + 15) / 16;
    const __mmask16 tail = (__mmask16)(D % 16 ? (1u << (D % 16)) - 1 : 0xFFFF);
    for (int64_t t = 0; t < n; t++) {
        const uint8_t * kr = k + (size_t)t * stride;
        for (int m0 = 0; m0 < nq; m0 += 4) {
            const int nr = nq - m0 < 4 ? nq - m0 : 4;
            const float * q[4];
#pragma GCC unroll 8
            for (int j = 0; j < 4; j++) q[j] = j < nr ? qp[m0 + j] : g_zero_query;
            __m512 a[4][2];
#pragma GCC unroll 4
            for (int j = 0; j < 4; j++) a[j][0] = a[j][1] = _mm512_setzero_ps();
            for (int64_t s = 0; s < ns; s++) {
                const __mmask16 mk = s == ns - 1 ? tail : 0xFFFF;
                const __m512 kv = half ? _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mk, kr + 32 * s))
                                       : _mm512_maskz_loadu_ps(mk, kr + 64 * s);
#pragma GCC unroll 4
                for (int j = 0; j < 4; j++)
                    a[j][s & 1] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mk, q[j] + 16 * s), kv, a[j][s & 1]);
            }
            store4(tree4(_mm512_add_ps(a[0][0], a[0][1]), _mm512_add_ps(a[1][0], a[1][1]),
                         _mm512_add_ps(a[2][0], a[2][1]), _mm512_add_ps(a[3][0], a[3][1])),
                   out, ld, t, m0, nr);
        }
    }
}

static void score_f16(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                      int64_t ld, int64_t D, int use_qjl) {
    if (D == 128) score128(k, stride, n, qp, nq, out, ld, dec_f16, 0, use_qjl);
    else score_dense(k, stride, n, qp, nq, out, ld, D, 1);
}
static void score_f32(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                      int64_t ld, int64_t D, int use_qjl) {
    if (D == 128) score128(k, stride, n, qp, nq, out, ld, dec_f32, 0, use_qjl);
    else score_dense(k, stride, n, qp, nq, out, ld, D, 0);
}

/* ------------------------------------------------------------------------ */
/* Value sums                                                                */
/* ------------------------------------------------------------------------ */

/* Tokens a step of the value kernels: their block scales and weights are
 * formed together, then each 32-value slice of the rows is folded into up
 * to eight queries' sums held in registers. */
#define VSTEP 16
#define VROWS 8

/* 32 values of block b of a row, unscaled, in two vectors. */
typedef void (*dec32_fn)(const uint8_t * row, int b, __m512 * lo, __m512 * hi);

static inline void dec32_tbq3(const uint8_t * row, int b, __m512 * lo, __m512 * hi) {
    const __m512 cb = table8(ORVIK_TBQ3_CODEBOOK);
    const __m512i ctl_lo = _mm512_load_si512(g_win3_lo), ctl_hi = _mm512_load_si512(g_win3_hi);
    const __m512i sh = _mm512_load_si512(g_shift3);
    /* The twelve index bytes, without reading past the block. */
    const __m128i q12 = _mm_maskz_loadu_epi8(0x0FFF, row + sizeof(block_tbq3) * (size_t)b + offsetof(block_tbq3, qs));
    const __m512i w = _mm512_broadcast_i32x4(q12);
    *lo = _mm512_permutexvar_ps(_mm512_srlv_epi32(_mm512_shuffle_epi8(w, ctl_lo), sh), cb);
    *hi = _mm512_permutexvar_ps(_mm512_srlv_epi32(_mm512_shuffle_epi8(w, ctl_hi), sh), cb);
}

static inline void dec32_tbq4(const uint8_t * row, int b, __m512 * lo, __m512 * hi) {
    const __m512 cb = _mm512_loadu_ps(ORVIK_TBQ4_CODEBOOK);
    const __m512i x = _mm512_cvtepu8_epi32(_mm_loadu_si128(
        (const __m128i *)(const void *)(row + sizeof(block_tbq4) * (size_t)b + offsetof(block_tbq4, qs))));
    *lo = _mm512_permutexvar_ps(x, cb);
    *hi = _mm512_permutexvar_ps(_mm512_srli_epi32(x, 4), cb);
}

static inline void dec32_polar(const uint8_t * row, int b, __m512 * lo, __m512 * hi) {
    const __m512 cb = _mm512_loadu_ps(ORVIK_POLAR_Q4_CENTROIDS);
    const __m512i x = _mm512_cvtepu8_epi32(
        _mm_loadu_si128((const __m128i *)(const void *)(row + offsetof(block_q4_polar, codes) + 16 * (size_t)b)));
    *lo = _mm512_permutexvar_ps(x, cb);
    *hi = _mm512_permutexvar_ps(_mm512_srli_epi32(x, 4), cb);
}

/* Slice b (32 values) of the live tokens of one step, folded into NR
 * queries' sums held in registers; w holds the NR rows' weights for the
 * step (VSTEP apart). */
static inline __attribute__((always_inline)) void slice_rows(const uint8_t * v, size_t stride, int64_t t0, uint32_t lv,
                                                             int b, dec32_fn dec, const float * w, float * acc,
                                                             int64_t acc_ld, const int NR) {
    __m512 a0[VROWS], a1[VROWS];
#pragma GCC unroll 8
    for (int r = 0; r < NR; r++) {
        a0[r] = _mm512_loadu_ps(acc + r * acc_ld);
        a1[r] = _mm512_loadu_ps(acc + r * acc_ld + 16);
    }
    for (uint32_t bits = lv; bits; bits &= bits - 1) {
        const int i = __builtin_ctz(bits);
        __m512 lo, hi;
        dec(v + (size_t)(t0 + i) * stride, b, &lo, &hi);
#pragma GCC unroll 8
        for (int r = 0; r < NR; r++) {
            const __m512 p = _mm512_set1_ps(w[r * VSTEP + i]);
            a0[r] = _mm512_fmadd_ps(p, lo, a0[r]);
            a1[r] = _mm512_fmadd_ps(p, hi, a1[r]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < NR; r++) {
        _mm512_storeu_ps(acc + r * acc_ld, a0[r]);
        _mm512_storeu_ps(acc + r * acc_ld + 16, a1[r]);
    }
}

static inline void dec32_f16(const uint8_t * row, int b, __m512 * lo, __m512 * hi) {
    *lo = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)(const void *)(row + 64 * b)));
    *hi = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)(const void *)(row + 64 * b + 32)));
}

static inline void dec32_f32(const uint8_t * row, int b, __m512 * lo, __m512 * hi) {
    *lo = _mm512_loadu_ps((const float *)(const void *)(row + 128 * b));
    *hi = _mm512_loadu_ps((const float *)(const void *)(row + 128 * b + 64));
}

/* The shared body of the block-coded value kernels: for each step of
 * VSTEP tokens, the per-token block scales (one per 32 values, or one per
 * row for Polar), the weights w * s (0 where w is 0), then the sums. */
static inline __attribute__((always_inline)) void accum_blocks(const uint8_t * v, size_t stride, int64_t n,
                                                               const float * w, int64_t ldw, const uint8_t * live,
                                                               int nq, float * acc, int64_t acc_ld, dec32_fn dec,
                                                               size_t block_bytes, int nslices, int scales, int polar,
                                                               int use_qjl) {
    const float * f16 = cpu_f16;
    for (int64_t t0 = 0; t0 < n; t0 += VSTEP) {
        const int nt = n - t0 < VSTEP ? (int)(n - t0) : VSTEP;
        uint32_t lv = (uint32_t)live[t0 >> 3] | (nt > 8 ? (uint32_t)live[(t0 >> 3) + 1] << 8 : 0u);
        lv &= (1u << nt) - 1u;
        if (!lv) continue;
        /* Per-token scale groups: one per 32-value block (TBQ), one per row
         * (Polar's norm), or none (float rows: w itself, which the zero rule
         * leaves as it is). */
        float sc[4][VSTEP] __attribute__((aligned(64)));
        float wb[4][CPU_MAX_ROWS][VSTEP] __attribute__((aligned(64)));
        const int nb = scales ? scales : 1;
        for (int i = 0; i < VSTEP; i++)
            for (int b = 0; b < nb; b++) {
                const uint8_t * row = v + (size_t)(t0 + (i < nt ? i : 0)) * stride;
                sc[b][i] = scales ? f16[orvik_load_u16(row + block_bytes * (size_t)b)] : 1.0f;
            }
        const __mmask16 tm = (__mmask16)((1u << nt) - 1u);
        for (int m = 0; m < nq; m++) {
            const __m512 wm = _mm512_maskz_loadu_ps(tm, w + m * ldw + t0);
            const __mmask16 zero = _mm512_cmp_ps_mask(wm, _mm512_setzero_ps(), _CMP_EQ_OQ);
            for (int b = 0; b < nb; b++)
                _mm512_store_ps(
                    wb[b][m], _mm512_mask_mov_ps(_mm512_mul_ps(wm, _mm512_load_ps(sc[b])), zero, _mm512_setzero_ps()));
        }
        for (int b = 0; b < nslices; b++) {
            const int wbi = scales == 4 ? b : 0;
            for (int m0 = 0; m0 < nq; m0 += VROWS) {
                const int nr = nq - m0 < VROWS ? nq - m0 : VROWS;
                float * a = acc + m0 * acc_ld + 32 * b;
                const float * wr = &wb[wbi][m0][0];
                switch (nr) {
                    case 1: slice_rows(v, stride, t0, lv, b, dec, wr, a, acc_ld, 1); break;
                    case 2: slice_rows(v, stride, t0, lv, b, dec, wr, a, acc_ld, 2); break;
                    case 3: slice_rows(v, stride, t0, lv, b, dec, wr, a, acc_ld, 3); break;
                    case 4: slice_rows(v, stride, t0, lv, b, dec, wr, a, acc_ld, 4); break;
                    case 5: slice_rows(v, stride, t0, lv, b, dec, wr, a, acc_ld, 5); break;
                    case 6: slice_rows(v, stride, t0, lv, b, dec, wr, a, acc_ld, 6); break;
                    case 7: slice_rows(v, stride, t0, lv, b, dec, wr, a, acc_ld, 7); break;
                    default: slice_rows(v, stride, t0, lv, b, dec, wr, a, acc_ld, 8); break;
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
    if (Dv != 128) { /* rows of two blocks: the portable loop */
        cpu_p_accum_tbq3(v, stride, n, w, ldw, live, nq, acc, acc_ld, Dv, use_qjl);
        return;
    }
    accum_blocks(v, stride, n, w, ldw, live, nq, acc, acc_ld, dec32_tbq3, sizeof(block_tbq3), 4, 4, 0, use_qjl);
}
static void accum_tbq4(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw, const uint8_t * live,
                       int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {
    if (Dv != 128) { /* rows of two blocks: the portable loop */
        cpu_p_accum_tbq4(v, stride, n, w, ldw, live, nq, acc, acc_ld, Dv, use_qjl);
        return;
    }
    accum_blocks(v, stride, n, w, ldw, live, nq, acc, acc_ld, dec32_tbq4, sizeof(block_tbq4), 4, 4, 0, use_qjl);
}
static void accum_polar(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw, const uint8_t * live,
                        int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {
    (void)Dv;
    accum_blocks(v, stride, n, w, ldw, live, nq, acc, acc_ld, dec32_polar, 0, 4, 1, 1, use_qjl);
}

/* Float and half values of any length: sixteen values a slice (the last
 * masked), up to eight queries' sums of two slices in registers. */
static inline __attribute__((always_inline)) void accum_dense(const uint8_t * v, size_t stride, int64_t n,
                                                              const float * w, int64_t ldw, const uint8_t * live,
                                                              int nq, float * acc, int64_t acc_ld, int64_t Dv,
                                                              int half) {
    const int64_t ns = (Dv + 15) / 16;
    const __mmask16 tail = (__mmask16)(Dv % 16 ? (1u << (Dv % 16)) - 1 : 0xFFFF);
    for (int64_t s0 = 0; s0 < ns; s0 += 2) {
        const int two = s0 + 1 < ns;
        const __mmask16 m0k = s0 == ns - 1 ? tail : 0xFFFF, m1k = s0 + 1 == ns - 1 ? tail : 0xFFFF;
        for (int m0 = 0; m0 < nq; m0 += VROWS) {
            const int nr = nq - m0 < VROWS ? nq - m0 : VROWS;
            __m512 a[VROWS][2];
            for (int r = 0; r < nr; r++) {
                a[r][0] = _mm512_maskz_loadu_ps(m0k, acc + (m0 + r) * acc_ld + 16 * s0);
                a[r][1] =
                    two ? _mm512_maskz_loadu_ps(m1k, acc + (m0 + r) * acc_ld + 16 * s0 + 16) : _mm512_setzero_ps();
            }
            for (int64_t t = 0; t < n; t++) {
                if (!((live[t >> 3] >> (t & 7)) & 1)) continue;
                const uint8_t * vr = v + (size_t)t * stride;
                __m512 x0, x1 = _mm512_setzero_ps();
                if (half) {
                    x0 = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m0k, vr + 32 * s0));
                    if (two) x1 = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m1k, vr + 32 * s0 + 32));
                } else {
                    x0 = _mm512_maskz_loadu_ps(m0k, vr + 64 * s0);
                    if (two) x1 = _mm512_maskz_loadu_ps(m1k, vr + 64 * s0 + 64);
                }
                for (int r = 0; r < nr; r++) {
                    const __m512 p = _mm512_set1_ps(w[(m0 + r) * ldw + t]);
                    a[r][0] = _mm512_fmadd_ps(p, x0, a[r][0]);
                    if (two) a[r][1] = _mm512_fmadd_ps(p, x1, a[r][1]);
                }
            }
            for (int r = 0; r < nr; r++) {
                _mm512_mask_storeu_ps(acc + (m0 + r) * acc_ld + 16 * s0, m0k, a[r][0]);
                if (two) _mm512_mask_storeu_ps(acc + (m0 + r) * acc_ld + 16 * s0 + 16, m1k, a[r][1]);
            }
        }
    }
}

static void accum_f16(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw, const uint8_t * live,
                      int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {
    if (Dv % 32 == 0 && Dv <= 256)
        accum_blocks(v, stride, n, w, ldw, live, nq, acc, acc_ld, dec32_f16, 0, (int)(Dv / 32), 0, 0, use_qjl);
    else accum_dense(v, stride, n, w, ldw, live, nq, acc, acc_ld, Dv, 1);
}
static void accum_f32(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw, const uint8_t * live,
                      int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {
    if (Dv % 32 == 0 && Dv <= 256)
        accum_blocks(v, stride, n, w, ldw, live, nq, acc, acc_ld, dec32_f32, 0, (int)(Dv / 32), 0, 0, use_qjl);
    else accum_dense(v, stride, n, w, ldw, live, nq, acc, acc_ld, Dv, 0);
}

/* ------------------------------------------------------------------------ */
/* QJL scores                                                                */
/* ------------------------------------------------------------------------ */

/* The AVX2 scorer's arithmetic sixteen keys at a time: the sign words of 16
 * keys transposed (two eight-key transposes), each table broadcast to both
 * halves of a register so that the lane permute, which reads four index
 * bits, finds the same entry whatever the fourth bit holds. NB blocks of 16
 * keys (1 or 2) for NH heads (1..4): NB * NH addition chains, each in the
 * one group order. */
static inline __attribute__((always_inline)) void qjl_block16(const __m512i (*dw)[8], const __m512 * nk, int NB, int NH,
                                                              const float * const * tabs, float * const * outs,
                                                              int64_t i) {
    __m512 acc[4][2];
#pragma GCC unroll 4
    for (int m = 0; m < NH; m++)
#pragma GCC unroll 2
        for (int k = 0; k < NB; k++) acc[m][k] = _mm512_setzero_ps();
    for (int w = 0; w < 8; w++) {
        __m512i x[2];
#pragma GCC unroll 2
        for (int k = 0; k < NB; k++) x[k] = dw[k][w];
#pragma GCC unroll 11
        for (int j = 0; j < 11; j++) {
            const int o = (w * 11 + j) * 8;
#pragma GCC unroll 4
            for (int m = 0; m < NH; m++) {
                const __m512 t = _mm512_broadcast_f32x8(_mm256_loadu_ps(tabs[m] + o));
#pragma GCC unroll 2
                for (int k = 0; k < NB; k++) acc[m][k] = _mm512_add_ps(acc[m][k], _mm512_permutexvar_ps(x[k], t));
            }
#pragma GCC unroll 2
            for (int k = 0; k < NB; k++) x[k] = _mm512_srli_epi32(x[k], 3);
        }
    }
#pragma GCC unroll 4
    for (int m = 0; m < NH; m++)
#pragma GCC unroll 2
        for (int k = 0; k < NB; k++) _mm512_storeu_ps(outs[m] + i + 16 * k, _mm512_mul_ps(nk[k], acc[m][k]));
}

static inline __attribute__((always_inline)) void qjl_keys16(const uint8_t * keys, size_t stride, int64_t i, int NB,
                                                             const float * const * tabs, float * const * outs, int nh) {
    __m512i dw[2][8];
    __m512 nk[2];
    const uint8_t * b = keys + (size_t)i * stride;
#pragma GCC unroll 2
    for (int k = 0; k < NB; k++) {
        __m256i lo[8], hi[8];
        qjl_words8_avx2(b + 16 * (size_t)k * stride, stride, lo);
        qjl_words8_avx2(b + (16 * (size_t)k + 8) * stride, stride, hi);
#pragma GCC unroll 8
        for (int w = 0; w < 8; w++) dw[k][w] = _mm512_inserti64x4(_mm512_castsi256_si512(lo[w]), hi[w], 1);
        nk[k] = _mm512_insertf32x8(_mm512_castps256_ps512(qjl_norms8_avx2(b + 16 * (size_t)k * stride, stride)),
                                   qjl_norms8_avx2(b + (16 * (size_t)k + 8) * stride, stride), 1);
    }
    int m = 0;
    for (; m + 4 <= nh; m += 4) qjl_block16(dw, nk, NB, 4, tabs + m, outs + m, i);
    for (; m + 2 <= nh; m += 2) qjl_block16(dw, nk, NB, 2, tabs + m, outs + m, i);
    if (m < nh) qjl_block16(dw, nk, NB, 1, tabs + m, outs + m, i);
}

static void score_qjl(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                      int64_t ld, int64_t D, int use_qjl) {
    float * outs[CPU_MAX_ROWS];
    for (int m = 0; m < nq; m++) outs[m] = out + m * ld;
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) qjl_keys16(k, stride, i, 2, qp, outs, nq);
    for (; i + 16 <= n; i += 16) qjl_keys16(k, stride, i, 1, qp, outs, nq);
    cpu_x86_score_qjl(k + (size_t)i * stride, stride, n - i, qp, nq, out + i, ld, D, use_qjl);
}

const struct cpu_kernels cpu_kernels_avx512 = {
    .name = "avx512",
    .score = {score_f32, score_f16, score_turbo3, score_turbo4, score_tcq, score_polar, score_qjl, cpu_p_score_q8_0,
              cpu_p_score_q4_0},
    .accum = {accum_f32, accum_f16, accum_tbq3, accum_tbq4, accum_polar, cpu_p_accum_q8_0, cpu_p_accum_q4_0},
    .logits = logits_avx512,
    .exp_sum = exp_sum_avx512,
};
