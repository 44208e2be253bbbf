/*
 * The AVX2 level of the integer scorers and of the Turbo3-TCQ pair decoder
 * (orvik_codec_internal.h); this file is compiled for AVX2, FMA and F16C.
 * The integer sums are those of the portable kernels (exact, so in any
 * order), and the float end is the portable expression lane by lane.
 *
 * A key's centroid codes become 32 bytes a block by one byte shuffle, fed to
 * unsigned x signed byte products that never saturate (at most 32004 or
 * 31750 a pair): Turbo4's as c8 + 63 (0..126), the query's block sum times
 * 63 taken off after the sums; Turbo3's as |c8| with the query byte or its
 * negation chosen by the centroid's sign.
 */
#include "orvik_codec_internal.h"

#include <immintrin.h>
#include <stddef.h>
#include <string.h>

static const orvik_iquery g_zero_query;

/* A half as a float by F16C: the portable conversion's value for every
 * half (a signalling NaN comes back quiet, which the first arithmetic step
 * would do anyway, so the scores keep their bits), without the call that
 * made the compiler spill the decoded registers around it. */
static inline float half_to_float(uint16_t h) { return _cvtsh_ss(h); }

/* The eight int32 lanes of each of a, b, c, d summed: [sum a, sum b, sum c,
 * sum d] (unpacks and adds: fewer micro-operations than horizontal adds). */
static inline __m128i hsum4(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i ab = _mm256_add_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
    const __m256i cd = _mm256_add_epi32(_mm256_unpacklo_epi32(c, d), _mm256_unpackhi_epi32(c, d));
    const __m256i h = _mm256_add_epi32(_mm256_unpacklo_epi64(ab, cd), _mm256_unpackhi_epi64(ab, cd));
    return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

/* Four queries' constants of a call, gathered once: their rows, the
 * Turbo4 offsets 63 x qsum and the scales, block by block. */
struct qgroup {
    const orvik_iquery *q[4];
    __m128i off[4];
    __m128 scale[4];
    int nr;
    /* Turbo3: each query's bytes in the order its keys decode to, byte
     * 8 L + B of a block holding value 4 B + L (L, B < 8, L < 4). */
    int8_t qp[4][128];
};
#define QGROUPS 8

/* The groups of queries q[0..nq) (nq <= 4 QGROUPS); returns their number. */
static int make_groups(const orvik_iquery *const *q, int nq, struct qgroup *g, int turbo3) {
    int ng = 0;
    for (int m0 = 0; m0 < nq; m0 += 4, ng++) {
        struct qgroup *G = &g[ng];
        G->nr = nq - m0 < 4 ? nq - m0 : 4;
        for (int j = 0; j < 4; j++) G->q[j] = j < G->nr ? q[m0 + j] : &g_zero_query;
        for (int b = 0; b < 4; b++) {
            G->off[b] = _mm_mullo_epi32(
                _mm_setr_epi32(G->q[0]->qsum[b], G->q[1]->qsum[b], G->q[2]->qsum[b], G->q[3]->qsum[b]),
                _mm_set1_epi32(63));
            G->scale[b] = _mm_setr_ps(G->q[0]->scale[b], G->q[1]->scale[b], G->q[2]->scale[b], G->q[3]->scale[b]);
        }
        if (turbo3)
            for (int j = 0; j < 4; j++)
                for (int b = 0; b < 4; b++)
                    for (int l = 0; l < 4; l++)
                        for (int B = 0; B < 8; B++) G->qp[j][32 * b + 8 * l + B] = G->q[j]->q[32 * b + 4 * B + l];
    }
    return ng;
}

/* The 32 products of a block's codes with a query block, summed in pairs
 * and then fours: eight int32 lanes. Turbo3 (signed_codes): u = |c8| and
 * the permuted query byte negated where the centroid is positive (sgn -1
 * there, +1 elsewhere), so the sums are -I; Turbo4: u = c8 + 63. */
static inline __m256i block_dot(__m256i u, __m256i sgn, const struct qgroup *G, int j, int b, int signed_codes) {
    __m256i v;
    if (signed_codes) {
        v = _mm256_sign_epi8(_mm256_loadu_si256((const __m256i *)(const void *)(G->qp[j] + 32 * b)), sgn);
    } else {
        v = _mm256_loadu_si256((const __m256i *)(const void *)(G->q[j]->q + 32 * b));
    }
    return _mm256_madd_epi16(_mm256_maddubs_epi16(u, v), _mm256_set1_epi16(1));
}

/* Scores of one key's four decoded blocks for the query groups. */
static inline __attribute__((always_inline)) void score_blocks(const __m256i *u, const __m256i *sgn, const float *ks,
                                                                const struct qgroup *g, int ng, float *out,
                                                                int64_t ld, int64_t t, int signed_codes) {
    for (int gi = 0; gi < ng; gi++) {
        const struct qgroup *G = &g[gi];
        __m128 f[4];
#pragma GCC unroll 4
        for (int b = 0; b < 4; b++) {
            __m128i is = hsum4(block_dot(u[b], sgn[b], G, 0, b, signed_codes),
                               block_dot(u[b], sgn[b], G, 1, b, signed_codes),
                               block_dot(u[b], sgn[b], G, 2, b, signed_codes),
                               block_dot(u[b], sgn[b], G, 3, b, signed_codes));
            is = signed_codes ? _mm_sub_epi32(_mm_setzero_si128(), is) : _mm_sub_epi32(is, G->off[b]);
            f[b] = _mm_mul_ps(_mm_cvtepi32_ps(is), _mm_mul_ps(G->scale[b], _mm_set1_ps(ks[b])));
        }
        float r[4];
        _mm_storeu_ps(r, _mm_add_ps(_mm_add_ps(_mm_add_ps(f[0], f[1]), f[2]), f[3]));
        for (int j = 0; j < G->nr; j++) out[(4 * gi + j) * ld + t] = r[j];
    }
}

static void turbo3_rows(const uint8_t *k, size_t stride, int64_t n, const struct qgroup *g, int ng, float *out,
                        int64_t ld) {
    const __m256i abs_t = _mm256_setr_epi8(125, 77, 43, 14, 14, 43, 77, 125, 0, 0, 0, 0, 0, 0, 0, 0, 125, 77, 43, 14,
                                           14, 43, 77, 125, 0, 0, 0, 0, 0, 0, 0, 0);
    /* Value 4 B + L of a block decodes to byte 8 L + B: its low bits are
     * bits 2 L, 2 L + 1 of qs byte B (the 64-bit lane L shifted right by
     * 2 L), its high bit is bit 4 (B & 1) + L of signs byte B / 2. */
    const __m256i lo_shift = _mm256_setr_epi64x(0, 2, 4, 6);
    const __m256i rep_hi = _mm256_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, 0, 0, 1, 1, 2, 2, 3, 3, 0, 0, 1, 1, 2, 2, 3, 3, 0, 0,
                                            1, 1, 2, 2, 3, 3);
    const __m256i mh = _mm256_setr_epi8(1, 16, 1, 16, 1, 16, 1, 16, 2, 32, 2, 32, 2, 32, 2, 32, 4, 64, 4, 64, 4, 64, 4,
                                        64, 8, -128, 8, -128, 8, -128, 8, -128);
    for (int64_t t = 0; t < n; t++) {
        const block_turbo3 *row = (const block_turbo3 *)(const void *)(k + (size_t)t * stride);
        __m256i u[4], sgn[4];
        float ks[4];
#pragma GCC unroll 4
        for (int b = 0; b < 4; b++) {
            const block_turbo3_sub *s = &row->sub[b];
            long long lw;
            int hw;
            memcpy(&lw, s->qs, 8);
            memcpy(&hw, s->signs, 4);
            const __m256i lo = _mm256_and_si256(_mm256_srlv_epi64(_mm256_set1_epi64x(lw), lo_shift), _mm256_set1_epi8(3));
            const __m256i hi = _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi32(hw), rep_hi), mh), mh);
            u[b] = _mm256_shuffle_epi8(abs_t, _mm256_or_si256(lo, _mm256_and_si256(hi, _mm256_set1_epi8(4))));
            /* -1 where the centroid is positive (its high bit set). */
            sgn[b] = _mm256_or_si256(hi, _mm256_set1_epi8(1));
            ks[b] = half_to_float(s->scale);
        }
        score_blocks(u, sgn, ks, g, ng, out, ld, t, 1);
    }
}

static void turbo4_rows(const uint8_t *k, size_t stride, int64_t n, const struct qgroup *g, int ng, float *out,
                        int64_t ld) {
    /* c8 + 63 */
    const __m256i off_t = _mm256_setr_epi8(0, 15, 26, 34, 41, 48, 54, 60, 66, 72, 78, 85, 92, 100, 111, 126, 0, 15, 26,
                                           34, 41, 48, 54, 60, 66, 72, 78, 85, 92, 100, 111, 126);
    /* The sixteen index bytes in both lanes, the high lane shifted right by
     * 4: values 0..15 from the low nibbles, 16..31 from the high ones. */
    const __m256i shift = _mm256_setr_epi64x(0, 0, 4, 4), low4 = _mm256_set1_epi8(15);
    for (int64_t t = 0; t < n; t++) {
        const block_turbo4 *row = (const block_turbo4 *)(const void *)(k + (size_t)t * stride);
        __m256i u[4], sgn[4];
        float ks[4];
#pragma GCC unroll 4
        for (int b = 0; b < 4; b++) {
            const block_turbo4_sub *s = &row->sub[b];
            const __m256i x = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)(const void *)s->qs));
            const __m256i idx = _mm256_and_si256(_mm256_srlv_epi64(x, shift), low4);
            u[b] = _mm256_shuffle_epi8(off_t, idx);
            sgn[b] = _mm256_setzero_si256();
            ks[b] = half_to_float(s->scale);
        }
        score_blocks(u, sgn, ks, g, ng, out, ld, t, 0);
    }
}

/* The scorers over at most 4 QGROUPS queries a pass. */
#define TURBO_SCORER(name, rows, t3)                                                                                  \
    static void name(const uint8_t *k, size_t stride, int64_t n, const orvik_iquery *const *q, int nq, float *out,    \
                     int64_t ld) {                                                                                    \
        struct qgroup g[QGROUPS];                                                                                     \
        for (int m0 = 0; m0 < nq; m0 += 4 * QGROUPS) {                                                                \
            const int ng = make_groups(q + m0, nq - m0 < 4 * QGROUPS ? nq - m0 : 4 * QGROUPS, g, t3);                 \
            rows(k, stride, n, g, ng, out + m0 * ld, ld);                                                             \
        }                                                                                                             \
    }
TURBO_SCORER(iscore_turbo3_avx2, turbo3_rows, 1)
TURBO_SCORER(iscore_turbo4_avx2, turbo4_rows, 0)

/* Values 16 s .. 16 s + 15: pairs 8 s .. 8 s + 7, whose 12-bit fields lie
 * in the 32 bits from stream byte 6 s (pairs 0..3, shifts 0, 6, 12, 18) and
 * from byte 6 s + 3 (pairs 4..7); two gathers of four pairs. */
static void tcq_decode_avx2(const block_turbo3_tcq *b, float *dst) {
    const float *pairs = orvik_tcq_pair_table();
    const uint8_t *qs = (const uint8_t *)b + offsetof(block_turbo3_tcq, qs);
    const __m256 s = _mm256_set1_ps(half_to_float(b->scale));
    const __m256i sh = _mm256_setr_epi32(0, 6, 12, 18, 0, 6, 12, 18), m12 = _mm256_set1_epi32(4095);
#pragma GCC unroll 8
    for (int g = 0; g < 8; g++) {
        int w0, w1;
        memcpy(&w0, qs + 6 * g, 4);
        memcpy(&w1, qs + 6 * g + 3, 4);
        const __m256i w = _mm256_set_m128i(_mm_set1_epi32(w1), _mm_set1_epi32(w0));
        const __m256i idx = _mm256_and_si256(_mm256_srlv_epi32(w, sh), m12);
        const __m256i lo = _mm256_i32gather_epi64((const long long *)(const void *)pairs, _mm256_castsi256_si128(idx), 8);
        const __m256i hi =
            _mm256_i32gather_epi64((const long long *)(const void *)pairs, _mm256_extracti128_si256(idx, 1), 8);
        _mm256_storeu_ps(dst + 16 * g, _mm256_mul_ps(_mm256_castsi256_ps(lo), s));
        _mm256_storeu_ps(dst + 16 * g + 8, _mm256_mul_ps(_mm256_castsi256_ps(hi), s));
    }
}

/* Turbo3-TCQ as integers: per sixteen values one gather of eight int16
 * pairs (orvik_tcq_pair_table16), multiplied with the int16 query pairwise
 * into int32 lanes, two gathers a block. */
static const orvik_iquery16 g_zero_query16;

static void iscore_tcq_avx2(const uint8_t *k, size_t stride, int64_t n, const orvik_iquery16 *const *q, int nq,
                            float *out, int64_t ld) {
    const int *pairs = (const int *)(const void *)orvik_tcq_pair_table16();
    const __m256i sh = _mm256_setr_epi32(0, 6, 12, 18, 0, 6, 12, 18), m12 = _mm256_set1_epi32(4095);
    for (int64_t t = 0; t < n; t++) {
        const block_turbo3_tcq *b = (const block_turbo3_tcq *)(const void *)(k + (size_t)t * stride);
        const uint8_t *qs = (const uint8_t *)b + offsetof(block_turbo3_tcq, qs);
        __m256i p[8];
#pragma GCC unroll 8
        for (int g = 0; g < 8; g++) {
            int w0, w1;
            memcpy(&w0, qs + 6 * g, 4);
            memcpy(&w1, qs + 6 * g + 3, 4);
            const __m256i w = _mm256_set_m128i(_mm_set1_epi32(w1), _mm_set1_epi32(w0));
            p[g] = _mm256_i32gather_epi32(pairs, _mm256_and_si256(_mm256_srlv_epi32(w, sh), m12), 4);
        }
        const float s = half_to_float(b->scale);
        for (int m0 = 0; m0 < nq; m0 += 4) {
            const int nr = nq - m0 < 4 ? nq - m0 : 4;
            const orvik_iquery16 *qq[4];
            for (int j = 0; j < 4; j++) qq[j] = j < nr ? q[m0 + j] : &g_zero_query16;
            __m128 f[4];
#pragma GCC unroll 4
            for (int bl = 0; bl < 4; bl++) {
                __m256i a[4];
#pragma GCC unroll 4
                for (int j = 0; j < 4; j++) {
                    const __m256i *qv = (const __m256i *)(const void *)(qq[j]->q + 32 * bl);
                    a[j] = _mm256_add_epi32(_mm256_madd_epi16(p[2 * bl], _mm256_loadu_si256(qv)),
                                            _mm256_madd_epi16(p[2 * bl + 1], _mm256_loadu_si256(qv + 1)));
                }
                const __m128i is = hsum4(a[0], a[1], a[2], a[3]);
                const __m128 sc = _mm_setr_ps(qq[0]->scale[bl], qq[1]->scale[bl], qq[2]->scale[bl], qq[3]->scale[bl]);
                f[bl] = _mm_mul_ps(_mm_cvtepi32_ps(is), _mm_mul_ps(sc, _mm_set1_ps(s)));
            }
            float r[4];
            _mm_storeu_ps(r, _mm_add_ps(_mm_add_ps(_mm_add_ps(f[0], f[1]), f[2]), f[3]));
            for (int j = 0; j < nr; j++) out[(m0 + j) * ld + t] = r[j];
        }
    }
}

/* QJL keys, sixteen at a time. The keys' sign bytes are transposed in each
 * 128-bit lane (four rounds of unpacks), so that register j holds byte j of
 * the sixteen keys in its low lane and byte 16 + j in its high lane: its low
 * nibbles are groups 2j and 32 + 2j of every key, its high nibbles groups
 * 2j + 1 and 33 + 2j. A byte shuffle then looks up sixteen keys' entries of
 * two groups at once. The tables are biased by 128 (u = t8 + 128, 1..255)
 * and the looked-up bytes are summed as 16-bit words: W = u_even + 256 u_odd
 * (wrapping) and W >> 8 = u_odd. After 32 lookups a lane's word sums are
 * below 2^16, so u_even = sum W - 256 sum (W >> 8) exactly; the bias,
 * 64 x 128, is taken off at the end. */
#define QJL_KEYS 16

/* The transposed sign bytes of sixteen keys: v[j] as above. */
static inline __attribute__((always_inline)) void qjl_transpose16(const uint8_t *k, size_t stride, __m256i *v) {
    __m256i x[16], y[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++)
        x[i] = _mm256_loadu_si256((const __m256i *)(const void *)(k + (size_t)i * stride));
    /* Round r pairs registers 2i, 2i + 1 of each part; the result's index
     * bits name the byte (bit 3 from round 1, ... bit 0 from round 4). */
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) {
        y[i] = _mm256_unpacklo_epi8(x[2 * i], x[2 * i + 1]);
        y[8 + i] = _mm256_unpackhi_epi8(x[2 * i], x[2 * i + 1]);
    }
#pragma GCC unroll 2
    for (int h = 0; h < 2; h++)
#pragma GCC unroll 4
        for (int i = 0; i < 4; i++) {
            x[8 * h + i] = _mm256_unpacklo_epi16(y[8 * h + 2 * i], y[8 * h + 2 * i + 1]);
            x[8 * h + 4 + i] = _mm256_unpackhi_epi16(y[8 * h + 2 * i], y[8 * h + 2 * i + 1]);
        }
#pragma GCC unroll 4
    for (int h = 0; h < 4; h++)
#pragma GCC unroll 2
        for (int i = 0; i < 2; i++) {
            y[4 * h + i] = _mm256_unpacklo_epi32(x[4 * h + 2 * i], x[4 * h + 2 * i + 1]);
            y[4 * h + 2 + i] = _mm256_unpackhi_epi32(x[4 * h + 2 * i], x[4 * h + 2 * i + 1]);
        }
#pragma GCC unroll 8
    for (int h = 0; h < 8; h++) {
        v[2 * h] = _mm256_unpacklo_epi64(y[2 * h], y[2 * h + 1]);
        v[2 * h + 1] = _mm256_unpackhi_epi64(y[2 * h], y[2 * h + 1]);
    }
}

/* A query's biased tables in the transposed order: t[2j] = groups 2j (low
 * lane) and 32 + 2j (high lane), t[2j + 1] = groups 2j + 1 and 33 + 2j. */
static void qjl_tables(const orvik_iquery_qjl *q, __m256i *t) {
    const __m256i bias = _mm256_set1_epi8(-128);
    for (int j = 0; j < 16; j++)
        for (int h = 0; h < 2; h++) {
            const __m128i a = _mm_loadu_si128((const __m128i *)(const void *)q->tab[2 * j + h]);
            const __m128i b = _mm_loadu_si128((const __m128i *)(const void *)q->tab[32 + 2 * j + h]);
            t[2 * j + h] = _mm256_xor_si256(_mm256_set_m128i(b, a), bias);
        }
}

/* The integer sums of sixteen keys (their nibbles x[2j] low, x[2j + 1]
 * high as above) for NQ queries' tables t[0..NQ): keys 0..7 in s[m][0],
 * 8..15 in s[m][1] (int32). */
static inline __attribute__((always_inline)) void qjl_sums16(const __m256i *x, const __m256i (*t)[32], int NQ,
                                                            __m256i (*s)[2]) {
    const __m256i odd = _mm256_set1_epi16(0x0100);
    __m256i all[4], od[4];
    for (int m = 0; m < NQ; m++) all[m] = od[m] = _mm256_setzero_si256();
#pragma GCC unroll 2
    for (int j = 0; j < 32; j += 2) {
        const __m256i xl = _mm256_load_si256(x + j), xh = _mm256_load_si256(x + j + 1);
#pragma GCC unroll 4
        for (int m = 0; m < NQ; m++) {
            const __m256i a = _mm256_shuffle_epi8(t[m][j], xl);
            const __m256i b = _mm256_shuffle_epi8(t[m][j + 1], xh);
            all[m] = _mm256_add_epi16(all[m], _mm256_add_epi16(a, b));
            /* The odd bytes as words: u_odd x 1 + u_even x 0. */
            od[m] = _mm256_add_epi16(od[m],
                                     _mm256_add_epi16(_mm256_maddubs_epi16(a, odd), _mm256_maddubs_epi16(b, odd)));
        }
    }
    const __m256i bias = _mm256_set1_epi32(64 * 128);
    for (int m = 0; m < NQ; m++) {
        const __m256i even = _mm256_sub_epi16(all[m], _mm256_slli_epi16(od[m], 8));
        /* Word i of a lane: keys 2i (even) and 2i + 1 (odd); the two lanes
         * hold different groups of the same keys. */
        const __m128i e = _mm_add_epi16(_mm256_castsi256_si128(even), _mm256_extracti128_si256(even, 1));
        const __m128i o = _mm_add_epi16(_mm256_castsi256_si128(od[m]), _mm256_extracti128_si256(od[m], 1));
        s[m][0] = _mm256_sub_epi32(_mm256_cvtepi16_epi32(_mm_unpacklo_epi16(e, o)), bias);
        s[m][1] = _mm256_sub_epi32(_mm256_cvtepi16_epi32(_mm_unpackhi_epi16(e, o)), bias);
    }
}

/* The scores of sixteen keys at kb for nr queries (tables t, steps step):
 * the integer sums, then the portable kernel's float end,
 * nk * ((float)I * step), lane by lane. */
static inline __attribute__((always_inline)) void qjl_block16(const uint8_t *kb, size_t stride, const __m256i (*t)[32],
                                                             const float *step, int nr, float *out, int64_t ld) {
    __m256i v[16], x[32];
    qjl_transpose16(kb, stride, v);
    const __m256i low4 = _mm256_set1_epi8(15);
#pragma GCC unroll 16
    for (int j = 0; j < 16; j++) {
        x[2 * j] = _mm256_and_si256(v[j], low4);
        x[2 * j + 1] = _mm256_and_si256(_mm256_srli_epi16(v[j], 4), low4);
    }
    /* The keys' bf16 norms as floats (the 32 bits that end with a norm,
     * its upper half kept), times the factor. */
    const __m256i at = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32((int)stride));
    const int *nb = (const int *)(const void *)(kb + offsetof(block_qjl1_256, norm) - 2);
    const __m256i top = _mm256_set1_epi32((int)0xFFFF0000u);
    const __m256 factor = _mm256_set1_ps(ORVIK_QJL_SCORE_FACTOR);
    const __m256 nk0 = _mm256_mul_ps(_mm256_castsi256_ps(_mm256_and_si256(_mm256_i32gather_epi32(nb, at, 1), top)), factor);
    const __m256 nk1 = _mm256_mul_ps(
        _mm256_castsi256_ps(_mm256_and_si256(_mm256_i32gather_epi32((const int *)(const void *)((const uint8_t *)nb + 8 * stride), at, 1), top)),
        factor);
    __m256i s[4][2];
    switch (nr) {
        case 4: qjl_sums16(x, t, 4, s); break;
        case 3: qjl_sums16(x, t, 3, s); break;
        case 2: qjl_sums16(x, t, 2, s); break;
        default: qjl_sums16(x, t, 1, s); break;
    }
    for (int m = 0; m < nr; m++) {
        const __m256 st = _mm256_set1_ps(step[m]);
        float *o = out + m * ld;
        _mm256_storeu_ps(o, _mm256_mul_ps(nk0, _mm256_mul_ps(_mm256_cvtepi32_ps(s[m][0]), st)));
        _mm256_storeu_ps(o + 8, _mm256_mul_ps(nk1, _mm256_mul_ps(_mm256_cvtepi32_ps(s[m][1]), st)));
    }
}

static void iscore_qjl_avx2(const uint8_t *k, size_t stride, int64_t n, const orvik_iquery_qjl *const *q, int nq,
                            float *out, int64_t ld) {
    const int64_t nv = n / QJL_KEYS * QJL_KEYS;
    for (int m0 = 0; nv > 0 && m0 < nq; m0 += 4) {
        const int nr = nq - m0 < 4 ? nq - m0 : 4;
        __m256i t[4][32];
        float step[4];
        for (int m = 0; m < nr; m++) {
            qjl_tables(q[m0 + m], t[m]);
            step[m] = q[m0 + m]->step;
        }
        float *o = out + m0 * ld;
        for (int64_t i = 0; i < nv; i += QJL_KEYS)
            qjl_block16(k + (size_t)i * stride, stride, (const __m256i(*)[32])t, step, nr, o + i, ld);
    }
    if (nv < n) orvik_iscore_qjl_portable(k + (size_t)nv * stride, stride, n - nv, q, nq, out + nv, ld);
}

const struct orvik_iscore_table orvik_iscore_avx2 = {
    "avx2", iscore_turbo3_avx2, iscore_turbo4_avx2, iscore_qjl_avx2, tcq_decode_avx2, iscore_tcq_avx2,
};
