# Script behind the install_kv_cache_package test (cmake -P): installs the
# whole build into a temporary prefix, checks the layout (orvik's own headers
# and libraries in include/ and lib/, the bundled tensor layer only under
# include/orvik/ and lib/orvik/), then builds the KV cache example against
# the installed tree once per consumer route (find_package, pkg-config) and
# runs it.
cmake_minimum_required(VERSION 3.22)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "[install] ${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(must_exist include/orvik_kv_cache.h include/orvik_codec.h include/orvik/ggml.h include/orvik/ggml-cpu.h
    ${LIBDIR}/liborvik_kv_cache.so ${LIBDIR}/liborvik_codec.so ${LIBDIR}/orvik/libggml-base.so ${LIBDIR}/orvik/libggml-cpu.so
    ${LIBDIR}/cmake/orvik/orvikConfig.cmake ${LIBDIR}/pkgconfig/orvik-kv-cache.pc)
set(must_not_exist include/ggml.h include/ggml-backend.h include/ggml-cpu.h ${LIBDIR}/libggml-base.so
    ${LIBDIR}/libggml-cpu.so)
foreach(f ${must_exist})
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "[install] missing ${f}")
  endif()
endforeach()
foreach(f ${must_not_exist})
  if(EXISTS ${prefix}/${f})
    message(FATAL_ERROR "[install] ${f} would clash with a tensor library installed in the same prefix")
  endif()
endforeach()

separate_arguments(extra UNIX_COMMAND "${C_FLAGS}")
separate_arguments(example_args UNIX_COMMAND "${EXAMPLE_ARGS}")
foreach(route cmake pkg-config)
  set(b ${WORK_DIR}/${route})
  if(route STREQUAL "cmake")
    run("configuring the example (find_package)" ${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${b} -G ${GENERATOR}
        -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}"
        -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON)
    run("building the example (find_package)" ${CMAKE_COMMAND} --build ${b})
    set(exe ${b}/kv_cache)
  else()
    if(NOT PKG_CONFIG)
      message(FATAL_ERROR "[install] pkg-config not found (scripts/install-deps.sh installs it)")
    endif()
    set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
    set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
    run("pkg-config" ${PKG_CONFIG} --cflags --libs orvik-kv-cache)
    string(STRIP "${run_output}" pc_flags)
    separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
    file(MAKE_DIRECTORY ${b})
    run("compiling the example with pkg-config flags" ${C_COMPILER} ${extra} ${EXAMPLE_DIR}/kv_cache.c
        ${pc_flags} -Wl,-rpath,${prefix}/${LIBDIR} -lm -o ${b}/kv_cache)
    set(exe ${b}/kv_cache)
  endif()
  execute_process(COMMAND ${exe} ${example_args} WORKING_DIRECTORY ${b}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "output is identical")
    message(FATAL_ERROR "[install] the example built via ${route} failed (${rc}):\n${out}\n${err}")
  endif()
  message(STATUS "[install] example via ${route}: ok")
endforeach()
