# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DCXX_COMPILER=... -DGENERATOR=... -P this-file
#
# Installs the build into a fresh prefix, checks what was installed (headers, the shared
# library without any libpython dependency, the package files), then configures the C++
# example with find_package(kavri) against that prefix alone, builds it and runs it.
cmake_minimum_required(VERSION 3.18)

# A fresh temporary directory, removed again when everything passed (kept for a look
# after a failure).
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(temp_root "$ENV{TMPDIR}")
else()
  set(temp_root "/tmp")
endif()
string(RANDOM LENGTH 10 suffix)
set(work "${temp_root}/kavri-package-test-${suffix}")
file(MAKE_DIRECTORY "${work}")
message(STATUS "working in ${work}")
set(prefix "${work}/prefix")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

file(GLOB_RECURSE config "${prefix}/*/cmake/kavri/kavriConfig.cmake")
file(GLOB_RECURSE library "${prefix}/*/libkavri.so")
foreach(required "${prefix}/include/kavri/core/tensor.h" "${prefix}/include/kavri/nn/generation.h"
                 "${prefix}/include/kavri/nn/weights_file.h" "${prefix}/include/kavri/train/run_directory.h")
  if(NOT EXISTS "${required}")
    message(FATAL_ERROR "not installed: ${required}")
  endif()
endforeach()
if(NOT config OR NOT library)
  message(FATAL_ERROR "not installed: kavriConfig.cmake (${config}) or libkavri.so (${library})")
endif()
find_program(READELF readelf)
if(READELF)
  run(${READELF} -d ${library})
  if(run_output MATCHES "python")
    message(FATAL_ERROR "libkavri.so needs libpython:\n${run_output}")
  endif()
  if(NOT run_output MATCHES "libkavri\\.so\\.2")
    message(FATAL_ERROR "libkavri.so has no soname libkavri.so.2:\n${run_output}")
  endif()
endif()

# Only the prefix is searched: no package registry, no source tree.
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/examples/cpp" -B "${work}/example" -G "${GENERATOR}"
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
run(${CMAKE_COMMAND} --build "${work}/example" -j 2)
run("${work}/example/tiny_lm")
message(STATUS "tiny_lm printed:\n${run_output}")
string(REGEX MATCH "loss ([0-9.]+) after one epoch, ([0-9.]+) after" loss_line "${run_output}")
if(NOT loss_line OR NOT CMAKE_MATCH_2 LESS CMAKE_MATCH_1)
  message(FATAL_ERROR "unexpected output of tiny_lm:\n${run_output}")
endif()
if(NOT run_output MATCHES "weights file of [0-9]+ bytes read back identically\n")
  message(FATAL_ERROR "tiny_lm did not read its weights file back:\n${run_output}")
endif()
if(NOT run_output MATCHES "\nthe cat")
  message(FATAL_ERROR "tiny_lm did not continue the prompt:\n${run_output}")
endif()
file(REMOVE_RECURSE "${work}")
