/* The storage formats of the cache: every format of the codec's table
 * (orvik_formats.h), which also writes their rows. */
#include "ggml.h"
#include "kv_internal.h"
#include "orvik_codec.h"
#include "orvik_formats.h"

#include <pthread.h>
#include <string.h>

_Static_assert(GGML_QJL_PROJECTION_SEED == ORVIK_QJL_DEFAULT_SEED,
               "the cache's QJL keys and the attention op's query sketches share one projection");

/* The key and value types the tensor layer's attention takes (exported by
 * it beside ggml_flash_attn_ext, declared in its internal header). */
bool ggml_flash_attn_key_type(enum ggml_type type);
bool ggml_flash_attn_value_type(enum ggml_type type);

/* The tensor type attention reads rows of f as, or -1 when this build's
 * attention does not take it in every role f has (so that the cache never
 * asks the op about a pair it would refuse). */
static int attention_type(const orvik_format * f) {
    const int t = GGML_ORVIK_METAL_TYPE_IDS ? f->type_id_metal : f->type_id;
    if ((f->roles & ORVIK_ROLE_KEY) && !ggml_flash_attn_key_type((enum ggml_type)t)) return -1;
    if ((f->roles & ORVIK_ROLE_VALUE) && !ggml_flash_attn_value_type((enum ggml_type)t)) return -1;
    return t;
}

/* Room for the codec's table; a longer table is cut here (and a test says so). */
#define KV_MAX_FORMATS 16
static struct kv_format g_formats[KV_MAX_FORMATS];
static int g_n_formats;
static pthread_once_t g_formats_once = PTHREAD_ONCE_INIT;

static void fill_formats(void) {
    int n = orvik_format_count();
    if (n > KV_MAX_FORMATS) n = KV_MAX_FORMATS;
    for (int i = 0; i < n; i++) {
        const orvik_format * f = orvik_format_at(i);
        g_formats[i] = (struct kv_format){
            .name = f->name,
            .file_id = f->file_id,
            .row_bytes = f->row_bytes,
            .key = (f->roles & ORVIK_ROLE_KEY) != 0,
            .value = (f->roles & ORVIK_ROLE_VALUE) != 0,
            .ggml_type = attention_type(f),
            .polar_residual = f->polar_residual != 0,
            .sketched = f->code_domain == ORVIK_DOMAIN_QJL_SKETCH,
            .quantize = f->quantize,
            .codec = f,
        };
    }
    g_n_formats = n;
}

const struct kv_format * kv_format_table(void) {
    pthread_once(&g_formats_once, fill_formats);
    return g_formats;
}

int kv_format_count(void) {
    pthread_once(&g_formats_once, fill_formats);
    return g_n_formats;
}

bool kv_qjl_ready(void) {
    /* NULL only when the projection (128 KiB, made once) cannot be allocated. */
    return orvik_qjl_default_projection() != NULL;
}

uint64_t kv_qjl_seed(void) { return ORVIK_QJL_DEFAULT_SEED; }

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

orvik_kv_status orvik_kv_format_get(int32_t i, orvik_kv_format_info * info) {
    const int n = kv_n_formats;
    if (i < 0 || i >= n || !info)
        return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_format_get: format %d is not one of 0..%d%s", (int)i,
                       n - 1, info ? "" : " (or info is NULL)");
    info->name = kv_formats[i].name;
    info->row_bytes = kv_formats[i].row_bytes;
    info->key = kv_formats[i].key;
    info->value = kv_formats[i].value;
    return ORVIK_KV_OK;
}
