// Each compressed-cache operation of the CPU backend against the codec's
// reference functions, on 1 and on many threads, over grouped and
// ungrouped heads, token tails, several query positions and sequences, the
// probes' shape (4 heads over 2 key heads, 8 tokens) and the determinism
// check's shape.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "graph_test_util.h"
#include "orvik_codec.h"

using namespace graphtest;

namespace {

// The builders need H to be a multiple of KV, and the tests rely on it: H / KV heads share a key
// head, and head h reads key head h / (H / KV).
struct Shape {
    int64_t H, KV, T, P, S;
};

// The result becomes part of a test name, so it is limited to letters, digits and underscores, and
// it must differ between shapes. The first shape gives H4_KV2_T8_P1_S1.
std::string shape_name(const Shape &s) {
    return "H" + std::to_string(s.H) + "_KV" + std::to_string(s.KV) + "_T" + std::to_string(s.T) + "_P" +
           std::to_string(s.P) + "_S" + std::to_string(s.S);
}

// GoogleTest finds this by argument lookup, so it must stay in the namespace of Shape. Without it
// a failing case would show the parameter as raw bytes.
void PrintTo(const Shape &s, std::ostream *os) { *os << shape_name(s); }

const Shape kShapes[] = {
    {4, 2, 8, 1, 1},     // the probes' shape
    {4, 4, 1, 1, 1},     // ungrouped, one token
    {8, 2, 7, 1, 1},     // grouped, tail below a SIMD batch
    {6, 3, 33, 2, 1},    // tail above two batches, two query positions
    {2, 1, 17, 3, 2},    // several positions and sequences
    {32, 8, 96, 4, 2},   // qjl_thread_check's shape
    {8, 2, 513, 1, 1},   // three fused chunks, the last of one token
    {40, 1, 47, 1, 1},   // 40 heads a group: two head passes; 32 + 8 + 7 keys
    {4, 1, 9000, 1, 1},  // long cache: the fused kernel's larger chunks
};

// The single thread comes first because its result is the baseline that the later counts are
// compared with. 7 divides none of the head counts in kShapes, so heads cannot be shared out
// evenly.
const int kThreads[] = {1, 7};

const std::vector<float> &qjl_projection() {
    // Built on the first call and then shared by the tests. The seed must be the one the layer
    // uses, since blocks made with this projection are compared byte for byte with those of the
    // layer.
    static std::vector<float> p = [] {
        std::vector<float> v(ORVIK_QJL_PROJECTION_FLOATS);
        orvik_qjl_make_projection(v.data(), GGML_QJL_PROJECTION_SEED);
        return v;
    }();
    return p;
}

// Keys (and values) of every (sequence, key head, token) as float rows.
std::vector<float> kv_rows(const Shape &s, uint32_t seed) { return pattern((size_t)(s.S * s.KV * s.T * 128), seed); }

// Expects whole rows of 128 floats. The size check is an EXPECT because an ASSERT can only be used
// in a function that returns nothing.
std::vector<uint8_t> quantize_rows(enum ggml_type type, const std::vector<float> &rows) {
    int64_t nrows = (int64_t)rows.size() / 128;
    std::vector<uint8_t> out((size_t)nrows * ggml_row_size(type, 128));
    size_t n = ggml_quantize_chunk(type, rows.data(), out.data(), 0, nrows, 128, nullptr);
    EXPECT_EQ(n, out.size());
    return out;
}

void expect_close(const std::vector<float> &got, const std::vector<float> &want, const std::string &what) {
    // Guards the indexing below. A failed ASSERT leaves only this helper, and the caller goes on.
    ASSERT_EQ(got.size(), want.size()) << what;
    size_t bad = 0;
    for (size_t i = 0; i < got.size(); i++) {
        // The tolerance is absolute. A NaN or infinity in the result fails even where the
        // reference has the same one, so tests with non-finite values use expect_same_or_close
        // instead.
        bool ok = std::isfinite(got[i]) && std::fabs(got[i] - want[i]) <= 1e-3f;
        // Only the first five mismatches are printed, but bad goes on counting, so the check after
        // the loop reports the total without flooding the log.
        if (!ok && bad++ < 5) ADD_FAILURE() << what << " [" << i << "]: got " << got[i] << ", want " << want[i];
    }
    EXPECT_EQ(bad, 0u) << what;
}

// Runs the node on every thread count, checks each against the reference
// and all thread counts against each other bit for bit.
void check_all_threads(const std::vector<Input> &in, const Builder &b, const std::vector<float> &want,
                       const std::string &what) {
    std::vector<float> first;
    for (int nt : kThreads) {
        std::vector<float> got;
        bool supported = false;
        ASSERT_TRUE(run_graph(in, b, nt, got, nullptr, &supported)) << what << " threads " << nt;
        EXPECT_TRUE(supported) << what;
        expect_close(got, want, what + " threads " + std::to_string(nt));
        // The first pass stores its result and later ones must equal it bit for bit. That catches
        // sums whose order depends on how the work was split, which could stay within the
        // tolerance of expect_close.
        if (first.empty()) first = got;
        else EXPECT_TRUE(same_bits(first, got)) << what << ": threads " << nt << " differ from 1 thread";
    }
}

class OpShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(OpShapes, ScoreQjlMatchesReference) {
    const Shape s = GetParam();
    std::vector<float> keys = kv_rows(s, 11);
    std::vector<uint8_t> kq = quantize_rows(GGML_TYPE_QJL1_256, keys);
    // The layer's blocks are the codec's blocks.
    block_qjl1_256 b0;
    // Comparing the first block before the operation runs separates a quantiser that differs from
    // the codec from a kernel that scores wrongly.
    orvik_qjl_quantize_row(keys.data(), qjl_projection().data(), &b0);
    ASSERT_EQ(0, std::memcmp(&b0, kq.data(), sizeof b0));

    std::vector<float> qrows = pattern((size_t)(s.S * s.P * s.H * 128), 23, 0.5f);
    std::vector<float> sketch((size_t)(s.S * s.P * s.H * 256));
    // Queries reach the operation as sketches: each row of 128 floats becomes 256, which is why
    // the query tensor is 256 wide while the keys keep a width of 128.
    for (size_t r = 0; r < qrows.size() / 128; r++)
        orvik_qjl_sketch_query(&qrows[r * 128], qjl_projection().data(), &sketch[r * 256]);

    // The reference scores one position of one sequence per call, so it is called S * P times. For
    // two heads, one key head, 17 tokens, 3 positions and 2 sequences, the last call reads keys
    // from block 17 and writes from (1 * 3 + 2) * 2 * 17 = 170, the last 34 of 204 scores.
    std::vector<float> want((size_t)(s.S * s.P * s.H * s.T));
    for (int64_t sq = 0; sq < s.S; sq++)
        for (int64_t p = 0; p < s.P; p++)
            orvik_qjl_score_qk(&sketch[(size_t)((sq * s.P + p) * s.H * 256)],
                               reinterpret_cast<const block_qjl1_256 *>(kq.data()) + sq * s.KV * s.T, (int32_t)s.H,
                               (int32_t)s.KV, (int32_t)s.T, &want[(size_t)((sq * s.P + p) * s.H * s.T)]);
    // Dimensions are listed with the fastest-moving one first, so the row order of kv_rows, token
    // within key head within sequence, already matches the tensor.
    std::vector<Input> in = {{GGML_TYPE_F32, {256, s.H, s.P, s.S}, as_bytes(sketch)},
                             {GGML_TYPE_QJL1_256, {128, s.T, s.KV, s.S}, kq}};
    int kvh = (int)s.KV;
    check_all_threads(
        in, [kvh](ggml_context *c, std::vector<ggml_tensor *> &t) { return ggml_attn_score_qjl(c, t[0], t[1], kvh); },
        want, "score_qjl " + shape_name(s));
}

TEST_P(OpShapes, FusedQjlTbqMatchesReference) {
    const Shape s = GetParam();
    std::vector<float> keys = kv_rows(s, 5), vals = kv_rows(s, 6);
    std::vector<uint8_t> kq = quantize_rows(GGML_TYPE_QJL1_256, keys);
    std::vector<uint8_t> vq = quantize_rows(GGML_TYPE_TBQ3, vals);
    block_tbq3 v0[4];
    // A value row of 128 floats is four blocks of 32. As with the keys, the first row is checked
    // against the codec before any attention result is judged.
    for (int b = 0; b < 4; b++) orvik_quantize_tbq3_block(&vals[32 * b], &v0[b]);
    ASSERT_EQ(0, std::memcmp(v0, vq.data(), sizeof v0));

    std::vector<float> qrows = pattern((size_t)(s.S * s.P * s.H * 128), 29, 0.5f);
    std::vector<float> sketch((size_t)(s.S * s.P * s.H * 256));
    for (size_t r = 0; r < qrows.size() / 128; r++)
        orvik_qjl_sketch_query(&qrows[r * 128], qjl_projection().data(), &sketch[r * 256]);
    // The reference and the node must get the same scale, as it acts inside the softmax and a
    // difference could not be corrected in the output.
    const float scale = 0.0883883461f;
    // The tokens are summed away, so there are 128 floats per head. Value offsets carry a factor
    // of 4 that key offsets lack: with one key head and 17 tokens, sequence 1 starts at key block
    // 17 but at value block 68.
    std::vector<float> want((size_t)(s.S * s.P * s.H * 128));
    for (int64_t sq = 0; sq < s.S; sq++)
        for (int64_t p = 0; p < s.P; p++)
            orvik_fused_attn_qjl_tbq3(&sketch[(size_t)((sq * s.P + p) * s.H * 256)],
                                      reinterpret_cast<const block_qjl1_256 *>(kq.data()) + sq * s.KV * s.T,
                                      reinterpret_cast<const block_tbq3 *>(vq.data()) + sq * s.KV * s.T * 4,
                                      (int32_t)s.H, (int32_t)s.KV, (int32_t)s.T,
                                      &want[(size_t)((sq * s.P + p) * s.H * 128)], scale);
    std::vector<Input> in = {{GGML_TYPE_F32, {256, s.H, s.P, s.S}, as_bytes(sketch)},
                             {GGML_TYPE_QJL1_256, {128, s.T, s.KV, s.S}, kq},
                             {GGML_TYPE_TBQ3, {128, s.T, s.KV, s.S}, vq}};
    int kvh = (int)s.KV;
    check_all_threads(
        in,
        [kvh, scale](ggml_context *c, std::vector<ggml_tensor *> &t) {
            return ggml_fused_attn_qjl_tbq(c, t[0], t[1], t[2], kvh, scale);
        },
        want, "fused " + shape_name(s));
}

// The three key types of ggml_attn_score_tbq; TBQ3 keys are block_turbo3
// groups (the same 56 bytes as four block_tbq3).
TEST_P(OpShapes, ScoreTbqMatchesReference) {
    const Shape s = GetParam();
    std::vector<float> keys = kv_rows(s, 41);
    std::vector<float> q = pattern((size_t)(s.S * s.P * s.H * 128), 43);
    const int64_t nrows = (int64_t)keys.size() / 128;
    // All three types run through the same builder, which has to pick the kernel from the type of
    // k. The queries are plain rows of 128 floats here, not sketches.
    for (enum ggml_type type : {GGML_TYPE_TBQ3, GGML_TYPE_TURBO4, GGML_TYPE_TURBO3_TCQ}) {
        const size_t rb = ggml_row_size(type, 128);
        std::vector<uint8_t> kq((size_t)nrows * rb);
        for (int64_t r = 0; r < nrows; r++) {
            uint8_t *dst = &kq[(size_t)r * rb];
            // ggml_quantize_chunk writes TBQ3 rows as four block_tbq3, as the fused test checks,
            // but the reference product for keys reads a block_turbo3. The group quantiser is
            // therefore called directly for this type.
            if (type == GGML_TYPE_TBQ3)
                orvik_quantize_turbo3_group(&keys[(size_t)r * 128], (block_turbo3 *)(void *)dst);
            else ASSERT_EQ(rb, ggml_quantize_chunk(type, &keys[(size_t)r * 128], dst, 0, 1, 128, nullptr));
        }
        if (type == GGML_TYPE_TURBO4) {
            block_turbo4 b;
            orvik_quantize_turbo4_block(keys.data(), &b);
            ASSERT_EQ(0, std::memcmp(&b, kq.data(), sizeof b));
        }
        std::vector<float> want((size_t)(s.S * s.P * s.H * s.T));
        // Heads per key head. With 8 heads over 2, heads 0 to 3 read key head 0 and heads 4 to 7
        // read key head 1.
        const int64_t g = s.H / s.KV;
        for (int64_t sq = 0; sq < s.S; sq++)
            for (int64_t p = 0; p < s.P; p++)
                for (int64_t h = 0; h < s.H; h++)
                    for (int64_t t = 0; t < s.T; t++) {
                        const float *qr = &q[(size_t)(((sq * s.P + p) * s.H + h) * 128)];
                        // Integer division picks the key head. For 6 heads over 3 and 33 tokens,
                        // head 5 at token 32 reads row (5 / 2) * 33 + 32 = 98, the last of 99.
                        const uint8_t *kr = &kq[(size_t)(((sq * s.KV + h / g) * s.T + t)) * rb];
                        float r = 0;
                        if (type == GGML_TYPE_TBQ3) r = orvik_dot_q_turbo3(qr, (const block_turbo3 *)(const void *)kr);
                        if (type == GGML_TYPE_TURBO4)
                            r = orvik_dot_q_turbo4(qr, (const block_turbo4 *)(const void *)kr);
                        if (type == GGML_TYPE_TURBO3_TCQ)
                            r = orvik_dot_q_turbo3_tcq(qr, (const block_turbo3_tcq *)(const void *)kr);
                        // The token runs fastest, then head, position and sequence, the same order
                        // in which the layer lays out its score tensor.
                        want[(size_t)(((sq * s.P + p) * s.H + h) * s.T + t)] = r;
                    }
        std::vector<Input> in = {{GGML_TYPE_F32, {128, s.H, s.P, s.S}, as_bytes(q)}, {type, {128, s.T, s.KV, s.S}, kq}};
        int kvh = (int)s.KV;
        check_all_threads(
            in,
            [kvh](ggml_context *c, std::vector<ggml_tensor *> &t) { return ggml_attn_score_tbq(c, t[0], t[1], kvh); },
            want, std::string("score_tbq ") + ggml_type_name(type) + " " + shape_name(s));
    }
}

TEST_P(OpShapes, ScorePolarMatchesReference) {
    const Shape s = GetParam();
    std::vector<float> keys = kv_rows(s, 51);
    std::vector<float> q = pattern((size_t)(s.S * s.P * s.H * 128), 53);
    const int64_t nrows = (int64_t)keys.size() / 128;
    // The flag must be the same for the quantiser, the reference and the builder, so keys and
    // expected scores are made anew for both settings.
    for (int use_qjl : {0, 1}) {
        std::vector<block_q4_polar> kq((size_t)nrows);
        orvik_polar_quantize_row(keys.data(), kq.data(), nrows * 128, use_qjl);
        std::vector<float> want((size_t)(s.S * s.P * s.H * s.T));
        const int64_t g = s.H / s.KV;
        // One key block is scored against one query row at a time, so the mapping from head to key
        // head is done here and not taken from the code under test.
        for (int64_t sq = 0; sq < s.S; sq++)
            for (int64_t p = 0; p < s.P; p++)
                for (int64_t h = 0; h < s.H; h++)
                    for (int64_t t = 0; t < s.T; t++)
                        orvik_polar_mul_mv(&kq[(size_t)((sq * s.KV + h / g) * s.T + t)],
                                           &q[(size_t)(((sq * s.P + p) * s.H + h) * 128)], 1, use_qjl,
                                           &want[(size_t)(((sq * s.P + p) * s.H + h) * s.T + t)]);
        std::vector<float> qpre = q;
        // The second builder expects queries that have already been through the Hadamard
        // transform. Doing that here must lead to the same scores, so want is used again unchanged
        // for both builders.
        for (size_t r = 0; r < qpre.size() / 128; r++) orvik_polar_hadamard_inplace(&qpre[r * 128]);
        int kvh = (int)s.KV;
        bool uq = use_qjl != 0;
        std::vector<Input> in = {{GGML_TYPE_F32, {128, s.H, s.P, s.S}, as_bytes(q)},
                                 {GGML_TYPE_Q4_POLAR, {128, s.T, s.KV, s.S}, as_bytes(kq)}};
        check_all_threads(
            in,
            [kvh, uq](ggml_context *c, std::vector<ggml_tensor *> &t) {
                return ggml_attn_score_polar(c, t[0], t[1], kvh, uq);
            },
            want, "score_polar qjl=" + std::to_string(use_qjl) + " " + shape_name(s));
        // Only the query bytes are replaced. The shape and the key blocks stay as they were for
        // the first builder.
        in[0].bytes = as_bytes(qpre);
        check_all_threads(
            in,
            [kvh, uq](ggml_context *c, std::vector<ggml_tensor *> &t) {
                return ggml_attn_score_polar_preht(c, t[0], t[1], kvh, uq);
            },
            want, "score_polar_preht qjl=" + std::to_string(use_qjl) + " " + shape_name(s));
    }
}

// The parameterised tests above run once per entry of kShapes. A new shape needs only a new row
// there, provided its name is unique and its heads divide by its key heads.
INSTANTIATE_TEST_SUITE_P(Shapes, OpShapes, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape> &i) { return shape_name(i.param); });

// Degenerate fused inputs the reference defines: a zero-scale value block
// contributes nothing, and a NaN score turns the head's row into NaN on the
// reference. The layer must agree position by position (NaN where the
// reference has NaN).
TEST(FusedEdges, ZeroScaleBlocksAndSingleToken) {
    const Shape s = {4, 2, 1, 1, 1};
    std::vector<float> keys = kv_rows(s, 3), vals = kv_rows(s, 4);
    std::vector<uint8_t> kq = quantize_rows(GGML_TYPE_QJL1_256, keys);
    std::vector<uint8_t> vq = quantize_rows(GGML_TYPE_TBQ3, vals);
    // A block takes 14 bytes and begins with its 16-bit scale, so bytes 14 and 15 are the scale of
    // the second block, which covers values 32 to 63 of the row.
    vq[14] = vq[15] = 0;  // value row 0, block 1: zero scale
    std::vector<float> sketch = pattern((size_t)(s.H * 256), 9);
    std::vector<float> want((size_t)(s.H * 128));
    orvik_fused_attn_qjl_tbq3(sketch.data(), (const block_qjl1_256 *)(const void *)kq.data(),
                              (const block_tbq3 *)(const void *)vq.data(), (int32_t)s.H, (int32_t)s.KV, (int32_t)s.T,
                              want.data(), 0.125f);
    std::vector<Input> in = {{GGML_TYPE_F32, {256, s.H, 1, 1}, as_bytes(sketch)},
                             {GGML_TYPE_QJL1_256, {128, s.T, s.KV, 1}, kq},
                             {GGML_TYPE_TBQ3, {128, s.T, s.KV, 1}, vq}};
    check_all_threads(
        in,
        [](ggml_context *c, std::vector<ggml_tensor *> &t) {
            return ggml_fused_attn_qjl_tbq(c, t[0], t[1], t[2], 2, 0.125f);
        },
        want, "fused single token, zero-scale block");
    // With a single token its softmax weight is 1, so head 0 returns value row 0 itself. The
    // zeroed block must then give zeros, which confirms that the edit hit the intended bytes in
    // the reference as well.
    for (int i = 32; i < 64; i++) EXPECT_EQ(want[(size_t)i], 0.0f);
}

// Non-finite scores over a multi-chunk cache (three fused chunks), against
// the reference position by position: NaN where it has NaN, the same
// infinity where it has one, within 1e-3 elsewhere. The sketches are
// positive, so a key with no sign bit set and norm +inf scores -inf for
// every head; +inf or -inf in a head's first sketch value with bit 0 clear
// in every key makes that head's scores all +inf or all -inf.
void expect_same_or_close(const std::vector<float> &got, const std::vector<float> &want, const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    size_t bad = 0;
    for (size_t i = 0; i < got.size(); i++) {
        // Infinities are compared for equality, which includes the sign, because subtracting two
        // equal infinities gives NaN and would fail the tolerance. For NaN only its presence
        // counts, not its bits.
        bool ok = std::isnan(want[i])   ? std::isnan(got[i])
                  : std::isinf(want[i]) ? got[i] == want[i]
                                        : std::isfinite(got[i]) && std::fabs(got[i] - want[i]) <= 1e-3f;
        if (!ok && bad++ < 5) ADD_FAILURE() << what << " [" << i << "]: got " << got[i] << ", want " << want[i];
    }
    EXPECT_EQ(bad, 0u) << what;
}

TEST(FusedEdges, NonFiniteScoresAcrossChunks) {
    // 600 tokens split into chunks of 256, 256 and 88. With a single key head all four heads read
    // the same keys, so an edited key affects every head, while an edited sketch affects one.
    const Shape s = {4, 1, 600, 1, 1};
    const uint16_t bf16_inf = 0x7F80, bf16_nan = 0x7FC0;
    // A key block has 32 bytes of sign bits followed by its norm as a 16-bit bf16, low byte first.
    // For token 300 that is 300 * 34 + 32 = 10232 and the byte after it.
    auto set_norm = [](std::vector<uint8_t> &kq, int64_t t, uint16_t h) {
        kq[(size_t)t * 34 + 32] = (uint8_t)(h & 0xFF);
        kq[(size_t)t * 34 + 33] = (uint8_t)(h >> 8);
    };
    struct Case {
        const char *name;
        std::function<void(std::vector<float> &, std::vector<uint8_t> &)> edit;
    };
    const Case cases[] = {
        {"a chunk of -inf scores beside finite ones",
         [&](std::vector<float> &, std::vector<uint8_t> &kq) {
             // Tokens 256 to 511 are exactly the middle chunk. Its largest score is -inf, so its
             // weights must come out as zero when it is merged with the finite chunks, and not as
             // the NaN that -inf minus -inf would give.
             for (int64_t t = 256; t < 512; t++) {
                 std::memset(&kq[(size_t)t * 34], 0, 32);
                 set_norm(kq, t, bf16_inf);
             }
         }},
        {"heads of all +inf, all -inf and all NaN scores beside a finite one",
         [&](std::vector<float> &sk, std::vector<uint8_t> &kq) {
             // Clearing the lowest bit of the first byte gives the first sketch value the same
             // negative sign in all 600 keys. The infinity a head gets below then has one sign for
             // every token.
             for (int64_t t = 0; t < s.T; t++) kq[(size_t)t * 34] &= 0xFE;
             sk[1 * 256] = -INFINITY;  // bit 0 clear: -q0 = +inf
             sk[2 * 256] = INFINITY;   // -inf everywhere
             sk[3 * 256] = NAN;
         }},
        {"a NaN among a chunk of -inf scores",
         [&](std::vector<float> &, std::vector<uint8_t> &kq) {
             // The NaN at token 300 lies inside the chunk of -inf scores. Finding a maximum by
             // comparison can step over a NaN, and the chunk must not be dropped as weightless
             // because of that.
             for (int64_t t = 256; t < 512; t++) {
                 std::memset(&kq[(size_t)t * 34], 0, 32);
                 set_norm(kq, t, t == 300 ? bf16_nan : bf16_inf);
             }
         }},
        {"one NaN score in the last chunk",
         [&](std::vector<float> &, std::vector<uint8_t> &kq) { set_norm(kq, 590, bf16_nan); }},
    };
    for (const Case &c : cases) {
        std::vector<float> sketch = pattern((size_t)(s.H * 256), 31);
        // Makes the sketch strictly positive, so that a key with its sign bits cleared has a
        // negative sum. It must run before the edit, which puts signed infinities and a NaN into
        // the sketch.
        for (float &x : sketch) x = std::fabs(x) + 0.01f;
        std::vector<uint8_t> kq = quantize_rows(GGML_TYPE_QJL1_256, kv_rows(s, 5));
        std::vector<uint8_t> vq = quantize_rows(GGML_TYPE_TBQ3, kv_rows(s, 6));
        // The edit works on the quantised bytes, after which the reference and the graph read the
        // same buffers. Both therefore see the same broken norms.
        c.edit(sketch, kq);
        const float scale = 0.0883883461f;
        // The plain scores are checked next to the fused output, so a failure shows whether the
        // scoring or the softmax and merge went wrong.
        std::vector<float> want((size_t)(s.H * 128)), want_sc((size_t)(s.H * s.T));
        orvik_fused_attn_qjl_tbq3(sketch.data(), (const block_qjl1_256 *)(const void *)kq.data(),
                                  (const block_tbq3 *)(const void *)vq.data(), (int32_t)s.H, (int32_t)s.KV,
                                  (int32_t)s.T, want.data(), scale);
        orvik_qjl_score_qk(sketch.data(), (const block_qjl1_256 *)(const void *)kq.data(), (int32_t)s.H, (int32_t)s.KV,
                           (int32_t)s.T, want_sc.data());
        std::vector<Input> in = {{GGML_TYPE_F32, {256, s.H, 1, 1}, as_bytes(sketch)},
                                 {GGML_TYPE_QJL1_256, {128, s.T, s.KV, 1}, kq},
                                 {GGML_TYPE_TBQ3, {128, s.T, s.KV, 1}, vq}};
        std::vector<float> first_sc, first;
        for (int nt : kThreads) {
            std::vector<float> got_sc, got;
            ASSERT_TRUE(run_graph(
                in,
                [](ggml_context *ctx, std::vector<ggml_tensor *> &t) {
                    return ggml_attn_score_qjl(ctx, t[0], t[1], 1);
                },
                nt, got_sc))
                << c.name;
            ASSERT_TRUE(run_graph(
                in,
                [scale](ggml_context *ctx, std::vector<ggml_tensor *> &t) {
                    return ggml_fused_attn_qjl_tbq(ctx, t[0], t[1], t[2], 1, scale);
                },
                nt, got))
                << c.name;
            expect_same_or_close(got_sc, want_sc, std::string(c.name) + ": scores, threads " + std::to_string(nt));
            expect_same_or_close(got, want, std::string(c.name) + ": fused, threads " + std::to_string(nt));
            // The first thread count sets the baseline for both outputs, and the second must match
            // it in its bits, NaN included.
            if (first.empty()) {
                first = got;
                first_sc = got_sc;
            } else {
                EXPECT_TRUE(same_bits(first, got)) << c.name << ": threads " << nt << " differ from 1 thread";
                EXPECT_TRUE(same_bits(first_sc, got_sc)) << c.name << ": threads " << nt << " differ from 1 thread";
            }
        }
    }
}

// Value rows that a two-pass softmax never reads, or reads at a weight below
// the normal range, over a two-chunk cache: token 0 scores about 200 above
// the rest, so the other weights are 0 except token 1's (about 95 below, a
// subnormal weight). An infinite scale in a value row of weight 0 must not
// reach the output (no 0 * inf in a chunk merge); one in token 1's row must
// (the weight is not flushed to zero), as on the reference.
TEST(FusedEdges, NonFiniteValuesFollowTheReferenceWeights) {
    // Two chunks of 256 tokens. Token 300 is in the second, token 1 in the first next to token 0,
    // which holds nearly the whole weight.
    const Shape s = {1, 1, 512, 1, 1};
    auto set_u16 = [](std::vector<uint8_t> &b, size_t at, uint16_t h) {
        b[at] = (uint8_t)(h & 0xFF);
        b[at + 1] = (uint8_t)(h >> 8);
    };
    struct Case {
        const char *name;
        // Token whose first value block gets an infinite scale. It decides whether the infinity
        // meets a weight of zero or a tiny one that still counts.
        int64_t inf_token;
    };
    const Case cases[] = {
        {"an infinite value scale at weight 0 in the other chunk", 300},
        {"an infinite value scale at a subnormal weight", 1},
    };
    for (const Case &c : cases) {
        std::vector<float> sketch(256, 1.0f);
        std::vector<uint8_t> kq = quantize_rows(GGML_TYPE_QJL1_256, kv_rows(s, 5));
        for (int64_t t = 0; t < s.T; t++) {
            std::memset(&kq[(size_t)t * 34], 0xFF, 32);  // sum of the sketch: 256
            set_u16(kq, (size_t)t * 34 + 32, 0);         // score 0
        }
        // Token 0 sets the maximum. Token 1 then has a weight of about e^-95, near 5e-42: below
        // the smallest normal float of 1.2e-38 but above the smallest subnormal of 1.4e-45. The
        // scores of 0 give about e^-200, which a float cannot hold and which becomes 0.
        set_u16(kq, 32, orvik_fp32_to_bf16(159.5f));      // about 199.9
        set_u16(kq, 34 + 32, orvik_fp32_to_bf16(83.5f));  // about 104.6
        std::vector<uint8_t> vq = quantize_rows(GGML_TYPE_TBQ3, kv_rows(s, 6));
        // A value row is 56 bytes, so this is the scale of its first block. Value scales are
        // half-precision floats, where 0x7C00 is +inf, unlike the bf16 norms of the keys, where
        // the same bits are a finite number.
        set_u16(vq, (size_t)c.inf_token * 56, 0x7C00);  // block 0: scale +inf
        std::vector<float> want((size_t)(s.H * 128));
        orvik_fused_attn_qjl_tbq3(sketch.data(), (const block_qjl1_256 *)(const void *)kq.data(),
                                  (const block_tbq3 *)(const void *)vq.data(), 1, 1, (int32_t)s.T, want.data(), 1.0f);
        size_t non_finite = 0;
        for (float x : want) non_finite += !std::isfinite(x);
        // Checks the yardstick before using it. One block covers 32 values, so the infinity at
        // token 1 must spoil 32 outputs, and the one at token 300 none.
        EXPECT_EQ(non_finite, c.inf_token == 1 ? 32u : 0u) << c.name << ": the reference's own reading";
        std::vector<Input> in = {{GGML_TYPE_F32, {256, 1, 1, 1}, as_bytes(sketch)},
                                 {GGML_TYPE_QJL1_256, {128, s.T, 1, 1}, kq},
                                 {GGML_TYPE_TBQ3, {128, s.T, 1, 1}, vq}};
        for (int nt : kThreads) {
            std::vector<float> got;
            ASSERT_TRUE(run_graph(
                in,
                [](ggml_context *ctx, std::vector<ggml_tensor *> &t) {
                    return ggml_fused_attn_qjl_tbq(ctx, t[0], t[1], t[2], 1, 1.0f);
                },
                nt, got))
                << c.name;
            expect_same_or_close(got, want, std::string(c.name) + ", threads " + std::to_string(nt));
        }
    }
}

}  // namespace
