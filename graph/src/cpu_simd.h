/*
 * cpu_simd.h - the CPU backend's SIMD level: the codec's (orvik_simd.h:
 * detected once, capped by ORVIK_SIMD), which picks the kernel table of
 * cpu_kernels.h. This library links its own copy of the codec, so tests
 * force the backend's level through ggml_cpu_orvik_limit_simd.
 */
#ifndef ORVIK_CPU_SIMD_H
#define ORVIK_CPU_SIMD_H

#include "ggml.h"
#include "orvik_simd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* orvik_simd_force for this library: from now on the level is at most
 * `level` (an orvik_simd_level; -1 lifts the forcing), within the
 * environment's caps. Returns the level whose kernel table the backend now
 * uses, which is `level` only when the machine runs it and the backend has
 * kernels for it. For tests that compare the levels; not to be called while a
 * graph is computing. */
GGML_API int ggml_cpu_orvik_limit_simd(int level);

#ifdef __cplusplus
}
#endif

#endif
