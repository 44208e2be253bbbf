/* ggml_quantize_chunk through the reference codec, and the fixed QJL projection. */
#include "ggml_impl.h"
#include "orvik_codec.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

static float * g_qjl_proj;
static pthread_once_t g_qjl_once = PTHREAD_ONCE_INIT;

/* Runs once per process, so a failed allocation is not retried: the pointer then stays NULL for
   good, and users of the projection have to test for it. */
static void make_qjl_projection(void) {
    float * p = malloc(sizeof(float) * ORVIK_QJL_PROJECTION_FLOATS);
    if (p) orvik_qjl_make_projection(p, GGML_QJL_PROJECTION_SEED);
    g_qjl_proj = p; /* kept for the life of the process */
}

/* Both directions of the QJL row functions take their matrix from here, so rows are read back with
   the projection they were written with. */
const float * ggml_qjl_projection(void) {
    pthread_once(&g_qjl_once, make_qjl_projection);
    return g_qjl_proj;
}

/* ---- the row functions of the type table (ggml.c) ---- */

void ggml_row_from_f32(const float * x, void * y, int64_t n) { memcpy(y, x, sizeof(float) * (size_t)n); }
void ggml_row_to_f32(const void * x, float * y, int64_t n) { memcpy(y, x, sizeof(float) * (size_t)n); }

void ggml_row_from_f32_to_f16(const float * x, void * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        const uint16_t h = orvik_fp32_to_fp16(x[i]);
        /* Copied bytewise because the destination is an untyped pointer with no promise of 2-byte
           alignment; the reading direction does the same. */
        memcpy((char *)y + 2 * i, &h, 2);
    }
}

void ggml_row_f16_to_f32(const void * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        uint16_t h;
        memcpy(&h, (const char *)x + 2 * i, 2);
        y[i] = orvik_fp16_to_fp32(h);
    }
}

/* The length is ignored, here and in the other block row functions that discard n: a row is always
   128 values. ggml_quantize_chunk enforces that before it calls through the type table. */
void ggml_row_quantize_tbq3(const float * x, void * y, int64_t n) {
    (void)n;
    orvik_quantize_tbq3_row(x, (block_tbq3 *)y);
}

void ggml_row_decode_tbq3(const void * x, float * y, int64_t n) {
    (void)n;
    /* A row is four independent blocks of 32 values; block 3, for example, fills y[96] to y[127]. */
    for (int b = 0; b < 4; b++) orvik_tbq3_decode_block_uncond((const block_tbq3 *)x + b, y + 32 * b);
}

void ggml_row_quantize_turbo4(const float * x, void * y, int64_t n) {
    (void)n;
    orvik_quantize_turbo4_block(x, (block_turbo4 *)y);
}

void ggml_row_quantize_tbq4(const float * x, void * y, int64_t n) {
    (void)n;
    orvik_quantize_tbq4_row(x, (block_tbq4 *)y);
}

/* Turbo4 and TBQ4 rows share their layout and codebook values; the TBQ4
 * decoder undoes the transform, so either reads back in the input domain. */
void ggml_row_decode_tbq4(const void * x, float * y, int64_t n) {
    (void)n;
    for (int b = 0; b < 4; b++) orvik_tbq4_decode_block_uncond((const block_tbq4 *)x + b, y + 32 * b);
}

/* The projection is passed on without a test, so the caller must have made sure that it exists, as
   ggml_quantize_chunk does. */
void ggml_row_quantize_qjl(const float * x, void * y, int64_t n) {
    (void)n;
    orvik_qjl_quantize_row(x, ggml_qjl_projection(), (block_qjl1_256 *)y);
}

void ggml_row_decode_qjl(const void * x, float * y, int64_t n) {
    (void)n;
    orvik_qjl_dequantize_row((const block_qjl1_256 *)x, ggml_qjl_projection(), y);
}

void ggml_row_quantize_polar(const float * x, void * y, int64_t n) {
    orvik_polar_quantize_row(x, (block_q4_polar *)y, n, 0);
}

void ggml_row_decode_polar(const void * x, float * y, int64_t n) {
    orvik_polar_dequantize_row((const block_q4_polar *)x, y, n, 0);
}

void ggml_row_quantize_tcq(const float * x, void * y, int64_t n) {
    (void)n;
    orvik_quantize_turbo3_tcq_block(x, (block_turbo3_tcq *)y);
}

/* Both pointers address the start of the whole array and `start` counts values, not rows or bytes.
   For F16 with 128 values per row, start 256 and 3 rows, row0 is 2, writing begins at byte 512 and
   the result is 768. The result is 0 on error, and also when nrows is 0. The importance matrix is
   not used. */
size_t ggml_quantize_chunk(enum ggml_type type, const float * src, void * dst, int64_t start, int64_t nrows,
                           int64_t n_per_row, const float * imatrix) {
    (void)imatrix;
    const char * w = "ggml_quantize_chunk";
    if (!src || !dst) {
        ggml_log_error("%s: source and destination are required", w);
        return 0;
    }
    /* n_per_row is tested before the remainder is taken, which would otherwise divide by zero. A
       start inside a row is refused because a compressed row cannot be written in part. */
    if (nrows < 0 || n_per_row < 1 || start < 0 || start % n_per_row != 0) {
        ggml_log_error("%s: invalid rows %lld, n_per_row %lld or start %lld", w, (long long)nrows, (long long)n_per_row,
                       (long long)start);
        return 0;
    }
    const struct ggml_type_traits * tt = ggml_get_type_traits(type);
    if (!tt || !tt->from_float) {
        ggml_log_error("%s: type %d cannot be quantised", w, (int)type);
        return 0;
    }
    if (ggml_is_block_type(type) && n_per_row != 128) {
        ggml_log_error("%s: %s rows hold 128 values, not %lld", w, ggml_type_name(type), (long long)n_per_row);
        return 0;
    }
    const size_t row_bytes = ggml_row_size(type, n_per_row);
    if (row_bytes == 0) return 0; /* a row too long for a size; ggml_row_size said so */
    /* Tested once before the loop, since the row function has no way to report a failure. The
       first call also builds the projection. */
    if (type == GGML_TYPE_QJL1_256 && !ggml_qjl_projection()) {
        ggml_log_error("%s: cannot allocate the QJL projection", w);
        return 0;
    }
    const int64_t row0 = start / n_per_row;
    const float * s = src + start;
    /* Offsetting from the array's start lets separate calls fill disjoint row ranges of one
       destination. */
    char * d = (char *)dst + (size_t)row0 * row_bytes;
    for (int64_t r = 0; r < nrows; r++) tt->from_float(s + r * n_per_row, d + (size_t)r * row_bytes, n_per_row);
    return (size_t)nrows * row_bytes;
}
