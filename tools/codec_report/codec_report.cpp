// codec_report: quantises seeded rows with every format, decodes them and prints
// bytes per row and the reconstruction error in each format's return domain.
//
// Each format is one entry of kFormats: how to quantise and decode one 128-value
// row, and how to map an input row into the domain its decoder returns (the
// Turbo formats return rotated / transformed values, the TBQ formats the input
// domain).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orvik_codec.h"
#include "orvik_codec_internal.h"
#include "orvik_simd.h"
#include "qjl_internal.h"

namespace {

constexpr int kDim = ORVIK_HEAD_DIM;
constexpr int kRows = 2000;
constexpr uint64_t kSeed = 20261220;

struct FormatEntry {
    const char *name;
    const char *domain;  // where the decoder's output lives
    size_t row_bytes;
    void (*quantize)(const float *row, uint8_t *blocks);
    void (*decode)(const uint8_t *blocks, float *out);
    void (*to_domain)(const float *row, float *ref);  // input row -> decoder's domain
};

void identity(const float *row, float *ref) { std::memcpy(ref, row, kDim * sizeof(float)); }

void turbo_rotated(const float *row, float *ref) {
    identity(row, ref);
    orvik_turbo_rotate_forward(ref);
}

// Fork signs and the 32-point transform on each 32-value chunk.
void fork_transformed(const float *row, float *ref) {
    identity(row, ref);
    for (int k = 0; k < kDim / 32; ++k) orvik_tbq_forward32(ref + 32 * k);
}

template <class Block, void (*Q)(const float *, Block *), void (*D)(const Block *, float *)>
struct PerBlock {  // a row as kDim / values-per-block consecutive blocks
    static void quantize(const float *row, uint8_t *out) {
        for (int k = 0; k < kDim / 32; ++k) Q(row + 32 * k, reinterpret_cast<Block *>(out) + k);
    }
    static void decode(const uint8_t *in, float *out) {
        for (int k = 0; k < kDim / 32; ++k) D(reinterpret_cast<const Block *>(in) + k, out + 32 * k);
    }
};

// The projection every QJL row of the report is sketched with (seed 0).
const float *qjl_projection() {
    static const std::vector<float> proj = [] {
        std::vector<float> p(ORVIK_QJL_PROJECTION_FLOATS);
        orvik_qjl_make_projection(p.data(), 0);
        return p;
    }();
    return proj.data();
}

const FormatEntry kFormats[] = {
    {"turbo3", "rotated", sizeof(block_turbo3),
     [](const float *r, uint8_t *b) { orvik_quantize_turbo3_group(r, reinterpret_cast<block_turbo3 *>(b)); },
     [](const uint8_t *b, float *o) { orvik_dequantize_turbo3_group(reinterpret_cast<const block_turbo3 *>(b), o); },
     turbo_rotated},
    {"turbo4", "transformed", sizeof(block_turbo4),
     [](const float *r, uint8_t *b) { orvik_quantize_turbo4_block(r, reinterpret_cast<block_turbo4 *>(b)); },
     [](const uint8_t *b, float *o) { orvik_dequantize_turbo4_block(reinterpret_cast<const block_turbo4 *>(b), o); },
     fork_transformed},
    {"turbo3_tcq", "rotated", sizeof(block_turbo3_tcq),
     [](const float *r, uint8_t *b) { orvik_quantize_turbo3_tcq_block(r, reinterpret_cast<block_turbo3_tcq *>(b)); },
     [](const uint8_t *b, float *o) {
         orvik_dequantize_turbo3_tcq_block(reinterpret_cast<const block_turbo3_tcq *>(b), o);
     },
     turbo_rotated},
    {"tbq3 (4 blocks)", "input", 4 * sizeof(block_tbq3),
     PerBlock<block_tbq3, orvik_quantize_tbq3_block, orvik_tbq3_decode_block_uncond>::quantize,
     PerBlock<block_tbq3, orvik_quantize_tbq3_block, orvik_tbq3_decode_block_uncond>::decode, identity},
    {"tbq4 (4 blocks)", "input", 4 * sizeof(block_tbq4),
     PerBlock<block_tbq4, orvik_quantize_tbq4_block, orvik_tbq4_decode_block_uncond>::quantize,
     PerBlock<block_tbq4, orvik_quantize_tbq4_block, orvik_tbq4_decode_block_uncond>::decode, identity},
    {"polar", "input", sizeof(block_q4_polar),
     [](const float *r, uint8_t *b) { orvik_polar_quantize_row(r, reinterpret_cast<block_q4_polar *>(b), kDim, 0); },
     [](const uint8_t *b, float *o) {
         orvik_polar_dequantize_row(reinterpret_cast<const block_q4_polar *>(b), o, kDim, 0);
     },
     identity},
    {"polar + residual bit", "input", sizeof(block_q4_polar),
     [](const float *r, uint8_t *b) { orvik_polar_quantize_row(r, reinterpret_cast<block_q4_polar *>(b), kDim, 1); },
     [](const uint8_t *b, float *o) {
         orvik_polar_dequantize_row(reinterpret_cast<const block_q4_polar *>(b), o, kDim, 1);
     },
     identity},
    // QJL keeps only signs and the norm: its expansion is an estimate, not a
    // reconstruction, so its error is large by design (scores stay unbiased).
    {"qjl (key sketch)", "input", sizeof(block_qjl1_256),
     [](const float *r, uint8_t *b) {
         orvik_qjl_quantize_row(r, qjl_projection(), reinterpret_cast<block_qjl1_256 *>(b));
     },
     [](const uint8_t *b, float *o) {
         orvik_qjl_dequantize_row(reinterpret_cast<const block_qjl1_256 *>(b), qjl_projection(), o);
     },
     identity},
};

struct Result {
    double rel_mse;
    double max_abs;
    double snr_db;
};

Result measure(const FormatEntry &f, const std::vector<float> &rows) {
    std::vector<uint8_t> blocks(f.row_bytes);
    std::vector<float> out(kDim), ref(kDim);
    double err = 0.0, energy = 0.0, max_abs = 0.0;
    for (int r = 0; r < kRows; ++r) {
        const float *row = rows.data() + static_cast<size_t>(r) * kDim;
        f.quantize(row, blocks.data());
        f.decode(blocks.data(), out.data());
        f.to_domain(row, ref.data());
        for (int i = 0; i < kDim; ++i) {
            const double d = static_cast<double>(out[i]) - ref[i];
            err += d * d;
            energy += static_cast<double>(ref[i]) * ref[i];
            max_abs = std::fmax(max_abs, std::fabs(d));
        }
    }
    const double rel = err / energy;
    return {rel, max_abs, -10.0 * std::log10(rel)};
}

}  // namespace

int main() {
    // Rows like attention keys: Gaussian values, each row with its own scale.
    std::mt19937_64 rng(kSeed);
    std::normal_distribution<float> value(0.0f, 1.0f);
    std::lognormal_distribution<float> row_scale(0.0f, 0.5f);
    std::vector<float> rows(static_cast<size_t>(kRows) * kDim);
    for (int r = 0; r < kRows; ++r) {
        const float s = row_scale(rng);
        for (int i = 0; i < kDim; ++i) rows[static_cast<size_t>(r) * kDim + i] = s * value(rng);
    }

    // The kernels in use, so a log says what was measured: the tables of both
    // units (the QJL unit's falls back like the Turbo unit's where a level has
    // no kernels of its own).
    std::printf("[codec_report] SIMD level in use: %s (turbo kernels %s, qjl kernels %s; ORVIK_SIMD caps it)\n",
                orvik_simd_name(orvik_simd_level()), turbo_kernels()->name, qjl_kernels()->name);
    std::printf("[codec_report] %d seeded rows of %d floats (seed %llu), errors in each format's return domain\n",
                kRows, kDim, static_cast<unsigned long long>(kSeed));
    std::printf("[codec_report] %-20s %9s %10s %-12s %12s %12s %8s\n", "format", "bytes/row", "bits/value", "domain",
                "rel. MSE", "max |err|", "SNR dB");
    for (const FormatEntry &f : kFormats) {
        const Result res = measure(f, rows);
        std::printf("[codec_report] %-20s %9zu %10.3f %-12s %12.5f %12.5f %8.2f\n", f.name, f.row_bytes,
                    8.0 * static_cast<double>(f.row_bytes) / kDim, f.domain, res.rel_mse, res.max_abs, res.snr_db);
    }
    return 0;
}
