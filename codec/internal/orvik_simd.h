/*
 * orvik_simd.h - the SIMD level, one for the codec and the CPU backend.
 *
 * Each level belongs to one architecture and stands on the level below it:
 * avx512 on avx2 on portable (x86-64), neon on portable (arm64); portable is
 * the bottom of every architecture. What the processor runs is detected once
 * (cpuid and the register state the operating system saves, on x86-64).
 *
 * The environment caps the level: ORVIK_SIMD=portable|avx2|avx512|neon, and
 * under their older names ORVIK_CODEC_SIMD and ORVIK_CPU_SIMD (which also
 * take "scalar" for portable). Every variable that is set caps; a level this
 * machine lacks, another architecture's included, stands for the best level
 * it has below it. An empty value counts as unset; any other value is
 * reported once on stderr and ignored. Tests force a level through
 * orvik_simd_force, within the same caps.
 *
 * Users of the level keep one kernel table per level, indexed by the level,
 * with NULL for the levels they have no kernels for; they take the table of
 * the level in use or of the first level below it that has one.
 *
 * Internal: the state lives in the one shared codec of the process
 * (orvik_internal_api.h), so the codec's kernels, the CPU backend's tables
 * and the cache's CRC32C all follow the same level and the same forcing.
 */
#ifndef ORVIK_SIMD_H
#define ORVIK_SIMD_H

#include "orvik_internal_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The x86-64 kernels are compiled (with per-file instruction-set flags, by
 * the build) wherever this holds; the build's condition is the same. */
#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__)
#  define ORVIK_SIMD_X86 1
#else
#  define ORVIK_SIMD_X86 0
#endif
/* The same for the arm64 (NEON) kernels. */
#if defined(__aarch64__) && defined(__GNUC__)
#  define ORVIK_SIMD_ARM64 1
#else
#  define ORVIK_SIMD_ARM64 0
#endif

enum orvik_simd_level {
    ORVIK_SIMD_PORTABLE = 0, /* plain C, every machine                                      */
    ORVIK_SIMD_AVX2 = 1,     /* x86-64: AVX2, FMA and F16C, ymm state saved by the OS        */
    ORVIK_SIMD_AVX512 = 2,   /* x86-64: the avx2 level plus AVX-512 F, BW, DQ and VL, zmm saved */
    ORVIK_SIMD_NEON = 3,     /* arm64: Advanced SIMD                                         */
    ORVIK_SIMD_LEVELS = 4
};

/* The level in use: the best this processor runs, within the caps. */
ORVIK_CODEC_INTERNAL int orvik_simd_level(void);

/* For tests and benchmarks that compare levels: from now on the level in use
 * is at most `level` (-1 lifts the forcing), still within the environment's
 * caps; returns the level now in use. Not for concurrent use with work that
 * reads the level. */
ORVIK_CODEC_INTERNAL int orvik_simd_force(int level);

/* 1 when CRC32C is to use the processor's own instruction (SSE4.2's crc32 on
 * x86-64, found by the same detection as the levels): the level in use is
 * above portable and the processor has it. ORVIK_SIMD=portable and the
 * forcing thus cap CRC32C as they cap every kernel. */
ORVIK_CODEC_INTERNAL int orvik_simd_crc32c(void);

/* 1 when this processor runs `level` (whatever the caps say). */
ORVIK_CODEC_INTERNAL int orvik_simd_runs(int level);

/* The level `level` stands on, -1 for portable (and for an unknown level). */
ORVIK_CODEC_INTERNAL int orvik_simd_below(int level);

/* The levels of this build's architecture, from portable up: writes up to
 * ORVIK_SIMD_LEVELS of them to out and returns how many there are. */
ORVIK_CODEC_INTERNAL int orvik_simd_arch_levels(int *out);

/* "portable", "avx2", "avx512", "neon"; "unknown" for any other number. */
ORVIK_CODEC_INTERNAL const char *orvik_simd_name(int level);

/* The level a name stands for ("scalar" is portable), -1 for none. */
ORVIK_CODEC_INTERNAL int orvik_simd_parse(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* ORVIK_SIMD_H */
