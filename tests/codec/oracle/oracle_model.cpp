// Independent scalar model of the codec (see oracle_model.h).
#include "oracle_model.h"

#include "bits.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace om {

namespace {

// Floats are written as raw bit patterns through this helper so that constants do not depend on
// how a decimal literal is rounded.
float fbits(uint32_t b) { return orvik_test::from_bits(b); }
uint32_t ubits(float f) { return orvik_test::bits(f); }

// A character other than '+' counts as minus, and s must hold at least n characters because no
// terminator is checked.
void signs_from(const char *s, float *out, int n) {
    for (int i = 0; i < n; ++i) out[i] = s[i] == '+' ? 1.0f : -1.0f;
}

// Clearing the sign bit while walking the negative half backwards keeps the whole table ascending,
// which the threshold scans and binary searches rely on. The output holds 2 * n_neg entries, plus
// one for the zero: 4 negatives give the 8 levels of C3, and 3 with a zero give the 7 thresholds
// of MID3.
void sym(const uint32_t *neg, int n_neg, bool middle_zero, float *out) {
    // neg[0..n_neg) are the negative half in ascending order; the rest mirrors it.
    int n = 0;
    for (int i = 0; i < n_neg; ++i) out[n++] = fbits(neg[i]);
    if (middle_zero) out[n++] = 0.0f;
    for (int i = n_neg - 1; i >= 0; --i) out[n++] = fbits(neg[i] & 0x7FFFFFFFu);
}

const float K_QJL = fbits(0x3BA06C99u);
const float FLOOR = fbits(0x2EDBE6FFu);  // 1e-10

}  // namespace

// These tables are filled by the constructor of init_tables during static initialisation. Code run
// from a static initialiser in another translation unit may still see them as zeros.
float SIGNS1[128], SIGNS2[128], FORK[32];
float C3[8], MID3[7], C4[16], MID4[15], TBQ3CB[8], TBQ4CB[16];
float POLAR_C[16], POLAR_B[15];
const float *TCQ_CB = ORVIK_TURBO3_TCQ_CODEBOOK;

namespace {
struct Init {
    Init() {
        const char *s1 = "-++--+-+--+++++++-+-+--+++-++---"
                         "-++-++-+-++--+-++++-----+-++++-+"
                         "--+---+---+---+++--+++--++-++-+-"
                         "-++-+-+-++++-+-++-++-----++-++-+";
        const char *s2 = "++++-++-+---+---++--+-+-+--+-+++"
                         "++---+------+++-+-+++--+------++"
                         "+-+----+-+-+--++-+-++-+----+--+-"
                         "+-+++--+-+-++--+-+-++-+-+-----+-";
        signs_from(s1, SIGNS1, 128);
        signs_from(s2, SIGNS2, 128);
        signs_from("+-++-+--++-+--+--++-+--++-+--+-+", FORK, 32);
        const uint32_t c3[] = {0xBE4342EE, 0xBDF151E7, 0xBD8696A2, 0xBCAFCCE2};
        sym(c3, 4, false, C3);
        const uint32_t m3[] = {0xBE1DF612, 0xBDBBF488, 0xBD328A61};
        sym(m3, 3, true, MID3);
        const uint32_t c4[] = {0xC02EDB53, 0xC0046265, 0xBFCF0B09, 0xBFA0BC0F,
                               0xBF712152, 0xBF280BD8, 0xBEC6931F, 0xBE036772};
        sym(c4, 8, false, C4);
        // Turbo4 and TBQ4 share the same 16 levels but choose among them differently:
        // quantize_turbo4 compares with the thresholds in MID4, while tbq_index compares distances
        // to the levels themselves.
        sym(c4, 8, false, TBQ4CB);
        const uint32_t m4[] = {0xC0199EDC, 0xBFEBE7EA, 0xBFB7E38C, 0xBF8CA65C, 0xBF4C9695, 0xBF05AAB4, 0xBE84236E};
        sym(m4, 7, true, MID4);
        const uint32_t t3[] = {0xC009B97A, 0xBFAC0538, 0xBF418990, 0xBE7AF9F9};
        sym(t3, 4, false, TBQ3CB);
        const uint32_t pc[] = {0xC0304759, 0xC005FCEE, 0xBFD24F2F, 0xBFA3CE83,
                               0xBF766FA4, 0xBF2C21E4, 0xBECBB92B, 0xBE06EB83};
        sym(pc, 8, false, POLAR_C);
        const uint32_t pb[] = {0xC01B2224, 0xBFEF2486, 0xBFBB0ED9, 0xBF8F832A, 0xBF5148C4, 0xBF08FF3D, 0xBE879776};
        sym(pb, 7, true, POLAR_B);
    }
} init_tables;
}  // namespace

// ---------------------------------------------------------------- halves

uint16_t f32_to_f16(float f) {
    const uint32_t b = ubits(f);
    const uint32_t s = (b >> 16) & 0x8000u;
    const uint32_t e = (b >> 23) & 0xFFu;
    const uint32_t m = b & 0x7FFFFFu;
    // Infinity keeps its sign, and a NaN becomes a quiet NaN whose payload is dropped.
    if (e == 255) return static_cast<uint16_t>(s | 0x7C00u | (m != 0 ? 0x0200u : 0u));
    if (e >= 143) return static_cast<uint16_t>(s | 0x7C00u);
    // Rebiasing the exponent from 127 to 15 subtracts 112. The highest dropped bit is added to the
    // result, so ties round away from zero rather than to even. A carry out of the mantissa runs
    // into the exponent as intended: 65520 has e = 142 and m = 0x7FF000, giving 0x7BFF + 1 =
    // 0x7C00, which is infinity.
    if (e >= 113) {
        const uint32_t r = (m >> 12) & 1u;
        return static_cast<uint16_t>(s | ((((e - 112) << 10) | (m >> 13)) + r));
    }
    // Half subnormals count in steps of 2^-24, so the implicit leading one is made explicit and
    // shifted down. At e = 102, a value of exactly 2^-25 shifts to 0 but its rounding bit is 1, so
    // it becomes the smallest subnormal. Smaller exponents fall through to a signed zero.
    if (e >= 102) {
        const uint32_t M = m | 0x800000u;
        return static_cast<uint16_t>(s | ((M >> (126 - e)) + ((M >> (125 - e)) & 1u)));
    }
    return static_cast<uint16_t>(s);
}

float f16_to_f32(uint16_t h) {
    const uint32_t S = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t E = (h >> 10) & 0x1Fu;
    const uint32_t f = h & 0x3FFu;
    if (E == 31) return fbits(S | 0x7F800000u | (f << 13));
    if (E >= 1) return fbits(S | ((E + 112) << 23) | (f << 13));
    if (f == 0) return fbits(S);
    // A subnormal equals f * 2^-24, so its highest set bit p becomes the implicit one of a normal
    // float with biased exponent 127 - 24 + p = 103 + p. For f = 1, p is 0 and the result is
    // 2^-24. The loop ends because f = 0 has already returned.
    int p = 9;
    while (!((f >> p) & 1u)) --p;
    return fbits(S | (static_cast<uint32_t>(103 + p) << 23) | ((f << (23 - p)) & 0x7FFFFFu));
}

// ---------------------------------------------------------------- transforms

// The unnormalised Walsh-Hadamard butterflies, in float for the model and in
// double for the inverses.
template <class T>
static void butterflies(T *x, int n) {
    // Works in place and needs n to be a power of two. At each stride h, an index with bit h set
    // is skipped because it was already updated as the partner of j - h. Running the whole
    // transform twice multiplies the input by n, so callers supply the scaling.
    for (int h = 1; h < n; h *= 2) {
        for (int j = 0; j < n; ++j) {
            if (j & h) continue;
            const T a = x[j];
            const T b = x[j + h];
            x[j] = a + b;
            x[j + h] = a - b;
        }
    }
}

// Both sign flips and the scaled transform preserve length up to rounding, so a unit vector stays
// a unit vector. The order matters: unrotate undoes these steps in reverse, with SIGNS2 first and
// SIGNS1 last.
void rotate_forward(float *x) {
    for (int i = 0; i < 128; ++i) x[i] = x[i] * SIGNS1[i];
    butterflies(x, 128);
    const float k = fbits(0x3DB504F3u);
    for (int i = 0; i < 128; ++i) x[i] = x[i] * k;
    for (int i = 0; i < 128; ++i) x[i] = x[i] * SIGNS2[i];
}

// With the factor 1/sqrt(32) folded in, this transform is its own inverse up to rounding, which is
// why tbq_finish can call it for decoding.
void hadamard32(float *x) {
    butterflies(x, 32);
    const float k = fbits(0x3E3504F3u);
    for (int i = 0; i < 32; ++i) x[i] = x[i] * k;
}

void unrotate(const float *y, double *x) {
    for (int i = 0; i < 128; ++i) x[i] = static_cast<double>(y[i]) * static_cast<double>(SIGNS2[i]);
    butterflies(x, 128);
    for (int i = 0; i < 128; ++i) x[i] = x[i] / std::sqrt(128.0) * static_cast<double>(SIGNS1[i]);
}

// Inverts the sign flip and transform that quantize_turbo4 applies to each group of 32. The FORK
// signs come last here because they came first there.
void untransform32(const float *y, double *x) {
    for (int i = 0; i < 32; ++i) x[i] = y[i];
    butterflies(x, 32);
    for (int i = 0; i < 32; ++i) x[i] = x[i] / std::sqrt(32.0) * static_cast<double>(FORK[i]);
}

static uint16_t rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
static void wr16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The product of two floats is exact in double, so rounding happens only in the running sum, taken
// in index order, and once in the final conversion to float.
static float ddot(const float *q, const float *v) {
    double acc = 0.0;
    for (int i = 0; i < 128; ++i) {
        const double p = static_cast<double>(q[i]) * static_cast<double>(v[i]);
        acc = acc + p;
    }
    return static_cast<float>(acc);
}

// Steps shared by the Turbo3 group and the TCQ block: normalise and rotate.
float normalise_rotate(const float *src, float *u) {
    float x[128];
    std::memcpy(x, src, sizeof x);
    float sum = 0.0f;
    for (int i = 0; i < 128; ++i) {
        const float sq = x[i] * x[i];
        sum = sum + sq;
    }
    const float norm = std::sqrt(sum);
    float inv = 0.0f;
    if (norm > FLOOR) inv = 1.0f / norm;
    for (int i = 0; i < 128; ++i) u[i] = x[i] * inv;
    rotate_forward(u);
    return norm;
}

// ---------------------------------------------------------------- Turbo3

void quantize_turbo3(const float *src, uint8_t dst[56]) {
    float u[128];
    const float norm = normalise_rotate(src, u);
    float acc = 0.0f;
    for (int k = 0; k < 4; ++k) {
        uint8_t *sb = dst + 14 * k;
        std::memset(sb + 2, 0, 12);
        for (int j = 0; j < 32; ++j) {
            const float v = u[32 * k + j];
            int idx;
            if (v < MID3[0]) idx = 0;
            else if (v < MID3[1]) idx = 1;
            else if (v < MID3[2]) idx = 2;
            else if (v < 0.0f) idx = 3;
            else if (v < MID3[4]) idx = 4;
            else if (v < MID3[5]) idx = 5;
            else if (v < MID3[6]) idx = 6;
            else idx = 7;
            // Splits the 3-bit index over two bit planes. With j = 5 and idx = 6, the low part 2
            // goes into sb[3] shifted left by 2, and the high bit sets bit 5 of sb[10].
            sb[2 + j / 4] = static_cast<uint8_t>(sb[2 + j / 4] | ((idx & 3) << (2 * (j % 4))));
            if (idx >= 4) sb[10 + j / 8] = static_cast<uint8_t>(sb[10 + j / 8] | (1 << (j % 8)));
            const float c = C3[idx];
            acc = std::fma(c, c, acc);
        }
    }
    // The chosen levels do not form a unit vector, so dividing the norm by their length r makes
    // the decoded row as long as the input, apart from half-float rounding. A zero row still
    // receives indices, but its scale of 0 cancels them on decoding.
    const float r = std::sqrt(acc);
    float scale = norm;
    if (r > FLOOR) scale = norm / r;
    const uint16_t h = f32_to_f16(scale);
    for (int k = 0; k < 4; ++k) wr16(dst + 14 * k, h);
}

// The output stays in the rotated domain; unrotate is needed to return to the input domain.
void dequantize_turbo3(const uint8_t src[56], float *dst) {
    for (int k = 0; k < 4; ++k) {
        const uint8_t *sb = src + 14 * k;
        const float s = f16_to_f32(rd16(sb));
        for (int j = 0; j < 32; ++j) {
            const int lo = (sb[2 + j / 4] >> (2 * (j % 4))) & 3;
            const int hi = (sb[10 + j / 8] >> (j % 8)) & 1;
            dst[32 * k + j] = C3[hi * 4 + lo] * s;
        }
    }
}

// The stored row is rotated, so q must have gone through rotate_forward for the result to
// approximate the dot product of the original vectors.
float dot_turbo3(const float *q, const uint8_t b[56]) {
    float v[128];
    dequantize_turbo3(b, v);
    return ddot(q, v);
}

// ---------------------------------------------------------------- Turbo4

void quantize_turbo4(const float *src, uint8_t dst[72]) {
    // Each group of 32 is transformed and scaled on its own, unlike Turbo3. Its 18 bytes hold the
    // root mean square as a half, then 16 bytes of 4-bit indices.
    for (int k = 0; k < 4; ++k) {
        uint8_t *sb = dst + 18 * k;
        float v[32];
        for (int j = 0; j < 32; ++j) v[j] = src[32 * k + j] * FORK[j];
        hadamard32(v);
        float acc = 0.0f;
        for (int j = 0; j < 32; ++j) acc = std::fma(v[j], v[j], acc);
        const float ms = acc * 0.03125f;
        const float rms = std::sqrt(ms);
        wr16(sb, f32_to_f16(rms));
        std::memset(sb + 2, 0, 16);
        // The zero scale and cleared indices are already written here, so a zero group is
        // complete, and leaving now avoids dividing by zero.
        if (ms == 0.0f) continue;
        const float inv = 1.0f / rms;
        for (int j = 0; j < 32; ++j) {
            const float y = inv * v[j];
            // The index is the position of the first threshold above y, or 15 if there is none. A
            // value exactly on a threshold therefore takes the upper level.
            int idx = 15;
            for (int t = 0; t < 15; ++t) {
                if (y < MID4[t]) {
                    idx = t;
                    break;
                }
            }
            // Values 16 apart share a byte: j = 3 fills the low nibble of sb[5] and j = 19 its
            // high nibble.
            if (j < 16) sb[2 + j] = static_cast<uint8_t>((sb[2 + j] & 0xF0) | idx);
            else sb[2 + j - 16] = static_cast<uint8_t>((sb[2 + j - 16] & 0x0F) | (idx << 4));
        }
    }
}

void dequantize_turbo4(const uint8_t src[72], float *dst) {
    for (int k = 0; k < 4; ++k) {
        const uint8_t *sb = src + 18 * k;
        const float s = f16_to_f32(rd16(sb));
        for (int j = 0; j < 32; ++j) {
            const int idx = j < 16 ? (sb[2 + j] & 0xF) : (sb[2 + j - 16] >> 4);
            dst[32 * k + j] = C4[idx] * s;
        }
    }
}

// The decoded values are still sign-flipped and transformed, so q must be in that same domain,
// group by group.
float dot_turbo4(const float *q, const uint8_t b[72]) {
    float v[128];
    dequantize_turbo4(b, v);
    return ddot(q, v);
}

// ---------------------------------------------------------------- Turbo3 TCQ

float tcq_search(const float *x, const float *cb, uint8_t *sym) {
    static thread_local float P[512], Pn[512];
    static thread_local uint8_t bt[128][64];
    // Equal starting costs leave the two leading symbols free, so the path may begin in any state.
    for (int c = 0; c < 512; ++c) P[c] = 0.0f;
    for (int k = 0; k < 128; ++k) {
        float B[64];
        for (int m = 0; m < 64; ++m) {
            // The eight states 8 * m + j differ only in their oldest symbol, which is dropped at
            // the next step. Only the cheapest can lie on the best path, and bt records which one
            // it was. The strict comparison keeps the lowest j on a tie.
            float best = P[8 * m];
            int J = 0;
            for (int j = 1; j < 8; ++j) {
                if (P[8 * m + j] < best) {
                    best = P[8 * m + j];
                    J = j;
                }
            }
            B[m] = best;
            bt[k][m] = static_cast<uint8_t>(J);
        }
        for (int c = 0; c < 512; ++c) {
            const float d = x[k] - cb[c];
            // The low six bits of the new state are the two symbols it inherits, so they select
            // the predecessor group.
            Pn[c] = std::fma(d, d, B[c % 64]);
        }
        std::memcpy(P, Pn, sizeof P);
    }
    int cstar = 0;
    for (int c = 1; c < 512; ++c)
        if (P[c] < P[cstar]) cstar = c;
    // Walks back from the cheapest final state, taking the newest symbol at each step and
    // restoring the dropped one from bt. For cstar = 300, m is 44; if bt holds 2, the predecessor
    // is 354, and 354 / 8 = 44 confirms the overlap.
    for (int k = 127; k >= 0; --k) {
        sym[k + 2] = static_cast<uint8_t>(cstar / 64);
        const int m = cstar % 64;
        const int prev = 8 * m + bt[k][m];
        // No predecessor exists before the first value, so the two older digits of its state
        // supply the leading symbols. State 300 gives sym[0] = 4, sym[1] = 5 and sym[2] = 4, and 4
        // + 8 * 5 + 64 * 4 is 300 again.
        if (k == 0) {
            sym[0] = static_cast<uint8_t>(cstar % 8);
            sym[1] = static_cast<uint8_t>((cstar / 8) % 8);
        }
        cstar = prev;
    }
    float E = 0.0f;
    for (int k = 0; k < 128; ++k) {
        const int c = sym[k] + 8 * sym[k + 1] + 64 * sym[k + 2];
        const float v = cb[c];
        E = std::fma(v, v, E);
    }
    return E;
}

void quantize_tcq(const float *src, uint8_t dst[52]) {
    float x[128];
    const float norm = normalise_rotate(src, x);
    uint8_t s[130];  // s[i + 2] is symbol i, i = -2..127
    const float E = tcq_search(x, TCQ_CB, s);
    const float r = std::sqrt(E);
    float scale = norm;
    if (r > FLOOR) scale = norm / r;
    wr16(dst, f32_to_f16(scale));
    std::memset(dst + 2, 0, 49);
    // The 130 symbols form one stream of 390 bits, lowest bit first, with entry i of s at bits 3i
    // to 3i + 2. They fit in the 49 bytes after the scale, and the last byte of the block is zero
    // padding.
    for (int n = 0; n < 390; ++n) {
        int bit;
        if (n < 3) bit = (s[0] >> n) & 1;
        else if (n < 6) bit = (s[1] >> (n - 3)) & 1;
        else bit = (s[2 + (n - 6) / 3] >> ((n - 6) % 3)) & 1;
        if (bit) dst[2 + n / 8] = static_cast<uint8_t>(dst[2 + n / 8] | (1 << (n % 8)));
    }
    dst[51] = 0;
}

void dequantize_tcq(const uint8_t src[52], float *dst) {
    const float s = f16_to_f32(rd16(src));
    for (int k = 0; k < 128; ++k) {
        // Three adjacent symbols are nine adjacent bits, so each state is read straight from the
        // stream without replaying the path. The window starts at bit 3k and shifts by at most 7,
        // so two bytes suffice: k = 5 starts at bit 15, which is bit 7 of src[3]. The last read
        // touches src[50].
        const int byte = 2 + (3 * k) / 8;
        const unsigned w = static_cast<unsigned>(src[byte] | (src[byte + 1] << 8));
        const unsigned c = (w >> ((3 * k) % 8)) & 0x1FFu;
        dst[k] = TCQ_CB[c] * s;
    }
}

float dot_tcq(const float *q, const uint8_t b[52]) {
    float v[128];
    dequantize_tcq(b, v);
    return ddot(q, v);
}

// ---------------------------------------------------------------- TBQ

static int tbq_index(float y, const float *B, int L) {
    if (y <= B[0]) return 0;
    if (y >= B[L]) return L;
    int lo = 0, hi = L;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (y < B[mid]) hi = mid;
        else lo = mid;
    }
    const float dl = y - B[lo];
    const float dh = B[hi] - y;
    return dl <= dh ? lo : hi;
}

// Returns false when the block stops at a zero mean square.
static bool tbq_prepare(const float *src, uint8_t *dst, int n_index_bytes, float *y) {
    float v[32];
    for (int j = 0; j < 32; ++j) v[j] = src[j] * FORK[j];
    hadamard32(v);
    float acc = 0.0f;
    for (int j = 0; j < 32; ++j) acc = std::fma(v[j], v[j], acc);
    const float ms = acc * 0.03125f;
    const float rms = std::sqrt(ms);
    wr16(dst, f32_to_f16(rms));
    std::memset(dst + 2, 0, static_cast<size_t>(n_index_bytes));
    if (ms == 0.0f) return false;
    const float inv = 1.0f / rms;
    for (int j = 0; j < 32; ++j) y[j] = inv * v[j];
    return true;
}

void quantize_tbq3(const float *src, uint8_t dst[14]) {
    float y[32];
    if (!tbq_prepare(src, dst, 12, y)) return;
    for (int j = 0; j < 32; ++j) {
        const int idx = tbq_index(y[j], TBQ3CB, 7);
        // Indices are packed as a 3-bit stream, and one starting at bit 6 or 7 spills into the
        // next byte. For j = 2 and idx = 5, the low bits set 0x40 in dst[2] and the remaining 1
        // goes into dst[3]. The last index starts at bit 5 of dst[13], so the block is not
        // overrun.
        const int sh = (3 * j) % 8;
        dst[2 + 3 * j / 8] = static_cast<uint8_t>(dst[2 + 3 * j / 8] | (idx << sh));
        if (sh >= 6) dst[3 + 3 * j / 8] = static_cast<uint8_t>(dst[3 + 3 * j / 8] | (idx >> (8 - sh)));
    }
}

void quantize_tbq4(const float *src, uint8_t dst[18]) {
    float y[32];
    if (!tbq_prepare(src, dst, 16, y)) return;
    for (int j = 0; j < 32; ++j) {
        const int idx = tbq_index(y[j], TBQ4CB, 15);
        if (j < 16) dst[2 + j] = static_cast<uint8_t>((dst[2 + j] & 0xF0) | idx);
        else dst[2 + j - 16] = static_cast<uint8_t>((dst[2 + j - 16] & 0x0F) | (idx << 4));
    }
}

// ---- int8 / int4 blocks: a float scale d from the block's extreme value,
// codes from x times 1/d, the scale stored as a half.

void quantize_q8_0(const float *src, uint8_t dst[34]) {
    float amax = 0.0f;
    for (int i = 0; i < 32; ++i) {
        const float a = std::fabs(src[i]);
        if (a > amax) amax = a;
    }
    const float d = amax / 127.0f;
    float id = 0.0f;
    if (d > 0.0f) id = 1.0f / d;
    wr16(dst, f32_to_f16(d));
    for (int i = 0; i < 32; ++i) {
        const float v = src[i] * id;
        int code = 0;
        if (v >= 127.0f) code = 127;
        else if (v <= -127.0f) code = -127;
        else if (v == v) code = static_cast<int>(std::nearbyint(v));
        dst[2 + i] = static_cast<uint8_t>(static_cast<int8_t>(code));
    }
}

void dequantize_q8_0(const uint8_t src[34], float *dst) {
    const float d = f16_to_f32(rd16(src));
    for (int i = 0; i < 32; ++i) dst[i] = static_cast<float>(static_cast<int8_t>(src[2 + i])) * d;
}

void quantize_q4_0(const float *src, uint8_t dst[18]) {
    float amax = 0.0f;
    int at = -1;
    for (int i = 0; i < 32; ++i) {
        const float a = std::fabs(src[i]);
        if (a > amax) {
            amax = a;
            at = i;
        }
    }
    const float m = at < 0 ? 0.0f : src[at];
    const float d = m / -8.0f;
    float id = 0.0f;
    if (d != 0.0f) id = 1.0f / d;
    wr16(dst, f32_to_f16(d));
    for (int j = 0; j < 32; ++j) {
        const float prod = src[j] * id;
        const float t = prod + 8.5f;
        int code = 0;
        if (t >= 15.0f) code = 15;
        else if (t >= 0.0f) code = static_cast<int>(std::floor(t));
        if (j < 16) dst[2 + j] = static_cast<uint8_t>(code);
        else dst[2 + j - 16] = static_cast<uint8_t>(dst[2 + j - 16] | (code << 4));
    }
}

void dequantize_q4_0(const uint8_t src[18], float *dst) {
    const float d = f16_to_f32(rd16(src));
    for (int j = 0; j < 32; ++j) {
        const int code = j < 16 ? (src[2 + j] & 0xF) : (src[2 + j - 16] >> 4);
        dst[j] = static_cast<float>(code - 8) * d;
    }
}

// Undoes the transform and then the FORK signs, so TBQ decoding returns values in the input
// domain, unlike dequantize_turbo4.
static void tbq_finish(float *dst) {
    hadamard32(dst);
    for (int i = 0; i < 32; ++i) dst[i] = dst[i] * FORK[i];
}

void decode_tbq3(const uint8_t src[14], float *dst) {
    const float s = f16_to_f32(rd16(src));
    // This covers zero blocks and those whose scale was too small for a half, and it yields plain
    // positive zeros.
    if (s == 0.0f) {
        for (int i = 0; i < 32; ++i) dst[i] = 0.0f;
        return;
    }
    for (int i = 0; i < 32; ++i) {
        const int sh = (3 * i) % 8;
        unsigned w = static_cast<unsigned>(src[2 + 3 * i / 8]) >> sh;
        if (sh >= 6) w |= static_cast<unsigned>(src[3 + 3 * i / 8]) << (8 - sh);
        dst[i] = TBQ3CB[w & 7u] * s;
    }
    tbq_finish(dst);
}

void decode_tbq4(const uint8_t src[18], float *dst) {
    const float s = f16_to_f32(rd16(src));
    if (s == 0.0f) {
        for (int i = 0; i < 32; ++i) dst[i] = 0.0f;
        return;
    }
    for (int i = 0; i < 32; ++i) {
        const int idx = i < 16 ? (src[2 + i] & 0xF) : (src[2 + i - 16] >> 4);
        dst[i] = TBQ4CB[idx] * s;
    }
    tbq_finish(dst);
}

// ---------------------------------------------------------------- QJL

uint16_t f32_to_bf16(float f) {
    const uint32_t w = ubits(f);
    // Kept deliberately: a NaN stays a quiet NaN of its sign rather than
    // rounding into infinity or zero.
    if ((w & 0x7F800000u) == 0x7F800000u && (w & 0x7FFFFFu) != 0) return static_cast<uint16_t>((w >> 16) | 0x0040u);
    // Rounds to nearest with ties to even by adding just under half a unit, plus one when the kept
    // part is odd. 0x3F808000 rounds down to 0x3F80, while 0x3F818000 rounds up to 0x3F82.
    const uint32_t r = w + 0x7FFFu + ((w >> 16) & 1u);
    return static_cast<uint16_t>(r >> 16);
}

float bf16_to_f32(uint16_t h) { return fbits(static_cast<uint32_t>(h) << 16); }

// Fills 128 rows of 256 normally distributed values from a SplitMix64 stream using the polar
// method. The result depends on the exact order of draws, a before b, and a rejected pair still
// consumes two of them. A zero seed is replaced by 66.
void make_projection(float *proj, uint64_t seed) {
    uint64_t state = seed == 0 ? 66 : seed;
    auto draw = [&state]() {
        state = state + 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        const uint64_t r = z ^ (z >> 31);
        // A 24-bit integer converts to float exactly, so u lies in [0, 1) without rounding and the
        // returned value in [-1, 1).
        const float u = static_cast<float>((r >> 11) & 0xFFFFFFull) * fbits(0x33800000u);  // 2^-24
        const float two_u = 2.0f * u;
        return two_u - 1.0f;
    };
    int n = 0;
    while (n < 32768) {
        const float a = draw();
        const float b = draw();
        const float bb = b * b;
        const float s = std::fma(a, a, bb);
        // Points outside the unit disc would skew the distribution, and s = 0 would break the
        // logarithm and the division. Accepted points yield two values, and 32768 is even, so the
        // last pair fits exactly.
        if (s >= 1.0f || s == 0.0f) continue;
        const float l = logf(s);
        const float l2 = l * -2.0f;
        const float q = l2 / s;
        const float f = std::sqrt(q);
        proj[n++] = a * f;
        proj[n++] = b * f;
    }
}

static void project(const float *v, const float *proj, float *p) {
    for (int j = 0; j < 256; ++j) {
        float acc = 0.0f;
        for (int d = 0; d < 128; ++d) acc = std::fma(v[d], proj[d * 256 + j], acc);
        p[j] = acc;
    }
}

// Keeps one bit per projected coordinate, set only when strictly positive, so a projection of
// exactly zero later counts as negative. The length of the key follows in bytes 32 and 33 as a
// bf16.
void qjl_quantize_row(const float *key, const float *proj, uint8_t out[34]) {
    float p[256];
    project(key, proj, p);
    std::memset(out, 0, 32);
    for (int j = 0; j < 256; ++j)
        if (p[j] > 0.0f) out[j / 8] = static_cast<uint8_t>(out[j / 8] | (1 << (j % 8)));
    double ss = 0.0;
    for (int d = 0; d < 128; ++d) {
        const double k = static_cast<double>(key[d]);
        const double sq = k * k;
        ss = ss + sq;
    }
    const float norm = static_cast<float>(std::sqrt(ss));
    wr16(out + 32, f32_to_bf16(norm));
}

void qjl_sketch_query(const float *q, const float *proj, float *out) { project(q, proj, out); }

// Only the key is reduced to signs; the query sketch keeps its float values, each added or
// subtracted according to the key bit. The key length and K_QJL then scale the sum, so the score
// estimates the dot product of query and key.
static float qjl_score(const float *qs, const uint8_t *b) {
    float sum = 0.0f;
    for (int j = 0; j < 256; ++j) {
        const float t = ((b[j / 8] >> (j % 8)) & 1) ? qs[j] : -qs[j];
        sum = sum + t;
    }
    const float a = bf16_to_f32(rd16(b + 32)) * K_QJL;
    return a * sum;
}

void qjl_score_qk(const float *qs, const uint8_t *keys, int32_t n_heads, int32_t n_kv_heads, int32_t n_tokens,
                  float *scores) {
    // Kept deliberately: a broken head ratio writes nothing.
    if (n_heads < 1 || n_tokens < 1 || n_kv_heads < 1 || n_heads % n_kv_heads != 0) return;
    const int g = n_heads / n_kv_heads;
    for (int h = 0; h < n_heads; ++h) {
        // Consecutive query heads share one key head: with 8 heads and 2 key heads, g is 4 and
        // head 5 reads key head 1. Keys are laid out by key head, then token, in 34-byte rows.
        const int kv = h / g;
        for (int t = 0; t < n_tokens; ++t)
            scores[static_cast<size_t>(h) * n_tokens + t] =
                qjl_score(qs + static_cast<size_t>(h) * 256, keys + (static_cast<size_t>(kv) * n_tokens + t) * 34);
    }
}

void qjl_mul_mv(const uint8_t *keys, const float *qs, int32_t n_rows, float *out) {
    for (int r = 0; r < n_rows; ++r) out[r] = qjl_score(qs, keys + static_cast<size_t>(r) * 34);
}

// Adds up the projection columns with the stored signs, giving an approximate key. proj must be
// the matrix used by qjl_quantize_row, or the signs mean nothing.
void qjl_dequantize_row(const uint8_t blk[34], const float *proj, float *out) {
    const float a = bf16_to_f32(rd16(blk + 32)) * K_QJL;
    for (int d = 0; d < 128; ++d) {
        float sum = 0.0f;
        for (int j = 0; j < 256; ++j) {
            const float p = proj[d * 256 + j];
            const float t = ((blk[j / 8] >> (j % 8)) & 1) ? p : -p;
            sum = sum + t;
        }
        out[d] = a * sum;
    }
}

// ---------------------------------------------------------------- Polar

void polar_hadamard(float *x) { butterflies(x, 128); }

// The fixed starting state makes the sequence identical on each call, which lets polar_dequantize
// rebuild the signs without storing them.
void polar_signs(float *out) {
    uint32_t st = 42;
    for (int i = 0; i < 128; ++i) {
        st ^= st << 13;
        st ^= st >> 17;
        st ^= st << 5;
        out[i] = (st & 1u) ? 1.0f : -1.0f;
    }
}

// n counts floats and must be a positive multiple of 128, otherwise nothing is written. Each row
// takes 82 bytes: a half-float norm, 64 bytes of 4-bit codes, the residual bit in byte 66, and
// zeros after it.
void polar_quantize(const float *x, uint8_t *out, int64_t n, int use_qjl) {
    if (n < 1 || n % 128 != 0) return;
    float s[128];
    if (use_qjl) polar_signs(s);
    for (int64_t i = 0; i < n / 128; ++i) {
        const float *row = x + 128 * i;
        uint8_t *b = out + 82 * i;
        double ss = 0.0;
        for (int j = 0; j < 128; ++j) {
            const double v = static_cast<double>(row[j]);
            const double sq = v * v;
            ss = ss + sq;
        }
        const float norm = static_cast<float>(std::sqrt(ss));
        wr16(b, f32_to_f16(norm));
        float inv = 0.0f;
        if (norm > FLOOR) inv = 1.0f / norm;
        float y[128];
        for (int j = 0; j < 128; ++j) y[j] = row[j] * inv;
        // The transform is not normalised, so a unit row comes out with a mean square of 1 per
        // coordinate.
        polar_hadamard(y);
        std::memset(b + 2, 0, 80);
        int code[128];
        for (int j = 0; j < 128; ++j) {
            // Counts the boundaries at or below the value, so one exactly on a boundary takes the
            // upper code. mid never exceeds 14, the last entry of POLAR_B, and the first probe is
            // its zero in the middle.
            int lo = 0, hi = 15;
            while (lo < hi) {
                const int mid = (lo + hi) / 2;
                if (y[j] < POLAR_B[mid]) hi = mid;
                else lo = mid + 1;
            }
            code[j] = lo;
            b[2 + j / 2] = static_cast<uint8_t>(b[2 + j / 2] | (lo << (4 * (j % 2))));
        }
        // Stores only whether the quantisation error leans along the sign vector or against it.
        if (use_qjl) {
            float z = 0.0f;
            for (int j = 0; j < 128; ++j) {
                const float r = y[j] - POLAR_C[code[j]];
                z = std::fma(r, s[j], z);
            }
            b[66] = z > 0.0f ? 1 : 0;
        }
    }
}

void polar_dequantize(const uint8_t *blocks, float *out, int64_t n, int use_qjl) {
    if (n < 1 || n % 128 != 0) return;
    float s[128];
    if (use_qjl) polar_signs(s);
    const float c = fbits(0x3D3504F3u);
    for (int64_t i = 0; i < n / 128; ++i) {
        const uint8_t *b = blocks + 82 * i;
        const float rho = f16_to_f32(rd16(b));
        float y[128];
        for (int j = 0; j < 128; ++j) y[j] = POLAR_C[(b[2 + j / 2] >> (4 * (j % 2))) & 0xF];
        // The correction is applied before the inverse transform because the residual was measured
        // in that domain. use_qjl must match the encoding call: a block written without it has a
        // zero bit here, which would be read as a negative correction.
        if (use_qjl) {
            const float sc = (b[66] & 1) ? c : -c;
            for (int j = 0; j < 128; ++j) y[j] = std::fma(s[j], sc, y[j]);
        }
        polar_hadamard(y);
        for (int j = 0; j < 128; ++j) {
            // The second unnormalised transform leaves a factor of 128, removed here by
            // multiplying with 1/128.
            const float t = y[j] * 0.0078125f;
            out[128 * i + j] = t * rho;
        }
    }
}

// Rows are decoded back to the input domain, so q is used without any transform.
void polar_mul_mv(const uint8_t *blocks, const float *q, int32_t n_rows, int use_qjl, float *out) {
    for (int r = 0; r < n_rows; ++r) {
        float row[128];
        polar_dequantize(blocks + 82 * static_cast<size_t>(r), row, 128, use_qjl);
        out[r] = ddot(row, q);
    }
}

// ---------------------------------------------------------------- fused attention

template <class Decode>
static void fused(const float *qs, const uint8_t *keys, int32_t n_heads, int32_t n_kv_heads, int32_t n_tokens,
                  float *out, float scale, Decode accumulate_row) {
    if (n_kv_heads < 1 || n_tokens < 1) return;
    const int32_t g = n_heads / n_kv_heads;
    if (g * n_kv_heads != n_heads) return;
    if (n_heads < 1) return;
    float *sc = static_cast<float *>(std::malloc(sizeof(float) * static_cast<size_t>(n_tokens)));
    float *w = static_cast<float *>(std::malloc(sizeof(float) * static_cast<size_t>(n_tokens)));
    if (!sc || !w) {
        std::free(sc);
        std::free(w);
        return;
    }
    for (int h = 0; h < n_heads; ++h) {
        const int kv = h / g;
        for (int t = 0; t < n_tokens; ++t) {
            const uint8_t *b = keys + (static_cast<size_t>(kv) * n_tokens + t) * 34;
            const float raw = qjl_score(qs + static_cast<size_t>(h) * 256, b);
            sc[t] = scale * raw;
        }
        float m = -INFINITY;
        for (int t = 0; t < n_tokens; ++t)
            if (sc[t] > m) m = sc[t];
        float *o = out + static_cast<size_t>(h) * 128;
        // An infinite maximum would turn the differences below into NaN, so such a head gets zero
        // weights and a zero output.
        if (std::isinf(m)) {
            for (int t = 0; t < n_tokens; ++t) w[t] = 0.0f;
        } else {
            double S = 0.0;
            for (int t = 0; t < n_tokens; ++t) {
                // Subtracting the maximum makes the largest exponent 0, so expf cannot overflow
                // and its weight starts at 1. Scores far below underflow to zero and are skipped
                // later without decoding their value row.
                const float d = sc[t] - m;
                w[t] = expf(d);
                S = S + static_cast<double>(w[t]);
            }
            float inv = 0.0f;
            if (S > 0.0) inv = static_cast<float>(1.0 / S);
            for (int t = 0; t < n_tokens; ++t) w[t] = w[t] * inv;
        }
        for (int d = 0; d < 128; ++d) o[d] = 0.0f;
        for (int t = 0; t < n_tokens; ++t) {
            if (w[t] == 0.0f) continue;
            accumulate_row(static_cast<size_t>(kv) * n_tokens + t, w[t], o);
        }
    }
    std::free(sc);
    std::free(w);
}

void fused_tbq3(const float *qs, const uint8_t *keys, const uint8_t *values, int32_t n_heads, int32_t n_kv_heads,
                int32_t n_tokens, float *out, float scale) {
    // A value row is four independent 14-byte blocks. Each is decoded fully before weighting, so
    // the output accumulates in the input domain.
    fused(qs, keys, n_heads, n_kv_heads, n_tokens, out, scale, [values](size_t row, float p, float *o) {
        for (int b = 0; b < 4; ++b) {
            float v[32];
            decode_tbq3(values + row * 56 + 14 * b, v);
            for (int i = 0; i < 32; ++i) o[32 * b + i] = std::fma(v[i], p, o[32 * b + i]);
        }
    });
}

void fused_polar(const float *qs, const uint8_t *keys, const uint8_t *values, int32_t n_heads, int32_t n_kv_heads,
                 int32_t n_tokens, int use_qjl, float *out, float scale) {
    // Value rows are 82-byte polar blocks, and use_qjl must be the setting with which they were
    // encoded.
    fused(qs, keys, n_heads, n_kv_heads, n_tokens, out, scale, [values, use_qjl](size_t row, float p, float *o) {
        float v[128];
        polar_dequantize(values + row * 82, v, 128, use_qjl);
        for (int d = 0; d < 128; ++d) o[d] = std::fma(v[d], p, o[d]);
    });
}

}  // namespace om
