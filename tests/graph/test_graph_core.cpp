// Contexts, tensors, graphs, types, builders, quantisation and the backend
// calls of the tensor layer: the failure paths return NULL / 0 / an error
// status with exactly one stderr line and never abort.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "orvik_codec.h"

// The arena test asks for an impossible allocation; under AddressSanitizer
// malloc must report it by returning NULL, as the C library does.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Counts newline characters, so a message without a closing newline counts as zero. A check for
// one line therefore also requires that the message is terminated.
int count_lines(const std::string &s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

// Lines of the layer's own ("[ggml] ...") among captured stderr; a
// sanitizer's allocator may add a warning of its own to a refused malloc.
int count_layer_lines(const std::string &s) {
    int n = 0;
    // The step at++ moves past the start of the last match, so the same tag is not found twice. A
    // tag in the middle of a line is skipped: "x [ggml] a\n[ggml] b\n" counts as 1.
    for (size_t at = 0; (at = s.find("[ggml] ", at)) != std::string::npos; at++)
        if (at == 0 || s[at - 1] == '\n') n++;
    return n;
}

// Owns a context for the length of a test. The destructor also runs when an ASSERT leaves the test
// body early. Tensors and graphs made from ctx live in its arena, so their pointers must not be
// used after the Ctx is gone.
struct Ctx {
    ggml_context *ctx;
    explicit Ctx(size_t mem = 16u << 20, bool no_alloc = false) {
        // With a null buffer the library allocates the arena itself. With no_alloc set, tensors
        // get their metadata from it but no data, and t->data stays null until a backend buffer is
        // assigned.
        ggml_init_params ip = {mem, nullptr, no_alloc};
        ctx = ggml_init(ip);
    }
    ~Ctx() { ggml_free(ctx); }
};

// The log hook gets every refusal (level, one newline-terminated line,
// its user data) instead of stderr; NULL restores stderr.
TEST(Log, HookReceivesTheLinesAndNullRestoresStderr) {
    struct Seen {
        std::vector<std::pair<ggml_log_level, std::string>> lines;
    } seen;
    ggml_log_set(
        [](ggml_log_level level, const char *text, void *ud) {
            static_cast<Seen *>(ud)->lines.push_back({level, text});
        },
        &seen);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0u, ggml_row_size((enum ggml_type)45, 128));
    EXPECT_EQ(nullptr, ggml_new_tensor_1d(nullptr, GGML_TYPE_F32, 4));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    ggml_log_set(nullptr, nullptr);
    ASSERT_EQ(seen.lines.size(), 2u);
    EXPECT_EQ(seen.lines[0].first, GGML_LOG_LEVEL_ERROR);
    EXPECT_EQ(seen.lines[0].second, "ggml_row_size: unknown type 45\n");
    EXPECT_EQ(seen.lines[1].second, "ggml_new_tensor_1d: no context\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(0u, ggml_row_size((enum ggml_type)45, 128));
    EXPECT_EQ("[ggml] ggml_row_size: unknown type 45\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(seen.lines.size(), 2u);
}

TEST(Types, IdsAndRowSizes) {
    struct Row {
        enum ggml_type type;
        int id;
        size_t bytes;
    };
    const Row rows[] = {
        {GGML_TYPE_F32, 0, 512},        {GGML_TYPE_F16, 1, 256},      {GGML_TYPE_TBQ3, 43, 56},
        {GGML_TYPE_TURBO4, 44, 72},     {GGML_TYPE_QJL1_256, 46, 34}, {GGML_TYPE_Q4_POLAR, 47, 82},
        {GGML_TYPE_TURBO3_TCQ, 48, 52}, {GGML_TYPE_TBQ4, 49, 72},     {GGML_TYPE_Q8_0, 8, 136},
        {GGML_TYPE_Q4_0, 2, 72},
    };
    for (const Row &r : rows) {
        EXPECT_EQ((int)r.type, r.id) << ggml_type_name(r.type);
        EXPECT_EQ(ggml_row_size((enum ggml_type)r.id, 128), r.bytes) << ggml_type_name(r.type);
        EXPECT_EQ(ggml_row_size((enum ggml_type)r.id, 256), 2 * r.bytes) << ggml_type_name(r.type);
    }
    EXPECT_EQ(sizeof(block_turbo3), ggml_row_size(GGML_TYPE_TBQ3, 128));
    EXPECT_EQ(4 * sizeof(block_tbq3), ggml_row_size(GGML_TYPE_TBQ3, 128));
    // The int blocks keep the upstream 32-value blocks and names.
    for (auto t : {std::make_tuple(GGML_TYPE_Q8_0, "q8_0", sizeof(block_q8_0)),
                   std::make_tuple(GGML_TYPE_Q4_0, "q4_0", sizeof(block_q4_0))}) {
        EXPECT_STREQ(ggml_type_name(std::get<0>(t)), std::get<1>(t));
        EXPECT_EQ(ggml_blck_size(std::get<0>(t)), 32);
        EXPECT_EQ(ggml_type_size(std::get<0>(t)), std::get<2>(t));
        EXPECT_EQ(ggml_row_size(std::get<0>(t), 64), 2 * std::get<2>(t));
    }
    // The largest counts whose byte size still fits are exact.
    EXPECT_EQ(ggml_row_size(GGML_TYPE_F32, ((int64_t)1 << 62) - 1), SIZE_MAX - 3);
    EXPECT_EQ(ggml_row_size(GGML_TYPE_F16, INT64_MAX), SIZE_MAX - 1);
    // Partial blocks, unknown ids and byte sizes past SIZE_MAX (which would
    // wrap to a small row) are refused with one line.
    for (auto c : {std::make_pair(GGML_TYPE_QJL1_256, (int64_t)100), std::make_pair(GGML_TYPE_Q8_0, (int64_t)48),
                   std::make_pair((enum ggml_type)45, (int64_t)128), std::make_pair((enum ggml_type)60, (int64_t)128),
                   std::make_pair(GGML_TYPE_F32, (int64_t)1 << 62),
                   std::make_pair(GGML_TYPE_F32, ((int64_t)1 << 62) + 1), std::make_pair(GGML_TYPE_F32, INT64_MAX)}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(0u, ggml_row_size(c.first, c.second));
        EXPECT_EQ(1, count_lines(testing::internal::GetCapturedStderr()));
    }
}

TEST(Context, ArenaExhaustionReturnsNull) {
    Ctx c(64 * 1024);
    ASSERT_NE(c.ctx, nullptr);
    int made = 0;
    ggml_tensor *t = nullptr;
    testing::internal::CaptureStderr();
    // The bound of 1000 ends the test if the arena were never refused. Leaving at the first NULL
    // means one failed call, and so one line is expected for the whole loop.
    for (int i = 0; i < 1000; i++) {
        t = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 128, 8);  // 4 KiB of data each
        if (!t) break;
        made++;
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(t, nullptr);
    EXPECT_GT(made, 5);
    // Sixteen tensors of 4 KiB would fill the 64 KiB by their data alone. Since metadata shares
    // the arena, at most 15 can fit.
    EXPECT_LT(made, 16);
    EXPECT_EQ(1, count_lines(err)) << err;
    EXPECT_LE(ggml_used_mem(c.ctx), (size_t)64 * 1024);
    // Smaller objects still fit after a large one was refused.
    EXPECT_NE(ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4), nullptr);
    // A graph does not fit into what is left.
    testing::internal::CaptureStderr();
    // What remains is less than one 4 KiB tensor with its metadata, and the small tensor above has
    // taken part of it. A graph of the default size needs more than that.
    EXPECT_EQ(ggml_new_graph(c.ctx), nullptr);
    EXPECT_EQ(1, count_lines(testing::internal::GetCapturedStderr()));
}

// The shape has 2^20 * 8 * 2 = 2^24 rows of 34 bytes, about 544 MiB. If data were charged to the
// arena under no_alloc, the first tensor would already fail and made would stay 0. The 4096 bytes
// must run out through metadata alone, which ends the loop.
TEST(Context, ArenaLimitsAlsoBindMetadataOnly) {
    Ctx c(4096, true);
    ASSERT_NE(c.ctx, nullptr);
    testing::internal::CaptureStderr();
    int made = 0;
    while (ggml_new_tensor_4d(c.ctx, GGML_TYPE_QJL1_256, 128, 1 << 20, 8, 2)) made++;
    EXPECT_EQ(1, count_lines(testing::internal::GetCapturedStderr()));
    EXPECT_GT(made, 0);
}

// Sizes that cannot be had, including those within one alignment unit of
// SIZE_MAX, which must not wrap around to a tiny arena that the layer then
// takes for a huge one.
TEST(Context, ImpossibleArenaFailsWithOneLine) {
    // The first size overflows nothing but is more than malloc can supply. The others wrap when
    // rounded up: with a 64-byte unit, SIZE_MAX - 62 plus 63 is exactly 2^64, hence 0, which makes
    // it the smallest size that wraps.
    for (size_t mem : {(size_t)1 << 62, SIZE_MAX, SIZE_MAX - 10, SIZE_MAX - 62}) {
        testing::internal::CaptureStderr();
        ggml_init_params ip = {mem, nullptr, false};
        ggml_context *ctx = ggml_init(ip);
        EXPECT_EQ(ctx, nullptr) << mem;
        EXPECT_EQ(1, count_layer_lines(testing::internal::GetCapturedStderr())) << mem;
        // ctx is NULL when the check above holds, and ggml_free accepts that. The call only has
        // work to do if an arena was handed out after all.
        ggml_free(ctx);
    }
}

// The vector keeps ownership of the memory. It is declared before the context and outlives it, and
// ggml_free must leave the buffer alone because the vector releases it at the end of the test.
TEST(Context, CallerBufferIsUsed) {
    std::vector<unsigned char> mem(1 << 16);
    ggml_init_params ip = {mem.size(), mem.data(), false};
    ggml_context *ctx = ggml_init(ip);
    ASSERT_NE(ctx, nullptr);
    ggml_tensor *t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    ASSERT_NE(t, nullptr);
    EXPECT_GE((unsigned char *)t->data, mem.data());
    // Sixteen floats take 64 bytes. Both ends are checked, since a start inside the buffer does
    // not rule out data that runs past its end.
    EXPECT_LE((unsigned char *)t->data + 64, mem.data() + mem.size());
    ggml_free(ctx);
}

TEST(Tensor, ShapeAndStrides) {
    Ctx c;
    ggml_tensor *t = ggml_new_tensor_4d(c.ctx, GGML_TYPE_QJL1_256, 256, 3, 2, 5);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ggml_nelements(t), 256 * 3 * 2 * 5);
    // The byte stride of a row counts blocks, not elements: 256 elements are two blocks of 34
    // bytes, so 68. The higher strides multiply up from there: 3 rows give 204, 2 * 3 rows give
    // 408, and all 30 rows give 2040.
    EXPECT_EQ(t->nb[1], 68u);
    EXPECT_EQ(t->nb[2], 3 * 68u);
    EXPECT_EQ(t->nb[3], 6 * 68u);
    EXPECT_EQ(ggml_nbytes(t), 30 * 68u);
    ggml_tensor *m = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F16, 64, 32);
    ASSERT_NE(m, nullptr);
    // Dimensions that a 2d constructor does not take must be 1, not 0, or the element count would
    // collapse to zero.
    EXPECT_EQ(m->ne[2], 1);
    EXPECT_EQ(m->ne[3], 1);
    EXPECT_EQ(ggml_nbytes(m), 64u * 32u * 2u);
    // Empty tensors are fine, as long as their other sizes stay in range.
    ggml_tensor *e = ggml_new_tensor_4d(c.ctx, GGML_TYPE_TBQ3, 0, 4, 3, 2);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ggml_nelements(e), 0);
    EXPECT_EQ(ggml_nbytes(e), 0u);
    // Partial blocks, negative sizes, and empty tensors whose non-zero sizes
    // multiply past 64 bits (ggml_nelements would overflow on them).
    const int64_t big = (int64_t)1 << 40;
    for (auto bad : {std::vector<int64_t>{100, 1, 1, 1}, std::vector<int64_t>{128, -1, 1, 1},
                     std::vector<int64_t>{big, big, big, 0}, std::vector<int64_t>{0, big, big, big},
                     std::vector<int64_t>{128, 0, big, big}}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ggml_new_tensor_4d(c.ctx, GGML_TYPE_TBQ3, bad[0], bad[1], bad[2], bad[3]), nullptr)
            << bad[0] << " " << bad[1] << " " << bad[2] << " " << bad[3];
        EXPECT_EQ(1, count_lines(testing::internal::GetCapturedStderr()));
    }
}

TEST(Graph, SourcesComeFirstAndOnce) {
    Ctx c;
    ggml_tensor *q = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, 256, 4, 1, 1);
    ggml_tensor *k = ggml_new_tensor_4d(c.ctx, GGML_TYPE_QJL1_256, 128, 8, 2, 1);
    ggml_tensor *v = ggml_new_tensor_4d(c.ctx, GGML_TYPE_TBQ3, 128, 8, 2, 1);
    ggml_tensor *s = ggml_attn_score_qjl(c.ctx, q, k, 2);
    // Both builders share q and k, and v is the only extra source. The query has 4 heads over 2
    // key heads, so two heads read the same keys.
    ggml_tensor *f = ggml_fused_attn_qjl_tbq(c.ctx, q, k, v, 2, 0.1f);
    ASSERT_TRUE(s && f);
    ggml_cgraph *g = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(g, s);
    ggml_build_forward_expand(g, f);
    // Expanding s again must add nothing, as it is already in the graph. The inputs q, k and v
    // have no operation and are not counted as nodes, which leaves 2.
    ggml_build_forward_expand(g, s);
    ASSERT_EQ(ggml_graph_n_nodes(g), 2);
    EXPECT_EQ(ggml_graph_node(g, 0), s);
    // A negative index counts from the end. Neither node depends on the other, so they stand in
    // the order in which they were expanded.
    EXPECT_EQ(ggml_graph_node(g, -1), f);
    // Scores have one value per token and head, here 8 by 4. The fused result has no token
    // dimension left and gives 128 values per head.
    EXPECT_EQ(s->ne[0], 8);
    EXPECT_EQ(s->ne[1], 4);
    EXPECT_EQ(f->ne[0], 128);
}

TEST(Graph, OpNames) {
    struct Row {
        enum ggml_op op;
        const char *name;
    };
    // The strings are compared character by character, so the table fixes the spelling: the
    // enumerator without its GGML_OP_ prefix.
    const Row rows[] = {{GGML_OP_NONE, "NONE"},
                        {GGML_OP_FLASH_ATTN_EXT, "FLASH_ATTN_EXT"},
                        {GGML_OP_ATTN_SCORE_QJL, "ATTN_SCORE_QJL"},
                        {GGML_OP_ATTN_SCORE_TBQ, "ATTN_SCORE_TBQ"},
                        {GGML_OP_ATTN_SCORE_POLAR, "ATTN_SCORE_POLAR"},
                        {GGML_OP_ATTN_SCORE_POLAR_PREHT, "ATTN_SCORE_POLAR_PREHT"},
                        {GGML_OP_FUSED_ATTN_QJL_TBQ, "FUSED_ATTN_QJL_TBQ"}};
    for (const Row &r : rows) EXPECT_STREQ(ggml_op_name(r.op), r.name);
}

// Every builder refuses wrong types, mismatched shapes and head counts
// that are not a multiple of the key heads, with NULL and one line.
TEST(Builders, Rejections) {
    Ctx c(64u << 20, true);
    auto T = [&](enum ggml_type t, int64_t a, int64_t b, int64_t cc, int64_t d) {
        return ggml_new_tensor_4d(c.ctx, t, a, b, cc, d);
    };
    ggml_tensor *qs = T(GGML_TYPE_F32, 256, 4, 1, 1);
    ggml_tensor *qs6 = T(GGML_TYPE_F32, 256, 6, 1, 1);
    ggml_tensor *qs_s2 = T(GGML_TYPE_F32, 256, 4, 1, 2);
    ggml_tensor *q128 = T(GGML_TYPE_F32, 128, 4, 1, 1);
    ggml_tensor *q128_f16 = T(GGML_TYPE_F16, 128, 4, 1, 1);
    ggml_tensor *kq = T(GGML_TYPE_QJL1_256, 128, 8, 2, 1);
    ggml_tensor *kq4 = T(GGML_TYPE_QJL1_256, 128, 8, 4, 1);
    ggml_tensor *kt = T(GGML_TYPE_TBQ3, 128, 8, 2, 1);
    ggml_tensor *kt9 = T(GGML_TYPE_TBQ3, 128, 9, 2, 1);
    ggml_tensor *kp = T(GGML_TYPE_Q4_POLAR, 128, 8, 2, 1);
    ggml_tensor *kf16 = T(GGML_TYPE_F16, 128, 8, 2, 1);
    ggml_tensor *kt256 = T(GGML_TYPE_TURBO4, 256, 8, 2, 1);
    struct Case {
        const char *what;
        std::function<ggml_tensor *()> build;
    };
    const Case cases[] = {
        {"qjl: k not QJL", [&] { return ggml_attn_score_qjl(c.ctx, qs, kt, 2); }},
        {"qjl: q of 128", [&] { return ggml_attn_score_qjl(c.ctx, q128, kq, 2); }},
        {"qjl: 6 heads over 4", [&] { return ggml_attn_score_qjl(c.ctx, qs6, kq4, 4); }},
        {"qjl: kv argument vs k", [&] { return ggml_attn_score_qjl(c.ctx, qs, kq, 4); }},
        {"qjl: zero kv heads", [&] { return ggml_attn_score_qjl(c.ctx, qs, kq, 0); }},
        {"qjl: sequences differ", [&] { return ggml_attn_score_qjl(c.ctx, qs_s2, kq, 2); }},
        {"tbq: k QJL", [&] { return ggml_attn_score_tbq(c.ctx, q128, kq, 2); }},
        {"tbq: k F16", [&] { return ggml_attn_score_tbq(c.ctx, q128, kf16, 2); }},
        {"tbq: q F16", [&] { return ggml_attn_score_tbq(c.ctx, q128_f16, kt, 2); }},
        {"tbq: q of 256", [&] { return ggml_attn_score_tbq(c.ctx, qs, kt, 2); }},
        {"tbq: k rows of 256", [&] { return ggml_attn_score_tbq(c.ctx, q128, kt256, 2); }},
        {"polar: k TBQ3", [&] { return ggml_attn_score_polar(c.ctx, q128, kt, 2, false); }},
        {"polar_preht: 4 heads over 3", [&] { return ggml_attn_score_polar_preht(c.ctx, q128, kp, 3, true); }},
        {"fused: v QJL", [&] { return ggml_fused_attn_qjl_tbq(c.ctx, qs, kq, kq, 2, 0.1f); }},
        {"fused: v tokens differ", [&] { return ggml_fused_attn_qjl_tbq(c.ctx, qs, kq, kt9, 2, 0.1f); }},
        {"fused: no v", [&] { return ggml_fused_attn_qjl_tbq(c.ctx, qs, kq, nullptr, 2, 0.1f); }},
        {"fused: k TBQ3", [&] { return ggml_fused_attn_qjl_tbq(c.ctx, qs, kt, kt, 2, 0.1f); }},
        {"fa: k QJL", [&] { return ggml_flash_attn_ext(c.ctx, q128, kq, kq, nullptr, 1.0f, 0, 0); }},
        {"fa: v QJL",
         [&] { return ggml_flash_attn_ext(c.ctx, T(GGML_TYPE_F32, 128, 3, 4, 1), kf16, kq, nullptr, 1.0f, 0, 0); }},
        {"fa: k rows of 256 for queries of 128",
         [&] {
             return ggml_flash_attn_ext(c.ctx, q128, kt256, T(GGML_TYPE_F16, 256, 8, 2, 1), nullptr, 1.0f, 0, 0);
         }},
        {"fa: infinite scale",
         [&] { return ggml_flash_attn_ext(c.ctx, T(GGML_TYPE_F32, 128, 3, 4, 1), kt, kt, nullptr, INFINITY, 0, 0); }},
        {"fa: infinite soft-cap",
         [&] {
             return ggml_flash_attn_ext(c.ctx, T(GGML_TYPE_F32, 128, 3, 4, 1), kf16, kf16, nullptr, 1.0f, 0, INFINITY);
         }},
        {"fa: NaN max_bias",
         [&] { return ggml_flash_attn_ext(c.ctx, T(GGML_TYPE_F32, 128, 3, 4, 1), kf16, kf16, nullptr, 1.0f, NAN, 0); }},
        {"fa: mask too short",
         [&] {
             return ggml_flash_attn_ext(c.ctx, T(GGML_TYPE_F32, 128, 3, 4, 1), kf16, kf16,
                                        ggml_new_tensor_2d(c.ctx, GGML_TYPE_F16, 8, 2), 1.0f, 0, 0);
         }},
        {"fa: mask F32",
         [&] {
             return ggml_flash_attn_ext(c.ctx, T(GGML_TYPE_F32, 128, 3, 4, 1), kf16, kf16,
                                        ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 8, 4), 1.0f, 0, 0);
         }},
        {"fa: 3 heads over 2",
         [&] { return ggml_flash_attn_ext(c.ctx, T(GGML_TYPE_F32, 128, 3, 3, 1), kf16, kf16, nullptr, 1.0f, 0, 0); }},
    };
    for (const Case &cs : cases) {
        testing::internal::CaptureStderr();
        ggml_tensor *r = cs.build();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, nullptr) << cs.what;
        EXPECT_EQ(1, count_lines(err)) << cs.what << ": " << err;
    }
}

// A tail is checked when it is set: a refused one prints one line and
// leaves the node as it was. A mask wider than k's tokens is taken by the
// builder (its extra columns are the tail's), and the node is computed only
// once a tail accounts for them.
TEST(Builders, TailRefusals) {
    Ctx c(1 << 22, false);
    auto T = [&](ggml_type t, int64_t a, int64_t b, int64_t d, int64_t e) {
        return ggml_new_tensor_4d(c.ctx, t, a, b, d, e);
    };
    ggml_tensor *k = T(GGML_TYPE_TURBO4, 128, 8, 2, 1), *v = T(GGML_TYPE_TBQ3, 128, 8, 2, 1);
    ggml_tensor *fa =
        ggml_flash_attn_ext(c.ctx, T(GGML_TYPE_F32, 128, 3, 4, 1), k, v, T(GGML_TYPE_F16, 13, 3, 1, 1), 0.1f, 0, 0);
    ASSERT_NE(fa, nullptr);
    ggml_backend_t be = ggml_backend_cpu_init();
    EXPECT_FALSE(ggml_backend_supports_op(be, fa)) << "5 mask columns without a tail";
    ggml_tensor *kt = T(GGML_TYPE_F32, 128, 5, 2, 1), *vt = T(GGML_TYPE_F32, 128, 5, 2, 1);
    struct Bad {
        const char *what;
        ggml_tensor *node, *kt, *vt;
    };
    const Bad bad[] = {
        {"k_tail f16", fa, T(GGML_TYPE_F16, 128, 5, 2, 1), vt},
        {"no v_tail", fa, kt, nullptr},
        {"k_tail of 3 heads", fa, T(GGML_TYPE_F32, 128, 5, 3, 1), vt},
        {"v_tail rows of 64", fa, kt, T(GGML_TYPE_F32, 64, 5, 2, 1)},
        {"tail tokens differ", fa, kt, T(GGML_TYPE_F32, 128, 4, 2, 1)},
        {"4 tail tokens for 5 mask columns", fa, T(GGML_TYPE_F32, 128, 4, 2, 1), T(GGML_TYPE_F32, 128, 4, 2, 1)},
        {"not a flash-attention node", k, kt, vt},
        {"no node", nullptr, kt, vt},
    };
    for (const Bad &b : bad) {
        testing::internal::CaptureStderr();
        ggml_flash_attn_ext_set_tail(b.node, b.kt, b.vt);
        EXPECT_EQ(1, count_lines(testing::internal::GetCapturedStderr())) << b.what;
        EXPECT_EQ(fa->src[4], nullptr) << b.what;
        EXPECT_EQ(fa->src[5], nullptr) << b.what;
    }
    testing::internal::CaptureStderr();
    ggml_flash_attn_ext_set_tail(fa, kt, vt);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(fa->src[4], kt);
    EXPECT_TRUE(ggml_backend_supports_op(be, fa));
    testing::internal::CaptureStderr();
    ggml_flash_attn_ext_set_tail(fa, nullptr, nullptr);  // the mask still has the tail's columns
    EXPECT_EQ(1, count_lines(testing::internal::GetCapturedStderr()));
    EXPECT_EQ(fa->src[4], kt);
    ggml_backend_free(be);
}

TEST(Quantize, ChunkResultsAndRefusals) {
    std::vector<float> x(3 * 128);
    for (size_t i = 0; i < x.size(); i++) x[i] = (float)((int)(i * 37 % 101) - 50) / 50.0f;
    struct Row {
        enum ggml_type type;
        size_t bytes;
    };
    for (Row r : {Row{GGML_TYPE_QJL1_256, 34}, Row{GGML_TYPE_TBQ3, 56}, Row{GGML_TYPE_TURBO4, 72},
                  Row{GGML_TYPE_TURBO3_TCQ, 52}, Row{GGML_TYPE_Q4_POLAR, 82}, Row{GGML_TYPE_F16, 256},
                  Row{GGML_TYPE_Q8_0, 136}, Row{GGML_TYPE_Q4_0, 72}}) {
        std::vector<uint8_t> all(3 * r.bytes, 0xAA), tail(3 * r.bytes, 0xAA);
        EXPECT_EQ(3 * r.bytes, ggml_quantize_chunk(r.type, x.data(), all.data(), 0, 3, 128, nullptr));
        // start = 128: rows 1 and 2 land at rows 1 and 2; row 0 untouched.
        EXPECT_EQ(2 * r.bytes, ggml_quantize_chunk(r.type, x.data(), tail.data(), 128, 2, 128, nullptr));
        EXPECT_EQ(0, std::memcmp(all.data() + r.bytes, tail.data() + r.bytes, 2 * r.bytes)) << ggml_type_name(r.type);
        EXPECT_EQ(tail[0], 0xAA);
    }
    // A row of 64 in 32-value int blocks (start 64: it lands at row 1): the
    // codec's two blocks.
    std::vector<uint8_t> q8(4 * sizeof(block_q8_0), 0xAA), want(2 * sizeof(block_q8_0));
    EXPECT_EQ(want.size(), ggml_quantize_chunk(GGML_TYPE_Q8_0, x.data(), q8.data(), 64, 1, 64, nullptr));
    for (int b = 0; b < 2; b++)
        orvik_quantize_q8_0_block(x.data() + 64 + 32 * b, reinterpret_cast<block_q8_0 *>(want.data()) + b);
    EXPECT_EQ(0, std::memcmp(q8.data() + want.size(), want.data(), want.size()));
    EXPECT_EQ(q8[0], 0xAA);
    struct Bad {
        enum ggml_type type;
        int64_t start, nrows, n_per_row;
    };
    for (Bad b : {Bad{GGML_TYPE_QJL1_256, 0, 1, 64}, Bad{GGML_TYPE_TBQ3, 64, 1, 128}, Bad{GGML_TYPE_TBQ3, 0, -1, 128},
                  Bad{(enum ggml_type)45, 0, 1, 128}, Bad{GGML_TYPE_TURBO4, 0, 1, 0}, Bad{GGML_TYPE_Q4_0, 0, 1, 40}}) {
        std::vector<uint8_t> out(1024, 0x55);
        testing::internal::CaptureStderr();
        EXPECT_EQ(0u, ggml_quantize_chunk(b.type, x.data(), out.data(), b.start, b.nrows, b.n_per_row, nullptr));
        EXPECT_EQ(1, count_lines(testing::internal::GetCapturedStderr()));
        EXPECT_EQ(out[0], 0x55);
    }
}

TEST(Backend, TensorSetGetBoundsAndAllocation) {
    Ctx c(1 << 20, true);
    ggml_tensor *a = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 10);
    ggml_tensor *b = ggml_new_tensor_2d(c.ctx, GGML_TYPE_QJL1_256, 128, 3);
    ggml_backend_t be = ggml_backend_cpu_init();
    ASSERT_NE(be, nullptr);
    testing::internal::CaptureStderr();
    float dummy[4] = {1, 2, 3, 4};
    // The 16 bytes would fit the 40 of the tensor, so the refusal comes from the missing data
    // pointer and not from the range.
    ggml_backend_tensor_set(a, dummy, 0, sizeof dummy);  // no data yet
    EXPECT_EQ(1, count_lines(testing::internal::GetCapturedStderr()));
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(c.ctx, be);
    ASSERT_NE(buf, nullptr);
    ASSERT_TRUE(a->data && b->data);
    // The two tensors need 10 * 4 = 40 and 3 * 34 = 102 bytes. The buffer may be larger because
    // alignment can add padding.
    EXPECT_GE(ggml_backend_buffer_get_size(buf), 40u + 102u);
    std::vector<float> in(10), out(10, -1.0f);
    for (int i = 0; i < 10; i++) in[(size_t)i] = (float)i;
    ggml_backend_tensor_set(a, in.data(), 0, 40);
    ggml_backend_tensor_get(a, out.data(), 0, 40);
    EXPECT_EQ(in, out);
    struct Range {
        size_t off, size;
    };
    // The tensor ends at byte 40. The ranges are 4 bytes too long, start at the end, cross the
    // end, and start at 2^64 - 4. For the last one offset plus size wraps to 4, so a check that
    // simply adds them would accept it.
    for (Range r : {Range{0, 44}, Range{40, 4}, Range{36, 8}, Range{(size_t)-4, 8}}) {
        std::vector<float> probe(16, 7.0f);
        testing::internal::CaptureStderr();
        ggml_backend_tensor_get(a, probe.data(), r.off, r.size);
        ggml_backend_tensor_set(a, probe.data(), r.off, r.size);
        // One line from the get and one from the set. The probe must keep its 7.0, which shows the
        // refused get copied nothing.
        EXPECT_EQ(2, count_lines(testing::internal::GetCapturedStderr()));
        EXPECT_EQ(probe[0], 7.0f);
    }
    ggml_backend_tensor_get(a, out.data(), 0, 40);
    EXPECT_EQ(in, out);  // nothing was written by the refused calls
    // The byte tail of a block tensor is reachable, one past is not.
    uint8_t blk[34] = {0};
    // The block tensor holds 102 bytes: 68 + 34 ends exactly there, while 69 + 34 = 103 is one too
    // many.
    ggml_backend_tensor_set(b, blk, 68, 34);
    testing::internal::CaptureStderr();
    ggml_backend_tensor_set(b, blk, 69, 34);
    EXPECT_EQ(1, count_lines(testing::internal::GetCapturedStderr()));
    ggml_backend_buffer_free(buf);
    ggml_backend_free(be);
}

// Tensors of 2^46 bytes each (the largest a tensor may be): 2^18 of them
// and one small one need 2^64 + 64 bytes, which must be refused, not wrapped
// to a 64-byte buffer that the tensors then point past.
TEST(Backend, AllocationTotalPastSizeMaxIsRefused) {
    // 100 MiB over 2^18 tensors leaves 400 bytes for the metadata of each. The data is not
    // allocated, so shapes of this size cost nothing else.
    Ctx c(100u << 20, true);
    ASSERT_NE(c.ctx, nullptr);
    for (int i = 0; i < (1 << 18); i++)
        ASSERT_NE(ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, 1 << 20, 1 << 20, 16, 1), nullptr) << i;
    ASSERT_NE(ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 16), nullptr);  // a wrapped total would be 64 bytes
    ggml_backend_t be = ggml_backend_cpu_init();
    ASSERT_NE(be, nullptr);
    testing::internal::CaptureStderr();
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(c.ctx, be);
    std::string err = testing::internal::GetCapturedStderr();
    // The streamed size is evaluated only when the check fails, so a NULL buffer is not passed to
    // the size call.
    EXPECT_EQ(buf, nullptr) << ggml_backend_buffer_get_size(buf);
    EXPECT_EQ(1, count_layer_lines(err)) << err;
    ggml_backend_buffer_free(buf);
    ggml_backend_free(be);
}

TEST(Backend, UnsupportedNodeIsRefusedNotComputed) {
    Ctx c(1 << 22, false);
    ggml_tensor *q = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, 64, 2, 2, 1);
    ggml_tensor *k = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F16, 64, 4, 2, 1);
    ggml_tensor *fa = ggml_flash_attn_ext(c.ctx, q, k, k, nullptr, 0.125f, 0, 0);
    ASSERT_NE(fa, nullptr);
    // The value 3 stands for a precision the backend does not support. The builder accepted the
    // node before this, so the refusal has to come from the backend when it looks at the node.
    ggml_flash_attn_ext_set_prec(fa, (enum ggml_prec)3);
    ggml_backend_t be = ggml_backend_cpu_init();
    EXPECT_FALSE(ggml_backend_supports_op(be, fa));
    ggml_cgraph *g = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(g, fa);
    testing::internal::CaptureStderr();
    EXPECT_EQ(GGML_STATUS_FAILED, ggml_backend_graph_compute(be, g));
    EXPECT_EQ(1, count_lines(testing::internal::GetCapturedStderr()));
    // Support is judged from the node at the time of the call. Changing the precision is enough,
    // and the same graph then computes without being rebuilt.
    ggml_flash_attn_ext_set_prec(fa, GGML_PREC_F32);
    EXPECT_TRUE(ggml_backend_supports_op(be, fa));
    EXPECT_EQ(GGML_STATUS_SUCCESS, ggml_backend_graph_compute(be, g));
    ggml_backend_free(be);
}

}  // namespace
