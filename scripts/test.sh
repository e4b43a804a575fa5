#!/usr/bin/env bash
# Sets up everything the test suites need, builds, and runs the native (CTest) and
# Python (pytest) tests. Works on a fresh machine: installs Debian packages when run
# as root and Python packages from the registry.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc)}

# Open MPI (mpirun and its library) for the tests of training on several processes.
if ! [ -f /usr/include/gtest/gtest.h ] || ! command -v ccache >/dev/null 2>&1 || ! command -v mpirun >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev ccache openmpi-bin libopenmpi-dev >/dev/null
  elif ! [ -f /usr/include/gtest/gtest.h ]; then
    echo "GoogleTest headers missing: install the Debian package libgtest-dev" >&2
    exit 1
  fi
fi

"$PYTHON" -m pip install -q --upgrade pip >/dev/null
"$PYTHON" -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0,<4" cmake ninja pytest numpy "torch==2.13.0" \
    safetensors matplotlib mpi4py

# The Python package, built and installed exactly as a user would, with the serving
# extra. The serving tests drive a real HTTP client, and the page a headless Chromium
# from Debian (Selenium with Debian's chromedriver: no browser download).
"$PYTHON" -m pip install -q ".[serve]" httpx selenium
# strace kills a save at each of its system calls in the crash-consistency tests.
if ! command -v chromium >/dev/null 2>&1 || ! command -v chromedriver >/dev/null 2>&1 || ! command -v strace >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium chromium-driver strace >/dev/null
  fi
fi

# The native test binary, linked against the same engine sources.
cmake -S . -B build/native -G Ninja -DZAZEDURU_BUILD_PYTHON=OFF -DZAZEDURU_BUILD_TESTS=ON >/dev/null
cmake --build build/native -j "$JOBS"
bash scripts/check_no_fma.sh build/native
(cd build/native && ctest --output-on-failure -j "$JOBS")

# Run the Python tests from outside the source tree so that the installed module is used.
(cd tests/python && "$PYTHON" -m pytest -q -p no:cacheprovider .)

# ---------------------------------------------------------------------------------------
# Both suites again on the lower instruction-set paths. KAVRI_ISA lowers the set every
# kernel runs with for the whole process (Note [instruction-set choice] in simd/isa.h),
# so on a processor with AVX-512 the generic and AVX2 paths run the native and Python
# suites, golden test included, as on a processor that has nothing more. Left out of
# these passes, as they touch no kernel: the installed-package example (a build, not a
# computation), the kill-during-save runs and the weights file's truncation sweep (file
# input and output). ISA_PASSES="" skips the passes; ISA_PASSES=sse2 adds a set.
for isa in ${ISA_PASSES-generic avx2}; do
  echo "== native and Python suites with KAVRI_ISA=$isa"
  (cd build/native && KAVRI_ISA=$isa ctest --output-on-failure -j "$JOBS" -E '^package\.')
  (cd tests/python && KAVRI_ISA=$isa "$PYTHON" -m pytest -q -p no:cacheprovider \
      --ignore=test_crash_consistency.py --deselect test_weights_file.py::test_truncation_at_every_offset .)
done
