// The cache formats as the attention study sees them: each a round trip from
// float rows to its stored form and back to the input domain, with its cost
// in bits per value. The list is the cache's own (orvik_kv_format_get: names,
// roles, row bytes), beside baselines the cache does not store: BF16 rows,
// integer block quantisers at equal bits, and FAISS scalar quantisers when the
// build has them.
#ifndef ORVIK_KVQ_CODECS_H
#define ORVIK_KVQ_CODECS_H

#include "orvik_codec.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvq {

// What a round trip may need besides the rows: the QJL projection, and the
// rows a trained quantiser fits its ranges on (the head's whole cache).
struct CodecEnv {
    const float *qjl_proj = nullptr;    // 128 x 256 floats
    const float *train = nullptr;       // n_train x 128 floats
    size_t n_train = 0;
};

struct Codec {
    std::string name;       // "turbo4", "int4", "f16", ...
    double bits = 0;        // stored bits per value, every scale and norm included
    bool keys = true;       // measured as keys
    bool values = true;     // measured as values (the roles the cache gives the format)
    bool cache = false;     // a format of the cache (else a baseline)
    std::string stored_as;  // one line for the report
    // Quantises rows x[n * 128] and writes their reconstruction, in the
    // input domain, to out[n * 128].
    void (*roundtrip)(const float *x, size_t n, float *out, const CodecEnv &env) = nullptr;
};

// Every format of the study, widest first. FAISS rows only when the build found FAISS.
const std::vector<Codec> &study_codecs();
// Formats the cache lists that the tool has no round trip for (measured nowhere).
const std::vector<std::string> &cache_formats_unmeasured();
const Codec *find_codec(const std::string &name);

// Seed of the study's QJL projection: the tensor layer's, so that QJL rows made
// here are the rows its attention operation reads.
constexpr uint64_t kStudyQjlSeed = 0x51A1C0DEULL;
// The projection of kStudyQjlSeed, made once.
const float *study_qjl_projection();
// A CodecEnv with the study's projection and the given training rows.
CodecEnv study_env(const float *train, size_t n_train);

// Signed integer codes per block of 32 values with one half scale:
// d = m / -2^(bits-1), m the value of largest magnitude (the first in index
// order), so m takes the most negative code and every code is used; codes
// round(x / d) clamped to [-2^(bits-1), 2^(bits-1) - 1], reconstruction code x d.
// bits 3, 4 or 8: 3.5, 4.5 and 8.5 stored bits per value. x and out hold n
// rows of 128; they may be the same buffer.
void int_block_roundtrip(int bits, const float *x, size_t n, float *out);

// Rotated or transformed reconstructions back to the input domain, as the
// attention over a compressed cache sees them.
void turbo3_roundtrip_row(const float *x, float *out);
void turbo4_roundtrip_row(const float *x, float *out);
void turbo3_tcq_roundtrip_row(const float *x, float *out);

}  // namespace kvq

#endif
