#!/usr/bin/env bash
# Builds the fuzzing harnesses (fuzz/, clang's libFuzzer with AddressSanitizer
# and UndefinedBehaviorSanitizer) in build/fuzz, or NPU_FUZZ_BUILD_DIR, and
# runs every harness in turn for the given seconds (default 60), then prints
# for each its executions, coverage and findings:
#
#   taskset -c 2-7 bash tools/fuzz.sh 300
#
# Each harness starts from its corpus of earlier runs
# (<build>/corpus/<harness>, kept between runs) and from seeds made anew from
# the test fixtures and the built-in chip documents (tools/fuzz_seeds.py);
# with the dev build (build/dev, or NPU_SEED_BUILD_DIR: the Python modules
# and the stand-in bridge, as tools/test.sh builds them), also from the
# road's models as IR values and from the stand-in bridge's answers.
# A finding (crash, sanitizer report, leak, timeout, out-of-memory) stops
# that harness; its input is saved under <build>/findings/<harness>/ (emptied
# at the start of each run), and the script exits non-zero. Reproduce one with <build>/fuzz_<harness> <file>.
# NPU_FUZZ_CXX picks the compiler (default clang++-19); a missing clang 19,
# libFuzzer or llvm-symbolizer (for readable reports) is installed from Debian.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/tools/common.sh"
seconds="${1:-60}"
build="${NPU_FUZZ_BUILD_DIR:-build/fuzz}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
jobs="${NPU_JOBS:-$(nproc)}"

if [ -z "${NPU_FUZZ_CXX:-}" ]; then
  if ! command -v clang++-19 >/dev/null || [ ! -e /usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.fuzzer-x86_64.a ] ||
    [ ! -x /usr/lib/llvm-19/bin/llvm-symbolizer ]; then
    echo "fuzz: installing clang-19, libclang-rt-19-dev and llvm-19"
    sudo=()
    if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update
    "${sudo[@]}" apt-get install -y --no-install-recommends clang-19 libclang-rt-19-dev llvm-19
  fi
  NPU_FUZZ_CXX=clang++-19
fi
if [ -x /usr/lib/llvm-19/bin/llvm-symbolizer ]; then export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer; fi

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$NPU_FUZZ_CXX" \
  -DNPU_BUILD_FUZZ=ON -DNPU_BUILD_PYTHON=OFF -DNPU_BUILD_TESTS=OFF -DNPU_BUILD_BENCH=OFF >/dev/null
# Every fuzz/<name>.cpp is the harness fuzz_<name>.
harnesses=()
for source in "$root"/fuzz/*.cpp; do harnesses+=("$(basename "$source" .cpp)"); done
cmake --build "$build" --parallel "$jobs" --target "${harnesses[@]/#/fuzz_}"

"$python" "$root/tools/fuzz_seeds.py" "$build/seeds" "${NPU_SEED_BUILD_DIR:-$root/build/dev}"

summary=()
status=0
for harness in "${harnesses[@]}"; do
  corpus="$build/corpus/$harness"
  findings="$build/findings/$harness"
  log="$build/logs/$harness.log"
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  echo "fuzz: $harness for ${seconds}s (log: $log)"
  rc=0
  "$build/fuzz_$harness" "$corpus" "$build/seeds/$harness" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" >"$log" 2>&1 || rc=$?
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  per_second="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
  last="$(grep -a -E '^#[0-9]+' "$log" | tail -1 || true)"
  coverage="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")"
  features="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")"
  units="$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")"
  found="$(find "$findings" -type f | wc -l)"
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
    status=1
    grep -a -E "^(==[0-9]+==ERROR|SUMMARY|fuzz property failed|.*runtime error)" "$log" | head -5 || true
  fi
  summary+=("$(printf '%-14s %8s %12s %10s %8s %8s %8s %9s' "$harness" "${seconds}s" "${executions:-?}" \
    "${per_second:-?}" "${coverage:-?}" "${features:-?}" "$units" "$found")")
done

printf '\n%-14s %8s %12s %10s %8s %8s %8s %9s\n' harness time executions "exec/s" coverage features corpus findings
printf '%s\n' "${summary[@]}"
exit "$status"
