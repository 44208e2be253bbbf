// Attribute spellings that are not Metal's are unknown attributes, which the
// strict check (warnings as errors) refuses.
#include <metal_stdlib>
using namespace metal;

kernel void wrong_attributes(device const float* in  [[buffers(0)]],  // expected-error {{unknown attribute 'buffers' ignored}}
                             device float*       out [[buffer(1)]],
                             uint lane [[thread_index_in_simd_group]],  // expected-error {{unknown attribute 'thread_index_in_simd_group' ignored}}
                             uint row  [[threadgroup_position]]) {  // expected-error {{unknown attribute 'threadgroup_position' ignored}}
  out[row] = in[lane];
}
