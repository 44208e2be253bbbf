// The fused kernels' one scratch allocation: counts are validated before it,
// so a call that computes nothing allocates nothing (with n_tokens near
// INT32_MAX and no query heads it used to ask for 16 GiB first).
//
// The program is linked with --wrap=malloc: every malloc call of the codec's
// static library goes through __wrap_malloc below, which counts the calls
// made while a test is watching.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvik_codec.h"

extern "C" void *__real_malloc(size_t size);

namespace {
bool g_watching = false;
int g_calls = 0;
size_t g_last_size = 0;
}  // namespace

extern "C" void *__wrap_malloc(size_t size) {
    if (g_watching) {
        ++g_calls;
        g_last_size = size;
    }
    return __real_malloc(size);
}

namespace {

struct Watch {
    Watch() {
        g_calls = 0;
        g_last_size = 0;
        g_watching = true;
    }
    ~Watch() { g_watching = false; }
};

void run(int kind, const float *q, const block_qjl1_256 *k, const void *v, int32_t heads, int32_t kv, int32_t tokens,
         float *out) {
    if (kind == 0) {
        orvik_fused_attn_qjl_tbq3(q, k, static_cast<const block_tbq3 *>(v), heads, kv, tokens, out, 1.0f);
    } else {
        orvik_fused_attn_qjl_polar(q, k, static_cast<const block_q4_polar *>(v), heads, kv, tokens, 1, out, 1.0f);
    }
}

TEST(FusedAttnAlloc, InvalidCountsReturnBeforeAllocating) {
    struct Case {
        int32_t heads, kv, tokens;
    } cases[] = {
        {0, 2, INT32_MAX},   // no query heads
        {-2, 2, INT32_MAX},  // negative multiples of n_kv_heads
        {-4, 2, INT32_MAX}, {INT32_MIN, 1, INT32_MAX},
        {0, 1, 4},          {3, 2, INT32_MAX},  // not a multiple
        {2, 4, INT32_MAX},                      // more key heads than query heads
        {2, 0, INT32_MAX},  {2, 2, 0},
    };
    for (int kind : {0, 1}) {
        for (const Case &c : cases) {
            // No inputs at all: a kernel that read one would crash.
            std::vector<float> out(4 * ORVIK_HEAD_DIM, -7.0f);
            {
                Watch w;
                run(kind, nullptr, nullptr, nullptr, c.heads, c.kv, c.tokens, out.data());
            }
            EXPECT_EQ(g_calls, 0) << "kind " << kind << " " << c.heads << "/" << c.kv << "x" << c.tokens
                                  << " asked for " << g_last_size << " bytes";
            for (float x : out) ASSERT_EQ(x, -7.0f);
        }
    }
}

TEST(FusedAttnAlloc, ValidCallAllocatesItsScratchOnce) {
    // Shows that the wrapper sees the kernels' allocation at all.
    std::vector<float> q(ORVIK_QJL_PROJ_DIM, 0.5f), out(ORVIK_HEAD_DIM);
    std::vector<block_qjl1_256> keys(5, block_qjl1_256{});
    std::vector<block_tbq3> tbq3(4 * 5, block_tbq3{});
    std::vector<block_q4_polar> polar(5, block_q4_polar{});
    for (int kind : {0, 1}) {
        const void *v = kind == 0 ? static_cast<const void *>(tbq3.data()) : static_cast<const void *>(polar.data());
        {
            Watch w;
            run(kind, q.data(), keys.data(), v, 1, 1, 5, out.data());
        }
        EXPECT_EQ(g_calls, 1) << "kind " << kind;
        EXPECT_EQ(g_last_size, 2 * 5 * sizeof(float)) << "kind " << kind;
    }
}

}  // namespace
