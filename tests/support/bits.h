// Float bit patterns for tests that compare results bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace orvik_test {

inline uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

inline float from_bits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// Equal bit patterns, or both NaN: which NaN payload comes out where two NaNs
// meet in one operation depends on the operand order the compiler picked.
inline bool same(float a, float b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

// The first index where two float arrays are not `same`, or -1.
inline long first_diff(const float *a, const float *b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!same(a[i], b[i])) return static_cast<long>(i);
    return -1;
}

}  // namespace orvik_test
