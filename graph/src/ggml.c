/* Contexts (arenas), tensors, graphs, types and operation builders. */
#include "ggml_impl.h"
#include "orvik_codec.h"
#include "orvik_formats.h"

_Static_assert(sizeof(block_turbo3) == 4 * sizeof(block_tbq3), "a TBQ3 row holds one block_turbo3 or four block_tbq3");

#include <math.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ------------------------------------------------------------------------ */
/* Messages                                                                 */
/* ------------------------------------------------------------------------ */

/* The default hook. The tagged lines reach stderr with their own tag (the
 * hook's text carries none), see ggml_log_tagged. */
static void log_to_stderr(enum ggml_log_level level, const char * text, void * user_data) {
    (void)level;
    (void)user_data;
    fprintf(stderr, "[ggml] %s", text);
}

static pthread_mutex_t g_log_mu = PTHREAD_MUTEX_INITIALIZER;
static ggml_log_callback g_log_cb = log_to_stderr;
static void * g_log_ud;

void ggml_log_set(ggml_log_callback log_callback, void * user_data) {
    pthread_mutex_lock(&g_log_mu);
    g_log_cb = log_callback ? log_callback : log_to_stderr;
    g_log_ud = log_callback ? user_data : NULL;
    pthread_mutex_unlock(&g_log_mu);
}

__attribute__((format(printf, 3, 0))) static void log_v(enum ggml_log_level level, const char * tag, const char * fmt,
                                                        va_list ap) {
    char line[512];
    const int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    /* One line, newline-terminated, however long the message. */
    const size_t len = n < 0 ? 0 : (size_t)n < sizeof line - 1 ? (size_t)n : sizeof line - 2;
    line[len] = '\n';
    line[len + 1] = '\0';
    pthread_mutex_lock(&g_log_mu);
    const ggml_log_callback cb = g_log_cb;
    void * ud = g_log_ud;
    pthread_mutex_unlock(&g_log_mu);
    if (cb == log_to_stderr && tag) fprintf(stderr, "%s %s", tag, line);
    else cb(level, line, ud);
}

void ggml_log_error(const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_v(GGML_LOG_LEVEL_ERROR, NULL, fmt, ap);
    va_end(ap);
}

void ggml_log_tagged(enum ggml_log_level level, const char * tag, const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_v(level, tag, fmt, ap);
    va_end(ap);
}

/* ------------------------------------------------------------------------ */
/* Contexts                                                                 */
/* ------------------------------------------------------------------------ */

struct ggml_object {
    struct ggml_tensor tensor; /* first, so a tensor pointer is an object pointer */
    /* Links the tensors in creation order, the order in which ggml_get_first_tensor and
       ggml_get_next_tensor walk them. */
    struct ggml_object * next;
};

struct ggml_context {
    char * mem;
    size_t mem_size;
    /* Offset of the first free byte, including the padding spent on alignment; it is also what
       ggml_used_mem reports. */
    size_t used;
    /* False for a buffer supplied by the caller, who then keeps ownership and must keep it alive
       as long as the context. */
    bool owns_mem;
    /* When set, tensors get a header but no data, so that a backend buffer can be attached later. */
    bool no_alloc;
    struct ggml_object * first;
    struct ggml_object * last;
};

/* With neither a buffer nor a size the context is still created, but it has no arena and every
   allocation from it fails. */
struct ggml_context * ggml_init(struct ggml_init_params params) {
    struct ggml_context * ctx = calloc(1, sizeof *ctx);
    if (!ctx) {
        ggml_log_error("ggml_init: cannot allocate the context");
        return NULL;
    }
    if (params.mem_buffer) {
        /* Taken as it is, even if misaligned: arena_alloc aligns real addresses, at the cost of
           some bytes at the front. */
        ctx->mem = params.mem_buffer;
    } else if (params.mem_size > 0) {
        /* Rounded up to whole alignment units; a size within one unit of
         * SIZE_MAX would wrap to a tiny allocation, so it is refused. */
        size_t sz = params.mem_size <= SIZE_MAX - (GGML_MEM_ALIGN - 1)
                        ? (params.mem_size + GGML_MEM_ALIGN - 1) / GGML_MEM_ALIGN * GGML_MEM_ALIGN
                        : 0;
        ctx->mem = sz ? aligned_alloc(GGML_MEM_ALIGN, sz) : NULL;
        if (!ctx->mem) {
            ggml_log_error("ggml_init: cannot allocate %zu bytes", params.mem_size);
            free(ctx);
            return NULL;
        }
        ctx->owns_mem = true;
    }
    /* The limit stays the size asked for, even when the owned block was rounded up beyond it. */
    ctx->mem_size = params.mem_size;
    ctx->no_alloc = params.no_alloc;
    return ctx;
}

/* Releases every tensor and graph of the arena at once; they have no free of their own. Backend
   buffers attached to the tensors are separate and are not freed here. */
void ggml_free(struct ggml_context * ctx) {
    if (!ctx) return;
    if (ctx->owns_mem) free(ctx->mem);
    free(ctx);
}

size_t ggml_used_mem(const struct ggml_context * ctx) { return ctx ? ctx->used : 0; }

/* Aligned bump allocation; NULL when the arena is full. */
static void * arena_alloc(struct ggml_context * ctx, size_t size, const char * what) {
    /* Aligns the address and not the offset, because a caller's buffer may start anywhere. With a
       unit of 16, a base 8 past a boundary and 44 bytes used, the sum is 4 past a boundary, so
       start moves by 12 to 56 and the address is aligned. */
    uintptr_t base = (uintptr_t)ctx->mem;
    size_t start = ctx->used;
    size_t mis = (size_t)((base + start) % GGML_MEM_ALIGN);
    if (mis) start += GGML_MEM_ALIGN - mis;
    /* The order of the tests matters: once start is known not to exceed mem_size, the subtraction
       cannot wrap. Comparing start + size instead could overflow. */
    if (!ctx->mem || start > ctx->mem_size || size > ctx->mem_size - start) {
        ggml_log_error("%s: context arena exhausted (%zu of %zu bytes used, %zu more needed)", what, ctx->used,
                       ctx->mem_size, size);
        return NULL;
    }
    /* Updated only on success, so a refused request costs nothing and a smaller one may still fit. */
    ctx->used = start + size;
    return ctx->mem + start;
}

/* Lists tensors only. Graphs come from the same arena but are not linked into the list. */
struct ggml_tensor * ggml_get_first_tensor(const struct ggml_context * ctx) {
    return ctx && ctx->first ? &ctx->first->tensor : NULL;
}

struct ggml_tensor * ggml_get_next_tensor(const struct ggml_context * ctx, struct ggml_tensor * t) {
    (void)ctx;
    /* The cast is valid only for tensors created in a context, since it depends on the header
       around them; `t` must not be NULL. */
    struct ggml_object * o = ((struct ggml_object *)t)->next;
    return o ? &o->tensor : NULL;
}

/* ------------------------------------------------------------------------ */
/* Types                                                                    */
/* ------------------------------------------------------------------------ */

/* F32 is the layer's own; every other type is the codec's format of that id
 * (orvik_formats.h), in the numbering this build was made with. */
static struct ggml_type_traits type_traits[GGML_TYPE_COUNT];
static pthread_once_t type_traits_once = PTHREAD_ONCE_INIT;

static void fill_type_traits(void) {
    type_traits[GGML_TYPE_F32] = (struct ggml_type_traits){"f32", 1, sizeof(float), NULL};
    for (int t = 1; t < GGML_TYPE_COUNT; t++) {
        const orvik_format * f = orvik_format_by_type(t, GGML_ORVIK_METAL_TYPE_IDS);
        if (!f) continue;
        /* One block of the type: type_block values, row_bytes per 128 of them. */
        type_traits[t] =
            (struct ggml_type_traits){f->type_name, f->type_block, (size_t)f->row_bytes * f->type_block / 128, f};
    }
}

const struct ggml_type_traits * ggml_get_type_traits(enum ggml_type type) {
    if ((int)type < 0 || type >= GGML_TYPE_COUNT) return NULL;
    pthread_once(&type_traits_once, fill_type_traits);
    return type_traits[type].name ? &type_traits[type] : NULL;
}

size_t ggml_block_row_bytes(enum ggml_type type) {
    const struct ggml_type_traits * t = ggml_get_type_traits(type);
    return t && t->blck_size > 1 ? t->fmt->row_bytes : 0;
}

bool ggml_is_block_type(enum ggml_type type) { return ggml_block_row_bytes(type) != 0; }

static bool type_known(enum ggml_type type) { return ggml_get_type_traits(type) != NULL; }

const char * ggml_type_name(enum ggml_type type) {
    const struct ggml_type_traits * t = ggml_get_type_traits(type);
    return t ? t->name : "unknown";
}

int64_t ggml_blck_size(enum ggml_type type) {
    const struct ggml_type_traits * t = ggml_get_type_traits(type);
    return t ? t->blck_size : 0;
}

size_t ggml_type_size(enum ggml_type type) {
    const struct ggml_type_traits * t = ggml_get_type_traits(type);
    return t ? t->type_size : 0;
}

/* A result of 0 is also the correct size of an empty row, so callers for whom 0 means failure must
   exclude ne = 0 themselves. For F16, 128 values give 256 bytes; for a block type, 256 values give
   two blocks. */
size_t ggml_row_size(enum ggml_type type, int64_t ne) {
    if (!type_known(type)) {
        ggml_log_error("ggml_row_size: unknown type %d", (int)type);
        return 0;
    }
    int64_t bs = ggml_blck_size(type);
    /* Negative counts are tested explicitly: -128 leaves no remainder and would pass as whole
       blocks. */
    if (ne < 0 || ne % bs != 0) {
        ggml_log_error("ggml_row_size: %lld values are not whole blocks of type %s", (long long)ne,
                       ggml_type_name(type));
        return 0;
    }
    const size_t ts = ggml_type_size(type);
    /* Compares by division, because the product itself could wrap before it was tested. */
    if ((uint64_t)(ne / bs) > SIZE_MAX / ts) {
        ggml_log_error("ggml_row_size: %lld values of type %s do not fit into a size", (long long)ne,
                       ggml_type_name(type));
        return 0;
    }
    return (size_t)(ne / bs) * ts;
}

/* ------------------------------------------------------------------------ */
/* Tensors                                                                  */
/* ------------------------------------------------------------------------ */

static struct ggml_tensor * new_tensor_impl(struct ggml_context * ctx, enum ggml_type type, int n_dims,
                                            const int64_t * ne_in, const char * what) {
    if (!ctx) {
        ggml_log_error("%s: no context", what);
        return NULL;
    }
    if (!type_known(type)) {
        ggml_log_error("%s: unknown type %d", what, (int)type);
        return NULL;
    }
    if (n_dims < 1 || n_dims > GGML_MAX_DIMS) {
        ggml_log_error("%s: %d dimensions", what, n_dims);
        return NULL;
    }
    /* Dimensions that are not given count as 1, so products over all four work for every tensor. */
    int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
    for (int i = 0; i < n_dims; i++) ne[i] = ne_in[i];
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        /* The per-dimension limit of 2^40 applies before any size is multiplied; 0 is allowed and
           makes an empty tensor. */
        if (ne[i] < 0 || ne[i] > ((int64_t)1 << 40)) {
            ggml_log_error("%s: dimension %d has size %lld", what, i, (long long)ne[i]);
            return NULL;
        }
    }
    int64_t bs = ggml_blck_size(type);
    if (ne[0] % bs != 0) {
        ggml_log_error("%s: ne0 = %lld is not a multiple of the %s block size %lld", what, (long long)ne[0],
                       ggml_type_name(type), (long long)bs);
        return NULL;
    }
    size_t nb[GGML_MAX_DIMS];
    /* Strides are in bytes, and nb[0] is the size of a whole block. An F32 tensor of [3, 4] gets
       4, 12, 48, 48. These products may wrap for absurd shapes, which is harmless because the
       floating-point total below rejects such shapes before the strides are used. */
    nb[0] = ggml_type_size(type);
    nb[1] = (size_t)(ne[0] / bs) * nb[0];
    nb[2] = nb[1] * (size_t)ne[1];
    nb[3] = nb[2] * (size_t)ne[2];
    /* Overflow guard: the product of the sizes must fit comfortably. A
     * dimension of size 0 counts as 1 here, so that an empty tensor cannot
     * carry other dimensions whose product (ggml_nelements, ggml_nrows, the
     * builders' head counts) overflows 64 bits. */
    long double total = nb[1] ? (long double)nb[1] : (long double)nb[0];
    for (int i = 1; i < GGML_MAX_DIMS; i++) total *= ne[i] ? (long double)ne[i] : 1.0L;
    /* With the total held to 2^46, nbytes below is exact, and so are later products of the
       dimensions in 64-bit arithmetic. */
    if (total > (long double)((size_t)1 << 46)) {
        ggml_log_error("%s: tensor too large", what);
        return NULL;
    }
    size_t nbytes = nb[3] * (size_t)ne[3];

    struct ggml_object * obj = arena_alloc(ctx, sizeof *obj, what);
    if (!obj) return NULL;
    void * data = NULL;
    /* Without no_alloc, the data follows the header in the same arena, so mem_size must cover both
       plus alignment. */
    if (!ctx->no_alloc) {
        size_t saved = ctx->used;
        /* An empty tensor still takes one byte, so its data pointer is not NULL and can be told
           from a tensor without memory. */
        data = arena_alloc(ctx, nbytes ? nbytes : 1, what);
        if (!data) {
            ctx->used = saved;
            return NULL;
        }
    }
    /* Clears the header, so sources, buffer, parameters and name start empty. The data bytes are
       left uninitialised. */
    memset(obj, 0, sizeof *obj);
    struct ggml_tensor * t = &obj->tensor;
    t->type = type;
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        t->ne[i] = ne[i];
        t->nb[i] = nb[i];
    }
    t->op = GGML_OP_NONE;
    t->data = data;
    /* Linked in last, after everything that can fail, so a tensor that was refused never shows up
       in the list. */
    if (ctx->last) ctx->last->next = obj;
    else ctx->first = obj;
    ctx->last = obj;
    return t;
}

struct ggml_tensor * ggml_new_tensor(struct ggml_context * ctx, enum ggml_type type, int n_dims, const int64_t * ne) {
    return new_tensor_impl(ctx, type, n_dims, ne, "ggml_new_tensor");
}

/* This and the following wrappers differ only in how many sizes they pass and in the name used in
   messages; the missing dimensions become 1. */
struct ggml_tensor * ggml_new_tensor_1d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0) {
    int64_t ne[1] = {ne0};
    return new_tensor_impl(ctx, type, 1, ne, "ggml_new_tensor_1d");
}

struct ggml_tensor * ggml_new_tensor_2d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1) {
    int64_t ne[2] = {ne0, ne1};
    return new_tensor_impl(ctx, type, 2, ne, "ggml_new_tensor_2d");
}

struct ggml_tensor * ggml_new_tensor_3d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1,
                                        int64_t ne2) {
    int64_t ne[3] = {ne0, ne1, ne2};
    return new_tensor_impl(ctx, type, 3, ne, "ggml_new_tensor_3d");
}

struct ggml_tensor * ggml_new_tensor_4d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1,
                                        int64_t ne2, int64_t ne3) {
    int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return new_tensor_impl(ctx, type, 4, ne, "ggml_new_tensor_4d");
}

/* Counts values, not blocks: a block-type row counts as 128. The size limit at creation keeps the
   product within 64 bits. */
int64_t ggml_nelements(const struct ggml_tensor * t) { return t ? t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3] : 0; }

int64_t ggml_nrows(const struct ggml_tensor * t) { return t ? t->ne[1] * t->ne[2] * t->ne[3] : 0; }

/* Any zero dimension gives 0, whatever the strides say. Otherwise the span is taken from the
   outermost stride alone, which relies on nb[3] covering all the inner dimensions. */
size_t ggml_nbytes(const struct ggml_tensor * t) {
    if (!t) return 0;
    for (int i = 0; i < GGML_MAX_DIMS; i++)
        if (t->ne[i] == 0) return 0;
    return t->nb[3] * (size_t)t->ne[3];
}

/* For block types this is the size of a whole block, not of one value. */
size_t ggml_element_size(const struct ggml_tensor * t) { return t ? ggml_type_size(t->type) : 0; }

/* Walks the strides a packed tensor would have. The stride of a dimension of size 1 is ignored, as
   nothing is ever stepped over: F32 [3, 4, 1, 1] needs nb[0] = 4 and nb[1] = 12, while nb[2] and
   nb[3] may be anything. */
bool ggml_is_contiguous(const struct ggml_tensor * t) {
    size_t expect = ggml_type_size(t->type);
    if (t->nb[0] != expect) return false;
    expect = (size_t)(t->ne[0] / ggml_blck_size(t->type)) * expect;
    for (int i = 1; i < GGML_MAX_DIMS; i++) {
        if (t->ne[i] != 1 && t->nb[i] != expect) return false;
        expect *= (size_t)t->ne[i];
    }
    return true;
}

/* A name too long for the field is cut and stays terminated; a null name clears it. */
struct ggml_tensor * ggml_set_name(struct ggml_tensor * t, const char * name) {
    if (!t) return NULL;
    snprintf(t->name, sizeof t->name, "%s", name ? name : "");
    return t;
}

const char * ggml_get_name(const struct ggml_tensor * t) { return t ? t->name : NULL; }

/* ------------------------------------------------------------------------ */
/* Graphs                                                                   */
/* ------------------------------------------------------------------------ */

struct ggml_cgraph {
    /* Capacity of each array separately, so a graph can hold this many nodes and as many leafs. */
    int size;
    int n_nodes;
    int n_leafs;
    /* Stays set once something did not fit, and keeps the message from being repeated for every
       further call. */
    bool overflow;
    struct ggml_tensor ** nodes;
    struct ggml_tensor ** leafs;
};

/* One arena block holds the struct, then the node array, then the leaf array, so the graph lives
   exactly as long as its context. Only the struct is cleared; array entries beyond the counts are
   undefined. */
struct ggml_cgraph * ggml_new_graph(struct ggml_context * ctx) {
    if (!ctx) {
        ggml_log_error("ggml_new_graph: no context");
        return NULL;
    }
    size_t bytes = sizeof(struct ggml_cgraph) + 2 * GGML_DEFAULT_GRAPH_SIZE * sizeof(struct ggml_tensor *);
    char * mem = arena_alloc(ctx, bytes, "ggml_new_graph");
    if (!mem) return NULL;
    struct ggml_cgraph * g = (struct ggml_cgraph *)(void *)mem;
    memset(g, 0, sizeof *g);
    g->size = GGML_DEFAULT_GRAPH_SIZE;
    g->nodes = (struct ggml_tensor **)(void *)(mem + sizeof *g);
    g->leafs = g->nodes + GGML_DEFAULT_GRAPH_SIZE;
    return g;
}

/* Compares pointers, not contents. The scan is linear and runs for every visited source, so
   building time grows with the square of the graph's size. */
static bool graph_has(const struct ggml_cgraph * g, const struct ggml_tensor * t) {
    for (int i = 0; i < g->n_nodes; i++)
        if (g->nodes[i] == t) return true;
    for (int i = 0; i < g->n_leafs; i++)
        if (g->leafs[i] == t) return true;
    return false;
}

/* Depth-first, appending a tensor after its sources; this gives the order in which the nodes can
   be computed. If b is computed from a, and a from the leaf x, then x goes to the leafs and the
   nodes become a, b. A tensor reached by two paths is stored once. */
static void visit(struct ggml_cgraph * g, struct ggml_tensor * t, int depth) {
    if (!t || graph_has(g, t)) return;
    /* Bounds the recursion so that a very long chain of operations cannot exhaust the stack. */
    if (depth > 10000) {
        g->overflow = true;
        return;
    }
    for (int i = 0; i < GGML_MAX_SRC; i++) visit(g, t->src[i], depth + 1);
    /* Tensors without an operation are inputs: they are kept apart, and the graph loop, which
       walks only the nodes, never sees them. */
    if (t->op == GGML_OP_NONE) {
        if (g->n_leafs >= g->size) {
            g->overflow = true;
            return;
        }
        g->leafs[g->n_leafs++] = t;
    } else {
        if (g->n_nodes >= g->size) {
            g->overflow = true;
            return;
        }
        g->nodes[g->n_nodes++] = t;
    }
}

/* May be called several times on one graph to add further outputs; what is already present is not
   added again. The return type is void, so a full graph shows only in the log and in the flag. */
void ggml_build_forward_expand(struct ggml_cgraph * g, struct ggml_tensor * t) {
    if (!g || !t) {
        ggml_log_error("ggml_build_forward_expand: %s", g ? "no tensor" : "no graph");
        return;
    }
    bool was = g->overflow;
    visit(g, t, 0);
    if (g->overflow && !was) ggml_log_error("ggml_build_forward_expand: graph full (%d nodes)", g->size);
}

int ggml_graph_n_nodes(const struct ggml_cgraph * g) { return g ? g->n_nodes : 0; }

struct ggml_tensor * ggml_graph_node(struct ggml_cgraph * g, int i) {
    if (!g) return NULL;
    /* Negative indices count from the end: with 5 nodes, -1 gives node 4, while -6 becomes -1 and
       yields NULL. */
    if (i < 0) i += g->n_nodes;
    return i >= 0 && i < g->n_nodes ? g->nodes[i] : NULL;
}

static const enum ggml_type k_qjl[] = {GGML_TYPE_QJL1_256};
/* TBQ4 is missing on purpose of the rule, not of the table format: it can be a flash-attention key
   but is refused by the scoring operation. */
static const enum ggml_type k_tbq[] = {GGML_TYPE_TBQ3, GGML_TYPE_TURBO4, GGML_TYPE_TURBO3_TCQ};
static const enum ggml_type k_polar[] = {GGML_TYPE_Q4_POLAR};

/* Fields in order: name, builder for messages, query row length, accepted key types, their count,
   and whether values are required. The count must match the array it stands beside. A query length
   of 0 marks operations that ggml_attn_check does not handle. */
static const struct ggml_op_traits op_traits[GGML_OP_COUNT] = {
    [GGML_OP_NONE] = {"NONE", NULL, 0, NULL, 0, false},
    [GGML_OP_FLASH_ATTN_EXT] = {"FLASH_ATTN_EXT", "ggml_flash_attn_ext", 0, NULL, 0, true},
    [GGML_OP_ATTN_SCORE_QJL] = {"ATTN_SCORE_QJL", "ggml_attn_score_qjl", 256, k_qjl, 1, false},
    [GGML_OP_ATTN_SCORE_TBQ] = {"ATTN_SCORE_TBQ", "ggml_attn_score_tbq", 128, k_tbq, 3, false},
    [GGML_OP_ATTN_SCORE_POLAR] = {"ATTN_SCORE_POLAR", "ggml_attn_score_polar", 128, k_polar, 1, false},
    [GGML_OP_ATTN_SCORE_POLAR_PREHT] = {"ATTN_SCORE_POLAR_PREHT", "ggml_attn_score_polar_preht", 128, k_polar, 1,
                                        false},
    [GGML_OP_FUSED_ATTN_QJL_TBQ] = {"FUSED_ATTN_QJL_TBQ", "ggml_fused_attn_qjl_tbq", 256, k_qjl, 1, true},
};

/* Callers that pass an operation from outside must test for NULL; within the checks here the
   operation has been validated first. */
const struct ggml_op_traits * ggml_get_op_traits(enum ggml_op op) {
    if ((int)op < 0 || op >= GGML_OP_COUNT) return NULL;
    return &op_traits[op];
}

const char * ggml_op_name(enum ggml_op op) {
    const struct ggml_op_traits * t = ggml_get_op_traits(op);
    return t ? t->name : "UNKNOWN";
}

/* ------------------------------------------------------------------------ */
/* Operations                                                               */
/* ------------------------------------------------------------------------ */

bool ggml_flash_attn_key_type(enum ggml_type t) {
    switch (t) {
        case GGML_TYPE_F32:
        case GGML_TYPE_F16:
        case GGML_TYPE_TBQ3:
        case GGML_TYPE_TURBO4:
        case GGML_TYPE_TBQ4:
        case GGML_TYPE_TURBO3_TCQ:
        case GGML_TYPE_Q4_POLAR:
        case GGML_TYPE_QJL1_256:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q4_0: return true;
        default: return false;
    }
}

bool ggml_flash_attn_value_type(enum ggml_type t) {
    switch (t) {
        case GGML_TYPE_F32:
        case GGML_TYPE_F16:
        case GGML_TYPE_TBQ3:
        case GGML_TYPE_TURBO4:
        case GGML_TYPE_TBQ4:
        case GGML_TYPE_Q4_POLAR:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q4_0: return true;
        default: return false;
    }
}

#define SHAPE4(t) (long long)(t)->ne[0], (long long)(t)->ne[1], (long long)(t)->ne[2], (long long)(t)->ne[3]

/* Head sizes of ggml_flash_attn_ext: float rows any; compressed rows are
 * consecutive 128-value rows of their format; the formats of 32-value
 * blocks also take rows of 64 (two blocks): TBQ4 (four sub-blocks as a
 * key), and TBQ3 and TBQ4 values. TBQ3 keys are block_turbo3, one rotation
 * of 128 values. */
static bool flash_attn_head_ok(enum ggml_type t, int64_t d, bool key) {
    if (!ggml_is_block_type(t)) return true;
    if (d >= 128 && d % 128 == 0) return true;
    if (d != 64) return false;
    return t == GGML_TYPE_TBQ4 || t == GGML_TYPE_Q8_0 || t == GGML_TYPE_Q4_0 || (!key && t == GGML_TYPE_TBQ3);
}

const char * ggml_flash_attn_check(const struct ggml_tensor * q, const struct ggml_tensor * k,
                                   const struct ggml_tensor * v, const struct ggml_tensor * mask, char * buf,
                                   size_t size) {
    if (!q || !k || !v) {
        snprintf(buf, size, "q, k and v are required");
        return buf;
    }
    if (q->type != GGML_TYPE_F32 || !ggml_flash_attn_key_type(k->type) || !ggml_flash_attn_value_type(v->type)) {
        snprintf(buf, size,
                 "unsupported types q %s, k %s, v %s (q f32; k f16, f32, tbq3, turbo4, tbq4, "
                 "turbo3_tcq, q4_polar, qjl1_256, q8_0 or q4_0; v f16, f32, tbq3, turbo4, tbq4, q4_polar, q8_0 "
                 "or q4_0)",
                 ggml_type_name(q->type), ggml_type_name(k->type), ggml_type_name(v->type));
        return buf;
    }
    if (q->ne[0] != k->ne[0] || k->ne[1] != v->ne[1] || k->ne[2] != v->ne[2] || k->ne[3] != v->ne[3] ||
        q->ne[3] != k->ne[3] || k->ne[2] < 1 || q->ne[2] % k->ne[2] != 0) {
        snprintf(buf, size,
                 "mismatched shapes q [%lld, %lld, %lld, %lld], k [%lld, %lld, %lld, %lld], "
                 "v [%lld, %lld, %lld, %lld]",
                 SHAPE4(q), SHAPE4(k), SHAPE4(v));
        return buf;
    }
    if (!flash_attn_head_ok(k->type, k->ne[0], true) || !flash_attn_head_ok(v->type, v->ne[0], false)) {
        snprintf(buf, size,
                 "head sizes k %lld (%s), v %lld (%s): compressed rows take multiples of 128 values, and 64 "
                 "only as keys tbq4, q8_0 or q4_0, values tbq3, tbq4, q8_0 or q4_0 (f16 and f32 take any)",
                 (long long)k->ne[0], ggml_type_name(k->type), (long long)v->ne[0], ggml_type_name(v->type));
        return buf;
    }
    /* Columns beyond n_kv belong to a tail the node gets afterwards
     * (ggml_flash_attn_ext_set_tail); the node's own check counts them. */
    if (mask && (mask->type != GGML_TYPE_F16 || mask->ne[0] < k->ne[1] || mask->ne[1] < q->ne[1] || mask->ne[2] < 1 ||
                 mask->ne[3] < 1 || q->ne[2] % mask->ne[2] != 0 || q->ne[3] % mask->ne[3] != 0)) {
        snprintf(buf, size, "the mask must be f16 [n_kv = %lld, >= n_q = %lld, ...], got %s [%lld, %lld, %lld, %lld]",
                 (long long)k->ne[1], (long long)q->ne[1], ggml_type_name(mask->type), SHAPE4(mask));
        return buf;
    }
    return NULL;
}

/* The tail's rules: F32 rows of k's and v's head sizes, the heads and
 * sequences of k, rows packed and the strides a float's multiples. */
static const char * flash_attn_tail_check(const struct ggml_tensor * k, const struct ggml_tensor * v,
                                          const struct ggml_tensor * kt, const struct ggml_tensor * vt, char * buf,
                                          size_t size) {
    if (!kt && !vt) return NULL;
    if (!kt || !vt || kt->type != GGML_TYPE_F32 || vt->type != GGML_TYPE_F32) {
        snprintf(buf, size, "the tail needs both k_tail and v_tail, f32 (got %s, %s)",
                 kt ? ggml_type_name(kt->type) : "none", vt ? ggml_type_name(vt->type) : "none");
        return buf;
    }
    if (kt->ne[0] != k->ne[0] || vt->ne[0] != v->ne[0] || kt->ne[1] != vt->ne[1] || kt->ne[2] != k->ne[2] ||
        vt->ne[2] != k->ne[2] || kt->ne[3] != k->ne[3] || vt->ne[3] != k->ne[3]) {
        snprintf(buf, size,
                 "the tail must be k_tail [%lld, n_tail, %lld, %lld] and v_tail [%lld, n_tail, %lld, %lld], got "
                 "[%lld, %lld, %lld, %lld] and [%lld, %lld, %lld, %lld]",
                 (long long)k->ne[0], (long long)k->ne[2], (long long)k->ne[3], (long long)v->ne[0],
                 (long long)k->ne[2], (long long)k->ne[3], SHAPE4(kt), SHAPE4(vt));
        return buf;
    }
    for (int i = 0; i < 2; i++) {
        const struct ggml_tensor * t = i ? vt : kt;
        if (t->nb[0] != sizeof(float) || t->nb[1] % 4 || t->nb[2] % 4 || t->nb[3] % 4) {
            snprintf(buf, size, "the tail's rows must be packed floats (%s strides %zu, %zu, %zu, %zu)",
                     i ? "v_tail" : "k_tail", t->nb[0], t->nb[1], t->nb[2], t->nb[3]);
            return buf;
        }
    }
    return NULL;
}

const char * ggml_flash_attn_node_check(const struct ggml_tensor * node, char * buf, size_t size) {
    if (!node || node->op != GGML_OP_FLASH_ATTN_EXT) {
        snprintf(buf, size, "not a flash-attention node");
        return buf;
    }
    const struct ggml_tensor *q = node->src[0], *k = node->src[1], *v = node->src[2], *mask = node->src[3];
    const struct ggml_tensor *kt = node->src[GGML_FA_SRC_K_TAIL], *vt = node->src[GGML_FA_SRC_V_TAIL];
    if (ggml_flash_attn_check(q, k, v, mask, buf, size)) return buf;
    if (flash_attn_tail_check(k, v, kt, vt, buf, size)) return buf;
    const int64_t n_tail = kt ? kt->ne[1] : 0;
    if (mask && mask->ne[0] != k->ne[1] + n_tail) {
        snprintf(buf, size, "the mask has %lld columns for %lld key and %lld tail tokens", (long long)mask->ne[0],
                 (long long)k->ne[1], (long long)n_tail);
        return buf;
    }
    return NULL;
}

struct ggml_tensor * ggml_flash_attn_ext(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
                                         struct ggml_tensor * v, struct ggml_tensor * mask, float scale, float max_bias,
                                         float logit_softcap) {
    const char * w = "ggml_flash_attn_ext";
    char why[320];
    if (ggml_flash_attn_check(q, k, v, mask, why, sizeof why)) {
        ggml_log_error("%s: %s", w, why);
        return NULL;
    }
    /* A non-finite scale or soft-cap has no meaning (an infinite cap would
     * turn every logit into inf * tanh(0)); max_bias may be +inf (every
     * slope 0). */
    if (!isfinite(scale) || !(max_bias >= 0.0f) || !isfinite(logit_softcap) || logit_softcap < 0.0f) {
        /* The negated comparison on max_bias also catches NaN, which a plain test for max_bias < 0
           would let through. */
        ggml_log_error("%s: invalid scale %g, max_bias %g or logit_softcap %g (scale and soft-cap finite, "
                       "soft-cap and max_bias >= 0)",
                       w, (double)scale, (double)max_bias, (double)logit_softcap);
        return NULL;
    }
    /* Heads come before positions in the result: q [64, 10, 8, 1] with value rows of 64 gives [64,
       8, 10, 1]. */
    struct ggml_tensor * r =
        new_tensor_impl(ctx, GGML_TYPE_F32, 4, (const int64_t[4]){v->ne[0], q->ne[2], q->ne[1], q->ne[3]}, w);
    if (!r) return NULL;
    r->op = GGML_OP_FLASH_ATTN_EXT;
    /* Sources are kept as plain pointers, so they must live as long as the node. A null mask stays
       a null source, which is how the backend recognises an unmasked node. */
    r->src[0] = q;
    r->src[1] = k;
    r->src[2] = v;
    r->src[3] = mask;
    ggml_set_op_params_f32(r, GGML_FA_PARAM_SCALE, scale);
    ggml_set_op_params_f32(r, GGML_FA_PARAM_MAX_BIAS, max_bias);
    ggml_set_op_params_f32(r, GGML_FA_PARAM_SOFTCAP, logit_softcap);
    /* These settings have no builder argument; the setters below change them on the finished node. */
    r->op_params[GGML_FA_PARAM_PREC] = GGML_PREC_DEFAULT;
    r->op_params[GGML_FA_PARAM_K_USE_QJL] = 0;
    r->op_params[GGML_FA_PARAM_V_USE_QJL] = 0;
    return r;
}

/* Takes effect because the backend reads the flags when it computes, so it must be called before
   that. Keys and values are switched independently. */
void ggml_flash_attn_ext_set_polar_use_qjl(struct ggml_tensor * a, bool k_use_qjl, bool v_use_qjl) {
    if (!a || a->op != GGML_OP_FLASH_ATTN_EXT) {
        ggml_log_error("ggml_flash_attn_ext_set_polar_use_qjl: not a flash-attention node");
        return;
    }
    a->op_params[GGML_FA_PARAM_K_USE_QJL] = k_use_qjl ? 1 : 0;
    a->op_params[GGML_FA_PARAM_V_USE_QJL] = v_use_qjl ? 1 : 0;
}

void ggml_flash_attn_ext_set_prec(struct ggml_tensor * a, enum ggml_prec prec) {
    if (!a || a->op != GGML_OP_FLASH_ATTN_EXT) {
        ggml_log_error("ggml_flash_attn_ext_set_prec: not a flash-attention node");
        return;
    }
    /* Stored without a test; a precision that the CPU backend does not take makes its support
       check refuse the node. */
    a->op_params[GGML_FA_PARAM_PREC] = (int32_t)prec;
}

void ggml_flash_attn_ext_set_tail(struct ggml_tensor * node, struct ggml_tensor * k_tail,
                                  struct ggml_tensor * v_tail) {
    const char * w = "ggml_flash_attn_ext_set_tail";
    if (!node || node->op != GGML_OP_FLASH_ATTN_EXT) {
        ggml_log_error("%s: not a flash-attention node", w);
        return;
    }
    char why[320];
    if (flash_attn_tail_check(node->src[1], node->src[2], k_tail, v_tail, why, sizeof why)) {
        ggml_log_error("%s: %s", w, why);
        return;
    }
    const struct ggml_tensor * mask = node->src[3];
    const int64_t n_tail = k_tail ? k_tail->ne[1] : 0;
    if (mask && mask->ne[0] != node->src[1]->ne[1] + n_tail) {
        ggml_log_error("%s: the mask has %lld columns for %lld key and %lld tail tokens", w, (long long)mask->ne[0],
                       (long long)node->src[1]->ne[1], (long long)n_tail);
        return;
    }
    node->src[GGML_FA_SRC_K_TAIL] = k_tail;
    node->src[GGML_FA_SRC_V_TAIL] = v_tail;
}

enum ggml_prec ggml_flash_attn_ext_get_prec(const struct ggml_tensor * a) {
    return a ? (enum ggml_prec)a->op_params[GGML_FA_PARAM_PREC] : GGML_PREC_DEFAULT;
}

/* The rules for operations on compressed keys, driven by the traits table, with the same return
   convention as the flash-attention check. The query here is [dq, H, P, S], heads before
   positions, the reverse of what flash attention takes. */
const char * ggml_attn_check(enum ggml_op op, const struct ggml_tensor * q, const struct ggml_tensor * k,
                             const struct ggml_tensor * v, int n_kv_heads, char * buf, size_t size) {
    const struct ggml_op_traits * ot = ggml_get_op_traits(op);
    if (!ot || ot->q_dim == 0) {
        snprintf(buf, size, "not a compressed-cache operation");
        return buf;
    }
    if (!q || !k) {
        snprintf(buf, size, "q and k are required");
        return buf;
    }
    bool type_ok = false;
    for (int i = 0; i < ot->n_k_types; i++) type_ok |= k->type == ot->k_types[i];
    if (q->type != GGML_TYPE_F32 || !type_ok) {
        snprintf(buf, size, "unsupported types q %s, k %s", ggml_type_name(q->type), ggml_type_name(k->type));
        return buf;
    }
    /* The query length depends on the operation, while a key row always counts 128 values: QJL
       keys take queries of 256 floats. Tokens and heads must be present, but the position count P
       may be 0. */
    const int64_t dq = ot->q_dim;
    if (q->ne[0] != dq || k->ne[0] != 128 || q->ne[3] != k->ne[3] || k->ne[1] < 1 || q->ne[1] < 1) {
        snprintf(buf, size,
                 "mismatched shapes q [%lld, %lld, %lld, %lld] (want [%lld, H, P, S]), "
                 "k [%lld, %lld, %lld, %lld] (want [128, T, KV, S])",
                 SHAPE4(q), (long long)dq, SHAPE4(k));
        return buf;
    }
    /* The parameter has to agree with the key's own third dimension, and is tested against 1
       before it divides. 32 query heads over 8 key heads pass; 30 over 8 leave 6 and are refused. */
    if (n_kv_heads < 1 || k->ne[2] != n_kv_heads || q->ne[1] % n_kv_heads != 0) {
        snprintf(buf, size,
                 "%lld query heads over %d key heads (k has %lld): the head count must be a "
                 "multiple of the key heads",
                 (long long)q->ne[1], n_kv_heads, (long long)k->ne[2]);
        return buf;
    }
    /* Limits the query rows to 2^24 in total and the tokens to 2^30. */
    if (q->ne[1] * q->ne[2] * q->ne[3] > ((int64_t)1 << 24) || k->ne[1] > ((int64_t)1 << 30)) {
        snprintf(buf, size, "too many heads or tokens");
        return buf;
    }
    /* Values are checked only for operations that use them. They must be TBQ3 and match the key's
       shape in all dimensions, since one token index addresses both. */
    if (ot->has_v && (!v || v->type != GGML_TYPE_TBQ3 || v->ne[0] != 128 || v->ne[1] != k->ne[1] ||
                      v->ne[2] != k->ne[2] || v->ne[3] != k->ne[3])) {
        snprintf(buf, size, "v must be tbq3 with the shape of k [%lld, %lld, %lld, %lld]", SHAPE4(k));
        return buf;
    }
    return NULL;
}

/* The builders' check: one line naming the builder when the rules fail. */
static bool attn_args_ok(enum ggml_op op, const struct ggml_tensor * q, const struct ggml_tensor * k,
                         const struct ggml_tensor * v, int n_kv_heads) {
    char why[320];
    if (!ggml_attn_check(op, q, k, v, n_kv_heads, why, sizeof why)) return true;
    /* The traits lookup cannot be NULL here, because the builders pass fixed operation codes. */
    ggml_log_error("%s: %s", ggml_get_op_traits(op)->builder, why);
    return false;
}

/* Expects arguments that attn_args_ok has accepted, as it reads q without a test. The result takes
   its outer dimensions from the query, and only ne0 differs between scores and fused attention. */
static struct ggml_tensor * attn_node(struct ggml_context * ctx, const char * w, enum ggml_op op,
                                      struct ggml_tensor * q, struct ggml_tensor * k, struct ggml_tensor * v,
                                      int64_t ne0, int n_kv_heads) {
    struct ggml_tensor * r =
        new_tensor_impl(ctx, GGML_TYPE_F32, 4, (const int64_t[4]){ne0, q->ne[1], q->ne[2], q->ne[3]}, w);
    if (!r) return NULL;
    r->op = op;
    r->src[0] = q;
    r->src[1] = k;
    r->src[2] = v;
    /* Kept in the node so that the backend can repeat the whole check from the node alone. */
    r->op_params[GGML_ATTN_PARAM_KV_HEADS] = n_kv_heads;
    return r;
}

/* Returns [T, H, P, S], one score per cached token for every query row. With 100 tokens, 8 heads
   and 1 position the output is [100, 8, 1, S]. */
struct ggml_tensor * ggml_attn_score_qjl(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
                                         int n_kv_heads) {
    if (!attn_args_ok(GGML_OP_ATTN_SCORE_QJL, q, k, NULL, n_kv_heads)) return NULL;
    return attn_node(ctx, "ggml_attn_score_qjl", GGML_OP_ATTN_SCORE_QJL, q, k, NULL, k->ne[1], n_kv_heads);
}

struct ggml_tensor * ggml_attn_score_tbq(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
                                         int n_kv_heads) {
    if (!attn_args_ok(GGML_OP_ATTN_SCORE_TBQ, q, k, NULL, n_kv_heads)) return NULL;
    return attn_node(ctx, "ggml_attn_score_tbq", GGML_OP_ATTN_SCORE_TBQ, q, k, NULL, k->ne[1], n_kv_heads);
}

static struct ggml_tensor * polar_common(struct ggml_context * ctx, const char * w, enum ggml_op op,
                                         struct ggml_tensor * q, struct ggml_tensor * k, int n_kv_heads, bool use_qjl) {
    if (!attn_args_ok(op, q, k, NULL, n_kv_heads)) return NULL;
    struct ggml_tensor * r = attn_node(ctx, w, op, q, k, NULL, k->ne[1], n_kv_heads);
    /* Set after the common node is made, since only the Polar operations have this flag; it is
       skipped when the node could not be created. */
    if (r) r->op_params[GGML_ATTN_PARAM_USE_QJL] = use_qjl ? 1 : 0;
    return r;
}

struct ggml_tensor * ggml_attn_score_polar(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
                                           int n_kv_heads, bool use_qjl) {
    return polar_common(ctx, "ggml_attn_score_polar", GGML_OP_ATTN_SCORE_POLAR, q, k, n_kv_heads, use_qjl);
}

/* Builds the same node as the plain variant under another operation code. That code is the only
   sign that the query is already transformed, so choosing the wrong builder raises no error and
   changes the scores. */
struct ggml_tensor * ggml_attn_score_polar_preht(struct ggml_context * ctx, struct ggml_tensor * q,
                                                 struct ggml_tensor * k, int n_kv_heads, bool use_qjl) {
    return polar_common(ctx, "ggml_attn_score_polar_preht", GGML_OP_ATTN_SCORE_POLAR_PREHT, q, k, n_kv_heads, use_qjl);
}

struct ggml_tensor * ggml_fused_attn_qjl_tbq(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
                                             struct ggml_tensor * v, int n_kv_heads, float scale) {
    const char * w = "ggml_fused_attn_qjl_tbq";
    if (!attn_args_ok(GGML_OP_FUSED_ATTN_QJL_TBQ, q, k, v, n_kv_heads)) return NULL;
    /* False only for NaN, so infinite scales pass here, unlike in ggml_flash_attn_ext. */
    if (!(scale == scale)) {
        ggml_log_error("%s: scale is NaN", w);
        return NULL;
    }
    /* The first dimension is 128, the length of a value row, because this operation returns
       combined values and not scores per token. */
    struct ggml_tensor * r = attn_node(ctx, w, GGML_OP_FUSED_ATTN_QJL_TBQ, q, k, v, 128, n_kv_heads);
    if (r) ggml_set_op_params_f32(r, GGML_ATTN_PARAM_SCALE, scale);
    return r;
}
