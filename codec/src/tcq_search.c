/*
 * Trellis search of the Turbo3-TCQ quantiser: the portable path, the
 * per-thread work tables and the choice of path at run time.
 *
 * Value k is reconstructed by cb[c] with c = s[k-2] + 8 s[k-1] + 64 s[k]; the
 * state before value k is c mod 64. A Viterbi pass keeps, for every index c,
 * the smallest accumulated squared error of a path ending in c, then the
 * traceback reads the stored choices backwards.
 */
#include "turbo_internal.h"

#include <math.h>
#include <string.h>

/* Per thread, so concurrent quantiser calls never share a search. The public
 * header states this size; keep the two in step. */
_Static_assert(sizeof(tcq_work) == 51264, "per-thread TCQ tables are 51,264 bytes");
static _Thread_local tcq_work tcq_tls_work;

tcq_work *tcq_thread_work(void) {
    return &tcq_tls_work;
}

float tcq_search_portable(const float *x, const float *cb, uint8_t *sym) {
    tcq_work *w = tcq_thread_work();
    float *p = w->cost_a;
    float *next = w->cost_b;
    float best[64];

    /* The start state is free: every path begins at metric zero. */
    memset(p, 0, 512 * sizeof(float));
    for (int k = 0; k < 128; ++k) {
        uint8_t *bt_row = w->bt + k * 64;
        /* Best predecessor of each state: left-to-right, replace only on a
         * strictly smaller metric, so ties keep the smaller j and a NaN never
         * replaces the running minimum. */
        for (int m = 0; m < 64; ++m) {
            float b = p[8 * m];
            uint8_t arg = 0;
            for (int j = 1; j < 8; ++j) {
                if (p[8 * m + j] < b) {
                    b = p[8 * m + j];
                    arg = (uint8_t)j;
                }
            }
            best[m] = b;
            bt_row[m] = arg;
        }
        const float xk = x[k];
        for (int c = 0; c < 512; ++c) {
            const float d = xk - cb[c];
            next[c] = fmaf(d, d, best[c & 63]);
        }
        float *t = p;
        p = next;
        next = t;
    }

    int c = 0;
    float b = p[0];
    for (int i = 1; i < 512; ++i) {
        if (p[i] < b) {
            b = p[i];
            c = i;
        }
    }
    tcq_traceback(w->bt, c, sym);

    float energy = 0.0f;
    for (int k = 0; k < 128; ++k) {
        const float v = cb[sym[k] + 8 * sym[k + 1] + 64 * sym[k + 2]];
        energy = fmaf(v, v, energy);
    }
    return energy;
}

void tcq_prepare_transposed(tcq_work *w, const float *cb) {
    if (w->cbt_valid && memcmp(w->cbt_src, cb, sizeof w->cbt_src) == 0) {
        return;
    }
    for (int j = 0; j < 8; ++j) {
        for (int m = 0; m < 64; ++m) {
            w->cbt[j * 64 + m] = cb[8 * m + j];
        }
    }
    for (int a = 0; a < 8; ++a) {
        for (int b = 0; b < 8; ++b) {
            for (int j = 0; j < 8; ++j) {
                w->cba[64 * b + 8 * j + a] = cb[64 * a + 8 * b + j];
            }
        }
    }
    int finite = 1;
    for (int c = 0; c < 512; ++c) {
        finite &= isfinite(cb[c]) ? 1 : 0;
    }
    memcpy(w->cbt_src, cb, sizeof w->cbt_src);
    w->cbt_finite = finite;
    w->cbt_valid = 1;
}

void tcq_traceback(const uint8_t *bt, int c_last, uint8_t *sym) {
    int c = c_last;
    for (int k = 127; k > 0; --k) {
        sym[k + 2] = (uint8_t)(c >> 6);
        const int m = c & 63;
        c = 8 * m + bt[k * 64 + m];
    }
    sym[2] = (uint8_t)(c >> 6);
    sym[0] = (uint8_t)(c & 7);
    sym[1] = (uint8_t)((c >> 3) & 7);
}

static int tcq_cpu_has(int path) {
#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__)
    __builtin_cpu_init();
    switch (path) {
    case TCQ_PATH_AVX2:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case TCQ_PATH_AVX512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
    default:
        return path == TCQ_PATH_PORTABLE;
    }
#else
    return path == TCQ_PATH_PORTABLE;
#endif
}

tcq_search_fn tcq_search_path_fn(int path) {
    if (!tcq_cpu_has(path)) {
        return NULL;
    }
    switch (path) {
    case TCQ_PATH_PORTABLE:
        return tcq_search_portable;
#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__)
    case TCQ_PATH_AVX2:
        return tcq_search_avx2;
    case TCQ_PATH_AVX512:
        return tcq_search_avx512;
#endif
    default:
        return NULL;
    }
}

const char *tcq_search_path_name(int path) {
    static const char *const names[TCQ_PATH_COUNT] = {"portable", "avx2", "avx512"};
    return path >= 0 && path < TCQ_PATH_COUNT ? names[path] : NULL;
}

/* The fastest path not above the unit's level (so ORVIK_CODEC_SIMD caps the
 * search too), chosen once per level: racing first calls compute the same
 * pointer. The TCQ paths and the unit's levels are numbered alike. */
_Static_assert((int)TCQ_PATH_AVX2 == (int)TURBO_SIMD_AVX2 && (int)TCQ_PATH_AVX512 == (int)TURBO_SIMD_AVX512,
               "TCQ paths and SIMD levels are numbered alike");
static tcq_search_fn tcq_best_cached[TCQ_PATH_COUNT]; /* accessed atomically */

tcq_search_fn tcq_search_best(void) {
    int cap = turbo_simd_level();
    if (cap >= TCQ_PATH_COUNT) {
        cap = TCQ_PATH_COUNT - 1;
    }
    tcq_search_fn best = __atomic_load_n(&tcq_best_cached[cap], __ATOMIC_RELAXED);
    if (best != NULL) {
        return best;
    }
    best = tcq_search_portable;
    for (int path = cap; path > 0; --path) {
        tcq_search_fn fn = tcq_search_path_fn(path);
        if (fn != NULL) {
            best = fn;
            break;
        }
    }
    __atomic_store_n(&tcq_best_cached[cap], best, __ATOMIC_RELAXED);
    return best;
}
