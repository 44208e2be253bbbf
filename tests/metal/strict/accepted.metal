// A kernel that uses the stand-in's declarations the way Metal allows: the
// strict check must accept it, so that a failing kernel fails for its own
// sake and not for a gap in the stand-in.
#include <metal_stdlib>
using namespace metal;

struct Args {
  uint n;
  float scale;
};

constant float kTable[4] = {0.25f, 0.5f, 0.75f, 1.0f};
constant uint kMask = 0x3u;

static inline float table_at(constant float* table, uint i) { return table[i & kMask]; }

// Threadgroup pointers are declared as in Metal (no kernel here can receive
// one: the stand-in has no [[threadgroup(n)]]).
inline void stage(threadgroup float* shared, uint i, float v) { shared[i] = v; }

static inline float4 load4(device const float* p, ulong row) {
  device const float4* v = reinterpret_cast<device const float4*>(p + 4 * row);
  return v[0];
}

static inline void accumulate(thread float* acc, float4 v) {
  for (uint k = 0; k < 4; ++k) acc[k] += v[k];
}

[[max_total_threads_per_threadgroup(64)]]
kernel void accepted(device const float*  in    [[buffer(0)]],
                     device const uchar*  bytes [[buffer(1)]],
                     device float*        out   [[buffer(2)]],
                     constant Args&       args  [[buffer(3)]],
                     uint2  group [[threadgroup_position_in_grid]],
                     uint   lane  [[thread_index_in_simdgroup]],
                     uint   sg    [[simdgroup_index_in_threadgroup]],
                     ushort width [[threads_per_simdgroup]],
                     uint3  grid  [[thread_position_in_grid]]) {
  if (sg != 0 || lane >= 32 || group.x >= args.n) return;
  const float4 v = load4(in, ulong(group.x) * 32 + lane);
  float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  accumulate(acc, v);
  const float2 xy = v.xy + v.zw;
  const float2 pair = float2{xy.y, xy.x};
  const half h = half(v.x) * 0.5h;
  const uint bits = as_type<uint>(v.x) ^ as_type<uint>(half2{h, h});
  const uint4 lanes = as_type<uint4>(v);
  const float s = simd_sum(acc[0] + pair.x) + simd_shuffle_xor(v.y, ushort(16));
  const float4 sum4 = simd_sum(v);
  const int votes = simd_sum(int(lane & 1u));
  const float first = simd_broadcast(s, ushort(0)) + simd_shuffle_down(s, ushort(1));
  const uint code = uint(bytes[lane]) | (uint(bytes[lane + 1]) << 8);
  const float norm = as_type<float>(code << 16);
  const uint n = max(args.n, 1u) + clamp(lane, 0u, 31u) + extract_bits(code, 0u, 4u);
  const float e = fast::exp(norm - s) + precise::sqrt(fabs(s)) + fma(norm, s, first);
  const bool finite = isfinite(e) && !isnan(norm);
  simdgroup_barrier(mem_flags::mem_none);
  if (lane == 0) {
    out[group.x] = finite ? e * args.scale + table_at(kTable, n) + sum4.w + float(votes) +
                                float(lanes.x ^ bits) + float(width) + float(grid.z)
                          : 0.0f;
  }
}
