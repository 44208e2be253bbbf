// codec_report: quantises seeded rows with every format, decodes them and prints
// bytes per row and the reconstruction error in each format's return domain.
//
// The formats are the codec's table (orvik_formats.h); the report adds how to
// map an input row into the domain each decoder returns (the Turbo formats
// return rotated / transformed values, the others the input domain).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orvik_codec.h"
#include "orvik_codec_internal.h"
#include "orvik_formats.h"
#include "orvik_simd.h"
#include "qjl_internal.h"

namespace {

constexpr int kDim = ORVIK_HEAD_DIM;
constexpr int kRows = 2000;
constexpr uint64_t kSeed = 20261220;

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

// The map of an input row into the domain a format's decoder returns.
struct Domain {
    const char *name;
    void (*to_domain)(const float *row, float *ref);
};
Domain decode_domain(const orvik_format &f) {
    switch (f.decode_domain) {
    case ORVIK_DOMAIN_TURBO_ROTATED: return {"rotated", turbo_rotated};
    case ORVIK_DOMAIN_TRANSFORMED32: return {"transformed", fork_transformed};
    default: return {"input", identity};
    }
}

// The projection every QJL row of the report is sketched with (seed 0).
const float *qjl_projection() {
    static const std::vector<float> proj = [] {
        std::vector<float> p(ORVIK_QJL_PROJECTION_FLOATS);
        orvik_qjl_make_projection(p.data(), 0);
        return p;
    }();
    return proj.data();
}

struct Result {
    double rel_mse;
    double max_abs;
    double snr_db;
};

Result measure(const orvik_format &f, const std::vector<float> &rows) {
    std::vector<uint8_t> blocks(f.row_bytes);
    std::vector<float> out(kDim), ref(kDim);
    double err = 0.0, energy = 0.0, max_abs = 0.0;
    for (int r = 0; r < kRows; ++r) {
        const float *row = rows.data() + static_cast<size_t>(r) * kDim;
        f.quantize(row, blocks.data(), kDim, qjl_projection());
        f.decode(blocks.data(), out.data(), kDim, qjl_projection());
        decode_domain(f).to_domain(row, ref.data());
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
    // Every format of the codec's table. QJL keeps only signs and the norm: its
    // expansion is an estimate, not a reconstruction, so its error is large by
    // design (its scores stay unbiased).
    for (int32_t i = 0; i < orvik_format_count(); ++i) {
        const orvik_format &f = *orvik_format_at(i);
        const Result res = measure(f, rows);
        std::printf("[codec_report] %-20s %9u %10.3f %-12s %12.5f %12.5f %8.2f\n", f.name, f.row_bytes,
                    static_cast<double>(f.bits_per_value), decode_domain(f).name, res.rel_mse, res.max_abs,
                    res.snr_db);
    }
    return 0;
}
