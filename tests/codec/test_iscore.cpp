// Integer scoring of Turbo3, Turbo4 and QJL keys and the Turbo3-TCQ pair
// decoder (orvik_codec_internal.h): every level that runs here gives the
// portable level's bits, the scores stay within the stated bound of the
// exact dot product with the decoded key, on random rows and on the rows
// that come closest to the bound, and the pair decoder gives the TCQ
// dequantiser's values bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orvik_codec.h"
#include "orvik_codec_internal.h"
#include "orvik_simd.h"

namespace {

std::vector<int> running_levels() {
    int l[ORVIK_SIMD_LEVELS];
    const int n = orvik_simd_arch_levels(l);
    std::vector<int> out;
    for (int i = 0; i < n; i++)
        if (orvik_simd_runs(l[i])) out.push_back(l[i]);
    return out;
}

// The largest relative step of the integer centroids, and that they are the
// rounded centroids.
double centroid_rho(const float *c, const int8_t *c8, int n, float inv_lambda) {
    double rho = 0;
    for (int j = 0; j < n; j++) {
        EXPECT_EQ(c8[j], (int)std::lround(c[j] / inv_lambda)) << j;
        rho = std::max(rho, std::fabs((double)c8[j] * inv_lambda - c[j]) / std::fabs(c[j]));
    }
    return rho;
}

double turbo_bound(double rho) { return std::sqrt(32.0) / 254 + rho * (1 + std::sqrt(32.0) / 254) + std::ldexp(1.0, -20); }

TEST(IntegerScore, CentroidStepsAreTheStatedOnes) {
    const double r3 = centroid_rho(ORVIK_TURBO_CENTROIDS_3BIT, ORVIK_ISCORE_T3_C8, 8, ORVIK_ISCORE_T3_INV_LAMBDA);
    const double r4 = centroid_rho(ORVIK_TURBO_CENTROIDS_4BIT, ORVIK_ISCORE_T4_C8, 16, ORVIK_ISCORE_T4_INV_LAMBDA);
    EXPECT_LE(r3, 0.0025);
    EXPECT_LE(r4, 0.0115);
    EXPECT_LE(turbo_bound(r3), 0.0248);
    EXPECT_LE(turbo_bound(r4), 0.0341);
}

// Query rows of the kinds that matter: Gaussian, a few large channels, the
// adversarial one (per block one large value, the rest exactly at half a
// quantisation step), all zero, tiny and huge.
enum class QKind { gauss, outliers, half_steps, zero, tiny, huge };

void make_query(QKind kind, std::mt19937 &rng, float *x) {
    std::normal_distribution<float> nd;
    for (int i = 0; i < 128; i++) x[i] = nd(rng);
    switch (kind) {
        case QKind::gauss: break;
        case QKind::outliers:
            x[3] *= 20;
            x[77] *= -15;
            break;
        case QKind::half_steps:
            for (int b = 0; b < 4; b++) {
                const float m = 127.0f;
                x[32 * b] = b & 1 ? -m : m;
                for (int i = 1; i < 32; i++) x[32 * b + i] = ((i * 7 + b) % 3 ? 0.5f : -0.5f);
            }
            break;
        case QKind::zero:
            for (int i = 0; i < 128; i++) x[i] = 0;
            break;
        case QKind::tiny:
            for (int i = 0; i < 128; i++) x[i] *= 1e-30f;
            break;
        case QKind::huge:
            for (int i = 0; i < 128; i++) x[i] *= 1e30f;
            break;
    }
}

// A key row of the format from a float row (keys with outlier channels for
// half of them), and its decoded values in the scoring domain.
void make_key(int fmt, std::mt19937 &rng, uint8_t *row, float *dec, bool flat) {
    std::normal_distribution<float> nd;
    float x[128];
    for (int i = 0; i < 128; i++) x[i] = flat ? (i & 1 ? 1.0f : -1.0f) : nd(rng) * ((i % 41) == 3 ? 6.0f : 1.0f);
    if (fmt == ORVIK_ISCORE_TURBO3) {
        block_turbo3 b;
        orvik_quantize_turbo3_group(x, &b);
        std::memcpy(row, &b, sizeof b);
        for (unsigned i = 0; i < 128; i++)
            dec[i] = ORVIK_TURBO_CENTROIDS_3BIT[orvik_turbo3_index(&b, i)] * orvik_fp16_to_fp32(b.sub[i >> 5].scale);
    } else {
        block_turbo4 b;
        orvik_quantize_turbo4_block(x, &b);
        std::memcpy(row, &b, sizeof b);
        for (unsigned i = 0; i < 128; i++)
            dec[i] = ORVIK_TURBO_CENTROIDS_4BIT[orvik_nibble32_index(b.sub[i >> 5].qs, i & 31u)] *
                     orvik_fp16_to_fp32(b.sub[i >> 5].scale);
    }
}

struct TurboCase {
    int fmt;
    QKind kind;
    bool flat_keys;
};

class TurboScore : public ::testing::TestWithParam<TurboCase> {};

TEST_P(TurboScore, WithinTheBoundAndTheSameBitsAtEveryLevel) {
    const TurboCase c = GetParam();
    const size_t rb = c.fmt == ORVIK_ISCORE_TURBO3 ? sizeof(block_turbo3) : sizeof(block_turbo4);
    const size_t stride = rb + 8;  // rows need not be packed
    constexpr int kKeys = 97, kQueries = 7;
    std::mt19937 rng(1234 + c.fmt * 10 + (int)c.kind);
    std::vector<uint8_t> keys(kKeys * stride, 0xA5);
    std::vector<float> dec(kKeys * 128), xq(kQueries * 128);
    for (int t = 0; t < kKeys; t++) make_key(c.fmt, rng, &keys[t * stride], &dec[t * 128], c.flat_keys);
    std::vector<orvik_iquery> iq(kQueries);
    std::vector<const orvik_iquery *> qp(kQueries);
    for (int m = 0; m < kQueries; m++) {
        make_query(c.kind, rng, &xq[m * 128]);
        if (c.kind == QKind::half_steps)
            // Against key m: every small value half a step away, on the side
            // that makes its rounding error add up along the key.
            for (int i = 0; i < 128; i++)
                if (i % 32) xq[m * 128 + i] = std::copysign(0.5f, dec[m * 128 + i]);
        orvik_iquery_turbo(&xq[m * 128], c.fmt, &iq[m]);
        qp[m] = &iq[m];
    }
    const float il = c.fmt == ORVIK_ISCORE_TURBO3 ? ORVIK_ISCORE_T3_INV_LAMBDA : ORVIK_ISCORE_T4_INV_LAMBDA;
    const float *cs = c.fmt == ORVIK_ISCORE_TURBO3 ? ORVIK_TURBO_CENTROIDS_3BIT : ORVIK_TURBO_CENTROIDS_4BIT;
    const int8_t *c8 = c.fmt == ORVIK_ISCORE_TURBO3 ? ORVIK_ISCORE_T3_C8 : ORVIK_ISCORE_T4_C8;
    const double bound = turbo_bound(centroid_rho(cs, c8, c.fmt == ORVIK_ISCORE_TURBO3 ? 8 : 16, il));

    std::vector<float> first;
    for (int level : running_levels()) {
        const orvik_iscore_table *kt = orvik_iscore_kernels_at(level);
        orvik_iscore_fn fn = c.fmt == ORVIK_ISCORE_TURBO3 ? kt->turbo3 : kt->turbo4;
        // Every query count up to seven (full and partial groups of heads).
        for (int nq = 1; nq <= kQueries; nq++) {
            std::vector<float> out(kQueries * kKeys, -1.0f);
            fn(keys.data(), stride, kKeys, qp.data(), nq, out.data(), kKeys);
            if (nq < kQueries) continue;
            if (first.empty()) first = out;
            else
                ASSERT_EQ(std::memcmp(first.data(), out.data(), out.size() * 4), 0) << kt->name;
        }
    }
    double worst = 0, se = 0, sn = 0;
    for (int m = 0; m < kQueries; m++)
        for (int t = 0; t < kKeys; t++) {
            double dot = 0, nq2 = 0, nk2 = 0;
            for (int i = 0; i < 128; i++) {
                dot += (double)xq[m * 128 + i] * dec[t * 128 + i];
                nq2 += (double)xq[m * 128 + i] * xq[m * 128 + i];
                nk2 += (double)dec[t * 128 + i] * dec[t * 128 + i];
            }
            const double got = first[m * kKeys + t], norm = std::sqrt(nq2 * nk2);
            if (c.kind == QKind::huge && !std::isfinite(norm)) continue;
            ASSERT_TRUE(std::isfinite(got)) << m << " " << t;
            const double err = std::fabs(got - dot);
            ASSERT_LE(err, bound * norm + 1e-37) << "query " << m << " key " << t;
            if (norm > 0 && (c.kind != QKind::half_steps || m == t)) worst = std::max(worst, err / norm);
            se += err * err;
            sn += norm * norm;
        }
    std::printf("[iscore] turbo%d kind %d: worst %.3g |q||k|, rms %.3g |q||k| (bound %.3g)\n", c.fmt, (int)c.kind,
                worst, sn > 0 ? std::sqrt(se / sn) : 0.0, bound);
}

std::string turbo_case_name(const ::testing::TestParamInfo<TurboCase> &info) {
    static const char *const kinds[] = {"gauss", "outliers", "half_steps", "zero", "tiny", "huge"};
    return "turbo" + std::to_string(info.param.fmt) + "_" + kinds[(int)info.param.kind];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TurboScore,
    ::testing::Values(TurboCase{3, QKind::gauss, false}, TurboCase{3, QKind::outliers, false},
                      TurboCase{3, QKind::half_steps, true}, TurboCase{3, QKind::zero, false},
                      TurboCase{3, QKind::tiny, false}, TurboCase{3, QKind::huge, false},
                      TurboCase{4, QKind::gauss, false}, TurboCase{4, QKind::outliers, false},
                      TurboCase{4, QKind::half_steps, true}, TurboCase{4, QKind::zero, false},
                      TurboCase{4, QKind::tiny, false}, TurboCase{4, QKind::huge, false}),
    turbo_case_name);

// A query holding a non-finite value scores NaN at every level.
TEST(IntegerScore, NonFiniteQueryGivesNaN) {
    std::mt19937 rng(5);
    uint8_t row[sizeof(block_turbo4)];
    float dec[128], x[128];
    make_key(ORVIK_ISCORE_TURBO4, rng, row, dec, false);
    make_query(QKind::gauss, rng, x);
    x[40] = INFINITY;
    orvik_iquery iq;
    orvik_iquery_turbo(x, ORVIK_ISCORE_TURBO4, &iq);
    const orvik_iquery *qp = &iq;
    for (int level : running_levels()) {
        float out = 0;
        orvik_iscore_kernels_at(level)->turbo4(row, sizeof row, 1, &qp, 1, &out, 1);
        EXPECT_TRUE(std::isnan(out)) << level;
    }
}

// Turbo3-TCQ as integers: within the stated bound of the dequantised key's
// dot product, the same bits at every level, on quantised rows of several
// scales and Gaussian, outlier and half-step queries.
TEST(IntegerScore, TcqWithinTheBoundAndTheSameBitsAtEveryLevel) {
    std::mt19937 rng(31);
    std::normal_distribution<float> nd;
    constexpr int kKeys = 45, kQueries = 6;
    std::vector<block_turbo3_tcq> keys(kKeys);
    std::vector<float> dec(kKeys * 128);
    for (int t = 0; t < kKeys; t++) {
        float x[128];
        for (float &v : x) v = nd(rng) * (t % 3 == 0 ? 30.0f : t % 3 == 1 ? 1.0f : 0.01f);
        orvik_quantize_turbo3_tcq_block(x, &keys[t]);
        orvik_dequantize_turbo3_tcq_block(&keys[t], &dec[t * 128]);
    }
    std::vector<float> xq(kQueries * 128);
    std::vector<orvik_iquery16> iq(kQueries);
    std::vector<const orvik_iquery16 *> qp(kQueries);
    for (int m = 0; m < kQueries; m++) {
        make_query(m % 3 == 0 ? QKind::gauss : m % 3 == 1 ? QKind::outliers : QKind::half_steps, rng, &xq[m * 128]);
        orvik_iquery_tcq(&xq[m * 128], &iq[m]);
        qp[m] = &iq[m];
    }
    const double lambda = orvik_iscore_tcq_lambda();
    std::vector<float> first;
    for (int level : running_levels()) {
        std::vector<float> out(kQueries * kKeys);
        orvik_iscore_kernels_at(level)->tcq(reinterpret_cast<const uint8_t *>(keys.data()), sizeof(block_turbo3_tcq),
                                            kKeys, qp.data(), kQueries, out.data(), kKeys);
        if (first.empty()) first = out;
        else
            ASSERT_EQ(std::memcmp(first.data(), out.data(), out.size() * 4), 0) << level;
    }
    double worst = 0;
    for (int m = 0; m < kQueries; m++)
        for (int t = 0; t < kKeys; t++) {
            double dot = 0, nq2 = 0, nk2 = 0;
            for (int i = 0; i < 128; i++) {
                dot += (double)xq[m * 128 + i] * dec[t * 128 + i];
                nq2 += (double)xq[m * 128 + i] * xq[m * 128 + i];
                nk2 += (double)dec[t * 128 + i] * dec[t * 128 + i];
            }
            const double s = orvik_fp16_to_fp32(keys[t].scale), nq = std::sqrt(nq2), nk = std::sqrt(nk2);
            const double bound = (std::sqrt(32.0) / 65534 + std::ldexp(1.0, -20)) * nq * nk +
                                 s * std::sqrt(128.0) / (2 * lambda) * nq;
            const double err = std::fabs(first[m * kKeys + t] - dot);
            ASSERT_LE(err, bound) << m << " " << t;
            if (nq * nk > 0) worst = std::max(worst, err / (nq * nk));
        }
    std::printf("[iscore] tcq: worst %.3g |q||k|\n", worst);
}

// QJL: the integer tables against the exact signed sum of the sketch, on
// rows that are not packed, for every query count (full and partial groups
// of four, key counts that leave a remainder after blocks of sixteen), with
// Gaussian sketches, one dominant value, a zero sketch and a non-finite one.
TEST(IntegerScore, QjlWithinTheBoundAndTheSameBitsAtEveryLevel) {
    std::mt19937 rng(77);
    std::normal_distribution<float> nd;
    constexpr int kKeys = 61, kQueries = 7;
    const size_t stride = sizeof(block_qjl1_256) + 6;
    std::vector<uint8_t> keys(kKeys * stride, 0x5A);
    std::vector<block_qjl1_256> kb(kKeys);
    for (int t = 0; t < kKeys; t++) {
        for (auto &b : kb[t].signs) b = (uint8_t)(rng() & 0xFF);
        kb[t].norm = (uint16_t)(0x3F80 + (rng() & 0x7F));  // bf16 in 1..2
        if (t % 7 == 3) kb[t].norm |= 0x8000;              // and negative ones
    }
    kb[0].norm = 0;
    for (int i = 0; i < 32; i++) kb[1].signs[i] = 0xFF, kb[2].signs[i] = 0;  // every entry's extremes
    for (int t = 0; t < kKeys; t++) std::memcpy(&keys[t * stride], &kb[t], sizeof kb[t]);
    std::vector<float> y(kQueries * 256);
    for (float &v : y) v = nd(rng);
    for (int i = 0; i < 256; i++) y[256 + i] = i == 17 ? 50.0f : 0.01f * nd(rng);  // one dominant value
    for (int i = 0; i < 256; i++) y[512 + i] = 0.0f;
    y[6 * 256 + 100] = NAN;
    std::vector<orvik_iquery_qjl> iq(kQueries);
    std::vector<const orvik_iquery_qjl *> qp(kQueries);
    for (int m = 0; m < kQueries; m++) {
        orvik_iquery_qjl_build(&y[m * 256], &iq[m]);
        qp[m] = &iq[m];
    }
    std::vector<float> first;
    for (int level : running_levels()) {
        const orvik_iscore_table *kt = orvik_iscore_kernels_at(level);
        for (int nq = 1; nq <= kQueries; nq++)
            for (int n : {kKeys, 16, 5}) {
                std::vector<float> out(kQueries * kKeys, -1.0f);
                kt->qjl(keys.data(), stride, n, qp.data(), nq, out.data(), kKeys);
                if (nq < kQueries || n < kKeys) {
                    // A shorter call gives the same scores as the longest.
                    if (first.empty()) continue;
                    for (int m = 0; m < nq; m++) {
                        ASSERT_EQ(std::memcmp(&first[m * kKeys], &out[m * kKeys], (size_t)n * 4), 0)
                            << kt->name << " nq " << nq << " n " << n;
                    }
                    continue;
                }
                if (first.empty()) first = out;
                else
                    ASSERT_EQ(std::memcmp(first.data(), out.data(), out.size() * 4), 0) << kt->name;
            }
    }
    double se = 0, sb = 0;
    for (int m = 0; m < kQueries; m++)
        for (int t = 0; t < kKeys; t++) {
            const float got = first[m * kKeys + t];
            if (m == 6) {
                ASSERT_TRUE(std::isnan(got)) << t;
                continue;
            }
            const double nk = (double)orvik_bf16_to_fp32_inline(kb[t].norm) * ORVIK_QJL_SCORE_FACTOR;
            double s = 0;
            for (int j = 0; j < 256; j++) s += (kb[t].signs[j >> 3] >> (j & 7) & 1) ? y[m * 256 + j] : -y[m * 256 + j];
            const double exact = nk * s;
            const double bound = 32.0 * iq[m].step * std::fabs(nk) * (1 + 1e-5) + 1e-6 * std::fabs(exact);
            ASSERT_LE(std::fabs(got - exact), bound) << m << " " << t;
            if (m != 2) {
                se += (got - exact) * (got - exact);
                sb += bound * bound;
            }
        }
    std::printf("[iscore] qjl: rms error %.3g of the rms bound\n", std::sqrt(se / sb));
}

// The pair decoder against the TCQ dequantiser: quantised rows, and streams
// of random bits (every 12-bit field value turns up), at every level.
TEST(TcqPairs, TheDequantisersValuesAtEveryLevel) {
    std::mt19937 rng(9);
    std::normal_distribution<float> nd;
    std::vector<block_turbo3_tcq> rows(300);
    for (size_t r = 0; r < rows.size(); r++) {
        if (r < 40) {
            float x[128];
            for (float &v : x) v = nd(rng) * (r % 3 ? 1.0f : 100.0f);
            orvik_quantize_turbo3_tcq_block(x, &rows[r]);
        } else {
            std::memset(&rows[r], 0, sizeof rows[r]);
            for (int i = 0; i < 49; i++) rows[r].qs[i] = (uint8_t)(rng() & 0xFF);
            rows[r].qs[48] &= 0x3F;  // stream bits 390, 391 are zero
            rows[r].scale = (uint16_t)(rng() & 0x7BFF);
        }
    }
    const float *pairs = orvik_tcq_pair_table();
    for (unsigned w = 0; w < 4096; w += 331) {
        EXPECT_EQ(pairs[2 * w], ORVIK_TURBO3_TCQ_CODEBOOK[w & 511]);
        EXPECT_EQ(pairs[2 * w + 1], ORVIK_TURBO3_TCQ_CODEBOOK[w >> 3]);
    }
    for (int level : running_levels()) {
        const orvik_tcq_decode_fn dec = orvik_iscore_kernels_at(level)->tcq_decode;
        for (const block_turbo3_tcq &b : rows) {
            float want[128], got[128];
            orvik_dequantize_turbo3_tcq_block(&b, want);
            dec(&b, got);
            ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << orvik_iscore_kernels_at(level)->name;
        }
    }
}

}  // namespace
