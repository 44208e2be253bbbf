// The tensor layer's builders and CPU compute with arbitrary shapes, types
// and parameters. Demands:
//  - every tensor constructor, builder, quantisation and compute call that
//    refuses says so in exactly one stderr line, and one that succeeds says
//    nothing;
//  - an accepted node computes to the same bits on 1 and on 3 threads, and
//    writes every output element;
//  - results match the codec's reference functions where the codec defines
//    them (the five compressed-attention operations and ggml_quantize_chunk):
//    within 0.001 plus the error that reordering the sums may add, wherever
//    the reference is finite and the sums cannot overflow.
// Inputs are either raw bytes or well formed (keys quantised from bounded
// floats, QJL queries sketched with the layer's projection).
#include "fuzz_util.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "orvik_codec.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cfloat>
#include <string>

namespace {

constexpr int D = ORVIK_HEAD_DIM;
constexpr int M = ORVIK_QJL_PROJ_DIM;

// ---------------------------------------------------------------- stderr lines

// Redirects the C stream stderr (which the layer writes its lines to) into
// memory for one call; sanitizer and libFuzzer reports go to file descriptor 2
// and are not caught.
class Lines {
  public:
    Lines() {
        std::fflush(stderr);
        saved_ = stderr;
        mem_ = open_memstream(&buf_, &len_);
        if (mem_ != nullptr) stderr = mem_;
    }
    // Ends the capture; returns the number of lines written.
    int end() {
        if (mem_ == nullptr) return -1;
        stderr = saved_;
        std::fclose(mem_);
        mem_ = nullptr;
        text_.assign(buf_, len_);
        std::free(buf_);
        buf_ = nullptr;
        return static_cast<int>(std::count(text_.begin(), text_.end(), '\n'));
    }
    ~Lines() {
        if (mem_ != nullptr) end();
    }
    const std::string &text() const { return text_; }

  private:
    FILE *saved_ = nullptr;
    FILE *mem_ = nullptr;
    char *buf_ = nullptr;
    size_t len_ = 0;
    std::string text_;
};

// Runs f with stderr captured and checks: null (or false) with exactly one
// line, anything else with none.
template <typename F>
auto said_once_if_refused(const char *what, F f) {
    Lines lines;
    auto r = f();
    const int n = lines.end();
    if (!r) {
        FUZZ_CHECK(n == 1, "%s refused with %d lines: '%s'", what, n, lines.text().c_str());
    } else {
        FUZZ_CHECK(n == 0, "%s succeeded with %d lines: '%s'", what, n, lines.text().c_str());
    }
    return r;
}

// ---------------------------------------------------------------- choices

// The layer's types.
const ggml_type kTypes[] = {GGML_TYPE_F32,      GGML_TYPE_F16,      GGML_TYPE_TBQ3,      GGML_TYPE_TURBO4,
                            GGML_TYPE_QJL1_256, GGML_TYPE_Q4_POLAR, GGML_TYPE_TURBO3_TCQ};

// Any id from 0 to GGML_TYPE_COUNT: every type the layer has, whatever it
// adds later, and ids it does not know.
ggml_type any_type(FuzzedDataProvider &in) {
    return static_cast<ggml_type>(in.ConsumeIntegralInRange<int>(0, GGML_TYPE_COUNT));
}

ggml_type pick_type(FuzzedDataProvider &in, ggml_type usual) {
    if (in.ConsumeIntegralInRange<int>(0, 7) != 0) return usual;
    return any_type(in);
}

// A row length or token count: mostly `usual`, sometimes one of the sizes
// that reach edges (tails of 8- and 16-wide loops, more than one 256-token
// chunk).
int64_t pick_dim(FuzzedDataProvider &in, int64_t usual) {
    static const int64_t kEdges[] = {0, 1, 2, 3, 7, 8, 9, 64, 127, 128, 129, 255, 256, 257, 300, -1};
    if (in.ConsumeIntegralInRange<int>(0, 7) != 0) return usual;
    return kEdges[in.ConsumeIntegralInRange<size_t>(0, std::size(kEdges) - 1)];
}

// A head, position or sequence count: as pick_dim, with small edges.
int64_t pick_count(FuzzedDataProvider &in, int64_t usual) {
    static const int64_t kEdges[] = {0, 1, 2, 3, 5, 8, 9, -1};
    if (in.ConsumeIntegralInRange<int>(0, 7) != 0) return usual;
    return kEdges[in.ConsumeIntegralInRange<size_t>(0, std::size(kEdges) - 1)];
}

float pick_float(FuzzedDataProvider &in, float usual) {
    static const float kSpecial[] = {0.0f,  -0.0f, 1.0f,        0.088388346f, 1e-3f,     30.0f,
                                     1e30f, -1.0f, FLT_MIN / 4, INFINITY,     -INFINITY, NAN};
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return kSpecial[in.ConsumeIntegralInRange<size_t>(0, std::size(kSpecial) - 1)];
    case 1: return in.ConsumeFloatingPoint<float>();
    default: return usual;
    }
}

// Bounded floats in [-2, 2) from the input, for well-formed data.
struct Bounded {
    FuzzedDataProvider &in;
    float operator()() { return static_cast<float>(in.ConsumeIntegral<uint16_t>()) / 16384.0f - 2.0f; }
};

// The projection the layer sketches QJL keys with.
const float *projection() { return fuzz::qjl_projection<GGML_QJL_PROJECTION_SEED>(); }

ggml_backend_t backend(int threads) {
    ggml_backend_t b = ggml_backend_cpu_init();
    FUZZ_CHECK(b != nullptr, "no CPU backend");
    ggml_backend_cpu_set_n_threads(b, threads);
    return b;
}

// One arena for every run: a fresh multi-megabyte allocation per input would
// cost more than the rest of the run under the address sanitizer. Inputs and
// outputs are written in full before they are read.
struct Ctx {
    ggml_context *ctx;
    Ctx() {
        static std::vector<uint8_t> arena(8u << 20);
        ggml_init_params p{arena.size(), arena.data(), false};
        ctx = ggml_init(p);
        FUZZ_CHECK(ctx != nullptr, "no context");
    }
    ~Ctx() { ggml_free(ctx); }
};

ggml_tensor *new_tensor(ggml_context *ctx, ggml_type type, const int64_t ne[4]) {
    return said_once_if_refused("ggml_new_tensor_4d",
                                [&] { return ggml_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]); });
}

float *f32(ggml_tensor *t) { return static_cast<float *>(t->data); }
const uint8_t *row_of(const ggml_tensor *t, int64_t i1, int64_t i2, int64_t i3) {
    return static_cast<const uint8_t *>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Fills a tensor: raw input bytes, or well-formed values of its type.
void fill(ggml_tensor *t, bool raw, FuzzedDataProvider &in, bool sketch) {
    const size_t nbytes = ggml_nbytes(t);
    if (nbytes == 0) return;
    if (raw) {
        const std::vector<uint8_t> b = in.ConsumeBytes<uint8_t>(nbytes);
        const std::vector<uint8_t> full = fuzz::cycled(b.data(), b.size(), nbytes);
        std::memcpy(t->data, full.data(), nbytes);
        return;
    }
    Bounded next{in};
    const int64_t n0 = t->ne[0], rows = ggml_nrows(t);
    std::vector<float> src(static_cast<size_t>(n0 * rows));
    for (float &x : src) x = next();
    if (t->type == GGML_TYPE_F32 && sketch) {
        // Rows of query sketches: each 256-float row from a 128-float query.
        for (int64_t r = 0; r < rows; ++r) orvik_qjl_sketch_query(&src[r * n0], projection(), f32(t) + r * n0);
        return;
    }
    const size_t wrote = ggml_quantize_chunk(t->type, src.data(), t->data, 0, rows, n0, nullptr);
    FUZZ_CHECK(wrote == nbytes, "quantising %s wrote %zu of %zu bytes", ggml_type_name(t->type), wrote, nbytes);
}

// ---------------------------------------------------------------- references

enum Op { kQjl, kTbq, kPolar, kPolarPreht, kFused, kFlash, kQuantize, kOpCount };

// |a - b| within 0.001 plus the reordering allowance for sums of terms whose
// absolute values add up to `terms`: a float sum of n terms, reordered,
// moves by at most (n - 1) u terms (u = 2^-24); 2e-5 covers n = 256 plus the
// final scaling.
bool close(float got, float want, double terms) {
    return std::fabs(static_cast<double>(got) - want) <= 1e-3 + 2e-5 * terms;
}

void check_scores(Op op, const ggml_tensor *q, const ggml_tensor *k, const ggml_tensor *r, int n_kv_heads,
                  bool use_qjl) {
    const int64_t H = q->ne[1], P = q->ne[2], S = q->ne[3], T = k->ne[1];
    const int64_t group = H / n_kv_heads;
    for (int64_t s = 0; s < S; ++s)
        for (int64_t p = 0; p < P; ++p)
            for (int64_t h = 0; h < H; ++h) {
                const float *qr = reinterpret_cast<const float *>(row_of(q, h, p, s));
                // A kernel may add query values times codebook entries (at most
                // a few in size, times 128 through a transform) before it
                // applies a row's scale, which can hide their size (a zero
                // scale): past 1e30 such a sum may overflow where the
                // reference's does not.
                double qsum = 0.0;
                for (int64_t j = 0; j < q->ne[0]; ++j) qsum += std::fabs(qr[j]);
                const bool may_overflow = !(128.0 * 4.0 * qsum < 1e30);
                float qbuf[D];
                if (op == kPolarPreht) {
                    // The query the kernel sees was transformed: H H = 128 I.
                    std::memcpy(qbuf, qr, sizeof qbuf);
                    orvik_polar_hadamard_inplace(qbuf);
                    for (float &x : qbuf) x /= 128.0f;
                    qr = qbuf;
                }
                for (int64_t t = 0; t < T; ++t) {
                    const uint8_t *kr = row_of(k, t, h / group, s);
                    float want = 0.0f;
                    double terms = 0.0;  // sum of |term| of the score's sum
                    float v[D];
                    switch (op) {
                    case kQjl: {
                        block_qjl1_256 b;
                        std::memcpy(&b, kr, sizeof b);
                        orvik_qjl_mul_mv(&b, qr, 1, &want);
                        terms = std::fabs(orvik_bf16_to_fp32(b.norm) * ORVIK_QJL_SCORE_FACTOR) * qsum;
                        break;
                    }
                    case kTbq:
                        if (k->type == GGML_TYPE_TBQ3) {
                            block_turbo3 b;
                            std::memcpy(&b, kr, sizeof b);
                            want = orvik_dot_q_turbo3(qr, &b);
                            orvik_dequantize_turbo3_group(&b, v);
                        } else if (k->type == GGML_TYPE_TURBO4) {
                            block_turbo4 b;
                            std::memcpy(&b, kr, sizeof b);
                            want = orvik_dot_q_turbo4(qr, &b);
                            orvik_dequantize_turbo4_block(&b, v);
                        } else {
                            block_turbo3_tcq b;
                            std::memcpy(&b, kr, sizeof b);
                            want = orvik_dot_q_turbo3_tcq(qr, &b);
                            orvik_dequantize_turbo3_tcq_block(&b, v);
                        }
                        for (int i = 0; i < D; ++i) terms += std::fabs(static_cast<double>(qr[i]) * v[i]);
                        break;
                    default: {
                        block_q4_polar b;
                        std::memcpy(&b, kr, sizeof b);
                        orvik_polar_mul_mv(&b, qr, 1, use_qjl, &want);
                        orvik_polar_dequantize_row(&b, v, D, use_qjl);
                        for (int i = 0; i < D; ++i) terms += std::fabs(static_cast<double>(qr[i]) * v[i]);
                        break;
                    }
                    }
                    // Past 1e30 a reordered sum may overflow where the reference's does not.
                    if (!std::isfinite(want) || !(terms < 1e30) || may_overflow) continue;
                    if (op == kPolarPreht) terms *= 2.0;  // the query's transform rounds too
                    const float got = f32(const_cast<ggml_tensor *>(r))[((s * P + p) * H + h) * T + t];
                    FUZZ_CHECK(close(got, want, terms), "%s s%lld p%lld h%lld t%lld: %a, reference %a (terms %g)",
                               ggml_op_name(r->op), (long long)s, (long long)p, (long long)h, (long long)t, (double)got,
                               (double)want, terms);
                }
            }
}

void check_fused(const ggml_tensor *q, const ggml_tensor *k, const ggml_tensor *v, const ggml_tensor *r, int n_kv_heads,
                 float scale) {
    const int64_t H = q->ne[1], P = q->ne[2], S = q->ne[3], T = k->ne[1];
    const size_t rows = static_cast<size_t>(n_kv_heads * T);
    for (int64_t s = 0; s < S; ++s) {
        std::vector<block_qjl1_256> keys(rows);
        std::vector<block_tbq3> values(4 * rows);
        std::memcpy(keys.data(), row_of(k, 0, 0, s), keys.size() * sizeof keys[0]);
        std::memcpy(values.data(), row_of(v, 0, 0, s), values.size() * sizeof values[0]);
        // Largest finite decoded value and largest score magnitude: they
        // bound what reordering the score sums and the weighted sum can move.
        double vmax = 0.0, smax = 0.0;
        for (size_t i = 0; i < 4 * rows; ++i) {
            float d[32];
            orvik_tbq3_decode_block_uncond(&values[i], d);
            for (float x : d)
                if (std::isfinite(x)) vmax = std::max(vmax, std::fabs(static_cast<double>(x)));
        }
        // The largest factor a key's sketch sum is multiplied by.
        double fmax = 0.0;
        for (size_t t = 0; t < rows; ++t)
            fmax = std::max(fmax, std::fabs(static_cast<double>(scale) * orvik_bf16_to_fp32(keys[t].norm) *
                                            ORVIK_QJL_SCORE_FACTOR));
        for (int64_t p = 0; p < P; ++p) {
            const float *sk = reinterpret_cast<const float *>(row_of(q, 0, p, s));
            // A score's parts (the sketch sum, the factor) are multiplied in an
            // order of the kernel's choosing: past 1e30 one order may overflow
            // where the reference's does not, and the head is not compared.
            std::vector<bool> comparable(static_cast<size_t>(H));
            for (int64_t h = 0; h < H; ++h) {
                double sum = 0.0;
                for (int j = 0; j < M; ++j) sum += std::fabs(sk[h * M + j]);
                smax = std::max(smax, fmax * sum);
                comparable[static_cast<size_t>(h)] = sum < 1e30 && fmax < 1e30;
            }
            std::vector<float> want(static_cast<size_t>(H) * D);
            orvik_fused_attn_qjl_tbq3(sk, keys.data(), values.data(), static_cast<int32_t>(H), n_kv_heads,
                                      static_cast<int32_t>(T), want.data(), scale);
            // A weight's relative error is about twice the largest score error.
            const double delta = 2e-5 * smax;
            for (int64_t h = 0; h < H; ++h)
                for (int d = 0; d < D && comparable[static_cast<size_t>(h)]; ++d) {
                    const float w = want[static_cast<size_t>(h * D + d)];
                    const float got = f32(const_cast<ggml_tensor *>(r))[((s * P + p) * H + h) * D + d];
                    if (!std::isfinite(w)) continue;
                    FUZZ_CHECK(std::isfinite(got), "fused s%lld p%lld h%lld d%d: %a where the reference is %a",
                               (long long)s, (long long)p, (long long)h, d, (double)got, (double)w);
                    if (!(smax < 1e30) || delta > 0.05 || !(vmax < 1e30)) continue;
                    const double tol = 1e-3 + (1e-4 + 4 * delta) * vmax;
                    FUZZ_CHECK(std::fabs(static_cast<double>(got) - w) <= tol,
                               "fused s%lld p%lld h%lld d%d: %a, reference %a (tolerance %g)", (long long)s,
                               (long long)p, (long long)h, d, (double)got, (double)w, tol);
                }
        }
    }
}

// ggml_quantize_chunk against the codec's quantisers, and its refusals.
void check_quantize(FuzzedDataProvider &in) {
    const ggml_type type = pick_type(in, kTypes[in.ConsumeIntegralInRange<size_t>(0, std::size(kTypes) - 1)]);
    const bool raw_args = in.ConsumeBool();
    int64_t n_per_row = raw_args ? in.ConsumeIntegral<int64_t>() : pick_dim(in, 128);
    int64_t nrows = raw_args ? in.ConsumeIntegral<int64_t>() : in.ConsumeIntegralInRange<int64_t>(-1, 4);
    int64_t start = raw_args ? in.ConsumeIntegral<int64_t>() : n_per_row * in.ConsumeIntegralInRange<int64_t>(0, 2);
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0 && start < INT64_MAX) start += 1;
    const bool block = ggml_blck_size(type) == 128, block32 = ggml_blck_size(type) == 32;
    const bool known = type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || block || block32;
    const bool valid = known && nrows >= 0 && n_per_row >= 1 && start >= 0 && start % n_per_row == 0 &&
                       (!block || n_per_row == 128) && (!block32 || n_per_row % 32 == 0);
    if (!valid) {
        // Small buffers: a call that wrongly went ahead would write past them.
        std::vector<float> src(4, 1.0f);
        std::vector<uint8_t> dst(4, 0);
        Lines lines;
        const size_t wrote = ggml_quantize_chunk(type, src.data(), dst.data(), start, nrows, n_per_row, nullptr);
        const int n = lines.end();
        FUZZ_CHECK(wrote == 0 && n == 1,
                   "ggml_quantize_chunk(%d, start %lld, rows %lld, %lld per row) gave %zu "
                   "with %d lines",
                   type, (long long)start, (long long)nrows, (long long)n_per_row, wrote, n);
        return;
    }
    if (n_per_row > 512 || nrows > 8 || start > 4 * n_per_row) return;  // valid, but larger than made here
    const size_t row_bytes = ggml_row_size(type, n_per_row);
    const int64_t row0 = start / n_per_row;
    std::vector<float> src(static_cast<size_t>(std::max<int64_t>(1, start + nrows * n_per_row)));
    const std::vector<uint8_t> b = in.ConsumeRemainingBytes<uint8_t>();
    const std::vector<uint8_t> full = fuzz::cycled(b.data(), b.size(), src.size() * sizeof(float));
    std::memcpy(src.data(), full.data(), full.size());
    std::vector<uint8_t> dst(static_cast<size_t>(row0 + nrows) * row_bytes + 16, 0xA5);
    Lines lines;
    const size_t wrote = ggml_quantize_chunk(type, src.data(), dst.data(), start, nrows, n_per_row, nullptr);
    const int n = lines.end();
    FUZZ_CHECK(wrote == static_cast<size_t>(nrows) * row_bytes && n == 0,
               "ggml_quantize_chunk(%d, start %lld, rows %lld, %lld per row) gave %zu with %d lines", type,
               (long long)start, (long long)nrows, (long long)n_per_row, wrote, n);
    for (size_t i = 0; i < static_cast<size_t>(row0) * row_bytes; ++i) FUZZ_CHECK(dst[i] == 0xA5, "wrote before row0");
    for (size_t i = static_cast<size_t>(row0 + nrows) * row_bytes; i < dst.size(); ++i)
        FUZZ_CHECK(dst[i] == 0xA5, "wrote past the rows");
    for (int64_t r = 0; r < nrows; ++r) {
        const float *x = &src[static_cast<size_t>(start + r * n_per_row)];
        uint8_t want[512 * 4];
        // The codec's quantiser of the type, found by the layer's name for it
        // (so that types the layer adds are compared as soon as they are
        // listed here).
        const std::string name = ggml_type_name(type);
        if (name == "f32") {
            std::memcpy(want, x, row_bytes);
        } else if (name == "f16") {
            for (int64_t i = 0; i < n_per_row; ++i) {
                const uint16_t h = orvik_fp32_to_fp16(x[i]);
                std::memcpy(want + 2 * i, &h, 2);
            }
        } else if (name == "qjl1_256") {
            orvik_qjl_quantize_row(x, projection(), reinterpret_cast<block_qjl1_256 *>(want));
        } else if (name == "tbq3") {
            orvik_quantize_tbq3_row(x, reinterpret_cast<block_tbq3 *>(want));
        } else if (name == "tbq4") {
            orvik_quantize_tbq4_row(x, reinterpret_cast<block_tbq4 *>(want));
        } else if (name == "turbo4") {
            orvik_quantize_turbo4_block(x, reinterpret_cast<block_turbo4 *>(want));
        } else if (name == "turbo3_tcq") {
            orvik_quantize_turbo3_tcq_block(x, reinterpret_cast<block_turbo3_tcq *>(want));
        } else if (name == "q4_polar") {
            orvik_polar_quantize_row(x, reinterpret_cast<block_q4_polar *>(want), 128, 0);
        } else if (name == "q8_0" || name == "q4_0") {
            for (int64_t b = 0; b < n_per_row / 32; ++b) {
                if (name == "q8_0") orvik_quantize_q8_0_block(x + 32 * b, reinterpret_cast<block_q8_0 *>(want) + b);
                else orvik_quantize_q4_0_block(x + 32 * b, reinterpret_cast<block_q4_0 *>(want) + b);
            }
        } else {
            continue;  // a type without a reference here
        }
        FUZZ_CHECK(std::memcmp(&dst[static_cast<size_t>(row0 + r) * row_bytes], want, row_bytes) == 0,
                   "%s row %lld differs from the codec's", ggml_type_name(type), (long long)r);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ggml_backend_t one = backend(1), three = backend(3);
    FuzzedDataProvider in(data, size);
    const Op op = static_cast<Op>(in.ConsumeIntegralInRange<int>(0, kOpCount - 1));
    if (op == kQuantize) {
        check_quantize(in);
        return 0;
    }
    const bool raw = in.ConsumeBool();
    const bool use_qjl = in.ConsumeBool();
    const int64_t S = pick_count(in, in.ConsumeIntegralInRange<int64_t>(1, 2));
    const int64_t KV = pick_count(in, in.ConsumeIntegralInRange<int64_t>(1, 4));
    const int64_t H = pick_count(in, KV * in.ConsumeIntegralInRange<int64_t>(1, 2));
    const int64_t P = pick_count(in, in.ConsumeIntegralInRange<int64_t>(1, 2));
    const int64_t T = pick_dim(in, in.ConsumeIntegralInRange<int64_t>(1, 40));
    const int n_kv_heads =
        in.ConsumeIntegralInRange<int>(0, 15) == 0 ? in.ConsumeIntegral<int>() : static_cast<int>(KV);
    const float scale = pick_float(in, 0.088388346f);

    Ctx c;
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *mask = nullptr, *node = nullptr;
    float max_bias = 0.0f, softcap = 0.0f;
    const bool qjl_query = op == kQjl || op == kFused;
    if (op == kFlash) {
        // Half the time F16 or F32 rows of a few values, else keys and values
        // of any two types with rows of 128 (the block types' row).
        const bool plain = in.ConsumeBool();
        const int64_t Dk = pick_dim(in, plain ? in.ConsumeIntegralInRange<int64_t>(1, 16) : D);
        const int64_t Dv = pick_dim(in, plain ? in.ConsumeIntegralInRange<int64_t>(1, 16) : D);
        const ggml_type plain_type = in.ConsumeBool() ? GGML_TYPE_F16 : GGML_TYPE_F32;
        const ggml_type k_type = plain ? plain_type : any_type(in), v_type = plain ? plain_type : any_type(in);
        const int64_t qne[4] = {Dk, pick_count(in, 2), H, S}, kne[4] = {Dk, T, KV, S}, vne[4] = {Dv, T, KV, S};
        q = new_tensor(c.ctx, pick_type(in, GGML_TYPE_F32), qne);
        k = new_tensor(c.ctx, pick_type(in, k_type), kne);
        v = new_tensor(c.ctx, pick_type(in, v_type), vne);
        if (q == nullptr || k == nullptr || v == nullptr) return 0;
        if (in.ConsumeBool()) {
            const int64_t mne[4] = {pick_dim(in, T), pick_count(in, qne[1] + in.ConsumeIntegralInRange<int64_t>(0, 1)),
                                    pick_count(in, 1), pick_count(in, 1)};
            mask = new_tensor(c.ctx, pick_type(in, GGML_TYPE_F16), mne);
            if (mask == nullptr) return 0;
        }
        max_bias = pick_float(in, 0.0f);
        softcap = pick_float(in, 0.0f);
        node = said_once_if_refused(
            "ggml_flash_attn_ext", [&] { return ggml_flash_attn_ext(c.ctx, q, k, v, mask, scale, max_bias, softcap); });
    } else {
        static const ggml_type kKey[] = {GGML_TYPE_QJL1_256, GGML_TYPE_TBQ3, GGML_TYPE_Q4_POLAR, GGML_TYPE_Q4_POLAR,
                                         GGML_TYPE_QJL1_256};
        static const ggml_type kTbqKeys[] = {GGML_TYPE_TBQ3, GGML_TYPE_TURBO4, GGML_TYPE_TURBO3_TCQ};
        ggml_type key_type = kKey[op];
        if (op == kTbq) key_type = kTbqKeys[in.ConsumeIntegralInRange<int>(0, 2)];
        const int64_t qne[4] = {pick_dim(in, qjl_query ? M : D), H, P, S}, kne[4] = {pick_dim(in, D), T, KV, S};
        q = new_tensor(c.ctx, pick_type(in, GGML_TYPE_F32), qne);
        k = new_tensor(c.ctx, pick_type(in, key_type), kne);
        if (q == nullptr || k == nullptr) return 0;
        if (op == kFused) {
            v = new_tensor(c.ctx, pick_type(in, GGML_TYPE_TBQ3), kne);
            if (v == nullptr) return 0;
        }
        node = said_once_if_refused(ggml_op_name(static_cast<ggml_op>(GGML_OP_ATTN_SCORE_QJL + op)), [&] {
            switch (op) {
            case kQjl: return ggml_attn_score_qjl(c.ctx, q, k, n_kv_heads);
            case kTbq: return ggml_attn_score_tbq(c.ctx, q, k, n_kv_heads);
            case kPolar: return ggml_attn_score_polar(c.ctx, q, k, n_kv_heads, use_qjl);
            case kPolarPreht: return ggml_attn_score_polar_preht(c.ctx, q, k, n_kv_heads, use_qjl);
            default: return ggml_fused_attn_qjl_tbq(c.ctx, q, k, v, n_kv_heads, scale);
            }
        });
    }
    if (node == nullptr) return 0;
    FUZZ_CHECK(node->type == GGML_TYPE_F32, "result type %d", node->type);
    // Shapes the edges combine into large problems are built, not computed.
    if (ggml_nelements(q) * k->ne[1] > (int64_t)1 << 16) return 0;

    // Inputs, then one compute on each thread count.
    fill(q, raw, in, qjl_query);
    fill(k, raw, in, false);
    if (v != nullptr) fill(v, raw, in, false);
    if (mask != nullptr) fill(mask, raw, in, false);
    ggml_cgraph *g = said_once_if_refused("ggml_new_graph", [&] { return ggml_new_graph(c.ctx); });
    if (g == nullptr) return 0;
    ggml_build_forward_expand(g, node);
    const size_t n_out = static_cast<size_t>(ggml_nelements(node));
    std::vector<float> first;
    ggml_status first_status = GGML_STATUS_SUCCESS;
    for (ggml_backend_t be : {one, three}) {
        // A signalling NaN no arithmetic produces: any left means an unwritten output.
        const uint32_t kUnwritten = 0x7FA5A5A5u;
        for (size_t i = 0; i < n_out; ++i) std::memcpy(f32(node) + i, &kUnwritten, 4);
        Lines lines;
        const ggml_status st = ggml_backend_graph_compute(be, g);
        const int n = lines.end();
        FUZZ_CHECK(n == (st == GGML_STATUS_SUCCESS ? 0 : 1), "%s: status %d with %d lines: '%s'",
                   ggml_op_name(node->op), st, n, lines.text().c_str());
        if (be == one) {
            first.assign(f32(node), f32(node) + n_out);
            first_status = st;
        } else {
            FUZZ_CHECK(st == first_status, "%s: status %d on 1 thread, %d on 3", ggml_op_name(node->op), first_status,
                       st);
            if (st == GGML_STATUS_SUCCESS && n_out > 0)
                FUZZ_CHECK(std::memcmp(first.data(), f32(node), n_out * sizeof(float)) == 0,
                           "%s: 1 and 3 threads differ", ggml_op_name(node->op));
        }
    }
    if (first_status != GGML_STATUS_SUCCESS || n_out == 0) return 0;
    for (size_t i = 0; i < n_out; ++i)
        FUZZ_CHECK(fuzz::bits(first[i]) != 0x7FA5A5A5u, "%s: output %zu never written", ggml_op_name(node->op), i);

    switch (op) {
    case kFlash: break;  // the codec defines no reference for it
    case kFused: check_fused(q, k, v, node, n_kv_heads, scale); break;
    default: check_scores(op, q, k, node, n_kv_heads, use_qjl); break;
    }
    return 0;
}
