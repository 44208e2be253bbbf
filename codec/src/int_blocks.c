/* The int8 and int4 block formats: 32 values, one half scale, plain codes.
 * The scale is the float d; the codes are rounded from x times its
 * reciprocal, and only the stored scale is rounded to half. */
#include "orvik_codec.h"

#include <math.h>
#include <string.h>

void orvik_quantize_q8_0_block(const float *src, block_q8_0 *dst) {
    float amax = 0.0f;
    for (int i = 0; i < 32; i++) {
        const float a = fabsf(src[i]);
        if (amax < a) amax = a; /* a NaN never wins */
    }
    const float d = amax / 127.0f;
    const float id = d > 0.0f ? 1.0f / d : 0.0f;
    block_q8_0 b;
    b.d = orvik_fp32_to_fp16(d);
    for (int i = 0; i < 32; i++) {
        float v = src[i] * id;
        if (v != v) v = 0.0f;
        if (v > 127.0f) v = 127.0f;
        if (v < -127.0f) v = -127.0f;
        b.qs[i] = (int8_t)lrintf(v); /* the default rounding: nearest, ties to even */
    }
    memcpy(dst, &b, sizeof b);
}

void orvik_dequantize_q8_0_block(const block_q8_0 *src, float *dst) {
    const float d = orvik_fp16_to_fp32(src->d);
    for (int i = 0; i < 32; i++) dst[i] = (float)src->qs[i] * d;
}

/* Code of one value: truncate(x * id + 8.5), within 0..15 (0 for NaN). */
static unsigned q4_code(float x, float id) {
    const float t = x * id + 8.5f;
    if (!(t >= 0.0f)) return 0; /* negative or NaN */
    if (t >= 15.0f) return 15;
    return (unsigned)t;
}

void orvik_quantize_q4_0_block(const float *src, block_q4_0 *dst) {
    float amax = 0.0f, m = 0.0f;
    for (int i = 0; i < 32; i++) {
        const float a = fabsf(src[i]);
        if (a > amax) { /* the first of equal magnitudes; a NaN never wins */
            amax = a;
            m = src[i];
        }
    }
    const float d = m / -8.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    block_q4_0 b;
    b.d = orvik_fp32_to_fp16(d);
    for (int j = 0; j < 16; j++) b.qs[j] = (uint8_t)(q4_code(src[j], id) | q4_code(src[j + 16], id) << 4);
    memcpy(dst, &b, sizeof b);
}

void orvik_dequantize_q4_0_block(const block_q4_0 *src, float *dst) {
    const float d = orvik_fp16_to_fp32(src->d);
    for (int j = 0; j < 16; j++) {
        dst[j] = (float)((int)(src->qs[j] & 15u) - 8) * d;
        dst[j + 16] = (float)((int)(src->qs[j] >> 4) - 8) * d;
    }
}
