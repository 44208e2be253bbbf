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
#  include <cpuid.h>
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

/* The same, and the sum of the new r[i] in double: eight partial sums,
 * part[i % 8] over i ascending from the caller's values, then the parts in
 * order (eight chains, not one: the additions' latency no longer sets the
 * pace). */
static double exp_sum_tail(float * r, int64_t i0, int64_t n, float mx, double * part) {
    for (int64_t i = i0; i < n; i++) {
        r[i] = exp_fixed(r[i] - mx);
        part[i & 7] += (double)r[i];
    }
    double s = part[0];
    for (int k = 1; k < 8; k++) s += part[k];
    return s;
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

__attribute__((target("avx2,fma")))
static void exp_sub_avx2(float * r, int64_t n, float mx) {
    const __m256 vmx = _mm256_set1_ps(mx), shift = _mm256_set1_ps(EXPF_SHIFT), log2e = _mm256_set1_ps(EXPF_LOG2E);
    const __m256 hi = _mm256_set1_ps(EXPF_LN2_HI), lo = _mm256_set1_ps(EXPF_LN2_LO), vmin = _mm256_set1_ps(EXPF_MIN);
    const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 x = _mm256_sub_ps(_mm256_loadu_ps(r + i), vmx);
        __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
        __m256 tiny = _mm256_cmp_ps(x, vmin, _CMP_LT_OQ);
        __m256 t = _mm256_add_ps(_mm256_mul_ps(x, log2e), shift);
        __m256 nn = _mm256_sub_ps(t, shift);
        __m256 rr = _mm256_sub_ps(x, _mm256_mul_ps(nn, hi));
        rr = _mm256_sub_ps(rr, _mm256_mul_ps(nn, lo));
        __m256 z = _mm256_mul_ps(rr, rr);
        __m256 y = _mm256_set1_ps(1.9875691500e-4f);
        y = _mm256_add_ps(_mm256_mul_ps(y, rr), _mm256_set1_ps(1.3981999507e-3f));
        y = _mm256_add_ps(_mm256_mul_ps(y, rr), _mm256_set1_ps(8.3334519073e-3f));
        y = _mm256_add_ps(_mm256_mul_ps(y, rr), _mm256_set1_ps(4.1665795894e-2f));
        y = _mm256_add_ps(_mm256_mul_ps(y, rr), _mm256_set1_ps(1.6666665459e-1f));
        y = _mm256_add_ps(_mm256_mul_ps(y, rr), _mm256_set1_ps(5.0000001201e-1f));
        y = _mm256_add_ps(_mm256_mul_ps(y, z), rr);
        y = _mm256_add_ps(y, one);
        /* Lanes below the cut-off or NaN may hold any n: their power of two
         * is garbage but replaced below, and the conversion never traps. */
        __m256i e = _mm256_add_epi32(_mm256_cvttps_epi32(nn), _mm256_set1_epi32(127));
        __m256 p2 = _mm256_castsi256_ps(_mm256_slli_epi32(e, 23));
        __m256 res = _mm256_mul_ps(y, p2);
        res = _mm256_blendv_ps(res, zero, tiny);
        res = _mm256_blendv_ps(res, x, nan);
        _mm256_storeu_ps(r + i, res);
    }
    exp_sub_portable(r + i, n - i, mx);
}

/* The vector exponentials (AVX-512 ones when wide), then the partial sums
 * of exp_sum_tail, lanes 0..3 and 4..7 in two double accumulators. */
__attribute__((target("avx2,fma")))
static double exp_sum_avx2(float * r, int64_t n, float mx, int wide) {
    __m256d s_lo = _mm256_setzero_pd(), s_hi = s_lo;
    const int64_t n8 = n / 8 * 8;
    if (wide) exp_sub_avx512(r, n8, mx);
    else exp_sub_avx2(r, n8, mx);
    for (int64_t i = 0; i < n8; i += 8) {
        const __m256 e = _mm256_loadu_ps(r + i);
        s_lo = _mm256_add_pd(s_lo, _mm256_cvtps_pd(_mm256_castps256_ps128(e)));
        s_hi = _mm256_add_pd(s_hi, _mm256_cvtps_pd(_mm256_extractf128_ps(e, 1)));
    }
    double part[8];
    _mm256_storeu_pd(part, s_lo);
    _mm256_storeu_pd(part + 4, s_hi);
    return exp_sum_tail(r, n8, n, mx, part);
}
#endif

/* r[i] = exp_fixed(r[i] - mx), returning their sum as exp_sum_tail adds it. */
static double exp_sub_sum(float * r, int64_t n, float mx) {
#if CPU_X86
    const int lvl = cpu_simd_level();
    if (lvl >= 1) return exp_sum_avx2(r, n, mx, lvl == 2);
#endif
    double part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    return exp_sum_tail(r, 0, n, mx, part);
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
            float * t = tab + (w * 11 + j) * 8;
            /* Prefix sums over the group's bits, low bit first: entry v of
             * level L is the sum for the low L bits of v, from +0. */
            float l1[2], l2[4];
            l1[0] = 0.0f - x[0];
            l1[1] = 0.0f + x[0];
            for (int v = 0; v < 4; v++) l2[v] = (v & 2) ? l1[v & 1] + x[1] : l1[v & 1] - x[1];
            if (j < 10)
                for (int v = 0; v < 8; v++) t[v] = (v & 4) ? l2[v & 3] + x[2] : l2[v & 3] - x[2];
            else
                for (int v = 0; v < 8; v++) t[v] = l2[v & 3];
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
 * for NH heads (1, 2 or 4; NB * NH <= 8): NB * NH independent addition
 * chains, each in the one group order. Each table is loaded into a register
 * once and serves the NB blocks, and each shift of the sign words serves the
 * NH heads. */
__attribute__((target("avx2,fma"), always_inline))
static inline void qjl_block_avx2(__m256i (*dw)[8], const __m256 * nk, int NB, int NH, const float * const * tabs,
                                  float * const * outs, int64_t i, __m256 vscale, int apply_scale) {
    __m256 acc[4][4];
#pragma GCC unroll 4
    for (int m = 0; m < NH; m++)
#pragma GCC unroll 4
        for (int k = 0; k < NB; k++) acc[m][k] = _mm256_setzero_ps();
    for (int w = 0; w < 8; w++) {
        __m256i x[4];
#pragma GCC unroll 4
        for (int k = 0; k < NB; k++) x[k] = dw[k][w];
        for (int j = 0; j < 11; j++) {
            const int o = (w * 11 + j) * 8;
#pragma GCC unroll 4
            for (int m = 0; m < NH; m++) {
                __m256 t = _mm256_loadu_ps(tabs[m] + o);
                /* Keeps the table in a register: a permute that reads its
                 * table from memory is far slower on AMD Zen 3. */
                __asm__("" : "+x"(t));
#pragma GCC unroll 4
                for (int k = 0; k < NB; k++) acc[m][k] = _mm256_add_ps(acc[m][k], _mm256_permutevar8x32_ps(t, x[k]));
            }
#pragma GCC unroll 4
            for (int k = 0; k < NB; k++) x[k] = _mm256_srli_epi32(x[k], 3);
        }
    }
#pragma GCC unroll 4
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
    /* Four heads over two blocks at a time: the eight chains of the two-head
     * form, with half the shifts. */
    for (; m + 4 <= nh; m += 4)
#pragma GCC unroll 2
        for (int k0 = 0; k0 < NB; k0 += 2)
            qjl_block_avx2(dw + k0, nk + k0, NB - k0 >= 2 ? 2 : 1, 4, tabs + m, outs + m, i + 8 * k0, vscale,
                           apply_scale);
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

#define MAX_HEADS_PER_PASS 32

/* Keys per scoring task: a short cache splits finer, so that fifteen
 * threads have enough tasks; a long one keeps the per-task set-up small. */
static int64_t qjl_chunk(int64_t T) { return T <= 8192 ? 256 : 1024; }

struct qjl_score_job {
    struct attn_dims d;
    const float * q;
    float * tabs;
    atomic_int * state;
    const uint8_t * k;
    float * out;
    int64_t chunk, n_chunks;
};

static void qjl_score_task(void * arg, int64_t task, int thread) {
    (void)thread;
    struct qjl_score_job * j = arg;
    const struct attn_dims d = j->d;
    /* Key heads vary fastest, so the first tasks of a run need different
     * heads' tables instead of queueing for one group's. */
    const int64_t groups = d.S * d.KV;
    int64_t chunk = task / groups;
    int64_t kvs = task % groups; /* s * KV + kv */
    int64_t s = kvs / d.KV, kv = kvs % d.KV;
    int64_t t0 = chunk * j->chunk;
    int64_t n = d.T - t0 < j->chunk ? d.T - t0 : j->chunk;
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
    const int64_t chunk = qjl_chunk(d.T);
    struct qjl_score_job j = {d, q->data, (float *)(void *)(base + o_tabs), state, k->data, node->data, chunk,
                              (d.T + chunk - 1) / chunk};
    cpu_pool_run(pool, d.S * d.KV * j.n_chunks, qjl_score_task, &j);
    return GGML_STATUS_SUCCESS;
}

/* ---- ggml_fused_attn_qjl_tbq ---- */
/*
 * Per query head, as the reference: scores s_t = scale * QJL score, the
 * softmax weights exp(s_t - m) / S (m the maximum, S the sum in double) and
 * the output sum_t weight_t v_t, with a head whose maximum is not finite
 * giving zeros. A TBQ3 value block decodes as T(sc * B[idx]), T being the
 * 32-point transform followed by the fork signs, which is linear; so the
 * kernel accumulates (e_t * sc) * B[idx] in the transformed domain and
 * applies T once per head at the end, after scaling by 1 / S.
 *
 * One pass over the cache, split into tasks per (sequence, key head, token
 * chunk) with chunks fixed by the token count alone, so every value is
 * computed by the same operations on any number of threads. A task scores
 * its chunk for all heads of the group (one pass over the key signs), takes
 * each head's chunk maximum m_c, the exponentials e_t = exp(s_t - m_c)
 * (exp_fixed), their sum in double and the weighted code sums (one decode of
 * each value row for all heads), with the scores held in a per-thread buffer
 * that stays in cache. The task that finishes a group last merges its heads
 * chunk by chunk in chunk order: m = max m_c, f_c = exp(m_c - m), S = sum
 * f_c S_c, codes = sum f_c codes_c.
 */
#define TBQ3_ROW 56
#define FUSED_MAX_CHUNK 1024

/* Token chunk of the fused kernel: smaller for short caches so that there
 * are enough tasks to go round, larger for long ones so that the merge (128
 * floats per head and chunk) stays small beside the cache itself. */
static int64_t fused_chunk(int64_t T) { return T <= 8192 ? 256 : FUSED_MAX_CHUNK; }

static void decode_tbq3_codes(const uint8_t * blk, float * dst) {
    const uint8_t * qs = blk + 2;
    for (int i = 0; i < 32; i++) {
        int bit = 3 * i, byte = bit >> 3, sh = bit & 7;
        unsigned x = qs[byte] >> sh;
        if (sh >= 6) x |= (unsigned)qs[byte + 1] << (8 - sh);
        dst[i] = ORVIK_TBQ3_CODEBOOK[x & 7u];
    }
}

/* The per-token factors of block b: sc[b * n + t] = the scale of block b of
 * token t, from the half-float table. */
static void tbq3_scales(const float * f16, const uint8_t * vals, int64_t n, float * sc) {
    for (int64_t t = 0; t < n; t++)
        for (int b = 0; b < 4; b++) sc[b * n + t] = f16[load_u16(vals + (size_t)t * TBQ3_ROW + 14 * b)];
}

/* wb[m * n + t] = w * sc for weight w = weights[m][t], or +0 where w is
 * zero (so a zero weight adds nothing even beside a non-finite scale). */
static void fused_block_weights_portable(float * const * weights, int nh, const float * sc, int64_t n, float * wb) {
    for (int m = 0; m < nh; m++)
        for (int64_t t = 0; t < n; t++) {
            const float w = weights[m][t];
            wb[m * n + t] = w != 0.0f ? w * sc[t] : 0.0f;
        }
}

/* For tokens [0, n) of one key/value head and nh heads: acc[m][32b + i] =
 * fmaf(wb_b[m][t], B[idx_i], acc[m][32b + i]), tokens ascending. */
static void fused_values_portable(const uint8_t * vals, int64_t n, float * const * weights, int nh, const float * sc,
                                  float * wb, float * acc) {
    float codes[32];
    for (int b = 0; b < 4; b++) {
        fused_block_weights_portable(weights, nh, sc + b * n, n, wb);
        for (int64_t t = 0; t < n; t++) {
            decode_tbq3_codes(vals + (size_t)t * TBQ3_ROW + 14 * b, codes);
            for (int m = 0; m < nh; m++) {
                const float p = wb[m * n + t];
                float * a = acc + (size_t)m * 128 + 32 * b;
                for (int i = 0; i < 32; i++) a[i] = fmaf(p, codes[i], a[i]);
            }
        }
    }
}

#if CPU_X86
__attribute__((target("avx2,fma")))
static void fused_block_weights_avx2(float * const * weights, int nh, const float * sc, int64_t n, float * wb) {
    const __m256 zero = _mm256_setzero_ps();
    for (int m = 0; m < nh; m++) {
        int64_t t = 0;
        for (; t + 8 <= n; t += 8) {
            const __m256 w = _mm256_loadu_ps(weights[m] + t);
            const __m256 p = _mm256_mul_ps(w, _mm256_loadu_ps(sc + t));
            _mm256_storeu_ps(wb + m * n + t, _mm256_blendv_ps(p, zero, _mm256_cmp_ps(w, zero, _CMP_EQ_OQ)));
        }
        for (; t < n; t++) {
            const float w = weights[m][t];
            wb[m * n + t] = w != 0.0f ? w * sc[t] : 0.0f;
        }
    }
}

/* Values 16h .. 16h+15 of block b for NH heads (1..4) over tokens [0, n):
 * eight values a vector, each from a 32-bit window of the index bits that
 * starts on a byte (bytes 0, 3, 6 and 8 of the indices, which keeps every
 * load inside the block), shifted per lane; the lane permute reads the low
 * three bits only, so it looks the codebook up without a mask. The
 * accumulators stay in registers across the tokens. */
__attribute__((target("avx2,fma"), always_inline))
static inline void fused_slice_avx2(const uint8_t * vals, int64_t n, int b, int h, int NH, const float * wb, int64_t ws,
                                    float * acc, __m256 cb) {
    const __m256i sh0 = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
    const __m256i sh8 = _mm256_setr_epi32(8, 11, 14, 17, 20, 23, 26, 29);
    const __m256i sh_lo = sh0, sh_hi = h ? sh8 : sh0;
    const int off_lo = h ? 6 : 0, off_hi = h ? 8 : 3;
    __m256 a[4][2];
#pragma GCC unroll 4
    for (int m = 0; m < NH; m++) {
        a[m][0] = _mm256_loadu_ps(acc + (size_t)m * 128 + 32 * b + 16 * h);
        a[m][1] = _mm256_loadu_ps(acc + (size_t)m * 128 + 32 * b + 16 * h + 8);
    }
    const uint8_t * qs = vals + 14 * b + 2;
    for (int64_t t = 0; t < n; t++, qs += TBQ3_ROW) {
        int32_t wlo, whi;
        memcpy(&wlo, qs + off_lo, 4);
        memcpy(&whi, qs + off_hi, 4);
        const __m256 lo = _mm256_permutevar8x32_ps(cb, _mm256_srlv_epi32(_mm256_set1_epi32(wlo), sh_lo));
        const __m256 hi = _mm256_permutevar8x32_ps(cb, _mm256_srlv_epi32(_mm256_set1_epi32(whi), sh_hi));
#pragma GCC unroll 4
        for (int m = 0; m < NH; m++) {
            const __m256 p = _mm256_broadcast_ss(wb + m * ws + t);
            a[m][0] = _mm256_fmadd_ps(p, lo, a[m][0]);
            a[m][1] = _mm256_fmadd_ps(p, hi, a[m][1]);
        }
    }
#pragma GCC unroll 4
    for (int m = 0; m < NH; m++) {
        _mm256_storeu_ps(acc + (size_t)m * 128 + 32 * b + 16 * h, a[m][0]);
        _mm256_storeu_ps(acc + (size_t)m * 128 + 32 * b + 16 * h + 8, a[m][1]);
    }
}

/* The portable loop's arithmetic (fmaf there, the FMA instruction here),
 * per block and half block, four heads at a time. */
__attribute__((target("avx2,fma")))
static void fused_values_avx2(const uint8_t * vals, int64_t n, float * const * weights, int nh, const float * sc,
                              float * wb, float * acc) {
    float cb8[8];
    for (int i = 0; i < 8; i++) cb8[i] = ORVIK_TBQ3_CODEBOOK[i];
    const __m256 cb = _mm256_loadu_ps(cb8);
    for (int b = 0; b < 4; b++) {
        fused_block_weights_avx2(weights, nh, sc + b * n, n, wb);
        for (int h = 0; h < 2; h++) {
            int m = 0;
            for (; m + 4 <= nh; m += 4) fused_slice_avx2(vals, n, b, h, 4, wb + m * n, n, acc + (size_t)m * 128, cb);
            for (; m < nh; m++) fused_slice_avx2(vals, n, b, h, 1, wb + m * n, n, acc + (size_t)m * 128, cb);
        }
    }
}
#endif

/* The AVX-512 level runs the AVX2 value kernel, like the scorer. */
static void fused_values(const uint8_t * vals, int64_t n, float * const * weights, int nh, const float * sc, float * wb,
                         float * acc) {
#if CPU_X86
    if (cpu_simd_level() >= 1) { fused_values_avx2(vals, n, weights, nh, sc, wb, acc); return; }
#endif
    fused_values_portable(vals, n, weights, nh, sc, wb, acc);
}

struct fused_job {
    struct attn_dims d;
    const float * q;
    float * tabs;
    atomic_int * state;
    const uint8_t * k;
    const uint8_t * v;
    float * out;
    const float * f16;
    float scale;
    int64_t chunk, n_chunks;
    float * work;        /* per thread: scores, block weights, scales      */
    size_t work_floats;
    atomic_int * left;   /* per (sequence, key head): chunks still to do   */
    float * cmax;        /* rows x n_chunks: chunk maxima of the scores    */
    double * psum;       /* rows x n_chunks: chunk sums of exponentials    */
    float * pacc;        /* rows x n_chunks x 128: chunk code sums         */
};

/* Rows of the query heads of one (sequence, key head) group, in group order. */
static int64_t group_row(const struct attn_dims * d, int64_t s, int64_t kv, int64_t m) {
    int64_t p = m / d->g, h = kv * d->g + m % d->g;
    return (s * d->P + p) * d->H + h;
}

/* The largest of r[0..n) (NaN never wins, -inf for none): eight partial
 * maxima over i % 8, then the parts in order. One code for every SIMD level;
 * independent lanes instead of one chain of compares. */
static float max_of(const float * r, int64_t n) {
    float part[8] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY, -INFINITY, -INFINITY, -INFINITY, -INFINITY};
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; k++) part[k] = r[i + k] > part[k] ? r[i + k] : part[k];
    for (; i < n; i++) part[i & 7] = r[i] > part[i & 7] ? r[i] : part[i & 7];
    float mx = part[0];
    for (int k = 1; k < 8; k++) mx = part[k] > mx ? part[k] : mx;
    return mx;
}

/* One head's output from its chunk results, chunks in order. */
static void fused_merge_row(const struct fused_job * j, int64_t row) {
    float * out = j->out + row * 128;
    const float * cm = j->cmax + row * j->n_chunks;
    /* The maximum score: the largest chunk maximum (NaN never wins). */
    float mx = -INFINITY;
    for (int64_t c = 0; c < j->n_chunks; c++)
        if (cm[c] > mx) mx = cm[c];
    if (isinf(mx)) {
        for (int i = 0; i < 128; i++) out[i] = 0.0f;
        return;
    }
    double S = 0.0;
    float a[128] = {0};
    for (int64_t c = 0; c < j->n_chunks; c++) {
        /* A chunk of -inf (and NaN) scores only: factor 0, so a NaN there
         * still turns the row NaN, as on the reference. */
        const float f = cm[c] == -INFINITY ? 0.0f : exp_fixed(cm[c] - mx);
        S += (double)f * j->psum[row * j->n_chunks + c];
        const float * p = j->pacc + ((size_t)row * j->n_chunks + c) * 128;
        for (int i = 0; i < 128; i++) a[i] = a[i] + f * p[i];
    }
    const float inv = S > 0.0 ? (float)(1.0 / S) : 0.0f;
    for (int i = 0; i < 128; i++) a[i] = a[i] * inv;
    for (int b = 0; b < 4; b++) tbq_inverse32(a + 32 * b);
    memcpy(out, a, sizeof a);
}

static void fused_task(void * arg, int64_t task, int thread) {
    struct fused_job * j = arg;
    const struct attn_dims d = j->d;
    const int64_t G = d.g * d.P, C = j->chunk;
    /* Key heads vary fastest, as in the scorer. */
    int64_t c = task / (d.S * d.KV), kvs = task % (d.S * d.KV);
    int64_t s = kvs / d.KV, kv = kvs % d.KV;
    int64_t t0 = c * C, n = d.T - t0 < C ? d.T - t0 : C;
    const uint8_t * keys = j->k + ((size_t)kvs * d.T + t0) * QJL_ROW;
    const uint8_t * vals = j->v + ((size_t)kvs * d.T + t0) * TBQ3_ROW;
    float * scores = j->work + (size_t)thread * j->work_floats;
    float * wb = scores + MAX_HEADS_PER_PASS * C;
    float * sc = wb + MAX_HEADS_PER_PASS * C;
    tbq3_scales(j->f16, vals, n, sc);
    for (int64_t m0 = 0; m0 < G; m0 += MAX_HEADS_PER_PASS) {
        const float * tabs[MAX_HEADS_PER_PASS];
        float * outs[MAX_HEADS_PER_PASS];
        int64_t ids[MAX_HEADS_PER_PASS];
        int nh = 0;
        for (int64_t m = m0; m < G && nh < MAX_HEADS_PER_PASS; m++, nh++) {
            ids[nh] = group_row(&d, s, kv, m);
            tabs[nh] = ensure_table(j->q, j->tabs, j->state, ids[nh]);
            outs[nh] = scores + nh * C;
        }
        qjl_range(keys, n, tabs, outs, nh, j->scale, 1);
        for (int m = 0; m < nh; m++) {
            float * r = outs[m];
            const float mx = max_of(r, n);
            double sum = 0.0;
            if (mx == INFINITY) {
                /* The head's output is zero whatever the other chunks hold. */
                for (int64_t t = 0; t < n; t++) r[t] = 0.0f;
            } else {
                /* All -inf (or NaN): exp(x - 0) keeps the zeros and NaNs. */
                sum = exp_sub_sum(r, n, mx == -INFINITY ? 0.0f : mx);
            }
            j->cmax[ids[m] * j->n_chunks + c] = mx;
            j->psum[ids[m] * j->n_chunks + c] = sum;
        }
        float acc[MAX_HEADS_PER_PASS * 128];
        memset(acc, 0, sizeof(float) * 128 * (size_t)nh);
        fused_values(vals, n, outs, nh, sc, wb, acc);
        for (int m = 0; m < nh; m++)
            memcpy(j->pacc + ((size_t)ids[m] * j->n_chunks + c) * 128, acc + 128 * m, 128 * sizeof(float));
    }
    /* The last chunk of the group to finish merges the group's heads; the
     * release/acquire pair makes every chunk's results visible to it. */
    if (atomic_fetch_sub_explicit(&j->left[kvs], 1, memory_order_acq_rel) == 1)
        for (int64_t m = 0; m < G; m++) fused_merge_row(j, group_row(&d, s, kv, m));
}

static enum ggml_status compute_fused(struct cpu_pool * pool, struct cpu_scratch * scr, struct ggml_tensor * node) {
    const struct ggml_tensor * q = node->src[0], * k = node->src[1], * v = node->src[2];
    struct fused_job j;
    j.d = attn_dims_of(q, k);
    const size_t rows = (size_t)(j.d.H * j.d.P * j.d.S);
    const size_t groups = (size_t)(j.d.S * j.d.KV);
    j.k = k->data;
    j.v = v->data;
    j.out = node->data;
    j.f16 = f16_table();
    if (!j.f16) return GGML_STATUS_ALLOC_FAILED;
    j.scale = ggml_get_op_params_f32(node, GGML_ATTN_PARAM_SCALE);
    j.chunk = fused_chunk(j.d.T);
    j.n_chunks = (j.d.T + j.chunk - 1) / j.chunk;
    j.work_floats = (size_t)(2 * MAX_HEADS_PER_PASS + 4) * (size_t)j.chunk;
    const size_t nt = (size_t)cpu_pool_n_threads(pool);
    size_t off = 0;
    size_t o_tabs = piece(&off, sizeof(float) * QJL_TAB_FLOATS * rows);
    size_t o_state = piece(&off, sizeof(atomic_int) * rows);
    size_t o_left = piece(&off, sizeof(atomic_int) * groups);
    size_t o_work = piece(&off, sizeof(float) * j.work_floats * nt);
    size_t o_cmax = piece(&off, sizeof(float) * rows * (size_t)j.n_chunks);
    size_t o_psum = piece(&off, sizeof(double) * rows * (size_t)j.n_chunks);
    size_t o_pacc = piece(&off, sizeof(float) * 128 * rows * (size_t)j.n_chunks);
    char * base = scratch_reserve(scr, off);
    if (!base) return GGML_STATUS_ALLOC_FAILED;
    j.q = q->data;
    j.tabs = (float *)(void *)(base + o_tabs);
    j.state = (atomic_int *)(void *)(base + o_state);
    for (size_t r = 0; r < rows; r++) atomic_init(&j.state[r], 0);
    j.left = (atomic_int *)(void *)(base + o_left);
    for (size_t g = 0; g < groups; g++) atomic_init(&j.left[g], (int)j.n_chunks);
    j.work = (float *)(void *)(base + o_work);
    j.cmax = (float *)(void *)(base + o_cmax);
    j.psum = (double *)(void *)(base + o_psum);
    j.pacc = (float *)(void *)(base + o_pacc);
    cpu_pool_run(pool, (int64_t)groups * j.n_chunks, fused_task, &j);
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

__attribute__((target("avx2,fma,f16c")))
static inline __m256 fa_load8(const uint8_t * p, int64_t d, enum ggml_type t) {
    if (t == GGML_TYPE_F16) return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(const void *)(p + 2 * d)));
    return _mm256_loadu_ps((const float *)(const void *)(p + 4 * d));
}

/* The portable operations, partials 0..7 in one vector and 8..15 in the
 * other (D a multiple of 16). */
__attribute__((target("avx2,fma,f16c")))
static float fa_dot_avx2(const float * qr, const uint8_t * kr, int64_t D, enum ggml_type t) {
    __m256 lo = _mm256_setzero_ps(), hi = lo;
    for (int64_t d = 0; d < D; d += 16) {
        lo = _mm256_add_ps(lo, _mm256_mul_ps(_mm256_loadu_ps(qr + d), fa_load8(kr, d, t)));
        hi = _mm256_add_ps(hi, _mm256_mul_ps(_mm256_loadu_ps(qr + d + 8), fa_load8(kr, d + 8, t)));
    }
    float part[16];
    _mm256_storeu_ps(part, lo);
    _mm256_storeu_ps(part + 8, hi);
    float dot = part[0];
    for (int l = 1; l < 16; l++) dot = dot + part[l];
    return dot;
}

__attribute__((target("avx2,fma,f16c")))
static void fa_axpy_avx2(float * o, float e, const uint8_t * vr, int64_t Dv, enum ggml_type t) {
    const __m256 ve = _mm256_set1_ps(e);
    for (int64_t d = 0; d < Dv; d += 8)
        _mm256_storeu_ps(o + d, _mm256_add_ps(_mm256_loadu_ps(o + d), _mm256_mul_ps(ve, fa_load8(vr, d, t))));
}

/* F16C is not part of the AVX2 level's test, so the half-float loads of the
 * AVX2 flash-attention path check for it on their own, through cpuid (leaf
 * 1, ECX bit 29): clang's __builtin_cpu_supports does not know "f16c". */
static bool g_has_f16c;
static pthread_once_t g_f16c_once = PTHREAD_ONCE_INIT;
static void detect_f16c(void) {
    unsigned a, b, c, d;
    g_has_f16c = __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 29)) != 0;
}
static bool cpu_has_f16c(void) {
    pthread_once(&g_f16c_once, detect_f16c);
    return g_has_f16c;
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
    const int lvl = cpu_simd_level();
    const bool vec_k = lvl == 2 && D % 16 == 0;
    const bool vec_v = lvl == 2 && Dv % 16 == 0;
    const bool avx2 = lvl == 1 && (k->type == GGML_TYPE_F32 || cpu_has_f16c());
    const bool avx2_k = avx2 && D % 16 == 0;
    const bool avx2_v = avx2 && Dv % 8 == 0;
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
        else if (avx2_k) dot = fa_dot_avx2(qr, kr, D, k->type);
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
        else if (avx2_v) fa_axpy_avx2(o, e, vr, Dv, v->type);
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
