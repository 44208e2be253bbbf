// ggml-vulkan.cpp - the Vulkan backend of the tensor layer: backend and
// buffer tables over orvik::vk::Device, and the compressed-cache attention
// operations mapped onto the embedded kernels.
#include "ggml-vulkan.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "backend_impl.h"
#include "ggml_impl.h"
#include "orvik_codec.h"
#include "vk_device.h"

namespace {

using orvik::vk::Binding;
using orvik::vk::Device;
using orvik::vk::DeviceBuffer;

constexpr const char * kTag = "[ggml-vulkan]";

// Tensor addresses handed to the core are this base plus the offset into the
// device buffer; the base is never dereferenced.
constexpr uintptr_t kFakeBase = 0x10000;

// The device is shared by the backend and every buffer it allocated, so a
// buffer freed after its backend still releases its memory on a live device;
// the device goes with the last of them.
struct VkBackendContext {
    std::shared_ptr<Device> device;
    std::string name;
    DeviceBuffer codebook;  // the 512-float TCQ codebook, uploaded on first use
};

struct VkBufferContext {
    std::shared_ptr<Device> device;
    DeviceBuffer mem;
};

VkBackendContext * backend_ctx(ggml_backend_t backend) { return static_cast<VkBackendContext *>(backend->context); }

// ---------------------------------------------------------------------------
// Buffers
// ---------------------------------------------------------------------------

void buffer_free(ggml_backend_buffer_t buffer) {
    auto * bc = static_cast<VkBufferContext *>(buffer->context);
    if (bc != nullptr) {
        bc->device->free_buffer(bc->mem);
        delete bc;
    }
    buffer->context = nullptr;
}

size_t tensor_offset(ggml_backend_buffer_t buffer, const ggml_tensor * t) {
    return static_cast<size_t>(reinterpret_cast<uintptr_t>(t->data) - reinterpret_cast<uintptr_t>(buffer->base));
}

void buffer_set_tensor(ggml_backend_buffer_t buffer, ggml_tensor * t, const void * data, size_t offset, size_t size) {
    auto * bc = static_cast<VkBufferContext *>(buffer->context);
    if (!bc->device->write(bc->mem, tensor_offset(buffer, t) + offset, data, size)) {
        ggml_log_tagged(GGML_LOG_LEVEL_ERROR, kTag, "writing %zu bytes of tensor '%s' failed", size, t->name);
    }
}

void buffer_get_tensor(ggml_backend_buffer_t buffer, const ggml_tensor * t, void * data, size_t offset, size_t size) {
    auto * bc = static_cast<VkBufferContext *>(buffer->context);
    if (!bc->device->read(bc->mem, tensor_offset(buffer, t) + offset, data, size)) {
        ggml_log_tagged(GGML_LOG_LEVEL_ERROR, kTag, "reading %zu bytes of tensor '%s' failed", size, t->name);
    }
}

ggml_backend_buffer_t backend_buffer_alloc(ggml_backend_t backend, size_t size) {
    VkBackendContext * ctx = backend_ctx(backend);
    // Room for the last tensor's binding range rounded up to whole words.
    const VkDeviceSize bytes = static_cast<VkDeviceSize>(size) + 16;
    auto * bc = new (std::nothrow) VkBufferContext{ctx->device, DeviceBuffer{}};
    if (bc == nullptr) return nullptr;
    if (!ctx->device->alloc_buffer(bytes, bc->mem)) {
        delete bc;
        return nullptr;
    }
    auto * buf = static_cast<ggml_backend_buffer *>(std::calloc(1, sizeof(ggml_backend_buffer)));
    if (buf == nullptr) {
        ctx->device->free_buffer(bc->mem);
        delete bc;
        return nullptr;
    }
    buf->iface.free_buffer = buffer_free;
    buf->iface.set_tensor = buffer_set_tensor;
    buf->iface.get_tensor = buffer_get_tensor;
    buf->backend = backend;
    buf->base = reinterpret_cast<void *>(kFakeBase);
    buf->size = size;
    buf->host = false;
    buf->context = bc;
    return buf;
}

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

bool fits_u32(int64_t v) { return v >= 1 && v <= INT32_MAX; }

// One dispatch worked out from a node: kernel, bound tensors, push words.
struct Plan {
    const char * kernel = nullptr;
    std::vector<const ggml_tensor *> tensors;  // bindings in order
    bool codebook = false;                     // binding after the tensors: the TCQ codebook
    uint32_t push[7] = {0, 0, 0, 0, 0, 0, 0};
    uint32_t push_words = 0;
    uint32_t groups[3] = {1, 1, 1};
};

uint32_t f32_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// The score kernel of each key type ggml_attn_score_tbq takes, and the
// blocks of 32 values a key row holds in it (its push-constant word).
struct TbqKernel {
    ggml_type type;
    const char * name;
    uint32_t blocks_per_row;
    bool codebook;  // binds the TCQ codebook after the tensors
};
constexpr TbqKernel kTbqKernels[] = {
    {GGML_TYPE_TBQ3, "turbo3", sizeof(block_turbo3) / sizeof(block_turbo3_sub), false},
    {GGML_TYPE_TURBO4, "turbo4", sizeof(block_turbo4) / sizeof(block_turbo4_sub), false},
    {GGML_TYPE_TURBO3_TCQ, "turbo3_tcq", 1, true},
};

const TbqKernel * tbq_kernel(ggml_type type) {
    for (const TbqKernel & k : kTbqKernels)
        if (k.type == type) return &k;
    return nullptr;
}

// The kernel call for a node, or false when this backend has no kernel for
// the node's op, types or shape. Queries are one position of one sequence
// (ne2 = ne3 = 1); heads and tokens go through the push constants.
bool plan_node(const ggml_tensor * node, Plan & p) {
    const ggml_tensor * q = node->src[0];
    const ggml_tensor * k = node->src[1];
    // The operation's own rules (types, shapes, head counts) first, as the
    // builders and the CPU backend apply them; then what this backend adds.
    char why[320];
    if (ggml_attn_check(node->op, q, k, node->src[2], node->op_params[GGML_ATTN_PARAM_KV_HEADS], why, sizeof why))
        return false;
    if (node->type != GGML_TYPE_F32) return false;
    if (q->ne[2] != 1 || q->ne[3] != 1 || k->ne[3] != 1) return false;
    if (!ggml_is_contiguous(q) || !ggml_is_contiguous(k) || !ggml_is_contiguous(node)) return false;
    const int64_t H = q->ne[1];
    const int64_t T = k->ne[1];
    const int64_t KV = k->ne[2];
    if (!fits_u32(H) || !fits_u32(T) || !fits_u32(KV)) return false;
    // The x and y workgroup counts below stay within the limit every device
    // offers (65535).
    const uint32_t h = static_cast<uint32_t>(H), t = static_cast<uint32_t>(T), kv = static_cast<uint32_t>(KV);

    switch (node->op) {
        case GGML_OP_ATTN_SCORE_TBQ: {
            if (T > 65535 || H > 65535) return false;
            const TbqKernel * kern = tbq_kernel(k->type);
            if (kern == nullptr) return false;
            p.kernel = kern->name;
            p.codebook = kern->codebook;
            p.tensors = {q, k, node};
            const uint32_t words[] = {128, t, kern->blocks_per_row, h, kv};
            std::memcpy(p.push, words, sizeof words);
            p.push_words = 5;
            p.groups[0] = t;
            p.groups[1] = h;
            return true;
        }
        case GGML_OP_ATTN_SCORE_QJL: {
            if (T > 65535 || H > 65535) return false;
            p.kernel = "qjl";
            p.tensors = {q, k, node};
            const uint32_t words[] = {h, kv, t, 256};
            std::memcpy(p.push, words, sizeof words);
            p.push_words = 4;
            p.groups[0] = h;
            p.groups[1] = t;
            return true;
        }
        case GGML_OP_ATTN_SCORE_POLAR:
        case GGML_OP_ATTN_SCORE_POLAR_PREHT: {
            if (T > 65535 || H > 65535) return false;
            p.kernel = node->op == GGML_OP_ATTN_SCORE_POLAR ? "polar" : "polar_preht";
            p.tensors = {k, q, node};  // rows first in this family
            const uint32_t use_qjl = node->op_params[GGML_ATTN_PARAM_USE_QJL] != 0 ? 1u : 0u;
            const uint32_t words[] = {t, 128, use_qjl, h, kv, 0};
            std::memcpy(p.push, words, sizeof words);
            p.push_words = 6;
            p.groups[0] = t;
            p.groups[1] = h;
            return true;
        }
        case GGML_OP_FUSED_ATTN_QJL_TBQ: {
            const ggml_tensor * v = node->src[2];
            if (H > 65535 || !ggml_is_contiguous(v)) return false;
            p.kernel = "fused_attn_qjl_tbq";
            p.tensors = {q, k, v, node};
            const uint32_t words[] = {h, kv, t, 0, f32_bits(ggml_get_op_params_f32(node, GGML_ATTN_PARAM_SCALE)), 0};
            std::memcpy(p.push, words, sizeof words);
            p.push_words = 6;
            p.groups[0] = h;
            return true;
        }
        default: return false;
    }
}

bool backend_supports_op(ggml_backend_t, const ggml_tensor * op) {
    Plan p;
    return op != nullptr && plan_node(op, p);
}

bool ensure_codebook(VkBackendContext * ctx) {
    if (ctx->codebook.buffer != VK_NULL_HANDLE) return true;
    if (!ctx->device->alloc_buffer(sizeof ORVIK_TURBO3_TCQ_CODEBOOK, ctx->codebook)) return false;
    if (!ctx->device->write(ctx->codebook, 0, ORVIK_TURBO3_TCQ_CODEBOOK, sizeof ORVIK_TURBO3_TCQ_CODEBOOK)) {
        ctx->device->free_buffer(ctx->codebook);
        return false;
    }
    return true;
}

// The binding of a tensor whose data lies in a buffer of this backend.
bool tensor_binding(ggml_backend_t backend, const ggml_tensor * t, Binding & b) {
    ggml_backend_buffer_t buf = t->buffer;
    if (buf == nullptr || buf->backend != backend || buf->iface.free_buffer != buffer_free || t->data == nullptr) {
        ggml_log_tagged(GGML_LOG_LEVEL_ERROR, kTag, "tensor '%s' is not in a buffer of this Vulkan backend", t->name);
        return false;
    }
    auto * bc = static_cast<VkBufferContext *>(buf->context);
    const VkDeviceSize offset = tensor_offset(buf, t);
    const VkDeviceSize bytes = (ggml_nbytes(t) + 3) / 4 * 4;  // whole 32-bit words
    if (offset + bytes > bc->mem.size) {
        ggml_log_tagged(GGML_LOG_LEVEL_ERROR, kTag, "tensor '%s' lies outside its buffer", t->name);
        return false;
    }
    b = Binding{&bc->mem, offset, bytes};
    return true;
}

ggml_status backend_graph_compute(ggml_backend_t backend, ggml_cgraph * graph) {
    VkBackendContext * ctx = backend_ctx(backend);
    const int n = ggml_graph_n_nodes(graph);
    for (int i = 0; i < n; ++i) {
        ggml_tensor * node = ggml_graph_node(graph, i);
        if (node == nullptr || node->op == GGML_OP_NONE) continue;
        Plan p;
        if (!plan_node(node, p)) {
            ggml_log_tagged(GGML_LOG_LEVEL_ERROR, kTag, "unsupported node %s (op %s)", node->name,
                            ggml_op_name(node->op));
            return GGML_STATUS_FAILED;
        }
        std::vector<Binding> bindings;
        for (const ggml_tensor * t : p.tensors) {
            Binding b{};
            if (!tensor_binding(backend, t, b)) return GGML_STATUS_FAILED;
            bindings.push_back(b);
        }
        if (p.codebook) {
            if (!ensure_codebook(ctx)) return GGML_STATUS_ALLOC_FAILED;
            bindings.push_back(Binding{&ctx->codebook, 0, ctx->codebook.size});
        }
        if (!ctx->device->dispatch(p.kernel, bindings, p.push, p.push_words * 4, p.groups[0], p.groups[1],
                                   p.groups[2])) {
            return GGML_STATUS_FAILED;
        }
    }
    return GGML_STATUS_SUCCESS;
}

const char * backend_get_name(ggml_backend_t backend) { return backend_ctx(backend)->name.c_str(); }

void backend_free(ggml_backend_t backend) {
    VkBackendContext * ctx = backend_ctx(backend);
    if (ctx == nullptr) return;
    if (ctx->codebook.buffer != VK_NULL_HANDLE) ctx->device->free_buffer(ctx->codebook);
    const int messages = ctx->device->validation_messages();
    if (messages > 0) ggml_log_tagged(GGML_LOG_LEVEL_ERROR, kTag, "%d validation message(s)", messages);
    delete ctx;
    backend->context = nullptr;
}

}  // namespace

extern "C" {

int ggml_backend_vk_get_device_count(void) { return orvik::vk::device_count(); }

void ggml_backend_vk_get_device_description(int device, char * description, size_t description_size) {
    if (description == nullptr || description_size == 0) return;
    std::string name;
    orvik::vk::device_name(device, name);
    std::snprintf(description, description_size, "%s", name.c_str());
}

ggml_backend_t ggml_backend_vk_init(size_t dev_num) {
    std::unique_ptr<Device> device = Device::create(dev_num);
    if (!device) return nullptr;
    auto * ctx = new (std::nothrow) VkBackendContext{};
    auto * backend = static_cast<ggml_backend *>(std::calloc(1, sizeof(ggml_backend)));
    bool ok = ctx != nullptr && backend != nullptr;
    if (ok) {
        try {
            ctx->name = "Vulkan" + std::to_string(dev_num);
            ctx->device = std::move(device);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    if (!ok) {
        ggml_log_tagged(GGML_LOG_LEVEL_ERROR, kTag, "out of memory");
        delete ctx;
        std::free(backend);
        return nullptr;
    }
    backend->iface.get_name = backend_get_name;
    backend->iface.free = backend_free;
    backend->iface.supports_op = backend_supports_op;
    backend->iface.buffer_alloc = backend_buffer_alloc;
    backend->iface.graph_compute = backend_graph_compute;
    backend->context = ctx;
    return backend;
}

bool ggml_backend_is_vk(ggml_backend_t backend) {
    return backend != nullptr && backend->iface.get_name == backend_get_name;
}

int ggml_backend_vk_validation_messages(ggml_backend_t backend) {
    if (!ggml_backend_is_vk(backend) || backend->context == nullptr) return 0;
    return backend_ctx(backend)->device->validation_messages();
}

}  // extern "C"
