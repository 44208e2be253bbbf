/*
 * The Turbo unit's NEON level (AArch64 Advanced SIMD, which every AArch64
 * core has; the build compiles this file on arm64 only). Four lanes a
 * register, vectorised across independent elements only, each element's
 * operation order kept, so the results are bit-identical to the portable
 * code; serial chains stay scalar steps in index order. Codebook lookups are
 * byte-table lookups (TBL) of the entries' bytes. The trellis search of this
 * level is the portable one.
 */
#include "neon_lookup.h"
#include "turbo_internal.h"

#include <arm_neon.h>
#include <math.h>
#include <string.h>

/* Every loop over registers is unrolled: small register arrays otherwise stay
 * in memory, and each butterfly stage then waits for a store. */

/* A correctly rounded square root without the errno branch of sqrtf. */
static inline float sqrt1(float x) { return vget_lane_f32(vsqrt_f32(vdup_n_f32(x)), 0); }

/* ---- Serial chains, one scalar binary32 operation per step, lanes in order. */

/* acc + v[0] + v[1] + v[2] + v[3] */
static inline float chain_add4(float acc, float32x4_t v) {
    acc = acc + vgetq_lane_f32(v, 0);
    acc = acc + vgetq_lane_f32(v, 1);
    acc = acc + vgetq_lane_f32(v, 2);
    return acc + vgetq_lane_f32(v, 3);
}

/* acc = fmaf(v[l], v[l], acc), l = 0..3 */
static inline float chain_fma4(float acc, float32x4_t v) {
    acc = fmaf(vgetq_lane_f32(v, 0), vgetq_lane_f32(v, 0), acc);
    acc = fmaf(vgetq_lane_f32(v, 1), vgetq_lane_f32(v, 1), acc);
    acc = fmaf(vgetq_lane_f32(v, 2), vgetq_lane_f32(v, 2), acc);
    return fmaf(vgetq_lane_f32(v, 3), vgetq_lane_f32(v, 3), acc);
}

/* ---- Butterflies. */

/* Stages h = 1 and h = 2 inside one register, each pair (a, b) giving
 * (a + b, a - b) with a the lower lane. */
static inline float32x4_t bfly4(float32x4_t x) {
    const float32x4_t a = vtrn1q_f32(x, x), b = vtrn2q_f32(x, x); /* x0 x0 x2 x2, x1 x1 x3 x3 */
    x = vtrn1q_f32(vaddq_f32(a, b), vsubq_f32(a, b));
    const float32x2_t lo = vget_low_f32(x), hi = vget_high_f32(x);
    return vcombine_f32(vadd_f32(lo, hi), vsub_f32(lo, hi));
}

/* Stage h = 4 hr across registers r[0..n-1]. */
static inline void bfly_regs(float32x4_t *r, int n, int hr) {
#pragma GCC unroll 32
    for (int i = 0; i < n; i += 2 * hr) {
#pragma GCC unroll 32
        for (int j = i; j < i + hr; ++j) {
            const float32x4_t a = r[j], b = r[j + hr];
            r[j] = vaddq_f32(a, b);
            r[j + hr] = vsubq_f32(a, b);
        }
    }
}

/* The rotation of x = r[0..31] after the first signs: butterflies, the
 * 1/sqrt(128) scaling, the second signs. */
static inline void rotate_regs(float32x4_t *r) {
    const float32x4_t k = vdupq_n_f32(0.088388346f);
#pragma GCC unroll 32
    for (int i = 0; i < 32; ++i) r[i] = bfly4(r[i]);
#pragma GCC unroll 32
    for (int hr = 1; hr < 32; hr <<= 1) bfly_regs(r, 32, hr);
#pragma GCC unroll 32
    for (int i = 0; i < 32; ++i) r[i] = vmulq_f32(vmulq_f32(r[i], k), vld1q_f32(ORVIK_TURBO_WHT_SIGNS2 + 4 * i));
}

static void turbo_rotate_neon(float *x) {
    float32x4_t r[32];
#pragma GCC unroll 32
    for (int i = 0; i < 32; ++i) r[i] = vmulq_f32(vld1q_f32(x + 4 * i), vld1q_f32(ORVIK_TURBO_WHT_SIGNS1 + 4 * i));
    rotate_regs(r);
#pragma GCC unroll 32
    for (int i = 0; i < 32; ++i) vst1q_f32(x + 4 * i, r[i]);
}

static inline float normalize_rotate_regs(const float *src, float32x4_t *r) {
    float sum = 0.0f; /* the squares in index order, each rounded before its add */
#pragma GCC unroll 32
    for (int i = 0; i < 32; ++i) {
        const float32x4_t v = vld1q_f32(src + 4 * i);
        sum = chain_add4(sum, vmulq_f32(v, v));
    }
    const float norm = sqrt1(sum);
    const float32x4_t inv = vdupq_n_f32(norm > 1e-10f ? 1.0f / norm : 0.0f);
#pragma GCC unroll 32
    for (int i = 0; i < 32; ++i) {
        const float32x4_t u = vmulq_f32(vld1q_f32(src + 4 * i), inv);
        r[i] = vmulq_f32(u, vld1q_f32(ORVIK_TURBO_WHT_SIGNS1 + 4 * i));
    }
    rotate_regs(r);
    return norm;
}

static float turbo_normalize_rotate_neon(const float *src, float *u) {
    float32x4_t r[32];
    const float norm = normalize_rotate_regs(src, r);
#pragma GCC unroll 32
    for (int i = 0; i < 32; ++i) vst1q_f32(u + 4 * i, r[i]);
    return norm;
}

/* ---- Indices and lookups in 32-bit lanes. */

/* Number of thresholds t[0..n-1] (broadcast registers) with !(y < t); a NaN
 * counts every one. A true comparison is all ones, -1, in its lane. */
static inline uint32x4_t count_nlt(float32x4_t y, const float32x4_t *t, int n) {
    uint32x4_t c = vdupq_n_u32((uint32_t)n);
#pragma GCC unroll 16
    for (int i = 0; i < n; ++i) c = vaddq_u32(c, vcltq_f32(y, t[i]));
    return c;
}

static inline void broadcast(const float *t, int n, float32x4_t *out) {
#pragma GCC unroll 16
    for (int i = 0; i < n; ++i) out[i] = vdupq_n_f32(t[i]);
}

/* Byte indices of the four bytes of entry idx in each 32-bit lane, for
 * entries `width` bytes apart per unit of idx (4 for a plain table). */
static inline uint8x16_t entry_bytes(uint32x4_t idx, uint32_t width) {
    return vreinterpretq_u8_u32(vmlaq_n_u32(vdupq_n_u32(0x03020100u), idx, width * 0x01010101u));
}

/* t[idx] for an 8-entry table given as its 32 bytes. */
static inline float32x4_t lookup8(uint8x16x2_t t, uint32x4_t idx) {
    return vreinterpretq_f32_u8(vqtbl2q_u8(t, entry_bytes(idx, 4)));
}

/* t[idx] for a 16-entry table given as its 64 bytes. */
static inline float32x4_t lookup16(uint8x16x4_t t, uint32x4_t idx) {
    return vreinterpretq_f32_u8(vqtbl4q_u8(t, entry_bytes(idx, 4)));
}

static inline uint8x16x2_t bytes8(const float *t) {
    uint8x16x2_t b;
    b.val[0] = vld1q_u8((const uint8_t *)(const void *)t);
    b.val[1] = vld1q_u8((const uint8_t *)(const void *)(t + 4));
    return b;
}

static inline uint8x16x4_t bytes16(const float *t) {
    uint8x16x4_t b;
    for (int i = 0; i < 4; ++i) b.val[i] = vld1q_u8((const uint8_t *)(const void *)(t + 4 * i));
    return b;
}

/* The count of count_nlt for ascending finite thresholds t[0..14], as a
 * binary search: !(y < t[i]) holds for a prefix of i, and four comparisons
 * find its length (a NaN passes every comparison and gives 15, as count_nlt
 * does). The second comparison is with t[3] or t[11], the third with
 * t[c + 1] for c = 0, 4, 8, 12, the last with t[c] for even c; the count is
 * capped at `cap`, so a caller may pass one threshold more than it counts
 * when that one is at least as large as the others. */
typedef struct {
    float32x4_t t7, t3, t11;
    uint8x16_t odd4;    /* t[1], t[5], t[9], t[13] */
    uint8x16x2_t even8; /* t[0], t[2], ..., t[14] */
    uint32x4_t cap;
} sorted15;

static inline sorted15 sorted15_make(const float *t, int cap) {
    sorted15 s;
    s.t7 = vdupq_n_f32(t[7]);
    s.t3 = vdupq_n_f32(t[3]);
    s.t11 = vdupq_n_f32(t[11]);
    const float odd[4] = {t[1], t[5], t[9], t[13]};
    const float even[8] = {t[0], t[2], t[4], t[6], t[8], t[10], t[12], t[14]};
    s.odd4 = vld1q_u8((const uint8_t *)(const void *)odd);
    s.even8 = bytes8(even);
    s.cap = vdupq_n_u32((uint32_t)cap);
    return s;
}

static inline uint32x4_t count_nlt_sorted15(float32x4_t y, const sorted15 *s) {
    uint32x4_t lt = vcltq_f32(y, s->t7);
    uint32x4_t c = vbicq_u32(vdupq_n_u32(8), lt);
    lt = vcltq_f32(y, vbslq_f32(lt, s->t3, s->t11));
    c = vorrq_u32(c, vbicq_u32(vdupq_n_u32(4), lt));
    /* c is 0, 4, 8 or 12: entry c / 4 of odd4 starts at byte c. */
    const float32x4_t t2 = vreinterpretq_f32_u8(vqtbl1q_u8(s->odd4, entry_bytes(c, 1)));
    lt = vcltq_f32(y, t2);
    c = vorrq_u32(c, vbicq_u32(vdupq_n_u32(2), lt));
    /* c is even: entry c / 2 of even8 starts at byte 2c. */
    const float32x4_t t1 = vreinterpretq_f32_u8(vqtbl2q_u8(s->even8, entry_bytes(c, 2)));
    lt = vcltq_f32(y, t1);
    c = vorrq_u32(c, vbicq_u32(vdupq_n_u32(1), lt));
    return vminq_u32(c, s->cap);
}

/* ---- Turbo3. */

static inline uint32x4_t lanes_u32(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    const uint32_t v[4] = {a, b, c, d};
    return vld1q_u32(v);
}

static void turbo3_quantize_neon(const float *src, block_turbo3 *dst) {
    float32x4_t r[32];
    const float norm = normalize_rotate_regs(src, r);
    float32x4_t mid[7];
    broadcast(ORVIK_TURBO_MID_3BIT, 7, mid);
    const uint8x16x2_t cent = bytes8(ORVIK_TURBO_CENTROIDS_3BIT);
    /* Per register of four values 4g .. 4g+3 of a sub-block: the two low bits
     * of value 4g + l at bit 2l of one byte, the high bit at bit 8 + l, so
     * that the lanes' sum is (qs byte g) | (its four sign bits) << 8. */
    const int32x4_t sh_lo = vreinterpretq_s32_u32(lanes_u32(0, 2, 4, 6));
    const int32x4_t sh_hi = vreinterpretq_s32_u32(lanes_u32(8, 9, 10, 11));
    const int32x4_t sh_sign_a = vreinterpretq_s32_u32(lanes_u32(0, 4, 8, 12));
    const int32x4_t sh_sign_b = vreinterpretq_s32_u32(lanes_u32(16, 20, 24, 28));
    float acc = 0.0f; /* the fused energy chain over the 128 values in order */
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        uint32x4_t c[8];
#pragma GCC unroll 8
        for (int g = 0; g < 8; ++g) {
            const uint32x4_t idx = count_nlt(r[8 * k + g], mid, 7);
            acc = chain_fma4(acc, lookup8(cent, idx));
            c[g] = vorrq_u32(vshlq_u32(vandq_u32(idx, vdupq_n_u32(3)), sh_lo), vshlq_u32(vshrq_n_u32(idx, 2), sh_hi));
        }
        const uint32x4_t qa = vpaddq_u32(vpaddq_u32(c[0], c[1]), vpaddq_u32(c[2], c[3]));
        const uint32x4_t qb = vpaddq_u32(vpaddq_u32(c[4], c[5]), vpaddq_u32(c[6], c[7]));
        vst1_u8(dst->sub[k].qs, vmovn_u16(vcombine_u16(vmovn_u32(qa), vmovn_u32(qb))));
        const uint32_t signs =
            vaddvq_u32(vshlq_u32(vshrq_n_u32(qa, 8), sh_sign_a)) | vaddvq_u32(vshlq_u32(vshrq_n_u32(qb, 8), sh_sign_b));
        memcpy(dst->sub[k].signs, &signs, 4);
    }
    const uint16_t h = turbo_fp32_to_fp16_inline(turbo_length_scale(norm, acc));
    for (int k = 0; k < 4; ++k) dst->sub[k].scale = h;
}

static void turbo3_dequantize_neon(const block_turbo3 *src, float *dst) {
    const uint8x16x4_t t = neon_planes16(ORVIK_TURBO_CENTROIDS_3BIT, 8);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const block_turbo3_sub *sb = &src->sub[k];
        const float32x4_t s = vdupq_n_f32(turbo_fp16_to_fp32_inline(sb->scale));
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            float32x4_t v[4];
            neon_lookup16(&t, neon_turbo3_idx16(sb, h), v);
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) vst1q_f32(dst + 32 * k + 16 * h + 4 * j, vmulq_f32(v[j], s));
        }
    }
}

static double turbo_dot_f64_neon(const float *q, const float *v) {
    double acc = 0.0; /* serial chain in index order; the products are exact in double */
#pragma GCC unroll 32
    for (int i = 0; i < 32; ++i) {
        const float32x4_t a = vld1q_f32(q + 4 * i), b = vld1q_f32(v + 4 * i);
        const float64x2_t p0 = vmulq_f64(vcvt_f64_f32(vget_low_f32(a)), vcvt_f64_f32(vget_low_f32(b)));
        const float64x2_t p1 = vmulq_f64(vcvt_high_f64_f32(a), vcvt_high_f64_f32(b));
        acc = acc + vgetq_lane_f64(p0, 0);
        acc = acc + vgetq_lane_f64(p0, 1);
        acc = acc + vgetq_lane_f64(p1, 0);
        acc = acc + vgetq_lane_f64(p1, 1);
    }
    return acc;
}

/* ---- The 32-point transform of Turbo4 and TBQ. */

/* ORVIK_TBQ_SIGNS_32_FORK as floats (a plain load instead of a widening and
 * a conversion; the tests compare every level with the portable one). */
static const float FORK_F32[32] __attribute__((aligned(16))) = {
    1, -1, 1, 1, -1, 1, -1, -1, 1, 1, -1, 1, -1, -1, 1, -1, -1, 1, 1, -1, 1, -1, -1, 1, 1, -1, 1, -1, -1, 1, -1, 1,
};

/* Butterflies and the 1/sqrt(32) scaling of r[0..7]. */
static inline void finish32(float32x4_t *r) {
    const float32x4_t k = vdupq_n_f32(ORVIK_TBQ_HADAMARD32_SCALE);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) r[i] = bfly4(r[i]);
    bfly_regs(r, 8, 1);
    bfly_regs(r, 8, 2);
    bfly_regs(r, 8, 4);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) r[i] = vmulq_f32(r[i], k);
}

static inline void forward32(const float *x, float32x4_t *r) {
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) r[g] = vmulq_f32(vld1q_f32(x + 4 * g), vld1q_f32(FORK_F32 + 4 * g));
    finish32(r);
}

static inline void inverse32_store(float32x4_t *r, float *dst) {
    finish32(r);
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) vst1q_f32(dst + 4 * g, vmulq_f32(r[g], vld1q_f32(FORK_F32 + 4 * g)));
}

/* The fused sums of squares of four transformed blocks r[k][0..7], one block a
 * lane: each lane runs acc = fmaf(v[j], v[j], acc) over j = 0..31 in order,
 * fed by 4 x 4 transposes of the blocks' registers. */
static inline float32x4_t sums4(float32x4_t (*r)[8]) {
    float32x4_t acc = vdupq_n_f32(0.0f);
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) {
        const float32x4_t t0 = vtrn1q_f32(r[0][g], r[1][g]), t1 = vtrn2q_f32(r[0][g], r[1][g]);
        const float32x4_t t2 = vtrn1q_f32(r[2][g], r[3][g]), t3 = vtrn2q_f32(r[2][g], r[3][g]);
        const float64x2_t d0 = vreinterpretq_f64_f32(t0), d1 = vreinterpretq_f64_f32(t1);
        const float64x2_t d2 = vreinterpretq_f64_f32(t2), d3 = vreinterpretq_f64_f32(t3);
        const float32x4_t c0 = vreinterpretq_f32_f64(vtrn1q_f64(d0, d2)); /* value 4g of every block */
        const float32x4_t c1 = vreinterpretq_f32_f64(vtrn1q_f64(d1, d3));
        const float32x4_t c2 = vreinterpretq_f32_f64(vtrn2q_f64(d0, d2));
        const float32x4_t c3 = vreinterpretq_f32_f64(vtrn2q_f64(d1, d3));
        acc = vfmaq_f32(acc, c0, c0);
        acc = vfmaq_f32(acc, c1, c1);
        acc = vfmaq_f32(acc, c2, c2);
        acc = vfmaq_f32(acc, c3, c3);
    }
    return acc;
}

/* Mean squares, roots and reciprocals of four blocks side by side: each lane
 * is the scalar code's binary32 operation. */
static inline void scales4(float32x4_t sums, float *ms, float *rms, float *inv) {
    const float32x4_t m = vmulq_f32(sums, vdupq_n_f32(0.03125f));
    const float32x4_t r = vsqrtq_f32(m);
    vst1q_f32(ms, m);
    vst1q_f32(rms, r);
    vst1q_f32(inv, vdivq_f32(vdupq_n_f32(1.0f), r));
}

/* Bytes idx[j] | idx[j + 16] << 4 for j = 0..15 (idx = the 32 values in
 * eight registers). */
static inline void store_nibbles(const uint32x4_t *idx, uint8_t *out) {
    uint16x4_t n[4];
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) n[g] = vmovn_u32(vorrq_u32(idx[g], vshlq_n_u32(idx[g + 4], 4)));
    vst1q_u8(out, vcombine_u8(vmovn_u16(vcombine_u16(n[0], n[1])), vmovn_u16(vcombine_u16(n[2], n[3]))));
}

static void turbo4_quantize_neon(const float *src, block_turbo4 *dst) {
    float32x4_t r[4][8];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) forward32(src + 32 * k, r[k]);
    float ms[4], rmsv[4], invv[4];
    scales4(sums4(r), ms, rmsv, invv);
    const sorted15 mids = sorted15_make(ORVIK_TURBO_MID_4BIT, 15);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        block_turbo4_sub *sb = &dst->sub[k];
        sb->scale = turbo_fp32_to_fp16_inline(rmsv[k]);
        if (ms[k] == 0.0f) {
            memset(sb->qs, 0, sizeof sb->qs);
            continue;
        }
        const float32x4_t inv = vdupq_n_f32(invv[k]);
        uint32x4_t idx[8];
#pragma GCC unroll 8
        for (int g = 0; g < 8; ++g) idx[g] = count_nlt_sorted15(vmulq_f32(inv, r[k][g]), &mids);
        store_nibbles(idx, sb->qs);
    }
}

/* The 32 values of sixteen index bytes (low nibbles values 0..15, high
 * nibbles 16..31) from a sixteen-entry table, times scale. */
static inline void nibbles_to_values(const uint8_t *qs, const uint8x16x4_t *t, float scale, float32x4_t *r) {
    const uint8x16_t x = vld1q_u8(qs);
    const float32x4_t s = vdupq_n_f32(scale);
    neon_lookup16(t, neon_low_nibbles(x), r);
    neon_lookup16(t, neon_high_nibbles(x), r + 4);
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) r[g] = vmulq_f32(r[g], s);
}

static void turbo4_dequantize_neon(const block_turbo4 *src, float *dst) {
    const uint8x16x4_t t = neon_planes16(ORVIK_TURBO_CENTROIDS_4BIT, 16);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        float32x4_t r[8];
        nibbles_to_values(src->sub[k].qs, &t, turbo_fp16_to_fp32_inline(src->sub[k].scale), r);
#pragma GCC unroll 8
        for (int g = 0; g < 8; ++g) vst1q_f32(dst + 32 * k + 4 * g, r[g]);
    }
}

/* ---- TBQ. */

/* The codebook of one width, prepared for the nearest-entry search: the
 * table's bytes and the thresholds b[1..] the lower neighbour is counted
 * with (b[1..6] one by one for TBQ3, b[1..15] by binary search, capped at
 * 14, for TBQ4). */
typedef struct {
    int last;
    uint8x16x2_t b8;
    uint8x16x4_t b16;
    float32x4_t t[6];
    sorted15 s;
} tbq_book;

static inline tbq_book tbq3_book(void) {
    tbq_book k;
    memset(&k, 0, sizeof k);
    k.last = 7;
    k.b8 = bytes8(ORVIK_TBQ3_CODEBOOK);
    broadcast(ORVIK_TBQ3_CODEBOOK + 1, 6, k.t);
    return k;
}

static inline tbq_book tbq4_book(void) {
    tbq_book k;
    memset(&k, 0, sizeof k);
    k.last = 15;
    k.b16 = bytes16(ORVIK_TBQ4_CODEBOOK);
    k.s = sorted15_make(ORVIK_TBQ4_CODEBOOK + 1, 14);
    return k;
}

/* Nearest entry, ties to the lower index, NaN to the last: the lower
 * neighbour lo counts the entries b[1..last-1] that y is not below, and
 * (y - b[lo]) <= (b[lo + 1] - y) keeps it. */
static inline uint32x4_t nearest(float32x4_t y, const tbq_book *k) {
    uint32x4_t lo;
    float32x4_t blo, bhi;
    if (k->last == 7) {
        lo = count_nlt(y, k->t, 6);
        blo = lookup8(k->b8, lo);
        bhi = lookup8(k->b8, vaddq_u32(lo, vdupq_n_u32(1)));
    } else {
        lo = count_nlt_sorted15(y, &k->s);
        blo = lookup16(k->b16, lo);
        bhi = lookup16(k->b16, vaddq_u32(lo, vdupq_n_u32(1)));
    }
    const uint32x4_t le = vcleq_f32(vsubq_f32(y, blo), vsubq_f32(bhi, y));
    return vbslq_u32(le, lo, vaddq_u32(lo, vdupq_n_u32(1)));
}

/* One block's indices (all 0 when the mean square is 0); returns the
 * scale's half. */
static inline uint16_t tbq_indices(const float *src, const tbq_book *k, uint32x4_t *idx) {
    float32x4_t r[8];
    forward32(src, r);
    float acc = 0.0f;
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) acc = chain_fma4(acc, r[g]);
    const float ms = acc * 0.03125f;
    const float rms = sqrt1(ms);
    if (ms == 0.0f) {
#pragma GCC unroll 8
        for (int g = 0; g < 8; ++g) idx[g] = vdupq_n_u32(0);
    } else {
        const float32x4_t inv = vdupq_n_f32(1.0f / rms);
#pragma GCC unroll 8
        for (int g = 0; g < 8; ++g) idx[g] = nearest(vmulq_f32(inv, r[g]), k);
    }
    return turbo_fp32_to_fp16_inline(rms);
}

static inline void tbq3_store(const uint32x4_t *idx, uint16_t h, block_tbq3 *dst) {
    /* Value i at bit 3 (i % 8) of its group's 24-bit word; the bits are
     * disjoint, so pairwise sums are ORs. */
    const int32x4_t sh_a = vreinterpretq_s32_u32(lanes_u32(0, 3, 6, 9));
    const int32x4_t sh_b = vreinterpretq_s32_u32(lanes_u32(12, 15, 18, 21));
    uint32x4_t c[8];
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) c[g] = vshlq_u32(idx[g], (g & 1) ? sh_b : sh_a);
    const uint32x4_t q0 = vpaddq_u32(vpaddq_u32(c[0], c[1]), vpaddq_u32(c[2], c[3]));
    const uint32x4_t q1 = vpaddq_u32(vpaddq_u32(c[4], c[5]), vpaddq_u32(c[6], c[7]));
    const uint32x4_t words = vpaddq_u32(q0, q1); /* the four groups' words */
    static const uint8_t pick[16] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 255, 255, 255, 255};
    uint8_t bytes[16];
    vst1q_u8(bytes, vqtbl1q_u8(vreinterpretq_u8_u32(words), vld1q_u8(pick)));
    dst->scale = h;
    memcpy(dst->qs, bytes, 12);
}

static void tbq3_quantize_neon(const float *src, block_tbq3 *dst) {
    const tbq_book k = tbq3_book();
    uint32x4_t idx[8];
    const uint16_t h = tbq_indices(src, &k, idx);
    tbq3_store(idx, h, dst);
}

static void tbq4_quantize_neon(const float *src, block_tbq4 *dst) {
    const tbq_book k = tbq4_book();
    uint32x4_t idx[8];
    dst->scale = tbq_indices(src, &k, idx);
    store_nibbles(idx, dst->qs);
}

/* The four blocks of a row together, each as tbq_indices: the transforms,
 * the four fused chains of squares side by side (each in index order), then
 * per block its scale and indices. */
static inline __attribute__((always_inline)) void tbq_row(const float *src, const tbq_book *b, void *dst) {
    float32x4_t r[4][8];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) forward32(src + 32 * k, r[k]);
    float ms[4], rmsv[4], invv[4];
    scales4(sums4(r), ms, rmsv, invv);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        uint32x4_t idx[8];
        if (ms[k] == 0.0f) {
#pragma GCC unroll 8
            for (int g = 0; g < 8; ++g) idx[g] = vdupq_n_u32(0);
        } else {
            const float32x4_t inv = vdupq_n_f32(invv[k]);
#pragma GCC unroll 8
            for (int g = 0; g < 8; ++g) idx[g] = nearest(vmulq_f32(inv, r[k][g]), b);
        }
        const uint16_t h = turbo_fp32_to_fp16_inline(rmsv[k]);
        if (b->last == 7) {
            tbq3_store(idx, h, (block_tbq3 *)dst + k);
        } else {
            block_tbq4 *d = (block_tbq4 *)dst + k;
            d->scale = h;
            store_nibbles(idx, d->qs);
        }
    }
}

static void tbq3_quantize_row_neon(const float *src, block_tbq3 *dst) {
    const tbq_book k = tbq3_book();
    tbq_row(src, &k, dst);
}

static void tbq4_quantize_row_neon(const float *src, block_tbq4 *dst) {
    const tbq_book k = tbq4_book();
    tbq_row(src, &k, dst);
}

static void tbq3_decode_neon(const block_tbq3 *src, float *dst) {
    const float sf = turbo_fp16_to_fp32_inline(src->scale);
    if (sf == 0.0f) {
        memset(dst, 0, 32 * sizeof *dst);
        return;
    }
    const uint8x16x4_t t = neon_planes16(ORVIK_TBQ3_CODEBOOK, 8);
    const float32x4_t s = vdupq_n_f32(sf);
    uint8x16_t lo, hi;
    neon_tbq3_idx32(src->qs, &lo, &hi);
    float32x4_t r[8];
    neon_lookup16(&t, lo, r);
    neon_lookup16(&t, hi, r + 4);
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) r[g] = vmulq_f32(r[g], s);
    inverse32_store(r, dst);
}

static void tbq4_decode_neon(const block_tbq4 *src, float *dst) {
    const float sf = turbo_fp16_to_fp32_inline(src->scale);
    if (sf == 0.0f) {
        memset(dst, 0, 32 * sizeof *dst);
        return;
    }
    const uint8x16x4_t t = neon_planes16(ORVIK_TBQ4_CODEBOOK, 16);
    float32x4_t r[8];
    nibbles_to_values(src->qs, &t, sf, r);
    inverse32_store(r, dst);
}

const struct turbo_kernel_table turbo_kernels_neon = {
    .name = "neon",
    .rotate = turbo_rotate_neon,
    .normalize_rotate = turbo_normalize_rotate_neon,
    .turbo3_quantize = turbo3_quantize_neon,
    .turbo3_dequantize = turbo3_dequantize_neon,
    .dot_f64 = turbo_dot_f64_neon,
    .turbo4_quantize = turbo4_quantize_neon,
    .turbo4_dequantize = turbo4_dequantize_neon,
    .tbq3_quantize = tbq3_quantize_neon,
    .tbq4_quantize = tbq4_quantize_neon,
    .tbq3_quantize_row = tbq3_quantize_row_neon,
    .tbq4_quantize_row = tbq4_quantize_row_neon,
    .tbq3_decode = tbq3_decode_neon,
    .tbq4_decode = tbq4_decode_neon,
    .tcq_search = tcq_search_portable,
};
