// The quality report: the error ordering the formats must show, the accounting
// of bits, the JSON report's shape, and the program's options and outputs.
#include "dump_files.h"
#include "json_reader.h"
#include "kv_quality.h"
#include "kvq_util.h"
#include "orvik_codec.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kvq_test::Json;
using kvq_test::JsonReader;

// ---- fixtures ----------------------------------------------------------------

kvq::Options small_options() {
    // Small sizes keep the shared run short. The seed is fixed, so the limits in the tests below
    // meet the same figures on every run. 4 heads over 2 kv heads also keeps the rule that heads
    // is a multiple of kv heads.
    kvq::Options o;
    o.rows = 512;
    o.queries = 16;
    o.heads = 4;
    o.kv_heads = 2;
    o.tokens = 128;
    o.seed = 7;
    return o;
}

// One small run shared by the tests that only read figures.
const kvq::Report &small_report() {
    // The run happens once, on the first call, and later tests read the same object. It is handed
    // out const because a change by one test would reach the others.
    static const kvq::Report rep = kvq::run(small_options());
    return rep;
}

// Looks the name up in the shared run. An unknown name records a failure and yields an empty
// report, so loops over its formats simply do nothing and the test still goes red. ADD_FAILURE is
// used because the ASSERT macros cannot appear in a function that returns a value.
const kvq::DatasetReport &dataset(const std::string &name) {
    for (const kvq::DatasetReport &ds : small_report().datasets)
        if (ds.name == name) return ds;
    ADD_FAILURE() << "no data set " << name;
    // Static, since the caller receives a reference that must outlive this call.
    static const kvq::DatasetReport none;
    return none;
}

double nmse(const std::string &ds, const std::string &format) {
    const kvq::FormatResult *f = kvq::find_format(dataset(ds), format);
    if (!f) {
        ADD_FAILURE() << "no format " << format << " in " << ds;
        // Comparisons with NaN are false, so an EXPECT_LT or EXPECT_GT on a missing format fails
        // as well instead of passing on a made-up number.
        return NAN;
    }
    return f->nmse;
}

const std::vector<std::string> kAttentionRuns = {
    "fused_qjl_tbq3",   "fused_qjl_polar",   "fused_qjl_polar_qjl",  "qjl_keys_only",
    "tbq3_values_only", "polar_values_only", "polar_qjl_values_only"};

const std::vector<std::string> kCodecFormats = {"f16",  "bf16", "turbo3", "turbo4",         "turbo3_tcq",
                                                "tbq3", "tbq4", "polar",  "polar_qjl", "qjl"};

// ---- figures -------------------------------------------------------------------

TEST(KvQualityFigures, ErrorOrderingHoldsOnBothDataSets) {
    struct Case {
        const char *better, *worse, *why;
    };
    // Each pair is compared on both data sets with a strict less-than, so two formats that return
    // equal errors fail too.
    const Case cases[] = {
        {"turbo4", "turbo3", "4 bits below 3 bits"},
        {"tbq4", "tbq3", "4 bits below 3 bits"},
        {"turbo3_tcq", "turbo3", "the trellis search never does worse than the scalar codebook"},
        {"f16", "bf16", "11 significant bits below 8"},
        {"bf16", "turbo4", "float rows below every 4-bit format"},
    };
    for (const char *ds : {"gaussian", "outliers"})
        for (const Case &c : cases)
            EXPECT_LT(nmse(ds, c.better), nmse(ds, c.worse))
                << ds << ": " << c.better << " vs " << c.worse << " (" << c.why << ")";
}

TEST(KvQualityFigures, ResidualBitCostsLessThanARandomSign) {
    // The residual bit moves every rotated coordinate by +-c s_j with
    // c = 1/sqrt(512): that adds 128 c^2 = 0.25 to a row's squared error (of
    // squared length 128) and takes back 2 c |r.s|. A sign unrelated to the
    // residual raises the normalised error by 1/512 on average; the stored sign
    // must do clearly better. It does not do better than no bit at all: with
    // |r.s| about 0.9 the step is several times too large, and the bit raises
    // the error by about 14% (see the report), so that ordering is not asserted.
    for (const char *ds : {"gaussian", "outliers"}) {
        const double without = nmse(ds, "polar"), with = nmse(ds, "polar_qjl");
        EXPECT_LT(with - without, 0.85 / 512) << ds << ": the residual sign carries no information";
        EXPECT_GT(with, 0.0) << ds;
    }
}

TEST(KvQualityFigures, GaussianErrorsSitNearLloydMax) {
    // Every scalar format codes near-Gaussian coordinates with Lloyd-Max-like
    // levels, so on Gaussian rows its error lies within a factor of two of the
    // Lloyd-Max figure at its index width. A comparison in the wrong domain (an
    // unrotated reference for a rotated output) gives errors near 2 instead.
    for (const kvq::FormatResult &f : dataset("gaussian").formats) {
        // The Lloyd-Max figure exists only for 3 and 4 index bits; the JSON report has null for
        // the other widths.
        if (f.index_bits != 3 && f.index_bits != 4) continue;
        // rfind with position 0 can match only at the start of the string, so this is a prefix
        // test.
        if (f.format.rfind("faiss_", 0) == 0) continue;  // uniform levels: not a Lloyd-Max quantiser
        EXPECT_GT(f.nmse, 0.5 * f.lloyd_max) << f.format;
        EXPECT_LT(f.nmse, 2.0 * f.lloyd_max) << f.format;
        // The bound uses all the bits of a value, scales included. At 3.5 bits it is 4^-3.5 =
        // 2^-7, about 0.0078; at 4.5 bits it is 2^-9, about 0.002.
        EXPECT_GT(f.nmse, f.rd_bound) << f.format << " beats the rate-distortion bound";
    }
}

TEST(KvQualityFigures, BitsPerValueCountEveryScaleAndNorm) {
    const std::map<std::string, double> want = {
        {"f16", 16.0},      {"bf16", 16.0},     {"turbo3", 3.5},  {"turbo4", 4.5},           {"turbo3_tcq", 3.25},
        {"tbq3", 3.5},      {"tbq4", 4.5},      {"polar", 5.125}, {"polar_qjl", 5.125}, {"qjl", 2.125},
        {"faiss_sq4", 4.0}, {"faiss_sq8", 8.0},
    };
    for (const kvq::DatasetReport &ds : small_report().datasets)
        for (const kvq::FormatResult &f : ds.formats) {
            ASSERT_TRUE(want.count(f.format)) << "unexpected format " << f.format;
            EXPECT_DOUBLE_EQ(f.bits_per_value, want.at(f.format)) << f.format;
            EXPECT_LE(f.payload_bits, f.bits_per_value) << f.format;
            EXPECT_DOUBLE_EQ(f.rd_bound, std::pow(4.0, -f.bits_per_value)) << f.format;
        }
}

TEST(KvQualityFigures, QjlScoresAreUnbiasedAndTheOthersShrinkLittle) {
    for (const kvq::DatasetReport &ds : small_report().datasets) {
        for (const kvq::FormatResult &f : ds.formats) {
            // Finiteness comes first because an infinite standard error would let every finite
            // bias pass the four-standard-error limit below.
            ASSERT_TRUE(std::isfinite(f.ip_bias) && std::isfinite(f.ip_rel_rms) && std::isfinite(f.ip_bias_se))
                << ds.name << " " << f.format;
            EXPECT_GT(f.ip_bias_se, 0.0) << ds.name << " " << f.format;
            if (f.format == "qjl") {
                // Unbiased: within four standard errors of zero. A wrong score
                // factor (sqrt(pi/2) missing, or the norm misread) is off by 20%.
                // On Gaussian rows the spread over 16 queries is small enough for
                // that to show; outlier channels make it several times larger.
                EXPECT_LT(std::fabs(f.ip_bias), 4 * f.ip_bias_se) << ds.name << " se " << f.ip_bias_se;
                if (ds.name == "gaussian") {
                    // Gives the limit above its force: with a standard error under 0.05, four of
                    // them stay under 0.2, so a score that is off by 20% cannot hide in the noise.
                    EXPECT_LT(f.ip_bias_se, 0.05);
                }
            } else {
                // Nearest-level quantisers shrink scores by about their error.
                EXPECT_LT(std::fabs(f.ip_bias), 0.1) << ds.name << " " << f.format;
            }
        }
    }
}

TEST(KvQualityFigures, FusedKernelsAreMeasuredOnBothDataSets) {
    for (const kvq::DatasetReport &ds : small_report().datasets) {
        std::map<std::string, double> err;
        for (const kvq::AttentionResult &a : ds.attention) {
            err[a.name] = a.rel_l2;
            EXPECT_TRUE(std::isfinite(a.rel_l2) && a.rel_l2 > 0) << ds.name << " " << a.name << " " << a.rel_l2;
        }
        ASSERT_EQ(err.size(), kAttentionRuns.size()) << ds.name;
        for (const std::string &name : kAttentionRuns) EXPECT_TRUE(err.count(name)) << ds.name << " " << name;
        // Values alone, through a float softmax, err about as much as their
        // reconstruction: sqrt(nmse) of a 3-bit or 4-bit format, well below 0.5.
        for (const char *name : {"tbq3_values_only", "polar_values_only", "polar_qjl_values_only"})
            EXPECT_LT(err[name], 0.5) << ds.name << " " << name;
        // The fused kernel on QJL keys errs at least as much as its keys alone give,
        // to within the value error.
        EXPECT_GT(err["fused_qjl_tbq3"], err["qjl_keys_only"] - err["tbq3_values_only"]) << ds.name;
    }
}

TEST(KvQualityFigures, SameSeedSameReportOtherSeedOtherFigures) {
    kvq::Options o = small_options();
    // The report is computed three times here, so the sizes are cut well below those of the shared
    // run.
    o.rows = 64;
    o.queries = 2;
    o.tokens = 16;
    const std::string a = kvq::to_json(kvq::run(o));
    // Comparing the whole text covers every printed figure at once, so any dependence on time,
    // addresses or uninitialised memory that reaches a figure shows up.
    EXPECT_EQ(a, kvq::to_json(kvq::run(o)));
    o.seed += 1;
    const std::string b = kvq::to_json(kvq::run(o));
    // The config section prints the seed itself, so whole texts would differ even if the seed were
    // ignored. Only the part from the data sets on is compared, where a difference must come from
    // the figures.
    EXPECT_NE(a.substr(a.find("\"datasets\"")), b.substr(b.find("\"datasets\"")));
}

TEST(KvQualityOptions, ValidateRejectsUnusableSizes) {
    struct Case {
        int rows, queries, heads, kv_heads, tokens;
    };
    // Columns are rows, queries, heads, kv_heads, tokens. The entries cover zero and negative
    // sizes, 3 heads over 2 kv heads, one row more than 2^20, and a combined size: 8 kv heads of
    // 2^20 tokens would need 8388608 key rows.
    const Case bad[] = {
        {0, 1, 1, 1, 1},       {-5, 1, 1, 1, 1}, {1, 0, 1, 1, 1}, {1, 1, 0, 1, 1},
        {1, 1, 1, 0, 1},       {1, 1, 3, 2, 1},  {1, 1, 1, 1, 0}, {(1 << 20) + 1, 1, 1, 1, 1},
        {1, 1, 8, 8, 1 << 20},
    };
    for (const Case &c : bad) {
        kvq::Options o;
        o.rows = c.rows;
        o.queries = c.queries;
        o.heads = c.heads;
        o.kv_heads = c.kv_heads;
        o.tokens = c.tokens;
        EXPECT_FALSE(kvq::validate(o).empty())
            << c.rows << " " << c.queries << " " << c.heads << " " << c.kv_heads << " " << c.tokens;
    }
    // The defaults must pass; otherwise a validate that rejects everything would satisfy the loop
    // above.
    EXPECT_EQ(kvq::validate(kvq::Options{}), "");
}

// ---- the JSON report -----------------------------------------------------------

void check_report_shape(const Json &root, bool faiss) {
    // The ASSERT macros need a void function and leave only this one, so after a fatal failure
    // here the calling test still goes on with its own checks.
    ASSERT_EQ(root.kind, Json::Object);
    for (const char *k : {"tool", "config", "definitions", "references", "faiss", "datasets"})
        ASSERT_TRUE(root.has(k)) << k;
    EXPECT_EQ(root.at("tool").str, "kv_quality");
    const Json &cfg = root.at("config");
    for (const char *k : {"rows", "queries", "seed", "head_dim"}) EXPECT_EQ(cfg.at(k).kind, Json::Number) << k;
    EXPECT_EQ(cfg.at("head_dim").num, 128);
    for (const char *k : {"heads", "kv_heads", "tokens", "scale"})
        EXPECT_EQ(cfg.at("attention").at(k).kind, Json::Number) << k;
    // Exact equality on purpose: the report must print enough digits for the constant to read back
    // as the same double.
    EXPECT_EQ(root.at("references").at("lloyd_max_3bit").num, kvq::kLloydMax3);
    EXPECT_EQ(root.at("references").at("lloyd_max_4bit").num, kvq::kLloydMax4);
    ASSERT_EQ(root.at("faiss").at("available").kind, Json::Bool);
    EXPECT_EQ(root.at("faiss").at("available").b, faiss);
    EXPECT_EQ(root.at("faiss").at("note").kind, Json::String);

    const Json &dss = root.at("datasets");
    ASSERT_EQ(dss.kind, Json::Array);
    // Fatal, because the next two lines index the array.
    ASSERT_EQ(dss.arr.size(), 2u);
    EXPECT_EQ(dss.arr[0].at("name").str, "gaussian");
    EXPECT_EQ(dss.arr[1].at("name").str, "outliers");
    std::vector<std::string> want = kCodecFormats;
    if (faiss) {
        want.push_back("faiss_sq4");
        want.push_back("faiss_sq8");
    }
    for (const Json &ds : dss.arr) {
        EXPECT_EQ(ds.at("description").kind, Json::String);
        const Json &fs = ds.at("formats");
        ASSERT_EQ(fs.kind, Json::Array);
        std::vector<std::string> got;
        for (const Json &f : fs.arr) {
            got.push_back(f.at("format").str);
            for (const char *k : {"domain", "scorer"}) EXPECT_EQ(f.at(k).kind, Json::String) << k;
            const std::string &dom = f.at("domain").str;
            EXPECT_TRUE(dom == "input" || dom == "rotated" || dom == "transformed") << dom;
            for (const char *k : {"index_bits", "bits_per_value", "payload_bits", "nmse", "rd_bound", "ip_bias",
                                  "ip_bias_se", "ip_rel_rms"})
                EXPECT_EQ(f.at(k).kind, Json::Number) << f.at("format").str << " " << k;
            // Lloyd-Max is a number at 3 and 4 index bits and null elsewhere.
            const double ib = f.at("index_bits").num;
            EXPECT_EQ(f.at("lloyd_max").kind, (ib == 3 || ib == 4) ? Json::Number : Json::Null) << f.at("format").str;
            // Twelve keys: format, domain and scorer, the eight numbers above, and lloyd_max. The
            // exact count makes an added field fail until it is listed here too.
            EXPECT_EQ(f.obj.size(), 12u) << f.at("format").str;
        }
        // Compares order and repeats as well as names, so a format that is dropped, doubled or
        // moved is noticed.
        EXPECT_EQ(got, want);
        const Json &att = ds.at("attention");
        ASSERT_EQ(att.kind, Json::Array);
        std::vector<std::string> names;
        for (const Json &a : att.arr) {
            names.push_back(a.at("name").str);
            for (const char *k : {"keys", "values", "computed_by"}) EXPECT_EQ(a.at(k).kind, Json::String) << k;
            EXPECT_EQ(a.at("rel_l2").kind, Json::Number);
            // The name, the three strings above and rel_l2.
            EXPECT_EQ(a.obj.size(), 5u);
        }
        EXPECT_EQ(names, kAttentionRuns);
    }
}

TEST(KvQualityJson, ReportParsesAndHasItsShape) {
    const std::string text = kvq::to_json(small_report());
    Json root;
    ASSERT_TRUE(JsonReader(text).parse(&root)) << text;
    check_report_shape(root, kvq::faiss_available());
}

TEST(KvQualityJson, ReaderRejectsBrokenText) {
    // The reader must fail on damage, or the shape test proves nothing.
    for (const char *t :
         {"{", "{\"a\": 1,}", "[1 2]", "{\"a\" 1}", "{\"a\": nan}", "{\"a\": 1} x", "{\"a\":1,\"a\":2}", "\"open"}) {
        Json j;
        EXPECT_FALSE(JsonReader(t).parse(&j)) << t;
    }
    Json ok;
    // The counterpart to the loop: a reader that refuses everything would pass it. The text covers
    // an exponent, null, a boolean, an escaped quote and an empty object.
    EXPECT_TRUE(JsonReader("{\"a\": [1, -2.5e-3, null, true, \"x\\\"y\"], \"b\": {}}").parse(&ok));
}

// ---- the program ---------------------------------------------------------------

struct RunResult {
    // Stays -1 when the program could not be started or did not exit normally, which matches
    // neither the 0 nor the 1 that the tests expect.
    int status = -1;
    std::string out;  // stdout and stderr together
};

RunResult run_tool(const std::string &args) {
    RunResult r;
    // The emulator macro is a string literal that joins with the opening quote, so its text goes
    // before the quoted program path. The arguments stay unquoted for the shell to split. popen
    // reads stdout only, hence the redirection of stderr into it.
    const std::string cmd = std::string(ORVIK_TEST_EMULATOR "'") + KVQ_BINARY + "' " + args + " 2>&1";
    std::FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) r.out += buf;
    // Called only after the output has been read to its end: closing earlier could cut the program
    // off while it still writes. pclose waits for the child and returns a wait status, which the
    // next line decodes.
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string temp_dir() {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal. On failure the function returns an empty string, which callers assert
    // against before they build paths from it. The caller removes the directory.
    char tmpl[] = "/tmp/kvq_test_XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "";
}

bool have_gnuplot() { return std::system("command -v gnuplot >/dev/null 2>&1") == 0; }

TEST(KvQualityProgram, WritesTableJsonAndChart) {
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const bool chart = have_gnuplot();
    const std::string json = dir + "/r.json", png = dir + "/r.png", frontier = dir + "/f.png";
    const RunResult r =
        run_tool("--rows 128 --queries 2 --heads 4 --kv-heads 2 --tokens 32 --lengths 64 "
                 "--head-samples 2 --needle-trials 2 --json " +
                 json + (chart ? " --png " + png + " --frontier-png " + frontier : std::string(" --no-chart")));
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char *line : {"data set gaussian", "data set outliers", "fused attention", "turbo3_tcq ",
                             "polar_qjl ", "fused_qjl_tbq3", "==== realistic heads, 64 tokens",
                             "==== isotropic heads, 64 tokens", "verdicts", "frontier", "f16:f16 ",
                             "(the cache's default)", "int4:int4 ", "recommendation", "at about 4 bits: "})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    if (!kvq::faiss_available()) {
        EXPECT_NE(r.out.find("faiss_sq4 and faiss_sq8 rows skipped"), std::string::npos) << r.out;
    }

    std::ifstream f(json);
    std::stringstream ss;
    ss << f.rdbuf();
    Json root;
    ASSERT_TRUE(JsonReader(ss.str()).parse(&root)) << ss.str();
    check_report_shape(root, kvq::faiss_available());
    EXPECT_EQ(root.at("config").at("rows").num, 128);
    EXPECT_EQ(root.at("config").at("attention").at("tokens").num, 32);
    ASSERT_TRUE(root.has("attention"));
    EXPECT_EQ(root.at("attention").at("studies").arr.size(), 2u);

    if (!chart) GTEST_SKIP() << "gnuplot not installed: chart not checked";
    for (const std::string &path : {png, frontier}) {
        std::ifstream p(path, std::ios::binary);
        char sig[8] = {};
        ASSERT_TRUE(p.read(sig, 8)) << "no chart at " << path;
        EXPECT_EQ(std::string(sig, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        // Every point series is labelled with its formats' names.
        std::ifstream gp(path + ".gp");
        std::stringstream g;
        g << gp.rdbuf();
        const std::string t = g.str();
        const auto count = [&](const char *what) {
            size_t n = 0;
            for (size_t at = 0; (at = t.find(what, at)) != std::string::npos; ++at) n++;
            return n;
        };
        // One label series per panel (each point named, formats at one place together).
        EXPECT_EQ(count("with labels"), 2u) << path;
        if (path == frontier) {
            std::ifstream d(path + ".dat");
            std::stringstream dd;
            dd << d.rdbuf();
            const std::string data = dd.str(), kl = data.substr(data.find("# labels kl"));
            for (const char *c : {"f16", "turbo3_tcq", "polar_qjl", "qjl", "int4"})
                EXPECT_NE(kl.find(c), std::string::npos) << c;
        }
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(KvQualityProgram, RejectsBadOptionsWithAReason) {
    struct Case {
        const char *args, *message;
    };
    const Case cases[] = {
        {"--rows 0", "rows must be between"},
        {"--rows abc", "--rows needs a non-negative integer"},
        {"--rows -3", "--rows needs a non-negative integer"},
        {"--tokens", "--tokens needs a non-negative integer"},
        {"--heads 3 --kv-heads 2", "heads must be a multiple of kv heads"},
        {"--json", "--json needs a path"},
        {"--bogus", "unknown option: --bogus"},
        {"--lengths 4096,8", "lengths must be between 16 and 1048576"},
        {"--lengths 4096,", "--lengths needs a comma-separated list"},
        {"--head-samples 0", "head samples must be between 1 and 4096"},
        {"--layout diagonal", "--layout needs a layout"},
        {"--queries-layout sideways", "--queries-layout needs a layout"},
        {"--scale -1", "--scale needs a positive number"},
        {"--keys k.npy", "--keys and --values go together"},
    };
    for (const Case &c : cases) {
        const RunResult r = run_tool(c.args);
        EXPECT_EQ(r.status, 1) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    }
}

TEST(KvQualityProgram, UnwritableJsonPathFails) {
    // The directory does not exist, so opening the file fails whatever rights the user has. Charts
    // are off so that the JSON path is the only output that can go wrong.
    const RunResult r = run_tool("--rows 8 --queries 1 --heads 1 --kv-heads 1 --tokens 4 --no-chart --json "
                                 "/nonexistent_dir_kvq/r.json");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("cannot write /nonexistent_dir_kvq/r.json"), std::string::npos) << r.out;
}

// ---- a cache of the user's -------------------------------------------------------

using kvq_test::Bytes;

struct ApartRun {
    int status = -1;
    std::string out, err;
};

// Runs the program with stdout and stderr apart.
ApartRun run_apart(const std::string &dir, const std::string &args) {
    ApartRun r;
    const std::string o = dir + "/stdout.txt", e = dir + "/stderr.txt";
    // The shell sends each stream to its own file, which lets a test count the lines of stderr
    // alone. The files are complete once system returns, and each call overwrites those of the one
    // before.
    const int st = std::system(
        (std::string(ORVIK_TEST_EMULATOR "'") + KVQ_BINARY + "' " + args + " >'" + o + "' 2>'" + e + "'").c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream fo(o), fe(e);
    std::stringstream so, se;
    so << fo.rdbuf();
    se << fe.rdbuf();
    r.out = so.str();
    r.err = se.str();
    return r;
}

bool exists(const std::string &path) { return std::ifstream(path).good(); }

// The arguments with each "@" standing for the test's directory.
std::string in_dir(std::string s, const std::string &dir) {
    // The search resumes after the inserted text, so an "@" inside the directory name is not
    // replaced again. With "--keys @/k.npy" and a six-character directory, the match is at 7 and
    // the search goes on at 13.
    for (size_t p = 0; (p = s.find('@', p)) != std::string::npos; p += dir.size()) s.replace(p, 1, dir);
    return s;
}

// Gaussian rows as float16 .npy, shape given as text.
Bytes f16_npy(const std::string &shape, size_t n, uint64_t seed) {
    // The caller must keep n equal to the product of the shape, as nothing here compares them:
    // "(64, 2, 128)" goes with 16384 values, which are 32768 bytes of data.
    kvq::util::Rng rng(seed);
    std::vector<uint16_t> h(n);
    for (uint16_t &x : h) x = orvik_fp32_to_fp16(static_cast<float>(rng.normal()));
    return kvq_test::npy(kvq_test::dict("<f2", shape), kvq_test::u16_bytes(h));
}

TEST(KvQualityUserCache, ReadsDumpsAndReportsOnThem) {
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(kvq_test::write_bytes(dir + "/k.npy", f16_npy("(64, 2, 128)", 64 * 2 * 128, 1)));
    ASSERT_TRUE(kvq_test::write_bytes(dir + "/v.npy", f16_npy("(64, 2, 128)", 64 * 2 * 128, 2)));
    // Keys, values and queries in one .safetensors file, heads first.
    std::vector<float> all(2 * 32 * 128 * 2 + 4 * 3 * 128);
    kvq::util::Rng rng(3);
    for (float &x : all) x = static_cast<float>(rng.normal());
    const std::string kv = std::to_string(2 * 32 * 128 * 4), kv2 = std::to_string(2 * 2 * 32 * 128 * 4),
                      end = std::to_string(all.size() * 4);
    ASSERT_TRUE(kvq_test::write_bytes(
        dir + "/cache.safetensors",
        kvq_test::safetensors("{\"keys\": {\"dtype\": \"F32\", \"shape\": [2, 32, 128], \"data_offsets\": [0, " + kv +
                                  "]}, \"values\": {\"dtype\": \"F32\", \"shape\": [2, 32, 128], \"data_offsets\": [" +
                                  kv + ", " + kv2 +
                                  "]}, \"queries\": {\"dtype\": \"F32\", \"shape\": [4, 3, 128], "
                                  "\"data_offsets\": [" +
                                  kv2 + ", " + end + "]}}",
                              kvq_test::f32_bytes(all))));
    struct Case {
        const char *args;
        int query_heads, tokens;
        const char *family, *line;
    };
    const Case cases[] = {
        {"--keys @/k.npy --values @/v.npy", 0, 48, "later_keys", "the keys of the last 16 positions of each head"},
        {"--keys @/cache.safetensors --values @/cache.safetensors --queries @/cache.safetensors --layout heads-first",
         4, 32, "given", "@/cache.safetensors (heads-first), 4 heads of 3"},
    };
    for (const Case &c : cases) {
        const std::string args = in_dir(c.args, dir);
        const std::string json = dir + "/r.json";
        const ApartRun r = run_apart(dir, args + " --needle-trials 4 --json " + json +
                                              (have_gnuplot() ? " --frontier-png " + dir + "/f.png" : " --no-chart"));
        ASSERT_EQ(r.status, 0) << c.args << "\n" << r.out << r.err;
        const std::string line = in_dir(c.line, dir);
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        for (const char *t : {"==== user heads", "verdicts", "kernels against the reference"})
            EXPECT_NE(r.out.find(t), std::string::npos) << t << "\n" << r.out;
        std::ifstream f(json);
        std::stringstream ss;
        ss << f.rdbuf();
        Json root;
        ASSERT_TRUE(JsonReader(ss.str()).parse(&root)) << ss.str();
        EXPECT_EQ(root.at("mode").str, "user");
        EXPECT_EQ(root.at("inputs").at("kv_heads").num, 2);
        EXPECT_EQ(root.at("inputs").at("query_heads").num, c.query_heads);
        const Json &st = root.at("attention").at("studies").arr.at(0);
        EXPECT_EQ(st.at("geometry").str, "user");
        EXPECT_EQ(st.at("tokens").num, c.tokens);
        EXPECT_EQ(st.at("samples").num, 2);
        EXPECT_EQ(st.at("main_family").str, c.family);
        EXPECT_FALSE(root.at("attention").at("verdicts").arr.empty());
        if (have_gnuplot()) {
            EXPECT_TRUE(exists(dir + "/f.png"));
        }
        std::remove(json.c_str());
        std::remove((dir + "/f.png").c_str());
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(KvQualityUserCache, ReadsTheRunnersDumpDirectoryPerLayer) {
    // The decoder runner's --dump-kv folder: keys and values [tokens, kv_heads,
    // 128], queries [positions, heads, 128]. Queries of 4 positions of 4 heads
    // beside 2 key/value heads fit either layout; the folder says which.
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    for (const char *l : {"00", "03", "12"}) {
        const std::string p = dir + "/layer" + l;
        ASSERT_TRUE(kvq_test::write_bytes(p + ".keys.npy", f16_npy("(40, 2, 128)", 40 * 2 * 128, 20)));
        ASSERT_TRUE(kvq_test::write_bytes(p + ".values.npy", f16_npy("(40, 2, 128)", 40 * 2 * 128, 21)));
        ASSERT_TRUE(kvq_test::write_bytes(p + ".queries.npy", f16_npy("(4, 4, 128)", 4 * 4 * 128, 22)));
    }
    ASSERT_TRUE(kvq_test::write_bytes(dir + "/layer07.keys.npy", f16_npy("(40, 2, 128)", 40 * 2 * 128, 23)));
    struct Case {
        const char *args;
        int status;
        std::vector<std::string> layers;
        const char *message;
    };
    const Case cases[] = {
        {"--dump-dir @ --layers 3,12", 0, {"layer 3", "layer 12"}, "==== user heads, layer 12, 40 tokens"},
        {"--dump-dir @ --layers 0", 0, {"layer 0"}, "layer 0 (float16, tokens-first): 2 key/value heads of 40 tokens"},
        {"--dump-dir @", 1, {}, "layer07.values.npy: missing (layer 7 has keys)"},
        {"--dump-dir @ --layers 5", 1, {}, "--layers: no layer 5 in @ (it holds layers 0 to 12)"},
        {"--dump-dir @ --keys @/layer00.keys.npy", 1, {}, "exclude each other"},
        {"--dump-dir @/layer00.keys.npy", 1, {}, "not a directory"},
        {"--layers 1", 1, {}, "--layers applies to --dump-dir"},
    };
    for (const Case &c : cases) {
        const std::string json = dir + "/r.json";
        const ApartRun r = run_apart(dir, in_dir(c.args, dir) + " --needle-trials 2 --no-chart --json " + json);
        ASSERT_EQ(r.status, c.status) << c.args << "\n" << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(in_dir(c.message, dir)), std::string::npos) << c.args << "\n" << r.out << r.err;
        if (c.status != 0) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << "\n" << r.err;
            EXPECT_FALSE(exists(json)) << c.args;
            continue;
        }
        std::ifstream f(json);
        std::stringstream ss;
        ss << f.rdbuf();
        Json root;
        ASSERT_TRUE(JsonReader(ss.str()).parse(&root)) << ss.str();
        EXPECT_EQ(root.at("inputs").at("queries_layout").str, "tokens-first");
        EXPECT_EQ(root.at("inputs").at("query_heads").num, 4);
        const Json &st = root.at("attention").at("studies");
        ASSERT_EQ(st.arr.size(), c.layers.size());
        for (size_t i = 0; i < c.layers.size(); ++i) {
            EXPECT_EQ(st.arr[i].at("layer").str, c.layers[i]);
            EXPECT_EQ(st.arr[i].at("main_family").str, "given");
        }
        EXPECT_EQ(root.at("attention").at("recommendation").str.rfind("at about 4 bits: ", 0), 0u);
        std::remove(json.c_str());
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(KvQualityUserCache, MalformedInputGivesOneLineAndWritesNothing) {
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    Bytes nan = f16_npy("(64, 2, 128)", 64 * 2 * 128, 4);
    // Token 58 of head 1, value 7 ([tokens, heads, 128], float16 after the header).
    const size_t at = nan.size() - 2 * (64 * 2 * 128) + 2 * ((58 * 2 + 1) * 128 + 7);
    nan[at] = 0x00, nan[at + 1] = 0x7E;
    Bytes cut = f16_npy("(64, 2, 128)", 64 * 2 * 128, 5);
    cut.resize(cut.size() - 3);
    const struct {
        const char *name;
        Bytes bytes;
    } files[] = {
        {"good.npy", f16_npy("(64, 2, 128)", 64 * 2 * 128, 6)},
        {"nan.npy", nan},
        {"d64.npy", f16_npy("(64, 2, 64)", 64 * 2 * 64, 7)},
        {"short.npy", f16_npy("(63, 2, 128)", 63 * 2 * 128, 8)},
        {"cut.npy", cut},
        {"q3.npy", f16_npy("(1, 3, 128)", 3 * 128, 9)},
        {"q8.npy", f16_npy("(2, 4, 128)", 8 * 128, 10)},
        {"text.npy", Bytes{'k', 'e', 'y', 's'}},
    };
    for (const auto &f : files) ASSERT_TRUE(kvq_test::write_bytes(dir + "/" + f.name, f.bytes));
    struct Case {
        const char *args, *message;
    };
    const Case cases[] = {
        {"--keys @/nan.npy --values @/good.npy", "keys: NaN at row 58 of head 1, value 7"},
        {"--keys @/good.npy --values @/d64.npy", "values: head size 64"},
        {"--keys @/good.npy --values @/short.npy", "they must match"},
        {"--keys @/cut.npy --values @/good.npy", "cut.npy: the data do not match the header"},
        {"--keys @/good.npy --values @/good.npy --queries @/q3.npy", "neither is a multiple of the 2 key/value heads"},
        {"--keys @/good.npy --values @/good.npy --queries @/q8.npy", "pass --queries-layout tokens-first or heads-first"},
        {"--keys @/text.npy --values @/good.npy", "text.npy: neither a .npy nor a .safetensors file"},
        {"--keys @/none.npy --values @/good.npy", "none.npy: cannot open"},
        // A directory threw out of the stream (exit 134); /dev/zero was read until memory ran out.
        {"--keys @ --values @/good.npy", "not a regular file (a directory)"},
        {"--keys @/good.npy --values /dev/zero", "/dev/zero: not a regular file (a character device)"},
        {"--keys @/good.npy --values @/good.npy --keys-tensor k", "a tensor name applies to .safetensors files only"},
    };
    for (const Case &c : cases) {
        const std::string args = in_dir(c.args, dir);
        const std::string json = dir + "/r.json", png = dir + "/f.png";
        const ApartRun r = run_apart(dir, args + " --json " + json + " --frontier-png " + png);
        EXPECT_EQ(r.status, 1) << c.args << "\n" << r.out << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("[kv_quality] ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_FALSE(exists(json)) << c.args;
        EXPECT_FALSE(exists(png)) << c.args;
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
