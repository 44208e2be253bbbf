/* The cache object: reserved regions per KV head, parallel appends,
 * attention through ggml_flash_attn_ext on the CPU backend, truncation. */
#include "kv_internal.h"
#include "kv_pool.h"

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
#  define MAP_NORESERVE 0
#endif

/* ------------------------------------------------------------------------ */
/* Errors                                                                   */
/* ------------------------------------------------------------------------ */

static _Thread_local char t_last_error[KV_ERR_BYTES];

orvik_kv_status kv_fail(orvik_kv_cache * c, orvik_kv_status st, const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t_last_error, sizeof t_last_error, fmt, ap);
    va_end(ap);
    if (c) memcpy(c->err, t_last_error, sizeof c->err);
    return st;
}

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
/* Creation and pages                                                       */
/* ------------------------------------------------------------------------ */

/* The tensor context of one attend: a handful of tensors and one graph. */
#define KV_ARENA_BYTES ((size_t)64 * 1024)

static size_t round_up(size_t x, size_t to) { return (x + to - 1) / to * to; }

static int32_t online_cpus(void) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int32_t)(n < 1024 ? n : 1024) : 1;
}

orvik_kv_cache_params orvik_kv_cache_default_params(void) {
    orvik_kv_cache_params p;
    p.n_kv_heads = 1;
    p.head_dim = ORVIK_KV_HEAD_DIM;
    p.key_format = "f16";
    p.value_format = "f16";
    p.capacity = 4096;
    p.n_threads = 0;
    return p;
}

orvik_kv_status kv_cache_new(const struct kv_format * kf, const struct kv_format * vf, int32_t n_kv_heads,
                             int64_t capacity, int32_t n_threads, orvik_kv_cache ** out) {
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
    if (kf->ggml_type == GGML_TYPE_QJL1_256 && !kv_qjl_ready())
        return kv_fail(NULL, ORVIK_KV_ERR_MEMORY, "cannot allocate the QJL projection (128 KiB)");

    long pg = sysconf(_SC_PAGESIZE);
    const size_t page = pg > 0 ? (size_t)pg : 4096;
    /* capacity <= 2^32 and rows <= 256 bytes: the strides cannot overflow. */
    const size_t k_stride = round_up((size_t)capacity * kf->row_bytes, page);
    const size_t v_stride = round_up((size_t)capacity * vf->row_bytes, page);
    const uint64_t total = (uint64_t)n_kv_heads * ((uint64_t)k_stride + v_stride);
    if (total > KV_MAX_RESERVE)
        return kv_fail(NULL, ORVIK_KV_ERR_MEMORY,
                       "a capacity of %lld tokens for %d KV heads needs %llu bytes of address space, more than "
                       "the %llu this cache reserves at most",
                       (long long)capacity, (int)n_kv_heads, (unsigned long long)total,
                       (unsigned long long)KV_MAX_RESERVE);

    orvik_kv_cache * c = calloc(1, sizeof *c);
    if (!c) return kv_fail(NULL, ORVIK_KV_ERR_MEMORY, "cannot allocate the cache object");
    c->kf = kf;
    c->vf = vf;
    c->n_kv_heads = n_kv_heads;
    c->n_threads = n_threads ? n_threads : online_cpus();
    c->capacity = capacity;
    c->page = page;
    c->k_stride = k_stride;
    c->v_stride = v_stride;
    c->reserved = (size_t)total;
    void * base = mmap(NULL, c->reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        int e = errno;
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
    if (p->head_dim != ORVIK_KV_HEAD_DIM)
        return kv_fail(NULL, ORVIK_KV_ERR_FORMAT, "head size %d is not supported: every format holds rows of %d values",
                       (int)p->head_dim, ORVIK_KV_HEAD_DIM);
    const struct kv_format * kf = kv_format_by_name(p->key_format);
    const struct kv_format * vf = kv_format_by_name(p->value_format);
    if (!kf || !kf->key)
        return kv_fail(NULL, ORVIK_KV_ERR_FORMAT,
                       "'%s' is not a key format (f16, turbo3, turbo4, tbq4, turbo3_tcq, polar, polar_qjl, qjl)",
                       p->key_format ? p->key_format : "(null)");
    if (!vf || !vf->value)
        return kv_fail(NULL, ORVIK_KV_ERR_FORMAT, "'%s' is not a value format (f16, tbq3, tbq4, polar, polar_qjl)",
                       p->value_format ? p->value_format : "(null)");
    return kv_cache_new(kf, vf, p->n_kv_heads, p->capacity, p->n_threads, out);
}

void orvik_kv_cache_free(orvik_kv_cache * c) {
    if (!c) return;
    kv_pool_free(c->pool);
    if (c->backend) ggml_backend_free(c->backend);
    if (c->base) munmap(c->base, c->reserved);
    free(c->arena);
    free(c->mask);
    free(c);
}

static size_t committed_for(const orvik_kv_cache * c, int64_t n_tokens, uint32_t row_bytes, size_t stride) {
    size_t b = round_up((size_t)n_tokens * row_bytes, c->page);
    return b < stride ? b : stride;
}

/* Maps [from, to) of every head's region of one kind readable and writable
 * (commit) or back to reserved address space without pages (release). */
static int remap_regions(orvik_kv_cache * c, uint8_t * first, size_t stride, size_t from, size_t to, bool commit) {
    for (int32_t h = 0; h < c->n_kv_heads; h++) {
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

static void release_to(orvik_kv_cache * c, int64_t n_tokens) {
    size_t k = committed_for(c, n_tokens, c->kf->row_bytes, c->k_stride);
    size_t v = committed_for(c, n_tokens, c->vf->row_bytes, c->v_stride);
    uint8_t * vfirst = c->base + (size_t)c->n_kv_heads * c->k_stride;
    /* Releasing cannot fail for want of memory; if the system refuses
     * anyway, the pages simply stay committed and are counted as such. */
    if (k < c->k_committed && remap_regions(c, c->base, c->k_stride, k, c->k_committed, false) == 0) c->k_committed = k;
    if (v < c->v_committed && remap_regions(c, vfirst, c->v_stride, v, c->v_committed, false) == 0) c->v_committed = v;
}

orvik_kv_status kv_commit(orvik_kv_cache * c, int64_t n_tokens) {
    size_t k = committed_for(c, n_tokens, c->kf->row_bytes, c->k_stride);
    size_t v = committed_for(c, n_tokens, c->vf->row_bytes, c->v_stride);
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
        release_to(c, c->n_tokens);
        return kv_fail(c, ORVIK_KV_ERR_MEMORY, "cannot commit pages for %lld tokens: %s", (long long)n_tokens,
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

struct append_job {
    orvik_kv_cache * c;
    const float * k;
    const float * v;
    int64_t n_tokens;
    int64_t chunks;   /* tasks: chunks of KV_APPEND_TOKENS_PER_TASK tokens */
    atomic_llong bad; /* smallest 2 * (t * KV + h) + (is value) of a non-finite row */
};

static bool row_finite(const float * x) {
    uint32_t any = 0;
    for (int i = 0; i < ORVIK_KV_HEAD_DIM; i++) {
        uint32_t b;
        memcpy(&b, &x[i], 4);
        any |= (uint32_t)((b & 0x7F800000u) == 0x7F800000u);
    }
    return any == 0;
}

static void note_bad(struct append_job * j, long long code) {
    long long cur = atomic_load_explicit(&j->bad, memory_order_relaxed);
    while (code < cur && !atomic_compare_exchange_weak(&j->bad, &cur, code)) {}
}

/* Task = a chunk of tokens, every head: the input is read in the order a
 * model wrote it (rows of one head lie n_kv_heads rows apart, far enough to
 * defeat the prefetcher), and each head's rows land in one contiguous span. */
static void append_task(void * arg, int64_t task) {
    struct append_job * j = arg;
    orvik_kv_cache * c = j->c;
    const int32_t KV = c->n_kv_heads;
    const int64_t t0 = task * KV_APPEND_TOKENS_PER_TASK;
    int64_t t1 = t0 + KV_APPEND_TOKENS_PER_TASK;
    if (t1 > j->n_tokens) t1 = j->n_tokens;
    for (int64_t t = t0; t < t1; t++) {
        for (int32_t h = 0; h < KV; h++) {
            const int64_t r = t * KV + h;
            const float * kr = j->k + (size_t)r * ORVIK_KV_HEAD_DIM;
            const float * vr = j->v + (size_t)r * ORVIK_KV_HEAD_DIM;
            bool kok = row_finite(kr), vok = row_finite(vr);
            if (!kok || !vok) {
                note_bad(j, 2 * (long long)r + (kok ? 1 : 0));
                return;
            }
            c->kf->quantize(kr, kv_key_row(c, h, c->n_tokens + t), ORVIK_KV_HEAD_DIM, NULL);
            c->vf->quantize(vr, kv_value_row(c, h, c->n_tokens + t), ORVIK_KV_HEAD_DIM, NULL);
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
    orvik_kv_status st = kv_commit(c, c->n_tokens + n_tokens);
    if (st != ORVIK_KV_OK) return st;

    struct append_job j;
    j.c = c;
    j.k = k;
    j.v = v;
    j.n_tokens = n_tokens;
    j.chunks = (n_tokens + KV_APPEND_TOKENS_PER_TASK - 1) / KV_APPEND_TOKENS_PER_TASK;
    atomic_init(&j.bad, (long long)INT64_MAX);
    const int64_t n_tasks = j.chunks;
    const int64_t rows = n_tokens * c->n_kv_heads;
    if (c->n_threads > 1 && rows >= KV_APPEND_PARALLEL_ROWS && !c->pool) {
        /* Without the pool the append still runs, on the calling thread. */
        c->pool = kv_pool_create(c->n_threads);
    }
    if (c->pool && rows >= KV_APPEND_PARALLEL_ROWS) kv_pool_run(c->pool, n_tasks, append_task, &j);
    else
        for (int64_t t = 0; t < n_tasks; t++) append_task(&j, t);

    long long bad = atomic_load(&j.bad);
    if (bad != (long long)INT64_MAX) {
        release_to(c, c->n_tokens);
        const long long r = bad / 2;
        return kv_fail(c, ORVIK_KV_ERR_ARGUMENT,
                       "append refused: the %s row of token %lld, KV head %lld holds a NaN or an infinity "
                       "(nothing was stored)",
                       bad % 2 ? "value" : "key", r / c->n_kv_heads, r % c->n_kv_heads);
    }
    c->n_tokens += n_tokens;
    return ORVIK_KV_OK;
}

orvik_kv_status orvik_kv_cache_truncate(orvik_kv_cache * c, int64_t n_tokens) {
    if (!c) return kv_fail(NULL, ORVIK_KV_ERR_ARGUMENT, "orvik_kv_cache_truncate: cache is NULL");
    if (n_tokens < 0 || n_tokens > c->n_tokens)
        return kv_fail(c, ORVIK_KV_ERR_ARGUMENT, "truncate to %lld tokens: the cache holds %lld", (long long)n_tokens,
                       (long long)c->n_tokens);
    c->n_tokens = n_tokens;
    release_to(c, n_tokens);
    return ORVIK_KV_OK;
}

/* ------------------------------------------------------------------------ */
/* Attention                                                                */
/* ------------------------------------------------------------------------ */

/* Builds the attention node over tensors whose data point at q, the cache's
 * regions, the mask and out (no copies). NULL when the op refuses. */
static struct ggml_tensor * build_attn(struct ggml_context * ctx, const orvik_kv_cache * c, int ktype, int vtype,
                                       int32_t n_kv_heads, int64_t n_kv, const float * q, int32_t n_heads, int32_t n_q,
                                       const uint16_t * mask, float scale, float softcap, float * out,
                                       const struct kv_format * kf, const struct kv_format * vf) {
    const size_t row_f32 = sizeof(float) * ORVIK_KV_HEAD_DIM;
    struct ggml_tensor * qt = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ORVIK_KV_HEAD_DIM, n_q, n_heads, 1);
    struct ggml_tensor * kt = ggml_new_tensor_4d(ctx, (enum ggml_type)ktype, ORVIK_KV_HEAD_DIM, n_kv, n_kv_heads, 1);
    struct ggml_tensor * vt = ggml_new_tensor_4d(ctx, (enum ggml_type)vtype, ORVIK_KV_HEAD_DIM, n_kv, n_kv_heads, 1);
    struct ggml_tensor * mt = mask ? ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, n_q, 1, 1) : NULL;
    if (!qt || !kt || !vt || (mask && !mt)) return NULL;
    /* q is [n_q][n_heads][128] in memory: heads are 128 floats apart,
     * positions n_heads rows apart. */
    qt->data = (void *)q;
    qt->nb[1] = row_f32 * (size_t)n_heads;
    qt->nb[2] = row_f32;
    qt->nb[3] = qt->nb[1] * (size_t)n_q;
    if (c) {
        kt->data = c->base;
        kt->nb[2] = c->k_stride;
        kt->nb[3] = c->k_stride * (size_t)c->n_kv_heads;
        vt->data = c->base + (size_t)c->n_kv_heads * c->k_stride;
        vt->nb[2] = c->v_stride;
        vt->nb[3] = c->v_stride * (size_t)c->n_kv_heads;
    }
    if (mt) mt->data = (void *)mask;
    struct ggml_tensor * node = ggml_flash_attn_ext(ctx, qt, kt, vt, mt, scale, 0.0f, softcap);
    if (!node) return NULL;
    if (kf->polar_residual || vf->polar_residual)
        ggml_flash_attn_ext_set_polar_use_qjl(node, kf->polar_residual, vf->polar_residual);
    node->data = out;
    return node;
}

/* Which pairs this build's op takes, asked of the CPU backend once. */
static bool g_pair_ok[16][16];
static pthread_once_t g_pairs_once = PTHREAD_ONCE_INIT;

static void probe_pairs(void) {
    const int n = kv_n_formats;
    if (n > 16) return; /* the table above would need to grow: every pair stays refused */
    ggml_backend_t be = ggml_backend_cpu_init();
    if (!be) return;
    ggml_backend_cpu_set_n_threads(be, 1);
    static float dummy[ORVIK_KV_HEAD_DIM];
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) {
            const struct kv_format *kf = &kv_formats[i], *vf = &kv_formats[j];
            if (!kf->key || !vf->value || kf->ggml_type < 0 || vf->ggml_type < 0) continue;
            struct ggml_init_params ip = {KV_ARENA_BYTES, NULL, true};
            struct ggml_context * ctx = ggml_init(ip);
            if (!ctx) continue;
            struct ggml_tensor * node =
                build_attn(ctx, NULL, kf->ggml_type, vf->ggml_type, 1, 1, dummy, 1, 1, NULL, 1.0f, 0.0f, dummy, kf, vf);
            g_pair_ok[i][j] = node && ggml_backend_supports_op(be, node);
            ggml_free(ctx);
        }
    }
    ggml_backend_free(be);
}

static bool pair_ok(const struct kv_format * kf, const struct kv_format * vf) {
    pthread_once(&g_pairs_once, probe_pairs);
    return g_pair_ok[kf - kv_formats][vf - kv_formats];
}

int32_t orvik_kv_attend_supported(const char * key_format, const char * value_format) {
    const struct kv_format *kf = kv_format_by_name(key_format), *vf = kv_format_by_name(value_format);
    if (!kf || !vf || !kf->key || !vf->value) return 0;
    return pair_ok(kf, vf) ? 1 : 0;
}

static orvik_kv_status ensure_mask(orvik_kv_cache * c, int64_t n_kv, int32_t n_q) {
    /* The op takes a dense [n_q][n_kv] mask: a long causal prefill is best
     * attended in chunks of positions. */
    if ((uint64_t)n_kv > (uint64_t)(SIZE_MAX / 2) / (uint64_t)n_q)
        return kv_fail(c, ORVIK_KV_ERR_MEMORY, "a causal mask of %d positions over %lld tokens does not fit in memory",
                       (int)n_q, (long long)n_kv);
    const size_t need = (size_t)n_kv * (size_t)n_q;
    if (need > c->mask_halves) {
        uint16_t * m = malloc(need * sizeof *m);
        if (!m) return kv_fail(c, ORVIK_KV_ERR_MEMORY, "cannot allocate the causal mask (%zu bytes)", need * sizeof *m);
        free(c->mask);
        c->mask = m;
        c->mask_halves = need;
    }
    /* Position i is token n_kv - n_q + i: it sees that token and those before. */
    for (int32_t i = 0; i < n_q; i++) {
        uint16_t * row = c->mask + (size_t)i * (size_t)n_kv;
        const int64_t last = n_kv - n_q + i;
        for (int64_t t = 0; t < n_kv; t++) row[t] = t <= last ? 0x0000 : 0xFC00; /* 0 or -inf */
    }
    return ORVIK_KV_OK;
}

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
    const size_t q_bytes = (size_t)n_q * (size_t)n_heads * ORVIK_KV_HEAD_DIM * sizeof(float);
    if ((const char *)out < (const char *)q + q_bytes && (const char *)q < (const char *)out + q_bytes)
        return kv_fail(c, ORVIK_KV_ERR_ARGUMENT, "attend: out overlaps q");
    if (!pair_ok(c->kf, c->vf))
        return kv_fail(c, ORVIK_KV_ERR_UNSUPPORTED, "this build's attention op does not take %s keys with %s values",
                       c->kf->name, c->vf->name);

    if (!c->arena) {
        c->arena = aligned_alloc(64, KV_ARENA_BYTES);
        if (!c->arena) return kv_fail(c, ORVIK_KV_ERR_MEMORY, "cannot allocate the tensor context");
    }
    if (!c->backend) {
        c->backend = ggml_backend_cpu_init();
        if (!c->backend) return kv_fail(c, ORVIK_KV_ERR_COMPUTE, "cannot start the CPU backend");
        ggml_backend_cpu_set_n_threads(c->backend, c->n_threads);
    }
    /* With one position the causal mask would be all zeros. */
    const bool masked = causal && n_q > 1;
    if (masked) {
        orvik_kv_status st = ensure_mask(c, c->n_tokens, n_q);
        if (st != ORVIK_KV_OK) return st;
    }
    struct ggml_init_params ip = {KV_ARENA_BYTES, c->arena, true};
    struct ggml_context * ctx = ggml_init(ip);
    if (!ctx) return kv_fail(c, ORVIK_KV_ERR_MEMORY, "cannot create the tensor context");
    struct ggml_tensor * node =
        build_attn(ctx, c, c->kf->ggml_type, c->vf->ggml_type, c->n_kv_heads, c->n_tokens, q, n_heads, n_q,
                   masked ? c->mask : NULL, scale, logit_softcap, out, c->kf, c->vf);
    orvik_kv_status st = ORVIK_KV_OK;
    if (!node) {
        st = kv_fail(c, ORVIK_KV_ERR_UNSUPPORTED,
                     "the attention op refused %s keys with %s values (%d heads, %d positions)", c->kf->name,
                     c->vf->name, (int)n_heads, (int)n_q);
    } else if (!ggml_backend_supports_op(c->backend, node)) {
        st = kv_fail(c, ORVIK_KV_ERR_UNSUPPORTED, "the CPU backend does not run attention over %s keys with %s values",
                     c->kf->name, c->vf->name);
    } else {
        struct ggml_cgraph * g = ggml_new_graph(ctx);
        if (!g) {
            st = kv_fail(c, ORVIK_KV_ERR_MEMORY, "cannot create the graph");
        } else {
            ggml_build_forward_expand(g, node);
            enum ggml_status gs = ggml_backend_graph_compute(c->backend, g);
            if (gs != GGML_STATUS_SUCCESS)
                st = kv_fail(c, gs == GGML_STATUS_ALLOC_FAILED ? ORVIK_KV_ERR_MEMORY : ORVIK_KV_ERR_COMPUTE,
                             "attention failed: %s", ggml_status_to_string(gs));
        }
    }
    ggml_free(ctx);
    return st;
}

/* ------------------------------------------------------------------------ */
/* Accessors                                                                */
/* ------------------------------------------------------------------------ */

uint64_t orvik_kv_cache_bytes(const orvik_kv_cache * c) {
    if (!c) return 0;
    return (uint64_t)c->n_tokens * (uint64_t)c->n_kv_heads * ((uint64_t)c->kf->row_bytes + c->vf->row_bytes);
}

uint64_t orvik_kv_cache_committed_bytes(const orvik_kv_cache * c) {
    if (!c) return 0;
    return (uint64_t)c->n_kv_heads * ((uint64_t)c->k_committed + c->v_committed);
}

uint64_t orvik_kv_cache_reserved_bytes(const orvik_kv_cache * c) { return c ? (uint64_t)c->reserved : 0; }
int64_t orvik_kv_cache_n_tokens(const orvik_kv_cache * c) { return c ? c->n_tokens : 0; }
int64_t orvik_kv_cache_capacity(const orvik_kv_cache * c) { return c ? c->capacity : 0; }
int32_t orvik_kv_cache_n_kv_heads(const orvik_kv_cache * c) { return c ? c->n_kv_heads : 0; }
int32_t orvik_kv_cache_n_threads(const orvik_kv_cache * c) { return c ? c->n_threads : 0; }
const char * orvik_kv_cache_key_format(const orvik_kv_cache * c) { return c ? c->kf->name : ""; }
const char * orvik_kv_cache_value_format(const orvik_kv_cache * c) { return c ? c->vf->name : ""; }

const void * orvik_kv_cache_rows(const orvik_kv_cache * c, int values, int32_t head) {
    if (!c || head < 0 || head >= c->n_kv_heads) return NULL;
    return values ? kv_value_row(c, head, 0) : kv_key_row(c, head, 0);
}
