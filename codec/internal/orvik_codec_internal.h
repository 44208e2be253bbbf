/*
 * orvik_codec_internal.h - what the layers above the codec need to read its
 * blocks without restating their layout: the 32-point transform in both
 * directions, the bfloat16 and index unpacking steps, all as the codec's own
 * decoders do them. Not installed: the tree's own libraries include it
 * privately and reach these names in the one shared codec
 * (orvik_internal_api.h).
 */
#ifndef ORVIK_CODEC_INTERNAL_H
#define ORVIK_CODEC_INTERNAL_H

#include "orvik_codec.h"
#include "orvik_internal_api.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* In place on x[0..31]: Sylvester butterflies (h = 1..16), then x 1/sqrt(32). */
ORVIK_CODEC_INTERNAL void tbq_hadamard32(float *x);
/* In place on x[0..31]: tbq_hadamard32, then times the fork signs (what the
 * TBQ decoders apply after the codebook lookup). */
ORVIK_CODEC_INTERNAL void tbq_inverse32(float *x);

/* The factor of tbq_hadamard32 (1/sqrt(32) as a float) and of the unnormalised
 * 128-point Polar transform's inverse (2^-7). */
#define ORVIK_TBQ_HADAMARD32_SCALE 0.17677669f
#define ORVIK_POLAR_INV_SCALE 0.0078125f
/* The Polar residual step c = 1/sqrt(512) as a float. */
#define ORVIK_POLAR_RESIDUAL_STEP 0.0441941731f

/* In place on x[0..31]: times the fork signs, then tbq_hadamard32 (the forward
 * transform of the Turbo4 and TBQ quantisers, without their scale step). */
static inline void orvik_tbq_forward32(float *x) {
    for (int i = 0; i < 32; i++) x[i] = x[i] * (float)ORVIK_TBQ_SIGNS_32_FORK[i];
    tbq_hadamard32(x);
}

/* A little-endian 16-bit field of a block. */
static inline uint16_t orvik_load_u16(const void *p) {
    const uint8_t *b = (const uint8_t *)p;
    return (uint16_t)(b[0] | (b[1] << 8));
}

/* bfloat16 to float (the pattern shifted up), inline for the scorers' loops;
 * orvik_bf16_to_fp32 is the same. */
static inline float orvik_bf16_to_fp32_inline(uint16_t h) {
    const uint32_t w = (uint32_t)h << 16;
    float f;
    memcpy(&f, &w, sizeof f);
    return f;
}

/* Index i (0..31) of a block_tbq3: three bits at stream bit 3i. */
static inline unsigned orvik_tbq3_index(const block_tbq3 *b, unsigned i) {
    const unsigned bit = 3u * i, byte = bit >> 3, sh = bit & 7u;
    unsigned x = (unsigned)b->qs[byte] >> sh;
    if (sh >= 6u) x |= (unsigned)b->qs[byte + 1u] << (8u - sh);
    return x & 7u;
}

/* Index j (0..31) of a Turbo4 sub-block or a block_tbq4 (the same layout):
 * byte j holds value j (low nibble), byte j - 16 value j (high nibble). */
static inline unsigned orvik_nibble32_index(const uint8_t *qs, unsigned j) {
    return j < 16u ? (unsigned)(qs[j] & 15u) : (unsigned)(qs[j - 16u] >> 4);
}

/* Index i (0..127) of a block_turbo3: two low bits and one high bit. */
static inline unsigned orvik_turbo3_index(const block_turbo3 *b, unsigned i) {
    const block_turbo3_sub *s = &b->sub[i >> 5];
    const unsigned j = i & 31u;
    const unsigned lo = ((unsigned)s->qs[j >> 2] >> (2u * (j & 3u))) & 3u;
    const unsigned hi = ((unsigned)s->signs[j >> 3] >> (j & 7u)) & 1u;
    return lo | hi << 2;
}

/* Codebook index k (0..127) of a block_turbo3_tcq: the 9-bit window at
 * stream bit 3k (the highest read word starts at stream byte 47). */
static inline unsigned orvik_tcq_index(const block_turbo3_tcq *b, unsigned k) {
    const unsigned bit = 3u * k;
    const unsigned w = (unsigned)b->qs[bit >> 3] | (unsigned)b->qs[(bit >> 3) + 1u] << 8;
    return (w >> (bit & 7u)) & 511u;
}

/* Code j (0..127) of a block_q4_polar: byte j/2, low nibble for even j. */
static inline unsigned orvik_polar_code(const block_q4_polar *b, unsigned j) {
    const unsigned c = b->codes[j >> 1];
    return (j & 1u) ? c >> 4 : c & 15u;
}


/* ------------------------------------------------------------------------ */
/* Integer scoring (iscore.c, iscore_avx2.c, iscore_neon.c, iscore_dispatch.c)                  */
/* ------------------------------------------------------------------------ */
/*
 * Scores of Turbo3, Turbo4 and QJL keys as integer dot products against a
 * query quantised once, for attention that accepts a stated error. Integer
 * sums are exact, so every level gives the same integers, and the float
 * steps after them are one fixed expression: every level gives the same bits.
 *
 * Turbo keys. The query x (128 floats in the key's domain: Turbo-rotated for
 * Turbo3, transformed per 32 for Turbo4) is quantised per 32 values b:
 * m_b = max |x_i|, q8_i = clamp(lrintf(x_i * (127 / m_b)), -127, 127) (0
 * where m_b is 0), scale_b = (m_b / 127) * inv_lambda; a key's centroid j is
 * the integer c8[j] = round(C_j * lambda) (ORVIK_ISCORE_T3_C8, _T4_C8). With
 * s_b the key's half scale of block b and I_b = sum_i c8[idx_i] q8_i (exact),
 *   f_b = (float)I_b * (scale_b * s_b),  score = ((f_0 + f_1) + f_2) + f_3.
 * Error against q . k of the decoded key (C_j s_b):
 *   |score - q.k| <= (sqrt(32) / 254 + rho (1 + sqrt(32) / 254)) |q| |k|
 *                    + 2^-20 |q| |k|
 * where rho = max_j |c8[j] / lambda - C_j| / |C_j| (the centroid step):
 * the query step d_b / 2 = m_b / 254 over a block costs at most
 * |k_b|_1 m_b / 254 <= sqrt(32) |k_b| |q_b| / 254, the centroid step
 * rho |k_b| |q'_b|, and Cauchy-Schwarz over the blocks gives the sum. That is
 * <= 0.0248 |q||k| for Turbo3 (rho 0.0025) and <= 0.0341 |q||k| for Turbo4
 * (rho 0.0115); both are reached only by adversarial rows (one large query
 * value per block, the rest at half steps): on Gaussian rows the RMS error
 * is about 2^-10 |q||k|. A query holding a non-finite value gives NaN
 * scores.
 *
 * QJL keys. The sketch y (256 floats) becomes 64 tables of 16 entries, one
 * per 4 sign bits (nibble g = bits 4g .. 4g+3 of the sign words):
 * T_g[v] = sum_{i<4} (bit i of v ? +y[4g+i] : -y[4g+i]) (summed i = 0..3
 * from +0), M = max |T_g[v]|, t8 = clamp(lrintf(T * (127 / M))), d = M / 127;
 * with I = sum_g t8[g][nibble_g] (exact) the score is
 *   (bf16(norm) * ORVIK_QJL_SCORE_FACTOR) * ((float)I * d),
 * within 32 * d * |bf16(norm) * ORVIK_QJL_SCORE_FACTOR| (+ 2^-21 relative)
 * of the float tables' score: <= (128 / 127) * ORVIK_QJL_SCORE_FACTOR *
 * |row|_max * |q| * |k|, |row|_max the longest row of the projection.
 */
#define ORVIK_ISCORE_TURBO3 3
#define ORVIK_ISCORE_TURBO4 4

/* The centroids as integers and 1 / lambda. */
ORVIK_CODEC_INTERNAL extern const int8_t ORVIK_ISCORE_T3_C8[8];
ORVIK_CODEC_INTERNAL extern const int8_t ORVIK_ISCORE_T4_C8[16];
#define ORVIK_ISCORE_T3_INV_LAMBDA (1.0f / 653.95f)
#define ORVIK_ISCORE_T4_INV_LAMBDA (1.0f / 23.1145f)

/* A quantised Turbo query (288 bytes): the bytes, their negations and
 * their block sums serve the vector levels' forms of the same sums. */
typedef struct {
    int8_t q[128];
    int8_t qneg[128];  /* -q */
    int32_t qsum[4];   /* sum of q over each block of 32 */
    float scale[4];    /* (m_b / 127) * inv_lambda */
} orvik_iquery;

/* A quantised QJL query (1028 bytes). */
typedef struct {
    int8_t tab[64][16];
    float step; /* d = M / 127 */
} orvik_iquery_qjl;

/* Turbo3-TCQ keys: the codebook as int16, c16[j] = lrintf(CB_j * lambda)
 * with lambda = 2047 / max |CB| (orvik_iscore_tcq_lambda), the query as
 * int16 per 32 values (q16 = clamp(lrintf(x * (32767 / m_b)), +-32767),
 * scale_b = (m_b / 32767) / lambda); with s the row's half scale and
 * I_b = sum c16[idx_i] q16_i (exact, |I_b| < 2^31),
 *   f_b = (float)I_b * (scale_b * s),  score = ((f_0 + f_1) + f_2) + f_3,
 * within sqrt(32) / 65534 |q||k| + s sqrt(128) / (2 lambda) |q|
 * (+ 2^-20 |q||k|) of q.k; lambda is about 7154, so the second term is
 * 7.9e-4 s |q|, about 9e-4 |q||k| since |k| = s sqrt(E) with E, the
 * reconstruction energy of a normalised row, near 1 (0.88 at least on
 * random rows). Measured: at most 1.5e-4 |q||k|. */
typedef struct {
    int16_t q[128];
    float scale[4];
} orvik_iquery16;
ORVIK_CODEC_INTERNAL void orvik_iquery_tcq(const float *x, orvik_iquery16 *out);
ORVIK_CODEC_INTERNAL float orvik_iscore_tcq_lambda(void);
/* The int16 pair table: entry w = c16[w & 511] | c16[w >> 3] << 16. */
ORVIK_CODEC_INTERNAL const int32_t *orvik_tcq_pair_table16(void);
typedef void (*orvik_iscore_tcq_fn)(const uint8_t *k, size_t stride, int64_t n, const orvik_iquery16 *const *q,
                                    int nq, float *out, int64_t ld);

/* x: 128 floats in the key's domain; fmt ORVIK_ISCORE_TURBO3 or _TURBO4. */
ORVIK_CODEC_INTERNAL void orvik_iquery_turbo(const float *x, int fmt, orvik_iquery *out);
/* y: the query's 256-value sketch. */
ORVIK_CODEC_INTERNAL void orvik_iquery_qjl_build(const float *y, orvik_iquery_qjl *out);

/* out[m * ld + t] = the score of query m and key t (t < n, key t at
 * k + t * stride) for nq queries; the same form as the CPU backend's. */
typedef void (*orvik_iscore_fn)(const uint8_t *k, size_t stride, int64_t n, const orvik_iquery *const *q, int nq,
                                float *out, int64_t ld);
typedef void (*orvik_iscore_qjl_fn)(const uint8_t *k, size_t stride, int64_t n, const orvik_iquery_qjl *const *q,
                                    int nq, float *out, int64_t ld);

/* Turbo3-TCQ rows decoded by pairs: a 12-bit field at stream bit 6p holds
 * the codebook indices of values 2p (its low 9 bits) and 2p + 1 (its high
 * 9), so one entry of a 4096-entry table of value pairs gives both.
 * dst[i] = ORVIK_TURBO3_TCQ_CODEBOOK[index i] * half scale, the values
 * orvik_dequantize_turbo3_tcq's codebook step gives (before its rotation). */
typedef void (*orvik_tcq_decode_fn)(const block_turbo3_tcq *b, float *dst);
/* The pair table: pair w = {CB[w & 511], CB[w >> 3]} as 8192 floats. */
ORVIK_CODEC_INTERNAL const float *orvik_tcq_pair_table(void);

/* The portable level (iscore.c), which defines every level's results. */
ORVIK_CODEC_INTERNAL void orvik_iscore_turbo3_portable(const uint8_t *k, size_t stride, int64_t n,
                                                      const orvik_iquery *const *q, int nq, float *out, int64_t ld);
ORVIK_CODEC_INTERNAL void orvik_iscore_turbo4_portable(const uint8_t *k, size_t stride, int64_t n,
                                                      const orvik_iquery *const *q, int nq, float *out, int64_t ld);
ORVIK_CODEC_INTERNAL void orvik_iscore_qjl_portable(const uint8_t *k, size_t stride, int64_t n,
                                                   const orvik_iquery_qjl *const *q, int nq, float *out, int64_t ld);
ORVIK_CODEC_INTERNAL void orvik_tcq_decode_portable(const block_turbo3_tcq *b, float *dst);
ORVIK_CODEC_INTERNAL void orvik_iscore_tcq_portable(const uint8_t *k, size_t stride, int64_t n,
                                                   const orvik_iquery16 *const *q, int nq, float *out, int64_t ld);

struct orvik_iscore_table {
    const char *name;
    orvik_iscore_fn turbo3, turbo4;
    orvik_iscore_qjl_fn qjl;
    orvik_tcq_decode_fn tcq_decode;
    orvik_iscore_tcq_fn tcq;
};

/* The table of `level` (or the first level below it that has one), and of
 * the level in use. */
ORVIK_CODEC_INTERNAL const struct orvik_iscore_table *orvik_iscore_kernels_at(int level);
ORVIK_CODEC_INTERNAL const struct orvik_iscore_table *orvik_iscore_kernels(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVIK_CODEC_INTERNAL_H */
