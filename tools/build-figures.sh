#!/usr/bin/env bash
# Prints what a cold `make test` costs: CPU time (user + sys) and wall time
# of the AddressSanitizer build, the ThreadSanitizer build and both test
# runs, the number of tests CTest runs, and what a tree ten times the size
# would cost on two cores.
#
#   tools/build-figures.sh [--j2] [--keep] [revision]
#
# The revision (default HEAD) is cloned into a temporary folder under TMPDIR
# and built there with ccache off, with the same CMake options as the
# Makefile's build-test and tsan targets. --j2 runs everything on two cores
# (taskset -c 0,1, -j2), like a small CI machine; otherwise -j$(nproc).
# --keep leaves the clone for inspection. CPU time is the figure to compare:
# wall time depends on what else the machine is doing.
set -euo pipefail

two_cores=0
keep=0
rev=HEAD
for a in "$@"; do
  case "$a" in
    --j2) two_cores=1 ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) rev="$a" ;;
  esac
done

for tool in git cmake ctest ninja /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "build-figures: $tool is missing" >&2; exit 1; }
done

repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
commit=$(git -C "$repo" rev-parse --short "$rev")
work=$(mktemp -d "${TMPDIR:-/tmp}/build-figures.XXXXXX")
if [ "$keep" = 0 ]; then trap 'rm -rf "$work"' EXIT; fi
git clone -q --no-local "$repo" "$work/src"
git -C "$work/src" checkout -q "$commit"

if [ "$two_cores" = 1 ]; then
  jobs=2
  pin=(taskset -c 0,1)
else
  jobs=$(nproc)
  pin=()
fi
export CCACHE_DISABLE=1
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1")

# measure <name> <command...>: runs the command (output to $work/<name>.log)
# and records "wall cpu" in seconds; a failing command stops the script.
declare -A wall cpu
measure() {
  local name=$1
  shift
  if ! /usr/bin/time -f "%e %U %S" -o "$work/$name.time" "${pin[@]}" "$@" >"$work/$name.log" 2>&1; then
    echo "build-figures: $name failed; the last lines of its output:" >&2
    tail -n 30 "$work/$name.log" >&2
    exit 1
  fi
  read -r w u s <"$work/$name.time"
  wall[$name]=$w
  cpu[$name]=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.1f", u + s }')
}

# "N" of CTest's "... tests failed out of N".
test_count() { sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$work/$1.log" | tail -n 1; }

cd "$work/src"
measure asan_configure cmake -S . -B build/test "${common[@]}" -DSOFTPHONE_SANITIZE=ON
measure asan_build cmake --build build/test -j "$jobs"
measure tsan_configure cmake -S . -B build/tsan "${common[@]}" -DSOFTPHONE_TSAN=ON -DSOFTPHONE_APP=OFF
measure tsan_build cmake --build build/tsan -j "$jobs"
(
  cd build/tsan
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    measure tsan_test ctest --output-on-failure -j "$jobs" --no-tests=ignore
  declare -p wall cpu >"$work/tsan_test.vars"
)
source "$work/tsan_test.vars"
(
  cd build/test
  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    measure asan_test ctest --output-on-failure -j "$jobs"
  declare -p wall cpu >"$work/asan_test.vars"
)
source "$work/asan_test.vars"

lines=$(git ls-files -- '*.cpp' '*.h' | xargs cat | wc -l)
tests=$(test_count asan_test)
tsan_tests=$(test_count tsan_test)

total_cpu=0
total_wall=0
row() { printf '  %-24s %9s s CPU %8s s wall\n' "$1" "${cpu[$2]}" "${wall[$2]}"; }
echo "build figures for $commit ($lines lines of C++), $jobs jobs$([ "$two_cores" = 1 ] && echo ' on cores 0,1'), ccache off"
for step in asan_configure asan_build asan_test tsan_configure tsan_build tsan_test; do
  row "$step" "$step"
  total_cpu=$(awk -v a="$total_cpu" -v b="${cpu[$step]}" 'BEGIN { printf "%.1f", a + b }')
  total_wall=$(awk -v a="$total_wall" -v b="${wall[$step]}" 'BEGIN { printf "%.1f", a + b }')
done
printf '  %-24s %9s s CPU %8s s wall\n' "cold make test" "$total_cpu" "$total_wall"
echo "  tests run by CTest: $tests under ASan/UBSan, $tsan_tests under TSan"
# Build and test cost grow about linearly with the code; two cores at best
# halve the CPU time.
awk -v c="$total_cpu" -v l="$lines" 'BEGIN {
  printf "  ten times the size (%d lines): about %.0f CPU-min, %.0f min wall on 2 cores\n", l * 10, c * 10 / 60, c * 10 / 120
}'
