// QJL key sketches: bfloat16 conversion, projection generator, key and query
// sketches, grouped-query scoring and expansion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bits.h"
#include "orvik_codec.h"

namespace {

using orvik_test::bits;
using orvik_test::from_bits;

// The caller's generator is advanced, so consecutive calls give different rows, and the order of
// calls in a test decides which row each one gets.
std::vector<float> random_row(std::mt19937 &rng, int n = ORVIK_HEAD_DIM) {
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n);
    for (auto &x : v) x = dist(rng);
    return v;
}

// The matrix is built on the first call and then shared by the tests running in the same process,
// so callers get it as const and must not alter it.
const std::vector<float> &projection_seed7() {
    static const std::vector<float> p = [] {
        std::vector<float> m(ORVIK_QJL_PROJECTION_FLOATS);
        orvik_qjl_make_projection(m.data(), 7);
        return m;
    }();
    return p;
}

TEST(Bf16, RoundsToNearestEvenOnTheBitPattern) {
    struct Case {
        uint32_t in;
        uint16_t out;
        const char *what;
    } cases[] = {
        {0x3F800000u, 0x3F80, "1.0 exact"},
        {0x3F808000u, 0x3F80, "tie above a pattern ending in 0 rounds down"},
        {0x3F818000u, 0x3F82, "tie above a pattern ending in 1 rounds up"},
        {0xBF818000u, 0xBF82, "negative tie, same rule on the magnitude"},
        {0x3F807FFFu, 0x3F80, "below the midpoint"},
        {0x3F808001u, 0x3F81, "above the midpoint"},
        {0x7F7F7FFFu, 0x7F7F, "largest value that stays finite"},
        {0x7F7F8000u, 0x7F80, "midpoint past the largest bfloat16 rounds to inf"},
        {0x7F800000u, 0x7F80, "+inf"},
        {0xFF800000u, 0xFF80, "-inf"},
        {0x00000001u, 0x0000, "smallest subnormal"},
        {0x80000000u, 0x8000, "-0"},
        {0x7FC00000u, 0x7FC0, "quiet NaN"},
        {0xFFC00000u, 0xFFC0, "negative quiet NaN"},
        // Plain rounding would carry these payloads into inf or wrap them to zero.
        {0x7F800001u, 0x7FC0, "signalling NaN stays NaN, not +inf"},
        {0x7FFFFFFFu, 0x7FFF, "all-ones NaN stays NaN, not -0"},
        {0xFFFFFFFFu, 0xFFFF, "negative all-ones NaN stays NaN, not +0"},
        {0x7FBF8000u, 0x7FFF, "NaN next to the top of the payload"},
    };
    // A NaN is not rounded: its upper half is kept and the quiet bit 0x0040 is set. 0x7F800001
    // gives 0x7F80 | 0x40 = 0x7FC0, and 0x7FBF8000 gives 0x7FBF | 0x40 = 0x7FFF, where rounding up
    // would have given 0x7FC0.
    for (const auto &c : cases) {
        EXPECT_EQ(orvik_fp32_to_bf16(from_bits(c.in)), c.out) << c.what;
    }
    // Widening is exact: the 16 bits become the upper half of the float and the lower half is
    // zero.
    for (uint32_t h : {0x0000u, 0x3F80u, 0xC2F7u, 0x7F80u, 0x0001u}) {
        EXPECT_EQ(bits(orvik_bf16_to_fp32(static_cast<uint16_t>(h))), h << 16);
    }
}

TEST(Qjl, ScoreFactorIsSqrtHalfPiOver256) {
    EXPECT_EQ(bits(ORVIK_QJL_SCORE_FACTOR), 0x3BA06C99u);
    // The expected value is computed in double and rounded to float once, so the constant must be
    // the float nearest to sqrt(pi/2)/256, about 0.0048958.
    EXPECT_EQ(ORVIK_QJL_SCORE_FACTOR, static_cast<float>(std::sqrt(M_PI / 2.0) / 256.0));
}

// A few-line model of the generator: SplitMix64 draws mapped to [-1, 1).
struct ModelDraws {
    uint64_t state;
    float next() {
        // The state is unsigned, so the addition wraps modulo 2^64, which the generator relies on.
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // Only 24 bits of z are used, which a float holds exactly, so no step here rounds. The
        // smallest draw is -1 and the largest is 1 - 2^-23; a draw of 0x800000 gives 2 * 0.5 - 1 =
        // 0.
        return 2.0f * (static_cast<float>((z >> 11) & 0xFFFFFFu) / 16777216.0f) - 1.0f;
    }
};

bool model_rejects(float a, float b) {
    // b * b is rounded first and a * a enters the sum exactly. The squared radius has to be formed
    // this way wherever it is used, because another order could change its last bit and with it
    // the entries compared bit for bit below.
    const float s = std::fma(a, a, b * b);
    // Points on or outside the unit circle are refused, and so is the origin, where the logarithm
    // and the division by s would break down.
    return s >= 1.0f || s == 0.0f;
}

TEST(QjlProjection, SeedZeroIsSeed66AndOtherSeedsDiffer) {
    std::vector<float> p0(ORVIK_QJL_PROJECTION_FLOATS), p66(ORVIK_QJL_PROJECTION_FLOATS),
        p1(ORVIK_QJL_PROJECTION_FLOATS);
    orvik_qjl_make_projection(p0.data(), 0);
    orvik_qjl_make_projection(p66.data(), 66);
    orvik_qjl_make_projection(p1.data(), 1);
    EXPECT_EQ(std::memcmp(p0.data(), p66.data(), p0.size() * sizeof(float)), 0);
    // The comparison with seed 1 shows that the seed matters at all; without it, a generator that
    // ignored its seed would pass.
    EXPECT_NE(std::memcmp(p0.data(), p1.data(), p0.size() * sizeof(float)), 0);
}

TEST(QjlProjection, RejectedPairConsumesTwoDrawsAndYieldsNothing) {
    // Find a seed whose first pair the polar method rejects; the matrix must
    // then start with the pair made from draws 3 and 4.
    uint64_t seed = 1;
    // A pair falls outside the circle with probability 1 - pi/4, about 21 percent, so a rejected
    // first pair turns up after a few seeds, well within the bound asserted after the loop.
    for (;; seed++) {
        ModelDraws m{seed};
        const float a = m.next(), b = m.next();
        if (model_rejects(a, b)) break;
    }
    ASSERT_LT(seed, 100u);

    // The model restarts from the seed found, and the two draws known to be rejected are thrown
    // away before any pair is formed.
    ModelDraws m{seed};
    m.next();
    m.next();
    std::vector<float> expect;
    while (expect.size() < 8) {
        const float a = m.next(), b = m.next();
        // Later pairs can be rejected as well, so the loop runs until four accepted pairs have
        // given eight entries.
        if (model_rejects(a, b)) continue;
        const float s = std::fma(a, a, b * b);
        // This is the polar method's factor sqrt(-2 ln(s) / s). The results are compared as bits,
        // so the order of multiplication, division and root matters, as does storing a's value
        // before b's.
        const float f = std::sqrt((std::log(s) * -2.0f) / s);
        expect.push_back(a * f);
        expect.push_back(b * f);
    }
    std::vector<float> p(ORVIK_QJL_PROJECTION_FLOATS);
    orvik_qjl_make_projection(p.data(), seed);
    for (size_t i = 0; i < expect.size(); i++) {
        EXPECT_EQ(bits(p[i]), bits(expect[i])) << "seed " << seed << " entry " << i;
    }
}

TEST(QjlProjection, EntriesAreStandardNormal) {
    const auto &p = projection_seed7();
    double sum = 0.0, sq = 0.0;
    for (float x : p) {
        // A single NaN or infinity would spoil both sums, so the test stops at the first one. The
        // sums are kept in double so that adding 32768 terms loses no accuracy that matters.
        ASSERT_TRUE(std::isfinite(x));
        sum += x;
        sq += static_cast<double>(x) * x;
    }
    const double n = static_cast<double>(p.size());
    const double mean = sum / n, var = sq / n - mean * mean;
    // 32768 samples: the standard error of the mean is 0.0055 and of the
    // variance about 0.008; these bounds are five of them.
    EXPECT_NEAR(mean, 0.0, 0.03);
    EXPECT_NEAR(var, 1.0, 0.04);
}

// A projection that is zero except for a few hand-set columns.
struct SparseProjection {
    std::vector<float> p = std::vector<float>(ORVIK_QJL_PROJECTION_FLOATS, 0.0f);
    // The matrix is stored by rows, one per key coordinate d, with one column per sketch bit j:
    // set(3, 3, v) writes entry 3 * 256 + 3 = 771.
    void set(int d, int j, float v) { p[static_cast<size_t>(d) * ORVIK_QJL_PROJ_DIM + j] = v; }
};

// Bits are packed from the lowest upward: column 10 is bit 2 of byte 1.
bool sign_bit(const block_qjl1_256 &b, int j) { return (b.signs[j / 8] >> (j % 8)) & 1; }

TEST(QjlSketch, SignBitsFollowTheFusedProjection) {
    // The square of a is 1 + 2^-11 + 2^-24, and its last term is half a float step, so rounding
    // drops it. Column 3 first stores -(1 + 2^-11); a fused second step adds the exact square and
    // leaves 2^-24, while separately rounded products would cancel to 0 and clear the bit.
    const float a = 1.0f + 0x1p-12f;
    SparseProjection sp;
    sp.set(0, 0, 1.0f);   // column 0: +3
    sp.set(1, 1, -1.0f);  // column 1: -4
    sp.set(0, 2, 1.0f);   // column 2: 3 - 3 = exactly 0
    sp.set(2, 2, -1.0f);
    sp.set(3, 3, a);  // column 3: -a*a + a*a; +2^-24 only with fused steps
    sp.set(4, 3, a);
    std::vector<float> key(ORVIK_HEAD_DIM, 0.0f);
    key[0] = 3.0f;
    key[1] = 4.0f;
    key[2] = 3.0f;
    // The negative term has to come at the lower coordinate. Accumulated in the opposite order,
    // the same two products would leave -2^-24, so this column also pins the order of the
    // summation.
    key[3] = -a;
    key[4] = a;

    block_qjl1_256 b;
    // The block starts with a non-zero pattern so that a sign bit the quantiser fails to write
    // shows up as a wrongly set one.
    std::memset(&b, 0xA5, sizeof b);
    orvik_qjl_quantize_row(key.data(), sp.p.data(), &b);
    EXPECT_TRUE(sign_bit(b, 0));
    EXPECT_FALSE(sign_bit(b, 1));
    EXPECT_FALSE(sign_bit(b, 2)) << "an exactly zero projection gives bit 0";
    EXPECT_TRUE(sign_bit(b, 3)) << "each step is one fused multiply-add";
    for (int j = 4; j < ORVIK_QJL_PROJ_DIM; j++) EXPECT_FALSE(sign_bit(b, j)) << j;

    std::vector<float> sk(ORVIK_QJL_PROJ_DIM);
    orvik_qjl_sketch_query(key.data(), sp.p.data(), sk.data());
    EXPECT_EQ(sk[0], 3.0f);
    EXPECT_EQ(sk[1], -4.0f);
    // The bit comparison asks for +0; a value comparison would accept -0.
    EXPECT_EQ(bits(sk[2]), 0u);
    EXPECT_EQ(sk[3], 0x1p-24f);

    // The zero column subtracts its sketch value: sum = 1 - 1 - 1 + 1 - 252.
    std::vector<float> ones(ORVIK_QJL_PROJ_DIM, 1.0f);
    float score;
    orvik_qjl_mul_mv(&b, ones.data(), 1, &score);
    const float norm = orvik_bf16_to_fp32(b.norm);
    // The norm is read back from the block, so its bfloat16 rounding is part of the expected
    // value. The product is formed in the same order as in the scorer, norm times factor first,
    // because the comparison is exact.
    EXPECT_EQ(score, (norm * ORVIK_QJL_SCORE_FACTOR) * -252.0f);
}

TEST(QjlSketch, NormAndDegenerateKeys) {
    const auto &p = projection_seed7();
    struct Case {
        float fill;
        float k0, k1;
        uint16_t norm;
        bool all_bits_clear;
    } cases[] = {
        {0.0f, 3.0f, 4.0f, 0x40A0, false},  // norm 5
        {0.0f, 0.0f, 0.0f, 0x0000, true},   // all zeros
        {0.0f, NAN, 1.0f, 0xFFFF, true},    // NaN: every projection NaN, NaN norm
        {1.0f, 1.0f, 1.0f, orvik_fp32_to_bf16(std::sqrt(128.0f)), false},
    };
    for (const auto &c : cases) {
        // The fill value goes to every coordinate first and k0 and k1 then replace the first two,
        // so the 3, 4 case is a key of length 5 with zeros elsewhere.
        std::vector<float> key(ORVIK_HEAD_DIM, c.fill);
        key[0] = c.k0;
        key[1] = c.k1;
        block_qjl1_256 b;
        std::memset(&b, 0xA5, sizeof b);
        orvik_qjl_quantize_row(key.data(), p.data(), &b);
        // 0xFFFF in the table only marks the NaN case. The test asks for some NaN there and does
        // not fix its pattern.
        if (c.norm != 0xFFFF) {
            EXPECT_EQ(b.norm, c.norm) << c.k0;
        } else {
            EXPECT_TRUE(std::isnan(orvik_bf16_to_fp32(b.norm))) << "a NaN key keeps a NaN norm";
        }
        int set = 0;
        for (int j = 0; j < ORVIK_QJL_PROJ_DIM; j++) set += sign_bit(b, j);
        if (c.all_bits_clear) {
            EXPECT_EQ(set, 0) << c.k0;
        } else {
            // With a random projection each bit is set about half the time: 128 of 256 on average
            // with a standard deviation of 8, so these limits lie eight deviations out.
            EXPECT_GT(set, 64) << c.k0;
            EXPECT_LT(set, 192) << c.k0;
        }
    }
}

TEST(QjlSketch, QuerySketchAgreesWithKeySignBits) {
    const auto &p = projection_seed7();
    std::mt19937 rng(11);
    for (int r = 0; r < 4; r++) {
        const auto v = random_row(rng);
        block_qjl1_256 b;
        orvik_qjl_quantize_row(v.data(), p.data(), &b);
        std::vector<float> sk(ORVIK_QJL_PROJ_DIM);
        orvik_qjl_sketch_query(v.data(), p.data(), sk.data());
        for (int j = 0; j < ORVIK_QJL_PROJ_DIM; j++) {
            // Both sketches must round alike, or a column near zero could get different signs. The
            // comparison is strict, so a projection of exactly zero belongs with a clear bit.
            ASSERT_EQ(sign_bit(b, j), sk[j] > 0.0f) << "row " << r << " column " << j;
        }
    }
}

TEST(QjlScore, GroupedHeadsReadTheirKeyHeadAndWriteHeadMajor) {
    constexpr int kHeads = 4, kKv = 2, kTokens = 8;
    const auto &p = projection_seed7();
    std::mt19937 rng(5);
    std::vector<block_qjl1_256> keys(kKv * kTokens);
    for (int i = 0; i < kKv * kTokens; i++) {
        auto k = random_row(rng);
        for (auto &x : k) x *= 1.0f + 0.25f * static_cast<float>(i);  // distinct norms per block
        orvik_qjl_quantize_row(k.data(), p.data(), &keys[i]);
    }
    std::vector<float> sketches(kHeads * ORVIK_QJL_PROJ_DIM);
    for (int h = 0; h < kHeads; h++) {
        const auto q = random_row(rng);
        orvik_qjl_sketch_query(q.data(), p.data(), &sketches[h * ORVIK_QJL_PROJ_DIM]);
    }
    std::vector<float> scores(kHeads * kTokens + 1, -7.0f);
    orvik_qjl_score_qk(sketches.data(), keys.data(), kHeads, kKv, kTokens, scores.data());
    for (int h = 0; h < kHeads; h++) {
        // mul_mv on the head's own run of blocks: bit for bit the same scores.
        float row[kTokens];
        // Four query heads share two key heads, so heads 0 and 1 read blocks 0 to 7 and heads 2
        // and 3 read blocks 8 to 15. Head 3, token 5 uses block 13 and its score lands at 3 * 8 +
        // 5 = 29.
        orvik_qjl_mul_mv(&keys[(h / 2) * kTokens], &sketches[h * ORVIK_QJL_PROJ_DIM], kTokens, row);
        for (int t = 0; t < kTokens; t++) {
            EXPECT_EQ(bits(scores[h * kTokens + t]), bits(row[t])) << "head " << h << " token " << t;
        }
    }
    EXPECT_EQ(scores[kHeads * kTokens], -7.0f) << "nothing written past the scores";
}

TEST(QjlScore, EstimatesTheInnerProduct) {
    // sqrt(pi/2)/M * |k| * sum sign(<k,P_j>) <q,P_j> is unbiased for <q,k>;
    // for q = k its relative spread is sqrt(pi/2 - 1)/16 = 0.047, so 0.2 is
    // four of them.
    const auto &p = projection_seed7();
    std::mt19937 rng(3);
    for (int r = 0; r < 4; r++) {
        const auto k = random_row(rng);
        double kk = 0.0;
        for (float x : k) kk += static_cast<double>(x) * x;
        block_qjl1_256 b;
        orvik_qjl_quantize_row(k.data(), p.data(), &b);
        std::vector<float> sk(ORVIK_QJL_PROJ_DIM);
        orvik_qjl_sketch_query(k.data(), p.data(), sk.data());
        float s;
        orvik_qjl_mul_mv(&b, sk.data(), 1, &s);
        // The query is the key itself, so the true inner product is its squared length and the
        // ratio should be near 1.
        EXPECT_NEAR(s / kk, 1.0, 0.2) << r;
    }
}

// The head count must be a positive multiple of the key head count. Three heads over two key heads
// leave a remainder, and two heads over four key heads would give groups of size zero. Such counts
// must leave the whole score buffer at its preset value.
TEST(QjlScore, InvalidCountsWriteNothing) {
    struct Case {
        int32_t heads, kv, tokens;
    } cases[] = {
        {0, 1, 4}, {-1, 1, 4}, {2, 1, 0}, {2, 0, 4}, {2, -2, 4}, {3, 2, 4}, {2, 4, 4},
    };
    const auto &p = projection_seed7();
    std::vector<block_qjl1_256> keys(16);
    std::vector<float> key(ORVIK_HEAD_DIM, 1.0f);
    for (auto &b : keys) orvik_qjl_quantize_row(key.data(), p.data(), &b);
    std::vector<float> sketches(4 * ORVIK_QJL_PROJ_DIM, 1.0f);
    for (const auto &c : cases) {
        std::vector<float> scores(64, -7.0f);
        orvik_qjl_score_qk(sketches.data(), keys.data(), c.heads, c.kv, c.tokens, scores.data());
        for (float s : scores) ASSERT_EQ(s, -7.0f) << c.heads << "/" << c.kv << "x" << c.tokens;
    }
    for (int32_t n : {0, -3}) {
        float out = -7.0f;
        orvik_qjl_mul_mv(keys.data(), sketches.data(), n, &out);
        EXPECT_EQ(out, -7.0f);
    }
}

TEST(QjlDequantize, ExpandedRowReproducesTheScore) {
    // <q, k_hat> = a * sum_j sign_j (P^T q)_j, which is the score itself; only
    // the summation order differs (float sums of 256 terms each).
    const auto &p = projection_seed7();
    std::mt19937 rng(9);
    for (int r = 0; r < 3; r++) {
        const auto k = random_row(rng), q = random_row(rng);
        block_qjl1_256 b;
        orvik_qjl_quantize_row(k.data(), p.data(), &b);
        std::vector<float> khat(ORVIK_HEAD_DIM), sk(ORVIK_QJL_PROJ_DIM);
        orvik_qjl_dequantize_row(&b, p.data(), khat.data());
        orvik_qjl_sketch_query(q.data(), p.data(), sk.data());
        float s;
        orvik_qjl_mul_mv(&b, sk.data(), 1, &s);
        double dot = 0.0;
        for (int d = 0; d < ORVIK_HEAD_DIM; d++) dot += static_cast<double>(khat[d]) * q[d];
        // The two rows are independent, so the score can lie near zero, where a purely relative
        // bound would be too strict. The added 1 gives a floor: 0.001 at a score of 0 and 0.031 at
        // a score of 30.
        EXPECT_NEAR(dot, s, 1e-3 * (1.0 + std::fabs(s))) << r;
    }
    block_qjl1_256 zero;
    // Clear sign bits stand for -1 and not for zero, so it is the zero norm that makes this row
    // vanish. The output starts at 1 to show any entry left unwritten.
    std::memset(&zero, 0, sizeof zero);
    std::vector<float> out(ORVIK_HEAD_DIM, 1.0f);
    orvik_qjl_dequantize_row(&zero, p.data(), out.data());
    for (float x : out) EXPECT_EQ(x, 0.0f);
}

}  // namespace
