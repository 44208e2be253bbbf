/*
 * Turbo3-TCQ block: 128 values in 52 bytes. The row is normalised and
 * Turbo-rotated, a trellis search picks 3-bit symbols whose reconstruction
 * depends on the two symbols before them, and one half scale restores the
 * row's length.
 *
 * Layout: bytes 0-1 half scale; bytes 2-50 a 392-bit little-endian stream
 * (s[-2], s[-1], s[0..127], three bits each, then two zero bits); byte 51 zero.
 */
#include "turbo_internal.h"

#include <string.h>

void tcq_pack_block(const uint8_t *sym, float norm, float energy, block_turbo3_tcq *dst) {
    const uint16_t h = orvik_fp32_to_fp16(turbo_length_scale(norm, energy));
    uint8_t out[52];
    memset(out, 0, sizeof out);
    out[0] = (uint8_t)(h & 0xFFu);
    out[1] = (uint8_t)(h >> 8);
    /* Symbol i (i = 0 for s[-2]) occupies stream bits 3i..3i+2, least
     * significant first; a symbol may straddle two bytes. */
    for (int i = 0; i < 130; ++i) {
        const int n = 3 * i;
        const unsigned v = (unsigned)sym[i] << (n % 8);
        out[2 + n / 8] |= (uint8_t)(v & 0xFFu);
        if (v > 0xFFu) {
            out[3 + n / 8] |= (uint8_t)(v >> 8);
        }
    }
    memcpy(dst, out, sizeof out);
}

void orvik_quantize_turbo3_tcq_block(const float *src, block_turbo3_tcq *dst) {
    float x[128];
    uint8_t sym[130];
    const float norm = turbo_normalize_rotate(src, x);
    /* The search also returns the squared length of the reconstruction,
     * rebuilt from the chosen symbols. */
    const float energy = tcq_search_best()(x, ORVIK_TURBO3_TCQ_CODEBOOK, sym);
    tcq_pack_block(sym, norm, energy, dst);
}

void orvik_dequantize_turbo3_tcq_block(const block_turbo3_tcq *src, float *dst) {
    uint8_t in[52];
    memcpy(in, src, sizeof in);
    const float s = orvik_fp16_to_fp32((uint16_t)(in[0] | (in[1] << 8)));
    for (int k = 0; k < 128; ++k) {
        /* The 9-bit window at stream bit 3k; the last word read starts at
         * byte 49, so every read stays inside the block. */
        const int bit = 3 * k;
        const unsigned word = (unsigned)in[2 + bit / 8] | ((unsigned)in[3 + bit / 8] << 8);
        const unsigned c = (word >> (bit % 8)) & 0x1FFu;
        dst[k] = ORVIK_TURBO3_TCQ_CODEBOOK[c] * s;
    }
}

float orvik_dot_q_turbo3_tcq(const float *q, const block_turbo3_tcq *b) {
    float v[128];
    orvik_dequantize_turbo3_tcq_block(b, v);
    double acc = 0.0;
    for (int i = 0; i < 128; ++i) {
        acc = acc + (double)q[i] * (double)v[i];
    }
    return (float)acc;
}
