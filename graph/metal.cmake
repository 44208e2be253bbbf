# The Metal backend of the tensor layer: the shared library ggml-metal over
# the Metal-numbered ggml-base-metal. On Apple platforms it runs the metal/
# kernels (Objective-C++); elsewhere it is built from a stub whose
# ggml_backend_metal_init returns NULL, so that route_probe builds and fails
# honestly everywhere.
if(APPLE)
  enable_language(OBJCXX)
  add_library(ggml-metal SHARED ${CMAKE_CURRENT_LIST_DIR}/src/metal/ggml-metal.mm)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/metal/ggml-metal.mm
    PROPERTIES COMPILE_FLAGS "-fobjc-arc")
  target_link_libraries(ggml-metal PRIVATE "-framework Metal" "-framework Foundation")
  # The kernel sources are read at backend creation from this directory.
  target_compile_definitions(ggml-metal PRIVATE
    ORVIK_METAL_SOURCE_DIR="${CMAKE_SOURCE_DIR}/metal")
else()
  add_library(ggml-metal SHARED ${CMAKE_CURRENT_LIST_DIR}/src/metal/ggml-metal-none.c)
endif()
target_include_directories(ggml-metal
  PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
set_target_properties(ggml-metal PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden)
target_link_libraries(ggml-metal PUBLIC ggml-base-metal)
orvik_warnings(ggml-metal)
add_library(ggml::metal ALIAS ggml-metal)

install(TARGETS ggml-metal LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/include/ggml-metal.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
