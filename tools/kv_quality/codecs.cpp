// Round trips of every format the attention study measures.
#include "codecs.h"

#include "kv_quality.h"
#include "kvq_util.h"
#include "orvik_codec.h"
#include "orvik_formats.h"
#include "orvik_kv_cache.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kvq {
namespace {

using util::D;

const Codec *find_if_name(const std::vector<Codec> &v, const char *name) {
    for (const Codec &c : v)
        if (c.name == name) return &c;
    return nullptr;
}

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

// The cache's int8 and int4 blocks through the codec's own row functions, so
// that the study measures what the cache stores.
template <const char *Name>
void codec_rt(const float *x, size_t n, float *out, const CodecEnv &) {
    const orvik_format *f = orvik_format_by_name(Name);
    std::vector<uint8_t> row(f->row_bytes);
    for (size_t r = 0; r < n; ++r) {
        f->quantize(x + r * D, row.data(), D, nullptr);
        f->dequantize(row.data(), out + r * D, D, nullptr);
    }
}
constexpr char kInt8[] = "int8";
constexpr char kInt4[] = "int4";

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
    // The codec's expansion P sign(P^T k) |k| sqrt(pi/2)/256: its inner
    // product with a query is the sketch estimator the QJL scorers compute.
    for (size_t r = 0; r < n; ++r) {
        block_qjl1_256 b;
        orvik_qjl_quantize_row(x + r * D, env.qjl_proj, &b);
        orvik_qjl_dequantize_row(&b, env.qjl_proj, out + r * D);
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

// The tool's round trip of each format by name: the cache's formats, and the
// baselines that stand beside them at equal bits.
struct RoundTrip {
    const char *name;
    const char *stored_as;
    void (*roundtrip)(const float *, size_t, float *, const CodecEnv &);
};

const RoundTrip kRoundTrips[] = {
    {"f16", "IEEE half per value", f16_rt},
    {"turbo4", "block_turbo4 (rows decoded as four block_tbq4)", per_row<turbo4_roundtrip_row>},
    {"tbq4", "four block_tbq4", per_row<tbq4_row>},
    {"polar", "block_q4_polar, no residual bit", polar_rt<0>},
    {"polar_qjl", "block_q4_polar with the residual sign bit", polar_rt<1>},
    {"turbo3", "block_turbo3, inverse Turbo rotation", per_row<turbo3_roundtrip_row>},
    {"tbq3", "four block_tbq3", per_row<tbq3_row>},
    {"turbo3_tcq", "block_turbo3_tcq, inverse Turbo rotation", per_row<turbo3_tcq_roundtrip_row>},
    {"qjl", "block_qjl1_256 (keys only), scored by its expansion", qjl_rt},
    {"bf16", "bfloat16 per value", bf16_rt},
    {"int8", "8-bit codes, one half scale per 32 values", codec_rt<kInt8>},
    {"int4", "4-bit codes, one half scale per 32 values", codec_rt<kInt4>},
    {"int3", "3-bit codes, one half scale per 32 values", int_rt<3>},
};

const RoundTrip *find_round_trip(const std::string &name) {
    for (const RoundTrip &r : kRoundTrips)
        if (name == r.name) return &r;
    return nullptr;
}

struct CodecList {
    std::vector<Codec> codecs;
    std::vector<std::string> unmeasured;  // cache formats without a round trip here
};

CodecList make_codecs() {
    CodecList l;
    // The cache's formats, in the roles the cache gives them, with its row sizes.
    for (int32_t i = 0; i < orvik_kv_format_count(); ++i) {
        orvik_kv_format_info info;
        if (orvik_kv_format_get(i, &info) != ORVIK_KV_OK) continue;
        const RoundTrip *rt = find_round_trip(info.name);
        if (!rt) {
            l.unmeasured.push_back(info.name);
            continue;
        }
        Codec c;
        c.name = info.name;
        c.bits = static_cast<double>(info.row_bytes) * 8.0 / D;
        c.keys = info.key != 0;
        c.values = info.value != 0;
        c.cache = true;
        c.stored_as = rt->stored_as;
        c.roundtrip = rt->roundtrip;
        l.codecs.push_back(c);
    }
    // Baselines the cache does not store (or not under that name): both roles.
    const struct {
        const char *name;
        double bits;
    } baselines[] = {{"bf16", 16.0}, {"int8", 8.5}, {"int4", 4.5}, {"int3", 3.5}};
    for (const auto &b : baselines) {
        if (find_if_name(l.codecs, b.name)) continue;
        const RoundTrip *rt = find_round_trip(b.name);
        l.codecs.push_back({b.name, b.bits, true, true, false, rt->stored_as, rt->roundtrip});
    }
    if (faiss_available()) {
        // The 2 x 128 float range table is trained on the head's rows and not counted per row.
        l.codecs.push_back({"faiss_sq8", 8.0, true, true, false, "FAISS QT_8bit, ranges trained on the head", faiss_rt<8>});
        l.codecs.push_back({"faiss_sq4", 4.0, true, true, false, "FAISS QT_4bit, ranges trained on the head", faiss_rt<4>});
    }
    // Widest first; at equal bits the cache's formats before the baselines.
    std::stable_sort(l.codecs.begin(), l.codecs.end(), [](const Codec &a, const Codec &b) {
        return a.bits > b.bits || (a.bits == b.bits && a.cache && !b.cache);
    });
    return l;
}

const CodecList &codec_list() {
    static const CodecList l = make_codecs();
    return l;
}

}  // namespace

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

const std::vector<Codec> &study_codecs() { return codec_list().codecs; }

const std::vector<std::string> &cache_formats_unmeasured() { return codec_list().unmeasured; }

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

CodecEnv study_env(const float *train, size_t n_train) {
    CodecEnv e;
    e.qjl_proj = study_qjl_projection();
    e.train = train;
    e.n_train = n_train;
    return e;
}

}  // namespace kvq
