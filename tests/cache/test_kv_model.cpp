// The whole-model cache: one pool of threads for every layer and the
// attention backend, layers that store and attend exactly as layer caches
// do, truncation of every layer, one checksummed file for all layers and its
// fault table, and a thread count the system refuses.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crc32c.h"
#include "kv_test_util.h"

using namespace kvtest;

namespace {

struct ModelDeleter {
    void operator()(orvik_kv_model *m) const { orvik_kv_model_free(m); }
};
using ModelPtr = std::unique_ptr<orvik_kv_model, ModelDeleter>;

ModelPtr make_model(int layers, int kv, int head_dim, const char *kf, const char *vf, int64_t cap, int threads,
                    int recent) {
    orvik_kv_model_params p = orvik_kv_model_default_params();
    p.n_layers = layers;
    p.n_kv_heads = kv;
    p.head_dim = head_dim;
    p.key_format = kf;
    p.value_format = vf;
    p.capacity = cap;
    p.n_threads = threads;
    p.recent = recent;
    orvik_kv_model *m = nullptr;
    EXPECT_EQ(orvik_kv_model_create(&p, &m), ORVIK_KV_OK) << orvik_kv_last_error();
    return ModelPtr(m);
}

int threads_of_process() {
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    for (dirent *e; d && (e = readdir(d));)
        if (e->d_name[0] != '.') n++;
    if (d) closedir(d);
    return n;
}

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

TEST(KvModel, OnePoolServesEveryLayer) {
    // A user-mode emulator runs threads of its own and lists them in /proc.
    if (ORVIK_TEST_EMULATOR[0] != '\0')
        GTEST_SKIP() << "counts the process's threads (not under " << ORVIK_TEST_EMULATOR << ")";
    // A first thread, so that a sanitizer's own helper thread (started
    // with it) is counted before.
    std::thread([] {}).join();
    const int before = threads_of_process();
    ModelPtr m = make_model(28, 2, 128, "turbo4", "tbq3", 256, 8, 0);
    ASSERT_TRUE(m);
    EXPECT_EQ(threads_of_process(), before + 7) << "28 layers with 8 threads start 7 workers";
    EXPECT_EQ(orvik_kv_model_n_threads(m.get()), 8);
    std::vector<float> k = rows(2 * 100, 1), v = rows(2 * 100, 2), q = rows(4, 3, 0.4f), out(q.size());
    const bool attend = orvik_kv_attend_supported("turbo4", "tbq3");
    for (int l = 0; l < 28; l++) {
        ASSERT_EQ(orvik_kv_model_append(m.get(), l, k.data(), v.data(), 100), ORVIK_KV_OK);
        if (attend) {
            ASSERT_EQ(orvik_kv_model_attend(m.get(), l, q.data(), 4, 1, 0.1f, 0.0f, 0, out.data()), ORVIK_KV_OK);
        }
        EXPECT_EQ(orvik_kv_cache_n_threads(orvik_kv_model_layer(m.get(), l)), 8);
    }
    EXPECT_EQ(threads_of_process(), before + 7);
    EXPECT_EQ(orvik_kv_model_bytes(m.get()), 28ull * 100 * 2 * (72 + 56));
    m.reset();
    EXPECT_EQ(threads_of_process(), before);
}

// A layer of the model stores and attends exactly as a layer cache of its
// own; truncation is all layers or none.
TEST(KvModel, LayersMatchLayerCachesAndTruncateTogether) {
    const int L = 3, KV = 2;
    ModelPtr m = make_model(L, KV, 128, "f16", "f16", 64, 3, 4);
    ASSERT_TRUE(m);
    for (int l = 0; l < L; l++) {
        CachePtr c = make_cache("f16", "f16", KV, 64, 1, D, 4);
        for (int64_t n : {9, 1, 1}) {
            std::vector<float> k = rows((size_t)(KV * n), 10 + l), v = rows((size_t)(KV * n), 20 + l);
            ASSERT_EQ(orvik_kv_model_append(m.get(), l, k.data(), v.data(), n), ORVIK_KV_OK);
            ASSERT_EQ(orvik_kv_cache_append(c.get(), k.data(), v.data(), n), ORVIK_KV_OK);
        }
        const orvik_kv_cache *ml = orvik_kv_model_layer(m.get(), l);
        ASSERT_EQ(orvik_kv_cache_n_stored(ml), orvik_kv_cache_n_stored(c.get()));
        for (int h = 0; h < KV; h++) {
            EXPECT_EQ(0, std::memcmp(orvik_kv_cache_rows(ml, 0, h), orvik_kv_cache_rows(c.get(), 0, h),
                                     orvik_kv_cache_n_stored(ml) * 256));
            EXPECT_EQ(0, std::memcmp(orvik_kv_cache_window(ml, 1, h), orvik_kv_cache_window(c.get(), 1, h),
                                     (size_t)(orvik_kv_cache_n_tokens(ml) - orvik_kv_cache_n_stored(ml)) * D * 4));
        }
    }
    EXPECT_EQ(orvik_kv_model_n_tokens(m.get(), 1), 11);
    EXPECT_EQ(orvik_kv_model_n_tokens(m.get(), 3), 0);
    std::vector<float> k = rows(KV, 30), v = rows(KV, 31);
    EXPECT_EQ(orvik_kv_model_append(m.get(), 3, k.data(), v.data(), 1), ORVIK_KV_ERR_ARGUMENT);
    EXPECT_NE(std::string(orvik_kv_model_error(m.get())).find("layer 3 is not one of 0..2"), std::string::npos);
    ASSERT_EQ(orvik_kv_model_append(m.get(), 2, k.data(), v.data(), 1), ORVIK_KV_OK);
    EXPECT_EQ(orvik_kv_model_truncate(m.get(), 12), ORVIK_KV_ERR_ARGUMENT);  // layer 0 holds 11
    EXPECT_EQ(orvik_kv_model_n_tokens(m.get(), 2), 12) << "a refused truncate changed a layer";
    ASSERT_EQ(orvik_kv_model_truncate(m.get(), 2), ORVIK_KV_OK);
    for (int l = 0; l < L; l++) EXPECT_EQ(orvik_kv_model_n_tokens(m.get(), l), 2);

    ModelPtr a = make_model(2, KV, 128, "f16", "f16", 600, 4, 0);
    CachePtr c = make_cache("f16", "f16", KV, 600, 1);
    std::vector<float> kk = rows(KV * 600, 40), vv = rows(KV * 600, 41), q = rows(300 * 4, 42, 0.3f);
    std::vector<float> o1(q.size()), o2(q.size());
    ASSERT_EQ(orvik_kv_model_append(a.get(), 1, kk.data(), vv.data(), 600), ORVIK_KV_OK);
    ASSERT_EQ(orvik_kv_cache_append(c.get(), kk.data(), vv.data(), 600), ORVIK_KV_OK);
    ASSERT_EQ(orvik_kv_model_attend(a.get(), 1, q.data(), 4, 300, 0.1f, 0.0f, 1, o1.data()), ORVIK_KV_OK);
    ASSERT_EQ(orvik_kv_cache_attend(c.get(), q.data(), 4, 300, 0.1f, 0.0f, 1, o2.data()), ORVIK_KV_OK);
    EXPECT_EQ(0, std::memcmp(o1.data(), o2.data(), o1.size() * sizeof(float)));
    EXPECT_EQ(orvik_kv_model_attend(a.get(), 0, q.data(), 4, 1, 0.1f, 0.0f, 0, o1.data()), ORVIK_KV_ERR_ARGUMENT)
        << "an empty layer";
}

// int_scores at creation and its setter reach every layer: a layer attends
// as a layer cache with the same choice, bit for bit; a value other than 0
// or 1 is refused at creation and by the setter, changing nothing.
TEST(KvModel, IntegerScoresReachEveryLayer) {
    const int L = 3, KV = 2;
    orvik_kv_model_params p = orvik_kv_model_default_params();
    p.n_layers = L;
    p.n_kv_heads = KV;
    p.key_format = "turbo4";
    p.value_format = "tbq3";
    p.capacity = 200;
    p.n_threads = 3;
    p.int_scores = 2;
    orvik_kv_model *bad = nullptr;
    EXPECT_EQ(orvik_kv_model_create(&p, &bad), ORVIK_KV_ERR_ARGUMENT);
    EXPECT_EQ(bad, nullptr);
    EXPECT_NE(std::string(orvik_kv_last_error()).find("int_scores is 2"), std::string::npos) << orvik_kv_last_error();
    p.int_scores = 1;
    orvik_kv_model *made = nullptr;
    ASSERT_EQ(orvik_kv_model_create(&p, &made), ORVIK_KV_OK) << orvik_kv_last_error();
    ModelPtr m(made);
    EXPECT_EQ(orvik_kv_model_int_scores(m.get()), 1);
    if (!orvik_kv_attend_supported("turbo4", "tbq3")) GTEST_SKIP() << "this build's op lacks turbo4 keys";
    CachePtr c = make_cache("turbo4", "tbq3", KV, 200, 1);
    std::vector<float> k = rows(KV * 200, 70), v = rows(KV * 200, 71), q = rows(8, 72, 0.4f);
    std::vector<float> om(q.size()), oc(q.size()), of(q.size());
    ASSERT_EQ(orvik_kv_cache_append(c.get(), k.data(), v.data(), 200), ORVIK_KV_OK);
    ASSERT_EQ(orvik_kv_cache_attend(c.get(), q.data(), 8, 1, 0.09f, 0.0f, 0, of.data()), ORVIK_KV_OK);
    ASSERT_EQ(orvik_kv_cache_set_int_scores(c.get(), 1), ORVIK_KV_OK);
    ASSERT_EQ(orvik_kv_cache_attend(c.get(), q.data(), 8, 1, 0.09f, 0.0f, 0, oc.data()), ORVIK_KV_OK);
    for (int l = 0; l < L; l++) {
        EXPECT_EQ(orvik_kv_cache_int_scores(orvik_kv_model_layer(m.get(), l)), 1) << "layer " << l;
        ASSERT_EQ(orvik_kv_model_append(m.get(), l, k.data(), v.data(), 200), ORVIK_KV_OK);
        ASSERT_EQ(orvik_kv_model_attend(m.get(), l, q.data(), 8, 1, 0.09f, 0.0f, 0, om.data()), ORVIK_KV_OK);
        EXPECT_EQ(0, std::memcmp(om.data(), oc.data(), om.size() * sizeof(float))) << "layer " << l;
    }
    EXPECT_NE(0, std::memcmp(oc.data(), of.data(), oc.size() * sizeof(float))) << "integer scores left the float bits";
    EXPECT_EQ(orvik_kv_model_set_int_scores(m.get(), 7), ORVIK_KV_ERR_ARGUMENT);
    EXPECT_NE(std::string(orvik_kv_model_error(m.get())).find("int_scores is 7"), std::string::npos);
    EXPECT_EQ(orvik_kv_model_int_scores(m.get()), 1) << "a refused value changed the choice";
    ASSERT_EQ(orvik_kv_model_set_int_scores(m.get(), 0), ORVIK_KV_OK);
    for (int l = 0; l < L; l++) {
        EXPECT_EQ(orvik_kv_cache_int_scores(orvik_kv_model_layer(m.get(), l)), 0) << "layer " << l;
        ASSERT_EQ(orvik_kv_model_attend(m.get(), l, q.data(), 8, 1, 0.09f, 0.0f, 0, om.data()), ORVIK_KV_OK);
        EXPECT_EQ(0, std::memcmp(om.data(), of.data(), om.size() * sizeof(float))) << "layer " << l;
    }
}

// Offsets of the model file below: header [0, 64), then per layer 8 bytes of
// size and the layer image (version 2: an 88-byte header, keys, values and
// the window, each section with its CRC).
TEST(KvModel, SaveLoadAndTheFaultTable) {
    const int L = 3, KV = 2;
    ModelPtr m = make_model(L, KV, 256, "turbo4", "tbq3", 32, 2, 3);
    ASSERT_TRUE(m);
    for (int l = 0; l < L; l++) {
        const int64_t n = 5 + 2 * l;
        std::vector<float> k = rows((size_t)(KV * n * 2), 50 + l), v = rows((size_t)(KV * n * 2), 60 + l);
        ASSERT_EQ(orvik_kv_model_append(m.get(), l, k.data(), v.data(), n), ORVIK_KV_OK);
    }
    // The scoring precision is a runtime choice: not saved, a load starts with float scores.
    ASSERT_EQ(orvik_kv_model_set_int_scores(m.get(), 1), ORVIK_KV_OK);
    char tmpl[] = "/tmp/orvik_kv_model_XXXXXX";
    const std::string dir = mkdtemp(tmpl), path = dir + "/m.okvm";
    ASSERT_EQ(orvik_kv_model_save(m.get(), path.c_str()), ORVIK_KV_OK) << orvik_kv_model_error(m.get());
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> good((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(good.size(), orvik_kv_model_file_bytes(m.get()));

    orvik_kv_model *l = nullptr;
    ASSERT_EQ(orvik_kv_model_load(path.c_str(), 0, 2, &l), ORVIK_KV_OK) << orvik_kv_last_error();
    ModelPtr loaded(l);
    ASSERT_EQ(orvik_kv_model_n_layers(loaded.get()), L);
    EXPECT_EQ(orvik_kv_model_head_dim(loaded.get()), 256);
    EXPECT_EQ(orvik_kv_model_recent(loaded.get()), 3);
    EXPECT_EQ(orvik_kv_model_capacity(loaded.get()), 32);
    EXPECT_STREQ(orvik_kv_model_key_format(loaded.get()), "turbo4");
    EXPECT_EQ(orvik_kv_model_int_scores(loaded.get()), 0);
    for (int i = 0; i < L; i++) {
        const orvik_kv_cache *a = orvik_kv_model_layer(m.get(), i), *b = orvik_kv_model_layer(loaded.get(), i);
        ASSERT_EQ(orvik_kv_cache_n_tokens(a), orvik_kv_cache_n_tokens(b));
        ASSERT_EQ(orvik_kv_cache_n_stored(a), orvik_kv_cache_n_stored(b));
        for (int h = 0; h < KV; h++) {
            EXPECT_EQ(0, std::memcmp(orvik_kv_cache_rows(a, 0, h), orvik_kv_cache_rows(b, 0, h),
                                     orvik_kv_cache_n_stored(a) * 144));
            EXPECT_EQ(0, std::memcmp(orvik_kv_cache_window(a, 1, h), orvik_kv_cache_window(b, 1, h), 3 * 256 * 4));
        }
    }
    std::remove(path.c_str());

    const size_t layer0 = 64 + 8;  // the first layer's image
    auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + (long)n); };
    auto flip = [&](size_t at, int bit) {
        std::vector<uint8_t> b = good;
        b[at] ^= (uint8_t)(1u << bit);
        return b;
    };
    auto field = [&](size_t at, uint32_t v) {
        std::vector<uint8_t> b = good;
        put32(b, at, v);
        put32(b, 60, crc32c_update(0, b.data(), 60));
        return b;
    };
    struct Fault {
        std::string name;
        std::vector<uint8_t> bytes;
        orvik_kv_status want;
        const char *says;
    };
    std::vector<Fault> faults = {
        {"empty", cut(0), ORVIK_KV_ERR_TRUNCATED, "ends inside the header"},
        {"cut in the header", cut(40), ORVIK_KV_ERR_TRUNCATED, "ends inside the header"},
        {"cut in a layer size", cut(67), ORVIK_KV_ERR_TRUNCATED, "is truncated"},
        {"cut in the first layer", cut(layer0 + 500), ORVIK_KV_ERR_TRUNCATED, "claims"},
        {"cut in the last layer", cut(good.size() - 1), ORVIK_KV_ERR_TRUNCATED, "claims"},
        {"a layer cache file", std::vector<uint8_t>(good.begin() + (long)layer0, good.end()), ORVIK_KV_ERR_NOT_A_CACHE,
         "not an orvik model cache file"},
        {"bit in the magic", flip(2, 1), ORVIK_KV_ERR_NOT_A_CACHE, "not an orvik model cache file"},
        {"bit in the layer count", flip(16, 3), ORVIK_KV_ERR_CHECKSUM, "header fails its CRC32C"},
        {"version 2", field(8, 2), ORVIK_KV_ERR_VERSION, "version 2 model cache file"},
        {"unknown flags", field(48, 4), ORVIK_KV_ERR_UNSUPPORTED, "flags"},
        {"no layers", field(16, 0), ORVIK_KV_ERR_CORRUPT, "0 layers"},
        {"more layers than bytes", field(16, 1000), ORVIK_KV_ERR_TRUNCATED, "1000 layers cannot fit"},
        {"header and layers disagree on KV heads", field(20, 3), ORVIK_KV_ERR_CORRUPT,
         "layer 0 does not match the model's header"},
        {"header and layers disagree on the value format", field(36, 5), ORVIK_KV_ERR_CORRUPT, "does not match"},
        {"bit in a layer size", flip(64 + 1, 0), ORVIK_KV_ERR_CORRUPT, "layer 0 has 256 bytes past the end"},
        {"bit in the first layer's header", flip(layer0 + 41, 2), ORVIK_KV_ERR_CHECKSUM, "layer 0: the header fails"},
        {"bit in the first layer's keys", flip(layer0 + 88 + 100, 5), ORVIK_KV_ERR_CHECKSUM, "key section fails"},
        {"bit in the last layer's window", flip(good.size() - 9, 7), ORVIK_KV_ERR_CHECKSUM,
         "layer 2: the window fails"},
    };
    {
        std::vector<uint8_t> b = good;
        b.push_back(0);
        faults.push_back({"a byte past the end", b, ORVIK_KV_ERR_CORRUPT, "1 bytes past its last layer"});
    }
    for (const Fault &ft : faults) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[ft.bytes.size() ? ft.bytes.size() : 1]);
        if (!ft.bytes.empty()) std::memcpy(exact.get(), ft.bytes.data(), ft.bytes.size());
        orvik_kv_model *x = reinterpret_cast<orvik_kv_model *>(&faults);
        EXPECT_EQ(orvik_kv_model_load_memory(exact.get(), ft.bytes.size(), 0, 1, &x), ft.want)
            << ft.name << ": " << orvik_kv_last_error();
        EXPECT_EQ(x, nullptr) << ft.name;
        EXPECT_NE(std::string(orvik_kv_last_error()).find(ft.says), std::string::npos)
            << ft.name << ": " << orvik_kv_last_error();
    }
    rmdir(dir.c_str());
}

// When the system will not start the threads asked for, the cache runs on
// the ones it could start, reports that number and prints nothing. (An
// address-space limit stops thread stacks; sanitizers reserve too much
// address space for the limit, so the case runs in the plain build.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(KvModel, ThreadsTheSystemRefusesAreNotPrintedOrCounted) {
    // A user-mode emulator keeps its guest's stacks inside its own reservation,
    // which an address-space limit on the process does not bound the same way.
    if (ORVIK_TEST_EMULATOR[0] != '\0')
        GTEST_SKIP() << "limits the address space (not under " << ORVIK_TEST_EMULATOR << ")";
    char tmpl[] = "/tmp/orvik_kv_err_XXXXXX";
    const int efd = mkstemp(tmpl);
    ASSERT_GE(efd, 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(efd, 2);
        // Room for the cache and a few 8 MiB thread stacks, not for 64.
        struct rlimit rl;
        std::ifstream st("/proc/self/statm");
        size_t pages = 0;
        st >> pages;
        rl.rlim_cur = rl.rlim_max = pages * (size_t)sysconf(_SC_PAGESIZE) + (64u << 20);
        setrlimit(RLIMIT_AS, &rl);
        orvik_kv_model_params p = orvik_kv_model_default_params();
        p.n_layers = 4;
        p.capacity = 64;
        p.n_threads = 64;
        orvik_kv_model *m = nullptr;
        if (orvik_kv_model_create(&p, &m) != ORVIK_KV_OK) _exit(2);
        const int n = orvik_kv_model_n_threads(m);
        std::vector<float> k = rows(64, 1);
        if (orvik_kv_model_append(m, 0, k.data(), k.data(), 64) != ORVIK_KV_OK) _exit(3);
        orvik_kv_model_free(m);
        _exit(n >= 1 && n < 64 ? 0 : 4);
    }
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "child status " << ws;
    EXPECT_EQ(lseek(efd, 0, SEEK_END), 0) << "the cache printed to stderr";
    close(efd);
    unlink(tmpl);
}
#endif

}  // namespace
