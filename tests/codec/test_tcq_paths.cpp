// Every compiled Turbo3-TCQ search path against the plain scalar search, bit
// for bit (symbols, energy, packed blocks), on random rows and on rows and
// codebooks full of ties. A path this CPU cannot run is reported as skipped.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../../codec/src/turbo_internal.h"
#include "orvik_codec.h"
#include "test_tcq_plain.h"

namespace {

uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

struct Codebook {
    std::string name;
    std::vector<float> v;
};

std::vector<Codebook> codebooks() {
    std::vector<Codebook> out;
    out.push_back({"library", std::vector<float>(ORVIK_TURBO3_TCQ_CODEBOOK, ORVIK_TURBO3_TCQ_CODEBOOK + 512)});
    // Every run the same: all states alike, metrics tie across whole columns.
    std::vector<float> same(512);
    for (int c = 0; c < 512; ++c) same[c] = ORVIK_TURBO3_TCQ_CODEBOOK[c % 8];
    out.push_back({"identical runs", same});
    // Three levels only, so exact ties everywhere.
    std::vector<float> coarse(512);
    for (int c = 0; c < 512; ++c) coarse[c] = static_cast<float>((c * 7) % 3 - 1) * 0.125f;
    out.push_back({"three levels", coarse});
    out.push_back({"all zero", std::vector<float>(512, 0.0f)});
    // Non-finite entries: metrics can become NaN (inf - inf, NaN), where only
    // the order of the scan decides; the vector paths must notice and keep it.
    std::vector<float> with_inf = out[0].v;
    with_inf[8 * 5 + 3] = std::numeric_limits<float>::infinity();
    with_inf[8 * 40] = -std::numeric_limits<float>::infinity();
    out.push_back({"infinite entries", with_inf});
    std::vector<float> with_nan = out[0].v;
    with_nan[8 * 17] = std::numeric_limits<float>::quiet_NaN();
    out.push_back({"a NaN entry", with_nan});
    return out;
}

// Search inputs x (already in the normalised rotated domain).
std::vector<std::vector<float>> inputs() {
    std::vector<std::vector<float>> rows;
    std::mt19937 rng(99);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (int r = 0; r < 150; ++r) {
        std::vector<float> src(128), x(128);
        for (float &v : src) v = nd(rng);
        turbo_kernels_portable.normalize_rotate(src.data(), x.data());
        rows.push_back(x);
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    rows.emplace_back(128, 0.0f);
    rows.emplace_back(128, -0.0f);
    rows.emplace_back(128, nan);
    rows.emplace_back(128, inf);
    rows.emplace_back(128, ORVIK_TURBO3_TCQ_CODEBOOK[421]);  // a tied pair of entries
    rows.emplace_back(128, 0.0625f);
    std::vector<float> rep(128);
    for (int i = 0; i < 128; ++i) rep[i] = (i / 16) % 2 ? 0.125f : -0.125f;
    rows.push_back(rep);
    std::vector<float> onentries(128);
    for (int i = 0; i < 128; ++i) onentries[i] = ORVIK_TURBO3_TCQ_CODEBOOK[(i * 37) % 512];
    rows.push_back(onentries);
    std::vector<float> mixed = rows[0];
    mixed[77] = nan;  // a lone NaN
    rows.push_back(mixed);
    std::vector<float> big(128);
    for (int i = 0; i < 128; ++i) big[i] = (i % 3 == 0) ? 1e30f : -1e-30f;
    rows.push_back(big);
    return rows;
}

class TcqSearchPath : public ::testing::TestWithParam<int> {};

TEST_P(TcqSearchPath, MatchesPlainSearchBitForBit) {
    const int path = GetParam();
    if (!orvik_simd_runs(path)) GTEST_SKIP() << orvik_simd_name(path) << " not available on this CPU";
    const tcq_search_fn fn = turbo_kernels_at(path)->tcq_search;
    const std::vector<std::vector<float>> rows = inputs();
    for (const Codebook &cb : codebooks()) {
        for (size_t r = 0; r < rows.size(); ++r) {
            uint8_t want[130], got[130];
            std::memset(got, 0xEE, sizeof got);
            const float e_want = tcq_plain::search(rows[r].data(), cb.v.data(), want);
            const float e_got = fn(rows[r].data(), cb.v.data(), got);
            ASSERT_EQ(0, std::memcmp(want, got, sizeof want))
                << orvik_simd_name(path) << ", codebook " << cb.name << ", row " << r;
            ASSERT_EQ(bits(e_want), bits(e_got)) << cb.name << ", row " << r;
            uint8_t blk_want[52], blk_got[52];
            tcq_plain::pack(want, 1.5f, e_want, blk_want);
            tcq_plain::pack(got, 1.5f, e_got, blk_got);
            ASSERT_EQ(0, std::memcmp(blk_want, blk_got, 52));
        }
    }
    // The same path twice on the same thread with different codebooks in
    // between: the cached transposed table must follow the codebook.
    const std::vector<Codebook> cbs = codebooks();
    uint8_t a[130], b[130];
    fn(rows[0].data(), cbs[0].v.data(), a);
    fn(rows[0].data(), cbs[1].v.data(), b);
    fn(rows[0].data(), cbs[0].v.data(), b);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
    // From a codebook with a NaN back to a finite one: the finite search must
    // be chosen again, from a NaN-free one to the NaN one the careful search.
    uint8_t want[130];
    const std::vector<float> &nan_cb = cbs.back().v;
    fn(rows[0].data(), nan_cb.data(), b);
    fn(rows[0].data(), cbs[0].v.data(), b);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
    tcq_plain::search(rows[0].data(), nan_cb.data(), want);
    fn(rows[0].data(), nan_cb.data(), b);
    EXPECT_EQ(0, std::memcmp(want, b, sizeof want));
}

INSTANTIATE_TEST_SUITE_P(Paths, TcqSearchPath,
                         ::testing::Values(static_cast<int>(ORVIK_SIMD_PORTABLE), static_cast<int>(ORVIK_SIMD_AVX2),
                                           static_cast<int>(ORVIK_SIMD_AVX512)),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return std::string(orvik_simd_name(p.param));
                         });

// The exported quantiser (whatever path it picks) gives the plain blocks.
TEST(TcqSearchPath, QuantiserMatchesPlainQuantiser) {
    std::mt19937 rng(5);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (int r = 0; r < 100; ++r) {
        std::vector<float> src(128);
        for (float &v : src) v = nd(rng) * (r % 2 ? 1e-4f : 10.0f);
        if (r == 98) std::fill(src.begin(), src.end(), 0.0f);
        if (r == 99) src[0] = std::numeric_limits<float>::quiet_NaN();
        uint8_t want[52];
        tcq_plain::quantize(src.data(), want);
        block_turbo3_tcq got;
        orvik_quantize_turbo3_tcq_block(src.data(), &got);
        ASSERT_EQ(0, std::memcmp(want, &got, 52)) << "row " << r;
    }
}

}  // namespace
