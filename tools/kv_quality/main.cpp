// kv_quality: prints the compression-quality table of every cache format,
// writes the JSON report and draws the error-against-bits chart.
#include "kv_quality.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void usage(std::FILE *f) {
    std::fprintf(f,
                 "usage: kv_quality [--rows N] [--queries N] [--tokens N] [--heads N] [--kv-heads N] [--seed S]\n"
                 "                  [--json PATH] [--png PATH] [--no-chart]\n"
                 "  --rows N      rows per data set (default 4096)\n"
                 "  --queries N   random queries scored against every row (default 64)\n"
                 "  --tokens N    fused attention: tokens per key/value head (default 4096)\n"
                 "  --heads N     fused attention: query heads (default 32)\n"
                 "  --kv-heads N  fused attention: key/value heads (default 8)\n"
                 "  --seed S      data seed (default 20261220)\n"
                 "  --json PATH   JSON report (default kv_quality.json)\n"
                 "  --png PATH    chart drawn with gnuplot (default kv_quality.png)\n"
                 "  --no-chart    skip the chart\n");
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

}  // namespace

int main(int argc, char **argv) {
    kvq::Options opt;
    std::string json_path = "kv_quality.json", png_path = "kv_quality.png";
    bool chart = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char *val = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--no-chart") {
            chart = false;
            continue;
        } else if (a == "--rows") {
            ok = parse_int(val, &opt.rows);
        } else if (a == "--queries") {
            ok = parse_int(val, &opt.queries);
        } else if (a == "--tokens") {
            ok = parse_int(val, &opt.tokens);
        } else if (a == "--heads") {
            ok = parse_int(val, &opt.heads);
        } else if (a == "--kv-heads") {
            ok = parse_int(val, &opt.kv_heads);
        } else if (a == "--seed") {
            unsigned long long s = 0;
            ok = parse_u64(val, &s);
            opt.seed = s;
        } else if (a == "--json" || a == "--png") {
            ok = val && *val;
            if (ok) (a == "--json" ? json_path : png_path) = val;
        } else {
            std::fprintf(stderr, "[kv_quality] unknown option: %s\n", a.c_str());
            usage(stderr);
            return 1;
        }
        if (!ok) {
            std::fprintf(stderr, "[kv_quality] %s needs a %s\n", a.c_str(),
                         (a == "--json" || a == "--png") ? "path" : "non-negative integer");
            return 1;
        }
        ++i;
    }
    const std::string bad = kvq::validate(opt);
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
    const kvq::Report rep = kvq::run(opt);
    kvq::print_table(rep, stdout);
    std::fflush(stdout);

    const std::string json = kvq::to_json(rep);
    const bool written = std::fwrite(json.data(), 1, json.size(), f) == json.size();
    if (std::fclose(f) != 0 || !written) {
        std::fprintf(stderr, "[kv_quality] cannot write %s: %s\n", json_path.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("[kv_quality] wrote %s\n", json_path.c_str());
    if (chart) {
        const std::string err = kvq::draw_chart(rep, png_path);
        if (!err.empty()) {
            std::fprintf(stderr, "[kv_quality] chart: %s\n", err.c_str());
            return 1;
        }
        std::printf("[kv_quality] wrote %s\n", png_path.c_str());
    }
    return 0;
}
