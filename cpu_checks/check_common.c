/*
 * Builds reproducible inputs, runs ggml graphs on them and judges the results. The fillers draw
 * from one state owned by the caller, so the seed and the order of the fill calls fix the data.
 * The thread check computes one graph twice into the same output tensor, copies each result out
 * and compares the copies bit by bit. The scan instead judges a single output by its NaN, infinite
 * and non-zero counts. In both, a first function resets and fills a struct, and a pass test then
 * reads it.
 */
#include "check_common.h"

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "ggml-cpu.h"

/* The new value is stored back, so repeated calls walk one sequence; a state of 1 becomes 0x2001
   after the first shift and ends as 0x42021. Zero maps to itself, so a seed must be non-zero. */
uint32_t check_xorshift(uint32_t *state) {
    uint32_t s = *state;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    *state = s;
    return s;
}

float check_rand_float(uint32_t *state) {
    uint32_t s = check_xorshift(state);
    /* The division is done in double because a float cannot hold every 32-bit integer; the
       quotient lies in [0, 1], which puts the result between about -0.1 and 0.1. */
    float f = (float)((double)s / 4294967295.0);
    f = f * 2.0f;
    f = f - 1.0f;
    return f * 0.1f;
}

void check_fill_floats(float *dst, size_t n, uint32_t *state) {
    for (size_t i = 0; i < n; i++) dst[i] = check_rand_float(state);
}

void check_fill_qjl_blocks(uint8_t *dst, size_t n_bytes, uint32_t *state) {
    /* A tail shorter than one block is left unwritten. */
    for (size_t b = 0; b + 34 <= n_bytes; b += 34) {
        for (int i = 0; i < 32; i++) dst[b + i] = (uint8_t)check_xorshift(state);
        /* Two separate statements fix which draw picks the exponent and which the mantissa; inside
           one expression C would leave the order open. */
        uint32_t s1 = check_xorshift(state);
        uint32_t s2 = check_xorshift(state);
        /* The sum is 0x3E80 (0.25) or 0x3F80 (1.0). Both have their low seven bits clear, so the
           OR sets the mantissa without disturbing the exponent. */
        uint16_t norm = (uint16_t)(((s1 & 0x100u) + 0x3E80u) | (s2 & 0x7Fu));
        dst[b + 32] = (uint8_t)(norm & 0xFF);
        dst[b + 33] = (uint8_t)(norm >> 8);
    }
}

void check_fill_tbq3_blocks(uint8_t *dst, size_t n_bytes, uint32_t *state) {
    for (size_t b = 0; b + 14 <= n_bytes; b += 14) {
        uint32_t s = check_xorshift(state);
        /* 0x2E00 is the half 1.5 x 2^-4 = 0.09375; nine random bits fill the remaining mantissa,
           so the scale stays below 0.125. */
        uint16_t scale = (uint16_t)(0x2E00u | (s & 0x1FFu));
        dst[b] = (uint8_t)(scale & 0xFF);
        dst[b + 1] = (uint8_t)(scale >> 8);
        for (int i = 0; i < 12; i++) dst[b + 2 + i] = (uint8_t)check_xorshift(state);
    }
}

uint16_t check_fp32_to_fp16_trunc(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    uint16_t sign = (uint16_t)((b >> 16) & 0x8000u);
    /* Rebiases the exponent from 127 to 15. For 0.1f the field is 123, so e is 11, the top ten
       mantissa bits are 0x266 and the result is 0x2E66. */
    int e = (int)((b >> 23) & 0xFFu) - 112;
    /* Magnitudes below 2^-14 become a signed zero; no half subnormals are produced. */
    if (e <= 0) return sign;
    /* Infinities and NaNs also land here and come out as a signed infinity. */
    if (e > 30) return (uint16_t)(sign | 0x7C00u);
    return (uint16_t)(sign | ((uint32_t)e << 10) | ((b & 0x7FFFFFu) >> 13));
}

/* ------------------------------------------------------------------------ */

void mt_compare_outputs(const float *ref, const float *mt, size_t n, struct mt_compare *c) {
    memset(c, 0, sizeof *c);
    c->n = n;
    c->ref_all_zero = true;
    for (size_t i = 0; i < n; i++) {
        float r = ref[i], m = mt[i];
        if (isnan(r) || isnan(m)) c->any_nan = true;
        uint32_t br, bm;
        memcpy(&br, &r, 4);
        memcpy(&bm, &m, 4);
        /* Comparing bit patterns counts +0 against -0 as a mismatch with difference 0, while two
           NaNs with the same bits are caught only by any_nan. */
        if (br != bm) {
            c->mismatches++;
            double d = fabs((double)r - (double)m);
            if (d > c->max_abs_diff) c->max_abs_diff = d; /* a NaN difference compares false */
        }
        if (!(r == 0.0f)) c->ref_all_zero = false;
    }
}

/* An all-zero reference fails because two runs that computed nothing would also agree. An empty
   output fails for the same reason, as the flag starts true. */
bool mt_compare_passed(const struct mt_compare *c) { return c->mismatches == 0 && !c->any_nan && !c->ref_all_zero; }

void mt_compare_print(FILE *f, const char *label, const struct mt_compare *c) {
    fprintf(f, "[%s] n_out=%zu  bit-mismatches=%zu  max_abs_diff=%.3g  any_nan=%s  ref_all_zero=%s\n", label, c->n,
            c->mismatches, c->max_abs_diff, c->any_nan ? "YES" : "no", c->ref_all_zero ? "YES(BAD)" : "no");
}

float *dup_floats(const struct ggml_tensor *t) {
    size_t n = (size_t)ggml_nelements(t);
    /* Asking for at least one byte keeps an empty tensor from depending on malloc(0), so NULL
       means that memory ran out. The caller frees the copy. */
    float *p = malloc(n ? n * sizeof(float) : 1);
    if (!p) return NULL;
    if (n) memcpy(p, t->data, n * sizeof(float));
    return p;
}

static enum ggml_status default_compute(ggml_backend_t backend, struct ggml_cgraph *graph, struct ggml_tensor *out,
                                        int n_threads, void *user) {
    (void)out;
    (void)user;
    ggml_backend_cpu_set_n_threads(backend, n_threads);
    return ggml_backend_graph_compute(backend, graph);
}

int run_op_check(const char *label, mt_builder builder, bool has_v) {
    return run_op_check_with(label, builder, has_v, default_compute, NULL);
}

int run_op_check_with(const char *label, mt_builder builder, bool has_v, mt_compute_fn compute, void *user) {
    /* A 512 MiB arena with no_alloc false: tensor data lives inside the context, so the fillers
       can write through the data pointers directly. */
    struct ggml_init_params ip = {536870912u, NULL, false};
    struct ggml_context *ctx = ggml_init(ip);
    if (!ctx) {
        fprintf(stderr, "ggml_init failed\n");
        return 1;
    }
    struct ggml_tensor *q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 256, 32, 4, 2);
    struct ggml_tensor *k = ggml_new_tensor_4d(ctx, GGML_TYPE_QJL1_256, 128, 96, 8, 2);
    struct ggml_tensor *v = has_v ? ggml_new_tensor_4d(ctx, GGML_TYPE_TBQ3, 128, 96, 8, 2) : NULL;
    if (!q || !k || (has_v && !v)) {
        fprintf(stderr, "%s: tensor creation failed\n", label);
        ggml_free(ctx);
        return 1;
    }
    /* One state runs through q, k and then v. Because v comes last, q and k hold the same data
       with or without it. */
    uint32_t state = 0xC0FFEEu;
    check_fill_floats(q->data, (size_t)ggml_nelements(q), &state);
    check_fill_qjl_blocks(k->data, ggml_nbytes(k), &state);
    if (v) check_fill_tbq3_blocks(v->data, ggml_nbytes(v), &state);

    struct ggml_tensor *out = builder(ctx, q, k, v);
    if (!out) {
        fprintf(stderr, "%s: builder returned NULL\n", label);
        ggml_free(ctx);
        return 1;
    }
    struct ggml_cgraph *gf = ggml_new_graph(ctx);
    if (!gf) {
        fprintf(stderr, "%s: graph creation failed\n", label);
        ggml_free(ctx);
        return 1;
    }
    ggml_build_forward_expand(gf, out);

    ggml_backend_t backend = ggml_backend_cpu_init();
    if (!backend) {
        fprintf(stderr, "ggml_backend_cpu_init failed\n");
        ggml_free(ctx);
        return 1;
    }
    if (compute(backend, gf, out, 1, user) != GGML_STATUS_SUCCESS) {
        fprintf(stderr, "%s: graph compute (t=1) failed\n", label);
        ggml_backend_free(backend);
        ggml_free(ctx);
        return 1;
    }
    /* The second run overwrites out->data, so the single-thread result must be copied first. */
    float *ref = dup_floats(out);
    if (!ref) {
        fprintf(stderr, "%s: out of memory\n", label);
        ggml_backend_free(backend);
        ggml_free(ctx);
        return 1;
    }
    /* Clears the first result so that an element the 24-thread run fails to write cannot match by
       keeping its old non-zero value. */
    memset(out->data, 0, ggml_nbytes(out));
    if (compute(backend, gf, out, 24, user) != GGML_STATUS_SUCCESS) {
        fprintf(stderr, "%s: graph compute (t=24) failed\n", label);
        free(ref);
        ggml_backend_free(backend);
        ggml_free(ctx);
        return 1;
    }
    float *mt = dup_floats(out);
    if (!mt) {
        fprintf(stderr, "%s: out of memory\n", label);
        free(ref);
        ggml_backend_free(backend);
        ggml_free(ctx);
        return 1;
    }
    size_t n = (size_t)ggml_nelements(out);
    struct mt_compare c;
    mt_compare_outputs(ref, mt, n, &c);
    mt_compare_print(stdout, label, &c);
    free(ref);
    free(mt);
    ggml_backend_free(backend);
    ggml_free(ctx);
    return mt_compare_passed(&c) ? 0 : 1;
}

/* ------------------------------------------------------------------------ */

void fa_scan_outputs(const float *out, size_t n, struct fa_scan *s) {
    memset(s, 0, sizeof *s);
    s->n = n;
    for (size_t i = 0; i < n; i++) {
        float x = out[i];
        /* NaN is tested first: it compares false with FLT_MAX and unequal to zero, so it would
           otherwise be counted as non-zero. */
        if (isnan(x)) s->nan++;
        else if (fabsf(x) > FLT_MAX) s->inf++;
        else if (x != 0.0f) {
            s->nonzero++;
            if (fabsf(x) > s->maxabs) s->maxabs = fabsf(x);
        }
    }
}

/* The division is integral and the comparison strict: 65536 values need at least 6554 non-zero
   ones, and an empty output fails. */
bool fa_scan_passed(const struct fa_scan *s) { return s->nan == 0 && s->inf == 0 && s->nonzero > s->n / 10; }

void fa_scan_print(FILE *f, const struct fa_scan *s) {
    fprintf(f, "[cpu-polar-attn-probe] n_out=%zu  nan=%zu  inf=%zu  nonzero=%zu  maxabs=%.4f\n", s->n, s->nan, s->inf,
            s->nonzero, (double)s->maxabs);
}
