/* The integer scorers' table of each SIMD level (orvik_codec_internal.h). */
#include "orvik_codec_internal.h"
#include "orvik_simd.h"

static const struct orvik_iscore_table iscore_portable = {
    "portable", orvik_iscore_turbo3_portable, orvik_iscore_turbo4_portable, orvik_iscore_qjl_portable,
    orvik_tcq_decode_portable, orvik_iscore_tcq_portable,
};

#if ORVIK_SIMD_X86
ORVIK_CODEC_INTERNAL extern const struct orvik_iscore_table orvik_iscore_avx2;
#endif
#if ORVIK_SIMD_ARM64
ORVIK_CODEC_INTERNAL extern const struct orvik_iscore_table orvik_iscore_neon;
#endif

/* By level; NULL where this build has no kernels of that level (the level
 * below serves). */
static const struct orvik_iscore_table *const tables[ORVIK_SIMD_LEVELS] = {
    [ORVIK_SIMD_PORTABLE] = &iscore_portable,
#if ORVIK_SIMD_X86
    [ORVIK_SIMD_AVX2] = &orvik_iscore_avx2,
#endif
#if ORVIK_SIMD_ARM64
    [ORVIK_SIMD_NEON] = &orvik_iscore_neon,
#endif
};

const struct orvik_iscore_table *orvik_iscore_kernels_at(int level) {
    if (level < 0 || level >= ORVIK_SIMD_LEVELS) level = ORVIK_SIMD_PORTABLE;
    while (tables[level] == NULL) level = orvik_simd_below(level);
    return tables[level];
}

const struct orvik_iscore_table *orvik_iscore_kernels(void) { return orvik_iscore_kernels_at(orvik_simd_level()); }
