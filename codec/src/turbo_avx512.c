/*
 * The Turbo unit's AVX-512 level (the build compiles this file for the
 * AVX-512 level of orvik_simd.h). Vectorised across independent elements
 * only: every element sees the same binary32 operations in the same order as
 * in the portable code, so the results are bit-identical. The serial chains
 * (sums of squares, fused energy sums, double-precision dots) stay scalar
 * loops in index order; the four independent chains of a Turbo4 row run
 * interleaved. The trellis search of this level is in tcq_search_avx512.c.
 */
#include "turbo_internal.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

/* sqrtss without the errno branch; correctly rounded like sqrtf. */
static inline float sqrt1(float x) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }

/* Serial chains kept in index order but fed straight from registers: the
 * accumulator lives in lane 0 of an xmm, and each step is one scalar
 * binary32 (or binary64) operation, exactly as in the portable loops. */
static inline void lanes4(__m128 q, __m128 *e) {
    e[0] = q;
    e[1] = _mm_movehdup_ps(q);
    e[2] = _mm_movehl_ps(q, q);
    e[3] = _mm_shuffle_ps(q, q, 0xFF);
}

static inline void quarters(__m512 v, __m128 *q) {
    q[0] = _mm512_castps512_ps128(v);
    q[1] = _mm512_extractf32x4_ps(v, 1);
    q[2] = _mm512_extractf32x4_ps(v, 2);
    q[3] = _mm512_extractf32x4_ps(v, 3);
}

/* acc = acc + v[i] for i = 0..15 in order */
static inline __m128 chain_add16(__m128 acc, __m512 v) {
    __m128 q[4], e[4];
    quarters(v, q);
    for (int g = 0; g < 4; ++g) {
        lanes4(q[g], e);
        for (int i = 0; i < 4; ++i) acc = _mm_add_ss(acc, e[i]);
    }
    return acc;
}

/* acc = fmaf(v[i], v[i], acc) for i = 0..15 in order */
static inline __m128 chain_fma16(__m128 acc, __m512 v) {
    __m128 q[4], e[4];
    quarters(v, q);
    for (int g = 0; g < 4; ++g) {
        lanes4(q[g], e);
        for (int i = 0; i < 4; ++i) acc = _mm_fmadd_ss(e[i], e[i], acc);
    }
    return acc;
}

/* acc = acc + p[i] for the 8 doubles of p in order */
static inline __m128d chain_add8d(__m128d acc, __m512d p) {
    const __m256d lo = _mm512_castpd512_pd256(p), hi = _mm512_extractf64x4_pd(p, 1);
    const __m128d q[4] = {_mm256_castpd256_pd128(lo), _mm256_extractf128_pd(lo, 1), _mm256_castpd256_pd128(hi),
                          _mm256_extractf128_pd(hi, 1)};
    for (int g = 0; g < 4; ++g) {
        acc = _mm_add_sd(acc, q[g]);
        acc = _mm_add_sd(acc, _mm_unpackhi_pd(q[g], q[g]));
    }
    return acc;
}

/* Butterflies h = 1, 2, 4, 8 inside one 16-lane register: lane j takes
 * x[j] + x[j+h] when bit h of j is clear and x[j-h] - x[j] when it is set. */
static inline __m512 bfly16(__m512 x) {
    __m512 s = _mm512_permute_ps(x, 0xB1);
    x = _mm512_mask_blend_ps(0xAAAA, _mm512_add_ps(x, s), _mm512_sub_ps(s, x));
    s = _mm512_permute_ps(x, 0x4E);
    x = _mm512_mask_blend_ps(0xCCCC, _mm512_add_ps(x, s), _mm512_sub_ps(s, x));
    s = _mm512_shuffle_f32x4(x, x, 0xB1);
    x = _mm512_mask_blend_ps(0xF0F0, _mm512_add_ps(x, s), _mm512_sub_ps(s, x));
    s = _mm512_shuffle_f32x4(x, x, 0x4E);
    x = _mm512_mask_blend_ps(0xFF00, _mm512_add_ps(x, s), _mm512_sub_ps(s, x));
    return x;
}

/* Butterflies with h >= 16 between registers r[j] and r[j + hr]. */
static inline void bfly_regs(__m512 *r, int n, int hr) {
    for (int i = 0; i < n; i += 2 * hr) {
        for (int j = i; j < i + hr; ++j) {
            const __m512 a = r[j], b = r[j + hr];
            r[j] = _mm512_add_ps(a, b);
            r[j + hr] = _mm512_sub_ps(a, b);
        }
    }
}

/* The rotation on eight registers already multiplied by SIGNS1. */
static inline void rotate_regs(__m512 *r) {
    const __m512 k = _mm512_set1_ps(0.088388346f);
    for (int i = 0; i < 8; ++i) r[i] = bfly16(r[i]);
    bfly_regs(r, 8, 1);
    bfly_regs(r, 8, 2);
    bfly_regs(r, 8, 4);
    for (int i = 0; i < 8; ++i) {
        r[i] = _mm512_mul_ps(_mm512_mul_ps(r[i], k), _mm512_loadu_ps(ORVIK_TURBO_WHT_SIGNS2 + 16 * i));
    }
}

static void turbo_rotate_avx512(float *x) {
    __m512 r[8];
    for (int i = 0; i < 8; ++i) {
        r[i] = _mm512_mul_ps(_mm512_loadu_ps(x + 16 * i), _mm512_loadu_ps(ORVIK_TURBO_WHT_SIGNS1 + 16 * i));
    }
    rotate_regs(r);
    for (int i = 0; i < 8; ++i) _mm512_storeu_ps(x + 16 * i, r[i]);
}

/* Normalise and rotate into registers; returns the norm. */
static inline float normalize_rotate_regs(const float *src, __m512 *r) {
    __m128 acc = _mm_setzero_ps(); /* serial chain of the squares in index order */
    for (int i = 0; i < 8; ++i) {
        const __m512 v = _mm512_loadu_ps(src + 16 * i);
        acc = chain_add16(acc, _mm512_mul_ps(v, v));
    }
    const float sum = _mm_cvtss_f32(acc);
    const float norm = sqrt1(sum);
    const __m512 inv = _mm512_set1_ps(norm > 1e-10f ? 1.0f / norm : 0.0f);
    for (int i = 0; i < 8; ++i) {
        const __m512 u = _mm512_mul_ps(_mm512_loadu_ps(src + 16 * i), inv);
        r[i] = _mm512_mul_ps(u, _mm512_loadu_ps(ORVIK_TURBO_WHT_SIGNS1 + 16 * i));
    }
    rotate_regs(r);
    return norm;
}

static float turbo_normalize_rotate_avx512(const float *src, float *u) {
    __m512 r[8];
    const float norm = normalize_rotate_regs(src, r);
    for (int i = 0; i < 8; ++i) _mm512_storeu_ps(u + 16 * i, r[i]);
    return norm;
}

/* Spreads the 32 bits of m to the even bits of a 64-bit word. */
static inline uint64_t spread2(uint32_t m) {
    uint64_t x = m;
    x = (x | x << 16) & 0x0000FFFF0000FFFFull;
    x = (x | x << 8) & 0x00FF00FF00FF00FFull;
    x = (x | x << 4) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | x << 2) & 0x3333333333333333ull;
    x = (x | x << 1) & 0x5555555555555555ull;
    return x;
}

/* Index = number of thresholds t[0..n-1] (ascending) with !(y < t): the
 * strict comparison chain, with a NaN counting every threshold. Found by a
 * binary search (steps of 2^(steps-1) .. 1; the predicate is monotone in t).
 * Step s reads t[idx + s - 1] from a table shifted by s - 1, entries past n
 * read as +inf; masked loads never touch memory past the table. */
typedef struct {
    float first;  /* t[2^(steps-1) - 1] */
    __m512 sh[3]; /* tables for the later steps, shifted */
    int steps;
} search_tab;

static inline __attribute__((always_inline)) search_tab search_tables(const float *t, int n, int steps) {
    search_tab st;
    const __m512 inf = _mm512_set1_ps(INFINITY);
    st.steps = steps;
    st.first = t[(1 << (steps - 1)) - 1];
    for (int i = 0; i < steps - 1; ++i) {
        const int s = 1 << (steps - 2 - i);
        const int avail = n - (s - 1);
        st.sh[i] = _mm512_mask_loadu_ps(inf, (__mmask16)((1u << avail) - 1u), t + (s - 1));
    }
    return st;
}

/* steps is a literal at every call, so the search unrolls completely. */
static inline __attribute__((always_inline)) __m512i count_nlt(__m512 y, const search_tab *st, const int steps) {
    __mmask16 m = _mm512_cmp_ps_mask(y, _mm512_set1_ps(st->first), _CMP_NLT_UQ);
    __m512i idx = _mm512_maskz_mov_epi32(m, _mm512_set1_epi32(1 << (steps - 1)));
#pragma GCC unroll 4
    for (int i = 0; i < steps - 1; ++i) {
        m = _mm512_cmp_ps_mask(y, _mm512_permutexvar_ps(idx, st->sh[i]), _CMP_NLT_UQ);
        idx = _mm512_mask_add_epi32(idx, m, idx, _mm512_set1_epi32(1 << (steps - 2 - i)));
    }
    return idx;
}

/* t[0..n-1] in the low lanes, zeros above (a masked load reads nothing past t[n-1]). */
static inline __m512 table16(const float *t, int n) { return _mm512_maskz_loadu_ps((__mmask16)((1u << n) - 1u), t); }

static void turbo3_quantize_avx512(const float *src, block_turbo3 *dst) {
    __m512 r[8];
    const float norm = normalize_rotate_regs(src, r);
    const __m512 cent = table16(ORVIK_TURBO_CENTROIDS_3BIT, 8);
    const __m512i b1 = _mm512_set1_epi32(1), b2 = _mm512_set1_epi32(2), b4 = _mm512_set1_epi32(4);
    __m128 acc = _mm_setzero_ps(); /* fused energy chain over the 128 values in order */
    uint32_t m0[4], m1[4], m2[4];
    const search_tab tab = search_tables(ORVIK_TURBO_MID_3BIT, 7, 3);
    for (int i = 0; i < 8; ++i) {
        const __m512i idx = count_nlt(r[i], &tab, 3);
        acc = chain_fma16(acc, _mm512_permutexvar_ps(idx, cent));
        const int k = i / 2, sh = 16 * (i % 2);
        const uint32_t t0 = (uint32_t)_mm512_test_epi32_mask(idx, b1) << sh;
        const uint32_t t1 = (uint32_t)_mm512_test_epi32_mask(idx, b2) << sh;
        const uint32_t t2 = (uint32_t)_mm512_test_epi32_mask(idx, b4) << sh;
        m0[k] = sh ? m0[k] | t0 : t0;
        m1[k] = sh ? m1[k] | t1 : t1;
        m2[k] = sh ? m2[k] | t2 : t2;
    }
    const uint16_t h = turbo_fp32_to_fp16_inline(turbo_length_scale(norm, _mm_cvtss_f32(acc)));
    for (int k = 0; k < 4; ++k) {
        const uint64_t qs = spread2(m0[k]) | spread2(m1[k]) << 1;
        dst->sub[k].scale = h;
        memcpy(dst->sub[k].qs, &qs, 8);
        memcpy(dst->sub[k].signs, &m2[k], 4);
    }
}

static void turbo3_dequantize_avx512(const block_turbo3 *src, float *dst) {
    const __m512 cent = table16(ORVIK_TURBO_CENTROIDS_3BIT, 8);
    const __m512i shifts = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i three = _mm512_set1_epi32(3), four = _mm512_set1_epi32(4);
    for (int k = 0; k < 4; ++k) {
        const block_turbo3_sub *sb = &src->sub[k];
        const __m512 s = _mm512_set1_ps(turbo_fp16_to_fp32_inline(sb->scale));
        uint32_t q[2], sg;
        memcpy(q, sb->qs, 8);
        memcpy(&sg, sb->signs, 4);
        for (int h = 0; h < 2; ++h) {
            __m512i idx = _mm512_and_si512(_mm512_srlv_epi32(_mm512_set1_epi32((int)q[h]), shifts), three);
            idx = _mm512_mask_or_epi32(idx, (__mmask16)(sg >> (16 * h)), idx, four);
            _mm512_storeu_ps(dst + 32 * k + 16 * h, _mm512_mul_ps(_mm512_permutexvar_ps(idx, cent), s));
        }
    }
}

static double turbo_dot_f64_avx512(const float *q, const float *v) {
    __m128d acc = _mm_setzero_pd(); /* serial chain in index order */
    for (int i = 0; i < 16; ++i) {
        const __m512d a = _mm512_cvtps_pd(_mm256_loadu_ps(q + 8 * i));
        const __m512d b = _mm512_cvtps_pd(_mm256_loadu_ps(v + 8 * i));
        acc = chain_add8d(acc, _mm512_mul_pd(a, b)); /* products exact in double */
    }
    return _mm_cvtsd_f64(acc);
}

/* ORVIK_TBQ_SIGNS_32_FORK as floats, so the transforms start with a plain load
 * instead of a sign-extend and convert (tests compare every path with the
 * portable one, which multiplies by the table itself). */
static const float FORK_F32[32] __attribute__((aligned(64))) = {
    1, -1, 1, 1, -1, 1, -1, -1, 1, 1, -1, 1, -1, -1, 1, -1, -1, 1, 1, -1, 1, -1, -1, 1, 1, -1, 1, -1, -1, 1, -1, 1,
};

/* Fork signs and the 32-point transform of x[0..31] into two registers. */
static inline void forward32(const float *x, __m512 *lo, __m512 *hi) {
    const __m512 k = _mm512_set1_ps(0.17677669f);
    __m512 a = _mm512_mul_ps(_mm512_loadu_ps(x), _mm512_load_ps(FORK_F32));
    __m512 b = _mm512_mul_ps(_mm512_loadu_ps(x + 16), _mm512_load_ps(FORK_F32 + 16));
    a = bfly16(a);
    b = bfly16(b);
    *lo = _mm512_mul_ps(_mm512_add_ps(a, b), k);
    *hi = _mm512_mul_ps(_mm512_sub_ps(a, b), k);
}

/* Inverse: the 32-point transform, then the fork signs. */
static inline void inverse32_store(__m512 a, __m512 b, float *dst) {
    const __m512 k = _mm512_set1_ps(0.17677669f);
    a = bfly16(a);
    b = bfly16(b);
    const __m512 lo = _mm512_mul_ps(_mm512_add_ps(a, b), k);
    const __m512 hi = _mm512_mul_ps(_mm512_sub_ps(a, b), k);
    _mm512_storeu_ps(dst, _mm512_mul_ps(lo, _mm512_load_ps(FORK_F32)));
    _mm512_storeu_ps(dst + 16, _mm512_mul_ps(hi, _mm512_load_ps(FORK_F32 + 16)));
}

/* Low nibble from lo, high nibble from hi, sixteen bytes. */
static inline void store_nibbles(__m512i lo, __m512i hi, uint8_t *out) {
    const __m512i b = _mm512_or_si512(lo, _mm512_slli_epi32(hi, 4));
    _mm_storeu_si128((__m128i *)(void *)out, _mm512_cvtepi32_epi8(b));
}

static void turbo4_quantize_avx512(const float *src, block_turbo4 *dst) {
    __m512 lo[4], hi[4];
    for (int k = 0; k < 4; ++k) forward32(src + 32 * k, &lo[k], &hi[k]);
    /* The four sub-blocks' fused chains run side by side in the lanes of one
     * xmm. Transpose: register m, 128-bit lane g then holds value 16h + 4g + m
     * of sub-blocks 0, 1, 2, 3. */
    __m128 acc = _mm_setzero_ps(); /* lane k: the fmaf chain of sub-block k, j in order */
#define T4_STEP(reg, g)                                                                                                \
  do {                                                                                                                 \
    const __m128 e_ = _mm512_extractf32x4_ps((reg), (g));                                                              \
    acc = _mm_fmadd_ps(e_, e_, acc);                                                                                   \
  } while (0)
#define T4_GROUP(g)                                                                                                    \
  do {                                                                                                                 \
    T4_STEP(r0, g);                                                                                                    \
    T4_STEP(r1, g);                                                                                                    \
    T4_STEP(r2, g);                                                                                                    \
    T4_STEP(r3, g);                                                                                                    \
  } while (0)
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        const __m512 a = h ? hi[0] : lo[0], b = h ? hi[1] : lo[1], c = h ? hi[2] : lo[2], d = h ? hi[3] : lo[3];
        const __m512d ab0 = _mm512_castps_pd(_mm512_unpacklo_ps(a, b)),
                      ab1 = _mm512_castps_pd(_mm512_unpackhi_ps(a, b));
        const __m512d cd0 = _mm512_castps_pd(_mm512_unpacklo_ps(c, d)),
                      cd1 = _mm512_castps_pd(_mm512_unpackhi_ps(c, d));
        /* register m, 128-bit lane g: value 16h + 4g + m of sub-blocks 0..3 */
        const __m512 r0 = _mm512_castpd_ps(_mm512_unpacklo_pd(ab0, cd0));
        const __m512 r1 = _mm512_castpd_ps(_mm512_unpackhi_pd(ab0, cd0));
        const __m512 r2 = _mm512_castpd_ps(_mm512_unpacklo_pd(ab1, cd1));
        const __m512 r3 = _mm512_castpd_ps(_mm512_unpackhi_pd(ab1, cd1));
        T4_GROUP(0);
        T4_GROUP(1);
        T4_GROUP(2);
        T4_GROUP(3);
    }
#undef T4_GROUP
#undef T4_STEP
    /* ms, rms = sqrt(ms) and 1 / rms for the four sub-blocks at once: each
     * lane is the same correctly rounded binary32 operation as the scalar one. */
    const __m128 ms4 = _mm_mul_ps(acc, _mm_set1_ps(0.03125f));
    const __m128 rms4 = _mm_sqrt_ps(ms4);
    float ms[4], rms[4], inv[4];
    _mm_storeu_ps(ms, ms4);
    _mm_storeu_ps(rms, rms4);
    _mm_storeu_ps(inv, _mm_div_ps(_mm_set1_ps(1.0f), rms4));
    const search_tab tab = search_tables(ORVIK_TURBO_MID_4BIT, 15, 4);
    for (int k = 0; k < 4; ++k) {
        block_turbo4_sub *sb = &dst->sub[k];
        sb->scale = turbo_fp32_to_fp16_inline(rms[k]);
        if (ms[k] == 0.0f) {
            memset(sb->qs, 0, sizeof sb->qs);
            continue;
        }
        const __m512 iv = _mm512_set1_ps(inv[k]);
        store_nibbles(count_nlt(_mm512_mul_ps(iv, lo[k]), &tab, 4), count_nlt(_mm512_mul_ps(iv, hi[k]), &tab, 4),
                      sb->qs);
    }
}

static inline void nibbles_to_values(const uint8_t *qs, __m512 table, __m512 s, __m512 *lo, __m512 *hi) {
    const __m512i b = _mm512_cvtepu8_epi32(_mm_loadu_si128((const __m128i *)(const void *)qs));
    *lo = _mm512_mul_ps(_mm512_permutexvar_ps(_mm512_and_si512(b, _mm512_set1_epi32(15)), table), s);
    *hi = _mm512_mul_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(b, 4), table), s);
}

static void turbo4_dequantize_avx512(const block_turbo4 *src, float *dst) {
    const __m512 cent = _mm512_loadu_ps(ORVIK_TURBO_CENTROIDS_4BIT);
    for (int k = 0; k < 4; ++k) {
        __m512 lo, hi;
        nibbles_to_values(src->sub[k].qs, cent, _mm512_set1_ps(turbo_fp16_to_fp32_inline(src->sub[k].scale)), &lo, &hi);
        _mm512_storeu_ps(dst + 32 * k, lo);
        _mm512_storeu_ps(dst + 32 * k + 16, hi);
    }
}

/* Nearest codebook entry, ties to the lower index, NaN to the last: lo is the
 * number of inner entries b[1..last-1] not above y (the binary search's lo),
 * then the two binary32 differences decide between lo and lo + 1. */
static inline __attribute__((always_inline)) __m512i nearest(__m512 y, const search_tab *tab, const int last,
                                                             __m512 table) {
    /* clamp: a NaN (or +inf) counts the +inf padding too */
    const __m512i lo =
        _mm512_min_epi32(last == 7 ? count_nlt(y, tab, 3) : count_nlt(y, tab, 4), _mm512_set1_epi32(last - 1));
    const __m512i hi = _mm512_add_epi32(lo, _mm512_set1_epi32(1));
    const __m512 dlo = _mm512_sub_ps(y, _mm512_permutexvar_ps(lo, table));
    const __m512 dhi = _mm512_sub_ps(_mm512_permutexvar_ps(hi, table), y);
    return _mm512_mask_blend_epi32(_mm512_cmp_ps_mask(dlo, dhi, _CMP_LE_OQ), hi, lo);
}

/* Forward transform, fused sum of squares, rms; indices when ms != 0. */
static inline __attribute__((always_inline)) uint16_t tbq_indices(const float *src, const float *b, int last,
                                                                  __m512i *i0, __m512i *i1) {
    __m512 lo, hi;
    forward32(src, &lo, &hi);
    const float ms = _mm_cvtss_f32(chain_fma16(chain_fma16(_mm_setzero_ps(), lo), hi)) * 0.03125f;
    const float rms = sqrt1(ms);
    if (ms == 0.0f) {
        *i0 = *i1 = _mm512_setzero_si512();
    } else {
        const __m512 table = table16(b, last + 1);
        const search_tab tab = search_tables(b + 1, last - 1, last == 7 ? 3 : 4);
        const __m512 inv = _mm512_set1_ps(1.0f / rms);
        *i0 = nearest(_mm512_mul_ps(inv, lo), &tab, last, table);
        *i1 = nearest(_mm512_mul_ps(inv, hi), &tab, last, table);
    }
    return turbo_fp32_to_fp16_inline(rms);
}

static void tbq3_quantize_avx512(const float *src, block_tbq3 *dst) {
    __m512i i0, i1;
    const uint16_t h = tbq_indices(src, ORVIK_TBQ3_CODEBOOK, 7, &i0, &i1);
    /* Value i at bit 3 (i % 8) of its group's 24-bit word; OR each group of 8. */
    const __m512i sh = _mm512_set_epi32(21, 18, 15, 12, 9, 6, 3, 0, 21, 18, 15, 12, 9, 6, 3, 0);
    __m512i a = _mm512_sllv_epi32(i0, sh), b = _mm512_sllv_epi32(i1, sh);
    a = _mm512_or_si512(a, _mm512_shuffle_epi32(a, (_MM_PERM_ENUM)0xB1));
    b = _mm512_or_si512(b, _mm512_shuffle_epi32(b, (_MM_PERM_ENUM)0xB1));
    a = _mm512_or_si512(a, _mm512_shuffle_epi32(a, (_MM_PERM_ENUM)0x4E));
    b = _mm512_or_si512(b, _mm512_shuffle_epi32(b, (_MM_PERM_ENUM)0x4E));
    a = _mm512_or_si512(a, _mm512_shuffle_i32x4(a, a, 0xB1));
    b = _mm512_or_si512(b, _mm512_shuffle_i32x4(b, b, 0xB1));
    const __m512i g =
        _mm512_permutex2var_epi32(a, _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 24, 16, 8, 0), b);
    const __m128i w = _mm_shuffle_epi8(_mm512_castsi512_si128(g),
                                       _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
    dst->scale = h;
    _mm_storel_epi64((__m128i *)(void *)dst->qs, w);
    const uint32_t top = (uint32_t)_mm_extract_epi32(w, 2);
    memcpy(dst->qs + 8, &top, 4);
}

static void tbq4_quantize_avx512(const float *src, block_tbq4 *dst) {
    __m512i i0, i1;
    dst->scale = tbq_indices(src, ORVIK_TBQ4_CODEBOOK, 15, &i0, &i1);
    store_nibbles(i0, i1, dst->qs);
}

static void tbq3_decode_avx512(const block_tbq3 *src, float *dst) {
    const float sf = turbo_fp16_to_fp32_inline(src->scale);
    if (sf == 0.0f) {
        memset(dst, 0, 32 * sizeof *dst);
        return;
    }
    uint32_t top;
    memcpy(&top, src->qs + 8, 4);
    const __m128i raw =
        _mm_insert_epi32(_mm_loadl_epi64((const __m128i *)(const void *)src->qs), (int)top, 2); /* bytes 0..11 */
    /* Four 24-bit group words, one per 8 values. */
    const __m128i g = _mm_shuffle_epi8(raw, _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
    const __m512i gz = _mm512_zextsi128_si512(g);
    const __m512i sh = _mm512_set_epi32(21, 18, 15, 12, 9, 6, 3, 0, 21, 18, 15, 12, 9, 6, 3, 0);
    const __m512i seven = _mm512_set1_epi32(7);
    const __m512i i0 = _mm512_and_si512(
        _mm512_srlv_epi32(
            _mm512_permutexvar_epi32(_mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0), gz), sh),
        seven);
    const __m512i i1 = _mm512_and_si512(
        _mm512_srlv_epi32(
            _mm512_permutexvar_epi32(_mm512_set_epi32(3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2), gz), sh),
        seven);
    const __m512 table = table16(ORVIK_TBQ3_CODEBOOK, 8);
    const __m512 s = _mm512_set1_ps(sf);
    inverse32_store(_mm512_mul_ps(_mm512_permutexvar_ps(i0, table), s),
                    _mm512_mul_ps(_mm512_permutexvar_ps(i1, table), s), dst);
}

static void tbq4_decode_avx512(const block_tbq4 *src, float *dst) {
    const float sf = turbo_fp16_to_fp32_inline(src->scale);
    if (sf == 0.0f) {
        memset(dst, 0, 32 * sizeof *dst);
        return;
    }
    __m512 lo, hi;
    nibbles_to_values(src->qs, _mm512_loadu_ps(ORVIK_TBQ4_CODEBOOK), _mm512_set1_ps(sf), &lo, &hi);
    inverse32_store(lo, hi, dst);
}

/* A row as four blocks: the block path has no serial chain to overlap. */
static void tbq3_quantize_row_avx512(const float *src, block_tbq3 *dst) {
    for (int k = 0; k < 4; ++k) tbq3_quantize_avx512(src + 32 * k, dst + k);
}

static void tbq4_quantize_row_avx512(const float *src, block_tbq4 *dst) {
    for (int k = 0; k < 4; ++k) tbq4_quantize_avx512(src + 32 * k, dst + k);
}

const struct turbo_kernel_table turbo_kernels_avx512 = {
    .name = "avx512",
    .rotate = turbo_rotate_avx512,
    .normalize_rotate = turbo_normalize_rotate_avx512,
    .turbo3_quantize = turbo3_quantize_avx512,
    .turbo3_dequantize = turbo3_dequantize_avx512,
    .dot_f64 = turbo_dot_f64_avx512,
    .turbo4_quantize = turbo4_quantize_avx512,
    .turbo4_dequantize = turbo4_dequantize_avx512,
    .tbq3_quantize = tbq3_quantize_avx512,
    .tbq4_quantize = tbq4_quantize_avx512,
    .tbq3_quantize_row = tbq3_quantize_row_avx512,
    .tbq4_quantize_row = tbq4_quantize_row_avx512,
    .tbq3_decode = tbq3_decode_avx512,
    .tbq4_decode = tbq4_decode_avx512,
    .tcq_search = tcq_search_avx512,
};
