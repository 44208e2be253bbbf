// Every quantiser of the codec on arbitrary rows. Beyond staying in bounds:
// every SIMD level writes the portable level's bytes, the row quantisers
// write exactly the bytes of their four block quantisers, and non-finite
// inputs give the scales and indices the contracts state (a NaN, or two or
// more infinities in a 32-value sub-block, give a NaN scale).
//
// Input: one byte choosing Turbo3-TCQ (slow) or the other formats, then 128
// floats (512 bytes, shorter input padded with zeros).
#include "fuzz_util.h"
#include "orvik_codec.h"
#include "simd_levels.h"

#include <algorithm>

namespace {

constexpr int D = ORVIK_HEAD_DIM;

bool half_is_nan(uint16_t h) { return (h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0; }

uint16_t half_at(const uint8_t *p, size_t off) {
    uint16_t h;
    std::memcpy(&h, p + off, 2);
    return h;
}

// Equal bytes, except that the half scales at every `stride` bytes may be two
// different NaNs (paths may differ in which NaN comes out).
bool same_blocks(const void *a, const void *b, size_t size, size_t stride) {
    const auto *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
    for (size_t off = 0; off < size; off += stride) {
        const uint16_t hx = half_at(x, off), hy = half_at(y, off);
        if (hx != hy && !(half_is_nan(hx) && half_is_nan(hy))) return false;
        if (std::memcmp(x + off + 2, y + off + 2, stride - 2) != 0) return false;
    }
    return true;
}

// The scale a 32-value sub-block must get when it holds non-finite values:
// NaN for a NaN or for two or more infinities (they meet in the transform,
// inf - inf), infinity for one, unless values of 1e37 or more beside it may
// overflow the transform's sums (32 values) into another infinity, when
// either may come out. No demand when every value is finite.
enum class Expect { Finite, NaN, Inf, NonFinite };
Expect expect_scale(const float *x, int n) {
    int nan = 0, inf = 0;
    float big = 0.0f;
    for (int i = 0; i < n; ++i) {
        nan += std::isnan(x[i]) ? 1 : 0;
        inf += std::isinf(x[i]) ? 1 : 0;
        if (std::isfinite(x[i])) big = std::max(big, std::fabs(x[i]));
    }
    if (nan > 0 || inf > 1) return Expect::NaN;
    if (inf == 0) return Expect::Finite;
    return big < 1e37f ? Expect::Inf : Expect::NonFinite;
}

Expect expect_row_scale(const float *x) {
    bool nan = false, inf = false;
    for (int i = 0; i < D; ++i) {
        nan |= std::isnan(x[i]);
        inf |= std::isinf(x[i]);
    }
    return nan ? Expect::NaN : inf ? Expect::Inf : Expect::Finite;
}

void check_scale(const char *name, uint16_t scale, Expect e) {
    if (e == Expect::NaN) FUZZ_CHECK(half_is_nan(scale), "%s: scale 0x%04x, want a NaN", name, scale);
    if (e == Expect::Inf) FUZZ_CHECK((scale & 0x7FFF) == 0x7C00, "%s: scale 0x%04x, want an infinity", name, scale);
    if (e == Expect::NonFinite)
        FUZZ_CHECK((scale & 0x7C00) == 0x7C00, "%s: scale 0x%04x, want a NaN or infinity", name, scale);
}

struct Blocks {
    block_turbo3 t3;
    block_turbo4 t4;
    block_turbo3_tcq tcq;
    block_tbq3 b3[4], b3_row[4];
    block_tbq4 b4[4], b4_row[4];
};

// Every quantiser but TCQ's trellis search, which costs more than all the
// others together, runs only when `tcq` is set.
Blocks quantize_all(const float *x, bool tcq) {
    Blocks b;
    std::memset(&b, 0xA5, sizeof b);  // every byte must be written
    orvik_quantize_turbo3_group(x, &b.t3);
    orvik_quantize_turbo4_block(x, &b.t4);
    if (tcq) orvik_quantize_turbo3_tcq_block(x, &b.tcq);
    for (int k = 0; k < 4; ++k) {
        orvik_quantize_tbq3_block(x + 32 * k, &b.b3[k]);
        orvik_quantize_tbq4_block(x + 32 * k, &b.b4[k]);
    }
    orvik_quantize_tbq3_row(x, b.b3_row);
    orvik_quantize_tbq4_row(x, b.b4_row);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const float *proj = fuzz::qjl_projection<0>();
    if (size < 1) return 0;
    const bool tcq = data[0] % 4 == 0;
    const std::vector<float> x = fuzz::floats(data + 1, size - 1, D);

    orvik_simd_force(ORVIK_SIMD_PORTABLE);
    const Blocks ref = quantize_all(x.data(), tcq);
    for (int l : orvik_test::arch_levels()) {
        if (l == ORVIK_SIMD_PORTABLE || !orvik_test::codec_level_missing(l).empty()) continue;
        orvik_simd_force(l);
        const Blocks b = quantize_all(x.data(), tcq);
        const char *n = orvik_simd_name(l);
        FUZZ_CHECK(same_blocks(&b.t3, &ref.t3, sizeof b.t3, sizeof(block_turbo3_sub)), "turbo3 at %s", n);
        FUZZ_CHECK(same_blocks(&b.t4, &ref.t4, sizeof b.t4, sizeof(block_turbo4_sub)), "turbo4 at %s", n);
        FUZZ_CHECK(same_blocks(&b.tcq, &ref.tcq, sizeof b.tcq, sizeof b.tcq), "turbo3_tcq at %s", n);
        FUZZ_CHECK(same_blocks(b.b3, ref.b3, sizeof b.b3, sizeof(block_tbq3)), "tbq3 at %s", n);
        FUZZ_CHECK(same_blocks(b.b4, ref.b4, sizeof b.b4, sizeof(block_tbq4)), "tbq4 at %s", n);
        FUZZ_CHECK(same_blocks(b.b3_row, ref.b3_row, sizeof b.b3_row, sizeof(block_tbq3)), "tbq3 row at %s", n);
        FUZZ_CHECK(same_blocks(b.b4_row, ref.b4_row, sizeof b.b4_row, sizeof(block_tbq4)), "tbq4 row at %s", n);
    }
    orvik_simd_force(-1);

    FUZZ_CHECK(std::memcmp(ref.b3_row, ref.b3, sizeof ref.b3) == 0, "tbq3 row differs from its four blocks");
    FUZZ_CHECK(std::memcmp(ref.b4_row, ref.b4, sizeof ref.b4) == 0, "tbq4 row differs from its four blocks");

    // Non-finite values: each 32-value sub-block of Turbo4 and TBQ on its own;
    // Turbo3 and TCQ scale the whole row by its norm.
    for (int k = 0; k < 4; ++k) {
        const Expect e = expect_scale(&x[32 * k], 32);
        check_scale("turbo4", ref.t4.sub[k].scale, e);
        check_scale("tbq3", ref.b3[k].scale, e);
        check_scale("tbq4", ref.b4[k].scale, e);
        if (e != Expect::Finite) {
            for (uint8_t q : ref.t4.sub[k].qs) FUZZ_CHECK(q == 0xFF, "turbo4 sub-block %d: indices must be 15", k);
            for (uint8_t q : ref.b3[k].qs) FUZZ_CHECK(q == 0xFF, "tbq3 block %d: indices must be 7", k);
            for (uint8_t q : ref.b4[k].qs) FUZZ_CHECK(q == 0xFF, "tbq4 block %d: indices must be 15", k);
        }
    }
    const Expect row = expect_row_scale(x.data());
    check_scale("turbo3", ref.t3.sub[0].scale, row);
    if (tcq) check_scale("turbo3_tcq", ref.tcq.scale, row);
    if (row != Expect::Finite) {
        for (const block_turbo3_sub &s : ref.t3.sub) {
            for (uint8_t q : s.qs) FUZZ_CHECK(q == 0xFF, "turbo3: indices must be 7");
            for (uint8_t q : s.signs) FUZZ_CHECK(q == 0xFF, "turbo3: indices must be 7");
        }
        if (tcq)
            for (uint8_t q : ref.tcq.qs) FUZZ_CHECK(q == 0, "turbo3_tcq: the stream must be zero");
    }
    for (const block_turbo3_sub &s : ref.t3.sub)
        FUZZ_CHECK(s.scale == ref.t3.sub[0].scale, "turbo3: the four sub-block scales differ");

    // The QJL and Polar quantisers (one path each).
    block_qjl1_256 key;
    orvik_qjl_quantize_row(x.data(), proj, &key);
    float sketch[ORVIK_QJL_PROJ_DIM];
    orvik_qjl_sketch_query(x.data(), proj, sketch);
    for (int use_qjl : {0, 1}) {
        block_q4_polar p;
        orvik_polar_quantize_row(x.data(), &p, D, use_qjl);
    }
    return 0;
}
