/*
 * PolarQuant 4-bit rows: the L2 norm as a half, the direction rotated by an
 * unnormalised 128-point Walsh-Hadamard transform and coded against 16 fixed
 * levels, plus an optional residual sign bit along a fixed +-1 vector.
 */
#include "qjl_internal.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

#define POLAR_D ORVIK_HEAD_DIM

const float ORVIK_POLAR_Q4_CENTROIDS[16] = {
    -2.75435472f,  -2.0935626f,   -1.64304149f, -1.27973974f,
    -0.962641001f, -0.67239213f,  -0.397897094f, -0.131757781f,
    0.131757781f,  0.397897094f,  0.67239213f,  0.962641001f,
    1.27973974f,   1.64304149f,   2.0935626f,   2.75435472f,
};

/* Boundary k is the float midpoint of centroids k and k + 1. */
const float ORVIK_POLAR_Q4_BOUNDARIES[15] = {
    -2.42395878f, -1.86830211f, -1.46139061f, -1.12119031f, -0.817516565f,
    -0.535144627f, -0.26482743f, 0.0f,        0.26482743f,  0.535144627f,
    0.817516565f, 1.12119031f,  1.46139061f,  1.86830211f,  2.42395878f,
};

/* A row whose norm does not exceed this is coded as the zero direction. */
#define POLAR_NORM_FLOOR 1e-10f
/* Residual step 1/sqrt(512) (0x3D3504F3). */
#define POLAR_RESIDUAL_STEP 0.0441941731f
/* H * H = 128 * I, so reconstruction scales by 2^-7. */
#define POLAR_INV_SCALE 0.0078125f

static inline __attribute__((always_inline)) void polar_hadamard_body(float *x) {
    for (int h = 1; h < POLAR_D; h <<= 1) {
        for (int i = 0; i < POLAR_D; i += 2 * h) {
            for (int j = i; j < i + h; j++) {
                const float a = x[j];
                const float b = x[j + h];
                x[j] = a + b;
                x[j + h] = a - b;
            }
        }
    }
}

void orvik_polar_hadamard_inplace(float *x) {
    polar_hadamard_body(x);
}

void orvik_polar_qjl_signs(float *out) {
    uint32_t state = 42u;
    for (int i = 0; i < POLAR_D; i++) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        out[i] = (state & 1u) ? 1.0f : -1.0f;
    }
}

/* Number of boundaries <= y (a value on a boundary takes the upper code);
 * NaN ends at 15. */
static unsigned polar_code(float y) {
    unsigned lo = 0, hi = 15;
    while (lo < hi) {
        const unsigned mid = (lo + hi) / 2;
        if (y < ORVIK_POLAR_Q4_BOUNDARIES[mid]) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

static int polar_count_ok(int64_t n) {
    return n >= 1 && n % POLAR_D == 0;
}

static void polar_quantize_one(const float *x, const float *s, block_q4_polar *out) {
    double sq = 0.0;
    for (int j = 0; j < POLAR_D; j++) {
        const double v = (double)x[j];
        sq += v * v;
    }
    const float norm = (float)sqrt(sq);
    const float inv = norm > POLAR_NORM_FLOOR ? 1.0f / norm : 0.0f;

    /* The float norm, not the stored half, normalises the direction. */
    float y[POLAR_D];
    for (int j = 0; j < POLAR_D; j++) {
        y[j] = x[j] * inv;
    }
    orvik_polar_hadamard_inplace(y);

    block_q4_polar b;
    memset(&b, 0, sizeof b);
    b.norm = orvik_fp32_to_fp16(norm);
    unsigned codes[POLAR_D];
    for (int j = 0; j < POLAR_D; j++) {
        codes[j] = polar_code(y[j]);
        b.codes[j >> 1] |= (uint8_t)(codes[j] << ((j & 1) * 4));
    }
    if (s != NULL) {
        float z = 0.0f;
        for (int j = 0; j < POLAR_D; j++) {
            const float r = y[j] - ORVIK_POLAR_Q4_CENTROIDS[codes[j]];
            z = fmaf(r, s[j], z);
        }
        b.residual_sign = z > 0.0f ? 1u : 0u;
    }
    memcpy(out, &b, sizeof b);
}

void orvik_polar_quantize_row(const float *x, block_q4_polar *out, int64_t n, int use_qjl) {
    if (!polar_count_ok(n)) {
        return;
    }
    float s[POLAR_D];
    if (use_qjl) {
        orvik_polar_qjl_signs(s);
    }
    const int64_t rows = n / POLAR_D;
    for (int64_t i = 0; i < rows; i++) {
        polar_quantize_one(x + (size_t)i * POLAR_D, use_qjl ? s : NULL, &out[i]);
    }
}

/* Reconstruction of one row, shared by the portable and AVX2 + FMA builds;
 * every element keeps its own operation order. */
static inline __attribute__((always_inline)) void polar_dequantize_body(
    const block_q4_polar *restrict b, const float *restrict s, float *restrict out) {
    const float rho = orvik_fp16_to_fp32(b->norm);
    float y[POLAR_D];
    for (int j = 0; j < POLAR_D; j++) {
        y[j] = ORVIK_POLAR_Q4_CENTROIDS[(b->codes[j >> 1] >> ((j & 1) * 4)) & 0xFu];
    }
    if (s != NULL) {
        const float step = (b->residual_sign & 1u) ? POLAR_RESIDUAL_STEP : -POLAR_RESIDUAL_STEP;
        for (int j = 0; j < POLAR_D; j++) {
            y[j] = fmaf(s[j], step, y[j]);
        }
    }
    polar_hadamard_body(y);
    for (int j = 0; j < POLAR_D; j++) {
        out[j] = (y[j] * POLAR_INV_SCALE) * rho;
    }
}

void polar_dequantize_one_portable(const block_q4_polar *b, const float *s, float *out) {
    polar_dequantize_body(b, s, out);
}

#if QJL_HAVE_X86_FMA
__attribute__((target("avx2,fma"))) void polar_dequantize_one_avx2(const block_q4_polar *b,
                                                                    const float *s, float *out) {
    polar_dequantize_body(b, s, out);
}
#endif

void orvik_polar_dequantize_row(const block_q4_polar *blocks, float *out, int64_t n,
                                int use_qjl) {
    if (!polar_count_ok(n)) {
        return;
    }
    float s[POLAR_D];
    if (use_qjl) {
        orvik_polar_qjl_signs(s);
    }
    void (*one)(const block_q4_polar *, const float *, float *) = polar_dequantize_one_portable;
#if QJL_HAVE_X86_FMA
    if (qjl_cpu_has_avx2_fma()) {
        one = polar_dequantize_one_avx2;
    }
#endif
    const int64_t rows = n / POLAR_D;
    for (int64_t i = 0; i < rows; i++) {
        one(&blocks[i], use_qjl ? s : NULL, out + (size_t)i * POLAR_D);
    }
}

void orvik_polar_mul_mv(const block_q4_polar *blocks, const float *q, int32_t n_rows,
                        int use_qjl, float *out) {
    float row[POLAR_D];
    for (int32_t r = 0; r < n_rows; r++) {
        /* One full reconstruction per row, sign vector included. */
        orvik_polar_dequantize_row(&blocks[r], row, POLAR_D, use_qjl);
        double acc = 0.0;
        for (int j = 0; j < POLAR_D; j++) {
            acc += (double)row[j] * (double)q[j];
        }
        out[r] = (float)acc;
    }
}
