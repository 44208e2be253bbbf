// ggml_flash_attn_ext over every key format x every value format, against
// softmax attention in double precision over the rows the codec's decoders
// give back: each output within 1e-3 of the reference and each output row's
// L2 error below 1e-4 of its norm, over caches of 1, 33, 513 and 9000 tokens
// (one chunk, a chunk and a tail, several chunks, long chunks) with a mask
// holding -inf entries and a fully masked row, a soft-cap, and ALiBi slopes.
// Thread counts and SIMD levels give the same bits. At GGML_PREC_DEFAULT
// (Turbo3, Turbo4, TBQ4, Turbo3-TCQ and QJL keys scored as integers) the
// same holds with the error that the stated score bound gives the outputs;
// every other key format gives the GGML_PREC_F32 bits there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "attn_reference.h"
#include "graph_test_util.h"

// The CPU backend's budget for chunk results per pool run (cpu_attn.h).
extern "C" size_t ggml_cpu_orvik_attn_batch_bytes(size_t bytes);

using namespace graphtest;
using attnref::Format;

namespace {

const Format kKeys[] = {
    {"f16", GGML_TYPE_F16, false, true},
    {"turbo3", GGML_TYPE_TBQ3, false, true},
    {"turbo4", GGML_TYPE_TURBO4, false, true},
    {"tbq4", GGML_TYPE_TBQ4, false, true},
    {"turbo3_tcq", GGML_TYPE_TURBO3_TCQ, false, true},
    {"polar", GGML_TYPE_Q4_POLAR, false, true},
    {"polar_qjl", GGML_TYPE_Q4_POLAR, true, true},
    {"qjl", GGML_TYPE_QJL1_256, false, true},
    {"int8", GGML_TYPE_Q8_0, false, true},
    {"int4", GGML_TYPE_Q4_0, false, true},
};
const Format kValues[] = {
    {"f16", GGML_TYPE_F16, false, false},        {"tbq3", GGML_TYPE_TBQ3, false, false},
    {"tbq4", GGML_TYPE_TBQ4, false, false},      {"turbo4", GGML_TYPE_TURBO4, false, false},
    {"polar", GGML_TYPE_Q4_POLAR, false, false}, {"polar_qjl", GGML_TYPE_Q4_POLAR, true, false},
    {"int8", GGML_TYPE_Q8_0, false, false},      {"int4", GGML_TYPE_Q4_0, false, false},
};

enum class Extra { mask, softcap, alibi };
const char *extra_name(Extra e) { return e == Extra::mask ? "mask" : e == Extra::softcap ? "softcap" : "alibi"; }

struct Combo {
    Format k, v;
    int pick;  // which of the three the long cache runs
};

void PrintTo(const Combo &c, std::ostream *os) { *os << c.k.name << " keys, " << c.v.name << " values"; }

std::vector<Combo> combos() {
    std::vector<Combo> c;
    int i = 0;
    for (const Format &k : kKeys)
        for (const Format &v : kValues) c.push_back({k, v, i++ % 3});
    return c;
}

class FlashAttnFormats : public ::testing::TestWithParam<Combo> {};

// Runs one case at every SIMD level (1 thread) and at the widest with 7
// threads; all must give the same bits. Returns the widest level's output.
std::vector<float> run_all_paths(const std::vector<Input> &in, const Builder &b, const std::string &what) {
    std::vector<float> first;
    const std::vector<int> levels = cpu_levels();
    const int top = levels.front();
    for (int level : levels) {
        EXPECT_EQ(ggml_cpu_orvik_limit_simd(level), level);
        for (int nt : level == top ? std::vector<int>{1, 7} : std::vector<int>{1}) {
            std::vector<float> got;
            bool supported = false;
            EXPECT_TRUE(run_graph(in, b, nt, got, nullptr, &supported)) << what;
            EXPECT_TRUE(supported) << what;
            if (first.empty()) first = got;
            else
                EXPECT_TRUE(same_bits(first, got)) << what << ": level " << orvik_simd_name(level) << ", " << nt
                                                   << " threads differ from " << orvik_simd_name(top) << ", 1 thread";
        }
    }
    ggml_cpu_orvik_limit_simd(-1);
    return first;
}

void check_against(const std::vector<float> &got, const std::vector<double> &want, int64_t Dv,
                   const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    size_t bad = 0;
    for (size_t r = 0; r * (size_t)Dv < want.size(); r++) {
        double err2 = 0, norm2 = 0, worst = 0;
        for (int64_t d = 0; d < Dv; d++) {
            const size_t i = r * (size_t)Dv + (size_t)d;
            const double e = (double)got[i] - want[i];
            if (!std::isfinite(got[i])) worst = INFINITY;
            err2 += e * e;
            norm2 += want[i] * want[i];
            worst = std::max(worst, std::fabs(e));
        }
        if (!(worst <= 1e-3) || !(std::sqrt(err2) <= 1e-4 * std::sqrt(norm2))) {
            if (bad++ < 3)
                ADD_FAILURE() << what << ": row " << r << " max error " << worst << ", L2 error " << std::sqrt(err2)
                              << " against norm " << std::sqrt(norm2);
        }
    }
    EXPECT_EQ(bad, 0u) << what;
}

// One case: T stored tokens and a tail of Tt plain float tokens after them,
// with the mask, soft-cap or ALiBi, run on every path and checked against
// the double-precision reference.
// Whether the op scores these keys as integers at GGML_PREC_DEFAULT, and
// the bound of its score error in units of |q| |k| (ggml.h).
double int_score_bound(const Format &k) {
    if (k.type == GGML_TYPE_TBQ3) return 0.0248;
    if (k.type == GGML_TYPE_TURBO3_TCQ) return 2e-3;  // the codebook step's term, with room (ggml.h)
    if (k.type == GGML_TYPE_QJL1_256) return 0.0645;  // |k| the stored norm
    return k.type == GGML_TYPE_TURBO4 || k.type == GGML_TYPE_TBQ4 ? 0.0341 : 0.0;
}

// The largest norm of QJL key rows of D values as stored: the root of the
// sum of their blocks' squared bf16 norms (a row's score is the sum of its
// blocks', so Cauchy-Schwarz carries the bound over).
double qjl_max_norm(const std::vector<uint8_t> &kb, int64_t D) {
    const size_t nb = (size_t)(D / 128), rb = nb * sizeof(block_qjl1_256);
    double m = 0;
    for (size_t r = 0; r + rb <= kb.size(); r += rb) {
        double n2 = 0;
        for (size_t i = 0; i < nb; i++) {
            block_qjl1_256 b;
            std::memcpy(&b, &kb[r + i * sizeof b], sizeof b);
            const uint32_t w = (uint32_t)b.norm << 16;
            float f;
            std::memcpy(&f, &w, 4);
            n2 += (double)f * f;
        }
        m = std::max(m, std::sqrt(n2));
    }
    return m;
}

// Each output within `bound` of the reference.
void check_within(const std::vector<float> &got, const std::vector<double> &want, double bound,
                  const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    size_t bad = 0;
    for (size_t i = 0; i < want.size(); i++)
        if (!(std::fabs((double)got[i] - want[i]) <= bound) && bad++ < 3)
            ADD_FAILURE() << what << ": element " << i << " is " << got[i] << ", want " << want[i] << " within "
                          << bound;
    EXPECT_EQ(bad, 0u) << what;
}

double max_norm(const std::vector<double> &rows, int64_t d) {
    double m = 0;
    for (size_t r = 0; r * (size_t)d < rows.size(); r++) {
        double n2 = 0;
        for (int64_t i = 0; i < d; i++) n2 += rows[r * (size_t)d + (size_t)i] * rows[r * (size_t)d + (size_t)i];
        m = std::max(m, std::sqrt(n2));
    }
    return m;
}

void run_case(const Combo &c, int64_t T, int64_t Tt, Extra ex, float softcap = 4.0f,
              const std::vector<double> *want_override = nullptr, int64_t D = 128,
              enum ggml_prec prec = GGML_PREC_F32) {
    const bool longc = T >= 9000;
    attnref::Shape s{D, D, longc ? 1 : 3, 4, 2, T, longc ? 1 : 2};
    attnref::Params p;
    const int64_t Tn = T + Tt;
    std::vector<float> mask;
    const int64_t n_q_pad = s.n_q + 1;
    if (ex == Extra::mask) {
        mask = pattern((size_t)(Tn * n_q_pad), 9);
        for (size_t i = 0; i < mask.size(); i++) {
            mask[i] = orvik_fp16_to_fp32(orvik_fp32_to_fp16(mask[i]));
            if (i % 5 == 3) mask[i] = -INFINITY;
        }
        if (!longc)  // query position 0 sees no key at all
            for (int64_t j = 0; j < Tn; j++) mask[(size_t)j] = -INFINITY;
        p.mask = &mask;
        p.n_q_pad = n_q_pad;
    } else if (ex == Extra::softcap) {
        p.softcap = softcap;
    } else {
        p.max_bias = 8.0f;
    }
    std::vector<float> q = pattern((size_t)(s.D * s.n_q * s.H * s.S), 1, 0.8f);
    // The long cache repeats 1024 distinct rows (so that quantising it,
    // the trellis search above all, stays cheap): its chunks still
    // differ, and the merge still has every chunk to fold.
    const int64_t rows = T * s.H_kv * s.S, distinct = longc ? 1024 : rows;
    // (quantised and decoded block by block: a row of 256 is two rows of 128)
    const std::vector<float> kf = pattern((size_t)(s.D * distinct), 2, 0.9f);
    const std::vector<float> vf = pattern((size_t)(s.Dv * distinct), 3);
    auto tiled = [&](const std::vector<uint8_t> &b) {
        if (distinct == 0) return std::vector<uint8_t>();
        const size_t rb = b.size() / (size_t)distinct;
        std::vector<uint8_t> all((size_t)rows * rb);
        for (int64_t r = 0; r < rows; r++) std::memcpy(&all[(size_t)r * rb], &b[(size_t)(r % distinct) * rb], rb);
        return all;
    };
    const std::vector<uint8_t> kb = tiled(attnref::quantize(c.k, kf, s.D));
    const std::vector<uint8_t> vb = tiled(attnref::quantize(c.v, vf, s.Dv));
    const std::vector<float> kt = pattern((size_t)(s.D * Tt * s.H_kv * s.S), 5, 0.9f);
    const std::vector<float> vt = pattern((size_t)(s.Dv * Tt * s.H_kv * s.S), 6);
    if (Tt > 0) {
        p.k_tail = &kt;
        p.v_tail = &vt;
        p.T_tail = Tt;
    }
    const std::vector<double> want =
        want_override ? *want_override : attnref::attention(s, p, q, c.k, kb, c.v, vb);

    std::vector<Input> in = {{GGML_TYPE_F32, {s.D, s.n_q, s.H, s.S}, as_bytes(q)},
                             {c.k.type, {s.D, T, s.H_kv, s.S}, kb},
                             {c.v.type, {s.Dv, T, s.H_kv, s.S}, vb}};
    if (p.mask) {
        std::vector<uint16_t> mh(mask.size());
        for (size_t i = 0; i < mask.size(); i++) mh[i] = orvik_fp32_to_fp16(mask[i]);
        in.push_back({GGML_TYPE_F16, {Tn, n_q_pad, 1, 1}, as_bytes(mh)});
    }
    const size_t tail_at = in.size();
    if (Tt > 0) {
        in.push_back({GGML_TYPE_F32, {s.D, Tt, s.H_kv, s.S}, as_bytes(kt)});
        in.push_back({GGML_TYPE_F32, {s.Dv, Tt, s.H_kv, s.S}, as_bytes(vt)});
    }
    const attnref::Params pc = p;
    const Combo cc = c;
    Builder b = [pc, cc, tail_at, prec](ggml_context *ctx, std::vector<ggml_tensor *> &t) {
        ggml_tensor *r = ggml_flash_attn_ext(ctx, t[0], t[1], t[2], pc.mask ? t[3] : nullptr, pc.scale, pc.max_bias,
                                             pc.softcap);
        if (r) ggml_flash_attn_ext_set_prec(r, prec);
        if (r) ggml_flash_attn_ext_set_polar_use_qjl(r, cc.k.use_qjl, cc.v.use_qjl);
        if (r && pc.T_tail > 0) ggml_flash_attn_ext_set_tail(r, t[tail_at], t[tail_at + 1]);
        return r;
    };
    const std::string what = std::string(c.k.name) + " x " + c.v.name + ", head " + std::to_string(D) + ", " +
                             std::to_string(T) + " tokens + " +
                             std::to_string(Tt) + " in the tail, " + extra_name(ex) +
                             (ex == Extra::softcap ? " " + std::to_string(softcap) : "") +
                             (prec == GGML_PREC_DEFAULT ? ", default precision" : "");
    const std::vector<float> got = run_all_paths(in, b, what);
    const double beta = prec == GGML_PREC_DEFAULT ? int_score_bound(c.k) : 0.0;
    if (beta > 0 && T > 0) {
        // A score error of at most beta |q| |k| moves every logit by at most
        // eps = scale beta max|q| max|k| (a soft-cap only shrinks it), so
        // each softmax weight by a factor within exp(+-2 eps): an output
        // moves by at most (exp(2 eps) - 1) max |v|.
        std::vector<double> qd(q.begin(), q.end()), kd((size_t)(distinct * s.D)), vd;
        const size_t krb = kb.size() / (size_t)rows;
        for (int64_t r = 0; r < distinct; r++) attnref::dequantize(c.k, &kb[(size_t)r * krb], s.D, &kd[(size_t)(r * s.D)]);
        double vmax = 0;
        std::vector<double> vrow((size_t)s.Dv);
        const size_t vrb = vb.size() / (size_t)rows;
        for (int64_t r = 0; r < distinct; r++) {
            attnref::dequantize(c.v, &vb[(size_t)r * vrb], s.Dv, vrow.data());
            for (double x : vrow) vmax = std::max(vmax, std::fabs(x));
        }
        for (float x : vt) vmax = std::max(vmax, (double)std::fabs(x));
        const double knorm = c.k.type == GGML_TYPE_QJL1_256 ? qjl_max_norm(kb, s.D) : max_norm(kd, s.D);
        const double eps = (double)p.scale * beta * max_norm(qd, s.D) * knorm;
        check_within(got, want, std::expm1(2 * eps) * vmax + 1e-3, what);
    } else {
        check_against(got, want, s.Dv, what);
    }
    if (prec == GGML_PREC_DEFAULT && (beta == 0 || T == 0)) {
        // Keys the op scores with floats at both precisions: the same bits.
        Builder bf = [b](ggml_context *ctx, std::vector<ggml_tensor *> &t) {
            ggml_tensor *r = b(ctx, t);
            if (r) ggml_flash_attn_ext_set_prec(r, GGML_PREC_F32);
            return r;
        };
        std::vector<float> f32;
        ASSERT_TRUE(run_graph(in, bf, 1, f32, nullptr, nullptr)) << what;
        EXPECT_TRUE(same_bits(f32, got)) << what << ": differs from GGML_PREC_F32";
    }
    if (p.mask && !longc) {  // the fully masked row (position 0, every head) is zeros
        for (int64_t h = 0; h < s.H; h++)
            for (int64_t d = 0; d < s.Dv; d++) EXPECT_EQ(got[(size_t)(h * s.Dv + d)], 0.0f) << what;
    }
}

// Whether a format takes rows of 64 values here: the float rows, and the
// formats of 32-value blocks (TBQ4, and TBQ3 as values; TBQ3 keys are one
// 128-value rotation) where the tensor layer makes 64-value rows of them.
bool takes64(const Format &f) {
    const bool f32blocks = f.type == GGML_TYPE_TBQ4 || (f.type == GGML_TYPE_TBQ3 && !f.key);
    return f.type == GGML_TYPE_F16 || f.type == GGML_TYPE_F32 || attnref::int_blocks(f) ||
           (f32blocks && 64 % ggml_blck_size(f.type) == 0);
}

// Caches of 1, 33, 513 and 9000 tokens with every extra (the long one runs
// one of the three, rotating over the combinations); a tail of plain rows
// after 33 stored tokens, after 513 (two tail chunks, rotating), and with no
// stored token at all; heads of 256 (two blocks a row) and, for the formats
// that take it, 64, over two chunks and a tail, rotating.
TEST_P(FlashAttnFormats, MatchTheDequantisedReference) {
    const Combo c = GetParam();
    struct Size {
        int64_t T, Tt;
        bool rotate;  // only the extra the combination picks
        int64_t D;
    };
    const Size sizes[] = {{0, 37, false, 128},   {1, 0, false, 128},    {33, 20, false, 128},
                          {513, 0, false, 128},  {513, 300, true, 128}, {9000, 0, true, 128},
                          {300, 40, true, 256}, {300, 40, true, 64}};
    const Extra extras[] = {Extra::mask, Extra::softcap, Extra::alibi};
    for (const Size &z : sizes) {
        if (z.D == 64 && !(takes64(c.k) && takes64(c.v))) continue;
        for (Extra ex : extras)
            if (!z.rotate || (int)ex == c.pick) run_case(c, z.T, z.Tt, ex, 4.0f, nullptr, z.D);
    }
    // The GGML_PREC_DEFAULT column: the extra the combination picks.
    for (const Size &z : sizes) {
        if (z.T >= 9000 || (z.D == 64 && !(takes64(c.k) && takes64(c.v)))) continue;
        run_case(c, z.T, z.Tt, extras[c.pick], 4.0f, nullptr, z.D, GGML_PREC_DEFAULT);
    }
}

INSTANTIATE_TEST_SUITE_P(Combos, FlashAttnFormats, ::testing::ValuesIn(combos()),
                         [](const ::testing::TestParamInfo<Combo> &i) {
                             return std::string("k_") + i.param.k.name + "_v_" + i.param.v.name;
                         });

// A soft-cap far above every logit changes nothing: the result is the
// uncapped attention (not the uniform average a cap * tanh(x / cap) that
// loses x / cap beside 1 would give); an ordinary cap still caps.
TEST(FlashAttnSoftcap, HugeCapsGiveTheUncappedResult) {
    const Format vals{"tbq3", GGML_TYPE_TBQ3, false, false};
    for (const Format &k : {kKeys[0], kKeys[2], kKeys[7]}) {
        const Combo c{k, vals, 0};
        attnref::Shape s{128, 128, 3, 4, 2, 513, 2};
        attnref::Params p;
        std::vector<float> q = pattern((size_t)(s.D * s.n_q * s.H * s.S), 1, 0.8f);
        const std::vector<uint8_t> kb = attnref::quantize(k, pattern((size_t)(s.D * s.T * s.H_kv * s.S), 2, 0.9f), s.D);
        const std::vector<uint8_t> vb = attnref::quantize(vals, pattern((size_t)(s.Dv * s.T * s.H_kv * s.S), 3), s.Dv);
        const std::vector<double> uncapped = attnref::attention(s, p, q, k, kb, vals, vb);
        for (float cap : {1e6f, 1e30f, 3e38f}) run_case(c, 513, 0, Extra::softcap, cap, &uncapped);
        run_case(c, 513, 0, Extra::softcap, 0.5f);
    }
}

}  // namespace

namespace {

// A causal prefill (the last P positions of the cache, k's tokens then a
// tail's, position i seeing every token up to T + Tt - P + i) gives, row for
// row, the bits of each position's own decode step, with the query positions
// taken in several batches, and matches the reference.
TEST(FlashAttnPrefill, EachPositionHasTheBitsOfItsDecodeStep) {
    const Format f16k{"f16", GGML_TYPE_F16, false, true}, turbo4{"turbo4", GGML_TYPE_TURBO4, false, true};
    const Format polar_qjl{"polar_qjl", GGML_TYPE_Q4_POLAR, true, true}, qjl{"qjl", GGML_TYPE_QJL1_256, false, true};
    const Format f16v{"f16", GGML_TYPE_F16, false, false}, tbq3{"tbq3", GGML_TYPE_TBQ3, false, false};
    const Format polar{"polar", GGML_TYPE_Q4_POLAR, false, false}, tbq4{"tbq4", GGML_TYPE_TBQ4, false, false};
    const Format int8k{"int8", GGML_TYPE_Q8_0, false, true}, int4v{"int4", GGML_TYPE_Q4_0, false, false};
    const Combo pairs[] = {{f16k, f16v, 0}, {turbo4, tbq3, 0}, {polar_qjl, polar, 0}, {qjl, tbq4, 0}, {int8k, int4v, 0}};
    const attnref::Shape s{128, 128, 24, 4, 2, 700, 2};
    const int64_t Tt = 20, Tn = s.T + Tt, P = s.n_q;
    std::vector<float> mask((size_t)(Tn * P));
    for (int64_t i = 0; i < P; i++)
        for (int64_t j = 0; j < Tn; j++) mask[(size_t)(i * Tn + j)] = j <= Tn - P + i ? 0.0f : -INFINITY;
    std::vector<uint16_t> mh(mask.size());
    for (size_t i = 0; i < mask.size(); i++) mh[i] = orvik_fp32_to_fp16(mask[i]);
    const std::vector<float> q = pattern((size_t)(s.D * P * s.H * s.S), 1, 0.8f);
    const std::vector<float> kt = pattern((size_t)(s.D * Tt * s.H_kv * s.S), 5, 0.9f);
    const std::vector<float> vt = pattern((size_t)(s.Dv * Tt * s.H_kv * s.S), 6);
    // About five positions a batch.
    const size_t budget_was = ggml_cpu_orvik_attn_batch_bytes((size_t)s.H * s.S * 4 * (144 * 4 + 12) * 5);
    for (const Combo &c : pairs) {
        const std::vector<uint8_t> kb = attnref::quantize(c.k, pattern((size_t)(s.D * s.T * s.H_kv * s.S), 2, 0.9f), s.D);
        const std::vector<uint8_t> vb = attnref::quantize(c.v, pattern((size_t)(s.Dv * s.T * s.H_kv * s.S), 3), s.Dv);
        attnref::Params p;
        p.mask = &mask;
        p.n_q_pad = P;
        p.k_tail = &kt;
        p.v_tail = &vt;
        p.T_tail = Tt;
        const std::vector<double> want = attnref::attention(s, p, q, c.k, kb, c.v, vb);
        const Combo cc = c;
        // Both precisions: the integer scores of Turbo4 and QJL keys at
        // GGML_PREC_DEFAULT keep the prefill's bits those of the decode steps.
        for (enum ggml_prec prec : {GGML_PREC_F32, GGML_PREC_DEFAULT}) {
            Builder b = [cc, prec](ggml_context *ctx, std::vector<ggml_tensor *> &t) {
                ggml_tensor *r = ggml_flash_attn_ext(ctx, t[0], t[1], t[2], t[3], 0.0883883461f, 0.0f, 0.0f);
                if (r) ggml_flash_attn_ext_set_prec(r, prec);
                if (r) ggml_flash_attn_ext_set_polar_use_qjl(r, cc.k.use_qjl, cc.v.use_qjl);
                if (r) ggml_flash_attn_ext_set_tail(r, t[4], t[5]);
                return r;
            };
            const std::string what =
                std::string(c.k.name) + " x " + c.v.name + (prec == GGML_PREC_DEFAULT ? ", default precision" : "");
            std::vector<Input> in = {{GGML_TYPE_F32, {s.D, P, s.H, s.S}, as_bytes(q)},
                                     {c.k.type, {s.D, s.T, s.H_kv, s.S}, kb},
                                     {c.v.type, {s.Dv, s.T, s.H_kv, s.S}, vb},
                                     {GGML_TYPE_F16, {Tn, P, 1, 1}, as_bytes(mh)},
                                     {GGML_TYPE_F32, {s.D, Tt, s.H_kv, s.S}, as_bytes(kt)},
                                     {GGML_TYPE_F32, {s.Dv, Tt, s.H_kv, s.S}, as_bytes(vt)}};
            const std::vector<float> pre = run_all_paths(in, b, what + ", prefill");
            if (prec == GGML_PREC_F32) check_against(pre, want, s.Dv, what + ", prefill");
            for (int64_t i = 0; i < P; i++) {
                // Position i alone: its query rows and its mask row.
                std::vector<float> qi((size_t)(s.D * s.H * s.S));
                for (int64_t sq = 0; sq < s.S; sq++)
                    for (int64_t h = 0; h < s.H; h++)
                        std::memcpy(&qi[(size_t)((sq * s.H + h) * s.D)], &q[(size_t)(((sq * s.H + h) * P + i) * s.D)],
                                    sizeof(float) * (size_t)s.D);
                std::vector<uint16_t> mi(mh.begin() + i * Tn, mh.begin() + (i + 1) * Tn);
                std::vector<Input> one = in;
                one[0] = {GGML_TYPE_F32, {s.D, 1, s.H, s.S}, as_bytes(qi)};
                one[3] = {GGML_TYPE_F16, {Tn, 1, 1, 1}, as_bytes(mi)};
                std::vector<float> dec;
                ASSERT_TRUE(run_graph(one, b, 3, dec)) << what;
                for (int64_t sq = 0; sq < s.S; sq++)
                    EXPECT_EQ(0, std::memcmp(&dec[(size_t)(sq * s.H * s.Dv)], &pre[(size_t)((sq * P + i) * s.H * s.Dv)],
                                             sizeof(float) * (size_t)(s.H * s.Dv)))
                        << what << ": position " << i << ", sequence " << sq << " differs from its decode step";
            }
        }
    }
    ggml_cpu_orvik_attn_batch_bytes(budget_was);
}

}  // namespace
