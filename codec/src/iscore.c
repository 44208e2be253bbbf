/*
 * Integer scoring of Turbo3, Turbo4 and QJL keys (orvik_codec_internal.h):
 * the query quantisation, the portable kernels that define the results, and
 * the Turbo3-TCQ pair table and decoder (the level tables: iscore_dispatch.c).
 */
#include "orvik_codec_internal.h"

#include <math.h>
#include <stdatomic.h>
#include <string.h>

const int8_t ORVIK_ISCORE_T3_C8[8] = {-125, -77, -43, -14, 14, 43, 77, 125};
const int8_t ORVIK_ISCORE_T4_C8[16] = {-63, -48, -37, -29, -22, -15, -9, -3, 3, 9, 15, 22, 29, 37, 48, 63};

/* lrintf(x) for |x| < 2^22, without the library call: x + 1.5 * 2^23 lies
 * where floats are the integers, so the addition rounds x to an integer in
 * the current rounding mode, as lrintf does, and the subtraction is exact. */
static inline long round_small(float x) {
    const float big = 12582912.0f;
    return (long)((x + big) - big);
}

/* Four lanes at a time through the compiler's vector types (SSE2, Advanced
 * SIMD): a maximum is exact in any order, and the rounding lane by lane is
 * the scalar expression's. */
typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));
typedef int8_t v4c __attribute__((vector_size(4)));

/* x[0..n) (n a multiple of 4) quantised against its largest magnitude m:
 * q[i] = clamp(lrintf(x[i] * (127 / m)), -127, 127); returns m (0: all
 * zeros; not finite: q all zero and NaN). */
static float quantize127(const float *x, int n, int8_t *q) {
    v4i mx = {0, 0, 0, 0}, bad = {0, 0, 0, 0};
    for (int i = 0; i < n; i += 4) {
        v4i b;
        memcpy(&b, x + i, sizeof b);
        b &= 0x7FFFFFFF; /* |x| as bits: ordered as the magnitudes are */
        bad |= b > 0x7F7FFFFF;
        const v4i gt = b > mx;
        mx = (b & gt) | (mx & ~gt);
    }
    int32_t mb = 0;
    for (int l = 0; l < 4; l++) mb = mx[l] > mb ? mx[l] : mb;
    const int finite = !(bad[0] | bad[1] | bad[2] | bad[3]);
    float m;
    memcpy(&m, &mb, sizeof m);
    if (!finite || m == 0.0f) {
        for (int i = 0; i < n; i++) q[i] = 0;
        return finite ? 0.0f : NAN;
    }
    const float inv = 127.0f / m;
    for (int i = 0; i < n; i += 4) {
        v4f v;
        memcpy(&v, x + i, sizeof v);
        /* round_small lane by lane */
        v4i r = __builtin_convertvector((v * inv + 12582912.0f) - 12582912.0f, v4i);
        const v4i hi = r > 127, lo = r < -127;
        r = (r & ~(hi | lo)) | (hi & 127) | (lo & -127);
        const v4c c = __builtin_convertvector(r, v4c);
        memcpy(q + i, &c, sizeof c);
    }
    return m;
}

void orvik_iquery_turbo(const float *x, int fmt, orvik_iquery *out) {
    const float il = fmt == ORVIK_ISCORE_TURBO3 ? ORVIK_ISCORE_T3_INV_LAMBDA : ORVIK_ISCORE_T4_INV_LAMBDA;
    for (int b = 0; b < 4; b++) {
        const float m = quantize127(x + 32 * b, 32, out->q + 32 * b);
        out->scale[b] = (m / 127.0f) * il;
        int32_t s = 0;
        for (int i = 0; i < 32; i++) {
            s += out->q[32 * b + i];
            out->qneg[32 * b + i] = (int8_t)-out->q[32 * b + i];
        }
        out->qsum[b] = s;
    }
}

void orvik_iquery_qjl_build(const float *y, orvik_iquery_qjl *out) {
    /* Entry v is (((+0 +- y0) +- y1) +- y2) +- y3, bit i of v choosing the
     * sign of y_i, four entries a vector: a - y and a + (-1 x y) are the same
     * float, so the signs of y0 and y1 come from a multiplication by +-1. */
    float t[64 * 16];
    const v4f s0 = {-1.0f, 1.0f, -1.0f, 1.0f}, s1 = {-1.0f, -1.0f, 1.0f, 1.0f};
    for (int g = 0; g < 64; g++) {
        const float *x = y + 4 * g;
        const v4f l2 = (0.0f + s0 * x[0]) + s1 * x[1];
        const v4f m = l2 - x[2], p = l2 + x[2];
        const v4f e[4] = {m - x[3], p - x[3], m + x[3], p + x[3]};
        memcpy(t + 16 * g, e, sizeof e);
    }
    const float m = quantize127(t, 64 * 16, &out->tab[0][0]);
    out->step = m / 127.0f;
}

/* ---- Portable kernels ---------------------------------------------------- */

/* The fixed float end of a Turbo score. */
static inline float turbo_finish(const int32_t *isum, const float *qscale, const float *kscale) {
    float f[4];
    for (int b = 0; b < 4; b++) f[b] = (float)isum[b] * (qscale[b] * kscale[b]);
    return ((f[0] + f[1]) + f[2]) + f[3];
}

/* One key's scores for nq queries: its int8 codes c (128) against each
 * query's codes, block by block, then the fixed float end. */
static inline void turbo_scores(const int8_t *c, const float *ks, const orvik_iquery *const *q, int nq, float *out,
                                int64_t ld) {
    for (int m = 0; m < nq; m++) {
        int32_t is[4];
        for (int b = 0; b < 4; b++) {
            int32_t s = 0;
            for (int i = 0; i < 32; i++) s += (int32_t)c[32 * b + i] * q[m]->q[32 * b + i];
            is[b] = s;
        }
        out[m * ld] = turbo_finish(is, q[m]->scale, ks);
    }
}

void orvik_iscore_turbo3_portable(const uint8_t *k, size_t stride, int64_t n, const orvik_iquery *const *q, int nq,
                                   float *out, int64_t ld) {
    for (int64_t t = 0; t < n; t++) {
        const block_turbo3 *row = (const block_turbo3 *)(const void *)(k + (size_t)t * stride);
        int8_t c[128];
        float ks[4];
        for (unsigned i = 0; i < 128; i++) c[i] = ORVIK_ISCORE_T3_C8[orvik_turbo3_index(row, i)];
        for (int b = 0; b < 4; b++) ks[b] = orvik_fp16_to_fp32(row->sub[b].scale);
        turbo_scores(c, ks, q, nq, out + t, ld);
    }
}

void orvik_iscore_turbo4_portable(const uint8_t *k, size_t stride, int64_t n, const orvik_iquery *const *q, int nq,
                                   float *out, int64_t ld) {
    for (int64_t t = 0; t < n; t++) {
        const block_turbo4 *row = (const block_turbo4 *)(const void *)(k + (size_t)t * stride);
        int8_t c[128];
        float ks[4];
        for (unsigned i = 0; i < 128; i++)
            c[i] = ORVIK_ISCORE_T4_C8[orvik_nibble32_index(row->sub[i >> 5].qs, i & 31u)];
        for (int b = 0; b < 4; b++) ks[b] = orvik_fp16_to_fp32(row->sub[b].scale);
        turbo_scores(c, ks, q, nq, out + t, ld);
    }
}

void orvik_iscore_qjl_portable(const uint8_t *k, size_t stride, int64_t n, const orvik_iquery_qjl *const *q, int nq,
                               float *out, int64_t ld) {
    for (int64_t t = 0; t < n; t++) {
        const block_qjl1_256 *b = (const block_qjl1_256 *)(const void *)(k + (size_t)t * stride);
        const float nk = orvik_bf16_to_fp32_inline(b->norm) * ORVIK_QJL_SCORE_FACTOR;
        for (int m = 0; m < nq; m++) {
            int32_t s = 0;
            for (int g = 0; g < 64; g++) s += q[m]->tab[g][(b->signs[g >> 1] >> (4 * (g & 1))) & 15];
            out[m * ld + t] = nk * ((float)s * q[m]->step);
        }
    }
}

/* ---- Turbo3-TCQ by pairs -------------------------------------------------- */

static float g_pairs[4096 * 2] __attribute__((aligned(64)));
static atomic_int g_pairs_state; /* 0 not built, 1 being built, 2 ready */

const float *orvik_tcq_pair_table(void) {
    if (atomic_load_explicit(&g_pairs_state, memory_order_acquire) == 2) return g_pairs;
    int expected = 0;
    if (atomic_compare_exchange_strong(&g_pairs_state, &expected, 1)) {
        for (unsigned w = 0; w < 4096; w++) {
            g_pairs[2 * w] = ORVIK_TURBO3_TCQ_CODEBOOK[w & 511u];
            g_pairs[2 * w + 1] = ORVIK_TURBO3_TCQ_CODEBOOK[w >> 3];
        }
        atomic_store_explicit(&g_pairs_state, 2, memory_order_release);
    } else {
        /* Another thread builds it: a few microseconds. */
        while (atomic_load_explicit(&g_pairs_state, memory_order_acquire) != 2) {}
    }
    return g_pairs;
}

/* ---- Turbo3-TCQ as integers ----------------------------------------------- */

static int32_t g_pairs16[4096] __attribute__((aligned(64)));
static int16_t g_c16[512];
static float g_lambda;
static atomic_int g_pairs16_state;

const int32_t *orvik_tcq_pair_table16(void) {
    if (atomic_load_explicit(&g_pairs16_state, memory_order_acquire) == 2) return g_pairs16;
    int expected = 0;
    if (atomic_compare_exchange_strong(&g_pairs16_state, &expected, 1)) {
        float m = 0.0f;
        for (int j = 0; j < 512; j++) m = fabsf(ORVIK_TURBO3_TCQ_CODEBOOK[j]) > m ? fabsf(ORVIK_TURBO3_TCQ_CODEBOOK[j]) : m;
        g_lambda = 2047.0f / m;
        for (int j = 0; j < 512; j++) g_c16[j] = (int16_t)lrintf(ORVIK_TURBO3_TCQ_CODEBOOK[j] * g_lambda);
        for (unsigned w = 0; w < 4096; w++)
            g_pairs16[w] = (int32_t)((uint32_t)(uint16_t)g_c16[w & 511u] | (uint32_t)(uint16_t)g_c16[w >> 3] << 16);
        atomic_store_explicit(&g_pairs16_state, 2, memory_order_release);
    } else {
        while (atomic_load_explicit(&g_pairs16_state, memory_order_acquire) != 2) {}
    }
    return g_pairs16;
}

float orvik_iscore_tcq_lambda(void) {
    orvik_tcq_pair_table16();
    return g_lambda;
}

void orvik_iquery_tcq(const float *x, orvik_iquery16 *out) {
    const float il = 1.0f / orvik_iscore_tcq_lambda();
    for (int b = 0; b < 4; b++) {
        float m = 0.0f;
        int finite = 1;
        for (int i = 0; i < 32; i++) {
            const float a = fabsf(x[32 * b + i]);
            if (!(a <= 3.4028235e38f)) finite = 0;
            else if (a > m) m = a;
        }
        if (!finite || m == 0.0f) {
            for (int i = 0; i < 32; i++) out->q[32 * b + i] = 0;
            out->scale[b] = finite ? 0.0f : NAN;
            continue;
        }
        const float inv = 32767.0f / m;
        for (int i = 0; i < 32; i++) {
            long v = round_small(x[32 * b + i] * inv);
            v = v > 32767 ? 32767 : v < -32767 ? -32767 : v;
            out->q[32 * b + i] = (int16_t)v;
        }
        out->scale[b] = (m / 32767.0f) * il;
    }
}

void orvik_iscore_tcq_portable(const uint8_t *k, size_t stride, int64_t n, const orvik_iquery16 *const *q, int nq,
                               float *out, int64_t ld) {
    orvik_tcq_pair_table16();
    for (int64_t t = 0; t < n; t++) {
        const block_turbo3_tcq *b = (const block_turbo3_tcq *)(const void *)(k + (size_t)t * stride);
        int16_t c[128];
        for (unsigned i = 0; i < 128; i++) c[i] = g_c16[orvik_tcq_index(b, i)];
        const float s = orvik_fp16_to_fp32(b->scale);
        for (int m = 0; m < nq; m++) {
            float f[4];
            for (int bl = 0; bl < 4; bl++) {
                int32_t acc = 0;
                for (int i = 0; i < 32; i++) acc += (int32_t)c[32 * bl + i] * q[m]->q[32 * bl + i];
                f[bl] = (float)acc * (q[m]->scale[bl] * s);
            }
            out[m * ld + t] = ((f[0] + f[1]) + f[2]) + f[3];
        }
    }
}

void orvik_tcq_decode_portable(const block_turbo3_tcq *b, float *dst) {
    const float *pairs = orvik_tcq_pair_table();
    const float s = orvik_fp16_to_fp32(b->scale);
    const uint8_t *qs = (const uint8_t *)b + offsetof(block_turbo3_tcq, qs);
    for (unsigned p = 0; p < 64; p++) {
        /* 24 bits from the field's first byte: the stream's last field
         * reads the zero pad byte after it. */
        const unsigned bit = 6u * p, by = bit >> 3;
        const unsigned w = ((unsigned)qs[by] | (unsigned)qs[by + 1] << 8 | (unsigned)qs[by + 2] << 16) >> (bit & 7u);
        const float *e = pairs + 2 * (w & 4095u);
        dst[2 * p] = e[0] * s;
        dst[2 * p + 1] = e[1] * s;
    }
}

