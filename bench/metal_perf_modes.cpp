// The six modes of metal_perf: default, tgsweep, fp16ref, batched, multiblock, fused.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "bench_json.h"
#include "fp16_dot_baseline_source.h"
#include "metal_perf_core.h"

namespace metal_perf {

namespace {

// ---- buffers and host arrays --------------------------------------------------

GpuRef buffer_from(GpuDevice &device, const void *bytes, size_t length) {
    return GpuRef(&device, device.new_buffer_with_bytes(bytes, length));
}

template <class T>
GpuRef buffer_from(GpuDevice &device, const std::vector<T> &v) {
    return buffer_from(device, v.data(), v.size() * sizeof(T));
}

// A buffer of `length` bytes cleared through its contents; empty when the
// device cannot create it or gives no host view to clear.
GpuRef zeroed_buffer(GpuDevice &device, size_t length) {
    GpuRef buf(&device, device.new_buffer_with_length(length));
    if (buf) {
        void *p = device.buffer_contents(buf.get());
        if (p == nullptr) return GpuRef();
        std::memset(p, 0, device.buffer_length(buf.get()));
    }
    return buf;
}

// A buffer the device could not create (out of memory) would leave its index
// unbound and every sample meaningless, so a mode stops before measuring.
bool buffers_created(const char *tag, std::initializer_list<const GpuRef *> buffers) {
    for (const GpuRef *b : buffers) {
        if (!*b) {
            std::fprintf(stderr, "[%s] cannot create GPU buffers\n", tag);
            return false;
        }
    }
    return true;
}

struct HostArrays {
    std::vector<float> turbo_query, tcq_codebook, qjl_sketches, polar_query, polar_query_preht;
    std::vector<uint8_t> turbo3_rows, turbo4_rows, tcq_rows, qjl_keys, polar_rows;
};

// This is a number of floats, unlike kQjlKeyBytes below, which is already in bytes. Code that
// needs the size multiplies by sizeof(float): 8192 floats are 32,768 bytes. The size_t cast comes
// first so the product is computed in the wide type.
constexpr size_t kQjlSketchFloats = size_t(kQjlQHeads) * kQjlProjDim;       // 8192
constexpr size_t kQjlKeyBytes = size_t(kQjlKvHeads) * kSeq * kQjlRowBytes;  // 1,114,112

HostArrays make_host_arrays(bool turbo, bool qjl, bool polar, bool preht) {
    HostArrays h;
    if (turbo) {
        h.turbo_query = normal_floats(kHeadDim, 0.0f, 1.0f, 161);
        h.turbo3_rows = random_bytes(size_t(kTurboNkv) * kTurbo3RowBytes, 162);
        h.turbo4_rows = random_bytes(size_t(kTurboNkv) * kTurbo4RowBytes, 163);
        h.tcq_rows = random_bytes(size_t(kTurboNkv) * kTcqRowBytes, 164);
        h.tcq_codebook = normal_floats(kTcqCodebookFloats, 0.0f, 0.18f, 0xCAFEFACEu);
    }
    if (qjl) {
        h.qjl_sketches = normal_floats(kQjlSketchFloats, 0.0f, 1.0f, 177);
        h.qjl_keys = random_bytes(kQjlKeyBytes, 178);
    }
    if (polar) {
        h.polar_query = normal_floats(kHeadDim, 0.0f, 1.0f, 193);
        if (preht) {
            h.polar_query_preht = h.polar_query;
            walsh_hadamard_128(h.polar_query_preht.data());
        }
        h.polar_rows = random_bytes(size_t(kPolarRows) * kPolarRowBytes, 194);
    }
    return h;
}

// ---- the single-dispatch score kernels ------------------------------------------

enum class Family { turbo3, turbo4, tcq, qjl, polar };

struct ScoreKernel {
    const char *name;
    const char *path;
    const char *function;
    Family family;
};

// In the order the default mode runs them; the batched mode takes the first five
// and the threadgroup sweep "qjl" and "polar".
const ScoreKernel kScoreKernels[6] = {
    {"turbo3", "../metal/turbo3.metal", "kernel_turbo3_dot", Family::turbo3},
    {"turbo4", "../metal/turbo4.metal", "kernel_turbo4_dot", Family::turbo4},
    {"turbo3_tcq", "../metal/turbo3_tcq.metal", "kernel_turbo3_tcq_dot", Family::tcq},
    {"qjl", "../metal/qjl.metal", "kernel_attn_score_qjl1_256", Family::qjl},
    {"polar", "../metal/polar.metal", "kernel_mul_mv_q4_polar_f32", Family::polar},
    {"polar_preht", "../metal/polar.metal", "kernel_mul_mv_q4_polar_preht_f32", Family::polar},
};

void init_record(KernelBench &kb, const ScoreKernel &k) {
    kb.name = k.name;
    kb.path = k.path;
    kb.kernel_function = k.function;
}

// Buffers, argument record and launch shape of one score kernel.
void setup_record(GpuDevice &dev, KernelBench &kb, Family family, bool preht, const HostArrays &h) {
    const uint32_t n_kv = static_cast<uint32_t>(kTurboNkv);
    kb.out_buf = zeroed_buffer(dev, kScoreOutBytes);
    kb.threads_per_group[0] = 32;
    kb.threads_per_group[1] = 1;
    kb.threads_per_group[2] = 1;
    kb.groups_per_grid[0] = n_kv;
    kb.groups_per_grid[1] = 1;
    kb.groups_per_grid[2] = 1;
    kb.n_outputs = kTurboNkv;
    const uint64_t q_bytes = kHeadDim * sizeof(float);
    switch (family) {
    case Family::turbo3:
    case Family::turbo4: {
        const std::vector<uint8_t> &rows = family == Family::turbo3 ? h.turbo3_rows : h.turbo4_rows;
        kb.query_buf = buffer_from(dev, h.turbo_query);
        kb.data_buf = buffer_from(dev, rows);
        const uint32_t args[5] = {uint32_t(kHeadDim), n_kv, 4, 0, 0};
        std::memcpy(kb.turbo_args, args, sizeof args);
        kb.bytes_per_dispatch = rows.size() + q_bytes + kScoreOutBytes;
        break;
    }
    case Family::tcq: {
        kb.query_buf = buffer_from(dev, h.turbo_query);
        kb.data_buf = buffer_from(dev, h.tcq_rows);
        kb.extra_buf = buffer_from(dev, h.tcq_codebook);
        const uint32_t args[5] = {uint32_t(kHeadDim), n_kv, 1, 0, 0};
        std::memcpy(kb.turbo_args, args, sizeof args);
        kb.bytes_per_dispatch = h.tcq_rows.size() + q_bytes + kScoreOutBytes + kTcqCodebookFloats * sizeof(float);
        break;
    }
    case Family::qjl: {
        kb.query_buf = buffer_from(dev, h.qjl_sketches);
        kb.data_buf = buffer_from(dev, h.qjl_keys);
        const uint32_t args[4] = {uint32_t(kQjlQHeads), uint32_t(kQjlKvHeads), uint32_t(kSeq), uint32_t(kQjlProjDim)};
        std::memcpy(kb.qjl_args, args, sizeof args);
        kb.groups_per_grid[0] = kQjlQHeads;
        kb.groups_per_grid[1] = kSeq;
        kb.bytes_per_dispatch = h.qjl_keys.size() + kQjlSketchFloats * sizeof(float) + kScoreOutBytes;
        break;
    }
    case Family::polar: {
        kb.query_buf = buffer_from(dev, preht ? h.polar_query_preht : h.polar_query);
        kb.data_buf = buffer_from(dev, h.polar_rows);
        const uint32_t args[3] = {uint32_t(kPolarRows), uint32_t(kHeadDim), 0};
        std::memcpy(kb.polar_args, args, sizeof args);
        kb.bytes_per_dispatch = h.polar_rows.size() + q_bytes + kScoreOutBytes;
        break;
    }
    }
}

bool record_buffers_created(const char *tag, const KernelBench &kb, Family family) {
    if (family == Family::tcq) {
        return buffers_created(tag, {&kb.query_buf, &kb.data_buf, &kb.out_buf, &kb.extra_buf});
    }
    return buffers_created(tag, {&kb.query_buf, &kb.data_buf, &kb.out_buf});
}

void dispatch_record(GpuQueue &q, KernelBench &kb, Family f, double &gpu_us, double &cpu_us) {
    encode_dispatch(q, kb, f == Family::turbo3, f == Family::turbo4, f == Family::tcq, f == Family::qjl,
                    f == Family::polar, gpu_us, cpu_us);
}

void batched_record(GpuQueue &q, KernelBench &kb, int n, Family f, double &gpu_us, double &cpu_us) {
    encode_batched_commit(q, kb, n, f == Family::turbo3, f == Family::turbo4, f == Family::tcq, f == Family::qjl,
                          f == Family::polar, gpu_us, cpu_us);
}

// ---- one dispatch with an explicit binding list -----------------------------------

struct Bind {
    uint32_t index;
    GpuHandle buffer;   // bound at offset 0 when set
    const void *bytes;  // otherwise passed by value
    size_t length;
};

void timed_dispatch(GpuQueue &q, GpuHandle pipeline, const Bind *binds, size_t n_binds, GpuSize groups, GpuSize threads,
                    double &gpu_us, double &cpu_us) {
    with_release_scope(q.platform(), [&] {
        q.begin();
        q.set_pipeline(pipeline);
        for (size_t i = 0; i < n_binds; ++i) {
            if (binds[i].buffer != nullptr) {
                q.set_buffer(binds[i].buffer, binds[i].index);
            } else {
                q.set_bytes(binds[i].bytes, binds[i].length, binds[i].index);
            }
        }
        q.dispatch(groups, threads);
        q.end_encoding();
        timed_submit(q, gpu_us, cpu_us);
    });
}

double seconds_between(const MonotonicTime &t0, const MonotonicTime &t1) {
    return static_cast<double>(t1.seconds - t0.seconds) +
           static_cast<double>(t1.nanoseconds - t0.nanoseconds) / 1000000000.0;
}

// ---- reports ---------------------------------------------------------------------

// Opens a mode's report; on failure says so (`[tag] cannot open PATH` and the
// suffix) and gives nullptr.
FILE *open_report(const char *tag, const std::string &path, const char *suffix = "") {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) std::fprintf(stderr, "[%s] cannot open %s%s\n", tag, path.c_str(), suffix);
    return f;
}

// Writes the report text and closes the file; a write that is lost (a full
// disk) fails the mode. Says where it wrote on success.
int finish_report(FILE *f, const std::string &text, const char *tag, const std::string &path) {
    std::fputs(text.c_str(), f);
    const bool write_error = std::ferror(f) != 0;
    const bool close_error = std::fclose(f) != 0;
    if (write_error || close_error) {
        std::fprintf(stderr, "[%s] cannot write %s\n", tag, path.c_str());
        return 1;
    }
    std::printf("\n[%s] wrote %s\n", tag, path.c_str());
    return 0;
}

using orvik_bench::join;
using orvik_bench::JsonWriter;
using orvik_bench::member;
using orvik_bench::number;
using orvik_bench::quoted;

// Four decimals for times, bandwidths and percentages. The result is bare text, so member places
// it as a JSON number without quotes.
std::string num4(double v) { return number("%.4f", v); }

// The report's "gpu_us" and "cpu_us" members of one kernel.
std::string gpu_us_member(double med, double p99, const std::vector<double> &samples) {
    return member("gpu_us", "{ " +
                                join({member("median", num4(med)), member("p50", num4(med)), member("p99", num4(p99)),
                                      member("min", num4(min_of(samples))), member("max", num4(max_of(samples)))}) +
                                " }");
}
std::string cpu_us_member(double med, double p99) {
    return member("cpu_us", "{ " + join({member("median", num4(med)), member("p99", num4(p99))}) + " }");
}
std::string num2(double v) { return number("%.2f", v); }
std::string int_text(long long v) { return number("%lld", v); }

// The members every report starts with.
void report_head(JsonWriter &w, const RunContext &ctx, const char *date, const char *mode) {
    w.open("{", "}");
    w.line(member("device", quoted(ctx.device_name)));
    w.line(member("date", quoted(date)));
    if (mode != nullptr) w.line(member("mode", quoted(mode)));
}

// A mode's score kernels compiled and given their buffers, from one set of
// host inputs. The default and batched modes stop at the first kernel that
// does not build (naming it), the sweep compiles all before giving up.
struct RecordSetup {
    const char *tag;
    bool abort_line;                // "[tag] aborting: NAME pipeline failed"
    bool compile_all;               // try every kernel before failing
    bool turbo, qjl, polar, preht;  // host inputs (make_host_arrays)
};

bool prepare_records(RunContext &ctx, const RecordSetup &how, const std::vector<const ScoreKernel *> &kinds,
                     std::vector<KernelBench> &kbs) {
    kbs.clear();
    kbs.resize(kinds.size());
    for (size_t k = 0; k < kinds.size(); ++k) init_record(kbs[k], *kinds[k]);
    bool ok = true;
    for (KernelBench &kb : kbs) {
        kb.pipeline = compile_kernel(ctx.device, kb.path, kb.kernel_function);
        if (kb.pipeline) continue;
        ok = false;
        if (how.abort_line) std::fprintf(stderr, "[%s] aborting: %s pipeline failed\n", how.tag, kb.name.c_str());
        if (!how.compile_all) return false;
    }
    if (!ok) return false;
    const HostArrays h = make_host_arrays(how.turbo, how.qjl, how.polar, how.preht);
    for (size_t k = 0; k < kinds.size(); ++k) {
        const bool preht = std::strcmp(kinds[k]->name, "polar_preht") == 0;
        setup_record(ctx.device, kbs[k], kinds[k]->family, preht, h);
        if (!record_buffers_created(how.tag, kbs[k], kinds[k]->family)) return false;
    }
    return true;
}

// A mode's run: measure, then the table, then the report. A table printed by
// `before_report` comes before the report is opened (a report that cannot be
// opened ends the run after it), one printed by `after_open` after.
template <class Results>
int run_mode(RunContext &ctx, const char *tag, const char *open_suffix, int (*measure)(RunContext &, Results &),
             void (*before_report)(const RunContext &, const Results &),
             void (*after_open)(const RunContext &, const Results &),
             std::string (*report)(const RunContext &, const Results &)) {
    Results res;
    if (measure(ctx, res) != 0) return 1;
    before_report(ctx, res);
    FILE *f = open_report(tag, ctx.settings.out_path, open_suffix);
    if (f == nullptr) return 1;
    if (after_open != nullptr) after_open(ctx, res);
    return finish_report(f, report(ctx, res), tag, ctx.settings.out_path);
}

}  // namespace

// ---- default ------------------------------------------------------------------------

struct DefaultKernel {
    const KernelBench *kb;
    double gpu_med, gpu_p99, cpu_med, cpu_p99, run_min, run_max;
    DerivedMetrics d;
};

struct DefaultResults {
    std::vector<KernelBench> kbs;
    int n_iters = 0;
    std::vector<DefaultKernel> kernels;
};

int measure_default(RunContext &ctx, DefaultResults &res) {
    const ModeSettings &s = ctx.settings;
    std::vector<const ScoreKernel *> kinds;
    for (const ScoreKernel &k : kScoreKernels) kinds.push_back(&k);
    std::vector<KernelBench> &kbs = res.kbs;
    if (!prepare_records(ctx, {"metal_perf", true, false, true, true, true, true}, kinds, kbs)) return 1;
    const size_t kCount = kbs.size();

    double gpu = 0.0, cpu = 0.0;
    std::printf("[metal_perf] warming up (%d outer × %zu kernels)...\n", s.warmup, kCount);
    for (int w = 0; w < s.warmup; ++w) {
        for (size_t k = 0; k < kCount; ++k) dispatch_record(ctx.queue, kbs[k], kinds[k]->family, gpu, cpu);
    }

    // Probe: one more dispatch each; a slow kernel lowers the iteration count.
    double slowest = 0.0;
    for (size_t k = 0; k < kCount; ++k) {
        dispatch_record(ctx.queue, kbs[k], kinds[k]->family, gpu, cpu);
        if (k == 0 || cpu > slowest) slowest = cpu;
    }
    int n_iters = s.iters;
    if (slowest > 5000.0) {
        n_iters = 100;
        std::printf("[metal_perf] slowest kernel ~%.0f µs/run > 5ms threshold; dropping to N=%d\n", slowest, n_iters);
    } else {
        std::printf("[metal_perf] slowest kernel ~%.0f µs/run; using N=%d\n", slowest, n_iters);
    }
    res.n_iters = n_iters;

    std::printf("[metal_perf] measuring %d iterations × %d runs × %zu kernels (interleaved)...\n", n_iters, s.runs,
                kCount);
    const MonotonicTime t0 = ctx.platform.monotonic_now();
    std::vector<std::vector<double>> per_run(kCount), per_run_medians(kCount);
    for (int r = 0; r < s.runs; ++r) {
        for (auto &v : per_run) v.clear();
        for (int i = 0; i < n_iters; ++i) {
            for (size_t k = 0; k < kCount; ++k) {
                dispatch_record(ctx.queue, kbs[k], kinds[k]->family, gpu, cpu);
                kbs[k].gpu_us.push_back(gpu);
                per_run[k].push_back(gpu);
                kbs[k].cpu_us.push_back(cpu);
            }
        }
        for (size_t k = 0; k < kCount; ++k) per_run_medians[k].push_back(percentile(per_run[k], 0.5));
    }
    const MonotonicTime t1 = ctx.platform.monotonic_now();
    std::printf("[metal_perf] total measurement wall: %.2fs\n", seconds_between(t0, t1));

    for (size_t k = 0; k < kCount; ++k) {
        const KernelBench &kb = kbs[k];
        DefaultKernel r;
        r.kb = &kb;
        r.gpu_med = percentile(kb.gpu_us, 0.5);
        r.gpu_p99 = percentile(kb.gpu_us, 0.99);
        r.cpu_med = percentile(kb.cpu_us, 0.5);
        r.cpu_p99 = percentile(kb.cpu_us, 0.99);
        r.d = derive_metrics(r.gpu_med, kb.bytes_per_dispatch, kb.n_outputs);
        r.run_min = min_of(per_run_medians[k]);
        r.run_max = max_of(per_run_medians[k]);
        res.kernels.push_back(r);
    }
    return 0;
}

void print_default_head(const RunContext &, const DefaultResults &) {
    std::printf("\n%-12s | %12s | %12s | %12s | %12s | %10s | %12s\n", "kernel", "gpu_med_us", "gpu_p99_us",
                "cpu_med_us", "bw_GBs", "bw_pct", "gflops");
    std::printf("-------------+--------------+--------------+--------------+--------------+"
                "------------+--------------\n");
}

void print_default_rows(const RunContext &, const DefaultResults &res) {
    for (const DefaultKernel &r : res.kernels) {
        std::printf("%-12s | %12.2f | %12.2f | %12.2f | %12.2f | %9.1f%% | %8.1f GF/s\n", r.kb->name.c_str(), r.gpu_med,
                    r.gpu_p99, r.cpu_med, r.d.bandwidth_GBs, r.d.bandwidth_pct_of_peak, r.d.gflops_dot_only);
    }
}

std::string default_report(const RunContext &ctx, const DefaultResults &res) {
    const ModeSettings &s = ctx.settings;
    JsonWriter w;
    report_head(w, ctx, "2026-05-10", nullptr);
    w.line(member("iterations", int_text(res.n_iters)));
    w.line(member("warmup", int_text(s.warmup)));
    w.line(member("runs", int_text(s.runs)));
    w.line(member("peak_bandwidth_GBs", number("%.1f", kPeakBandwidthGBs)));
    w.open(member("workload", "{"), "}");
    w.line(member("description", quoted("single attention step, 9B-class decode")));
    w.line(join({member("head_dim", int_text(kHeadDim)), member("seq", int_text(kSeq)),
                 member("kv_heads", int_text(kKvHeads))}));
    w.line(join({member("q_heads", int_text(kQHeads)), member("qjl_q_heads", int_text(kQjlQHeads)),
                 member("qjl_kv_heads", int_text(kQjlKvHeads))}));
    w.line(join({member("polar_rows", int_text(kPolarRows)), member("turbo_n_kv", int_text(kTurboNkv))}));
    w.close();
    w.open(member("kernels", "["), "]");
    for (const DefaultKernel &r : res.kernels) {
        const KernelBench &kb = *r.kb;
        w.open("{", "}");
        w.line(member("name", quoted(kb.name)));
        w.line(member("kernel_function", quoted(kb.kernel_function)));
        w.line(member("n_outputs", int_text(kb.n_outputs)));
        w.line(member("bytes_per_dispatch", number("%llu", static_cast<unsigned long long>(kb.bytes_per_dispatch))));
        w.line(gpu_us_member(r.gpu_med, r.gpu_p99, kb.gpu_us));
        w.line(cpu_us_member(r.cpu_med, r.cpu_p99));
        w.line(member("bandwidth_GBs", num4(r.d.bandwidth_GBs)));
        w.line(member("bandwidth_pct_of_peak", num4(r.d.bandwidth_pct_of_peak)));
        w.line(member("gflops_dot_only", num4(r.d.gflops_dot_only)));
        w.line(member("blocks_per_s", num2(r.d.blocks_per_s)));
        w.line(
            member("per_run_median_us", "{ " +
                                            join({member("min", num4(r.run_min)), member("max", num4(r.run_max)),
                                                  member("variance_pct", num4(variance_pct(r.run_min, r.run_max)))}) +
                                            " }"));
        w.line(member("tokens_per_s_single_kernel_decode", num2(r.d.tokens_per_s_single_kernel_decode)));
        w.close();
    }
    w.close();
    w.open(member("counter_sample_buffer", "{"), "}");
    w.line(member("available", "false"));
    w.line(member("note", quoted("MTLCounterSampleBuffer with stage boundaries on Apple Silicon requires the "
                                 "kernel-level GPU counter set, which is gated behind the developer-mode "
                                 "entitlement and is not exposed to non-privileged processes. metal_perf falls "
                                 "back to MTLCommandBuffer.GPUStartTime/GPUEndTime, which is entitlement-free and "
                                 "gives end-to-end command-buffer GPU time at µs resolution.")));
    w.close();
    w.close();
    return w.text();
}

int run_mode_default(RunContext &ctx) {
    return run_mode<DefaultResults>(ctx, "metal_perf", " for write", measure_default, print_default_head,
                                    print_default_rows, default_report);
}

// ---- tgsweep ------------------------------------------------------------------------

struct TgSweepResults {
    std::vector<KernelBench> kbs;
    std::vector<TgResult> results[2];
};

int measure_tgsweep(RunContext &ctx, TgSweepResults &res) {
    const ModeSettings &s = ctx.settings;
    const std::vector<const ScoreKernel *> sweep = {&kScoreKernels[3], &kScoreKernels[4]};  // qjl, polar
    std::vector<KernelBench> &kbs = res.kbs;
    if (!prepare_records(ctx, {"tgsweep", false, true, false, true, true, false}, sweep, kbs)) return 1;

    static const int kSizes[4] = {32, 64, 128, 256};
    double gpu = 0.0, cpu = 0.0;
    for (int k = 0; k < 2; ++k) {
        KernelBench &kb = kbs[static_cast<size_t>(k)];
        const uint64_t max_threads = ctx.device.max_total_threads_per_threadgroup(kb.pipeline.get());
        for (const int tg : kSizes) {
            TgResult r;
            r.tg = tg;
            if (max_threads < static_cast<uint64_t>(tg)) {
                r.status = "exceeds_pso_max";
                res.results[k].push_back(r);
                continue;
            }
            kb.threads_per_group[0] = static_cast<uint64_t>(tg);
            kb.threads_per_group[1] = 1;
            kb.threads_per_group[2] = 1;
            kb.gpu_us.clear();
            kb.cpu_us.clear();
            for (int w = 0; w < s.warmup; ++w)
                dispatch_record(ctx.queue, kb, sweep[static_cast<size_t>(k)]->family, gpu, cpu);
            for (int i = 0; i < s.iters; ++i) {
                dispatch_record(ctx.queue, kb, sweep[static_cast<size_t>(k)]->family, gpu, cpu);
                kb.gpu_us.push_back(gpu);
                kb.cpu_us.push_back(cpu);
            }
            r.status = "ok";
            r.gpu_med_us = percentile(kb.gpu_us, 0.5);
            r.gpu_p99_us = percentile(kb.gpu_us, 0.99);
            res.results[k].push_back(r);
        }
    }
    return 0;
}

void print_tgsweep_table(const RunContext &ctx, const TgSweepResults &res) {
    std::printf("\n[tgsweep] iters=%d warmup=%d\n", ctx.settings.iters, ctx.settings.warmup);
    std::printf("%-8s | %4s | %-18s | %12s | %12s\n", "kernel", "tg", "status", "gpu_med_us", "gpu_p99_us");
    std::printf("---------+------+--------------------+--------------+--------------\n");
    for (int k = 0; k < 2; ++k) {
        for (const TgResult &r : res.results[k]) {
            std::printf("%-8s | %4d | %-18s | %12.2f | %12.2f\n", res.kbs[static_cast<size_t>(k)].name.c_str(), r.tg,
                        r.status.c_str(), r.gpu_med_us, r.gpu_p99_us);
        }
    }
}

std::string tgsweep_report(const RunContext &ctx, const TgSweepResults &res) {
    JsonWriter w;
    report_head(w, ctx, "2026-05-10", "tgsweep");
    w.line(member("iterations", int_text(ctx.settings.iters)));
    w.line(member("warmup", int_text(ctx.settings.warmup)));
    w.line(member("note", quoted("QJL and Polar both reduce via simd_sum and assume one Apple SIMD-group (32 lanes) "
                                 "per threadgroup. Sizes that succeed at dispatch but exceed 32 lanes will silently "
                                 "under-reduce — this sweep records dispatch success/failure and timing only.")));
    w.open(member("sweeps", "["), "]");
    for (int k = 0; k < 2; ++k) {
        w.open("{ " + join({member("kernel", quoted(res.kbs[static_cast<size_t>(k)].name)), member("results", "[")}),
               "] }");
        for (const TgResult &r : res.results[k]) {
            w.line("{ " +
                   join({member("tg", int_text(r.tg)), member("status", quoted(r.status)),
                         member("gpu_med_us", num4(r.gpu_med_us)), member("gpu_p99_us", num4(r.gpu_p99_us))}) +
                   " }");
        }
        w.close();
    }
    w.close();
    w.close();
    return w.text();
}

int run_mode_tgsweep(RunContext &ctx) {
    return run_mode<TgSweepResults>(ctx, "tgsweep", "", measure_tgsweep, print_tgsweep_table, nullptr, tgsweep_report);
}

// ---- fp16ref ------------------------------------------------------------------------

// The source text is bench/fp16_dot_baseline.metal, embedded at build time.
const char *const kFp16DotBaselineSource = kFp16DotBaselineText;

struct Fp16RefResults {
    static constexpr uint32_t kBlocks = static_cast<uint32_t>(kTurboNkv);
    static constexpr uint64_t kBytes = uint64_t(kBlocks) * kHeadDim * 2 + kHeadDim * 4 + kScoreOutBytes;
    double median_of_medians = 0.0, run_min = 0.0, run_max = 0.0, spread = 0.0, cpu_med = 0.0, p99 = 0.0;
    double bandwidth = 0.0, pct = 0.0;
};

int measure_fp16ref(RunContext &ctx, Fp16RefResults &res) {
    const ModeSettings &s = ctx.settings;
    GpuDevice &dev = ctx.device;
    std::string error;
    GpuRef library(&dev, dev.new_library(kFp16DotBaselineSource, error));
    if (!library) {
        std::fprintf(stderr, "[fp16ref] compile failed: %s\n", error.c_str());
        return 1;
    }
    GpuRef pipeline;
    {
        GpuRef fn(&dev, dev.new_function(library.get(), "fp16_dot_baseline"));
        error.clear();
        if (fn) {
            pipeline = build_pipeline(dev, fn.get(), error);
        } else {
            error = "function fp16_dot_baseline not found";
        }
    }
    if (!pipeline) {
        std::fprintf(stderr, "[fp16ref] pipeline failed: %s\n", error.c_str());
        return 1;
    }

    constexpr uint32_t kBlocks = Fp16RefResults::kBlocks;
    GpuRef q_buf, k_buf, scores_buf;
    {
        const std::vector<float> q = normal_floats(kHeadDim, 0.0f, 1.0f, 209);
        std::vector<uint16_t> k_half;
        {
            const std::vector<float> k = normal_floats(size_t(kBlocks) * kHeadDim, 0.0f, 1.0f, 210);
            k_half.resize(k.size());
            for (size_t i = 0; i < k.size(); ++i) k_half[i] = fp32_to_fp16_rne(k[i]);
        }
        q_buf = buffer_from(dev, q);
        k_buf = buffer_from(dev, k_half);
        scores_buf = zeroed_buffer(dev, kScoreOutBytes);
    }
    if (!buffers_created("fp16ref", {&q_buf, &k_buf, &scores_buf})) return 1;
    const uint32_t args[2] = {uint32_t(kHeadDim), kBlocks};
    const Bind binds[4] = {{0, q_buf.get(), nullptr, 0},
                           {1, k_buf.get(), nullptr, 0},
                           {2, scores_buf.get(), nullptr, 0},
                           {3, nullptr, args, sizeof args}};
    const GpuSize groups{kBlocks, 1, 1};
    const GpuSize threads{32, 1, 1};

    double gpu = 0.0, cpu = 0.0;
    for (int w = 0; w < s.warmup; ++w) {
        timed_dispatch(ctx.queue, pipeline.get(), binds, 4, groups, threads, gpu, cpu);
    }
    std::vector<double> all_gpu, run_gpu_medians, run_cpu_medians;
    for (int r = 0; r < s.runs; ++r) {
        std::vector<double> run_gpu, run_cpu;
        for (int i = 0; i < s.iters; ++i) {
            timed_dispatch(ctx.queue, pipeline.get(), binds, 4, groups, threads, gpu, cpu);
            run_gpu.push_back(gpu);
            all_gpu.push_back(gpu);
            run_cpu.push_back(cpu);
        }
        run_gpu_medians.push_back(percentile(run_gpu, 0.5));
        run_cpu_medians.push_back(percentile(run_cpu, 0.5));
    }
    res.median_of_medians = percentile(run_gpu_medians, 0.5);
    res.run_min = min_of(run_gpu_medians);
    res.run_max = max_of(run_gpu_medians);
    res.spread = variance_pct(res.run_min, res.run_max);
    res.cpu_med = percentile(run_cpu_medians, 0.5);
    res.p99 = percentile(all_gpu, 0.99);
    // A zero median (no measurable time) gives zero bandwidth rather than infinity.
    res.bandwidth = res.median_of_medians > 0.0 ? static_cast<double>(Fp16RefResults::kBytes) /
                                                      (res.median_of_medians / 1000000.0) / 1000000000.0
                                                : 0.0;
    res.pct = res.bandwidth * 100.0 / kPeakBandwidthGBs;
    return 0;
}

void print_fp16ref_table(const RunContext &ctx, const Fp16RefResults &res) {
    const ModeSettings &s = ctx.settings;
    std::printf("\n[fp16ref] iters=%d warmup=%d runs=%d\n", s.iters, s.warmup, s.runs);
    std::printf("  bytes_per_dispatch=%llu (K=fp16 256B/token × %d tokens)\n",
                static_cast<unsigned long long>(Fp16RefResults::kBytes), kTurboNkv);
    std::printf("  gpu_med_us=%.2f  gpu_p99_us=%.2f  cpu_med_us=%.2f\n", res.median_of_medians, res.p99, res.cpu_med);
    std::printf("  bandwidth=%.2f GB/s (%.1f%% of %.0f GB/s peak)\n", res.bandwidth, res.pct, kPeakBandwidthGBs);
    std::printf("  per-run medians: min=%.2f max=%.2f variance=%.1f%%\n", res.run_min, res.run_max, res.spread);
}

std::string fp16ref_report(const RunContext &ctx, const Fp16RefResults &res) {
    const ModeSettings &s = ctx.settings;
    JsonWriter w;
    report_head(w, ctx, "2026-05-10", "fp16ref");
    w.line(member("description", quoted("fp16 K-cache dot-product baseline; same N=" + int_text(kTurboNkv) +
                                        " output blocks as turbo*; this is the unquantized throughput we would "
                                        "otherwise be shipping.")));
    w.line(join({member("iterations", int_text(s.iters)), member("warmup", int_text(s.warmup)),
                 member("runs", int_text(s.runs))}));
    w.line(member("bytes_per_dispatch", number("%llu", static_cast<unsigned long long>(Fp16RefResults::kBytes))));
    w.line(member("gpu_us",
                  "{ " +
                      join({member("median_of_medians", num4(res.median_of_medians)), member("p99", num4(res.p99)),
                            member("per_run_min", num4(res.run_min)), member("per_run_max", num4(res.run_max)),
                            member("per_run_variance_pct", num4(res.spread))}) +
                      " }"));
    w.line(member("cpu_us", "{ " + member("median", num4(res.cpu_med)) + " }"));
    w.line(member("bandwidth_GBs", num4(res.bandwidth)));
    w.line(member("bandwidth_pct_of_peak", num4(res.pct)));
    w.close();
    return w.text();
}

int run_mode_fp16ref(RunContext &ctx) {
    return run_mode<Fp16RefResults>(ctx, "fp16ref", "", measure_fp16ref, print_fp16ref_table, nullptr, fp16ref_report);
}

// ---- batched ------------------------------------------------------------------------

int measure_batched(RunContext &ctx, std::vector<KernelBatchedResults> &results) {
    const ModeSettings &s = ctx.settings;
    std::vector<const ScoreKernel *> kinds;
    for (size_t k = 0; k < 5; ++k) kinds.push_back(&kScoreKernels[k]);
    std::vector<KernelBench> kbs;
    if (!prepare_records(ctx, {"batched", true, false, true, true, true, false}, kinds, kbs)) return 1;

    static const int kGrid[6] = {1, 4, 16, 64, 128, 256};
    std::printf("[batched] iters_per_N=%d warmup=%d batch_grid={1,4,16,64,128,256}\n", s.iters, s.warmup);
    const MonotonicTime t0 = ctx.platform.monotonic_now();
    const int big_warmup = std::max(s.warmup / 8, 2);
    const int big_iters = std::max(s.iters / 4, 8);
    results.clear();
    results.resize(kbs.size());
    double gpu = 0.0, cpu = 0.0;
    for (size_t k = 0; k < kbs.size(); ++k) {
        results[k].name = kbs[k].name;
        const Family fam = kinds[k]->family;
        for (const int n : kGrid) {
            const int warm = n <= 16 ? s.warmup : big_warmup;
            const int iters = n <= 64 ? s.iters : big_iters;
            for (int w = 0; w < warm; ++w) batched_record(ctx.queue, kbs[k], n, fam, gpu, cpu);
            std::vector<double> times;
            for (int i = 0; i < iters; ++i) {
                batched_record(ctx.queue, kbs[k], n, fam, gpu, cpu);
                times.push_back(gpu);
            }
            BatchedResult r;
            r.N = n;
            r.total_us_med = percentile(times, 0.5);
            r.total_us_p99 = percentile(times, 0.99);
            r.per_disp_us = r.total_us_med / n;
            r.throughput_disps_per_s = r.total_us_med > 0.0 ? n / (r.total_us_med / 1000000.0) : 0.0;
            r.bargein_worst_us = r.total_us_med;
            r.bargein_avg_us = r.total_us_med * 0.5;
            results[k].per_N.push_back(r);
        }
    }
    const MonotonicTime t1 = ctx.platform.monotonic_now();
    std::printf("[batched] total measurement wall: %.2fs\n", seconds_between(t0, t1));
    return 0;
}

void print_batched_table(const RunContext &, const std::vector<KernelBatchedResults> &results) {
    std::printf("\n%-12s | %4s | %12s | %12s | %14s | %14s | %14s\n", "kernel", "N", "total_us_med", "per_disp_us",
                "thru_disp/s", "bargein_avg", "bargein_worst");
    std::printf("-------------+------+--------------+--------------+----------------+------------"
                "----+----------------\n");
    for (const KernelBatchedResults &kr : results) {
        for (const BatchedResult &r : kr.per_N) {
            std::printf("%-12s | %4d | %12.2f | %12.2f | %14.0f | %14.2f | %14.2f\n", kr.name.c_str(), r.N,
                        r.total_us_med, r.per_disp_us, r.throughput_disps_per_s, r.bargein_avg_us, r.bargein_worst_us);
        }
    }
}

std::string batched_report(const RunContext &ctx, const std::vector<KernelBatchedResults> &results) {
    JsonWriter w;
    report_head(w, ctx, "2026-05-10", "batched");
    w.line(member("description", quoted("command-buffer batching sweep — N dispatches per MTLCommandBuffer to "
                                        "amortize launch overhead. N=1 is the single-dispatch baseline; larger N "
                                        "reduces per-dispatch GPU cost until launch floor disappears.")));
    w.line(member("iters_per_N", int_text(ctx.settings.iters)));
    w.line(member("warmup", int_text(ctx.settings.warmup)));
    w.line(member("batch_grid", "[1, 4, 16, 64, 128, 256]"));
    w.line(member("bargein_note",
                  quoted("At batch=N, command-buffer cancellation latency ≈ total_us_med (worst case: just "
                         "submitted) or total_us_med/2 (average). The GPU cannot preempt mid-buffer — it can only "
                         "stop accepting new buffers. Voice scaffold barge-in <=1 kernel-tick contract holds at "
                         "N=1 "
                         "(~250µs ≈ one tick); breaks at N≥4 (~1ms per buffer).")));
    w.open(member("kernels", "["), "]");
    for (const KernelBatchedResults &kr : results) {
        w.open("{", "}");
        w.line(member("name", quoted(kr.name)));
        w.open(member("per_N", "["), "]");
        for (const BatchedResult &r : kr.per_N) {
            w.line("{ " +
                   join({member("N", int_text(r.N)), member("total_us_med", num4(r.total_us_med)),
                         member("total_us_p99", num4(r.total_us_p99)), member("per_disp_us", num4(r.per_disp_us)),
                         member("throughput_disps_per_s", num2(r.throughput_disps_per_s)),
                         member("bargein_worst_us", num4(r.bargein_worst_us)),
                         member("bargein_avg_us", num4(r.bargein_avg_us))}) +
                   " }");
        }
        w.close();
        w.close();
    }
    w.close();
    w.close();
    return w.text();
}

int run_mode_batched(RunContext &ctx) {
    return run_mode<std::vector<KernelBatchedResults>>(ctx, "batched", "", measure_batched, print_batched_table,
                                                       nullptr, batched_report);
}
// ---- multiblock ---------------------------------------------------------------------

double multiblock_speedup(const PerKernelOut &o, const MultiResult &r) {
    return r.gpu_med_us > 0.0 ? o.single_gpu_med_us / r.gpu_med_us : 0.0;
}

int measure_multiblock(RunContext &ctx, std::vector<PerKernelOut> &outs) {
    const ModeSettings &s = ctx.settings;
    GpuDevice &dev = ctx.device;
    const MultiKernelBench pairs[4] = {
        {"turbo3", "../metal/turbo3.metal", "kernel_turbo3_dot", "kernel_turbo3_dot_multi", false, false},
        {"turbo4", "../metal/turbo4.metal", "kernel_turbo4_dot", "kernel_turbo4_dot_multi", false, false},
        {"turbo3_tcq", "../metal/turbo3_tcq.metal", "kernel_turbo3_tcq_dot", "kernel_turbo3_tcq_dot_multi", false,
         true},
        {"qjl", "../metal/qjl.metal", "kernel_attn_score_qjl1_256", "kernel_attn_score_qjl1_256_multi", true, false},
    };
    const HostArrays h = make_host_arrays(true, true, false, false);
    GpuRef turbo_query = buffer_from(dev, h.turbo_query);
    GpuRef turbo3_rows = buffer_from(dev, h.turbo3_rows);
    GpuRef turbo4_rows = buffer_from(dev, h.turbo4_rows);
    GpuRef tcq_rows = buffer_from(dev, h.tcq_rows);
    GpuRef codebook = buffer_from(dev, h.tcq_codebook);
    GpuRef sketches = buffer_from(dev, h.qjl_sketches);
    GpuRef qjl_keys = buffer_from(dev, h.qjl_keys);
    GpuRef turbo_out = zeroed_buffer(dev, kScoreOutBytes);
    GpuRef qjl_out = zeroed_buffer(dev, kScoreOutBytes);
    if (!buffers_created("multiblock", {&turbo_query, &turbo3_rows, &turbo4_rows, &tcq_rows, &codebook, &sketches,
                                        &qjl_keys, &turbo_out, &qjl_out})) {
        return 1;
    }

    static const int kGrid[6] = {1, 2, 4, 8, 16, 32};
    std::printf("[multiblock] iters=%d warmup=%d N_grid={1,2,4,8,16,32}\n", s.iters, s.warmup);
    outs.clear();
    outs.resize(4);
    const MonotonicTime t0 = ctx.platform.monotonic_now();
    double gpu = 0.0, cpu = 0.0;
    for (size_t p = 0; p < 4; ++p) {
        const MultiKernelBench &mk = pairs[p];
        PerKernelOut &out = outs[p];
        out.name = mk.name;
        GpuRef single = compile_kernel(dev, mk.path, mk.single_function);
        GpuRef multi = compile_kernel(dev, mk.path, mk.multi_function);
        if (!single || !multi) {
            std::fprintf(stderr, "[multiblock] %s: compile failed\n", mk.name.c_str());
            return 1;
        }
        const uint32_t b = (mk.name == "turbo3" || mk.name == "turbo4") ? 4u : 1u;
        GpuHandle rows = mk.name == "turbo3"   ? turbo3_rows.get()
                         : mk.name == "turbo4" ? turbo4_rows.get()
                                               : tcq_rows.get();
        uint32_t args[6];
        size_t base_len;
        Bind binds[5];
        size_t n_binds;
        if (mk.is_qjl) {
            const uint32_t a[4] = {uint32_t(kQjlQHeads), uint32_t(kQjlKvHeads), uint32_t(kSeq), uint32_t(kQjlProjDim)};
            std::memcpy(args, a, sizeof a);
            base_len = 4;
            binds[0] = {0, sketches.get(), nullptr, 0};
            binds[1] = {1, qjl_keys.get(), nullptr, 0};
            binds[2] = {2, qjl_out.get(), nullptr, 0};
            binds[3] = {3, nullptr, args, 0};
            n_binds = 4;
        } else {
            const uint32_t a[5] = {uint32_t(kHeadDim), uint32_t(kTurboNkv), b, 0, 0};
            std::memcpy(args, a, sizeof a);
            base_len = 5;
            binds[0] = {0, turbo_query.get(), nullptr, 0};
            binds[1] = {1, rows, nullptr, 0};
            binds[2] = {2, turbo_out.get(), nullptr, 0};
            if (mk.is_tcq) {
                binds[3] = {3, codebook.get(), nullptr, 0};
                binds[4] = {4, nullptr, args, 0};
                n_binds = 5;
            } else {
                binds[3] = {3, nullptr, args, 0};
                n_binds = 4;
            }
        }
        Bind &record = binds[n_binds - 1];
        const GpuSize threads{32, 1, 1};
        auto grid_for = [&](int n) {
            if (mk.is_qjl) return GpuSize{uint64_t(kQjlQHeads), uint64_t((kSeq + n - 1) / n), 1};
            return GpuSize{uint64_t((kTurboNkv + n - 1) / n), 1, 1};
        };

        // Single block.
        record.length = base_len * sizeof(uint32_t);
        const GpuSize single_grid =
            mk.is_qjl ? GpuSize{uint64_t(kQjlQHeads), uint64_t(kSeq), 1} : GpuSize{uint64_t(kTurboNkv), 1, 1};
        std::vector<double> gpu_t, cpu_t;
        for (int w = 0; w < s.warmup; ++w) {
            timed_dispatch(ctx.queue, single.get(), binds, n_binds, single_grid, threads, gpu, cpu);
        }
        for (int i = 0; i < s.iters; ++i) {
            timed_dispatch(ctx.queue, single.get(), binds, n_binds, single_grid, threads, gpu, cpu);
            gpu_t.push_back(gpu);
            cpu_t.push_back(cpu);
        }
        out.single_gpu_med_us = percentile(gpu_t, 0.5);
        out.single_gpu_p99_us = percentile(gpu_t, 0.99);

        // Multi block, N blocks per threadgroup.
        record.length = (base_len + 1) * sizeof(uint32_t);
        for (const int n : kGrid) {
            args[base_len] = static_cast<uint32_t>(n);
            const GpuSize grid = grid_for(n);
            gpu_t.clear();
            cpu_t.clear();
            for (int w = 0; w < s.warmup; ++w) {
                timed_dispatch(ctx.queue, multi.get(), binds, n_binds, grid, threads, gpu, cpu);
            }
            for (int i = 0; i < s.iters; ++i) {
                timed_dispatch(ctx.queue, multi.get(), binds, n_binds, grid, threads, gpu, cpu);
                gpu_t.push_back(gpu);
                cpu_t.push_back(cpu);
            }
            out.multi.push_back(
                MultiResult{n, percentile(gpu_t, 0.5), percentile(gpu_t, 0.99), percentile(cpu_t, 0.5)});
        }
        choose_best(out);
        std::printf("  [%s] single=%-8.2f µs  best=%-8.2f µs @ N=%-2d  speedup=%.2fx\n", out.name.c_str(),
                    out.single_gpu_med_us, out.best_gpu_med_us, out.optimal_N, out.speedup_vs_single);
    }
    const MonotonicTime t1 = ctx.platform.monotonic_now();
    std::printf("[multiblock] total measurement wall: %.2fs\n", seconds_between(t0, t1));
    return 0;
}

void print_multiblock_table(const RunContext &, const std::vector<PerKernelOut> &outs) {
    std::printf("\n%-12s | %4s | %12s | %12s | %12s | %8s\n", "kernel", "N", "gpu_med_us", "gpu_p99_us", "cpu_med_us",
                "speedup");
    std::printf("-------------+------+--------------+--------------+--------------+---------\n");
    for (const PerKernelOut &o : outs) {
        std::printf("%-12s | %4s | %12.2f | %12.2f | %12s | %8s\n", o.name.c_str(), "1*", o.single_gpu_med_us,
                    o.single_gpu_p99_us, "—", "1.00x");
        for (const MultiResult &r : o.multi) {
            std::printf("%-12s | %4d | %12.2f | %12.2f | %12.2f | %7.2fx\n", o.name.c_str(), r.N, r.gpu_med_us,
                        r.gpu_p99_us, r.cpu_med_us, multiblock_speedup(o, r));
        }
    }
    std::printf("\nNote: the '1*' row is the existing single-block kernel (kernel_*_dot); the N=1 "
                "row is the new multi-block kernel with blocks_per_threadgroup=1 (should be ≈ "
                "single-block, used for shape-matched baseline).\n");
}

std::string multiblock_report(const RunContext &ctx, const std::vector<PerKernelOut> &outs) {
    JsonWriter w;
    report_head(w, ctx, "2026-05-10", "multiblock");
    w.line(member("description", quoted("Multi-block-per-dispatch sweep (SHADER_REVIEW M3). Each threadgroup "
                                        "processes N consecutive KV blocks serially via 32-thread loop, cutting "
                                        "launch grid by N×.")));
    w.line(member("iterations", int_text(ctx.settings.iters)));
    w.line(member("warmup", int_text(ctx.settings.warmup)));
    w.line(member("N_grid", "[1, 2, 4, 8, 16, 32]"));
    w.line(member("workload",
                  "{ " +
                      join({member("head_dim", int_text(kHeadDim)), member("seq", int_text(kSeq)),
                            member("kv_heads", int_text(kKvHeads)), member("turbo_n_kv", int_text(kTurboNkv)),
                            member("qjl_q_heads", int_text(kQjlQHeads)), member("qjl_kv_heads", int_text(kQjlKvHeads)),
                            member("qjl_proj_dim", int_text(kQjlProjDim))}) +
                      " }"));
    w.open(member("kernels", "["), "]");
    for (const PerKernelOut &o : outs) {
        w.open("{", "}");
        w.line(member("name", quoted(o.name)));
        w.line(member("single_block", "{ " +
                                          join({member("gpu_med_us", num4(o.single_gpu_med_us)),
                                                member("gpu_p99_us", num4(o.single_gpu_p99_us))}) +
                                          " }"));
        w.open(member("multi_block", "["), "]");
        for (const MultiResult &r : o.multi) {
            w.line("{ " +
                   join({member("N", int_text(r.N)), member("gpu_med_us", num4(r.gpu_med_us)),
                         member("gpu_p99_us", num4(r.gpu_p99_us)), member("cpu_med_us", num4(r.cpu_med_us)),
                         member("speedup_vs_single", num4(multiblock_speedup(o, r)))}) +
                   " }");
        }
        w.close();
        w.line(member("optimal_N", int_text(o.optimal_N)));
        w.line(member("best_gpu_med_us", num4(o.best_gpu_med_us)));
        w.line(member("speedup_vs_single", num4(o.speedup_vs_single)));
        w.close();
    }
    w.close();
    w.close();
    return w.text();
}

int run_mode_multiblock(RunContext &ctx) {
    return run_mode<std::vector<PerKernelOut>>(ctx, "multiblock", "", measure_multiblock, print_multiblock_table,
                                               nullptr, multiblock_report);
}

// ---- fused --------------------------------------------------------------------------

struct FusedKernel {
    double med = 0.0, p99 = 0.0, cpu_med = 0.0, cpu_p99 = 0.0, bw = 0.0, pct = 0.0;
};

struct FusedResults {
    FusedBench fbs[2];
    FusedKernel kernels[2];
};

int measure_fused(RunContext &ctx, FusedResults &res) {
    const ModeSettings &s = ctx.settings;
    GpuDevice &dev = ctx.device;
    FusedBench(&fbs)[2] = res.fbs;
    fbs[0].name = "fused_attn_qjl_tbq3";
    fbs[0].path = "../metal/fused_attn_qjl_tbq.metal";
    fbs[0].kernel_function = "kernel_fused_attn_qjl_tbq3_f32";
    fbs[1].name = "fused_attn_qjl_polar";
    fbs[1].path = "../metal/fused_attn_qjl_polar.metal";
    fbs[1].kernel_function = "kernel_fused_attn_qjl_polar_f32";
    for (FusedBench &fb : fbs) {
        fb.pipeline = compile_kernel(dev, fb.path, fb.kernel_function);
        if (!fb.pipeline) {
            std::fprintf(stderr, "[fused] aborting: %s pipeline failed\n", fb.name.c_str());
            return 1;
        }
    }

    constexpr size_t kRows = size_t(kQjlKvHeads) * kSeq;  // value and key rows
    constexpr size_t kOutBytes = size_t(kQjlQHeads) * kHeadDim * sizeof(float);
    {
        const std::vector<float> sketches = normal_floats(kQjlSketchFloats, 0.0f, 1.0f, 0xF101);
        const std::vector<uint8_t> keys = random_bytes(kRows * kQjlRowBytes, 0xF102);
        const std::vector<uint8_t> tbq3 = random_bytes(kRows * kTbq3RowBytes, 0xF103);
        const std::vector<uint8_t> polar = random_bytes(kRows * kPolarRowBytes, 0xF104);
        const uint32_t kScaleBits = 0x3DB504F3u;  // 1/sqrt(128)
        float scale;
        std::memcpy(&scale, &kScaleBits, sizeof scale);
        for (uint32_t v = 0; v < 2; ++v) {
            FusedBench &fb = fbs[v];
            const std::vector<uint8_t> &values = v == 0 ? tbq3 : polar;
            const size_t value_row = v == 0 ? kTbq3RowBytes : kPolarRowBytes;
            fb.query_buf = buffer_from(dev, sketches);
            fb.key_buf = buffer_from(dev, keys);
            fb.value_buf = buffer_from(dev, values);
            fb.out_buf = zeroed_buffer(dev, kOutBytes);
            if (!buffers_created("fused", {&fb.query_buf, &fb.key_buf, &fb.value_buf, &fb.out_buf})) {
                return 1;
            }
            fb.args = FusedArgs{uint32_t(kHeadDim),
                                uint32_t(kQjlProjDim),
                                uint32_t(kQjlQHeads),
                                uint32_t(kQjlKvHeads),
                                1,
                                uint32_t(kSeq),
                                0,
                                v,
                                scale,
                                1,
                                uint32_t(kSeq - 1)};
            fb.threads_per_group[0] = 32;
            fb.threads_per_group[1] = 1;
            fb.threads_per_group[2] = 1;
            fb.groups_per_grid[0] = 32;
            fb.groups_per_grid[1] = 1;
            fb.groups_per_grid[2] = 1;
            fb.bytes_per_dispatch =
                uint64_t(kQjlQHeads) * kSeq * (kQjlRowBytes + value_row) + kQjlSketchFloats * sizeof(float) + kOutBytes;
        }
    }
    auto dispatch = [&](FusedBench &fb, double &gpu_us, double &cpu_us) {
        const Bind binds[5] = {{0, fb.query_buf.get(), nullptr, 0},
                               {1, fb.key_buf.get(), nullptr, 0},
                               {2, fb.value_buf.get(), nullptr, 0},
                               {3, fb.out_buf.get(), nullptr, 0},
                               {4, nullptr, &fb.args, sizeof fb.args}};
        timed_dispatch(ctx.queue, fb.pipeline.get(), binds, 5,
                       GpuSize{fb.groups_per_grid[0], fb.groups_per_grid[1], fb.groups_per_grid[2]},
                       GpuSize{fb.threads_per_group[0], fb.threads_per_group[1], fb.threads_per_group[2]}, gpu_us,
                       cpu_us);
    };

    double gpu = 0.0, cpu = 0.0;
    std::printf("[fused] warming up (%d outer × %zu kernels)...\n", s.warmup, size_t(2));
    for (int w = 0; w < s.warmup; ++w) {
        for (FusedBench &fb : fbs) dispatch(fb, gpu, cpu);
    }
    std::printf("[fused] measuring %d iterations × %zu kernels (interleaved)...\n", s.iters, size_t(2));
    for (int i = 0; i < s.iters; ++i) {
        for (FusedBench &fb : fbs) {
            dispatch(fb, gpu, cpu);
            fb.gpu_us.push_back(gpu);
            fb.cpu_us.push_back(cpu);
        }
    }
    for (size_t k = 0; k < 2; ++k) {
        const FusedBench &fb = fbs[k];
        FusedKernel &r = res.kernels[k];
        r.med = percentile(fb.gpu_us, 0.5);
        r.p99 = percentile(fb.gpu_us, 0.99);
        r.cpu_med = percentile(fb.cpu_us, 0.5);
        r.cpu_p99 = percentile(fb.cpu_us, 0.99);
        if (r.med > 0.0) {
            r.bw = static_cast<double>(fb.bytes_per_dispatch) / (r.med / 1000000.0) / 1000000000.0;
            r.pct = r.bw * 100.0 / kPeakBandwidthGBs;
        }
    }
    return 0;
}

void print_fused_head(const RunContext &, const FusedResults &) {
    std::printf("\n%-24s | %12s | %12s | %12s | %12s | %10s\n", "kernel", "gpu_med_us", "gpu_p99_us", "cpu_med_us",
                "bw_GBs", "bw_pct");
    std::printf("-------------------------+--------------+--------------+--------------+--------"
                "------+------------\n");
}

void print_fused_rows(const RunContext &, const FusedResults &res) {
    for (size_t k = 0; k < 2; ++k) {
        const FusedKernel &r = res.kernels[k];
        std::printf("%-24s | %12.2f | %12.2f | %12.2f | %12.2f | %9.1f%%\n", res.fbs[k].name.c_str(), r.med, r.p99,
                    r.cpu_med, r.bw, r.pct);
    }
}

std::string fused_report(const RunContext &ctx, const FusedResults &res) {
    JsonWriter w;
    report_head(w, ctx, "2026-05-12", "fused");
    w.line(member("iterations", int_text(ctx.settings.iters)));
    w.line(member("warmup", int_text(ctx.settings.warmup)));
    w.open(member("workload", "{"), "}");
    w.line(member("description", quoted("single-token decode fused attention, 9B-class GQA")));
    w.line(join({member("head_dim", int_text(kHeadDim)), member("proj_dim", int_text(kQjlProjDim)),
                 member("n_heads", int_text(kQjlQHeads)), member("n_kv_heads", int_text(kQjlKvHeads)),
                 member("n_q_pos", int_text(1)), member("n_kv", int_text(kSeq))}));
    w.close();
    w.open(member("kernels", "["), "]");
    for (size_t k = 0; k < 2; ++k) {
        const FusedBench &fb = res.fbs[k];
        const FusedKernel &r = res.kernels[k];
        w.open("{", "}");
        w.line(member("name", quoted(fb.name)));
        w.line(member("kernel_function", quoted(fb.kernel_function)));
        w.line(member("bytes_per_dispatch", number("%llu", static_cast<unsigned long long>(fb.bytes_per_dispatch))));
        w.line(gpu_us_member(r.med, r.p99, fb.gpu_us));
        w.line(cpu_us_member(r.cpu_med, r.cpu_p99));
        w.line(member("bandwidth_GBs", num4(r.bw)));
        w.line(member("bandwidth_pct_of_peak", num4(r.pct)));
        w.close();
    }
    w.close();
    w.line(member("note", quoted("Fused attention walks K once and decodes/mixes V inside the online-softmax "
                                 "recurrence. This measures standalone shader cost only; runtime-ready status still "
                                 "requires built-fork graph dispatch smoke.")));
    w.close();
    return w.text();
}

int run_mode_fused(RunContext &ctx) {
    return run_mode<FusedResults>(ctx, "fused", "", measure_fused, print_fused_head, print_fused_rows, fused_report);
}

}  // namespace metal_perf
