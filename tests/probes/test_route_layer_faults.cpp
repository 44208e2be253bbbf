// The routes against a tensor layer that reports a wrong row size or a wrong
// quantiser byte count. This program defines ggml_row_size and
// ggml_quantize_chunk itself: the route library linked into it calls these,
// which forward to the shared tensor layer's own and bend the one answer a
// case asks for. Each such route fails before it creates a backend, with its
// own line, and the later routes of a suite still run.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "routes.h"

namespace {

// The answer to bend: -1 leaves every type alone.
int g_row_type = -1;
size_t g_row_bytes = 0;
int g_quant_type = -1;
size_t g_quant_bytes = 0;

}  // namespace

extern "C" size_t ggml_row_size(enum ggml_type type, int64_t ne) {
    using Fn = size_t (*)(enum ggml_type, int64_t);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "ggml_row_size"));
    if (static_cast<int>(type) == g_row_type) return g_row_bytes;
    return real(type, ne);
}

extern "C" size_t ggml_quantize_chunk(enum ggml_type type, const float *src, void *dst, int64_t start, int64_t nrows,
                                      int64_t n_per_row, const float *imatrix) {
    using Fn = size_t (*)(enum ggml_type, const float *, void *, int64_t, int64_t, int64_t, const float *);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "ggml_quantize_chunk"));
    const size_t wrote = real(type, src, dst, start, nrows, n_per_row, imatrix);
    return static_cast<int>(type) == g_quant_type ? g_quant_bytes : wrote;
}

namespace orvik::probes {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

#if GGML_ORVIK_METAL_TYPE_IDS
constexpr bool kMetal = true;
#else
constexpr bool kMetal = false;
#endif

enum class Route { qjl, polar1, preht0, tcq, fused_vulkan, fused_metal };

struct Case {
    const char *name;
    Route route;
    int row_type, row_bytes;      // -1: real row sizes
    int quant_type, quant_bytes;  // -1: real byte counts
    std::string line;             // the whole of stderr, after the tag
};

TEST(RouteLayerFaults, WrongSizesFailTheRouteBeforeAnyBackendWithTheirLine) {
    const std::vector<Case> cases = {
        {"QJL rows", Route::qjl, GGML_TYPE_QJL1_256, 40, -1, 0, "QJL row size mismatch: ggml=40 local=34\n"},
        {"QJL sketch bytes", Route::qjl, -1, 0, GGML_TYPE_QJL1_256, 543,
         "ggml_quantize_chunk(QJL) wrote 543 bytes, expected 544\n"},
        {"Polar rows", Route::polar1, GGML_TYPE_Q4_POLAR, 80, -1, 0,
         "PolarQuant(use_qjl=1) row size mismatch: ggml=80 local=82\n"},
        {"PreHT Polar rows", Route::preht0, GGML_TYPE_Q4_POLAR, 84, -1, 0,
         "PolarQuantPreHT(use_qjl=0) row size mismatch: ggml=84 local=82\n"},
        {"TCQ rows", Route::tcq, GGML_TYPE_TURBO3_TCQ, 56, -1, 0,
         "TurboQuant3_TCQ row size mismatch: ggml=56 local=52\n"},
        // Both sizes in one line, the value side as blocks times count.
        {"fused value rows", Route::fused_vulkan, GGML_TYPE_TBQ3, 60, -1, 0,
         "FusedAttn row-size mismatch: k ggml=34 local=34, v ggml=60 local=14*4\n"},
        {"fused key rows", Route::fused_vulkan, GGML_TYPE_QJL1_256, 36, -1, 0,
         "FusedAttn row-size mismatch: k ggml=36 local=34, v ggml=56 local=14*4\n"},
        // Right key bytes, wrong value bytes: both counts shown.
        {"fused value bytes", Route::fused_vulkan, -1, 0, GGML_TYPE_TBQ3, 900,
         "FusedAttn quantize wrote k=544/544 v=900/896\n"},
        {"fused key bytes", Route::fused_vulkan, -1, 0, GGML_TYPE_QJL1_256, 0,
         "FusedAttn quantize wrote k=0/544 v=896/896\n"},
        {"Metal fused key rows", Route::fused_metal, GGML_TYPE_QJL1_256, 36, -1, 0,
         "fused QJL row size mismatch: ggml=36 local=34\n"},
        {"Metal fused value rows", Route::fused_metal, GGML_TYPE_TBQ3, 60, -1, 0,
         "fused TBQ3 row size mismatch: ggml=60 local=56\n"},
        {"Metal fused key bytes", Route::fused_metal, -1, 0, GGML_TYPE_QJL1_256, 543,
         "ggml_quantize_chunk(QJL fused K) wrote 543 bytes, expected 544\n"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        const bool metal_form = tc.route == Route::fused_metal;
        const char *tag = metal_form ? "[route_probe]" : "[vulkan_route_probe]";
        int backends = 0;
        const RouteEnv env{tag,
                           [&backends]() -> ggml_backend_t {
                               ++backends;
                               return ggml_backend_cpu_init();
                           },
                           metal_form ? Wording::metal : Wording::vulkan};
        g_row_type = tc.row_type;
        g_row_bytes = static_cast<size_t>(tc.row_bytes);
        g_quant_type = tc.quant_type;
        g_quant_bytes = static_cast<size_t>(tc.quant_bytes);
        float diff = -1.0f;
        CaptureStdout();
        CaptureStderr();
        bool ok = true;
        switch (tc.route) {
        case Route::qjl: ok = run_qjl_smoke(env, &diff); break;
        case Route::polar1: ok = run_polar_smoke(env, true, false, &diff); break;
        case Route::preht0: ok = run_polar_smoke(env, false, true, &diff); break;
        case Route::tcq: ok = run_tbq_smoke(env, kTbqTurbo3Tcq, &diff); break;
        case Route::fused_vulkan: ok = run_fused_attn_smoke(env, &diff); break;
        case Route::fused_metal: ok = run_fused_qjl_tbq_smoke(env, &diff); break;
        }
        const std::string out = GetCapturedStdout();
        const std::string err = GetCapturedStderr();
        g_row_type = g_quant_type = -1;
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, std::string(tag) + " " + tc.line);
        EXPECT_EQ(out, "");
        EXPECT_EQ(backends, 0);
        EXPECT_EQ(diff, -1.0f);
    }
}

// A layer whose Turbo3-TCQ rows are not 52 bytes fails that route alone; the
// suite runs on and its last line counts one failed route.
TEST(RouteLayerFaults, OneWrongRowSizeFailsOneRouteOfTheSuite) {
    const char *tag = kMetal ? "[route_probe]" : "[vulkan_route_probe]";
    const RouteEnv env{tag, [] { return ggml_backend_cpu_init(); }, kMetal ? Wording::metal : Wording::vulkan};
    g_row_type = GGML_TYPE_TURBO3_TCQ;
    g_row_bytes = 56;
    CaptureStdout();
    CaptureStderr();
    const int status = kMetal ? run_metal_suite(env) : run_vulkan_suite(env);
    const std::string out = GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    g_row_type = -1;
    EXPECT_EQ(status, 1);
    const std::string t(tag);
    EXPECT_EQ(err, t + " TurboQuant3_TCQ row size mismatch: ggml=56 local=52\n" + t +
                       " FAIL GGML_OP_ATTN_SCORE_TBQ/turbo3_tcq\n" + t + " FAIL " + (kMetal ? "Metal" : "Vulkan") +
                       " dispatch suite: 1 graph route(s) failed\n");
    const std::string pass = t + " PASS ";
    size_t passes = 0;
    for (size_t at = out.find(pass); at != std::string::npos; at = out.find(pass, at + 1)) ++passes;
    EXPECT_EQ(passes, kMetal ? 8u : 6u) << out;
    EXPECT_EQ(out.find("turbo3_tcq"), std::string::npos) << out;
    EXPECT_EQ(out.find("dispatch suite"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvik::probes
