// vulkan_perf_spirv.h - reading a kernel file and deciding whether its bytes
// may be handed to the driver. A driver given a malformed module may crash or
// run out of memory (an ID bound of 0xFFFFFFFF, a file cut short between two
// instructions), so vulkan_perf checks every file first. No GPU is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vkperf {

enum class SpirvRead { Ok, CannotOpen, NotWordAligned };

// Reads the whole file into `bytes`. NotWordAligned when its size is not a
// multiple of 4 (or cannot be determined); `bytes` is then left empty.
SpirvRead read_spirv_file(const std::string &path, std::vector<uint8_t> &bytes);

// The checks that need no library: the header (magic number in this host's
// byte order, version 1.0 to 1.5 as Vulkan 1.2 accepts, an ID bound from 1 to
// the universal limit 4,194,303), instruction word counts that add up to the
// file, and the module's outline (a capability first, one memory model, an
// entry point, balanced function bodies, the last instruction ending a
// function). Nothing the validator accepts is refused here, so the reserved
// schema word is not checked. Returns "" when these hold, else what is wrong.
std::string spirv_structure_problem(const uint8_t *bytes, size_t size);

// True when this build carries the SPIRV-Tools validator.
bool spirv_validator_available();

// The SPIRV-Tools validator for a Vulkan 1.2 environment: "" when it accepts
// the module (or when the build has no validator), else its diagnostic.
std::string spirv_validator_problem(const uint8_t *bytes, size_t size);

// Both checks, the structural one first: "" when the module may be given to
// the driver, else the reason it may not.
std::string spirv_problem(const std::vector<uint8_t> &bytes);

}  // namespace vkperf
