// _orvik: the extension module behind the orvik package. NumPy arrays (and
// anything with the array protocol, PyTorch CPU tensors included) in, NumPy
// arrays out. Float32 C-contiguous inputs are read where they lie; other
// float inputs are converted once. The GIL is released around every call
// into the codec or the cache.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <time.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvik_codec.h"
#include "orvik_formats.h"
#include "orvik_kv_cache.h"

namespace py = pybind11;

namespace {

constexpr int D = ORVIK_HEAD_DIM;
constexpr uint64_t kQjlSeed = 0x51A1C0DEu;  // the projection the cache and its attention use

using f32_array = py::array_t<float, py::array::c_style | py::array::forcecast>;
using u8_array = py::array_t<uint8_t, py::array::c_style>;

[[noreturn]] void value_error(const std::string &msg) { throw py::value_error(msg); }

std::string shape_str(const py::array &a) {
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); i++) s += (i ? ", " : "") + std::to_string(a.shape(i));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

py::array to_array(py::handle obj, const char *what) {
    py::array a = py::array::ensure(obj);
    if (!a) {
        PyErr_Clear();
        value_error(std::string(what) + " must be an array (NumPy, or anything with the array protocol)");
    }
    return a;
}

// Float rows [..., last]: any floating dtype, converted to float32 and made
// C-contiguous only when it is not already both.
f32_array float_rows(py::handle obj, const char *what, py::ssize_t last) {
    py::array a = to_array(obj, what);
    if (a.dtype().kind() != 'f')
        value_error(std::string(what) + " must hold floats, not " + std::string(py::str(a.dtype())));
    if (a.ndim() < 1 || a.shape(a.ndim() - 1) != last)
        value_error(std::string(what) + " must have shape [..., " + std::to_string(last) + "], not " + shape_str(a));
    return f32_array::ensure(a);
}

// Block rows [..., row_bytes] of uint8 (no conversion from other dtypes: a
// cast would silently change the bytes).
u8_array block_rows(py::handle obj, const char *what, py::ssize_t row_bytes, const std::string &format) {
    py::array a = to_array(obj, what);
    if (!a.dtype().is(py::dtype::of<uint8_t>()))
        value_error(std::string(what) + " must be uint8 blocks, not " + std::string(py::str(a.dtype())));
    if (a.ndim() < 1 || a.shape(a.ndim() - 1) != row_bytes)
        value_error(std::string(what) + " must have shape [..., " + std::to_string(row_bytes) + "] for " + format +
                    ", not " + shape_str(a));
    return u8_array::ensure(a);
}

std::vector<py::ssize_t> lead_shape(const py::array &a) {
    return std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim() - 1);
}
py::ssize_t n_rows(const py::array &a) { return a.ndim() ? a.size() / a.shape(a.ndim() - 1) : 0; }
std::vector<py::ssize_t> with_last(std::vector<py::ssize_t> s, py::ssize_t last) {
    s.push_back(last);
    return s;
}

// ---------------------------------------------------------------------------
// Formats of the codec functions
// ---------------------------------------------------------------------------

// Every format of the codec's table (orvik_formats.h).
const orvik_format &format_info(const std::string &name) {
    if (const orvik_format *f = orvik_format_by_name(name.c_str())) return *f;
    std::vector<char> all(orvik_format_names(0, 0, nullptr, 0) + 1);
    orvik_format_names(0, 0, all.data(), all.size());
    value_error("unknown format '" + name + "' (formats: " + all.data() + ")");
}

const float *default_projection() {
    static const std::vector<float> p = [] {
        std::vector<float> v(ORVIK_QJL_PROJECTION_FLOATS);
        orvik_qjl_make_projection(v.data(), kQjlSeed);
        return v;
    }();
    return p.data();
}

// A projection argument: None for the cache's fixed one, else [128, 256] floats.
std::optional<f32_array> projection_arg(py::handle obj) {
    if (obj.is_none()) return std::nullopt;
    f32_array p = float_rows(obj, "projection", ORVIK_QJL_PROJ_DIM);
    if (p.ndim() != 2 || p.shape(0) != D) value_error("projection must have shape [128, 256], not " + shape_str(p));
    return p;
}

py::array quantize(py::handle x_obj, const std::string &format, py::handle projection) {
    const orvik_format &fi = format_info(format);
    f32_array x = float_rows(x_obj, "x", D);
    std::optional<f32_array> p = projection_arg(projection);
    const float *proj = p ? p->data() : default_projection();
    const py::ssize_t n = n_rows(x);
    u8_array out(with_last(lead_shape(x), fi.row_bytes));
    const float *xs = x.data();
    uint8_t *o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        for (py::ssize_t r = 0; r < n; r++) fi.quantize(xs + r * D, o + r * fi.row_bytes, D, proj);
    }
    return std::move(out);
}

py::array dequantize(py::handle b_obj, const std::string &format, py::handle projection) {
    const orvik_format &fi = format_info(format);
    u8_array b = block_rows(b_obj, "blocks", fi.row_bytes, format);
    std::optional<f32_array> p = projection_arg(projection);
    const float *proj = p ? p->data() : default_projection();
    const py::ssize_t n = n_rows(b);
    f32_array out(with_last(lead_shape(b), D));
    const uint8_t *bs = b.data();
    float *o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        for (py::ssize_t r = 0; r < n; r++) fi.decode(bs + r * fi.row_bytes, o + r * D, D, proj);
    }
    return std::move(out);
}

// Scores of every query row against every block row: out[..q, ..blocks].
py::array score(py::handle q_obj, py::handle b_obj, const std::string &format) {
    const orvik_format &fi = format_info(format);
    if (!fi.score) {
        std::string scored;
        for (int32_t i = 0; i < orvik_format_count(); i++)
            if (orvik_format_at(i)->score) scored += std::string(scored.empty() ? "" : ", ") + orvik_format_at(i)->name;
        value_error("the codec has no score function for " + format + " (score formats: " + scored + ")");
    }
    const py::ssize_t qdim = fi.query_floats;
    const bool sketch = fi.code_domain == ORVIK_DOMAIN_QJL_SKETCH;
    f32_array q = float_rows(q_obj, sketch ? "q (QJL query sketches)" : "q", qdim);
    u8_array b = block_rows(b_obj, "blocks", fi.row_bytes, format);
    const py::ssize_t nq = n_rows(q), nb = n_rows(b);
    if (nb > INT32_MAX) value_error("too many block rows for one call");
    std::vector<py::ssize_t> shape = lead_shape(q);
    for (py::ssize_t s : lead_shape(b)) shape.push_back(s);
    f32_array out(shape);
    const float *qs = q.data();
    const uint8_t *bs = b.data();
    float *o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        for (py::ssize_t i = 0; i < nq; i++) fi.score(qs + i * qdim, bs, (int32_t)nb, o + i * nb);
    }
    return std::move(out);
}

// In-place row transforms, applied to a converted copy.
template <typename F>
py::array transform_rows(py::handle x_obj, F f) {
    f32_array x = float_rows(x_obj, "x", D);
    f32_array out(std::vector<py::ssize_t>(x.shape(), x.shape() + x.ndim()));
    const py::ssize_t n = n_rows(x);
    const float *xs = x.data();
    float *o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        std::memcpy(o, xs, sizeof(float) * (size_t)(n * D));
        for (py::ssize_t r = 0; r < n; r++) f(o + r * D);
    }
    return std::move(out);
}

py::array qjl_projection(uint64_t seed) {
    f32_array out(std::vector<py::ssize_t>{D, ORVIK_QJL_PROJ_DIM});
    float *o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        orvik_qjl_make_projection(o, seed);
    }
    return std::move(out);
}

py::array qjl_sketch(py::handle q_obj, py::handle projection) {
    f32_array q = float_rows(q_obj, "q", D);
    std::optional<f32_array> p = projection_arg(projection);
    const float *proj = p ? p->data() : default_projection();
    const py::ssize_t n = n_rows(q);
    f32_array out(with_last(lead_shape(q), ORVIK_QJL_PROJ_DIM));
    const float *qs = q.data();
    float *o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        for (py::ssize_t r = 0; r < n; r++) orvik_qjl_sketch_query(qs + r * D, proj, o + r * ORVIK_QJL_PROJ_DIM);
    }
    return std::move(out);
}

// Head-grouped arguments of the multi-head QJL and fused kernels:
// q_sketch [H, 256], keys [KV, T, 34], values [KV, T, row_bytes].
struct Heads {
    f32_array q;
    u8_array k, v;
    int32_t H, KV, T;
};

Heads heads_args(py::handle q_obj, py::handle k_obj, py::handle v_obj, py::ssize_t vrb, const char *vfmt) {
    Heads a;
    a.q = float_rows(q_obj, "q_sketch", ORVIK_QJL_PROJ_DIM);
    a.k = block_rows(k_obj, "keys", ORVIK_QJL_ROW_BYTES, "qjl");
    if (a.q.ndim() != 2) value_error("q_sketch must have shape [n_heads, 256], not " + shape_str(a.q));
    if (a.k.ndim() != 3) value_error("keys must have shape [n_kv_heads, tokens, 34], not " + shape_str(a.k));
    a.H = (int32_t)a.q.shape(0);
    a.KV = (int32_t)a.k.shape(0);
    a.T = (int32_t)a.k.shape(1);
    if (a.H < 1 || a.KV < 1 || a.T < 1 || a.H % a.KV != 0)
        value_error("need n_heads (" + std::to_string(a.H) + ") a positive multiple of n_kv_heads (" +
                    std::to_string(a.KV) + ") and at least one token");
    if (vfmt) {
        a.v = block_rows(v_obj, "values", vrb, vfmt);
        if (a.v.ndim() != 3 || a.v.shape(0) != a.KV || a.v.shape(1) != a.T)
            value_error("values must have shape [" + std::to_string(a.KV) + ", " + std::to_string(a.T) + ", " +
                        std::to_string(vrb) + "] like the keys, not " + shape_str(a.v));
    }
    return a;
}

py::array qjl_score(py::handle q_obj, py::handle k_obj) {
    Heads a = heads_args(q_obj, k_obj, py::none(), 0, nullptr);
    f32_array out(std::vector<py::ssize_t>{a.H, a.T});
    float *o = out.mutable_data();
    const float *q = a.q.data();
    const auto *k = (const block_qjl1_256 *)(const void *)a.k.data();
    {
        py::gil_scoped_release nogil;
        orvik_qjl_score_qk(q, k, a.H, a.KV, a.T, o);
    }
    return std::move(out);
}

py::array fused_attn(py::handle q_obj, py::handle k_obj, py::handle v_obj, float scale, bool polar, bool use_qjl) {
    Heads a =
        heads_args(q_obj, k_obj, v_obj, polar ? ORVIK_POLAR_ROW_BYTES : ORVIK_TBQ3_ROW_BYTES, polar ? "polar" : "tbq3");
    f32_array out(std::vector<py::ssize_t>{a.H, D});
    float *o = out.mutable_data();
    // The kernels write nothing when their one scratch allocation (8 bytes a
    // token) fails: the rows then stay NaN rather than uninitialised.
    std::fill(o, o + (size_t)a.H * D, NAN);
    const float *q = a.q.data();
    const auto *k = (const block_qjl1_256 *)(const void *)a.k.data();
    const uint8_t *v = a.v.data();
    {
        py::gil_scoped_release nogil;
        if (polar)
            orvik_fused_attn_qjl_polar(q, k, (const block_q4_polar *)(const void *)v, a.H, a.KV, a.T, use_qjl, o,
                                       scale);
        else orvik_fused_attn_qjl_tbq3(q, k, (const block_tbq3 *)(const void *)v, a.H, a.KV, a.T, o, scale);
    }
    return std::move(out);
}

// ---------------------------------------------------------------------------
// KVCache
// ---------------------------------------------------------------------------

py::object g_file_error;  // orvik.CacheFileError (an OSError)

// The C status as the Python exception the package documents. A format the
// build lacks is a file problem when a file names it, a ValueError otherwise.
[[noreturn]] void raise_status(orvik_kv_status st, const std::string &msg, bool file_op = false) {
    if (st == ORVIK_KV_ERR_UNSUPPORTED && !file_op) throw py::value_error(msg);
    switch (st) {
    case ORVIK_KV_ERR_ARGUMENT:
    case ORVIK_KV_ERR_FORMAT:
    case ORVIK_KV_ERR_CAPACITY: throw py::value_error(msg);
    case ORVIK_KV_ERR_UNSUPPORTED:
    case ORVIK_KV_ERR_IO:
    case ORVIK_KV_ERR_NOT_A_CACHE:
    case ORVIK_KV_ERR_TRUNCATED:
    case ORVIK_KV_ERR_CHECKSUM:
    case ORVIK_KV_ERR_VERSION:
    case ORVIK_KV_ERR_CORRUPT: {
        py::object e = g_file_error(msg);
        e.attr("status") = py::str(orvik_kv_status_name(st));
        PyErr_SetObject(g_file_error.ptr(), e.ptr());
        throw py::error_already_set();
    }
    case ORVIK_KV_ERR_MEMORY: PyErr_SetString(PyExc_MemoryError, msg.c_str()); throw py::error_already_set();
    default: throw std::runtime_error(msg);
    }
}

class KVCache {
  public:
    explicit KVCache(orvik_kv_cache *c) : c_(c) {}
    KVCache(int32_t n_kv_heads, const std::string &kf, const std::string &vf, int64_t capacity, int32_t n_threads,
            int32_t head_dim) {
        orvik_kv_cache_params p = orvik_kv_cache_default_params();
        p.n_kv_heads = n_kv_heads;
        p.head_dim = head_dim;
        p.key_format = kf.c_str();
        p.value_format = vf.c_str();
        p.capacity = capacity;
        p.n_threads = n_threads;
        orvik_kv_status st = orvik_kv_cache_create(&p, &c_);
        if (st != ORVIK_KV_OK) raise_status(st, orvik_kv_last_error());
    }
    ~KVCache() { orvik_kv_cache_free(c_); }
    KVCache(const KVCache &) = delete;
    KVCache &operator=(const KVCache &) = delete;

    static std::unique_ptr<KVCache> load(const std::string &path, int64_t capacity, int32_t n_threads) {
        orvik_kv_cache *c = nullptr;
        orvik_kv_status st;
        std::string msg;
        {
            py::gil_scoped_release nogil;
            st = orvik_kv_cache_load(path.c_str(), capacity, n_threads, &c);
            if (st != ORVIK_KV_OK) msg = orvik_kv_last_error();
        }
        if (st != ORVIK_KV_OK) raise_status(st, msg, true);
        return std::make_unique<KVCache>(c);
    }

    static std::unique_ptr<KVCache> from_bytes(py::handle data, int64_t capacity, int32_t n_threads) {
        Py_buffer view;
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
            PyErr_Clear();
            value_error("data must be a contiguous bytes-like object (bytes, bytearray, memoryview, uint8 array)");
        }
        orvik_kv_cache *c = nullptr;
        orvik_kv_status st;
        std::string msg;
        {
            py::gil_scoped_release nogil;
            st = orvik_kv_cache_load_memory(view.buf, (size_t)view.len, capacity, n_threads, &c);
            if (st != ORVIK_KV_OK) msg = orvik_kv_last_error();
        }
        PyBuffer_Release(&view);
        if (st != ORVIK_KV_OK) raise_status(st, msg, true);
        return std::make_unique<KVCache>(c);
    }

    void append(py::handle k_obj, py::handle v_obj) {
        f32_array k = float_rows(k_obj, "k", D), v = float_rows(v_obj, "v", D);
        const int32_t KV = orvik_kv_cache_n_kv_heads(c_);
        for (const f32_array *a : {&k, &v})
            if (a->ndim() != 3 || a->shape(1) != KV)
                value_error(std::string(a == &k ? "k" : "v") + " must have shape [tokens, " + std::to_string(KV) +
                            ", 128] (token-major), not " + shape_str(*a));
        if (k.shape(0) != v.shape(0))
            value_error("k and v must hold the same tokens, not " + shape_str(k) + " and " + shape_str(v));
        call([&] { return orvik_kv_cache_append(c_, k.data(), v.data(), (int64_t)k.shape(0)); });
    }

    py::array attend(py::handle q_obj, std::optional<float> scale_arg, bool causal, float softcap) {
        f32_array q = float_rows(q_obj, "q", D);
        if (q.ndim() != 2 && q.ndim() != 3)
            value_error("q must have shape [n_heads, 128] or [positions, n_heads, 128], not " + shape_str(q));
        const py::ssize_t n_q = q.ndim() == 3 ? q.shape(0) : 1, H = q.shape(q.ndim() - 2);
        if (n_q > INT32_MAX || H > INT32_MAX) value_error("q has too many rows");
        const float scale = scale_arg ? *scale_arg : 1.0f / std::sqrt((float)D);
        f32_array out(std::vector<py::ssize_t>(q.shape(), q.shape() + q.ndim()));
        float *o = out.mutable_data();
        call([&] { return orvik_kv_cache_attend(c_, q.data(), (int32_t)H, (int32_t)n_q, scale, softcap, causal, o); });
        return std::move(out);
    }

    void truncate(int64_t n) {
        call([&] { return orvik_kv_cache_truncate(c_, n); });
    }
    void save(const std::string &path) {
        call([&] { return orvik_kv_cache_save(c_, path.c_str()); }, true);
    }

    // Copies of the stored rows, [n_kv_heads, tokens, row_bytes].
    py::array rows(bool values) {
        // The lock is taken without the GIL, as everywhere, so that no thread
        // ever waits for the GIL while another holding it waits for the lock.
        std::unique_lock<std::mutex> lk(mu_, std::defer_lock);
        {
            py::gil_scoped_release nogil;
            lk.lock();
        }
        const int32_t KV = orvik_kv_cache_n_kv_heads(c_);
        const int64_t T = orvik_kv_cache_n_tokens(c_);
        const std::string f = values ? orvik_kv_cache_value_format(c_) : orvik_kv_cache_key_format(c_);
        const py::ssize_t rb = format_info(f).row_bytes;
        u8_array out(std::vector<py::ssize_t>{KV, (py::ssize_t)T, rb});
        uint8_t *o = out.mutable_data();
        {
            py::gil_scoped_release nogil;
            for (int32_t h = 0; h < KV; h++)
                if (T)
                    std::memcpy(o + (size_t)h * (size_t)(T * rb), orvik_kv_cache_rows(c_, values, h), (size_t)(T * rb));
        }
        return std::move(out);
    }

    // Wall-clock seconds of each of `iters` C calls, timed in C, for the
    // benchmark of the binding's own overhead.
    std::vector<double> time_attend_c(py::handle q_obj, int iters) {
        f32_array q = float_rows(q_obj, "q", D);
        const int32_t H = (int32_t)q.shape(q.ndim() - 2), n_q = q.ndim() == 3 ? (int32_t)q.shape(0) : 1;
        std::vector<float> out((size_t)q.size());
        std::vector<double> t;
        orvik_kv_status st = ORVIK_KV_OK;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> g(mu_);
            for (int i = 0; i < iters && st == ORVIK_KV_OK; i++) {
                timespec a, b;
                clock_gettime(CLOCK_MONOTONIC, &a);
                st = orvik_kv_cache_attend(c_, q.data(), H, n_q, 1.0f / std::sqrt((float)D), 0.0f, 0, out.data());
                clock_gettime(CLOCK_MONOTONIC, &b);
                t.push_back((double)(b.tv_sec - a.tv_sec) + 1e-9 * (double)(b.tv_nsec - a.tv_nsec));
            }
        }
        if (st != ORVIK_KV_OK) raise_status(st, orvik_kv_cache_error(c_));
        return t;
    }

    int64_t n_tokens() const { return orvik_kv_cache_n_tokens(c_); }
    int64_t capacity() const { return orvik_kv_cache_capacity(c_); }
    int32_t n_kv_heads() const { return orvik_kv_cache_n_kv_heads(c_); }
    int32_t n_threads() const { return orvik_kv_cache_n_threads(c_); }
    std::string key_format() const { return orvik_kv_cache_key_format(c_); }
    std::string value_format() const { return orvik_kv_cache_value_format(c_); }
    uint64_t nbytes() const { return orvik_kv_cache_bytes(c_); }
    uint64_t committed_bytes() const { return orvik_kv_cache_committed_bytes(c_); }
    uint64_t reserved_bytes() const { return orvik_kv_cache_reserved_bytes(c_); }
    uint64_t file_bytes() const { return orvik_kv_cache_file_bytes(c_); }

  private:
    // Runs one C call without the GIL, one call at a time per cache.
    template <typename F>
    void call(F f, bool file_op = false) {
        orvik_kv_status st;
        std::string msg;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> g(mu_);
            st = f();
            if (st != ORVIK_KV_OK) msg = orvik_kv_cache_error(c_);
        }
        if (st != ORVIK_KV_OK) raise_status(st, msg, file_op);
    }

    orvik_kv_cache *c_ = nullptr;
    std::mutex mu_;
};

py::tuple format_names(bool values) {
    py::list l;
    for (int i = 0; i < orvik_kv_format_count(); i++) {
        orvik_kv_format_info info;
        orvik_kv_format_get(i, &info);
        if (values ? info.value : info.key) l.append(info.name);
    }
    return py::tuple(l);
}

}  // namespace

PYBIND11_MODULE(_orvik, m) {
    m.doc() = "orvik: compressed key/value-cache formats and a KV cache over them (extension module)";
    m.attr("HEAD_DIM") = D;
    m.attr("QJL_PROJ_DIM") = ORVIK_QJL_PROJ_DIM;
    m.attr("QJL_PROJECTION_SEED") = kQjlSeed;
    py::dict rb;
    for (int32_t i = 0; i < orvik_format_count(); i++) rb[orvik_format_at(i)->name] = orvik_format_at(i)->row_bytes;
    m.attr("ROW_BYTES") = rb;
    m.attr("KEY_FORMATS") = format_names(false);
    m.attr("VALUE_FORMATS") = format_names(true);

    // The codec's sign tables, for callers that undo the Turbo transforms.
    auto table = [](const float *t, py::ssize_t n) {
        f32_array a(std::vector<py::ssize_t>{n});
        std::memcpy(a.mutable_data(), t, sizeof(float) * (size_t)n);
        a.attr("setflags")(py::arg("write") = false);
        return a;
    };
    float fork[32];
    for (int i = 0; i < 32; i++) fork[i] = (float)ORVIK_TBQ_SIGNS_32_FORK[i];
    m.attr("TURBO_WHT_SIGNS1") = table(ORVIK_TURBO_WHT_SIGNS1, D);
    m.attr("TURBO_WHT_SIGNS2") = table(ORVIK_TURBO_WHT_SIGNS2, D);
    m.attr("TBQ_SIGNS_32_FORK") = table(fork, 32);

    static py::exception<std::exception> file_error(m, "CacheFileError", PyExc_OSError);
    g_file_error = file_error;

    m.def("quantize", &quantize, py::arg("x"), py::arg("format"), py::arg("projection") = py::none(),
          "quantize(x, format, projection=None) -> uint8 [..., ROW_BYTES[format]]\n\n"
          "Rows x [..., 128] (any float dtype) in the format, row by row with the C codec. QJL rows are "
          "sketched with `projection` [128, 256] (default: the fixed one of QJL_PROJECTION_SEED).");
    m.def("dequantize", &dequantize, py::arg("blocks"), py::arg("format"), py::arg("projection") = py::none(),
          "dequantize(blocks, format, projection=None) -> float32 [..., 128]\n\n"
          "Rows in the format's stored domain: turbo3 and turbo3_tcq rotated, turbo4 transformed per 32 "
          "values, the others in the input domain (QJL: the approximate key).");
    m.def("score", &score, py::arg("q"), py::arg("blocks"), py::arg("format"),
          "score(q, blocks, format) -> float32 [*q.shape[:-1], *blocks.shape[:-1]]\n\n"
          "The codec's dot product of every query row with every block row, the query in the stored "
          "domain (turbo3, turbo4, turbo3_tcq), the input domain (polar, polar_qjl) or as a QJL sketch "
          "[..., 256] (qjl).");
    m.def(
        "turbo_rotate", [](py::handle x) { return transform_rows(x, orvik_turbo_rotate_forward); }, py::arg("x"));
    m.def(
        "polar_hadamard", [](py::handle x) { return transform_rows(x, orvik_polar_hadamard_inplace); }, py::arg("x"));
    m.def("qjl_projection", &qjl_projection, py::arg("seed") = kQjlSeed);
    m.def("qjl_sketch", &qjl_sketch, py::arg("q"), py::arg("projection") = py::none(),
          "qjl_sketch(q [..., 128], projection=None) -> float32 [..., 256]: the query sketches QJL scores take.");
    m.def("qjl_score", &qjl_score, py::arg("q_sketch"), py::arg("keys"),
          "qjl_score(q_sketch [H, 256], keys [KV, T, 34]) -> float32 [H, T]; head h reads KV head h // (H // KV).");
    m.def(
        "fused_attn_qjl_tbq3",
        [](py::handle q, py::handle k, py::handle v, float scale) { return fused_attn(q, k, v, scale, false, false); },
        py::arg("q_sketch"), py::arg("keys"), py::arg("values"), py::arg("scale"),
        "fused_attn_qjl_tbq3(q_sketch [H, 256], keys [KV, T, 34], values [KV, T, 56], scale) -> float32 [H, 128]");
    m.def(
        "fused_attn_qjl_polar",
        [](py::handle q, py::handle k, py::handle v, float scale, bool use_qjl) {
            return fused_attn(q, k, v, scale, true, use_qjl);
        },
        py::arg("q_sketch"), py::arg("keys"), py::arg("values"), py::arg("scale"), py::arg("use_qjl") = false,
        "fused_attn_qjl_polar(q_sketch [H, 256], keys [KV, T, 34], values [KV, T, 82], scale, use_qjl=False) "
        "-> float32 [H, 128]");
    m.def(
        "attend_supported",
        [](const std::string &k, const std::string &v) { return orvik_kv_attend_supported(k.c_str(), v.c_str()) != 0; },
        py::arg("key_format"), py::arg("value_format"));

    py::class_<KVCache>(m, "KVCache")
        .def(py::init<int32_t, const std::string &, const std::string &, int64_t, int32_t, int32_t>(),
             py::arg("n_kv_heads"), py::arg("key_format") = "turbo4", py::arg("value_format") = "tbq3",
             py::arg("capacity") = 65536, py::arg("n_threads") = 0, py::arg("head_dim") = D)
        .def_static("load", &KVCache::load, py::arg("path"), py::arg("capacity") = 0, py::arg("n_threads") = 0)
        .def_static("from_bytes", &KVCache::from_bytes, py::arg("data"), py::arg("capacity") = 0,
                    py::arg("n_threads") = 0)
        .def("append", &KVCache::append, py::arg("k"), py::arg("v"))
        .def("attend", &KVCache::attend, py::arg("q"), py::arg("scale") = py::none(), py::arg("causal") = false,
             py::arg("softcap") = 0.0f)
        .def("truncate", &KVCache::truncate, py::arg("n_tokens"))
        .def("save", &KVCache::save, py::arg("path"))
        .def("keys", [](KVCache &c) { return c.rows(false); })
        .def("values", [](KVCache &c) { return c.rows(true); })
        .def("_time_attend_c", &KVCache::time_attend_c, py::arg("q"), py::arg("iters"))
        .def("__len__", &KVCache::n_tokens)
        .def_property_readonly("n_tokens", &KVCache::n_tokens)
        .def_property_readonly("capacity", &KVCache::capacity)
        .def_property_readonly("n_kv_heads", &KVCache::n_kv_heads)
        .def_property_readonly("n_threads", &KVCache::n_threads)
        .def_property_readonly("key_format", &KVCache::key_format)
        .def_property_readonly("value_format", &KVCache::value_format)
        .def_property_readonly("nbytes", &KVCache::nbytes)
        .def_property_readonly("committed_bytes", &KVCache::committed_bytes)
        .def_property_readonly("reserved_bytes", &KVCache::reserved_bytes)
        .def_property_readonly("file_bytes", &KVCache::file_bytes)
        .def("__repr__", [](const KVCache &c) {
            return "KVCache(n_kv_heads=" + std::to_string(c.n_kv_heads()) + ", key_format='" + c.key_format() +
                   "', value_format='" + c.value_format() + "', tokens=" + std::to_string(c.n_tokens()) + "/" +
                   std::to_string(c.capacity()) + ")";
        });
}
