// GoogleTest cases run once per SIMD level of this build's architecture, each
// only where the level can run (simd_levels.h) and reported as skipped, with
// the reason, everywhere else.
//
//   class MyTest : public orvik_test::CodecLevelTest {};
//   TEST_P(MyTest, Something) { ... }   // the codec runs GetParam()'s kernels
//   ORVIK_INSTANTIATE_LEVELS(MyTest);
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "simd_levels.h"

namespace orvik_test {

inline std::string level_param_name(const ::testing::TestParamInfo<int> &info) { return orvik_simd_name(info.param); }

// A test run once per level with the codec forced to it.
class CodecLevelTest : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        const std::string why = codec_level_missing(GetParam());
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_EQ(orvik_simd_force(GetParam()), GetParam());
    }
    void TearDown() override { orvik_simd_force(-1); }
};

}  // namespace orvik_test

#define ORVIK_INSTANTIATE_LEVELS(fixture)                                                                              \
  INSTANTIATE_TEST_SUITE_P(Levels, fixture, ::testing::ValuesIn(orvik_test::arch_levels()),                            \
                           orvik_test::level_param_name)
