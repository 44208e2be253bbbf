// kv_quality: what each cache format costs in accuracy and memory.
//
// Measures, on seeded synthetic rows of 128 floats, every block format of the
// codec (and F16/BF16 rows as baselines, and FAISS scalar quantisers where the
// build found FAISS): bits per value, the normalised mean squared error of the
// reconstruction, the error of inner products against random queries, and the
// relative error of the two fused attention kernels against float attention.
// The program kv_quality prints the table, writes JSON and draws a chart; the
// tests link this library and run it on small sizes.
#ifndef ORVIK_KV_QUALITY_H
#define ORVIK_KV_QUALITY_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kvq {

struct Options {
    int rows = 4096;    // rows per data set for the reconstruction and inner-product figures
    int queries = 64;   // random queries, each scored against every row
    int heads = 32;     // fused attention: query heads
    int kv_heads = 8;   // fused attention: key/value heads
    int tokens = 4096;  // fused attention: cached tokens per key/value head
    uint64_t seed = 20261220;
};

// One format measured on one data set.
struct FormatResult {
    std::string format;         // "turbo3", "f16", "faiss_sq4", ...
    std::string domain;         // where the reconstruction is compared: "input", "rotated" or "transformed"
    std::string scorer;         // how inner products were taken
    int index_bits = 0;         // bits per coordinate index (0 for float rows)
    double bits_per_value = 0;  // stored bytes per row x 8 / 128, every scale and norm included
    double payload_bits = 0;    // the same without padding, reserved bytes and repeated scales
    double nmse = 0;            // sum |x^ - x|^2 / sum |x|^2 over all rows
    double lloyd_max = 0;       // Gaussian Lloyd-Max MSE at index_bits (NaN where not defined)
    double rd_bound = 0;        // 4^-bits_per_value
    double ip_bias = 0;         // sum(err * true) / sum(true^2): the multiplicative bias of the scores
    double ip_bias_se = 0;      // standard error of ip_bias over the queries (NaN for one query)
    double ip_rel_rms = 0;      // sqrt(sum err^2 / sum true^2)
};

// One fused attention kernel on one data set.
struct AttentionResult {
    std::string name;          // "fused_qjl_tbq3", ..., or "qjl_keys_only", "tbq3_values_only", ...
    std::string keys, values;  // formats of the keys and values ("f32" for exact rows)
    std::string computed_by;   // the fused kernel, or the tool's float softmax
    double rel_l2 = 0;         // |out - float attention| / |float attention| over all heads
};

struct DatasetReport {
    std::string name;  // "gaussian" or "outliers"
    std::string description;
    std::vector<FormatResult> formats;
    std::vector<AttentionResult> attention;
};

struct Report {
    Options options;
    bool faiss_available = false;
    std::string faiss_note;  // why the FAISS rows are present or missing
    std::vector<DatasetReport> datasets;
};

// Lloyd-Max mean squared error of a unit-variance Gaussian source.
constexpr double kLloydMax3 = 0.03455;
constexpr double kLloydMax4 = 0.009497;

// Checks the options; returns an empty string when they are usable, else the reason.
std::string validate(const Options &opt);

// Runs every measurement. The options must pass validate().
Report run(const Options &opt);

// Finds a format's row in a data set; nullptr when absent.
const FormatResult *find_format(const DatasetReport &ds, const std::string &format);

void print_table(const Report &rep, std::FILE *out);
// The JSON report; extra_members (each ",\n  \"name\": value") go after "datasets".
std::string to_json(const Report &rep, const std::string &extra_members = "");

// Draws the error-against-bits chart with gnuplot into png_path. Writes the data
// and script files next to it (png_path + ".dat", ".gp"). Returns an empty string
// on success, else what went wrong.
std::string draw_chart(const Report &rep, const std::string &png_path);

// FAISS scalar quantiser (bits 4 or 8) trained on and applied to the rows x[n*128];
// writes the reconstruction to out. False when the build has no FAISS.
bool faiss_available();
bool faiss_sq_roundtrip(int bits, const float *x, std::size_t n, float *out, std::size_t *code_bytes);
// The same with the ranges trained on other rows, train[n_train*128].
bool faiss_sq_train_apply(int bits, const float *train, std::size_t n_train, const float *x, std::size_t n, float *out,
                          std::size_t *code_bytes);

}  // namespace kvq

#endif
