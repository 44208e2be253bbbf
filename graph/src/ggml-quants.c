/* ggml_quantize_chunk through the reference codec, and the fixed QJL projection. */
#include "ggml_impl.h"
#include "orvik_codec.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

static float * g_qjl_proj;
static pthread_once_t g_qjl_once = PTHREAD_ONCE_INIT;

static void make_qjl_projection(void) {
    float * p = malloc(sizeof(float) * ORVIK_QJL_PROJECTION_FLOATS);
    if (p) orvik_qjl_make_projection(p, GGML_QJL_PROJECTION_SEED);
    g_qjl_proj = p; /* kept for the life of the process */
}

const float * ggml_qjl_projection(void) {
    pthread_once(&g_qjl_once, make_qjl_projection);
    return g_qjl_proj;
}

size_t ggml_quantize_chunk(enum ggml_type type, const float * src, void * dst, int64_t start,
                           int64_t nrows, int64_t n_per_row, const float * imatrix) {
    (void)imatrix;
    const char * w = "ggml_quantize_chunk";
    if (!src || !dst) {
        ggml_log_error("%s: source and destination are required", w);
        return 0;
    }
    if (nrows < 0 || n_per_row < 1 || start < 0 || start % n_per_row != 0) {
        ggml_log_error("%s: invalid rows %lld, n_per_row %lld or start %lld", w, (long long)nrows,
                       (long long)n_per_row, (long long)start);
        return 0;
    }
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16 && !ggml_is_block_type(type)) {
        ggml_log_error("%s: type %d cannot be quantised", w, (int)type);
        return 0;
    }
    if (ggml_is_block_type(type) && n_per_row != 128) {
        ggml_log_error("%s: %s rows hold 128 values, not %lld", w, ggml_type_name(type), (long long)n_per_row);
        return 0;
    }
    const size_t row_bytes = ggml_row_size(type, n_per_row);
    if (row_bytes == 0) return 0; /* a row too long for a size; ggml_row_size said so */
    const int64_t row0 = start / n_per_row;
    const float * s = src + start;
    char * d = (char *)dst + (size_t)row0 * row_bytes;
    const float * proj = NULL;
    if (type == GGML_TYPE_QJL1_256) {
        proj = ggml_qjl_projection();
        if (!proj) {
            ggml_log_error("%s: cannot allocate the QJL projection", w);
            return 0;
        }
    }
    for (int64_t r = 0; r < nrows; r++) {
        const float * x = s + r * n_per_row;
        char * o = d + (size_t)r * row_bytes;
        switch (type) {
            case GGML_TYPE_F32: memcpy(o, x, row_bytes); break;
            case GGML_TYPE_F16:
                for (int64_t i = 0; i < n_per_row; i++) {
                    uint16_t h = orvik_fp32_to_fp16(x[i]);
                    memcpy(o + 2 * i, &h, 2);
                }
                break;
            case GGML_TYPE_QJL1_256: orvik_qjl_quantize_row(x, proj, (block_qjl1_256 *)(void *)o); break;
            case GGML_TYPE_TBQ3: orvik_quantize_tbq3_row(x, (block_tbq3 *)(void *)o); break;
            case GGML_TYPE_TURBO4: orvik_quantize_turbo4_block(x, (block_turbo4 *)(void *)o); break;
            case GGML_TYPE_TURBO3_TCQ: orvik_quantize_turbo3_tcq_block(x, (block_turbo3_tcq *)(void *)o); break;
            case GGML_TYPE_Q4_POLAR: orvik_polar_quantize_row(x, (block_q4_polar *)(void *)o, 128, 0); break;
            case GGML_TYPE_TBQ4: orvik_quantize_tbq4_row(x, (block_tbq4 *)(void *)o); break;
            default: break;
        }
    }
    return (size_t)nrows * row_bytes;
}
