#!/usr/bin/env bash
# The sanitizer stage: builds the engine once with AddressSanitizer and
# UndefinedBehaviorSanitizer (-fno-sanitize-recover=undefined, so any undefined behaviour
# fails), links it into the native test binary and into the Python module, and runs both
# suites; Python runs with the sanitizer runtime preloaded.
#
#   PYTHON=/path/to/venv/bin/python bash scripts/sanitize.sh
#
# Tests that deliberately ask for impossible allocations skip themselves here
# (ZAZEDURU_SANITIZED=1): the sanitizer reports such a request as an error instead of
# letting the allocator fail. Expects the test dependencies that scripts/test.sh installs.
# Last, a fuzz loop over the safetensors import (tests/fuzz/safetensors_import.py;
# SAFETENSORS_FUZZ_ITERATIONS mutated files, 3000 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc)}
BUILD=build/sanitize

# -O1 keeps the instrumented build and its runs reasonably quick and the reports readable.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1" \
  -DZAZEDURU_SANITIZE=ON -DZAZEDURU_BUILD_TESTS=ON -DZAZEDURU_BUILD_PYTHON=ON -DZAZEDURU_NATIVE_PACKAGE=OFF \
  -DPython_EXECUTABLE="$(command -v "$PYTHON")" -Dpybind11_DIR="$("$PYTHON" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

export ZAZEDURU_SANITIZED=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 "$BUILD/kavri_tests" --gtest_brief=1

# The interpreter itself is not instrumented and keeps some memory until exit on purpose,
# so leak reports are off for the Python run.
module_dir="$PWD/$BUILD"
# libstdc++ is preloaded too: the interpreter does not link it, and the sanitizer can only
# intercept C++ exceptions when it is there from the start.
runtime="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
(cd tests/python &&
  LD_PRELOAD="$runtime" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 PYTHONPATH="$module_dir:$PWD/../.." \
    "$PYTHON" -c 'import _zazeduru, sys; assert _zazeduru.__file__.startswith(sys.argv[1]), _zazeduru.__file__' \
    "$module_dir" &&
  LD_PRELOAD="$runtime" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 PYTHONPATH="$module_dir:$PWD/../.." \
    "$PYTHON" -m pytest -q -p no:cacheprovider . &&
  LD_PRELOAD="$runtime" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 PYTHONPATH="$module_dir:$PWD/../.." \
    "$PYTHON" ../fuzz/safetensors_import.py "${SAFETENSORS_FUZZ_ITERATIONS:-3000}")
