// Readers of a user's key/value cache dumps: NumPy .npy (format versions 1,
// 2 and 3; float32 or float16, C order) and .safetensors (F32, F16 or BF16).
//
// Each parser takes a byte buffer and returns either the array, converted to
// float, or one error message; whatever the bytes, it reads nothing outside
// [data, data + size) and allocates no more than one float per two bytes. A
// file's data must be exactly what its header describes: no byte missing,
// none left over, and in .safetensors no two tensors sharing a byte or a name.
// The shape checks then turn an array into per-head rows of 128 values.
#ifndef ORVIK_KVQ_DUMP_READER_H
#define ORVIK_KVQ_DUMP_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvq {

enum class DumpType { F32, F16, BF16 };
const char *dump_type_name(DumpType t);  // "float32", "float16", "bfloat16"

struct DumpArray {
    DumpType type = DumpType::F32;
    std::vector<int64_t> shape;
    std::vector<float> data;  // every element, C order
};

// A .npy file. On failure *err holds one line and *out is unspecified.
bool parse_npy(const uint8_t *data, size_t size, DumpArray *out, std::string *err);

// A .safetensors file: the tensor called `name`, or with an empty name the
// file's only tensor. *names (when not null) receives every tensor name, in
// file order, also on failure once the header has been read.
bool parse_safetensors(const uint8_t *data, size_t size, const std::string &name, DumpArray *out, std::string *err,
                       std::vector<std::string> *names = nullptr);

// Either format, told apart by its first bytes. With several tensors in a
// .safetensors file and no name, the first of `role_names` present is taken.
bool parse_dump(const uint8_t *data, size_t size, const std::string &name, const std::vector<std::string> &role_names,
                DumpArray *out, std::string *err);

// How many bytes a dump's header spans (magic and lengths included), from its
// first `have` bytes (12 suffice); 0 when they are neither format's.
uint64_t dump_header_bytes(const uint8_t *data, size_t have);
// Checks the header in data[0 .. have) against a file of `size` bytes
// (have <= size, have covering the header): false with one line when the
// header is malformed or implies another size. Reads nothing past have. When
// it fails, parse_dump of the whole file fails too.
bool check_dump_size(const uint8_t *data, size_t have, uint64_t size, std::string *err);

// Reads a regular file and parses it; errors name the path. The header is read
// first and the file's size checked against it before the data are read, so
// a device, a pipe or a file longer than its header says costs no memory.
bool read_dump_file(const std::string &path, const std::string &name, const std::vector<std::string> &role_names,
                    DumpArray *out, std::string *err);

// How a 3-D array [a, b, 128] is laid out: [tokens, heads, 128] or
// [heads, tokens, 128]. Auto takes the smaller of a and b as the heads and
// refuses a == b.
enum class Layout { Auto, TokensFirst, HeadsFirst };
const char *layout_name(Layout l);  // "auto", "tokens-first", "heads-first"

// Rows of 128 values per head: data[(h * rows + r) * 128 + d].
struct HeadRows {
    int heads = 0, rows = 0;
    Layout layout = Layout::Auto;  // the layout read (Auto for 2-D arrays)
    std::vector<float> data;
};

// Accepts [rows, 128] (one head), [a, b, 128] and [1, a, b, 128]; refuses
// other ranks, other head sizes, empty arrays and non-finite values, each
// with one line naming `what` ("keys", ...).
bool to_head_rows(const DumpArray &a, Layout layout, const char *what, HeadRows *out, std::string *err);

// A user's cache ready to measure: keys and values per key/value head, and
// the queries per query head (none: the caller draws them).
struct UserCache {
    int kv_heads = 0, tokens = 0;
    std::vector<float> keys, values;  // [kv_heads][tokens][128]
    int query_heads = 0, queries_per_head = 0;
    std::vector<float> queries;            // [query_heads][queries_per_head][128]
    Layout layout = Layout::Auto;          // the layout the keys were read in
    Layout queries_layout = Layout::Auto;  // the layout the queries were read in
};

// The fewest tokens a head needs for the figures to mean something.
constexpr int kMinUserTokens = 16;

// Checks keys and values (and queries) against each other. Values are read
// in the keys' layout. The queries' heads must be a multiple of the key/value
// heads: without a queries_layout, the one layout of [a, b, 128] queries in
// which they are is taken, and queries that fit both layouts are refused with
// a message naming both.
bool make_user_cache(const DumpArray &keys, const DumpArray &values, const DumpArray *queries, Layout layout,
                     UserCache *out, std::string *err, Layout queries_layout = Layout::Auto);

}  // namespace kvq

#endif
