// A plain scalar Turbo3-TCQ quantiser, written straight from the format's
// description with no vector tricks, as the yardstick that the library's
// search paths are compared with (tests) and timed against (benchmark).
//
// Every expression is one binary32 operation; the fused multiply-adds are
// explicit std::fma calls. The includer must not let the compiler contract
// a * b + c (the codec's tests and benchmark build with -ffp-contract=off or
// on a target without fused instructions).
#ifndef ORVIK_TEST_TCQ_PLAIN_H
#define ORVIK_TEST_TCQ_PLAIN_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "orvik_codec.h"

// Internal linkage: a file built for another instruction set (the
// benchmark's FMA copy) keeps its own copy instead of sharing one.
namespace tcq_plain {
namespace {

// Steps 1-5 shared with the Turbo3 group: normalise, then rotate.
inline float normalize_rotate(const float *src, float *x) {
    float sum = 0.0f;
    for (int i = 0; i < 128; ++i) {
        const float sq = src[i] * src[i];
        sum = sum + sq;
    }
    const float norm = std::sqrt(sum);
    const float inv = norm > 1e-10f ? 1.0f / norm : 0.0f;
    for (int i = 0; i < 128; ++i) {
        x[i] = src[i] * inv;
    }
    orvik_turbo_rotate_forward(x);
    return norm;
}

// The Viterbi search over the natural layout: P[c] per codebook index,
// bt[k][m] the oldest symbol of the best path into state m before value k.
// Writes sym[0..129] (s[-2], s[-1], s[0..127]) and returns the energy.
inline float search(const float *x, const float *cb, uint8_t *sym) {
    static thread_local float cost[2][512];
    static thread_local uint8_t bt[128][64];
    float *p = cost[0];
    float *next = cost[1];
    for (int c = 0; c < 512; ++c) {
        p[c] = 0.0f;
    }
    for (int k = 0; k < 128; ++k) {
        float best[64];
        for (int m = 0; m < 64; ++m) {
            float b = p[8 * m];
            int arg = 0;
            for (int j = 1; j < 8; ++j) {
                if (p[8 * m + j] < b) {
                    b = p[8 * m + j];
                    arg = j;
                }
            }
            best[m] = b;
            bt[k][m] = static_cast<uint8_t>(arg);
        }
        for (int c = 0; c < 512; ++c) {
            const float d = x[k] - cb[c];
            next[c] = std::fma(d, d, best[c % 64]);
        }
        float *t = p;
        p = next;
        next = t;
    }
    int c = 0;
    for (int i = 1; i < 512; ++i) {
        if (p[i] < p[c]) {
            c = i;
        }
    }
    for (int k = 127; k >= 0; --k) {
        sym[k + 2] = static_cast<uint8_t>(c / 64);
        const int m = c % 64;
        if (k == 0) {
            sym[0] = static_cast<uint8_t>(c % 8);
            sym[1] = static_cast<uint8_t>((c / 8) % 8);
        }
        c = 8 * m + bt[k][m];
    }
    float e = 0.0f;
    for (int k = 0; k < 128; ++k) {
        const float v = cb[sym[k] + 8 * sym[k + 1] + 64 * sym[k + 2]];
        e = std::fma(v, v, e);
    }
    return e;
}

// Block bytes from the symbols: half scale, 390 stream bits written one by
// one, zero tail.
inline void pack(const uint8_t *sym, float norm, float energy, uint8_t *out) {
    const float r = std::sqrt(energy);
    const float scale = r > 1e-10f ? norm / r : norm;
    const uint16_t h = orvik_fp32_to_fp16(scale);
    std::memset(out, 0, 52);
    out[0] = static_cast<uint8_t>(h & 0xFF);
    out[1] = static_cast<uint8_t>(h >> 8);
    for (int n = 0; n < 390; ++n) {
        if ((sym[n / 3] >> (n % 3)) & 1) {
            out[2 + n / 8] = static_cast<uint8_t>(out[2 + n / 8] | (1u << (n % 8)));
        }
    }
}

inline void quantize(const float *src, uint8_t *out) {
    float x[128];
    uint8_t sym[130];
    const float norm = normalize_rotate(src, x);
    const float e = search(x, ORVIK_TURBO3_TCQ_CODEBOOK, sym);
    pack(sym, norm, e, out);
}

}  // namespace
}  // namespace tcq_plain

#endif
