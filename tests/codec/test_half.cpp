// Half conversion and the two rotations of the Turbo codec unit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "orvik_codec.h"

namespace {

uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

float from_bits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

TEST(HalfConversion, FloatToHalfCases) {
    struct Case {
        float in;
        uint16_t out;
    };
    const Case cases[] = {
        {1.0f, 0x3C00},
        {65504.0f, 0x7BFF},
        {65519.0f, 0x7BFF},
        {65520.0f, 0x7C00},
        {1e6f, 0x7C00},
        {-1e6f, 0xFC00},
        {1.0f + std::ldexp(1.0f, -11), 0x3C01},  // midpoint: ties away from zero
        {std::ldexp(1.0f, -24), 0x0001},
        {std::ldexp(1.0f, -25), 0x0001},          // subnormal tie away from zero
        {std::ldexp(1.0f, -26), 0x0000},
        {-std::ldexp(1.0f, -26), 0x8000},
        {from_bits(0x00000001), 0x0000},          // float subnormal -> signed zero
        {from_bits(0x80400000), 0x8000},
        {from_bits(0x7FC00001), 0x7E00},          // NaN payload dropped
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
    for (const Case &c : cases) {
        EXPECT_EQ(bits(orvik_fp16_to_fp32(c.in)), c.out) << "half 0x" << std::hex << c.in;
    }
}

TEST(HalfConversion, EveryFiniteHalfRoundTrips) {
    for (uint32_t h = 0; h < 0x10000u; ++h) {
        if ((h & 0x7C00u) == 0x7C00u) {
            continue;
        }
        ASSERT_EQ(orvik_fp32_to_fp16(orvik_fp16_to_fp32(static_cast<uint16_t>(h))), h);
    }
}

}  // namespace
