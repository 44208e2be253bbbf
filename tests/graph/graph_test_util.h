// Helpers shared by the graph tests: deterministic inputs and a one-node
// graph runner on the CPU backend (no_alloc context, backend buffer,
// tensor_set/get), so the tests go through the same calls as the probes.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "cpu_simd.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "simd_levels.h"

namespace graphtest {

// Smooth, varied float rows: a mix of sines with a per-row phase, plus a
// small LCG term so no two rows are alike.
inline std::vector<float> pattern_uncached(size_t n, uint32_t seed, float amp);

// The same inputs recur across cases (and sinf is slow under an emulator),
// so patterns are kept for the process.
inline std::vector<float> pattern(size_t n, uint32_t seed, float amp = 1.0f) {
    static std::mutex mu;
    static std::map<std::tuple<size_t, uint32_t, float>, std::vector<float>> memo;
    const std::tuple<size_t, uint32_t, float> key{n, seed, amp};
    std::lock_guard<std::mutex> lock(mu);
    auto it = memo.find(key);
    if (it != memo.end()) return it->second;
    if (memo.size() >= 256) memo.clear();
    return memo.emplace(key, pattern_uncached(n, seed, amp)).first->second;
}

inline std::vector<float> pattern_uncached(size_t n, uint32_t seed, float amp) {
    std::vector<float> v(n);
    uint32_t s = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; i++) {
        s = s * 1664525u + 1013904223u;
        float noise = (float)((s >> 8) & 0xFFFF) / 65536.0f - 0.5f;
        v[i] = amp * (0.6f * std::sin(0.37f * (float)i + 0.11f * (float)seed) +
                      0.3f * std::cos(0.05f * (float)(i * i % 977) + (float)seed) + 0.4f * noise);
    }
    return v;
}

struct Input {
    enum ggml_type type;
    int64_t ne[4];
    std::vector<uint8_t> bytes;
};

using Builder = std::function<ggml_tensor *(ggml_context *, std::vector<ggml_tensor *> &)>;

// Builds the inputs in a no_alloc context, lets `build` make the node,
// allocates everything on a CPU backend with n_threads, uploads, computes
// and downloads the node's floats. Returns false (with *status) on failure.
inline bool run_graph(const std::vector<Input> &inputs, const Builder &build, int n_threads, std::vector<float> &out,
                      enum ggml_status *status = nullptr, bool *supported = nullptr) {
    ggml_init_params ip = {64u << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    if (!ctx) return false;
    std::vector<ggml_tensor *> ts;
    for (const Input &in : inputs) {
        ggml_tensor *t = ggml_new_tensor_4d(ctx, in.type, in.ne[0], in.ne[1], in.ne[2], in.ne[3]);
        if (!t) {
            ggml_free(ctx);
            return false;
        }
        ts.push_back(t);
    }
    ggml_tensor *node = build(ctx, ts);
    if (!node) {
        ggml_free(ctx);
        return false;
    }
    ggml_cgraph *gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, node);
    ggml_backend_t be = ggml_backend_cpu_init();
    if (!be) {
        ggml_free(ctx);
        return false;
    }
    ggml_backend_cpu_set_n_threads(be, n_threads);
    if (supported) *supported = ggml_backend_supports_op(be, node);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be);
    bool ok = buf != nullptr;
    for (size_t i = 0; ok && i < inputs.size(); i++) {
        if (inputs[i].bytes.size() != ggml_nbytes(ts[i])) ok = false;
        else ggml_backend_tensor_set(ts[i], inputs[i].bytes.data(), 0, inputs[i].bytes.size());
    }
    enum ggml_status st = GGML_STATUS_FAILED;
    if (ok) st = ggml_backend_graph_compute(be, gf);
    if (status) *status = st;
    if (ok && st == GGML_STATUS_SUCCESS) {
        out.assign((size_t)ggml_nelements(node), 0.0f);
        ggml_backend_tensor_get(node, out.data(), 0, out.size() * sizeof(float));
    } else {
        ok = false;
    }
    ggml_backend_buffer_free(buf);
    ggml_backend_free(be);
    ggml_free(ctx);
    return ok;
}

template <typename T>
inline std::vector<uint8_t> as_bytes(const std::vector<T> &v) {
    std::vector<uint8_t> b(v.size() * sizeof(T));
    if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
    return b;
}

inline bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 4) == 0);
}

// The SIMD levels the CPU backend runs its own kernels of here (the machine
// and the environment allowing), widest first; portable always. The levels
// left out are reported as skips, with the reason, by CpuLevel.RunsHere
// (test_graph_simd.cpp), once for every test that compares levels.
inline std::vector<int> cpu_levels() {
    std::vector<int> out;
    const std::vector<int> all = orvik_test::arch_levels();
    for (auto l = all.rbegin(); l != all.rend(); ++l)
        if (ggml_cpu_orvik_limit_simd(*l) == *l) out.push_back(*l);
    ggml_cpu_orvik_limit_simd(-1);
    return out;
}

}  // namespace graphtest
