/* ggml_quantize_chunk through the codec's row functions, and the fixed QJL
 * projection. */
#include "ggml_impl.h"
#include "orvik_formats.h"

#include <string.h>

_Static_assert(GGML_QJL_PROJECTION_SEED == ORVIK_QJL_DEFAULT_SEED,
               "the layer's QJL rows and the codec's default projection are the same");

const float * ggml_qjl_projection(void) { return orvik_qjl_default_projection(); }

size_t ggml_quantize_chunk(enum ggml_type type, const float * src, void * dst, int64_t start, int64_t nrows,
                           int64_t n_per_row, const float * imatrix) {
    (void)imatrix;
    const char * w = "ggml_quantize_chunk";
    if (!src || !dst) {
        ggml_log_error("%s: source and destination are required", w);
        return 0;
    }
    if (nrows < 0 || n_per_row < 1 || start < 0 || start % n_per_row != 0) {
        ggml_log_error("%s: invalid rows %lld, n_per_row %lld or start %lld", w, (long long)nrows, (long long)n_per_row,
                       (long long)start);
        return 0;
    }
    const struct ggml_type_traits * tt = ggml_get_type_traits(type);
    if (!tt) {
        ggml_log_error("%s: type %d cannot be quantised", w, (int)type);
        return 0;
    }
    if (tt->blck_size == 128 && n_per_row != 128) {
        ggml_log_error("%s: %s rows hold 128 values, not %lld", w, ggml_type_name(type), (long long)n_per_row);
        return 0;
    }
    const size_t row_bytes = ggml_row_size(type, n_per_row);
    if (row_bytes == 0) return 0; /* not whole blocks, or too long for a size; ggml_row_size said so */
    if (type == GGML_TYPE_QJL1_256 && !ggml_qjl_projection()) {
        ggml_log_error("%s: cannot allocate the QJL projection", w);
        return 0;
    }
    const int64_t row0 = start / n_per_row;
    const float * s = src + start;
    char * d = (char *)dst + (size_t)row0 * row_bytes;
    for (int64_t r = 0; r < nrows; r++) {
        const float * x = s + r * n_per_row;
        void * y = d + (size_t)r * row_bytes;
        if (!tt->fmt) memcpy(y, x, row_bytes); /* F32 */
        else tt->fmt->quantize(x, y, n_per_row, NULL);
    }
    return (size_t)nrows * row_bytes;
}
