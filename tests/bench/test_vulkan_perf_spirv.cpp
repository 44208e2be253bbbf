// The SPIR-V checks vulkan_perf runs on every kernel file before the driver
// sees it: the built kernels pass, and modules broken in the ways that crash
// drivers are refused, by the structural check alone where it can tell.
#include "vulkan_perf_spirv.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vkperf;

namespace {

std::vector<uint8_t> kernel(const std::string &name) {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(read_spirv_file(std::string(VULKAN_PERF_SPV_DIR) + "/" + name + ".spv", bytes), SpirvRead::Ok);
    return bytes;
}

uint32_t word(const std::vector<uint8_t> &m, size_t i) {
    uint32_t w;
    std::memcpy(&w, m.data() + 4 * i, 4);
    return w;
}

void set_word(std::vector<uint8_t> &m, size_t i, uint32_t w) { std::memcpy(m.data() + 4 * i, &w, 4); }

// Word index of the first instruction with this opcode.
size_t find_op(const std::vector<uint8_t> &m, uint32_t opcode) {
    for (size_t i = 5; i < m.size() / 4; i += word(m, i) >> 16)
        if ((word(m, i) & 0xFFFFu) == opcode) return i;
    ADD_FAILURE() << "no opcode " << opcode;
    return 0;
}

TEST(VulkanPerfSpirv, EveryBuiltKernelPasses) {
    size_t n = 0;
    for (const auto &e : fs::directory_iterator(VULKAN_PERF_SPV_DIR)) {
        if (e.path().extension() != ".spv") continue;
        std::vector<uint8_t> bytes;
        ASSERT_EQ(read_spirv_file(e.path().string(), bytes), SpirvRead::Ok);
        EXPECT_EQ(spirv_structure_problem(bytes.data(), bytes.size()), "") << e.path();
        EXPECT_EQ(spirv_problem(bytes), "") << e.path();
        ++n;
    }
    EXPECT_EQ(n, 12u);
}

TEST(VulkanPerfSpirv, BrokenModulesAreRefused) {
    const std::vector<uint8_t> good = kernel("turbo3");
    ASSERT_GT(good.size(), 400u);
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        // A part of what the structural check says ("" for any message), or
        // nullptr when only the validator can tell.
        const char *structural;
    };
    auto with = [&](auto edit) {
        std::vector<uint8_t> m = good;
        edit(m);
        return m;
    };
    const size_t entry = find_op(good, 15);  // OpEntryPoint: model, function id, name...
    const std::vector<Case> cases = {
        // The two files that crashed the driver: a runaway ID bound and a file
        // cut short exactly between two instructions.
        {"ID bound 0xFFFFFFFF", with([](auto &m) { set_word(m, 3, 0xFFFFFFFFu); }), "ID bound 4294967295"},
        {"first 292 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 292), ""},
        {"last OpFunctionEnd cut off", std::vector<uint8_t>(good.begin(), good.end() - 4), "cut short"},
        {"empty", {}, "shorter than the 5-word header"},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 20), "no instructions"},
        {"ID bound 0", with([](auto &m) { set_word(m, 3, 0); }), "ID bound 0"},
        {"byte-swapped magic", with([](auto &m) { set_word(m, 0, 0x03022307u); }), "magic number"},
        {"SPIR-V 1.6", with([](auto &m) { set_word(m, 1, 0x00010600u); }), "version word"},
        {"SPIR-V 2.0", with([](auto &m) { set_word(m, 1, 0x00020000u); }), "version word"},
        {"word count 0", with([](auto &m) { set_word(m, 5, word(m, 5) & 0xFFFFu); }), "word count of 0"},
        {"last instruction too long", with([](auto &m) {
             size_t last = 5;
             for (size_t i = 5; i < m.size() / 4; i += word(m, i) >> 16) last = i;
             set_word(m, last, word(m, last) + (1u << 16));
         }),
         "runs past the end"},
        {"cut inside an instruction", std::vector<uint8_t>(good.begin(), good.begin() + 4 * (entry + 1)),
         "runs past the end"},
        {"no capability first", with([](auto &m) { set_word(m, 5, (word(m, 5) & 0xFFFF0000u) | 11u); }),
         "not OpCapability"},
        // Well formed on the outside, but the entry point names the invalid ID 0.
        {"entry point without a function", with([&](auto &m) { set_word(m, entry + 2, 0); }), nullptr},
    };
    for (const Case &c : cases) {
        const std::string structural = spirv_structure_problem(c.bytes.data(), c.bytes.size());
        const std::string problem = spirv_problem(c.bytes);
        if (c.structural) {
            EXPECT_NE(structural, "") << c.what;
            EXPECT_NE(structural.find(c.structural), std::string::npos) << c.what << ": '" << structural << "'";
            EXPECT_EQ(problem, structural) << c.what;
        } else {
            EXPECT_EQ(structural, "") << c.what;
            if (spirv_validator_available()) {
                EXPECT_NE(problem, "") << c.what;
            }
        }
        EXPECT_EQ(problem.find('\n'), std::string::npos) << c.what;
    }
}

TEST(VulkanPerfSpirv, FileReading) {
    const fs::path dir = fs::temp_directory_path() / ("vulkan_perf_spirv_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<uint8_t> bytes = {1, 2, 3};
    EXPECT_EQ(read_spirv_file((dir / "missing.spv").string(), bytes), SpirvRead::CannotOpen);
    EXPECT_TRUE(bytes.empty());
    const std::pair<std::string, SpirvRead> files[] = {
        {"", SpirvRead::Ok}, {"abcdef", SpirvRead::NotWordAligned}, {"abcdefgh", SpirvRead::Ok}};
    for (const auto &[content, want] : files) {
        const fs::path p = dir / "k.spv";
        FILE *f = std::fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        EXPECT_EQ(read_spirv_file(p.string(), bytes), want) << content.size() << " bytes";
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), want == SpirvRead::Ok ? content : "");
    }
    fs::remove_all(dir);
}

}  // namespace
