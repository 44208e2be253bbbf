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
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace {

void usage(std::FILE *f) {
    std::fprintf(f,
                 "usage: kv_quality [options]                      seeded data: row figures and the attention study\n"
                 "       kv_quality --keys K --values V [--queries Q] [options]   a cache of your own\n"
                 "       kv_quality --dump-dir DIR [--layers 0,5,27] [options]  the decoder runner's --dump-kv\n"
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
                 "                    heads-first, of the keys and values\n"
                 "  --queries-layout L  auto (the layout whose heads are a multiple of the key/value heads;\n"
                 "                    refused when both are), tokens-first ([positions, heads, 128]) or heads-first\n"
                 "  --dump-dir DIR    a folder of layerNN.keys.npy, layerNN.values.npy and layerNN.queries.npy\n"
                 "                    (keys and values [tokens, kv_heads, 128], queries [positions, heads, 128],\n"
                 "                    as the decoder runner's --dump-kv writes them): one study per layer\n"
                 "  --layers L,...    the layers of --dump-dir to measure (default: every layer)\n"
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

// Accepts plain decimal digits up to 2^64-1. A null pointer, which main passes when an option is
// the last argument, and an empty string both fail. A leading sign is refused because strtoull
// would take "-1" and wrap it to 2^64-1. *v may already be overwritten when the result is false.
bool parse_u64(const char *s, unsigned long long *v) {
    if (!s || !*s || *s == '-' || *s == '+') return false;
    // strtoull reports overflow only through errno and never clears it, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    char *end = nullptr;
    *v = std::strtoull(s, &end, 10);
    // end must have reached the terminator, so "12x" fails although strtoull reads 12 from it.
    return errno == 0 && end && *end == '\0';
}

// Narrows parse_u64 to 0..2147483647, so 2147483648 fails instead of turning negative. *v is
// written only on success; --queries relies on that to keep its default count when the argument
// turns out to be a path.
bool parse_int(const char *s, int *v) {
    unsigned long long u = 0;
    if (!parse_u64(s, &u) || u > 0x7FFFFFFFULL) return false;
    *v = static_cast<int>(u);
    return true;
}

// Replaces the whole list, defaults included. For "4096,32768" the first comma is at 4, so 4096 is
// stored and start becomes 5; no further comma is found, so 32768 is the last item. On failure the
// list holds only the items read so far, which is harmless because main then exits.
bool parse_lengths(const char *s, std::vector<int> *v) {
    if (!s || !*s) return false;
    v->clear();
    std::string t = s;
    size_t start = 0;
    for (;;) {
        const size_t comma = t.find(',', start);
        int n = 0;
        // Without a further comma, comma - start is still a huge count, and substr cuts it at the
        // end of the string. A doubled or trailing comma gives an empty item, which parse_int
        // refuses.
        if (!parse_int(t.substr(start, comma - start).c_str(), &n)) return false;
        v->push_back(n);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// strtod also reads "inf" and "nan", so the finite test is needed besides the check for trailing
// text. Zero and negative scales fail too.
bool parse_scale(const char *s, double *v) {
    if (!s || !*s) return false;
    errno = 0;
    char *end = nullptr;
    *v = std::strtod(s, &end);
    return errno == 0 && end && *end == '\0' && std::isfinite(*v) && *v > 0;
}

// Truncates or creates the file. Buffered bytes may reach the disk only at fclose, so its result
// counts as much as that of fwrite; it stands first in the return expression so that the file is
// closed even after a short write.
bool write_file(const std::string &path, const std::string &text) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && written;
}

// Returns the first problem found, or an empty string. The length message must keep starting with
// "lengths", because main recognises it by that prefix when a user's cache is given. Zero needle
// trials pass, and parse_int has already ruled out negative counts.
std::string study_options_problem(const kvq::StudyOptions &s) {
    for (int t : s.lengths)
        if (t < kvq::kMinUserTokens || t > (1 << 20)) return "lengths must be between 16 and 1048576";
    if (s.head_samples < 1 || s.head_samples > 4096) return "head samples must be between 1 and 4096";
    if (s.needle_trials > 4096) return "needle trials must not exceed 4096";
    return "";
}

struct UserArgs {
    std::string keys, values, queries, keys_tensor, values_tensor, queries_tensor, dump_dir;
    std::vector<int> layers;
    kvq::Layout layout, queries_layout;
    bool layout_given, queries_layout_given;
};

// One layer's files (or the one cache given by --keys and --values).
struct LayerFiles {
    std::string layer;  // "layer 5", or "" for --keys/--values
    std::string keys, values, queries;
};

// The layers of a --dump-dir folder: layerNN.keys.npy with its values (and
// queries when there), by layer number.
bool dump_dir_layers(const std::string &dir, const std::vector<int> &want, std::vector<LayerFiles> *out,
                     std::string *err) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        *err = dir + ": not a directory";
        return false;
    }
    std::map<long, std::string> found;  // layer -> its file prefix
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        const std::string head = "layer", tail = ".keys.npy";
        if (n.size() <= head.size() + tail.size() || n.compare(0, head.size(), head) != 0 ||
            n.compare(n.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        const std::string digits = n.substr(head.size(), n.size() - head.size() - tail.size());
        if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        found[std::stol(digits)] = (std::filesystem::path(dir) / (head + digits)).string();
    }
    if (ec) {
        *err = dir + ": cannot list: " + ec.message();
        return false;
    }
    if (found.empty()) {
        *err = dir + ": no layerNN.keys.npy files (the decoder runner's --dump-kv output)";
        return false;
    }
    std::vector<long> pick;
    if (want.empty())
        for (const auto &f : found) pick.push_back(f.first);
    for (int l : want) {
        if (!found.count(l)) {
            *err = "--layers: no layer " + std::to_string(l) + " in " + dir + " (it holds layers " +
                   std::to_string(found.begin()->first) + " to " + std::to_string(found.rbegin()->first) + ")";
            return false;
        }
        pick.push_back(l);
    }
    for (long l : pick) {
        const std::string &p = found[l];
        LayerFiles f{"layer " + std::to_string(l), p + ".keys.npy", p + ".values.npy", p + ".queries.npy"};
        if (!std::filesystem::exists(f.values, ec)) {
            *err = f.values + ": missing (layer " + std::to_string(l) + " has keys)";
            return false;
        }
        if (!std::filesystem::exists(f.queries, ec)) f.queries.clear();
        out->push_back(f);
    }
    return true;
}

int run_user(const UserArgs &u, kvq::StudyOptions sopt, const std::string &json_path, const std::string &chart_path) {
    // A cache of the user's: every layer is read and checked before anything is written.
    const auto fail = [](const std::string &m) {
        std::fprintf(stderr, "[kv_quality] %s\n", m.c_str());
        return 1;
    };
    std::vector<LayerFiles> files;
    kvq::Layout layout = u.layout, queries_layout = u.queries_layout;
    if (!u.dump_dir.empty()) {
        if (!u.keys.empty() || !u.values.empty() || !u.queries.empty())
            return fail("--dump-dir and --keys, --values or --queries exclude each other");
        std::string err;
        if (!dump_dir_layers(u.dump_dir, u.layers, &files, &err)) return fail(err);
        // The runner's layout, unless told otherwise.
        if (!u.layout_given) layout = kvq::Layout::TokensFirst;
        if (!u.queries_layout_given) queries_layout = kvq::Layout::TokensFirst;
    } else {
        if (u.keys.empty() || u.values.empty())
            return fail("--keys and --values go together (--queries is optional)");
        if (!u.layers.empty()) return fail("--layers applies to --dump-dir");
        files.push_back({"", u.keys, u.values, u.queries});
    }
    const std::string bad = study_options_problem(sopt);
    if (!bad.empty() && bad.rfind("lengths", 0) != 0) return fail(bad);

    std::vector<kvq::StudyResult> studies;
    kvq::HeadSample check;
    kvq::UserCache first;  // the first layer's shape, for the report
    std::string dtype, layer_list;
    for (size_t li = 0; li < files.size(); ++li) {
        const LayerFiles &f = files[li];
        kvq::DumpArray k, v, q;
        std::string err;
        if (!kvq::read_dump_file(f.keys, u.keys_tensor, {"keys", "key", "k"}, &k, &err) ||
            !kvq::read_dump_file(f.values, u.values_tensor, {"values", "value", "v"}, &v, &err) ||
            (!f.queries.empty() &&
             !kvq::read_dump_file(f.queries, u.queries_tensor, {"queries", "query", "q"}, &q, &err)))
            return fail(err);
        kvq::UserCache cache;
        if (!kvq::make_user_cache(k, v, f.queries.empty() ? nullptr : &q, layout, &cache, &err, queries_layout))
            return fail((f.layer.empty() ? "" : f.layer + ": ") + err);
        // The arrays are in the cache now; their copies go.
        if (li == 0) dtype = kvq::dump_type_name(k.type);
        k = v = q = kvq::DumpArray();
        std::string source = (f.layer.empty() ? f.keys + " and " + f.values : f.layer) + " (" + dtype + ", " +
                             kvq::layout_name(cache.layout) + "): " + std::to_string(cache.kv_heads) +
                             " key/value heads of " + std::to_string(cache.tokens) + " tokens; queries: ";
        if (cache.query_heads > 0)
            source += f.queries + " (" + kvq::layout_name(cache.queries_layout) + "), " +
                      std::to_string(cache.query_heads) + " heads of " + std::to_string(cache.queries_per_head);
        else
            source += "the keys of the last " + std::to_string(kvq::held_out_queries(cache.tokens)) +
                      " positions of each head (the cache is the positions before)";
        std::printf("[kv_quality] reading %s\n", source.c_str());
        std::fflush(stdout);
        if (li == 0) {
            check = kvq::user_check_sample(cache, sopt);
            first.kv_heads = cache.kv_heads;
            first.tokens = cache.tokens;
            first.query_heads = cache.query_heads;
            first.queries_per_head = cache.queries_per_head;
            first.layout = cache.layout;
            first.queries_layout = cache.queries_layout;
        }
        studies.push_back(kvq::measure_user_cache(cache, source, f.layer, sopt));
        if (!f.layer.empty()) layer_list += (layer_list.empty() ? "" : ", ") + f.layer.substr(6);
    }
    std::FILE *jf = std::fopen(json_path.c_str(), "wb");
    if (!jf) return fail("cannot write " + json_path + ": " + std::strerror(errno));
    std::fclose(jf);
    const kvq::StudyReport rep =
        kvq::user_report(std::move(studies), check, first.query_heads, first.kv_heads, sopt);
    kvq::print_study(rep, stdout);
    std::fflush(stdout);
    using kvq::util::json_str;
    std::string inputs;
    if (u.dump_dir.empty())
        inputs = "\"keys\": " + json_str(u.keys) + ", \"values\": " + json_str(u.values) +
                 ", \"queries\": " + (u.queries.empty() ? "null" : json_str(u.queries));
    else
        inputs = "\"dump_dir\": " + json_str(u.dump_dir) + ", \"layers\": [" + layer_list + "]";
    const std::string json =
        "{\n  \"tool\": \"kv_quality\",\n  \"mode\": \"user\",\n  \"inputs\": {" + inputs +
        ", \"dtype\": " + json_str(dtype) + ", \"layout\": " + json_str(kvq::layout_name(first.layout)) +
        ", \"queries_layout\": " +
        (first.query_heads > 0 ? json_str(kvq::layout_name(first.queries_layout)) : std::string("null")) +
        ", \"kv_heads\": " + std::to_string(first.kv_heads) + ", \"tokens\": " + std::to_string(first.tokens) +
        ", \"query_heads\": " + std::to_string(first.query_heads) +
        ", \"queries_per_head\": " + std::to_string(first.queries_per_head) + "},\n" +
        "  \"attention\": " + kvq::study_json(rep, "  ") + "\n}\n";
    if (!write_file(json_path, json)) return fail("cannot write " + json_path + ": " + std::strerror(errno));
    std::printf("[kv_quality] wrote %s\n", json_path.c_str());
    if (!chart_path.empty()) {
        const std::string e = kvq::draw_frontier(rep, chart_path);
        if (!e.empty()) return fail("chart: " + e);
        std::printf("[kv_quality] wrote %s\n", chart_path.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    kvq::Options opt;
    kvq::StudyOptions sopt;
    std::string json_path = "kv_quality.json", png_path = "kv_quality.png", frontier_path = "kv_frontier.png";
    std::string keys_path, values_path, queries_path, keys_tensor, values_tensor, queries_tensor;
    std::string dump_dir;
    std::vector<int> layers;
    kvq::Layout layout = kvq::Layout::Auto, queries_layout = kvq::Layout::Auto;
    bool layout_given = false, queries_layout_given = false;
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
        } else if (a == "--layout" || a == "--queries-layout") {
            need = "layout: auto, tokens-first or heads-first";
            const std::string l = val ? val : "";
            ok = l == "auto" || l == "tokens-first" || l == "heads-first";
            (a == "--layout" ? layout : queries_layout) = l == "tokens-first"  ? kvq::Layout::TokensFirst
                                                          : l == "heads-first" ? kvq::Layout::HeadsFirst
                                                                               : kvq::Layout::Auto;
            (a == "--layout" ? layout_given : queries_layout_given) = l != "auto";
        } else if (a == "--layers") {
            ok = parse_lengths(val, &layers);
            need = "comma-separated list of layer numbers";
        } else if (a == "--json" || a == "--png" || a == "--frontier-png" || a == "--keys" || a == "--values" ||
                   a == "--keys-tensor" || a == "--values-tensor" || a == "--queries-tensor" || a == "--dump-dir") {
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
                                   : a == "--dump-dir"      ? dump_dir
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

    if (!keys_path.empty() || !values_path.empty() || !queries_path.empty() || !dump_dir.empty()) {
        return run_user(UserArgs{keys_path, values_path, queries_path, keys_tensor, values_tensor, queries_tensor,
                                 dump_dir, layers, layout, queries_layout, layout_given, queries_layout_given},
                        sopt, json_path, chart ? frontier_path : std::string());
    }
    if (!layers.empty()) {
        std::fprintf(stderr, "[kv_quality] --layers applies to --dump-dir\n");
        return 1;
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
