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
     * significant first: eight symbols fill exactly three bytes, so groups of
     * eight are assembled in a word and written as bytes 3g..3g+2 of the
     * stream; the last two symbols take the low six bits of byte 48. */
    for (int g = 0; g < 16; ++g) {
        const uint8_t *s = sym + 8 * g;
        uint32_t v = 0;
        for (int t = 0; t < 8; ++t) {
            v |= (uint32_t)(s[t] & 7u) << (3 * t);
        }
        out[2 + 3 * g] = (uint8_t)(v & 0xFFu);
        out[3 + 3 * g] = (uint8_t)((v >> 8) & 0xFFu);
        out[4 + 3 * g] = (uint8_t)(v >> 16);
    }
    out[50] = (uint8_t)((sym[128] & 7u) | ((sym[129] & 7u) << 3));
    memcpy(dst, out, sizeof out);
}

void orvik_quantize_turbo3_tcq_block(const float *src, block_turbo3_tcq *dst) {
    float x[128];
    uint8_t sym[130];
    const struct turbo_kernel_table *k = turbo_kernels();
    const float norm = k->normalize_rotate(src, x);
    /* The search also returns the squared length of the reconstruction,
     * rebuilt from the chosen symbols. */
    const float energy = k->tcq_search(x, ORVIK_TURBO3_TCQ_CODEBOOK, sym);
    tcq_pack_block(sym, norm, energy, dst);
}

/* Codebook indices of the 128 values: c[k] is the 9-bit window at stream bit
 * 3k. Eight values span 24 bits, so group g (values 8g..8g+7) reads the 32-bit
 * little-endian word at stream byte 3g; the last word (g = 15) ends at stream
 * byte 48, the block's byte 50, so every read stays inside the block. */
static void tcq_indices(const uint8_t *in, unsigned *c) {
    const uint8_t *stream = in + 2;
    for (int g = 0; g < 16; ++g) {
        const uint8_t *p = stream + 3 * g;
        const uint32_t w = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
        for (int t = 0; t < 8; ++t) {
            c[8 * g + t] = (w >> (3 * t)) & 0x1FFu;
        }
    }
}

void orvik_dequantize_turbo3_tcq_block(const block_turbo3_tcq *src, float *dst) {
    uint8_t in[52];
    unsigned c[128];
    memcpy(in, src, sizeof in);
    const float s = orvik_fp16_to_fp32((uint16_t)(in[0] | (in[1] << 8)));
    tcq_indices(in, c);
    for (int k = 0; k < 128; ++k) {
        dst[k] = ORVIK_TURBO3_TCQ_CODEBOOK[c[k]] * s;
    }
}

float orvik_dot_q_turbo3_tcq(const float *q, const block_turbo3_tcq *b) {
    uint8_t in[52];
    unsigned c[128];
    memcpy(in, b, sizeof in);
    const float s = orvik_fp16_to_fp32((uint16_t)(in[0] | (in[1] << 8)));
    tcq_indices(in, c);
    /* The dequantised value v = CB[c] x s (one binary32 multiplication), then
     * index order in double precision: the products are exact, each addition
     * rounds to double. Decoding inside the loop lets it overlap the chain of
     * additions. */
    double acc = 0.0;
    for (int i = 0; i < 128; ++i) {
        const float v = ORVIK_TURBO3_TCQ_CODEBOOK[c[i]] * s;
        acc = acc + (double)q[i] * (double)v;
    }
    return (float)acc;
}
