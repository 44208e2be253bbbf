/*
 * The AVX-512 level (AVX-512 F, BW, DQ and VL on top of the AVX2 level; this
 * file is compiled for them): its format decoders and QJL scorer, sixteen
 * lanes a register; the kernels are the bodies of cpu_kernels_body.h over
 * the vocabulary of cpu_vec_avx512.h.
 */
#include "cpu_vec_avx512.h"

#include "cpu_kernels.h"
#include "cpu_kernels_x86.h"
#include "cpu_tables.h"
#include "orvik_codec_internal.h"

#include <stddef.h>
#include <string.h>

#define CV_NAME "avx512"
#define CV_TABLE cpu_kernels_avx512
#define CV_SLICE 32
#define CV_FROWS 4
#define CV_TROWS 4
#define CV_VROWS 8

/* ------------------------------------------------------------------------ */
/* Decoders: values 32 s .. 32 s + 31 of a row, as v[0] and v[1]            */
/* ------------------------------------------------------------------------ */

/* The sixteen entries of an eight-entry table, twice: a lane permute then
 * reads the low three index bits whatever bit 3 holds. */
static inline __m512 table8(const float * c) {
    return _mm512_setr_ps(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[0], c[1], c[2], c[3], c[4], c[5], c[6],
                          c[7]);
}

/* 32 nibble codes of 16 bytes, low nibbles then high ones, looked up in a
 * sixteen-entry table. */
static inline void nibbles32(const uint8_t * c, __m512 tab, cv_f * v) {
    const __m512i x = _mm512_cvtepu8_epi32(_mm_loadu_si128((const __m128i *)(const void *)c));
    v[0] = _mm512_permutexvar_ps(x, tab);
    v[1] = _mm512_permutexvar_ps(_mm512_srli_epi32(x, 4), tab);
}

static inline void kdec_turbo3(const uint8_t * row, int s, cv_f * v) {
    const __m512 cb = table8(ORVIK_TURBO_CENTROIDS_3BIT);
    const __m512i sh2 = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i sh1 = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i low2 = _mm512_set1_epi32(3);
    const block_turbo3_sub * sb = &((const block_turbo3 *)(const void *)row)->sub[s];
    const __m512 sc = _mm512_set1_ps(cpu_f16[sb->scale]);
    for (int h = 0; h < 2; h++) {
        uint32_t lo;
        uint16_t hi;
        memcpy(&lo, sb->qs + 4 * h, 4);
        memcpy(&hi, sb->signs + 2 * h, 2);
        /* Two low bits of value l at bit 2l of lo, its high bit at bit l of
         * hi: index bit 2 comes from hi shifted up by two. */
        const __m512i l2 = _mm512_srlv_epi32(_mm512_set1_epi32((int)lo), sh2);
        const __m512i h1 = _mm512_srlv_epi32(_mm512_set1_epi32((int)((uint32_t)hi << 2)), sh1);
        const __m512i idx = _mm512_ternarylogic_epi32(low2, l2, h1, 0xCA); /* low2 ? l2 : h1 */
        v[h] = _mm512_mul_ps(_mm512_permutexvar_ps(idx, cb), sc);
    }
}

static inline void kdec_turbo4(const uint8_t * row, int s, cv_f * v) {
    const block_turbo4_sub * sb = &((const block_turbo4 *)(const void *)row)->sub[s];
    const __m512 sc = _mm512_set1_ps(cpu_f16[sb->scale]);
    nibbles32(sb->qs, _mm512_loadu_ps(ORVIK_TURBO_CENTROIDS_4BIT), v);
    v[0] = _mm512_mul_ps(v[0], sc);
    v[1] = _mm512_mul_ps(v[1], sc);
}

static inline void kdec_tcq(const uint8_t * row, int s, cv_f * v) {
    const block_turbo3_tcq * b = (const block_turbo3_tcq *)(const void *)row;
    const __m512 sc = _mm512_set1_ps(cpu_f16[b->scale]);
    /* By pairs (orvik_tcq_pair_table): values 16 sl .. 16 sl + 15 are pairs
     * 8 sl .. 8 sl + 7, whose 12-bit fields lie in the 32 bits from stream
     * byte 6 sl (pairs 0..3) and from byte 6 sl + 3 (pairs 4..7): one gather
     * of eight pairs. */
    const float * pairs = orvik_tcq_pair_table();
    const __m256i sh = _mm256_setr_epi32(0, 6, 12, 18, 0, 6, 12, 18), m12 = _mm256_set1_epi32(4095);
    for (int h = 0; h < 2; h++) {
        const int sl = 2 * s + h;
        int w0, w1;
        memcpy(&w0, b->qs + 6 * sl, 4);
        memcpy(&w1, b->qs + 6 * sl + 3, 4);
        const __m256i w = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi32(w0)), _mm_set1_epi32(w1), 1);
        const __m256i idx = _mm256_and_si256(_mm256_srlv_epi32(w, sh), m12);
        v[h] = _mm512_mul_ps(_mm512_castsi512_ps(_mm512_i32gather_epi64(idx, (const void *)pairs, 8)), sc);
    }
}

/* Polar codes in nibble order (cpu_polar_pos), without the norm: the same
 * for keys and values. */
static inline void kdec_polar(const uint8_t * row, int s, cv_f * v) {
    nibbles32(((const block_q4_polar *)(const void *)row)->codes + 16 * s, _mm512_loadu_ps(ORVIK_POLAR_Q4_CENTROIDS),
              v);
}
#define vdec_polar kdec_polar

/* Byte-window controls of sixteen 3k-bit offsets (k = 0..15) within a
 * broadcast 16-byte window: dword l takes bytes (3l)/8 and the next one;
 * 0x80 bytes read as zero. The second table
 * starts six bytes on (values 16..31 of a TBQ3 block). */
#define W3(l) ((3 * (l)) >> 3)
#define W3_2(l, o) (uint8_t)(W3(l) + (o)), (uint8_t)(W3(l) + (o) + 1), 0x80, 0x80
#define W16(M, ...)                                                                                                    \
  M(0, ##__VA_ARGS__), M(1, ##__VA_ARGS__), M(2, ##__VA_ARGS__), M(3, ##__VA_ARGS__), M(4, ##__VA_ARGS__),             \
      M(5, ##__VA_ARGS__), M(6, ##__VA_ARGS__), M(7, ##__VA_ARGS__), M(8, ##__VA_ARGS__), M(9, ##__VA_ARGS__),         \
      M(10, ##__VA_ARGS__), M(11, ##__VA_ARGS__), M(12, ##__VA_ARGS__), M(13, ##__VA_ARGS__), M(14, ##__VA_ARGS__),    \
      M(15, ##__VA_ARGS__)
static const uint8_t g_win3_lo[64] __attribute__((aligned(64))) = {W16(W3_2, 0)};
static const uint8_t g_win3_hi[64] __attribute__((aligned(64))) = {W16(W3_2, 6)};
/* The shift of each 3k-bit field within its window, (3l) mod 8. */
static const int32_t g_shift3[16] __attribute__((aligned(64))) = {0, 3, 6, 1, 4, 7, 2, 5, 0, 3, 6, 1, 4, 7, 2, 5};

static inline void vdec_tbq3(const uint8_t * row, int s, cv_f * v) {
    const __m512 cb = table8(ORVIK_TBQ3_CODEBOOK);
    const __m512i ctl_lo = _mm512_load_si512(g_win3_lo), ctl_hi = _mm512_load_si512(g_win3_hi);
    const __m512i sh = _mm512_load_si512(g_shift3);
    /* The twelve index bytes, without reading past the block. */
    const __m128i q12 = _mm_maskz_loadu_epi8(0x0FFF, row + sizeof(block_tbq3) * (size_t)s + offsetof(block_tbq3, qs));
    const __m512i w = _mm512_broadcast_i32x4(q12);
    v[0] = _mm512_permutexvar_ps(_mm512_srlv_epi32(_mm512_shuffle_epi8(w, ctl_lo), sh), cb);
    v[1] = _mm512_permutexvar_ps(_mm512_srlv_epi32(_mm512_shuffle_epi8(w, ctl_hi), sh), cb);
}

static inline void vdec_tbq4(const uint8_t * row, int s, cv_f * v) {
    nibbles32(row + sizeof(block_tbq4) * (size_t)s + offsetof(block_tbq4, qs), _mm512_loadu_ps(ORVIK_TBQ4_CODEBOOK), v);
}

/* The codes of int8 and int4 block s as floats, int4's less 8. */
static inline void codes_q8_0(const uint8_t * row, int s, cv_f * v) {
    const int8_t * c = ((const block_q8_0 *)(const void *)row)[s].qs;
    v[0] = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128((const __m128i *)(const void *)c)));
    v[1] = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128((const __m128i *)(const void *)(c + 16))));
}

static inline void codes_q4_0(const uint8_t * row, int s, cv_f * v) {
    const __m512i x = _mm512_cvtepu8_epi32(
        _mm_loadu_si128((const __m128i *)(const void *)((const block_q4_0 *)(const void *)row)[s].qs));
    const __m512i e8 = _mm512_set1_epi32(8);
    v[0] = _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_and_si512(x, _mm512_set1_epi32(15)), e8));
    v[1] = _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_srli_epi32(x, 4), e8));
}

/* ------------------------------------------------------------------------ */
/* QJL scores                                                                */
/* ------------------------------------------------------------------------ */

/* The AVX2 scorer's arithmetic sixteen keys at a time: the sign words of 16
 * keys transposed (two eight-key transposes), each table broadcast to both
 * halves of a register so that the lane permute, which reads four index
 * bits, finds the same entry whatever the fourth bit holds. NB blocks of 16
 * keys (1 or 2) for NH heads (1..4): NB * NH addition chains, each in the
 * one group order. */
static inline __attribute__((always_inline)) void qjl_block16(const __m512i (*dw)[8], const __m512 * nk, int NB, int NH,
                                                              const float * const * tabs, float * const * outs,
                                                              int64_t i) {
    __m512 acc[4][2];
#pragma GCC unroll 4
    for (int m = 0; m < NH; m++)
#pragma GCC unroll 2
        for (int k = 0; k < NB; k++) acc[m][k] = _mm512_setzero_ps();
    /* Eight 32-bit words hold the 256 sign bits of a key. Each word is consumed in 11 groups of
       three bits from the bottom; the last group has just two real bits, and the logical shift
       supplies a zero for the third. */
    for (int w = 0; w < 8; w++) {
        __m512i x[2];
#pragma GCC unroll 2
        for (int k = 0; k < NB; k++) x[k] = dw[k][w];
#pragma GCC unroll 11
        for (int j = 0; j < 11; j++) {
            /* Each group has its own table of eight floats, numbered across the words: w = 1, j =
               2 is group 13 and starts at float 104. A query's table is 88 * 8 = 704 floats long. */
            const int o = (w * 11 + j) * 8;
#pragma GCC unroll 4
            for (int m = 0; m < NH; m++) {
                /* The table is loaded once per head and used for every block of keys, so a second
                   block adds only a permute and an addition. */
                const __m512 t = _mm512_broadcast_f32x8(_mm256_loadu_ps(tabs[m] + o));
#pragma GCC unroll 2
                for (int k = 0; k < NB; k++) acc[m][k] = _mm512_add_ps(acc[m][k], _mm512_permutexvar_ps(x[k], t));
            }
#pragma GCC unroll 2
            for (int k = 0; k < NB; k++) x[k] = _mm512_srli_epi32(x[k], 3);
        }
    }
#pragma GCC unroll 4
    /* The key's norm is multiplied in once, after all 88 additions. The output index already
       includes i, so outs must point at the start of each row and not at the current key. */
    for (int m = 0; m < NH; m++)
#pragma GCC unroll 2
        for (int k = 0; k < NB; k++) _mm512_storeu_ps(outs[m] + i + 16 * k, _mm512_mul_ps(nk[k], acc[m][k]));
}

static inline __attribute__((always_inline)) void qjl_keys16(const uint8_t * keys, size_t stride, int64_t i, int NB,
                                                             const float * const * tabs, float * const * outs, int nh) {
    __m512i dw[2][8];
    __m512 nk[2];
    const uint8_t * b = keys + (size_t)i * stride;
#pragma GCC unroll 2
    for (int k = 0; k < NB; k++) {
        /* lo takes keys 0..7 of a block and hi keys 8..15. Joined below, lane l of dw[k][w] is
           word w of key 16 * k + l, and the norms are joined in the same lane order. */
        __m256i lo[8], hi[8];
        qjl_words8_avx2(b + 16 * (size_t)k * stride, stride, lo);
        qjl_words8_avx2(b + (16 * (size_t)k + 8) * stride, stride, hi);
#pragma GCC unroll 8
        for (int w = 0; w < 8; w++) dw[k][w] = _mm512_inserti64x4(_mm512_castsi256_si512(lo[w]), hi[w], 1);
        nk[k] = _mm512_insertf32x8(_mm512_castps256_ps512(qjl_norms8_avx2(b + 16 * (size_t)k * stride, stride)),
                                   qjl_norms8_avx2(b + (16 * (size_t)k + 8) * stride, stride), 1);
    }
    /* The words and norms are prepared once and shared by all heads. For nh = 7 the heads go as 4,
       2 and 1, each with a constant count so that qjl_block16 unrolls. */
    int m = 0;
    for (; m + 4 <= nh; m += 4) qjl_block16(dw, nk, NB, 4, tabs + m, outs + m, i);
    for (; m + 2 <= nh; m += 2) qjl_block16(dw, nk, NB, 2, tabs + m, outs + m, i);
    if (m < nh) qjl_block16(dw, nk, NB, 1, tabs + m, outs + m, i);
}

static void score_qjl(const uint8_t * k, size_t stride, int64_t n, const float * const * qp, int nq, float * out,
                      int64_t ld, int64_t D, int use_qjl) {
    float * outs[CPU_MAX_ROWS];
    for (int m = 0; m < nq; m++) outs[m] = out + m * ld;
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) qjl_keys16(k, stride, i, 2, qp, outs, nq);
    for (; i + 16 <= n; i += 16) qjl_keys16(k, stride, i, 1, qp, outs, nq);
    cpu_x86_score_qjl(k + (size_t)i * stride, stride, n - i, qp, nq, out + i, ld, D, use_qjl);
}

#define cv_score_qjl score_qjl

#include "cpu_kernels_body.h"
