# Compiler settings shared by every target of the project.

# Warnings for one target (C and C++).
function(orvik_warnings target)
  if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wshadow -Wpointer-arith -Wcast-align -Wformat=2
      $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes -Wmissing-prototypes>)
    if(ORVIK_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()

# The codec's numerics are fixed bit for bit: no contraction of a*b+c into a
# fused multiply-add unless the source calls fmaf, and no fast-math.
function(orvik_exact_fp target)
  if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -ffp-contract=off -fno-fast-math)
  endif()
  # In fuzz builds the numeric kernels are not traced comparison by comparison:
  # their comparisons are loop bounds and float tests that guide no mutation,
  # and tracing them costs most of the run time.
  if(ORVIK_BUILD_FUZZERS)
    target_compile_options(${target} PRIVATE -fno-sanitize-coverage=trace-cmp)
  endif()
endfunction()

# Fuzz builds: every target is compiled with libFuzzer's coverage
# instrumentation and runs under ASan + UBSan; asserts stay on whatever the
# build type. The fuzz targets themselves link libFuzzer (tests/fuzz).
if(ORVIK_BUILD_FUZZERS)
  if(NOT CMAKE_C_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVIK_BUILD_FUZZERS needs clang (CC=clang CXX=clang++): libFuzzer is part of clang")
  endif()
  set(ORVIK_SANITIZE ON)
  add_compile_options(-fsanitize=fuzzer-no-link -UNDEBUG)
endif()

if(ORVIK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ORVIK_SANITIZE_THREAD)
  if(ORVIK_SANITIZE)
    message(FATAL_ERROR "ORVIK_SANITIZE_THREAD cannot be combined with ORVIK_SANITIZE or ORVIK_BUILD_FUZZERS")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# SIMD levels (codec/internal/orvik_simd.h): every level but the portable one is
# compiled from its own files with that level's flags and chosen at run time,
# so the baseline flags stay portable. The x86-64 levels need GCC or clang
# (the sources test the same: ORVIK_SIMD_X86).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND CMAKE_C_COMPILER_ID MATCHES "GNU|Clang")
  set(ORVIK_X86 ON)
else()
  set(ORVIK_X86 OFF)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64|ARM64")
  set(ORVIK_ARM64 ON)
else()
  set(ORVIK_ARM64 OFF)
endif()
set(ORVIK_SIMD_AVX2_FLAGS -mavx2 -mfma -mf16c)
set(ORVIK_SIMD_AVX512_FLAGS ${ORVIK_SIMD_AVX2_FLAGS} -mavx512f -mavx512bw -mavx512dq -mavx512vl)

# orvik_simd_sources(<level> <files...>): compile the files for one SIMD level
# (avx2, avx512) in the calling directory's targets.
function(orvik_simd_sources level)
  string(TOUPPER ${level} _up)
  if(NOT DEFINED ORVIK_SIMD_${_up}_FLAGS)
    message(FATAL_ERROR "orvik_simd_sources: unknown SIMD level '${level}'")
  endif()
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${ORVIK_SIMD_${_up}_FLAGS}")
endfunction()

