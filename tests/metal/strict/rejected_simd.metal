// SIMD-group functions called outside their documented argument types: lane
// masks, deltas and lane ids are ushort; values are integer or floating-point
// scalars or vectors; the bitwise reductions take integers only.
#include <metal_stdlib>
using namespace metal;

kernel void wrong_simd(device const float* in  [[buffer(0)]],
                       device float*       out [[buffer(1)]],
                       uint lane [[thread_index_in_simdgroup]]) {
  const float x = in[lane];
  const float a = simd_shuffle_xor(x, lane);  // expected-error {{implicit conversion loses integer precision: 'uint' (aka 'unsigned int') to 'ushort'}}
  const float b = simd_shuffle_down(x, int(lane));  // expected-error {{implicit conversion loses integer precision: 'int' to 'ushort'}}
  const bool c = simd_sum(x > 0.0f);  // expected-error {{no matching function for call to 'simd_sum'}}
  const float d = simd_and(x);  // expected-error {{no matching function for call to 'simd_and'}}
  const float e = simd_broadcast(in, ushort(0))[0];  // expected-error {{no matching function for call to 'simd_broadcast'}}
  out[lane] = a + b + float(c) + d + e;
}
