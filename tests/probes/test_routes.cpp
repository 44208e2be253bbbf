// The route library on the CPU backend, in the numbering this program is built
// with (Vulkan/CPU ids: the seven routes of vulkan_route_probe; Metal ids: the
// nine routes of route_probe), and its failure paths through a CPU backend
// that misbehaves on purpose.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "routes.h"
#include "test_backend.h"

namespace orvik::probes {
namespace {

using testing::Faults;
using testing::make_test_backend;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

#if GGML_ORVIK_METAL_TYPE_IDS
// Mirrors the preprocessor choice as a constant, so the tests can pick with plain ternaries. Both
// sides of each ternary are still compiled, so the Metal and the Vulkan entry points must be
// declared and linked in either build.
constexpr bool kMetal = true;
constexpr const char *kTag = "[route_probe]";
// The order matters: the passing-suite test compares output line i with label i. The size matters
// too, because the expected totals in the summary lines are taken from it.
const std::vector<std::string> kLabels = {
    "GGML_OP_ATTN_SCORE_QJL",
    "GGML_OP_ATTN_SCORE_TBQ/turbo3",
    "GGML_OP_ATTN_SCORE_TBQ/turbo4",
    "GGML_OP_ATTN_SCORE_TBQ/turbo3_tcq",
    "GGML_OP_ATTN_SCORE_POLAR/use_qjl=0",
    "GGML_OP_ATTN_SCORE_POLAR/use_qjl=1",
    "GGML_OP_ATTN_SCORE_POLAR_PREHT/use_qjl=0",
    "GGML_OP_ATTN_SCORE_POLAR_PREHT/use_qjl=1",
    "GGML_OP_FUSED_ATTN_QJL_TBQ",
};
#else
constexpr bool kMetal = false;
constexpr const char *kTag = "[vulkan_route_probe]";
// Same rules as the Metal list: suite order, one entry per route. The tests also rely on exactly
// one fused label, since they count the score routes as the size minus one.
const std::vector<std::string> kLabels = {
    "GGML_OP_ATTN_SCORE_QJL",
    "GGML_OP_ATTN_SCORE_TBQ/turbo3",
    "GGML_OP_ATTN_SCORE_TBQ/turbo4",
    "GGML_OP_ATTN_SCORE_TBQ/turbo3_tcq",
    "GGML_OP_ATTN_SCORE_POLAR/use_qjl=0",
    "GGML_OP_ATTN_SCORE_POLAR/use_qjl=1",
    "GGML_OP_FUSED_ATTN_QJL_TBQ",
};
#endif
const std::string kSuite = kMetal ? "Metal" : "Vulkan";
// The noun printed after the output count in a PASS line, which differs between the two wordings.
const std::string kCountWord = kMetal ? "scores" : "outputs";

// Takes a factory and not a finished backend, because a suite creates one backend per route: with
// a failing factory the Metal suite reports nine failed creations for nine routes.
RouteEnv env_with(std::function<ggml_backend_t()> factory) {
    return RouteEnv{kTag, std::move(factory), kMetal ? Wording::metal : Wording::vulkan};
}

// The faults are captured by value. The factory is stored in the returned environment and called
// after this function has ended, when a captured reference to a caller's temporary could dangle.
RouteEnv env_with(const Faults &faults) {
    return env_with([faults] { return make_test_backend(faults); });
}

// Result of one captured run. A status of -1 means nothing has run yet; passed is derived from a
// status of 0.
struct Captured {
    int status = -1;
    bool passed = false;
    std::string out, err;
};

// Runs fn, which returns 0 for success like a process exit code, with both output streams
// redirected. GoogleTest allows one active capture per stream, so calls must not be nested.
template <typename Fn>
Captured capture(Fn fn) {
    Captured c;
    CaptureStdout();
    CaptureStderr();
    c.status = fn();
    c.passed = c.status == 0;
    // Fetching the text also ends the capture and restores the stream. Both must be fetched before
    // returning, or the next capture would abort and later assertion messages would be swallowed.
    c.out = GetCapturedStdout();
    c.err = GetCapturedStderr();
    return c;
}

Captured run_suite(const RouteEnv &env) {
    return capture([&] { return kMetal ? run_metal_suite(env) : run_vulkan_suite(env); });
}

// A final newline adds no empty element, so the size equals the number of printed lines, and empty
// text gives an empty vector.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The search resumes one character after each hit, so overlapping matches count as well. The part
// must not be empty: an empty one matches at every position and would give the length plus one.
int count_of(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The closing colon here, and the newline in fail_line, end the label. Without them a search for
// TBQ/turbo3 would also hit TBQ/turbo3_tcq.
std::string pass_prefix(const std::string &label) { return std::string(kTag) + " PASS " + label + ":"; }
std::string fail_line(const std::string &label) { return std::string(kTag) + " FAIL " + label + "\n"; }

// ---------------------------------------------------------------------------

TEST(RouteSuite, EveryRoutePassesOnTheCpuBackend) {
    // The numbering really is the one this program claims.
    EXPECT_EQ(static_cast<int>(GGML_TYPE_TBQ3), kMetal ? 44 : 43);
    // Only TBQ3 and TURBO4 move by one between the two numberings; the three types below have the
    // same id in both, so they are compared with plain numbers.
    EXPECT_EQ(static_cast<int>(GGML_TYPE_TURBO4), kMetal ? 45 : 44);
    EXPECT_EQ(static_cast<int>(GGML_TYPE_QJL1_256), 46);
    EXPECT_EQ(static_cast<int>(GGML_TYPE_Q4_POLAR), 47);
    EXPECT_EQ(static_cast<int>(GGML_TYPE_TURBO3_TCQ), 48);

    const Captured c = run_suite(env_with([] { return ggml_backend_cpu_init(); }));
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "");
    const std::vector<std::string> lines = lines_of(c.out);
    // One line per route plus the closing summary. This has to be an ASSERT, because the loop
    // below indexes lines by label position.
    ASSERT_EQ(lines.size(), kLabels.size() + 1) << c.out;
    // The groups are label, output count, count word and difference. The last group accepts any
    // run of non-blank characters, which leaves the number format open; std::stod parses it later.
    const std::regex pass_re(R"(^\[[a-z_]+\] PASS (\S+): (\d+) (\w+), max diff (\S+)$)");
    for (size_t i = 0; i < kLabels.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, pass_re)) << lines[i];
        // rfind with position 0 is a starts-with test. The pattern accepts any tag of lower-case
        // letters and underscores, so the tag of this build needs its own check.
        EXPECT_EQ(lines[i].rfind(kTag, 0), 0u) << lines[i];
        EXPECT_EQ(m[1].str(), kLabels[i]);
        const bool fused = kLabels[i] == "GGML_OP_FUSED_ATTN_QJL_TBQ";
        // The fused route yields one vector of 128 values for each of 4 heads, 512 in all; a score
        // route yields 8 token scores for each of 4 heads, 32 in all.
        EXPECT_EQ(m[2].str(), fused ? "512" : "32") << lines[i];
        EXPECT_EQ(m[3].str(), kCountWord);
        const double diff = std::stod(m[4].str());
        // The two bounds also reject a printed NaN, since every ordered comparison with NaN is
        // false.
        EXPECT_GE(diff, 0.0);
        EXPECT_LE(diff, 0.001) << lines[i];
    }
    EXPECT_EQ(lines.back(), std::string(kTag) + " PASS " + kSuite +
                                " dispatch suite: " + std::to_string(kLabels.size()) + " graph routes");
}

// An operation the backend does not advertise fails its routes with the
// support line; every other route still runs and passes.
TEST(RouteSuite, UnadvertisedOperationFailsOnlyItsRoutes) {
    struct Case {
        ggml_op op;
        // Narrows the refusal to one packed key type where several routes share an operation:
        // refusing TBQ for type 48 must leave turbo3 and turbo4 passing. The cases use -1 where
        // the operation alone selects the routes.
        int k_type;
        std::vector<std::string> failing;
        std::string vulkan_line;  // the support line in the Vulkan wording
    };
    std::vector<Case> cases = {
        {GGML_OP_ATTN_SCORE_TBQ,
         GGML_TYPE_TURBO3_TCQ,
         {"GGML_OP_ATTN_SCORE_TBQ/turbo3_tcq"},
         "ggml-vulkan does not advertise support for ATTN_SCORE_TBQ with packed K type=48\n"},
        {GGML_OP_ATTN_SCORE_QJL,
         -1,
         {"GGML_OP_ATTN_SCORE_QJL"},
         "ggml-vulkan does not advertise support for ATTN_SCORE_QJL with packed K type=46\n"},
        {GGML_OP_ATTN_SCORE_POLAR,
         -1,
         {"GGML_OP_ATTN_SCORE_POLAR/use_qjl=0", "GGML_OP_ATTN_SCORE_POLAR/use_qjl=1"},
         "ggml-vulkan does not advertise support for ATTN_SCORE_POLAR with packed K type=47\n"},
        {GGML_OP_FUSED_ATTN_QJL_TBQ,
         -1,
         {"GGML_OP_FUSED_ATTN_QJL_TBQ"},
         "ggml-vulkan does not advertise support for GGML_OP_FUSED_ATTN_QJL_TBQ\n"},
    };
    // Only the Metal list has PREHT routes. The Vulkan line stays empty because it is not read in
    // this build.
    if (kMetal) {
        cases.push_back({GGML_OP_ATTN_SCORE_POLAR_PREHT,
                         -1,
                         {"GGML_OP_ATTN_SCORE_POLAR_PREHT/use_qjl=0", "GGML_OP_ATTN_SCORE_POLAR_PREHT/use_qjl=1"},
                         ""});
    }
    for (const Case &tc : cases) {
        SCOPED_TRACE(ggml_op_name(tc.op));
        Faults f;
        f.refuse_op = tc.op;
        f.refuse_k_type = tc.k_type;
        const Captured c = run_suite(env_with(f));
        EXPECT_EQ(c.status, 1);
        for (const std::string &label : kLabels) {
            const bool fails = std::find(tc.failing.begin(), tc.failing.end(), label) != tc.failing.end();
            // Comparing with the flag checks both directions: a listed label must have its FAIL
            // line and no PASS line, and any other label the reverse.
            EXPECT_EQ(contains(c.err, fail_line(label)), fails) << label << "\n" << c.err;
            EXPECT_EQ(contains(c.out, pass_prefix(label)), !fails) << label << "\n" << c.out;
        }
        const std::string support = kMetal
                                        ? std::string(kTag) + " ggml-metal does not advertise support for graph op " +
                                              std::to_string(static_cast<int>(tc.op)) + "\n"
                                        : std::string(kTag) + " " + tc.vulkan_line;
        // Routes that share an operation and key type print identical lines, so the count is the
        // number of failing routes: refusing POLAR gives the same line twice, once per use_qjl
        // value.
        EXPECT_EQ(count_of(c.err, support), static_cast<int>(tc.failing.size())) << c.err;
        // No other support line: in the Metal wording the exact line above,
        // which gives the op by number, is the only form.
        EXPECT_EQ(count_of(c.err, "does not advertise support"), static_cast<int>(tc.failing.size())) << c.err;
        EXPECT_TRUE(contains(c.err, std::string(kTag) + " FAIL " + kSuite + " dispatch suite: " +
                                        std::to_string(tc.failing.size()) + " graph route(s) failed\n"))
            << c.err;
    }
}

// The test backend computes the right numbers and then reports failure: a
// route that compared them anyway would pass. Every route must fail without
// reaching its comparison.
TEST(RouteSuite, ComputeFailureNeverComparesStaleData) {
    Faults f;
    f.fail_compute = true;
    const Captured c = run_suite(env_with(f));
    EXPECT_EQ(c.status, 1);
    // PASS lines go to stdout and failures to stderr, so an empty stdout means that no route
    // passed.
    EXPECT_EQ(c.out, "");
    for (const std::string &label : kLabels) EXPECT_TRUE(contains(c.err, fail_line(label))) << label;
    // All labels but the fused one: 8 in the Metal build, 6 in the Vulkan build. The fused route
    // is counted apart because the Vulkan wording gives it a status line of its own.
    const int score_routes = static_cast<int>(kLabels.size()) - 1;
    if (kMetal) {
        EXPECT_EQ(count_of(c.err, "[route_probe] graph_compute returned status=-1\n"), score_routes + 1) << c.err;
    } else {
        EXPECT_EQ(count_of(c.err, "[vulkan_route_probe] graph_compute returned status=-1\n"), score_routes) << c.err;
        EXPECT_EQ(count_of(c.err, "[vulkan_route_probe] FusedAttn graph_compute status=-1\n"), 1) << c.err;
    }
    // These are the forms of a mismatch report, which only a comparison prints. The route failure
    // lines have the label right after FAIL, so they do not match here.
    EXPECT_FALSE(contains(c.err, " FAIL h=")) << c.err;
    EXPECT_FALSE(contains(c.err, "FusedQjlTbq FAIL i=")) << c.err;
    EXPECT_TRUE(contains(c.err, std::to_string(kLabels.size()) + " graph route(s) failed")) << c.err;
}

// A backend that cannot be created fails every route; the later routes still run.
TEST(RouteSuite, BackendInitFailureFailsEveryRoute) {
    const Captured c = run_suite(env_with([]() -> ggml_backend_t { return nullptr; }));
    EXPECT_EQ(c.status, 1);
    for (const std::string &label : kLabels) EXPECT_TRUE(contains(c.err, fail_line(label))) << label;
    if (kMetal) {
        // Every backend failure of route_probe carries its message.
        EXPECT_EQ(count_of(c.err, "[route_probe] ggml_backend_metal_init failed\n"), 9) << c.err;
    } else {
        // The fused route of the Vulkan probe fails silently here.
        EXPECT_EQ(count_of(c.err, "[vulkan_route_probe] ggml_backend_vk_init failed\n"), 6) << c.err;
    }
}

// One corrupted output element: the route fails at exactly that position, and
// a difference within the tolerance still passes with its own max diff.
TEST(Routes, CorruptedOutputIsReportedAtItsPosition) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *name;
        // Flat position in the output: h * 8 + t for the score routes, h * 128 + d for the fused
        // one.
        int index;
        float delta;
        bool passes;
        std::string report;  // substring of the failure line
    };
    // The two wordings name the same element differently: Metal prints the flat index, 3 * 128 + 5
    // = 389, and Vulkan splits it into head 3 and element 5. The trailing space ends the number,
    // so a longer index cannot match.
    const std::string fused_head3 =
        kMetal ? "[route_probe] FusedQjlTbq FAIL i=389 " : "[vulkan_route_probe] FusedAttn FAIL h=3 d=5 ";
    // A delta of 0.01 is ten times the tolerance and 0.0005 is half of it. NaN needs its own case
    // because a plain "difference greater than tolerance" test is false for it and would let it
    // through.
    const std::vector<Case> cases = {
        {"qjl", 3 * 8 + 2, 0.01f, false, std::string(kTag) + " QJL FAIL h=3 t=2 "},
        {"turbo4", 1 * 8 + 7, nan, false, std::string(kTag) + " TurboQuant4 FAIL h=1 t=7 "},
        {"turbo3", 0, 0.0005f, true, ""},
        {"fused", 3 * 128 + 5, 0.01f, false, fused_head3},
        {"fused", 3 * 128 + 5, -std::numeric_limits<float>::infinity(), false, fused_head3},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.name) + " index " + std::to_string(tc.index));
        Faults f;
        f.corrupt_index = tc.index;
        f.corrupt_delta = tc.delta;
        const RouteEnv env = env_with(f);
        // An absolute difference cannot be negative, so -1 still standing after the call shows
        // that the route did not write its result.
        float diff = -1.0f;
        // Copied into a string so that the == below compares text; on the raw pointers it would
        // compare addresses.
        const std::string name = tc.name;
        const Captured c = capture([&] {
            bool ok;
            if (name == "qjl") ok = run_qjl_smoke(env, &diff);
            else if (name == "turbo4") ok = run_tbq_smoke(env, kTbqTurbo4, &diff);
            else if (name == "turbo3") ok = run_tbq_smoke(env, kTbqTurbo3, &diff);
            else ok = kMetal ? run_fused_qjl_tbq_smoke(env, &diff) : run_fused_attn_smoke(env, &diff);
            return ok ? 0 : 1;
        });
        EXPECT_EQ(c.passed, tc.passes) << c.err;
        if (tc.passes) {
            // The route's own small error can partly cancel the 0.0005 that was added, so the
            // lower bound leaves 0.0001 for it. A maximum that missed the corrupted element would
            // be expected to fall below this bound.
            EXPECT_GE(diff, 0.0004f);
            EXPECT_LE(diff, 0.001f);
        } else {
            EXPECT_EQ(diff, -1.0f) << "a failing route leaves the difference untouched";
            EXPECT_EQ(count_of(c.err, tc.report), 1) << c.err;
            EXPECT_EQ(count_of(c.err, " FAIL "), 1) << "only the first failing position is reported\n" << c.err;
        }
    }
}

// The Polar operation must score with the flag the keys were quantised with.
TEST(Routes, PolarRoutesCatchAWrongResidualFlag) {
    Faults f;
    f.flip_use_qjl = true;
    const RouteEnv env = env_with(f);
    // Both values are run because the fault inverts the flag: keys made without the residual are
    // scored with it, and the other way round. Each mismatch must show in the scores.
    for (bool use_qjl : {false, true}) {
        float diff = -1.0f;
        const Captured c = capture([&] { return run_polar_smoke(env, use_qjl, false, &diff) ? 0 : 1; });
        EXPECT_FALSE(c.passed) << "use_qjl=" << use_qjl;
        EXPECT_TRUE(contains(
            c.err, std::string(kTag) + (use_qjl ? " PolarQuant(use_qjl=1) FAIL h=" : " PolarQuant(use_qjl=0) FAIL h=")))
            << c.err;
    }
}

// The PreHT routes hand the operation transformed queries and expect the
// scores of the untransformed ones: an operation that scores the transformed
// query as a plain one must fail them, and only them.
TEST(Routes, PreHtRoutesPassOnlyWithTheUntransformedScores) {
    Faults f;
    f.preht_as_plain = true;
    const RouteEnv env = env_with(f);
    for (bool use_qjl : {false, true}) {
        float diff = -1.0f;
        // The plain route is the control: it runs with the same fault and must pass, so the
        // failure that follows can only come from the PreHT path.
        const Captured plain = capture([&] { return run_polar_smoke(env, use_qjl, false, &diff) ? 0 : 1; });
        EXPECT_TRUE(plain.passed) << plain.err;
        const Captured preht = capture([&] { return run_polar_smoke(env, use_qjl, true, &diff) ? 0 : 1; });
        EXPECT_FALSE(preht.passed);
        EXPECT_TRUE(contains(preht.err, std::string(kTag) + (use_qjl ? " PolarQuantPreHT(use_qjl=1) FAIL h="
                                                                     : " PolarQuantPreHT(use_qjl=0) FAIL h=")))
            << preht.err;
    }
}

// Checks that a disagreement between the tensor layer's row size and the probe's own stops the
// route with one message, and that the correct route still passes afterwards in the same
// environment.
TEST(Routes, RowSizeMismatchFailsOnlyThatRouteWithItsLabel) {
    // A layer whose Turbo3-TCQ rows were 56 bytes instead of 52.
    TbqRoute wrong = kTbqTurbo3Tcq;
    // Only the type of the copy changes. Its name stays Turbo3-TCQ, so the message must carry that
    // label together with the 56 bytes of a TBQ3 row.
    wrong.type = GGML_TYPE_TBQ3;
    const RouteEnv env = env_with([] { return ggml_backend_cpu_init(); });
    float diff = -1.0f;
    const Captured c = capture([&] { return run_tbq_smoke(env, wrong, &diff) ? 0 : 1; });
    EXPECT_FALSE(c.passed);
    // Comparing the whole of stderr also shows that nothing follows the mismatch, neither a
    // compute error nor a score report.
    EXPECT_EQ(c.err, std::string(kTag) + " TurboQuant3_TCQ row size mismatch: ggml=56 local=52\n");
    // Must come before the next run, which passes and overwrites diff.
    EXPECT_EQ(diff, -1.0f);
    const Captured ok = capture([&] { return run_tbq_smoke(env, kTbqTurbo3Tcq, &diff) ? 0 : 1; });
    EXPECT_TRUE(ok.passed) << ok.err;
}

// ---------------------------------------------------------------------------

// The patterns at a few positions, formed as written: index to float first,
// single-precision sin and cos, one fused multiply-add. The query patterns run
// the cosine over the flat index and the sine over the index within the row;
// the key and value patterns take the row into both arguments.
TEST(Patterns, AreFormedAsWrittenWithTheirIndices) {
    const std::vector<float> keys = key_pattern();
    const std::vector<float> q128 = query_pattern(128);
    const std::vector<float> q256 = query_pattern(256);
    const std::vector<float> values = value_pattern();
    const std::vector<float> sketch = query_sketch_pattern();
    // The sizes are asserted first because the loops below index the vectors without bounds
    // checks.
    ASSERT_EQ(keys.size(), 16u * 128u);
    ASSERT_EQ(q128.size(), 4u * 128u);
    ASSERT_EQ(q256.size(), 4u * 256u);
    ASSERT_EQ(values.size(), 16u * 128u);
    ASSERT_EQ(sketch.size(), 4u * 256u);
    // Indices are combined as integers and converted once. The largest one used, 1023 or 2047 by
    // pattern, is exact as a float, so the only rounding is in the arithmetic that follows.
    const auto f = [](int i) { return static_cast<float>(i); };
    for (const int i : {0, 1, 7, 15}) {
        for (const int j : {0, 1, 64, 127}) {
            SCOPED_TRACE("row " + std::to_string(i) + " element " + std::to_string(j));
            const size_t at = static_cast<size_t>(i * 128 + j);
            // Compared for exact equality. fmaf rounds once, so a separate multiply and add could
            // differ in the last bit. For row 1, element 1 the sine takes 0.017 * 129 and the
            // cosine 0.071 * 4.
            EXPECT_EQ(keys[at],
                      std::fmaf(std::sin(0.017f * f(128 * i + j)), 0.6f, 0.2f * std::cos(0.071f * f(3 * i + j))));
            EXPECT_EQ(values[at],
                      std::fmaf(std::cos(0.013f * f(128 * i + j)), 0.45f, -0.25f * std::sin(0.059f * f(5 * i + j))));
        }
    }
    for (const int h : {0, 1, 3}) {
        for (const int c : {0, 5, 127, 200, 255}) {
            SCOPED_TRACE("head " + std::to_string(h) + " element " + std::to_string(c));
            // Positions 200 and 255 exist only in the rows of 256; in the pattern of width 128
            // they would land in a later row or past the end.
            if (c < 128) {
                EXPECT_EQ(q128[static_cast<size_t>(h * 128 + c)],
                          std::fmaf(-0.3f, std::sin(0.047f * f(c)), std::cos(0.031f * f(128 * h + c))));
            }
            // The flat index depends on the row width: head 1, element 5 gives the cosine 133 at
            // width 128 but 261 at width 256, while the sine sees 5 in both.
            EXPECT_EQ(q256[static_cast<size_t>(h * 256 + c)],
                      std::fmaf(-0.3f, std::sin(0.047f * f(c)), std::cos(0.031f * f(256 * h + c))));
            EXPECT_EQ(sketch[static_cast<size_t>(h * 256 + c)],
                      std::fmaf(-0.27f, std::sin(0.043f * f(c)), std::cos(0.021f * f(256 * h + c))));
        }
    }
}

TEST(CheckScores, FiniteAndWithinTolerance) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *name;
        float expected, got;
        bool passes;
    };
    // The limit is inclusive: 0.001 passes and 0.0010001 fails. The second case subtracts 2^-10,
    // which is exact in binary. Equal infinities must fail although they match, since their
    // difference is NaN, while the largest finite value passes with a difference of 0.
    const std::vector<Case> cases = {
        {"difference of exactly 0.001", 0.0f, 0.001f, true},
        {"difference just below the tolerance", 0.25f, 0.25f - 0.0009765625f, true},
        {"just above the tolerance", 0.0f, 0.0010001f, false},
        {"NaN output, NaN expected", nan, nan, false},
        {"inf output, inf expected", inf, inf, false},
        {"-inf output", -1.0f, -inf, false},
        {"NaN output, finite expected", 1.0f, nan, false},
        {"finite output, NaN expected", nan, 1.0f, false},
        {"largest finite output, largest finite expected", 3.4028235e38f, 3.4028235e38f, true},
    };
    const RouteEnv env = env_with([] { return ggml_backend_cpu_init(); });
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // All other elements are equal, so the result depends on position 13 alone, which is 1 * 8
        // + 5.
        std::vector<float> expected(kScores, 0.5f), outputs(kScores, 0.5f);
        expected[13] = tc.expected;  // h=1 t=5
        outputs[13] = tc.got;
        float diff = -1.0f;
        const Captured c = capture([&] { return check_scores(env, "Case", outputs, expected, &diff) ? 0 : 1; });
        EXPECT_EQ(c.passed, tc.passes) << c.err;
        if (tc.passes) {
            EXPECT_EQ(c.err, "");
            // Exact equality holds because the other 31 differences are zero and the maximum is
            // this single one.
            EXPECT_EQ(diff, std::fabs(tc.expected - tc.got));
        } else {
            EXPECT_EQ(diff, -1.0f);
            // Only the start of the line is compared, as the printed values vary from case to
            // case.
            EXPECT_EQ(c.err.rfind(std::string(kTag) + " Case FAIL h=1 t=5 expected=", 0), 0u) << c.err;
        }
    }
}

TEST(CheckScores, ReportsTheFirstFailureAndKeepsTheLargestDifference) {
    const RouteEnv env = env_with([] { return ggml_backend_cpu_init(); });
    std::vector<float> expected(kScores), outputs(kScores);
    for (int i = 0; i < kScores; ++i) {
        // Distinct values from 0 to 3.1, so a report that took its expected value from the wrong
        // position would show it.
        expected[static_cast<size_t>(i)] = 0.1f * static_cast<float>(i);
        outputs[static_cast<size_t>(i)] = expected[static_cast<size_t>(i)];
    }
    outputs[30] += 0.0005f;
    float diff = 0.0f;
    Captured c = capture([&] { return check_scores(env, "L", outputs, expected, &diff) ? 0 : 1; });
    EXPECT_TRUE(c.passed);
    // Floats near 3.0 are about 2.4e-7 apart, so 3.0005 is stored rounded and the difference is
    // not exactly 0.0005.
    EXPECT_NEAR(diff, 0.0005f, 1e-6f);

    outputs[9] = 2.0f;   // h=1 t=1, expected 0.9
    outputs[31] = 9.0f;  // later failure, not reported
    // A marker that no element produces: the differences present are about 0.0005, 1.1 and 5.9. If
    // it survives, the failing call wrote nothing to diff.
    diff = 7.0f;
    c = capture([&] { return check_scores(env, "L", outputs, expected, &diff) ? 0 : 1; });
    EXPECT_FALSE(c.passed);
    EXPECT_EQ(diff, 7.0f);
    // The exact text fixes the number formats, and with only one line allowed it also proves that
    // position 31 is not reported.
    EXPECT_EQ(c.err, std::string(kTag) + " L FAIL h=1 t=1 expected=+0.900000 got=+2.000000 diff=1.100e+00\n");
}

// ---------------------------------------------------------------------------

TEST(SoftwareGate, RefusesSoftwareDevicesUnlessAllowedByExactlyOne) {
    struct Case {
        const char *description;
        const char *allow;
        bool refused;
    };
    // Matching ignores letter case and finds the name anywhere in the description, but needs the
    // full phrase: "software renderer" is not refused. Only the exact string "1" lifts a refusal;
    // "01", "1 " with a blank, "true" and the empty string do not.
    const std::vector<Case> cases = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", nullptr, true},
        {"LLVMPIPE (LLVM 15.0.6, 256 bits)", nullptr, true},
        {"LlvmPipe", "0", true},
        {"Mesa LavaPipe", "true", true},
        {"SwiftShader Device (Subzero)", "01", true},
        {"Google SwiftShader", "1 ", true},
        {"Software Rasterizer", "", true},
        {"llvmpipe (LLVM 15.0.6, 256 bits)", "1", false},
        {"SwiftShader Device", "1", false},
        {"Adreno (TM) 740", nullptr, false},
        {"Mali-G78", "0", false},
        {"software renderer", nullptr, false},
    };
    for (const Case &tc : cases) {
        EXPECT_EQ(refuse_software_device(tc.description, tc.allow), tc.refused)
            << tc.description << " allow=" << (tc.allow ? tc.allow : "(unset)");
    }
    // The result is the lower-case list entry, not the spelling found in the description, hence
    // the text comparison. No match gives a null pointer.
    EXPECT_STREQ(software_device_match("Mesa LLVMPIPE lavapipe"), "llvmpipe");  // first in list order
    EXPECT_STREQ(software_device_match("SOFTWARE RASTERIZER"), "software rasterizer");
    // List order, not position in the description.
    EXPECT_STREQ(software_device_match("SwiftShader over LavaPipe"), "lavapipe");
    // Only A to Z are folded: a byte outside ASCII stays as it is.
    EXPECT_EQ(software_device_match("llvmp\xc4\xb0pe"), nullptr);
    EXPECT_EQ(software_device_match("NVIDIA GeForce"), nullptr);
}

}  // namespace
}  // namespace orvik::probes
