// The format table of orvik_formats.h: the ids other layers record (fixed),
// the sizes and flags every entry must agree on, its row functions against
// the codec's block functions, and the int8 / int4 round-trip bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "orvik_codec.h"
#include "orvik_formats.h"

namespace {

// What cache files and the tensor layer's two numberings record: never to change.
struct Fixed {
    const char *name;
    uint32_t file_id;
    int32_t type_id, type_id_metal;
    uint32_t row_bytes;
    uint32_t roles;
    int32_t small_head;
};
constexpr uint32_t K = ORVIK_ROLE_KEY, V = ORVIK_ROLE_VALUE;
const Fixed kFixed[] = {
    {"f16", 1, 1, 1, 256, K | V, 64},   {"turbo3", 2, 43, 44, 56, K, 0},        {"turbo4", 3, 44, 45, 72, K, 0},
    {"tbq3", 4, 43, 44, 56, V, 64},     {"tbq4", 5, 49, 49, 72, K | V, 64},     {"turbo3_tcq", 6, 48, 48, 52, K, 0},
    {"polar", 7, 47, 47, 82, K | V, 0}, {"polar_qjl", 8, 47, 47, 82, K | V, 0}, {"qjl", 9, 46, 46, 34, K, 0},
    {"int8", 10, 8, 8, 136, K | V, 64}, {"int4", 11, 2, 2, 72, K | V, 64},
};

TEST(Formats, FixedIdsSizesRolesAndHeads) {
    ASSERT_EQ(orvik_format_count(), static_cast<int32_t>(std::size(kFixed)));
    for (int32_t i = 0; i < orvik_format_count(); ++i) {
        const orvik_format *f = orvik_format_at(i);
        const Fixed &x = kFixed[i];
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(f->name, x.name);
        EXPECT_EQ(f->file_id, x.file_id) << x.name;
        EXPECT_EQ(f->type_id, x.type_id) << x.name;
        EXPECT_EQ(f->type_id_metal, x.type_id_metal) << x.name;
        EXPECT_EQ(f->row_bytes, x.row_bytes) << x.name;
        EXPECT_EQ(f->roles, x.roles) << x.name;
        EXPECT_EQ(f->small_head, x.small_head) << x.name;
        EXPECT_EQ(orvik_format_by_name(x.name), f);
        EXPECT_EQ(orvik_format_by_file_id(x.file_id), f);
    }
    EXPECT_EQ(orvik_format_at(-1), nullptr);
    EXPECT_EQ(orvik_format_at(orvik_format_count()), nullptr);
    EXPECT_EQ(orvik_format_by_name("polar_residual"), nullptr);
    EXPECT_EQ(orvik_format_by_name(nullptr), nullptr);
    EXPECT_EQ(orvik_format_by_file_id(0), nullptr);
}

// The fields that follow from others, and one defining entry per tensor type.
TEST(Formats, EntriesAgreeWithThemselves) {
    std::set<std::string> names, type_names;
    for (int32_t i = 0; i < orvik_format_count(); ++i) {
        const orvik_format *f = orvik_format_at(i);
        EXPECT_TRUE(names.insert(f->name).second) << f->name;
        EXPECT_EQ(f->row_bytes * f->block_values, 128 * f->block_bytes) << f->name;
        EXPECT_EQ(f->bits_per_value, static_cast<float>(f->row_bytes) * 8.0f / 128.0f) << f->name;
        EXPECT_EQ(128 % f->type_block, 0) << f->name;
        EXPECT_TRUE(f->roles != 0 && (f->roles & ~(K | V)) == 0) << f->name;
        EXPECT_TRUE(f->quantize && f->decode) << f->name;
        EXPECT_EQ(f->score != nullptr, f->query_floats != 0) << f->name;
        EXPECT_EQ(f->polar_residual != 0, std::string(f->name) == "polar_qjl");
        if (f->type_name) {
            EXPECT_TRUE(type_names.insert(f->type_name).second) << f->type_name;
        }
        for (int metal = 0; metal < 2; ++metal) {
            const orvik_format *d = orvik_format_by_type(metal ? f->type_id_metal : f->type_id, metal);
            ASSERT_NE(d, nullptr) << f->name;
            EXPECT_NE(d->type_name, nullptr);
            EXPECT_EQ(d->row_bytes, f->row_bytes) << f->name << " shares its type with " << d->name;
        }
    }
    EXPECT_EQ(orvik_format_by_type(0, 0), nullptr);  // F32 is no storage format
    EXPECT_STREQ(orvik_format_by_type(43, 0)->name, "tbq3");
    EXPECT_STREQ(orvik_format_by_type(44, 1)->name, "tbq3");
    EXPECT_STREQ(orvik_format_by_type(44, 0)->name, "turbo4");
    // One tensor type, a format per role (and per residual flag).
    struct Role {
        int32_t type;
        int metal;
        uint32_t role;
        int residual;
        const char *want;  // nullptr: none
    };
    const Role roles[] = {
        {43, 0, K, 0, "turbo3"}, {43, 0, V, 0, "tbq3"},  {44, 1, K, 0, "turbo3"},    {44, 0, K, 0, "turbo4"},
        {44, 0, V, 0, nullptr},  {47, 0, K, 0, "polar"}, {47, 0, V, 1, "polar_qjl"}, {8, 0, V, 0, "int8"},
        {46, 0, V, 0, nullptr},  {43, 0, 0, 0, nullptr}, {2, 1, K, 0, "int4"},       {0, 0, K, 0, nullptr},
    };
    for (const Role &r : roles) {
        const orvik_format *f = orvik_format_for_role(r.type, r.metal, r.role, r.residual);
        EXPECT_STREQ(f ? f->name : nullptr, r.want) << r.type << " metal " << r.metal << " role " << r.role;
    }
}

TEST(Formats, HeadSizesRowBytesAndNameLists) {
    const orvik_format *turbo4 = orvik_format_by_name("turbo4"), *int8 = orvik_format_by_name("int8");
    const orvik_format *f16 = orvik_format_by_name("f16");
    struct Case {
        const orvik_format *f;
        int64_t n;
        bool takes;
        size_t bytes;
    };
    const Case cases[] = {
        {turbo4, 128, true, 72}, {turbo4, 256, true, 144}, {turbo4, 64, false, 0}, {turbo4, 96, false, 0},
        {int8, 64, true, 68},    {int8, 384, true, 408},   {int8, 96, false, 102}, {int8, 33, false, 0},
        {f16, 64, true, 128},    {f16, 0, false, 0},       {f16, -128, false, 0},  {nullptr, 128, false, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(orvik_format_takes_head(c.f, c.n) != 0, c.takes) << (c.f ? c.f->name : "null") << " " << c.n;
        EXPECT_EQ(orvik_format_row_bytes(c.f, c.n), c.bytes) << (c.f ? c.f->name : "null") << " " << c.n;
    }
    char buf[256];
    orvik_format_names(ORVIK_ROLE_VALUE, 64, buf, sizeof buf);
    EXPECT_STREQ(buf, "f16, tbq3, tbq4, int8, int4");
    orvik_format_names(ORVIK_ROLE_KEY | ORVIK_ROLE_VALUE, 0, buf, sizeof buf);
    EXPECT_STREQ(buf, "f16, tbq4, polar, polar_qjl, int8, int4");
    const size_t need = orvik_format_names(0, 0, buf, 8);
    EXPECT_STREQ(buf, "f16, tu");
    EXPECT_GT(need, 60u);
}

std::vector<float> gaussian(size_t n, uint32_t seed) {
    std::mt19937 r(seed);
    std::normal_distribution<float> g;
    std::vector<float> x(n);
    for (float &v : x) v = g(r);
    return x;
}

// Every format's row functions over a row of 128, 256 and (where taken) 64
// values: each 128-value (or 32-value) piece is exactly what the format's row
// of 128 gives for it, lengths that are not whole blocks write nothing, decode and dequantize
// agree where the format decodes to the input domain.
TEST(Formats, RowFunctionsAreBlocksOfTheRowOf128) {
    const std::vector<float> x = gaussian(256, 5);
    for (int32_t i = 0; i < orvik_format_count(); ++i) {
        const orvik_format *f = orvik_format_at(i);
        std::vector<uint8_t> one(2 * f->row_bytes), two(2 * f->row_bytes, 0xAB);
        ASSERT_EQ(f->quantize(x.data(), one.data(), 128, nullptr), 1) << f->name;
        ASSERT_EQ(f->quantize(x.data() + 128, one.data() + f->row_bytes, 128, nullptr), 1) << f->name;
        ASSERT_EQ(f->quantize(x.data(), two.data(), 256, nullptr), 1) << f->name;
        EXPECT_EQ(one, two) << f->name;
        std::vector<float> a(256), b(256, -1.0f);
        ASSERT_EQ(f->decode(two.data(), a.data(), 256, nullptr), 1);
        if (f->dequantize) {
            ASSERT_EQ(f->dequantize(two.data(), b.data(), 256, nullptr), 1);
        }
        if (f->dequantize && f->decode_domain == ORVIK_DOMAIN_INPUT) {
            EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * 256), 0) << f->name;
        }
        if (f->small_head) {
            std::vector<uint8_t> half(f->row_bytes / 2, 0xAB);
            ASSERT_EQ(f->quantize(x.data(), half.data(), 64, nullptr), 1) << f->name;
            EXPECT_EQ(std::memcmp(half.data(), one.data(), half.size()), 0) << f->name;
        }
        std::vector<uint8_t> untouched(f->row_bytes, 0xCD), seen = untouched;
        std::vector<int64_t> invalid = {0, -128};
        if (f->block_values > 1) invalid.insert(invalid.end(), {100, f->small_head ? 48 : 64});
        for (int64_t n : invalid) EXPECT_EQ(f->quantize(x.data(), seen.data(), n, nullptr), 0) << f->name << " n " << n;
        EXPECT_EQ(seen, untouched) << f->name;
    }
}

// The row functions call the codec's own block functions with the codec's
// default projection; turbo4 rows read back in the input domain through the
// TBQ4 decoder, and the scorers are the codec's dots.
TEST(Formats, RowFunctionsAreTheCodecFunctions) {
    const std::vector<float> x = gaussian(128, 9), q = gaussian(256, 10);
    std::vector<float> proj(ORVIK_QJL_PROJECTION_FLOATS);
    orvik_qjl_make_projection(proj.data(), ORVIK_QJL_DEFAULT_SEED);
    const float *dp = orvik_qjl_default_projection();
    ASSERT_NE(dp, nullptr);
    EXPECT_EQ(dp, orvik_qjl_default_projection());
    EXPECT_EQ(std::memcmp(dp, proj.data(), sizeof(float) * proj.size()), 0);

    const orvik_format *qjl = orvik_format_by_name("qjl");
    block_qjl1_256 want, got;
    orvik_qjl_quantize_row(x.data(), proj.data(), &want);
    ASSERT_EQ(qjl->quantize(x.data(), &got, 128, nullptr), 1);
    EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0);
    std::vector<float> other(ORVIK_QJL_PROJECTION_FLOATS);
    orvik_qjl_make_projection(other.data(), 7);
    orvik_qjl_quantize_row(x.data(), other.data(), &want);
    ASSERT_EQ(qjl->quantize(x.data(), &got, 128, other.data()), 1);
    EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0);
    float s = 0.0f, t = 0.0f;
    qjl->score(q.data(), &got, 1, &s);
    orvik_qjl_mul_mv(&got, q.data(), 1, &t);
    EXPECT_EQ(s, t);

    const orvik_format *turbo4 = orvik_format_by_name("turbo4");
    block_turbo4 b4;
    ASSERT_EQ(turbo4->quantize(x.data(), &b4, 128, nullptr), 1);
    float in[128], tb[128];
    ASSERT_EQ(turbo4->dequantize(&b4, in, 128, nullptr), 1);
    for (int k = 0; k < 4; ++k)
        orvik_tbq4_decode_block_uncond(reinterpret_cast<const block_tbq4 *>(&b4) + k, tb + 32 * k);
    EXPECT_EQ(std::memcmp(in, tb, sizeof in), 0);
    turbo4->score(q.data(), &b4, 1, &s);
    EXPECT_EQ(s, orvik_dot_q_turbo4(q.data(), &b4));
    // Turbo3 and TCQ rows have no input-domain decoder in the codec.
    EXPECT_EQ(orvik_format_by_name("turbo3")->dequantize, nullptr);
    EXPECT_EQ(orvik_format_by_name("turbo3_tcq")->dequantize, nullptr);
}

// Round trips of the int blocks: int8 within half a step plus the half
// rounding of the scale, int4 within one step (the side opposite the extreme
// value clamps to code 15), both exact on zeros, and each block on its own.
TEST(Formats, IntBlocksRoundTripWithinTheirStep) {
    struct Case {
        const char *name;
        double step_bound;  // in units of |d|
        double code_max;    // the largest |code| (int4: the clamped side)
    };
    const Case cases[] = {{"int8", 0.5, 127.0}, {"int4", 1.0, 8.0}};
    for (const Case &c : cases) {
        const orvik_format *f = orvik_format_by_name(c.name);
        for (uint32_t seed = 0; seed < 50; ++seed) {
            std::vector<float> x = gaussian(128, 100 + seed);
            for (int k = 0; k < 4; ++k)  // blocks of very different scales
                for (int j = 0; j < 32; ++j) x[32 * k + j] *= std::pow(10.0f, static_cast<float>(k * 3 - 4));
            std::vector<uint8_t> row(f->row_bytes);
            std::vector<float> y(128);
            ASSERT_EQ(f->quantize(x.data(), row.data(), 128, nullptr), 1);
            ASSERT_EQ(f->decode(row.data(), y.data(), 128, nullptr), 1);
            for (int k = 0; k < 4; ++k) {
                double amax = 0.0;
                for (int j = 0; j < 32; ++j) amax = std::max(amax, static_cast<double>(std::fabs(x[32 * k + j])));
                const double d = c.code_max == 127.0 ? amax / 127.0 : amax / 8.0;
                uint16_t h;  // the stored half scale: its rounding adds up to code_max times its error
                std::memcpy(&h, row.data() + k * f->block_bytes, 2);
                const double dh = std::fabs(static_cast<double>(orvik_fp16_to_fp32(h)));
                const double bound = c.step_bound * d * (1.0 + 1e-6) + c.code_max * std::fabs(d - dh);
                for (int j = 0; j < 32; ++j)
                    ASSERT_LE(std::fabs(x[32 * k + j] - y[32 * k + j]), bound)
                        << c.name << " seed " << seed << " block " << k << " value " << j;
            }
        }
        std::vector<float> zero(128, 0.0f), y(128, 1.0f);
        std::vector<uint8_t> row(f->row_bytes);
        f->quantize(zero.data(), row.data(), 128, nullptr);
        f->decode(row.data(), y.data(), 128, nullptr);
        for (float v : y) EXPECT_EQ(v, 0.0f) << c.name;
    }
}

// The halves_ fields name the row's 16-bit scales, norms (or f16's values):
// each is finite in an ordinary row, and an infinity written into any one of
// them makes the decoded row non-finite, so none points into the codes.
TEST(Formats, HalvesAreTheScalesTheDecoderReads) {
    const std::vector<float> x = gaussian(128, 21);
    for (int32_t i = 0; i < orvik_format_count(); ++i) {
        const orvik_format *f = orvik_format_at(i);
        ASSERT_GT(f->halves_stride, 0u) << f->name;
        EXPECT_EQ(f->block_bytes % f->halves_stride, 0u) << f->name;
        EXPECT_LE(f->halves_offset + 2u, f->halves_stride) << f->name;
        const uint16_t exponent = f->halves_bf16 ? 0x7F80 : 0x7C00;
        std::vector<uint8_t> row(f->row_bytes);
        ASSERT_EQ(f->quantize(x.data(), row.data(), 128, nullptr), 1) << f->name;
        int fields = 0;
        for (uint32_t o = f->halves_offset; o + 2 <= f->row_bytes; o += f->halves_stride, ++fields) {
            const uint16_t h = static_cast<uint16_t>(row[o] | (row[o + 1] << 8));
            EXPECT_NE(h & exponent, exponent) << f->name << " byte " << o;
            std::vector<uint8_t> bad = row;
            bad[o] = static_cast<uint8_t>(exponent & 0xFF);
            bad[o + 1] = static_cast<uint8_t>(exponent >> 8);
            std::vector<float> y(128);
            ASSERT_EQ(f->decode(bad.data(), y.data(), 128, nullptr), 1) << f->name;
            bool finite = true;
            for (float v : y) finite = finite && std::isfinite(v);
            EXPECT_FALSE(finite) << f->name << ": an infinity at byte " << o << " decodes to finite values";
        }
        EXPECT_EQ(fields, static_cast<int>(f->row_bytes / f->halves_stride)) << f->name;
    }
}

}  // namespace
