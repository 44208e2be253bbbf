// turbo_decode.glsl - decoding one value of a Turbo3 group, a Turbo4 block or
// a Turbo3 TCQ block, in the rotated / transformed domain the blocks store.
// The includer names its key buffer (uint[]) ORVIK_KEYS; the TCQ decoder also
// reads the 512-float codebook array ORVIK_TCQ_CODEBOOK.

#include "common.glsl"

const float ORVIK_TURBO_C3[8] = float[8](-0.190685004, -0.117831998, -0.0657169968, -0.0214600004,
                                         0.0214600004, 0.0657169968, 0.117831998, 0.190685004);
const float ORVIK_TURBO_C4[16] = float[16](-2.73213649, -2.06850553, -1.61752427, -1.25573909,
                                           -0.941914678, -0.656430721, -0.387841195, -0.1283243,
                                           0.1283243, 0.387841195, 0.656430721, 0.941914678,
                                           1.25573909, 1.61752427, 2.06850553, 2.73213649);

// Value j (0..31) of the 14-byte Turbo3 sub-block at byte sb: half scale,
// two low index bits at byte 2 + j/4, the high bit at byte 10 + j/8.
float orvik_turbo3_value(uint sb, uint j) {
    float s = orvik_half_to_float(ORVIK_U16(ORVIK_KEYS, sb));
    uint lo = (ORVIK_BYTE(ORVIK_KEYS, sb + 2u + (j >> 2u)) >> ((j & 3u) * 2u)) & 3u;
    uint hi = (ORVIK_BYTE(ORVIK_KEYS, sb + 10u + (j >> 3u)) >> (j & 7u)) & 1u;
    return ORVIK_TURBO_C3[hi * 4u + lo] * s;
}

// Value j (0..31) of the 18-byte Turbo4 sub-block at byte sb: half scale,
// byte 2 + j holds value j (low nibble) and value j + 16 (high nibble).
float orvik_turbo4_value(uint sb, uint j) {
    float s = orvik_half_to_float(ORVIK_U16(ORVIK_KEYS, sb));
    uint b = ORVIK_BYTE(ORVIK_KEYS, sb + 2u + (j & 15u));
    uint idx = j < 16u ? (b & 15u) : (b >> 4u);
    return ORVIK_TURBO_C4[idx] * s;
}

#ifdef ORVIK_TCQ_CODEBOOK
// Value k (0..127) of the 52-byte TCQ block at byte base: the 9-bit codebook
// index is the window at stream bit 3k (the stream starts at byte 2).
float orvik_tcq_value(uint base, uint k) {
    float s = orvik_half_to_float(ORVIK_U16(ORVIK_KEYS, base));
    uint bit = 3u * k;
    uint c = (ORVIK_U16(ORVIK_KEYS, base + 2u + (bit >> 3u)) >> (bit & 7u)) & 0x1FFu;
    return ORVIK_TCQ_CODEBOOK[c] * s;
}
#endif
