// QJL key scores: one 32-lane threadgroup per (query head, token).
//
// A key block is 32 sign bytes (bit j: projection j was positive) and a
// bfloat16 norm. Lane l takes sign byte l and adds +s or -s for the eight
// sketch values 8l..8l+7; the simdgroup sum times (norm * K) is the score,
// K = sqrt(pi/2)/256. Query head h reads key head h / (n_heads / n_kv_heads);
// keys lie key head after key head, token after token; scores head after head.
//
// Lanes are the threads' indices in their SIMD-group; only SIMD-group 0 of a
// threadgroup works, and lanes from 32 on (a wider SIMD-group) leave before
// any SIMD-group function. The host refuses pipelines whose SIMD-groups are
// narrower than 32 lanes.
#include <metal_stdlib>
using namespace metal;

struct QjlArgs {
    uint n_heads;
    uint n_kv_heads;
    uint n_tokens;
    uint proj_dim;  // 256: the only sketch length the format has
};

struct QjlMultiArgs {
    uint n_heads;
    uint n_kv_heads;
    uint n_tokens;
    uint proj_dim;
    uint tokens_per_group;  // consecutive tokens one threadgroup scores
};

constant uint kKeyBytes = 34;

static inline bool qjl_shape_ok(uint n_heads, uint n_kv_heads, uint proj_dim) {
    return proj_dim == 256 && n_kv_heads >= 1 && n_heads >= n_kv_heads &&
           n_heads % n_kv_heads == 0;
}

static inline float qjl_score(device const float* sketch, device const uchar* key, uint lane) {
    const uint signs = uint(key[lane]);
    float acc = 0.0f;
    for (uint b = 0; b < 8; ++b) {
        const float v = sketch[8 * lane + b];
        acc += ((signs >> b) & 1u) ? v : -v;
    }
    const float sum = simd_sum(acc);
    const float norm = as_type<float>((uint(key[32]) | (uint(key[33]) << 8)) << 16);
    return (norm * as_type<float>(0x3BA06C99u)) * sum;
}

kernel void kernel_attn_score_qjl1_256(device const float*  sketches [[buffer(0)]],
                                       device const uchar*  keys     [[buffer(1)]],
                                       device float*        out      [[buffer(2)]],
                                       constant QjlArgs&    args     [[buffer(3)]],
                                       uint2 tg   [[threadgroup_position_in_grid]],
                                       uint  lane [[thread_index_in_simdgroup]],
                                       uint  sg   [[simdgroup_index_in_threadgroup]]) {
    if (sg != 0 || lane >= 32 || !qjl_shape_ok(args.n_heads, args.n_kv_heads, args.proj_dim)) return;
    const uint h = tg.x, t = tg.y;
    if (h >= args.n_heads || t >= args.n_tokens) return;
    const uint kv = h / (args.n_heads / args.n_kv_heads);
    const ulong block = ulong(kv) * args.n_tokens + t;
    const float score = qjl_score(sketches + ulong(h) * 256, keys + block * kKeyBytes, lane);
    if (lane == 0) out[ulong(h) * args.n_tokens + t] = score;
}

kernel void kernel_attn_score_qjl1_256_multi(device const float*    sketches [[buffer(0)]],
                                             device const uchar*    keys     [[buffer(1)]],
                                             device float*          out      [[buffer(2)]],
                                             constant QjlMultiArgs& args     [[buffer(3)]],
                                             uint2 tg   [[threadgroup_position_in_grid]],
                                             uint  lane [[thread_index_in_simdgroup]],
                                             uint  sg   [[simdgroup_index_in_threadgroup]]) {
    if (sg != 0 || lane >= 32 || !qjl_shape_ok(args.n_heads, args.n_kv_heads, args.proj_dim)) return;
    const uint h = tg.x;
    if (h >= args.n_heads) return;
    const uint kv = h / (args.n_heads / args.n_kv_heads);
    const uint n = max(args.tokens_per_group, 1u);
    for (uint i = 0; i < n; ++i) {
        const ulong t = ulong(tg.y) * n + i;
        if (t >= args.n_tokens) return;
        const ulong block = ulong(kv) * args.n_tokens + t;
        const float score = qjl_score(sketches + ulong(h) * 256, keys + block * kKeyBytes, lane);
        if (lane == 0) out[ulong(h) * args.n_tokens + t] = score;
    }
}
