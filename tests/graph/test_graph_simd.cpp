// The CPU backend's SIMD levels give the same bits as each other, so a result
// does not depend on the machine's vector width any more than on the thread
// count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cpu_ops.h"
#include "graph_test_util.h"
#include "orvik_codec.h"
#include "simd_level_test.h"

using namespace graphtest;

namespace {

std::vector<uint8_t> random_blocks(size_t n_blocks, size_t block_bytes, uint32_t seed, bool qjl) {
    std::vector<uint8_t> b(n_blocks * block_bytes);
    uint32_t s = seed;
    for (size_t i = 0; i < n_blocks; i++) {
        uint8_t *p = &b[i * block_bytes];
        for (size_t j = 0; j < block_bytes; j++) {
            s = s * 1664525u + 1013904223u;
            p[j] = (uint8_t)(s >> 24);
        }
        uint16_t h =
            qjl ? orvik_fp32_to_bf16(0.5f + (float)(i % 97) / 64.0f) : (uint16_t)(0x2E00u | (i * 37u & 0x1FFu));
        size_t at = qjl ? 32 : 0;
        p[at] = (uint8_t)(h & 0xFF);
        p[at + 1] = (uint8_t)(h >> 8);
    }
    return b;
}

struct Case {
    const char *name;
    std::vector<Input> in;
    Builder build;
};

TEST(SimdPaths, SameBitsOnEveryPath) {
    const int64_t H = 32, KV = 8, T = 97, P = 2, S = 2;
    std::vector<float> sketch = pattern((size_t)(256 * H * P * S), 7);
    std::vector<uint8_t> kq = random_blocks((size_t)(T * KV * S), 34, 1, true);
    std::vector<uint8_t> vq = random_blocks((size_t)(T * KV * S * 4), 14, 2, false);
    // A long cache with three heads a group: many fused chunks to merge, the
    // one- and two-head tails of the scorer and of the value kernel, a last
    // chunk shorter than an 8-key block.
    const int64_t H2 = 6, KV2 = 2, T2 = 9005;
    std::vector<float> sketch2 = pattern((size_t)(256 * H2), 8);
    std::vector<uint8_t> kq2 = random_blocks((size_t)(T2 * KV2), 34, 3, true);
    std::vector<uint8_t> vq2 = random_blocks((size_t)(T2 * KV2 * 4), 14, 4, false);
    // Seven heads a group: the scorer's four-, two- and one-head passes, over
    // 32-key runs, an 8-key block and a short tail (300 = 9 * 32 + 8 + 4).
    const int64_t H3 = 14, KV3 = 2, T3 = 300;
    std::vector<float> sketch3 = pattern((size_t)(256 * H3), 9);
    std::vector<uint8_t> kq3 = random_blocks((size_t)(T3 * KV3), 34, 5, true);
    std::vector<uint8_t> vq3 = random_blocks((size_t)(T3 * KV3 * 4), 14, 6, false);
    std::vector<float> q = pattern((size_t)(64 * 5 * 4), 3);
    std::vector<uint16_t> kh(64 * 9 * 2), vh(64 * 9 * 2);
    std::vector<float> kf = pattern(kh.size(), 4), vf = pattern(vh.size(), 5);
    for (size_t i = 0; i < kh.size(); i++) kh[i] = orvik_fp32_to_fp16(kf[i]);
    for (size_t i = 0; i < vh.size(); i++) vh[i] = orvik_fp32_to_fp16(vf[i]);
    // Float and half rows of other head sizes than 128: a multiple of 32 the
    // vector kernels take whole (96, and 1024, the longest row), and 80, whose
    // rows the portable loops finish; 37 tokens, two steps of the value sums
    // and a tail.
    auto dense = [](const char *name, enum ggml_type type, int64_t D) -> Case {
        const int64_t n_q = 3, heads = 4, heads_kv = 2, tokens = 37;
        std::vector<float> keys = pattern((size_t)(D * tokens * heads_kv), 11),
                           vals = pattern((size_t)(D * tokens * heads_kv), 12);
        auto enc = [type](const std::vector<float> &f) {
            if (type == GGML_TYPE_F32) return as_bytes(f);
            std::vector<uint16_t> h(f.size());
            for (size_t i = 0; i < f.size(); i++) h[i] = orvik_fp32_to_fp16(f[i]);
            return as_bytes(h);
        };
        return {name,
                {{GGML_TYPE_F32, {D, n_q, heads, 1}, as_bytes(pattern((size_t)(D * n_q * heads), 13))},
                 {type, {D, tokens, heads_kv, 1}, enc(keys)},
                 {type, {D, tokens, heads_kv, 1}, enc(vals)}},
                [](ggml_context *c, std::vector<ggml_tensor *> &t) {
                    return ggml_flash_attn_ext(c, t[0], t[1], t[2], nullptr, 0.125f, 0.0f, 0.0f);
                }};
    };
    const Case cases[] = {
        dense("flash_attn_ext f16, head 96", GGML_TYPE_F16, 96),
        dense("flash_attn_ext f16, head 1024", GGML_TYPE_F16, 1024),
        dense("flash_attn_ext f32, head 80", GGML_TYPE_F32, 80),
        {"score_qjl",
         {{GGML_TYPE_F32, {256, H, P, S}, as_bytes(sketch)}, {GGML_TYPE_QJL1_256, {128, T, KV, S}, kq}},
         [](ggml_context *c, std::vector<ggml_tensor *> &t) { return ggml_attn_score_qjl(c, t[0], t[1], 8); }},
        {"fused_qjl_tbq",
         {{GGML_TYPE_F32, {256, H, P, S}, as_bytes(sketch)},
          {GGML_TYPE_QJL1_256, {128, T, KV, S}, kq},
          {GGML_TYPE_TBQ3, {128, T, KV, S}, vq}},
         [](ggml_context *c, std::vector<ggml_tensor *> &t) {
             return ggml_fused_attn_qjl_tbq(c, t[0], t[1], t[2], 8, 0.0883883461f);
         }},
        {"fused_qjl_tbq long",
         {{GGML_TYPE_F32, {256, H2, 1, 1}, as_bytes(sketch2)},
          {GGML_TYPE_QJL1_256, {128, T2, KV2, 1}, kq2},
          {GGML_TYPE_TBQ3, {128, T2, KV2, 1}, vq2}},
         [](ggml_context *c, std::vector<ggml_tensor *> &t) {
             return ggml_fused_attn_qjl_tbq(c, t[0], t[1], t[2], 2, 0.0883883461f);
         }},
        {"score_qjl long",
         {{GGML_TYPE_F32, {256, H2, 1, 1}, as_bytes(sketch2)}, {GGML_TYPE_QJL1_256, {128, T2, KV2, 1}, kq2}},
         [](ggml_context *c, std::vector<ggml_tensor *> &t) { return ggml_attn_score_qjl(c, t[0], t[1], 2); }},
        {"score_qjl seven heads a group",
         {{GGML_TYPE_F32, {256, H3, 1, 1}, as_bytes(sketch3)}, {GGML_TYPE_QJL1_256, {128, T3, KV3, 1}, kq3}},
         [](ggml_context *c, std::vector<ggml_tensor *> &t) { return ggml_attn_score_qjl(c, t[0], t[1], 2); }},
        {"fused_qjl_tbq seven heads a group",
         {{GGML_TYPE_F32, {256, H3, 1, 1}, as_bytes(sketch3)},
          {GGML_TYPE_QJL1_256, {128, T3, KV3, 1}, kq3},
          {GGML_TYPE_TBQ3, {128, T3, KV3, 1}, vq3}},
         [](ggml_context *c, std::vector<ggml_tensor *> &t) {
             return ggml_fused_attn_qjl_tbq(c, t[0], t[1], t[2], 2, 0.0883883461f);
         }},
        {"flash_attn_ext",
         {{GGML_TYPE_F32, {64, 5, 4, 1}, as_bytes(q)},
          {GGML_TYPE_F16, {64, 9, 2, 1}, as_bytes(kh)},
          {GGML_TYPE_F16, {64, 9, 2, 1}, as_bytes(vh)}},
         [](ggml_context *c, std::vector<ggml_tensor *> &t) {
             return ggml_flash_attn_ext(c, t[0], t[1], t[2], nullptr, 0.125f, 0.0f, 0.0f);
         }},
    };
    const std::vector<int> levels = cpu_levels();
    for (const Case &c : cases) {
        std::vector<float> first;
        for (int level : levels) {
            ASSERT_EQ(ggml_cpu_orvik_limit_simd(level), level);
            std::vector<float> got;
            ASSERT_TRUE(run_graph(c.in, c.build, 3, got)) << c.name;
            if (first.empty()) first = got;
            else
                EXPECT_TRUE(same_bits(first, got)) << c.name << ": level " << orvik_simd_name(level)
                                                   << " differs from level " << orvik_simd_name(levels.front());
        }
    }
    ggml_cpu_orvik_limit_simd(-1);
}

// Every level of the architecture, as the level comparisons above see it:
// a level they leave out here (the machine lacks it, or the environment caps
// it) is a skip with its reason, not a silent pass.
class CpuLevel : public ::testing::TestWithParam<int> {};

TEST_P(CpuLevel, RunsHere) {
    const int level = GetParam();
    const int got = ggml_cpu_orvik_limit_simd(level);
    ggml_cpu_orvik_limit_simd(-1);
    const std::string why = orvik_test::level_missing(level, got);
    if (!why.empty()) GTEST_SKIP() << why << " (the level comparisons leave it out)";
    EXPECT_EQ(got, level);
}

INSTANTIATE_TEST_SUITE_P(Levels, CpuLevel, ::testing::ValuesIn(orvik_test::arch_levels()),
                         orvik_test::level_param_name);

// The process holds one codec: the level the tensor layer forces is the one
// this program's codec calls report and dispatches on, and the backend's
// table is that level's.
TEST(SimdState, TheBackendAndTheCodecShareOneLevel) {
    for (int level : orvik_test::arch_levels()) {
        const int table = ggml_cpu_orvik_limit_simd(level);
        const int now = orvik_simd_level();
        EXPECT_EQ(table, now) << orvik_simd_name(level);
        EXPECT_STREQ(turbo_kernels()->name, orvik_simd_name(now)) << orvik_simd_name(level);
        if (level == ORVIK_SIMD_PORTABLE) {
            EXPECT_EQ(now, ORVIK_SIMD_PORTABLE);
        }
    }
    EXPECT_EQ(ggml_cpu_orvik_limit_simd(-1), orvik_simd_level());
}

// ORVIK_SIMD caps the backend's kernels as it caps the codec's (ctest runs
// this with ORVIK_SIMD=portable; the codec's tests cover the variable itself).
TEST(SimdEnv, TheCapHoldsForTheBackend) {
    const char *env = std::getenv("ORVIK_SIMD");
    if (!env) GTEST_SKIP() << "run with ORVIK_SIMD set";
    const int cap = orvik_simd_parse(env);
    ASSERT_GE(cap, 0) << env;
    EXPECT_EQ(ggml_cpu_orvik_limit_simd(-1), cap);
    // Forcing a wider level stays within the cap.
    EXPECT_EQ(ggml_cpu_orvik_limit_simd(ORVIK_SIMD_AVX512), cap);
    ggml_cpu_orvik_limit_simd(-1);
}

}  // namespace
