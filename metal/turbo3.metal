// Turbo3 key scores: one 32-lane threadgroup per 56-byte row.
//
// A row is four 14-byte sub-blocks; sub-block k covers values 32k..32k+31 and
// holds a half scale, 8 bytes of two low index bits per value and 4 bytes of
// one high index bit per value. Lane l reads value l of every sub-block, scales
// its centroid and multiplies it with the query, which is taken in the rotated
// domain like the codec's reference dot product. Every read stays inside the
// row, whatever its bytes hold.
//
// Lanes are the threads' indices in their SIMD-group; only SIMD-group 0 of a
// threadgroup works, and lanes from 32 on (a wider SIMD-group) leave before
// any SIMD-group function. The host refuses pipelines whose SIMD-groups are
// narrower than 32 lanes.
#include <metal_stdlib>
using namespace metal;

struct TurboArgs {
    uint head_dim;        // 128: the only row length the format has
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

constant uint kRowBytes = 56;

constant float kCentroids3[8] = {
    -0.190685f, -0.117832f, -0.065717f, -0.02146f,
     0.02146f,   0.065717f,  0.117832f,  0.190685f,
};

static inline float load_half(device const uchar* p) {
    return float(as_type<half>(ushort(ushort(p[0]) | (ushort(p[1]) << 8))));
}

static inline float turbo3_row_dot(device const float* q, device const uchar* row, uint lane) {
    float acc = 0.0f;
    for (uint k = 0; k < 4; ++k) {
        device const uchar* sb = row + 14 * k;
        const float s = load_half(sb);
        const uint lo = (uint(sb[2 + lane / 4]) >> (2 * (lane % 4))) & 3u;
        const uint hi = (uint(sb[10 + lane / 8]) >> (lane % 8)) & 1u;
        acc += q[32 * k + lane] * (kCentroids3[hi * 4 + lo] * s);
    }
    return simd_sum(acc);
}

kernel void kernel_turbo3_dot(device const float*   q     [[buffer(0)]],
                              device const uchar*   rows  [[buffer(1)]],
                              device float*         out   [[buffer(2)]],
                              constant TurboArgs&   args  [[buffer(3)]],
                              uint row  [[threadgroup_position_in_grid]],
                              uint lane [[thread_index_in_simdgroup]],
                              uint sg   [[simdgroup_index_in_threadgroup]]) {
    if (sg != 0 || lane >= 32 || args.head_dim != 128 || row >= args.n_rows) return;
    const float total = turbo3_row_dot(q, rows + ulong(row) * kRowBytes, lane);
    if (lane == 0) out[row] = total;
}

kernel void kernel_turbo3_dot_multi(device const float*      q     [[buffer(0)]],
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
        const float total = turbo3_row_dot(q, rows + row * kRowBytes, lane);
        if (lane == 0) out[row] = total;
    }
}
