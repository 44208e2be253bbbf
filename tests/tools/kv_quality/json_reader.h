// A small JSON reader for the report tests: strict enough to fail on broken
// text, so that shape checks built on it mean something.
#ifndef ORVIK_TESTS_QUALITY_JSON_READER_H
#define ORVIK_TESTS_QUALITY_JSON_READER_H

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace kvq_test {

// Reads a JSON text by recursive descent into a tree of nodes and reports the outcome as one bool.
// The entry point hands the root to a routine that skips blanks, picks a case by the first
// character and calls itself for array elements and object members, while smaller helpers consume
// strings and fixed words. They share one cursor that only moves forward, and success needs it to
// stand at the end of the text. A failed parse can leave the tree partly filled, so use the result
// only after true. The cursor is not reset, so a reader serves one parse.
struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    double num = 0;
    std::string str;
    std::vector<Json> arr;
    std::map<std::string, Json> obj;
    bool has(const std::string &k) const { return kind == Object && obj.count(k) != 0; }
    // Throws std::out_of_range when the key is absent, which in a parsed tree includes a node that
    // is not an object; ask has() first where that can happen.
    const Json &at(const std::string &k) const { return obj.at(k); }
};

class JsonReader {
  public:
    explicit JsonReader(const std::string &s) : s_(s) {}
    // Parses the whole text; false on any syntax error or trailing garbage.
    bool parse(Json *out) {
        if (!value(out)) return false;
        ws();
        return i_ == s_.size();
    }

  private:
    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    }
    bool lit(const char *w) {
        const std::string t(w);
        // compare() clamps to what is left of the text, so a short tail such as "tru" is simply
        // unequal; the cursor moves only on a match, letting value() try the next word from the
        // same place.
        if (s_.compare(i_, t.size(), t) != 0) return false;
        i_ += t.size();
        return true;
    }
    bool string(std::string *o) {
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            char c = s_[i_++];
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative
            // and be refused as control bytes.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c == '\\') {
                if (i_ >= s_.size()) return false;
                const char e = s_[i_++];
                if (e == 'u') {
                    if (i_ + 4 > s_.size()) return false;
                    c = static_cast<char>(std::stoi(s_.substr(i_, 4), nullptr, 16));
                    i_ += 4;
                } else if (e == 'n') {
                    c = '\n';
                } else if (e == '"' || e == '\\' || e == '/') {
                    c = e;
                } else {
                    return false;
                }
            }
            *o += c;
        }
        if (i_ >= s_.size()) return false;
        ++i_;
        return true;
    }
    bool value(Json *v) {
        ws();
        if (i_ >= s_.size()) return false;
        const char c = s_[i_];
        if (c == '{') {
            v->kind = Json::Object;
            ++i_;
            ws();
            if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
            for (;;) {
                ws();
                std::string k;
                if (!string(&k)) return false;
                ws();
                if (i_ >= s_.size() || s_[i_++] != ':') return false;
                if (v->obj.count(k)) return false;  // duplicate key
                if (!value(&v->obj[k])) return false;
                ws();
                if (i_ >= s_.size()) return false;
                if (s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (s_[i_] == '}') return ++i_, true;
                return false;
            }
        }
        if (c == '[') {
            v->kind = Json::Array;
            ++i_;
            ws();
            if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
            for (;;) {
                // The slot is added before its value is read, so "[1,]" fails: after the comma
                // value() meets ']', which starts no value.
                v->arr.emplace_back();
                if (!value(&v->arr.back())) return false;
                ws();
                if (i_ >= s_.size()) return false;
                if (s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (s_[i_] == ']') return ++i_, true;
                return false;
            }
        }
        if (c == '"') {
            v->kind = Json::String;
            return string(&v->str);
        }
        if (lit("true")) {
            v->kind = Json::Bool;
            v->b = true;
            return true;
        }
        if (lit("false")) {
            v->kind = Json::Bool;
            v->b = false;
            return true;
        }
        if (lit("null")) {
            v->kind = Json::Null;
            return true;
        }
        const char *start = s_.c_str() + i_;
        char *end = nullptr;
        v->num = std::strtod(start, &end);
        if (end == start) return false;
        v->kind = Json::Number;
        i_ += static_cast<size_t>(end - start);
        // Overflow such as 1e999 becomes infinity in strtod and is refused here, as are the words
        // nan and inf that strtod accepts.
        return std::isfinite(v->num);
    }
    // A reference, not a copy: the text must outlive the reader, so do not construct it from a
    // temporary.
    const std::string &s_;
    size_t i_ = 0;
};

}  // namespace kvq_test

#endif
