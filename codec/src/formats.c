/* The format table of orvik_formats.h: one entry per storage format, with
 * the row functions that apply the codec's block functions to rows of any
 * accepted length. */
#include "orvik_formats.h"

#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

/* ---- the default QJL projection ---- */

static _Atomic(float *) g_default_proj;

const float *orvik_qjl_default_projection(void) {
    float *p = atomic_load_explicit(&g_default_proj, memory_order_acquire);
    if (p) return p;
    float *mine = malloc(sizeof(float) * ORVIK_QJL_PROJECTION_FLOATS);
    if (!mine) return NULL;
    orvik_qjl_make_projection(mine, ORVIK_QJL_DEFAULT_SEED);
    float *expected = NULL;
    if (atomic_compare_exchange_strong_explicit(&g_default_proj, &expected, mine, memory_order_acq_rel,
                                                memory_order_acquire))
        return mine; /* kept for the life of the process */
    free(mine);      /* another thread's copy won; the two are equal */
    return expected;
}

/* ---- row functions ---- */

/* Blocks of `bv` values in a row of n: the count, or 0 when n does not split
 * (128-value formats need whole rows of 128, which bv = 128 ensures). */
static int64_t blocks_of(int64_t n, int64_t bv) { return n > 0 && n % bv == 0 ? n / bv : 0; }

/* One loop of a block function over the row: QUANT(src block, dst block). */
#define ROW_QUANTIZE(fn, bv, block_t, call)                                                                            \
  static int fn(const float *src, void *dst, int64_t n, const float *proj) {                                           \
    (void)proj;                                                                                                        \
    const int64_t nb = blocks_of(n, bv);                                                                               \
    if (!nb) return 0;                                                                                                 \
    block_t *out = (block_t *)dst;                                                                                     \
    for (int64_t b = 0; b < nb; b++) call(src + (bv)*b, out + b);                                                      \
    return 1;                                                                                                          \
  }
#define ROW_DECODE(fn, bv, block_t, call)                                                                              \
  static int fn(const void *src, float *dst, int64_t n, const float *proj) {                                           \
    (void)proj;                                                                                                        \
    const int64_t nb = blocks_of(n, bv);                                                                               \
    if (!nb) return 0;                                                                                                 \
    const block_t *in = (const block_t *)src;                                                                          \
    for (int64_t b = 0; b < nb; b++) call(in + b, dst + (bv)*b);                                                       \
    return 1;                                                                                                          \
  }

static void f16_put(const float *x, uint16_t *h) { *h = orvik_fp32_to_fp16(*x); }
static void f16_get(const uint16_t *h, float *x) { *x = orvik_fp16_to_fp32(*h); }
ROW_QUANTIZE(q_f16, 1, uint16_t, f16_put)
ROW_DECODE(d_f16, 1, uint16_t, f16_get)

ROW_QUANTIZE(q_turbo3, 128, block_turbo3, orvik_quantize_turbo3_group)
ROW_DECODE(d_turbo3, 128, block_turbo3, orvik_dequantize_turbo3_group)
ROW_QUANTIZE(q_turbo4, 128, block_turbo4, orvik_quantize_turbo4_block)
ROW_DECODE(d_turbo4, 128, block_turbo4, orvik_dequantize_turbo4_block)
ROW_QUANTIZE(q_tcq, 128, block_turbo3_tcq, orvik_quantize_turbo3_tcq_block)
ROW_DECODE(d_tcq, 128, block_turbo3_tcq, orvik_dequantize_turbo3_tcq_block)
ROW_QUANTIZE(q_int8, 32, block_q8_0, orvik_quantize_q8_0_block)
ROW_DECODE(d_int8, 32, block_q8_0, orvik_dequantize_q8_0_block)
ROW_QUANTIZE(q_int4, 32, block_q4_0, orvik_quantize_q4_0_block)
ROW_DECODE(d_int4, 32, block_q4_0, orvik_dequantize_q4_0_block)
ROW_DECODE(d_tbq3, 32, block_tbq3, orvik_tbq3_decode_block_uncond)
ROW_DECODE(d_tbq4, 32, block_tbq4, orvik_tbq4_decode_block_uncond)

/* The Turbo4 layout is the TBQ4 one (four sub-blocks of a half scale and
 * sixteen index bytes, the same codebook values), so the TBQ4 decoder, which
 * undoes the 32-point transform, reads Turbo4 rows back in the input domain. */
static int dq_turbo4(const void *src, float *dst, int64_t n, const float *proj) {
    return n % 128 == 0 ? d_tbq4(src, dst, n, proj) : 0;
}

/* TBQ rows: whole 128-value rows through the four-block row quantiser (the
 * same bytes as four block calls), a 64-value tail block by block. */
#define TBQ_QUANTIZE(fn, block_t, row_call, block_call)                                                                \
  static int fn(const float *src, void *dst, int64_t n, const float *proj) {                                           \
    (void)proj;                                                                                                        \
    const int64_t nb = blocks_of(n, 32);                                                                               \
    if (!nb) return 0;                                                                                                 \
    block_t *out = (block_t *)dst;                                                                                     \
    int64_t b = 0;                                                                                                     \
    for (; b + 4 <= nb; b += 4) row_call(src + 32 * b, out + b);                                                       \
    for (; b < nb; b++) block_call(src + 32 * b, out + b);                                                             \
    return 1;                                                                                                          \
  }
TBQ_QUANTIZE(q_tbq3, block_tbq3, orvik_quantize_tbq3_row, orvik_quantize_tbq3_block)
TBQ_QUANTIZE(q_tbq4, block_tbq4, orvik_quantize_tbq4_row, orvik_quantize_tbq4_block)

static int q_polar(const float *src, void *dst, int64_t n, const float *proj) {
    (void)proj;
    if (!blocks_of(n, 128)) return 0;
    orvik_polar_quantize_row(src, (block_q4_polar *)dst, n, 0);
    return 1;
}
static int q_polar_qjl(const float *src, void *dst, int64_t n, const float *proj) {
    (void)proj;
    if (!blocks_of(n, 128)) return 0;
    orvik_polar_quantize_row(src, (block_q4_polar *)dst, n, 1);
    return 1;
}
static int d_polar(const void *src, float *dst, int64_t n, const float *proj) {
    (void)proj;
    if (!blocks_of(n, 128)) return 0;
    orvik_polar_dequantize_row((const block_q4_polar *)src, dst, n, 0);
    return 1;
}
static int d_polar_qjl(const void *src, float *dst, int64_t n, const float *proj) {
    (void)proj;
    if (!blocks_of(n, 128)) return 0;
    orvik_polar_dequantize_row((const block_q4_polar *)src, dst, n, 1);
    return 1;
}

static int q_qjl(const float *src, void *dst, int64_t n, const float *proj) {
    const int64_t nb = blocks_of(n, 128);
    if (!proj) proj = orvik_qjl_default_projection();
    if (!nb || !proj) return 0;
    for (int64_t b = 0; b < nb; b++) orvik_qjl_quantize_row(src + 128 * b, proj, (block_qjl1_256 *)dst + b);
    return 1;
}
static int d_qjl(const void *src, float *dst, int64_t n, const float *proj) {
    const int64_t nb = blocks_of(n, 128);
    if (!proj) proj = orvik_qjl_default_projection();
    if (!nb || !proj) return 0;
    for (int64_t b = 0; b < nb; b++) orvik_qjl_dequantize_row((const block_qjl1_256 *)src + b, proj, dst + 128 * b);
    return 1;
}

/* ---- scorers ---- */

#define ROW_SCORE(fn, block_t, call)                                                                                   \
  static void fn(const float *q, const void *rows, int32_t n_rows, float *out) {                                       \
    const block_t *b = (const block_t *)rows;                                                                          \
    for (int32_t r = 0; r < n_rows; r++) out[r] = call(q, b + r);                                                      \
  }
ROW_SCORE(s_turbo3, block_turbo3, orvik_dot_q_turbo3)
ROW_SCORE(s_turbo4, block_turbo4, orvik_dot_q_turbo4)
ROW_SCORE(s_tcq, block_turbo3_tcq, orvik_dot_q_turbo3_tcq)

static void s_polar(const float *q, const void *rows, int32_t n_rows, float *out) {
    orvik_polar_mul_mv((const block_q4_polar *)rows, q, n_rows, 0, out);
}
static void s_polar_qjl(const float *q, const void *rows, int32_t n_rows, float *out) {
    orvik_polar_mul_mv((const block_q4_polar *)rows, q, n_rows, 1, out);
}
static void s_qjl(const float *q, const void *rows, int32_t n_rows, float *out) {
    orvik_qjl_mul_mv((const block_qjl1_256 *)rows, q, n_rows, out);
}

/* ---- the table ---- */

#define KV (ORVIK_ROLE_KEY | ORVIK_ROLE_VALUE)
#define K ORVIK_ROLE_KEY
#define V ORVIK_ROLE_VALUE
#define IN ORVIK_DOMAIN_INPUT
#define ROT ORVIK_DOMAIN_TURBO_ROTATED
#define T32 ORVIK_DOMAIN_TRANSFORMED32
#define H128 ORVIK_DOMAIN_HADAMARD128
#define SKETCH ORVIK_DOMAIN_QJL_SKETCH

/* Tensor type ids (default numbering, Metal numbering). */
#define T_F16 1, 1
#define T_Q4_0 2, 2
#define T_Q8_0 8, 8
#define T_TBQ3 43, 44
#define T_TURBO4 44, 45
#define T_QJL 46, 46
#define T_POLAR 47, 47
#define T_TCQ 48, 48
#define T_TBQ4 49, 49

/* Where a block record keeps its half (bfloat16) scale or norm: one per record. */
#define HALF(record, field) offsetof(record, field), sizeof(record), 0
#define BF16(record, field) offsetof(record, field), sizeof(record), 1

/* clang-format off */
static const orvik_format g_formats[] = {
    /* name, file id, type ids, type name, type block, row bytes, block values, block bytes, roles,
     * code domain, decode domain, bits, small head, residual, query floats, functions, halves */
    {"f16", 1, T_F16, "f16", 1, 256, 1, 2, KV, IN, IN, 16.0f, 64, 0, 0, q_f16, d_f16, d_f16, NULL, 0, 2, 0},
    /* A scored key, read by the tensor type TBQ3 as one block_turbo3. */
    {"turbo3", 2, T_TBQ3, NULL, 128, ORVIK_TURBO3_ROW_BYTES, 128, ORVIK_TURBO3_ROW_BYTES, K, ROT, ROT, 3.5f, 0, 0, 128,
     q_turbo3, d_turbo3, NULL, s_turbo3, HALF(block_turbo3_sub, scale)},
    {"turbo4", 3, T_TURBO4, "turbo4", 128, ORVIK_TURBO4_ROW_BYTES, 128, ORVIK_TURBO4_ROW_BYTES, K, T32, T32, 4.5f, 0, 0,
     128, q_turbo4, d_turbo4, dq_turbo4, s_turbo4, HALF(block_turbo4_sub, scale)},
    {"tbq3", 4, T_TBQ3, "tbq3", 32, ORVIK_TBQ3_ROW_BYTES, 32, ORVIK_TBQ3_BLOCK_BYTES, V, T32, IN, 3.5f, 64, 0, 0,
     q_tbq3, d_tbq3, d_tbq3, NULL, HALF(block_tbq3, scale)},
    {"tbq4", 5, T_TBQ4, "tbq4", 32, ORVIK_TBQ4_ROW_BYTES, 32, ORVIK_TBQ4_BLOCK_BYTES, KV, T32, IN, 4.5f, 64, 0, 0,
     q_tbq4, d_tbq4, d_tbq4, NULL, HALF(block_tbq4, scale)},
    {"turbo3_tcq", 6, T_TCQ, "turbo3_tcq", 128, ORVIK_TURBO3_TCQ_ROW_BYTES, 128, ORVIK_TURBO3_TCQ_ROW_BYTES, K, ROT,
     ROT, 3.25f, 0, 0, 128, q_tcq, d_tcq, NULL, s_tcq, HALF(block_turbo3_tcq, scale)},
    {"polar", 7, T_POLAR, "q4_polar", 128, ORVIK_POLAR_ROW_BYTES, 128, ORVIK_POLAR_ROW_BYTES, KV, H128, IN, 5.125f, 0,
     0, 128, q_polar, d_polar, d_polar, s_polar, HALF(block_q4_polar, norm)},
    {"polar_qjl", 8, T_POLAR, NULL, 128, ORVIK_POLAR_ROW_BYTES, 128, ORVIK_POLAR_ROW_BYTES, KV, H128, IN, 5.125f, 0, 1,
     128, q_polar_qjl, d_polar_qjl, d_polar_qjl, s_polar_qjl, HALF(block_q4_polar, norm)},
    {"qjl", 9, T_QJL, "qjl1_256", 128, ORVIK_QJL_ROW_BYTES, 128, ORVIK_QJL_ROW_BYTES, K, SKETCH, IN, 2.125f, 0, 0,
     ORVIK_QJL_PROJ_DIM, q_qjl, d_qjl, d_qjl, s_qjl, BF16(block_qjl1_256, norm)},
    {"int8", 10, T_Q8_0, "q8_0", 32, ORVIK_Q8_0_ROW_BYTES, 32, ORVIK_Q8_0_BLOCK_BYTES, KV, IN, IN, 8.5f, 64, 0, 0,
     q_int8, d_int8, d_int8, NULL, HALF(block_q8_0, d)},
    {"int4", 11, T_Q4_0, "q4_0", 32, ORVIK_Q4_0_ROW_BYTES, 32, ORVIK_Q4_0_BLOCK_BYTES, KV, IN, IN, 4.5f, 64, 0, 0,
     q_int4, d_int4, d_int4, NULL, HALF(block_q4_0, d)},
};
/* clang-format on */
#define N_FORMATS ((int32_t)(sizeof g_formats / sizeof g_formats[0]))

int32_t orvik_format_count(void) { return N_FORMATS; }

const orvik_format *orvik_format_at(int32_t i) { return i >= 0 && i < N_FORMATS ? &g_formats[i] : NULL; }

const orvik_format *orvik_format_by_name(const char *name) {
    if (!name) return NULL;
    for (int32_t i = 0; i < N_FORMATS; i++)
        if (strcmp(g_formats[i].name, name) == 0) return &g_formats[i];
    return NULL;
}

const orvik_format *orvik_format_by_file_id(uint32_t file_id) {
    for (int32_t i = 0; i < N_FORMATS; i++)
        if (g_formats[i].file_id == file_id) return &g_formats[i];
    return NULL;
}

const orvik_format *orvik_format_by_type(int32_t type_id, int metal) {
    for (int32_t i = 0; i < N_FORMATS; i++) {
        const orvik_format *f = &g_formats[i];
        if (f->type_name && (metal ? f->type_id_metal : f->type_id) == type_id) return f;
    }
    return NULL;
}

const orvik_format *orvik_format_for_role(int32_t type_id, int metal, uint32_t role, int polar_residual) {
    for (int32_t i = 0; i < N_FORMATS; i++) {
        const orvik_format *f = &g_formats[i];
        if ((metal ? f->type_id_metal : f->type_id) == type_id && (f->roles & role) && role &&
            (f->polar_residual != 0) == (polar_residual != 0))
            return f;
    }
    return NULL;
}

int orvik_format_takes_head(const orvik_format *f, int64_t head_dim) {
    if (!f || head_dim < 1) return 0;
    return head_dim % 128 == 0 || head_dim == f->small_head;
}

size_t orvik_format_row_bytes(const orvik_format *f, int64_t n) {
    if (!f || n < 1 || n % f->block_values != 0) return 0;
    return (size_t)(n / f->block_values) * f->block_bytes;
}

size_t orvik_format_names(uint32_t roles, int64_t head_dim, char *buf, size_t size) {
    size_t len = 0;
    for (int32_t i = 0; i < N_FORMATS; i++) {
        const orvik_format *f = &g_formats[i];
        if ((f->roles & roles) != roles || (head_dim && !orvik_format_takes_head(f, head_dim))) continue;
        const char *parts[2] = {len ? ", " : "", f->name};
        for (int p = 0; p < 2; p++)
            for (const char *c = parts[p]; *c; c++, len++)
                if (len + 1 < size) buf[len] = *c;
    }
    if (size) buf[len < size ? len : size - 1] = '\0';
    return len;
}
