// SIMD levels for tests and fuzz targets (orvik_simd.h): the levels of this
// build's architecture, and why one cannot run here (the machine lacks it,
// the environment caps it, or the codec has no kernels of its own for it).
// simd_level_test.h runs GoogleTest cases once per level.
#pragma once

#include <string>
#include <vector>

#include "orvik_simd.h"
#include "qjl_internal.h"
#include "turbo_internal.h"

namespace orvik_test {

// Every level of this build's architecture, portable first.
inline std::vector<int> arch_levels() {
    int l[ORVIK_SIMD_LEVELS];
    const int n = orvik_simd_arch_levels(l);
    return std::vector<int>(l, l + n);
}

// Why `level` cannot run, given the level forcing it gave (`got`); "" when it can.
inline std::string level_missing(int level, int got) {
    const std::string name = orvik_simd_name(level);
    if (!orvik_simd_runs(level)) return name + ": this processor does not run it";
    if (got != level) return name + ": the environment caps the level at " + orvik_simd_name(got);
    return "";
}

// Why this program's codec cannot run `level`'s kernels; "" when it can.
inline std::string codec_level_missing(int level) {
    const int got = orvik_simd_force(level);
    orvik_simd_force(-1);
    const std::string why = level_missing(level, got);
    if (!why.empty()) return why;
    const std::string name = orvik_simd_name(level);
    if (name != turbo_kernels_at(level)->name || name != qjl_kernels_at(level)->name)
        return name + ": the codec has no kernels of this level (the level below serves it)";
    return "";
}

}  // namespace orvik_test
