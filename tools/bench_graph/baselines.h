// What a user would run instead of a compressed cache, written for the
// comparison and tuned as far as we can: decode attention over an F16 cache,
// and over the common block-quantised caches, int8 and int4 per 32 values
// with a half scale (8.5 and 4.5 bits a value). Shapes as the benchmark's:
// H query heads over KV key/value heads, head size 128, caches laid out key
// head after key head, token after token.
//
// Each runs flash-decoding style on the benchmark's pool: a task covers one
// key/value head's token chunk for the G heads of its group (each row is read
// once for all of them), keeps the chunk's maximum, exponential sum and
// weighted values, and the chunks merge in order. Scores are summed in
// registers, exponentials come from a vector polynomial, value sums stay in
// registers across sixteen tokens. The int8 and int4 keys score against the
// query quantised to int8 per 32 values (the usual integer dot product:
// VNNI where the processor has it), their values are decoded to floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench_pool.h"
#include "orvik_codec.h"

namespace bl {

constexpr int kD = 128;

// Bytes of one 128-value row.
constexpr size_t kQ8Row = ORVIK_Q8_0_ROW_BYTES;  // 136: four block_q8_0
constexpr size_t kQ4Row = ORVIK_Q4_0_ROW_BYTES;  // 72: four block_q4_0

struct Problem {
    int H, KV;
    int64_t T;
    float scale;
    const float *q;  // H rows of 128
};

enum class Isa { none, avx2, avx512 };
Isa detect();
const char *isa_name(Isa);

// x[0..127] per row into the codec's int8 and int4 rows: four block_q8_0 /
// block_q4_0 (orvik_quantize_q8_0_block, orvik_quantize_q4_0_block).
void quantize_q8(const float *x, uint8_t *row);
void quantize_q4(const float *x, uint8_t *row);

struct Scratch {
    std::vector<float> part;  // per (kv, chunk, head): max, sum, 128 sums
};

// out[h * 128 + d]: softmax(scale * q.k) v, one decode step.
void f16_attn(Isa, Pool &, const Problem &, const uint16_t *k, const uint16_t *v, float *out, Scratch &);
void q8_attn(Isa, Pool &, const Problem &, const uint8_t *k, const uint8_t *v, float *out, Scratch &);
void q4_attn(Isa, Pool &, const Problem &, const uint8_t *k, const uint8_t *v, float *out, Scratch &);
// out[h * T + t] = q_h . k_t over F16 keys (the dense counterpart of a score kernel).
void f16_scores(Isa, Pool &, const Problem &, const uint16_t *k, float *out);

// Reads `bytes` of buf on the pool (every thread a share, 64-byte loads) and
// returns a checksum; timing it gives the machine's read bandwidth.
double read_all(Isa, Pool &, const uint8_t *buf, size_t bytes);

}  // namespace bl
