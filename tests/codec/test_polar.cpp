// PolarQuant 4-bit rows: tables, transform, sign vector, quantiser with its
// count guards and tie rule, residual bit, reconstruction and scoring.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "bits.h"
#include "orvik_codec.h"

namespace {

using orvik_test::bits;

constexpr int D = ORVIK_HEAD_DIM;

std::vector<float> random_rows(uint32_t seed, int rows) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(rows) * D);
    for (auto &x : v) x = dist(rng);
    return v;
}

unsigned code(const block_q4_polar &b, int j) { return (b.codes[j / 2] >> ((j % 2) * 4)) & 0xF; }

// The residual sign vector, from its definition's first values and count (the
// centroids and boundaries are checked with every other table in the oracle
// test).
TEST(PolarTables, ResidualSignVector) {
    float s[D];
    orvik_polar_qjl_signs(s);
    const float head[16] = {-1, -1, 1, -1, -1, -1, -1, -1, 1, 1, -1, 1, -1, -1, 1, 1};
    for (int i = 0; i < 16; i++) EXPECT_EQ(s[i], head[i]) << i;
    int plus = 0;
    for (float x : s) {
        ASSERT_TRUE(x == 1.0f || x == -1.0f);
        plus += x > 0;
    }
    EXPECT_EQ(plus, 61);
}

TEST(PolarTransform, TwiceIsTimes128AndUnitVectorSpreads) {
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> small(-8, 8);
    float x[D], y[D];
    for (int i = 0; i < D; i++) x[i] = y[i] = static_cast<float>(small(rng));
    orvik_polar_hadamard_inplace(y);
    orvik_polar_hadamard_inplace(y);
    for (int i = 0; i < D; i++) EXPECT_EQ(y[i], 128.0f * x[i]) << i;

    // Sylvester order: H e1 alternates +1, -1.
    float e[D] = {};
    e[1] = 1.0f;
    orvik_polar_hadamard_inplace(e);
    for (int i = 0; i < D; i++) EXPECT_EQ(e[i], (i % 2) ? -1.0f : 1.0f) << i;
}

TEST(PolarQuantize, CountGuardsLeaveOutputsUntouched) {
    const auto x = random_rows(2, 2);
    for (int64_t n : {0, -128, 64, 129, 255}) {
        std::vector<block_q4_polar> out(2);
        std::memset(out.data(), 0x5A, out.size() * sizeof(block_q4_polar));
        orvik_polar_quantize_row(x.data(), out.data(), n, 1);
        const auto *raw = reinterpret_cast<const unsigned char *>(out.data());
        for (size_t i = 0; i < out.size() * sizeof(block_q4_polar); i++) ASSERT_EQ(raw[i], 0x5A) << n;

        std::vector<float> back(2 * D, -7.0f);
        orvik_polar_dequantize_row(out.data(), back.data(), n, 1);
        for (float v : back) ASSERT_EQ(v, -7.0f) << n;
    }
    float score = -7.0f;
    block_q4_polar b{};
    orvik_polar_mul_mv(&b, x.data(), 0, 0, &score);
    EXPECT_EQ(score, -7.0f);
}

TEST(PolarQuantize, TwoRowsEqualTwoSingleRows) {
    const auto x = random_rows(3, 2);
    for (int use_qjl : {0, 1}) {
        block_q4_polar two[2], one[2];
        orvik_polar_quantize_row(x.data(), two, 2 * D, use_qjl);
        orvik_polar_quantize_row(x.data(), &one[0], D, use_qjl);
        orvik_polar_quantize_row(x.data() + D, &one[1], D, use_qjl);
        EXPECT_EQ(std::memcmp(two, one, sizeof two), 0) << use_qjl;

        std::vector<float> a(2 * D), b(2 * D);
        orvik_polar_dequantize_row(two, a.data(), 2 * D, use_qjl);
        orvik_polar_dequantize_row(&two[0], b.data(), D, use_qjl);
        orvik_polar_dequantize_row(&two[1], b.data() + D, D, use_qjl);
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << use_qjl;
    }
}

TEST(PolarQuantize, FieldsOfSpecialRows) {
    // Each row: the expected norm pattern and codes, with and without the residual bit.
    struct Case {
        const char *what;
        std::vector<float> x;
        uint16_t norm;
        unsigned even_code, odd_code;  // codes of even / odd coordinates
        int residual_with_qjl;         // -1: not checked
    };
    std::vector<float> zero(D, 0.0f), pair(D, 0.0f), nan_row(D, 0.0f), big(D, 0.0f);
    pair[0] = pair[1] = 1.0f;  // H gives 2/sqrt(2) at even, exactly 0 at odd coordinates
    nan_row[5] = NAN;
    big[0] = 1e6f;  // past the half range: norm stored as +inf
    const Case cases[] = {
        // All residuals are -C[8] and the sign vector sums to -6, so z > 0.
        {"all-zero row", zero, 0x0000, 8, 8, 1},
        {"boundary 0 takes the upper code", pair, orvik_fp32_to_fp16(std::sqrt(2.0f)), 12, 8, -1},
        {"NaN row", nan_row, 0x7E00, 15, 15, -1},
        {"huge row", big, 0x7C00, 11, 11, -1},
    };
    for (const auto &c : cases) {
        for (int use_qjl : {0, 1}) {
            block_q4_polar b;
            std::memset(&b, 0xA5, sizeof b);
            orvik_polar_quantize_row(c.x.data(), &b, D, use_qjl);
            EXPECT_EQ(b.norm, c.norm) << c.what;
            for (int j = 0; j < D; j++) {
                ASSERT_EQ(code(b, j), j % 2 ? c.odd_code : c.even_code) << c.what << " coordinate " << j;
            }
            for (int i = 0; i < 15; i++) EXPECT_EQ(b.reserved[i], 0) << c.what;
            if (!use_qjl) {
                EXPECT_EQ(b.residual_sign, 0) << c.what;
            } else if (c.residual_with_qjl >= 0) {
                EXPECT_EQ(b.residual_sign, c.residual_with_qjl) << c.what;
            } else {
                EXPECT_LE(b.residual_sign, 1) << c.what;
            }
        }
    }

    // The all-zero row reconstructs to zeros with either flag.
    block_q4_polar b;
    orvik_polar_quantize_row(zero.data(), &b, D, 1);
    for (int use_qjl : {0, 1}) {
        std::vector<float> out(D, -7.0f);
        orvik_polar_dequantize_row(&b, out.data(), D, use_qjl);
        for (float v : out) EXPECT_EQ(v, 0.0f);
    }
}

TEST(PolarQuantize, ReconstructionIsClose) {
    // 4 bits per rotated coordinate on a unit-variance direction: the
    // quantiser's mean squared error is about 0.01 of the energy, so a
    // relative L2 error of 0.15 per row leaves room for the half norm.
    const int rows = 16;
    const auto x = random_rows(4, rows);
    for (int use_qjl : {0, 1}) {
        std::vector<block_q4_polar> b(rows);
        std::vector<float> y(x.size());
        orvik_polar_quantize_row(x.data(), b.data(), rows * D, use_qjl);
        orvik_polar_dequantize_row(b.data(), y.data(), rows * D, use_qjl);
        for (int r = 0; r < rows; r++) {
            double err = 0.0, ref = 0.0;
            for (int j = 0; j < D; j++) {
                const double d = static_cast<double>(y[r * D + j]) - x[r * D + j];
                err += d * d;
                ref += static_cast<double>(x[r * D + j]) * x[r * D + j];
            }
            EXPECT_LT(std::sqrt(err / ref), 0.15) << "row " << r << " use_qjl " << use_qjl;
        }
    }
}

TEST(PolarDequantize, ResidualBitShiftsAlongTheSignVector) {
    // A row written without the residual bit (byte 0) and read with it gets
    // -c * s before the transform: the difference is -c * rho / 128 * (H s).
    const auto x = random_rows(6, 1);
    block_q4_polar b;
    orvik_polar_quantize_row(x.data(), &b, D, 0);
    ASSERT_EQ(b.residual_sign, 0);
    float plain[D], with[D], hs[D];
    orvik_polar_dequantize_row(&b, plain, D, 0);
    orvik_polar_dequantize_row(&b, with, D, 1);
    orvik_polar_qjl_signs(hs);
    orvik_polar_hadamard_inplace(hs);
    const double rho = orvik_fp16_to_fp32(b.norm), c = 1.0 / std::sqrt(512.0);
    for (int j = 0; j < D; j++) {
        const double expect = -c * rho / 128.0 * hs[j];
        // Each reconstruction rounds a 7-stage float transform of values up
        // to 2.8: a few ulps of 2.8 * 128, scaled by rho / 128.
        EXPECT_NEAR(static_cast<double>(with[j]) - plain[j], expect, 1e-5 * rho) << j;
    }
    b.residual_sign = 0xFE;  // readers use bit 0 only
    float masked[D];
    orvik_polar_dequantize_row(&b, masked, D, 1);
    EXPECT_EQ(std::memcmp(masked, with, sizeof with), 0);
}

TEST(PolarMulMv, EqualsDoubleDotOfTheReconstructedRow) {
    const int rows = 3;
    const auto x = random_rows(7, rows);
    const auto q = random_rows(8, 1);
    for (int use_qjl : {0, 1}) {
        std::vector<block_q4_polar> b(rows);
        orvik_polar_quantize_row(x.data(), b.data(), rows * D, use_qjl);
        float out[rows + 1];
        out[rows] = -7.0f;
        orvik_polar_mul_mv(b.data(), q.data(), rows, use_qjl, out);
        EXPECT_EQ(out[rows], -7.0f);
        for (int r = 0; r < rows; r++) {
            float row[D];
            orvik_polar_dequantize_row(&b[r], row, D, use_qjl);
            double acc = 0.0;
            for (int j = 0; j < D; j++) {
                // Rounded product, then the add: volatile keeps a compiler that
                // contracts by default (arm64) from fusing the two.
                volatile double prod = static_cast<double>(row[j]) * q[j];
                acc += prod;
            }
            EXPECT_EQ(bits(out[r]), bits(static_cast<float>(acc))) << r << " " << use_qjl;
        }
    }
}

}  // namespace
