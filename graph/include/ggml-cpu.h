/*
 * ggml-cpu.h - the CPU backend.
 *
 * Owns a pool of worker threads. Every kernel splits its work by whole
 * output elements (rows, heads, tokens) and computes each element on one
 * thread in one fixed order, so results are bit-identical for every thread
 * count. SIMD paths (AVX-512, AVX2, portable) are chosen at run time and
 * give the same bits as each other.
 */
#ifndef GGML_CPU_H
#define GGML_CPU_H

#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* NULL with one stderr line when the backend cannot be created. The pool
 * starts with one thread per online processor. */
GGML_API ggml_backend_t ggml_backend_cpu_init(void);
GGML_API bool ggml_backend_is_cpu(ggml_backend_t backend);
/* Resizes the pool; n_threads < 1 is taken as 1. */
GGML_API void ggml_backend_cpu_set_n_threads(ggml_backend_t backend_cpu, int n_threads);

#ifdef __cplusplus
}
#endif

#endif /* GGML_CPU_H */
