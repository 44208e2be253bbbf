# vulkan_perf: built into <build>/bench/ so that its default SPIR-V directory
# "../vulkan" names <build>/vulkan/, where the kernels are compiled.
if(NOT ORVIK_WITH_VULKAN)
  return()
endif()

add_library(vulkan_perf_core STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/vulkan_perf_core.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vulkan_perf_spirv.cpp)
target_include_directories(vulkan_perf_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
orvik_warnings(vulkan_perf_core)
if(ORVIK_WITH_SPIRV_TOOLS)
  target_compile_definitions(vulkan_perf_core PRIVATE ORVIK_HAVE_SPIRV_TOOLS=1)
  target_link_libraries(vulkan_perf_core PRIVATE PkgConfig::ORVIK_SPIRV_TOOLS)
endif()

add_executable(vulkan_perf ${CMAKE_CURRENT_SOURCE_DIR}/vulkan_perf.cpp)
target_link_libraries(vulkan_perf PRIVATE vulkan_perf_core Vulkan::Vulkan)
orvik_warnings(vulkan_perf)
set_target_properties(vulkan_perf PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(vulkan_perf orvik_vk_spirv)
