// Fused decode attention, QJL keys and TBQ3 values: one 32-lane threadgroup
// per (query head, query position).
//
// Keys are scored straight from their sign bits (as the QJL score kernel), the
// softmax runs as an online recurrence over the tokens in order (running
// maximum, rescaled sum and accumulator), and a value row is decoded only when
// its weight is non-zero. A value row is four 14-byte TBQ3 blocks; lane l
// decodes value l of each block (3-bit index, codebook x scale, the 32-point
// transform across lanes, the fork signs) and owns output dims l + 32k.
// Non-finite maxima give a zero row, a NaN score a NaN row, as the reference.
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
    uint  use_qjl;     // Polar values only; unused here
    uint  variant;     // 0: TBQ3 values
    float scale;       // softmax scale
    uint  causal;      // 1: a query attends to tokens up to its own position
    uint  q_pos;       // cache position of the last query
};

constant uint kKeyBytes = 34;
constant uint kValueRowBytes = 56;

constant float kTbq3Codebook[8] = {
    -2.1519456f, -1.3439093f, -0.7560053f, -0.2450942f,
     0.2450942f,  0.7560053f,  1.3439093f,  2.1519456f,
};

// Fork sign pattern: bit i set means -1.
constant uint kForkNegative = 0x5A69B4D2u;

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

// Value `lane` of one 14-byte block, decoded to the input domain.
static inline float tbq3_decode(device const uchar* blk, uint lane) {
    const float s = load_half(blk);
    const uint bit = 3 * lane;
    const uint shift = bit % 8;
    uint word = uint(blk[2 + bit / 8]);
    if (shift >= 6) word |= uint(blk[3 + bit / 8]) << 8;  // at most byte 13
    float v = kTbq3Codebook[(word >> shift) & 7u] * s;
    for (uint h = 1; h < 32; h <<= 1) {
        const float other = simd_shuffle_xor(v, ushort(h));
        v = (lane & h) ? (other - v) : (v + other);
    }
    v = v * as_type<float>(0x3E3504F3u);  // 1/sqrt(32)
    v = ((kForkNegative >> lane) & 1u) ? -v : v;
    return s == 0.0f ? 0.0f : v;
}

kernel void kernel_fused_attn_qjl_tbq3_f32(device const float*  sketches [[buffer(0)]],
                                           device const uchar*  keys     [[buffer(1)]],
                                           device const uchar*  values   [[buffer(2)]],
                                           device float*        out      [[buffer(3)]],
                                           constant FusedArgs&  args     [[buffer(4)]],
                                           uint2 tg   [[threadgroup_position_in_grid]],
                                           uint  lane [[thread_index_in_simdgroup]],
                                           uint  sg   [[simdgroup_index_in_threadgroup]]) {
    if (sg != 0 || lane >= 32 || args.head_dim != 128 || args.proj_dim != 256 || args.variant != 0) return;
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
        device const uchar* vrow = values + row * kValueRowBytes;
        for (uint k = 0; k < 4; ++k) acc[k] = fma(tbq3_decode(vrow + 14 * k, lane), e, acc[k]);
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
