/* Internal declarations of the Turbo codec unit: shared by its sources, and
 * its per-level kernel tables for the tests and benchmarks that compare the
 * levels (orvik_internal_api.h). */
#ifndef ORVIK_TURBO_INTERNAL_H
#define ORVIK_TURBO_INTERNAL_H

#include "orvik_codec.h"
#include "orvik_codec_internal.h"
#include "orvik_simd.h"

#include <math.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* In place on x[0..n-1], n a power of two: the unnormalised Walsh-Hadamard
 * transform as Sylvester-order butterflies, stage h = 1, 2, 4, ... in turn,
 * each pair (x[j], x[j + h]) replaced by (a + b, a - b). The one butterfly of
 * the codec: the Turbo rotation (n = 128), the 32-point transform and the
 * PolarQuant transform all run it, and the vector paths reproduce its stage
 * order. */
static inline void turbo_wht_butterflies(float *x, int n) {
    for (int h = 1; h < n; h <<= 1) {
        for (int i = 0; i < n; i += 2 * h) {
            for (int j = i; j < i + h; ++j) {
                const float a = x[j];
                const float b = x[j + h];
                x[j] = a + b;
                x[j + h] = a - b;
            }
        }
    }
}

/* The scale that gives a reconstruction of squared length `energy` the length
 * `norm`: norm / sqrt(energy) when sqrt(energy) > 1e-10, else norm. */
ORVIK_CODEC_INTERNAL float turbo_length_scale(float norm, float energy);

/* ---- Portable building blocks (turbo_common.c, turbo_turbo3.c,
 * turbo_turbo4.c, tbq_blocks.c). */

/* In place on x[0..127]: signs1, butterflies, x 1/sqrt(128), signs2. */
ORVIK_CODEC_INTERNAL void turbo_rotate_portable(float *x);
/* Steps shared by the Turbo3 and Turbo3-TCQ quantisers: copy src[0..127],
 * sum its squares in index order (no fused multiply-add), norm = sqrt, scale
 * by 1/norm (0 when norm <= 1e-10), apply the Turbo rotation. Writes the
 * normalised rotated row to u[0..127] and returns norm. */
ORVIK_CODEC_INTERNAL float turbo_normalize_rotate_portable(const float *src, float *u);

/* Writes all 56 bytes of dst from 128 indices (0..7) and the scale's half. */
ORVIK_CODEC_INTERNAL void turbo3_pack_group(const uint8_t *idx, uint16_t scale_half, block_turbo3 *dst);
ORVIK_CODEC_INTERNAL void turbo3_quantize_portable(const float *src, block_turbo3 *dst);
ORVIK_CODEC_INTERNAL void turbo3_dequantize_portable(const block_turbo3 *src, float *dst);
/* sum over i = 0..127 in order of (double)q[i] * (double)v[i], each add rounded to double. */
ORVIK_CODEC_INTERNAL double turbo_dot_f64_portable(const float *q, const float *v);

/* x[0..31] times the fork signs, tbq_hadamard32, fused sum of squares in
 * index order; writes v[0..31] and returns the mean square (sum x 1/32). */
ORVIK_CODEC_INTERNAL float tbq_forward32(const float *x, float *v);
ORVIK_CODEC_INTERNAL void turbo4_quantize_portable(const float *src, block_turbo4 *dst);
ORVIK_CODEC_INTERNAL void turbo4_dequantize_portable(const block_turbo4 *src, float *dst);

/* Writes all 14 bytes of dst from 32 indices (0..7) and the scale's half. */
ORVIK_CODEC_INTERNAL void tbq3_pack(const uint8_t *idx, uint16_t scale_half, block_tbq3 *dst);
ORVIK_CODEC_INTERNAL void tbq3_quantize_portable(const float *src, block_tbq3 *dst);
ORVIK_CODEC_INTERNAL void tbq4_quantize_portable(const float *src, block_tbq4 *dst);
/* A row as four blocks, one after the other. */
ORVIK_CODEC_INTERNAL void tbq3_quantize_row_portable(const float *src, block_tbq3 *dst);
ORVIK_CODEC_INTERNAL void tbq4_quantize_row_portable(const float *src, block_tbq4 *dst);
ORVIK_CODEC_INTERNAL void tbq3_decode_portable(const block_tbq3 *src, float *dst);
ORVIK_CODEC_INTERNAL void tbq4_decode_portable(const block_tbq4 *src, float *dst);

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

ORVIK_CODEC_INTERNAL float tcq_search_portable(const float *x, const float *cb, uint8_t *sym);

/* E = fmaf(v, v, E) over v = cb[sym[k] + 8 sym[k+1] + 64 sym[k+2]], k = 0..127
 * in order from +0: the energy every search path returns. */
static inline float tcq_energy(const float *cb, const uint8_t *sym) {
    float energy = 0.0f;
    for (int k = 0; k < 128; ++k) {
        const float v = cb[sym[k] + 8 * sym[k + 1] + 64 * sym[k + 2]];
        energy = fmaf(v, v, energy);
    }
    return energy;
}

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
    TCQ_ALIGN64 float cbt[512];     /* transposed codebook for the vector paths */
    TCQ_ALIGN64 float cba[512];     /* cba[64b + 8j + a] = cb[64a + 8b + j], for the AVX2 path */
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

ORVIK_CODEC_INTERNAL tcq_work *tcq_thread_work(void);

/* Makes w->cbt[j * 64 + m] = cb[8m + j] and w->cba unless they already hold
 * the tables of a codebook with exactly these bits; sets w->cbt_finite. */
ORVIK_CODEC_INTERNAL void tcq_prepare_transposed(tcq_work *w, const float *cb);

/* Writes all 52 bytes of *dst from the symbols sym[0..129], the row's norm
 * and the reconstruction's energy: half scale, 390 stream bits, zero tail. */
ORVIK_CODEC_INTERNAL void tcq_pack_block(const uint8_t *sym, float norm, float energy, block_turbo3_tcq *dst);

/* Traceback shared by every path: from the final index c_last and the choice
 * table bt (128 rows of 64), writes sym[0..129] as tcq_search_fn does. */
ORVIK_CODEC_INTERNAL void tcq_traceback(const uint8_t *bt, int c_last, uint8_t *sym);

/* Traceback of the vector paths, whose choice table holds the comparison
 * masks of their forward pass: row k is seven little-endian 64-bit words, word
 * j - 1 with bit m set when the metric of c = 8m + j was strictly below the
 * running minimum of state m. Writes sym[0..129] as tcq_search_fn does. */
ORVIK_CODEC_INTERNAL void tcq_traceback_masks(const uint8_t *bt, int c_last, uint8_t *sym);

/* ---- One kernel table per SIMD level (orvik_simd.h): the portable table in
 * turbo_dispatch.c, each other level's at the end of its file, compiled for
 * that level (turbo_avx2.c, turbo_avx512.c). Every entry gives the bits of
 * the portable one: vectorised only across independent elements, with each
 * element's operation order kept. */
struct turbo_kernel_table {
    const char *name; /* the level's name */
    void (*rotate)(float *x);
    float (*normalize_rotate)(const float *src, float *u);
    void (*turbo3_quantize)(const float *src, block_turbo3 *dst);
    void (*turbo3_dequantize)(const block_turbo3 *src, float *dst);
    double (*dot_f64)(const float *q, const float *v);
    void (*turbo4_quantize)(const float *src, block_turbo4 *dst);
    void (*turbo4_dequantize)(const block_turbo4 *src, float *dst);
    void (*tbq3_quantize)(const float *src, block_tbq3 *dst);
    void (*tbq4_quantize)(const float *src, block_tbq4 *dst);
    void (*tbq3_quantize_row)(const float *src, block_tbq3 *dst);
    void (*tbq4_quantize_row)(const float *src, block_tbq4 *dst);
    void (*tbq3_decode)(const block_tbq3 *src, float *dst);
    void (*tbq4_decode)(const block_tbq4 *src, float *dst);
    tcq_search_fn tcq_search;
};

ORVIK_CODEC_INTERNAL extern const struct turbo_kernel_table turbo_kernels_portable;
#if ORVIK_SIMD_X86
ORVIK_CODEC_INTERNAL extern const struct turbo_kernel_table turbo_kernels_avx2;
ORVIK_CODEC_INTERNAL extern const struct turbo_kernel_table turbo_kernels_avx512;
ORVIK_CODEC_INTERNAL float tcq_search_avx2(const float *x, const float *cb, uint8_t *sym);
ORVIK_CODEC_INTERNAL float tcq_search_avx512(const float *x, const float *cb, uint8_t *sym);
#endif
#if ORVIK_SIMD_ARM64
ORVIK_CODEC_INTERNAL extern const struct turbo_kernel_table turbo_kernels_neon;
#endif

/* The table of `level`, or of the first level below it that has one. */
ORVIK_CODEC_INTERNAL const struct turbo_kernel_table *turbo_kernels_at(int level);
/* The table of the level in use (orvik_simd_level()). */
ORVIK_CODEC_INTERNAL const struct turbo_kernel_table *turbo_kernels(void);

#ifdef __cplusplus
}
#endif

#endif
