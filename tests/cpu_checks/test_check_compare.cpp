// The determinism check's comparison and failure paths, and the
// flash-attention probe's scan, driven directly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "check_common.h"
#include "ggml-cpu.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// One row of expected results. A pass needs no bit mismatch, no NaN and a reference that is not
// all zeros, so several rows fail with zero mismatches. The differences are compared exactly,
// which works because the inputs are binary fractions such as 0.5 and 0.25.
struct CompareCase {
    const char *what;
    std::vector<float> ref, mt;
    size_t mismatches;
    double max_abs_diff;
    bool any_nan, ref_all_zero, pass;
};

TEST(MtCompare, Table) {
    const CompareCase cases[] = {
        {"identical", {1.0f, -2.0f, 0.5f}, {1.0f, -2.0f, 0.5f}, 0, 0.0, false, false, true},
        {"one differs", {1.0f, 2.0f, 3.0f}, {1.0f, 2.5f, 3.0f}, 1, 0.5, false, false, false},
        {"-0 vs +0 is a bit mismatch of size 0", {1.0f, -0.0f}, {1.0f, 0.0f}, 1, 0.0, false, false, false},
        {"same NaN both runs: no mismatch, still fails", {1.0f, kNaN}, {1.0f, kNaN}, 0, 0.0, true, false, false},
        {"NaN only in mt: mismatch, diff unchanged", {1.0f, 4.0f}, {1.25f, kNaN}, 2, 0.25, true, false, false},
        {"all zero reference (with -0)", {0.0f, -0.0f}, {0.0f, -0.0f}, 0, 0.0, false, true, false},
        {"NaN is not zero", {0.0f, kNaN}, {0.0f, kNaN}, 0, 0.0, true, false, false},
        {"empty output", {}, {}, 0, 0.0, false, true, false},
        {"half left unwritten (zeroed between runs)",
         {1.0f, 2.0f, 3.0f, 4.0f},
         {1.0f, 2.0f, 0.0f, 0.0f},
         2,
         4.0,
         false,
         false,
         false},
    };
    for (const CompareCase &c : cases) {
        mt_compare r;
        // The reference's length is used for both arrays, so a new row must give both the same
        // number of values or the read runs past the shorter one. In the half-unwritten row, 3
        // against 0 and 4 against 0 give two mismatches and a largest difference of 4.
        mt_compare_outputs(c.ref.data(), c.mt.data(), c.ref.size(), &r);
        EXPECT_EQ(r.n, c.ref.size()) << c.what;
        EXPECT_EQ(r.mismatches, c.mismatches) << c.what;
        EXPECT_EQ(r.max_abs_diff, c.max_abs_diff) << c.what;
        EXPECT_EQ(r.any_nan, c.any_nan) << c.what;
        EXPECT_EQ(r.ref_all_zero, c.ref_all_zero) << c.what;
        EXPECT_EQ(mt_compare_passed(&r), c.pass) << c.what;
    }
}

TEST(MtCompare, LineFormat) {
    mt_compare r;
    std::vector<float> e;
    mt_compare_outputs(e.data(), e.data(), 0, &r);
    char buf[256];
    FILE *f = fmemopen(buf, sizeof buf, "w");
    mt_compare_print(f, "X", &r);
    // The stream must be closed before the buffer is read: closing flushes the line and adds the
    // terminating zero byte that the string comparison needs.
    fclose(f);
    EXPECT_STREQ(buf, "[X] n_out=0  bit-mismatches=0  max_abs_diff=0  any_nan=no  ref_all_zero=YES(BAD)\n");
}

// Builders for run_op_check_with.
ggml_tensor *build_score(ggml_context *c, ggml_tensor *q, ggml_tensor *k, ggml_tensor *) {
    // The value tensor is left unnamed because scoring uses only the query and the keys; 8 is the
    // key/value head count.
    return ggml_attn_score_qjl(c, q, k, 8);
}
// A valid tensor with no elements, unlike a null result: the graph still runs and the comparison
// line is printed, and the check must fail because an empty reference counts as all zero.
ggml_tensor *build_empty(ggml_context *c, ggml_tensor *, ggml_tensor *, ggml_tensor *) {
    return ggml_new_tensor_1d(c, GGML_TYPE_F32, 0);
}
ggml_tensor *build_null(ggml_context *, ggml_tensor *, ggml_tensor *, ggml_tensor *) { return nullptr; }

// A multi-thread run that writes only the first half of the output: the
// half it leaves alone still holds the zeros written between the runs.
enum ggml_status half_written(ggml_backend_t be, ggml_cgraph *g, ggml_tensor *out, int n_threads, void *) {
    ggml_backend_cpu_set_n_threads(be, n_threads);
    // The one-thread run is the reference and stays intact; only the later run is damaged.
    if (n_threads == 1) return ggml_backend_graph_compute(be, g);
    size_t n = ggml_nbytes(out);
    std::vector<uint8_t> keep(n);
    enum ggml_status st = ggml_backend_graph_compute(be, g);
    std::memcpy(keep.data(), out->data, n);
    std::memset(out->data, 0, n);
    // The sizes are in bytes. With 24576 floats, n is 98304, so 49152 bytes or 12288 floats are
    // restored and the other 12288 stay zero. That is the mismatch count the table expects, and it
    // holds only while each real score in that half is nonzero.
    std::memcpy(out->data, keep.data(), n / 2);
    return st;
}

// Reports failure without computing when asked for 24 threads. Other counts run normally, so the
// reference run succeeds and the error line must name t=24.
enum ggml_status fail_at_24(ggml_backend_t be, ggml_cgraph *g, ggml_tensor *, int n_threads, void *) {
    ggml_backend_cpu_set_n_threads(be, n_threads);
    return n_threads == 24 ? GGML_STATUS_FAILED : ggml_backend_graph_compute(be, g);
}

TEST(RunOpCheck, PassesAndCatchesFaults) {
    struct Case {
        const char *what;
        mt_builder builder;
        mt_compute_fn compute;
        int want;
        const char *out_has;  // substring of stdout, or "" for no output
        const char *err_has;  // substring of stderr
    };
    const Case cases[] = {
        {"real score op", build_score, nullptr, 0, "[L] n_out=24576  bit-mismatches=0", ""},
        {"half written", build_score, half_written, 1, "bit-mismatches=12288", ""},
        {"empty output", build_empty, nullptr, 1,
         "[L] n_out=0  bit-mismatches=0  max_abs_diff=0  any_nan=no  ref_all_zero=YES(BAD)", ""},
        {"builder NULL", build_null, nullptr, 1, "", "L: builder returned NULL\n"},
        {"compute fails at 24", build_score, fail_at_24, 1, "", "L: graph compute (t=24) failed\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // A null compute function selects the plain entry point, so the table covers both the
        // default compute path and the replaceable one.
        int r = c.compute ? run_op_check_with("L", c.builder, false, c.compute, nullptr)
                          : run_op_check("L", c.builder, false);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.want) << c.what;
        // An empty expectation for stdout is strict and means nothing may be printed. For stderr
        // it is loose, since searching for an empty string succeeds on whatever was written.
        if (*c.out_has) EXPECT_NE(out.find(c.out_has), std::string::npos) << c.what << ": " << out;
        else EXPECT_EQ(out, "") << c.what;
        EXPECT_NE(err.find(c.err_has), std::string::npos) << c.what << ": " << err;
    }
}

TEST(Generator, FirstValuesAndBlockFields) {
    uint32_t s = 0xC0FFEEu;
    uint32_t s1 = check_xorshift(&s);
    uint32_t x = 0xC0FFEEu;
    // The generator's step is worked out again here by hand. The three shifts must keep this
    // order, as another order gives a different sequence from the same seed.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    EXPECT_EQ(s1, x);
    // The seed is restored so that the float comes from the same first draw as x.
    s = 0xC0FFEEu;
    float f = check_rand_float(&s);
    // Maps a draw onto -0.1 to 0.1: the largest, 4294967295, gives (1 * 2 - 1) * 0.1 = 0.1. The
    // equality is exact, so the division must stay in double and the rest in float.
    EXPECT_EQ(f, ((float)((double)x / 4294967295.0) * 2.0f - 1.0f) * 0.1f);
    std::vector<float> fl(1000);
    check_fill_floats(fl.data(), fl.size(), &s);
    for (float v : fl) EXPECT_LE(std::fabs(v), 0.1f);
    // Room for 50 whole blocks of 34 and 14 bytes, plus a tail one byte short of another. The 0xEE
    // filling shows whether that tail was touched.
    std::vector<uint8_t> k(34 * 50 + 33, 0xEE), v(14 * 50 + 13, 0xEE);
    check_fill_qjl_blocks(k.data(), k.size(), &s);
    check_fill_tbq3_blocks(v.data(), v.size(), &s);
    for (int b = 0; b < 50; b++) {
        uint16_t norm = (uint16_t)(k[(size_t)b * 34 + 32] | (k[(size_t)b * 34 + 33] << 8));
        // The two norm bytes, low byte first, are the upper half of a 32-bit float. For example,
        // 0x3E80 becomes 0x3E800000, which is 0.25, and 0x3F80 becomes 1.0.
        uint32_t bits = (uint32_t)norm << 16;
        float nf;
        std::memcpy(&nf, &bits, 4);
        EXPECT_TRUE((nf >= 0.25f && nf < 0.5f) || (nf >= 1.0f && nf < 2.0f)) << nf;
        uint16_t sc = (uint16_t)(v[(size_t)b * 14] | (v[(size_t)b * 14 + 1] << 8));
        // The top seven bits are fixed and the low nine are free, so the field runs from 0x2E00 to
        // 0x2FFF.
        EXPECT_EQ(sc & 0xFE00, 0x2E00);
    }
    EXPECT_EQ(k.back(), 0xEE);  // a partial block is not written
    EXPECT_EQ(v.back(), 0xEE);
    // A check with fewer bytes than a block writes nothing and draws nothing.
    uint32_t before = s;
    check_fill_qjl_blocks(k.data(), 33, &s);
    check_fill_tbq3_blocks(v.data(), 13, &s);
    EXPECT_EQ(s, before);
}

TEST(HalfTruncation, Table) {
    struct Row {
        float in;
        uint16_t out;
    };
    // Extra bits are cut off, not rounded: 1 + 1.5/1024 gives 0x3C01, where rounding to nearest
    // even would give 0x3C02. Values above the half range become infinity, and those below the
    // smallest normal half, about 6.1e-5, become zero with their sign kept.
    const Row rows[] = {{1.0f, 0x3C00},     {-2.0f, 0xC000},    {1.0f + 1.0f / 1024 + 1.0f / 2048, 0x3C01},
                        {65504.0f, 0x7BFF}, {70000.0f, 0x7C00}, {-1e9f, 0xFC00},
                        {3.0e-5f, 0x0000},  {6.2e-5f, 0x0410},  {-1e-8f, 0x8000},
                        {0.0f, 0x0000},     {-0.0f, 0x8000}};
    for (const Row &r : rows) EXPECT_EQ(check_fp32_to_fp16_trunc(r.in), r.out) << r.in;
}

TEST(FaScan, Table) {
    struct Case {
        std::vector<float> out;
        size_t nan, inf, nonzero;
        float maxabs;
        bool pass;
    };
    std::vector<float> ten(10, 0.0f), nineteen(19, 0.0f);
    ten[3] = 0.5f;
    nineteen[1] = 0.25f;
    nineteen[7] = -0.75f;
    std::vector<float> with_inf(100, 1.0f);
    with_inf[42] = kInf;
    // A pass needs finite values and enough nonzero ones: one in ten fails, two in nineteen pass.
    // NaN and infinity are left out of both the nonzero count and the maximum, so the row with one
    // infinity among 100 values still reports 99 and 1.0.
    const Case cases[] = {
        {{}, 0, 0, 0, 0.0f, false},
        {ten, 0, 0, 1, 0.5f, false},
        {nineteen, 0, 0, 2, 0.75f, true},
        {with_inf, 0, 1, 99, 1.0f, false},
        {{-0.0f, 0.0f, 1.0f}, 0, 0, 1, 1.0f, true},
        {{kNaN, 1.0f, 2.0f}, 1, 0, 2, 2.0f, false},
    };
    for (const Case &c : cases) {
        fa_scan s;
        fa_scan_outputs(c.out.data(), c.out.size(), &s);
        EXPECT_EQ(s.nan, c.nan);
        EXPECT_EQ(s.inf, c.inf);
        EXPECT_EQ(s.nonzero, c.nonzero);
        EXPECT_EQ(s.maxabs, c.maxabs);
        EXPECT_EQ(fa_scan_passed(&s), c.pass) << c.out.size();
    }
    fa_scan s;
    // A null pointer is accepted with a count of zero, and each printed figure must then be zero.
    fa_scan_outputs(nullptr, 0, &s);
    char buf[256];
    FILE *f = fmemopen(buf, sizeof buf, "w");
    fa_scan_print(f, &s);
    fclose(f);
    EXPECT_STREQ(buf, "[cpu-polar-attn-probe] n_out=0  nan=0  inf=0  nonzero=0  maxabs=0.0000\n");
}

}  // namespace
