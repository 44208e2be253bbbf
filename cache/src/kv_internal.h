/* Internal declarations of the cache: the format table, the cache object and
 * the error helpers shared by the cache and its file code. */
#ifndef ORVIK_KV_INTERNAL_H
#define ORVIK_KV_INTERNAL_H

#include "orvik_kv_cache.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct kv_pool;
struct ggml_backend;

/* One storage format of the cache: the codec's description of it
 * (orvik_formats.h), with the fields the cache reads most. file_id is the
 * number the cache file records: fixed forever, independent of the tensor
 * layer's type ids (which differ between builds). ggml_type is the tensor type
 * attention reads the rows as, in this build's numbering, or -1 where this
 * build's attention does not take the format. */
struct orvik_format;
struct kv_format {
    const char * name;
    uint32_t file_id;
    uint32_t row_bytes;
    bool key;
    bool value;
    int ggml_type;
    bool polar_residual; /* Polar rows with the residual sign bit */
    /* n values (a head) from src to dst; proj NULL: the default QJL projection */
    int (*quantize)(const float * src, void * dst, int64_t n, const float * proj);
    const struct orvik_format * codec;
};

/* Every format of the codec's table, in its order, built on first use. The
 * two names read like the arrays they stand for. */
const struct kv_format * kv_format_table(void);
int kv_format_count(void);
#define kv_formats (kv_format_table())
#define kv_n_formats (kv_format_count())

const struct kv_format * kv_format_by_name(const char * name);
const struct kv_format * kv_format_by_file_id(uint32_t id);

/* The seed of the QJL projection the keys are sketched with, and whether
 * that projection could be made. */
uint64_t kv_qjl_seed(void);
bool kv_qjl_ready(void);

#define KV_ERR_BYTES 384
#define KV_MAX_KV_HEADS 4096
#define KV_MAX_CAPACITY ((int64_t)1 << 32)
/* Reservations above this are refused as a mistake rather than tried. */
#define KV_MAX_RESERVE ((uint64_t)1 << 44)

struct orvik_kv_cache {
    const struct kv_format * kf;
    const struct kv_format * vf;
    int32_t n_kv_heads;
    int32_t n_threads;
    int64_t capacity;
    int64_t n_tokens;

    /* One reservation: the key regions of heads 0..KV-1, then the value
     * regions; a head's region holds capacity rows, rounded up to pages. */
    uint8_t * base;
    size_t reserved;
    size_t page;
    size_t k_stride, v_stride;       /* bytes between heads' regions           */
    size_t k_committed, v_committed; /* committed bytes at the start of each region */

    struct kv_pool * pool;         /* started on the first large append      */
    struct ggml_backend * backend; /* started on the first attend          */
    void * arena;                  /* the tensor context's memory            */
    uint16_t * mask;               /* causal mask, grown as needed           */
    size_t mask_halves;

    char err[KV_ERR_BYTES];
};

/* Records a message for the cache (may be NULL) and the calling thread and
 * returns st. */
orvik_kv_status kv_fail(orvik_kv_cache * c, orvik_kv_status st, const char * fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Creates an empty cache of these formats; on failure the message is set. */
orvik_kv_status kv_cache_new(const struct kv_format * kf, const struct kv_format * vf, int32_t n_kv_heads,
                             int64_t capacity, int32_t n_threads, orvik_kv_cache ** out);
/* Commits pages so that n_tokens rows fit in every region. */
orvik_kv_status kv_commit(orvik_kv_cache * c, int64_t n_tokens);

static inline uint8_t * kv_key_row(const orvik_kv_cache * c, int32_t head, int64_t t) {
    return c->base + (size_t)head * c->k_stride + (size_t)t * c->kf->row_bytes;
}
static inline uint8_t * kv_value_row(const orvik_kv_cache * c, int32_t head, int64_t t) {
    return c->base + (size_t)c->n_kv_heads * c->k_stride + (size_t)head * c->v_stride + (size_t)t * c->vf->row_bytes;
}

#endif
