// PolarQuant Q4 row scores: one 32-lane threadgroup per 82-byte row.
//
// A row holds a half norm, 128 4-bit codes (byte 2 + j/2, low nibble for even
// j) and a residual-sign byte. Lane l holds coordinates l, l + 32, l + 64 and
// l + 96. kernel_mul_mv_q4_polar_f32 reconstructs the row as the codec does
// (centroids, optional residual step, the unnormalised 128-point Walsh-Hadamard
// transform with the same stage order, then x 2^-7 x norm) and dots it with
// the query. kernel_mul_mv_q4_polar_preht_f32 takes a query that was already
// transformed and scores in the rotated domain: (norm / 128) * sum(y_j * Hq_j).
//
// Lanes are the threads' indices in their SIMD-group; only SIMD-group 0 of a
// threadgroup works, and lanes from 32 on (a wider SIMD-group) leave before
// any SIMD-group function. The host refuses pipelines whose SIMD-groups are
// narrower than 32 lanes.
#include <metal_stdlib>
using namespace metal;

struct PolarArgs {
    uint n_rows;
    uint head_dim;  // 128
    uint use_qjl;   // non-zero applies the residual bit
};

constant uint kRowBytes = 82;

constant float kPolarCentroids[16] = {
    -2.75435472f, -2.0935626f,  -1.64304149f, -1.27973974f,
    -0.962641001f, -0.67239213f, -0.397897094f, -0.131757781f,
     0.131757781f,  0.397897094f,  0.67239213f,  0.962641001f,
     1.27973974f,  1.64304149f,  2.0935626f,   2.75435472f,
};

// The residual sign vector (xorshift32 from state 42, bit 0 of each state):
// bit j set means +1.
constant uint kResidualSigns[4] = {0x3A34CB04u, 0xA3CBE854u, 0xDA7910F5u, 0x972526B1u};

static inline float load_half(device const uchar* p) {
    return float(as_type<half>(ushort(ushort(p[0]) | (ushort(p[1]) << 8))));
}

// Centroids (and residual step) of the lane's four coordinates.
static inline void polar_levels(device const uchar* row, uint lane, bool use_qjl, thread float* y) {
    const float c = as_type<float>(0x3D3504F3u);  // 1/sqrt(512)
    const float r = (row[66] & 1u) ? c : -c;
    for (uint k = 0; k < 4; ++k) {
        const uint j = lane + 32 * k;
        const uint byte = uint(row[2 + j / 2]);
        const uint code = (j & 1u) ? (byte >> 4) : (byte & 15u);
        y[k] = kPolarCentroids[code];
        if (use_qjl) {
            const float s = ((kResidualSigns[k] >> lane) & 1u) ? 1.0f : -1.0f;
            y[k] = fma(s, r, y[k]);
        }
    }
}

// Unnormalised transform over 128 coordinates spread as y[k] = x[lane + 32k]:
// half-widths 1..16 pair lanes, 32 and 64 pair the lane's own values.
static inline void hadamard128(thread float* y, uint lane) {
    for (uint h = 1; h < 32; h <<= 1) {
        for (uint k = 0; k < 4; ++k) {
            const float other = simd_shuffle_xor(y[k], ushort(h));
            y[k] = (lane & h) ? (other - y[k]) : (y[k] + other);
        }
    }
    float a = y[0], b = y[1];
    y[0] = a + b; y[1] = a - b;
    a = y[2]; b = y[3];
    y[2] = a + b; y[3] = a - b;
    a = y[0]; b = y[2];
    y[0] = a + b; y[2] = a - b;
    a = y[1]; b = y[3];
    y[1] = a + b; y[3] = a - b;
}

kernel void kernel_mul_mv_q4_polar_f32(device const uchar*  rows [[buffer(0)]],
                                       device const float*  q    [[buffer(1)]],
                                       device float*        out  [[buffer(2)]],
                                       constant PolarArgs&  args [[buffer(3)]],
                                       uint row  [[threadgroup_position_in_grid]],
                                       uint lane [[thread_index_in_simdgroup]],
                                       uint sg   [[simdgroup_index_in_threadgroup]]) {
    if (sg != 0 || lane >= 32 || args.head_dim != 128 || row >= args.n_rows) return;
    device const uchar* r = rows + ulong(row) * kRowBytes;
    const float rho = load_half(r);
    float y[4];
    polar_levels(r, lane, args.use_qjl != 0, y);
    hadamard128(y, lane);
    float acc = 0.0f;
    for (uint k = 0; k < 4; ++k) acc += ((y[k] * 0.0078125f) * rho) * q[lane + 32 * k];
    const float total = simd_sum(acc);
    if (lane == 0) out[row] = total;
}

kernel void kernel_mul_mv_q4_polar_preht_f32(device const uchar*  rows [[buffer(0)]],
                                             device const float*  q    [[buffer(1)]],
                                             device float*        out  [[buffer(2)]],
                                             constant PolarArgs&  args [[buffer(3)]],
                                             uint row  [[threadgroup_position_in_grid]],
                                             uint lane [[thread_index_in_simdgroup]],
                                             uint sg   [[simdgroup_index_in_threadgroup]]) {
    if (sg != 0 || lane >= 32 || args.head_dim != 128 || row >= args.n_rows) return;
    device const uchar* r = rows + ulong(row) * kRowBytes;
    const float rho = load_half(r);
    float y[4];
    polar_levels(r, lane, args.use_qjl != 0, y);
    float acc = 0.0f;
    for (uint k = 0; k < 4; ++k) acc += y[k] * q[lane + 32 * k];
    const float total = simd_sum(acc);
    if (lane == 0) out[row] = (total * 0.0078125f) * rho;
}
