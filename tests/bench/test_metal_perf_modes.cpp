// metal_perf end to end through the fake GPU: every mode's progress lines,
// table and report, the timing rules, the bindings it encodes, its failures.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "metal_perf_test_env.h"

namespace {

using metal_fake::CommandBufferRecord;
using metal_fake::Timing;
using metal_test::MetalPerfTest;
using metal_test::RunResult;
using metal_test::split_lines;
using metal_test::u32_fields;

using Lines = std::vector<std::string>;

// turbo3: warm-up and probe take calls 0..2; two runs of three iterations then
// see 10, 11, 12 and 100, 200, 300, so the median over all six samples (56)
// differs from the median of the per-run medians (105.5). polar_preht reports
// zero GPU time; the others alternate 100 and 50.
Timing default_timing(const CommandBufferRecord &cb, int call) {
    if (cb.function == "kernel_turbo3_dot") {
        static const double t[] = {1, 1, 1, 10, 11, 12, 100, 200, 300};
        return Timing{call < 9 ? t[call] : 5.0, 200000};
    }
    if (cb.function == "kernel_mul_mv_q4_polar_preht_f32") return Timing{0.0, 200000};
    return Timing{50.0 * (1 + call % 2), 150000};
}

// Adjacent string literals join into one element, so a table row split over two source lines is
// still a single output line. A missing comma between two rows would merge them without a compile
// error. The bandwidth column is bytes per dispatch over the GPU median: for turbo3, 7864832 bytes
// / 56 µs = 140.44 GB/s, which is 25.7% of the 546 GB/s peak.
const Lines kDefaultStdout = {
    "[metal_perf] device=Fake GPU mode=default",
    "[metal_perf] warming up (2 outer × 6 kernels)...",
    "[metal_perf] slowest kernel ~200 µs/run; using N=3",
    "[metal_perf] measuring 3 iterations × 2 runs × 6 kernels (interleaved)...",
    "[metal_perf] total measurement wall: 0.11s",
    "",
    "kernel       |   gpu_med_us |   gpu_p99_us |   cpu_med_us |       bw_GBs |     bw_pct |       "
    "gflops",
    "-------------+--------------+--------------+--------------+--------------+------------+-------"
    "-------",
    "turbo3       |        56.00 |       295.00 |       200.00 |       140.44 |      25.7% |    "
    "599.2 GF/s",
    "turbo4       |        75.00 |       100.00 |       150.00 |       132.83 |      24.3% |    "
    "447.4 GF/s",
    "turbo3_tcq   |        75.00 |       100.00 |       150.00 |        97.90 |      17.9% |    "
    "447.4 GF/s",
    "qjl          |        75.00 |       100.00 |       150.00 |        22.28 |       4.1% |    "
    "447.4 GF/s",
    "polar        |        75.00 |       100.00 |       150.00 |       150.30 |      27.5% |    "
    "447.4 GF/s",
    "polar_preht  |         0.00 |         0.00 |       200.00 |         0.00 |       0.0% |      "
    "0.0 GF/s",
    "",
    "[metal_perf] wrote r.json",
};

Lines default_kernel_object(const std::string &name, const std::string &fn, const std::string &bytes,
                            const std::string &gpu, const std::string &cpu, const std::string &bw,
                            const std::string &pct, const std::string &gf, const std::string &bps,
                            const std::string &runs, const std::string &tps, bool last) {
    return {"    {",
            "      \"name\": \"" + name + "\",",
            "      \"kernel_function\": \"" + fn + "\",",
            "      \"n_outputs\": 131072,",
            "      \"bytes_per_dispatch\": " + bytes + ",",
            "      \"gpu_us\": { " + gpu + " },",
            "      \"cpu_us\": { " + cpu + " },",
            "      \"bandwidth_GBs\": " + bw + ",",
            "      \"bandwidth_pct_of_peak\": " + pct + ",",
            "      \"gflops_dot_only\": " + gf + ",",
            "      \"blocks_per_s\": " + bps + ",",
            "      \"per_run_median_us\": { " + runs + " },",
            "      \"tokens_per_s_single_kernel_decode\": " + tps,
            last ? "    }" : "    },"};
}

Lines default_report() {
    Lines r = {
        "{",
        "  \"device\": \"Fake GPU\",",
        "  \"date\": \"2026-05-10\",",
        "  \"iterations\": 3,",
        "  \"warmup\": 2,",
        "  \"runs\": 2,",
        "  \"peak_bandwidth_GBs\": 546.0,",
        "  \"workload\": {",
        "    \"description\": \"single attention step, 9B-class decode\",",
        "    \"head_dim\": 128, \"seq\": 4096, \"kv_heads\": 32,",
        "    \"q_heads\": 32, \"qjl_q_heads\": 32, \"qjl_kv_heads\": 8,",
        "    \"polar_rows\": 131072, \"turbo_n_kv\": 131072",
        "  },",
        "  \"kernels\": [",
    };
    const std::string alt_gpu = "\"median\": 75.0000, \"p50\": 75.0000, \"p99\": 100.0000, \"min\": "
                                "50.0000, \"max\": 100.0000";
    const std::string alt_cpu = "\"median\": 150.0000, \"p99\": 150.0000";
    const std::string alt_runs = "\"min\": 50.0000, \"max\": 100.0000, \"variance_pct\": 100.0000";
    const std::vector<Lines> objects = {
        default_kernel_object("turbo3", "kernel_turbo3_dot", "7864832",
                              "\"median\": 56.0000, \"p50\": 56.0000, \"p99\": 295.0000, \"min\": "
                              "10.0000, \"max\": 300.0000",
                              "\"median\": 200.0000, \"p99\": 200.0000", "140.4434", "25.7222", "599.1863",
                              "2340571428.57", "\"min\": 11.0000, \"max\": 200.0000, \"variance_pct\": 1718.1818",
                              "223.21", false),
        default_kernel_object("turbo4", "kernel_turbo4_dot", "9961984", alt_gpu, alt_cpu, "132.8265", "24.3272",
                              "447.3924", "1747626666.67", alt_runs, "166.67", false),
        default_kernel_object("turbo3_tcq", "kernel_turbo3_tcq_dot", "7342592", alt_gpu, alt_cpu, "97.9012", "17.9306",
                              "447.3924", "1747626666.67", alt_runs, "166.67", false),
        default_kernel_object("qjl", "kernel_attn_score_qjl1_256", "1671168", alt_gpu, alt_cpu, "22.2822", "4.0810",
                              "447.3924", "1747626666.67", alt_runs, "166.67", false),
        default_kernel_object("polar", "kernel_mul_mv_q4_polar_f32", "11272704", alt_gpu, alt_cpu, "150.3027",
                              "27.5280", "447.3924", "1747626666.67", alt_runs, "166.67", false),
        default_kernel_object("polar_preht", "kernel_mul_mv_q4_polar_preht_f32", "11272704",
                              "\"median\": 0.0000, \"p50\": 0.0000, \"p99\": 0.0000, \"min\": 0.0000, \"max\": 0.0000",
                              "\"median\": 200.0000, \"p99\": 200.0000", "0.0000", "0.0000", "0.0000", "0.00",
                              "\"min\": 0.0000, \"max\": 0.0000, \"variance_pct\": 0.0000", "0.00", true),
    };
    for (const Lines &o : objects) r.insert(r.end(), o.begin(), o.end());
    const Lines tail = {
        "  ],",
        "  \"counter_sample_buffer\": {",
        "    \"available\": false,",
        "    \"note\": \"MTLCounterSampleBuffer with stage boundaries on Apple Silicon requires the "
        "kernel-level GPU counter set, which is gated behind the developer-mode entitlement and is "
        "not exposed to non-privileged processes. metal_perf falls back to "
        "MTLCommandBuffer.GPUStartTime/GPUEndTime, which is entitlement-free and gives end-to-end "
        "command-buffer GPU time at µs resolution.\"",
        "  }",
        "}",
    };
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
}

TEST_F(MetalPerfTest, DefaultModeTablesAndReportOverAllRuns) {
    state.timing = default_timing;
    const RunResult r = run({"--iters", "3", "--warmup", "2", "--runs", "2", "--out", "r.json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out_lines(), kDefaultStdout);
    EXPECT_EQ(report("r.json"), default_report());
    // 2 warm-ups + 1 probe + 3 x 2 measured dispatches per kernel, each its own command buffer.
    EXPECT_EQ(state.count("kernel_turbo3_dot", 1), 9);
    EXPECT_EQ(state.command_buffers.size(), 54u);
    // Interleaved: within an iteration the six kernels run in table order.
    const char *order[6] = {"kernel_turbo3_dot",          "kernel_turbo4_dot",
                            "kernel_turbo3_tcq_dot",      "kernel_attn_score_qjl1_256",
                            "kernel_mul_mv_q4_polar_f32", "kernel_mul_mv_q4_polar_preht_f32"};
    for (size_t i = 0; i < state.command_buffers.size(); ++i) {
        EXPECT_EQ(state.command_buffers[i].function, order[i % 6]) << i;
    }
    // Each dispatch has a release scope of its own inside the whole-run scope,
    // and everything the run created was released.
    for (const CommandBufferRecord &cb : state.command_buffers) EXPECT_EQ(cb.scope_depth, 2);
    EXPECT_EQ(state.scopes_opened, 1 + 54);
    EXPECT_EQ(state.live_handles, 0);
}

TEST_F(MetalPerfTest, DefaultModeMedianIsOverEverySampleOfEveryRun) {
    // No warm-up; call 0 is the probe. Three runs of two: (100, 200), (1, 2), (3, 300).
    state.timing = [](const CommandBufferRecord &cb, int call) {
        static const double t[] = {9, 100, 200, 1, 2, 3, 300};
        return Timing{cb.function == "kernel_turbo3_dot" ? t[call] : 10.0, 1000};
    };
    const RunResult r = run({"--iters", "2", "--warmup", "0", "--runs", "3", "--out", "r.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(state.count("kernel_turbo3_dot", 1), 1 + 3 * 2);
    const Lines rep = report("r.json");
    ASSERT_GT(rep.size(), 26u);
    EXPECT_EQ(rep[5], "  \"runs\": 3,");
    // Median of the six samples (51.5), not of the run medians (150); p99, min
    // and max over all six; the spread over the three run medians.
    EXPECT_EQ(rep[19], "      \"gpu_us\": { \"median\": 51.5000, \"p50\": 51.5000, \"p99\": 295.0000, "
                       "\"min\": 1.0000, \"max\": 300.0000 },");
    EXPECT_EQ(rep[25], "      \"per_run_median_us\": { \"min\": 1.5000, \"max\": 151.5000, "
                       "\"variance_pct\": 10000.0000 },");
    EXPECT_EQ(r.out_lines()[3], "[metal_perf] measuring 2 iterations × 3 runs × 6 kernels (interleaved)...");
}

// What one command buffer binds: buffer sizes by index, by-value records as
// u32 fields, and the launch shape.
struct Layout {
    std::map<uint32_t, size_t> buffer_bytes;
    std::map<uint32_t, std::vector<uint32_t>> records;
    uint64_t grid[3];
    uint64_t threads[3];
};

Layout layout_of(const metal_fake::FakeState &s, const CommandBufferRecord &cb) {
    Layout l{};
    for (const auto &[index, b] : cb.bindings) {
        if (b.is_buffer) {
            l.buffer_bytes[index] = s.buffers[size_t(b.buffer_id)].size();
        } else {
            l.records[index] = u32_fields(b.bytes);
        }
    }
    const auto &d = cb.dispatches.at(0);
    l.grid[0] = d.first.width, l.grid[1] = d.first.height, l.grid[2] = d.first.depth;
    l.threads[0] = d.second.width, l.threads[1] = d.second.height, l.threads[2] = d.second.depth;
    return l;
}

const CommandBufferRecord &first_of(const metal_fake::FakeState &s, const std::string &fn) {
    for (const CommandBufferRecord &cb : s.command_buffers) {
        if (cb.function == fn) return cb;
    }
    static CommandBufferRecord none;
    ADD_FAILURE() << "no command buffer for " << fn;
    return none;
}

template <class T>
std::vector<uint8_t> as_bytes(const std::vector<T> &v) {
    std::vector<uint8_t> b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

TEST_F(MetalPerfTest, DefaultModeBindsEachKernelAsItsFamilyExpects) {
    const RunResult r = run({"--iters", "1", "--warmup", "0", "--out", "r.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct Expect {
        const char *function;
        std::map<uint32_t, size_t> buffers;
        std::map<uint32_t, std::vector<uint32_t>> records;
        uint64_t grid_y;
    };
    const std::vector<uint32_t> turbo = {128, 131072, 4, 0, 0};
    const std::vector<uint32_t> polar = {131072, 128, 0};
    const Expect cases[] = {
        {"kernel_turbo3_dot", {{0, 512}, {1, 7340032}, {2, 524288}}, {{3, turbo}}, 1},
        {"kernel_turbo4_dot", {{0, 512}, {1, 9437184}, {2, 524288}}, {{3, turbo}}, 1},
        {"kernel_turbo3_tcq_dot", {{0, 512}, {1, 6815744}, {2, 524288}, {3, 2048}}, {{4, {128, 131072, 1, 0, 0}}}, 1},
        {"kernel_attn_score_qjl1_256", {{0, 32768}, {1, 1114112}, {2, 524288}}, {{3, {32, 8, 4096, 256}}}, 4096},
        {"kernel_mul_mv_q4_polar_f32", {{0, 10747904}, {1, 512}, {2, 524288}}, {{3, polar}}, 1},
        {"kernel_mul_mv_q4_polar_preht_f32", {{0, 10747904}, {1, 512}, {2, 524288}}, {{3, polar}}, 1},
    };
    for (const Expect &e : cases) {
        const Layout l = layout_of(state, first_of(state, e.function));
        EXPECT_EQ(l.buffer_bytes, e.buffers) << e.function;
        EXPECT_EQ(l.records, e.records) << e.function;
        const uint64_t grid_x = e.grid_y == 1 ? 131072 : 32;
        EXPECT_EQ(l.grid[0], grid_x) << e.function;
        EXPECT_EQ(l.grid[1], e.grid_y) << e.function;
        EXPECT_EQ(l.grid[2], 1u) << e.function;
        EXPECT_EQ(l.threads[0], 32u) << e.function;
        EXPECT_EQ(l.threads[1], 1u) << e.function;
    }
    // Contents: seeded inputs, the transformed Polar query, cleared outputs, and
    // buffers of their own for every record.
    auto buffer = [&](const char *fn, uint32_t index) -> const std::vector<uint8_t> & {
        return state.buffers[size_t(first_of(state, fn).bindings.at(index).buffer_id)];
    };
    EXPECT_EQ(buffer("kernel_turbo3_dot", 0), as_bytes(metal_perf::normal_floats(128, 0, 1, 161)));
    EXPECT_EQ(buffer("kernel_turbo4_dot", 1), metal_perf::random_bytes(131072 * 72, 163));
    EXPECT_EQ(buffer("kernel_turbo3_tcq_dot", 3), as_bytes(metal_perf::normal_floats(512, 0, 0.18f, 0xCAFEFACE)));
    EXPECT_EQ(buffer("kernel_attn_score_qjl1_256", 0), as_bytes(metal_perf::normal_floats(8192, 0, 1, 177)));
    std::vector<float> q = metal_perf::normal_floats(128, 0, 1, 193);
    EXPECT_EQ(buffer("kernel_mul_mv_q4_polar_f32", 1), as_bytes(q));
    metal_perf::walsh_hadamard_128(q.data());
    EXPECT_EQ(buffer("kernel_mul_mv_q4_polar_preht_f32", 1), as_bytes(q));
    EXPECT_EQ(buffer("kernel_mul_mv_q4_polar_preht_f32", 0), metal_perf::random_bytes(131072 * 82, 194));
    std::set<int> ids;
    for (const char *fn :
         {"kernel_turbo3_dot", "kernel_turbo4_dot", "kernel_turbo3_tcq_dot", "kernel_attn_score_qjl1_256",
          "kernel_mul_mv_q4_polar_f32", "kernel_mul_mv_q4_polar_preht_f32"}) {
        const std::vector<uint8_t> &out = buffer(fn, 2);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; })) << fn;
        for (const auto &[index, b] : first_of(state, fn).bindings) {
            if (b.is_buffer) {
                EXPECT_TRUE(ids.insert(b.buffer_id).second) << fn << " index " << index;
            }
        }
    }
}

TEST_F(MetalPerfTest, ProbeAboveFiveMillisecondsDropsToOneHundredIterations) {
    struct Case {
        int64_t probe_cpu_ns;  // CPU time of the polar probe dispatch
        double gpu_us;         // GPU time of every dispatch (never decides)
        const char *iters;
        const char *line;
        int n;
    };
    const Case cases[] = {
        {5000000, 9000.0, "7", "[metal_perf] slowest kernel ~5000 µs/run; using N=7", 7},
        {5000001, 1.0, "7", "[metal_perf] slowest kernel ~5000 µs/run > 5ms threshold; dropping to N=100", 100},
        {6000000, 1.0, "150", "[metal_perf] slowest kernel ~6000 µs/run > 5ms threshold; dropping to N=100", 100},
    };
    for (const Case &c : cases) {
        state = metal_fake::FakeState();
        state.timing = [&c](const CommandBufferRecord &cb, int call) {
            const bool probe = call == 0 && cb.function == "kernel_mul_mv_q4_polar_f32";
            return Timing{c.gpu_us, probe ? c.probe_cpu_ns : 1000};
        };
        const RunResult r = run({"--iters", c.iters, "--warmup", "0", "--out", "r.json"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Lines out = r.out_lines();
        ASSERT_GE(out.size(), 4u);
        EXPECT_EQ(out[2], c.line);
        EXPECT_EQ(out[3], "[metal_perf] measuring " + std::to_string(c.n) +
                              " iterations × 1 runs × 6 kernels (interleaved)...");
        EXPECT_EQ(report("r.json")[3], "  \"iterations\": " + std::to_string(c.n) + ",");
        EXPECT_EQ(state.count("kernel_turbo3_dot", 1), 1 + c.n);
    }
}

TEST_F(MetalPerfTest, AbortLineNamesTheFirstRecordThatFails) {
    struct Case {
        std::function<void(MetalPerfTest &)> setup;
        Lines err;
        size_t compiled;  // sources read and compiled before the abort
    };
    const Case cases[] = {
        {[](MetalPerfTest &t) { t.hide_function("polar.metal", "kernel_mul_mv_q4_polar_preht_f32"); },
         {"[metal_perf] ../metal/polar.metal: kernel kernel_mul_mv_q4_polar_preht_f32 not found",
          "[metal_perf] aborting: polar_preht pipeline failed"},
         6},
        {[](MetalPerfTest &t) { t.state.pipeline_failures.insert("kernel_mul_mv_q4_polar_f32"); },
         {"[metal_perf] ../metal/polar.metal: pipeline failed: fake pipeline: threadgroup memory "
          "exceeded",
          "[metal_perf] aborting: polar pipeline failed"},
         5},
        {[](MetalPerfTest &t) { t.state.execution_width = 16; },
         {"[metal_perf] ../metal/turbo3.metal: pipeline failed: its SIMD-groups have 16 lanes; the "
          "kernels need 32",
          "[metal_perf] aborting: turbo3 pipeline failed"},
         1},
        {[](MetalPerfTest &t) { std::filesystem::remove(t.kernel_path("turbo4.metal")); },
         {"[metal_perf] cannot read ../metal/turbo4.metal", "[metal_perf] aborting: turbo4 pipeline failed"},
         1},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        state = metal_fake::FakeState();
        c.setup(*this);
        const RunResult r = run({"--out", "r.json"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err_lines(), c.err);
        EXPECT_EQ(r.out_lines(), Lines{"[metal_perf] device=Fake GPU mode=default"});
        EXPECT_EQ(state.compiled_sources.size(), c.compiled);
        EXPECT_TRUE(state.command_buffers.empty());
        EXPECT_FALSE(std::filesystem::exists("r.json"));
        EXPECT_EQ(state.live_handles, 0);
    }
}

Timing tgsweep_timing(const CommandBufferRecord &cb, int) {
    const double base = cb.function == "kernel_attn_score_qjl1_256" ? 40.0 : 80.0;
    return Timing{base + double(cb.dispatches[0].second.width) / 32.0, 1000};
}

TEST_F(MetalPerfTest, ThreadgroupSweepRecordsSizesThePipelineRejects) {
    state.timing = tgsweep_timing;
    state.max_threads = 64;
    state.device_name = "GPU \"X\"\\\n";
    const RunResult r = run({"--mode", "tgsweep", "--iters", "2", "--warmup", "1", "--runs", "5", "--out", "t.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Lines out = {
        "[metal_perf] device=GPU \"X\"\\",  // the name is printed as it is
        " mode=tgsweep",
        "",
        "[tgsweep] iters=2 warmup=1",
        "kernel   |   tg | status             |   gpu_med_us |   gpu_p99_us",
        "---------+------+--------------------+--------------+--------------",
        "qjl      |   32 | ok                 |        41.00 |        41.00",
        "qjl      |   64 | ok                 |        42.00 |        42.00",
        "qjl      |  128 | exceeds_pso_max    |         0.00 |         0.00",
        "qjl      |  256 | exceeds_pso_max    |         0.00 |         0.00",
        "polar    |   32 | ok                 |        81.00 |        81.00",
        "polar    |   64 | ok                 |        82.00 |        82.00",
        "polar    |  128 | exceeds_pso_max    |         0.00 |         0.00",
        "polar    |  256 | exceeds_pso_max    |         0.00 |         0.00",
        "",
        "[tgsweep] wrote t.json",
    };
    EXPECT_EQ(r.out_lines(), out);
    const Lines rep = {
        "{",
        "  \"device\": \"GPU \\\"X\\\"\\\\\\n\",",
        "  \"date\": \"2026-05-10\",",
        "  \"mode\": \"tgsweep\",",
        "  \"iterations\": 2,",
        "  \"warmup\": 1,",
        "  \"note\": \"QJL and Polar both reduce via simd_sum and assume one Apple SIMD-group (32 "
        "lanes) per threadgroup. Sizes that succeed at dispatch but exceed 32 lanes will silently "
        "under-reduce — this sweep records dispatch success/failure and timing only.\",",
        "  \"sweeps\": [",
        "    { \"kernel\": \"qjl\", \"results\": [",
        "      { \"tg\": 32, \"status\": \"ok\", \"gpu_med_us\": 41.0000, \"gpu_p99_us\": 41.0000 },",
        "      { \"tg\": 64, \"status\": \"ok\", \"gpu_med_us\": 42.0000, \"gpu_p99_us\": 42.0000 },",
        "      { \"tg\": 128, \"status\": \"exceeds_pso_max\", \"gpu_med_us\": 0.0000, "
        "\"gpu_p99_us\": 0.0000 },",
        "      { \"tg\": 256, \"status\": \"exceeds_pso_max\", \"gpu_med_us\": 0.0000, "
        "\"gpu_p99_us\": 0.0000 }",
        "    ] },",
        "    { \"kernel\": \"polar\", \"results\": [",
        "      { \"tg\": 32, \"status\": \"ok\", \"gpu_med_us\": 81.0000, \"gpu_p99_us\": 81.0000 },",
        "      { \"tg\": 64, \"status\": \"ok\", \"gpu_med_us\": 82.0000, \"gpu_p99_us\": 82.0000 },",
        "      { \"tg\": 128, \"status\": \"exceeds_pso_max\", \"gpu_med_us\": 0.0000, "
        "\"gpu_p99_us\": 0.0000 },",
        "      { \"tg\": 256, \"status\": \"exceeds_pso_max\", \"gpu_med_us\": 0.0000, "
        "\"gpu_p99_us\": 0.0000 }",
        "    ] }",
        "  ]",
        "}",
    };
    EXPECT_EQ(report("t.json"), rep);
    // 1 warm-up + 2 measured per accepted size; the grid never shrinks.
    for (const char *fn : {"kernel_attn_score_qjl1_256", "kernel_mul_mv_q4_polar_f32"}) {
        std::map<uint64_t, int> per_size;
        for (const CommandBufferRecord &cb : state.command_buffers) {
            if (cb.function != fn) continue;
            ++per_size[cb.dispatches[0].second.width];
            const bool qjl = std::string(fn) == "kernel_attn_score_qjl1_256";
            EXPECT_EQ(cb.dispatches[0].first.width, qjl ? 32u : 131072u);
            EXPECT_EQ(cb.dispatches[0].first.height, qjl ? 4096u : 1u);
        }
        EXPECT_EQ(per_size, (std::map<uint64_t, int>{{32, 3}, {64, 3}})) << fn;
    }
}

TEST_F(MetalPerfTest, ThreadgroupSweepDispatchesASizeEqualToTheMaximum) {
    state.timing = tgsweep_timing;
    state.max_threads = 128;
    const RunResult r = run({"--mode", "tgsweep", "--iters", "1", "--warmup", "0", "--out", "t.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Lines out = r.out_lines();
    EXPECT_EQ(out[7], "qjl      |  128 | ok                 |        44.00 |        44.00");
    EXPECT_EQ(out[8], "qjl      |  256 | exceeds_pso_max    |         0.00 |         0.00");
    EXPECT_EQ(state.count("kernel_mul_mv_q4_polar_f32", 1), 3);
}

TEST_F(MetalPerfTest, ThreadgroupSweepCompilesBothBeforeGivingUp) {
    hide_function("qjl.metal", "kernel_attn_score_qjl1_256");
    state.pipeline_failures.insert("kernel_mul_mv_q4_polar_f32");
    const RunResult r = run({"--mode", "tgsweep", "--out", "t.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err_lines(), (Lines{"[metal_perf] ../metal/qjl.metal: kernel kernel_attn_score_qjl1_256 not found",
                                    "[metal_perf] ../metal/polar.metal: pipeline failed: fake pipeline: threadgroup "
                                    "memory exceeded"}));
    EXPECT_EQ(r.out_lines(), Lines{"[metal_perf] device=Fake GPU mode=tgsweep"});
    EXPECT_FALSE(std::filesystem::exists("t.json"));
}

TEST_F(MetalPerfTest, Fp16ReferenceTakesTheMedianOfRunMediansAndP99OverAll) {
    // Two runs of three: 10, 20, 30 then 40, 50, 1000. Run medians 20 and 50.
    state.timing = [](const CommandBufferRecord &, int call) {
        static const double t[] = {7, 10, 20, 30, 40, 50, 1000};
        return Timing{t[call], 250000 + 1000 * int64_t(call)};
    };
    const RunResult r = run({"--mode", "fp16ref", "--iters", "3", "--warmup", "1", "--runs", "2", "--out", "f.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Lines out = {
        "[metal_perf] device=Fake GPU mode=fp16ref",
        "",
        "[fp16ref] iters=3 warmup=1 runs=2",
        "  bytes_per_dispatch=34079232 (K=fp16 256B/token × 131072 tokens)",
        "  gpu_med_us=35.00  gpu_p99_us=952.50  cpu_med_us=253.50",
        "  bandwidth=973.69 GB/s (178.3% of 546 GB/s peak)",
        "  per-run medians: min=20.00 max=50.00 variance=150.0%",
        "",
        "[fp16ref] wrote f.json",
    };
    EXPECT_EQ(r.out_lines(), out);
    const Lines rep = {
        "{",
        "  \"device\": \"Fake GPU\",",
        "  \"date\": \"2026-05-10\",",
        "  \"mode\": \"fp16ref\",",
        "  \"description\": \"fp16 K-cache dot-product baseline; same N=131072 output blocks as "
        "turbo*; this is the unquantized throughput we would otherwise be shipping.\",",
        "  \"iterations\": 3, \"warmup\": 1, \"runs\": 2,",
        "  \"bytes_per_dispatch\": 34079232,",
        "  \"gpu_us\": { \"median_of_medians\": 35.0000, \"p99\": 952.5000, \"per_run_min\": "
        "20.0000, \"per_run_max\": 50.0000, \"per_run_variance_pct\": 150.0000 },",
        "  \"cpu_us\": { \"median\": 253.5000 },",
        "  \"bandwidth_GBs\": 973.6923,",
        "  \"bandwidth_pct_of_peak\": 178.3319",
        "}",
    };
    EXPECT_EQ(report("f.json"), rep);
    // The embedded kernel, its bindings and the half-precision keys.
    ASSERT_EQ(state.compiled_sources.size(), 1u);
    EXPECT_EQ(state.compiled_sources[0], metal_perf::kFp16DotBaselineSource);
    const Layout l = layout_of(state, first_of(state, "fp16_dot_baseline"));
    EXPECT_EQ(l.buffer_bytes, (std::map<uint32_t, size_t>{{0, 512}, {1, 33554432}, {2, 524288}}));
    EXPECT_EQ(l.records, (std::map<uint32_t, std::vector<uint32_t>>{{3, {128, 131072}}}));
    EXPECT_EQ(l.grid[0], 131072u);
    EXPECT_EQ(l.threads[0], 32u);
    const std::vector<uint8_t> &k =
        state.buffers[size_t(first_of(state, "fp16_dot_baseline").bindings.at(1).buffer_id)];
    std::mt19937 engine(210);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (size_t i = 0; i < 64; ++i) {
        const uint16_t h = metal_perf::fp32_to_fp16_rne(dist(engine));
        EXPECT_EQ(uint16_t(k[2 * i] | k[2 * i + 1] << 8), h) << i;
    }
}

TEST_F(MetalPerfTest, Fp16ReferenceCompileFailures) {
    struct Case {
        std::function<void(metal_fake::FakeState &)> setup;
        std::string err;
    };
    const Case cases[] = {
        {[](metal_fake::FakeState &s) { s.library_failure_marker = "fp16_dot_baseline"; },
         "[fp16ref] compile failed: fake compiler: syntax error\n"},
        {[](metal_fake::FakeState &s) { s.pipeline_failures.insert("fp16_dot_baseline"); },
         "[fp16ref] pipeline failed: fake pipeline: threadgroup memory exceeded\n"},
        {[](metal_fake::FakeState &s) { s.execution_width = 8; },
         "[fp16ref] pipeline failed: its SIMD-groups have 8 lanes; the kernels need 32\n"},
    };
    for (const Case &c : cases) {
        state = metal_fake::FakeState();
        c.setup(state);
        const RunResult r = run({"--mode", "fp16ref"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out_lines(), Lines{"[metal_perf] device=Fake GPU mode=fp16ref"});
        EXPECT_TRUE(state.command_buffers.empty());
        EXPECT_EQ(state.live_handles, 0);
    }
}

// Expected lines of the batched and multi-block runs below.
const Lines kMultiblockStdout = {
    "[metal_perf] device=Fake GPU mode=multiblock",
    "[multiblock] iters=2 warmup=1 N_grid={1,2,4,8,16,32}",
    "  [turbo3] single=40.00    µs  best=20.00    µs @ N=2   speedup=2.00x",
    "  [turbo4] single=40.00    µs  best=0.00     µs @ N=4   speedup=1.00x",
    "  [turbo3_tcq] single=30.00    µs  best=30.00    µs @ N=1   speedup=1.00x",
    "  [qjl] single=0.00     µs  best=10.00    µs @ N=1   speedup=0.00x",
    "[multiblock] total measurement wall: 0.25s",
    "",
    "kernel       |    N |   gpu_med_us |   gpu_p99_us |   cpu_med_us |  speedup",
    "-------------+------+--------------+--------------+--------------+---------",
    "turbo3       |   1* |        40.00 |        40.00 |          — |    1.00x",
    "turbo3       |    1 |        50.00 |        50.00 |         5.00 |    0.80x",
    "turbo3       |    2 |        20.00 |        20.00 |         5.00 |    2.00x",
    "turbo3       |    4 |        30.00 |        30.00 |         5.00 |    1.33x",
    "turbo3       |    8 |        20.00 |        20.00 |         5.00 |    2.00x",
    "turbo3       |   16 |        40.00 |        40.00 |         5.00 |    1.00x",
    "turbo3       |   32 |        60.00 |        60.00 |         5.00 |    0.67x",
    "turbo4       |   1* |        40.00 |        40.00 |          — |    1.00x",
    "turbo4       |    1 |        50.00 |        50.00 |         5.00 |    0.80x",
    "turbo4       |    2 |        40.00 |        40.00 |         5.00 |    1.00x",
    "turbo4       |    4 |         0.00 |         0.00 |         5.00 |    0.00x",
    "turbo4       |    8 |        30.00 |        30.00 |         5.00 |    1.33x",
    "turbo4       |   16 |         0.00 |         0.00 |         5.00 |    0.00x",
    "turbo4       |   32 |        60.00 |        60.00 |         5.00 |    0.67x",
    "turbo3_tcq   |   1* |        30.00 |        30.00 |          — |    1.00x",
    "turbo3_tcq   |    1 |        30.00 |        30.00 |         5.00 |    1.00x",
    "turbo3_tcq   |    2 |        30.00 |        30.00 |         5.00 |    1.00x",
    "turbo3_tcq   |    4 |        30.00 |        30.00 |         5.00 |    1.00x",
    "turbo3_tcq   |    8 |        30.00 |        30.00 |         5.00 |    1.00x",
    "turbo3_tcq   |   16 |        30.00 |        30.00 |         5.00 |    1.00x",
    "turbo3_tcq   |   32 |        30.00 |        30.00 |         5.00 |    1.00x",
    "qjl          |   1* |         0.00 |         0.00 |          — |    1.00x",
    "qjl          |    1 |        10.00 |        10.00 |         5.00 |    0.00x",
    "qjl          |    2 |        10.00 |        10.00 |         5.00 |    0.00x",
    "qjl          |    4 |        10.00 |        10.00 |         5.00 |    0.00x",
    "qjl          |    8 |        10.00 |        10.00 |         5.00 |    0.00x",
    "qjl          |   16 |        10.00 |        10.00 |         5.00 |    0.00x",
    "qjl          |   32 |        10.00 |        10.00 |         5.00 |    0.00x",
    "",
    "Note: the '1*' row is the existing single-block kernel (kernel_*_dot); the N=1 row is the new "
    "multi-block kernel with blocks_per_threadgroup=1 (should be ≈ single-block, used for "
    "shape-matched baseline).",
    "",
    "[multiblock] wrote m.json",
};
const Lines kMultiblockReport = {
    "{",
    "  \"device\": \"Fake GPU\",",
    "  \"date\": \"2026-05-10\",",
    "  \"mode\": \"multiblock\",",
    "  \"description\": \"Multi-block-per-dispatch sweep (SHADER_REVIEW M3). Each threadgroup "
    "processes N consecutive KV blocks serially via 32-thread loop, cutting launch grid by N×.\",",
    "  \"iterations\": 2,",
    "  \"warmup\": 1,",
    "  \"N_grid\": [1, 2, 4, 8, 16, 32],",
    "  \"workload\": { \"head_dim\": 128, \"seq\": 4096, \"kv_heads\": 32, \"turbo_n_kv\": 131072, "
    "\"qjl_q_heads\": 32, \"qjl_kv_heads\": 8, \"qjl_proj_dim\": 256 },",
    "  \"kernels\": [",
    "    {",
    "      \"name\": \"turbo3\",",
    "      \"single_block\": { \"gpu_med_us\": 40.0000, \"gpu_p99_us\": 40.0000 },",
    "      \"multi_block\": [",
    "        { \"N\": 1, \"gpu_med_us\": 50.0000, \"gpu_p99_us\": 50.0000, \"cpu_med_us\": 5.0000, "
    "\"speedup_vs_single\": 0.8000 },",
    "        { \"N\": 2, \"gpu_med_us\": 20.0000, \"gpu_p99_us\": 20.0000, \"cpu_med_us\": 5.0000, "
    "\"speedup_vs_single\": 2.0000 },",
    "        { \"N\": 4, \"gpu_med_us\": 30.0000, \"gpu_p99_us\": 30.0000, \"cpu_med_us\": 5.0000, "
    "\"speedup_vs_single\": 1.3333 },",
    "        { \"N\": 8, \"gpu_med_us\": 20.0000, \"gpu_p99_us\": 20.0000, \"cpu_med_us\": 5.0000, "
    "\"speedup_vs_single\": 2.0000 },",
    "        { \"N\": 16, \"gpu_med_us\": 40.0000, \"gpu_p99_us\": 40.0000, \"cpu_med_us\": "
    "5.0000, \"speedup_vs_single\": 1.0000 },",
    "        { \"N\": 32, \"gpu_med_us\": 60.0000, \"gpu_p99_us\": 60.0000, \"cpu_med_us\": "
    "5.0000, \"speedup_vs_single\": 0.6667 }",
    "      ],",
    "      \"optimal_N\": 2,",
    "      \"best_gpu_med_us\": 20.0000,",
    "      \"speedup_vs_single\": 2.0000",
    "    },",
    "    {",
    "      \"name\": \"turbo4\",",
    "      \"single_block\": { \"gpu_med_us\": 40.0000, \"gpu_p99_us\": 40.0000 },",
    "      \"multi_block\": [",
    "        { \"N\": 1, \"gpu_med_us\": 50.0000, \"gpu_p99_us\": 50.0000, \"cpu_med_us\": 5.0000, "
    "\"speedup_vs_single\": 0.8000 },",
    "        { \"N\": 2, \"gpu_med_us\": 40.0000, \"gpu_p99_us\": 40.0000, \"cpu_med_us\": 5.0000, "
    "\"speedup_vs_single\": 1.0000 },",
    "        { \"N\": 4, \"gpu_med_us\": 0.0000, \"gpu_p99_us\": 0.0000, \"cpu_med_us\": 5.0000, "
    "\"speedup_vs_single\": 0.0000 },",
    "        { \"N\": 8, \"gpu_med_us\": 30.0000, \"gpu_p99_us\": 30.0000, \"cpu_med_us\": 5.0000, "
    "\"speedup_vs_single\": 1.3333 },",
    "        { \"N\": 16, \"gpu_med_us\": 0.0000, \"gpu_p99_us\": 0.0000, \"cpu_med_us\": 5.0000, "
    "\"speedup_vs_single\": 0.0000 },",
    "        { \"N\": 32, \"gpu_med_us\": 60.0000, \"gpu_p99_us\": 60.0000, \"cpu_med_us\": "
    "5.0000, \"speedup_vs_single\": 0.6667 }",
    "      ],",
    "      \"optimal_N\": 4,",
    "      \"best_gpu_med_us\": 0.0000,",
    "      \"speedup_vs_single\": 1.0000",
    "    },",
    "    {",
    "      \"name\": \"turbo3_tcq\",",
    "      \"single_block\": { \"gpu_med_us\": 30.0000, \"gpu_p99_us\": 30.0000 },",
    "      \"multi_block\": [",
    "        { \"N\": 1, \"gpu_med_us\": 30.0000, \"gpu_p99_us\": 30.0000, \"cpu_med_us\": 5.0000, "
    "\"speedup_vs_single\": 1.0000 },",
    "        { \"N\": 2, \"gpu_med_us\": 30.0000, \"gpu_p99_us\": 30.0000, \"cpu_med_us\": 5.0000, "
    "\"speedup_vs_single\": 1.0000 },",
    "        { \"N\": 4, \"gpu_med_us\": 30.0000, \"gpu_p99_us\": 30.0000, \"cpu_med_us\": 5.0000, "
    "\"speedup_vs_single\": 1.0000 },",
    "        { \"N\": 8, \"gpu_med_us\": 30.0000, \"gpu_p99_us\": 30.0000, \"cpu_med_us\": 5.0000, "
    "\"speedup_vs_single\": 1.0000 },",
    "        { \"N\": 16, \"gpu_med_us\": 30.0000, \"gpu_p99_us\": 30.0000, \"cpu_med_us\": "
    "5.0000, \"speedup_vs_single\": 1.0000 },",
    "        { \"N\": 32, \"gpu_med_us\": 30.0000, \"gpu_p99_us\": 30.0000, \"cpu_med_us\": "
    "5.0000, \"speedup_vs_single\": 1.0000 }",
    "      ],",
    "      \"optimal_N\": 1,",
    "      \"best_gpu_med_us\": 30.0000,",
    "      \"speedup_vs_single\": 1.0000",
    "    },",
    "    {",
    "      \"name\": \"qjl\",",
    "      \"single_block\": { \"gpu_med_us\": 0.0000, \"gpu_p99_us\": 0.0000 },",
    "      \"multi_block\": [",
    "        { \"N\": 1, \"gpu_med_us\": 10.0000, \"gpu_p99_us\": 10.0000, \"cpu_med_us\": 5.0000, "
    "\"speedup_vs_single\": 0.0000 },",
    "        { \"N\": 2, \"gpu_med_us\": 10.0000, \"gpu_p99_us\": 10.0000, \"cpu_med_us\": 5.0000, "
    "\"speedup_vs_single\": 0.0000 },",
    "        { \"N\": 4, \"gpu_med_us\": 10.0000, \"gpu_p99_us\": 10.0000, \"cpu_med_us\": 5.0000, "
    "\"speedup_vs_single\": 0.0000 },",
    "        { \"N\": 8, \"gpu_med_us\": 10.0000, \"gpu_p99_us\": 10.0000, \"cpu_med_us\": 5.0000, "
    "\"speedup_vs_single\": 0.0000 },",
    "        { \"N\": 16, \"gpu_med_us\": 10.0000, \"gpu_p99_us\": 10.0000, \"cpu_med_us\": "
    "5.0000, \"speedup_vs_single\": 0.0000 },",
    "        { \"N\": 32, \"gpu_med_us\": 10.0000, \"gpu_p99_us\": 10.0000, \"cpu_med_us\": "
    "5.0000, \"speedup_vs_single\": 0.0000 }",
    "      ],",
    "      \"optimal_N\": 1,",
    "      \"best_gpu_med_us\": 10.0000,",
    "      \"speedup_vs_single\": 0.0000",
    "    }",
    "  ]",
    "}",
};
// With 10 µs per dispatch the columns follow from the total T of a buffer with N dispatches: T / N
// per dispatch, 1000000 / (T / N) dispatches per second, T / 2 for the average and T for the worst
// case. At N=64 this is 640, 10, 100000, 320 and 640. Polar takes no GPU time, and its throughput
// is printed as 0 and not as infinity. The table has five kernels; polar_preht is not among them.
const Lines kBatchedStdout = {
    "[metal_perf] device=Fake GPU mode=batched",
    "[batched] iters_per_N=1 warmup=0 batch_grid={1,4,16,64,128,256}",
    "[batched] total measurement wall: 60.80s",
    "",
    "kernel       |    N | total_us_med |  per_disp_us |    thru_disp/s |    bargein_avg |  "
    "bargein_worst",
    "-------------+------+--------------+--------------+----------------+----------------+---------"
    "-------",
    "turbo3       |    1 |        10.00 |        10.00 |         100000 |           5.00 |         "
    " 10.00",
    "turbo3       |    4 |        40.00 |        10.00 |         100000 |          20.00 |         "
    " 40.00",
    "turbo3       |   16 |       160.00 |        10.00 |         100000 |          80.00 |         "
    "160.00",
    "turbo3       |   64 |       640.00 |        10.00 |         100000 |         320.00 |         "
    "640.00",
    "turbo3       |  128 |      1280.00 |        10.00 |         100000 |         640.00 |        "
    "1280.00",
    "turbo3       |  256 |      2560.00 |        10.00 |         100000 |        1280.00 |        "
    "2560.00",
    "turbo4       |    1 |        10.00 |        10.00 |         100000 |           5.00 |         "
    " 10.00",
    "turbo4       |    4 |        40.00 |        10.00 |         100000 |          20.00 |         "
    " 40.00",
    "turbo4       |   16 |       160.00 |        10.00 |         100000 |          80.00 |         "
    "160.00",
    "turbo4       |   64 |       640.00 |        10.00 |         100000 |         320.00 |         "
    "640.00",
    "turbo4       |  128 |      1280.00 |        10.00 |         100000 |         640.00 |        "
    "1280.00",
    "turbo4       |  256 |      2560.00 |        10.00 |         100000 |        1280.00 |        "
    "2560.00",
    "turbo3_tcq   |    1 |        10.00 |        10.00 |         100000 |           5.00 |         "
    " 10.00",
    "turbo3_tcq   |    4 |        40.00 |        10.00 |         100000 |          20.00 |         "
    " 40.00",
    "turbo3_tcq   |   16 |       160.00 |        10.00 |         100000 |          80.00 |         "
    "160.00",
    "turbo3_tcq   |   64 |       640.00 |        10.00 |         100000 |         320.00 |         "
    "640.00",
    "turbo3_tcq   |  128 |      1280.00 |        10.00 |         100000 |         640.00 |        "
    "1280.00",
    "turbo3_tcq   |  256 |      2560.00 |        10.00 |         100000 |        1280.00 |        "
    "2560.00",
    "qjl          |    1 |        10.00 |        10.00 |         100000 |           5.00 |         "
    " 10.00",
    "qjl          |    4 |        40.00 |        10.00 |         100000 |          20.00 |         "
    " 40.00",
    "qjl          |   16 |       160.00 |        10.00 |         100000 |          80.00 |         "
    "160.00",
    "qjl          |   64 |       640.00 |        10.00 |         100000 |         320.00 |         "
    "640.00",
    "qjl          |  128 |      1280.00 |        10.00 |         100000 |         640.00 |        "
    "1280.00",
    "qjl          |  256 |      2560.00 |        10.00 |         100000 |        1280.00 |        "
    "2560.00",
    "polar        |    1 |         0.00 |         0.00 |              0 |           0.00 |         "
    "  0.00",
    "polar        |    4 |         0.00 |         0.00 |              0 |           0.00 |         "
    "  0.00",
    "polar        |   16 |         0.00 |         0.00 |              0 |           0.00 |         "
    "  0.00",
    "polar        |   64 |         0.00 |         0.00 |              0 |           0.00 |         "
    "  0.00",
    "polar        |  128 |         0.00 |         0.00 |              0 |           0.00 |         "
    "  0.00",
    "polar        |  256 |         0.00 |         0.00 |              0 |           0.00 |         "
    "  0.00",
    "",
    "[batched] wrote b.json",
};
// Holds the same figures as the table with four decimals, plus a p99 that equals the median
// because the timing does not vary by call. The last N entry of a kernel and the last kernel carry
// no comma.
const Lines kBatchedReport = {
    "{",
    "  \"device\": \"Fake GPU\",",
    "  \"date\": \"2026-05-10\",",
    "  \"mode\": \"batched\",",
    "  \"description\": \"command-buffer batching sweep — N dispatches per MTLCommandBuffer to "
    "amortize launch overhead. N=1 is the single-dispatch baseline; larger N reduces per-dispatch "
    "GPU cost until launch floor disappears.\",",
    "  \"iters_per_N\": 1,",
    "  \"warmup\": 0,",
    "  \"batch_grid\": [1, 4, 16, 64, 128, 256],",
    "  \"bargein_note\": \"At batch=N, command-buffer cancellation latency ≈ total_us_med (worst "
    "case: just submitted) or total_us_med/2 (average). The GPU cannot preempt mid-buffer — it can "
    "only stop accepting new buffers. Voice scaffold barge-in <=1 kernel-tick contract holds at "
    "N=1 (~250µs ≈ one tick); breaks at N≥4 (~1ms per buffer).\",",
    "  \"kernels\": [",
    "    {",
    "      \"name\": \"turbo3\",",
    "      \"per_N\": [",
    "        { \"N\": 1, \"total_us_med\": 10.0000, \"total_us_p99\": 10.0000, \"per_disp_us\": "
    "10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": 10.0000, "
    "\"bargein_avg_us\": 5.0000 },",
    "        { \"N\": 4, \"total_us_med\": 40.0000, \"total_us_p99\": 40.0000, \"per_disp_us\": "
    "10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": 40.0000, "
    "\"bargein_avg_us\": 20.0000 },",
    "        { \"N\": 16, \"total_us_med\": 160.0000, \"total_us_p99\": 160.0000, \"per_disp_us\": "
    "10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": 160.0000, "
    "\"bargein_avg_us\": 80.0000 },",
    "        { \"N\": 64, \"total_us_med\": 640.0000, \"total_us_p99\": 640.0000, \"per_disp_us\": "
    "10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": 640.0000, "
    "\"bargein_avg_us\": 320.0000 },",
    "        { \"N\": 128, \"total_us_med\": 1280.0000, \"total_us_p99\": 1280.0000, "
    "\"per_disp_us\": 10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": "
    "1280.0000, \"bargein_avg_us\": 640.0000 },",
    "        { \"N\": 256, \"total_us_med\": 2560.0000, \"total_us_p99\": 2560.0000, "
    "\"per_disp_us\": 10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": "
    "2560.0000, \"bargein_avg_us\": 1280.0000 }",
    "      ]",
    "    },",
    "    {",
    "      \"name\": \"turbo4\",",
    "      \"per_N\": [",
    "        { \"N\": 1, \"total_us_med\": 10.0000, \"total_us_p99\": 10.0000, \"per_disp_us\": "
    "10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": 10.0000, "
    "\"bargein_avg_us\": 5.0000 },",
    "        { \"N\": 4, \"total_us_med\": 40.0000, \"total_us_p99\": 40.0000, \"per_disp_us\": "
    "10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": 40.0000, "
    "\"bargein_avg_us\": 20.0000 },",
    "        { \"N\": 16, \"total_us_med\": 160.0000, \"total_us_p99\": 160.0000, \"per_disp_us\": "
    "10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": 160.0000, "
    "\"bargein_avg_us\": 80.0000 },",
    "        { \"N\": 64, \"total_us_med\": 640.0000, \"total_us_p99\": 640.0000, \"per_disp_us\": "
    "10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": 640.0000, "
    "\"bargein_avg_us\": 320.0000 },",
    "        { \"N\": 128, \"total_us_med\": 1280.0000, \"total_us_p99\": 1280.0000, "
    "\"per_disp_us\": 10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": "
    "1280.0000, \"bargein_avg_us\": 640.0000 },",
    "        { \"N\": 256, \"total_us_med\": 2560.0000, \"total_us_p99\": 2560.0000, "
    "\"per_disp_us\": 10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": "
    "2560.0000, \"bargein_avg_us\": 1280.0000 }",
    "      ]",
    "    },",
    "    {",
    "      \"name\": \"turbo3_tcq\",",
    "      \"per_N\": [",
    "        { \"N\": 1, \"total_us_med\": 10.0000, \"total_us_p99\": 10.0000, \"per_disp_us\": "
    "10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": 10.0000, "
    "\"bargein_avg_us\": 5.0000 },",
    "        { \"N\": 4, \"total_us_med\": 40.0000, \"total_us_p99\": 40.0000, \"per_disp_us\": "
    "10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": 40.0000, "
    "\"bargein_avg_us\": 20.0000 },",
    "        { \"N\": 16, \"total_us_med\": 160.0000, \"total_us_p99\": 160.0000, \"per_disp_us\": "
    "10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": 160.0000, "
    "\"bargein_avg_us\": 80.0000 },",
    "        { \"N\": 64, \"total_us_med\": 640.0000, \"total_us_p99\": 640.0000, \"per_disp_us\": "
    "10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": 640.0000, "
    "\"bargein_avg_us\": 320.0000 },",
    "        { \"N\": 128, \"total_us_med\": 1280.0000, \"total_us_p99\": 1280.0000, "
    "\"per_disp_us\": 10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": "
    "1280.0000, \"bargein_avg_us\": 640.0000 },",
    "        { \"N\": 256, \"total_us_med\": 2560.0000, \"total_us_p99\": 2560.0000, "
    "\"per_disp_us\": 10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": "
    "2560.0000, \"bargein_avg_us\": 1280.0000 }",
    "      ]",
    "    },",
    "    {",
    "      \"name\": \"qjl\",",
    "      \"per_N\": [",
    "        { \"N\": 1, \"total_us_med\": 10.0000, \"total_us_p99\": 10.0000, \"per_disp_us\": "
    "10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": 10.0000, "
    "\"bargein_avg_us\": 5.0000 },",
    "        { \"N\": 4, \"total_us_med\": 40.0000, \"total_us_p99\": 40.0000, \"per_disp_us\": "
    "10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": 40.0000, "
    "\"bargein_avg_us\": 20.0000 },",
    "        { \"N\": 16, \"total_us_med\": 160.0000, \"total_us_p99\": 160.0000, \"per_disp_us\": "
    "10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": 160.0000, "
    "\"bargein_avg_us\": 80.0000 },",
    "        { \"N\": 64, \"total_us_med\": 640.0000, \"total_us_p99\": 640.0000, \"per_disp_us\": "
    "10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": 640.0000, "
    "\"bargein_avg_us\": 320.0000 },",
    "        { \"N\": 128, \"total_us_med\": 1280.0000, \"total_us_p99\": 1280.0000, "
    "\"per_disp_us\": 10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": "
    "1280.0000, \"bargein_avg_us\": 640.0000 },",
    "        { \"N\": 256, \"total_us_med\": 2560.0000, \"total_us_p99\": 2560.0000, "
    "\"per_disp_us\": 10.0000, \"throughput_disps_per_s\": 100000.00, \"bargein_worst_us\": "
    "2560.0000, \"bargein_avg_us\": 1280.0000 }",
    "      ]",
    "    },",
    "    {",
    "      \"name\": \"polar\",",
    "      \"per_N\": [",
    "        { \"N\": 1, \"total_us_med\": 0.0000, \"total_us_p99\": 0.0000, \"per_disp_us\": "
    "0.0000, \"throughput_disps_per_s\": 0.00, \"bargein_worst_us\": 0.0000, \"bargein_avg_us\": "
    "0.0000 },",
    "        { \"N\": 4, \"total_us_med\": 0.0000, \"total_us_p99\": 0.0000, \"per_disp_us\": "
    "0.0000, \"throughput_disps_per_s\": 0.00, \"bargein_worst_us\": 0.0000, \"bargein_avg_us\": "
    "0.0000 },",
    "        { \"N\": 16, \"total_us_med\": 0.0000, \"total_us_p99\": 0.0000, \"per_disp_us\": "
    "0.0000, \"throughput_disps_per_s\": 0.00, \"bargein_worst_us\": 0.0000, \"bargein_avg_us\": "
    "0.0000 },",
    "        { \"N\": 64, \"total_us_med\": 0.0000, \"total_us_p99\": 0.0000, \"per_disp_us\": "
    "0.0000, \"throughput_disps_per_s\": 0.00, \"bargein_worst_us\": 0.0000, \"bargein_avg_us\": "
    "0.0000 },",
    "        { \"N\": 128, \"total_us_med\": 0.0000, \"total_us_p99\": 0.0000, \"per_disp_us\": "
    "0.0000, \"throughput_disps_per_s\": 0.00, \"bargein_worst_us\": 0.0000, \"bargein_avg_us\": "
    "0.0000 },",
    "        { \"N\": 256, \"total_us_med\": 0.0000, \"total_us_p99\": 0.0000, \"per_disp_us\": "
    "0.0000, \"throughput_disps_per_s\": 0.00, \"bargein_worst_us\": 0.0000, \"bargein_avg_us\": "
    "0.0000 }",
    "      ]",
    "    }",
    "  ]",
    "}",
};

TEST_F(MetalPerfTest, BatchedCountsShrinkForLargeBatches) {
    // GPU time grows with the number of dispatches in the buffer; polar takes none.
    state.timing = [](const CommandBufferRecord &cb, int) {
        const bool polar = cb.function == "kernel_mul_mv_q4_polar_f32";
        return Timing{polar ? 0.0 : 10.0 * double(cb.dispatches.size()), 1000};
    };
    const RunResult r = run({"--mode", "batched", "--iters", "1", "--warmup", "0", "--out", "b.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out_lines(), kBatchedStdout);
    EXPECT_EQ(report("b.json"), kBatchedReport);
    // Warm-up 0 still gives two big warm-ups; one iteration gives eight at 128 and 256.
    struct Count {
        size_t n;
        int buffers;
    };
    const Count counts[] = {{1, 1}, {4, 1}, {16, 1}, {64, 2 + 1}, {128, 2 + 8}, {256, 2 + 8}};
    for (const char *fn : {"kernel_turbo3_dot", "kernel_turbo4_dot", "kernel_turbo3_tcq_dot",
                           "kernel_attn_score_qjl1_256", "kernel_mul_mv_q4_polar_f32"}) {
        for (const Count &c : counts) EXPECT_EQ(state.count(fn, c.n), c.buffers) << fn << " N=" << c.n;
    }
    // Every dispatch of a buffer has the record's launch shape; one binding set per buffer.
    for (const CommandBufferRecord &cb : state.command_buffers) {
        for (const auto &d : cb.dispatches) EXPECT_EQ(d.second.width, 32u);
        EXPECT_EQ(cb.scope_depth, 2);
    }
    EXPECT_EQ(state.live_handles, 0);
}

TEST_F(MetalPerfTest, BatchedDefaultCounts) {
    const RunResult r = run({"--mode", "batched", "--out", "b.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 32 iterations and warm-up 16: 16 + 32 up to N=16, 2 + 32 at 64, 2 + 8 beyond.
    const std::pair<size_t, int> counts[] = {{1, 48}, {4, 48}, {16, 48}, {64, 34}, {128, 10}, {256, 10}};
    for (const auto &[n, buffers] : counts) EXPECT_EQ(state.count("kernel_turbo3_dot", n), buffers) << n;
    EXPECT_EQ(report("b.json")[5], "  \"iters_per_N\": 32,");
}

// GPU time by function and blocks per threadgroup (the last field of a
// multi-block record).
Timing multiblock_timing(const CommandBufferRecord &cb, int) {
    const std::map<std::string, double> single = {{"kernel_turbo3_dot", 40},
                                                  {"kernel_turbo4_dot", 40},
                                                  {"kernel_turbo3_tcq_dot", 30},
                                                  {"kernel_attn_score_qjl1_256", 0}};
    const auto it = single.find(cb.function);
    if (it != single.end()) return Timing{it->second, 5000};
    const std::vector<uint32_t> rec = u32_fields(cb.bindings.rbegin()->second.bytes);
    const int n = int(rec.back());
    static const std::map<int, double> turbo3 = {{1, 50}, {2, 20}, {4, 30}, {8, 20}, {16, 40}, {32, 60}};
    static const std::map<int, double> turbo4 = {{1, 50}, {2, 40}, {4, 0}, {8, 30}, {16, 0}, {32, 60}};
    if (cb.function == "kernel_turbo3_dot_multi") return Timing{turbo3.at(n), 5000};
    if (cb.function == "kernel_turbo4_dot_multi") return Timing{turbo4.at(n), 5000};
    if (cb.function == "kernel_turbo3_tcq_dot_multi") return Timing{30, 5000};
    return Timing{10, 5000};
}

TEST_F(MetalPerfTest, MultiblockPicksTheFirstMinimumAndGuardsZeroMedians) {
    state.timing = multiblock_timing;
    const RunResult r = run({"--mode", "multiblock", "--iters", "2", "--warmup", "1", "--out", "m.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out_lines(), kMultiblockStdout);
    EXPECT_EQ(report("m.json"), kMultiblockReport);
    // Launch shapes and records of the multi-block dispatches.
    for (const CommandBufferRecord &cb : state.command_buffers) {
        const auto &rec = cb.bindings.rbegin()->second;
        ASSERT_FALSE(rec.is_buffer) << cb.function;
        const std::vector<uint32_t> f = u32_fields(rec.bytes);
        const metal_perf::GpuSize g = cb.dispatches.at(0).first;
        const bool qjl = cb.function.rfind("kernel_attn_score_qjl1_256", 0) == 0;
        const bool multi = cb.function.size() > 6 && cb.function.substr(cb.function.size() - 6) == "_multi";
        const uint64_t n = multi ? f.back() : 1;
        if (qjl) {
            EXPECT_EQ(std::vector<uint32_t>(f.begin(), f.begin() + 4), (std::vector<uint32_t>{32, 8, 4096, 256}));
            EXPECT_EQ(f.size(), multi ? 5u : 4u);
            EXPECT_EQ(g.width, 32u);
            EXPECT_EQ(g.height, (4096 + n - 1) / n);
        } else {
            const uint32_t b = cb.function.find("tcq") != std::string::npos ? 1 : 4;
            EXPECT_EQ(std::vector<uint32_t>(f.begin(), f.begin() + 5), (std::vector<uint32_t>{128, 131072, b, 0, 0}))
                << cb.function;
            EXPECT_EQ(f.size(), multi ? 6u : 5u);
            EXPECT_EQ(g.width, (131072 + n - 1) / n);
            EXPECT_EQ(g.height, 1u);
        }
        EXPECT_EQ(cb.dispatches.at(0).second.width, 32u);
    }
    // One shared set of buffers: both Turbo3 kernels read the same rows.
    EXPECT_EQ(first_of(state, "kernel_turbo3_dot").bindings.at(1).buffer_id,
              first_of(state, "kernel_turbo3_dot_multi").bindings.at(1).buffer_id);
    EXPECT_NE(first_of(state, "kernel_turbo3_dot").bindings.at(2).buffer_id,
              first_of(state, "kernel_attn_score_qjl1_256").bindings.at(2).buffer_id);
    EXPECT_EQ(state.live_handles, 0);
}

TEST_F(MetalPerfTest, MultiblockStopsAtAPairThatDoesNotBuild) {
    state.timing = multiblock_timing;
    hide_function("turbo3_tcq.metal", "kernel_turbo3_tcq_dot_multi");
    const RunResult r = run({"--mode", "multiblock", "--iters", "2", "--warmup", "1", "--out", "m.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out_lines(), Lines(kMultiblockStdout.begin(), kMultiblockStdout.begin() + 4));
    EXPECT_EQ(r.err_lines(),
              (Lines{"[metal_perf] ../metal/turbo3_tcq.metal: kernel kernel_turbo3_tcq_dot_multi not found",
                     "[multiblock] turbo3_tcq: compile failed"}));
    EXPECT_FALSE(std::filesystem::exists("m.json"));
    EXPECT_EQ(state.live_handles, 0);
    EXPECT_EQ(state.compiled_sources.size(), 6u);  // both functions of each of the three pairs

    // A missing single-block function still lets its twin be compiled before the check.
    TearDown();
    SetUp();
    state = metal_fake::FakeState();
    hide_function("turbo3_tcq.metal", "kernel_turbo3_tcq_dot");
    const RunResult s = run({"--mode", "multiblock", "--iters", "1", "--warmup", "0", "--out", "m.json"});
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.err_lines(), (Lines{"[metal_perf] ../metal/turbo3_tcq.metal: kernel kernel_turbo3_tcq_dot not found",
                                    "[multiblock] turbo3_tcq: compile failed"}));
    EXPECT_EQ(state.compiled_sources.size(), 6u);
    EXPECT_EQ(state.pipelines_built.back(), "kernel_turbo3_tcq_dot_multi");
    EXPECT_FALSE(std::filesystem::exists("m.json"));
}

TEST_F(MetalPerfTest, FusedModeDispatchesBothKernelsInterleaved) {
    state.timing = default_timing;
    const RunResult r = run({"--mode", "fused", "--iters", "3", "--warmup", "0", "--out", "f.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Lines out = {
        "[metal_perf] device=Fake GPU mode=fused",
        "[fused] warming up (0 outer × 2 kernels)...",
        "[fused] measuring 3 iterations × 2 kernels (interleaved)...",
        "",
        "kernel                   |   gpu_med_us |   gpu_p99_us |   cpu_med_us |       bw_GBs |     "
        "bw_pct",
        "-------------------------+--------------+--------------+--------------+--------------+------"
        "------",
        "fused_attn_qjl_tbq3      |        50.00 |        99.00 |       150.00 |       236.91 |      "
        "43.4%",
        "fused_attn_qjl_polar     |        50.00 |        99.00 |       150.00 |       305.07 |      "
        "55.9%",
        "",
        "[fused] wrote f.json",
    };
    EXPECT_EQ(r.out_lines(), out);
    const Lines rep = {
        "{",
        "  \"device\": \"Fake GPU\",",
        "  \"date\": \"2026-05-12\",",
        "  \"mode\": \"fused\",",
        "  \"iterations\": 3,",
        "  \"warmup\": 0,",
        "  \"workload\": {",
        "    \"description\": \"single-token decode fused attention, 9B-class GQA\",",
        "    \"head_dim\": 128, \"proj_dim\": 256, \"n_heads\": 32, \"n_kv_heads\": 8, \"n_q_pos\": "
        "1, \"n_kv\": 4096",
        "  },",
        "  \"kernels\": [",
        "    {",
        "      \"name\": \"fused_attn_qjl_tbq3\",",
        "      \"kernel_function\": \"kernel_fused_attn_qjl_tbq3_f32\",",
        "      \"bytes_per_dispatch\": 11845632,",
        "      \"gpu_us\": { \"median\": 50.0000, \"p50\": 50.0000, \"p99\": 99.0000, \"min\": "
        "50.0000, \"max\": 100.0000 },",
        "      \"cpu_us\": { \"median\": 150.0000, \"p99\": 150.0000 },",
        "      \"bandwidth_GBs\": 236.9126,",
        "      \"bandwidth_pct_of_peak\": 43.3906",
        "    },",
        "    {",
        "      \"name\": \"fused_attn_qjl_polar\",",
        "      \"kernel_function\": \"kernel_fused_attn_qjl_polar_f32\",",
        "      \"bytes_per_dispatch\": 15253504,",
        "      \"gpu_us\": { \"median\": 50.0000, \"p50\": 50.0000, \"p99\": 99.0000, \"min\": "
        "50.0000, \"max\": 100.0000 },",
        "      \"cpu_us\": { \"median\": 150.0000, \"p99\": 150.0000 },",
        "      \"bandwidth_GBs\": 305.0701,",
        "      \"bandwidth_pct_of_peak\": 55.8736",
        "    }",
        "  ],",
        "  \"note\": \"Fused attention walks K once and decodes/mixes V inside the online-softmax "
        "recurrence. This measures standalone shader cost only; runtime-ready status still "
        "requires built-fork graph dispatch smoke.\"",
        "}",
    };
    EXPECT_EQ(report("f.json"), rep);
    ASSERT_EQ(state.command_buffers.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(state.command_buffers[i].function,
                  i % 2 == 0 ? "kernel_fused_attn_qjl_tbq3_f32" : "kernel_fused_attn_qjl_polar_f32");
    }
    // The variant field is the only argument difference; buffers differ only in the values.
    const uint32_t scale_bits = 0x3DB504F3u;
    for (uint32_t v = 0; v < 2; ++v) {
        const CommandBufferRecord &cb = state.command_buffers[v];
        const Layout l = layout_of(state, cb);
        EXPECT_EQ(l.buffer_bytes, (std::map<uint32_t, size_t>{
                                      {0, 32768}, {1, 1114112}, {2, v == 0 ? 1835008u : 2686976u}, {3, 16384}}));
        EXPECT_EQ(l.records.at(4), (std::vector<uint32_t>{128, 256, 32, 8, 1, 4096, 0, v, scale_bits, 1, 4095}));
        EXPECT_EQ(l.grid[0], 32u);
        EXPECT_EQ(l.grid[1], 1u);
        EXPECT_EQ(l.threads[0], 32u);
    }
    auto contents = [&](size_t cb, uint32_t index) -> const std::vector<uint8_t> & {
        return state.buffers[size_t(state.command_buffers[cb].bindings.at(index).buffer_id)];
    };
    EXPECT_EQ(contents(0, 0), contents(1, 0));
    EXPECT_EQ(contents(0, 1), contents(1, 1));
    EXPECT_NE(state.command_buffers[0].bindings.at(1).buffer_id, state.command_buffers[1].bindings.at(1).buffer_id);
    EXPECT_EQ(contents(0, 0), as_bytes(metal_perf::normal_floats(8192, 0, 1, 0xF101)));
    EXPECT_EQ(contents(1, 2), metal_perf::random_bytes(8 * 4096 * 82, 0xF104));
}

TEST_F(MetalPerfTest, FusedStopsAtTheFirstKernelThatDoesNotBuild) {
    hide_function("fused_attn_qjl_tbq.metal", "kernel_fused_attn_qjl_tbq3_f32");
    const RunResult r = run({"--mode", "fused"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err_lines(), (Lines{"[metal_perf] ../metal/fused_attn_qjl_tbq.metal: kernel "
                                    "kernel_fused_attn_qjl_tbq3_f32 not found",
                                    "[fused] aborting: fused_attn_qjl_tbq3 pipeline failed"}));
    EXPECT_EQ(state.compiled_sources.size(), 1u);  // the second kernel is not compiled
}

TEST_F(MetalPerfTest, AReportThatCannotBeOpenedFailsAfterTheMeasurements) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
        std::string last_out;  // the last line printed before giving up
    };
    const Case cases[] = {
        {{"--iters", "1", "--warmup", "0"},
         "[metal_perf] cannot open bench_results/m4max_2026-05-10.json for write",
         "-------------+--------------+--------------+--------------+--------------+------------+----"
         "----------"},
        {{"--mode", "tgsweep", "--iters", "1", "--warmup", "0", "--out", "none/t.json"},
         "[tgsweep] cannot open none/t.json",
         "polar    |  256 | ok                 |       100.00 |       100.00"},
        {{"--mode", "fp16ref", "--iters", "1", "--warmup", "0", "--runs", "1", "--out", "none/f.json"},
         "[fp16ref] cannot open none/f.json",
         "  per-run medians: min=100.00 max=100.00 variance=0.0%"},
        {{"--mode", "batched", "--iters", "1", "--warmup", "0", "--out", "none/b.json"},
         "[batched] cannot open none/b.json",
         "polar        |  256 |       100.00 |         0.39 |        2560000 |          50.00 |      "
         "   100.00"},
        {{"--mode", "multiblock", "--iters", "1", "--warmup", "0", "--out", "none/m.json"},
         "[multiblock] cannot open none/m.json",
         "Note: the '1*' row is the existing single-block kernel (kernel_*_dot); the N=1 row is the "
         "new multi-block kernel with blocks_per_threadgroup=1 (should be ≈ single-block, used for "
         "shape-matched baseline)."},
        {{"--mode", "fused", "--iters", "1", "--warmup", "0", "--out", "none/f.json"},
         "[fused] cannot open none/f.json",
         "-------------------------+--------------+--------------+--------------+--------------+-----"
         "-------"},
    };
    std::filesystem::remove_all("bench_results");  // the default path needs it; nothing creates it
    for (const Case &c : cases) {
        state = metal_fake::FakeState();
        const RunResult r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err_lines(), Lines{c.err});
        const Lines out = r.out_lines();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), c.last_out) << c.err;
        EXPECT_EQ(r.out.find("wrote"), std::string::npos) << c.err;
        EXPECT_FALSE(state.command_buffers.empty()) << c.err;  // the measurements ran
        EXPECT_EQ(state.live_handles, 0) << c.err;
    }
    EXPECT_FALSE(std::filesystem::exists("bench_results"));
}

TEST_F(MetalPerfTest, TheModeIsChosenByItsExactNameAndWritesItsDefaultReport) {
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
        std::string report;          // path written under the working directory
        std::string first_function;  // what the chosen mode dispatches first
        std::string iterations_line;
        int buffers;  // command buffers of the first function: warm-ups, probe, measurements
    };
    const Case cases[] = {
        {{},
         "[metal_perf] device=Fake GPU mode=default",
         "bench_results/m4max_2026-05-10.json",
         "kernel_turbo3_dot",
         "  \"iterations\": 1000,",
         50 + 1 + 1000},
        {{"--mode", "Fused", "--iters", "1", "--warmup", "0"},
         "[metal_perf] device=Fake GPU mode=Fused",
         "bench_results/m4max_2026-05-10.json",
         "kernel_turbo3_dot",
         "  \"iterations\": 1,",
         0 + 1 + 1},
        {{"--mode", "", "--iters", "2"},
         "[metal_perf] device=Fake GPU mode=",
         "bench_results/m4max_2026-05-10.json",
         "kernel_turbo3_dot",
         "  \"iterations\": 2,",
         50 + 1 + 2},
        {{"--mode", "fused", "--iters", "1", "--warmup", "0", "--out"},
         "[metal_perf] device=Fake GPU mode=fused",
         "bench_results/m4max_fused_2026-05-12.json",
         "kernel_fused_attn_qjl_tbq3_f32",
         "  \"iterations\": 1,",
         1},
    };
    for (const Case &c : cases) {
        state = metal_fake::FakeState();
        std::filesystem::remove_all("bench_results");
        std::filesystem::create_directory("bench_results");
        const RunResult r = run(c.args);
        ASSERT_EQ(r.status, 0) << c.first_line << r.err;
        const Lines out = r.out_lines();
        EXPECT_EQ(out.front(), c.first_line);
        EXPECT_EQ(out.back(),
                  (c.report.find("fused") != std::string::npos ? "[fused] wrote " : "[metal_perf] wrote ") + c.report);
        ASSERT_FALSE(state.command_buffers.empty());
        EXPECT_EQ(state.command_buffers.front().function, c.first_function) << c.first_line;
        EXPECT_EQ(state.count(c.first_function, 1), c.buffers) << c.first_line;
        const Lines rep = report(c.report);
        const size_t iterations_at = c.first_function == "kernel_turbo3_dot" ? 3 : 4;
        ASSERT_GT(rep.size(), iterations_at) << c.report;
        EXPECT_EQ(rep[iterations_at], c.iterations_line) << c.first_line;
    }
}

TEST_F(MetalPerfTest, ZeroGpuTimeGivesZeroBandwidthNeverInfinity) {
    struct Case {
        const char *mode;
        const char *out_line;  // the bandwidth on standard output
        size_t report_index;   // and in the report
        const char *report_line;
    };
    const Case cases[] = {
        {"fp16ref", "  bandwidth=0.00 GB/s (0.0% of 546 GB/s peak)", 9, "  \"bandwidth_GBs\": 0.0000,"},
        {"fused",
         "fused_attn_qjl_polar     |         0.00 |         0.00 |         1.00 |         0.00 |     "
         "  0.0%",
         26, "      \"bandwidth_GBs\": 0.0000,"},
    };
    for (const Case &c : cases) {
        state = metal_fake::FakeState();
        state.timing = [](const CommandBufferRecord &, int) { return Timing{0.0, 1000}; };
        const RunResult r = run({"--mode", c.mode, "--iters", "2", "--warmup", "0", "--out", "z.json"});
        ASSERT_EQ(r.status, 0) << c.mode << r.err;
        const Lines out = r.out_lines();
        EXPECT_NE(std::find(out.begin(), out.end(), c.out_line), out.end()) << c.mode << "\n" << r.out;
        const Lines rep = report("z.json");
        ASSERT_GT(rep.size(), c.report_index) << c.mode;
        EXPECT_EQ(rep[c.report_index], c.report_line) << c.mode;
        EXPECT_EQ(r.out.find("inf"), std::string::npos) << c.mode;
        EXPECT_EQ(metal_test::read_text("z.json").find("inf"), std::string::npos) << c.mode;
    }
}

TEST_F(MetalPerfTest, ABufferTheDeviceCannotCreateStopsTheModeBeforeMeasuring) {
    struct Case {
        const char *mode;
        size_t failing_length;  // one of the mode's buffers
        const char *err;
    };
    const Case cases[] = {
        {"default", 524288, "[metal_perf] cannot create GPU buffers"},      // a cleared output
        {"tgsweep", 10747904, "[tgsweep] cannot create GPU buffers"},       // Polar rows
        {"fp16ref", 33554432, "[fp16ref] cannot create GPU buffers"},       // half keys
        {"batched", 2048, "[batched] cannot create GPU buffers"},           // TCQ codebook
        {"multiblock", 1114112, "[multiblock] cannot create GPU buffers"},  // QJL keys
        {"fused", 16384, "[fused] cannot create GPU buffers"},              // attention output
    };
    for (const Case &c : cases) {
        state = metal_fake::FakeState();
        state.failing_buffer_length = c.failing_length;
        const RunResult r = run({"--mode", c.mode, "--out", "r.json"});
        EXPECT_EQ(r.status, 1) << c.mode;
        EXPECT_EQ(r.err_lines(), Lines{c.err}) << c.mode;
        EXPECT_EQ(r.out_lines(), Lines{"[metal_perf] device=Fake GPU mode=" + std::string(c.mode)});
        EXPECT_TRUE(state.command_buffers.empty()) << c.mode;
        EXPECT_FALSE(std::filesystem::exists("r.json")) << c.mode;
        EXPECT_EQ(state.live_handles, 0) << c.mode;
    }
}

TEST_F(MetalPerfTest, ADeviceWithoutACommandQueueFailsBeforeAnyMode) {
    state.no_queue = true;
    const RunResult r = run({"--mode", "fused", "--out", "r.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out_lines(), Lines{"[metal_perf] device=Fake GPU mode=fused"});
    EXPECT_EQ(r.err_lines(), Lines{"[metal_perf] cannot create a command queue"});
    EXPECT_TRUE(state.compiled_sources.empty());
    EXPECT_FALSE(std::filesystem::exists("r.json"));
}

TEST_F(MetalPerfTest, ACommandBufferThatFailsOnTheGpuStopsTheRunWithoutAReport) {
    struct Case {
        std::vector<std::string> args;
        int failing;  // the command buffer that reports an error
    };
    const Case cases[] = {
        {{"--iters", "2", "--warmup", "1"}, 8},  // the default mode's probe
        {{"--mode", "tgsweep", "--iters", "2", "--warmup", "0"}, 5},
        {{"--mode", "fp16ref", "--iters", "2", "--warmup", "0", "--runs", "2"}, 3},
        {{"--mode", "batched", "--iters", "1", "--warmup", "0"}, 40},
        {{"--mode", "multiblock", "--iters", "1", "--warmup", "0"}, 10},
        {{"--mode", "fused", "--iters", "3", "--warmup", "1"}, 2},
    };
    for (const Case &c : cases) {
        state = metal_fake::FakeState();
        state.failing_command_buffer = c.failing;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--out", "r.json"});
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_EQ(r.err_lines(), Lines{"[metal_perf] command buffer failed: fake GPU: page fault"}) << c.args[1];
        EXPECT_EQ(state.command_buffers.size(), size_t(c.failing) + 1) << c.args[1];  // nothing after
        EXPECT_EQ(r.out.find("wrote"), std::string::npos) << c.args[1];
        EXPECT_FALSE(std::filesystem::exists("r.json")) << c.args[1];
        EXPECT_EQ(state.scope_depth, 0) << c.args[1];
        EXPECT_EQ(state.live_handles, 0) << c.args[1];
    }
}

TEST_F(MetalPerfTest, ALostReportWriteIsAFailure) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    const RunResult r = run({"--mode", "tgsweep", "--iters", "1", "--warmup", "0", "--out", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err_lines(), Lines{"[tgsweep] cannot write /dev/full"});
    EXPECT_EQ(r.out.find("wrote"), std::string::npos);
}

}  // namespace
