// bench_graph: decode-attention speed of the CPU backend at the benchmark
// workload (32 query heads over 8 key/value heads, head size 128, one query
// position) beside what a user would run instead (baselines.h):
//
//   f16_attn, q8_attn, q4_attn   the baselines: F16, int8 and int4 caches
//   flash_attn_ext K/V           ggml_flash_attn_ext over every key x value
//                                format the CPU backend takes
//   qjl_score, f16_scores        ggml_attn_score_qjl and its F16 counterpart
//   fused_qjl_tbq3               ggml_fused_attn_qjl_tbq
//   prefill K/V                  a causal attend of --prefill query positions
//                                (the last ones of the cache) over every
//                                token, F16 and Turbo4 + TBQ3, on 8 threads
//                                and more
//   iscore K                     the codec's integer scorers beside the
//                                backend's float scores of the same keys
//   call256 K/V                  one decode call over 256 tokens: the median
//                                of back-to-back calls (the workers awake)
//                                and of calls after a pause (asleep)
//
// Every flash_attn_ext case runs at both precisions (the prec column:
// GGML_PREC_F32 and GGML_PREC_DEFAULT). After the calls the process idles and
// its CPU use (getrusage) over the idle time is printed: the pool's workers
// must have gone to sleep. PyTorch's CPU scaled_dot_product_attention over
// float32 is timed on the same prefill where Python has torch (else the run
// says it is absent).
//
// Every kernel runs in alternation with the F16 baseline (after a warm-up of
// each), so their ratio is measured under the same load; the read bandwidth
// of the same thread count is measured in the same run and each kernel's
// bytes per second are given as a share of it. Outputs of every thread count
// are compared bit for bit with the first thread count's.
//
// usage: bench_graph [--tokens N[,N...]] [--threads N[,N...]] [--reps N] [--only SUBSTRING[,SUBSTRING...]]
//                    [--prec f32,default] [--prefill N] [--json FILE]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "baselines.h"
#include "bench_pool.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "orvik_codec.h"
#include "orvik_codec_internal.h"
#include "orvik_formats.h"

namespace {

// The baselines handle four query heads for each key/value head and rows of 128 values, so H / KV
// must stay 4 and D must equal bl::kD.
constexpr int H = 32, KV = 8, D = 128;
// 1 / sqrt(128), the usual attention scale for this head size.
constexpr float kScale = 0.0883883461f;
constexpr int kDistinct = 4096;  // distinct rows, tiled over the cache

// A format of the codec's table in one role, with its tensor type.
struct Format {
    const char *name;
    enum ggml_type type;
    bool key;
    const orvik_format *codec;
};

Format format(const char *name, bool key) {
    const orvik_format *f = orvik_format_by_name(name);
    if (!f || !(f->roles & (key ? ORVIK_ROLE_KEY : ORVIK_ROLE_VALUE))) {
        std::fprintf(stderr, "bench_graph: '%s' is not a %s format of the codec\n", name, key ? "key" : "value");
        std::exit(1);
    }
    return {f->name, static_cast<enum ggml_type>(GGML_ORVIK_METAL_TYPE_IDS ? f->type_id_metal : f->type_id), key, f};
}

const Format kKeys[] = {format("f16", true),        format("turbo3", true), format("turbo4", true),
                        format("turbo3_tcq", true), format("polar", true),  format("qjl", true)};
const Format kValues[] = {format("f16", false), format("tbq3", false), format("tbq4", false),
                          format("polar", false)};

// The fixed start makes inputs the same on each run. It must not be zero, because the xorshift
// steps below would then return zero for ever.
uint32_t g_rng = 0x12345678u;
float rnd_normal() {  // a sum of uniforms: near normal, cheap, seeded
    float s = 0;
    for (int i = 0; i < 4; i++) {
        g_rng ^= g_rng << 13;
        g_rng ^= g_rng >> 17;
        g_rng ^= g_rng << 5;
        // The top 24 bits over 2^24 give a value from 0 up to but not including 1, centred by the
        // 0.5.
        s += (float)(g_rng >> 8) / 16777216.0f - 0.5f;
    }
    // Four centred uniforms have variance 4 / 12 and so a deviation of 0.577; times 1.7 that is
    // about 0.98. Values stay within 3.4 either way.
    return s * 1.7f;
}

// The steady clock does not jump when the system time is set, so differences between two calls are
// usable as durations.
double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The best times of two kernels run in alternation after a warm-up each.
void time_pair(int reps, const std::function<void()> &a, const std::function<void()> &b, double &ta, double &tb) {
    a();
    b();
    ta = tb = 1e30;
    for (int r = 0; r < reps; r++) {
        double t0 = now_s();
        a();
        ta = std::min(ta, now_s() - t0);
        t0 = now_s();
        b();
        tb = std::min(tb, now_s() - t0);
    }
}

// Reads "1,2,8" as three numbers. An empty string gives an empty list, and a trailing comma adds
// nothing, since the loop stops at the end of the string.
std::vector<int64_t> parse_list(const char *s) {
    std::vector<int64_t> v;
    for (const char *p = s; *p;) {
        v.push_back(std::strtoll(p, nullptr, 10));
        const char *c = std::strchr(p, ',');
        if (!c) break;
        p = c + 1;
    }
    return v;
}

// ---- results -----------------------------------------------------------------

struct Result {
    std::string kernel, k, v;
    int64_t tokens;
    int threads;
    double seconds, bytes_per_token, f16_seconds, bandwidth;
    bool identical;
    std::string prec = "-";  // the flash_attn_ext node's precision
};

// Lines of the other sections: single calls, prefill, idle CPU, PyTorch.
struct Extra {
    std::string section, k, v, prec;
    int64_t tokens;
    int threads;
    double value;      // ms, or CPU seconds a second for the idle line
    std::string note;  // what the value is
};

const char *prec_name(enum ggml_prec p) { return p == GGML_PREC_F32 ? "f32" : "default"; }

void print_extras(const std::vector<Extra> &xs) {
    if (xs.empty()) return;
    std::printf("%-10s %-10s %-6s %-8s %7s %4s %12s  %s\n", "section", "K", "V", "prec", "tokens", "thr", "value",
                "what");
    for (const Extra &x : xs)
        std::printf("%-10s %-10s %-6s %-8s %7lld %4d %12.4f  %s\n", x.section.c_str(), x.k.c_str(), x.v.c_str(),
                    x.prec.c_str(), (long long)x.tokens, x.threads, x.value, x.note.c_str());
}

void print_table(const std::vector<Result> &rs, const char *isa, int reps) {
    std::printf("[bench_graph] %d query heads over %d key/value heads, head size %d, best of %d runs, baselines %s\n",
                H, KV, D, reps, isa);
    std::printf("%-16s %-10s %-6s %-7s %7s %4s %9s %10s %8s %8s %6s %8s %6s\n", "kernel", "K", "V", "prec", "tokens",
                "thr", "ms", "tokens/s", "B/token", "GB/s", "%bw", "vs f16", "bits");
    for (const Result &r : rs) {
        const double gbs = r.bytes_per_token * KV * (double)r.tokens / r.seconds / 1e9;
        char vs[16] = "-";
        if (r.f16_seconds > 0) std::snprintf(vs, sizeof vs, "%.2fx", r.f16_seconds / r.seconds);
        std::printf("%-16s %-10s %-6s %-7s %7lld %4d %9.3f %10.3e %8.0f %8.2f %5.0f%% %8s %6s\n", r.kernel.c_str(),
                    r.k.c_str(), r.v.c_str(), r.prec.c_str(), (long long)r.tokens, r.threads, r.seconds * 1e3,
                    (double)r.tokens / r.seconds, r.bytes_per_token, gbs, 100.0 * gbs / r.bandwidth, vs,
                    r.identical ? "same" : "DIFF");
    }
}

bool write_report(const char *path, const std::vector<Result> &rs, const std::vector<Extra> &xs, const char *isa,
                  int reps) {
    FILE *f = std::fopen(path, "w");
    if (!f) {
        std::fprintf(stderr, "[bench_graph] cannot write %s\n", path);
        return false;
    }
    std::fprintf(f, "{\n  \"workload\": {\"query_heads\": %d, \"kv_heads\": %d, \"head_dim\": %d},\n", H, KV, D);
    std::fprintf(f, "  \"baselines_isa\": \"%s\", \"reps\": %d,\n  \"results\": [\n", isa, reps);
    for (size_t i = 0; i < rs.size(); i++) {
        const Result &r = rs[i];
        const double gbs = r.bytes_per_token * KV * (double)r.tokens / r.seconds / 1e9;
        std::fprintf(f,
                     "    {\"kernel\": \"%s\", \"k\": \"%s\", \"v\": \"%s\", \"prec\": \"%s\", \"tokens\": %lld, "
                     "\"threads\": %d, "
                     "\"ms\": %.4f, \"bytes_per_token_head\": %.0f, \"gb_per_s\": %.3f, \"read_ceiling_gb_per_s\": "
                     "%.3f, \"vs_f16\": %.4f, \"bit_identical\": %s}%s\n",
                     r.kernel.c_str(), r.k.c_str(), r.v.c_str(), r.prec.c_str(), (long long)r.tokens, r.threads,
                     r.seconds * 1e3,
                     r.bytes_per_token, gbs, r.bandwidth, r.f16_seconds > 0 ? r.f16_seconds / r.seconds : 0.0,
                     r.identical ? "true" : "false", i + 1 < rs.size() ? "," : "");
    }
    std::fprintf(f, "  ],\n  \"other\": [\n");
    for (size_t i = 0; i < xs.size(); i++) {
        const Extra &x = xs[i];
        std::fprintf(f,
                     "    {\"section\": \"%s\", \"k\": \"%s\", \"v\": \"%s\", \"prec\": \"%s\", \"tokens\": %lld, "
                     "\"threads\": %d, \"value\": %.6f, \"what\": \"%s\"}%s\n",
                     x.section.c_str(), x.k.c_str(), x.v.c_str(), x.prec.c_str(), (long long)x.tokens, x.threads,
                     x.value, x.note.c_str(), i + 1 < xs.size() ? "," : "");
    }
    std::fprintf(f, "  ]\n}\n");
    return std::fclose(f) == 0;
}

// ---- inputs -------------------------------------------------------------------

// kDistinct float rows of keys (a few large channels over a smaller bulk, as
// real keys have) and of values, stored in one format and tiled over T
// tokens and KV heads.
std::vector<uint8_t> stored_rows(const Format &f, const std::vector<float> &rows, int64_t T) {
    const size_t rb = f.codec->row_bytes;
    std::vector<uint8_t> one((size_t)kDistinct * rb);
    for (int r = 0; r < kDistinct; r++) f.codec->quantize(&rows[(size_t)r * D], &one[(size_t)r * rb], D, nullptr);
    std::vector<uint8_t> all((size_t)(KV * T) * rb);
    for (int64_t r = 0; r < KV * T; r++) std::memcpy(&all[(size_t)r * rb], &one[(size_t)(r % kDistinct) * rb], rb);
    return all;
}

// ---- prefill, single calls, idle CPU, PyTorch ------------------------------------

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_utime.tv_sec + 1e-6 * (double)u.ru_utime.tv_usec + (double)u.ru_stime.tv_sec +
           1e-6 * (double)u.ru_stime.tv_usec;
}

// A causal attend of the last P positions of a T-token cache (position i sees
// tokens 0 .. T - P + i), F16/F16 and Turbo4/TBQ3, best of reps.
void time_prefill(ggml_backend_t be, const std::vector<float> &krows, const std::vector<float> &vrows, int64_t T,
                  int64_t P, int nt, int reps, const std::vector<enum ggml_prec> &precs, std::vector<Extra> &xs) {
    const size_t bytes = (size_t)(KV * T) * (2 * 256 + 128) + (size_t)(T * P) * 2 + (size_t)(P * H * D) * 8 +
                         ((size_t)64 << 20);
    ggml_init_params ip = {bytes, nullptr, false};
    ggml_context *ctx = ggml_init(ip);
    if (!ctx) return;
    ggml_tensor *q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, D, P, H, 1);
    for (int64_t i = 0; i < P * H * D; i++) ((float *)q->data)[i] = rnd_normal();
    ggml_tensor *mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T, P, 1, 1);
    const uint16_t zero = orvik_fp32_to_fp16(0.0f), ninf = orvik_fp32_to_fp16(-INFINITY);
    for (int64_t i = 0; i < P; i++)
        for (int64_t t = 0; t < T; t++) ((uint16_t *)mask->data)[i * T + t] = t <= T - P + i ? zero : ninf;
    auto tensor_of = [&](const Format &f) {
        ggml_tensor *t = ggml_new_tensor_4d(ctx, f.type, D, T, KV, 1);
        const std::vector<uint8_t> b = stored_rows(f, f.key ? krows : vrows, T);
        std::memcpy(t->data, b.data(), b.size());
        return t;
    };
    const Format pairs[2][2] = {{kKeys[0], kValues[0]}, {kKeys[2], kValues[1]}};
    double f16_ms[2] = {0, 0};
    for (const auto &pr : pairs) {
        ggml_tensor *k = tensor_of(pr[0]), *v = tensor_of(pr[1]);
        for (size_t pi = 0; pi < precs.size(); pi++) {
            ggml_tensor *node = ggml_flash_attn_ext(ctx, q, k, v, mask, kScale, 0.0f, 0.0f);
            if (!node) break;
            ggml_flash_attn_ext_set_prec(node, precs[pi]);
            ggml_cgraph *g = ggml_new_graph(ctx);
            ggml_build_forward_expand(g, node);
            double best = 1e30;
            bool ok = ggml_backend_graph_compute(be, g) == GGML_STATUS_SUCCESS;
            for (int r = 0; r < reps && ok; r++) {
                const double t0 = now_s();
                ok = ggml_backend_graph_compute(be, g) == GGML_STATUS_SUCCESS;
                best = std::min(best, now_s() - t0);
            }
            if (!ok) continue;
            const double ms = best * 1e3;
            if (pr[0].type == GGML_TYPE_F16) f16_ms[pi < 2 ? pi : 1] = ms;
            const double scores = (double)H * (double)P * ((double)T - (double)(P - 1) / 2.0);
            char note[160];
            std::snprintf(note, sizeof note, "ms, best of %d; %.2f G scores/s; f16 prefill / this %.2fx", reps,
                          scores / best / 1e9, f16_ms[pi < 2 ? pi : 1] > 0 ? f16_ms[pi < 2 ? pi : 1] / ms : 0.0);
            xs.push_back({"prefill", pr[0].name, pr[1].name, prec_name(precs[pi]), T, nt, ms, note});
        }
    }
    ggml_free(ctx);
}

// One decode call over 256 tokens: the median of back-to-back calls and of
// calls after a 2 ms pause; then the process idles and its CPU use over the
// idle time (CPU seconds a second) shows whether the workers went to sleep.
void time_calls(ggml_backend_t be, const std::vector<float> &krows, const std::vector<float> &vrows, int nt,
                std::vector<Extra> &xs) {
    constexpr int64_t T = 256;
    ggml_init_params ip = {(size_t)(KV * T) * 1400 + ((size_t)16 << 20), nullptr, false};
    ggml_context *ctx = ggml_init(ip);
    if (!ctx) return;
    ggml_tensor *q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, D, 1, H, 1);
    for (int64_t i = 0; i < H * D; i++) ((float *)q->data)[i] = rnd_normal();
    auto tensor_of = [&](const Format &f) {
        ggml_tensor *t = ggml_new_tensor_4d(ctx, f.type, D, T, KV, 1);
        const std::vector<uint8_t> b = stored_rows(f, f.key ? krows : vrows, T);
        std::memcpy(t->data, b.data(), b.size());
        return t;
    };
    const Format pairs[2][2] = {{kKeys[0], kValues[0]}, {kKeys[2], kValues[1]}};
    for (const auto &pr : pairs) {
        ggml_tensor *node = ggml_flash_attn_ext(ctx, q, tensor_of(pr[0]), tensor_of(pr[1]), nullptr, kScale, 0, 0);
        if (!node) continue;
        ggml_flash_attn_ext_set_prec(node, GGML_PREC_F32);
        ggml_cgraph *g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, node);
        std::vector<double> hot, cold;
        for (int r = 0; r < 20; r++) ggml_backend_graph_compute(be, g);
        for (int r = 0; r < 400; r++) {
            const double t0 = now_s();
            ggml_backend_graph_compute(be, g);
            hot.push_back(now_s() - t0);
        }
        for (int r = 0; r < 40; r++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const double t0 = now_s();
            ggml_backend_graph_compute(be, g);
            cold.push_back(now_s() - t0);
        }
        xs.push_back({"call256", pr[0].name, pr[1].name, "f32", T, nt, median(hot) * 1e6,
                      "us, median of 400 back-to-back calls"});
        xs.push_back({"call256", pr[0].name, pr[1].name, "f32", T, nt, median(cold) * 1e6,
                      "us, median of 40 calls each after a 2 ms pause"});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double c0 = cpu_seconds(), w0 = now_s();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    xs.push_back({"idle", "-", "-", "-", T, nt, (cpu_seconds() - c0) / (now_s() - w0),
                  "CPU seconds a second while idle, from 2 ms after the last call"});
    ggml_free(ctx);
}

// PyTorch's CPU scaled_dot_product_attention over float32 on the prefill's
// shapes (grouped heads repeated, a boolean causal mask), where Python has torch.
void torch_prefill(const std::vector<int64_t> &tokens, const std::vector<int64_t> &threads, int64_t P,
                   std::vector<Extra> &xs) {
    if (std::system("python3 -c 'import torch' >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "[bench_graph] PyTorch is not installed: its scaled_dot_product_attention is not timed\n");
        xs.push_back({"torch", "f32", "f32", "-", 0, 0, 0.0, "PyTorch not installed: not measured"});
        return;
    }
    char path[] = "/tmp/bench_graph_torch_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return;
    const char *script =
        "import sys, time, torch\n"
        "T, P, H, KV, D, nt = map(int, sys.argv[1:])\n"
        "torch.set_num_threads(nt)\n"
        "g = torch.Generator().manual_seed(1)\n"
        "q = torch.randn(1, H, P, D, generator=g)\n"
        "k = torch.randn(1, KV, T, D, generator=g).repeat_interleave(H // KV, dim=1)\n"
        "v = torch.randn(1, KV, T, D, generator=g).repeat_interleave(H // KV, dim=1)\n"
        "m = torch.arange(T).unsqueeze(0) <= (T - P + torch.arange(P).unsqueeze(1))\n"
        "f = torch.nn.functional.scaled_dot_product_attention\n"
        "with torch.no_grad():\n"
        "    f(q, k, v, attn_mask=m)\n"
        "    best = 1e30\n"
        "    for _ in range(3):\n"
        "        t0 = time.perf_counter()\n"
        "        f(q, k, v, attn_mask=m)\n"
        "        best = min(best, time.perf_counter() - t0)\n"
        "print(best * 1e3)\n";
    const bool written = write(fd, script, std::strlen(script)) == (ssize_t)std::strlen(script);
    close(fd);
    for (int64_t T : tokens)
        for (int64_t nt : threads) {
            if (!written || nt < 8 || P > T) continue;
            char cmd[256];
            std::snprintf(cmd, sizeof cmd, "python3 %s %lld %lld %d %d %d %lld", path, (long long)T, (long long)P, H,
                          KV, D, (long long)nt);
            FILE *f = popen(cmd, "r");
            if (!f) continue;
            double ms = 0;
            const bool got = std::fscanf(f, "%lf", &ms) == 1;
            pclose(f);
            if (got) xs.push_back({"torch", "f32", "f32", "-", T, (int)nt, ms, "ms, sdpa prefill, best of 3"});
        }
    unlink(path);
}

// Integer scoring against today's float scorers: ggml_attn_score_tbq /
// ggml_attn_score_qjl (the CPU backend's float scorers over 32 heads, 8 KV
// heads) beside the codec's integer primitives on the benchmark's pool with
// the same split (a task a KV head and 1024-token chunk, four heads a key),
// in alternation; ns per key and KV head (four heads), and the integer
// scores' RMS difference from the float ones relative to their RMS.
void time_iscore(ggml_backend_t be, Pool &pool, const std::vector<float> &krows, const std::vector<float> &q, int64_t T,
                 int nt, int reps, double bw, std::vector<Extra> &xs) {
    const Format fmts[3] = {kKeys[1], kKeys[2], kKeys[5]};
    ggml_init_params ip = {(size_t)(KV * T) * 170 + (size_t)(H * T) * 12 + ((size_t)16 << 20), nullptr, false};
    ggml_context *ctx = ggml_init(ip);
    if (!ctx) return;
    std::vector<float> proj(ORVIK_QJL_PROJECTION_FLOATS);
    orvik_qjl_make_projection(proj.data(), GGML_QJL_PROJECTION_SEED);
    const orvik_iscore_table *kt = orvik_iscore_kernels();
    for (const Format &f : fmts) {
        const bool qjl = f.type == GGML_TYPE_QJL1_256;
        ggml_tensor *k = ggml_new_tensor_4d(ctx, f.type, D, T, KV, 1);
        const std::vector<uint8_t> rows = stored_rows(f, krows, T);
        std::memcpy(k->data, rows.data(), rows.size());
        ggml_tensor *tq = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, qjl ? 256 : D, H, 1, 1);
        std::vector<orvik_iquery> iq(H);
        std::vector<orvik_iquery_qjl> iqj(qjl ? H : 0);
        for (int h = 0; h < H; h++) {
            float *row = (float *)tq->data + (qjl ? 256 : D) * h;
            if (qjl) {
                orvik_qjl_sketch_query(&q[(size_t)h * D], proj.data(), row);
                orvik_iquery_qjl_build(row, &iqj[h]);
            } else {
                std::memcpy(row, &q[(size_t)h * D], D * 4);
                orvik_iquery_turbo(row, f.type == GGML_TYPE_TBQ3 ? ORVIK_ISCORE_TURBO3 : ORVIK_ISCORE_TURBO4, &iq[h]);
            }
        }
        ggml_tensor *node = qjl ? ggml_attn_score_qjl(ctx, tq, k, KV) : ggml_attn_score_tbq(ctx, tq, k, KV);
        if (!node) continue;
        ggml_cgraph *g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, node);
        std::vector<float> out((size_t)H * T);
        const size_t rb = ggml_row_size(f.type, D);
        const int64_t C = 1024, chunks = (T + C - 1) / C;
        auto run_int = [&] {
            pool.run(KV * chunks, [&](int64_t task, int) {
                const int kv = (int)(task % KV);
                const int64_t t0 = (task / KV) * C, n = std::min(C, T - t0);
                const uint8_t *kp = (const uint8_t *)k->data + ((size_t)kv * T + t0) * rb;
                float *o = out.data() + (size_t)kv * 4 * T + t0;
                if (qjl) {
                    const orvik_iquery_qjl *qp[4] = {&iqj[4 * kv], &iqj[4 * kv + 1], &iqj[4 * kv + 2], &iqj[4 * kv + 3]};
                    kt->qjl(kp, rb, n, qp, 4, o, T);
                } else {
                    const orvik_iquery *qp[4] = {&iq[4 * kv], &iq[4 * kv + 1], &iq[4 * kv + 2], &iq[4 * kv + 3]};
                    (f.type == GGML_TYPE_TBQ3 ? kt->turbo3 : kt->turbo4)(kp, rb, n, qp, 4, o, T);
                }
            });
        };
        double ti, tf;
        time_pair(reps, run_int, [&] { ggml_backend_graph_compute(be, g); }, ti, tf);
        const float *fl = (const float *)node->data;
        double se = 0, sf = 0;
        for (size_t i = 0; i < out.size(); i++) {
            se += ((double)out[i] - fl[i]) * ((double)out[i] - fl[i]);
            sf += (double)fl[i] * fl[i];
        }
        const double per = 1e9 / (double)(KV * T);
        char note[260];
        const double gbs = (double)rb * (double)(KV * T) / ti / 1e9;
        std::snprintf(note, sizeof note,
                      "ns a key and KV head (4 heads): integer %.2f, float %.2f (%.2fx); integer %.2f GB/s, %.0f%% of "
                      "the read ceiling; RMS diff %.3g of RMS score",
                      ti * per * nt, tf * per * nt, tf / ti, gbs, 100.0 * gbs / bw, std::sqrt(se / std::max(sf, 1e-300)));
        xs.push_back({"iscore", f.name, "-", "default", T, nt, ti * 1e3, note});
    }
    ggml_free(ctx);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<int64_t> tokens = {4096, 32768};
    const int ncpu = std::max(1, (int)std::thread::hardware_concurrency());
    std::vector<int64_t> threads = {1, 2, ncpu};
    int reps = 7;
    int64_t prefill = 512;
    std::vector<enum ggml_prec> precs = {GGML_PREC_F32, GGML_PREC_DEFAULT};
    std::string only, json;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--tokens" && i + 1 < argc) tokens = parse_list(argv[++i]);
        else if (a == "--threads" && i + 1 < argc) threads = parse_list(argv[++i]);
        else if (a == "--reps" && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--json" && i + 1 < argc) json = argv[++i];
        else if (a == "--prefill" && i + 1 < argc) prefill = std::max<int64_t>(0, std::atoll(argv[++i]));
        else if (a == "--prec" && i + 1 < argc) {
            const std::string l = argv[++i];
            precs.clear();
            if (l.find("f32") != std::string::npos) precs.push_back(GGML_PREC_F32);
            if (l.find("default") != std::string::npos) precs.push_back(GGML_PREC_DEFAULT);
            if (precs.empty()) precs.push_back(GGML_PREC_F32);
        } else {
            std::fprintf(stderr, "usage: bench_graph [--tokens N[,N...]] [--threads N[,N...]] [--reps N] "
                                 "[--only SUBSTRING[,SUBSTRING...]] [--prec f32,default] [--prefill N] [--json FILE]\n");
            return 2;
        }
    }
    const bl::Isa isa = bl::detect();
    if (isa == bl::Isa::none) {
        std::fprintf(stderr, "[bench_graph] the baselines need AVX2, FMA and F16C (or AVX-512)\n");
        return 1;
    }
    // --only takes comma-separated substrings: a case runs when its name holds one of them.
    auto want = [&](const std::string &name) {
        if (only.empty()) return true;
        for (size_t a = 0; a <= only.size();) {
            const size_t b = std::min(only.find(',', a), only.size());
            if (b > a && name.find(only.substr(a, b - a)) != std::string::npos) return true;
            a = b + 1;
        }
        return false;
    };

    std::vector<float> krows((size_t)kDistinct * D), vrows((size_t)kDistinct * D), q((size_t)H * D);
    for (int r = 0; r < kDistinct; r++)
        for (int d = 0; d < D; d++) {
            const float outlier = (d == 3 || d == 40 || d == 77) ? 6.0f : 1.0f;
            krows[(size_t)r * D + d] = outlier * rnd_normal();
            vrows[(size_t)r * D + d] = rnd_normal();
        }
    for (float &x : q) x = rnd_normal();

    std::vector<Result> results;
    std::vector<Extra> extras;
    ggml_backend_t be = ggml_backend_cpu_init();
    if (!be) return 1;
    std::vector<uint8_t> bwbuf((size_t)1 << 30, 1);  // 1 GiB, past every cache
    for (int64_t T : tokens) {
        std::vector<uint16_t> kh((size_t)(KV * T) * D), vh((size_t)(KV * T) * D);
        std::vector<uint8_t> k8((size_t)(KV * T) * bl::kQ8Row), v8(k8.size()), k4((size_t)(KV * T) * bl::kQ4Row),
            v4(k4.size());
        for (int64_t r = 0; r < KV * T; r++) {
            const float *kr = &krows[(size_t)(r % kDistinct) * D], *vr = &vrows[(size_t)(r % kDistinct) * D];
            for (int d = 0; d < D; d++) {
                kh[(size_t)r * D + d] = orvik_fp32_to_fp16(kr[d]);
                vh[(size_t)r * D + d] = orvik_fp32_to_fp16(vr[d]);
            }
        }
        for (int64_t r = 0; r < std::min<int64_t>(kDistinct, KV * T); r++) {
            bl::quantize_q8(&krows[(size_t)r * D], &k8[(size_t)r * bl::kQ8Row]);
            bl::quantize_q8(&vrows[(size_t)r * D], &v8[(size_t)r * bl::kQ8Row]);
            bl::quantize_q4(&krows[(size_t)r * D], &k4[(size_t)r * bl::kQ4Row]);
            bl::quantize_q4(&vrows[(size_t)r * D], &v4[(size_t)r * bl::kQ4Row]);
        }
        for (int64_t r = kDistinct; r < KV * T; r++) {
            std::memcpy(&k8[(size_t)r * bl::kQ8Row], &k8[(size_t)(r % kDistinct) * bl::kQ8Row], bl::kQ8Row);
            std::memcpy(&v8[(size_t)r * bl::kQ8Row], &v8[(size_t)(r % kDistinct) * bl::kQ8Row], bl::kQ8Row);
            std::memcpy(&k4[(size_t)r * bl::kQ4Row], &k4[(size_t)(r % kDistinct) * bl::kQ4Row], bl::kQ4Row);
            std::memcpy(&v4[(size_t)r * bl::kQ4Row], &v4[(size_t)(r % kDistinct) * bl::kQ4Row], bl::kQ4Row);
        }
        const bl::Problem prob{H, KV, T, kScale, q.data()};
        std::vector<float> fout((size_t)H * D), scores((size_t)H * T);
        bl::Scratch scr;

        // The graph cases: a context holding every stored cache once.
        struct GraphCase {
            std::string kernel, k, v;
            double bytes;
            ggml_cgraph *graph;
            ggml_tensor *out;
            bool attn;  // beside f16_attn (else beside f16_scores)
            std::vector<float> first;
            std::string prec;
        };
        std::vector<GraphCase> cases;
        ggml_init_params ip = {(size_t)(KV * T) * 1400 + ((size_t)64 << 20), nullptr, false};
        ggml_context *ctx = ggml_init(ip);
        if (!ctx) return 1;
        ggml_tensor *tq = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, D, 1, H, 1);
        std::memcpy(tq->data, q.data(), q.size() * 4);
        auto tensor_of = [&](const Format &f) {
            ggml_tensor *t = ggml_new_tensor_4d(ctx, f.type, D, T, KV, 1);
            const std::vector<uint8_t> b = stored_rows(f, f.key ? krows : vrows, T);
            std::memcpy(t->data, b.data(), b.size());
            return t;
        };
        auto add_case = [&](const std::string &kernel, const std::string &kn, const std::string &vn, double bytes,
                            ggml_tensor *node, bool attn, enum ggml_prec prec) {
            if (!node) std::exit(1);
            std::string pn = "-";
            if (node->op == GGML_OP_FLASH_ATTN_EXT) {
                ggml_flash_attn_ext_set_prec(node, prec);
                pn = prec_name(prec);
            }
            ggml_cgraph *g = ggml_new_graph(ctx);
            ggml_build_forward_expand(g, node);
            cases.push_back({kernel, kn, vn, bytes, g, node, attn, {}, pn});
        };
        // A stored cache for every format some wanted case reads.
        auto combo = [](size_t a, size_t b) {
            return std::string("flash_attn_ext ") + kKeys[a].name + " " + kValues[b].name;
        };
        std::vector<ggml_tensor *> kt(std::size(kKeys), nullptr), vt(std::size(kValues), nullptr);
        for (size_t a = 0; a < std::size(kKeys); a++)
            for (size_t b = 0; b < std::size(kValues); b++)
                if (want(combo(a, b))) {
                    if (!kt[a]) kt[a] = tensor_of(kKeys[a]);
                    if (!vt[b]) vt[b] = tensor_of(kValues[b]);
                }
        for (size_t a = 0; a < std::size(kKeys); a++)
            for (size_t b = 0; b < std::size(kValues); b++) {
                const std::string name = combo(a, b);
                if (!want(name)) continue;
                for (enum ggml_prec pr : precs)
                    add_case("flash_attn_ext", kKeys[a].name, kValues[b].name,
                             (double)(ggml_row_size(kKeys[a].type, D) + ggml_row_size(kValues[b].type, D)),
                             ggml_flash_attn_ext(ctx, tq, kt[a], vt[b], nullptr, kScale, 0.0f, 0.0f), true, pr);
            }
        if (want("qjl_score") || want("fused_qjl_tbq3")) {
            // The QJL operations take query sketches.
            ggml_tensor *ts = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 256, H, 1, 1);
            std::vector<float> proj(ORVIK_QJL_PROJECTION_FLOATS);
            orvik_qjl_make_projection(proj.data(), GGML_QJL_PROJECTION_SEED);
            for (int h = 0; h < H; h++)
                orvik_qjl_sketch_query(&q[(size_t)h * D], proj.data(), (float *)ts->data + 256 * h);
            ggml_tensor *kq = kt[5] ? kt[5] : tensor_of(kKeys[5]);
            ggml_tensor *v3 = vt[1] ? vt[1] : tensor_of(kValues[1]);
            if (want("qjl_score")) add_case("qjl_score", "qjl", "-", 34, ggml_attn_score_qjl(ctx, ts, kq, KV), false, GGML_PREC_F32);
            if (want("fused_qjl_tbq3"))
                add_case("fused_qjl_tbq3", "qjl", "tbq3", 34 + 56, ggml_fused_attn_qjl_tbq(ctx, ts, kq, v3, KV, kScale),
                         true, GGML_PREC_F32);
        }

        for (int64_t nt : threads) {
            Pool pool((int)nt);
            ggml_backend_cpu_set_n_threads(be, (int)nt);
            // The read ceiling of this thread count, best of three.
            double bw = 0;
            for (int r = 0; r < 3; r++) {
                const double t0 = now_s();
                volatile double sink = bl::read_all(isa, pool, bwbuf.data(), bwbuf.size());
                (void)sink;
                bw = std::max(bw, (double)bwbuf.size() / (now_s() - t0) / 1e9);
            }
            auto f16 = [&] { bl::f16_attn(isa, pool, prob, kh.data(), vh.data(), fout.data(), scr); };
            auto f16s = [&] { bl::f16_scores(isa, pool, prob, kh.data(), scores.data()); };
            double ta, tf;
            if (want("f16_attn") || want("q8_attn") || want("q4_attn")) {
                time_pair(reps, f16, f16, ta, tf);
                results.push_back({"f16_attn", "f16", "f16", T, (int)nt, ta, 512, 0, bw, true});
            }
            if (isa == bl::Isa::avx512) {
                if (want("q8_attn")) {
                    time_pair(
                        reps, [&] { bl::q8_attn(isa, pool, prob, k8.data(), v8.data(), fout.data(), scr); }, f16, ta,
                        tf);
                    results.push_back({"q8_attn", "int8", "int8", T, (int)nt, ta, 2.0 * bl::kQ8Row, tf, bw, true});
                }
                if (want("q4_attn")) {
                    time_pair(
                        reps, [&] { bl::q4_attn(isa, pool, prob, k4.data(), v4.data(), fout.data(), scr); }, f16, ta,
                        tf);
                    results.push_back({"q4_attn", "int4", "int4", T, (int)nt, ta, 2.0 * bl::kQ4Row, tf, bw, true});
                }
            }
            if (want("f16_scores") || want("qjl_score")) {
                time_pair(reps, f16s, f16s, ta, tf);
                results.push_back({"f16_scores", "f16", "-", T, (int)nt, ta, 256, 0, bw, true});
            }
            for (GraphCase &c : cases) {
                bool ok = true;
                auto op = [&] { ok &= ggml_backend_graph_compute(be, c.graph) == GGML_STATUS_SUCCESS; };
                time_pair(reps, op, c.attn ? std::function<void()>(f16) : std::function<void()>(f16s), ta, tf);
                const float *o = (const float *)c.out->data;
                const size_t n = (size_t)ggml_nelements(c.out);
                bool same = ok;
                if (c.first.empty()) c.first.assign(o, o + n);
                else same = same && std::memcmp(c.first.data(), o, n * 4) == 0;
                results.push_back({c.kernel, c.k, c.v, T, (int)nt, ta, c.bytes, tf, bw, same, c.prec});
            }
            if (want("iscore")) time_iscore(be, pool, krows, q, T, (int)nt, reps, bw, extras);
            if (nt >= 8 && prefill > 0 && prefill <= T && want("prefill"))
                time_prefill(be, krows, vrows, T, prefill, (int)nt, std::min(reps, 3), precs, extras);
        }
        ggml_free(ctx);
    }
    if (want("call256"))
        for (int64_t nt : threads) {
            ggml_backend_cpu_set_n_threads(be, (int)nt);
            time_calls(be, krows, vrows, (int)nt, extras);
        }
    ggml_backend_free(be);
    if (prefill > 0 && want("prefill")) torch_prefill(tokens, threads, prefill, extras);
    const char *isan = bl::isa_name(isa);
    print_table(results, isan, reps);
    print_extras(extras);
    if (!json.empty() && !write_report(json.c_str(), results, extras, isan, reps)) return 1;
    for (const Result &r : results)
        if (!r.identical) return 1;
    return 0;
}
