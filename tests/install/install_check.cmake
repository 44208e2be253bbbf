# Script behind the install_codec_package test (cmake -P). Every step fails
# the test with the command's output on error.
cmake_minimum_required(VERSION 3.22)

function(run what)
  execute_process(COMMAND ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "[install] ${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component codec)
foreach(f include/orvik_codec.h ${LIBDIR}/liborvik_codec.a ${LIBDIR}/liborvik_codec.so
          ${LIBDIR}/pkgconfig/orvik_codec.pc ${LIBDIR}/cmake/orvikCodec/orvikCodecConfig.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "[install] missing ${f}")
  endif()
endforeach()

# The shared library exports two sets of names and nothing else: the public
# ones (declared in the installed headers) under the version node
# ORVIK_CODEC_<soversion>, and the tree's internal interface (declared in no
# installed header) under ORVIK_CODEC_INTERNAL_<version>, for the tree's own
# libraries, which all run on this one copy of the codec.
file(GLOB sonames ${prefix}/${LIBDIR}/liborvik_codec.so.[0-9])
if(NOT sonames)
  message(FATAL_ERROR "[install] no versioned liborvik_codec.so.N installed")
endif()
file(READ ${prefix}/include/orvik_codec.h public_text)
file(READ ${prefix}/include/orvik_formats.h formats_text)
string(APPEND public_text "\n${formats_text}\n")
run("nm -D" ${NM} -D --defined-only ${prefix}/${LIBDIR}/liborvik_codec.so)
string(REPLACE "\n" ";" lines "${run_output}")
set(public 0)
set(internal 0)
foreach(line ${lines})
  if(NOT line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^@]+)(@@?(.*))?$")
    continue()
  endif()
  set(sym ${CMAKE_MATCH_2})
  set(node "${CMAKE_MATCH_4}")
  if(CMAKE_MATCH_1 STREQUAL "A" AND sym MATCHES "^ORVIK_CODEC_")
    continue() # a version node's own record
  endif()
  if(SANITIZE AND sym MATCHES "^__(odr_asan|asan|ubsan|lsan|sanitizer)")
    continue() # instrumentation records of a sanitizer build
  endif()
  string(REGEX MATCH "[^A-Za-z0-9_]${sym}[^A-Za-z0-9_]" declared "${public_text}")
  if(node MATCHES "^ORVIK_CODEC_[0-9]+$")
    if(NOT sym MATCHES "^(orvik_|ORVIK_)" OR NOT declared)
      message(FATAL_ERROR "[install] liborvik_codec.so exports ${sym} as public, but no installed header declares it")
    endif()
    math(EXPR public "${public} + 1")
  elseif(node MATCHES "^ORVIK_CODEC_INTERNAL_")
    if(declared)
      message(FATAL_ERROR "[install] ${sym} is in an installed header but exported as internal (${node})")
    endif()
    math(EXPR internal "${internal} + 1")
  else()
    message(FATAL_ERROR "[install] liborvik_codec.so exports ${sym} outside its version nodes ('${node}')")
  endif()
endforeach()
foreach(sym orvik_fused_attn_qjl_tbq3 orvik_fused_attn_qjl_polar orvik_qjl_score_qk
            orvik_tbq3_decode_block_uncond ORVIK_POLAR_Q4_CENTROIDS)
  if(NOT run_output MATCHES " ${sym}@@ORVIK_CODEC_[0-9]+\n")
    message(FATAL_ERROR "[install] liborvik_codec.so does not export ${sym} as public")
  endif()
endforeach()
foreach(sym orvik_simd_level orvik_simd_force tbq_hadamard32)
  if(NOT run_output MATCHES " ${sym}@@ORVIK_CODEC_INTERNAL_[0-9.]+\n")
    message(FATAL_ERROR "[install] liborvik_codec.so does not export ${sym} as internal")
  endif()
endforeach()
message(STATUS "[install] ${public} public and ${internal} internal symbols, each in its version node")

# A cross build configures the example with its toolchain file and runs it
# through its emulator (EMULATOR, a list; empty natively).
set(toolchain_arg "")
if(TOOLCHAIN_FILE)
  set(toolchain_arg -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()

function(check_example exe how)
  run("running the example (${how})" ${EMULATOR} ${exe})
  if(NOT run_output MATCHES "\\[fused_attention\\] head 1: .*\\[fused_attention\\] done")
    message(FATAL_ERROR "[install] unexpected example output (${how}):\n${run_output}")
  endif()
  message(STATUS "[install] example via ${how}: ok")
endfunction()

# find_package, shared and static.
foreach(kind shared static)
  if(kind STREQUAL "static")
    set(use_static ON)
  else()
    set(use_static OFF)
  endif()
  set(b ${WORK_DIR}/cmake-${kind})
  run("configuring the example (${kind})" ${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${b}
      -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} ${toolchain_arg} -DCMAKE_C_COMPILER=${C_COMPILER}
      "-DCMAKE_C_FLAGS=${C_FLAGS}" -DCMAKE_PREFIX_PATH=${prefix}
      -DORVIK_CODEC_USE_STATIC=${use_static} -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON)
  run("building the example (${kind})" ${CMAKE_COMMAND} --build ${b})
  check_example(${b}/fused_attention "find_package, ${kind}")
endforeach()

# pkg-config.
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "[install] pkg-config not found (scripts/install-deps.sh installs it)")
endif()
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
run("pkg-config --cflags" ${PKG_CONFIG} --cflags orvik_codec)
string(STRIP "${run_output}" pc_cflags)
run("pkg-config --libs" ${PKG_CONFIG} --libs orvik_codec)
string(STRIP "${run_output}" pc_libs)
separate_arguments(pc_cflags UNIX_COMMAND "${pc_cflags}")
separate_arguments(pc_libs UNIX_COMMAND "${pc_libs}")
separate_arguments(extra UNIX_COMMAND "${C_FLAGS}")
run("compiling the example with pkg-config flags" ${C_COMPILER} ${extra} ${pc_cflags}
    ${EXAMPLE_DIR}/fused_attention.c -o ${WORK_DIR}/fused_attention_pc ${pc_libs}
    -Wl,-rpath,${prefix}/${LIBDIR} -lm)
check_example(${WORK_DIR}/fused_attention_pc "pkg-config")
