/* SIMD level detection and the kernel table it selects. */
#include "cpu_simd.h"

#include "cpu_kernels.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(__x86_64__) || defined(_M_X64)
#  define CPU_X86 1
#  include <cpuid.h>
#else
#  define CPU_X86 0
#endif
#if defined(__aarch64__)
#  define CPU_ARM64 1
#else
#  define CPU_ARM64 0
#endif

static int g_detected = CPU_SIMD_PORTABLE; /* what the machine runs, capped by the environment */
static atomic_int g_cap = -1;               /* ggml_cpu_orvik_limit_simd                        */
static pthread_once_t g_once = PTHREAD_ONCE_INIT;

#if CPU_X86
/* The register state the operating system saves (XCR0), or 0 without XSAVE. */
static unsigned long long os_xsave_mask(unsigned ecx1) {
    if (!(ecx1 & (1u << 27))) return 0; /* OSXSAVE */
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (unsigned long long)hi << 32 | lo;
}

static int detect_x86(void) {
    unsigned a, b, c1, d;
    if (!__get_cpuid(1, &a, &b, &c1, &d)) return CPU_SIMD_PORTABLE;
    const unsigned long long xcr0 = os_xsave_mask(c1);
    const int fma = (c1 >> 12) & 1, f16c = (c1 >> 29) & 1, avx = (c1 >> 28) & 1;
    unsigned b7 = 0, c7 = 0, d7 = 0, a7 = 0;
    if (__get_cpuid_max(0, NULL) >= 7) __cpuid_count(7, 0, a7, b7, c7, d7);
    const int avx2 = (b7 >> 5) & 1;
    const int ymm_state = (xcr0 & 0x6) == 0x6;
    if (!(avx && avx2 && fma && f16c && ymm_state)) return CPU_SIMD_PORTABLE;
    const int f = (b7 >> 16) & 1, dq = (b7 >> 17) & 1, bw = (b7 >> 30) & 1, vl = (b7 >> 31) & 1;
    const int zmm_state = (xcr0 & 0xE6) == 0xE6;
    return f && dq && bw && vl && zmm_state ? CPU_SIMD_AVX512 : CPU_SIMD_AVX2;
}
#endif

static void detect(void) {
    int lvl = CPU_SIMD_PORTABLE;
#if CPU_X86
    lvl = detect_x86();
#elif CPU_ARM64
    lvl = CPU_SIMD_NEON;
#endif
    const char * env = getenv("ORVIK_CPU_SIMD");
    if (env && *env) {
        int want = -1;
        if (strcmp(env, "portable") == 0 || strcmp(env, "scalar") == 0) want = CPU_SIMD_PORTABLE;
#if CPU_X86
        else if (strcmp(env, "avx2") == 0) want = CPU_SIMD_AVX2;
        else if (strcmp(env, "avx512") == 0) want = CPU_SIMD_AVX512;
        const char * known = "portable, avx2 or avx512";
#elif CPU_ARM64
        else if (strcmp(env, "neon") == 0) want = CPU_SIMD_NEON;
        const char * known = "portable or neon";
#else
        const char * known = "portable";
#endif
        if (want < 0)
            fprintf(stderr, "[ggml] ORVIK_CPU_SIMD=%s is not understood (%s); using %s\n", env, known,
                    cpu_simd_name(lvl));
        else if (want < lvl)
            lvl = want;
    }
    g_detected = lvl;
}

int cpu_simd_level(void) {
    pthread_once(&g_once, detect);
    const int cap = atomic_load_explicit(&g_cap, memory_order_relaxed);
    return cap >= 0 ? cap : g_detected;
}

int ggml_cpu_orvik_limit_simd(int level) {
    pthread_once(&g_once, detect);
    const int eff = level < 0 ? -1 : (level < g_detected ? level : g_detected);
    atomic_store(&g_cap, eff);
    return eff < 0 ? g_detected : eff;
}

const char * cpu_simd_name(int level) {
    if (level == CPU_SIMD_PORTABLE) return "portable";
#if CPU_ARM64
    return "neon";
#else
    return level == CPU_SIMD_AVX512 ? "avx512" : "avx2";
#endif
}

const struct cpu_kernels * cpu_kernels(void) {
#if CPU_ARM64
    if (cpu_simd_level() == CPU_SIMD_NEON) return &cpu_kernels_neon;
#endif
#if CPU_X86
    switch (cpu_simd_level()) {
        case CPU_SIMD_AVX512: return &cpu_kernels_avx512;
        case CPU_SIMD_AVX2: return &cpu_kernels_avx2;
        default: break;
    }
#endif
    return &cpu_kernels_portable;
}
