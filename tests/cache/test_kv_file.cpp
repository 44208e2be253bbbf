// Cache files: save -> load keeps every byte and every attention bit, saves
// replace files atomically and clean up after themselves, and the fault table
// (truncations, flipped bits, versions, format ids, contradictory headers) is
// refused with its own status, from a file and from an exactly sized image.
// Also CRC32C itself.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crc32c.h"
#include "kv_test_util.h"
#include "orvik_simd.h"

using namespace kvtest;

namespace {

// Checks that a cache survives the trip through its file form and that damaged files are refused
// with the right status. Tests fill a cache, save it in a temporary directory that removes itself,
// and load it again from the path or from memory. For the damaged cases, saved bytes are edited at
// fixed header offsets and, where a check behind the checksum is the target, the header is sealed
// again before loading. The last test covers the checksum function on its own, because both the
// format and the resealing rest on it.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/orvik_kv_file_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        // rmdir removes only an empty directory, so the entries go first. files() returns a
        // finished list, so nothing is deleted while the directory is being read.
        for (const std::string &f : files()) std::remove((path_ + "/" + f).c_str());
        rmdir(path_.c_str());
    }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        DIR *d = opendir(path_.c_str());
        // The test on d makes a directory that cannot be opened yield an empty list.
        for (dirent *e; d && (e = readdir(d));)
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
        if (d) closedir(d);
        return out;
    }

  private:
    std::string path_;
};

// Takes the capacity as its last argument, unlike the helper of the same name in the cache API
// tests, which takes a thread count there. The tokens must fit in cap, or the append fails.
CachePtr filled(const char *kf, const char *vf, int kv, int64_t tokens, int64_t cap) {
    CachePtr c = make_cache(kf, vf, kv, cap, 2);
    std::vector<float> k = rows((size_t)(kv * tokens), 41), v = rows((size_t)(kv * tokens), 42);
    EXPECT_EQ(orvik_kv_cache_append(c.get(), k.data(), v.data(), tokens), ORVIK_KV_OK);
    return c;
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::vector<uint8_t> &b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write((const char *)b.data(), (std::streamsize)b.size());
}

// Writes the value low byte first whatever the host's byte order: 77 becomes 4D 00 00 00. The four
// bytes must already exist in b.
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}
void put64(std::vector<uint8_t> &b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}
// Rewrites the header's CRC, so that a changed field is what load sees.
void reseal(std::vector<uint8_t> &b) { put32(b, 68, crc32c_update(0, b.data(), 68)); }

void expect_same_cache(const orvik_kv_cache *a, const orvik_kv_cache *b) {
    ASSERT_EQ(orvik_kv_cache_n_tokens(a), orvik_kv_cache_n_tokens(b));
    ASSERT_EQ(orvik_kv_cache_n_stored(a), orvik_kv_cache_n_stored(b));
    ASSERT_EQ(orvik_kv_cache_n_kv_heads(a), orvik_kv_cache_n_kv_heads(b));
    ASSERT_EQ(orvik_kv_cache_head_dim(a), orvik_kv_cache_head_dim(b));
    ASSERT_EQ(orvik_kv_cache_recent(a), orvik_kv_cache_recent(b));
    EXPECT_STREQ(orvik_kv_cache_key_format(a), orvik_kv_cache_key_format(b));
    EXPECT_STREQ(orvik_kv_cache_value_format(a), orvik_kv_cache_value_format(b));
    const int64_t n = orvik_kv_cache_n_stored(a), w = orvik_kv_cache_n_tokens(a) - n;
    const int hd = orvik_kv_cache_head_dim(a);
    for (int h = 0; h < orvik_kv_cache_n_kv_heads(a); h++) {
        EXPECT_EQ(0, std::memcmp(orvik_kv_cache_rows(a, 0, h), orvik_kv_cache_rows(b, 0, h),
                                 n * row_bytes(orvik_kv_cache_key_format(a)) * hd / D));
        EXPECT_EQ(0, std::memcmp(orvik_kv_cache_rows(a, 1, h), orvik_kv_cache_rows(b, 1, h),
                                 n * row_bytes(orvik_kv_cache_value_format(a)) * hd / D));
        if (w == 0) continue;
        EXPECT_EQ(0, std::memcmp(orvik_kv_cache_window(a, 0, h), orvik_kv_cache_window(b, 0, h), w * hd * 4));
        EXPECT_EQ(0, std::memcmp(orvik_kv_cache_window(a, 1, h), orvik_kv_cache_window(b, 1, h), w * hd * 4));
    }
}

TEST(KvFile, SaveLoadKeepsEveryByteAndAttentionBit) {
    TempDir dir;
    // Between them the pairs put seven of the eight key formats' neighbours aside and keep the set
    // small: qjl brings the projection seed, and polar is used on both sides.
    const std::pair<const char *, const char *> pairs[] = {
        {"f16", "f16"}, {"turbo4", "tbq3"}, {"qjl", "polar_qjl"}, {"turbo3_tcq", "tbq4"}, {"polar", "polar"}};
    for (auto [kf, vf] : pairs) {
        CachePtr c = filled(kf, vf, 3, 77, 500);
        // Each pair gets its own file name, which is why the directory must hold exactly five
        // files at the end.
        const std::string path = dir / (std::string(kf) + "_" + vf + ".okv");
        ASSERT_EQ(orvik_kv_cache_save(c.get(), path.c_str()), ORVIK_KV_OK) << orvik_kv_cache_error(c.get());
        EXPECT_EQ(read_file(path).size(), orvik_kv_cache_file_bytes(c.get()));
        orvik_kv_cache *l = nullptr;
        // A capacity argument of 0 means the capacity recorded in the file, as the check for 500
        // below confirms.
        ASSERT_EQ(orvik_kv_cache_load(path.c_str(), 0, 1, &l), ORVIK_KV_OK) << orvik_kv_last_error();
        CachePtr loaded(l);
        expect_same_cache(c.get(), loaded.get());
        EXPECT_EQ(orvik_kv_cache_capacity(loaded.get()), 500);
        if (orvik_kv_attend_supported(kf, vf)) {
            // Six query heads over 3 KV heads at 2 positions. The outputs are compared bit for
            // bit, which is fair because the rows are identical, even though the two caches use
            // different thread counts.
            std::vector<float> q = rows(2 * 6, 43), o1(q.size()), o2(q.size());
            ASSERT_EQ(orvik_kv_cache_attend(c.get(), q.data(), 6, 2, 0.09f, 0.0f, 1, o1.data()), ORVIK_KV_OK);
            ASSERT_EQ(orvik_kv_cache_attend(loaded.get(), q.data(), 6, 2, 0.09f, 0.0f, 1, o2.data()), ORVIK_KV_OK);
            EXPECT_EQ(0, std::memcmp(o1.data(), o2.data(), o1.size() * sizeof(float))) << kf << "/" << vf;
        }
        // The loaded cache goes on growing like the original.
        std::vector<float> k = rows(3 * 2, 44), v = rows(3 * 2, 45);
        ASSERT_EQ(orvik_kv_cache_append(c.get(), k.data(), v.data(), 2), ORVIK_KV_OK);
        ASSERT_EQ(orvik_kv_cache_append(loaded.get(), k.data(), v.data(), 2), ORVIK_KV_OK);
        expect_same_cache(c.get(), loaded.get());
    }
    EXPECT_EQ(dir.files().size(), 5u);  // no temporary files left behind
}

TEST(KvFile, LoadCapacityAndEmptyCaches) {
    TempDir dir;
    CachePtr c = filled("turbo4", "tbq3", 2, 10, 20);
    ASSERT_EQ(orvik_kv_cache_save(c.get(), (dir / "a.okv").c_str()), ORVIK_KV_OK);
    orvik_kv_cache *l = nullptr;
    ASSERT_EQ(orvik_kv_cache_load((dir / "a.okv").c_str(), 10, 1, &l), ORVIK_KV_OK);
    EXPECT_EQ(orvik_kv_cache_capacity(l), 10);
    orvik_kv_cache_free(l);
    EXPECT_EQ(orvik_kv_cache_load((dir / "a.okv").c_str(), 9, 1, &l), ORVIK_KV_ERR_CAPACITY);
    EXPECT_EQ(l, nullptr);

    // A header may record any capacity: capacity 0 reserves for the tokens
    // held plus 65536, never for the 2^32 tokens it claims.
    std::vector<uint8_t> vast = read_file(dir / "a.okv");
    put64(vast, 48, 1ull << 32);
    reseal(vast);
    ASSERT_EQ(orvik_kv_cache_load_memory(vast.data(), vast.size(), 0, 1, &l), ORVIK_KV_OK) << orvik_kv_last_error();
    EXPECT_EQ(orvik_kv_cache_capacity(l), 10 + 65536);
    EXPECT_LT(orvik_kv_cache_reserved_bytes(l), 64ull << 20);
    orvik_kv_cache_free(l);

    // The same with the largest heads and window a header can name: an
    // empty 100-byte file reserves at most about 1 GiB.
    {
        CachePtr w = make_cache("f16", "f16", 1, 8, 1, D, 2);
        ASSERT_EQ(orvik_kv_cache_save(w.get(), (dir / "w.okv").c_str()), ORVIK_KV_OK);
        std::vector<uint8_t> b = read_file(dir / "w.okv");
        ASSERT_EQ(b.size(), 100u);
        put32(b, 16, 1024);       // head size
        put32(b, 20, 4096);       // KV heads
        put32(b, 32, 256 * 8);    // row bytes
        put32(b, 36, 256 * 8);
        put64(b, 48, 1ull << 32); // capacity
        put32(b, 68, 65536);      // recent
        put32(b, 84, crc32c_update(0, b.data(), 84));
        ASSERT_EQ(orvik_kv_cache_load_memory(b.data(), b.size(), 0, 1, &l), ORVIK_KV_OK) << orvik_kv_last_error();
        EXPECT_LE(orvik_kv_cache_capacity(l), 65536);
        EXPECT_LT(orvik_kv_cache_reserved_bytes(l), 3ull << 30);
        orvik_kv_cache_free(l);
    }

    ASSERT_EQ(orvik_kv_cache_truncate(c.get(), 0), ORVIK_KV_OK);
    ASSERT_EQ(orvik_kv_cache_save(c.get(), (dir / "empty.okv").c_str()), ORVIK_KV_OK);
    ASSERT_EQ(orvik_kv_cache_load((dir / "empty.okv").c_str(), 0, 1, &l), ORVIK_KV_OK) << orvik_kv_last_error();
    EXPECT_EQ(orvik_kv_cache_n_tokens(l), 0);
    EXPECT_EQ(orvik_kv_cache_committed_bytes(l), 0u);
    orvik_kv_cache_free(l);
}

TEST(KvFile, SaveReplacesAtomicallyAndCleansUpOnFailure) {
    TempDir dir;
    CachePtr small = filled("f16", "tbq3", 1, 3, 8), big = filled("f16", "tbq3", 1, 8, 8);
    const std::string path = dir / "c.okv";
    ASSERT_EQ(orvik_kv_cache_save(big.get(), path.c_str()), ORVIK_KV_OK);
    ASSERT_EQ(orvik_kv_cache_save(small.get(), path.c_str()), ORVIK_KV_OK);
    EXPECT_EQ(read_file(path).size(), orvik_kv_cache_file_bytes(small.get()));

    // A directory as the target is refused before anything is written; the
    // message says why.
    mkdir((dir / "taken").c_str(), 0755);
    EXPECT_EQ(orvik_kv_cache_save(small.get(), (dir / "taken").c_str()), ORVIK_KV_ERR_IO);
    EXPECT_NE(std::string(orvik_kv_cache_error(small.get())).find("not a regular file"), std::string::npos)
        << orvik_kv_cache_error(small.get());
    EXPECT_EQ(orvik_kv_cache_save(small.get(), (dir / "missing/c.okv").c_str()), ORVIK_KV_ERR_IO);
    EXPECT_EQ(orvik_kv_cache_save(small.get(), ""), ORVIK_KV_ERR_ARGUMENT);
    rmdir((dir / "taken").c_str());
    EXPECT_EQ(dir.files(), std::vector<std::string>{"c.okv"});

    orvik_kv_cache *l = nullptr;
    EXPECT_EQ(orvik_kv_cache_load((dir / "none.okv").c_str(), 0, 1, &l), ORVIK_KV_ERR_IO);
    EXPECT_NE(std::string(orvik_kv_last_error()).find("No such file"), std::string::npos) << orvik_kv_last_error();
    EXPECT_EQ(orvik_kv_cache_load((dir / "").c_str(), 0, 1, &l), ORVIK_KV_ERR_IO);
    EXPECT_NE(std::string(orvik_kv_last_error()).find("not a regular file"), std::string::npos)
        << orvik_kv_last_error();
}

// Offsets of a saved turbo4/tbq3 file of 2 heads x 5 tokens:
// header [0, 72), keys [72, 792) + CRC, values [796, 1356) + CRC, end 1360.
TEST(KvFile, FaultTableIsRefusedWithItsOwnStatus) {
    TempDir dir;
    CachePtr c = filled("turbo4", "tbq3", 2, 5, 16);
    const std::string path = dir / "good.okv";
    ASSERT_EQ(orvik_kv_cache_save(c.get(), path.c_str()), ORVIK_KV_OK);
    const std::vector<uint8_t> good = read_file(path);
    const size_t keys = 72, key_crc = keys + 2 * 5 * 72, values = key_crc + 4, value_crc = values + 2 * 5 * 56;
    ASSERT_EQ(good.size(), value_crc + 4);

    struct Fault {
        std::string name;
        std::vector<uint8_t> bytes;
        orvik_kv_status want;
        const char *says;
    };
    std::vector<Fault> faults;
    auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + (long)n); };
    auto flip = [&](size_t at, int bit) {
        std::vector<uint8_t> b = good;
        b[at] ^= (uint8_t)(1u << bit);
        return b;
    };
    auto field = [&](size_t at, uint32_t v) {
        std::vector<uint8_t> b = good;
        put32(b, at, v);
        reseal(b);
        return b;
    };
    for (size_t n : {(size_t)0, (size_t)5, (size_t)10, (size_t)40, keys - 1})
        faults.push_back({"cut inside the header at " + std::to_string(n), cut(n), ORVIK_KV_ERR_TRUNCATED,
                          "ends inside the header"});
    for (size_t n : {keys, keys + 1, keys + 300, key_crc, key_crc + 2, values, values + 77, value_crc, value_crc + 3})
        faults.push_back({"cut at " + std::to_string(n), cut(n), ORVIK_KV_ERR_TRUNCATED, "is truncated"});
    faults.push_back({"bit in the token count", flip(41, 3), ORVIK_KV_ERR_CHECKSUM, "header fails its CRC32C"});
    faults.push_back({"bit in the header CRC", flip(70, 0), ORVIK_KV_ERR_CHECKSUM, "header fails"});
    faults.push_back({"bit in a key row", flip(keys + 200, 6), ORVIK_KV_ERR_CHECKSUM, "key section fails"});
    faults.push_back({"bit in the key CRC", flip(key_crc + 1, 1), ORVIK_KV_ERR_CHECKSUM, "key section fails"});
    faults.push_back(
        {"bit in the last value row", flip(value_crc - 1, 7), ORVIK_KV_ERR_CHECKSUM, "value section fails"});
    faults.push_back({"bit in the value CRC", flip(value_crc + 3, 4), ORVIK_KV_ERR_CHECKSUM, "value section fails"});
    faults.push_back({"bit in the magic", flip(3, 2), ORVIK_KV_ERR_NOT_A_CACHE, "not an orvik cache file"});
    faults.push_back({"another file type", std::vector<uint8_t>{'\x7f', 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0},
                      ORVIK_KV_ERR_NOT_A_CACHE, "not an orvik cache file"});
    faults.push_back(
        {"version 3", field(8, 3), ORVIK_KV_ERR_VERSION, "version 3 cache file; this build reads versions 1 and 2"});
    faults.push_back({"version 0 by a flipped bit", flip(8, 0), ORVIK_KV_ERR_VERSION, "version 0"});
    faults.push_back({"unknown key format id", field(24, 77), ORVIK_KV_ERR_UNSUPPORTED, "key format id 77"});
    faults.push_back(
        {"value format id of a key-only format", field(28, 9), ORVIK_KV_ERR_UNSUPPORTED, "value format id 9"});
    faults.push_back({"head size 64", field(16, 64), ORVIK_KV_ERR_UNSUPPORTED, "rows of 64 values"});
    faults.push_back({"unknown flags", field(64, 1), ORVIK_KV_ERR_UNSUPPORTED, "flags"});
    faults.push_back({"row size not the format's", field(32, 74), ORVIK_KV_ERR_CORRUPT, "row sizes 74 and 56"});
    faults.push_back({"no KV heads", field(20, 0), ORVIK_KV_ERR_CORRUPT, "0 KV heads"});
    faults.push_back({"more tokens than capacity", field(48, 4), ORVIK_KV_ERR_CORRUPT, "capacity of 4"});
    faults.push_back({"more KV heads than the file holds", field(20, 3), ORVIK_KV_ERR_TRUNCATED, "is truncated"});
    {
        std::vector<uint8_t> b = good;
        put64(b, 40, 1ull << 31);  // a vast token count: refused by size before any allocation
        put64(b, 48, 1ull << 31);
        reseal(b);
        faults.push_back({"vast token count", b, ORVIK_KV_ERR_TRUNCATED, "is truncated"});
        b = good;
        put64(b, 56, 7);
        reseal(b);
        faults.push_back({"a QJL seed on non-QJL keys", b, ORVIK_KV_ERR_CORRUPT, "QJL seed"});
    }
    {
        // Rows append would refuse, under a valid CRC: an infinite Turbo4
        // sub-block scale in a key row, a NaN TBQ3 scale in a value row.
        std::vector<uint8_t> b = good;
        b[keys + 72 + 18] = 0x00;
        b[keys + 72 + 19] = 0x7C;
        put32(b, key_crc, crc32c_update(0, b.data() + keys, key_crc - keys));
        faults.push_back({"an infinite scale in a stored key row", b, ORVIK_KV_ERR_CORRUPT,
                          "stored key row of token 1, KV head 0 holds an infinity or a NaN"});
        b = good;
        b[values + 5 * 56 + 14 + 1] = 0x7E;
        put32(b, value_crc, crc32c_update(0, b.data() + values, value_crc - values));
        faults.push_back({"a NaN scale in a stored value row", b, ORVIK_KV_ERR_CORRUPT,
                          "stored value row of token 0, KV head 1"});
    }
    {
        std::vector<uint8_t> b = good;
        b.push_back(0);
        faults.push_back({"a byte past the end", b, ORVIK_KV_ERR_CORRUPT, "1 bytes past the end"});
    }

    for (const Fault &f : faults) {
        const std::string fpath = dir / "fault.okv";
        write_file(fpath, f.bytes);
        orvik_kv_cache *l = reinterpret_cast<orvik_kv_cache *>(&faults);
        EXPECT_EQ(orvik_kv_cache_load(fpath.c_str(), 0, 1, &l), f.want) << f.name << ": " << orvik_kv_last_error();
        EXPECT_EQ(l, nullptr) << f.name;
        EXPECT_NE(std::string(orvik_kv_last_error()).find(f.says), std::string::npos)
            << f.name << ": " << orvik_kv_last_error();
        // The same image in a buffer of exactly its size: the sanitizer build
        // catches any read past the end.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[f.bytes.size() ? f.bytes.size() : 1]);
        if (!f.bytes.empty()) std::memcpy(exact.get(), f.bytes.data(), f.bytes.size());
        EXPECT_EQ(orvik_kv_cache_load_memory(exact.get(), f.bytes.size(), 0, 1, &l), f.want) << f.name << " (memory)";
        EXPECT_EQ(l, nullptr);
    }

    orvik_kv_cache *l = nullptr;
    ASSERT_EQ(orvik_kv_cache_load_memory(good.data(), good.size(), 0, 1, &l), ORVIK_KV_OK);
    expect_same_cache(c.get(), l);
    orvik_kv_cache_free(l);
}

// Head sizes other than 128 and the recent window (a version 2 file) keep
// every byte, the window's floats and the attention bits; the loaded cache
// goes on ageing its window like the original. A NaN in a stored f16 row
// under a valid CRC is refused like the append of it.
TEST(KvFile, HeadSizesAndTheWindowSurviveSaveLoad) {
    TempDir dir;
    struct Case {
        const char *kf, *vf;
        int head_dim, recent;
        int64_t tokens;
    };
    const Case cases[] = {
        {"turbo4", "tbq3", 256, 0, 21}, {"f16", "tbq3", 64, 4, 13}, {"turbo3", "tbq4", 128, 6, 20},
        {"f16", "f16", 128, 16, 5},     {"qjl", "f16", 256, 3, 9},
    };
    for (const Case &cs : cases) {
        const std::string what = std::string(cs.kf) + "/" + cs.vf + " head " + std::to_string(cs.head_dim) +
                                 " recent " + std::to_string(cs.recent);
        const int KV = 2, hd = cs.head_dim;
        CachePtr c = make_cache(cs.kf, cs.vf, KV, 64, 2, hd, cs.recent);
        std::vector<float> k = rows((size_t)(KV * cs.tokens * hd / D), 101), v = rows((size_t)(KV * cs.tokens * hd / D), 102);
        ASSERT_EQ(orvik_kv_cache_append(c.get(), k.data(), v.data(), cs.tokens), ORVIK_KV_OK) << what;
        const std::string path = dir / "w.okv";
        ASSERT_EQ(orvik_kv_cache_save(c.get(), path.c_str()), ORVIK_KV_OK) << what;
        EXPECT_EQ(read_file(path).size(), orvik_kv_cache_file_bytes(c.get())) << what;
        orvik_kv_cache *l = nullptr;
        ASSERT_EQ(orvik_kv_cache_load(path.c_str(), 0, 1, &l), ORVIK_KV_OK) << what << ": " << orvik_kv_last_error();
        CachePtr loaded(l);
        expect_same_cache(c.get(), loaded.get());
        std::vector<float> q = rows((size_t)(2 * 4 * hd / D), 103), o1(q.size()), o2(q.size());
        const orvik_kv_status s1 = orvik_kv_cache_attend(c.get(), q.data(), 4, 2, 0.09f, 0.0f, 1, o1.data());
        EXPECT_EQ(orvik_kv_cache_attend(loaded.get(), q.data(), 4, 2, 0.09f, 0.0f, 1, o2.data()), s1) << what;
        if (s1 == ORVIK_KV_OK) {
            EXPECT_EQ(0, std::memcmp(o1.data(), o2.data(), o1.size() * sizeof(float))) << what;
        }
        std::vector<float> k2 = rows((size_t)(KV * 7 * hd / D), 104), v2 = rows((size_t)(KV * 7 * hd / D), 105);
        ASSERT_EQ(orvik_kv_cache_append(c.get(), k2.data(), v2.data(), 7), ORVIK_KV_OK);
        ASSERT_EQ(orvik_kv_cache_append(loaded.get(), k2.data(), v2.data(), 7), ORVIK_KV_OK);
        expect_same_cache(c.get(), loaded.get());
    }

    CachePtr c = filled("f16", "f16", 1, 3, 8);
    ASSERT_EQ(orvik_kv_cache_save(c.get(), (dir / "nan.okv").c_str()), ORVIK_KV_OK);
    std::vector<uint8_t> b = read_file(dir / "nan.okv");
    const size_t keys = 72, key_crc = keys + 3 * 256;
    b[keys + 256 + 2 * 9] = 0x00;  // token 1, value 9: NaN
    b[keys + 256 + 2 * 9 + 1] = 0x7E;
    put32(b, key_crc, crc32c_update(0, b.data() + keys, key_crc - keys));
    orvik_kv_cache *l = nullptr;
    EXPECT_EQ(orvik_kv_cache_load_memory(b.data(), b.size(), 0, 1, &l), ORVIK_KV_ERR_CORRUPT);
    EXPECT_NE(std::string(orvik_kv_last_error()).find("key row of token 1, KV head 0"), std::string::npos)
        << orvik_kv_last_error();
}

// Save targets: what exists and is not a regular file is refused and left
// as it is; a symlink is followed (the file it points to is replaced, the
// link stays); a dangling one is refused; the old file's permission bits
// stay; a target name of 250 characters gets a temporary name that fits;
// temporary files that a killed writer left for this target are removed,
// while a live process's and other files stay.
TEST(KvFile, SaveTargetsTable) {
    TempDir dir;
    CachePtr c = filled("f16", "tbq3", 1, 3, 8);
    const std::string good = dir / "good.okv";
    ASSERT_EQ(orvik_kv_cache_save(c.get(), good.c_str()), ORVIK_KV_OK);
    const std::vector<uint8_t> image = read_file(good);

    // A process that has exited: its pid names a killed writer.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    int wst;
    waitpid(dead, &wst, 0);

    struct Case {
        std::string name, target;
        std::function<void()> setup;
        orvik_kv_status want;
        const char *says;
        std::function<void()> check;
    };
    const std::string fifo = dir / "fifo", link = dir / "link.okv", real = dir / "real.okv";
    const std::string dangling = dir / "dangling.okv", priv = dir / "private.okv";
    const std::string longname = dir / (std::string(245, 'n') + ".okv");
    const std::string stale = dir / ("s.okv.tmp." + std::to_string(dead) + ".7");
    const std::string live = dir / "s.okv.tmp.1.7", mine = dir / ("s.okv.tmp." + std::to_string(getpid()) + ".99999");
    const std::string other = dir / "s.okv.tmp.notes";
    auto touch = [](const std::string &p) { write_file(p, {1, 2, 3}); };
    const Case cases[] = {
        {"a FIFO", fifo, [&] { ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0); }, ORVIK_KV_ERR_IO,
         "exists and is not a regular file",
         [&] {
             struct stat st;
             ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
             EXPECT_TRUE(S_ISFIFO(st.st_mode));
             unlink(fifo.c_str());
         }},
        {"a device node", "/dev/null", [] {}, ORVIK_KV_ERR_IO, "not a regular file",
         [] {
             struct stat st;
             ASSERT_EQ(stat("/dev/null", &st), 0);
             EXPECT_TRUE(S_ISCHR(st.st_mode));
         }},
        {"a symlink to a cache file", link,
         [&] {
             touch(real);
             ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
         },
         ORVIK_KV_OK, "",
         [&] {
             struct stat st;
             ASSERT_EQ(lstat(link.c_str(), &st), 0);
             EXPECT_TRUE(S_ISLNK(st.st_mode));
             EXPECT_EQ(read_file(real), image);
             unlink(link.c_str());
             unlink(real.c_str());
         }},
        {"a dangling symlink", dangling, [&] { ASSERT_EQ(symlink((dir / "nowhere").c_str(), dangling.c_str()), 0); },
         ORVIK_KV_ERR_IO, "symbolic link to nothing", [&] { unlink(dangling.c_str()); }},
        {"a 0600 file", priv,
         [&] {
             touch(priv);
             chmod(priv.c_str(), 0600);
         },
         ORVIK_KV_OK, "",
         [&] {
             struct stat st;
             ASSERT_EQ(stat(priv.c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0600u);
             EXPECT_EQ(read_file(priv), image);
             unlink(priv.c_str());
         }},
        {"a 250-character name", longname, [] {}, ORVIK_KV_OK, "",
         [&] {
             EXPECT_EQ(read_file(longname), image);
             unlink(longname.c_str());
         }},
        {"stale temporary files", dir / "s.okv",
         [&] {
             touch(stale);
             touch(live);
             touch(mine);
             touch(other);
         },
         ORVIK_KV_OK, "",
         [&] {
             EXPECT_NE(access(stale.c_str(), F_OK), 0) << "a dead writer's temporary file stays";
             EXPECT_EQ(access(live.c_str(), F_OK), 0);
             EXPECT_EQ(access(mine.c_str(), F_OK), 0);
             EXPECT_EQ(access(other.c_str(), F_OK), 0);
             for (const std::string &f : {live, mine, other, dir / "s.okv"}) unlink(f.c_str());
         }},
    };
    for (const Case &cs : cases) {
        cs.setup();
        const orvik_kv_status st = orvik_kv_cache_save(c.get(), cs.target.c_str());
        EXPECT_EQ(st, cs.want) << cs.name << ": " << orvik_kv_cache_error(c.get());
        if (*cs.says) {
            EXPECT_NE(std::string(orvik_kv_cache_error(c.get())).find(cs.says), std::string::npos)
                << cs.name << ": " << orvik_kv_cache_error(c.get());
        }
        cs.check();
    }
    unlink(good.c_str());
    EXPECT_EQ(dir.files(), std::vector<std::string>{}) << "a temporary file was left behind";
}

TEST(KvFile, QjlKeysRecordTheirProjectionSeed) {
    TempDir dir;
    CachePtr c = filled("qjl", "tbq3", 1, 4, 4);
    ASSERT_EQ(orvik_kv_cache_save(c.get(), (dir / "q.okv").c_str()), ORVIK_KV_OK);
    std::vector<uint8_t> b = read_file(dir / "q.okv");
    uint64_t seed = 0;
    // Assembles the 64-bit seed from byte 63 down to byte 56, because the lowest byte is stored
    // first.
    for (int i = 7; i >= 0; i--) seed = (seed << 8) | b[56 + (size_t)i];
    EXPECT_EQ(seed, 0x51A1C0DEu);
    // Differs from the real seed in the lowest bit only. The header is resealed, so the refusal
    // must come from comparing seeds; rows made with another projection could not be decoded with
    // this one.
    put64(b, 56, 0x51A1C0DFu);
    reseal(b);
    orvik_kv_cache *l = nullptr;
    EXPECT_EQ(orvik_kv_cache_load_memory(b.data(), b.size(), 0, 1, &l), ORVIK_KV_ERR_UNSUPPORTED);
    EXPECT_NE(std::string(orvik_kv_last_error()).find("seed 0x51a1c0df"), std::string::npos) << orvik_kv_last_error();
}

// At the detected SIMD level and forced to portable (the table path, as
// ORVIK_SIMD=portable gives it; ctest also runs these under that cap).
class Crc32c : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { orvik_simd_force(GetParam()); }
    void TearDown() override { orvik_simd_force(-1); }
};
INSTANTIATE_TEST_SUITE_P(Levels, Crc32c, ::testing::Values(-1, (int)ORVIK_SIMD_PORTABLE),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return std::string(p.param < 0 ? "detected" : "portable");
                         });

// The path follows the codec's one SIMD state: the tables whenever the level
// in use is portable (forced, or capped by ORVIK_SIMD), the processor's crc32
// instruction above it where the processor has one.
TEST_P(Crc32c, PathFollowsTheSimdLevel) {
    const bool portable = orvik_simd_level() == ORVIK_SIMD_PORTABLE;
    const char *cap = std::getenv("ORVIK_SIMD");
    if (GetParam() == ORVIK_SIMD_PORTABLE || (cap != nullptr && std::string(cap) == "portable")) {
        EXPECT_TRUE(portable);
    }
#if defined(__x86_64__)
    const int has_instruction = __builtin_cpu_supports("sse4.2") ? 1 : 0;
#else
    const int has_instruction = 0;
#endif
    EXPECT_EQ(crc32c_uses_instruction(), portable ? 0 : has_instruction) << orvik_simd_name(orvik_simd_level());
}

TEST_P(Crc32c, KnownValuesAndEveryPathAgree) {
    EXPECT_EQ(crc32c_update(0, "123456789", 9), 0xE3069283u);
    EXPECT_EQ(crc32c_update(0, "", 0), 0u);
    std::vector<uint8_t> zeros(32, 0);
    EXPECT_EQ(crc32c_update(0, zeros.data(), 32), 0x8A9136AAu);  // 32 zero bytes (RFC 3720 B.4)
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 131 + 7);
    for (size_t off : {0, 1, 3, 7})
        for (size_t n : {0, 1, 7, 8, 9, 63, 64, 65, 290}) {
            const uint32_t whole = crc32c_update(0, data.data() + off, n);
            EXPECT_EQ(whole, crc32c_update_portable(0, data.data() + off, n)) << off << "+" << n;
            const size_t half = n / 3;
            EXPECT_EQ(whole,
                      crc32c_update(crc32c_update(0, data.data() + off, half), data.data() + off + half, n - half));
        }
}

}  // namespace
