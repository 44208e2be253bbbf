// Helpers shared by the parts of kv_quality: the seeded generator, the
// transforms the formats code in, a deterministic parallel loop, and the text
// output (JSON and gnuplot quoting, running gnuplot).
#ifndef ORVIK_KVQ_UTIL_H
#define ORVIK_KVQ_UTIL_H

#include "orvik_codec.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kvq {
namespace util {

constexpr int D = ORVIK_HEAD_DIM;

// SplitMix64 with Box-Muller normals: the same numbers on every platform
// (std::normal_distribution is not specified bit for bit).
class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    double normal() {
        if (has_spare_) {
            has_spare_ = false;
            return spare_;
        }
        // u1 in (0, 1] keeps the logarithm finite.
        const double u1 = (static_cast<double>(next() >> 11) + 1.0) * 0x1p-53;
        const double u2 = static_cast<double>(next() >> 11) * 0x1p-53;
        const double r = std::sqrt(-2.0 * std::log(u1));
        const double a = 6.283185307179586 * u2;
        spare_ = r * std::sin(a);
        has_spare_ = true;
        return r * std::cos(a);
    }
    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1p-53; }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // Uniform integer in [0, n), n >= 1 (the small modulo bias is irrelevant here).
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }

  private:
    uint64_t state_;
    double spare_ = 0;
    bool has_spare_ = false;
};

// A seed for one named stream of a run, so that the streams do not depend on
// each other (adding a scenario does not change the data of another).
uint64_t mix_seed(uint64_t seed, uint64_t a, uint64_t b = 0, uint64_t c = 0);

inline double dot_d(const float *a, const float *b) {
    double s = 0;
    for (int i = 0; i < D; ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    return s;
}

// The Turbo rotation of a copy of one row (the domain of Turbo3 and Turbo3-TCQ).
void turbo_rotate(const float *x, float *y);
// Its inverse: SIGNS2, the same Walsh-Hadamard butterflies, x 1/sqrt(128),
// SIGNS1. Takes a rotated-domain row back to the input domain.
void turbo_rotate_inverse(const float *x, float *y);
// The domain of Turbo4: each 32-value chunk multiplied by the fork signs and
// put through the orthonormal 32-point Hadamard transform.
void fork_hadamard(const float *x, float *y);

// Threads for the tool's parallel loops: the machine's, at most 8.
unsigned worker_threads();

// Runs f(i) for i in [0, n) on a few threads, each index on one thread. Only
// for work that writes disjoint outputs, so results do not depend on it.
template <class F>
void parallel_for(size_t n, F f) {
    const size_t nt = std::min<size_t>(n, worker_threads());
    if (nt <= 1) {
        for (size_t i = 0; i < n; ++i) f(i);
        return;
    }
    std::vector<std::thread> pool;
    for (size_t t = 0; t < nt; ++t)
        pool.emplace_back([&, t] {
            for (size_t i = t * n / nt; i < (t + 1) * n / nt; ++i) f(i);
        });
    for (std::thread &th : pool) th.join();
}

// As parallel_for, but indices are handed out one at a time, for items of
// uneven cost. Still one index per call of f, so results do not depend on it.
template <class F>
void parallel_items(size_t n, unsigned max_threads, F f) {
    const size_t nt = std::min<size_t>(n, std::min(max_threads, worker_threads()));
    if (nt <= 1) {
        for (size_t i = 0; i < n; ++i) f(i);
        return;
    }
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < nt; ++t)
        pool.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < n;) f(i);
        });
    for (std::thread &th : pool) th.join();
}

// printf-style number: conv 'e', 'f' or 'g' with prec digits, '+' for a signed
// 'f'; "-" for NaN and infinities.
std::string fmt(double v, char conv, int prec);

std::string json_str(const std::string &s);
std::string json_num(double v);  // "%.9g", null for NaN and infinities
std::string shell_quote(const std::string &s);
std::string gp_quote(const std::string &s);  // gnuplot single-quoted string

// Runs gnuplot on the script and checks that png_path holds a PNG afterwards.
// Returns an empty string on success, else what went wrong.
std::string run_gnuplot(const std::string &gp_path, const std::string &png_path);

}  // namespace util
}  // namespace kvq

#endif
