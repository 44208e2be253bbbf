/* Chunked decode attention and raw scores over every key and value format. */
#include "cpu_attn.h"

#include "cpu_exp.h"
#include "cpu_simd.h"
#include "cpu_tables.h"
#include "ggml_impl.h"
#include "orvik_codec_internal.h"

#include <math.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

/* Query rows scored together in one pass over a chunk's keys. */
#define ROWS_PER_PASS CPU_MAX_ROWS
/* ------------------------------------------------------------------------ */
/* Prepared queries                                                          */
/* ------------------------------------------------------------------------ */

void cpu_qjl_build_tables(const float * q, float * tab) {
    /* A key's 256 sign bits are eight little-endian 32-bit words; bit b of
     * word w is the sign of sketch value q[32w + b]. Each word splits into
     * eleven groups: ten of three bits (bits 3j .. 3j+2) and one of two (bits
     * 30, 31). Entry v of a group's table is the signed sum of its sketch
     * values, +q where bit i of v is set, -q otherwise, summed low bit first
     * from +0 (the two-bit group's entries 4..7 repeat 0..3). */
    for (int w = 0; w < 8; w++)
        for (int j = 0; j < 11; j++) {
            const float * x = q + 32 * w + 3 * j;
            float * t = tab + (w * 11 + j) * 8;
            float l1[2], l2[4];
            l1[0] = 0.0f - x[0];
            l1[1] = 0.0f + x[0];
            for (int v = 0; v < 4; v++) l2[v] = (v & 2) ? l1[v & 1] + x[1] : l1[v & 1] - x[1];
            if (j < 10)
                for (int v = 0; v < 8; v++) t[v] = (v & 4) ? l2[v & 3] + x[2] : l2[v & 3] - x[2];
            else
                for (int v = 0; v < 8; v++) t[v] = l2[v & 3];
        }
}

/* Floats a prepared query of the key format takes (0: the row itself). */
static size_t qp_floats(enum cpu_kfmt kf, enum cpu_qdomain dom) {
    switch (kf) {
        case CPU_K_TURBO3:
        case CPU_K_TURBO4:
        case CPU_K_TCQ: return dom == CPU_Q_KEY ? 0 : 128;
        case CPU_K_POLAR: return CPU_POLAR_QP_FLOATS;
        case CPU_K_QJL: return CPU_QJL_TAB_FLOATS;
        default: return 0;
    }
}

/* The query row in the key format's domain, into qp (qp_floats of them). */
static void prepare_query(const float * q, enum cpu_kfmt kf, enum cpu_qdomain dom, float * qp) {
    switch (kf) {
        case CPU_K_TURBO3:
        case CPU_K_TCQ:
            memcpy(qp, q, 128 * sizeof(float));
            orvik_turbo_rotate_forward(qp);
            break;
        case CPU_K_TURBO4:
            memcpy(qp, q, 128 * sizeof(float));
            for (int b = 0; b < 4; b++) orvik_tbq_forward32(qp + 32 * b);
            break;
        case CPU_K_POLAR: {
            float y[128];
            memcpy(y, q, sizeof y);
            if (dom == CPU_Q_INPUT) orvik_polar_hadamard_inplace(y);
            const float * s = cpu_polar_signs();
            float r = 0.0f;
            for (int j = 0; j < 128; j++) r = fmaf(s[j], y[j], r);
            for (int j = 0; j < 128; j++) qp[cpu_polar_pos(j)] = y[j];
            qp[CPU_POLAR_QP_RESIDUAL] = r;
            for (int j = CPU_POLAR_QP_RESIDUAL + 1; j < CPU_POLAR_QP_FLOATS; j++) qp[j] = 0.0f;
            break;
        }
        case CPU_K_QJL: {
            if (dom == CPU_Q_INPUT) {
                float sk[ORVIK_QJL_PROJ_DIM];
                orvik_qjl_sketch_query(q, ggml_qjl_projection(), sk);
                cpu_qjl_build_tables(sk, qp);
            } else {
                cpu_qjl_build_tables(q, qp);
            }
            break;
        }
        default: break;
    }
}

/* ------------------------------------------------------------------------ */
/* Value domains                                                             */
/* ------------------------------------------------------------------------ */

static size_t acc_floats(enum cpu_vfmt vf, int64_t Dv) {
    if (vf == CPU_V_POLAR) return CPU_POLAR_QP_FLOATS; /* 128 sums, the residual sum, padding */
    if (vf == CPU_V_F32 || vf == CPU_V_F16) return (size_t)(Dv + 15) / 16 * 16;
    return 128;
}

/* The output row from a row's merged sums a (value domain) and 1 / sum. */
static void finish_row(enum cpu_vfmt vf, int use_qjl, const float * a, float inv, int64_t Dv, float * out) {
    switch (vf) {
        case CPU_V_TBQ3:
        case CPU_V_TBQ4: {
            float x[128];
            for (int i = 0; i < 128; i++) x[i] = a[i] * inv;
            for (int b = 0; b < 4; b++) tbq_inverse32(x + 32 * b);
            memcpy(out, x, sizeof x);
            break;
        }
        case CPU_V_POLAR: {
            float x[128];
            const float r = a[CPU_POLAR_RACC] * inv;
            const float * s = cpu_polar_signs();
            for (int j = 0; j < 128; j++) {
                const float aj = a[cpu_polar_pos(j)] * inv;
                x[j] = use_qjl ? fmaf(s[j], r, aj) : aj;
            }
            orvik_polar_hadamard_inplace(x);
            for (int j = 0; j < 128; j++) out[j] = x[j] * ORVIK_POLAR_INV_SCALE;
            break;
        }
        default:
            for (int64_t i = 0; i < Dv; i++) out[i] = a[i] * inv;
            break;
    }
}

/* ------------------------------------------------------------------------ */
/* The plan of one call                                                      */
/* ------------------------------------------------------------------------ */

struct plan {
    const struct cpu_attn_args * a;
    const struct cpu_kernels * kern;
    int64_t g, G; /* heads a group, query rows a group       */
    int64_t chunk, n_chunks;
    int64_t nck;         /* chunks of k's tokens; the tail's follow   */
    size_t accf_tail;    /* floats a tail chunk's value sums use      */
    size_t qpf, accf;    /* floats a prepared query, a value sum    */
    orvik_iscore_fn iscore; /* k's integer scorer, or NULL          */
    orvik_iscore_tcq_fn iscore_tcq;
    int iscore_fmt;
    float * qp;          /* rows x qpf                              */
    atomic_int * qstate; /* rows: 0 none, 1 being built, 2 ready    */
    float * cmax;        /* rows x n_chunks                         */
    double * csum;       /* rows x n_chunks                         */
    float * cacc;        /* rows x n_chunks x accf                  */
    atomic_int * left;   /* per group: chunks still to do           */
    char * work;         /* per thread                              */
    size_t work_bytes;
    float m0, m1;
    int64_t n_head_log2;
};

/* Per-thread work area: scores and weights, live bits, value sums, private
 * prepared queries, and the merge's own buffers. */
struct work {
    float * sc;     /* ROWS_PER_PASS x chunk */
    uint8_t * live; /* chunk / 8 */
    float * acc;    /* ROWS_PER_PASS x accf */
    float * qpriv;  /* ROWS_PER_PASS x qpf */
    float * merge;  /* accf */
};

static size_t round64(size_t x) { return (x + 63) / 64 * 64; }

static size_t work_layout(const struct plan * p, struct work * w, char * base) {
    size_t off = 0;
    const size_t sc = round64(sizeof(float) * ROWS_PER_PASS * (size_t)p->chunk);
    const size_t live = round64((size_t)(p->chunk + 7) / 8);
    const size_t acc = round64(sizeof(float) * ROWS_PER_PASS * p->accf);
    const size_t qpriv = round64(sizeof(float) * ROWS_PER_PASS * (p->qpf ? p->qpf : 1));
    const size_t merge = round64(sizeof(float) * p->accf);
    if (w) {
        w->sc = (float *)(void *)(base + off);
        w->live = (uint8_t *)(base + off + sc);
        w->acc = (float *)(void *)(base + off + sc + live);
        w->qpriv = (float *)(void *)(base + off + sc + live + acc);
        w->merge = (float *)(void *)(base + off + sc + live + acc + qpriv);
    }
    off += sc + live + acc + qpriv + merge;
    return off;
}

static int64_t row_of(const struct plan * p, int64_t s, int64_t kv, int64_t m) {
    const int64_t pos = m / p->g, h = kv * p->g + m % p->g;
    return (s * p->a->P + pos) * p->a->H + h;
}

static const float * query_row(const struct cpu_attn_args * a, int64_t row) {
    const int64_t h = row % a->H, pos = (row / a->H) % a->P, s = row / (a->H * a->P);
    return (const float *)(const void *)(a->q + (size_t)h * a->q_h + (size_t)pos * a->q_p + (size_t)s * a->q_s);
}

/* A row's prepared query: the float one, or for the integer scorers the
 * float one quantised (an orvik_iquery in the row's floats). */
static void prepare(const struct plan * p, const float * q, float * qp) {
    if (!p->iscore && !p->iscore_tcq) {
        prepare_query(q, p->a->kf, p->a->qdomain, qp);
        return;
    }
    float x[128];
    prepare_query(q, p->a->kf, p->a->qdomain, x);
    if (p->iscore_tcq) orvik_iquery_tcq(x, (orvik_iquery16 *)(void *)qp);
    else orvik_iquery_turbo(x, p->iscore_fmt, (orvik_iquery *)(void *)qp);
}

/* The prepared query of a row: built once in the shared area by the first
 * task that needs it; a task that finds it being built builds its own copy
 * (the same bits) instead of waiting. */
static const float * prepared(const struct plan * p, int64_t row, float * priv) {
    if (p->qpf == 0) return query_row(p->a, row);
    float * shared = p->qp + (size_t)row * p->qpf;
    int st = atomic_load_explicit(&p->qstate[row], memory_order_acquire);
    if (st == 2) return shared;
    if (st == 0 && atomic_compare_exchange_strong(&p->qstate[row], &st, 1)) {
        prepare(p, query_row(p->a, row), shared);
        atomic_store_explicit(&p->qstate[row], 2, memory_order_release);
        return shared;
    }
    if (atomic_load_explicit(&p->qstate[row], memory_order_acquire) == 2) return shared;
    prepare(p, query_row(p->a, row), priv);
    return priv;
}

static float alibi_slope(const struct plan * p, int64_t h) {
    if (!(p->a->max_bias > 0.0f)) return 1.0f;
    return h < p->n_head_log2 ? powf(p->m0, (float)(h + 1)) : powf(p->m1, (float)(2 * (h - p->n_head_log2) + 1));
}

static void logit_args(const struct plan * p, int64_t row, int64_t t0, struct cpu_logit_args * la) {
    const struct cpu_attn_args * a = p->a;
    const int64_t h = row % a->H, pos = (row / a->H) % a->P, s = row / (a->H * a->P);
    la->cap = a->softcap;
    la->mul = a->softcap > 0.0f ? a->scale / a->softcap : a->scale;
    la->scale = a->scale;
    la->slope = alibi_slope(p, h);
    la->mask = NULL;
    if (a->mask)
        la->mask = (const uint16_t *)(const void *)(a->mask + (size_t)(s % a->M3) * a->m_nb3 +
                                                    (size_t)(h % a->M2) * a->m_nb2 + (size_t)pos * a->m_nb1) +
                   t0;
}

static const uint8_t * rows_at(const struct cpu_view * v, int64_t t0, int64_t kv, int64_t s) {
    return v->data + (size_t)t0 * v->nb1 + (size_t)kv * v->nb2 + (size_t)s * v->nb3;
}

/* What chunk c covers: k's tokens in chunks 0 .. nck - 1, then the tail's
 * (plain float rows, scored against the plain query rows). */
struct seg {
    const struct cpu_view *k, *v;
    enum cpu_kfmt kf;
    enum cpu_vfmt vf;
    int64_t t0, n; /* first token within its part, tokens            */
    int64_t col0;  /* its first mask column                          */
    int tail;
};

static void seg_of(const struct plan * p, int64_t c, struct seg * g) {
    const struct cpu_attn_args * a = p->a;
    if (c < p->nck) {
        g->k = &a->k;
        g->v = &a->v;
        g->kf = a->kf;
        g->vf = a->vf;
        g->t0 = c * p->chunk;
        g->n = a->T - g->t0 < p->chunk ? a->T - g->t0 : p->chunk;
        g->col0 = g->t0;
        g->tail = 0;
    } else {
        g->k = &a->kt;
        g->v = &a->vt;
        g->kf = CPU_K_F32;
        g->vf = CPU_V_F32;
        g->t0 = (c - p->nck) * p->chunk;
        g->n = a->Tt - g->t0 < p->chunk ? a->Tt - g->t0 : p->chunk;
        g->col0 = a->T + g->t0;
        g->tail = 1;
    }
}

/* The query a segment's keys are scored against. */
static const float * seg_query(const struct plan * p, const struct seg * g, int64_t row, float * priv) {
    return g->tail ? query_row(p->a, row) : prepared(p, row, priv);
}

/* Scores of a segment's n key rows for nq prepared queries. */
static void score_seg(const struct plan * p, const struct seg * g, const uint8_t * keys, int64_t n,
                      const float * const * qp, int nq, float * out, int64_t ld) {
    if (p->iscore && !g->tail)
        p->iscore(keys, g->k->nb1, n, (const orvik_iquery * const *)(const void *)qp, nq, out, ld);
    else if (p->iscore_tcq && !g->tail)
        p->iscore_tcq(keys, g->k->nb1, n, (const orvik_iquery16 * const *)(const void *)qp, nq, out, ld);
    else
        p->kern->score[g->kf](keys, g->k->nb1, n, qp, nq, out, ld, p->a->D, p->a->k_use_qjl);
}

/* ------------------------------------------------------------------------ */
/* Tasks                                                                     */
/* ------------------------------------------------------------------------ */

static int all_finite(const float * x, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (!isfinite(x[i])) return 0;
    return 1;
}

/* The exact contribution of chunk c to a row whose chunk sums are not all
 * finite: weights exp(x - mx) against the row's final maximum, and only the
 * tokens whose final weight (times inv) is non-zero are read, as a two-pass
 * softmax reads them. Adds into a. */
static void exact_chunk(const struct plan * p, struct work * w, int64_t row, int64_t s, int64_t kv, int64_t c, float mx,
                        float inv, float * a) {
    const struct cpu_attn_args * A = p->a;
    struct seg g;
    seg_of(p, c, &g);
    const int64_t n = g.n;
    const float * qp = seg_query(p, &g, row, w->qpriv);
    float * x = w->sc;
    score_seg(p, &g, rows_at(g.k, g.t0, kv, s), n, &qp, 1, x, p->chunk);
    struct cpu_logit_args la;
    logit_args(p, row, g.col0, &la);
    p->kern->logits(x, n, &la);
    memset(w->live, 0, (size_t)(n + 7) / 8);
    for (int64_t t = 0; t < n; t++) {
        const float e = exp_fixed(x[t] - mx);
        x[t] = e * inv != 0.0f ? e : 0.0f;
        if (x[t] != 0.0f) w->live[t >> 3] = (uint8_t)(w->live[t >> 3] | 1u << (t & 7));
    }
    float * acc = w->merge;
    const size_t nf = g.tail ? p->accf_tail : p->accf;
    memset(acc, 0, sizeof(float) * nf);
    p->kern->accum[g.vf](rows_at(g.v, g.t0, kv, s), g.v->nb1, n, x, p->chunk, w->live, 1, acc, (int64_t)nf, A->Dv,
                         A->v_use_qjl);
    for (size_t i = 0; i < nf; i++) a[i] = a[i] + acc[i];
}

/* One row's output from its chunk results, chunks in order. */
static void merge_row(const struct plan * p, struct work * w, int64_t row, int64_t s, int64_t kv) {
    const struct cpu_attn_args * A = p->a;
    float * out = A->out + row * A->Dv;
    const float * cm = p->cmax + row * p->n_chunks;
    const double * cs = p->csum + row * p->n_chunks;
    float mx = -INFINITY;
    for (int64_t c = 0; c < p->n_chunks; c++) mx = cm[c] > mx ? cm[c] : mx;
    if (isinf(mx)) {
        memset(out, 0, sizeof(float) * (size_t)A->Dv);
        return;
    }
    /* A chunk of -inf (and NaN) logits only has factor 0, so a NaN sum
     * there still turns the row NaN. */
    double S = 0.0;
    for (int64_t c = 0; c < p->n_chunks; c++) {
        const float f = cm[c] == -INFINITY ? 0.0f : exp_fixed(cm[c] - mx);
        S += (double)f * cs[c];
    }
    const float inv = S > 0.0 ? (float)(1.0 / S) : 0.0f;
    /* k's chunks sum into a (their value domain), the tail's into b (the
     * output domain), each in chunk order. */
    float a[CPU_MAX_HEAD_DIM + 16], b[CPU_MAX_HEAD_DIM + 16];
    memset(a, 0, sizeof(float) * p->accf);
    memset(b, 0, sizeof(float) * p->accf_tail);
    for (int64_t c = 0; c < p->n_chunks; c++) {
        const float * pc = p->cacc + ((size_t)row * p->n_chunks + c) * p->accf;
        const int tail = c >= p->nck;
        float * dst = tail ? b : a;
        const size_t nf = tail ? p->accf_tail : p->accf;
        if (!all_finite(pc, nf)) {
            exact_chunk(p, w, row, s, kv, c, mx, inv, dst);
            continue;
        }
        const float f = cm[c] == -INFINITY ? 0.0f : exp_fixed(cm[c] - mx);
        for (size_t i = 0; i < nf; i++) dst[i] = dst[i] + f * pc[i];
    }
    finish_row(A->vf, A->v_use_qjl, a, inv, A->Dv, out);
    if (p->nck < p->n_chunks)
        for (int64_t i = 0; i < A->Dv; i++) out[i] = out[i] + b[i] * inv;
}

/* Raw scores of one chunk for the heads of one group, position by
 * position: a position's heads are consecutive output rows. */
static void score_task(void * arg, int64_t task, int thread) {
    const struct plan * p = arg;
    const struct cpu_attn_args * A = p->a;
    struct work w;
    work_layout(p, &w, p->work + (size_t)thread * p->work_bytes);
    const int64_t groups = A->S * A->KV;
    const int64_t c = task / groups, kvs = task % groups;
    const int64_t s = kvs / A->KV, kv = kvs % A->KV;
    const int64_t t0 = c * p->chunk, n = A->T - t0 < p->chunk ? A->T - t0 : p->chunk;
    const uint8_t * keys = rows_at(&A->k, t0, kv, s);
    for (int64_t pos = 0; pos < A->P; pos++)
        for (int64_t h0 = 0; h0 < p->g; h0 += ROWS_PER_PASS) {
            const int nr = (int)(p->g - h0 < ROWS_PER_PASS ? p->g - h0 : ROWS_PER_PASS);
            const int64_t row0 = (s * A->P + pos) * A->H + kv * p->g + h0;
            const float * qps[ROWS_PER_PASS];
            for (int m = 0; m < nr; m++) qps[m] = prepared(p, row0 + m, w.qpriv + (size_t)m * p->qpf);
            p->kern->score[A->kf](keys, A->k.nb1, n, qps, nr, A->out + row0 * A->T + t0, A->T, A->D, A->k_use_qjl);
        }
}

static void attn_task(void * arg, int64_t task, int thread) {
    const struct plan * p = arg;
    const struct cpu_attn_args * A = p->a;
    struct work w;
    work_layout(p, &w, p->work + (size_t)thread * p->work_bytes);
    const int64_t groups = A->S * A->KV;
    const int64_t c = task / groups, kvs = task % groups; /* key/value heads vary fastest */
    const int64_t s = kvs / A->KV, kv = kvs % A->KV;
    struct seg g;
    seg_of(p, c, &g);
    const int64_t n = g.n;
    const size_t nf = g.tail ? p->accf_tail : p->accf;
    const uint8_t * keys = rows_at(g.k, g.t0, kv, s);
    for (int64_t m0 = 0; m0 < p->G; m0 += ROWS_PER_PASS) {
        const int nr = (int)(p->G - m0 < ROWS_PER_PASS ? p->G - m0 : ROWS_PER_PASS);
        const float * qps[ROWS_PER_PASS];
        int64_t rows[ROWS_PER_PASS];
        for (int m = 0; m < nr; m++) {
            rows[m] = row_of(p, s, kv, m0 + m);
            qps[m] = seg_query(p, &g, rows[m], w.qpriv + (size_t)m * p->qpf);
        }
        score_seg(p, &g, keys, n, qps, nr, w.sc, p->chunk);
        memset(w.live, 0, (size_t)(n + 7) / 8);
        for (int m = 0; m < nr; m++) {
            float * x = w.sc + (size_t)m * p->chunk;
            struct cpu_logit_args la;
            logit_args(p, rows[m], g.col0, &la);
            const float mx = p->kern->logits(x, n, &la);
            double sum = 0.0;
            if (mx == INFINITY) {
                /* The row's output is zero whatever the other chunks hold. */
                memset(x, 0, sizeof(float) * (size_t)n);
            } else {
                /* All -inf (or NaN): exp(x - 0) keeps the zeros and NaNs. */
                sum = p->kern->exp_sum(x, n, mx == -INFINITY ? 0.0f : mx, w.live);
            }
            p->cmax[rows[m] * p->n_chunks + c] = mx;
            p->csum[rows[m] * p->n_chunks + c] = sum;
        }
        memset(w.acc, 0, sizeof(float) * p->accf * (size_t)nr);
        p->kern->accum[g.vf](rows_at(g.v, g.t0, kv, s), g.v->nb1, n, w.sc, p->chunk, w.live, nr, w.acc,
                             (int64_t)p->accf, A->Dv, A->v_use_qjl);
        for (int m = 0; m < nr; m++)
            memcpy(p->cacc + ((size_t)rows[m] * p->n_chunks + c) * p->accf, w.acc + (size_t)m * p->accf,
                   sizeof(float) * nf);
    }
    /* The last chunk of the group to finish merges the group's rows; the
     * release/acquire pair makes every chunk's results visible to it. */
    if (atomic_fetch_sub_explicit(&p->left[kvs], 1, memory_order_acq_rel) == 1)
        for (int64_t m = 0; m < p->G; m++) merge_row(p, &w, row_of(p, s, kv, m), s, kv);
}

/* ------------------------------------------------------------------------ */
/* Set-up                                                                    */
/* ------------------------------------------------------------------------ */

/* Tokens a chunk: smaller for short caches so that there are enough tasks,
 * larger for long ones so that the merge stays small beside the cache; then
 * doubled until the chunk results fit in 64 MiB. Depends on the shapes only. */
static int64_t chunk_of(const struct cpu_attn_args * a, size_t accf, int64_t rows) {
    const int64_t T = a->T + a->Tt;
    int64_t c = T <= 8192 ? 256 : 1024;
    for (;;) {
        const int64_t nc = (a->T + c - 1) / c + (a->Tt + c - 1) / c;
        const double bytes = (double)rows * (double)nc * (double)(accf * 4 + 12);
        if (bytes <= 64.0 * 1024 * 1024 || c >= T) return c;
        c *= 2;
    }
}

static enum ggml_status run(struct cpu_pool * pool, struct cpu_scratch * scr, const struct cpu_attn_args * a,
                            int scores_only) {
    if (a->H < 1 || a->P < 1 || a->S < 1 || a->KV < 1 || a->H % a->KV != 0) return GGML_STATUS_SUCCESS;
    if (a->T < 1 && (scores_only || a->Tt < 1)) {
        /* No keys: every attention row is empty, so zeros. */
        if (!scores_only) memset(a->out, 0, sizeof(float) * (size_t)(a->H * a->P * a->S * a->Dv));
        return GGML_STATUS_SUCCESS;
    }
    struct plan p;
    memset(&p, 0, sizeof p);
    cpu_tables_init();
    p.a = a;
    p.kern = cpu_kernels();
    p.g = a->H / a->KV;
    p.G = p.g * a->P;
    p.qpf = qp_floats(a->kf, a->qdomain);
    if (a->int_scores && !scores_only && a->qdomain == CPU_Q_INPUT && (a->kf == CPU_K_TURBO3 || a->kf == CPU_K_TURBO4)) {
        const struct orvik_iscore_table * it = orvik_iscore_kernels();
        p.iscore = a->kf == CPU_K_TURBO3 ? it->turbo3 : it->turbo4;
        p.iscore_fmt = a->kf == CPU_K_TURBO3 ? ORVIK_ISCORE_TURBO3 : ORVIK_ISCORE_TURBO4;
        p.qpf = (sizeof(orvik_iquery) + sizeof(float) - 1) / sizeof(float);
    }
    if (a->int_scores && !scores_only && a->qdomain == CPU_Q_INPUT && a->kf == CPU_K_TCQ) {
        p.iscore_tcq = orvik_iscore_kernels()->tcq;
        p.qpf = (sizeof(orvik_iquery16) + sizeof(float) - 1) / sizeof(float);
    }
    p.accf = scores_only ? 0 : acc_floats(a->vf, a->Dv);
    const int64_t rows = a->H * a->P * a->S;
    p.chunk = chunk_of(a, p.accf, rows);
    p.nck = (a->T + p.chunk - 1) / p.chunk;
    p.n_chunks = p.nck + (scores_only ? 0 : (a->Tt + p.chunk - 1) / p.chunk);
    p.accf_tail = scores_only ? 0 : acc_floats(CPU_V_F32, a->Dv);
    p.n_head_log2 = 1;
    while (p.n_head_log2 * 2 <= a->H) p.n_head_log2 *= 2;
    p.m0 = powf(2.0f, -a->max_bias / (float)p.n_head_log2);
    p.m1 = powf(2.0f, -(a->max_bias / 2.0f) / (float)p.n_head_log2);
    if (a->kf == CPU_K_QJL && a->qdomain == CPU_Q_INPUT && !ggml_qjl_projection()) return GGML_STATUS_ALLOC_FAILED;

    const size_t nt = (size_t)cpu_pool_n_threads(pool);
    const size_t groups = (size_t)(a->S * a->KV);
    p.work_bytes = work_layout(&p, NULL, NULL);
    size_t off = 0;
    const size_t o_qp = off;
    off += round64(sizeof(float) * p.qpf * (size_t)rows);
    const size_t o_state = off;
    off += round64(sizeof(atomic_int) * (size_t)rows);
    const size_t o_left = off;
    off += round64(sizeof(atomic_int) * groups);
    const size_t o_cmax = off;
    off += scores_only ? 0 : round64(sizeof(float) * (size_t)rows * (size_t)p.n_chunks);
    const size_t o_csum = off;
    off += scores_only ? 0 : round64(sizeof(double) * (size_t)rows * (size_t)p.n_chunks);
    const size_t o_cacc = off;
    off += scores_only ? 0 : round64(sizeof(float) * p.accf * (size_t)rows * (size_t)p.n_chunks);
    const size_t o_work = off;
    off += p.work_bytes * nt;
    char * base = cpu_scratch_reserve(scr, off);
    if (!base) return GGML_STATUS_ALLOC_FAILED;
    p.qp = (float *)(void *)(base + o_qp);
    p.qstate = (atomic_int *)(void *)(base + o_state);
    for (int64_t r = 0; r < rows; r++) atomic_init(&p.qstate[r], 0);
    p.left = (atomic_int *)(void *)(base + o_left);
    for (size_t g = 0; g < groups; g++) atomic_init(&p.left[g], (int)p.n_chunks);
    p.cmax = (float *)(void *)(base + o_cmax);
    p.csum = (double *)(void *)(base + o_csum);
    p.cacc = (float *)(void *)(base + o_cacc);
    p.work = base + o_work;
    cpu_pool_run(pool, (int64_t)groups * p.n_chunks, scores_only ? score_task : attn_task, &p);
    return GGML_STATUS_SUCCESS;
}

enum ggml_status cpu_attention(struct cpu_pool * pool, struct cpu_scratch * scr, const struct cpu_attn_args * a) {
    return run(pool, scr, a, 0);
}

enum ggml_status cpu_attn_scores(struct cpu_pool * pool, struct cpu_scratch * scr, const struct cpu_attn_args * a) {
    return run(pool, scr, a, 1);
}
