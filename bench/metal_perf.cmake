# metal_perf: the Metal kernel benchmark.
#
# The portable core (options, inputs, statistics, the six modes) is the library
# metal_perf_core, built and tested everywhere. The GPU interface is implemented
# by metal_gpu_metal.mm on Apple and by a stub that reports no device elsewhere;
# the queue's bookkeeping over either (metal_gpu_queue.cpp) is portable.
# The program runs from <build>/bench/ and compiles the kernels it finds under
# ../metal/, so the Metal sources are copied to <build>/metal/.

# The fp16 baseline kernel is part of the program: its source text is embedded
# as a string constant (and the kernel tests compile the same file on the CPU).
set(_fp16_kernel ${CMAKE_CURRENT_SOURCE_DIR}/fp16_dot_baseline.metal)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_fp16_kernel})
file(READ ${_fp16_kernel} FP16_DOT_BASELINE_TEXT)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fp16_dot_baseline_source.h
  CONTENT "// Generated from bench/fp16_dot_baseline.metal.\n#pragma once\n\nnamespace metal_perf {\ninline constexpr char kFp16DotBaselineText[] = R\"METAL(@FP16_DOT_BASELINE_TEXT@)METAL\";\n}  // namespace metal_perf\n"
  @ONLY)

add_library(metal_perf_core STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/metal_perf_core.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/metal_perf_modes.cpp)
target_include_directories(metal_perf_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_include_directories(metal_perf_core PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
orvik_warnings(metal_perf_core)

if(APPLE)
  find_library(METAL_FRAMEWORK Metal REQUIRED)
  find_library(FOUNDATION_FRAMEWORK Foundation REQUIRED)
  # MTLCreateSystemDefaultDevice gives a command-line program a device only
  # when the program links CoreGraphics (Apple's documentation of the function).
  find_library(COREGRAPHICS_FRAMEWORK CoreGraphics REQUIRED)
  add_library(metal_gpu STATIC ${CMAKE_CURRENT_SOURCE_DIR}/metal_gpu_metal.mm
                               ${CMAKE_CURRENT_SOURCE_DIR}/metal_gpu_queue.cpp)
  # Objective-C++ compiled by the C++ compiler, so that no directory has to
  # enable another language for the targets that link it. Manual reference
  # counting: the .mm releases what it creates and relies on autorelease pools
  # for command buffers and encoders.
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/metal_gpu_metal.mm PROPERTIES
    LANGUAGE CXX COMPILE_OPTIONS "-xobjective-c++;-fno-objc-arc")
  target_link_libraries(metal_gpu PUBLIC ${METAL_FRAMEWORK} ${FOUNDATION_FRAMEWORK}
                                          ${COREGRAPHICS_FRAMEWORK})
else()
  add_library(metal_gpu STATIC ${CMAKE_CURRENT_SOURCE_DIR}/metal_gpu_stub.cpp
                               ${CMAKE_CURRENT_SOURCE_DIR}/metal_gpu_queue.cpp)
endif()
target_include_directories(metal_gpu PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
orvik_warnings(metal_gpu)

add_executable(metal_perf ${CMAKE_CURRENT_SOURCE_DIR}/metal_perf_main.cpp)
target_link_libraries(metal_perf PRIVATE metal_perf_core metal_gpu)
orvik_warnings(metal_perf)

# Copy the kernel sources next to the build's bench/ directory.
set(_metal_copies)
foreach(src ${ORVIK_METAL_KERNELS})
  get_filename_component(fname ${src} NAME)
  set(dst ${PROJECT_BINARY_DIR}/metal/${fname})
  add_custom_command(OUTPUT ${dst}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${src} ${dst}
    DEPENDS ${src}
    COMMENT "Copying metal/${fname}")
  list(APPEND _metal_copies ${dst})
endforeach()
add_custom_target(metal_perf_kernels ALL DEPENDS ${_metal_copies})
add_dependencies(metal_perf metal_perf_kernels)
