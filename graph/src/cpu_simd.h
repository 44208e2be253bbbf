/*
 * cpu_simd.h - the CPU backend's SIMD level: detected once from cpuid (and
 * the operating system's register-state mask), capped by the environment
 * variable ORVIK_CPU_SIMD (portable, avx2 or avx512), and by tests through
 * ggml_cpu_orvik_limit_simd. The level picks the kernel table of
 * cpu_kernels.h.
 */
#ifndef ORVIK_CPU_SIMD_H
#define ORVIK_CPU_SIMD_H

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Levels rank within an architecture: 0 is the portable code everywhere. */
enum cpu_simd_level {
    CPU_SIMD_PORTABLE = 0,
    CPU_SIMD_AVX2 = 1,   /* x86-64: AVX2, FMA and F16C                         */
    CPU_SIMD_AVX512 = 2, /* x86-64: the AVX2 level plus AVX-512 F, BW, DQ, VL  */
    CPU_SIMD_NEON = 1,   /* AArch64: Advanced SIMD (every AArch64 core)        */
};

/* The level in use. */
int cpu_simd_level(void);
/* "portable", "avx2", "avx512" or "neon". */
const char * cpu_simd_name(int level);
/* Caps the level at `level` (-1 lifts the cap) for the whole process and
 * returns the level now in use; for tests that compare the paths. Not to be
 * called while a graph is computing. */
GGML_API int ggml_cpu_orvik_limit_simd(int level);

#ifdef __cplusplus
}
#endif

#endif
