#!/usr/bin/env bash
# Builds with the tests and the benchmarks (built, not run), runs the C++
# tests with ctest and the Python tests with pytest against the modules of
# that build. The build directory is build/dev, or NPU_BUILD_DIR.
# NPU_COMPILER=clang builds with Debian's clang (clang-19) into build/clang
# instead; g++ is the default.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh"

source "$root/tools/common.sh"
compiler=()
default_build=build/dev
case "${NPU_COMPILER:-gcc}" in
  gcc) ;;
  clang)
    clang="$(command -v clang++-19 || command -v clang++ || true)"
    if [ -z "$clang" ]; then
      echo "test: NPU_COMPILER=clang needs clang (apt-get install clang-19)" >&2
      exit 1
    fi
    compiler=(-DCMAKE_CXX_COMPILER="$clang")
    default_build=build/clang
    ;;
  *)
    echo "test: NPU_COMPILER is gcc or clang, not ${NPU_COMPILER}" >&2
    exit 1
    ;;
esac
build="${NPU_BUILD_DIR:-$default_build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
jobs="${NPU_JOBS:-$(nproc)}"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DNPU_BUILD_TESTS=ON -DNPU_BUILD_BENCH=ON -DNPU_BUILD_PYTHON=ON \
  -DPython_EXECUTABLE="$python" "${compiler[@]}"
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
