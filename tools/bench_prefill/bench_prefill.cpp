// Causal prefill and decode through ggml_flash_attn_ext on the CPU backend:
// the last P positions of a cache of T tokens (position i sees tokens
// 0 .. T - P + i), 32 query heads over 8 key/value heads, head size 128,
// for F16 keys and values and for Turbo4 keys with TBQ3 values; then one
// decode step (one position, no mask) over the same cache.
//
//   bench_prefill [--tokens T] [--positions P] [--threads N] [--runs R]
//
// Each figure is the median of R computes of the same graph: wall time, and
// the CPU time of the whole process (every thread), which a loaded machine
// disturbs less.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ctime>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "orvik_codec.h"

namespace {

struct Options {
    int64_t tokens = 32768, positions = 512;
    int threads = 15, runs = 5;
};

[[noreturn]] void usage(const char *msg) {
    std::fprintf(stderr, "[bench_prefill] %s\n", msg);
    std::fprintf(stderr, "usage: bench_prefill [--tokens T] [--positions P] [--threads N] [--runs R]\n");
    std::exit(1);
}

float noise(uint32_t &s) {
    s = s * 1664525u + 1013904223u;
    return (float)((s >> 8) & 0xFFFF) / 32768.0f - 1.0f;
}

double cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec * 1e-6;
}

struct Timing {
    double wall_ms, cpu_ms;
};

// Median milliseconds of `runs` computes of the attention of P positions
// (causal when P > 1) over the cache.
Timing time_attn(ggml_backend_t be, enum ggml_type kt, enum ggml_type vt, const Options &o, int64_t P) {
    const int64_t D = 128, H = 32, KV = 8, T = o.tokens;
    ggml_init_params ip = {16u << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ggml_tensor *q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, D, P, H, 1);
    ggml_tensor *k = ggml_new_tensor_4d(ctx, kt, D, T, KV, 1);
    ggml_tensor *v = ggml_new_tensor_4d(ctx, vt, D, T, KV, 1);
    ggml_tensor *m = P > 1 ? ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T, P, 1, 1) : nullptr;
    ggml_tensor *fa = ggml_flash_attn_ext(ctx, q, k, v, m, 0.0883883461f, 0.0f, 0.0f);
    if (!fa) usage("cannot build the node");
    ggml_flash_attn_ext_set_prec(fa, GGML_PREC_F32);
    ggml_cgraph *g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, fa);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be);
    if (!buf) usage("cannot allocate");

    uint32_t seed = 7;
    std::vector<float> x((size_t)(D * P * H));
    for (float &f : x) f = noise(seed);
    ggml_backend_tensor_set(q, x.data(), 0, ggml_nbytes(q));
    // A pool of 4096 distinct rows repeated over the cache (quantising it
    // all would take longer than the timings).
    const int64_t distinct = 4096;
    std::vector<float> rows((size_t)(D * distinct));
    for (ggml_tensor *t : {k, v}) {
        for (float &f : rows) f = noise(seed);
        const size_t rb = ggml_row_size(t->type, D);
        std::vector<uint8_t> pool(rb * (size_t)distinct), all(ggml_nbytes(t));
        ggml_quantize_chunk(t->type, rows.data(), pool.data(), 0, distinct, D, nullptr);
        for (int64_t r = 0; r < T * KV; r++)
            std::memcpy(&all[(size_t)r * rb], &pool[(size_t)(r % distinct) * rb], rb);
        ggml_backend_tensor_set(t, all.data(), 0, all.size());
    }
    if (m) {
        std::vector<uint16_t> mh((size_t)(T * P));
        const uint16_t zero = orvik_fp32_to_fp16(0.0f), ninf = orvik_fp32_to_fp16(-INFINITY);
        for (int64_t i = 0; i < P; i++)
            for (int64_t j = 0; j < T; j++) mh[(size_t)(i * T + j)] = j <= T - P + i ? zero : ninf;
        ggml_backend_tensor_set(m, mh.data(), 0, ggml_nbytes(m));
    }
    std::vector<double> ms, cms;
    for (int r = 0; r < o.runs + 1; r++) {
        const double c0 = cpu_ms();
        const auto t0 = std::chrono::steady_clock::now();
        if (ggml_backend_graph_compute(be, g) != GGML_STATUS_SUCCESS) usage("compute failed");
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = cpu_ms();
        if (r > 0) {  // run 0 warms up
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            cms.push_back(c1 - c0);
        }
    }
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    std::sort(ms.begin(), ms.end());
    std::sort(cms.begin(), cms.end());
    return {ms[ms.size() / 2], cms[cms.size() / 2]};
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (i + 1 >= argc) usage(("missing value after " + a).c_str());
        const long long n = std::atoll(argv[++i]);
        if (n < 1) usage(("bad value for " + a).c_str());
        if (a == "--tokens") o.tokens = n;
        else if (a == "--positions") o.positions = n;
        else if (a == "--threads") o.threads = (int)n;
        else if (a == "--runs") o.runs = (int)n;
        else usage(("unknown option " + a).c_str());
    }
    if (o.positions > o.tokens) usage("more positions than tokens");
    ggml_backend_t be = ggml_backend_cpu_init();
    if (!be) usage("no CPU backend");
    ggml_backend_cpu_set_n_threads(be, o.threads);
    std::printf("%lld tokens, 32 query heads over 8, head 128, %d threads, median of %d\n", (long long)o.tokens,
                o.threads, o.runs);
    struct Pair {
        const char *name;
        enum ggml_type k, v;
    };
    for (const Pair &p : {Pair{"f16:f16", GGML_TYPE_F16, GGML_TYPE_F16}, Pair{"turbo4:tbq3", GGML_TYPE_TURBO4,
                                                                           GGML_TYPE_TBQ3}}) {
        const Timing pre = time_attn(be, p.k, p.v, o, o.positions);
        const Timing dec = time_attn(be, p.k, p.v, o, 1);
        std::printf("%-12s causal prefill of %lld positions %9.2f ms (cpu %9.1f ms)   decode step %8.3f ms (cpu "
                    "%8.2f ms)\n",
                    p.name, (long long)o.positions, pre.wall_ms, pre.cpu_ms, dec.wall_ms, dec.cpu_ms);
    }
    ggml_backend_free(be);
    return 0;
}
