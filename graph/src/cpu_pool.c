#if !defined(_GNU_SOURCE)
#  define _GNU_SOURCE
#endif
#include "cpu_pool.h"

#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/*
 * A run is published in one 64-bit word: a sequence number in the high half
 * and the number of threads that take part (the caller included) in the low
 * half, so a worker that sees the word change knows at once whether it has
 * work without reading anything else of the run.
 *
 * A worker waits for the word to change: first by watching it for the spin
 * window, then asleep on its own semaphore. Going to sleep and being woken
 * meet through the worker's `asleep` flag: the worker sets it and then looks
 * at the word once more; the caller publishes the word and then takes the
 * flag (exchange to 0), posting the semaphore only when it found it set.
 * Both sides use sequentially consistent operations (the flags raised by
 * exchange, see raise_flag_int), so one of them always
 * sees the other: either the worker sees the new run (and takes its flag
 * back, or consumes the post the caller made when it won the flag), or the
 * caller sees the flag and posts. The caller's wait for the last worker
 * meets the same way through `caller_asleep` and the `done` semaphore; that
 * flag holds the sequence number of the run, so that the last worker of a
 * run, still taking the flag after its caller returned, can never take the
 * flag of the next run and wake that caller early.
 */
#define CACHE_LINE 64

struct worker_slot {
    _Alignas(CACHE_LINE) sem_t go;
    atomic_int asleep;
};

struct cpu_pool {
    /* Read-mostly: set at creation, or by the caller between runs. */
    int n_threads;
    int spin_us;
    int n_started;
    pthread_t * threads;
    struct worker_slot * slots; /* one per worker (index 0 unused: the caller) */
    cpu_task_fn fn;
    void * arg;
    int64_t n_tasks;
    atomic_bool quit;
    sem_t done;
    /* The word the spinning workers watch, alone on its line. */
    _Alignas(CACHE_LINE) atomic_ullong run;
    /* What the running threads change. */
    _Alignas(CACHE_LINE) atomic_llong next;
    _Alignas(CACHE_LINE) atomic_int busy; /* workers still running in the current run */
    /* The sequence number of the run whose caller sleeps on `done`, or 0. */
    atomic_ullong caller_asleep;
};

struct worker_arg {
    struct cpu_pool * pool;
    int id;
};

static inline void cpu_relax(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

/* Raises a flag before the load that follows it, as a read-modify-write:
 * a sequentially consistent store would do, but user-mode emulators that map
 * arm64's store-release and load-acquire onto plain host stores and loads
 * let the two pass each other (qemu on x86-64 does), and there a missed
 * wake-up hangs the pool. Every translation keeps an exchange's order, and
 * it is taken only on the way to sleep. */
static inline void raise_flag_int(atomic_int * f, int v) { (void)atomic_exchange(f, v); }
static inline void raise_flag_ull(atomic_ullong * f, unsigned long long v) { (void)atomic_exchange(f, v); }

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void sem_wait_all(sem_t * s) {
    while (sem_wait(s) != 0) {}
}

static void run_tasks(struct cpu_pool * p, int id) {
    const int64_t n = p->n_tasks;
    for (;;) {
        long long t = atomic_fetch_add_explicit(&p->next, 1, memory_order_relaxed);
        if (t >= n) break;
        p->fn(p->arg, (int64_t)t, id);
    }
}

/* Worker `id` waits for a run word other than `seen` and returns it. */
static unsigned long long wait_run(struct cpu_pool * p, int id, unsigned long long seen) {
    unsigned long long w;
    if (p->spin_us > 0) {
        const int64_t end = now_ns() + (int64_t)p->spin_us * 1000;
        for (unsigned i = 1;; i++) {
            w = atomic_load_explicit(&p->run, memory_order_acquire);
            if (w != seen) return w;
            cpu_relax();
            if ((i & 63u) == 0 && now_ns() >= end) break;
        }
    }
    struct worker_slot * s = &p->slots[id];
    for (;;) {
        raise_flag_int(&s->asleep, 1);
        w = atomic_load(&p->run);
        if (w != seen) {
            /* Published meanwhile: take the flag back, or consume the post
             * of a caller that took it first. */
            if (atomic_exchange(&s->asleep, 0) == 0) sem_wait_all(&s->go);
            return w;
        }
        sem_wait_all(&s->go);
        w = atomic_load(&p->run);
        if (w != seen) return w;
    }
}

static void * worker_main(void * varg) {
    struct worker_arg wa = *(struct worker_arg *)varg;
    free(varg);
    struct cpu_pool * p = wa.pool;
    unsigned long long seen = 0;
    for (;;) {
        seen = wait_run(p, wa.id, seen);
        if (atomic_load(&p->quit)) break;
        if (wa.id >= (int)(seen & 0xFFFFFFFFu)) continue; /* not taking part in this run */
        run_tasks(p, wa.id);
        if (atomic_fetch_sub(&p->busy, 1) == 1) {
            unsigned long long mine = seen >> 32;
            if (atomic_compare_exchange_strong(&p->caller_asleep, &mine, 0)) sem_post(&p->done);
        }
    }
    return NULL;
}

static int processors(void) {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

struct cpu_pool * cpu_pool_create_spin(int n_threads, int spin_us) {
    if (n_threads < 1) n_threads = 1;
    if (spin_us < 0) spin_us = 0;
    void * mem = NULL;
    if (posix_memalign(&mem, CACHE_LINE, sizeof(struct cpu_pool)) != 0) return NULL;
    struct cpu_pool * p = mem;
    memset(p, 0, sizeof *p);
    p->n_threads = n_threads;
    p->spin_us = n_threads > processors() ? 0 : spin_us;
    atomic_init(&p->quit, false);
    atomic_init(&p->run, 0);
    atomic_init(&p->next, 0);
    atomic_init(&p->busy, 0);
    atomic_init(&p->caller_asleep, 0);
    sem_init(&p->done, 0, 0);
    mem = NULL;
    if (posix_memalign(&mem, CACHE_LINE, sizeof(struct worker_slot) * (size_t)n_threads) != 0) mem = NULL;
    p->slots = mem;
    p->threads = calloc((size_t)n_threads, sizeof *p->threads);
    if (!p->slots || !p->threads) {
        free(p->slots);
        free(p->threads);
        sem_destroy(&p->done);
        free(p);
        return NULL;
    }
    memset(p->slots, 0, sizeof(struct worker_slot) * (size_t)n_threads);
    for (int i = 0; i < n_threads; i++) {
        sem_init(&p->slots[i].go, 0, 0);
        atomic_init(&p->slots[i].asleep, 0);
    }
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

struct cpu_pool * cpu_pool_create(int n_threads) { return cpu_pool_create_spin(n_threads, CPU_POOL_SPIN_US); }

/* The sequence number after that of run word w: 32 bits, never 0 (the
 * value of "nobody asleep" and of the word before the first run). */
static unsigned long long next_seq(unsigned long long w) { return (w >> 32) % 0xFFFFFFFFu + 1; }

/* Wakes worker i if it sleeps (after a new run word is published). */
static void wake(struct cpu_pool * p, int i) {
    if (atomic_exchange(&p->slots[i].asleep, 0) == 1) sem_post(&p->slots[i].go);
}

void cpu_pool_destroy(struct cpu_pool * p) {
    if (!p) return;
    atomic_store(&p->quit, true);
    atomic_store(&p->run, next_seq(atomic_load(&p->run)) << 32);
    for (int i = 1; i <= p->n_started; i++) wake(p, i);
    for (int i = 1; i <= p->n_started; i++) pthread_join(p->threads[i], NULL);
    for (int i = 0; i < p->n_threads; i++) sem_destroy(&p->slots[i].go);
    sem_destroy(&p->done);
    free(p->slots);
    free(p->threads);
    free(p);
}

int cpu_pool_n_threads(const struct cpu_pool * p) { return p ? p->n_threads : 1; }

int cpu_pool_spin_us(const struct cpu_pool * p) { return p ? p->spin_us : 0; }

void cpu_pool_run(struct cpu_pool * p, int64_t n_tasks, cpu_task_fn fn, void * arg) {
    if (n_tasks <= 0) return;
    int active = p ? p->n_threads : 1;
    if (n_tasks < active) active = (int)n_tasks;
    if (active <= 1) {
        for (int64_t t = 0; t < n_tasks; t++) fn(arg, t, 0);
        return;
    }
    /* No worker reads these until it sees the new word, and every worker
     * of the previous run has finished with them (the caller waited). */
    p->fn = fn;
    p->arg = arg;
    p->n_tasks = n_tasks;
    atomic_store_explicit(&p->next, 0, memory_order_relaxed);
    atomic_store_explicit(&p->busy, active - 1, memory_order_relaxed);
    const unsigned long long seq = next_seq(atomic_load_explicit(&p->run, memory_order_relaxed));
    atomic_store(&p->run, (seq << 32) | (unsigned long long)active);
    for (int i = 1; i < active; i++) wake(p, i);
    run_tasks(p, 0);
    /* Wait for the last worker: spin for the window, then sleep. */
    if (p->spin_us > 0 && atomic_load_explicit(&p->busy, memory_order_acquire) != 0) {
        const int64_t end = now_ns() + (int64_t)p->spin_us * 1000;
        for (unsigned i = 1; atomic_load_explicit(&p->busy, memory_order_acquire) != 0; i++) {
            cpu_relax();
            if ((i & 63u) == 0 && now_ns() >= end) break;
        }
    }
    if (atomic_load_explicit(&p->busy, memory_order_acquire) == 0) return;
    raise_flag_ull(&p->caller_asleep, seq);
    if (atomic_load(&p->busy) == 0) {
        /* Finished meanwhile: take the flag back, or consume the last
         * worker's post if it took the flag first. */
        unsigned long long mine = seq;
        if (!atomic_compare_exchange_strong(&p->caller_asleep, &mine, 0)) sem_wait_all(&p->done);
        return;
    }
    sem_wait_all(&p->done);
}
