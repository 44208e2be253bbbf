/*
 * cpu_attn.h - decode attention and attention scores over every key and
 * value format of cpu_kernels.h, on the backend's pool.
 *
 * Work is split into tasks of one (sequence, key/value head, token chunk);
 * chunks are fixed by the shapes alone, a task scores its chunk for all the
 * query rows of its group (every head of the group at every query position)
 * and keeps a chunk-local softmax (maximum, sum of exponentials, weighted
 * value sums), and the task that finishes a group last merges its rows chunk
 * by chunk in chunk order. So every output element is computed by the same
 * operations whatever the thread count.
 */
#ifndef ORVIK_CPU_ATTN_H
#define ORVIK_CPU_ATTN_H

#include "cpu_kernels.h"
#include "cpu_ops.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How the query rows arrive. */
enum cpu_qdomain {
    CPU_Q_INPUT, /* plain rows: the kernel moves them into the key's domain   */
    CPU_Q_KEY,   /* already in the key's domain (Turbo-rotated, transformed,
                     H q for Polar, a QJL sketch)                              */
};

/* A strided view of one operand: element (i1, i2, i3) at
 * data + i1 * nb1 + i2 * nb2 + i3 * nb3. */
struct cpu_view {
    const uint8_t * data;
    size_t nb1, nb2, nb3;
};

struct cpu_attn_args {
    int64_t D, Dv;   /* query/key row length, value row length        */
    int64_t H, P, S; /* query heads, positions, sequences             */
    int64_t KV, T;   /* key/value heads, tokens                       */
    /* Query row of head h, position p, sequence s at
     * q + h * q_h + p * q_p + s * q_s (bytes). */
    const uint8_t * q;
    size_t q_h, q_p, q_s;
    enum cpu_qdomain qdomain;
    struct cpu_view k, v; /* k, v: (token, kv head, sequence)              */
    /* A tail of Tt tokens after k's, F32 rows in the input domain (Tt 0:
     * none); its mask columns follow k's. */
    struct cpu_view kt, vt;
    int64_t Tt;
    enum cpu_kfmt kf;
    enum cpu_vfmt vf;
    /* Compressed rows are D / kblk (Dv / vblk) blocks of kblk (vblk) values
     * (128, or 64 for the 32-value formats), kbytes (vbytes) each; unused
     * for float rows. */
    int64_t kblk, vblk;
    size_t kbytes, vbytes;
    int k_use_qjl, v_use_qjl;
    /* Score Turbo3, Turbo4, Turbo3-TCQ and QJL keys with the codec's integer
     * scorers against the query quantised once per row (QJL: its sketch's
     * tables; GGML_PREC_DEFAULT; the error bounds are in ggml.h and
     * orvik_codec_internal.h); other keys keep the float scorers. */
    int int_scores;
    /* Mask row of head h, position p, sequence s: halves at
     * mask + (s % M3) * nb3 + (h % M2) * nb2 + p * nb1, or no mask. */
    const uint8_t * mask;
    size_t m_nb1, m_nb2, m_nb3;
    int64_t M2, M3;
    float scale, max_bias, softcap;
    float * out; /* row ((s * P + p) * H + h) * Dv                */
};

/* softmax(scale * q.k (soft-capped, plus slope * mask)) v for every query
 * row. A row whose largest logit is +inf or -inf gives zeros; a NaN logit
 * among finite ones turns its row NaN; a value row whose final weight is zero
 * is never read. */
enum ggml_status cpu_attention(struct cpu_pool * pool, struct cpu_scratch * scr, const struct cpu_attn_args * a);

/* Raw scores out[((s * P + p) * H + h) * T + t] = q . key_t (no scale, no
 * softmax), for the score operations; v, vf and the softmax fields unused. */
enum ggml_status cpu_attn_scores(struct cpu_pool * pool, struct cpu_scratch * scr, const struct cpu_attn_args * a);

/* The bytes of chunk results one pool run of cpu_attention may hold
 * (64 MiB unless set; 0 restores that); query positions are taken in
 * batches that fit. Returns the previous budget. For tests, which make
 * small caches take several batches. */
GGML_API size_t ggml_cpu_orvik_attn_batch_bytes(size_t bytes);

/* Builds the 88 eight-entry tables of one QJL query sketch (256 floats). */
void cpu_qjl_build_tables(const float * sketch, float * tab);

#ifdef __cplusplus
}
#endif

#endif
