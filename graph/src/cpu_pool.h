/* The CPU backend's worker pool: runs n_tasks independent tasks on its
 * threads and returns when all are done. Tasks are claimed dynamically, so
 * a task must compute the same bits whichever thread runs it. */
#ifndef ORVIK_CPU_POOL_H
#define ORVIK_CPU_POOL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct cpu_pool;
typedef void (*cpu_task_fn)(void * arg, int64_t task, int thread);

/* NULL when the threads cannot be started. n_threads includes the caller. */
struct cpu_pool * cpu_pool_create(int n_threads);
void cpu_pool_destroy(struct cpu_pool * pool);
int cpu_pool_n_threads(const struct cpu_pool * pool);
void cpu_pool_run(struct cpu_pool * pool, int64_t n_tasks, cpu_task_fn fn, void * arg);

#ifdef __cplusplus
}
#endif

#endif
