/* What the x86 levels share: the QJL sign-word transpose, and the AVX2 QJL
 * scorer, which finishes the AVX-512 one's last keys. */
#ifndef ORVIK_CPU_KERNELS_X86_H
#define ORVIK_CPU_KERNELS_X86_H

#include "cpu_kernels.h"
#include "orvik_codec_internal.h"

#include <immintrin.h>
#include <stddef.h>

void cpu_x86_score_qjl(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                       int64_t ld, int64_t D, int use_qjl);

/* Both x86 kernel files are compiled with AVX2 enabled. */
/* The sign words of eight keys, transposed: dw[w] lane l = word w of key l. */
static inline __attribute__((always_inline)) void qjl_words8_avx2(const uint8_t * b, size_t stride, __m256i * dw) {
    __m256i r[8];
    for (int l = 0; l < 8; l++) r[l] = _mm256_loadu_si256((const __m256i *)(const void *)(b + l * stride));
    /* 8 x 8 transpose of 32-bit elements: pairs, quads, then 128-bit halves. */
    __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    dw[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    dw[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    dw[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    dw[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    dw[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    dw[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    dw[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    dw[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

static inline __attribute__((always_inline)) __m256 qjl_norms8_avx2(const uint8_t * b, size_t stride) {
    float nkv[8];
    for (int l = 0; l < 8; l++)
        nkv[l] = orvik_bf16_to_fp32_inline(orvik_load_u16(b + l * stride + offsetof(block_qjl1_256, norm))) *
                 ORVIK_QJL_SCORE_FACTOR;
    return _mm256_loadu_ps(nkv);
}

#endif
