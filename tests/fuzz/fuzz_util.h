// fuzz_util.h - what the fuzz targets share: a check that stays on in every
// build, bit comparisons that let two NaNs match, and reading floats and
// counts out of the fuzzer's bytes.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bits.h"
#include "orvik_codec.h"

// Aborts with the condition and a note when it does not hold; libFuzzer then
// saves the input. Independent of NDEBUG.
#define FUZZ_CHECK(cond, ...)                                                                                          \
  do {                                                                                                                 \
    if (!(cond)) {                                                                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond);                                    \
      std::fprintf(stderr, __VA_ARGS__);                                                                               \
      std::fputc('\n', stderr);                                                                                        \
      std::abort();                                                                                                    \
    }                                                                                                                  \
  } while (0)

namespace fuzz {

using orvik_test::bits;
using orvik_test::same;

inline bool same(const float *a, const float *b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!same(a[i], b[i])) return false;
    return true;
}

// n floats from the bytes at p (size bytes, shorter input padded with zeros).
inline std::vector<float> floats(const uint8_t *p, size_t size, size_t n) {
    std::vector<float> v(n, 0.0f);
    if (n > 0 && size > 0) std::memcpy(v.data(), p, size < 4 * n ? size : 4 * n);
    return v;
}

// `size` bytes starting at p, repeated as needed to fill n bytes (zeros when
// there are none): every block the target needs exists, whatever the input.
inline std::vector<uint8_t> cycled(const uint8_t *p, size_t size, size_t n) {
    std::vector<uint8_t> v(n, 0);
    if (size > 0)
        for (size_t i = 0; i < n; ++i) v[i] = p[i % size];
    return v;
}

// The QJL projection of `Seed` (32768 floats), made once per process.
template <uint64_t Seed>
const float *qjl_projection() {
    static const std::vector<float> p = [] {
        std::vector<float> v(ORVIK_QJL_PROJECTION_FLOATS);
        orvik_qjl_make_projection(v.data(), Seed);
        return v;
    }();
    return p.data();
}

}  // namespace fuzz
