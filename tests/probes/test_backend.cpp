// test_backend.cpp - the misbehaving CPU backend of the probe tests, plugged
// in through the backend interface of the tensor layer.
#include "test_backend.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "backend_impl.h"
#include "ggml-cpu.h"
#include "ggml_impl.h"

namespace orvik::probes::testing {

namespace {

// Owns the inner backend, which wrapped_free releases, and keeps its own copy of the faults, so
// the caller's Faults need not outlive make_test_backend.
struct Wrapped {
    ggml_backend_t inner;
    Faults faults;
};

Wrapped *ctx_of(ggml_backend_t b) { return static_cast<Wrapped *>(b->context); }

const char *wrapped_name(ggml_backend_t) { return "test-cpu"; }

void wrapped_free(ggml_backend_t b) {
    Wrapped *w = ctx_of(b);
    ggml_backend_free(w->inner);
    delete w;
}

// Turns down the chosen op and passes the rest to the inner backend. With refuse_k_type at -1 the
// op is refused whatever its key type; otherwise src[1] must exist and have that type. The default
// refuse_op of -1 matches no op.
bool wrapped_supports(ggml_backend_t b, const ggml_tensor *op) {
    const Faults &f = ctx_of(b)->faults;
    if (op->op == f.refuse_op) {
        const ggml_tensor *k = op->src[1];
        if (f.refuse_k_type < 0 || (k != nullptr && static_cast<int>(k->type) == f.refuse_k_type)) return false;
    }
    return ggml_backend_supports_op(ctx_of(b)->inner, op);
}

ggml_backend_buffer_t wrapped_alloc(ggml_backend_t b, size_t size) {
    ggml_backend_t inner = ctx_of(b)->inner;
    // The inner backend is passed, not b, whose context is a Wrapped that the CPU code could not
    // read as its own.
    return inner->iface.buffer_alloc(inner, size);
}

ggml_status wrapped_compute(ggml_backend_t b, ggml_cgraph *g) {
    Wrapped *w = ctx_of(b);
    const Faults &f = w->faults;
    const int n = ggml_graph_n_nodes(g);
    // Rewrite the Polar nodes as asked, compute, and put them back.
    std::vector<ggml_tensor *> rewritten;
    for (int i = 0; i < n; ++i) {
        ggml_tensor *node = ggml_graph_node(g, i);
        const bool polar = node->op == GGML_OP_ATTN_SCORE_POLAR || node->op == GGML_OP_ATTN_SCORE_POLAR_PREHT;
        // XOR with 1 is its own inverse, so the same step after the compute restores the
        // parameter. It touches both Polar ops, so a PreHT node can carry this fault and the op
        // change together.
        if (f.flip_use_qjl && polar) node->op_params[GGML_ATTN_PARAM_USE_QJL] ^= 1;
        if (f.preht_as_plain && node->op == GGML_OP_ATTN_SCORE_POLAR_PREHT) {
            node->op = GGML_OP_ATTN_SCORE_POLAR;
            rewritten.push_back(node);
        }
    }
    const ggml_status st = ggml_backend_graph_compute(w->inner, g);
    // Both undo steps come before the status check, so the caller's graph is restored even when
    // the compute fails.
    for (ggml_tensor *node : rewritten) node->op = GGML_OP_ATTN_SCORE_POLAR_PREHT;
    for (int i = 0; i < n && f.flip_use_qjl; ++i) {
        ggml_tensor *node = ggml_graph_node(g, i);
        if (node->op == GGML_OP_ATTN_SCORE_POLAR || node->op == GGML_OP_ATTN_SCORE_POLAR_PREHT) {
            node->op_params[GGML_ATTN_PARAM_USE_QJL] ^= 1;
        }
    }
    if (st != GGML_STATUS_SUCCESS) return st;
    if (f.corrupt_index >= 0 && n > 0) {
        ggml_tensor *out = ggml_graph_node(g, n - 1);
        float v = 0.0f;
        // The index counts floats, not bytes: 3 gives offset 12. The last node's output must be
        // F32 and long enough to hold it.
        const size_t off = static_cast<size_t>(f.corrupt_index) * sizeof(float);
        ggml_backend_tensor_get(out, &v, off, sizeof v);
        v += f.corrupt_delta;
        ggml_backend_tensor_set(out, &v, off, sizeof v);
    }
    // The outputs are right, but the backend says they are not: a caller
    // that compares them anyway would wrongly pass.
    return f.fail_compute ? GGML_STATUS_FAILED : GGML_STATUS_SUCCESS;
}

}  // namespace

ggml_backend_t make_test_backend(const Faults &faults) {
    ggml_backend_t inner = ggml_backend_cpu_init();
    if (inner == nullptr) return nullptr;
    // Zeroed memory leaves the interface entries that are not set below null.
    auto *b = static_cast<ggml_backend *>(std::calloc(1, sizeof(ggml_backend)));
    if (b == nullptr) {
        // No wrapper owns the inner backend yet, so it must be freed here.
        ggml_backend_free(inner);
        return nullptr;
    }
    b->iface.get_name = wrapped_name;
    b->iface.free = wrapped_free;
    b->iface.supports_op = wrapped_supports;
    b->iface.buffer_alloc = wrapped_alloc;
    b->iface.graph_compute = wrapped_compute;
    b->context = new Wrapped{inner, faults};
    return b;
}

}  // namespace orvik::probes::testing
