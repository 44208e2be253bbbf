# `pip install --no-build-isolation .` as a user would run it, offline, into a
# fresh virtual environment that sees Debian's NumPy: from a copy of the
# sources a configure reads (every folder the top-level CMakeLists.txt adds,
# without the tests and tools it leaves out), so the checkout is left
# untouched; then an import and a small attention from another directory.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DPYTHON=... -P pip_install_check.cmake
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/src ${WORK_DIR}/run)
foreach(item CMakeLists.txt setup.py pyproject.toml README.md)
  file(COPY ${SOURCE_DIR}/${item} DESTINATION ${WORK_DIR}/src)
endforeach()
foreach(dir cmake codec graph cache vulkan probes cpu_checks bench metal python examples)
  file(COPY ${SOURCE_DIR}/${dir} DESTINATION ${WORK_DIR}/src)
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK_DIR}/run RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_out "${out}" PARENT_SCOPE)
endfunction()

run(${PYTHON} -m venv --system-site-packages ${WORK_DIR}/venv)
run(${CMAKE_COMMAND} -E env ORVIK_JOBS=4 PIP_NO_INDEX=1 ${WORK_DIR}/venv/bin/pip install -q --no-build-isolation
    --no-deps ${WORK_DIR}/src)
run(${WORK_DIR}/venv/bin/python -c [[
import numpy as np, orvik
c = orvik.KVCache(2, key_format="f16", value_format="tbq3", capacity=64)
x = np.ones((3, 2, 128), np.float32)
c.append(x, x)
assert c.nbytes == 3 * 2 * (256 + 56), c.nbytes
assert orvik.quantize(x, "turbo4").shape == (3, 2, 72)
print(orvik.__file__)
]])
string(FIND "${last_out}" "${WORK_DIR}/venv/" at)
if(at EQUAL -1)
  message(FATAL_ERROR "orvik was imported from ${last_out}, not from the virtual environment")
endif()
message(STATUS "pip install --no-build-isolation: orvik installed and imported from ${last_out}")
