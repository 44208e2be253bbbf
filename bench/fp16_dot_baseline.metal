#include <metal_stdlib>
using namespace metal;

// Unquantised baseline: one 32-lane threadgroup scores one block of head_dim
// half-precision keys against a float query. Lanes are the threads' indices
// in their SIMD-group; only SIMD-group 0 of a threadgroup works.
struct Fp16RefArgs {
    uint head_dim;
    uint n_blocks;
};

kernel void fp16_dot_baseline(device const float* q        [[buffer(0)]],
                              device const half*  k        [[buffer(1)]],
                              device float*       scores   [[buffer(2)]],
                              constant Fp16RefArgs& args   [[buffer(3)]],
                              uint block [[threadgroup_position_in_grid]],
                              uint lane  [[thread_index_in_simdgroup]],
                              uint sg    [[simdgroup_index_in_threadgroup]]) {
    if (sg != 0 || lane >= 32 || block >= args.n_blocks) return;
    device const half* row = k + (ulong)block * args.head_dim;
    float acc = 0.0f;
    for (uint i = lane; i < args.head_dim; i += 32) {
        acc += float(row[i]) * q[i];
    }
    float total = simd_sum(acc);
    if (lane == 0) scores[block] = total;
}
