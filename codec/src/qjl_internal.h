/* Internal pieces shared by the QJL, PolarQuant and fused-attention sources. */
#ifndef ORVIK_QJL_INTERNAL_H
#define ORVIK_QJL_INTERNAL_H

#include "orvik_codec.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#  define ORVIK_QJL_INTERNAL __attribute__((visibility("hidden")))
#else
#  define ORVIK_QJL_INTERNAL
#endif

/* Sum over j = 0..255 of (bit j of signs ? +sketch[j] : -sketch[j]), in float,
 * ascending j from +0, one addition per term. Shared by every QJL scorer so
 * that the score of a key is the same bits wherever it is computed. */
ORVIK_QJL_INTERNAL float qjl_signed_sum(const uint8_t *signs, const float *sketch);

/* x86-64 fast paths are compiled per function with target attributes and
 * chosen at run time; every other machine uses the portable loops. Each path
 * gives the same bits: only independent outputs run side by side. */
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#  define QJL_HAVE_X86_FMA 1
static inline int qjl_cpu_has_avx2_fma(void) {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
static inline int qjl_cpu_has_avx512(void) {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
}
#else
#  define QJL_HAVE_X86_FMA 0
#endif

/* p[0..255] = the 256 projections of v[0..127] (fmaf chains in ascending d).
 * qjl_project picks the best path for the running processor. */
ORVIK_QJL_INTERNAL void qjl_project(const float *v, const float *proj, float *p);
ORVIK_QJL_INTERNAL void qjl_project_portable(const float *v, const float *proj, float *p);
#if QJL_HAVE_X86_FMA
ORVIK_QJL_INTERNAL void qjl_project_avx2(const float *v, const float *proj, float *p);
ORVIK_QJL_INTERNAL void qjl_project_avx512(const float *v, const float *proj, float *p);
#endif

/* Reconstructs one PolarQuant row into out[0..127]; s is the residual sign
 * vector, or NULL without the residual bit. */
ORVIK_QJL_INTERNAL void polar_dequantize_one_portable(const block_q4_polar *b, const float *s,
                                                      float *out);
#if QJL_HAVE_X86_FMA
ORVIK_QJL_INTERNAL void polar_dequantize_one_avx2(const block_q4_polar *b, const float *s,
                                                  float *out);
#endif

#ifdef __cplusplus
}
#endif

#endif
