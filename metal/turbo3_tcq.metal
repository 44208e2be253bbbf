// Turbo3 TCQ key scores: one 32-lane threadgroup per 52-byte block.
//
// Value k of a block is codebook entry c = the 9-bit window at stream bit 3k,
// read from the little-endian 16-bit word at byte 2 + 3k/8 (the highest word
// starts at byte 49, inside the block), times the block's half scale. The
// codebook (512 floats) comes in buffer 3. Lane l reads values l, l + 32,
// l + 64 and l + 96; the query is in the rotated domain, as for the reference.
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
    uint blocks_per_row;  // 1 block per row; informational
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

constant uint kRowBytes = 52;

static inline float load_half(device const uchar* p) {
    return float(as_type<half>(ushort(ushort(p[0]) | (ushort(p[1]) << 8))));
}

static inline float tcq_row_dot(device const float* q, device const uchar* row,
                                device const float* codebook, uint lane) {
    const float s = load_half(row);
    float acc = 0.0f;
    for (uint k = 0; k < 4; ++k) {
        const uint i = 32 * k + lane;
        const uint bit = 3 * i;
        device const uchar* w = row + 2 + bit / 8;
        const uint word = uint(w[0]) | (uint(w[1]) << 8);
        const uint c = (word >> (bit % 8)) & 0x1FFu;
        acc += q[i] * (codebook[c] * s);
    }
    return simd_sum(acc);
}

kernel void kernel_turbo3_tcq_dot(device const float*   q         [[buffer(0)]],
                                  device const uchar*   rows      [[buffer(1)]],
                                  device float*         out       [[buffer(2)]],
                                  device const float*   codebook  [[buffer(3)]],
                                  constant TurboArgs&   args      [[buffer(4)]],
                                  uint row  [[threadgroup_position_in_grid]],
                                  uint lane [[thread_index_in_simdgroup]],
                                  uint sg   [[simdgroup_index_in_threadgroup]]) {
    if (sg != 0 || lane >= 32 || args.head_dim != 128 || row >= args.n_rows) return;
    const float total = tcq_row_dot(q, rows + ulong(row) * kRowBytes, codebook, lane);
    if (lane == 0) out[row] = total;
}

kernel void kernel_turbo3_tcq_dot_multi(device const float*      q         [[buffer(0)]],
                                        device const uchar*      rows      [[buffer(1)]],
                                        device float*            out       [[buffer(2)]],
                                        device const float*      codebook  [[buffer(3)]],
                                        constant TurboMultiArgs& args      [[buffer(4)]],
                                        uint group [[threadgroup_position_in_grid]],
                                        uint lane  [[thread_index_in_simdgroup]],
                                        uint sg    [[simdgroup_index_in_threadgroup]]) {
    if (sg != 0 || lane >= 32 || args.head_dim != 128) return;
    const uint n = max(args.rows_per_group, 1u);
    for (uint i = 0; i < n; ++i) {
        const ulong row = ulong(group) * n + i;
        if (row >= args.n_rows) return;
        const float total = tcq_row_dot(q, rows + row * kRowBytes, codebook, lane);
        if (lane == 0) out[row] = total;
    }
}
