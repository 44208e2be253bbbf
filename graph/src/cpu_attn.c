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

/* Floats a prepared query of the key format takes for one block of kblk
 * values (0: the row itself). */
static size_t qp_floats(enum cpu_kfmt kf, enum cpu_qdomain dom, int64_t kblk) {
    switch (kf) {
        case CPU_K_TURBO3:
        case CPU_K_TURBO4:
        case CPU_K_TCQ: return dom == CPU_Q_KEY ? 0 : (size_t)kblk;
        case CPU_K_POLAR: return CPU_POLAR_QP_FLOATS;
        case CPU_K_QJL: return CPU_QJL_TAB_FLOATS;
        default: return 0;
    }
}

/* One block of the query row (kblk values: 128, or 64 for the 32-value
 * formats) in the key format's domain, into qp (qp_floats of them). */
static void prepare_block(const float * q, enum cpu_kfmt kf, enum cpu_qdomain dom, float * qp, int64_t kblk) {
    switch (kf) {
        case CPU_K_TURBO3:
        case CPU_K_TCQ:
            memcpy(qp, q, 128 * sizeof(float));
            orvik_turbo_rotate_forward(qp);
            break;
        case CPU_K_TURBO4:
            memcpy(qp, q, (size_t)kblk * sizeof(float));
            for (int64_t b = 0; b < kblk / 32; b++) orvik_tbq_forward32(qp + 32 * b);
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

/* Four floats at a time through the compiler's vector types (SSE2 on x86-64,
 * Advanced SIMD on arm64): each lane is the scalar expression, so the bits
 * are the scalar loop's. */
typedef float v4f __attribute__((vector_size(16)));
typedef uint32_t v4u __attribute__((vector_size(16)));

static inline v4f load4(const float * x) {
    v4f v;
    memcpy(&v, x, sizeof v);
    return v;
}
static inline void store4(float * x, v4f v) { memcpy(x, &v, sizeof v); }

static int all_finite(const float * x, size_t n) {
    /* A float is finite unless its exponent bits are all set. */
    const uint32_t e = 0x7F800000u;
    v4u bad = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        v4u b;
        memcpy(&b, x + i, sizeof b);
        bad |= (b & e) == e;
    }
    for (; i < n; i++)
        if (!isfinite(x[i])) return 0;
    return !(bad[0] | bad[1] | bad[2] | bad[3]);
}

/* dst[i] = dst[i] + f * src[i] for i < n. */
static void add_scaled(float * dst, const float * src, float f, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) store4(dst + i, load4(dst + i) + f * load4(src + i));
    for (; i < n; i++) dst[i] = dst[i] + f * src[i];
}

/* out[i] = a[i] * m for i < n. */
static void scaled(float * out, const float * a, float m, int64_t n) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) store4(out + i, load4(a + i) * m);
    for (; i < n; i++) out[i] = a[i] * m;
}

/* ------------------------------------------------------------------------ */
/* Value domains                                                             */
/* ------------------------------------------------------------------------ */

/* Floats of the value sums of one block of vblk values (the whole row for
 * float values). */
static size_t acc_floats(enum cpu_vfmt vf, int64_t vblk) {
    if (vf == CPU_V_POLAR) return CPU_POLAR_QP_FLOATS; /* 128 sums, the residual sum, padding */
    if (vf == CPU_V_F32 || vf == CPU_V_F16 || vf == CPU_V_Q8_0 || vf == CPU_V_Q4_0)
        return (size_t)(vblk + 15) / 16 * 16;
    return (size_t)vblk;
}

/* One block's output values from its merged sums a (value domain) and
 * 1 / sum: vblk values, one inverse transform of the block. */
static void finish_block(enum cpu_vfmt vf, int use_qjl, const float * a, float inv, int64_t vblk, float * out) {
    switch (vf) {
        case CPU_V_TBQ3:
        case CPU_V_TBQ4: {
            float x[128];
            scaled(x, a, inv, vblk);
            for (int64_t b = 0; b < vblk / 32; b++) tbq_inverse32(x + 32 * b);
            memcpy(out, x, sizeof(float) * (size_t)vblk);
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
        default: scaled(out, a, inv, vblk); break;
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
    /* Rows of D (Dv) values are nbk (nbv) blocks of kblk (vblk) values,
     * kbytes (vbytes) each; float rows are one block. */
    int64_t kblk, nbk, vblk, nbv;
    size_t kbytes, vbytes, qpf_blk, accf_blk;
    int64_t nck;         /* chunks of k's tokens; the tail's follow   */
    size_t accf_tail;    /* floats a tail chunk's value sums use      */
    size_t qpf, accf;    /* floats a prepared query, a value sum    */
    /* k's integer scorer (GGML_PREC_DEFAULT, blocks of 128), or NULL: the
     * prepared query is then an orvik_iquery (orvik_iquery16 for TCQ,
     * orvik_iquery_qjl for QJL) per block in the block's floats. */
    orvik_iscore_fn iscore;
    orvik_iscore_tcq_fn iscore_tcq;
    orvik_iscore_qjl_fn iscore_qjl; /* QJL keys: an orvik_iquery_qjl a row */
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
    int64_t P_out; /* positions of the output (a's are a batch of them)    */
};

/* Per-thread work area: scores and weights, live bits, value sums, private
 * prepared queries, and the merge's own buffers. */
struct work {
    float * sc;     /* ROWS_PER_PASS x chunk */
    float * sc2;    /* ROWS_PER_PASS x chunk: a later block's scores */
    uint8_t * live; /* chunk / 8 */
    float * acc;    /* ROWS_PER_PASS x accf */
    float * qpriv;  /* ROWS_PER_PASS x qpf */
    float * merge;  /* accf */
};

static size_t round64(size_t x) { return (x + 63) / 64 * 64; }

static size_t work_layout(const struct plan * p, struct work * w, char * base) {
    size_t off = 0;
    const size_t sc = round64(sizeof(float) * ROWS_PER_PASS * (size_t)p->chunk);
    const size_t sc2 = p->nbk > 1 ? sc : 0;
    const size_t live = round64((size_t)(p->chunk + 7) / 8);
    const size_t acc = round64(sizeof(float) * ROWS_PER_PASS * p->accf);
    const size_t qpriv = round64(sizeof(float) * ROWS_PER_PASS * (p->qpf ? p->qpf : 1));
    const size_t merge = round64(sizeof(float) * p->accf);
    if (w) {
        w->sc = (float *)(void *)(base + off);
        w->sc2 = (float *)(void *)(base + off + sc);
        w->live = (uint8_t *)(base + off + sc + sc2);
        w->acc = (float *)(void *)(base + off + sc + sc2 + live);
        w->qpriv = (float *)(void *)(base + off + sc + sc2 + live + acc);
        w->merge = (float *)(void *)(base + off + sc + sc2 + live + acc + qpriv);
    }
    off += sc + sc2 + live + acc + qpriv + merge;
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

/* A row's prepared query, block by block. */
static void prepare_query(const struct plan * p, const float * q, float * qp) {
    for (int64_t b = 0; b < p->nbk; b++) {
        float * dst = qp + b * p->qpf_blk;
        if (p->iscore_qjl) {
            float sk[ORVIK_QJL_PROJ_DIM];
            orvik_qjl_sketch_query(q + b * p->kblk, ggml_qjl_projection(), sk);
            orvik_iquery_qjl_build(sk, (orvik_iquery_qjl *)(void *)dst);
            continue;
        }
        if (!p->iscore && !p->iscore_tcq) {
            prepare_block(q + b * p->kblk, p->a->kf, p->a->qdomain, dst, p->kblk);
            continue;
        }
        float x[128];
        prepare_block(q + b * p->kblk, p->a->kf, p->a->qdomain, x, 128);
        if (p->iscore_tcq) orvik_iquery_tcq(x, (orvik_iquery16 *)(void *)dst);
        else orvik_iquery_turbo(x, p->iscore_fmt, (orvik_iquery *)(void *)dst);
    }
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
        prepare_query(p, query_row(p->a, row), shared);
        atomic_store_explicit(&p->qstate[row], 2, memory_order_release);
        return shared;
    }
    if (atomic_load_explicit(&p->qstate[row], memory_order_acquire) == 2) return shared;
    prepare_query(p, query_row(p->a, row), priv);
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

/* Raw scores of a segment's n keys for nr queries into out (ld apart):
 * a row of several blocks scores as the sum of its blocks' scores, in
 * ascending block order. */
/* One block's scores: the integer scorer where the plan has one (never
 * for the tail's float rows), else the level's float kernel. */
static void score_blk(const struct plan * p, const struct seg * g, const uint8_t * keys, const float * const * qps,
                      int nr, float * out, int64_t ld, int64_t d) {
    if (p->iscore && !g->tail)
        p->iscore(keys, g->k->nb1, g->n, (const orvik_iquery * const *)(const void *)qps, nr, out, ld);
    else if (p->iscore_tcq && !g->tail)
        p->iscore_tcq(keys, g->k->nb1, g->n, (const orvik_iquery16 * const *)(const void *)qps, nr, out, ld);
    else if (p->iscore_qjl && !g->tail)
        p->iscore_qjl(keys, g->k->nb1, g->n, (const orvik_iquery_qjl * const *)(const void *)qps, nr, out, ld);
    else
        p->kern->score[g->kf](keys, g->k->nb1, g->n, qps, nr, out, ld, d, p->a->k_use_qjl);
}

static void score_seg(const struct plan * p, struct work * w, const struct seg * g, const uint8_t * keys,
                      const float * const * qps, int nr, float * out, int64_t ld) {
    const struct cpu_attn_args * A = p->a;
    if (g->tail || p->nbk == 1) {
        score_blk(p, g, keys, qps, nr, out, ld, g->tail ? A->D : p->kblk);
        return;
    }
    score_blk(p, g, keys, qps, nr, out, ld, p->kblk);
    for (int64_t b = 1; b < p->nbk; b++) {
        const float * qb[ROWS_PER_PASS];
        for (int m = 0; m < nr; m++) qb[m] = qps[m] + b * (int64_t)p->qpf_blk;
        score_blk(p, g, keys + (size_t)b * p->kbytes, qb, nr, w->sc2, p->chunk, p->kblk);
        for (int m = 0; m < nr; m++)
            for (int64_t t = 0; t < g->n; t++) out[m * ld + t] = out[m * ld + t] + w->sc2[m * p->chunk + t];
    }
}

/* Weighted value sums of a segment's n rows for nr queries into acc
 * (acc_ld apart), block by block (each block's sums at accf_blk floats). */
static void accum_seg(const struct plan * p, const struct seg * g, const uint8_t * vals, const float * wt,
                      const uint8_t * live, int nr, float * acc, int64_t acc_ld) {
    const struct cpu_attn_args * A = p->a;
    if (g->tail) {
        p->kern->accum[g->vf](vals, g->v->nb1, g->n, wt, p->chunk, live, nr, acc, acc_ld, A->Dv, A->v_use_qjl);
        return;
    }
    for (int64_t b = 0; b < p->nbv; b++)
        p->kern->accum[g->vf](vals + (size_t)b * p->vbytes, g->v->nb1, g->n, wt, p->chunk, live, nr,
                              acc + b * (int64_t)p->accf_blk, acc_ld, p->vblk, A->v_use_qjl);
}

/* ------------------------------------------------------------------------ */
/* Tasks                                                                     */
/* ------------------------------------------------------------------------ */


/* The exact contribution of chunk c to a row whose chunk sums are not all
 * finite: weights exp(x - mx) against the row's final maximum, and only the
 * tokens whose final weight (times inv) is non-zero are read, as a two-pass
 * softmax reads them. Adds into a. */
static void exact_chunk(const struct plan * p, struct work * w, int64_t row, int64_t s, int64_t kv, int64_t c, float mx,
                        float inv, float * a) {
    struct seg g;
    seg_of(p, c, &g);
    const int64_t n = g.n;
    const float * qp = seg_query(p, &g, row, w->qpriv);
    float * x = w->sc;
    score_seg(p, w, &g, rows_at(g.k, g.t0, kv, s), &qp, 1, x, p->chunk);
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
    accum_seg(p, &g, rows_at(g.v, g.t0, kv, s), x, w->live, 1, acc, (int64_t)nf);
    for (size_t i = 0; i < nf; i++) a[i] = a[i] + acc[i];
}

/* The sum of exponentials recorded for a chunk a row sees none of. */
#define CHUNK_UNSEEN (-1.0)

/* One row's output from its chunk results, chunks in order. */
static void merge_row(const struct plan * p, struct work * w, int64_t row, int64_t s, int64_t kv) {
    const struct cpu_attn_args * A = p->a;
    const int64_t hp = A->H * A->P;
    float * out = A->out + ((row / hp) * p->P_out * A->H + row % hp) * A->Dv;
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
    /* A chunk the row does not see (CHUNK_UNSEEN) would add 0 x 0 to the
     * sums, which changes no bit of them (they start at +0 and never are -0):
     * it is passed over, and its value sums were never written. */
    double S = 0.0;
    for (int64_t c = 0; c < p->n_chunks; c++) {
        if (cs[c] == CHUNK_UNSEEN) continue;
        const float f = cm[c] == -INFINITY ? 0.0f : exp_fixed(cm[c] - mx);
        S += (double)f * cs[c];
    }
    const float inv = S > 0.0 ? (float)(1.0 / S) : 0.0f;
    /* k's chunks sum into a (their value domain), the tail's into b (the
     * output domain), each in chunk order. */
    float a[CPU_MAX_ACC], b[CPU_MAX_ACC];
    memset(a, 0, sizeof(float) * p->accf);
    memset(b, 0, sizeof(float) * p->accf_tail);
    for (int64_t c = 0; c < p->n_chunks; c++) {
        if (cs[c] == CHUNK_UNSEEN) continue;
        const float * pc = p->cacc + ((size_t)row * p->n_chunks + c) * p->accf;
        const int tail = c >= p->nck;
        float * dst = tail ? b : a;
        const size_t nf = tail ? p->accf_tail : p->accf;
        if (!all_finite(pc, nf)) {
            exact_chunk(p, w, row, s, kv, c, mx, inv, dst);
            continue;
        }
        const float f = cm[c] == -INFINITY ? 0.0f : exp_fixed(cm[c] - mx);
        add_scaled(dst, pc, f, nf);
    }
    for (int64_t bl = 0; bl < p->nbv; bl++)
        finish_block(A->vf, A->v_use_qjl, a + bl * (int64_t)p->accf_blk, inv, p->vblk, out + bl * p->vblk);
    if (p->nck < p->n_chunks)
        add_scaled(out, b, inv, (size_t)A->Dv);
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

/* The mask row's entries up to its last one that is not -inf (the half
 * 0xFC00): 0 when all n are. */
static int64_t unmasked_end(const uint16_t * m, int64_t n) {
    while (n > 0 && m[n - 1] == 0xFC00u) n--;
    return n;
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
    const size_t nf = g.tail ? p->accf_tail : p->accf;
    const uint8_t * keys = rows_at(g.k, g.t0, kv, s);
    for (int64_t m0 = 0; m0 < p->G; m0 += ROWS_PER_PASS) {
        const int nr = (int)(p->G - m0 < ROWS_PER_PASS ? p->G - m0 : ROWS_PER_PASS);
        const float * qps[ROWS_PER_PASS];
        int64_t rows[ROWS_PER_PASS];
        /* Tokens after the last one some row of the pass sees (their mask
         * -inf in every row) would add exp(-inf) = 0 to the sums and no value
         * row: the pass stops before them, with the same bits. */
        int64_t n = A->mask ? 0 : g.n;
        for (int m = 0; m < nr; m++) {
            rows[m] = row_of(p, s, kv, m0 + m);
            if (A->mask && n < g.n) {
                struct cpu_logit_args la;
                logit_args(p, rows[m], g.col0, &la);
                const int64_t e = unmasked_end(la.mask, g.n);
                n = e > n ? e : n;
            }
        }
        if (n == 0) {
            /* Every row of the pass masked over the whole chunk (the upper
             * triangle of a causal prefill): computing it would give a
             * maximum of -inf, a sum of 0 and value sums of +0, which the
             * merge passes over. */
            for (int m = 0; m < nr; m++) {
                p->cmax[rows[m] * p->n_chunks + c] = -INFINITY;
                p->csum[rows[m] * p->n_chunks + c] = CHUNK_UNSEEN;
            }
            continue;
        }
        struct seg gp = g; /* the pass's tokens */
        gp.n = n;
        for (int m = 0; m < nr; m++) qps[m] = seg_query(p, &gp, rows[m], w.qpriv + (size_t)m * p->qpf);
        score_seg(p, &w, &gp, keys, qps, nr, w.sc, p->chunk);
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
        accum_seg(p, &gp, rows_at(g.v, g.t0, kv, s), w.sc, w.live, nr, w.acc, (int64_t)p->accf);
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

/* Formats read as whole rows (the kernel takes D): float rows, and the int8
 * and int4 blocks, which have no transform to keep per block. */
static int whole_rows_k(enum cpu_kfmt kf) {
    return kf == CPU_K_F32 || kf == CPU_K_F16 || kf == CPU_K_Q8_0 || kf == CPU_K_Q4_0;
}
static int whole_rows_v(enum cpu_vfmt vf) {
    return vf == CPU_V_F32 || vf == CPU_V_F16 || vf == CPU_V_Q8_0 || vf == CPU_V_Q4_0;
}

/* One pool run over the query positions of a (all of them, or a batch of
 * P_out's), chunked as chunk_rows rows would be. */
static enum ggml_status run_batch(struct cpu_pool * pool, struct cpu_scratch * scr, const struct cpu_attn_args * a,
                                  int scores_only, int64_t chunk_rows, int64_t P_out) {
    struct plan p;
    memset(&p, 0, sizeof p);
    p.a = a;
    p.kern = cpu_kernels();
    p.g = a->H / a->KV;
    p.G = p.g * a->P;
    p.P_out = P_out;
    const int kfloat = whole_rows_k(a->kf), vfloat = whole_rows_v(a->vf);
    /* Whole rows are one block, an empty head (D = 0) one empty block. */
    p.kblk = kfloat ? a->D : a->kblk;
    p.nbk = p.kblk > 0 ? a->D / p.kblk : 1;
    p.kbytes = a->kbytes;
    p.vblk = vfloat ? a->Dv : a->vblk;
    p.nbv = scores_only || p.vblk == 0 ? 1 : a->Dv / p.vblk;
    p.vbytes = a->vbytes;
    p.qpf_blk = qp_floats(a->kf, a->qdomain, p.kblk);
    if (a->int_scores && !scores_only && a->qdomain == CPU_Q_INPUT && p.kblk == 128) {
        const struct orvik_iscore_table * it = orvik_iscore_kernels();
        if (a->kf == CPU_K_TURBO3 || a->kf == CPU_K_TURBO4) {
            p.iscore = a->kf == CPU_K_TURBO3 ? it->turbo3 : it->turbo4;
            p.iscore_fmt = a->kf == CPU_K_TURBO3 ? ORVIK_ISCORE_TURBO3 : ORVIK_ISCORE_TURBO4;
            p.qpf_blk = (sizeof(orvik_iquery) + sizeof(float) - 1) / sizeof(float);
        } else if (a->kf == CPU_K_TCQ) {
            p.iscore_tcq = it->tcq;
            p.qpf_blk = (sizeof(orvik_iquery16) + sizeof(float) - 1) / sizeof(float);
        } else if (a->kf == CPU_K_QJL) {
            p.iscore_qjl = it->qjl;
            p.qpf_blk = (sizeof(orvik_iquery_qjl) + sizeof(float) - 1) / sizeof(float);
        }
    }
    p.qpf = p.qpf_blk * (size_t)p.nbk;
    p.accf_blk = scores_only ? 0 : acc_floats(a->vf, p.vblk);
    p.accf = p.accf_blk * (size_t)p.nbv;
    const int64_t rows = a->H * a->P * a->S;
    p.chunk = chunk_of(a, p.accf, chunk_rows);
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

#define DEFAULT_BATCH_BYTES ((size_t)64 << 20)
static _Atomic size_t g_batch_bytes = DEFAULT_BATCH_BYTES;

size_t ggml_cpu_orvik_attn_batch_bytes(size_t bytes) {
    return atomic_exchange(&g_batch_bytes, bytes ? bytes : DEFAULT_BATCH_BYTES);
}

static enum ggml_status run(struct cpu_pool * pool, struct cpu_scratch * scr, const struct cpu_attn_args * a,
                            int scores_only) {
    if (a->H < 1 || a->P < 1 || a->S < 1 || a->KV < 1 || a->H % a->KV != 0) return GGML_STATUS_SUCCESS;
    if (a->T < 1 && (scores_only || a->Tt < 1)) {
        /* No keys: every attention row is empty, so zeros. */
        if (!scores_only) memset(a->out, 0, sizeof(float) * (size_t)(a->H * a->P * a->S * a->Dv));
        return GGML_STATUS_SUCCESS;
    }
    cpu_tables_init();
    if (scores_only) return run_batch(pool, scr, a, 1, a->H * a->P * a->S, a->P);
    /* The chunks are those of one query position, whatever the number of
     * positions, so that every output row is computed by the same
     * operations in a prefill as in a decode step; the positions are then
     * taken in batches whose chunk results fit in 64 MiB. */
    const int64_t one = a->H * a->S;
    const int64_t vblk = whole_rows_v(a->vf) ? a->Dv : a->vblk;
    const size_t accf = acc_floats(a->vf, vblk) * (size_t)(a->Dv / vblk);
    const int64_t chunk = chunk_of(a, accf, one);
    const int64_t nc = (a->T + chunk - 1) / chunk + (a->Tt + chunk - 1) / chunk;
    const double per_pos = (double)one * (double)nc * (double)(accf * 4 + 12);
    int64_t batch = (int64_t)((double)atomic_load(&g_batch_bytes) / per_pos);
    batch = batch < 1 ? 1 : batch > a->P ? a->P : batch;
    for (int64_t p0 = 0; p0 < a->P; p0 += batch) {
        struct cpu_attn_args b = *a;
        b.P = a->P - p0 < batch ? a->P - p0 : batch;
        b.q += (size_t)p0 * a->q_p;
        if (b.mask) b.mask += (size_t)p0 * a->m_nb1;
        b.out += p0 * a->H * a->Dv;
        const enum ggml_status st = run_batch(pool, scr, &b, 0, one, a->P);
        if (st != GGML_STATUS_SUCCESS) return st;
    }
    return GGML_STATUS_SUCCESS;
}

enum ggml_status cpu_attention(struct cpu_pool * pool, struct cpu_scratch * scr, const struct cpu_attn_args * a) {
    return run(pool, scr, a, 0);
}

enum ggml_status cpu_attn_scores(struct cpu_pool * pool, struct cpu_scratch * scr, const struct cpu_attn_args * a) {
    return run(pool, scr, a, 1);
}
