// bench_graph: decode-attention throughput of the CPU backend at the
// benchmark workload (32 query heads over 8 key/value heads, head size
// 128) beside dense F16 kernels written for the same shapes:
//
//   qjl_score     ggml_attn_score_qjl (QJL keys, 34 bytes per token and head)
//   dense_score   F16 keys, q.k per grouped head (256 bytes per token and head)
//   fused_qjl     ggml_fused_attn_qjl_tbq (QJL keys + TBQ3 values, 34 + 56 bytes)
//   dense_attn    F16 keys and values, softmax(q.k * scale) v, split over
//                 token chunks with a fixed-order merge (512 bytes)
//   flash_attn    ggml_flash_attn_ext of the layer on the same F16 data
//
// Every kernel runs at each thread count; its output is compared bit for
// bit with the one-thread output as the benchmark runs. A kernel and its
// dense counterpart run in alternation, so their ratio is measured under the
// same machine load.
//
// usage: bench_graph [--tokens N[,N...]] [--threads N[,N...]] [--reps N] [--only KERNEL]
// GCC 12 flags the undefined-vector idiom inside its own AVX-512 reduction
// intrinsics as maybe-uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "orvik_codec.h"

namespace {

constexpr int H = 32, KV = 8, G = H / KV, D = 128;
constexpr float kScale = 0.0883883461f;

// ---- a persistent pool for the dense kernels --------------------------------

class Pool {
  public:
    explicit Pool(int n) : n_(n) {
        for (int i = 1; i < n; i++) threads_.emplace_back([this, i] { loop(i); });
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> l(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        for (auto & t : threads_) t.join();
    }
    void run(int64_t n_tasks, const std::function<void(int64_t)> & fn) {
        if (n_ == 1) {
            for (int64_t t = 0; t < n_tasks; t++) fn(t);
            return;
        }
        {
            std::lock_guard<std::mutex> l(mu_);
            fn_ = &fn;
            n_tasks_ = n_tasks;
            next_ = 0;
            pending_ = n_ - 1;
            gen_++;
        }
        cv_.notify_all();
        work();
        std::unique_lock<std::mutex> l(mu_);
        done_.wait(l, [this] { return pending_ == 0; });
    }

  private:
    void work() {
        for (;;) {
            int64_t t = next_.fetch_add(1);
            if (t >= n_tasks_) break;
            (*fn_)(t);
        }
    }
    void loop(int) {
        uint64_t seen = 0;
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            cv_.wait(l, [&] { return quit_ || gen_ != seen; });
            if (quit_) return;
            seen = gen_;
            l.unlock();
            work();
            l.lock();
            if (--pending_ == 0) done_.notify_one();
        }
    }
    int n_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_, done_;
    const std::function<void(int64_t)> * fn_ = nullptr;
    int64_t n_tasks_ = 0;
    std::atomic<int64_t> next_{0};
    int pending_ = 0;
    uint64_t gen_ = 0;
    bool quit_ = false;
};

// ---- dense F16 kernels -------------------------------------------------------
// Two builds of the same two kernels, chosen at run time: AVX-512 + F16C
// where present, AVX2 + FMA + F16C otherwise. Each task covers a fixed token
// chunk of one key/value head, so the output bits do not depend on the
// thread count.

constexpr int64_t kChunk = 1024;

__attribute__((target("avx512f,f16c,fma"))) inline void load_row16(const uint16_t * k, __m512 * r) {
    for (int i = 0; i < 8; i++)
        r[i] = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(k + 16 * i)));
}

__attribute__((target("avx512f,f16c,fma"))) inline float dot_row(const float * q, const __m512 * k) {
    __m512 acc = _mm512_mul_ps(_mm512_loadu_ps(q), k[0]);
    for (int i = 1; i < 8; i++) acc = _mm512_fmadd_ps(_mm512_loadu_ps(q + 16 * i), k[i], acc);
    return _mm512_reduce_add_ps(acc);
}

// out[h * T + t] = q_h . k_{h / G, t}; keys converted once for the G heads.
__attribute__((target("avx512f,f16c,fma"))) void dense_score_task_avx512(const float * q, const uint16_t * k,
                                                                         int64_t T, float * out, int64_t kv,
                                                                         int64_t t0, int64_t t1) {
    __m512 kr[8];
    for (int64_t t = t0; t < t1; t++) {
        load_row16(k + (kv * T + t) * D, kr);
        for (int g = 0; g < G; g++) out[(kv * G + g) * T + t] = dot_row(q + (kv * G + g) * D, kr);
    }
}

// softmax(scale * q.k) v per head, flash-decoding style: each task covers a
// token chunk of one key/value head for its G query heads and leaves its
// maximum, sum and weighted values; the chunks merge in chunk order.
__attribute__((target("avx512f,f16c,fma"))) void dense_attn_task_avx512(const float * q, const uint16_t * k,
                                                                        const uint16_t * v, int64_t T, float * part,
                                                                        int64_t kv, int64_t c, int64_t chunks) {
    const int64_t stride = 2 + D;
    const int64_t t0 = c * kChunk, t1 = std::min(T, t0 + kChunk);
    float s[G][kChunk];
    float mx[G];
    for (int g = 0; g < G; g++) mx[g] = -INFINITY;
    __m512 kr[8];
    for (int64_t t = t0; t < t1; t++) {
        load_row16(k + (kv * T + t) * D, kr);
        for (int g = 0; g < G; g++) {
            float x = kScale * dot_row(q + (kv * G + g) * D, kr);
            s[g][t - t0] = x;
            mx[g] = std::max(mx[g], x);
        }
    }
    __m512 acc[G][8];
    float sum[G];
    for (int g = 0; g < G; g++) {
        sum[g] = 0;
        for (int i = 0; i < 8; i++) acc[g][i] = _mm512_setzero_ps();
    }
    __m512 vr[8];
    for (int64_t t = t0; t < t1; t++) {
        load_row16(v + (kv * T + t) * D, vr);
        for (int g = 0; g < G; g++) {
            float e = expf(s[g][t - t0] - mx[g]);
            sum[g] += e;
            __m512 ve = _mm512_set1_ps(e);
            for (int i = 0; i < 8; i++) acc[g][i] = _mm512_fmadd_ps(ve, vr[i], acc[g][i]);
        }
    }
    for (int g = 0; g < G; g++) {
        float * p = &part[(size_t)(((kv * chunks + c) * G + g) * stride)];
        p[0] = mx[g];
        p[1] = sum[g];
        for (int i = 0; i < 8; i++) _mm512_storeu_ps(p + 2 + 16 * i, acc[g][i]);
    }
}

// AVX2: a key row is 16 vectors of 8, more than the 16 registers hold beside
// the accumulators, so each 8-value slice is converted once and folded into
// the G heads' dot products right away (two accumulators per head, even and
// odd slices, to halve the dependency chains). The G sums come out of one
// horizontal-add tree.
__attribute__((target("avx2,f16c,fma"), always_inline)) inline void dot4_avx2(const float * q, const uint16_t * k, float * dots) {
    // Opaque to the optimiser, so it addresses the 64 query slices from one
    // register instead of hoisting 64 pointers out of the token loop.
    __asm__("" : "+r"(q));
    __m256 a[G][2];
    for (int g = 0; g < G; g++) a[g][0] = a[g][1] = _mm256_setzero_ps();
#pragma GCC unroll 16
    for (int i = 0; i < D / 8; i++) {
        const __m256 kv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(k + 8 * i)));
#pragma GCC unroll 4
        for (int g = 0; g < G; g++) a[g][i & 1] = _mm256_fmadd_ps(_mm256_loadu_ps(q + g * D + 8 * i), kv, a[g][i & 1]);
    }
    static_assert(G == 4, "the reduction tree below folds four heads");
    const __m256 s0 = _mm256_add_ps(a[0][0], a[0][1]), s1 = _mm256_add_ps(a[1][0], a[1][1]);
    const __m256 s2 = _mm256_add_ps(a[2][0], a[2][1]), s3 = _mm256_add_ps(a[3][0], a[3][1]);
    const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(s0, s1), _mm256_hadd_ps(s2, s3));
    _mm_storeu_ps(dots, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
}

__attribute__((target("avx2,f16c,fma"))) void dense_score_task_avx2(const float * q, const uint16_t * k, int64_t T,
                                                                    float * out, int64_t kv, int64_t t0, int64_t t1) {
    float dots[G];
    for (int64_t t = t0; t < t1; t++) {
        dot4_avx2(q + kv * G * D, k + (kv * T + t) * D, dots);
        for (int g = 0; g < G; g++) out[(kv * G + g) * T + t] = dots[g];
    }
}

// The value side keeps G heads x 16 values (8 accumulators) in registers and
// sweeps the chunk's tokens once per 16-value slice; the chunk's value rows
// (256 KiB) stay in L2 between sweeps. Exponentials are computed once, in
// token order, before the sweeps.
__attribute__((target("avx2,f16c,fma"))) void dense_attn_task_avx2(const float * q, const uint16_t * k,
                                                                   const uint16_t * v, int64_t T, float * part,
                                                                   int64_t kv, int64_t c, int64_t chunks) {
    const int64_t stride = 2 + D;
    const int64_t t0 = c * kChunk, t1 = std::min(T, t0 + kChunk), n = t1 - t0;
    alignas(32) float s[kChunk][G];
    float mx[G];
    for (int g = 0; g < G; g++) mx[g] = -INFINITY;
    for (int64_t t = 0; t < n; t++) {
        dot4_avx2(q + kv * G * D, k + (kv * T + t0 + t) * D, s[t]);
        for (int g = 0; g < G; g++) {
            s[t][g] = kScale * s[t][g];
            mx[g] = std::max(mx[g], s[t][g]);
        }
    }
    float sum[G] = {0, 0, 0, 0};
    for (int64_t t = 0; t < n; t++)
        for (int g = 0; g < G; g++) {
            s[t][g] = expf(s[t][g] - mx[g]);
            sum[g] += s[t][g];
        }
    for (int g = 0; g < G; g++) {
        float * p = &part[(size_t)(((kv * chunks + c) * G + g) * stride)];
        p[0] = mx[g];
        p[1] = sum[g];
    }
    const uint16_t * vb = v + (kv * T + t0) * D;
    static_assert(G == 4, "the value sweep holds four heads");
    for (int d0 = 0; d0 < D; d0 += 16) {
        // Named accumulators: the optimiser keeps them in registers (an
        // array here was also stored back on every token).
        __m256 a0 = _mm256_setzero_ps(), b0 = a0, a1 = a0, b1 = a0, a2 = a0, b2 = a0, a3 = a0, b3 = a0;
        for (int64_t t = 0; t < n; t++) {
            const uint16_t * vr = vb + t * D + d0;
            const __m256 lo = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(vr)));
            const __m256 hi = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(vr + 8)));
            const __m256 e0 = _mm256_broadcast_ss(&s[t][0]), e1 = _mm256_broadcast_ss(&s[t][1]);
            const __m256 e2 = _mm256_broadcast_ss(&s[t][2]), e3 = _mm256_broadcast_ss(&s[t][3]);
            a0 = _mm256_fmadd_ps(e0, lo, a0);
            b0 = _mm256_fmadd_ps(e0, hi, b0);
            a1 = _mm256_fmadd_ps(e1, lo, a1);
            b1 = _mm256_fmadd_ps(e1, hi, b1);
            a2 = _mm256_fmadd_ps(e2, lo, a2);
            b2 = _mm256_fmadd_ps(e2, hi, b2);
            a3 = _mm256_fmadd_ps(e3, lo, a3);
            b3 = _mm256_fmadd_ps(e3, hi, b3);
        }
        const __m256 lohi[G][2] = {{a0, b0}, {a1, b1}, {a2, b2}, {a3, b3}};
        for (int g = 0; g < G; g++) {
            float * p = &part[(size_t)(((kv * chunks + c) * G + g) * stride)] + 2 + d0;
            _mm256_storeu_ps(p, lohi[g][0]);
            _mm256_storeu_ps(p + 8, lohi[g][1]);
        }
    }
}

enum class Isa { none, avx2, avx512 };

// F16C through cpuid (leaf 1, ECX bit 29): clang's __builtin_cpu_supports
// does not know "f16c".
bool has_f16c() {
    unsigned a, b, c, d;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 29)) != 0;
}

Isa dense_isa() {
    __builtin_cpu_init();
    if (!has_f16c() || !__builtin_cpu_supports("fma")) return Isa::none;
    if (__builtin_cpu_supports("avx512f")) return Isa::avx512;
    if (__builtin_cpu_supports("avx2")) return Isa::avx2;
    return Isa::none;
}

Isa g_isa = Isa::none;

void dense_score(Pool & pool, const float * q, const uint16_t * k, int64_t T, float * out) {
    const int64_t chunks = (T + kChunk - 1) / kChunk;
    pool.run(KV * chunks, [&](int64_t task) {
        const int64_t kv = task / chunks, t0 = (task % chunks) * kChunk, t1 = std::min(T, t0 + kChunk);
        if (g_isa == Isa::avx512) dense_score_task_avx512(q, k, T, out, kv, t0, t1);
        else dense_score_task_avx2(q, k, T, out, kv, t0, t1);
    });
}

void dense_attn(Pool & pool, const float * q, const uint16_t * k, const uint16_t * v, int64_t T, float * out,
                std::vector<float> & part) {
    const int64_t chunks = (T + kChunk - 1) / kChunk;
    const int64_t stride = 2 + D;
    part.resize((size_t)(KV * chunks * G * stride));
    pool.run(KV * chunks, [&](int64_t task) {
        if (g_isa == Isa::avx512) dense_attn_task_avx512(q, k, v, T, part.data(), task / chunks, task % chunks, chunks);
        else dense_attn_task_avx2(q, k, v, T, part.data(), task / chunks, task % chunks, chunks);
    });
    for (int64_t kv = 0; kv < KV; kv++)
        for (int g = 0; g < G; g++) {
            float M = -INFINITY;
            for (int64_t c = 0; c < chunks; c++) M = std::max(M, part[(size_t)(((kv * chunks + c) * G + g) * stride)]);
            float L = 0, o[D] = {0};
            for (int64_t c = 0; c < chunks; c++) {
                const float * p = &part[(size_t)(((kv * chunks + c) * G + g) * stride)];
                float w = expf(p[0] - M);
                L += w * p[1];
                for (int d = 0; d < D; d++) o[d] += w * p[2 + d];
            }
            for (int d = 0; d < D; d++) out[(kv * G + g) * D + d] = o[d] / L;
        }
}

// ---- helpers -----------------------------------------------------------------

uint32_t rng_state = 0x12345678u;
uint32_t rnd() {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}
float rndf() { return (float)(rnd() >> 8) / 16777216.0f * 2.0f - 1.0f; }

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <typename F>
double time_best(int reps, F && f) {
    f();  // warm-up
    double best = 1e30;
    for (int r = 0; r < reps; r++) {
        double t0 = now_s();
        f();
        best = std::min(best, now_s() - t0);
    }
    return best;
}

// The best times of two kernels run in alternation (after one warm-up run
// each), so that both see the same load when the machine is shared and
// their ratio is measured side by side.
template <typename F1, typename F2>
void time_best_pair(int reps, F1 && f1, F2 && f2, double & t1, double & t2) {
    f1();
    f2();
    t1 = t2 = 1e30;
    for (int r = 0; r < reps; r++) {
        double t0 = now_s();
        f1();
        t1 = std::min(t1, now_s() - t0);
        t0 = now_s();
        f2();
        t2 = std::min(t2, now_s() - t0);
    }
}

std::vector<int64_t> parse_list(const char * s) {
    std::vector<int64_t> v;
    for (const char * p = s; *p;) {
        v.push_back(std::strtoll(p, nullptr, 10));
        const char * c = std::strchr(p, ',');
        if (!c) break;
        p = c + 1;
    }
    return v;
}

struct Row {
    std::string kernel;
    int64_t T;
    int threads;
    double seconds;
    double bytes_per_token;
    bool identical;
};

}  // namespace

int main(int argc, char ** argv) {
    std::vector<int64_t> tokens = {4096, 32768};
    int ncpu = (int)std::thread::hardware_concurrency();
    std::vector<int64_t> threads = {1, ncpu > 0 ? ncpu : 1};
    int reps = 7;
    std::string only;  // run one kernel (and its dense counterpart) only
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--tokens" && i + 1 < argc) tokens = parse_list(argv[++i]);
        else if (a == "--threads" && i + 1 < argc) threads = parse_list(argv[++i]);
        else if (a == "--reps" && i + 1 < argc) reps = std::max(1, atoi(argv[++i]));
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench_graph [--tokens N[,N...]] [--threads N[,N...]] [--reps N] [--only KERNEL]\n");
            return 2;
        }
    }
    g_isa = dense_isa();
    if (g_isa == Isa::none) {
        std::fprintf(stderr, "[bench_graph] the dense kernels need AVX2, FMA and F16C (or AVX-512)\n");
        return 1;
    }
    std::vector<Row> rows;
    ggml_backend_t be = ggml_backend_cpu_init();
    if (!be) return 1;
    for (int64_t T : tokens) {
        // Inputs shared by every kernel of this token count.
        std::vector<float> qs(H * 256), q(H * D);
        for (auto & x : qs) x = rndf();
        for (auto & x : q) x = rndf() * 0.5f;
        std::vector<uint16_t> kh((size_t)(KV * T * D)), vh((size_t)(KV * T * D));
        for (auto & x : kh) x = orvik_fp32_to_fp16(rndf() * 0.5f);
        for (auto & x : vh) x = orvik_fp32_to_fp16(rndf());

        ggml_init_params ip = {(size_t)(KV * T * (34 + 56 + 512 + 64)) + (64u << 20), nullptr, false};
        ggml_context * ctx = ggml_init(ip);
        if (!ctx) return 1;
        ggml_tensor * tq = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 256, H, 1, 1);
        ggml_tensor * tk = ggml_new_tensor_4d(ctx, GGML_TYPE_QJL1_256, 128, T, KV, 1);
        ggml_tensor * tv = ggml_new_tensor_4d(ctx, GGML_TYPE_TBQ3, 128, T, KV, 1);
        ggml_tensor * fq = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, D, 1, H, 1);
        ggml_tensor * fk = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, D, T, KV, 1);
        ggml_tensor * fv = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, D, T, KV, 1);
        std::memcpy(tq->data, qs.data(), qs.size() * 4);
        uint8_t * kb = (uint8_t *)tk->data;
        for (int64_t i = 0; i < KV * T; i++) {
            for (int j = 0; j < 32; j++) kb[i * 34 + j] = (uint8_t)rnd();
            uint16_t norm = orvik_fp32_to_bf16(0.5f + (float)(rnd() & 1023) / 1024.0f);
            std::memcpy(kb + i * 34 + 32, &norm, 2);
        }
        uint8_t * vb = (uint8_t *)tv->data;
        for (int64_t i = 0; i < KV * T * 4; i++) {
            uint16_t sc = (uint16_t)(0x2E00u | (rnd() & 0x1FFu));
            std::memcpy(vb + i * 14, &sc, 2);
            for (int j = 0; j < 12; j++) vb[i * 14 + 2 + j] = (uint8_t)rnd();
        }
        std::memcpy(fq->data, q.data(), q.size() * 4);
        std::memcpy(fk->data, kh.data(), kh.size() * 2);
        std::memcpy(fv->data, vh.data(), vh.size() * 2);
        ggml_tensor * n_score = ggml_attn_score_qjl(ctx, tq, tk, KV);
        ggml_tensor * n_fused = ggml_fused_attn_qjl_tbq(ctx, tq, tk, tv, KV, kScale);
        ggml_tensor * n_fa = ggml_flash_attn_ext(ctx, fq, fk, fv, nullptr, kScale, 0.0f, 0.0f);
        if (!n_score || !n_fused || !n_fa) return 1;
        ggml_flash_attn_ext_set_prec(n_fa, GGML_PREC_F32);
        ggml_cgraph * g_score = ggml_new_graph(ctx);
        ggml_cgraph * g_fused = ggml_new_graph(ctx);
        ggml_cgraph * g_fa = ggml_new_graph(ctx);
        ggml_build_forward_expand(g_score, n_score);
        ggml_build_forward_expand(g_fused, n_fused);
        ggml_build_forward_expand(g_fa, n_fa);

        std::vector<float> ref_score, ref_fused, ref_fa, ref_dscore, ref_dattn;
        std::vector<float> dscore((size_t)(H * T)), dattn(H * D), part;
        auto check = [](std::vector<float> & ref, const float * p, size_t n) {
            if (ref.empty()) {
                ref.assign(p, p + n);
                return true;
            }
            return std::memcmp(ref.data(), p, n * 4) == 0;
        };
        for (int64_t nt : threads) {
            ggml_backend_cpu_set_n_threads(be, (int)nt);
            Pool pool((int)nt);
            bool ok = true;
            double t;
            auto want = [&](const char * name) { return only.empty() || only == name; };
            double td;
            auto run_score = [&] { ok &= ggml_backend_graph_compute(be, g_score) == GGML_STATUS_SUCCESS; };
            auto run_dscore = [&] { dense_score(pool, q.data(), kh.data(), T, dscore.data()); };
            if (want("qjl_score")) {
                time_best_pair(reps, run_score, run_dscore, t, td);
                rows.push_back({"qjl_score", T, (int)nt, t, KV * 34.0, ok && check(ref_score, (float *)n_score->data, (size_t)(H * T))});
            } else if (want("dense_score")) {
                td = time_best(reps, run_dscore);
            }
            if (want("qjl_score") || want("dense_score"))
                rows.push_back({"dense_score", T, (int)nt, td, KV * 256.0, check(ref_dscore, dscore.data(), dscore.size())});
            ok = true;
            auto run_fused = [&] { ok &= ggml_backend_graph_compute(be, g_fused) == GGML_STATUS_SUCCESS; };
            auto run_dattn = [&] { dense_attn(pool, q.data(), kh.data(), vh.data(), T, dattn.data(), part); };
            if (want("fused_qjl_tbq3")) {
                time_best_pair(reps, run_fused, run_dattn, t, td);
                rows.push_back({"fused_qjl_tbq3", T, (int)nt, t, KV * 90.0, ok && check(ref_fused, (float *)n_fused->data, H * D)});
            } else if (want("flash_attn_ext") || want("dense_attn")) {
                td = time_best(reps, run_dattn);
            }
            if (want("fused_qjl_tbq3") || want("flash_attn_ext") || want("dense_attn"))
                rows.push_back({"dense_attn", T, (int)nt, td, KV * 512.0, check(ref_dattn, dattn.data(), dattn.size())});
            ok = true;
            if (want("flash_attn_ext")) {
                t = time_best(std::max(1, reps / 3), [&] { ok &= ggml_backend_graph_compute(be, g_fa) == GGML_STATUS_SUCCESS; });
                rows.push_back({"flash_attn_ext", T, (int)nt, t, KV * 512.0, ok && check(ref_fa, (float *)n_fa->data, H * D)});
            }
        }
        ggml_free(ctx);
    }
    ggml_backend_free(be);

    std::printf("[bench_graph] %d query heads over %d key/value heads, head size %d, best of %d runs, dense kernels %s\n",
                H, KV, D, reps, g_isa == Isa::avx512 ? "avx512" : "avx2");
    std::printf("%-16s %7s %4s %10s %12s %12s %9s %8s %8s %9s\n", "kernel", "tokens", "thr", "ms", "tokens/s",
                "head-tok/s", "B/token", "GB/s", "vs dense", "bit-ident");
    for (const Row & r : rows) {
        const char * dense = (r.kernel == "qjl_score") ? "dense_score"
                             : (r.kernel == "fused_qjl_tbq3" || r.kernel == "flash_attn_ext") ? "dense_attn" : nullptr;
        double speedup = 0;
        if (dense)
            for (const Row & d : rows)
                if (d.kernel == dense && d.T == r.T && d.threads == r.threads) speedup = d.seconds / r.seconds;
        char sp[16] = "-";
        if (dense) std::snprintf(sp, sizeof sp, "%.2fx", speedup);
        std::printf("%-16s %7lld %4d %10.3f %12.3e %12.3e %9.0f %8.2f %8s %9s\n", r.kernel.c_str(), (long long)r.T,
                    r.threads, r.seconds * 1e3, (double)r.T / r.seconds, (double)(H * r.T) / r.seconds,
                    r.bytes_per_token, r.bytes_per_token * (double)r.T / r.seconds / 1e9, sp, r.identical ? "yes" : "NO");
    }
    bool all = true;
    for (const Row & r : rows) all &= r.identical;
    return all ? 0 : 1;
}
