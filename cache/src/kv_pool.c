/*
 * Spreads numbered tasks over the calling thread and a fixed set of waiting workers. A run
 * publishes its job under the mutex, raises the generation and wakes the workers; caller and
 * workers then claim task numbers from one atomic counter, and the caller returns once every
 * worker has checked out. The job fields are shared, so only one run may be active at a time, and
 * the pool may be freed only after it returns.
 */
#include "kv_pool.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdlib.h>

struct kv_pool {
    int n_threads;
    int n_started;
    pthread_t * threads;
    pthread_mutex_t mu;
    pthread_cond_t wake; /* workers wait here for a new generation      */
    pthread_cond_t idle; /* the caller waits here for the last worker   */
    uint64_t generation;
    int running; /* workers still inside the current generation */
    bool quit;
    kv_task_fn fn;
    void * arg;
    int64_t n_tasks;
    atomic_llong next;
};

/* Each thread's last claim overshoots: with 3 tasks and two threads, claims 0 to 2 run, while 3
   and 4 end the loops. */
static void run_tasks(struct kv_pool * p) {
    for (;;) {
        long long t = atomic_fetch_add_explicit(&p->next, 1, memory_order_relaxed);
        if (t >= p->n_tasks) return;
        p->fn(p->arg, (int64_t)t);
    }
}

static void * worker_main(void * arg) {
    struct kv_pool * p = arg;
    /* Matches the zeroed generation, so a worker that first takes the lock after a run was posted
       still joins it. */
    uint64_t seen = 0;
    pthread_mutex_lock(&p->mu);
    for (;;) {
        while (!p->quit && p->generation == seen) pthread_cond_wait(&p->wake, &p->mu);
        if (p->quit) break;
        seen = p->generation;
        pthread_mutex_unlock(&p->mu);
        run_tasks(p);
        pthread_mutex_lock(&p->mu);
        if (--p->running == 0) pthread_cond_signal(&p->idle);
    }
    pthread_mutex_unlock(&p->mu);
    return NULL;
}

struct kv_pool * kv_pool_create(int n_threads) {
    if (n_threads < 1) n_threads = 1;
    struct kv_pool * p = calloc(1, sizeof *p);
    if (!p) return NULL;
    p->n_threads = n_threads;
    p->threads = calloc((size_t)n_threads, sizeof *p->threads);
    if (!p->threads || pthread_mutex_init(&p->mu, NULL) != 0) {
        free(p->threads);
        free(p);
        return NULL;
    }
    pthread_cond_init(&p->wake, NULL);
    pthread_cond_init(&p->idle, NULL);
    atomic_init(&p->next, 0);
    /* Slot 0 stays unused because the caller counts as a thread: n_threads of 4 starts 3 workers. */
    for (int i = 1; i < n_threads; i++) {
        if (pthread_create(&p->threads[i], NULL, worker_main, p) != 0) break;
        p->n_started++;
    }
    if (p->n_started != n_threads - 1) {
        kv_pool_free(p);
        return NULL;
    }
    return p;
}

void kv_pool_free(struct kv_pool * p) {
    if (!p) return;
    pthread_mutex_lock(&p->mu);
    p->quit = true;
    pthread_cond_broadcast(&p->wake);
    pthread_mutex_unlock(&p->mu);
    for (int i = 1; i <= p->n_started; i++) pthread_join(p->threads[i], NULL);
    pthread_cond_destroy(&p->wake);
    pthread_cond_destroy(&p->idle);
    pthread_mutex_destroy(&p->mu);
    free(p->threads);
    free(p);
}

void kv_pool_run(struct kv_pool * p, int64_t n_tasks, kv_task_fn fn, void * arg) {
    if (n_tasks <= 0) return;
    if (!p || p->n_started == 0 || n_tasks == 1) {
        for (int64_t t = 0; t < n_tasks; t++) fn(arg, t);
        return;
    }
    pthread_mutex_lock(&p->mu);
    p->fn = fn;
    p->arg = arg;
    p->n_tasks = n_tasks;
    atomic_store(&p->next, 0);
    /* Counts every worker, even one that will find no task left, so none can still be reading the
       job when the next run overwrites it. */
    p->running = p->n_started;
    p->generation++;
    pthread_cond_broadcast(&p->wake);
    pthread_mutex_unlock(&p->mu);
    run_tasks(p);
    pthread_mutex_lock(&p->mu);
    while (p->running > 0) pthread_cond_wait(&p->idle, &p->mu);
    pthread_mutex_unlock(&p->mu);
}
