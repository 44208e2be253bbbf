// Helpers of the cache tests: deterministic rows, each format's rows decoded
// back to the input domain with the codec (the oracle's inverse transforms, in
// double), and
// plain softmax attention in double over decoded rows.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oracle_model.h"
#include "orvik_codec.h"
#include "orvik_kv_cache.h"

namespace kvtest {

// Supplies the inputs and the independent answer that the cache tests compare with. Generated rows
// go into a cache; decode_row turns the stored bytes back into input-domain doubles, and
// reference_attend runs softmax attention over them, taking the token count, formats and row
// pointers from the cache itself. Its result therefore already contains the quantisation error of
// the stored rows, so a comparison with it measures the attention op alone. D is the row length
// shared by the buffers and loops.
constexpr int D = ORVIK_KV_HEAD_DIM;

// Rows of a few units' size with structure (sines) and noise, so the
// attention weights are neither flat nor one-hot.
inline std::vector<float> rows(size_t n_rows, uint32_t seed, float amp = 1.0f) {
    std::vector<float> v(n_rows * D);
    uint32_t s = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < v.size(); i++) {
        // Unsigned arithmetic wraps modulo 2^32, so a seed repeats its sequence on each run. Bits
        // 8 to 23 are used because the lowest bits of such a generator have short periods; the
        // noise lies in [-0.5, 0.5).
        s = s * 1664525u + 1013904223u;
        float noise = (float)((s >> 8) & 0xFFFF) / 65536.0f - 0.5f;
        v[i] =
            amp * (0.7f * std::sin(0.37f * (float)(i % D) + 0.9f * (float)(i / D) + 0.1f * (float)seed) + 0.6f * noise);
    }
    return v;
}

inline const float *qjl_projection() {
    // Built on the first call and kept until the program ends, so the returned pointer stays
    // valid. The seed has to equal the cache's own, or qjl rows would be encoded and decoded with
    // different projections.
    static std::vector<float> p = [] {
        std::vector<float> v(ORVIK_QJL_PROJECTION_FLOATS);
        orvik_qjl_make_projection(v.data(), 0x51A1C0DEu);
        return v;
    }();
    return p.data();
}

// One stored row of `format` decoded into the input domain.
inline void decode_row(const std::string &format, const uint8_t *row, double *out) {
    float f[D];
    if (format == "f16") {
        for (int i = 0; i < D; i++) {
            uint16_t h;
            std::memcpy(&h, row + 2 * i, 2);
            out[i] = orvik_fp16_to_fp32(h);
        }
        return;
    }
    if (format == "turbo3" || format == "turbo3_tcq") {
        // Stored in the rotated domain y = D2 (H / sqrt(128)) D1 x.
        if (format == "turbo3") orvik_dequantize_turbo3_group((const block_turbo3 *)(const void *)row, f);
        else orvik_dequantize_turbo3_tcq_block((const block_turbo3_tcq *)(const void *)row, f);
        om::unrotate(f, out);
        return;
    }
    if (format == "turbo4") {
        // Each 32-value chunk stored as (H32 / sqrt(32)) F x.
        orvik_dequantize_turbo4_block((const block_turbo4 *)(const void *)row, f);
        for (int k = 0; k < 4; k++) om::untransform32(f + 32 * k, out + 32 * k);
        return;
    }
    if (format == "tbq3" || format == "tbq4") {
        for (int k = 0; k < 4; k++) {
            if (format == "tbq3") orvik_tbq3_decode_block_uncond((const block_tbq3 *)(const void *)row + k, f + 32 * k);
            else orvik_tbq4_decode_block_uncond((const block_tbq4 *)(const void *)row + k, f + 32 * k);
        }
    } else if (format == "polar" || format == "polar_qjl") {
        orvik_polar_dequantize_row((const block_q4_polar *)(const void *)row, f, D, format == "polar_qjl");
    } else if (format == "qjl") {
        orvik_qjl_dequantize_row((const block_qjl1_256 *)(const void *)row, qjl_projection(), f);
    } else if (format == "int8" || format == "int4") {
        for (int k = 0; k < 4; k++) {
            if (format == "int8") orvik_dequantize_q8_0_block((const block_q8_0 *)(const void *)row + k, f + 32 * k);
            else orvik_dequantize_q4_0_block((const block_q4_0 *)(const void *)row + k, f + 32 * k);
        }
    }
    for (int i = 0; i < D; i++) out[i] = f[i];
}

inline uint32_t row_bytes(const std::string &format) {
    for (int i = 0; i < orvik_kv_format_count(); i++) {
        orvik_kv_format_info info;
        orvik_kv_format_get(i, &info);
        if (format == info.name) return info.row_bytes;
    }
    // Zero marks a name that the format table does not hold.
    return 0;
}

// One stored row of head_dim values: head_dim / 128 blocks of the 128-value
// row, or for 64 the f16 halves or two 32-value blocks.
inline void decode_row_d(const std::string &format, int head_dim, const uint8_t *row, double *out) {
    if (head_dim == 64) {
        for (int k = 0; k < 2; k++) {
            float f[32];
            if (format == "f16") {
                for (int i = 0; i < 32; i++) {
                    uint16_t h;
                    std::memcpy(&h, row + 2 * (32 * k + i), 2);
                    f[i] = orvik_fp16_to_fp32(h);
                }
            } else if (format == "tbq3") {
                orvik_tbq3_decode_block_uncond((const block_tbq3 *)(const void *)row + k, f);
            } else {
                orvik_tbq4_decode_block_uncond((const block_tbq4 *)(const void *)row + k, f);
            }
            for (int i = 0; i < 32; i++) out[32 * k + i] = f[i];
        }
        return;
    }
    const uint32_t rb = row_bytes(format);
    for (int b = 0; b < head_dim / D; b++) decode_row(format, row + (size_t)b * rb, out + (size_t)b * D);
}

// Softmax attention in double over the cache's rows decoded to the input
// domain (and its window's float rows): out [n_q][n_heads][head_dim], the
// cache's own layout and masking rules.
inline std::vector<float> reference_attend(const orvik_kv_cache *c, const float *q, int n_heads, int n_q, double scale,
                                           double softcap, bool causal) {
    const int KV = orvik_kv_cache_n_kv_heads(c);
    const int HD = orvik_kv_cache_head_dim(c);
    const int64_t T = orvik_kv_cache_n_tokens(c), S = orvik_kv_cache_n_stored(c);
    const std::string kf = orvik_kv_cache_key_format(c), vf = orvik_kv_cache_value_format(c);
    const uint32_t krb = row_bytes(kf) * HD / D, vrb = row_bytes(vf) * HD / D;
    std::vector<double> K((size_t)(KV * T * HD)), V((size_t)(KV * T * HD));
    for (int h = 0; h < KV; h++) {
        const uint8_t *kr = (const uint8_t *)orvik_kv_cache_rows(c, 0, h);
        const uint8_t *vr = (const uint8_t *)orvik_kv_cache_rows(c, 1, h);
        for (int64_t t = 0; t < S; t++) {
            decode_row_d(kf, HD, kr + t * krb, &K[(size_t)((h * T + t) * HD)]);
            decode_row_d(vf, HD, vr + t * vrb, &V[(size_t)((h * T + t) * HD)]);
        }
        const float *wk = orvik_kv_cache_window(c, 0, h), *wv = orvik_kv_cache_window(c, 1, h);
        for (int64_t t = S; t < T; t++)
            for (int d = 0; d < HD; d++) {
                K[(size_t)((h * T + t) * HD + d)] = wk[(t - S) * HD + d];
                V[(size_t)((h * T + t) * HD + d)] = wv[(t - S) * HD + d];
            }
    }
    std::vector<float> out((size_t)n_q * n_heads * HD);
    const int g = n_heads / KV;
    for (int i = 0; i < n_q; i++)
        for (int h = 0; h < n_heads; h++) {
            const float *qr = q + ((size_t)i * n_heads + h) * HD;
            const int hk = h / g;
            const int64_t last = causal ? T - n_q + i : T - 1;
            std::vector<double> x((size_t)(last + 1));
            double mx = -INFINITY;
            for (int64_t t = 0; t <= last; t++) {
                double dot = 0;
                for (int d = 0; d < HD; d++) dot += (double)qr[d] * K[(size_t)((hk * T + t) * HD + d)];
                double s = scale * dot;
                if (softcap > 0) s = softcap * std::tanh(s / softcap);
                x[(size_t)t] = s;
                mx = std::max(mx, s);
            }
            double sum = 0;
            std::vector<double> o(HD, 0.0);
            for (int64_t t = 0; t <= last; t++) {
                double e = std::exp(x[(size_t)t] - mx);
                sum += e;
                for (int d = 0; d < HD; d++) o[d] += e * V[(size_t)((hk * T + t) * HD + d)];
            }
            for (int d = 0; d < HD; d++) out[((size_t)i * n_heads + h) * HD + d] = (float)(o[d] / sum);
        }
    return out;
}

struct CacheDeleter {
    void operator()(orvik_kv_cache *c) const { orvik_kv_cache_free(c); }
};
using CachePtr = std::unique_ptr<orvik_kv_cache, CacheDeleter>;

inline CachePtr make_cache(const char *kf, const char *vf, int kv, int64_t cap, int threads, int head_dim = D,
                           int recent = 0) {
    orvik_kv_cache_params p = orvik_kv_cache_default_params();
    p.head_dim = head_dim;
    p.recent = recent;
    p.n_kv_heads = kv;
    p.key_format = kf;
    p.value_format = vf;
    p.capacity = cap;
    p.n_threads = threads;
    orvik_kv_cache *c = nullptr;
    orvik_kv_status st = orvik_kv_cache_create(&p, &c);
    EXPECT_EQ(st, ORVIK_KV_OK) << kf << "/" << vf << ": " << orvik_kv_last_error();
    return CachePtr(c);
}

}  // namespace kvtest
