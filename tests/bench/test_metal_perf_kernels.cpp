// The Metal kernels of metal/ and the embedded fp16 baseline, compiled as C++ through a CPU stand-in for the
// Metal standard library and run lane by lane: on valid blocks they give the
// codec's reference results (to float-summation tolerance: the kernels add
// across lanes, the references add in index order, some in double), and on
// random bytes every read stays inside its buffer (the sanitizer build checks).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "orvik_codec.h"

#include <metal_stdlib>

namespace mk_turbo3 {
#include "turbo3.metal"
}
namespace mk_turbo4 {
#include "turbo4.metal"
}
namespace mk_tcq {
#include "turbo3_tcq.metal"
}
namespace mk_qjl {
#include "qjl.metal"
}
namespace mk_polar {
#include "polar.metal"
}
namespace mk_fused_tbq {
#include "fused_attn_qjl_tbq.metal"
}
namespace mk_fused_polar {
#include "fused_attn_qjl_polar.metal"
}
namespace mk_fp16 {
#include "fp16_dot_baseline.metal"
}

#include "metal_shim_end.h"

namespace {

using metal::run_grid;
using metal::uint;
using metal::uint2;

std::vector<float> normals(size_t n, uint32_t seed, float sd = 1.0f) {
    std::mt19937 e(seed);
    std::normal_distribution<float> d(0.0f, sd);
    std::vector<float> v(n);
    for (float &x : v) x = d(e);
    return v;
}

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::mt19937 e(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t &b : v) b = uint8_t(e() & 0xFF);
    return v;
}

void expect_close(const std::vector<float> &got, const std::vector<float> &want, float tol, const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(std::isfinite(got[i])) << what << " at " << i;
        ASSERT_NEAR(got[i], want[i], tol * (1.0f + std::fabs(want[i]))) << what << " at " << i;
    }
}

// Relative tolerance of a float sum of 128 terms added in another order: a few
// ulps per term, well under 1e-5 of the magnitude for these sizes.
constexpr float kDotTol = 1e-5f;

// ---- Turbo family -------------------------------------------------------------------

enum class Turbo { t3, t4, tcq };

struct TurboCase {
    Turbo kind;
    const char *name;
    size_t row_bytes;
    uint blocks_per_row;
};

std::vector<uint8_t> turbo_rows(Turbo kind, const std::vector<float> &x, size_t rows, size_t bytes) {
    std::vector<uint8_t> out(rows * bytes);
    for (size_t r = 0; r < rows; ++r) {
        const float *src = x.data() + 128 * r;
        uint8_t *dst = out.data() + bytes * r;
        if (kind == Turbo::t3) orvik_quantize_turbo3_group(src, reinterpret_cast<block_turbo3 *>(dst));
        if (kind == Turbo::t4) orvik_quantize_turbo4_block(src, reinterpret_cast<block_turbo4 *>(dst));
        if (kind == Turbo::tcq) {
            orvik_quantize_turbo3_tcq_block(src, reinterpret_cast<block_turbo3_tcq *>(dst));
        }
    }
    return out;
}

float turbo_reference(Turbo kind, const float *q, const uint8_t *row) {
    if (kind == Turbo::t3) return orvik_dot_q_turbo3(q, reinterpret_cast<const block_turbo3 *>(row));
    if (kind == Turbo::t4) return orvik_dot_q_turbo4(q, reinterpret_cast<const block_turbo4 *>(row));
    return orvik_dot_q_turbo3_tcq(q, reinterpret_cast<const block_turbo3_tcq *>(row));
}

// Single-row kernel (multi = 0) or multi-row kernel with `multi` rows per group,
// on threadgroups of `width` threads from SIMD-group `first_sg` on.
void run_turbo(Turbo kind, const float *q, const uint8_t *rows, float *out, const float *codebook, uint n_rows,
               uint blocks_per_row, uint multi, uint width = 32, uint first_sg = 0) {
    if (multi == 0) {
        const uint32_t a[5] = {128, n_rows, blocks_per_row, 0, 0};
        run_grid(
            n_rows, 1, width,
            [&](uint gx, uint, uint sg, uint t) {
                if (kind == Turbo::t3) {
                    mk_turbo3::kernel_turbo3_dot(q, rows, out, *reinterpret_cast<const mk_turbo3::TurboArgs *>(a), gx,
                                                 t, sg);
                } else if (kind == Turbo::t4) {
                    mk_turbo4::kernel_turbo4_dot(q, rows, out, *reinterpret_cast<const mk_turbo4::TurboArgs *>(a), gx,
                                                 t, sg);
                } else {
                    mk_tcq::kernel_turbo3_tcq_dot(q, rows, out, codebook,
                                                  *reinterpret_cast<const mk_tcq::TurboArgs *>(a), gx, t, sg);
                }
            },
            first_sg);
        return;
    }
    const uint32_t a[6] = {128, n_rows, blocks_per_row, 0, 0, multi};
    run_grid((n_rows + multi - 1) / multi, 1, width,
             [&](uint gx, uint, uint sg, uint t) {
                 if (kind == Turbo::t3) {
                     mk_turbo3::kernel_turbo3_dot_multi(
                         q, rows, out, *reinterpret_cast<const mk_turbo3::TurboMultiArgs *>(a), gx, t, sg);
                 } else if (kind == Turbo::t4) {
                     mk_turbo4::kernel_turbo4_dot_multi(
                         q, rows, out, *reinterpret_cast<const mk_turbo4::TurboMultiArgs *>(a), gx, t, sg);
                 } else {
                     mk_tcq::kernel_turbo3_tcq_dot_multi(
                         q, rows, out, codebook, *reinterpret_cast<const mk_tcq::TurboMultiArgs *>(a), gx, t, sg);
                 }
             },
             first_sg);
}

TEST(MetalKernels, TurboScoresMatchTheReferenceDotProducts) {
    const TurboCase cases[] = {
        {Turbo::t3, "turbo3", 56, 4}, {Turbo::t4, "turbo4", 72, 4}, {Turbo::tcq, "turbo3_tcq", 52, 1}};
    const uint n_rows = 37;  // not a multiple of the blocks per threadgroup below
    const std::vector<float> x = normals(128 * n_rows, 11);
    const std::vector<float> q = normals(128, 12);
    for (const TurboCase &c : cases) {
        const std::vector<uint8_t> rows = turbo_rows(c.kind, x, n_rows, c.row_bytes);
        std::vector<float> want(n_rows);
        for (uint r = 0; r < n_rows; ++r) want[r] = turbo_reference(c.kind, q.data(), rows.data() + c.row_bytes * r);
        for (const uint multi : {0u, 1u, 3u, 32u}) {
            std::vector<float> got(n_rows, NAN);
            run_turbo(c.kind, q.data(), rows.data(), got.data(), ORVIK_TURBO3_TCQ_CODEBOOK, n_rows, c.blocks_per_row,
                      multi);
            expect_close(got, want, kDotTol, std::string(c.name) + " multi=" + std::to_string(multi));
        }
    }
}

// ---- QJL ---------------------------------------------------------------------------------

struct QjlSetup {
    int heads = 4, kv_heads = 2, tokens = 16;
    std::vector<float> proj, sketches;
    std::vector<block_qjl1_256> keys;
    explicit QjlSetup(int n_tokens) : tokens(n_tokens) {
        proj.resize(128 * 256);
        orvik_qjl_make_projection(proj.data(), 7);
        const std::vector<float> k = normals(size_t(128) * kv_heads * tokens, 21);
        keys.resize(size_t(kv_heads) * tokens);
        for (size_t i = 0; i < keys.size(); ++i) orvik_qjl_quantize_row(k.data() + 128 * i, proj.data(), &keys[i]);
        const std::vector<float> qs = normals(size_t(128) * heads, 22);
        sketches.resize(size_t(256) * heads);
        for (int h = 0; h < heads; ++h) {
            orvik_qjl_sketch_query(qs.data() + 128 * h, proj.data(), sketches.data() + 256 * h);
        }
    }
    const uint8_t *key_bytes() const { return reinterpret_cast<const uint8_t *>(keys.data()); }
};

TEST(MetalKernels, QjlScoresMatchTheReference) {
    const QjlSetup s(16);
    std::vector<float> want(size_t(s.heads) * s.tokens);
    orvik_qjl_score_qk(s.sketches.data(), s.keys.data(), s.heads, s.kv_heads, s.tokens, want.data());
    const uint n_tokens = uint(s.tokens);
    for (const uint multi : {0u, 1u, 5u, 16u}) {
        std::vector<float> got(want.size(), NAN);
        if (multi == 0) {
            const mk_qjl::QjlArgs a{uint(s.heads), uint(s.kv_heads), n_tokens, 256};
            run_grid(uint(s.heads), n_tokens, 32, [&](uint gx, uint gy, uint sg, uint t) {
                mk_qjl::kernel_attn_score_qjl1_256(s.sketches.data(), s.key_bytes(), got.data(), a, uint2{gx, gy}, t,
                                                   sg);
            });
        } else {
            const mk_qjl::QjlMultiArgs a{uint(s.heads), uint(s.kv_heads), n_tokens, 256, multi};
            run_grid(uint(s.heads), (n_tokens + multi - 1) / multi, 32, [&](uint gx, uint gy, uint sg, uint t) {
                mk_qjl::kernel_attn_score_qjl1_256_multi(s.sketches.data(), s.key_bytes(), got.data(), a, uint2{gx, gy},
                                                         t, sg);
            });
        }
        expect_close(got, want, kDotTol, "qjl multi=" + std::to_string(multi));
    }
}

// ---- fp16 baseline --------------------------------------------------------------------------

// One threadgroup per block: the dot product of the float query with the
// block's half keys; groups past n_blocks write nothing.
TEST(MetalKernels, Fp16BaselineDotsHalfKeysWithTheQuery) {
    const uint n_blocks = 37, grid = 40;
    const std::vector<float> q = normals(128, 41);
    const std::vector<float> kf = normals(128 * n_blocks, 42);
    std::vector<uint16_t> k(kf.size());
    for (size_t i = 0; i < k.size(); ++i) k[i] = orvik_fp32_to_fp16(kf[i]);
    std::vector<float> want(grid, -7.0f);
    for (uint b = 0; b < n_blocks; ++b) {
        double sum = 0.0;
        for (size_t i = 0; i < 128; ++i) sum += double(orvik_fp16_to_fp32(k[128 * b + i])) * q[i];
        want[b] = float(sum);
    }
    std::vector<float> got(grid, -7.0f);
    const mk_fp16::Fp16RefArgs a{128, n_blocks};
    const auto *halves = reinterpret_cast<const metal::half *>(k.data());
    run_grid(grid, 1, 32, [&](uint gx, uint, uint sg, uint t) {
        mk_fp16::fp16_dot_baseline(q.data(), halves, got.data(), a, gx, t, sg);
    });
    expect_close(got, want, kDotTol, "fp16 baseline");
}

// ---- Polar ---------------------------------------------------------------------------------

TEST(MetalKernels, PolarScoresMatchTheReferenceWithAndWithoutThePreTransform) {
    const uint n_rows = 21;
    const std::vector<float> x = normals(128 * n_rows, 31);
    const std::vector<float> q = normals(128, 32);
    std::vector<float> qh = q;
    orvik_polar_hadamard_inplace(qh.data());
    for (const int use_qjl : {0, 1}) {
        std::vector<block_q4_polar> rows(n_rows);
        orvik_polar_quantize_row(x.data(), rows.data(), int64_t(128) * n_rows, use_qjl);
        std::vector<float> want(n_rows);
        orvik_polar_mul_mv(rows.data(), q.data(), int32_t(n_rows), use_qjl, want.data());
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(rows.data());
        const mk_polar::PolarArgs a{n_rows, 128, uint(use_qjl)};
        for (const bool preht : {false, true}) {
            std::vector<float> got(n_rows, NAN);
            run_grid(n_rows, 1, 32, [&](uint gx, uint, uint sg, uint t) {
                if (preht) {
                    mk_polar::kernel_mul_mv_q4_polar_preht_f32(bytes, qh.data(), got.data(), a, gx, t, sg);
                } else {
                    mk_polar::kernel_mul_mv_q4_polar_f32(bytes, q.data(), got.data(), a, gx, t, sg);
                }
            });
            // The pre-transformed path scores in the rotated domain: another rounding path.
            expect_close(got, want, preht ? 1e-4f : kDotTol,
                         std::string(preht ? "preht" : "polar") + " use_qjl=" + std::to_string(use_qjl));
        }
    }
}

// ---- fused attention -----------------------------------------------------------------------

TEST(MetalKernels, FusedAttentionMatchesTheReference) {
    const QjlSetup s(24);
    const size_t rows = size_t(s.kv_heads) * s.tokens;
    const std::vector<float> v = normals(128 * rows, 41);
    std::vector<block_tbq3> tbq(4 * rows);
    for (size_t i = 0; i < 4 * rows; ++i) orvik_quantize_tbq3_block(v.data() + 32 * i, &tbq[i]);
    std::vector<block_q4_polar> polar(rows);
    const uint32_t scale_bits = 0x3DB504F3u;
    float scale;
    std::memcpy(&scale, &scale_bits, sizeof scale);
    const size_t n_out = size_t(s.heads) * 128;
    for (const int variant : {0, 1}) {
        for (const int use_qjl : {0, 1}) {
            if (variant == 0 && use_qjl == 1) continue;
            std::vector<float> want(n_out, NAN), got(n_out, NAN);
            const uint8_t *values;
            if (variant == 0) {
                orvik_fused_attn_qjl_tbq3(s.sketches.data(), s.keys.data(), tbq.data(), s.heads, s.kv_heads, s.tokens,
                                          want.data(), scale);
                values = reinterpret_cast<const uint8_t *>(tbq.data());
            } else {
                orvik_polar_quantize_row(v.data(), polar.data(), int64_t(128 * rows), use_qjl);
                orvik_fused_attn_qjl_polar(s.sketches.data(), s.keys.data(), polar.data(), s.heads, s.kv_heads,
                                           s.tokens, use_qjl, want.data(), scale);
                values = reinterpret_cast<const uint8_t *>(polar.data());
            }
            const mk_fused_tbq::FusedArgs a{
                128,   256, uint(s.heads),     uint(s.kv_heads), 1, uint(s.tokens), uint(use_qjl), uint(variant),
                scale, 1,   uint(s.tokens - 1)};
            run_grid(uint(s.heads), 1, 32, [&](uint gx, uint gy, uint sg, uint t) {
                if (variant == 0) {
                    mk_fused_tbq::kernel_fused_attn_qjl_tbq3_f32(s.sketches.data(), s.key_bytes(), values, got.data(),
                                                                 a, uint2{gx, gy}, t, sg);
                } else {
                    mk_fused_polar::kernel_fused_attn_qjl_polar_f32(
                        s.sketches.data(), s.key_bytes(), values, got.data(),
                        *reinterpret_cast<const mk_fused_polar::FusedArgs *>(&a), uint2{gx, gy}, t, sg);
                }
            });
            // Online softmax against the two-pass reference: the tolerance the probes use.
            for (size_t i = 0; i < n_out; ++i) {
                ASSERT_TRUE(std::isfinite(got[i])) << "variant " << variant << " at " << i;
                ASSERT_NEAR(got[i], want[i], 1e-3f) << "variant " << variant << " use_qjl " << use_qjl << " at " << i;
            }
        }
    }
}

// The tenth and eleventh record fields: with causal set, the query at cache
// position q_pos sees tokens 0..q_pos only; with n_q_pos queries per head they
// are the last positions ending at q_pos (query row qi * n_heads + h). One key
// head keeps the token layout of a shorter cache, so the reference over fewer
// tokens gives the expected rows.
TEST(MetalKernels, FusedAttentionHonoursTheQueryPosition) {
    const int heads = 2, tokens = 24;
    std::vector<float> proj(128 * 256);
    orvik_qjl_make_projection(proj.data(), 9);
    const std::vector<float> k = normals(128 * tokens, 71);
    std::vector<block_qjl1_256> keys(tokens);
    for (int t = 0; t < tokens; ++t) orvik_qjl_quantize_row(k.data() + 128 * t, proj.data(), &keys[size_t(t)]);
    const std::vector<float> qs = normals(128 * 2 * heads, 72);
    std::vector<float> sketches(256 * 2 * heads);
    for (int i = 0; i < 2 * heads; ++i)
        orvik_qjl_sketch_query(qs.data() + 128 * i, proj.data(), sketches.data() + 256 * i);
    const std::vector<float> v = normals(128 * tokens, 73);
    std::vector<block_tbq3> values(4 * tokens);
    for (int i = 0; i < 4 * tokens; ++i) orvik_quantize_tbq3_block(v.data() + 32 * i, &values[size_t(i)]);
    const float scale = 0.0883883f;
    const uint8_t *key_bytes = reinterpret_cast<const uint8_t *>(keys.data());
    const uint8_t *value_bytes = reinterpret_cast<const uint8_t *>(values.data());
    const uint q_pos = 11;
    std::vector<float> got(2 * heads * 128, NAN);
    const mk_fused_tbq::FusedArgs a{128, 256, uint(heads), 1, 2, uint(tokens), 0, 0, scale, 1, q_pos};
    run_grid(uint(heads), 2, 32, [&](uint gx, uint gy, uint sg, uint t) {
        mk_fused_tbq::kernel_fused_attn_qjl_tbq3_f32(sketches.data(), key_bytes, value_bytes, got.data(), a,
                                                     uint2{gx, gy}, t, sg);
    });
    for (int qi = 0; qi < 2; ++qi) {
        std::vector<float> want(heads * 128);
        const int visible = int(q_pos) - (1 - qi) + 1;  // 11 tokens, then 12
        orvik_fused_attn_qjl_tbq3(sketches.data() + 256 * heads * qi, keys.data(), values.data(), heads, 1, visible,
                                  want.data(), scale);
        for (int i = 0; i < heads * 128; ++i) {
            ASSERT_NEAR(got[size_t(qi * heads * 128 + i)], want[size_t(i)], 1e-3f) << "query " << qi << " at " << i;
        }
    }
}

// Non-finite key norms give the reference's rows: a NaN score makes the
// head's row NaN, a -inf score drops the token, a +inf score or a head
// without any finite score gives a zero row. The infinite norms take their
// sign from head 0's finite score at that token, so that each case lands on
// head 0 as named; every head is compared with the reference. The kernels run
// twice: with IEEE arithmetic, and with the stand-in's fast math (the default
// Metal compile options), under which a test of a computed value's class sees
// a finite value, so that only classes read from stored bits survive.
TEST(MetalKernels, FusedAttentionNonFiniteScoresFollowTheReference) {
    const QjlSetup base(12);
    const int n_tok = base.tokens;
    std::vector<float> head_scores(size_t(base.heads) * n_tok);
    orvik_qjl_score_qk(base.sketches.data(), base.keys.data(), base.heads, base.kv_heads, n_tok, head_scores.data());
    // The bf16 norm that makes head 0's score at token t +inf or -inf.
    auto inf_norm = [&](int t, bool positive) -> uint16_t {
        return ((head_scores[size_t(t)] > 0.0f) == positive) ? 0x7F80 : 0xFF80;
    };
    enum class Row { nan, zero, finite };
    struct Case {
        const char *name;
        std::vector<std::pair<int, uint16_t>> norms;  // (key block, bf16 norm)
        Row head0, head2;                             // head 0 reads key head 0, head 2 key head 1
    };
    std::vector<Case> cases = {
        {"NaN at the first token", {{0, 0x7FC0}}, Row::nan, Row::finite},
        {"NaN after finite tokens", {{5, 0x7FC0}}, Row::nan, Row::finite},
        {"-inf drops one token", {{4, inf_norm(4, false)}}, Row::finite, Row::finite},
        {"-inf at the first token", {{0, inf_norm(0, false)}}, Row::finite, Row::finite},
        {"+inf after finite tokens", {{7, inf_norm(7, true)}}, Row::zero, Row::finite},
        {"-inf, then +inf", {{2, inf_norm(2, false)}, {9, inf_norm(9, true)}}, Row::zero, Row::finite},
        {"every token of key head 1 NaN", {}, Row::finite, Row::zero},
    };
    for (int t = 0; t < n_tok; ++t) cases.back().norms.push_back({n_tok + t, 0x7FC0});

    const size_t rows = size_t(base.kv_heads) * n_tok;
    const std::vector<float> v = normals(128 * rows, 81);
    std::vector<block_tbq3> tbq(4 * rows);
    for (size_t i = 0; i < 4 * rows; ++i) orvik_quantize_tbq3_block(v.data() + 32 * i, &tbq[i]);
    std::vector<block_q4_polar> polar(rows);
    orvik_polar_quantize_row(v.data(), polar.data(), int64_t(128 * rows), 1);
    const float scale = 0.0883883f;
    const size_t n_out = size_t(base.heads) * 128;
    auto row_kind = [](const float *r) {
        if (std::isnan(r[0])) return Row::nan;
        for (int i = 0; i < 128; ++i) {
            if (r[i] != 0.0f) return Row::finite;
        }
        return Row::zero;
    };
    for (const Case &c : cases) {
        std::vector<block_qjl1_256> keys = base.keys;
        for (const auto &[block, norm] : c.norms) keys[size_t(block)].norm = norm;
        const uint8_t *key_bytes = reinterpret_cast<const uint8_t *>(keys.data());
        for (const uint variant : {0u, 1u}) {
            const std::string what = std::string(c.name) + ", variant " + std::to_string(variant);
            std::vector<float> want(n_out, -7.0f), got(n_out);
            if (variant == 0) {
                orvik_fused_attn_qjl_tbq3(base.sketches.data(), keys.data(), tbq.data(), base.heads, base.kv_heads,
                                          n_tok, want.data(), scale);
            } else {
                orvik_fused_attn_qjl_polar(base.sketches.data(), keys.data(), polar.data(), base.heads, base.kv_heads,
                                           n_tok, 1, want.data(), scale);
            }
            ASSERT_EQ(row_kind(want.data()), c.head0) << what << ": the fixture misses head 0";
            ASSERT_EQ(row_kind(want.data() + 256), c.head2) << what << ": the fixture misses head 2";
            const mk_fused_tbq::FusedArgs a{
                128, 256, uint(base.heads), uint(base.kv_heads), 1, uint(n_tok), 1, variant, scale, 0, 0};
            for (const bool fast : {false, true}) {
                const std::string how = what + (fast ? ", fast math" : ", IEEE");
                std::fill(got.begin(), got.end(), -7.0f);
                metal::fast_math = fast;
                run_grid(uint(base.heads), 1, 32, [&](uint gx, uint gy, uint sg, uint t) {
                    if (variant == 0) {
                        mk_fused_tbq::kernel_fused_attn_qjl_tbq3_f32(base.sketches.data(), key_bytes,
                                                                     reinterpret_cast<const uint8_t *>(tbq.data()),
                                                                     got.data(), a, uint2{gx, gy}, t, sg);
                    } else {
                        mk_fused_polar::kernel_fused_attn_qjl_polar_f32(
                            base.sketches.data(), key_bytes, reinterpret_cast<const uint8_t *>(polar.data()),
                            got.data(), *reinterpret_cast<const mk_fused_polar::FusedArgs *>(&a), uint2{gx, gy}, t, sg);
                    }
                });
                metal::fast_math = false;
                for (size_t i = 0; i < n_out; ++i) {
                    if (std::isnan(want[i])) {
                        ASSERT_TRUE(std::isnan(got[i])) << how << " at " << i << ": got " << got[i];
                    } else {
                        ASSERT_TRUE(std::isfinite(got[i])) << how << " at " << i << ": got " << got[i];
                        ASSERT_NEAR(got[i], want[i], 1e-3f) << how << " at " << i;
                    }
                }
            }
        }
    }
}

// ---- SIMD-groups ------------------------------------------------------------------------------

// The kernels take their lane from [[thread_index_in_simdgroup]] and work in
// SIMD-group 0 only ([[simdgroup_index_in_threadgroup]]), so a threadgroup of
// several SIMD-groups (the threadgroup sweep dispatches up to 256 threads)
// gives the bits of a 32-lane one, and its other SIMD-groups alone write
// nothing.
TEST(MetalKernels, OnlyTheFirstSimdGroupOfAThreadgroupWorks) {
    const QjlSetup s(10);
    const uint heads = uint(s.heads), kv = uint(s.kv_heads), tokens = uint(s.tokens);
    const uint n_rows = kv * tokens;
    const std::vector<float> x = normals(128 * n_rows, 91);
    const std::vector<float> q = normals(128, 92);
    const std::vector<uint8_t> t3 = turbo_rows(Turbo::t3, x, n_rows, 56);
    const std::vector<uint8_t> t4 = turbo_rows(Turbo::t4, x, n_rows, 72);
    const std::vector<uint8_t> tcq = turbo_rows(Turbo::tcq, x, n_rows, 52);
    std::vector<block_q4_polar> polar(n_rows);
    orvik_polar_quantize_row(x.data(), polar.data(), int64_t(128) * n_rows, 1);
    const uint8_t *polar_bytes = reinterpret_cast<const uint8_t *>(polar.data());
    std::vector<block_tbq3> tbq(4 * size_t(n_rows));
    for (size_t i = 0; i < tbq.size(); ++i) orvik_quantize_tbq3_block(x.data() + 32 * i, &tbq[i]);
    const uint8_t *tbq_bytes = reinterpret_cast<const uint8_t *>(tbq.data());
    std::vector<uint16_t> k_half(x.size());
    for (size_t i = 0; i < x.size(); ++i) k_half[i] = orvik_fp32_to_fp16(x[i]);
    const auto *halves = reinterpret_cast<const metal::half *>(k_half.data());

    using Run = std::function<void(float *out, uint width, uint first_sg)>;
    struct Launch {
        const char *name;
        size_t n_out;
        Run run;
    };
    const mk_polar::PolarArgs pa{n_rows, 128, 1};
    const mk_fp16::Fp16RefArgs fa{128, n_rows};
    const mk_qjl::QjlArgs qa{heads, kv, tokens, 256};
    const mk_qjl::QjlMultiArgs qma{heads, kv, tokens, 256, 3};
    const mk_fused_tbq::FusedArgs fused{128, 256, heads, kv, 1, tokens, 1, 0, 0.0883883f, 1, tokens - 1};
    mk_fused_polar::FusedArgs fpa;
    std::memcpy(&fpa, &fused, sizeof fpa);
    fpa.variant = 1;
    const Launch launches[] = {
        {"turbo3", n_rows,
         [&](float *o, uint w, uint f) { run_turbo(Turbo::t3, q.data(), t3.data(), o, nullptr, n_rows, 4, 0, w, f); }},
        {"turbo4 multi", n_rows,
         [&](float *o, uint w, uint f) { run_turbo(Turbo::t4, q.data(), t4.data(), o, nullptr, n_rows, 4, 3, w, f); }},
        {"turbo3_tcq", n_rows,
         [&](float *o, uint w, uint f) {
             run_turbo(Turbo::tcq, q.data(), tcq.data(), o, ORVIK_TURBO3_TCQ_CODEBOOK, n_rows, 1, 0, w, f);
         }},
        {"qjl", size_t(heads) * tokens,
         [&](float *o, uint w, uint f) {
             run_grid(
                 heads, tokens, w,
                 [&](uint gx, uint gy, uint sg, uint t) {
                     mk_qjl::kernel_attn_score_qjl1_256(s.sketches.data(), s.key_bytes(), o, qa, uint2{gx, gy}, t, sg);
                 },
                 f);
         }},
        {"qjl multi", size_t(heads) * tokens,
         [&](float *o, uint w, uint f) {
             run_grid(
                 heads, (tokens + 2) / 3, w,
                 [&](uint gx, uint gy, uint sg, uint t) {
                     mk_qjl::kernel_attn_score_qjl1_256_multi(s.sketches.data(), s.key_bytes(), o, qma, uint2{gx, gy},
                                                              t, sg);
                 },
                 f);
         }},
        {"polar", n_rows,
         [&](float *o, uint w, uint f) {
             run_grid(
                 n_rows, 1, w,
                 [&](uint gx, uint, uint sg, uint t) {
                     mk_polar::kernel_mul_mv_q4_polar_f32(polar_bytes, q.data(), o, pa, gx, t, sg);
                 },
                 f);
         }},
        {"polar_preht", n_rows,
         [&](float *o, uint w, uint f) {
             run_grid(
                 n_rows, 1, w,
                 [&](uint gx, uint, uint sg, uint t) {
                     mk_polar::kernel_mul_mv_q4_polar_preht_f32(polar_bytes, q.data(), o, pa, gx, t, sg);
                 },
                 f);
         }},
        {"fp16_dot_baseline", n_rows,
         [&](float *o, uint w, uint f) {
             run_grid(
                 n_rows, 1, w,
                 [&](uint gx, uint, uint sg, uint t) {
                     mk_fp16::fp16_dot_baseline(q.data(), halves, o, fa, gx, t, sg);
                 },
                 f);
         }},
        {"fused tbq3", size_t(heads) * 128,
         [&](float *o, uint w, uint f) {
             run_grid(
                 heads, 1, w,
                 [&](uint gx, uint gy, uint sg, uint t) {
                     mk_fused_tbq::kernel_fused_attn_qjl_tbq3_f32(s.sketches.data(), s.key_bytes(), tbq_bytes, o, fused,
                                                                  uint2{gx, gy}, t, sg);
                 },
                 f);
         }},
        {"fused polar", size_t(heads) * 128,
         [&](float *o, uint w, uint f) {
             run_grid(
                 heads, 1, w,
                 [&](uint gx, uint gy, uint sg, uint t) {
                     mk_fused_polar::kernel_fused_attn_qjl_polar_f32(s.sketches.data(), s.key_bytes(), polar_bytes, o,
                                                                     fpa, uint2{gx, gy}, t, sg);
                 },
                 f);
         }},
    };
    for (const Launch &l : launches) {
        std::vector<float> one(l.n_out, -7.0f);
        l.run(one.data(), 32, 0);
        for (const float v : one) ASSERT_TRUE(std::isfinite(v) && v != -7.0f) << l.name;
        for (const uint width : {64u, 256u}) {
            std::vector<float> wide(l.n_out, -7.0f);
            l.run(wide.data(), width, 0);
            EXPECT_EQ(0, std::memcmp(wide.data(), one.data(), one.size() * sizeof(float)))
                << l.name << " width " << width;
            std::vector<float> rest(l.n_out, -7.0f);
            l.run(rest.data(), width, 1);
            for (const float v : rest)
                ASSERT_EQ(v, -7.0f) << l.name << ": SIMD-groups from 1 on, width " << width << ", wrote an output";
        }
    }
}

// ---- random bytes ----------------------------------------------------------------------------

// Every buffer holds random bytes and is exactly as large as the record says:
// the kernels must finish without reading or writing outside (the sanitizer
// build turns any stray access into a failure). Threadgroups of 64 stand for
// the threadgroup sweep.
TEST(MetalKernels, RandomBlockBytesStayInsideTheBuffers) {
    const uint n = 45;
    const std::vector<float> q = normals(128, 51);
    const std::vector<float> codebook = normals(512, 52, 0.18f);
    for (const TurboCase &c : {TurboCase{Turbo::t3, "turbo3", 56, 4}, TurboCase{Turbo::t4, "turbo4", 72, 4},
                               TurboCase{Turbo::tcq, "turbo3_tcq", 52, 1}}) {
        const std::vector<uint8_t> rows = noise(n * c.row_bytes, 53);
        for (const uint multi : {0u, 4u, 32u}) {
            std::vector<float> out(n);
            run_turbo(c.kind, q.data(), rows.data(), out.data(), codebook.data(), n, c.blocks_per_row, multi);
        }
    }
    const uint heads = 4, kv = 2, tokens = 9;
    const std::vector<float> sketches = normals(256 * heads, 54);
    const std::vector<uint8_t> keys = noise(size_t(kv) * tokens * 34, 55);
    for (const uint width : {32u, 64u}) {
        std::vector<float> scores(heads * tokens);
        const mk_qjl::QjlArgs a{heads, kv, tokens, 256};
        run_grid(heads, tokens, width, [&](uint gx, uint gy, uint sg, uint t) {
            mk_qjl::kernel_attn_score_qjl1_256(sketches.data(), keys.data(), scores.data(), a, uint2{gx, gy}, t, sg);
        });
        const std::vector<uint8_t> prow = noise(n * 82, 56);
        std::vector<float> out(n);
        for (const uint use_qjl : {0u, 1u}) {
            const mk_polar::PolarArgs pa{n, 128, use_qjl};
            run_grid(n, 1, width, [&](uint gx, uint, uint sg, uint t) {
                mk_polar::kernel_mul_mv_q4_polar_f32(prow.data(), q.data(), out.data(), pa, gx, t, sg);
                mk_polar::kernel_mul_mv_q4_polar_preht_f32(prow.data(), q.data(), out.data(), pa, gx, t, sg);
            });
        }
    }
    const mk_qjl::QjlMultiArgs ma{heads, kv, tokens, 256, 4};
    std::vector<float> scores(heads * tokens);
    run_grid(heads, (tokens + 3) / 4, 32, [&](uint gx, uint gy, uint sg, uint t) {
        mk_qjl::kernel_attn_score_qjl1_256_multi(sketches.data(), keys.data(), scores.data(), ma, uint2{gx, gy}, t, sg);
    });
    const std::vector<uint8_t> tbq = noise(size_t(kv) * tokens * 56, 57);
    const std::vector<uint8_t> pol = noise(size_t(kv) * tokens * 82, 58);
    for (const uint variant : {0u, 1u}) {
        std::vector<float> out(heads * 128);
        const mk_fused_tbq::FusedArgs a{128, 256, heads, kv, 1, tokens, 1, variant, 0.0883883f, 1, tokens - 1};
        run_grid(heads, 1, 32, [&](uint gx, uint gy, uint sg, uint t) {
            if (variant == 0) {
                mk_fused_tbq::kernel_fused_attn_qjl_tbq3_f32(sketches.data(), keys.data(), tbq.data(), out.data(), a,
                                                             uint2{gx, gy}, t, sg);
            } else {
                mk_fused_polar::kernel_fused_attn_qjl_polar_f32(
                    sketches.data(), keys.data(), pol.data(), out.data(),
                    *reinterpret_cast<const mk_fused_polar::FusedArgs *>(&a), uint2{gx, gy}, t, sg);
            }
        });
    }
}

// Records that do not describe the buffers' format are refused without a write.
TEST(MetalKernels, RecordsOutsideTheFormatWriteNothing) {
    const std::vector<float> q(128, 1.0f);
    const std::vector<uint8_t> rows = noise(4 * 56, 61);
    std::vector<float> out(4, -7.0f);
    const mk_turbo3::TurboArgs bad_dim{64, 4, 4, 0, 0};
    run_grid(4, 1, 32, [&](uint gx, uint, uint sg, uint t) {
        mk_turbo3::kernel_turbo3_dot(q.data(), rows.data(), out.data(), bad_dim, gx, t, sg);
    });
    for (const float o : out) EXPECT_EQ(o, -7.0f);
    const std::vector<float> sketches(256 * 3, 1.0f);
    const std::vector<uint8_t> keys = noise(2 * 34, 62);
    std::vector<float> scores(6, -7.0f);
    const mk_qjl::QjlArgs bad_ratio{3, 2, 2, 256};  // 3 heads over 2 key heads
    run_grid(3, 2, 32, [&](uint gx, uint gy, uint sg, uint t) {
        mk_qjl::kernel_attn_score_qjl1_256(sketches.data(), keys.data(), scores.data(), bad_ratio, uint2{gx, gy}, t,
                                           sg);
    });
    for (const float s : scores) EXPECT_EQ(s, -7.0f);
}

}  // namespace
