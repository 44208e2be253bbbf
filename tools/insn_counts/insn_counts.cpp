// insn_counts CASE REPS: runs one kernel REPS times (codec kernels: REPS
// calls on one row; graph operations: one call over REPS tokens), so that
// the difference between two runs' executed-instruction counts, divided by
// the difference in REPS, is the kernel's cost per row or per token with
// everything else cancelled. scripts/arm64-insn-counts.sh drives it under
// the emulator's instruction trace.
//
//   codec:LEVEL:KERNEL   LEVEL portable|neon|avx2|avx512; KERNEL one of the
//                        names --list prints
//   attn:K:V[:default]   ggml_flash_attn_ext, four query heads over one KV
//                        head, one thread, K and V type names as ggml_type_name
//                        gives them; the level from ORVIK_SIMD; GGML_PREC_F32,
//                        or GGML_PREC_DEFAULT (integer scores) with :default
//   qjl_score            ggml_attn_score_qjl, four query heads, one thread
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "orvik_codec.h"
#include "orvik_simd.h"
#include "qjl_internal.h"
#include "turbo_internal.h"

namespace {

constexpr int D = 128;
constexpr int H = 4;
constexpr int64_t kPoolRows = 64;

std::vector<float> normal_floats(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float &x : v) x = nd(g);
    return v;
}

using Kernels = std::map<std::string, std::function<void()>>;

// Every codec kernel of one level on one row, its inputs made once.
Kernels codec_kernels(int level) {
    const turbo_kernel_table *t = turbo_kernels_at(level);
    const qjl_kernel_table *q = qjl_kernels_at(level);
    static std::vector<float> row = normal_floats(D, 1), out(256), proj(ORVIK_QJL_PROJECTION_FLOATS);
    static block_turbo3 b3;
    static block_turbo4 b4;
    static block_tbq3 t3[4];
    static block_tbq4 t4[4];
    static block_q4_polar pq;
    orvik_qjl_make_projection(proj.data(), 42);
    turbo_kernels_portable.turbo3_quantize(row.data(), &b3);
    turbo_kernels_portable.turbo4_quantize(row.data(), &b4);
    turbo_kernels_portable.tbq3_quantize_row(row.data(), t3);
    turbo_kernels_portable.tbq4_quantize_row(row.data(), t4);
    orvik_polar_quantize_row(row.data(), &pq, D, 0);
    return {
        {"rotate", [=] { t->rotate(out.data()); }},
        {"normalize_rotate", [=] { t->normalize_rotate(row.data(), out.data()); }},
        {"turbo3_quantize", [=] { t->turbo3_quantize(row.data(), &b3); }},
        {"turbo3_dequantize", [=] { t->turbo3_dequantize(&b3, out.data()); }},
        {"dot_f64", [=] { (void)t->dot_f64(row.data(), out.data()); }},  // an indirect call: kept
        {"turbo4_quantize", [=] { t->turbo4_quantize(row.data(), &b4); }},
        {"turbo4_dequantize", [=] { t->turbo4_dequantize(&b4, out.data()); }},
        {"tbq3_quantize_row", [=] { t->tbq3_quantize_row(row.data(), t3); }},
        {"tbq4_quantize_row", [=] { t->tbq4_quantize_row(row.data(), t4); }},
        {"tbq3_decode", [=] { t->tbq3_decode(&t3[0], out.data()); }},
        {"tbq4_decode", [=] { t->tbq4_decode(&t4[0], out.data()); }},
        {"qjl_project", [=] { q->project(row.data(), proj.data(), out.data()); }},
        {"polar_dequantize", [=] { q->polar_dequantize(&pq, nullptr, out.data()); }},
    };
}

ggml_type type_named(const std::string &name) {
    for (int t = 0; t < GGML_TYPE_COUNT; t++) {
        const char *n = ggml_type_name((ggml_type)t);
        if (n != nullptr && name == n) return (ggml_type)t;
    }
    std::fprintf(stderr, "insn_counts: no type named '%s'\n", name.c_str());
    std::exit(2);
}

// One graph operation over `tokens` tokens on one CPU thread.
int run_graph(const std::string &what, const std::string &kname, const std::string &vname, int64_t tokens,
              enum ggml_prec prec = GGML_PREC_F32) {
    const bool qjl = what == "qjl_score";
    const ggml_type kt = qjl ? GGML_TYPE_QJL1_256 : type_named(kname);
    const ggml_type vt = qjl ? GGML_TYPE_F16 : type_named(vname);
    ggml_init_params ip = {(size_t)tokens * 1200 + ((size_t)16 << 20), nullptr, false};
    ggml_context *ctx = ggml_init(ip);
    if (ctx == nullptr) return 1;
    const std::vector<float> rows = normal_floats((size_t)kPoolRows * D, 2);
    // A pool of quantised rows repeated over the cache: two runs then differ
    // in the attention's work only (and a copy of the row bytes).
    auto stored = [&](ggml_type t) {
        ggml_tensor *x = ggml_new_tensor_4d(ctx, t, D, tokens, 1, 1);
        const int64_t pool = tokens < kPoolRows ? tokens : kPoolRows;
        ggml_quantize_chunk(t, rows.data(), x->data, 0, pool, D, nullptr);
        const size_t row = ggml_row_size(t, D);
        for (int64_t r = pool; r < tokens; r++)
            std::memcpy((char *)x->data + (size_t)r * row, (const char *)x->data + (size_t)(r % pool) * row, row);
        return x;
    };
    ggml_tensor *k = stored(kt);
    ggml_tensor *node;
    if (qjl) {
        ggml_tensor *s = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 256, H, 1, 1);
        const std::vector<float> sk = normal_floats((size_t)256 * H, 3);
        std::memcpy(s->data, sk.data(), sk.size() * sizeof(float));
        node = ggml_attn_score_qjl(ctx, s, k, 1);
    } else {
        ggml_tensor *q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, D, 1, H, 1);
        const std::vector<float> qv = normal_floats((size_t)D * H, 4);
        std::memcpy(q->data, qv.data(), qv.size() * sizeof(float));
        node = ggml_flash_attn_ext(ctx, q, k, stored(vt), nullptr, 0.088388346f, 0.0f, 0.0f);
        if (node != nullptr) ggml_flash_attn_ext_set_prec(node, prec);
    }
    if (node == nullptr) {
        std::fprintf(stderr, "insn_counts: the operation refuses these types\n");
        return 1;
    }
    ggml_cgraph *g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, node);
    ggml_backend_t be = ggml_backend_cpu_init();
    if (be == nullptr) return 1;
    ggml_backend_cpu_set_n_threads(be, 1);
    const bool ok = ggml_backend_graph_compute(be, g) == GGML_STATUS_SUCCESS;
    ggml_backend_free(be);
    ggml_free(ctx);
    return ok ? 0 : 1;
}

std::vector<std::string> split(const std::string &s) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t c; (c = s.find(':', at)) != std::string::npos; at = c + 1) parts.push_back(s.substr(at, c - at));
    parts.push_back(s.substr(at));
    return parts;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const auto &k : codec_kernels(ORVIK_SIMD_PORTABLE)) std::printf("%s\n", k.first.c_str());
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: insn_counts codec:LEVEL:KERNEL|attn:K:V[:default]|qjl_score REPS\n"
                             "       insn_counts --list   (the codec kernels)\n");
        return 2;
    }
    const std::vector<std::string> c = split(argv[1]);
    const long reps = std::strtol(argv[2], nullptr, 10);
    if (reps < 0) return 2;
    if (c[0] == "codec" && c.size() == 3) {
        const int level = orvik_simd_parse(c[1].c_str());
        if (level < 0 || orvik_simd_force(level) != level) {
            std::fprintf(stderr, "insn_counts: level '%s' does not run here\n", c[1].c_str());
            return 1;
        }
        Kernels ks = codec_kernels(level);
        auto it = ks.find(c[2]);
        if (it == ks.end()) {
            std::fprintf(stderr, "insn_counts: no codec kernel '%s' (--list)\n", c[2].c_str());
            return 2;
        }
        for (long i = 0; i < reps; i++) it->second();
        return 0;
    }
    if (c[0] == "attn" && c.size() == 3) return run_graph("attn", c[1], c[2], reps);
    if (c[0] == "attn" && c.size() == 4 && c[3] == "default")
        return run_graph("attn", c[1], c[2], reps, GGML_PREC_DEFAULT);
    if (c[0] == "qjl_score" && c.size() == 1) return run_graph("qjl_score", "", "", reps);
    std::fprintf(stderr, "insn_counts: unknown case '%s'\n", argv[1]);
    return 2;
}
