// The attention study's seeded heads: isotropic rows as before, and realistic
// heads built from what measurements of real models report.
#include "scenarios.h"

#include "kvq_util.h"

#include <algorithm>
#include <cmath>

namespace kvq {
namespace {

using util::D;
using util::Rng;

constexpr int kPairs = D / 2;
constexpr double kRopeBase = 500000.0;  // Llama 3
constexpr int kBulkRank = 24;
constexpr double kNoiseStd = 0.25;
constexpr int kOutlierPairs = 3;
constexpr int kOutlierPairLo = 56;                     // outliers on the 8 lowest-frequency pairs, 56..63
constexpr double kOutlierLo = 8.0, kOutlierHi = 14.0;  // pair mean magnitude
constexpr double kOutlierTokenStd = 1.5;
constexpr int kHitterPairLo = 32, kHitterPairHi = 56;
constexpr double kHitterKey = 8.0;  // length of the shared component of a head's heavy hitters
constexpr double kSinkKeyScale = 0.3;
constexpr double kSinkValueScale = 0.1;
constexpr double kValueChannelLogStd = 0.5;
constexpr double kValueTokenLogStd = 0.3;

// What one realistic head is made of before its queries are drawn.
struct HeadModel {
    std::vector<double> basis;  // kBulkRank x 128, orthonormal rows
    std::vector<double> sigma;  // kBulkRank standard deviations of the bulk coefficients
    std::vector<int> pairs;     // outlier pairs
    std::vector<double> mean;   // 128: the outlier means (zero off the outlier channels)
    std::vector<double> chan;   // 128: value channel scales
};

HeadModel make_model(Rng &rng) {
    HeadModel m;
    // Gram-Schmidt over Gaussian rows gives a random rank-24 subspace.
    m.basis.assign(static_cast<size_t>(kBulkRank) * D, 0.0);
    for (int r = 0; r < kBulkRank; ++r) {
        double *b = &m.basis[static_cast<size_t>(r) * D];
        for (int i = 0; i < D; ++i) b[i] = rng.normal();
        for (int p = 0; p < r; ++p) {
            const double *o = &m.basis[static_cast<size_t>(p) * D];
            double d = 0;
            for (int i = 0; i < D; ++i) d += b[i] * o[i];
            for (int i = 0; i < D; ++i) b[i] -= d * o[i];
        }
        double n = 0;
        for (int i = 0; i < D; ++i) n += b[i] * b[i];
        n = std::sqrt(n);
        for (int i = 0; i < D; ++i) b[i] /= n;
    }
    // A decaying spectrum, 1/(j+1) in variance, with total variance 128
    // (about 1 per channel).
    double tot = 0;
    for (int j = 0; j < kBulkRank; ++j) tot += 1.0 / (j + 1);
    for (int j = 0; j < kBulkRank; ++j) m.sigma.push_back(std::sqrt(D / tot / (j + 1)));
    // Distinct outlier pairs with a fixed mean of random phase.
    m.mean.assign(D, 0.0);
    while (static_cast<int>(m.pairs.size()) < kOutlierPairs) {
        const int p = kOutlierPairLo + rng.below(kPairs - kOutlierPairLo);
        if (std::find(m.pairs.begin(), m.pairs.end(), p) != m.pairs.end()) continue;
        m.pairs.push_back(p);
        const double mag = rng.uniform(kOutlierLo, kOutlierHi), ph = rng.uniform(0, 6.283185307179586);
        m.mean[p] = mag * std::cos(ph);
        m.mean[p + kPairs] = mag * std::sin(ph);
    }
    for (int i = 0; i < D; ++i) m.chan.push_back(std::exp(kValueChannelLogStd * rng.normal()));
    return m;
}

// basis^T z for bulk coefficients drawn with the model's spectrum, times k.
void add_bulk(const HeadModel &m, Rng &rng, double k, double *out) {
    for (int j = 0; j < kBulkRank; ++j) {
        const double z = k * m.sigma[j] * rng.normal();
        const double *b = &m.basis[static_cast<size_t>(j) * D];
        for (int i = 0; i < D; ++i) out[i] += z * b[i];
    }
}

bool is_outlier_channel(const HeadModel &m, int i) {
    const int p = i % kPairs;
    return std::find(m.pairs.begin(), m.pairs.end(), p) != m.pairs.end();
}

// The heavy hitters of one query head: a few recent tokens whose keys share a
// direction (on rotary pairs 32..55, which turn less than 0.1 rad over the
// window, so the shared direction survives the embedding), and that direction.
struct Hitters {
    std::vector<int> pos;
    std::vector<double> dir;  // unit, before the rotary embedding
};

std::vector<Hitters> draw_hitters(Rng &rng, int T, int heads, const FamilyTargets &ft) {
    std::vector<Hitters> hs(heads);
    std::vector<int> used;
    const int window = std::min(ft.hitter_window, T - 1);
    const int want = std::min(ft.hitters, window);
    for (Hitters &h : hs) {
        while (static_cast<int>(h.pos.size()) < want) {
            const int t = T - 1 - rng.below(window);
            // Each token serves one head while the window has room for all.
            if (std::find(h.pos.begin(), h.pos.end(), t) != h.pos.end()) continue;
            if (static_cast<int>(used.size()) < window && std::find(used.begin(), used.end(), t) != used.end())
                continue;
            h.pos.push_back(t);
            used.push_back(t);
        }
        h.dir.assign(D, 0.0);
        double n = 0;
        for (int p = kHitterPairLo; p < kHitterPairHi; ++p)
            for (int i : {p, p + kPairs}) h.dir[i] = rng.normal(), n += h.dir[i] * h.dir[i];
        for (double &v : h.dir) v /= std::sqrt(n);
    }
    return hs;
}

void make_realistic_cache(const HeadModel &m, Rng &rng, int T, const std::vector<Hitters> &hitters, HeadSample &s) {
    s.keys.assign(static_cast<size_t>(T) * D, 0.0f);
    s.values.assign(static_cast<size_t>(T) * D, 0.0f);
    double k[D];
    for (int t = 0; t < T; ++t) {
        std::fill(k, k + D, 0.0);
        const bool sink = t == 0;
        add_bulk(m, rng, 1.0, k);
        for (int i = 0; i < D; ++i) {
            k[i] += kNoiseStd * rng.normal();
            if (is_outlier_channel(m, i)) k[i] += m.mean[i] + kOutlierTokenStd * rng.normal();
        }
        // The sink's key lacks the outlier means every other key carries, and is short.
        if (sink)
            for (int i = 0; i < D; ++i) k[i] = kSinkKeyScale * (is_outlier_channel(m, i) ? k[i] - m.mean[i] : k[i]);
        for (const Hitters &h : hitters)
            if (std::find(h.pos.begin(), h.pos.end(), t) != h.pos.end())
                for (int i = 0; i < D; ++i) k[i] += kHitterKey * h.dir[i];
        float *kr = &s.keys[static_cast<size_t>(t) * D];
        for (int i = 0; i < D; ++i) kr[i] = static_cast<float>(k[i]);
        apply_rope(kr, t);
        const double a = std::exp(kValueTokenLogStd * rng.normal()) * (sink ? kSinkValueScale : 1.0);
        float *vr = &s.values[static_cast<size_t>(t) * D];
        for (int i = 0; i < D; ++i) vr[i] = static_cast<float>(a * m.chan[i] * rng.normal());
    }
}

// Logits of the query components against every key: x_t = scale * c . k_t.
std::vector<double> component_logits(const HeadSample &s, const double *c, double scale) {
    std::vector<double> x(s.tokens);
    for (int t = 0; t < s.tokens; ++t) {
        const float *k = &s.keys[static_cast<size_t>(t) * D];
        double d = 0;
        for (int i = 0; i < D; ++i) d += c[i] * k[i];
        x[t] = scale * d;
    }
    return x;
}

// For logits x = sum_c w_c xs_c: g = log-odds of the softmax mass of the
// tokens in `which`, and its derivative in w_c (the mean of xs_c over those
// tokens minus its mean over the others, each weighted by softmax).
void mass_log_odds(const std::vector<const std::vector<double> *> &xs, const std::vector<double> &w, size_t c,
                   const std::vector<char> &in, double *g, double *dg) {
    const size_t T = xs[0]->size();
    std::vector<double> x(T, 0.0);
    for (size_t k = 0; k < xs.size(); ++k)
        for (size_t t = 0; t < T; ++t) x[t] += w[k] * (*xs[k])[t];
    const double mx = *std::max_element(x.begin(), x.end());
    double zi = 0, zo = 0, yi = 0, yo = 0;
    for (size_t t = 0; t < T; ++t) {
        const double e = std::exp(x[t] - mx);
        if (in[t]) zi += e, yi += e * (*xs[c])[t];
        else zo += e, yo += e * (*xs[c])[t];
    }
    *g = std::log(zi) - std::log(zo);
    *dg = yi / zi - yo / zo;
}

// The weight of component c that gives the tokens in `which` the softmax
// mass target, the other weights fixed: Newton steps on the log-odds, kept
// inside a bracket that bisection narrows when a step leaves it. The mass
// rises with the weight for components that favour those tokens.
double solve_mass(const std::vector<const std::vector<double> *> &xs, std::vector<double> w, size_t c,
                  const std::vector<int> &which, double target) {
    std::vector<char> in(xs[0]->size(), 0);
    for (int t : which) in[static_cast<size_t>(t)] = 1;
    const double goal = std::log(target / (1 - target));
    double lo = 0, hi = 1, g, dg;
    for (int i = 0; i < 60; ++i, hi *= 2) {
        w[c] = hi;
        mass_log_odds(xs, w, c, in, &g, &dg);
        if (g >= goal) break;
        lo = hi;
    }
    double x = 0.5 * (lo + hi);
    for (int i = 0; i < 60; ++i) {
        w[c] = x;
        mass_log_odds(xs, w, c, in, &g, &dg);
        if (std::fabs(g - goal) < 1e-10) break;
        (g < goal ? lo : hi) = x;
        const double nx = dg > 0 ? x - (g - goal) / dg : lo - 1;
        x = nx > lo && nx < hi ? nx : 0.5 * (lo + hi);
    }
    return x;
}

// Population variance and covariance over tokens 1..T-1 (the sink left out).
void moments(const std::vector<double> &a, const std::vector<double> &b, double *vaa, double *vab, double *vbb) {
    const size_t n = a.size() - 1;
    double ma = 0, mb = 0;
    for (size_t t = 1; t < a.size(); ++t) ma += a[t], mb += b[t];
    ma /= static_cast<double>(n), mb /= static_cast<double>(n);
    *vaa = *vab = *vbb = 0;
    for (size_t t = 1; t < a.size(); ++t) {
        *vaa += (a[t] - ma) * (a[t] - ma);
        *vab += (a[t] - ma) * (b[t] - mb);
        *vbb += (b[t] - mb) * (b[t] - mb);
    }
    *vaa /= static_cast<double>(n), *vab /= static_cast<double>(n), *vbb /= static_cast<double>(n);
}

// A realistic query: a bulk part in the keys' subspace and a part on the
// outlier channels that points against the keys' outlier means, both
// embedded at the decode position T; weighted so that the logits have the
// spread target and the sink the mass target.
std::vector<double> sink_query(const HeadModel &m, const HeadSample &s, Rng &rng, double scale, double spread,
                               double sink_mass, std::vector<double> *logits) {
    const int T = s.tokens;
    std::vector<double> bulk(D, 0.0), out(D, 0.0);
    add_bulk(m, rng, 1.0, bulk.data());
    double n = 0;
    for (int i = 0; i < D; ++i) out[i] = -m.mean[i], n += m.mean[i] * m.mean[i];
    for (double &v : out) v /= std::sqrt(n);
    float bf[D], of[D];
    for (int i = 0; i < D; ++i) bf[i] = static_cast<float>(bulk[i]), of[i] = static_cast<float>(out[i]);
    apply_rope(bf, T);
    apply_rope(of, T);
    for (int i = 0; i < D; ++i) bulk[i] = bf[i], out[i] = of[i];
    const std::vector<double> a = component_logits(s, bulk.data(), scale), b = component_logits(s, out.data(), scale);
    double vaa, vab, vbb;
    moments(a, b, &vaa, &vab, &vbb);
    double beta = 0, gamma = 0;
    const std::vector<const std::vector<double> *> xs = {&a, &b};
    for (int it = 0; it < 4; ++it) {
        // beta^2 vaa + 2 beta gamma vab + gamma^2 vbb = spread^2, the positive root
        // (none when the outlier part alone spreads the logits more).
        const double disc = gamma * gamma * vab * vab - vaa * (gamma * gamma * vbb - spread * spread);
        beta = disc > 0 ? std::max(0.0, (-gamma * vab + std::sqrt(disc)) / vaa) : 0.0;
        gamma = solve_mass(xs, {beta, gamma}, 1, {0}, sink_mass);
    }
    std::vector<double> q(D);
    for (int i = 0; i < D; ++i) q[i] = beta * bulk[i] + gamma * out[i];
    if (logits) {
        logits->assign(T, 0.0);
        for (int t = 0; t < T; ++t) (*logits)[t] = beta * a[t] + gamma * b[t];
    }
    return q;
}

// A sink query plus a pull along the direction its heavy hitters share,
// weighted so that those keys take the mass target together.
std::vector<double> heavy_hitter_query(const HeadModel &m, const HeadSample &s, const Hitters &hit, Rng &rng,
                                       double scale, const FamilyTargets &ft) {
    std::vector<double> base_logits;
    const double spread = rng.uniform(ft.spread_lo, ft.spread_hi);
    const double sink = rng.uniform(ft.hh_sink_lo, ft.hh_sink_hi);
    const double hh = rng.uniform(ft.hh_mass_lo, ft.hh_mass_hi);
    std::vector<double> q = sink_query(m, s, rng, scale, spread, sink, &base_logits);
    float wf[D];
    for (int i = 0; i < D; ++i) wf[i] = static_cast<float>(hit.dir[i]);
    apply_rope(wf, s.tokens);
    std::vector<double> w(wf, wf + D);
    const std::vector<double> y = component_logits(s, w.data(), scale);
    const double eta = solve_mass({&base_logits, &y}, {1.0, 0.0}, 1, hit.pos, hh);
    for (int i = 0; i < D; ++i) q[i] += eta * w[i];
    return q;
}

void push_query(QueryFamily &f, const std::vector<double> &q, double k = 1.0) {
    for (double v : q) f.queries.push_back(static_cast<float>(k * v));
}

std::vector<double> iid_query(Rng &rng) {
    std::vector<double> q(D);
    for (double &v : q) v = rng.normal();
    return q;
}

const std::vector<ScenarioNote> kIsotropicNotes = {
    {"keys, values, queries", "i.i.d. N(0, 1) values, no rotary embedding",
     "the earlier report's data: rows with no structure, where every per-row scale fits and rotation buys "
     "nothing"},
};

const std::vector<ScenarioNote> kRealisticNotes = {
    {"rotary embedding", "pairs (i, i+64), angle position x 500000^(-i/64)",
     "rotary position embedding (Su et al., RoFormer, 2021) as in Llama-family models; base 500000 is Llama 3's"},
    {"key outlier channels",
     "3 fixed pairs among the 8 lowest-frequency ones (56..63), pair mean 8-14, token "
     "std 1.5, against about 1 elsewhere",
     "key caches carry a few fixed channels an order of magnitude above the rest, per channel not per token "
     "(KIVI, Liu et al., 2024; KVQuant, Hooper et al., 2024), concentrated in the low-frequency rotary "
     "dimensions of queries and keys (Jin et al., 2025, massive values in attention)"},
    {"key bulk", "rank 24, variance spectrum 1/(j+1), 128 in total, plus N(0, 0.25^2) on every channel",
     "key vectors lie close to a low-dimensional subspace (Loki, Singhania et al., 2024)"},
    {"sink key", "token 0: the bulk only, without the outlier means, x 0.3",
     "most heads past the first layers put a large share of attention on the first token (StreamingLLM, Xiao "
     "et al., 2023); the sink's key is short and apart from the others, so the shared outlier component of "
     "the queries favours it (Sun et al., 2024, massive activations)"},
    {"values", "N(0, 1) x channel scale exp(0.5 N) x token scale exp(0.3 N); the sink's value x 0.1",
     "values have no fixed outlier channels but vary in scale per token (KIVI); the sink's value is small, so "
     "attention to it is close to a no-op (Sun et al., 2024)"},
    {"queries", "bulk in the keys' subspace plus a part on the key outlier pairs, against their means",
     "queries carry large values on the same low-frequency channels as the keys (Jin et al., 2025)"},
    {"iid queries", "N(0, 1), unrelated to the heads", "the earlier report's queries"},
    {"sink + diffuse", "logit std 1-2 nats over tokens, sink share 20-80 %",
     "sink share as StreamingLLM shows for most heads; the rest spread thinly"},
    {"heavy hitters",
     "sink share 10-30 %, then 4 of the last 64 tokens, whose keys share a direction of length 8, "
     "taking 30-60 % together",
     "a small set of heavy-hitter tokens carries most of the attention (H2O, Zhang et al., 2023), often "
     "recent ones beside the sink"},
    {"needles", "1 or 4 keys planted (moved along the query) to lead the strongest other token by 0.5-32 nats",
     "retrieval: the needle must stay the top of the scores"},
    {"temperature", "sink + diffuse queries x 1/T, T = 2, 0.5, 0.25",
     "sharper and flatter heads than the calibrated ones"},
};

}  // namespace

const char *geometry_name(Geometry g) { return g == Geometry::Isotropic ? "isotropic" : "realistic"; }

const std::vector<ScenarioNote> &scenario_notes(Geometry g) {
    return g == Geometry::Isotropic ? kIsotropicNotes : kRealisticNotes;
}

const FamilyTargets &family_targets() {
    static const FamilyTargets t;
    return t;
}

const std::vector<double> &temperature_sweep() {
    static const std::vector<double> t = {2.0, 0.5, 0.25};
    return t;
}

void apply_rope(float *row, double pos) {
    for (int i = 0; i < kPairs; ++i) {
        const double th = pos * std::pow(kRopeBase, -static_cast<double>(i) / kPairs);
        const double c = std::cos(th), s = std::sin(th);
        const double a = row[i], b = row[i + kPairs];
        row[i] = static_cast<float>(a * c - b * s);
        row[i + kPairs] = static_cast<float>(a * s + b * c);
    }
}

std::vector<int> draw_needle_positions(int trials, int tokens, uint64_t seed) {
    Rng rng(seed);
    std::vector<int> pos;
    for (int i = 0; i < trials; ++i) {
        pos.push_back(1 + rng.below(tokens - 1));
        const size_t start = pos.size();
        while (pos.size() < start + 4) {
            const int p = 1 + rng.below(tokens - 1);
            if (std::find(pos.begin() + static_cast<long>(start), pos.end(), p) == pos.end()) pos.push_back(p);
        }
    }
    return pos;
}

HeadSample make_head_sample(Geometry g, int tokens, int query_heads, int needle_trials, double scale, uint64_t seed) {
    HeadSample s;
    s.tokens = tokens;
    Rng rng(seed);
    QueryFamily iid{"iid", 1.0, {}};
    if (g == Geometry::Isotropic) {
        s.keys.resize(static_cast<size_t>(tokens) * D);
        s.values.resize(static_cast<size_t>(tokens) * D);
        for (float &v : s.keys) v = static_cast<float>(rng.normal());
        for (float &v : s.values) v = static_cast<float>(rng.normal());
        for (int h = 0; h < query_heads; ++h) push_query(iid, iid_query(rng));
        s.families.push_back(std::move(iid));
        for (int i = 0; i < needle_trials; ++i)
            for (double v : iid_query(rng)) s.needle_queries.push_back(static_cast<float>(v));
    } else {
        const HeadModel m = make_model(rng);
        const FamilyTargets &ft = family_targets();
        const std::vector<Hitters> hitters = draw_hitters(rng, tokens, query_heads, ft);
        make_realistic_cache(m, rng, tokens, hitters, s);
        QueryFamily sink{"sink_diffuse", 1.0, {}}, hh{"heavy_hitters", 1.0, {}};
        for (int h = 0; h < query_heads; ++h) {
            push_query(iid, iid_query(rng));
            const double spread = rng.uniform(ft.spread_lo, ft.spread_hi);
            const double mass = rng.uniform(ft.sink_mass_lo, ft.sink_mass_hi);
            push_query(sink, sink_query(m, s, rng, scale, spread, mass, nullptr));
            push_query(hh, heavy_hitter_query(m, s, hitters[h], rng, scale, ft));
        }
        std::vector<QueryFamily> temps;
        for (double t : temperature_sweep()) {
            QueryFamily f{"sink_diffuse", t, {}};
            for (float v : sink.queries) f.queries.push_back(static_cast<float>(v / t));
            temps.push_back(std::move(f));
        }
        s.families.push_back(std::move(iid));
        s.families.push_back(std::move(sink));
        s.families.push_back(std::move(hh));
        for (QueryFamily &f : temps) s.families.push_back(std::move(f));
        for (int i = 0; i < needle_trials; ++i) {
            const double spread = rng.uniform(ft.spread_lo, ft.spread_hi);
            const double mass = rng.uniform(ft.sink_mass_lo, ft.sink_mass_hi);
            for (double v : sink_query(m, s, rng, scale, spread, mass, nullptr))
                s.needle_queries.push_back(static_cast<float>(v));
        }
    }
    s.needle_positions = draw_needle_positions(needle_trials, tokens, rng.next());
    return s;
}

}  // namespace kvq
