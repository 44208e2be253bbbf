// Fused decode attention, QJL keys and PolarQuant values: one 32-lane
// threadgroup per (query head, query position).
//
// As the TBQ3 variant: keys scored from their sign bits, an online softmax over
// the tokens in order, and a value row reconstructed only when its weight is
// non-zero. A value row is one 82-byte Polar row; lane l holds coordinates
// l + 32k, reconstructed as the codec does (centroids, optional residual step,
// the unnormalised 128-point transform, x 2^-7 x norm).
//
// Lanes are the threads' indices in their SIMD-group; only SIMD-group 0 of a
// threadgroup works, and lanes from 32 on (a wider SIMD-group) leave before
// any SIMD-group function. The host refuses pipelines whose SIMD-groups are
// narrower than 32 lanes.
#include <metal_stdlib>
using namespace metal;

struct FusedArgs {
    uint  head_dim;    // 128
    uint  proj_dim;    // 256
    uint  n_heads;
    uint  n_kv_heads;
    uint  n_q_pos;     // queries per head: the last n_q_pos positions ending at q_pos
    uint  n_kv;        // cached tokens per key/value head
    uint  use_qjl;     // non-zero applies the Polar residual bit
    uint  variant;     // 1: Polar values
    float scale;       // softmax scale
    uint  causal;      // 1: a query attends to tokens up to its own position
    uint  q_pos;       // cache position of the last query
};

constant uint kKeyBytes = 34;
constant uint kValueRowBytes = 82;

constant float kPolarCentroids[16] = {
    -2.75435472f, -2.0935626f,  -1.64304149f, -1.27973974f,
    -0.962641001f, -0.67239213f, -0.397897094f, -0.131757781f,
     0.131757781f,  0.397897094f,  0.67239213f,  0.962641001f,
     1.27973974f,  1.64304149f,  2.0935626f,   2.75435472f,
};

// The residual sign vector: bit j set means +1.
constant uint kResidualSigns[4] = {0x3A34CB04u, 0xA3CBE854u, 0xDA7910F5u, 0x972526B1u};

static inline float load_half(device const uchar* p) {
    return float(as_type<half>(ushort(ushort(p[0]) | (ushort(p[1]) << 8))));
}

// Classes of a score, told apart on bits and never by isnan() or isinf().
enum ScoreClass : uint { kFinite = 0, kNaN = 1, kPosInf = 2, kNegInf = 3 };

static inline uint class_of_bits(uint bits) {
    if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return kNaN;
    if (bits == 0x7F800000u) return kPosInf;
    if (bits == 0xFF800000u) return kNegInf;
    return kFinite;
}

// The scaled score of one key, scale x ((norm x K) x sum), and its class (the
// same in every lane). The default compile options can mean fast math (the
// benchmark keeps them), under which the compiler may assume that no value is
// NaN or infinite and fold any test of an arithmetic result's class. So a key
// whose bfloat16 norm is NaN or infinite (its exponent bits all ones; the
// random key bytes of the benchmark have such norms) is classified from those
// stored bits, and the norm never enters the arithmetic: a NaN norm or scale
// gives NaN; an infinite norm gives the sign of norm x sum x scale, or NaN when
// sum or scale is zero (inf x 0). A finite norm can still overflow the product
// to an infinity; that result is classified from its bits, which is exact
// where the math mode keeps infinities (the graph backend compiles with safe
// math).
static inline float qjl_score(device const float* sketch, device const uchar* key, uint lane,
                              float scale, thread uint& cls) {
    const uint signs = uint(key[lane]);
    float acc = 0.0f;
    for (uint b = 0; b < 8; ++b) {
        const float v = sketch[8 * lane + b];
        acc += ((signs >> b) & 1u) ? v : -v;
    }
    const float sum = simd_sum(acc);
    const uint norm_bits = uint(key[32]) | (uint(key[33]) << 8);
    if ((norm_bits & 0x7F80u) == 0x7F80u) {
        const uint scale_bits = as_type<uint>(scale);
        if ((norm_bits & 0x7Fu) != 0 || (scale_bits & 0x7FFFFFFFu) > 0x7F800000u || sum == 0.0f ||
            scale == 0.0f) {
            cls = kNaN;
        } else {
            const uint negative = (norm_bits >> 15) ^ (sum < 0.0f ? 1u : 0u) ^ (scale_bits >> 31);
            cls = negative != 0 ? kNegInf : kPosInf;
        }
        return 0.0f;
    }
    const float s = scale * ((as_type<float>(norm_bits << 16) * as_type<float>(0x3BA06C99u)) * sum);
    cls = class_of_bits(as_type<uint>(s));
    return s;
}

// Coordinates lane + 32k of one Polar row, reconstructed.
static inline void polar_decode(device const uchar* row, uint lane, bool use_qjl, thread float* y) {
    const float c = as_type<float>(0x3D3504F3u);  // 1/sqrt(512)
    const float r = (row[66] & 1u) ? c : -c;
    for (uint k = 0; k < 4; ++k) {
        const uint j = lane + 32 * k;
        const uint byte = uint(row[2 + j / 2]);
        y[k] = kPolarCentroids[(j & 1u) ? (byte >> 4) : (byte & 15u)];
        if (use_qjl) y[k] = fma(((kResidualSigns[k] >> lane) & 1u) ? 1.0f : -1.0f, r, y[k]);
    }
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
    const float rho = load_half(row);
    for (uint k = 0; k < 4; ++k) y[k] = (y[k] * 0.0078125f) * rho;
}

kernel void kernel_fused_attn_qjl_polar_f32(device const float*  sketches [[buffer(0)]],
                                            device const uchar*  keys     [[buffer(1)]],
                                            device const uchar*  values   [[buffer(2)]],
                                            device float*        out      [[buffer(3)]],
                                            constant FusedArgs&  args     [[buffer(4)]],
                                            uint2 tg   [[threadgroup_position_in_grid]],
                                            uint  lane [[thread_index_in_simdgroup]],
                                            uint  sg   [[simdgroup_index_in_threadgroup]]) {
    if (sg != 0 || lane >= 32 || args.head_dim != 128 || args.proj_dim != 256 || args.variant != 1) return;
    if (args.n_kv_heads < 1 || args.n_heads < args.n_kv_heads ||
        args.n_heads % args.n_kv_heads != 0) return;
    const uint h = tg.x, qi = tg.y;
    if (h >= args.n_heads || qi >= args.n_q_pos) return;
    const uint kv = h / (args.n_heads / args.n_kv_heads);
    ulong n_tok = args.n_kv;
    if (args.causal != 0) {
        const ulong back = ulong(args.n_q_pos - 1 - qi);
        const ulong visible = ulong(args.q_pos) < back ? 0 : ulong(args.q_pos) - back + 1;
        if (visible < n_tok) n_tok = visible;
    }
    const ulong q_row = ulong(qi) * args.n_heads + h;
    device const float* sketch = sketches + q_row * 256;
    const bool use_qjl = args.use_qjl != 0;

    // Non-finite scores never enter the arithmetic: a NaN score makes the row
    // NaN (as its weight would), a -inf score has weight zero, a +inf score
    // makes the row zero. There is no -inf sentinel either: have_max says
    // whether m holds a score yet.
    bool have_max = false, saw_nan = false, saw_pos_inf = false;
    float m = 0.0f, sum = 0.0f;
    float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (ulong t = 0; t < n_tok; ++t) {
        const ulong row = ulong(kv) * args.n_kv + t;
        uint cls;
        const float s = qjl_score(sketch, keys + row * kKeyBytes, lane, args.scale, cls);
        if (cls == kNaN) {
            saw_nan = true;
            continue;
        }
        if (cls == kNegInf) continue;
        if (cls == kPosInf) {
            saw_pos_inf = true;
            break;
        }
        if (!have_max || s > m) {
            const float f = have_max ? exp(m - s) : 0.0f;
            for (uint k = 0; k < 4; ++k) acc[k] *= f;
            sum *= f;
            m = s;
            have_max = true;
        }
        const float e = exp(s - m);
        if (e == 0.0f) continue;  // weight zero: the value row is not read
        sum += e;
        float v[4];
        polar_decode(values + row * kValueRowBytes, lane, use_qjl, v);
        for (uint k = 0; k < 4; ++k) acc[k] = fma(v[k], e, acc[k]);
    }
    // No finite maximum (no tokens, only NaN or -inf scores, or a +inf score): a
    // zero row; a NaN score beside a finite maximum: a NaN row. The row is
    // chosen on bits, so that no float operation meets the NaN.
    const bool zero_row = !have_max || saw_pos_inf;
    const uint fill = zero_row ? 0u : 0x7FC00000u;
    const float inv = zero_row ? 0.0f : 1.0f / sum;
    device float* o = out + q_row * 128;
    for (uint k = 0; k < 4; ++k) {
        o[32 * k + lane] = as_type<float>((zero_row || saw_nan) ? fill : as_type<uint>(acc[k] * inv));
    }
}
