// Portable core of metal_perf: command line, workload, synthetic inputs,
// kernel compilation and timing against the GPU interface, statistics, and the
// six modes with their tables and JSON reports.
//
// The program is one flow (metal_perf_main); the pieces are declared here so
// that the tests can drive them through a fake device.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "metal_gpu.h"

namespace metal_perf {

// ---- workload of one 9B-class decode step ---------------------------------
constexpr int kHeadDim = 128;
constexpr int kSeq = 4096;
constexpr int kKvHeads = 32;
constexpr int kQHeads = 32;
constexpr int kQjlQHeads = 32;
constexpr int kQjlKvHeads = 8;
constexpr int kQjlProjDim = 256;
constexpr int kPolarRows = kSeq * kKvHeads;  // 131072
constexpr int kTurboNkv = kSeq * kKvHeads;   // 131072
constexpr double kPeakBandwidthGBs = 546.0;

// Row sizes of the compressed formats, in bytes.
constexpr size_t kTurbo3RowBytes = 56;
constexpr size_t kTurbo4RowBytes = 72;
constexpr size_t kTcqRowBytes = 52;
constexpr size_t kTbq3RowBytes = 56;  // four 14-byte blocks
constexpr size_t kQjlRowBytes = 34;
constexpr size_t kPolarRowBytes = 82;
constexpr size_t kTcqCodebookFloats = 512;
constexpr size_t kScoreOutBytes = size_t(kTurboNkv) * 4;  // 524,288

// ---- command line ----------------------------------------------------------
struct Options {
    std::string mode = "default";
    std::string out;  // empty: unset
    bool out_set = false;
    int iters = -1;
    int warmup = -1;
    int runs = -1;
};

// Scans the arguments left to right (argv[0] is the program name).
Options parse_options(int argc, const char *const *argv);
// Optionally signed decimal after optional leading blanks; no number reads as 0.
int parse_int(const char *text);

struct ModeSettings {
    int iters;
    int warmup;
    int runs;  // 0 for modes that do not use runs
    std::string out_path;
};
// The values the named mode runs with (its defaults replace what it does not accept).
ModeSettings resolve_mode(const Options &options);

// ---- synthetic inputs ------------------------------------------------------
std::vector<float> normal_floats(size_t count, float mean, float stddev, uint32_t seed);
std::vector<uint8_t> random_bytes(size_t count, uint32_t seed);
// Unnormalised 128-point Walsh-Hadamard transform in natural order, in place.
void walsh_hadamard_128(float *x);
// binary32 -> binary16 with round-to-nearest-even.
uint16_t fp32_to_fp16_rne(float value);

// ---- records ---------------------------------------------------------------
struct KernelBench {
    std::string name;
    std::string path;
    std::string kernel_function;
    GpuRef pipeline;
    GpuRef query_buf;
    GpuRef data_buf;
    GpuRef out_buf;
    GpuRef extra_buf;
    uint32_t turbo_args[5] = {0, 0, 0, 0, 0};
    uint32_t qjl_args[4] = {0, 0, 0, 0};
    uint32_t polar_args[3] = {0, 0, 0};
    uint64_t threads_per_group[3] = {0, 0, 0};
    uint64_t groups_per_grid[3] = {0, 0, 0};
    uint64_t bytes_per_dispatch = 0;
    std::vector<double> gpu_us;
    std::vector<double> cpu_us;
    int32_t n_outputs = 0;
};

struct FusedArgs {
    uint32_t head_dim;
    uint32_t proj_dim;
    uint32_t n_heads;
    uint32_t n_kv_heads;
    uint32_t n_q_pos;
    uint32_t n_kv;
    uint32_t use_qjl;  // seventh field: Polar residual bit of the value decode
    uint32_t variant;
    float scale;
    uint32_t causal;  // tenth field: 1 limits attention to tokens up to q_pos
    uint32_t q_pos;   // eleventh field: position of the (last) query in the cache
};
static_assert(sizeof(FusedArgs) == 44, "the fused argument record is 44 bytes");

struct FusedBench {
    std::string name;
    std::string path;
    std::string kernel_function;
    GpuRef pipeline;
    GpuRef query_buf;
    GpuRef key_buf;
    GpuRef value_buf;
    GpuRef out_buf;
    FusedArgs args{};
    uint64_t threads_per_group[3] = {0, 0, 0};
    uint64_t groups_per_grid[3] = {0, 0, 0};
    uint64_t bytes_per_dispatch = 0;
    std::vector<double> gpu_us;
    std::vector<double> cpu_us;
};

struct MultiKernelBench {
    std::string name;
    std::string path;
    std::string single_function;
    std::string multi_function;
    bool is_qjl = false;
    bool is_tcq = false;
};

struct TgResult {
    int32_t tg = 0;
    std::string status;
    double gpu_med_us = 0.0;
    double gpu_p99_us = 0.0;
};

struct BatchedResult {
    int32_t N = 0;
    double total_us_med = 0.0;
    double total_us_p99 = 0.0;
    double per_disp_us = 0.0;
    double throughput_disps_per_s = 0.0;
    double bargein_worst_us = 0.0;
    double bargein_avg_us = 0.0;
};

struct KernelBatchedResults {
    std::string name;
    std::vector<BatchedResult> per_N;
};

struct MultiResult {
    int32_t N = 0;
    double gpu_med_us = 0.0;
    double gpu_p99_us = 0.0;
    double cpu_med_us = 0.0;
};

struct PerKernelOut {
    std::string name;
    double single_gpu_med_us = 0.0;
    double single_gpu_p99_us = 0.0;
    std::vector<MultiResult> multi;
    int32_t optimal_N = 1;
    double best_gpu_med_us = 0.0;
    double speedup_vs_single = 1.0;
};

// Picks the first minimum of the multi-block medians into out (optimal_N,
// best_gpu_med_us, speedup_vs_single).
void choose_best(PerKernelOut &out);

// ---- GPU work ---------------------------------------------------------------
// Every kernel treats lanes 0-31 of a SIMD-group as one reduction group.
constexpr uint64_t kSimdGroupLanes = 32;

// Builds the pipeline of `function`; empty with `error` set when the device
// refuses it or its SIMD-groups are narrower than kSimdGroupLanes (the
// kernels' results would be wrong without a word).
GpuRef build_pipeline(GpuDevice &device, GpuHandle function, std::string &error);

// Reads and compiles `path`, looks up `function` and builds its pipeline; on
// failure prints one message to standard error and returns an empty ref.
GpuRef compile_kernel(GpuDevice &device, const std::string &path, const std::string &function);

// Thrown when a submitted command buffer did not complete: its times are no
// sample, so the mode stops and the program exits with 1.
class CommandBufferFailed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Commits the queue's command buffer and waits for it; CPU time over commit and
// wait on the monotonic clock, GPU time from the command buffer's own interval.
// Throws CommandBufferFailed when the command buffer reports an error.
void timed_submit(GpuQueue &queue, double &gpu_us, double &cpu_us);

void encode_dispatch(GpuQueue &queue, KernelBench &kb, bool is_turbo3, bool is_turbo4, bool is_tcq, bool is_qjl,
                     bool is_polar, double &gpu_us, double &cpu_us);
void encode_batched_commit(GpuQueue &queue, KernelBench &kb, int n, bool is_turbo3, bool is_turbo4, bool is_tcq,
                           bool is_qjl, bool is_polar, double &gpu_us, double &cpu_us);

// ---- statistics ---------------------------------------------------------------
double percentile(std::vector<double> samples, double p);
double min_of(const std::vector<double> &samples);
double max_of(const std::vector<double> &samples);
double variance_pct(double min_value, double max_value);

struct DerivedMetrics {
    double bandwidth_GBs = 0.0;
    double bandwidth_pct_of_peak = 0.0;
    double gflops_dot_only = 0.0;
    double blocks_per_s = 0.0;
    double tokens_per_s_single_kernel_decode = 0.0;
};
DerivedMetrics derive_metrics(double gpu_median_us, uint64_t bytes_per_dispatch, int32_t n_outputs);

// The device name as a JSON string body (quotes, backslashes, control characters escaped).
std::string json_escape(const std::string &text);

// ---- modes ----------------------------------------------------------------------
struct RunContext {
    GpuPlatform &platform;
    GpuDevice &device;
    GpuQueue &queue;
    std::string device_name;
    ModeSettings settings;
};

int run_mode_default(RunContext &ctx);
int run_mode_tgsweep(RunContext &ctx);
int run_mode_fp16ref(RunContext &ctx);
int run_mode_batched(RunContext &ctx);
int run_mode_multiblock(RunContext &ctx);
int run_mode_fused(RunContext &ctx);

// The embedded source of the fp16 dot-product baseline kernel.
extern const char *const kFp16DotBaselineSource;

// The whole program: parse, take the device, run the mode, release; returns the exit status.
int metal_perf_main(int argc, const char *const *argv, GpuPlatform &platform,
                    const std::function<std::unique_ptr<GpuDevice>()> &default_device);

}  // namespace metal_perf
