// bench_turbo: rows per second of the Turbo3, Turbo4, TBQ3 and TBQ4 quantisers,
// dequantisers / decoders and dot products on one thread: each SIMD level this
// machine runs (forced in turn; the portable level is the plain scalar code),
// and the latency floor that each function's serial chains impose
// (accumulations and the square roots and divisions that wait for them),
// measured here by tiny dependent loops. A summary table closes the run.
//
// TBQ figures are per 128-value row, that is four 32-value block calls.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "latency_chains.h"
#include "orvik_codec.h"
#include "orvik_simd.h"
#include "turbo_internal.h"

namespace {

constexpr int kRows = 64;  // cycled through; all of it stays in L1

struct Data {
    std::vector<float> rows, queries;
    // The blocks of every row (a TBQ row is four blocks).
    std::vector<block_turbo3> t3;
    std::vector<block_turbo4> t4;
    std::vector<block_tbq3> b3;
    std::vector<block_tbq4> b4;
    Data() : rows(kRows * 128), queries(kRows * 128), t3(kRows), t4(kRows), b3(kRows * 4), b4(kRows * 4) {
        std::mt19937 rng(42);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        for (float &v : rows) v = nd(rng);
        for (float &v : queries) v = nd(rng);
        for (int r = 0; r < kRows; ++r) {
            const float *x = &rows[r * 128];
            orvik_quantize_turbo3_group(x, &t3[r]);
            orvik_quantize_turbo4_block(x, &t4[r]);
            for (int k = 0; k < 4; ++k) {
                orvik_quantize_tbq3_block(x + 32 * k, &b3[r * 4 + k]);
                orvik_quantize_tbq4_block(x + 32 * k, &b4[r * 4 + k]);
            }
        }
    }
};

Data &data() {
    static Data d;
    return d;
}

// One benchmarked operation on row r: writes somewhere the optimiser cannot drop.
using RowOp = std::function<void(int r, uint8_t *blk, float *out)>;

struct Op {
    const char *name;
    const char *floor;  // which chains fix its floor ("" = none)
    RowOp lib;
};

std::vector<Op> ops() {
    Data &d = data();
    auto T3 = [&d](int r) { return &d.t3[r]; };
    auto T4 = [&d](int r) { return &d.t4[r]; };
    auto B3 = [&d](int r) { return &d.b3[r * 4]; };
    auto B4 = [&d](int r) { return &d.b4[r * 4]; };
    auto X = [&d](int r) { return &d.rows[r * 128]; };
    auto Q = [&d](int r) { return &d.queries[r * 128]; };
    return {
        {"turbo3_quantize", "128 addss + 128 fma + 2 sqrt/div",
         [=](int r, uint8_t *b, float *) { orvik_quantize_turbo3_group(X(r), reinterpret_cast<block_turbo3 *>(b)); }},
        {"turbo3_dequantize", "", [=](int r, uint8_t *, float *o) { orvik_dequantize_turbo3_group(T3(r), o); }},
        {"turbo3_dot", "128 addsd", [=](int r, uint8_t *, float *o) { o[r] = orvik_dot_q_turbo3(Q(r), T3(r)); }},
        {"turbo4_quantize", "32 fma (4 chains) + sqrt + div",
         [=](int r, uint8_t *b, float *) { orvik_quantize_turbo4_block(X(r), reinterpret_cast<block_turbo4 *>(b)); }},
        {"turbo4_dequantize", "", [=](int r, uint8_t *, float *o) { orvik_dequantize_turbo4_block(T4(r), o); }},
        {"turbo4_dot", "128 addsd", [=](int r, uint8_t *, float *o) { o[r] = orvik_dot_q_turbo4(Q(r), T4(r)); }},
        {"tbq3_quantize", "4 x (32 fma + sqrt + div)",
         [=](int r, uint8_t *b, float *) {
             for (int k = 0; k < 4; ++k)
                 orvik_quantize_tbq3_block(X(r) + 32 * k, reinterpret_cast<block_tbq3 *>(b) + k);
         }},
        {"tbq3_quantize_row", "32 fma (4 chains) + sqrt + div",
         [=](int r, uint8_t *b, float *) { orvik_quantize_tbq3_row(X(r), reinterpret_cast<block_tbq3 *>(b)); }},
        {"tbq3_decode", "",
         [=](int r, uint8_t *, float *o) {
             for (int k = 0; k < 4; ++k) orvik_tbq3_decode_block_uncond(B3(r) + k, o + 32 * k);
         }},
        {"tbq4_quantize", "4 x (32 fma + sqrt + div)",
         [=](int r, uint8_t *b, float *) {
             for (int k = 0; k < 4; ++k)
                 orvik_quantize_tbq4_block(X(r) + 32 * k, reinterpret_cast<block_tbq4 *>(b) + k);
         }},
        {"tbq4_quantize_row", "32 fma (4 chains) + sqrt + div",
         [=](int r, uint8_t *b, float *) { orvik_quantize_tbq4_row(X(r), reinterpret_cast<block_tbq4 *>(b)); }},
        {"tbq4_decode", "",
         [=](int r, uint8_t *, float *o) {
             for (int k = 0; k < 4; ++k) orvik_tbq4_decode_block_uncond(B4(r) + k, o + 32 * k);
         }},
    };
}

void run_rows(benchmark::State &state, const RowOp &op, int level) {
    orvik_simd_force(level);
    alignas(64) uint8_t blk[2 * sizeof(block_turbo4)];
    alignas(64) static float out[128 * 2];
    int r = 0;
    for (auto _ : state) {
        op(r, blk, out);
        benchmark::DoNotOptimize(blk);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
        r = (r + 1) % kRows;
    }
    state.SetItemsProcessed(state.iterations());
    orvik_simd_force(-1);
}

// Dependent chains carried across iterations, so only latency counts.
void floor_addss(benchmark::State &state) {
    const float *x = data().rows.data();
    float acc = 0.0f;
    for (auto _ : state) acc = chain_addss(x, 128, acc);
    benchmark::DoNotOptimize(acc);
}
void floor_fma128(benchmark::State &state) {
    const float *x = data().rows.data();
    float acc = 0.0f;
    for (auto _ : state) acc = chain_fma(x, 128, acc * 0x1p-60f);
    benchmark::DoNotOptimize(acc);
}
void floor_addsd(benchmark::State &state) {
    std::vector<double> p(128);
    for (int i = 0; i < 128; ++i) p[i] = data().rows[i] * data().queries[i];
    double acc = 0.0;
    for (auto _ : state) acc = chain_addsd(p.data(), 128, acc);
    benchmark::DoNotOptimize(acc);
}
void floor_sqrt_div(benchmark::State &state) {
    float x = 3.0f;
    for (auto _ : state) x = chain_sqrt_div(x, 1);
    benchmark::DoNotOptimize(x);
}

// Keeps the console output and remembers ns per iteration by name: the fastest
// repetition, since other load on the machine only ever slows a run down.
class Collect : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                const double t = r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
                const std::string name = r.run_name.str();
                auto it = ns.find(name);
                if (it == ns.end() || t < it->second) ns[name] = t;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// A level runs here when the machine runs it and the codec has kernels of
// its own for it (not the table of a level below).
bool level_available(int level) {
    return orvik_simd_runs(level) && std::strcmp(turbo_kernels_at(level)->name, orvik_simd_name(level)) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Five repetitions unless the command line says otherwise.
    std::vector<char *> args(argv, argv + argc);
    bool has_reps = false;
    for (int i = 1; i < argc; ++i) has_reps |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    static char reps[] = "--benchmark_repetitions=5";
    if (!has_reps) args.push_back(reps);
    int n_args = static_cast<int>(args.size());
    benchmark::Initialize(&n_args, args.data());
    std::printf("[bench_turbo] default SIMD level: %s\n", orvik_simd_name(orvik_simd_level()));

    const std::vector<Op> all = ops();
    int levels[ORVIK_SIMD_LEVELS];
    const int n_levels = orvik_simd_arch_levels(levels);
    std::vector<std::string> skipped;
    for (const Op &op : all) {
        for (int i = 0; i < n_levels; ++i) {
            const int l = levels[i];
            const std::string name = std::string(op.name) + "/" + orvik_simd_name(l);
            if (!level_available(l)) {
                skipped.push_back(name);
                continue;
            }
            benchmark::RegisterBenchmark(name.c_str(), [&op, l](benchmark::State &s) { run_rows(s, op.lib, l); });
        }
    }
    benchmark::RegisterBenchmark("floor/addss_x128", floor_addss);
    // Without the instruction the fused chain would time calls to fmaf.
    if (!ORVIK_SIMD_X86 || orvik_simd_runs(ORVIK_SIMD_AVX2))
        benchmark::RegisterBenchmark("floor/fma_x128", floor_fma128);
    benchmark::RegisterBenchmark("floor/addsd_x128", floor_addsd);
    benchmark::RegisterBenchmark("floor/sqrt_div_x1", floor_sqrt_div);
    for (const std::string &s : skipped) std::printf("[bench_turbo] %s: skipped (not supported here)\n", s.c_str());

    Collect rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();

    auto get = [&rep](const std::string &n) {
        auto it = rep.ns.find(n);
        return it == rep.ns.end() ? NAN : it->second;
    };
    // fma_x32 and fma_x128 carry an extra multiply (x 2^-60, keeps the values
    // bounded) per call; it is removed with the addss latency as its estimate.
    const double add = get("floor/addss_x128") / 128.0, addsd = get("floor/addsd_x128") / 128.0;
    const double fma = (get("floor/fma_x128") - add) / 128.0;
    // Each chain is followed by the square root and division that turn it
    // into a scale (Turbo3 twice: 1/norm before the rotation, norm/|r| after
    // the energy); those wait for the whole chain, so they count in full. The
    // four TBQ block calls of a row each run their chain to the end before
    // the next call's code; the row functions interleave the four chains.
    const double sqrt_div = get("floor/sqrt_div_x1");
    const std::map<std::string, double> floors = {
        {"128 addss + 128 fma + 2 sqrt/div", 128 * add + 128 * fma + 2 * sqrt_div},
        {"128 addsd", 128 * addsd},
        {"32 fma (4 chains) + sqrt + div", 32 * fma + sqrt_div},
        {"4 x (32 fma + sqrt + div)", 4 * (32 * fma + sqrt_div)},
    };
    std::printf("\n[bench_turbo] latencies: addss %.3f ns, fma %.3f ns, addsd %.3f ns, sqrt+div %.2f ns\n", add, fma,
                addsd, get("floor/sqrt_div_x1"));
    std::printf("[bench_turbo] %-18s", "function");
    for (int i = 0; i < n_levels; ++i) std::printf(" %12s", (std::string(orvik_simd_name(levels[i])) + " ns").c_str());
    std::printf(" %12s %11s %-32s %10s %8s\n", "Mrows/s best", "vs portable", "serial chains", "floor ns", "x floor");
    for (const Op &op : all) {
        double v[ORVIK_SIMD_LEVELS], best = NAN;
        for (int i = 0; i < n_levels; ++i) {
            v[i] = get(std::string(op.name) + "/" + orvik_simd_name(levels[i]));
            if (!std::isnan(v[i]) && (std::isnan(best) || v[i] < best)) best = v[i];
        }
        const bool has_floor = op.floor[0] != '\0';
        const double fl = has_floor ? floors.at(op.floor) : NAN;
        char flc[32] = "-", ratio[32] = "-";
        if (has_floor) {
            std::snprintf(flc, sizeof flc, "%.1f", fl);
            std::snprintf(ratio, sizeof ratio, "%.2f", best / fl);
        }
        std::printf("[bench_turbo] %-18s", op.name);
        for (int i = 0; i < n_levels; ++i) std::printf(" %12.1f", v[i]);
        std::printf(" %12.2f %10.1fx %-32s %10s %8s\n", 1e3 / best, v[0] / best, has_floor ? op.floor : "none", flc,
                    ratio);
    }
    return 0;
}
