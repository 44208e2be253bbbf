// routes.cpp - input patterns, the graph runner, the score checker and the
// graph routes shared by the two probes.
#include "routes.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "orvik_codec.h"

namespace orvik::probes {

namespace {

// Row sizes as the reference codec defines them. The routes compare them with ggml_row_size before
// uploading, because encoded keys and values are copied into tensors as raw bytes and a differing
// layout would be read as garbage.
constexpr size_t kQjlRowBytes = ORVIK_QJL_ROW_BYTES;      // 34
constexpr size_t kTbq3RowBytes = ORVIK_TBQ3_ROW_BYTES;    // 56, four block_tbq3
constexpr size_t kPolarRowBytes = ORVIK_POLAR_ROW_BYTES;  // 82
// Absolute limit on a single output, not relative to its size: with an expected value of 2.0,
// 2.0005 passes and 2.002 fails.
constexpr float kTolerance = 0.001f;

// Magnitude bits above those of the largest finite float: infinity or NaN.
bool not_finite(float x) {
    // The bits are copied with memcpy because reading a float through an integer pointer breaks
    // the aliasing rules. The mask drops the sign, so negative infinity, 0xff800000, becomes
    // 0x7f800000 and exceeds 0x7f7fffff, the largest finite pattern. An integer test also keeps
    // working when the compiler is told to assume that NaN never occurs.
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & 0x7fffffffu) > 0x7f7fffffu;
}

// A position matches when the output is finite and the difference is at
// most the tolerance. Written as !(diff <= tol) so that a NaN difference
// (a non-finite expected value) fails instead of slipping through.
bool mismatch(float got, float diff) { return not_finite(got) || !(diff <= kTolerance); }

// The tensor-layer context of one route: 16 MiB of metadata, tensor data in
// the backend buffer. Freed when the route leaves, on every path.
struct Context {
    // Null when ggml_init failed or after reset(). The constructor does not report failure, so
    // each route tests this field before creating tensors.
    ggml_context *ctx;
    Context() {
        ggml_init_params params;
        params.mem_size = kContextBytes;
        params.mem_buffer = nullptr;
        // With no_alloc set, new tensors get metadata but no data. ggml_backend_alloc_ctx_tensors
        // gives them storage later, so writing tensor contents before that call has nowhere to go.
        params.no_alloc = true;
        ctx = ggml_init(params);
    }
    ~Context() { reset(); }
    // Can be called early and again from the destructor: the pointer is cleared after the free, so
    // the second call does nothing. Tensors and graphs made in the context become invalid here.
    void reset() {
        if (ctx != nullptr) ggml_free(ctx);
        ctx = nullptr;
    }
    // Copying is disabled because two copies would free the same context twice.
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
};

// Builds a graph expanded forward from `node`; NULL when the node or the
// graph could not be made (the tensor layer has said why on stderr).
ggml_cgraph *one_node_graph(ggml_context *ctx, ggml_tensor *node) {
    // Accepting a null node lets callers pass the result of an operation builder straight in and
    // test just the returned graph. The graph is allocated inside ctx, so it is never freed
    // separately and must not be used after the context is gone.
    if (node == nullptr) return nullptr;
    ggml_cgraph *graph = ggml_new_graph(ctx);
    if (graph == nullptr) return nullptr;
    ggml_build_forward_expand(graph, node);
    return graph;
}

// Supplies the name printed when a backend cannot be opened. It does not choose the backend;
// env.make_backend does that.
const char *backend_init_name(Wording w) {
    return w == Wording::vulkan ? "ggml_backend_vk_init" : "ggml_backend_metal_init";
}

// Reports a node the backend does not compute, in the program's wording.
void report_unsupported(const RouteEnv &env, const ggml_tensor *node, const ggml_tensor *k) {
    // The Vulkan wording prints the operation's name and the key tensor's type number, while the
    // Metal wording prints the operation as a number and leaves k unused.
    if (env.wording == Wording::vulkan) {
        std::fprintf(stderr, "%s ggml-vulkan does not advertise support for %s with packed K type=%d\n", env.tag,
                     ggml_op_name(node->op), static_cast<int>(k->type));
    } else {
        std::fprintf(stderr, "%s ggml-metal does not advertise support for graph op %d\n", env.tag,
                     static_cast<int>(node->op));
    }
}

// Expected score h*8+t from a per-row scorer over key row (h/2)*8+t.
template <typename Score>
std::vector<float> expected_scores(Score score) {
    // The scorer is called as score(h, row) and its results are stored in the order of the graph
    // output, with the token index varying fastest.
    std::vector<float> expected(kScores, 0.0f);
    for (int h = 0; h < kHeads; ++h) {
        for (int t = 0; t < kTokens; ++t) {
            // Consecutive query heads share one key/value head. With eight tokens and two query
            // heads per key head, h=3 and t=5 give row (3/2)*8+5 = 13, while the score goes to
            // index 3*8+5 = 29. The integer division must come before the multiplication, or the
            // heads of a group would read different rows.
            const int row = (h / (kHeads / kKvHeads)) * kTokens + t;
            expected[static_cast<size_t>(h * kTokens + t)] = score(h, row);
        }
    }
    return expected;
}

// Adapters from the generic table row to the typed reference functions.
void quantize_turbo3(const float *src, void *dst) {
    // The adapters give differently typed codec functions one signature so that TbqRoute can hold
    // them as plain pointers. The cast checks nothing: dst must have room for a whole encoded
    // block and be aligned for its type, which run_tbq_smoke arranges through its storage vector.
    orvik_quantize_turbo3_group(src, static_cast<block_turbo3 *>(dst));
}
float score_turbo3(const float *q, const void *row) {
    // Reads the row through the same block type that quantize_turbo3 wrote. The two adapters of a
    // table entry must stay paired, since the void pointer hides a mix-up from the compiler.
    return orvik_dot_q_turbo3(q, static_cast<const block_turbo3 *>(row));
}
void quantize_turbo4(const float *src, void *dst) {
    orvik_quantize_turbo4_block(src, static_cast<block_turbo4 *>(dst));
}
float score_turbo4(const float *q, const void *row) {
    return orvik_dot_q_turbo4(q, static_cast<const block_turbo4 *>(row));
}
void quantize_turbo3_tcq(const float *src, void *dst) {
    orvik_quantize_turbo3_tcq_block(src, static_cast<block_turbo3_tcq *>(dst));
}
float score_turbo3_tcq(const float *q, const void *row) {
    return orvik_dot_q_turbo3_tcq(q, static_cast<const block_turbo3_tcq *>(row));
}

// The backend and the buffer of a fused route, released in reverse order of
// creation (buffer, then backend) when the route leaves.
struct BackendRun {
    // Both handles start null so that release() and the destructor work after a failure at any
    // stage, including before the backend was opened.
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    BackendRun() = default;
    BackendRun(const BackendRun &) = delete;
    BackendRun &operator=(const BackendRun &) = delete;
    // The buffer goes first because it was allocated from the backend. Each handle is cleared
    // after its free, so an explicit release() followed by the destructor frees nothing twice.
    void release() {
        if (buffer != nullptr) ggml_backend_buffer_free(buffer);
        buffer = nullptr;
        if (backend != nullptr) ggml_backend_free(backend);
        backend = nullptr;
    }
    ~BackendRun() { release(); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Patterns
// ---------------------------------------------------------------------------

std::vector<float> key_pattern() {
    // Row i is counted across all key/value heads: head g and token t occupy row g*kTokens+t, the
    // order in which a tensor of shape kHeadDim, kTokens, kKvHeads stores its rows. The keys can
    // therefore be encoded and uploaded as one contiguous run.
    std::vector<float> keys(static_cast<size_t>(kKeyRows) * kHeadDim, 0.0f);
    for (int i = 0; i < kKeyRows; ++i) {
        for (int j = 0; j < kHeadDim; ++j) {
            const float s = std::sin(0.017f * static_cast<float>(128 * i + j));
            const float c = std::cos(0.071f * static_cast<float>(3 * i + j));
            // Computes 0.6*s + 0.2*c with a single rounding of the sum, so magnitudes stay within
            // about 0.8. Splitting it into a separate multiply and add could change the last bit
            // of some inputs.
            keys[static_cast<size_t>(i * kHeadDim + j)] = std::fmaf(s, 0.6f, 0.2f * c);
        }
    }
    return keys;
}

// row_len is the width of one query: the QJL route and the second fused route pass kSketchDim, the
// TBQ and polar routes kHeadDim. It also enters the cosine's phase, so the shorter form is not a
// prefix of the longer one beyond the first head.
std::vector<float> query_pattern(int row_len) {
    std::vector<float> q(static_cast<size_t>(kHeads) * static_cast<size_t>(row_len), 0.0f);
    for (int h = 0; h < kHeads; ++h) {
        for (int c = 0; c < row_len; ++c) {
            const float co = std::cos(0.031f * static_cast<float>(row_len * h + c));
            const float si = std::sin(0.047f * static_cast<float>(c));
            // Evaluates co - 0.3*si. The sine depends on the column alone and repeats in every
            // head; the cosine runs on from one head to the next, which is what makes the heads
            // differ.
            q[static_cast<size_t>(h * row_len + c)] = std::fmaf(-0.3f, si, co);
        }
    }
    return q;
}

// Gives run_fused_attn_smoke values that differ from its keys, so swapping the key and value
// inputs would show in the result. The layout is that of key_pattern.
std::vector<float> value_pattern() {
    std::vector<float> v(static_cast<size_t>(kKeyRows) * kHeadDim, 0.0f);
    for (int i = 0; i < kKeyRows; ++i) {
        for (int j = 0; j < kHeadDim; ++j) {
            const float c = std::cos(0.013f * static_cast<float>(128 * i + j));
            const float s = std::sin(0.059f * static_cast<float>(5 * i + j));
            // Evaluates 0.45*c - 0.25*s, which stays within about 0.7 in magnitude.
            v[static_cast<size_t>(i * kHeadDim + j)] = std::fmaf(c, 0.45f, -0.25f * s);
        }
    }
    return v;
}

// Has the form of query_pattern(kSketchDim) but other frequencies and another sine weight, so the
// two fused routes run on different queries. The values go into the graph directly as sketches; no
// projection is applied to them here.
std::vector<float> query_sketch_pattern() {
    std::vector<float> q(static_cast<size_t>(kHeads) * kSketchDim, 0.0f);
    for (int h = 0; h < kHeads; ++h) {
        for (int c = 0; c < kSketchDim; ++c) {
            const float co = std::cos(0.021f * static_cast<float>(kSketchDim * h + c));
            const float si = std::sin(0.043f * static_cast<float>(c));
            q[static_cast<size_t>(h * kSketchDim + c)] = std::fmaf(-0.27f, si, co);
        }
    }
    return q;
}

// ---------------------------------------------------------------------------
// Graph runner and checker
// ---------------------------------------------------------------------------

bool compute_graph(const RouteEnv &env, ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *q, const void *q_bytes,
                   size_t q_len, ggml_tensor *k, const void *k_bytes, size_t k_len, ggml_tensor *out,
                   std::vector<float> &result) {
    // An empty make_backend is treated like a failed initialisation. The backend belongs to this
    // call and is freed on every return below, so each route opens a fresh one.
    ggml_backend_t backend = env.make_backend ? env.make_backend() : nullptr;
    if (backend == nullptr) {
        std::fprintf(stderr, "%s %s failed\n", env.tag, backend_init_name(env.wording));
        return false;
    }
    // Asked before anything is allocated, so an operation the backend lacks ends with its own
    // message instead of a later compute failure.
    if (!ggml_backend_supports_op(backend, out)) {
        report_unsupported(env, out, k);
        ggml_backend_free(backend);
        return false;
    }
    // Allocates storage for the tensors of ctx, inputs and output alike. It has to precede the
    // uploads, since the context was created without tensor data. The tensors still refer to this
    // buffer after it is freed below, so a context serves one call.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buffer == nullptr) {
        std::fprintf(stderr, "%s alloc_ctx_tensors failed\n", env.tag);
        ggml_backend_free(backend);
        return false;
    }
    // The lengths are the callers' byte counts and must not exceed the tensors' sizes. The
    // row-size checks at the start of the routes establish that for the encoded keys.
    ggml_backend_tensor_set(q, q_bytes, 0, q_len);
    ggml_backend_tensor_set(k, k_bytes, 0, k_len);
    const ggml_status status = ggml_backend_graph_compute(backend, graph);
    if (status != GGML_STATUS_SUCCESS) {
        std::fprintf(stderr, "%s graph_compute returned status=%d\n", env.tag, static_cast<int>(status));
        ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
        return false;
    }
    // Reached after a successful compute, so on failure the caller's vector is left as it was. The
    // fixed count means that out must hold at least kScores floats; the fused operations have a
    // different output size and use their own runner code.
    result.assign(kScores, 0.0f);
    ggml_backend_tensor_get(out, result.data(), 0, kScores * sizeof(float));
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
    return true;
}

bool check_scores(const RouteEnv &env, const char *label, const std::vector<float> &outputs,
                  const std::vector<float> &expected, float *max_diff) {
    // The loop below indexes without bounds checks, so short vectors are rejected here. Longer
    // ones are accepted, and just their first kScores elements are compared.
    if (outputs.size() < static_cast<size_t>(kScores) || expected.size() < static_cast<size_t>(kScores)) {
        std::fprintf(stderr, "%s %s FAIL: %zu outputs, %zu expected, need %d\n", env.tag, label, outputs.size(),
                     expected.size(), kScores);
        return false;
    }
    float largest = 0.0f;
    for (int i = 0; i < kScores; ++i) {
        // Turns the flat index back into head and token for the message: with eight tokens, i=29
        // is h=3, t=5.
        const int h = i / kTokens;
        const int t = i % kTokens;
        const float got = outputs[static_cast<size_t>(i)];
        const float want = expected[static_cast<size_t>(i)];
        const float diff = std::fabs(want - got);
        // Stops at the first mismatch, so one line describes the failure and *max_diff stays
        // untouched.
        if (mismatch(got, diff)) {
            std::fprintf(stderr, "%s %s FAIL h=%d t=%d expected=%+.6f got=%+.6f diff=%.3e\n", env.tag, label, h, t,
                         static_cast<double>(want), static_cast<double>(got), static_cast<double>(diff));
            return false;
        }
        // By now diff has passed the tolerance test and cannot be NaN, so a plain comparison finds
        // the maximum.
        if (diff > largest) largest = diff;
    }
    *max_diff = largest;
    return true;
}

// ---------------------------------------------------------------------------
// Score routes
// ---------------------------------------------------------------------------

bool run_qjl_smoke(const RouteEnv &env, float *max_diff) {
    // The row length is given in unencoded elements, kHeadDim, and comes back in encoded bytes.
    // Checking it first keeps the later buffer sizes, computed from the local constant, in step
    // with what the tensor layer reads and writes.
    const size_t row = ggml_row_size(static_cast<ggml_type>(GGML_TYPE_QJL1_256), kHeadDim);
    if (row != kQjlRowBytes) {
        std::fprintf(stderr, "%s QJL row size mismatch: ggml=%zu local=%zu\n", env.tag, row, kQjlRowBytes);
        return false;
    }
    const std::vector<float> keys = key_pattern();
    const std::vector<float> q = query_pattern(kSketchDim);

    const size_t key_bytes = kKeyRows * kQjlRowBytes;  // 544
    std::vector<block_qjl1_256> blocks(kKeyRows);
    std::memset(blocks.data(), 0, key_bytes);
    // The tensor layer encodes the keys here, and both the reference scorer and the graph then
    // read these same bytes. The comparison therefore tests scoring; an encoding difference would
    // not show up as a score difference.
    const size_t wrote = ggml_quantize_chunk(static_cast<ggml_type>(GGML_TYPE_QJL1_256), keys.data(), blocks.data(), 0,
                                             kKeyRows, kHeadDim, nullptr);
    // A short count would leave zeroed blocks at the end, which both sides could score alike, so
    // it is treated as a failure in its own right.
    if (wrote != key_bytes) {
        std::fprintf(stderr, "%s ggml_quantize_chunk(QJL) wrote %zu bytes, expected %zu\n", env.tag, wrote, key_bytes);
        return false;
    }
    std::vector<float> expected(kScores, 0.0f);
    // Unlike the TBQ and polar routes, this codec function fills the whole score array in one call
    // and does its own mapping of query heads to key heads.
    orvik_qjl_score_qk(q.data(), blocks.data(), kHeads, kKvHeads, kTokens, expected.data());

    Context c;
    if (c.ctx == nullptr) return false;
    // The query has sketch width while the key tensor below is declared with kHeadDim, because a
    // quantized tensor's shape counts original elements, not encoded bytes.
    ggml_tensor *qt = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, kSketchDim, kHeads, 1, 1);
    ggml_tensor *kt =
        ggml_new_tensor_4d(c.ctx, static_cast<ggml_type>(GGML_TYPE_QJL1_256), kHeadDim, kTokens, kKvHeads, 1);
    if (qt == nullptr || kt == nullptr) return false;
    ggml_tensor *node = ggml_attn_score_qjl(c.ctx, qt, kt, kKvHeads);
    ggml_cgraph *graph = one_node_graph(c.ctx, node);
    if (graph == nullptr) return false;

    std::vector<float> outputs;
    // The node doubles as the output tensor: it is checked for support and read back after the
    // compute.
    if (!compute_graph(env, c.ctx, graph, qt, q.data(), q.size() * sizeof(float), kt, blocks.data(), key_bytes, node,
                       outputs)) {
        return false;
    }
    return check_scores(env, "QJL", outputs, expected, max_diff);
}

// In each entry, type, row_bytes, quantize and score must describe the same encoding. The first
// label names the route in the suite's summary, the last one appears in the checker's messages.
// quantize is called once per key row and so must encode a full row of kHeadDim floats.
const TbqRoute kTbqTurbo3 = {"GGML_OP_ATTN_SCORE_TBQ/turbo3",
                             GGML_TYPE_TBQ3,
                             ORVIK_TURBO3_ROW_BYTES,
                             quantize_turbo3,
                             score_turbo3,
                             "TurboQuant3"};
const TbqRoute kTbqTurbo4 = {"GGML_OP_ATTN_SCORE_TBQ/turbo4",
                             GGML_TYPE_TURBO4,
                             ORVIK_TURBO4_ROW_BYTES,
                             quantize_turbo4,
                             score_turbo4,
                             "TurboQuant4"};
const TbqRoute kTbqTurbo3Tcq = {"GGML_OP_ATTN_SCORE_TBQ/turbo3_tcq",
                                GGML_TYPE_TURBO3_TCQ,
                                ORVIK_TURBO3_TCQ_ROW_BYTES,
                                quantize_turbo3_tcq,
                                score_turbo3_tcq,
                                "TurboQuant3_TCQ"};

// One body serves the three TBQ encodings. Keys are encoded by the reference codec through the
// route's function pointers, not by ggml_quantize_chunk, so a pass also shows that the backend
// reads the codec's byte layout.
bool run_tbq_smoke(const RouteEnv &env, const TbqRoute &route, float *max_diff) {
    const size_t row = ggml_row_size(static_cast<ggml_type>(route.type), kHeadDim);
    // This also guards the row strides below: row_bytes spaces the rows on the host, while the
    // backend spaces them by the tensor type's own row size.
    if (row != route.row_bytes) {
        std::fprintf(stderr, "%s %s row size mismatch: ggml=%zu local=%zu\n", env.tag, route.checker_label, row,
                     route.row_bytes);
        return false;
    }
    const std::vector<float> keys = key_pattern();
    const std::vector<float> q = query_pattern(kHeadDim);

    // uint16_t storage keeps every row (an even number of bytes) aligned for
    // the blocks' half fields.
    const size_t key_bytes = kKeyRows * route.row_bytes;
    // Rounds up to whole 16-bit elements, so 896 bytes take 448 elements and an odd 897 would take
    // 449. The elements start at zero, which gives any byte the encoder leaves alone a defined
    // value.
    std::vector<uint16_t> storage((key_bytes + 1) / 2, 0);
    unsigned char *blocks = reinterpret_cast<unsigned char *>(storage.data());
    for (int r = 0; r < kKeyRows; ++r) {
        // Source and destination advance by different strides: row 3 starts at float 3*kHeadDim
        // and at byte 3*route.row_bytes. This works on a byte pointer because the block type is
        // not known here.
        route.quantize(keys.data() + static_cast<size_t>(r) * kHeadDim,
                       blocks + static_cast<size_t>(r) * route.row_bytes);
    }
    // The lambda borrows q, blocks and route by reference, which is fine because expected_scores
    // finishes calling it before it returns.
    const std::vector<float> expected = expected_scores([&](int h, int r) {
        return route.score(q.data() + static_cast<size_t>(h) * kHeadDim,
                           blocks + static_cast<size_t>(r) * route.row_bytes);
    });

    Context c;
    if (c.ctx == nullptr) return false;
    ggml_tensor *qt = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, kHeadDim, kHeads, 1, 1);
    ggml_tensor *kt = ggml_new_tensor_4d(c.ctx, static_cast<ggml_type>(route.type), kHeadDim, kTokens, kKvHeads, 1);
    if (qt == nullptr || kt == nullptr) return false;
    ggml_tensor *node = ggml_attn_score_tbq(c.ctx, qt, kt, kKvHeads);
    ggml_cgraph *graph = one_node_graph(c.ctx, node);
    if (graph == nullptr) return false;

    std::vector<float> outputs;
    if (!compute_graph(env, c.ctx, graph, qt, q.data(), q.size() * sizeof(float), kt, blocks, key_bytes, node,
                       outputs)) {
        return false;
    }
    return check_scores(env, route.checker_label, outputs, expected, max_diff);
}

bool run_polar_smoke(const RouteEnv &env, bool use_qjl, bool preht, float *max_diff) {
    // Both flags appear in the label because the four combinations share this function and their
    // messages would otherwise look alike.
    const char *checker = preht ? (use_qjl ? "PolarQuantPreHT(use_qjl=1)" : "PolarQuantPreHT(use_qjl=0)")
                                : (use_qjl ? "PolarQuant(use_qjl=1)" : "PolarQuant(use_qjl=0)");
    const size_t row = ggml_row_size(static_cast<ggml_type>(GGML_TYPE_Q4_POLAR), kHeadDim);
    if (row != kPolarRowBytes) {
        std::fprintf(stderr, "%s %s row size mismatch: ggml=%zu local=%zu\n", env.tag, checker, row, kPolarRowBytes);
        return false;
    }
    const std::vector<float> keys = key_pattern();
    const std::vector<float> q = query_pattern(kHeadDim);
    // The same flag has to reach the encoder, the reference scorer and the graph node. If one of
    // them differed, the two sides would interpret the encoded rows differently.
    const int qjl_flag = use_qjl ? 1 : 0;

    const size_t key_bytes = kKeyRows * kPolarRowBytes;  // 1312
    std::vector<block_q4_polar> blocks(kKeyRows);
    std::memset(blocks.data(), 0, key_bytes);
    for (int r = 0; r < kKeyRows; ++r) {
        // Encodes one row per call, giving one block_q4_polar for each key row.
        orvik_polar_quantize_row(keys.data() + static_cast<size_t>(r) * kHeadDim, &blocks[static_cast<size_t>(r)],
                                 kHeadDim, qjl_flag);
    }
    // The expected scores always come from the untransformed query rows.
    const std::vector<float> expected = expected_scores([&](int h, int r) {
        float score = 0.0f;
        // The count of 1 asks for a single row's product, so one float is enough as the
        // destination.
        orvik_polar_mul_mv(&blocks[static_cast<size_t>(r)], q.data() + static_cast<size_t>(h) * kHeadDim, 1, qjl_flag,
                           &score);
        return score;
    });

    // The graph's query: a copy, transformed head by head for the PreHT form.
    std::vector<float> graph_q = q;
    if (preht) {
        for (int h = 0; h < kHeads; ++h)
            orvik_polar_hadamard_inplace(graph_q.data() + static_cast<size_t>(h) * kHeadDim);
    }

    Context c;
    if (c.ctx == nullptr) return false;
    ggml_tensor *qt = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, kHeadDim, kHeads, 1, 1);
    ggml_tensor *kt =
        ggml_new_tensor_4d(c.ctx, static_cast<ggml_type>(GGML_TYPE_Q4_POLAR), kHeadDim, kTokens, kKvHeads, 1);
    if (qt == nullptr || kt == nullptr) return false;
    // The PreHT node takes a query that has already been transformed; the plain node takes it as
    // it is. Both are held to the same expected scores, so pairing a node with the wrong query
    // form shows up as a mismatch.
    ggml_tensor *node = preht ? ggml_attn_score_polar_preht(c.ctx, qt, kt, kKvHeads, use_qjl)
                              : ggml_attn_score_polar(c.ctx, qt, kt, kKvHeads, use_qjl);
    ggml_cgraph *graph = one_node_graph(c.ctx, node);
    if (graph == nullptr) return false;

    std::vector<float> outputs;
    if (!compute_graph(env, c.ctx, graph, qt, graph_q.data(), graph_q.size() * sizeof(float), kt, blocks.data(),
                       key_bytes, node, outputs)) {
        return false;
    }
    return check_scores(env, checker, outputs, expected, max_diff);
}

// ---------------------------------------------------------------------------
// Fused routes
// ---------------------------------------------------------------------------

bool run_fused_attn_smoke(const RouteEnv &env, float *max_diff) {
    // Keys and values use different encodings, so both row sizes are checked before either buffer
    // is sized.
    const size_t k_row = ggml_row_size(static_cast<ggml_type>(GGML_TYPE_QJL1_256), kHeadDim);
    const size_t v_row = ggml_row_size(static_cast<ggml_type>(GGML_TYPE_TBQ3), kHeadDim);
    if (k_row != kQjlRowBytes || v_row != kTbq3RowBytes) {
        std::fprintf(stderr, "%s FusedAttn row-size mismatch: k ggml=%zu local=%zu, v ggml=%zu local=%zu*%d\n", env.tag,
                     k_row, kQjlRowBytes, v_row, static_cast<size_t>(ORVIK_TBQ3_BLOCK_BYTES), 4);
        return false;
    }
    const std::vector<float> keys = key_pattern();
    const std::vector<float> values = value_pattern();
    const std::vector<float> q = query_sketch_pattern();

    const size_t key_bytes = kKeyRows * kQjlRowBytes;   // 544
    const size_t val_bytes = kKeyRows * kTbq3RowBytes;  // 896
    std::vector<block_qjl1_256> k_blocks(kKeyRows);
    // A value row is split into four blocks: 16 rows make 64 blocks, and 896 bytes over 64 blocks
    // is 14 bytes each.
    std::vector<block_tbq3> v_blocks(static_cast<size_t>(kKeyRows) * 4);
    std::memset(k_blocks.data(), 0, key_bytes);
    std::memset(v_blocks.data(), 0, val_bytes);
    const size_t k_wrote = ggml_quantize_chunk(static_cast<ggml_type>(GGML_TYPE_QJL1_256), keys.data(), k_blocks.data(),
                                               0, kKeyRows, kHeadDim, nullptr);
    // Here the values go through the tensor layer's encoder too, whereas run_fused_qjl_tbq_smoke
    // encodes them block by block with the reference codec.
    const size_t v_wrote = ggml_quantize_chunk(static_cast<ggml_type>(GGML_TYPE_TBQ3), values.data(), v_blocks.data(),
                                               0, kKeyRows, kHeadDim, nullptr);
    if (k_wrote != key_bytes || v_wrote != val_bytes) {
        std::fprintf(stderr, "%s FusedAttn quantize wrote k=%zu/%zu v=%zu/%zu\n", env.tag, k_wrote, key_bytes, v_wrote,
                     val_bytes);
        return false;
    }
    std::vector<float> expected(kFusedOutputs, 0.0f);
    // The reference gets the same encoded blocks and the same kFusedScale as the graph node below.
    // Changing the scale in one place alone would make the outputs diverge.
    orvik_fused_attn_qjl_tbq3(q.data(), k_blocks.data(), v_blocks.data(), kHeads, kKvHeads, kTokens, expected.data(),
                              kFusedScale);

    Context c;
    if (c.ctx == nullptr) return false;
    ggml_tensor *qt = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, kSketchDim, kHeads, 1, 1);
    ggml_tensor *kt =
        ggml_new_tensor_4d(c.ctx, static_cast<ggml_type>(GGML_TYPE_QJL1_256), kHeadDim, kTokens, kKvHeads, 1);
    ggml_tensor *vt = ggml_new_tensor_4d(c.ctx, static_cast<ggml_type>(GGML_TYPE_TBQ3), kHeadDim, kTokens, kKvHeads, 1);
    if (qt == nullptr || kt == nullptr || vt == nullptr) return false;
    ggml_tensor *node = ggml_fused_attn_qjl_tbq(c.ctx, qt, kt, vt, kKvHeads, kFusedScale);
    ggml_cgraph *graph = one_node_graph(c.ctx, node);
    if (graph == nullptr) return false;

    std::vector<float> outputs(kFusedOutputs, 0.0f);
    {
        // Declared in an inner scope, after the context, so that on every early return the buffer
        // and backend are released before the context whose tensors use them.
        BackendRun run;
        run.backend = env.make_backend ? env.make_backend() : nullptr;
        // Returns without a line of its own; the suite still prints its FAIL line for the route.
        if (run.backend == nullptr) return false;
        if (!ggml_backend_supports_op(run.backend, node)) {
            std::fprintf(stderr, "%s ggml-vulkan does not advertise support for GGML_OP_FUSED_ATTN_QJL_TBQ\n", env.tag);
            return false;
        }
        run.buffer = ggml_backend_alloc_ctx_tensors(c.ctx, run.backend);
        if (run.buffer == nullptr) return false;
        ggml_backend_tensor_set(qt, q.data(), 0, q.size() * sizeof(float));
        ggml_backend_tensor_set(kt, k_blocks.data(), 0, key_bytes);
        ggml_backend_tensor_set(vt, v_blocks.data(), 0, val_bytes);
        const ggml_status status = ggml_backend_graph_compute(run.backend, graph);
        if (status != GGML_STATUS_SUCCESS) {
            std::fprintf(stderr, "%s FusedAttn graph_compute status=%d\n", env.tag, static_cast<int>(status));
        } else {
            // Outputs are read back while the buffer is still alive, since the release below frees
            // the node's storage.
            ggml_backend_tensor_get(node, outputs.data(), 0, outputs.size() * sizeof(float));
        }
        run.release();
        // From here on qt, kt, vt, node and graph are dangling. The comparison below uses just the
        // host vectors outputs and expected.
        c.reset();
        // A failed compute never reaches the comparison: its outputs are stale.
        if (status != GGML_STATUS_SUCCESS) return false;
    }

    float largest = 0.0f;
    for (int h = 0; h < kHeads; ++h) {
        for (int d = 0; d < kHeadDim; ++d) {
            // Outputs are laid out with the value dimension varying fastest: with 128 elements per
            // head, h=2 and d=5 is index 261.
            const size_t i = static_cast<size_t>(h * kHeadDim + d);
            const float got = outputs[i];
            const float want = expected[i];
            const float diff = std::fabs(want - got);
            if (mismatch(got, diff)) {
                std::fprintf(stderr, "%s FusedAttn FAIL h=%d d=%d expected=%+.6f got=%+.6f diff=%.3e\n", env.tag, h, d,
                             static_cast<double>(want), static_cast<double>(got), static_cast<double>(diff));
                return false;
            }
            if (diff > largest) largest = diff;
        }
    }
    *max_diff = largest;
    return true;
}

// The fused route of the Metal suite. It runs the same graph operation as run_fused_attn_smoke but
// with other inputs, a different encoder for the values and a message for each failing stage.
bool run_fused_qjl_tbq_smoke(const RouteEnv &env, float *max_diff) {
    const size_t k_row = ggml_row_size(static_cast<ggml_type>(GGML_TYPE_QJL1_256), kHeadDim);
    if (k_row != kQjlRowBytes) {
        std::fprintf(stderr, "%s fused QJL row size mismatch: ggml=%zu local=%zu\n", env.tag, k_row, kQjlRowBytes);
        return false;
    }
    const size_t v_row = ggml_row_size(static_cast<ggml_type>(GGML_TYPE_TBQ3), kHeadDim);
    if (v_row != kTbq3RowBytes) {
        std::fprintf(stderr, "%s fused TBQ3 row size mismatch: ggml=%zu local=%zu\n", env.tag, v_row, kTbq3RowBytes);
        return false;
    }
    // Values are the key pattern again; the query sketches are the QJL route's.
    const std::vector<float> keys = key_pattern();
    // A reference, not a copy, so keys has to outlive the encoding loop below. With values equal
    // to keys, this route cannot reveal an exchange of the two patterns before encoding.
    const std::vector<float> &values = keys;
    const std::vector<float> q = query_pattern(kSketchDim);

    const size_t key_bytes = kKeyRows * kQjlRowBytes;   // 544
    const size_t val_bytes = kKeyRows * kTbq3RowBytes;  // 896
    std::vector<block_qjl1_256> k_blocks(kKeyRows);
    std::vector<block_tbq3> v_blocks(static_cast<size_t>(kKeyRows) * 4);
    std::memset(k_blocks.data(), 0, key_bytes);
    std::memset(v_blocks.data(), 0, val_bytes);
    const size_t k_wrote = ggml_quantize_chunk(static_cast<ggml_type>(GGML_TYPE_QJL1_256), keys.data(), k_blocks.data(),
                                               0, kKeyRows, kHeadDim, nullptr);
    if (k_wrote != key_bytes) {
        std::fprintf(stderr, "%s ggml_quantize_chunk(QJL fused K) wrote %zu bytes, expected %zu\n", env.tag, k_wrote,
                     key_bytes);
        return false;
    }
    for (int r = 0; r < kKeyRows; ++r) {
        for (int b = 0; b < 4; ++b) {
            // Each block covers 32 consecutive floats. For r=2 and b=3, with 128 floats per row,
            // the source starts at 2*128 + 96 = 352 and the result goes to block 2*4 + 3 = 11, the
            // order in which the value tensor stores its rows.
            orvik_quantize_tbq3_block(values.data() + static_cast<size_t>(r) * kHeadDim + 32 * b,
                                      &v_blocks[static_cast<size_t>(r * 4 + b)]);
        }
    }
    std::vector<float> expected(kFusedOutputs, 0.0f);
    orvik_fused_attn_qjl_tbq3(q.data(), k_blocks.data(), v_blocks.data(), kHeads, kKvHeads, kTokens, expected.data(),
                              kFusedScale);

    Context c;
    if (c.ctx == nullptr) return false;
    ggml_tensor *qt = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, kSketchDim, kHeads, 1, 1);
    ggml_tensor *kt =
        ggml_new_tensor_4d(c.ctx, static_cast<ggml_type>(GGML_TYPE_QJL1_256), kHeadDim, kTokens, kKvHeads, 1);
    ggml_tensor *vt = ggml_new_tensor_4d(c.ctx, static_cast<ggml_type>(GGML_TYPE_TBQ3), kHeadDim, kTokens, kKvHeads, 1);
    if (qt == nullptr || kt == nullptr || vt == nullptr) return false;
    ggml_tensor *node = ggml_fused_attn_qjl_tbq(c.ctx, qt, kt, vt, kKvHeads, kFusedScale);
    ggml_cgraph *graph = one_node_graph(c.ctx, node);
    if (graph == nullptr) return false;

    std::vector<float> outputs;
    {
        // Owns the backend and buffer, so the failure returns below need no cleanup code. At the
        // closing brace both are gone, while the context lives until the function returns.
        BackendRun run;
        run.backend = env.make_backend ? env.make_backend() : nullptr;
        if (run.backend == nullptr) {
            std::fprintf(stderr, "%s %s failed\n", env.tag, backend_init_name(env.wording));
            return false;
        }
        if (!ggml_backend_supports_op(run.backend, node)) {
            report_unsupported(env, node, kt);
            return false;
        }
        run.buffer = ggml_backend_alloc_ctx_tensors(c.ctx, run.backend);
        if (run.buffer == nullptr) {
            std::fprintf(stderr, "%s alloc_ctx_tensors failed\n", env.tag);
            return false;
        }
        ggml_backend_tensor_set(qt, q.data(), 0, q.size() * sizeof(float));
        ggml_backend_tensor_set(kt, k_blocks.data(), 0, key_bytes);
        ggml_backend_tensor_set(vt, v_blocks.data(), 0, val_bytes);
        const ggml_status status = ggml_backend_graph_compute(run.backend, graph);
        if (status != GGML_STATUS_SUCCESS) {
            std::fprintf(stderr, "%s graph_compute returned status=%d\n", env.tag, static_cast<int>(status));
            return false;
        }
        outputs.assign(kFusedOutputs, 0.0f);
        // Must happen inside this scope, because the output tensor's storage ends with run.
        ggml_backend_tensor_get(node, outputs.data(), 0, outputs.size() * sizeof(float));
    }

    float largest = 0.0f;
    for (int i = 0; i < kFusedOutputs; ++i) {
        const float got = outputs[static_cast<size_t>(i)];
        const float want = expected[static_cast<size_t>(i)];
        const float diff = std::fabs(want - got);
        if (mismatch(got, diff)) {
            // Reports the flat index; dividing it by kHeadDim gives the head, and the remainder
            // the element within it.
            std::fprintf(stderr, "%s FusedQjlTbq FAIL i=%d expected=%+.6f got=%+.6f diff=%.3e\n", env.tag, i,
                         static_cast<double>(want), static_cast<double>(got), static_cast<double>(diff));
            return false;
        }
        if (diff > largest) largest = diff;
    }
    *max_diff = largest;
    return true;
}

// ---------------------------------------------------------------------------
// Drivers
// ---------------------------------------------------------------------------

namespace {

// One line of a suite. outputs is printed in the summary and does not control how many values a
// route compares. The run functions made by the two suites hold env by reference, so a table must
// not outlive it.
struct SuiteRow {
    const char *label;
    int outputs;
    std::function<bool(float *)> run;
};

// Runs the table in order; a failed route never stops the later ones.
int run_table(const RouteEnv &env, const std::vector<SuiteRow> &table, const char *count_word, const char *suite_name) {
    int failures = 0;
    for (const SuiteRow &row : table) {
        // Starts at zero for each route, because a route writes it on success alone and an earlier
        // route's value must not carry over.
        float max_diff = 0.0f;
        if (row.run(&max_diff)) {
            std::printf("%s PASS %s: %d %s, max diff %.3e\n", env.tag, row.label, row.outputs, count_word,
                        static_cast<double>(max_diff));
        } else {
            std::fprintf(stderr, "%s FAIL %s\n", env.tag, row.label);
            ++failures;
        }
        // Standard output may be buffered when redirected while stderr is not; flushing after each
        // route keeps the two streams roughly in order and preserves finished results if a later
        // route crashes.
        std::fflush(stdout);
    }
    if (failures == 0) {
        std::printf("%s PASS %s dispatch suite: %zu graph routes\n", env.tag, suite_name, table.size());
        std::fflush(stdout);
        return 0;
    }
    // The failure details have already been printed by the routes; this line adds the count. The
    // return value serves as the process exit status.
    std::fprintf(stderr, "%s FAIL %s dispatch suite: %d graph route(s) failed\n", env.tag, suite_name, failures);
    return 1;
}

}  // namespace

const char *software_device_match(const char *description) {
    // The null test comes first because constructing a std::string from a null pointer is
    // undefined.
    std::string lowered = description != nullptr ? description : "";
    for (char &ch : lowered) {
        // Converts ASCII letters alone, so the result does not depend on the locale. The search is
        // case sensitive after this, which means that new entries in kSoftware must be written in
        // lower case.
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    static const char *const kSoftware[] = {"llvmpipe", "lavapipe", "swiftshader", "software rasterizer"};
    for (const char *name : kSoftware) {
        // Matches anywhere in the description, so "SwiftShader Device" yields "swiftshader". The
        // returned pointer refers to a string literal, so the caller neither frees it nor has to
        // worry about its lifetime.
        if (lowered.find(name) != std::string::npos) return name;
    }
    return nullptr;
}

bool refuse_software_device(const char *description, const char *allow) {
    // Just the exact string "1" lifts the refusal; "true" or "01" does not. The null test protects
    // strcmp, and the override is decided before the description is looked at.
    if (allow != nullptr && std::strcmp(allow, "1") == 0) return false;
    return software_device_match(description) != nullptr;
}

int run_vulkan_suite(const RouteEnv &env) {
    // Seven routes, without the PreHT forms, and with run_fused_attn_smoke for the fused
    // operation. The lambdas capture env by reference and are run before this function returns.
    const std::vector<SuiteRow> table = {
        {"GGML_OP_ATTN_SCORE_QJL", kScores, [&](float *d) { return run_qjl_smoke(env, d); }},
        {kTbqTurbo3.label, kScores, [&](float *d) { return run_tbq_smoke(env, kTbqTurbo3, d); }},
        {kTbqTurbo4.label, kScores, [&](float *d) { return run_tbq_smoke(env, kTbqTurbo4, d); }},
        {kTbqTurbo3Tcq.label, kScores, [&](float *d) { return run_tbq_smoke(env, kTbqTurbo3Tcq, d); }},
        {"GGML_OP_ATTN_SCORE_POLAR/use_qjl=0", kScores,
         [&](float *d) { return run_polar_smoke(env, false, false, d); }},
        {"GGML_OP_ATTN_SCORE_POLAR/use_qjl=1", kScores, [&](float *d) { return run_polar_smoke(env, true, false, d); }},
        {"GGML_OP_FUSED_ATTN_QJL_TBQ", kFusedOutputs, [&](float *d) { return run_fused_attn_smoke(env, d); }},
    };
    return run_table(env, table, "outputs", "Vulkan");
}

int run_metal_suite(const RouteEnv &env) {
    // Has the six score routes of the Vulkan table plus the two PreHT forms, and uses
    // run_fused_qjl_tbq_smoke for the fused operation. In run_polar_smoke's arguments use_qjl
    // comes before preht, so (false, true) is the PreHT form without QJL; swapping them would
    // still compile.
    const std::vector<SuiteRow> table = {
        {"GGML_OP_ATTN_SCORE_QJL", kScores, [&](float *d) { return run_qjl_smoke(env, d); }},
        {kTbqTurbo3.label, kScores, [&](float *d) { return run_tbq_smoke(env, kTbqTurbo3, d); }},
        {kTbqTurbo4.label, kScores, [&](float *d) { return run_tbq_smoke(env, kTbqTurbo4, d); }},
        {kTbqTurbo3Tcq.label, kScores, [&](float *d) { return run_tbq_smoke(env, kTbqTurbo3Tcq, d); }},
        {"GGML_OP_ATTN_SCORE_POLAR/use_qjl=0", kScores,
         [&](float *d) { return run_polar_smoke(env, false, false, d); }},
        {"GGML_OP_ATTN_SCORE_POLAR/use_qjl=1", kScores, [&](float *d) { return run_polar_smoke(env, true, false, d); }},
        {"GGML_OP_ATTN_SCORE_POLAR_PREHT/use_qjl=0", kScores,
         [&](float *d) { return run_polar_smoke(env, false, true, d); }},
        {"GGML_OP_ATTN_SCORE_POLAR_PREHT/use_qjl=1", kScores,
         [&](float *d) { return run_polar_smoke(env, true, true, d); }},
        {"GGML_OP_FUSED_ATTN_QJL_TBQ", kFusedOutputs, [&](float *d) { return run_fused_qjl_tbq_smoke(env, d); }},
    };
    return run_table(env, table, "scores", "Metal");
}

}  // namespace orvik::probes
