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
endfunction()

if(ORVIK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# x86-64 SIMD paths are compiled per function with target attributes and
# chosen at run time, so the baseline flags stay portable.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(ORVIK_X86 ON)
else()
  set(ORVIK_X86 OFF)
endif()
