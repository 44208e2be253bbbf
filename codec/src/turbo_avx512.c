/*
 * AVX-512 paths of the Turbo unit. Vectorised across independent elements
 * only: every element sees the same binary32 operations in the same order as
 * in the portable code, so the results are bit-identical. The serial chains
 * (sums of squares, fused energy sums, double-precision dots) stay scalar
 * loops in index order; the four independent chains of a Turbo4 row run
 * interleaved.
 */
#include "turbo_internal.h"

#if ORVIK_TURBO_X86

#include <immintrin.h>
#include <math.h>
#include <string.h>

#define T512 __attribute__((target("avx512f,fma")))

/* Butterflies h = 1, 2, 4, 8 inside one 16-lane register: lane j takes
 * x[j] + x[j+h] when bit h of j is clear and x[j-h] - x[j] when it is set. */
T512 static inline __m512 bfly16(__m512 x) {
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
T512 static inline void bfly_regs(__m512 *r, int n, int hr) {
    for (int i = 0; i < n; i += 2 * hr) {
        for (int j = i; j < i + hr; ++j) {
            const __m512 a = r[j], b = r[j + hr];
            r[j] = _mm512_add_ps(a, b);
            r[j + hr] = _mm512_sub_ps(a, b);
        }
    }
}

/* The rotation on eight registers already multiplied by SIGNS1. */
T512 static inline void rotate_regs(__m512 *r) {
    const __m512 k = _mm512_set1_ps(0.088388346f);
    for (int i = 0; i < 8; ++i) r[i] = bfly16(r[i]);
    bfly_regs(r, 8, 1);
    bfly_regs(r, 8, 2);
    bfly_regs(r, 8, 4);
    for (int i = 0; i < 8; ++i) {
        r[i] = _mm512_mul_ps(_mm512_mul_ps(r[i], k), _mm512_loadu_ps(ORVIK_TURBO_WHT_SIGNS2 + 16 * i));
    }
}

T512 void turbo_rotate_avx512(float *x) {
    __m512 r[8];
    for (int i = 0; i < 8; ++i) {
        r[i] = _mm512_mul_ps(_mm512_loadu_ps(x + 16 * i), _mm512_loadu_ps(ORVIK_TURBO_WHT_SIGNS1 + 16 * i));
    }
    rotate_regs(r);
    for (int i = 0; i < 8; ++i) _mm512_storeu_ps(x + 16 * i, r[i]);
}

/* Normalise and rotate into registers; returns the norm. */
T512 static inline float normalize_rotate_regs(const float *src, __m512 *r) {
    float sq[128];
    for (int i = 0; i < 8; ++i) {
        const __m512 v = _mm512_loadu_ps(src + 16 * i);
        _mm512_storeu_ps(sq + 16 * i, _mm512_mul_ps(v, v));
    }
    float sum = 0.0f; /* serial chain in index order */
    for (int i = 0; i < 128; ++i) sum = sum + sq[i];
    const float norm = sqrtf(sum);
    const __m512 inv = _mm512_set1_ps(norm > 1e-10f ? 1.0f / norm : 0.0f);
    for (int i = 0; i < 8; ++i) {
        const __m512 u = _mm512_mul_ps(_mm512_loadu_ps(src + 16 * i), inv);
        r[i] = _mm512_mul_ps(u, _mm512_loadu_ps(ORVIK_TURBO_WHT_SIGNS1 + 16 * i));
    }
    rotate_regs(r);
    return norm;
}

T512 float turbo_normalize_rotate_avx512(const float *src, float *u) {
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

/* Index = number of thresholds t[0..n-1] with !(y < t): the strict chain,
 * with a NaN counting every threshold. */
T512 static inline __m512i count_nlt(__m512 y, const float *t, int n) {
    __m512i idx = _mm512_setzero_si512();
    const __m512i one = _mm512_set1_epi32(1);
    for (int i = 0; i < n; ++i) {
        const __mmask16 m = _mm512_cmp_ps_mask(y, _mm512_set1_ps(t[i]), _CMP_NLT_UQ);
        idx = _mm512_mask_add_epi32(idx, m, idx, one);
    }
    return idx;
}

T512 static inline __m512 table16(const float *t, int n) {
    float pad[16] = {0};
    memcpy(pad, t, (size_t)n * sizeof(float));
    return _mm512_loadu_ps(pad);
}

T512 void turbo3_quantize_avx512(const float *src, block_turbo3 *dst) {
    __m512 r[8];
    const float norm = normalize_rotate_regs(src, r);
    const __m512 cent = table16(ORVIK_TURBO_CENTROIDS_3BIT, 8);
    const __m512i b1 = _mm512_set1_epi32(1), b2 = _mm512_set1_epi32(2), b4 = _mm512_set1_epi32(4);
    float c[128];
    uint32_t m0[4], m1[4], m2[4];
    for (int i = 0; i < 8; ++i) {
        const __m512i idx = count_nlt(r[i], ORVIK_TURBO_MID_3BIT, 7);
        _mm512_storeu_ps(c + 16 * i, _mm512_permutexvar_ps(idx, cent));
        const int k = i / 2, sh = 16 * (i % 2);
        const uint32_t t0 = (uint32_t)_mm512_test_epi32_mask(idx, b1) << sh;
        const uint32_t t1 = (uint32_t)_mm512_test_epi32_mask(idx, b2) << sh;
        const uint32_t t2 = (uint32_t)_mm512_test_epi32_mask(idx, b4) << sh;
        m0[k] = sh ? m0[k] | t0 : t0;
        m1[k] = sh ? m1[k] | t1 : t1;
        m2[k] = sh ? m2[k] | t2 : t2;
    }
    float acc = 0.0f; /* fused energy chain over the 128 values in order */
    for (int i = 0; i < 128; ++i) acc = fmaf(c[i], c[i], acc);
    const uint16_t h = orvik_fp32_to_fp16(turbo_length_scale(norm, acc));
    for (int k = 0; k < 4; ++k) {
        const uint64_t qs = spread2(m0[k]) | spread2(m1[k]) << 1;
        dst->sub[k].scale = h;
        memcpy(dst->sub[k].qs, &qs, 8);
        memcpy(dst->sub[k].signs, &m2[k], 4);
    }
}

T512 void turbo3_dequantize_avx512(const block_turbo3 *src, float *dst) {
    const __m512 cent = table16(ORVIK_TURBO_CENTROIDS_3BIT, 8);
    const __m512i shifts = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i three = _mm512_set1_epi32(3), four = _mm512_set1_epi32(4);
    for (int k = 0; k < 4; ++k) {
        const block_turbo3_sub *sb = &src->sub[k];
        const __m512 s = _mm512_set1_ps(orvik_fp16_to_fp32(sb->scale));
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

T512 double turbo_dot_f64_avx512(const float *q, const float *v) {
    double p[128];
    for (int i = 0; i < 16; ++i) {
        const __m512d a = _mm512_cvtps_pd(_mm256_loadu_ps(q + 8 * i));
        const __m512d b = _mm512_cvtps_pd(_mm256_loadu_ps(v + 8 * i));
        _mm512_storeu_pd(p + 8 * i, _mm512_mul_pd(a, b)); /* exact in double */
    }
    double acc = 0.0; /* serial chain in index order */
    for (int i = 0; i < 128; ++i) acc = acc + p[i];
    return acc;
}

/* Fork signs and the 32-point transform of x[0..31] into two registers. */
T512 static inline void forward32(const float *x, __m512 *lo, __m512 *hi) {
    const __m512 k = _mm512_set1_ps(0.17677669f);
    __m512 a = _mm512_mul_ps(_mm512_loadu_ps(x), _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(
                                                    _mm_loadu_si128((const __m128i *)ORVIK_TBQ_SIGNS_32_FORK))));
    __m512 b = _mm512_mul_ps(_mm512_loadu_ps(x + 16), _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(
                                                    _mm_loadu_si128((const __m128i *)(ORVIK_TBQ_SIGNS_32_FORK + 16)))));
    a = bfly16(a);
    b = bfly16(b);
    *lo = _mm512_mul_ps(_mm512_add_ps(a, b), k);
    *hi = _mm512_mul_ps(_mm512_sub_ps(a, b), k);
}

/* Inverse: the 32-point transform, then the fork signs. */
T512 static inline void inverse32_store(__m512 a, __m512 b, float *dst) {
    const __m512 k = _mm512_set1_ps(0.17677669f);
    a = bfly16(a);
    b = bfly16(b);
    const __m512 lo = _mm512_mul_ps(_mm512_add_ps(a, b), k);
    const __m512 hi = _mm512_mul_ps(_mm512_sub_ps(a, b), k);
    _mm512_storeu_ps(dst, _mm512_mul_ps(lo, _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(
                                                _mm_loadu_si128((const __m128i *)ORVIK_TBQ_SIGNS_32_FORK)))));
    _mm512_storeu_ps(dst + 16, _mm512_mul_ps(hi, _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(
                                                _mm_loadu_si128((const __m128i *)(ORVIK_TBQ_SIGNS_32_FORK + 16))))));
}

/* Low nibble from lo, high nibble from hi, sixteen bytes. */
T512 static inline void store_nibbles(__m512i lo, __m512i hi, uint8_t *out) {
    const __m512i b = _mm512_or_si512(lo, _mm512_slli_epi32(hi, 4));
    _mm_storeu_si128((__m128i *)out, _mm512_cvtepi32_epi8(b));
}

T512 void turbo4_quantize_avx512(const float *src, block_turbo4 *dst) {
    float v[4][32];
    __m512 lo[4], hi[4];
    for (int k = 0; k < 4; ++k) {
        forward32(src + 32 * k, &lo[k], &hi[k]);
        _mm512_storeu_ps(v[k], lo[k]);
        _mm512_storeu_ps(v[k] + 16, hi[k]);
    }
    /* Four independent fused chains, interleaved. */
    float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
    for (int j = 0; j < 32; ++j) {
        a0 = fmaf(v[0][j], v[0][j], a0);
        a1 = fmaf(v[1][j], v[1][j], a1);
        a2 = fmaf(v[2][j], v[2][j], a2);
        a3 = fmaf(v[3][j], v[3][j], a3);
    }
    const float ms[4] = {a0 * 0.03125f, a1 * 0.03125f, a2 * 0.03125f, a3 * 0.03125f};
    for (int k = 0; k < 4; ++k) {
        block_turbo4_sub *sb = &dst->sub[k];
        const float rms = sqrtf(ms[k]);
        sb->scale = orvik_fp32_to_fp16(rms);
        if (ms[k] == 0.0f) {
            memset(sb->qs, 0, sizeof sb->qs);
            continue;
        }
        const __m512 inv = _mm512_set1_ps(1.0f / rms);
        store_nibbles(count_nlt(_mm512_mul_ps(inv, lo[k]), ORVIK_TURBO_MID_4BIT, 15),
                      count_nlt(_mm512_mul_ps(inv, hi[k]), ORVIK_TURBO_MID_4BIT, 15), sb->qs);
    }
}

T512 static inline void nibbles_to_values(const uint8_t *qs, __m512 table, __m512 s, __m512 *lo, __m512 *hi) {
    const __m512i b = _mm512_cvtepu8_epi32(_mm_loadu_si128((const __m128i *)qs));
    *lo = _mm512_mul_ps(_mm512_permutexvar_ps(_mm512_and_si512(b, _mm512_set1_epi32(15)), table), s);
    *hi = _mm512_mul_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(b, 4), table), s);
}

T512 void turbo4_dequantize_avx512(const block_turbo4 *src, float *dst) {
    const __m512 cent = _mm512_loadu_ps(ORVIK_TURBO_CENTROIDS_4BIT);
    for (int k = 0; k < 4; ++k) {
        __m512 lo, hi;
        nibbles_to_values(src->sub[k].qs, cent, _mm512_set1_ps(orvik_fp16_to_fp32(src->sub[k].scale)), &lo, &hi);
        _mm512_storeu_ps(dst + 32 * k, lo);
        _mm512_storeu_ps(dst + 32 * k + 16, hi);
    }
}

/* Nearest codebook entry, ties to the lower index, NaN to the last: lo is the
 * number of inner entries b[1..last-1] not above y (the binary search's lo),
 * then the two binary32 differences decide between lo and lo + 1. */
T512 static inline __m512i nearest(__m512 y, const float *b, int last, __m512 table) {
    const __m512i lo = count_nlt(y, b + 1, last - 1);
    const __m512i hi = _mm512_add_epi32(lo, _mm512_set1_epi32(1));
    const __m512 dlo = _mm512_sub_ps(y, _mm512_permutexvar_ps(lo, table));
    const __m512 dhi = _mm512_sub_ps(_mm512_permutexvar_ps(hi, table), y);
    return _mm512_mask_blend_epi32(_mm512_cmp_ps_mask(dlo, dhi, _CMP_LE_OQ), hi, lo);
}

/* Forward transform, fused sum of squares, rms; indices when ms != 0. */
T512 static inline uint16_t tbq_indices(const float *src, const float *b, int last, __m512i *i0, __m512i *i1) {
    __m512 lo, hi;
    float v[32];
    forward32(src, &lo, &hi);
    _mm512_storeu_ps(v, lo);
    _mm512_storeu_ps(v + 16, hi);
    float acc = 0.0f;
    for (int j = 0; j < 32; ++j) acc = fmaf(v[j], v[j], acc);
    const float ms = acc * 0.03125f;
    const float rms = sqrtf(ms);
    if (ms == 0.0f) {
        *i0 = *i1 = _mm512_setzero_si512();
    } else {
        const __m512 table = table16(b, last + 1);
        const __m512 inv = _mm512_set1_ps(1.0f / rms);
        *i0 = nearest(_mm512_mul_ps(inv, lo), b, last, table);
        *i1 = nearest(_mm512_mul_ps(inv, hi), b, last, table);
    }
    return orvik_fp32_to_fp16(rms);
}

T512 void tbq3_quantize_avx512(const float *src, block_tbq3 *dst) {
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
    const __m512i g = _mm512_permutex2var_epi32(a, _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 24, 16, 8, 0), b);
    const __m128i w = _mm_shuffle_epi8(_mm512_castsi512_si128(g),
                                       _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
    uint8_t bytes[16];
    _mm_storeu_si128((__m128i *)bytes, w);
    dst->scale = h;
    memcpy(dst->qs, bytes, 12);
}

T512 void tbq4_quantize_avx512(const float *src, block_tbq4 *dst) {
    __m512i i0, i1;
    dst->scale = tbq_indices(src, ORVIK_TBQ4_CODEBOOK, 15, &i0, &i1);
    store_nibbles(i0, i1, dst->qs);
}

T512 void tbq3_decode_avx512(const block_tbq3 *src, float *dst) {
    const float sf = orvik_fp16_to_fp32(src->scale);
    if (sf == 0.0f) {
        memset(dst, 0, 32 * sizeof *dst);
        return;
    }
    uint8_t bytes[16] = {0};
    memcpy(bytes, src->qs, 12);
    /* Four 24-bit group words, one per 8 values. */
    const __m128i g = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)bytes),
                                       _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
    const __m512i gz = _mm512_zextsi128_si512(g);
    const __m512i sh = _mm512_set_epi32(21, 18, 15, 12, 9, 6, 3, 0, 21, 18, 15, 12, 9, 6, 3, 0);
    const __m512i seven = _mm512_set1_epi32(7);
    const __m512i i0 = _mm512_and_si512(
        _mm512_srlv_epi32(_mm512_permutexvar_epi32(_mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0), gz), sh),
        seven);
    const __m512i i1 = _mm512_and_si512(
        _mm512_srlv_epi32(_mm512_permutexvar_epi32(_mm512_set_epi32(3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2), gz), sh),
        seven);
    const __m512 table = table16(ORVIK_TBQ3_CODEBOOK, 8);
    const __m512 s = _mm512_set1_ps(sf);
    inverse32_store(_mm512_mul_ps(_mm512_permutexvar_ps(i0, table), s),
                    _mm512_mul_ps(_mm512_permutexvar_ps(i1, table), s), dst);
}

T512 void tbq4_decode_avx512(const block_tbq4 *src, float *dst) {
    const float sf = orvik_fp16_to_fp32(src->scale);
    if (sf == 0.0f) {
        memset(dst, 0, 32 * sizeof *dst);
        return;
    }
    __m512 lo, hi;
    nibbles_to_values(src->qs, _mm512_loadu_ps(ORVIK_TBQ4_CODEBOOK), _mm512_set1_ps(sf), &lo, &hi);
    inverse32_store(lo, hi, dst);
}

#endif /* ORVIK_TURBO_X86 */
