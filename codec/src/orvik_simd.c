/*
 * The SIMD level shared by the codec, the CPU backend and the cache's CRC32C:
 * detection, the environment's caps and the forcing for tests (orvik_simd.h).
 *
 * The state is a few integers read with relaxed atomics: racing first calls
 * compute the same values, and only one of them reports a value it does not
 * understand.
 */
#include "orvik_simd.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if ORVIK_SIMD_X86
#  include <cpuid.h>
#endif

static const char *const level_names[ORVIK_SIMD_LEVELS] = {"portable", "avx2", "avx512", "neon"};

/* The level each one stands on. */
static const int level_below[ORVIK_SIMD_LEVELS] = {-1, ORVIK_SIMD_PORTABLE, ORVIK_SIMD_AVX2, ORVIK_SIMD_PORTABLE};

const char *orvik_simd_name(int level) {
    return level >= 0 && level < ORVIK_SIMD_LEVELS ? level_names[level] : "unknown";
}

int orvik_simd_parse(const char *name) {
    if (strcmp(name, "scalar") == 0) return ORVIK_SIMD_PORTABLE;
    for (int l = 0; l < ORVIK_SIMD_LEVELS; ++l) {
        if (strcmp(name, level_names[l]) == 0) return l;
    }
    return -1;
}

int orvik_simd_below(int level) { return level >= 0 && level < ORVIK_SIMD_LEVELS ? level_below[level] : -1; }

int orvik_simd_arch_levels(int *out) {
    int n = 0;
    out[n++] = ORVIK_SIMD_PORTABLE;
#if defined(__x86_64__) || defined(_M_X64)
    out[n++] = ORVIK_SIMD_AVX2;
    out[n++] = ORVIK_SIMD_AVX512;
#elif defined(__aarch64__)
    out[n++] = ORVIK_SIMD_NEON;
#endif
    return n;
}

/* ---------------------------------------------------------------- detection */

/* Beside the level bits of the machine's mask: the CRC32C instruction. */
#define HAS_CRC32C (1 << 8)

#if ORVIK_SIMD_X86
/* The register state the operating system saves (XCR0), or 0 without XSAVE. */
static unsigned long long os_xsave_mask(unsigned ecx1) {
    if (!(ecx1 & (1u << 27))) return 0; /* OSXSAVE */
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (unsigned long long)hi << 32 | lo;
}

/* Bit l set when the processor (and the operating system) run level l;
 * HAS_CRC32C when it has SSE4.2's crc32. */
static int detect_x86(void) {
    int mask = 1 << ORVIK_SIMD_PORTABLE;
    unsigned a, b, c1, d;
    if (!__get_cpuid(1, &a, &b, &c1, &d)) return mask;
    if ((c1 >> 20) & 1) mask |= HAS_CRC32C;
    const unsigned long long xcr0 = os_xsave_mask(c1);
    const int fma = (c1 >> 12) & 1, f16c = (c1 >> 29) & 1, avx = (c1 >> 28) & 1;
    unsigned b7 = 0, c7 = 0, d7 = 0, a7 = 0;
    if (__get_cpuid_max(0, NULL) >= 7) __cpuid_count(7, 0, a7, b7, c7, d7);
    const int avx2 = (b7 >> 5) & 1;
    const int ymm_state = (xcr0 & 0x6) == 0x6;
    if (!(avx && avx2 && fma && f16c && ymm_state)) return mask;
    mask |= 1 << ORVIK_SIMD_AVX2;
    const int f = (b7 >> 16) & 1, dq = (b7 >> 17) & 1, bw = (b7 >> 30) & 1, vl = (b7 >> 31) & 1;
    const int zmm_state = (xcr0 & 0xE6) == 0xE6;
    if (f && dq && bw && vl && zmm_state) mask |= 1 << ORVIK_SIMD_AVX512;
    return mask;
}
#endif

static int g_runs = -1; /* bit l: the machine runs level l; HAS_CRC32C */

static int machine_mask(void) {
    int m = __atomic_load_n(&g_runs, __ATOMIC_RELAXED);
    if (m < 0) {
#if ORVIK_SIMD_X86
        m = detect_x86();
#elif defined(__aarch64__)
        /* Advanced SIMD is part of every arm64 processor. */
        m = 1 << ORVIK_SIMD_PORTABLE | 1 << ORVIK_SIMD_NEON;
#else
        m = 1 << ORVIK_SIMD_PORTABLE;
#endif
        __atomic_store_n(&g_runs, m, __ATOMIC_RELAXED);
    }
    return m;
}

int orvik_simd_runs(int level) { return level >= 0 && level < ORVIK_SIMD_LEVELS && (machine_mask() >> level & 1); }

int orvik_simd_crc32c(void) {
    return (machine_mask() & HAS_CRC32C) != 0 && orvik_simd_level() != ORVIK_SIMD_PORTABLE;
}

/* `level`, or the first level below it that this machine runs. */
static int runnable(int level) {
    while (!orvik_simd_runs(level)) level = level_below[level];
    return level;
}

/* Steps down to portable. */
static int rank(int level) {
    int r = 0;
    while (level_below[level] >= 0) level = level_below[level], ++r;
    return r;
}

/* The lower of two levels this machine runs (both on its architecture). */
static int lower(int a, int b) { return rank(a) <= rank(b) ? a : b; }

static int best_level(void) {
    int levels[ORVIK_SIMD_LEVELS];
    int n = orvik_simd_arch_levels(levels);
    while (!orvik_simd_runs(levels[n - 1])) --n;
    return levels[n - 1];
}

/* ---------------------------------------------------------------- caps */

static const char *const cap_vars[] = {"ORVIK_SIMD", "ORVIK_CODEC_SIMD", "ORVIK_CPU_SIMD"};
#define N_CAP_VARS ((int)(sizeof cap_vars / sizeof cap_vars[0]))

static int g_reported; /* accessed atomically */

static int env_level_compute(void) {
    int level = best_level();
    const char *bad[N_CAP_VARS];
    int n_bad = 0;
    for (int i = 0; i < N_CAP_VARS; ++i) {
        const char *v = getenv(cap_vars[i]);
        if (v == NULL || v[0] == '\0') continue;
        const int want = orvik_simd_parse(v);
        if (want < 0) {
            bad[n_bad++] = cap_vars[i];
            continue;
        }
        level = lower(level, runnable(want));
    }
    if (n_bad > 0 && __atomic_exchange_n(&g_reported, 1, __ATOMIC_RELAXED) == 0) {
        for (int i = 0; i < n_bad; ++i) {
            fprintf(stderr, "[orvik] %s='%s' is not understood (expected portable, avx2, avx512 or neon); using %s\n",
                    bad[i], getenv(bad[i]), level_names[level]);
        }
    }
    return level;
}

static int g_env = -1;    /* the best level within the environment's caps */
static int g_forced = -1; /* orvik_simd_force */
static int g_level = -1;  /* in use */

static int env_level(void) {
    int l = __atomic_load_n(&g_env, __ATOMIC_RELAXED);
    if (l < 0) {
        l = env_level_compute();
        __atomic_store_n(&g_env, l, __ATOMIC_RELAXED);
    }
    return l;
}

static int settle(void) {
    const int forced = __atomic_load_n(&g_forced, __ATOMIC_RELAXED);
    int l = env_level();
    if (forced >= 0) l = lower(l, runnable(forced));
    __atomic_store_n(&g_level, l, __ATOMIC_RELAXED);
    return l;
}

int orvik_simd_level(void) {
    const int l = __atomic_load_n(&g_level, __ATOMIC_RELAXED);
    return l >= 0 ? l : settle();
}

int orvik_simd_force(int level) {
    __atomic_store_n(&g_forced, level >= 0 && level < ORVIK_SIMD_LEVELS ? level : -1, __ATOMIC_RELAXED);
    return settle();
}
