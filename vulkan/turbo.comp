#version 450
// Turbo-family attention scores: query head h against every key row of its
// key head, one dot product of 128 values per key. Compiled once per format
// (ORVIK_FMT_TURBO3, ORVIK_FMT_TURBO4, ORVIK_FMT_TCQ) and once more with
// ORVIK_MULTI for the variant that scores m keys per workgroup.
// Calling contract: common.glsl, "Turbo family".

layout(local_size_x = 32) in;

#ifdef ORVIK_MULTI
layout(constant_id = 0) const uint KEYS_PER_WG = 1u;
#endif

layout(set = 0, binding = 0) readonly buffer Query { float q[]; };
layout(set = 0, binding = 1) readonly buffer Keys { uint kw[]; };
layout(set = 0, binding = 2) writeonly buffer Scores { float scores[]; };
#ifdef ORVIK_FMT_TCQ
layout(set = 0, binding = 3) readonly buffer Codebook { float cb[]; };
#define ORVIK_TCQ_CODEBOOK cb
#endif

layout(push_constant) uniform Push {
    uint head_dim;
    uint n;
    uint blocks_per_row;
    uint n_heads;
    uint n_kv_heads;
} pc;

#define ORVIK_KEYS kw
#include "turbo_decode.glsl"

#if defined(ORVIK_FMT_TURBO3)
const uint ROW_BLOCKS = 4u;
const uint BLOCK_BYTES = 14u;
#elif defined(ORVIK_FMT_TURBO4)
const uint ROW_BLOCKS = 4u;
const uint BLOCK_BYTES = 18u;
#elif defined(ORVIK_FMT_TCQ)
const uint ROW_BLOCKS = 1u;
const uint BLOCK_BYTES = 52u;
#else
#error "define one Turbo format"
#endif
const uint ROW_BYTES = ROW_BLOCKS * BLOCK_BYTES;

// Keys reduced per barrier round; partial sums of 32 lanes each.
const uint CHUNK = 16u;
shared float part[CHUNK * 32u];

// This lane's share of the dot product with the key row at byte base: the
// values 32k + lane for k = 0..3 (value lane of every 32-value sub-block).
float lane_partial(uint base, uint lane, float qv[4]) {
    float acc = 0.0;
    for (uint k = 0u; k < 4u; ++k) {
#if defined(ORVIK_FMT_TURBO3)
        float v = orvik_turbo3_value(base + k * BLOCK_BYTES, lane);
#elif defined(ORVIK_FMT_TURBO4)
        float v = orvik_turbo4_value(base + k * BLOCK_BYTES, lane);
#else
        float v = orvik_tcq_value(base, 32u * k + lane);
#endif
        acc += qv[k] * v;
    }
    return acc;
}

void main() {
    uint H = orvik_one_if_zero(pc.n_heads);
    uint KV = orvik_one_if_zero(pc.n_kv_heads);
    uint n = pc.n;
    if (pc.head_dim != 128u || pc.blocks_per_row != ROW_BLOCKS || n == 0u) return;
    if (H % KV != 0u) return;
    if (!orvik_fits(H, 512u, uint(q.length()))) return;
    if (!orvik_fits(orvik_mul(KV, n), ROW_BYTES, uint(kw.length()))) return;
    if (!orvik_fits(orvik_mul(H, n), 4u, uint(scores.length()))) return;
#ifdef ORVIK_FMT_TCQ
    if (uint(cb.length()) < 512u) return;
#endif
#ifdef ORVIK_MULTI
    uint m = orvik_one_if_zero(KEYS_PER_WG);
#else
    uint m = 1u;
#endif
    uint h = gl_WorkGroupID.y;
    if (h >= H || gl_WorkGroupID.x >= orvik_ceil_div(n, m)) return;
    uint kv = h / (H / KV);
    uint first = gl_WorkGroupID.x * m;  // < n
    uint lane = gl_LocalInvocationID.x;

    float qv[4];
    for (uint k = 0u; k < 4u; ++k) qv[k] = q[h * 128u + 32u * k + lane];

    for (uint c0 = 0u; c0 < m; c0 += CHUNK) {
        if (c0 >= n - first) break;  // the rest of this workgroup's keys lie past n
        uint cnt = min(CHUNK, m - c0);
        for (uint i = 0u; i < cnt; ++i) {
            uint t = first + c0 + i;
            float p = 0.0;
            if (i < n - first - c0) p = lane_partial((kv * n + t) * ROW_BYTES, lane, qv);
            part[i * 32u + lane] = p;
        }
        barrier();
        if (lane < cnt && lane < n - first - c0) {
            float s = 0.0;
            for (uint j = 0u; j < 32u; ++j) s += part[lane * 32u + j];
            scores[h * n + first + c0 + lane] = s;
        }
        barrier();
    }
}
