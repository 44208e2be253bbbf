/*
 * Single-token decode attention over a compressed cache: QJL key sketches
 * scored straight from their sign bits, a two-pass softmax per query head, and
 * value rows (TBQ3 or PolarQuant) decoded only where their weight is non-zero.
 *
 * Working storage is one heap block of 2 * n_tokens floats per call (the
 * current head's scores and weights, reused for every head), so memory does
 * not grow with the number of heads and nothing is allocated per head.
 */
#include "qjl_internal.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Folds weight p times value row `row` into out_row[0..127]. */
typedef void (*fused_value_fn)(const void *values, size_t row, float p, float *out_row,
                               int use_qjl);

/* Bodies shared by the portable and the AVX2 + FMA builds: the fmaf steps run
 * across independent output elements, so vectorising them keeps every bit. */
static inline __attribute__((always_inline)) void tbq3_accumulate_body(const void *values,
                                                                       size_t row, float p,
                                                                       float *restrict out_row) {
    const block_tbq3 *blocks = (const block_tbq3 *)values + row * 4u;
    float v[32];
    for (int b = 0; b < 4; b++) {
        orvik_tbq3_decode_block_uncond(&blocks[b], v);
        float *restrict o = out_row + 32 * b;
        for (int i = 0; i < 32; i++) {
            o[i] = fmaf(v[i], p, o[i]);
        }
    }
}

static inline __attribute__((always_inline)) void polar_accumulate_body(const void *values,
                                                                        size_t row, float p,
                                                                        float *restrict out_row,
                                                                        int use_qjl) {
    const block_q4_polar *block = (const block_q4_polar *)values + row;
    float v[ORVIK_HEAD_DIM];
    orvik_polar_dequantize_row(block, v, ORVIK_HEAD_DIM, use_qjl);
    for (int d = 0; d < ORVIK_HEAD_DIM; d++) {
        out_row[d] = fmaf(v[d], p, out_row[d]);
    }
}

static void tbq3_accumulate(const void *values, size_t row, float p, float *out_row,
                            int use_qjl) {
    (void)use_qjl;
    tbq3_accumulate_body(values, row, p, out_row);
}

static void polar_accumulate(const void *values, size_t row, float p, float *out_row,
                             int use_qjl) {
    polar_accumulate_body(values, row, p, out_row, use_qjl);
}

#if QJL_HAVE_X86_FMA
__attribute__((target("avx2,fma"))) static void tbq3_accumulate_avx2(const void *values,
                                                                     size_t row, float p,
                                                                     float *out_row,
                                                                     int use_qjl) {
    (void)use_qjl;
    tbq3_accumulate_body(values, row, p, out_row);
}

__attribute__((target("avx2,fma"))) static void polar_accumulate_avx2(const void *values,
                                                                      size_t row, float p,
                                                                      float *out_row,
                                                                      int use_qjl) {
    polar_accumulate_body(values, row, p, out_row, use_qjl);
}
#endif

static void fused_attn(const float *q_sketch, const block_qjl1_256 *keys, const void *values,
                       int32_t n_heads, int32_t n_kv_heads, int32_t n_tokens, int use_qjl,
                       float *out, float scale, fused_value_fn accumulate) {
    /* Every count is checked before the scratch block is allocated: a call
     * that computes nothing must not ask for 2 * n_tokens floats first. */
    if (n_heads < 1 || n_kv_heads < 1 || n_tokens < 1) {
        return;
    }
    /* n_kv_heads > n_heads gives g = 0 and fails this test too, so g >= 1 and
     * h / g never divides by zero. g * n_kv_heads <= n_heads: no overflow. */
    const int32_t g = n_heads / n_kv_heads;
    if (g * n_kv_heads != n_heads) {
        return;
    }

    const size_t nt = (size_t)n_tokens;
    if (nt > SIZE_MAX / (2 * sizeof(float))) {
        return; /* the scratch size would wrap (32-bit hosts) */
    }
    float *scores = (float *)malloc(2 * nt * sizeof(float));
    if (scores == NULL) {
        return; /* out untouched */
    }
    float *weights = scores + nt;

    for (int32_t h = 0; h < n_heads; h++) {
        const size_t base = (size_t)(h / g) * nt; /* first row of the key/value head */
        const float *sketch = q_sketch + (size_t)h * ORVIK_QJL_PROJ_DIM;
        float *out_row = out + (size_t)h * ORVIK_HEAD_DIM;

        for (size_t t = 0; t < nt; t++) {
            const block_qjl1_256 *b = &keys[base + t];
            const float sum = qjl_signed_sum(b->signs, sketch);
            scores[t] = scale * ((orvik_bf16_to_fp32(b->norm) * ORVIK_QJL_SCORE_FACTOR) * sum);
        }

        /* Strict > : a NaN never becomes the maximum. */
        float m = -INFINITY;
        for (size_t t = 0; t < nt; t++) {
            if (scores[t] > m) {
                m = scores[t];
            }
        }

        if (isinf(m)) {
            /* All scores NaN or -inf, or some +inf: no meaningful softmax. */
            for (size_t t = 0; t < nt; t++) {
                weights[t] = 0.0f;
            }
        } else {
            double sum = 0.0;
            for (size_t t = 0; t < nt; t++) {
                const float e = expf(scores[t] - m);
                weights[t] = e;
                sum += (double)e;
            }
            /* A NaN score makes the sum NaN, so inv = 0: finite tokens get 0,
             * the NaN token keeps NaN and turns the row NaN. */
            const float inv = sum > 0.0 ? (float)(1.0 / sum) : 0.0f;
            for (size_t t = 0; t < nt; t++) {
                weights[t] = weights[t] * inv;
            }
        }

        for (int d = 0; d < ORVIK_HEAD_DIM; d++) {
            out_row[d] = 0.0f;
        }
        for (size_t t = 0; t < nt; t++) {
            const float p = weights[t];
            if (p == 0.0f) {
                continue; /* value row never read */
            }
            accumulate(values, base + t, p, out_row, use_qjl);
        }
    }

    free(scores);
}

void orvik_fused_attn_qjl_tbq3(const float *q_sketch, const block_qjl1_256 *keys,
                               const block_tbq3 *values, int32_t n_heads, int32_t n_kv_heads,
                               int32_t n_tokens, float *out, float scale) {
    fused_value_fn fn = tbq3_accumulate;
#if QJL_HAVE_X86_FMA
    if (qjl_cpu_has_avx2_fma()) {
        fn = tbq3_accumulate_avx2;
    }
#endif
    fused_attn(q_sketch, keys, values, n_heads, n_kv_heads, n_tokens, 0, out, scale, fn);
}

void orvik_fused_attn_qjl_polar(const float *q_sketch, const block_qjl1_256 *keys,
                                const block_q4_polar *values, int32_t n_heads,
                                int32_t n_kv_heads, int32_t n_tokens, int use_qjl, float *out,
                                float scale) {
    fused_value_fn fn = polar_accumulate;
#if QJL_HAVE_X86_FMA
    if (qjl_cpu_has_avx2_fma()) {
        fn = polar_accumulate_avx2;
    }
#endif
    fused_attn(q_sketch, keys, values, n_heads, n_kv_heads, n_tokens, use_qjl, out, scale, fn);
}
