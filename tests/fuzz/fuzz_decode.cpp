// Every decoder and dot product of the codec on arbitrary block bytes and
// queries. Beyond staying in bounds: every SIMD level the processor runs gives
// the portable level's bits, each Turbo dot is the index-order double dot of
// the query with the decoded row, a TBQ block decodes its zero and NaN scales
// as its contract says, and the Polar dot is the double dot of the
// reconstructed row.
//
// Input: one byte choosing the format, 512 bytes of query (128 floats,
// zero-padded), then block bytes, repeated to fill every block a function
// reads.
#include "fuzz_util.h"
#include "orvik_codec.h"
#include "simd_levels.h"

#include <algorithm>

namespace {

constexpr int D = ORVIK_HEAD_DIM;

// The levels with kernels of their own on this machine, portable first.
std::vector<int> levels() {
    std::vector<int> out;
    for (int l : orvik_test::arch_levels())
        if (orvik_test::codec_level_missing(l).empty()) out.push_back(l);
    return out;
}

// The index-order double dot the Turbo dot products promise.
float double_dot(const float *q, const float *v) {
    double acc = 0.0;
    for (int i = 0; i < D; ++i) acc += static_cast<double>(q[i]) * static_cast<double>(v[i]);
    return static_cast<float>(acc);
}

// One Turbo-style format: decode and dot at every level, checked against the
// portable level and the dot formula.
template <typename Block>
void check_turbo(const char *name, const uint8_t *bytes, const float *q, void (*deq)(const Block *, float *),
                 float (*dot)(const float *, const Block *)) {
    Block b;
    std::memcpy(&b, bytes, sizeof b);
    float ref[D];
    float ref_dot = 0.0f;
    bool first = true;
    for (int l : levels()) {
        orvik_simd_force(l);
        float v[D];
        deq(&b, v);
        const float d = dot(q, &b);
        if (first) {
            std::memcpy(ref, v, sizeof ref);
            ref_dot = d;
            first = false;
            const float want = double_dot(q, v);
            FUZZ_CHECK(fuzz::same(d, want), "%s dot %a, double dot of the decoded row %a", name, (double)d,
                       (double)want);
        } else {
            FUZZ_CHECK(fuzz::same(ref, v, D), "%s decode at level %s differs from portable", name, orvik_simd_name(l));
            FUZZ_CHECK(fuzz::same(ref_dot, d), "%s dot at level %s: %a, portable %a", name, orvik_simd_name(l),
                       (double)d, (double)ref_dot);
        }
    }
}

template <typename Block>
void check_tbq(const char *name, const uint8_t *bytes, void (*decode)(const Block *, float *)) {
    Block b;
    std::memcpy(&b, bytes, sizeof b);
    float ref[32];
    bool first = true;
    for (int l : levels()) {
        orvik_simd_force(l);
        float v[32];
        decode(&b, v);
        if (first) {
            std::memcpy(ref, v, sizeof ref);
            first = false;
        } else {
            FUZZ_CHECK(fuzz::same(ref, v, 32), "%s decode at level %s differs from portable", name, orvik_simd_name(l));
        }
    }
    const float scale = orvik_fp16_to_fp32(b.scale);
    for (float x : ref) {
        if (scale == 0.0f) FUZZ_CHECK(fuzz::bits(x) == 0, "%s: a zero scale must give +0.0, got %a", name, (double)x);
        if (std::isnan(scale)) FUZZ_CHECK(std::isnan(x), "%s: a NaN scale must give NaN, got %a", name, (double)x);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const float *proj = fuzz::qjl_projection<0>();
    if (size < 1) return 0;
    const int format = data[0] % 7;
    ++data;
    --size;
    const size_t qbytes = std::min<size_t>(size, 4 * D);
    const std::vector<float> q = fuzz::floats(data, qbytes, D);
    const uint8_t *rest = data + qbytes;
    const size_t rest_size = size - qbytes;
    // Up to 4 rows for the multi-row functions.
    const int n_rows = static_cast<int>(std::clamp<size_t>(rest_size / ORVIK_POLAR_ROW_BYTES, 1, 4));
    const std::vector<uint8_t> blocks =
        fuzz::cycled(rest, rest_size, static_cast<size_t>(n_rows) * ORVIK_POLAR_ROW_BYTES);

    switch (format) {
    case 0:
        check_turbo<block_turbo3>("turbo3", blocks.data(), q.data(), orvik_dequantize_turbo3_group, orvik_dot_q_turbo3);
        break;
    case 1:
        check_turbo<block_turbo4>("turbo4", blocks.data(), q.data(), orvik_dequantize_turbo4_block, orvik_dot_q_turbo4);
        break;
    case 2:
        check_turbo<block_turbo3_tcq>("turbo3_tcq", blocks.data(), q.data(), orvik_dequantize_turbo3_tcq_block,
                                      orvik_dot_q_turbo3_tcq);
        break;
    case 3: check_tbq<block_tbq3>("tbq3", blocks.data(), orvik_tbq3_decode_block_uncond); break;
    case 4: check_tbq<block_tbq4>("tbq4", blocks.data(), orvik_tbq4_decode_block_uncond); break;
    case 5: {
        // QJL: the sketch is the query twice.
        std::vector<float> sketch(ORVIK_QJL_PROJ_DIM);
        for (int j = 0; j < ORVIK_QJL_PROJ_DIM; ++j) sketch[j] = q[j % D];
        std::vector<block_qjl1_256> keys(static_cast<size_t>(n_rows));
        std::memcpy(keys.data(), blocks.data(), keys.size() * sizeof(block_qjl1_256));
        float row[D];
        orvik_qjl_dequantize_row(&keys[0], proj, row);
        std::vector<float> scores(static_cast<size_t>(n_rows));
        orvik_qjl_mul_mv(keys.data(), sketch.data(), n_rows, scores.data());
        break;
    }
    default: {
        // Polar: both residual settings; the dot against the reconstructed rows.
        std::vector<block_q4_polar> polar(static_cast<size_t>(n_rows));
        std::memcpy(polar.data(), blocks.data(), polar.size() * sizeof(block_q4_polar));
        for (int use_qjl : {0, 1}) {
            std::vector<float> rows(static_cast<size_t>(n_rows) * D);
            orvik_polar_dequantize_row(polar.data(), rows.data(), static_cast<int64_t>(rows.size()), use_qjl);
            std::vector<float> dots(static_cast<size_t>(n_rows));
            orvik_polar_mul_mv(polar.data(), q.data(), n_rows, use_qjl, dots.data());
            for (int r = 0; r < n_rows; ++r) {
                const float want = double_dot(q.data(), &rows[static_cast<size_t>(r) * D]);
                FUZZ_CHECK(fuzz::same(dots[r], want), "polar use_qjl %d row %d: dot %a, double dot %a", use_qjl, r,
                           (double)dots[r], (double)want);
            }
        }
        break;
    }
    }
    orvik_simd_force(-1);
    return 0;
}
