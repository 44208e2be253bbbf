# The Metal backend of the tensor layer: the shared library ggml-metal over
# the Metal-numbered ggml-base-metal. On Apple platforms it runs the metal/
# kernels (Objective-C++); elsewhere it is built from a stub whose
# ggml_backend_metal_init returns NULL, so that route_probe builds and fails
# honestly everywhere.
if(APPLE)
  enable_language(OBJCXX)
  # The kernel sources of metal/ (ORVIK_METAL_KERNELS), embedded as
  # NUL-terminated byte arrays so that the backend compiles them wherever the
  # library is loaded from; the backend has no fused QJL + Polar operation, so
  # that kernel (metal_perf's) stays out.
  set(_metal_sources)
  foreach(k ${ORVIK_METAL_KERNELS})
    get_filename_component(_name ${k} NAME)
    if(NOT _name STREQUAL "fused_attn_qjl_polar.metal")
      list(APPEND _metal_sources ${_name})
    endif()
  endforeach()
  set(_embedded ${CMAKE_CURRENT_BINARY_DIR}/orvik_metal_sources.c)
  set(_text "/* Generated from metal/ by graph/metal.cmake. */\n")
  set(_ptrs "")
  set(_names "")
  set(_i 0)
  foreach(src ${_metal_sources})
    set(_path ${PROJECT_SOURCE_DIR}/metal/${src})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_path})
    file(READ ${_path} _hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
    string(APPEND _text "static const unsigned char src${_i}[] = {${_bytes}0x00};\n")
    string(APPEND _ptrs "(const char *)src${_i},")
    string(APPEND _names "\"${src}\",")
    math(EXPR _i "${_i} + 1")
  endforeach()
  string(APPEND _text "const char *const orvik_metal_sources[] = {${_ptrs}};\n")
  string(APPEND _text "const char *const orvik_metal_source_names[] = {${_names}};\n")
  string(APPEND _text "const unsigned orvik_metal_source_count = ${_i};\n")
  file(CONFIGURE OUTPUT ${_embedded} CONTENT "${_text}")
  add_library(ggml-metal SHARED ${CMAKE_CURRENT_LIST_DIR}/src/metal/ggml-metal.mm ${_embedded})
  # Automatic reference counting: the .mm relies on it (and says so with an #error).
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/metal/ggml-metal.mm
    PROPERTIES COMPILE_FLAGS "-fobjc-arc")
  # A command-line program gets a Metal device from MTLCreateSystemDefaultDevice
  # only when it links CoreGraphics (Apple's documentation of the function).
  target_link_libraries(ggml-metal PRIVATE orvik::codec "-framework Metal" "-framework Foundation"
                                           "-framework CoreGraphics")
else()
  add_library(ggml-metal SHARED ${CMAKE_CURRENT_LIST_DIR}/src/metal/ggml-metal-none.c)
endif()
target_include_directories(ggml-metal
  PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}/include> $<INSTALL_INTERFACE:${ORVIK_PRIVATE_INCLUDEDIR}>
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
set_target_properties(ggml-metal PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
                                            OBJCXX_VISIBILITY_PRESET hidden)
target_link_libraries(ggml-metal PUBLIC ggml-base-metal)
orvik_warnings(ggml-metal)
add_library(ggml::metal ALIAS ggml-metal)

set_target_properties(ggml-metal PROPERTIES
  INSTALL_RPATH "${ORVIK_RPATH_ORIGIN};${ORVIK_RPATH_ORIGIN}/${ORVIK_PRIVATE_TO_LIBDIR}")
install(TARGETS ggml-metal LIBRARY DESTINATION ${ORVIK_PRIVATE_LIBDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/include/ggml-metal.h DESTINATION ${ORVIK_PRIVATE_INCLUDEDIR})
