# The Vulkan backend of the tensor layer: the shared library ggml-vulkan
# (Vulkan/CPU type numbering), with the SPIR-V kernels of vulkan/ embedded.
# Included from graph/CMakeLists.txt; orvik_vk_kernels is defined later by
# vulkan/, which CMake resolves when it generates the build.
if(NOT ORVIK_WITH_VULKAN)
  return()
endif()

add_library(ggml-vulkan SHARED
  ${CMAKE_CURRENT_LIST_DIR}/src/vulkan/ggml-vulkan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vulkan/vk_device.cpp)
target_include_directories(ggml-vulkan
  PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}/include> $<INSTALL_INTERFACE:${ORVIK_PRIVATE_INCLUDEDIR}>
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src ${CMAKE_CURRENT_LIST_DIR}/src/vulkan)
set_target_properties(ggml-vulkan PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(ggml-vulkan PUBLIC ggml-base PRIVATE orvik_vk_kernels orvik::codec Vulkan::Vulkan)
orvik_warnings(ggml-vulkan)
if(NOT APPLE AND NOT WIN32)
  # The kernel archive stays private to the library; the codec (for the TCQ
  # codebook) is the process's one shared codec.
  target_link_options(ggml-vulkan PRIVATE -Wl,--exclude-libs,ALL)
  if(NOT ORVIK_SANITIZE)
    target_link_options(ggml-vulkan PRIVATE -Wl,--no-undefined)
  endif()
endif()
add_library(ggml::vulkan ALIAS ggml-vulkan)

set_target_properties(ggml-vulkan PROPERTIES
  INSTALL_RPATH "${ORVIK_RPATH_ORIGIN};${ORVIK_RPATH_ORIGIN}/${ORVIK_PRIVATE_TO_LIBDIR}")
install(TARGETS ggml-vulkan LIBRARY DESTINATION ${ORVIK_PRIVATE_LIBDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/include/ggml-vulkan.h DESTINATION ${ORVIK_PRIVATE_INCLUDEDIR})
