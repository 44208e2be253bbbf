// Test fixture for metal_perf: a scratch tree <tmp>/bench (the working
// directory, with bench_results/) and <tmp>/metal (a copy of the kernel
// sources), a fake GPU, and one run of the whole program with its standard
// output, standard error and exit status.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "metal_fake_gpu.h"
#include "metal_perf_core.h"

namespace metal_test {

namespace fs = std::filesystem;

inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

inline std::string read_text(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_text(const fs::path &p, const std::string &text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

struct RunResult {
    int status = -1;
    std::string out, err;
    std::vector<std::string> out_lines() const { return split_lines(out); }
    std::vector<std::string> err_lines() const { return split_lines(err); }
};

class MetalPerfTest : public ::testing::Test {
  public:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        char tmpl[] = "/tmp/metal_perf_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "bench" / "bench_results");
        fs::create_directories(root_ / "metal");
        for (const auto &entry : fs::directory_iterator(METAL_SOURCE_DIR)) {
            if (entry.path().extension() == ".metal") {
                fs::copy_file(entry.path(), root_ / "metal" / entry.path().filename());
            }
        }
        fs::current_path(root_ / "bench");
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Runs metal_perf with these arguments against the fake GPU.
    RunResult run(const std::vector<std::string> &args) {
        std::vector<const char *> argv{"metal_perf"};
        for (const std::string &a : args) argv.push_back(a.c_str());
        metal_fake::FakePlatform platform(state);
        RunResult r;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        r.status = metal_perf::metal_perf_main(static_cast<int>(argv.size()), argv.data(), platform,
                                               [&]() -> std::unique_ptr<metal_perf::GpuDevice> {
                                                   return std::make_unique<metal_fake::FakeDevice>(state, platform);
                                               });
        r.err = testing::internal::GetCapturedStderr();
        r.out = testing::internal::GetCapturedStdout();
        return r;
    }

    fs::path kernel_path(const std::string &file) const { return root_ / "metal" / file; }

    // Renames one function in a kernel file so that the lookup fails.
    void hide_function(const std::string &file, const std::string &function) {
        std::string text = read_text(kernel_path(file));
        const std::string from = "kernel void " + function + "(";
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << function;
        text.replace(at, from.size(), "kernel void renamed_" + function + "(");
        write_text(kernel_path(file), text);
    }

    std::vector<std::string> report(const std::string &name) const {
        return split_lines(read_text(root_ / "bench" / name));
    }

    fs::path root_;
    fs::path old_cwd_;
    metal_fake::FakeState state;
};

// Decodes little-endian u32 fields of a by-value record.
inline std::vector<uint32_t> u32_fields(const std::vector<uint8_t> &bytes) {
    std::vector<uint32_t> v(bytes.size() / 4);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
               uint32_t(bytes[4 * i + 3]) << 24;
    }
    return v;
}

}  // namespace metal_test
