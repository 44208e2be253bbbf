#version 450
// Fused single-token decode attention over a compressed cache: QJL key
// sketches and TBQ3 value rows (ORVIK_VALUES_TBQ3) or PolarQuant value rows
// (ORVIK_VALUES_POLAR). One workgroup per query head runs a two-pass softmax
// over all n tokens of the head's key/value head without keeping the scores:
//   1. the maximum score (each invocation scores its tokens, then a
//      workgroup-wide maximum; a NaN score never becomes the maximum);
//   2. the sum of exp(s - max), scores recomputed;
//   3. the weights p = exp(s - max) / sum, scores recomputed a chunk of 128
//      tokens at a time, and the weighted value accumulation: invocation d
//      owns output element d and adds p times the value's coefficient in the
//      transformed domain; rows whose weight is zero are not read.
// The value transform is linear, so the inverse transform (32-point Hadamard
// and fork signs for TBQ3, 128-point Walsh-Hadamard and 2^-7 for Polar) runs
// once per head on the accumulated coefficients at the end.
// A non-finite maximum (all scores NaN or -inf, or a +inf score) gives a zero
// output row. Calling contract: common.glsl, "Fused family".

layout(local_size_x = 128) in;

layout(set = 0, binding = 0) readonly buffer Sketch { float qsk[]; };
layout(set = 0, binding = 1) readonly buffer Keys { uint kw[]; };
layout(set = 0, binding = 2) readonly buffer Values { uint vw[]; };
layout(set = 0, binding = 3) writeonly buffer Out { float outv[]; };

layout(push_constant) uniform Push {
    uint n_heads;
    uint n_kv_heads;
    uint n;
    uint token_stride;
    float scale;
#ifdef ORVIK_VALUES_POLAR
    uint use_qjl;
#endif
    uint reserved;
} pc;

#define ORVIK_KEYS kw
#include "qjl_score.glsl"
#define ORVIK_ROWS vw
#include "polar_decode.glsl"

#if defined(ORVIK_VALUES_TBQ3)
const uint VALUE_BYTES = 56u;
#elif defined(ORVIK_VALUES_POLAR)
const uint VALUE_BYTES = 82u;
#else
#error "define the value format"
#endif

const uint WG = 128u;
shared float qs[256];
shared float red[WG];
shared float pw[WG];

// scale * ((bf16(norm) * K) * sum_j (bit j ? +q_j : -q_j)), the sum in
// ascending j from +0, as the reference scores its keys.
float token_score(uint key_base) {
    uint w[8];
    orvik_qjl_sign_words(key_base, w);
    float sum = 0.0;
    for (uint i = 0u; i < 8u; ++i) {
        uint bits = w[i];
        for (uint b = 0u; b < 32u; ++b) {
            float v = qs[i * 32u + b];
            sum += ((bits >> b) & 1u) != 0u ? v : -v;
        }
    }
    return pc.scale * (orvik_qjl_norm_factor(key_base) * sum);
}

void main() {
    uint H = orvik_one_if_zero(pc.n_heads);
    uint KV = orvik_one_if_zero(pc.n_kv_heads);
    uint n = pc.n;
    uint S = pc.token_stride == 0u ? n : pc.token_stride;
    if (n == 0u || S < n || H % KV != 0u) return;
    if (!orvik_fits(H, 1024u, uint(qsk.length()))) return;
    if (!orvik_fits(orvik_mul(KV, S), 34u, uint(kw.length()))) return;
    if (!orvik_fits(orvik_mul(KV, S), VALUE_BYTES, uint(vw.length()))) return;
    if (!orvik_fits(H, 512u, uint(outv.length()))) return;
    uint h = gl_WorkGroupID.x;
    if (h >= H) return;
    uint kv = h / (H / KV);
    uint row0 = kv * S;
    uint tid = gl_LocalInvocationID.x;

    qs[tid] = qsk[h * 256u + tid];
    qs[tid + WG] = qsk[h * 256u + tid + WG];
    barrier();

    // Pass 1: maximum.
    float m = uintBitsToFloat(0xFF800000u);
    for (uint t = tid; t < n; t += WG) {
        float s = token_score((row0 + t) * 34u);
        if (s > m) m = s;
    }
    red[tid] = m;
    barrier();
    for (uint w = WG / 2u; w > 0u; w >>= 1u) {
        if (tid < w && red[tid + w] > red[tid]) red[tid] = red[tid + w];
        barrier();
    }
    m = red[0];
    barrier();
    if (isinf(m)) {
        outv[h * 128u + tid] = 0.0;
        return;
    }

    // Pass 2: sum of the exponentials.
    float e_sum = 0.0;
    for (uint t = tid; t < n; t += WG) e_sum += exp(token_score((row0 + t) * 34u) - m);
    red[tid] = e_sum;
    barrier();
    for (uint w = WG / 2u; w > 0u; w >>= 1u) {
        if (tid < w) red[tid] += red[tid + w];
        barrier();
    }
    float total = red[0];
    float inv = total > 0.0 ? 1.0 / total : 0.0;
    barrier();

    // Pass 3: weights and the weighted coefficients of the value rows.
#ifdef ORVIK_VALUES_POLAR
    bool use_qjl = pc.use_qjl != 0u;
#endif
    float acc = 0.0;
    uint d = tid;
    for (uint c = 0u; c < n; c += WG) {
        uint t = c + tid;
        pw[tid] = t < n ? exp(token_score((row0 + t) * 34u) - m) * inv : 0.0;
        barrier();
        uint cnt = min(WG, n - c);
        for (uint i = 0u; i < cnt; ++i) {
            float p = pw[i];
            if (p == 0.0) continue;
            uint vbase = (row0 + c + i) * VALUE_BYTES;
#ifdef ORVIK_VALUES_TBQ3
            float v = orvik_tbq3_coeff(vbase + 14u * (d >> 5u), d & 31u);
#else
            float v = orvik_polar_coord(vbase, d, use_qjl) * orvik_polar_norm(vbase);
#endif
            acc = fma(v, p, acc);
        }
        barrier();
    }

    // Inverse transform of the accumulated coefficients.
    red[d] = acc;
    barrier();
#ifdef ORVIK_VALUES_TBQ3
    const uint SPAN = 32u;
#else
    const uint SPAN = 128u;
#endif
    for (uint w = 1u; w < SPAN; w <<= 1u) {
        if ((d & w) == 0u) {
            float a = red[d];
            float b = red[d + w];
            red[d] = a + b;
            red[d + w] = a - b;
        }
        barrier();
    }
#ifdef ORVIK_VALUES_TBQ3
    outv[h * 128u + d] = (red[d] * ORVIK_INV_SQRT32) * orvik_fork_sign(d);
#else
    outv[h * 128u + d] = red[d] * ORVIK_INV_128;
#endif
}
