/* Internal declarations shared by the core library and its backends. */
#ifndef GGML_IMPL_H
#define GGML_IMPL_H

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GGML_MEM_ALIGN 64

/* One line of level ERROR to the log callback (ggml_log_set; stderr with
 * the layer's tag by default). */
GGML_API void ggml_log_error(const char * fmt, ...) __attribute__((format(printf, 1, 2)));
/* One line of `level` to the log callback; by default on stderr after the
 * backend's own tag (e.g. "[ggml-vulkan]") instead of the layer's. */
GGML_API void ggml_log_tagged(enum ggml_log_level level, const char * tag, const char * fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Tensors of a context in creation order (for allocating their data). */
GGML_API struct ggml_tensor * ggml_get_first_tensor(const struct ggml_context * ctx);
GGML_API struct ggml_tensor * ggml_get_next_tensor(const struct ggml_context * ctx, struct ggml_tensor * tensor);

/* The operation parameters stored in op_params by the builders. */
static inline float ggml_get_op_params_f32(const struct ggml_tensor * t, int i) {
    float f;
    __builtin_memcpy(&f, &t->op_params[i], sizeof f);
    return f;
}
static inline void ggml_set_op_params_f32(struct ggml_tensor * t, int i, float f) {
    __builtin_memcpy(&t->op_params[i], &f, sizeof f);
}

/* op_params slots. */
enum {
    GGML_FA_PARAM_SCALE = 0,
    GGML_FA_PARAM_MAX_BIAS = 1,
    GGML_FA_PARAM_SOFTCAP = 2,
    GGML_FA_PARAM_PREC = 3,
    GGML_FA_PARAM_K_USE_QJL = 4, /* Polar keys read with the residual bit   */
    GGML_FA_PARAM_V_USE_QJL = 5, /* Polar values read with the residual bit */
};
enum {
    GGML_ATTN_PARAM_KV_HEADS = 0,
    GGML_ATTN_PARAM_USE_QJL = 1, /* polar score ops */
    GGML_ATTN_PARAM_SCALE = 1,   /* fused op */
};

/* What the layer knows of each type (ggml.c): its name and the values and
 * bytes of one block (a 128-value row for the cache's own block types, 32
 * values for q8_0 and q4_0), taken from the codec's description of the format
 * that defines the type (fmt; NULL for F32). */
struct orvik_format;
struct ggml_type_traits {
    const char * name;
    int64_t blck_size;
    size_t type_size;
    const struct orvik_format * fmt;
};
/* The traits of a known type, NULL for any other id. */
GGML_API const struct ggml_type_traits * ggml_get_type_traits(enum ggml_type type);

/* Bytes of 128 values for the block types, 0 for other types. */
GGML_API size_t ggml_block_row_bytes(enum ggml_type type);
GGML_API bool ggml_is_block_type(enum ggml_type type);

/* The compressed-cache operations in one table: name, builder, query row
 * length, accepted key types, whether a value tensor comes with them. */
struct ggml_op_traits {
    const char * name;    /* the enumerator without GGML_OP_ */
    const char * builder; /* the builder's name, which starts its messages */
    int64_t q_dim;        /* 0 for operations outside the table's rules  */
    const enum ggml_type * k_types;
    int n_k_types;
    bool has_v;
};
GGML_API const struct ggml_op_traits * ggml_get_op_traits(enum ggml_op op);
/* The type and shape rules of a compressed-cache operation (q, k, v and its
 * key-head count), shared by its builder and the backends: NULL when they
 * make a valid node, else what is wrong, as one line's text in buf. */
GGML_API const char * ggml_attn_check(enum ggml_op op, const struct ggml_tensor * q, const struct ggml_tensor * k,
                                      const struct ggml_tensor * v, int n_kv_heads, char * buf, size_t size);

/* The type and shape rules of ggml_flash_attn_ext, shared by the builder
 * and the backends: NULL when q, k, v and mask (may be NULL) make a valid
 * node, else what is wrong, as one line's text in buf. */
GGML_API const char * ggml_flash_attn_check(const struct ggml_tensor * q, const struct ggml_tensor * k,
                                            const struct ggml_tensor * v, const struct ggml_tensor * mask, char * buf,
                                            size_t size);
/* Sources of a flash-attention node beyond q, k, v and the mask. */
enum {
    GGML_FA_SRC_K_TAIL = 4,
    GGML_FA_SRC_V_TAIL = 5,
};
/* The whole rule of a flash-attention node, its tail and the mask's width
 * included (what a backend checks before computing it). */
GGML_API const char * ggml_flash_attn_node_check(const struct ggml_tensor * node, char * buf, size_t size);
/* Key and value types ggml_flash_attn_ext takes. */
GGML_API bool ggml_flash_attn_key_type(enum ggml_type type);
GGML_API bool ggml_flash_attn_value_type(enum ggml_type type);

/* Whether a tensor's elements are packed without gaps. */
GGML_API bool ggml_is_contiguous(const struct ggml_tensor * t);

/* The fixed QJL projection (GGML_QJL_PROJECTION_SEED), built on first use,
 * thread-safely; 128 x 256 floats, row d holds the projection column entries
 * of input coordinate d. NULL when its memory cannot be allocated. */
GGML_API const float * ggml_qjl_projection(void);

#ifdef __cplusplus
}
#endif

#endif
