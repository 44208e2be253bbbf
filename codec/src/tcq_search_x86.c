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
 * reads the eight values best[8t + j] (t = 0..7) repeated along the row: a
 * column of the 8 x 8 matrix of best metrics, got by an in-register transpose.
 * Every element keeps its own operation order: one subtraction, one fused
 * multiply-add.
 *
 * Each row of new metrics is folded into the next step's minima as soon as it
 * is computed, so the metrics never pass through memory except after the last
 * value. Instead of the choice j per state, the choice table keeps the
 * comparison masks of the fold (which rows replaced the running minimum); the
 * traceback reads the last replacing row, which is the j the scan keeps. The
 * tables stay per thread like the portable path's.
 *
 * The AVX2 path uses this mask search only when a metric could be NaN. For
 * the usual rows it keeps just the best metrics, alternating two layouts so
 * that no step transposes, and recomputes the choices along the path in the
 * traceback (see tcq_search_avx2 below).
 */
#include "turbo_internal.h"

#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__)

#include <immintrin.h>
#include <math.h>
#include <string.h>

/* Energy of the chosen reconstruction, k = 0..127 in order. */
__attribute__((target("fma")))
static float tcq_energy_fma(const float *cb, const uint8_t *sym) {
    float energy = 0.0f;
    for (int k = 0; k < 128; ++k) {
        const float v = cb[sym[k] + 8 * sym[k + 1] + 64 * sym[k + 2]];
        energy = fmaf(v, v, energy);
    }
    return energy;
}

/* Traceback for the vector paths, whose choice table holds the comparison
 * masks of the fold: row k is seven little-endian 64-bit words, word j - 1
 * with bit m set when the metric of c = 8m + j was strictly below the running
 * minimum of state m. The choice of a state is the last j that replaced the
 * minimum (0 when none did), exactly the j the left-to-right scan keeps.
 * The three bit planes of that j are formed from the words without waiting
 * for the path, so the serial chain through c is only a few shifts long. */
static inline uint64_t tcq_load64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

static void tcq_traceback_masks(const uint8_t *bt, int c_last, uint8_t *sym) {
    int c = c_last;
    for (int k = 127; k > 0; --k) {
        const uint8_t *row = bt + k * 64;
        const uint64_t w1 = tcq_load64(row + 0), w2 = tcq_load64(row + 8);
        const uint64_t w3 = tcq_load64(row + 16), w4 = tcq_load64(row + 24);
        const uint64_t w5 = tcq_load64(row + 32), w6 = tcq_load64(row + 40);
        const uint64_t w7 = tcq_load64(row + 48);
        const uint64_t h4 = w4 | w5 | w6 | w7;
        const uint64_t p2 = h4;
        const uint64_t p1 = w6 | w7 | (~h4 & (w2 | w3));
        const uint64_t p0 = w7 | (~w7 & ~w6 & w5) | (~h4 & w3) | (~h4 & ~w3 & ~w2 & w1);

        sym[k + 2] = (uint8_t)(c >> 6);
        const int m = c & 63;
        const int choice = (int)(((p0 >> m) & 1u) | (((p1 >> m) & 1u) << 1) | (((p2 >> m) & 1u) << 2));
        c = 8 * m + choice;
    }
    sym[2] = (uint8_t)(c >> 6);
    sym[0] = (uint8_t)(c & 7);
    sym[1] = (uint8_t)((c >> 3) & 7);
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

/* Columns of the best metrics, viewed as the 8 x 8 matrix row t = states
 * 8t..8t+7 (b0 holds rows 0 and 1, b1 rows 2 and 3, and so on). With y_r =
 * rows r and r + 4 (128-bit lanes: row r cols 0-3, row r cols 4-7, row r + 4
 * cols 0-3, row r + 4 cols 4-7), a 4 x 4 transpose inside each 128-bit lane
 * gives z_c with lanes: col c rows 0-3, col c + 4 rows 0-3, col c rows 4-7,
 * col c + 4 rows 4-7. Only moves, so every value keeps its bits. */
#define TCQ_AVX512_COLUMNS                                             \
    const __m512 y0 = _mm512_shuffle_f32x4(b0, b2, 0x44);              \
    const __m512 y1 = _mm512_shuffle_f32x4(b0, b2, 0xEE);              \
    const __m512 y2 = _mm512_shuffle_f32x4(b1, b3, 0x44);              \
    const __m512 y3 = _mm512_shuffle_f32x4(b1, b3, 0xEE);              \
    const __m512 u0 = _mm512_unpacklo_ps(y0, y1);                      \
    const __m512 u1 = _mm512_unpackhi_ps(y0, y1);                      \
    const __m512 u2 = _mm512_unpacklo_ps(y2, y3);                      \
    const __m512 u3 = _mm512_unpackhi_ps(y2, y3);                      \
    const __m512 z0 = _mm512_shuffle_ps(u0, u2, 0x44);                 \
    const __m512 z1 = _mm512_shuffle_ps(u0, u2, 0xEE);                 \
    const __m512 z2 = _mm512_shuffle_ps(u1, u3, 0x44);                 \
    const __m512 z3 = _mm512_shuffle_ps(u1, u3, 0xEE)

/* One row j of the metrics after value k: v_q = fma(d, d, g) with
 * d = x - cb[8 (16q + l) + j] and g the best metric of state 8 (l mod 8) + j,
 * that is column j repeated in both halves (lanes 0, 2 of z_j for j < 4,
 * lanes 1, 3 of z_{j-4} otherwise). */
#define TCQ_AVX512_ROW(j)                                                                   \
    const __m512 g##j = _mm512_shuffle_f32x4(col##j##_src, col##j##_src,                    \
                                             (j) < 4 ? 0x88 : 0xDD);                        \
    const __m512 d0_##j = _mm512_sub_ps(xv, _mm512_load_ps(cbt + 64 * (j) + 0));          \
    const __m512 d1_##j = _mm512_sub_ps(xv, _mm512_load_ps(cbt + 64 * (j) + 16));         \
    const __m512 d2_##j = _mm512_sub_ps(xv, _mm512_load_ps(cbt + 64 * (j) + 32));         \
    const __m512 d3_##j = _mm512_sub_ps(xv, _mm512_load_ps(cbt + 64 * (j) + 48));         \
    const __m512 v0_##j = _mm512_fmadd_ps(d0_##j, d0_##j, g##j);                          \
    const __m512 v1_##j = _mm512_fmadd_ps(d1_##j, d1_##j, g##j);                          \
    const __m512 v2_##j = _mm512_fmadd_ps(d2_##j, d2_##j, g##j);                          \
    const __m512 v3_##j = _mm512_fmadd_ps(d3_##j, d3_##j, g##j)

#define col0_src z0
#define col1_src z1
#define col2_src z2
#define col3_src z3
#define col4_src z0
#define col5_src z1
#define col6_src z2
#define col7_src z3

/* Fold row j (j >= 1) into the running minima: record where it is strictly
 * smaller, then min_ps(v, n) = (v < n) ? v : n replaces exactly then (never
 * for a NaN on either side). */
#define TCQ_AVX512_FOLD(j)                                                          \
    masks[4 * ((j) - 1) + 0] = _mm512_cmp_ps_mask(v0_##j, n0, _CMP_LT_OQ);          \
    masks[4 * ((j) - 1) + 1] = _mm512_cmp_ps_mask(v1_##j, n1, _CMP_LT_OQ);          \
    masks[4 * ((j) - 1) + 2] = _mm512_cmp_ps_mask(v2_##j, n2, _CMP_LT_OQ);          \
    masks[4 * ((j) - 1) + 3] = _mm512_cmp_ps_mask(v3_##j, n3, _CMP_LT_OQ);          \
    n0 = _mm512_min_ps(v0_##j, n0);                                                 \
    n1 = _mm512_min_ps(v1_##j, n1);                                                 \
    n2 = _mm512_min_ps(v2_##j, n2);                                                 \
    n3 = _mm512_min_ps(v3_##j, n3)

#define TCQ_AVX512_STORE(j)                                  \
    _mm512_store_ps(w->cost_a + 64 * (j) + 0, v0_##j);       \
    _mm512_store_ps(w->cost_a + 64 * (j) + 16, v1_##j);      \
    _mm512_store_ps(w->cost_a + 64 * (j) + 32, v2_##j);      \
    _mm512_store_ps(w->cost_a + 64 * (j) + 48, v3_##j)

__attribute__((target("avx512f,fma")))
float tcq_search_avx512(const float *x, const float *cb, uint8_t *sym) {
    tcq_work *w = tcq_thread_work();
    tcq_prepare_transposed(w, cb);
    const float *cbt = w->cbt;

    /* The start state is free: all metrics are zero before value 0, so every
     * state's best metric is zero and no row ever replaces row 0. */
    __m512 b0 = _mm512_setzero_ps();
    __m512 b1 = b0, b2 = b0, b3 = b0;
    memset(w->bt, 0, 64);

    /* Step k computes the metrics after value k row by row (j ascending) and
     * folds each row straight into the best-predecessor scan of step k + 1,
     * so the metrics of steps 1..127 never go through memory. */
    for (int k = 0; k < 127; ++k) {
        const __m512 xv = _mm512_set1_ps(x[k]);
        __mmask16 *masks = (__mmask16 *)(void *)(w->bt + (k + 1) * 64);
        TCQ_AVX512_COLUMNS;
        TCQ_AVX512_ROW(0);
        __m512 n0 = v0_0, n1 = v1_0, n2 = v2_0, n3 = v3_0;
        TCQ_AVX512_ROW(1);
        TCQ_AVX512_FOLD(1);
        TCQ_AVX512_ROW(2);
        TCQ_AVX512_FOLD(2);
        TCQ_AVX512_ROW(3);
        TCQ_AVX512_FOLD(3);
        TCQ_AVX512_ROW(4);
        TCQ_AVX512_FOLD(4);
        TCQ_AVX512_ROW(5);
        TCQ_AVX512_FOLD(5);
        TCQ_AVX512_ROW(6);
        TCQ_AVX512_FOLD(6);
        TCQ_AVX512_ROW(7);
        TCQ_AVX512_FOLD(7);
        b0 = n0;
        b1 = n1;
        b2 = n2;
        b3 = n3;
    }
    {
        /* Last value: keep the final metrics for the closing choice. */
        const __m512 xv = _mm512_set1_ps(x[127]);
        TCQ_AVX512_COLUMNS;
        TCQ_AVX512_ROW(0);
        TCQ_AVX512_STORE(0);
        TCQ_AVX512_ROW(1);
        TCQ_AVX512_STORE(1);
        TCQ_AVX512_ROW(2);
        TCQ_AVX512_STORE(2);
        TCQ_AVX512_ROW(3);
        TCQ_AVX512_STORE(3);
        TCQ_AVX512_ROW(4);
        TCQ_AVX512_STORE(4);
        TCQ_AVX512_ROW(5);
        TCQ_AVX512_STORE(5);
        TCQ_AVX512_ROW(6);
        TCQ_AVX512_STORE(6);
        TCQ_AVX512_ROW(7);
        TCQ_AVX512_STORE(7);
    }
    tcq_traceback_masks(w->bt, tcq_final_index_avx512(w->cost_a), sym);
    return tcq_energy_fma(cb, sym);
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

/* col[j] = best[8t + j] for t = 0..7: the 8 x 8 transpose of the best metrics
 * (row t = states 8t..8t+7), so that lane l of row j reads state 8l + j. */
__attribute__((target("avx2,fma")))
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
__attribute__((target("avx2,fma")))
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
    return tcq_energy_fma(cb, sym);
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
__attribute__((target("avx2,fma")))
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
#define TCQ_AVX2_MIN8(v)                                                                    \
    _mm256_min_ps(_mm256_min_ps(_mm256_min_ps((v)[0], (v)[1]), _mm256_min_ps((v)[2], (v)[3])), \
                  _mm256_min_ps(_mm256_min_ps((v)[4], (v)[5]), _mm256_min_ps((v)[6], (v)[7])))

__attribute__((target("avx2,fma")))
static inline __attribute__((always_inline)) void tcq_step_rows_avx2(const float *cba, const float *in, float *out, float xk) {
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

__attribute__((target("avx2,fma")))
static inline __attribute__((always_inline)) void tcq_step_columns_avx2(const float *cbt, const float *in, float *out, float xk) {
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
__attribute__((target("avx2,fma")))
static inline uint64_t tcq_row_masks_avx2(float xk1, const float *cb, const float *prev, const float *cur,
                                          int r) {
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
__attribute__((target("avx2,fma")))
static inline uint64_t tcq_row_masks_t_avx2(float xk1, const float *cbt, const float *prev, const float *cur,
                                            int r) {
    const __m256 xv = _mm256_set1_ps(xk1);
    const __m256 best = _mm256_load_ps(cur + 8 * r);
    __m256i bit[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        const __m256 d = _mm256_sub_ps(xv, _mm256_load_ps(cbt + 64 * j + 8 * r));
        const __m256 v = _mm256_fmadd_ps(d, d, _mm256_load_ps(prev + 8 * j));
        bit[j] = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(v, best, _CMP_EQ_OQ)),
                                  _mm256_set1_epi32(1 << j));
    }
    const __m256i mask = _mm256_or_si256(
        _mm256_or_si256(_mm256_or_si256(bit[0], bit[1]), _mm256_or_si256(bit[2], bit[3])),
        _mm256_or_si256(_mm256_or_si256(bit[4], bit[5]), _mm256_or_si256(bit[6], bit[7])));
    /* The low byte of each 32-bit lane, lanes 0-3 then 4-7. */
    const __m256i bytes = _mm256_shuffle_epi8(
        mask, _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1, -1,
                               -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
    const __m128i packed = _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
    return (uint64_t)_mm_cvtsi128_si64(packed);
}

__attribute__((target("avx2,fma")))
static void tcq_traceback_equal_avx2(const float *x, const tcq_work *w, const float *cb, int c_last,
                                     uint8_t *sym) {
    const float *bst = w->best;
    int c = c_last;
    uint64_t masks = tcq_row_masks_avx2(x[126], cb, bst + 126 * 64, bst + 127 * 64, (c & 63) >> 3);
    for (int k = 127; k > 1; k -= 2) {
        /* Value k (odd), while the masks of value k - 1 are computed. */
        sym[k + 2] = (uint8_t)(c >> 6);
        int m = c & 63;
        const uint64_t masks_t = tcq_row_masks_t_avx2(x[k - 2], w->cbt, bst + (k - 2) * 64,
                                                      bst + (k - 1) * 64, m & 7);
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

__attribute__((target("avx2,fma")))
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
    return tcq_energy_fma(cb, sym);
}

#endif
