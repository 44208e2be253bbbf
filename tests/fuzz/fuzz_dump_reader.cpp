// A user's cache dumps (.npy, .safetensors) from arbitrary bytes: the
// readers read the buffer and nothing past it (ASan), and either give an
// array whose head rows are all finite, or one line saying what is wrong.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dump_reader.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kvq::DumpArray arr;
    std::string err;
    // The header alone, in a buffer of exactly its size (as a file is read
    // before its data): a refusal there is a refusal of the whole file.
    bool header_ok = true;
    const uint64_t hb = kvq::dump_header_bytes(data, size < 16 ? size : 16);
    if (hb > 0 && hb <= size) {
        std::vector<uint8_t> head(data, data + hb);
        header_ok = kvq::check_dump_size(head.data(), head.size(), size, &err);
        FUZZ_CHECK(header_ok || (!err.empty() && err.find('\n') == std::string::npos),
                   "a header refusal without its one line: '%s'", err.c_str());
    }
    err.clear();
    const bool parsed = kvq::parse_dump(data, size, "", {"keys", "k"}, &arr, &err);
    FUZZ_CHECK(header_ok || !parsed, "the header check refused a file the parser reads");
    if (!parsed) {
        FUZZ_CHECK(!err.empty() && err.find('\n') == std::string::npos, "a refusal without its one line: '%s'",
                   err.c_str());
        return 0;
    }
    kvq::HeadRows rows;
    err.clear();
    if (!kvq::to_head_rows(arr, kvq::Layout::Auto, "keys", &rows, &err)) {
        FUZZ_CHECK(!err.empty() && err.find('\n') == std::string::npos, "a refusal without its one line: '%s'",
                   err.c_str());
        return 0;
    }
    FUZZ_CHECK(rows.data.size() == (size_t)rows.heads * (size_t)rows.rows * 128, "rows of the wrong size");
    for (float x : rows.data) FUZZ_CHECK(std::isfinite(x), "a non-finite value accepted");
    return 0;
}
