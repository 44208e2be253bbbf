/*
 * Runs a numbered batch of tasks on the calling thread and on workers that stay alive between
 * batches. A run publishes the function, its argument and the task count in the pool, resets the
 * claim counter and wakes the workers it wants; every participant then claims numbers until they
 * run out. The run returns only after the last woken worker has reported, which is what lets the
 * next run overwrite those fields. Since they are shared, a pool can serve one run at a time, and
 * a task must not start another run on the same pool.
 */
#include "cpu_pool.h"

#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdlib.h>

/* Each worker sleeps on its own semaphore, so a run wakes exactly the
 * workers it needs (no more than it has tasks) without a herd on a shared
 * mutex; the last worker to finish posts the caller's semaphore. */
struct cpu_pool {
    int n_threads;
    pthread_t * threads;
    sem_t * go; /* one per worker (index 0 unused: the caller)   */
    sem_t done;
    /* Workers actually created, excluding the caller; shutdown wakes and joins exactly these. */
    int n_started;
    atomic_bool quit;
    cpu_task_fn fn;
    void * arg;
    int64_t n_tasks;
    atomic_llong next;
    atomic_int busy; /* workers still running in the current run      */
};

struct worker_arg {
    struct cpu_pool * pool;
    int id;
};

static void run_tasks(struct cpu_pool * p, int id) {
    for (;;) {
        /* Each number goes to one thread. The counter ends above n_tasks, because every
           participant makes one last failing claim. Relaxed order is enough: the semaphore post
           already made the run's fields visible. */
        long long t = atomic_fetch_add_explicit(&p->next, 1, memory_order_relaxed);
        if (t >= p->n_tasks) break;
        p->fn(p->arg, (int64_t)t, id);
    }
}

static void * worker_main(void * varg) {
    struct worker_arg wa = *(struct worker_arg *)varg;
    /* The worker owns its heap argument and frees it once copied. */
    free(varg);
    struct cpu_pool * p = wa.pool;
    for (;;) {
        /* A signal can interrupt sem_wait, and going on without a real post would run tasks
           outside a run. */
        while (sem_wait(&p->go[wa.id]) != 0) {}
        if (atomic_load(&p->quit)) break;
        run_tasks(p, wa.id);
        /* The subtraction returns the old value, so 1 identifies the last worker. */
        if (atomic_fetch_sub_explicit(&p->busy, 1, memory_order_acq_rel) == 1) sem_post(&p->done);
    }
    return NULL;
}

struct cpu_pool * cpu_pool_create(int n_threads) {
    if (n_threads < 1) n_threads = 1;
    struct cpu_pool * p = calloc(1, sizeof *p);
    if (!p) return NULL;
    p->n_threads = n_threads;
    atomic_init(&p->quit, false);
    atomic_init(&p->next, 0);
    atomic_init(&p->busy, 0);
    sem_init(&p->done, 0, 0);
    p->go = calloc((size_t)n_threads, sizeof *p->go);
    p->threads = calloc((size_t)n_threads, sizeof *p->threads);
    if (!p->go || !p->threads) {
        free(p->go);
        free(p->threads);
        sem_destroy(&p->done);
        free(p);
        return NULL;
    }
    for (int i = 0; i < n_threads; i++) sem_init(&p->go[i], 0, 0);
    for (int i = 1; i < n_threads; i++) {
        struct worker_arg * wa = malloc(sizeof *wa);
        if (!wa) break;
        wa->pool = p;
        wa->id = i;
        if (pthread_create(&p->threads[i], NULL, worker_main, wa) != 0) {
            free(wa);
            break;
        }
        p->n_started++;
    }
    if (p->n_started != n_threads - 1) {
        cpu_pool_destroy(p);
        return NULL;
    }
    return p;
}

void cpu_pool_destroy(struct cpu_pool * p) {
    if (!p) return;
    /* Set before the posts, so that a woken worker sees it and leaves instead of looking for
       tasks. */
    atomic_store(&p->quit, true);
    for (int i = 1; i <= p->n_started; i++) sem_post(&p->go[i]);
    for (int i = 1; i <= p->n_started; i++) pthread_join(p->threads[i], NULL);
    for (int i = 0; i < p->n_threads; i++) sem_destroy(&p->go[i]);
    sem_destroy(&p->done);
    free(p->go);
    free(p->threads);
    free(p);
}

int cpu_pool_n_threads(const struct cpu_pool * p) { return p ? p->n_threads : 1; }

void cpu_pool_run(struct cpu_pool * p, int64_t n_tasks, cpu_task_fn fn, void * arg) {
    /* Returning early matters, as nobody would post `done` for an empty run. */
    if (n_tasks <= 0) return;
    int active = p ? p->n_threads : 1;
    if (n_tasks < active) active = (int)n_tasks;
    if (active <= 1) {
        for (int64_t t = 0; t < n_tasks; t++) fn(arg, t, 0);
        return;
    }
    p->fn = fn;
    p->arg = arg;
    p->n_tasks = n_tasks;
    atomic_store(&p->next, 0);
    /* Must be set before the first post: a fast worker could otherwise decrement a stale count and
       the caller would wait forever or return early. */
    atomic_store(&p->busy, active - 1);
    for (int i = 1; i < active; i++) sem_post(&p->go[i]);
    run_tasks(p, 0);
    while (sem_wait(&p->done) != 0) {}
}
