// Cache files from arbitrary bytes: orvik_kv_cache_load_memory reads the
// image and nothing past it (ASan), and either hands out a cache whose
// counts agree with the bytes it holds, or refuses with one message and no
// cache.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_util.h"
#include "orvik_kv_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    orvik_kv_cache *c = reinterpret_cast<orvik_kv_cache *>(1);
    const orvik_kv_status st = orvik_kv_cache_load_memory(data, size, 0, 1, &c);
    if (st != ORVIK_KV_OK) {
        FUZZ_CHECK(c == nullptr, "a refused load handed out a cache");
        const char *msg = orvik_kv_last_error();
        FUZZ_CHECK(msg && *msg && !std::strchr(msg, '\n'), "a refusal without its one-line message");
        return 0;
    }
    FUZZ_CHECK(c != nullptr, "a load that succeeded handed out no cache");
    FUZZ_CHECK(orvik_kv_cache_bytes(c) <= size, "a cache holding more row bytes than its file");
    orvik_kv_cache_free(c);
    return 0;
}
