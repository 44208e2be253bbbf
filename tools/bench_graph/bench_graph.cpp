// bench_graph: decode-attention speed of the CPU backend at the benchmark
// workload (32 query heads over 8 key/value heads, head size 128, one query
// position) beside what a user would run instead (baselines.h):
//
//   f16_attn, q8_attn, q4_attn   the baselines: F16, int8 and int4 caches
//   flash_attn_ext K/V           ggml_flash_attn_ext over every key x value
//                                format the CPU backend takes
//   qjl_score, f16_scores        ggml_attn_score_qjl and its F16 counterpart
//   fused_qjl_tbq3               ggml_fused_attn_qjl_tbq
//
// Every kernel runs in alternation with the F16 baseline (after a warm-up of
// each), so their ratio is measured under the same load; the read bandwidth
// of the same thread count is measured in the same run and each kernel's
// bytes per second are given as a share of it. Outputs of every thread count
// are compared bit for bit with the first thread count's.
//
// usage: bench_graph [--tokens N[,N...]] [--threads N[,N...]] [--reps N] [--only SUBSTRING] [--json FILE]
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

#include "baselines.h"
#include "bench_pool.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "orvik_codec.h"
#include "orvik_formats.h"

namespace {

constexpr int H = 32, KV = 8, D = 128;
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

uint32_t g_rng = 0x12345678u;
float rnd_normal() {  // a sum of uniforms: near normal, cheap, seeded
    float s = 0;
    for (int i = 0; i < 4; i++) {
        g_rng ^= g_rng << 13;
        g_rng ^= g_rng >> 17;
        g_rng ^= g_rng << 5;
        s += (float)(g_rng >> 8) / 16777216.0f - 0.5f;
    }
    return s * 1.7f;
}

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
};

void print_table(const std::vector<Result> &rs, const char *isa, int reps) {
    std::printf("[bench_graph] %d query heads over %d key/value heads, head size %d, best of %d runs, baselines %s\n",
                H, KV, D, reps, isa);
    std::printf("%-16s %-10s %-6s %7s %4s %9s %10s %8s %8s %6s %8s %6s\n", "kernel", "K", "V", "tokens", "thr", "ms",
                "tokens/s", "B/token", "GB/s", "%bw", "vs f16", "bits");
    for (const Result &r : rs) {
        const double gbs = r.bytes_per_token * KV * (double)r.tokens / r.seconds / 1e9;
        char vs[16] = "-";
        if (r.f16_seconds > 0) std::snprintf(vs, sizeof vs, "%.2fx", r.f16_seconds / r.seconds);
        std::printf("%-16s %-10s %-6s %7lld %4d %9.3f %10.3e %8.0f %8.2f %5.0f%% %8s %6s\n", r.kernel.c_str(),
                    r.k.c_str(), r.v.c_str(), (long long)r.tokens, r.threads, r.seconds * 1e3,
                    (double)r.tokens / r.seconds, r.bytes_per_token, gbs, 100.0 * gbs / r.bandwidth, vs,
                    r.identical ? "same" : "DIFF");
    }
}

bool write_report(const char *path, const std::vector<Result> &rs, const char *isa, int reps) {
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
                     "    {\"kernel\": \"%s\", \"k\": \"%s\", \"v\": \"%s\", \"tokens\": %lld, \"threads\": %d, "
                     "\"ms\": %.4f, \"bytes_per_token_head\": %.0f, \"gb_per_s\": %.3f, \"read_ceiling_gb_per_s\": "
                     "%.3f, \"vs_f16\": %.4f, \"bit_identical\": %s}%s\n",
                     r.kernel.c_str(), r.k.c_str(), r.v.c_str(), (long long)r.tokens, r.threads, r.seconds * 1e3,
                     r.bytes_per_token, gbs, r.bandwidth, r.f16_seconds > 0 ? r.f16_seconds / r.seconds : 0.0,
                     r.identical ? "true" : "false", i + 1 < rs.size() ? "," : "");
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

}  // namespace

int main(int argc, char **argv) {
    std::vector<int64_t> tokens = {4096, 32768};
    const int ncpu = std::max(1, (int)std::thread::hardware_concurrency());
    std::vector<int64_t> threads = {1, 2, ncpu};
    int reps = 7;
    std::string only, json;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--tokens" && i + 1 < argc) tokens = parse_list(argv[++i]);
        else if (a == "--threads" && i + 1 < argc) threads = parse_list(argv[++i]);
        else if (a == "--reps" && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--json" && i + 1 < argc) json = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench_graph [--tokens N[,N...]] [--threads N[,N...]] [--reps N] "
                                 "[--only SUBSTRING] [--json FILE]\n");
            return 2;
        }
    }
    const bl::Isa isa = bl::detect();
    if (isa == bl::Isa::none) {
        std::fprintf(stderr, "[bench_graph] the baselines need AVX2, FMA and F16C (or AVX-512)\n");
        return 1;
    }
    auto want = [&](const std::string &name) { return only.empty() || name.find(only) != std::string::npos; };

    std::vector<float> krows((size_t)kDistinct * D), vrows((size_t)kDistinct * D), q((size_t)H * D);
    for (int r = 0; r < kDistinct; r++)
        for (int d = 0; d < D; d++) {
            const float outlier = (d == 3 || d == 40 || d == 77) ? 6.0f : 1.0f;
            krows[(size_t)r * D + d] = outlier * rnd_normal();
            vrows[(size_t)r * D + d] = rnd_normal();
        }
    for (float &x : q) x = rnd_normal();

    std::vector<Result> results;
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
                            ggml_tensor *node, bool attn) {
            if (!node) std::exit(1);
            if (node->op == GGML_OP_FLASH_ATTN_EXT) ggml_flash_attn_ext_set_prec(node, GGML_PREC_F32);
            ggml_cgraph *g = ggml_new_graph(ctx);
            ggml_build_forward_expand(g, node);
            cases.push_back({kernel, kn, vn, bytes, g, node, attn, {}});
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
                add_case("flash_attn_ext", kKeys[a].name, kValues[b].name,
                         (double)(ggml_row_size(kKeys[a].type, D) + ggml_row_size(kValues[b].type, D)),
                         ggml_flash_attn_ext(ctx, tq, kt[a], vt[b], nullptr, kScale, 0.0f, 0.0f), true);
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
            if (want("qjl_score")) add_case("qjl_score", "qjl", "-", 34, ggml_attn_score_qjl(ctx, ts, kq, KV), false);
            if (want("fused_qjl_tbq3"))
                add_case("fused_qjl_tbq3", "qjl", "tbq3", 34 + 56, ggml_fused_attn_qjl_tbq(ctx, ts, kq, v3, KV, kScale),
                         true);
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
                results.push_back({c.kernel, c.k, c.v, T, (int)nt, ta, c.bytes, tf, bw, same});
            }
        }
        ggml_free(ctx);
    }
    ggml_backend_free(be);
    const char *isan = bl::isa_name(isa);
    print_table(results, isan, reps);
    if (!json.empty() && !write_report(json.c_str(), results, isan, reps)) return 1;
    for (const Result &r : results)
        if (!r.identical) return 1;
    return 0;
}
