/* The CPU backend's worker pool: runs n_tasks independent tasks on its
 * threads and returns when all are done. Tasks are claimed dynamically, so
 * a task must compute the same bits whichever thread runs it.
 *
 * Workers that finish a run spin for a short window (CPU_POOL_SPIN_US by
 * default) watching for the next one before they go back to sleep on their
 * semaphore, and the caller spins as long for the last worker before it
 * sleeps: a decode step's many short calls find the workers awake, and a
 * pool left idle past the window costs no CPU. A pool with more threads than
 * the machine has processors never spins (a spinning thread would take a
 * processor from one with work). */
#ifndef ORVIK_CPU_POOL_H
#define ORVIK_CPU_POOL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The default spin window in microseconds. */
#define CPU_POOL_SPIN_US 100

struct cpu_pool;
typedef void (*cpu_task_fn)(void * arg, int64_t task, int thread);

/* NULL when the threads cannot be started. n_threads includes the caller. */
struct cpu_pool * cpu_pool_create(int n_threads);
/* The same with a spin window of spin_us microseconds (0: never spin). */
struct cpu_pool * cpu_pool_create_spin(int n_threads, int spin_us);
void cpu_pool_destroy(struct cpu_pool * pool);
int cpu_pool_n_threads(const struct cpu_pool * pool);
/* The spin window in use (0 when the pool never spins). */
int cpu_pool_spin_us(const struct cpu_pool * pool);
/* Runs fn(arg, task, thread) for every task in [0, n_tasks); thread is the
 * runner's index, 0 for the caller. One caller at a time. */
void cpu_pool_run(struct cpu_pool * pool, int64_t n_tasks, cpu_task_fn fn, void * arg);

#ifdef __cplusplus
}
#endif

#endif
