#!/usr/bin/env bash
# Set-up, the stand-in bridge, installation of the package (pip install .),
# the full version text printed by the installed module, then the main road:
# the road's models compiled from outside the tree with the stand-ins first on
# PATH and PYTHONPATH (tools/road/main_road.py, one line per model and check,
# failing on any mismatch). NPU_JOBS sets the parallel build jobs.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh"

source "$root/tools/common.sh"
jobs="${NPU_JOBS:-$(nproc)}"

# The stand-in bridge alone, in its own build directory (the test build's
# settings, so its objects come from the compiler cache); never installed.
standins="$root/build/standins"
cmake -S "$root" -B "$standins" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DNPU_BUILD_TESTS=ON -DNPU_BUILD_BENCH=OFF -DNPU_BUILD_PYTHON=OFF \
  -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$standins" --parallel "$jobs" --target norvane-compiler-bridge
bridge_dir="$standins/standins/bridge"

CMAKE_BUILD_PARALLEL_LEVEL="$jobs" \
  "$python" -m pip install --no-build-isolation --root-user-action=ignore "$root"

outside="$(mktemp -d)"
trap 'rm -rf "$outside"' EXIT
cd "$outside"
"$python" -c "import native_compiler, torch_gm_rs; print(native_compiler.full_version())"
PATH="$bridge_dir:$PATH" \
  PYTHONPATH="$root/tools/standins/python:$root/tools/road${PYTHONPATH:+:$PYTHONPATH}" \
  "$python" "$root/tools/road/main_road.py"
