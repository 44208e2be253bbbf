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

/* The kernels of one call, read once: each value row with a non-zero weight
 * is decoded into v[0..127] by `decode`, then folded into its head's output
 * as fmaf(v[i], p, out[i]) by the level's weighted_add. */
struct fused_values {
    const void *rows;
    void (*decode)(const struct fused_values *fv, size_t row, float *v);
    const struct turbo_kernel_table *turbo;
    const struct qjl_kernel_table *qjl;
    const float *signs; /* Polar residual signs, NULL without the residual bit */
};

static void decode_tbq3(const struct fused_values *fv, size_t row, float *v) {
    const block_tbq3 *blocks = (const block_tbq3 *)fv->rows + row * 4u;
    for (int b = 0; b < 4; b++) {
        fv->turbo->tbq3_decode(&blocks[b], v + 32 * b);
    }
}

static void decode_polar(const struct fused_values *fv, size_t row, float *v) {
    fv->qjl->polar_dequantize((const block_q4_polar *)fv->rows + row, fv->signs, v);
}

static void fused_attn(const float *q_sketch, const block_qjl1_256 *keys, const struct fused_values *fv,
                       int32_t n_heads, int32_t n_kv_heads, int32_t n_tokens, float *out, float scale) {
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
            float v[ORVIK_HEAD_DIM];
            fv->decode(fv, base + t, v);
            fv->qjl->weighted_add(v, p, out_row);
        }
    }

    free(scores);
}

void orvik_fused_attn_qjl_tbq3(const float *q_sketch, const block_qjl1_256 *keys, const block_tbq3 *values,
                               int32_t n_heads, int32_t n_kv_heads, int32_t n_tokens, float *out, float scale) {
    const struct fused_values fv = {values, decode_tbq3, turbo_kernels(), qjl_kernels(), NULL};
    fused_attn(q_sketch, keys, &fv, n_heads, n_kv_heads, n_tokens, out, scale);
}

void orvik_fused_attn_qjl_polar(const float *q_sketch, const block_qjl1_256 *keys, const block_q4_polar *values,
                                int32_t n_heads, int32_t n_kv_heads, int32_t n_tokens, int use_qjl, float *out,
                                float scale) {
    float signs[ORVIK_HEAD_DIM];
    if (use_qjl) {
        orvik_polar_qjl_signs(signs);
    }
    const struct fused_values fv = {values, decode_polar, turbo_kernels(), qjl_kernels(), use_qjl ? signs : NULL};
    fused_attn(q_sketch, keys, &fv, n_heads, n_kv_heads, n_tokens, out, scale);
}
