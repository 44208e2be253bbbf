// Turbo4 key scores: one 32-lane threadgroup per 72-byte row.
//
// A row is four independent 18-byte sub-blocks; sub-block k covers values
// 32k..32k+31 with a half scale (the rms) and 16 bytes of 4-bit indices (byte
// 2 + j holds value j in its low and value j + 16 in its high nibble). Lane l
// reads value l of every sub-block; the query is taken in the transformed
// domain like the codec's reference dot product. All reads stay inside the row.
//
// Lanes are the threads' indices in their SIMD-group; only SIMD-group 0 of a
// threadgroup works, and lanes from 32 on (a wider SIMD-group) leave before
// any SIMD-group function. The host refuses pipelines whose SIMD-groups are
// narrower than 32 lanes.
#include <metal_stdlib>
using namespace metal;

struct TurboArgs {
    uint head_dim;        // 128
    uint n_rows;
    uint blocks_per_row;  // 4 sub-blocks; informational
    uint reserved0;       // 0
    uint reserved1;       // 0
};

struct TurboMultiArgs {
    uint head_dim;
    uint n_rows;
    uint blocks_per_row;
    uint reserved0;
    uint reserved1;
    uint rows_per_group;  // consecutive rows one threadgroup scores
};

constant uint kRowBytes = 72;

constant float kCentroids4[16] = {
    -2.7321365f, -2.0685055f, -1.6175243f, -1.2557391f,
    -0.9419147f, -0.6564307f, -0.3878412f, -0.1283243f,
     0.1283243f,  0.3878412f,  0.6564307f,  0.9419147f,
     1.2557391f,  1.6175243f,  2.0685055f,  2.7321365f,
};

static inline float load_half(device const uchar* p) {
    return float(as_type<half>(ushort(ushort(p[0]) | (ushort(p[1]) << 8))));
}

static inline float turbo4_row_dot(device const float* q, device const uchar* row, uint lane) {
    float acc = 0.0f;
    for (uint k = 0; k < 4; ++k) {
        device const uchar* sb = row + 18 * k;
        const float s = load_half(sb);
        const uint byte = uint(sb[2 + (lane % 16)]);
        const uint idx = lane < 16 ? (byte & 15u) : (byte >> 4);
        acc += q[32 * k + lane] * (kCentroids4[idx] * s);
    }
    return simd_sum(acc);
}

kernel void kernel_turbo4_dot(device const float*   q     [[buffer(0)]],
                              device const uchar*   rows  [[buffer(1)]],
                              device float*         out   [[buffer(2)]],
                              constant TurboArgs&   args  [[buffer(3)]],
                              uint row  [[threadgroup_position_in_grid]],
                              uint lane [[thread_index_in_simdgroup]],
                              uint sg   [[simdgroup_index_in_threadgroup]]) {
    if (sg != 0 || lane >= 32 || args.head_dim != 128 || row >= args.n_rows) return;
    const float total = turbo4_row_dot(q, rows + ulong(row) * kRowBytes, lane);
    if (lane == 0) out[row] = total;
}

kernel void kernel_turbo4_dot_multi(device const float*      q     [[buffer(0)]],
                                    device const uchar*      rows  [[buffer(1)]],
                                    device float*            out   [[buffer(2)]],
                                    constant TurboMultiArgs& args  [[buffer(3)]],
                                    uint group [[threadgroup_position_in_grid]],
                                    uint lane  [[thread_index_in_simdgroup]],
                                    uint sg    [[simdgroup_index_in_threadgroup]]) {
    if (sg != 0 || lane >= 32 || args.head_dim != 128) return;
    const uint n = max(args.rows_per_group, 1u);
    for (uint i = 0; i < n; ++i) {
        const ulong row = ulong(group) * n + i;
        if (row >= args.n_rows) return;
        const float total = turbo4_row_dot(q, rows + row * kRowBytes, lane);
        if (lane == 0) out[row] = total;
    }
}
