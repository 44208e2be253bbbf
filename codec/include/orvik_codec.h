/*
 * orvik_codec.h - the reference codec for a compressed key/value cache.
 *
 * Nine block formats and two fused decode-attention kernels, as plain C
 * functions over caller-owned buffers. Every numeric result is fixed bit for
 * bit (operation order, rounding, fused multiply-adds), so independent
 * implementations agree exactly or within the probes' tolerance.
 *
 * Conventions:
 *  - A row is one attention head: 128 floats (ORVIK_HEAD_DIM).
 *  - Every multi-byte block field is little-endian; bit streams are
 *    little-endian (bit n is bit n % 8 of byte n / 8).
 *  - Functions never allocate unless stated, never log (one exception: an
 *    ORVIK_SIMD value the codec does not understand is reported once on
 *    stderr), and have no error returns: an invalid count makes a function
 *    return without writing.
 *  - No input value and no block byte pattern makes a function read or write
 *    outside the buffers its contract names.
 *  - Inputs come first, then counts and flags, outputs last (except
 *    orvik_polar_mul_mv and the fused kernels, whose output follows the counts).
 */
#ifndef ORVIK_CODEC_H
#define ORVIK_CODEC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#  error "orvik_codec: block structs store little-endian fields natively; big-endian hosts are not supported"
#endif

#if defined(_WIN32) && defined(ORVIK_CODEC_SHARED)
#  ifdef ORVIK_CODEC_BUILDING
#    define ORVIK_API __declspec(dllexport)
#  else
#    define ORVIK_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define ORVIK_API __attribute__((visibility("default")))
#else
#  define ORVIK_API
#endif

/* ------------------------------------------------------------------------ */
/* Sizes                                                                    */
/* ------------------------------------------------------------------------ */

#define ORVIK_HEAD_DIM 128     /* floats per row (one attention head)   */
#define ORVIK_QJL_PROJ_DIM 256 /* QJL projections per key / query sketch */
/* 32768 floats: the projection matrix */
#define ORVIK_QJL_PROJECTION_FLOATS (ORVIK_HEAD_DIM * ORVIK_QJL_PROJ_DIM)

/* Bytes of one 128-value row in each format. */
#define ORVIK_TURBO3_ROW_BYTES 56     /* one block_turbo3                       */
#define ORVIK_TURBO4_ROW_BYTES 72     /* one block_turbo4                       */
#define ORVIK_TURBO3_TCQ_ROW_BYTES 52 /* one block_turbo3_tcq                   */
#define ORVIK_TBQ3_BLOCK_BYTES 14     /* one block_tbq3 (32 values)             */
#define ORVIK_TBQ4_BLOCK_BYTES 18     /* one block_tbq4 (32 values)             */
#define ORVIK_TBQ3_ROW_BYTES 56       /* four block_tbq3                        */
#define ORVIK_TBQ4_ROW_BYTES 72       /* four block_tbq4                        */
#define ORVIK_QJL_ROW_BYTES 34        /* one block_qjl1_256                     */
#define ORVIK_POLAR_ROW_BYTES 82      /* one block_q4_polar                     */
#define ORVIK_Q8_0_BLOCK_BYTES 34     /* one block_q8_0 (32 values)             */
#define ORVIK_Q4_0_BLOCK_BYTES 18     /* one block_q4_0 (32 values)             */
#define ORVIK_Q8_0_ROW_BYTES 136      /* four block_q8_0                        */
#define ORVIK_Q4_0_ROW_BYTES 72       /* four block_q4_0                        */

/* Bytes needed for n_rows rows of a format; usable in constant expressions. */
#define ORVIK_ROWS_BYTES(row_bytes, n_rows) ((row_bytes) * (n_rows))

/* ------------------------------------------------------------------------ */
/* Block records                                                            */
/* ------------------------------------------------------------------------ */

/* 32 values of a Turbo3 group: half scale, 2 low index bits per value, 1 high bit. */
typedef struct {
    uint16_t scale;   /* half; identical in the four sub-blocks of a group */
    uint8_t qs[8];    /* value j: bits 2(j%4), 2(j%4)+1 of byte j/4         */
    uint8_t signs[4]; /* value j: bit j%8 of byte j/8 (index bit 2)         */
} block_turbo3_sub;

/* One 128-value row, normalised and Turbo-rotated, 3-bit centroid indices. */
typedef struct {
    block_turbo3_sub sub[4];
} block_turbo3;

/* 32 values of a Turbo4 block: half rms scale, 4-bit indices. */
typedef struct {
    uint16_t scale; /* half: rms of the transformed sub-block            */
    uint8_t qs[16]; /* byte j: index of value j (low), value j+16 (high) */
} block_turbo4_sub;

/* One 128-value row as four independent 32-value sub-blocks. */
typedef struct {
    block_turbo4_sub sub[4];
} block_turbo4;

/* One 128-value row, trellis-coded: 2 start symbols + 128 symbols of 3 bits. */
typedef struct {
    uint16_t scale; /* half                                               */
    uint8_t qs[49]; /* 392-bit stream; bits 390, 391 zero                 */
    uint8_t pad;    /* zero                                               */
} block_turbo3_tcq;

/* 32 values, 3-bit indices into ORVIK_TBQ3_CODEBOOK. */
typedef struct {
    uint16_t scale; /* half: rms of the transformed values                */
    uint8_t qs[12]; /* 96-bit stream, value i at bits 3i..3i+2            */
} block_tbq3;

/* 32 values, 4-bit indices into ORVIK_TBQ4_CODEBOOK. */
typedef struct {
    uint16_t scale; /* half: rms of the transformed values                */
    uint8_t qs[16]; /* byte j: index of value j (low), value j+16 (high) */
} block_tbq4;

/* QJL sketch of one 128-value key row. */
typedef struct {
    uint8_t signs[32]; /* bit j: projection j strictly positive             */
    uint16_t norm;     /* bfloat16 L2 norm of the key row                    */
} block_qjl1_256;

/* PolarQuant 4-bit row with optional residual sign bit. */
typedef struct {
    uint16_t norm;         /* half L2 norm                                   */
    uint8_t codes[64];     /* byte k: code 2k (low nibble), 2k+1 (high)      */
    uint8_t residual_sign; /* bit 0: projected residual > 0                  */
    uint8_t reserved[15];  /* zero                                           */
} block_q4_polar;

/* 32 values as 8-bit codes: value j is qs[j] x d. */
typedef struct {
    uint16_t d;    /* half: largest magnitude / 127                       */
    int8_t qs[32]; /* code of value j                                      */
} block_q8_0;

/* 32 values as 4-bit codes: value j is (code j - 8) x d. */
typedef struct {
    uint16_t d;     /* half: the value of largest magnitude / -8          */
    uint8_t qs[16]; /* byte j: code of value j (low), value j+16 (high)   */
} block_q4_0;

#ifdef __cplusplus
#  define ORVIK_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#  define ORVIK_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
ORVIK_STATIC_ASSERT(sizeof(block_turbo3) == ORVIK_TURBO3_ROW_BYTES, "block_turbo3 is 56 bytes");
ORVIK_STATIC_ASSERT(sizeof(block_turbo4) == ORVIK_TURBO4_ROW_BYTES, "block_turbo4 is 72 bytes");
ORVIK_STATIC_ASSERT(sizeof(block_turbo3_tcq) == ORVIK_TURBO3_TCQ_ROW_BYTES, "block_turbo3_tcq is 52 bytes");
ORVIK_STATIC_ASSERT(sizeof(block_tbq3) == ORVIK_TBQ3_BLOCK_BYTES, "block_tbq3 is 14 bytes");
ORVIK_STATIC_ASSERT(sizeof(block_tbq4) == ORVIK_TBQ4_BLOCK_BYTES, "block_tbq4 is 18 bytes");
ORVIK_STATIC_ASSERT(sizeof(block_qjl1_256) == ORVIK_QJL_ROW_BYTES, "block_qjl1_256 is 34 bytes");
ORVIK_STATIC_ASSERT(sizeof(block_q4_polar) == ORVIK_POLAR_ROW_BYTES, "block_q4_polar is 82 bytes");
ORVIK_STATIC_ASSERT(sizeof(block_q8_0) == ORVIK_Q8_0_BLOCK_BYTES, "block_q8_0 is 34 bytes");
ORVIK_STATIC_ASSERT(sizeof(block_q4_0) == ORVIK_Q4_0_BLOCK_BYTES, "block_q4_0 is 18 bytes");

/* ======================================================================== */
/* Turbo codec unit                                                         */
/* ======================================================================== */

/*
 * Contracts of the Turbo unit. Every pointer must be valid for the sizes its
 * line names; nothing outside them is read or written, whatever the float
 * values or block bytes. Blocks and rows need their natural alignment (2 bytes
 * for blocks, 4 for floats). Unless its line says otherwise a function keeps
 * no state, allocates nothing, cannot fail and is reentrant on distinct
 * outputs; every byte pattern is a valid block to decode.
 *
 * The codec picks its SIMD level at run time (detected once): AVX-512, AVX2 or
 * portable on x86-64, NEON on arm64, portable elsewhere. The environment variable
 * ORVIK_SIMD=portable|avx2|avx512|neon caps it for both units (the older
 * ORVIK_CODEC_SIMD, which also takes "scalar", caps it too); a level the
 * machine lacks stands for the best it has below it. Every level gives the
 * same bits (except which NaN payload comes out where two different NaNs meet
 * in one operation).
 */

/* Reads nothing else; returns the half of f, round to nearest with ties away from zero; +-inf and |f| >= 65520 give +-inf, every NaN the quiet NaN 0x7E00 with f's sign. */
ORVIK_API uint16_t orvik_fp32_to_fp16(float f);
/* Returns the float of half h exactly; infinities keep their sign, NaNs their sign and payload (a signalling NaN stays signalling). */
ORVIK_API float orvik_fp16_to_fp32(uint16_t h);

/* Reads and writes x[0..127] in place: signs1, unnormalised WHT, x 1/sqrt(128), signs2; a NaN or infinity makes every output NaN or infinite. */
ORVIK_API void orvik_turbo_rotate_forward(float *x);

ORVIK_API extern const float ORVIK_TURBO_WHT_SIGNS1[128];
ORVIK_API extern const float ORVIK_TURBO_WHT_SIGNS2[128];
ORVIK_API extern const int8_t ORVIK_TBQ_SIGNS_32_FORK[32];

/* Turbo3 group (56 bytes per 128-value row). */
ORVIK_API extern const float ORVIK_TURBO_CENTROIDS_3BIT[8];
ORVIK_API extern const float ORVIK_TURBO_MID_3BIT[7];
/* Reads src[0..127] (unchanged), writes all 56 bytes of *dst; a NaN or infinity in src gives every index 7 and a half NaN / infinity scale. */
ORVIK_API void orvik_quantize_turbo3_group(const float *src, block_turbo3 *dst);
/* Reads the 56 bytes of *src, writes dst[0..127] (rotated domain): centroid x that sub-block's scale; NaN / infinite scales give NaN / infinite values. */
ORVIK_API void orvik_dequantize_turbo3_group(const block_turbo3 *src, float *dst);
/* Reads q[0..127] and the 56 bytes of *b; returns the index-order double-precision dot of q with the dequantised row, rounded to float (non-finite in, non-finite out). */
ORVIK_API float orvik_dot_q_turbo3(const float *q, const block_turbo3 *b);

/* Turbo4 block (72 bytes per 128-value row). */
ORVIK_API extern const float ORVIK_TURBO_CENTROIDS_4BIT[16];
ORVIK_API extern const float ORVIK_TURBO_MID_4BIT[15];
/* Reads src[0..127] (unchanged), writes all 72 bytes of *dst; each 32-value sub-block on its own: a NaN, or infinities that meet in the 32-point transform (inf - inf: two or more, or one beside values that overflow the transform), give a half NaN scale, any other infinity a half infinity scale, and either gives every index of that sub-block 15. */
ORVIK_API void orvik_quantize_turbo4_block(const float *src, block_turbo4 *dst);
/* Reads the 72 bytes of *src, writes dst[0..127] (transformed domain): centroid x that sub-block's scale; NaN / infinite scales give NaN / infinite values. */
ORVIK_API void orvik_dequantize_turbo4_block(const block_turbo4 *src, float *dst);
/* Reads q[0..127] and the 72 bytes of *b; returns the index-order double-precision dot of q with the dequantised row, rounded to float (non-finite in, non-finite out). */
ORVIK_API float orvik_dot_q_turbo4(const float *q, const block_turbo4 *b);

/* Turbo3 TCQ block (52 bytes per 128-value row). Entry c = s[k-2] + 8 s[k-1] + 64 s[k]. */
ORVIK_API extern const float ORVIK_TURBO3_TCQ_CODEBOOK[512];
/* Reads src[0..127] (unchanged), writes all 52 bytes of *dst; reentrant (per-thread work tables, 51,264 bytes for each calling thread); a NaN or infinity in src gives an all-zero stream and a half NaN / infinity scale. */
ORVIK_API void orvik_quantize_turbo3_tcq_block(const float *src, block_turbo3_tcq *dst);
/* Reads the 52 bytes of *src (any bit pattern; byte 51 unused), writes dst[0..127] (rotated domain): codebook entry x scale; reentrant; NaN / infinite scales give NaN / infinite values. */
ORVIK_API void orvik_dequantize_turbo3_tcq_block(const block_turbo3_tcq *src, float *dst);
/* Reads q[0..127] and the 52 bytes of *b; returns the index-order double-precision dot of q with the dequantised row, rounded to float; reentrant (non-finite in, non-finite out). */
ORVIK_API float orvik_dot_q_turbo3_tcq(const float *q, const block_turbo3_tcq *b);

/* TBQ3 / TBQ4 blocks (32 values each; a 128-value row is four blocks). */
ORVIK_API extern const float ORVIK_TBQ3_CODEBOOK[8];
ORVIK_API extern const float ORVIK_TBQ4_CODEBOOK[16];
/* Reads src[0..31] (unchanged), writes all 14 bytes of *dst; zeros give 14 zero bytes; a NaN, or infinities that meet in the transform (inf - inf: two or more, or one beside values that overflow it), give a half NaN scale, any other infinity a half infinity scale, and either gives every index 7. */
ORVIK_API void orvik_quantize_tbq3_block(const float *src, block_tbq3 *dst);
/* Reads src[0..31] (unchanged), writes all 18 bytes of *dst; zeros give 18 zero bytes; a NaN, or infinities that meet in the transform (inf - inf: two or more, or one beside values that overflow it), give a half NaN scale, any other infinity a half infinity scale, and either gives every index 15. */
ORVIK_API void orvik_quantize_tbq4_block(const float *src, block_tbq4 *dst);
/* A 128-value row as four blocks: dst[k] gets exactly the bytes of orvik_quantize_tbq3_block(src + 32k, dst + k), k = 0..3; the four blocks are worked on together, so their serial chains overlap. */
ORVIK_API void orvik_quantize_tbq3_row(const float *src, block_tbq3 *dst);
/* As orvik_quantize_tbq3_row for TBQ4: dst[k] = orvik_quantize_tbq4_block(src + 32k), k = 0..3. */
ORVIK_API void orvik_quantize_tbq4_row(const float *src, block_tbq4 *dst);
/* Reads the 14 bytes of *src, writes dst[0..31] in the input domain; a scale of +-0 gives 32 +0.0, a NaN scale 32 NaNs, an infinite one infinities and NaNs. */
ORVIK_API void orvik_tbq3_decode_block_uncond(const block_tbq3 *src, float *dst);
/* Reads the 18 bytes of *src, writes dst[0..31] in the input domain; a scale of +-0 gives 32 +0.0, a NaN scale 32 NaNs, an infinite one infinities and NaNs. */
ORVIK_API void orvik_tbq4_decode_block_uncond(const block_tbq4 *src, float *dst);

/* int8 / int4 blocks (32 values each, a half scale and the codes; a 128-value
 * row is four blocks). Portable code at every SIMD level. */
/* Reads src[0..31] (unchanged), writes all 34 bytes of *dst: m = the largest
 * |x| (NaNs passed over), d = m / 127, qs[j] = x_j x (1 / d) rounded to
 * nearest, ties to even, within -127..127 (0 when d is 0 or the product is
 * NaN); the stored d is half(d). An infinity gives an infinite d. */
ORVIK_API void orvik_quantize_q8_0_block(const float *src, block_q8_0 *dst);
/* Reads the 34 bytes of *src, writes dst[0..31] = qs[j] x float(d). */
ORVIK_API void orvik_dequantize_q8_0_block(const block_q8_0 *src, float *dst);
/* Reads src[0..31] (unchanged), writes all 18 bytes of *dst: m = the first
 * value of largest |x| (NaNs passed over), with its sign, d = m / -8, code j
 * = truncate(x_j x (1 / d) + 8.5) within 0..15 (8 when d is 0, 0 when the
 * sum is NaN); the stored d is half(d). */
ORVIK_API void orvik_quantize_q4_0_block(const float *src, block_q4_0 *dst);
/* Reads the 18 bytes of *src, writes dst[0..31] = (code j - 8) x float(d). */
ORVIK_API void orvik_dequantize_q4_0_block(const block_q4_0 *src, float *dst);

/* ======================================================================== */
/* QJL, PolarQuant and fused-attention unit                                 */
/* ======================================================================== */

/* Contract lines below name what each function reads and writes; nothing
 * outside those bounds is touched, and nothing is allocated except the one
 * scratch block of the fused kernels. */

/* bfloat16 (upper half of a binary32). fp32_to_bf16: round to nearest even on the
 * bit pattern, +-inf stay inf, finite values past the last midpoint become inf; a
 * NaN stays a NaN of its sign (upper half, quiet bit set), never inf or zero.
 * bf16_to_fp32: exact (pattern << 16). */
ORVIK_API uint16_t orvik_fp32_to_bf16(float f);
ORVIK_API float orvik_bf16_to_fp32(uint16_t h);

/* QJL score factor sqrt(pi/2)/256 as a float (0x3BA06C99). */
#define ORVIK_QJL_SCORE_FACTOR 0.0048957583f

/* Writes proj[0..32767] (row-major, entry d*256 + j) with standard normal samples
 * from SplitMix64 + Marsaglia pairs; seed 0 means 66. Reads nothing else. */
ORVIK_API void orvik_qjl_make_projection(float *proj, uint64_t seed);
/* Reads key[0..127] and proj[0..32767]; writes all 34 bytes of *out (sign bit j set
 * when projection j > 0; a NaN key clears every bit; norm as bfloat16). */
ORVIK_API void orvik_qjl_quantize_row(const float *key, const float *proj, block_qjl1_256 *out);
/* Reads q[0..127] and proj[0..32767]; writes out[0..255] (NaN input propagates). */
ORVIK_API void orvik_qjl_sketch_query(const float *q, const float *proj, float *out);
/* Reads q_sketch[0..n_heads*256), keys[0..n_kv_heads*n_tokens); writes
 * scores[h*n_tokens + t] for every head h and token t. Query head h reads key head
 * h / (n_heads / n_kv_heads). Writes nothing when n_heads < 1, n_tokens < 1,
 * n_kv_heads < 1 or n_heads is not a multiple of n_kv_heads (this includes
 * n_kv_heads > n_heads). Non-finite sketches or norms give non-finite scores. */
ORVIK_API void orvik_qjl_score_qk(const float *q_sketch, const block_qjl1_256 *keys, int32_t n_heads,
                                  int32_t n_kv_heads, int32_t n_tokens, float *scores);
/* Reads keys[0..n_rows) and q_sketch[0..255]; writes out[0..n_rows), bit for bit
 * the scores orvik_qjl_score_qk gives. Nothing when n_rows < 1. */
ORVIK_API void orvik_qjl_mul_mv(const block_qjl1_256 *keys, const float *q_sketch, int32_t n_rows, float *out);
/* Reads *block and proj[0..32767]; writes out[0..127], the approximate key
 * norm * factor * P * signs (an infinite or NaN norm pattern gives non-finite rows). */
ORVIK_API void orvik_qjl_dequantize_row(const block_qjl1_256 *block, const float *proj, float *out);

ORVIK_API extern const float ORVIK_POLAR_Q4_CENTROIDS[16];
ORVIK_API extern const float ORVIK_POLAR_Q4_BOUNDARIES[15];
/* Reads and writes x[0..127]: unnormalised Walsh-Hadamard transform (H*H = 128*I). */
ORVIK_API void orvik_polar_hadamard_inplace(float *x);
/* Writes out[0..127], the fixed +-1 residual sign vector (xorshift32 from 42). */
ORVIK_API void orvik_polar_qjl_signs(float *out);
/* Reads x[0..n), writes all 82 bytes of out[0..n/128). Nothing when n < 1 or n is
 * not a multiple of 128. A row with norm <= 1e-10 codes as the zero direction; a
 * NaN coordinate takes code 15; a norm past the half range is stored as inf. */
ORVIK_API void orvik_polar_quantize_row(const float *x, block_q4_polar *out, int64_t n, int use_qjl);
/* Reads blocks[0..n/128), writes out[0..n). Nothing when n < 1 or n is not a
 * multiple of 128. use_qjl must match the writer; an inf/NaN norm gives inf/NaN. */
ORVIK_API void orvik_polar_dequantize_row(const block_q4_polar *blocks, float *out, int64_t n, int use_qjl);
/* Reads blocks[0..n_rows) and q[0..127]; writes out[0..n_rows), each the double dot
 * of q with the reconstructed row, rounded once. Nothing when n_rows < 1. */
ORVIK_API void orvik_polar_mul_mv(const block_q4_polar *blocks, const float *q, int32_t n_rows, int use_qjl,
                                  float *out);

/* Decode attention, one step: reads q_sketch[0..n_heads*256), keys and value rows
 * [0..n_kv_heads*n_tokens) (row of key/value head kv, token t at kv*n_tokens + t);
 * writes out[0..n_heads*128), head after head. Query head h attends over key/value
 * head h / (n_heads / n_kv_heads). Writes nothing when n_kv_heads < 1, n_tokens < 1,
 * n_heads is not a multiple of n_kv_heads, n_heads < 1, or the one scratch
 * allocation (2 * n_tokens floats) fails. A head whose maximum score is +-inf
 * (all scores NaN or -inf, or one +inf) gets zeros; a NaN score among finite ones
 * turns the head's row NaN. Value rows with weight 0 are never read. */
ORVIK_API void orvik_fused_attn_qjl_tbq3(const float *q_sketch, const block_qjl1_256 *keys, const block_tbq3 *values,
                                         int32_t n_heads, int32_t n_kv_heads, int32_t n_tokens, float *out,
                                         float scale);
/* As orvik_fused_attn_qjl_tbq3 with PolarQuant value rows (one block each), each
 * reconstructed with orvik_polar_dequantize_row(row, buf, 128, use_qjl). */
ORVIK_API void orvik_fused_attn_qjl_polar(const float *q_sketch, const block_qjl1_256 *keys,
                                          const block_q4_polar *values, int32_t n_heads, int32_t n_kv_heads,
                                          int32_t n_tokens, int use_qjl, float *out, float scale);

#ifdef __cplusplus
}
#endif

#endif /* ORVIK_CODEC_H */
