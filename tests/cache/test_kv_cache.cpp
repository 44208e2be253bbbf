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

#ifdef __GLIBC__
#  include <malloc.h>
#endif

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

// Lists the names usable as values, or as keys when the flag is false, in table order. A format
// that serves both roles, such as f16, appears in both lists.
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
    int int_scores = 0;
};

TEST(KvCacheCreate, RefusesBadParameters) {
    const BadCreate cases[] = {
        {"head size 96", 2, 96, "f16", "f16", 16, 1, ORVIK_KV_ERR_FORMAT, "head size 96 is not supported"},
        {"head size 192", 2, 192, "f16", "f16", 16, 1, ORVIK_KV_ERR_FORMAT, "multiple of 128"},
        {"head size 2048", 2, 2048, "f16", "f16", 16, 1, ORVIK_KV_ERR_FORMAT, "up to 1024"},
        {"head size 64 of 128-value key blocks", 2, 64, "turbo4", "tbq3", 16, 1, ORVIK_KV_ERR_FORMAT,
         "head size 64 is held by f16, tbq3"},
        {"head size 64 of 128-value value blocks", 2, 64, "f16", "polar", 16, 1, ORVIK_KV_ERR_FORMAT, "'polar'"},
        {"unknown key format", 2, 128, "turbo5", "f16", 16, 1, ORVIK_KV_ERR_FORMAT, "'turbo5' is not a key format"},
        {"value-only format as key", 2, 128, "tbq3", "f16", 16, 1, ORVIK_KV_ERR_FORMAT, "'tbq3' is not a key"},
        {"key-only format as value", 2, 128, "f16", "qjl", 16, 1, ORVIK_KV_ERR_FORMAT, "'qjl' is not a value"},
        {"null value format", 2, 128, "f16", nullptr, 16, 1, ORVIK_KV_ERR_FORMAT, "(null)"},
        {"no KV heads", 0, 128, "f16", "f16", 16, 1, ORVIK_KV_ERR_ARGUMENT, "n_kv_heads is 0"},
        {"no capacity", 2, 128, "f16", "f16", 0, 1, ORVIK_KV_ERR_ARGUMENT, "capacity is 0"},
        {"negative threads", 2, 128, "f16", "f16", 16, -1, ORVIK_KV_ERR_ARGUMENT, "n_threads is -1"},
        {"address space past the limit", 4096, 128, "f16", "f16", (int64_t)1 << 32, 1, ORVIK_KV_ERR_MEMORY,
         "address space"},
        {"int_scores neither 0 nor 1", 2, 128, "turbo4", "tbq3", 16, 1, ORVIK_KV_ERR_ARGUMENT, "int_scores is 2", 2},
        {"negative int_scores", 2, 128, "turbo4", "tbq3", 16, 1, ORVIK_KV_ERR_ARGUMENT, "int_scores is -1", -1},
    };
    for (const BadCreate &b : cases) {
        orvik_kv_cache_params p = orvik_kv_cache_default_params();
        p.n_kv_heads = b.kv;
        p.head_dim = b.head_dim;
        p.key_format = b.kf;
        p.value_format = b.vf;
        p.capacity = b.cap;
        p.n_threads = b.threads;
        p.int_scores = b.int_scores;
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
    // Eight key formats and five value formats give 13 pairs. Varying one side at a time reaches
    // each format in its role without running the full product.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string &kf : formats(false)) pairs.push_back({kf, "tbq3"});
    for (const std::string &vf : formats(true)) pairs.push_back({"turbo4", vf});
    const int KV = 3;
    const int64_t n1 = 41, n2 = 3;
    // One buffer holds the input of both appends; the second append starts 3 * 41 * 128 = 15744
    // floats in.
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
                // The input is ordered by token and then by head, while the cache keeps the tokens
                // of a head together. Token 2 of head 1 is input row 2 * 3 + 1 = 7, which starts
                // at float 896, but is row 2 of that head's storage.
                const size_t src = (size_t)(t * KV + h) * D;
                std::vector<uint8_t> wk = codec_row(kf, &k[src]), wv = codec_row(vf, &v[src]);
                ASSERT_EQ(0, std::memcmp(kr + t * krb, wk.data(), krb)) << kf << " key, head " << h << " token " << t;
                ASSERT_EQ(0, std::memcmp(vr + t * vrb, wv.data(), vrb)) << vf << " value, head " << h << " token " << t;
            }
        }
        // Counts the stored rows only, without rounding to pages, unlike the committed bytes
        // checked in the memory test.
        EXPECT_EQ(orvik_kv_cache_bytes(c.get()), (uint64_t)(n1 + n2) * KV * (krb + vrb));
    }
}

// Encoding has to be a pure function of each row: how the 300 tokens are split among threads must
// not show in the bytes. Both caches get the same input and are filled exactly to capacity.
TEST(KvCacheAppend, ThreadCountsStoreTheSameBytes) {
    const int KV = 8;
    const int64_t n = 300;
    std::vector<float> k = rows((size_t)(KV * n), 3), v = rows((size_t)(KV * n), 4);
    CachePtr one = make_cache("turbo3_tcq", "polar_qjl", KV, n, 1);
    CachePtr many = make_cache("turbo3_tcq", "polar_qjl", KV, n, 7);
    ASSERT_EQ(orvik_kv_cache_append(one.get(), k.data(), v.data(), n), ORVIK_KV_OK);
    ASSERT_EQ(orvik_kv_cache_append(many.get(), k.data(), v.data(), n), ORVIK_KV_OK);
    for (int h = 0; h < KV; h++) {
        // 52 and 82 are the row sizes of turbo3_tcq and polar_qjl written out, so they must follow
        // if the formats in this test change.
        EXPECT_EQ(0, std::memcmp(orvik_kv_cache_rows(one.get(), 0, h), orvik_kv_cache_rows(many.get(), 0, h), n * 52));
        EXPECT_EQ(0, std::memcmp(orvik_kv_cache_rows(one.get(), 1, h), orvik_kv_cache_rows(many.get(), 1, h), n * 82));
    }
}

// A refused append stores nothing and commits nothing; the next one works.
TEST(KvCacheAppend, RefusalsLeaveTheCacheAsItWas) {
    const int KV = 2;
    const int64_t cap = 100;
    // Input for 80 tokens: the first 30 are stored before the refusals, and the loop below builds
    // its bad appends from the remaining 50.
    std::vector<float> k = rows(KV * 80, 5), v = rows(KV * 80, 6);
    CachePtr c = make_cache("turbo4", "tbq3", KV, cap, 3);
    ASSERT_EQ(orvik_kv_cache_append(c.get(), k.data(), v.data(), 30), ORVIK_KV_OK);
    // Snapshots of the committed size and of head 1's 30 key rows, at 72 bytes each, taken before
    // any refusal. They are what the cache must still show afterwards.
    const uint64_t committed = orvik_kv_cache_committed_bytes(c.get());
    std::vector<uint8_t> before((const uint8_t *)orvik_kv_cache_rows(c.get(), 0, 1),
                                (const uint8_t *)orvik_kv_cache_rows(c.get(), 0, 1) + 30 * 72);

    // One refused append of n tokens. When bad_token is not -1, the float bad is planted in that
    // token's row for bad_head, in the values if in_value is set and otherwise in the keys.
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
    // With 30 of 100 tokens held, 71 more is the smallest count that cannot fit, while 70 fits
    // exactly and so is refused only for its bad float. The planted floats sit in the first and
    // the last row of a large append and in a small one, so a check that skipped one end or one
    // path would show.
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
        // Only 50 tokens are left after the first 30, so both buffers are padded with zero rows to
        // 80. The 71-token case then still points at memory that is really there.
        kk.resize((size_t)KV * 80 * D);
        vv.resize((size_t)KV * 80 * D);
        // Spoils one float in the middle of one row. Token 69 of head 1 is row 69 * 2 + 1 = 139,
        // so the float at 139 * 128 + 77 = 17869 is replaced.
        if (b.bad_token >= 0) (b.in_value ? vv : kk)[(size_t)(b.bad_token * KV + b.bad_head) * D + 77] = b.bad;
        EXPECT_EQ(orvik_kv_cache_append(c.get(), kk.data(), vv.data(), b.n), b.want) << b.name;
        EXPECT_NE(std::string(orvik_kv_cache_error(c.get())).find(b.says), std::string::npos)
            << b.name << ": " << orvik_kv_cache_error(c.get());
        // The count must not move even when the bad row is the last of 70, where many good rows
        // may already have been encoded. Pages taken for the attempt must not stay committed
        // either.
        EXPECT_EQ(orvik_kv_cache_n_tokens(c.get()), 30) << b.name;
        EXPECT_EQ(orvik_kv_cache_committed_bytes(c.get()), committed) << b.name;
    }
    // A null key pointer is refused for a non-zero count, while appending zero tokens is a valid
    // call that changes nothing.
    EXPECT_EQ(orvik_kv_cache_append(c.get(), nullptr, v.data(), 1), ORVIK_KV_ERR_ARGUMENT);
    EXPECT_EQ(orvik_kv_cache_append(c.get(), k.data(), v.data(), 0), ORVIK_KV_OK);
    EXPECT_EQ(0, std::memcmp(before.data(), orvik_kv_cache_rows(c.get(), 0, 1), before.size()));
    // The same count that was refused for its bad floats now succeeds with finite input and fills
    // the cache to exactly 100, so no refusal used up room.
    ASSERT_EQ(orvik_kv_cache_append(c.get(), k.data(), v.data(), 70), ORVIK_KV_OK);
    EXPECT_EQ(orvik_kv_cache_n_tokens(c.get()), 100);
}

// Pages are committed as tokens arrive and returned on truncation; the
// rows' address never changes; re-appending after a truncation gives the
// bytes a fresh cache would hold.
TEST(KvCacheMemory, CommitsPagesAsTokensArriveAndTruncates) {
    const int KV = 4;
    const int64_t cap = 5000;
    // Read from the system because page sizes differ between machines; the expected sizes below
    // are computed from it.
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    std::vector<float> k = rows(KV * 600, 7), v = rows(KV * 600, 8);
    CachePtr c = make_cache("qjl", "polar", KV, cap, 2);
    // Taken while the cache is empty and compared again after growth to 480 tokens. Callers may
    // hold a row pointer across appends only because the storage never moves.
    const void *rows0 = orvik_kv_cache_rows(c.get(), 1, 3);
    EXPECT_EQ(orvik_kv_cache_committed_bytes(c.get()), 0u);
    // Address space for the full capacity is set aside at creation: at least 5000 * 4 * 116 =
    // 2320000 bytes, though nothing is committed yet.
    EXPECT_GE(orvik_kv_cache_reserved_bytes(c.get()), (uint64_t)cap * KV * (34 + 82));

    // Each head's keys and values are rounded up to whole pages separately. With 4096-byte pages,
    // 119 tokens take 4046 key bytes (one page) and 9758 value bytes (three pages) per head, so
    // four heads commit 4 * 16384 = 65536 bytes. Rounding the total just once would give a smaller
    // figure.
    auto expect_pages = [&](int64_t n) {
        const uint64_t want =
            KV * (((uint64_t)n * 34 + page - 1) / page * page + ((uint64_t)n * 82 + page - 1) / page * page);
        EXPECT_EQ(orvik_kv_cache_committed_bytes(c.get()), want) << n << " tokens";
        EXPECT_EQ(orvik_kv_cache_bytes(c.get()), (uint64_t)n * KV * (34 + 82));
    };
    for (int64_t n : {1, 119, 480}) {  // first page, a page boundary of the keys, many pages
        // The loop values are totals, not increments: the appends add 1, 118 and 361 tokens.
        int64_t have = orvik_kv_cache_n_tokens(c.get());
        ASSERT_EQ(orvik_kv_cache_append(c.get(), &k[(size_t)have * KV * D], &v[(size_t)have * KV * D], n - have),
                  ORVIK_KV_OK);
        expect_pages(n);
    }
    EXPECT_EQ(orvik_kv_cache_rows(c.get(), 1, 3), rows0);

    // Copies the first 300 key rows of head 2 before the truncation. Tokens 200 to 299 are then
    // dropped and appended again from the same input, so any stale or misplaced row shows up in
    // the comparison.
    std::vector<uint8_t> keys300((const uint8_t *)orvik_kv_cache_rows(c.get(), 0, 2),
                                 (const uint8_t *)orvik_kv_cache_rows(c.get(), 0, 2) + 300 * 34);
    ASSERT_EQ(orvik_kv_cache_truncate(c.get(), 200), ORVIK_KV_OK);
    expect_pages(200);
    ASSERT_EQ(orvik_kv_cache_append(c.get(), &k[200 * KV * D], &v[200 * KV * D], 100), ORVIK_KV_OK);
    EXPECT_EQ(0, std::memcmp(keys300.data(), orvik_kv_cache_rows(c.get(), 0, 2), keys300.size()));
    ASSERT_EQ(orvik_kv_cache_truncate(c.get(), 0), ORVIK_KV_OK);
    expect_pages(0);
    // Truncation can only shorten: the cache is empty here, so even 1 is more than it holds.
    EXPECT_EQ(orvik_kv_cache_truncate(c.get(), 1), ORVIK_KV_ERR_ARGUMENT);
    EXPECT_EQ(orvik_kv_cache_truncate(c.get(), -1), ORVIK_KV_ERR_ARGUMENT);
    // Heads run from 0 to 3, so head 4 gives a null pointer rather than an address past the last
    // head.
    EXPECT_EQ(orvik_kv_cache_rows(c.get(), 0, 4), nullptr);
}

// ---------------------------------------------------------------------------
// Attention
// ---------------------------------------------------------------------------

struct AttnCase {
    // The shape of one attention call and of the cache it reads. A softcap of 0 means that scores
    // are not capped.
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
    {"causal prefill over three mask tiles", 1, 2, 600, 650, 0.0f, true},
};

void expect_matches_reference(orvik_kv_cache *c, const AttnCase &a, double tol, const std::string &what) {
    std::vector<float> q = rows((size_t)(a.n_q * a.heads), 11, 0.4f);
    q.resize(q.size() * orvik_kv_cache_head_dim(c) / D, 0.25f);
    std::vector<float> out(q.size(), -7.0f);
    const float scale = 1.0f / std::sqrt((float)orvik_kv_cache_head_dim(c));
    ASSERT_EQ(orvik_kv_cache_attend(c, q.data(), a.heads, a.n_q, scale, a.softcap, a.causal, out.data()), ORVIK_KV_OK)
        << what << ": " << orvik_kv_cache_error(c);
    std::vector<float> want = reference_attend(c, q.data(), a.heads, a.n_q, scale, a.softcap, a.causal);
    double worst = 0;
    for (size_t i = 0; i < out.size(); i++) worst = std::max(worst, (double)std::fabs(out[i] - want[i]));
    EXPECT_LE(worst, tol) << what << " " << a.name;
}

// Builds a cache with room for 5 more tokens than it holds, so a reader that takes the capacity
// for the token count is exposed. The seeds are fixed: two calls that differ only in the thread
// count receive identical rows, which the thread test depends on.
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
    // Two causal positions over 70 tokens see 69 and 70 of them, and 4 query heads share 2 KV
    // heads, so this one shape exercises both the mask and the grouping for each pair.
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
                // The shapes and scale of this call are valid and the cache is filled, so the
                // format pair is the only reason left for a refusal.
                std::vector<float> q((size_t)a.n_q * a.heads * D, 0.1f), out(q.size());
                EXPECT_EQ(orvik_kv_cache_attend(c.get(), q.data(), a.heads, a.n_q, 1.0f, 0.0f, 0, out.data()),
                          ORVIK_KV_ERR_UNSUPPORTED)
                    << kf << "/" << vf;
                EXPECT_NE(std::string(orvik_kv_cache_error(c.get())).find(kf + " keys with " + vf + " values"),
                          std::string::npos);
            }
        }
    EXPECT_GE(supported, 1);  // f16 with f16 at least
    // The skip comes after the loop: the f16 pair and the refusals have been checked by then, and
    // the report still shows that no quantised pair was compared.
    if (supported == 1) GTEST_SKIP() << "this build's attention op takes only f16 keys with f16 values";
}

// Compares bits instead of allowing a tolerance. Float addition depends on order, so an op that
// split its sums according to the number of threads would fail here even with tiny differences.
TEST(KvCacheAttend, BitsDoNotDependOnThreads) {
    std::vector<float> q = rows(2 * 8, 31, 0.5f), o1(q.size()), o7(q.size());
    CachePtr c1 = filled("f16", "f16", 2, 2000, 1), c7 = filled("f16", "f16", 2, 2000, 7);
    ASSERT_EQ(orvik_kv_cache_attend(c1.get(), q.data(), 8, 2, 0.1f, 0.0f, 1, o1.data()), ORVIK_KV_OK);
    ASSERT_EQ(orvik_kv_cache_attend(c7.get(), q.data(), 8, 2, 0.1f, 0.0f, 1, o7.data()), ORVIK_KV_OK);
    EXPECT_EQ(0, std::memcmp(o1.data(), o7.data(), o1.size() * sizeof(float)));
}

// The op's bound on |score error| / (|q| |k|) for keys it scores as integers
// (ggml.h); 0 for keys it scores with floats at either precision.
double int_score_bound(const std::string &kf) {
    if (kf == "turbo3") return 0.0248;
    if (kf == "turbo4" || kf == "tbq4") return 0.0341;
    if (kf == "turbo3_tcq") return 2e-3;  // 8.6e-5 |q||k| plus the codebook step's term, with room
    if (kf == "qjl") return 0.0645;       // |k| the stored norm (qjl_stored_norm)
    return 0.0;
}

// The largest stored norm of a QJL key cache's rows (bf16 beside the signs).
double qjl_stored_norm(const orvik_kv_cache *c) {
    const int HD = orvik_kv_cache_head_dim(c);
    const size_t nb = (size_t)(HD / 128), rb = nb * sizeof(block_qjl1_256);
    double m = 0;
    for (int h = 0; h < orvik_kv_cache_n_kv_heads(c); h++)
        for (int64_t t = 0; t < orvik_kv_cache_n_stored(c); t++) {
            const uint8_t *row = (const uint8_t *)orvik_kv_cache_rows(c, false, h) + (size_t)t * rb;
            double n2 = 0;
            for (size_t b = 0; b < nb; b++) {
                block_qjl1_256 k;
                std::memcpy(&k, row + b * sizeof k, sizeof k);
                const uint32_t w = (uint32_t)k.norm << 16;
                float f;
                std::memcpy(&f, &w, 4);
                n2 += (double)f * f;
            }
            m = std::max(m, std::sqrt(n2));
        }
    return m;
}

// Largest L2 norm of the stored rows (decoded) and window rows of one side,
// or with abs_max the largest |element|.
double largest(const orvik_kv_cache *c, bool values, bool abs_max) {
    const int HD = orvik_kv_cache_head_dim(c);
    const std::string f = values ? orvik_kv_cache_value_format(c) : orvik_kv_cache_key_format(c);
    const uint32_t rb = row_bytes(f) * HD / D;
    const int64_t S = orvik_kv_cache_n_stored(c), T = orvik_kv_cache_n_tokens(c);
    std::vector<double> r(HD);
    double m = 0;
    for (int h = 0; h < orvik_kv_cache_n_kv_heads(c); h++)
        for (int64_t t = 0; t < T; t++) {
            if (t < S) {
                decode_row_d(f, HD, (const uint8_t *)orvik_kv_cache_rows(c, values, h) + t * rb, r.data());
            } else {
                const float *w = orvik_kv_cache_window(c, values, h) + (t - S) * HD;
                for (int d = 0; d < HD; d++) r[d] = w[d];
            }
            double n2 = 0;
            for (int d = 0; d < HD; d++) {
                n2 += r[d] * r[d];
                if (abs_max) m = std::max(m, std::fabs(r[d]));
            }
            if (!abs_max) m = std::max(m, std::sqrt(n2));
        }
    return m;
}

// Integer scores: every key format (with values of another size), a recent
// window, decode and a causal prefill over two mask tiles. Keys the op
// scores as integers move the output (the choice is honoured) by no more
// than the bound a score error of beta |q| |k| allows; every other key gives
// the float bits; either way the bits do not depend on the thread count, and
// the choice can be turned back off.
TEST(KvCacheAttend, IntegerScoresStayWithinTheirBound) {
    struct Case {
        const char *kf, *vf;
        int recent;
        AttnCase a;
    };
    const AttnCase decode = {"grouped decode", 2, 8, 1, 300, 0.0f, false};
    const AttnCase prefill = {"causal prefill over two tiles", 2, 4, 300, 320, 0.0f, true};
    const std::vector<std::string> keys = formats(false);
    std::vector<Case> cases;
    for (const std::string &kf : keys) cases.push_back({kf.c_str(), "tbq3", 0, decode});
    cases.push_back({"turbo4", "tbq3", 32, decode});
    cases.push_back({"turbo3", "polar", 0, prefill});
    cases.push_back({"turbo3_tcq", "tbq3", 40, prefill});
    int ran = 0;
    for (const Case &k : cases) {
        if (!orvik_kv_attend_supported(k.kf, k.vf)) continue;
        ran++;
        const AttnCase &a = k.a;
        const std::string what = std::string(k.kf) + "/" + k.vf + " recent " + std::to_string(k.recent) + ", " + a.name;
        std::vector<float> kr = rows((size_t)(a.kv * a.tokens), 21), vr = rows((size_t)(a.kv * a.tokens), 22);
        std::vector<float> q = rows((size_t)(a.n_q * a.heads), 11, 0.4f);
        std::vector<float> f1(q.size()), i1(q.size()), i5(q.size()), back(q.size());
        CachePtr c1 = make_cache(k.kf, k.vf, a.kv, a.tokens, 1, D, k.recent);
        CachePtr c5 = make_cache(k.kf, k.vf, a.kv, a.tokens, 5, D, k.recent);
        ASSERT_EQ(orvik_kv_cache_append(c1.get(), kr.data(), vr.data(), a.tokens), ORVIK_KV_OK) << what;
        ASSERT_EQ(orvik_kv_cache_append(c5.get(), kr.data(), vr.data(), a.tokens), ORVIK_KV_OK) << what;
        const float scale = 1.0f / std::sqrt((float)D);
        auto attend = [&](orvik_kv_cache *c, float *out) {
            ASSERT_EQ(orvik_kv_cache_attend(c, q.data(), a.heads, a.n_q, scale, a.softcap, a.causal, out), ORVIK_KV_OK)
                << what << ": " << orvik_kv_cache_error(c);
        };
        EXPECT_EQ(orvik_kv_cache_int_scores(c1.get()), 0) << "float scores are the default";
        attend(c1.get(), f1.data());
        ASSERT_EQ(orvik_kv_cache_set_int_scores(c1.get(), 1), ORVIK_KV_OK);
        ASSERT_EQ(orvik_kv_cache_set_int_scores(c5.get(), 1), ORVIK_KV_OK);
        EXPECT_EQ(orvik_kv_cache_int_scores(c1.get()), 1);
        attend(c1.get(), i1.data());
        attend(c5.get(), i5.data());
        EXPECT_EQ(0, std::memcmp(i1.data(), i5.data(), i1.size() * sizeof(float))) << what << ": 1 vs 5 threads";
        const double beta = int_score_bound(k.kf);
        const bool same = std::memcmp(f1.data(), i1.data(), f1.size() * sizeof(float)) == 0;
        if (beta == 0) {
            EXPECT_TRUE(same) << what << ": float-scored keys changed with int_scores";
        } else {
            EXPECT_FALSE(same) << what << ": int_scores left the float bits";
            const std::vector<float> want =
                reference_attend(c1.get(), q.data(), a.heads, a.n_q, scale, a.softcap, a.causal);
            double qmax = 0;
            for (size_t r = 0; r < q.size() / D; r++) {
                double n2 = 0;
                for (int d = 0; d < D; d++) n2 += (double)q[r * D + d] * q[r * D + d];
                qmax = std::max(qmax, std::sqrt(n2));
            }
            const double knorm = std::string(k.kf) == "qjl" ? qjl_stored_norm(c1.get()) : largest(c1.get(), false, false);
            const double eps = scale * beta * qmax * knorm;
            const double bound = std::expm1(2 * eps) * largest(c1.get(), true, true) + 1e-3;
            double worst = 0;
            for (size_t i = 0; i < i1.size(); i++) worst = std::max(worst, (double)std::fabs(i1[i] - want[i]));
            EXPECT_LE(worst, bound) << what;
        }
        ASSERT_EQ(orvik_kv_cache_set_int_scores(c1.get(), 0), ORVIK_KV_OK);
        attend(c1.get(), back.data());
        EXPECT_EQ(0, std::memcmp(f1.data(), back.data(), f1.size() * sizeof(float))) << what << ": back to float";
    }
    EXPECT_GE(ran, 1);
    CachePtr c = make_cache("turbo4", "tbq3", 1, 4, 1);
    EXPECT_EQ(orvik_kv_cache_set_int_scores(c.get(), 3), ORVIK_KV_ERR_ARGUMENT);
    EXPECT_NE(std::string(orvik_kv_cache_error(c.get())).find("int_scores is 3"), std::string::npos);
    EXPECT_EQ(orvik_kv_cache_int_scores(c.get()), 0) << "a refused value changed the choice";
    EXPECT_EQ(orvik_kv_cache_set_int_scores(nullptr, 1), ORVIK_KV_ERR_ARGUMENT);
}

TEST(KvCacheAttend, RefusesBadCalls) {
    CachePtr empty = make_cache("f16", "f16", 2, 16, 1);
    // Four tokens, so the causal case with 5 positions asks for more than there is: its first
    // position would have no token to attend to.
    CachePtr c = filled("f16", "f16", 2, 4, 1);
    std::vector<float> q(8 * 8 * D, 0.1f), out(q.size());
    // The cache pointers are borrowed from the two owners above, which outlive the table.
    struct Bad {
        const char *name;
        orvik_kv_cache *cache;
        int heads, n_q;
        float scale, softcap;
        int causal;
        float *out;
        const char *says;
    };
    // In the overlap case the call reads 2 * 2 * 128 = 512 floats of q, and its output begins 128
    // floats into them, so writing results would overwrite queries not yet read.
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
        // The message is read from the cache that refused the call, since the table mixes two
        // caches.
        EXPECT_NE(std::string(orvik_kv_cache_error(b.cache)).find(b.says), std::string::npos)
            << b.name << ": " << orvik_kv_cache_error(b.cache);
    }
}

// The bytes the codec writes for one row of head_dim values: 128-value
// blocks each on their own, or for 64 the f16 halves or two 32-value blocks.
std::vector<uint8_t> codec_row_d(const std::string &format, int head_dim, const float *x) {
    if (head_dim == 64) {
        std::vector<uint8_t> b(row_bytes(format) / 2);
        for (int k = 0; k < 2; k++) {
            if (format == "f16")
                for (int i = 0; i < 32; i++) {
                    uint16_t h = orvik_fp32_to_fp16(x[32 * k + i]);
                    std::memcpy(&b[2 * (32 * k + i)], &h, 2);
                }
            else if (format == "tbq3") orvik_quantize_tbq3_block(x + 32 * k, (block_tbq3 *)(void *)b.data() + k);
            else orvik_quantize_tbq4_block(x + 32 * k, (block_tbq4 *)(void *)b.data() + k);
        }
        return b;
    }
    std::vector<uint8_t> b;
    for (int blk = 0; blk < head_dim / D; blk++) {
        std::vector<uint8_t> r = codec_row(format, x + blk * D);
        b.insert(b.end(), r.begin(), r.end());
    }
    return b;
}

// Heads of 256 (every format: two blocks each with its own rotation, scale
// or norm; QJL sketches each block with the same projection) and 64 (f16 and
// the 32-value block formats) store the codec's bytes; attention matches the
// decoded rows where this build's op takes the head size and is refused with
// the head size named where it does not.
TEST(KvCacheHeads, StoreTheCodecsBlocksAndAttendOrRefuse) {
    struct Case {
        int head_dim;
        std::string kf, vf;
    };
    std::vector<Case> cases;
    for (const std::string &kf : formats(false)) cases.push_back({256, kf, "tbq3"});
    for (const std::string &vf : formats(true)) cases.push_back({256, "turbo4", vf});
    cases.push_back({384, "qjl", "polar"});
    for (const char *kf : {"f16", "tbq4"})
        for (const char *vf : {"f16", "tbq3", "tbq4"}) cases.push_back({64, kf, vf});
    const int KV = 2;
    const int64_t n = 70;
    for (const Case &cs : cases) {
        const std::string what = cs.kf + "/" + cs.vf + " at " + std::to_string(cs.head_dim);
        const int HD = cs.head_dim;
        std::vector<float> k = rows((size_t)(KV * n * HD / D), 51), v = rows((size_t)(KV * n * HD / D), 52);
        CachePtr c = make_cache(cs.kf.c_str(), cs.vf.c_str(), KV, n, 3, HD);
        ASSERT_TRUE(c) << what;
        ASSERT_EQ(orvik_kv_cache_append(c.get(), k.data(), v.data(), n), ORVIK_KV_OK) << what;
        const uint32_t krb = row_bytes(cs.kf) * HD / D, vrb = row_bytes(cs.vf) * HD / D;
        EXPECT_EQ(orvik_kv_cache_bytes(c.get()), (uint64_t)n * KV * (krb + vrb)) << what;
        for (int h = 0; h < KV; h++)
            for (int64_t t = 0; t < n; t += 23) {
                const size_t src = (size_t)(t * KV + h) * HD;
                ASSERT_EQ(0, std::memcmp((const uint8_t *)orvik_kv_cache_rows(c.get(), 0, h) + t * krb,
                                         codec_row_d(cs.kf, HD, &k[src]).data(), krb))
                    << what << " key, head " << h << " token " << t;
                ASSERT_EQ(0, std::memcmp((const uint8_t *)orvik_kv_cache_rows(c.get(), 1, h) + t * vrb,
                                         codec_row_d(cs.vf, HD, &v[src]).data(), vrb))
                    << what << " value, head " << h << " token " << t;
            }
        if (!orvik_kv_attend_supported(cs.kf.c_str(), cs.vf.c_str())) continue;
        std::vector<float> q = rows((size_t)(2 * 4 * HD / D), 53, 0.4f), out(q.size());
        const orvik_kv_status st = orvik_kv_cache_attend(c.get(), q.data(), 4, 2, 0.1f, 0.0f, 1, out.data());
        if (st == ORVIK_KV_ERR_UNSUPPORTED) {
            EXPECT_NE(std::string(orvik_kv_cache_error(c.get())).find("head size " + std::to_string(HD)),
                      std::string::npos)
                << what << ": " << orvik_kv_cache_error(c.get());
            EXPECT_NE(cs.kf + cs.vf, "f16f16") << "the op takes F16 rows of any head size";
            continue;
        }
        const AttnCase a = {"grouped causal", KV, 4, 2, n, 0.0f, true};
        expect_matches_reference(c.get(), a, cs.kf == "f16" && cs.vf == "f16" ? 2e-5 : 1e-3, what);
    }
}

// Values a format cannot hold are refused with the token, head and the
// format's limit, whether the row is quantised now or enters the recent
// window (it would fail to age out); finite values up to the limit pass.
TEST(KvCacheAppend, RefusesValuesTheFormatCannotHold) {
    struct Case {
        const char *name;
        const char *kf, *vf;
        int recent;
        bool value;
        float x;
        const char *says;  // empty: accepted
    };
    const Case cases[] = {
        {"f16 key above the half range", "f16", "tbq3", 0, false, 70000.0f, "f16 range"},
        {"f16 value at -65520", "turbo4", "f16", 0, true, -65520.0f, "f16 range"},
        {"f16 key 65510 rounds to 65504", "f16", "f16", 0, false, 65510.0f, ""},
        {"turbo4 sub-block scale past a half", "turbo4", "tbq3", 0, false, 1e6f, "largest half"},
        {"tbq3 value scale past a half", "f16", "tbq3", 0, true, 1e6f, "largest half"},
        {"polar norm past a half", "polar", "f16", 0, false, 3e5f, "largest half"},
        {"turbo3 scale past a half, into the window", "turbo3", "f16", 8, false, 1e6f, "largest half"},
        {"tbq4 with large but holdable values", "tbq4", "tbq4", 0, false, 2e4f, ""},
        {"qjl holds bfloat16 norms", "qjl", "f16", 0, false, 1e30f, ""},
    };
    const int KV = 2;
    for (const Case &cs : cases) {
        CachePtr c = make_cache(cs.kf, cs.vf, KV, 64, 2, D, cs.recent);
        std::vector<float> k = rows(KV * 5, 61), v = rows(KV * 5, 62);
        (cs.value ? v : k)[(size_t)(3 * KV + 1) * D + 17] = cs.x;  // token 3, head 1
        const orvik_kv_status st = orvik_kv_cache_append(c.get(), k.data(), v.data(), 5);
        if (!*cs.says) {
            EXPECT_EQ(st, ORVIK_KV_OK) << cs.name << ": " << orvik_kv_cache_error(c.get());
            continue;
        }
        EXPECT_EQ(st, ORVIK_KV_ERR_ARGUMENT) << cs.name;
        const std::string msg = orvik_kv_cache_error(c.get());
        EXPECT_NE(msg.find(std::string(cs.value ? "value" : "key") + " row of token 3, KV head 1"), std::string::npos)
            << cs.name << ": " << msg;
        EXPECT_NE(msg.find(cs.says), std::string::npos) << cs.name << ": " << msg;
        EXPECT_EQ(orvik_kv_cache_n_tokens(c.get()), 0) << cs.name;
    }
}

// The recent window: after any sequence of appends the stored rows equal,
// bit for bit, what a cache without the window stores for the same tokens,
// and the window holds the newest tokens' floats unchanged. Truncation
// inside the window drops its newest rows; below it empties the window.
TEST(KvCacheWindow, AgedRowsEqualAWindowlessCache) {
    struct Case {
        const char *name;
        int recent;
        std::vector<int64_t> appends;  // token counts; -n truncates to n
    };
    const Case cases[] = {
        {"decode steps past the window", 4, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"prefill longer than the window, then steps", 5, {40, 1, 1, 3}},
        {"prefill within the window, then a long append", 16, {7, 100, 2}},
        {"many ring turns", 3, {2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 5}},
        {"truncate inside the window, then refill", 6, {30, -27, 1, 8}},
        {"truncate below the window", 6, {30, -10, 3, 9}},
        {"truncate to nothing", 4, {9, -0, 2, 2}},
    };
    const int KV = 3;
    for (const Case &cs : cases) {
        CachePtr w = make_cache("turbo3", "tbq4", KV, 256, 3, D, cs.recent);
        CachePtr p = make_cache("turbo3", "tbq4", KV, 256, 3, D, 0);
        ASSERT_TRUE(w && p);
        std::vector<float> all_k, all_v;  // every token appended, as it stands after truncations
        uint32_t seed = 70;
        for (int64_t a : cs.appends) {
            if (a < 0 || (a == 0 && std::signbit((double)a))) {
                ASSERT_EQ(orvik_kv_cache_truncate(w.get(), -a), ORVIK_KV_OK);
                ASSERT_EQ(orvik_kv_cache_truncate(p.get(), -a), ORVIK_KV_OK);
                all_k.resize((size_t)(-a * KV * D));
                all_v.resize((size_t)(-a * KV * D));
                continue;
            }
            std::vector<float> k = rows((size_t)(a * KV), seed++), v = rows((size_t)(a * KV), seed++);
            ASSERT_EQ(orvik_kv_cache_append(w.get(), k.data(), v.data(), a), ORVIK_KV_OK) << cs.name;
            ASSERT_EQ(orvik_kv_cache_append(p.get(), k.data(), v.data(), a), ORVIK_KV_OK) << cs.name;
            all_k.insert(all_k.end(), k.begin(), k.end());
            all_v.insert(all_v.end(), v.begin(), v.end());
        }
        const int64_t T = orvik_kv_cache_n_tokens(w.get()), S = orvik_kv_cache_n_stored(w.get());
        ASSERT_EQ(T, orvik_kv_cache_n_tokens(p.get())) << cs.name;
        EXPECT_LE(T - S, cs.recent) << cs.name;
        EXPECT_EQ(orvik_kv_cache_bytes(w.get()), (uint64_t)KV * (S * (56 + 72) + (T - S) * 2 * D * 4)) << cs.name;
        for (int h = 0; h < KV; h++) {
            EXPECT_EQ(0, std::memcmp(orvik_kv_cache_rows(w.get(), 0, h), orvik_kv_cache_rows(p.get(), 0, h), S * 56))
                << cs.name << " keys of head " << h;
            EXPECT_EQ(0, std::memcmp(orvik_kv_cache_rows(w.get(), 1, h), orvik_kv_cache_rows(p.get(), 1, h), S * 72))
                << cs.name << " values of head " << h;
            for (int64_t t = S; t < T; t++) {
                const size_t src = (size_t)(t * KV + h) * D;
                EXPECT_EQ(0, std::memcmp(orvik_kv_cache_window(w.get(), 0, h) + (t - S) * D, &all_k[src], D * 4))
                    << cs.name << " window key, token " << t;
                EXPECT_EQ(0, std::memcmp(orvik_kv_cache_window(w.get(), 1, h) + (t - S) * D, &all_v[src], D * 4))
                    << cs.name << " window value, token " << t;
            }
        }
    }
}

// Attention over a window-only cache runs on float keys and values now;
// over stored tokens and the window together it needs the op's tail (one
// softmax over both). Until this build's tensor layer has it, that case is
// refused with its own message and the comparison is skipped: it runs by
// itself once ggml_flash_attn_ext_set_tail is in ggml.h.
TEST(KvCacheWindow, AttendCoversStoredTokensAndTheWindow) {
    const AttnCase a = {"grouped causal", 2, 4, 3, 0, 0.0f, true};
    for (int64_t tokens : {5, 40}) {
        CachePtr c = make_cache("f16", "f16", 2, 64, 2, D, 8);
        std::vector<float> k = rows((size_t)(2 * tokens), 81), v = rows((size_t)(2 * tokens), 82);
        ASSERT_EQ(orvik_kv_cache_append(c.get(), k.data(), v.data(), tokens), ORVIK_KV_OK);
        AttnCase at = a;
        at.tokens = tokens;
        if (orvik_kv_cache_n_stored(c.get()) == 0) {
            expect_matches_reference(c.get(), at, 2e-5, "window only");
            continue;
        }
        std::vector<float> q = rows(3 * 4, 83, 0.4f), out(q.size());
        const orvik_kv_status st = orvik_kv_cache_attend(c.get(), q.data(), 4, 3, 0.1f, 0.0f, 1, out.data());
        if (st == ORVIK_KV_ERR_UNSUPPORTED &&
            std::string(orvik_kv_cache_error(c.get())).find("tail of ggml_flash_attn_ext") != std::string::npos)
            GTEST_SKIP() << "stored tokens with the window need ggml_flash_attn_ext_set_tail (not in this build)";
        expect_matches_reference(c.get(), at, 2e-5, "stored tokens and the window");
    }
}

#ifdef __GLIBC__
// A causal prefill keeps no mask the size of positions x tokens: the op is
// called per tile of positions, and truncation releases what is left.
TEST(KvCacheAttend, CausalPrefillKeepsNoFullMask) {
    const int64_t n = 2048;
    CachePtr c = filled("f16", "f16", 1, n, 2);
    std::vector<float> q = rows((size_t)n, 91, 0.3f), out(q.size());
    // The same positions without a mask first: what the backend keeps for
    // them is not the cache's.
    ASSERT_EQ(orvik_kv_cache_attend(c.get(), q.data(), 1, (int)n, 0.1f, 0.0f, 0, out.data()), ORVIK_KV_OK);
    const size_t before = mallinfo2().uordblks;
    ASSERT_EQ(orvik_kv_cache_attend(c.get(), q.data(), 1, (int)n, 0.1f, 0.0f, 1, out.data()), ORVIK_KV_OK);
    const size_t kept = mallinfo2().uordblks - before;
    EXPECT_LT(kept, (size_t)n * n * 2 / 4) << "a full mask is " << n * n * 2 << " bytes";
    ASSERT_EQ(orvik_kv_cache_truncate(c.get(), n), ORVIK_KV_OK);
    EXPECT_LT(mallinfo2().uordblks - before, (size_t)64 * 1024);
}
#endif

}  // namespace
