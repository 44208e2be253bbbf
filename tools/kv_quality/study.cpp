// The attention study's measurements: per head, exact attention in double
// precision against attention over each format's reconstruction; then the
// figures over all heads, the kernel checks, the verdicts and the frontier.
#include "study.h"

#include "flash_op.h"
#include "kv_quality.h"
#include "kvq_util.h"
#include "orvik_codec.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>

namespace kvq {
namespace {

using util::D;
// Marks a figure that has no value, such as a ratio with a zero denominator or a mean of nothing.
// NaN spreads through sums, so one such query makes the mean of its family NaN as well.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- attention arithmetic ----------------------------------------------------

// The two inner loops have a copy for AVX2 machines, chosen at load time:
// every lane is its own sum in the same order (no contraction, no
// reassociation), so both copies give the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#  define KVQ_CLONES __attribute__((target_clones("avx2", "default")))
#else
#  define KVQ_CLONES
#endif

// x[i * T + t] = scale * q_i . k_t for nq queries and T rows, in double,
// each dot product summed in index order. Queries go in blocks of eight so
// that the eight sums advance together.
KVQ_CLONES void logits(const float *q, int nq, const float *rows, int T, double scale, double *x) {
    // With nq = 10 the blocks hold 8 and 2 queries; nb is the number of real queries in the block.
    for (int i0 = 0; i0 < nq; i0 += 8) {
        const int nb = std::min(8, nq - i0);
        // The block is stored transposed, channel first, so that the eight values one key channel
        // multiplies lie side by side. Zero initialisation matters for a short last block: its
        // spare lanes then sum zeros instead of reading past the queries.
        double qt[D][8] = {};
        for (int i = 0; i < nb; ++i)
            for (int d = 0; d < D; ++d) qt[d][i] = q[static_cast<size_t>(i0 + i) * D + d];
        for (int t = 0; t < T; ++t) {
            const float *k = rows + static_cast<size_t>(t) * D;
            double acc[8] = {};
            for (int d = 0; d < D; ++d) {
                const double kd = k[d];
                // This runs over all eight lanes even in a short block, which keeps the trip count
                // constant for vectorising.
                for (int i = 0; i < 8; ++i) acc[i] += qt[d][i] * kd;
            }
            // Only the nb real lanes are written; storing all eight would run past the end of x on
            // a short last block.
            for (int i = 0; i < nb; ++i) x[static_cast<size_t>(i0 + i) * T + t] = scale * acc[i];
        }
    }
}

// Log of the softmax denominator. Taking out the maximum first makes the largest term exp(0) = 1,
// so large logits can't overflow: for {1000, 1000} m is 1000, s is 2 and the result is 1000.693.
double log_sum_exp(const double *x, int T) {
    double m = -std::numeric_limits<double>::infinity();
    for (int t = 0; t < T; ++t) m = std::max(m, x[t]);
    double s = 0;
    for (int t = 0; t < T; ++t) s += std::exp(x[t] - m);
    return m + std::log(s);
}

// Divides by the sum in the log domain, so large logits are no problem. Entries several hundred
// nats below the top underflow to exactly 0, which mix() and the entropy in measure_head() allow
// for.
void softmax(const double *x, int T, double *p) {
    const double l = log_sum_exp(x, T);
    for (int t = 0; t < T; ++t) p[t] = std::exp(x[t] - l);
}

// o = sum_t p_t v_t.
KVQ_CLONES void mix(const double *p, const float *v, int T, double *o) {
    std::fill(o, o + D, 0.0);
    for (int t = 0; t < T; ++t) {
        const double w = p[t];
        // A weight that underflowed to 0 adds nothing, so its row is skipped. For sharply peaked
        // attention this saves most of the work.
        if (w == 0) continue;
        const float *r = v + static_cast<size_t>(t) * D;
        for (int d = 0; d < D; ++d) o[d] += w * r[d];
    }
}

// Squared distance, left without a root because the callers sum it over queries and heads and take
// one root at the end, in rel().
double dist2(const double *a, const double *b) {
    double s = 0;
    for (int d = 0; d < D; ++d) s += (a[d] - b[d]) * (a[d] - b[d]);
    return s;
}

double norm2(const double *a) {
    double s = 0;
    for (int d = 0; d < D; ++d) s += a[d] * a[d];
    return s;
}

// The k largest entries of x (ties to the lower index), sorted by index.
std::vector<int> top_k(const double *x, int T, int k) {
    // Sorts indices rather than values. The tie rule makes the order total, so equal logits give
    // the same set on every run, and k is clipped so that a head shorter than k returns all its
    // tokens.
    std::vector<int> idx(T);
    for (int t = 0; t < T; ++t) idx[t] = t;
    k = std::min(k, T);
    std::partial_sort(idx.begin(), idx.begin() + k, idx.end(),
                      [x](int a, int b) { return x[a] > x[b] || (x[a] == x[b] && a < b); });
    idx.resize(k);
    // overlap() merges two lists by index and needs them ascending; the order by score is no
    // longer needed here.
    std::sort(idx.begin(), idx.end());
    return idx;
}

// Share of a's entries that also occur in b, found in one merge pass, so both lists must be
// ascending and free of duplicates. For a = {1, 4, 7} and b = {4, 7, 9} the matches are 4 and 7,
// giving 2/3.
double overlap(const std::vector<int> &a, const std::vector<int> &b) {
    size_t i = 0, j = 0, n = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] == b[j]) ++n, ++i, ++j;
        else if (a[i] < b[j]) ++i;
        else ++j;
    }
    return a.empty() ? kNaN : static_cast<double>(n) / static_cast<double>(a.size());
}

// ---- one head -------------------------------------------------------------------

struct QueryStat {
    // One query under one key format, against exact attention: ratio is the root of squared logit
    // error over squared logit deviation, slope the regression of the error on the centred logit,
    // kl the divergence in nats, topk the share of top tokens kept, and err2 the squared output
    // error with exact values.
    double ratio, slope, kl, topk, err2;
};

using PerFamily = std::vector<std::vector<double>>;  // [family][query]

// Everything one head contributes; summed over heads in head order.
struct HeadFigures {
    double vnorm2 = 0;  // mean squared value row norm of the head
    // Figures of exact attention, independent of any format: squared output norm, entropy in nats,
    // largest weight, weight of token 0, and standard deviation of the logits.
    PerFamily out2, entropy, top, sink, spread;
    std::vector<std::vector<std::vector<QueryStat>>> key;         // [key codec][family][query]
    // Sums of squared error and squared reference are kept apart, not divided per head, so that
    // pooled() can add them over the heads before it divides.
    std::vector<double> key_num, key_den;                         // nmse of the keys
    std::vector<std::array<std::vector<double>, 2>> found, mass;  // [key codec][1 or 4 needles][gap], sums
    std::array<std::vector<double>, 2> exact_mass;
    int trials = 0;
    std::vector<PerFamily> val;  // [value codec]: squared output errors
    std::vector<double> val_num, val_den;
    // Set once a value format has been measured on this head. A format can occur in several pairs,
    // and without the flag its error sums would be added once per pair.
    std::vector<char> val_done;
    std::vector<PerFamily> pair;  // [pair]
    std::vector<std::string> pair_engine;
};

// The formats split by role. The pointers refer to the entries of study_codecs(), so that list has
// to stay in place as long as this is used. Positions in keys, values and pairs are the indices
// that HeadFigures uses for its format dimensions.
struct CodecSets {
    std::vector<const Codec *> keys, values;
    std::vector<std::pair<size_t, size_t>> pairs;  // indices into keys, values
};

CodecSets codec_sets() {
    CodecSets s;
    for (const Codec &c : study_codecs()) {
        if (c.keys) s.keys.push_back(&c);
        if (c.values) s.values.push_back(&c);
    }
    // Compares the text of the names, not the pointers, and returns -1 for a format that is not in
    // the list.
    const auto index = [](const std::vector<const Codec *> &v, const char *n) {
        for (size_t i = 0; i < v.size(); ++i)
            if (v[i]->name == n) return static_cast<long>(i);
        return -1L;
    };
    for (const PairSpec &p : study_pairs()) {
        const long k = index(s.keys, p.keys), v = index(s.values, p.values);
        // A pair drops out without a message when its key format isn't marked for keys or its
        // value format isn't marked for values.
        if (k >= 0 && v >= 0) s.pairs.emplace_back(static_cast<size_t>(k), static_cast<size_t>(v));
    }
    return s;
}

// Needle trials of one head for one key format: planted copies of the keys,
// reconstructed by the format, scored against the unplanted reconstruction.
void measure_needles(const HeadSample &s, const Codec &c, const CodecEnv &env, const double *x_all,
                     const double *xh_all, int first_needle_row, double scale, HeadFigures &hf, size_t ci) {
    // x_all and xh_all hold logits for all queries of the head, exact and reconstructed; the
    // needle queries are the rows from first_needle_row on. Only the planted rows are encoded anew
    // for each gap, which avoids reconstructing the whole cache every time.
    const int T = s.tokens;
    const std::vector<double> &gaps = needle_gaps();
    for (int tr = 0; tr < s.needle_trials(); ++tr) {
        const float *q = &s.needle_queries[static_cast<size_t>(tr) * D];
        const double *x = x_all + static_cast<size_t>(first_needle_row + tr) * T;
        const double *xh = xh_all + static_cast<size_t>(first_needle_row + tr) * T;
        // Squared length of the query. Moving a key by delta * q changes its logit by scale *
        // delta * qq, which is what the planting below inverts.
        double qq = 0;
        for (int d = 0; d < D; ++d) qq += static_cast<double>(q[d]) * q[d];
        for (int w = 0; w < 2; ++w) {
            const int nn = w == 0 ? 1 : 4;
            const int *pos = &s.needle_positions[static_cast<size_t>(tr) * 5 + (w == 0 ? 0 : 1)];
            // All planted positions leave the set of other tokens, so with four needles none of
            // them counts as a competitor in the maximum or the softmax sums.
            std::vector<char> is_needle(T, 0);
            for (int j = 0; j < nn; ++j) is_needle[pos[j]] = 1;
            // The strongest other token, the softmax sums over the others, and
            // the four best approximate others.
            double mx = -std::numeric_limits<double>::infinity(), mxh = mx;
            for (int t = 0; t < T; ++t)
                if (!is_needle[t]) mx = std::max(mx, x[t]), mxh = std::max(mxh, xh[t]);
            // z is taken relative to mx and zh relative to mxh. The needle terms below use the
            // same two offsets, so the offsets cancel in the mass ratios.
            double z = 0, zh = 0;
            std::array<double, 4> best;
            best.fill(-std::numeric_limits<double>::infinity());
            for (int t = 0; t < T; ++t) {
                if (is_needle[t]) continue;
                z += std::exp(x[t] - mx);
                zh += std::exp(xh[t] - mxh);
                // Insertion into a descending list. With best = {9, 7, 5, 3}, a score of 6
                // replaces the 3 and moves up one place, giving {9, 7, 6, 5}. Four entries are
                // enough: a needle beaten by four others is already outside the top nn, as nn is
                // at most 4.
                if (xh[t] > best[3]) {
                    best[3] = xh[t];
                    for (int j = 3; j > 0 && best[j] > best[j - 1]; --j) std::swap(best[j], best[j - 1]);
                }
            }
            for (size_t g = 0; g < gaps.size(); ++g) {
                // Room for the four needles of the larger case; with one needle just the first row
                // is used.
                float rows[4 * D], rec[4 * D];
                for (int j = 0; j < nn; ++j) {
                    const float *k = &s.keys[static_cast<size_t>(pos[j]) * D];
                    // Solves for the step along q that puts the needle's exact logit at mx + gap.
                    // With mx = 5, gap = 2, a present logit of 1, scale = 0.1 and qq = 100, delta
                    // is 6 / 10 = 0.6, and the new logit is 1 + 0.1 * 0.6 * 100 = 7. In the
                    // four-needle case all four land on the same score, up to float rounding.
                    const double delta = (mx + gaps[g] - x[pos[j]]) / (scale * qq);
                    for (int d = 0; d < D; ++d) rows[j * D + d] = static_cast<float>(k[d] + delta * q[d]);
                }
                // The environment is the one built from the unplanted keys, so the needles are
                // encoded under the same settings as the rest of the cache.
                c.roundtrip(rows, static_cast<size_t>(nn), rec, env);
                double ex[4], ap[4];
                logits(q, 1, rows, nn, scale, ex);
                logits(q, 1, rec, nn, scale, ap);
                double in = 0, inh = 0, found = 0;
                for (int j = 0; j < nn; ++j) {
                    in += std::exp(ex[j] - mx);
                    inh += std::exp(ap[j] - mxh);
                    // Its rank among the others' best four and the other needles.
                    int above = 0;
                    // An equal score counts against the needle: a tie with another token is not a
                    // win.
                    for (int b = 0; b < 4; ++b) above += best[b] >= ap[j];
                    // Ties between needles go to the lower index, so two equal needles get
                    // different ranks instead of both claiming the same one.
                    for (int m = 0; m < nn; ++m) above += m != j && (ap[m] > ap[j] || (ap[m] == ap[j] && m < j));
                    // A needle is found when it ranks among the top nn. With four needles and one
                    // other token above only the weakest of them, that needle has 1 + 3 = 4 ahead
                    // of it and fails, the other three pass, and the trial adds 3/4.
                    found += above < nn;
                }
                hf.found[ci][w][g] += found / nn;
                // A ratio that is not finite is entered as 0, so that a single trial can't turn
                // the sum over all trials into NaN.
                hf.mass[ci][w][g] += std::isfinite(inh / (inh + zh)) ? inh / (inh + zh) : 0.0;
                // The exact mass doesn't depend on the format, so it is added during the first key
                // format only; adding it for each would multiply it by their number.
                if (ci == 0) hf.exact_mass[w][g] += in / (in + z);
            }
        }
    }
}

HeadFigures measure_head(const HeadSample &s, const CodecSets &cs, const StudyOptions &opt) {
    HeadFigures hf;
    const int T = s.tokens;
    const size_t nf = s.families.size();
    // Every query of the head: the families in order, then the needle queries.
    std::vector<float> qall;
    std::vector<int> first;
    for (const QueryFamily &f : s.families) {
        first.push_back(static_cast<int>(qall.size() / D));
        qall.insert(qall.end(), f.queries.begin(), f.queries.end());
    }
    const int nfq = static_cast<int>(qall.size() / D);
    qall.insert(qall.end(), s.needle_queries.begin(), s.needle_queries.end());
    const int nq = static_cast<int>(qall.size() / D);

    std::vector<double> x(static_cast<size_t>(nq) * T), p(static_cast<size_t>(nfq) * T);
    logits(qall.data(), nq, s.keys.data(), T, opt.scale, x.data());
    std::vector<double> o(static_cast<size_t>(nfq) * D), lse(nfq);
    std::vector<std::vector<int>> tops(nfq);
    for (int i = 0; i < nfq; ++i) {
        const double *xi = &x[static_cast<size_t>(i) * T];
        softmax(xi, T, &p[static_cast<size_t>(i) * T]);
        lse[i] = log_sum_exp(xi, T);
        mix(&p[static_cast<size_t>(i) * T], s.values.data(), T, &o[static_cast<size_t>(i) * D]);
        tops[i] = top_k(xi, T, opt.top_k);
    }
    for (int t = 0; t < T; ++t) {
        double r[D];
        for (int d = 0; d < D; ++d) r[d] = s.values[static_cast<size_t>(t) * D + d];
        hf.vnorm2 += norm2(r) / T;
    }
    const auto per_family = [&]() {
        PerFamily pf(nf);
        for (size_t f = 0; f < nf; ++f) pf[f].resize(s.families[f].count());
        return pf;
    };
    hf.out2 = hf.entropy = hf.top = hf.sink = hf.spread = per_family();
    for (size_t f = 0; f < nf; ++f)
        for (int j = 0; j < s.families[f].count(); ++j) {
            const int i = first[f] + j;
            const double *pi = &p[static_cast<size_t>(i) * T], *xi = &x[static_cast<size_t>(i) * T];
            double h = 0, top = 0, m = 0, v = 0;
            for (int t = 0; t < T; ++t) {
                if (pi[t] > 0) h -= pi[t] * std::log(pi[t]);
                top = std::max(top, pi[t]);
                m += xi[t] / T;
            }
            for (int t = 0; t < T; ++t) v += (xi[t] - m) * (xi[t] - m) / T;
            hf.out2[f][j] = norm2(&o[static_cast<size_t>(i) * D]);
            hf.entropy[f][j] = h;
            hf.top[f][j] = top;
            hf.sink[f][j] = pi[0];
            hf.spread[f][j] = std::sqrt(v);
        }

    const size_t nk = cs.keys.size(), nv = cs.values.size();
    hf.key.assign(nk, {});
    hf.key_num.assign(nk, 0);
    hf.key_den.assign(nk, 0);
    hf.found.assign(nk, {});
    hf.mass.assign(nk, {});
    for (size_t c = 0; c < nk; ++c)
        for (int w = 0; w < 2; ++w) hf.found[c][w].assign(needle_gaps().size(), 0.0), hf.mass[c][w] = hf.found[c][w];
    for (int w = 0; w < 2; ++w) hf.exact_mass[w].assign(needle_gaps().size(), 0.0);
    hf.trials = s.needle_trials();
    hf.val.assign(nv, per_family());
    hf.val_num.assign(nv, 0);
    hf.val_den.assign(nv, 0);
    hf.val_done.assign(nv, 0);
    hf.pair.assign(cs.pairs.size(), per_family());
    hf.pair_engine.assign(cs.pairs.size(), "");

    const size_t rows = static_cast<size_t>(T) * D;
    std::vector<float> kh(rows), vh(rows);
    std::vector<double> xh(static_cast<size_t>(nq) * T), ph(static_cast<size_t>(nfq) * T), oh(D);
    std::vector<std::vector<double>> key_weights(nk);  // [key codec]: softmax over its reconstruction
    for (size_t c = 0; c < nk; ++c) {
        const Codec &kc = *cs.keys[c];
        const CodecEnv kenv = study_env(s.keys.data(), static_cast<size_t>(T));
        kc.roundtrip(s.keys.data(), static_cast<size_t>(T), kh.data(), kenv);
        for (size_t i = 0; i < rows; ++i) {
            const double e = static_cast<double>(kh[i]) - s.keys[i];
            hf.key_num[c] += e * e;
            hf.key_den[c] += static_cast<double>(s.keys[i]) * s.keys[i];
        }
        logits(qall.data(), nq, kh.data(), T, opt.scale, xh.data());
        hf.key[c].resize(nf);
        for (size_t f = 0; f < nf; ++f) {
            hf.key[c][f].resize(s.families[f].count());
            for (int j = 0; j < s.families[f].count(); ++j) {
                const int i = first[f] + j;
                const double *xi = &x[static_cast<size_t>(i) * T], *xhi = &xh[static_cast<size_t>(i) * T];
                const double *pi = &p[static_cast<size_t>(i) * T];
                double *phi = &ph[static_cast<size_t>(i) * T];
                double m = 0;
                for (int t = 0; t < T; ++t) m += xi[t] / T;
                double e2 = 0, v2 = 0, ev = 0, kl = 0;
                const double lh = log_sum_exp(xhi, T);
                for (int t = 0; t < T; ++t) {
                    const double e = xhi[t] - xi[t], dv = xi[t] - m;
                    e2 += e * e;
                    v2 += dv * dv;
                    ev += e * dv;
                    kl += pi[t] * ((xi[t] - lse[i]) - (xhi[t] - lh));
                    phi[t] = std::exp(xhi[t] - lh);
                }
                mix(phi, s.values.data(), T, oh.data());
                QueryStat &st = hf.key[c][f][j];
                st.ratio = v2 > 0 ? std::sqrt(e2 / v2) : kNaN;
                st.slope = v2 > 0 ? ev / v2 : kNaN;
                st.kl = std::max(0.0, kl);
                st.topk = overlap(tops[i], top_k(xhi, T, opt.top_k));
                st.err2 = dist2(oh.data(), &o[static_cast<size_t>(i) * D]);
            }
        }
        measure_needles(s, kc, kenv, x.data(), xh.data(), nfq, opt.scale, hf, c);
        // The weights over these keys, for the pairs with them.
        for (const auto &pr : cs.pairs)
            if (pr.first == c) {
                key_weights[c] = ph;
                break;
            }
    }

    // Each value format once: its reconstruction with exact weights, then every pair with it.
    for (size_t v = 0; v < nv; ++v) {
        bool used = false;
        for (const auto &pr : cs.pairs) used |= pr.second == v;
        if (!used) continue;
        const Codec &vc = *cs.values[v];
        const CodecEnv venv = study_env(s.values.data(), static_cast<size_t>(T));
        vc.roundtrip(s.values.data(), static_cast<size_t>(T), vh.data(), venv);
        hf.val_done[v] = 1;
        for (size_t i = 0; i < rows; ++i) {
            const double e = static_cast<double>(vh[i]) - s.values[i];
            hf.val_num[v] += e * e;
            hf.val_den[v] += static_cast<double>(s.values[i]) * s.values[i];
        }
        for (size_t f = 0; f < nf; ++f)
            for (int j = 0; j < s.families[f].count(); ++j) {
                const int i = first[f] + j;
                mix(&p[static_cast<size_t>(i) * T], vh.data(), T, oh.data());
                hf.val[v][f][j] = dist2(oh.data(), &o[static_cast<size_t>(i) * D]);
            }
        for (size_t pi = 0; pi < cs.pairs.size(); ++pi) {
            if (cs.pairs[pi].second != v) continue;
            const size_t c = cs.pairs[pi].first;
            AttendCase ac;
            ac.queries = qall.data();
            ac.nq = nfq;
            ac.keys = s.keys.data();
            ac.values = s.values.data();
            ac.v_hat = vh.data();
            ac.weights = key_weights[c].data();
            ac.tokens = T;
            ac.kc = cs.keys[c];
            ac.vc = &vc;
            ac.scale = opt.scale;
            std::vector<double> out;
            hf.pair_engine[pi] = attend(ac, opt.use_op, &out);
            for (size_t f = 0; f < nf; ++f)
                for (int j = 0; j < s.families[f].count(); ++j) {
                    const int i = first[f] + j;
                    hf.pair[pi][f][j] = dist2(&out[static_cast<size_t>(i) * D], &o[static_cast<size_t>(i) * D]);
                }
        }
    }
    return hf;
}

// ---- over all heads ---------------------------------------------------------------

double mean(const std::vector<double> &v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? kNaN : s / static_cast<double>(v.size());
}

// Sample variance with n - 1, divided by n, then the root. For {1, 3} the mean is 2, the squares
// sum to 2, and the result is sqrt(2 / 1 / 2) = 1. Fewer than two values give no estimate.
double std_error(const std::vector<double> &v) {
    if (v.size() < 2) return kNaN;
    const double m = mean(v);
    double s = 0;
    for (double x : v) s += (x - m) * (x - m);
    return std::sqrt(s / static_cast<double>(v.size() - 1) / static_cast<double>(v.size()));
}

// Nearest-rank 95th percentile.
double p95(std::vector<double> v) {
    if (v.empty()) return kNaN;
    std::sort(v.begin(), v.end());
    // The rank counts from 1, hence the - 1 on access. With 10 values it is ceil(9.5) = 10, so the
    // largest value is returned.
    const size_t r = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(v.size())));
    return v[std::max<size_t>(r, 1) - 1];
}

// Smallest tested lead from which the recall goal holds at every larger tested lead too. It walks
// down from the largest and stops at the first miss: if leads 12, 24 and 32 meet the goal but 16
// doesn't, the answer is 24. NaN means that even the largest lead misses.
double gap_for_recall(const std::vector<double> &recall) {
    const std::vector<double> &gaps = needle_gaps();
    double g = kNaN;
    for (size_t i = recall.size(); i-- > 0;) {
        if (recall[i] < kRecallGoal) break;
        g = gaps[i];
    }
    return g;
}

}  // namespace

// The order must stay ascending, since gap_for_recall() scans from the end and takes that as the
// largest lead. The position in this list is also the gap index of all recall and mass vectors.
const std::vector<double> &needle_gaps() {
    static const std::vector<double> g = {0.5, 1, 1.5, 2, 3, 4, 6, 8, 12, 16, 24, 32};
    return g;
}

const std::vector<PairSpec> &study_pairs() {
    // Every key:value pair the cache offers (its key formats with its value
    // formats, widest first), then each baseline with itself.
    static const std::vector<PairSpec> p = [] {
        std::vector<PairSpec> v;
        for (const Codec &k : study_codecs())
            if (k.cache && k.keys)
                for (const Codec &c : study_codecs())
                    if (c.cache && c.values) v.push_back({k.name.c_str(), c.name.c_str()});
        for (const Codec &c : study_codecs())
            if (!c.cache && c.keys && c.values) v.push_back({c.name.c_str(), c.name.c_str()});
        return v;
    }();
    return p;
}

std::string attend(const AttendCase &c, bool allow_op, std::vector<double> *out) {
    const int T = c.tokens;
    if (allow_op && flash_op_takes(c.kc->name, c.vc->name)) {
        std::vector<float> r;
        std::string err;
        if (flash_op_attend(c.kc->name, c.vc->name, c.queries, c.nq, c.keys, c.values, T, static_cast<float>(c.scale),
                            &r, &err)) {
            out->assign(r.begin(), r.end());
            return "orvik_kv_cache_attend";
        }
        static std::once_flag warned;
        std::call_once(warned, [&] {
            std::fprintf(stderr, "[kv_quality] the cache's attention: %s; using the reference\n", err.c_str());
        });
    }
    out->assign(static_cast<size_t>(c.nq) * D, 0.0);
    std::vector<double> x, p(T);
    if (!c.weights) {
        x.resize(static_cast<size_t>(c.nq) * T);
        logits(c.queries, c.nq, c.k_hat, T, c.scale, x.data());
    }
    for (int i = 0; i < c.nq; ++i) {
        const double *w = c.weights ? c.weights + static_cast<size_t>(i) * T : nullptr;
        if (!w) {
            softmax(&x[static_cast<size_t>(i) * T], T, p.data());
            w = p.data();
        }
        mix(w, c.v_hat, T, &(*out)[static_cast<size_t>(i) * D]);
    }
    return "reference";
}

StudyResult measure_heads(const std::string &geometry, const std::string &source, int n,
                          const std::function<HeadSample(int)> &sample, const StudyOptions &opt) {
    const CodecSets cs = codec_sets();
    std::vector<HeadFigures> figs(static_cast<size_t>(n));
    std::vector<HeadSample> first_sample(1);
    std::mutex first_mu;
    util::parallel_items(static_cast<size_t>(n), util::worker_threads(), [&](size_t i) {
        HeadSample s = sample(static_cast<int>(i));
        figs[i] = measure_head(s, cs, opt);
        if (i == 0) {
            std::lock_guard<std::mutex> lk(first_mu);
            first_sample[0].tokens = s.tokens;
            first_sample[0].families = std::move(s.families);
        }
    });
    StudyResult r;
    r.geometry = geometry;
    r.source = source;
    r.samples = n;
    r.tokens = first_sample[0].tokens;
    const std::vector<QueryFamily> &fams = first_sample[0].families;
    const size_t nf = fams.size();

    // Concatenates one per-query figure over the heads, in head order.
    const auto gather = [&](auto get, size_t f) {
        std::vector<double> v;
        for (const HeadFigures &h : figs) {
            const std::vector<double> part = get(h, f);
            v.insert(v.end(), part.begin(), part.end());
        }
        return v;
    };
    // sqrt(sum err2 / sum of the reference) with the reference |o|^2 or rms|v|^2.
    const auto rel = [&](auto err2, size_t f, bool by_v) {
        double num = 0, den = 0;
        for (const HeadFigures &h : figs) {
            const std::vector<double> e = err2(h, f);
            for (size_t j = 0; j < e.size(); ++j) {
                num += e[j];
                den += by_v ? h.vnorm2 : h.out2[f][j];
            }
        }
        return den > 0 ? std::sqrt(num / den) : kNaN;
    };

    // sum over heads of one sum / the same of another, for format i.
    const auto pooled = [&](std::vector<double> HeadFigures::*num, std::vector<double> HeadFigures::*den, size_t i) {
        double a = 0, b = 0;
        for (const HeadFigures &h : figs) a += (h.*num)[i], b += (h.*den)[i];
        return b > 0 ? a / b : kNaN;
    };

    for (size_t f = 0; f < nf; ++f) {
        FamilyShape sh;
        sh.family = fams[f].name;
        sh.temperature = fams[f].temperature;
        sh.entropy = mean(gather([](const HeadFigures &h, size_t g) { return h.entropy[g]; }, f));
        sh.top_weight = mean(gather([](const HeadFigures &h, size_t g) { return h.top[g]; }, f));
        sh.sink = mean(gather([](const HeadFigures &h, size_t g) { return h.sink[g]; }, f));
        sh.spread = mean(gather([](const HeadFigures &h, size_t g) { return h.spread[g]; }, f));
        sh.queries = static_cast<int>(gather([](const HeadFigures &h, size_t g) { return h.top[g]; }, f).size());
        sh.out_norm = rel([](const HeadFigures &h, size_t g) { return h.out2[g]; }, f, true);
        r.shapes.push_back(sh);
    }
    for (size_t c = 0; c < cs.keys.size(); ++c) {
        KeyRow kr;
        kr.codec = cs.keys[c]->name;
        kr.bits = cs.keys[c]->bits;
        kr.nmse = pooled(&HeadFigures::key_num, &HeadFigures::key_den, c);
        for (size_t f = 0; f < nf; ++f) {
            const auto stat = [&](double QueryStat::*m) {
                return gather(
                    [&](const HeadFigures &h, size_t g) {
                        std::vector<double> v;
                        for (const QueryStat &q : h.key[c][g]) v.push_back(q.*m);
                        return v;
                    },
                    f);
            };
            KeyFamilyFigures ff;
            ff.family = fams[f].name;
            ff.temperature = fams[f].temperature;
            const std::vector<double> kl = stat(&QueryStat::kl), slope = stat(&QueryStat::slope);
            ff.queries = static_cast<int>(kl.size());
            ff.err_spread = mean(stat(&QueryStat::ratio));
            ff.slope = mean(slope);
            ff.slope_se = std_error(slope);
            ff.kl_mean = mean(kl);
            ff.kl_p95 = p95(kl);
            ff.topk = mean(stat(&QueryStat::topk));
            const auto err = [&](const HeadFigures &h, size_t g) {
                std::vector<double> v;
                for (const QueryStat &q : h.key[c][g]) v.push_back(q.err2);
                return v;
            };
            ff.out_rel_exact = rel(err, f, false);
            ff.out_rel_v = rel(err, f, true);
            kr.families.push_back(ff);
        }
        for (int w = 0; w < 2; ++w) {
            NeedleFigures &nd = kr.needles[w];
            nd.needles = w == 0 ? 1 : 4;
            const size_t ng = needle_gaps().size();
            nd.recall.assign(ng, 0.0);
            nd.mass.assign(ng, 0.0);
            nd.exact_mass.assign(ng, 0.0);
            for (const HeadFigures &h : figs) {
                nd.trials += h.trials;
                for (size_t g = 0; g < ng; ++g) {
                    nd.recall[g] += h.found[c][w][g];
                    nd.mass[g] += h.mass[c][w][g];
                    nd.exact_mass[g] += h.exact_mass[w][g];
                }
            }
            for (size_t g = 0; g < ng; ++g) {
                const double t = nd.trials > 0 ? nd.trials : kNaN;
                nd.recall[g] /= t;
                nd.mass[g] /= t;
                nd.exact_mass[g] /= t;
            }
            nd.gap99 = nd.trials > 0 ? gap_for_recall(nd.recall) : kNaN;
        }
        r.keys.push_back(kr);
    }
    for (size_t v = 0; v < cs.values.size(); ++v) {
        ValueRow vr;
        vr.codec = cs.values[v]->name;
        vr.bits = cs.values[v]->bits;
        vr.nmse = pooled(&HeadFigures::val_num, &HeadFigures::val_den, v);
        for (size_t f = 0; f < nf; ++f) {
            const auto err = [&](const HeadFigures &h, size_t g) { return h.val[v][g]; };
            vr.families.push_back({fams[f].name, fams[f].temperature, rel(err, f, false), rel(err, f, true)});
        }
        r.values.push_back(vr);
    }
    for (size_t pi = 0; pi < cs.pairs.size(); ++pi) {
        PairRow pr;
        const Codec &kc = *cs.keys[cs.pairs[pi].first], &vc = *cs.values[cs.pairs[pi].second];
        pr.keys = kc.name;
        pr.values = vc.name;
        pr.bits = 0.5 * (kc.bits + vc.bits);
        pr.cache = kc.cache && vc.cache;
        pr.cache_default = kc.name == cache_default_keys() && vc.name == cache_default_values();
        pr.computed_by = figs.empty() ? "" : figs[0].pair_engine[pi];
        for (const HeadFigures &h : figs)
            if (h.pair_engine[pi] != pr.computed_by) pr.computed_by = "mixed (the operation failed on some heads)";
        for (size_t f = 0; f < nf; ++f) {
            const auto err = [&](const HeadFigures &h, size_t g) { return h.pair[pi][g]; };
            pr.families.push_back({fams[f].name, fams[f].temperature, rel(err, f, false), rel(err, f, true)});
        }
        r.pairs.push_back(pr);
    }
    return r;
}

// The pointer refers into s and is valid only while s.keys is unchanged; null means the format was
// not measured. The other find functions follow the same rule.
const KeyRow *find_key_row(const StudyResult &s, const std::string &codec) {
    for (const KeyRow &r : s.keys)
        if (r.codec == codec) return &r;
    return nullptr;
}

// Comparing doubles with == works because temperatures are copied unchanged from the family into
// the figures, never recomputed.
const KeyFamilyFigures *find_family(const KeyRow &r, const std::string &family, double temperature) {
    for (const KeyFamilyFigures &f : r.families)
        if (f.family == family && f.temperature == temperature) return &f;
    return nullptr;
}

const ValueRow *find_value_row(const StudyResult &s, const std::string &codec) {
    for (const ValueRow &r : s.values)
        if (r.codec == codec) return &r;
    return nullptr;
}

const PairRow *find_pair_row(const StudyResult &s, const std::string &keys, const std::string &values) {
    for (const PairRow &r : s.pairs)
        if (r.keys == keys && r.values == values) return &r;
    return nullptr;
}

// The family that stands for a study in verdicts and frontiers. Outside the realistic geometry it
// is the first one in sample order, so the order in which families are pushed matters.
std::string main_family(const StudyResult &s) {
    if (s.geometry == "realistic") return "sink_diffuse";
    return s.shapes.empty() ? "" : s.shapes[0].family;
}

namespace {

double max_abs_diff(const std::vector<double> &a, const std::vector<double> &b) {
    double m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return std::isfinite(m) ? m : kNaN;
}

double rel_to(const std::vector<double> &got, const std::vector<double> &want) {
    double num = 0, den = 0;
    for (size_t i = 0; i < want.size(); ++i) num += (got[i] - want[i]) * (got[i] - want[i]), den += want[i] * want[i];
    return den > 0 ? std::sqrt(num / den) : kNaN;
}

// Double-precision attention over the formats' reconstructions. A null format leaves that side
// exact, since kh and vh start as copies of the original rows; with both null the result is exact
// attention. No weights are passed, so attend() derives them from k_hat.
std::vector<double> reference_output(const HeadSample &s, const std::vector<float> &q, const Codec *kc, const Codec *vc,
                                     double scale) {
    const size_t rows = static_cast<size_t>(s.tokens) * D;
    std::vector<float> kh(s.keys), vh(s.values);
    if (kc) kc->roundtrip(s.keys.data(), static_cast<size_t>(s.tokens), kh.data(), study_env(s.keys.data(), rows / D));
    if (vc)
        vc->roundtrip(s.values.data(), static_cast<size_t>(s.tokens), vh.data(), study_env(s.values.data(), rows / D));
    AttendCase ac;
    ac.queries = q.data();
    ac.nq = static_cast<int>(q.size() / D);
    ac.keys = s.keys.data();
    ac.values = s.values.data();
    ac.k_hat = kh.data();
    ac.v_hat = vh.data();
    ac.tokens = s.tokens;
    ac.kc = kc;
    ac.vc = vc;
    ac.scale = scale;
    std::vector<double> out;
    attend(ac, false, &out);
    return out;
}

}  // namespace

std::vector<KernelCheck> check_kernels(const HeadSample &s, const StudyOptions &opt) {
    const int T = s.tokens;
    std::vector<float> q;
    for (const QueryFamily &f : s.families) q.insert(q.end(), f.queries.begin(), f.queries.end());
    const int nq = static_cast<int>(q.size() / D);
    const std::vector<double> exact = reference_output(s, q, nullptr, nullptr, opt.scale);
    double vn = 0;
    for (float v : s.values) vn += static_cast<double>(v) * v;
    const double rms_v = std::sqrt(vn / T);
    const float fscale = static_cast<float>(opt.scale);

    // The fused kernels read QJL sketches of the keys and of the queries.
    const float *proj = study_qjl_projection();
    std::vector<block_qjl1_256> kb(T);
    for (int t = 0; t < T; ++t) orvik_qjl_quantize_row(&s.keys[static_cast<size_t>(t) * D], proj, &kb[t]);
    std::vector<float> sk(static_cast<size_t>(nq) * ORVIK_QJL_PROJ_DIM);
    for (int i = 0; i < nq; ++i)
        orvik_qjl_sketch_query(&q[static_cast<size_t>(i) * D], proj, &sk[static_cast<size_t>(i) * ORVIK_QJL_PROJ_DIM]);

    // One job per kernel: its outputs (empty with a note when it failed).
    struct Job {
        std::string name, keys, values, by;
        std::function<std::vector<float>(std::string *)> run;
    };
    std::vector<Job> jobs;
    jobs.push_back({"fused_qjl_tbq3", "qjl", "tbq3", "orvik_fused_attn_qjl_tbq3", [&](std::string *) {
                        std::vector<block_tbq3> vb(static_cast<size_t>(T) * 4);
                        for (int t = 0; t < T; ++t)
                            orvik_quantize_tbq3_row(&s.values[static_cast<size_t>(t) * D],
                                                    &vb[4 * static_cast<size_t>(t)]);
                        std::vector<float> out(static_cast<size_t>(nq) * D, std::numeric_limits<float>::quiet_NaN());
                        orvik_fused_attn_qjl_tbq3(sk.data(), kb.data(), vb.data(), nq, 1, T, out.data(), fscale);
                        return out;
                    }});
    for (int u = 0; u <= 1; ++u)
        jobs.push_back(
            {u ? "fused_qjl_polar_qjl" : "fused_qjl_polar", "qjl", u ? "polar_qjl" : "polar",
             "orvik_fused_attn_qjl_polar", [&, u](std::string *) {
                 std::vector<block_q4_polar> vb(T);
                 orvik_polar_quantize_row(s.values.data(), vb.data(), static_cast<int64_t>(T) * D, u);
                 std::vector<float> out(static_cast<size_t>(nq) * D, std::numeric_limits<float>::quiet_NaN());
                 orvik_fused_attn_qjl_polar(sk.data(), kb.data(), vb.data(), nq, 1, T, u, out.data(), fscale);
                 return out;
             }});
    // The cache's attention, on every pair the study measures that it takes.
    for (const PairSpec &p : study_pairs()) {
        const std::string k = p.keys, v = p.values;
        if (!flash_op_takes(k, v)) continue;
        jobs.push_back(
            {"cache_attend_" + k + "_" + v, k, v, "orvik_kv_cache_attend", [&, k, v](std::string *err) {
                 std::vector<float> r;
                 if (!flash_op_attend(k, v, q.data(), nq, s.keys.data(), s.values.data(), T, fscale, &r, err))
                     r.clear();
                 return r;
             }});
    }

    std::vector<KernelCheck> checks(jobs.size());
    util::parallel_items(jobs.size(), util::worker_threads(), [&](size_t i) {
        const Job &j = jobs[i];
        KernelCheck &c = checks[i];
        c.name = j.name;
        c.keys = j.keys;
        c.values = j.values;
        c.computed_by = j.by;
        c.tokens = T;
        c.queries = nq;
        const std::vector<float> got = j.run(&c.note);
        if (got.empty()) {
            c.max_abs = c.max_rel_v = c.out_rel_exact = kNaN;
            return;
        }
        const std::vector<double> g(got.begin(), got.end());
        const std::vector<double> ref = reference_output(s, q, find_codec(j.keys), find_codec(j.values), opt.scale);
        c.max_abs = max_abs_diff(g, ref);
        c.max_rel_v = c.max_abs / rms_v;
        c.out_rel_exact = rel_to(g, exact);
        c.pass = c.max_abs <= kKernelTolerance;
    });
    return checks;
}

namespace {

std::string op_note(const StudyOptions &opt) {
    const auto list = [](const std::vector<std::string> &v) {
        std::string s;
        for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
        return s;
    };
    return "the cache's attention (orvik_kv_cache_attend, ggml_flash_attn_ext) takes keys " + list(flash_op_keys()) +
           " with values " + list(flash_op_values()) + "; its default pair is " + cache_default_keys() + ":" +
           cache_default_values() +
           (opt.use_op ? "; pairs it takes are computed through it, the others with the reference"
                       : "; every pair is computed with the reference over the formats' reconstructions "
                         "(--op: through the cache), the kernel checks compare the two") +
           (cache_formats_unmeasured().empty()
                ? std::string()
                : "; not measured (no round trip in kv_quality): " + list(cache_formats_unmeasured()));
}

}  // namespace

StudyReport run_study(const StudyOptions &opt) {
    StudyReport rep;
    rep.options = opt;
    const int g = opt.heads / opt.kv_heads;
    for (Geometry geo : {Geometry::Realistic, Geometry::Isotropic})
        for (int T : opt.lengths) {
            const uint64_t seed = util::mix_seed(opt.seed, static_cast<uint64_t>(geo), static_cast<uint64_t>(T));
            const std::string source = std::string(geo == Geometry::Realistic ? "realistic" : "isotropic") +
                                       " heads (see the scenario notes), " + std::to_string(opt.head_samples) +
                                       " key/value heads of " + std::to_string(T) + " tokens, " + std::to_string(g) +
                                       " query heads each per family";
            rep.studies.push_back(measure_heads(
                geometry_name(geo), source, opt.head_samples,
                [&](int i) {
                    return make_head_sample(geo, T, g, opt.needle_trials, opt.scale,
                                            util::mix_seed(seed, static_cast<uint64_t>(i)));
                },
                opt));
        }
    for (int T : opt.lengths) {
        const uint64_t seed =
            util::mix_seed(opt.seed, static_cast<uint64_t>(Geometry::Realistic), static_cast<uint64_t>(T));
        const HeadSample s = make_head_sample(Geometry::Realistic, T, g, 0, opt.scale, util::mix_seed(seed, 0));
        for (KernelCheck &c : check_kernels(s, opt)) rep.checks.push_back(c);
    }
    rep.verdicts = make_verdicts(rep.studies);
    rep.frontier = read_frontier(rep.studies);
    rep.recommendation = recommend(rep.studies);
    rep.op_note = op_note(opt);
    return rep;
}

// A quarter of the tokens, at most 64: 100 tokens give 25, 1000 give 64, and fewer than 4 give
// none.
int held_out_queries(int tokens) { return std::min(64, tokens / 4); }

HeadSample user_head_sample(const UserCache &c, int kv_head, int needle_trials, uint64_t seed) {
    HeadSample s;
    // Start of this head in the flat arrays, which are laid out head by head and then token by
    // token. The casts come before the products so that a large cache doesn't overflow int.
    const size_t head = static_cast<size_t>(kv_head) * static_cast<size_t>(c.tokens) * D;
    QueryFamily f;
    if (c.query_heads > 0) {
        s.tokens = c.tokens;
        f.name = "given";
        // The query heads of one key/value head are contiguous. With g = 4, key/value head 2 takes
        // query heads 8 to 11, and their queries form one family.
        const int g = c.query_heads / c.kv_heads;
        const size_t per = static_cast<size_t>(c.queries_per_head) * D;
        f.queries.assign(c.queries.begin() + static_cast<long>(per * static_cast<size_t>(kv_head) * g),
                         c.queries.begin() + static_cast<long>(per * static_cast<size_t>(kv_head + 1) * g));
    } else {
        // Without queries the last nq keys serve as such. They are cut from the cache by
        // shortening s.tokens, so no query meets its own key, and every query comes later than the
        // keys it scores.
        const int nq = held_out_queries(c.tokens);
        s.tokens = c.tokens - nq;
        f.name = "later_keys";
        f.queries.assign(c.keys.begin() + static_cast<long>(head + static_cast<size_t>(s.tokens) * D),
                         c.keys.begin() + static_cast<long>(head + static_cast<size_t>(c.tokens) * D));
    }
    const size_t rows = static_cast<size_t>(s.tokens) * D;
    s.keys.assign(c.keys.begin() + static_cast<long>(head), c.keys.begin() + static_cast<long>(head + rows));
    s.values.assign(c.values.begin() + static_cast<long>(head), c.values.begin() + static_cast<long>(head + rows));
    // There can be no more trials than queries, because each trial uses one family query. This and
    // the copy below must come before f is moved into the families.
    const int trials = std::min(needle_trials, f.count());
    s.needle_queries.assign(f.queries.begin(), f.queries.begin() + static_cast<long>(trials) * D);
    s.needle_positions = draw_needle_positions(trials, s.tokens, seed);
    s.families.push_back(std::move(f));
    return s;
}

namespace {

HeadSample user_sample(const UserCache &c, int i, const StudyOptions &opt) {
    return user_head_sample(c, i, opt.needle_trials, util::mix_seed(opt.seed, 0x75736572ULL, static_cast<uint64_t>(i)));
}

}  // namespace

StudyResult measure_user_cache(const UserCache &c, const std::string &source, const std::string &layer,
                               const StudyOptions &opt) {
    StudyResult r = measure_heads(
        "user", source, c.kv_heads, [&](int i) { return user_sample(c, i, opt); }, opt);
    r.layer = layer;
    return r;
}

HeadSample user_check_sample(const UserCache &c, const StudyOptions &opt) { return user_sample(c, 0, opt); }

StudyReport user_report(std::vector<StudyResult> layers, const HeadSample &check, int query_heads, int kv_heads,
                        const StudyOptions &opt) {
    StudyReport rep;
    rep.options = opt;
    rep.options.lengths = {layers.empty() ? 0 : layers[0].tokens};
    rep.options.kv_heads = kv_heads;
    rep.options.heads = query_heads > 0 ? query_heads : kv_heads;
    rep.options.head_samples = kv_heads;
    rep.studies = std::move(layers);
    rep.checks = check_kernels(check, opt);
    rep.verdicts = make_verdicts(rep.studies);
    rep.frontier = read_frontier(rep.studies);
    rep.recommendation = recommend(rep.studies);
    rep.op_note = op_note(opt);
    return rep;
}

StudyReport run_user_study(const UserCache &c, const std::string &source, const StudyOptions &opt) {
    std::vector<StudyResult> one;
    one.push_back(measure_user_cache(c, source, "", opt));
    return user_report(std::move(one), user_check_sample(c, opt), c.query_heads, c.kv_heads, opt);
}

std::string study_name(const StudyResult &s) {
    return s.geometry + " heads" + (s.layer.empty() ? "" : ", " + s.layer);
}

namespace {

// The studies the verdicts read: realistic heads, or the user's when there are none.
std::vector<const StudyResult *> verdict_studies(const std::vector<StudyResult> &studies) {
    // Isotropic studies never enter the verdicts. The result points into studies, which must
    // outlive it.
    std::vector<const StudyResult *> v;
    for (const StudyResult &s : studies)
        if (s.geometry == "realistic") v.push_back(&s);
    if (v.empty())
        for (const StudyResult &s : studies)
            if (s.geometry == "user") v.push_back(&s);
    return v;
}

std::string num(double v) { return util::fmt(v, 'g', 3); }

std::string bits_str(double b) { return util::fmt(b, 'g', 6); }

}  // namespace

std::vector<Verdict> make_verdicts(const std::vector<StudyResult> &studies) {
    std::vector<Verdict> out;
    const std::vector<const StudyResult *> vs = verdict_studies(studies);
    if (vs.empty()) return out;
    const std::string where = vs[0]->geometry == "user" ? "on the given cache" : "on realistic heads";
    // The formats come from the first study and are looked up by name in the others, so the worst
    // case over all lengths goes into one verdict per format.
    for (const KeyRow &r0 : vs[0]->keys) {
        // Over every study: the worst family's mean KL, the main family's, the
        // largest p95, logit error, needle leads and value error.
        double kl = -1, main_kl = 0, klp = 0, ratio = 0, gap1 = 0, gap4 = 0, vout = -1;
        std::string worst, main;
        bool gap_missing = false;
        for (const StudyResult *s : vs) {
            const KeyRow *r = find_key_row(*s, r0.codec);
            if (!r) continue;
            for (const KeyFamilyFigures &f : r->families) {
                // The temperature sweep stays out of the grades; only the families at their
                // calibrated temperature count.
                if (f.temperature != 1) continue;
                // kl starts at -1, so even a divergence of 0 replaces it and gives worst a name.
                // On a tie the earlier family stays.
                if (f.kl_mean > kl) kl = f.kl_mean, worst = f.family + ", " + std::to_string(s->tokens) + " tokens";
                klp = std::max(klp, f.kl_p95);
            }
            if (const KeyFamilyFigures *m = find_family(*r, main_family(*s))) {
                ratio = std::max(ratio, m->err_spread);
                main_kl = std::max(main_kl, m->kl_mean);
                main = m->family;
            }
            if (r->needles[0].trials > 0) {
                // One length where the goal is never reached is enough to set the flag.
                // std::max(gap1, NaN) returns gap1, so the NaN itself doesn't get into the
                // maximum.
                if (!std::isfinite(r->needles[0].gap99)) gap_missing = true;
                gap1 = std::max(gap1, r->needles[0].gap99);
                gap4 = std::max(gap4, r->needles[1].gap99);
            }
            // Applies only to formats that are also measured as values; for the rest vout keeps
            // its -1.
            if (const ValueRow *v = find_value_row(*s, r0.codec))
                for (const OutputFigures &f : v->families)
                    if (f.family == main_family(*s) && f.temperature == 1) vout = std::max(vout, f.out_rel_v);
        }
        Verdict v;
        v.codec = r0.codec;
        const std::string b = bits_str(r0.bits);
        const std::string needle = gap_missing ? "needle recall stays below 99 % up to a lead of 32 nats"
                                               : "needle recall 99 % needs a lead of " + util::fmt(gap1, 'g', 6) +
                                                     " nats (" + util::fmt(gap4, 'g', 6) + " for four needles)";
        const std::string at = " at " + b + " bits";
        std::string head;
        // The grades are tried from strictest to weakest, and the first match wins. The first two
        // bound the worst family, the third only the main family, and retrieval-grade asks nothing
        // of the KL, just that the single needle reaches its recall goal at every length.
        if (kl <= kLosslessKl) {
            v.grade = "near-lossless";
            head = at + ": KL <= " + util::fmt(kLosslessKl, 'g', 6) + " " + where;
        } else if (kl <= kAttentionKl) {
            v.grade = "attention-grade";
            head = at + ": KL <= " + util::fmt(kAttentionKl, 'g', 6) + " " + where;
        } else if (main_kl <= kAttentionKl) {
            v.grade = "attention-grade on most heads";
            head = at + ": KL <= " + util::fmt(kAttentionKl, 'g', 6) + " on " + main + " queries " + where +
                   ", above it on " + worst;
        } else if (!gap_missing) {
            v.grade = "retrieval-grade";
            head = at + ": " + needle;
        } else {
            v.grade = "not attention-grade";
            head = at;
        }
        v.line = r0.codec + ": " + v.grade + head + "; KL mean " + num(main_kl) + " on " + main + ", worst " + num(kl) +
                 " on " + worst + ", p95 up to " + num(klp) + "; logit error " + util::fmt(ratio, 'g', 2) +
                 "x the logit spread";
        // For retrieval-grade the needle text already stands at the head of the line, so it isn't
        // repeated.
        if (v.grade != "retrieval-grade") v.line += "; " + needle;
        if (vout >= 0) v.line += "; as values, output error " + util::fmt(vout, 'g', 2) + " of the value norm";
        out.push_back(v);
    }
    return out;
}

const std::vector<double> &bit_budgets() {
    static const std::vector<double> b = {4, 3};
    return b;
}

std::string recommend(const std::vector<StudyResult> &studies) {
    const std::vector<const StudyResult *> vs = verdict_studies(studies);
    if (vs.empty()) return "";
    // A pair's output error: the worst over the studies, main family, temperature 1.
    const auto error = [&](const PairRow &p0) {
        double worst = -1;
        for (const StudyResult *s : vs) {
            const PairRow *p = find_pair_row(*s, p0.keys, p0.values);
            if (!p) return kNaN;
            for (const OutputFigures &f : p->families)
                if (f.family == main_family(*s) && f.temperature == 1) worst = std::max(worst, f.out_rel_v);
        }
        return worst >= 0 ? worst : kNaN;
    };
    std::string line;
    for (double b : bit_budgets()) {
        const PairRow *best = nullptr, *base = nullptr;
        double best_e = 0, base_e = 0;
        for (const PairRow &p : vs[0]->pairs) {
            if (!(p.bits > b - 0.5 && p.bits <= b + 0.5)) continue;
            const double e = error(p);
            if (!std::isfinite(e)) continue;
            const PairRow *&slot = p.cache ? best : base;
            double &se = p.cache ? best_e : base_e;
            if (!slot || e < se || (e == se && p.bits < slot->bits)) slot = &p, se = e;
        }
        std::string part = "at about " + util::fmt(b, 'g', 3) + " bits: ";
        if (!best) {
            part += "no pair of the cache";
        } else {
            part += best->keys + ":" + best->values + " (" + bits_str(best->bits) + " bits, output error " +
                    util::fmt(best_e, 'g', 2) + " of the value norm";
            if (base)
                part += "; " + base->keys + ":" + base->values + " " + bits_str(base->bits) + " bits: " +
                        util::fmt(base_e, 'g', 2);
            part += ")";
        }
        line += (line.empty() ? "" : "; ") + part;
    }
    return line;
}

// Points of bits against KL or needle lead, with on set for those that no cheaper or equally cheap
// format matches or beats.
std::vector<FrontierPoint> frontier_points(const StudyResult &s, bool needles) {
    const std::string fam = main_family(s);
    std::vector<FrontierPoint> pts;
    for (const KeyRow &r : s.keys) {
        const KeyFamilyFigures *f = find_family(r, fam);
        const double v = needles ? r.needles[0].gap99 : f ? f->kl_mean : kNaN;
        pts.push_back({r.codec, r.bits, v, false});
    }
    // By bits, then by figure; a figure never reached ranks last.
    const auto key = [](const FrontierPoint &p) {
        // Turns a missing figure into infinity. NaN in the comparison would break the ordering
        // that the sort relies on.
        return std::isfinite(p.value) ? p.value : std::numeric_limits<double>::infinity();
    };
    std::stable_sort(pts.begin(), pts.end(), [&](const FrontierPoint &a, const FrontierPoint &b) {
        return a.bits < b.bits || (a.bits == b.bits && key(a) < key(b));
    });
    // One sweep in order of rising bits; a point is on the frontier only if it improves on
    // everything before it. For (2 bits, 0.5), (3, 0.6), (4, 0.1) the first and last are on. An
    // equal figure at more bits is off, and an infinite one can never be on.
    double best = std::numeric_limits<double>::infinity();
    for (FrontierPoint &p : pts)
        if (key(p) < best) best = key(p), p.on = true;
    return pts;
}

std::vector<FrontierReading> read_frontier(const std::vector<StudyResult> &studies) {
    std::vector<FrontierReading> out;
    for (const StudyResult &s : studies) {
        const std::string label = study_name(s) + ", " + std::to_string(s.tokens) + " tokens, " + main_family(s);
        bool has_needles = false;
        for (const KeyRow &r : s.keys) has_needles |= r.needles[0].trials > 0;
        for (int n = 0; n < (has_needles ? 2 : 1); ++n) {
            std::string on, off;
            for (const FrontierPoint &p : frontier_points(s, n == 1)) {
                const std::string v = !std::isfinite(p.value) ? "not reached"
                                      : n == 1                ? util::fmt(p.value, 'g', 6) + " nats"
                                                              : util::fmt(p.value, 'g', 2);
                const std::string item = p.codec + " " + bits_str(p.bits) + " bits (" + v + ")";
                std::string &dst = p.on ? on : off;
                dst += (dst.empty() ? "" : p.on ? " -> " : ", ") + item;
            }
            out.push_back({label, std::string(n == 1 ? "needle lead for 99 % recall" : "KL") + " frontier: " + on +
                                      (off.empty() ? "" : "; dominated: " + off)});
        }
    }
    return out;
}

}  // namespace kvq
