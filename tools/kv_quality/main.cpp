// kv_quality: prints the compression-quality tables of every cache format,
// writes the JSON report and draws the charts. By default on seeded data (the
// row-level report and the attention study); with --keys and --values on a
// user's own cache dump.
#include "dump_reader.h"
#include "kv_quality.h"
#include "kvq_util.h"
#include "study.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void usage(std::FILE *f) {
    std::fprintf(f,
                 "usage: kv_quality [options]                      seeded data: row figures and the attention study\n"
                 "       kv_quality --keys K --values V [--queries Q] [options]   a cache of your own\n"
                 "seeded data:\n"
                 "  --rows N          rows per data set of the row figures (default 4096)\n"
                 "  --queries N       random queries scored against every row (default 64); a value that is\n"
                 "                    not a number is the path of a user's queries\n"
                 "  --tokens N        fused attention of the row report: tokens per key/value head (default 4096)\n"
                 "  --heads N         query heads (default 32)\n"
                 "  --kv-heads N      key/value heads (default 8)\n"
                 "  --lengths L,...   attention study: tokens per head (default 4096,32768)\n"
                 "  --head-samples N  attention study: key/value heads drawn per length and geometry (default 32)\n"
                 "  --no-study        the row figures only\n"
                 "a cache of your own (.npy float32/float16 or .safetensors F32/F16/BF16):\n"
                 "  --keys PATH       keys, [tokens, kv_heads, 128] or [kv_heads, tokens, 128] (or [1, ...])\n"
                 "  --values PATH     values of the same shape\n"
                 "  --queries PATH    queries [n, heads, 128] or [heads, n, 128], heads a multiple of kv_heads;\n"
                 "                    without them the keys of the last positions serve as queries\n"
                 "  --layout L        auto (the smaller of the first two sizes is the heads), tokens-first or\n"
                 "                    heads-first; queries are read in the keys' layout\n"
                 "  --keys-tensor NAME, --values-tensor NAME, --queries-tensor NAME\n"
                 "                    tensor of a .safetensors file holding several (default: keys/k, values/v,\n"
                 "                    queries/q)\n"
                 "  --scale S         softmax scale (default 1/sqrt(128))\n"
                 "both:\n"
                 "  --needle-trials N needle trials per key/value head (default 16)\n"
                 "  --op              compute every key:value pair the cache's attention takes through it\n"
                 "                    (orvik_kv_cache_attend; slower), not with the reference over the same\n"
                 "                    reconstructions; the kernel checks compare the two on one head either way\n"
                 "  --seed S          data seed (default 20261220)\n"
                 "  --json PATH       JSON report (default kv_quality.json)\n"
                 "  --png PATH        reconstruction chart, seeded data only (default kv_quality.png)\n"
                 "  --frontier-png PATH  frontier chart (default kv_frontier.png)\n"
                 "  --no-chart        draw no chart\n");
}

bool parse_u64(const char *s, unsigned long long *v) {
    if (!s || !*s || *s == '-' || *s == '+') return false;
    errno = 0;
    char *end = nullptr;
    *v = std::strtoull(s, &end, 10);
    return errno == 0 && end && *end == '\0';
}

bool parse_int(const char *s, int *v) {
    unsigned long long u = 0;
    if (!parse_u64(s, &u) || u > 0x7FFFFFFFULL) return false;
    *v = static_cast<int>(u);
    return true;
}

bool parse_lengths(const char *s, std::vector<int> *v) {
    if (!s || !*s) return false;
    v->clear();
    std::string t = s;
    size_t start = 0;
    for (;;) {
        const size_t comma = t.find(',', start);
        int n = 0;
        if (!parse_int(t.substr(start, comma - start).c_str(), &n)) return false;
        v->push_back(n);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

bool parse_scale(const char *s, double *v) {
    if (!s || !*s) return false;
    errno = 0;
    char *end = nullptr;
    *v = std::strtod(s, &end);
    return errno == 0 && end && *end == '\0' && std::isfinite(*v) && *v > 0;
}

bool write_file(const std::string &path, const std::string &text) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && written;
}

std::string study_options_problem(const kvq::StudyOptions &s) {
    for (int t : s.lengths)
        if (t < kvq::kMinUserTokens || t > (1 << 20)) return "lengths must be between 16 and 1048576";
    if (s.head_samples < 1 || s.head_samples > 4096) return "head samples must be between 1 and 4096";
    if (s.needle_trials > 4096) return "needle trials must not exceed 4096";
    return "";
}

}  // namespace

int main(int argc, char **argv) {
    kvq::Options opt;
    kvq::StudyOptions sopt;
    std::string json_path = "kv_quality.json", png_path = "kv_quality.png", frontier_path = "kv_frontier.png";
    std::string keys_path, values_path, queries_path, keys_tensor, values_tensor, queries_tensor;
    kvq::Layout layout = kvq::Layout::Auto;
    bool chart = true, study = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char *val = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        const char *need = "non-negative integer";
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--no-chart" || a == "--no-study") {
            (a == "--no-chart" ? chart : study) = false;
            continue;
        } else if (a == "--op" || a == "--no-op") {
            sopt.use_op = a == "--op";
            continue;
        } else if (a == "--rows") {
            ok = parse_int(val, &opt.rows);
        } else if (a == "--queries") {
            // A number is the row figures' query count, anything else the path of a user's queries.
            need = "number or a path";
            ok = val && *val;
            if (ok && !parse_int(val, &opt.queries)) queries_path = val;
        } else if (a == "--tokens") {
            ok = parse_int(val, &opt.tokens);
        } else if (a == "--heads") {
            ok = parse_int(val, &opt.heads);
        } else if (a == "--kv-heads") {
            ok = parse_int(val, &opt.kv_heads);
        } else if (a == "--head-samples") {
            ok = parse_int(val, &sopt.head_samples);
        } else if (a == "--needle-trials") {
            ok = parse_int(val, &sopt.needle_trials);
        } else if (a == "--lengths") {
            ok = parse_lengths(val, &sopt.lengths);
            need = "comma-separated list of token counts";
        } else if (a == "--seed") {
            unsigned long long s = 0;
            ok = parse_u64(val, &s);
            opt.seed = s;
        } else if (a == "--scale") {
            ok = parse_scale(val, &sopt.scale);
            need = "positive number";
        } else if (a == "--layout") {
            need = "layout: auto, tokens-first or heads-first";
            const std::string l = val ? val : "";
            ok = l == "auto" || l == "tokens-first" || l == "heads-first";
            layout = l == "tokens-first"  ? kvq::Layout::TokensFirst
                     : l == "heads-first" ? kvq::Layout::HeadsFirst
                                          : kvq::Layout::Auto;
        } else if (a == "--json" || a == "--png" || a == "--frontier-png" || a == "--keys" || a == "--values" ||
                   a == "--keys-tensor" || a == "--values-tensor" || a == "--queries-tensor") {
            need = a.find("tensor") != std::string::npos ? "name" : "path";
            ok = val && *val;
            if (ok) {
                std::string &dst = a == "--json"            ? json_path
                                   : a == "--png"           ? png_path
                                   : a == "--frontier-png"  ? frontier_path
                                   : a == "--keys"          ? keys_path
                                   : a == "--values"        ? values_path
                                   : a == "--keys-tensor"   ? keys_tensor
                                   : a == "--values-tensor" ? values_tensor
                                                            : queries_tensor;
                dst = val;
            }
        } else {
            std::fprintf(stderr, "[kv_quality] unknown option: %s\n", a.c_str());
            usage(stderr);
            return 1;
        }
        if (!ok) {
            std::fprintf(stderr, "[kv_quality] %s needs a %s\n", a.c_str(), need);
            return 1;
        }
        ++i;
    }
    sopt.seed = opt.seed;
    sopt.heads = opt.heads;
    sopt.kv_heads = opt.kv_heads;

    if (!keys_path.empty() || !values_path.empty() || !queries_path.empty()) {
        // A cache of the user's: everything is read and checked before anything is written.
        if (keys_path.empty() || values_path.empty()) {
            std::fprintf(stderr, "[kv_quality] --keys and --values go together (--queries is optional)\n");
            return 1;
        }
        const std::string bad = study_options_problem(sopt);
        if (!bad.empty() && bad.rfind("lengths", 0) != 0) {
            std::fprintf(stderr, "[kv_quality] %s\n", bad.c_str());
            return 1;
        }
        kvq::DumpArray k, v, q;
        std::string err;
        if (!kvq::read_dump_file(keys_path, keys_tensor, {"keys", "key", "k"}, &k, &err) ||
            !kvq::read_dump_file(values_path, values_tensor, {"values", "value", "v"}, &v, &err) ||
            (!queries_path.empty() &&
             !kvq::read_dump_file(queries_path, queries_tensor, {"queries", "query", "q"}, &q, &err))) {
            std::fprintf(stderr, "[kv_quality] %s\n", err.c_str());
            return 1;
        }
        kvq::UserCache cache;
        if (!kvq::make_user_cache(k, v, queries_path.empty() ? nullptr : &q, layout, &cache, &err)) {
            std::fprintf(stderr, "[kv_quality] %s\n", err.c_str());
            return 1;
        }
        // The arrays are in the cache now; their copies go.
        const std::string dtype = kvq::dump_type_name(k.type);
        k = v = q = kvq::DumpArray();
        std::string source = keys_path + " and " + values_path + " (" + dtype + ", " + kvq::layout_name(cache.layout) +
                             "): " + std::to_string(cache.kv_heads) + " key/value heads of " +
                             std::to_string(cache.tokens) + " tokens; queries: ";
        if (cache.query_heads > 0)
            source += queries_path + ", " + std::to_string(cache.query_heads) + " heads of " +
                      std::to_string(cache.queries_per_head);
        else
            source += "the keys of the last " + std::to_string(kvq::held_out_queries(cache.tokens)) +
                      " positions of each head (the cache is the positions before)";
        std::printf("[kv_quality] reading %s\n", source.c_str());
        std::fflush(stdout);
        std::FILE *f = std::fopen(json_path.c_str(), "wb");
        if (!f) {
            std::fprintf(stderr, "[kv_quality] cannot write %s: %s\n", json_path.c_str(), std::strerror(errno));
            return 1;
        }
        std::fclose(f);
        const kvq::StudyReport rep = kvq::run_user_study(cache, source, sopt);
        kvq::print_study(rep, stdout);
        std::fflush(stdout);
        const std::string json =
            "{\n  \"tool\": \"kv_quality\",\n  \"mode\": \"user\",\n  \"inputs\": {\"keys\": " +
            kvq::util::json_str(keys_path) + ", \"values\": " + kvq::util::json_str(values_path) +
            ", \"queries\": " + (queries_path.empty() ? "null" : kvq::util::json_str(queries_path)) +
            ", \"dtype\": " + kvq::util::json_str(dtype) +
            ", \"layout\": " + kvq::util::json_str(kvq::layout_name(cache.layout)) +
            ", \"kv_heads\": " + std::to_string(cache.kv_heads) + ", \"tokens\": " + std::to_string(cache.tokens) +
            ", \"query_heads\": " + std::to_string(cache.query_heads) +
            ", \"queries_per_head\": " + std::to_string(cache.queries_per_head) + "},\n" +
            "  \"attention\": " + kvq::study_json(rep, "  ") + "\n}\n";
        if (!write_file(json_path, json)) {
            std::fprintf(stderr, "[kv_quality] cannot write %s: %s\n", json_path.c_str(), std::strerror(errno));
            return 1;
        }
        std::printf("[kv_quality] wrote %s\n", json_path.c_str());
        if (chart) {
            const std::string e = kvq::draw_frontier(rep, frontier_path);
            if (!e.empty()) {
                std::fprintf(stderr, "[kv_quality] chart: %s\n", e.c_str());
                return 1;
            }
            std::printf("[kv_quality] wrote %s\n", frontier_path.c_str());
        }
        return 0;
    }

    std::string bad = kvq::validate(opt);
    if (bad.empty() && study) bad = study_options_problem(sopt);
    if (!bad.empty()) {
        std::fprintf(stderr, "[kv_quality] %s\n", bad.c_str());
        return 1;
    }

    // Opened before the run, so a bad path fails at once rather than after it.
    std::FILE *f = std::fopen(json_path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "[kv_quality] cannot write %s: %s\n", json_path.c_str(), std::strerror(errno));
        return 1;
    }
    std::fclose(f);
    const kvq::Report rep = kvq::run(opt);
    kvq::print_table(rep, stdout);
    std::fflush(stdout);
    kvq::StudyReport srep;
    if (study) {
        srep = kvq::run_study(sopt);
        kvq::print_study(srep, stdout);
        std::fflush(stdout);
    }
    const std::string json =
        kvq::to_json(rep, study ? ",\n  \"attention\": " + kvq::study_json(srep, "  ") : std::string());
    if (!write_file(json_path, json)) {
        std::fprintf(stderr, "[kv_quality] cannot write %s: %s\n", json_path.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("[kv_quality] wrote %s\n", json_path.c_str());
    if (chart) {
        std::string err = kvq::draw_chart(rep, png_path);
        if (!err.empty()) {
            std::fprintf(stderr, "[kv_quality] chart: %s\n", err.c_str());
            return 1;
        }
        std::printf("[kv_quality] wrote %s\n", png_path.c_str());
        if (study) {
            err = kvq::draw_frontier(srep, frontier_path);
            if (!err.empty()) {
                std::fprintf(stderr, "[kv_quality] chart: %s\n", err.c_str());
                return 1;
            }
            std::printf("[kv_quality] wrote %s\n", frontier_path.c_str());
        }
    }
    return 0;
}
