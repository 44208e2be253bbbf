// Program tests of vulkan_perf: the real binary on the machine's Vulkan device
// (lavapipe in CI, allowed with ORVIK_ALLOW_SOFTWARE_VULKAN=1 unless a test is
// about the refusal), checking its lines, report and exit statuses.
#include "vulkan_perf_core.h"
#include "vulkan_perf_spirv.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Result {
    int status = -1;
    std::string out, err;
    std::vector<std::string> out_lines;
};

std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string slurp(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> split_lines(const std::string &s) {
    std::vector<std::string> lines;
    std::istringstream is(s);
    for (std::string l; std::getline(is, l);) lines.push_back(l);
    return lines;
}

class VulkanPerfProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vulkan_perf_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
    }
    void TearDown() override { fs::remove_all(tmp_); }

    // Runs the program from its own directory (so "../vulkan" is the default
    // SPIR-V directory) with a clean device environment plus `env`.
    Result run(const std::vector<std::string> &args,
               const std::vector<std::string> &env = {"ORVIK_ALLOW_SOFTWARE_VULKAN=1"}) {
        fs::path bin = VULKAN_PERF_BIN;
        std::string cmd = "cd " + quote(bin.parent_path().string()) +
                          " && env -u ORVIK_ALLOW_SOFTWARE_VULKAN -u ORVIK_VK_DEVICE_INDEX"
                          " -u ORVIK_VK_DEVICE_SUBSTR -u VULKAN_PERF_JSON";
        // In the sanitized build the child's leak check stays off: the Vulkan
        // loader unloads the driver when the program destroys its instance,
        // and the driver's one-time allocations then carry no module name
        // that a suppression could match.
        const char *asan = std::getenv("ASAN_OPTIONS");
        cmd += " " + quote(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
        for (const std::string &e : env) cmd += " " + quote(e);
        cmd += " " ORVIK_TEST_EMULATOR + quote(bin.string());
        for (const std::string &a : args) cmd += " " + quote(a);
        cmd += " >" + quote((tmp_ / "stdout").string()) + " 2>" + quote((tmp_ / "stderr").string());
        Result r;
        int raw = std::system(cmd.c_str());
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = slurp(tmp_ / "stdout");
        r.err = slurp(tmp_ / "stderr");
        r.out_lines = split_lines(r.out);
        return r;
    }

    // A copy of the SPIR-V directory that a test may break.
    fs::path spv_copy() {
        fs::path dir = tmp_ / "spv";
        fs::create_directories(dir);
        for (const auto &e : fs::directory_iterator(VULKAN_PERF_SPV_DIR))
            if (e.path().extension() == ".spv") fs::copy_file(e.path(), dir / e.path().filename());
        return dir;
    }

    fs::path tmp_;
};

const std::regex kStartup(
    R"(\[vulkan_perf\] device=.+ api vendor=0x[0-9a-f]{4,} dev=0x[0-9a-f]{4,} subgroupSize=\d+ timestampPeriod=\d+\.\d{4} ns ts_supported=1)");

// The expected text-line pattern of every table row, in order.
std::vector<std::regex> row_patterns() {
    std::vector<std::regex> out;
    for (const vkperf::BufferGroup &g : vkperf::kernel_table()) {
        for (const vkperf::KernelRun &r : g.runs) {
            // format_line with a placeholder time, turned into a pattern for any time.
            std::string line = vkperf::format_line(r, 1.0);
            line = line.substr(0, line.size() - std::string("1.00 us\n").size());
            std::string pat;
            for (char c : line) pat += std::string(strchr(".()[]+*?^$|\\{}", c) ? "\\" : "") + c;
            out.emplace_back(pat + R"((\d+\.\d\d|-1\.00) us)");
        }
    }
    return out;
}

void expect_rows(const Result &r, size_t count) {
    std::vector<std::regex> pats = row_patterns();
    ASSERT_GE(r.out_lines.size(), count + 1) << r.out << r.err;
    EXPECT_TRUE(std::regex_match(r.out_lines[0], kStartup)) << r.out_lines[0];
    for (size_t i = 0; i < count; ++i)
        EXPECT_TRUE(std::regex_match(r.out_lines[1 + i], pats[i])) << "row " << i << ": " << r.out_lines[1 + i];
}

// Checks the report's line layout and returns its (kernel, n_kv, n_heads, multi) rows.
void check_report(const std::string &text, int runs, int warmup) {
    std::vector<std::string> lines = split_lines(text);
    ASSERT_EQ(lines.size(), 84u + 10u) << text;
    ASSERT_EQ(text.back(), '\n');
    EXPECT_EQ(lines[0], "{");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"re(  "device": "llvmpipe \(LLVM.*\)",)re"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(  "vendorID": \d+,)"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(  "deviceID": \d+,)"))) << lines[3];
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(  "subgroupSize": \d+,)"))) << lines[4];
    EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(  "timestampPeriodNs": [0-9.e+-]+,)"))) << lines[5];
    EXPECT_EQ(lines[6], "  \"runs\": " + std::to_string(runs) + ", \"warmup\": " + std::to_string(warmup) + ",");
    EXPECT_EQ(lines[7], "  \"rows\": [");
    size_t i = 8;
    for (const vkperf::BufferGroup &g : vkperf::kernel_table()) {
        for (const vkperf::KernelRun &r : g.runs) {
            std::string head = "    {\"kernel\": \"" + r.name + "\", \"n_kv\": " + std::to_string(r.n) +
                               ", \"n_heads\": " + std::to_string(r.n_heads) +
                               ", \"multi\": " + std::to_string(r.multi) + ", \"us\": ";
            const std::string &l = lines[i];
            ASSERT_EQ(l.substr(0, head.size()), head) << "report row " << i - 8;
            std::string tail = l.substr(head.size());
            bool last = i == 8 + 83;
            EXPECT_TRUE(std::regex_match(tail, std::regex(last ? R"([0-9.e+-]+\})" : R"([0-9.e+-]+\},)"))) << l;
            double us = std::strtod(tail.c_str(), nullptr);
            EXPECT_GT(us, 0.0) << l;
            ++i;
        }
    }
    EXPECT_EQ(lines[92], "  ]");
    EXPECT_EQ(lines[93], "}");
}

TEST_F(VulkanPerfProgram, FullRunPrintsEightyFourRowsAndTheReport) {
    // Upper-case device substring still matches; --runs 0 and --warmup 0.
    fs::path report = tmp_ / "report.json";
    Result r = run({"--runs", "0", "--warmup", "0", "--json", report.string()},
                   {"ORVIK_ALLOW_SOFTWARE_VULKAN=1", "ORVIK_VK_DEVICE_SUBSTR=LLVMPIPE"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_rows(r, 84);
    ASSERT_EQ(r.out_lines.size(), 86u);
    EXPECT_EQ(r.out_lines[85], "[vulkan_perf] wrote " + report.string() + " (84 rows)");
    EXPECT_EQ(r.err, "");
    check_report(slurp(report), 1, 0);
}

TEST_F(VulkanPerfProgram, NegativeRunsReportOneRunUnderValidation) {
    // The report path comes from the environment here, both device filters
    // select device 0, and the Khronos
    // validation layer watches the whole run: any message it prints fails.
    fs::path report = tmp_ / "env_report.json";
    Result r = run({"--runs", "-5", "--warmup", "1"},
                   {"ORVIK_ALLOW_SOFTWARE_VULKAN=1", "VULKAN_PERF_JSON=" + report.string(), "ORVIK_VK_DEVICE_INDEX=0",
                    "ORVIK_VK_DEVICE_SUBSTR=pipe", "VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_rows(r, 84);
    EXPECT_EQ(r.out.find("Validation"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Validation"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("VUID"), std::string::npos) << r.out;
    check_report(slurp(report), 1, 1);
}

TEST_F(VulkanPerfProgram, UsageErrorsStopBeforeAnyDeviceWork) {
    // A device filter that matches nothing would end with status 1 if the
    // program reached the device; usage errors must come first.
    const std::vector<std::vector<std::string>> cases = {
        {"--json"}, {"--bogus", "1"}, {"--runs", "2", "--warmup"}, {"--runs"}, {"extra"},
    };
    for (const auto &args : cases) {
        Result r = run(args, {"ORVIK_ALLOW_SOFTWARE_VULKAN=1", "ORVIK_VK_DEVICE_SUBSTR=no-such-device"});
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, std::string("usage: ") + VULKAN_PERF_BIN +
                             " [--json out.json] [--runs N] [--warmup W] [--spv-dir DIR]\n")
            << args[0];
    }
}

TEST_F(VulkanPerfProgram, MissingKernelEndsAfterTheRowsAlreadyPrinted) {
    fs::path dir = spv_copy();
    fs::remove(dir / "turbo4_multi.spv");
    fs::path report = tmp_ / "never.json";
    Result r = run({"--runs", "1", "--warmup", "0", "--spv-dir", dir.string(), "--json", report.string()});
    EXPECT_EQ(r.status, 1);
    // 18 turbo3 rows and the single turbo4 row of the first size.
    expect_rows(r, 19);
    EXPECT_EQ(r.out_lines.size(), 20u) << r.out;
    EXPECT_EQ(r.err, "cannot open SPIR-V " + (dir / "turbo4_multi.spv").string() + "\n");
    EXPECT_FALSE(fs::exists(report));
}

TEST_F(VulkanPerfProgram, MisalignedKernelFileIsRejected) {
    fs::path dir = spv_copy();
    { std::ofstream(dir / "turbo3.spv", std::ios::binary | std::ios::trunc) << "abcdef"; }
    // The directory given with a trailing slash: the double slash is kept.
    Result r = run({"--runs", "1", "--warmup", "0", "--spv-dir", dir.string() + "/"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out_lines.size(), 1u) << r.out;
    EXPECT_EQ(r.err, dir.string() + "//turbo3.spv is not 4-byte aligned\n");
}

TEST_F(VulkanPerfProgram, MalformedModulesFailAtShaderModuleCreation) {
    // Empty files pass the loader; they, files without the SPIR-V magic
    // number and the two corruptions that crashed the driver (an ID bound of
    // 0xFFFFFFFF, the file cut after 292 bytes) are refused before they reach
    // it. turbo3 is the first kernel, so each run ends after the startup line.
    std::vector<uint8_t> good;
    ASSERT_EQ(vkperf::read_spirv_file(std::string(VULKAN_PERF_SPV_DIR) + "/turbo3.spv", good), vkperf::SpirvRead::Ok);
    std::string huge_bound(good.begin(), good.end());
    huge_bound.replace(12, 4, "\xff\xff\xff\xff");
    const std::vector<std::string> contents = {"", std::string(64, 'x'), huge_bound,
                                               std::string(good.begin(), good.begin() + 292)};
    for (const std::string &bytes : contents) {
        fs::path dir = spv_copy();
        { std::ofstream(dir / "turbo3.spv", std::ios::binary | std::ios::trunc) << bytes; }
        Result r = run({"--runs", "1", "--warmup", "0", "--spv-dir", dir.string()});
        EXPECT_EQ(r.status, 1) << bytes.size();
        EXPECT_EQ(r.out_lines.size(), 1u) << r.out;
        const std::string prefix = "[vulkan_perf] " + (dir / "turbo3.spv").string() + " is not a valid SPIR-V module: ";
        const std::string failed = "vkCreateShaderModule(v.device, &smci, nullptr, &sm) failed: -1000012000\n";
        EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
        ASSERT_GE(r.err.size(), failed.size());
        EXPECT_EQ(r.err.substr(r.err.size() - failed.size()), failed) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        fs::remove_all(dir);
    }
}

// The program ends with the report's status after every row; the report's
// own failures (a lost write, an empty path, none from the environment) are
// the core test's, over one family's rows.
TEST_F(VulkanPerfProgram, UnwritableReportEndsWithStatusFourAfterAllRows) {
    const std::string path = (tmp_ / "no_such_dir" / "out.json").string();
    Result r = run({"--runs", "1", "--warmup", "0", "--json", path});
    EXPECT_EQ(r.status, 4);
    expect_rows(r, 84);
    EXPECT_EQ(r.out_lines.size(), 85u);
    EXPECT_EQ(r.err, "[vulkan_perf] cannot write " + path + "\n");
}

TEST_F(VulkanPerfProgram, DeviceFiltersThatMatchNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"ORVIK_VK_DEVICE_INDEX=1", "ORVIK_VK_DEVICE_SUBSTR=llvmpipe"},
        {"ORVIK_VK_DEVICE_SUBSTR=no-such-device"},
        {"ORVIK_VK_DEVICE_INDEX=64"},
    };
    for (auto env : cases) {
        env.push_back("ORVIK_ALLOW_SOFTWARE_VULKAN=1");
        Result r = run({"--runs", "1"}, env);
        EXPECT_EQ(r.status, 1) << env[0];
        EXPECT_EQ(r.out, "") << env[0];
        EXPECT_EQ(r.err, "no matching compute-capable Vulkan device\n") << env[0];
    }
}

TEST_F(VulkanPerfProgram, SoftwareDeviceIsRefusedUnlessAllowedExactly) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"ORVIK_ALLOW_SOFTWARE_VULKAN=true"},
        {"ORVIK_ALLOW_SOFTWARE_VULKAN=11"},
        {"ORVIK_ALLOW_SOFTWARE_VULKAN="},
        {"ORVIK_ALLOW_SOFTWARE_VULKAN=1 "},
    };
    // The name as the device reports it (mixed case), not lowered.
    const std::regex refusal("\\[vulkan_perf\\] refusing software Vulkan device 'llvmpipe \\(LLVM [^']*\\)'\\. Set "
                             "ORVIK_ALLOW_SOFTWARE_VULKAN=1 for diagnostics only\\.\n");
    for (const auto &env : cases) {
        Result r = run({"--runs", "1"}, env);
        std::string label = env.empty() ? "unset" : env[0];
        EXPECT_EQ(r.status, 2) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_TRUE(std::regex_match(r.err, refusal)) << label << ": " << r.err;
    }
}

}  // namespace
