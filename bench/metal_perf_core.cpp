// Shared pieces of metal_perf: options, inputs, compilation, timing, statistics.
#include "metal_perf_core.h"

#include "bench_json.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <utility>

namespace metal_perf {

// ---- command line ----------------------------------------------------------

int parse_int(const char *text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p != 0 && std::isspace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    // Saturate instead of overflowing on absurdly long digit strings.
    long long value = 0;
    while (*p >= '0' && *p <= '9') {
        if (value < 10000000000LL) value = value * 10 + (*p - '0');
        ++p;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

Options parse_options(int argc, const char *const *argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool takes_value =
            arg == "--out" || arg == "--mode" || arg == "--iters" || arg == "--warmup" || arg == "--runs";
        if (!takes_value || i + 1 >= argc) continue;  // unknown, or an option with no value
        const char *value = argv[++i];
        if (arg == "--out") {
            o.out = value;
            o.out_set = true;
        } else if (arg == "--mode") {
            o.mode = value;
        } else if (arg == "--iters") {
            o.iters = parse_int(value);
        } else if (arg == "--warmup") {
            o.warmup = parse_int(value);
        } else {
            o.runs = parse_int(value);
        }
    }
    return o;
}

ModeSettings resolve_mode(const Options &o) {
    struct Defaults {
        const char *mode;
        int iters;
        int warmup;
        const char *path;
    };
    static const Defaults kTable[] = {
        {"tgsweep", 200, 50, "bench_results/m4max_tgsweep_2026-05-10.json"},
        {"fp16ref", 1000, 100, "bench_results/m4max_fp16ref_2026-05-10.json"},
        {"batched", 32, 16, "bench_results/m4max_batched_2026-05-10.json"},
        {"multiblock", 200, 30, "bench_results/m4max_multiblock_2026-05-10.json"},
        {"fused", 50, 5, "bench_results/m4max_fused_2026-05-12.json"},
    };
    Defaults d{"default", 1000, 50, "bench_results/m4max_2026-05-10.json"};
    for (const Defaults &row : kTable) {
        if (o.mode == row.mode) d = row;
    }
    ModeSettings s;
    s.iters = o.iters > 0 ? o.iters : d.iters;
    s.warmup = o.warmup >= 0 ? o.warmup : d.warmup;
    const std::string mode = d.mode;
    if (mode == "default") {
        s.runs = o.runs > 1 ? o.runs : 1;
    } else if (mode == "fp16ref") {
        s.runs = o.runs > 0 ? o.runs : 3;
    } else {
        s.runs = 0;
    }
    s.out_path = o.out_set ? o.out : d.path;
    return s;
}

// ---- synthetic inputs ------------------------------------------------------

std::vector<float> normal_floats(size_t count, float mean, float stddev, uint32_t seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<float> dist(mean, stddev);
    std::vector<float> v(count);
    for (float &x : v) x = dist(engine);
    return v;
}

std::vector<uint8_t> random_bytes(size_t count, uint32_t seed) {
    std::mt19937 engine(seed);
    std::vector<uint8_t> v(count);
    for (uint8_t &b : v) b = static_cast<uint8_t>(engine() & 0xFFu);
    return v;
}

void walsh_hadamard_128(float *x) {
    for (int h = 1; h < 128; h <<= 1) {
        for (int i = 0; i < 128; ++i) {
            if ((i & h) != 0) continue;
            const float a = x[i];
            const float b = x[i + h];
            x[i] = a + b;
            x[i + h] = a - b;
        }
    }
}

uint16_t fp32_to_fp16_rne(float value) {
    uint32_t b;
    std::memcpy(&b, &value, sizeof b);
    const uint32_t sign = (b >> 16) & 0x8000u;
    const int32_t e = static_cast<int32_t>((b >> 23) & 0xFFu);
    const uint32_t m = b & 0x7FFFFFu;
    if (e == 255) return static_cast<uint16_t>(sign | 0x7C00u | (m != 0 ? 0x0200u : 0u));
    const int32_t he = e - 112;  // half exponent field
    if (he >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
    if (he >= 1) {
        uint32_t h = (static_cast<uint32_t>(he) << 10) | (m >> 13);
        const uint32_t rest = m & 0x1FFFu;
        if (rest > 0x1000u || (rest == 0x1000u && (h & 1u) != 0)) ++h;  // may carry into infinity
        return static_cast<uint16_t>(sign | h);
    }
    // Half subnormal: the value is M * 2^(e-150), the half unit is 2^-24.
    if (e == 0) return static_cast<uint16_t>(sign);       // float subnormals are far below 2^-25
    const int32_t shift = 126 - e;                        // >= 14
    if (shift >= 25) return static_cast<uint16_t>(sign);  // below half a unit (a tie only at 25 goes to 0)
    const uint32_t mant = m | 0x800000u;
    uint32_t q = mant >> shift;
    const uint32_t rest = mant & ((1u << shift) - 1u);
    const uint32_t half = 1u << (shift - 1);
    if (rest > half || (rest == half && (q & 1u) != 0)) ++q;  // a carry gives the smallest normal
    return static_cast<uint16_t>(sign | q);
}

// ---- compilation -------------------------------------------------------------

namespace {

// Reads the whole file. A read error (a directory opens but cannot be read)
// fails like a missing file, so it is never handed to the compiler as "".
bool read_file(const std::string &path, std::string &text) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::string data;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.append(chunk, n);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    if (!ok) return false;
    text = std::move(data);
    return true;
}

// Accepts exactly the well-formed UTF-8 byte sequences (no overlongs, no
// surrogates, nothing above U+10FFFF), as a UTF-8 text reader does.
bool valid_utf8(const std::string &s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            const unsigned l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
            if (cc < l || cc > h) return false;
        }
        i += len;
    }
    return true;
}

}  // namespace

GpuRef build_pipeline(GpuDevice &device, GpuHandle function, std::string &error) {
    GpuRef pipeline(&device, device.new_pipeline(function, error));
    if (!pipeline) return pipeline;
    const uint64_t lanes = device.thread_execution_width(pipeline.get());
    if (lanes < kSimdGroupLanes) {
        error = "its SIMD-groups have " + std::to_string(lanes) + " lanes; the kernels need " +
                std::to_string(kSimdGroupLanes);
        return GpuRef();
    }
    return pipeline;
}

GpuRef compile_kernel(GpuDevice &device, const std::string &path, const std::string &function) {
    std::string source;
    if (!read_file(path, source) || !valid_utf8(source)) {
        std::fprintf(stderr, "[metal_perf] cannot read %s\n", path.c_str());
        return GpuRef();
    }
    std::string error;
    GpuRef library(&device, device.new_library(source, error));
    if (!library) {
        std::fprintf(stderr, "[metal_perf] %s: compile failed: %s\n", path.c_str(), error.c_str());
        return GpuRef();
    }
    GpuRef fn(&device, device.new_function(library.get(), function));
    if (!fn) {
        std::fprintf(stderr, "[metal_perf] %s: kernel %s not found\n", path.c_str(), function.c_str());
        return GpuRef();
    }
    error.clear();
    GpuRef pipeline = build_pipeline(device, fn.get(), error);
    if (!pipeline) {
        std::fprintf(stderr, "[metal_perf] %s: pipeline failed: %s\n", path.c_str(), error.c_str());
        return GpuRef();
    }
    return pipeline;
}

// ---- timing --------------------------------------------------------------------

namespace {

void bind_family(GpuQueue &q, const KernelBench &kb, bool is_turbo3, bool is_turbo4, bool is_tcq, bool is_qjl,
                 bool is_polar) {
    if (is_turbo3 || is_turbo4) {
        q.set_buffer(kb.query_buf.get(), 0);
        q.set_buffer(kb.data_buf.get(), 1);
        q.set_buffer(kb.out_buf.get(), 2);
        q.set_bytes(kb.turbo_args, sizeof kb.turbo_args, 3);
    } else if (is_tcq) {
        q.set_buffer(kb.query_buf.get(), 0);
        q.set_buffer(kb.data_buf.get(), 1);
        q.set_buffer(kb.out_buf.get(), 2);
        q.set_buffer(kb.extra_buf.get(), 3);
        q.set_bytes(kb.turbo_args, sizeof kb.turbo_args, 4);
    } else if (is_qjl) {
        q.set_buffer(kb.query_buf.get(), 0);
        q.set_buffer(kb.data_buf.get(), 1);
        q.set_buffer(kb.out_buf.get(), 2);
        q.set_bytes(kb.qjl_args, sizeof kb.qjl_args, 3);
    } else if (is_polar) {
        q.set_buffer(kb.data_buf.get(), 0);
        q.set_buffer(kb.query_buf.get(), 1);
        q.set_buffer(kb.out_buf.get(), 2);
        q.set_bytes(kb.polar_args, sizeof kb.polar_args, 3);
    }
}

GpuSize size3(const uint64_t v[3]) { return GpuSize{v[0], v[1], v[2]}; }

}  // namespace

void timed_submit(GpuQueue &queue, double &gpu_us, double &cpu_us) {
    GpuPlatform &platform = queue.platform();
    const MonotonicTime t0 = platform.monotonic_now();
    queue.commit();
    queue.wait_until_completed();
    const MonotonicTime t1 = platform.monotonic_now();
    const std::string error = queue.command_buffer_error();
    if (!error.empty()) throw CommandBufferFailed(error);
    cpu_us = static_cast<double>(t1.seconds - t0.seconds) * 1000000.0 +
             static_cast<double>(t1.nanoseconds - t0.nanoseconds) * 0.001;
    gpu_us = (queue.gpu_end_time() - queue.gpu_start_time()) * 1000000.0;
}

void encode_dispatch(GpuQueue &queue, KernelBench &kb, bool is_turbo3, bool is_turbo4, bool is_tcq, bool is_qjl,
                     bool is_polar, double &gpu_us, double &cpu_us) {
    encode_batched_commit(queue, kb, 1, is_turbo3, is_turbo4, is_tcq, is_qjl, is_polar, gpu_us, cpu_us);
}

void encode_batched_commit(GpuQueue &queue, KernelBench &kb, int n, bool is_turbo3, bool is_turbo4, bool is_tcq,
                           bool is_qjl, bool is_polar, double &gpu_us, double &cpu_us) {
    with_release_scope(queue.platform(), [&] {
        queue.begin();
        queue.set_pipeline(kb.pipeline.get());
        bind_family(queue, kb, is_turbo3, is_turbo4, is_tcq, is_qjl, is_polar);
        for (int i = 0; i < n; ++i) {
            queue.dispatch(size3(kb.groups_per_grid), size3(kb.threads_per_group));
        }
        queue.end_encoding();
        timed_submit(queue, gpu_us, cpu_us);
    });
}

// ---- statistics ------------------------------------------------------------------

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0.0;
    std::sort(samples.begin(), samples.end());
    const double x = static_cast<double>(samples.size() - 1) * p;
    const double lo = std::floor(x);
    const double hi = std::ceil(x);
    const size_t ilo = static_cast<size_t>(lo);
    const size_t ihi = static_cast<size_t>(hi);
    if (ilo == ihi) return samples[ilo];
    const double frac = x - lo;
    return samples[ilo] * (1.0 - frac) + samples[ihi] * frac;
}

double min_of(const std::vector<double> &samples) {
    return samples.empty() ? 0.0 : *std::min_element(samples.begin(), samples.end());
}

double max_of(const std::vector<double> &samples) {
    return samples.empty() ? 0.0 : *std::max_element(samples.begin(), samples.end());
}

double variance_pct(double min_value, double max_value) {
    return min_value > 0.0 ? (max_value - min_value) * 100.0 / min_value : 0.0;
}

DerivedMetrics derive_metrics(double m, uint64_t bytes_per_dispatch, int32_t n_outputs) {
    DerivedMetrics d;
    if (!(m > 0.0)) return d;
    const double s = m / 1000000.0;
    d.bandwidth_GBs = static_cast<double>(bytes_per_dispatch) / s / 1000000000.0;
    d.bandwidth_pct_of_peak = d.bandwidth_GBs * 100.0 / kPeakBandwidthGBs;
    d.gflops_dot_only = static_cast<double>(n_outputs) * 256.0 / s / 1000000000.0;
    d.blocks_per_s = static_cast<double>(n_outputs) / s;
    d.tokens_per_s_single_kernel_decode = 1000000.0 / (m * 80.0);
    return d;
}

std::string json_escape(const std::string &text) { return orvik_bench::json_escape(text); }

void choose_best(PerKernelOut &out) {
    if (out.multi.empty()) return;
    const MultiResult *best = &out.multi.front();
    for (const MultiResult &r : out.multi) {
        if (r.gpu_med_us < best->gpu_med_us) best = &r;
    }
    out.optimal_N = best->N;
    out.best_gpu_med_us = best->gpu_med_us;
    out.speedup_vs_single = out.best_gpu_med_us > 0.0 ? out.single_gpu_med_us / out.best_gpu_med_us : 1.0;
}

// ---- the program -------------------------------------------------------------------

int metal_perf_main(int argc, const char *const *argv, GpuPlatform &platform,
                    const std::function<std::unique_ptr<GpuDevice>()> &default_device) {
    const Options options = parse_options(argc, argv);
    int status = 1;
    with_release_scope(platform, [&] {
        std::unique_ptr<GpuDevice> device = default_device();
        if (!device) {
            std::fprintf(stderr, "[metal_perf] no Metal device\n");
            status = 1;
            return;
        }
        const std::string name = device->name();
        std::printf("[metal_perf] device=%s mode=%s\n", name.c_str(), options.mode.c_str());
        std::unique_ptr<GpuQueue> queue = device->new_command_queue();
        if (!queue) {
            std::fprintf(stderr, "[metal_perf] cannot create a command queue\n");
            status = 1;
            return;
        }
        RunContext ctx{platform, *device, *queue, name, resolve_mode(options)};
        const std::string &mode = options.mode;
        try {
            if (mode == "tgsweep") {
                status = run_mode_tgsweep(ctx);
            } else if (mode == "fp16ref") {
                status = run_mode_fp16ref(ctx);
            } else if (mode == "batched") {
                status = run_mode_batched(ctx);
            } else if (mode == "multiblock") {
                status = run_mode_multiblock(ctx);
            } else if (mode == "fused") {
                status = run_mode_fused(ctx);
            } else {
                status = run_mode_default(ctx);
            }
        } catch (const CommandBufferFailed &e) {
            // The mode's records were released on the way out; nothing was reported.
            std::fprintf(stderr, "[metal_perf] command buffer failed: %s\n", e.what());
            status = 1;
        }
        queue.reset();
        device.reset();
    });
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}

}  // namespace metal_perf
