// Rows per second of the Turbo3-TCQ quantiser on one thread: the exported
// function, every search path of this CPU, and the plain scalar version (as
// compiled for the baseline ISA, where fmaf is a library call, and with the
// FMA instruction). Also the dequantiser and the dot product.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "orvik_codec.h"
#include "test_tcq_plain.h"
#include "turbo_internal.h"

void tcq_plain_quantize_fma(const float *src, uint8_t *out);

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

// Normalise, search with one path, pack: the quantiser with a chosen path.
// The search alone is timed as well, to show where the time goes.
void BM_QuantizePath(benchmark::State &state) {
    const int path = static_cast<int>(state.range(0));
    const tcq_search_fn fn = tcq_search_path_fn(path);
    state.SetLabel(tcq_search_path_name(path));
    if (fn == nullptr) {
        state.SkipWithError("path not available on this CPU");
        return;
    }
    const float *src = rows().data();
    float x[128];
    uint8_t sym[130];
    block_turbo3_tcq out;
    size_t i = 0;
    for (auto _ : state) {
        const float norm = turbo_normalize_rotate(src + 128 * (i++ % kRows), x);
        const float e = fn(x, ORVIK_TURBO3_TCQ_CODEBOOK, sym);
        tcq_pack_block(sym, norm, e, &out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_QuantizePath)->Arg(TCQ_PATH_PORTABLE)->Arg(TCQ_PATH_AVX2)->Arg(TCQ_PATH_AVX512);

void BM_SearchPath(benchmark::State &state) {
    const int path = static_cast<int>(state.range(0));
    const tcq_search_fn fn = tcq_search_path_fn(path);
    state.SetLabel(tcq_search_path_name(path));
    if (fn == nullptr) {
        state.SkipWithError("path not available on this CPU");
        return;
    }
    std::vector<float> x(kRows * 128);
    for (int r = 0; r < kRows; ++r) turbo_normalize_rotate(rows().data() + 128 * r, x.data() + 128 * r);
    uint8_t sym[130];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(x.data() + 128 * (i++ % kRows), ORVIK_TURBO3_TCQ_CODEBOOK, sym));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SearchPath)->Arg(TCQ_PATH_AVX2)->Arg(TCQ_PATH_AVX512);

void BM_QuantizePlain(benchmark::State &state) {
    const float *src = rows().data();
    uint8_t out[52];
    size_t i = 0;
    for (auto _ : state) {
        tcq_plain::quantize(src + 128 * (i++ % kRows), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_QuantizePlain);

void BM_QuantizePlainFma(benchmark::State &state) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (!__builtin_cpu_supports("fma") || !__builtin_cpu_supports("avx2")) {
        state.SkipWithError("no FMA instruction on this CPU");
        return;
    }
#endif
    const float *src = rows().data();
    uint8_t out[52];
    size_t i = 0;
    for (auto _ : state) {
        tcq_plain_quantize_fma(src + 128 * (i++ % kRows), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_QuantizePlainFma);

void BM_NormalizeRotate(benchmark::State &state) {
    const float *src = rows().data();
    float x[128];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(turbo_normalize_rotate(src + 128 * (i++ % kRows), x));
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
    for (int p = 0; p < TCQ_PATH_COUNT; ++p) {
        benchmark::AddCustomContext(std::string("tcq_path_") + tcq_search_path_name(p),
                                    tcq_search_path_fn(p) != nullptr ? "available" : "not available");
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
