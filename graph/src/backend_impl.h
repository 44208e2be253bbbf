/*
 * backend_impl.h - the interface a compute backend implements.
 *
 * The core (ggml-backend.c) owns the public ggml_backend_* calls and
 * forwards them through two tables of function pointers; a backend library
 * (CPU, Vulkan, Metal) fills the tables and never touches the core.
 *
 *   struct ggml_backend         one per ggml_backend_*_init; iface + context.
 *   struct ggml_backend_buffer  one per ggml_backend_alloc_ctx_tensors; the
 *                               backend's memory for a context's tensors.
 *
 * Backend interface (every entry required):
 *   get_name(backend)            static name, e.g. "CPU".
 *   free(backend)                releases the backend and its context. The
 *                                core frees the struct ggml_backend itself
 *                                afterwards (allocate it with malloc).
 *   supports_op(backend, node)   true when graph_compute can compute this
 *                                node (op, types, shapes, parameters).
 *   buffer_alloc(backend, size)  a new buffer of at least `size` bytes with
 *                                `base` set (a host pointer for host memory,
 *                                otherwise any non-NULL address the backend
 *                                can map back to its memory, aligned to
 *                                GGML_MEM_ALIGN) and `iface` filled; NULL
 *                                when the memory cannot be had.
 *   graph_compute(backend, g)    computes the graph's nodes in order;
 *                                refuses (GGML_STATUS_FAILED, one stderr line)
 *                                any node it does not support or whose data
 *                                it cannot reach. Returns only after the work
 *                                has finished.
 *
 * Buffer interface:
 *   free_buffer(buffer)          releases the memory; the core frees the
 *                                struct afterwards (allocate it with malloc).
 *   set_tensor(buffer, t, data, offset, size)
 *   get_tensor(buffer, t, data, offset, size)
 *                                copy bytes of t's data (t->data is inside
 *                                [base, base + size)); the core has checked
 *                                the range against ggml_nbytes(t).
 *
 * A tensor's `buffer` is NULL while its data lives in its context's arena;
 * `host` is true for buffers whose base is ordinary host memory.
 */
#ifndef GGML_BACKEND_IMPL_H
#define GGML_BACKEND_IMPL_H

#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ggml_backend_buffer_i {
    void (*free_buffer)(ggml_backend_buffer_t buffer);
    void (*set_tensor)(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, const void * data, size_t offset,
                       size_t size);
    void (*get_tensor)(ggml_backend_buffer_t buffer, const struct ggml_tensor * tensor, void * data, size_t offset,
                       size_t size);
};

struct ggml_backend_buffer {
    struct ggml_backend_buffer_i iface;
    ggml_backend_t backend; /* the backend that allocated it                */
    void * base;
    size_t size;
    bool host;
    void * context; /* backend-private                              */
};

struct ggml_backend_i {
    const char * (*get_name)(ggml_backend_t backend);
    void (*free)(ggml_backend_t backend);
    bool (*supports_op)(ggml_backend_t backend, const struct ggml_tensor * op);
    ggml_backend_buffer_t (*buffer_alloc)(ggml_backend_t backend, size_t size);
    enum ggml_status (*graph_compute)(ggml_backend_t backend, struct ggml_cgraph * cgraph);
};

struct ggml_backend {
    struct ggml_backend_i iface;
    void * context; /* backend-private                              */
};

/* Host memory of a tensor when the CPU can address it directly (arena data
 * or a host buffer), else NULL. */
GGML_API void * ggml_backend_tensor_host_data(const struct ggml_tensor * tensor);

#ifdef __cplusplus
}
#endif

#endif
