// Baseline timings of the scalar reference kernels of the QJL / PolarQuant /
// fused-attention unit beside a dense float attention step of the same shape.
//
//   bench_attn [--tokens N] [--heads H] [--kv-heads K] [--min-time SECONDS] [--runs R]
//
// Single thread. Each figure is the median of R runs; a run repeats the call
// until it has taken at least --min-time seconds. "cache B/token" is what one
// decode step reads from the cache per token (all key/value heads); the
// reference kernels re-read a key/value head once per query head of its group.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "orvik_codec.h"

namespace {

constexpr int D = ORVIK_HEAD_DIM;
constexpr int M = ORVIK_QJL_PROJ_DIM;

struct Options {
    int tokens = 4096;
    int heads = 32;
    int kv_heads = 8;
    double min_time = 0.2;
    int runs = 5;
};

[[noreturn]] void usage(const char *msg) {
    std::fprintf(stderr, "[bench_attn] %s\n", msg);
    std::fprintf(stderr, "usage: bench_attn [--tokens N] [--heads H] [--kv-heads K] [--min-time S] [--runs R]\n");
    std::exit(1);
}

Options parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (i + 1 >= argc) usage(("missing value after " + a).c_str());
        const char *v = argv[++i];
        char *end = nullptr;
        if (a == "--min-time") {
            o.min_time = std::strtod(v, &end);
        } else {
            const long n = std::strtol(v, &end, 10);
            if (n < 1 || n > (1L << 24)) usage(("bad value for " + a).c_str());
            if (a == "--tokens") o.tokens = static_cast<int>(n);
            else if (a == "--heads") o.heads = static_cast<int>(n);
            else if (a == "--kv-heads") o.kv_heads = static_cast<int>(n);
            else if (a == "--runs") o.runs = static_cast<int>(n);
            else usage(("unknown option " + a).c_str());
        }
        if (end == v || *end != '\0') usage(("bad value for " + a).c_str());
    }
    if (o.heads % o.kv_heads != 0) usage("--heads must be a multiple of --kv-heads");
    if (o.min_time < 0.0) usage("--min-time must not be negative");
    return o;
}

// Median seconds per call.
double time_call(const Options &o, const std::function<void()> &fn) {
    using clock = std::chrono::steady_clock;
    fn();  // warm-up: caches, page faults
    std::vector<double> per_call;
    for (int r = 0; r < o.runs; r++) {
        long n = 0;
        const auto t0 = clock::now();
        double elapsed = 0.0;
        do {
            fn();
            n++;
            elapsed = std::chrono::duration<double>(clock::now() - t0).count();
        } while (elapsed < o.min_time);
        per_call.push_back(elapsed / static_cast<double>(n));
    }
    std::sort(per_call.begin(), per_call.end());
    return per_call[per_call.size() / 2];
}

// Dense float attention written for the comparison: float keys and values,
// the same two-pass softmax (max, expf, double sum, one normalisation) and a
// weighted sum of the value rows. Plain loops the compiler may vectorise; not
// bit-matched to anything.
void dense_attention(const float *q, const float *keys, const float *values, int n_heads, int n_kv_heads, int n_tokens,
                     float *out, float scale, float *scores) {
    const int g = n_heads / n_kv_heads;
    for (int h = 0; h < n_heads; h++) {
        const size_t base = static_cast<size_t>(h / g) * n_tokens;
        const float *qh = q + static_cast<size_t>(h) * D;
        for (int t = 0; t < n_tokens; t++) {
            const float *k = keys + (base + t) * D;
            // Eight partial sums in a fixed order: what a plain compiler
            // vectorises without reassociating.
            float part[8] = {};
            for (int d = 0; d < D; d += 8)
                for (int l = 0; l < 8; l++) part[l] += qh[d + l] * k[d + l];
            float acc = 0.0f;
            for (int l = 0; l < 8; l++) acc += part[l];
            scores[t] = scale * acc;
        }
        float m = -INFINITY;
        for (int t = 0; t < n_tokens; t++) m = scores[t] > m ? scores[t] : m;
        double sum = 0.0;
        for (int t = 0; t < n_tokens; t++) {
            scores[t] = std::exp(scores[t] - m);
            sum += scores[t];
        }
        const float inv = sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f;
        float *o = out + static_cast<size_t>(h) * D;
        std::fill(o, o + D, 0.0f);
        for (int t = 0; t < n_tokens; t++) {
            const float p = scores[t] * inv;
            const float *v = values + (base + t) * D;
            for (int d = 0; d < D; d++) o[d] += p * v[d];
        }
    }
}

struct Row {
    const char *name;
    double seconds;      // per call
    double tokens;       // tokens covered by one call
    double bytes_token;  // cache bytes read per token (all key/value heads), 0: not a cache read
    const char *note;
};

}  // namespace

int main(int argc, char **argv) {
    const Options o = parse(argc, argv);
    const int H = o.heads, K = o.kv_heads, T = o.tokens;
    const size_t rows = static_cast<size_t>(K) * T;
    std::printf("[bench_attn] %d query heads, %d key/value heads, %d tokens, head dim %d, single thread, "
                "median of %d runs of >= %.2f s\n",
                H, K, T, D, o.runs, o.min_time);

    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> proj(ORVIK_QJL_PROJECTION_FLOATS);
    orvik_qjl_make_projection(proj.data(), 42);

    std::vector<float> keys_f(rows * D), values_f(rows * D), q(static_cast<size_t>(H) * D);
    for (auto &x : keys_f) x = dist(rng);
    for (auto &x : values_f) x = dist(rng);
    for (auto &x : q) x = dist(rng);

    std::vector<block_qjl1_256> keys(rows);
    std::vector<block_tbq3> tbq3(rows * 4);
    std::vector<block_q4_polar> polar(rows);
    std::vector<float> sketches(static_cast<size_t>(H) * M);
    for (size_t r = 0; r < rows; r++) {
        orvik_qjl_quantize_row(&keys_f[r * D], proj.data(), &keys[r]);
        for (int b = 0; b < 4; b++) orvik_quantize_tbq3_block(&values_f[r * D + 32 * b], &tbq3[r * 4 + b]);
    }
    orvik_polar_quantize_row(values_f.data(), polar.data(), static_cast<int64_t>(rows) * D, 1);
    for (int h = 0; h < H; h++) orvik_qjl_sketch_query(&q[h * D], proj.data(), &sketches[h * M]);

    const float scale = 1.0f / std::sqrt(static_cast<float>(D));
    std::vector<float> scores(static_cast<size_t>(H) * T), out(static_cast<size_t>(H) * D), work(T);
    std::vector<Row> table;

    // Key sketching: one key row per key/value head per token. Timed on up to
    // 256 rows per call (a row costs 32768 fused multiply-adds).
    const int sketch_rows = static_cast<int>(std::min<size_t>(rows, 256));
    table.push_back({"qjl key sketch",
                     time_call(o,
                               [&] {
                                   for (int r = 0; r < sketch_rows; r++)
                                       orvik_qjl_quantize_row(&keys_f[static_cast<size_t>(r) * D], proj.data(),
                                                              &keys[r]);
                               }),
                     static_cast<double>(sketch_rows) / K, 0.0, "writes 34 B per key row"});  // sizeof(block_qjl1_256)
    table.push_back({"qjl query sketch",
                     time_call(o,
                               [&] {
                                   for (int h = 0; h < H; h++)
                                       orvik_qjl_sketch_query(&q[h * D], proj.data(), &sketches[h * M]);
                               }),
                     0.0, 0.0, "all query heads of one step"});
    table.push_back({"qjl score_qk",
                     time_call(o, [&] { orvik_qjl_score_qk(sketches.data(), keys.data(), H, K, T, scores.data()); }),
                     static_cast<double>(T), double(sizeof(block_qjl1_256)) * K, "scores only"});
    table.push_back({"fused qjl + tbq3",
                     time_call(o,
                               [&] {
                                   orvik_fused_attn_qjl_tbq3(sketches.data(), keys.data(), tbq3.data(), H, K, T,
                                                             out.data(), scale);
                               }),
                     static_cast<double>(T), double(sizeof(block_qjl1_256) + 4 * sizeof(block_tbq3)) * K,
                     "scores, softmax, values"});
    table.push_back({"fused qjl + polar",
                     time_call(o,
                               [&] {
                                   orvik_fused_attn_qjl_polar(sketches.data(), keys.data(), polar.data(), H, K, T, 1,
                                                              out.data(), scale);
                               }),
                     static_cast<double>(T), double(sizeof(block_qjl1_256) + sizeof(block_q4_polar)) * K,
                     "use_qjl = 1"});
    table.push_back({"dense float attention",
                     time_call(o,
                               [&] {
                                   dense_attention(q.data(), keys_f.data(), values_f.data(), H, K, T, out.data(), scale,
                                                   work.data());
                               }),
                     static_cast<double>(T), (512.0 + 512.0) * K, "float keys and values"});

    std::printf("%-24s %14s %16s %16s %12s  %s\n", "kernel", "time/call(us)", "tokens/s", "cache B/token", "B/token/kv",
                "note");
    for (const auto &r : table) {
        char tps[32] = "-", bpt[32] = "-", bpk[32] = "-";
        if (r.tokens > 0.0) std::snprintf(tps, sizeof tps, "%.4g", r.tokens / r.seconds);
        if (r.bytes_token > 0.0) {
            std::snprintf(bpt, sizeof bpt, "%.0f", r.bytes_token);
            std::snprintf(bpk, sizeof bpk, "%.0f", r.bytes_token / K);
        }
        std::printf("%-24s %14.1f %16s %16s %12s  %s\n", r.name, r.seconds * 1e6, tps, bpt, bpk, r.note);
    }
    std::printf("[bench_attn] key sketch tokens/s counts %d key rows per token; time/call of the key "
                "sketch covers %d rows\n",
                K, sketch_rows);
    return 0;
}
