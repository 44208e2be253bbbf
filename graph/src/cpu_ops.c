/*
 * CPU kernels. Every output element (a score, an output row) is computed by
 * one task in one fixed order, so the bits do not depend on the thread count
 * or on which thread runs a task. The SIMD paths compute every element with
 * exactly the operations of the portable path (vectorised across independent
 * outputs only), so they agree with it bit for bit as well.
 */
#include "cpu_ops.h"

#include "backend_impl.h"
#include "ggml_impl.h"
#include "orvik_codec.h"

#include <math.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#if defined(__x86_64__) || defined(_M_X64)
#  define CPU_X86 1
#  include <immintrin.h>
#else
#  define CPU_X86 0
#endif

/* ------------------------------------------------------------------------ */
/* SIMD selection                                                           */
/* ------------------------------------------------------------------------ */

static int g_simd_level = -1;
static pthread_once_t g_simd_once = PTHREAD_ONCE_INIT;

static void detect_simd(void) {
    int lvl = 0;
#if CPU_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) lvl = 1;
    if (lvl == 1 && __builtin_cpu_supports("avx512f")) lvl = 2;
#endif
    const char * env = getenv("ORVIK_CPU_SIMD");
    if (env) {
        int want = lvl;
        if (strcmp(env, "portable") == 0) want = 0;
        else if (strcmp(env, "avx2") == 0) want = 1;
        else if (strcmp(env, "avx512") == 0) want = 2;
        if (want < lvl) lvl = want;
    }
    g_simd_level = lvl;
}

int cpu_simd_level(void) {
    pthread_once(&g_simd_once, detect_simd);
    return g_simd_level;
}

const char * cpu_simd_name(int level) {
    return level == 2 ? "avx512" : level == 1 ? "avx2" : "portable";
}

/* ------------------------------------------------------------------------ */
/* Shared helpers                                                           */
/* ------------------------------------------------------------------------ */

static float bf16_to_f32(uint16_t h) {
    uint32_t b = (uint32_t)h << 16;
    float f;
    memcpy(&f, &b, 4);
    return f;
}

static uint16_t load_u16(const uint8_t * p) { return (uint16_t)(p[0] | (p[1] << 8)); }

/* Half to float for every bit pattern, built once. */
static float * g_f16_table;
static pthread_once_t g_f16_once = PTHREAD_ONCE_INIT;
static void make_f16_table(void) {
    float * t = malloc(sizeof(float) * 65536);
    if (t)
        for (uint32_t i = 0; i < 65536; i++) t[i] = orvik_fp16_to_fp32((uint16_t)i);
    g_f16_table = t;
}
static const float * f16_table(void) {
    pthread_once(&g_f16_once, make_f16_table);
    return g_f16_table;
}

/* 32-point transform, then the fork signs: the inverse of the TBQ forward
 * transform, the same operations as the TBQ3 decoder. */
static void tbq_inverse32(float * x) {
    for (int h = 1; h < 32; h <<= 1)
        for (int j = 0; j < 32; j++)
            if ((j & h) == 0) {
                float a = x[j], b = x[j + h];
                x[j] = a + b;
                x[j + h] = a - b;
            }
    for (int i = 0; i < 32; i++) x[i] = x[i] * 0.17677669f;
    for (int i = 0; i < 32; i++) x[i] = x[i] * (float)ORVIK_TBQ_SIGNS_32_FORK[i];
}

struct attn_dims {
    int64_t H, P, S, T, KV, g;
};

static struct attn_dims attn_dims_of(const struct ggml_tensor * q, const struct ggml_tensor * k) {
    struct attn_dims d;
    d.H = q->ne[1];
    d.P = q->ne[2];
    d.S = q->ne[3];
    d.T = k->ne[1];
    d.KV = k->ne[2];
    d.g = d.H / d.KV;
    return d;
}

/* ------------------------------------------------------------------------ */
/* QJL scoring with per-nibble lookup tables                                */
/* ------------------------------------------------------------------------ */
/*
 * A query sketch q[0..255] becomes 64 tables of 16 floats: table n, entry v
 * is the signed sum of q[4n .. 4n+3], +q[4n+k] when bit k of v is set and
 * -q[4n+k] otherwise, summed in k order from +0. A key's score sum is then
 * the sum of 64 table entries, one per nibble of its 256 sign bits, added in
 * nibble order from +0. Nibble n is bits 4(n%8) .. 4(n%8)+3 of the key's
 * little-endian 32-bit word n/8. Every path below uses this one order.
 */
#define QJL_TAB_FLOATS 1024
#define QJL_ROW 34

static void qjl_build_tables(const float * q, float * tab) {
    for (int n = 0; n < 64; n++)
        for (int v = 0; v < 16; v++) {
            float e = 0.0f;
            for (int k = 0; k < 4; k++) {
                float x = q[4 * n + k];
                e = ((v >> k) & 1) ? e + x : e - x;
            }
            tab[n * 16 + v] = e;
        }
}

/* Scores of keys [0, n) of `keys` for nh query heads: outs[m][i] =
 * (bf16(norm) * K) * sum, times `scale` afterwards when apply_scale. */
static void qjl_range_portable(const uint8_t * keys, int64_t i0, int64_t n, const float * const * tabs,
                               float * const * outs, int nh, float scale, int apply_scale) {
    for (int64_t i = i0; i < n; i++) {
        const uint8_t * b = keys + i * QJL_ROW;
        uint32_t dw[8];
        memcpy(dw, b, 32);
        const float nk = bf16_to_f32(load_u16(b + 32)) * ORVIK_QJL_SCORE_FACTOR;
        for (int m = 0; m < nh; m++) {
            const float * t = tabs[m];
            float sum = 0.0f;
            for (int nib = 0; nib < 64; nib++)
                sum += t[nib * 16 + ((dw[nib >> 3] >> ((nib & 7) * 4)) & 15u)];
            float s = nk * sum;
            if (apply_scale) s = scale * s;
            outs[m][i] = s;
        }
    }
}

#if CPU_X86
__attribute__((target("avx512f")))
static void qjl_range_avx512(const uint8_t * keys, int64_t n, const float * const * tabs, float * const * outs,
                             int nh, float scale, int apply_scale) {
    const __m512i lanes = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                             _mm512_set1_epi32(QJL_ROW));
    const __m512 vscale = _mm512_set1_ps(scale);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const uint8_t * b = keys + i * QJL_ROW;
        __m512i dw[8];
        for (int w = 0; w < 8; w++)
            dw[w] = _mm512_i32gather_epi32(_mm512_add_epi32(lanes, _mm512_set1_epi32(4 * w)), (const void *)b, 1);
        float nkv[16];
        for (int l = 0; l < 16; l++)
            nkv[l] = bf16_to_f32(load_u16(b + l * QJL_ROW + 32)) * ORVIK_QJL_SCORE_FACTOR;
        const __m512 vnk = _mm512_loadu_ps(nkv);
        for (int m = 0; m < nh; m++) {
            const float * t = tabs[m];
            __m512 acc = _mm512_setzero_ps();
            for (int w = 0; w < 8; w++) {
                __m512i x = dw[w];
                for (int j = 0; j < 8; j++) {
                    acc = _mm512_add_ps(acc, _mm512_permutexvar_ps(x, _mm512_loadu_ps(t + (8 * w + j) * 16)));
                    x = _mm512_srli_epi32(x, 4);
                }
            }
            __m512 s = _mm512_mul_ps(vnk, acc);
            if (apply_scale) s = _mm512_mul_ps(vscale, s);
            _mm512_storeu_ps(outs[m] + i, s);
        }
    }
    qjl_range_portable(keys, i, n, tabs, outs, nh, scale, apply_scale);
}

__attribute__((target("avx2,fma")))
static void qjl_range_avx2(const uint8_t * keys, int64_t n, const float * const * tabs, float * const * outs,
                           int nh, float scale, int apply_scale) {
    const __m256i lanes = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(QJL_ROW));
    const __m256 vscale = _mm256_set1_ps(scale);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint8_t * b = keys + i * QJL_ROW;
        __m256i dw[8];
        for (int w = 0; w < 8; w++)
            dw[w] = _mm256_i32gather_epi32((const int *)(const void *)b,
                                           _mm256_add_epi32(lanes, _mm256_set1_epi32(4 * w)), 1);
        float nkv[8];
        for (int l = 0; l < 8; l++)
            nkv[l] = bf16_to_f32(load_u16(b + l * QJL_ROW + 32)) * ORVIK_QJL_SCORE_FACTOR;
        const __m256 vnk = _mm256_loadu_ps(nkv);
        for (int m = 0; m < nh; m++) {
            const float * t = tabs[m];
            __m256 acc = _mm256_setzero_ps();
            for (int w = 0; w < 8; w++) {
                __m256i x = dw[w];
                for (int j = 0; j < 8; j++) {
                    const float * e = t + (8 * w + j) * 16;
                    __m256 lo = _mm256_permutevar8x32_ps(_mm256_loadu_ps(e), x);
                    __m256 hi = _mm256_permutevar8x32_ps(_mm256_loadu_ps(e + 8), x);
                    __m256 sel = _mm256_castsi256_ps(_mm256_slli_epi32(x, 28));
                    acc = _mm256_add_ps(acc, _mm256_blendv_ps(lo, hi, sel));
                    x = _mm256_srli_epi32(x, 4);
                }
            }
            __m256 s = _mm256_mul_ps(vnk, acc);
            if (apply_scale) s = _mm256_mul_ps(vscale, s);
            _mm256_storeu_ps(outs[m] + i, s);
        }
    }
    qjl_range_portable(keys, i, n, tabs, outs, nh, scale, apply_scale);
}
#endif

static void qjl_range(const uint8_t * keys, int64_t n, const float * const * tabs, float * const * outs, int nh,
                      float scale, int apply_scale) {
#if CPU_X86
    int lvl = cpu_simd_level();
    if (lvl == 2) { qjl_range_avx512(keys, n, tabs, outs, nh, scale, apply_scale); return; }
    if (lvl == 1) { qjl_range_avx2(keys, n, tabs, outs, nh, scale, apply_scale); return; }
#endif
    qjl_range_portable(keys, 0, n, tabs, outs, nh, scale, apply_scale);
}

struct table_job {
    const float * q;   /* query sketches, 256 floats per row */
    float * tabs;      /* 1024 floats per row                */
    int64_t n_rows;
};

#define TABLE_ROWS_PER_TASK 8

static void table_task(void * arg, int64_t task, int thread) {
    (void)thread;
    struct table_job * j = arg;
    int64_t r1 = (task + 1) * TABLE_ROWS_PER_TASK;
    if (r1 > j->n_rows) r1 = j->n_rows;
    for (int64_t r = task * TABLE_ROWS_PER_TASK; r < r1; r++)
        qjl_build_tables(j->q + r * 256, j->tabs + r * QJL_TAB_FLOATS);
}

static float * build_all_tables(struct cpu_pool * pool, const float * q, int64_t n_rows) {
    float * tabs = aligned_alloc(64, (size_t)n_rows * QJL_TAB_FLOATS * sizeof(float));
    if (!tabs) return NULL;
    struct table_job j = {q, tabs, n_rows};
    cpu_pool_run(pool, (n_rows + TABLE_ROWS_PER_TASK - 1) / TABLE_ROWS_PER_TASK, table_task, &j);
    return tabs;
}

/* ---- ggml_attn_score_qjl ---- */

#define QJL_TOKENS_PER_TASK 1024
#define MAX_HEADS_PER_PASS 32

struct qjl_score_job {
    struct attn_dims d;
    const float * tabs;
    const uint8_t * k;
    float * out;
    int64_t n_chunks;
};

static void qjl_score_task(void * arg, int64_t task, int thread) {
    (void)thread;
    struct qjl_score_job * j = arg;
    const struct attn_dims d = j->d;
    int64_t chunk = task % j->n_chunks;
    int64_t kvs = task / j->n_chunks; /* s * KV + kv */
    int64_t s = kvs / d.KV, kv = kvs % d.KV;
    int64_t t0 = chunk * QJL_TOKENS_PER_TASK;
    int64_t n = d.T - t0 < QJL_TOKENS_PER_TASK ? d.T - t0 : QJL_TOKENS_PER_TASK;
    const uint8_t * keys = j->k + ((size_t)kvs * d.T + t0) * QJL_ROW;
    const int64_t G = d.g * d.P;
    for (int64_t m0 = 0; m0 < G; m0 += MAX_HEADS_PER_PASS) {
        const float * tabs[MAX_HEADS_PER_PASS];
        float * outs[MAX_HEADS_PER_PASS];
        int nh = 0;
        for (int64_t m = m0; m < G && nh < MAX_HEADS_PER_PASS; m++, nh++) {
            int64_t p = m / d.g, h = kv * d.g + m % d.g;
            int64_t row = (s * d.P + p) * d.H + h;
            tabs[nh] = j->tabs + row * QJL_TAB_FLOATS;
            outs[nh] = j->out + row * d.T + t0;
        }
        qjl_range(keys, n, tabs, outs, nh, 1.0f, 0);
    }
}

static enum ggml_status compute_score_qjl(struct cpu_pool * pool, struct ggml_tensor * node) {
    const struct ggml_tensor * q = node->src[0], * k = node->src[1];
    struct attn_dims d = attn_dims_of(q, k);
    float * tabs = build_all_tables(pool, q->data, d.H * d.P * d.S);
    if (!tabs) return GGML_STATUS_ALLOC_FAILED;
    struct qjl_score_job j = {d, tabs, k->data, node->data, (d.T + QJL_TOKENS_PER_TASK - 1) / QJL_TOKENS_PER_TASK};
    cpu_pool_run(pool, d.S * d.KV * j.n_chunks, qjl_score_task, &j);
    free(tabs);
    return GGML_STATUS_SUCCESS;
}

/* ---- ggml_fused_attn_qjl_tbq ---- */
/*
 * Per query head: scale * QJL scores, a two-pass softmax (maximum,
 * exponentials summed in double, one normalisation), then the value rows.
 * A TBQ3 value block decodes as T(scale * B[idx]) with T the 32-point
 * transform followed by the fork signs, which is linear; so the weighted
 * sum of decoded blocks equals T applied once to the weighted sum of
 * scale * B[idx]. The kernel accumulates (p_t * scale) * B[idx] per head and
 * transforms the four 32-value sums once at the end. A task covers some of
 * the query heads that share one key/value head, so the keys and values are
 * read once for all of them; each head's arithmetic is the same whichever
 * task holds it.
 */
struct fused_job {
    struct attn_dims d;
    const float * tabs;
    const uint8_t * k;
    const uint8_t * v;
    float * out;
    float scale;
    int64_t heads_per_task;
    int64_t subs;
    atomic_int failed;
};

#define TBQ3_ROW 56

static void decode_tbq3_codes(const uint8_t * blk, float * dst) {
    const uint8_t * qs = blk + 2;
    for (int i = 0; i < 32; i++) {
        int bit = 3 * i, byte = bit >> 3, sh = bit & 7;
        unsigned x = qs[byte] >> sh;
        if (sh >= 6) x |= (unsigned)qs[byte + 1] << (8 - sh);
        dst[i] = ORVIK_TBQ3_CODEBOOK[x & 7u];
    }
}

/* Value side of the fused kernel: for every token t and head m with a
 * non-zero weight w = weights[m][t], and every value block b with half
 * scale sc_b, acc[m][32b + i] += (w * sc_b) * B[idx_i], one multiplication
 * and one addition per element, tokens in ascending order. */
static void fused_values_portable(const uint8_t * vals, int64_t T, float * const * weights, int nh, float * acc) {
    float codes[128];
    for (int64_t t = 0; t < T; t++) {
        int any = 0;
        for (int m = 0; m < nh; m++) any |= weights[m][t] != 0.0f;
        if (!any) continue;
        const uint8_t * vr = vals + (size_t)t * TBQ3_ROW;
        float sc[4];
        for (int b = 0; b < 4; b++) {
            sc[b] = orvik_fp16_to_fp32(load_u16(vr + 14 * b));
            decode_tbq3_codes(vr + 14 * b, codes + 32 * b);
        }
        for (int m = 0; m < nh; m++) {
            float p = weights[m][t];
            if (p == 0.0f) continue;
            float * a = acc + (size_t)m * 128;
            for (int b = 0; b < 4; b++) {
                float wb = p * sc[b];
                for (int i = 0; i < 32; i++) a[32 * b + i] = a[32 * b + i] + wb * codes[32 * b + i];
            }
        }
    }
}

#if CPU_X86
__attribute__((target("avx512f")))
static void fused_values_avx512(const uint8_t * vals, int64_t T, float * const * weights, int nh, float * acc) {
    const __m512i sh_a = _mm512_setr_epi64(0, 3, 6, 9, 12, 15, 18, 21);
    const __m512i sh_b = _mm512_setr_epi64(24, 27, 30, 33, 36, 39, 42, 45);
    const __m512i sh_c = _mm512_setr_epi64(16, 19, 22, 25, 28, 31, 34, 37);
    const __m512i sh_d = _mm512_setr_epi64(40, 43, 46, 49, 52, 55, 58, 61);
    const __m512i seven = _mm512_set1_epi64(7);
    float cb16[16];
    for (int i = 0; i < 16; i++) cb16[i] = ORVIK_TBQ3_CODEBOOK[i & 7];
    const __m512 cb = _mm512_loadu_ps(cb16);
    for (int64_t t = 0; t < T; t++) {
        int any = 0;
        for (int m = 0; m < nh; m++) any |= weights[m][t] != 0.0f;
        if (!any) continue;
        const uint8_t * vr = vals + (size_t)t * TBQ3_ROW;
        __m512 codes[8];
        float sc[4];
        for (int b = 0; b < 4; b++) {
            const uint8_t * blk = vr + 14 * b;
            sc[b] = orvik_fp16_to_fp32(load_u16(blk));
            uint64_t x0, x1;
            memcpy(&x0, blk + 2, 8);  /* values 0..20 and part of 21 */
            memcpy(&x1, blk + 6, 8);  /* bits 32..95: values 11..31  */
            __m512i v0 = _mm512_set1_epi64((long long)x0), v1 = _mm512_set1_epi64((long long)x1);
            __m256i i0 = _mm512_cvtepi64_epi32(_mm512_and_si512(_mm512_srlv_epi64(v0, sh_a), seven));
            __m256i i1 = _mm512_cvtepi64_epi32(_mm512_and_si512(_mm512_srlv_epi64(v0, sh_b), seven));
            __m256i i2 = _mm512_cvtepi64_epi32(_mm512_and_si512(_mm512_srlv_epi64(v1, sh_c), seven));
            __m256i i3 = _mm512_cvtepi64_epi32(_mm512_and_si512(_mm512_srlv_epi64(v1, sh_d), seven));
            codes[2 * b] = _mm512_permutexvar_ps(_mm512_inserti64x4(_mm512_castsi256_si512(i0), i1, 1), cb);
            codes[2 * b + 1] = _mm512_permutexvar_ps(_mm512_inserti64x4(_mm512_castsi256_si512(i2), i3, 1), cb);
        }
        for (int m = 0; m < nh; m++) {
            float p = weights[m][t];
            if (p == 0.0f) continue;
            float * a = acc + (size_t)m * 128;
            for (int b = 0; b < 4; b++) {
                const __m512 wb = _mm512_set1_ps(p * sc[b]);
                for (int hlf = 0; hlf < 2; hlf++) {
                    float * ap = a + 32 * b + 16 * hlf;
                    _mm512_storeu_ps(ap, _mm512_add_ps(_mm512_loadu_ps(ap), _mm512_mul_ps(wb, codes[2 * b + hlf])));
                }
            }
        }
    }
}
#endif

static void fused_task(void * arg, int64_t task, int thread) {
    (void)thread;
    struct fused_job * j = arg;
    const struct attn_dims d = j->d;
    const int64_t G = d.g * d.P;
    int64_t sub = task % j->subs;
    int64_t kvs = task / j->subs;
    int64_t s = kvs / d.KV, kv = kvs % d.KV;
    int64_t m0 = sub * j->heads_per_task;
    int64_t m1 = m0 + j->heads_per_task < G ? m0 + j->heads_per_task : G;
    if (m0 >= m1) return;
    const int nh = (int)(m1 - m0);
    const int64_t T = d.T;

    float * w = malloc(sizeof(float) * (size_t)nh * (size_t)T);
    float * acc = calloc((size_t)nh * 128, sizeof(float));
    const float ** tabs = malloc(sizeof(float *) * (size_t)nh);
    float ** rows = calloc((size_t)nh, sizeof(float *));
    int64_t * orow = malloc(sizeof(int64_t) * (size_t)nh);
    if (!w || !acc || !tabs || !rows || !orow) {
        atomic_store(&j->failed, 1);
        free(w); free(acc); free(tabs); free(rows); free(orow);
        return;
    }
    for (int m = 0; m < nh; m++) {
        int64_t mm = m0 + m;
        int64_t p = mm / d.g, h = kv * d.g + mm % d.g;
        orow[m] = (s * d.P + p) * d.H + h;
        tabs[m] = j->tabs + orow[m] * QJL_TAB_FLOATS;
        rows[m] = w + (size_t)m * T;
    }
    const uint8_t * keys = j->k + (size_t)kvs * T * QJL_ROW;
    const uint8_t * vals = j->v + (size_t)kvs * T * TBQ3_ROW;

    /* Scores, in token chunks so the keys of one chunk stay in cache. */
    for (int64_t t0 = 0; t0 < T; t0 += QJL_TOKENS_PER_TASK) {
        int64_t n = T - t0 < QJL_TOKENS_PER_TASK ? T - t0 : QJL_TOKENS_PER_TASK;
        for (int mb = 0; mb < nh; mb += MAX_HEADS_PER_PASS) {
            int cnt = nh - mb < MAX_HEADS_PER_PASS ? nh - mb : MAX_HEADS_PER_PASS;
            float * outs[MAX_HEADS_PER_PASS];
            for (int m = 0; m < cnt; m++) outs[m] = rows[mb + m] + t0;
            qjl_range(keys + t0 * QJL_ROW, n, tabs + mb, outs, cnt, j->scale, 1);
        }
    }

    /* Softmax per head, in place: scores become weights. */
    for (int m = 0; m < nh; m++) {
        float * r = rows[m];
        float mx = -INFINITY;
        for (int64_t t = 0; t < T; t++)
            if (r[t] > mx) mx = r[t];
        if (isinf(mx)) {
            for (int64_t t = 0; t < T; t++) r[t] = 0.0f;
            continue;
        }
        double sum = 0.0;
        for (int64_t t = 0; t < T; t++) {
            float e = expf(r[t] - mx);
            r[t] = e;
            sum += (double)e;
        }
        float inv = sum > 0.0 ? (float)(1.0 / sum) : 0.0f;
        for (int64_t t = 0; t < T; t++) r[t] = r[t] * inv;
    }

    /* Values, accumulated in the transformed domain. */
#if CPU_X86
    if (cpu_simd_level() == 2) fused_values_avx512(vals, T, rows, nh, acc);
    else
#endif
        fused_values_portable(vals, T, rows, nh, acc);
    for (int m = 0; m < nh; m++) {
        float * a = acc + (size_t)m * 128;
        for (int b = 0; b < 4; b++) tbq_inverse32(a + 32 * b);
        memcpy(j->out + orow[m] * 128, a, 128 * sizeof(float));
    }
    free(w); free(acc); free(tabs); free(rows); free(orow);
}

static enum ggml_status compute_fused(struct cpu_pool * pool, struct ggml_tensor * node) {
    const struct ggml_tensor * q = node->src[0], * k = node->src[1], * v = node->src[2];
    struct attn_dims d = attn_dims_of(q, k);
    float * tabs = build_all_tables(pool, q->data, d.H * d.P * d.S);
    if (!tabs) return GGML_STATUS_ALLOC_FAILED;
    const int64_t G = d.g * d.P;
    const int64_t groups = d.S * d.KV;
    int64_t want = 2 * (int64_t)cpu_pool_n_threads(pool);
    int64_t subs = (want + groups - 1) / groups;
    if (subs > G) subs = G;
    if (subs < 1) subs = 1;
    int64_t hpt = (G + subs - 1) / subs;
    subs = (G + hpt - 1) / hpt;
    struct fused_job j;
    j.d = d;
    j.tabs = tabs;
    j.k = k->data;
    j.v = v->data;
    j.out = node->data;
    j.scale = ggml_get_op_params_f32(node, GGML_ATTN_PARAM_SCALE);
    j.heads_per_task = hpt;
    j.subs = subs;
    atomic_init(&j.failed, 0);
    cpu_pool_run(pool, groups * subs, fused_task, &j);
    free(tabs);
    return atomic_load(&j.failed) ? GGML_STATUS_ALLOC_FAILED : GGML_STATUS_SUCCESS;
}

/* ------------------------------------------------------------------------ */
/* TBQ-family and Polar scores (the codec's scorers, row by row)            */
/* ------------------------------------------------------------------------ */

#define SCORE_TOKENS_PER_TASK 256

struct row_score_job {
    struct attn_dims d;
    enum ggml_op op;
    enum ggml_type ktype;
    size_t krow;
    const float * q;
    const uint8_t * k;
    float * out;
    int use_qjl;
    int64_t n_chunks;
};

static void row_score_task(void * arg, int64_t task, int thread) {
    (void)thread;
    struct row_score_job * j = arg;
    const struct attn_dims d = j->d;
    int64_t chunk = task % j->n_chunks;
    int64_t row = task / j->n_chunks; /* (s * P + p) * H + h */
    int64_t h = row % d.H, s = row / (d.H * d.P);
    int64_t kv = h / d.g;
    int64_t t0 = chunk * SCORE_TOKENS_PER_TASK;
    int64_t t1 = t0 + SCORE_TOKENS_PER_TASK < d.T ? t0 + SCORE_TOKENS_PER_TASK : d.T;
    float qrow[128];
    memcpy(qrow, j->q + row * 128, sizeof qrow);
    if (j->op == GGML_OP_ATTN_SCORE_POLAR_PREHT) {
        /* The transform is symmetric with H * H = 128 I: transforming the
         * pre-transformed query again and dividing by 128 recovers it. */
        orvik_polar_hadamard_inplace(qrow);
        for (int i = 0; i < 128; i++) qrow[i] = qrow[i] * 0.0078125f;
    }
    const uint8_t * keys = j->k + ((size_t)(s * d.KV + kv) * d.T) * j->krow;
    float * out = j->out + row * d.T;
    for (int64_t t = t0; t < t1; t++) {
        const void * b = keys + (size_t)t * j->krow;
        float r = 0.0f;
        switch (j->ktype) {
            case GGML_TYPE_TBQ3: r = orvik_dot_q_turbo3(qrow, b); break;
            case GGML_TYPE_TURBO4: r = orvik_dot_q_turbo4(qrow, b); break;
            case GGML_TYPE_TURBO3_TCQ: r = orvik_dot_q_turbo3_tcq(qrow, b); break;
            case GGML_TYPE_Q4_POLAR: orvik_polar_mul_mv(b, qrow, 1, j->use_qjl, &r); break;
            default: break;
        }
        out[t] = r;
    }
}

static enum ggml_status compute_row_scores(struct cpu_pool * pool, struct ggml_tensor * node) {
    const struct ggml_tensor * q = node->src[0], * k = node->src[1];
    struct row_score_job j;
    j.d = attn_dims_of(q, k);
    j.op = node->op;
    j.ktype = k->type;
    j.krow = ggml_block_row_bytes(k->type);
    j.q = q->data;
    j.k = k->data;
    j.out = node->data;
    j.use_qjl = node->op_params[GGML_ATTN_PARAM_USE_QJL];
    j.n_chunks = (j.d.T + SCORE_TOKENS_PER_TASK - 1) / SCORE_TOKENS_PER_TASK;
    cpu_pool_run(pool, j.d.H * j.d.P * j.d.S * j.n_chunks, row_score_task, &j);
    return GGML_STATUS_SUCCESS;
}

/* ------------------------------------------------------------------------ */
/* Flash attention                                                          */
/* ------------------------------------------------------------------------ */
/*
 * One task per output row (query position, head, sequence). Dot products
 * sum in 16 interleaved partial sums (element d into partial d % 16, in d
 * order), then the partials in order; the softmax is two-pass (scores,
 * maximum, exponentials) and the output is sum_j e_j v_j times 1 / sum_j e_j.
 */
struct fa_job {
    const struct ggml_tensor * q, * k, * v, * mask;
    float * out;
    float scale, max_bias, softcap;
    float m0, m1;
    int64_t n_head_log2;
    const float * f16;
    float * scratch; /* per thread: n_kv scores + D_v accumulators + D row */
    size_t scratch_floats;
};

static float fa_load(const struct fa_job * j, const uint8_t * p, int64_t i, enum ggml_type t) {
    if (t == GGML_TYPE_F16) return j->f16[load_u16(p + 2 * i)];
    float f;
    memcpy(&f, p + 4 * i, 4);
    return f;
}

static void fa_task(void * arg, int64_t task, int thread) {
    struct fa_job * j = arg;
    const struct ggml_tensor * q = j->q, * k = j->k, * v = j->v, * mask = j->mask;
    const int64_t D = q->ne[0], Dv = v->ne[0], n_q = q->ne[1], H = q->ne[2], n_kv = k->ne[1];
    const int64_t g = H / k->ne[2];
    int64_t h = task % H;
    int64_t iq = (task / H) % n_q;
    int64_t s = task / (H * n_q);
    int64_t hk = h / g;
    float * sc = j->scratch + (size_t)thread * j->scratch_floats;
    float * o = sc + n_kv;
    float * krow = o + Dv;
    const float * qr = (const float *)((const char *)q->data + s * q->nb[3] + h * q->nb[2] + iq * q->nb[1]);
    float slope = 1.0f;
    if (j->max_bias > 0.0f)
        slope = h < j->n_head_log2 ? powf(j->m0, (float)(h + 1)) : powf(j->m1, (float)(2 * (h - j->n_head_log2) + 1));
    const uint8_t * mrow = NULL;
    if (mask)
        mrow = (const uint8_t *)mask->data + (s % mask->ne[3]) * mask->nb[3] + (h % mask->ne[2]) * mask->nb[2] +
               iq * mask->nb[1];
    const float sc_mul = j->softcap > 0.0f ? j->scale / j->softcap : j->scale;
    float mx = -INFINITY;
    for (int64_t t = 0; t < n_kv; t++) {
        const uint8_t * kr = (const uint8_t *)k->data + s * k->nb[3] + hk * k->nb[2] + t * k->nb[1];
        for (int64_t d = 0; d < D; d++) krow[d] = fa_load(j, kr, d, k->type);
        float part[16] = {0};
        for (int64_t d = 0; d < D; d++) part[d & 15] = part[d & 15] + qr[d] * krow[d];
        float dot = part[0];
        for (int l = 1; l < 16; l++) dot = dot + part[l];
        float x = dot * sc_mul;
        if (j->softcap > 0.0f) x = j->softcap * tanhf(x);
        if (mrow) x = x + slope * j->f16[load_u16(mrow + 2 * t)];
        sc[t] = x;
        if (x > mx) mx = x;
    }
    float * out = j->out + ((s * n_q + iq) * H + h) * Dv;
    for (int64_t d = 0; d < Dv; d++) o[d] = 0.0f;
    if (mx == -INFINITY) {
        memcpy(out, o, sizeof(float) * (size_t)Dv);
        return;
    }
    float sum = 0.0f;
    for (int64_t t = 0; t < n_kv; t++) {
        float e = expf(sc[t] - mx);
        if (e == 0.0f) continue;
        sum = sum + e;
        const uint8_t * vr = (const uint8_t *)v->data + s * v->nb[3] + hk * v->nb[2] + t * v->nb[1];
        for (int64_t d = 0; d < Dv; d++) o[d] = o[d] + e * fa_load(j, vr, d, v->type);
    }
    const float inv = sum > 0.0f ? 1.0f / sum : 0.0f;
    for (int64_t d = 0; d < Dv; d++) out[d] = o[d] * inv;
}

static enum ggml_status compute_flash_attn(struct cpu_pool * pool, struct ggml_tensor * node) {
    struct fa_job j;
    j.q = node->src[0];
    j.k = node->src[1];
    j.v = node->src[2];
    j.mask = node->src[3];
    j.out = node->data;
    j.scale = ggml_get_op_params_f32(node, GGML_FA_PARAM_SCALE);
    j.max_bias = ggml_get_op_params_f32(node, GGML_FA_PARAM_MAX_BIAS);
    j.softcap = ggml_get_op_params_f32(node, GGML_FA_PARAM_SOFTCAP);
    const int64_t H = j.q->ne[2];
    j.n_head_log2 = 1;
    while (j.n_head_log2 * 2 <= H) j.n_head_log2 *= 2;
    j.m0 = powf(2.0f, -j.max_bias / (float)j.n_head_log2);
    j.m1 = powf(2.0f, -(j.max_bias / 2.0f) / (float)j.n_head_log2);
    j.f16 = f16_table();
    if (!j.f16) return GGML_STATUS_ALLOC_FAILED;
    j.scratch_floats = (size_t)(j.k->ne[1] + j.v->ne[0] + j.q->ne[0] + 16);
    int nt = cpu_pool_n_threads(pool);
    j.scratch = malloc(sizeof(float) * j.scratch_floats * (size_t)nt);
    if (!j.scratch) return GGML_STATUS_ALLOC_FAILED;
    cpu_pool_run(pool, H * j.q->ne[1] * j.q->ne[3], fa_task, &j);
    free(j.scratch);
    return GGML_STATUS_SUCCESS;
}

/* ------------------------------------------------------------------------ */
/* Dispatch                                                                 */
/* ------------------------------------------------------------------------ */

static bool attn_shapes_ok(const struct ggml_tensor * node, int64_t dq, bool has_v) {
    const struct ggml_tensor * q = node->src[0], * k = node->src[1], * v = node->src[2];
    if (!q || !k || q->type != GGML_TYPE_F32 || q->ne[0] != dq || k->ne[0] != 128) return false;
    int64_t KV = node->op_params[GGML_ATTN_PARAM_KV_HEADS];
    if (KV < 1 || k->ne[2] != KV || q->ne[1] % KV != 0 || q->ne[3] != k->ne[3]) return false;
    if (node->type != GGML_TYPE_F32 || node->ne[1] != q->ne[1] || node->ne[2] != q->ne[2] ||
        node->ne[3] != q->ne[3])
        return false;
    if (node->ne[0] != (has_v ? 128 : k->ne[1])) return false;
    if (has_v && (!v || v->type != GGML_TYPE_TBQ3 || v->ne[0] != 128 || v->ne[1] != k->ne[1] ||
                  v->ne[2] != k->ne[2] || v->ne[3] != k->ne[3]))
        return false;
    return ggml_is_contiguous(q) && ggml_is_contiguous(k) && (!has_v || ggml_is_contiguous(v)) &&
           ggml_is_contiguous(node);
}

bool cpu_op_supported(const struct ggml_tensor * node) {
    if (!node) return false;
    switch (node->op) {
        case GGML_OP_NONE: return true;
        case GGML_OP_ATTN_SCORE_QJL:
            return node->src[1] && node->src[1]->type == GGML_TYPE_QJL1_256 && attn_shapes_ok(node, 256, false);
        case GGML_OP_ATTN_SCORE_TBQ: {
            const struct ggml_tensor * k = node->src[1];
            return k && (k->type == GGML_TYPE_TBQ3 || k->type == GGML_TYPE_TURBO4 || k->type == GGML_TYPE_TURBO3_TCQ) &&
                   attn_shapes_ok(node, 128, false);
        }
        case GGML_OP_ATTN_SCORE_POLAR:
        case GGML_OP_ATTN_SCORE_POLAR_PREHT:
            return node->src[1] && node->src[1]->type == GGML_TYPE_Q4_POLAR && attn_shapes_ok(node, 128, false);
        case GGML_OP_FUSED_ATTN_QJL_TBQ:
            return node->src[1] && node->src[1]->type == GGML_TYPE_QJL1_256 && attn_shapes_ok(node, 256, true);
        case GGML_OP_FLASH_ATTN_EXT: {
            const struct ggml_tensor * q = node->src[0], * k = node->src[1], * v = node->src[2], * m = node->src[3];
            if (!q || !k || !v || q->type != GGML_TYPE_F32 || node->type != GGML_TYPE_F32) return false;
            if ((k->type != GGML_TYPE_F16 && k->type != GGML_TYPE_F32) || v->type != k->type) return false;
            int32_t prec = node->op_params[GGML_FA_PARAM_PREC];
            if (prec != GGML_PREC_DEFAULT && prec != GGML_PREC_F32) return false;
            if (q->ne[0] != k->ne[0] || k->ne[1] != v->ne[1] || k->ne[2] != v->ne[2] || k->ne[3] != v->ne[3] ||
                q->ne[3] != k->ne[3] || k->ne[2] < 1 || q->ne[2] % k->ne[2] != 0)
                return false;
            if (node->ne[0] != v->ne[0] || node->ne[1] != q->ne[2] || node->ne[2] != q->ne[1] ||
                node->ne[3] != q->ne[3] || !ggml_is_contiguous(node))
                return false;
            if (m && (m->type != GGML_TYPE_F16 || m->ne[0] != k->ne[1] || m->ne[1] < q->ne[1] || m->ne[2] < 1 ||
                      m->ne[3] < 1 || q->ne[2] % m->ne[2] != 0 || q->ne[3] % m->ne[3] != 0))
                return false;
            return true;
        }
        default: return false;
    }
}

enum ggml_status cpu_op_compute(struct cpu_pool * pool, struct ggml_tensor * node) {
    if (ggml_nelements(node) == 0) return GGML_STATUS_SUCCESS;
    switch (node->op) {
        case GGML_OP_NONE: return GGML_STATUS_SUCCESS;
        case GGML_OP_ATTN_SCORE_QJL: return compute_score_qjl(pool, node);
        case GGML_OP_FUSED_ATTN_QJL_TBQ: return compute_fused(pool, node);
        case GGML_OP_ATTN_SCORE_TBQ:
        case GGML_OP_ATTN_SCORE_POLAR:
        case GGML_OP_ATTN_SCORE_POLAR_PREHT: return compute_row_scores(pool, node);
        case GGML_OP_FLASH_ATTN_EXT: return compute_flash_attn(pool, node);
        default: return GGML_STATUS_FAILED;
    }
}
