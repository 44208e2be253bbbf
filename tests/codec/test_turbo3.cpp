// Turbo3 group: quantiser, dequantiser and dot product.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bits.h"
#include "orvik_codec.h"
#include "turbo_internal.h"

namespace {

using orvik_test::bits;

// Reads back the 3-bit index of value i: the top bit comes from `signs`, one bit per value, and
// the low two from `qs`, four values per byte. For i = 45, the sub-block is 1 and j = 13, so the
// top bit is bit 5 of signs[1] and the low pair is bits 2-3 of qs[3].
unsigned index_of(const block_turbo3 &b, int i) {
    const block_turbo3_sub &sb = b.sub[i / 32];
    const int j = i % 32;
    return ((sb.signs[j / 8] >> (j % 8)) & 1u) * 4u + ((sb.qs[j / 4] >> (2 * (j % 4))) & 3u);
}

std::vector<float> random_row(std::mt19937 &rng, float sd = 1.0f) {
    std::normal_distribution<float> nd(0.0f, sd);
    std::vector<float> r(128);
    for (float &v : r) v = nd(rng);
    return r;
}

// A row x with R x / |x| close to u (R the Turbo rotation), in double: R^-1 = D1 H D2 / sqrt(128).
std::vector<float> unrotate(const std::vector<double> &u) {
    std::vector<float> x(128);
    for (int j = 0; j < 128; ++j) {
        double acc = 0.0;
        for (int i = 0; i < 128; ++i) {
            // Hadamard entry: the sign is the parity of the bits i and j share. i = 3, j = 1 share
            // one bit and give -1; i = j = 3 share two and give +1.
            const double h = (__builtin_popcount(static_cast<unsigned>(i & j)) & 1) ? -1.0 : 1.0;
            acc += h * ORVIK_TURBO_WHT_SIGNS2[i] * u[i];
        }
        x[j] = static_cast<float>(acc * ORVIK_TURBO_WHT_SIGNS1[j] / std::sqrt(128.0));
    }
    return x;
}

// Searches for a row whose normalised rotated value at `pos` is exactly `target`
// (as the quantiser computes it); the other values are random and small.
bool find_row_hitting(float target, int pos, std::vector<float> &row) {
    // The seed depends only on the arguments, so each midpoint and position replays the same
    // attempts on every run.
    std::mt19937 rng(static_cast<uint32_t>(pos) * 977u + bits(target));
    std::normal_distribution<double> nd(0.0, 1.0);
    // Rounding to float in the row, the norm and the rotation can move the value at `pos` off the
    // target by a few last bits, so fresh neighbours are drawn until the bits match.
    for (int attempt = 0; attempt < 4000; ++attempt) {
        std::vector<double> u(128);
        double rest = 0.0;
        for (int i = 0; i < 128; ++i) {
            if (i != pos) {
                u[i] = nd(rng);
                rest += u[i] * u[i];
            }
        }
        // Scales the other 127 values so that all squares sum to 1 once the target is in place;
        // normalising then barely changes it. This needs |target| < 1: for 0.5 the others share
        // 0.75.
        const double k = std::sqrt((1.0 - double(target) * target) / rest);
        for (int i = 0; i < 128; ++i) u[i] *= k;
        u[pos] = target;
        row = unrotate(u);
        float w[128];
        turbo_kernels()->normalize_rotate(row.data(), w);
        if (bits(w[pos]) == bits(target)) return true;
    }
    // `row` still holds the last miss here, so callers must check the result.
    return false;
}

TEST(Turbo3, ZeroRowHasExactBytesAndDecodesToZeros) {
    const float zeros[128] = {};
    block_turbo3 b;
    // A non-zero fill exposes any byte the quantiser leaves unwritten.
    std::memset(&b, 0xA5, sizeof b);
    orvik_quantize_turbo3_group(zeros, &b);
    // Two scale bytes, eight `qs` bytes, four `signs` bytes: index 4 throughout is low bits 00
    // with the top bit set.
    const uint8_t sub[14] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t *>(&b) + 14 * k, sub, 14), 0) << "sub-block " << k;
    }
    float out[128];
    orvik_dequantize_turbo3_group(&b, out);
    for (float v : out) EXPECT_EQ(v, 0.0f);
}

// A rotated value exactly on a stored midpoint takes the upper index; +-0 takes 4.
TEST(Turbo3, MidpointTiesTakeTheUpperIndex) {
    struct Case {
        int mid;
        int pos;
    };
    // The positions reach all four sub-blocks. Midpoint 3 is left out.
    const Case cases[] = {{0, 3}, {1, 40}, {2, 77}, {4, 5}, {5, 100}, {6, 127}};
    for (const Case &c : cases) {
        const float m = ORVIK_TURBO_MID_3BIT[c.mid];
        std::vector<float> row;
        ASSERT_TRUE(find_row_hitting(m, c.pos, row)) << "midpoint " << c.mid;
        block_turbo3 b;
        orvik_quantize_turbo3_group(row.data(), &b);
        EXPECT_EQ(index_of(b, c.pos), static_cast<unsigned>(c.mid + 1)) << "midpoint " << c.mid;
    }
}

TEST(Turbo3, NonFiniteRowsGiveIndexSevenAndNonFiniteScale) {
    struct Case {
        float value;
        int pos;
        uint16_t scale_mask_result;  // scale & 0x7FFF
    };
    // One bad value spoils the whole group: the norm turns NaN or infinite, the bad value
    // normalises to NaN, and the rotation spreads it to all 128 outputs. NaN is below no midpoint,
    // so the index runs up to 7.
    const Case cases[] = {
        {NAN, 0, 0x7E00},
        {-NAN, 64, 0x7E00},
        {INFINITY, 17, 0x7C00},
        {-INFINITY, 127, 0x7C00},
    };
    std::mt19937 rng(3);
    for (const Case &c : cases) {
        std::vector<float> row = random_row(rng);
        row[c.pos] = c.value;
        block_turbo3 b;
        orvik_quantize_turbo3_group(row.data(), &b);
        for (int k = 0; k < 4; ++k) {
            // The mask drops the sign bit, so a NaN scale of either sign passes.
            EXPECT_EQ(b.sub[k].scale & 0x7FFF, c.scale_mask_result) << "pos " << c.pos;
            for (uint8_t q : b.sub[k].qs) EXPECT_EQ(q, 0xFF);
            for (uint8_t s : b.sub[k].signs) EXPECT_EQ(s, 0xFF);
        }
        if (std::isinf(c.value)) {
            EXPECT_EQ(b.sub[0].scale, 0x7C00) << "infinite norm is +inf";
        }
    }
}

TEST(Turbo3, RandomRowsKeepLengthAndIdenticalScales) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<float> row = random_row(rng, trial % 2 ? 0.01f : 3.0f);
        const std::vector<float> before = row;
        block_turbo3 b;
        orvik_quantize_turbo3_group(row.data(), &b);
        EXPECT_EQ(std::memcmp(row.data(), before.data(), 128 * sizeof(float)), 0) << "input modified";
        // One norm covers all 128 values, so the four sub-blocks must store the same scale.
        for (int k = 1; k < 4; ++k) EXPECT_EQ(b.sub[k].scale, b.sub[0].scale);

        // Indices follow the midpoint chain on the rotated row.
        float u[128];
        turbo_kernels()->normalize_rotate(row.data(), u);
        for (int i = 0; i < 128; ++i) {
            // The negated less-than passes a midpoint on equality: a value equal to midpoint 2
            // ends at index 3.
            unsigned expect = 0;
            while (expect < 7 && !(u[i] < ORVIK_TURBO_MID_3BIT[expect])) ++expect;
            ASSERT_EQ(index_of(b, i), expect) << "trial " << trial << " value " << i;
        }

        float out[128];
        orvik_dequantize_turbo3_group(&b, out);
        double in2 = 0.0, out2 = 0.0;
        for (int i = 0; i < 128; ++i) {
            in2 += double(row[i]) * row[i];
            out2 += double(out[i]) * out[i];
        }
        // The scale is rounded to a half: relative length error at most 2^-11 (+ float slack).
        EXPECT_NEAR(std::sqrt(out2 / in2), 1.0, std::ldexp(1.0, -11) + 1e-6) << "trial " << trial;
    }
}

// The quantiser writes four equal scales, so only a hand-built block can show a scale applied to
// the wrong sub-block.
TEST(Turbo3, DequantiseUsesEachSubBlocksOwnScale) {
    block_turbo3 b;
    const uint16_t scales[4] = {0x3C00, 0x4000, 0xC400, 0x0000};  // 1, 2, -4, 0
    const float fs[4] = {1.0f, 2.0f, -4.0f, 0.0f};
    std::mt19937 rng(9);
    for (int k = 0; k < 4; ++k) {
        b.sub[k].scale = scales[k];
        for (uint8_t &q : b.sub[k].qs) q = static_cast<uint8_t>(rng());
        for (uint8_t &s : b.sub[k].signs) s = static_cast<uint8_t>(rng());
    }
    float out[128];
    orvik_dequantize_turbo3_group(&b, out);
    for (int i = 0; i < 128; ++i) {
        // Comparing bits also checks the sign of zero: in sub-block 3 a negative centroid times 0
        // must give -0. The output stays in the rotated domain.
        EXPECT_EQ(bits(out[i]), bits(ORVIK_TURBO_CENTROIDS_3BIT[index_of(b, i)] * fs[i / 32])) << i;
    }
}

TEST(Turbo3, DotIsTheDoubleIndexOrderDotOfTheDequantisedRow) {
    std::mt19937 rng(13);
    for (int trial = 0; trial < 100; ++trial) {
        std::vector<float> row = random_row(rng), q = random_row(rng, trial % 3 ? 1.0f : 100.0f);
        block_turbo3 b;
        orvik_quantize_turbo3_group(row.data(), &b);
        // Trials 0, 4, 8 and 12 replace the scale of sub-blocks 0, 1, 2 and 3 in turn, then the
        // cycle repeats.
        if (trial % 4 == 0) b.sub[trial % 16 / 4].scale = static_cast<uint16_t>(rng());  // any scale
        float v[128];
        orvik_dequantize_turbo3_group(&b, v);
        double acc = 0.0;
        // A product of two floats is exact in double, so only the additions round, and their
        // result depends on the order. A dot product summed in another order could differ in the
        // last bit after the single narrowing to float.
        for (int i = 0; i < 128; ++i) acc = acc + double(q[i]) * double(v[i]);
        const std::vector<float> q_before = q;
        EXPECT_EQ(bits(orvik_dot_q_turbo3(q.data(), &b)), bits(static_cast<float>(acc))) << "trial " << trial;
        EXPECT_EQ(q, q_before);
    }
}

}  // namespace
