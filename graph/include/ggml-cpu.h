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

/* A backend whose pool has exactly n_threads threads (the caller counted;
 * < 1 is taken as 1). NULL, printing nothing, when they cannot be started:
 * a library can then try fewer. */
GGML_API ggml_backend_t ggml_backend_cpu_init_threads(int n_threads);
/* Threads of the backend's pool, the caller counted; 0 for a backend that is
 * not the CPU's. */
GGML_API int ggml_backend_cpu_n_threads(ggml_backend_t backend_cpu);
/* Runs fn(arg, task, thread) for task = 0 .. n_tasks - 1 on the backend's
 * pool (thread 0 is the caller) and returns when every task is done. Tasks
 * are claimed dynamically: each must compute the same bits whichever thread
 * runs it. Not to be called while the backend computes a graph. */
typedef void (*ggml_cpu_task_fn)(void * arg, int64_t task, int thread);
GGML_API void ggml_backend_cpu_parallel(ggml_backend_t backend_cpu, int64_t n_tasks, ggml_cpu_task_fn fn,
                                        void * arg);

#ifdef __cplusplus
}
#endif

#endif /* GGML_CPU_H */
