/*
 * ggml.h - tensors, contexts, graphs and operations of the tensor layer.
 *
 * The names, argument orders and types follow the ggml tensor library, so
 * programs written against this header also build against that library when
 * it carries the compressed-cache block types and operations declared here.
 *
 * Contexts are arenas: ggml_init reserves mem_size bytes (or adopts the
 * caller's mem_buffer) and every tensor, graph and, unless no_alloc is set,
 * every tensor's data is carved out of it. Nothing is freed separately;
 * ggml_free releases the whole arena. A call that does not fit into the arena
 * writes one line to the log (stderr unless ggml_log_set says otherwise) and
 * returns NULL; nothing aborts.
 *
 * Block type ids. Two numberings exist for the compressed-cache types; a
 * consumer sees the one its library was built with (the build defines
 * GGML_ORVIK_METAL_TYPE_IDS=1 on the Metal-numbered libraries):
 *
 *   type              default (Vulkan, CPU)   Metal   row bytes (128 values)
 *   GGML_TYPE_TBQ3           43                 44      56
 *   GGML_TYPE_TURBO4         44                 45      72
 *   GGML_TYPE_QJL1_256       46                 46      34
 *   GGML_TYPE_Q4_POLAR       47                 47      82
 *   GGML_TYPE_TURBO3_TCQ     48                 48      52
 *   GGML_TYPE_TBQ4           49                 49      72
 *
 * GGML_TYPE_TBQ4 (four block_tbq4 a row) comes after the fixed ids and has
 * the same number in both builds. Its rows share the layout of a
 * block_turbo4 (four sub-blocks of a half scale and 16 index bytes, the same
 * sixteen codebook values); the two differ in how they were quantised
 * (orvik_quantize_tbq4_row: nearest entry, ties down; orvik_quantize_turbo4_
 * block: stored thresholds, ties up), not in how they decode.
 *
 * Every one of these block types holds whole 128-value rows (its block size
 * is 128), so ne0 of a tensor of such a type must be a multiple of 128.
 * GGML_TYPE_Q8_0 (8) and GGML_TYPE_Q4_0 (2), the int8 and int4 formats, keep
 * the upstream ids and 32-value blocks (34 and 18 bytes) in both builds.
 *
 * Every type but F32 is described by the codec's format table
 * (orvik_formats.h), which is where its sizes and row functions come from.
 */
#ifndef GGML_H
#define GGML_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#  define GGML_API __attribute__((visibility("default")))
#else
#  define GGML_API
#endif

#define GGML_MAX_DIMS 4
#define GGML_MAX_SRC 10
#define GGML_MAX_NAME 64
#define GGML_MAX_OP_PARAMS 64
#define GGML_DEFAULT_GRAPH_SIZE 2048

/* Seed of the fixed QJL projection (orvik_qjl_make_projection) with which
 * ggml_quantize_chunk sketches GGML_TYPE_QJL1_256 rows. Query sketches passed
 * to the QJL operations must be made with the same projection. */
#define GGML_QJL_PROJECTION_SEED 0x51A1C0DEu

#ifndef GGML_ORVIK_METAL_TYPE_IDS
#  define GGML_ORVIK_METAL_TYPE_IDS 0
#endif

enum ggml_type {
    GGML_TYPE_F32 = 0,
    GGML_TYPE_F16 = 1,
    GGML_TYPE_Q4_0 = 2, /* block_q4_0: 32 values, 18 bytes (the upstream id and layout) */
    GGML_TYPE_Q8_0 = 8, /* block_q8_0: 32 values, 34 bytes (the upstream id and layout) */
#if GGML_ORVIK_METAL_TYPE_IDS
    GGML_TYPE_TBQ3 = 44,
    GGML_TYPE_TURBO4 = 45,
#else
    GGML_TYPE_TBQ3 = 43,
    GGML_TYPE_TURBO4 = 44,
#endif
    GGML_TYPE_QJL1_256 = 46,
    GGML_TYPE_Q4_POLAR = 47,
    GGML_TYPE_TURBO3_TCQ = 48,
    GGML_TYPE_TBQ4 = 49,
    GGML_TYPE_COUNT = 50,
};

/* Messages. Every refusal and failure of the layer and its backends is one
 * line handed to the log callback: level, the text (ending in a newline) and
 * the user_data given with it. By default the lines go to stderr, prefixed
 * "[ggml] "; ggml_log_set(NULL, NULL) restores that. The callback is called
 * from whichever thread calls into the layer, possibly from several at once
 * (a line being written while the callback is replaced may still reach the
 * old one). */
enum ggml_log_level {
    GGML_LOG_LEVEL_NONE = 0,
    GGML_LOG_LEVEL_DEBUG = 1,
    GGML_LOG_LEVEL_INFO = 2,
    GGML_LOG_LEVEL_WARN = 3,
    GGML_LOG_LEVEL_ERROR = 4,
    GGML_LOG_LEVEL_CONT = 5,
};
typedef void (*ggml_log_callback)(enum ggml_log_level level, const char * text, void * user_data);
GGML_API void ggml_log_set(ggml_log_callback log_callback, void * user_data);

enum ggml_prec {
    GGML_PREC_DEFAULT = 0, /* F32 on the CPU backend, but for ggml_flash_attn_ext's
                              integer scoring of Turbo3/Turbo4/TBQ4/TCQ keys (below;
                              a new flash attention node starts here, as in the
                              upstream library: ask for GGML_PREC_F32 for the
                              1e-3 contract) */
    GGML_PREC_F32 = 10,
};

enum ggml_op {
    GGML_OP_NONE = 0,
    GGML_OP_FLASH_ATTN_EXT,
    GGML_OP_ATTN_SCORE_QJL,
    GGML_OP_ATTN_SCORE_TBQ,
    GGML_OP_ATTN_SCORE_POLAR,
    GGML_OP_ATTN_SCORE_POLAR_PREHT,
    GGML_OP_FUSED_ATTN_QJL_TBQ,
    GGML_OP_COUNT,
};

struct ggml_backend_buffer;

struct ggml_tensor {
    enum ggml_type type;
    struct ggml_backend_buffer * buffer; /* NULL: data lives in the context  */

    int64_t ne[GGML_MAX_DIMS]; /* elements per dimension                    */
    size_t nb[GGML_MAX_DIMS];  /* bytes: nb[0] element/block, nb[1] row ... */

    enum ggml_op op;
    int32_t op_params[GGML_MAX_OP_PARAMS / sizeof(int32_t)];
    int32_t flags;

    struct ggml_tensor * src[GGML_MAX_SRC];

    void * data; /* host address, or a backend buffer address */
    char name[GGML_MAX_NAME];
    void * extra; /* backend-private                           */
};

struct ggml_context;
struct ggml_cgraph;

struct ggml_init_params {
    size_t mem_size;   /* bytes of the arena                                  */
    void * mem_buffer; /* caller-owned arena, or NULL to let the layer allocate */
    bool no_alloc;     /* true: tensors get no data; a backend allocates it   */
};

GGML_API struct ggml_context * ggml_init(struct ggml_init_params params);
GGML_API void ggml_free(struct ggml_context * ctx);
/* Bytes of the arena in use so far. */
GGML_API size_t ggml_used_mem(const struct ggml_context * ctx);

/* Types. ggml_row_size(type, ne) is the bytes of ne consecutive values of a
 * row; for the block types ne must be a multiple of 128, and the bytes must
 * fit into a size_t, else 0 with one stderr line. ggml_type_size is the bytes
 * of one block (one 128-value row). */
GGML_API const char * ggml_type_name(enum ggml_type type);
GGML_API int64_t ggml_blck_size(enum ggml_type type);
GGML_API size_t ggml_type_size(enum ggml_type type);
GGML_API size_t ggml_row_size(enum ggml_type type, int64_t ne);

/* Tensors. Return NULL with one stderr line for a bad type or shape
 * (negative sizes, ne0 not a multiple of the block size) or when the arena is
 * full. Tensors are contiguous: nb[1] = ggml_row_size(type, ne0). */
GGML_API struct ggml_tensor * ggml_new_tensor(struct ggml_context * ctx, enum ggml_type type, int n_dims,
                                              const int64_t * ne);
GGML_API struct ggml_tensor * ggml_new_tensor_1d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0);
GGML_API struct ggml_tensor * ggml_new_tensor_2d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0,
                                                 int64_t ne1);
GGML_API struct ggml_tensor * ggml_new_tensor_3d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0,
                                                 int64_t ne1, int64_t ne2);
GGML_API struct ggml_tensor * ggml_new_tensor_4d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0,
                                                 int64_t ne1, int64_t ne2, int64_t ne3);
GGML_API int64_t ggml_nelements(const struct ggml_tensor * tensor);
GGML_API int64_t ggml_nrows(const struct ggml_tensor * tensor);
GGML_API size_t ggml_nbytes(const struct ggml_tensor * tensor);
GGML_API size_t ggml_element_size(const struct ggml_tensor * tensor);
GGML_API struct ggml_tensor * ggml_set_name(struct ggml_tensor * tensor, const char * name);
GGML_API const char * ggml_get_name(const struct ggml_tensor * tensor);

/* Quantisation of nrows rows of n_per_row floats from src into dst, starting
 * at element `start` of the source matrix (a multiple of n_per_row; the rows
 * land at row start / n_per_row of dst). Returns nrows x row bytes; 0 with one
 * stderr line for invalid arguments. imatrix is accepted and ignored.
 *   GGML_TYPE_F32 copies, GGML_TYPE_F16 converts (round to nearest, ties
 *   away from zero).
 *   GGML_TYPE_QJL1_256: one block_qjl1_256 per row, sketched with the
 *   projection of GGML_QJL_PROJECTION_SEED (made once per process).
 *   GGML_TYPE_TBQ3: four block_tbq3 per row (32 values each); these rows
 *   are what the fused operation decodes.
 *   GGML_TYPE_TURBO4: one block_turbo4; GGML_TYPE_TURBO3_TCQ: one
 *   block_turbo3_tcq; GGML_TYPE_Q4_POLAR: one block_q4_polar, written without
 *   the residual bit (residual_sign 0), the layout both use_qjl settings read;
 *   GGML_TYPE_TBQ4: four block_tbq4 (orvik_quantize_tbq4_row).
 *   GGML_TYPE_Q8_0, GGML_TYPE_Q4_0: one block_q8_0 / block_q4_0 per 32
 *   values (orvik_quantize_q8_0_block, orvik_quantize_q4_0_block).
 *   TBQ3 rows written here are value rows; keys that the operations read as
 *   block_turbo3 are quantised with orvik_quantize_turbo3_group.
 * The 128-value block types need n_per_row == 128; Q8_0 and Q4_0 a
 * multiple of 32. */
GGML_API size_t ggml_quantize_chunk(enum ggml_type type, const float * src, void * dst, int64_t start, int64_t nrows,
                                    int64_t n_per_row, const float * imatrix);

/* Graphs. ggml_new_graph reserves room for GGML_DEFAULT_GRAPH_SIZE nodes in
 * the arena (NULL when it does not fit). ggml_build_forward_expand appends
 * the tensor and every source it depends on, sources first; a tensor already
 * in the graph is not added twice. */
GGML_API struct ggml_cgraph * ggml_new_graph(struct ggml_context * ctx);
GGML_API void ggml_build_forward_expand(struct ggml_cgraph * cgraph, struct ggml_tensor * tensor);
GGML_API int ggml_graph_n_nodes(const struct ggml_cgraph * cgraph);
GGML_API struct ggml_tensor * ggml_graph_node(struct ggml_cgraph * cgraph, int i);

/* The enumerator's name without the GGML_OP_ prefix, e.g. "ATTN_SCORE_QJL". */
GGML_API const char * ggml_op_name(enum ggml_op op);

/* ------------------------------------------------------------------------ */
/* Flash attention                                                          */
/* ------------------------------------------------------------------------ */
/*
 * ggml_flash_attn_ext(ctx, q, k, v, mask, scale, max_bias, logit_softcap)
 *   q    F32      [D,   n_q,  H,    S]
 *   k             [D,   n_kv, H_kv, S]
 *   v             [D_v, n_kv, H_kv, S]
 *   mask F16 or NULL [n_kv (+ n_tail), n_q_pad, M2, M3], n_q_pad >= n_q; H
 *        and S must be multiples of M2 and M3 (head h uses mask plane h % M2,
 *        sequence s plane s % M3). A node given a tail (below) needs one
 *        column per key token followed by one per tail token; the builder
 *        takes a mask wider than n_kv for that reason, and the node is
 *        computed only once the tail accounts for every extra column.
 *   result F32 [D_v, H, n_q, S]: the output row of query i, head h, sequence
 *        s starts at float ((s * n_q + i) * H + h) * D_v (heads before query
 *        positions).
 * Key and value types are chosen independently. A compressed row of D
 * values (D a multiple of 128) is D / 128 consecutive 128-value rows of its
 * format, each block with its own rotation, scale or norm: a key scores as
 * the sum of its blocks' scores in ascending block order, and values are
 * summed per block in the format's domain, each block transformed back once
 * at the end. D = 64 (two 32-value blocks) is taken by TBQ4, Q8_0 and Q4_0
 * keys and TBQ3, TBQ4, Q8_0 and Q4_0 values; the other compressed formats
 * refuse it.
 *   k: F16 or F32 (any D), or a compressed key row (blocks of 128):
 *      GGML_TYPE_TBQ3 (read as block_turbo3, as ggml_attn_score_tbq reads
 *      it), GGML_TYPE_TURBO4, GGML_TYPE_TBQ4 (both read as four 32-value
 *      sub-blocks of the TBQ4 layout), GGML_TYPE_TURBO3_TCQ,
 *      GGML_TYPE_Q4_POLAR, GGML_TYPE_QJL1_256 (sketched with the projection
 *      of GGML_QJL_PROJECTION_SEED; the operation sketches the queries),
 *      GGML_TYPE_Q8_0 and GGML_TYPE_Q4_0 (D / 32 blocks, value = code x
 *      scale, scored in F32 over the whole row as F16 keys are).
 *   v: F16 or F32 (any D_v), or per 128 values GGML_TYPE_TBQ3 (four
 *      block_tbq3), GGML_TYPE_TBQ4 or GGML_TYPE_TURBO4 (four block_tbq4,
 *      decoded as orvik_tbq4_decode_block_uncond does), GGML_TYPE_Q4_POLAR;
 *      or GGML_TYPE_Q8_0, GGML_TYPE_Q4_0 (per 32 values: weight x scale
 *      times the codes).
 * Queries are plain rows: the result is the attention that dequantising
 * every key and value row back to the input domain gives (the codec's
 * decoders; Turbo rows through the inverse of their rotation). Whether Polar
 * rows carry the residual bit is not stored in them: set it with
 * ggml_flash_attn_ext_set_polar_use_qjl (default: without).
 * k and v may be views: their rows must be contiguous (nb[0] the element or
 * block size) but nb[1], nb[2] and nb[3] are free (multiples of 4 bytes for
 * F32, of 2 otherwise).
 * H must be a multiple of H_kv; head h reads key/value head h / (H / H_kv).
 * For each query row: x_j = scale * (q . k_j); with logit_softcap c > 0,
 * x_j = c * tanh(x_j / c), which is x_j itself (to float precision) where
 * |x_j / c| < 2^-12, so that a huge cap tends to the uncapped logits; then x_j += slope_h * mask_j, where slope_h = 1
 * when max_bias = 0 and otherwise the ALiBi slope: with n = the largest power
 * of two <= H, m0 = 2^(-max_bias / n), m1 = 2^(-max_bias / 2 / n), slope_h =
 * m0^(h + 1) for h < n and m1^(2 (h - n) + 1) otherwise; a mask entry of
 * -inf keeps x_j = -inf whatever the slope. The output is
 * sum_j softmax(x)_j v_j. A row whose largest x_j is -inf (every key masked)
 * or +inf gives zeros; a NaN x_j among finite ones gives a NaN row; a value
 * row whose softmax weight is zero is not read.
 * Precision (ggml_flash_attn_ext_set_prec; a new node has GGML_PREC_DEFAULT,
 * as in the upstream library, so a caller that needs the 1e-3 contract for
 * every key type sets GGML_PREC_F32):
 *   GGML_PREC_F32: float scoring; the result is within 1e-3 of the
 *      attention over the dequantised rows.
 *   GGML_PREC_DEFAULT: on the CPU backend, keys of GGML_TYPE_TBQ3 (Turbo3),
 *      GGML_TYPE_TURBO4 and GGML_TYPE_TBQ4 are scored as integer dot products
 *      of their centroid codes against each query row quantised once per
 *      call to int8 per 32 values; each raw score q.k is then within
 *      0.0248 |q| |k| (Turbo3) or 0.0341 |q| |k| (Turbo4, TBQ4) of the
 *      dequantised key's, so each logit within eps = scale * that bound
 *      (soft-capped ones too), and each output within
 *      (exp(2 eps) - 1) * max |v| + 1e-3 of the F32 contract's reference.
 *      GGML_TYPE_TURBO3_TCQ keys are scored as int16 dot products (int16
 *      codebook, int16 query per 32 values): within
 *      8.6e-5 |q| |k| + 7.9e-4 s |q| (s the row's half scale; about
 *      9e-4 |q| |k|), the same output bound with that score bound.
 *      GGML_TYPE_QJL1_256 keys are scored from int8 tables: the query's
 *      sketch y becomes 64 tables of the signed sums of 4 sketch values,
 *      quantised to int8 with one step d = max |entry| / 127 a row (at most
 *      4 max |y_i| / 127), looked up by the keys' sign nibbles and summed
 *      as integers; each raw score is within 32 d |n| of the exact signed sum
 *      x n (n = the key's bf16 norm x ORVIK_QJL_SCORE_FACTOR), at most
 *      0.0645 |q| |k| with |k| the stored norm (the projection's longest
 *      row has length 13.08), the same output bound with that score bound;
 *      on Gaussian sketches the RMS score error is about 1/40 of
 *      32 d |n|.
 *      The bounds are reached only by adversarial rows; the RMS score error
 *      on Gaussian rows is about 5e-4 (Turbo3) and 9e-4 (Turbo4) |q| |k|. A
 *      query row holding a non-finite value gives NaN scores. Every other
 *      key type (and the tail) gives the GGML_PREC_F32 bits.
 *   Both give the same bits at every thread count and SIMD level.
 * Returns NULL with one stderr line for unsupported types or shapes, or a
 * scale or logit_softcap that is not finite (or a NaN or negative max_bias).
 */
GGML_API struct ggml_tensor * ggml_flash_attn_ext(struct ggml_context * ctx, struct ggml_tensor * q,
                                                  struct ggml_tensor * k, struct ggml_tensor * v,
                                                  struct ggml_tensor * mask, float scale, float max_bias,
                                                  float logit_softcap);
GGML_API void ggml_flash_attn_ext_set_prec(struct ggml_tensor * a, enum ggml_prec prec);
/* Whether Polar key rows and Polar value rows of the node are read with the
 * residual bit (orvik_polar_dequantize_row's use_qjl); both false at first. */
GGML_API void ggml_flash_attn_ext_set_polar_use_qjl(struct ggml_tensor * a, bool k_use_qjl, bool v_use_qjl);
GGML_API enum ggml_prec ggml_flash_attn_ext_get_prec(const struct ggml_tensor * a);
/* A tail segment: more keys and values after k's and v's, held as plain
 * floats (a cache's recent window, not yet quantised).
 *   k_tail F32 [D,   n_tail, H_kv, S]
 *   v_tail F32 [D_v, n_tail, H_kv, S]   (the head size and heads of k and v)
 * The attention covers k's tokens followed by the tail's in one softmax; a
 * mask, when given, has one column per k token then one per tail token
 * (n_kv + n_tail columns). Rows must be contiguous, the other strides are
 * free (multiples of 4 bytes). n_tail may be 0, and k may hold no token.
 * NULL for both removes the tail. On bad arguments the node is left as it
 * was, with one stderr line. */
GGML_API void ggml_flash_attn_ext_set_tail(struct ggml_tensor * node, struct ggml_tensor * k_tail,
                                           struct ggml_tensor * v_tail);

/* ------------------------------------------------------------------------ */
/* Compressed-cache attention                                               */
/* ------------------------------------------------------------------------ */
/*
 * Shapes. H query heads, T tokens, KV key/value heads (H a multiple of KV);
 * query head h reads key head h / (H / KV). Dimension 2 of q counts query
 * positions P (independent queries against the same keys, e.g. several
 * decode steps or speculative tokens) and dimension 3 counts sequences S;
 * sequence s reads the keys (and values) of k's dimension 3 slice s, so k
 * (and v) must have ne3 == S. The n_kv_heads argument must equal k->ne[2].
 *
 *   score ops:  q F32 [Dq, H, P, S], k [128, T, KV, S]
 *               result F32 [T, H, P, S]:
 *               out[((s * P + p) * H + h) * T + t]
 *   fused op:   q F32 [256, H, P, S], k QJL [128, T, KV, S], v TBQ3 [128, T, KV, S]
 *               result F32 [128, H, P, S]:
 *               out[((s * P + p) * H + h) * 128 + d]
 * With P = S = 1 these are out[h * T + t] and out[h * 128 + d].
 *
 * ggml_attn_score_qjl: q holds query sketches (Dq = 256, orvik_qjl_sketch_query
 *   with the projection of GGML_QJL_PROJECTION_SEED), k GGML_TYPE_QJL1_256.
 *   Scores as orvik_qjl_score_qk.
 * ggml_attn_score_tbq: Dq = 128, k GGML_TYPE_TBQ3 (read as block_turbo3),
 *   GGML_TYPE_TURBO4 or GGML_TYPE_TURBO3_TCQ; scores as orvik_dot_q_turbo3,
 *   orvik_dot_q_turbo4 or orvik_dot_q_turbo3_tcq of the query row and key row.
 * ggml_attn_score_polar: Dq = 128, k GGML_TYPE_Q4_POLAR; scores as
 *   orvik_polar_mul_mv of the key row and the query row with use_qjl.
 * ggml_attn_score_polar_preht: the same, with every query row already
 *   transformed by orvik_polar_hadamard_inplace; the scores are those of the
 *   untransformed query (up to rounding).
 * ggml_fused_attn_qjl_tbq: softmax(scale * QJL scores) applied to the TBQ3
 *   value rows, as orvik_fused_attn_qjl_tbq3.
 *
 * Each returns a new F32 node, or NULL with one stderr line for wrong types,
 * mismatched shapes, or a head count that is not a multiple of n_kv_heads.
 * Results match the codec's reference functions within 0.001.
 */
GGML_API struct ggml_tensor * ggml_attn_score_qjl(struct ggml_context * ctx, struct ggml_tensor * q,
                                                  struct ggml_tensor * k, int n_kv_heads);
GGML_API struct ggml_tensor * ggml_attn_score_tbq(struct ggml_context * ctx, struct ggml_tensor * q,
                                                  struct ggml_tensor * k, int n_kv_heads);
GGML_API struct ggml_tensor * ggml_attn_score_polar(struct ggml_context * ctx, struct ggml_tensor * q,
                                                    struct ggml_tensor * k, int n_kv_heads, bool use_qjl);
GGML_API struct ggml_tensor * ggml_attn_score_polar_preht(struct ggml_context * ctx, struct ggml_tensor * q,
                                                          struct ggml_tensor * k, int n_kv_heads, bool use_qjl);
GGML_API struct ggml_tensor * ggml_fused_attn_qjl_tbq(struct ggml_context * ctx, struct ggml_tensor * q,
                                                      struct ggml_tensor * k, struct ggml_tensor * v, int n_kv_heads,
                                                      float scale);

#ifdef __cplusplus
}
#endif

#endif /* GGML_H */
