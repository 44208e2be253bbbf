// metal_perf end to end through the fake GPU: every mode's progress lines,
// table and report, the timing rules, the bindings it encodes, its failures.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <map>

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
Timing default_timing(const CommandBufferRecord& cb, int call) {
  if (cb.function == "kernel_turbo3_dot") {
    static const double t[] = {1, 1, 1, 10, 11, 12, 100, 200, 300};
    return Timing{call < 9 ? t[call] : 5.0, 200000};
  }
  if (cb.function == "kernel_mul_mv_q4_polar_preht_f32") return Timing{0.0, 200000};
  return Timing{50.0 * (1 + call % 2), 150000};
}

const Lines kDefaultStdout = {
    "[metal_perf] device=Fake GPU mode=default",
    "[metal_perf] warming up (2 outer × 6 kernels)...",
    "[metal_perf] slowest kernel ~200 µs/run; using N=3",
    "[metal_perf] measuring 3 iterations × 2 runs × 6 kernels (interleaved)...",
    "[metal_perf] total measurement wall: 0.11s",
    "",
    "kernel       |   gpu_med_us |   gpu_p99_us |   cpu_med_us |       bw_GBs |     bw_pct |       gflops",
    "-------------+--------------+--------------+--------------+--------------+------------+--------------",
    "turbo3       |        56.00 |       295.00 |       200.00 |       140.44 |      25.7% |    599.2 GF/s",
    "turbo4       |        75.00 |       100.00 |       150.00 |       132.83 |      24.3% |    447.4 GF/s",
    "turbo3_tcq   |        75.00 |       100.00 |       150.00 |        97.90 |      17.9% |    447.4 GF/s",
    "qjl          |        75.00 |       100.00 |       150.00 |        22.28 |       4.1% |    447.4 GF/s",
    "polar        |        75.00 |       100.00 |       150.00 |       150.30 |      27.5% |    447.4 GF/s",
    "polar_preht  |         0.00 |         0.00 |       200.00 |         0.00 |       0.0% |      0.0 GF/s",
    "",
    "[metal_perf] wrote r.json",
};

Lines default_kernel_object(const std::string& name, const std::string& fn, const std::string& bytes,
                            const std::string& gpu, const std::string& cpu, const std::string& bw,
                            const std::string& pct, const std::string& gf, const std::string& bps,
                            const std::string& runs, const std::string& tps, bool last) {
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
  const std::string alt_gpu =
      "\"median\": 75.0000, \"p50\": 75.0000, \"p99\": 100.0000, \"min\": 50.0000, \"max\": 100.0000";
  const std::string alt_cpu = "\"median\": 150.0000, \"p99\": 150.0000";
  const std::string alt_runs = "\"min\": 50.0000, \"max\": 100.0000, \"variance_pct\": 100.0000";
  const std::vector<Lines> objects = {
      default_kernel_object(
          "turbo3", "kernel_turbo3_dot", "7864832",
          "\"median\": 56.0000, \"p50\": 56.0000, \"p99\": 295.0000, \"min\": 10.0000, \"max\": 300.0000",
          "\"median\": 200.0000, \"p99\": 200.0000", "140.4434", "25.7222", "599.1863",
          "2340571428.57", "\"min\": 11.0000, \"max\": 200.0000, \"variance_pct\": 1718.1818",
          "223.21", false),
      default_kernel_object("turbo4", "kernel_turbo4_dot", "9961984", alt_gpu, alt_cpu, "132.8265",
                            "24.3272", "447.3924", "1747626666.67", alt_runs, "166.67", false),
      default_kernel_object("turbo3_tcq", "kernel_turbo3_tcq_dot", "7342592", alt_gpu, alt_cpu,
                            "97.9012", "17.9306", "447.3924", "1747626666.67", alt_runs, "166.67",
                            false),
      default_kernel_object("qjl", "kernel_attn_score_qjl1_256", "1671168", alt_gpu, alt_cpu,
                            "22.2822", "4.0810", "447.3924", "1747626666.67", alt_runs, "166.67",
                            false),
      default_kernel_object("polar", "kernel_mul_mv_q4_polar_f32", "11272704", alt_gpu, alt_cpu,
                            "150.3027", "27.5280", "447.3924", "1747626666.67", alt_runs, "166.67",
                            false),
      default_kernel_object(
          "polar_preht", "kernel_mul_mv_q4_polar_preht_f32", "11272704",
          "\"median\": 0.0000, \"p50\": 0.0000, \"p99\": 0.0000, \"min\": 0.0000, \"max\": 0.0000",
          "\"median\": 200.0000, \"p99\": 200.0000", "0.0000", "0.0000", "0.0000", "0.00",
          "\"min\": 0.0000, \"max\": 0.0000, \"variance_pct\": 0.0000", "0.00", true),
  };
  for (const Lines& o : objects) r.insert(r.end(), o.begin(), o.end());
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
  const char* order[6] = {"kernel_turbo3_dot", "kernel_turbo4_dot", "kernel_turbo3_tcq_dot",
                          "kernel_attn_score_qjl1_256", "kernel_mul_mv_q4_polar_f32",
                          "kernel_mul_mv_q4_polar_preht_f32"};
  for (size_t i = 0; i < state.command_buffers.size(); ++i) {
    EXPECT_EQ(state.command_buffers[i].function, order[i % 6]) << i;
  }
  // Each dispatch has a release scope of its own inside the whole-run scope,
  // and everything the run created was released.
  for (const CommandBufferRecord& cb : state.command_buffers) EXPECT_EQ(cb.scope_depth, 2);
  EXPECT_EQ(state.scopes_opened, 1 + 54);
  EXPECT_EQ(state.live_handles, 0);
}

// What one command buffer binds: buffer sizes by index, by-value records as
// u32 fields, and the launch shape.
struct Layout {
  std::map<uint32_t, size_t> buffer_bytes;
  std::map<uint32_t, std::vector<uint32_t>> records;
  uint64_t grid[3];
  uint64_t threads[3];
};

Layout layout_of(const metal_fake::FakeState& s, const CommandBufferRecord& cb) {
  Layout l{};
  for (const auto& [index, b] : cb.bindings) {
    if (b.is_buffer) {
      l.buffer_bytes[index] = s.buffers[size_t(b.buffer_id)].size();
    } else {
      l.records[index] = u32_fields(b.bytes);
    }
  }
  const auto& d = cb.dispatches.at(0);
  l.grid[0] = d.first.width, l.grid[1] = d.first.height, l.grid[2] = d.first.depth;
  l.threads[0] = d.second.width, l.threads[1] = d.second.height, l.threads[2] = d.second.depth;
  return l;
}

const CommandBufferRecord& first_of(const metal_fake::FakeState& s, const std::string& fn) {
  for (const CommandBufferRecord& cb : s.command_buffers) {
    if (cb.function == fn) return cb;
  }
  static CommandBufferRecord none;
  ADD_FAILURE() << "no command buffer for " << fn;
  return none;
}

template <class T>
std::vector<uint8_t> as_bytes(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

TEST_F(MetalPerfTest, DefaultModeBindsEachKernelAsItsFamilyExpects) {
  const RunResult r = run({"--iters", "1", "--warmup", "0", "--out", "r.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct Expect {
    const char* function;
    std::map<uint32_t, size_t> buffers;
    std::map<uint32_t, std::vector<uint32_t>> records;
    uint64_t grid_y;
  };
  const std::vector<uint32_t> turbo = {128, 131072, 4, 0, 0};
  const std::vector<uint32_t> polar = {131072, 128, 0};
  const Expect cases[] = {
      {"kernel_turbo3_dot", {{0, 512}, {1, 7340032}, {2, 524288}}, {{3, turbo}}, 1},
      {"kernel_turbo4_dot", {{0, 512}, {1, 9437184}, {2, 524288}}, {{3, turbo}}, 1},
      {"kernel_turbo3_tcq_dot",
       {{0, 512}, {1, 6815744}, {2, 524288}, {3, 2048}},
       {{4, {128, 131072, 1, 0, 0}}},
       1},
      {"kernel_attn_score_qjl1_256",
       {{0, 32768}, {1, 1114112}, {2, 524288}},
       {{3, {32, 8, 4096, 256}}},
       4096},
      {"kernel_mul_mv_q4_polar_f32", {{0, 10747904}, {1, 512}, {2, 524288}}, {{3, polar}}, 1},
      {"kernel_mul_mv_q4_polar_preht_f32", {{0, 10747904}, {1, 512}, {2, 524288}}, {{3, polar}}, 1},
  };
  for (const Expect& e : cases) {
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
  auto buffer = [&](const char* fn, uint32_t index) -> const std::vector<uint8_t>& {
    return state.buffers[size_t(first_of(state, fn).bindings.at(index).buffer_id)];
  };
  EXPECT_EQ(buffer("kernel_turbo3_dot", 0), as_bytes(metal_perf::normal_floats(128, 0, 1, 161)));
  EXPECT_EQ(buffer("kernel_turbo4_dot", 1), metal_perf::random_bytes(131072 * 72, 163));
  EXPECT_EQ(buffer("kernel_turbo3_tcq_dot", 3),
            as_bytes(metal_perf::normal_floats(512, 0, 0.18f, 0xCAFEFACE)));
  EXPECT_EQ(buffer("kernel_attn_score_qjl1_256", 0),
            as_bytes(metal_perf::normal_floats(8192, 0, 1, 177)));
  std::vector<float> q = metal_perf::normal_floats(128, 0, 1, 193);
  EXPECT_EQ(buffer("kernel_mul_mv_q4_polar_f32", 1), as_bytes(q));
  metal_perf::walsh_hadamard_128(q.data());
  EXPECT_EQ(buffer("kernel_mul_mv_q4_polar_preht_f32", 1), as_bytes(q));
  EXPECT_EQ(buffer("kernel_mul_mv_q4_polar_preht_f32", 0), metal_perf::random_bytes(131072 * 82, 194));
  std::set<int> ids;
  for (const char* fn : {"kernel_turbo3_dot", "kernel_turbo4_dot", "kernel_turbo3_tcq_dot",
                         "kernel_attn_score_qjl1_256", "kernel_mul_mv_q4_polar_f32",
                         "kernel_mul_mv_q4_polar_preht_f32"}) {
    const std::vector<uint8_t>& out = buffer(fn, 2);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; })) << fn;
    for (const auto& [index, b] : first_of(state, fn).bindings) {
      if (b.is_buffer) {
        EXPECT_TRUE(ids.insert(b.buffer_id).second) << fn << " index " << index;
      }
    }
  }
}

}  // namespace
