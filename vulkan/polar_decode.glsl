// polar_decode.glsl - PolarQuant rows (82 bytes: half norm, 64 bytes of 4-bit
// codes, the residual sign byte, 15 reserved bytes) and TBQ3 value blocks
// (14 bytes: half scale, 96-bit stream of 3-bit indices). Values come out in
// the transformed domain; the caller applies the inverse transform. The
// includer names the buffer holding the rows (uint[]) ORVIK_ROWS.

#include "common.glsl"

const float ORVIK_POLAR_C[16] = float[16](-2.75435472, -2.0935626, -1.64304149, -1.27973974,
                                          -0.962641001, -0.67239213, -0.397897094, -0.131757781,
                                          0.131757781, 0.397897094, 0.67239213, 0.962641001,
                                          1.27973974, 1.64304149, 2.0935626, 2.75435472);
// Residual step 1/sqrt(512).
const float ORVIK_POLAR_STEP = 0.0441941731;
// The residual sign vector (xorshift32 from state 42, +1 where bit 0 of the
// state is set): bit j % 32 of word j / 32 set means +1.
const uint ORVIK_POLAR_SIGNS[4] = uint[4](0x3A34CB04u, 0xA3CBE854u, 0xDA7910F5u, 0x972526B1u);

const float ORVIK_TBQ3_CB[8] = float[8](-2.15194559, -1.34390926, -0.756005287, -0.245094195,
                                        0.245094195, 0.756005287, 1.34390926, 2.15194559);
// Fork sign pattern: bit i set means -1.
const uint ORVIK_FORK_NEG = 0x5A69B4D2u;
// 1/sqrt(32) and 2^-7, the scales of the 32- and 128-point transforms.
const float ORVIK_INV_SQRT32 = 0.176776692;
const float ORVIK_INV_128 = 0.0078125;

float orvik_polar_norm(uint base) { return orvik_half_to_float(ORVIK_U16(ORVIK_ROWS, base)); }

// Rotated coordinate j of the Polar row at byte base before the transform:
// its centroid, plus +-step times the residual sign when use_qjl is set.
float orvik_polar_coord(uint base, uint j, bool use_qjl) {
    uint b = ORVIK_BYTE(ORVIK_ROWS, base + 2u + (j >> 1u));
    uint code = (j & 1u) != 0u ? (b >> 4u) : (b & 15u);
    float y = ORVIK_POLAR_C[code];
    if (use_qjl) {
        bool pos = (ORVIK_BYTE(ORVIK_ROWS, base + 66u) & 1u) != 0u;
        float s = ((ORVIK_POLAR_SIGNS[j >> 5u] >> (j & 31u)) & 1u) != 0u ? 1.0 : -1.0;
        y = fma(s, pos ? ORVIK_POLAR_STEP : -ORVIK_POLAR_STEP, y);
    }
    return y;
}

// Value i (0..31) of the TBQ3 block at byte blk, scaled codebook entry in the
// transformed domain (before the inverse 32-point transform and fork signs).
float orvik_tbq3_coeff(uint blk, uint i) {
    float s = orvik_half_to_float(ORVIK_U16(ORVIK_ROWS, blk));
    uint bit = 3u * i;
    uint sh = bit & 7u;
    uint idx = ORVIK_BYTE(ORVIK_ROWS, blk + 2u + (bit >> 3u)) >> sh;
    if (sh >= 6u) idx |= ORVIK_BYTE(ORVIK_ROWS, blk + 3u + (bit >> 3u)) << (8u - sh);
    return ORVIK_TBQ3_CB[idx & 7u] * s;
}

float orvik_fork_sign(uint i) { return ((ORVIK_FORK_NEG >> (i & 31u)) & 1u) != 0u ? -1.0 : 1.0; }
