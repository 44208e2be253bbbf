// vulkan_perf_spirv.cpp - reading kernel files and checking SPIR-V modules
// before they reach the driver.
#include "vulkan_perf_spirv.h"

#if ORVIK_HAVE_SPIRV_TOOLS
#  include <spirv-tools/libspirv.h>
#endif

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace vkperf {

namespace {

// Loads a kernel file as bytes and decides whether they form an acceptable SPIR-V module, with an
// empty string for acceptance and a reason otherwise. The bytes from read_spirv_file go to
// spirv_problem, which walks the structure first and asks the library validator only if the walk
// found nothing. In a build without SPIRV-Tools the second step is a stub that reports no problem,
// so the walk alone decides.
constexpr uint32_t kMagic = 0x07230203u;
constexpr uint32_t kMaxIdBound = 0x3FFFFFu;  // the universal limit of SPIR-V
constexpr uint32_t kMaxMinorVersion = 5;     // SPIR-V 1.5, the newest Vulkan 1.2 accepts

// The opcodes the outline check looks at.
constexpr uint32_t kOpMemoryModel = 14;
constexpr uint32_t kOpEntryPoint = 15;
constexpr uint32_t kOpCapability = 17;
constexpr uint32_t kOpFunction = 54;
constexpr uint32_t kOpFunctionEnd = 56;

__attribute__((format(printf, 1, 2))) std::string format(const char *fmt, ...) {
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

uint32_t word_at(const uint8_t *bytes, size_t i) {
    uint32_t w;
    std::memcpy(&w, bytes + 4 * i, 4);
    return w;
}

}  // namespace

SpirvRead read_spirv_file(const std::string &path, std::vector<uint8_t> &bytes) {
    bytes.clear();
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f.is_open()) return SpirvRead::CannotOpen;
    const std::streamoff size = f.tellg();
    if (size < 0 || size % 4 != 0) return SpirvRead::NotWordAligned;
    bytes.resize(static_cast<size_t>(size));
    f.seekg(0);
    if (size > 0) f.read(reinterpret_cast<char *>(bytes.data()), size);
    return SpirvRead::Ok;
}

std::string spirv_structure_problem(const uint8_t *bytes, size_t size) {
    if (size % 4 != 0) return format("%zu bytes are not a whole number of words", size);
    const size_t n = size / 4;
    if (n < 5) return format("%zu words are shorter than the 5-word header", n);
    const uint32_t magic = word_at(bytes, 0);
    if (magic != kMagic) return format("magic number 0x%08x is not 0x07230203", magic);
    const uint32_t version = word_at(bytes, 1);
    const uint32_t major = (version >> 16) & 0xFFu, minor = (version >> 8) & 0xFFu;
    if ((version & 0xFF0000FFu) != 0 || major != 1 || minor > kMaxMinorVersion)
        return format("version word 0x%08x is not SPIR-V 1.0 to 1.5", version);
    const uint32_t bound = word_at(bytes, 3);
    if (bound == 0 || bound > kMaxIdBound) return format("ID bound %u is outside 1 to %u", bound, kMaxIdBound);

    bool in_function = false;
    size_t memory_models = 0, entry_points = 0;
    uint32_t last_opcode = 0;
    for (size_t i = 5; i < n;) {
        const uint32_t w = word_at(bytes, i);
        const uint32_t count = w >> 16, opcode = w & 0xFFFFu;
        if (count == 0) return format("instruction at word %zu (opcode %u) has a word count of 0", i, opcode);
        if (count > n - i)
            return format("instruction at word %zu (%u words) runs past the end of the module (%zu words)", i, count,
                          n);
        if (i == 5 && opcode != kOpCapability)
            return format("the first instruction has opcode %u, not OpCapability", opcode);
        if (opcode == kOpMemoryModel) ++memory_models;
        if (opcode == kOpEntryPoint) ++entry_points;
        if (opcode == kOpFunction) {
            if (in_function) return format("function at word %zu starts inside another function", i);
            in_function = true;
        } else if (opcode == kOpFunctionEnd) {
            if (!in_function) return format("OpFunctionEnd at word %zu ends no function", i);
            in_function = false;
        }
        last_opcode = opcode;
        i += count;
    }
    if (n == 5) return "the module holds no instructions";
    if (memory_models != 1) return format("%zu memory-model instructions, not 1", memory_models);
    if (entry_points == 0) return "the module has no entry point";
    if (last_opcode != kOpFunctionEnd) return "the module does not end with a complete function (cut short?)";
    return "";
}

#if ORVIK_HAVE_SPIRV_TOOLS

bool spirv_validator_available() { return true; }

std::string spirv_validator_problem(const uint8_t *bytes, size_t size) {
    // One context for the process: creating it costs more than validating a
    // small module. The validator reads words, so the bytes are copied into
    // word-aligned storage.
    static const spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_2);
    std::vector<uint32_t> words(size / 4);
    if (!words.empty()) std::memcpy(words.data(), bytes, words.size() * 4);
    spv_const_binary_t binary = {words.data(), words.size()};
    spv_diagnostic diagnostic = nullptr;
    const spv_result_t r = spvValidate(context, &binary, &diagnostic);
    std::string problem;
    if (r != SPV_SUCCESS) {
        problem = diagnostic && diagnostic->error ? diagnostic->error : "rejected by the SPIR-V validator";
        if (problem.empty()) problem = "rejected by the SPIR-V validator";
        // The validator's messages may span lines; the program reports one.
        for (char &c : problem)
            if (c == '\n' || c == '\r') c = ' ';
        while (!problem.empty() && problem.back() == ' ') problem.pop_back();
    }
    spvDiagnosticDestroy(diagnostic);
    return problem;
}

#else

bool spirv_validator_available() { return false; }

std::string spirv_validator_problem(const uint8_t *, size_t) { return ""; }

#endif

std::string spirv_problem(const std::vector<uint8_t> &bytes) {
    std::string problem = spirv_structure_problem(bytes.data(), bytes.size());
    if (problem.empty()) problem = spirv_validator_problem(bytes.data(), bytes.size());
    return problem;
}

}  // namespace vkperf
