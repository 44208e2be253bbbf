/*
 * TBQ3 and TBQ4 blocks: 32 values each, fork-signed and Hadamard-transformed,
 * divided by their root mean square and coded with the nearest codebook entry
 * (ties to the lower index). The decoders undo the transform and return values
 * in the input domain.
 */
#include "turbo_internal.h"

#include <math.h>
#include <string.h>

const float ORVIK_TBQ3_CODEBOOK[8] = {
    -2.1519456f, -1.3439093f, -0.7560053f, -0.2450942f, 0.2450942f, 0.7560053f, 1.3439093f, 2.1519456f,
};

/* Same contents as ORVIK_TURBO_CENTROIDS_4BIT, a separate table. */
const float ORVIK_TBQ4_CODEBOOK[16] = {
    -2.7321365f, -2.0685055f, -1.6175243f, -1.2557391f, -0.9419147f, -0.6564307f, -0.3878412f, -0.1283243f,
    0.1283243f,  0.3878412f,  0.6564307f,  0.9419147f,  1.2557391f,  1.6175243f,  2.0685055f,  2.7321365f,
};

/* Nearest entry of the ascending codebook b[0..last]; an exact tie goes to the
 * lower index, a NaN ends at index last. */
static unsigned tbq_nearest(float y, const float *b, unsigned last) {
    if (y <= b[0]) return 0;
    if (y >= b[last]) return last;
    unsigned lo = 0, hi = last;
    while (hi - lo > 1u) {
        const unsigned mid = (lo + hi) / 2u;
        if (y < b[mid]) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return (y - b[lo]) <= (b[hi] - y) ? lo : hi;
}

/* Steps shared by both widths: forward transform, rms scale, indices (all 0
 * when the mean square is 0). Returns the scale's half bit pattern. */
static uint16_t tbq_quantize_indices(const float *src, const float *b, unsigned last, uint8_t *idx) {
    float v[32];
    const float ms = tbq_forward32(src, v);
    const float rms = sqrtf(ms);
    if (ms == 0.0f) {
        memset(idx, 0, 32);
    } else {
        const float inv = 1.0f / rms;
        for (int j = 0; j < 32; ++j) {
            idx[j] = (uint8_t)tbq_nearest(inv * v[j], b, last);
        }
    }
    return turbo_fp32_to_fp16_inline(rms);
}

void tbq3_pack(const uint8_t *idx, uint16_t scale_half, block_tbq3 *dst) {
    dst->scale = scale_half;
    memset(dst->qs, 0, sizeof dst->qs);
    for (unsigned j = 0; j < 32; ++j) {
        const unsigned bit = 3u * j, byte = bit / 8u, sh = bit % 8u;
        dst->qs[byte] = (uint8_t)(dst->qs[byte] | idx[j] << sh);
        if (sh >= 6u) {
            dst->qs[byte + 1u] = (uint8_t)(dst->qs[byte + 1u] | idx[j] >> (8u - sh));
        }
    }
}

void tbq3_quantize_portable(const float *src, block_tbq3 *dst) {
    uint8_t idx[32];
    const uint16_t h = tbq_quantize_indices(src, ORVIK_TBQ3_CODEBOOK, 7u, idx);
    tbq3_pack(idx, h, dst);
}

void tbq4_quantize_portable(const float *src, block_tbq4 *dst) {
    uint8_t idx[32];
    dst->scale = tbq_quantize_indices(src, ORVIK_TBQ4_CODEBOOK, 15u, idx);
    for (int j = 0; j < 16; ++j) {
        dst->qs[j] = (uint8_t)(idx[j] | idx[j + 16] << 4);
    }
}

/* Inverse transform of decoded values in place: Hadamard, then fork signs. */
void tbq_inverse32(float *x) {
    tbq_hadamard32(x);
    for (int i = 0; i < 32; ++i) {
        x[i] = x[i] * (float)ORVIK_TBQ_SIGNS_32_FORK[i];
    }
}

void tbq3_decode_portable(const block_tbq3 *src, float *dst) {
    const float s = turbo_fp16_to_fp32_inline(src->scale);
    if (s == 0.0f) {
        memset(dst, 0, 32 * sizeof *dst);
        return;
    }
    for (unsigned i = 0; i < 32; ++i) {
        dst[i] = ORVIK_TBQ3_CODEBOOK[orvik_tbq3_index(src, i)] * s;
    }
    tbq_inverse32(dst);
}

void tbq4_decode_portable(const block_tbq4 *src, float *dst) {
    const float s = turbo_fp16_to_fp32_inline(src->scale);
    if (s == 0.0f) {
        memset(dst, 0, 32 * sizeof *dst);
        return;
    }
    for (int j = 0; j < 16; ++j) {
        dst[j] = ORVIK_TBQ4_CODEBOOK[src->qs[j] & 15u] * s;
        dst[j + 16] = ORVIK_TBQ4_CODEBOOK[src->qs[j] >> 4] * s;
    }
    tbq_inverse32(dst);
}

void tbq3_quantize_row_portable(const float *src, block_tbq3 *dst) {
    for (int k = 0; k < 4; ++k) {
        tbq3_quantize_portable(src + 32 * k, dst + k);
    }
}

void tbq4_quantize_row_portable(const float *src, block_tbq4 *dst) {
    for (int k = 0; k < 4; ++k) {
        tbq4_quantize_portable(src + 32 * k, dst + k);
    }
}
