# The Apple build of the project where there is no Apple: configures the
# project as a subproject of a scratch one, for a Darwin target with clang and
# stand-in Metal, Foundation and CoreGraphics frameworks (empty headers), then
# checks what the generated build would do on a Mac:
#   - it configures as a subproject (the kernel sources are found from the
#     project's own directory) and embeds the backend's kernel sources;
#   - ggml-metal and metal_perf link Metal, Foundation and CoreGraphics
#     (without CoreGraphics a command-line program gets no default device);
#   - ggml-metal.mm compiles with ARC and hidden visibility, metal_gpu_metal.mm
#     without ARC; each file, preprocessed with its own compile command, passes
#     its ARC guard, and fails it with the other ARC setting.
# Nothing is compiled or linked for Darwin: only configured and preprocessed.
#
# cmake -DSOURCE_DIR=<project> -DWORK_DIR=<scratch> -DCLANG=<clang> -DCLANGXX=<clang++>
#       -DNINJA=<ninja> -P apple_build_check.cmake
cmake_minimum_required(VERSION 3.22)
foreach(v SOURCE_DIR WORK_DIR CLANG CLANGXX NINJA)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "${v} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
set(fw ${WORK_DIR}/frameworks)
foreach(f Metal Foundation CoreGraphics)
  file(WRITE ${fw}/${f}.framework/Headers/${f}.h "/* stand-in: declares nothing */\n")
endforeach()
file(WRITE ${WORK_DIR}/darwin.cmake "
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_C_COMPILER ${CLANG})
set(CMAKE_CXX_COMPILER ${CLANGXX})
set(CMAKE_OBJCXX_COMPILER ${CLANGXX})
set(CMAKE_C_COMPILER_WORKS 1)
set(CMAKE_CXX_COMPILER_WORKS 1)
set(CMAKE_OBJCXX_COMPILER_WORKS 1)
set(CMAKE_OSX_SYSROOT /)
set(CMAKE_INSTALL_NAME_TOOL true)
set(CMAKE_FRAMEWORK_PATH ${fw})
")
file(WRITE ${WORK_DIR}/super/CMakeLists.txt "
cmake_minimum_required(VERSION 3.22)
project(super LANGUAGES C CXX)
set(ORVIK_BUILD_TESTS OFF CACHE BOOL \"\" FORCE)
set(ORVIK_BUILD_TOOLS OFF CACHE BOOL \"\" FORCE)
add_subdirectory(\"${SOURCE_DIR}\" orvik)
")
set(build ${WORK_DIR}/build)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/super -B ${build} -G Ninja -DCMAKE_MAKE_PROGRAM=${NINJA}
          -DCMAKE_TOOLCHAIN_FILE=${WORK_DIR}/darwin.cmake -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the Darwin configure as a subproject failed:\n${out}\n${err}")
endif()

set(failures "")
macro(fail text)
  string(APPEND failures "  ${text}\n")
endmacro()

# The embedded kernel sources of the backend.
set(embedded ${build}/orvik/graph/orvik_metal_sources.c)
if(NOT EXISTS ${embedded})
  fail("no embedded kernel sources (${embedded})")
else()
  file(READ ${embedded} text)
  foreach(k turbo3 turbo4 turbo3_tcq qjl polar fused_attn_qjl_tbq)
    if(NOT text MATCHES "\"${k}\\.metal\"")
      fail("${k}.metal is not embedded")
    endif()
  endforeach()
endif()

# Link lines.
file(READ ${build}/build.ninja ninja)
foreach(output "orvik/graph/libggml-metal.dylib" "orvik/bench/metal_perf")
  string(FIND "${ninja}" "\nbuild ${output}:" at)
  if(at EQUAL -1)
    fail("no link step for ${output}")
    continue()
  endif()
  string(SUBSTRING "${ninja}" ${at} -1 rest)
  string(REGEX MATCH "\n  LINK_LIBRARIES = [^\n]*" libs "${rest}")
  foreach(f Metal Foundation CoreGraphics)
    if(NOT libs MATCHES "-framework( -Xlinker)? ${f}( |$)")
      fail("${output} does not link the ${f} framework:${libs}")
    endif()
  endforeach()
endforeach()

# Compile commands of the Objective-C++ files.
file(READ ${build}/compile_commands.json db)
string(JSON n LENGTH "${db}")
math(EXPR last "${n} - 1")
set(arc_on "-fobjc-arc")
set(arc_off "-fno-objc-arc")
foreach(want "graph/src/metal/ggml-metal.mm;on" "bench/metal_gpu_metal.mm;off")
  list(GET want 0 file)
  list(GET want 1 arc)
  set(command "")
  foreach(i RANGE ${last})
    string(JSON f GET "${db}" ${i} file)
    if(f STREQUAL "${SOURCE_DIR}/${file}")
      string(JSON command GET "${db}" ${i} command)
      string(JSON dir GET "${db}" ${i} directory)
    endif()
  endforeach()
  if(command STREQUAL "")
    fail("${file} is not compiled")
    continue()
  endif()
  separate_arguments(args UNIX_COMMAND "${command}")
  if(arc STREQUAL "on")
    set(flip_from ${arc_on})
    set(flip_to ${arc_off})
    if(NOT "-fvisibility=hidden" IN_LIST args)
      fail("${file} is compiled without -fvisibility=hidden")
    endif()
  else()
    set(flip_from ${arc_off})
    set(flip_to ${arc_on})
  endif()
  if(NOT flip_from IN_LIST args)
    fail("${file} is compiled without ${flip_from}")
    continue()
  endif()
  # The command as a preprocessor run: no object, no compile.
  list(FIND args "-o" o)
  list(REMOVE_AT args ${o})
  list(REMOVE_AT args ${o})
  list(REMOVE_ITEM args "-c")
  list(APPEND args -E -o ${WORK_DIR}/preprocessed.mm -F${fw} -fobjc-runtime=macosx)
  execute_process(COMMAND ${args} WORKING_DIRECTORY ${dir}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("${file} does not preprocess with its own flags:\n${err}")
  endif()
  list(TRANSFORM args REPLACE "^${flip_from}$" "${flip_to}")
  execute_process(COMMAND ${args} WORKING_DIRECTORY ${dir}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0 OR NOT err MATCHES "reference counting")
    fail("${file} preprocesses with ${flip_to} too (no ARC guard?):\n${err}")
  endif()
endforeach()

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "the Apple build would be wrong:\n${failures}")
endif()
message(STATUS "Apple build: subproject configure, frameworks, ARC and visibility as intended")
