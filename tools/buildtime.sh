#!/usr/bin/env bash
# Cold build timing on a fixed set of cores, with no compiler cache.
#
#   tools/buildtime.sh [build-dir] [cmake options...]
#       configures a scratch build directory (removed first; default a fresh
#       one under /tmp) with the options tools/test.sh uses, builds it, runs
#       ctest and pytest, and prints the wall and CPU time of each step, the
#       ten slowest translation units, the link steps and the totals.
#   tools/buildtime.sh ci [scratch-dir]
#       runs .ci/run in a fresh clone of HEAD with an empty compiler cache and
#       prints its wall time and how many translation units the compiler
#       compiled against how many compile steps the two builds have, so a
#       translation unit compiled twice shows.
#
# NPU_TIME_CORES picks the cores (default 0,1); the build uses one job per
# core. Extra cmake options select a compiler or a lever, for example
# -DCMAKE_CXX_COMPILER=clang++-19. Figures measured while other builds run on
# the machine are slower than on a quiet one (shared memory bandwidth).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cores="${NPU_TIME_CORES:-0,1}"
jobs="$(taskset -c "$cores" nproc)"
pin=(taskset -c "$cores")
TIMEFORMAT='%R %U %S'

# step <label> <command...>: runs the command and prints its wall time and
# its CPU time (user + system, of the command and its children).
step() {
  local label="$1" out
  shift
  out="$({ time "$@" >"$log_dir/$label.log" 2>&1; } 2>&1)" || {
    echo "buildtime: $label failed; its output is in $log_dir/$label.log" >&2
    tail -n 30 "$log_dir/$label.log" >&2
    exit 1
  }
  read -r wall user sys <<<"$out"
  printf '%-10s wall %8.1f s   cpu %8.1f s\n' "$label" "$wall" "$(echo "$user + $sys" | bc)"
  totals_wall="$(echo "$totals_wall + $wall" | bc)"
  totals_cpu="$(echo "$totals_cpu + $user + $sys" | bc)"
}

# ninja_steps <build-dir>: the steps of the last build of .ninja_log as
# "<milliseconds> <output>", one a line.
ninja_steps() {
  awk -F'\t' 'NR > 1 { last[$4] = $2 - $1 } END { for (o in last) print last[o], o }' "$1/.ninja_log"
}

if [ "${1:-}" = ci ]; then
  scratch="${2:-$(mktemp -d /tmp/npu-buildtime-ci.XXXXXX)}"
  rm -rf "$scratch"
  mkdir -p "$scratch"
  log_dir="$scratch/logs"
  mkdir -p "$log_dir"
  git -C "$root" clone --quiet --no-local "$root" "$scratch/tree"
  export CCACHE_DIR="$scratch/ccache"
  export CCACHE_LOGFILE="$scratch/ccache.log"
  unset CCACHE_DISABLE
  ccache --zero-stats >/dev/null
  totals_wall=0 totals_cpu=0
  echo "buildtime: .ci/run of $(git -C "$scratch/tree" rev-parse --short HEAD) on cores $cores, empty compiler cache"
  step ci "${pin[@]}" bash "$scratch/tree/.ci/run"
  stats="$(ccache --print-stats)"
  misses="$(awk -F'\t' '$1 == "cache_miss" { print $2 }' <<<"$stats")"
  hits="$(awk -F'\t' '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { n += $2 } END { print n + 0 }' <<<"$stats")"
  unusable="$(awk -F'\t' '$1 == "could_not_use_precompiled_header" { print $2 }' <<<"$stats")"
  test_steps="$(ninja_steps "$scratch/tree/build/dev" | grep -cE '\.(o|gch)$' || true)"
  wheel_dir="$(ls -d "$scratch"/tree/build/wheel-* | head -n 1)"
  wheel_steps="$(ninja_steps "$wheel_dir" | grep -cE '\.(o|gch)$' || true)"
  echo "compile steps: test build $test_steps, wheel build $wheel_steps"
  echo "compiler runs (cache misses): $misses, cache hits: $hits, precompiled headers ccache could not use: $unusable"
  # The sources the compiler ran on more than once (ccache's log names each
  # invocation's source, relative to its build directory).
  twice="$(awk '/ Source file: / { src[$2] = $NF } / Result: cache_miss$/ { n[src[$2]]++ }
    END { for (f in n) if (n[f] > 1) print "  " f " (" n[f] " times)" }' "$CCACHE_LOGFILE" | sort)"
  if [ -z "$twice" ]; then
    echo "no translation unit compiled twice"
  else
    echo "compiled more than once (a generated source whose text differs between the builds,"
    echo "such as the build identity with its build time, is a different translation unit):"
    echo "$twice"
  fi
  exit 0
fi

build="${1:-$(mktemp -d /tmp/npu-buildtime.XXXXXX)}"
shift || true
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
rm -rf "$build"
mkdir -p "$build"
log_dir="$build/buildtime-logs"
mkdir -p "$log_dir"
export CCACHE_DISABLE=1
source "$root/tools/common.sh"
totals_wall=0 totals_cpu=0

echo "buildtime: cold build of $root on cores $cores ($jobs jobs), no compiler cache"
step configure "${pin[@]}" cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DNPU_BUILD_TESTS=ON -DNPU_BUILD_BENCH=ON -DNPU_BUILD_PYTHON=ON \
  -DPython_EXECUTABLE="$python" "$@"
step build "${pin[@]}" cmake --build "$build" --parallel "$jobs"
step ctest "${pin[@]}" ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs"
step pytest "${pin[@]}" env -C "$root" NPU_PYTHON_MODULE_DIR="$build/python" \
  PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" \
  "$python" -m pytest -p no:cacheprovider tests/python
printf '%-10s wall %8.1f s   cpu %8.1f s\n' total "$totals_wall" "$totals_cpu"

steps="$(ninja_steps "$build")"
objects="$(grep -E '\.(o|gch)$' <<<"$steps" || true)"
links="$(grep -vE '\.(o|gch)$' <<<"$steps" | grep -vE '(\.ninja|build\.ninja|\.cmake|CMakeFiles/[^ ]*\.(txt|stamp))$' || true)"
echo
echo "compile steps (precompiled headers included): $(wc -l <<<"$objects"), $(awk '{ s += $1 } END { printf "%.1f", s / 1000 }' <<<"$objects") s in all"
echo "ten slowest translation units (s):"
sort -rn <<<"$objects" | head -n 10 | awk '{ printf "  %7.1f  %s\n", $1 / 1000, $2 }'
echo "link and archive steps: $(wc -l <<<"$links"), $(awk '{ s += $1 } END { printf "%.1f", s / 1000 }' <<<"$links") s in all; the slowest (s):"
sort -rn <<<"$links" | head -n 10 | awk '{ printf "  %7.1f  %s\n", $1 / 1000, $2 }'
echo "compile time per component (s, all its translation units): library / tests / benchmarks"
awk '{ split($2, p, "/"); if (p[1] == "src" || p[1] == "tests" || p[1] == "bench") { t[p[2], p[1]] += $1 / 1000; seen[p[2]] = 1 } }
  END { for (c in seen) printf "  %-12s %7.1f %7.1f %7.1f\n", c, t[c, "src"], t[c, "tests"], t[c, "bench"] }' <<<"$objects" | sort
