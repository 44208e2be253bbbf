// Every exported codec function against the independent scalar model of
// oracle_model.cpp, bit for bit: blocks byte for byte, floats by bit pattern
// (NaNs by class), over seeded rows that reach every tie, range edge and
// non-finite path, and random block bytes. Whatever has a SIMD kernel runs at
// every level this machine runs (one format table, one test per level), so
// each level is checked against the model rather than against another level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bits.h"
#include "oracle_model.h"
#include "orvik_codec.h"
#include "simd_level_test.h"

namespace {

using orvik_test::bits;
using orvik_test::first_diff;
using orvik_test::from_bits;
using orvik_test::same;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kScale = 4;  // the sanitized build runs a quarter of the cases
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
constexpr int kScale = 4;
#  else
constexpr int kScale = 1;
#  endif
#else
constexpr int kScale = 1;
#endif

std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", p[i]);
        s += buf;
    }
    return s;
}

#define EXPECT_FLOATS(a, b, n, what)                                                                                   \
  do {                                                                                                                 \
    const long d_ = first_diff((a), (b), (n));                                                                         \
    EXPECT_EQ(d_, -1) << what << ": element " << d_ << " lib " << std::hex << (d_ >= 0 ? bits((a)[d_]) : 0u)           \
                      << " model " << (d_ >= 0 ? bits((b)[d_]) : 0u) << std::dec;                                      \
  } while (0)

#define EXPECT_BYTES(a, b, n, what)                                                                                    \
  EXPECT_TRUE(std::memcmp((a), (b), (n)) == 0)                                                                         \
      << what << "\n lib   " << hex(reinterpret_cast<const uint8_t *>(a), (n)) << "\n model "                          \
      << hex(reinterpret_cast<const uint8_t *>(b), (n))

// ---------------------------------------------------------------- inputs

// One kind of row: a name and a generator of 128 floats.
struct RowKind {
    const char *name;
    void (*fill)(std::mt19937 &, float *);
};

float gauss(std::mt19937 &r) {
    std::normal_distribution<float> nd(0.0f, 1.0f);
    return nd(r);
}
float unif(std::mt19937 &r) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    return u(r);
}
template <class T>
const T &pick(std::mt19937 &r, const T *tab, size_t n) {
    return tab[r() % n];
}

const RowKind kRowKinds[] = {
    {"gaussian",
     [](std::mt19937 &r, float *x) {
         for (int i = 0; i < 128; ++i) x[i] = gauss(r);
     }},
    {"uniform",
     [](std::mt19937 &r, float *x) {
         for (int i = 0; i < 128; ++i) x[i] = unif(r) * 3.0f;
     }},
    {"tiny",
     [](std::mt19937 &r, float *x) {
         for (int i = 0; i < 128; ++i) x[i] = gauss(r) * 1e-20f;
     }},
    {"subnormal",
     [](std::mt19937 &r, float *x) {
         for (int i = 0; i < 128; ++i) x[i] = from_bits((r() & 0x807FFFFFu));
     }},
    {"near norm floor",
     [](std::mt19937 &r, float *x) {
         // norms around 1e-10 and around the half subnormal edge
         const float s = (r() & 1) ? 8.8e-12f : 3e-9f;
         for (int i = 0; i < 128; ++i) x[i] = gauss(r) * s;
     }},
    {"huge",
     [](std::mt19937 &r, float *x) {
         // values near the half range and norms beyond it
         for (int i = 0; i < 128; ++i) x[i] = unif(r) * 65504.0f;
     }},
    {"very huge",
     [](std::mt19937 &r, float *x) {
         for (int i = 0; i < 128; ++i) x[i] = gauss(r) * 1e19f;
     }},
    {"zeros",
     [](std::mt19937 &r, float *x) {
         for (int i = 0; i < 128; ++i) x[i] = (r() & 1) ? 0.0f : -0.0f;
     }},
    {"repeated",
     [](std::mt19937 &r, float *x) {
         const float v = gauss(r);
         for (int i = 0; i < 128; ++i) x[i] = (r() % 4 == 0) ? -v : v;
     }},
    {"small integers",
     [](std::mt19937 &r, float *x) {
         // transforms of small integers are exact, so ties in the index choice abound
         for (int i = 0; i < 128; ++i) x[i] = static_cast<float>(static_cast<int>(r() % 5) - 2);
     }},
    {"fork pattern",
     [](std::mt19937 &r, float *x) {
         // each sub-block c times the fork signs: one spike, 31 exact zeros after the transform
         for (int k = 0; k < 4; ++k) {
             const float c = gauss(r);
             for (int j = 0; j < 32; ++j) x[32 * k + j] = c * static_cast<float>(ORVIK_TBQ_SIGNS_32_FORK[j]);
         }
     }},
    {"table entries",
     [](std::mt19937 &r, float *x) {
         // raw values placed on every table's entries and thresholds
         const float *tabs[] = {om::C3, om::MID3, om::C4, om::MID4, om::TBQ3CB, om::POLAR_C, om::POLAR_B};
         const int lens[] = {8, 7, 16, 15, 8, 16, 15};
         for (int i = 0; i < 128; ++i) {
             const int t = static_cast<int>(r() % 7);
             x[i] = tabs[t][r() % static_cast<unsigned>(lens[t])];
         }
     }},
    {"one nan",
     [](std::mt19937 &r, float *x) {
         for (int i = 0; i < 128; ++i) x[i] = gauss(r);
         x[r() % 128] = from_bits(0x7FC00000u | (r() & 0x803FFFFFu));
     }},
    {"one infinity",
     [](std::mt19937 &r, float *x) {
         for (int i = 0; i < 128; ++i) x[i] = gauss(r);
         x[r() % 128] = (r() & 1) ? INFINITY : -INFINITY;
     }},
    {"infinities",
     [](std::mt19937 &r, float *x) {
         for (int i = 0; i < 128; ++i) x[i] = (r() & 1) ? INFINITY : -INFINITY;
     }},
    {"sparse mixed",
     [](std::mt19937 &r, float *x) {
         // one sub-block of zeros, one of non-finite values, the rest Gaussian
         for (int i = 0; i < 128; ++i) x[i] = gauss(r);
         const int z = static_cast<int>(r() % 4);
         for (int j = 0; j < 32; ++j) x[32 * z + j] = 0.0f;
         const int n = (z + 1 + static_cast<int>(r() % 3)) % 4;
         x[32 * n + static_cast<int>(r() % 32)] = (r() & 1) ? NAN : INFINITY;
     }},
};

struct Row {
    std::string kind;
    std::vector<float> x;
};

std::vector<Row> make_rows(uint32_t seed, int per_kind) {
    std::mt19937 r(seed);
    std::vector<Row> rows;
    for (const RowKind &k : kRowKinds) {
        for (int i = 0; i < per_kind; ++i) {
            Row row{k.name, std::vector<float>(128)};
            k.fill(r, row.x.data());
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

std::vector<uint8_t> random_bytes(std::mt19937 &r, size_t n) {
    std::vector<uint8_t> b(n);
    for (uint8_t &v : b) v = static_cast<uint8_t>(r());
    return b;
}

std::vector<float> random_query(std::mt19937 &r, int n) {
    std::vector<float> q(static_cast<size_t>(n));
    for (float &v : q) v = gauss(r);
    return q;
}

// ---------------------------------------------------------------- the formats

template <class B>
const B *as(const uint8_t *p) {
    return static_cast<const B *>(static_cast<const void *>(p));
}
template <class B>
B *as(uint8_t *p) {
    return static_cast<B *>(static_cast<void *>(p));
}

// The four blocks of a TBQ value row, each decoded from a heap copy of exactly
// its size, so that the sanitizer build sees any read past a block.
template <class B, void (*Decode)(const B *, float *)>
void decode_blocks(const uint8_t *row, float *out) {
    for (int k = 0; k < 4; ++k) {
        const std::unique_ptr<uint8_t[]> b(new uint8_t[sizeof(B)]);
        std::memcpy(b.get(), row + sizeof(B) * k, sizeof(B));
        Decode(as<B>(b.get()), out + 32 * k);
    }
}

// One format as both sides see it, one 128-value row at a time: the library's
// quantiser, decoder (to 128 floats in its return domain) and dot product
// with a 128-float query, and the model's, over the same bytes. `scales` are
// the offsets of the row's half scales or norm.
struct Format {
    const char *name;
    size_t row_bytes;
    std::vector<size_t> scales;
    void (*quantize)(const float *x, uint8_t *row);
    void (*model_quantize)(const float *x, uint8_t *row);
    void (*decode)(const uint8_t *row, float *out);  // nullptr: checked under another name
    void (*model_decode)(const uint8_t *row, float *out);
    float (*dot)(const float *q, const uint8_t *row);  // nullptr: none
    float (*model_dot)(const float *q, const uint8_t *row);
};

const std::vector<Format> &formats() {
    static const std::vector<Format> f = {
        {"turbo3",
         56,
         {0, 14, 28, 42},
         [](const float *x, uint8_t *b) { orvik_quantize_turbo3_group(x, as<block_turbo3>(b)); },
         om::quantize_turbo3,
         [](const uint8_t *b, float *y) { orvik_dequantize_turbo3_group(as<block_turbo3>(b), y); },
         om::dequantize_turbo3,
         [](const float *q, const uint8_t *b) { return orvik_dot_q_turbo3(q, as<block_turbo3>(b)); },
         om::dot_turbo3},
        {"turbo4",
         72,
         {0, 18, 36, 54},
         [](const float *x, uint8_t *b) { orvik_quantize_turbo4_block(x, as<block_turbo4>(b)); },
         om::quantize_turbo4,
         [](const uint8_t *b, float *y) { orvik_dequantize_turbo4_block(as<block_turbo4>(b), y); },
         om::dequantize_turbo4,
         [](const float *q, const uint8_t *b) { return orvik_dot_q_turbo4(q, as<block_turbo4>(b)); },
         om::dot_turbo4},
        {"turbo3_tcq",
         52,
         {0},
         [](const float *x, uint8_t *b) { orvik_quantize_turbo3_tcq_block(x, as<block_turbo3_tcq>(b)); },
         om::quantize_tcq,
         [](const uint8_t *b, float *y) { orvik_dequantize_turbo3_tcq_block(as<block_turbo3_tcq>(b), y); },
         om::dequantize_tcq,
         [](const float *q, const uint8_t *b) { return orvik_dot_q_turbo3_tcq(q, as<block_turbo3_tcq>(b)); },
         om::dot_tcq},
        {"tbq3",
         56,
         {0, 14, 28, 42},
         [](const float *x, uint8_t *b) {
             for (int k = 0; k < 4; ++k) orvik_quantize_tbq3_block(x + 32 * k, as<block_tbq3>(b) + k);
         },
         [](const float *x, uint8_t *b) {
             for (int k = 0; k < 4; ++k) om::quantize_tbq3(x + 32 * k, b + 14 * k);
         },
         decode_blocks<block_tbq3, orvik_tbq3_decode_block_uncond>,
         [](const uint8_t *b, float *y) {
             for (int k = 0; k < 4; ++k) om::decode_tbq3(b + 14 * k, y + 32 * k);
         },
         nullptr,
         nullptr},
        // The row function gives exactly the four blocks.
        {"tbq3 row",
         56,
         {0, 14, 28, 42},
         [](const float *x, uint8_t *b) { orvik_quantize_tbq3_row(x, as<block_tbq3>(b)); },
         [](const float *x, uint8_t *b) {
             for (int k = 0; k < 4; ++k) om::quantize_tbq3(x + 32 * k, b + 14 * k);
         },
         nullptr,
         nullptr,
         nullptr,
         nullptr},
        {"tbq4",
         72,
         {0, 18, 36, 54},
         [](const float *x, uint8_t *b) {
             for (int k = 0; k < 4; ++k) orvik_quantize_tbq4_block(x + 32 * k, as<block_tbq4>(b) + k);
         },
         [](const float *x, uint8_t *b) {
             for (int k = 0; k < 4; ++k) om::quantize_tbq4(x + 32 * k, b + 18 * k);
         },
         decode_blocks<block_tbq4, orvik_tbq4_decode_block_uncond>,
         [](const uint8_t *b, float *y) {
             for (int k = 0; k < 4; ++k) om::decode_tbq4(b + 18 * k, y + 32 * k);
         },
         nullptr,
         nullptr},
        {"tbq4 row",
         72,
         {0, 18, 36, 54},
         [](const float *x, uint8_t *b) { orvik_quantize_tbq4_row(x, as<block_tbq4>(b)); },
         [](const float *x, uint8_t *b) {
             for (int k = 0; k < 4; ++k) om::quantize_tbq4(x + 32 * k, b + 18 * k);
         },
         nullptr,
         nullptr,
         nullptr,
         nullptr},
        {"int8",
         136,
         {0, 34, 68, 102},
         [](const float *x, uint8_t *b) {
             for (int k = 0; k < 4; ++k) orvik_quantize_q8_0_block(x + 32 * k, as<block_q8_0>(b) + k);
         },
         [](const float *x, uint8_t *b) {
             for (int k = 0; k < 4; ++k) om::quantize_q8_0(x + 32 * k, b + 34 * k);
         },
         decode_blocks<block_q8_0, orvik_dequantize_q8_0_block>,
         [](const uint8_t *b, float *y) {
             for (int k = 0; k < 4; ++k) om::dequantize_q8_0(b + 34 * k, y + 32 * k);
         },
         nullptr,
         nullptr},
        {"int4",
         72,
         {0, 18, 36, 54},
         [](const float *x, uint8_t *b) {
             for (int k = 0; k < 4; ++k) orvik_quantize_q4_0_block(x + 32 * k, as<block_q4_0>(b) + k);
         },
         [](const float *x, uint8_t *b) {
             for (int k = 0; k < 4; ++k) om::quantize_q4_0(x + 32 * k, b + 18 * k);
         },
         decode_blocks<block_q4_0, orvik_dequantize_q4_0_block>,
         [](const uint8_t *b, float *y) {
             for (int k = 0; k < 4; ++k) om::dequantize_q4_0(b + 18 * k, y + 32 * k);
         },
         nullptr,
         nullptr},
        {"polar",
         82,
         {0},
         [](const float *x, uint8_t *b) { orvik_polar_quantize_row(x, as<block_q4_polar>(b), 128, 0); },
         [](const float *x, uint8_t *b) { om::polar_quantize(x, b, 128, 0); },
         [](const uint8_t *b, float *y) { orvik_polar_dequantize_row(as<block_q4_polar>(b), y, 128, 0); },
         [](const uint8_t *b, float *y) { om::polar_dequantize(b, y, 128, 0); },
         [](const float *q, const uint8_t *b) {
             float s;
             orvik_polar_mul_mv(as<block_q4_polar>(b), q, 1, 0, &s);
             return s;
         },
         [](const float *q, const uint8_t *b) {
             float s;
             om::polar_mul_mv(b, q, 1, 0, &s);
             return s;
         }},
        {"polar + residual bit",
         82,
         {0},
         [](const float *x, uint8_t *b) { orvik_polar_quantize_row(x, as<block_q4_polar>(b), 128, 1); },
         [](const float *x, uint8_t *b) { om::polar_quantize(x, b, 128, 1); },
         [](const uint8_t *b, float *y) { orvik_polar_dequantize_row(as<block_q4_polar>(b), y, 128, 1); },
         [](const uint8_t *b, float *y) { om::polar_dequantize(b, y, 128, 1); },
         [](const float *q, const uint8_t *b) {
             float s;
             orvik_polar_mul_mv(as<block_q4_polar>(b), q, 1, 1, &s);
             return s;
         },
         [](const float *q, const uint8_t *b) {
             float s;
             om::polar_mul_mv(b, q, 1, 1, &s);
             return s;
         }},
    };
    return f;
}

// Quantises x with both sides into outputs first filled with 0xAB (so a byte
// left unwritten shows) and compares the bytes.
void expect_quantised_alike(const Format &f, const float *x, const std::string &what) {
    std::vector<uint8_t> lib(f.row_bytes, 0xAB), model(f.row_bytes, 0xAB);
    f.quantize(x, lib.data());
    f.model_quantize(x, model.data());
    EXPECT_BYTES(lib.data(), model.data(), f.row_bytes, f.name << " " << what);
}

// ---------------------------------------------------------------- tables and halves

TEST(OracleTables, ExportedTablesMatchTheFormatDefinitions) {
    struct Tab {
        const char *name;
        const float *lib;
        const float *model;
        int n;
    };
    float fork[32];
    for (int i = 0; i < 32; ++i) fork[i] = static_cast<float>(ORVIK_TBQ_SIGNS_32_FORK[i]);
    const Tab tabs[] = {
        {"signs1", ORVIK_TURBO_WHT_SIGNS1, om::SIGNS1, 128},
        {"signs2", ORVIK_TURBO_WHT_SIGNS2, om::SIGNS2, 128},
        {"fork", fork, om::FORK, 32},
        {"centroids3", ORVIK_TURBO_CENTROIDS_3BIT, om::C3, 8},
        {"mid3", ORVIK_TURBO_MID_3BIT, om::MID3, 7},
        {"centroids4", ORVIK_TURBO_CENTROIDS_4BIT, om::C4, 16},
        {"mid4", ORVIK_TURBO_MID_4BIT, om::MID4, 15},
        {"tbq3", ORVIK_TBQ3_CODEBOOK, om::TBQ3CB, 8},
        {"tbq4", ORVIK_TBQ4_CODEBOOK, om::TBQ4CB, 16},
        {"polar centroids", ORVIK_POLAR_Q4_CENTROIDS, om::POLAR_C, 16},
        {"polar boundaries", ORVIK_POLAR_Q4_BOUNDARIES, om::POLAR_B, 15},
    };
    for (const Tab &t : tabs) EXPECT_FLOATS(t.lib, t.model, static_cast<size_t>(t.n), t.name);
    // The rows of the trellis codebook that the format fixes.
    const struct {
        int first;
        float v[8];
    } runs[] = {
        {0,
         {-0.14559399f, -0.09062801f, -0.054925077f, -0.03699251f, -0.006363985f, 0.026264573f, 0.067378916f,
          0.121981815f}},
        {8,
         {-0.18648055f, -0.106522456f, -0.052047577f, -0.011695214f, 0.021953275f, 0.059698727f, 0.09831437f,
          0.16083933f}},
        {416,
         {-0.08661132f, -0.045195263f, -0.016098704f, 0.012780116f, 0.040476497f, 0.074102715f, 0.074102715f,
          0.1263553f}},
        {504,
         {-0.16471463f, -0.089491285f, -0.037574016f, 0.004444791f, 0.039293647f, 0.07845859f, 0.12893885f,
          0.23508036f}},
    };
    for (const auto &r : runs) EXPECT_FLOATS(ORVIK_TURBO3_TCQ_CODEBOOK + r.first, r.v, 8, "tcq run " << r.first);
    EXPECT_EQ(ORVIK_TURBO3_TCQ_CODEBOOK[240], -0.2727287f);
    EXPECT_EQ(ORVIK_TURBO3_TCQ_CODEBOOK[295], 0.28612965f);
    float signs[128], model[128];
    orvik_polar_qjl_signs(signs);
    om::polar_signs(model);
    EXPECT_FLOATS(signs, model, 128, "polar residual signs");
    // Relations the format states between tables: each Polar boundary is the
    // float midpoint of its two centroids; the TBQ4 codebook holds the Turbo4
    // centroids but is a table of its own.
    for (int k = 0; k < 15; ++k) {
        const float mid = (ORVIK_POLAR_Q4_CENTROIDS[k] + ORVIK_POLAR_Q4_CENTROIDS[k + 1]) / 2.0f;
        EXPECT_EQ(bits(ORVIK_POLAR_Q4_BOUNDARIES[k]), bits(mid)) << "polar boundary " << k;
    }
    EXPECT_NE(static_cast<const void *>(ORVIK_TBQ4_CODEBOOK), static_cast<const void *>(ORVIK_TURBO_CENTROIDS_4BIT));
}

TEST(OracleHalf, EveryHalfAndFloatEdges) {
    for (uint32_t h = 0; h < 0x10000; ++h) {
        const float a = orvik_fp16_to_fp32(static_cast<uint16_t>(h));
        const float b = om::f16_to_f32(static_cast<uint16_t>(h));
        ASSERT_EQ(bits(a), bits(b)) << "half " << std::hex << h;
    }
    // Every exponent with mantissas at and around the rounding edges, then random patterns.
    std::vector<uint32_t> pats;
    for (uint32_t e = 0; e < 256; ++e)
        for (uint32_t m : {0u, 1u, 0xFFFu, 0x1000u, 0x1001u, 0x1FFFu, 0x2000u, 0x3000u, 0x7FE000u, 0x7FEFFFu, 0x7FF000u,
                           0x7FFFFFu, 0x400000u, 0x3FFFFFu})
            for (uint32_t s : {0u, 0x80000000u}) pats.push_back(s | (e << 23) | m);
    std::mt19937 r(5);
    for (int i = 0; i < 200000 / kScale; ++i) pats.push_back(static_cast<uint32_t>(r()));
    for (uint32_t p : pats)
        ASSERT_EQ(orvik_fp32_to_fp16(from_bits(p)), om::f32_to_f16(from_bits(p))) << "float " << std::hex << p;
}

// ---------------------------------------------------------------- every level

// Under ORVIK_SIMD (set by the CTest registrations that run this test) the
// codec's own choice is the cap and still matches the model.
TEST(OracleSimdEnv, EnvironmentCapHoldsAndMatchesTheModel) {
    const char *env = std::getenv("ORVIK_SIMD");
    if (!env) GTEST_SKIP() << "ORVIK_SIMD not set";
    const int cap = orvik_simd_parse(env);
    ASSERT_GE(cap, 0) << env;
    if (orvik_simd_runs(cap)) {
        EXPECT_EQ(orvik_simd_level(), cap) << "cap " << env;
    }
    for (const Row &row : make_rows(7, 2))
        for (const Format &f : formats()) expect_quantised_alike(f, row.x.data(), row.kind);
}

// One SIMD level per instance, the whole codec forced to it; a level this
// machine lacks is reported as skipped.
class OracleLevel : public orvik_test::CodecLevelTest {};

TEST_P(OracleLevel, RotationsAndQuantisersOnSeededRows) {
    const auto rows = make_rows(1000 + static_cast<uint32_t>(GetParam()), 24 / kScale);
    for (size_t n = 0; n < rows.size(); ++n) {
        const float *x = rows[n].x.data();
        const std::string what = rows[n].kind + " row " + std::to_string(n);
        float a[128], b[128];
        std::memcpy(a, x, sizeof a);
        std::memcpy(b, x, sizeof b);
        orvik_turbo_rotate_forward(a);
        om::rotate_forward(b);
        EXPECT_FLOATS(a, b, 128, "rotate " << what);
        // The step the Turbo3 and TCQ quantisers share, with its norm.
        const float na = turbo_kernels()->normalize_rotate(x, a), nb = om::normalise_rotate(x, b);
        EXPECT_FLOATS(a, b, 128, "normalise and rotate " << what);
        EXPECT_TRUE(same(na, nb)) << "norm " << what;
        for (const Format &f : formats()) expect_quantised_alike(f, x, what);
        if (HasFailure()) return;
    }
}

// Random bytes in every field, every scale field also set to zero, negative
// zero, infinities, a NaN and the smallest subnormal, and all-ones rows.
TEST_P(OracleLevel, DecodersAndDotsOnRandomBytes) {
    const uint16_t special[] = {0x0000, 0x8000, 0x7C00, 0xFC00, 0x7E01, 0x0001};
    std::mt19937 r(77 + static_cast<uint32_t>(GetParam()));
    for (const Format &f : formats()) {
        if (!f.decode) continue;
        for (int n = 0; n < 2000 / kScale; ++n) {
            // A heap row of exactly the format's size: the sanitizer build
            // turns any read past it into a failure.
            const std::unique_ptr<uint8_t[]> row(new uint8_t[f.row_bytes]);
            const std::vector<uint8_t> bytes = random_bytes(r, f.row_bytes);
            std::memcpy(row.get(), bytes.data(), f.row_bytes);
            if (n % 9 < 6) {
                for (size_t at : f.scales) std::memcpy(row.get() + at, &special[n % 9], 2);
            } else if (n % 9 == 6) {
                std::memset(row.get(), 0xFF, f.row_bytes);
            }
            const std::vector<uint8_t> before(row.get(), row.get() + f.row_bytes);
            const std::string what = std::string(f.name) + " " + hex(row.get(), f.row_bytes);
            float a[128], b[128];
            f.decode(row.get(), a);
            f.model_decode(row.get(), b);
            EXPECT_FLOATS(a, b, 128, "decode " << what);
            if (f.dot) {
                const auto q = random_query(r, 128);
                EXPECT_TRUE(same(f.dot(q.data(), row.get()), f.model_dot(q.data(), row.get()))) << "dot " << what;
            }
            EXPECT_EQ(std::memcmp(row.get(), before.data(), f.row_bytes), 0) << "block modified " << what;
            if (HasFailure()) return;
        }
    }
}

// ---- rows whose values land exactly on a decision edge

// The value each quantiser compares against its table, for all 128 positions,
// computed with the model's steps.
void pre_turbo3(const float *x, float *y) { om::normalise_rotate(x, y); }

void pre_sub32(const float *x, float *y) {  // Turbo4 and TBQ: y = v / rms per 32-value block
    for (int k = 0; k < 4; ++k) {
        float v[32];
        for (int j = 0; j < 32; ++j) v[j] = x[32 * k + j] * om::FORK[j];
        om::hadamard32(v);
        float acc = 0.0f;
        for (int j = 0; j < 32; ++j) acc = std::fma(v[j], v[j], acc);
        const float ms = acc * 0.03125f;
        const float rms = std::sqrt(ms);
        const float inv = 1.0f / rms;
        for (int j = 0; j < 32; ++j) y[32 * k + j] = inv * v[j];
    }
}

void pre_polar(const float *x, float *y) {
    double ss = 0.0;
    for (int j = 0; j < 128; ++j) {
        const double v = static_cast<double>(x[j]);
        const double sq = v * v;
        ss = ss + sq;
    }
    const float norm = static_cast<float>(std::sqrt(ss));
    const float inv = 1.0f / norm;
    for (int j = 0; j < 128; ++j) y[j] = x[j] * inv;
    om::polar_hadamard(y);
}

// A value is a tie when it equals a threshold, or (nearest-entry codebooks)
// when it equals an entry or its two rounded distances to neighbouring entries agree.
bool tie_on(float y, const float *t, int n) {
    for (int i = 0; i < n; ++i)
        if (y == t[i]) return true;
    return false;
}
bool tie_nearest(float y, const float *cb, int n) {
    for (int i = 0; i + 1 < n; ++i) {
        if (y == cb[i] || y == cb[i + 1]) return true;
        if (y > cb[i] && y < cb[i + 1]) {
            const float dl = y - cb[i];
            const float dh = cb[i + 1] - y;
            return dl == dh;
        }
    }
    return false;
}

struct TieCase {
    const char *name;
    void (*pre)(const float *, float *);
    std::vector<float> targets;  // values the bisection aims at
    bool nearest;                // tie_nearest on `table`, else tie_on `targets`
    const float *table;
    int table_n;
};

// Rows x = A + t (B - A) between two random rows, with t tuned ulp by ulp
// until some position's decision value is an exact tie.
std::vector<std::vector<float>> hunt_ties(const TieCase &tc, uint32_t seed, int want) {
    std::mt19937 r(seed);
    std::vector<std::vector<float>> found;
    std::vector<float> A(128), B(128), x(128), y(128), ya(128), yb(128);
    auto mix = [&](float t) {
        for (int j = 0; j < 128; ++j) {
            const float d = B[static_cast<size_t>(j)] - A[static_cast<size_t>(j)];
            const float p = t * d;
            x[static_cast<size_t>(j)] = A[static_cast<size_t>(j)] + p;
        }
        tc.pre(x.data(), y.data());
    };
    auto is_tie = [&](float v) {
        return tc.nearest ? tie_nearest(v, tc.table, tc.table_n)
                          : tie_on(v, tc.targets.data(), static_cast<int>(tc.targets.size()));
    };
    for (int attempt = 0; attempt < 200 && static_cast<int>(found.size()) < want; ++attempt) {
        for (int j = 0; j < 128; ++j) A[static_cast<size_t>(j)] = gauss(r), B[static_cast<size_t>(j)] = gauss(r);
        tc.pre(A.data(), ya.data());
        tc.pre(B.data(), yb.data());
        for (int i = 0; i < 128 && static_cast<int>(found.size()) < want; i += 1 + static_cast<int>(r() % 7)) {
            for (float T : tc.targets) {
                const float fa = ya[static_cast<size_t>(i)] - T, fb = yb[static_cast<size_t>(i)] - T;
                if (!(fa < 0.0f && fb > 0.0f) && !(fa > 0.0f && fb < 0.0f)) continue;
                float lo = 0.0f, hi = 1.0f;
                for (int it = 0; it < 40; ++it) {
                    const float mid = 0.5f * (lo + hi);
                    mix(mid);
                    if ((y[static_cast<size_t>(i)] < T) == (fa < 0.0f)) lo = mid;
                    else hi = mid;
                }
                float tu = lo, td = lo;
                bool hit = false;
                for (int step = 0; step < 256 && !hit; ++step) {
                    for (float t : {tu, td}) {
                        mix(t);
                        if (is_tie(y[static_cast<size_t>(i)])) {
                            found.push_back(x);
                            hit = true;
                            break;
                        }
                    }
                    tu = std::nextafter(tu, 2.0f);
                    td = std::nextafter(td, -1.0f);
                }
                if (hit) break;
            }
        }
    }
    return found;
}

std::vector<float> midpoints(const float *cb, int n) {
    std::vector<float> m;
    for (int i = 0; i + 1 < n; ++i) m.push_back(0.5f * (cb[i] + cb[i + 1]));
    for (int i = 0; i < n; ++i) m.push_back(cb[i]);
    return m;
}

// Values that land exactly on a midpoint, threshold, codebook entry or
// boundary take the side the format fixes, on every level.
TEST_P(OracleLevel, ExactTiesOnDecisionEdges) {
    const std::vector<float> mid3(om::MID3, om::MID3 + 7), mid4(om::MID4, om::MID4 + 15);
    const TieCase cases[] = {
        {"turbo3", pre_turbo3, mid3, false, nullptr, 0},
        {"turbo4", pre_sub32, mid4, false, nullptr, 0},
        {"tbq3", pre_sub32, midpoints(om::TBQ3CB, 8), true, om::TBQ3CB, 8},
        {"tbq4", pre_sub32, midpoints(om::TBQ4CB, 16), true, om::TBQ4CB, 16},
    };
    for (const TieCase &tc : cases) {
        const auto rows = hunt_ties(tc, 4242, 40 / kScale);
        EXPECT_GE(rows.size(), 5u) << tc.name << ": too few exact ties found";
        for (size_t n = 0; n < rows.size(); ++n) {
            const std::string what = std::string(tc.name) + " tie row " + std::to_string(n);
            for (const Format &f : formats()) expect_quantised_alike(f, rows[n].data(), what);
            if (HasFailure()) return;
        }
    }
}
// ---------------------------------------------------------------- trellis search

// Codebooks that make the search's choices hard: the trained one, many equal
// entries (ties across whole columns), a few levels, all zero, and
// non-finite entries, where metrics become NaN (inf - inf) and only the order
// of the scans decides. Rows: normalised rotated seeded rows (on the tie
// codebooks rounded to their grid) and rows of zeros, NaN, infinities, tied
// entries and huge values.
TEST_P(OracleLevel, TcqSearchMatchesTheModel) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Cb {
        std::string name;
        std::vector<float> v;
        bool on_grid;  // rows rounded to multiples of 1/32 for it
    };
    std::vector<Cb> cbs = {
        {"trained", std::vector<float>(ORVIK_TURBO3_TCQ_CODEBOOK, ORVIK_TURBO3_TCQ_CODEBOOK + 512), false}};
    auto add = [&cbs](const char *name, bool grid, float (*entry)(int)) {
        std::vector<float> v(512);
        for (int c = 0; c < 512; ++c) v[static_cast<size_t>(c)] = entry(c);
        cbs.push_back({name, v, grid});
    };
    add("five levels", true, [](int c) { return static_cast<float>((c * 7) % 5 - 2) * 0.125f; });
    add("three levels", true, [](int c) { return static_cast<float>((c * 7) % 3 - 1) * 0.125f; });
    add("equal runs", true, [](int c) { return ORVIK_TURBO3_TCQ_CODEBOOK[c & ~7]; });
    add("identical runs", false, [](int c) { return ORVIK_TURBO3_TCQ_CODEBOOK[c % 8]; });
    add("all zero", false, [](int) { return 0.0f; });
    cbs.push_back({"infinite entries", cbs[0].v, false});
    cbs.back().v[8 * 5 + 3] = inf;
    cbs.back().v[8 * 40] = -inf;
    cbs.push_back({"a NaN entry", cbs[0].v, false});
    cbs.back().v[8 * 17] = nan;

    std::vector<std::vector<float>> rows;
    for (const Row &row : make_rows(31, 6 / kScale + 1)) {
        std::vector<float> x(128);
        om::normalise_rotate(row.x.data(), x.data());
        rows.push_back(x);
    }
    const size_t n_seeded = rows.size();
    for (float v : {0.0f, -0.0f, nan, inf, ORVIK_TURBO3_TCQ_CODEBOOK[421], 0.0625f}) rows.emplace_back(128, v);
    std::vector<float> x(128);
    for (int i = 0; i < 128; ++i) x[static_cast<size_t>(i)] = (i / 16) % 2 ? 0.125f : -0.125f;
    rows.push_back(x);
    for (int i = 0; i < 128; ++i) x[static_cast<size_t>(i)] = ORVIK_TURBO3_TCQ_CODEBOOK[(i * 37) % 512];
    rows.push_back(x);
    x = rows[0];
    x[77] = nan;  // a lone NaN
    rows.push_back(x);
    for (int i = 0; i < 128; ++i) x[static_cast<size_t>(i)] = (i % 3 == 0) ? 1e30f : -1e-30f;
    rows.push_back(x);

    const tcq_search_fn fn = turbo_kernels()->tcq_search;
    for (const Cb &cb : cbs) {
        for (size_t n = 0; n < rows.size(); ++n) {
            std::vector<float> in = rows[n];
            if (cb.on_grid && n < n_seeded)
                for (float &v : in) v = std::round(v * 32.0f) / 32.0f;
            uint8_t got[130], want[130];
            std::memset(got, 0xEE, sizeof got);
            const float eg = fn(in.data(), cb.v.data(), got);
            const float ew = om::tcq_search(in.data(), cb.v.data(), want);
            EXPECT_BYTES(got, want, 130, cb.name << " row " << n);
            EXPECT_TRUE(same(eg, ew)) << "energy " << cb.name << " row " << n;
            if (HasFailure()) return;
        }
    }
    // The vector searches keep tables made from the last codebook on each
    // thread: they must follow a change of codebook, and from a codebook with
    // a NaN back to a finite one (which takes the faster search) and again.
    uint8_t a[130], want[130];
    for (size_t c : {size_t{0}, size_t{3}, size_t{0}, cbs.size() - 1, size_t{0}, cbs.size() - 1}) {
        fn(rows[0].data(), cbs[c].v.data(), a);
        om::tcq_search(rows[0].data(), cbs[c].v.data(), want);
        EXPECT_BYTES(a, want, 130, "after switching to " << cbs[c].name);
    }
}

// ---------------------------------------------------------------- QJL

std::vector<float> projection(uint64_t seed) {
    std::vector<float> p(ORVIK_QJL_PROJECTION_FLOATS);
    om::make_projection(p.data(), seed);
    return p;
}

TEST(OracleQjl, ProjectionForSeveralSeeds) {
    for (uint64_t seed : {0ull, 66ull, 1ull, 12345ull, 0xFFFFFFFFFFFFFFFFull, 0x9E3779B97F4A7C15ull}) {
        std::vector<float> lib(ORVIK_QJL_PROJECTION_FLOATS, -7.0f);
        orvik_qjl_make_projection(lib.data(), seed);
        const auto model = projection(seed);
        EXPECT_FLOATS(lib.data(), model.data(), lib.size(), "seed " << seed);
    }
}

TEST(OracleQjl, Bfloat16Conversion) {
    std::vector<uint32_t> pats;
    for (uint32_t e : {0u, 1u, 0x7Fu, 0xFEu, 0xFFu})
        for (uint32_t m :
             {0u, 1u, 0x7FFFu, 0x8000u, 0x8001u, 0x18000u, 0x17FFFu, 0x7F8000u, 0x7FFFFFu, 0x400000u, 0x3FFFFFu})
            for (uint32_t s : {0u, 0x80000000u}) pats.push_back(s | (e << 23) | m);
    std::mt19937 r(9);
    for (int i = 0; i < 200000 / kScale; ++i) pats.push_back(static_cast<uint32_t>(r()));
    for (uint32_t i = 0; i < 4096; ++i)
        pats.push_back(0x7F800001u + i * 2047u), pats.push_back(0xFF800001u + i * 2047u);
    for (uint32_t p : pats) {
        const uint16_t a = orvik_fp32_to_bf16(from_bits(p));
        const uint16_t b = om::f32_to_bf16(from_bits(p));
        // A NaN keeps its sign and upper payload with the quiet bit set.
        EXPECT_EQ(a, b) << "float " << std::hex << p;
    }
    for (uint32_t h = 0; h < 0x10000; ++h)
        ASSERT_EQ(bits(orvik_bf16_to_fp32(static_cast<uint16_t>(h))), bits(om::bf16_to_f32(static_cast<uint16_t>(h))));
}

// Compares key blocks; a NaN norm is compared by class.
void expect_qjl_block(const block_qjl1_256 &lib, const uint8_t *model, const std::string &what) {
    EXPECT_BYTES(lib.signs, model, 32, "qjl signs " << what);
    uint16_t mn;
    std::memcpy(&mn, model + 32, 2);
    EXPECT_TRUE(lib.norm == mn || (std::isnan(orvik_bf16_to_fp32(lib.norm)) && std::isnan(om::bf16_to_f32(mn))))
        << "qjl norm " << what << " lib " << std::hex << lib.norm << " model " << mn;
}

// Key and query sketches of the level against the model.
TEST_P(OracleLevel, QjlKeyAndQuerySketches) {
    const auto proj = projection(0);
    const auto rows = make_rows(51, 6 / kScale + 1);
    for (size_t n = 0; n < rows.size(); ++n) {
        const std::string what = rows[n].kind + " " + std::to_string(n);
        float a[256], b[256];
        orvik_qjl_sketch_query(rows[n].x.data(), proj.data(), a);
        om::qjl_sketch_query(rows[n].x.data(), proj.data(), b);
        EXPECT_FLOATS(a, b, 256, "sketch " << what);
        block_qjl1_256 k;
        uint8_t m[34];
        std::memset(&k, 0xAB, sizeof k);
        orvik_qjl_quantize_row(rows[n].x.data(), proj.data(), &k);
        om::qjl_quantize_row(rows[n].x.data(), proj.data(), m);
        expect_qjl_block(k, m, what);
        if (HasFailure()) return;
    }
    // A key with exact-zero projections: zero rows and a row that is zero except
    // where the matrix is zero do not exist for a Gaussian matrix, so use a matrix
    // with zero columns.
    std::vector<float> zp = proj;
    for (int d = 0; d < 128; ++d)
        for (int j = 0; j < 256; j += 3) zp[static_cast<size_t>(d) * 256 + static_cast<size_t>(j)] = 0.0f;
    block_qjl1_256 k;
    uint8_t m[34];
    orvik_qjl_quantize_row(rows[0].x.data(), zp.data(), &k);
    om::qjl_quantize_row(rows[0].x.data(), zp.data(), m);
    expect_qjl_block(k, m, "zero columns");
}

TEST(OracleQjl, ScoresMulMvAndExpansionOnRandomBlocks) {
    const auto proj = projection(66);
    std::mt19937 r(3);
    // Grouped shapes (heads, kv heads, tokens), including ones that must write nothing.
    const int shapes[][3] = {{1, 1, 1}, {4, 2, 8}, {8, 2, 5}, {6, 3, 7}, {32, 8, 3}, {5, 5, 2}, {3, 2, 4},
                             {2, 0, 3}, {0, 1, 3}, {4, 4, 0}, {2, 4, 3}, {-4, 2, 2}, {4, -2, 2}};
    for (const auto &s : shapes) {
        const int H = s[0], KV = s[1], T = s[2];
        const size_t nq = static_cast<size_t>(std::max(H, 1)) * 256;
        const size_t nk = static_cast<size_t>(std::max(KV, 1)) * static_cast<size_t>(std::max(T, 1));
        auto qs = random_query(r, static_cast<int>(nq));
        qs[r() % nq] = (r() & 1) ? NAN : INFINITY;
        auto keys = random_bytes(r, nk * 34);
        const size_t ns = static_cast<size_t>(std::max(H, 1)) * static_cast<size_t>(std::max(T, 1));
        std::vector<float> a(ns, -3.0f), b(ns, -3.0f);
        orvik_qjl_score_qk(qs.data(), reinterpret_cast<const block_qjl1_256 *>(keys.data()), H, KV, T, a.data());
        om::qjl_score_qk(qs.data(), keys.data(), H, KV, T, b.data());
        EXPECT_FLOATS(a.data(), b.data(), ns, "score_qk " << H << "/" << KV << "/" << T);
    }
    for (int n_rows : {1, 7, 64, 0, -1}) {
        const size_t nk = static_cast<size_t>(std::max(n_rows, 1));
        const auto qs = random_query(r, 256);
        auto keys = random_bytes(r, nk * 34);
        std::vector<float> a(nk, -3.0f), b(nk, -3.0f);
        orvik_qjl_mul_mv(reinterpret_cast<const block_qjl1_256 *>(keys.data()), qs.data(), n_rows, a.data());
        om::qjl_mul_mv(keys.data(), qs.data(), n_rows, b.data());
        EXPECT_FLOATS(a.data(), b.data(), nk, "mul_mv " << n_rows);
    }
    for (int n = 0; n < 200 / kScale; ++n) {
        const auto blk = random_bytes(r, 34);
        float a[128], b[128];
        orvik_qjl_dequantize_row(reinterpret_cast<const block_qjl1_256 *>(blk.data()), proj.data(), a);
        om::qjl_dequantize_row(blk.data(), proj.data(), b);
        EXPECT_FLOATS(a, b, 128, "qjl dequantise " << hex(blk.data(), 34));
        if (HasFailure()) return;
    }
}

// ---------------------------------------------------------------- Polar

TEST(OraclePolar, QuantiseOnSeededRowsBothFlags) {
    const auto rows = make_rows(61, 12 / kScale + 1);
    for (int use_qjl : {0, 1, 2}) {
        for (size_t n = 0; n + 1 < rows.size(); n += 2) {
            float x[256];
            std::memcpy(x, rows[n].x.data(), 512);
            std::memcpy(x + 128, rows[n + 1].x.data(), 512);
            for (int64_t count : {int64_t{128}, int64_t{256}}) {
                uint8_t a[164], b[164];
                std::memset(a, 0xAB, sizeof a);
                std::memset(b, 0xAB, sizeof b);
                orvik_polar_quantize_row(x, reinterpret_cast<block_q4_polar *>(a), count, use_qjl);
                om::polar_quantize(x, b, count, use_qjl);
                EXPECT_BYTES(a, b, sizeof a,
                             "polar " << rows[n].kind << " " << n << " n " << count << " qjl " << use_qjl);
            }
        }
        if (HasFailure()) return;
    }
    float hx[128], hm[128];
    for (int i = 0; i < 128; ++i) hx[i] = hm[i] = rows[0].x[static_cast<size_t>(i)];
    orvik_polar_hadamard_inplace(hx);
    om::polar_hadamard(hm);
    EXPECT_FLOATS(hx, hm, 128, "polar transform");
    // Counts that must leave the output untouched.
    for (int64_t count : {int64_t{0}, int64_t{-128}, int64_t{64}, int64_t{129}}) {
        uint8_t a[164], b[164];
        std::memset(a, 0xAB, sizeof a);
        std::memset(b, 0xAB, sizeof b);
        float x[256] = {};
        orvik_polar_quantize_row(x, reinterpret_cast<block_q4_polar *>(a), count, 1);
        om::polar_quantize(x, b, count, 1);
        EXPECT_BYTES(a, b, sizeof a, "polar count " << count);
    }
}

// Blocks whose scale is exactly +-1, so that the codes are the rounding rule
// itself: ties to even for int8, half up (then clamped) for int4, and the
// first value of largest magnitude giving int4 its sign.
TEST(OracleInt, RoundingTiesAndClampsOnExactScales) {
    struct Case {
        const char *name;
        bool int8;
        std::vector<std::pair<float, int>> values;  // value, expected code (int8 signed, int4 0..15)
        float extreme;                              // placed first, its own code checked too
        int extreme_code;
    };
    const Case cases[] = {
        {"int8 ties to even",
         true,
         {{0.5f, 0}, {1.5f, 2}, {2.5f, 2}, {-0.5f, 0}, {-1.5f, -2}, {126.5f, 126}, {-127.0f, -127}, {0.0f, 0}},
         127.0f,
         127},
        {"int4 negative extreme",
         false,
         {{0.5f, 9}, {-0.5f, 8}, {6.5f, 15}, {7.0f, 15}, {-7.5f, 1}, {0.0f, 8}},
         -8.0f,
         0},
        {"int4 positive extreme, the far side clamped",
         false,
         {{-8.0f, 15}, {0.5f, 8}, {-0.5f, 9}, {7.5f, 1}},
         8.0f,
         0},
    };
    for (const Case &c : cases) {
        float x[32] = {};
        x[0] = c.extreme;
        for (size_t i = 0; i < c.values.size(); ++i) x[1 + i] = c.values[i].first;
        uint8_t lib[34], model[34];
        auto code = [&](const uint8_t *b, int j) {
            if (c.int8) return static_cast<int>(static_cast<int8_t>(b[2 + j]));
            return j < 16 ? b[2 + j] & 0xF : b[2 + j - 16] >> 4;
        };
        if (c.int8) {
            orvik_quantize_q8_0_block(x, as<block_q8_0>(lib));
            om::quantize_q8_0(x, model);
        } else {
            orvik_quantize_q4_0_block(x, as<block_q4_0>(lib));
            om::quantize_q4_0(x, model);
        }
        const size_t n = c.int8 ? 34 : 18;
        EXPECT_BYTES(lib, model, n, c.name);
        EXPECT_EQ(code(lib, 0), c.extreme_code) << c.name;
        for (size_t i = 0; i < c.values.size(); ++i)
            EXPECT_EQ(code(lib, static_cast<int>(1 + i)), c.values[i].second)
                << c.name << " value " << c.values[i].first;
    }
    // Of two equal magnitudes the first sets the sign: d = -(-8) / 8 = +1.
    float x[32] = {};
    x[3] = -8.0f;
    x[5] = 8.0f;
    block_q4_0 b;
    orvik_quantize_q4_0_block(x, &b);
    EXPECT_EQ(orvik_fp16_to_fp32(b.d), 1.0f);
}

TEST(OraclePolar, ExactTiesOnBoundaries) {
    const TieCase tc{"polar", pre_polar, std::vector<float>(om::POLAR_B, om::POLAR_B + 15), false, nullptr, 0};
    const auto rows = hunt_ties(tc, 4343, 40 / kScale);
    EXPECT_GE(rows.size(), 5u) << "too few exact ties found";
    for (size_t n = 0; n < rows.size(); ++n) {
        for (int use_qjl : {0, 1}) {
            uint8_t a[82], b[82];
            orvik_polar_quantize_row(rows[n].data(), reinterpret_cast<block_q4_polar *>(a), 128, use_qjl);
            om::polar_quantize(rows[n].data(), b, 128, use_qjl);
            EXPECT_BYTES(a, b, 82, "polar tie row " << n << " qjl " << use_qjl);
        }
    }
}

TEST_P(OracleLevel, PolarRowsAndCountGuards) {
    std::mt19937 r(71);
    for (int n = 0; n < 600 / kScale; ++n) {
        auto blk = random_bytes(r, 82 * 3);
        if (n % 8 == 0) blk[0] = blk[1] = 0;  // zero norm
        const auto q = random_query(r, 128);
        for (int use_qjl : {0, 1}) {
            float a[384], b[384];
            orvik_polar_dequantize_row(reinterpret_cast<const block_q4_polar *>(blk.data()), a, 384, use_qjl);
            om::polar_dequantize(blk.data(), b, 384, use_qjl);
            EXPECT_FLOATS(a, b, 384, "polar dequantise qjl " << use_qjl << " " << hex(blk.data(), 82));
            float ma[3] = {-3, -3, -3}, mb[3] = {-3, -3, -3};
            orvik_polar_mul_mv(reinterpret_cast<const block_q4_polar *>(blk.data()), q.data(), 3, use_qjl, ma);
            om::polar_mul_mv(blk.data(), q.data(), 3, use_qjl, mb);
            EXPECT_FLOATS(ma, mb, 3, "polar mul_mv qjl " << use_qjl);
        }
        if (HasFailure()) return;
    }
    // Counts that must leave the outputs untouched.
    const auto blk = random_bytes(r, 82 * 2);
    const auto q = random_query(r, 128);
    for (int64_t count : {int64_t{0}, int64_t{-256}, int64_t{64}, int64_t{200}}) {
        float a[256], b[256];
        std::fill(a, a + 256, -5.0f);
        std::fill(b, b + 256, -5.0f);
        orvik_polar_dequantize_row(reinterpret_cast<const block_q4_polar *>(blk.data()), a, count, 1);
        om::polar_dequantize(blk.data(), b, count, 1);
        EXPECT_FLOATS(a, b, 256, "polar dequantise count " << count);
    }
    for (int32_t n_rows : {0, -1}) {
        float a[2] = {-5, -5}, b[2] = {-5, -5};
        orvik_polar_mul_mv(reinterpret_cast<const block_q4_polar *>(blk.data()), q.data(), n_rows, 1, a);
        om::polar_mul_mv(blk.data(), q.data(), n_rows, 1, b);
        EXPECT_FLOATS(a, b, 2, "polar mul_mv rows " << n_rows);
    }
}

// ---------------------------------------------------------------- fused attention

// A cache of n_kv * n_tokens key blocks and value rows made to reach every
// branch of the softmax: equal scores, non-finite scores, zero-scale values.
struct Cache {
    std::vector<float> qs;
    std::vector<uint8_t> keys, tbq3, polar;
};

Cache make_cache(std::mt19937 &r, const float *proj, int H, int KV, int T, int flavour) {
    Cache c;
    const size_t nh = static_cast<size_t>(std::max(H, 1)),
                 nt = static_cast<size_t>(std::max(KV, 1)) * static_cast<size_t>(std::max(T, 1));
    c.qs.resize(nh * 256);
    for (size_t h = 0; h < nh; ++h) {
        const auto q = random_query(r, 128);
        om::qjl_sketch_query(q.data(), proj, c.qs.data() + 256 * h);
    }
    c.keys.resize(nt * 34);
    c.tbq3.resize(nt * 56);
    c.polar.resize(nt * 82);
    for (size_t t = 0; t < nt; ++t) {
        auto k = random_query(r, 128);
        auto v = random_query(r, 128);
        const float spread = flavour == 3 ? 40.0f : 1.0f;  // large scores: many weights underflow to 0
        for (float &x : k) x *= spread;
        om::qjl_quantize_row(k.data(), proj, c.keys.data() + 34 * t);
        for (int b = 0; b < 4; ++b) om::quantize_tbq3(v.data() + 32 * b, c.tbq3.data() + 56 * t + 14 * b);
        om::polar_quantize(v.data(), c.polar.data() + 82 * t, 128, static_cast<int>(t & 1));
        if (t % 5 == 2) std::memset(c.tbq3.data() + 56 * t + 14 * (t % 4), 0, 2);  // zero-scale value block
        if (t % 7 == 3) std::memset(c.polar.data() + 82 * t, 0, 2);                // zero-norm value row
        if (flavour == 3 && t % 4 == 0) {  // non-finite value rows: harmless only when skipped
            const uint16_t hnan = 0x7E00, hinf = 0x7C00;
            std::memcpy(c.tbq3.data() + 56 * t + 14 * (t % 3), &hnan, 2);
            std::memcpy(c.polar.data() + 82 * t, &hinf, 2);
        }
        if (flavour == 1 && t % 3 == 1)  // equal scores
            std::memcpy(c.keys.data() + 34 * t, c.keys.data() + 34 * (t - 1), 34);
    }
    const uint16_t inf = 0x7F80, ninf = 0xFF80, nan = 0x7FC1;
    switch (flavour) {
    case 2:  // one +inf norm, one NaN norm
        std::memcpy(c.keys.data() + 32, &inf, 2);
        if (nt > 2) std::memcpy(c.keys.data() + 34 * 2 + 32, &nan, 2);
        break;
    case 4:  // every key -inf: all scores -inf (or NaN where a sum is 0)
        for (size_t t = 0; t < nt; ++t) std::memcpy(c.keys.data() + 34 * t + 32, &ninf, 2);
        break;
    case 5:  // NaN in the sketches
        c.qs[r() % c.qs.size()] = NAN;
        break;
    default: break;
    }
    return c;
}

TEST_P(OracleLevel, FusedKernelsOverShapesAndSoftmaxEdges) {
    const auto proj = projection(0);
    std::mt19937 r(91);
    const int shapes[][3] = {{1, 1, 1}, {4, 2, 8}, {2, 2, 2}, {8, 4, 33}, {2, 1, 300}, {3, 1, 17},
                             {3, 2, 4}, {2, 0, 3}, {1, 2, 3}, {4, 2, 0},  {0, 2, 4},   {-2, 1, 3}};
    const float scales[] = {0.088388346f, 1.0f, 0.0f, -0.5f, 1000.0f, NAN, INFINITY};
    for (int flavour = 0; flavour < 6; ++flavour) {
        for (const auto &s : shapes) {
            const int H = s[0], KV = s[1], T = s[2];
            const Cache c = make_cache(r, proj.data(), H, KV, T, flavour);
            for (float scale : scales) {
                const size_t no = static_cast<size_t>(std::max(H, 1)) * 128;
                std::vector<float> a(no, -9.0f), b(no, -9.0f);
                orvik_fused_attn_qjl_tbq3(c.qs.data(), reinterpret_cast<const block_qjl1_256 *>(c.keys.data()),
                                          reinterpret_cast<const block_tbq3 *>(c.tbq3.data()), H, KV, T, a.data(),
                                          scale);
                om::fused_tbq3(c.qs.data(), c.keys.data(), c.tbq3.data(), H, KV, T, b.data(), scale);
                EXPECT_FLOATS(a.data(), b.data(), no,
                              "tbq3 flavour " << flavour << " " << H << "/" << KV << "/" << T << " scale " << scale);
                for (int use_qjl : {0, 1}) {
                    std::fill(a.begin(), a.end(), -9.0f);
                    std::fill(b.begin(), b.end(), -9.0f);
                    orvik_fused_attn_qjl_polar(c.qs.data(), reinterpret_cast<const block_qjl1_256 *>(c.keys.data()),
                                               reinterpret_cast<const block_q4_polar *>(c.polar.data()), H, KV, T,
                                               use_qjl, a.data(), scale);
                    om::fused_polar(c.qs.data(), c.keys.data(), c.polar.data(), H, KV, T, use_qjl, b.data(), scale);
                    EXPECT_FLOATS(a.data(), b.data(), no,
                                  "polar qjl " << use_qjl << " flavour " << flavour << " " << H << "/" << KV << "/" << T
                                               << " scale " << scale);
                }
            }
            if (HasFailure()) return;
        }
    }
}

ORVIK_INSTANTIATE_LEVELS(OracleLevel);

}  // namespace
