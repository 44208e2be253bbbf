// Turbo4 block: quantiser, dequantiser and dot product.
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

unsigned index_of(const block_turbo4 &b, int i) {
    const block_turbo4_sub &sb = b.sub[i / 32];
    const int j = i % 32;
    return j < 16 ? sb.qs[j] & 15u : static_cast<unsigned>(sb.qs[j - 16] >> 4);
}

std::vector<float> random_row(std::mt19937 &rng, float sd = 1.0f) {
    std::normal_distribution<float> nd(0.0f, sd);
    std::vector<float> r(128);
    for (float &v : r) v = nd(rng);
    return r;
}

// y[j] exactly as the quantiser computes it for one 32-value sub-block.
std::vector<float> scaled_transform(const float *x) {
    float v[32];
    const float ms = tbq_forward32(x, v);
    const float inv = 1.0f / std::sqrt(ms);
    std::vector<float> y(32);
    for (int j = 0; j < 32; ++j) y[j] = inv * v[j];
    return y;
}

// Searches for 32 inputs whose scaled transformed value at `pos` is exactly `target`.
bool find_block_hitting(float target, int pos, float *x) {
    std::mt19937 rng(static_cast<uint32_t>(pos) * 31u + bits(target));
    std::normal_distribution<double> nd(0.0, 1.0);
    for (int attempt = 0; attempt < 4000; ++attempt) {
        double w[32], rest = 0.0;
        for (int j = 0; j < 32; ++j) {
            w[j] = j == pos ? 0.0 : nd(rng);
            rest += w[j] * w[j];
        }
        // Mean square 1, so the scaled value at pos is about w[pos].
        const double k = std::sqrt((32.0 - double(target) * target) / rest);
        for (double &v : w) v *= k;
        w[pos] = target;
        for (int i = 0; i < 32; ++i) {  // x = fork * H w / sqrt(32)
            double acc = 0.0;
            for (int j = 0; j < 32; ++j) acc += ((__builtin_popcount(unsigned(i & j)) & 1) ? -w[j] : w[j]);
            x[i] = static_cast<float>(acc / std::sqrt(32.0) * ORVIK_TBQ_SIGNS_32_FORK[i]);
        }
        if (bits(scaled_transform(x)[pos]) == bits(target)) return true;
    }
    return false;
}

TEST(Turbo4, ZeroRowIsAllZeroBytesAndDecodesToNegativeZeros) {
    const float zeros[128] = {};
    block_turbo4 b;
    std::memset(&b, 0xA5, sizeof b);
    orvik_quantize_turbo4_block(zeros, &b);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&b);
    for (int i = 0; i < 72; ++i) EXPECT_EQ(p[i], 0) << "byte " << i;
    float out[128];
    orvik_dequantize_turbo4_block(&b, out);
    for (float v : out) EXPECT_EQ(bits(v), 0x80000000u);  // centroid 0 (negative) x +0
}

// 32 inputs c * fork: transformed to c*sqrt(32) at 0 and exact zeros elsewhere.
TEST(Turbo4, ForkPatternSubBlock) {
    const float cs[] = {1.0f, -1.0f, 0.25f, -3.5f, 1e-3f};
    for (float c : cs) {
        float row[128] = {};
        for (int j = 0; j < 32; ++j) row[64 + j] = c * ORVIK_TBQ_SIGNS_32_FORK[j];
        block_turbo4 b;
        orvik_quantize_turbo4_block(row, &b);
        EXPECT_NEAR(orvik_fp16_to_fp32(b.sub[2].scale), std::fabs(c), std::fabs(c) * 1e-3f) << c;
        EXPECT_EQ(index_of(b, 64), c > 0 ? 15u : 0u) << c;
        for (int j = 1; j < 32; ++j) EXPECT_EQ(index_of(b, 64 + j), 8u) << c << " value " << j;
    }
}

// A scaled value exactly on a stored threshold takes the upper index.
TEST(Turbo4, ThresholdTiesTakeTheUpperIndex) {
    const int thresholds[] = {0, 1, 3, 6, 8, 9, 12, 14};
    int pos = 0;
    for (int t : thresholds) {
        pos = (pos + 13) % 32;
        float row[128] = {};
        ASSERT_TRUE(find_block_hitting(ORVIK_TURBO_MID_4BIT[t], pos, row + 32)) << "threshold " << t;
        block_turbo4 b;
        orvik_quantize_turbo4_block(row, &b);
        EXPECT_EQ(index_of(b, 32 + pos), static_cast<unsigned>(t + 1)) << "threshold " << t;
    }
}

TEST(Turbo4, IndicesFollowTheThresholdChainAndSubBlocksAreIndependent) {
    std::mt19937 rng(21);
    for (int trial = 0; trial < 40; ++trial) {
        std::vector<float> row = random_row(rng, trial % 2 ? 1e-3f : 10.0f);
        const std::vector<float> before = row;
        block_turbo4 b;
        orvik_quantize_turbo4_block(row.data(), &b);
        EXPECT_EQ(row, before) << "input modified";
        for (int k = 0; k < 4; ++k) {
            const std::vector<float> y = scaled_transform(row.data() + 32 * k);
            for (int j = 0; j < 32; ++j) {
                unsigned expect = 0;
                while (expect < 15 && !(y[j] < ORVIK_TURBO_MID_4BIT[expect])) ++expect;
                ASSERT_EQ(index_of(b, 32 * k + j), expect) << "trial " << trial;
            }
        }
        // Changing sub-block 2 (even to NaN) leaves the bytes of 0, 1 and 3 alone.
        std::vector<float> other = row;
        for (int j = 64; j < 96; ++j) other[j] = trial % 5 == 0 ? NAN : other[j] * -7.0f + 1.0f;
        block_turbo4 b2;
        orvik_quantize_turbo4_block(other.data(), &b2);
        for (int k : {0, 1, 3}) EXPECT_EQ(std::memcmp(&b.sub[k], &b2.sub[k], 18), 0) << "sub-block " << k;
    }
}

TEST(Turbo4, NonFiniteSubBlocks) {
    // Values put at positions 33 and 40 of sub-block 1 (0.5 means finite).
    struct Case {
        float at33, at40;
        uint16_t scale_low15;
    };
    const Case cases[] = {
        {NAN, 0.5f, 0x7E00},
        {-NAN, 0.5f, 0x7E00},
        {INFINITY, 0.5f, 0x7C00},
        {-INFINITY, 0.5f, 0x7C00},
        // Two infinities meet with opposite signs in some butterfly: inf - inf.
        {INFINITY, INFINITY, 0x7E00},
        {INFINITY, -INFINITY, 0x7E00},
    };
    std::mt19937 rng(4);
    for (const Case &c : cases) {
        std::vector<float> row = random_row(rng);
        row[33] = c.at33;
        row[40] = c.at40;
        block_turbo4 b, clean;
        orvik_quantize_turbo4_block(row.data(), &b);
        row[33] = row[40] = 0.5f;
        orvik_quantize_turbo4_block(row.data(), &clean);
        EXPECT_EQ(b.sub[1].scale & 0x7FFF, c.scale_low15) << c.at33 << ", " << c.at40;
        // NaN: y is NaN everywhere. One infinity: every transformed value is
        // infinite (it never meets another in the butterflies), 0 x inf = NaN.
        for (uint8_t q : b.sub[1].qs) EXPECT_EQ(q, 0xFF);
        for (int k : {0, 2, 3}) EXPECT_EQ(std::memcmp(&b.sub[k], &clean.sub[k], 18), 0);
    }
}

TEST(Turbo4, DotIsTheDoubleIndexOrderDotOfTheDequantisedRow) {
    std::mt19937 rng(17);
    for (int trial = 0; trial < 100; ++trial) {
        std::vector<float> row = random_row(rng), q = random_row(rng, trial % 3 ? 1.0f : 1e4f);
        block_turbo4 b;
        orvik_quantize_turbo4_block(row.data(), &b);
        float v[128];
        orvik_dequantize_turbo4_block(&b, v);
        for (int i = 0; i < 128; ++i) {
            ASSERT_EQ(bits(v[i]),
                      bits(ORVIK_TURBO_CENTROIDS_4BIT[index_of(b, i)] * orvik_fp16_to_fp32(b.sub[i / 32].scale)));
        }
        double acc = 0.0;
        for (int i = 0; i < 128; ++i) acc = acc + double(q[i]) * double(v[i]);
        EXPECT_EQ(bits(orvik_dot_q_turbo4(q.data(), &b)), bits(static_cast<float>(acc))) << "trial " << trial;
    }
}

}  // namespace
