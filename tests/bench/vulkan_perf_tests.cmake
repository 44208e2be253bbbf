# vulkan_perf: unit tests of its pure pieces and program tests of the real
# binary on the machine's Vulkan device (lavapipe in CI).
if(NOT ORVIK_WITH_VULKAN)
  return()
endif()

orvik_add_gtest(bench_test_vulkan_perf_core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_vulkan_perf_core.cpp
  LIBS vulkan_perf_core)

orvik_add_gtest(bench_test_vulkan_perf_spirv
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_vulkan_perf_spirv.cpp
  LIBS vulkan_perf_core)
target_compile_definitions(bench_test_vulkan_perf_spirv PRIVATE VULKAN_PERF_SPV_DIR="${ORVIK_SPV_DIR}")
add_dependencies(bench_test_vulkan_perf_spirv orvik_vk_spirv)

orvik_add_gtest(bench_test_vulkan_perf_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_vulkan_perf_program.cpp
  LIBS vulkan_perf_core)
target_compile_definitions(bench_test_vulkan_perf_program PRIVATE
  VULKAN_PERF_BIN="$<TARGET_FILE:vulkan_perf>"
  VULKAN_PERF_SPV_DIR="${ORVIK_SPV_DIR}")
add_dependencies(bench_test_vulkan_perf_program vulkan_perf orvik_vk_spirv)
orvik_test_starts_programs(bench_test_vulkan_perf_program)
