/*
 * Vector paths of the Turbo3-TCQ trellis search for x86-64 (AVX2 + FMA and
 * AVX-512F), compiled per function with target attributes and chosen at run
 * time. Each returns exactly the symbols of the portable path.
 *
 * The metrics are kept transposed: pt[j * 64 + m] holds the metric of index
 * c = 8m + j. The best predecessor of state m is then an elementwise minimum
 * of the eight 64-wide rows j = 0..7 taken in ascending j with a strict
 * less-than mask, which keeps the smaller j on ties and never lets a NaN
 * replace, exactly the scalar scan. The new metric of c = 8m' + j needs the
 * best value of state c mod 64 = 8 (m' mod 8) + j, so row j of the next table
 * reads the eight values best[8t + j] (t = 0..7) repeated along the row. Every
 * element keeps its own operation order: one subtraction, one fused
 * multiply-add.
 */
#include "turbo_internal.h"

#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__)

#include <immintrin.h>
#include <math.h>
#include <string.h>

static void tcq_transpose_codebook(const float *cb, float *cbt) {
    for (int j = 0; j < 8; ++j) {
        for (int m = 0; m < 64; ++m) {
            cbt[j * 64 + m] = cb[8 * m + j];
        }
    }
}

/* ---------------------------------------------------------------- AVX-512 */

__attribute__((target("avx512f")))
static int tcq_final_index_avx512(const float *pt) {
    /* Index of the smallest metric in natural order c = 8m + j, ties to the
     * smallest c. NaN metrics are skipped like the scalar scan skips them;
     * a NaN at c = 0 is never replaced. */
    if (isnan(pt[0])) {
        return 0;
    }
    __m512 mn = _mm512_set1_ps(pt[0]);
    for (int i = 0; i < 512; i += 16) {
        /* min_ps returns the second operand when the first is NaN. */
        mn = _mm512_min_ps(_mm512_load_ps(pt + i), mn);
    }
    const float lowest = _mm512_reduce_min_ps(mn);
    const __m512 lowv = _mm512_set1_ps(lowest);
    const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    __m512i cand = _mm512_set1_epi32(0x7FFFFFFF);
    for (int j = 0; j < 8; ++j) {
        for (int q = 0; q < 4; ++q) {
            const __mmask16 eq =
                _mm512_cmp_ps_mask(_mm512_load_ps(pt + j * 64 + 16 * q), lowv, _CMP_EQ_OQ);
            /* c = 8 (16q + lane) + j */
            const __m512i c = _mm512_add_epi32(_mm512_slli_epi32(lane, 3),
                                               _mm512_set1_epi32(128 * q + j));
            cand = _mm512_mask_min_epi32(cand, eq, cand, c);
        }
    }
    return _mm512_reduce_min_epi32(cand);
}

__attribute__((target("avx512f")))
void tcq_search_avx512(const float *x, const float *cb, uint8_t *sym) {
    tcq_work *w = tcq_thread_work();
    float *p = w->cost_a;
    float *next = w->cost_b;
    tcq_transpose_codebook(cb, w->cbt);
    const float *cbt = w->cbt;

    memset(p, 0, 512 * sizeof(float));
    const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    /* Lane l of row j reads best[8 (l mod 8) + j]: lanes with l mod 8 < 4 come
     * from states 0..31 (b0, b1), the others from states 32..63 (b2, b3); in
     * both halves the position is 8 (l mod 4) + j. */
    const __m512i quad = _mm512_slli_epi32(_mm512_and_epi32(lane, _mm512_set1_epi32(3)), 3);
    const __mmask16 upper = 0xF0F0;

    for (int k = 0; k < 128; ++k) {
        __m512 b0 = _mm512_load_ps(p + 0);
        __m512 b1 = _mm512_load_ps(p + 16);
        __m512 b2 = _mm512_load_ps(p + 32);
        __m512 b3 = _mm512_load_ps(p + 48);
        __m512i j0 = _mm512_setzero_si512();
        __m512i j1 = j0, j2 = j0, j3 = j0;
        for (int j = 1; j < 8; ++j) {
            const float *row = p + j * 64;
            const __m512i jv = _mm512_set1_epi32(j);
            const __m512 v0 = _mm512_load_ps(row + 0);
            const __m512 v1 = _mm512_load_ps(row + 16);
            const __m512 v2 = _mm512_load_ps(row + 32);
            const __m512 v3 = _mm512_load_ps(row + 48);
            const __mmask16 l0 = _mm512_cmp_ps_mask(v0, b0, _CMP_LT_OQ);
            const __mmask16 l1 = _mm512_cmp_ps_mask(v1, b1, _CMP_LT_OQ);
            const __mmask16 l2 = _mm512_cmp_ps_mask(v2, b2, _CMP_LT_OQ);
            const __mmask16 l3 = _mm512_cmp_ps_mask(v3, b3, _CMP_LT_OQ);
            b0 = _mm512_mask_mov_ps(b0, l0, v0);
            b1 = _mm512_mask_mov_ps(b1, l1, v1);
            b2 = _mm512_mask_mov_ps(b2, l2, v2);
            b3 = _mm512_mask_mov_ps(b3, l3, v3);
            j0 = _mm512_mask_mov_epi32(j0, l0, jv);
            j1 = _mm512_mask_mov_epi32(j1, l1, jv);
            j2 = _mm512_mask_mov_epi32(j2, l2, jv);
            j3 = _mm512_mask_mov_epi32(j3, l3, jv);
        }
        uint8_t *bt_row = w->bt + k * 64;
        _mm_storeu_si128((__m128i *)(void *)(bt_row + 0), _mm512_cvtepi32_epi8(j0));
        _mm_storeu_si128((__m128i *)(void *)(bt_row + 16), _mm512_cvtepi32_epi8(j1));
        _mm_storeu_si128((__m128i *)(void *)(bt_row + 32), _mm512_cvtepi32_epi8(j2));
        _mm_storeu_si128((__m128i *)(void *)(bt_row + 48), _mm512_cvtepi32_epi8(j3));

        const __m512 xv = _mm512_set1_ps(x[k]);
        for (int j = 0; j < 8; ++j) {
            const __m512i idx = _mm512_add_epi32(quad, _mm512_set1_epi32(j));
            const __m512 lo = _mm512_permutex2var_ps(b0, idx, b1);
            const __m512 hi = _mm512_permutex2var_ps(b2, idx, b3);
            const __m512 g = _mm512_mask_mov_ps(lo, upper, hi);
            const float *crow = cbt + j * 64;
            float *out = next + j * 64;
            for (int q = 0; q < 4; ++q) {
                const __m512 d = _mm512_sub_ps(xv, _mm512_load_ps(crow + 16 * q));
                _mm512_store_ps(out + 16 * q, _mm512_fmadd_ps(d, d, g));
            }
        }
        float *t = p;
        p = next;
        next = t;
    }
    tcq_traceback(w->bt, tcq_final_index_avx512(p), sym);
}

/* ------------------------------------------------------------ AVX2 + FMA */

__attribute__((target("avx2,fma")))
static int tcq_final_index_avx2(const float *pt) {
    if (isnan(pt[0])) {
        return 0;
    }
    __m256 mn = _mm256_set1_ps(pt[0]);
    for (int i = 0; i < 512; i += 8) {
        mn = _mm256_min_ps(_mm256_load_ps(pt + i), mn);
    }
    float lanes[8];
    _mm256_storeu_ps(lanes, mn);
    float lowest = lanes[0];
    for (int i = 1; i < 8; ++i) {
        lowest = lanes[i] < lowest ? lanes[i] : lowest;
    }
    const __m256 lowv = _mm256_set1_ps(lowest);
    const __m256i lane = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    __m256i cand = _mm256_set1_epi32(0x7FFFFFFF);
    for (int j = 0; j < 8; ++j) {
        for (int u = 0; u < 8; ++u) {
            const __m256i eq = _mm256_castps_si256(
                _mm256_cmp_ps(_mm256_load_ps(pt + j * 64 + 8 * u), lowv, _CMP_EQ_OQ));
            const __m256i c = _mm256_add_epi32(_mm256_slli_epi32(lane, 3),
                                               _mm256_set1_epi32(64 * u + j));
            cand = _mm256_blendv_epi8(cand, _mm256_min_epi32(cand, c), eq);
        }
    }
    int32_t cl[8];
    _mm256_storeu_si256((__m256i *)(void *)cl, cand);
    int32_t best = cl[0];
    for (int i = 1; i < 8; ++i) {
        best = cl[i] < best ? cl[i] : best;
    }
    return best;
}

__attribute__((target("avx2,fma")))
void tcq_search_avx2(const float *x, const float *cb, uint8_t *sym) {
    tcq_work *w = tcq_thread_work();
    float *p = w->cost_a;
    float *next = w->cost_b;
    tcq_transpose_codebook(cb, w->cbt);
    const float *cbt = w->cbt;
    const __m256i pack_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);

    memset(p, 0, 512 * sizeof(float));
    for (int k = 0; k < 128; ++k) {
        /* b[t] holds the best metrics of states 8t..8t+7. */
        __m256 b[8];
        __m256i jc[8];
        for (int t = 0; t < 8; ++t) {
            b[t] = _mm256_load_ps(p + 8 * t);
            jc[t] = _mm256_setzero_si256();
        }
        for (int j = 1; j < 8; ++j) {
            const __m256i jv = _mm256_set1_epi32(j);
            for (int t = 0; t < 8; ++t) {
                const __m256 v = _mm256_load_ps(p + j * 64 + 8 * t);
                const __m256 lt = _mm256_cmp_ps(v, b[t], _CMP_LT_OQ);
                b[t] = _mm256_blendv_ps(b[t], v, lt);
                jc[t] = _mm256_blendv_epi8(jc[t], jv, _mm256_castps_si256(lt));
            }
        }
        /* Narrow the 64 choices to bytes in state order. */
        uint8_t *bt_row = w->bt + k * 64;
        for (int h = 0; h < 2; ++h) {
            const __m256i p01 = _mm256_packs_epi32(jc[4 * h + 0], jc[4 * h + 1]);
            const __m256i p23 = _mm256_packs_epi32(jc[4 * h + 2], jc[4 * h + 3]);
            const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(p01, p23), pack_order);
            _mm256_storeu_si256((__m256i *)(void *)(bt_row + 32 * h), bytes);
        }

        /* Column j of the 8 x 8 matrix b[t][j] = best[8t + j]. */
        const __m256 t0 = _mm256_unpacklo_ps(b[0], b[1]);
        const __m256 t1 = _mm256_unpackhi_ps(b[0], b[1]);
        const __m256 t2 = _mm256_unpacklo_ps(b[2], b[3]);
        const __m256 t3 = _mm256_unpackhi_ps(b[2], b[3]);
        const __m256 t4 = _mm256_unpacklo_ps(b[4], b[5]);
        const __m256 t5 = _mm256_unpackhi_ps(b[4], b[5]);
        const __m256 t6 = _mm256_unpacklo_ps(b[6], b[7]);
        const __m256 t7 = _mm256_unpackhi_ps(b[6], b[7]);
        const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44);
        const __m256 s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44);
        const __m256 s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44);
        const __m256 s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
        const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44);
        const __m256 s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
        __m256 col[8];
        col[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
        col[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
        col[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
        col[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
        col[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
        col[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
        col[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
        col[7] = _mm256_permute2f128_ps(s3, s7, 0x31);

        const __m256 xv = _mm256_set1_ps(x[k]);
        for (int j = 0; j < 8; ++j) {
            const float *crow = cbt + j * 64;
            float *out = next + j * 64;
            for (int u = 0; u < 8; ++u) {
                const __m256 d = _mm256_sub_ps(xv, _mm256_load_ps(crow + 8 * u));
                _mm256_store_ps(out + 8 * u, _mm256_fmadd_ps(d, d, col[j]));
            }
        }
        float *t = p;
        p = next;
        next = t;
    }
    tcq_traceback(w->bt, tcq_final_index_avx2(p), sym);
}

#endif
