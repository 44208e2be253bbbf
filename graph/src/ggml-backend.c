/* The public backend calls, forwarded through the backend interface. */
#include "backend_impl.h"
#include "ggml_impl.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

const char * ggml_status_to_string(enum ggml_status s) {
    switch (s) {
        case GGML_STATUS_ALLOC_FAILED: return "GGML status: error (failed to allocate memory)";
        case GGML_STATUS_FAILED: return "GGML status: error";
        case GGML_STATUS_SUCCESS: return "GGML status: success";
        case GGML_STATUS_ABORTED: return "GGML status: warning (operation aborted)";
    }
    return "GGML status: unknown";
}

const char * ggml_backend_name(ggml_backend_t backend) { return backend ? backend->iface.get_name(backend) : "NULL"; }

/* Ownership is split: the interface's free releases the context behind the backend, and the struct
   itself is freed here. An implementation must therefore not free the struct. */
void ggml_backend_free(ggml_backend_t backend) {
    if (!backend) return;
    backend->iface.free(backend);
    free(backend);
}

bool ggml_backend_supports_op(ggml_backend_t backend, const struct ggml_tensor * op) {
    if (!backend || !op) return false;
    return backend->iface.supports_op(backend, op);
}

/* Works in two passes over the context. The first adds up the padded sizes, the second hands out
   offsets in the same order and with the same skip test, so the two must stay in step. No tensor
   is touched until the buffer exists, so a failure leaves the context as it was. */
ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors(struct ggml_context * ctx, ggml_backend_t backend) {
    if (!ctx || !backend) {
        ggml_log_error("ggml_backend_alloc_ctx_tensors: %s", ctx ? "no backend" : "no context");
        return NULL;
    }
    size_t total = 0;
    for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        /* Tensors that already have memory are left alone, so the call can be repeated after more
           tensors are created and places only the new ones. */
        if (t->data || t->buffer) continue;
        /* Padding every size keeps every offset aligned: a tensor one byte longer than the
           alignment unit takes two units. */
        size_t n = (ggml_nbytes(t) + GGML_MEM_ALIGN - 1) / GGML_MEM_ALIGN * GGML_MEM_ALIGN;
        /* Each tensor is far below SIZE_MAX, but enough of them add up past
         * it; a wrapped total would place tensors outside the buffer. */
        if (n > SIZE_MAX - total) {
            ggml_log_error("ggml_backend_alloc_ctx_tensors: the tensors of the context need more than %zu bytes",
                           (size_t)SIZE_MAX);
            return NULL;
        }
        total += n;
    }
    /* Reached when the context is empty, when everything is already placed, or when the remaining
       tensors have a zero dimension. */
    if (total == 0) {
        ggml_log_error("ggml_backend_alloc_ctx_tensors: no tensor of the context needs memory");
        return NULL;
    }
    ggml_backend_buffer_t buf = backend->iface.buffer_alloc(backend, total);
    if (!buf) {
        ggml_log_error("ggml_backend_alloc_ctx_tensors: %s cannot allocate %zu bytes", ggml_backend_name(backend),
                       total);
        return NULL;
    }
    buf->backend = backend;
    size_t off = 0;
    for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        if (t->data || t->buffer) continue;
        size_t n = ggml_nbytes(t);
        /* An empty tensor gets a non-null address but advances the offset by nothing, so it shares
           that address with the next tensor or with the end of the buffer. */
        t->data = (char *)buf->base + off;
        t->buffer = buf;
        off += (n + GGML_MEM_ALIGN - 1) / GGML_MEM_ALIGN * GGML_MEM_ALIGN;
    }
    return buf;
}

/* Tensors placed in the buffer are not reset; their data and buffer pointers must not be used
   after this. The interface releases the storage first, then the struct is freed here. */
void ggml_backend_buffer_free(ggml_backend_buffer_t buffer) {
    if (!buffer) return;
    buffer->iface.free_buffer(buffer);
    free(buffer);
}

size_t ggml_backend_buffer_get_size(ggml_backend_buffer_t buffer) { return buffer ? buffer->size : 0; }

/* Shared by set and get; `w` names the caller in the message. A null host pointer is accepted when
   size is 0. */
static bool range_ok(const char * w, const struct ggml_tensor * t, const void * data, size_t offset, size_t size) {
    if (!t || (!data && size)) {
        ggml_log_error("%s: %s", w, t ? "no host pointer" : "no tensor");
        return false;
    }
    if (!t->data) {
        ggml_log_error("%s: tensor '%s' has no data (allocate it first)", w, t->name);
        return false;
    }
    size_t n = ggml_nbytes(t);
    /* Written as a subtraction because offset + size could wrap. With n = 100, offset = 96 and
       size = 8, the 4 bytes left are fewer than 8 and the call is refused. */
    if (offset > n || size > n - offset) {
        ggml_log_error("%s: bytes [%zu, %zu + %zu) lie outside tensor '%s' of %zu bytes", w, offset, offset, size,
                       t->name, n);
        return false;
    }
    return true;
}

void ggml_backend_tensor_set(struct ggml_tensor * t, const void * data, size_t offset, size_t size) {
    if (!range_ok("ggml_backend_tensor_set", t, data, offset, size) || size == 0) return;
    /* Arena tensors have no buffer and host buffers are directly addressable, so both take the
       plain copy. Only other buffers go through their interface. */
    if (t->buffer && !t->buffer->host) t->buffer->iface.set_tensor(t->buffer, t, data, offset, size);
    else memcpy((char *)t->data + offset, data, size);
}

void ggml_backend_tensor_get(const struct ggml_tensor * t, void * data, size_t offset, size_t size) {
    if (!range_ok("ggml_backend_tensor_get", t, data, offset, size) || size == 0) return;
    if (t->buffer && !t->buffer->host) t->buffer->iface.get_tensor(t->buffer, t, data, offset, size);
    else memcpy(data, (const char *)t->data + offset, size);
}

/* NULL means that the bytes cannot be read through a pointer, either because there are none yet or
   because the buffer is not host memory. The CPU graph loop relies on this to refuse such tensors. */
void * ggml_backend_tensor_host_data(const struct ggml_tensor * t) {
    if (!t || !t->data) return NULL;
    if (t->buffer && !t->buffer->host) return NULL;
    return t->data;
}

enum ggml_status ggml_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    if (!backend || !cgraph) {
        ggml_log_error("ggml_backend_graph_compute: %s", backend ? "no graph" : "no backend");
        return GGML_STATUS_FAILED;
    }
    return backend->iface.graph_compute(backend, cgraph);
}
