/*
 * Run-time choice of the Turbo unit's SIMD path. Every path computes the same
 * bits as the portable one (vectorised only across independent elements, with
 * each element's operation order kept); the choice only changes speed.
 *
 * The level is detected once and cached. ORVIK_CODEC_SIMD=scalar|avx2|avx512
 * caps it (a level the processor lacks is never chosen); an empty value counts
 * as unset, and any other value is reported once on stderr and ignored.
 */
#include "turbo_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int simd_cached = -1; /* accessed atomically */

int turbo_simd_supported(int level) {
    if (level == TURBO_SIMD_SCALAR) return 1;
#if ORVIK_TURBO_X86
    __builtin_cpu_init();
    if (level == TURBO_SIMD_AVX2) {
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }
    if (level == TURBO_SIMD_AVX512) {
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
    }
#endif
    return 0;
}

static int best_supported(int cap) {
    for (int l = cap; l > TURBO_SIMD_SCALAR; --l) {
        if (turbo_simd_supported(l)) return l;
    }
    return TURBO_SIMD_SCALAR;
}

static int unknown_cap_reported; /* accessed atomically */

static int detect(void) {
    int cap = TURBO_SIMD_AVX512;
    int understood = 1;
    const char *env = getenv("ORVIK_CODEC_SIMD");
    if (env != NULL && env[0] != '\0') {
        if (strcmp(env, "scalar") == 0) cap = TURBO_SIMD_SCALAR;
        else if (strcmp(env, "avx2") == 0) cap = TURBO_SIMD_AVX2;
        else if (strcmp(env, "avx512") != 0) understood = 0;
    }
    const int level = best_supported(cap);
    /* Racing first calls may both get here; one of them speaks. */
    if (!understood && __atomic_exchange_n(&unknown_cap_reported, 1, __ATOMIC_RELAXED) == 0) {
        fprintf(stderr,
                "[orvik_codec] ORVIK_CODEC_SIMD='%s' is not understood (expected scalar, avx2 or avx512); "
                "using %s, the best level this processor runs\n",
                env, turbo_simd_name(level));
    }
    return level;
}

int turbo_simd_level(void) {
    int l = __atomic_load_n(&simd_cached, __ATOMIC_RELAXED);
    if (l < 0) {
        l = detect(); /* racing first calls compute the same value */
        __atomic_store_n(&simd_cached, l, __ATOMIC_RELAXED);
    }
    return l;
}

int turbo_simd_force(int level) {
    const int prev = turbo_simd_level();
    __atomic_store_n(&simd_cached, best_supported(level), __ATOMIC_RELAXED);
    return prev;
}

const char *turbo_simd_name(int level) {
    switch (level) {
    case TURBO_SIMD_AVX2: return "avx2";
    case TURBO_SIMD_AVX512: return "avx512";
    default: return "scalar";
    }
}
