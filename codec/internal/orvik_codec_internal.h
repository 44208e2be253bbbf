/*
 * orvik_codec_internal.h - what the layers above the codec need to read its
 * blocks without restating their layout: the 32-point transform in both
 * directions, the bfloat16 and index unpacking steps, all as the codec's own
 * decoders do them. Not installed; the tensor layer links the codec
 * statically and includes this header privately.
 */
#ifndef ORVIK_CODEC_INTERNAL_H
#define ORVIK_CODEC_INTERNAL_H

#include "orvik_codec.h"

#include <stddef.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#  define ORVIK_CODEC_INTERNAL __attribute__((visibility("hidden")))
#else
#  define ORVIK_CODEC_INTERNAL
#endif

/* In place on x[0..31]: Sylvester butterflies (h = 1..16), then x 1/sqrt(32). */
ORVIK_CODEC_INTERNAL void tbq_hadamard32(float *x);
/* In place on x[0..31]: tbq_hadamard32, then times the fork signs (what the
 * TBQ decoders apply after the codebook lookup). */
ORVIK_CODEC_INTERNAL void tbq_inverse32(float *x);

/* The factor of tbq_hadamard32 (1/sqrt(32) as a float) and of the unnormalised
 * 128-point Polar transform's inverse (2^-7). */
#define ORVIK_TBQ_HADAMARD32_SCALE 0.17677669f
#define ORVIK_POLAR_INV_SCALE 0.0078125f
/* The Polar residual step c = 1/sqrt(512) as a float. */
#define ORVIK_POLAR_RESIDUAL_STEP 0.0441941731f

/* In place on x[0..31]: times the fork signs, then tbq_hadamard32 (the forward
 * transform of the Turbo4 and TBQ quantisers, without their scale step). */
static inline void orvik_tbq_forward32(float *x) {
    for (int i = 0; i < 32; i++) x[i] = x[i] * (float)ORVIK_TBQ_SIGNS_32_FORK[i];
    tbq_hadamard32(x);
}

/* A little-endian 16-bit field of a block. */
static inline uint16_t orvik_load_u16(const void *p) {
    const uint8_t *b = (const uint8_t *)p;
    return (uint16_t)(b[0] | (b[1] << 8));
}

/* bfloat16 to float (the pattern shifted up), inline for the scorers' loops;
 * orvik_bf16_to_fp32 is the same. */
static inline float orvik_bf16_to_fp32_inline(uint16_t h) {
    const uint32_t w = (uint32_t)h << 16;
    float f;
    memcpy(&f, &w, sizeof f);
    return f;
}

/* Index i (0..31) of a block_tbq3: three bits at stream bit 3i. */
static inline unsigned orvik_tbq3_index(const block_tbq3 *b, unsigned i) {
    const unsigned bit = 3u * i, byte = bit >> 3, sh = bit & 7u;
    unsigned x = (unsigned)b->qs[byte] >> sh;
    if (sh >= 6u) x |= (unsigned)b->qs[byte + 1u] << (8u - sh);
    return x & 7u;
}

/* Index j (0..31) of a Turbo4 sub-block or a block_tbq4 (the same layout):
 * byte j holds value j (low nibble), byte j - 16 value j (high nibble). */
static inline unsigned orvik_nibble32_index(const uint8_t *qs, unsigned j) {
    return j < 16u ? (unsigned)(qs[j] & 15u) : (unsigned)(qs[j - 16u] >> 4);
}

/* Index i (0..127) of a block_turbo3: two low bits and one high bit. */
static inline unsigned orvik_turbo3_index(const block_turbo3 *b, unsigned i) {
    const block_turbo3_sub *s = &b->sub[i >> 5];
    const unsigned j = i & 31u;
    const unsigned lo = ((unsigned)s->qs[j >> 2] >> (2u * (j & 3u))) & 3u;
    const unsigned hi = ((unsigned)s->signs[j >> 3] >> (j & 7u)) & 1u;
    return lo | hi << 2;
}

/* Codebook index k (0..127) of a block_turbo3_tcq: the 9-bit window at
 * stream bit 3k (the highest read word starts at stream byte 47). */
static inline unsigned orvik_tcq_index(const block_turbo3_tcq *b, unsigned k) {
    const unsigned bit = 3u * k;
    const unsigned w = (unsigned)b->qs[bit >> 3] | (unsigned)b->qs[(bit >> 3) + 1u] << 8;
    return (w >> (bit & 7u)) & 511u;
}

/* Code j (0..127) of a block_q4_polar: byte j/2, low nibble for even j. */
static inline unsigned orvik_polar_code(const block_q4_polar *b, unsigned j) {
    const unsigned c = b->codes[j >> 1];
    return (j & 1u) ? c >> 4 : c & 15u;
}

#ifdef __cplusplus
}
#endif

#endif /* ORVIK_CODEC_INTERNAL_H */
