// The study's pairs through the cache's own attention.
#include "flash_op.h"

#include "codecs.h"
#include "ggml.h"
#include "orvik_kv_cache.h"

namespace kvq {
namespace {

static_assert(GGML_QJL_PROJECTION_SEED == kStudyQjlSeed,
              "QJL keys of the study must be sketched with the projection the cache's attention uses");

std::vector<std::string> takes(bool keys) {
    std::vector<std::string> out;
    const int32_t n = orvik_kv_format_count();
    for (int32_t i = 0; i < n; ++i) {
        orvik_kv_format_info a;
        if (orvik_kv_format_get(i, &a) != ORVIK_KV_OK) continue;
        bool any = false;
        for (int32_t j = 0; j < n && !any; ++j) {
            orvik_kv_format_info b;
            if (orvik_kv_format_get(j, &b) != ORVIK_KV_OK) continue;
            any = keys ? orvik_kv_attend_supported(a.name, b.name) == 1 : orvik_kv_attend_supported(b.name, a.name) == 1;
        }
        if (any) out.push_back(a.name);
    }
    return out;
}

}  // namespace

bool flash_op_takes(const std::string &kc, const std::string &vc) {
    return orvik_kv_attend_supported(kc.c_str(), vc.c_str()) == 1;
}

std::vector<std::string> flash_op_keys() { return takes(true); }
std::vector<std::string> flash_op_values() { return takes(false); }

std::string cache_default_keys() { return orvik_kv_cache_default_params().key_format; }
std::string cache_default_values() { return orvik_kv_cache_default_params().value_format; }

bool flash_op_attend(const std::string &kc, const std::string &vc, const float *queries, int nq, const float *keys,
                     const float *values, int tokens, float scale, std::vector<float> *out, std::string *err) {
    orvik_kv_cache_params p = orvik_kv_cache_default_params();
    p.n_kv_heads = 1;
    p.key_format = kc.c_str();
    p.value_format = vc.c_str();
    p.capacity = tokens;
    // The study runs heads on several threads already; the cache's results are
    // the same for every thread count.
    p.n_threads = 1;
    orvik_kv_cache *c = nullptr;
    if (orvik_kv_cache_create(&p, &c) != ORVIK_KV_OK) {
        *err = orvik_kv_last_error();
        return false;
    }
    // One head: token-major rows are the head's rows. The queries are nq
    // positions of one head, each attending over every token.
    out->assign(static_cast<size_t>(nq) * ORVIK_KV_HEAD_DIM, 0.0f);
    const bool ok = orvik_kv_cache_append(c, keys, values, tokens) == ORVIK_KV_OK &&
                    orvik_kv_cache_attend(c, queries, 1, nq, scale, 0.0f, 0, out->data()) == ORVIK_KV_OK;
    if (!ok) *err = orvik_kv_cache_error(c);
    orvik_kv_cache_free(c);
    return ok;
}

}  // namespace kvq
