/*
 * The AVX-512 trellis search of the Turbo3-TCQ quantiser (the build compiles
 * this file for the AVX-512 level): exactly the symbols and energy of the
 * portable search.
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
 * traceback (tcq_traceback_masks) reads the last replacing row, which is the
 * j the scan keeps. The tables stay per thread like the portable path's.
 */
#include "turbo_internal.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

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
            const __mmask16 eq = _mm512_cmp_ps_mask(_mm512_load_ps(pt + j * 64 + 16 * q), lowv, _CMP_EQ_OQ);
            /* c = 8 (16q + lane) + j */
            const __m512i c = _mm512_add_epi32(_mm512_slli_epi32(lane, 3), _mm512_set1_epi32(128 * q + j));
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
#define TCQ_AVX512_COLUMNS                                                                                             \
  const __m512 y0 = _mm512_shuffle_f32x4(b0, b2, 0x44);                                                                \
  const __m512 y1 = _mm512_shuffle_f32x4(b0, b2, 0xEE);                                                                \
  const __m512 y2 = _mm512_shuffle_f32x4(b1, b3, 0x44);                                                                \
  const __m512 y3 = _mm512_shuffle_f32x4(b1, b3, 0xEE);                                                                \
  const __m512 u0 = _mm512_unpacklo_ps(y0, y1);                                                                        \
  const __m512 u1 = _mm512_unpackhi_ps(y0, y1);                                                                        \
  const __m512 u2 = _mm512_unpacklo_ps(y2, y3);                                                                        \
  const __m512 u3 = _mm512_unpackhi_ps(y2, y3);                                                                        \
  const __m512 z0 = _mm512_shuffle_ps(u0, u2, 0x44);                                                                   \
  const __m512 z1 = _mm512_shuffle_ps(u0, u2, 0xEE);                                                                   \
  const __m512 z2 = _mm512_shuffle_ps(u1, u3, 0x44);                                                                   \
  const __m512 z3 = _mm512_shuffle_ps(u1, u3, 0xEE)

/* One row j of the metrics after value k: v_q = fma(d, d, g) with
 * d = x - cb[8 (16q + l) + j] and g the best metric of state 8 (l mod 8) + j,
 * that is column j repeated in both halves (lanes 0, 2 of z_j for j < 4,
 * lanes 1, 3 of z_{j-4} otherwise). */
#define TCQ_AVX512_ROW(j)                                                                                              \
  const __m512 g##j = _mm512_shuffle_f32x4(col##j##_src, col##j##_src, (j) < 4 ? 0x88 : 0xDD);                         \
  const __m512 d0_##j = _mm512_sub_ps(xv, _mm512_load_ps(cbt + 64 * (j) + 0));                                         \
  const __m512 d1_##j = _mm512_sub_ps(xv, _mm512_load_ps(cbt + 64 * (j) + 16));                                        \
  const __m512 d2_##j = _mm512_sub_ps(xv, _mm512_load_ps(cbt + 64 * (j) + 32));                                        \
  const __m512 d3_##j = _mm512_sub_ps(xv, _mm512_load_ps(cbt + 64 * (j) + 48));                                        \
  const __m512 v0_##j = _mm512_fmadd_ps(d0_##j, d0_##j, g##j);                                                         \
  const __m512 v1_##j = _mm512_fmadd_ps(d1_##j, d1_##j, g##j);                                                         \
  const __m512 v2_##j = _mm512_fmadd_ps(d2_##j, d2_##j, g##j);                                                         \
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
#define TCQ_AVX512_FOLD(j)                                                                                             \
  masks[4 * ((j)-1) + 0] = _mm512_cmp_ps_mask(v0_##j, n0, _CMP_LT_OQ);                                                 \
  masks[4 * ((j)-1) + 1] = _mm512_cmp_ps_mask(v1_##j, n1, _CMP_LT_OQ);                                                 \
  masks[4 * ((j)-1) + 2] = _mm512_cmp_ps_mask(v2_##j, n2, _CMP_LT_OQ);                                                 \
  masks[4 * ((j)-1) + 3] = _mm512_cmp_ps_mask(v3_##j, n3, _CMP_LT_OQ);                                                 \
  n0 = _mm512_min_ps(v0_##j, n0);                                                                                      \
  n1 = _mm512_min_ps(v1_##j, n1);                                                                                      \
  n2 = _mm512_min_ps(v2_##j, n2);                                                                                      \
  n3 = _mm512_min_ps(v3_##j, n3)

#define TCQ_AVX512_STORE(j)                                                                                            \
  _mm512_store_ps(w->cost_a + 64 * (j) + 0, v0_##j);                                                                   \
  _mm512_store_ps(w->cost_a + 64 * (j) + 16, v1_##j);                                                                  \
  _mm512_store_ps(w->cost_a + 64 * (j) + 32, v2_##j);                                                                  \
  _mm512_store_ps(w->cost_a + 64 * (j) + 48, v3_##j)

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
    return tcq_energy(cb, sym);
}
