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
    bool sketched;       /* keys stored as sketches of the QJL projection */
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

/* Little-endian fields of the cache's files. */
static inline void put32(uint8_t * p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static inline void put64(uint8_t * p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static inline uint32_t get32(const uint8_t * p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}
static inline uint64_t get64(const uint8_t * p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

#define KV_ERR_BYTES 384
#define KV_MAX_KV_HEADS 4096
#define KV_MAX_HEAD_DIM 1024
#define KV_MAX_RECENT 65536
#define KV_MAX_CAPACITY ((int64_t)1 << 32)
/* Reservations above this are refused as a mistake rather than tried. */
#define KV_MAX_RESERVE ((uint64_t)1 << 44)
/* A load with capacity 0 reserves for the tokens the file holds plus up to
 * KV_LOAD_GROWTH more, as many as fit in KV_LOAD_GROWTH_BYTES of address
 * space (at least one; never more than the capacity the file records). */
#define KV_LOAD_GROWTH ((int64_t)65536)
#define KV_LOAD_GROWTH_BYTES ((uint64_t)1 << 30)
/* Most query positions of one causal attention call: the mask of a call is
 * at most this many rows of the tokens those positions see. */
#define KV_MASK_TILE 256

/* The threads and the attention scratch of one cache, or of every layer of
 * a model cache (one CPU backend, one pool, one tensor context and mask,
 * shared; calls on one model do not overlap). */
struct kv_exec {
    struct ggml_backend * backend; /* started on first use (at creation for a model) */
    int32_t n_threads;             /* asked for until started, then the threads running */
    void * arena;                  /* the tensor context's memory          */
    uint16_t * mask;               /* causal mask of one tile              */
    size_t mask_halves;
};

struct orvik_kv_cache {
    const struct kv_format * kf;
    const struct kv_format * vf;
    int32_t n_kv_heads;
    int32_t head_dim;
    uint32_t krb, vrb; /* bytes of one stored key / value row of head_dim values */
    int64_t capacity;
    int64_t n_tokens; /* every token held: n_stored quantised, then the window's */
    int64_t n_stored;

    /* The recent window: up to `recent` newest tokens as float32 rows. Each
     * head has win_slots = 2 * min(recent, capacity) row slots (reserved
     * address space, committed as rows arrive); the window is slots [win_start,
     * win_start + n_tokens - n_stored), moved to the front when it reaches
     * the end (so it stays contiguous and each row moves at most once per
     * `recent` appended tokens). */
    int32_t recent;
    int64_t win_start;
    int64_t win_slots;
    size_t win_reserved; /* bytes of the one mapping wk and wv lie in */
    float * wk;          /* [head][win_slots][head_dim] */
    float * wv;

    /* One reservation: the key regions of heads 0..KV-1, then the value
     * regions; a head's region holds capacity rows, rounded up to pages. */
    uint8_t * base;
    size_t reserved;
    size_t page;
    size_t k_stride, v_stride;       /* bytes between heads' regions           */
    size_t k_committed, v_committed; /* committed bytes at the start of each region */

    bool int_scores; /* attention at the op's GGML_PREC_DEFAULT (a runtime choice, not stored) */

    struct kv_exec * ex;
    struct kv_exec own_ex; /* ex == &own_ex unless a model lends its own */

    char err[KV_ERR_BYTES];
};

/* Records a message in err (may be NULL) and for the calling thread and
 * returns st. */
orvik_kv_status kv_failb(char * err, orvik_kv_status st, const char * fmt, ...) __attribute__((format(printf, 3, 4)));
static inline char * kv_errbuf(orvik_kv_cache * c) { return c ? c->err : NULL; }
#define kv_fail(c, ...) kv_failb(kv_errbuf(c), __VA_ARGS__)
/* The calling thread's last message. */
const char * kv_thread_error(void);

/* Creates an empty cache; ex NULL gives it its own threads, otherwise it
 * borrows ex (which must outlive it). On failure the message is set. */
orvik_kv_status kv_cache_new(const struct kv_format * kf, const struct kv_format * vf, int32_t n_kv_heads,
                             int32_t head_dim, int32_t recent, int64_t capacity, int32_t n_threads, struct kv_exec * ex,
                             orvik_kv_cache ** out);
/* Commits pages so that n_stored quantised rows fit in every region. */
orvik_kv_status kv_commit(orvik_kv_cache * c, int64_t n_stored);
/* Checks the format, head size and window of a cache to be made; the
 * message names what is wrong. */
orvik_kv_status kv_check_layout(const struct kv_format * kf, const struct kv_format * vf, int32_t head_dim,
                                int32_t recent);
/* 0 when the halves a stored row of format f holds (its scales or norms,
 * orvik_format's halves_ fields) are all finite, else 1. */
int kv_row_halves_bad(const struct kv_format * f, const uint8_t * row, uint32_t row_bytes);
/* 0: the float row can be held by the format; 1: it holds a NaN or an
 * infinity; 2: a value or a scale beyond what the format holds. */
int kv_float_row_bad(const orvik_kv_cache * c, bool value, const float * x);
/* What kv_float_row_bad's code 2 means for the format, for messages. */
const char * kv_range_rule(const struct kv_format * f);

void kv_exec_release(struct kv_exec * ex);
/* Starts the backend of ex with up to n_threads threads (fewer when the
 * system will not start that many; nothing printed). */
orvik_kv_status kv_exec_start(char * err, struct kv_exec * ex);

static inline uint8_t * kv_key_row(const orvik_kv_cache * c, int32_t head, int64_t t) {
    return c->base + (size_t)head * c->k_stride + (size_t)t * c->krb;
}
static inline uint8_t * kv_value_row(const orvik_kv_cache * c, int32_t head, int64_t t) {
    return c->base + (size_t)c->n_kv_heads * c->k_stride + (size_t)head * c->v_stride + (size_t)t * c->vrb;
}
/* Window row i (0 = the oldest token in the window) of a head. */
static inline float * kv_win_row(const orvik_kv_cache * c, bool value, int32_t head, int64_t i) {
    float * b = value ? c->wv : c->wk;
    return b + ((size_t)head * (size_t)c->win_slots + (size_t)(c->win_start + i)) * (size_t)c->head_dim;
}

/* Bytes and writing of one layer's file image (kv_file.c). */
uint64_t kv_layer_image_bytes(const orvik_kv_cache * c);
int kv_layer_write(int fd, const orvik_kv_cache * c);
/* Writes n bytes to fd; 0 or an errno. */
int kv_write_all(int fd, const void * data, size_t n);

/* Bytes come from a file descriptor or from memory; either way nothing
 * past `size` is asked for. */
struct kv_src {
    int fd;
    const uint8_t * mem;
    uint64_t size;
    uint64_t pos;
    const char * name;
};
orvik_kv_status kv_src_read(struct kv_src * s, void * dst, uint64_t n, const char * what);
/* Reads one layer image that ends at byte `end` of s (exactly: a shorter or
 * longer image is refused). */
orvik_kv_status kv_layer_read(struct kv_src * s, uint64_t end, int64_t capacity, int32_t n_threads, struct kv_exec * ex,
                              orvik_kv_cache ** out);
/* Writes a file atomically through write_fn; messages go to err. */
orvik_kv_status kv_save_atomic(char * err, const char * path, int (*write_fn)(int fd, void * arg), void * arg);
/* Opens path for reading as a regular file and fills *s. */
orvik_kv_status kv_src_open(const char * path, struct kv_src * s, char * name, size_t name_bytes);

#endif
