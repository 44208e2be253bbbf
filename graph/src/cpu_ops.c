/*
 * The CPU backend's operations: which nodes it computes (one rule per
 * operation, the same the builders apply) and how each maps onto the
 * attention kernels of cpu_attn.c.
 */
#include "cpu_ops.h"

#include "cpu_attn.h"
#include "cpu_tables.h"
#include "ggml_impl.h"

#include <stdlib.h>
#include <string.h>

/* Leaves the struct in the same state as a zeroed one, so a second free does nothing and a later
   reserve simply allocates again. */
void cpu_scratch_free(struct cpu_scratch * s) {
    free(s->p);
    s->p = NULL;
    s->cap = 0;
}

/* Grows but never shrinks, and does not keep the contents: the old block is freed before the new
   one is requested. A pointer from an earlier reserve is therefore dead after a larger one, and
   callers must take all they need in a single request. */
void * cpu_scratch_reserve(struct cpu_scratch * s, size_t bytes) {
    if (bytes > s->cap) {
        free(s->p);
        /* A quarter of headroom keeps slowly growing requests from reallocating each time, and the
           size is rounded up to a multiple of the alignment for aligned_alloc. For 1000 bytes:
           1000 + 250 + 63 = 1313, which gives 20 units of 64, or 1280 bytes. */
        const size_t cap = (bytes + bytes / 4 + 63) / 64 * 64;
        s->p = aligned_alloc(64, cap);
        /* A failed allocation records capacity 0, so the next non-empty request tries again
           instead of returning NULL as if it were a usable block. */
        s->cap = s->p ? cap : 0;
    }
    return s->p;
}

/* ------------------------------------------------------------------------ */
/* Formats                                                                   */
/* ------------------------------------------------------------------------ */

/* How the kernels read each type as a key and as a value (unlisted: F32). */
static const enum cpu_kfmt key_formats[GGML_TYPE_COUNT] = {
    [GGML_TYPE_F16] = CPU_K_F16,      [GGML_TYPE_TBQ3] = CPU_K_TURBO3,    [GGML_TYPE_TURBO4] = CPU_K_TURBO4,
    [GGML_TYPE_TBQ4] = CPU_K_TURBO4,  [GGML_TYPE_TURBO3_TCQ] = CPU_K_TCQ, [GGML_TYPE_Q4_POLAR] = CPU_K_POLAR,
    [GGML_TYPE_QJL1_256] = CPU_K_QJL, [GGML_TYPE_Q8_0] = CPU_K_Q8_0,     [GGML_TYPE_Q4_0] = CPU_K_Q4_0,
};
static const enum cpu_vfmt value_formats[GGML_TYPE_COUNT] = {
    [GGML_TYPE_F16] = CPU_V_F16,   [GGML_TYPE_TBQ3] = CPU_V_TBQ3,      [GGML_TYPE_TURBO4] = CPU_V_TBQ4,
    [GGML_TYPE_TBQ4] = CPU_V_TBQ4, [GGML_TYPE_Q4_POLAR] = CPU_V_POLAR, [GGML_TYPE_Q8_0] = CPU_V_Q8_0,
    [GGML_TYPE_Q4_0] = CPU_V_Q4_0,
};

static enum cpu_kfmt key_format(enum ggml_type t) { return key_formats[t]; }
static enum cpu_vfmt value_format(enum ggml_type t) { return value_formats[t]; }

/* Values of one block of a compressed row of ne0 values (64 for the rows
 * of 64, else 128), and its bytes. */
static int64_t block_of(int64_t ne0) { return ne0 == 64 ? 64 : 128; }
static size_t block_bytes(enum ggml_type t, int64_t blk) {
    return ggml_type_size(t) * (size_t)(blk / ggml_blck_size(t));
}

/* Only the strides between rows are carried. The element stride nb[0] is dropped, so a tensor must
   have packed rows before it is viewed this way; the support checks establish that. */
static struct cpu_view view_of(const struct ggml_tensor * t) {
    struct cpu_view v = {(const uint8_t *)t->data, t->nb[1], t->nb[2], t->nb[3]};
    return v;
}

/* Rows packed, strides that keep every row at its natural alignment. */
static bool rows_ok(const struct ggml_tensor * t) {
    /* F32 rows need 4-byte steps; F16 and the block formats are held to 2. A row stride of 6 thus
       passes for F16 and fails for F32. */
    const size_t align = t->type == GGML_TYPE_F32 ? 4 : 2;
    return t->nb[0] == ggml_type_size(t->type) && t->nb[1] % align == 0 && t->nb[2] % align == 0 &&
           t->nb[3] % align == 0;
}

/* ------------------------------------------------------------------------ */
/* Support                                                                   */
/* ------------------------------------------------------------------------ */

/* The compressed-cache operations: the builders' rules, then what this
 * backend adds: the output [ne0, H, P, S] and every tensor contiguous. */
static bool attn_op_ok(const struct ggml_tensor * node) {
    const struct ggml_tensor *q = node->src[0], *k = node->src[1], *v = node->src[2];
    char why[320];
    /* The check returns a message on failure and NULL on success. It also rejects missing tensors,
       so it has to come before the lines below that dereference q, k and v. The text is dropped
       here, since a refusal is only an answer to the caller. */
    if (ggml_attn_check(node->op, q, k, v, node->op_params[GGML_ATTN_PARAM_KV_HEADS], why, sizeof why)) return false;
    const bool has_v = ggml_get_op_traits(node->op)->has_v;
    /* The first output dimension is the value row length for the fused operation and the token
       count T for the scoring ones. */
    if (node->type != GGML_TYPE_F32 || node->ne[0] != (has_v ? 128 : k->ne[1]) || node->ne[1] != q->ne[1] ||
        node->ne[2] != q->ne[2] || node->ne[3] != q->ne[3])
        return false;
    return ggml_is_contiguous(q) && ggml_is_contiguous(k) && (!has_v || ggml_is_contiguous(v)) &&
           ggml_is_contiguous(node);
}

static bool flash_attn_ok(const struct ggml_tensor * node) {
    const struct ggml_tensor *q = node->src[0], *k = node->src[1], *v = node->src[2], *m = node->src[3];
    char why[320];
    if (ggml_flash_attn_node_check(node, why, sizeof why)) return false;
    const int32_t prec = node->op_params[GGML_FA_PARAM_PREC];
    if (prec != GGML_PREC_DEFAULT && prec != GGML_PREC_F32) return false;
    if (q->ne[0] > CPU_MAX_HEAD_DIM || v->ne[0] > CPU_MAX_HEAD_DIM) return false;
    if (!rows_ok(q) || !rows_ok(k) || !rows_ok(v) || (m && !rows_ok(m))) return false;
    return node->type == GGML_TYPE_F32 && node->ne[0] == v->ne[0] && node->ne[1] == q->ne[2] &&
           node->ne[2] == q->ne[1] && node->ne[3] == q->ne[3] && ggml_is_contiguous(node);
}

/* Decides from types, shapes, strides and parameters alone. Whether the data can be reached from
   the host is tested separately by the graph loop. */
bool cpu_op_supported(const struct ggml_tensor * node) {
    if (!node) return false;
    switch (node->op) {
        case GGML_OP_NONE: return true;
        case GGML_OP_ATTN_SCORE_QJL:
        case GGML_OP_ATTN_SCORE_TBQ:
        case GGML_OP_ATTN_SCORE_POLAR:
        case GGML_OP_ATTN_SCORE_POLAR_PREHT:
        case GGML_OP_FUSED_ATTN_QJL_TBQ: return attn_op_ok(node);
        case GGML_OP_FLASH_ATTN_EXT: return flash_attn_ok(node);
        default: return false;
    }
}

/* ------------------------------------------------------------------------ */
/* Compute                                                                   */
/* ------------------------------------------------------------------------ */

/* The compressed-cache operations' layout: q [dq, H, P, S], k and v
 * [128, T, KV, S]. */
static void cache_op_args(const struct ggml_tensor * node, struct cpu_attn_args * a) {
    const struct ggml_tensor *q = node->src[0], *k = node->src[1], *v = node->src[2];
    memset(a, 0, sizeof *a);
    a->D = 128;
    a->Dv = 128;
    a->H = q->ne[1];
    a->P = q->ne[2];
    a->S = q->ne[3];
    a->KV = k->ne[2];
    a->T = k->ne[1];
    a->q = (const uint8_t *)q->data;
    a->q_h = q->nb[1];
    a->q_p = q->nb[2];
    a->q_s = q->nb[3];
    a->qdomain = CPU_Q_KEY;
    a->k = view_of(k);
    a->kf = key_format(k->type);
    a->kblk = a->vblk = 128;
    a->kbytes = block_bytes(k->type, 128);
    if (v) {
        a->v = view_of(v);
        a->vf = value_format(v->type);
        a->vbytes = block_bytes(v->type, 128);
    }
    a->out = (float *)node->data;
}

/* Scores without values: the output row holds one number per cached token. The operation code
   changes only the query domain and, for Polar keys, whether the residual flag is read from the
   parameters. */
static enum ggml_status compute_scores(struct cpu_pool * pool, struct cpu_scratch * scr,
                                       const struct ggml_tensor * node) {
    struct cpu_attn_args a;
    cache_op_args(node, &a);
    if (node->op == GGML_OP_ATTN_SCORE_POLAR || node->op == GGML_OP_ATTN_SCORE_POLAR_PREHT) {
        a.k_use_qjl = node->op_params[GGML_ATTN_PARAM_USE_QJL] != 0;
        /* The plain query is transformed once per row; the pre-transformed
         * one is already H q, the domain the key rows are scored in. */
        if (node->op == GGML_OP_ATTN_SCORE_POLAR) a.qdomain = CPU_Q_INPUT;
    }
    return cpu_attn_scores(pool, scr, &a);
}

/* Scores and combines the values in one pass, so it goes to the same driver as flash attention,
   with a scale but with no mask, bias or soft-cap. */
static enum ggml_status compute_fused(struct cpu_pool * pool, struct cpu_scratch * scr,
                                      const struct ggml_tensor * node) {
    struct cpu_attn_args a;
    cache_op_args(node, &a);
    a.scale = ggml_get_op_params_f32(node, GGML_ATTN_PARAM_SCALE);
    return cpu_attention(pool, scr, &a);
}

static enum ggml_status compute_flash_attn(struct cpu_pool * pool, struct cpu_scratch * scr,
                                           const struct ggml_tensor * node) {
    const struct ggml_tensor *q = node->src[0], *k = node->src[1], *v = node->src[2], *m = node->src[3];
    struct cpu_attn_args a;
    memset(&a, 0, sizeof a);
    a.D = q->ne[0];
    a.Dv = v->ne[0];
    a.P = q->ne[1];
    a.H = q->ne[2];
    a.S = q->ne[3];
    a.KV = k->ne[2];
    a.T = k->ne[1];
    a.q = (const uint8_t *)q->data;
    a.q_p = q->nb[1];
    a.q_h = q->nb[2];
    a.q_s = q->nb[3];
    a.qdomain = CPU_Q_INPUT;
    a.k = view_of(k);
    a.v = view_of(v);
    a.int_scores = node->op_params[GGML_FA_PARAM_PREC] == GGML_PREC_DEFAULT;
    const struct ggml_tensor *kt = node->src[GGML_FA_SRC_K_TAIL], *vt = node->src[GGML_FA_SRC_V_TAIL];
    if (kt && vt) {
        a.kt = view_of(kt);
        a.vt = view_of(vt);
        a.Tt = kt->ne[1];
    }
    a.kf = key_format(k->type);
    a.vf = value_format(v->type);
    a.kblk = block_of(a.D);
    a.vblk = block_of(a.Dv);
    a.kbytes = block_bytes(k->type, a.kblk);
    a.vbytes = block_bytes(v->type, a.vblk);
    a.k_use_qjl = node->op_params[GGML_FA_PARAM_K_USE_QJL] != 0;
    a.v_use_qjl = node->op_params[GGML_FA_PARAM_V_USE_QJL] != 0;
    if (m) {
        a.mask = (const uint8_t *)m->data;
        a.m_nb1 = m->nb[1];
        a.m_nb2 = m->nb[2];
        a.m_nb3 = m->nb[3];
        a.M2 = m->ne[2];
        a.M3 = m->ne[3];
    }
    a.scale = ggml_get_op_params_f32(node, GGML_FA_PARAM_SCALE);
    a.max_bias = ggml_get_op_params_f32(node, GGML_FA_PARAM_MAX_BIAS);
    a.softcap = ggml_get_op_params_f32(node, GGML_FA_PARAM_SOFTCAP);
    a.out = (float *)node->data;
    return cpu_attention(pool, scr, &a);
}

/* Expects a node that cpu_op_supported has accepted and whose tensors have host data; neither is
   tested again here. */
enum ggml_status cpu_op_compute(struct cpu_pool * pool, struct cpu_scratch * scratch, struct ggml_tensor * node) {
    /* Must precede the dispatch, because the graph loop lets empty nodes through without a data
       pointer. */
    if (ggml_nelements(node) == 0) return GGML_STATUS_SUCCESS;
    switch (node->op) {
        case GGML_OP_NONE: return GGML_STATUS_SUCCESS;
        case GGML_OP_ATTN_SCORE_QJL:
        case GGML_OP_ATTN_SCORE_TBQ:
        case GGML_OP_ATTN_SCORE_POLAR:
        case GGML_OP_ATTN_SCORE_POLAR_PREHT: return compute_scores(pool, scratch, node);
        case GGML_OP_FUSED_ATTN_QJL_TBQ: return compute_fused(pool, scratch, node);
        case GGML_OP_FLASH_ATTN_EXT: return compute_flash_attn(pool, scratch, node);
        default: return GGML_STATUS_FAILED;
    }
}
