// The tensor layer's flash attention (ggml_flash_attn_ext on the CPU backend)
// as one more way to compute the attention study's outputs: the cache rows
// are written in the formats' block layouts, uploaded, and attended over.
#ifndef ORVIK_KVQ_FLASH_OP_H
#define ORVIK_KVQ_FLASH_OP_H

#include <string>
#include <vector>

namespace kvq {

// Whether the operation takes keys stored in codec kc with values stored in codec vc.
bool flash_op_takes(const std::string &kc, const std::string &vc);

// The codecs it takes as keys and as values, in any pair.
std::vector<std::string> flash_op_keys();
std::vector<std::string> flash_op_values();

// The outputs of nq queries (nq x 128) over one head of `tokens` exact key and
// value rows, which are quantised here as the cache stores them. Writes
// nq x 128 floats. False with the reason when the pair is not taken or the
// tensor layer fails.
bool flash_op_attend(const std::string &kc, const std::string &vc, const float *queries, int nq, const float *keys,
                     const float *values, int tokens, float scale, std::vector<float> *out, std::string *err);

}  // namespace kvq

#endif
