/* A small pool of worker threads for the cache's parallel appends: runs
 * n_tasks independent tasks, claimed one at a time, and returns when all are
 * done. Each task writes its own rows, so the result does not depend on
 * which thread runs it. */
#ifndef ORVIK_KV_POOL_H
#define ORVIK_KV_POOL_H

#include <stdint.h>

struct kv_pool;
typedef void (*kv_task_fn)(void * arg, int64_t task);

/* n_threads counts the caller; NULL when a thread cannot be started. */
struct kv_pool * kv_pool_create(int n_threads);
void kv_pool_free(struct kv_pool * pool);
void kv_pool_run(struct kv_pool * pool, int64_t n_tasks, kv_task_fn fn, void * arg);

#endif
