/* The kernel table of the SIMD level in use (the codec's level, orvik_simd.h). */
#include "cpu_simd.h"

#include "cpu_kernels.h"

/* By level; NULL where the backend has no kernels of that level (the level
 * below serves). */
static const struct cpu_kernels * const tables[ORVIK_SIMD_LEVELS] = {
    [ORVIK_SIMD_PORTABLE] = &cpu_kernels_portable,
#if defined(__x86_64__) || defined(_M_X64)
    [ORVIK_SIMD_AVX2] = &cpu_kernels_avx2,
    [ORVIK_SIMD_AVX512] = &cpu_kernels_avx512,
#endif
#if defined(__aarch64__)
    [ORVIK_SIMD_NEON] = &cpu_kernels_neon,
#endif
};

/* The level of the table that serves `level`. */
static int table_level(int level) {
    while (tables[level] == NULL) level = orvik_simd_below(level);
    return level;
}

const struct cpu_kernels * cpu_kernels(void) { return tables[table_level(orvik_simd_level())]; }

int ggml_cpu_orvik_limit_simd(int level) { return table_level(orvik_simd_force(level)); }
