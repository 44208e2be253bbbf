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
static atomic_int g_simd_override = -1;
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
    return atomic_load_explicit(&g_simd_override, memory_order_relaxed) >= 0
               ? atomic_load_explicit(&g_simd_override, memory_order_relaxed)
               : g_simd_level;
}

int ggml_cpu_orvik_limit_simd(int level) {
    pthread_once(&g_simd_once, detect_simd);
    int eff = level < 0 ? -1 : (level < g_simd_level ? level : g_simd_level);
    atomic_store(&g_simd_override, eff);
    return eff < 0 ? g_simd_level : eff;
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

void cpu_scratch_free(struct cpu_scratch * s) {
    free(s->p);
    s->p = NULL;
    s->cap = 0;
}

/* At least `bytes` of scratch (64-byte aligned), NULL when it cannot be had. */
static void * scratch_reserve(struct cpu_scratch * s, size_t bytes) {
    if (bytes > s->cap) {
        free(s->p);
        size_t cap = (bytes + bytes / 4 + 63) / 64 * 64;
        s->p = aligned_alloc(64, cap);
        s->cap = s->p ? cap : 0;
    }
    return s->p;
}

/* Consecutive 64-byte aligned pieces of one scratch block. */
static size_t piece(size_t * off, size_t bytes) {
    size_t at = *off;
    *off += (bytes + 63) / 64 * 64;
    return at;
}

/* exp(x) for x <= 0 in float: x = n ln2 + r (n rounded to nearest with the
 * 1.5 * 2^23 shift, ln2 in two parts), a degree-6 polynomial for exp(r), and
 * the power of two from the exponent bits. Within 2 ulp of expf; 0 below
 * -87.3 (where expf is below 1e-38), NaN for NaN. The vector versions do
 * the same operations lane by lane and give the same bits. */
#define EXPF_SHIFT 12582912.0f
#define EXPF_LOG2E 1.44269504088896341f
#define EXPF_LN2_HI 0.693359375f
#define EXPF_LN2_LO -2.12194440e-4f
#define EXPF_MIN -87.3f

static float exp_fixed(float x) {
    if (x != x) return x;
    if (x < EXPF_MIN) return 0.0f;
    float t = x * EXPF_LOG2E + EXPF_SHIFT;
    float n = t - EXPF_SHIFT;
    float r = x - n * EXPF_LN2_HI;
    r = r - n * EXPF_LN2_LO;
    float z = r * r;
    float y = 1.9875691500e-4f;
    y = y * r + 1.3981999507e-3f;
    y = y * r + 8.3334519073e-3f;
    y = y * r + 4.1665795894e-2f;
    y = y * r + 1.6666665459e-1f;
    y = y * r + 5.0000001201e-1f;
    y = y * z + r;
    y = y + 1.0f;
    int32_t e = (int32_t)n + 127;
    uint32_t bits = (uint32_t)e << 23;
    float p2;
    memcpy(&p2, &bits, 4);
    return y * p2;
}

/* r[i] = exp_fixed(r[i] - mx) for i in [0, n). */
static void exp_sub_portable(float * r, int64_t n, float mx) {
    for (int64_t i = 0; i < n; i++) r[i] = exp_fixed(r[i] - mx);
}

#if CPU_X86
__attribute__((target("avx512f")))
static void exp_sub_avx512(float * r, int64_t n, float mx) {
    const __m512 vmx = _mm512_set1_ps(mx), shift = _mm512_set1_ps(EXPF_SHIFT), log2e = _mm512_set1_ps(EXPF_LOG2E);
    const __m512 hi = _mm512_set1_ps(EXPF_LN2_HI), lo = _mm512_set1_ps(EXPF_LN2_LO), vmin = _mm512_set1_ps(EXPF_MIN);
    const __m512 one = _mm512_set1_ps(1.0f);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512 x = _mm512_sub_ps(_mm512_loadu_ps(r + i), vmx);
        __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
        __mmask16 tiny = _mm512_cmp_ps_mask(x, vmin, _CMP_LT_OQ);
        __m512 t = _mm512_add_ps(_mm512_mul_ps(x, log2e), shift);
        __m512 nn = _mm512_sub_ps(t, shift);
        __m512 rr = _mm512_sub_ps(x, _mm512_mul_ps(nn, hi));
        rr = _mm512_sub_ps(rr, _mm512_mul_ps(nn, lo));
        __m512 z = _mm512_mul_ps(rr, rr);
        __m512 y = _mm512_set1_ps(1.9875691500e-4f);
        y = _mm512_add_ps(_mm512_mul_ps(y, rr), _mm512_set1_ps(1.3981999507e-3f));
        y = _mm512_add_ps(_mm512_mul_ps(y, rr), _mm512_set1_ps(8.3334519073e-3f));
        y = _mm512_add_ps(_mm512_mul_ps(y, rr), _mm512_set1_ps(4.1665795894e-2f));
        y = _mm512_add_ps(_mm512_mul_ps(y, rr), _mm512_set1_ps(1.6666665459e-1f));
        y = _mm512_add_ps(_mm512_mul_ps(y, rr), _mm512_set1_ps(5.0000001201e-1f));
        y = _mm512_add_ps(_mm512_mul_ps(y, z), rr);
        y = _mm512_add_ps(y, one);
        __m512i e = _mm512_add_epi32(_mm512_cvttps_epi32(nn), _mm512_set1_epi32(127));
        __m512 p2 = _mm512_castsi512_ps(_mm512_slli_epi32(e, 23));
        __m512 res = _mm512_mul_ps(y, p2);
        res = _mm512_mask_mov_ps(res, tiny, _mm512_setzero_ps());
        res = _mm512_mask_mov_ps(res, nan, x);
        _mm512_storeu_ps(r + i, res);
    }
    exp_sub_portable(r + i, n - i, mx);
}
#endif

static void exp_sub(float * r, int64_t n, float mx) {
#if CPU_X86
    if (cpu_simd_level() == 2) { exp_sub_avx512(r, n, mx); return; }
#endif
    exp_sub_portable(r, n, mx);
}

/* ------------------------------------------------------------------------ */
/* QJL scoring with per-group lookup tables                                 */
/* ------------------------------------------------------------------------ */
/*
 * A key's 256 sign bits are eight little-endian 32-bit words; bit b of word
 * w is the sign of sketch value q[32w + b]. Each word splits into eleven
 * groups: ten of three bits (bits 3j .. 3j+2, j = 0..9) and one of two
 * (bits 30, 31). A query sketch becomes 88 tables of 8 floats, one per
 * group in (word, group) order: entry v is the signed sum of the group's
 * sketch values, +q when the value's bit of v is set and -q otherwise,
 * summed low bit first from +0 (the two-bit group's entries 4..7 repeat
 * entries 0..3). A score sum is the sum of the 88 entries picked by the
 * key's groups, added in group order from +0. Every path uses this order.
 *
 * Eight-entry tables fit one AVX2 register, so one lane permute looks up
 * eight keys at once, and the index is the word shifted right by 3j (the
 * permute reads the low three bits only): no masking, no blend.
 */
#define QJL_GROUPS 88
#define QJL_TAB_FLOATS (QJL_GROUPS * 8)
#define QJL_ROW 34

static void qjl_build_tables(const float * q, float * tab) {
    for (int w = 0; w < 8; w++)
        for (int j = 0; j < 11; j++) {
            const float * x = q + 32 * w + 3 * j;
            const int bits = j < 10 ? 3 : 2;
            float * t = tab + (w * 11 + j) * 8;
            for (int v = 0; v < 8; v++) {
                float sum = 0.0f;
                for (int k = 0; k < bits; k++) sum = (v >> k) & 1 ? sum + x[k] : sum - x[k];
                t[v] = sum;
            }
        }
}

/* Scores of keys [i0, n) of `keys` for nh query heads: outs[m][i] =
 * (bf16(norm) * K) * sum, times `scale` afterwards when apply_scale. */
static void qjl_range_portable(const uint8_t * keys, int64_t i0, int64_t n, const float * const * tabs,
                               float * const * outs, int nh, float scale, int apply_scale) {
    for (int64_t i = i0; i < n; i++) {
        const uint8_t * b = keys + i * QJL_ROW;
        uint32_t dw[8];
        for (int w = 0; w < 8; w++)
            dw[w] = (uint32_t)b[4 * w] | (uint32_t)b[4 * w + 1] << 8 | (uint32_t)b[4 * w + 2] << 16 |
                    (uint32_t)b[4 * w + 3] << 24;
        const float nk = bf16_to_f32(load_u16(b + 32)) * ORVIK_QJL_SCORE_FACTOR;
        for (int m = 0; m < nh; m++) {
            const float * t = tabs[m];
            float sum = 0.0f;
            for (int w = 0; w < 8; w++)
                for (int j = 0; j < 11; j++) sum += t[(w * 11 + j) * 8 + ((dw[w] >> (3 * j)) & 7u)];
            float s = nk * sum;
            if (apply_scale) s = scale * s;
            outs[m][i] = s;
        }
    }
}

#if CPU_X86
/* The sign words of eight keys, transposed: dw[w] lane l = word w of key l. */
__attribute__((target("avx2,fma"), always_inline))
static inline void qjl_words8_avx2(const uint8_t * b, __m256i * dw) {
    __m256i r[8];
    for (int l = 0; l < 8; l++) r[l] = _mm256_loadu_si256((const __m256i *)(const void *)(b + l * QJL_ROW));
    /* 8 x 8 transpose of 32-bit elements: pairs, quads, then 128-bit halves. */
    __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    dw[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    dw[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    dw[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    dw[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    dw[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    dw[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    dw[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    dw[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

__attribute__((target("avx2,fma"), always_inline))
static inline __m256 qjl_norms8_avx2(const uint8_t * b) {
    float nkv[8];
    for (int l = 0; l < 8; l++) nkv[l] = bf16_to_f32(load_u16(b + l * QJL_ROW + 32)) * ORVIK_QJL_SCORE_FACTOR;
    return _mm256_loadu_ps(nkv);
}

/* NB blocks of eight keys (NB = 1..4, words and norms already extracted)
 * for NH heads (1 or 2): NB * NH independent addition chains, each in the
 * one group order. Each table is loaded once and serves the NB blocks, so
 * the permutes, not the loads, set the pace. */
__attribute__((target("avx2,fma"), always_inline))
static inline void qjl_block_avx2(__m256i (*dw)[8], const __m256 * nk, int NB, int NH, const float * const * tabs,
                                  float * const * outs, int64_t i, __m256 vscale, int apply_scale) {
    __m256 acc[2][4];
#pragma GCC unroll 2
    for (int m = 0; m < NH; m++)
#pragma GCC unroll 4
        for (int k = 0; k < NB; k++) acc[m][k] = _mm256_setzero_ps();
    const float * t0 = tabs[0], * t1 = NH > 1 ? tabs[1] : tabs[0];
    for (int w = 0; w < 8; w++) {
        __m256i x[4];
#pragma GCC unroll 4
        for (int k = 0; k < NB; k++) x[k] = dw[k][w];
        for (int j = 0; j < 11; j++) {
            const int o = (w * 11 + j) * 8;
            const __m256 ta = _mm256_loadu_ps(t0 + o);
#pragma GCC unroll 4
            for (int k = 0; k < NB; k++) acc[0][k] = _mm256_add_ps(acc[0][k], _mm256_permutevar8x32_ps(ta, x[k]));
            if (NH > 1) {
                const __m256 tb = _mm256_loadu_ps(t1 + o);
#pragma GCC unroll 4
                for (int k = 0; k < NB; k++) acc[1][k] = _mm256_add_ps(acc[1][k], _mm256_permutevar8x32_ps(tb, x[k]));
            }
#pragma GCC unroll 4
            for (int k = 0; k < NB; k++) x[k] = _mm256_srli_epi32(x[k], 3);
        }
    }
#pragma GCC unroll 2
    for (int m = 0; m < NH; m++)
#pragma GCC unroll 4
        for (int k = 0; k < NB; k++) {
            __m256 r = _mm256_mul_ps(nk[k], acc[m][k]);
            if (apply_scale) r = _mm256_mul_ps(vscale, r);
            _mm256_storeu_ps(outs[m] + i + 8 * k, r);
        }
}

/* NB blocks of eight keys starting at key i, for all nh heads. */
__attribute__((target("avx2,fma"), always_inline))
static inline void qjl_keys_avx2(const uint8_t * keys, int64_t i, int NB, const float * const * tabs,
                                 float * const * outs, int nh, __m256 vscale, int apply_scale) {
    __m256i dw[4][8];
    __m256 nk[4];
    const uint8_t * b = keys + i * QJL_ROW;
#pragma GCC unroll 4
    for (int k = 0; k < NB; k++) {
        qjl_words8_avx2(b + 8 * k * QJL_ROW, dw[k]);
        nk[k] = qjl_norms8_avx2(b + 8 * k * QJL_ROW);
    }
    int m = 0;
    for (; m + 2 <= nh; m += 2) qjl_block_avx2(dw, nk, NB, 2, tabs + m, outs + m, i, vscale, apply_scale);
    if (m < nh) qjl_block_avx2(dw, nk, NB, 1, tabs + m, outs + m, i, vscale, apply_scale);
}

__attribute__((target("avx2,fma")))
static void qjl_range_avx2(const uint8_t * keys, int64_t n, const float * const * tabs, float * const * outs,
                           int nh, float scale, int apply_scale) {
    const __m256 vscale = _mm256_set1_ps(scale);
    int64_t i = 0;
    /* The word loads read 32 bytes at 34-byte strides: the last key of a
     * block ends 2 bytes after its words, inside the row. */
    for (; i + 32 <= n; i += 32) qjl_keys_avx2(keys, i, 4, tabs, outs, nh, vscale, apply_scale);
    for (; i + 8 <= n; i += 8) qjl_keys_avx2(keys, i, 1, tabs, outs, nh, vscale, apply_scale);
    qjl_range_portable(keys, i, n, tabs, outs, nh, scale, apply_scale);
}
#endif

/* The AVX-512 level runs the AVX2 kernel: it exists on every AVX-512
 * machine, and one kernel for both levels keeps their bits equal. */
static void qjl_range(const uint8_t * keys, int64_t n, const float * const * tabs, float * const * outs, int nh,
                      float scale, int apply_scale) {
#if CPU_X86
    if (cpu_simd_level() >= 1) { qjl_range_avx2(keys, n, tabs, outs, nh, scale, apply_scale); return; }
#endif
    qjl_range_portable(keys, 0, n, tabs, outs, nh, scale, apply_scale);
}

/* Tables built on first use inside the scoring tasks, so no separate pass
 * (and no extra wake-up of the pool) is needed: state 0 = not built, 1 =
 * being built by one task, 2 = ready. The contents depend on the query only,
 * so which task builds a table does not matter. */
static inline void spin_pause(void) {
#if CPU_X86
    __builtin_ia32_pause();
#endif
}

static const float * ensure_table(const float * q, float * tabs, atomic_int * state, int64_t row) {
    float * t = tabs + row * QJL_TAB_FLOATS;
    if (atomic_load_explicit(&state[row], memory_order_acquire) == 2) return t;
    int expected = 0;
    if (atomic_compare_exchange_strong(&state[row], &expected, 1)) {
        qjl_build_tables(q + row * 256, t);
        atomic_store_explicit(&state[row], 2, memory_order_release);
    } else {
        while (atomic_load_explicit(&state[row], memory_order_acquire) != 2) spin_pause();
    }
    return t;
}

/* ---- ggml_attn_score_qjl ---- */

#define QJL_TOKENS_PER_TASK 1024
#define MAX_HEADS_PER_PASS 32

struct qjl_score_job {
    struct attn_dims d;
    const float * q;
    float * tabs;
    atomic_int * state;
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
            tabs[nh] = ensure_table(j->q, j->tabs, j->state, row);
            outs[nh] = j->out + row * d.T + t0;
        }
        qjl_range(keys, n, tabs, outs, nh, 1.0f, 0);
    }
}

static enum ggml_status compute_score_qjl(struct cpu_pool * pool, struct cpu_scratch * scr, struct ggml_tensor * node) {
    const struct ggml_tensor * q = node->src[0], * k = node->src[1];
    struct attn_dims d = attn_dims_of(q, k);
    const size_t rows = (size_t)(d.H * d.P * d.S);
    size_t off = 0;
    size_t o_tabs = piece(&off, sizeof(float) * QJL_TAB_FLOATS * rows);
    size_t o_state = piece(&off, sizeof(atomic_int) * rows);
    char * base = scratch_reserve(scr, off);
    if (!base) return GGML_STATUS_ALLOC_FAILED;
    atomic_int * state = (atomic_int *)(void *)(base + o_state);
    for (size_t r = 0; r < rows; r++) atomic_init(&state[r], 0);
    struct qjl_score_job j = {d, q->data, (float *)(void *)(base + o_tabs), state, k->data, node->data,
                              (d.T + QJL_TOKENS_PER_TASK - 1) / QJL_TOKENS_PER_TASK};
    cpu_pool_run(pool, d.S * d.KV * j.n_chunks, qjl_score_task, &j);
    return GGML_STATUS_SUCCESS;
}

/* ---- ggml_fused_attn_qjl_tbq ---- */
/*
 * Per query head, as the reference: scores s_t = scale * QJL score, the
 * maximum m, e_t = exp(s_t - m) (exp_fixed), S = the sum of the e_t in double, and the
 * output sum_t (e_t / S) v_t, with a head whose maximum is not finite
 * giving zeros. A TBQ3 value block decodes as T(sc * B[idx]), T being the
 * 32-point transform followed by the fork signs, which is linear; so the
 * kernel accumulates (e_t * sc) * B[idx] in the transformed domain and
 * applies T once per head at the end, after scaling by 1 / S.
 *
 * Three passes, each split into tasks over fixed token chunks (the same
 * chunks whatever the thread count), so every value is computed by the
 * same operations on any number of threads:
 *   1. scores and each chunk's maximum per head, per (sequence, key head,
 *      chunk) for all heads of the group, which share one pass over the
 *      key signs;
 *   2. the maximum of each head from its chunk maxima, exponentials, their
 *      chunk sums and the chunk's weighted code sums,
 *      per (sequence, key head, chunk), decoding each value row once for
 *      all heads of the group;
 *   3. per head: S and the code sums added over the chunks in chunk order,
 *      the scaling and the inverse transform.
 */
#define TBQ3_ROW 56
#define FUSED_CHUNK 512

static void decode_tbq3_codes(const uint8_t * blk, float * dst) {
    const uint8_t * qs = blk + 2;
    for (int i = 0; i < 32; i++) {
        int bit = 3 * i, byte = bit >> 3, sh = bit & 7;
        unsigned x = qs[byte] >> sh;
        if (sh >= 6) x |= (unsigned)qs[byte + 1] << (8 - sh);
        dst[i] = ORVIK_TBQ3_CODEBOOK[x & 7u];
    }
}

/* For tokens [t0, t1) of one key/value head and every head m whose weight
 * w = weights[m][t] is non-zero: acc[m][32b + i] += (w * sc_b) * B[idx_i],
 * one multiplication and one addition per element, tokens ascending. */
static void fused_values_portable(const uint8_t * vals, int64_t t0, int64_t t1, float * const * weights, int nh,
                                  float * acc) {
    float codes[128];
    for (int64_t t = t0; t < t1; t++) {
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
/* Indices of 32 values of one TBQ3 block as codebook entries, 16 per vector. */
__attribute__((target("avx512f")))
static inline void tbq3_codes_avx512(const uint8_t * blk, __m512 cb, __m512 * lo, __m512 * hi) {
    const __m512i sh_a = _mm512_setr_epi64(0, 3, 6, 9, 12, 15, 18, 21);
    const __m512i sh_b = _mm512_setr_epi64(24, 27, 30, 33, 36, 39, 42, 45);
    const __m512i sh_c = _mm512_setr_epi64(16, 19, 22, 25, 28, 31, 34, 37);
    const __m512i sh_d = _mm512_setr_epi64(40, 43, 46, 49, 52, 55, 58, 61);
    const __m512i seven = _mm512_set1_epi64(7);
    uint64_t x0, x1;
    memcpy(&x0, blk + 2, 8); /* index bits 0..63: values 0..15 */
    memcpy(&x1, blk + 6, 8); /* index bits 32..95: values 16..31 */
    __m512i v0 = _mm512_set1_epi64((long long)x0), v1 = _mm512_set1_epi64((long long)x1);
    __m256i i0 = _mm512_cvtepi64_epi32(_mm512_and_si512(_mm512_srlv_epi64(v0, sh_a), seven));
    __m256i i1 = _mm512_cvtepi64_epi32(_mm512_and_si512(_mm512_srlv_epi64(v0, sh_b), seven));
    __m256i i2 = _mm512_cvtepi64_epi32(_mm512_and_si512(_mm512_srlv_epi64(v1, sh_c), seven));
    __m256i i3 = _mm512_cvtepi64_epi32(_mm512_and_si512(_mm512_srlv_epi64(v1, sh_d), seven));
    *lo = _mm512_permutexvar_ps(_mm512_inserti64x4(_mm512_castsi256_si512(i0), i1, 1), cb);
    *hi = _mm512_permutexvar_ps(_mm512_inserti64x4(_mm512_castsi256_si512(i2), i3, 1), cb);
}

/* The portable loop's arithmetic, block by block with the accumulators of
 * up to four heads held in registers across the tokens. */
__attribute__((target("avx512f")))
static void fused_values_avx512(const uint8_t * vals, int64_t t0, int64_t t1, float * const * weights, int nh,
                                float * acc) {
    float cb16[16];
    for (int i = 0; i < 16; i++) cb16[i] = ORVIK_TBQ3_CODEBOOK[i & 7];
    const __m512 cb = _mm512_loadu_ps(cb16);
    for (int m0 = 0; m0 < nh; m0 += 4) {
        const int cnt = nh - m0 < 4 ? nh - m0 : 4;
        for (int b = 0; b < 4; b++) {
            __m512 a[4][2];
            for (int u = 0; u < 4; u++) a[u][0] = a[u][1] = _mm512_setzero_ps();
            for (int u = 0; u < cnt; u++) {
                a[u][0] = _mm512_loadu_ps(acc + (size_t)(m0 + u) * 128 + 32 * b);
                a[u][1] = _mm512_loadu_ps(acc + (size_t)(m0 + u) * 128 + 32 * b + 16);
            }
            for (int64_t t = t0; t < t1; t++) {
                float w[4] = {0.0f, 0.0f, 0.0f, 0.0f};
                int any = 0;
                for (int u = 0; u < cnt; u++) {
                    w[u] = weights[m0 + u][t];
                    any |= w[u] != 0.0f;
                }
                if (!any) continue;
                const uint8_t * blk = vals + (size_t)t * TBQ3_ROW + 14 * b;
                const float sc = orvik_fp16_to_fp32(load_u16(blk));
                __m512 lo, hi;
                tbq3_codes_avx512(blk, cb, &lo, &hi);
                for (int u = 0; u < cnt; u++) {
                    if (w[u] == 0.0f) continue;
                    const __m512 wb = _mm512_set1_ps(w[u] * sc);
                    a[u][0] = _mm512_add_ps(a[u][0], _mm512_mul_ps(wb, lo));
                    a[u][1] = _mm512_add_ps(a[u][1], _mm512_mul_ps(wb, hi));
                }
            }
            for (int u = 0; u < cnt; u++) {
                _mm512_storeu_ps(acc + (size_t)(m0 + u) * 128 + 32 * b, a[u][0]);
                _mm512_storeu_ps(acc + (size_t)(m0 + u) * 128 + 32 * b + 16, a[u][1]);
            }
        }
    }
}
#endif

struct fused_job {
    struct attn_dims d;
    const float * q;
    float * tabs;
    atomic_int * state;
    const uint8_t * k;
    const uint8_t * v;
    float * out;
    float scale;
    int64_t n_chunks;
    float * w;        /* rows x T: scores, then exponentials           */
    float * cmax;     /* rows x n_chunks: chunk maxima of the scores    */
    double * psum;    /* rows x n_chunks: chunk sums of exponentials    */
    float * pacc;     /* rows x n_chunks x 128: chunk code sums         */
};

/* Rows of the query heads of one (sequence, key head) group, in group order. */
static int64_t group_row(const struct attn_dims * d, int64_t s, int64_t kv, int64_t m) {
    int64_t p = m / d->g, h = kv * d->g + m % d->g;
    return (s * d->P + p) * d->H + h;
}

static void fused_scores_task(void * arg, int64_t task, int thread) {
    (void)thread;
    struct fused_job * j = arg;
    const struct attn_dims d = j->d;
    const int64_t G = d.g * d.P;
    int64_t c = task % j->n_chunks, kvs = task / j->n_chunks;
    int64_t s = kvs / d.KV, kv = kvs % d.KV;
    int64_t t0 = c * FUSED_CHUNK, n = d.T - t0 < FUSED_CHUNK ? d.T - t0 : FUSED_CHUNK;
    const uint8_t * keys = j->k + ((size_t)kvs * d.T + t0) * QJL_ROW;
    for (int64_t m0 = 0; m0 < G; m0 += MAX_HEADS_PER_PASS) {
        const float * tabs[MAX_HEADS_PER_PASS];
        float * outs[MAX_HEADS_PER_PASS];
        int nh = 0;
        for (int64_t m = m0; m < G && nh < MAX_HEADS_PER_PASS; m++, nh++) {
            int64_t row = group_row(&d, s, kv, m);
            tabs[nh] = ensure_table(j->q, j->tabs, j->state, row);
            outs[nh] = j->w + row * d.T + t0;
        }
        qjl_range(keys, n, tabs, outs, nh, j->scale, 1);
        for (int m = 0; m < nh; m++) {
            float mx = -INFINITY;
            for (int64_t t = 0; t < n; t++)
                if (outs[m][t] > mx) mx = outs[m][t];
            j->cmax[(group_row(&d, s, kv, m0 + m)) * j->n_chunks + c] = mx;
        }
    }
}

/* The maximum score of a row: the largest chunk maximum (NaN never wins). */
static float fused_row_max(const struct fused_job * j, int64_t row) {
    float mx = -INFINITY;
    for (int64_t c = 0; c < j->n_chunks; c++) {
        float x = j->cmax[row * j->n_chunks + c];
        if (x > mx) mx = x;
    }
    return mx;
}

static void fused_values_task(void * arg, int64_t task, int thread) {
    (void)thread;
    struct fused_job * j = arg;
    const struct attn_dims d = j->d;
    const int64_t G = d.g * d.P;
    int64_t c = task % j->n_chunks, kvs = task / j->n_chunks;
    int64_t s = kvs / d.KV, kv = kvs % d.KV;
    int64_t t0 = c * FUSED_CHUNK, t1 = t0 + FUSED_CHUNK < d.T ? t0 + FUSED_CHUNK : d.T;
    const uint8_t * vals = j->v + (size_t)kvs * d.T * TBQ3_ROW;
    for (int64_t m0 = 0; m0 < G; m0 += MAX_HEADS_PER_PASS) {
        float * rows[MAX_HEADS_PER_PASS];
        float acc[MAX_HEADS_PER_PASS * 128];
        int64_t ids[MAX_HEADS_PER_PASS];
        int nh = 0;
        for (int64_t m = m0; m < G && nh < MAX_HEADS_PER_PASS; m++, nh++) {
            int64_t row = group_row(&d, s, kv, m);
            ids[nh] = row;
            float * r = j->w + row * d.T;
            const float mx = fused_row_max(j, row);
            double sum = 0.0;
            if (isinf(mx)) {
                for (int64_t t = t0; t < t1; t++) r[t] = 0.0f;
            } else {
                exp_sub(r + t0, t1 - t0, mx);
                for (int64_t t = t0; t < t1; t++) sum += (double)r[t];
            }
            j->psum[row * j->n_chunks + c] = sum;
            rows[nh] = r;
        }
        memset(acc, 0, sizeof(float) * 128 * (size_t)nh);
#if CPU_X86
        if (cpu_simd_level() == 2) fused_values_avx512(vals, t0, t1, rows, nh, acc);
        else
#endif
            fused_values_portable(vals, t0, t1, rows, nh, acc);
        for (int m = 0; m < nh; m++)
            memcpy(j->pacc + ((size_t)ids[m] * j->n_chunks + c) * 128, acc + 128 * m, 128 * sizeof(float));
    }
}

static void fused_final_task(void * arg, int64_t row, int thread) {
    (void)thread;
    struct fused_job * j = arg;
    float * out = j->out + row * 128;
    if (isinf(fused_row_max(j, row))) {
        for (int i = 0; i < 128; i++) out[i] = 0.0f;
        return;
    }
    double S = 0.0;
    for (int64_t c = 0; c < j->n_chunks; c++) S += j->psum[row * j->n_chunks + c];
    const float inv = S > 0.0 ? (float)(1.0 / S) : 0.0f;
    float a[128] = {0};
    for (int64_t c = 0; c < j->n_chunks; c++) {
        const float * p = j->pacc + ((size_t)row * j->n_chunks + c) * 128;
        for (int i = 0; i < 128; i++) a[i] = a[i] + p[i];
    }
    for (int i = 0; i < 128; i++) a[i] = a[i] * inv;
    for (int b = 0; b < 4; b++) tbq_inverse32(a + 32 * b);
    memcpy(out, a, sizeof a);
}

static enum ggml_status compute_fused(struct cpu_pool * pool, struct cpu_scratch * scr, struct ggml_tensor * node) {
    const struct ggml_tensor * q = node->src[0], * k = node->src[1], * v = node->src[2];
    struct fused_job j;
    j.d = attn_dims_of(q, k);
    const size_t rows = (size_t)(j.d.H * j.d.P * j.d.S);
    j.k = k->data;
    j.v = v->data;
    j.out = node->data;
    j.scale = ggml_get_op_params_f32(node, GGML_ATTN_PARAM_SCALE);
    j.n_chunks = (j.d.T + FUSED_CHUNK - 1) / FUSED_CHUNK;
    size_t off = 0;
    size_t o_tabs = piece(&off, sizeof(float) * QJL_TAB_FLOATS * rows);
    size_t o_state = piece(&off, sizeof(atomic_int) * rows);
    size_t o_w = piece(&off, sizeof(float) * rows * (size_t)j.d.T);
    size_t o_cmax = piece(&off, sizeof(float) * rows * (size_t)j.n_chunks);
    size_t o_psum = piece(&off, sizeof(double) * rows * (size_t)j.n_chunks);
    size_t o_pacc = piece(&off, sizeof(float) * 128 * rows * (size_t)j.n_chunks);
    char * base = scratch_reserve(scr, off);
    if (!base) return GGML_STATUS_ALLOC_FAILED;
    j.q = q->data;
    j.tabs = (float *)(void *)(base + o_tabs);
    j.state = (atomic_int *)(void *)(base + o_state);
    for (size_t r = 0; r < rows; r++) atomic_init(&j.state[r], 0);
    j.w = (float *)(void *)(base + o_w);
    j.cmax = (float *)(void *)(base + o_cmax);
    j.psum = (double *)(void *)(base + o_psum);
    j.pacc = (float *)(void *)(base + o_pacc);
    const int64_t tasks = j.d.S * j.d.KV * j.n_chunks;
    cpu_pool_run(pool, tasks, fused_scores_task, &j);
    cpu_pool_run(pool, tasks, fused_values_task, &j);
    cpu_pool_run(pool, (int64_t)rows, fused_final_task, &j);
    return GGML_STATUS_SUCCESS;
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

/* q . k in 16 interleaved partial sums, then the partials in order. */
static float fa_dot_portable(const struct fa_job * j, const float * qr, const uint8_t * kr, int64_t D, enum ggml_type t) {
    float part[16] = {0};
    for (int64_t d = 0; d < D; d++) part[d & 15] = part[d & 15] + qr[d] * fa_load(j, kr, d, t);
    float dot = part[0];
    for (int l = 1; l < 16; l++) dot = dot + part[l];
    return dot;
}

static void fa_axpy_portable(const struct fa_job * j, float * o, float e, const uint8_t * vr, int64_t Dv,
                             enum ggml_type t) {
    for (int64_t d = 0; d < Dv; d++) o[d] = o[d] + e * fa_load(j, vr, d, t);
}

#if CPU_X86
__attribute__((target("avx512f")))
static inline __m512 fa_load16(const uint8_t * p, int64_t d, enum ggml_type t) {
    if (t == GGML_TYPE_F16) return _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)(const void *)(p + 2 * d)));
    return _mm512_loadu_ps((const float *)(const void *)(p + 4 * d));
}

/* The portable operations, 16 lanes at a time (D a multiple of 16). */
__attribute__((target("avx512f")))
static float fa_dot_avx512(const float * qr, const uint8_t * kr, int64_t D, enum ggml_type t) {
    __m512 acc = _mm512_setzero_ps();
    for (int64_t d = 0; d < D; d += 16) acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_loadu_ps(qr + d), fa_load16(kr, d, t)));
    float part[16];
    _mm512_storeu_ps(part, acc);
    float dot = part[0];
    for (int l = 1; l < 16; l++) dot = dot + part[l];
    return dot;
}

__attribute__((target("avx512f")))
static void fa_axpy_avx512(float * o, float e, const uint8_t * vr, int64_t Dv, enum ggml_type t) {
    const __m512 ve = _mm512_set1_ps(e);
    for (int64_t d = 0; d < Dv; d += 16)
        _mm512_storeu_ps(o + d, _mm512_add_ps(_mm512_loadu_ps(o + d), _mm512_mul_ps(ve, fa_load16(vr, d, t))));
}
#endif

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
#if CPU_X86
    const bool vec_k = cpu_simd_level() == 2 && D % 16 == 0;
    const bool vec_v = cpu_simd_level() == 2 && Dv % 16 == 0;
#endif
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
        float dot;
#if CPU_X86
        if (vec_k) dot = fa_dot_avx512(qr, kr, D, k->type);
        else
#endif
            dot = fa_dot_portable(j, qr, kr, D, k->type);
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
#if CPU_X86
        if (vec_v) fa_axpy_avx512(o, e, vr, Dv, v->type);
        else
#endif
            fa_axpy_portable(j, o, e, vr, Dv, v->type);
    }
    const float inv = sum > 0.0f ? 1.0f / sum : 0.0f;
    for (int64_t d = 0; d < Dv; d++) out[d] = o[d] * inv;
}

static enum ggml_status compute_flash_attn(struct cpu_pool * pool, struct cpu_scratch * scr, struct ggml_tensor * node) {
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
    j.scratch = scratch_reserve(scr, sizeof(float) * j.scratch_floats * (size_t)nt);
    if (!j.scratch) return GGML_STATUS_ALLOC_FAILED;
    cpu_pool_run(pool, H * j.q->ne[1] * j.q->ne[3], fa_task, &j);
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

enum ggml_status cpu_op_compute(struct cpu_pool * pool, struct cpu_scratch * scratch, struct ggml_tensor * node) {
    if (ggml_nelements(node) == 0) return GGML_STATUS_SUCCESS;
    switch (node->op) {
        case GGML_OP_NONE: return GGML_STATUS_SUCCESS;
        case GGML_OP_ATTN_SCORE_QJL: return compute_score_qjl(pool, scratch, node);
        case GGML_OP_FUSED_ATTN_QJL_TBQ: return compute_fused(pool, scratch, node);
        case GGML_OP_ATTN_SCORE_TBQ:
        case GGML_OP_ATTN_SCORE_POLAR:
        case GGML_OP_ATTN_SCORE_POLAR_PREHT: return compute_row_scores(pool, node);
        case GGML_OP_FLASH_ATTN_EXT: return compute_flash_attn(pool, scratch, node);
        default: return GGML_STATUS_FAILED;
    }
}
