// The baselines of bench_graph (baselines.h): AVX-512 (with VNNI for the
// integer dot products where present) and AVX2 builds of each, chosen at run
// time; functions carry their own target attributes.
// GCC 12 flags the undefined-vector idiom inside its own AVX-512 intrinsics
// as uninitialised when they are inlined into target-attributed functions.
#if defined(__GNUC__) && !defined(__clang__)
#  pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#  pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include "baselines.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cpuid.h>
#include <cstring>

#include "orvik_codec.h"

namespace bl {

namespace {

// The code relies on this being 4, not merely on the name: reduce4 and dot4_256 take exactly four
// heads, and f16_task256 spells out accumulators for heads 0 to 3. Output head h is kv * G + g, so
// head 9 is head 1 of group 2.
constexpr int G = 4;  // query heads a group in the benchmark's shapes

// Chunk length in tokens, by cache length: 4096 tokens make 16 chunks of 256, 32768 make 32 chunks
// of 1024. It must not return more than kMaxChunk, which sizes the score arrays on each task's
// stack.
int64_t chunk_of(int64_t T) { return T <= 8192 ? 256 : 1024; }
constexpr int64_t kMaxChunk = 1024;
// Floats one head keeps for one chunk: the chunk maximum at 0, the sum of exponentials at 1, then
// the kD weighted value sums from index 2.
constexpr size_t kPart = 2 + kD;

// reg picks the output register in the order eax, ebx, ecx, edx, so 1 is ebx and 2 is ecx. A leaf
// other than 1 is read as leaf 7, subleaf 0.
bool cpu_has(int leaf, int reg, int bit) {
    unsigned r[4] = {0, 0, 0, 0};
    if (leaf == 1) {
        if (!__get_cpuid(1, &r[0], &r[1], &r[2], &r[3])) return false;
    } else {
        // __cpuid_count does not check that the leaf exists, unlike __get_cpuid above, so the
        // highest supported leaf is asked for first.
        if (__get_cpuid_max(0, nullptr) < 7) return false;
        __cpuid_count(7, 0, r[0], r[1], r[2], r[3]);
    }
    return (r[reg] >> bit) & 1;
}
// Set by detect() and read by qscores512 and isa_name, so detect() has to run before either of
// them. Until then the integer kernels take the path without VNNI.
bool g_vnni = false;

// The shared flash-decoding frame: tasks of (key head, chunk), then the merge.
template <typename Task>
void flash(Pool &pool, const Problem &p, Scratch &scr, float *out, Task &&task) {
    // Rounds up, so the last chunk may be short: T = 1000 gives C = 256 and 4 chunks, the last of
    // 1000 - 768 = 232 tokens.
    const int64_t C = chunk_of(p.T), chunks = (p.T + C - 1) / C;
    // Old contents need no clearing, because each task overwrites all kPart floats of its four
    // heads. Reusing scr lets repeated calls of one shape skip the allocation.
    scr.part.resize((size_t)(p.KV * chunks * G) * kPart);
    pool.run(p.KV * chunks, [&](int64_t t, int) {
        // Neighbouring task numbers go to different key heads of the same chunk: with KV = 8, task
        // 10 is key head 2, chunk 1. The partials are laid out the other way, all chunks of a key
        // head together, which is how the merge below walks them.
        const int kv = (int)(t % p.KV);
        const int64_t c = t / p.KV, t0 = c * C, n = std::min(C, p.T - t0);
        task(kv, t0, n, &scr.part[(size_t)((kv * chunks + c) * G) * kPart]);
    });
    // The merge runs on the calling thread after the pool is done, and in chunk order. Float
    // addition depends on order, so this keeps the result independent of which thread finished
    // first.
    for (int kv = 0; kv < p.KV; kv++)
#pragma GCC unroll 8
        for (int g = 0; g < G; g++) {
            // Each chunk scaled its exponentials to its own maximum, so they must be brought to a
            // common one before adding. With chunk maxima 2 and 5, M is 5 and the chunks weigh
            // exp(-3) = 0.0498 and exp(0) = 1.
            float M = -INFINITY;
            for (int64_t c = 0; c < chunks; c++) M = std::max(M, scr.part[(size_t)((kv * chunks + c) * G + g) * kPart]);
            float L = 0, o[kD] = {0};
            for (int64_t c = 0; c < chunks; c++) {
                const float *pp = &scr.part[(size_t)((kv * chunks + c) * G + g) * kPart];
                const float w = std::exp(pp[0] - M);
                L += w * pp[1];
                for (int d = 0; d < kD; d++) o[d] += w * pp[2 + d];
            }
            // The only normalisation in the whole path: tasks leave their weights undivided. The
            // chunk that holds M contributes its sum with weight 1, and that sum includes an
            // exponential of 1, so L is not zero for finite scores.
            for (int d = 0; d < kD; d++) out[(kv * G + g) * kD + d] = o[d] / L;
        }
}

// ---------------------------------------------------------------------------
// AVX-512
// ---------------------------------------------------------------------------
#define T512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,fma,f16c")))
// T512 plus VNNI, which the compiler needs to accept _mm512_dpbusd_epi32 in qscores512.
#define T512V __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,fma,f16c")))

T512 inline __m512 exp512(__m512 x) {
    // 2^n * p(r), r in [-ln2/2, ln2/2], a degree-5 polynomial; flushes below -87.
    const __m512 l2e = _mm512_set1_ps(1.44269504f), ln2 = _mm512_set1_ps(0.693147181f);
    // The clamp bounds n as well: -87 * 1.4427 is about -125.5, which rounds to -126, the smallest
    // exponent of a normal float. Very low scores therefore give a tiny positive weight rather
    // than zero.
    x = _mm512_max_ps(x, _mm512_set1_ps(-87.0f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, l2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // Computes x - n * ln2 in one fused step. For x = -1, n is -1 and r is -0.307, and the result
    // is 2^-1 * p(-0.307) = 0.368.
    const __m512 r = _mm512_fnmadd_ps(n, ln2, x);
    __m512 y = _mm512_set1_ps(1.3981999507e-3f);
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(8.3334519073e-3f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(4.1665795894e-2f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(1.6666665459e-1f));
    y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(5.0000001201e-1f));
    // The last step joins the two leading terms: y * r^2 + (r + 1), where y already holds the
    // coefficients from r^2 upward.
    y = _mm512_fmadd_ps(y, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    return _mm512_scalef_ps(y, n);
}

// Dot products of four accumulators: lanes 0, 4, 8, 12.
T512 inline __m512 reduce4(__m512 a, __m512 b, __m512 c, __m512 d) {
    // Folds 512 bits to 256 for a and b at once: 0x44 takes the two low 128-bit lanes of each and
    // 0xEE the two high ones, so ab holds two lanes of a's sums, then two of b's.
    const __m512 ab = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xEE));
    const __m512 cd = _mm512_add_ps(_mm512_shuffle_f32x4(c, d, 0x44), _mm512_shuffle_f32x4(c, d, 0xEE));
    // Folds again, picking lanes 0 and 2 against lanes 1 and 3. Now 128-bit lane g holds four
    // partial sums of accumulator g, and the two permutes below add those four within the lane.
    const __m512 s4 = _mm512_add_ps(_mm512_shuffle_f32x4(ab, cd, 0x88), _mm512_shuffle_f32x4(ab, cd, 0xDD));
    const __m512 s2 = _mm512_add_ps(s4, _mm512_permute_ps(s4, 0x4E));
    // The total ends up in all four floats of its lane, which is why callers read element 4 * g
    // for head g.
    return _mm512_add_ps(s2, _mm512_permute_ps(s2, 0xB1));
}

// Softmax of a chunk's scores in place (s[g][0..n)): exponentials against
// the chunk maximum; writes max and sum into the chunk's partials.
T512 void softmax512(float (*s)[kMaxChunk], int64_t n, float *part) {
#pragma GCC unroll 8
    // Subtracting the maximum makes every exponent zero or less, so nothing overflows and the
    // largest weight is 1. The weights stay in s for values512, and the division by the sum waits
    // for flash.
    for (int g = 0; g < G; g++) {
        float mx = -INFINITY;
        for (int64_t t = 0; t < n; t++) mx = std::max(mx, s[g][t]);
        const __m512 vm = _mm512_set1_ps(mx);
        __m512 acc = _mm512_setzero_ps();
        int64_t t = 0;
        for (; t + 16 <= n; t += 16) {
            const __m512 e = exp512(_mm512_sub_ps(_mm512_loadu_ps(&s[g][t]), vm));
            _mm512_storeu_ps(&s[g][t], e);
            acc = _mm512_add_ps(acc, e);
        }
        float sum = _mm512_reduce_add_ps(acc);
        // Fewer than 16 scores remain here: a chunk of 232 takes 14 vector steps and leaves 8. The
        // scalar loop avoids exponentiating entries past n, which hold no score.
        for (; t < n; t++) {
            s[g][t] = std::exp(s[g][t] - mx);
            sum += s[g][t];
        }
        part[g * kPart] = mx;
        part[g * kPart + 1] = sum;
    }
}

// Weighted value sums of a chunk into part[g][2..]: sixteen tokens a step,
// 32 values a slice, four heads' sums in registers. load(row, slice, lo, hi)
// gives 32 floats of a row, scaled.
typedef void (*Load512)(const uint8_t *row, int sl, __m512 *lo, __m512 *hi);

// The loader is a template argument, not a run-time pointer, so each row format gets its own loop
// with the decoding inlined.
template <Load512 load>
T512 inline void values512(const uint8_t *v, size_t row_bytes, int64_t n, float (*s)[kMaxChunk], float *part) {
#pragma GCC unroll 8
    // Goes over the chunk's rows four times, once per slice of 32 values. That needs only eight
    // accumulators, two for each head, which stay in registers for the whole token loop instead of
    // being written back per token.
    for (int sl = 0; sl < 4; sl++) {
        __m512 a[G][2];
#pragma GCC unroll 8
        for (int g = 0; g < G; g++) a[g][0] = a[g][1] = _mm512_setzero_ps();
        for (int64_t t = 0; t < n; t++) {
            __m512 lo, hi;
            load(v + (size_t)t * row_bytes, sl, &lo, &hi);
#pragma GCC unroll 8
            for (int g = 0; g < G; g++) {
                const __m512 w = _mm512_set1_ps(s[g][t]);
                a[g][0] = _mm512_fmadd_ps(w, lo, a[g][0]);
                a[g][1] = _mm512_fmadd_ps(w, hi, a[g][1]);
            }
        }
#pragma GCC unroll 8
        for (int g = 0; g < G; g++) {
            // The 2 skips the maximum and sum that softmax512 stored in the same partial.
            _mm512_storeu_ps(part + g * kPart + 2 + 32 * sl, a[g][0]);
            _mm512_storeu_ps(part + g * kPart + 2 + 32 * sl + 16, a[g][1]);
        }
    }
}

// A slice is 32 half floats, so slices start 64 bytes apart and hi begins 32 bytes into each.
T512 inline void load_f16_512(const uint8_t *row, int sl, __m512 *lo, __m512 *hi) {
    *lo = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)(const void *)(row + 64 * sl)));
    *hi = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)(const void *)(row + 64 * sl + 32)));
}

// Slice and quantisation block coincide: block sl starts at byte 34 * sl with its half-float
// scale, followed by 32 signed bytes.
T512 inline void load_q8_512(const uint8_t *row, int sl, __m512 *lo, __m512 *hi) {
    uint16_t h;
    // Copied rather than read through a uint16_t pointer, since the row is a plain byte buffer.
    std::memcpy(&h, row + 34 * sl, 2);
    const __m512 d = _mm512_set1_ps(orvik_fp16_to_fp32(h));
    const uint8_t *qs = row + 34 * sl + 2;
    *lo =
        _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128((const __m128i *)(const void *)qs))), d);
    *hi = _mm512_mul_ps(
        _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128((const __m128i *)(const void *)(qs + 16)))), d);
}

// Decodes by table lookup: entry i is i - 8. Byte 0x3A holds 10 in its low nibble and 3 in its
// high one, giving 2 for value j and -5 for value j + 16, before scaling.
T512 inline void load_q4_512(const uint8_t *row, int sl, __m512 *lo, __m512 *hi) {
    const __m512 tab = _mm512_setr_ps(-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7);
    uint16_t h;
    std::memcpy(&h, row + 18 * sl, 2);
    const __m512 d = _mm512_set1_ps(orvik_fp16_to_fp32(h));
    // No mask is needed for the low nibble, because the permute looks at only the low four bits of
    // each index. The shift by 4 brings the high nibble into that place.
    const __m512i x = _mm512_cvtepu8_epi32(_mm_loadu_si128((const __m128i *)(const void *)(row + 18 * sl + 2)));
    *lo = _mm512_mul_ps(_mm512_permutexvar_ps(x, tab), d);
    *hi = _mm512_mul_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(x, 4), tab), d);
}

// One task from start to end: scores of the chunk into s, softmax512 over them, then values512
// with the resulting weights. The order matters, since softmax512 replaces the scores in s by the
// weights.
T512 void f16_task512(const Problem &p, const uint16_t *k, const uint16_t *v, int kv, int64_t t0, int64_t n,
                      float *part) {
    alignas(64) float s[G][kMaxChunk];
    const float *q = p.q + (size_t)kv * G * kD;
    // Rows are stored key head after key head, so chunk row t of head kv is row kv * T + t0 + t.
    const uint16_t *kr = k + ((size_t)kv * p.T + t0) * kD;
    for (int64_t t = 0; t < n; t += 2) {
        // With an odd n the last step has one token. Its partner is replaced by zeros rather than
        // loaded, because the next row may belong to another head or lie past the end of the
        // cache.
        const bool two = t + 1 < n;
        __m512 x0[8], x1[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++) {
            x0[i] = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)(const void *)(kr + t * kD + 16 * i)));
            x1[i] =
                two ? _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)(const void *)(kr + (t + 1) * kD + 16 * i)))
                    : _mm512_setzero_ps();
        }
        // Two tokens times four heads give eight independent sums, so the fused multiply-adds need
        // not wait on one another as they would with a single sum.
        __m512 a[G], b[G];
#pragma GCC unroll 8
        for (int g = 0; g < G; g++) a[g] = b[g] = _mm512_setzero_ps();
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++)
#pragma GCC unroll 8
            for (int g = 0; g < G; g++) {
                const __m512 qq = _mm512_loadu_ps(q + g * kD + 16 * i);
                a[g] = _mm512_fmadd_ps(qq, x0[i], a[g]);
                b[g] = _mm512_fmadd_ps(qq, x1[i], b[g]);
            }
        alignas(64) float ra[16], rb[16];
        // The scale is applied once to the finished dot products rather than to each row.
        _mm512_store_ps(ra, _mm512_mul_ps(reduce4(a[0], a[1], a[2], a[3]), _mm512_set1_ps(p.scale)));
        _mm512_store_ps(rb, _mm512_mul_ps(reduce4(b[0], b[1], b[2], b[3]), _mm512_set1_ps(p.scale)));
#pragma GCC unroll 8
        for (int g = 0; g < G; g++) {
            s[g][t] = ra[4 * g];
            if (two) s[g][t + 1] = rb[4 * g];
        }
    }
    softmax512(s, n, part);
    values512<load_f16_512>(reinterpret_cast<const uint8_t *>(v + ((size_t)kv * p.T + t0) * kD), 2 * kD, n, s, part);
}

// The query of a group quantised to int8 per 32 values, with what the
// integer dot products need: per-block scales and, per four bytes, the sums
// of the query bytes (the unsigned-times-signed VNNI product counts an
// offset of 128 for int8 keys and of 8 for int4 keys).
struct QuantQuery {
    // Signed query bytes in token-value order, from -127 to 127 by construction in quantize_query.
    alignas(64) int8_t q[G][kD];
    // One scale for each block of 32 query values; a query value is about q * d.
    float d[G][4];
    // Entry l sums query bytes 4l to 4l + 3, the same four bytes that one 32-bit lane of the
    // integer product covers.
    alignas(64) int32_t lane_sum[G][32];
};

void quantize_query(const float *q, QuantQuery &qq) {
#pragma GCC unroll 8
    for (int g = 0; g < G; g++)
        for (int b = 0; b < 4; b++) {
            float amax = 0;
            for (int i = 0; i < 32; i++) amax = std::max(amax, std::fabs(q[g * kD + 32 * b + i]));
            // A block of zeros has amax = 0. The inverse is then set to 0 instead of dividing by
            // zero, so its bytes and its scale are all 0 and it adds nothing to a score.
            // Otherwise, with amax = 2.54, d is 0.02 and a value of 1.0 becomes 50.
            const float d = amax / 127.0f, id = d > 0 ? 1.0f / d : 0.0f;
            qq.d[g][b] = d;
            for (int i = 0; i < 32; i++) qq.q[g][32 * b + i] = (int8_t)std::lrint(q[g * kD + 32 * b + i] * id);
        }
#pragma GCC unroll 8
    for (int g = 0; g < G; g++)
        for (int l = 0; l < 32; l++)
            qq.lane_sum[g][l] = qq.q[g][4 * l] + qq.q[g][4 * l + 1] + qq.q[g][4 * l + 2] + qq.q[g][4 * l + 3];
}

// Scores of int8 or int4 keys: unsigned key bytes (int8 + 128, or the raw
// nibbles) times the signed query bytes, less the offset times the query
// sums, times the two scales; two blocks a vector.
template <bool Int4>
T512V void qscores512(const Problem &p, const uint8_t *kr, int64_t n, const QuantQuery &qq, float (*s)[kMaxChunk]) {
    // Row and block sizes in bytes. A block starts with its two-byte scale in either format, which
    // is why the loads below begin at b0 + 2 and b1 + 2.
    constexpr size_t rb = Int4 ? kQ4Row : kQ8Row, bb = Int4 ? 18 : 34;
    __m512i qv[G][2], corr[G][2];
    __m512 qd[G][2];
    // The offset makes key bytes unsigned, and its share is taken out later. For key -3 and query
    // 5 in int8, (125 * 5) - (128 * 5) = 625 - 640 = -15; in int4 the nibble is 5, and 25 - 40 =
    // -15 too.
    const __m512i off = _mm512_set1_epi32(Int4 ? 8 : 128);
#pragma GCC unroll 8
    for (int g = 0; g < G; g++)
#pragma GCC unroll 8
        for (int h = 0; h < 2; h++) {
            qv[g][h] = _mm512_loadu_si512(&qq.q[g][64 * h]);
            // Depends on the query alone, so it is worked out once per chunk and not for each row.
            corr[g][h] = _mm512_mullo_epi32(_mm512_loadu_si512(&qq.lane_sum[g][16 * h]), off);
            // One vector covers two blocks with different scales: the low eight lanes belong to
            // block 2h, the high eight to block 2h + 1.
            qd[g][h] = _mm512_insertf32x8(_mm512_set1_ps(qq.d[g][2 * h]), _mm256_set1_ps(qq.d[g][2 * h + 1]), 1);
        }
    const __m512i lo4 = _mm512_set1_epi8(0x0F);
    for (int64_t t = 0; t < n; t++) {
        const uint8_t *row = kr + (size_t)t * rb;
        __m512 acc[G];
#pragma GCC unroll 8
        for (int g = 0; g < G; g++) acc[g] = _mm512_setzero_ps();
#pragma GCC unroll 8
        for (int h = 0; h < 2; h++) {
            const uint8_t *b0 = row + bb * (2 * h), *b1 = row + bb * (2 * h + 1);
            __m512i kb;
            if (Int4) {
                const __m256i x = _mm256_inserti128_si256(
                    _mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)(const void *)(b0 + 2))),
                    _mm_loadu_si128((const __m128i *)(const void *)(b1 + 2)), 1);
                // [lo(b0) hi(b0) lo(b1) hi(b1)]: values 0..15 then 16..31 of each block.
                const __m512i xx = _mm512_castsi256_si512(x);
                // The permute repeats each block's 16 packed bytes twice within its own half of
                // the vector: the first copy supplies the low nibbles, the second the high ones.
                const __m512i lo =
                    _mm512_and_si512(_mm512_permutexvar_epi64(_mm512_setr_epi64(0, 1, 0, 1, 2, 3, 2, 3), xx), lo4);
                // There is no byte shift, so this shifts 16-bit units and bits of the upper byte
                // slide into the lower one. The mask with lo4 in the blend removes them.
                const __m512i sh =
                    _mm512_srli_epi16(_mm512_permutexvar_epi64(_mm512_setr_epi64(0, 1, 0, 1, 2, 3, 2, 3), xx), 4);
                // 0xCC selects 64-bit elements 2, 3, 6 and 7, the second copy of each block, from
                // the shifted vector. The key nibbles then stand in the same order as the query
                // bytes.
                kb = _mm512_mask_blend_epi64(0xCC, lo, _mm512_and_si512(sh, lo4));
            } else {
                kb = _mm512_inserti64x4(
                    _mm512_castsi256_si512(_mm256_loadu_si256((const __m256i *)(const void *)(b0 + 2))),
                    _mm256_loadu_si256((const __m256i *)(const void *)(b1 + 2)), 1);
                // Flipping the top bit of a signed byte equals adding 128: -3 is 0xFD and becomes
                // 0x7D, or 125.
                kb = _mm512_xor_si512(kb, _mm512_set1_epi8((char)0x80));
            }
            uint16_t h0, h1;
            std::memcpy(&h0, b0, 2);
            std::memcpy(&h1, b1, 2);
            // Eight copies of each block's half-float scale widen to sixteen floats, in the same
            // low and high split as qd.
            const __m512 dk =
                _mm512_cvtph_ps(_mm256_inserti128_si256(_mm256_set1_epi16((short)h0), _mm_set1_epi16((short)h1), 1));
#pragma GCC unroll 8
            for (int g = 0; g < G; g++) {
                __m512i d;
                // The operand order is fixed by the instruction: the first factor is read as
                // unsigned bytes, the second as signed. That is why the offset goes on the keys
                // and not on the query.
                if (g_vnni) d = _mm512_dpbusd_epi32(_mm512_setzero_si512(), kb, qv[g][h]);
                else d = _mm512_madd_epi16(_mm512_maddubs_epi16(kb, qv[g][h]), _mm512_set1_epi16(1));
                // The offset's share is removed while the sums are still integers, so this step is
                // exact. Scaling has to follow before the lanes are added, as the two halves have
                // different scales.
                const __m512 f = _mm512_cvtepi32_ps(_mm512_sub_epi32(d, corr[g][h]));
                acc[g] = _mm512_fmadd_ps(f, _mm512_mul_ps(dk, qd[g][h]), acc[g]);
            }
        }
        alignas(64) float r[16];
        _mm512_store_ps(r, _mm512_mul_ps(reduce4(acc[0], acc[1], acc[2], acc[3]), _mm512_set1_ps(p.scale)));
#pragma GCC unroll 8
        for (int g = 0; g < G; g++) s[g][t] = r[4 * g];
    }
}

// The quantised counterpart of f16_task512. Only the scores use integers; from softmax512 on, the
// same float path runs, with a loader that decodes the values.
template <bool Int4>
T512V void qtask512(const Problem &p, const uint8_t *k, const uint8_t *v, const QuantQuery &qq, int kv, int64_t t0,
                    int64_t n, float *part) {
    constexpr size_t rb = Int4 ? kQ4Row : kQ8Row;
    alignas(64) float s[G][kMaxChunk];
    qscores512<Int4>(p, k + ((size_t)kv * p.T + t0) * rb, n, qq, s);
    softmax512(s, n, part);
    values512<Int4 ? load_q4_512 : load_q8_512>(v + ((size_t)kv * p.T + t0) * rb, rb, n, s, part);
}

// Raw dot products, without p.scale and without a softmax. Heads are rows of T floats in out, and
// each task writes only columns t0 to t0 + n - 1 of its own group's rows, so tasks need no
// locking.
T512 void scores512(const Problem &p, const uint16_t *k, int kv, int64_t t0, int64_t n, float *out) {
    const float *q = p.q + (size_t)kv * G * kD;
    for (int64_t t = t0; t < t0 + n; t++) {
        const uint16_t *kr = k + ((size_t)kv * p.T + t) * kD;
        __m512 a[G];
#pragma GCC unroll 8
        for (int g = 0; g < G; g++) a[g] = _mm512_setzero_ps();
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++) {
            const __m512 x = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)(const void *)(kr + 16 * i)));
#pragma GCC unroll 8
            for (int g = 0; g < G; g++) a[g] = _mm512_fmadd_ps(_mm512_loadu_ps(q + g * kD + 16 * i), x, a[g]);
        }
        alignas(64) float r[16];
        _mm512_store_ps(r, reduce4(a[0], a[1], a[2], a[3]));
#pragma GCC unroll 8
        for (int g = 0; g < G; g++) out[(size_t)(kv * G + g) * p.T + t] = r[4 * g];
    }
}

// Four separate sums let the loads overlap instead of waiting on one chain of additions. Bytes
// beyond the last multiple of 256 are not read; read_all passes pieces of 1 MiB, which leave no
// remainder.
T512 double read512(const uint8_t *b, size_t n) {
    __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 256 <= n; i += 256) {
        a0 = _mm512_add_epi64(a0, _mm512_loadu_si512(b + i));
        a1 = _mm512_add_epi64(a1, _mm512_loadu_si512(b + i + 64));
        a2 = _mm512_add_epi64(a2, _mm512_loadu_si512(b + i + 128));
        a3 = _mm512_add_epi64(a3, _mm512_loadu_si512(b + i + 192));
    }
    return (double)_mm512_reduce_add_epi64(_mm512_add_epi64(_mm512_add_epi64(a0, a1), _mm512_add_epi64(a2, a3)));
}

// ---------------------------------------------------------------------------
// AVX2 (F16 only: the integer baselines need the AVX-512 level)
// ---------------------------------------------------------------------------
#define T256 __attribute__((target("avx2,fma,f16c")))

// The same reduction and polynomial as exp512; only the final scaling by 2^n differs.
T256 inline __m256 exp256(__m256 x) {
    const __m256 l2e = _mm256_set1_ps(1.44269504f), ln2 = _mm256_set1_ps(0.693147181f);
    x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, l2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 r = _mm256_fnmadd_ps(n, ln2, x);
    __m256 y = _mm256_set1_ps(1.3981999507e-3f);
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(8.3334519073e-3f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(4.1665795894e-2f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.6666665459e-1f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(5.0000001201e-1f));
    y = _mm256_fmadd_ps(y, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    // AVX2 has no scalef, so 2^n is built as float bits by putting n + 127 in the exponent field.
    // The clamp keeps n at -126 or above, so the field is at least 1; callers pass scores less
    // their maximum, so it does not exceed 127.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

// Four heads' dot products with one F16 row, two accumulators a head.
T256 inline void dot4_256(const float *q, const uint16_t *k, float *dots) {
    __m256 a[G][2];
#pragma GCC unroll 8
    for (int g = 0; g < G; g++) a[g][0] = a[g][1] = _mm256_setzero_ps();
#pragma GCC unroll 8
    for (int i = 0; i < kD / 8; i++) {
        const __m256 kv = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(const void *)(k + 8 * i)));
#pragma GCC unroll 8
        // Even and odd steps go to different accumulators, so successive additions for one head do
        // not wait on each other.
        for (int g = 0; g < G; g++) a[g][i & 1] = _mm256_fmadd_ps(_mm256_loadu_ps(q + g * kD + 8 * i), kv, a[g][i & 1]);
    }
    const __m256 s0 = _mm256_add_ps(a[0][0], a[0][1]), s1 = _mm256_add_ps(a[1][0], a[1][1]);
    const __m256 s2 = _mm256_add_ps(a[2][0], a[2][1]), s3 = _mm256_add_ps(a[3][0], a[3][1]);
    // Two rounds of pairwise adds leave, in each 128-bit half, one partial sum for each of heads 0
    // to 3 in order. Adding the halves completes all four dot products.
    const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(s0, s1), _mm256_hadd_ps(s2, s3));
    _mm_storeu_ps(dots, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
}

// Follows the same three stages as f16_task512 and fills the same partial layout, so flash merges
// either one alike. The softmax is written out here with eight-wide vectors.
T256 void f16_task256(const Problem &p, const uint16_t *k, const uint16_t *v, int kv, int64_t t0, int64_t n,
                      float *part) {
    alignas(32) float s[G][kMaxChunk];
    const float *q = p.q + (size_t)kv * G * kD;
    for (int64_t t = 0; t < n; t++) {
        float d[G];
        dot4_256(q, k + ((size_t)kv * p.T + t0 + t) * kD, d);
#pragma GCC unroll 8
        for (int g = 0; g < G; g++) s[g][t] = d[g] * p.scale;
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; g++) {
        float mx = -INFINITY;
        for (int64_t t = 0; t < n; t++) mx = std::max(mx, s[g][t]);
        __m256 acc = _mm256_setzero_ps();
        int64_t t = 0;
        for (; t + 8 <= n; t += 8) {
            const __m256 e = exp256(_mm256_sub_ps(_mm256_loadu_ps(&s[g][t]), _mm256_set1_ps(mx)));
            _mm256_storeu_ps(&s[g][t], e);
            acc = _mm256_add_ps(acc, e);
        }
        alignas(32) float a8[8];
        _mm256_store_ps(a8, acc);
        float sum = a8[0] + a8[1] + a8[2] + a8[3] + a8[4] + a8[5] + a8[6] + a8[7];
        for (; t < n; t++) {
            s[g][t] = std::exp(s[g][t] - mx);
            sum += s[g][t];
        }
        part[g * kPart] = mx;
        part[g * kPart + 1] = sum;
    }
    const uint16_t *vb = v + ((size_t)kv * p.T + t0) * kD;
    // Sixteen values a pass, so eight passes over the chunk. Eight accumulators, four broadcast
    // weights and the two value vectors make 14, within the 16 registers of AVX2.
    for (int d0 = 0; d0 < kD; d0 += 16) {
        __m256 a0 = _mm256_setzero_ps(), b0 = a0, a1 = a0, b1 = a0, a2 = a0, b2 = a0, a3 = a0, b3 = a0;
        for (int64_t t = 0; t < n; t++) {
            const uint16_t *vr = vb + t * kD + d0;
            const __m256 lo = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(const void *)vr));
            const __m256 hi = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(const void *)(vr + 8)));
            const __m256 e0 = _mm256_broadcast_ss(&s[0][t]), e1 = _mm256_broadcast_ss(&s[1][t]);
            const __m256 e2 = _mm256_broadcast_ss(&s[2][t]), e3 = _mm256_broadcast_ss(&s[3][t]);
            a0 = _mm256_fmadd_ps(e0, lo, a0);
            b0 = _mm256_fmadd_ps(e0, hi, b0);
            a1 = _mm256_fmadd_ps(e1, lo, a1);
            b1 = _mm256_fmadd_ps(e1, hi, b1);
            a2 = _mm256_fmadd_ps(e2, lo, a2);
            b2 = _mm256_fmadd_ps(e2, hi, b2);
            a3 = _mm256_fmadd_ps(e3, lo, a3);
            b3 = _mm256_fmadd_ps(e3, hi, b3);
        }
        const __m256 r[G][2] = {{a0, b0}, {a1, b1}, {a2, b2}, {a3, b3}};
#pragma GCC unroll 8
        for (int g = 0; g < G; g++) {
            _mm256_storeu_ps(part + g * kPart + 2 + d0, r[g][0]);
            _mm256_storeu_ps(part + g * kPart + 2 + d0 + 8, r[g][1]);
        }
    }
}

T256 void scores256(const Problem &p, const uint16_t *k, int kv, int64_t t0, int64_t n, float *out) {
    float d[G];
    for (int64_t t = t0; t < t0 + n; t++) {
        dot4_256(p.q + (size_t)kv * G * kD, k + ((size_t)kv * p.T + t) * kD, d);
#pragma GCC unroll 8
        for (int g = 0; g < G; g++) out[(size_t)(kv * G + g) * p.T + t] = d[g];
    }
}

T256 double read256(const uint8_t *b, size_t n) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        a0 = _mm256_add_epi64(a0, _mm256_loadu_si256((const __m256i *)(const void *)(b + i)));
        a1 = _mm256_add_epi64(a1, _mm256_loadu_si256((const __m256i *)(const void *)(b + i + 32)));
        a2 = _mm256_add_epi64(a2, _mm256_loadu_si256((const __m256i *)(const void *)(b + i + 64)));
        a3 = _mm256_add_epi64(a3, _mm256_loadu_si256((const __m256i *)(const void *)(b + i + 96)));
    }
    alignas(32) int64_t r[4];
    _mm256_store_si256((__m256i *)(void *)r, _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3)));
    return (double)(r[0] + r[1] + r[2] + r[3]);
}

}  // namespace

Isa detect() {
    // AVX2 is leaf 7 ebx bit 5; FMA and F16C are leaf 1 ecx bits 12 and 29. All three are
    // required, since T256 functions use them together.
    const bool avx2 = cpu_has(7, 1, 5) && cpu_has(1, 2, 12) && cpu_has(1, 2, 29);
    // The F, DQ, BW and VL subsets, matching the T512 target list. A processor with only some of
    // them falls back to AVX2.
    const bool avx512 = avx2 && cpu_has(7, 1, 16) && cpu_has(7, 1, 17) && cpu_has(7, 1, 30) && cpu_has(7, 1, 31);
    g_vnni = avx512 && cpu_has(7, 2, 11);
    return avx512 ? Isa::avx512 : avx2 ? Isa::avx2 : Isa::none;
}

const char *isa_name(Isa i) {
    return i == Isa::avx512 ? (g_vnni ? "avx512+vnni" : "avx512") : i == Isa::avx2 ? "avx2" : "none";
}

// The int8 and int4 rows are the codec's block formats, four blocks a row.
void quantize_q8(const float *x, uint8_t *row) {
    for (int b = 0; b < 4; b++) orvik_quantize_q8_0_block(x + 32 * b, reinterpret_cast<block_q8_0 *>(row) + b);
}

void quantize_q4(const float *x, uint8_t *row) {
    for (int b = 0; b < 4; b++) orvik_quantize_q4_0_block(x + 32 * b, reinterpret_cast<block_q4_0 *>(row) + b);
}

void f16_attn(Isa isa, Pool &pool, const Problem &p, const uint16_t *k, const uint16_t *v, float *out, Scratch &scr) {
    flash(pool, p, scr, out, [&](int kv, int64_t t0, int64_t n, float *part) {
        if (isa == Isa::avx512) f16_task512(p, k, v, kv, t0, n, part);
        else f16_task256(p, k, v, kv, t0, n, part);
    });
}

void q8_attn(Isa isa, Pool &pool, const Problem &p, const uint8_t *k, const uint8_t *v, float *out, Scratch &scr) {
    // Returns without writing out, so a caller must check the instruction set before using the
    // result.
    if (isa != Isa::avx512) return;
    std::vector<QuantQuery> qq((size_t)p.KV);
    // Each group's query is quantised once, before the pool starts; the tasks of its chunks then
    // share it read-only.
    for (int kv = 0; kv < p.KV; kv++) quantize_query(p.q + (size_t)kv * G * kD, qq[(size_t)kv]);
    flash(pool, p, scr, out, [&](int kv, int64_t t0, int64_t n, float *part) {
        qtask512<false>(p, k, v, qq[(size_t)kv], kv, t0, n, part);
    });
}

void q4_attn(Isa isa, Pool &pool, const Problem &p, const uint8_t *k, const uint8_t *v, float *out, Scratch &scr) {
    if (isa != Isa::avx512) return;
    std::vector<QuantQuery> qq((size_t)p.KV);
    for (int kv = 0; kv < p.KV; kv++) quantize_query(p.q + (size_t)kv * G * kD, qq[(size_t)kv]);
    flash(pool, p, scr, out, [&](int kv, int64_t t0, int64_t n, float *part) {
        qtask512<true>(p, k, v, qq[(size_t)kv], kv, t0, n, part);
    });
}

void f16_scores(Isa isa, Pool &pool, const Problem &p, const uint16_t *k, float *out) {
    const int64_t C = chunk_of(p.T), chunks = (p.T + C - 1) / C;
    pool.run(p.KV * chunks, [&](int64_t t, int) {
        const int kv = (int)(t % p.KV);
        // Same numbering of tasks as in flash, but there is no merge: each score has its final
        // place in out.
        const int64_t t0 = (t / p.KV) * C, n = std::min(C, p.T - t0);
        if (isa == Isa::avx512) scores512(p, k, kv, t0, n, out);
        else scores256(p, k, kv, t0, n, out);
    });
}

double read_all(Isa isa, Pool &pool, const uint8_t *buf, size_t bytes) {
    // Whole pieces of 1 MiB only; a shorter remainder is not read. A buffer of 1 GiB makes 1024
    // pieces.
    const size_t piece = 1u << 20, pieces = bytes / piece;
    std::vector<double> sums((size_t)pool.size(), 0.0);
    pool.run((int64_t)pieces, [&](int64_t i, int th) {
        // Indexed by thread, not by piece, so no two threads add to the same element.
        sums[(size_t)th] +=
            isa == Isa::avx512 ? read512(buf + (size_t)i * piece, piece) : read256(buf + (size_t)i * piece, piece);
    });
    double s = 0;
    for (double x : sums) s += x;
    return s;
}

}  // namespace bl
