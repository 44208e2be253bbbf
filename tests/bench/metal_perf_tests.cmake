# metal_perf through a fake GPU: the core, every mode end to end, the kernel sources.
file(GLOB _metal_perf_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_metal_perf*.cpp)
orvik_add_gtest(bench_metal_perf SOURCES ${_metal_perf_tests} LIBS metal_perf_core metal_gpu)
target_include_directories(bench_metal_perf PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(bench_metal_perf PRIVATE METAL_SOURCE_DIR="${PROJECT_SOURCE_DIR}/metal")
