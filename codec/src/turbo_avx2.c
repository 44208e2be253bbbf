/*
 * The Turbo unit's AVX2 level (the build compiles this file for AVX2, FMA and
 * F16C), the 8-lane twin of turbo_avx512.c: vectorised across independent
 * elements only, each element's operation order kept, so the results are
 * bit-identical to the portable code. Serial chains stay scalar loops in
 * index order. The trellis search of this level is in tcq_search_avx2.c.
 */
#include "turbo_internal.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

/* Every loop over registers or elements is unrolled: at -O2 the compiler keeps
 * small register arrays in memory otherwise, and each butterfly stage then
 * waits for a store. */

/* sqrtss without the errno branch; correctly rounded like sqrtf. */
static inline float sqrt1(float x) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }

/* Serial chains in index order fed straight from registers: the accumulator
 * lives in lane 0 of an xmm and each step is one scalar binary32 / binary64
 * operation, as in the portable loops. */
static inline void lanes4(__m128 q, __m128 *e) {
    e[0] = q;
    e[1] = _mm_movehdup_ps(q);
    e[2] = _mm_movehl_ps(q, q);
    e[3] = _mm_shuffle_ps(q, q, 0xFF);
}

/* acc = acc + v[i], i = 0..7 in order */
static inline __m128 chain_add8(__m128 acc, __m256 v) {
    __m128 e[4];
    lanes4(_mm256_castps256_ps128(v), e);
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) acc = _mm_add_ss(acc, e[i]);
    lanes4(_mm256_extractf128_ps(v, 1), e);
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) acc = _mm_add_ss(acc, e[i]);
    return acc;
}

/* acc = fmaf(v[i], v[i], acc), i = 0..7 in order */
static inline __m128 chain_fma8(__m128 acc, __m256 v) {
    __m128 e[4];
    lanes4(_mm256_castps256_ps128(v), e);
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) acc = _mm_fmadd_ss(e[i], e[i], acc);
    lanes4(_mm256_extractf128_ps(v, 1), e);
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) acc = _mm_fmadd_ss(e[i], e[i], acc);
    return acc;
}

/* acc = acc + p[i], the 4 doubles in order */
static inline __m128d chain_add4d(__m128d acc, __m256d p) {
    const __m128d lo = _mm256_castpd256_pd128(p), hi = _mm256_extractf128_pd(p, 1);
    acc = _mm_add_sd(acc, lo);
    acc = _mm_add_sd(acc, _mm_unpackhi_pd(lo, lo));
    acc = _mm_add_sd(acc, hi);
    return _mm_add_sd(acc, _mm_unpackhi_pd(hi, hi));
}

/* Butterflies h = 1, 2, 4 inside one 8-lane register. */
static inline __m256 bfly8(__m256 x) {
    __m256 s = _mm256_permute_ps(x, 0xB1);
    x = _mm256_blend_ps(_mm256_add_ps(x, s), _mm256_sub_ps(s, x), 0xAA);
    s = _mm256_permute_ps(x, 0x4E);
    x = _mm256_blend_ps(_mm256_add_ps(x, s), _mm256_sub_ps(s, x), 0xCC);
    s = _mm256_permute2f128_ps(x, x, 0x01);
    x = _mm256_blend_ps(_mm256_add_ps(x, s), _mm256_sub_ps(s, x), 0xF0);
    return x;
}

static inline void bfly_regs(__m256 *r, int n, int hr) {
#pragma GCC unroll 16
    for (int i = 0; i < n; i += 2 * hr) {
#pragma GCC unroll 16
        for (int j = i; j < i + hr; ++j) {
            const __m256 a = r[j], b = r[j + hr];
            r[j] = _mm256_add_ps(a, b);
            r[j + hr] = _mm256_sub_ps(a, b);
        }
    }
}

static inline void rotate_regs(__m256 *r) {
    const __m256 k = _mm256_set1_ps(0.088388346f);
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) r[i] = bfly8(r[i]);
#pragma GCC unroll 16
    for (int hr = 1; hr < 16; hr <<= 1) bfly_regs(r, 16, hr);
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        r[i] = _mm256_mul_ps(_mm256_mul_ps(r[i], k), _mm256_loadu_ps(ORVIK_TURBO_WHT_SIGNS2 + 8 * i));
    }
}

static void turbo_rotate_avx2(float *x) {
    __m256 r[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        r[i] = _mm256_mul_ps(_mm256_loadu_ps(x + 8 * i), _mm256_loadu_ps(ORVIK_TURBO_WHT_SIGNS1 + 8 * i));
    }
    rotate_regs(r);
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) _mm256_storeu_ps(x + 8 * i, r[i]);
}

static inline float normalize_rotate_regs(const float *src, __m256 *r) {
    __m128 acc = _mm_setzero_ps(); /* serial chain of the squares in index order */
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        const __m256 v = _mm256_loadu_ps(src + 8 * i);
        acc = chain_add8(acc, _mm256_mul_ps(v, v));
    }
    const float sum = _mm_cvtss_f32(acc);
    const float norm = sqrt1(sum);
    const __m256 inv = _mm256_set1_ps(norm > 1e-10f ? 1.0f / norm : 0.0f);
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        const __m256 u = _mm256_mul_ps(_mm256_loadu_ps(src + 8 * i), inv);
        r[i] = _mm256_mul_ps(u, _mm256_loadu_ps(ORVIK_TURBO_WHT_SIGNS1 + 8 * i));
    }
    rotate_regs(r);
    return norm;
}

static float turbo_normalize_rotate_avx2(const float *src, float *u) {
    __m256 r[16];
    const float norm = normalize_rotate_regs(src, r);
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) _mm256_storeu_ps(u + 8 * i, r[i]);
    return norm;
}

static inline uint64_t spread2(uint32_t m) {
    uint64_t x = m;
    x = (x | x << 16) & 0x0000FFFF0000FFFFull;
    x = (x | x << 8) & 0x00FF00FF00FF00FFull;
    x = (x | x << 4) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | x << 2) & 0x3333333333333333ull;
    x = (x | x << 1) & 0x5555555555555555ull;
    return x;
}

/* Number of thresholds t[0..n-1] with !(y < t); a NaN counts every one. */
static inline __m256i count_nlt(__m256 y, const float *t, int n) {
    __m256i idx = _mm256_setzero_si256();
#pragma GCC unroll 16
    for (int i = 0; i < n; ++i) {
        const __m256 m = _mm256_cmp_ps(y, _mm256_set1_ps(t[i]), _CMP_NLT_UQ);
        idx = _mm256_sub_epi32(idx, _mm256_castps_si256(m)); /* all-ones lane = -1 */
    }
    return idx;
}

/* The same count for ascending thresholds t[0..14] (all finite), as a binary
 * search: !(y < t[i]) holds for a prefix of i, and four comparisons find its
 * length (a NaN passes every comparison and gives 15, as count_nlt). The
 * tables hold the thresholds each level can compare with: t[3] or t[11] at
 * the second, t[c + 1] for c = 0, 4, 8, 12 at the third, t[c] for even c at
 * the last. The count is capped at `cap`, so a caller may pass one threshold
 * more than it counts when that one is at least as large as the others. */
typedef struct {
    __m256 t7, t3, t11, odd4, even8;
    __m256i cap;
} sorted15;

static inline sorted15 sorted15_make(const float *t, int cap) {
    sorted15 s;
    s.t7 = _mm256_set1_ps(t[7]);
    s.t3 = _mm256_set1_ps(t[3]);
    s.t11 = _mm256_set1_ps(t[11]);
    s.odd4 = _mm256_setr_ps(t[1], t[5], t[9], t[13], t[13], t[13], t[13], t[13]);
    s.even8 = _mm256_setr_ps(t[0], t[2], t[4], t[6], t[8], t[10], t[12], t[14]);
    s.cap = _mm256_set1_epi32(cap);
    return s;
}

static inline __m256i count_nlt_sorted15(__m256 y, const sorted15 *s) {
    const __m256 m8 = _mm256_cmp_ps(y, s->t7, _CMP_NLT_UQ);
    __m256i c = _mm256_and_si256(_mm256_castps_si256(m8), _mm256_set1_epi32(8));
    const __m256 m4 = _mm256_cmp_ps(y, _mm256_blendv_ps(s->t3, s->t11, m8), _CMP_NLT_UQ);
    c = _mm256_or_si256(c, _mm256_and_si256(_mm256_castps_si256(m4), _mm256_set1_epi32(4)));
    const __m256 t2 = _mm256_permutevar8x32_ps(s->odd4, _mm256_srli_epi32(c, 2));
    const __m256 m2 = _mm256_cmp_ps(y, t2, _CMP_NLT_UQ);
    c = _mm256_or_si256(c, _mm256_and_si256(_mm256_castps_si256(m2), _mm256_set1_epi32(2)));
    const __m256 t1 = _mm256_permutevar8x32_ps(s->even8, _mm256_srli_epi32(c, 1));
    const __m256 m1 = _mm256_cmp_ps(y, t1, _CMP_NLT_UQ);
    c = _mm256_sub_epi32(c, _mm256_castps_si256(m1));
    return _mm256_min_epi32(c, s->cap);
}

/* t[idx] for an 8-entry table. */
static inline __m256 lookup8(__m256 t, __m256i idx) { return _mm256_permutevar8x32_ps(t, idx); }

/* t[idx] for a 16-entry table (lo = entries 0..7, hi = 8..15). */
static inline __m256 lookup16(__m256 lo, __m256 hi, __m256i idx) {
    return _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, idx), _mm256_permutevar8x32_ps(hi, idx),
                            _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28)));
}

static inline uint32_t bitplane(__m256i idx, int bit) {
    return (uint32_t)_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(idx, 31 - bit)));
}

static void turbo3_quantize_avx2(const float *src, block_turbo3 *dst) {
    __m256 r[16];
    const float norm = normalize_rotate_regs(src, r);
    const __m256 cent = _mm256_loadu_ps(ORVIK_TURBO_CENTROIDS_3BIT);
    __m128 acc = _mm_setzero_ps(); /* fused energy chain over the 128 values in order */
    uint32_t m0[4] = {0}, m1[4] = {0}, m2[4] = {0};
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        const __m256i idx = count_nlt(r[i], ORVIK_TURBO_MID_3BIT, 7);
        acc = chain_fma8(acc, lookup8(cent, idx));
        const int k = i / 4, sh = 8 * (i % 4);
        m0[k] |= bitplane(idx, 0) << sh;
        m1[k] |= bitplane(idx, 1) << sh;
        m2[k] |= bitplane(idx, 2) << sh;
    }
    const uint16_t h = turbo_fp32_to_fp16_inline(turbo_length_scale(norm, _mm_cvtss_f32(acc)));
#pragma GCC unroll 16
    for (int k = 0; k < 4; ++k) {
        const uint64_t qs = spread2(m0[k]) | spread2(m1[k]) << 1;
        dst->sub[k].scale = h;
        memcpy(dst->sub[k].qs, &qs, 8);
        memcpy(dst->sub[k].signs, &m2[k], 4);
    }
}

static void turbo3_dequantize_avx2(const block_turbo3 *src, float *dst) {
    const __m256 cent = _mm256_loadu_ps(ORVIK_TURBO_CENTROIDS_3BIT);
    const __m256i sh2 = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
    const __m256i sh1 = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i three = _mm256_set1_epi32(3), one = _mm256_set1_epi32(1);
#pragma GCC unroll 16
    for (int k = 0; k < 4; ++k) {
        const block_turbo3_sub *sb = &src->sub[k];
        const __m256 s = _mm256_set1_ps(turbo_fp16_to_fp32_inline(sb->scale));
#pragma GCC unroll 16
        for (int g = 0; g < 4; ++g) { /* values 8g .. 8g+7 */
            const uint32_t q = (uint32_t)sb->qs[2 * g] | (uint32_t)sb->qs[2 * g + 1] << 8;
            const __m256i lo = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32((int)q), sh2), three);
            const __m256i hi = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(sb->signs[g]), sh1), one);
            const __m256i idx = _mm256_or_si256(lo, _mm256_slli_epi32(hi, 2));
            _mm256_storeu_ps(dst + 32 * k + 8 * g, _mm256_mul_ps(lookup8(cent, idx), s));
        }
    }
}

static double turbo_dot_f64_avx2(const float *q, const float *v) {
    __m128d acc = _mm_setzero_pd(); /* serial chain in index order */
#pragma GCC unroll 16
    for (int i = 0; i < 32; ++i) {
        const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(q + 4 * i));
        const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(v + 4 * i));
        acc = chain_add4d(acc, _mm256_mul_pd(a, b)); /* products exact in double */
    }
    return _mm_cvtsd_f64(acc);
}

/* ORVIK_TBQ_SIGNS_32_FORK as floats (a plain load instead of sign-extend and
 * convert; the tests compare every path with the portable one). */
static const float FORK_F32[32] __attribute__((aligned(32))) = {
    1, -1, 1, 1, -1, 1, -1, -1, 1, 1, -1, 1, -1, -1, 1, -1, -1, 1, 1, -1, 1, -1, -1, 1, 1, -1, 1, -1, -1, 1, -1, 1,
};

static inline __m256 fork8(int g) { return _mm256_load_ps(FORK_F32 + 8 * g); }

/* Stages h = 8 and 16 across four registers, then the 1/sqrt(32) scaling. */
static inline void finish32(__m256 *r) {
    const __m256 k = _mm256_set1_ps(0.17677669f);
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) r[i] = bfly8(r[i]);
    bfly_regs(r, 4, 1);
    bfly_regs(r, 4, 2);
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) r[i] = _mm256_mul_ps(r[i], k);
}

static inline void forward32(const float *x, __m256 *r) {
#pragma GCC unroll 16
    for (int g = 0; g < 4; ++g) r[g] = _mm256_mul_ps(_mm256_loadu_ps(x + 8 * g), fork8(g));
    finish32(r);
}

static inline void inverse32_store(__m256 *r, float *dst) {
    finish32(r);
#pragma GCC unroll 16
    for (int g = 0; g < 4; ++g) _mm256_storeu_ps(dst + 8 * g, _mm256_mul_ps(r[g], fork8(g)));
}

/* Bytes lo[j] | hi[j] << 4 for j = 0..15 (lo = values 0..15 in two registers). */
static inline void store_nibbles(const __m256i *i4, uint8_t *out) {
    const __m256i c0 = _mm256_or_si256(i4[0], _mm256_slli_epi32(i4[2], 4));
    const __m256i c1 = _mm256_or_si256(i4[1], _mm256_slli_epi32(i4[3], 4));
    const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi32(c0, c1), 0xD8);
    _mm_storeu_si128((__m128i *)(void *)out,
                     _mm_packus_epi16(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1)));
}

/* ms = a x 1/32, rms = sqrt(ms), inv = 1 / rms for four sums at once. */
static inline void scales4(float a0, float a1, float a2, float a3, float *ms, float *rms, float *inv) {
    const __m128 m = _mm_mul_ps(_mm_setr_ps(a0, a1, a2, a3), _mm_set1_ps(0.03125f));
    const __m128 r = _mm_sqrt_ps(m);
    _mm_storeu_ps(ms, m);
    _mm_storeu_ps(rms, r);
    _mm_storeu_ps(inv, _mm_div_ps(_mm_set1_ps(1.0f), r));
}

static void turbo4_quantize_avx2(const float *src, block_turbo4 *dst) {
    __m256 r[4][4];
    float v[4][32];
#pragma GCC unroll 16
    for (int k = 0; k < 4; ++k) {
        forward32(src + 32 * k, r[k]);
#pragma GCC unroll 16
        for (int g = 0; g < 4; ++g) _mm256_storeu_ps(v[k] + 8 * g, r[k][g]);
    }
    float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f; /* four chains, interleaved */
#pragma GCC unroll 16
    for (int j = 0; j < 32; ++j) {
        a0 = fmaf(v[0][j], v[0][j], a0);
        a1 = fmaf(v[1][j], v[1][j], a1);
        a2 = fmaf(v[2][j], v[2][j], a2);
        a3 = fmaf(v[3][j], v[3][j], a3);
    }
    /* The four means, roots and reciprocals side by side in one register:
     * each lane is the same binary32 operation as the scalar code. */
    float ms[4], rmsv[4], invv[4];
    scales4(a0, a1, a2, a3, ms, rmsv, invv);
    const sorted15 mids = sorted15_make(ORVIK_TURBO_MID_4BIT, 15);
#pragma GCC unroll 16
    for (int k = 0; k < 4; ++k) {
        block_turbo4_sub *sb = &dst->sub[k];
        const float rms = rmsv[k];
        sb->scale = turbo_fp32_to_fp16_inline(rms);
        if (ms[k] == 0.0f) {
            memset(sb->qs, 0, sizeof sb->qs);
            continue;
        }
        const __m256 inv = _mm256_set1_ps(invv[k]);
        __m256i idx[4];
#pragma GCC unroll 16
        for (int g = 0; g < 4; ++g) idx[g] = count_nlt_sorted15(_mm256_mul_ps(inv, r[k][g]), &mids);
        store_nibbles(idx, sb->qs);
    }
}

static inline void nibbles_to_values(const uint8_t *qs, const float *table, float scale, __m256 *r) {
    const __m256 tlo = _mm256_loadu_ps(table), thi = _mm256_loadu_ps(table + 8);
    const __m256 s = _mm256_set1_ps(scale);
    const __m128i bytes = _mm_loadu_si128((const __m128i *)(const void *)qs);
    const __m256i b0 = _mm256_cvtepu8_epi32(bytes), b1 = _mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8));
    const __m256i m = _mm256_set1_epi32(15);
    r[0] = _mm256_mul_ps(lookup16(tlo, thi, _mm256_and_si256(b0, m)), s);
    r[1] = _mm256_mul_ps(lookup16(tlo, thi, _mm256_and_si256(b1, m)), s);
    r[2] = _mm256_mul_ps(lookup16(tlo, thi, _mm256_srli_epi32(b0, 4)), s);
    r[3] = _mm256_mul_ps(lookup16(tlo, thi, _mm256_srli_epi32(b1, 4)), s);
}

static void turbo4_dequantize_avx2(const block_turbo4 *src, float *dst) {
#pragma GCC unroll 16
    for (int k = 0; k < 4; ++k) {
        __m256 r[4];
        nibbles_to_values(src->sub[k].qs, ORVIK_TURBO_CENTROIDS_4BIT, turbo_fp16_to_fp32_inline(src->sub[k].scale), r);
#pragma GCC unroll 16
        for (int g = 0; g < 4; ++g) _mm256_storeu_ps(dst + 32 * k + 8 * g, r[g]);
    }
}

/* Nearest entry, ties to the lower index, NaN to the last (see turbo_avx512.c). */
static inline __m256i nearest(__m256 y, const float *b, int last) {
    const __m256i lo = count_nlt(y, b + 1, last - 1);
    const __m256i hi = _mm256_add_epi32(lo, _mm256_set1_epi32(1));
    __m256 blo, bhi;
    if (last == 7) {
        const __m256 t = _mm256_loadu_ps(b);
        blo = lookup8(t, lo);
        bhi = lookup8(t, hi);
    } else {
        const __m256 tl = _mm256_loadu_ps(b), th = _mm256_loadu_ps(b + 8);
        blo = lookup16(tl, th, lo);
        bhi = lookup16(tl, th, hi);
    }
    const __m256 le = _mm256_cmp_ps(_mm256_sub_ps(y, blo), _mm256_sub_ps(bhi, y), _CMP_LE_OQ);
    return _mm256_blendv_epi8(hi, lo, _mm256_castps_si256(le));
}

/* nearest() for the 16-entry codebook, the lower neighbour counted by the
 * binary search over b[1..15] capped at 14. */
static inline __m256i nearest16(__m256 y, const float *b, const sorted15 *s) {
    const __m256i lo = count_nlt_sorted15(y, s);
    const __m256i hi = _mm256_add_epi32(lo, _mm256_set1_epi32(1));
    const __m256 tl = _mm256_loadu_ps(b), th = _mm256_loadu_ps(b + 8);
    const __m256 blo = lookup16(tl, th, lo), bhi = lookup16(tl, th, hi);
    const __m256 le = _mm256_cmp_ps(_mm256_sub_ps(y, blo), _mm256_sub_ps(bhi, y), _CMP_LE_OQ);
    return _mm256_blendv_epi8(hi, lo, _mm256_castps_si256(le));
}

static inline uint16_t tbq_indices(const float *src, const float *b, int last, __m256i *idx) {
    __m256 r[4];
    forward32(src, r);
    __m128 acc = _mm_setzero_ps();
#pragma GCC unroll 16
    for (int g = 0; g < 4; ++g) acc = chain_fma8(acc, r[g]);
    const float ms = _mm_cvtss_f32(acc) * 0.03125f;
    const float rms = sqrt1(ms);
    if (ms == 0.0f) {
#pragma GCC unroll 16
        for (int g = 0; g < 4; ++g) idx[g] = _mm256_setzero_si256();
    } else {
        const __m256 inv = _mm256_set1_ps(1.0f / rms);
        if (last == 15) {
            const sorted15 s = sorted15_make(b + 1, 14);
#pragma GCC unroll 16
            for (int g = 0; g < 4; ++g) idx[g] = nearest16(_mm256_mul_ps(inv, r[g]), b, &s);
        } else {
#pragma GCC unroll 16
            for (int g = 0; g < 4; ++g) idx[g] = nearest(_mm256_mul_ps(inv, r[g]), b, last);
        }
    }
    return turbo_fp32_to_fp16_inline(rms);
}

/* The four blocks of a row together, each as tbq_indices: the transforms
 * (kept in memory, since four blocks fill every register), then the four
 * fused chains of squares interleaved as in turbo4_quantize_avx2 (each in
 * index order), then per block its scale and indices, stored at once. */
static inline __attribute__((always_inline)) void tbq_row(const float *src, const float *b, int last, const sorted15 *s,
                                                          void (*store)(const __m256i *, uint16_t, void *, int),
                                                          void *dst) {
    float v[4][32] __attribute__((aligned(32)));
#pragma GCC unroll 16
    for (int k = 0; k < 4; ++k) {
        __m256 r[4];
        forward32(src + 32 * k, r);
#pragma GCC unroll 16
        for (int g = 0; g < 4; ++g) _mm256_store_ps(v[k] + 8 * g, r[g]);
    }
    float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
#pragma GCC unroll 16
    for (int j = 0; j < 32; ++j) {
        a0 = fmaf(v[0][j], v[0][j], a0);
        a1 = fmaf(v[1][j], v[1][j], a1);
        a2 = fmaf(v[2][j], v[2][j], a2);
        a3 = fmaf(v[3][j], v[3][j], a3);
    }
    float ms[4], rmsv[4], invv[4];
    scales4(a0, a1, a2, a3, ms, rmsv, invv);
#pragma GCC unroll 16
    for (int k = 0; k < 4; ++k) {
        const float rms = rmsv[k];
        __m256i idx[4];
        if (ms[k] == 0.0f) {
#pragma GCC unroll 16
            for (int g = 0; g < 4; ++g) idx[g] = _mm256_setzero_si256();
        } else {
            const __m256 inv = _mm256_set1_ps(invv[k]);
#pragma GCC unroll 16
            for (int g = 0; g < 4; ++g) {
                const __m256 y = _mm256_mul_ps(inv, _mm256_load_ps(v[k] + 8 * g));
                idx[g] = last == 15 ? nearest16(y, b, s) : nearest(y, b, last);
            }
        }
        store(idx, turbo_fp32_to_fp16_inline(rms), dst, k);
    }
}

static inline void tbq3_store(const __m256i *idx, uint16_t h, block_tbq3 *dst) {
    /* Value i at bit 3 (i % 8) of its group's 24-bit word; the bits are
     * disjoint, so horizontal adds are ORs. */
    const __m256i sh = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
    const __m256i h1 = _mm256_hadd_epi32(_mm256_sllv_epi32(idx[0], sh), _mm256_sllv_epi32(idx[1], sh));
    const __m256i h2 = _mm256_hadd_epi32(_mm256_sllv_epi32(idx[2], sh), _mm256_sllv_epi32(idx[3], sh));
    const __m256i hh = _mm256_hadd_epi32(h1, h2);
    const __m128i g = _mm_add_epi32(_mm256_castsi256_si128(hh), _mm256_extracti128_si256(hh, 1));
    const __m128i w = _mm_shuffle_epi8(g, _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
    uint8_t bytes[16];
    _mm_storeu_si128((__m128i *)(void *)bytes, w);
    dst->scale = h;
    memcpy(dst->qs, bytes, 12);
}

static void tbq3_quantize_avx2(const float *src, block_tbq3 *dst) {
    __m256i idx[4];
    const uint16_t h = tbq_indices(src, ORVIK_TBQ3_CODEBOOK, 7, idx);
    tbq3_store(idx, h, dst);
}

static void tbq4_quantize_avx2(const float *src, block_tbq4 *dst) {
    __m256i idx[4];
    dst->scale = tbq_indices(src, ORVIK_TBQ4_CODEBOOK, 15, idx);
    store_nibbles(idx, dst->qs);
}

static inline __attribute__((always_inline)) void tbq3_store_k(const __m256i *idx, uint16_t h, void *dst, int k) {
    tbq3_store(idx, h, (block_tbq3 *)dst + k);
}

static inline __attribute__((always_inline)) void tbq4_store_k(const __m256i *idx, uint16_t h, void *dst, int k) {
    block_tbq4 *d = (block_tbq4 *)dst + k;
    d->scale = h;
    store_nibbles(idx, d->qs);
}

static void tbq3_quantize_row_avx2(const float *src, block_tbq3 *dst) {
    tbq_row(src, ORVIK_TBQ3_CODEBOOK, 7, NULL, tbq3_store_k, dst);
}

static void tbq4_quantize_row_avx2(const float *src, block_tbq4 *dst) {
    /* The lower neighbour among b[1..14]: the search over b[1..15], capped. */
    const sorted15 s = sorted15_make(ORVIK_TBQ4_CODEBOOK + 1, 14);
    tbq_row(src, ORVIK_TBQ4_CODEBOOK, 15, &s, tbq4_store_k, dst);
}

static void tbq3_decode_avx2(const block_tbq3 *src, float *dst) {
    const float sf = turbo_fp16_to_fp32_inline(src->scale);
    if (sf == 0.0f) {
        memset(dst, 0, 32 * sizeof *dst);
        return;
    }
    const __m256i sh = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
    const __m256 t = _mm256_loadu_ps(ORVIK_TBQ3_CODEBOOK);
    const __m256 s = _mm256_set1_ps(sf);
    __m256 r[4];
#pragma GCC unroll 16
    for (int g = 0; g < 4; ++g) {
        const uint8_t *p = src->qs + 3 * g;
        const uint32_t w = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
        const __m256i idx = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32((int)w), sh), _mm256_set1_epi32(7));
        r[g] = _mm256_mul_ps(lookup8(t, idx), s);
    }
    inverse32_store(r, dst);
}

static void tbq4_decode_avx2(const block_tbq4 *src, float *dst) {
    const float sf = turbo_fp16_to_fp32_inline(src->scale);
    if (sf == 0.0f) {
        memset(dst, 0, 32 * sizeof *dst);
        return;
    }
    __m256 r[4];
    nibbles_to_values(src->qs, ORVIK_TBQ4_CODEBOOK, sf, r);
    inverse32_store(r, dst);
}

const struct turbo_kernel_table turbo_kernels_avx2 = {
    .name = "avx2",
    .rotate = turbo_rotate_avx2,
    .normalize_rotate = turbo_normalize_rotate_avx2,
    .turbo3_quantize = turbo3_quantize_avx2,
    .turbo3_dequantize = turbo3_dequantize_avx2,
    .dot_f64 = turbo_dot_f64_avx2,
    .turbo4_quantize = turbo4_quantize_avx2,
    .turbo4_dequantize = turbo4_dequantize_avx2,
    .tbq3_quantize = tbq3_quantize_avx2,
    .tbq4_quantize = tbq4_quantize_avx2,
    .tbq3_quantize_row = tbq3_quantize_row_avx2,
    .tbq4_quantize_row = tbq4_quantize_row_avx2,
    .tbq3_decode = tbq3_decode_avx2,
    .tbq4_decode = tbq4_decode_avx2,
    .tcq_search = tcq_search_avx2,
};
