// The cache API: creation errors, appends that store exactly the codec's
// bytes (serial and parallel), refused appends that leave nothing behind,
// memory accounting and truncation, and attention against double-precision
// softmax over the decoded rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kv_test_util.h"

using namespace kvtest;

namespace {

// The bytes the codec writes for one row of `format`.
std::vector<uint8_t> codec_row(const std::string &format, const float *x) {
    std::vector<uint8_t> b(row_bytes(format));
    if (format == "f16") {
        for (int i = 0; i < D; i++) {
            uint16_t h = orvik_fp32_to_fp16(x[i]);
            std::memcpy(&b[2 * i], &h, 2);
        }
    } else if (format == "turbo3") {
        orvik_quantize_turbo3_group(x, (block_turbo3 *)(void *)b.data());
    } else if (format == "turbo4") {
        orvik_quantize_turbo4_block(x, (block_turbo4 *)(void *)b.data());
    } else if (format == "turbo3_tcq") {
        orvik_quantize_turbo3_tcq_block(x, (block_turbo3_tcq *)(void *)b.data());
    } else if (format == "tbq3") {
        for (int k = 0; k < 4; k++) orvik_quantize_tbq3_block(x + 32 * k, (block_tbq3 *)(void *)b.data() + k);
    } else if (format == "tbq4") {
        for (int k = 0; k < 4; k++) orvik_quantize_tbq4_block(x + 32 * k, (block_tbq4 *)(void *)b.data() + k);
    } else if (format == "polar" || format == "polar_qjl") {
        orvik_polar_quantize_row(x, (block_q4_polar *)(void *)b.data(), D, format == "polar_qjl");
    } else if (format == "qjl") {
        orvik_qjl_quantize_row(x, qjl_projection(), (block_qjl1_256 *)(void *)b.data());
    } else if (format == "int8") {
        for (int k = 0; k < 4; k++) orvik_quantize_q8_0_block(x + 32 * k, (block_q8_0 *)(void *)b.data() + k);
    } else if (format == "int4") {
        for (int k = 0; k < 4; k++) orvik_quantize_q4_0_block(x + 32 * k, (block_q4_0 *)(void *)b.data() + k);
    }
    return b;
}

std::vector<std::string> formats(bool values) {
    std::vector<std::string> out;
    for (int i = 0; i < orvik_kv_format_count(); i++) {
        orvik_kv_format_info info;
        EXPECT_EQ(orvik_kv_format_get(i, &info), ORVIK_KV_OK);
        if (values ? info.value : info.key) out.push_back(info.name);
    }
    return out;
}

TEST(KvCacheFormats, TableMatchesTheCodec) {
    EXPECT_EQ(formats(false), (std::vector<std::string>{"f16", "turbo3", "turbo4", "tbq4", "turbo3_tcq", "polar",
                                                        "polar_qjl", "qjl", "int8", "int4"}));
    EXPECT_EQ(formats(true), (std::vector<std::string>{"f16", "tbq3", "tbq4", "polar", "polar_qjl", "int8", "int4"}));
    EXPECT_EQ(row_bytes("turbo3"), (uint32_t)ORVIK_TURBO3_ROW_BYTES);
    EXPECT_EQ(row_bytes("turbo4"), (uint32_t)ORVIK_TURBO4_ROW_BYTES);
    EXPECT_EQ(row_bytes("turbo3_tcq"), (uint32_t)ORVIK_TURBO3_TCQ_ROW_BYTES);
    EXPECT_EQ(row_bytes("tbq3"), (uint32_t)ORVIK_TBQ3_ROW_BYTES);
    EXPECT_EQ(row_bytes("tbq4"), (uint32_t)ORVIK_TBQ4_ROW_BYTES);
    EXPECT_EQ(row_bytes("polar_qjl"), (uint32_t)ORVIK_POLAR_ROW_BYTES);
    EXPECT_EQ(row_bytes("qjl"), (uint32_t)ORVIK_QJL_ROW_BYTES);
    EXPECT_EQ(row_bytes("int8"), (uint32_t)ORVIK_Q8_0_ROW_BYTES);
    EXPECT_EQ(row_bytes("int4"), (uint32_t)ORVIK_Q4_0_ROW_BYTES);
    orvik_kv_format_info info;
    EXPECT_EQ(orvik_kv_format_get(orvik_kv_format_count(), &info), ORVIK_KV_ERR_ARGUMENT);
}

struct BadCreate {
    const char *name;
    int kv, head_dim;
    const char *kf, *vf;
    int64_t cap;
    int threads;
    orvik_kv_status want;
    const char *says;  // a piece of the message
};

TEST(KvCacheCreate, RefusesBadParameters) {
    const BadCreate cases[] = {
        {"head size 64", 2, 64, "f16", "f16", 16, 1, ORVIK_KV_ERR_FORMAT, "head size 64"},
        {"unknown key format", 2, 128, "turbo5", "f16", 16, 1, ORVIK_KV_ERR_FORMAT, "'turbo5' is not a key format"},
        {"value-only format as key", 2, 128, "tbq3", "f16", 16, 1, ORVIK_KV_ERR_FORMAT, "'tbq3' is not a key"},
        {"key-only format as value", 2, 128, "f16", "qjl", 16, 1, ORVIK_KV_ERR_FORMAT, "'qjl' is not a value"},
        {"null value format", 2, 128, "f16", nullptr, 16, 1, ORVIK_KV_ERR_FORMAT, "(null)"},
        {"no KV heads", 0, 128, "f16", "f16", 16, 1, ORVIK_KV_ERR_ARGUMENT, "n_kv_heads is 0"},
        {"no capacity", 2, 128, "f16", "f16", 0, 1, ORVIK_KV_ERR_ARGUMENT, "capacity is 0"},
        {"negative threads", 2, 128, "f16", "f16", 16, -1, ORVIK_KV_ERR_ARGUMENT, "n_threads is -1"},
        {"address space past the limit", 4096, 128, "f16", "f16", (int64_t)1 << 32, 1, ORVIK_KV_ERR_MEMORY,
         "address space"},
    };
    for (const BadCreate &b : cases) {
        orvik_kv_cache_params p = orvik_kv_cache_default_params();
        p.n_kv_heads = b.kv;
        p.head_dim = b.head_dim;
        p.key_format = b.kf;
        p.value_format = b.vf;
        p.capacity = b.cap;
        p.n_threads = b.threads;
        orvik_kv_cache *c = reinterpret_cast<orvik_kv_cache *>(&p);  // must be overwritten with NULL
        EXPECT_EQ(orvik_kv_cache_create(&p, &c), b.want) << b.name;
        EXPECT_EQ(c, nullptr) << b.name;
        EXPECT_NE(std::string(orvik_kv_last_error()).find(b.says), std::string::npos)
            << b.name << ": " << orvik_kv_last_error();
    }
}

// Every key format with a value format of another size and every value
// format with a key format: a 41-token parallel append (several tasks, a
// partial last one) and a 3-token serial one land at the right place.
TEST(KvCacheAppend, StoresTheCodecsBytesForEveryFormat) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string &kf : formats(false)) pairs.push_back({kf, "tbq3"});
    for (const std::string &vf : formats(true)) pairs.push_back({"turbo4", vf});
    const int KV = 3;
    const int64_t n1 = 41, n2 = 3;
    std::vector<float> k = rows((size_t)(KV * (n1 + n2)), 1), v = rows((size_t)(KV * (n1 + n2)), 2);
    for (auto &[kf, vf] : pairs) {
        CachePtr c = make_cache(kf.c_str(), vf.c_str(), KV, 64, 4);
        ASSERT_TRUE(c);
        ASSERT_EQ(orvik_kv_cache_append(c.get(), k.data(), v.data(), n1), ORVIK_KV_OK);
        ASSERT_EQ(orvik_kv_cache_append(c.get(), k.data() + KV * n1 * D, v.data() + KV * n1 * D, n2), ORVIK_KV_OK);
        ASSERT_EQ(orvik_kv_cache_n_tokens(c.get()), n1 + n2);
        const uint32_t krb = row_bytes(kf), vrb = row_bytes(vf);
        for (int h = 0; h < KV; h++) {
            const uint8_t *kr = (const uint8_t *)orvik_kv_cache_rows(c.get(), 0, h);
            const uint8_t *vr = (const uint8_t *)orvik_kv_cache_rows(c.get(), 1, h);
            for (int64_t t = 0; t < n1 + n2; t++) {
                const size_t src = (size_t)(t * KV + h) * D;
                std::vector<uint8_t> wk = codec_row(kf, &k[src]), wv = codec_row(vf, &v[src]);
                ASSERT_EQ(0, std::memcmp(kr + t * krb, wk.data(), krb)) << kf << " key, head " << h << " token " << t;
                ASSERT_EQ(0, std::memcmp(vr + t * vrb, wv.data(), vrb)) << vf << " value, head " << h << " token " << t;
            }
        }
        EXPECT_EQ(orvik_kv_cache_bytes(c.get()), (uint64_t)(n1 + n2) * KV * (krb + vrb));
    }
}

TEST(KvCacheAppend, ThreadCountsStoreTheSameBytes) {
    const int KV = 8;
    const int64_t n = 300;
    std::vector<float> k = rows((size_t)(KV * n), 3), v = rows((size_t)(KV * n), 4);
    CachePtr one = make_cache("turbo3_tcq", "polar_qjl", KV, n, 1);
    CachePtr many = make_cache("turbo3_tcq", "polar_qjl", KV, n, 7);
    ASSERT_EQ(orvik_kv_cache_append(one.get(), k.data(), v.data(), n), ORVIK_KV_OK);
    ASSERT_EQ(orvik_kv_cache_append(many.get(), k.data(), v.data(), n), ORVIK_KV_OK);
    for (int h = 0; h < KV; h++) {
        EXPECT_EQ(0, std::memcmp(orvik_kv_cache_rows(one.get(), 0, h), orvik_kv_cache_rows(many.get(), 0, h), n * 52));
        EXPECT_EQ(0, std::memcmp(orvik_kv_cache_rows(one.get(), 1, h), orvik_kv_cache_rows(many.get(), 1, h), n * 82));
    }
}

// A refused append stores nothing and commits nothing; the next one works.
TEST(KvCacheAppend, RefusalsLeaveTheCacheAsItWas) {
    const int KV = 2;
    const int64_t cap = 100;
    std::vector<float> k = rows(KV * 80, 5), v = rows(KV * 80, 6);
    CachePtr c = make_cache("turbo4", "tbq3", KV, cap, 3);
    ASSERT_EQ(orvik_kv_cache_append(c.get(), k.data(), v.data(), 30), ORVIK_KV_OK);
    const uint64_t committed = orvik_kv_cache_committed_bytes(c.get());
    std::vector<uint8_t> before((const uint8_t *)orvik_kv_cache_rows(c.get(), 0, 1),
                                (const uint8_t *)orvik_kv_cache_rows(c.get(), 0, 1) + 30 * 72);

    struct Bad {
        const char *name;
        int64_t n;
        int64_t bad_token, bad_head;  // -1: none
        bool in_value;
        float bad;
        orvik_kv_status want;
        const char *says;
    };
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const Bad cases[] = {
        {"past capacity", 71, -1, -1, false, 0, ORVIK_KV_ERR_CAPACITY,
         "append of 71 tokens to a cache holding 30 of 100"},
        {"NaN key, last row of a parallel append", 70, 69, 1, false, nan, ORVIK_KV_ERR_ARGUMENT,
         "key row of token 69, KV head 1"},
        {"infinite value, first row", 70, 0, 0, true, -inf, ORVIK_KV_ERR_ARGUMENT, "value row of token 0, KV head 0"},
        {"NaN in a small serial append", 2, 1, 0, true, nan, ORVIK_KV_ERR_ARGUMENT, "value row of token 1, KV head 0"},
        {"negative count", -1, -1, -1, false, 0, ORVIK_KV_ERR_ARGUMENT, "must not be negative"},
    };
    for (const Bad &b : cases) {
        std::vector<float> kk(k.begin() + 30 * KV * D, k.end()), vv(v.begin() + 30 * KV * D, v.end());
        kk.resize((size_t)KV * 80 * D);
        vv.resize((size_t)KV * 80 * D);
        if (b.bad_token >= 0) (b.in_value ? vv : kk)[(size_t)(b.bad_token * KV + b.bad_head) * D + 77] = b.bad;
        EXPECT_EQ(orvik_kv_cache_append(c.get(), kk.data(), vv.data(), b.n), b.want) << b.name;
        EXPECT_NE(std::string(orvik_kv_cache_error(c.get())).find(b.says), std::string::npos)
            << b.name << ": " << orvik_kv_cache_error(c.get());
        EXPECT_EQ(orvik_kv_cache_n_tokens(c.get()), 30) << b.name;
        EXPECT_EQ(orvik_kv_cache_committed_bytes(c.get()), committed) << b.name;
    }
    EXPECT_EQ(orvik_kv_cache_append(c.get(), nullptr, v.data(), 1), ORVIK_KV_ERR_ARGUMENT);
    EXPECT_EQ(orvik_kv_cache_append(c.get(), k.data(), v.data(), 0), ORVIK_KV_OK);
    EXPECT_EQ(0, std::memcmp(before.data(), orvik_kv_cache_rows(c.get(), 0, 1), before.size()));
    ASSERT_EQ(orvik_kv_cache_append(c.get(), k.data(), v.data(), 70), ORVIK_KV_OK);
    EXPECT_EQ(orvik_kv_cache_n_tokens(c.get()), 100);
}

// Pages are committed as tokens arrive and returned on truncation; the
// rows' address never changes; re-appending after a truncation gives the
// bytes a fresh cache would hold.
TEST(KvCacheMemory, CommitsPagesAsTokensArriveAndTruncates) {
    const int KV = 4;
    const int64_t cap = 5000;
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    std::vector<float> k = rows(KV * 600, 7), v = rows(KV * 600, 8);
    CachePtr c = make_cache("qjl", "polar", KV, cap, 2);
    const void *rows0 = orvik_kv_cache_rows(c.get(), 1, 3);
    EXPECT_EQ(orvik_kv_cache_committed_bytes(c.get()), 0u);
    EXPECT_GE(orvik_kv_cache_reserved_bytes(c.get()), (uint64_t)cap * KV * (34 + 82));

    auto expect_pages = [&](int64_t n) {
        const uint64_t want =
            KV * (((uint64_t)n * 34 + page - 1) / page * page + ((uint64_t)n * 82 + page - 1) / page * page);
        EXPECT_EQ(orvik_kv_cache_committed_bytes(c.get()), want) << n << " tokens";
        EXPECT_EQ(orvik_kv_cache_bytes(c.get()), (uint64_t)n * KV * (34 + 82));
    };
    for (int64_t n : {1, 119, 480}) {  // first page, a page boundary of the keys, many pages
        int64_t have = orvik_kv_cache_n_tokens(c.get());
        ASSERT_EQ(orvik_kv_cache_append(c.get(), &k[(size_t)have * KV * D], &v[(size_t)have * KV * D], n - have),
                  ORVIK_KV_OK);
        expect_pages(n);
    }
    EXPECT_EQ(orvik_kv_cache_rows(c.get(), 1, 3), rows0);

    std::vector<uint8_t> keys300((const uint8_t *)orvik_kv_cache_rows(c.get(), 0, 2),
                                 (const uint8_t *)orvik_kv_cache_rows(c.get(), 0, 2) + 300 * 34);
    ASSERT_EQ(orvik_kv_cache_truncate(c.get(), 200), ORVIK_KV_OK);
    expect_pages(200);
    ASSERT_EQ(orvik_kv_cache_append(c.get(), &k[200 * KV * D], &v[200 * KV * D], 100), ORVIK_KV_OK);
    EXPECT_EQ(0, std::memcmp(keys300.data(), orvik_kv_cache_rows(c.get(), 0, 2), keys300.size()));
    ASSERT_EQ(orvik_kv_cache_truncate(c.get(), 0), ORVIK_KV_OK);
    expect_pages(0);
    EXPECT_EQ(orvik_kv_cache_truncate(c.get(), 1), ORVIK_KV_ERR_ARGUMENT);
    EXPECT_EQ(orvik_kv_cache_truncate(c.get(), -1), ORVIK_KV_ERR_ARGUMENT);
    EXPECT_EQ(orvik_kv_cache_rows(c.get(), 0, 4), nullptr);
}

// ---------------------------------------------------------------------------
// Attention
// ---------------------------------------------------------------------------

struct AttnCase {
    const char *name;
    int kv, heads, n_q;
    int64_t tokens;
    float softcap;
    bool causal;
};

const AttnCase kAttnCases[] = {
    {"decode, 4 heads over 2", 2, 4, 1, 37, 0.0f, false},
    {"three positions, causal, grouped by 3", 1, 3, 3, 20, 0.0f, true},
    {"causal prefill of every token", 2, 2, 9, 9, 0.0f, true},
    {"soft-cap, positions without mask", 2, 8, 2, 300, 3.0f, false},
};

void expect_matches_reference(orvik_kv_cache *c, const AttnCase &a, double tol, const std::string &what) {
    std::vector<float> q = rows((size_t)(a.n_q * a.heads), 11, 0.4f);
    std::vector<float> out(q.size(), -7.0f);
    const float scale = 1.0f / std::sqrt(128.0f);
    ASSERT_EQ(orvik_kv_cache_attend(c, q.data(), a.heads, a.n_q, scale, a.softcap, a.causal, out.data()), ORVIK_KV_OK)
        << what << ": " << orvik_kv_cache_error(c);
    std::vector<float> want = reference_attend(c, q.data(), a.heads, a.n_q, scale, a.softcap, a.causal);
    double worst = 0;
    for (size_t i = 0; i < out.size(); i++) worst = std::max(worst, (double)std::fabs(out[i] - want[i]));
    EXPECT_LE(worst, tol) << what << " " << a.name;
}

CachePtr filled(const char *kf, const char *vf, int kv, int64_t tokens, int threads) {
    CachePtr c = make_cache(kf, vf, kv, tokens + 5, threads);
    std::vector<float> k = rows((size_t)(kv * tokens), 21), v = rows((size_t)(kv * tokens), 22);
    EXPECT_EQ(orvik_kv_cache_append(c.get(), k.data(), v.data(), tokens), ORVIK_KV_OK);
    return c;
}

TEST(KvCacheAttend, F16MatchesDoubleSoftmax) {
    for (const AttnCase &a : kAttnCases) {
        CachePtr c = filled("f16", "f16", a.kv, a.tokens, 3);
        // F16 rows are exact, so only the op's float sums separate it from
        // the double reference: a few ulps of values of order one.
        expect_matches_reference(c.get(), a, 2e-5, "f16/f16");
    }
}

// Every pair this build's op takes, against the codec's decoded rows; every
// other pair is refused with its own status.
TEST(KvCacheAttend, EveryPairMatchesDecodedRowsOrIsRefused) {
    const AttnCase a = {"grouped decode", 2, 4, 2, 70, 0.0f, true};
    int supported = 0;
    for (const std::string &kf : formats(false))
        for (const std::string &vf : formats(true)) {
            CachePtr c = filled(kf.c_str(), vf.c_str(), a.kv, a.tokens, 2);
            if (orvik_kv_attend_supported(kf.c_str(), vf.c_str())) {
                supported++;
                // The op's accuracy contract: 1e-3 absolute against attention
                // over the rows dequantised to the input domain.
                expect_matches_reference(c.get(), a, 1e-3, kf + "/" + vf);
            } else {
                std::vector<float> q((size_t)a.n_q * a.heads * D, 0.1f), out(q.size());
                EXPECT_EQ(orvik_kv_cache_attend(c.get(), q.data(), a.heads, a.n_q, 1.0f, 0.0f, 0, out.data()),
                          ORVIK_KV_ERR_UNSUPPORTED)
                    << kf << "/" << vf;
                EXPECT_NE(std::string(orvik_kv_cache_error(c.get())).find(kf + " keys with " + vf + " values"),
                          std::string::npos);
            }
        }
    EXPECT_GE(supported, 1);  // f16 with f16 at least
    if (supported == 1) GTEST_SKIP() << "this build's attention op takes only f16 keys with f16 values";
}

TEST(KvCacheAttend, BitsDoNotDependOnThreads) {
    std::vector<float> q = rows(2 * 8, 31, 0.5f), o1(q.size()), o7(q.size());
    CachePtr c1 = filled("f16", "f16", 2, 2000, 1), c7 = filled("f16", "f16", 2, 2000, 7);
    ASSERT_EQ(orvik_kv_cache_attend(c1.get(), q.data(), 8, 2, 0.1f, 0.0f, 1, o1.data()), ORVIK_KV_OK);
    ASSERT_EQ(orvik_kv_cache_attend(c7.get(), q.data(), 8, 2, 0.1f, 0.0f, 1, o7.data()), ORVIK_KV_OK);
    EXPECT_EQ(0, std::memcmp(o1.data(), o7.data(), o1.size() * sizeof(float)));
}

TEST(KvCacheAttend, RefusesBadCalls) {
    CachePtr empty = make_cache("f16", "f16", 2, 16, 1);
    CachePtr c = filled("f16", "f16", 2, 4, 1);
    std::vector<float> q(8 * 8 * D, 0.1f), out(q.size());
    struct Bad {
        const char *name;
        orvik_kv_cache *cache;
        int heads, n_q;
        float scale, softcap;
        int causal;
        float *out;
        const char *says;
    };
    const Bad cases[] = {
        {"empty cache", empty.get(), 2, 1, 1.0f, 0.0f, 0, out.data(), "empty cache"},
        {"heads not a multiple", c.get(), 3, 1, 1.0f, 0.0f, 0, out.data(), "3 query heads"},
        {"no positions", c.get(), 2, 0, 1.0f, 0.0f, 0, out.data(), "0 query positions"},
        {"causal past the tokens", c.get(), 2, 5, 1.0f, 0.0f, 1, out.data(), "holds only 4 tokens"},
        {"NaN scale", c.get(), 2, 1, NAN, 0.0f, 0, out.data(), "must be finite"},
        {"negative soft-cap", c.get(), 2, 1, 1.0f, -1.0f, 0, out.data(), "soft-cap"},
        {"out overlaps q", c.get(), 2, 2, 1.0f, 0.0f, 0, q.data() + D, "overlaps"},
    };
    for (const Bad &b : cases) {
        EXPECT_EQ(orvik_kv_cache_attend(b.cache, q.data(), b.heads, b.n_q, b.scale, b.softcap, b.causal, b.out),
                  ORVIK_KV_ERR_ARGUMENT)
            << b.name;
        EXPECT_NE(std::string(orvik_kv_cache_error(b.cache)).find(b.says), std::string::npos)
            << b.name << ": " << orvik_kv_cache_error(b.cache);
    }
}

}  // namespace
