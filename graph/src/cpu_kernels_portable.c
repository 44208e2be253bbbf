/*
 * The portable kernel table: plain loops that define, operation by
 * operation, what every SIMD level computes (cpu_kernels.h).
 */
#include "cpu_exp.h"
#include "cpu_kernels.h"
#include "cpu_tables.h"
#include "orvik_codec_internal.h"

#include <math.h>

/* The fixed lane tree of every dot product. */
static float lane_tree(const float * l) {
    /* Float addition is not associative, so the pairing order is part of the result. Each step
       adds the upper half of the lanes onto the lower half: s4[0] ends up holding lanes 0, 4, 8 up
       to 28, s2a the even lanes and s2b the odd ones. Another order could change the last bits. */
    float s16[16], s8[8], s4[4];
    for (int i = 0; i < 16; i++) s16[i] = l[i] + l[i + 16];
    for (int i = 0; i < 8; i++) s8[i] = s16[i] + s16[i + 8];
    for (int i = 0; i < 4; i++) s4[i] = s8[i] + s8[i + 4];
    const float s2a = s4[0] + s4[2], s2b = s4[1] + s4[3];
    return s2a + s2b;
}

/* q . v over n values: lane d % 32 by fused multiply-adds in ascending d. */
static float lane_dot(const float * q, const float * v, int64_t n) {
    /* Lanes that no value reaches stay zero, so n below 32 needs no special case and n of 0 gives
       0. Index 37 lands in lane 5, after index 5. fmaf rounds once per step; a separate multiply
       and add would round twice and could differ. */
    float l[32] = {0};
    for (int64_t d = 0; d < n; d++) l[d & 31] = fmaf(q[d], v[d], l[d & 31]);
    return lane_tree(l);
}

/* Scores one decoded key t against every query. out holds one row per query, ld floats apart, with
   the key as column: query 2, key 7 and ld 100 write out[207]. */
static void score_rows(const float * v, int64_t D, const float * const * qp, int nq, float * out, int64_t ld,
                       int64_t t) {
    for (int m = 0; m < nq; m++) out[m * ld + t] = lane_dot(qp[m], v, D);
}

void cpu_p_score_f32(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                     int64_t ld, int64_t D, int use_qjl) {
    (void)use_qjl;
    for (int64_t t = 0; t < n; t++) {
        /* stride counts bytes, and the row is read in place as floats, so k and stride must keep
           float alignment. */
        const float * kr = (const float *)(const void *)(k + (size_t)t * stride);
        score_rows(kr, D, qp, nq, out, ld, t);
    }
}

/* Key rows decoded into D floats (the format's working order, block scales
 * applied), then scored. */
typedef void (*row_dec_fn)(const uint8_t * row, int64_t D, float * v);

static void score_decoded(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                          int64_t ld, int64_t D, row_dec_fn dec) {
    float v[CPU_MAX_HEAD_DIM];
    for (int64_t t = 0; t < n; t++) {
        dec(k + (size_t)t * stride, D, v);
        score_rows(v, D, qp, nq, out, ld, t);
    }
}

static void row_f16(const uint8_t * row, int64_t D, float * v) {
    for (int64_t d = 0; d < D; d++) v[d] = cpu_f16[orvik_load_u16(row + 2 * d)];
}

static void row_turbo3(const uint8_t * row, int64_t D, float * v) {
    (void)D;
    const block_turbo3 * b = (const block_turbo3 *)(const void *)row;
    for (unsigned i = 0; i < 128; i++)
        v[i] = ORVIK_TURBO_CENTROIDS_3BIT[orvik_turbo3_index(b, i)] * cpu_f16[b->sub[i >> 5].scale];
}

/* D is 128, or 64 for rows of two sub-blocks. */
static void row_turbo4(const uint8_t * row, int64_t D, float * v) {
    const block_turbo4_sub * sub = (const block_turbo4_sub *)(const void *)row;
    for (unsigned i = 0; i < (unsigned)D; i++) {
        const block_turbo4_sub * s = &sub[i >> 5];
        v[i] = ORVIK_TURBO_CENTROIDS_4BIT[orvik_nibble32_index(s->qs, i & 31u)] * cpu_f16[s->scale];
    }
}

static void row_tcq(const uint8_t * row, int64_t D, float * v) {
    (void)D;
    const block_turbo3_tcq * b = (const block_turbo3_tcq *)(const void *)row;
    const float s = cpu_f16[b->scale];
    for (unsigned i = 0; i < 128; i++) v[i] = ORVIK_TURBO3_TCQ_CODEBOOK[orvik_tcq_index(b, i)] * s;
}

void cpu_p_score_polar(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                       int64_t ld, int64_t D, int use_qjl) {
    (void)D;
    const float * f16 = cpu_f16;
    float v[128];
    for (int64_t t = 0; t < n; t++) {
        const block_q4_polar * b = (const block_q4_polar *)(const void *)(k + (size_t)t * stride);
        /* Codes are stored in a different order from the query's values, and cpu_polar_pos gives
           the slot each belongs in. It must reach all 128 slots, because v starts uninitialised. */
        for (unsigned j = 0; j < 128; j++) v[cpu_polar_pos((int)j)] = ORVIK_POLAR_Q4_CENTROIDS[orvik_polar_code(b, j)];
        const float r = (b->residual_sign & 1) ? ORVIK_POLAR_RESIDUAL_STEP : -ORVIK_POLAR_RESIDUAL_STEP;
        const float rho = f16[b->norm] * ORVIK_POLAR_INV_SCALE;
        for (int m = 0; m < nq; m++) {
            float dot = lane_dot(qp[m], v, 128);
            /* The residual term joins before the multiplication by rho, so the norm scales it too.
               The query's CPU_POLAR_QP_RESIDUAL entry is read only when use_qjl is set, and must
               be filled in by then. */
            if (use_qjl) dot = fmaf(r, qp[m][CPU_POLAR_QP_RESIDUAL], dot);
            out[m * ld + t] = rho * dot;
        }
    }
}

/* Here qp[m] is not a vector but a lookup table of 88 groups of 8 partial sums, 704 floats. Each
   group of three sign bits picks one entry, which replaces the multiplications of a dot product. */
void cpu_p_score_qjl(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                     int64_t ld, int64_t D, int use_qjl) {
    (void)D;
    (void)use_qjl;
    for (int64_t t = 0; t < n; t++) {
        const block_qjl1_256 * b = (const block_qjl1_256 *)(const void *)(k + (size_t)t * stride);
        uint32_t dw[8];
        memcpy(dw, b->signs, sizeof dw);
        const float nk = orvik_bf16_to_fp32_inline(b->norm) * ORVIK_QJL_SCORE_FACTOR;
        for (int m = 0; m < nq; m++) {
            const float * tab = qp[m];
            float sum = 0.0f;
            /* Word 1, group 2 with bits 5 reads tab[(11 + 2) * 8 + 5], which is tab[109]. Eleven
               groups of three would need 33 bits, so group 10 gets only the top two bits of the
               word and reads just the first four of its entries. */
            for (int w = 0; w < 8; w++)
                for (int j = 0; j < 11; j++) sum += tab[(w * 11 + j) * 8 + ((dw[w] >> (3 * j)) & 7u)];
            out[m * ld + t] = nk * sum;
        }
    }
}

/* The 32 codes of one block as floats: TBQ3 and TBQ4 codebook entries,
 * int8 codes, int4 codes less 8. */
typedef void (*codes32_fn)(const uint8_t * blk, float * c);
static void codes_tbq3(const uint8_t * blk, float * c) {
    for (unsigned i = 0; i < 32; i++)
        c[i] = ORVIK_TBQ3_CODEBOOK[orvik_tbq3_index((const block_tbq3 *)(const void *)blk, i)];
}
static void codes_tbq4(const uint8_t * blk, float * c) {
    const block_tbq4 * b = (const block_tbq4 *)(const void *)blk;
    for (unsigned i = 0; i < 32; i++) c[i] = ORVIK_TBQ4_CODEBOOK[orvik_nibble32_index(b->qs, i)];
}
static void codes_q8_0(const uint8_t * blk, float * c) {
    const block_q8_0 * b = (const block_q8_0 *)(const void *)blk;
    for (int i = 0; i < 32; i++) c[i] = (float)b->qs[i];
}
static void codes_q4_0(const uint8_t * blk, float * c) {
    const block_q4_0 * b = (const block_q4_0 *)(const void *)blk;
    for (int i = 0; i < 16; i++) {
        c[i] = (float)((int)(b->qs[i] & 15u) - 8);
        c[i + 16] = (float)((int)(b->qs[i] >> 4) - 8);
    }
}

/* int8 and int4 keys: D / 32 blocks, each opening with its half scale;
 * each value code x scale (one multiplication). */
static void row_blocks32(const uint8_t * row, int64_t D, float * v, size_t bytes, codes32_fn codes) {
    for (int64_t j = 0; j < D / 32; j++) {
        float c[32];
        codes(row + bytes * (size_t)j, c);
        const float s = cpu_f16[orvik_load_u16(row + bytes * (size_t)j)];
        for (int i = 0; i < 32; i++) v[32 * j + i] = c[i] * s;
    }
}
static void row_q8_0(const uint8_t * row, int64_t D, float * v) {
    row_blocks32(row, D, v, sizeof(block_q8_0), codes_q8_0);
}
static void row_q4_0(const uint8_t * row, int64_t D, float * v) {
    row_blocks32(row, D, v, sizeof(block_q4_0), codes_q4_0);
}

#define SCORE_DECODED(fmt)                                                                                             \
  void cpu_p_score_##fmt(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,   \
                         int64_t ld, int64_t D, int use_qjl) {                                                         \
    (void)use_qjl;                                                                                                     \
    score_decoded(k, stride, n, qp, nq, out, ld, D, row_##fmt);                                                        \
  }
SCORE_DECODED(f16)
SCORE_DECODED(turbo3)
SCORE_DECODED(turbo4)
SCORE_DECODED(tcq)
SCORE_DECODED(q8_0)
SCORE_DECODED(q4_0)

static int live_bit(const uint8_t * live, int64_t t) { return (live[t >> 3] >> (t & 7)) & 1; }

/* w * s, or +0 where w is zero, so that a zero weight adds nothing even
 * beside a non-finite scale. */
static float weight_times(float w, float s) { return w != 0.0f ? w * s : 0.0f; }

/* Adds one token's row, times its weight, to each query's sums. Weights lie one row per query, ldw
   apart, and sums acc_ld apart. The sums are added to, not reset, so acc must hold valid values
   beforehand. */
static void accum_floats(const float * v, int64_t Dv, const float * w, int64_t ldw, int nq, float * acc, int64_t acc_ld,
                         int64_t t) {
    for (int m = 0; m < nq; m++) {
        const float wt = w[m * ldw + t];
        float * a = acc + m * acc_ld;
        for (int64_t i = 0; i < Dv; i++) a[i] = fmaf(wt, v[i], a[i]);
    }
}

void cpu_p_accum_f32(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw, const uint8_t * live,
                     int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {
    (void)use_qjl;
    for (int64_t t = 0; t < n; t++)
        if (live_bit(live, t))
            accum_floats((const float *)(const void *)(v + (size_t)t * stride), Dv, w, ldw, nq, acc, acc_ld, t);
}

void cpu_p_accum_f16(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw, const uint8_t * live,
                     int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {
    (void)use_qjl;
    const float * f16 = cpu_f16;
    float x[CPU_MAX_HEAD_DIM];
    for (int64_t t = 0; t < n; t++) {
        /* A dead token is skipped before its row or its weights are read, so neither can affect
           the sums. */
        if (!live_bit(live, t)) continue;
        const uint8_t * vr = v + (size_t)t * stride;
        for (int64_t i = 0; i < Dv; i++) x[i] = f16[orvik_load_u16(vr + 2 * i)];
        accum_floats(x, Dv, w, ldw, nq, acc, acc_ld, t);
    }
}

/* Rows of Dv / 32 blocks of `bytes`, each opening with its half scale
 * (Dv is 128 or 64 for TBQ3 and TBQ4): per live token and block, w x scale
 * times the block's codes into every query's sums. */
static void accum_blocks32(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw,
                           const uint8_t * live, int nq, float * acc, int64_t acc_ld, int64_t Dv, size_t bytes,
                           codes32_fn codes) {
    const float * f16 = cpu_f16;
    for (int64_t t = 0; t < n; t++) {
        if (!live_bit(live, t)) continue;
        const uint8_t * row = v + (size_t)t * stride;
        for (int64_t b = 0; b < Dv / 32; b++) {
            float c[32];
            codes(row + bytes * (size_t)b, c);
            const float s = f16[orvik_load_u16(row + bytes * (size_t)b)];
            for (int m = 0; m < nq; m++) {
                const float p = weight_times(w[m * ldw + t], s);
                float * a = acc + m * acc_ld + 32 * b;
                for (int i = 0; i < 32; i++) a[i] = fmaf(p, c[i], a[i]);
            }
        }
    }
}

#define ACCUM_BLOCKS32(fmt, block)                                                                                     \
  void cpu_p_accum_##fmt(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw,                    \
                         const uint8_t * live, int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {         \
    (void)use_qjl;                                                                                                     \
    accum_blocks32(v, stride, n, w, ldw, live, nq, acc, acc_ld, Dv, sizeof(block), codes_##fmt);                       \
  }
ACCUM_BLOCKS32(tbq3, block_tbq3)
ACCUM_BLOCKS32(tbq4, block_tbq4)
ACCUM_BLOCKS32(q8_0, block_q8_0)
ACCUM_BLOCKS32(q4_0, block_q4_0)

void cpu_p_accum_polar(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw, const uint8_t * live,
                       int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {
    (void)Dv;
    const float * f16 = cpu_f16;
    for (int64_t t = 0; t < n; t++) {
        if (!live_bit(live, t)) continue;
        const block_q4_polar * b = (const block_q4_polar *)(const void *)(v + (size_t)t * stride);
        float c[128];
        for (unsigned j = 0; j < 128; j++) c[cpu_polar_pos((int)j)] = ORVIK_POLAR_Q4_CENTROIDS[orvik_polar_code(b, j)];
        /* This is the bare norm, without the ORVIK_POLAR_INV_SCALE factor that cpu_p_score_polar
           applies. */
        const float rho = f16[b->norm];
        const float r = (b->residual_sign & 1) ? ORVIK_POLAR_RESIDUAL_STEP : -ORVIK_POLAR_RESIDUAL_STEP;
        for (int m = 0; m < nq; m++) {
            const float p = weight_times(w[m * ldw + t], rho);
            float * a = acc + m * acc_ld;
            for (int j = 0; j < 128; j++) a[j] = fmaf(p, c[j], a[j]);
            /* The residual is gathered as one signed running sum per query rather than spread over
               the 128 values, so each row of acc needs room for the CPU_POLAR_RACC slot when
               use_qjl is set. */
            if (use_qjl) a[CPU_POLAR_RACC] = fmaf(p, r, a[CPU_POLAR_RACC]);
        }
    }
}

float cpu_p_logits(float * x, int64_t n, const struct cpu_logit_args * a) {
    const float * f16 = cpu_f16;
    float mx = -INFINITY;
    for (int64_t t = 0; t < n; t++) {
        float y = x[t] * a->mul;
        if (a->cap > 0.0f) y = fabsf(y) < CPU_SOFTCAP_LINEAR ? x[t] * a->scale : a->cap * tanh_fixed(y);
        if (a->mask) {
            const float mv = f16[a->mask[t]];
            y = mv == -INFINITY ? -INFINITY : y + a->slope * mv;
        }
        x[t] = y;
        mx = y > mx ? y : mx;
    }
    return mx;
}

/* Finishes a sum begun elsewhere: entries before i0 must already be in part, grouped by index
   modulo 8, with their nz bits set. Bits are only ever set here, so those from i0 on must start
   clear. */
double cpu_p_exp_sum_tail(float * r, int64_t i0, int64_t n, float mx, uint8_t * nz, double * part) {
    for (int64_t i = i0; i < n; i++) {
        /* Subtracting the maximum makes the largest exponent 0, which prevents overflow. mx must
           be finite, since -INFINITY minus itself is NaN. */
        r[i] = exp_fixed(r[i] - mx);
        part[i & 7] += (double)r[i];
        /* Entries whose exponential came out as exactly zero get no bit. The layout is the one
           live_bit reads: entry 13 sets bit 5 of nz[1]. */
        if (r[i] != 0.0f) nz[i >> 3] = (uint8_t)(nz[i >> 3] | 1u << (i & 7));
    }
    /* The eight partial sums are added in ascending order, again because the order affects
       rounding. */
    double s = part[0];
    for (int k = 1; k < 8; k++) s += part[k];
    return s;
}

double cpu_p_exp_sum(float * r, int64_t n, float mx, uint8_t * nz) {
    double part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    return cpu_p_exp_sum_tail(r, 0, n, mx, nz, part);
}

const struct cpu_kernels cpu_kernels_portable = {
    .name = "portable",
    .score = {cpu_p_score_f32, cpu_p_score_f16, cpu_p_score_turbo3, cpu_p_score_turbo4, cpu_p_score_tcq,
              cpu_p_score_polar, cpu_p_score_qjl, cpu_p_score_q8_0, cpu_p_score_q4_0},
    .accum = {cpu_p_accum_f32, cpu_p_accum_f16, cpu_p_accum_tbq3, cpu_p_accum_tbq4, cpu_p_accum_polar, cpu_p_accum_q8_0,
              cpu_p_accum_q4_0},
    .logits = cpu_p_logits,
    .exp_sum = cpu_p_exp_sum,
};
