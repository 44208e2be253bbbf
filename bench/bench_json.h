// JSON string escaping shared by the two benchmarks' reports: quotation marks,
// backslashes and control characters escaped, every other byte (UTF-8
// included) written as it is.
#ifndef ORVIK_BENCH_JSON_H
#define ORVIK_BENCH_JSON_H

#include <cstdio>
#include <string>

namespace orvik_bench {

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

}  // namespace orvik_bench

#endif
