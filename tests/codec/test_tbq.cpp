// TBQ3 and TBQ4 blocks: quantisers and decoders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bits.h"
#include "orvik_codec.h"
#include "turbo_internal.h"

namespace {

using orvik_test::bits;

unsigned tbq3_index(const block_tbq3 &b, int i) {
    const uint8_t *p = b.qs;
    unsigned w = p[3 * i / 8];
    if (3 * i / 8 + 1 < 12) w |= unsigned(p[3 * i / 8 + 1]) << 8;
    return (w >> (3 * i % 8)) & 7u;
}

unsigned tbq4_index(const block_tbq4 &b, int i) {
    return i < 16 ? b.qs[i] & 15u : static_cast<unsigned>(b.qs[i - 16] >> 4);
}

// One width of the format, so every case runs for both.
struct Width {
    const char *name;
    const float *codebook;
    unsigned last;
    size_t bytes;
    void (*quantize)(const float *, uint8_t *);
    void (*decode)(const uint8_t *, float *);
    unsigned (*index)(const uint8_t *, int);
};

const Width kWidths[] = {
    {"tbq3", ORVIK_TBQ3_CODEBOOK, 7, 14,
     [](const float *x, uint8_t *b) { orvik_quantize_tbq3_block(x, reinterpret_cast<block_tbq3 *>(b)); },
     [](const uint8_t *b, float *y) { orvik_tbq3_decode_block_uncond(reinterpret_cast<const block_tbq3 *>(b), y); },
     [](const uint8_t *b, int i) { return tbq3_index(*reinterpret_cast<const block_tbq3 *>(b), i); }},
    {"tbq4", ORVIK_TBQ4_CODEBOOK, 15, 18,
     [](const float *x, uint8_t *b) { orvik_quantize_tbq4_block(x, reinterpret_cast<block_tbq4 *>(b)); },
     [](const uint8_t *b, float *y) { orvik_tbq4_decode_block_uncond(reinterpret_cast<const block_tbq4 *>(b), y); },
     [](const uint8_t *b, int i) { return tbq4_index(*reinterpret_cast<const block_tbq4 *>(b), i); }},
};

// y[j] exactly as the quantisers compute it.
std::vector<float> scaled_transform(const float *x) {
    float v[32];
    const float ms = tbq_forward32(x, v);
    const float inv = 1.0f / std::sqrt(ms);
    std::vector<float> y(32);
    for (int j = 0; j < 32; ++j) y[j] = inv * v[j];
    return y;
}

// Nearest entry, ties to the lower index, NaN to the last: the reference rule written plainly.
unsigned nearest(float y, const float *b, unsigned last) {
    unsigned best = 0;
    for (unsigned t = 1; t <= last; ++t) {
        if (!(std::fabs(y - b[t]) >= std::fabs(y - b[best]))) best = t;
    }
    return y != y ? last : best;
}

// Searches for 32 inputs whose scaled transformed value y at `pos` satisfies `hit(y)`.
template <class Hit>
bool find_block(float target, int pos, float *x, Hit hit) {
    std::mt19937 rng(static_cast<uint32_t>(pos) * 31u + bits(target));
    std::normal_distribution<double> nd(0.0, 1.0);
    for (int attempt = 0; attempt < 20000; ++attempt) {
        double w[32], rest = 0.0;
        for (int j = 0; j < 32; ++j) {
            w[j] = j == pos ? 0.0 : nd(rng);
            rest += w[j] * w[j];
        }
        const double k = std::sqrt((32.0 - double(target) * target) / rest);
        for (double &v : w) v *= k;
        w[pos] = target;
        for (int i = 0; i < 32; ++i) {
            double acc = 0.0;
            for (int j = 0; j < 32; ++j) acc += ((__builtin_popcount(unsigned(i & j)) & 1) ? -w[j] : w[j]);
            x[i] = static_cast<float>(acc / std::sqrt(32.0) * ORVIK_TBQ_SIGNS_32_FORK[i]);
        }
        if (hit(scaled_transform(x)[pos])) return true;
    }
    return false;
}

TEST(Tbq, ZeroBlockIsAllZeroBytesAndDecodesToPositiveZeros) {
    for (const Width &w : kWidths) {
        const float zeros[32] = {};
        uint8_t b[19];
        std::memset(b, 0xA5, sizeof b);
        w.quantize(zeros, b);
        for (size_t i = 0; i < w.bytes; ++i) EXPECT_EQ(b[i], 0) << w.name << " byte " << i;
        EXPECT_EQ(b[w.bytes], 0xA5) << w.name << " wrote past the block";
        float out[32];
        w.decode(b, out);
        for (float v : out) EXPECT_EQ(bits(v), 0u) << w.name;
    }
}

TEST(Tbq, NegativeZeroScaleDecodesToPositiveZeros) {
    std::mt19937 rng(2);
    for (const Width &w : kWidths) {
        uint8_t b[18];
        for (uint8_t &v : b) v = static_cast<uint8_t>(rng() | 0x11);
        b[0] = 0x00;
        b[1] = 0x80;
        float out[32];
        std::fill(out, out + 32, NAN);
        w.decode(b, out);
        for (float v : out) EXPECT_EQ(bits(v), 0u) << w.name;
    }
}

// c * fork: transformed to c*sqrt(32) at 0, exact zeros elsewhere; a zero lies
// halfway between the two middle entries and takes the lower one.
TEST(Tbq, ForkPattern) {
    for (const Width &w : kWidths) {
        for (float c : {1.0f, -2.0f, 0.125f, -1e-3f}) {
            float x[32];
            for (int j = 0; j < 32; ++j) x[j] = c * ORVIK_TBQ_SIGNS_32_FORK[j];
            uint8_t b[18];
            w.quantize(x, b);
            EXPECT_EQ(w.index(b, 0), c > 0 ? w.last : 0u) << w.name << " c=" << c;
            for (int j = 1; j < 32; ++j) EXPECT_EQ(w.index(b, j), w.last / 2) << w.name << " c=" << c;
        }
    }
}

TEST(Tbq, ExactEntriesAndHalfwayTies) {
    int ties = 0, untieable = 0;
    for (const Width &w : kWidths) {
        int pos = 0;
        for (unsigned t = 0; t < w.last; ++t) {
            pos = (pos + 11) % 32;
            float x[32];
            // Exactly on entry t (and on the last entry when t = last - 1).
            for (unsigned e : {t, t + 1}) {
                const float target = w.codebook[e];
                ASSERT_TRUE(find_block(target, pos, x, [&](float y) { return bits(y) == bits(target); }))
                    << w.name << " entry " << e;
                uint8_t b[18];
                w.quantize(x, b);
                EXPECT_EQ(w.index(b, pos), e) << w.name << " entry " << e;
            }
            // Halfway between t and t + 1, as the binary32 differences see it. Not
            // every pair has a float with equal differences; those cannot tie.
            const float lo = w.codebook[t], hi = w.codebook[t + 1];
            if (lo == -hi) continue;  // the tie at 0: ForkPattern covers it
            float mid = NAN;
            for (float c = std::nextafter(0.5f * (lo + hi), lo), k = 0; k < 64; ++k, c = std::nextafter(c, hi)) {
                if ((c - lo) == (hi - c)) mid = c;
            }
            if (std::isnan(mid)) {
                ++untieable;
                continue;
            }
            ++ties;
            ASSERT_TRUE(find_block(mid, pos, x, [&](float y) { return bits(y) == bits(mid); }))
                << w.name << " tie " << t;
            uint8_t b[18];
            w.quantize(x, b);
            EXPECT_EQ(w.index(b, pos), t) << w.name << " tie " << t;
        }
    }
    EXPECT_GE(ties, 8) << untieable << " neighbour pairs have no float with equal differences";
}

TEST(Tbq, RandomBlocksPickTheNearestEntryAndDecodeClose) {
    std::mt19937 rng(8);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (const Width &w : kWidths) {
        double err = 0.0, energy = 0.0;
        for (int trial = 0; trial < 200; ++trial) {
            float x[32], before[32];
            const float sd = trial % 3 == 0 ? 1e-4f : 5.0f;
            for (float &v : x) v = nd(rng) * sd;
            std::memcpy(before, x, sizeof x);
            uint8_t b[18];
            w.quantize(x, b);
            ASSERT_EQ(std::memcmp(x, before, sizeof x), 0) << "input modified";
            const std::vector<float> y = scaled_transform(x);
            for (int j = 0; j < 32; ++j) {
                ASSERT_EQ(w.index(b, j), nearest(y[j], w.codebook, w.last)) << w.name << " trial " << trial;
            }
            float out[32];
            w.decode(b, out);
            for (int j = 0; j < 32; ++j) {
                err += double(out[j] - x[j]) * (out[j] - x[j]) / (sd * sd);
                energy += double(x[j]) * x[j] / (sd * sd);
            }
        }
        // Lloyd-Max Gaussian codebooks: about 3.4% (3 bit) and 0.95% (4 bit) relative MSE.
        EXPECT_LT(err / energy, w.last == 7 ? 0.05 : 0.015) << w.name;
    }
}

TEST(Tbq, NonFiniteBlocks) {
    // Values put at positions 9 and 20 (0.5 means finite). Two infinities meet
    // with opposite signs in some output of the transform (inf - inf): NaN scale.
    struct Case {
        float at9, at20;
        uint16_t scale_low15;
    };
    const Case cases[] = {
        {NAN, 0.5f, 0x7E00},          {INFINITY, 0.5f, 0x7C00},      {-INFINITY, 0.5f, 0x7C00},
        {INFINITY, INFINITY, 0x7E00}, {INFINITY, -INFINITY, 0x7E00},
    };
    for (const Width &w : kWidths) {
        for (const Case &c : cases) {
            float x[32] = {1.0f, 2.0f, 3.0f};
            x[9] = c.at9;
            x[20] = c.at20;
            uint8_t b[18];
            w.quantize(x, b);
            uint16_t scale;
            std::memcpy(&scale, b, 2);
            EXPECT_EQ(scale & 0x7FFF, c.scale_low15) << w.name << " " << c.at9 << ", " << c.at20;
            for (int j = 0; j < 32; ++j) EXPECT_EQ(w.index(b, j), w.last) << w.name << " value " << j;
            float out[32];
            w.decode(b, out);
            // A NaN scale decodes to NaNs; an infinite one to infinities and NaNs (inf - inf).
            const bool nan_scale = c.scale_low15 == 0x7E00;
            for (float v : out) EXPECT_TRUE(nan_scale ? std::isnan(v) : !std::isfinite(v)) << w.name;
        }
    }
}

TEST(Tbq3, PackingBytes) {
    // Indices 0..7 repeated four times. (The quantiser itself cannot produce this
    // pattern: its scaled values have mean square 1, and one value in each of the
    // eight cells needs more; so the packer and the decoder are checked directly.)
    uint8_t idx[32];
    for (int j = 0; j < 32; ++j) idx[j] = static_cast<uint8_t>(j % 8);
    block_tbq3 b;
    std::memset(&b, 0x5A, sizeof b);
    tbq3_pack(idx, 0x3C00, &b);
    const uint8_t expect[12] = {0x88, 0xC6, 0xFA, 0x88, 0xC6, 0xFA, 0x88, 0xC6, 0xFA, 0x88, 0xC6, 0xFA};
    EXPECT_EQ(b.scale, 0x3C00);
    EXPECT_EQ(std::memcmp(b.qs, expect, 12), 0);

    float out[32];
    orvik_tbq3_decode_block_uncond(&b, out);
    float ref[32];
    for (int j = 0; j < 32; ++j) ref[j] = ORVIK_TBQ3_CODEBOOK[j % 8];
    tbq_inverse32(ref);
    for (int j = 0; j < 32; ++j) EXPECT_EQ(bits(out[j]), bits(ref[j])) << j;
}

}  // namespace
