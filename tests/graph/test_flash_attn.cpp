// ggml_flash_attn_ext on the CPU backend against a plain implementation of
// the same formula in double precision: scale, soft-cap, ALiBi slopes, F16
// masks with -inf entries (a fully masked row gives zeros), grouped heads,
// padded masks, broadcast mask planes, F16 and F32 keys and values, and the
// permuted output layout [D_v, H, n_q, S].
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "attn_reference.h"
#include "graph_test_util.h"
#include "orvik_codec.h"

using namespace graphtest;

namespace {

// Drives one attention node through run_graph twice over: a table of shapes checked against a
// softmax computed inline in double, then edge parameters whose answers are defined outright. In
// both, tensors are laid out by hand, so each index expression must match the dimension order
// given to the graph. Inputs bound for F16 storage reach the reference as the values that storage
// holds, which leaves the arithmetic as the thing compared. Every case here is deterministic,
// since pattern() derives its floats from a seed.
struct FaCase {
    const char *name;
    // H must be a multiple of H_kv, as head h reads key/value head h / (H / H_kv). n_q_pad is the
    // row count of each mask plane and must be at least n_q; the rows past n_q are uploaded but
    // never indexed by the reference.
    int64_t D, Dv, n_q, n_q_pad, H, H_kv, n_kv, S;
    int64_t M2, M3;  // mask planes (0: no mask)
    float scale, max_bias, softcap;
    enum ggml_type kv_type;
};

// GoogleTest finds this overload by argument type and prints the case name instead of the struct's
// raw bytes.
void PrintTo(const FaCase &c, std::ostream *os) { *os << c.name; }

const FaCase kCases[] = {
    {"plain_f16_no_mask", 64, 64, 3, 3, 4, 4, 9, 1, 0, 0, 0.125f, 0.0f, 0.0f, GGML_TYPE_F16},
    {"grouped_masked_padded", 64, 32, 5, 8, 8, 2, 17, 2, 1, 1, 0.125f, 0.0f, 0.0f, GGML_TYPE_F16},
    {"softcap", 32, 32, 2, 2, 2, 1, 33, 1, 1, 1, 0.5f, 0.0f, 2.0f, GGML_TYPE_F16},
    {"alibi_6_heads", 32, 32, 4, 4, 6, 3, 12, 1, 1, 1, 0.2f, 8.0f, 0.0f, GGML_TYPE_F16},
    {"mask_per_head_and_seq", 16, 16, 3, 4, 4, 2, 7, 2, 4, 2, 0.3f, 0.0f, 0.0f, GGML_TYPE_F32},
    {"probe_shape", 128, 128, 32, 32, 16, 8, 64, 1, 1, 1, 0.0883883461f, 0.0f, 0.0f, GGML_TYPE_F16},
    {"one_key", 16, 8, 1, 1, 2, 2, 1, 1, 0, 0, 1.0f, 0.0f, 0.0f, GGML_TYPE_F16},
    // Keys of no values: every score is 0, so each output is the mean of the values.
    {"empty_head", 0, 16, 2, 2, 2, 1, 5, 1, 0, 0, 1.0f, 0.0f, 0.0f, GGML_TYPE_F16},
};

// Rounds to the nearest value F16 can hold, so encoding the result to F16 later loses nothing
// more.
float half_round(float x) { return orvik_fp16_to_fp32(orvik_fp32_to_fp16(x)); }

class FlashAttn : public ::testing::TestWithParam<FaCase> {};

TEST_P(FlashAttn, MatchesPlainFormula) {
    const FaCase c = GetParam();
    const bool f16 = c.kv_type == GGML_TYPE_F16;
    std::vector<float> q = pattern((size_t)(c.D * c.n_q * c.H * c.S), 1, 0.7f);
    std::vector<float> k = pattern((size_t)(c.D * c.n_kv * c.H_kv * c.S), 2, 0.7f);
    std::vector<float> v = pattern((size_t)(c.Dv * c.n_kv * c.H_kv * c.S), 3);
    // The reference reads these floats directly while the graph gets them through enc(), so
    // without this rounding the two sides would attend over different keys and values.
    if (f16) {
        for (float &x : k) x = half_round(x);
        for (float &x : v) x = half_round(x);
    }
    // Mask: mostly small values, some -inf; query row 0 of plane 0 fully masked.
    std::vector<float> mask;
    const bool has_mask = c.M2 > 0;
    if (has_mask) {
        mask.resize((size_t)(c.n_kv * c.n_q_pad * c.M2 * c.M3));
        std::vector<float> pm = pattern(mask.size(), 4);
        // The stride of 5 divides none of the masked cases' n_kv, so the masked columns shift from
        // row to row: with 17 keys, row 1 loses keys 1, 6, 11 and 16, row 2 loses 4, 9 and 14.
        for (size_t i = 0; i < mask.size(); i++) {
            mask[i] = half_round(pm[i] * 2.0f);
            if (i % 5 == 3) mask[i] = -std::numeric_limits<float>::infinity();
        }
        for (int64_t j = 0; j < c.n_kv; j++) mask[(size_t)j] = -std::numeric_limits<float>::infinity();
    }
    // Reference.
    int64_t n_log2 = 1;
    while (n_log2 * 2 <= c.H) n_log2 *= 2;
    // With 6 heads and max_bias 8, n_log2 is 4, m0 is 2^-2 and m1 is 2^-1. Heads 0 to 3 get slopes
    // 1/4, 1/16, 1/64 and 1/256; heads 4 and 5 take the odd powers of m1, 1/2 and 1/8.
    const double m0 = std::pow(2.0, -(double)c.max_bias / (double)n_log2);
    const double m1 = std::pow(2.0, -(double)c.max_bias / 2.0 / (double)n_log2);
    std::vector<float> want((size_t)(c.Dv * c.H * c.n_q * c.S));
    // Query heads per key/value head: 8 heads over 2 give 4, so heads 0 to 3 share key head 0 and
    // heads 4 to 7 share key head 1.
    const int64_t g = c.H / c.H_kv;
    for (int64_t s = 0; s < c.S; s++)
        for (int64_t iq = 0; iq < c.n_q; iq++)
            for (int64_t h = 0; h < c.H; h++) {
                const int64_t hk = h / g;
                double slope = 1.0;
                if (c.max_bias > 0)
                    slope = h < n_log2 ? std::pow(m0, (double)(h + 1)) : std::pow(m1, (double)(2 * (h - n_log2) + 1));
                std::vector<double> x((size_t)c.n_kv);
                double mx = -INFINITY;
                for (int64_t j = 0; j < c.n_kv; j++) {
                    double dot = 0;
                    for (int64_t d = 0; d < c.D; d++)
                        dot += (double)q[(size_t)(((s * c.H + h) * c.n_q + iq) * c.D + d)] *
                               (double)k[(size_t)(((s * c.H_kv + hk) * c.n_kv + j) * c.D + d)];
                    double xs = dot * c.scale;
                    // The cap has to come before the mask. Applied afterwards, tanh would turn a
                    // -inf entry into -softcap, a finite logit, and the masked key would get
                    // weight again.
                    if (c.softcap > 0) xs = c.softcap * std::tanh(xs / c.softcap);
                    // The modulo broadcasts mask planes over heads and sequences: M2 = 1 gives
                    // every head plane 0, M2 = H gives each its own. Planes of 0 mean no mask, and
                    // has_mask then keeps the modulo by zero from running. A direct product with
                    // -inf works here because the table's slopes are all above zero.
                    if (has_mask)
                        xs += slope * mask[(size_t)((((s % c.M3) * c.M2 + (h % c.M2)) * c.n_q_pad + iq) * c.n_kv + j)];
                    x[(size_t)j] = xs;
                    mx = std::max(mx, xs);
                }
                // Heads vary faster than queries in the output, the reverse of q, where all
                // queries of one head are contiguous.
                float *o = &want[(size_t)(((s * c.n_q + iq) * c.H + h) * c.Dv)];
                // With no key left, x - mx would be -inf minus -inf, a NaN, so the zeros are
                // written without reaching the softmax.
                if (mx == -INFINITY) {
                    for (int64_t d = 0; d < c.Dv; d++) o[d] = 0.0f;
                    continue;
                }
                double sum = 0;
                std::vector<double> acc((size_t)c.Dv, 0.0);
                for (int64_t j = 0; j < c.n_kv; j++) {
                    // Subtracting the maximum makes the largest term exp(0) = 1, so the
                    // exponentials can't overflow and sum is at least 1. Masked keys contribute
                    // exp(-inf) = 0.
                    double e = std::exp(x[(size_t)j] - mx);
                    sum += e;
                    for (int64_t d = 0; d < c.Dv; d++)
                        acc[(size_t)d] += e * (double)v[(size_t)(((s * c.H_kv + hk) * c.n_kv + j) * c.Dv + d)];
                }
                for (int64_t d = 0; d < c.Dv; d++) o[d] = (float)(acc[(size_t)d] / sum);
            }

    auto enc = [&](const std::vector<float> &f) {
        if (!f16) return as_bytes(f);
        std::vector<uint16_t> h(f.size());
        for (size_t i = 0; i < f.size(); i++) h[i] = orvik_fp32_to_fp16(f[i]);
        return as_bytes(h);
    };
    std::vector<Input> in = {{GGML_TYPE_F32, {c.D, c.n_q, c.H, c.S}, as_bytes(q)},
                             {c.kv_type, {c.D, c.n_kv, c.H_kv, c.S}, enc(k)},
                             {c.kv_type, {c.Dv, c.n_kv, c.H_kv, c.S}, enc(v)}};
    if (has_mask) {
        std::vector<uint16_t> mh(mask.size());
        for (size_t i = 0; i < mask.size(); i++) mh[i] = orvik_fp32_to_fp16(mask[i]);
        in.push_back({GGML_TYPE_F16, {c.n_kv, c.n_q_pad, c.M2, c.M3}, as_bytes(mh)});
    }
    const FaCase cc = c;
    // The tensors in t follow the order of `in`, so t[3] exists only when a mask was pushed.
    Builder b = [cc, has_mask](ggml_context *ctx, std::vector<ggml_tensor *> &t) {
        ggml_tensor *r =
            ggml_flash_attn_ext(ctx, t[0], t[1], t[2], has_mask ? t[3] : nullptr, cc.scale, cc.max_bias, cc.softcap);
        if (r) ggml_flash_attn_ext_set_prec(r, GGML_PREC_F32);
        if (r) {
            EXPECT_EQ(r->ne[0], cc.Dv);
            EXPECT_EQ(r->ne[1], cc.H);
            EXPECT_EQ(r->ne[2], cc.n_q);
            EXPECT_EQ(r->ne[3], cc.S);
        }
        return r;
    };
    std::vector<float> first;
    // Both runs are held to the reference, and the second must also equal the first bit for bit.
    // In one_key there are only 2 output rows, fewer than the 5 threads.
    for (int nt : {1, 5}) {
        std::vector<float> got;
        bool supported = false;
        ASSERT_TRUE(run_graph(in, b, nt, got, nullptr, &supported)) << c.name;
        EXPECT_TRUE(supported);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_TRUE(std::isfinite(got[i])) << c.name << " [" << i << "]";
            // The absolute part carries outputs near zero, the relative part larger ones: an
            // expected 0.5 may be off by 7e-5.
            ASSERT_NEAR(got[i], want[i], 2e-5 + 1e-4 * std::fabs(want[i])) << c.name << " [" << i << "]";
        }
        if (has_mask) {  // the fully masked row: query 0 of head 0, sequence 0
            for (int64_t d = 0; d < c.Dv; d++) EXPECT_EQ(got[(size_t)d], 0.0f);
        }
        if (first.empty()) first = got;
        else EXPECT_TRUE(same_bits(first, got)) << c.name << ": thread counts differ";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashAttn, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaCase> &i) { return std::string(i.param.name); });

// Edge parameters with a defined answer. An infinite (or huge) max_bias makes
// every ALiBi slope 0: masked keys stay masked (never 0 * -inf) and finite
// mask entries add nothing. A logit that overflows to +inf gives its row
// zeros, as the fused operation and the codec do; one that overflows to
// -inf only drops its key.
TEST(FlashAttnEdges, InfiniteSlopesKeepMasksAndOverflowingLogitsGiveZeros) {
    using attnref::Format;
    const Format f16{"f16", GGML_TYPE_F16, false, false};
    for (float max_bias : {INFINITY, 1e30f}) {
        const attnref::Shape s{32, 32, 2, 4, 2, 7, 1};
        std::vector<float> q = pattern((size_t)(s.D * s.n_q * s.H), 1), k = pattern((size_t)(s.D * s.T * s.H_kv), 2),
                           v = pattern((size_t)(s.Dv * s.T * s.H_kv), 3);
        std::vector<float> mask((size_t)(s.T * s.n_q));
        // These finite entries are 0, 0.5, 1 or 1.5, all exact in F16, so the mask needs no
        // rounding first. Each row of 7 keeps at least four keys.
        for (size_t i = 0; i < mask.size(); i++) mask[i] = i % 3 == 1 ? -INFINITY : 0.5f * (float)(i % 4);
        attnref::Params p;
        p.scale = 0.25f;
        p.max_bias = max_bias;
        p.mask = &mask;
        const std::vector<uint8_t> kb = attnref::quantize(f16, k, s.D), vb = attnref::quantize(f16, v, s.Dv);
        // Reference and graph share the same stored bytes. attention() tests for -inf before
        // multiplying by the slope, which matters here: 2^(-max_bias / 4) is 0 for both values,
        // and 0 * -inf would be NaN.
        const std::vector<double> want = attnref::attention(s, p, q, f16, kb, f16, vb);
        std::vector<uint16_t> mh(mask.size());
        for (size_t i = 0; i < mask.size(); i++) mh[i] = orvik_fp32_to_fp16(mask[i]);
        std::vector<Input> in = {{GGML_TYPE_F32, {s.D, s.n_q, s.H, 1}, as_bytes(q)},
                                 {GGML_TYPE_F16, {s.D, s.T, s.H_kv, 1}, kb},
                                 {GGML_TYPE_F16, {s.Dv, s.T, s.H_kv, 1}, vb},
                                 {GGML_TYPE_F16, {s.T, s.n_q, 1, 1}, as_bytes(mh)}};
        std::vector<float> got;
        ASSERT_TRUE(run_graph(
            in,
            [max_bias](ggml_context *c, std::vector<ggml_tensor *> &t) {
                return ggml_flash_attn_ext(c, t[0], t[1], t[2], t[3], 0.25f, max_bias, 0.0f);
            },
            3, got));
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_NEAR(got[i], want[i], 1e-5) << "max_bias " << max_bias << " [" << i << "]";
    }
    // Key 0 of a 16-value F32 cache is 3e38 everywhere: query 0 (all +1)
    // scores it +inf, query 1 (all -1) -inf; key 1 is ordinary.
    const int64_t D = 16;
    // The dot product with key 0 is 16 * 3e38 = 4.8e39, beyond float range but not double's, so
    // attnref::attention would not overflow and the expected values are stated directly below. F32
    // keys are needed because F16 stops at 65504.
    std::vector<float> q(2 * D), k(2 * D, 3e38f), v = pattern(2 * D, 4);
    for (int64_t d = 0; d < D; d++) {
        q[d] = 1.0f;
        q[D + d] = -1.0f;
        k[D + d] = 0.01f * (float)d;
    }
    std::vector<Input> in = {{GGML_TYPE_F32, {D, 2, 1, 1}, as_bytes(q)},
                             {GGML_TYPE_F32, {D, 2, 1, 1}, as_bytes(k)},
                             {GGML_TYPE_F32, {D, 2, 1, 1}, as_bytes(v)}};
    std::vector<float> got;
    ASSERT_TRUE(run_graph(
        in,
        [](ggml_context *c, std::vector<ggml_tensor *> &t) {
            return ggml_flash_attn_ext(c, t[0], t[1], t[2], nullptr, 1.0f, 0.0f, 0.0f);
        },
        2, got));
    for (int64_t d = 0; d < D; d++) {
        EXPECT_EQ(got[(size_t)d], 0.0f) << "a +inf logit: zeros [" << d << "]";
        // Key 1 scores a finite -1.2 for query 1 and is the only key left, so its softmax weight
        // is 1 and the output is its value row unchanged.
        EXPECT_NEAR(got[(size_t)(D + d)], v[(size_t)(D + d)], 1e-6) << "a -inf logit drops its key [" << d << "]";
    }
}

}  // namespace
