# Vulkan: on when the loader headers/library and glslc are found.
find_package(Vulkan QUIET)
find_program(ORVIK_GLSLC glslc)
if(Vulkan_FOUND AND ORVIK_GLSLC)
  set(_orvik_vk_default ON)
else()
  set(_orvik_vk_default OFF)
endif()
option(ORVIK_WITH_VULKAN "Build the Vulkan kernels, vulkan_perf and the Vulkan backend" ${_orvik_vk_default})
if(ORVIK_WITH_VULKAN AND NOT (Vulkan_FOUND AND ORVIK_GLSLC))
  message(FATAL_ERROR "ORVIK_WITH_VULKAN needs the Vulkan loader (libvulkan-dev) and glslc")
endif()

# SPIRV-Tools' validator (Debian: spirv-tools): vulkan_perf checks every
# kernel file with it before the driver sees it. Without it the program keeps
# a structural check of the module. A cross build skips the lookup: the host's
# pkg-config would hand it the host's library.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND AND NOT CMAKE_CROSSCOMPILING)
  pkg_check_modules(ORVIK_SPIRV_TOOLS QUIET IMPORTED_TARGET SPIRV-Tools)
endif()
if(ORVIK_SPIRV_TOOLS_FOUND)
  set(_orvik_spirv_tools_default ON)
else()
  set(_orvik_spirv_tools_default OFF)
endif()
option(ORVIK_WITH_SPIRV_TOOLS "Validate vulkan_perf's SPIR-V files with SPIRV-Tools" ${_orvik_spirv_tools_default})
if(ORVIK_WITH_SPIRV_TOOLS AND NOT ORVIK_SPIRV_TOOLS_FOUND)
  message(FATAL_ERROR "ORVIK_WITH_SPIRV_TOOLS needs SPIRV-Tools (the spirv-tools package) found through pkg-config")
endif()
