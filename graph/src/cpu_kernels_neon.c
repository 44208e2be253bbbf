/*
 * The NEON kernel table (AArch64 Advanced SIMD, which every AArch64 core
 * has). Four lanes a register; each kernel does the portable kernel's
 * operations across independent outputs only, so the bits are the portable
 * ones (cpu_kernels.h): the 32 lanes of a dot product are eight registers,
 * codebook lookups are byte-table lookups (TBL) of the entries' four bytes,
 * and every multiply-add the portable code writes as fmaf is one FMLA.
 */
#include "cpu_exp.h"
#include "cpu_kernels.h"
#include "cpu_tables.h"
#include "neon_lookup.h"
#include "orvik_codec_internal.h"

#include <arm_neon.h>
#include <math.h>
#include <stddef.h>

/* ------------------------------------------------------------------------ */
/* Exponentials and logits                                                   */
/* ------------------------------------------------------------------------ */

/* exp_fixed of four lanes (cpu_exp.h); separate multiplies and adds, as
 * the scalar code has them. */
static inline float32x4_t exp4(float32x4_t x) {
    const uint32x4_t nan = vmvnq_u32(vceqq_f32(x, x));
    const uint32x4_t tiny = vcltq_f32(x, vdupq_n_f32(CPU_EXP_MIN));
    const float32x4_t t = vaddq_f32(vmulq_f32(x, vdupq_n_f32(CPU_EXP_LOG2E)), vdupq_n_f32(CPU_EXP_SHIFT));
    const float32x4_t n = vsubq_f32(t, vdupq_n_f32(CPU_EXP_SHIFT));
    float32x4_t r = vsubq_f32(x, vmulq_f32(n, vdupq_n_f32(CPU_EXP_LN2_HI)));
    r = vsubq_f32(r, vmulq_f32(n, vdupq_n_f32(CPU_EXP_LN2_LO)));
    const float32x4_t z = vmulq_f32(r, r);
    float32x4_t y = vdupq_n_f32(CPU_EXP_C6);
    y = vaddq_f32(vmulq_f32(y, r), vdupq_n_f32(CPU_EXP_C5));
    y = vaddq_f32(vmulq_f32(y, r), vdupq_n_f32(CPU_EXP_C4));
    y = vaddq_f32(vmulq_f32(y, r), vdupq_n_f32(CPU_EXP_C3));
    y = vaddq_f32(vmulq_f32(y, r), vdupq_n_f32(CPU_EXP_C2));
    y = vaddq_f32(vmulq_f32(y, r), vdupq_n_f32(CPU_EXP_C1));
    y = vaddq_f32(vmulq_f32(y, z), r);
    y = vaddq_f32(y, vdupq_n_f32(1.0f));
    /* Lanes below the cut-off or NaN may hold any n; they are replaced. */
    const int32x4_t ni = vcvtq_s32_f32(n);
    const uint32x4_t sub = vcltq_s32(ni, vdupq_n_s32(CPU_EXP_SUBNORMAL_N));
    const int32x4_t e =
        vaddq_s32(vaddq_s32(ni, vandq_s32(vreinterpretq_s32_u32(sub), vdupq_n_s32(64))), vdupq_n_s32(127));
    const float32x4_t p2 = vreinterpretq_f32_s32(vshlq_n_s32(e, 23));
    const float32x4_t back = vbslq_f32(sub, vdupq_n_f32(CPU_EXP_TWO_M64), vdupq_n_f32(1.0f));
    float32x4_t res = vmulq_f32(vmulq_f32(y, p2), back);
    res = vbslq_f32(tiny, vdupq_n_f32(0.0f), res);
    return vbslq_f32(nan, x, res);
}

/* The mask of lanes that are not zero, as bits 0..3. */
static inline unsigned nonzero4(float32x4_t e) {
    static const uint32_t w[4] = {1, 2, 4, 8};
    const uint32x4_t nz = vmvnq_u32(vceqq_f32(e, vdupq_n_f32(0.0f)));
    return vaddvq_u32(vandq_u32(nz, vld1q_u32(w)));
}

/* Eight lanes a step (two registers), the eight double sums part[0..7] in
 * four registers of two, ascending i as the portable loop. */
static double exp_sum_neon(float * r, int64_t n, float mx, uint8_t * nz) {
    const float32x4_t vmx = vdupq_n_f32(mx);
    float64x2_t s0 = vdupq_n_f64(0.0), s1 = s0, s2 = s0, s3 = s0;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const float32x4_t a = exp4(vsubq_f32(vld1q_f32(r + i), vmx));
        const float32x4_t b = exp4(vsubq_f32(vld1q_f32(r + i + 4), vmx));
        vst1q_f32(r + i, a);
        vst1q_f32(r + i + 4, b);
        s0 = vaddq_f64(s0, vcvt_f64_f32(vget_low_f32(a)));
        s1 = vaddq_f64(s1, vcvt_high_f64_f32(a));
        s2 = vaddq_f64(s2, vcvt_f64_f32(vget_low_f32(b)));
        s3 = vaddq_f64(s3, vcvt_high_f64_f32(b));
        nz[i >> 3] = (uint8_t)(nz[i >> 3] | nonzero4(a) | nonzero4(b) << 4);
    }
    double part[8];
    vst1q_f64(part, s0);
    vst1q_f64(part + 2, s1);
    vst1q_f64(part + 4, s2);
    vst1q_f64(part + 6, s3);
    return cpu_p_exp_sum_tail(r, i, n, mx, nz, part);
}

static inline float32x4_t tanh4(float32x4_t y) {
    const uint32x4_t neg = vcltq_f32(y, vdupq_n_f32(0.0f));
    const float32x4_t a = vbslq_f32(neg, vsubq_f32(vdupq_n_f32(0.0f), y), y);
    const float32x4_t e = exp4(vmulq_f32(vdupq_n_f32(-2.0f), a));
    const float32x4_t one = vdupq_n_f32(1.0f);
    const float32x4_t t = vdivq_f32(vsubq_f32(one, e), vaddq_f32(one, e));
    return vbslq_f32(neg, vsubq_f32(vdupq_n_f32(0.0f), t), t);
}

static float logits_neon(float * x, int64_t n, const struct cpu_logit_args * a) {
    const float32x4_t mul = vdupq_n_f32(a->mul), cap = vdupq_n_f32(a->cap), slope = vdupq_n_f32(a->slope);
    const float32x4_t scale = vdupq_n_f32(a->scale), lin = vdupq_n_f32(CPU_SOFTCAP_LINEAR);
    const float32x4_t ninf = vdupq_n_f32(-INFINITY);
    float32x4_t mx = ninf;
    int64_t t = 0;
    for (; t + 4 <= n; t += 4) {
        const float32x4_t xt = vld1q_f32(x + t);
        float32x4_t y = vmulq_f32(xt, mul);
        if (a->cap > 0.0f) y = vbslq_f32(vcaltq_f32(y, lin), vmulq_f32(xt, scale), vmulq_f32(cap, tanh4(y)));
        if (a->mask) {
            float m4[4];
            for (int l = 0; l < 4; l++) m4[l] = cpu_f16[a->mask[t + l]];
            const float32x4_t m = vld1q_f32(m4);
            y = vbslq_f32(vceqq_f32(m, ninf), ninf, vaddq_f32(y, vmulq_f32(slope, m)));
        }
        vst1q_f32(x + t, y);
        mx = vbslq_f32(vcgtq_f32(y, mx), y, mx);
    }
    float part[4];
    vst1q_f32(part, mx);
    float m = -INFINITY;
    for (int l = 0; l < 4; l++) m = part[l] > m ? part[l] : m;
    if (t < n) {
        struct cpu_logit_args rest = *a;
        if (rest.mask) rest.mask += t;
        const float mt = cpu_p_logits(x + t, n - t, &rest);
        m = mt > m ? mt : m;
    }
    return m;
}

/* ------------------------------------------------------------------------ */
/* Table lookups                                                             */
/* ------------------------------------------------------------------------ */

/* The entries at sixteen indices (0..15, one a byte), into out[0..15]
 * (neon_lookup.h holds the byte-plane tables). */
static inline void lookup16(const uint8x16x4_t * t, uint8x16_t idx, float * out) {
    float32x4_t v[4];
    neon_lookup16(t, idx, v);
    for (int k = 0; k < 4; k++) vst1q_f32(out + 4 * k, v[k]);
}

/* ------------------------------------------------------------------------ */
/* Dot products                                                              */
/* ------------------------------------------------------------------------ */

/* A 128-value key row decoded into dv[0..127] (the format's working order),
 * block scales applied. */
typedef void (*dec128_fn)(const uint8_t * row, float * dv);

static void dec_turbo3(const uint8_t * row, float * dv) {
    const uint8x16x4_t t = neon_planes16(ORVIK_TURBO_CENTROIDS_3BIT, 8);
    const block_turbo3 * b = (const block_turbo3 *)(const void *)row;
    for (int sb = 0; sb < 4; sb++) {
        const float32x4_t s = vdupq_n_f32(cpu_f16[b->sub[sb].scale]);
        for (int h = 0; h < 2; h++) {
            float * o = dv + 32 * sb + 16 * h;
            lookup16(&t, neon_turbo3_idx16(&b->sub[sb], h), o);
            for (int k = 0; k < 4; k++) vst1q_f32(o + 4 * k, vmulq_f32(vld1q_f32(o + 4 * k), s));
        }
    }
}

static inline void dec_nibbles(const uint8_t * qs, const uint8x16x4_t * t, float s, float * out) {
    const uint8x16_t x = vld1q_u8(qs);
    const float32x4_t sc = vdupq_n_f32(s);
    lookup16(t, neon_low_nibbles(x), out);
    lookup16(t, neon_high_nibbles(x), out + 16);
    for (int k = 0; k < 8; k++) vst1q_f32(out + 4 * k, vmulq_f32(vld1q_f32(out + 4 * k), sc));
}

static void dec_turbo4(const uint8_t * row, float * dv) {
    const uint8x16x4_t t = neon_planes16(ORVIK_TURBO_CENTROIDS_4BIT, 16);
    const block_turbo4 * b = (const block_turbo4 *)(const void *)row;
    for (int sb = 0; sb < 4; sb++) dec_nibbles(b->sub[sb].qs, &t, cpu_f16[b->sub[sb].scale], dv + 32 * sb);
}

static void dec_tcq(const uint8_t * row, float * dv) {
    const block_turbo3_tcq * b = (const block_turbo3_tcq *)(const void *)row;
    const float32x4_t s = vdupq_n_f32(cpu_f16[b->scale]);
    for (unsigned k = 0; k < 128; k += 4) {
        float c[4];
        for (unsigned l = 0; l < 4; l++) c[l] = ORVIK_TURBO3_TCQ_CODEBOOK[orvik_tcq_index(b, k + l)];
        vst1q_f32(dv + k, vmulq_f32(vld1q_f32(c), s));
    }
}

/* Polar codes in nibble order (cpu_polar_pos), without the norm. */
static void dec_polar(const uint8_t * row, float * dv) {
    const uint8x16x4_t t = neon_planes16(ORVIK_POLAR_Q4_CENTROIDS, 16);
    const block_q4_polar * b = (const block_q4_polar *)(const void *)row;
    for (int g = 0; g < 4; g++) {
        const uint8x16_t x = vld1q_u8(b->codes + 16 * g);
        lookup16(&t, neon_low_nibbles(x), dv + 32 * g);
        lookup16(&t, neon_high_nibbles(x), dv + 32 * g + 16);
    }
}

static void dec_f16(const uint8_t * row, float * dv) {
    for (int d = 0; d < 128; d += 4) {
        float16x4_t h;
        memcpy(&h, row + 2 * d, 8);
        vst1q_f32(dv + d, vcvt_f32_f16(h));
    }
}

static void dec_f32(const uint8_t * row, float * dv) { memcpy(dv, row, 128 * sizeof(float)); }

/* The lane tree of one row's 32 lanes (eight registers of four). */
static inline float tree32(const float32x4_t * a) {
    float32x4_t s16[4], s8[2];
    for (int k = 0; k < 4; k++) s16[k] = vaddq_f32(a[k], a[k + 4]);
    for (int k = 0; k < 2; k++) s8[k] = vaddq_f32(s16[k], s16[k + 2]);
    const float32x4_t s4 = vaddq_f32(s8[0], s8[1]);
    const float32x2_t s2 = vadd_f32(vget_low_f32(s4), vget_high_f32(s4));
    return vget_lane_f32(s2, 0) + vget_lane_f32(s2, 1);
}

static const float g_zero_query[CPU_POLAR_QP_FLOATS];

/* Scores of n 128-value rows for nq queries: a token's row decoded once,
 * then two queries a pass, each with its 32 lanes in eight registers. */
static inline __attribute__((always_inline)) void score128(const uint8_t * k, size_t stride, int64_t n,
                                                           const float * const * qp, int nq, float * out, int64_t ld,
                                                           dec128_fn dec, int pol, int use_qjl) {
    float dv[128] __attribute__((aligned(16)));
    for (int64_t t = 0; t < n; t++) {
        const uint8_t * row = k + (size_t)t * stride;
        dec(row, dv);
        for (int m0 = 0; m0 < nq; m0 += 2) {
            const float *q0 = qp[m0], *q1 = m0 + 1 < nq ? qp[m0 + 1] : g_zero_query;
            float32x4_t a[8], b[8];
            for (int i = 0; i < 8; i++) a[i] = b[i] = vdupq_n_f32(0.0f);
            for (int s = 0; s < 8; s++)
                for (int j = 0; j < 4; j++) {
                    const int lane = 4 * (s & 1) + j, d = 16 * s + 4 * j;
                    const float32x4_t v = vld1q_f32(dv + d);
                    a[lane] = vfmaq_f32(a[lane], vld1q_f32(q0 + d), v);
                    b[lane] = vfmaq_f32(b[lane], vld1q_f32(q1 + d), v);
                }
            float r[2] = {tree32(a), tree32(b)};
            const int nr = m0 + 1 < nq ? 2 : 1;
            if (pol) {
                const block_q4_polar * pb = (const block_q4_polar *)(const void *)row;
                const float res = (pb->residual_sign & 1) ? ORVIK_POLAR_RESIDUAL_STEP : -ORVIK_POLAR_RESIDUAL_STEP;
                const float rho = cpu_f16[pb->norm] * ORVIK_POLAR_INV_SCALE;
                for (int j = 0; j < nr; j++) {
                    float dot = r[j];
                    if (use_qjl) dot = fmaf(res, qp[m0 + j][CPU_POLAR_QP_RESIDUAL], dot);
                    r[j] = rho * dot;
                }
            }
            for (int j = 0; j < nr; j++) out[(m0 + j) * ld + t] = r[j];
        }
    }
}

#define SCORE128(name, dec, pol)                                                                                       \
  static void name(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,         \
                   int64_t ld, int64_t D, int use_qjl) {                                                               \
    (void)D;                                                                                                           \
    score128(k, stride, n, qp, nq, out, ld, dec, pol, use_qjl);                                                        \
  }
SCORE128(score_turbo3, dec_turbo3, 0)
static void score_turbo4(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                         int64_t ld, int64_t D, int use_qjl) {
    /* Rows of two sub-blocks: the portable loop. */
    if (D != 128) cpu_p_score_turbo4(k, stride, n, qp, nq, out, ld, D, use_qjl);
    else score128(k, stride, n, qp, nq, out, ld, dec_turbo4, 0, use_qjl);
}
SCORE128(score_tcq, dec_tcq, 0)
SCORE128(score_polar, dec_polar, 1)

static void score_f16(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                      int64_t ld, int64_t D, int use_qjl) {
    if (D == 128) score128(k, stride, n, qp, nq, out, ld, dec_f16, 0, use_qjl);
    else cpu_p_score_f16(k, stride, n, qp, nq, out, ld, D, use_qjl);
}

static void score_f32(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                      int64_t ld, int64_t D, int use_qjl) {
    if (D == 128) score128(k, stride, n, qp, nq, out, ld, dec_f32, 0, use_qjl);
    else cpu_p_score_f32(k, stride, n, qp, nq, out, ld, D, use_qjl);
}

/* QJL: the portable group order, eight table entries a group; four keys a
 * step, each table's eight entries held as two byte-plane tables so that one
 * TBL a plane looks up four keys. */
/* QJL keys eight at a time. A group's table is eight floats, 32 bytes:
 * entry v at bytes 4v .. 4v+3, so a key's 3-bit index v becomes the byte
 * indices 4v .. 4v+3 and one two-register TBL gives four keys' entries.
 * Up to four heads share each group's indices; every key's sum adds the
 * groups in the portable scorer's order, from +0. */
static inline __attribute__((always_inline)) void qjl_block8(const uint32x4_t (*dw)[8], const float32x4_t * nk,
                                                             int NH, const float * const * tabs, float * const * outs,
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

/* ------------------------------------------------------------------------ */
/* Value sums                                                                */
/* ------------------------------------------------------------------------ */

#define VSTEP 16
#define VROWS 4

/* Values 16 s .. 16 s + 15 of a value row, unscaled (the sum's domain). */
typedef void (*vdec16_fn)(const uint8_t * row, int s, float32x4_t * v);

static void vdec_tbq3(const uint8_t * row, int s, float32x4_t * v) {
    const uint8x16x4_t t = neon_planes16(ORVIK_TBQ3_CODEBOOK, 8);
    const uint8_t * qs = row + sizeof(block_tbq3) * (size_t)(s >> 1) + offsetof(block_tbq3, qs);
    uint8x16_t lo, hi;
    neon_tbq3_idx32(qs, &lo, &hi);
    neon_lookup16(&t, (s & 1) ? hi : lo, v);
}

static void vdec_tbq4(const uint8_t * row, int s, float32x4_t * v) {
    const uint8x16x4_t t = neon_planes16(ORVIK_TBQ4_CODEBOOK, 16);
    const uint8x16_t x = vld1q_u8(row + sizeof(block_tbq4) * (size_t)(s >> 1) + offsetof(block_tbq4, qs));
    neon_lookup16(&t, (s & 1) ? neon_high_nibbles(x) : neon_low_nibbles(x), v);
}

static void vdec_polar(const uint8_t * row, int s, float32x4_t * v) {
    const uint8x16x4_t t = neon_planes16(ORVIK_POLAR_Q4_CENTROIDS, 16);
    const uint8x16_t x = vld1q_u8(((const block_q4_polar *)(const void *)row)->codes + 16 * (s >> 1));
    neon_lookup16(&t, (s & 1) ? neon_high_nibbles(x) : neon_low_nibbles(x), v);
}

static void vdec_f16(const uint8_t * row, int s, float32x4_t * v) {
    for (int k = 0; k < 4; k++) {
        float16x4_t h;
        memcpy(&h, row + 32 * s + 8 * k, 8);
        v[k] = vcvt_f32_f16(h);
    }
}

static void vdec_f32(const uint8_t * row, int s, float32x4_t * v) {
    for (int k = 0; k < 4; k++) v[k] = vld1q_f32((const float *)(const void *)(row + 64 * s + 16 * k));
}

/* Slice s (16 values) of the live tokens of one step folded into NR
 * queries' sums held in registers; w holds the rows' weights (VSTEP apart). */
static inline __attribute__((always_inline)) void slice_rows(const uint8_t * v, size_t stride, int64_t t0, uint32_t lv,
                                                             int s, vdec16_fn dec, const float * w, float * acc,
                                                             int64_t acc_ld, const int NR) {
    float32x4_t a[VROWS][4];
    for (int r = 0; r < NR; r++)
        for (int k = 0; k < 4; k++) a[r][k] = vld1q_f32(acc + r * acc_ld + 4 * k);
    for (uint32_t bits = lv; bits; bits &= bits - 1) {
        const int i = __builtin_ctz(bits);
        float32x4_t x[4];
        dec(v + (size_t)(t0 + i) * stride, s, x);
        for (int r = 0; r < NR; r++) {
            const float32x4_t p = vdupq_n_f32(w[r * VSTEP + i]);
            for (int k = 0; k < 4; k++) a[r][k] = vfmaq_f32(a[r][k], p, x[k]);
        }
    }
    for (int r = 0; r < NR; r++)
        for (int k = 0; k < 4; k++) vst1q_f32(acc + r * acc_ld + 4 * k, a[r][k]);
}

/* As the AVX2 body: per step of VSTEP tokens the scale groups, the weights
 * w * s (0 where w is 0), then each 16-value slice. */
static inline __attribute__((always_inline)) void accum_blocks(const uint8_t * v, size_t stride, int64_t n,
                                                               const float * w, int64_t ldw, const uint8_t * live,
                                                               int nq, float * acc, int64_t acc_ld, vdec16_fn dec,
                                                               size_t block_bytes, int nslices, int scales, int polar,
                                                               int use_qjl) {
    for (int64_t t0 = 0; t0 < n; t0 += VSTEP) {
        const int nt = n - t0 < VSTEP ? (int)(n - t0) : VSTEP;
        uint32_t lv = (uint32_t)live[t0 >> 3] | (nt > 8 ? (uint32_t)live[(t0 >> 3) + 1] << 8 : 0u);
        lv &= (1u << nt) - 1u;
        if (!lv) continue;
        float sc[4][VSTEP] __attribute__((aligned(16)));
        float wb[4][CPU_MAX_ROWS][VSTEP] __attribute__((aligned(16)));
        const int nb = scales ? scales : 1;
        for (int i = 0; i < VSTEP; i++)
            for (int b = 0; b < nb; b++) {
                const uint8_t * row = v + (size_t)(t0 + (i < nt ? i : 0)) * stride;
                sc[b][i] = scales ? cpu_f16[orvik_load_u16(row + block_bytes * (size_t)b)] : 1.0f;
            }
        for (int m = 0; m < nq; m++)
            for (int h = 0; h < VSTEP; h += 4) {
                float wt[4];
                for (int i = 0; i < 4; i++) wt[i] = h + i < nt ? w[m * ldw + t0 + h + i] : 0.0f;
                const float32x4_t wm = vld1q_f32(wt);
                const uint32x4_t zero = vceqq_f32(wm, vdupq_n_f32(0.0f));
                for (int b = 0; b < nb; b++)
                    vst1q_f32(&wb[b][m][h], vbslq_f32(zero, vdupq_n_f32(0.0f), vmulq_f32(wm, vld1q_f32(&sc[b][h]))));
            }
        for (int s = 0; s < 2 * nslices; s++) {
            const int wbi = scales == 4 ? s >> 1 : 0;
            for (int m0 = 0; m0 < nq; m0 += VROWS) {
                const int nr = nq - m0 < VROWS ? nq - m0 : VROWS;
                float * a = acc + m0 * acc_ld + 16 * s;
                const float * wr = &wb[wbi][m0][0];
                switch (nr) {
                    case 1: slice_rows(v, stride, t0, lv, s, dec, wr, a, acc_ld, 1); break;
                    case 2: slice_rows(v, stride, t0, lv, s, dec, wr, a, acc_ld, 2); break;
                    case 3: slice_rows(v, stride, t0, lv, s, dec, wr, a, acc_ld, 3); break;
                    default: slice_rows(v, stride, t0, lv, s, dec, wr, a, acc_ld, 4); break;
                }
            }
        }
        if (polar && use_qjl)
            for (uint32_t bits = lv; bits; bits &= bits - 1) {
                const int i = __builtin_ctz(bits);
                const block_q4_polar * pb = (const block_q4_polar *)(const void *)(v + (size_t)(t0 + i) * stride);
                const float r = (pb->residual_sign & 1) ? ORVIK_POLAR_RESIDUAL_STEP : -ORVIK_POLAR_RESIDUAL_STEP;
                for (int m = 0; m < nq; m++)
                    acc[m * acc_ld + CPU_POLAR_RACC] = fmaf(wb[0][m][i], r, acc[m * acc_ld + CPU_POLAR_RACC]);
            }
    }
}

static void accum_tbq3(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw, const uint8_t * live,
                       int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {
    if (Dv != 128) { /* rows of two blocks: the portable loop */
        cpu_p_accum_tbq3(v, stride, n, w, ldw, live, nq, acc, acc_ld, Dv, use_qjl);
        return;
    }
    accum_blocks(v, stride, n, w, ldw, live, nq, acc, acc_ld, vdec_tbq3, sizeof(block_tbq3), 4, 4, 0, use_qjl);
}
static void accum_tbq4(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw, const uint8_t * live,
                       int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {
    if (Dv != 128) { /* rows of two blocks: the portable loop */
        cpu_p_accum_tbq4(v, stride, n, w, ldw, live, nq, acc, acc_ld, Dv, use_qjl);
        return;
    }
    accum_blocks(v, stride, n, w, ldw, live, nq, acc, acc_ld, vdec_tbq4, sizeof(block_tbq4), 4, 4, 0, use_qjl);
}
static void accum_polar(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw, const uint8_t * live,
                        int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {
    (void)Dv;
    accum_blocks(v, stride, n, w, ldw, live, nq, acc, acc_ld, vdec_polar, 0, 4, 1, 1, use_qjl);
}
static void accum_f16(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw, const uint8_t * live,
                      int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {
    if (Dv % 32 == 0 && Dv <= 256)
        accum_blocks(v, stride, n, w, ldw, live, nq, acc, acc_ld, vdec_f16, 0, (int)(Dv / 32), 0, 0, use_qjl);
    else cpu_p_accum_f16(v, stride, n, w, ldw, live, nq, acc, acc_ld, Dv, use_qjl);
}
static void accum_f32(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw, const uint8_t * live,
                      int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {
    if (Dv % 32 == 0 && Dv <= 256)
        accum_blocks(v, stride, n, w, ldw, live, nq, acc, acc_ld, vdec_f32, 0, (int)(Dv / 32), 0, 0, use_qjl);
    else cpu_p_accum_f32(v, stride, n, w, ldw, live, nq, acc, acc_ld, Dv, use_qjl);
}

const struct cpu_kernels cpu_kernels_neon = {
    .name = "neon",
    .score = {score_f32, score_f16, score_turbo3, score_turbo4, score_tcq, score_polar, score_qjl, cpu_p_score_q8_0,
              cpu_p_score_q4_0},
    .accum = {accum_f32, accum_f16, accum_tbq3, accum_tbq4, accum_polar, cpu_p_accum_q8_0, cpu_p_accum_q4_0},
    .logits = logits_neon,
    .exp_sum = exp_sum_neon,
};
