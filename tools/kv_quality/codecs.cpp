// Round trips of every format the attention study measures.
#include "codecs.h"

#include "kv_quality.h"
#include "kvq_util.h"
#include "orvik_codec.h"

#include <cmath>
#include <cstring>

namespace kvq {
namespace {

using util::D;

// n counts rows of D values, not floats. The environment goes unused here; the parameter is there
// so that this function fits the same table column as the codecs that need it.
void f16_rt(const float *x, size_t n, float *out, const CodecEnv &) {
    for (size_t i = 0; i < n * D; ++i) out[i] = orvik_fp16_to_fp32(orvik_fp32_to_fp16(x[i]));
}

void bf16_rt(const float *x, size_t n, float *out, const CodecEnv &) {
    for (size_t i = 0; i < n * D; ++i) out[i] = orvik_bf16_to_fp32(orvik_fp32_to_bf16(x[i]));
}

// Fixes the width at compile time, so each instance has the signature the codec table expects.
template <int Bits>
void int_rt(const float *x, size_t n, float *out, const CodecEnv &) {
    int_block_roundtrip(Bits, x, n, out);
}

// Lifts a one-row round trip to n rows; Row sees one row at a time and no environment.
template <void (*Row)(const float *, float *)>
void per_row(const float *x, size_t n, float *out, const CodecEnv &) {
    for (size_t r = 0; r < n; ++r) Row(x + r * D, out + r * D);
}

// The row is coded as four blocks of 32 values, each decoded to its own quarter of out.
void tbq3_row(const float *x, float *out) {
    block_tbq3 b[4];
    orvik_quantize_tbq3_row(x, b);
    for (int k = 0; k < 4; ++k) orvik_tbq3_decode_block_uncond(&b[k], out + 32 * k);
}

void tbq4_row(const float *x, float *out) {
    block_tbq4 b[4];
    orvik_quantize_tbq4_row(x, b);
    for (int k = 0; k < 4; ++k) orvik_tbq4_decode_block_uncond(&b[k], out + 32 * k);
}

template <int UseQjl>
void polar_rt(const float *x, size_t n, float *out, const CodecEnv &) {
    // One row per call keeps the buffers small; the format codes rows independently.
    for (size_t r = 0; r < n; ++r) {
        block_q4_polar b;
        orvik_polar_quantize_row(x + r * D, &b, D, UseQjl);
        orvik_polar_dequantize_row(&b, out + r * D, D, UseQjl);
    }
}

void qjl_rt(const float *x, size_t n, float *out, const CodecEnv &env) {
    // The expansion P sign(P^T k) |k| sqrt(pi/2)/256: its inner product with a
    // query is the sketch estimator the QJL scorers compute.
    std::vector<float> made;
    const float *pt = env.qjl_proj_t;
    // Without a ready transposed projection, one is built for this call. The vector is declared
    // outside the branch because pt points into it throughout the loop below.
    if (!pt) {
        made = transposed_projection(env.qjl_proj);
        pt = made.data();
    }
    for (size_t r = 0; r < n; ++r) {
        block_qjl1_256 b;
        // The quantiser takes the projection in its original layout, the expansion the transposed
        // one; both must hold the same matrix or the signs would be expanded along the wrong
        // directions.
        orvik_qjl_quantize_row(x + r * D, env.qjl_proj, &b);
        qjl_expand(b, pt, out + r * D);
    }
}

template <int Bits>
void faiss_rt(const float *x, size_t n, float *out, const CodecEnv &env) {
    size_t code_bytes = 0;
    // Without separate training rows the ranges are learned from the very rows being coded, and
    // the row count must switch together with the pointer.
    const float *train = env.train ? env.train : x;
    const size_t nt = env.train ? env.n_train : n;
    // On failure the whole output becomes NaN, so that a failed run cannot pass for a measured
    // reconstruction.
    if (!faiss_sq_train_apply(Bits, train, nt, x, n, out, &code_bytes))
        for (size_t i = 0; i < n * D; ++i) out[i] = NAN;
}

// The number after each name is the storage cost in bits per value, scales included: 32 four-bit
// codes plus a 16-bit scale are 144 bits, or 4.5 per value. For qjl, 256 signs and a 16-bit norm
// over 128 values give 2.125.
std::vector<Codec> make_codecs() {
    std::vector<Codec> c = {
        {"f16", 16.0, true, true, "IEEE half per value", f16_rt},
        {"bf16", 16.0, true, true, "bfloat16 per value", bf16_rt},
        {"int8", 8.5, true, true, "8-bit codes, one half scale per 32 values", int_rt<8>},
        {"turbo4", 4.5, true, true, "block_turbo4 (rows decoded as four block_tbq4)", per_row<turbo4_roundtrip_row>},
        {"tbq4", 4.5, true, true, "four block_tbq4", per_row<tbq4_row>},
        {"int4", 4.5, true, true, "4-bit codes, one half scale per 32 values", int_rt<4>},
        {"polar", 5.125, true, true, "block_q4_polar, no residual bit", polar_rt<0>},
        {"polar_residual", 5.125, true, true, "block_q4_polar with the residual sign bit", polar_rt<1>},
        {"turbo3", 3.5, true, true, "block_turbo3, inverse Turbo rotation", per_row<turbo3_roundtrip_row>},
        {"tbq3", 3.5, true, true, "four block_tbq3", per_row<tbq3_row>},
        {"int3", 3.5, true, true, "3-bit codes, one half scale per 32 values", int_rt<3>},
        {"turbo3_tcq", 3.25, true, true, "block_turbo3_tcq, inverse Turbo rotation", per_row<turbo3_tcq_roundtrip_row>},
        {"qjl", 2.125, true, false, "block_qjl1_256 (keys only), scored by its expansion", qjl_rt},
    };
    // These entries exist only where FAISS is available, so a lookup of their names can fail
    // elsewhere.
    if (faiss_available()) {
        // The 2 x 128 float range table is trained on the head's rows and not counted per row.
        c.push_back({"faiss_sq8", 8.0, true, true, "FAISS QT_8bit, ranges trained on the head", faiss_rt<8>});
        c.push_back({"faiss_sq4", 4.0, true, true, "FAISS QT_4bit, ranges trained on the head", faiss_rt<4>});
    }
    return c;
}

}  // namespace

// Turns the layout P[d][j] into [j][d], so that the expansion can read all D values of one j in
// sequence. With 128 by 256 entries, d = 2, j = 3 moves from index 515 to 386.
std::vector<float> transposed_projection(const float *proj) {
    std::vector<float> t(ORVIK_QJL_PROJECTION_FLOATS);
    for (int d = 0; d < D; ++d)
        for (int j = 0; j < ORVIK_QJL_PROJ_DIM; ++j)
            t[static_cast<size_t>(j) * D + d] = proj[d * ORVIK_QJL_PROJ_DIM + j];
    return t;
}

void qjl_expand(const block_qjl1_256 &b, const float *proj_t, float *out) {
    // The codec sums +-P[d][j] over ascending j from +0 for each d; the same
    // sums, run for all 128 d side by side.
    float acc[D];
    for (float &a : acc) a = 0.0f;
    for (int j = 0; j < ORVIK_QJL_PROJ_DIM; ++j) {
        const float *p = proj_t + static_cast<size_t>(j) * D;
        // Bit j of the sketch, lowest bit first in each byte, chooses the sign: j = 9 is bit 1 of
        // signs[1].
        if ((b.signs[j / 8] >> (j % 8)) & 1)
            for (int d = 0; d < D; ++d) acc[d] = acc[d] + p[d];
        else
            for (int d = 0; d < D; ++d) acc[d] = acc[d] - p[d];
    }
    // The stored norm and the constant factor are applied once after the sums, not to each term.
    const float a = orvik_bf16_to_fp32(b.norm) * ORVIK_QJL_SCORE_FACTOR;
    for (int d = 0; d < D; ++d) out[d] = a * acc[d];
}

// Codes each run of 32 values with its own scale and decodes it at once; no packed bytes are
// produced. With bits = 4 the codes run from -8 to 7.
void int_block_roundtrip(int bits, const float *x, size_t n, float *out) {
    const int lo = -(1 << (bits - 1)), hi = (1 << (bits - 1)) - 1;
    for (size_t b = 0; b < n * D / 32; ++b) {
        const float *v = x + 32 * b;
        float m = 0;
        // Keeps the sign of the largest value by magnitude; on a tie the first one stays.
        for (int j = 0; j < 32; ++j)
            if (std::fabs(v[j]) > std::fabs(m)) m = v[j];
        // Dividing by lo maps the extreme value to the code that has no positive partner. With 4
        // bits and m = 4, d is -0.5: 4 becomes code -8 and returns exactly, while -4 would need
        // code 8, is clamped to 7 and returns as -3.5. The scale is rounded to half before coding,
        // so that codes are chosen with the value a decoder would read.
        const float d = orvik_fp16_to_fp32(orvik_fp32_to_fp16(m / static_cast<float>(lo)));
        // A block of zeros, or one whose scale vanishes as a half, gets codes of zero and decodes
        // to zeros.
        const float inv = d != 0 ? 1.0f / d : 0.0f;
        float *o = out + 32 * b;
        for (int j = 0; j < 32; ++j) {
            // In the default rounding mode halves go to the even integer, so 2.5 becomes 2.
            float q = std::nearbyint(v[j] * inv);
            q = std::fmin(std::fmax(q, static_cast<float>(lo)), static_cast<float>(hi));
            o[j] = q * d;
        }
    }
}

namespace {

// The Turbo3 formats code the rotated row; their reconstruction turns back.
template <class Block, void (*Quantise)(const float *, Block *), void (*Dequantise)(const Block *, float *)>
void rotated_roundtrip(const float *x, float *out) {
    // The decoder returns rotated values, so they go to a temporary row first; only the inverse
    // rotation writes out, in the input's domain.
    Block b;
    float rot[D];
    Quantise(x, &b);
    Dequantise(&b, rot);
    util::turbo_rotate_inverse(rot, out);
}

}  // namespace

void turbo3_roundtrip_row(const float *x, float *out) {
    rotated_roundtrip<block_turbo3, orvik_quantize_turbo3_group, orvik_dequantize_turbo3_group>(x, out);
}

void turbo4_roundtrip_row(const float *x, float *out) {
    // A Turbo4 sub-block has the layout of a TBQ4 block (half rms scale, the
    // same nibbles and codebook); the TBQ4 decoder undoes the transform.
    static_assert(sizeof(block_turbo4_sub) == sizeof(block_tbq4), "Turbo4 sub-block is a TBQ4 block");
    block_turbo4 b;
    orvik_quantize_turbo4_block(x, &b);
    for (int k = 0; k < 4; ++k) {
        block_tbq4 t;
        // Copying the bytes avoids reading one struct type through a pointer to another.
        std::memcpy(&t, &b.sub[k], sizeof t);
        orvik_tbq4_decode_block_uncond(&t, out + 32 * k);
    }
}

void turbo3_tcq_roundtrip_row(const float *x, float *out) {
    rotated_roundtrip<block_turbo3_tcq, orvik_quantize_turbo3_tcq_block, orvik_dequantize_turbo3_tcq_block>(x, out);
}

// The list is built on the first call and never changed afterwards, so pointers to its entries
// stay valid until the program ends.
const std::vector<Codec> &study_codecs() {
    static const std::vector<Codec> c = make_codecs();
    return c;
}

// Needs an exact name and returns null when no codec has it.
const Codec *find_codec(const std::string &name) {
    for (const Codec &c : study_codecs())
        if (c.name == name) return &c;
    return nullptr;
}

// Made once from a fixed seed, so codecs and scorers that use it share one projection.
const float *study_qjl_projection() {
    static const std::vector<float> p = [] {
        std::vector<float> v(ORVIK_QJL_PROJECTION_FLOATS);
        orvik_qjl_make_projection(v.data(), kStudyQjlSeed);
        return v;
    }();
    return p.data();
}

// Derived from the projection above, which keeps the two layouts consistent.
const float *study_qjl_projection_t() {
    static const std::vector<float> t = transposed_projection(study_qjl_projection());
    return t.data();
}

// Only the pointer to the training rows is stored, so the caller must keep them alive while the
// environment is in use. A null train makes the FAISS codecs train on their input.
CodecEnv study_env(const float *train, size_t n_train) {
    CodecEnv e;
    e.qjl_proj = study_qjl_projection();
    e.qjl_proj_t = study_qjl_projection_t();
    e.train = train;
    e.n_train = n_train;
    return e;
}

}  // namespace kvq
