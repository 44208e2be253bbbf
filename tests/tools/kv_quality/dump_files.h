// Builders of .npy and .safetensors files for the reader and program tests.
#ifndef ORVIK_TESTS_QUALITY_DUMP_FILES_H
#define ORVIK_TESTS_QUALITY_DUMP_FILES_H

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace kvq_test {

using Bytes = std::vector<uint8_t>;

inline void put_le(Bytes &b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A .npy file as numpy writes it: magic, version, header length, the dict
// padded with spaces to a multiple of 64 bytes and ended by '\n', the data.
inline Bytes npy(const std::string &dict, const Bytes &data, int major = 1) {
    Bytes b = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<uint8_t>(major), 0};
    const size_t len_bytes = major == 1 ? 2 : 4;
    std::string h = dict;
    while ((8 + len_bytes + h.size() + 1) % 64 != 0) h += ' ';
    h += '\n';
    put_le(b, h.size(), static_cast<int>(len_bytes));
    b.insert(b.end(), h.begin(), h.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

inline std::string dict(const std::string &descr, const std::string &shape, const char *fortran = "False") {
    return "{'descr': '" + descr + "', 'fortran_order': " + fortran + ", 'shape': " + shape + ", }";
}

inline Bytes safetensors(const std::string &header, const Bytes &data) {
    Bytes b;
    put_le(b, header.size(), 8);
    b.insert(b.end(), header.begin(), header.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

inline Bytes f32_bytes(const std::vector<float> &v) {
    Bytes b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

inline Bytes u16_bytes(const std::vector<uint16_t> &v) {
    Bytes b;
    for (uint16_t x : v) put_le(b, x, 2);
    return b;
}

inline bool write_bytes(const std::string &path, const Bytes &b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(f);
}

}  // namespace kvq_test

#endif
