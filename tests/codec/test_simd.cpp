// The SIMD level shared by the codec and the CPU backend (orvik_simd.h): the
// levels and their names, forcing a level, and the environment's caps as a
// fresh process reads them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvik_simd.h"
#include "qjl_internal.h"
#include "simd_levels.h"
#include "turbo_internal.h"

namespace {

// The level a cap names comes to on this machine: it, or the first level
// below it that the machine runs. Reads only what the machine runs, so it
// fixes nothing about the level in use.
int on_this_machine(int level) {
    while (!orvik_simd_runs(level)) level = orvik_simd_below(level);
    return level;
}

int best_here() {
    const std::vector<int> levels = orvik_test::arch_levels();
    return on_this_machine(levels.back());
}

TEST(SimdLevels, NamesAndTheLevelsEachStandsOn) {
    for (int l = 0; l < ORVIK_SIMD_LEVELS; ++l) EXPECT_EQ(orvik_simd_parse(orvik_simd_name(l)), l);
    EXPECT_EQ(orvik_simd_parse("scalar"), ORVIK_SIMD_PORTABLE);
    for (const char *bad : {"", "AVX2", "avx2 ", "sse4", "unknown"}) EXPECT_EQ(orvik_simd_parse(bad), -1) << bad;
    EXPECT_STREQ(orvik_simd_name(ORVIK_SIMD_LEVELS), "unknown");
    EXPECT_EQ(orvik_simd_below(ORVIK_SIMD_PORTABLE), -1);
    EXPECT_EQ(orvik_simd_below(ORVIK_SIMD_AVX2), ORVIK_SIMD_PORTABLE);
    EXPECT_EQ(orvik_simd_below(ORVIK_SIMD_AVX512), ORVIK_SIMD_AVX2);
    EXPECT_EQ(orvik_simd_below(ORVIK_SIMD_NEON), ORVIK_SIMD_PORTABLE);
    // This architecture's levels: portable first, each on the one before it.
    const std::vector<int> levels = orvik_test::arch_levels();
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels[0], ORVIK_SIMD_PORTABLE);
    for (size_t i = 1; i < levels.size(); ++i) EXPECT_EQ(orvik_simd_below(levels[i]), levels[i - 1]);
    EXPECT_TRUE(orvik_simd_runs(ORVIK_SIMD_PORTABLE));
    std::printf("[codec] SIMD level in use: %s\n", orvik_simd_name(orvik_simd_level()));
}

// Forcing any level gives that level where the machine runs it, else the best
// it has below it (another architecture's level: portable); the kernel tables
// of both units follow. Lifting the forcing gives the machine's best back.
TEST(SimdLevels, ForcingALevel) {
    const int env = orvik_simd_force(-1);
    for (int l = 0; l < ORVIK_SIMD_LEVELS; ++l) {
        SCOPED_TRACE(orvik_simd_name(l));
        const int got = orvik_simd_force(l);
        const int want = on_this_machine(l);
        // Under an environment cap the forced level is the lower of the two.
        if (env == best_here()) {
            EXPECT_EQ(got, want);
        }
        EXPECT_EQ(orvik_simd_level(), got);
        EXPECT_STREQ(turbo_kernels()->name, turbo_kernels_at(got)->name);
        EXPECT_STREQ(qjl_kernels()->name, qjl_kernels_at(got)->name);
    }
    EXPECT_EQ(orvik_simd_force(-1), env);
    EXPECT_STREQ(turbo_kernels_at(ORVIK_SIMD_PORTABLE)->name, "portable");
    EXPECT_STREQ(qjl_kernels_at(ORVIK_SIMD_PORTABLE)->name, "portable");
}

// The environment as a process reads it on first use, one child process per
// case (the level is settled once per process). Every variable set caps; a
// value that is not understood is reported once and ignored.
TEST(SimdLevels, EnvironmentCaps) {
    // The children re-execute the test binary, which a user-mode emulator
    // cannot do from inside it; there they are forked instead, which is sound
    // because ctest runs every test in a fresh process and nothing here
    // settles the level before the children start.
    GTEST_FLAG_SET(death_test_style, ORVIK_TEST_EMULATOR[0] ? "fast" : "threadsafe");
    // A re-executed child runs this body from the start: nothing before
    // EXPECT_EXIT may settle the level.
    const int best = best_here();
    const int avx2 = on_this_machine(ORVIK_SIMD_AVX2), avx512 = on_this_machine(ORVIK_SIMD_AVX512);
    const int neon = on_this_machine(ORVIK_SIMD_NEON);
    struct Case {
        const char *simd, *codec, *cpu;  // ORVIK_SIMD, ORVIK_CODEC_SIMD, ORVIK_CPU_SIMD (NULL: unset)
        int level;
        const char *reported;  // the variable reported as not understood, or NULL
    };
    const Case cases[] = {
        {"portable", nullptr, nullptr, ORVIK_SIMD_PORTABLE, nullptr},
        {"avx2", nullptr, nullptr, avx2, nullptr},
        {"avx512", nullptr, nullptr, avx512, nullptr},
        {"neon", nullptr, nullptr, neon, nullptr},
        {"", nullptr, nullptr, best, nullptr},
        {nullptr, "scalar", nullptr, ORVIK_SIMD_PORTABLE, nullptr},
        {nullptr, nullptr, "avx2", avx2, nullptr},
        {nullptr, nullptr, "scalar", ORVIK_SIMD_PORTABLE, nullptr},
        {"avx512", nullptr, "portable", ORVIK_SIMD_PORTABLE, nullptr},
        {"avx2", "avx512", nullptr, avx2, nullptr},
        {"sse4", nullptr, nullptr, best, "ORVIK_SIMD"},
        {nullptr, "AVX2", nullptr, best, "ORVIK_CODEC_SIMD"},
        {"portable ", nullptr, "portable", ORVIK_SIMD_PORTABLE, "ORVIK_SIMD"},
    };
    for (const Case &c : cases) {
        std::string what, line;
        const char *const names[] = {"ORVIK_SIMD", "ORVIK_CODEC_SIMD", "ORVIK_CPU_SIMD"};
        const char *const values[] = {c.simd, c.codec, c.cpu};
        for (int i = 0; i < 3; ++i) {
            if (values[i]) what += std::string(names[i]) + "='" + values[i] + "' ";
            if (c.reported && values[i] && std::string(names[i]) == c.reported) {
                line = std::string("[orvik] ") + names[i] + "='" + values[i] +
                       "' is not understood (expected portable, avx2, avx512 or neon); using " +
                       orvik_simd_name(c.level) + "\n";
            }
        }
        SCOPED_TRACE(what);
        EXPECT_EXIT(
            {
                for (int i = 0; i < 3; ++i) {
                    if (values[i]) setenv(names[i], values[i], 1);
                    else unsetenv(names[i]);
                }
                float row[128];
                for (int i = 0; i < 128; ++i) row[i] = std::sin(0.3f * static_cast<float>(i));
                block_turbo3_tcq tc;
                block_qjl1_256 key;
                std::vector<float> proj(ORVIK_QJL_PROJECTION_FLOATS, 0.01f);
                for (int i = 0; i < 2; ++i) {
                    orvik_quantize_turbo3_tcq_block(row, &tc);
                    orvik_qjl_quantize_row(row, proj.data(), &key);
                }
                const int level = orvik_simd_level();
                // Both units run the kernels of that level (or of the level
                // below that has them), and forcing a wider one stays capped.
                const bool tables = std::string(turbo_kernels()->name) == turbo_kernels_at(level)->name &&
                                    std::string(qjl_kernels()->name) == qjl_kernels_at(level)->name;
                const bool capped =
                    orvik_simd_force(ORVIK_SIMD_AVX512) == (avx512 == ORVIK_SIMD_PORTABLE ? avx512 : level);
                std::exit(level == c.level && tables && capped ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), ::testing::Matcher<const std::string &>(line));
    }
}

}  // namespace
