#version 450
// PolarQuant attention scores, one row per workgroup, one rotated coordinate
// per invocation. polar reconstructs the row in the query's domain (codes,
// residual, unnormalised 128-point Walsh-Hadamard transform, x 2^-7 x norm)
// and takes the dot product with the query. polar_preht (ORVIK_PREHT) takes a
// query already transformed by the same Walsh-Hadamard transform and scores
// in the rotated domain: (norm / 128) * sum_j y_j * (Hq)_j, as H is symmetric.
// Calling contract: common.glsl, "Polar family".

layout(local_size_x = 128) in;

layout(set = 0, binding = 0) readonly buffer Rows { uint rw[]; };
layout(set = 0, binding = 1) readonly buffer Query { float q[]; };
layout(set = 0, binding = 2) writeonly buffer Scores { float scores[]; };

layout(push_constant) uniform Push {
    uint n;
    uint head_dim;
    uint use_qjl;
    uint n_heads;
    uint n_kv_heads;
    uint reserved;
} pc;

#define ORVIK_ROWS rw
#include "polar_decode.glsl"

shared float sh[128];

void main() {
    uint H = orvik_one_if_zero(pc.n_heads);
    uint KV = orvik_one_if_zero(pc.n_kv_heads);
    uint n = pc.n;
    if (pc.head_dim != 128u || n == 0u || H % KV != 0u) return;
    if (!orvik_fits(H, 512u, uint(q.length()))) return;
    if (!orvik_fits(orvik_mul(KV, n), 82u, uint(rw.length()))) return;
    if (!orvik_fits(orvik_mul(H, n), 4u, uint(scores.length()))) return;
    uint r = gl_WorkGroupID.x;
    uint h = gl_WorkGroupID.y;
    if (r >= n || h >= H) return;
    uint kv = h / (H / KV);
    uint base = (kv * n + r) * 82u;
    uint j = gl_LocalInvocationID.x;

    float y = orvik_polar_coord(base, j, pc.use_qjl != 0u);
    float rho = orvik_polar_norm(base);
#ifdef ORVIK_PREHT
    float prod = y * q[h * 128u + j];
#else
    sh[j] = y;
    barrier();
    for (uint w = 1u; w < 128u; w <<= 1u) {
        if ((j & w) == 0u) {
            float a = sh[j];
            float b = sh[j + w];
            sh[j] = a + b;
            sh[j + w] = a - b;
        }
        barrier();
    }
    float prod = ((sh[j] * ORVIK_INV_128) * rho) * q[h * 128u + j];
    barrier();
#endif
    sh[j] = prod;
    barrier();
    for (uint w = 64u; w > 0u; w >>= 1u) {
        if (j < w) sh[j] += sh[j + w];
        barrier();
    }
    if (j == 0u) {
#ifdef ORVIK_PREHT
        scores[h * n + r] = (sh[0] * ORVIK_INV_128) * rho;
#else
        scores[h * n + r] = sh[0];
#endif
    }
}
