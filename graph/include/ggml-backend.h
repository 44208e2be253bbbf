/*
 * ggml-backend.h - running graphs on a compute backend.
 *
 * A backend (CPU here; Vulkan and Metal backends plug in through the same
 * calls) computes graphs whose tensors it can reach. Tensors of a no_alloc
 * context get their data from ggml_backend_alloc_ctx_tensors; tensors whose
 * data lives in the context arena (no_alloc false) are host memory, which
 * the CPU backend computes in place.
 */
#ifndef GGML_BACKEND_H
#define GGML_BACKEND_H

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ggml_backend * ggml_backend_t;
typedef struct ggml_backend_buffer * ggml_backend_buffer_t;

enum ggml_status {
    GGML_STATUS_ALLOC_FAILED = -2,
    GGML_STATUS_FAILED = -1,
    GGML_STATUS_SUCCESS = 0,
    GGML_STATUS_ABORTED = 1,
};

GGML_API const char * ggml_status_to_string(enum ggml_status status);

GGML_API const char * ggml_backend_name(ggml_backend_t backend);
GGML_API void ggml_backend_free(ggml_backend_t backend);

/* Whether the backend computes this node (its op, types and shapes). */
GGML_API bool ggml_backend_supports_op(ggml_backend_t backend, const struct ggml_tensor * op);

/* Allocates one backend buffer holding every tensor of ctx that has no data
 * yet and points those tensors at it. NULL with one stderr line when nothing
 * needs data or the allocation fails. Free the buffer before the backend. */
GGML_API ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors(struct ggml_context * ctx, ggml_backend_t backend);
GGML_API void ggml_backend_buffer_free(ggml_backend_buffer_t buffer);
GGML_API size_t ggml_backend_buffer_get_size(ggml_backend_buffer_t buffer);

/* Copy bytes [offset, offset + size) of the tensor's data in or out. A
 * request outside ggml_nbytes(tensor), or on a tensor without data, writes
 * one stderr line and does nothing. */
GGML_API void ggml_backend_tensor_set(struct ggml_tensor * tensor, const void * data, size_t offset, size_t size);
GGML_API void ggml_backend_tensor_get(const struct ggml_tensor * tensor, void * data, size_t offset, size_t size);

/* Computes every node of the graph in order. GGML_STATUS_FAILED (with one
 * stderr line) for a node the backend does not support or whose data it
 * cannot reach; GGML_STATUS_ALLOC_FAILED when its scratch memory runs out. */
GGML_API enum ggml_status ggml_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph * cgraph);

#ifdef __cplusplus
}
#endif

#endif /* GGML_BACKEND_H */
