/*
 * Turbo4 block: one 128-value row in 72 bytes as four independent sub-blocks
 * of 32 values. Each sub-block is fork-signed, Hadamard-transformed, divided
 * by its root mean square and coded with sixteen centroids (4-bit indices).
 */
#include "turbo_internal.h"

#include <math.h>
#include <string.h>

const float ORVIK_TURBO_CENTROIDS_4BIT[16] = {
    -2.7321365f, -2.0685055f, -1.6175243f, -1.2557391f, -0.9419147f, -0.6564307f, -0.3878412f, -0.1283243f,
    0.1283243f,  0.3878412f,  0.6564307f,  0.9419147f,  1.2557391f,  1.6175243f,  2.0685055f,  2.7321365f,
};

/* Stored decision thresholds; 6 and 8 differ in the last bit from the float
 * average of their neighbours, so these exact values are compared against. */
const float ORVIK_TURBO_MID_4BIT[15] = {
    -2.400321f, -1.843015f, -1.4366317f, -1.0988269f, -0.7991727f, -0.522136f, -0.2580828f, 0.0f,
    0.2580828f, 0.522136f,  0.7991727f,  1.0988269f,  1.4366317f,  1.843015f,  2.400321f,
};

/* Chain of strict comparisons: ties take the upper index, +-0 takes 8, NaN 15. */
static unsigned turbo4_index(float y) {
    unsigned t = 0;
    while (t < 15u && !(y < ORVIK_TURBO_MID_4BIT[t])) {
        ++t;
    }
    return t;
}

/* Fork signs, 32-point transform and the fused sum of squares: the forward
 * half shared by the Turbo4 and TBQ quantisers. Writes v[0..31], returns ms. */
float tbq_forward32(const float *x, float *v) {
    for (int j = 0; j < 32; ++j) {
        v[j] = x[j] * (float)ORVIK_TBQ_SIGNS_32_FORK[j];
    }
    tbq_hadamard32(v);
    float acc = 0.0f;
    for (int j = 0; j < 32; ++j) {
        acc = fmaf(v[j], v[j], acc);
    }
    return acc * 0.03125f;
}

void turbo4_quantize_portable(const float *src, block_turbo4 *dst) {
    for (int k = 0; k < 4; ++k) {
        block_turbo4_sub *sb = &dst->sub[k];
        float v[32];
        const float ms = tbq_forward32(src + 32 * k, v);
        const float rms = sqrtf(ms);
        sb->scale = turbo_fp32_to_fp16_inline(rms);
        memset(sb->qs, 0, sizeof sb->qs);
        if (ms == 0.0f) {
            continue;
        }
        const float inv = 1.0f / rms;
        for (int j = 0; j < 32; ++j) {
            const unsigned t = turbo4_index(inv * v[j]);
            if (j < 16) {
                sb->qs[j] = (uint8_t)(sb->qs[j] | t);
            } else {
                sb->qs[j - 16] = (uint8_t)(sb->qs[j - 16] | t << 4);
            }
        }
    }
}

void turbo4_dequantize_portable(const block_turbo4 *src, float *dst) {
    for (int k = 0; k < 4; ++k) {
        const block_turbo4_sub *sb = &src->sub[k];
        const float s = turbo_fp16_to_fp32_inline(sb->scale);
        for (int j = 0; j < 16; ++j) {
            dst[32 * k + j] = ORVIK_TURBO_CENTROIDS_4BIT[sb->qs[j] & 15u] * s;
            dst[32 * k + j + 16] = ORVIK_TURBO_CENTROIDS_4BIT[sb->qs[j] >> 4] * s;
        }
    }
}
