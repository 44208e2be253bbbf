// The Vulkan backend of the tensor layer on the machine's device (lavapipe in
// CI), with the validation layer on (ORVIK_VK_VALIDATION=1 from the test's
// environment): device listing, support, and every operation against the CPU
// backend on shapes the probes do not use (more heads, odd token counts whose
// block bytes are not whole words).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml-vulkan.h"
#include "ggml.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

struct Context {
    ggml_context *ctx;
    Context() {
        ggml_init_params p{16u << 20, nullptr, true};
        ctx = ggml_init(p);
    }
    ~Context() { ggml_free(ctx); }
};

std::vector<float> pattern(size_t n, float a, float b) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = std::sin(a * static_cast<float>(i)) + 0.3f * std::cos(b * static_cast<float>(i));
    return v;
}

int count_lines(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

struct OpCase {
    const char *name;
    ggml_op op;
    ggml_type k_type;
    int q_dim;
    bool use_qjl;
};

// Builds the case's node over H query heads, KV key heads and T tokens.
ggml_tensor *build(ggml_context *ctx, const OpCase &c, int H, int KV, int T, int P, ggml_tensor **q, ggml_tensor **k,
                   ggml_tensor **v) {
    *q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.q_dim, H, P, 1);
    *k = ggml_new_tensor_4d(ctx, c.k_type, 128, T, KV, 1);
    *v = nullptr;
    switch (c.op) {
    case GGML_OP_ATTN_SCORE_QJL: return ggml_attn_score_qjl(ctx, *q, *k, KV);
    case GGML_OP_ATTN_SCORE_TBQ: return ggml_attn_score_tbq(ctx, *q, *k, KV);
    case GGML_OP_ATTN_SCORE_POLAR: return ggml_attn_score_polar(ctx, *q, *k, KV, c.use_qjl);
    case GGML_OP_ATTN_SCORE_POLAR_PREHT: return ggml_attn_score_polar_preht(ctx, *q, *k, KV, c.use_qjl);
    case GGML_OP_FUSED_ATTN_QJL_TBQ:
        *v = ggml_new_tensor_4d(ctx, GGML_TYPE_TBQ3, 128, T, KV, 1);
        return ggml_fused_attn_qjl_tbq(ctx, *q, *k, *v, KV, 0.088388346f);
    default: return nullptr;
    }
}

const std::vector<OpCase> kOps = {
    {"qjl", GGML_OP_ATTN_SCORE_QJL, GGML_TYPE_QJL1_256, 256, false},
    {"turbo3", GGML_OP_ATTN_SCORE_TBQ, GGML_TYPE_TBQ3, 128, false},
    {"turbo4", GGML_OP_ATTN_SCORE_TBQ, GGML_TYPE_TURBO4, 128, false},
    {"turbo3_tcq", GGML_OP_ATTN_SCORE_TBQ, GGML_TYPE_TURBO3_TCQ, 128, false},
    {"polar", GGML_OP_ATTN_SCORE_POLAR, GGML_TYPE_Q4_POLAR, 128, false},
    {"polar qjl", GGML_OP_ATTN_SCORE_POLAR, GGML_TYPE_Q4_POLAR, 128, true},
    {"polar preht", GGML_OP_ATTN_SCORE_POLAR_PREHT, GGML_TYPE_Q4_POLAR, 128, true},
    {"fused", GGML_OP_FUSED_ATTN_QJL_TBQ, GGML_TYPE_QJL1_256, 256, false},
};

// Runs the node on one backend and returns its output (empty on failure).
std::vector<float> run_on(ggml_backend_t backend, const OpCase &c, int H, int KV, int T) {
    Context cx;
    ggml_tensor *q, *k, *v;
    ggml_tensor *node = build(cx.ctx, c, H, KV, T, 1, &q, &k, &v);
    if (node == nullptr || !ggml_backend_supports_op(backend, node)) return {};
    ggml_cgraph *g = ggml_new_graph(cx.ctx);
    ggml_build_forward_expand(g, node);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(cx.ctx, backend);
    if (buf == nullptr) return {};

    const size_t rows = static_cast<size_t>(KV) * static_cast<size_t>(T);
    const std::vector<float> qv = pattern(static_cast<size_t>(c.q_dim) * static_cast<size_t>(H), 0.037f, 0.11f);
    const std::vector<float> kv = pattern(rows * 128, 0.013f, 0.071f);
    std::vector<unsigned char> kb(ggml_row_size(c.k_type, 128) * rows);
    ggml_quantize_chunk(c.k_type, kv.data(), kb.data(), 0, static_cast<int64_t>(rows), 128, nullptr);
    ggml_backend_tensor_set(q, qv.data(), 0, qv.size() * sizeof(float));
    ggml_backend_tensor_set(k, kb.data(), 0, kb.size());
    if (v != nullptr) {
        const std::vector<float> vv = pattern(rows * 128, 0.029f, 0.053f);
        std::vector<unsigned char> vb(ggml_row_size(GGML_TYPE_TBQ3, 128) * rows);
        ggml_quantize_chunk(GGML_TYPE_TBQ3, vv.data(), vb.data(), 0, static_cast<int64_t>(rows), 128, nullptr);
        ggml_backend_tensor_set(v, vb.data(), 0, vb.size());
    }
    std::vector<float> out;
    if (ggml_backend_graph_compute(backend, g) == GGML_STATUS_SUCCESS) {
        out.resize(static_cast<size_t>(ggml_nelements(node)));
        ggml_backend_tensor_get(node, out.data(), 0, out.size() * sizeof(float));
    }
    ggml_backend_buffer_free(buf);
    return out;
}

// One backend lives until the process exits, so that the loader keeps the
// driver mapped: the software driver's own allocations are then reported
// from its module, which the sanitized build's leak suppressions name, and
// not from addresses of a driver already unloaded. Held in a global, it is
// reachable and no leak itself.
ggml_backend_t g_keep_driver_loaded = ggml_backend_vk_init(0);

TEST(VulkanBackend, ListsDevicesAndRefusesBadIndices) {
    ASSERT_NE(g_keep_driver_loaded, nullptr);
    ASSERT_GE(ggml_backend_vk_get_device_count(), 1);
    char desc[256];
    std::memset(desc, 'x', sizeof desc);
    ggml_backend_vk_get_device_description(0, desc, sizeof desc);
    EXPECT_GT(std::strlen(desc), 0u);
    char small[4];
    ggml_backend_vk_get_device_description(0, small, sizeof small);
    EXPECT_EQ(std::strlen(small), 3u) << "truncated and terminated";
    ggml_backend_vk_get_device_description(9999, desc, sizeof desc);
    EXPECT_STREQ(desc, "");

    CaptureStderr();
    ggml_backend_t none = ggml_backend_vk_init(9999);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(none, nullptr);
    EXPECT_NE(err.find("[ggml-vulkan]"), std::string::npos) << err;
}

TEST(VulkanBackend, AdvertisesExactlyTheCompressedAttentionOps) {
    ggml_backend_t vk = ggml_backend_vk_init(0);
    ASSERT_NE(vk, nullptr);
    for (const OpCase &c : kOps) {
        Context cx;
        ggml_tensor *q, *k, *v;
        EXPECT_TRUE(ggml_backend_supports_op(vk, build(cx.ctx, c, 4, 2, 8, 1, &q, &k, &v))) << c.name;
        // Several query positions per call are not taken on this backend.
        ggml_tensor *multi = build(cx.ctx, c, 4, 2, 8, 3, &q, &k, &v);
        ASSERT_NE(multi, nullptr) << c.name;
        EXPECT_FALSE(ggml_backend_supports_op(vk, multi)) << c.name;
    }
    Context cx;
    ggml_tensor *q = ggml_new_tensor_4d(cx.ctx, GGML_TYPE_F32, 128, 1, 4, 1);
    ggml_tensor *k = ggml_new_tensor_4d(cx.ctx, GGML_TYPE_F16, 128, 16, 2, 1);
    ggml_tensor *v = ggml_new_tensor_4d(cx.ctx, GGML_TYPE_F16, 128, 16, 2, 1);
    ggml_tensor *fa = ggml_flash_attn_ext(cx.ctx, q, k, v, nullptr, 0.088388346f, 0.0f, 0.0f);
    ASSERT_NE(fa, nullptr);
    EXPECT_FALSE(ggml_backend_supports_op(vk, fa));
    EXPECT_FALSE(ggml_backend_supports_op(vk, q));
    EXPECT_EQ(ggml_backend_vk_validation_messages(vk), 0);
    ggml_backend_free(vk);
}

// Flash attention over compressed keys and values runs on the CPU backend
// only: the device says so through supports_op, and a graph holding such a
// node is refused with one line, before anything is bound or dispatched.
TEST(VulkanBackend, RefusesCompressedFlashAttentionInOneLine) {
    ggml_backend_t vk = ggml_backend_vk_init(0);
    ASSERT_NE(vk, nullptr);
    const ggml_type pairs[][2] = {{GGML_TYPE_TURBO4, GGML_TYPE_TBQ3},
                                  {GGML_TYPE_TBQ3, GGML_TYPE_Q4_POLAR},
                                  {GGML_TYPE_QJL1_256, GGML_TYPE_F16},
                                  {GGML_TYPE_F16, GGML_TYPE_TBQ4}};
    for (const auto &kv : pairs) {
        Context cx;
        ggml_tensor *q = ggml_new_tensor_4d(cx.ctx, GGML_TYPE_F32, 128, 1, 4, 1);
        ggml_tensor *k = ggml_new_tensor_4d(cx.ctx, kv[0], 128, 16, 2, 1);
        ggml_tensor *v = ggml_new_tensor_4d(cx.ctx, kv[1], 128, 16, 2, 1);
        ggml_tensor *fa = ggml_flash_attn_ext(cx.ctx, q, k, v, nullptr, 0.088388346f, 0.0f, 0.0f);
        ASSERT_NE(fa, nullptr) << ggml_type_name(kv[0]) << " x " << ggml_type_name(kv[1]);
        EXPECT_FALSE(ggml_backend_supports_op(vk, fa));
        ggml_cgraph *g = ggml_new_graph(cx.ctx);
        ggml_build_forward_expand(g, fa);
        CaptureStderr();
        EXPECT_EQ(ggml_backend_graph_compute(vk, g), GGML_STATUS_FAILED);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(count_lines(err, "FLASH_ATTN_EXT"), 1) << err;
    }
    EXPECT_EQ(ggml_backend_vk_validation_messages(vk), 0);
    ggml_backend_free(vk);
}

// Every operation on the device agrees with the CPU backend on several head
// and token counts; 0.002 because each side is within 0.001 of the reference.
TEST(VulkanBackend, MatchesTheCpuBackendOnOtherShapes) {
    ggml_backend_t vk = ggml_backend_vk_init(0);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(vk, nullptr);
    ASSERT_NE(cpu, nullptr);
    struct Shape {
        int H, KV, T;
    };
    for (const Shape s : {Shape{8, 2, 37}, Shape{3, 1, 1}, Shape{6, 3, 129}}) {
        for (const OpCase &c : kOps) {
            SCOPED_TRACE(std::string(c.name) + " H=" + std::to_string(s.H) + " KV=" + std::to_string(s.KV) +
                         " T=" + std::to_string(s.T));
            const std::vector<float> got = run_on(vk, c, s.H, s.KV, s.T);
            const std::vector<float> want = run_on(cpu, c, s.H, s.KV, s.T);
            ASSERT_FALSE(want.empty());
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_TRUE(std::isfinite(got[i])) << i;
                ASSERT_NEAR(got[i], want[i], 0.002f) << "output " << i;
            }
        }
    }
    EXPECT_EQ(ggml_backend_vk_validation_messages(vk), 0);
    ggml_backend_free(cpu);
    ggml_backend_free(vk);
}

// A buffer may outlive the backend that allocated it: its tensors still read
// back what was written, and freeing it afterwards releases its memory on a
// device that is still there.
TEST(VulkanBackend, BufferOutlivesItsBackend) {
    for (const char *staging : {"0", "1"}) {
        SCOPED_TRACE(std::string("ORVIK_VK_FORCE_STAGING=") + staging);
        ASSERT_EQ(setenv("ORVIK_VK_FORCE_STAGING", staging, 1), 0);
        ggml_backend_t vk = ggml_backend_vk_init(0);
        ASSERT_NE(vk, nullptr);
        Context cx;
        ggml_tensor *t = ggml_new_tensor_4d(cx.ctx, GGML_TYPE_F32, 128, 3, 1, 1);
        ASSERT_NE(t, nullptr);
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(cx.ctx, vk);
        ASSERT_NE(buf, nullptr);
        const std::vector<float> in = pattern(384, 0.05f, 0.7f);
        ggml_backend_tensor_set(t, in.data(), 0, in.size() * sizeof(float));
        EXPECT_EQ(ggml_backend_vk_validation_messages(vk), 0);
        ggml_backend_free(vk);
        std::vector<float> out(in.size(), 0.0f);
        ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
        EXPECT_EQ(out, in);
        ggml_backend_buffer_free(buf);
    }
    unsetenv("ORVIK_VK_FORCE_STAGING");
}

// Reads and writes past a tensor's end are refused with one line each and
// touch neither the tensor nor its neighbour in the same device buffer.
TEST(VulkanBackend, TensorCopiesStayWithinTheTensor) {
    ggml_backend_t vk = ggml_backend_vk_init(0);
    ASSERT_NE(vk, nullptr);
    Context cx;
    ggml_tensor *a = ggml_new_tensor_4d(cx.ctx, GGML_TYPE_F32, 128, 1, 1, 1);
    ggml_tensor *b = ggml_new_tensor_4d(cx.ctx, GGML_TYPE_F32, 128, 1, 1, 1);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(cx.ctx, vk);
    ASSERT_NE(buf, nullptr);
    const std::vector<float> va = pattern(128, 0.1f, 0.2f), vb = pattern(128, 0.3f, 0.4f);
    ggml_backend_tensor_set(a, va.data(), 0, 512);
    ggml_backend_tensor_set(b, vb.data(), 0, 512);
    struct Case {
        size_t offset, size;
    };
    const std::vector<float> junk(130, 9.0f);
    for (const Case c : {Case{510, 4}, Case{512, 4}, Case{0, 516}, Case{SIZE_MAX - 1, 4}}) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " size " + std::to_string(c.size));
        std::vector<float> got(130, -1.0f);
        CaptureStderr();
        ggml_backend_tensor_set(a, junk.data(), c.offset, c.size);
        ggml_backend_tensor_get(a, got.data(), c.offset, c.size);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(got, std::vector<float>(130, -1.0f)) << "nothing read";
        EXPECT_EQ(count_lines(err, "ggml_backend_tensor_set: bytes ["), 1) << err;
        EXPECT_EQ(count_lines(err, "ggml_backend_tensor_get: bytes ["), 1) << err;
        EXPECT_EQ(count_lines(err, "outside tensor"), 2) << err;
    }
    std::vector<float> ra(128), rb(128);
    ggml_backend_tensor_get(a, ra.data(), 0, 512);
    ggml_backend_tensor_get(b, rb.data(), 0, 512);
    EXPECT_EQ(ra, va);
    EXPECT_EQ(rb, vb);
    ggml_backend_buffer_free(buf);
    ggml_backend_free(vk);
}

// A tensor whose data is not in this backend's memory is refused with a
// status, not computed from wrong memory.
TEST(VulkanBackend, RefusesTensorsOutsideItsBuffers) {
    ggml_backend_t vk = ggml_backend_vk_init(0);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(vk, nullptr);
    ASSERT_NE(cpu, nullptr);
    Context cx;
    ggml_tensor *q, *k, *v;
    ggml_tensor *node = build(cx.ctx, kOps[0], 4, 2, 8, 1, &q, &k, &v);
    ggml_cgraph *g = ggml_new_graph(cx.ctx);
    ggml_build_forward_expand(g, node);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(cx.ctx, cpu);
    ASSERT_NE(buf, nullptr);
    CaptureStderr();
    EXPECT_EQ(ggml_backend_graph_compute(vk, g), GGML_STATUS_FAILED);
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("not in a buffer of this Vulkan backend"), std::string::npos) << err;
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
    ggml_backend_free(vk);
}

}  // namespace

// Values of the backend's switches that it does not understand are reported
// once per process (however many backends are created), with what is used
// instead; values it understands, and empty ones, say nothing. Each case runs
// in a child process, since the report is once per process.
TEST(VulkanBackendSwitches, UnknownValuesAreReportedOnce) {
    // The children re-execute the test binary, which a user-mode emulator
    // cannot do from inside it, and a forked child of a process that holds
    // the software driver's threads crashes there. The switches' parsing has
    // nothing of the architecture in it; the native stages cover it.
    if (ORVIK_TEST_EMULATOR[0] != '\0')
        GTEST_SKIP() << "needs re-executable children (not under " << ORVIK_TEST_EMULATOR << ")";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *name, *value;
        const char *line;  // the expected report, or nullptr for none
    };
    const std::string align = "[ggml-vulkan] ORVIK_VK_OFFSET_ALIGNMENT='";
    const char *const kAlignUsed = "' is not understood (expected a power of two); using the device's alignment, ";
    const Case cases[] = {
        {"ORVIK_VK_FORCE_STAGING", "yes",
         "[ggml-vulkan] ORVIK_VK_FORCE_STAGING='yes' is not understood (expected 0 or 1); using 0\n"},
        {"ORVIK_VK_FORCE_STAGING", "1 ",
         "[ggml-vulkan] ORVIK_VK_FORCE_STAGING='1 ' is not understood (expected 0 or 1); using 0\n"},
        {"ORVIK_VK_FORCE_STAGING", "1", nullptr},
        {"ORVIK_VK_FORCE_STAGING", "0", nullptr},
        {"ORVIK_VK_FORCE_STAGING", "", nullptr},
        {"ORVIK_VK_OFFSET_ALIGNMENT", "48", kAlignUsed},
        {"ORVIK_VK_OFFSET_ALIGNMENT", "abc", kAlignUsed},
        {"ORVIK_VK_OFFSET_ALIGNMENT", "256k", kAlignUsed},
        {"ORVIK_VK_OFFSET_ALIGNMENT", "0", kAlignUsed},
        {"ORVIK_VK_OFFSET_ALIGNMENT", "-256", kAlignUsed},
        {"ORVIK_VK_OFFSET_ALIGNMENT", "36893488147419103232", kAlignUsed},  // 2^65
        {"ORVIK_VK_OFFSET_ALIGNMENT", "256", nullptr},
        {"ORVIK_VK_OFFSET_ALIGNMENT", "4", nullptr},  // below the device's: no effect
        {"ORVIK_VK_OFFSET_ALIGNMENT", "", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "='" + c.value + "'");
        std::string want;
        if (c.line == kAlignUsed) want = align + c.value + c.line;
        else if (c.line != nullptr) want = c.line;
        EXPECT_EXIT(
            {
                setenv(c.name, c.value, 1);
                for (int i = 0; i < 2; ++i) {
                    ggml_backend_t vk = ggml_backend_vk_init(0);
                    if (vk == nullptr) std::exit(3);
                    ggml_backend_free(vk);
                }
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), ::testing::Truly([&](const std::string &err) {
                // Only this variable's lines count (the driver may print its own).
                const int n = count_lines(err, c.name);
                if (want.empty()) return n == 0;
                // The device's alignment ends the line: digits, then the newline.
                const size_t at = err.find(want);
                return n == 1 && at != std::string::npos &&
                       (c.line != kAlignUsed || (err[at + want.size()] >= '0' && err[at + want.size()] <= '9'));
            }));
    }
}
