// The codec's attention functions (QJL scores, fused attention over TBQ3 and
// Polar values) with arbitrary counts and bytes. Counts a function must
// refuse come with no input buffers at all, so reading any of them crashes,
// and the output must stay untouched. For accepted counts each query head
// must get exactly what a one-head call over its key/value head gives.
//
// Input: a mode byte (small counts or raw 32-bit counts), the counts, the
// scale and the residual flag from the end; floats for the sketches and bytes
// for keys and values from the front, repeated as needed.
#include "fuzz_util.h"
#include "orvik_codec.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

namespace {

constexpr int D = ORVIK_HEAD_DIM;
constexpr int M = ORVIK_QJL_PROJ_DIM;
constexpr size_t kOut = 8 * D;  // output floats given to a refused call

struct Counts {
    int32_t heads, kv, tokens;
    bool valid() const { return heads >= 1 && kv >= 1 && tokens >= 1 && heads % kv == 0; }
};

enum Fn { kScores, kTbq3, kPolar };

void call(Fn fn, const float *q, const block_qjl1_256 *k, const block_tbq3 *vt, const block_q4_polar *vp, Counts c,
          int use_qjl, float scale, float *out) {
    switch (fn) {
    case kScores: orvik_qjl_score_qk(q, k, c.heads, c.kv, c.tokens, out); break;
    case kTbq3: orvik_fused_attn_qjl_tbq3(q, k, vt, c.heads, c.kv, c.tokens, out, scale); break;
    case kPolar: orvik_fused_attn_qjl_polar(q, k, vp, c.heads, c.kv, c.tokens, use_qjl, out, scale); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    Counts c{};
    if (in.ConsumeBool()) {
        c.heads = in.ConsumeIntegral<int32_t>();
        c.kv = in.ConsumeIntegral<int32_t>();
        c.tokens = in.ConsumeIntegral<int32_t>();
    } else {
        c.heads = in.ConsumeIntegralInRange<int32_t>(-1, 8);
        c.kv = in.ConsumeIntegralInRange<int32_t>(-1, 8);
        c.tokens = in.ConsumeIntegralInRange<int32_t>(-1, 64);
    }
    const Fn fn = static_cast<Fn>(in.ConsumeIntegralInRange<int>(0, 2));
    const int use_qjl = in.ConsumeBool() ? 1 : 0;
    const float scale = in.ConsumeFloatingPoint<float>();
    const std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();

    const std::vector<float> sentinel(kOut, -7.25f);
    if (!c.valid()) {
        std::vector<float> out = sentinel;
        call(fn, nullptr, nullptr, nullptr, nullptr, c, use_qjl, scale, out.data());
        FUZZ_CHECK(std::memcmp(out.data(), sentinel.data(), kOut * sizeof(float)) == 0,
                   "fn %d wrote output for refused counts %d/%d x %d", fn, c.heads, c.kv, c.tokens);
        return 0;
    }
    if (c.heads > 8 || c.tokens > 64) return 0;  // valid, but larger than the buffers made here

    const size_t rows = static_cast<size_t>(c.kv) * static_cast<size_t>(c.tokens);
    const size_t nq = static_cast<size_t>(c.heads) * M;
    // Sketch floats from the front of the bytes, then keys and values after them.
    const std::vector<float> q = fuzz::floats(rest.data(), rest.size(), nq);
    const size_t used = std::min(rest.size(), nq * sizeof(float));
    const std::vector<uint8_t> bytes =
        fuzz::cycled(rest.data() + used, rest.size() - used,
                     rows * (sizeof(block_qjl1_256) + 4 * sizeof(block_tbq3) + sizeof(block_q4_polar)));
    std::vector<block_qjl1_256> keys(rows);
    std::vector<block_tbq3> tbq3(4 * rows);
    std::vector<block_q4_polar> polar(rows);
    size_t at = 0;
    std::memcpy(keys.data(), bytes.data() + at, keys.size() * sizeof keys[0]);
    at += keys.size() * sizeof keys[0];
    std::memcpy(tbq3.data(), bytes.data() + at, tbq3.size() * sizeof tbq3[0]);
    at += tbq3.size() * sizeof tbq3[0];
    std::memcpy(polar.data(), bytes.data() + at, polar.size() * sizeof polar[0]);

    const size_t per_head = fn == kScores ? static_cast<size_t>(c.tokens) : static_cast<size_t>(D);
    std::vector<float> out(static_cast<size_t>(c.heads) * per_head);
    call(fn, q.data(), keys.data(), tbq3.data(), polar.data(), c, use_qjl, scale, out.data());

    // One head on its own: its sketch over its key/value head's rows.
    const int32_t group = c.heads / c.kv;
    std::vector<float> one(per_head);
    const int32_t h = static_cast<int32_t>(rest.size() % static_cast<size_t>(c.heads));
    {
        const size_t kv = static_cast<size_t>(h / group);
        const size_t first = kv * static_cast<size_t>(c.tokens);
        call(fn, q.data() + static_cast<size_t>(h) * M, keys.data() + first, tbq3.data() + 4 * first,
             polar.data() + first, Counts{1, 1, c.tokens}, use_qjl, scale, one.data());
        for (size_t i = 0; i < per_head; ++i)
            FUZZ_CHECK(fuzz::bits(out[static_cast<size_t>(h) * per_head + i]) == fuzz::bits(one[i]),
                       "fn %d, %d/%d x %d: head %d element %zu differs from a one-head call", fn, c.heads, c.kv,
                       c.tokens, h, i);
    }
    return 0;
}
