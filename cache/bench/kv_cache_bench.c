/* kv_cache_bench: what the cache costs an engine.
 *
 *   append  a prompt of --prompt tokens (default 4096) for 8 KV heads into a
 *           Turbo4-key, TBQ3-value cache at 1, 2 and --threads threads
 *           (default: every online processor); median of --runs runs.
 *   attend  one decode step (32 query heads over the 8 KV heads) at --tokens
 *           tokens (default 32768) for every pair this build's op takes.
 *
 * Times are medians of wall-clock runs; the thread counts run side by side
 * in one process so their ratios compare like with like. */
#include "orvik_kv_cache.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define KV_HEADS 8
#define Q_HEADS 32

/* The monotonic clock is not set back by wall-clock changes, so the difference of two readings
   cannot come out negative. Only differences mean something; the zero point is arbitrary. */
static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

/* Two comparisons give -1, 0 or 1. Returning x - y as an int would cut timings that differ by less
   than a second down to 0 and leave them unsorted. */
static int cmp_d(const void * a, const void * b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* Sorts v in place, so the samples lose their run order. An even count averages the two middle
   values: for n = 4 these are v[1] and v[2]. n must be at least 1, which main checks through
   --runs. */
static double median(double * v, int n) {
    qsort(v, (size_t)n, sizeof *v, cmp_d);
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

/* Gaussian-like rows from a fixed xorshift stream (sum of four uniforms). */
static void fill(float * x, size_t n, uint64_t seed) {
    /* A xorshift state of 0 would stay 0 for good; the seeds 1 to 3 used here all give a nonzero
       state. */
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; i++) {
        float acc = 0.0f;
        for (int k = 0; k < 4; k++) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            /* The top 24 bits fit a float exactly, so each term lies in [-0.5, 0.5) and the sum of
               four in [-2, 2). */
            acc += (float)(s >> 40) / (float)(1u << 24) - 0.5f;
        }
        /* Four uniforms have variance 4/12, a deviation of about 0.577; times 1.7 that is about
           0.98. Every value is finite, which append demands. */
        x[i] = acc * 1.7f;
    }
}

/* Exits the process on failure, so callers use the result unchecked. They own it and must free it. */
static orvik_kv_cache * make(const char * kf, const char * vf, int64_t cap, int threads) {
    orvik_kv_cache_params p = orvik_kv_cache_default_params();
    p.n_kv_heads = KV_HEADS;
    p.key_format = kf;
    p.value_format = vf;
    p.capacity = cap;
    p.n_threads = threads;
    orvik_kv_cache * c = NULL;
    if (orvik_kv_cache_create(&p, &c) != ORVIK_KV_OK) {
        fprintf(stderr, "[kv_cache_bench] create %s/%s: %s\n", kf, vf, orvik_kv_last_error());
        exit(1);
    }
    return c;
}

int main(int argc, char ** argv) {
    int64_t prompt = 4096, tokens = 32768;
    int runs = 9;
    long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
    int threads = ncpu > 0 ? (int)ncpu : 1;
    for (int i = 1; i < argc; i++) {
        /* A flag given last, without its value, fails the i + 1 test and ends in the usage
           message. Text that is not a number parses as 0 and is caught by the check for positive
           counts. */
        if (!strcmp(argv[i], "--prompt") && i + 1 < argc) prompt = atoll(argv[++i]);
        else if (!strcmp(argv[i], "--tokens") && i + 1 < argc) tokens = atoll(argv[++i]);
        else if (!strcmp(argv[i], "--runs") && i + 1 < argc) runs = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--threads") && i + 1 < argc) threads = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: kv_cache_bench [--prompt N] [--tokens N] [--runs N] [--threads N]\n");
            return 1;
        }
    }
    if (prompt < 1 || tokens < 1 || runs < 1 || threads < 1) {
        fprintf(stderr, "[kv_cache_bench] counts must be positive\n");
        return 1;
    }
    double * t = malloc(sizeof(double) * (size_t)runs);
    /* Both parts of the benchmark read the same rows from the start, so the buffers are sized for
       the longer one. The defaults give 32768 * 8 rows of 512 bytes, 128 MiB each for k and v. */
    const size_t rows = (size_t)(prompt > tokens ? prompt : tokens) * KV_HEADS;
    float * k = malloc(rows * 128 * sizeof(float));
    float * v = malloc(rows * 128 * sizeof(float));
    float * q = malloc(Q_HEADS * 128 * sizeof(float));
    float * out = malloc(Q_HEADS * 128 * sizeof(float));
    if (!t || !k || !v || !q || !out) return 1;
    fill(k, rows * 128, 1);
    fill(v, rows * 128, 2);
    fill(q, Q_HEADS * 128, 3);

    printf("[kv_cache_bench] append: %lld tokens x %d KV heads, turbo4 keys + tbq3 values, median of %d\n",
           (long long)prompt, KV_HEADS, runs);
    printf("%8s %12s %14s %10s\n", "threads", "ms", "tokens/s", "speed-up");
    int counts[3] = {1, 2, threads};
    double base = 0.0;
    for (int ci = 0; ci < 3; ci++) {
        /* Skips a count that does not rise: --threads 2 gives {1, 2, 2} and two lines, --threads 1
           gives {1, 2, 1} and also two. */
        if (ci > 0 && counts[ci] <= counts[ci - 1]) continue;
        orvik_kv_cache * c = make("turbo4", "tbq3", prompt, counts[ci]);
        orvik_kv_cache_append(c, k, v, prompt); /* warm: pool started, pages touched once */
        for (int r = 0; r < runs; r++) {
            /* The capacity is exactly one prompt, so the cache must be emptied before each run.
               This also gives back its pages, so every timed append includes committing them
               again. */
            orvik_kv_cache_truncate(c, 0);
            double t0 = now_s();
            if (orvik_kv_cache_append(c, k, v, prompt) != ORVIK_KV_OK) {
                fprintf(stderr, "[kv_cache_bench] append: %s\n", orvik_kv_cache_error(c));
                return 1;
            }
            t[r] = now_s() - t0;
        }
        double m = median(t, runs);
        /* The first count is never skipped, so base is set before any division and the first line
           shows 1.00x. */
        if (ci == 0) base = m;
        printf("%8d %12.3f %14.0f %9.2fx\n", counts[ci], m * 1e3, (double)prompt / m, base / m);
        orvik_kv_cache_free(c);
    }

    printf("[kv_cache_bench] attend: one position, %d query heads over %d KV heads, %lld tokens, %d threads, median of "
           "%d\n",
           Q_HEADS, KV_HEADS, (long long)tokens, threads, runs);
    printf("%-12s %-10s %10s %12s %12s\n", "keys", "values", "ms", "MB held", "GB/s read");
    orvik_kv_format_info fk, fv;
    for (int i = 0; i < orvik_kv_format_count(); i++) {
        orvik_kv_format_get(i, &fk);
        if (!fk.key) continue;
        for (int j = 0; j < orvik_kv_format_count(); j++) {
            orvik_kv_format_get(j, &fv);
            if (!fv.value || !orvik_kv_attend_supported(fk.name, fv.name)) continue;
            orvik_kv_cache * c = make(fk.name, fv.name, tokens, threads);
            if (orvik_kv_cache_append(c, k, v, tokens) != ORVIK_KV_OK) {
                fprintf(stderr, "[kv_cache_bench] append: %s\n", orvik_kv_cache_error(c));
                return 1;
            }
            /* An untimed first call, because the cache sets up its backend and tensor memory on
               the first attend. The scale is 1 / sqrt(128). */
            orvik_kv_cache_attend(c, q, Q_HEADS, 1, 0.08838835f, 0.0f, 0, out);
            for (int r = 0; r < runs; r++) {
                double t0 = now_s();
                if (orvik_kv_cache_attend(c, q, Q_HEADS, 1, 0.08838835f, 0.0f, 0, out) != ORVIK_KV_OK) {
                    fprintf(stderr, "[kv_cache_bench] attend: %s\n", orvik_kv_cache_error(c));
                    return 1;
                }
                t[r] = now_s() - t0;
            }
            double m = median(t, runs);
            /* Each stored byte counts once in the GB/s figure, although four query heads share
               every KV head. Turbo4 keys with tbq3 values at 32768 tokens hold 32768 * 8 * 128
               bytes, about 33.6 MB. */
            double held = (double)orvik_kv_cache_bytes(c);
            printf("%-12s %-10s %10.3f %12.1f %12.1f\n", fk.name, fv.name, m * 1e3, held / 1e6, held / m / 1e9);
            orvik_kv_cache_free(c);
        }
    }
    free(t);
    free(k);
    free(v);
    free(q);
    free(out);
    return 0;
}
