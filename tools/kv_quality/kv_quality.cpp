// Measurement code of kv_quality: data sets, per-format round trips and
// scores, fused attention against float attention, table, JSON and chart.
#include "kv_quality.h"

#include "kvq_util.h"
#include "orvik_codec.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace kvq {
namespace {

using util::D;
using util::dot_d;
using util::fork_hadamard;
using util::gp_quote;
using util::json_num;
using util::json_str;
using util::parallel_for;
using util::Rng;
using util::turbo_rotate;

// Measures how much each cache format loses. For a plain Gaussian data set and one with outlier
// channels, run draws rows and queries, scores them exactly in double, then has measure_formats
// quantise, decode and score the rows in each format and measure_attention compare fused attention
// kernels with float attention. The figures gather in a Report, which print_table, to_json and
// draw_chart only read. Score arrays are laid out query first, as [query * rows + row], and
// figures that cannot be computed are NaN, which the table shows as a dash.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Independent of Options::seed, so runs with different data seeds still share one projection.
constexpr uint64_t kQjlSeed = 0x51EDC0DEULL;  // projection matrix shared by keys and query sketches

// Channels that carry the large outliers in the "outliers" data set, and their
// standard deviation (the other channels have 1). Real key caches show a few
// fixed channels an order of magnitude above the rest.
constexpr int kOutlierChannels[] = {5, 37, 66, 100};
// Multiplies a unit normal draw, so an outlier channel has variance 100 and a row's expected
// squared norm grows from 128 to 124 + 4 * 100 = 524. kDescOutliers repeats the channels and this
// value as text and must change with them.
constexpr double kOutlierStd = 10.0;

// Values are drawn row by row, so a larger n extends the same sequence and leaves the earlier rows
// as they were.
std::vector<float> gaussian_rows(Rng &rng, int n) {
    std::vector<float> x(static_cast<size_t>(n) * D);
    for (float &v : x) v = static_cast<float>(rng.normal());
    return x;
}

std::vector<float> dataset_rows(Rng &rng, int n, bool outliers) {
    std::vector<float> x = gaussian_rows(rng, n);
    if (outliers) {
        // Scaling happens after all draws and takes none itself, so both kinds of data set consume
        // the same number of random values.
        for (int r = 0; r < n; ++r)
            for (int c : kOutlierChannels) x[static_cast<size_t>(r) * D + c] *= static_cast<float>(kOutlierStd);
    }
    return x;
}

// Everything one data set needs: the rows, the queries and the exact scores.
struct Data {
    int n = 0, nq = 0;
    std::vector<float> x, q;    // rows and queries, input domain
    // Kept in the input domain for all formats, including those that score in a rotated one.
    std::vector<double> truth;  // truth[qi * n + r] = <q_qi, x_r>
};

// Applies a per-row transform to n rows.
template <class F>
std::vector<float> map_rows(const std::vector<float> &src, int n, F f) {
    // f receives a source row and a destination row and has to write all 128 values of the latter.
    std::vector<float> out(static_cast<size_t>(n) * D);
    for (int r = 0; r < n; ++r) f(&src[static_cast<size_t>(r) * D], &out[static_cast<size_t>(r) * D]);
    return out;
}

// Filled by position in braces at the call sites, so reordering the fields would silently swap
// figures.
struct Spec {
    const char *format, *domain, *scorer;
    // Only 3 and 4 have a Lloyd-Max reference in finish; other values, such as 0 for the 16-bit
    // floats, give NaN there.
    int index_bits;
    double row_bytes;     // stored bytes per 128-value row
    double payload_bits;  // informative bits per row
};

// Fills the common figures of one format from its reconstruction (in the
// domain the format returns), the same-domain reference and its scores.
FormatResult finish(const Spec &s, const std::vector<float> &ref, const std::vector<float> &recon, const Data &d,
                    const std::vector<double> &est) {
    FormatResult f;
    f.format = s.format;
    f.domain = s.domain;
    f.scorer = s.scorer;
    f.index_bits = s.index_bits;
    // For example, a 256-byte F16 row gives 256 * 8 / 128 = 16 bits per value.
    f.bits_per_value = s.row_bytes * 8.0 / D;
    f.payload_bits = s.payload_bits / D;
    double num = 0, den = 0;
    // ref and recon must be in the same domain. Comparing a rotated reconstruction with the raw
    // input would measure the rotation instead of the quantiser.
    for (size_t i = 0; i < ref.size(); ++i) {
        const double e = static_cast<double>(recon[i]) - static_cast<double>(ref[i]);
        num += e * e;
        den += static_cast<double>(ref[i]) * static_cast<double>(ref[i]);
    }
    // One ratio over all rows, so rows with large norms weigh more. An all-zero reference has no
    // meaningful ratio and yields NaN.
    f.nmse = den > 0 ? num / den : kNaN;
    f.lloyd_max = s.index_bits == 3 ? kLloydMax3 : s.index_bits == 4 ? kLloydMax4 : kNaN;
    // Uses the stored bits, padding included: 4 bits per value give 4^-4, about 0.0039.
    f.rd_bound = std::pow(4.0, -f.bits_per_value);
    // The bias of each query separately gives its spread: one projection
    // matrix serves every key, so errors of one query's scores are correlated
    // and the queries, not the pairs, are the independent samples.
    double et = 0, ee = 0, tt = 0;
    // A query whose true scores are all zero keeps its NaN, which then carries through the mean
    // and makes the standard error NaN too.
    std::vector<double> per_query(d.nq, kNaN);
    for (int qi = 0; qi < d.nq; ++qi) {
        double qet = 0, qtt = 0;
        for (int r = 0; r < d.n; ++r) {
            const size_t i = static_cast<size_t>(qi) * d.n + r;
            const double e = est[i] - d.truth[i];
            qet += e * d.truth[i];
            qtt += d.truth[i] * d.truth[i];
            ee += e * e;
        }
        et += qet;
        tt += qtt;
        if (qtt > 0) per_query[qi] = qet / qtt;
    }
    // Pooled over all pairs, so it is weighted by true^2 and is not the plain mean of per_query.
    // If every score came out 10% too small, the error would be -0.1 * true, the bias -0.1 and the
    // relative rms 0.1.
    f.ip_bias = tt > 0 ? et / tt : kNaN;
    f.ip_rel_rms = tt > 0 ? std::sqrt(ee / tt) : kNaN;
    f.ip_bias_se = kNaN;
    // The sample variance divides by nq - 1, so one query has no standard error. Two queries with
    // biases 0.02 and 0.04 give mean 0.03, v = 0.0002 and a standard error of sqrt(0.0002 / 2) =
    // 0.01.
    if (d.nq > 1) {
        double m = 0, v = 0;
        for (double b : per_query) m += b / d.nq;
        for (double b : per_query) v += (b - m) * (b - m) / (d.nq - 1);
        f.ip_bias_se = std::sqrt(v / d.nq);
    }
    return f;
}

// Scores every query against every reconstructed row with a double dot product.
std::vector<double> dense_scores(const Data &d, const std::vector<float> &recon) {
    // The query is used untransformed, so this suits only formats whose decoder returns the input
    // domain.
    std::vector<double> est(static_cast<size_t>(d.nq) * d.n);
    for (int qi = 0; qi < d.nq; ++qi)
        for (int r = 0; r < d.n; ++r)
            est[static_cast<size_t>(qi) * d.n + r] =
                dot_d(&d.q[static_cast<size_t>(qi) * D], &recon[static_cast<size_t>(r) * D]);
    return est;
}

// Scores with a codec dot product taking the query in the format's own domain.
template <class Block, class Dot, class Xform>
std::vector<double> codec_scores(const Data &d, const std::vector<Block> &blocks, Dot dot, Xform xform) {
    std::vector<double> est(static_cast<size_t>(d.nq) * d.n);
    // Holds the transformed query, computed once per query and reused for all rows. finish
    // compares the scores with input-domain truth, so xform has to match the transform inside the
    // blocks and preserve inner products.
    float qd[D];
    for (int qi = 0; qi < d.nq; ++qi) {
        xform(&d.q[static_cast<size_t>(qi) * D], qd);
        for (int r = 0; r < d.n; ++r) est[static_cast<size_t>(qi) * d.n + r] = dot(qd, &blocks[r]);
    }
    return est;
}

void measure_formats(const Data &d, const std::vector<float> &proj, DatasetReport &out) {
    const int n = d.n;
    const size_t nv = static_cast<size_t>(n) * D;
    const std::vector<float> rot = map_rows(d.x, n, turbo_rotate);
    const std::vector<float> fh = map_rows(d.x, n, fork_hadamard);

    {  // F16 and BF16 rows
        std::vector<float> r16(nv), rb16(nv);
        for (size_t i = 0; i < nv; ++i) {
            r16[i] = orvik_fp16_to_fp32(orvik_fp32_to_fp16(d.x[i]));
            rb16[i] = orvik_bf16_to_fp32(static_cast<uint16_t>(orvik_fp32_to_bf16(d.x[i])));
        }
        out.formats.push_back(
            finish({"f16", "input", "decode + double dot", 0, 256, 2048}, d.x, r16, d, dense_scores(d, r16)));
        out.formats.push_back(
            finish({"bf16", "input", "decode + double dot", 0, 256, 2048}, d.x, rb16, d, dense_scores(d, rb16)));
    }
    {  // Turbo3: rotated domain, scale repeated in the four sub-blocks
        std::vector<block_turbo3> b(n);
        std::vector<float> rec(nv);
        for (int r = 0; r < n; ++r) {
            orvik_quantize_turbo3_group(&d.x[static_cast<size_t>(r) * D], &b[r]);
            orvik_dequantize_turbo3_group(&b[r], &rec[static_cast<size_t>(r) * D]);
        }
        out.formats.push_back(
            finish({"turbo3", "rotated", "orvik_dot_q_turbo3, rotated query", 3, ORVIK_TURBO3_ROW_BYTES, 3 * 128 + 16},
                   rot, rec, d, codec_scores(d, b, orvik_dot_q_turbo3, turbo_rotate)));
    }
    {  // Turbo4: four independent sub-blocks in the fork-signed Hadamard domain
        std::vector<block_turbo4> b(n);
        std::vector<float> rec(nv);
        for (int r = 0; r < n; ++r) {
            orvik_quantize_turbo4_block(&d.x[static_cast<size_t>(r) * D], &b[r]);
            orvik_dequantize_turbo4_block(&b[r], &rec[static_cast<size_t>(r) * D]);
        }
        out.formats.push_back(finish({"turbo4", "transformed", "orvik_dot_q_turbo4, transformed query", 4,
                                      ORVIK_TURBO4_ROW_BYTES, 4 * 128 + 4 * 16},
                                     fh, rec, d, codec_scores(d, b, orvik_dot_q_turbo4, fork_hadamard)));
    }
    {  // Turbo3-TCQ: rotated domain; 390 stream bits and one scale carry information
        std::vector<block_turbo3_tcq> b(n);
        std::vector<float> rec(nv);
        for (int r = 0; r < n; ++r) {
            orvik_quantize_turbo3_tcq_block(&d.x[static_cast<size_t>(r) * D], &b[r]);
            orvik_dequantize_turbo3_tcq_block(&b[r], &rec[static_cast<size_t>(r) * D]);
        }
        out.formats.push_back(finish(
            {"turbo3_tcq", "rotated", "orvik_dot_q_turbo3_tcq, rotated query", 3, ORVIK_TURBO3_TCQ_ROW_BYTES, 390 + 16},
            rot, rec, d, codec_scores(d, b, orvik_dot_q_turbo3_tcq, turbo_rotate)));
    }
    {  // TBQ3 / TBQ4: the decoders return the input domain; the unit has no dot product
        std::vector<block_tbq3> b3(static_cast<size_t>(n) * 4);
        std::vector<block_tbq4> b4(static_cast<size_t>(n) * 4);
        std::vector<float> rec3(nv), rec4(nv);
        for (size_t k = 0; k < b3.size(); ++k) {
            orvik_quantize_tbq3_block(&d.x[32 * k], &b3[k]);
            orvik_tbq3_decode_block_uncond(&b3[k], &rec3[32 * k]);
            orvik_quantize_tbq4_block(&d.x[32 * k], &b4[k]);
            orvik_tbq4_decode_block_uncond(&b4[k], &rec4[32 * k]);
        }
        out.formats.push_back(
            finish({"tbq3", "input", "decode + double dot", 3, ORVIK_TBQ3_ROW_BYTES, 3 * 128 + 4 * 16}, d.x, rec3, d,
                   dense_scores(d, rec3)));
        out.formats.push_back(
            finish({"tbq4", "input", "decode + double dot", 4, ORVIK_TBQ4_ROW_BYTES, 4 * 128 + 4 * 16}, d.x, rec4, d,
                   dense_scores(d, rec4)));
    }
    for (int use_qjl = 0; use_qjl <= 1; ++use_qjl) {  // PolarQuant, input domain
        std::vector<block_q4_polar> b(n);
        std::vector<float> rec(nv);
        orvik_polar_quantize_row(d.x.data(), b.data(), static_cast<int64_t>(nv), use_qjl);
        orvik_polar_dequantize_row(b.data(), rec.data(), static_cast<int64_t>(nv), use_qjl);
        std::vector<double> est(static_cast<size_t>(d.nq) * n);
        parallel_for(static_cast<size_t>(d.nq), [&](size_t qi) {
            std::vector<float> s(n);
            orvik_polar_mul_mv(b.data(), &d.q[qi * D], n, use_qjl, s.data());
            for (int r = 0; r < n; ++r) est[qi * n + r] = s[r];
        });
        // 15 reserved bytes are stored but carry nothing.
        out.formats.push_back(finish({use_qjl ? "polar_qjl" : "polar", "input", "orvik_polar_mul_mv", 4,
                                      ORVIK_POLAR_ROW_BYTES, static_cast<double>(16 + 4 * 128 + use_qjl)},
                                     d.x, rec, d, est));
    }
    {  // QJL keys: reconstruction by expansion, scores from query sketches
        std::vector<block_qjl1_256> b(n);
        std::vector<float> rec(nv);
        parallel_for(static_cast<size_t>(n), [&](size_t r) {
            orvik_qjl_quantize_row(&d.x[r * D], proj.data(), &b[r]);
            orvik_qjl_dequantize_row(&b[r], proj.data(), &rec[r * D]);
        });
        std::vector<float> sk(static_cast<size_t>(d.nq) * ORVIK_QJL_PROJ_DIM);
        for (int qi = 0; qi < d.nq; ++qi)
            orvik_qjl_sketch_query(&d.q[static_cast<size_t>(qi) * D], proj.data(),
                                   &sk[static_cast<size_t>(qi) * ORVIK_QJL_PROJ_DIM]);
        // All queries as heads over one key head: scores[qi * n + r].
        std::vector<float> s(static_cast<size_t>(d.nq) * n);
        orvik_qjl_score_qk(sk.data(), b.data(), d.nq, 1, n, s.data());
        std::vector<double> est(s.begin(), s.end());
        out.formats.push_back(finish(
            {"qjl", "input", "orvik_qjl_score_qk, query sketch", 1, ORVIK_QJL_ROW_BYTES, 256 + 16}, d.x, rec, d, est));
    }
    if (faiss_available()) {
        for (int bits : {4, 8}) {
            std::vector<float> rec(nv);
            size_t code_bytes = 0;
            if (!faiss_sq_roundtrip(bits, d.x.data(), static_cast<size_t>(n), rec.data(), &code_bytes)) continue;
            out.formats.push_back(
                finish({bits == 4 ? "faiss_sq4" : "faiss_sq8", "input", "decode + double dot", bits == 4 ? 4 : 0,
                        static_cast<double>(code_bytes), static_cast<double>(code_bytes) * 8},
                       d.x, rec, d, dense_scores(d, rec)));
        }
    }
}

// One ratio over all heads together. A NaN left in got makes the result NaN, so outputs a kernel
// failed to write show up instead of passing as small errors.
double rel_l2(const std::vector<float> &got, const std::vector<double> &want) {
    double num = 0, den = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const double e = static_cast<double>(got[i]) - want[i];
        num += e * e;
        den += want[i] * want[i];
    }
    return den > 0 ? std::sqrt(num / den) : kNaN;
}

// Float attention in double for every query head: softmax of the scores
// (scores[h * T + t], already scaled) times the value rows.
std::vector<double> softmax_mix(const std::vector<double> &scores, const std::vector<float> &vals, int H, int g,
                                int T) {
    std::vector<double> out(static_cast<size_t>(H) * D, 0.0);
    std::vector<double> p(T);
    for (int h = 0; h < H; ++h) {
        // Maps a query head to the first value row of its key/value head: with g = 2, heads 0 and
        // 1 read group 0, and heads 2 and 3 read group 1, starting at row T.
        const size_t base = static_cast<size_t>(h / g) * T;
        const double *s = &scores[static_cast<size_t>(h) * T];
        // Subtracting the maximum makes the largest exponential exp(0) = 1, so large scores cannot
        // overflow and the sum is not zero. Scores 1000 and 999 become 1 and about 0.368.
        double m = -std::numeric_limits<double>::infinity();
        for (int t = 0; t < T; ++t) m = std::max(m, s[t]);
        double sum = 0;
        for (int t = 0; t < T; ++t) sum += (p[t] = std::exp(s[t] - m));
        double *o = &out[static_cast<size_t>(h) * D];
        for (int t = 0; t < T; ++t) {
            const double w = p[t] / sum;
            for (int i = 0; i < D; ++i) o[i] += w * static_cast<double>(vals[(base + t) * D + i]);
        }
    }
    return out;
}

void measure_attention(const Options &opt, Rng &rng, bool outliers, const std::vector<float> &proj,
                       DatasetReport &out) {
    const int H = opt.heads, KV = opt.kv_heads, T = opt.tokens, g = H / KV;
    const size_t rows = static_cast<size_t>(KV) * T;
    const float scale = 0.088388346f;  // 1/sqrt(128)
    const std::vector<float> keys = dataset_rows(rng, static_cast<int>(rows), outliers);
    const std::vector<float> vals = gaussian_rows(rng, static_cast<int>(rows));
    const std::vector<float> q = gaussian_rows(rng, H);

    std::vector<double> exact(static_cast<size_t>(H) * T);
    for (int h = 0; h < H; ++h)
        for (int t = 0; t < T; ++t)
            exact[static_cast<size_t>(h) * T + t] =
                static_cast<double>(scale) *
                dot_d(&q[static_cast<size_t>(h) * D], &keys[(static_cast<size_t>(h / g) * T + t) * D]);
    const std::vector<double> want = softmax_mix(exact, vals, H, g, T);

    std::vector<block_qjl1_256> kb(rows);
    parallel_for(rows, [&](size_t r) { orvik_qjl_quantize_row(&keys[r * D], proj.data(), &kb[r]); });
    std::vector<float> sk(static_cast<size_t>(H) * ORVIK_QJL_PROJ_DIM);
    for (int h = 0; h < H; ++h)
        orvik_qjl_sketch_query(&q[static_cast<size_t>(h) * D], proj.data(),
                               &sk[static_cast<size_t>(h) * ORVIK_QJL_PROJ_DIM]);

    // The value formats, each with its decoded rows for the float-keys figures.
    std::vector<block_tbq3> tbq(rows * 4);
    std::vector<float> tbq_dec(rows * D);
    parallel_for(tbq.size(), [&](size_t k) {
        orvik_quantize_tbq3_block(&vals[32 * k], &tbq[k]);
        orvik_tbq3_decode_block_uncond(&tbq[k], &tbq_dec[32 * k]);
    });
    std::vector<block_q4_polar> polar[2] = {std::vector<block_q4_polar>(rows), std::vector<block_q4_polar>(rows)};
    std::vector<float> polar_dec[2] = {std::vector<float>(rows * D), std::vector<float>(rows * D)};
    for (int u = 0; u <= 1; ++u)
        parallel_for(rows, [&](size_t r) {
            orvik_polar_quantize_row(&vals[r * D], &polar[u][r], D, u);
            orvik_polar_dequantize_row(&polar[u][r], &polar_dec[u][r * D], D, u);
        });

    // The fused kernels, one call per key/value head (heads are independent,
    // so this gives the bits of a single call over all heads).
    std::vector<float> got(static_cast<size_t>(H) * D, std::numeric_limits<float>::quiet_NaN());
    const auto head_args = [&](size_t kv, size_t *qh, size_t *kr) {
        *qh = kv * static_cast<size_t>(g);
        *kr = kv * static_cast<size_t>(T);
    };
    parallel_for(static_cast<size_t>(KV), [&](size_t kv) {
        size_t qh, kr;
        head_args(kv, &qh, &kr);
        orvik_fused_attn_qjl_tbq3(&sk[qh * ORVIK_QJL_PROJ_DIM], &kb[kr], &tbq[kr * 4], g, 1, T, &got[qh * D], scale);
    });
    out.attention.push_back({"fused_qjl_tbq3", "qjl", "tbq3", "orvik_fused_attn_qjl_tbq3", rel_l2(got, want)});
    for (int u = 0; u <= 1; ++u) {
        std::fill(got.begin(), got.end(), std::numeric_limits<float>::quiet_NaN());
        parallel_for(static_cast<size_t>(KV), [&](size_t kv) {
            size_t qh, kr;
            head_args(kv, &qh, &kr);
            orvik_fused_attn_qjl_polar(&sk[qh * ORVIK_QJL_PROJ_DIM], &kb[kr], &polar[u][kr], g, 1, T, u, &got[qh * D],
                                       scale);
        });
        out.attention.push_back({u ? "fused_qjl_polar_qjl" : "fused_qjl_polar", "qjl",
                                 u ? "polar_qjl" : "polar", "orvik_fused_attn_qjl_polar", rel_l2(got, want)});
    }

    // Where the error comes from: QJL keys with float values, and float keys
    // with each value format, through the same double-precision softmax.
    std::vector<float> qs(static_cast<size_t>(H) * T);
    orvik_qjl_score_qk(sk.data(), kb.data(), H, KV, T, qs.data());
    std::vector<double> qjl_scores(qs.size());
    for (size_t i = 0; i < qs.size(); ++i) qjl_scores[i] = static_cast<double>(scale) * static_cast<double>(qs[i]);
    const auto mix_err = [&](const std::vector<double> &sc, const std::vector<float> &v) {
        const std::vector<double> o = softmax_mix(sc, v, H, g, T);
        return rel_l2(std::vector<float>(o.begin(), o.end()), want);
    };
    out.attention.push_back(
        {"qjl_keys_only", "qjl", "f32", "orvik_qjl_score_qk + float softmax", mix_err(qjl_scores, vals)});
    out.attention.push_back({"tbq3_values_only", "f32", "tbq3", "float softmax", mix_err(exact, tbq_dec)});
    out.attention.push_back({"polar_values_only", "f32", "polar", "float softmax", mix_err(exact, polar_dec[0])});
    out.attention.push_back(
        {"polar_qjl_values_only", "f32", "polar_qjl", "float softmax", mix_err(exact, polar_dec[1])});
}

// ---- output helpers --------------------------------------------------------

enum class Fmt { Sci4, Sci3, Fix5, Signed5 };

// NaN and infinity become a dash, which covers figures without a reference or sample, such as the
// standard error for one query.
std::string fmt_num(double v, Fmt f) {
    if (!std::isfinite(v)) return "-";
    char buf[64];
    switch (f) {
    case Fmt::Sci4: std::snprintf(buf, sizeof buf, "%.4e", v); break;
    case Fmt::Sci3: std::snprintf(buf, sizeof buf, "%.3e", v); break;
    case Fmt::Fix5: std::snprintf(buf, sizeof buf, "%.5f", v); break;
    // The forced sign shows whether scores come out too large or too small: 0.0123 prints as
    // +0.01230.
    case Fmt::Signed5: std::snprintf(buf, sizeof buf, "%+.5f", v); break;
    }
    return buf;
}

const char *kDescGaussian = "rows of 128 independent N(0,1) values";
const char *kDescOutliers = "rows of 128 N(0,1) values; channels 5, 37, 66, 100 with standard deviation 10";

}  // namespace

// Returns the first problem found, or an empty string when the options are usable. run does not
// check them itself, so call this first.
std::string validate(const Options &o) {
    const int kMax = 1 << 20;
    if (o.rows < 1 || o.rows > kMax) return "rows must be between 1 and 1048576";
    if (o.queries < 1 || o.queries > 4096) return "queries must be between 1 and 4096";
    if (o.tokens < 1 || o.tokens > kMax) return "tokens must be between 1 and 1048576";
    // Must come before the remainder below, which would divide by zero for kv_heads = 0. The upper
    // limit on kv heads follows from that remainder: 8 heads over 2048 kv heads leave 8 and are
    // refused.
    if (o.kv_heads < 1 || o.heads < 1 || o.heads > 1024) return "heads and kv heads must be between 1 and 1024";
    if (o.heads % o.kv_heads != 0) return "heads must be a multiple of kv heads";
    // Bounds the rows that measure_attention allocates and casts to int: 8 kv heads with 131072
    // tokens just fit, one token more does not.
    if (static_cast<int64_t>(o.kv_heads) * o.tokens > kMax) return "kv heads x tokens must not exceed 1048576";
    return "";
}

Report run(const Options &opt) {
    Report rep;
    rep.options = opt;
    rep.faiss_available = faiss_available();
    rep.faiss_note = rep.faiss_available
                         ? "FAISS ScalarQuantizer QT_4bit and QT_8bit, per-dimension min/max range trained on the "
                           "same rows (the 2 x 128 float range table is shared, not counted per row)"
                         : "FAISS not found at build time: faiss_sq4 and faiss_sq8 rows skipped";
    // Built once, ahead of both data sets, so their QJL figures differ by the data and not by the
    // matrix.
    std::vector<float> proj(ORVIK_QJL_PROJECTION_FLOATS);
    orvik_qjl_make_projection(proj.data(), kQjlSeed);

    for (int ds = 0; ds < 2; ++ds) {
        const bool outliers = ds == 1;
        // Each data set has its own stream, so its figures do not depend on the other.
        Rng rng(opt.seed * 2 + static_cast<uint64_t>(ds));
        DatasetReport out;
        out.name = outliers ? "outliers" : "gaussian";
        out.description = outliers ? kDescOutliers : kDescGaussian;
        Data d;
        d.n = opt.rows;
        d.nq = opt.queries;
        // Rows are drawn before queries from one stream, so changing the row count also changes
        // the queries.
        d.x = dataset_rows(rng, d.n, outliers);
        d.q = gaussian_rows(rng, d.nq);
        d.truth.resize(static_cast<size_t>(d.nq) * d.n);
        // Exact double scores on the unquantised data, which all formats are measured against.
        // They must be filled before measure_formats runs.
        for (int qi = 0; qi < d.nq; ++qi)
            for (int r = 0; r < d.n; ++r)
                d.truth[static_cast<size_t>(qi) * d.n + r] =
                    dot_d(&d.q[static_cast<size_t>(qi) * D], &d.x[static_cast<size_t>(r) * D]);
        measure_formats(d, proj, out);
        // The attention data have a stream of their own, so they do not
        // change with the row and query counts.
        Rng attn_rng(opt.seed * 4 + 2 + static_cast<uint64_t>(ds));
        measure_attention(opt, attn_rng, outliers, proj, out);
        // out is moved from here and is built afresh for the next data set.
        rep.datasets.push_back(std::move(out));
    }
    return rep;
}

// The pointer refers into ds.formats and holds only while that vector lives unchanged; null means
// the format was not measured, as with FAISS rows in a build without it.
const FormatResult *find_format(const DatasetReport &ds, const std::string &format) {
    for (const FormatResult &f : ds.formats)
        if (f.format == format) return &f;
    return nullptr;
}

void print_table(const Report &rep, std::FILE *out) {
    const Options &o = rep.options;
    std::fprintf(out, "[kv_quality] %d rows per data set, %d random N(0,1) queries, seed %llu\n", o.rows, o.queries,
                 static_cast<unsigned long long>(o.seed));
    std::fprintf(out, "[kv_quality] bits: stored bits per value, every scale and norm included; payload: without "
                      "padding, reserved bytes and repeated scales\n");
    std::fprintf(out, "[kv_quality] nmse: reconstruction error in the domain the format returns (rotated and "
                      "transformed rows against the same transform of the input)\n");
    std::fprintf(out, "[kv_quality] lloyd-max: Gaussian source at the index width; 4^-b: rate-distortion bound at "
                      "the stored bits\n");
    std::fprintf(out, "[kv_quality] ip: every query against every row with the format's own scorer; bias = "
                      "sum(err*true)/sum(true^2) (se: its standard error over the queries), rel rms = "
                      "sqrt(sum err^2/sum true^2)\n");
    std::fprintf(out, "[kv_quality] faiss: %s\n", rep.faiss_note.c_str());
    for (const DatasetReport &ds : rep.datasets) {
        std::fprintf(out, "\n[kv_quality] data set %s: %s\n", ds.name.c_str(), ds.description.c_str());
        // The field widths repeat those of the row format below; change them in pairs or the
        // columns drift.
        std::fprintf(out, "%-16s %-11s %6s %8s %11s %10s %10s %9s %8s %10s\n", "format", "domain", "bits", "payload",
                     "nmse", "lloyd-max", "4^-b", "ip bias", "+-se", "ip rel rms");
        // The strings from fmt_num are temporaries that live until the fprintf call ends, so their
        // c_str pointers are valid there.
        for (const FormatResult &f : ds.formats)
            std::fprintf(out, "%-16s %-11s %6.3f %8.3f %11s %10s %10s %9s %8s %10s\n", f.format.c_str(),
                         f.domain.c_str(), f.bits_per_value, f.payload_bits, fmt_num(f.nmse, Fmt::Sci4).c_str(),
                         fmt_num(f.lloyd_max, Fmt::Fix5).c_str(), fmt_num(f.rd_bound, Fmt::Sci3).c_str(),
                         fmt_num(f.ip_bias, Fmt::Signed5).c_str(), fmt_num(f.ip_bias_se, Fmt::Fix5).c_str(),
                         fmt_num(f.ip_rel_rms, Fmt::Fix5).c_str());
        if (!rep.faiss_available) std::fprintf(out, "(%s)\n", rep.faiss_note.c_str());
    }
    std::fprintf(out,
                 "\n[kv_quality] fused attention: %d query heads over %d key/value heads, %d tokens, scale "
                 "1/sqrt(128); relative L2 error against float attention\n",
                 o.heads, o.kv_heads, o.tokens);
    std::fprintf(out, "[kv_quality] *_only rows: one side quantised, the other exact, through a float softmax\n");
    std::fprintf(out, "%-10s %-28s %-5s %-15s %-36s %10s\n", "data set", "run", "keys", "values", "computed by",
                 "rel L2");
    // Both data sets share one table, so each line names its data set.
    for (const DatasetReport &ds : rep.datasets)
        for (const AttentionResult &a : ds.attention)
            std::fprintf(out, "%-10s %-28s %-5s %-15s %-36s %10s\n", ds.name.c_str(), a.name.c_str(), a.keys.c_str(),
                         a.values.c_str(), a.computed_by.c_str(), fmt_num(a.rel_l2, Fmt::Fix5).c_str());
}

// extra_members is pasted unescaped after the datasets array, inside the top-level object. It must
// be empty or start with a comma and hold valid JSON members.
std::string to_json(const Report &rep, const std::string &extra_members) {
    const Options &o = rep.options;
    std::ostringstream j;
    j << "{\n  \"tool\": \"kv_quality\",\n";
    j << "  \"config\": {\"rows\": " << o.rows << ", \"queries\": " << o.queries << ", \"seed\": " << o.seed
      << ", \"head_dim\": " << D << ", \"qjl_projection_seed\": " << kQjlSeed << ",\n";
    j << "    \"attention\": {\"heads\": " << o.heads << ", \"kv_heads\": " << o.kv_heads
      << ", \"tokens\": " << o.tokens << ", \"scale\": " << json_num(0.088388346f) << "}},\n";
    j << "  \"definitions\": {\n"
      << "    \"bits_per_value\": \"stored bytes per 128-value row x 8 / 128, every scale and norm included\",\n"
      << "    \"payload_bits\": \"the same without padding, reserved bytes and repeated scales\",\n"
      << "    \"nmse\": \"sum |x^ - x|^2 / sum |x|^2, in the domain the format returns; rotated (Turbo rotation) and "
         "transformed (fork signs + 32-point Hadamard) outputs are compared with the same transform of the input\",\n"
      << "    \"lloyd_max\": \"MSE of the Gaussian Lloyd-Max quantiser at the index width\",\n"
      << "    \"rd_bound\": \"4^-bits_per_value, the Gaussian rate-distortion bound\",\n"
      << "    \"ip_bias\": \"sum(err * true) / sum(true^2) over every query-row pair\",\n"
      << "    \"ip_bias_se\": \"standard error of ip_bias from its spread over the queries (null for one query)\",\n"
      << "    \"ip_rel_rms\": \"sqrt(sum err^2 / sum true^2) over every query-row pair\",\n"
      << "    \"rel_l2\": \"|out - float attention| / |float attention| over all query heads\"},\n";
    j << "  \"references\": {\"lloyd_max_3bit\": " << json_num(kLloydMax3)
      << ", \"lloyd_max_4bit\": " << json_num(kLloydMax4) << "},\n";
    j << "  \"faiss\": {\"available\": " << (rep.faiss_available ? "true" : "false")
      << ", \"note\": " << json_str(rep.faiss_note) << "},\n";
    j << "  \"datasets\": [";
    // The separator goes before each element except the first, so no trailing comma appears and an
    // empty list still gives valid JSON. The inner loops do the same.
    for (size_t di = 0; di < rep.datasets.size(); ++di) {
        const DatasetReport &ds = rep.datasets[di];
        j << (di ? ",\n" : "\n") << "    {\"name\": " << json_str(ds.name)
          << ", \"description\": " << json_str(ds.description) << ",\n      \"formats\": [";
        for (size_t fi = 0; fi < ds.formats.size(); ++fi) {
            const FormatResult &f = ds.formats[fi];
            j << (fi ? ",\n" : "\n") << "        {\"format\": " << json_str(f.format)
              << ", \"domain\": " << json_str(f.domain) << ", \"scorer\": " << json_str(f.scorer)
              << ", \"index_bits\": " << f.index_bits << ", \"bits_per_value\": " << json_num(f.bits_per_value)
              << ", \"payload_bits\": " << json_num(f.payload_bits) << ", \"nmse\": " << json_num(f.nmse)
              << ", \"lloyd_max\": " << json_num(f.lloyd_max) << ", \"rd_bound\": " << json_num(f.rd_bound)
              << ", \"ip_bias\": " << json_num(f.ip_bias) << ", \"ip_bias_se\": " << json_num(f.ip_bias_se)
              << ", \"ip_rel_rms\": " << json_num(f.ip_rel_rms) << "}";
        }
        j << "],\n      \"attention\": [";
        for (size_t ai = 0; ai < ds.attention.size(); ++ai) {
            const AttentionResult &a = ds.attention[ai];
            j << (ai ? ",\n" : "\n") << "        {\"name\": " << json_str(a.name) << ", \"keys\": " << json_str(a.keys)
              << ", \"values\": " << json_str(a.values) << ", \"computed_by\": " << json_str(a.computed_by)
              << ", \"rel_l2\": " << json_num(a.rel_l2) << "}";
        }
        j << "]}";
    }
    j << "\n  ]" << extra_members << "\n}\n";
    return j.str();
}

// Marker and colour of each format in the chart: one colour per family,
// filled markers for the 4-bit and wider variants.
struct Style {
    const char *format;
    // Gnuplot point type number.
    int pt;
    const char *colour;
};
const Style kStyles[] = {
    {"f16", 5, "#555555"},    {"bf16", 4, "#555555"},       {"turbo3", 6, "#1f77b4"},
    {"turbo4", 7, "#1f77b4"}, {"turbo3_tcq", 8, "#17becf"}, {"tbq3", 12, "#ff7f0e"},
    {"tbq4", 13, "#ff7f0e"},  {"polar", 10, "#2ca02c"},     {"polar_qjl", 11, "#2ca02c"},
    {"qjl", 9, "#d62728"},    {"faiss_sq4", 14, "#9467bd"}, {"faiss_sq8", 15, "#9467bd"},
};

std::string draw_chart(const Report &rep, const std::string &png_path) {
    const std::string dat = png_path + ".dat", gp = png_path + ".gp";
    {
        std::ofstream f(dat);
        if (!f) return "cannot write " + dat;
        // One gnuplot data block per data set, one line per format: bits, nmse.
        for (const DatasetReport &ds : rep.datasets) {
            f << "# " << ds.name << "\n";
            for (const FormatResult &r : ds.formats)
                f << json_num(r.bits_per_value) << " "
                  << (std::isfinite(r.nmse) && r.nmse > 0 ? json_num(r.nmse) : "NaN") << " " << r.format << "\n";
            f << "\n\n";
        }
        if (!f) return "cannot write " + dat;
    }
    {
        std::ofstream f(gp);
        if (!f) return "cannot write " + gp;
        f << "set terminal pngcairo noenhanced size 1400,640 font 'sans,10'\n"
          << "set output " << gp_quote(png_path) << "\n"
          << "set multiplot layout 1," << rep.datasets.size()
          << " title 'kv_quality: reconstruction error against storage, " << rep.options.rows << " rows per data set'\n"
          << "set logscale y\nset format y '%.0e'\nset grid\n"
          // Log-scaled bits spread the crowd of 3- to 5-bit formats.
          << "set logscale x 2\nset xtics (2, 3, 4, 5, 6, 8, 12, 16)\n"
          << "set xrange [1.8:20]\nset yrange [1e-8:10]\n"
          << "set xlabel 'bits per value (every scale and norm included)'\n"
          << "set ylabel 'normalised MSE of the reconstruction'\n"
          << "set key top right font ',9' spacing 1.1\nset samples 200\nrd(x) = 4**(-x)\n";
        for (size_t i = 0; i < rep.datasets.size(); ++i) {
            const DatasetReport &ds = rep.datasets[i];
            f << "set title " << gp_quote("data set: " + ds.name) << "\nplot ";
            for (size_t k = 0; k < ds.formats.size(); ++k) {
                int pt = 1;
                const char *colour = "#000000";
                for (const Style &st : kStyles)
                    if (ds.formats[k].format == st.format) pt = st.pt, colour = st.colour;
                f << gp_quote(dat) << " index " << i << " every ::" << k << "::" << k << " using 1:2 with points pt "
                  << pt << " ps 1.6 lc rgb '" << colour << "' title " << gp_quote(ds.formats[k].format)
                  << ", \\\n     ";
            }
            // Every point carries its format's name.
            f << gp_quote(dat) << " index " << i
              << " using 1:2:3 with labels left rotate by 35 offset char 0.6,0.45 font ',8' tc rgb '#333333' notitle, \\\n     ";
            f << "rd(x) with lines dt 2 lc rgb '#777777' title 'rate-distortion bound 4^-b', \\\n     "
              << json_num(kLloydMax3) << " with lines dt 3 lc rgb '#d62728' title 'Lloyd-Max, 3 bits', \\\n     "
              << json_num(kLloydMax4) << " with lines dt 3 lc rgb '#2ca02c' title 'Lloyd-Max, 4 bits'\n";
        }
        f << "unset multiplot\n";
        if (!f) return "cannot write " + gp;
    }
    return util::run_gnuplot(gp, png_path);
}

}  // namespace kvq
