// The cache's attention (orvik_kv_cache_attend: ggml_flash_attn_ext on the CPU
// backend) as one more way to compute the attention study's outputs: the exact
// rows are appended to a one-head cache of the pair's formats, which stores
// them as it stores a model's, and the queries attend over them.
#ifndef ORVIK_KVQ_FLASH_OP_H
#define ORVIK_KVQ_FLASH_OP_H

#include <string>
#include <vector>

namespace kvq {

// Whether the cache's attention takes keys in format kc with values in format vc.
bool flash_op_takes(const std::string &kc, const std::string &vc);

// The formats it takes as keys and as values, in some pair.
std::vector<std::string> flash_op_keys();
std::vector<std::string> flash_op_values();

// The cache's default pair (orvik_kv_cache_default_params).
std::string cache_default_keys();
std::string cache_default_values();

// The outputs of nq queries (nq x 128) over one head of `tokens` exact key and
// value rows, which the cache quantises as it stores them. Writes nq x 128
// floats. False with the cache's reason when it refuses the pair or fails.
bool flash_op_attend(const std::string &kc, const std::string &vc, const float *queries, int nq, const float *keys,
                     const float *values, int tokens, float scale, std::vector<float> *out, std::string *err);

}  // namespace kvq

#endif
