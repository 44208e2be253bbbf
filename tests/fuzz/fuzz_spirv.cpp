// vulkan_perf's checks of a kernel file, on arbitrary bytes: neither check
// may crash or run away, every refusal is one line of text, and the
// structural check never refuses a module the SPIR-V validator accepts (it
// stands in for the validator in builds without it).
#include "fuzz_util.h"
#include "vulkan_perf_spirv.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string structural = vkperf::spirv_structure_problem(data, size);
    const std::string validator = vkperf::spirv_validator_problem(data, size - size % 4);
    FUZZ_CHECK(structural.find('\n') == std::string::npos, "multi-line message '%s'", structural.c_str());
    FUZZ_CHECK(validator.find('\n') == std::string::npos, "multi-line message '%s'", validator.c_str());
    if (size % 4 == 0 && vkperf::spirv_validator_available() && validator.empty())
        FUZZ_CHECK(structural.empty(), "the validator accepts a module the structural check refuses: %s",
                   structural.c_str());
    // The program's own entry: both checks in order.
    (void)vkperf::spirv_problem(std::vector<uint8_t>(data, data + size));
    return 0;
}
