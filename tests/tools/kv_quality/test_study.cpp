// The attention study: seeded regression figures with margins, the
// observations the report exists to show, the scenarios' calibration, the
// kernels against the reference, the computed verdicts and frontier, and the
// JSON's shape. Everything is seeded and bit-exact, so the margins only
// leave room for deliberate changes of the codecs or the scenarios.
#include "codecs.h"
#include "flash_op.h"
#include "json_reader.h"
#include "kvq_util.h"
#include "scenarios.h"
#include "study.h"
#include "orvik_kv_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using kvq_test::Json;
using kvq_test::JsonReader;

constexpr uint64_t kSeed = 20261220;
constexpr int kGroup = 4;  // query heads per key/value head: 32 over 8

kvq::StudyOptions options() {
    kvq::StudyOptions o;
    o.seed = kSeed;
    o.needle_trials = 8;
    return o;
}

kvq::StudyResult study(kvq::Geometry g, int tokens, int samples, int trials) {
    const kvq::StudyOptions o = options();
    return kvq::measure_heads(
        kvq::geometry_name(g), "test", samples,
        [&](int i) {
            return kvq::make_head_sample(g, tokens, kGroup, trials, o.scale, kvq::util::mix_seed(kSeed, tokens, i));
        },
        o);
}

// Realistic heads at 4096 tokens: 8 key/value heads, 32 queries per family, 64 needle trials.
const kvq::StudyResult &realistic() {
    static const kvq::StudyResult r = study(kvq::Geometry::Realistic, 4096, 8, 8);
    return r;
}

// Isotropic heads: 16 key/value heads of 1024 tokens, 64 queries.
const kvq::StudyResult &isotropic() {
    static const kvq::StudyResult r = study(kvq::Geometry::Isotropic, 1024, 16, 8);
    return r;
}

const kvq::KeyRow &key(const kvq::StudyResult &s, const std::string &c) {
    const kvq::KeyRow *r = kvq::find_key_row(s, c);
    if (!r) {
        ADD_FAILURE() << "no key row " << c;
        static const kvq::KeyRow none;
        return none;
    }
    return *r;
}

const kvq::KeyFamilyFigures &fam(const kvq::KeyRow &r, const std::string &f, double t = 1) {
    const kvq::KeyFamilyFigures *x = kvq::find_family(r, f, t);
    if (!x) {
        ADD_FAILURE() << r.codec << ": no family " << f;
        static const kvq::KeyFamilyFigures none;
        return none;
    }
    return *x;
}

// The largest mean KL over the families at temperature 1.
double worst_kl(const kvq::KeyRow &r) {
    double m = 0;
    for (const kvq::KeyFamilyFigures &f : r.families)
        if (f.temperature == 1) m = std::max(m, f.kl_mean);
    return m;
}

// ---- regression figures ------------------------------------------------------------

TEST(StudyFigures, RealisticHeadsStayWithinTheirMargins) {
    // Logit error / spread on the sink + diffuse queries and the worst family's
    // mean KL (this set: Turbo4 and TBQ4 0.136 / 0.044, Polar 0.121 / 0.029,
    // Turbo3-TCQ 0.153 / 0.066, Turbo3 0.194 / 0.107, QJL 0.826 / 1.48). Upper
    // limits about 10 % above, lower ones at about 0.7 of them: those catch a
    // measurement that lost its error (exact rows in place of the format's).
    struct Case {
        const char *codec;
        double ratio_lo, ratio_hi, kl_lo, kl_hi;
    };
    const Case cases[] = {
        {"turbo4", 0.095, 0.15, 0.030, 0.050},  {"tbq4", 0.095, 0.15, 0.030, 0.050},
        {"polar", 0.085, 0.14, 0.020, 0.050},   {"turbo3_tcq", 0.105, 0.17, 0.045, 0.120},
        {"turbo3", 0.135, 0.215, 0.075, 0.250}, {"qjl", 0.75, 0.91, 1.0, 2.0},
        {"f16", 0.0, 0.002, 0.0, 1e-6},
    };
    for (const Case &c : cases) {
        const kvq::KeyRow &r = key(realistic(), c.codec);
        const double ratio = fam(r, "sink_diffuse").err_spread, kl = worst_kl(r);
        EXPECT_GE(ratio, c.ratio_lo) << c.codec;
        EXPECT_LE(ratio, c.ratio_hi) << c.codec;
        EXPECT_GE(kl, c.kl_lo) << c.codec;
        EXPECT_LE(kl, c.kl_hi) << c.codec;
    }
}

TEST(StudyFigures, RotationPaysOnOutlierKeysNotOnIidRows) {
    // On i.i.d. rows a plain int4 block quantiser reconstructs better than
    // Turbo4; on keys with outlier channels its attention is clearly worse.
    EXPECT_LT(key(isotropic(), "int4").nmse, key(isotropic(), "turbo4").nmse);
    for (const char *f : {"sink_diffuse", "heavy_hitters", "iid"}) {
        EXPECT_GT(fam(key(realistic(), "int4"), f).kl_mean, 1.3 * fam(key(realistic(), "turbo4"), f).kl_mean) << f;
        EXPECT_GT(fam(key(realistic(), "int3"), f).kl_mean, 1.3 * fam(key(realistic(), "turbo3"), f).kl_mean) << f;
    }
}

TEST(StudyFigures, QjlLogitNoiseMatchesTheSketchTheory) {
    // On isotropic keys the estimator's noise over the logit spread is
    // sqrt(pi d / 2m) = sqrt(pi 128 / 512) (less a term of order 1/d), and it
    // is unbiased.
    const kvq::KeyFamilyFigures &f = fam(key(isotropic(), "qjl"), "iid");
    const double theory = std::sqrt(M_PI * 128 / 512);
    EXPECT_NEAR(f.err_spread, theory, 0.05 * theory);
    EXPECT_LT(std::fabs(f.slope), 3 * f.slope_se) << "slope " << f.slope << " se " << f.slope_se;
    EXPECT_GT(f.slope_se, 0.0);
    // The ratio does not depend on the temperature: scaling the query scales both.
    const kvq::KeyRow &r = key(realistic(), "qjl");
    for (double t : kvq::temperature_sweep())
        EXPECT_NEAR(fam(r, "sink_diffuse", t).err_spread, fam(r, "sink_diffuse").err_spread, 1e-3) << t;
}

TEST(StudyFigures, NeedleSweepsBehave) {
    const std::vector<double> &gaps = kvq::needle_gaps();
    for (const kvq::StudyResult *s : {&realistic(), &isotropic()}) {
        // Exact keys find every needle; the exact mass on the needles grows with the lead.
        const kvq::KeyRow &f16 = key(*s, "f16");
        for (int w = 0; w < 2; ++w) {
            EXPECT_EQ(f16.needles[w].trials, s == &realistic() ? 64 : 128);
            EXPECT_EQ(f16.needles[w].gap99, gaps[0]) << s->geometry;
            for (size_t g = 1; g < gaps.size(); ++g)
                EXPECT_GT(f16.needles[w].exact_mass[g], f16.needles[w].exact_mass[g - 1]) << s->geometry << " " << g;
        }
        // The sketch misses small leads and finds large ones.
        const kvq::NeedleFigures &q = key(*s, "qjl").needles[0];
        EXPECT_LT(q.recall.front(), 0.9) << s->geometry;
        EXPECT_EQ(q.recall.back(), 1.0) << s->geometry;
        EXPECT_GT(q.gap99, 1.0) << s->geometry;
        EXPECT_LE(q.gap99, 16.0) << s->geometry;
        for (size_t g = 0; g < gaps.size(); ++g) {
            EXPECT_LE(q.mass[g], 1.0);
            EXPECT_GE(q.recall[g], 0.0);
        }
    }
}

TEST(StudyFigures, KeyErrorsReachOutputsAndValueErrorsDoNotReachWeights) {
    for (const kvq::StudyResult *s : {&realistic(), &isotropic()}) {
        const std::string mf = kvq::main_family(*s);
        for (const auto &kv : {std::pair<const char *, const char *>{"turbo4", "tbq4"}, {"turbo3", "tbq3"},
                               {"polar", "polar"}}) {
            const kvq::ValueRow *v = kvq::find_value_row(*s, kv.second);
            const kvq::PairRow *p = kvq::find_pair_row(*s, kv.first, kv.second);
            ASSERT_TRUE(v && p) << kv.first << ":" << kv.second;
            const auto out = [&](const std::vector<kvq::OutputFigures> &fs) {
                for (const kvq::OutputFigures &f : fs)
                    if (f.family == mf && f.temperature == 1) return f.out_rel_v;
                return std::nan("");
            };
            const double k = fam(key(*s, kv.first), mf).out_rel_v, vo = out(v->families), both = out(p->families);
            // Both sides quantised err more than either side alone, and less than the two added.
            EXPECT_GT(both, std::max(k, vo)) << s->geometry << " " << kv.first << ":" << kv.second;
            EXPECT_LT(both, k + vo) << s->geometry << " " << kv.first << ":" << kv.second;
        }
    }
}

// ---- scenarios ---------------------------------------------------------------------

TEST(StudyScenarios, RealisticFamiliesHitTheirTargets) {
    const double scale = options().scale;
    const int T = 2048;
    const kvq::HeadSample s = kvq::make_head_sample(kvq::Geometry::Realistic, T, kGroup, 4, scale, 99);
    const kvq::FamilyTargets &ft = kvq::family_targets();
    ASSERT_EQ(s.families.size(), 3 + kvq::temperature_sweep().size());
    std::vector<double> norms;
    for (int t = 0; t < T; ++t) norms.push_back(std::sqrt(kvq::util::dot_d(&s.keys[t * 128u], &s.keys[t * 128u])));
    std::vector<double> sorted = norms;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_LT(norms[0], 0.5 * sorted[T / 2]) << "the sink key is short";
    for (const kvq::QueryFamily &f : s.families) {
        if (f.temperature != 1 || f.name == "iid") continue;
        ASSERT_EQ(f.count(), kGroup);
        for (int i = 0; i < f.count(); ++i) {
            std::vector<double> x(T), p(T);
            double mx = -1e300, z = 0, m = 0, v = 0;
            for (int t = 0; t < T; ++t)
                mx = std::max(mx, x[t] = scale * kvq::util::dot_d(&f.queries[i * 128u], &s.keys[t * 128u]));
            for (int t = 0; t < T; ++t) z += p[t] = std::exp(x[t] - mx);
            for (int t = 0; t < T; ++t) p[t] /= z;
            for (int t = 1; t < T; ++t) m += x[t] / (T - 1);
            for (int t = 1; t < T; ++t) v += (x[t] - m) * (x[t] - m) / (T - 1);
            if (f.name == "sink_diffuse") {
                // Float rounding of the query moves the solved mass a little.
                EXPECT_GE(p[0], ft.sink_mass_lo - 1e-3) << i;
                EXPECT_LE(p[0], ft.sink_mass_hi + 1e-3) << i;
                EXPECT_GE(std::sqrt(v), ft.spread_lo - 1e-2) << i;
            } else {
                // The hitters lie among the last tokens and take their share
                // together; the window's other tokens add about their diffuse share.
                double window = 0;
                int top = 1;
                for (int t = T - ft.hitter_window; t < T; ++t) window += p[t];
                for (int t = 1; t < T; ++t)
                    if (p[t] > p[top]) top = t;
                EXPECT_GE(top, T - ft.hitter_window) << i;
                EXPECT_GE(window, ft.hh_mass_lo - 1e-3) << i;
                EXPECT_LE(window, ft.hh_mass_hi + 0.05) << i;
            }
        }
    }
    // The same seed makes the same head, another seed another one.
    const kvq::HeadSample again = kvq::make_head_sample(kvq::Geometry::Realistic, T, kGroup, 4, scale, 99);
    EXPECT_EQ(again.keys, s.keys);
    EXPECT_EQ(again.needle_positions, s.needle_positions);
    EXPECT_NE(kvq::make_head_sample(kvq::Geometry::Realistic, T, kGroup, 4, scale, 100).keys, s.keys);
}

TEST(StudyScenarios, NeedlePositionsAreDistinctAndSkipTheSink) {
    for (int tokens : {6, 7, 100}) {
        const std::vector<int> p = kvq::draw_needle_positions(50, tokens, 5);
        ASSERT_EQ(p.size(), 250u);
        for (size_t i = 0; i < 50; ++i) {
            for (size_t k = 0; k < 5; ++k) {
                EXPECT_GE(p[5 * i + k], 1);
                EXPECT_LT(p[5 * i + k], tokens);
            }
            const std::vector<int> four(p.begin() + static_cast<long>(5 * i + 1),
                                        p.begin() + static_cast<long>(5 * i + 5));
            for (size_t a = 0; a < 4; ++a)
                for (size_t b = a + 1; b < 4; ++b) EXPECT_NE(four[a], four[b]) << tokens << " trial " << i;
        }
    }
}

TEST(StudyScenarios, UserHeadsTakeTheirQueriesOrTheirLastKeys) {
    kvq::UserCache c;
    c.kv_heads = 2;
    c.tokens = 40;
    c.keys.resize(2 * 40 * 128);
    c.values.resize(2 * 40 * 128);
    for (size_t i = 0; i < c.keys.size(); ++i) c.keys[i] = static_cast<float>(i), c.values[i] = -static_cast<float>(i);
    // No queries: the last 10 keys of the head are its queries and leave the cache.
    kvq::HeadSample s = kvq::user_head_sample(c, 1, 3, 7);
    EXPECT_EQ(s.tokens, 30);
    ASSERT_EQ(s.families.size(), 1u);
    EXPECT_EQ(s.families[0].name, "later_keys");
    EXPECT_EQ(s.families[0].count(), 10);
    EXPECT_EQ(s.families[0].queries[0], c.keys[(40 + 30) * 128]);
    EXPECT_EQ(s.keys[0], c.keys[40 * 128]);
    EXPECT_EQ(s.values.back(), c.values[(40 + 30) * 128 - 1]);
    EXPECT_EQ(s.needle_trials(), 3);
    // Given queries: head 1 takes query heads 2 and 3 of four.
    c.query_heads = 4;
    c.queries_per_head = 2;
    c.queries.resize(4 * 2 * 128);
    for (size_t i = 0; i < c.queries.size(); ++i) c.queries[i] = static_cast<float>(i);
    s = kvq::user_head_sample(c, 1, 16, 7);
    EXPECT_EQ(s.tokens, 40);
    EXPECT_EQ(s.families[0].name, "given");
    ASSERT_EQ(s.families[0].count(), 4);
    EXPECT_EQ(s.families[0].queries[0], c.queries[2 * 2 * 128]);
    EXPECT_EQ(s.needle_trials(), 4);
}

// ---- codecs ------------------------------------------------------------------------

TEST(StudyCodecs, EveryFormatReturnsTheInputDomain) {
    // A reconstruction left in a rotated or transformed domain has an error near 2.
    kvq::util::Rng rng(3);
    std::vector<float> x(64 * 128), y(x.size());
    for (float &v : x) v = static_cast<float>(rng.normal());
    for (const kvq::Codec &c : kvq::study_codecs()) {
        c.roundtrip(x.data(), 64, y.data(), kvq::study_env(x.data(), 64));
        double num = 0, den = 0;
        for (size_t i = 0; i < x.size(); ++i) num += (y[i] - x[i]) * (y[i] - x[i]), den += x[i] * x[i];
        EXPECT_LT(num / den, c.name == "qjl" ? 0.9 : c.bits < 4 ? 0.07 : 0.02) << c.name;
        EXPECT_GT(num / den, 0.0) << c.name;
    }
}

TEST(StudyCodecs, IntegerBlocksUseEveryCodeAndStayInTheirBlock) {
    std::vector<float> x(128);
    for (int i = 0; i < 128; ++i) x[i] = 0.01f * static_cast<float>((i * 37) % 101 - 50);
    x[5] = 3.0f;     // block 0's extreme
    x[40] = -0.75f;  // block 1's extreme: a power-of-two scale, so exact
    std::vector<float> y(128);
    for (int bits : {3, 4, 8}) {
        kvq::int_block_roundtrip(bits, x.data(), 1, y.data());
        EXPECT_EQ(y[40], -0.75f) << bits;
        EXPECT_NEAR(y[5], 3.0f, 3.0f / 1024) << bits;  // the half scale's rounding
        // A change in block 0 leaves the other blocks alone.
        std::vector<float> x2 = x, y2(128);
        x2[7] = 100.0f;
        kvq::int_block_roundtrip(bits, x2.data(), 1, y2.data());
        for (int i = 32; i < 128; ++i) EXPECT_EQ(y2[i], y[i]) << bits << " " << i;
    }
    // More bits, less error; in place works.
    double prev = 1e9;
    for (int bits : {3, 4, 8}) {
        std::vector<float> z = x;
        kvq::int_block_roundtrip(bits, z.data(), 1, z.data());
        double e = 0;
        for (int i = 0; i < 128; ++i) e += (z[i] - x[i]) * (z[i] - x[i]);
        EXPECT_LT(e, prev) << bits;
        prev = e;
    }
    // Zeros stay zeros.
    std::vector<float> zero(128, 0.0f);
    kvq::int_block_roundtrip(4, zero.data(), 1, y.data());
    for (float v : y) EXPECT_EQ(v, 0.0f);
}

// ---- kernels -----------------------------------------------------------------------

TEST(StudyKernels, FusedKernelsAndTheCachesAttentionMatchTheReference) {
    const kvq::StudyOptions o = options();
    const kvq::HeadSample s = kvq::make_head_sample(kvq::Geometry::Realistic, 700, kGroup, 0, o.scale, 5);
    const std::vector<kvq::KernelCheck> checks = kvq::check_kernels(s, o);
    std::map<std::string, const kvq::KernelCheck *> by;
    for (const kvq::KernelCheck &c : checks) by[c.name] = &c;
    for (const char *n : {"fused_qjl_tbq3", "fused_qjl_polar", "fused_qjl_polar_qjl"}) ASSERT_TRUE(by.count(n)) << n;
    // Every pair of the study that the cache's attention takes is checked,
    // and it takes the compressed pairs of the cache.
    for (const char *p : {"f16/f16", "turbo4/tbq4", "turbo4/tbq3", "tbq4/tbq4", "polar/polar", "polar_qjl/polar_qjl",
                          "qjl/tbq3", "qjl/polar", "qjl/polar_qjl", "turbo3/tbq3", "turbo3_tcq/tbq3"}) {
        const std::string k = std::string(p).substr(0, std::string(p).find('/'));
        EXPECT_TRUE(kvq::flash_op_takes(k, std::string(p).substr(k.size() + 1))) << p;
    }
    for (const kvq::PairSpec &p : kvq::study_pairs())
        if (kvq::flash_op_takes(p.keys, p.values)) {
            EXPECT_TRUE(by.count(std::string("cache_attend_") + p.keys + "_" + p.values)) << p.keys << "/" << p.values;
        }
    for (const kvq::KernelCheck &c : checks) {
        EXPECT_TRUE(c.pass) << c.name << " max |diff| " << c.max_abs << " " << c.note;
        EXPECT_EQ(c.queries, 6 * kGroup) << c.name;
        EXPECT_TRUE(std::isfinite(c.out_rel_exact) && c.out_rel_exact > 0) << c.name;
    }
    // The QJL kernels err like QJL keys; the F16 one hardly at all.
    EXPECT_GT(by["fused_qjl_tbq3"]->out_rel_exact, 0.3);
    EXPECT_LT(by["cache_attend_f16_f16"]->out_rel_exact, 0.01);
}

TEST(StudyKernels, PairsGoThroughTheCacheWhenAskedAndAgreeWithTheReference) {
    kvq::StudyOptions o = options();
    const auto run = [&](bool op) {
        o.use_op = op;
        return kvq::measure_heads(
            "isotropic", "test", 2,
            [&](int i) {
                return kvq::make_head_sample(kvq::Geometry::Isotropic, 256, kGroup, 0, o.scale,
                                             kvq::util::mix_seed(kSeed, 256, i));
            },
            o);
    };
    const kvq::StudyResult ref = run(false), op = run(true);
    ASSERT_EQ(ref.pairs.size(), op.pairs.size());
    for (size_t i = 0; i < op.pairs.size(); ++i) {
        const kvq::PairRow &p = op.pairs[i], &r = ref.pairs[i];
        EXPECT_EQ(r.computed_by, "reference") << p.keys << ":" << p.values;
        EXPECT_EQ(p.computed_by, kvq::flash_op_takes(p.keys, p.values) ? "orvik_kv_cache_attend" : "reference")
            << p.keys << ":" << p.values;
        // The cache stores the rows the reference reconstructs: the same figures to the kernels' tolerance.
        EXPECT_NEAR(p.families[0].out_rel_v, r.families[0].out_rel_v, 1e-3) << p.keys << ":" << p.values;
    }
    // Through the cache or not, F16 pairs err at the rounding level.
    const kvq::PairRow *f16 = kvq::find_pair_row(op, "f16", "f16");
    ASSERT_TRUE(f16);
    EXPECT_LT(f16->families[0].out_rel_exact, 2e-3);
}

// ---- the cache's formats and pairs ---------------------------------------------------

TEST(StudyNames, FormatsAndPairsAreTheCachesOwn) {
    // Every format of the cache is measured, under its name, in the roles the
    // cache gives it and at its row size; a role the cache refuses is never measured.
    EXPECT_TRUE(kvq::cache_formats_unmeasured().empty());
    std::vector<std::string> keys, values;
    for (int32_t i = 0; i < orvik_kv_format_count(); ++i) {
        orvik_kv_format_info info;
        ASSERT_EQ(orvik_kv_format_get(i, &info), ORVIK_KV_OK);
        const kvq::Codec *c = kvq::find_codec(info.name);
        ASSERT_TRUE(c) << info.name;
        EXPECT_TRUE(c->cache) << info.name;
        EXPECT_EQ(c->keys, info.key != 0) << info.name;
        EXPECT_EQ(c->values, info.value != 0) << info.name;
        EXPECT_DOUBLE_EQ(c->bits, info.row_bytes * 8.0 / 128) << info.name;
        if (info.key) keys.push_back(info.name);
        if (info.value) values.push_back(info.name);
    }
    EXPECT_FALSE(kvq::find_codec("polar_residual"));
    for (const char *k : {"turbo3", "turbo4", "turbo3_tcq", "qjl"}) EXPECT_FALSE(kvq::find_codec(k)->values) << k;
    // The baselines stay beside them in both roles.
    for (const char *b : {"bf16", "int8", "int4", "int3"}) {
        const kvq::Codec *c = kvq::find_codec(b);
        ASSERT_TRUE(c) << b;
        EXPECT_TRUE(c->keys && c->values) << b;
    }
    // The pairs: every key format of the cache with every value format of it, then each baseline with itself.
    std::set<std::string> want, got;
    for (const std::string &k : keys)
        for (const std::string &v : values) want.insert(k + ":" + v);
    size_t baselines = 0;
    for (const kvq::PairSpec &p : kvq::study_pairs()) {
        const kvq::Codec *k = kvq::find_codec(p.keys), *v = kvq::find_codec(p.values);
        ASSERT_TRUE(k && v && k->keys && v->values) << p.keys << ":" << p.values;
        if (k->cache && v->cache) got.insert(std::string(p.keys) + ":" + p.values);
        else baselines += std::string(p.keys) == p.values;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(baselines + got.size(), kvq::study_pairs().size());
    // The cache's default pair is among them and marked.
    const std::string def = kvq::cache_default_keys() + ":" + kvq::cache_default_values();
    EXPECT_TRUE(got.count(def)) << def;
    int marked = 0;
    for (const kvq::PairRow &p : isotropic().pairs) {
        marked += p.cache_default;
        if (p.cache_default) {
            EXPECT_EQ(p.keys + ":" + p.values, def);
        }
        EXPECT_EQ(p.cache, kvq::find_codec(p.keys)->cache && kvq::find_codec(p.values)->cache);
    }
    EXPECT_EQ(marked, 1);
}

// ---- verdicts and frontier -----------------------------------------------------------

kvq::KeyRow fixture_row(const std::string &codec, double bits, double kl, double gap) {
    kvq::KeyRow r;
    r.codec = codec;
    r.bits = bits;
    for (const char *f : {"iid", "sink_diffuse", "heavy_hitters"}) {
        kvq::KeyFamilyFigures x;
        x.family = f;
        x.kl_mean = std::string(f) == "heavy_hitters" ? kl : kl / 2;
        x.kl_p95 = 2 * kl;
        x.err_spread = 0.1;
        r.families.push_back(x);
    }
    for (int w = 0; w < 2; ++w) {
        r.needles[w].needles = w ? 4 : 1;
        r.needles[w].trials = 10;
        r.needles[w].gap99 = gap;
    }
    return r;
}

TEST(StudyVerdicts, GradesComeFromTheFigures) {
    kvq::StudyResult s;
    s.geometry = "realistic";
    s.tokens = 4096;
    s.keys = {fixture_row("a", 16, 5e-4, 0.5), fixture_row("b", 4.5, 0.04, 1), fixture_row("c", 3.5, 0.2, 3),
              fixture_row("d", 2.125, 0.9, 8), fixture_row("e", 2, 1.5, NAN)};
    kvq::StudyResult other = s;  // a second length where "b" does worse
    other.tokens = 32768;
    other.keys[1].families[2].kl_mean = 0.07;
    struct Case {
        const char *codec, *grade, *phrase;
    };
    const Case cases[] = {
        {"a", "near-lossless", "near-lossless at 16 bits: KL <= 0.001 on realistic heads"},
        {"b", "attention-grade on most heads",
         "at 4.5 bits: KL <= 0.05 on sink_diffuse queries on realistic heads, "
         "above it on heavy_hitters, 32768 tokens; KL mean 0.02 on sink_diffuse"},
        {"c", "retrieval-grade", "retrieval-grade at 3.5 bits: needle recall 99 % needs a lead of 3 nats"},
        {"d", "retrieval-grade", "retrieval-grade at 2.125 bits"},
        {"e", "not attention-grade", "needle recall stays below 99 % up to a lead of 32 nats"},
    };
    std::vector<kvq::Verdict> v = kvq::make_verdicts({s, other});
    ASSERT_EQ(v.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(v[i].codec, cases[i].codec);
        EXPECT_EQ(v[i].grade, cases[i].grade) << v[i].line;
        EXPECT_NE(v[i].line.find(cases[i].phrase), std::string::npos) << v[i].line;
    }
    v = kvq::make_verdicts({s});
    EXPECT_EQ(v[1].grade, "attention-grade") << v[1].line;
    // Isotropic heads alone give no verdicts: they do not say how a real model fares.
    s.geometry = "isotropic";
    EXPECT_TRUE(kvq::make_verdicts({s}).empty());
}

TEST(StudyVerdicts, FrontierKeepsWhatBeatsEveryCheaperFormat) {
    kvq::StudyResult s;
    s.geometry = "realistic";
    s.tokens = 64;
    s.keys = {fixture_row("wide", 8.5, 1e-4, 0.5),   fixture_row("good4", 4.5, 0.01, 1),
              fixture_row("bad4", 4.5, 0.02, 1),     fixture_row("three", 3.25, 0.03, 1),
              fixture_row("worse5", 5.125, 0.05, 2), fixture_row("two", 2.125, 0.6, NAN)};
    std::vector<std::string> on;
    for (const kvq::FrontierPoint &p : kvq::frontier_points(s, false))
        if (p.on) on.push_back(p.codec);
    EXPECT_EQ(on, (std::vector<std::string>{"two", "three", "good4", "wide"}));
    on.clear();
    for (const kvq::FrontierPoint &p : kvq::frontier_points(s, true))
        if (p.on) on.push_back(p.codec);
    EXPECT_EQ(on, (std::vector<std::string>{"three", "wide"}));  // "two" never reaches 99 %
    const std::vector<kvq::FrontierReading> r = kvq::read_frontier({s});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].line.find("two 2.125 bits (0.3) -> three 3.25 bits (0.015) -> good4 4.5 bits (0.005)"),
              std::string::npos)
        << r[0].line;
    EXPECT_NE(r[0].line.find("dominated: bad4 4.5 bits (0.01), worse5 5.125 bits (0.025)"), std::string::npos)
        << r[0].line;
    EXPECT_NE(r[1].line.find("two 2.125 bits (not reached)"), std::string::npos) << r[1].line;
}

kvq::PairRow fixture_pair(const std::string &k, const std::string &v, double bits, double err, bool cache = true) {
    kvq::PairRow p;
    p.keys = k;
    p.values = v;
    p.bits = bits;
    p.cache = cache;
    p.families = {{"sink_diffuse", 1, err, err}, {"iid", 1, 9.0, 9.0}};
    return p;
}

TEST(StudyVerdicts, RecommendationPerBitBudgetComesFromThePairs) {
    kvq::StudyResult s;
    s.geometry = "realistic";
    s.tokens = 4096;
    s.shapes = {{"iid"}, {"sink_diffuse"}};
    s.pairs = {fixture_pair("wide", "wide", 16, 1e-4),         fixture_pair("a", "b", 4.5, 0.02),
               fixture_pair("c", "d", 4.0, 0.015),             fixture_pair("int4", "int4", 4.5, 0.019, false),
               fixture_pair("e", "f", 3.5, 0.03),              fixture_pair("g", "h", 3.25, 0.025),
               fixture_pair("nan", "nan", 3.0, std::nan(""))};
    kvq::StudyResult longer = s;  // a second length where c:d does worse than a:b
    longer.tokens = 32768;
    longer.pairs[2].families[0].out_rel_v = 0.05;
    EXPECT_EQ(kvq::recommend({s}), "at about 4 bits: c:d (4 bits, output error 0.015 of the value norm; int4:int4 "
                                   "4.5 bits: 0.019); at about 3 bits: g:h (3.25 bits, output error 0.025 of the "
                                   "value norm)");
    EXPECT_NE(kvq::recommend({s, longer}).find("at about 4 bits: a:b (4.5 bits"), std::string::npos)
        << kvq::recommend({s, longer});
    s.pairs.resize(1);
    EXPECT_EQ(kvq::recommend({s}), "at about 4 bits: no pair of the cache; at about 3 bits: no pair of the cache");
    s.geometry = "isotropic";
    EXPECT_EQ(kvq::recommend({s}), "");
}

// ---- the JSON ----------------------------------------------------------------------

TEST(StudyJson, ReportHasItsShapeAndReproduces) {
    kvq::StudyOptions o = options();
    o.lengths = {64};
    o.head_samples = 2;
    o.needle_trials = 2;
    const kvq::StudyReport rep = kvq::run_study(o);
    const std::string text = kvq::study_json(rep, "");
    Json root;
    ASSERT_TRUE(JsonReader(text).parse(&root)) << text;
    for (const char *k : {"config", "flash_attn", "definitions", "thresholds", "scenarios", "studies", "kernel_checks",
                          "verdicts", "frontier", "recommendation"})
        ASSERT_TRUE(root.has(k)) << k;
    EXPECT_EQ(root.at("scenarios").at("realistic").arr.size(), kvq::scenario_notes(kvq::Geometry::Realistic).size());
    const Json &studies = root.at("studies");
    ASSERT_EQ(studies.arr.size(), 2u);
    EXPECT_EQ(studies.arr[0].at("geometry").str, "realistic");
    EXPECT_EQ(studies.arr[1].at("geometry").str, "isotropic");
    size_t n_keys = 0;
    for (const kvq::Codec &c : kvq::study_codecs()) n_keys += c.keys;
    for (const Json &s : studies.arr) {
        EXPECT_EQ(s.at("tokens").num, 64);
        ASSERT_EQ(s.at("keys").arr.size(), n_keys);
        ASSERT_EQ(s.at("pairs").arr.size(), kvq::study_pairs().size());
        const size_t nf = s.at("shapes").arr.size();
        EXPECT_EQ(nf, s.at("geometry").str == "realistic" ? 6u : 1u);
        for (const Json &k : s.at("keys").arr) {
            ASSERT_EQ(k.at("families").arr.size(), nf);
            for (const Json &f : k.at("families").arr)
                for (const char *m :
                     {"err_spread", "slope", "slope_se", "kl_mean", "kl_p95", "topk", "out_rel_exact", "out_rel_v"})
                    EXPECT_EQ(f.at(m).kind, Json::Number) << k.at("codec").str << " " << m;
            ASSERT_EQ(k.at("needles").arr.size(), 2u);
            for (const Json &n : k.at("needles").arr)
                for (const char *m : {"recall", "mass", "exact_mass"})
                    EXPECT_EQ(n.at(m).arr.size(), kvq::needle_gaps().size());
        }
        for (const Json &v : s.at("values").arr) EXPECT_EQ(v.at("families").arr.size(), nf);
    }
    EXPECT_EQ(root.at("verdicts").arr.size(), n_keys);
    for (const Json &v : root.at("verdicts").arr)
        for (const char *m : {"codec", "grade", "line"}) EXPECT_EQ(v.at(m).kind, Json::String);
    EXPECT_EQ(root.at("frontier").arr.size(), 4u);  // KL and needles, per study
    EXPECT_EQ(root.at("recommendation").str, rep.recommendation);
    EXPECT_EQ(rep.recommendation.rfind("at about 4 bits: ", 0), 0u) << rep.recommendation;
    for (const Json &c : root.at("kernel_checks").arr) EXPECT_EQ(c.at("pass").kind, Json::Bool);

    // The same seed gives the same report, bit for bit; another seed another one.
    EXPECT_EQ(text, kvq::study_json(kvq::run_study(o), ""));
    o.seed += 1;
    const std::string other = kvq::study_json(kvq::run_study(o), "");
    EXPECT_NE(text.substr(text.find("\"studies\"")), other.substr(other.find("\"studies\"")));
}

}  // namespace
