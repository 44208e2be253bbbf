// .npy and .safetensors readers and the shape checks of a user's cache dump.
#include "dump_reader.h"

#include "orvik_codec.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <new>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvq {
namespace {

// Turns the bytes of a dump file into float arrays, and those arrays into rows per head that the
// measurements can use. read_dump_file loads the file, parse_dump picks a format by its first
// bytes, and parse_npy or parse_safetensors reads the header with its own small parser, checks
// shape against byte count, and converts the elements. make_user_cache then passes keys, values
// and optional queries through to_head_rows and compares the results. The parsers must run first,
// because to_head_rows indexes the data by shape and relies on the two agreeing. Functions that
// can fail return false, and a one-line reason travels up through err.
constexpr int D = ORVIK_HEAD_DIM;

// Starts at the last byte, so the most significant one is shifted furthest: bytes 76 00 (hex) give
// 0x0076 = 118. Going byte by byte needs no alignment of p; n may be at most 8, or the high bytes
// would be shifted out.
uint64_t read_le(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

size_t item_size(DumpType t) { return t == DumpType::F32 ? 4 : 2; }

// Text taken from a file, fit for a one-line message: bytes outside printable
// ASCII as \xHH, at most 40 of them, then "...".
std::string quoted(const std::string &t) {
    // The limit of 40 counts input bytes, so the result can be longer: an escaped byte takes four
    // characters.
    std::string r;
    for (size_t i = 0; i < t.size() && i < 40; i++) {
        // The cast keeps bytes from 0x80 up positive where char is signed; otherwise the hex
        // format would print a sign-extended value of more than two digits.
        const unsigned char c = (unsigned char)t[i];
        if (c >= 0x20 && c < 0x7F) {
            r += (char)c;
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            r += b;
        }
    }
    if (t.size() > 40) r += "...";
    return r;
}

std::string shape_str(const std::vector<int64_t> &s) {
    std::string o = "[";
    for (size_t i = 0; i < s.size(); ++i) o += (i ? ", " : "") + std::to_string(s[i]);
    return o + "]";
}

// Element count of a shape whose bytes must fit into `avail`; false when it
// does not (or overflows on the way).
bool count_fits(const std::vector<int64_t> &shape, uint64_t isz, uint64_t avail, uint64_t *count) {
    uint64_t n = 1;
    for (int64_t d : shape) {
        if (d < 0) return false;
        if (d == 0) {
            n = 0;
            continue;
        }
        if (n > avail / static_cast<uint64_t>(d)) return false;
        n *= static_cast<uint64_t>(d);
    }
    if (n > avail / isz) return false;
    *count = n;
    return true;
}

// Reads n items from p without a bounds check, so callers first establish with count_fits that
// those bytes exist. The size check also bounds the allocation made here by the length of the
// file.
void convert(const uint8_t *p, uint64_t n, DumpType t, std::vector<float> *out) {
    out->resize(static_cast<size_t>(n));
    if (n == 0) return;  // an empty array: nothing to copy (and no buffer to copy into)
    float *o = out->data();
    switch (t) {
    case DumpType::F32:
        // A byte copy rather than a cast of p to a float pointer, because array data can start at
        // any offset in the file buffer.
        std::memcpy(o, p, static_cast<size_t>(n) * 4);  // little-endian host, as the codec requires
        break;
    case DumpType::F16:
        // Each half-precision value is assembled from two bytes, which works at odd addresses too,
        // then widened by the codec's own conversion.
        for (uint64_t i = 0; i < n; ++i) o[i] = orvik_fp16_to_fp32(static_cast<uint16_t>(read_le(p + 2 * i, 2)));
        break;
    case DumpType::BF16:
        for (uint64_t i = 0; i < n; ++i) o[i] = orvik_bf16_to_fp32(static_cast<uint16_t>(read_le(p + 2 * i, 2)));
        break;
    }
}

// ---- the .npy header: a Python dict literal ------------------------------------

class PyDict {
  public:
    PyDict(const char *s, size_t n) : s_(s), n_(n) {}

    // Reads {'descr': '<f4', 'fortran_order': False, 'shape': (a, b, c), }.
    bool parse(std::string *descr, bool *fortran, std::vector<int64_t> *shape, std::string *err) {
        // One flag per key, so that a repeated key is refused and a missing one is noticed after
        // the loop; the order of the keys does not matter.
        bool have_d = false, have_f = false, have_s = false;
        ws();
        if (!eat('{')) return fail(err, "the header is not a dict");
        for (;;) {
            ws();
            if (eat('}')) break;
            std::string key;
            if (!str(&key)) return fail(err, "a header key is not a string");
            ws();
            if (!eat(':')) return fail(err, "no ':' after header key '" + quoted(key) + "'");
            ws();
            if (key == "descr") {
                // A structured dtype has a list here instead of a string, so str fails and the
                // header is refused.
                if (have_d || !str(descr)) return fail(err, "bad or repeated 'descr'");
                have_d = true;
            } else if (key == "fortran_order") {
                if (have_f) return fail(err, "repeated 'fortran_order'");
                if (word("True")) *fortran = true;
                else if (word("False")) *fortran = false;
                else return fail(err, "'fortran_order' is neither True nor False");
                have_f = true;
            } else if (key == "shape") {
                if (have_s || !tuple(shape)) return fail(err, "bad or repeated 'shape'");
                have_s = true;
            } else {
                return fail(err, "unknown header key '" + quoted(key) + "'");
            }
            ws();
            // Going back to the top after a comma lets the closing brace follow it directly, which
            // accepts the trailing comma NumPy writes.
            if (eat(',')) continue;
            ws();
            if (eat('}')) break;
            return fail(err, "no ',' or '}' after header key '" + quoted(key) + "'");
        }
        // NumPy pads its header with spaces and a newline, so white space after the dict is
        // skipped before the end is checked.
        ws();
        if (i_ != n_) return fail(err, "text after the header dict");
        if (!have_d || !have_f || !have_s) return fail(err, "the header lacks 'descr', 'fortran_order' or 'shape'");
        return true;
    }

  private:
    // Returns false in every case, so that a caller can set the message and leave in one
    // statement.
    bool fail(std::string *err, const std::string &m) {
        *err = "malformed .npy header: " + m;
        return false;
    }
    void ws() {
        while (i_ < n_ && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool eat(char c) {
        if (i_ < n_ && s_[i_] == c) return ++i_, true;
        return false;
    }
    // Does not look at what follows the word. Text such as Truex is still refused, because the
    // caller then finds neither a comma nor a closing brace.
    bool word(const char *w) {
        const size_t l = std::strlen(w);
        if (n_ - i_ < l || std::memcmp(s_ + i_, w, l) != 0) return false;
        i_ += l;
        return true;
    }
    // Accepts either quote character and requires the same one at the end; a string cut off by the
    // end of the header fails in the final eat.
    bool str(std::string *o) {
        if (i_ >= n_ || (s_[i_] != '\'' && s_[i_] != '"')) return false;
        const char q = s_[i_++];
        o->clear();
        while (i_ < n_ && s_[i_] != q) {
            if (s_[i_] == '\\') return false;  // numpy never escapes in these strings
            *o += s_[i_++];
        }
        return eat(q);
    }
    // Accepts (), (3,) and (3, 4). After a comma the loop starts again and may meet the closing
    // parenthesis at once, which is how the one-element form (3,) ends; a comma without a number
    // before it is refused.
    bool tuple(std::vector<int64_t> *shape) {
        shape->clear();
        if (!eat('(')) return false;
        for (;;) {
            ws();
            if (eat(')')) return true;
            if (i_ >= n_ || s_[i_] < '0' || s_[i_] > '9') return false;
            uint64_t v = 0;
            while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') {
                // Tested before the multiplication: while v is at most (INT64_MAX - 9) / 10, v *
                // 10 plus any digit still fits into int64_t, so the cast below cannot turn a size
                // negative.
                if (v > (static_cast<uint64_t>(INT64_MAX) - 9) / 10) return false;
                v = v * 10 + static_cast<uint64_t>(s_[i_++] - '0');
            }
            eat('L');  // written by Python 2
            if (shape->size() >= 32) return false;
            shape->push_back(static_cast<int64_t>(v));
            ws();
            if (eat(',')) continue;
            ws();
            if (eat(')')) return true;
            return false;
        }
    }
    // Points into the caller's buffer, which has no terminating zero and must outlive the parser.
    // The position i_ never passes n_, so the subtraction n_ - i_ in word cannot wrap.
    const char *s_;
    size_t n_, i_ = 0;
};

// ---- the .safetensors header: JSON ------------------------------------------------

struct JVal {
    // Tells which of the members below holds the value. Null is the default, so parsing null
    // changes nothing, and for Bool the kind alone is kept, not whether it was true or false.
    enum Kind { Null, Bool, Num, Str, Arr, Obj } kind = Null;
    bool is_uint = false;  // a plain run of digits that fits into 63 bits
    // Meaningful only while is_uint is set; other numbers leave it at 0.
    uint64_t u = 0;
    std::string s;
    std::vector<JVal> a;
    // A list of pairs rather than a map keeps the names in file order, which parse_safetensors
    // passes on to its caller.
    std::vector<std::pair<std::string, JVal>> o;
};

class JsonParser {
  public:
    JsonParser(const char *s, size_t n) : s_(s), n_(n) {}
    bool parse(JVal *v) {
        if (!value(v, 0)) return false;
        ws();
        return i_ == n_;
    }
    // Why parse() failed, when the text was JSON but not a usable header ("" otherwise).
    const std::string &why() const { return why_; }

  private:
    static constexpr int kMaxDepth = 16;
    void ws() {
        while (i_ < n_ && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool eat(char c) {
        if (i_ < n_ && s_[i_] == c) return ++i_, true;
        return false;
    }
    bool lit(const char *w) {
        const size_t l = std::strlen(w);
        if (n_ - i_ < l || std::memcmp(s_ + i_, w, l) != 0) return false;
        i_ += l;
        return true;
    }
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    void utf8(uint32_t cp, std::string *o) {
        if (cp < 0x80) {
            *o += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *o += static_cast<char>(0xC0 | (cp >> 6));
            *o += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *o += static_cast<char>(0xE0 | (cp >> 12));
            *o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *o += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *o += static_cast<char>(0xF0 | (cp >> 18));
            *o += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *o += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    bool u4(uint32_t *cp) {
        if (n_ - i_ < 4) return false;
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex(s_[i_ + k]);
            if (h < 0) return false;
            v = v << 4 | static_cast<uint32_t>(h);
        }
        i_ += 4;
        *cp = v;
        return true;
    }
    bool str(std::string *o) {
        if (!eat('"')) return false;
        while (i_ < n_ && s_[i_] != '"') {
            const char c = s_[i_++];
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                *o += c;
                continue;
            }
            if (i_ >= n_) return false;
            const char e = s_[i_++];
            switch (e) {
            case '"':
            case '\\':
            case '/': *o += e; break;
            case 'b': *o += '\b'; break;
            case 'f': *o += '\f'; break;
            case 'n': *o += '\n'; break;
            case 'r': *o += '\r'; break;
            case 't': *o += '\t'; break;
            case 'u': {
                uint32_t cp;
                if (!u4(&cp)) return false;
                if (cp >= 0xD800 && cp < 0xDC00) {  // a surrogate pair
                    uint32_t lo;
                    if (!eat('\\') || !eat('u') || !u4(&lo) || lo < 0xDC00 || lo >= 0xE000) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    return false;
                }
                utf8(cp, o);
                break;
            }
            default: return false;
            }
        }
        return eat('"');
    }
    bool number(JVal *v) {
        const size_t start = i_;
        eat('-');
        const size_t digits = i_;
        while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        if (i_ == digits) return false;
        if (s_[digits] == '0' && i_ - digits > 1) return false;  // no leading zeros
        bool plain = s_[start] != '-';
        if (eat('.')) {
            plain = false;
            const size_t f = i_;
            while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
            if (i_ == f) return false;
        }
        if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
            plain = false;
            ++i_;
            if (!eat('+')) eat('-');
            const size_t e = i_;
            while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
            if (i_ == e) return false;
        }
        v->kind = JVal::Num;
        if (plain && i_ - digits <= 18) {
            uint64_t u = 0;
            for (size_t k = digits; k < i_; ++k) u = u * 10 + static_cast<uint64_t>(s_[k] - '0');
            v->is_uint = true;
            v->u = u;
        }
        return true;
    }
    bool value(JVal *v, int depth) {
        if (depth > kMaxDepth) return false;
        ws();
        if (i_ >= n_) return false;
        const char c = s_[i_];
        if (c == '{') {
            ++i_;
            v->kind = JVal::Obj;
            ws();
            if (eat('}')) return true;
            std::set<std::string> seen;
            for (;;) {
                ws();
                std::string k;
                if (!str(&k)) return false;
                if (!seen.insert(k).second) {  // a repeated name is ambiguous
                    why_ = depth == 0 ? "two tensors named '" + quoted(k) + "'"
                                      : "the key '" + quoted(k) + "' appears twice in one object";
                    return false;
                }
                ws();
                if (!eat(':')) return false;
                v->o.emplace_back(std::move(k), JVal());
                if (!value(&v->o.back().second, depth + 1)) return false;
                ws();
                if (eat(',')) continue;
                return eat('}');
            }
        }
        if (c == '[') {
            ++i_;
            v->kind = JVal::Arr;
            ws();
            if (eat(']')) return true;
            for (;;) {
                v->a.emplace_back();
                if (!value(&v->a.back(), depth + 1)) return false;
                ws();
                if (eat(',')) continue;
                return eat(']');
            }
        }
        if (c == '"') {
            v->kind = JVal::Str;
            return str(&v->s);
        }
        if (lit("true") || lit("false")) {
            v->kind = JVal::Bool;
            return true;
        }
        if (lit("null")) return true;
        return number(v);
    }
    const char *s_;
    size_t n_, i_ = 0;
    std::string why_;
};

// Names are unique within a parsed object, so the first match is the only one. The pointer is
// valid as long as o is neither changed nor destroyed.
const JVal *member(const JVal &o, const char *k) {
    for (const auto &kv : o.o)
        if (kv.first == k) return &kv.second;
    return nullptr;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(const std::string &t) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(t.data());
    const size_t n = t.size();
    for (size_t i = 0; i < n;) {
        const unsigned c = p[i];
        size_t len;
        unsigned lo = 0x80, hi = 0xBF;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        else return false;
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            const unsigned b = p[i + k];
            if (b < (k == 1 ? lo : 0x80u) || b > (k == 1 ? hi : 0xBFu)) return false;
        }
        i += len;
    }
    return true;
}

// Bytes per element of every safetensors dtype (0: not one).
size_t safetensors_item_size(const std::string &dt) {
    static const struct {
        const char *name;
        size_t size;
    } kinds[] = {{"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"I16", 2},
                 {"U16", 2},  {"F16", 2}, {"BF16", 2}, {"I32", 4},    {"U32", 4},     {"F32", 4},
                 {"F64", 8},  {"I64", 8}, {"U64", 8}};
    for (const auto &k : kinds)
        if (dt == k.name) return k.size;
    return 0;
}

// The size test comes first so that memcmp never reads past a short buffer.
bool is_npy(const uint8_t *data, size_t size) { return size >= 6 && std::memcmp(data, "\x93NUMPY", 6) == 0; }

}  // namespace

const char *dump_type_name(DumpType t) {
    return t == DumpType::F32 ? "float32" : t == DumpType::F16 ? "float16" : "bfloat16";
}

const char *layout_name(Layout l) {
    return l == Layout::Auto ? "auto" : l == Layout::TokensFirst ? "tokens-first" : "heads-first";
}

namespace {

// The readers below take the first `have` bytes of a file of `size` bytes
// (have <= size). They read nothing past data + have; with out == nullptr
// they check the header against the file's size only (have must then cover
// the header), else have == size and they convert the data too.

bool npy_impl(const uint8_t *data, size_t have, uint64_t size, DumpArray *out, std::string *err) {
    if (!is_npy(data, have)) {
        *err = "not a .npy file (no \\x93NUMPY magic)";
        return false;
    }
    if (have < 10) {
        *err = "truncated .npy file: no header length";
        return false;
    }
    const int major = data[6];
    if (major < 1 || major > 3) {
        *err = ".npy format version " + std::to_string(major) + "." + std::to_string(data[7]) +
               ": kv_quality reads versions 1 to 3";
        return false;
    }
    const size_t len_bytes = major == 1 ? 2 : 4;
    if (have < 8 + len_bytes) {
        *err = "truncated .npy file: no header length";
        return false;
    }
    const uint64_t hlen = read_le(data + 8, static_cast<int>(len_bytes));
    const size_t hstart = 8 + len_bytes;
    if (hlen > size - hstart || hlen > have - hstart) {
        *err = "truncated .npy file: the header runs past the end of the file";
        return false;
    }
    std::string descr;
    bool fortran = false;
    std::vector<int64_t> shape;
    if (!PyDict(reinterpret_cast<const char *>(data + hstart), static_cast<size_t>(hlen))
             .parse(&descr, &fortran, &shape, err))
        return false;
    DumpType t;
    if (descr == "<f4" || descr == "=f4") {
        t = DumpType::F32;
    } else if (descr == "<f2" || descr == "=f2") {
        t = DumpType::F16;
    } else if (descr == ">f4" || descr == ">f2") {
        *err = "big-endian data (dtype '" + quoted(descr) + "'): save it little-endian, e.g. a.astype('<f4')";
        return false;
    } else {
        *err = "dtype '" + quoted(descr) + "': kv_quality reads float32 ('<f4') and float16 ('<f2')";
        return false;
    }
    if (fortran) {
        *err = "Fortran-ordered array: save a C-ordered one (numpy.ascontiguousarray)";
        return false;
    }
    const size_t dstart = hstart + static_cast<size_t>(hlen);
    const uint64_t avail = size - dstart;
    uint64_t n = 0;
    if (!count_fits(shape, item_size(t), avail, &n) || n * item_size(t) != avail) {
        *err = "the data do not match the header: shape " + shape_str(shape) + " of " + dump_type_name(t) + " needs " +
               (count_fits(shape, item_size(t), UINT64_MAX, &n) ? std::to_string(n * item_size(t)) : "too many") +
               " bytes, the file holds " + std::to_string(avail);
        return false;
    }
    if (!out) return true;
    out->type = t;
    out->shape = shape;
    convert(data + dstart, n, t, &out->data);
    return true;
}

struct StEntry {
    const std::string *name;
    std::string dtype;
    std::vector<int64_t> shape;
    uint64_t begin, end;
};

bool safetensors_impl(const uint8_t *data, size_t have, uint64_t size, const std::string &name, DumpArray *out,
                      std::string *err, std::vector<std::string> *names) {
    if (names) names->clear();
    if (have < 8) {
        *err = "truncated .safetensors file: no header length";
        return false;
    }
    const uint64_t hlen = read_le(data, 8);
    if (hlen > size - 8 || hlen > have - 8) {
        *err = "truncated .safetensors file: the header (" + std::to_string(hlen) + " bytes) runs past the end";
        return false;
    }
    JVal root;
    JsonParser parser(reinterpret_cast<const char *>(data + 8), static_cast<size_t>(hlen));
    if (!parser.parse(&root) || root.kind != JVal::Obj) {
        *err = "malformed .safetensors header: " + (parser.why().empty() ? "not a JSON object" : parser.why());
        return false;
    }
    // Every tensor is checked, not just the one read: a file whose header
    // contradicts itself or its size is refused whole.
    std::vector<StEntry> tensors;
    for (const auto &kv : root.o) {
        if (kv.first == "__metadata__") continue;
        if (names) names->push_back(kv.first);
        const std::string what = "tensor '" + quoted(kv.first) + "': ";
        if (!valid_utf8(kv.first)) {
            *err = "malformed .safetensors header: tensor name '" + quoted(kv.first) + "' is not valid UTF-8";
            return false;
        }
        const JVal &t = kv.second;
        const JVal *dt = t.kind == JVal::Obj ? member(t, "dtype") : nullptr;
        const JVal *sh = t.kind == JVal::Obj ? member(t, "shape") : nullptr;
        const JVal *off = t.kind == JVal::Obj ? member(t, "data_offsets") : nullptr;
        if (!dt || dt->kind != JVal::Str || !sh || sh->kind != JVal::Arr || !off || off->kind != JVal::Arr ||
            off->a.size() != 2 || !off->a[0].is_uint || !off->a[1].is_uint) {
            *err = "malformed .safetensors header: " + what + "needs dtype, shape and two data_offsets";
            return false;
        }
        StEntry e{&kv.first, dt->s, {}, off->a[0].u, off->a[1].u};
        for (const JVal &d : sh->a) {
            if (!d.is_uint || e.shape.size() >= 32) {
                *err = "malformed .safetensors header: " + what + "the shape is not a list of sizes";
                return false;
            }
            e.shape.push_back(static_cast<int64_t>(d.u));
        }
        const size_t isz = safetensors_item_size(e.dtype);
        if (isz == 0) {
            *err = "malformed .safetensors header: " + what + "unknown dtype " + quoted(e.dtype);
            return false;
        }
        const uint64_t avail = size - 8 - hlen;
        if (e.begin > e.end || e.end > avail) {
            *err = what + "data_offsets [" + std::to_string(e.begin) + ", " + std::to_string(e.end) +
                   "] lie outside the " + std::to_string(avail) + " data bytes";
            return false;
        }
        uint64_t n = 0;
        if (!count_fits(e.shape, isz, e.end - e.begin, &n) || n * isz != e.end - e.begin) {
            *err = what + "shape " + shape_str(e.shape) + " of " + quoted(e.dtype) + " does not fill its " +
                   std::to_string(e.end - e.begin) + " bytes";
            return false;
        }
        tensors.push_back(std::move(e));
    }
    // The tensors tile the data bytes: no overlap, no hole, nothing after them.
    {
        std::vector<const StEntry *> by;
        for (const StEntry &e : tensors)
            if (e.end > e.begin) by.push_back(&e);
        std::sort(by.begin(), by.end(), [](const StEntry *a, const StEntry *b) {
            return a->begin < b->begin || (a->begin == b->begin && a->end < b->end);
        });
        uint64_t at = 0;
        const StEntry *prev = nullptr;
        for (const StEntry *e : by) {
            if (e->begin < at) {
                *err = "malformed .safetensors header: tensors '" + quoted(*prev->name) + "' [" +
                       std::to_string(prev->begin) + ", " + std::to_string(prev->end) + ") and '" + quoted(*e->name) +
                       "' [" + std::to_string(e->begin) + ", " + std::to_string(e->end) + ") overlap";
                return false;
            }
            if (e->begin > at) {
                *err = "malformed .safetensors header: data bytes [" + std::to_string(at) + ", " +
                       std::to_string(e->begin) + ") belong to no tensor";
                return false;
            }
            at = e->end;
            prev = e;
        }
        const uint64_t avail = size - 8 - hlen;
        if (at != avail) {
            *err = "the tensors end at data byte " + std::to_string(at) + ", the file holds " + std::to_string(avail) +
                   ": it is longer than its header says";
            return false;
        }
    }
    if (!out) return true;
    const StEntry *pick = nullptr;
    if (name.empty()) {
        if (tensors.size() != 1) {
            std::string list;
            for (const StEntry &t : tensors) list += (list.empty() ? "" : ", ") + quoted(*t.name);
            *err = "the file holds " + std::to_string(tensors.size()) + " tensors (" + list + "); name the one to read";
            return false;
        }
        pick = &tensors[0];
    } else {
        for (const StEntry &t : tensors)
            if (*t.name == name) pick = &t;
        if (!pick) {
            *err = "no tensor '" + quoted(name) + "' in the file";
            return false;
        }
    }
    DumpType type;
    if (pick->dtype == "F32") type = DumpType::F32;
    else if (pick->dtype == "F16") type = DumpType::F16;
    else if (pick->dtype == "BF16") type = DumpType::BF16;
    else {
        *err = "tensor '" + quoted(*pick->name) + "': dtype " + pick->dtype + ": kv_quality reads F32, F16 and BF16";
        return false;
    }
    out->type = type;
    out->shape = pick->shape;
    convert(data + 8 + hlen + pick->begin, (pick->end - pick->begin) / item_size(type), type, &out->data);
    return true;
}

bool is_safetensors(const uint8_t *data, size_t size) { return size >= 9 && data[8] == '{'; }

}  // namespace

bool parse_npy(const uint8_t *data, size_t size, DumpArray *out, std::string *err) {
    return npy_impl(data, size, size, out, err);
}

bool parse_safetensors(const uint8_t *data, size_t size, const std::string &name, DumpArray *out, std::string *err,
                       std::vector<std::string> *names) {
    return safetensors_impl(data, size, size, name, out, err, names);
}

uint64_t dump_header_bytes(const uint8_t *data, size_t have) {
    if (is_npy(data, have) && have >= 12) return data[6] == 1 ? 10 + read_le(data + 8, 2) : 12 + read_le(data + 8, 4);
    if (is_safetensors(data, have)) return 8 + read_le(data, 8);
    return 0;
}

bool check_dump_size(const uint8_t *data, size_t have, uint64_t size, std::string *err) {
    if (is_npy(data, have)) return npy_impl(data, have, size, nullptr, err);
    if (is_safetensors(data, have)) return safetensors_impl(data, have, size, "", nullptr, err, nullptr);
    *err = "neither a .npy nor a .safetensors file";
    return false;
}

bool parse_dump(const uint8_t *data, size_t size, const std::string &name, const std::vector<std::string> &role_names,
                DumpArray *out, std::string *err) {
    if (is_npy(data, size)) {
        if (!name.empty()) {
            *err = "a .npy file holds one array; a tensor name applies to .safetensors files only";
            return false;
        }
        return parse_npy(data, size, out, err);
    }
    // A safetensors file starts with its header length and then '{'.
    if (is_safetensors(data, size)) {
        if (!name.empty() || role_names.empty()) return parse_safetensors(data, size, name, out, err);
        std::vector<std::string> names;
        if (parse_safetensors(data, size, "", out, err, &names)) return true;
        if (names.size() < 2) return false;
        for (const std::string &r : role_names)
            for (const std::string &n : names)
                if (n == r) return parse_safetensors(data, size, n, out, err);
        return false;
    }
    *err = "neither a .npy nor a .safetensors file";
    return false;
}

namespace {

const char *file_kind(mode_t m) {
    if (S_ISDIR(m)) return "a directory";
    if (S_ISCHR(m)) return "a character device";
    if (S_ISBLK(m)) return "a block device";
    if (S_ISFIFO(m)) return "a pipe";
    if (S_ISSOCK(m)) return "a socket";
    return "not a file";
}

// Reads n bytes at the file's current position into p.
bool read_all(int fd, uint8_t *p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Longest header read: the safetensors library's own limit.
constexpr uint64_t kMaxHeaderBytes = 100u << 20;

}  // namespace

bool read_dump_file(const std::string &path, const std::string &name, const std::vector<std::string> &role_names,
                    DumpArray *out, std::string *err) {
    // Non-blocking, so that a pipe without a writer is refused, not waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *err = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        *err = path + ": cannot read: " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *err = path + ": not a regular file (" + file_kind(st.st_mode) + ")";
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The header first: it says how long the file must be, which is checked
    // before the data are read.
    std::vector<uint8_t> bytes(static_cast<size_t>(std::min<uint64_t>(size, 16)));
    if (!read_all(fd, bytes.data(), bytes.size())) {
        *err = path + ": cannot read: " + std::strerror(errno);
        return false;
    }
    const uint64_t header = dump_header_bytes(bytes.data(), bytes.size());
    if (header > bytes.size() && header <= size) {
        if (header > kMaxHeaderBytes) {
            *err = path + ": header of " + std::to_string(header - (is_npy(bytes.data(), bytes.size()) ? 0 : 8)) +
                   " bytes: kv_quality reads headers up to " + std::to_string(kMaxHeaderBytes) + " bytes";
            return false;
        }
        const size_t had = bytes.size();
        bytes.resize(static_cast<size_t>(header));
        if (!read_all(fd, bytes.data() + had, bytes.size() - had)) {
            *err = path + ": cannot read: " + std::strerror(errno);
            return false;
        }
    }
    if (bytes.size() < size && !check_dump_size(bytes.data(), bytes.size(), size, err)) {
        // The header alone refuses the file: the message is the one the whole file would give.
        *err = path + ": " + *err;
        return false;
    }
    if (bytes.size() < size) {
        const size_t had = bytes.size();
        try {
            bytes.resize(static_cast<size_t>(size));
        } catch (const std::bad_alloc &) {
            *err = path + ": " + std::to_string(size) + " bytes do not fit into memory";
            return false;
        }
        if (!read_all(fd, bytes.data() + had, bytes.size() - had)) {
            *err = path + ": cannot read: " + std::strerror(errno);
            return false;
        }
    }
    if (!parse_dump(bytes.data(), bytes.size(), name, role_names, out, err)) {
        *err = path + ": " + *err;
        return false;
    }
    return true;
}

bool to_head_rows(const DumpArray &a, Layout layout, const char *what, HeadRows *out, std::string *err) {
    const std::string w = what;
    std::vector<int64_t> s = a.shape;
    if (s.size() == 4 && s[0] == 1) s.erase(s.begin());
    if (s.size() == 4) {
        *err = w + ": shape " + shape_str(a.shape) + " holds " + std::to_string(a.shape[0]) +
               " sequences; dump one ([1, ...] or three dimensions)";
        return false;
    }
    if (s.size() < 2 || s.size() > 3) {
        *err = w + ": shape " + shape_str(a.shape) + ": expected [tokens, kv_heads, 128] or [kv_heads, tokens, 128]";
        return false;
    }
    if (s.back() != D) {
        *err = w + ": head size " + std::to_string(s.back()) + " (shape " + shape_str(a.shape) +
               "): kv_quality measures heads of 128 values";
        return false;
    }
    for (int64_t d : s)
        if (d == 0) {
            *err = w + ": shape " + shape_str(a.shape) + " is empty";
            return false;
        }
    int64_t heads = 1, rows = s[0];
    Layout used = Layout::Auto;
    if (s.size() == 3) {
        used = layout;
        if (used == Layout::Auto) {
            if (s[0] == s[1]) {
                *err = w + ": shape " + shape_str(a.shape) +
                       " could be [tokens, heads, 128] or [heads, tokens, 128]; pass --layout";
                return false;
            }
            used = s[0] < s[1] ? Layout::HeadsFirst : Layout::TokensFirst;
        }
        heads = used == Layout::HeadsFirst ? s[0] : s[1];
        rows = used == Layout::HeadsFirst ? s[1] : s[0];
    }
    if (heads > 4096 || rows > (int64_t{1} << 30)) {
        *err = w + ": shape " + shape_str(a.shape) + " is too large";
        return false;
    }
    out->heads = static_cast<int>(heads);
    out->rows = static_cast<int>(rows);
    out->layout = used;
    out->data.resize(static_cast<size_t>(heads * rows) * D);
    for (int64_t h = 0; h < heads; ++h)
        for (int64_t r = 0; r < rows; ++r) {
            const size_t src = static_cast<size_t>(used == Layout::TokensFirst ? r * heads + h : h * rows + r) * D;
            const float *x = &a.data[src];
            for (int d = 0; d < D; ++d)
                if (!std::isfinite(x[d])) {
                    *err = w + ": " + (std::isnan(x[d]) ? "NaN" : "infinity") + " at row " + std::to_string(r) +
                           " of head " + std::to_string(h) + ", value " + std::to_string(d);
                    return false;
                }
            std::memcpy(&out->data[static_cast<size_t>(h * rows + r) * D], x, sizeof(float) * D);
        }
    return true;
}

bool make_user_cache(const DumpArray &keys, const DumpArray &values, const DumpArray *queries, Layout layout,
                     UserCache *out, std::string *err, Layout queries_layout) {
    HeadRows k, v;
    if (!to_head_rows(keys, layout, "keys", &k, err)) return false;
    // Values follow the keys' layout, so [N, N, 128] pairs read alike.
    const Layout kl = k.layout == Layout::Auto ? layout : k.layout;
    if (!to_head_rows(values, kl, "values", &v, err)) return false;
    if (k.heads != v.heads || k.rows != v.rows) {
        *err = "keys hold " + std::to_string(k.heads) + " heads of " + std::to_string(k.rows) + " tokens, values " +
               std::to_string(v.heads) + " heads of " + std::to_string(v.rows) + ": they must match";
        return false;
    }
    if (k.rows < kMinUserTokens) {
        *err = "keys: " + std::to_string(k.rows) + " tokens per head; the figures need at least " +
               std::to_string(kMinUserTokens);
        return false;
    }
    out->kv_heads = k.heads;
    out->tokens = k.rows;
    out->layout = kl;
    out->keys = std::move(k.data);
    out->values = std::move(v.data);
    out->query_heads = out->queries_per_head = 0;
    out->queries.clear();
    if (queries) {
        // The queries' layout is checked against the keys: a layout fits when
        // its heads are a multiple of the key/value heads, and when both fit
        // (and none is given) the queries are refused rather than guessed.
        Layout ql = queries_layout;
        std::vector<int64_t> s = queries->shape;
        if (s.size() == 4 && s[0] == 1) s.erase(s.begin());
        if (ql == Layout::Auto && s.size() == 3 && s.back() == D) {
            const int64_t kv = out->kv_heads;
            const bool tf = s[1] % kv == 0, hf = s[0] % kv == 0;
            const std::string shape = shape_str(queries->shape);
            if (tf && hf) {
                *err = "queries: shape " + shape + " fits both [positions, heads, 128] (" + std::to_string(s[1]) +
                       " heads of " + std::to_string(s[0]) + " positions) and [heads, positions, 128] (" +
                       std::to_string(s[0]) + " heads of " + std::to_string(s[1]) + ") beside " +
                       std::to_string(kv) + " key/value heads; pass --queries-layout tokens-first or heads-first";
                return false;
            }
            if (!tf && !hf) {
                *err = "queries: shape " + shape + " holds " + std::to_string(s[1]) +
                       " query heads as [positions, heads, 128] or " + std::to_string(s[0]) +
                       " as [heads, positions, 128]; neither is a multiple of the " + std::to_string(kv) +
                       " key/value heads";
                return false;
            }
            ql = tf ? Layout::TokensFirst : Layout::HeadsFirst;
        }
        HeadRows q;
        if (!to_head_rows(*queries, ql, "queries", &q, err)) return false;
        if (q.heads % out->kv_heads != 0) {
            *err = "queries: " + std::to_string(q.heads) + " query heads are not a multiple of the " +
                   std::to_string(out->kv_heads) + " key/value heads";
            return false;
        }
        out->query_heads = q.heads;
        out->queries_per_head = q.rows;
        out->queries_layout = q.layout;
        out->queries = std::move(q.data);
    }
    return true;
}

}  // namespace kvq
