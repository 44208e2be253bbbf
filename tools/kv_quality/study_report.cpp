// The attention study as text tables, JSON and the frontier chart.
#include "study.h"

#include "kvq_util.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace kvq {
namespace {

using util::gp_quote;
using util::json_num;
using util::json_str;

// Temperature 1 is the default and gets the bare name, so the suffix marks just the flattened or
// sharpened variants. The comparison is exact, which works because the value is assigned, not
// computed here: a family "x" at 0.5 becomes "x T=0.5", while at 1 it stays "x".
std::string family_label(const std::string &f, double t) {
    if (t == 1) return f;
    char b[32];
    std::snprintf(b, sizeof b, " T=%g", t);
    return f + b;
}

// Rows of {term, explanation} that study_json copies into its "definitions" object. The terms
// become JSON keys, so they have to stay unique and match the member names written further down.
// The kernel tolerance is spelled out as 1e-3 in the text, so a change of kKernelTolerance has to
// be repeated here.
const char *kDefinitions[][2] = {
    {"kl", "KL(exact || approximate) of the attention weights of one query, nats; mean and nearest-rank p95 over "
           "the queries"},
    {"err_spread", "rms over tokens of (approximate - exact logit) / std over tokens of the exact logits, mean over "
                   "queries; logits are scale x q.k"},
    {"slope", "sum err (x - mean x) / sum (x - mean x)^2 per query, mean and standard error over queries: the "
              "proportional bias of the logits (0 unbiased, -0.01 one per cent shrunk)"},
    {"topk", "share of the exact top-k tokens (by weight) among the approximate top-k, mean over queries"},
    {"out_rel_exact", "sqrt(sum |o - o_exact|^2 / sum |o_exact|^2) over queries"},
    {"out_rel_v", "sqrt(sum |o - o_exact|^2 / sum rms|v|^2) over queries, rms|v| the root-mean-square value row norm "
                  "of the query's head; unlike out_rel_exact it stays meaningful when the exact output is small"},
    {"needles", "a trial moves 1 or 4 keys along the query until each leads the strongest other token by the gap; "
                "recall is the share of needles inside the approximate top-1 (top-4), mass the approximate "
                "attention on them; gap99 the smallest swept gap from which recall stays >= 0.99"},
    {"nmse", "sum |x^ - x|^2 / sum |x|^2 of the rows, input domain"},
    {"bits", "stored bits per value, every scale and norm included; a pair's is the mean of its two formats"},
    {"keys", "keys in the format, values exact"},
    {"values", "values in the format, weights exact"},
    {"pairs", "keys and values both quantised"},
    {"kernel_checks", "a kernel's outputs against the reference over the same dequantised rows (max |difference|, "
                      "tolerance 1e-3), and against exact attention"},
};

}  // namespace

void print_study(const StudyReport &rep, std::FILE *out) {
    const StudyOptions &o = rep.options;
    std::fprintf(out,
                 "\n[kv_quality] attention study: %d query heads over %d key/value heads, softmax scale %.6g, "
                 "seed %llu\n",
                 o.heads, o.kv_heads, o.scale, static_cast<unsigned long long>(o.seed));
    std::fprintf(out, "[kv_quality] %s\n", rep.op_note.c_str());
    bool notes_done[2] = {false, false};
    for (const StudyResult &s : rep.studies) {
        for (int g = 0; g < 2; ++g) {
            const Geometry geo = g == 0 ? Geometry::Isotropic : Geometry::Realistic;
            if (s.geometry != geometry_name(geo) || notes_done[g]) continue;
            notes_done[g] = true;
            std::fprintf(out, "\n[kv_quality] scenario: %s heads\n", geometry_name(geo));
            for (const ScenarioNote &n : scenario_notes(geo))
                std::fprintf(out, "  %-22s %s\n  %-22s   (%s)\n", n.parameter.c_str(), n.value.c_str(), "",
                             n.observation.c_str());
        }
        const std::string mf = main_family(s);
        std::fprintf(out, "\n[kv_quality] ==== %s, %d tokens: %s\n", study_name(s).c_str(), s.tokens,
                     s.source.c_str());
        std::fprintf(out, "exact attention   %-22s %7s %8s %10s %6s %10s %9s\n", "family", "queries", "entropy",
                     "top weight", "sink", "|o|/rms|v|", "logit std");
        for (const FamilyShape &f : s.shapes)
            std::fprintf(out, "                  %-22s %7d %8.3f %10.4f %6.3f %10.4f %9.3f\n",
                         family_label(f.family, f.temperature).c_str(), f.queries, f.entropy, f.top_weight, f.sink,
                         f.out_norm, f.spread);

        std::fprintf(out, "keys (values exact), %s queries:\n", mf.c_str());
        std::fprintf(out, "%-15s %6s %10s %10s %9s %8s %9s %9s %6s %9s %10s\n", "format", "bits", "key nmse",
                     "err/spread", "slope", "+-se", "KL mean", "KL p95", "top-8", "out/|o|", "out/rms|v|");
        for (const KeyRow &r : s.keys) {
            const KeyFamilyFigures *f = find_family(r, mf);
            if (!f) continue;
            std::fprintf(out, "%-15s %6.3f %10s %10s %9s %8s %9s %9s %6s %9s %10s\n", r.codec.c_str(), r.bits,
                         util::fmt(r.nmse, 'e', 3).c_str(), util::fmt(f->err_spread, 'f', 4).c_str(),
                         util::fmt(f->slope, '+', 4).c_str(), util::fmt(f->slope_se, 'f', 4).c_str(),
                         util::fmt(f->kl_mean, 'e', 3).c_str(), util::fmt(f->kl_p95, 'e', 3).c_str(),
                         util::fmt(f->topk, 'f', 3).c_str(), util::fmt(f->out_rel_exact, 'f', 4).c_str(),
                         util::fmt(f->out_rel_v, 'f', 4).c_str());
        }
        if (!s.keys.empty()) {
            std::fprintf(out, "attention KL by family, mean / p95:\n%-15s", "format");
            for (const KeyFamilyFigures &f : s.keys[0].families)
                std::fprintf(out, " %21s", family_label(f.family, f.temperature).c_str());
            std::fprintf(out, "\n");
            for (const KeyRow &r : s.keys) {
                std::fprintf(out, "%-15s", r.codec.c_str());
                for (const KeyFamilyFigures &f : r.families)
                    std::fprintf(out, " %21s",
                                 (util::fmt(f.kl_mean, 'e', 2) + " / " + util::fmt(f.kl_p95, 'e', 2)).c_str());
                std::fprintf(out, "\n");
            }
        }
        if (!s.keys.empty() && s.keys[0].needles[0].trials > 0) {
            const std::vector<double> &gaps = needle_gaps();
            const KeyRow &r0 = s.keys[0];
            std::fprintf(out,
                         "needles: %d trials each of 1 and of 4 needles; lead (nats) from which recall stays >= "
                         "99 %%, recall at a lead of, approximate mass at 8 nats (exact: %s | %s)\n",
                         r0.needles[0].trials, util::fmt(r0.needles[0].exact_mass[7], 'f', 3).c_str(),
                         util::fmt(r0.needles[1].exact_mass[7], 'f', 3).c_str());
            std::fprintf(out, "%-15s %6s | %6s %6s %6s %6s %6s %6s %6s | %6s %6s %6s %6s %6s %6s\n", "format", "bits",
                         "lead99", "1", "2", "4", "8", "16", "mass@8", "lead99", "1", "2", "4", "8", "mass@8");
            const size_t gi[] = {1, 3, 5, 7, 9};  // leads 1, 2, 4, 8, 16 in the sweep
            for (const KeyRow &r : s.keys) {
                std::fprintf(out, "%-15s %6.3f |", r.codec.c_str(), r.bits);
                for (int w = 0; w < 2; ++w) {
                    const NeedleFigures &n = r.needles[w];
                    std::fprintf(out, " %6s", std::isfinite(n.gap99) ? util::fmt(n.gap99, 'g', 6).c_str() : ">32");
                    for (size_t k = 0; k < (w == 0 ? 5u : 4u); ++k) std::fprintf(out, " %6.3f", n.recall[gi[k]]);
                    std::fprintf(out, " %6.3f%s", n.mass[7], w == 0 ? " |" : "\n");
                }
            }
            (void)gaps;
        }
        std::fprintf(out, "values (weights exact), %s queries:\n%-15s %6s %10s %9s %10s\n", mf.c_str(), "format",
                     "bits", "value nmse", "out/|o|", "out/rms|v|");
        for (const ValueRow &r : s.values)
            for (const OutputFigures &f : r.families)
                if (f.family == mf && f.temperature == 1)
                    std::fprintf(out, "%-15s %6.3f %10s %9s %10s\n", r.codec.c_str(), r.bits,
                                 util::fmt(r.nmse, 'e', 3).c_str(), util::fmt(f.out_rel_exact, 'f', 4).c_str(),
                                 util::fmt(f.out_rel_v, 'f', 4).c_str());
        std::fprintf(out,
                     "keys and values quantised (every pair the cache offers, then the baselines), %s queries:\n"
                     "%-24s %6s %-22s %9s %10s\n",
                     mf.c_str(), "keys:values", "bits", "computed by", "out/|o|", "out/rms|v|");
        for (const PairRow &r : s.pairs)
            for (const OutputFigures &f : r.families)
                if (f.family == mf && f.temperature == 1)
                    std::fprintf(out, "%-24s %6.3f %-22s %9s %10s%s\n", (r.keys + ":" + r.values).c_str(), r.bits,
                                 r.computed_by.c_str(), util::fmt(f.out_rel_exact, 'f', 4).c_str(),
                                 util::fmt(f.out_rel_v, 'f', 4).c_str(),
                                 r.cache_default ? "  (the cache's default)" : r.cache ? "" : "  (baseline)");
    }
    if (!rep.checks.empty()) {
        std::fprintf(out,
                     "\n[kv_quality] kernels against the reference over the same dequantised rows (one realistic "
                     "head; tolerance %g)\n",
                     kKernelTolerance);
        std::fprintf(out, "%-40s %-10s %-15s %7s %-28s %10s %10s %9s %s\n", "kernel", "keys", "values", "tokens",
                     "computed by", "max |diff|", "/rms|v|", "out/|o|", "");
        for (const KernelCheck &c : rep.checks)
            std::fprintf(out, "%-40s %-10s %-15s %7d %-28s %10s %10s %9s %s%s\n", c.name.c_str(), c.keys.c_str(),
                         c.values.c_str(), c.tokens, c.computed_by.c_str(), util::fmt(c.max_abs, 'e', 2).c_str(),
                         util::fmt(c.max_rel_v, 'e', 2).c_str(), util::fmt(c.out_rel_exact, 'f', 4).c_str(),
                         c.pass ? "PASS" : "FAIL", c.note.empty() ? "" : (" (" + c.note + ")").c_str());
    }
    if (!rep.verdicts.empty()) {
        std::fprintf(out,
                     "\n[kv_quality] verdicts, computed from the mean KL of every family at temperature 1: all "
                     "<= %g near-lossless, all <= %g attention-grade, the main family's <= %g attention-grade on "
                     "most heads, else retrieval-grade when 99 %% needle recall is reached by a lead of 32 nats\n",
                     kLosslessKl, kAttentionKl, kAttentionKl);
        for (const Verdict &v : rep.verdicts) std::fprintf(out, "  %s\n", v.line.c_str());
    }
    if (!rep.frontier.empty()) {
        std::fprintf(out, "\n[kv_quality] frontier (formats in order of bits that do better than every cheaper one)\n");
        for (const FrontierReading &f : rep.frontier) std::fprintf(out, "  %s: %s\n", f.study.c_str(), f.line.c_str());
    }
    if (!rep.recommendation.empty())
        std::fprintf(out,
                     "\n[kv_quality] recommendation (the cache's pair of least output error per bit budget, the "
                     "best baseline beside it):\n  %s\n",
                     rep.recommendation.c_str());
}

std::string study_json(const StudyReport &rep, const std::string &in) {
    const StudyOptions &o = rep.options;
    std::ostringstream j;
    const std::string i2 = in + "  ", i3 = i2 + "  ", i4 = i3 + "  ";
    const auto arr = [](const std::vector<double> &v) {
        std::string s = "[";
        for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + json_num(v[i]);
        return s + "]";
    };
    j << "{\n" << i2 << "\"config\": {\"lengths\": [";
    for (size_t i = 0; i < o.lengths.size(); ++i) j << (i ? ", " : "") << o.lengths[i];
    j << "], \"heads\": " << o.heads << ", \"kv_heads\": " << o.kv_heads << ", \"head_samples\": " << o.head_samples
      << ", \"needle_trials\": " << o.needle_trials << ", \"seed\": " << o.seed << ", \"scale\": " << json_num(o.scale)
      << ", \"top_k\": " << o.top_k << ", \"needle_gaps\": " << arr(needle_gaps())
      << ", \"qjl_projection_seed\": " << kStudyQjlSeed << ", \"use_op\": " << (o.use_op ? "true" : "false") << "},\n";
    j << i2 << "\"flash_attn\": " << json_str(rep.op_note) << ",\n";
    j << i2 << "\"definitions\": {";
    for (size_t i = 0; i < sizeof kDefinitions / sizeof kDefinitions[0]; ++i)
        j << (i ? ",\n" : "\n") << i3 << json_str(kDefinitions[i][0]) << ": " << json_str(kDefinitions[i][1]);
    j << "},\n"
      << i2 << "\"thresholds\": {\"lossless_kl\": " << json_num(kLosslessKl)
      << ", \"attention_kl\": " << json_num(kAttentionKl) << ", \"recall_goal\": " << json_num(kRecallGoal)
      << ", \"kernel_tolerance\": " << json_num(kKernelTolerance) << "},\n";
    j << i2 << "\"scenarios\": {";
    for (int g = 0; g < 2; ++g) {
        const Geometry geo = g == 0 ? Geometry::Isotropic : Geometry::Realistic;
        j << (g ? ",\n" : "\n") << i3 << json_str(geometry_name(geo)) << ": [";
        const std::vector<ScenarioNote> &ns = scenario_notes(geo);
        for (size_t i = 0; i < ns.size(); ++i)
            j << (i ? ",\n" : "\n") << i4 << "{\"parameter\": " << json_str(ns[i].parameter)
              << ", \"value\": " << json_str(ns[i].value) << ", \"observation\": " << json_str(ns[i].observation)
              << "}";
        j << "]";
    }
    j << "},\n" << i2 << "\"studies\": [";
    for (size_t si = 0; si < rep.studies.size(); ++si) {
        const StudyResult &s = rep.studies[si];
        j << (si ? ",\n" : "\n") << i3 << "{\"geometry\": " << json_str(s.geometry)
          << ", \"source\": " << json_str(s.source) << ", \"layer\": " << json_str(s.layer) << ", \"tokens\": " << s.tokens << ", \"samples\": " << s.samples
          << ", \"main_family\": " << json_str(main_family(s)) << ",\n"
          << i4 << "\"shapes\": [";
        for (size_t i = 0; i < s.shapes.size(); ++i) {
            const FamilyShape &f = s.shapes[i];
            j << (i ? ", " : "") << "{\"family\": " << json_str(f.family)
              << ", \"temperature\": " << json_num(f.temperature) << ", \"queries\": " << f.queries
              << ", \"entropy\": " << json_num(f.entropy) << ", \"top_weight\": " << json_num(f.top_weight)
              << ", \"sink\": " << json_num(f.sink) << ", \"out_norm\": " << json_num(f.out_norm)
              << ", \"spread\": " << json_num(f.spread) << "}";
        }
        j << "],\n" << i4 << "\"keys\": [";
        for (size_t i = 0; i < s.keys.size(); ++i) {
            const KeyRow &r = s.keys[i];
            j << (i ? ",\n" : "\n") << i4 << "  {\"codec\": " << json_str(r.codec) << ", \"bits\": " << json_num(r.bits)
              << ", \"nmse\": " << json_num(r.nmse) << ", \"families\": [";
            for (size_t k = 0; k < r.families.size(); ++k) {
                const KeyFamilyFigures &f = r.families[k];
                j << (k ? ", " : "") << "{\"family\": " << json_str(f.family)
                  << ", \"temperature\": " << json_num(f.temperature) << ", \"queries\": " << f.queries
                  << ", \"err_spread\": " << json_num(f.err_spread) << ", \"slope\": " << json_num(f.slope)
                  << ", \"slope_se\": " << json_num(f.slope_se) << ", \"kl_mean\": " << json_num(f.kl_mean)
                  << ", \"kl_p95\": " << json_num(f.kl_p95) << ", \"topk\": " << json_num(f.topk)
                  << ", \"out_rel_exact\": " << json_num(f.out_rel_exact)
                  << ", \"out_rel_v\": " << json_num(f.out_rel_v) << "}";
            }
            j << "], \"needles\": [";
            for (int w = 0; w < 2; ++w) {
                const NeedleFigures &n = r.needles[w];
                j << (w ? ", " : "") << "{\"needles\": " << n.needles << ", \"trials\": " << n.trials
                  << ", \"gap99\": " << json_num(n.gap99) << ", \"recall\": " << arr(n.recall)
                  << ", \"mass\": " << arr(n.mass) << ", \"exact_mass\": " << arr(n.exact_mass) << "}";
            }
            j << "]}";
        }
        j << "],\n" << i4 << "\"values\": [";
        const auto outputs = [&](const std::vector<OutputFigures> &fs) {
            std::string t = "[";
            for (size_t k = 0; k < fs.size(); ++k)
                t += (k ? ", " : "") + std::string("{\"family\": ") + json_str(fs[k].family) +
                     ", \"temperature\": " + json_num(fs[k].temperature) +
                     ", \"out_rel_exact\": " + json_num(fs[k].out_rel_exact) +
                     ", \"out_rel_v\": " + json_num(fs[k].out_rel_v) + "}";
            return t + "]";
        };
        for (size_t i = 0; i < s.values.size(); ++i) {
            const ValueRow &r = s.values[i];
            j << (i ? ",\n" : "\n") << i4 << "  {\"codec\": " << json_str(r.codec) << ", \"bits\": " << json_num(r.bits)
              << ", \"nmse\": " << json_num(r.nmse) << ", \"families\": " << outputs(r.families) << "}";
        }
        j << "],\n" << i4 << "\"pairs\": [";
        for (size_t i = 0; i < s.pairs.size(); ++i) {
            const PairRow &r = s.pairs[i];
            j << (i ? ",\n" : "\n") << i4 << "  {\"keys\": " << json_str(r.keys)
              << ", \"values\": " << json_str(r.values) << ", \"bits\": " << json_num(r.bits)
              << ", \"cache\": " << (r.cache ? "true" : "false")
              << ", \"cache_default\": " << (r.cache_default ? "true" : "false")
              << ", \"computed_by\": " << json_str(r.computed_by) << ", \"families\": " << outputs(r.families) << "}";
        }
        j << "]}";
    }
    j << "],\n" << i2 << "\"kernel_checks\": [";
    for (size_t i = 0; i < rep.checks.size(); ++i) {
        const KernelCheck &c = rep.checks[i];
        j << (i ? ",\n" : "\n") << i3 << "{\"name\": " << json_str(c.name) << ", \"keys\": " << json_str(c.keys)
          << ", \"values\": " << json_str(c.values) << ", \"computed_by\": " << json_str(c.computed_by)
          << ", \"tokens\": " << c.tokens << ", \"queries\": " << c.queries << ", \"max_abs\": " << json_num(c.max_abs)
          << ", \"max_rel_v\": " << json_num(c.max_rel_v) << ", \"out_rel_exact\": " << json_num(c.out_rel_exact)
          << ", \"pass\": " << (c.pass ? "true" : "false") << ", \"note\": " << json_str(c.note) << "}";
    }
    j << "],\n" << i2 << "\"verdicts\": [";
    for (size_t i = 0; i < rep.verdicts.size(); ++i)
        j << (i ? ",\n" : "\n") << i3 << "{\"codec\": " << json_str(rep.verdicts[i].codec)
          << ", \"grade\": " << json_str(rep.verdicts[i].grade) << ", \"line\": " << json_str(rep.verdicts[i].line)
          << "}";
    j << "],\n" << i2 << "\"frontier\": [";
    for (size_t i = 0; i < rep.frontier.size(); ++i)
        j << (i ? ",\n" : "\n") << i3 << "{\"study\": " << json_str(rep.frontier[i].study)
          << ", \"line\": " << json_str(rep.frontier[i].line) << "}";
    j << "],\n" << i2 << "\"recommendation\": " << json_str(rep.recommendation) << "\n" << in << "}";
    return j.str();
}

namespace {

// One colour per format family, as in the reconstruction chart.
const char *codec_colour(const std::string &c) {
    if (c == "f16" || c == "bf16") return "#555555";
    if (c == "turbo3" || c == "turbo4") return "#1f77b4";
    if (c == "turbo3_tcq") return "#17becf";
    if (c == "tbq3" || c == "tbq4") return "#ff7f0e";
    if (c == "polar" || c == "polar_qjl") return "#2ca02c";
    if (c == "qjl") return "#d62728";
    if (c.rfind("int", 0) == 0) return "#8c564b";
    return "#9467bd";
}

// Turns a colour into the plain integer that gnuplot's "lc rgb variable" reads from a data column.
// "#1f77b4" becomes 0x1f77b4, which is 31 * 65536 + 119 * 256 + 180 = 2062260.
long colour_value(const char *hex) { return std::strtol(hex + 1, nullptr, 16); }

}  // namespace

std::string draw_frontier(const StudyReport &rep, const std::string &png_path) {
    const std::string dat = png_path + ".dat", gp = png_path + ".gp";
    // Point series: every study's families at temperature 1 (left) and every
    // study's needle sweeps (right); line series: each study's frontier.
    struct Series {
        std::string title;
        int block;
    };
    std::vector<Series> left, right, left_lines, right_lines;
    int block = 0, label_block[2] = {0, 0};
    const int pts[] = {7, 5, 9, 13, 11, 15, 6, 4, 8, 12, 10, 14};
    // The labels of each panel: one per place, naming every format drawn there.
    std::map<std::pair<double, double>, std::vector<std::string>> labels[2];
    int panel = 0;
    const auto point = [&](std::ofstream &f, const KeyRow &r, double v) {
        if (std::isfinite(v) && v > 0) {
            std::vector<std::string> &names = labels[panel][{r.bits, v}];
            if (std::find(names.begin(), names.end(), r.codec) == names.end()) names.push_back(r.codec);
        }
        f << json_num(r.bits) << " " << (std::isfinite(v) && v > 0 ? json_num(v) : "NaN") << " "
          << colour_value(codec_colour(r.codec)) << " " << r.codec << "\n";
    };
    {
        std::ofstream f(dat);
        if (!f) return "cannot write " + dat;
        for (const StudyResult &s : rep.studies) {
            if (s.keys.empty()) continue;
            for (const KeyFamilyFigures &fam : s.keys[0].families) {
                if (fam.temperature != 1) continue;
                f << "# " << s.geometry << " " << s.tokens << " " << fam.family << "\n";
                for (const KeyRow &r : s.keys) {
                    const KeyFamilyFigures *x = find_family(r, fam.family);
                    point(f, r, x ? x->kl_mean : NAN);
                }
                f << "\n\n";
                left.push_back({study_name(s) + " " + std::to_string(s.tokens) + " " + fam.family, block++});
            }
        }
        panel = 1;
        for (const StudyResult &s : rep.studies) {
            if (s.keys.empty() || s.keys[0].needles[0].trials == 0) continue;
            for (int w = 0; w < 2; ++w) {
                f << "# " << s.geometry << " " << s.tokens << " needles " << (w ? 4 : 1) << "\n";
                // Never reached by 32 nats: drawn on the line above the sweep.
                for (const KeyRow &r : s.keys)
                    point(f, r, std::isfinite(r.needles[w].gap99) ? r.needles[w].gap99 : 48.0);
                f << "\n\n";
                right.push_back(
                    {study_name(s) + " " + std::to_string(s.tokens) + (w ? ", 4 needles" : ", 1 needle"), block++});
            }
        }
        for (const StudyResult &s : rep.studies)
            for (int n = 0; n < 2; ++n) {
                if (s.keys.empty() || (n == 1 && s.keys[0].needles[0].trials == 0)) continue;
                f << "# frontier " << s.geometry << " " << s.tokens << (n ? " needles" : " kl") << "\n";
                for (const FrontierPoint &p : frontier_points(s, n == 1))
                    if (p.on && std::isfinite(p.value))
                        f << json_num(p.bits) << " " << json_num(p.value) << " 0 " << p.codec << "\n";
                f << "\n\n";
                const std::string t = "frontier, " + study_name(s) + " " + std::to_string(s.tokens) + " " +
                                      (n ? "1 needle" : main_family(s));
                (n ? right_lines : left_lines).push_back({t, block++});
            }
        for (int pn = 0; pn < 2; ++pn) {
            f << "# labels " << (pn ? "needles" : "kl") << "\n";
            for (const auto &l : labels[pn]) {
                std::string text;
                for (const std::string &n : l.second) text += (text.empty() ? "" : ", ") + n;
                f << json_num(l.first.first) << " " << json_num(l.first.second) << " \"" << text << "\"\n";
            }
            f << "\n\n";
            label_block[pn] = block++;
        }
        if (!f) return "cannot write " + dat;
    }
    std::ofstream f(gp);
    if (!f) return "cannot write " + gp;
    f << "set terminal pngcairo noenhanced size 1600,720 font 'sans,10'\n"
      << "set output " << gp_quote(png_path) << "\n"
      << "set multiplot layout 1,2 title 'kv_quality: what each format keeps of attention, against its bits'\n"
      << "set grid\nset logscale x 2\nset xtics (2, 3, 4, 5, 6, 8, 12, 16)\nset xrange [1.8:20]\n"
      << "set xlabel 'bits per value (every scale and norm included)'\n"
      << "set key inside top right font ',8' spacing 1.0 box opaque\n";
    const char *dashes[] = {"2", "3", "4", "5"};
    const auto plot = [&](const std::vector<Series> &points, const std::vector<Series> &lines, int labels_at) {
        std::string s;
        for (size_t i = 0; i < points.size(); ++i)
            s += "keyentry with points pt " + std::to_string(pts[i % 12]) + " ps 1.2 lc rgb '#000000' title " +
                 gp_quote(points[i].title) + ", \\\n     ";
        // One entry per format colour.
        const char *fams[][2] = {
            {"f16, bf16", "f16"},         {"turbo3, turbo4", "turbo4"},         {"turbo3_tcq", "turbo3_tcq"},
            {"tbq3, tbq4", "tbq4"},       {"polar, polar_qjl", "polar"},   {"qjl", "qjl"},
            {"int3, int4, int8", "int4"}, {"faiss_sq4, faiss_sq8", "faiss_sq4"}};
        for (const auto &fm : fams) {
            if (!find_codec(fm[1])) continue;  // FAISS only when the build has it
            s += "keyentry with points pt 7 ps 1.2 lc rgb '" + std::string(codec_colour(fm[1])) + "' title " +
                 gp_quote(fm[0]) + ", \\\n     ";
        }
        for (size_t i = 0; i < lines.size(); ++i)
            s += gp_quote(dat) + " index " + std::to_string(lines[i].block) + " using 1:2 with lines dt " +
                 dashes[i % 4] + " lw 1.2 lc rgb '#444444' title " + gp_quote(lines[i].title) + ", \\\n     ";
        for (size_t i = 0; i < points.size(); ++i)
            s += gp_quote(dat) + " index " + std::to_string(points[i].block) + " using 1:2:3 with points pt " +
                 std::to_string(pts[i % 12]) + " ps 1.2 lc rgb variable notitle, \\\n     ";
        // Every point carries the names of the formats drawn at its place.
        s += gp_quote(dat) + " index " + std::to_string(labels_at) +
             " using 1:2:3 with labels left rotate by 35 offset char 0.5,0.4 font ',6' tc rgb '#333333' notitle\n";
        return points.empty() ? std::string("NaN notitle\n") : s;
    };
    f << "set title 'attention KL (mean over queries) per scenario; dashed: the frontier of each study'\n"
      << "set logscale y\nset format y '%.0e'\nset ylabel 'KL(exact || approximate), nats'\nset yrange [1e-9:100]\n"
      << "plot " << plot(left, left_lines, label_block[0]);
    f << "set title 'needle lead that 99 % recall needs (>32: not reached by 32 nats)'\n"
      << "set logscale y 2\nset format y '%g'\nset ylabel 'lead over the strongest other token, nats'\n"
      << "set yrange [0.35:600]\nset ytics (0.5, 1, 2, 4, 8, 16, 32, '>32' 48)\n"
      << "plot " << plot(right, right_lines, label_block[1]);
    f << "unset multiplot\n";
    if (!f) return "cannot write " + gp;
    f.close();
    return util::run_gnuplot(gp, png_path);
}

}  // namespace kvq
