#version 450
// QJL attention scores: query sketch of head h against the sign bits of every
// token of its key head, score = (bf16(norm) * K) * sum_j (+-sketch_j).
// Compiled once plain and once with ORVIK_MULTI (m tokens per workgroup).
// Calling contract: common.glsl, "QJL family".

layout(local_size_x = 32) in;

#ifdef ORVIK_MULTI
layout(constant_id = 0) const uint TOKENS_PER_WG = 1u;
#endif

layout(set = 0, binding = 0) readonly buffer Sketch { float qs[]; };
layout(set = 0, binding = 1) readonly buffer Keys { uint kw[]; };
layout(set = 0, binding = 2) writeonly buffer Scores { float scores[]; };

layout(push_constant) uniform Push {
    uint n_heads;
    uint n_kv_heads;
    uint n;
    uint sketch_len;
} pc;

#define ORVIK_KEYS kw
#include "qjl_score.glsl"

const uint CHUNK = 16u;
shared float part[CHUNK * 32u];

void main() {
    uint H = orvik_one_if_zero(pc.n_heads);
    uint KV = orvik_one_if_zero(pc.n_kv_heads);
    uint n = pc.n;
    if (pc.sketch_len != 256u || n == 0u || H % KV != 0u) return;
    if (!orvik_fits(H, 1024u, uint(qs.length()))) return;
    if (!orvik_fits(orvik_mul(KV, n), 34u, uint(kw.length()))) return;
    if (!orvik_fits(orvik_mul(H, n), 4u, uint(scores.length()))) return;
#ifdef ORVIK_MULTI
    uint m = orvik_one_if_zero(TOKENS_PER_WG);
#else
    uint m = 1u;
#endif
    uint h = gl_WorkGroupID.x;
    if (h >= H || gl_WorkGroupID.y >= orvik_ceil_div(n, m)) return;
    uint kv = h / (H / KV);
    uint first = gl_WorkGroupID.y * m;
    uint lane = gl_LocalInvocationID.x;  // sign byte lane: sketch values 8*lane .. 8*lane+7

    float qv[8];
    for (uint b = 0u; b < 8u; ++b) qv[b] = qs[h * 256u + 8u * lane + b];

    for (uint c0 = 0u; c0 < m; c0 += CHUNK) {
        if (c0 >= n - first) break;
        uint cnt = min(CHUNK, m - c0);
        for (uint i = 0u; i < cnt; ++i) {
            float p = 0.0;
            if (i < n - first - c0) {
                uint bits = orvik_qjl_sign_byte((kv * n + first + c0 + i) * 34u, lane);
                for (uint b = 0u; b < 8u; ++b) p += ((bits >> b) & 1u) != 0u ? qv[b] : -qv[b];
            }
            part[i * 32u + lane] = p;
        }
        barrier();
        if (lane < cnt && lane < n - first - c0) {
            uint t = first + c0 + lane;
            float s = 0.0;
            for (uint j = 0u; j < 32u; ++j) s += part[lane * 32u + j];
            scores[h * n + t] = orvik_qjl_norm_factor((kv * n + t) * 34u) * s;
        }
        barrier();
    }
}
