// Model cache files from arbitrary bytes: orvik_kv_model_load_memory reads
// the image and nothing past it (ASan), and either hands out a model whose
// layers agree with the bytes they hold and take one more token, or refuses
// with one message and no model.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "orvik_kv_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    orvik_kv_model *m = reinterpret_cast<orvik_kv_model *>(1);
    const orvik_kv_status st = orvik_kv_model_load_memory(data, size, 0, 1, &m);
    if (st != ORVIK_KV_OK) {
        FUZZ_CHECK(m == nullptr, "a refused load handed out a model");
        const char *msg = orvik_kv_last_error();
        FUZZ_CHECK(msg && *msg && !std::strchr(msg, '\n'), "a refusal without its one-line message");
        return 0;
    }
    FUZZ_CHECK(m != nullptr, "a load that succeeded handed out no model");
    FUZZ_CHECK(orvik_kv_model_bytes(m) <= size, "a model holding more row bytes than its file");
    FUZZ_CHECK(orvik_kv_model_file_bytes(m) == size, "a model that would save to another size");
    const int32_t KV = orvik_kv_model_n_kv_heads(m), D = orvik_kv_model_head_dim(m);
    std::vector<float> row((size_t)KV * (size_t)D, 0.25f);
    for (int32_t l = 0; l < orvik_kv_model_n_layers(m); l++) {
        const int64_t n = orvik_kv_model_n_tokens(m, l);
        const orvik_kv_status a = orvik_kv_model_append(m, l, row.data(), row.data(), 1);
        FUZZ_CHECK(a == ORVIK_KV_OK || a == ORVIK_KV_ERR_CAPACITY, "a loaded layer refused a plain token");
        FUZZ_CHECK(orvik_kv_model_n_tokens(m, l) == n + (a == ORVIK_KV_OK), "an append miscounted");
    }
    orvik_kv_model_free(m);
    return 0;
}
