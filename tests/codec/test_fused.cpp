// Fused decode attention over QJL keys with TBQ3 or PolarQuant values:
// validation, the grouped-query mapping, the two-pass softmax and its
// non-finite rules, and value rows that are never read at weight zero.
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
constexpr int M = ORVIK_QJL_PROJ_DIM;

// The static local is filled once, on first use, and shared by all tests. Keys and query sketches
// must go through the same projection matrix, otherwise their scores would mean nothing, so both
// draw it from here.
const std::vector<float> &projection() {
    static const std::vector<float> p = [] {
        std::vector<float> m(ORVIK_QJL_PROJECTION_FLOATS);
        orvik_qjl_make_projection(m.data(), 3);
        return m;
    }();
    return p;
}

// A cache of n_kv heads x n_tokens rows with both value formats, plus query sketches.
struct Cache {
    int n_heads, n_kv, n_tokens;
    // Key row for key head k and token t sits at k * n_tokens + t; values follow the same row
    // order.
    std::vector<block_qjl1_256> keys;
    std::vector<block_tbq3> tbq3;  // 4 blocks per row
    std::vector<block_q4_polar> polar;
    std::vector<float> sketches;

    // polar_qjl sets how the polar rows are encoded, so pass the same flag as use_qjl when running
    // or decoding them. The initialisers read the parameters, not the members, and so do not
    // depend on member order.
    Cache(int heads, int kv, int tokens, uint32_t seed, int polar_qjl = 0)
        : n_heads(heads), n_kv(kv), n_tokens(tokens), keys(kv * tokens), tbq3(4 * kv * tokens), polar(kv * tokens),
          sketches(static_cast<size_t>(heads) * M) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> dist(0.0f, 1.0f);
        std::vector<float> row(D);
        for (int r = 0; r < kv * tokens; r++) {
            for (auto &x : row) x = dist(rng);
            // The key and the value of a row come from separate draws, while both value formats
            // encode the same value draw.
            orvik_qjl_quantize_row(row.data(), projection().data(), &keys[r]);
            for (auto &x : row) x = dist(rng);
            // Four blocks of 32 floats make up a row, so row r owns blocks 4r to 4r + 3; row 2,
            // for example, is blocks 8 to 11.
            for (int b = 0; b < 4; b++) orvik_quantize_tbq3_block(&row[32 * b], &tbq3[4 * r + b]);
            orvik_polar_quantize_row(row.data(), &polar[r], D, polar_qjl);
        }
        for (int h = 0; h < heads; h++) {
            for (auto &x : row) x = dist(rng);
            orvik_qjl_sketch_query(row.data(), projection().data(), &sketches[h * M]);
        }
    }

    void run_tbq3(float *out, float scale) const {
        orvik_fused_attn_qjl_tbq3(sketches.data(), keys.data(), tbq3.data(), n_heads, n_kv, n_tokens, out, scale);
    }
    void run_polar(float *out, float scale, int use_qjl) const {
        orvik_fused_attn_qjl_polar(sketches.data(), keys.data(), polar.data(), n_heads, n_kv, n_tokens, use_qjl, out,
                                   scale);
    }
    // Decoded value row r in either format.
    std::vector<float> value(int r, int kind, int use_qjl = 0) const {
        // Expected outputs are built from decoded rows, so quantization loss is on both sides of a
        // comparison and only the attention arithmetic is tested. TBQ3 ignores use_qjl.
        std::vector<float> v(D);
        if (kind == 0) {
            for (int b = 0; b < 4; b++) orvik_tbq3_decode_block_uncond(&tbq3[4 * r + b], &v[32 * b]);
        } else {
            orvik_polar_dequantize_row(&polar[r], v.data(), D, use_qjl);
        }
        return v;
    }
    void run(int kind, float *out, float scale, int use_qjl = 0) const {
        if (kind == 0) {
            run_tbq3(out, scale);
        } else {
            run_polar(out, scale, use_qjl);
        }
    }
};

const char *kind_name(int kind) { return kind == 0 ? "tbq3" : "polar"; }

TEST(FusedAttn, InvalidCountsWriteNothing) {
    struct Case {
        int32_t heads, kv, tokens;
    } cases[] = {
        {3, 2, 4},              // not a multiple
        {2, 0, 4},              // no key heads
        {2, -1, 4}, {2, 3, 4},  // more key heads than query heads
        {4, 2, 0},              // no tokens
        {4, 2, -5}, {0, 2, 4},  // no query heads
        {-2, 2, 4},
    };
    // Four heads, four key heads and four tokens cover the largest counts in the table. A kernel
    // that accepted a case with positive counts would then show up as an overwritten sentinel
    // rather than as a read past the cache.
    const Cache c(4, 4, 4, 1);
    for (int kind : {0, 1}) {
        for (const auto &k : cases) {
            std::vector<float> out(4 * D, -7.0f);
            if (kind == 0) {
                orvik_fused_attn_qjl_tbq3(c.sketches.data(), c.keys.data(), c.tbq3.data(), k.heads, k.kv, k.tokens,
                                          out.data(), 1.0f);
            } else {
                orvik_fused_attn_qjl_polar(c.sketches.data(), c.keys.data(), c.polar.data(), k.heads, k.kv, k.tokens, 1,
                                           out.data(), 1.0f);
            }
            for (float v : out) {
                ASSERT_EQ(v, -7.0f) << kind_name(kind) << " " << k.heads << "/" << k.kv << "x" << k.tokens;
            }
        }
    }
}

TEST(FusedAttn, OneTokenGivesTheDecodedRow) {
    for (int kind : {0, 1}) {
        for (int use_qjl : {0, 1}) {
            Cache c(1, 1, 1, 2, use_qjl);
            if (kind == 1) c.polar[0].norm = 0x8000;  // -0 norm: half the entries decode to -0
            const auto v = c.value(0, kind, use_qjl);
            std::vector<float> out(D, -7.0f);
            // With one token the maximum is that token's own score, so its weight is exp(0) / 1 =
            // 1 whatever the scale.
            c.run(kind, out.data(), 0.088388346f, use_qjl);
            for (int d = 0; d < D; d++) {
                // Weight exactly 1; fma(v, 1, +0) turns -0 into +0.
                const uint32_t expect = v[d] == 0.0f ? 0u : bits(v[d]);
                // Bits are compared because float equality treats -0 and +0 as equal and would
                // miss the sign rule.
                ASSERT_EQ(bits(out[d]), expect) << kind_name(kind) << " use_qjl " << use_qjl << " d " << d;
            }
        }
    }
}

TEST(FusedAttn, EqualScoresGiveWeightsOfExactlyOneHalf) {
    for (int kind : {0, 1}) {
        Cache c(1, 1, 2, 3);
        // Equal keys give equal scores, so each weight is exp(0) / 2 = 0.5 exactly. The value rows
        // still differ, so swapping or dropping one would change the result.
        c.keys[1] = c.keys[0];
        const auto v0 = c.value(0, kind), v1 = c.value(1, kind);
        std::vector<float> out(D);
        c.run(kind, out.data(), 1.0f);
        for (int d = 0; d < D; d++) {
            // The nesting follows token order: token 0 is fused onto +0, then token 1 onto that.
            // Values 3 and 5 give 1.5, then 4.
            const float expect = std::fma(v1[d], 0.5f, std::fma(v0[d], 0.5f, 0.0f));
            ASSERT_EQ(bits(out[d]), bits(expect)) << kind_name(kind) << " d " << d;
        }
    }
}

TEST(FusedAttn, NonFiniteScores) {
    // Keys with norm +inf score +-inf by their sign bits against an all-ones
    // sketch; a NaN norm scores NaN.
    enum Expect { kZeros, kNaN };
    struct Case {
        const char *what;
        // The norms use the upper 16 bits of a 32-bit float: 0x3F80 is 1.0, 0x4000 is 2.0, 0x7F80
        // is +inf and 0x7FC0 is NaN.
        uint16_t norms[3];
        // Against a sketch of ones, 0xFF makes every term positive and 0x00 every term negative.
        // 0x0F and 0xF0 set half the bits, so the terms cancel and a finite norm keeps the score
        // finite.
        uint8_t sign_fill[3];
        Expect expect;
    } cases[] = {
        {"all scores -inf", {0x7F80, 0x7F80, 0x7F80}, {0x00, 0x00, 0x00}, kZeros},
        {"one score +inf", {0x3F80, 0x7F80, 0x3F80}, {0x0F, 0xFF, 0xF0}, kZeros},
        {"all scores NaN", {0x7FC0, 0x7FC0, 0x7FC0}, {0xFF, 0x00, 0x0F}, kZeros},
        {"one NaN among finite", {0x3F80, 0x7FC0, 0x4000}, {0x0F, 0xFF, 0xF0}, kNaN},
    };
    for (int kind : {0, 1}) {
        for (const auto &k : cases) {
            Cache c(1, 1, 3, 4);
            std::fill(c.sketches.begin(), c.sketches.end(), 1.0f);
            for (int t = 0; t < 3; t++) {
                c.keys[t].norm = k.norms[t];
                std::memset(c.keys[t].signs, k.sign_fill[t], sizeof c.keys[t].signs);
            }
            std::vector<float> out(D, -7.0f);
            c.run(kind, out.data(), 1.0f);
            for (int d = 0; d < D; d++) {
                // Zeros are expected wherever there is no finite maximum: all -inf, any +inf, or
                // nothing but NaN. A NaN beside finite scores must not be hidden, so there every
                // output has to be NaN.
                if (k.expect == kZeros) {
                    ASSERT_EQ(bits(out[d]), 0u) << kind_name(kind) << ": " << k.what << " d " << d;
                } else {
                    ASSERT_TRUE(std::isnan(out[d])) << kind_name(kind) << ": " << k.what << " d " << d;
                }
            }
        }
    }
}

TEST(FusedAttn, RowsOfWeightZeroAreNeverRead) {
    // Tokens 1 and 2 score about 2500 below token 0, so expf gives exactly 0;
    // their value rows are poisoned with NaN scales/norms and must not be read.
    for (int kind : {0, 1}) {
        Cache c(1, 1, 3, 5);
        std::fill(c.sketches.begin(), c.sketches.end(), 1.0f);
        std::memset(c.keys[0].signs, 0xFF, 32);
        std::memset(c.keys[1].signs, 0x00, 32);
        std::memset(c.keys[2].signs, 0x00, 32);
        for (auto &k : c.keys) k.norm = 0x3F80;  // 1.0
        // Blocks 4 to 11 are the rows of tokens 1 and 2; token 0 keeps blocks 0 to 3. In the value
        // formats 0x7E00 is a half-precision NaN, a different layout from the key norms above.
        for (int b = 4; b < 12; b++) c.tbq3[b].scale = 0x7E00;
        c.polar[1].norm = c.polar[2].norm = 0x7E00;
        // Confirms that the poison decodes to NaN. Without that, the test could pass even if the
        // rows were read, whereas NaN times a zero weight is still NaN and would spoil the output.
        ASSERT_TRUE(std::isnan(c.value(1, kind)[0]));

        const auto v0 = c.value(0, kind);
        std::vector<float> out(D);
        // The large scale stretches a raw score gap of about 2.5 to about 2500, and expf already
        // reaches 0 near -104. At scale 1 the weights would be about 0.08 and the poisoned rows
        // would count.
        c.run(kind, out.data(), 1000.0f);
        for (int d = 0; d < D; d++) {
            ASSERT_EQ(bits(out[d]), v0[d] == 0.0f ? 0u : bits(v0[d])) << kind_name(kind) << " d " << d;
        }
    }
}

TEST(FusedAttn, GroupedHeadsAttendOverTheirKeyHead) {
    // 4 query heads over 2 key/value heads x 8 tokens: head h must equal a
    // single-head call on key/value head h / 2, bit for bit, head-major.
    constexpr int kHeads = 4, kKv = 2, kTokens = 8;
    for (int kind : {0, 1}) {
        const Cache c(kHeads, kKv, kTokens, 6, 1);
        // The extra float past the last head's row is a guard against writes beyond n_heads * D.
        std::vector<float> out(kHeads * D + 1, -7.0f);
        c.run(kind, out.data(), 0.5f, 1);
        EXPECT_EQ(out[kHeads * D], -7.0f) << "nothing past n_heads rows";
        for (int h = 0; h < kHeads; h++) {
            // Four query heads over two key heads make groups of two: heads 0 and 1 use key head
            // 0, heads 2 and 3 use key head 1.
            const int kv = h / 2;
            std::vector<float> one(D);
            const float *sk = &c.sketches[h * M];
            const auto *keys = &c.keys[kv * kTokens];
            if (kind == 0) {
                // For key head 1 the keys start at row 8 and the TBQ3 values at block 32, since
                // each row has four blocks.
                orvik_fused_attn_qjl_tbq3(sk, keys, &c.tbq3[4 * kv * kTokens], 1, 1, kTokens, one.data(), 0.5f);
            } else {
                orvik_fused_attn_qjl_polar(sk, keys, &c.polar[kv * kTokens], 1, 1, kTokens, 1, one.data(), 0.5f);
            }
            EXPECT_EQ(std::memcmp(one.data(), &out[h * D], D * sizeof(float)), 0) << kind_name(kind) << " head " << h;
        }
    }
}

TEST(FusedAttn, MatchesDoublePrecisionAttention) {
    // Same float scores (from orvik_qjl_score_qk), softmax and weighted sum in
    // double. Outputs are convex mixes of values below 10 in magnitude; 1e-5
    // covers float weights and 64 fused accumulation steps.
    constexpr int kHeads = 4, kKv = 2, kTokens = 64;
    const float scale = 0.088388346f * 8.0f;
    for (int kind : {0, 1}) {
        for (int use_qjl : {0, 1}) {
            // TBQ3 has no use_qjl variant, so a second pass would repeat the first.
            if (kind == 0 && use_qjl) continue;
            const Cache c(kHeads, kKv, kTokens, 7, use_qjl);
            std::vector<float> scores(kHeads * kTokens), out(kHeads * D);
            orvik_qjl_score_qk(c.sketches.data(), c.keys.data(), kHeads, kKv, kTokens, scores.data());
            c.run(kind, out.data(), scale, use_qjl);
            for (int h = 0; h < kHeads; h++) {
                double m = -INFINITY, sum = 0.0;
                // The product is formed in float and only then widened, here and in the exponent
                // below, so the top token gets exactly exp(0) = 1 and no exponent is positive.
                for (int t = 0; t < kTokens; t++) m = std::max(m, static_cast<double>(scale * scores[h * kTokens + t]));
                std::vector<double> w(kTokens), acc(D, 0.0);
                // Stores the unnormalised weight and adds it to the sum in one expression; the
                // division by sum comes later.
                for (int t = 0; t < kTokens; t++) sum += w[t] = std::exp(scale * scores[h * kTokens + t] - m);
                for (int t = 0; t < kTokens; t++) {
                    // Head 3, token 5 reads value row 1 * 64 + 5 = 69.
                    const auto v = c.value((h / 2) * kTokens + t, kind, use_qjl);
                    for (int d = 0; d < D; d++) acc[d] += w[t] / sum * v[d];
                }
                for (int d = 0; d < D; d++) {
                    ASSERT_NEAR(out[h * D + d], acc[d], 1e-5)
                        << kind_name(kind) << " use_qjl " << use_qjl << " head " << h << " d " << d;
                }
            }
        }
    }
}

}  // namespace

namespace {

TEST(FusedAttn, ArbitraryBlockBytesStayInBounds) {
    // Any key/value bytes and any sketch bits (NaN, inf, subnormals): every
    // decoder and kernel of the unit must stay inside its buffers (the
    // sanitizer build checks the heap bounds) and the scorers must agree.
    constexpr int kHeads = 4, kKv = 2, kTokens = 5;
    std::mt19937 rng(99);
    // Takes the low byte of each generator word. The fixed seed and the fixed order of fills make
    // every round repeatable.
    auto fill = [&](void *p, size_t n) {
        auto *b = static_cast<unsigned char *>(p);
        for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>(rng());
    };
    for (int round = 0; round < 20; round++) {
        std::vector<block_qjl1_256> keys(kKv * kTokens);
        std::vector<block_tbq3> tbq3(4 * kKv * kTokens);
        std::vector<block_q4_polar> polar(kKv * kTokens);
        std::vector<float> sk(kHeads * M), q(D);
        fill(keys.data(), keys.size() * sizeof keys[0]);
        fill(tbq3.data(), tbq3.size() * sizeof tbq3[0]);
        fill(polar.data(), polar.size() * sizeof polar[0]);
        fill(sk.data(), sk.size() * sizeof(float));
        fill(q.data(), q.size() * sizeof(float));
        // Even rounds run the polar code without QJL and odd rounds with it.
        const int use_qjl = round & 1;

        std::vector<float> out(kHeads * D);
        // The scale runs from 0 in round 0 to about 1.9. Outputs are not checked, since NaN is a
        // legitimate result for such input.
        orvik_fused_attn_qjl_tbq3(sk.data(), keys.data(), tbq3.data(), kHeads, kKv, kTokens, out.data(),
                                  0.1f * static_cast<float>(round));
        orvik_fused_attn_qjl_polar(sk.data(), keys.data(), polar.data(), kHeads, kKv, kTokens, use_qjl, out.data(),
                                   1.0f);

        std::vector<float> scores(kHeads * kTokens), row(kTokens);
        orvik_qjl_score_qk(sk.data(), keys.data(), kHeads, kKv, kTokens, scores.data());
        for (int h = 0; h < kHeads; h++) {
            orvik_qjl_mul_mv(&keys[(h / 2) * kTokens], &sk[h * M], kTokens, row.data());
            // Comparing bytes lets identical NaN scores match, which float equality would reject.
            // The batch scorer must therefore agree with the single-head one down to the NaN bits.
            ASSERT_EQ(std::memcmp(row.data(), &scores[h * kTokens], sizeof(float) * kTokens), 0)
                << "round " << round << " head " << h;
        }

        std::vector<float> rows(kKv * kTokens * D), dots(kKv * kTokens), khat(D);
        // Decodes all ten rows in one call, so the element count is 10 * D and not a single row.
        orvik_polar_dequantize_row(polar.data(), rows.data(), static_cast<int64_t>(rows.size()), use_qjl);
        orvik_polar_mul_mv(polar.data(), q.data(), kKv * kTokens, use_qjl, dots.data());
        // There are ten key rows and twenty rounds, so each row index is decoded twice, with fresh
        // bytes each time.
        orvik_qjl_dequantize_row(&keys[round % keys.size()], projection().data(), khat.data());
    }
}

}  // namespace
