/*
 * Codebook lookups with AArch64 Advanced SIMD, shared by the codec's NEON
 * level and the CPU backend's: a float table of up to sixteen entries is
 * looked up by byte-table instructions (TBL) on the entries' bytes, so no
 * lookup leaves the registers. Internal; include only from files compiled
 * for AArch64.
 */
#ifndef ORVIK_NEON_LOOKUP_H
#define ORVIK_NEON_LOOKUP_H

#include <arm_neon.h>
#include <stdint.h>
#include <string.h>

#include "orvik_codec.h"

/* A sixteen-entry float table as four byte planes (byte k of every entry:
 * one de-interleaving load), for the sixteen-at-a-time lookup. An n-entry
 * table (n divides 16) repeats to sixteen entries, so that the index bits
 * above its size do not matter. */
static inline uint8x16x4_t neon_planes16(const float *c, int n) {
    float t[16];
    for (int i = 0; i < 16; i++) t[i] = c[i % n];
    return vld4q_u8((const uint8_t *)(const void *)t);
}

/* The entries at sixteen byte indices (0..15), as four registers of four:
 * v[k] holds the entries of indices 4k .. 4k+3. Four TBLs give each entry's
 * four bytes in four planes, and two rounds of zips put them back together. */
static inline void neon_lookup16(const uint8x16x4_t *t, uint8x16_t idx, float32x4_t *v) {
    const uint8x16_t b0 = vqtbl1q_u8(t->val[0], idx), b1 = vqtbl1q_u8(t->val[1], idx);
    const uint8x16_t b2 = vqtbl1q_u8(t->val[2], idx), b3 = vqtbl1q_u8(t->val[3], idx);
    const uint16x8_t l01 = vreinterpretq_u16_u8(vzip1q_u8(b0, b1)), h01 = vreinterpretq_u16_u8(vzip2q_u8(b0, b1));
    const uint16x8_t l23 = vreinterpretq_u16_u8(vzip1q_u8(b2, b3)), h23 = vreinterpretq_u16_u8(vzip2q_u8(b2, b3));
    v[0] = vreinterpretq_f32_u16(vzip1q_u16(l01, l23));
    v[1] = vreinterpretq_f32_u16(vzip2q_u16(l01, l23));
    v[2] = vreinterpretq_f32_u16(vzip1q_u16(h01, h23));
    v[3] = vreinterpretq_f32_u16(vzip2q_u16(h01, h23));
}

/* The sixteen low and the sixteen high nibbles of sixteen bytes. */
static inline uint8x16_t neon_low_nibbles(uint8x16_t x) { return vandq_u8(x, vdupq_n_u8(15)); }
static inline uint8x16_t neon_high_nibbles(uint8x16_t x) { return vshrq_n_u8(x, 4); }

/* Sixteen Turbo3 indices as bytes, values 16 h .. 16 h + 15 of a sub-block:
 * the two low bits from qs byte j / 4 at bit 2 (j % 4), the high bit from
 * signs byte j / 8 at bit j % 8; TBL spreads the bytes to their lanes. */
static inline uint8x16_t neon_turbo3_idx16(const block_turbo3_sub *sb, int h) {
    static const uint8_t spread2[16] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
    static const int8_t shift2[16] = {0, -2, -4, -6, 0, -2, -4, -6, 0, -2, -4, -6, 0, -2, -4, -6};
    static const uint8_t spread1[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
    static const int8_t shift1[16] = {2, 1, 0, -1, -2, -3, -4, -5, 2, 1, 0, -1, -2, -3, -4, -5};
    uint8_t q[16] = {0}, g[16] = {0};
    memcpy(q, sb->qs + 4 * h, 4);
    memcpy(g, sb->signs + 2 * h, 2);
    const uint8x16_t lo =
        vandq_u8(vshlq_u8(vqtbl1q_u8(vld1q_u8(q), vld1q_u8(spread2)), vld1q_s8(shift2)), vdupq_n_u8(3));
    /* The high bit lands on bit 2: shifted left by 2 - (j % 8). */
    const uint8x16_t hi =
        vandq_u8(vshlq_u8(vqtbl1q_u8(vld1q_u8(g), vld1q_u8(spread1)), vld1q_s8(shift1)), vdupq_n_u8(4));
    return vorrq_u8(lo, hi);
}

/* The 32 three-bit indices of a TBQ3 block's 96-bit stream as bytes: values
 * 0..15 in lo, 16..31 in hi. Index i sits at bits 3i .. 3i+2 of the stream;
 * TBL gathers each index's two bytes into a 16-bit lane, one shift by
 * -(3i mod 8) brings it down. */
static inline void neon_tbq3_idx32(const uint8_t *qs, uint8x16_t *lo, uint8x16_t *hi) {
    /* For index i of a half (bits 3i of the half's 48-bit stream): bytes
     * (3i) / 8 and (3i) / 8 + 1, then the shift. */
    static const uint8_t lo_bytes[16] = {0, 1, 0, 1, 0, 1, 1, 2, 1, 2, 1, 2, 2, 3, 2, 3};
    static const uint8_t hi_bytes[16] = {3, 4, 3, 4, 3, 4, 4, 5, 4, 5, 4, 5, 5, 6, 5, 6};
    static const int16_t shifts[8] = {0, -3, -6, -1, -4, -7, -2, -5};
    uint8_t b[16] = {0};
    memcpy(b, qs, 12);
    const uint8x16_t bytes = vld1q_u8(b);
    const uint8x16_t half1 = vextq_u8(bytes, bytes, 6); /* the second 48-bit half at byte 0 */
    const int16x8_t sh = vld1q_s16(shifts);
    const uint16x8_t seven = vdupq_n_u16(7);
    /* Values 0..7 and 8..15 of each half: the second group of eight starts
     * at bit 24, byte 3 with shift 0. */
    const uint8x16_t l0 = vqtbl1q_u8(bytes, vld1q_u8(lo_bytes));
    const uint8x16_t l1 = vqtbl1q_u8(bytes, vld1q_u8(hi_bytes));
    const uint8x16_t m0 = vqtbl1q_u8(half1, vld1q_u8(lo_bytes));
    const uint8x16_t m1 = vqtbl1q_u8(half1, vld1q_u8(hi_bytes));
    const uint16x8_t a0 = vandq_u16(vshlq_u16(vreinterpretq_u16_u8(l0), sh), seven);
    const uint16x8_t a1 = vandq_u16(vshlq_u16(vreinterpretq_u16_u8(l1), sh), seven);
    const uint16x8_t c0 = vandq_u16(vshlq_u16(vreinterpretq_u16_u8(m0), sh), seven);
    const uint16x8_t c1 = vandq_u16(vshlq_u16(vreinterpretq_u16_u8(m1), sh), seven);
    *lo = vcombine_u8(vmovn_u16(a0), vmovn_u16(a1));
    *hi = vcombine_u8(vmovn_u16(c0), vmovn_u16(c1));
}

#endif /* ORVIK_NEON_LOOKUP_H */
