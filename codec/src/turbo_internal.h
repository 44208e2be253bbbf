/* Internal declarations shared by the Turbo codec unit's sources. */
#ifndef ORVIK_TURBO_INTERNAL_H
#define ORVIK_TURBO_INTERNAL_H

#include "orvik_codec.h"

#include <string.h>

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

/* ---- SIMD paths (turbo_dispatch.c, turbo_avx2.c, turbo_avx512.c). */
#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__)
#  define ORVIK_TURBO_X86 1
#else
#  define ORVIK_TURBO_X86 0
#endif

enum { TURBO_SIMD_SCALAR = 0, TURBO_SIMD_AVX2 = 1, TURBO_SIMD_AVX512 = 2 };
/* The cached level in use (detected once; ORVIK_CODEC_SIMD caps it). */
ORVIK_INTERNAL int turbo_simd_level(void);
/* 1 when this processor runs `level`. */
ORVIK_INTERNAL int turbo_simd_supported(int level);
/* Uses the best supported level not above `level` from now on; returns the
 * previous level. For tests and benchmarks; not for concurrent use. */
ORVIK_INTERNAL int turbo_simd_force(int level);
ORVIK_INTERNAL const char *turbo_simd_name(int level);

#if ORVIK_TURBO_X86
ORVIK_INTERNAL void turbo_rotate_avx2(float *x);
ORVIK_INTERNAL float turbo_normalize_rotate_avx2(const float *src, float *u);
ORVIK_INTERNAL void turbo3_quantize_avx2(const float *src, block_turbo3 *dst);
ORVIK_INTERNAL void turbo3_dequantize_avx2(const block_turbo3 *src, float *dst);
ORVIK_INTERNAL double turbo_dot_f64_avx2(const float *q, const float *v);
ORVIK_INTERNAL void turbo4_quantize_avx2(const float *src, block_turbo4 *dst);
ORVIK_INTERNAL void turbo4_dequantize_avx2(const block_turbo4 *src, float *dst);
ORVIK_INTERNAL void tbq3_quantize_avx2(const float *src, block_tbq3 *dst);
ORVIK_INTERNAL void tbq4_quantize_avx2(const float *src, block_tbq4 *dst);
/* Four blocks of a row at once (src[0..127] into dst[0..3]). */
ORVIK_INTERNAL void tbq3_quantize_row_avx2(const float *src, block_tbq3 *dst);
ORVIK_INTERNAL void tbq4_quantize_row_avx2(const float *src, block_tbq4 *dst);
ORVIK_INTERNAL void tbq3_decode_avx2(const block_tbq3 *src, float *dst);
ORVIK_INTERNAL void tbq4_decode_avx2(const block_tbq4 *src, float *dst);

ORVIK_INTERNAL void turbo_rotate_avx512(float *x);
ORVIK_INTERNAL float turbo_normalize_rotate_avx512(const float *src, float *u);
ORVIK_INTERNAL void turbo3_quantize_avx512(const float *src, block_turbo3 *dst);
ORVIK_INTERNAL void turbo3_dequantize_avx512(const block_turbo3 *src, float *dst);
ORVIK_INTERNAL double turbo_dot_f64_avx512(const float *q, const float *v);
ORVIK_INTERNAL void turbo4_quantize_avx512(const float *src, block_turbo4 *dst);
ORVIK_INTERNAL void turbo4_dequantize_avx512(const block_turbo4 *src, float *dst);
ORVIK_INTERNAL void tbq3_quantize_avx512(const float *src, block_tbq3 *dst);
ORVIK_INTERNAL void tbq4_quantize_avx512(const float *src, block_tbq4 *dst);
ORVIK_INTERNAL void tbq3_decode_avx512(const block_tbq3 *src, float *dst);
ORVIK_INTERNAL void tbq4_decode_avx512(const block_tbq4 *src, float *dst);
#endif

/* Portable paths of the two shared steps. */
ORVIK_INTERNAL void turbo_rotate_scalar(float *x);
ORVIK_INTERNAL float turbo_normalize_rotate_scalar(const float *src, float *u);

/* ---- Half conversion, inline for the quantisers' hot paths; the exported
 * orvik_fp32_to_fp16 / orvik_fp16_to_fp32 are these same steps. */
static inline uint16_t turbo_fp32_to_fp16_inline(float f) {
    uint32_t b;
    memcpy(&b, &f, sizeof b);
    const uint32_t s = (b >> 16) & 0x8000u;
    const uint32_t e = (b >> 23) & 0xFFu;
    const uint32_t m = b & 0x7FFFFFu;
    if (e == 255u) {
        /* Infinity keeps its sign; every NaN becomes the quiet NaN 0x7E00. */
        return (uint16_t)(s | 0x7C00u | (m != 0u ? 0x0200u : 0u));
    }
    if (e >= 143u) {
        return (uint16_t)(s | 0x7C00u); /* |f| >= 65536 */
    }
    if (e >= 113u) {
        /* Normal half: add the first discarded bit (ties away from zero); the
         * carry may run into the exponent and up to infinity. */
        const uint32_t r = (m >> 12) & 1u;
        return (uint16_t)(s | ((((e - 112u) << 10) | (m >> 13)) + r));
    }
    if (e >= 102u) {
        /* Subnormal half; a carry out of the field gives 0x0400. */
        const uint32_t mm = m | 0x800000u;
        return (uint16_t)(s | ((mm >> (126u - e)) + ((mm >> (125u - e)) & 1u)));
    }
    return (uint16_t)s;
}

static inline float turbo_fp16_to_fp32_inline(uint16_t h) {
    const uint32_t s = ((uint32_t)h & 0x8000u) << 16;
    const uint32_t e = ((uint32_t)h >> 10) & 0x1Fu;
    const uint32_t f = (uint32_t)h & 0x3FFu;
    uint32_t b;
    if (e == 31u) {
        b = s | 0x7F800000u | (f << 13);
    } else if (e != 0u) {
        b = s | ((e + 112u) << 23) | (f << 13);
    } else if (f == 0u) {
        b = s;
    } else {
        uint32_t p = 9u;
        while (((f >> p) & 1u) == 0u) {
            --p;
        }
        b = s | ((103u + p) << 23) | ((f << (23u - p)) & 0x7FFFFFu);
    }
    float out;
    memcpy(&out, &b, sizeof out);
    return out;
}

/* Trellis search of the Turbo3-TCQ quantiser over a 512-entry codebook cb.
 * Reads x[0..127] (the normalised rotated row) and cb[0..511]; writes the 130
 * chosen symbols to sym[0..129]: sym[0] = s[-2], sym[1] = s[-1], sym[k + 2] =
 * s[k]. The sequence minimises the sum of fmaf-accumulated squared errors,
 * ties towards smaller indices. Returns the energy of the reconstruction:
 * E = fmaf(v, v, E) over v = cb[s[k-2] + 8 s[k-1] + 64 s[k]], k = 0..127 in
 * order from +0. Work tables are per thread, so any number of threads may
 * search at once. Every path returns the same symbols and energy. */
typedef float (*tcq_search_fn)(const float *x, const float *cb, uint8_t *sym);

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
/* The fastest path this CPU runs at or below the unit's level (turbo_simd_level). */
ORVIK_INTERNAL tcq_search_fn tcq_search_best(void);

ORVIK_INTERNAL float tcq_search_portable(const float *x, const float *cb, uint8_t *sym);
#if defined(__x86_64__) || defined(_M_X64)
ORVIK_INTERNAL float tcq_search_avx2(const float *x, const float *cb, uint8_t *sym);
ORVIK_INTERNAL float tcq_search_avx512(const float *x, const float *cb, uint8_t *sym);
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
    TCQ_ALIGN64 float cba[512];   /* cba[64b + 8j + a] = cb[64a + 8b + j], for the AVX2 path */
    TCQ_ALIGN64 float cbt_src[512]; /* the codebook cbt was made from */
    int cbt_valid;
    int cbt_finite; /* every entry of cbt_src is finite */
    TCQ_ALIGN64 uint8_t bt[128 * 64];
    /* The best metrics of the 64 states before value k, kept by the AVX2
     * path, whose traceback recomputes the choices from them: for even k
     * best[k * 64 + m] is the metric of state m, for odd k of state
     * 8 (m mod 8) + m / 8 (the 8 x 8 matrix of states transposed). */
    TCQ_ALIGN64 float best[128 * 64];
} tcq_work;

ORVIK_INTERNAL tcq_work *tcq_thread_work(void);

/* Makes w->cbt[j * 64 + m] = cb[8m + j] and w->cba unless they already hold
 * the tables of a codebook with exactly these bits; sets w->cbt_finite. */
ORVIK_INTERNAL void tcq_prepare_transposed(tcq_work *w, const float *cb);

/* Writes all 52 bytes of *dst from the symbols sym[0..129], the row's norm
 * and the reconstruction's energy: half scale, 390 stream bits, zero tail. */
ORVIK_INTERNAL void tcq_pack_block(const uint8_t *sym, float norm, float energy, block_turbo3_tcq *dst);

/* Traceback shared by every path: from the final index c_last and the choice
 * table bt (128 rows of 64), writes sym[0..129] as tcq_search_fn does. */
ORVIK_INTERNAL void tcq_traceback(const uint8_t *bt, int c_last, uint8_t *sym);

#ifdef __cplusplus
}
#endif

#endif
