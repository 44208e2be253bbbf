// The readers of a user's cache dumps: good files of every accepted kind read
// back exactly; malformed ones give one line and false, and no prefix of a
// good file reads (under the sanitizers this also proves no read past the
// buffer); the shape checks map layouts and refuse what the study cannot use.
#include "dump_files.h"
#include "dump_reader.h"
#include "orvik_codec.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace kvq_test;

// Values that say where they came from: element i is i * 0.25 - 3.
std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 0.25f - 3.0f;
    return v;
}

// Quarter steps from -8 to 7.75 over and over: exact in float16 and bfloat16 too.
std::vector<float> short_ramp(size_t n) {
    std::vector<float> v(n);
    // The last term lifts successive blocks of 64 by 0, 1 and 2, so elements 0, 64 and 128 are -8,
    // -7 and -6, and the whole pattern repeats after 192. A block read from a neighbour's place
    // therefore shows up as a wrong value.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 64) * 0.25f - 8.0f + static_cast<float>(i / 64 % 3);
    return v;
}

// An empty string fails too, so a refusal that leaves no message is caught along with one that
// spans lines.
bool one_line(const std::string &s) { return !s.empty() && s.find('\n') == std::string::npos; }

// The same 768 values are stored as float32, float16 and bfloat16 in both containers, and each
// file must give back the same floats, the shape and the stored type. Header variations ride
// along: three .npy versions, reordered keys, sizes with an L suffix, a metadata entry and
// trailing spaces.
TEST(DumpReader, ReadsEveryAcceptedKindExactly) {
    const std::vector<float> v = short_ramp(2 * 3 * 128);
    std::vector<uint16_t> h16, b16;
    // The codec's own converters make the 16-bit forms. Since short_ramp() holds only values both
    // formats represent exactly, the round trip has no rounding to allow for.
    for (float x : v) h16.push_back(orvik_fp32_to_fp16(x)), b16.push_back(orvik_fp32_to_bf16(x));
    // The end offset is left open because it depends on the element size: 768 values take 3072
    // bytes as F32 and 1536 as F16 or BF16.
    const std::string tensor = "\"shape\": [2, 3, 128], \"data_offsets\": [0, ";
    struct Case {
        const char *name;
        Bytes file;
        kvq::DumpType type;
    };
    const Case cases[] = {
        {"npy v1 <f4", npy(dict("<f4", "(2, 3, 128)"), f32_bytes(v)), kvq::DumpType::F32},
        {"npy v2 <f4", npy(dict("<f4", "(2, 3, 128)"), f32_bytes(v), 2), kvq::DumpType::F32},
        {"npy v3 <f2", npy(dict("<f2", "(2, 3, 128)"), u16_bytes(h16), 3), kvq::DumpType::F16},
        {"npy keys in another order, Python 2 sizes",
         npy("{'shape': (2L, 3L, 128L), 'fortran_order': False, 'descr': '<f4'}", f32_bytes(v)), kvq::DumpType::F32},
        {"safetensors F32", safetensors("{\"k\": {\"dtype\": \"F32\", " + tensor + "3072]}}", f32_bytes(v)),
         kvq::DumpType::F32},
        {"safetensors F16 with metadata",
         safetensors("{\"__metadata__\": {\"format\": \"pt\"}, \"k\": {\"dtype\": \"F16\", " + tensor + "1536]}}  ",
                     u16_bytes(h16)),
         kvq::DumpType::F16},
        {"safetensors BF16", safetensors("{\"k\": {\"dtype\": \"BF16\", " + tensor + "1536]}}", u16_bytes(b16)),
         kvq::DumpType::BF16},
    };
    for (const Case &c : cases) {
        kvq::DumpArray a;
        std::string err;
        // An empty name and an empty role list leave the choice to the reader, which works here
        // because each file holds one tensor; the metadata entry must not count as a second.
        // ASSERT stops at a failure, since the checks below index into the result.
        ASSERT_TRUE(kvq::parse_dump(c.file.data(), c.file.size(), "", {}, &a, &err)) << c.name << ": " << err;
        EXPECT_EQ(a.type, c.type) << c.name;
        EXPECT_EQ(a.shape, (std::vector<int64_t>{2, 3, 128})) << c.name;
        // The size is asserted before the loop so that a short result ends the test instead of
        // being indexed past its end.
        ASSERT_EQ(a.data.size(), v.size()) << c.name;
        for (size_t i = 0; i < v.size(); ++i) {
            ASSERT_EQ(a.data[i], v[i]) << c.name << " element " << i;
        }
    }
}

// The two tensors differ only in their fill, 1 for keys and 2 for values, so the first element
// tells which one was read. Each takes 128 * 4 = 512 bytes, hence the offsets 0 to 512 and 512 to
// 1024.
TEST(DumpReader, PicksASafetensorsTensorByNameOrRole) {
    const Bytes kd = f32_bytes(std::vector<float>(128, 1.0f)), vd = f32_bytes(std::vector<float>(128, 2.0f));
    Bytes data = kd;
    data.insert(data.end(), vd.begin(), vd.end());
    const Bytes f = safetensors("{\"keys\": {\"dtype\": \"F32\", \"shape\": [1, 128], \"data_offsets\": [0, 512]}, "
                                "\"values\": {\"dtype\": \"F32\", \"shape\": [1, 128], \"data_offsets\": [512, 1024]}}",
                                data);
    kvq::DumpArray a;
    std::string err;
    ASSERT_TRUE(kvq::parse_dump(f.data(), f.size(), "values", {}, &a, &err)) << err;
    EXPECT_EQ(a.data[0], 2.0f);
    // With no name given, the role list decides: "key" matches nothing here and "keys" does. The
    // output still holds the values tensor from the call above, so this also checks that a second
    // read replaces it.
    ASSERT_TRUE(kvq::parse_dump(f.data(), f.size(), "", {"key", "keys", "k"}, &a, &err)) << err;
    EXPECT_EQ(a.data[0], 1.0f);
    // Without a name or a matching role the reader says which tensors there are.
    EXPECT_FALSE(kvq::parse_dump(f.data(), f.size(), "", {"q"}, &a, &err));
    EXPECT_NE(err.find("2 tensors (keys, values)"), std::string::npos) << err;
    // An explicit name that is absent is an error of its own, and the message must repeat the name
    // asked for.
    EXPECT_FALSE(kvq::parse_dump(f.data(), f.size(), "queries", {}, &a, &err));
    EXPECT_NE(err.find("no tensor 'queries'"), std::string::npos) << err;
}

TEST(DumpReader, MalformedFilesGiveOneLine) {
    const Bytes good = f32_bytes(ramp(256));
    Bytes trunc_len = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, 0x40};
    Bytes long_header = npy(dict("<f4", "(2, 128)"), good);
    long_header[8] = 0xFF, long_header[9] = 0xFF;
    Bytes huge_header;
    put_le(huge_header, 1u << 20, 8);
    huge_header.push_back('{');
    std::string deep = "{\"k\": ";
    for (int i = 0; i < 200; ++i) deep += "[";
    struct Case {
        const char *name;
        Bytes file;
        const char *message;
    };
    const Case cases[] = {
        {"empty", {}, "neither a .npy nor a .safetensors file"},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "neither a .npy"},
        {"npy: no header length", trunc_len, "truncated .npy file"},
        {"npy: header past the end", long_header, "header runs past the end"},
        {"npy: version 4", npy(dict("<f4", "(2, 128)"), good, 4), "format version 4.0"},
        {"npy: float64", npy(dict("<f8", "(2, 128)"), good), "dtype '<f8'"},
        {"npy: big-endian", npy(dict(">f4", "(2, 128)"), good), "big-endian"},
        {"npy: structured", npy("{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (2,), }", good),
         "malformed .npy header"},
        {"npy: Fortran order", npy(dict("<f4", "(2, 128)", "True"), good), "Fortran-ordered"},
        {"npy: data short", npy(dict("<f4", "(3, 128)"), good), "needs 1536 bytes, the file holds 1024"},
        {"npy: data long", npy(dict("<f4", "(1, 128)"), good), "needs 512 bytes, the file holds 1024"},
        {"npy: shape overflows", npy(dict("<f4", "(4294967296, 4294967296, 128)"), good), "do not match the header"},
        {"npy: no shape", npy("{'descr': '<f4', 'fortran_order': False}", good), "lacks"},
        {"npy: not a dict", npy("['descr', '<f4']", good), "not a dict"},
        {"npy: text after the dict", npy(dict("<f4", "(2, 128)") + " x", good), "text after"},
        {"npy: unknown key", npy("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 128), 'x': 1}", good),
         "unknown header key 'x'"},
        // Text from the file is quoted with its control bytes escaped, so the
        // message stays one line (a fuzzer found a key holding a newline).
        {"npy: a key with a newline", npy("{'de\nscr' '<f4'}", good), "after header key 'de\\x0Ascr'"},
        {"safetensors: a name with a newline",
         safetensors("{\"a\\nb\": {\"dtype\": \"F32\", \"shape\": [1, 128], \"data_offsets\": [0, 512]}, "
                     "\"c\": {\"dtype\": \"F32\", \"shape\": [1, 128], \"data_offsets\": [512, 1024]}}",
                     good),
         "2 tensors (a\\x0Ab, c)"},
        {"safetensors: header past the end", huge_header, "runs past the end"},
        {"safetensors: not JSON", safetensors("{\"k\": {\"dtype\": \"F32\",}}", good), "not a JSON object"},
        {"safetensors: deep nesting", safetensors(deep, good), "not a JSON object"},
        {"safetensors: repeated key",
         safetensors(
             "{\"k\": {\"dtype\": \"F32\", \"dtype\": \"F16\", \"shape\": [2, 128], \"data_offsets\": [0, 1024]}}",
             good),
         "the key 'dtype' appears twice"},
        {"safetensors: two tensors of one name",
         safetensors("{\"k\": {\"dtype\": \"F32\", \"shape\": [1, 128], \"data_offsets\": [0, 512]}, "
                     "\"k\": {\"dtype\": \"F32\", \"shape\": [1, 128], \"data_offsets\": [512, 1024]}}",
                     good),
         "two tensors named 'k'"},
        {"safetensors: a name that is not UTF-8",
         safetensors("{\"k\xC3\": {\"dtype\": \"F32\", \"shape\": [2, 128], \"data_offsets\": [0, 1024]}}", good),
         "tensor name 'k\\xC3' is not valid UTF-8"},
        {"safetensors: an overlong UTF-8 name",
         safetensors("{\"\xC0\xAF\": {\"dtype\": \"F32\", \"shape\": [2, 128], \"data_offsets\": [0, 1024]}}",
                     good),
         "is not valid UTF-8"},
        {"safetensors: overlapping offsets",
         safetensors("{\"a\": {\"dtype\": \"F32\", \"shape\": [1, 128], \"data_offsets\": [0, 512]}, "
                     "\"b\": {\"dtype\": \"F32\", \"shape\": [1, 128], \"data_offsets\": [256, 768]}, "
                     "\"c\": {\"dtype\": \"F32\", \"shape\": [64], \"data_offsets\": [768, 1024]}}",
                     good),
         "tensors 'a' [0, 512) and 'b' [256, 768) overlap"},
        {"safetensors: a hole between tensors",
         safetensors("{\"a\": {\"dtype\": \"F32\", \"shape\": [1, 128], \"data_offsets\": [0, 512]}, "
                     "\"b\": {\"dtype\": \"F32\", \"shape\": [64], \"data_offsets\": [768, 1024]}}",
                     good),
         "data bytes [512, 768) belong to no tensor"},
        {"safetensors: data past the last tensor",
         safetensors("{\"k\": {\"dtype\": \"F32\", \"shape\": [1, 128], \"data_offsets\": [0, 512]}}", good),
         "the tensors end at data byte 512, the file holds 1024"},
        {"safetensors: an unknown dtype beside the tensor read",
         safetensors("{\"k\": {\"dtype\": \"F32\", \"shape\": [1, 128], \"data_offsets\": [0, 512]}, "
                     "\"x\": {\"dtype\": \"Q7\", \"shape\": [512], \"data_offsets\": [512, 1024]}}",
                     good),
         "tensor 'x': unknown dtype Q7"},
        {"safetensors: no offsets", safetensors("{\"k\": {\"dtype\": \"F32\", \"shape\": [2, 128]}}", good),
         "needs dtype, shape and two data_offsets"},
        {"safetensors: int8",
         safetensors("{\"k\": {\"dtype\": \"I8\", \"shape\": [8, 128], \"data_offsets\": [0, 1024]}}", good),
         "dtype I8"},
        {"safetensors: offsets past the data",
         safetensors("{\"k\": {\"dtype\": \"F32\", \"shape\": [2, 128], \"data_offsets\": [0, 2048]}}", good),
         "lie outside the 1024 data bytes"},
        {"safetensors: offsets reversed",
         safetensors("{\"k\": {\"dtype\": \"F32\", \"shape\": [0], \"data_offsets\": [8, 4]}}", good), "lie outside"},
        {"safetensors: size mismatch",
         safetensors("{\"k\": {\"dtype\": \"F32\", \"shape\": [3, 128], \"data_offsets\": [0, 1024]}}", good),
         "does not fill its 1024 bytes"},
        {"safetensors: negative size",
         safetensors("{\"k\": {\"dtype\": \"F32\", \"shape\": [-2, 128], \"data_offsets\": [0, 1024]}}", good),
         "not a list of sizes"},
        {"safetensors: two tensors, no name",
         safetensors("{\"a\": {\"dtype\": \"F32\", \"shape\": [1, 128], \"data_offsets\": [0, 512]}, "
                     "\"b\": {\"dtype\": \"F32\", \"shape\": [1, 128], \"data_offsets\": [512, 1024]}}",
                     good),
         "2 tensors (a, b)"},
    };
    for (const Case &c : cases) {
        kvq::DumpArray a;
        std::string err;
        EXPECT_FALSE(kvq::parse_dump(c.file.data(), c.file.size(), "", {}, &a, &err)) << c.name;
        EXPECT_TRUE(one_line(err)) << c.name << ": '" << err << "'";
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    }
}

// Cutting a good file at each length from 0 to one byte short covers ends inside the magic, the
// length field, the header and the data. Even the longest prefix must fail, because its header
// still asks for all 768 data bytes.
TEST(DumpReader, NoPrefixOfAGoodFileReads) {
    // Each prefix is copied into a buffer of exactly its size, so a read past
    // the end is a heap overflow that the sanitized build reports.
    const Bytes files[] = {
        npy(dict("<f2", "(3, 128)"), u16_bytes(std::vector<uint16_t>(384, 0x3C00))),
        safetensors("{\"__metadata__\": {\"a\": \"\\u00e9\\ud83d\\ude00\"}, \"k\": {\"dtype\": \"BF16\", "
                    "\"shape\": [3, 128], \"data_offsets\": [0, 768]}}",
                    u16_bytes(std::vector<uint16_t>(384, 0x3F80))),
    };
    for (const Bytes &f : files) {
        kvq::DumpArray a;
        std::string err;
        // The whole file has to read first; otherwise a mistake in building it would make each
        // prefix fail and the loop would prove nothing.
        ASSERT_TRUE(kvq::parse_dump(f.data(), f.size(), "", {}, &a, &err)) << err;
        for (size_t n = 0; n < f.size(); ++n) {
            // At n = 0 the vector is empty and its data() may be null, so the parser has to go by
            // the size before it reads a byte.
            const Bytes p(f.begin(), f.begin() + static_cast<long>(n));
            EXPECT_FALSE(kvq::parse_dump(p.data(), p.size(), "", {}, &a, &err)) << "prefix of " << n << " bytes";
            EXPECT_TRUE(one_line(err)) << n;
        }
    }
}

std::string temp_dir() {
    char tmpl[] = "/tmp/kvq_reader_XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "";
}

TEST(DumpFiles, OnlyRegularFilesOfTheSizeTheirHeaderSays) {
    // Each refusal comes before the data are read: a directory threw from the
    // stream, and /dev/zero or a sparse file of a terabyte were read until
    // memory ran out.
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const Bytes good = npy(dict("<f4", "(2, 128)"), f32_bytes(ramp(256)));
    Bytes longer = good;
    longer.resize(good.size() + 4, 0);
    const Bytes st = safetensors("{\"k\": {\"dtype\": \"F32\", \"shape\": [2, 128], \"data_offsets\": [0, 1024]}}",
                                 f32_bytes(ramp(256)));
    Bytes st_longer = st;
    st_longer.resize(st.size() + 512, 0);
    ASSERT_TRUE(write_bytes(dir + "/good.npy", good));
    ASSERT_TRUE(write_bytes(dir + "/longer.npy", longer));
    ASSERT_TRUE(write_bytes(dir + "/good.safetensors", st));
    ASSERT_TRUE(write_bytes(dir + "/longer.safetensors", st_longer));
    // A good header in front of a sparse terabyte.
    ASSERT_TRUE(write_bytes(dir + "/huge.npy", good));
    ASSERT_EQ(truncate((dir + "/huge.npy").c_str(), int64_t{1} << 40), 0);
    // A header length of a terabyte.
    Bytes hl;
    put_le(hl, uint64_t{1} << 40, 8);
    hl.push_back('{');
    ASSERT_TRUE(write_bytes(dir + "/hlen.safetensors", hl));
    ASSERT_TRUE(write_bytes(dir + "/huge_header.safetensors", hl));
    ASSERT_EQ(truncate((dir + "/huge_header.safetensors").c_str(), (int64_t{1} << 40) + 8), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char *message;
    };
    const Case cases[] = {
        {dir, "not a regular file (a directory)"},
        {"/dev/zero", "not a regular file (a character device)"},
        {dir + "/fifo", "not a regular file (a pipe)"},
        {dir + "/longer.npy", "needs 1024 bytes, the file holds 1028"},
        {dir + "/huge.npy", "needs 1024 bytes, the file holds 1099511627648"},
        {dir + "/longer.safetensors", "the tensors end at data byte 1024, the file holds 1536"},
        {dir + "/hlen.safetensors", "runs past the end"},
        {dir + "/huge_header.safetensors", "header of 1099511627776 bytes"},
        {dir + "/none.npy", "cannot open"},
    };
    for (const Case &c : cases) {
        kvq::DumpArray a;
        std::string err;
        EXPECT_FALSE(kvq::read_dump_file(c.path, "", {}, &a, &err)) << c.path;
        EXPECT_TRUE(one_line(err)) << c.path << ": '" << err << "'";
        EXPECT_EQ(err.rfind(c.path + ": ", 0), 0u) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.path << ": " << err;
    }
    for (const char *f : {"/good.npy", "/good.safetensors"}) {
        kvq::DumpArray a;
        std::string err;
        ASSERT_TRUE(kvq::read_dump_file(dir + f, "", {}, &a, &err)) << f << ": " << err;
        EXPECT_EQ(a.data, ramp(256)) << f;
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

// Builds an array in memory without going through a file, filled by ramp() so that each element's
// value gives away its index. A zero in the shape makes the product 0 and leaves the data empty,
// which the "empty" row below relies on. The type field keeps its default.
kvq::DumpArray array(std::vector<int64_t> shape, float fill_scale = 1.0f) {
    kvq::DumpArray a;
    a.shape = shape;
    size_t n = 1;
    for (int64_t d : shape) n *= static_cast<size_t>(d);
    a.data = ramp(n);
    for (float &x : a.data) x *= fill_scale;
    return a;
}

// Whatever the order of the input, the result must be ordered by head, then row, then the 128
// values. The test recomputes the source position of each row and compares it with what landed
// there.
TEST(DumpShape, LayoutsMapToHeadRows) {
    struct Case {
        std::vector<int64_t> shape;
        kvq::Layout layout;
        int heads, rows;
        bool tokens_first;
    };
    // [20, 2, 128] appears twice: Auto takes it as 20 tokens of 2 heads, while HeadsFirst makes it
    // 20 heads of 2 rows. [4, 4, 128] names its layout because equal small sizes give Auto nothing
    // to choose by, and a two-dimensional array counts as one head.
    const Case cases[] = {
        {{20, 2, 128}, kvq::Layout::Auto, 2, 20, true},        {{2, 20, 128}, kvq::Layout::Auto, 2, 20, false},
        {{1, 2, 20, 128}, kvq::Layout::Auto, 2, 20, false},  // a batch of one, as PyTorch caches are
        {{20, 2, 128}, kvq::Layout::HeadsFirst, 20, 2, false}, {{4, 4, 128}, kvq::Layout::TokensFirst, 4, 4, true},
        {{17, 128}, kvq::Layout::Auto, 1, 17, false},
    };
    for (const Case &c : cases) {
        const kvq::DumpArray a = array(c.shape);
        kvq::HeadRows r;
        std::string err;
        ASSERT_TRUE(kvq::to_head_rows(a, c.layout, "keys", &r, &err)) << err;
        ASSERT_EQ(r.heads, c.heads);
        ASSERT_EQ(r.rows, c.rows);
        for (int h = 0; h < r.heads; ++h)
            for (int t = 0; t < r.rows; ++t) {
                // Position of the row's vector in the input. For head 1, row 3 of 2 heads and 20
                // rows, tokens first gives 3 * 2 + 1 = 7 and heads first gives 1 * 20 + 3 = 23,
                // each then times 128 values.
                const size_t src = static_cast<size_t>(c.tokens_first ? t * r.heads + h : h * r.rows + t) * 128;
                // One value per vector is enough to identify it, since ramp() repeats no value
                // within the array; the offset of 5 also shows that the order inside the vector is
                // kept.
                ASSERT_EQ(r.data[(static_cast<size_t>(h) * r.rows + t) * 128 + 5], a.data[src + 5])
                    << "head " << h << " row " << t;
            }
    }
}

// Unusable shapes and non-finite values must be refused with a single line that begins with the
// label the caller passed, so a user with several dumps can tell which one is at fault.
TEST(DumpShape, RefusesWhatTheStudyCannotUse) {
    kvq::DumpArray nan = array({20, 2, 128});
    // Token 7, head 1, value 3 in a tokens-first array, which is flat index 1923. The message must
    // translate that back to row and head rather than print the flat index.
    nan.data[(7 * 2 + 1) * 128 + 3] = NAN;
    kvq::DumpArray inf = array({2, 20, 128});
    // This array is heads first, so flat index 5 is head 0, row 0, value 5. Together with the NaN
    // case it checks the reported position in both layouts.
    inf.data[5] = -INFINITY;
    struct Case {
        const char *name;
        kvq::DumpArray a;
        const char *message;
    };
    const Case cases[] = {
        {"head size 64", array({20, 2, 64}), "head size 64"},
        {"one dimension", array({128}), "expected [tokens, kv_heads, 128]"},
        {"five dimensions", array({1, 1, 2, 20, 128}), "expected"},
        {"a batch of two", array({2, 2, 20, 128}), "holds 2 sequences"},
        {"ambiguous", array({8, 8, 128}), "pass --layout"},
        {"empty", array({0, 2, 128}), "is empty"},
        {"NaN", nan, "NaN at row 7 of head 1, value 3"},
        {"infinity", inf, "infinity at row 0 of head 0, value 5"},
    };
    for (const Case &c : cases) {
        kvq::HeadRows r;
        std::string err;
        EXPECT_FALSE(kvq::to_head_rows(c.a, kvq::Layout::Auto, "keys", &r, &err)) << c.name;
        EXPECT_TRUE(one_line(err)) << c.name;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        // rfind with position 0 can match only at the very start, so this is a prefix test and not
        // a search.
        EXPECT_EQ(err.rfind("keys: ", 0), 0u) << c.name << ": " << err;
    }
}

TEST(DumpShape, UserCacheChecksKeysValuesAndQueriesTogether) {
    kvq::UserCache u;
    std::string err;
    const kvq::DumpArray k = array({8, 2, 128}), v = array({8, 2, 128});
    ASSERT_FALSE(kvq::make_user_cache(k, v, nullptr, kvq::Layout::Auto, &u, &err));
    EXPECT_NE(err.find("8 tokens per head; the figures need at least 16"), std::string::npos) << err;
    // Values and queries are read in the keys' layout: [1, 32, 128] queries
    // after tokens-first keys are 32 heads of one query.
    const kvq::DumpArray k16 = array({16, 16, 128}), v16 = array({16, 16, 128}), q16 = array({1, 32, 128});
    ASSERT_TRUE(kvq::make_user_cache(k16, v16, &q16, kvq::Layout::TokensFirst, &u, &err)) << err;
    EXPECT_EQ(u.kv_heads, 16);
    EXPECT_EQ(u.query_heads, 32);
    EXPECT_EQ(u.queries_per_head, 1);
    struct Case {
        const char *name;
        kvq::DumpArray k, v, q;
        bool with_q;
        const char *message;
    };
    const Case cases[] = {
        {"tokens differ", array({20, 2, 128}), array({21, 2, 128}), {}, false, "they must match"},
        {"heads differ", array({20, 2, 128}), array({20, 4, 128}), {}, false, "they must match"},
        {"bad values", array({20, 2, 128}), array({20, 2, 96}), {}, false, "values: head size 96"},
        {"query heads", array({20, 2, 128}), array({20, 2, 128}), array({1, 3, 128}), true,
         "holds 3 query heads as [positions, heads, 128] or 1 as [heads, positions, 128]; neither is a multiple of "
         "the 2 key/value heads"},
        // [positions, heads, 128] queries beside heads-first keys, where both layouts have whole groups of heads:
        // they were read in the keys' layout, as 6 heads of 4 positions, without a word.
        {"ambiguous queries", array({2, 40, 128}), array({2, 40, 128}), array({6, 4, 128}), true,
         "queries: shape [6, 4, 128] fits both [positions, heads, 128] (4 heads of 6 positions) and [heads, "
         "positions, 128] (6 heads of 4) beside 2 key/value heads; pass --queries-layout"},
        {"bad queries", array({20, 2, 128}), array({20, 2, 128}), array({1, 4, 127}), true, "queries: head size 127"},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(kvq::make_user_cache(c.k, c.v, c.with_q ? &c.q : nullptr, kvq::Layout::Auto, &u, &err)) << c.name;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    }
}

TEST(DumpShape, QueriesTakeTheLayoutThatFitsTheKeys) {
    // Queries in either layout beside keys in either: the layout in which the
    // query heads are a multiple of the key/value heads, or the one given.
    struct Case {
        const char *name;
        std::vector<int64_t> k, q;
        kvq::Layout given;
        int heads, positions;
        bool tokens_first;
    };
    const Case cases[] = {
        // Read in the keys' layout these were 3 heads, refused as no multiple of 2.
        {"positions-first beside heads-first keys", {2, 40, 128}, {3, 4, 128}, kvq::Layout::Auto, 4, 3, true},
        {"heads-first beside tokens-first keys", {40, 2, 128}, {4, 3, 128}, kvq::Layout::Auto, 4, 3, false},
        {"a PyTorch batch of one", {1, 2, 40, 128}, {1, 4, 3, 128}, kvq::Layout::Auto, 4, 3, false},
        {"both fit, the layout given", {2, 40, 128}, {6, 4, 128}, kvq::Layout::TokensFirst, 4, 6, true},
        {"both fit, the other layout given", {2, 40, 128}, {6, 4, 128}, kvq::Layout::HeadsFirst, 6, 4, false},
    };
    for (const Case &c : cases) {
        const kvq::DumpArray k = array(c.k), v = array(c.k), q = array(c.q);
        kvq::UserCache u;
        std::string err;
        ASSERT_TRUE(kvq::make_user_cache(k, v, &q, kvq::Layout::Auto, &u, &err, c.given)) << c.name << ": " << err;
        EXPECT_EQ(u.query_heads, c.heads) << c.name;
        EXPECT_EQ(u.queries_per_head, c.positions) << c.name;
        EXPECT_EQ(u.queries_layout, c.tokens_first ? kvq::Layout::TokensFirst : kvq::Layout::HeadsFirst) << c.name;
        for (int h = 0; h < c.heads; ++h)
            for (int r = 0; r < c.positions; ++r) {
                const size_t src = static_cast<size_t>(c.tokens_first ? r * c.heads + h : h * c.positions + r) * 128;
                ASSERT_EQ(u.queries[(static_cast<size_t>(h) * c.positions + r) * 128 + 9], q.data[src + 9])
                    << c.name << ": head " << h << " position " << r;
            }
    }
}

}  // namespace
