/* Internal declarations shared by the Turbo codec unit's sources. */
#ifndef ORVIK_TURBO_INTERNAL_H
#define ORVIK_TURBO_INTERNAL_H

#include "orvik_codec.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#  define ORVIK_INTERNAL __attribute__((visibility("hidden")))
#else
#  define ORVIK_INTERNAL
#endif

/* In place on x[0..31]: Sylvester butterflies (h = 1..16), then x 1/sqrt(32).
 * No sign multiplication; the transform is its own inverse up to rounding. */
ORVIK_INTERNAL void tbq_hadamard32(float *x);

/* Steps shared by the Turbo3 and Turbo3-TCQ quantisers: copy src[0..127],
 * sum its squares in index order (no fused multiply-add), norm = sqrt, scale
 * by 1/norm (0 when norm <= 1e-10), apply the Turbo rotation. Writes the
 * normalised rotated row to u[0..127] and returns norm. */
ORVIK_INTERNAL float turbo_normalize_rotate(const float *src, float *u);

/* The scale that gives a reconstruction of squared length `energy` the length
 * `norm`: norm / sqrt(energy) when sqrt(energy) > 1e-10, else norm. */
ORVIK_INTERNAL float turbo_length_scale(float norm, float energy);

/* Trellis search of the Turbo3-TCQ quantiser over a 512-entry codebook cb.
 * Reads x[0..127] (the normalised rotated row) and cb[0..511]; writes the 130
 * chosen symbols to sym[0..129]: sym[0] = s[-2], sym[1] = s[-1], sym[k + 2] =
 * s[k]. The sequence minimises the sum of fmaf-accumulated squared errors,
 * ties towards smaller indices. Work tables are per thread, so any number of
 * threads may search at once. Every path returns the same symbols. */
typedef void (*tcq_search_fn)(const float *x, const float *cb, uint8_t *sym);

enum tcq_search_path {
    TCQ_PATH_PORTABLE = 0,
    TCQ_PATH_AVX2 = 1,
    TCQ_PATH_AVX512 = 2,
    TCQ_PATH_COUNT = 3
};

/* The search of one path, or NULL when it is not compiled in or this CPU
 * cannot run it. TCQ_PATH_PORTABLE is always available. */
ORVIK_INTERNAL tcq_search_fn tcq_search_path_fn(int path);
/* Name of a path ("portable", "avx2", "avx512"), NULL for an unknown one. */
ORVIK_INTERNAL const char *tcq_search_path_name(int path);
/* The fastest path this CPU runs. */
ORVIK_INTERNAL tcq_search_fn tcq_search_best(void);

ORVIK_INTERNAL void tcq_search_portable(const float *x, const float *cb, uint8_t *sym);
#if defined(__x86_64__) || defined(_M_X64)
ORVIK_INTERNAL void tcq_search_avx2(const float *x, const float *cb, uint8_t *sym);
ORVIK_INTERNAL void tcq_search_avx512(const float *x, const float *cb, uint8_t *sym);
#endif

/* Per-thread work tables of the search: path metrics alternating between
 * cost_a and cost_b, and bt[k * 64 + m] = the oldest symbol j of the best path
 * into state m before value k. Every search initialises what it reads. */
#ifdef __cplusplus
#  define TCQ_ALIGN64 alignas(64)
#else
#  define TCQ_ALIGN64 _Alignas(64)
#endif
typedef struct {
    TCQ_ALIGN64 float cost_a[512];
    TCQ_ALIGN64 float cost_b[512];
    TCQ_ALIGN64 float cbt[512];   /* transposed codebook for the vector paths */
    TCQ_ALIGN64 uint8_t bt[128 * 64];
} tcq_work;

ORVIK_INTERNAL tcq_work *tcq_thread_work(void);

/* Traceback shared by every path: from the final index c_last and the choice
 * table bt (128 rows of 64), writes sym[0..129] as tcq_search_fn does. */
ORVIK_INTERNAL void tcq_traceback(const uint8_t *bt, int c_last, uint8_t *sym);
/* ---- Turbo3 / Turbo4 / TBQ building blocks (turbo_turbo3.c, turbo_turbo4.c,
 * tbq_blocks.c). The *_scalar functions are the portable paths; the exported
 * functions pick a SIMD path at run time that gives identical bits. */

/* Writes all 56 bytes of dst from 128 indices (0..7) and the scale's half. */
ORVIK_INTERNAL void turbo3_pack_group(const uint8_t *idx, uint16_t scale_half, block_turbo3 *dst);
ORVIK_INTERNAL void turbo3_quantize_scalar(const float *src, block_turbo3 *dst);
ORVIK_INTERNAL void turbo3_dequantize_scalar(const block_turbo3 *src, float *dst);
/* sum over i = 0..127 in order of (double)q[i] * (double)v[i], each add rounded to double. */
ORVIK_INTERNAL double turbo_dot_f64_scalar(const float *q, const float *v);

/* x[0..31] times the fork signs, tbq_hadamard32, fused sum of squares in
 * index order; writes v[0..31] and returns the mean square (sum x 1/32). */
ORVIK_INTERNAL float tbq_forward32(const float *x, float *v);
/* In place on x[0..31]: tbq_hadamard32, then times the fork signs. */
ORVIK_INTERNAL void tbq_inverse32(float *x);
ORVIK_INTERNAL void turbo4_quantize_scalar(const float *src, block_turbo4 *dst);
ORVIK_INTERNAL void turbo4_dequantize_scalar(const block_turbo4 *src, float *dst);

/* Writes all 14 bytes of dst from 32 indices (0..7) and the scale's half. */
ORVIK_INTERNAL void tbq3_pack(const uint8_t *idx, uint16_t scale_half, block_tbq3 *dst);
ORVIK_INTERNAL void tbq3_quantize_scalar(const float *src, block_tbq3 *dst);
ORVIK_INTERNAL void tbq4_quantize_scalar(const float *src, block_tbq4 *dst);
ORVIK_INTERNAL void tbq3_decode_scalar(const block_tbq3 *src, float *dst);
ORVIK_INTERNAL void tbq4_decode_scalar(const block_tbq4 *src, float *dst);

#ifdef __cplusplus
}
#endif

#endif
