// The cache formats as the attention tests see them: how a float row is
// stored (the codec's quantisers), how a stored row reads back in the input
// domain (the codec's decoders, Turbo rows through the inverse of their
// rotation in double precision), and softmax attention over such rows in
// double precision.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "ggml.h"
#include "oracle_model.h"
#include "orvik_codec.h"

namespace attnref {

struct Format {
    const char *name;
    enum ggml_type type;
    bool use_qjl;  // Polar rows written and read with the residual bit
    bool key;      // TBQ3 is block_turbo3 as a key, four block_tbq3 as a value
};

inline const float *qjl_projection() {
    static std::vector<float> p = [] {
        std::vector<float> m(ORVIK_QJL_PROJECTION_FLOATS);
        orvik_qjl_make_projection(m.data(), GGML_QJL_PROJECTION_SEED);
        return m;
    }();
    return p.data();
}

// A compressed row of d values is d / 128 consecutive rows of 128 values,
// or for d = 64 two 32-value blocks (TBQ3, TBQ4).
// int8 and int4 rows (32-value blocks without a transform) are whole rows.
inline bool int_blocks(const Format &f) { return f.type == GGML_TYPE_Q8_0 || f.type == GGML_TYPE_Q4_0; }

inline int64_t block_of(const Format &f, int64_t d) {
    return f.type == GGML_TYPE_F32 || f.type == GGML_TYPE_F16 || int_blocks(f) ? d : d == 64 ? 64 : 128;
}

inline size_t row_bytes(const Format &f, int64_t d) {
    return f.type == GGML_TYPE_F32   ? 4 * (size_t)d
           : f.type == GGML_TYPE_F16 ? 2 * (size_t)d
           : int_blocks(f)           ? ggml_row_size(f.type, d)
           : d == 64                 ? ggml_row_size(f.type, 128) / 2
                                     : ggml_row_size(f.type, 128) * (size_t)(d / 128);
}

inline std::vector<uint8_t> quantize_rows(const Format &f, const std::vector<float> &x, int64_t d);

// n rows of d floats into n stored rows. The tests quantise the same rows
// for several cases (each extra, each precision), and the trellis search
// and the sketches are slow under an emulator, so results are kept for the
// process.
inline std::vector<uint8_t> quantize(const Format &f, const std::vector<float> &x, int64_t d) {
    using Key = std::tuple<int, bool, bool, int64_t, std::vector<float>>;
    static std::mutex mu;
    static std::map<Key, std::vector<uint8_t>> memo;
    Key key{(int)f.type, f.use_qjl, f.key, d, x};
    {
        std::lock_guard<std::mutex> lock(mu);
        auto it = memo.find(key);
        if (it != memo.end()) return it->second;
    }
    std::vector<uint8_t> out = quantize_rows(f, x, d);
    std::lock_guard<std::mutex> lock(mu);
    if (memo.size() >= 64) memo.clear();
    memo.emplace(std::move(key), out);
    return out;
}

inline std::vector<uint8_t> quantize_rows(const Format &f, const std::vector<float> &x, int64_t d) {
    const int64_t blk = block_of(f, d);
    const size_t n = x.size() / (size_t)blk, rb = row_bytes(f, blk);
    std::vector<uint8_t> out(n * rb);
    for (size_t r = 0; r < n; r++) {
        const float *src = &x[r * (size_t)blk];
        uint8_t *dst = &out[r * rb];
        if (blk == 64 && (f.type == GGML_TYPE_TBQ3 || f.type == GGML_TYPE_TBQ4)) {
            for (int b = 0; b < 2; b++) {
                if (f.type == GGML_TYPE_TBQ3)
                    orvik_quantize_tbq3_block(src + 32 * b, reinterpret_cast<block_tbq3 *>(dst) + b);
                else orvik_quantize_tbq4_block(src + 32 * b, reinterpret_cast<block_tbq4 *>(dst) + b);
            }
            continue;
        }
        switch (f.type) {
        case GGML_TYPE_Q8_0:
            for (int64_t b = 0; b < blk / 32; b++)
                orvik_quantize_q8_0_block(src + 32 * b, reinterpret_cast<block_q8_0 *>(dst) + b);
            break;
        case GGML_TYPE_Q4_0:
            for (int64_t b = 0; b < blk / 32; b++)
                orvik_quantize_q4_0_block(src + 32 * b, reinterpret_cast<block_q4_0 *>(dst) + b);
            break;
        case GGML_TYPE_F32: std::memcpy(dst, src, rb); break;
        case GGML_TYPE_F16:
            for (int64_t i = 0; i < d; i++) {
                const uint16_t h = orvik_fp32_to_fp16(src[i]);
                std::memcpy(dst + 2 * i, &h, 2);
            }
            break;
        case GGML_TYPE_TBQ3:
            if (f.key) orvik_quantize_turbo3_group(src, reinterpret_cast<block_turbo3 *>(dst));
            else orvik_quantize_tbq3_row(src, reinterpret_cast<block_tbq3 *>(dst));
            break;
        case GGML_TYPE_TURBO4: orvik_quantize_turbo4_block(src, reinterpret_cast<block_turbo4 *>(dst)); break;
        case GGML_TYPE_TBQ4: orvik_quantize_tbq4_row(src, reinterpret_cast<block_tbq4 *>(dst)); break;
        case GGML_TYPE_TURBO3_TCQ:
            orvik_quantize_turbo3_tcq_block(src, reinterpret_cast<block_turbo3_tcq *>(dst));
            break;
        case GGML_TYPE_Q4_POLAR:
            orvik_polar_quantize_row(src, reinterpret_cast<block_q4_polar *>(dst), 128, f.use_qjl ? 1 : 0);
            break;
        case GGML_TYPE_QJL1_256:
            orvik_qjl_quantize_row(src, qjl_projection(), reinterpret_cast<block_qjl1_256 *>(dst));
            break;
        default: break;
        }
    }
    return out;
}

// x = D1 (H / sqrt(128)) D2 y: the inverse of the Turbo rotation, in double.
inline void turbo_unrotate(const float *y, double *x) { om::unrotate(y, x); }

// The inverse of the Turbo4 / TBQ4 forward transform of 32 values, in double.
inline void tbq_untransform32(const float *y, double *x) { om::untransform32(y, x); }

inline void dequantize_block(const Format &f, const uint8_t *row, int64_t d, double *x);

// dequantize_block, remembered for the 128-value blocks whose decoding is
// costly (a rotation in double, a sketch expansion): the references decode
// the same blocks for every case and every repeated row of a long cache.
inline void dequantize_block_memo(const Format &f, const uint8_t *row, int64_t d, double *x) {
    const bool costly = d == 128 && (f.type == GGML_TYPE_TURBO3_TCQ || f.type == GGML_TYPE_Q4_POLAR ||
                                     f.type == GGML_TYPE_QJL1_256 || (f.key && (f.type == GGML_TYPE_TBQ3 ||
                                                                                f.type == GGML_TYPE_TURBO4)));
    if (!costly) return dequantize_block(f, row, d, x);
    static std::mutex mu;
    static std::unordered_map<std::string, std::vector<double>> memo;
    std::string key(reinterpret_cast<const char *>(row), row_bytes(f, 128));
    key.push_back((char)f.type);
    key.push_back((char)(f.use_qjl ? 1 : 0));
    key.push_back((char)(f.key ? 1 : 0));
    {
        std::lock_guard<std::mutex> lock(mu);
        auto it = memo.find(key);
        if (it != memo.end()) {
            std::memcpy(x, it->second.data(), 128 * sizeof(double));
            return;
        }
    }
    dequantize_block(f, row, d, x);
    std::lock_guard<std::mutex> lock(mu);
    if (memo.size() >= (1u << 17)) memo.clear();
    memo.emplace(std::move(key), std::vector<double>(x, x + 128));
}

// One stored row back in the input domain, block by block.
inline void dequantize(const Format &f, const uint8_t *row, int64_t d, double *x) {
    const int64_t blk = block_of(f, d);
    for (int64_t b = 0; b < d / blk; b++)
        dequantize_block_memo(f, row + (size_t)b * row_bytes(f, blk), blk, x + b * blk);
}

// One block (d values: the row for float rows, else 128, or 64 of the
// 32-value formats) back in the input domain.
inline void dequantize_block(const Format &f, const uint8_t *row, int64_t d, double *x) {
    float v[128];
    if (int_blocks(f)) {
        for (int64_t b = 0; b < d / 32; b++) {
            if (f.type == GGML_TYPE_Q8_0)
                orvik_dequantize_q8_0_block(reinterpret_cast<const block_q8_0 *>(row) + b, v);
            else orvik_dequantize_q4_0_block(reinterpret_cast<const block_q4_0 *>(row) + b, v);
            for (int i = 0; i < 32; i++) x[32 * b + i] = v[i];
        }
        return;
    }
    if (d == 64 && (f.type == GGML_TYPE_TBQ3 || f.type == GGML_TYPE_TBQ4)) {
        for (int b = 0; b < 2; b++) {
            if (f.type == GGML_TYPE_TBQ3)
                orvik_tbq3_decode_block_uncond(reinterpret_cast<const block_tbq3 *>(row) + b, v + 32 * b);
            else orvik_tbq4_decode_block_uncond(reinterpret_cast<const block_tbq4 *>(row) + b, v + 32 * b);
        }
        for (int i = 0; i < 64; i++) x[i] = v[i];  // the decoders end in the input domain
        return;
    }
    switch (f.type) {
    case GGML_TYPE_F32:
        for (int64_t i = 0; i < d; i++) {
            float t;
            std::memcpy(&t, row + 4 * i, 4);
            x[i] = t;
        }
        return;
    case GGML_TYPE_F16:
        for (int64_t i = 0; i < d; i++) {
            uint16_t h;
            std::memcpy(&h, row + 2 * i, 2);
            x[i] = orvik_fp16_to_fp32(h);
        }
        return;
    case GGML_TYPE_TBQ3:
        if (f.key) {
            orvik_dequantize_turbo3_group(reinterpret_cast<const block_turbo3 *>(row), v);
            turbo_unrotate(v, x);
        } else {
            for (int b = 0; b < 4; b++)
                orvik_tbq3_decode_block_uncond(reinterpret_cast<const block_tbq3 *>(row) + b, v + 32 * b);
            for (int i = 0; i < 128; i++) x[i] = v[i];
        }
        return;
    case GGML_TYPE_TURBO4:
    case GGML_TYPE_TBQ4:
        if (f.key) {
            orvik_dequantize_turbo4_block(reinterpret_cast<const block_turbo4 *>(row), v);
            for (int b = 0; b < 4; b++) tbq_untransform32(v + 32 * b, x + 32 * b);
        } else {
            for (int b = 0; b < 4; b++)
                orvik_tbq4_decode_block_uncond(reinterpret_cast<const block_tbq4 *>(row) + b, v + 32 * b);
            for (int i = 0; i < 128; i++) x[i] = v[i];
        }
        return;
    case GGML_TYPE_TURBO3_TCQ:
        orvik_dequantize_turbo3_tcq_block(reinterpret_cast<const block_turbo3_tcq *>(row), v);
        turbo_unrotate(v, x);
        return;
    case GGML_TYPE_Q4_POLAR:
        orvik_polar_dequantize_row(reinterpret_cast<const block_q4_polar *>(row), v, 128, f.use_qjl ? 1 : 0);
        for (int i = 0; i < 128; i++) x[i] = v[i];
        return;
    case GGML_TYPE_QJL1_256:
        orvik_qjl_dequantize_row(reinterpret_cast<const block_qjl1_256 *>(row), qjl_projection(), v);
        for (int i = 0; i < 128; i++) x[i] = v[i];
        return;
    default: return;
    }
}

struct Shape {
    int64_t D, Dv, n_q, H, H_kv, T, S;
};

struct Params {
    float scale = 0.0883883461f, max_bias = 0.0f, softcap = 0.0f;
    const std::vector<float> *mask = nullptr;  // [T + T_tail, n_q_pad, 1, 1] floats, or none
    int64_t n_q_pad = 0;
    // A tail of plain rows after the stored ones: [D, T_tail, H_kv, S] and
    // [Dv, T_tail, H_kv, S] floats.
    const std::vector<float> *k_tail = nullptr, *v_tail = nullptr;
    int64_t T_tail = 0;
};

// softmax(x) v in double over the rows the stored blocks read back as; q is
// [D, n_q, H, S], k and v [D, T, H_kv, S] stored rows; the result is
// [Dv, H, n_q, S] as ggml_flash_attn_ext lays it out.
inline std::vector<double> attention(const Shape &s, const Params &p, const std::vector<float> &q, const Format &kf,
                                     const std::vector<uint8_t> &k, const Format &vf, const std::vector<uint8_t> &v) {
    const size_t krb = row_bytes(kf, s.D), vrb = row_bytes(vf, s.Dv);
    // Every head's rows, the stored ones then the tail's: Tn tokens a head.
    const int64_t Tt = p.T_tail, Tn = s.T + Tt, rows = Tn * s.H_kv * s.S;
    std::vector<double> kd((size_t)(rows * s.D)), vd((size_t)(rows * s.Dv));
    for (int64_t hs = 0; hs < s.H_kv * s.S; hs++)
        for (int64_t j = 0; j < Tn; j++) {
            double *kr = &kd[(size_t)((hs * Tn + j) * s.D)], *vr = &vd[(size_t)((hs * Tn + j) * s.Dv)];
            if (j < s.T) {
                const int64_t r = hs * s.T + j;
                dequantize(kf, &k[(size_t)r * krb], s.D, kr);
                dequantize(vf, &v[(size_t)r * vrb], s.Dv, vr);
            } else {
                const int64_t r = hs * Tt + j - s.T;
                for (int64_t d = 0; d < s.D; d++) kr[d] = (*p.k_tail)[(size_t)(r * s.D + d)];
                for (int64_t d = 0; d < s.Dv; d++) vr[d] = (*p.v_tail)[(size_t)(r * s.Dv + d)];
            }
        }
    int64_t n_log2 = 1;
    while (n_log2 * 2 <= s.H) n_log2 *= 2;
    const double m0 = std::pow(2.0, -(double)p.max_bias / (double)n_log2);
    const double m1 = std::pow(2.0, -(double)p.max_bias / 2.0 / (double)n_log2);
    const int64_t g = s.H / s.H_kv;
    std::vector<double> out((size_t)(s.Dv * s.H * s.n_q * s.S), 0.0);
    std::vector<double> x((size_t)Tn);
    for (int64_t sq = 0; sq < s.S; sq++)
        for (int64_t iq = 0; iq < s.n_q; iq++)
            for (int64_t h = 0; h < s.H; h++) {
                const int64_t hk = h / g;
                double slope = 1.0;
                if (p.max_bias > 0)
                    slope = h < n_log2 ? std::pow(m0, (double)(h + 1)) : std::pow(m1, (double)(2 * (h - n_log2) + 1));
                const float *qr = &q[(size_t)(((sq * s.H + h) * s.n_q + iq) * s.D)];
                double mx = -INFINITY;
                for (int64_t j = 0; j < Tn; j++) {
                    const double *kr = &kd[(size_t)(((sq * s.H_kv + hk) * Tn + j) * s.D)];
                    double dot = 0;
                    for (int64_t d = 0; d < s.D; d++) dot += (double)qr[d] * kr[d];
                    double xs = dot * p.scale;
                    if (p.softcap > 0) xs = p.softcap * std::tanh(xs / p.softcap);
                    if (p.mask) {
                        const double m = (*p.mask)[(size_t)(iq * Tn + j)];
                        xs = m == -INFINITY ? -INFINITY : xs + slope * m;
                    }
                    x[(size_t)j] = xs;
                    mx = std::max(mx, xs);
                }
                double *o = &out[(size_t)(((sq * s.n_q + iq) * s.H + h) * s.Dv)];
                if (std::isinf(mx)) continue;  // zeros
                double sum = 0;
                for (int64_t j = 0; j < Tn; j++) {
                    const double e = std::exp(x[(size_t)j] - mx);
                    if (e == 0.0) continue;
                    sum += e;
                    const double *vr = &vd[(size_t)(((sq * s.H_kv + hk) * Tn + j) * s.Dv)];
                    for (int64_t d = 0; d < s.Dv; d++) o[d] += e * vr[d];
                }
                for (int64_t d = 0; d < s.Dv; d++) o[d] /= sum;
            }
    return out;
}

}  // namespace attnref
