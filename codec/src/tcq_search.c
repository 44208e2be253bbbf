/*
 * Trellis search of the Turbo3-TCQ quantiser: the portable path, the
 * per-thread work tables and the pieces the vector paths share
 * (tcq_search_avx2.c, tcq_search_avx512.c).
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

tcq_work *tcq_thread_work(void) { return &tcq_tls_work; }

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

    return tcq_energy(cb, sym);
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

static inline uint64_t tcq_load64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

/* Traceback of the vector paths (turbo_internal.h). The choice of a state is
 * the last j that replaced the minimum (0 when none did), exactly the j the
 * left-to-right scan keeps. The three bit planes of that j are formed from
 * the words without waiting for the path, so the serial chain through c is
 * only a few shifts long. */
void tcq_traceback_masks(const uint8_t *bt, int c_last, uint8_t *sym) {
    int c = c_last;
    for (int k = 127; k > 0; --k) {
        const uint8_t *row = bt + k * 64;
        const uint64_t w1 = tcq_load64(row + 0), w2 = tcq_load64(row + 8);
        const uint64_t w3 = tcq_load64(row + 16), w4 = tcq_load64(row + 24);
        const uint64_t w5 = tcq_load64(row + 32), w6 = tcq_load64(row + 40);
        const uint64_t w7 = tcq_load64(row + 48);
        const uint64_t h4 = w4 | w5 | w6 | w7;
        const uint64_t p2 = h4;
        const uint64_t p1 = w6 | w7 | (~h4 & (w2 | w3));
        const uint64_t p0 = w7 | (~w7 & ~w6 & w5) | (~h4 & w3) | (~h4 & ~w3 & ~w2 & w1);

        sym[k + 2] = (uint8_t)(c >> 6);
        const int m = c & 63;
        const int choice = (int)(((p0 >> m) & 1u) | (((p1 >> m) & 1u) << 1) | (((p2 >> m) & 1u) << 2));
        c = 8 * m + choice;
    }
    sym[2] = (uint8_t)(c >> 6);
    sym[0] = (uint8_t)(c & 7);
    sym[1] = (uint8_t)((c >> 3) & 7);
}
