/*
 * Turbo3 group: one 128-value row in 56 bytes. The row is normalised,
 * Turbo-rotated and each rotated value replaced by one of eight centroids;
 * one half scale per group restores the row's length.
 */
#include "turbo_internal.h"

#include <math.h>
#include <string.h>

const float ORVIK_TURBO_CENTROIDS_3BIT[8] = {
    -0.190685f, -0.117832f, -0.065717f, -0.02146f, 0.02146f, 0.065717f, 0.117832f, 0.190685f,
};

/* Stored decision midpoints; the quantiser compares against these exact values. */
const float ORVIK_TURBO_MID_3BIT[7] = {
    -0.154259f, -0.091775f, -0.043589f, 0.0f, 0.043589f, 0.091775f, 0.154259f,
};

/* The chain of strict comparisons: a value equal to a midpoint takes the
 * upper index, +0 and -0 take 4, a NaN takes 7. */
static unsigned turbo3_index(float u) {
    const float *m = ORVIK_TURBO_MID_3BIT;
    if (u < m[0]) return 0;
    if (u < m[1]) return 1;
    if (u < m[2]) return 2;
    if (u < 0.0f) return 3;
    if (u < m[4]) return 4;
    if (u < m[5]) return 5;
    if (u < m[6]) return 6;
    return 7;
}

void turbo3_pack_group(const uint8_t *idx, uint16_t scale_half, block_turbo3 *dst) {
    for (int k = 0; k < 4; ++k) {
        block_turbo3_sub *sb = &dst->sub[k];
        const uint8_t *ik = idx + 32 * k;
        sb->scale = scale_half;
        memset(sb->qs, 0, sizeof sb->qs);
        memset(sb->signs, 0, sizeof sb->signs);
        for (int j = 0; j < 32; ++j) {
            sb->qs[j / 4] = (uint8_t)(sb->qs[j / 4] | (ik[j] & 3u) << (2 * (j % 4)));
            if (ik[j] & 4u) {
                sb->signs[j / 8] = (uint8_t)(sb->signs[j / 8] | 1u << (j % 8));
            }
        }
    }
}

void turbo3_quantize_portable(const float *src, block_turbo3 *dst) {
    float u[128];
    uint8_t idx[128];
    const float norm = turbo_normalize_rotate_portable(src, u);
    /* The energy chain runs over all 128 values of the group in index order. */
    float acc = 0.0f;
    for (int i = 0; i < 128; ++i) {
        idx[i] = (uint8_t)turbo3_index(u[i]);
        const float c = ORVIK_TURBO_CENTROIDS_3BIT[idx[i]];
        acc = fmaf(c, c, acc);
    }
    turbo3_pack_group(idx, turbo_fp32_to_fp16_inline(turbo_length_scale(norm, acc)), dst);
}

void turbo3_dequantize_portable(const block_turbo3 *src, float *dst) {
    for (int k = 0; k < 4; ++k) {
        const block_turbo3_sub *sb = &src->sub[k];
        const float s = turbo_fp16_to_fp32_inline(sb->scale);
        for (int j = 0; j < 32; ++j) {
            const unsigned lo = (sb->qs[j / 4] >> (2 * (j % 4))) & 3u;
            const unsigned hi = (sb->signs[j / 8] >> (j % 8)) & 1u;
            dst[32 * k + j] = ORVIK_TURBO_CENTROIDS_3BIT[hi * 4u + lo] * s;
        }
    }
}

double turbo_dot_f64_portable(const float *q, const float *v) {
    double acc = 0.0;
    for (int i = 0; i < 128; ++i) {
        acc = acc + (double)q[i] * (double)v[i];
    }
    return acc;
}
