/* The storage formats of the cache, each with the codec function that writes
 * one row of it. */
#include "ggml.h"
#include "kv_internal.h"
#include "orvik_codec.h"

#include <stdlib.h>
#include <string.h>

/* Builds the 128 halves in a local array and copies them out as bytes, so dst needs no uint16_t
   alignment. The 256 bytes written match row_bytes of the f16 entry. */
static void q_f16(const float * src, void * dst) {
    uint16_t h[ORVIK_HEAD_DIM];
    for (int i = 0; i < ORVIK_HEAD_DIM; i++) h[i] = orvik_fp32_to_fp16(src[i]);
    memcpy(dst, h, sizeof h);
}
static void q_turbo3(const float * src, void * dst) { orvik_quantize_turbo3_group(src, dst); }
static void q_turbo4(const float * src, void * dst) { orvik_quantize_turbo4_block(src, dst); }
static void q_tcq(const float * src, void * dst) { orvik_quantize_turbo3_tcq_block(src, dst); }
static void q_tbq3(const float * src, void * dst) { orvik_quantize_tbq3_row(src, dst); }
static void q_tbq4(const float * src, void * dst) { orvik_quantize_tbq4_row(src, dst); }
/* A count of 128 makes the codec write exactly one block. The final 0 or 1 selects the residual
   sign bit and has to agree with polar_residual in the table. */
static void q_polar(const float * src, void * dst) { orvik_polar_quantize_row(src, dst, ORVIK_HEAD_DIM, 0); }
static void q_polar_qjl(const float * src, void * dst) { orvik_polar_quantize_row(src, dst, ORVIK_HEAD_DIM, 1); }

/* QJL keys through the tensor layer's own quantiser: it sketches with the
 * projection of GGML_QJL_PROJECTION_SEED, the one its attention op sketches
 * queries with. */
static void q_qjl(const float * src, void * dst) { ggml_quantize_chunk(GGML_TYPE_QJL1_256, src, dst, 0, 1, 128, NULL); }

/* Quantises a zero row into a throwaway block and compares the returned byte count with the block
   size. */
bool kv_qjl_ready(void) {
    static const float zero[ORVIK_HEAD_DIM];
    block_qjl1_256 b;
    /* 0 only when the projection (128 KiB, made once) cannot be allocated. */
    return ggml_quantize_chunk(GGML_TYPE_QJL1_256, zero, &b, 0, 1, 128, NULL) == sizeof b;
}

uint64_t kv_qjl_seed(void) { return GGML_QJL_PROJECTION_SEED; }

#ifdef ORVIK_KV_HAVE_TBQ4_TYPE
#  define KV_TBQ4_TYPE GGML_TYPE_TBQ4
#else
/* The tbq4 entry stays in the table either way, so its name and file id still resolve. */
#  define KV_TBQ4_TYPE (-1)
#endif

/* ggml_type does not identify a format: turbo3 and tbq3 share one type, as do polar and polar_qjl,
   which differ in the residual flag. The initialisers are positional and must follow the field
   order of struct kv_format. */
const struct kv_format kv_formats[] = {
    {"f16", 1, 256, true, true, GGML_TYPE_F16, false, q_f16},
    {"turbo3", 2, ORVIK_TURBO3_ROW_BYTES, true, false, GGML_TYPE_TBQ3, false, q_turbo3},
    {"turbo4", 3, ORVIK_TURBO4_ROW_BYTES, true, false, GGML_TYPE_TURBO4, false, q_turbo4},
    {"tbq3", 4, ORVIK_TBQ3_ROW_BYTES, false, true, GGML_TYPE_TBQ3, false, q_tbq3},
    {"tbq4", 5, ORVIK_TBQ4_ROW_BYTES, true, true, KV_TBQ4_TYPE, false, q_tbq4},
    {"turbo3_tcq", 6, ORVIK_TURBO3_TCQ_ROW_BYTES, true, false, GGML_TYPE_TURBO3_TCQ, false, q_tcq},
    {"polar", 7, ORVIK_POLAR_ROW_BYTES, true, true, GGML_TYPE_Q4_POLAR, false, q_polar},
    {"polar_qjl", 8, ORVIK_POLAR_ROW_BYTES, true, true, GGML_TYPE_Q4_POLAR, true, q_polar_qjl},
    {"qjl", 9, ORVIK_QJL_ROW_BYTES, true, false, GGML_TYPE_QJL1_256, false, q_qjl},
};
const int kv_n_formats = (int)(sizeof kv_formats / sizeof kv_formats[0]);

const struct kv_format * kv_format_by_name(const char * name) {
    if (!name) return NULL;
    for (int i = 0; i < kv_n_formats; i++)
        if (strcmp(kv_formats[i].name, name) == 0) return &kv_formats[i];
    return NULL;
}

/* Matches the stored id, not the position: id 7 finds polar at index 6. An unknown id gives NULL. */
const struct kv_format * kv_format_by_file_id(uint32_t id) {
    for (int i = 0; i < kv_n_formats; i++)
        if (kv_formats[i].file_id == id) return &kv_formats[i];
    return NULL;
}

int32_t orvik_kv_format_count(void) { return kv_n_formats; }

/* The index is a table position, 0 to 8, not a file id. On failure info is left unwritten; on
   success name points at the table's own string, which the caller must not free. */
orvik_kv_status orvik_kv_format_get(int32_t i, orvik_kv_format_info * info) {
    if (i < 0 || i >= kv_n_formats || !info)
        return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_format_get: format %d is not one of 0..%d%s", (int)i,
                       kv_n_formats - 1, info ? "" : " (or info is NULL)");
    info->name = kv_formats[i].name;
    info->row_bytes = kv_formats[i].row_bytes;
    info->key = kv_formats[i].key;
    info->value = kv_formats[i].value;
    return ORVIK_KV_OK;
}
