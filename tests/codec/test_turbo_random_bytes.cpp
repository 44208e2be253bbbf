// Every decoder and dot product of the Turbo3, Turbo4, TBQ3 and TBQ4 formats fed
// arbitrary block bytes, in heap buffers of exactly the block's size (the
// sanitizer build turns any read or write outside them into a failure).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "orvik_codec.h"
#include "../../codec/src/turbo_internal.h"

namespace {

uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Bit-equal, or both NaN (a NaN's payload depends on which NaN operand won).
bool same(float a, float b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

struct Format {
    const char *name;
    size_t block_bytes;
    int values;
    void (*decode)(const uint8_t *, float *);
    float (*dot)(const float *, const uint8_t *);  // null when the format has none
};

const Format kFormats[] = {
    {"turbo3", sizeof(block_turbo3), 128,
     [](const uint8_t *b, float *y) { orvik_dequantize_turbo3_group(reinterpret_cast<const block_turbo3 *>(b), y); },
     [](const float *q, const uint8_t *b) { return orvik_dot_q_turbo3(q, reinterpret_cast<const block_turbo3 *>(b)); }},
    {"turbo4", sizeof(block_turbo4), 128,
     [](const uint8_t *b, float *y) { orvik_dequantize_turbo4_block(reinterpret_cast<const block_turbo4 *>(b), y); },
     [](const float *q, const uint8_t *b) { return orvik_dot_q_turbo4(q, reinterpret_cast<const block_turbo4 *>(b)); }},
    {"tbq3", sizeof(block_tbq3), 32,
     [](const uint8_t *b, float *y) { orvik_tbq3_decode_block_uncond(reinterpret_cast<const block_tbq3 *>(b), y); },
     nullptr},
    {"tbq4", sizeof(block_tbq4), 32,
     [](const uint8_t *b, float *y) { orvik_tbq4_decode_block_uncond(reinterpret_cast<const block_tbq4 *>(b), y); },
     nullptr},
};

// Every SIMD path this processor runs, and the portable one.
class RandomBlockBytes : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (!orvik_simd_runs(GetParam())) GTEST_SKIP() << orvik_simd_name(GetParam()) << " not supported here";
        orvik_simd_force(GetParam());
    }
    void TearDown() override { orvik_simd_force(-1); }
};

TEST_P(RandomBlockBytes, DecodersAndDotsStayInBoundsAndAgree) {
    std::mt19937 rng(1234);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (const Format &f : kFormats) {
        for (int trial = 0; trial < 2000; ++trial) {
            std::unique_ptr<uint8_t[]> block(new uint8_t[f.block_bytes]);
            for (size_t i = 0; i < f.block_bytes; ++i) block[i] = static_cast<uint8_t>(rng());
            if (trial % 7 == 0) {  // all-ones bytes: NaN scales and top indices
                std::memset(block.get(), 0xFF, f.block_bytes);
            }
            const std::unique_ptr<uint8_t[]> copy(new uint8_t[f.block_bytes]);
            std::memcpy(copy.get(), block.get(), f.block_bytes);

            std::unique_ptr<float[]> out(new float[static_cast<size_t>(f.values)]);
            f.decode(block.get(), out.get());
            ASSERT_EQ(std::memcmp(copy.get(), block.get(), f.block_bytes), 0) << f.name << ": block modified";
            if (f.dot == nullptr) continue;

            std::unique_ptr<float[]> q(new float[128]);
            for (int i = 0; i < 128; ++i) q[i] = nd(rng);
            double acc = 0.0;
            for (int i = 0; i < 128; ++i) acc = acc + double(q[i]) * double(out[i]);
            ASSERT_TRUE(same(f.dot(q.get(), block.get()), static_cast<float>(acc))) << f.name << " trial " << trial;
        }
    }
}

// A TBQ3 value row is four blocks at byte offsets 0, 14, 28, 42 of 56 bytes.
TEST_P(RandomBlockBytes, Tbq3ValueRowOfFourBlocks) {
    std::mt19937 rng(99);
    for (int trial = 0; trial < 500; ++trial) {
        std::unique_ptr<block_tbq3[]> row(new block_tbq3[4]);
        uint8_t *p = reinterpret_cast<uint8_t *>(row.get());
        for (int i = 0; i < 56; ++i) p[i] = static_cast<uint8_t>(rng());
        std::unique_ptr<float[]> out(new float[128]);
        for (int k = 0; k < 4; ++k) orvik_tbq3_decode_block_uncond(&row[k], out.get() + 32 * k);
        for (int k = 0; k < 4; ++k) {
            float one[32];
            orvik_tbq3_decode_block_uncond(reinterpret_cast<const block_tbq3 *>(p + 14 * k), one);
            for (int j = 0; j < 32; ++j) ASSERT_TRUE(same(one[j], out[32 * k + j]));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, RandomBlockBytes,
                         ::testing::Values(int(ORVIK_SIMD_PORTABLE), int(ORVIK_SIMD_AVX2), int(ORVIK_SIMD_AVX512)),
                         [](const ::testing::TestParamInfo<int> &i) { return std::string(orvik_simd_name(i.param)); });

}  // namespace
