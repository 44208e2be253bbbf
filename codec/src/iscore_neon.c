/*
 * The NEON level of the integer scorers (orvik_codec_internal.h; the build
 * compiles this file on arm64 only): QJL keys sixteen at a time by byte
 * table lookups (TBL); the Turbo and Turbo3-TCQ scorers and the TCQ pair
 * decoder are the portable ones. The integer sums are the portable kernel's
 * (exact, so in any order) and the float end is its expression lane by lane.
 */
#include "orvik_codec_internal.h"

#include <arm_neon.h>
#include <stddef.h>
#include <string.h>

/* Bytes h16 .. h16 + 15 of sixteen keys transposed: v[j] holds byte
 * h16 + j of keys 0..15 (four rounds of zips; the result's index bits name
 * the byte, bit 3 from the first round ... bit 0 from the last). */
static inline void qjl_transpose16_neon(const uint8_t *k, size_t stride, size_t h16, uint8x16_t *v) {
    uint8x16_t x[16], y[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++) x[i] = vld1q_u8(k + (size_t)i * stride + h16);
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) {
        y[i] = vzip1q_u8(x[2 * i], x[2 * i + 1]);
        y[8 + i] = vzip2q_u8(x[2 * i], x[2 * i + 1]);
    }
#pragma GCC unroll 2
    for (int h = 0; h < 2; h++)
#pragma GCC unroll 4
        for (int i = 0; i < 4; i++) {
            const uint16x8_t a = vreinterpretq_u16_u8(y[8 * h + 2 * i]), b = vreinterpretq_u16_u8(y[8 * h + 2 * i + 1]);
            x[8 * h + i] = vreinterpretq_u8_u16(vzip1q_u16(a, b));
            x[8 * h + 4 + i] = vreinterpretq_u8_u16(vzip2q_u16(a, b));
        }
#pragma GCC unroll 4
    for (int h = 0; h < 4; h++)
#pragma GCC unroll 2
        for (int i = 0; i < 2; i++) {
            const uint32x4_t a = vreinterpretq_u32_u8(x[4 * h + 2 * i]), b = vreinterpretq_u32_u8(x[4 * h + 2 * i + 1]);
            y[4 * h + i] = vreinterpretq_u8_u32(vzip1q_u32(a, b));
            y[4 * h + 2 + i] = vreinterpretq_u8_u32(vzip2q_u32(a, b));
        }
#pragma GCC unroll 8
    for (int h = 0; h < 8; h++) {
        const uint64x2_t a = vreinterpretq_u64_u8(y[2 * h]), b = vreinterpretq_u64_u8(y[2 * h + 1]);
        v[2 * h] = vreinterpretq_u8_u64(vzip1q_u64(a, b));
        v[2 * h + 1] = vreinterpretq_u8_u64(vzip2q_u64(a, b));
    }
}

/* Byte j of a key holds groups 2j (low nibble) and 2j + 1 (high nibble):
 * each nibble looks up its group's int8 table for sixteen keys at once, and
 * the entries are summed as int16 (64 entries of at most 127: no overflow). */
static void iscore_qjl_neon(const uint8_t *k, size_t stride, int64_t n, const orvik_iquery_qjl *const *q, int nq,
                            float *out, int64_t ld) {
    const int64_t nv = n / 16 * 16;
    const uint8x16_t low4 = vdupq_n_u8(15);
    const float32x4_t factor = vdupq_n_f32(ORVIK_QJL_SCORE_FACTOR);
    for (int64_t t = 0; t < nv; t += 16) {
        const uint8_t *kb = k + (size_t)t * stride;
        uint8x16_t nib[64];
        for (int h = 0; h < 2; h++) {
            uint8x16_t v[16];
            qjl_transpose16_neon(kb, stride, 16 * (size_t)h, v);
#pragma GCC unroll 16
            for (int j = 0; j < 16; j++) {
                nib[32 * h + 2 * j] = vandq_u8(v[j], low4);
                nib[32 * h + 2 * j + 1] = vshrq_n_u8(v[j], 4);
            }
        }
        uint16_t hn[16];
        for (int i = 0; i < 16; i++) memcpy(&hn[i], kb + (size_t)i * stride + offsetof(block_qjl1_256, norm), 2);
        float32x4_t nk[4];
        for (int r = 0; r < 4; r++)
            nk[r] = vmulq_f32(vreinterpretq_f32_u32(vshll_n_u16(vld1_u16(hn + 4 * r), 16)), factor);
        for (int m = 0; m < nq; m++) {
            int16x8_t a0 = vdupq_n_s16(0), a1 = vdupq_n_s16(0);
#pragma GCC unroll 16
            for (int g = 0; g < 64; g++) {
                const int8x16_t e = vqtbl1q_s8(vld1q_s8(q[m]->tab[g]), nib[g]);
                a0 = vaddw_s8(a0, vget_low_s8(e));
                a1 = vaddw_high_s8(a1, e);
            }
            const int32x4_t s[4] = {vmovl_s16(vget_low_s16(a0)), vmovl_high_s16(a0), vmovl_s16(vget_low_s16(a1)),
                                    vmovl_high_s16(a1)};
            const float32x4_t st = vdupq_n_f32(q[m]->step);
            for (int r = 0; r < 4; r++)
                vst1q_f32(out + m * ld + t + 4 * r, vmulq_f32(nk[r], vmulq_f32(vcvtq_f32_s32(s[r]), st)));
        }
    }
    if (nv < n) orvik_iscore_qjl_portable(k + (size_t)nv * stride, stride, n - nv, q, nq, out + nv, ld);
}

const struct orvik_iscore_table orvik_iscore_neon = {
    "neon", orvik_iscore_turbo3_portable, orvik_iscore_turbo4_portable, iscore_qjl_neon,
    orvik_tcq_decode_portable, orvik_iscore_tcq_portable,
};
