/* The whole-model cache: one layer cache per layer, all of them on one
 * shared kv_exec (one CPU backend, one thread pool, one tensor context and
 * mask), saved together in one file.
 *
 * File layout (version 1, every field little-endian):
 *   header, 64 bytes:
 *     0  8  magic "ORVIKKVM"
 *     8  4  version (1)
 *    12  4  header bytes (64)
 *    16  4  layers               20  4  KV heads
 *    24  4  head size            28  4  recent window
 *    32  4  key format id        36  4  value format id
 *    40  8  capacity in tokens
 *    48  4  flags (0)            52  8  zero
 *    60  4  CRC32C of bytes 0..59
 *   per layer: 8 bytes, the layer image's size; then the image, as
 *   orvik_kv_cache_save writes it (its header and sections each with their
 *   own CRC32C). Nothing follows the last layer. */
#include "crc32c.h"
#include "kv_internal.h"

#include "ggml-backend.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define KV_MODEL_MAGIC "ORVIKKVM"
#define KV_MODEL_VERSION 1u
#define KV_MODEL_HEADER 64u
#define KV_MAX_LAYERS 1024

struct orvik_kv_model {
    int32_t n_layers;
    orvik_kv_cache ** layers;
    struct kv_exec ex;
    char err[KV_ERR_BYTES];
};

/* Copies the thread's last message into the model's and returns st. */
static orvik_kv_status model_fail(orvik_kv_model * m, orvik_kv_status st) {
    if (m) memcpy(m->err, kv_thread_error(), KV_ERR_BYTES);
    return st;
}

orvik_kv_model_params orvik_kv_model_default_params(void) {
    orvik_kv_cache_params c = orvik_kv_cache_default_params();
    orvik_kv_model_params p;
    memset(&p, 0, sizeof p);
    p.n_layers = 1;
    p.n_kv_heads = c.n_kv_heads;
    p.head_dim = c.head_dim;
    p.key_format = c.key_format;
    p.value_format = c.value_format;
    p.capacity = c.capacity;
    p.n_threads = c.n_threads;
    p.recent = c.recent;
    p.int_scores = c.int_scores;
    return p;
}

static orvik_kv_model * model_alloc(int32_t n_layers, int32_t n_threads) {
    orvik_kv_model * m = calloc(1, sizeof *m);
    if (!m) return NULL;
    m->layers = calloc((size_t)n_layers, sizeof *m->layers);
    if (!m->layers) {
        free(m);
        return NULL;
    }
    m->n_layers = n_layers;
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    m->ex.n_threads = n_threads ? n_threads : (int32_t)(n > 0 ? (n < 1024 ? n : 1024) : 1);
    return m;
}

void orvik_kv_model_free(orvik_kv_model * m) {
    if (!m) return;
    for (int32_t i = 0; i < m->n_layers; i++) orvik_kv_cache_free(m->layers[i]);
    kv_exec_release(&m->ex);
    free(m->layers);
    free(m);
}

static orvik_kv_status check_counts(int32_t n_layers, int32_t n_threads) {
    if (n_layers < 1 || n_layers > KV_MAX_LAYERS)
        return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "n_layers is %d; it must lie in 1..%d", (int)n_layers,
                       KV_MAX_LAYERS);
    if (n_threads < 0 || n_threads > 1024)
        return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "n_threads is %d; it must lie in 0..1024 (0: one per processor)",
                       (int)n_threads);
    return ORVIK_KV_OK;
}

orvik_kv_status orvik_kv_model_create(const orvik_kv_model_params * p, orvik_kv_model ** out) {
    if (!out) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_model_create: out is NULL");
    *out = NULL;
    if (!p) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_model_create: params is NULL");
    orvik_kv_status st = check_counts(p->n_layers, p->n_threads);
    if (st != ORVIK_KV_OK) return st;
    orvik_kv_cache_params cp = orvik_kv_cache_default_params();
    cp.n_kv_heads = p->n_kv_heads;
    cp.head_dim = p->head_dim;
    cp.key_format = p->key_format;
    cp.value_format = p->value_format;
    cp.capacity = p->capacity;
    cp.n_threads = p->n_threads;
    cp.recent = p->recent;
    cp.int_scores = p->int_scores;
    /* The first layer checks every parameter before any thread starts. */
    orvik_kv_cache * first;
    st = orvik_kv_cache_create(&cp, &first);
    if (st != ORVIK_KV_OK) return st;
    orvik_kv_model * m = model_alloc(p->n_layers, p->n_threads);
    if (!m) {
        orvik_kv_cache_free(first);
        return kv_fail(NULL, ORVIK_KV_ERR_MEMORY, "cannot allocate the model cache");
    }
    orvik_kv_cache_free(first);
    for (int32_t i = 0; i < m->n_layers && st == ORVIK_KV_OK; i++)
        st = kv_cache_new(kv_format_by_name(p->key_format), kv_format_by_name(p->value_format), p->n_kv_heads,
                          p->head_dim, p->recent, p->capacity, p->n_threads, &m->ex, &m->layers[i]);
    for (int32_t i = 0; i < m->n_layers && st == ORVIK_KV_OK; i++) m->layers[i]->int_scores = p->int_scores != 0;
    if (st == ORVIK_KV_OK) st = kv_exec_start(NULL, &m->ex);
    if (st != ORVIK_KV_OK) {
        orvik_kv_model_free(m);
        return st;
    }
    *out = m;
    return ORVIK_KV_OK;
}

static orvik_kv_cache * layer_of(orvik_kv_model * m, int32_t layer, const char * what) {
    if (layer < 0 || layer >= m->n_layers) {
        kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "%s: layer %d is not one of 0..%d", what, (int)layer,
                (int)m->n_layers - 1);
        model_fail(m, ORVIK_KV_ERR_ARGUMENT);
        return NULL;
    }
    return m->layers[layer];
}

orvik_kv_status orvik_kv_model_append(orvik_kv_model * m, int32_t layer, const float * k, const float * v,
                                      int64_t n_tokens) {
    if (!m) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_model_append: model is NULL");
    orvik_kv_cache * c = layer_of(m, layer, "append");
    if (!c) return ORVIK_KV_ERR_ARGUMENT;
    orvik_kv_status st = orvik_kv_cache_append(c, k, v, n_tokens);
    return st == ORVIK_KV_OK ? st : model_fail(m, st);
}

orvik_kv_status orvik_kv_model_attend(orvik_kv_model * m, int32_t layer, const float * q, int32_t n_heads, int32_t n_q,
                                      float scale, float logit_softcap, int causal, float * out) {
    if (!m) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_model_attend: model is NULL");
    orvik_kv_cache * c = layer_of(m, layer, "attend");
    if (!c) return ORVIK_KV_ERR_ARGUMENT;
    orvik_kv_status st = orvik_kv_cache_attend(c, q, n_heads, n_q, scale, logit_softcap, causal, out);
    return st == ORVIK_KV_OK ? st : model_fail(m, st);
}

orvik_kv_status orvik_kv_model_truncate(orvik_kv_model * m, int64_t n_tokens) {
    if (!m) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_model_truncate: model is NULL");
    for (int32_t i = 0; i < m->n_layers; i++)
        if (n_tokens < 0 || n_tokens > m->layers[i]->n_tokens) {
            kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "truncate to %lld tokens: layer %d holds %lld", (long long)n_tokens,
                    (int)i, (long long)m->layers[i]->n_tokens);
            return model_fail(m, ORVIK_KV_ERR_ARGUMENT);
        }
    for (int32_t i = 0; i < m->n_layers; i++) (void)orvik_kv_cache_truncate(m->layers[i], n_tokens);
    return ORVIK_KV_OK;
}

/* ------------------------------------------------------------------------ */
/* Files                                                                    */
/* ------------------------------------------------------------------------ */

static void encode_model_header(const orvik_kv_model * m, uint8_t h[KV_MODEL_HEADER]) {
    const orvik_kv_cache * c = m->layers[0];
    memset(h, 0, KV_MODEL_HEADER);
    memcpy(h, KV_MODEL_MAGIC, 8);
    put32(h + 8, KV_MODEL_VERSION);
    put32(h + 12, KV_MODEL_HEADER);
    put32(h + 16, (uint32_t)m->n_layers);
    put32(h + 20, (uint32_t)c->n_kv_heads);
    put32(h + 24, (uint32_t)c->head_dim);
    put32(h + 28, (uint32_t)c->recent);
    put32(h + 32, c->kf->file_id);
    put32(h + 36, c->vf->file_id);
    put64(h + 40, (uint64_t)orvik_kv_model_capacity(m));
    put32(h + 60, crc32c_update(0, h, 60));
}

static int write_model_fn(int fd, void * arg) {
    const orvik_kv_model * m = arg;
    uint8_t h[KV_MODEL_HEADER];
    encode_model_header(m, h);
    int e = kv_write_all(fd, h, sizeof h);
    if (e) return e;
    for (int32_t i = 0; i < m->n_layers; i++) {
        uint8_t b[8];
        put64(b, kv_layer_image_bytes(m->layers[i]));
        e = kv_write_all(fd, b, 8);
        if (!e) e = kv_layer_write(fd, m->layers[i]);
        if (e) return e;
    }
    return 0;
}

orvik_kv_status orvik_kv_model_save(orvik_kv_model * m, const char * path) {
    if (!m) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_model_save: model is NULL");
    return kv_save_atomic(m->err, path, write_model_fn, m);
}

uint64_t orvik_kv_model_file_bytes(const orvik_kv_model * m) {
    if (!m) return 0;
    uint64_t b = KV_MODEL_HEADER;
    for (int32_t i = 0; i < m->n_layers; i++) b += 8 + kv_layer_image_bytes(m->layers[i]);
    return b;
}

static orvik_kv_status model_load_from(struct kv_src * s, int64_t capacity, int32_t n_threads, orvik_kv_model ** out) {
    *out = NULL;
    orvik_kv_status st = check_counts(1, n_threads);
    if (st != ORVIK_KV_OK) return st;
    uint8_t h[KV_MODEL_HEADER];
    const uint64_t have = s->size < KV_MODEL_HEADER ? s->size : KV_MODEL_HEADER;
    st = kv_src_read(s, h, have, "header");
    if (st != ORVIK_KV_OK) return st;
    if (memcmp(h, KV_MODEL_MAGIC, have < 8 ? (size_t)have : 8) != 0)
        return kv_fail(NULL, ORVIK_KV_ERR_NOT_A_CACHE,
                       "%s is not an orvik model cache file (no \"" KV_MODEL_MAGIC "\" at its start)", s->name);
    if (have < 12)
        return kv_fail(NULL, ORVIK_KV_ERR_TRUNCATED, "%s ends inside the header (%llu bytes)", s->name,
                       (unsigned long long)have);
    if (get32(h + 8) != KV_MODEL_VERSION)
        return kv_fail(NULL, ORVIK_KV_ERR_VERSION, "%s is a version %u model cache file; this build reads version %u",
                       s->name, (unsigned)get32(h + 8), KV_MODEL_VERSION);
    if (have < KV_MODEL_HEADER)
        return kv_fail(NULL, ORVIK_KV_ERR_TRUNCATED, "%s ends inside the header (%llu of %u bytes)", s->name,
                       (unsigned long long)have, KV_MODEL_HEADER);
    if (get32(h + 60) != crc32c_update(0, h, 60))
        return kv_fail(NULL, ORVIK_KV_ERR_CHECKSUM, "%s: the header fails its CRC32C", s->name);
    if (get32(h + 12) != KV_MODEL_HEADER)
        return kv_fail(NULL, ORVIK_KV_ERR_CORRUPT, "%s: a version 1 header is %u bytes, not %u", s->name,
                       KV_MODEL_HEADER, (unsigned)get32(h + 12));
    if (get32(h + 48) != 0 || get64(h + 52) != 0)
        return kv_fail(NULL, ORVIK_KV_ERR_UNSUPPORTED, "%s sets header flags 0x%x this build does not know", s->name,
                       (unsigned)get32(h + 48));
    const uint32_t n_layers = get32(h + 16);
    if (n_layers < 1 || n_layers > KV_MAX_LAYERS)
        return kv_fail(NULL, ORVIK_KV_ERR_CORRUPT, "%s: %u layers (1..%d)", s->name, (unsigned)n_layers, KV_MAX_LAYERS);
    /* Each layer takes at least its size field and a layer header. */
    if ((uint64_t)n_layers * 80 > s->size - s->pos)
        return kv_fail(NULL, ORVIK_KV_ERR_TRUNCATED, "%s is truncated: %u layers cannot fit in %llu bytes", s->name,
                       (unsigned)n_layers, (unsigned long long)s->size);
    orvik_kv_model * m = model_alloc((int32_t)n_layers, n_threads);
    if (!m) return kv_fail(NULL, ORVIK_KV_ERR_MEMORY, "cannot allocate the model cache");
    char name[360];
    for (uint32_t i = 0; i < n_layers && st == ORVIK_KV_OK; i++) {
        snprintf(name, sizeof name, "%s layer %u", s->name, (unsigned)i);
        uint8_t b[8];
        st = kv_src_read(s, b, 8, "layer size");
        if (st != ORVIK_KV_OK) break;
        const uint64_t n = get64(b);
        if (n > s->size - s->pos) {
            st = kv_fail(NULL, ORVIK_KV_ERR_TRUNCATED, "%s is truncated: layer %u claims %llu bytes of the %llu left",
                         s->name, (unsigned)i, (unsigned long long)n, (unsigned long long)(s->size - s->pos));
            break;
        }
        const char * outer = s->name;
        s->name = name;
        st = kv_layer_read(s, s->pos + n, capacity, n_threads, &m->ex, &m->layers[i]);
        s->name = outer;
        if (st != ORVIK_KV_OK) break;
        const orvik_kv_cache * c = m->layers[i];
        if ((uint32_t)c->n_kv_heads != get32(h + 20) || (uint32_t)c->head_dim != get32(h + 24) ||
            (uint32_t)c->recent != get32(h + 28) || c->kf->file_id != get32(h + 32) ||
            c->vf->file_id != get32(h + 36) || (uint64_t)c->n_tokens > get64(h + 40))
            st = kv_fail(NULL, ORVIK_KV_ERR_CORRUPT, "%s: layer %u does not match the model's header", s->name,
                         (unsigned)i);
    }
    if (st == ORVIK_KV_OK && s->pos != s->size)
        st = kv_fail(NULL, ORVIK_KV_ERR_CORRUPT, "%s has %llu bytes past its last layer", s->name,
                     (unsigned long long)(s->size - s->pos));
    if (st == ORVIK_KV_OK) st = kv_exec_start(NULL, &m->ex);
    if (st != ORVIK_KV_OK) {
        orvik_kv_model_free(m);
        return st;
    }
    *out = m;
    return ORVIK_KV_OK;
}

orvik_kv_status orvik_kv_model_load(const char * path, int64_t capacity, int32_t n_threads, orvik_kv_model ** out) {
    if (!out) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_model_load: out is NULL");
    *out = NULL;
    char name[300];
    struct kv_src s;
    orvik_kv_status st = kv_src_open(path, &s, name, sizeof name);
    if (st != ORVIK_KV_OK) return st;
    st = model_load_from(&s, capacity, n_threads, out);
    close(s.fd);
    return st;
}

orvik_kv_status orvik_kv_model_load_memory(const void * data, size_t size, int64_t capacity, int32_t n_threads,
                                           orvik_kv_model ** out) {
    if (!out) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_model_load_memory: out is NULL");
    *out = NULL;
    if (!data && size) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "model_load_memory: data is NULL");
    struct kv_src s = {-1, data ? data : (const void *)"", (uint64_t)size, 0, "the model cache image"};
    return model_load_from(&s, capacity, n_threads, out);
}

/* ------------------------------------------------------------------------ */
/* Accessors                                                                */
/* ------------------------------------------------------------------------ */

int32_t orvik_kv_model_n_layers(const orvik_kv_model * m) { return m ? m->n_layers : 0; }

int64_t orvik_kv_model_n_tokens(const orvik_kv_model * m, int32_t layer) {
    return m && layer >= 0 && layer < m->n_layers ? m->layers[layer]->n_tokens : 0;
}

uint64_t orvik_kv_model_bytes(const orvik_kv_model * m) {
    uint64_t b = 0;
    for (int32_t i = 0; m && i < m->n_layers; i++) b += orvik_kv_cache_bytes(m->layers[i]);
    return b;
}

uint64_t orvik_kv_model_committed_bytes(const orvik_kv_model * m) {
    uint64_t b = 0;
    for (int32_t i = 0; m && i < m->n_layers; i++) b += orvik_kv_cache_committed_bytes(m->layers[i]);
    return b;
}

int64_t orvik_kv_model_capacity(const orvik_kv_model * m) {
    if (!m) return 0;
    int64_t c = m->layers[0]->capacity;
    for (int32_t i = 1; i < m->n_layers; i++)
        if (m->layers[i]->capacity < c) c = m->layers[i]->capacity;
    return c;
}

int32_t orvik_kv_model_n_kv_heads(const orvik_kv_model * m) { return m ? m->layers[0]->n_kv_heads : 0; }
int32_t orvik_kv_model_head_dim(const orvik_kv_model * m) { return m ? m->layers[0]->head_dim : 0; }
int32_t orvik_kv_model_recent(const orvik_kv_model * m) { return m ? m->layers[0]->recent : 0; }
int32_t orvik_kv_model_int_scores(const orvik_kv_model * m) { return m ? orvik_kv_cache_int_scores(m->layers[0]) : 0; }

orvik_kv_status orvik_kv_model_set_int_scores(orvik_kv_model * m, int32_t on) {
    if (!m) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_model_set_int_scores: model is NULL");
    orvik_kv_status st = orvik_kv_cache_set_int_scores(m->layers[0], on);
    if (st != ORVIK_KV_OK) return model_fail(m, st);
    for (int32_t i = 1; i < m->n_layers; i++) (void)orvik_kv_cache_set_int_scores(m->layers[i], on);
    return ORVIK_KV_OK;
}
int32_t orvik_kv_model_n_threads(const orvik_kv_model * m) { return m ? m->ex.n_threads : 0; }
const char * orvik_kv_model_key_format(const orvik_kv_model * m) { return m ? m->layers[0]->kf->name : ""; }
const char * orvik_kv_model_value_format(const orvik_kv_model * m) { return m ? m->layers[0]->vf->name : ""; }

orvik_kv_cache * orvik_kv_model_layer(orvik_kv_model * m, int32_t i) {
    return m && i >= 0 && i < m->n_layers ? m->layers[i] : NULL;
}

const char * orvik_kv_model_error(const orvik_kv_model * m) { return m ? m->err : "no model"; }
