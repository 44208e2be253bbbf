/*
 * The AVX2 level (AVX2, FMA and F16C; this file is compiled for them): its
 * format decoders and QJL scorer, eight lanes a register; the kernels are
 * the bodies of cpu_kernels_body.h over the vocabulary of cpu_vec_avx2.h.
 */
#include "cpu_vec_avx2.h"

#include "cpu_kernels.h"
#include "cpu_kernels_x86.h"
#include "cpu_tables.h"
#include "orvik_codec_internal.h"

#include <stddef.h>
#include <string.h>

#define CV_NAME "avx2"
#define CV_TABLE cpu_kernels_avx2
#define CV_SLICE 16
#define CV_FROWS 2
#define CV_TROWS 4
#define CV_VROWS 4

/* ------------------------------------------------------------------------ */
/* QJL scores                                                                */
/* ------------------------------------------------------------------------ */

/* NB blocks of eight keys (NB = 1..4, words and norms already extracted)
 * for NH heads (1, 2 or 4; NB * NH <= 8): NB * NH independent addition
 * chains, each in the one group order. Each table is loaded into a register
 * once and serves the NB blocks, and each shift of the sign words serves the
 * NH heads. */
__attribute__((always_inline)) static inline void qjl_block_avx2(__m256i (*dw)[8], const __m256 * nk, int NB, int NH,
                                                                 const float * const * tabs, float * const * outs,
                                                                 int64_t i) {
    /* acc[m][k] sums head m over key block k, one key per lane. */
    __m256 acc[4][4];
#pragma GCC unroll 4
    for (int m = 0; m < NH; m++)
#pragma GCC unroll 4
        for (int k = 0; k < NB; k++) acc[m][k] = _mm256_setzero_ps();
    /* Each 32-bit word supplies eleven groups of three bits, 8 * 11 = 88 in total. Eleven groups
       would need 33 bits, so the last one sees just bits 30 and 31 with a zero shifted in above,
       and its index is at most 3. */
    for (int w = 0; w < 8; w++) {
        __m256i x[4];
#pragma GCC unroll 4
        for (int k = 0; k < NB; k++) x[k] = dw[k][w];
        for (int j = 0; j < 11; j++) {
            /* Start of this group's eight entries: w = 1, j = 0 gives 88, and the last group, w =
               7, j = 10, gives 696, ending at the table's 704 floats. */
            const int o = (w * 11 + j) * 8;
#pragma GCC unroll 4
            for (int m = 0; m < NH; m++) {
                __m256 t = _mm256_loadu_ps(tabs[m] + o);
                /* Keeps the table in a register: a permute that reads its
                 * table from memory is far slower on AMD Zen 3. */
                __asm__("" : "+x"(t));
#pragma GCC unroll 4
                /* The permute looks at the low three bits of each lane, so x needs no masking even
                   though later groups are still sitting above them. */
                for (int k = 0; k < NB; k++) acc[m][k] = _mm256_add_ps(acc[m][k], _mm256_permutevar8x32_ps(t, x[k]));
            }
#pragma GCC unroll 4
            /* Moves on to the next group once all heads have used the current one; shifting inside
               the head loop would give the second head the wrong index. */
            for (int k = 0; k < NB; k++) x[k] = _mm256_srli_epi32(x[k], 3);
        }
    }
#pragma GCC unroll 4
    for (int m = 0; m < NH; m++)
#pragma GCC unroll 4
        for (int k = 0; k < NB; k++) {
            /* The norm factor is applied once, after the whole sum, as the key format defines it.
               Lane l belongs to key i + 8 * k + l. */
            _mm256_storeu_ps(outs[m] + i + 8 * k, _mm256_mul_ps(nk[k], acc[m][k]));
        }
}

/* NB blocks of eight keys starting at key i, for all nh heads. */
__attribute__((always_inline)) static inline void qjl_keys_avx2(const uint8_t * keys, size_t stride, int64_t i, int NB,
                                                                const float * const * tabs, float * const * outs,
                                                                int nh) {
    /* Sign words and norms depend on the keys alone, so they are extracted once here and reused
       for each group of heads below. */
    __m256i dw[4][8];
    __m256 nk[4];
    const uint8_t * b = keys + (size_t)i * stride;
#pragma GCC unroll 4
    for (int k = 0; k < NB; k++) {
        qjl_words8_avx2(b + 8 * (size_t)k * stride, stride, dw[k]);
        nk[k] = qjl_norms8_avx2(b + 8 * (size_t)k * stride, stride);
    }
    /* Heads are taken in fours, then a pair, then a single one: nh = 7 runs as 4 + 2 + 1. The
       grouping affects speed alone, since each head and key block has its own addition chain. */
    int m = 0;
    /* Four heads over two blocks at a time: the eight chains of the two-head
     * form, with half the shifts. */
    for (; m + 4 <= nh; m += 4)
#pragma GCC unroll 2
        for (int k0 = 0; k0 < NB; k0 += 2)
            qjl_block_avx2(dw + k0, nk + k0, NB - k0 >= 2 ? 2 : 1, 4, tabs + m, outs + m, i + 8 * k0);
    /* With NB = 4 this is again eight chains, the limit qjl_block_avx2 is laid out for. */
    for (; m + 2 <= nh; m += 2) qjl_block_avx2(dw, nk, NB, 2, tabs + m, outs + m, i);
    if (m < nh) qjl_block_avx2(dw, nk, NB, 1, tabs + m, outs + m, i);
}

/* Scores of n keys for nq tables, 32 and 8 keys a step, then the portable
 * loop for the last few. */
void cpu_x86_score_qjl(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                       int64_t ld, int64_t D, int use_qjl) {
    /* One output row per query; the array is sized by CPU_MAX_ROWS, so nq must not exceed 32. */
    float * outs[CPU_MAX_ROWS];
    for (int m = 0; m < nq; m++) outs[m] = out + m * ld;
    int64_t i = 0;
    /* The word loads read 32 bytes of each key: its signs, inside the row. */
    for (; i + 32 <= n; i += 32) qjl_keys_avx2(k, stride, i, 4, qp, outs, nq);
    /* For n = 45 the first loop takes 32 keys, this one takes 8, and the portable kernel gets the
       last 5. */
    for (; i + 8 <= n; i += 8) qjl_keys_avx2(k, stride, i, 1, qp, outs, nq);
    /* out moves on by i and keeps ld, so the portable kernel's own m * ld + t lands behind the
       scores already written. With n - i = 0 there are no keys left to score. */
    cpu_p_score_qjl(k + (size_t)i * stride, stride, n - i, qp, nq, out + i, ld, D, use_qjl);
}
/* ------------------------------------------------------------------------ */
/* Decoders: values 16 s .. 16 s + 15 of a row, as v[0] (the first eight)   */
/* and v[1]                                                                  */
/* ------------------------------------------------------------------------ */

/* A sixteen-entry table lookup: two eight-entry permutes, index bit 3
 * choosing between them (bits above it are ignored). */
static inline __m256 lookup16(__m256 lo, __m256 hi, __m256i idx) {
    /* The permutes use index bits 0..2, and the shift by 28 moves bit 3 into the sign bit, which
       is what the blend tests. Index 11 picks entry 3 of hi, table entry 11. Callers can therefore
       pass whole bytes and have the low nibble used. */
    return _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, idx), _mm256_permutevar8x32_ps(hi, idx),
                            _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28)));
}

/* Reads exactly eight bytes, at any alignment, and widens each to a 32-bit lane for use as a table
   index. */
static inline __m256i bytes8(const uint8_t * p) {
    uint64_t w;
    memcpy(&w, p, 8);
    return _mm256_cvtepu8_epi32(_mm_cvtsi64_si128((long long)w));
}

/* Sixteen nibble codes from bytes c[0..15]: the low nibbles for even s, the
 * high ones for odd s, looked up in a sixteen-entry table. */
static inline void nibbles16(const uint8_t * c, int s, const float * tab, cv_f * v) {
    const __m256 tl = _mm256_loadu_ps(tab), th = _mm256_loadu_ps(tab + 8);
    __m256i a = bytes8(c), b = bytes8(c + 8);
    if (s & 1) {
        a = _mm256_srli_epi32(a, 4);
        b = _mm256_srli_epi32(b, 4);
    }
    v[0] = lookup16(tl, th, a);
    v[1] = lookup16(tl, th, b);
}

static inline void kdec_turbo3(const uint8_t * row, int s, cv_f * v) {
    const block_turbo3_sub * sb = &((const block_turbo3 *)(const void *)row)->sub[s >> 1];
    const int h = s & 1;
    const __m256 cb = _mm256_loadu_ps(ORVIK_TURBO_CENTROIDS_3BIT);
    const __m256 sc = _mm256_set1_ps(cpu_f16[sb->scale]);
    uint32_t l32;
    uint16_t h16;
    memcpy(&l32, sb->qs + 4 * h, 4);
    memcpy(&h16, sb->signs + 2 * h, 2);
    /* Two low bits of value l at bit 2l of l32, its high bit at bit l of
     * h16: index bit 2 comes from h16 shifted up by two. */
    const __m256i lw = _mm256_set1_epi32((int)l32), hw = _mm256_set1_epi32((int)((uint32_t)h16 << 2));
    const __m256i low2 = _mm256_set1_epi32(3), bit2 = _mm256_set1_epi32(4);
    const __m256i sh2 = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14), sh1 = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int half = 0; half < 2; half++) {
        const __m256i l2 = _mm256_srlv_epi32(lw, _mm256_add_epi32(sh2, _mm256_set1_epi32(16 * half)));
        const __m256i h1 = _mm256_srlv_epi32(hw, _mm256_add_epi32(sh1, _mm256_set1_epi32(8 * half)));
        const __m256i idx = _mm256_or_si256(_mm256_and_si256(l2, low2), _mm256_and_si256(h1, bit2));
        v[half] = _mm256_mul_ps(_mm256_permutevar8x32_ps(cb, idx), sc);
    }
}

static inline void kdec_turbo4(const uint8_t * row, int s, cv_f * v) {
    const block_turbo4_sub * sb = &((const block_turbo4 *)(const void *)row)->sub[s >> 1];
    const __m256 sc = _mm256_set1_ps(cpu_f16[sb->scale]);
    nibbles16(sb->qs, s, ORVIK_TURBO_CENTROIDS_4BIT, v);
    v[0] = _mm256_mul_ps(v[0], sc);
    v[1] = _mm256_mul_ps(v[1], sc);
}

static inline void kdec_tcq(const uint8_t * row, int s, cv_f * v) {
    const block_turbo3_tcq * b = (const block_turbo3_tcq *)(const void *)row;
    const __m256 sc = _mm256_set1_ps(cpu_f16[b->scale]);
    /* By pairs (orvik_tcq_pair_table): values 16 s .. 16 s + 15 are pairs
     * 8 s .. 8 s + 7, whose 12-bit fields lie in the 32 bits from stream
     * byte 6 s (pairs 0..3) and from byte 6 s + 3 (pairs 4..7, at most byte
     * 48): two gathers of four pairs. */
    const float * pairs = orvik_tcq_pair_table();
    const __m256i sh = _mm256_setr_epi32(0, 6, 12, 18, 0, 6, 12, 18), m12 = _mm256_set1_epi32(4095);
    int w0, w1;
    memcpy(&w0, b->qs + 6 * s, 4);
    memcpy(&w1, b->qs + 6 * s + 3, 4);
    const __m256i w = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi32(w0)), _mm_set1_epi32(w1), 1);
    const __m256i idx = _mm256_and_si256(_mm256_srlv_epi32(w, sh), m12);
    const long long * pp = (const long long *)(const void *)pairs;
    v[0] = _mm256_mul_ps(_mm256_castsi256_ps(_mm256_i32gather_epi64(pp, _mm256_castsi256_si128(idx), 8)), sc);
    v[1] = _mm256_mul_ps(_mm256_castsi256_ps(_mm256_i32gather_epi64(pp, _mm256_extracti128_si256(idx, 1), 8)), sc);
}

/* Polar codes in nibble order (cpu_polar_pos), without the norm: the same
 * for keys and values. */
static inline void kdec_polar(const uint8_t * row, int s, cv_f * v) {
    nibbles16(((const block_q4_polar *)(const void *)row)->codes + 16 * (s >> 1), s, ORVIK_POLAR_Q4_CENTROIDS, v);
}
#define vdec_polar kdec_polar

static inline void vdec_tbq3(const uint8_t * row, int s, cv_f * v) {
    const uint8_t * qs = row + sizeof(block_tbq3) * (size_t)(s >> 1) + offsetof(block_tbq3, qs);
    const __m256 cb = _mm256_loadu_ps(ORVIK_TBQ3_CODEBOOK);
    const __m256i sh0 = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
    const __m256i sh8 = _mm256_setr_epi32(8, 11, 14, 17, 20, 23, 26, 29);
    /* 32-bit windows from bytes 0, 3, 6 and 8 of the indices (values 0, 8,
     * 16, 24 on), all inside the block, each broadcast straight from memory. */
    const uint8_t *pa = qs + ((s & 1) ? 6 : 0), *pb = qs + ((s & 1) ? 8 : 3);
    const __m256i wa = _mm256_broadcastd_epi32(_mm_loadu_si32(pa)), wb = _mm256_broadcastd_epi32(_mm_loadu_si32(pb));
    v[0] = _mm256_permutevar8x32_ps(cb, _mm256_srlv_epi32(wa, sh0));
    v[1] = _mm256_permutevar8x32_ps(cb, _mm256_srlv_epi32(wb, (s & 1) ? sh8 : sh0));
}

static inline void vdec_tbq4(const uint8_t * row, int s, cv_f * v) {
    nibbles16(row + sizeof(block_tbq4) * (size_t)(s >> 1) + offsetof(block_tbq4, qs), s, ORVIK_TBQ4_CODEBOOK, v);
}

/* The codes of an int8 or int4 row (blocks of 32: block s / 2, its half
 * s % 2) as floats, int4's less 8. */
static inline void codes_q8_0(const uint8_t * row, int s, cv_f * v) {
    const int8_t * c = ((const block_q8_0 *)(const void *)row)[s >> 1].qs + 16 * (s & 1);
    uint64_t a, b;
    memcpy(&a, c, 8);
    memcpy(&b, c + 8, 8);
    v[0] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128((long long)a)));
    v[1] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128((long long)b)));
}

static inline void codes_q4_0(const uint8_t * row, int s, cv_f * v) {
    const uint8_t * c = ((const block_q4_0 *)(const void *)row)[s >> 1].qs;
    __m256i a = bytes8(c), b = bytes8(c + 8);
    if (s & 1) {
        a = _mm256_srli_epi32(a, 4);
        b = _mm256_srli_epi32(b, 4);
    }
    const __m256i m4 = _mm256_set1_epi32(15), e8 = _mm256_set1_epi32(8);
    v[0] = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_and_si256(a, m4), e8));
    v[1] = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_and_si256(b, m4), e8));
}

#define cv_score_qjl cpu_x86_score_qjl

#include "cpu_kernels_body.h"
