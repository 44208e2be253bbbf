/*
 * The AVX2 trellis search of the Turbo3-TCQ quantiser (the build compiles
 * this file for the AVX2 level): exactly the symbols and energy of the
 * portable search.
 *
 * Where a metric could be NaN it runs the mask search of tcq_search_avx512.c
 * in 8-lane registers (metrics transposed, each row folded into the running
 * minima with a strict less-than, the masks kept for tcq_traceback_masks).
 * For the usual rows it keeps just the best metrics, alternating two layouts
 * so that no step transposes, and recomputes the choices along the path in
 * the traceback (see tcq_search_avx2 below).
 */
#include "turbo_internal.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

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
            const __m256i eq =
                _mm256_castps_si256(_mm256_cmp_ps(_mm256_load_ps(pt + j * 64 + 8 * u), lowv, _CMP_EQ_OQ));
            const __m256i c = _mm256_add_epi32(_mm256_slli_epi32(lane, 3), _mm256_set1_epi32(64 * u + j));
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

/* col[j] = best[8t + j] for t = 0..7: the 8 x 8 transpose of the best metrics
 * (row t = states 8t..8t+7), so that lane l of row j reads state 8l + j. */
static void tcq_columns_avx2(const float *best, float *col) {
    const __m256 r0 = _mm256_load_ps(best + 0), r1 = _mm256_load_ps(best + 8);
    const __m256 r2 = _mm256_load_ps(best + 16), r3 = _mm256_load_ps(best + 24);
    const __m256 r4 = _mm256_load_ps(best + 32), r5 = _mm256_load_ps(best + 40);
    const __m256 r6 = _mm256_load_ps(best + 48), r7 = _mm256_load_ps(best + 56);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
    const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    _mm256_store_ps(col + 0, _mm256_permute2f128_ps(s0, s4, 0x20));
    _mm256_store_ps(col + 8, _mm256_permute2f128_ps(s1, s5, 0x20));
    _mm256_store_ps(col + 16, _mm256_permute2f128_ps(s2, s6, 0x20));
    _mm256_store_ps(col + 24, _mm256_permute2f128_ps(s3, s7, 0x20));
    _mm256_store_ps(col + 32, _mm256_permute2f128_ps(s0, s4, 0x31));
    _mm256_store_ps(col + 40, _mm256_permute2f128_ps(s1, s5, 0x31));
    _mm256_store_ps(col + 48, _mm256_permute2f128_ps(s2, s6, 0x31));
    _mm256_store_ps(col + 56, _mm256_permute2f128_ps(s3, s7, 0x31));
}

/* The search with the choice masks recorded in the forward pass: used when a
 * metric may become NaN, where the order of the minimum scan matters. */
static float tcq_search_avx2_masks(tcq_work *w, const float *x, const float *cb, uint8_t *sym) {
    const float *cbt = w->cbt;
    /* best: the best metric of each state (natural order); col: its columns. */
    float *best = w->cost_b;
    float *col = w->cost_b + 64;

    /* The start state is free: every best metric is zero before value 0. */
    memset(best, 0, 64 * sizeof(float));
    for (int k = 0; k < 128; ++k) {
        tcq_columns_avx2(best, col);
        const __m256 xv = _mm256_set1_ps(x[k]);
        if (k == 127) {
            /* Last value: keep the final metrics for the closing choice. */
            for (int j = 0; j < 8; ++j) {
                const __m256 g = _mm256_load_ps(col + 8 * j);
                for (int u = 0; u < 8; ++u) {
                    const __m256 d = _mm256_sub_ps(xv, _mm256_load_ps(cbt + 64 * j + 8 * u));
                    _mm256_store_ps(w->cost_a + 64 * j + 8 * u, _mm256_fmadd_ps(d, d, g));
                }
            }
            break;
        }
        /* Rows j = 0..7 of the metrics after value k, each folded straight
         * into the running minima of the next step's states (ascending j,
         * strict less-than; min_ps(v, n) = (v < n) ? v : n). */
        uint8_t *masks = w->bt + (k + 1) * 64;
        __m256 n[8];
        {
            const __m256 g = _mm256_load_ps(col);
#pragma GCC unroll 8
            for (int u = 0; u < 8; ++u) {
                const __m256 d = _mm256_sub_ps(xv, _mm256_load_ps(cbt + 8 * u));
                n[u] = _mm256_fmadd_ps(d, d, g);
            }
        }
#pragma GCC unroll 7
        for (int j = 1; j < 8; ++j) {
            const __m256 g = _mm256_load_ps(col + 8 * j);
#pragma GCC unroll 8
            for (int u = 0; u < 8; ++u) {
                const __m256 d = _mm256_sub_ps(xv, _mm256_load_ps(cbt + 64 * j + 8 * u));
                const __m256 v = _mm256_fmadd_ps(d, d, g);
                masks[8 * (j - 1) + u] = (uint8_t)_mm256_movemask_ps(_mm256_cmp_ps(v, n[u], _CMP_LT_OQ));
                n[u] = _mm256_min_ps(v, n[u]);
            }
        }
#pragma GCC unroll 8
        for (int u = 0; u < 8; ++u) {
            _mm256_store_ps(best + 8 * u, n[u]);
        }
    }
    tcq_traceback_masks(w->bt, tcq_final_index_avx2(w->cost_a), sym);
    return tcq_energy(cb, sym);
}

/* With no NaN in x and a finite codebook every metric lies in [+0, +inf]:
 * d = x - cb is never NaN, d * d + g of non-negative terms never meets
 * inf - inf, and no sum is -0. On such values the minimum is one value
 * whatever the order of the comparisons, and the scan's choice (the first j
 * whose metric equals the minimum) can be found afterwards by equality. So
 * the forward pass keeps only the best metric of every state, as a tree of
 * minima without masks, and the traceback recomputes the eight metrics into
 * the one state on the path at each value, with the same subtraction and
 * fused multiply-add, and takes the first equal one. */
static int tcq_no_nan_avx2(const float *x) {
    __m256 any = _mm256_setzero_ps();
    for (int i = 0; i < 128; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        any = _mm256_or_ps(any, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    }
    return _mm256_movemask_ps(any) == 0;
}

/* The AVX2 forward pass alternates two layouts so that it never transposes.
 * With the best metrics as the 8 x 8 matrix M[a][b] = best[8a + b], the new
 * best of state 8a + b is the minimum over j of the candidates
 * c = 64a + 8b + j, whose base metric is M[b][j]:
 * - even values read M by rows (natural order) and compute, for each b, the
 *   vector over a of new metrics: the base M[b][j] is one broadcast value,
 *   the codebook entries come from cba, and the result is column b of the new
 *   matrix, stored transposed;
 * - odd values read those columns as vectors, col[j] lane a = M[a][j], and
 *   compute, for each a, the vector over b: the candidates of row a of the new
 *   matrix with bases col[j], codebook entries from cbt (the layout of the
 *   mask search), stored in natural order.
 * Every candidate still takes one subtraction and one fused multiply-add.
 * The steps are forced inline: a call per value costs more than the loop's
 * bookkeeping. */
#define TCQ_AVX2_MIN8(v)                                                                                               \
  _mm256_min_ps(_mm256_min_ps(_mm256_min_ps((v)[0], (v)[1]), _mm256_min_ps((v)[2], (v)[3])),                           \
                _mm256_min_ps(_mm256_min_ps((v)[4], (v)[5]), _mm256_min_ps((v)[6], (v)[7])))

static inline __attribute__((always_inline)) void tcq_step_rows_avx2(const float *cba, const float *in, float *out,
                                                                     float xk) {
    const __m256 xv = _mm256_set1_ps(xk);
#pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) {
        __m256 v[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            const __m256 d = _mm256_sub_ps(xv, _mm256_load_ps(cba + 64 * b + 8 * j));
            v[j] = _mm256_fmadd_ps(d, d, _mm256_broadcast_ss(in + 8 * b + j));
        }
        _mm256_store_ps(out + 8 * b, TCQ_AVX2_MIN8(v));
    }
}

static inline __attribute__((always_inline)) void tcq_step_columns_avx2(const float *cbt, const float *in, float *out,
                                                                        float xk) {
    const __m256 xv = _mm256_set1_ps(xk);
    __m256 col[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        col[j] = _mm256_load_ps(in + 8 * j);
    }
#pragma GCC unroll 8
    for (int a = 0; a < 8; ++a) {
        __m256 v[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            const __m256 d = _mm256_sub_ps(xv, _mm256_load_ps(cbt + 64 * j + 8 * a));
            v[j] = _mm256_fmadd_ps(d, d, col[j]);
        }
        _mm256_store_ps(out + 8 * a, TCQ_AVX2_MIN8(v));
    }
}

/* Traceback of the equality search. The eight candidates into state m before
 * value k are c = 8m + j after value k - 1: codebook entries cb[8m..8m+7] with
 * the best metrics of states 8 (m mod 8) + j. The state before value k - 1 is
 * 8 (m mod 8) + j, in row m mod 8 of the matrix, known before j is: the
 * choices of all eight states of that row are computed while the current
 * choice is still being read, which halves the serial chain. Both give a
 * 64-bit word holding in byte i what is needed for state 8r + i.
 *
 * Odd k (bst_k transposed, bst_{k-1} natural): one vector per state over j,
 * compared with the state's best metric; byte i is the mask of equal
 * candidates, so the choice is the lowest set bit of the word shifted down by
 * 8i (the byte is never empty: the minimum is one of the eight). */
static inline uint64_t tcq_row_masks_avx2(float xk1, const float *cb, const float *prev, const float *cur, int r) {
    const __m256 xv = _mm256_set1_ps(xk1);
    const float *cbr = cb + 64 * r;
    __m256i eq[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const __m256 d = _mm256_sub_ps(xv, _mm256_loadu_ps(cbr + 8 * i));
        const __m256 v = _mm256_fmadd_ps(d, d, _mm256_load_ps(prev + 8 * i));
        eq[i] = _mm256_castps_si256(_mm256_cmp_ps(v, _mm256_broadcast_ss(cur + 8 * i + r), _CMP_EQ_OQ));
    }
    /* Saturating packs keep each all-ones / zero mask as one byte; in each
     * 128-bit lane they give dwords (state i, candidates 0-3) for i = 0..3
     * (4..7), and the other lane candidates 4-7; one dword permutation puts
     * the two halves of each state next to each other. */
    const __m256i perm = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i lo = _mm256_permutevar8x32_epi32(
        _mm256_packs_epi16(_mm256_packs_epi32(eq[0], eq[1]), _mm256_packs_epi32(eq[2], eq[3])), perm);
    const __m256i hi = _mm256_permutevar8x32_epi32(
        _mm256_packs_epi16(_mm256_packs_epi32(eq[4], eq[5]), _mm256_packs_epi32(eq[6], eq[7])), perm);
    return (uint64_t)(uint32_t)_mm256_movemask_epi8(lo) | ((uint64_t)(uint32_t)_mm256_movemask_epi8(hi) << 32);
}

/* Even k (bst_k natural, bst_{k-1} transposed): one vector per candidate j
 * over the eight states, compared with row r of bst_k; each equal candidate
 * contributes bit j, and byte i of the word is the mask of state 8r + i, as
 * for odd k. */
static inline uint64_t tcq_row_masks_t_avx2(float xk1, const float *cbt, const float *prev, const float *cur, int r) {
    const __m256 xv = _mm256_set1_ps(xk1);
    const __m256 best = _mm256_load_ps(cur + 8 * r);
    __m256i bit[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        const __m256 d = _mm256_sub_ps(xv, _mm256_load_ps(cbt + 64 * j + 8 * r));
        const __m256 v = _mm256_fmadd_ps(d, d, _mm256_load_ps(prev + 8 * j));
        bit[j] = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(v, best, _CMP_EQ_OQ)), _mm256_set1_epi32(1 << j));
    }
    const __m256i mask =
        _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(bit[0], bit[1]), _mm256_or_si256(bit[2], bit[3])),
                        _mm256_or_si256(_mm256_or_si256(bit[4], bit[5]), _mm256_or_si256(bit[6], bit[7])));
    /* The low byte of each 32-bit lane, lanes 0-3 then 4-7. */
    const __m256i bytes =
        _mm256_shuffle_epi8(mask, _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8,
                                                   12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
    const __m128i packed = _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
    return (uint64_t)_mm_cvtsi128_si64(packed);
}

static void tcq_traceback_equal_avx2(const float *x, const tcq_work *w, const float *cb, int c_last, uint8_t *sym) {
    const float *bst = w->best;
    int c = c_last;
    uint64_t masks = tcq_row_masks_avx2(x[126], cb, bst + 126 * 64, bst + 127 * 64, (c & 63) >> 3);
    for (int k = 127; k > 1; k -= 2) {
        /* Value k (odd), while the masks of value k - 1 are computed. */
        sym[k + 2] = (uint8_t)(c >> 6);
        int m = c & 63;
        const uint64_t masks_t = tcq_row_masks_t_avx2(x[k - 2], w->cbt, bst + (k - 2) * 64, bst + (k - 1) * 64, m & 7);
        c = 8 * m + __builtin_ctzll(masks >> (8 * (m & 7)));
        /* Value k - 1 (even). */
        sym[k + 1] = (uint8_t)(c >> 6);
        m = c & 63;
        masks = tcq_row_masks_avx2(x[k - 3], cb, bst + (k - 3) * 64, bst + (k - 2) * 64, m & 7);
        c = 8 * m + __builtin_ctzll(masks_t >> (8 * (m & 7)));
    }
    /* Value 1. */
    sym[3] = (uint8_t)(c >> 6);
    c = 8 * (c & 63) + __builtin_ctzll(masks >> (8 * (c & 7)));
    sym[2] = (uint8_t)(c >> 6);
    sym[0] = (uint8_t)(c & 7);
    sym[1] = (uint8_t)((c >> 3) & 7);
}

float tcq_search_avx2(const float *x, const float *cb, uint8_t *sym) {
    tcq_work *w = tcq_thread_work();
    tcq_prepare_transposed(w, cb);
    if (!w->cbt_finite || !tcq_no_nan_avx2(x)) {
        return tcq_search_avx2_masks(w, x, cb, sym);
    }
    float *bst = w->best;

    /* The start state is free: every best metric is zero before value 0. */
    memset(bst, 0, 64 * sizeof(float));
    for (int k = 0; k < 126; k += 2) {
        tcq_step_rows_avx2(w->cba, bst + k * 64, bst + (k + 1) * 64, x[k]);
        tcq_step_columns_avx2(w->cbt, bst + (k + 1) * 64, bst + (k + 2) * 64, x[k + 1]);
    }
    tcq_step_rows_avx2(w->cba, bst + 126 * 64, bst + 127 * 64, x[126]);
    {
        /* Last value: keep the final metrics, cost_a[64j + 8a + b] for
         * c = 64a + 8b + j, the layout of the mask search. */
        const __m256 xv = _mm256_set1_ps(x[127]);
        for (int j = 0; j < 8; ++j) {
            const __m256 g = _mm256_load_ps(bst + 127 * 64 + 8 * j);
            for (int a = 0; a < 8; ++a) {
                const __m256 d = _mm256_sub_ps(xv, _mm256_load_ps(w->cbt + 64 * j + 8 * a));
                _mm256_store_ps(w->cost_a + 64 * j + 8 * a, _mm256_fmadd_ps(d, d, g));
            }
        }
    }
    tcq_traceback_equal_avx2(x, w, cb, tcq_final_index_avx2(w->cost_a), sym);
    return tcq_energy(cb, sym);
}
