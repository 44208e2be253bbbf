/* The cache object: reserved regions per KV head, parallel appends,
 * attention through ggml_flash_attn_ext on the CPU backend, truncation. */
#include "kv_internal.h"
#include "orvik_codec.h"
#include "orvik_formats.h"

#include "ggml-cpu.h"
#include "ggml.h"

#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MAP_NORESERVE
/* Where the flag does not exist, 0 lets the mmap calls below keep one form, since or-ing it in
   changes nothing. */
#  define MAP_NORESERVE 0
#endif

/* ------------------------------------------------------------------------ */
/* Errors                                                                   */
/* ------------------------------------------------------------------------ */

static _Thread_local char t_last_error[KV_ERR_BYTES];

orvik_kv_status kv_failb(char * err, orvik_kv_status st, const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t_last_error, sizeof t_last_error, fmt, ap);
    va_end(ap);
    if (err) memcpy(err, t_last_error, KV_ERR_BYTES);
    return st;
}

const char * kv_thread_error(void) { return t_last_error; }

const char * orvik_kv_last_error(void) { return t_last_error; }

const char * orvik_kv_cache_error(const orvik_kv_cache * c) { return c ? c->err : "no cache"; }

const char * orvik_kv_status_name(orvik_kv_status st) {
    switch (st) {
        case ORVIK_KV_OK: return "ORVIK_KV_OK";
        case ORVIK_KV_ERR_ARGUMENT: return "ORVIK_KV_ERR_ARGUMENT";
        case ORVIK_KV_ERR_FORMAT: return "ORVIK_KV_ERR_FORMAT";
        case ORVIK_KV_ERR_CAPACITY: return "ORVIK_KV_ERR_CAPACITY";
        case ORVIK_KV_ERR_MEMORY: return "ORVIK_KV_ERR_MEMORY";
        case ORVIK_KV_ERR_IO: return "ORVIK_KV_ERR_IO";
        case ORVIK_KV_ERR_NOT_A_CACHE: return "ORVIK_KV_ERR_NOT_A_CACHE";
        case ORVIK_KV_ERR_TRUNCATED: return "ORVIK_KV_ERR_TRUNCATED";
        case ORVIK_KV_ERR_CHECKSUM: return "ORVIK_KV_ERR_CHECKSUM";
        case ORVIK_KV_ERR_VERSION: return "ORVIK_KV_ERR_VERSION";
        case ORVIK_KV_ERR_UNSUPPORTED: return "ORVIK_KV_ERR_UNSUPPORTED";
        case ORVIK_KV_ERR_CORRUPT: return "ORVIK_KV_ERR_CORRUPT";
        case ORVIK_KV_ERR_COMPUTE: return "ORVIK_KV_ERR_COMPUTE";
    }
    return "ORVIK_KV_ERR_UNKNOWN";
}

/* ------------------------------------------------------------------------ */
/* Rows: head sizes, quantisation and what a format can hold                */
/* ------------------------------------------------------------------------ */

int kv_row_halves_bad(const struct kv_format * f, const uint8_t * row, uint32_t row_bytes) {
    const struct orvik_format * cf = f->codec;
    if (cf->halves_stride == 0) return 0;
    const uint16_t all = cf->halves_bf16 ? 0x7F80 : 0x7C00; /* an all-ones exponent: infinity or NaN */
    uint32_t bad = 0;
    for (uint32_t o = cf->halves_offset; o + 2 <= row_bytes; o += cf->halves_stride) {
        const uint16_t h = (uint16_t)(row[o] | (row[o + 1] << 8));
        bad |= (uint32_t)((h & all) == all);
    }
    return bad != 0;
}

const char * kv_range_rule(const struct kv_format * f) {
    /* A format of one-value blocks stores every value as a half. */
    if (f->codec->block_values == 1) return "a value beyond the f16 range (|x| >= 65520 rounds to infinity)";
    return "a value so large that its stored scale or norm passes the largest half (65504)";
}

/* Quantises one row of head_dim values: head_dim / 128 consecutive blocks of
 * 128 values, each quantised on its own, or a head of 64 for the formats that
 * take it (the codec's row functions do both). */
static void quantize_row(const struct kv_format * f, int32_t head_dim, const float * src, uint8_t * dst) {
    f->quantize(src, dst, head_dim, NULL);
}

static bool row_finite(const float * x, int32_t n) {
    uint32_t any = 0;
    for (int32_t i = 0; i < n; i++) {
        uint32_t b;
        memcpy(&b, &x[i], 4);
        any |= (uint32_t)((b & 0x7F800000u) == 0x7F800000u);
    }
    return any == 0;
}

/* Below this magnitude no format's scale or norm can pass the largest half
 * (a 1024-wide head's norm stays under 32768); rows with a larger value are
 * quantised to see. */
#define KV_SAFE_MAGNITUDE 1024.0f

int kv_float_row_bad(const orvik_kv_cache * c, bool value, const float * x) {
    const int32_t D = c->head_dim;
    if (!row_finite(x, D)) return 1;
    float m = 0.0f;
    for (int32_t i = 0; i < D; i++) m = fmaxf(m, fabsf(x[i]));
    if (m < KV_SAFE_MAGNITUDE) return 0;
    uint8_t buf[KV_MAX_HEAD_DIM * 2]; /* the largest row: f16 */
    const struct kv_format * f = value ? c->vf : c->kf;
    quantize_row(f, D, x, buf);
    return kv_row_halves_bad(f, buf, value ? c->vrb : c->krb) ? 2 : 0;
}

orvik_kv_status kv_check_layout(const struct kv_format * kf, const struct kv_format * vf, int32_t head_dim,
                                int32_t recent) {
    if (recent < 0 || recent > KV_MAX_RECENT)
        return kv_failb(NULL, ORVIK_KV_ERR_ARGUMENT, "recent is %d tokens; it must lie in 0..%d", (int)recent,
                        KV_MAX_RECENT);
    if (head_dim == 64) {
        const struct kv_format * bad = !orvik_format_takes_head(kf->codec, 64)   ? kf
                                       : !orvik_format_takes_head(vf->codec, 64) ? vf
                                                                                 : NULL;
        if (bad) {
            char names[128];
            orvik_format_names(0, 64, names, sizeof names);
            return kv_failb(NULL, ORVIK_KV_ERR_FORMAT,
                            "head size 64 is held by %s only; '%s' stores blocks of %d values", names, bad->name,
                            (int)bad->codec->block_values);
        }
        return ORVIK_KV_OK;
    }
    if (head_dim < ORVIK_KV_HEAD_DIM || head_dim % ORVIK_KV_HEAD_DIM != 0 || head_dim > KV_MAX_HEAD_DIM)
        return kv_failb(NULL, ORVIK_KV_ERR_FORMAT,
                        "head size %d is not supported: it must be 64 or a multiple of 128 up to %d", (int)head_dim,
                        KV_MAX_HEAD_DIM);
    return ORVIK_KV_OK;
}

/* ------------------------------------------------------------------------ */
/* Threads                                                                  */
/* ------------------------------------------------------------------------ */

/* The tensor context of one attend: a handful of tensors and one graph. */
#define KV_ARENA_BYTES ((size_t)64 * 1024)

/* The cap of 1024 equals the largest n_threads that kv_cache_new accepts, so the automatic choice
   stays within the range allowed to a caller. */
static int32_t online_cpus(void) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int32_t)(n < 1024 ? n : 1024) : 1;
}

orvik_kv_status kv_exec_start(char * err, struct kv_exec * ex) {
    if (ex->backend) return ORVIK_KV_OK;
    /* When the system will not start that many threads, fewer: the cache
     * works with any count and gives the same bits. */
    for (int32_t n = ex->n_threads > 0 ? ex->n_threads : 1; n >= 1; n /= 2) {
        ex->backend = ggml_backend_cpu_init_threads(n);
        if (ex->backend) break;
    }
    if (!ex->backend) return kv_failb(err, ORVIK_KV_ERR_MEMORY, "cannot start the CPU backend");
    ex->n_threads = ggml_backend_cpu_n_threads(ex->backend);
    return ORVIK_KV_OK;
}

void kv_exec_release(struct kv_exec * ex) {
    if (ex->backend) ggml_backend_free(ex->backend);
    ex->backend = NULL;
    free(ex->arena);
    ex->arena = NULL;
    free(ex->mask);
    ex->mask = NULL;
    ex->mask_halves = 0;
}

/* ------------------------------------------------------------------------ */
/* Creation and pages                                                       */
/* ------------------------------------------------------------------------ */

static size_t round_up(size_t x, size_t to) { return (x + to - 1) / to * to; }

orvik_kv_cache_params orvik_kv_cache_default_params(void) {
    orvik_kv_cache_params p;
    memset(&p, 0, sizeof p);
    p.n_kv_heads = 1;
    p.head_dim = ORVIK_KV_HEAD_DIM;
    p.key_format = "f16";
    p.value_format = "f16";
    p.capacity = 4096;
    p.n_threads = 0;
    p.recent = 0;
    p.int_scores = 0;
    return p;
}

orvik_kv_status kv_cache_new(const struct kv_format * kf, const struct kv_format * vf, int32_t n_kv_heads,
                             int32_t head_dim, int32_t recent, int64_t capacity, int32_t n_threads, struct kv_exec * ex,
                             orvik_kv_cache ** out) {
    *out = NULL;
    if (n_kv_heads < 1 || n_kv_heads > KV_MAX_KV_HEADS)
        return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "n_kv_heads is %d; it must lie in 1..%d", (int)n_kv_heads,
                       KV_MAX_KV_HEADS);
    if (capacity < 1 || capacity > KV_MAX_CAPACITY)
        return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "capacity is %lld tokens; it must lie in 1..%lld",
                       (long long)capacity, (long long)KV_MAX_CAPACITY);
    if (n_threads < 0 || n_threads > 1024)
        return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "n_threads is %d; it must lie in 0..1024 (0: one per processor)",
                       (int)n_threads);
    orvik_kv_status st = kv_check_layout(kf, vf, head_dim, recent);
    if (st != ORVIK_KV_OK) return st;
    if (kf->sketched && !kv_qjl_ready())
        return kv_fail(NULL, ORVIK_KV_ERR_MEMORY, "cannot allocate the QJL projection (128 KiB)");

    long pg = sysconf(_SC_PAGESIZE);
    const size_t page = pg > 0 ? (size_t)pg : 4096;
    const uint32_t krb = (uint32_t)((uint64_t)kf->row_bytes * (uint64_t)head_dim / ORVIK_KV_HEAD_DIM);
    const uint32_t vrb = (uint32_t)((uint64_t)vf->row_bytes * (uint64_t)head_dim / ORVIK_KV_HEAD_DIM);
    /* capacity <= 2^32 and rows <= 2 KiB: the strides cannot overflow. */
    const size_t k_stride = round_up((size_t)capacity * krb, page);
    const size_t v_stride = round_up((size_t)capacity * vrb, page);
    const uint64_t total = (uint64_t)n_kv_heads * ((uint64_t)k_stride + v_stride);
    /* The window never holds more than the capacity. */
    const int64_t win_slots = recent > 0 ? 2 * (recent < capacity ? (int64_t)recent : capacity) : 0;
    const uint64_t win_bytes =
        (uint64_t)round_up((size_t)n_kv_heads * (size_t)win_slots * (size_t)head_dim * sizeof(float), page) * 2;
    if (total + win_bytes > KV_MAX_RESERVE)
        return kv_fail(NULL, ORVIK_KV_ERR_MEMORY,
                       "a capacity of %lld tokens for %d KV heads needs %llu bytes of address space, more than "
                       "the %llu this cache reserves at most",
                       (long long)capacity, (int)n_kv_heads, (unsigned long long)(total + win_bytes),
                       (unsigned long long)KV_MAX_RESERVE);

    orvik_kv_cache * c = calloc(1, sizeof *c);
    if (!c) return kv_fail(NULL, ORVIK_KV_ERR_MEMORY, "cannot allocate the cache object");
    c->kf = kf;
    c->vf = vf;
    c->n_kv_heads = n_kv_heads;
    c->head_dim = head_dim;
    c->krb = krb;
    c->vrb = vrb;
    c->recent = recent;
    c->capacity = capacity;
    c->page = page;
    c->k_stride = k_stride;
    c->v_stride = v_stride;
    c->reserved = (size_t)total;
    if (ex) {
        c->ex = ex;
    } else {
        c->ex = &c->own_ex;
        c->own_ex.n_threads = n_threads ? n_threads : online_cpus();
    }
    if (recent > 0) {
        /* Address space only: pages are committed as window rows are
         * written (the slots fill front to back). */
        void * w =
            mmap(NULL, (size_t)win_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (w == MAP_FAILED) {
            int e = errno;
            free(c);
            return kv_fail(NULL, ORVIK_KV_ERR_MEMORY, "cannot reserve %llu bytes for the recent window: %s",
                           (unsigned long long)win_bytes, strerror(e));
        }
        c->win_slots = win_slots;
        c->win_reserved = (size_t)win_bytes;
        c->wk = w;
        c->wv = c->wk + (size_t)win_bytes / 2 / sizeof(float);
    }
    void * base = mmap(NULL, c->reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        int e = errno;
        if (c->wk) munmap(c->wk, c->win_reserved);
        free(c);
        return kv_fail(NULL, ORVIK_KV_ERR_MEMORY, "cannot reserve %zu bytes of address space for %lld tokens: %s",
                       (size_t)total, (long long)capacity, strerror(e));
    }
    c->base = base;
    *out = c;
    return ORVIK_KV_OK;
}

orvik_kv_status orvik_kv_cache_create(const orvik_kv_cache_params * p, orvik_kv_cache ** out) {
    if (!out) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_cache_create: out is NULL");
    *out = NULL;
    if (!p) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_cache_create: params is NULL");
    const struct kv_format * kf = kv_format_by_name(p->key_format);
    const struct kv_format * vf = kv_format_by_name(p->value_format);
    if (!kf || !kf->key || !vf || !vf->value) {
        const bool key = !kf || !kf->key;
        const char * name = key ? p->key_format : p->value_format;
        char names[256];
        orvik_format_names(key ? ORVIK_ROLE_KEY : ORVIK_ROLE_VALUE, 0, names, sizeof names);
        return kv_fail(NULL, ORVIK_KV_ERR_FORMAT, "'%s' is not a %s format (%s)", name ? name : "(null)",
                       key ? "key" : "value", names);
    }
    if (p->int_scores != 0 && p->int_scores != 1)
        return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT,
                       "int_scores is %d; it must be 0 (float scores) or 1 (integer scores)", (int)p->int_scores);
    orvik_kv_status st =
        kv_cache_new(kf, vf, p->n_kv_heads, p->head_dim, p->recent, p->capacity, p->n_threads, NULL, out);
    if (st == ORVIK_KV_OK) (*out)->int_scores = p->int_scores != 0;
    return st;
}

void orvik_kv_cache_free(orvik_kv_cache * c) {
    if (!c) return;
    kv_exec_release(&c->own_ex);
    if (c->base) munmap(c->base, c->reserved);
    if (c->wk) munmap(c->wk, c->win_reserved);
    free(c);
}

static size_t committed_for(const orvik_kv_cache * c, int64_t n_rows, uint32_t row_bytes, size_t stride) {
    size_t b = round_up((size_t)n_rows * row_bytes, c->page);
    return b < stride ? b : stride;
}

/* Maps [from, to) of every head's region of one kind readable and writable
 * (commit) or back to reserved address space without pages (release). */
static int remap_regions(orvik_kv_cache * c, uint8_t * first, size_t stride, size_t from, size_t to, bool commit) {
    for (int32_t h = 0; h < c->n_kv_heads; h++) {
        /* from and to are offsets inside each head's region, not inside the reservation, so the
           same range is changed once per head, one stride apart. */
        uint8_t * a = first + (size_t)h * stride + from;
        if (commit) {
            if (mprotect(a, to - from, PROT_READ | PROT_WRITE) != 0) return errno;
#ifdef MADV_POPULATE_WRITE
            /* The rows are about to be written: fault the pages in with one
             * call instead of one fault per page on the writing threads
             * (which contend for the process's memory map). Best effort. */
            (void)madvise(a, to - from, MADV_POPULATE_WRITE);
#endif
        } else {
            /* A fresh PROT_NONE mapping over the range drops its pages. */
            if (mmap(a, to - from, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) ==
                MAP_FAILED)
                return errno;
        }
    }
    return 0;
}

static void release_to(orvik_kv_cache * c, int64_t n_rows) {
    size_t k = committed_for(c, n_rows, c->krb, c->k_stride);
    size_t v = committed_for(c, n_rows, c->vrb, c->v_stride);
    uint8_t * vfirst = c->base + (size_t)c->n_kv_heads * c->k_stride;
    /* Releasing cannot fail for want of memory; if the system refuses
     * anyway, the pages simply stay committed and are counted as such. */
    if (k < c->k_committed && remap_regions(c, c->base, c->k_stride, k, c->k_committed, false) == 0) c->k_committed = k;
    if (v < c->v_committed && remap_regions(c, vfirst, c->v_stride, v, c->v_committed, false) == 0) c->v_committed = v;
}

orvik_kv_status kv_commit(orvik_kv_cache * c, int64_t n_rows) {
    size_t k = committed_for(c, n_rows, c->krb, c->k_stride);
    size_t v = committed_for(c, n_rows, c->vrb, c->v_stride);
    uint8_t * vfirst = c->base + (size_t)c->n_kv_heads * c->k_stride;
    int e = 0;
    if (k > c->k_committed) {
        e = remap_regions(c, c->base, c->k_stride, c->k_committed, k, true);
        if (!e) c->k_committed = k;
    }
    if (!e && v > c->v_committed) {
        e = remap_regions(c, vfirst, c->v_stride, c->v_committed, v, true);
        if (!e) c->v_committed = v;
    }
    if (e) {
        release_to(c, c->n_stored);
        return kv_fail(c, ORVIK_KV_ERR_MEMORY, "cannot commit pages for %lld tokens: %s", (long long)n_rows,
                       strerror(e));
    }
    return ORVIK_KV_OK;
}

/* ------------------------------------------------------------------------ */
/* Append                                                                   */
/* ------------------------------------------------------------------------ */

/* Tokens per append task, and the fewest rows worth waking the pool for. */
#define KV_APPEND_TOKENS_PER_TASK 16
#define KV_APPEND_PARALLEL_ROWS 64

/* An append quantises "new stored" tokens n_stored .. n_stored_after - 1:
 * first the window's oldest rows that age out, then input tokens; input
 * tokens past those only go to the window and are checked. */
struct append_job {
    orvik_kv_cache * c;
    const float * k;
    const float * v;
    int64_t n_input;  /* tokens of k and v                              */
    int64_t n_aged;   /* window rows quantised before the input's rows  */
    int64_t n_direct; /* input tokens quantised straight into storage   */
    atomic_llong bad; /* smallest 4 * (2 * (t * KV + h) + is value) + code of a refused input row */
};

/* Keeps the smallest code seen by any thread. A failed exchange reloads cur with the value now
   stored, so the loop either tries again or stops because another thread has noted a smaller one. */
static void note_bad(struct append_job * j, long long code) {
    long long cur = atomic_load_explicit(&j->bad, memory_order_relaxed);
    while (code < cur && !atomic_compare_exchange_weak(&j->bad, &cur, code)) {}
}

static void store_checked(struct append_job * j, int64_t t_in, int32_t h, const float * kr, const float * vr,
                          int64_t at) {
    orvik_kv_cache * c = j->c;
    const int64_t r = t_in * c->n_kv_heads + h;
    if (!row_finite(kr, c->head_dim)) return note_bad(j, 4 * (2 * (long long)r) + 1);
    if (!row_finite(vr, c->head_dim)) return note_bad(j, 4 * (2 * (long long)r + 1) + 1);
    uint8_t * kd = kv_key_row(c, h, at);
    uint8_t * vd = kv_value_row(c, h, at);
    quantize_row(c->kf, c->head_dim, kr, kd);
    if (kv_row_halves_bad(c->kf, kd, c->krb)) return note_bad(j, 4 * (2 * (long long)r) + 2);
    quantize_row(c->vf, c->head_dim, vr, vd);
    if (kv_row_halves_bad(c->vf, vd, c->vrb)) return note_bad(j, 4 * (2 * (long long)r + 1) + 2);
}

/* Task = a chunk of tokens, every head: the input is read in the order a
 * model wrote it (rows of one head lie n_kv_heads rows apart, far enough to
 * defeat the prefetcher), and each head's rows land in one contiguous span.
 * Tokens are numbered from the first aged window row. */
static void append_task(void * arg, int64_t task, int thread) {
    (void)thread;
    struct append_job * j = arg;
    orvik_kv_cache * c = j->c;
    const int32_t KV = c->n_kv_heads, D = c->head_dim;
    const int64_t n_all = j->n_aged + j->n_input;
    const int64_t t0 = task * KV_APPEND_TOKENS_PER_TASK;
    int64_t t1 = t0 + KV_APPEND_TOKENS_PER_TASK;
    if (t1 > n_all) t1 = n_all;
    for (int64_t t = t0; t < t1; t++) {
        for (int32_t h = 0; h < KV; h++) {
            if (t < j->n_aged) {
                /* Checked when it entered the window: quantised as append
                 * would have quantised it then. */
                quantize_row(c->kf, D, kv_win_row(c, false, h, t), kv_key_row(c, h, c->n_stored + t));
                quantize_row(c->vf, D, kv_win_row(c, true, h, t), kv_value_row(c, h, c->n_stored + t));
                continue;
            }
            const int64_t ti = t - j->n_aged;
            const int64_t r = ti * KV + h;
            const float * kr = j->k + (size_t)r * (size_t)D;
            const float * vr = j->v + (size_t)r * (size_t)D;
            if (ti < j->n_direct) {
                store_checked(j, ti, h, kr, vr, c->n_stored + t);
            } else {
                int kb = kv_float_row_bad(c, false, kr), vb = kb ? 0 : kv_float_row_bad(c, true, vr);
                if (kb) note_bad(j, 4 * (2 * (long long)r) + kb);
                else if (vb) note_bad(j, 4 * (2 * (long long)r + 1) + vb);
            }
        }
    }
}

orvik_kv_status orvik_kv_cache_append(orvik_kv_cache * c, const float * k, const float * v, int64_t n_tokens) {
    if (!c) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_cache_append: cache is NULL");
    if (n_tokens < 0)
        return kv_fail(c, ORVIK_KV_ERR_ARGUMENT, "append of %lld tokens: the count must not be negative",
                       (long long)n_tokens);
    if (n_tokens == 0) return ORVIK_KV_OK;
    if (!k || !v) return kv_fail(c, ORVIK_KV_ERR_ARGUMENT, "append: %s is NULL", k ? "v" : "k");
    if (n_tokens > c->capacity - c->n_tokens)
        return kv_fail(c, ORVIK_KV_ERR_CAPACITY, "append of %lld tokens to a cache holding %lld of %lld tokens",
                       (long long)n_tokens, (long long)c->n_tokens, (long long)c->capacity);

    /* After the append the window holds the newest min(recent, window +
     * n_tokens) tokens; everything older is stored quantised. */
    const int64_t n_win = c->n_tokens - c->n_stored;
    int64_t win_after = n_win + n_tokens;
    if (win_after > c->recent) win_after = c->recent;
    const int64_t n_stored_after = c->n_tokens + n_tokens - win_after;
    struct append_job j;
    j.c = c;
    j.k = k;
    j.v = v;
    j.n_input = n_tokens;
    j.n_aged = n_stored_after - c->n_stored < n_win ? n_stored_after - c->n_stored : n_win;
    j.n_direct = n_stored_after - c->n_stored - j.n_aged;
    atomic_init(&j.bad, (long long)INT64_MAX);
    orvik_kv_status st = kv_commit(c, n_stored_after);
    if (st != ORVIK_KV_OK) return st;

    const int64_t n_all = j.n_aged + n_tokens;
    const int64_t n_tasks = (n_all + KV_APPEND_TOKENS_PER_TASK - 1) / KV_APPEND_TOKENS_PER_TASK;
    const int64_t rows = (j.n_aged + j.n_direct) * c->n_kv_heads;
    if (c->ex->n_threads > 1 && rows >= KV_APPEND_PARALLEL_ROWS && n_tasks > 1 &&
        kv_exec_start(NULL, c->ex) == ORVIK_KV_OK)
        ggml_backend_cpu_parallel(c->ex->backend, n_tasks, append_task, &j);
    else
        for (int64_t t = 0; t < n_tasks; t++) append_task(&j, t, 0);

    long long bad = atomic_load(&j.bad);
    if (bad != (long long)INT64_MAX) {
        release_to(c, c->n_stored);
        const int code = (int)(bad % 4);
        const long long rv = bad / 4, r = rv / 2;
        const bool val = rv % 2;
        const struct kv_format * f = val ? c->vf : c->kf;
        return kv_fail(c, ORVIK_KV_ERR_ARGUMENT,
                       "append refused: the %s row of token %lld, KV head %lld holds %s (nothing was stored)",
                       val ? "value" : "key", r / c->n_kv_heads, r % c->n_kv_heads,
                       code == 1 ? "a NaN or an infinity" : kv_range_rule(f));
    }

    /* The window: drop the aged rows, then add the input's newest tokens. */
    if (c->recent > 0) {
        const int32_t KV = c->n_kv_heads, D = c->head_dim;
        int64_t kept = n_win - j.n_aged;
        const int64_t from = n_tokens - (win_after - kept); /* first input token kept in the window */
        c->win_start += j.n_aged;
        if (c->win_start + win_after > c->win_slots) {
            for (int32_t h = 0; h < KV; h++) {
                float * kb = c->wk + (size_t)h * (size_t)c->win_slots * (size_t)D;
                float * vb = c->wv + (size_t)h * (size_t)c->win_slots * (size_t)D;
                memmove(kb, kb + (size_t)c->win_start * (size_t)D, (size_t)kept * (size_t)D * sizeof(float));
                memmove(vb, vb + (size_t)c->win_start * (size_t)D, (size_t)kept * (size_t)D * sizeof(float));
            }
            c->win_start = 0;
        }
        for (int64_t t = from; t < n_tokens; t++)
            for (int32_t h = 0; h < KV; h++) {
                const size_t r = (size_t)(t * KV + h) * (size_t)D;
                memcpy(kv_win_row(c, false, h, kept + t - from), k + r, (size_t)D * sizeof(float));
                memcpy(kv_win_row(c, true, h, kept + t - from), v + r, (size_t)D * sizeof(float));
            }
        if (win_after == 0) c->win_start = 0;
    }
    c->n_stored = n_stored_after;
    c->n_tokens += n_tokens;
    return ORVIK_KV_OK;
}

orvik_kv_status orvik_kv_cache_truncate(orvik_kv_cache * c, int64_t n_tokens) {
    if (!c) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_cache_truncate: cache is NULL");
    if (n_tokens < 0 || n_tokens > c->n_tokens)
        return kv_fail(c, ORVIK_KV_ERR_ARGUMENT, "truncate to %lld tokens: the cache holds %lld", (long long)n_tokens,
                       (long long)c->n_tokens);
    /* Inside the window the newest float rows go; below it the window
     * empties and the stored rows past the new end go. */
    if (n_tokens < c->n_stored) {
        c->n_stored = n_tokens;
        c->win_start = 0;
    }
    c->n_tokens = n_tokens;
    release_to(c, c->n_stored);
    /* The causal mask is scratch: a shorter cache needs less of it. */
    struct kv_exec * ex = c->ex;
    free(ex->mask);
    ex->mask = NULL;
    ex->mask_halves = 0;
    return ORVIK_KV_OK;
}

/* ------------------------------------------------------------------------ */
/* Attention                                                                */
/* ------------------------------------------------------------------------ */

/* What one op call attends over: n_kv rows of type ktype/vtype at k/v (heads
 * kstride/vstride bytes apart, rows krow/vrow bytes), then n_tail float rows
 * of the window (none when tk is NULL). */
struct attn_src {
    int ktype, vtype;
    int64_t n_kv;
    const void * k;
    const void * v;
    size_t krow, vrow, kstride, vstride;
    int64_t n_tail;
    const float * tk;
    const float * tv;
    size_t tstride;
};

/* Builds the attention node over tensors whose data point at q, the rows,
 * the mask and out (no copies). NULL when the op refuses. */
static struct ggml_tensor * build_attn(struct ggml_context * ctx, const struct attn_src * a, int32_t D,
                                       int32_t n_kv_heads, const float * q, int32_t n_heads, int32_t n_q,
                                       const uint16_t * mask, float scale, float softcap, float * out,
                                       const struct kv_format * kf, const struct kv_format * vf, bool int_scores) {
    const size_t row_f32 = sizeof(float) * (size_t)D;
    struct ggml_tensor * qt = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, D, n_q, n_heads, 1);
    struct ggml_tensor * kt = ggml_new_tensor_4d(ctx, (enum ggml_type)a->ktype, D, a->n_kv, n_kv_heads, 1);
    struct ggml_tensor * vt = ggml_new_tensor_4d(ctx, (enum ggml_type)a->vtype, D, a->n_kv, n_kv_heads, 1);
    struct ggml_tensor * mt =
        mask ? ggml_new_tensor_4d(ctx, GGML_TYPE_F16, a->n_kv + (a->tk ? a->n_tail : 0), n_q, 1, 1) : NULL;
    if (!qt || !kt || !vt || (mask && !mt)) return NULL;
    /* q is [n_q][n_heads][D] in memory: heads are D floats apart,
     * positions n_heads rows apart. */
    qt->data = (void *)q;
    qt->nb[1] = row_f32 * (size_t)n_heads;
    qt->nb[2] = row_f32;
    qt->nb[3] = qt->nb[1] * (size_t)n_q;
    if (a->k) {
        kt->data = (void *)a->k;
        kt->nb[1] = a->krow;
        kt->nb[2] = a->kstride;
        kt->nb[3] = a->kstride * (size_t)n_kv_heads;
        vt->data = (void *)a->v;
        vt->nb[1] = a->vrow;
        vt->nb[2] = a->vstride;
        vt->nb[3] = a->vstride * (size_t)n_kv_heads;
    }
    if (mt) mt->data = (void *)mask;
    struct ggml_tensor * node = ggml_flash_attn_ext(ctx, qt, kt, vt, mt, scale, 0.0f, softcap);
    if (!node) return NULL;
    /* Float scores give the attention of the dequantised rows within 1e-3;
     * the op's GGML_PREC_DEFAULT scores Turbo/TBQ4/TCQ keys as integers
     * within its stated bound (other keys get the float bits either way). */
    ggml_flash_attn_ext_set_prec(node, int_scores ? GGML_PREC_DEFAULT : GGML_PREC_F32);
    if (a->ktype != GGML_TYPE_F32 && (kf->polar_residual || vf->polar_residual))
        ggml_flash_attn_ext_set_polar_use_qjl(node, kf->polar_residual, vf->polar_residual);
    if (a->tk) {
        struct ggml_tensor * tk = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, D, a->n_tail, n_kv_heads, 1);
        struct ggml_tensor * tv = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, D, a->n_tail, n_kv_heads, 1);
        if (!tk || !tv) return NULL;
        tk->data = (void *)a->tk;
        tv->data = (void *)a->tv;
        tk->nb[2] = tv->nb[2] = a->tstride;
        tk->nb[3] = tv->nb[3] = a->tstride * (size_t)n_kv_heads;
        ggml_flash_attn_ext_set_tail(node, tk, tv);
    }
    node->data = out;
    return node;
}

/* Which pairs this build's op takes at head size 128, asked of the CPU
 * backend once. */
static bool g_pair_ok[16][16];
/* Guards g_pair_ok: the table is filled once per process, by whichever thread asks first, and only
   read after that. */
static pthread_once_t g_pairs_once = PTHREAD_ONCE_INIT;

static void probe_pairs(void) {
    const int n = kv_n_formats;
    if (n > 16) return; /* the table above would need to grow: every pair stays refused */
    ggml_backend_t be = ggml_backend_cpu_init_threads(1);
    if (!be) return;
    static float dummy[ORVIK_KV_HEAD_DIM];
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) {
            const struct kv_format *kf = &kv_formats[i], *vf = &kv_formats[j];
            if (!kf->key || !vf->value || kf->ggml_type < 0 || vf->ggml_type < 0) continue;
            struct ggml_init_params ip = {KV_ARENA_BYTES, NULL, true};
            struct ggml_context * ctx = ggml_init(ip);
            if (!ctx) continue;
            struct attn_src a = {kf->ggml_type, vf->ggml_type, 1, NULL, NULL, 0, 0, 0, 0, 0, NULL, NULL, 0};
            struct ggml_tensor * node =
                build_attn(ctx, &a, ORVIK_KV_HEAD_DIM, 1, dummy, 1, 1, NULL, 1.0f, 0.0f, dummy, kf, vf, false);
            g_pair_ok[i][j] = node && ggml_backend_supports_op(be, node);
            ggml_free(ctx);
        }
    }
    ggml_backend_free(be);
}

/* The table is indexed by position in kv_formats, so both pointers must point into that array; a
   copy of an entry would give a meaningless index. */
static bool pair_ok(const struct kv_format * kf, const struct kv_format * vf) {
    pthread_once(&g_pairs_once, probe_pairs);
    return g_pair_ok[kf - kv_formats][vf - kv_formats];
}

int32_t orvik_kv_attend_supported(const char * key_format, const char * value_format) {
    const struct kv_format *kf = kv_format_by_name(key_format), *vf = kv_format_by_name(value_format);
    if (!kf || !vf || !kf->key || !vf->value) return 0;
    return pair_ok(kf, vf) ? 1 : 0;
}

/* The mask of positions p0 .. p0 + n_q - 1 of a causal attend (position i is
 * token n_tokens - n_pos + i) over the n_kv tokens they can see. */
static orvik_kv_status build_mask(orvik_kv_cache * c, int64_t n_kv, int32_t n_q, int64_t first_token) {
    struct kv_exec * ex = c->ex;
    const size_t need = (size_t)n_kv * (size_t)n_q; /* n_q <= KV_MASK_TILE, n_kv <= 2^32 */
    if (need > ex->mask_halves) {
        free(ex->mask);
        ex->mask = malloc(need * sizeof *ex->mask);
        ex->mask_halves = ex->mask ? need : 0;
        if (!ex->mask)
            return kv_fail(c, ORVIK_KV_ERR_MEMORY, "cannot allocate the causal mask (%zu bytes)",
                           need * sizeof(uint16_t));
    }
    for (int32_t i = 0; i < n_q; i++) {
        uint16_t * row = ex->mask + (size_t)i * (size_t)n_kv;
        const int64_t last = first_token + i;
        for (int64_t t = 0; t < n_kv; t++) row[t] = t <= last ? 0x0000 : 0xFC00; /* 0 or -inf */
    }
    return ORVIK_KV_OK;
}

/* One op call: positions [i0, i0 + n) of the attend over the first n_vis
 * tokens. */
static orvik_kv_status attend_call(orvik_kv_cache * c, const float * q, int32_t n_heads, int32_t n_q, int32_t i0,
                                   int32_t n, int64_t n_vis, bool masked, float scale, float softcap, float * out) {
    const int32_t D = c->head_dim;
    const int64_t n_st = n_vis < c->n_stored ? n_vis : c->n_stored;
    const int64_t n_tail = n_vis - n_st;
    struct attn_src a;
    memset(&a, 0, sizeof a);
    if (n_st > 0) {
        a.ktype = c->kf->ggml_type;
        a.vtype = c->vf->ggml_type;
        a.n_kv = n_st;
        a.k = c->base;
        a.v = c->base + (size_t)c->n_kv_heads * c->k_stride;
        a.krow = c->krb;
        a.vrow = c->vrb;
        a.kstride = c->k_stride;
        a.vstride = c->v_stride;
        if (n_tail > 0) {
            a.n_tail = n_tail;
            a.tk = kv_win_row(c, false, 0, 0);
            a.tv = kv_win_row(c, true, 0, 0);
            a.tstride = (size_t)c->win_slots * (size_t)D * sizeof(float);
        }
    } else {
        /* Only window rows: plain float keys and values. */
        a.ktype = a.vtype = GGML_TYPE_F32;
        a.n_kv = n_tail;
        a.k = kv_win_row(c, false, 0, 0);
        a.v = kv_win_row(c, true, 0, 0);
        a.krow = a.vrow = (size_t)D * sizeof(float);
        a.kstride = a.vstride = (size_t)c->win_slots * (size_t)D * sizeof(float);
    }
    if (masked) {
        orvik_kv_status st = build_mask(c, n_vis, n, c->n_tokens - n_q + i0);
        if (st != ORVIK_KV_OK) return st;
    }
    struct ggml_init_params ip = {KV_ARENA_BYTES, c->ex->arena, true};
    struct ggml_context * ctx = ggml_init(ip);
    if (!ctx) return kv_fail(c, ORVIK_KV_ERR_MEMORY, "cannot create the tensor context");
    const size_t off = (size_t)i0 * (size_t)n_heads * (size_t)D;
    struct ggml_tensor * node = build_attn(ctx, &a, D, c->n_kv_heads, q + off, n_heads, n, masked ? c->ex->mask : NULL,
                                           scale, softcap, out + off, c->kf, c->vf, c->int_scores);
    orvik_kv_status st = ORVIK_KV_OK;
    if (!node) {
        st = kv_fail(c, ORVIK_KV_ERR_UNSUPPORTED,
                     "the attention op refused %s keys with %s values (head size %d, %d heads, %d positions)",
                     c->kf->name, c->vf->name, (int)D, (int)n_heads, (int)n);
    } else if (!ggml_backend_supports_op(c->ex->backend, node)) {
        st = kv_fail(c, ORVIK_KV_ERR_UNSUPPORTED,
                     "the CPU backend does not run attention over %s keys with %s values at head size %d", c->kf->name,
                     c->vf->name, (int)D);
    } else {
        struct ggml_cgraph * g = ggml_new_graph(ctx);
        if (!g) {
            st = kv_fail(c, ORVIK_KV_ERR_MEMORY, "cannot create the graph");
        } else {
            ggml_build_forward_expand(g, node);
            enum ggml_status gs = ggml_backend_graph_compute(c->ex->backend, g);
            if (gs != GGML_STATUS_SUCCESS)
                st = kv_fail(c, gs == GGML_STATUS_ALLOC_FAILED ? ORVIK_KV_ERR_MEMORY : ORVIK_KV_ERR_COMPUTE,
                             "attention failed: %s", ggml_status_to_string(gs));
        }
    }
    ggml_free(ctx);
    return st;
}

/* Whether this build's op takes rows of head size D of this format: whole
 * blocks of the tensor type it reads the rows as (any D for F16's one-value
 * blocks). */
static bool head_ok(const struct kv_format * f, int32_t D) { return D % f->codec->type_block == 0; }

orvik_kv_status orvik_kv_cache_attend(orvik_kv_cache * c, const float * q, int32_t n_heads, int32_t n_q, float scale,
                                      float logit_softcap, int causal, float * out) {
    if (!c) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_cache_attend: cache is NULL");
    if (!q || !out) return kv_fail(c, ORVIK_KV_ERR_ARGUMENT, "attend: %s is NULL", q ? "out" : "q");
    if (n_heads < 1 || n_heads % c->n_kv_heads != 0)
        return kv_fail(c, ORVIK_KV_ERR_ARGUMENT,
                       "attend with %d query heads: it must be a positive multiple of the %d KV heads", (int)n_heads,
                       (int)c->n_kv_heads);
    if (n_q < 1) return kv_fail(c, ORVIK_KV_ERR_ARGUMENT, "attend with %d query positions", (int)n_q);
    if ((uint64_t)n_q * (uint64_t)n_heads > ((uint64_t)1 << 32))
        return kv_fail(c, ORVIK_KV_ERR_ARGUMENT, "attend with %d positions of %d heads: more than 2^32 query rows",
                       (int)n_q, (int)n_heads);
    if (!isfinite(scale) || !isfinite(logit_softcap) || logit_softcap < 0.0f)
        return kv_fail(c, ORVIK_KV_ERR_ARGUMENT, "attend: scale %g and soft-cap %g must be finite, the soft-cap >= 0",
                       (double)scale, (double)logit_softcap);
    if (c->n_tokens == 0) return kv_fail(c, ORVIK_KV_ERR_ARGUMENT, "attend over an empty cache");
    if (causal && n_q > c->n_tokens)
        return kv_fail(
            c, ORVIK_KV_ERR_ARGUMENT,
            "causal attend of %d positions: the cache holds only %lld tokens (the positions are its last ones)",
            (int)n_q, (long long)c->n_tokens);
    const size_t q_bytes = (size_t)n_q * (size_t)n_heads * (size_t)c->head_dim * sizeof(float);
    if ((const char *)out < (const char *)q + q_bytes && (const char *)q < (const char *)out + q_bytes)
        return kv_fail(c, ORVIK_KV_ERR_ARGUMENT, "attend: out overlaps q");
    if (!pair_ok(c->kf, c->vf))
        return kv_fail(c, ORVIK_KV_ERR_UNSUPPORTED, "this build's attention op does not take %s keys with %s values",
                       c->kf->name, c->vf->name);
    if (!head_ok(c->kf, c->head_dim) || !head_ok(c->vf, c->head_dim)) {
        const struct kv_format * f = head_ok(c->kf, c->head_dim) ? c->vf : c->kf;
        return kv_fail(c, ORVIK_KV_ERR_UNSUPPORTED,
                       "this build's attention op does not take %s keys with %s values at head size %d (it reads %s "
                       "rows in blocks of %d values)",
                       c->kf->name, c->vf->name, (int)c->head_dim, f->name, (int)f->codec->type_block);
    }

    struct kv_exec * ex = c->ex;
    if (!ex->arena) {
        ex->arena = aligned_alloc(64, KV_ARENA_BYTES);
        if (!ex->arena) return kv_fail(c, ORVIK_KV_ERR_MEMORY, "cannot allocate the tensor context");
    }
    orvik_kv_status st = kv_exec_start(c->err, ex);
    if (st != ORVIK_KV_OK) return st;
    /* With one position the causal mask would be all zeros. A causal
     * prefill runs in tiles of positions, each over the tokens its last
     * position sees, so no mask is larger than a tile's. */
    if (!(causal && n_q > 1))
        return attend_call(c, q, n_heads, n_q, 0, n_q, c->n_tokens, false, scale, logit_softcap, out);
    for (int32_t i0 = 0; i0 < n_q; i0 += KV_MASK_TILE) {
        const int32_t n = n_q - i0 < KV_MASK_TILE ? n_q - i0 : KV_MASK_TILE;
        const int64_t n_vis = c->n_tokens - n_q + i0 + n;
        st = attend_call(c, q, n_heads, n_q, i0, n, n_vis, true, scale, logit_softcap, out);
        if (st != ORVIK_KV_OK) return st;
    }
    return ORVIK_KV_OK;
}

/* ------------------------------------------------------------------------ */
/* Accessors                                                                */
/* ------------------------------------------------------------------------ */

uint64_t orvik_kv_cache_bytes(const orvik_kv_cache * c) {
    if (!c) return 0;
    return (uint64_t)c->n_kv_heads * ((uint64_t)c->n_stored * ((uint64_t)c->krb + c->vrb) +
                                      (uint64_t)(c->n_tokens - c->n_stored) * 2 * (uint64_t)c->head_dim * 4);
}

uint64_t orvik_kv_cache_committed_bytes(const orvik_kv_cache * c) {
    if (!c) return 0;
    /* The committed counts are per head, since all heads grow and shrink together, hence the
       multiplication. */
    return (uint64_t)c->n_kv_heads * ((uint64_t)c->k_committed + c->v_committed);
}

uint64_t orvik_kv_cache_reserved_bytes(const orvik_kv_cache * c) {
    return c ? (uint64_t)c->reserved + c->win_reserved : 0;
}
int64_t orvik_kv_cache_n_tokens(const orvik_kv_cache * c) { return c ? c->n_tokens : 0; }
int64_t orvik_kv_cache_capacity(const orvik_kv_cache * c) { return c ? c->capacity : 0; }
int32_t orvik_kv_cache_n_kv_heads(const orvik_kv_cache * c) { return c ? c->n_kv_heads : 0; }
int32_t orvik_kv_cache_n_threads(const orvik_kv_cache * c) { return c ? c->ex->n_threads : 0; }
int32_t orvik_kv_cache_head_dim(const orvik_kv_cache * c) { return c ? c->head_dim : 0; }
int32_t orvik_kv_cache_recent(const orvik_kv_cache * c) { return c ? c->recent : 0; }
int32_t orvik_kv_cache_int_scores(const orvik_kv_cache * c) { return c && c->int_scores ? 1 : 0; }

orvik_kv_status orvik_kv_cache_set_int_scores(orvik_kv_cache * c, int32_t on) {
    if (!c) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_cache_set_int_scores: cache is NULL");
    if (on != 0 && on != 1)
        return kv_fail(c, ORVIK_KV_ERR_ARGUMENT, "int_scores is %d; it must be 0 (float scores) or 1 (integer scores)",
                       (int)on);
    c->int_scores = on != 0;
    return ORVIK_KV_OK;
}
int64_t orvik_kv_cache_n_stored(const orvik_kv_cache * c) { return c ? c->n_stored : 0; }

const float * orvik_kv_cache_window(const orvik_kv_cache * c, int values, int32_t head) {
    if (!c || head < 0 || head >= c->n_kv_heads || c->recent == 0) return NULL;
    return kv_win_row(c, values != 0, head, 0);
}
const char * orvik_kv_cache_key_format(const orvik_kv_cache * c) { return c ? c->kf->name : ""; }
const char * orvik_kv_cache_value_format(const orvik_kv_cache * c) { return c ? c->vf->name : ""; }

/* Returns the address of the head's row 0; row t lies t * row_bytes further on. The address does
   not depend on the tokens held, so even a new, empty cache gives a non-NULL pointer, but no page
   behind it can be read before the first append. */
const void * orvik_kv_cache_rows(const orvik_kv_cache * c, int values, int32_t head) {
    if (!c || head < 0 || head >= c->n_kv_heads) return NULL;
    return values ? kv_value_row(c, head, 0) : kv_key_row(c, head, 0);
}
