/*
 * Shared pieces of the two CPU checks: the xorshift input generator, the
 * comparison of a single-thread and a multi-thread output, and the scan of
 * a flash-attention output. Kept apart from the programs' main functions so
 * the tests can drive them directly.
 */
#ifndef ORVIK_CHECK_COMMON_H
#define ORVIK_CHECK_COMMON_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "ggml-backend.h"
#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 32-bit xorshift: s ^= s << 13; s ^= s >> 17; s ^= s << 5. */
uint32_t check_xorshift(uint32_t *state);
/* One advance, then ((float)(s / 4294967295.0) * 2 - 1) * 0.1. */
float check_rand_float(uint32_t *state);
void check_fill_floats(float *dst, size_t n, uint32_t *state);
/* Whole 34-byte QJL blocks: 32 sign bytes, then a bfloat16 norm in [0.25, 0.5) or [1, 2). */
void check_fill_qjl_blocks(uint8_t *dst, size_t n_bytes, uint32_t *state);
/* Whole 14-byte TBQ3 blocks: a half scale in [0.09375, 0.125), then 12 index bytes. */
void check_fill_tbq3_blocks(uint8_t *dst, size_t n_bytes, uint32_t *state);
/* Float to half by truncation of the mantissa (no rounding). */
uint16_t check_fp32_to_fp16_trunc(float f);

/* Single-thread reference against multi-thread result. */
struct mt_compare {
    size_t n;
    size_t mismatches;   /* positions whose 32-bit patterns differ           */
    double max_abs_diff; /* largest |ref - mt| over mismatches (NaN skipped)  */
    bool any_nan;
    bool ref_all_zero; /* every ref value == 0 (true for n = 0)             */
};
void mt_compare_outputs(const float *ref, const float *mt, size_t n, struct mt_compare *out);
bool mt_compare_passed(const struct mt_compare *c);
/* "[label] n_out=... bit-mismatches=... max_abs_diff=... any_nan=... ref_all_zero=..." */
void mt_compare_print(FILE *f, const char *label, const struct mt_compare *c);

typedef struct ggml_tensor *(*mt_builder)(struct ggml_context *ctx, struct ggml_tensor *q, struct ggml_tensor *k,
                                          struct ggml_tensor *v);
/* How run_op_check computes the graph with n_threads threads; the default
 * sets the thread count and calls ggml_backend_graph_compute. */
typedef enum ggml_status (*mt_compute_fn)(ggml_backend_t backend, struct ggml_cgraph *graph, struct ggml_tensor *out,
                                          int n_threads, void *user);

/* The determinism check of one operation: 0 on pass, 1 on any failure. */
int run_op_check(const char *label, mt_builder builder, bool has_v);
int run_op_check_with(const char *label, mt_builder builder, bool has_v, mt_compute_fn compute, void *user);
/* A new malloc'd copy of the tensor's floats (element count x 4 bytes);
 * NULL when the tensor is empty or memory runs out. */
float *dup_floats(const struct ggml_tensor *t);

/* The plausibility scan of a flash-attention output. */
struct fa_scan {
    size_t n, nan, inf, nonzero;
    float maxabs;
};
void fa_scan_outputs(const float *out, size_t n, struct fa_scan *s);
bool fa_scan_passed(const struct fa_scan *s);
/* "[cpu-polar-attn-probe] n_out=...  nan=...  inf=...  nonzero=...  maxabs=..." */
void fa_scan_print(FILE *f, const struct fa_scan *s);

#ifdef __cplusplus
}
#endif

#endif
