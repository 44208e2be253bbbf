// Half conversion and the two rotations of the Turbo codec unit.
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
using orvik_test::from_bits;

TEST(HalfConversion, FloatToHalfCases) {
    struct Case {
        float in;
        uint16_t out;
    };
    // Just below the top of the range halves are 32 apart, so 65520 is the midpoint between 65504
    // and 65536. It rounds away from zero and overflows to infinity, while 65519 still comes down
    // to 0x7BFF. A NaN keeps its sign but otherwise collapses to one quiet pattern.
    const Case cases[] = {
        {1.0f, 0x3C00},
        {65504.0f, 0x7BFF},
        {65519.0f, 0x7BFF},
        {65520.0f, 0x7C00},
        {1e6f, 0x7C00},
        {-1e6f, 0xFC00},
        {1.0f + std::ldexp(1.0f, -11), 0x3C01},  // midpoint: ties away from zero
        {std::ldexp(1.0f, -24), 0x0001},
        {std::ldexp(1.0f, -25), 0x0001},  // subnormal tie away from zero
        {std::ldexp(1.0f, -26), 0x0000},
        {-std::ldexp(1.0f, -26), 0x8000},
        {from_bits(0x00000001), 0x0000},  // float subnormal -> signed zero
        {from_bits(0x80400000), 0x8000},
        {from_bits(0x7FC00001), 0x7E00},  // NaN payload dropped
        {from_bits(0x7F800001), 0x7E00},
        {from_bits(0xFFC12345), 0xFE00},
        {INFINITY, 0x7C00},
        {-INFINITY, 0xFC00},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(orvik_fp32_to_fp16(c.in), c.out) << "input bits 0x" << std::hex << bits(c.in);
    }
}

TEST(HalfConversion, HalfToFloatCases) {
    struct Case {
        uint16_t in;
        uint32_t out;
    };
    const Case cases[] = {
        {0x0001, bits(std::ldexp(1.0f, -24))},
        {0x03FF, bits(std::ldexp(1023.0f, -24))},
        {0x8000, 0x80000000u},
        {0x7C00, 0x7F800000u},
        {0xFC00, 0xFF800000u},
        {0x7E01, 0x7FC02000u},
        {0x7C01, 0x7F802000u},  // stays signalling
        {0x3C00, 0x3F800000u},
    };
    // Results are compared as bit patterns because a NaN never equals itself as a float and -0
    // would pass for +0. Widening keeps a NaN payload and moves it up 13 bits: 0x7E01 has mantissa
    // 0x201, which becomes 0x402000 and gives 0x7FC02000.
    for (const Case &c : cases) {
        EXPECT_EQ(bits(orvik_fp16_to_fp32(c.in)), c.out) << "half 0x" << std::hex << c.in;
    }
}

TEST(HalfConversion, EveryFiniteHalfRoundTrips) {
    for (uint32_t h = 0; h < 0x10000u; ++h) {
        // An all-ones exponent means infinity or NaN. NaNs cannot round-trip because narrowing
        // drops the payload: 0x7E01 would come back as 0x7E00. The other 63488 patterns, both
        // zeros included, must return unchanged.
        if ((h & 0x7C00u) == 0x7C00u) {
            continue;
        }
        ASSERT_EQ(orvik_fp32_to_fp16(orvik_fp16_to_fp32(static_cast<uint16_t>(h))), h);
    }
}

TEST(TurboRotation, UnitVectorE0) {
    // e0 picks column 0 of H (all ones): every output is SIGNS1[0] * SIGNS2[i] / sqrt(128).
    float x[128] = {1.0f};
    orvik_turbo_rotate_forward(x);
    for (int i = 0; i < 128; ++i) {
        const float expect = ORVIK_TURBO_WHT_SIGNS1[0] * ORVIK_TURBO_WHT_SIGNS2[i] * 0.088388346f;
        EXPECT_EQ(bits(x[i]), bits(expect)) << "index " << i;
    }
    // sqrt(2) is 0x3FB504F3, and dividing it by 16 lowers the exponent field by 4, which gives
    // this pattern for 1/sqrt(128). The check pins the literal used in the loop above.
    EXPECT_EQ(bits(0.088388346f), 0x3DB504F3u);
}

TEST(TurboRotation, MatchesDoublePrecisionMatrixAndKeepsNorm) {
    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (int trial = 0; trial < 20; ++trial) {
        float x[128], y[128];
        double n_in = 0.0, n_out = 0.0;
        for (float &v : x) v = nd(rng);
        // The rotation overwrites its argument, so x stays behind as the input for the reference
        // sum and the norm.
        std::memcpy(y, x, sizeof x);
        orvik_turbo_rotate_forward(y);
        for (int i = 0; i < 128; ++i) {
            // y = D2 H D1 x / sqrt(128), H[i][j] = (-1)^popcount(i & j)
            double ref = 0.0;
            for (int j = 0; j < 128; ++j) {
                // The sign is the parity of the shared set bits: i = 3, j = 5 share one, giving
                // -1, and i = 3, j = 7 share two, giving +1.
                const double h = (__builtin_popcount(static_cast<unsigned>(i & j)) & 1) ? -1.0 : 1.0;
                ref += h * ORVIK_TURBO_WHT_SIGNS1[j] * x[j];
            }
            ref = ref * ORVIK_TURBO_WHT_SIGNS2[i] / std::sqrt(128.0);
            // 7 stages of float rounding on values of magnitude up to ~sqrt(128) * max|x|.
            EXPECT_NEAR(y[i], ref, 1e-5) << "trial " << trial << " index " << i;
            n_in += static_cast<double>(x[i]) * x[i];
            n_out += static_cast<double>(y[i]) * y[i];
        }
        EXPECT_NEAR(n_out / n_in, 1.0, 1e-6);
    }
}

TEST(TurboRotation, ZerosStayZero) {
    float x[128] = {};
    orvik_turbo_rotate_forward(x);
    // This compares by value, so -0 left by a sign flip passes too.
    for (float v : x) EXPECT_EQ(v, 0.0f);
}

TEST(TbqHadamard32, OnesAndSelfInverse) {
    float x[32];
    for (float &v : x) v = 1.0f;
    tbq_hadamard32(x);
    EXPECT_EQ(bits(x[0]), bits(32.0f * 0.17677669f));
    EXPECT_NEAR(x[0], std::sqrt(32.0f), 1e-5f);
    // The other rows of H hold as many -1 as +1, so a constant input cancels. The bit comparison
    // demands +0 and would reject -0.
    for (int i = 1; i < 32; ++i) EXPECT_EQ(bits(x[i]), 0u) << "index " << i;

    std::mt19937 rng(11);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    float y[32], z[32];
    for (float &v : y) v = nd(rng);
    std::memcpy(z, y, sizeof y);
    // Each pass scales by 1/sqrt(32) and H * H is 32 times the identity, so two passes give back
    // the input up to rounding, hence the tolerance.
    tbq_hadamard32(z);
    tbq_hadamard32(z);
    for (int i = 0; i < 32; ++i) EXPECT_NEAR(z[i], y[i], 1e-5f) << "index " << i;
}

}  // namespace
