/*
 * cpu_simd.h - the CPU backend's SIMD level: the codec's (orvik_simd.h:
 * detected once, capped by ORVIK_SIMD), which picks the kernel table of
 * cpu_kernels.h on every call. The process holds one codec and so one level:
 * forcing it through orvik_simd_force or ggml_cpu_orvik_limit_simd moves the
 * codec's kernels, the backend's tables and the cache's CRC32C together.
 */
#ifndef ORVIK_CPU_SIMD_H
#define ORVIK_CPU_SIMD_H

#include "ggml.h"
#include "orvik_simd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* orvik_simd_force(level) (an orvik_simd_level; -1 lifts the forcing), for
 * programs that hold the tensor layer's headers only. Returns the level whose
 * kernel table the backend now uses, which is `level` only when the machine
 * runs it, the environment's caps allow it and the backend has kernels for
 * it. For tests that compare the levels; not to be called while a graph is
 * computing. */
GGML_API int ggml_cpu_orvik_limit_simd(int level);

#ifdef __cplusplus
}
#endif

#endif
