// The JSON writer of the two benchmarks' reports, in their layout: one member
// or element to a line, two spaces of indent a level, a comma at the end of
// every line but the last of its container. The caller words each line (a
// line may hold several members, or a whole object) with member(), quoted()
// and number(); the writer does the indenting, the commas and the closing.
#ifndef ORVIK_BENCH_JSON_H
#define ORVIK_BENCH_JSON_H

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace orvik_bench {

// Quotation marks, backslashes and control characters escaped; every other
// byte (UTF-8 included) as it is.
inline std::string json_escape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += ch;
            }
        }
    }
    return out;
}

// A JSON string literal.
inline std::string quoted(const std::string &text) { return "\"" + json_escape(text) + "\""; }

// A value formatted like printf (numbers, mostly).
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline std::string
number(const char *format, ...) {
    char buf[64];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return n < 0 ? std::string()
                 : std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// `"key": value`, the value already JSON.
inline std::string member(const char *key, const std::string &value) { return quoted(key) + ": " + value; }

// Members joined with ", " (several on one line, or inside an object on one line).
inline std::string join(const std::vector<std::string> &parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out;
}

class JsonWriter {
  public:
    // A line of the current container: members, or one element.
    void line(const std::string &text) {
        next_item();
        text_ += indent() + text + "\n";
    }
    // Opens a container as a line of the current one: `head` ends in its
    // opening bracket (`"kernels": [`, `{`, `{ "kernel": "qjl", "results": [`),
    // `close` is what close() writes (`]`, `}`, `] }`).
    void open(const std::string &head, const std::string &close) {
        next_item();
        text_ += indent() + head + "\n";
        open_.push_back({close, 0});
    }
    void close() {
        const std::string c = open_.back().close;
        open_.pop_back();
        text_ += indent() + c + "\n";
    }
    const std::string &text() const { return text_; }

  private:
    struct Container {
        std::string close;
        int items;
    };
    std::string indent() const { return std::string(2 * open_.size(), ' '); }
    // Every item after the first of its container puts a comma after the one before.
    void next_item() {
        if (open_.empty()) return;
        if (open_.back().items++ > 0) text_.insert(text_.size() - 1, ",");
    }
    std::string text_;
    std::vector<Container> open_;
};

}  // namespace orvik_bench

#endif
