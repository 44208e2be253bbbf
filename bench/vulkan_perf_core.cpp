// vulkan_perf_core.cpp - option parsing, median, kernel table, text lines and
// the JSON report of vulkan_perf.
#include "vulkan_perf_core.h"

#include "bench_json.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vkperf {

// Turns the environment and command line into Options, supplies the table of dispatches to time,
// and turns timings into text lines and a JSON report. kernel_table yields groups of buffer sizes
// with the runs that share them, and each run carries the LineKind by which format_line picks its
// layout. write_report sends the Row values through report_json and maps the outcome to an exit
// status. options_from_environment has to run before parse_args for a path on the command line to
// win, since both write the same two fields.
const uint32_t kSizes[3] = {512u, 4096u, 32768u};
const uint32_t kMulti[5] = {1u, 2u, 4u, 8u, 16u};

int parse_int(const char *text) {
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

bool parse_args(int argc, const char *const *argv, Options &opt) {
    for (int i = 1; i < argc; i += 2) {
        const char *key = argv[i];
        bool known = std::strcmp(key, "--json") == 0 || std::strcmp(key, "--runs") == 0 ||
                     std::strcmp(key, "--warmup") == 0 || std::strcmp(key, "--spv-dir") == 0;
        if (!known || i + 1 >= argc) return false;
        const char *val = argv[i + 1];
        if (std::strcmp(key, "--json") == 0) {
            opt.json_set = true;
            opt.json_path = val;
        } else if (std::strcmp(key, "--runs") == 0) opt.runs = parse_int(val);
        else if (std::strcmp(key, "--warmup") == 0) opt.warmup = parse_int(val);
        else opt.spv_dir = val;
    }
    if (opt.runs < 1) opt.runs = 1;
    return true;
}

double median_us(std::vector<double> samples) {
    if (samples.empty()) return -1.0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

std::string spv_path(const std::string &dir, const std::string &name) { return dir + "/" + name + ".spv"; }

namespace {

void put_u32(std::vector<uint8_t> &out, uint32_t v) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
    std::vector<uint8_t> out;
    for (uint32_t w : ws) put_u32(out, w);
    return out;
}

// Built by copy rather than by assignment from a braced list, which GCC 12
// misreads at -O3 as a copy from a null pointer (-Wnonnull).
std::vector<uint64_t> sizes(std::initializer_list<uint64_t> list) { return std::vector<uint64_t>(list); }

// 0.08838 as a float, the softmax scale of the fused rows.
constexpr uint32_t kFusedScaleBits = 0x3DB50093u;

}  // namespace

std::vector<BufferGroup> kernel_table() {
    std::vector<BufferGroup> table;

    // Turbo family: per kernel, per size: single then multi variants.
    struct TurboKernel {
        const char *name;
        const char *multi;
        uint32_t block_bytes, blocks_per_row;
        bool codebook;
    };
    const TurboKernel turbo[3] = {{"turbo3", "turbo3_multi", 14u, 4u, false},
                                  {"turbo4", "turbo4_multi", 18u, 4u, false},
                                  {"turbo3_tcq", "turbo3_tcq_multi", 52u, 1u, true}};
    for (const TurboKernel &k : turbo) {
        for (uint32_t n : kSizes) {
            BufferGroup g;
            g.buf_bytes = sizes({512u, uint64_t(n) * k.block_bytes * k.blocks_per_row + 16u, uint64_t(4) * n});
            if (k.codebook) g.buf_bytes.push_back(2048u);
            std::vector<uint8_t> push = words({128u, n, k.blocks_per_row, 0u, 0u});
            KernelRun single;
            single.name = k.name;
            single.line = LineKind::TurboSingle;
            single.n = n;
            single.push = push;
            single.gx = n;
            g.runs.push_back(single);
            for (uint32_t m : kMulti) {
                KernelRun r;
                r.name = k.multi;
                r.line = LineKind::TurboMulti;
                r.n = n;
                r.multi = m;
                r.push = push;
                r.gx = (n + m - 1) / m;
                r.use_spec = true;
                r.spec_value = m;
                g.runs.push_back(r);
            }
            table.push_back(std::move(g));
        }
    }

    // QJL family: 8 query heads over 2 key heads, per size: single then multi.
    for (uint32_t n : kSizes) {
        BufferGroup g;
        g.buf_bytes = sizes({8192u, uint64_t(68) * n + 16u, uint64_t(32) * n});
        std::vector<uint8_t> push = words({8u, 2u, n, 256u});
        KernelRun single;
        single.name = "qjl";
        single.line = LineKind::QjlSingle;
        single.n = n;
        single.n_heads = 8;
        single.push = push;
        single.gx = 8;
        single.gy = n;
        g.runs.push_back(single);
        for (uint32_t m : kMulti) {
            KernelRun r;
            r.name = "qjl_multi";
            r.line = LineKind::QjlMulti;
            r.n = n;
            r.n_heads = 8;
            r.multi = m;
            r.push = push;
            r.gx = 8;
            r.gy = (n + m - 1) / m;
            r.use_spec = true;
            r.spec_value = m;
            g.runs.push_back(r);
        }
        table.push_back(std::move(g));
    }

    // Polar family: per size, polar then polar_preht on the same buffers (the
    // rows come first here).
    for (uint32_t n : kSizes) {
        BufferGroup g;
        g.buf_bytes = sizes({uint64_t(82) * n + 16u, 512u, uint64_t(4) * n});
        for (const char *name : {"polar", "polar_preht"}) {
            KernelRun r;
            r.name = name;
            r.line = LineKind::Polar;
            r.n = n;
            r.push = words({n, 128u, 1u, 0u, 0u, 0u});
            r.gx = n;
            g.runs.push_back(r);
        }
        table.push_back(std::move(g));
    }

    // Fused family: per size, fused_attn_qjl_tbq then fused_attn_qjl_polar,
    // each on buffers sized for its own value-row width.
    for (uint32_t n : kSizes) {
        for (int polar = 0; polar < 2; ++polar) {
            const uint64_t w = polar ? 82u : 56u;
            BufferGroup g;
            g.buf_bytes = sizes({8192u, uint64_t(68) * n + 16u, 2u * n * w + 16u, 4096u});
            KernelRun r;
            r.name = polar ? "fused_attn_qjl_polar" : "fused_attn_qjl_tbq";
            r.line = LineKind::Fused;
            r.n = n;
            r.n_heads = 8;
            r.push =
                polar ? words({8u, 2u, n, 0u, kFusedScaleBits, 1u, 0u}) : words({8u, 2u, n, 0u, kFusedScaleBits, 0u});
            r.gx = 8;
            g.runs.push_back(r);
            table.push_back(std::move(g));
        }
    }
    return table;
}

std::string format_line(const KernelRun &run, double us) {
    char buf[256];
    const char *name = run.name.c_str();
    switch (run.line) {
    case LineKind::TurboSingle:
        std::snprintf(buf, sizeof buf, "  %-16s n_kv=%-6u multi=1   %.2f us\n", name, run.n, us);
        break;
    case LineKind::TurboMulti:
        std::snprintf(buf, sizeof buf, "  %-16s n_kv=%-6u multi=%-2u  %.2f us\n", name, run.n, run.multi, us);
        break;
    case LineKind::QjlSingle:
        std::snprintf(buf, sizeof buf, "  %-16s n_tok=%-6u multi=1   %.2f us\n", name, run.n, us);
        break;
    case LineKind::QjlMulti:
        std::snprintf(buf, sizeof buf, "  %-16s n_tok=%-6u multi=%-2u  %.2f us\n", name, run.n, run.multi, us);
        break;
    case LineKind::Polar:
        std::snprintf(buf, sizeof buf, "  %-16s n_rows=%-6u multi=1   %.2f us\n", name, run.n, us);
        break;
    case LineKind::Fused:
        std::snprintf(buf, sizeof buf, "  %-22s n_kv=%-6u            %.2f us\n", name, run.n, us);
        break;
    }
    return buf;
}

std::string json_string(const std::string &s) { return orvik_bench::quoted(s); }

std::string json_double(double v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

std::string report_json(const DeviceInfo &dev, int runs, int warmup, const std::vector<Row> &rows) {
    using orvik_bench::join;
    using orvik_bench::member;
    orvik_bench::JsonWriter w;
    w.open("{", "}");
    w.line(member("device", json_string(dev.name)));
    w.line(member("vendorID", std::to_string(dev.vendor_id)));
    w.line(member("deviceID", std::to_string(dev.device_id)));
    w.line(member("subgroupSize", std::to_string(dev.subgroup_size)));
    w.line(member("timestampPeriodNs", json_double(dev.timestamp_period_ns)));
    w.line(join({member("runs", std::to_string(runs)), member("warmup", std::to_string(warmup))}));
    w.open(member("rows", "["), "]");
    for (const Row &r : rows) {
        w.line("{" +
               join({member("kernel", json_string(r.kernel)), member("n_kv", std::to_string(r.n_kv)),
                     member("n_heads", std::to_string(r.n_heads)), member("multi", std::to_string(r.multi)),
                     member("us", json_double(r.us))}) +
               "}");
    }
    w.close();
    w.close();
    return w.text();
}

int write_report(const Options &opt, const DeviceInfo &dev, const std::vector<Row> &rows, std::FILE *out,
                 std::FILE *err) {
    if (!opt.json_set) return 0;
    std::ofstream file(opt.json_path, std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
        std::fprintf(err, "[vulkan_perf] cannot write %s\n", opt.json_path.c_str());
        return 4;
    }
    file << report_json(dev, opt.runs, opt.warmup, rows);
    file.close();
    // A write that fails after the open (a full disk) is no report either.
    if (file.fail()) {
        std::fprintf(err, "[vulkan_perf] cannot write %s\n", opt.json_path.c_str());
        return 4;
    }
    std::fprintf(out, "[vulkan_perf] wrote %s (%zu rows)\n", opt.json_path.c_str(), rows.size());
    return 0;
}

void options_from_environment(Options &opt) {
    // An empty VULKAN_PERF_JSON is no report path, as if it were unset.
    if (const char *env = std::getenv("VULKAN_PERF_JSON"); env != nullptr && env[0] != '\0') {
        opt.json_set = true;
        opt.json_path = env;
    }
}

}  // namespace vkperf
