// qjl_score.glsl - reading QJL key sketches (34-byte blocks: 32 sign bytes,
// then the bfloat16 key norm). The includer names its key buffer (uint[])
// ORVIK_KEYS.

#include "common.glsl"

// sqrt(pi / 2) / 256 rounded to float.
const float ORVIK_QJL_K = 0.00489575835;

// Sign byte i (0..31) of the block at byte base.
uint orvik_qjl_sign_byte(uint base, uint i) { return ORVIK_BYTE(ORVIK_KEYS, base + i); }

// The block's norm factor bf16(norm) * K.
float orvik_qjl_norm_factor(uint base) {
    return orvik_bf16_to_float(ORVIK_U16(ORVIK_KEYS, base + 32u)) * ORVIK_QJL_K;
}

// The 32 sign bytes of the block at byte base as eight little-endian words
// (bit j of the sketch is bit j % 32 of word j / 32). Reads whole words; the
// last word read holds the block's norm bytes, so it lies inside the block.
void orvik_qjl_sign_words(uint base, out uint w[8]) {
    uint wi = base >> 2u;
    uint sh = (base & 3u) * 8u;
    uint cur = ORVIK_KEYS[wi];
    for (uint i = 0u; i < 8u; ++i) {
        uint nxt = ORVIK_KEYS[wi + i + 1u];
        w[i] = sh == 0u ? cur : ((cur >> sh) | (nxt << (32u - sh)));
        cur = nxt;
    }
}
