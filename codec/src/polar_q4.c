/*
 * PolarQuant 4-bit rows: the L2 norm as a half, the direction rotated by an
 * unnormalised 128-point Walsh-Hadamard transform and coded against 16 fixed
 * levels, plus an optional residual sign bit along a fixed +-1 vector. The
 * reconstruction runs through the SIMD level's kernels (qjl_dispatch.c).
 */
#include "qjl_internal.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

#define POLAR_D ORVIK_HEAD_DIM

const float ORVIK_POLAR_Q4_CENTROIDS[16] = {
    -2.75435472f, -2.0935626f,  -1.64304149f, -1.27973974f, -0.962641001f, -0.67239213f, -0.397897094f, -0.131757781f,
    0.131757781f, 0.397897094f, 0.67239213f,  0.962641001f, 1.27973974f,   1.64304149f,  2.0935626f,    2.75435472f,
};

/* Boundary k is the float midpoint of centroids k and k + 1. */
const float ORVIK_POLAR_Q4_BOUNDARIES[15] = {
    -2.42395878f, -1.86830211f, -1.46139061f, -1.12119031f, -0.817516565f, -0.535144627f, -0.26482743f, 0.0f,
    0.26482743f,  0.535144627f, 0.817516565f, 1.12119031f,  1.46139061f,   1.86830211f,   2.42395878f,
};

/* A row whose norm does not exceed this is coded as the zero direction. */
#define POLAR_NORM_FLOOR 1e-10f

/* The unnormalised transform (H * H = 128 * I, so reconstruction scales by
 * ORVIK_POLAR_INV_SCALE = 2^-7). */
void orvik_polar_hadamard_inplace(float *x) { turbo_wht_butterflies(x, POLAR_D); }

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

static int polar_count_ok(int64_t n) { return n >= 1 && n % POLAR_D == 0; }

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
