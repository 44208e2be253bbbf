/*
 * The NEON level (AArch64 Advanced SIMD, which every AArch64 core has): its
 * format decoders and QJL scorer, four lanes a register; the kernels are the
 * bodies of cpu_kernels_body.h over the vocabulary of cpu_vec_neon.h.
 * Codebook lookups are byte-table lookups (TBL) of the entries' four bytes
 * (neon_lookup.h).
 */
#include "cpu_vec_neon.h"

#include "cpu_kernels.h"
#include "cpu_tables.h"
#include "neon_lookup.h"
#include "orvik_codec_internal.h"

#include <stddef.h>
#include <string.h>

#define CV_NAME "neon"
#define CV_TABLE cpu_kernels_neon
#define CV_SLICE 16
#define CV_FROWS 2
#define CV_TROWS 2
#define CV_VROWS 4

/* ------------------------------------------------------------------------ */
/* Decoders: values 16 s .. 16 s + 15 of a row, as v[0..3]                   */
/* ------------------------------------------------------------------------ */

static inline void scale4(cv_f * v, float s) {
    const float32x4_t sc = vdupq_n_f32(s);
    for (int k = 0; k < 4; k++) v[k] = vmulq_f32(v[k], sc);
}

/* Sixteen nibble codes of bytes c[0..15]: the low nibbles for even s, the
 * high ones for odd s. */
static inline void nibbles16(const uint8_t * c, int s, const float * tab, cv_f * v) {
    const uint8x16x4_t t = neon_planes16(tab, 16);
    const uint8x16_t x = vld1q_u8(c);
    neon_lookup16(&t, (s & 1) ? neon_high_nibbles(x) : neon_low_nibbles(x), v);
}

static inline void kdec_turbo3(const uint8_t * row, int s, cv_f * v) {
    const uint8x16x4_t t = neon_planes16(ORVIK_TURBO_CENTROIDS_3BIT, 8);
    const block_turbo3_sub * sb = &((const block_turbo3 *)(const void *)row)->sub[s >> 1];
    neon_lookup16(&t, neon_turbo3_idx16(sb, s & 1), v);
    scale4(v, cpu_f16[sb->scale]);
}

static inline void kdec_turbo4(const uint8_t * row, int s, cv_f * v) {
    const block_turbo4_sub * sb = &((const block_turbo4 *)(const void *)row)->sub[s >> 1];
    nibbles16(sb->qs, s, ORVIK_TURBO_CENTROIDS_4BIT, v);
    scale4(v, cpu_f16[sb->scale]);
}

static inline void kdec_tcq(const uint8_t * row, int s, cv_f * v) {
    const block_turbo3_tcq * b = (const block_turbo3_tcq *)(const void *)row;
    float c[16];
    for (unsigned l = 0; l < 16; l++) c[l] = ORVIK_TURBO3_TCQ_CODEBOOK[orvik_tcq_index(b, 16u * (unsigned)s + l)];
    for (int k = 0; k < 4; k++) v[k] = vld1q_f32(c + 4 * k);
    scale4(v, cpu_f16[b->scale]);
}

/* Polar codes in nibble order (cpu_polar_pos), without the norm: the same
 * for keys and values. */
static inline void kdec_polar(const uint8_t * row, int s, cv_f * v) {
    nibbles16(((const block_q4_polar *)(const void *)row)->codes + 16 * (s >> 1), s, ORVIK_POLAR_Q4_CENTROIDS, v);
}
#define vdec_polar kdec_polar

static inline void vdec_tbq3(const uint8_t * row, int s, cv_f * v) {
    const uint8x16x4_t t = neon_planes16(ORVIK_TBQ3_CODEBOOK, 8);
    uint8x16_t lo, hi;
    neon_tbq3_idx32(row + sizeof(block_tbq3) * (size_t)(s >> 1) + offsetof(block_tbq3, qs), &lo, &hi);
    neon_lookup16(&t, (s & 1) ? hi : lo, v);
}

static inline void vdec_tbq4(const uint8_t * row, int s, cv_f * v) {
    nibbles16(row + sizeof(block_tbq4) * (size_t)(s >> 1) + offsetof(block_tbq4, qs), s, ORVIK_TBQ4_CODEBOOK, v);
}

/* The codes of an int8 or int4 row (blocks of 32: block s / 2, its half
 * s % 2) as floats, int4's less 8. */
static inline void codes_q8_0(const uint8_t * row, int s, cv_f * v) {
    const int8x16_t c = vld1q_s8(((const block_q8_0 *)(const void *)row)[s >> 1].qs + 16 * (s & 1));
    const int16x8_t a = vmovl_s8(vget_low_s8(c)), b = vmovl_s8(vget_high_s8(c));
    v[0] = vcvtq_f32_s32(vmovl_s16(vget_low_s16(a)));
    v[1] = vcvtq_f32_s32(vmovl_s16(vget_high_s16(a)));
    v[2] = vcvtq_f32_s32(vmovl_s16(vget_low_s16(b)));
    v[3] = vcvtq_f32_s32(vmovl_s16(vget_high_s16(b)));
}

static inline void codes_q4_0(const uint8_t * row, int s, cv_f * v) {
    const uint8x16_t x = vld1q_u8(((const block_q4_0 *)(const void *)row)[s >> 1].qs);
    const int8x16_t c =
        vsubq_s8(vreinterpretq_s8_u8((s & 1) ? neon_high_nibbles(x) : neon_low_nibbles(x)), vdupq_n_s8(8));
    const int16x8_t a = vmovl_s8(vget_low_s8(c)), b = vmovl_s8(vget_high_s8(c));
    v[0] = vcvtq_f32_s32(vmovl_s16(vget_low_s16(a)));
    v[1] = vcvtq_f32_s32(vmovl_s16(vget_high_s16(a)));
    v[2] = vcvtq_f32_s32(vmovl_s16(vget_low_s16(b)));
    v[3] = vcvtq_f32_s32(vmovl_s16(vget_high_s16(b)));
}

/* ------------------------------------------------------------------------ */
/* QJL scores                                                                */
/* ------------------------------------------------------------------------ */

/* QJL keys eight at a time. A group's table is eight floats, 32 bytes:
 * entry v at bytes 4v .. 4v+3, so a key's 3-bit index v becomes the byte
 * indices 4v .. 4v+3 and one two-register TBL gives four keys' entries.
 * Up to four heads share each group's indices; every key's sum adds the
 * groups in the portable scorer's order, from +0. */
static inline __attribute__((always_inline)) void qjl_block8(const uint32x4_t (*dw)[8], const float32x4_t * nk, int NH,
                                                             const float * const * tabs, float * const * outs,
                                                             int64_t t) {
    float32x4_t acc[4][2];
    for (int m = 0; m < NH; m++) acc[m][0] = acc[m][1] = vdupq_n_f32(0.0f);
    const uint32x4_t seven = vdupq_n_u32(7), spread = vdupq_n_u32(0x04040404u), bytes = vdupq_n_u32(0x03020100u);
    for (int w = 0; w < 8; w++) {
        uint32x4_t x0 = dw[0][w], x1 = dw[1][w];
        for (int j = 0; j < 11; j++) {
            const uint8x16_t i0 = vreinterpretq_u8_u32(vmlaq_u32(bytes, vandq_u32(x0, seven), spread));
            const uint8x16_t i1 = vreinterpretq_u8_u32(vmlaq_u32(bytes, vandq_u32(x1, seven), spread));
            const int o = (w * 11 + j) * 8;
            for (int m = 0; m < NH; m++) {
                const uint8x16x2_t tb = vld1q_u8_x2((const uint8_t *)(const void *)(tabs[m] + o));
                acc[m][0] = vaddq_f32(acc[m][0], vreinterpretq_f32_u8(vqtbl2q_u8(tb, i0)));
                acc[m][1] = vaddq_f32(acc[m][1], vreinterpretq_f32_u8(vqtbl2q_u8(tb, i1)));
            }
            x0 = vshrq_n_u32(x0, 3);
            x1 = vshrq_n_u32(x1, 3);
        }
    }
    for (int m = 0; m < NH; m++) {
        vst1q_f32(outs[m] + t, vmulq_f32(nk[0], acc[m][0]));
        vst1q_f32(outs[m] + t + 4, vmulq_f32(nk[1], acc[m][1]));
    }
}

static void score_qjl(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                      int64_t ld, int64_t D, int use_qjl) {
    float * outs[CPU_MAX_ROWS];
    for (int m = 0; m < nq; m++) outs[m] = out + m * ld;
    int64_t t = 0;
    for (; t + 8 <= n; t += 8) {
        /* The sign words transposed: dw[h][w] lane l = word w of key 4h + l. */
        uint32_t words[8][8];
        float nkf[8];
        for (int l = 0; l < 8; l++) {
            const block_qjl1_256 * b = (const block_qjl1_256 *)(const void *)(k + (size_t)(t + l) * stride);
            uint32_t kw[8];
            memcpy(kw, b->signs, sizeof kw);
            for (int w = 0; w < 8; w++) words[w][l] = kw[w];
            nkf[l] = orvik_bf16_to_fp32_inline(b->norm) * ORVIK_QJL_SCORE_FACTOR;
        }
        uint32x4_t dw[2][8];
        for (int w = 0; w < 8; w++) {
            dw[0][w] = vld1q_u32(words[w]);
            dw[1][w] = vld1q_u32(words[w] + 4);
        }
        const float32x4_t nk[2] = {vld1q_f32(nkf), vld1q_f32(nkf + 4)};
        int m = 0;
        for (; m + 4 <= nq; m += 4) qjl_block8(dw, nk, 4, qp + m, outs + m, t);
        for (; m + 2 <= nq; m += 2) qjl_block8(dw, nk, 2, qp + m, outs + m, t);
        if (m < nq) qjl_block8(dw, nk, 1, qp + m, outs + m, t);
    }
    cpu_p_score_qjl(k + (size_t)t * stride, stride, n - t, qp, nq, out + t, ld, D, use_qjl);
}

#define cv_score_qjl score_qjl

#include "cpu_kernels_body.h"
