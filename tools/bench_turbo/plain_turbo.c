/* Plain scalar Turbo3 / Turbo4 / TBQ3 / TBQ4 codecs for the benchmark, one
 * straightforward loop per step, and the chain loops of the latency floors. */
#include "plain_turbo.h"

#include <math.h>
#include <string.h>

#include "orvik_codec.h"

/* In-place Walsh-Hadamard transform without scaling. n must be a power of two; the first pass
   pairs (0,1), (2,3) and so on, and each later pass doubles the distance. Running it twice
   multiplies the input by n, so callers scale by 1/sqrt(n) to make it its own inverse. */
static void wht(float *x, int n) {
    for (int h = 1; h < n; h *= 2) {
        for (int j = 0; j < n; ++j) {
            if ((j & h) == 0) {
                /* Both inputs are read before either is written, because the results overwrite
                   them. */
                const float a = x[j], b = x[j + h];
                x[j] = a + b;
                x[j + h] = a - b;
            }
        }
    }
}

/* Writes the low byte first whatever the host's byte order, and needs no alignment of p. */
static void put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

/* Packs 128 values into four 14-byte sub-blocks: a half scale, 8 bytes with the low two bits of
   each code, then 4 bytes with the high bits. */
void plain_quantize_turbo3(const float *src, uint8_t *blk) {
    float x[128];
    memcpy(x, src, sizeof x);
    float sum = 0.0f;
    for (int i = 0; i < 128; ++i) sum = sum + x[i] * x[i];
    const float norm = sqrtf(sum);
    /* A row with a norm near zero is multiplied by zero rather than divided by it, so no infinity
       or NaN enters the transform. */
    const float inv = norm > 1e-10f ? 1.0f / norm : 0.0f;
    for (int i = 0; i < 128; ++i) x[i] = x[i] * inv;
    for (int i = 0; i < 128; ++i) x[i] = x[i] * ORVIK_TURBO_WHT_SIGNS1[i];
    wht(x, 128);
    for (int i = 0; i < 128; ++i) x[i] = x[i] * 0.088388346f;
    for (int i = 0; i < 128; ++i) x[i] = x[i] * ORVIK_TURBO_WHT_SIGNS2[i];
    float acc = 0.0f;
    /* The codes are ORed in below, so the bytes must start at zero. */
    memset(blk, 0, 56);
    for (int i = 0; i < 128; ++i) {
        const float *m = ORVIK_TURBO_MID_3BIT;
        const float u = x[i];
        /* The sign test stands in for m[3], and a value equal to a boundary takes the upper code. */
        const int idx = u < m[0] ? 0 : u < m[1] ? 1 : u < m[2] ? 2 : u < 0.0f ? 3 : u < m[4] ? 4 : u < m[5] ? 5 : u < m[6] ? 6 : 7;
        uint8_t *sb = blk + 14 * (i / 32);
        const int j = i % 32;
        /* For i = 37 this is sub-block 1, j = 5: the low bits go to bits 2-3 of byte 3, the high
           bit to bit 5 of byte 10. */
        sb[2 + j / 4] = (uint8_t)(sb[2 + j / 4] | (idx & 3) << (2 * (j % 4)));
        if (idx & 4) sb[10 + j / 8] = (uint8_t)(sb[10 + j / 8] | 1 << (j % 8));
        const float c = ORVIK_TURBO_CENTROIDS_3BIT[idx];
        acc = fmaf(c, c, acc);
    }
    /* r is the length of the chosen centroid vector, so norm / r gives the decoded row the input's
       length, up to half rounding. The whole row has one scale, repeated in each sub-block. */
    const float r = sqrtf(acc);
    const uint16_t h = orvik_fp32_to_fp16(r > 1e-10f ? norm / r : norm);
    for (int k = 0; k < 4; ++k) put16(blk + 14 * k, h);
}

/* Leaves the output in the rotated domain; neither the signs nor the transform are undone. */
void plain_dequantize_turbo3(const uint8_t *blk, float *out) {
    for (int i = 0; i < 128; ++i) {
        const uint8_t *sb = blk + 14 * (i / 32);
        const int j = i % 32;
        const int idx = ((sb[2 + j / 4] >> (2 * (j % 4))) & 3) | ((sb[10 + j / 8] >> (j % 8)) & 1) << 2;
        out[i] = ORVIK_TURBO_CENTROIDS_3BIT[idx] * orvik_fp16_to_fp32(get16(sb));
    }
}

/* The product of two floats is exact in double, so only the additions round. */
static double dot_f64(const float *q, const float *v) {
    double acc = 0.0;
    for (int i = 0; i < 128; ++i) acc = acc + (double)q[i] * (double)v[i];
    return acc;
}

/* q must already be rotated as the quantiser rotates a row, since the block is decoded without
   turning back. */
float plain_dot_turbo3(const float *q, const uint8_t *blk) {
    float v[128];
    plain_dequantize_turbo3(blk, v);
    return (float)dot_f64(q, v);
}

/* Fork signs, 32-point transform, fused sum of squares; returns ms. */
static float forward32(const float *x, float *v) {
    for (int j = 0; j < 32; ++j) v[j] = x[j] * (float)ORVIK_TBQ_SIGNS_32_FORK[j];
    wht(v, 32);
    for (int j = 0; j < 32; ++j) v[j] = v[j] * 0.17677669f;
    float acc = 0.0f;
    for (int j = 0; j < 32; ++j) acc = fmaf(v[j], v[j], acc);
    /* Multiplying by 1/32 turns the sum into a mean square. The scaled transform keeps energy, so
       this is also the mean square of x, up to rounding. */
    return acc * 0.03125f;
}

/* Undoes forward32 in reverse order: the scaled transform is its own inverse, and the signs come
   last. */
static void inverse32(float *x) {
    wht(x, 32);
    for (int j = 0; j < 32; ++j) x[j] = x[j] * 0.17677669f;
    for (int j = 0; j < 32; ++j) x[j] = x[j] * (float)ORVIK_TBQ_SIGNS_32_FORK[j];
}

/* Unlike Turbo3, each 32-value chunk is transformed by itself and stores its own rms as scale. */
void plain_quantize_turbo4(const float *src, uint8_t *blk) {
    for (int k = 0; k < 4; ++k) {
        uint8_t *sb = blk + 18 * k;
        float v[32];
        const float ms = forward32(src + 32 * k, v);
        const float rms = sqrtf(ms);
        put16(sb, orvik_fp32_to_fp16(rms));
        memset(sb + 2, 0, 16);
        /* A zero chunk keeps scale and codes at zero; going on would compute infinity times zero. */
        if (ms == 0.0f) continue;
        const float inv = 1.0f / rms;
        for (int j = 0; j < 32; ++j) {
            const float y = inv * v[j];
            int t = 0;
            while (t < 15 && !(y < ORVIK_TURBO_MID_4BIT[t])) ++t;
            /* Values j and j + 16 share a byte: j = 20 goes to the high nibble of byte 6. */
            sb[2 + j % 16] = (uint8_t)(sb[2 + j % 16] | t << (j < 16 ? 0 : 4));
        }
    }
}

void plain_dequantize_turbo4(const uint8_t *blk, float *out) {
    for (int i = 0; i < 128; ++i) {
        const uint8_t *sb = blk + 18 * (i / 32);
        const int j = i % 32;
        const int idx = j < 16 ? sb[2 + j] & 15 : sb[2 + j - 16] >> 4;
        out[i] = ORVIK_TURBO_CENTROIDS_4BIT[idx] * orvik_fp16_to_fp32(get16(sb));
    }
}

float plain_dot_turbo4(const float *q, const uint8_t *blk) {
    float v[128];
    plain_dequantize_turbo4(blk, v);
    return (float)dot_f64(q, v);
}

/* Index of the closest entry in the ascending table b[0..last]. Values outside the table clamp to
   its ends; inside, the search keeps b[lo] <= y < b[hi]. */
static int nearest(float y, const float *b, int last) {
    if (y <= b[0]) return 0;
    if (y >= b[last]) return last;
    int lo = 0, hi = last;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (y < b[mid]) hi = mid;
        else lo = mid;
    }
    /* A value halfway between two entries takes the lower index, whereas the Turbo threshold tests
       send ties up. */
    return (y - b[lo]) <= (b[hi] - y) ? lo : hi;
}

void plain_quantize_tbq3(const float *src, uint8_t *blk) {
    float v[32];
    const float ms = forward32(src, v);
    const float rms = sqrtf(ms);
    put16(blk, orvik_fp32_to_fp16(rms));
    memset(blk + 2, 0, 12);
    if (ms == 0.0f) return;
    const float inv = 1.0f / rms;
    for (int j = 0; j < 32; ++j) {
        const int idx = nearest(inv * v[j], ORVIK_TBQ3_CODEBOOK, 7);
        const int sh = 3 * j % 8;
        blk[2 + 3 * j / 8] = (uint8_t)(blk[2 + 3 * j / 8] | idx << sh);
        /* A code starting at bit 6 or 7 spills into the next byte: j = 2 puts two bits in byte 2
           and its top bit in byte 3. The last code, j = 31, starts at bit 5 of byte 13, so nothing
           passes the 14 bytes. */
        if (sh >= 6) blk[3 + 3 * j / 8] = (uint8_t)(blk[3 + 3 * j / 8] | idx >> (8 - sh));
    }
}

void plain_decode_tbq3(const uint8_t *blk, float *out) {
    const float s = orvik_fp16_to_fp32(get16(blk));
    /* This also catches an rms so small that it rounded to zero as a half, whatever codes were
       stored. */
    if (s == 0.0f) {
        for (int i = 0; i < 32; ++i) out[i] = 0.0f;
        return;
    }
    for (int i = 0; i < 32; ++i) {
        const int sh = 3 * i % 8;
        int w = blk[2 + 3 * i / 8] >> sh;
        if (sh >= 6) w |= blk[3 + 3 * i / 8] << (8 - sh);
        /* w can still hold bits of the following codes, so the mask is needed. */
        out[i] = ORVIK_TBQ3_CODEBOOK[w & 7] * s;
    }
    inverse32(out);
}

void plain_quantize_tbq4(const float *src, uint8_t *blk) {
    float v[32];
    const float ms = forward32(src, v);
    const float rms = sqrtf(ms);
    put16(blk, orvik_fp32_to_fp16(rms));
    memset(blk + 2, 0, 16);
    if (ms == 0.0f) return;
    const float inv = 1.0f / rms;
    for (int j = 0; j < 32; ++j) {
        const int idx = nearest(inv * v[j], ORVIK_TBQ4_CODEBOOK, 15);
        blk[2 + j % 16] = (uint8_t)(blk[2 + j % 16] | idx << (j < 16 ? 0 : 4));
    }
}

void plain_decode_tbq4(const uint8_t *blk, float *out) {
    const float s = orvik_fp16_to_fp32(get16(blk));
    if (s == 0.0f) {
        for (int i = 0; i < 32; ++i) out[i] = 0.0f;
        return;
    }
    for (int i = 0; i < 32; ++i) {
        const int idx = i < 16 ? blk[2 + i] & 15 : blk[2 + i - 16] >> 4;
        out[i] = ORVIK_TBQ4_CODEBOOK[idx] * s;
    }
    inverse32(out);
}

float chain_addss(const float *x, int n, float acc) {
    for (int i = 0; i < n; ++i) acc = acc + x[i];
    return acc;
}

#if defined(__x86_64__) && defined(__GNUC__)
/* Lets the compiler emit fmaf as one instruction, so the function may run only on a CPU with FMA. */
__attribute__((target("fma")))
#endif
float chain_fma(const float *x, int n, float acc) {
    for (int i = 0; i < n; ++i) acc = fmaf(x[i], x[i], acc);
    return acc;
}

double chain_addsd(const double *p, int n, double acc) {
    for (int i = 0; i < n; ++i) acc = acc + p[i];
    return acc;
}

/* From a positive start the values settle near 1.587, where x = 2 / sqrt(x): 4 gives 1, 2, 1.414,
   1.682. The chain therefore neither overflows nor fades to zero, however large n is. */
float chain_sqrt_div(float x, int n) {
    for (int i = 0; i < n; ++i) x = 2.0f / sqrtf(x);
    return x;
}
