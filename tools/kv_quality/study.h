// The attention study: every cache format measured at the level of attention
// (weights, needles, outputs) on seeded heads that look like a real model's,
// or on a user's own cache, with computed verdicts and a frontier chart.
#ifndef ORVIK_KVQ_STUDY_H
#define ORVIK_KVQ_STUDY_H

#include "codecs.h"
#include "dump_reader.h"
#include "scenarios.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kvq {

struct StudyOptions {
    std::vector<int> lengths = {4096, 32768};
    int heads = 32, kv_heads = 8;  // query heads over key/value heads: heads / kv_heads queries per family and head
    int head_samples = 32;         // key/value heads drawn per length and geometry
    int needle_trials = 16;        // needle trials per key/value head (each: one single needle, one group of four)
    uint64_t seed = 20261220;
    double scale = 0.088388347648318447;  // softmax scale, 1/sqrt(128)
    int top_k = 8;
    // Pairs the cache's attention takes computed through it (else with the
    // reference over the same reconstructions; the kernel checks compare the two).
    bool use_op = false;
};

// The needle leads swept, in nats over the strongest other token.
const std::vector<double> &needle_gaps();

// Thresholds of the verdicts.
constexpr double kLosslessKl = 1e-3;
constexpr double kAttentionKl = 0.05;
constexpr double kRecallGoal = 0.99;

// One key format against one query family.
struct KeyFamilyFigures {
    std::string family;
    double temperature = 1;
    int queries = 0;
    double err_spread = 0;                    // mean over queries of rms(logit error) / std(exact logits)
    double slope = 0;                         // mean over queries of sum(err (x - mean x)) / sum((x - mean x)^2)
    double slope_se = 0;                      // its standard error over the queries
    double kl_mean = 0, kl_p95 = 0;           // KL(exact || approx) of the attention weights, nats
    double topk = 0;                          // mean share of the exact top-k tokens among the approximate top-k
    double out_rel_exact = 0, out_rel_v = 0;  // outputs with these keys and exact values (see OutputFigures)
};

// Needle retrieval of one key format, for 1 or 4 needles.
struct NeedleFigures {
    int needles = 1;
    int trials = 0;
    std::vector<double> recall;      // per gap: share of needles inside the approximate top-`needles`
    std::vector<double> mass;        // per gap: mean approximate attention mass on the needles
    std::vector<double> exact_mass;  // per gap: the same with exact keys
    double gap99 = 0;                // smallest swept gap from which recall stays >= 99 %; NaN when never
};

struct KeyRow {
    std::string codec;
    double bits = 0, nmse = 0;
    std::vector<KeyFamilyFigures> families;
    NeedleFigures needles[2];  // 1 needle, 4 needles
};

// Outputs against exact attention, one family: sqrt(sum |o - o_exact|^2 /
// sum |o_exact|^2) and sqrt(sum |o - o_exact|^2 / sum rms|v|^2), over queries,
// rms|v| being the root-mean-square value row norm of the query's head.
struct OutputFigures {
    std::string family;
    double temperature = 1;
    double out_rel_exact = 0, out_rel_v = 0;
};

struct ValueRow {  // values in the format, attention weights exact
    std::string codec;
    double bits = 0, nmse = 0;
    std::vector<OutputFigures> families;
};

struct PairRow {  // keys and values both quantised
    std::string keys, values;
    double bits = 0;            // mean of the two formats' bits
    bool cache = false;         // a pair the cache offers (else a baseline's)
    bool cache_default = false; // the cache's default pair
    std::string computed_by;    // "reference" or "orvik_kv_cache_attend"
    std::vector<OutputFigures> families;
};

// What exact attention looks like in each family (so the reader can place the errors).
struct FamilyShape {
    std::string family;
    double temperature = 1;
    int queries = 0;
    double entropy = 0;     // mean entropy of the weights, nats
    double top_weight = 0;  // mean largest weight
    double sink = 0;        // mean weight on token 0
    double out_norm = 0;    // sqrt(sum |o|^2 / sum rms|v|^2): how small the exact output is
    double spread = 0;      // mean std of the logits, nats
};

struct StudyResult {
    std::string geometry;  // "isotropic", "realistic" or "user"
    std::string source;    // one line: what the heads are
    std::string layer;     // the model layer of a user's dump ("" when not known)
    int tokens = 0;        // cached tokens per head
    int samples = 0;       // key/value heads measured
    std::vector<FamilyShape> shapes;
    std::vector<KeyRow> keys;
    std::vector<ValueRow> values;
    std::vector<PairRow> pairs;
};

// A compressed-attention kernel checked against the reference over the same
// dequantised rows, on one realistic head.
struct KernelCheck {
    std::string name, keys, values, computed_by;
    int tokens = 0, queries = 0;
    double max_abs = 0;        // largest |kernel - reference| over every output value
    double max_rel_v = 0;      // the same / rms|v|
    double out_rel_exact = 0;  // the kernel's outputs against exact attention
    bool pass = false;         // max_abs <= kKernelTolerance
    std::string note;
};
constexpr double kKernelTolerance = 1e-3;

struct Verdict {
    std::string codec, grade, line;
};

struct FrontierReading {
    std::string study;  // e.g. "realistic heads, 4096 tokens, sink+diffuse"
    std::string line;
};

struct StudyReport {
    StudyOptions options;
    std::vector<StudyResult> studies;
    std::vector<KernelCheck> checks;
    std::vector<Verdict> verdicts;
    std::vector<FrontierReading> frontier;
    std::string recommendation;  // one line per bit budget, from the pairs' figures
    std::string op_note;  // which pairs went through the tensor layer's flash attention
};

// The pairs measured with both sides quantised.
struct PairSpec {
    const char *keys, *values;
};
const std::vector<PairSpec> &study_pairs();

// Measures the heads sample(0 .. n-1) (each made on demand, on a few threads)
// with every format.
StudyResult measure_heads(const std::string &geometry, const std::string &source, int n,
                          const std::function<HeadSample(int)> &sample, const StudyOptions &opt);

// The seeded study: both geometries at every length, the kernel checks, the
// verdicts and the frontier reading.
StudyReport run_study(const StudyOptions &opt);

// One key/value head of a user's cache as a head sample: its queries (the
// given ones of its query heads, or else the keys of its last positions,
// which then leave the cache) and needle trials over them.
HeadSample user_head_sample(const UserCache &c, int kv_head, int needle_trials, uint64_t seed);
// How many of the last positions serve as queries when none are given.
int held_out_queries(int tokens);

// The study of a user's cache: every head, the kernel checks on head 0, the verdicts and the frontier.
StudyReport run_user_study(const UserCache &c, const std::string &source, const StudyOptions &opt);
// The same in parts, for dumps of several layers measured one at a time:
// every head of one layer's cache, then the report over the layers with the
// kernel checks on one head sample (user_head_sample of the first layer).
StudyResult measure_user_cache(const UserCache &c, const std::string &source, const std::string &layer,
                               const StudyOptions &opt);
HeadSample user_check_sample(const UserCache &c, const StudyOptions &opt);
StudyReport user_report(std::vector<StudyResult> layers, const HeadSample &check, int query_heads, int kv_heads,
                        const StudyOptions &opt);

// "user heads, layer 5" or "realistic heads": what a study's heads are, for headings and labels.
std::string study_name(const StudyResult &s);

// The kernel checks on one head.
std::vector<KernelCheck> check_kernels(const HeadSample &s, const StudyOptions &opt);

// Verdicts and frontier readings from the studies (realistic or user heads).
std::vector<Verdict> make_verdicts(const std::vector<StudyResult> &studies);
std::vector<FrontierReading> read_frontier(const std::vector<StudyResult> &studies);

// The bit budgets of the recommendation: a pair is "at about b bits" when its
// bits lie in (b - 0.5, b + 0.5].
const std::vector<double> &bit_budgets();
// "at about 4 bits: K:V (...); at about 3 bits: ...": per budget, the cache's
// pair with the smallest output error (relative to the value norm, main
// family, the worst over the studies the verdicts read), beside the best
// baseline pair in the budget.
std::string recommend(const std::vector<StudyResult> &studies);

// The key formats of a study by bits, each marked when it does better than
// every cheaper one: on the main family's KL, or on the single-needle lead.
struct FrontierPoint {
    std::string codec;
    double bits, value;
    bool on;
};
std::vector<FrontierPoint> frontier_points(const StudyResult &s, bool needles);

// The family the headline figures use: sink + diffuse on realistic heads, else the first.
std::string main_family(const StudyResult &s);

const KeyRow *find_key_row(const StudyResult &s, const std::string &codec);
const KeyFamilyFigures *find_family(const KeyRow &r, const std::string &family, double temperature = 1);
const ValueRow *find_value_row(const StudyResult &s, const std::string &codec);
const PairRow *find_pair_row(const StudyResult &s, const std::string &keys, const std::string &values);

void print_study(const StudyReport &rep, std::FILE *out);
// The "attention" member of the JSON report (an object, without a trailing newline).
std::string study_json(const StudyReport &rep, const std::string &indent);

// Draws the frontier chart: bits per value against attention KL, and against
// the needle lead that 99 % recall needs. Writes png_path + ".dat" and ".gp"
// beside it. Returns an empty string on success, else what went wrong.
std::string draw_frontier(const StudyReport &rep, const std::string &png_path);

// The attention outputs of queries over one head, keys and values in the
// given formats: through the tensor layer's flash attention when allowed and
// it takes the pair, else the reference (a double-precision softmax over the
// formats' reconstructions, or over the given weights). Writes nq x 128
// values to out and returns what computed them.
struct AttendCase {
    const float *queries = nullptr;  // nq x 128
    int nq = 0;
    const float *keys = nullptr, *values = nullptr;  // tokens x 128, exact
    const float *k_hat = nullptr, *v_hat = nullptr;  // their reconstructions
    const double *weights = nullptr;                 // optional: nq x tokens softmax over k_hat
    int tokens = 0;
    const Codec *kc = nullptr, *vc = nullptr;
    double scale = 0;
};
std::string attend(const AttendCase &c, bool allow_op, std::vector<double> *out);

}  // namespace kvq

#endif
