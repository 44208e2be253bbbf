// Type rules of Metal the strict check enforces: as_type between types of the
// same size only, no double, no implicit conversion between vector types, no
// silent narrowing to half.
#include <metal_stdlib>
using namespace metal;

struct Pair {
  ushort lo, hi;
};

kernel void wrong_types(device const float* in  [[buffer(0)]],
                        device float*       out [[buffer(1)]],
                        uint lane [[thread_index_in_simdgroup]]) {
  const float x = in[lane];
  const uint a = as_type<uint>(half(x));  // expected-error@metal_stdlib:* {{as_type converts between types of the same size}}
  const uint b = as_type<uint>(Pair{1, 2});  // expected-error@metal_stdlib:* {{as_type converts between scalar and vector types}}
  const float c = x * 0.5;  // expected-error {{implicit conversion loses floating-point precision: 'double' to 'const float'}} expected-error {{implicit conversion increases floating-point precision: 'const float' to 'double'}}
  double d = 1;  // expected-error {{attempt to use a poisoned identifier}}
  const int4 v = float4(x);  // expected-error {{cannot initialize a variable of type 'const metal::int4'}}
  const half h = x;  // expected-error {{implicit conversion loses floating-point precision: 'const float' to 'const half'}}
  out[lane] = float(a + b) + c + float(d) + float(v.x) + float(h);
}
