// Turbo3-TCQ block: codebook structure, block layout, special rows, search
// optimality, reentrancy, dequantiser and dot product, and the error gain over
// the Turbo3 group.
#if defined(__clang__)
#  pragma clang fp contract(off)
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "bits.h"
#include "orvik_codec.h"
#include "turbo_internal.h"

namespace {

using orvik_test::bits;

const float *const CB = ORVIK_TURBO3_TCQ_CODEBOOK;

std::vector<uint8_t> quantize(const float *row) {
    block_turbo3_tcq b;
    std::memset(&b, 0xA5, sizeof b);  // every byte must be overwritten
    orvik_quantize_turbo3_tcq_block(row, &b);
    std::vector<uint8_t> out(sizeof b);
    std::memcpy(out.data(), &b, sizeof b);
    return out;
}

// Symbol i of the stream (i = 0 for s[-2], i = k + 2 for s[k]), read bit by bit.
int symbol(const std::vector<uint8_t> &blk, int i) {
    int s = 0;
    for (int b = 0; b < 3; ++b) {
        const int n = 3 * i + b;
        s |= ((blk[2 + n / 8] >> (n % 8)) & 1) << b;
    }
    return s;
}

std::vector<float> gaussian_row(std::mt19937 &rng, float sigma = 1.0f) {
    std::normal_distribution<float> nd(0.0f, sigma);
    std::vector<float> row(128);
    for (float &v : row) v = nd(rng);
    return row;
}

// The squared error of a symbol sequence with the search's rounding: the
// metric of a path is the fmaf chain over k in order.
float path_cost(const float *x, const int *sym) {
    float cost = 0.0f;
    for (int k = 0; k < 128; ++k) {
        const float d = x[k] - CB[sym[k] + 8 * sym[k + 1] + 64 * sym[k + 2]];
        cost = std::fma(d, d, cost);
    }
    return cost;
}

// The trained entries keep the codebook's shape: one smallest and one largest
// entry, each run of eight strictly ascending (the one tied pair of run 52
// aside), about the spread of N(0, 1/128). The fixed entries themselves are
// checked with every other table in the oracle test.
TEST(TcqCodebook, Structure) {
    double sum = 0.0, sq = 0.0;
    for (int c = 0; c < 512; ++c) {
        ASSERT_TRUE(std::isfinite(CB[c])) << c;
        if (c != 240) {
            EXPECT_GT(CB[c], CB[240]) << "entry " << c << " below the minimum";
        }
        if (c != 295) {
            EXPECT_LT(CB[c], CB[295]) << "entry " << c << " above the maximum";
        }
        if (c % 8 != 0) {
            if (c == 422) {
                EXPECT_EQ(CB[c], CB[c - 1]);
            } else {
                EXPECT_GT(CB[c], CB[c - 1]) << "run " << c / 8 << " not strictly ascending at " << c;
            }
        }
        sum += CB[c];
        sq += static_cast<double>(CB[c]) * CB[c];
    }
    const double mean = sum / 512.0, rms = std::sqrt(sq / 512.0);
    std::printf("[tcq] codebook mean %.6g rms %.6g\n", mean, rms);
    EXPECT_NEAR(rms, 0.104, 0.01);
    EXPECT_NEAR(mean, 0.0002, 0.002);
}

TEST(TcqBlock, SpecialRows) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char *name;
        int pos;  // where the special value goes (-1: every position)
        float value;
        uint16_t scale_mask, scale;  // expected (half & mask) == scale
    };
    const Case cases[] = {
        {"one NaN", 5, nan, 0x7FFF, 0x7E00},      {"all NaN", -1, nan, 0x7FFF, 0x7E00},
        {"+inf first", 0, inf, 0xFFFF, 0x7C00},   {"-inf last", 127, -inf, 0xFFFF, 0x7C00},
        {"inf and NaN", 64, inf, 0x7FFF, 0x7E00},  // with a NaN at 3 as well
    };
    for (const Case &cs : cases) {
        std::vector<float> row(128);
        for (int i = 0; i < 128; ++i) row[i] = std::sin(0.37f * static_cast<float>(i));
        if (cs.pos < 0) {
            for (float &v : row) v = cs.value;
        } else {
            row[cs.pos] = cs.value;
        }
        if (std::strcmp(cs.name, "inf and NaN") == 0) row[3] = nan;
        const std::vector<uint8_t> blk = quantize(row.data());
        const uint16_t h = static_cast<uint16_t>(blk[0] | (blk[1] << 8));
        EXPECT_EQ(h & cs.scale_mask, cs.scale) << cs.name;
        for (int i = 2; i < 52; ++i) EXPECT_EQ(blk[i], 0) << cs.name << " byte " << i;
    }

    // Zero row: scale 0, dequantises to zeros, and the symbols are those of
    // the smallest-energy path (checked against single changes below).
    std::vector<float> zero(128, 0.0f), out(128, 1.0f);
    const std::vector<uint8_t> blk = quantize(zero.data());
    EXPECT_EQ(blk[0], 0);
    EXPECT_EQ(blk[1], 0);
    block_turbo3_tcq b;
    std::memcpy(&b, blk.data(), sizeof b);
    orvik_dequantize_turbo3_tcq_block(&b, out.data());
    for (int i = 0; i < 128; ++i) EXPECT_EQ(out[i], 0.0f) << i;  // 0 x a negative entry is -0
}

// Rows the optimality and layout checks run over: seeded Gaussian rows of
// several scales, plus rows full of ties.
std::vector<std::vector<float>> test_rows(int n_random) {
    std::mt19937 rng(20261220);
    std::vector<std::vector<float>> rows;
    const float sigmas[] = {1.0f, 1e-3f, 300.0f};
    for (int i = 0; i < n_random; ++i) rows.push_back(gaussian_row(rng, sigmas[i % 3]));
    rows.emplace_back(128, 0.0f);
    rows.emplace_back(128, 1.0f);
    std::vector<float> alt(128);
    for (int i = 0; i < 128; ++i) alt[i] = (i % 2) ? -2.0f : 2.0f;
    rows.push_back(alt);
    std::vector<float> spike(128, 0.0f);
    spike[17] = -1.0f;
    rows.push_back(spike);
    return rows;
}

TEST(TcqBlock, NoSingleSymbolChangeLowersTheError) {
    // The Viterbi metric is the fmaf chain along the path and rounding is
    // monotone, so the chosen path is optimal under exactly this rounding: no
    // single change may lower the chain value at all.
    for (const std::vector<float> &row : test_rows(40)) {
        float x[128];
        turbo_kernels()->normalize_rotate(row.data(), x);
        const std::vector<uint8_t> blk = quantize(row.data());
        int sym[130];
        for (int i = 0; i < 130; ++i) sym[i] = symbol(blk, i);
        const float best = path_cost(x, sym);
        for (int i = 0; i < 130; ++i) {
            const int keep = sym[i];
            for (int s = 0; s < 8; ++s) {
                if (s == keep) continue;
                sym[i] = s;
                ASSERT_GE(path_cost(x, sym), best) << "symbol " << i << " -> " << s;
            }
            sym[i] = keep;
        }
        // Layout: byte 51 and the top two bits of byte 50 are zero.
        EXPECT_EQ(blk[51], 0);
        EXPECT_EQ(blk[50] & 0xC0, 0);
    }
}

TEST(TcqBlock, RepeatableWithOtherRowsInBetween) {
    const std::vector<std::vector<float>> rows = test_rows(12);
    std::vector<std::vector<uint8_t>> first;
    for (const auto &r : rows) first.push_back(quantize(r.data()));
    // Again in reverse order, so every row follows different rows than before.
    for (size_t i = rows.size(); i-- > 0;) {
        EXPECT_EQ(quantize(rows[i].data()), first[i]) << "row " << i;
    }
    for (const auto &r : rows) {
        std::vector<float> copy = r;
        quantize(copy.data());
        EXPECT_EQ(0, std::memcmp(copy.data(), r.data(), 128 * sizeof(float))) << "input modified";
    }
}

TEST(TcqBlock, ConcurrentQuantisersMatchOneThread) {
    const std::vector<std::vector<float>> rows = test_rows(48);
    std::vector<std::vector<uint8_t>> expected;
    for (const auto &r : rows) expected.push_back(quantize(r.data()));

    const int n_threads = 8;
    std::vector<std::vector<std::vector<uint8_t>>> got(n_threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < n_threads; ++t) {
        pool.emplace_back([&, t] {
            // Each thread walks the rows from a different start, several times.
            for (int rep = 0; rep < 3; ++rep) {
                got[t].assign(rows.size(), {});
                for (size_t i = 0; i < rows.size(); ++i) {
                    const size_t r = (i + static_cast<size_t>(t) * 7) % rows.size();
                    got[t][r] = quantize(rows[r].data());
                }
            }
        });
    }
    for (auto &th : pool) th.join();
    for (int t = 0; t < n_threads; ++t) {
        for (size_t r = 0; r < rows.size(); ++r) {
            EXPECT_EQ(got[t][r], expected[r]) << "thread " << t << " row " << r;
        }
    }
}

// Random block bytes (any scale, NaN and infinity included): value k is
// CB[s[k-2] + 8 s[k-1] + 64 s[k]] times the half scale, and the dot product
// is the double-precision index-order dot of those values.
TEST(TcqBlock, DequantiseAndDotOnArbitraryBytes) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    const uint16_t scales[] = {0x3C00, 0x0000, 0x8001, 0x7C00, 0xFC00, 0x7E00, 0x7BFF};
    for (int t = 0; t < 200; ++t) {
        std::vector<uint8_t> blk(52);
        for (uint8_t &b : blk) b = static_cast<uint8_t>(byte(rng));
        if (t < 7) {
            blk[0] = static_cast<uint8_t>(scales[t] & 0xFF);
            blk[1] = static_cast<uint8_t>(scales[t] >> 8);
        }
        if (t == 7) std::fill(blk.begin(), blk.end(), 0xFF);
        block_turbo3_tcq b;
        std::memcpy(&b, blk.data(), sizeof b);
        const float s = orvik_fp16_to_fp32(static_cast<uint16_t>(blk[0] | (blk[1] << 8)));
        float out[128];
        orvik_dequantize_turbo3_tcq_block(&b, out);
        double ref_dot = 0.0;
        float q[128];
        for (int k = 0; k < 128; ++k) {
            const int c = symbol(blk, k) + 8 * symbol(blk, k + 1) + 64 * symbol(blk, k + 2);
            const float want = CB[c] * s;
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(out[k])) << "block " << t << " value " << k;
            } else {
                EXPECT_EQ(bits(out[k]), bits(want)) << "block " << t << " value " << k;
            }
            q[k] = nd(rng);
            ref_dot += static_cast<double>(q[k]) * static_cast<double>(out[k]);
        }
        const float dot = orvik_dot_q_turbo3_tcq(q, &b);
        if (std::isnan(ref_dot)) {
            EXPECT_TRUE(std::isnan(dot)) << "block " << t;
        } else {
            EXPECT_EQ(bits(dot), bits(static_cast<float>(ref_dot))) << "block " << t;
        }
    }
}

TEST(TcqBlock, LowerErrorThanTurbo3Group) {
    // Held-out Gaussian rows (a seed the trainer never uses); the error is
    // measured against the rotated input row, where both formats live.
    std::mt19937 rng(424242);
    double err_tcq = 0.0, err_t3 = 0.0;
    const int n_rows = 1000;
    for (int r = 0; r < n_rows; ++r) {
        const std::vector<float> row = gaussian_row(rng);
        float rot[128], tcq[128], t3[128];
        std::memcpy(rot, row.data(), sizeof rot);
        orvik_turbo_rotate_forward(rot);
        block_turbo3_tcq b;
        orvik_quantize_turbo3_tcq_block(row.data(), &b);
        orvik_dequantize_turbo3_tcq_block(&b, tcq);
        block_turbo3 g;
        orvik_quantize_turbo3_group(row.data(), &g);
        orvik_dequantize_turbo3_group(&g, t3);
        for (int i = 0; i < 128; ++i) {
            err_tcq += (static_cast<double>(tcq[i]) - rot[i]) * (static_cast<double>(tcq[i]) - rot[i]);
            err_t3 += (static_cast<double>(t3[i]) - rot[i]) * (static_cast<double>(t3[i]) - rot[i]);
        }
    }
    const double gain_db = 10.0 * std::log10(err_t3 / err_tcq);
    std::printf("[tcq] mse per value: tcq %.6g, turbo3 %.6g, gain %.2f dB\n", err_tcq / (n_rows * 128.0),
                err_t3 / (n_rows * 128.0), gain_db);
    EXPECT_LT(err_tcq, err_t3);
    EXPECT_GT(gain_db, 1.0) << "a trained trellis gains over 1 dB on Gaussian rows";
}

}  // namespace
