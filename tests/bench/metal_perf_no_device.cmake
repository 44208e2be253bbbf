# Runs the real metal_perf where there is no Metal device, from its build
# directory: one line on standard error, nothing on standard output, exit
# status 1; and the kernel sources it would compile sit in ../metal/.
# EMULATOR (a list, empty natively) runs the program of a cross build.
execute_process(COMMAND ${EMULATOR} ${PROGRAM} --mode fused
                WORKING_DIRECTORY ${WORKDIR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "metal_perf exited with ${rc}, expected 1")
endif()
if(NOT err STREQUAL "[metal_perf] no Metal device\n")
  message(FATAL_ERROR "unexpected standard error: '${err}'")
endif()
if(NOT out STREQUAL "")
  message(FATAL_ERROR "unexpected standard output: '${out}'")
endif()
foreach(k turbo3 turbo4 turbo3_tcq qjl polar fused_attn_qjl_tbq fused_attn_qjl_polar)
  if(NOT EXISTS ${WORKDIR}/../metal/${k}.metal)
    message(FATAL_ERROR "${k}.metal is not beside the program's directory")
  endif()
endforeach()
