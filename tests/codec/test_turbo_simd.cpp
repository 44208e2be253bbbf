// Every SIMD path of the Turbo unit that this processor runs, against the
// portable path, bit for bit. A path the processor lacks is reported skipped.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orvik_codec.h"
#include "../../codec/src/turbo_internal.h"

namespace {

uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Rows that reach every branch: Gaussian rows of many scales, zeros, subnormal
// and huge values, exact ties, single non-finite values and sub-blocks of zeros.
std::vector<std::vector<float>> test_rows() {
    std::mt19937 rng(2024);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<std::vector<float>> rows;
    const float scales[] = {1.0f, 1e-3f, 1e3f, 1e-20f, 1e19f, 3e-39f};
    for (int r = 0; r < 600; ++r) {
        std::vector<float> row(128);
        const float s = scales[r % 6];
        for (float &v : row) v = nd(rng) * s;
        switch (r % 10) {
        case 1: row[rng() % 128] = NAN; break;
        case 2: row[rng() % 128] = (rng() & 1) ? INFINITY : -INFINITY; break;
        case 3: {
            const long k = static_cast<long>(rng() % 4);
            std::fill(row.begin() + 32 * k, row.begin() + 32 * k + 32, 0.0f);
            break;
        }
        case 4:  // values on centroids / codebook entries and thresholds
            for (int i = 0; i < 128; ++i) row[i] = ORVIK_TURBO_MID_4BIT[rng() % 15] * (i % 3 ? 1.0f : 2.0f);
            break;
        case 5:
            for (int i = 0; i < 128; ++i) row[i] = (i % 32 == 0 ? 2.0f : 0.0f) * ORVIK_TBQ_SIGNS_32_FORK[i % 32];
            break;
        default: break;
        }
        rows.push_back(row);
    }
    rows.push_back(std::vector<float>(128, 0.0f));
    rows.push_back(std::vector<float>(128, 1.0f));
    return rows;
}

std::vector<uint8_t> random_bytes(std::mt19937 &rng, size_t n) {
    std::vector<uint8_t> b(n);
    for (uint8_t &v : b) v = static_cast<uint8_t>(rng());
    return b;
}

// Runs f under `level` and restores the previous level.
template <class F>
auto under(int level, F f) {
    const int prev = turbo_simd_force(level);
    auto r = f();
    turbo_simd_force(prev);
    return r;
}

class SimdPath : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (!turbo_simd_supported(GetParam())) {
            GTEST_SKIP() << turbo_simd_name(GetParam()) << " is not supported by this processor";
        }
    }
};

#define EXPECT_SAME_BYTES(a, b, what) \
    EXPECT_EQ(std::memcmp((a).data(), (b).data(), (a).size() * sizeof((a)[0])), 0) << what

TEST_P(SimdPath, QuantisersMatchThePortablePath) {
    const int level = GetParam();
    const auto rows = test_rows();
    for (size_t r = 0; r < rows.size(); ++r) {
        const float *x = rows[r].data();
        auto run = [&](int l) {
            return under(l, [&] {
                // The TBQ rows twice: block by block, then the row functions.
                std::vector<uint8_t> out(56 + 72 + 2 * (4 * 14 + 4 * 18));
                uint8_t *p = out.data();
                orvik_quantize_turbo3_group(x, reinterpret_cast<block_turbo3 *>(p));
                orvik_quantize_turbo4_block(x, reinterpret_cast<block_turbo4 *>(p + 56));
                for (int k = 0; k < 4; ++k) {
                    orvik_quantize_tbq3_block(x + 32 * k, reinterpret_cast<block_tbq3 *>(p + 128 + 14 * k));
                    orvik_quantize_tbq4_block(x + 32 * k, reinterpret_cast<block_tbq4 *>(p + 184 + 18 * k));
                }
                orvik_quantize_tbq3_row(x, reinterpret_cast<block_tbq3 *>(p + 256));
                orvik_quantize_tbq4_row(x, reinterpret_cast<block_tbq4 *>(p + 312));
                return out;
            });
        };
        auto part = [](size_t i) {
            return i < 56 ? " (turbo3)" : i < 128 ? " (turbo4)" : i < 184 ? " (tbq3)" : i < 256 ? " (tbq4)"
                                                            : i < 312 ? " (tbq3 row)" : " (tbq4 row)";
        };
        const auto ref = run(TURBO_SIMD_SCALAR), got = run(level);
        for (size_t i = 0; i < ref.size(); ++i) {
            // Each row function must give the blocks of the portable path.
            const size_t want = i >= 256 ? i - 128 : i;
            ASSERT_EQ(got[i], ref[want]) << "row " << r << " byte " << i << part(i);
            ASSERT_EQ(ref[i], ref[want]) << "portable row " << r << " byte " << i << part(i);
        }
    }
}

TEST_P(SimdPath, RotationsMatchThePortablePath) {
    const int level = GetParam();
    for (const auto &row : test_rows()) {
        auto run = [&](int l) {
            return under(l, [&] {
                std::vector<float> out(256);
                std::memcpy(out.data(), row.data(), 128 * sizeof(float));
                orvik_turbo_rotate_forward(out.data());
                const float norm = turbo_normalize_rotate(row.data(), out.data() + 128);
                out.push_back(norm);
                return out;
            });
        };
        const auto ref = run(TURBO_SIMD_SCALAR), got = run(level);
        for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(bits(got[i]), bits(ref[i])) << "element " << i;
    }
}

TEST_P(SimdPath, DecodersAndDotsMatchThePortablePath) {
    const int level = GetParam();
    std::mt19937 rng(77);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    const auto rows = test_rows();
    for (int trial = 0; trial < 3000; ++trial) {
        // Random bytes, or blocks the quantisers wrote.
        std::vector<uint8_t> blk = random_bytes(rng, 56 + 72 + 14 + 18);
        if (trial % 2) {
            const float *x = rows[static_cast<size_t>(trial) % rows.size()].data();
            orvik_quantize_turbo3_group(x, reinterpret_cast<block_turbo3 *>(blk.data()));
            orvik_quantize_turbo4_block(x, reinterpret_cast<block_turbo4 *>(blk.data() + 56));
            orvik_quantize_tbq3_block(x, reinterpret_cast<block_tbq3 *>(blk.data() + 128));
            orvik_quantize_tbq4_block(x + 32, reinterpret_cast<block_tbq4 *>(blk.data() + 142));
        }
        if (trial % 5 == 0) {  // zero and negative-zero scales
            const uint8_t hi = (trial % 10) ? 0x80 : 0x00;
            for (size_t off : {size_t(0), size_t(56), size_t(128), size_t(142)}) {
                blk[off] = 0;
                blk[off + 1] = hi;
            }
        }
        std::vector<float> q(128);
        for (float &v : q) v = nd(rng);
        auto run = [&](int l) {
            return under(l, [&] {
                std::vector<float> out(128 + 128 + 32 + 32 + 2);
                float *p = out.data();
                orvik_dequantize_turbo3_group(reinterpret_cast<const block_turbo3 *>(blk.data()), p);
                orvik_dequantize_turbo4_block(reinterpret_cast<const block_turbo4 *>(blk.data() + 56), p + 128);
                orvik_tbq3_decode_block_uncond(reinterpret_cast<const block_tbq3 *>(blk.data() + 128), p + 256);
                orvik_tbq4_decode_block_uncond(reinterpret_cast<const block_tbq4 *>(blk.data() + 142), p + 288);
                p[320] = orvik_dot_q_turbo3(q.data(), reinterpret_cast<const block_turbo3 *>(blk.data()));
                p[321] = orvik_dot_q_turbo4(q.data(), reinterpret_cast<const block_turbo4 *>(blk.data() + 56));
                return out;
            });
        };
        const auto ref = run(TURBO_SIMD_SCALAR), got = run(level);
        for (size_t i = 0; i < ref.size(); ++i) {
            // Random bytes give NaN scales with different payloads; where two of
            // them meet in one addition, which payload survives depends on operand
            // order chosen by the compiler (it differs between -O0 and -O2 builds
            // of the portable path itself), so NaN only has to meet NaN.
            if (std::isnan(ref[i]) && std::isnan(got[i])) continue;
            ASSERT_EQ(bits(got[i]), bits(ref[i])) << "trial " << trial << " element " << i;
        }
    }
}

TEST(SimdDispatch, ForcingAndNames) {
    const int prev = turbo_simd_force(TURBO_SIMD_SCALAR);
    EXPECT_EQ(turbo_simd_level(), TURBO_SIMD_SCALAR);
    turbo_simd_force(TURBO_SIMD_AVX512);
    const int best = turbo_simd_level();
    EXPECT_TRUE(turbo_simd_supported(best));
    if (turbo_simd_supported(TURBO_SIMD_AVX512)) {
        EXPECT_EQ(best, TURBO_SIMD_AVX512);
    }
    turbo_simd_force(prev);
    std::printf("[codec] SIMD path in use: %s\n", turbo_simd_name(prev));
    EXPECT_STREQ(turbo_simd_name(TURBO_SIMD_SCALAR), "scalar");
}

// The children of these death tests re-execute the test binary, which a
// user-mode emulator cannot do from inside it; there they are forked instead,
// which is sound because ctest runs every test in a fresh process.
static const char * child_style() { return ORVIK_TEST_EMULATOR[0] ? "fast" : "threadsafe"; }

// ORVIK_CODEC_SIMD as the unit reads it on first use, in a child process per
// value (the level is detected once per process): the cap holds for the
// Turbo paths and the TCQ search alike, and a value the unit does not
// understand is reported once, with the level used instead.
TEST(SimdDispatch, EnvironmentCap) {
    GTEST_FLAG_SET(death_test_style, child_style());
    // The child runs this body from the start: nothing here may fix the level.
    const int best = turbo_simd_supported(TURBO_SIMD_AVX512) ? TURBO_SIMD_AVX512
                     : turbo_simd_supported(TURBO_SIMD_AVX2) ? TURBO_SIMD_AVX2
                                                             : TURBO_SIMD_SCALAR;
    struct Case {
        const char *value;
        int level;       // the level the unit must use
        bool reported;   // one line saying the value is not understood
    };
    const Case cases[] = {
        {"scalar", TURBO_SIMD_SCALAR, false},
        {"avx2", turbo_simd_supported(TURBO_SIMD_AVX2) ? TURBO_SIMD_AVX2 : TURBO_SIMD_SCALAR, false},
        {"avx512", best, false},
        {"", best, false},
        {"sse4", best, true},
        {"AVX2", best, true},
        {"scalar ", best, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("ORVIK_CODEC_SIMD='") + c.value + "'");
        const std::string line = std::string("[orvik_codec] ORVIK_CODEC_SIMD='") + c.value +
                                 "' is not understood (expected scalar, avx2 or avx512); using " +
                                 turbo_simd_name(c.level) + ", the best level this processor runs\n";
        EXPECT_EXIT(
            {
                setenv("ORVIK_CODEC_SIMD", c.value, 1);
                float row[128];
                for (int i = 0; i < 128; ++i) row[i] = std::sin(0.3f * static_cast<float>(i));
                block_turbo3 t3;
                block_turbo3_tcq tc;
                for (int i = 0; i < 2; ++i) {
                    orvik_quantize_turbo3_group(row, &t3);
                    orvik_quantize_turbo3_tcq_block(row, &tc);
                }
                const bool tcq_capped = tcq_search_best() == tcq_search_path_fn(c.level);
                std::exit(turbo_simd_level() == c.level && tcq_capped ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), ::testing::Matcher<const std::string &>(c.reported ? line : ""));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, SimdPath, ::testing::Values(int(TURBO_SIMD_AVX2), int(TURBO_SIMD_AVX512)),
                         [](const ::testing::TestParamInfo<int> &i) { return std::string(turbo_simd_name(i.param)); });

}  // namespace
