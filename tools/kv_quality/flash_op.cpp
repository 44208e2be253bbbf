// ggml_flash_attn_ext over cache rows in the study's formats.
#include "flash_op.h"

#include "codecs.h"
#include "ggml-cpu.h"
#include "orvik_codec.h"

#include <cstring>

namespace kvq {
namespace {

// Runs one head of attention through the tensor layer. Two tables map a codec name to a ggml
// tensor type, a row writer and a polar flag; the support check, the name lists and the run read
// the same tables, so they agree on what is taken. flash_op_attend looks up both sides, sizes one
// arena, writes the quantised rows straight into the tensors, builds and computes the graph, and
// copies the result out before the arena is freed.
constexpr int D = ORVIK_HEAD_DIM;

// write_qjl passes no seed, so its key sketches use the tensor layer's own projection. Scores from
// keys and queries sketched with different matrices would mean nothing, hence a build error
// instead of bad figures.
static_assert(GGML_QJL_PROJECTION_SEED == kStudyQjlSeed,
              "QJL keys of the study must be sketched with the tensor layer's projection");

// How the cache stores one side of a pair in the tensor layer: the block type,
// and the writer of n rows of that type's blocks (ggml_row_size(type, 128) bytes each).
struct OpSide {
    const char *codec;
    ggml_type type;
    // Must fill exactly n rows of ggml_row_size(type, 128) bytes: the tensor is sized from the
    // type and dst carries no length.
    void (*write)(const float *x, size_t n, void *dst);
    // The two polar entries share one ggml type, so the tensor cannot tell them apart; this flag
    // is handed to the operation separately.
    bool polar_residual;
};

void write_f16(const float *x, size_t n, void *dst) {
    uint16_t *h = static_cast<uint16_t *>(dst);
    for (size_t i = 0; i < n * D; ++i) h[i] = orvik_fp32_to_fp16(x[i]);
}

// One 128-value group per row goes into a tensor typed TBQ3, so a block_turbo3 must take the same
// bytes as the four TBQ3 blocks of a row.
void write_turbo3_keys(const float *x, size_t n, void *dst) {
    block_turbo3 *b = static_cast<block_turbo3 *>(dst);
    for (size_t r = 0; r < n; ++r) orvik_quantize_turbo3_group(x + r * D, &b[r]);
}
void write_turbo4(const float *x, size_t n, void *dst) {
    block_turbo4 *b = static_cast<block_turbo4 *>(dst);
    for (size_t r = 0; r < n; ++r) orvik_quantize_turbo4_block(x + r * D, &b[r]);
}
void write_tcq(const float *x, size_t n, void *dst) {
    block_turbo3_tcq *b = static_cast<block_turbo3_tcq *>(dst);
    for (size_t r = 0; r < n; ++r) orvik_quantize_turbo3_tcq_block(x + r * D, &b[r]);
}
// A row is four blocks of 32 values, so row r starts at block 4 * r: row 2 starts at b[8].
void write_tbq3_values(const float *x, size_t n, void *dst) {
    block_tbq3 *b = static_cast<block_tbq3 *>(dst);
    for (size_t r = 0; r < n; ++r) orvik_quantize_tbq3_row(x + r * D, &b[4 * r]);
}
void write_tbq4(const float *x, size_t n, void *dst) {
    block_tbq4 *b = static_cast<block_tbq4 *>(dst);
    for (size_t r = 0; r < n; ++r) orvik_quantize_tbq4_row(x + r * D, &b[4 * r]);
}
// The final 0 must agree with polar_residual = false in the tables; write_polar_residual passes 1
// and is listed with true.
void write_polar(const float *x, size_t n, void *dst) {
    orvik_polar_quantize_row(x, static_cast<block_q4_polar *>(dst), static_cast<int64_t>(n * D), 0);
}
void write_polar_residual(const float *x, size_t n, void *dst) {
    orvik_polar_quantize_row(x, static_cast<block_q4_polar *>(dst), static_cast<int64_t>(n * D), 1);
}
void write_qjl(const float *x, size_t n, void *dst) {
    ggml_quantize_chunk(GGML_TYPE_QJL1_256, x, dst, 0, static_cast<int64_t>(n), D, nullptr);
}

// Keys and values differ: qjl and turbo3_tcq are taken only as keys, and tbq3 only as values.
const OpSide kKeySides[] = {
    {"f16", GGML_TYPE_F16, write_f16, false},
    // TBQ3 key rows are Turbo3 groups.
    {"turbo3", GGML_TYPE_TBQ3, write_turbo3_keys, false},
    {"turbo4", GGML_TYPE_TURBO4, write_turbo4, false},
    {"tbq4", GGML_TYPE_TBQ4, write_tbq4, false},
    {"turbo3_tcq", GGML_TYPE_TURBO3_TCQ, write_tcq, false},
    {"polar", GGML_TYPE_Q4_POLAR, write_polar, false},
    {"polar_residual", GGML_TYPE_Q4_POLAR, write_polar_residual, true},
    {"qjl", GGML_TYPE_QJL1_256, write_qjl, false},
};

const OpSide kValueSides[] = {
    {"f16", GGML_TYPE_F16, write_f16, false},
    {"tbq3", GGML_TYPE_TBQ3, write_tbq3_values, false},
    {"tbq4", GGML_TYPE_TBQ4, write_tbq4, false},
    // Turbo4 value rows are read as four TBQ4 blocks, as the study decodes them.
    {"turbo4", GGML_TYPE_TURBO4, write_turbo4, false},
    {"polar", GGML_TYPE_Q4_POLAR, write_polar, false},
    {"polar_residual", GGML_TYPE_Q4_POLAR, write_polar_residual, true},
};

// Exact, case-sensitive match. The result points into a static table, so it stays valid and must
// not be freed; an unknown name gives null.
template <size_t N>
const OpSide *find_side(const OpSide (&sides)[N], const std::string &codec) {
    for (const OpSide &s : sides)
        if (codec == s.codec) return &s;
    return nullptr;
}

}  // namespace

// The sides are checked independently, so any listed key codec pairs with any listed value codec.
bool flash_op_takes(const std::string &kc, const std::string &vc) {
    return find_side(kKeySides, kc) && find_side(kValueSides, vc);
}

std::vector<std::string> flash_op_keys() {
    std::vector<std::string> c;
    for (const OpSide &s : kKeySides) c.push_back(s.codec);
    return c;
}

std::vector<std::string> flash_op_values() {
    std::vector<std::string> c;
    for (const OpSide &s : kValueSides) c.push_back(s.codec);
    return c;
}

bool flash_op_attend(const std::string &kc, const std::string &vc, const float *queries, int nq, const float *keys,
                     const float *values, int tokens, float scale, std::vector<float> *out, std::string *err) {
    const OpSide *ks = find_side(kKeySides, kc), *vs = find_side(kValueSides, vc);
    if (!ks || !vs) {
        *err = "ggml_flash_attn_ext does not take " + kc + " keys with " + vc + " values";
        return false;
    }
    const size_t kbytes = ggml_row_size(ks->type, D) * static_cast<size_t>(tokens);
    const size_t vbytes = ggml_row_size(vs->type, D) * static_cast<size_t>(tokens);
    const size_t qbytes = sizeof(float) * D * static_cast<size_t>(nq);
    // Tensors, graph and alignment slack in one arena.
    ggml_init_params ip = {kbytes + vbytes + 2 * qbytes + (8u << 20), nullptr, false};
    // The false in ip (no_alloc) places tensor data inside the arena, which is why the rows can be
    // written through data pointers. The query bytes are counted twice because the result has the
    // same nq x 128 floats.
    ggml_context *ctx = ggml_init(ip);
    if (!ctx) {
        *err = "ggml_init failed";
        return false;
    }
    bool ok = false;
    ggml_backend_t be = nullptr;
    // Runs once; a break on failure jumps to the shared cleanup below, so the context and any
    // backend are freed on each path.
    do {
        ggml_tensor *q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, D, nq, 1, 1);
        ggml_tensor *k = ggml_new_tensor_4d(ctx, ks->type, D, tokens, 1, 1);
        ggml_tensor *v = ggml_new_tensor_4d(ctx, vs->type, D, tokens, 1, 1);
        if (!q || !k || !v) {
            *err = "tensor creation failed";
            break;
        }
        std::memcpy(q->data, queries, qbytes);
        ks->write(keys, static_cast<size_t>(tokens), k->data);
        vs->write(values, static_cast<size_t>(tokens), v->data);
        // No mask, no position bias and no clamping: each query attends to all tokens.
        ggml_tensor *r = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
        if (!r) {
            *err = "ggml_flash_attn_ext refused the pair";
            break;
        }
        ggml_flash_attn_ext_set_prec(r, GGML_PREC_F32);
        // Must be set before the graph is computed, and must match how the writers stored the
        // rows.
        ggml_flash_attn_ext_set_polar_use_qjl(r, ks->polar_residual, vs->polar_residual);
        ggml_cgraph *g = ggml_new_graph(ctx);
        if (!g) {
            *err = "graph creation failed";
            break;
        }
        ggml_build_forward_expand(g, r);
        be = ggml_backend_cpu_init();
        if (!be) {
            *err = "CPU backend creation failed";
            break;
        }
        // The study runs heads on several threads already; the backend's
        // results are the same for every thread count.
        ggml_backend_cpu_set_n_threads(be, 1);
        if (ggml_backend_graph_compute(be, g) != GGML_STATUS_SUCCESS) {
            *err = "graph compute failed";
            break;
        }
        // With a single head the result is nq contiguous rows of 128 floats. The copy is needed
        // because r->data dies with ctx; on failure *out is left untouched.
        const float *o = static_cast<const float *>(r->data);
        out->assign(o, o + static_cast<size_t>(nq) * D);
        ok = true;
    } while (false);
    if (be) ggml_backend_free(be);
    ggml_free(ctx);
    return ok;
}

}  // namespace kvq
