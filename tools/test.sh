#!/usr/bin/env bash
# Builds with the tests and the benchmarks (built, not run), runs the C++
# tests with ctest and the Python tests with pytest against the modules of
# that build. The build directory is build/dev, or NPU_BUILD_DIR.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh"

source "$root/tools/common.sh"
build="${NPU_BUILD_DIR:-build/dev}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
jobs="${NPU_JOBS:-$(nproc)}"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DNPU_BUILD_TESTS=ON -DNPU_BUILD_BENCH=ON -DNPU_BUILD_PYTHON=ON \
  -DPython_EXECUTABLE="$python"
cmake --build "$build" --parallel "$jobs"

ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs"

status=0
(cd "$root" && export NPU_PYTHON_MODULE_DIR="$build/python" &&
  PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" "$python" -m pytest -p no:cacheprovider tests/python) ||
  status=$?
if [ "$status" -eq 5 ]; then
  echo "test: pytest ran no test" >&2
  exit 1
fi
exit "$status"
