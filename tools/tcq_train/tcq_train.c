/*
 * tcq_train: generalised Lloyd training of the Turbo3-TCQ codebook.
 *
 * Training rows are drawn the way the quantiser sees its input: seeded
 * Gaussian rows of 128 values, normalised and Turbo-rotated by the
 * quantiser's own step (so values are about N(0, 1/128)). Each iteration
 * quantises every training row with the exact trellis search, moves every
 * free entry to the mean of the values assigned to it, and restores the
 * table's structure:
 *   - 32 entries (0-7, 8-15, 416-423, 504-511) and the extremes, entry 240
 *     (the minimum) and entry 295 (the maximum), never move;
 *   - every free entry stays strictly between the two extremes;
 *   - every run of eight (c = 8r .. 8r + 7) ascends strictly with c mod 8;
 *     only the fixed pair 421 = 422 is equal;
 *   - an entry that receives no training value keeps its previous value.
 * Everything is deterministic: fixed seeds, one thread, and a search whose
 * vector paths return the same symbols as the portable one.
 *
 * Usage: tcq_train [--rows N] [--heldout N] [--iters N] [--seed S] [--out FILE]
 * Progress and the final statistics go to standard error; the table's C
 * source goes to FILE (standard output by default).
 */
#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "turbo_internal.h"

#define TAG "[tcq_train] "

/* Defaults: the settings the committed table was trained with. */
#define TRAIN_ROWS 131072u
#define TRAIN_HELDOUT 16384u
#define TRAIN_ITERS 100u
#define TRAIN_SEED 0x5443512D54524149ull

/* Entries the format fixes. */
static const struct {
    int first;
    float v[8];
} fixed_runs[4] = {
    {0,
     {-0.14559399f, -0.09062801f, -0.054925077f, -0.03699251f, -0.006363985f, 0.026264573f, 0.067378916f,
      0.121981815f}},
    {8,
     {-0.18648055f, -0.106522456f, -0.052047577f, -0.011695214f, 0.021953275f, 0.059698727f, 0.09831437f, 0.16083933f}},
    {416,
     {-0.08661132f, -0.045195263f, -0.016098704f, 0.012780116f, 0.040476497f, 0.074102715f, 0.074102715f, 0.1263553f}},
    {504,
     {-0.16471463f, -0.089491285f, -0.037574016f, 0.004444791f, 0.039293647f, 0.07845859f, 0.12893885f, 0.23508036f}},
};
#define CB_MIN_INDEX 240
#define CB_MAX_INDEX 295
static const float cb_min = -0.2727287f;
static const float cb_max = 0.28612965f;

/* splitmix64: small, fast and fully specified. */
static uint64_t rng_next(uint64_t *s) {
    uint64_t z = (*s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/* Uniform in (0, 1) with 53 random bits. */
static double rng_uniform(uint64_t *s) { return ((double)(rng_next(s) >> 11) + 0.5) * (1.0 / 9007199254740992.0); }

/* Standard normal by the Box-Muller transform (one value per call). */
static double rng_normal(uint64_t *s) {
    const double u1 = rng_uniform(s);
    const double u2 = rng_uniform(s);
    return sqrt(-2.0 * log(u1)) * cos(6.283185307179586 * u2);
}

static void draw_rows(uint64_t seed, size_t n, float *x) {
    uint64_t s = seed;
    float row[128];
    for (size_t r = 0; r < n; ++r) {
        for (int i = 0; i < 128; ++i) {
            row[i] = (float)rng_normal(&s);
        }
        (void)turbo_kernels()->normalize_rotate(row, x + r * 128);
    }
}

static int is_fixed(int c) {
    if (c < 16 || (c >= 416 && c < 424) || c >= 504) {
        return 1;
    }
    return c == CB_MIN_INDEX || c == CB_MAX_INDEX;
}

static int cmp_float(const void *a, const void *b) {
    const float x = *(const float *)a;
    const float y = *(const float *)b;
    return (x > y) - (x < y);
}

/* Clamp the free entries strictly inside the extremes and make every run
 * strictly ascending: sort the free entries of a run into its free slots,
 * then lift any entry that does not exceed its left neighbour to the next
 * float. Returns 0 when the result has the structure, -1 otherwise. */
static int enforce_structure(float *cb) {
    const float lo = nextafterf(cb_min, 1.0f);
    const float hi = nextafterf(cb_max, -1.0f);
    for (int c = 0; c < 512; ++c) {
        if (!is_fixed(c)) {
            cb[c] = cb[c] < lo ? lo : (cb[c] > hi ? hi : cb[c]);
        }
    }
    for (int r = 0; r < 64; ++r) {
        float vals[8];
        int slots[8];
        int n = 0;
        for (int i = 0; i < 8; ++i) {
            if (!is_fixed(8 * r + i)) {
                slots[n] = 8 * r + i;
                vals[n++] = cb[8 * r + i];
            }
        }
        if (n == 0) {
            continue;
        }
        qsort(vals, (size_t)n, sizeof vals[0], cmp_float);
        for (int i = 0; i < n; ++i) {
            cb[slots[i]] = vals[i];
        }
        for (int i = 1; i < 8; ++i) {
            const int c = 8 * r + i;
            if (!is_fixed(c) && !(cb[c] > cb[c - 1])) {
                cb[c] = nextafterf(cb[c - 1], 1.0f);
            }
        }
    }
    /* Check the whole structure. */
    for (int c = 0; c < 512; ++c) {
        if (c != CB_MIN_INDEX && !(cb[c] > cb_min)) return -1;
        if (c != CB_MAX_INDEX && !(cb[c] < cb_max)) return -1;
        if (c % 8 != 0 && c != 422 && !(cb[c] > cb[c - 1])) return -1;
    }
    return 0;
}

static void init_codebook(uint64_t seed, float *cb) {
    /* Free entries start from the 8-level Lloyd-Max levels of N(0, 1/128),
     * each run shifted by its own seeded offset so that the runs differ and
     * the trellis has something to choose between. */
    static const double lloyd_max[8] = {-2.152, -1.344, -0.756, -0.245, 0.245, 0.756, 1.344, 2.152};
    const double sigma = 1.0 / sqrt(128.0);
    uint64_t s = seed;
    for (int r = 0; r < 64; ++r) {
        const double shift = (2.0 * rng_uniform(&s) - 1.0) * 0.5;
        for (int i = 0; i < 8; ++i) {
            cb[8 * r + i] = (float)(sigma * (lloyd_max[i] + shift));
        }
    }
    for (int f = 0; f < 4; ++f) {
        memcpy(cb + fixed_runs[f].first, fixed_runs[f].v, sizeof fixed_runs[f].v);
    }
    cb[CB_MIN_INDEX] = cb_min;
    cb[CB_MAX_INDEX] = cb_max;
}

/* Quantises n rows with cb; returns the mean squared error per value and,
 * when sums/counts are given, accumulates the values assigned to each entry. */
static double quantise_rows(const float *x, size_t n, const float *cb, double *sums, uint64_t *counts) {
    tcq_search_fn search = turbo_kernels()->tcq_search;
    uint8_t sym[130];
    double err = 0.0;
    for (size_t r = 0; r < n; ++r) {
        const float *row = x + r * 128;
        search(row, cb, sym);
        for (int k = 0; k < 128; ++k) {
            const int c = sym[k] + 8 * sym[k + 1] + 64 * sym[k + 2];
            const double d = (double)row[k] - (double)cb[c];
            err += d * d;
            if (sums != NULL) {
                sums[c] += row[k];
                counts[c] += 1;
            }
        }
    }
    return err / ((double)n * 128.0);
}

/* Mean squared error per value of the 8-level scalar quantiser on the same
 * rows, for comparison: nearest Lloyd-Max level. */
static double scalar_mse(const float *x, size_t n) {
    static const float c3[8] = {-0.190685f, -0.117832f, -0.065717f, -0.02146f,
                                0.02146f,   0.065717f,  0.117832f,  0.190685f};
    double err = 0.0;
    for (size_t i = 0; i < n * 128; ++i) {
        double best = INFINITY;
        for (int j = 0; j < 8; ++j) {
            const double d = (double)x[i] - (double)c3[j];
            best = d * d < best ? d * d : best;
        }
        err += best;
    }
    return err / ((double)n * 128.0);
}

static int parse_u64(const char *s, uint64_t *out) {
    char *end = NULL;
    errno = 0;
    const unsigned long long v = strtoull(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0') {
        return -1;
    }
    *out = (uint64_t)v;
    return 0;
}

static int write_table(FILE *f, const float *cb, uint64_t rows, uint64_t heldout, uint64_t iters, uint64_t seed) {
    fprintf(f,
            "/*\n"
            " * The Turbo3-TCQ codebook: 512 reconstruction levels in the normalised\n"
            " * rotated domain, entry c for the branch from state c mod 64 with new\n"
            " * symbol c div 64.\n"
            " *\n"
            " * Generated by tools/tcq_train; do not edit by hand. Regenerate with\n"
            " *   tcq_train --rows %" PRIu64 " --heldout %" PRIu64 " --iters %" PRIu64 " --seed 0x%016" PRIx64
            " --out codec/src/tcq_codebook.c\n"
            " *%s\n"
            " */\n"
            "#include \"orvik_codec.h\"\n"
            "\n"
            "const float ORVIK_TURBO3_TCQ_CODEBOOK[512] = {\n",
            rows, heldout, iters, seed,
            rows == TRAIN_ROWS && heldout == TRAIN_HELDOUT && iters == TRAIN_ITERS && seed == TRAIN_SEED
                ? " (the defaults, also `cmake --build <build> --target tcq_codebook`)"
                : " (not the defaults)");
    for (int r = 0; r < 64; ++r) {
        fprintf(f, "    /* %3d..%3d */", 8 * r, 8 * r + 7);
        for (int i = 0; i < 8; ++i) {
            fprintf(f, " %.9gf,", (double)cb[8 * r + i]);
        }
        fprintf(f, "\n");
    }
    fprintf(f, "};\n");
    return ferror(f) ? -1 : 0;
}

int main(int argc, char **argv) {
    uint64_t rows = TRAIN_ROWS, heldout = TRAIN_HELDOUT, iters = TRAIN_ITERS, seed = TRAIN_SEED;
    const char *out_path = NULL;
    for (int i = 1; i < argc; ++i) {
        uint64_t *target = NULL;
        if (strcmp(argv[i], "--rows") == 0) target = &rows;
        else if (strcmp(argv[i], "--heldout") == 0) target = &heldout;
        else if (strcmp(argv[i], "--iters") == 0) target = &iters;
        else if (strcmp(argv[i], "--seed") == 0) target = &seed;
        else if (strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            out_path = argv[++i];
            continue;
        } else {
            fprintf(stderr,
                    TAG "unknown option %s\n"
                        "usage: tcq_train [--rows N] [--heldout N] [--iters N] [--seed S] [--out FILE]\n",
                    argv[i]);
            return 1;
        }
        if (i + 1 >= argc || parse_u64(argv[i + 1], target) != 0) {
            fprintf(stderr, TAG "%s needs an unsigned number\n", argv[i]);
            return 1;
        }
        ++i;
    }
    if (rows == 0 || heldout == 0 || rows > (1u << 22) || heldout > (1u << 22)) {
        fprintf(stderr, TAG "--rows and --heldout must lie in 1..4194304\n");
        return 1;
    }

    /* Write beside the target and rename over it, so that an interrupted or
     * failed run never leaves a truncated table in the source tree; open it
     * before training so that a bad path fails at once. */
    char tmp_path[4096];
    FILE *f = stdout;
    if (out_path != NULL) {
        if (snprintf(tmp_path, sizeof tmp_path, "%s.tmp", out_path) >= (int)sizeof tmp_path) {
            fprintf(stderr, TAG "output path too long\n");
            return 1;
        }
        f = fopen(tmp_path, "w");
        if (f == NULL) {
            fprintf(stderr, TAG "cannot open %s: %s\n", tmp_path, strerror(errno));
            return 1;
        }
    }
    float *train = malloc((size_t)rows * 128 * sizeof(float));
    float *test = malloc((size_t)heldout * 128 * sizeof(float));
    double *sums = malloc(512 * sizeof(double));
    uint64_t *counts = malloc(512 * sizeof(uint64_t));
    if (train == NULL || test == NULL || sums == NULL || counts == NULL) {
        fprintf(stderr, TAG "out of memory\n");
        goto fail;
    }
    /* Three independent streams: training rows, held-out rows, start table. */
    draw_rows(seed, (size_t)rows, train);
    draw_rows(seed ^ 0xA5A5A5A5A5A5A5A5ull, (size_t)heldout, test);
    float cb[512];
    init_codebook(seed ^ 0x0123456789ABCDEFull, cb);
    if (enforce_structure(cb) != 0) {
        fprintf(stderr, TAG "start table lacks the structure\n");
        goto fail;
    }

    double mse = 0.0;
    for (uint64_t it = 0; it < iters; ++it) {
        memset(sums, 0, 512 * sizeof(double));
        memset(counts, 0, 512 * sizeof(uint64_t));
        mse = quantise_rows(train, (size_t)rows, cb, sums, counts);
        int empty = 0;
        for (int c = 0; c < 512; ++c) {
            if (is_fixed(c)) continue;
            if (counts[c] > 0) {
                cb[c] = (float)(sums[c] / (double)counts[c]);
            } else {
                ++empty;
            }
        }
        if (enforce_structure(cb) != 0) {
            fprintf(stderr, TAG "iteration %" PRIu64 ": structure lost\n", it);
            goto fail;
        }
        fprintf(stderr, TAG "iteration %3" PRIu64 ": training mse %.6e (before update), %d unused entries\n", it + 1,
                mse, empty);
    }
    const double train_mse = quantise_rows(train, (size_t)rows, cb, NULL, NULL);
    const double test_mse = quantise_rows(test, (size_t)heldout, cb, NULL, NULL);
    const double test_scalar = scalar_mse(test, (size_t)heldout);
    double sum = 0.0, sq = 0.0;
    for (int c = 0; c < 512; ++c) {
        sum += cb[c];
        sq += (double)cb[c] * cb[c];
    }
    fprintf(stderr, TAG "rows %" PRIu64 ", held-out %" PRIu64 ", iterations %" PRIu64 ", seed 0x%016" PRIx64 "\n", rows,
            heldout, iters, seed);
    fprintf(stderr, TAG "training mse %.6e, held-out mse %.6e, 8-level scalar on held-out %.6e (gain %.2f dB)\n",
            train_mse, test_mse, test_scalar, 10.0 * log10(test_scalar / test_mse));
    fprintf(stderr, TAG "table mean %.6g, rms %.6g\n", sum / 512.0, sqrt(sq / 512.0));

    int rc = write_table(f, cb, rows, heldout, iters, seed);
    if (out_path != NULL) {
        if (fclose(f) != 0) rc = -1;
        if (rc == 0 && rename(tmp_path, out_path) != 0) rc = -1;
        if (rc != 0) remove(tmp_path);
    } else if (fflush(f) != 0) {
        rc = -1;
    }
    if (rc != 0) {
        fprintf(stderr, TAG "writing the table failed\n");
        return 1;
    }
    free(train);
    free(test);
    free(sums);
    free(counts);
    return 0;

fail:
    if (out_path != NULL) {
        fclose(f);
        remove(tmp_path);
    }
    free(train);
    free(test);
    free(sums);
    free(counts);
    return 1;
}
