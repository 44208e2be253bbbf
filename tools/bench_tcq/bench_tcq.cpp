// Rows per second of the Turbo3-TCQ quantiser on one thread: the exported
// function and the quantiser and trellis search of every SIMD level this
// machine runs (the portable level is the plain scalar search). Also the
// dequantiser and the dot product.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orvik_codec.h"
#include "orvik_simd.h"
#include "turbo_internal.h"

namespace {

constexpr int kRows = 256;

const std::vector<float> &rows() {
    static const std::vector<float> r = [] {
        std::mt19937 rng(1234);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        std::vector<float> v(kRows * 128);
        for (float &x : v) x = nd(rng);
        return v;
    }();
    return r;
}

void BM_Quantize(benchmark::State &state) {
    const float *src = rows().data();
    block_turbo3_tcq b;
    size_t i = 0;
    for (auto _ : state) {
        orvik_quantize_turbo3_tcq_block(src + 128 * (i++ % kRows), &b);
        benchmark::DoNotOptimize(b);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Quantize);

// The kernels of a level, or NULL (with the benchmark skipped) when this
// machine does not run it or the codec has no kernels of its own for it.
const turbo_kernel_table *level_kernels(benchmark::State &state) {
    const int level = static_cast<int>(state.range(0));
    state.SetLabel(orvik_simd_name(level));
    const turbo_kernel_table *k = turbo_kernels_at(level);
    if (!orvik_simd_runs(level) || std::strcmp(k->name, orvik_simd_name(level)) != 0) {
        state.SkipWithError("level not available here");
        return nullptr;
    }
    return k;
}

// Normalise, search, pack with one level's kernels: the quantiser at that
// level. The search alone is timed as well, to show where the time goes.
void BM_QuantizeLevel(benchmark::State &state) {
    const turbo_kernel_table *k = level_kernels(state);
    if (k == nullptr) return;
    const float *src = rows().data();
    float x[128];
    uint8_t sym[130];
    block_turbo3_tcq out;
    size_t i = 0;
    for (auto _ : state) {
        const float norm = k->normalize_rotate(src + 128 * (i++ % kRows), x);
        const float e = k->tcq_search(x, ORVIK_TURBO3_TCQ_CODEBOOK, sym);
        tcq_pack_block(sym, norm, e, &out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_SearchLevel(benchmark::State &state) {
    const turbo_kernel_table *k = level_kernels(state);
    if (k == nullptr) return;
    std::vector<float> x(kRows * 128);
    for (int r = 0; r < kRows; ++r) k->normalize_rotate(rows().data() + 128 * r, x.data() + 128 * r);
    uint8_t sym[130];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(k->tcq_search(x.data() + 128 * (i++ % kRows), ORVIK_TURBO3_TCQ_CODEBOOK, sym));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_NormalizeRotate(benchmark::State &state) {
    const float *src = rows().data();
    float x[128];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(turbo_kernels()->normalize_rotate(src + 128 * (i++ % kRows), x));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_NormalizeRotate);

std::vector<block_turbo3_tcq> blocks() {
    std::vector<block_turbo3_tcq> b(kRows);
    for (int r = 0; r < kRows; ++r) orvik_quantize_turbo3_tcq_block(rows().data() + 128 * r, &b[r]);
    return b;
}

void BM_Dequantize(benchmark::State &state) {
    const std::vector<block_turbo3_tcq> b = blocks();
    float out[128];
    size_t i = 0;
    for (auto _ : state) {
        orvik_dequantize_turbo3_tcq_block(&b[i++ % kRows], out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Dequantize);

void BM_Dot(benchmark::State &state) {
    const std::vector<block_turbo3_tcq> b = blocks();
    const float *q = rows().data();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvik_dot_q_turbo3_tcq(q, &b[i++ % kRows]));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Dot);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    int levels[ORVIK_SIMD_LEVELS];
    const int n = orvik_simd_arch_levels(levels);
    for (int i = 0; i < n; ++i) {
        const int l = levels[i];
        const bool has = orvik_simd_runs(l) && std::strcmp(turbo_kernels_at(l)->name, orvik_simd_name(l)) == 0;
        benchmark::AddCustomContext(std::string("simd_") + orvik_simd_name(l), has ? "available" : "not available");
        benchmark::RegisterBenchmark((std::string("BM_QuantizeLevel/") + orvik_simd_name(l)).c_str(), BM_QuantizeLevel)
            ->Arg(l);
        benchmark::RegisterBenchmark((std::string("BM_SearchLevel/") + orvik_simd_name(l)).c_str(), BM_SearchLevel)
            ->Arg(l);
    }
    benchmark::AddCustomContext("simd_default", orvik_simd_name(orvik_simd_level()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
