// Helpers shared by the parts of kv_quality.
#include "kvq_util.h"

#include "orvik_codec_internal.h"

#include <cstdio>
#include <cstring>
#include <fstream>

namespace kvq {
namespace util {

uint64_t mix_seed(uint64_t seed, uint64_t a, uint64_t b, uint64_t c) {
    // Three SplitMix64 steps over the words; distinct tuples give unrelated seeds.
    Rng r(seed ^ 0x6B76715F73656564ULL);
    uint64_t s = r.next() ^ a;
    s = Rng(s).next() ^ b;
    s = Rng(s).next() ^ c;
    return Rng(s).next();
}

void turbo_rotate(const float *x, float *y) {
    std::memcpy(y, x, sizeof(float) * D);
    orvik_turbo_rotate_forward(y);
}

void turbo_rotate_inverse(const float *x, float *y) {
    // The forward rotation is D2 (H / sqrt(128)) D1 with H symmetric, so its
    // inverse is D1 (H / sqrt(128)) D2; H is the codec's unnormalised transform.
    for (int i = 0; i < D; ++i) y[i] = x[i] * ORVIK_TURBO_WHT_SIGNS2[i];
    orvik_polar_hadamard_inplace(y);
    for (int i = 0; i < D; ++i) y[i] = y[i] * 0.088388346f * ORVIK_TURBO_WHT_SIGNS1[i];
}

void fork_hadamard(const float *x, float *y) {
    // Fork signs, butterflies h = 1..16, then x 1/sqrt(32), per 32-value
    // block: the Turbo4 quantiser's transform before coding.
    std::memcpy(y, x, sizeof(float) * D);
    for (int k = 0; k < 4; ++k) orvik_tbq_forward32(y + 32 * k);
}

unsigned worker_threads() {
    const unsigned hw = std::thread::hardware_concurrency();
    return std::max(1u, std::min(hw, 8u));
}

std::string fmt(double v, char conv, int prec) {
    if (!std::isfinite(v)) return "-";
    char b[64];
    switch (conv) {
    case 'e': std::snprintf(b, sizeof b, "%.*e", prec, v); break;
    case 'f': std::snprintf(b, sizeof b, "%.*f", prec, v); break;
    case '+': std::snprintf(b, sizeof b, "%+.*f", prec, v); break;
    default: std::snprintf(b, sizeof b, "%.*g", prec, v); break;
    }
    return b;
}

std::string json_str(const std::string &s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            o += buf;
        } else {
            o += c;
        }
    }
    return o + "\"";
}

std::string json_num(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

std::string shell_quote(const std::string &s) {
    std::string o = "'";
    for (char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return o + "'";
}

std::string gp_quote(const std::string &s) {
    std::string o = "'";
    for (char c : s) o += c == '\'' ? std::string("''") : std::string(1, c);
    return o + "'";
}

std::string run_gnuplot(const std::string &gp_path, const std::string &png_path) {
    const std::string cmd = "gnuplot " + shell_quote(gp_path) + " 2>&1";
    std::FILE *p = popen(cmd.c_str(), "r");
    if (!p) return "cannot start gnuplot";
    std::string msg;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) msg += buf;
    const int st = pclose(p);
    if (st != 0) return "gnuplot failed (status " + std::to_string(st) + ")" + (msg.empty() ? "" : ": " + msg);
    std::ifstream png(png_path, std::ios::binary);
    char sig[8] = {};
    if (!png.read(sig, 8) || std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8) != 0)
        return "gnuplot wrote no PNG to " + png_path;
    return "";
}

}  // namespace util
}  // namespace kvq
