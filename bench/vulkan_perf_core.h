// vulkan_perf_core.h - the pieces of vulkan_perf that need no GPU: the
// command line and environment, the median rule, the kernel table, the text
// lines and the JSON report. The device work and the program's main flow live in
// vulkan_perf.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vkperf {

// Command-line settings after parsing and clamping.
struct Options {
    bool json_set = false;  // a report path was given (it may be empty)
    std::string json_path;
    int runs = 9;
    int warmup = 3;  // 0 or less: no warmup dispatches
    std::string spv_dir = "../vulkan";
};

// Reads the options in pairs starting from argv[1] into `opt`, which holds the
// defaults (and the report path from the environment) on entry. Returns false
// on an unrecognised option or an option in last position without a value.
// On success runs below 1 become 1; the warmup keeps its value (0 or less
// means no warmup dispatches).
bool parse_args(int argc, const char *const *argv, Options &opt);

// Base-10 integer as the options read it: text that is not a number reads as
// 0; values beyond the int range saturate.
int parse_int(const char *text);

// The timing result of a list of samples: sorted ascending, the element at
// count / 2 (the median for odd counts, the upper middle one for even
// counts), or -1 when there is none.
double median_us(std::vector<double> samples);

// dir + "/" + name + ".spv", with no normalisation of dir.
std::string spv_path(const std::string &dir, const std::string &name);

// The text-line layout a kernel row is printed with.
enum class LineKind { TurboSingle, TurboMulti, QjlSingle, QjlMulti, Polar, Fused };

// One timed dispatch of the table.
struct KernelRun {
    std::string name;  // kernel and SPIR-V file name
    LineKind line = LineKind::TurboSingle;
    uint32_t n = 0;             // keys, tokens or rows
    uint32_t n_heads = 1;       // query heads covered by the dispatch
    uint32_t multi = 1;         // keys per workgroup (multi variants), else 1
    std::vector<uint8_t> push;  // push-constant bytes
    uint32_t gx = 1, gy = 1, gz = 1;
    bool use_spec = false;
    uint32_t spec_value = 1;
};

// A set of buffers (sizes in bytes, bound as bindings 0, 1, ...) and the
// dispatches that share them, in execution order.
struct BufferGroup {
    std::vector<uint64_t> buf_bytes;
    std::vector<KernelRun> runs;
};

extern const uint32_t kSizes[3];  // 512, 4096, 32768
extern const uint32_t kMulti[5];  // 1, 2, 4, 8, 16

// The whole kernel table in execution order (84 dispatches).
std::vector<BufferGroup> kernel_table();

// The text line of one measured dispatch, newline included.
std::string format_line(const KernelRun &run, double us);

// One row of the report.
struct Row {
    std::string kernel;
    std::string spv;  // not written to the report
    uint32_t n_kv = 0;
    uint32_t n_heads = 1;
    uint32_t multi = 1;
    double us = -1.0;
};

// Device facts the report header carries.
struct DeviceInfo {
    std::string name;
    uint32_t vendor_id = 0;
    uint32_t device_id = 0;
    uint32_t subgroup_size = 0;
    double timestamp_period_ns = 1.0;
};

// A JSON string literal (quotes included) with quotation marks, backslashes
// and control characters escaped.
std::string json_string(const std::string &s);

// A double as a default-formatted output stream writes it.
std::string json_double(double v);

// The complete report text.
std::string report_json(const DeviceInfo &dev, int runs, int warmup, const std::vector<Row> &rows);

// The report of a run, when the options ask for one: written to the path and
// "[vulkan_perf] wrote PATH (N rows)" said on `out`, or "[vulkan_perf] cannot
// write PATH" on `err` when the file cannot be opened or the write is lost.
// Returns the program's exit status: 0, or 4 for a report not written.
int write_report(const Options &opt, const DeviceInfo &dev, const std::vector<Row> &rows, std::FILE *out,
                 std::FILE *err);

// The report path from VULKAN_PERF_JSON, which the command line overrides;
// an empty value is no path, as if it were unset.
void options_from_environment(Options &opt);

}  // namespace vkperf
