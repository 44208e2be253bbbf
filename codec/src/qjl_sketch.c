/*
 * QJL one-bit key sketches: bfloat16 conversion, the Gaussian projection made
 * from a seed, key and query sketches, scoring and expansion.
 *
 * Every sum runs in a fixed order (ascending index, from +0) and fused
 * multiply-adds appear exactly where fmaf is called; the unit is built with
 * -ffp-contract=off, so the compiler adds none of its own.
 */
#include "qjl_internal.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

#define QJL_D ORVIK_HEAD_DIM
#define QJL_M ORVIK_QJL_PROJ_DIM

/* Round to nearest even on the bit pattern. A NaN is kept a NaN (sign kept,
 * made quiet): the plain rounding step would carry a NaN's payload into the
 * exponent and turn it into infinity (0x7F800001 -> 0x7F80) or wrap it to a
 * zero (0x7FFFFFFF -> 0x8000), silently hiding a broken key. Every other
 * input, including the usual quiet NaNs 0x7FC00000 / 0xFFC00000, gets the
 * plain rounding result. */
uint16_t orvik_fp32_to_bf16(float f) {
    uint32_t w;
    memcpy(&w, &f, sizeof w);
    if ((w & 0x7FFFFFFFu) > 0x7F800000u) {
        return (uint16_t)((w >> 16) | 0x0040u);
    }
    w = w + 0x7FFFu + ((w >> 16) & 1u);
    return (uint16_t)(w >> 16);
}

float orvik_bf16_to_fp32(uint16_t h) {
    uint32_t w = (uint32_t)h << 16;
    float f;
    memcpy(&f, &w, sizeof f);
    return f;
}

/* One SplitMix64 step. */
static uint64_t splitmix64_next(uint64_t *state) {
    *state += 0x9E3779B97F4A7C15ull;
    uint64_t z = *state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/* Bits 11..34 of a draw as a 24-bit fraction, mapped to [-1, 1); both steps exact. */
static float draw_symmetric(uint64_t *state) {
    uint64_t r = splitmix64_next(state);
    float u = (float)((r >> 11) & 0xFFFFFFull) * 0x1p-24f;
    return 2.0f * u - 1.0f;
}

void orvik_qjl_make_projection(float *proj, uint64_t seed) {
    uint64_t state = seed != 0 ? seed : 66u;
    size_t i = 0;
    while (i < (size_t)ORVIK_QJL_PROJECTION_FLOATS) {
        /* Marsaglia polar method; a rejected pair consumes both draws. */
        float a = draw_symmetric(&state);
        float b = draw_symmetric(&state);
        float bb = b * b;
        float s = fmaf(a, a, bb);
        if (s >= 1.0f || s == 0.0f) {
            continue;
        }
        float f = sqrtf((logf(s) * -2.0f) / s);
        proj[i] = a * f;
        proj[i + 1] = b * f;
        i += 2;
    }
}

void orvik_qjl_quantize_row(const float *key, const float *proj, block_qjl1_256 *out) {
    float p[QJL_M];
    qjl_kernels()->project(key, proj, p);

    uint8_t signs[32];
    memset(signs, 0, sizeof signs);
    for (int j = 0; j < QJL_M; j++) {
        /* Zero, negative and NaN projections all leave the bit clear. */
        if (p[j] > 0.0f) {
            signs[j >> 3] |= (uint8_t)(1u << (j & 7));
        }
    }

    double sq = 0.0;
    for (int d = 0; d < QJL_D; d++) {
        const double k = (double)key[d];
        sq += k * k;
    }
    const uint16_t norm = orvik_fp32_to_bf16((float)sqrt(sq));

    memcpy(out->signs, signs, sizeof signs);
    out->norm = norm;
}

void orvik_qjl_sketch_query(const float *q, const float *proj, float *out) {
    float p[QJL_M];
    qjl_kernels()->project(q, proj, p);
    memcpy(out, p, sizeof p);
}

float qjl_signed_sum(const uint8_t *signs, const float *sketch) {
    float sum = 0.0f;
    for (int j = 0; j < QJL_M; j++) {
        /* +x or -x without a branch: a clear bit flips the sign bit, which is
         * exactly what negation does (random sign bits would defeat a branch
         * predictor). */
        uint32_t w;
        memcpy(&w, &sketch[j], sizeof w);
        w ^= (uint32_t)(~(signs[j >> 3] >> (j & 7)) & 1u) << 31;
        float term;
        memcpy(&term, &w, sizeof term);
        sum += term;
    }
    return sum;
}

static float qjl_score(const block_qjl1_256 *b, const float *sketch) {
    const float sum = qjl_signed_sum(b->signs, sketch);
    return (orvik_bf16_to_fp32(b->norm) * ORVIK_QJL_SCORE_FACTOR) * sum;
}

void orvik_qjl_score_qk(const float *q_sketch, const block_qjl1_256 *keys, int32_t n_heads, int32_t n_kv_heads,
                        int32_t n_tokens, float *scores) {
    /* A broken head ratio would divide by zero (n_kv_heads > n_heads gives a
     * group of 0) or read past the key array, so it is rejected before any
     * write, like the counts below. */
    if (n_heads < 1 || n_tokens < 1 || n_kv_heads < 1 || n_heads % n_kv_heads != 0) {
        return;
    }
    const int32_t g = n_heads / n_kv_heads;
    for (int32_t h = 0; h < n_heads; h++) {
        const int64_t kv = h / g;
        const float *sketch = q_sketch + (size_t)h * QJL_M;
        const block_qjl1_256 *head_keys = keys + (size_t)kv * (size_t)n_tokens;
        float *head_scores = scores + (size_t)h * (size_t)n_tokens;
        for (int32_t t = 0; t < n_tokens; t++) {
            head_scores[t] = qjl_score(&head_keys[t], sketch);
        }
    }
}

void orvik_qjl_mul_mv(const block_qjl1_256 *keys, const float *q_sketch, int32_t n_rows, float *out) {
    for (int32_t r = 0; r < n_rows; r++) {
        out[r] = qjl_score(&keys[r], q_sketch);
    }
}

void orvik_qjl_dequantize_row(const block_qjl1_256 *block, const float *proj, float *out) {
    const float a = orvik_bf16_to_fp32(block->norm) * ORVIK_QJL_SCORE_FACTOR;
    for (int d = 0; d < QJL_D; d++) {
        out[d] = a * qjl_signed_sum(block->signs, proj + (size_t)d * QJL_M);
    }
}
