/*
 * cpu_kernels.h - the CPU backend's inner loops, one table per SIMD level.
 *
 * A level's table is filled by one source file compiled for that level:
 * cpu_kernels_portable.c (plain loops, which define the operations below and
 * finish the vector kernels' last few elements), and cpu_kernels_avx2.c,
 * cpu_kernels_avx512.c and cpu_kernels_neon.c, which hold only their format
 * decoders and QJL scorers and take every kernel from the one set of vector
 * bodies in cpu_kernels_body.h (over their cpu_vec_<level>.h vocabulary). The
 * backend picks the table once (cpu_simd.c) and the operations call through
 * it. Every entry of every level computes each output element with the same
 * operations in the same order, so the levels agree bit for bit:
 *
 *  - Dot products: lane l (0..31) accumulates the products of dimensions
 *    d = l (mod 32) in ascending d with a fused multiply-add from +0 (two
 *    registers of sixteen, even and odd slices of sixteen, so that one token
 *    keeps eight independent chains for four queries); the lanes are then
 *    summed by one fixed tree, s16[i] = l[i] + l[i+16], s8[i] = s16[i] +
 *    s16[i+8], s4[i] = s8[i] + s8[i+4], s2[i] = s4[i] + s4[i+2],
 *    dot = s2[0] + s2[1].
 *    A block value is decoded as codebook entry x block scale (one
 *    multiplication) before its product.
 *  - Value sums: acc[i] = fma(w * s, entry_i, acc[i]) per token in ascending
 *    order, w the token's weight and s its block scale (w alone for float
 *    values), skipping tokens whose weights are all zero.
 *  - Exponentials: exp_fixed (cpu_exp.h), lane by lane.
 */
#ifndef ORVIK_CPU_KERNELS_H
#define ORVIK_CPU_KERNELS_H

#include <stddef.h>
#include <stdint.h>

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Key formats: how a key row is scored against a prepared query. */
enum cpu_kfmt {
    CPU_K_F32,    /* D floats                                                  */
    CPU_K_F16,    /* D halves                                                  */
    CPU_K_TURBO3, /* block_turbo3; query in the Turbo-rotated domain           */
    CPU_K_TURBO4, /* block_turbo4 or four block_tbq4; query transformed per 32 */
    CPU_K_TCQ,    /* block_turbo3_tcq; query in the Turbo-rotated domain       */
    CPU_K_POLAR,  /* block_q4_polar; query H q, then the residual dot           */
    CPU_K_QJL,    /* block_qjl1_256; query as 88 eight-entry tables            */
    CPU_K_Q8_0,   /* D / 32 block_q8_0, code x scale; query as given             */
    CPU_K_Q4_0,   /* D / 32 block_q4_0, (code - 8) x scale; query as given       */
    CPU_K_COUNT
};

/* Value formats: the domain their weighted sums are kept in. */
enum cpu_vfmt {
    CPU_V_F32,   /* Dv floats; the sum is the output                           */
    CPU_V_F16,   /* Dv halves                                                  */
    CPU_V_TBQ3,  /* four block_tbq3; sums in the transformed domain            */
    CPU_V_TBQ4,  /* four block_tbq4 (or block_turbo4); transformed domain      */
    CPU_V_POLAR, /* block_q4_polar; sums of codebook entries x norm, plus the
                    residual term in slot 128                                 */
    CPU_V_Q8_0,  /* Dv / 32 block_q8_0; sums of codes x scale (the output)     */
    CPU_V_Q4_0,  /* Dv / 32 block_q4_0; sums of (code - 8) x scale             */
    CPU_V_COUNT
};

/* The most query rows one kernel call takes. */
#define CPU_MAX_ROWS 32

/* Floats of a prepared Polar query: H q in 0..127 (in the working order
 * below), the residual dot sum_j s_j (H q)_j in slot 128. */
#define CPU_POLAR_QP_FLOATS 144
#define CPU_POLAR_QP_RESIDUAL 128
/* Floats of a QJL query's tables: 88 groups of 8 entries. */
#define CPU_QJL_GROUPS 88
#define CPU_QJL_TAB_FLOATS (CPU_QJL_GROUPS * 8)
/* Polar rows are scored and summed in nibble order, the order their code
 * bytes unpack in: each 16 bytes hold 32 codes, their low nibbles (values
 * 32g + 2l) first, then their high nibbles (values 32g + 2l + 1). Prepared
 * queries, decoded rows and value sums use position cpu_polar_pos(j) for
 * value j; the dot products' lanes follow the positions. */
static inline int cpu_polar_pos(int j) { return (j & ~31) | ((j & 1) << 4) | ((j & 31) >> 1); }

/* Slot of the Polar residual sum in a value accumulator. */
#define CPU_POLAR_RACC 128

/*
 * score: raw dot products of nq prepared queries with n key rows:
 *   out[m * ld + t] = q_m . key_t (t < n), key_t at k + t * stride.
 * Polar keys give rho * 2^-7 * (sum_j C[code_j] (Hq)_j + r sum_j s_j (Hq)_j)
 * with r = +-c when use_qjl (the residual dot added by one fma), QJL keys
 * (bf16(norm) * K) * (sum of the 88 table entries in group order).
 * D is the row length of float and half keys (128 for block formats).
 */
typedef void (*cpu_score_fn)(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                             int64_t ld, int64_t D, int use_qjl);

/*
 * accum: weighted sums of n value rows for nq query rows:
 *   acc[m * acc_ld + i] += w[m * ldw + t] * value_t[i]  (value domain)
 * for every token t whose bit is set in live (bit t % 8 of byte t / 8);
 * a cleared bit means every w[m][t] is zero and the row is not read.
 */
typedef void (*cpu_accum_fn)(const uint8_t * v, size_t stride, int64_t n, const float * w, int64_t ldw,
                             const uint8_t * live, int nq, float * acc, int64_t acc_ld, int64_t Dv, int use_qjl);

/* r[i] = exp_fixed(r[i] - mx) for i < n; returns their sum in double: eight
 * partial sums (part[i % 8], ascending i), then the parts in order. Sets bit
 * i of nz (bit i % 8 of byte i / 8; the caller clears nz) when r[i] != 0. */
typedef double (*cpu_exp_sum_fn)(float * r, int64_t n, float mx, uint8_t * nz);

/* In place on x[0..n): x = x * mul; with a soft-cap, y = x * mul is
 * replaced by cap * tanh_fixed(y), or by x * scale where |y| <
 * CPU_SOFTCAP_LINEAR (there tanh(y) = y to float precision, and the formula
 * would lose y beside 1: a huge cap would flatten every logit); then with a
 * mask row (halves) x = -inf where the mask is -inf, else x + slope * mask.
 * Returns the largest x (NaN never; -inf for none). */
#define CPU_SOFTCAP_LINEAR 0x1p-12f
struct cpu_logit_args {
    float mul;             /* scale, or scale / cap with a soft-cap         */
    float scale;           /* scale                                         */
    float cap;             /* soft-cap, 0 for none                          */
    float slope;           /* ALiBi slope (1 without ALiBi)                 */
    const uint16_t * mask; /* n halves, or NULL                           */
};
typedef float (*cpu_logits_fn)(float * x, int64_t n, const struct cpu_logit_args * a);

struct cpu_kernels {
    const char * name;
    cpu_score_fn score[CPU_K_COUNT];
    cpu_accum_fn accum[CPU_V_COUNT];
    cpu_logits_fn logits;
    cpu_exp_sum_fn exp_sum;
};

extern const struct cpu_kernels cpu_kernels_portable;

/* The portable entries, which the other levels use where they have no form
 * of their own. */
void cpu_p_score_f32(const uint8_t *, size_t, int64_t, const float * const *, int, float *, int64_t, int64_t, int);
void cpu_p_score_f16(const uint8_t *, size_t, int64_t, const float * const *, int, float *, int64_t, int64_t, int);
void cpu_p_score_turbo3(const uint8_t *, size_t, int64_t, const float * const *, int, float *, int64_t, int64_t, int);
void cpu_p_score_turbo4(const uint8_t *, size_t, int64_t, const float * const *, int, float *, int64_t, int64_t, int);
void cpu_p_score_tcq(const uint8_t *, size_t, int64_t, const float * const *, int, float *, int64_t, int64_t, int);
void cpu_p_score_polar(const uint8_t *, size_t, int64_t, const float * const *, int, float *, int64_t, int64_t, int);
void cpu_p_score_qjl(const uint8_t *, size_t, int64_t, const float * const *, int, float *, int64_t, int64_t, int);
void cpu_p_score_q8_0(const uint8_t *, size_t, int64_t, const float * const *, int, float *, int64_t, int64_t, int);
void cpu_p_score_q4_0(const uint8_t *, size_t, int64_t, const float * const *, int, float *, int64_t, int64_t, int);
void cpu_p_accum_f32(const uint8_t *, size_t, int64_t, const float *, int64_t, const uint8_t *, int, float *, int64_t,
                     int64_t, int);
void cpu_p_accum_f16(const uint8_t *, size_t, int64_t, const float *, int64_t, const uint8_t *, int, float *, int64_t,
                     int64_t, int);
void cpu_p_accum_tbq3(const uint8_t *, size_t, int64_t, const float *, int64_t, const uint8_t *, int, float *, int64_t,
                      int64_t, int);
void cpu_p_accum_tbq4(const uint8_t *, size_t, int64_t, const float *, int64_t, const uint8_t *, int, float *, int64_t,
                      int64_t, int);
void cpu_p_accum_polar(const uint8_t *, size_t, int64_t, const float *, int64_t, const uint8_t *, int, float *, int64_t,
                       int64_t, int);
void cpu_p_accum_q8_0(const uint8_t *, size_t, int64_t, const float *, int64_t, const uint8_t *, int, float *, int64_t,
                      int64_t, int);
void cpu_p_accum_q4_0(const uint8_t *, size_t, int64_t, const float *, int64_t, const uint8_t *, int, float *, int64_t,
                      int64_t, int);
float cpu_p_logits(float * x, int64_t n, const struct cpu_logit_args * a);
double cpu_p_exp_sum(float * r, int64_t n, float mx, uint8_t * nz);
/* The scalar end of every level's exp_sum: r[i0..n), continuing part[0..7]
 * in order, then the parts summed in order. */
double cpu_p_exp_sum_tail(float * r, int64_t i0, int64_t n, float mx, uint8_t * nz, double * part);
#if defined(__x86_64__) || defined(_M_X64)
extern const struct cpu_kernels cpu_kernels_avx2;
extern const struct cpu_kernels cpu_kernels_avx512;
#endif
#if defined(__aarch64__)
extern const struct cpu_kernels cpu_kernels_neon;
#endif

/* The table of the level in use (cpu_simd.c). */
const struct cpu_kernels * cpu_kernels(void);

#ifdef __cplusplus
}
#endif

#endif
