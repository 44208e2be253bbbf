// metal_perf core: options, statistics, inputs, compile messages, kernel sources.
#include <cmath>
#include <cstring>
#include <random>
#include <regex>
#include <set>

#include "metal_perf_test_env.h"

namespace {

using metal_perf::Options;
using metal_perf::parse_options;
using metal_perf::resolve_mode;
using metal_test::MetalPerfTest;

Options parse(std::vector<std::string> args) {
    std::vector<const char *> argv{"metal_perf"};
    for (const std::string &a : args) argv.push_back(a.c_str());
    return parse_options(static_cast<int>(argv.size()), argv.data());
}

TEST(MetalPerfOptions, ParsesValuesLikeTheCommandLineRules) {
    struct Case {
        std::vector<std::string> args;
        std::string mode;
        int iters, warmup, runs;
        bool out_set;
        std::string out;
    };
    const Case cases[] = {
        {{}, "default", -1, -1, -1, false, ""},
        {{"--iters", "  42"}, "default", 42, -1, -1, false, ""},   // leading blanks
        {{"--iters", "\t-7x"}, "default", -7, -1, -1, false, ""},  // sign, stops at 'x'
        {{"--iters", "abc"}, "default", 0, -1, -1, false, ""},     // no number reads 0
        {{"--warmup", "+5"}, "default", -1, 5, -1, false, ""},
        {{"--runs", "3", "--runs", "9"}, "default", -1, -1, 9, false, ""},  // later wins
        {{"--mode", "fused", "--mode", "Fused"}, "Fused", -1, -1, -1, false, ""},
        {{"--iters", "5", "--out"}, "default", 5, -1, -1, false, ""},  // last option ignored
        {{"--out", "x.json", "stray", "--iters", "2"}, "default", 2, -1, -1, true, "x.json"},
        {{"--iters", "--warmup", "4"}, "default", 0, -1, -1, false, ""},  // value consumed
        {{"--iters", "99999999999999999999"}, "default", 2147483647, -1, -1, false, ""},
        {{"--out", ""}, "default", -1, -1, -1, true, ""},
    };
    for (const Case &c : cases) {
        const Options o = parse(c.args);
        std::string label;
        for (const std::string &a : c.args) label += "[" + a + "]";
        EXPECT_EQ(o.mode, c.mode) << label;
        EXPECT_EQ(o.iters, c.iters) << label;
        EXPECT_EQ(o.warmup, c.warmup) << label;
        EXPECT_EQ(o.runs, c.runs) << label;
        EXPECT_EQ(o.out_set, c.out_set) << label;
        EXPECT_EQ(o.out, c.out) << label;
    }
}

TEST(MetalPerfOptions, EachModeReplacesWhatItDoesNotAccept) {
    struct Case {
        std::vector<std::string> args;
        int iters, warmup, runs;
        std::string path;
    };
    const Case cases[] = {
        {{}, 1000, 50, 1, "bench_results/m4max_2026-05-10.json"},
        {{"--iters", "0", "--warmup", "0", "--runs", "0"}, 1000, 0, 1, "bench_results/m4max_2026-05-10.json"},
        {{"--iters", "-3", "--warmup", "-1", "--runs", "1"}, 1000, 50, 1, "bench_results/m4max_2026-05-10.json"},
        {{"--iters", "7", "--runs", "2", "--out", "o.json"}, 7, 50, 2, "o.json"},
        {{"--mode", "Fused"}, 1000, 50, 1, "bench_results/m4max_2026-05-10.json"},
        {{"--mode", "tgsweep", "--runs", "5"}, 200, 50, 0, "bench_results/m4max_tgsweep_2026-05-10.json"},
        {{"--mode", "fp16ref"}, 1000, 100, 3, "bench_results/m4max_fp16ref_2026-05-10.json"},
        {{"--mode", "fp16ref", "--runs", "0"}, 1000, 100, 3, "bench_results/m4max_fp16ref_2026-05-10.json"},
        {{"--mode", "fp16ref", "--runs", "1"}, 1000, 100, 1, "bench_results/m4max_fp16ref_2026-05-10.json"},
        {{"--mode", "batched", "--iters", "x"}, 32, 16, 0, "bench_results/m4max_batched_2026-05-10.json"},
        {{"--mode", "multiblock"}, 200, 30, 0, "bench_results/m4max_multiblock_2026-05-10.json"},
        {{"--mode", "fused", "--warmup", "0"}, 50, 0, 0, "bench_results/m4max_fused_2026-05-12.json"},
    };
    for (const Case &c : cases) {
        const metal_perf::ModeSettings s = resolve_mode(parse(c.args));
        std::string label;
        for (const std::string &a : c.args) label += "[" + a + "]";
        EXPECT_EQ(s.iters, c.iters) << label;
        EXPECT_EQ(s.warmup, c.warmup) << label;
        EXPECT_EQ(s.runs, c.runs) << label;
        EXPECT_EQ(s.out_path, c.path) << label;
    }
}

TEST(MetalPerfStatistics, PercentileInterpolatesBetweenSortedSamples) {
    using metal_perf::percentile;
    EXPECT_EQ(percentile({}, 0.5), 0.0);
    EXPECT_EQ(percentile({}, 0.99), 0.0);
    EXPECT_EQ(percentile({7.25}, 0.5), 7.25);
    EXPECT_EQ(percentile({7.25}, 0.99), 7.25);
    EXPECT_DOUBLE_EQ(percentile({30.0, 10.0}, 0.5), 20.0);
    EXPECT_DOUBLE_EQ(percentile({30.0, 10.0}, 0.99), 0.01 * 10.0 + 0.99 * 30.0);
    EXPECT_EQ(percentile({5.0, 1.0, 3.0}, 0.5), 3.0);  // lo == hi picks the sample
    EXPECT_DOUBLE_EQ(percentile({4.0, 1.0, 3.0, 2.0}, 0.5), 2.5);
    EXPECT_EQ(metal_perf::variance_pct(0.0, 5.0), 0.0);
    EXPECT_DOUBLE_EQ(metal_perf::variance_pct(10.0, 12.5), 25.0);
}

TEST(MetalPerfStatistics, DerivedMetricsAreZeroWithoutAPositiveMedian) {
    const metal_perf::DerivedMetrics d = metal_perf::derive_metrics(100.0, 7864832, 131072);
    EXPECT_DOUBLE_EQ(d.bandwidth_GBs, 78.64832);
    EXPECT_DOUBLE_EQ(d.bandwidth_pct_of_peak, 78.64832 * 100.0 / 546.0);
    EXPECT_DOUBLE_EQ(d.gflops_dot_only, 131072.0 * 256.0 / 1e-4 / 1e9);
    EXPECT_DOUBLE_EQ(d.blocks_per_s, 131072.0 / 1e-4);
    EXPECT_DOUBLE_EQ(d.tokens_per_s_single_kernel_decode, 1e6 / 8000.0);
    for (const double m : {0.0, -1.0}) {
        const metal_perf::DerivedMetrics z = metal_perf::derive_metrics(m, 7864832, 131072);
        EXPECT_EQ(z.bandwidth_GBs, 0.0);
        EXPECT_EQ(z.bandwidth_pct_of_peak, 0.0);
        EXPECT_EQ(z.gflops_dot_only, 0.0);
        EXPECT_EQ(z.blocks_per_s, 0.0);
        EXPECT_EQ(z.tokens_per_s_single_kernel_decode, 0.0);
    }
}

TEST(MetalPerfStatistics, BestMultiBlockIsTheFirstMinimum) {
    struct Case {
        std::vector<double> medians;  // for N = 1, 2, 4, 8, 16, 32
        double single;
        int optimal_N;
        double best, speedup;
    };
    const Case cases[] = {
        {{50, 20, 30, 20, 40, 60}, 40, 2, 20, 2.0},  // N=2 and N=8 tie: the smaller N
        {{10, 20, 30, 40, 50, 60}, 5, 1, 10, 0.5},
        {{50, 40, 0, 30, 0, 60}, 40, 4, 0, 1.0},  // a best median of 0 gives 1.0
    };
    for (const Case &c : cases) {
        metal_perf::PerKernelOut out;
        out.single_gpu_med_us = c.single;
        const int grid[6] = {1, 2, 4, 8, 16, 32};
        for (int i = 0; i < 6; ++i) out.multi.push_back({grid[i], c.medians[size_t(i)], 0.0, 0.0});
        metal_perf::choose_best(out);
        EXPECT_EQ(out.optimal_N, c.optimal_N);
        EXPECT_EQ(out.best_gpu_med_us, c.best);
        EXPECT_DOUBLE_EQ(out.speedup_vs_single, c.speedup);
    }
}

TEST(MetalPerfReport, DeviceNameIsEscapedAsAJsonString) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"Apple M4 Max", "Apple M4 Max"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"line\nnext\ttab\r", "line\\nnext\\ttab\\r"},
        {std::string("x\x01y\x1f", 4), "x\\u0001y\\u001f"},
        {"caf\xc3\xa9 \xe2\x80\x94", "caf\xc3\xa9 \xe2\x80\x94"},  // UTF-8 passes through
    };
    for (const Case &c : cases) EXPECT_EQ(metal_perf::json_escape(c.in), c.out) << c.in;
}

TEST(MetalPerfInputs, GeneratorsFollowTheSeededEngine) {
    // Random bytes are the low bytes of consecutive engine outputs.
    std::mt19937 engine(162);
    const std::vector<uint8_t> bytes = metal_perf::random_bytes(1000, 162);
    for (size_t i = 0; i < bytes.size(); ++i) {
        ASSERT_EQ(bytes[i], static_cast<uint8_t>(engine() & 0xFF)) << i;
    }
    // Normal floats come from a fresh distribution over a fresh engine.
    std::mt19937 e2(0xCAFEFACE);
    std::normal_distribution<float> dist(0.0f, 0.18f);
    const std::vector<float> cb = metal_perf::normal_floats(512, 0.0f, 0.18f, 0xCAFEFACE);
    for (size_t i = 0; i < cb.size(); ++i) ASSERT_EQ(cb[i], dist(e2)) << i;
}

TEST(MetalPerfInputs, WalshHadamardIsUnnormalisedNaturalOrder) {
    // Row i of the Sylvester matrix: (-1)^popcount(i & j).
    std::vector<float> x(128, 0.0f);
    x[5] = 1.0f;
    metal_perf::walsh_hadamard_128(x.data());
    for (int i = 0; i < 128; ++i) {
        EXPECT_EQ(x[size_t(i)], (__builtin_popcount(unsigned(i & 5)) % 2) ? -1.0f : 1.0f) << i;
    }
    std::vector<float> y(128);
    for (int i = 0; i < 128; ++i) y[size_t(i)] = float(i % 7) - 3.0f;
    std::vector<float> z = y;
    metal_perf::walsh_hadamard_128(z.data());
    metal_perf::walsh_hadamard_128(z.data());
    for (int i = 0; i < 128; ++i) EXPECT_EQ(z[size_t(i)], 128.0f * y[size_t(i)]) << i;
}

TEST(MetalPerfInputs, HalfConversionRoundsToNearestEven) {
    auto f = [](uint32_t bits) {
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    };
    struct Case {
        float in;
        uint16_t out;
    };
    const Case cases[] = {
        {1.0f, 0x3C00},          {-2.0f, 0xC000},         {f(0x3F801000), 0x3C00},  // 1 + 2^-11: tie, to even (down)
        {f(0x3F803000), 0x3C02},                                                    // 1 + 3*2^-11: tie, to even (up)
        {f(0x3F801001), 0x3C01},                                                    // just above the tie
        {65504.0f, 0x7BFF},      {65519.0f, 0x7BFF},      {65520.0f, 0x7C00},  // tie with an odd mantissa rounds into infinity
        {1e6f, 0x7C00},          {-1e6f, 0xFC00},         {f(0x33800000), 0x0001},  // 2^-24
        {f(0x33000000), 0x0000},                                                    // 2^-25: tie, to even (zero)
        {f(0x33000001), 0x0001},                                                    // just above 2^-25
        {f(0x33C00000), 0x0002},                                                    // 1.5 * 2^-24: tie, to even (2)
        {f(0x387FF000), 0x0400},                                                    // rounds up out of the subnormals
        {f(0xB2800000), 0x8000},                                                    // -2^-26
        {f(0x00000001), 0x0000}, {f(0x7F800000), 0x7C00}, {f(0x7FC12345), 0x7E00}, {f(0xFFC00001), 0xFE00},
    };
    for (const Case &c : cases) {
        uint32_t bits;
        std::memcpy(&bits, &c.in, sizeof bits);
        EXPECT_EQ(metal_perf::fp32_to_fp16_rne(c.in), c.out) << std::hex << bits;
    }
}

// ---- compile_kernel -------------------------------------------------------------

class MetalPerfCompile : public MetalPerfTest {};

TEST_F(MetalPerfCompile, EachFailureGivesItsOneMessage) {
    struct Case {
        const char *what;
        std::function<void(MetalPerfCompile &)> setup;
        std::string path, function, message;
    };
    const Case cases[] = {
        {"missing file", [](MetalPerfCompile &) {}, "../metal/none.metal", "kernel_x",
         "[metal_perf] cannot read ../metal/none.metal"},
        {"a directory", [](MetalPerfCompile &t) { std::filesystem::create_directory(t.kernel_path("dir.metal")); },
         "../metal/dir.metal", "k", "[metal_perf] cannot read ../metal/dir.metal"},
        {"not UTF-8",
         [](MetalPerfCompile &t) { metal_test::write_text(t.kernel_path("bad.metal"), "kernel void k(\xff\xfe)"); },
         "../metal/bad.metal", "k", "[metal_perf] cannot read ../metal/bad.metal"},
        {"compile error",
         [](MetalPerfCompile &t) {
             metal_test::write_text(t.kernel_path("err.metal"), "#error broken\nkernel void k() {}");
         },
         "../metal/err.metal", "k", "[metal_perf] ../metal/err.metal: compile failed: fake compiler: syntax error"},
        {"missing function", [](MetalPerfCompile &) {}, "../metal/qjl.metal", "kernel_nope",
         "[metal_perf] ../metal/qjl.metal: kernel kernel_nope not found"},
        {"pipeline error", [](MetalPerfCompile &t) { t.state.pipeline_failures.insert("kernel_turbo4_dot"); },
         "../metal/turbo4.metal", "kernel_turbo4_dot",
         "[metal_perf] ../metal/turbo4.metal: pipeline failed: fake pipeline: threadgroup memory "
         "exceeded"},
        {"SIMD-groups narrower than the kernels' 32 lanes", [](MetalPerfCompile &t) { t.state.execution_width = 16; },
         "../metal/qjl.metal", "kernel_attn_score_qjl1_256",
         "[metal_perf] ../metal/qjl.metal: pipeline failed: its SIMD-groups have 16 lanes; the "
         "kernels need 32"},
    };
    for (const Case &c : cases) {
        state = metal_fake::FakeState();
        c.setup(*this);
        metal_fake::FakePlatform platform(state);
        metal_fake::FakeDevice device(state, platform);
        testing::internal::CaptureStderr();
        metal_perf::GpuRef p = metal_perf::compile_kernel(device, c.path, c.function);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(p) << c.what;
        EXPECT_EQ(err, c.message + "\n") << c.what;
        EXPECT_EQ(state.live_handles, 0) << c.what;  // the library and function were released
    }
    // A good kernel builds, and every call reads and compiles the file anew.
    state = metal_fake::FakeState();
    metal_fake::FakePlatform platform(state);
    metal_fake::FakeDevice device(state, platform);
    const size_t before = state.compiled_sources.size();
    {
        metal_perf::GpuRef a = metal_perf::compile_kernel(device, "../metal/polar.metal", "kernel_mul_mv_q4_polar_f32");
        metal_perf::GpuRef b =
            metal_perf::compile_kernel(device, "../metal/polar.metal", "kernel_mul_mv_q4_polar_preht_f32");
        EXPECT_TRUE(a);
        EXPECT_TRUE(b);
        EXPECT_EQ(state.compiled_sources.size(), before + 2);
    }
    EXPECT_EQ(state.live_handles, 0);
}

#ifndef __APPLE__
TEST(MetalPerfProgram, WithoutAMetalDeviceItSaysSoAndFails) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const char *argv[] = {"metal_perf", "--mode", "fused"};
    const int status = metal_perf::metal_perf_main(3, argv, metal_perf::system_platform(),
                                                   [] { return metal_perf::create_system_default_device(); });
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "[metal_perf] no Metal device\n");
    EXPECT_EQ(out, "");
}
#endif

// ---- kernel sources ---------------------------------------------------------------

// Nothing here compiles the Metal sources, so check what the benchmark binds:
// each function exists in its file and declares exactly the buffer indices the
// benchmark sets.
TEST(MetalKernelSources, EveryFunctionDeclaresTheBoundBufferIndices) {
    struct Case {
        const char *file;
        const char *function;
        std::set<int> buffers;
    };
    const Case cases[] = {
        {"turbo3.metal", "kernel_turbo3_dot", {0, 1, 2, 3}},
        {"turbo3.metal", "kernel_turbo3_dot_multi", {0, 1, 2, 3}},
        {"turbo4.metal", "kernel_turbo4_dot", {0, 1, 2, 3}},
        {"turbo4.metal", "kernel_turbo4_dot_multi", {0, 1, 2, 3}},
        {"turbo3_tcq.metal", "kernel_turbo3_tcq_dot", {0, 1, 2, 3, 4}},
        {"turbo3_tcq.metal", "kernel_turbo3_tcq_dot_multi", {0, 1, 2, 3, 4}},
        {"qjl.metal", "kernel_attn_score_qjl1_256", {0, 1, 2, 3}},
        {"qjl.metal", "kernel_attn_score_qjl1_256_multi", {0, 1, 2, 3}},
        {"polar.metal", "kernel_mul_mv_q4_polar_f32", {0, 1, 2, 3}},
        {"polar.metal", "kernel_mul_mv_q4_polar_preht_f32", {0, 1, 2, 3}},
        {"fused_attn_qjl_tbq.metal", "kernel_fused_attn_qjl_tbq3_f32", {0, 1, 2, 3, 4}},
        {"fused_attn_qjl_polar.metal", "kernel_fused_attn_qjl_polar_f32", {0, 1, 2, 3, 4}},
    };
    auto signature = [](const std::string &text, const std::string &function) {
        const std::string head = "kernel void " + function + "(";
        const size_t at = text.find(head);
        if (at == std::string::npos) return std::string();
        const size_t end = text.find(") {", at);
        return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    };
    auto indices = [](const std::string &sig) {
        std::set<int> found;
        const std::regex re("\\[\\[buffer\\(([0-9]+)\\)\\]\\]");
        for (std::sregex_iterator it(sig.begin(), sig.end(), re), e; it != e; ++it) {
            found.insert(std::stoi((*it)[1].str()));
        }
        return found;
    };
    for (const Case &c : cases) {
        const std::string text = metal_test::read_text(std::string(METAL_SOURCE_DIR) + "/" + c.file);
        const std::string sig = signature(text, c.function);
        ASSERT_FALSE(sig.empty()) << c.file << ": " << c.function;
        EXPECT_EQ(indices(sig), c.buffers) << c.file << ": " << c.function;
    }
    // The embedded baseline follows the same contract.
    const std::string fp16 = metal_perf::kFp16DotBaselineSource;
    const std::string sig = signature(fp16, "fp16_dot_baseline");
    ASSERT_FALSE(sig.empty());
    EXPECT_EQ(indices(sig), (std::set<int>{0, 1, 2, 3}));
    EXPECT_NE(fp16.find("struct Fp16RefArgs"), std::string::npos);
}

// The benchmark compiles with the default options, which enable fast math:
// the compiler may then fold isnan(), isinf() and isfinite() to constants, so
// a kernel that must tell non-finite scores apart (the fused softmax on random
// key bytes) reads stored bits instead (the kernel tests run it under the CPU
// stand-in's fast math as well).
TEST(MetalKernelSources, NoKernelReliesOnFloatClassFunctionsUnderFastMath) {
    auto code_of = [](const std::string &text) {  // the text without its comments
        return std::regex_replace(std::regex_replace(text, std::regex("//[^\\n]*"), ""),
                                  std::regex("/\\*[\\s\\S]*?\\*/"), "");
    };
    const std::regex call("\\b(isnan|isinf|isfinite|isnormal)\\s*\\(");
    std::vector<std::pair<std::string, std::string>> sources;
    for (const auto &entry : std::filesystem::directory_iterator(METAL_SOURCE_DIR)) {
        if (entry.path().extension() == ".metal") {
            sources.emplace_back(entry.path().filename().string(), metal_test::read_text(entry.path().string()));
        }
    }
    sources.emplace_back("fp16_dot_baseline", metal_perf::kFp16DotBaselineSource);
    ASSERT_GE(sources.size(), 8u);
    for (const auto &[name, text] : sources) {
        EXPECT_FALSE(std::regex_search(code_of(text), call)) << name;
    }
}

}  // namespace
