// _orvik: the extension module behind the orvik package. NumPy arrays, and
// anything with DLPack (__dlpack__) or the array protocol (PyTorch CPU
// tensors included), in; NumPy arrays out. Float32 inputs that are
// C-contiguous and aligned are read where they lie; float16, bfloat16,
// float64 and strided inputs are converted to float32 here, in C++ (appends
// in bounded chunks). The GIL is released around every call into the codec
// or the cache.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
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
// Every codec block is made of 16-bit fields and bytes: block rows must start
// on an even address.
constexpr uintptr_t kBlockAlign = alignof(block_turbo4);
static_assert(alignof(block_turbo3) <= kBlockAlign && alignof(block_turbo3_tcq) <= kBlockAlign &&
                  alignof(block_tbq3) <= kBlockAlign && alignof(block_tbq4) <= kBlockAlign &&
                  alignof(block_qjl1_256) <= kBlockAlign && alignof(block_q4_polar) <= kBlockAlign,
              "block alignment");
// Float32 tokens converted at a time by an append of inputs that need a
// conversion (per array): the copy stays this size whatever the input's.
constexpr size_t kAppendChunkBytes = size_t(4) << 20;

using u8_array = py::array_t<uint8_t, py::array::c_style>;
using f32_out = py::array_t<float, py::array::c_style>;

[[noreturn]] void value_error(const std::string &msg) { throw py::value_error(msg); }
[[noreturn]] void raise_py(PyObject *type, const std::string &msg) {
    PyErr_SetString(type, msg.c_str());
    throw py::error_already_set();
}

// A yes/no argument: True/False (or a numpy bool), or the integers 0 and 1;
// anything else (2, "yes", None) is refused rather than read as truthy.
bool flag_arg(py::handle x, const char *name) {
    if (PyBool_Check(x.ptr())) return x.ptr() == Py_True;
    if (py::isinstance(x, py::module_::import("numpy").attr("bool_"))) return x.cast<bool>();
    if (PyLong_Check(x.ptr())) {
        const long v = PyLong_AsLong(x.ptr());
        if (v == 0 || v == 1) return v == 1;
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        value_error(std::string(name) + " must be True or False, not " + py::repr(x).cast<std::string>());
    }
    throw py::type_error(std::string(name) + " must be True or False, not " + py::repr(x).cast<std::string>());
}

// Exception types made at import and kept for the interpreter's life.
PyObject *g_file_error = nullptr;  // orvik.CacheFileError (an OSError)
PyObject *g_full_error = nullptr;  // orvik.CacheFullError (a ValueError)

template <typename A>
std::string shape_str(const A &a) {
    std::string s = "(";
    for (py::ssize_t i = 0; i < (py::ssize_t)a.ndim(); i++) s += (i ? ", " : "") + std::to_string(a.shape(i));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

// A string argument handed to C as a NUL-terminated name: a NUL inside would
// cut it silently.
const std::string &no_nul(const std::string &s, const char *what) {
    if (s.find('\0') != std::string::npos) value_error(std::string(what) + " must not contain a NUL character");
    return s;
}

// A file path: str, bytes or os.PathLike, in the file system's encoding.
std::string path_arg(py::handle p) {
    static PyObject *fsencode = py::object(py::module_::import("os").attr("fsencode")).release().ptr();
    py::bytes b = py::reinterpret_steal<py::object>(PyObject_CallFunctionObjArgs(fsencode, p.ptr(), nullptr));
    if (!b) throw py::error_already_set();
    return no_nul(std::string(b), "path");
}

// ---------------------------------------------------------------------------
// Array inputs
// ---------------------------------------------------------------------------

// The parts of the DLPack ABI a consumer reads (the unversioned capsule
// "dltensor" that __dlpack__() returns when asked for no particular version).
struct DLDevice {
    int32_t device_type;
    int32_t device_id;
};
struct DLDataType {
    uint8_t code;
    uint8_t bits;
    uint16_t lanes;
};
struct DLTensor {
    void *data;
    DLDevice device;
    int32_t ndim;
    DLDataType dtype;
    int64_t *shape;
    int64_t *strides;
    uint64_t byte_offset;
};
struct DLManagedTensor {
    DLTensor dl_tensor;
    void *manager_ctx;
    void (*deleter)(DLManagedTensor *);
};
constexpr int32_t kDLCPU = 1, kDLCUDAHost = 3, kDLROCMHost = 11;
constexpr uint8_t kDLInt = 0, kDLUInt = 1, kDLFloat = 2, kDLBfloat = 4;

enum class Dt { f32, f64, f16, bf16, u8, other };

// A strided view of an input's memory, and the object that keeps it alive (the
// array itself, or the DLPack capsule whose destructor releases the tensor).
struct View {
    py::object keep, owner;  // owner: the object a DLPack capsule came from
    const char *ptr = nullptr;
    Dt dt = Dt::other;
    bool floating = false;  // a float type, converted here or by NumPy
    std::string dtype;      // its name, for messages
    std::vector<py::ssize_t> shp, strides;  // strides in bytes
    py::ssize_t ndim() const { return (py::ssize_t)shp.size(); }
    py::ssize_t shape(py::ssize_t i) const { return shp[(size_t)i]; }
};

py::module_ &numpy() {
    static py::module_ *np = new py::module_(py::module_::import("numpy"));  // never freed: lives with the interpreter
    return *np;
}

View from_numpy(const py::array &a) {
    View v;
    v.keep = a;
    v.ptr = static_cast<const char *>(a.data());
    py::dtype d = a.dtype();
    const char kind = d.kind();
    const py::ssize_t size = d.itemsize();
    const bool native = d.attr("isnative").cast<bool>();
    v.dtype = py::str(d);
    if (kind == 'f' && native && size == 4) v.dt = Dt::f32;
    else if (kind == 'f' && native && size == 8) v.dt = Dt::f64;
    else if (kind == 'f' && native && size == 2) v.dt = Dt::f16;
    else if (v.dtype == "bfloat16" && size == 2) v.dt = Dt::bf16;  // ml_dtypes' type
    else if (kind == 'u' && size == 1) v.dt = Dt::u8;
    v.floating = kind == 'f' || v.dt == Dt::bf16;
    for (py::ssize_t i = 0; i < a.ndim(); i++) {
        v.shp.push_back(a.shape(i));
        v.strides.push_back(a.strides(i));
    }
    return v;
}

View from_dlpack(py::handle obj, const char *what) {
    if (py::hasattr(obj, "__dlpack_device__")) {
        py::tuple dev = obj.attr("__dlpack_device__")();
        const int type = dev[0].cast<int>();
        if (type != kDLCPU && type != kDLCUDAHost && type != kDLROCMHost)
            value_error(std::string(what) + " is not in CPU memory (DLPack device type " + std::to_string(type) +
                        "): orvik reads CPU tensors; move it first, e.g. t.cpu()");
    }
    py::object cap = obj.attr("__dlpack__")();
    if (!PyCapsule_IsValid(cap.ptr(), "dltensor"))
        value_error(std::string(what) + ": __dlpack__() did not return a DLPack tensor capsule");
    const auto *m = static_cast<const DLManagedTensor *>(PyCapsule_GetPointer(cap.ptr(), "dltensor"));
    const DLTensor &t = m->dl_tensor;
    const int32_t type = t.device.device_type;
    if (type != kDLCPU && type != kDLCUDAHost && type != kDLROCMHost)
        value_error(std::string(what) + " is not in CPU memory (DLPack device type " + std::to_string(type) +
                    "): orvik reads CPU tensors; move it first, e.g. t.cpu()");
    View v;
    // Not renamed "used_dltensor": the capsule's destructor releases the tensor.
    v.keep = cap;
    v.owner = py::reinterpret_borrow<py::object>(obj);
    v.ptr = static_cast<const char *>(t.data) + t.byte_offset;
    const DLDataType dt = t.dtype;
    const int bytes = dt.bits / 8;
    v.dtype = std::string(dt.code == kDLFloat ? "float" : dt.code == kDLBfloat ? "bfloat" : dt.code == kDLInt ? "int"
                          : dt.code == kDLUInt                             ? "uint"
                                                                           : "dlpack type " + std::to_string(dt.code) + " ") +
              std::to_string(dt.bits) + (dt.lanes != 1 ? "x" + std::to_string(dt.lanes) : "");
    if (dt.lanes == 1) {
        if (dt.code == kDLFloat && dt.bits == 32) v.dt = Dt::f32;
        else if (dt.code == kDLFloat && dt.bits == 64) v.dt = Dt::f64;
        else if (dt.code == kDLFloat && dt.bits == 16) v.dt = Dt::f16;
        else if (dt.code == kDLBfloat && dt.bits == 16) v.dt = Dt::bf16;
        else if (dt.code == kDLUInt && dt.bits == 8) v.dt = Dt::u8;
    }
    v.floating = v.dt == Dt::f32 || v.dt == Dt::f64 || v.dt == Dt::f16 || v.dt == Dt::bf16;
    if (t.ndim < 0 || (t.ndim > 0 && !t.shape)) value_error(std::string(what) + ": a DLPack tensor without a shape");
    py::ssize_t stride = bytes;
    v.shp.assign((size_t)t.ndim, 0);
    v.strides.assign((size_t)t.ndim, 0);
    for (int i = t.ndim - 1; i >= 0; i--) {
        v.shp[(size_t)i] = (py::ssize_t)t.shape[i];
        v.strides[(size_t)i] = t.strides ? (py::ssize_t)t.strides[i] * bytes : stride;
        stride *= (py::ssize_t)t.shape[i];
    }
    return v;
}

// Any input as a view: a NumPy array as it is, an object with __dlpack__
// through its capsule (float16 and bfloat16 tensors included), anything else
// through numpy.asarray, whose own exceptions (an __array__ that raises, a
// MemoryError) reach the caller unchanged.
View view_of(py::handle obj, const char *what) {
    if (py::isinstance<py::array>(obj)) return from_numpy(py::reinterpret_borrow<py::array>(obj));
    if (py::hasattr(obj, "requires_grad") && py::bool_(obj.attr("requires_grad")))
        value_error(std::string(what) +
                    " is a tensor that requires grad: orvik does not track gradients; pass t.detach()");
    if (py::hasattr(obj, "__dlpack__")) return from_dlpack(obj, what);
    py::object a = numpy().attr("asarray")(obj);
    return from_numpy(py::reinterpret_borrow<py::array>(a));
}

// Floats the converter below does not read (long double, a non-native byte
// order) are converted by NumPy first; anything else that is not a float is
// refused.
void need_floats(View &v, const char *what) {
    if (!v.floating) value_error(std::string(what) + " must hold floats, not " + v.dtype);
    if (v.dt == Dt::other) {
        if (!py::isinstance<py::array>(v.keep))
            value_error(std::string(what) + ": float type " + v.dtype + " is not read (float16, bfloat16, float32 "
                                                                       "or float64)");
        v = from_numpy(py::reinterpret_borrow<py::array>(numpy().attr("asarray")(v.keep, "float32")));
    }
}

// The logical axes of a float input: input axis axes[i] is logical axis i
// (input axes left out have length 1).
struct Axes {
    std::vector<py::ssize_t> shape, strides;
};

Axes axes_of(const View &v, const std::vector<int> &order) {
    Axes a;
    for (int i : order) {
        a.shape.push_back(v.shape(i));
        a.strides.push_back(v.strides[(size_t)i]);
    }
    return a;
}
Axes axes_of(const View &v) {
    Axes a{v.shp, v.strides};
    return a;
}

// Float32 values that can be read in place: aligned, and laid out as a
// C-contiguous array of the logical shape.
bool in_place(const View &v, const Axes &a) {
    if (v.dt != Dt::f32 || reinterpret_cast<uintptr_t>(v.ptr) % alignof(float) != 0) return false;
    py::ssize_t want = sizeof(float);
    for (size_t i = a.shape.size(); i-- > 0;) {
        if (a.shape[i] == 0) return true;
        if (a.shape[i] != 1 && a.strides[i] != want) return false;
        want *= a.shape[i];
    }
    return true;
}

void load_row(Dt dt, const char *p, py::ssize_t stride, py::ssize_t n, float *out) {
    switch (dt) {
    case Dt::f32:
        if (stride == 4) std::memcpy(out, p, (size_t)n * 4);
        else
            for (py::ssize_t i = 0; i < n; i++) std::memcpy(out + i, p + i * stride, 4);
        break;
    case Dt::f64:
        for (py::ssize_t i = 0; i < n; i++) {
            double d;
            std::memcpy(&d, p + i * stride, 8);
            out[i] = (float)d;
        }
        break;
    case Dt::f16: {
        // The codec's own conversion of every half, looked up.
        static const std::vector<float> table = [] {
            std::vector<float> t(65536);
            for (uint32_t h = 0; h < 65536; h++) t[h] = orvik_fp16_to_fp32((uint16_t)h);
            return t;
        }();
        const float *t = table.data();
        for (py::ssize_t i = 0; i < n; i++) {
            uint16_t h;
            std::memcpy(&h, p + i * stride, 2);
            out[i] = t[h];
        }
        break;
    }
    case Dt::bf16:
        // A bfloat16 is the upper half of a float32.
        for (py::ssize_t i = 0; i < n; i++) {
            uint16_t h;
            std::memcpy(&h, p + i * stride, 2);
            const uint32_t b = (uint32_t)h << 16;
            std::memcpy(out + i, &b, 4);
        }
        break;
    default: break;
    }
}

// Writes rows [r0, r0 + nr) of logical axis 0 as float32 in C order.
void gather(const View &v, const Axes &a, py::ssize_t r0, py::ssize_t nr, float *out) {
    const size_t nd = a.shape.size();
    if (nd == 0) return;
    const py::ssize_t n = a.shape[nd - 1], s = a.strides[nd - 1];
    if (nd == 1) {
        load_row(v.dt, v.ptr, s, n, out);
        return;
    }
    py::ssize_t rows = nr;
    for (size_t i = 1; i + 1 < nd; i++) rows *= a.shape[i];
    if (rows == 0 || n == 0) return;
    std::vector<py::ssize_t> idx(nd - 1, 0);
    idx[0] = r0;
    for (py::ssize_t r = 0; r < rows; r++) {
        py::ssize_t off = 0;
        for (size_t i = 0; i + 1 < nd; i++) off += idx[i] * a.strides[i];
        load_row(v.dt, v.ptr + off, s, n, out + r * n);
        for (size_t i = nd - 1; i-- > 0;) {
            if (++idx[i] < a.shape[i] || i == 0) break;
            idx[i] = 0;
        }
    }
}

// Float32 rows in C order: the input's own memory when it can be read in
// place, else one converted copy (a MemoryError when it cannot be had).
struct Floats {
    py::object keep;
    const float *p = nullptr;
    std::vector<py::ssize_t> shp;
    const float *data() const { return p; }
    py::ssize_t ndim() const { return (py::ssize_t)shp.size(); }
    py::ssize_t shape(py::ssize_t i) const { return shp[(size_t)i]; }
    py::ssize_t size() const {
        py::ssize_t n = 1;
        for (py::ssize_t s : shp) n *= s;
        return n;
    }
};

Floats to_floats(const View &v, const Axes &a) {
    Floats f;
    f.shp = a.shape;
    if (in_place(v, a)) {
        f.keep = v.keep;
        f.p = reinterpret_cast<const float *>(v.ptr);
        return f;
    }
    f32_out c(f.shp);  // raises MemoryError when the copy cannot be allocated
    float *o = c.mutable_data();
    {
        py::gil_scoped_release nogil;
        gather(v, a, 0, a.shape.empty() ? 0 : a.shape[0], o);
    }
    f.keep = std::move(c);
    f.p = o;
    return f;
}

// Float rows [..., last] of any float type, checked before any conversion.
View float_view(py::handle obj, const char *what, py::ssize_t last) {
    View v = view_of(obj, what);
    need_floats(v, what);
    if (v.ndim() < 1 || v.shape(v.ndim() - 1) != last)
        value_error(std::string(what) + " must have shape [..., " + std::to_string(last) + "], not " + shape_str(v));
    return v;
}
Floats float_rows(py::handle obj, const char *what, py::ssize_t last) {
    View v = float_view(obj, what, last);
    return to_floats(v, axes_of(v));
}

// Block rows [..., row_bytes] of uint8 (no conversion from other dtypes: a
// cast would silently change the bytes), copied when not C-contiguous or not
// on an even address.
u8_array block_rows(py::handle obj, const char *what, py::ssize_t row_bytes, const std::string &format) {
    py::array a = py::isinstance<py::array>(obj) ? py::reinterpret_borrow<py::array>(obj)
                                                  : py::reinterpret_borrow<py::array>(numpy().attr("asarray")(obj));
    if (!a.dtype().is(py::dtype::of<uint8_t>()))
        value_error(std::string(what) + " must be uint8 blocks, not " + std::string(py::str(a.dtype())));
    if (a.ndim() < 1 || a.shape(a.ndim() - 1) != row_bytes)
        value_error(std::string(what) + " must have shape [..., " + std::to_string(row_bytes) + "] for " + format +
                    ", not " + shape_str(a));
    const bool contiguous = (a.flags() & py::array::c_style) != 0;
    if (!contiguous || reinterpret_cast<uintptr_t>(a.data()) % kBlockAlign != 0)
        a = py::reinterpret_borrow<py::array>(numpy().attr("array")(a, py::arg("order") = "C", py::arg("copy") = true));
    return py::reinterpret_borrow<u8_array>(a);
}

template <typename A>
std::vector<py::ssize_t> lead_shape(const A &a) {
    std::vector<py::ssize_t> s;
    for (py::ssize_t i = 0; i + 1 < (py::ssize_t)a.ndim(); i++) s.push_back(a.shape(i));
    return s;
}
template <typename A>
py::ssize_t n_rows(const A &a) {
    if (!a.ndim()) return 0;
    py::ssize_t n = 1;
    for (py::ssize_t i = 0; i + 1 < (py::ssize_t)a.ndim(); i++) n *= a.shape(i);
    return n;
}
std::vector<py::ssize_t> with_last(std::vector<py::ssize_t> s, py::ssize_t last) {
    s.push_back(last);
    return s;
}

// ---------------------------------------------------------------------------
// Formats of the codec functions
// ---------------------------------------------------------------------------

// Every format of the codec's table (orvik_formats.h).
const orvik_format &format_info(const std::string &name) {
    no_nul(name, "format");
    if (const orvik_format *f = orvik_format_by_name(name.c_str())) return *f;
    std::vector<char> all(orvik_format_names(0, 0, nullptr, 0) + 1);
    orvik_format_names(0, 0, all.data(), all.size());
    value_error("unknown format '" + name + "' (formats: " + all.data() + ")");
}

// Built on first use and kept for the life of the process, so the returned pointer stays valid
// without an owner. The callers fetch it before they release the GIL. quantize and dequantize ask
// for it whenever no projection is given, so the first such call pays for the build even if its
// format does not use a projection.
const float *default_projection() {
    static const std::vector<float> p = [] {
        std::vector<float> v(ORVIK_QJL_PROJECTION_FLOATS);
        orvik_qjl_make_projection(v.data(), kQjlSeed);
        return v;
    }();
    return p.data();
}

// A projection argument: None for the cache's fixed one, else [128, 256] floats.
std::optional<Floats> projection_arg(py::handle obj) {
    if (obj.is_none()) return std::nullopt;
    Floats p = float_rows(obj, "projection", ORVIK_QJL_PROJ_DIM);
    if (p.ndim() != 2 || p.shape(0) != D) value_error("projection must have shape [128, 256], not " + shape_str(p));
    return p;
}

py::array quantize(py::handle x_obj, const std::string &format, py::handle projection) {
    const orvik_format &fi = format_info(format);
    Floats x = float_rows(x_obj, "x", D);
    std::optional<Floats> p = projection_arg(projection);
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
    std::optional<Floats> p = projection_arg(projection);
    const float *proj = p ? p->data() : default_projection();
    const py::ssize_t n = n_rows(b);
    f32_out out(with_last(lead_shape(b), D));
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
    Floats q = float_rows(q_obj, sketch ? "q (QJL query sketches)" : "q", qdim);
    u8_array b = block_rows(b_obj, "blocks", fi.row_bytes, format);
    const py::ssize_t nq = n_rows(q), nb = n_rows(b);
    if (nb > INT32_MAX) value_error("too many block rows for one call");
    std::vector<py::ssize_t> shape = lead_shape(q);
    for (py::ssize_t s : lead_shape(b)) shape.push_back(s);
    f32_out out(shape);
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
    Floats x = float_rows(x_obj, "x", D);
    f32_out out(x.shp);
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
    f32_out out(std::vector<py::ssize_t>{D, ORVIK_QJL_PROJ_DIM});
    float *o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        orvik_qjl_make_projection(o, seed);
    }
    return std::move(out);
}

py::array qjl_sketch(py::handle q_obj, py::handle projection) {
    Floats q = float_rows(q_obj, "q", D);
    std::optional<Floats> p = projection_arg(projection);
    const float *proj = p ? p->data() : default_projection();
    const py::ssize_t n = n_rows(q);
    f32_out out(with_last(lead_shape(q), ORVIK_QJL_PROJ_DIM));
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
    Floats q;
    u8_array k, v;
    int32_t H, KV, T;
};

// Shared checks of qjl_score and fused_attn. A null vfmt means there are no values, and v_obj and
// vrb are then ignored. The kernels get bare pointers and three counts, so the agreement between
// the arrays has to be established here.
Heads heads_args(py::handle q_obj, py::handle k_obj, py::handle v_obj, py::ssize_t vrb, const char *vfmt) {
    Heads a;
    a.q = float_rows(q_obj, "q_sketch", ORVIK_QJL_PROJ_DIM);
    a.k = block_rows(k_obj, "keys", ORVIK_QJL_ROW_BYTES, "qjl");
    if (a.q.ndim() != 2) value_error("q_sketch must have shape [n_heads, 256], not " + shape_str(a.q));
    if (a.k.ndim() != 3) value_error("keys must have shape [n_kv_heads, tokens, 34], not " + shape_str(a.k));
    a.H = (int32_t)a.q.shape(0);
    a.KV = (int32_t)a.k.shape(0);
    a.T = (int32_t)a.k.shape(1);
    // The zero tests stand before the modulo so that KV = 0 does not divide by zero. Four query
    // heads over two key heads pass, two queries to a key head; six over four are refused, as the
    // heads could not be shared out evenly.
    if (a.H < 1 || a.KV < 1 || a.T < 1 || a.H % a.KV != 0)
        value_error("need n_heads (" + std::to_string(a.H) + ") a positive multiple of n_kv_heads (" +
                    std::to_string(a.KV) + ") and at least one token");
    if (vfmt) {
        a.v = block_rows(v_obj, "values", vrb, vfmt);
        // Keys and values are indexed by the same head and token, so their first two axes must
        // match. A shorter value array would be read past its end.
        if (a.v.ndim() != 3 || a.v.shape(0) != a.KV || a.v.shape(1) != a.T)
            value_error("values must have shape [" + std::to_string(a.KV) + ", " + std::to_string(a.T) + ", " +
                        std::to_string(vrb) + "] like the keys, not " + shape_str(a.v));
    }
    return a;
}

py::array qjl_score(py::handle q_obj, py::handle k_obj) {
    Heads a = heads_args(q_obj, k_obj, py::none(), 0, nullptr);
    f32_out out(std::vector<py::ssize_t>{a.H, a.T});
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
    f32_out out(std::vector<py::ssize_t>{a.H, D});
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
// Caches
// ---------------------------------------------------------------------------

// The C status as the Python exception the package documents. A format the
// build lacks is a file problem when a file names it, a ValueError otherwise;
// a full cache is CacheFullError, a capacity a load is asked for that is too
// small for the file a ValueError.
[[noreturn]] void raise_status(orvik_kv_status st, const std::string &msg, bool file_op = false) {
    if (st == ORVIK_KV_ERR_UNSUPPORTED && !file_op) value_error(msg);
    switch (st) {
    case ORVIK_KV_ERR_CAPACITY:
        if (!file_op) raise_py(g_full_error, msg);
        value_error(msg);
    case ORVIK_KV_ERR_ARGUMENT:
    case ORVIK_KV_ERR_FORMAT: value_error(msg);
    case ORVIK_KV_ERR_UNSUPPORTED:
    case ORVIK_KV_ERR_IO:
    case ORVIK_KV_ERR_NOT_A_CACHE:
    case ORVIK_KV_ERR_TRUNCATED:
    case ORVIK_KV_ERR_CHECKSUM:
    case ORVIK_KV_ERR_VERSION:
    case ORVIK_KV_ERR_CORRUPT: {
        py::object e = py::reinterpret_borrow<py::object>(g_file_error)(msg);
        e.attr("status") = py::str(orvik_kv_status_name(st));
        PyErr_SetObject(g_file_error, e.ptr());
        throw py::error_already_set();
    }
    case ORVIK_KV_ERR_MEMORY: raise_py(PyExc_MemoryError, msg);
    default: throw std::runtime_error(msg);
    }
}

// The C layer counts tokens from the start of the rows it was handed; an
// append done in chunks names them from the start of the whole input.
std::string shift_token(std::string msg, py::ssize_t offset) {
    if (!offset) return msg;
    const std::string key = "token ";
    for (size_t at = msg.find(key); at != std::string::npos; at = msg.find(key, at + 1)) {
        size_t d = at + key.size(), e = d;
        while (e < msg.size() && msg[e] >= '0' && msg[e] <= '9') e++;
        if (e == d) continue;
        msg.replace(d, e - d, std::to_string(std::stoll(msg.substr(d, e - d)) + offset));
        break;
    }
    return msg;
}

enum class Layout { thd, bhtd };

Layout layout_arg(const std::string &s) {
    if (s == "thd") return Layout::thd;
    if (s == "bhtd") return Layout::bhtd;
    value_error("layout must be 'thd' ([tokens, n_kv_heads, head_dim]) or 'bhtd' ([1, n_kv_heads, tokens, "
                "head_dim]), not '" +
                no_nul(s, "layout") + "'");
}

// Keys or values of one append as [tokens, n_kv_heads, head_dim].
struct KvInput {
    View v;
    Axes a;
    py::ssize_t tokens = 0;
    bool direct = false;  // read in place
    f32_out buf;          // the chunk buffer of an input that is converted
};

KvInput kv_input(py::handle obj, const char *what, Layout layout, int32_t kv, int32_t hd) {
    KvInput in;
    in.v = view_of(obj, what);
    need_floats(in.v, what);
    const View &v = in.v;
    const std::string shape = std::to_string(kv) + ", ";
    if (layout == Layout::thd) {
        if (v.ndim() != 3 || v.shape(1) != kv || v.shape(2) != hd)
            value_error(std::string(what) + " must have shape [tokens, " + shape + std::to_string(hd) +
                        "] (token-major), not " + shape_str(v));
        in.a = axes_of(v);
    } else {
        if (v.ndim() != 4 || v.shape(0) != 1 || v.shape(1) != kv || v.shape(3) != hd)
            value_error(std::string(what) + " must have shape [1, " + shape + "tokens, " + std::to_string(hd) +
                        "] (layout 'bhtd'), not " + shape_str(v));
        in.a = axes_of(v, {2, 1, 3});
    }
    in.tokens = in.a.shape[0];
    in.direct = in_place(in.v, in.a);
    return in;
}

// The keys and values of one append, checked against each other.
struct AppendInput {
    KvInput k, v;
    py::ssize_t tokens = 0, chunk = 0;
};

AppendInput append_input(py::handle k, py::handle v, const std::string &layout, int32_t kv, int32_t hd) {
    const Layout l = layout_arg(layout);
    AppendInput in{kv_input(k, "k", l, kv, hd), kv_input(v, "v", l, kv, hd)};
    if (in.k.tokens != in.v.tokens)
        value_error("k and v must hold the same tokens, not " + shape_str(in.k.v) + " and " + shape_str(in.v.v));
    in.tokens = in.k.tokens;
    in.chunk = in.tokens;
    return in;
}

// Chunk buffers for the inputs that are converted, allocated once the append
// is known to fit (so that a refused append copies nothing).
void prepare_chunks(AppendInput &in, int32_t kv, int32_t hd) {
    if (in.k.direct && in.v.direct) return;
    const size_t row = sizeof(float) * (size_t)kv * (size_t)hd;
    in.chunk = std::max<py::ssize_t>(1, std::min<py::ssize_t>(in.tokens, (py::ssize_t)(kAppendChunkBytes / row)));
    for (KvInput *x : {&in.k, &in.v})
        if (!x->direct) x->buf = f32_out(std::vector<py::ssize_t>{in.chunk, kv, hd});
}

// Runs without the GIL, under the cache's lock: append(k, v, n) for each
// chunk. A failure undoes the chunks stored before it with undo() and sets
// *failed_at to the failing chunk's first token.
template <typename Append, typename Undo>
orvik_kv_status append_chunks(const AppendInput &in, float *kbuf, float *vbuf, Append append, Undo undo,
                              py::ssize_t *failed_at) {
    const auto *kp = reinterpret_cast<const float *>(in.k.v.ptr), *vp = reinterpret_cast<const float *>(in.v.v.ptr);
    if (in.k.direct && in.v.direct) return append(kp, vp, (int64_t)in.tokens);
    const py::ssize_t row = in.k.a.shape[1] * in.k.a.shape[2];
    for (py::ssize_t t0 = 0; t0 < in.tokens; t0 += in.chunk) {
        const py::ssize_t n = std::min(in.chunk, in.tokens - t0);
        if (!in.k.direct) gather(in.k.v, in.k.a, t0, n, kbuf);
        if (!in.v.direct) gather(in.v.v, in.v.a, t0, n, vbuf);
        orvik_kv_status st = append(in.k.direct ? kp + t0 * row : kbuf, in.v.direct ? vp + t0 * row : vbuf, (int64_t)n);
        if (st != ORVIK_KV_OK) {
            *failed_at = t0;
            if (t0) undo();
            return st;
        }
    }
    return ORVIK_KV_OK;
}

// Queries [n_heads, head_dim] or [positions, n_heads, head_dim].
struct Query {
    Floats q;
    int32_t heads = 0, positions = 0;
};

Query query_input(py::handle q_obj, int32_t hd) {
    View q = float_view(q_obj, "q", hd);
    const std::string d = std::to_string(hd);
    if (q.ndim() != 2 && q.ndim() != 3)
        value_error("q must have shape [n_heads, " + d + "] or [positions, n_heads, " + d + "], not " + shape_str(q));
    const py::ssize_t n_q = q.ndim() == 3 ? q.shape(0) : 1, H = q.shape(q.ndim() - 2);
    if (n_q > INT32_MAX || H > INT32_MAX) value_error("q has too many rows");
    Query r{to_floats(q, axes_of(q))};
    r.heads = (int32_t)H;
    r.positions = (int32_t)n_q;
    return r;
}

// The attention's output: the caller's buffer (float32, C-contiguous,
// aligned, writeable, of q's shape, apart from q) or a new array.
struct Out {
    py::object obj;
    float *p = nullptr;
};

Out out_arg(py::handle out, const Floats &q) {
    if (out.is_none()) {
        f32_out a(q.shp);
        float *p = a.mutable_data();
        return {std::move(a), p};
    }
    View v = view_of(out, "out");
    if (v.dt != Dt::f32) value_error("out must be a float32 array, not " + v.dtype);
    if (v.shp != q.shp) value_error("out must have q's shape " + shape_str(q) + ", not " + shape_str(v));
    if (!in_place(v, axes_of(v))) value_error("out must be C-contiguous and aligned to its floats");
    if (py::isinstance<py::array>(v.keep) && !py::reinterpret_borrow<py::array>(v.keep).writeable())
        value_error("out is read-only");
    const auto *oa = v.ptr, *ob = v.ptr + sizeof(float) * (size_t)q.size();
    const auto *qa = reinterpret_cast<const char *>(q.p), *qb = qa + sizeof(float) * (size_t)q.size();
    if (q.size() && oa < qb && qa < ob) value_error("out must not overlap q");
    return {py::reinterpret_borrow<py::object>(out), reinterpret_cast<float *>(const_cast<char *>(v.ptr))};
}

// One call at a time per cache, taken without the GIL, so that no thread ever
// waits for the GIL while another holding it waits for the lock.
class Guarded {
  protected:
    // f() under the lock, with the GIL (for reads that do not block).
    template <typename F>
    auto with_lock(F f) const -> decltype(f()) {
        std::unique_lock<std::mutex> lk(mu_, std::try_to_lock);
        if (!lk.owns_lock()) {
            py::gil_scoped_release nogil;
            lk.lock();
        }
        return f();
    }
    // One C call under the lock without the GIL; its failure as an exception.
    template <typename F, typename Err>
    void call(F f, Err error, bool file_op = false) {
        orvik_kv_status st;
        std::string msg;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> g(mu_);
            st = f();
            if (st != ORVIK_KV_OK) msg = error();
        }
        if (st != ORVIK_KV_OK) raise_status(st, msg, file_op);
    }
    // An append of `in` to a cache or layer holding `held` of `cap` tokens:
    // the capacity checked before any input is converted, then the chunks
    // under the lock without the GIL; a failure leaves the tokens as they were.
    template <typename NTokens, typename Append, typename Truncate, typename Error>
    void append_locked(AppendInput &in, int32_t kv, int32_t hd, int64_t held, int64_t cap, NTokens n_tokens,
                       Append append, Truncate truncate, Error error) {
        if (in.tokens > cap - held)
            raise_py(g_full_error, "append of " + std::to_string(in.tokens) + " tokens to a cache holding " +
                                       std::to_string(held) + " of " + std::to_string(cap) + " tokens");
        if (!in.tokens) return;
        prepare_chunks(in, kv, hd);
        float *kb = in.k.direct ? nullptr : in.k.buf.mutable_data(), *vb = in.v.direct ? nullptr : in.v.buf.mutable_data();
        py::ssize_t failed_at = 0;
        orvik_kv_status st;
        std::string msg;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> g(mu_);
            const int64_t n0 = n_tokens();
            st = append_chunks(in, kb, vb, append, [&] { truncate(n0); }, &failed_at);
            if (st != ORVIK_KV_OK) msg = error();
        }
        if (st != ORVIK_KV_OK) raise_status(st, shift_token(msg, failed_at));
    }
    mutable std::mutex mu_;
};

// Copies of one cache's stored (quantised) rows, [n_kv_heads, n_stored,
// row_bytes]; the caller holds the cache's lock.
py::array stored_rows(const orvik_kv_cache *c, bool values) {
    const int32_t KV = orvik_kv_cache_n_kv_heads(c), hd = orvik_kv_cache_head_dim(c);
    const int64_t T = orvik_kv_cache_n_stored(c);
    const std::string f = values ? orvik_kv_cache_value_format(c) : orvik_kv_cache_key_format(c);
    // head_dim / 128 rows of 128 values (for 64: half a row, two 32-value blocks or 64 halves)
    const py::ssize_t rb = format_info(f).row_bytes * hd / D;
    u8_array out(std::vector<py::ssize_t>{KV, (py::ssize_t)T, rb});
    uint8_t *o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        for (int32_t h = 0; h < KV; h++)
            if (T) std::memcpy(o + (size_t)h * (size_t)(T * rb), orvik_kv_cache_rows(c, values, h), (size_t)(T * rb));
    }
    return std::move(out);
}

class KVCache : Guarded {
  public:
    static constexpr const char *kName = "KVCache";

    explicit KVCache(orvik_kv_cache *c) : c_(c), hd_(orvik_kv_cache_head_dim(c)) {}
    KVCache(int32_t n_kv_heads, const std::string &kf, const std::string &vf, int64_t capacity, int32_t n_threads,
            int32_t head_dim, int32_t recent, py::handle int_scores) {
        orvik_kv_cache_params p = orvik_kv_cache_default_params();
        p.n_kv_heads = n_kv_heads;
        p.head_dim = head_dim;
        p.recent = recent;
        p.int_scores = flag_arg(int_scores, "int_scores") ? 1 : 0;
        p.key_format = no_nul(kf, "key_format").c_str();
        p.value_format = no_nul(vf, "value_format").c_str();
        p.capacity = capacity;
        p.n_threads = n_threads;
        orvik_kv_status st = orvik_kv_cache_create(&p, &c_);
        if (st != ORVIK_KV_OK) raise_status(st, orvik_kv_last_error());
        hd_ = orvik_kv_cache_head_dim(c_);
    }
    ~KVCache() { orvik_kv_cache_free(c_); }
    KVCache(const KVCache &) = delete;
    KVCache &operator=(const KVCache &) = delete;

    static std::unique_ptr<KVCache> load(py::handle path_obj, int64_t capacity, int32_t n_threads) {
        const std::string path = path_arg(path_obj);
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
        // PyBUF_SIMPLE asks for one contiguous run of bytes and fails for strided views. While the
        // view is held the exporter keeps the memory in place, a bytearray refusing to be resized
        // for example, which lets the loader read it without the GIL.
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
        // Released before the status is examined, because raise_status throws and would otherwise
        // leave the buffer locked. It also has to come after the inner scope, as it needs the GIL.
        PyBuffer_Release(&view);
        if (st != ORVIK_KV_OK) raise_status(st, msg, true);
        return std::make_unique<KVCache>(c);
    }

    void append(py::handle k, py::handle v, const std::string &layout) {
        AppendInput in = append_input(k, v, layout, n_kv_heads(), hd_);
        append_locked(
            in, n_kv_heads(), hd_, n_tokens(), capacity(), [&] { return orvik_kv_cache_n_tokens(c_); },
            [&](const float *kp, const float *vp, int64_t n) { return orvik_kv_cache_append(c_, kp, vp, n); },
            [&](int64_t n0) { orvik_kv_cache_truncate(c_, n0); }, [&] { return std::string(orvik_kv_cache_error(c_)); });
    }

    py::object attend(py::handle q_obj, std::optional<float> scale_arg, bool causal, float softcap, py::handle out_obj) {
        Query q = query_input(q_obj, hd_);
        Out out = out_arg(out_obj, q.q);
        const float scale = scale_arg ? *scale_arg : 1.0f / std::sqrt((float)hd_);
        call([&] { return orvik_kv_cache_attend(c_, q.q.p, q.heads, q.positions, scale, softcap, causal, out.p); },
             [&] { return orvik_kv_cache_error(c_); });
        return out.obj;
    }

    void truncate(int64_t n) {
        call([&] { return orvik_kv_cache_truncate(c_, n); }, [&] { return orvik_kv_cache_error(c_); });
    }
    void save(py::handle path_obj) {
        const std::string path = path_arg(path_obj);
        call([&] { return orvik_kv_cache_save(c_, path.c_str()); }, [&] { return orvik_kv_cache_error(c_); }, true);
    }

    // Copies of the stored rows, [n_kv_heads, n_stored, row_bytes].
    py::array rows(bool values) {
        std::unique_lock<std::mutex> lk(mu_, std::defer_lock);
        {
            py::gil_scoped_release nogil;
            lk.lock();
        }
        return stored_rows(c_, values);
    }

    // What appends, truncations and loads change is read under the lock (an
    // append may be running on another thread without the GIL).
    int64_t n_tokens() const {
        return with_lock([&] { return orvik_kv_cache_n_tokens(c_); });
    }
    uint64_t nbytes() const {
        return with_lock([&] { return orvik_kv_cache_bytes(c_); });
    }
    uint64_t committed_bytes() const {
        return with_lock([&] { return orvik_kv_cache_committed_bytes(c_); });
    }
    uint64_t file_bytes() const {
        return with_lock([&] { return orvik_kv_cache_file_bytes(c_); });
    }
    int64_t n_stored() const {
        return with_lock([&] { return orvik_kv_cache_n_stored(c_); });
    }
    int32_t recent() const { return orvik_kv_cache_recent(c_); }
    bool int_scores() const {
        return with_lock([&] { return orvik_kv_cache_int_scores(c_) != 0; });
    }
    void set_int_scores(py::handle on) {
        const int32_t v = flag_arg(on, "int_scores") ? 1 : 0;
        call([&] { return orvik_kv_cache_set_int_scores(c_, v); }, [&] { return orvik_kv_cache_error(c_); });
    }
    // Fixed for the cache's life.
    uint64_t reserved_bytes() const { return orvik_kv_cache_reserved_bytes(c_); }
    int64_t capacity() const { return orvik_kv_cache_capacity(c_); }
    int32_t n_kv_heads() const { return orvik_kv_cache_n_kv_heads(c_); }
    int32_t head_dim() const { return hd_; }
    int32_t n_threads() const { return orvik_kv_cache_n_threads(c_); }
    std::string key_format() const { return orvik_kv_cache_key_format(c_); }
    std::string value_format() const { return orvik_kv_cache_value_format(c_); }

    std::string repr() const {
        return "KVCache(n_kv_heads=" + std::to_string(n_kv_heads()) + ", key_format='" + key_format() +
               "', value_format='" + value_format() + "', tokens=" + std::to_string(n_tokens()) + "/" +
               std::to_string(capacity()) + ")";
    }

  private:
    orvik_kv_cache *c_ = nullptr;
    int32_t hd_ = ORVIK_KV_HEAD_DIM;
};

// Every layer of one sequence: one C model cache, one lock.
class ModelCache : Guarded {
  public:
    static constexpr const char *kName = "ModelCache";

    explicit ModelCache(orvik_kv_model *m) : m_(m) {}
    ModelCache(int32_t n_layers, int32_t n_kv_heads, int32_t head_dim, const std::string &kf, const std::string &vf,
               int64_t capacity, int32_t n_threads, int32_t recent, py::handle int_scores) {
        orvik_kv_model_params p = orvik_kv_model_default_params();
        p.int_scores = flag_arg(int_scores, "int_scores") ? 1 : 0;
        p.n_layers = n_layers;
        p.n_kv_heads = n_kv_heads;
        p.head_dim = head_dim;
        p.key_format = no_nul(kf, "key_format").c_str();
        p.value_format = no_nul(vf, "value_format").c_str();
        p.capacity = capacity;
        p.n_threads = n_threads;
        p.recent = recent;
        orvik_kv_status st;
        {
            py::gil_scoped_release nogil;  // it starts its threads
            st = orvik_kv_model_create(&p, &m_);
        }
        if (st != ORVIK_KV_OK) raise_status(st, orvik_kv_last_error());
    }
    ~ModelCache() { orvik_kv_model_free(m_); }
    ModelCache(const ModelCache &) = delete;
    ModelCache &operator=(const ModelCache &) = delete;

    static std::unique_ptr<ModelCache> load(py::handle path_obj, int64_t capacity, int32_t n_threads) {
        const std::string path = path_arg(path_obj);
        orvik_kv_model *m = nullptr;
        orvik_kv_status st;
        std::string msg;
        {
            py::gil_scoped_release nogil;
            st = orvik_kv_model_load(path.c_str(), capacity, n_threads, &m);
            if (st != ORVIK_KV_OK) msg = orvik_kv_last_error();
        }
        if (st != ORVIK_KV_OK) raise_status(st, msg, true);
        return std::make_unique<ModelCache>(m);
    }

    static std::unique_ptr<ModelCache> from_bytes(py::handle data, int64_t capacity, int32_t n_threads) {
        Py_buffer view;
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
            PyErr_Clear();
            value_error("data must be a contiguous bytes-like object (bytes, bytearray, memoryview, uint8 array)");
        }
        orvik_kv_model *m = nullptr;
        orvik_kv_status st;
        std::string msg;
        {
            py::gil_scoped_release nogil;
            st = orvik_kv_model_load_memory(view.buf, (size_t)view.len, capacity, n_threads, &m);
            if (st != ORVIK_KV_OK) msg = orvik_kv_last_error();
        }
        PyBuffer_Release(&view);
        if (st != ORVIK_KV_OK) raise_status(st, msg, true);
        return std::make_unique<ModelCache>(m);
    }

    void append(int32_t layer, py::handle k, py::handle v, const std::string &layout) {
        orvik_kv_cache *c = layer_cache(layer);
        AppendInput in = append_input(k, v, layout, n_kv_heads(), head_dim());
        const int64_t held = with_lock([&] { return orvik_kv_cache_n_tokens(c); });
        append_locked(
            in, n_kv_heads(), head_dim(), held, orvik_kv_cache_capacity(c), [&] { return orvik_kv_cache_n_tokens(c); },
            [&](const float *kp, const float *vp, int64_t n) { return orvik_kv_model_append(m_, layer, kp, vp, n); },
            [&](int64_t n0) { orvik_kv_cache_truncate(c, n0); }, [&] { return std::string(orvik_kv_model_error(m_)); });
    }

    py::object attend(int32_t layer, py::handle q_obj, std::optional<float> scale_arg, bool causal, float softcap,
                      py::handle out_obj) {
        layer_cache(layer);
        Query q = query_input(q_obj, head_dim());
        Out out = out_arg(out_obj, q.q);
        const float scale = scale_arg ? *scale_arg : 1.0f / std::sqrt((float)head_dim());
        call(
            [&] {
                return orvik_kv_model_attend(m_, layer, q.q.p, q.heads, q.positions, scale, softcap, causal, out.p);
            },
            [&] { return orvik_kv_model_error(m_); });
        return out.obj;
    }

    void truncate(int64_t n) {
        call([&] { return orvik_kv_model_truncate(m_, n); }, [&] { return orvik_kv_model_error(m_); });
    }
    void save(py::handle path_obj) {
        const std::string path = path_arg(path_obj);
        call([&] { return orvik_kv_model_save(m_, path.c_str()); }, [&] { return orvik_kv_model_error(m_); }, true);
    }
    py::array rows(int32_t layer, bool values) {
        orvik_kv_cache *c = layer_cache(layer);
        std::unique_lock<std::mutex> lk(mu_, std::defer_lock);
        {
            py::gil_scoped_release nogil;
            lk.lock();
        }
        return stored_rows(c, values);
    }

    int64_t layer_len(int32_t layer) const {
        orvik_kv_cache *c = layer_cache(layer);
        return with_lock([&] { return orvik_kv_cache_n_tokens(c); });
    }
    // The tokens every layer holds (the shortest layer's).
    int64_t n_tokens() const {
        return with_lock([&] {
            int64_t n = INT64_MAX;
            for (int32_t i = 0; i < n_layers(); i++) n = std::min(n, orvik_kv_model_n_tokens(m_, i));
            return n;
        });
    }
    uint64_t nbytes() const {
        return with_lock([&] { return orvik_kv_model_bytes(m_); });
    }
    uint64_t committed_bytes() const {
        return with_lock([&] { return orvik_kv_model_committed_bytes(m_); });
    }
    uint64_t file_bytes() const {
        return with_lock([&] { return orvik_kv_model_file_bytes(m_); });
    }
    int32_t n_layers() const { return orvik_kv_model_n_layers(m_); }
    int64_t capacity() const { return orvik_kv_model_capacity(m_); }
    int32_t n_kv_heads() const { return orvik_kv_model_n_kv_heads(m_); }
    int32_t head_dim() const { return orvik_kv_model_head_dim(m_); }
    int32_t recent() const { return orvik_kv_model_recent(m_); }
    bool int_scores() const {
        return with_lock([&] { return orvik_kv_model_int_scores(m_) != 0; });
    }
    void set_int_scores(py::handle on) {
        const int32_t v = flag_arg(on, "int_scores") ? 1 : 0;
        call([&] { return orvik_kv_model_set_int_scores(m_, v); }, [&] { return orvik_kv_model_error(m_); });
    }
    int32_t n_threads() const {
        return with_lock([&] { return orvik_kv_model_n_threads(m_); });
    }
    std::string key_format() const { return orvik_kv_model_key_format(m_); }
    std::string value_format() const { return orvik_kv_model_value_format(m_); }

    std::string repr() const {
        return "ModelCache(n_layers=" + std::to_string(n_layers()) + ", n_kv_heads=" + std::to_string(n_kv_heads()) +
               ", head_dim=" + std::to_string(head_dim()) + ", key_format='" + key_format() + "', value_format='" +
               value_format() + "', tokens=" + std::to_string(n_tokens()) + "/" + std::to_string(capacity()) + ")";
    }

  private:
    orvik_kv_cache *layer_cache(int32_t layer) const {
        if (layer < 0 || layer >= n_layers())
            throw py::index_error("layer " + std::to_string(layer) + " out of range: the cache has " +
                                  std::to_string(n_layers()) + " layers");
        return orvik_kv_model_layer(m_, layer);
    }
    orvik_kv_model *m_ = nullptr;
};

// The C++ object behind `self`. An instance made by T.__new__ without
// __init__ has no object (pybind11 only allocates its storage): every call on
// it is refused with a TypeError instead of reading that storage.
template <typename T>
T &live(py::handle self) {
    if (!py::isinstance<T>(self))
        throw py::type_error(std::string("expected an orvik.") + T::kName + ", not " +
                             std::string(py::str(py::type::handle_of(self).attr("__name__"))));
    auto *inst = reinterpret_cast<py::detail::instance *>(self.ptr());
    py::detail::value_and_holder vh = inst->get_value_and_holder(py::detail::get_type_info(typeid(T)), false);
    if (!vh || !vh.holder_constructed())
        throw py::type_error(std::string("this orvik.") + T::kName + " was made by __new__ without __init__: make it with orvik." +
                             T::kName + "(...) or a load");
    return *vh.template value_ptr<T>();
}

// Asks the library for its formats instead of using kFormats, since a format may serve for keys,
// for values or for both. The result is a tuple so that the module constant can't be altered in
// place.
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
#if PYBIND11_VERSION_MAJOR < 2 || (PYBIND11_VERSION_MAJOR == 2 && PYBIND11_VERSION_MINOR < 12)
    // pybind11 before 2.12 knows only NumPy 1's array descriptor layout and
    // reads NumPy 2's wrongly (garbage rows, not an error): refuse to run there.
    {
        const std::string version = py::str(numpy().attr("__version__"));
        if (std::atoi(version.c_str()) >= 2)
            throw py::import_error("orvik: this module was built with pybind11 " PYBIND11_TOSTRING(
                PYBIND11_VERSION_MAJOR) "." PYBIND11_TOSTRING(PYBIND11_VERSION_MINOR) ", which cannot read NumPy " +
                                   version + "'s arrays; rebuild it with pybind11 >= 2.12 (pip install . does) "
                                             "or use NumPy 1.x");
    }
#endif
    m.attr("PYBIND11_VERSION") = py::make_tuple(PYBIND11_VERSION_MAJOR, PYBIND11_VERSION_MINOR);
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
        f32_out a(std::vector<py::ssize_t>{n});
        std::memcpy(a.mutable_data(), t, sizeof(float) * (size_t)n);
        a.attr("setflags")(py::arg("write") = false);
        return a;
    };
    float fork[32];
    for (int i = 0; i < 32; i++) fork[i] = (float)ORVIK_TBQ_SIGNS_32_FORK[i];
    m.attr("TURBO_WHT_SIGNS1") = table(ORVIK_TURBO_WHT_SIGNS1, D);
    m.attr("TURBO_WHT_SIGNS2") = table(ORVIK_TURBO_WHT_SIGNS2, D);
    m.attr("TBQ_SIGNS_32_FORK") = table(fork, 32);

    // Exceptions: file problems are OSErrors with the C status, a full cache a ValueError of its own.
    g_file_error = PyErr_NewExceptionWithDoc(
        "orvik.CacheFileError",
        "A cache file that cannot be read or written: an OSError whose `status` names the C status.",
        PyExc_OSError, nullptr);
    g_full_error = PyErr_NewExceptionWithDoc(
        "orvik.CacheFullError",
        "An append past the cache's capacity (nothing was stored): a ValueError.", PyExc_ValueError, nullptr);
    if (!g_file_error || !g_full_error) throw py::error_already_set();
    m.attr("CacheFileError") = py::reinterpret_borrow<py::object>(g_file_error);
    m.attr("CacheFullError") = py::reinterpret_borrow<py::object>(g_full_error);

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
        [](const std::string &k, const std::string &v) {
            return orvik_kv_attend_supported(no_nul(k, "key_format").c_str(), no_nul(v, "value_format").c_str()) != 0;
        },
        py::arg("key_format"), py::arg("value_format"));

    using KV = KVCache;
    py::class_<KVCache>(m, "KVCache")
        .def(py::init<int32_t, const std::string &, const std::string &, int64_t, int32_t, int32_t, int32_t,
                      py::handle>(),
             py::arg("n_kv_heads"), py::arg("key_format") = "turbo4", py::arg("value_format") = "tbq3",
             py::arg("capacity") = 65536, py::arg("n_threads") = 0, py::arg("head_dim") = D, py::arg("recent") = 0,
             py::kw_only(), py::arg("int_scores") = false)
        .def_static("load", &KVCache::load, py::arg("path"), py::arg("capacity") = 0, py::arg("n_threads") = 0)
        .def_static("from_bytes", &KVCache::from_bytes, py::arg("data"), py::arg("capacity") = 0,
                    py::arg("n_threads") = 0)
        .def(
            "append", [](py::handle s, py::handle k, py::handle v, const std::string &layout) { live<KV>(s).append(k, v, layout); },
            py::arg("k"), py::arg("v"), py::arg("layout") = "thd")
        .def(
            "attend",
            [](py::handle s, py::handle q, std::optional<float> scale, bool causal, float softcap, py::handle out) {
                return live<KV>(s).attend(q, scale, causal, softcap, out);
            },
            py::arg("q"), py::arg("scale") = py::none(), py::arg("causal") = false, py::arg("softcap") = 0.0f,
            py::arg("out") = py::none())
        .def(
            "truncate", [](py::handle s, int64_t n) { live<KV>(s).truncate(n); }, py::arg("n_tokens"))
        .def(
            "save", [](py::handle s, py::handle path) { live<KV>(s).save(path); }, py::arg("path"))
        .def("keys", [](py::handle s) { return live<KV>(s).rows(false); })
        .def("values", [](py::handle s) { return live<KV>(s).rows(true); })
        .def("__len__", [](py::handle s) { return live<KV>(s).n_tokens(); })
        .def_property_readonly("n_tokens", [](py::handle s) { return live<KV>(s).n_tokens(); })
        .def_property_readonly("capacity", [](py::handle s) { return live<KV>(s).capacity(); })
        .def_property_readonly("n_kv_heads", [](py::handle s) { return live<KV>(s).n_kv_heads(); })
        .def_property_readonly("head_dim", [](py::handle s) { return live<KV>(s).head_dim(); })
        .def_property_readonly("recent", [](py::handle s) { return live<KV>(s).recent(); })
        .def_property(
            "int_scores", [](py::handle s) { return live<KV>(s).int_scores(); },
            [](py::handle s, py::handle on) { live<KV>(s).set_int_scores(on); },
            "Whether attention scores turbo3/turbo4/tbq4/turbo3_tcq keys as integers (within the op's stated "
            "bound) rather than floats; settable, not saved (a load starts with False).")
        .def_property_readonly("n_stored", [](py::handle s) { return live<KV>(s).n_stored(); })
        .def_property_readonly("n_threads", [](py::handle s) { return live<KV>(s).n_threads(); })
        .def_property_readonly("key_format", [](py::handle s) { return live<KV>(s).key_format(); })
        .def_property_readonly("value_format", [](py::handle s) { return live<KV>(s).value_format(); })
        .def_property_readonly("nbytes", [](py::handle s) { return live<KV>(s).nbytes(); })
        .def_property_readonly("committed_bytes", [](py::handle s) { return live<KV>(s).committed_bytes(); })
        .def_property_readonly("reserved_bytes", [](py::handle s) { return live<KV>(s).reserved_bytes(); })
        .def_property_readonly("file_bytes", [](py::handle s) { return live<KV>(s).file_bytes(); })
        .def("__repr__", [](py::handle s) { return live<KV>(s).repr(); });

    using MC = ModelCache;
    py::class_<ModelCache>(m, "ModelCache")
        .def(py::init<int32_t, int32_t, int32_t, const std::string &, const std::string &, int64_t, int32_t, int32_t,
                      py::handle>(),
             py::arg("n_layers"), py::arg("n_kv_heads"), py::arg("head_dim") = D, py::arg("key_format") = "turbo4",
             py::arg("value_format") = "tbq3", py::arg("capacity") = 65536, py::arg("n_threads") = 0,
             py::arg("recent") = 0, py::kw_only(), py::arg("int_scores") = false)
        .def_static("load", &ModelCache::load, py::arg("path"), py::arg("capacity") = 0, py::arg("n_threads") = 0)
        .def_static("from_bytes", &ModelCache::from_bytes, py::arg("data"), py::arg("capacity") = 0,
                    py::arg("n_threads") = 0)
        .def(
            "append",
            [](py::handle s, int32_t layer, py::handle k, py::handle v, const std::string &layout) {
                live<MC>(s).append(layer, k, v, layout);
            },
            py::arg("layer"), py::arg("k"), py::arg("v"), py::arg("layout") = "thd")
        .def(
            "attend",
            [](py::handle s, int32_t layer, py::handle q, std::optional<float> scale, bool causal, float softcap,
               py::handle out) { return live<MC>(s).attend(layer, q, scale, causal, softcap, out); },
            py::arg("layer"), py::arg("q"), py::arg("scale") = py::none(), py::arg("causal") = false,
            py::arg("softcap") = 0.0f, py::arg("out") = py::none())
        .def(
            "truncate", [](py::handle s, int64_t n) { live<MC>(s).truncate(n); }, py::arg("n_tokens"))
        .def(
            "save", [](py::handle s, py::handle path) { live<MC>(s).save(path); }, py::arg("path"))
        .def(
            "keys", [](py::handle s, int32_t layer) { return live<MC>(s).rows(layer, false); }, py::arg("layer"))
        .def(
            "values", [](py::handle s, int32_t layer) { return live<MC>(s).rows(layer, true); }, py::arg("layer"))
        .def(
            "layer_len", [](py::handle s, int32_t layer) { return live<MC>(s).layer_len(layer); }, py::arg("layer"))
        .def("__len__", [](py::handle s) { return live<MC>(s).n_tokens(); })
        .def_property_readonly("n_tokens", [](py::handle s) { return live<MC>(s).n_tokens(); })
        .def_property_readonly("n_layers", [](py::handle s) { return live<MC>(s).n_layers(); })
        .def_property_readonly("capacity", [](py::handle s) { return live<MC>(s).capacity(); })
        .def_property_readonly("n_kv_heads", [](py::handle s) { return live<MC>(s).n_kv_heads(); })
        .def_property_readonly("head_dim", [](py::handle s) { return live<MC>(s).head_dim(); })
        .def_property_readonly("recent", [](py::handle s) { return live<MC>(s).recent(); })
        .def_property(
            "int_scores", [](py::handle s) { return live<MC>(s).int_scores(); },
            [](py::handle s, py::handle on) { live<MC>(s).set_int_scores(on); },
            "As KVCache.int_scores, for every layer.")
        .def_property_readonly("n_threads", [](py::handle s) { return live<MC>(s).n_threads(); })
        .def_property_readonly("key_format", [](py::handle s) { return live<MC>(s).key_format(); })
        .def_property_readonly("value_format", [](py::handle s) { return live<MC>(s).value_format(); })
        .def_property_readonly("nbytes", [](py::handle s) { return live<MC>(s).nbytes(); })
        .def_property_readonly("committed_bytes", [](py::handle s) { return live<MC>(s).committed_bytes(); })
        .def_property_readonly("file_bytes", [](py::handle s) { return live<MC>(s).file_bytes(); })
        .def("__repr__", [](py::handle s) { return live<MC>(s).repr(); });
}
