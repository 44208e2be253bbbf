# metal_perf through a fake GPU: the queue, the core, every mode end to end, the kernel sources.
orvik_add_gtest(bench_metal_perf
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_metal_gpu_queue.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/test_metal_perf_core.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/test_metal_perf_modes.cpp
  LIBS metal_perf_core metal_gpu)
target_include_directories(bench_metal_perf PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(bench_metal_perf PRIVATE METAL_SOURCE_DIR="${PROJECT_SOURCE_DIR}/metal")

# The Metal kernels compiled as C++ through a CPU stand-in for the Metal
# standard library and checked against the codec's reference functions.
orvik_add_gtest(bench_metal_kernels
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_metal_perf_kernels.cpp
  LIBS orvik::codec)
target_include_directories(bench_metal_kernels PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/metal_shim ${PROJECT_SOURCE_DIR}/metal ${PROJECT_SOURCE_DIR}/bench)
# Metal attributes ([[buffer(n)]] and friends) mean nothing to a C++ compiler.
target_compile_options(bench_metal_kernels PRIVATE -Wno-attributes)
if(APPLE)
  # The lanes run as ucontext fibers, which Apple marks deprecated.
  target_compile_definitions(bench_metal_kernels PRIVATE _XOPEN_SOURCE=600)
  target_compile_options(bench_metal_kernels PRIVATE -Wno-deprecated-declarations)
endif()

# The program itself on a machine without Metal.
if(NOT APPLE)
  add_test(NAME metal_perf_without_a_device
           COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:metal_perf> "-DEMULATOR=${ORVIK_TEST_EMULATOR}"
                   -DWORKDIR=$<TARGET_FILE_DIR:metal_perf>
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/metal_perf_no_device.cmake)
endif()
