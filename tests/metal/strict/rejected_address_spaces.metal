// Pointers and references that Metal refuses to convert between address
// spaces, and writes to the read-only constant space. Each marked line must
// fail the strict check with the diagnostic it names (clang -verify).
#include <metal_stdlib>
using namespace metal;

struct Args {
  uint n;
};

constant float kTable[2] = {1.0f, 2.0f};

static inline float read_constant(constant float* p) { return p[0]; }
static inline void write_device(device float* p, float v) { p[0] = v; }
inline void write_threadgroup(threadgroup float* p, float v) { p[0] = v; }

kernel void wrong_spaces(device const float* in   [[buffer(0)]],
                         device float*       out  [[buffer(1)]],
                         constant Args&      args [[buffer(2)]],
                         uint lane [[thread_index_in_simdgroup]]) {
  float local = read_constant(in);  // expected-error {{no matching function for call to 'read_constant'}}
  write_device(&local, 1.0f);       // expected-error {{no matching function for call to 'write_device'}}
  write_threadgroup(out, 1.0f);     // expected-error {{no matching function for call to 'write_threadgroup'}}
  device const float* alias = kTable;  // expected-error {{cannot initialize a variable of type}}
  args.n = lane;                    // expected-error {{cannot assign to variable 'args' with const-qualified type}}
  kTable[0] = local;                // expected-error {{cannot assign to variable 'kTable' with const-qualified type}}
  out[lane] = local + alias[0];
}
