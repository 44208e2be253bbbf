/*
 * cpu_kernels_body.h - the CPU backend's vector kernels, written once.
 *
 * Each SIMD level's file (cpu_kernels_avx2.c, cpu_kernels_avx512.c,
 * cpu_kernels_neon.c) is compiled for its instruction set, includes its
 * vector vocabulary (cpu_vec_<level>.h), defines its format decoders, then
 * includes this file, which builds every kernel of cpu_kernels.h from them
 * and fills the level's table. The operations and their order are the
 * portable kernels' (cpu_kernels.h), so every level gives the same bits.
 *
 * The vocabulary: cv_f (CV_LANES floats), cv_i (as many 32-bit integers),
 * cv_m (a lane mask); cv_set1, cv_zero, cv_load, cv_store (unaligned),
 * cv_load_half (CV_LANES halves to floats), cv_add, cv_sub, cv_mul, cv_div,
 * cv_fma(a, b, c) = a * b + c rounded once, cv_abs; cv_lt, cv_gt, cv_eq,
 * cv_isnan give masks, cv_select(m, a, b) = m ? a : b, cv_bits the mask as
 * bits (lane l at bit l); cv_trunc (toward zero), cv_iset1, cv_iadd, cv_ilt,
 * cv_iand(m, a) = m ? a : 0, cv_pow2(e) (the float of bits e << 23); the two
 * reduction steps cv_fold1 and cv_fold2 (below, cv_tree), cv_lane(x, l)
 * (lane l, l a constant); cv_parts, the
 * eight double partial sums of an exponential sum, fed CV_EXP_BLOCK floats
 * at a time.
 *
 * The level file also sets:
 *   CV_NAME, CV_TABLE   the table's name and symbol;
 *   CV_SLICE            values a decoder call gives (16 or 32);
 *   CV_FROWS, CV_TROWS  queries whose multiply-adds run together, and
 *                       queries whose lane trees are folded together;
 *   CV_VROWS            queries whose value sums stay in registers;
 * and the decoders, each writing CV_SLICE values of slice s of a row as
 * CV_SLICE / CV_LANES registers (the format's working order):
 *   kdec_turbo3, kdec_turbo4, kdec_tcq, kdec_polar (key rows; block scale
 *   applied, Polar without its norm), vdec_tbq3, vdec_tbq4, vdec_polar
 *   (value rows, unscaled), codes_q8_0 and codes_q4_0 (the integer codes of
 *   int8 and int4 blocks, int4's less 8), and cv_score_qjl, its QJL scorer.
 */
#ifndef CV_LANES
#  error "include a vector vocabulary (cpu_vec_*.h) first"
#endif

#include "cpu_exp.h"
#include "cpu_kernels.h"
#include "cpu_tables.h"
#include "orvik_codec_internal.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

/* Registers of one slice, and of the 32 lanes of one dot product. */
#define CV_SV (CV_SLICE / CV_LANES)
#define CV_DOTV (32 / CV_LANES)

typedef void (*cv_dec_fn)(const uint8_t * row, int s, cv_f * v);

/* ------------------------------------------------------------------------ */
/* Exponentials and logits                                                   */
/* ------------------------------------------------------------------------ */

/* exp_fixed (cpu_exp.h) of every lane. Lanes below the cut-off or NaN may
 * hold any n: their power of two is garbage but replaced at the end, and the
 * conversion never traps. */
CV_INLINE cv_f cv_exp(cv_f x) {
    const cv_m nan = cv_isnan(x), tiny = cv_lt(x, cv_set1(CPU_EXP_MIN));
    const cv_f t = cv_add(cv_mul(x, cv_set1(CPU_EXP_LOG2E)), cv_set1(CPU_EXP_SHIFT));
    const cv_f n = cv_sub(t, cv_set1(CPU_EXP_SHIFT));
    cv_f r = cv_sub(x, cv_mul(n, cv_set1(CPU_EXP_LN2_HI)));
    r = cv_sub(r, cv_mul(n, cv_set1(CPU_EXP_LN2_LO)));
    const cv_f z = cv_mul(r, r);
    cv_f y = cv_set1(CPU_EXP_C6);
    y = cv_add(cv_mul(y, r), cv_set1(CPU_EXP_C5));
    y = cv_add(cv_mul(y, r), cv_set1(CPU_EXP_C4));
    y = cv_add(cv_mul(y, r), cv_set1(CPU_EXP_C3));
    y = cv_add(cv_mul(y, r), cv_set1(CPU_EXP_C2));
    y = cv_add(cv_mul(y, r), cv_set1(CPU_EXP_C1));
    y = cv_add(cv_mul(y, z), r);
    y = cv_add(y, cv_set1(1.0f));
    const cv_i ni = cv_trunc(n);
    const cv_m sub = cv_ilt(ni, cv_iset1(CPU_EXP_SUBNORMAL_N));
    const cv_i e = cv_iadd(cv_iadd(ni, cv_iand(sub, cv_iset1(64))), cv_iset1(127));
    const cv_f back = cv_select(sub, cv_set1(CPU_EXP_TWO_M64), cv_set1(1.0f));
    cv_f res = cv_mul(cv_mul(y, cv_pow2(e)), back);
    res = cv_select(tiny, cv_zero(), res);
    return cv_select(nan, x, res);
}

/* tanh_fixed of every lane. */
CV_INLINE cv_f cv_tanh(cv_f y) {
    const cv_m neg = cv_lt(y, cv_zero());
    const cv_f a = cv_select(neg, cv_sub(cv_zero(), y), y);
    const cv_f e = cv_exp(cv_mul(cv_set1(-2.0f), a));
    const cv_f one = cv_set1(1.0f);
    const cv_f t = cv_div(cv_sub(one, e), cv_add(one, e));
    return cv_select(neg, cv_sub(cv_zero(), t), t);
}

/* CV_EXP_BLOCK lanes a step, each block's lanes into the eight partial
 * sums in ascending order; the portable loop finishes. */
static double cv_exp_sum(float * r, int64_t n, float mx, uint8_t * nz) {
    const cv_f vmx = cv_set1(mx);
    cv_parts s = cv_parts_zero();
    int64_t i = 0;
    for (; i + CV_EXP_BLOCK <= n; i += CV_EXP_BLOCK) {
        cv_f e[CV_EXP_BLOCK / CV_LANES];
        unsigned zero = 0;
#pragma GCC unroll 32
        for (int j = 0; j < CV_EXP_BLOCK / CV_LANES; j++) {
            e[j] = cv_exp(cv_sub(cv_load(r + i + j * CV_LANES), vmx));
            cv_store(r + i + j * CV_LANES, e[j]);
            zero |= cv_bits(cv_eq(e[j], cv_zero())) << (j * CV_LANES);
        }
        cv_parts_add(&s, e);
#pragma GCC unroll 32
        for (int b = 0; b < CV_EXP_BLOCK / 8; b++)
            nz[(i >> 3) + b] = (uint8_t)(nz[(i >> 3) + b] | (~zero >> (8 * b) & 0xFFu));
    }
    double part[8];
    cv_parts_store(part, s);
    return cpu_p_exp_sum_tail(r, i, n, mx, nz, part);
}

static float cv_logits(float * x, int64_t n, const struct cpu_logit_args * a) {
    const cv_f mul = cv_set1(a->mul), cap = cv_set1(a->cap), slope = cv_set1(a->slope);
    const cv_f scale = cv_set1(a->scale), lin = cv_set1(CPU_SOFTCAP_LINEAR), ninf = cv_set1(-INFINITY);
    cv_f mx = ninf;
    int64_t t = 0;
    for (; t + CV_LANES <= n; t += CV_LANES) {
        const cv_f xt = cv_load(x + t);
        cv_f y = cv_mul(xt, mul);
        if (a->cap > 0.0f) y = cv_select(cv_lt(cv_abs(y), lin), cv_mul(xt, scale), cv_mul(cap, cv_tanh(y)));
        if (a->mask) {
            const cv_f m = cv_load_half(a->mask + t);
            y = cv_select(cv_eq(m, ninf), ninf, cv_add(y, cv_mul(slope, m)));
        }
        cv_store(x + t, y);
        mx = cv_select(cv_gt(y, mx), y, mx);
    }
    float part[CV_LANES];
    cv_store(part, mx);
    float m = -INFINITY;
#pragma GCC unroll 32
    for (int l = 0; l < CV_LANES; l++) m = part[l] > m ? part[l] : m;
    if (t < n) {
        struct cpu_logit_args rest = *a;
        if (rest.mask) rest.mask += t;
        const float mt = cpu_p_logits(x + t, n - t, &rest);
        m = mt > m ? mt : m;
    }
    return m;
}

/* ------------------------------------------------------------------------ */
/* Dot products                                                              */
/* ------------------------------------------------------------------------ */

/* The fixed lane tree of a dot product's 32 lanes: lanes l and l + w/2 are
 * added for w = 32, 16, 8, 4, 2 (cpu_kernels.h). cv_lanes_fold takes the
 * steps across registers, x holding the lanes in CV_DOTV registers (lanes
 * 0.., CV_LANES.., ...), and leaves one register; cv_tree takes the steps
 * within registers for CV_TROWS rows at once: the rows are packed by
 * cv_fold2 (row order kept: row r ends in group r of CV_LANES / CV_TROWS
 * lanes), the groups halved by cv_fold1, row r's sum the first lane of its
 * group. */
CV_INLINE cv_f cv_lanes_fold(cv_f * x) {
#pragma GCC unroll 32
    for (int h = CV_DOTV / 2; h >= 1; h /= 2)
#pragma GCC unroll 32
        for (int k = 0; k < h; k++) x[k] = cv_add(x[k], x[k + h]);
    return x[0];
}

#define CV_TREE_GROUP (CV_LANES / CV_TROWS)
CV_INLINE cv_f cv_tree(cv_f * s) {
#if CV_TROWS == 4
    s[0] = cv_fold2(cv_fold2(s[0], s[1], CV_LANES), cv_fold2(s[2], s[3], CV_LANES), CV_LANES / 2);
#elif CV_TROWS == 2
    s[0] = cv_fold2(s[0], s[1], CV_LANES);
#elif CV_TROWS != 1
#  error "CV_TROWS is 1, 2 or 4"
#endif
    /* The groups of CV_TREE_GROUP lanes halved down to one lane. */
    if (CV_TREE_GROUP >= 16) s[0] = cv_fold1(s[0], 16);
    if (CV_TREE_GROUP >= 8) s[0] = cv_fold1(s[0], 8);
    if (CV_TREE_GROUP >= 4) s[0] = cv_fold1(s[0], 4);
    if (CV_TREE_GROUP >= 2) s[0] = cv_fold1(s[0], 2);
    return s[0];
}

static const float cv_zero_query[CPU_MAX_HEAD_DIM] __attribute__((aligned(64)));

/* Scores of n rows of nsl slices for nq queries: a token's row decoded once,
 * then CV_TROWS queries a pass (their multiply-adds CV_FROWS at a time), each
 * query's lane d % 32 accumulating dimension d in ascending d. Polar rows
 * then add the residual dot and take the norm (pol). */
CV_INLINE void cv_score_rows(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                             int64_t ld, cv_dec_fn dec, const int nsl, int pol, int use_qjl) {
    const float * f16 = cpu_f16;
    cv_f dv[CPU_MAX_HEAD_DIM / CV_LANES];
    for (int64_t t = 0; t < n; t++) {
        const uint8_t * row = k + (size_t)t * stride;
#pragma GCC unroll 8
        for (int s = 0; s < nsl; s++) dec(row, s, dv + CV_SV * s);
        for (int m0 = 0; m0 < nq; m0 += CV_TROWS) {
            const int nr = nq - m0 < CV_TROWS ? nq - m0 : CV_TROWS;
            const float * q[CV_TROWS];
            for (int j = 0; j < CV_TROWS; j++) q[j] = j < nr ? qp[m0 + j] : cv_zero_query;
            cv_f sum[CV_TROWS];
#pragma GCC unroll 4
            for (int p = 0; p < CV_TROWS; p += CV_FROWS) {
                cv_f acc[CV_FROWS][CV_DOTV];
#pragma GCC unroll 32
                for (int j = 0; j < CV_FROWS; j++)
#pragma GCC unroll 32
                    for (int i = 0; i < CV_DOTV; i++) acc[j][i] = cv_zero();
                if (p < nr) {
#pragma GCC unroll 32
                    for (int i = 0; i < nsl * CV_SV; i++)
#pragma GCC unroll 4
                        for (int j = 0; j < CV_FROWS; j++)
                            acc[j][i % CV_DOTV] = cv_fma(cv_load(q[p + j] + CV_LANES * i), dv[i], acc[j][i % CV_DOTV]);
                }
#pragma GCC unroll 4
                for (int j = 0; j < CV_FROWS; j++) sum[p + j] = cv_lanes_fold(acc[j]);
            }
            /* Each dot product straight from its lane (j constant). */
            const cv_f dots = cv_tree(sum);
            const block_q4_polar * pb = (const block_q4_polar *)(const void *)row;
            const float res = pol && (pb->residual_sign & 1) ? ORVIK_POLAR_RESIDUAL_STEP : -ORVIK_POLAR_RESIDUAL_STEP;
            const float rho = pol ? f16[pb->norm] * ORVIK_POLAR_INV_SCALE : 1.0f;
#pragma GCC unroll 4
            for (int j = 0; j < CV_TROWS; j++) {
                if (j >= nr) break;
                float dot = cv_lane(dots, j * CV_TREE_GROUP);
                if (pol) {
                    if (use_qjl) dot = fmaf(res, q[j][CPU_POLAR_QP_RESIDUAL], dot);
                    dot = rho * dot;
                }
                out[(m0 + j) * ld + t] = dot;
            }
        }
    }
}

/* Float and half rows, and int8 and int4 key rows (code x block scale). */
CV_INLINE void cv_dec_f32(const uint8_t * row, int s, cv_f * v) {
#pragma GCC unroll 32
    for (int i = 0; i < CV_SV; i++) v[i] = cv_load((const float *)(const void *)row + CV_SLICE * s + CV_LANES * i);
}
CV_INLINE void cv_dec_f16(const uint8_t * row, int s, cv_f * v) {
#pragma GCC unroll 32
    for (int i = 0; i < CV_SV; i++) v[i] = cv_load_half(row + 2 * (CV_SLICE * s + CV_LANES * i));
}
CV_INLINE void kdec_q8_0(const uint8_t * row, int s, cv_f * v) {
    const cv_f sc = cv_set1(cpu_f16[((const block_q8_0 *)(const void *)row)[s * CV_SLICE / 32].d]);
    codes_q8_0(row, s, v);
#pragma GCC unroll 32
    for (int i = 0; i < CV_SV; i++) v[i] = cv_mul(v[i], sc);
}
CV_INLINE void kdec_q4_0(const uint8_t * row, int s, cv_f * v) {
    const cv_f sc = cv_set1(cpu_f16[((const block_q4_0 *)(const void *)row)[s * CV_SLICE / 32].d]);
    codes_q4_0(row, s, v);
#pragma GCC unroll 32
    for (int i = 0; i < CV_SV; i++) v[i] = cv_mul(v[i], sc);
}

/* Rows of 128 values with the count known here; other multiples of 32 up to
 * the longest row through the same body; the rest the portable loop. */
#define CV_SCORE(fmt, dec, pol)                                                                                        \
  static void cv_score_##fmt(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq,            \
                             float * out, int64_t ld, int64_t D, int use_qjl) {                                        \
    if (D == 128) cv_score_rows(k, stride, n, qp, nq, out, ld, dec, 128 / CV_SLICE, pol, use_qjl);                     \
    else if (D % 32 == 0 && D <= CPU_MAX_HEAD_DIM)                                                                     \
      cv_score_rows(k, stride, n, qp, nq, out, ld, dec, (int)(D / CV_SLICE), pol, use_qjl);                            \
    else cpu_p_score_##fmt(k, stride, n, qp, nq, out, ld, D, use_qjl);                                                 \
  }
CV_SCORE(f32, cv_dec_f32, 0)
CV_SCORE(f16, cv_dec_f16, 0)
CV_SCORE(turbo3, kdec_turbo3, 0)
CV_SCORE(turbo4, kdec_turbo4, 0)
CV_SCORE(tcq, kdec_tcq, 0)
CV_SCORE(polar, kdec_polar, 1)
CV_SCORE(q8_0, kdec_q8_0, 0)
CV_SCORE(q4_0, kdec_q4_0, 0)

/* ------------------------------------------------------------------------ */
/* Value sums                                                                */
/* ------------------------------------------------------------------------ */

/* Tokens a step: their block scales and weights are formed together, then
 * each slice of the rows is folded into CV_VROWS queries' sums at a time. */
#define CV_VSTEP 16

/* Slice s of the nl live tokens of one step (rows[j], the step's token
 * ti[j], ascending) folded into NR queries' sums held in registers; w holds
 * the rows' weights (CV_VSTEP apart). */
CV_INLINE void cv_slice_rows(const uint8_t * const * rows, const int * ti, int nl, int s, cv_dec_fn dec,
                             const float * w, float * acc, int64_t acc_ld, const int NR) {
    cv_f a[CV_VROWS][CV_SV];
#pragma GCC unroll 32
    for (int r = 0; r < NR; r++)
#pragma GCC unroll 32
        for (int i = 0; i < CV_SV; i++) a[r][i] = cv_load(acc + r * acc_ld + CV_LANES * i);
    for (int j = 0; j < nl; j++) {
        const int t = ti[j];
        cv_f x[CV_SV];
        dec(rows[j], s, x);
#pragma GCC unroll 32
        for (int r = 0; r < NR; r++) {
            const cv_f p = cv_set1(w[r * CV_VSTEP + t]);
#pragma GCC unroll 32
            for (int i = 0; i < CV_SV; i++) a[r][i] = cv_fma(p, x[i], a[r][i]);
        }
    }
#pragma GCC unroll 32
    for (int r = 0; r < NR; r++)
#pragma GCC unroll 32
        for (int i = 0; i < CV_SV; i++) cv_store(acc + r * acc_ld + CV_LANES * i, a[r][i]);
}

/* Per step of CV_VSTEP tokens: the scale groups (one half scale at the
 * start of each 32-value block of block_bytes, `scales` of them; one for the
 * row, Polar's norm; none for float rows), the weights w * s (0 where w is
 * 0), then each slice; Polar's residual sums last. */
CV_INLINE void cv_accum_blocks(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw,
                               const uint8_t * live, int nq, float * acc, int64_t acc_ld, cv_dec_fn dec,
                               size_t block_bytes, int nslices, int scales, int polar, int use_qjl) {
    const float * f16 = cpu_f16;
    const int nb = scales ? scales : 1;
    for (int64_t t0 = 0; t0 < n; t0 += CV_VSTEP) {
        const int nt = n - t0 < CV_VSTEP ? (int)(n - t0) : CV_VSTEP;
        uint32_t lv = (uint32_t)live[t0 >> 3] | (nt > 8 ? (uint32_t)live[(t0 >> 3) + 1] << 8 : 0u);
        lv &= (1u << nt) - 1u;
        if (!lv) continue;
        const uint8_t * rows[CV_VSTEP];
        int ti[CV_VSTEP], nl = 0;
        for (uint32_t bits = lv; bits; bits &= bits - 1, nl++) {
            ti[nl] = __builtin_ctz(bits);
            rows[nl] = v + (size_t)(t0 + ti[nl]) * stride;
        }
        float sc[4][CV_VSTEP] __attribute__((aligned(64)));
        float wb[4][CPU_MAX_ROWS][CV_VSTEP] __attribute__((aligned(64)));
        for (int i = 0; i < CV_VSTEP; i++)
            for (int b = 0; b < nb; b++) {
                const uint8_t * row = v + (size_t)(t0 + (i < nt ? i : 0)) * stride;
                sc[b][i] = scales ? f16[orvik_load_u16(row + block_bytes * (size_t)b)] : 1.0f;
            }
        for (int m = 0; m < nq; m++) {
            float wt[CV_VSTEP];
#pragma GCC unroll 32
            for (int i = 0; i < CV_VSTEP; i++) wt[i] = i < nt ? w[m * ldw + t0 + i] : 0.0f;
#pragma GCC unroll 32
            for (int h = 0; h < CV_VSTEP; h += CV_LANES) {
                const cv_f wm = cv_load(wt + h);
                const cv_m zero = cv_eq(wm, cv_zero());
                for (int b = 0; b < nb; b++)
                    cv_store(&wb[b][m][h], cv_select(zero, cv_zero(), cv_mul(wm, cv_load(&sc[b][h]))));
            }
        }
        /* Unrolled where the slice count is known, so that each slice's
         * decoder takes its offsets as constants. */
#pragma GCC unroll 8
        for (int s = 0; s < nslices; s++) {
            const int wbi = scales > 1 ? s * CV_SLICE / 32 : 0;
            for (int m0 = 0; m0 < nq; m0 += CV_VROWS) {
                const int nr = nq - m0 < CV_VROWS ? nq - m0 : CV_VROWS;
                float * a = acc + m0 * acc_ld + CV_SLICE * s;
                const float * wr = &wb[wbi][m0][0];
                switch (nr) {
                    case 1: cv_slice_rows(rows, ti, nl, s, dec, wr, a, acc_ld, 1); break;
                    case 2: cv_slice_rows(rows, ti, nl, s, dec, wr, a, acc_ld, 2); break;
                    case 3: cv_slice_rows(rows, ti, nl, s, dec, wr, a, acc_ld, 3); break;
#if CV_VROWS > 4
                    case 4: cv_slice_rows(rows, ti, nl, s, dec, wr, a, acc_ld, 4); break;
                    case 5: cv_slice_rows(rows, ti, nl, s, dec, wr, a, acc_ld, 5); break;
                    case 6: cv_slice_rows(rows, ti, nl, s, dec, wr, a, acc_ld, 6); break;
                    case 7: cv_slice_rows(rows, ti, nl, s, dec, wr, a, acc_ld, 7); break;
#endif
                    default: cv_slice_rows(rows, ti, nl, s, dec, wr, a, acc_ld, CV_VROWS); break;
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

/* Block-coded rows of 128 or 64 values, and float and half rows of any
 * multiple of 32 up to the longest; the rest the portable loop. */
#define CV_ACCUM(fmt, dec, bytes, scaled)                                                                              \
  static void cv_accum_##fmt(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw,                \
                             const uint8_t * live, int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {     \
    const int nb = (int)(Dv / 32);                                                                                     \
    if (Dv == 128)                                                                                                     \
      cv_accum_blocks(v, stride, n, w, ldw, live, nq, acc, acc_ld, dec, bytes, 128 / CV_SLICE, (scaled) ? 4 : 0, 0,    \
                      use_qjl);                                                                                        \
    else if (Dv % 32 == 0 && (scaled ? Dv == 64 : Dv <= CPU_MAX_HEAD_DIM))                                             \
      cv_accum_blocks(v, stride, n, w, ldw, live, nq, acc, acc_ld, dec, bytes, (int)(Dv / CV_SLICE),                   \
                      (scaled) ? nb : 0, 0, use_qjl);                                                                  \
    else cpu_p_accum_##fmt(v, stride, n, w, ldw, live, nq, acc, acc_ld, Dv, use_qjl);                                  \
  }
CV_ACCUM(f32, cv_dec_f32, 0, 0)
CV_ACCUM(f16, cv_dec_f16, 0, 0)
CV_ACCUM(tbq3, vdec_tbq3, sizeof(block_tbq3), 1)
CV_ACCUM(tbq4, vdec_tbq4, sizeof(block_tbq4), 1)
CV_ACCUM(q8_0, codes_q8_0, sizeof(block_q8_0), 1)
CV_ACCUM(q4_0, codes_q4_0, sizeof(block_q4_0), 1)

static void cv_accum_polar(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw,
                           const uint8_t * live, int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl) {
    (void)Dv;
    cv_accum_blocks(v, stride, n, w, ldw, live, nq, acc, acc_ld, vdec_polar, 0, 128 / CV_SLICE, 1, 1, use_qjl);
}

const struct cpu_kernels CV_TABLE = {
    .name = CV_NAME,
    .score = {cv_score_f32, cv_score_f16, cv_score_turbo3, cv_score_turbo4, cv_score_tcq, cv_score_polar, cv_score_qjl,
              cv_score_q8_0, cv_score_q4_0},
    .accum = {cv_accum_f32, cv_accum_f16, cv_accum_tbq3, cv_accum_tbq4, cv_accum_polar, cv_accum_q8_0, cv_accum_q4_0},
    .logits = cv_logits,
    .exp_sum = cv_exp_sum,
};
