#!/usr/bin/env bash
# Builds the Python extension modules, their test modules and the stand-in
# bridge with AddressSanitizer and UndefinedBehaviorSanitizer (NPU_SANITIZE,
# g++) in build/asan, or NPU_SANITIZE_BUILD_DIR, and runs Python tests against
# them with the sanitizer runtimes preloaded into the interpreter:
#
#   taskset -c 13,14 bash tools/sanitize.sh                  # all of tests/python
#   taskset -c 13,14 bash tools/sanitize.sh tests/python/test_hostile_inputs.py -k edf
#
# The arguments go to pytest (default: tests/python). A memory fault or any
# undefined behaviour aborts the interpreter with the sanitizer's report on
# standard error, so the run fails. Leak detection is off: CPython and torch
# keep their allocations until exit. PYTHONMALLOC=malloc sends the
# interpreter's small objects through the sanitizer's allocator too. The
# libraries compile unoptimised with line tables, which keeps the long first
# build shorter (ccache holds no sanitized object at first); the tests' time
# is mostly the interpreter's.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh"
source "$root/tools/common.sh"
build="${NPU_SANITIZE_BUILD_DIR:-build/asan}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
jobs="${NPU_JOBS:-$(nproc)}"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O0 -g1 -DNDEBUG" \
  -DNPU_SANITIZE=ON -DNPU_BUILD_TESTS=ON -DNPU_BUILD_BENCH=OFF -DNPU_BUILD_PYTHON=ON \
  -DPython_EXECUTABLE="$python" >/dev/null
# The modules the Python tests import and the bridge they run; no C++ test.
cmake --build "$build" --parallel "$jobs" --target \
  native_compiler torch_gm_rs _npu_testing _npu_testing_peer _npu_testing_flaky \
  _npu_compile_testing _npu_import_testing _npu_fx_testing _npu_chip_testing norvane-compiler-bridge

runtimes="$("$CXX" -print-file-name=libasan.so) $("$CXX" -print-file-name=libubsan.so)"
if [ $# -eq 0 ]; then set -- tests/python; fi
cd "$root"
export NPU_PYTHON_MODULE_DIR="$build/python"
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:print_summary=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
LD_PRELOAD="$runtimes${LD_PRELOAD:+ $LD_PRELOAD}" "$python" -m pytest -p no:cacheprovider "$@"
